// rewrite() against the tree it stands in for: for every text and every form, the same bytes
// or the same error as write(parse(text)).
#include "lib/json/rewrite.h"

#include <gtest/gtest.h>

#include <charconv>
#include <random>

#include "lib/json/internal/scanner.h"

namespace bm::json {
namespace {

// The reference path: parse() to a tree, then write(); an error from either step becomes "error: "
// plus its message so it can be compared as a string.
std::string viaTree(std::string_view text, const ReadOptions& read, const WriteOptions& write) {
  auto value = parse(text, read);
  if (!value) return "error: " + value.error().message();
  auto out = json::write(*value, write);
  return out ? *out : "error: " + out.error().message();
}

// Formats rewrite()'s result the same way, so one string equality covers both output and failure.
std::string viaText(std::string_view text, const ReadOptions& read, const WriteOptions& write) {
  auto out = rewrite(text, read, write);
  return out ? *out : "error: " + out.error().message();
}

// Every combination of reading and writing options that a caller may use.
void expectSameAsTree(std::string_view text) {
  // Two number modes times two key orders times two indents: eight runs per text.
  for (Numbers numbers : {Numbers::kExactText, Numbers::kDouble}) {
    for (bool sortKeys : {false, true}) {
      for (int indent : {0, 2}) {
        ReadOptions read{.numbers = numbers};
        WriteOptions write{.sortKeys = sortKeys, .indent = indent};
        const std::string tree = viaTree(text, read, write);
        // check() must accept exactly the texts the tree path accepts under the same read options,
        // including double-mode range errors.
        EXPECT_EQ(check(text, read).has_value(), !tree.starts_with("error: ")) << text;
        EXPECT_EQ(viaText(text, read, write), tree)
            << text << " numbers=" << static_cast<int>(numbers) << " sort=" << sortKeys
            << " indent=" << indent;
        // Text a reader has checked already takes the quicker way, to the same end.
        if (!check(text, {.numbers = Numbers::kExactText})) continue;
        // RawValue carries text already accepted in exact mode; this rewrite overload hands its
        // output to the callback in pieces, joined here.
        std::string checked;
        auto done = rewrite(RawValue(std::string(text)), read, write,
                            [&](std::string_view piece) { checked += piece; });
        // The pre-check ran in exact mode, which accepts a number a double cannot hold, so this
        // path can still fail under kDouble and must give the tree's message.
        EXPECT_EQ(done ? checked : "error: " + done.error().message(), tree)
            << text << " checked, numbers=" << static_cast<int>(numbers) << " sort=" << sortKeys
            << " indent=" << indent;
      }
    }
  }
}

TEST(Rewrite, WritesWhatTheTreeWouldWrite) {
  const char* texts[] = {
      "null",
      " true ",
      "false",
      "0",
      "-0",
      "1.10",
      "1e2",
      "-12e-3",
      "12345678901234567890",
      "1e-400",
      R"("")",
      R"("a\"b\\c\/\b\f\n\r\t\u0001<>&\u2028\u00e9")",
      "\"caf\xC3\xA9 \xE2\x80\xA9 \xFF bad\"",
      R"("\ud83d\ude00 \ud800 x \udc00")",
      "[]",
      "{}",
      " [ 1 , [ ] , { } ] ",
      R"({"b":1,"a":[2,{"d":3,"c":4}],"":null})",
      // Repeated names: one member each, the last value, at the first place.
      R"({"k":1,"j":2,"k":{"z":[1,{"y":2,"y":3}],"a":0},"i":3,"k":[4]})",
      R"({"a":{"x":1},"a":{"y":2}})",
      // Names that sort differently once decoded, and names with escapes.
      R"({"\u0062":1,"a":2,"\u00e9":3,"z":4,"\"":5})",
      R"([{"a":[[],[{}]],"b":"{\"not\":\"json\"}"},{"c":[1,2,3]}])",
  };
  for (const char* text : texts) expectSameAsTree(text);

  // Long strings are read a word at a time: each special byte at each place of a word.
  const std::string specials[] = {"\\\"",     "\\\\",         "<",    ">",    "&",   "\\u0001",
                                  "\xC3\xA9", "\xE2\x80\xA8", "\xFF", "\x7F", "\x01"};
  for (const std::string& special : specials) {
    for (std::size_t at = 0; at < 20; ++at) {
      // The special starts at each offset 0 through 19 of a body otherwise 19 bytes long; at=3
      // gives "aaa", the special, then 16 'b's.
      std::string body = std::string(at, 'a') + special + std::string(19 - at, 'b');
      // The same body serves as name and as value, so both name handling and key sorting meet it.
      expectSameAsTree("{\"" + body + "\":\"" + body + "\"}");
    }
  }

  // Numbers that a double cannot hold as written (beyond its range, or more digits than it
  // keeps) at each place of a word, after literals with an 'e' in them.
  const std::string numbers[] = {
      "1e999", "-1E+999", "0.5e-999", "1" + std::string(400, '0'), "-12345678901234567", "2.5"};
  for (const std::string& number : numbers) {
    for (std::size_t at = 0; at < 9; ++at) {
      // At extra '7' digits form one number before the tested one, shifting where it starts; at=2
      // gives "[true,false,77,", at=0 adds nothing.
      const std::string before = "[true,false," + std::string(at, '7') + (at > 0 ? "," : "");
      expectSameAsTree(before + number + ",true,false,0]");
      // The same inside an object, where the array closes and another member follows.
      expectSameAsTree("{\"a\":" + before + number + "],\"b\":[true,false,0]}");
    }
  }
}

