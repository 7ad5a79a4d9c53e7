// The WinHTTP transport: the real sender on Windows, over the HTTP stack and TLS of the OS.
//
// Asynchronous mode. Every handle is opened with WINHTTP_FLAG_ASYNC and each step of an
// exchange (send, write the body, receive the head, ask what is available, read it) is
// started and then waited for on a condition variable that the status callback signals. A
// synchronous call cannot be interrupted: closing its handle from another thread does not
// wake it, it returns only at the receive time-out. An asynchronous one can: when the
// request's context ends, its callback closes the request handle, every pending step
// completes at once (cancelled), and the waiting thread reports the context's error.
// Everything a pending step may still write into (the read buffer, the body being sent)
// belongs to the exchange, which stays alive until WinHTTP reports the handle closed.
//
// Sessions. WinHTTP keeps idle connections per session, so the transport keeps its
// sessions (one per proxy route: direct, the proxy from the environment, the system's
// setting) and a connect handle per host and port, and reuses them for every request.
// closeIdle() lets go of them; each closes once the last exchange that uses it has ended.
//
// A request is never sent twice. WinHTTP may send a request again on its own: after a 401
// or 407 (it answers the challenge), after a redirect, and, on newer systems when the
// caller opts in with WINHTTP_OPTION_FAILED_CONNECTION_RETRIES, when a kept-alive
// connection turns out to be stale. It can replay a body only if it holds one: the bytes
// handed to WinHttpSendRequest must stay valid until WinHttpReceiveResponse has completed,
// precisely so that it may send them again, while those written with WinHttpWriteData need
// live only until the write completes. When a resend would need them, WinHttpReceiveResponse
// fails with ERROR_WINHTTP_RESEND_REQUEST and leaves the resend to the caller. So the body always
// goes through WinHttpWriteData, authentication and redirects are switched off, the stale-
// connection retry is never enabled, and ERROR_WINHTTP_RESEND_REQUEST is this request's
// failure, never a reason to send again. As a last guard, a second "sending request"
// notification for one request with a body closes its handle. Wine's WinHTTP (8.0 and the
// current source, dlls/winhttp/request.c) takes a pooled connection after checking that it
// is still open and, when the server drops it before answering, fails the request (no
// resend); its pool is process-wide rather than per session, so closeIdle() cannot close
// idle connections there (Wine closes them 30 s after their last use).
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/base/chars.h"
#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "lib/http/http.h"
#include "lib/url/ip_address.h"
#include "lib/url/url.h"

namespace bm::http {
namespace {

// The most one read asks WinHTTP for, whatever the caller's buffer.
constexpr DWORD kMaxRead = 64 * 1024;

// Control characters other than tab would let a value end its line and start another.
bool isValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

// The value is never echoed: it may be a token.
Result<void> checkHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers.fields()) {
    if (!isToken(name)) return fail("invalid header field name " + quote(name));
    if (!isValidHeaderValue(value)) {
      return fail("invalid header field value for " + quote(name));
    }
  }
  return {};
}

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), length,
                      nullptr, nullptr);
  return bytes;
}

std::string envValue(const char* name) {
  // bm never changes the C runtime's copy of its environment (the browser opener withholds
  // the token from the OS's block only), so reading it from any thread is safe.
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  return value == nullptr ? std::string() : std::string(value);
}

// Which proxy a request goes through.
struct Route {
  enum class Kind { kDirect, kNamed, kSystem };
  Kind kind = Kind::kDirect;
  std::wstring proxy;  // kNamed: "host:port"

  friend auto operator<=>(const Route&, const Route&) = default;
};

