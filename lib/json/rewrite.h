// JSON kept as text. A large value from a server is not turned into a tree of values: it is
// checked once where it arrives, and written out later in the wanted form straight from its
// text, so its cost grows with its size at about the speed of memory, whatever its shape.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/json/reader.h"
#include "lib/json/writer.h"

namespace bm::json {

// One JSON value as the text it was read from, sharing that text's buffer: copies are cheap
// and keep the buffer alive. Its text is always one valid JSON value: it comes from a reader
// that checked it, or from the writer.
class RawValue {
 public:
  // The whole of `text` is the value.
  explicit RawValue(std::string text);
  // `text` lies inside `*buffer`.
  RawValue(std::shared_ptr<const std::string> buffer, std::string_view text)
      : buffer_(std::move(buffer)), text_(text) {}
  // `text` lies inside `within`.
  RawValue(const RawValue& within, std::string_view text) : buffer_(within.buffer_), text_(text) {}

  std::string_view text() const { return text_; }
  bool isNull() const { return text_ == "null"; }

 private:
  std::shared_ptr<const std::string> buffer_;
  std::string_view text_;
};

// Checks that `text` holds exactly one JSON value, as parse() would, with the same error, but
// builds nothing.
[[nodiscard]] Result<void> check(std::string_view text, const ReadOptions& read);

// Receives the output in pieces, in order.
using Sink = std::function<void(std::string_view)>;

// Writes the one JSON value in `text` exactly as write(parse(text, read), options) would, and
// fails where that would fail, with the same error and before anything reaches `sink`. No
// tree is built: memory beyond the text stays small (a position pair for each large container
// that is an object member's value, and the names of the objects being written).
[[nodiscard]] Result<void> rewrite(std::string_view text, const ReadOptions& read,
                                   const WriteOptions& options, const Sink& sink);
[[nodiscard]] Result<std::string> rewrite(std::string_view text, const ReadOptions& read,
                                          const WriteOptions& options);
// The same for a value whose text is known to be valid: the checking pass only looks at the
// numbers that `read` may refuse.
[[nodiscard]] Result<void> rewrite(const RawValue& value, const ReadOptions& read,
                                   const WriteOptions& options, const Sink& sink);

}  // namespace bm::json
