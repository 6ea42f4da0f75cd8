// Unbuffered writes to standard output, where every message goes.
#pragma once

#include <string_view>

// Writes all of text to standard output with write(2), one call unless it
// writes short, going on after short writes and EINTR; false when not all
// of it could be written (ENOSPC, EIO, EBADF; EPIPE where SIGPIPE is
// ignored, as it otherwise ends the process).
[[nodiscard]] bool printText(std::string_view text);