// True when `hostname` is named by the comma-separated no_proxy list: "*", the name itself,
// or a domain it belongs to (with or without a leading dot).
bool bypassesProxy(std::string_view hostname, std::string_view noProxy) {
  while (!noProxy.empty()) {
    auto comma = noProxy.find(',');
    std::string_view entry = trimOws(noProxy.substr(0, comma));
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (entry == "*") return true;
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.empty()) continue;
    if (equalsIgnoreCase(hostname, entry)) return true;
    if (hostname.size() > entry.size() && hostname[hostname.size() - entry.size() - 1] == '.' &&
        equalsIgnoreCase(hostname.substr(hostname.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

// The proxy settings of the environment, read the way the libcurl transport's are: http_proxy
// (lower case only) for http, https_proxy or HTTPS_PROXY for https, all_proxy or ALL_PROXY
// for either, no_proxy or NO_PROXY for the exceptions. Only when none of them is set does the
// system's setting apply. Loopback hosts never go through a proxy: it could not reach them.
Route routeFor(const url::Url& target) {
  const std::string hostname = target.hostname();
  if (url::isLoopbackHost(hostname)) return {};
  std::string proxy =
      target.scheme == "https"
          ? (envValue("https_proxy").empty() ? envValue("HTTPS_PROXY") : envValue("https_proxy"))
          : envValue("http_proxy");
  if (proxy.empty()) proxy = envValue("all_proxy");
  if (proxy.empty()) proxy = envValue("ALL_PROXY");
  std::string noProxy = envValue("no_proxy");
  if (noProxy.empty()) noProxy = envValue("NO_PROXY");
  if (proxy.empty()) {
    bool anySet = !envValue("http_proxy").empty() || !envValue("https_proxy").empty() ||
                  !envValue("HTTPS_PROXY").empty() || !noProxy.empty();
    return anySet ? Route{} : Route{Route::Kind::kSystem, {}};
  }
  if (bypassesProxy(hostname, noProxy)) return {};
  // WinHTTP takes "host:port"; it speaks plain HTTP to every proxy.
  std::string_view address = proxy;
  if (address.starts_with("http://")) address.remove_prefix(7);
  if (auto slash = address.find('/'); slash != std::string_view::npos) {
    address = address.substr(0, slash);
  }
  return {Route::Kind::kNamed, widen(address)};
}

void CALLBACK statusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, void* info,
                             DWORD length);

// One WinHTTP session and its connect handles, for one route. Closed when the transport has
// let go of it and the last exchange made on it has ended.
class Session {
 public:
  static Result<std::shared_ptr<Session>> open(const Route& route) {
    HINTERNET handle = nullptr;
    switch (route.kind) {
      case Route::Kind::kDirect:
        handle = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
        break;
      case Route::Kind::kNamed:
        handle = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, route.proxy.c_str(),
                             WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
        break;
      case Route::Kind::kSystem:
        // The automatic setting (Windows 8.1 and later) follows the system's proxy and its
        // auto-configuration; older systems know only the WinHTTP default.
        handle = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
        if (handle == nullptr) {
          handle = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
        }
        break;
    }
    if (handle == nullptr) return fail("cannot open an HTTP session");
    // No time limit of our own: the request's context bounds every wait.
    WinHttpSetTimeouts(handle, 0, 0, 0, 0);
    WinHttpSetStatusCallback(handle, statusCallback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
    return std::shared_ptr<Session>(new Session(handle));
  }

  ~Session() {
    for (auto& [key, connect] : connects_) WinHttpCloseHandle(connect);
    WinHttpCloseHandle(handle_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Result<HINTERNET> connect(const std::wstring& host, INTERNET_PORT port) {
    std::lock_guard lock(mu_);
    auto key = std::make_pair(host, port);
    if (auto found = connects_.find(key); found != connects_.end()) return found->second;
    HINTERNET connect = WinHttpConnect(handle_, host.c_str(), port, 0);
    if (connect == nullptr) return fail("cannot create a request");
    connects_.emplace(key, connect);
    return connect;
  }

 private:
  explicit Session(HINTERNET handle) : handle_(handle) {}

  HINTERNET handle_;
  std::mutex mu_;
  std::map<std::pair<std::wstring, INTERNET_PORT>, HINTERNET> connects_;
};

// The steps of an exchange that are started and then waited for.
enum class Step { kNone, kSend, kWrite, kHeaders, kAvailable, kRead };

// One request handle and what its callbacks have reported. Kept alive by `self` until
// WinHTTP reports the handle closing, because the callbacks and a pending read may reach it
// until then.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<Session> session, Context context, bool hasBody)
      : session_(std::move(session)), context_(std::move(context)), hasBody_(hasBody) {}

  // Takes ownership of `request`: from here on it is closed exactly once, by close().
  Result<void> attach(HINTERNET request) {
    // The option's value is the pointer itself, so its size is a pointer's.
    Exchange* self = this;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &self,
                          sizeof self) ||  // NOLINT(bugprone-sizeof-expression)
        WinHttpSetStatusCallback(request, statusCallback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      WinHttpCloseHandle(request);
      return fail("cannot create a request");
    }
    std::lock_guard lock(mu_);
    request_ = request;
    self_ = shared_from_this();
    return {};
  }

  HINTERNET handle() const { return request_; }
  const Context& context() const { return context_; }

  // Closes the request handle (once); pending steps then complete as cancelled. Safe from any
  // thread, the context's callback included.
  void close() {
    HINTERNET request = nullptr;
    {
      std::lock_guard lock(mu_);
      if (closeRequested_ || request_ == nullptr) return;
      closeRequested_ = true;
      request = request_;
    }
    cv_.notify_all();
    WinHttpCloseHandle(request);
  }

  // Starts `step` with `start` (a WinHTTP call that returns FALSE when it could not start)
  // and waits until it completes, the handle is closed or the context ends. Returns the count
  // the completion reported (bytes available, read or written).
  Result<DWORD> run(Step step, const std::function<BOOL()>& start) {
    {
      std::lock_guard lock(mu_);
      if (auto ended = context_.err()) return fail(*ended);
      if (closeRequested_) return fail(stopError());
      pending_ = step;
      completed_ = false;
      error_ = 0;
      count_ = 0;
    }
    if (!start()) {
      DWORD error = GetLastError();
      std::lock_guard lock(mu_);
      pending_ = Step::kNone;
      if (auto ended = context_.err()) return fail(*ended);
      return fail(describe(error, step));
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return completed_ || closeRequested_ || context_.done(); });
    pending_ = Step::kNone;
    if (auto ended = context_.err()) return fail(*ended);
    if (!completed_) return fail(stopError());
    if (error_ != 0) return fail(describe(error_, step));
    return count_;
  }

  // A buffer for reads, owned here so that a read still pending after a cancel writes into
  // live memory.
  char* readBuffer(DWORD size) {
    readBuffer_.resize(size);
    return readBuffer_.data();
  }
  const char* readData() const { return readBuffer_.data(); }
  // The body being sent, owned here for the same reason.
  std::string& sendBuffer() { return sendBuffer_; }

  void onStatus(DWORD status, void* info, DWORD length);

 private:
  std::string stopError() const {
    return resendRefused_ ? "connection closed before any response" : "request closed";
  }

  // The text of a WinHTTP failure of `step`, like the libcurl transport's where it has fixed
  // ones.
  std::string describe(DWORD error, Step step) const {
    bool beforeResponse = step == Step::kSend || step == Step::kWrite || step == Step::kHeaders;
    switch (error) {
      case ERROR_WINHTTP_CANNOT_CONNECT:
        // WinHTTP reports every failed connect this way; a refusal is by far the most common
        // (time-outs and unknown names have codes of their own).
        return "connection refused";
      case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "no such host";
      case ERROR_WINHTTP_TIMEOUT: return "i/o timeout";
      case ERROR_WINHTTP_RESEND_REQUEST:
        // WinHTTP wants the request sent again; it never is.
        return "connection closed before any response";
      case ERROR_WINHTTP_CONNECTION_ERROR:
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        if (step == Step::kHeaders && responseBytes_ == 0) {
          return "connection closed before any response";
        }
        if (beforeResponse) {
          return error == ERROR_WINHTTP_CONNECTION_ERROR ? "connection reset"
                                                         : "malformed HTTP response";
        }
        return "connection closed before the end of the body";
      case ERROR_WINHTTP_SECURE_FAILURE:
      case ERROR_WINHTTP_SECURE_INVALID_CA:
      case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      case ERROR_WINHTTP_SECURE_INVALID_CERT:
      case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "TLS: the server's certificate is not trusted";
      case ERROR_WINHTTP_OPERATION_CANCELLED: return stopError();
      default: return "HTTP request failed (WinHTTP error " + std::to_string(error) + ")";
    }
  }

  std::shared_ptr<Session> session_;  // keeps the session and connect handles open
  Context context_;
  const bool hasBody_;

  std::mutex mu_;
  std::condition_variable cv_;
  HINTERNET request_ = nullptr;
  std::shared_ptr<Exchange> self_;
  bool closeRequested_ = false;
  Step pending_ = Step::kNone;
  bool completed_ = false;
  DWORD error_ = 0;
  DWORD count_ = 0;
  DWORD responseBytes_ = 0;
  int sends_ = 0;
  bool resendRefused_ = false;
  std::vector<char> readBuffer_;
  std::string sendBuffer_;
};

// Closes an exchange's request on the way out of a failed round trip.
class CloseUnlessKept {
 public:
  explicit CloseUnlessKept(Exchange& exchange) : exchange_(&exchange) {}
  ~CloseUnlessKept() {
    if (exchange_ != nullptr) exchange_->close();
  }
  CloseUnlessKept(const CloseUnlessKept&) = delete;
  CloseUnlessKept& operator=(const CloseUnlessKept&) = delete;
  void keep() { exchange_ = nullptr; }

 private:
  Exchange* exchange_;
};

void Exchange::onStatus(DWORD status, void* info, DWORD length) {
  std::shared_ptr<Exchange> last;  // released after the mutex, when the handle has closed
  bool closeNow = false;
  {
    std::lock_guard lock(mu_);
    auto complete = [&](Step step, DWORD count) {
      if (pending_ != step) return;
      completed_ = true;
      count_ = count;
    };
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
        // WinHTTP is about to put the request on the wire; a second time means it is
        // sending it again on its own.
        if (++sends_ > 1 && hasBody_) {
          resendRefused_ = true;
          closeNow = true;
        }
        break;
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE: complete(Step::kSend, 0); break;
      case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
        complete(Step::kWrite, info != nullptr ? *static_cast<DWORD*>(info) : 0);
        break;
      case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
        if (info != nullptr && length >= sizeof(DWORD)) {
          responseBytes_ += *static_cast<DWORD*>(info);
        }
        break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: complete(Step::kHeaders, 0); break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        complete(Step::kAvailable, info != nullptr ? *static_cast<DWORD*>(info) : 0);
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: complete(Step::kRead, length); break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
        if (pending_ != Step::kNone && !completed_) {
          completed_ = true;
          error_ = result != nullptr ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
          if (error_ == 0) error_ = ERROR_WINHTTP_INTERNAL_ERROR;
        }
        break;
      }
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        closeRequested_ = true;
        last = std::move(self_);
        break;
      default: return;
    }
  }
  cv_.notify_all();
  if (closeNow) close();
}

void CALLBACK statusCallback(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  // Session and connect handles carry no context: nothing waits on them.
  if (context == 0) return;
  // WinHTTP hands back the Exchange that attach() stored, as an integer.
  auto* exchange = reinterpret_cast<Exchange*>(context);  // NOLINT(performance-no-int-to-ptr)
  exchange->onStatus(status, info, length);
}

// The request target: the path as written (escaped where it must be) and the query.
std::wstring targetOf(const url::Url& target) {
  std::string text = target.escapedPath();
  if (text.empty()) text = "/";
  if (!target.rawQuery.empty() || target.forceQuery) text += "?" + target.rawQuery;
  return widen(text);
}

// The caller's header fields as one block, plus the body's length, which comes from the body
// itself: a second, possibly different one would corrupt the message framing.
std::wstring headerBlock(const Request& request) {
  std::string block;
  for (const auto& [name, value] : request.headers.fields()) {
    if (equalsIgnoreCase(name, "Content-Length")) continue;
    block.append(name).append(": ").append(value).append("\r\n");
  }
  if (request.body) block += "Content-Length: " + std::to_string(request.body->size()) + "\r\n";
  return widen(block);
}

// The status line and fields of the head WinHTTP received.
Result<Response> readHead(HINTERNET request) {
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return fail("malformed HTTP response");
  }
  size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return fail("malformed HTTP response");
  }
  raw.resize(size / sizeof(wchar_t));

  Response response;
  response.status = static_cast<int>(status);
  std::string text = narrow(raw);
  std::string_view rest = text;
  bool statusLine = true;
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (statusLine) {
      statusLine = false;
      continue;
    }
    if (line.empty()) continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    response.headers.add(std::string(line.substr(0, colon)),
                         std::string(trimOws(line.substr(colon + 1))));
  }
  return response;
}