TEST(Rewrite, FailsAsTheReaderFailsAndWritesNothing) {
  const std::string texts[] = {
      "",    "[",     "{\"a\":}", "[1,]",       "{\"a\" 1}",
      "01",  "1.",    "\"\x01\"", "\"\\x\"",    "[1] 2",
      "nul", "1e400", "[-1e999]", "{\"a\":1,}", std::string(600, '['),
  };
  for (const std::string& text : texts) {
    // Collects whatever reaches the callback, to show that a failing rewrite hands on nothing.
    std::string written;
    auto result = rewrite(text, {.numbers = Numbers::kDouble}, {.sortKeys = true},
                          [&](std::string_view piece) { written += piece; });
    ASSERT_FALSE(result.has_value()) << text;
    // The message must equal the tree path's, even for the 600 brackets past the default depth of
    // 512.
    EXPECT_EQ("error: " + result.error().message(),
              viaTree(text, {.numbers = Numbers::kDouble}, {.sortKeys = true}));
    EXPECT_EQ(written, "") << text;
    auto checked = check(text, {.numbers = Numbers::kDouble});
    ASSERT_FALSE(checked.has_value()) << text;
    // check() must report the very message rewrite() reports.
    EXPECT_EQ(checked.error().message(), result.error().message()) << text;
  }
}

// Random documents, with repeated names and every kind of value, nested up to the limit.
TEST(Rewrite, RandomDocumentsMatchTheTree) {
  // A fixed seed makes any failing document reproducible.
  std::mt19937 random(20261217);
  // pick(n) returns a value from 0 to n-1.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  std::function<std::string(int)> make = [&](int depth) -> std::string {
    // Past depth 6 only kinds 0 to 4, all scalars, are drawn, which ends the recursion; above it
    // kinds 5 and 6 add arrays and objects.
    int kind = depth > 6 ? pick(5) : pick(7);
    switch (kind) {
      case 0: return "null";
      case 1: return pick(2) ? "true" : "false";
      case 2: {
        const char* numbers[] = {"0",   "-0",        "7",    "1.50",
                                 "2e3", "-0.000001", "1e21", "123456789012345678"};
        return numbers[pick(8)];
      }
      // Two kinds give strings, making them twice as likely as each other scalar kind.
      case 3:
      case 4: {
        const char* strings[] = {"\"\"", "\"a\"", "\"<b>\"", "\"\\u00e9\\n\"", "\"x\\\"y\""};
        return strings[pick(5)];
      }
      case 5: {
        std::string out = "[";
        for (int i = 0, n = pick(4); i < n; ++i) out += (i ? "," : "") + make(depth + 1);
        return out + "]";
      }
      default: {
        std::string out = "{";
        for (int i = 0, n = pick(5); i < n; ++i) {
          const char* names[] = {"a", "b", "\\u0061", "c", ""};
          out += std::string(i ? "," : "") + "\"" + names[pick(5)] + "\": " + make(depth + 1);
        }
        return out + "}";
      }
    }
  };
  // 300 documents, each through all eight option combinations.
  for (int i = 0; i < 300; ++i) expectSameAsTree(make(0));
}

