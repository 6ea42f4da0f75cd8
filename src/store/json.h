// The data file's JSON: one object mapping names to timestamp strings.
#pragma once

#include <string>
#include <string_view>

#include "result.h"
#include "store/stopwatches.h"

namespace store {

// Appends s as a JSON string: '"' and '\' escaped; \b \f \n \r \t; other
// bytes below 0x20 as \u00xx; < > & as \u003c \u003e \u0026; U+2028 and
// U+2029 escaped; each byte that is not valid UTF-8 as \ufffd.
void appendJsonString(std::string& out, std::string_view s);

// name as a message quotes it: a JSON string as above, with DEL and the C1
// controls escaped too (\u007f, \u0080 to \u009f), so that no control
// character from the data file reaches a terminal.
std::string quoteName(std::string_view name);

// "{}" when empty; otherwise one "  name: timestamp" line per entry in byte
// order of the names, commas between, no newline after the closing brace.
Result<std::string> encodeStopwatches(const Stopwatches& stopwatches);

// Checks that text is exactly one JSON value with only white space around
// it. Never recurses, so nesting depth costs memory, not stack.
Result<> checkJsonSyntax(std::string_view text);

// Reads a data file's text: an object whose members are timestamp strings
// or null (the zero instant), or a top-level null (no entries). A repeated
// name keeps the later value. Syntax is checked before anything is stored.
Result<Stopwatches> decodeStopwatches(std::string_view text);

}  // namespace store
