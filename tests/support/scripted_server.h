// A loopback HTTP server for tests: records every request and answers from a per-test script.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bm::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // the request target exactly as sent ("/mcp?a=b")
  std::string path;    // the target up to '?', percent-decoded
  std::string query;   // the raw text after '?', "" when there is none
  // As received, except that the order among different names is not kept and a header
  // with an empty value is missing (cpp-httplib drops those).
  HeaderList headers;
  std::string body;
  int connection = 0;  // which accepted TCP connection carried it, counting from 0

  // The first value of a header (name compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

// One piece of a streamed body, written after waiting `delay`.
struct Chunk {
  std::string data;
  std::chrono::milliseconds delay{0};
};

// What the server does after the last chunk of a streamed body.
enum class StreamEnd {
  kComplete,  // ends the body properly
  kCut,       // closes the connection without ending the body
  kHang,      // sends nothing more until the client goes away or the server stops
};

// The answer to one request.
struct Reply {
  enum class Kind { kWhole, kStreamed, kHang, kDrop };

  Kind kind = Kind::kWhole;
  int status = 200;
  HeaderList headers;         // "Content-Type" among them decides the type; default text/plain
  std::string body;           // kWhole
  std::vector<Chunk> chunks;  // kStreamed
  StreamEnd end = StreamEnd::kComplete;      // kStreamed
  std::optional<std::size_t> contentLength;  // kStreamed: announce a length, no chunking

  // A complete answer.
  static Reply whole(int status, std::string body, HeaderList headers = {});
  static Reply json(int status, std::string body, HeaderList headers = {});
  // Headers at once, then the chunks (chunked transfer unless contentLength is set).
  static Reply streamed(int status, HeaderList headers, std::vector<Chunk> chunks,
                        StreamEnd end = StreamEnd::kComplete);
  // A server-sent event stream ("text/event-stream") made of the given chunks.
  static Reply events(std::vector<Chunk> chunks, StreamEnd end = StreamEnd::kComplete);
  // Never answers: the request waits until the client goes away or the server stops.
  static Reply hang();
  // Closes the connection at once, having read the whole request and answered nothing.
  static Reply drop();
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// Listens on 127.0.0.1 at a port the OS picks, from construction to destruction. Every
// accepted connection runs on a thread of its own, so a hanging reply blocks no one else.
class ScriptedServer {
 public:
  // The default handler answers 200 with an empty body.
  explicit ScriptedServer(Handler handler = {});
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  void setHandler(Handler handler);

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by `path` ("/mcp").
  std::string url(std::string_view path = "") const;

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  // Waits until at least `count` requests have been recorded. False on timeout.
  bool waitForRequests(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // TCP connections accepted so far.
  int connectionCount() const;
  // Connections that have ended (the client or the server closed them).
  int closedConnectionCount() const;
  // Waits until at least `count` connections have ended. False on timeout.
  bool waitForClosedConnections(int count,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace bm::testing
