#include "lib/base/strings.h"

#include <gtest/gtest.h>

namespace bm {
namespace {

TEST(TrimSpace, RemovesAsciiAndUnicodeSpaceAtBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"  \t\r\n", ""},
      {" a b ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // no-break space, ideographic space
      {"\xE2\x80\x83y\xC2\x85", "y"},      // em space, next line
      {"\xE2\x80\x8Bz", "\xE2\x80\x8Bz"},  // zero-width space is not white space
      {"\xFF ", "\xFF"},                   // invalid byte is kept
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

TEST(ReplaceAll, ReplacesLeftToRightWithoutOverlap) {
  EXPECT_EQ(replaceAll("aaa", "aa", "X"), "Xa");
  EXPECT_EQ(replaceAll("tok tok", "tok", "[r]"), "[r] [r]");
  EXPECT_EQ(replaceAll("abc", "", "X"), "abc");
}

// The storage is kept, so the bytes it held can be looked at afterwards.
TEST(Wipe, ZeroesEveryByteTheStringHeld) {
  for (std::size_t size : {std::size_t{6}, std::size_t{200}}) {  // inline and heap storage
    SCOPED_TRACE(size);
    std::string secret(size, 's');
    secret.resize(size / 2);  // what lies past the end still holds secret bytes
    const char* storage = secret.data();
    const std::size_t capacity = secret.capacity();
    { WipeOnExit guard(secret); }
    EXPECT_TRUE(secret.empty());
    ASSERT_EQ(secret.data(), storage);
    EXPECT_EQ(std::string_view(storage, capacity), std::string(capacity, '\0'));
  }
}

}  // namespace
}  // namespace bm