// Plain decimals take a short way to their double text; it must be the long way's text.
TEST(Rewrite, PlainDecimalsReadAsTheirDoubles) {
  // The long way: from_chars to a double, then formatDouble's text.
  auto viaDouble = [](const std::string& text) {
    double d = 0;
    std::from_chars(text.data(), text.data() + text.size(), d);
    return formatDouble(d).value();
  };
  std::vector<std::string> texts = {"0.0",
                                    "-0.0",
                                    "0.5",
                                    "-0.50",
                                    "1.0",
                                    "12.50",
                                    "100.10",
                                    "0.000001",
                                    "0.0000010",
                                    "0.0000001",
                                    "123456789012345.6",
                                    "12345678901234.5",
                                    "999999999999999.0",
                                    "0.1",
                                    "0.30",
                                    "100000000000000000000.0",
                                    "1000000000000000000000.0"};
  std::mt19937 random(17);
  for (int i = 0; i < 20000; ++i) {
    // Random decimals: an optional sign, 0 to 11 whole digits (a lone 0 for none), a point and 1
    // to 16 fraction digits.
    std::string text = random() % 2 ? "-" : "";
    int whole = static_cast<int>(random() % 12);
    // A nonzero leading digit, so whole == 5 gives five digits with no leading zero.
    text += whole == 0 ? "0" : std::to_string(1 + random() % 9);
    for (int j = 1; j < whole; ++j) text += static_cast<char>('0' + random() % 10);
    text += '.';
    for (int j = 0, n = 1 + static_cast<int>(random() % 16); j < n; ++j) {
      // A fraction digit is zero with chance 1/3 plus 2/3 times 1/10, 0.4 in all, so long zero
      // runs occur.
      text += static_cast<char>('0' + (random() % 3 == 0 ? 0 : random() % 10));
    }
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    // shortDecimal() may decline; only the texts it answers are compared, so this checks that its
    // answers are right rather than how often it answers.
    if (auto shortcut = scan::Scanner::shortDecimal(text)) {
      EXPECT_EQ(*shortcut, viaDouble(text)) << text;
    }
  }
  // It declines at least these: a decimal the tree writes as 1e-7, and any text with an exponent.
  EXPECT_FALSE(scan::Scanner::shortDecimal("0.0000001").has_value());
  EXPECT_FALSE(scan::Scanner::shortDecimal("1e5").has_value());
}

TEST(Rewrite, HandsOnLargeOutputInPieces) {
  std::string text = "[";
  // 20000 objects whose names are out of order, so sorting reorders each one.
  for (int i = 0; i < 20000; ++i) text += i ? ",{\"b\":1,\"a\":[0]}" : "{\"b\":1,\"a\":[0]}";
  text += "]";
  std::size_t pieces = 0;
  std::string written;
  ASSERT_TRUE(rewrite(text, {}, {.sortKeys = true, .indent = 2}, [&](std::string_view piece) {
                ++pieces;
                written += piece;
              }).has_value());
  // Large output reaches the callback in more than ten pieces, and joined it equals the tree's
  // text.
  EXPECT_GT(pieces, 10u);
  EXPECT_EQ(written, viaTree(text, {}, {.sortKeys = true, .indent = 2}));
}

TEST(Rewrite, DecoderSkipsAValueAndGivesItsText) {
  Decoder decoder(R"({"a": {"x":[1,2]} , "b":"s","c":[}])");
  ASSERT_TRUE(decoder.token().has_value());  // {
  ASSERT_TRUE(decoder.token().has_value());  // "a"
  // skip() after a name consumes the colon and returns the value's source text, without the
  // whitespace on either side.
  EXPECT_EQ(decoder.skip().value_or("<failed>"), R"({"x":[1,2]})");
  ASSERT_TRUE(decoder.token().has_value());  // "b"
  EXPECT_EQ(decoder.skip().value_or("<failed>"), R"("s")");
  ASSERT_TRUE(decoder.token().has_value());  // "c"
  // skip() still validates: "[}" fails at the '}', which is byte 33.
  auto bad = decoder.skip();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "invalid character '}' looking for beginning of value at offset 33");
}

// Stepping over a checked value looks only at quotes and brackets, eight bytes at a time:
// each value here puts one of them, or an escape, on either side of an eight-byte boundary.
TEST(Rewrite, DecoderStepsOverACheckedValueWhereSkipEnds) {
  const std::string values[] = {
      R"({"x":[1,2]})",
      R"(["]", "}", "\"]", "\\", "[{"])",
      R"({"1234567":"]]]]]]]]","a":{"b":{"c":[[[[]]]]}},"z":"\\\""})",
      R"([0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24])",
      "[\"_____]_\", \"\\u005d\", \"\xc3\xa9]\xc3\xa9\", {\"{\": \"[\", \"}\": \"]\"}]",
      "\"" + std::string(13, 'a') + "\\\"" + std::string(9, ']') + "\"",
      std::string(40, '[') + std::string(40, ']'),
      "-12.5e+3",
      "true",
      "false",
      "null",
  };
  for (const std::string& value : values) {
    // Each value appears twice, with spaces around the comma, so the second step must also pass
    // the separator.
    const std::string text = "[ " + value + " , " + value + "]";
    // skipChecked() relies on the text having been checked already; this asserts that it was.
    ASSERT_TRUE(check(text, {}).has_value()) << text;
    Decoder checking(text);
    Decoder stepping(text);
    // Both decoders first open the outer array.
    ASSERT_TRUE(checking.token().has_value() && stepping.token().has_value());  // [
    for (int i = 0; i < 2; ++i) {
      // On both copies the step over checked text must return what the validating skip() returns.
      EXPECT_EQ(stepping.skipChecked().value_or("<failed>"), value) << text;
      EXPECT_EQ(checking.skip().value_or("<failed>"), value) << text;
    }
    // After the two values only ']' is left, so more() is false, showing each step ended exactly
    // where its value did.
    EXPECT_FALSE(stepping.more()) << text;
  }
}

}  // namespace
}  // namespace bm::json
