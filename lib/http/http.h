// HTTP request, response and streamed body types, the Transport interface and the Client.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace bm::http {

// Header fields in the order they were added. Names compare without regard to letter case;
// values are kept exactly.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  std::optional<std::string> get(std::string_view name) const;  // the first value
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  void set(std::string name, std::string value);  // replaces every value of that name
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// A response body, read as it arrives. read() returns the number of bytes placed in
// `buffer`, 0 only at the end of the body, or an error (the connection failed, the context
// ended). close() releases the connection; reading after close fails. The destructor closes.
class Body {
 public:
  virtual ~Body() = default;
  [[nodiscard]] virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
  virtual void close() {}
};

// A body over bytes already in memory.
std::unique_ptr<Body> memoryBody(std::string bytes);

// Reads the body to its end, but never more than `limit` bytes: a longer body yields exactly
// `limit` bytes (callers that must refuse oversize bodies read limit + 1 and compare).
[[nodiscard]] Result<std::string> readAll(Body& body, std::size_t limit);

struct Request {
  std::string method;  // "GET", "POST", "DELETE", ... sent exactly as given
  std::string url;     // absolute http or https URL
  Headers headers;
  std::optional<std::string> body;  // absent: no body; present (even empty): sent with length
  Context context = Context::background();  // bounds the whole exchange, body reading included
};

struct Response {
  int status = 0;
  Headers headers;
  std::unique_ptr<Body> body;  // never null for a response returned by a transport

  // The Content-Type without parameters, lower-cased ("application/json").
  std::string mediaType() const;
};

// Sends one request and returns its response. Contract for every implementation and
// decorator:
// - A returned error means no response: nothing usable came back (connection, TLS, context,
//   refusal by a policy). An HTTP status, any status, is data, never an error.
// - The request is read, never changed; a decorator that adds headers adds them to a copy.
// - The response body streams; the caller reads and closes it.
// - roundTrip may be called from several threads at once.
class Transport {
 public:
  virtual ~Transport() = default;
  [[nodiscard]] virtual Result<Response> roundTrip(const Request& request) = 0;
  // Closes connections kept alive for reuse. Requests may still be made afterwards.
  virtual void closeIdle() {}
};

// The client over a transport: never follows a redirect (a 3xx is the final response, its
// body untouched), has no time limit of its own (the request's context bounds it), and
// wraps a transport error as `<Method> "<url>": <cause>` with the method written with only
// its first letter in capitals ("Post"), keeping the cause's kind.
class Client {
 public:
  explicit Client(Transport& transport) : transport_(&transport) {}
  [[nodiscard]] Result<Response> send(const Request& request) const;
  Transport& transport() const { return *transport_; }

 private:
  Transport* transport_;
};

// The standard reason phrase of a status (RFC 9110 and registry), "" when there is none.
std::string_view reasonPhrase(int status);

// The real sender of this platform: WinHTTP on Windows, libcurl elsewhere. Both keep the
// same promises: TLS with the system's trust, proxies from http_proxy/https_proxy/no_proxy
// (never for localhost and loopback addresses, which a proxy could not reach), keep-alive
// (one connection pool per instance, closed by closeIdle), bodies streamed as they arrive,
// waits that wake as soon as the request's context ends, a request with a body put on the
// wire at most once (a kept-alive connection that drops before the answer is that request's
// error, "connection closed before any response"). Header values holding CR, LF, NUL or any
// other control character except tab are refused before anything is sent.
std::unique_ptr<Transport> newTransport();

#if defined(_WIN32)
// Over WinHTTP in asynchronous mode. Without any proxy variable set, the system's proxy
// setting applies.
std::unique_ptr<Transport> newWinHttpTransport();
#else
// Over libcurl.
std::unique_ptr<Transport> newCurlTransport();
#endif

}  // namespace bm::http
