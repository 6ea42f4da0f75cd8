#include "store/json.h"

#include <vector>

#include "store/timestamp.h"
#include "store/utf8.h"

namespace store {

namespace {

const char hexDigits[] = "0123456789abcdef";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that a JSON string holds as they are, when read and when written:
// printable ASCII but the quote and the backslash, and, when writing, the
// characters escaped so the file is safe to embed in HTML.
struct PlainBytes {
  bool read[256] = {};
  bool write[256] = {};
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x80; ++c) read[c] = write[c] = c != '"' && c != '\\';
    for (const char* c = "<>&"; *c != '\0'; ++c) write[static_cast<unsigned char>(*c)] = false;
  }
};
constexpr PlainBytes plain;

// The end of the run of plain bytes starting at pos.
size_t plainRunEnd(std::string_view s, size_t pos, const bool (&table)[256]) {
  while (pos < s.size() && table[static_cast<unsigned char>(s[pos])]) ++pos;
  return pos;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A position in the text being read.
struct Reader {
  std::string_view text;
  size_t pos = 0;

  bool atEnd() const { return pos >= text.size(); }
  char peek() const { return atEnd() ? '\0' : text[pos]; }
  void skipSpace() {
    while (!atEnd() && isSpace(text[pos])) ++pos;
  }
  // A syntax error at pos, with its line and column (1-based; a column
  // counts characters, not bytes), as compilers give them.
  Result<> fail(std::string_view what) const {
    size_t at = pos < text.size() ? pos : text.size();
    size_t line = 1, column = 1;
    for (size_t i = 0; i < at; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
        ++column;
      }
    }
    std::string where =
        "line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
    if (atEnd()) return failure(where + "unexpected end of JSON input");
    return failure(where + std::string(what));
  }
};

