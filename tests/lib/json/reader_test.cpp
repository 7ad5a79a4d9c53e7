// Strict whole-document reading: what is accepted, what is refused, and the limits.
#include "lib/json/reader.h"

#include <gtest/gtest.h>

#include "lib/json/writer.h"
#include "tests/support/matchers.h"

namespace bm::json {
namespace {

using bm::testing::FailsWith;
using bm::testing::IsOk;

// The document read back in compact form, or the error text.
std::string roundTrip(std::string_view text, Numbers numbers = Numbers::kExactText) {
  // parse() reads a whole document; exact numbers are the default here so literals keep their
  // spelling in the expected output.
  Result<Value> value = parse(text, {.numbers = numbers});
  // Errors become text with a fixed prefix so one table column can hold either a document or a
  // failure.
  if (!value.has_value()) return "error: " + value.error().message();
  return write(*value).value();
}

TEST(JsonReader, AcceptsValidDocuments) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"null", "null"},
      {" \t\r\ntrue\n", "true"},
      {R"(["a",false,-0,0.5,1E+2,-12e-3])", R"(["a",false,-0,0.5,1E+2,-12e-3])"},
      {R"({ "a" : [ ] , "b" : { } })", R"({"a":[],"b":{}})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},  // the later duplicate wins, in place
      {R"("\"\\\/\b\f\n\r\t\u0041\u00e9")", "\"\\\"\\\\/\\b\\f\\n\\r\\tA\xC3\xA9\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},            // surrogate pair
      {R"("\ud83dx\ude00")", "\"\xEF\xBF\xBDx\xEF\xBF\xBD\""},  // lone high, lone low
      {R"("\ud83d\u0041")", "\"\xEF\xBF\xBD\x41\""},            // high surrogate then a non-low
      {"\"a\xFF\xC3\"", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},       // invalid UTF-8 bytes replaced
      {"\"\x7F\xF0\x9F\x98\x80\"", "\"\x7F\xF0\x9F\x98\x80\""},
  };
  for (const Case& c : cases) EXPECT_EQ(roundTrip(c.in), c.out) << c.in;
}

TEST(JsonReader, RefusesInvalidDocuments) {
  // clang-format off
  const char* cases[] = {
      "",        " ",        "[1,]",      R"({"a":1,})", "{,}",        "[1 2]",
      "{'a':1}", R"({a:1})", R"({"a" 1})", R"({"a":})",  "[01]",       "-",
      "1.",      ".5",       "+1",        "1e",         "0x1",        "NaN",
      "Infinity", "tru",     "nul",       "[1]]",       "[1] [2]",    "/*c*/1",
      "1 // c",  "\"a",      "\"\\x\"",   "\"\\u12\"",  "\"a\tb\"",   "\"a\nb\"",
      "[",       R"({"a")",  "\xEF\xBB\xBF{}", "\f1",  "[1}",        R"({"a":1])",
  };
  // clang-format on
  for (const char* text : cases) {
    // Every case must fail in both number modes; the list includes a byte-order mark, comments and
    // a form feed, none of which the reader takes as whitespace.
    EXPECT_FALSE(parse(text).has_value()) << text;
    EXPECT_FALSE(parse(text, {.numbers = Numbers::kExactText}).has_value()) << text;
  }
}

TEST(JsonReader, ErrorsSayWhatAndWhere) {
  // Offsets are zero-based byte positions of the offending character, e.g. the '}' in {"a":1,} is
  // byte 7; at end of input the offset is the length, 4 for "[1,2".
  EXPECT_THAT(
      parse(R"({"a":1,})"),
      FailsWith("invalid character '}' looking for beginning of object key string at offset 7"));
  EXPECT_THAT(parse("[1,2"), FailsWith("unexpected end of JSON input at offset 4"));
  EXPECT_THAT(parse("[1] x"), FailsWith("invalid character 'x' after top-level value at offset 4"));
  EXPECT_THAT(parse("\"a\x01\""),
              FailsWith("invalid character 0x01 in string literal at offset 2"));
}

