// The HTTP/1.1 the loopback server speaks, over bytes only: reading a request head
// and writing a whole response with exact framing. One request per connection, no bodies.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace bm::http {

// The largest request head accepted, request line and header lines together. Browsers send
// every cookie of 127.0.0.1 to every port, so a developer's head can be large; common servers
// accept a mebibyte.
inline constexpr std::size_t kMaxRequestHead = 1024 * 1024;

struct RequestHead {
  std::string method;  // as sent, case kept
  std::string target;  // path and query as sent, never decoded
  std::string host;    // the one Host value without surrounding blanks
  // The other header lines in the order sent: names as sent, values without surrounding
  // blanks.
  std::vector<std::pair<std::string, std::string>> fields;

  std::string_view path() const;   // the target up to "?"
  std::string_view query() const;  // after "?", "" when there is none
  // The values of the header `name` (compared without case), in the order sent.
  std::vector<std::string_view> values(std::string_view name) const;
  // The value of every cookie called `name` (compared exactly) on every Cookie line: a browser
  // may hold several of one name, set for different paths.
  std::vector<std::string_view> cookies(std::string_view name) const;
};

enum class HeadState {
  kIncomplete,  // no empty line yet: read on
  kComplete,    // `request` holds the head
  kMalformed,   // answer 400
  kTooLarge,    // answer 431
};

struct ParsedHead {
  HeadState state = HeadState::kIncomplete;
  RequestHead request;
};

// Judges the bytes received so far on a connection. The head ends at its first empty line.
// Lines end in CRLF or a bare LF (a CR before the LF is dropped); a CR anywhere else, a NUL
// or other control character, a line folded onto the previous one, a blank before a
// header's colon, a request line other than "METHOD SP /target SP HTTP/1.x", or anything
// but exactly one Host makes it malformed. Bytes after the head are ignored.
ParsedHead parseRequestHead(std::string_view received);

// Gathers a head as its bytes arrive and judges it with parseRequestHead once its empty line
// is in, or once it has outgrown kMaxRequestHead. Each byte is looked at once on the way, so a
// head that trickles in costs no more than one sent whole.
class RequestHeadReader {
 public:
  // Adds bytes and returns the judgement so far; after anything but kIncomplete, further
  // bytes are ignored.
  HeadState add(std::string_view bytes);
  const RequestHead& request() const { return parsed_.request; }

 private:
  std::string received_;
  std::size_t lineStart_ = 0;  // where the line under way begins
  std::size_t scanned_ = 0;    // bytes already searched for a line's end
  ParsedHead parsed_;
};

// The part of a response that a route handler fills in. setHeader replaces any earlier
// value of the header; writeHead fixes the status; write sends body bytes.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void setHeader(std::string_view name, std::string_view value) = 0;
  virtual void writeHead(int status) = 0;
  [[nodiscard]] virtual Result<void> write(std::string_view bytes) = 0;
  // Writers that buffer push what they hold to the peer; others do nothing.
  virtual void flush() {}
};

// A response built in memory and sent in one piece by flush(): status line with the standard
// reason phrase, the headers in the order they were last set, an exact Content-Length (a set
// one is corrected in its place), "Connection: close", then the body, left out when
// answering HEAD. A header name or value that would break the framing (CR, LF, NUL, other
// controls; a name that is not a token) turns the whole answer into a plain 500.
class HttpResponse final : public ResponseWriter {
 public:
  using Sink = std::function<Result<void>(std::string_view bytes)>;
  enum class Body { kSend, kOmit };  // kOmit answers HEAD: counted, not sent

  explicit HttpResponse(Sink sink, Body body = Body::kSend)
      : sink_(std::move(sink)), bodyMode_(body) {}

  // Replaces any earlier value (names compare without case) and moves the header last.
  void setHeader(std::string_view name, std::string_view value) override;
  void writeHead(int status) override { status_ = status; }
  [[nodiscard]] Result<void> write(std::string_view bytes) override;
  // Sends the response the first time; later calls, headers and writes do nothing.
  void flush() override;

  bool sent() const { return sent_; }
  // The bytes flush() sends.
  std::string serialize() const;

 private:
  Sink sink_;
  Body bodyMode_;
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  bool sent_ = false;
};

// A plain-text answer: "Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options:
// nosniff" and `body`.
void writePlainText(ResponseWriter& writer, int status, std::string_view body);

}  // namespace bm::http