// Reads four hex digits after "\u"; -1 when malformed.
long readHex4(Reader& r) {
  if (r.pos + 4 > r.text.size()) return -1;
  long v = 0;
  for (size_t i = 0; i < 4; ++i) {
    int h = hexValue(r.text[r.pos + i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  r.pos += 4;
  return v;
}

// The code point of a \\u escape whose four digits gave cp: a high surrogate
// joined with the low one escaped right after it, or U+FFFD for a half
// without its partner. Unpaired halves are valid JSON text but no
// character, and the file is UTF-8.
long joinSurrogates(Reader& r, long cp) {
  constexpr long replacement = 0xFFFD;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return replacement;
  if (cp < 0xD800 || cp > 0xDBFF) return cp;
  if (r.text.substr(r.pos, 2) != "\\u") return replacement;
  Reader low = r;
  low.pos += 2;
  long next = readHex4(low);
  // Anything else after the high half is read as an escape of its own.
  if (next < 0xDC00 || next > 0xDFFF) return replacement;
  r.pos = low.pos;
  return 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00);
}

// Reads the escape after a backslash at r.pos, appending what it stands for
// to *out when out is given.
Result<> readEscape(Reader& r, std::string* out) {
  if (r.atEnd()) return r.fail("");
  char e = r.text[r.pos++];
  char decoded = 0;
  switch (e) {
    case '"': decoded = '"'; break;
    case '\\': decoded = '\\'; break;
    case '/': decoded = '/'; break;
    case 'b': decoded = '\b'; break;
    case 'f': decoded = '\f'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 't': decoded = '\t'; break;
    case 'u': {
      long cp = readHex4(r);
      if (cp < 0) return r.fail("invalid \\u escape in string");
      cp = joinSurrogates(r, cp);
      if (out) appendUtf8(*out, static_cast<char32_t>(cp));
      return success();
    }
    default: --r.pos; return r.fail("invalid escape in string");
  }
  if (out) *out += decoded;
  return success();
}

// Reads a string starting at its opening quote, decoding it into *out when
// out is given. Rejects control bytes, bad escapes and bytes that are not
// valid UTF-8.
Result<> readString(Reader& r, std::string* out) {
  ++r.pos;  // opening quote
  for (;;) {
    size_t runEnd = plainRunEnd(r.text, r.pos, plain.read);
    if (out) out->append(r.text.data() + r.pos, runEnd - r.pos);
    r.pos = runEnd;
    if (r.atEnd()) return r.fail("");
    auto c = static_cast<unsigned char>(r.text[r.pos]);
    if (c == '"') {
      ++r.pos;
      return success();
    }
    if (c < 0x20) return r.fail("control character in string");
    if (c >= 0x80) {
      size_t n = validSequenceLength(r.text.substr(r.pos));
      if (n == 0) return r.fail("invalid UTF-8 in string");
      if (out) out->append(r.text.substr(r.pos, n));
      r.pos += n;
      continue;
    }
    ++r.pos;  // the backslash: plain bytes and quotes are handled above
    if (Result<> e = readEscape(r, out); !e.ok()) return e;
  }
}

// Reads a string as readString does, into a view of the text itself when it
// holds nothing to decode, else into scratch.
Result<> readStringView(Reader& r, std::string& scratch, std::string_view* view) {
  size_t start = r.pos + 1;
  size_t end = plainRunEnd(r.text, start, plain.read);
  if (end < r.text.size() && r.text[end] == '"') {
    *view = r.text.substr(start, end - start);
    r.pos = end + 1;
    return success();
  }
  scratch.clear();
  Result<> read = readString(r, &scratch);
  *view = scratch;
  return read;
}

Result<> readNumber(Reader& r) {
  auto digits = [&] {
    size_t start = r.pos;
    while (!r.atEnd() && isDigit(r.text[r.pos])) ++r.pos;
    return r.pos > start;
  };
  if (r.peek() == '-') ++r.pos;
  if (r.peek() == '0') {
    ++r.pos;
  } else if (!digits()) {
    return r.fail("invalid number");
  }
  if (r.peek() == '.') {
    ++r.pos;
    if (!digits()) return r.fail("invalid number");
  }
  if (r.peek() == 'e' || r.peek() == 'E') {
    ++r.pos;
    if (r.peek() == '+' || r.peek() == '-') ++r.pos;
    if (!digits()) return r.fail("invalid number");
  }
  return success();
}

Result<> readLiteral(Reader& r, std::string_view word) {
  if (r.text.substr(r.pos, word.size()) != word) return r.fail("invalid character");
  r.pos += word.size();
  return success();
}

// Reads a scalar value, or opens a container by pushing its bracket.
// *opened tells the caller which happened.
Result<> readValueStart(Reader& r, std::vector<char>& open, bool* opened) {
  *opened = false;
  r.skipSpace();
  char c = r.peek();
  switch (c) {
    case '{':
    case '[':
      ++r.pos;
      open.push_back(c);
      *opened = true;
      return success();
    case '"': return readString(r, nullptr);
    case 't': return readLiteral(r, "true");
    case 'f': return readLiteral(r, "false");
    case 'n': return readLiteral(r, "null");
    default:
      if (c == '-' || isDigit(c)) return readNumber(r);
      return r.fail("invalid character");
  }
}

// After "{" or ",": a member name and its colon.
Result<> readMemberName(Reader& r) {
  r.skipSpace();
  if (r.peek() != '"') return r.fail("expected a member name");
  if (Result<> e = readString(r, nullptr); !e.ok()) return e;
  r.skipSpace();
  if (r.peek() != ':') return r.fail("expected ':' after member name");
  ++r.pos;
  return success();
}

// One step inside the innermost open container: its closing bracket, or
// the next element (after the opening bracket or a comma), led by a member
// name in an object.
Result<> readContainerStep(Reader& r, std::vector<char>& open, bool* opened) {
  r.skipSpace();
  bool inObject = open.back() == '{';
  if (r.peek() == (inObject ? '}' : ']')) {
    ++r.pos;
    open.pop_back();
    *opened = false;
    return success();
  }
  if (!*opened) {
    if (r.peek() != ',') return r.fail(inObject ? "expected ',' or '}'" : "expected ',' or ']'");
    ++r.pos;
  }
  if (inObject)
    if (Result<> name = readMemberName(r); !name.ok()) return name;
  return readValueStart(r, open, opened);
}

std::string timestampError(const std::string& name, const std::string& why) {
  return "timestamp of " + quoteName(name) + ": " + why;
}

// Reads one member of the data file's object: a name and a timestamp
// string, or null for the zero instant.
Result<> readMember(Reader& r, std::string& scratch, Stopwatch* entry) {
  r.skipSpace();
  if (r.peek() != '"') return r.fail("expected a member name");
  std::string_view view;
  if (Result<> e = readStringView(r, scratch, &view); !e.ok()) return e;
  entry->name = std::string(view);  // before scratch holds the value
  r.skipSpace();
  if (r.peek() != ':') return r.fail("expected ':' after member name");
  ++r.pos;
  r.skipSpace();
  entry->start = zeroInstant();
  if (r.peek() == '"') {
    if (Result<> e = readStringView(r, scratch, &view); !e.ok()) return e;
    Result<Instant> parsed = parseTimestamp(view);
    if (!parsed.ok()) return failure(timestampError(entry->name, parsed.error));
    entry->start = parsed.value;
  } else if (!readLiteral(r, "null").ok()) {
    return failure("the value of " + quoteName(entry->name) +
                   " is neither a timestamp string nor null");
  }
  return success();
}

}  // namespace

std::string quoteName(std::string_view name) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string json, out;
  appendJsonString(json, name);
  // The JSON form holds only valid UTF-8: a 0xc2 byte before 0x80 to 0x9f
  // is a C1 control.
  for (size_t i = 0; i < json.size(); ++i) {
    auto c = static_cast<unsigned char>(json[i]);
    unsigned next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0u;
    if (c == 0x7f) {
      out += "\\u007f";
    } else if (c == 0xc2 && next >= 0x80 && next < 0xa0) {
      out += "\\u00";
      out += hex[next >> 4];
      out += hex[next & 0xfu];
      ++i;
    } else {
      out += json[i];
    }
  }
  return out;
}

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    size_t runEnd = plainRunEnd(s, 0, plain.write);
    out.append(s.substr(0, runEnd));
    s.remove_prefix(runEnd);
    if (s.empty()) break;
    auto c = static_cast<unsigned char>(s[0]);
    size_t n = 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hexDigits[c >> 4];
          out += hexDigits[c & 0xf];
        } else {
          n = validSequenceLength(s);
          if (n == 0) {
            out += "\\ufffd";
            n = 1;
          } else if (s.substr(0, n) == "\u2028") {
            out += "\\u2028";
          } else if (s.substr(0, n) == "\u2029") {
            out += "\\u2029";
          } else {
            out.append(s.substr(0, n));
          }
        }
    }
    s.remove_prefix(n);
  }
  out += '"';
}