// Exact mode returns every literal untouched; double mode reformats, reads underflow as plain 0
// with the sign dropped, and refuses values beyond a double's range.
TEST(JsonReader, NumberModes) {
  struct Case {
    std::string in;
    std::string exact;
    std::string asDouble;
  } cases[] = {
      {"1.10", "1.10", "1.1"},
      {"1e2", "1e2", "100"},
      {"-0.0", "-0.0", "0"},
      {"12345678901234567890", "12345678901234567890", "12345678901234567000"},
      {"0.0000001", "0.0000001", "1e-7"},
      {"1e-400", "1e-400", "0"},  // below a double's precision reads as zero
      {"-1e-400", "-1e-400", "0"},
      {"0.000e999", "0.000e999", "0"},
      {"1e400", "1e400", "error: number 1e400 out of range at offset 1"},
      {"-1.5e308000000000000000", "-1.5e308000000000000000",
       "error: number -1.5e308000000000000000 out of range at offset 1"},
  };
  for (const Case& c : cases) {
    // The wrapping '[' puts each number at byte 1, which is the offset in the out-of-range
    // messages.
    const std::string text = "[" + c.in + "]";
    EXPECT_EQ(roundTrip(text, Numbers::kExactText), "[" + c.exact + "]") << c.in;
    const std::string expected =
        c.asDouble.starts_with("error") ? c.asDouble : "[" + c.asDouble + "]";
    EXPECT_EQ(roundTrip(text, Numbers::kDouble), expected) << c.in;
  }
}

// Depth levels of empty arrays, e.g. nested(2) is "[[]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, LimitsNesting) {
  EXPECT_THAT(parse(nested(kDefaultMaxDepth)), IsOk());
  // One level past the default fails at the extra bracket: zero-based offset 512 is the 513th '['.
  EXPECT_THAT(parse(nested(kDefaultMaxDepth + 1)),
              FailsWith("exceeded max nesting depth 512 at offset 512"));
  // Deep unclosed input must fail, whether the nesting comes from arrays, objects, or object
  // members.
  EXPECT_FALSE(parse(std::string(100000, '[')).has_value());
  EXPECT_FALSE(parse(std::string(100000, '{')).has_value());
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  EXPECT_FALSE(parse(objects).has_value());

  // maxDepth counts container levels: "[[1]]" is two and passes, while three arrays or three
  // nested objects fail.
  EXPECT_THAT(parse("[[1]]", {.maxDepth = 2}), IsOk());
  EXPECT_FALSE(parse("[[[1]]]", {.maxDepth = 2}).has_value());
  EXPECT_FALSE(parse(R"({"a":{"b":{}}})", {.maxDepth = 2}).has_value());
}

// A quadratic scan would not finish these within the test timeout.
TEST(JsonReader, LargeInputsReadInLinearTime) {
  // 8 << 20 is 8388608 bytes of plain characters.
  const std::string big(8 << 20, 'x');
  Result<Value> text = parse("\"" + big + "\"");
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(text->asString().size(), big.size());

  std::string escaped = "\"";
  // Per iteration the escape and the literal two-byte sequence give two bytes each and the lone
  // \xFF is replaced by three bytes, 7 in all, hence 7 << 18 below.
  for (int i = 0; i < (1 << 18); ++i) escaped += "\\u00e9\xC3\xA9\xFF";
  escaped += "\"";
  Result<Value> mixed = parse(escaped);
  ASSERT_THAT(mixed, IsOk());
  EXPECT_EQ(mixed->asString().size(), std::size_t{7} << 18);

  // Many members: a name lookup per member would make this quadratic.
  std::string object = "{";
  // 1 << 17 distinct names, followed by one repeat of k0 that closes the object.
  for (int i = 0; i < (1 << 17); ++i) {
    object += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  object += "\"k0\":\"last\"}";
  Result<Value> members = parse(object, {.numbers = Numbers::kExactText});
  ASSERT_THAT(members, IsOk());
  // The repeat adds no member, so the count stays 1 << 17.
  EXPECT_EQ(members->asObject().size(), std::size_t{1} << 17);
  // Members keep the order in which names first appeared, so k0 comes first yet holds the later
  // value.
  EXPECT_EQ(members->asObject().begin()->second, Value("last"));  // first place, later value
}

}  // namespace
}  // namespace bm::json
