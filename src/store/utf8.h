// UTF-8 validity, as the data file's names and strings need it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace store {

// Length of the valid UTF-8 sequence at the start of s (1 to 4), or 0 when
// s starts with a byte that does not begin one: a stray continuation byte,
// an overlong form, a surrogate, a value past U+10FFFF, or a cut sequence.
std::size_t validSequenceLength(std::string_view s);

// s with each byte that is not part of valid UTF-8 replaced by U+FFFD: the
// form in which the data file holds a name.
std::string toValidUtf8(std::string_view s);

// Appends the UTF-8 encoding of code point cp (at most U+10FFFF).
void appendUtf8(std::string& out, char32_t cp);

// s as a message may show it on a terminal: every control character (C0,
// DEL, C1 as UTF-8, and a stray byte of 0x80 to 0x9f, C1 to an 8-bit
// terminal) as \x and two hex digits a byte; everything else as it is.
std::string escapeControls(std::string_view s);

}  // namespace store