Result<std::string> encodeStopwatches(const Stopwatches& stopwatches) {
  Result<std::string> result;
  if (stopwatches.empty()) {
    result.value = "{}";
    return result;
  }
  std::string& out = result.value;
  size_t estimate = 2;
  for (const Stopwatch& entry : stopwatches) estimate += entry.name.size() + 48;
  out.reserve(estimate);
  out += "{\n";
  size_t left = stopwatches.size();
  for (const auto& [name, instant] : stopwatches) {
    out += "  ";
    appendJsonString(out, name);
    out += ": \"";
    // Timestamps hold only digits and punctuation: nothing to escape.
    if (Result<> written = appendTimestamp(out, instant); !written.ok())
      return failure(timestampError(name, written.error));
    out += --left > 0 ? "\",\n" : "\"\n";
  }
  out += '}';
  return result;
}

Result<> checkJsonSyntax(std::string_view text) {
  Reader r{text};
  std::vector<char> open;  // the brackets still open, innermost last
  bool opened = false;
  if (Result<> e = readValueStart(r, open, &opened); !e.ok()) return e;
  while (!open.empty())
    if (Result<> e = readContainerStep(r, open, &opened); !e.ok()) return e;
  r.skipSpace();
  if (!r.atEnd()) return r.fail("invalid character after top-level value");
  return success();
}

Result<Stopwatches> decodeStopwatches(std::string_view text) {
  // One pass reads and checks the common shape. On anything else the whole
  // text's syntax is checked, so that a syntax error anywhere is reported
  // before a wrong kind of value.
  auto fail = [text](Result<> error) {
    Result<> syntax = checkJsonSyntax(text);
    return Result<Stopwatches>(
        failure(syntax.ok() ? std::move(error.error) : std::move(syntax.error)));
  };
  Result<Stopwatches> result;
  Reader r{text};
  r.skipSpace();
  if (r.peek() == 'n' && readLiteral(r, "null").ok()) {  // no entries
    r.skipSpace();
    return r.atEnd() ? std::move(result) : fail(r.fail("invalid character"));
  }
  if (r.peek() != '{') return fail({"the data file holds a JSON value that is not an object"});
  ++r.pos;
  r.skipSpace();
  bool more = r.peek() != '}';
  if (!more) ++r.pos;
  Stopwatches& map = result.value;
  map.reserve(text.size() / 48);  // about the length of a written entry
  bool sorted = true;
  std::string scratch;
  while (more) {
    Stopwatch entry;
    if (Result<> e = readMember(r, scratch, &entry); !e.ok()) return fail(std::move(e));
    // Files this program wrote are sorted with each name once; anything
    // else is put in order at the end.
    sorted = sorted && (map.empty() || map.back().name < entry.name);
    map.push_back(std::move(entry));
    r.skipSpace();
    if (r.peek() != ',' && r.peek() != '}') return fail(r.fail("expected ',' or '}'"));
    more = r.text[r.pos++] == ',';
  }
  r.skipSpace();
  if (!r.atEnd()) return fail(r.fail("invalid character after top-level value"));
  if (!sorted) sortStopwatches(map);
  return result;
}

}  // namespace store
