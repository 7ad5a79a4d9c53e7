// Server-sent event reader: splits a streamed HTTP body into events as they arrive.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "lib/base/error.h"
#include "lib/http/http.h"

namespace bm::mcp {

struct SseEvent {
  std::string name;  // the "event" field; "" when the event named none
  std::string data;  // the "data" lines joined with "\n"
  std::string id;    // the last event id in force when the event was dispatched
};

// Parses the text/event-stream format: lines end in CRLF, LF or CR; "field: value" lines
// (one optional blank after the colon); lines starting with ':' are comments; an empty line
// dispatches the event; events without data are not dispatched; "retry" and unknown fields
// are ignored; a leading byte-order mark is dropped.
//
// Unlike a browser, a final event that the server ended the body without a blank line after
// is still dispatched, provided the body ended cleanly: some servers close the stream right
// after their last message, and dropping it would lose a tool result.
//
// The data of one event may hold at most `maxEventBytes`, and a line (complete or still
// arriving) at most what the data can still take plus its "data: " prefix: a server that
// sends an endless line cannot make memory grow without bound, and the outcome is the same
// however the reads split the stream.
class SseReader {
 public:
  static constexpr std::size_t kDefaultMaxEventBytes = std::size_t{16} << 20;

  explicit SseReader(http::Body& body, std::size_t maxEventBytes = kDefaultMaxEventBytes);

  // The next event, std::nullopt at the clean end of the body, or the body's read error.
  [[nodiscard]] Result<std::optional<SseEvent>> next();

  // The last event id the stream set ("" when it set none or cleared it).
  const std::string& lastEventId() const { return lastEventId_; }
  // True when next() failed because an event outgrew the limit (not because of the body).
  bool overflowed() const { return overflowed_; }

 private:
  // Takes one complete line; true when it completed an event that should be dispatched.
  [[nodiscard]] Result<bool> takeLine(std::string_view line);
  // Whether a line of this many bytes breaks the bound on the current event.
  bool lineTooLong(std::size_t lineBytes) const;
  SseEvent dispatch();
  [[nodiscard]] std::unexpected<Error> tooLarge();
  // Reads more of the body; sets ended_ at its end.
  [[nodiscard]] Result<void> fill();
  // Cuts the next complete line out of the buffer, if there is one.
  // The next whole line, a view into the buffer that lasts until the buffer changes.
  std::optional<std::string_view> nextLine();
  // Gives back the memory of a long line once it has been taken.
  void releaseTaken();

  http::Body& body_;
  std::size_t maxEventBytes_;
  std::string buffer_;         // bytes read; those before start_ are already taken
  std::size_t start_ = 0;      // where the next line begins in buffer_
  std::size_t scanned_ = 0;    // buffer_ holds no line end in [start_, scanned_)
  bool skipLineFeed_ = false;  // the last line ended in CR: a following LF belongs to it
  bool started_ = false;       // the byte-order mark check has been done
  bool ended_ = false;
  bool overflowed_ = false;
  std::string name_;
  std::string data_;
  bool hasData_ = false;
  std::string lastEventId_;
};

}  // namespace bm::mcp
