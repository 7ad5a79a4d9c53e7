// Event-stream reader: line ends across reads, fields, dispatch rules, the size limit.
#include "lib/mcp/sse_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/matchers.h"

namespace bm::mcp {
namespace {

using ::bm::testing::FailsWith;

// Hands out the given pieces one read at a time, then the end (or an error).
class PieceBody : public http::Body {
 public:
  // Pieces are served in order, and one read never spans two pieces, so each piece boundary is
  // also a read boundary the reader has to cope with.
  explicit PieceBody(std::vector<std::string> pieces, bool failAtEnd = false)
      : pieces_(std::move(pieces)), failAtEnd_(failAtEnd) {}

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    // Exhausted pieces are skipped first, including empty ones, so an empty piece never produces a
    // zero-byte read that would look like the end of the stream.
    while (next_ < pieces_.size() && offset_ == pieces_[next_].size()) {
      ++next_;
      offset_ = 0;
    }
    // Past the last piece every call returns 0 bytes, or the "connection reset" error when
    // failAtEnd_ is set.
    if (next_ == pieces_.size()) {
      if (failAtEnd_) return fail("connection reset");
      return std::size_t{0};
    }
    // The count is capped by the caller's buffer, so a piece larger than the buffer is handed out
    // over several reads, with offset_ marking the resume point.
    std::size_t n = std::min(size, pieces_[next_].size() - offset_);
    std::memcpy(buffer, pieces_[next_].data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::vector<std::string> pieces_;
  bool failAtEnd_;
  // next_ indexes the current piece and offset_ counts its bytes already handed out.
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
};

// Each event becomes "[name|data|id]"; empty fields leave nothing between the bars, so "[|a|]" is
// an event with data "a" and no name or id.
std::string describe(const std::vector<SseEvent>& events) {
  std::string text;
  for (const SseEvent& event : events) {
    text += "[" + event.name + "|" + event.data + "|" + event.id + "]";
  }
  return text;
}

// Drains the reader until next() yields an empty optional, which marks the end; an error from
// next() is returned instead of the events gathered so far. The default limit 1 << 20 is 1048576
// bytes.
Result<std::vector<SseEvent>> readAllEvents(http::Body& body, std::size_t limit = 1 << 20) {
  SseReader reader(body, limit);
  std::vector<SseEvent> events;
  for (;;) {
    BM_TRY(auto event, reader.next());
    if (!event) return events;
    events.push_back(std::move(*event));
  }
}

TEST(SseReaderTest, SplitsEvents) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string want;  // [name|data|id] per event
  };
  // Rules the table pins down: CR, LF and CRLF all end a line, even when split across reads; one
  // leading blank after the colon is stripped, so "  three" becomes " three"; data lines join with
  // "\n"; a bare "data" line is a data field with an empty value, so two give "\n"; the id carries
  // over to later events while the name does not; a block with no data is not dispatched, though
  // its id still sticks; a pending event is dispatched at end of stream.
  const Case cases[] = {
      {"lf", {"data: a\n\ndata: b\n\n"}, "[|a|][|b|]"},
      {"crlf", {"data: a\r\n\r\ndata: b\r\n\r\n"}, "[|a|][|b|]"},
      {"cr", {"data: a\r\rdata: b\r\r"}, "[|a|][|b|]"},
      {"crlf split across reads", {"data: a\r", "\n\r", "\ndata: b\r\n", "\r\n"}, "[|a|][|b|]"},
      {"cr at end of read then data", {"data: a\r", "\rdata: b\n\n"}, "[|a|][|b|]"},
      {"byte by byte", {"d", "a", "t", "a", ":", "x", "\r", "\n", "\r", "\n"}, "[|x|]"},
      {"multi-line data", {"data: one\ndata:two\ndata:  three\n\n"}, "[|one\ntwo\n three|]"},
      {"event name and id", {"event: message\nid: 7\ndata: x\n\n"}, "[message|x|7]"},
      {"id persists, name does not", {"event: e\nid: 7\ndata: x\n\ndata: y\n\n"}, "[e|x|7][|y|7]"},
      {"comments, retry and unknown fields ignored",
       {": hello\nretry: 10\nfoo: bar\ndata: x\n\n"},
       "[|x|]"},
      {"no data: not dispatched", {"event: e\nid: 3\n\ndata: x\n\n"}, "[|x|3]"},
      {"empty data line: dispatched empty", {"data:\n\n"}, "[||]"},
      {"field without colon", {"data\ndata\n\n"}, "[|\n|]"},
      {"only one blank stripped", {"data:  x \n\n"}, "[| x |]"},
      {"byte-order mark dropped",
       {"\xEF\xBB",
        "\xBF"
        "data: x\n\n"},
       "[|x|]"},
      {"final event without blank line", {"data: a\n\ndata: b\n"}, "[|a|][|b|]"},
      {"final line without line end", {"data: a\n\nevent: e\ndata: b"}, "[|a|][e|b|]"},
      {"empty stream", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PieceBody body(c.pieces);
    auto events = readAllEvents(body);
    ASSERT_TRUE(events.has_value()) << events.error().message();
    EXPECT_EQ(describe(*events), c.want);
  }
}

TEST(SseReaderTest, ReportsIdsAndBodyErrors) {
  // The body delivers one complete event with id 5, then an unfinished "data: b" and finally the
  // read error.
  PieceBody body({"id: 5\ndata: a\n\ndata: b"}, /*failAtEnd=*/true);
  SseReader reader(body);
  auto first = reader.next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->data, "a");
  // The broken body ends the stream with its error; the unfinished event is not dispatched.
  EXPECT_THAT(reader.next(), FailsWith("connection reset"));
  // The id from the first event survives the failed read.
  EXPECT_EQ(reader.lastEventId(), "5");
  EXPECT_FALSE(reader.overflowed());
}

// With a limit of 50, each input must fail on the first next() call and leave overflowed() set.
// The endless line is 80 bytes with no line end, so it has to be refused before it ever completes;
// the six data lines hold 65 bytes of joined data and 102 raw bytes, past 50 either way.
TEST(SseReaderTest, RefusesEventsBeyondTheLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"endless line", {std::string(40, 'x'), std::string(40, 'x')}},
      {"many data lines",
       {"data: 0123456789\ndata: 0123456789\ndata: 0123456789\n"
        "data: 0123456789\ndata: 0123456789\ndata: 0123456789\n"}},
      // A long line that is not data counts as well when it arrives whole in one read, as
      // it does when it trickles in.
      {"long comment in one read", {":" + std::string(60, 'c') + "\n\ndata: x\n\n"}},
      {"long event name in one read", {"event: " + std::string(60, 'e') + "\ndata: x\n\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PieceBody body(c.pieces);
    SseReader reader(body, 50);
    auto event = reader.next();
    EXPECT_THAT(event, FailsWith("event stream: event larger than 50 bytes"));
    EXPECT_TRUE(reader.overflowed());
  }
  // Events up to the limit pass, one after the other, whether they arrive whole or a byte at
  // a time.
  std::string atTheLimit =
      "data: " + std::string(50, 'y') + "\n\ndata: " + std::string(50, 'z') + "\n\n";
  std::vector<std::string> bytes;
  // One piece per byte makes every byte arrive in its own read.
  for (char c : atTheLimit) bytes.emplace_back(1, c);
  // The same text is read once as a single piece and once byte by byte, and both runs must yield
  // two events.
  for (const auto& pieces : {std::vector<std::string>{atTheLimit}, bytes}) {
    PieceBody body(pieces);
    auto events = readAllEvents(body, 50);
    ASSERT_TRUE(events.has_value()) << events.error().message();
    EXPECT_EQ(events->size(), 2u);
  }
}

}  // namespace
}  // namespace bm::mcp
