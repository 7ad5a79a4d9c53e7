// The event-stream reader: however the body's bytes are split into reads (whole, one byte
// at a time, or pieces of varying size), the events, the last event id and the outcome
// (clean end, or an event over the size limit) are the same.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "lib/mcp/sse_reader.h"

namespace {

using bm::mcp::SseEvent;
using bm::mcp::SseReader;

// A body that hands out the bytes in the given piece sizes (the last piece takes the rest).
class PiecesBody final : public bm::http::Body {
 public:
  PiecesBody(std::string_view bytes, std::vector<std::size_t> pieces)
      : bytes_(bytes), pieces_(std::move(pieces)) {}
  bm::Result<std::size_t> read(char* buffer, std::size_t size) override {
    std::size_t want = next_ < pieces_.size() ? pieces_[next_] : bytes_.size() - pos_;
    std::size_t n = std::min({want, size, bytes_.size() - pos_});
    if (n < want && n == size) {
      pieces_[next_] -= n;  // the rest of this piece comes with the next read
    } else {
      ++next_;
    }
    std::copy_n(bytes_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }

 private:
  std::string_view bytes_;
  std::vector<std::size_t> pieces_;
  std::size_t next_ = 0;
  std::size_t pos_ = 0;
};

struct Outcome {
  std::vector<SseEvent> events;
  std::string lastEventId;
  bool failed = false;
  bool overflowed = false;
};

bool sameEvent(const SseEvent& a, const SseEvent& b) {
  return a.name == b.name && a.data == b.data && a.id == b.id;
}
bool operator==(const Outcome& a, const Outcome& b) {
  return std::ranges::equal(a.events, b.events, sameEvent) && a.lastEventId == b.lastEventId &&
         a.failed == b.failed && a.overflowed == b.overflowed;
}

Outcome readAll(std::string_view bytes, std::vector<std::size_t> pieces, std::size_t limit) {
  PiecesBody body(bytes, std::move(pieces));
  SseReader reader(body, limit);
  Outcome outcome;
  for (;;) {
    auto event = reader.next();
    if (!event) {
      outcome.failed = true;
      outcome.overflowed = reader.overflowed();
      break;
    }
    if (!*event) break;
    outcome.events.push_back(std::move(**event));
  }
  outcome.lastEventId = reader.lastEventId();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = bm::fuzz::asText(data, size);
  // Piece sizes from a generator seeded by the content, so the input is the stream itself.
  std::uint64_t state = std::hash<std::string_view>{}(bytes) | 1;
  auto random = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<std::size_t> varied;
  for (std::size_t covered = 0; covered < size;) {
    std::size_t piece = 1 + random() % (random() % 2 ? 3 : 64);
    varied.push_back(piece);
    covered += piece;
  }

  for (std::size_t limit : {SseReader::kDefaultMaxEventBytes, std::size_t{40}}) {
    Outcome whole = readAll(bytes, {size}, limit);
    if (whole.failed) FUZZ_CHECK(whole.overflowed);  // the body itself never fails here
    for (const SseEvent& event : whole.events) {
      FUZZ_CHECK(event.data.size() <= limit);
      FUZZ_CHECK(event.name.find_first_of("\r\n") == std::string::npos);
      FUZZ_CHECK(event.id.find_first_of("\r\n") == std::string::npos);
    }
    FUZZ_CHECK(readAll(bytes, varied, limit) == whole);
    if (size <= 256) {
      FUZZ_CHECK(readAll(bytes, std::vector<std::size_t>(size, 1), limit) == whole);
    }
  }
  return 0;
}
