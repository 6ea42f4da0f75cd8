/*
 * Draws a duration as a line of text that overwrites itself. drawFrame picks up a width change
 * flagged by the signal handler, formats into a stack buffer, has fitFrame cut and pad the text,
 * and writes it. The FrameLine from openFrameLine carries the width and the last visible length
 * between frames, so a display must pass the same one each time.
 */
#include "frame.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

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
  // Twenty digits hold the largest 64-bit value. They are produced lowest first and copied out
  // backwards: 7 at width 3 gives "007", -5 at width 2 gives "-5".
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

// Set by SIGWINCH: the terminal's width is read again before the next frame.
volatile std::sig_atomic_t windowChanged = 0;

void noteWindowChange(int) { windowChanged = 1; }

std::size_t terminalWidth() {
  winsize size{};
  return ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

char* appendText(char* p, const char* text) {
  while (*text) *p++ = *text++;
  return p;
}

}  // namespace

// Each remainder drops the larger units before the division: 90,061,001 ms gives 1 day, 1 hour, 1
// minute, 1 second and 1 ms.
FrameFields frameFields(Duration d) {
  return FrameFields{
      d / nanosPerDay,
      d % nanosPerDay / nanosPerHour,
      d % nanosPerHour / nanosPerMinute,
      d % nanosPerMinute / nanosPerSecond,
      d % nanosPerSecond / nanosPerMilli,
  };
}

namespace {

// Formats the frame of d at out, which has room for frameCapacity bytes.
std::size_t formatFrameAt(Duration d, char* out) {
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

}  // namespace

std::size_t formatFrame(Duration d, char (&out)[frameCapacity]) { return formatFrameAt(d, out); }

FrameLine openFrameLine() {
  FrameLine line;
  line.terminal = isatty(STDOUT_FILENO) == 1;
  if (!line.terminal) return line;
  struct sigaction action{};
  action.sa_handler = noteWindowChange;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGWINCH, &action, nullptr);
  // Read after the handler is installed, so a resize in between still raises the flag.
  line.width = terminalWidth();
  return line;
}

std::size_t fitFrame(char (&text)[fittedCapacity], std::size_t n, FrameLine& line) {
  if (!line.terminal) return n;
  std::size_t visible = n - 1;  // after the carriage return
  if (line.width > 0) {
    while (visible > line.width) {
      // Cuts at the last space within the visible part: at width 18, the 21 characters of "00d 00h
      // 00m 05s 120ms" become the 15 of "00d 00h 00m 05s". With no space left, nothing is shown.
      const char* space = static_cast<const char*>(memrchr(text + 1, ' ', visible));
      visible = space == nullptr ? 0 : static_cast<std::size_t>(space - (text + 1));
    }
  }
  std::size_t cover = line.shown;
  if (line.resized) cover = std::max(cover, std::min(line.width, 2 * frameCapacity));
  if (line.width > 0) cover = std::min(cover, line.width);
  // Leaves one byte of the buffer for the carriage return.
  cover = std::min(cover, fittedCapacity - 1);
  std::size_t end = 1 + visible;
  if (cover > visible) {
    std::memset(text + end, ' ', cover - visible);
    end = 1 + cover;
  }
  line.shown = visible;
  line.resized = false;
  return end;
}

bool drawFrame(Duration d, FrameLine& line) {
  if (windowChanged != 0 && line.terminal) {
    // Cleared before the width is read: a signal arriving in between sets it again, and the next
    // frame rereads the width.
    windowChanged = 0;
    std::size_t width = terminalWidth();
    line.resized = width != line.width;
    line.width = width;
  }
  char text[fittedCapacity];
  std::size_t n = fitFrame(text, formatFrameAt(d, text), line);
  while (write(STDOUT_FILENO, text, n) < 0) {
    if (errno == EPIPE || errno == EIO) return false;
    // Only an interrupted write is retried.
    if (errno != EINTR) break;
  }
  return true;
}
