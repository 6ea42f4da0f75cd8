/*
 * Checks three text helpers: toValidUtf8, which replaces malformed bytes, appendUtf8, which
 * encodes one code point, and escapeControls, which makes control characters visible as \x and two
 * hex digits.
 */
#include "store/utf8.h"

#include <gtest/gtest.h>

using namespace store;

namespace {

struct Utf8Case {
  const char* what;
  // A std::string rather than a pointer, so that the NUL case keeps its full three bytes.
  std::string in;
  std::string valid;
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.what; }

// U+FFFD in UTF-8. It must stay above the table, whose rows are built from it at start-up, in
// order of definition.
const std::string fffd = "\xEF\xBF\xBD";

const Utf8Case utf8Cases[] = {
    {"ASCII", "work", "work"},
    {"two, three and four bytes", "\u00e9\u20ac\U0001F600", "\u00e9\u20ac\U0001F600"},
    {"stray continuation byte", "a\x80z", "a" + fffd + "z"},
    {"Latin-1 byte", "caf\xe9", "caf" + fffd},
    {"cut sequence: each byte replaced", "\xE2\x82", fffd + fffd},
    {"overlong slash", "\xC0\xAF", fffd + fffd},
    {"overlong three bytes", "\xE0\x80\xAF", fffd + fffd + fffd},
    {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
    {"past U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
    {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"0xFF", "\xFF", fffd},
    {"NUL stays", std::string("a\0b", 3), std::string("a\0b", 3)},
};

class Utf8Test : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, ReplacesEachBadByte) { EXPECT_EQ(toValidUtf8(GetParam().in), GetParam().valid); }

INSTANTIATE_TEST_SUITE_P(Cases, Utf8Test, testing::ValuesIn(utf8Cases));

// The four code points take one, two, three and four bytes.
TEST(AppendUtf8Test, EncodesEachLength) {
  std::string out;
  for (char32_t cp : {U'A', U'\u00e9', U'\u20ac', U'\U0001F600'}) appendUtf8(out, cp);
  EXPECT_EQ(out, "A\u00e9\u20ac\U0001F600");
}

// What a message shows of a name typed on the command line: no control
// character and no stray byte raw, everything else as typed.
TEST(EscapeControlsTest, EscapesEveryControl) {
  // U+009B is encoded as c2 9b, and both bytes are escaped, while c2 a0 is no control and stays.
  // The csi literal is split because a hex escape would otherwise take in the 2 that follows.
  const std::pair<std::string, std::string> cases[] = {
      {"work", "work"},
      {"caf\u00e9 \u20ac", "caf\u00e9 \u20ac"},
      {"a\x1b[2J", "a\\x1b[2J"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\xc2\\x9b2J"},
      {"st\xc2\x9c osc\xc2\x9d", "st\\xc2\\x9c osc\\xc2\\x9d"},
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
      {"stray\x9b", "stray\\x9b"},
      {"caf\xe9 \xff", "caf\xe9 \xff"},
      {std::string("nul\0", 4), "nul\\x00"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escapeControls(in), out) << in;
}

}  // namespace
