// The pull decoder: token order, comma and colon bookkeeping, and the object-reading loop
// that command-line input goes through.
#include <gtest/gtest.h>

#include "lib/json/reader.h"
#include "lib/json/writer.h"
#include "tests/support/matchers.h"

namespace bm::json {
namespace {

using bm::testing::IsOk;
using Kind = Token::Kind;

// Reads one top-level object member by member, as the command line does with its input;
// returns the object compactly written, or which step failed.
std::string readObject(std::string_view text) {
  // kExactText keeps each number literal as written, so "1.10" and "1e2" in the cases come back
  // unchanged; under kDouble they would be reformatted (see the token test below).
  Decoder decoder(text, {.numbers = Numbers::kExactText});
  Result<Token> open = decoder.token();
  // A failed first read counts the same as a first token that is not '{'; empty input, whitespace,
  // "[1]", a bare string and a stray '}' all end here.
  if (!open.has_value() || open->kind != Kind::kBeginObject) return "not an object";
  Object object;
  // more() peeks without consuming and is false at the closing brace, so "{}" never enters the
  // loop; the decoder handles the comma between members itself.
  while (decoder.more()) {
    // A misplaced separator makes this read fail rather than return a token: the leading comma in
    // "{,"a":1}", the doubled comma, or a missing comma all give "bad object".
    Result<Token> name = decoder.token();
    if (!name.has_value()) return "bad object";
    if (name->kind != Kind::kString) return "bad key";
    // decode() consumes the colon and then the whole value, nested parts included, so a missing
    // colon as in {"a" 1} or an absent value fails here as "bad value".
    Result<Value> value = decoder.decode();
    if (!value.has_value()) return "bad value";
    object.set(name->text, std::move(*value));
  }
  // After more() turns false the next token must close the object; a ']' in its place, or input
  // that simply stops, ends as "bad object".
  Result<Token> close = decoder.token();
  if (!close.has_value() || close->kind != Kind::kEndObject) return "bad object";
  // Checked only once the object is closed, so a second value or stray text after it gives
  // "trailing data" while trailing whitespace, as in the first two cases, is accepted.
  if (!decoder.onlyWhitespaceLeft()) return "trailing data";
  return write(Value(std::move(object))).value();
}

TEST(JsonDecoder, ReadsAnObjectMemberByMember) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"{} ", "{}"},
      {" {\"a\":1}\n\t", R"({"a":1})"},
      {R"({"a":{"b":1.10},"c":[1e2,"x",null,true]})",
       R"({"a":{"b":1.10},"c":[1e2,"x",null,true]})"},
      {R"({ "a" : 1 , "b" : [ ] })", R"({"a":1,"b":[]})"},
      {"", "not an object"},
      {"   ", "not an object"},
      {"[1]", "not an object"},
      {"\"s\"", "not an object"},
      {"}", "not an object"},
      {"x", "not an object"},
      {R"({"a":1}{})", "trailing data"},
      {R"({"a":1} x)", "trailing data"},
      {R"({"a":1,})", "bad object"},
      {R"({"a":1 "b":2})", "bad object"},
      {R"({"a":1])", "bad object"},
      {R"({"a":1)", "bad object"},
      {"{", "bad object"},
      {R"({,"a":1})", "bad object"},
      {R"({"a":1,,"b":2})", "bad object"},
      // A name position holding anything but a string fails in token() itself.
      {R"({1:2})", "bad key"},  // a number where a name belongs is handed out,
      {R"({{}:2})", "bad object"},
      {R"({"a" 1})", "bad value"},
      {R"({"a":})", "bad value"},
      {R"({"a":[1,]})", "bad value"},
      {R"({"a":01})", "bad object"},  // the value is 0; the 1 then stands where a comma belongs
      {R"({"a":"x)", "bad value"},
  };
  // The input is streamed into the failure message so a failing case can be identified.
  for (const Case& c : cases) EXPECT_EQ(readObject(c.in), c.out) << c.in;
}

