#include "lib/base/quote.h"

#include <gtest/gtest.h>

namespace bm {
namespace {

TEST(Quote, EscapesLikeAPrintfQuotedString) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"help", R"("help")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9 \xE2\x9C\x93\""},  // printable UTF-8 kept
      {"\xff", R"("\xff")"},                                         // invalid byte
      {"\xC3", R"("\xc3")"},                                         // truncated sequence
      {"\xC0\xAF", R"("\xc0\xaf")"},                                 // overlong form
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},                         // surrogate
      {"\xC2\x85", R"("\u0085")"},                                   // C1 control
      {"\xC2\xA0", R"("\u00a0")"},                                   // no-break space
      {"\xE2\x80\xA8", R"("\u2028")"},                               // line separator
      {"\xEF\xBB\xBF", R"("\ufeff")"},                               // byte order mark
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},                       // private use, plane 15
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                  // emoji is printable
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.out;
}

TEST(Quote, EscapeControlsKeepsAllButWhatDrivesATerminal) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain \"text\" \\ and\ttab", "plain \"text\" \\ and\ttab"},
      {"\x1b[2J\x1b]0;title\a", R"(\x1b[2J\x1b]0;title\a)"},
      {"line\r\nforged", R"(line\r\nforged)"},
      {std::string("\0\x7f", 2), R"(\x00\x7f)"},
      {"\xC2\x9B"
       "31m",
       R"(\u009b31m)"},             // C1 introducer
      {"\xff\xC3", R"(\xff\xc3)"},  // invalid bytes
      // Letters of any script, and format characters that drive nothing, are kept.
      {"caf\xC3\xA9 \xD0\xAF \xE2\x80\xAE \xC2\xA0", "caf\xC3\xA9 \xD0\xAF \xE2\x80\xAE \xC2\xA0"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeControls(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace bm
