/*
 * Drains a view into standard output, dropping what each write took.
 */
#include "output.h"

#include <unistd.h>

#include <cerrno>

bool printText(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero fails too, since retrying it could loop forever.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}
