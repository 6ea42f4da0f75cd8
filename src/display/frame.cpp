#include "frame.h"

#include <unistd.h>

namespace {

constexpr Duration nanosPerMinute = 60 * nanosPerSecond;
constexpr Duration nanosPerHour = 60 * nanosPerMinute;
constexpr Duration nanosPerDay = 24 * nanosPerHour;

// Appends v as printf's "%0<width>d" would: zero-padded, the minus sign
// counting toward the width, wider values in full.
char* appendField(char* p, std::int64_t v, int width) {
  // Every field is far from the int64 minimum, so negating is safe.
  std::uint64_t magnitude = v < 0 ? static_cast<std::uint64_t>(-v) : static_cast<std::uint64_t>(v);
  if (v < 0) {
    *p++ = '-';
    --width;
  }
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  for (int i = n; i < width; ++i) *p++ = '0';
  while (n > 0) *p++ = digits[--n];
  return p;
}

char* appendText(char* p, const char* text) {
  while (*text) *p++ = *text++;
  return p;
}

}  // namespace

FrameFields frameFields(Duration d) {
  return FrameFields{
      d / nanosPerDay,
      d % nanosPerDay / nanosPerHour,
      d % nanosPerHour / nanosPerMinute,
      d % nanosPerMinute / nanosPerSecond,
      d % nanosPerSecond / nanosPerMilli,
  };
}

std::size_t formatFrame(Duration d, char (&out)[frameCapacity]) {
  FrameFields f = frameFields(d);
  char* p = out;
  *p++ = '\r';
  p = appendText(appendField(p, f.days, 2), "d ");
  p = appendText(appendField(p, f.hours, 2), "h ");
  p = appendText(appendField(p, f.minutes, 2), "m ");
  p = appendText(appendField(p, f.seconds, 2), "s ");
  p = appendText(appendField(p, f.millis, 3), "ms");
  return static_cast<std::size_t>(p - out);
}

void drawFrame(Duration d) {
  char text[frameCapacity];
  std::size_t n = formatFrame(d, text);
  ssize_t ignored = write(STDOUT_FILENO, text, n);
  (void)ignored;
}
