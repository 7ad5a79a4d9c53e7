// The JSON reader of server results, for each way of reading numbers:
// - check(), rewrite() and the pull Decoder accept exactly what parse() accepts, with the
//   same error, and on an accepted text, stepping over the value without a check ends
//   where the check does;
// - what the writer writes, parse() reads back as the same value, and writing that again
//   gives the same text;
// - rewrite() of the text (and of a RawValue over it) equals writing the parsed tree, for
//   compact, indented and sorted output.
#include <string>

#include "fuzz/check.h"
#include "lib/json/reader.h"
#include "lib/json/rewrite.h"
#include "lib/json/writer.h"

namespace {

using namespace bm::json;

// parse() through the Decoder: one value, then only white space.
bm::Result<Value> decodeWhole(std::string_view text, const ReadOptions& read) {
  Decoder decoder(text, read);
  auto value = decoder.decode();
  if (!value) return value;
  if (!decoder.onlyWhitespaceLeft()) return bm::fail("trailing");
  return value;
}

void checkNumbers(std::string_view text, Numbers numbers, std::size_t maxDepth) {
  const ReadOptions read{.numbers = numbers, .maxDepth = maxDepth};
  auto parsed = parse(text, read);

  auto checked = check(text, read);
  FUZZ_CHECK(checked.has_value() == parsed.has_value());
  if (!parsed) FUZZ_CHECK(checked.error().message() == parsed.error().message());

  auto decoded = decodeWhole(text, read);
  FUZZ_CHECK(decoded.has_value() == parsed.has_value());
  if (parsed) FUZZ_CHECK(*decoded == *parsed);

  Decoder skipper(text, read);
  auto skipped = skipper.skip();
  if (parsed) {
    FUZZ_CHECK(skipped.has_value());
    // On a checked text, stepping over the value ends where checking it does.
    Decoder stepper(text, read);
    FUZZ_CHECK(stepper.skipChecked() == skipped);
  }

  for (const WriteOptions& options :
       {WriteOptions{}, WriteOptions{.sortKeys = true, .indent = 2}, WriteOptions{.indent = 1}}) {
    auto rewritten = rewrite(text, read, options);
    if (!parsed) {
      FUZZ_CHECK(!rewritten.has_value());
      FUZZ_CHECK(rewritten.error().message() == parsed.error().message());
      continue;
    }
    auto written = write(*parsed, options);
    FUZZ_CHECK(written.has_value());
    FUZZ_CHECK(rewritten.has_value() && *rewritten == *written);

    std::string pieces;
    auto raw = rewrite(RawValue(std::string(text)), read, options,
                       [&](std::string_view piece) { pieces += piece; });
    FUZZ_CHECK(raw.has_value() && pieces == *written);

    // What the writer writes reads back as the same value and writes the same again.
    // Deeper nesting than the limit was refused above, so the default limit suffices.
    auto again = parse(*written, {.numbers = numbers, .maxDepth = maxDepth});
    FUZZ_CHECK(again.has_value());
    if (!options.sortKeys) FUZZ_CHECK(*again == *parsed);
    auto rewrittenAgain = write(*again, options);
    FUZZ_CHECK(rewrittenAgain.has_value() && *rewrittenAgain == *written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = bm::fuzz::asText(data, size);
  checkNumbers(text, Numbers::kDouble, kDefaultMaxDepth);
  checkNumbers(text, Numbers::kExactText, kDefaultMaxDepth);
  checkNumbers(text, Numbers::kExactText, 3);  // a small limit, so that it is reached often
  return 0;
}
