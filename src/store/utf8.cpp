/*
 * Walks byte strings one UTF-8 sequence at a time. validSequenceLength decides where a sequence
 * ends, and the two functions that rewrite text take a result of 0 as one bad byte, so they
 * advance at every step and reach the end on any input. appendUtf8 goes the other way, from code
 * point to bytes.
 */
#include "store/utf8.h"

namespace store {

std::size_t validSequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  // Must come before the bytes after the first are read, as a cut sequence has fewer than n.
  if (s.size() < n) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return n;
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t n = validSequenceLength(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips a single byte, so a cut sequence such as E2 82 at the end becomes two replacement
      // characters.
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

void appendUtf8(std::string& out, char32_t cp) {
  auto put = [&](char32_t v) { out += static_cast<char>(v); };
  // Surrogates are not refused here. U+20AC takes the three-byte branch and gives E2 82 AC.
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

std::string escapeControls(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t n = validSequenceLength(s);
    auto first = static_cast<unsigned char>(s[0]);
    // s[1] is read only when a two-byte sequence was found, so a lone last byte is not read past.
    unsigned second = n == 2 ? static_cast<unsigned char>(s[1]) : 0u;
    // A stray byte of 0x80 to 0x9f is a C1 control to an 8-bit terminal.
    bool control = first < 0x20 || first == 0x7f || (first == 0xc2 && second < 0xa0 && n == 2) ||
                   (n == 0 && first < 0xa0);
    n = n == 0 ? 1 : n;
    if (control) {
      // Escapes the whole sequence: U+0085 is C2 85 and comes out as \xc2\x85.
      for (std::size_t i = 0; i < n; ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        out += "\\x";
        out += hex[b >> 4];
        out += hex[b & 0xfu];
      }
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace store