// Renders each token as a short code (t/f for booleans, 0 for null, n() and s() with the token's
// text) and stops at the first failed read with '!'; the loop has no other exit, so clean end of
// input also shows as '!'.
std::string kinds(std::string_view text, Numbers numbers = Numbers::kDouble) {
  Decoder decoder(text, {.numbers = numbers});
  std::string out;
  while (true) {
    Result<Token> token = decoder.token();
    if (!token.has_value()) return out + "!";
    switch (token->kind) {
      case Kind::kBeginObject: out += "{"; break;
      case Kind::kEndObject: out += "}"; break;
      case Kind::kBeginArray: out += "["; break;
      case Kind::kEndArray: out += "]"; break;
      case Kind::kString: out += "s(" + token->text + ")"; break;
      case Kind::kNumber: out += "n(" + token->text + ")"; break;
      case Kind::kBool: out += token->boolean ? "t" : "f"; break;
      case Kind::kNull: out += "0"; break;
    }
  }
}

TEST(JsonDecoder, TokensSkipSeparatorsAndFollowTheGrammar) {
  // Under kDouble the number token's text is reformatted, so 1.10 shows as 1.1.
  EXPECT_EQ(kinds(R"([1.10, {"k": [true, false, null]}, "v"])"), "[n(1.1){s(k)[tf0]}s(v)]!");
  EXPECT_EQ(kinds(R"({"k":1.10})", Numbers::kExactText), "{s(k)n(1.10)}!");
  EXPECT_EQ(kinds("1 2"), "n(1)n(2)!");  // a stream of top-level values
  // After a value inside an array only a comma or ']' is allowed, so token() itself rejects the 2;
  // the grammar is enforced token by token, not only by decode().
  EXPECT_EQ(kinds("[1 2]"), "[n(1)!");
  EXPECT_EQ(kinds("[1,]"), "[n(1)!");
  EXPECT_EQ(kinds("[,1]"), "[!");
  // A second colon after a member value and a comma where the colon belongs both fail on that
  // token.
  EXPECT_EQ(kinds(R"({"a":1:2})"), "{s(a)n(1)!");
  EXPECT_EQ(kinds(R"({"a",1})"), "{s(a)!");
  // A closing bracket with nothing open fails on the first read.
  EXPECT_EQ(kinds("]"), "!");
}

TEST(JsonDecoder, MoreLooksAheadWithoutConsuming) {
  Decoder decoder(" [ 1 , 2 ] ");
  ASSERT_THAT(decoder.token(), IsOk());
  EXPECT_TRUE(decoder.more());
  // decode() is called while the reader sits before a value; on the second call it first steps
  // over the pending comma.
  EXPECT_EQ(decoder.decode().value(), Value(Number{"1"}));
  EXPECT_TRUE(decoder.more());  // at the comma
  EXPECT_EQ(decoder.decode().value(), Value(Number{"2"}));
  EXPECT_FALSE(decoder.more());
  // The unread ']' is not whitespace; only after token() consumes it does the remainder count as
  // whitespace.
  EXPECT_FALSE(decoder.onlyWhitespaceLeft());
  EXPECT_EQ(decoder.token()->kind, Kind::kEndArray);
  EXPECT_FALSE(decoder.more());
  EXPECT_TRUE(decoder.onlyWhitespaceLeft());
}

TEST(JsonDecoder, LimitsNestingAcrossTokensAndDecode) {
  const ReadOptions options{.maxDepth = 3};
  Decoder decoder(R"([[{"a":[1]}]])", options);
  // Two arrays already open through token() count toward maxDepth 3 when decode() continues below
  // them.
  EXPECT_EQ(decoder.token()->kind, Kind::kBeginArray);
  EXPECT_EQ(decoder.token()->kind, Kind::kBeginArray);
  EXPECT_FALSE(decoder.decode().has_value());  // {"a":[1]} would be levels 3 and 4

  const std::string brackets(100000, '[');
  Decoder deep(brackets);
  Result<Token> token;
  std::size_t opened = 0;
  while ((token = deep.token()).has_value()) ++opened;
  // token() fails on the first '[' past the limit, so exactly kDefaultMaxDepth brackets open
  // before the loop stops.
  EXPECT_EQ(opened, kDefaultMaxDepth);

  // The same run placed under an object member is reached through decode(), which must hit the
  // limit too, counting the object as one level.
  const std::string member = "{\"a\":" + brackets;
  Decoder value(member);
  ASSERT_THAT(value.token(), IsOk());
  ASSERT_THAT(value.token(), IsOk());
  EXPECT_FALSE(value.decode().has_value());
}

}  // namespace
}  // namespace bm::json
