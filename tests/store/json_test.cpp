/*
 * Checks how a mapping of stopwatch names to start instants is written as JSON text and read back.
 * Tables drive the string escaping and malformed-input tests through gtest parameters; the other
 * tests call the encoder and decoder directly. One test joins the two directions: encoded text
 * must decode to equal instants and encode again to the same bytes. The last test runs a directory
 * of sample files through both the syntax checker and the decoder. Where encoding or decoding
 * fails, the tests want an error text and an empty value.
 */
#include "store/json.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "instant_at.h"
#include "store/timestamp.h"

using namespace store;

namespace {

std::string jsonString(const std::string& s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

struct EscapeCase {
  const char* what;
  std::string in;
  std::string out;
};

// gtest finds this overload by argument-dependent lookup and names a failing row by its label;
// without it the struct would be dumped as raw bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.what; }

// The control-byte row gives its length, since a string built from a bare literal would end at the
// NUL. In the invalid row, E2 82 begins a three-byte sequence that 'z' cuts short, so each of the
// two bytes becomes its own U+FFFD, three with the FF before them.
const EscapeCase escapeCases[] = {
    {"plain", "work", "\"work\""},
    {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
    {"short escapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
    {"other control bytes", std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
    {"HTML characters", "<a>&", "\"\\u003ca\\u003e\\u0026\""},
    {"line and paragraph separators", "\u2028\u2029", "\"\\u2028\\u2029\""},
    {"invalid UTF-8, byte by byte", "a\xff\xE2\x82z", "\"a\\ufffd\\ufffd\\ufffdz\""},
    {"non-ASCII passes through", "caf\u00e9 \u20ac \U0001F600", "\"caf\u00e9 \u20ac \U0001F600\""},
    {"DEL and slash pass through", "\x7f/", "\"\x7f/\""},
};

class EscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, Writes) { EXPECT_EQ(jsonString(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(Cases, EscapeTest, testing::ValuesIn(escapeCases));

// A name in a message: as in the file, with DEL and C1 controls escaped too.
TEST(QuoteNameTest, EscapesEveryControl) {
  // C2 80 to C2 9F is UTF-8 for the C1 controls U+0080 to U+009F, and both ends are tried; C2 A0,
  // the next character, must pass unescaped. The "2J" literal stands apart because a hex escape
  // takes every hex digit after it, and would read \x9b2.
  const std::pair<std::string, std::string> cases[] = {
      {"work", "\"work\""},
      {"a\x1b", "\"a\\u001b\""},
      {"a\xc2\x9b"
       "2J",
       "\"a\\u009b2J\""},
      {"\xc2\x80\xc2\x9f", "\"\\u0080\\u009f\""},
      {"d\x7f", "\"d\\u007f\""},
      {"\xc2\xa0\u00e9", "\"\xc2\xa0\u00e9\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quoteName(in), out) << in;
}

TEST(EncodeTest, EmptyMappingIsTwoBraces) {
  Result<std::string> e = encodeStopwatches({});
  EXPECT_EQ(e.error, "");
  EXPECT_EQ(e.value, "{}");
}

TEST(EncodeTest, LayoutAndByteOrder) {
  // Names go in unsorted and must come out by byte value: 'B' is 0x42, 'a' is 0x61, and é starts
  // with 0xC3, so it is last.
  Stopwatches s;
  setStopwatch(s, "work", instantAt(1'727'450'531, 0, 0));
  // The same second as "work", seen from two hours east: 15:22:11Z is written 17:22:11+02:00, and
  // 123,400,000 ns shortens to .1234.
  setStopwatch(s, "lunch", instantAt(1'727'450'531, 123'400'000, 7200));
  setStopwatch(s, "a", zeroInstant());
  setStopwatch(s, "B", instantAt(0, 0, 0));
  setStopwatch(s, "\u00e9", instantAt(0, 0, 0));
  Result<std::string> e = encodeStopwatches(s);
  EXPECT_EQ(e.error, "");
  EXPECT_EQ(e.value,
            "{\n"
            "  \"B\": \"1970-01-01T00:00:00Z\",\n"
            "  \"a\": \"0001-01-01T00:00:00Z\",\n"
            "  \"lunch\": \"2024-09-27T17:22:11.1234+02:00\",\n"
            "  \"work\": \"2024-09-27T15:22:11Z\",\n"
            "  \"\u00e9\": \"1970-01-01T00:00:00Z\"\n"
            "}");
}

TEST(EncodeTest, RefusesAnInstantItCannotWrite) {
  Stopwatches s;
  setStopwatch(s, "ok", instantAt(0, 0, 0));
  // This is 10000-01-01T00:00:00Z, one second past the last four-digit year. The error must quote
  // the name, and the entry that could be written must not come back alone.
  setStopwatch(s, "far", instantAt(253'402'300'800, 0, 0));
  Result<std::string> e = encodeStopwatches(s);
  EXPECT_NE(e.error.find("\"far\""), std::string::npos) << e.error;
  EXPECT_EQ(e.value, "");
}

TEST(DecodeTest, ReadsWhatEncodeWrites) {
  Stopwatches s;
  setStopwatch(s, "lunch", instantAt(1'727'450'531, 123'400'000, 7200));
  // The name mixes HTML characters, quotes, a backslash and a newline, so escaping has to be
  // undone exactly; the single nanosecond shows that no digit of the fraction is lost.
  setStopwatch(s, "<tag> & \"quote\" \\ \n", instantAt(5, 1, -3600));
  setStopwatch(s, "", zeroInstant());
  Result<std::string> e = encodeStopwatches(s);
  Result<Stopwatches> d = decodeStopwatches(e.value);
  // Also catches a failed encode: its value would be empty text, which the decoder refuses.
  ASSERT_EQ(d.error, "");
  ASSERT_EQ(d.value.size(), s.size());
  for (const auto& [name, instant] : s) {
    const Stopwatch* found = findStopwatch(d.value, name);
    ASSERT_NE(found, nullptr) << name;
    const Instant& back = found->start;
    EXPECT_EQ(back.wallSeconds, instant.wallSeconds) << name;
    EXPECT_EQ(back.wallNanos, instant.wallNanos) << name;
    EXPECT_EQ(back.offsetSeconds, instant.offsetSeconds) << name;
  }
  EXPECT_EQ(encodeStopwatches(d.value).value, e.value);
}

TEST(DecodeTest, AcceptedShapes) {
  Result<Stopwatches> d = decodeStopwatches(
      " {\"b\": null, \"a\":\"2024-09-27T15:22:11.100Z\",\r\n"
      "\"a\": \"2024-09-27T15:22:12Z\", \"\\u00e9\\ud83d\\ude00\": null} \n");
  ASSERT_EQ(d.error, "");
  ASSERT_EQ(d.value.size(), 3u);
  // Put in name order; the later of two values for one name wins.
  EXPECT_EQ(d.value[0].name, "a");
  EXPECT_EQ(d.value[0].start.wallSeconds, 1'727'450'532);
  EXPECT_EQ(d.value[1].name, "b");
  EXPECT_EQ(d.value[1].start.wallSeconds, zeroInstant().wallSeconds);
  EXPECT_EQ(d.value[2].name, "\u00e9\U0001F600");
}

// A surrogate escape without its partner is valid JSON; it stands for
// U+FFFD, and what follows it is read as usual.
TEST(DecodeTest, UnpairedSurrogatesAreReplacementCharacters) {
  struct Case {
    const char* what;
    std::string text;
    std::string name;
  };
  // A high half pairs only with a low half directly after it. In the row with two high halves the
  // first becomes U+FFFD, and the second must still be free to pair: 0x10000 + 0x3D * 0x400 +
  // 0x200 = 0x1F600.
  const Case cases[] = {
      {"lone high half", "{\"\\ud800\": null}", "\ufffd"},
      {"lone low half", "{\"\\udc00x\": null}", "\ufffdx"},
      {"high half then a letter escape", "{\"\\ud800\\u0041\": null}", "\ufffdA"},
      {"two high halves, then a low one", "{\"\\ud800\\ud83d\\ude00\": null}", "\ufffd\U0001F600"},
      {"low half before a high one", "{\"\\ude00\\ud83d\": null}", "\ufffd\ufffd"},
      {"high half at the end of a string", "{\"a\\udbff\": null}", "a\ufffd"},
  };
  for (const Case& c : cases) {
    Result<Stopwatches> d = decodeStopwatches(c.text);
    ASSERT_EQ(d.error, "") << c.what;
    ASSERT_EQ(d.value.size(), 1u) << c.what;
    EXPECT_EQ(d.value[0].name, c.name) << c.what;
    EXPECT_EQ(checkJsonSyntax(c.text).error, "") << c.what;
  }
}

TEST(DecodeTest, TopLevelNullIsEmpty) {
  EXPECT_EQ(decodeStopwatches("null").error, "");
  EXPECT_TRUE(decodeStopwatches(" null ").value.empty());
  EXPECT_EQ(decodeStopwatches("{}").error, "");
}

struct MalformedCase {
  const char* what;
  std::string text;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.what; }

// The NUL rows pass a length of 12 so that the NUL reaches the decoder. The deeply nested rows
// would exhaust the stack of a parser that recursed without a limit for each bracket; they must
// end in an ordinary error.
const MalformedCase malformedCases[] = {
    {"empty", ""},
    {"white space only", " \n\t "},
    {"array", "[]"},
    {"number", "42"},
    {"string", "\"2024-09-27T15:22:11Z\""},
    {"true", "true"},
    {"member value a number", "{\"a\": 1}"},
    {"member value an object", "{\"a\": {}}"},
    {"member value an array", "{\"a\": [\"2024-09-27T15:22:11Z\"]}"},
    {"member value not a timestamp", "{\"a\": \"yesterday\"}"},
    {"offset of 24 hours", "{\"a\": \"2024-09-27T15:22:11+24:00\"}"},
    {"unterminated string", "{\"a\": \"2024"},
    {"unterminated object", "{\"a\": null"},
    {"high surrogate then a bad escape", "{\"\\ud800\\u00g1\": null}"},
    {"bad escape", "{\"\\x41\": null}"},
    {"raw control byte", "{\"a\tb\": null}"},
    {"invalid UTF-8", "{\"\xff\": null}"},
    {"NUL byte", std::string("{\"a\": null}\0", 12)},
    {"NUL inside", std::string("{\"a\0\": null}", 12)},
    {"trailing garbage", "{} x"},
    {"two values", "{} {}"},
    {"trailing comma", "{\"a\": null,}"},
    {"missing colon", "{\"a\" null}"},
    {"single quotes", "{'a': null}"},
    {"100,000 nested brackets", std::string(100'000, '[')},
    {"100,000 nested, closed", std::string(100'000, '[') + std::string(100'000, ']')},
    {"nested objects in a member", "{\"a\": " + std::string(50'000, '[')},
    {"syntax error after a bad type", "{\"a\": 1, \"b\": }"},
};

class MalformedTest : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedTest, IsAnErrorAndStoresNothing) {
  Result<Stopwatches> d = decodeStopwatches(GetParam().text);
  EXPECT_NE(d.error, "");
  // Some rows fail only after a readable part, such as "{} x", so entries gathered before the
  // error must not be returned.
  EXPECT_TRUE(d.value.empty()) << "a failed decode returned " << d.value.size() << " entries";
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedTest, testing::ValuesIn(malformedCases));

// The shared JSON conformance suite: files named y_ must be accepted, n_
// rejected; i_ are left to the reader, which must only not crash on them.
std::vector<std::string> suiteFiles() {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list, which the size check in the test below
  // turns into a failure instead of a pass with nothing checked.
  DIR* dir = opendir(JSON_SUITE_DIR "/test_parsing");
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(dir);
  return names;
}

TEST(JsonSuiteTest, AcceptsAndRejectsAsMarked) {
  std::vector<std::string> names = suiteFiles();
  ASSERT_GT(names.size(), 300u);
  for (const std::string& name : names) {
    std::ifstream in(std::string(JSON_SUITE_DIR "/test_parsing/") + name, std::ios::binary);
    std::stringstream text;
    // Inserting an empty file sets failbit on the stream, but str() still gives the empty text, so
    // such a file is checked like the others.
    text << in.rdbuf();
    std::string error = checkJsonSyntax(text.str()).error;
    if (name[0] == 'y') {
      EXPECT_EQ(error, "") << name;
    } else if (name[0] == 'n') {
      EXPECT_NE(error, "") << name;
    }
    // Valid JSON need not be a mapping of stopwatches, an array for one, so the decoder may refuse
    // even a y_ file; what must hold is that a refusal returns no entries.
    Result<Stopwatches> d = decodeStopwatches(text.str());
    EXPECT_TRUE(d.ok() || d.value.empty()) << name;
  }
}

}  // namespace