// The value of a Content-Length field, when it is a plain decimal number.
std::optional<std::uint64_t> parseLength(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!isAsciiDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

class WinHttpBody final : public Body {
 public:
  WinHttpBody(std::shared_ptr<Exchange> exchange, Context::Subscription onDone,
              std::optional<std::uint64_t> length)
      : exchange_(std::move(exchange)), onDone_(std::move(onDone)), length_(length) {}
  ~WinHttpBody() override { close(); }

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    if (closed_) return fail("read on closed response body");
    if (failure_) return fail(*failure_);
    if (ended_) return 0;
    if (size == 0) return 0;
    Exchange& exchange = *exchange_;
    HINTERNET request = exchange.handle();
    // Asking what is available first, and reading no more than that, hands over what has
    // arrived: a read of a larger buffer may wait until it is full or the body ends.
    auto available =
        exchange.run(Step::kAvailable, [&] { return WinHttpQueryDataAvailable(request, nullptr); });
    if (!available) return failWith(available.error());
    if (*available == 0) return finish();
    DWORD want = static_cast<DWORD>(std::min<std::size_t>({*available, size, kMaxRead}));
    char* target = exchange.readBuffer(want);
    auto read =
        exchange.run(Step::kRead, [&] { return WinHttpReadData(request, target, want, nullptr); });
    if (!read) return failWith(read.error());
    if (*read == 0) return finish();
    std::memcpy(buffer, exchange.readData(), *read);
    received_ += *read;
    return *read;
  }

  void close() override {
    closed_ = true;
    release();
  }

 private:
  // WinHTTP may report a connection that closed early as the end of the body; a body shorter
  // than its announced length is a failure, not an end.
  Result<std::size_t> finish() {
    if (length_ && received_ < *length_) {
      return failWith(Error("connection closed before the end of the body"));
    }
    ended_ = true;
    return 0;
  }

  // Remembers the failure and closes the request: later reads fail the same way.
  Result<std::size_t> failWith(Error error) {
    failure_ = error;
    release();
    return fail(std::move(error));
  }

  void release() {
    onDone_.reset();
    if (exchange_ != nullptr) {
      exchange_->close();
      exchange_.reset();
    }
  }

  std::shared_ptr<Exchange> exchange_;
  Context::Subscription onDone_;
  std::optional<std::uint64_t> length_;
  std::uint64_t received_ = 0;
  bool closed_ = false;
  bool ended_ = false;
  std::optional<Error> failure_;
};

