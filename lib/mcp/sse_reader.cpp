// Server-sent event reader: line splitting, field handling and event dispatch.
#include "lib/mcp/sse_reader.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "lib/base/words.h"

namespace bm::mcp {

namespace {

constexpr std::size_t kReadSize = std::size_t{64} * 1024;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// A line may be longer than the data it adds by its field name: "data: ".
constexpr std::size_t kDataLinePrefix = 6;

// The first CR or LF at or after `from`, or npos. A large event is one long line, so this
// goes eight bytes at a time.
std::size_t findLineEnd(std::string_view text, std::size_t from) {
  for (; from + 8 <= text.size(); from += 8) {
    const std::uint64_t w = words::load8(text.data() + from);
    const std::uint64_t ends = words::anyByte(w, '\r') | words::anyByte(w, '\n');
    if (ends != 0) return from + words::firstMarked(ends);
  }
  for (; from < text.size(); ++from) {
    if (text[from] == '\r' || text[from] == '\n') return from;
  }
  return std::string_view::npos;
}

}  // namespace

SseReader::SseReader(http::Body& body, std::size_t maxEventBytes)
    : body_(body), maxEventBytes_(maxEventBytes) {}

Result<std::optional<SseEvent>> SseReader::next() {
  for (;;) {
    if (!started_) {
      if (buffer_.size() < kByteOrderMark.size() && !ended_) {
        BM_TRY_VOID(fill());
        continue;
      }
      if (std::string_view(buffer_).starts_with(kByteOrderMark)) start_ = scanned_ = 3;
      started_ = true;
    }
    if (auto line = nextLine()) {
      BM_TRY(bool complete, takeLine(*line));
      releaseTaken();
      if (complete) return dispatch();
      continue;
    }
    if (ended_) {
      // A last line without its line end, and a last event without the blank line after it,
      // still count when the body ended cleanly.
      if (start_ < buffer_.size()) {
        std::string line = buffer_.substr(start_);
        start_ = scanned_ = buffer_.size();
        BM_TRY(bool complete, takeLine(line));
        if (complete) return dispatch();
      }
      if (hasData_) return dispatch();
      return std::optional<SseEvent>();
    }
    if (lineTooLong(buffer_.size() - start_)) return tooLarge();
    BM_TRY_VOID(fill());
  }
}

Result<void> SseReader::fill() {
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  // The read goes straight into the buffer's spare room, which is never zeroed first: a body
  // that arrives a few bytes at a time must not cost a page of writes per read.
  std::size_t old = buffer_.size();
  Result<std::size_t> got = 0;
  buffer_.resize_and_overwrite(old + kReadSize, [&](char* data, std::size_t) {
    got = body_.read(data + old, kReadSize);
    return old + (got ? std::min(*got, kReadSize) : 0);
  });
  if (!got) return fail(got.error());
  if (*got == 0) ended_ = true;
  return {};
}

void SseReader::releaseTaken() {
  // A large event arrives as one long data line: once copied into the event, its bytes
  // need not be held twice while the event is handled.
  if (start_ < kReadSize * 16) return;
  buffer_.erase(0, start_);
  buffer_.shrink_to_fit();
  scanned_ -= start_;
  start_ = 0;
}

std::optional<std::string_view> SseReader::nextLine() {
  if (skipLineFeed_ && start_ < buffer_.size()) {
    skipLineFeed_ = false;
    if (buffer_[start_] == '\n') {
      ++start_;
      if (scanned_ < start_) scanned_ = start_;
    }
  }
  std::size_t end = findLineEnd(buffer_, scanned_);
  if (end == std::string::npos) {
    scanned_ = buffer_.size();
    return std::nullopt;
  }
  std::string_view line = std::string_view(buffer_).substr(start_, end - start_);
  std::size_t next = end + 1;
  if (buffer_[end] == '\r') {
    if (next < buffer_.size()) {
      if (buffer_[next] == '\n') ++next;
    } else {
      skipLineFeed_ = true;  // the LF of a CRLF may arrive with the next read
    }
  }
  start_ = scanned_ = next;
  return line;
}

bool SseReader::lineTooLong(std::size_t lineBytes) const {
  return lineBytes + data_.size() > maxEventBytes_ + kDataLinePrefix;
}

Result<bool> SseReader::takeLine(std::string_view line) {
  // The same bound whether the line arrived whole or in pieces, so that the outcome does not
  // depend on how the body's reads split the stream.
  if (lineTooLong(line.size())) return tooLarge();
  if (line.empty()) {
    if (hasData_) return true;
    name_.clear();  // an event without data is dropped, its name with it
    return false;
  }
  if (line.front() == ':') return false;
  std::string_view field = line;
  std::string_view value;
  if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    name_ = value;
  } else if (field == "data") {
    if (hasData_) data_ += '\n';
    data_ += value;
    hasData_ = true;
    if (data_.size() > maxEventBytes_) {
      return tooLarge();
    }
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) lastEventId_ = value;
  }
  return false;
}

std::unexpected<Error> SseReader::tooLarge() {
  overflowed_ = true;
  return fail("event stream: event larger than " + std::to_string(maxEventBytes_) + " bytes");
}

SseEvent SseReader::dispatch() {
  SseEvent event{std::move(name_), std::move(data_), lastEventId_};
  name_.clear();
  data_.clear();
  hasData_ = false;
  return event;
}

}  // namespace bm::mcp
