// The writer's string escapes, number text and layout.
#include "lib/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/matchers.h"

namespace bm::json {
namespace {

using bm::testing::IsOk;

TEST(JsonWriter, QuotesStrings) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {R"(a"b\c/d)", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<b> & </b>", R"("\u003cb\u003e \u0026 \u003c/b\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xC3", R"("\ufffd")"},                                // truncated sequence
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong form
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xE2\x82"
       "x",
       R"("\ufffd\ufffdx")"},  // cut short before ASCII
  };
  // Both quoteString and writing a string Value must produce the same text. Each failure is tagged
  // with the expected output so the failing row can be found.
  for (const Case& c : cases) {
    EXPECT_EQ(quoteString(c.in), c.out) << c.out;
    EXPECT_EQ(write(Value(c.in)).value(), c.out) << c.out;
  }
}

// Finite doubles print as the shortest text that reads back to the same value. Below 1e21 and down
// to 1e-6 they use fixed notation, outside that range an exponent with an explicit sign. -0 prints
// as "0".
TEST(JsonWriter, FormatsDoublesAsTheShortestEcmaScriptText) {
  struct Case {
    double in;
    std::string out;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {100, "100"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {0.0000015, "0.0000015"},
      {1e-7, "1e-7"},
      {-1.25e-7, "-1.25e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  // 9007199254740993 cannot be stored in a double and rounds to ...992, so the output shows the
  // stored value, not the literal.
  for (const Case& c : cases) {
    EXPECT_EQ(formatDouble(c.in).value(), c.out) << c.out;
    EXPECT_EQ(write(Value::fromDouble(c.in)).value(), c.out) << c.out;
  }
  // NaN and the infinities have no JSON text. formatDouble returns no value, and write fails even
  // when the number sits inside an array.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    EXPECT_FALSE(formatDouble(bad).has_value());
    EXPECT_FALSE(write(Value(Array{Value::fromDouble(bad)})).has_value());
  }
}

// Mixes nesting, empty containers, a capitalized key, a multi-byte key and a Number whose text
// "1.10" must come out unchanged.
Value sample() {
  return Value(Object{
      {"zeta", Value(Array{Value::fromInt(1), Value(Object{{"y", Value(true)}, {"x", nullptr}})})},
      {"alpha", Value(Object{})},
      {"Beta", Value(Array{})},
      {"\xC3\xA9", Value(Number{"1.10"})},
  });
}

// With no options the output follows insertion order and Number text is kept exactly.
TEST(JsonWriter, CompactHasNoWhiteSpaceAndKeepsInsertionOrder) {
  EXPECT_EQ(write(sample()).value(),
            R"({"zeta":[1,{"y":true,"x":null}],"alpha":{},"Beta":[],"é":1.10})");
}

// Keys are compared as bytes, so "Beta" sorts before "alpha" (uppercase first) and the multi-byte
// key comes last. The nested object is sorted too.
TEST(JsonWriter, SortKeysOrdersBytesAtEveryDepth) {
  EXPECT_EQ(write(sample(), {.sortKeys = true}).value(),
            R"({"Beta":[],"alpha":{},"zeta":[1,{"x":null,"y":true}],"é":1.10})");
}

// Each member and element goes on its own line, each level adds two spaces, and a key is followed
// by ": ". Empty containers stay "[]" and "{}".
TEST(JsonWriter, IndentsEachMemberAndElement) {
  EXPECT_EQ(write(sample(), {.sortKeys = true, .indent = 2}).value(),
            "{\n"
            "  \"Beta\": [],\n"
            "  \"alpha\": {},\n"
            "  \"zeta\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": null,\n"
            "      \"y\": true\n"
            "    }\n"
            "  ],\n"
            "  \"é\": 1.10\n"
            "}");
  // A scalar or an empty container at the top level gets no line breaks, whatever the indent.
  EXPECT_EQ(write(Value("x"), {.indent = 2}).value(), R"("x")");
  EXPECT_EQ(write(Value(Array{}), {.indent = 4}).value(), "[]");
}

// Number text is checked against the JSON number grammar when writing. Leading zeros, bare dots, a
// plus sign, hex, a missing exponent and trailing space all make write fail instead of producing
// bad output.
TEST(JsonWriter, RefusesNumberTextThatIsNotJson) {
  for (const char* text : {"", "01", "1.", ".5", "+1", "1e", "NaN", "0x10", "1 "}) {
    EXPECT_FALSE(write(Value(Object{{"n", Value(Number{text})}})).has_value()) << text;
  }
  // Accepted forms include negative zero, exponents in either case, and more digits than a double
  // can hold.
  for (const char* text : {"0", "-0", "1.10", "1e+21", "-2E-3", "123456789012345678901234567890"}) {
    EXPECT_THAT(write(Value(Number{text})), IsOk()) << text;
  }
}

}  // namespace
}  // namespace bm::json