class WinHttpTransport : public Transport {
 public:
  Result<Response> roundTrip(const Request& request) override {
    BM_TRY_VOID(checkHeaders(request.headers));
    if (auto error = request.context.err()) return fail(*error);
    BM_TRY(url::Url target, url::parseUrl(request.url));
    if (target.scheme != "http" && target.scheme != "https") {
      return fail("unsupported protocol scheme " + quote(target.scheme));
    }
    if (target.host.empty()) return fail("no host in request URL");
    const bool secure = target.scheme == "https";
    // Without a port in the URL, the scheme's own: the request target and Host header then
    // name none, as the URL does.
    INTERNET_PORT port = INTERNET_DEFAULT_PORT;
    if (std::string text = target.port(); !text.empty()) {
      int value = std::atoi(text.c_str());
      if (value <= 0 || value > 65535) return fail("invalid port " + quote(":" + text));
      port = static_cast<INTERNET_PORT>(value);
    }
    if (request.body && request.body->size() > 0xFFFFFFFFu) return fail("request body too large");

    BM_TRY(std::shared_ptr<Session> session, sessionFor(routeFor(target)));
    BM_TRY(HINTERNET connect, session->connect(widen(target.hostname()), port));

    const std::wstring method = widen(request.method.empty() ? "GET" : request.method);
    const std::wstring path = targetOf(target);
    // The target goes out exactly as written: no escaping or unescaping by WinHTTP.
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if (secure) flags |= WINHTTP_FLAG_SECURE;
    HINTERNET handle = WinHttpOpenRequest(connect, method.c_str(), path.c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (handle == nullptr) return fail("cannot create a request");

    auto exchange = std::make_shared<Exchange>(session, request.context, request.body.has_value());
    BM_TRY_VOID(exchange->attach(handle));
    // From here on every way out closes the handle: the body does, or `guard` does.
    CloseUnlessKept guard(*exchange);

    // Redirects are the caller's to follow; WinHTTP answers no challenge and keeps no
    // cookies, so that it never sends a request again and adds no header of its own.
    // Nor a time limit on the answer's head (90 s on Windows, 21 s under Wine by default):
    // a tool may work for longer, and the context bounds the wait. 0 is no limit.
    DWORD noLimit = 0;
    WinHttpSetOption(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &noLimit, sizeof noLimit);
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    DWORD disabled =
        WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
    if (!WinHttpSetOption(handle, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy) ||
        !WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled)) {
      return fail("cannot create a request");
    }
    const std::wstring headers = headerBlock(request);
    if (!headers.empty() &&
        !WinHttpAddRequestHeaders(handle, headers.c_str(), static_cast<DWORD>(headers.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD)) {
      return fail("cannot create a request");
    }

    Exchange* raw = exchange.get();
    Context::Subscription onDone = request.context.onDone([raw] { raw->close(); });

    const DWORD total = request.body ? static_cast<DWORD>(request.body->size()) : 0;
    BM_TRY_VOID(exchange->run(Step::kSend, [&] {
      return WinHttpSendRequest(handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                                0, total, reinterpret_cast<DWORD_PTR>(raw));
    }));
    // The body goes through WinHttpWriteData, never WinHttpSendRequest: WinHTTP keeps no
    // copy of it and so cannot send it a second time.
    std::string& body = exchange->sendBuffer();
    body = request.body.value_or("");
    for (std::size_t sent = 0; sent < body.size();) {
      DWORD chunk = static_cast<DWORD>(body.size() - sent);
      BM_TRY(DWORD written, exchange->run(Step::kWrite, [&] {
        return WinHttpWriteData(handle, body.data() + sent, chunk, nullptr);
      }));
      if (written == 0) return fail("connection closed before any response");
      sent += written;
    }
    BM_TRY_VOID(
        exchange->run(Step::kHeaders, [&] { return WinHttpReceiveResponse(handle, nullptr); }));
    BM_TRY(Response response, readHead(handle));
    std::optional<std::uint64_t> length;
    bool bodyless = request.method == "HEAD" || response.status == 204 || response.status == 304;
    if (auto text = response.headers.get("Content-Length"); text && !bodyless) {
      length = parseLength(*text);
    }
    response.body = std::make_unique<WinHttpBody>(exchange, std::move(onDone), length);
    guard.keep();
    return response;
  }

  void closeIdle() override {
    std::lock_guard lock(mu_);
    sessions_.clear();
  }

 private:
  Result<std::shared_ptr<Session>> sessionFor(const Route& route) {
    std::lock_guard lock(mu_);
    if (auto found = sessions_.find(route); found != sessions_.end()) return found->second;
    BM_TRY(std::shared_ptr<Session> session, Session::open(route));
    sessions_.emplace(route, session);
    return session;
  }

  std::mutex mu_;
  std::map<Route, std::shared_ptr<Session>> sessions_;
};

}  // namespace

std::unique_ptr<Transport> newWinHttpTransport() { return std::make_unique<WinHttpTransport>(); }

std::unique_ptr<Transport> newTransport() { return newWinHttpTransport(); }

}  // namespace bm::http
