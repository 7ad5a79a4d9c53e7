// The libcurl transport: each request is a curl easy handle driven by the transport's one
// multi handle, whose connection cache gives keep-alive across the requests of an instance.
//
// Threads. A multi handle may be used by one thread at a time, except curl_multi_wakeup.
// Requests and body reads of one transport can come from several threads at once (a client
// answers a server request while another thread reads an event stream), so every use of
// the multi handle happens under `mu_`, and the one blocking call, curl_multi_poll, is made
// by a single "leader" thread with `mu_` released and `polling_` set. While someone polls,
// the other threads wait on `cv_`; the leader wakes them after each round, and any of them
// may lead the next one (a thread that must change the handle goes first). curl_multi_perform
// drives every transfer at once, and the callbacks it runs (always under `mu_`) file what arrives
// with the transfer it belongs to, so whoever leads makes progress for all. A thread that must
// change the multi handle (add or remove a transfer, resume one) wakes the poller and waits until
// no one polls. A second design, one multi handle per request sharing one connection cache through
// a curl share object, was not taken: libcurl does not support sharing connections between threads
// that use them at the same time.
//
// Cancellation. Each transfer subscribes to its request's context; the callback only calls
// curl_multi_wakeup, so a poll returns at once and the waiting thread sees its context end.
#include <curl/curl.h>

// CURLOPT_PREREQFUNCTION (7.80.0) is what keeps a request with a body from being sent twice.
#if LIBCURL_VERSION_NUM < 0x075000
#error "libcurl 7.80.0 or newer is needed"
#endif
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include "lib/base/chars.h"
#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "lib/http/http.h"
#include "lib/url/ip_address.h"
#include "lib/url/url.h"

namespace bm::http {
namespace {

// An unread body that reaches this size pauses its transfer until the reader catches up.
constexpr std::size_t kMaxBuffered = std::size_t{1} << 20;
// The longest single poll; curl's own timers and the context shorten it.
constexpr auto kMaxPollWait = std::chrono::milliseconds(1000);
// Pooled connections per transport.
constexpr long kMaxConnections = 8;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Control characters other than tab would let a value end its line and start another.
bool isValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

bool isValidHeaderName(std::string_view name) { return isToken(name); }

// The value is never echoed: it may be a token.
Result<void> checkHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers.fields()) {
    if (!isValidHeaderName(name)) return fail("invalid header field name " + quote(name));
    if (!isValidHeaderValue(value)) {
      return fail("invalid header field value for " + quote(name));
    }
  }
  return {};
}

class Engine;

// One request: its easy handle and what has arrived for it. Fields below `engine` are
// guarded by the engine's mutex: libcurl's callbacks write them while a thread holding it
// drives the multi handle.
struct Transfer {
  Transfer(std::shared_ptr<Engine> owner, Context requestContext)
      : engine(std::move(owner)), context(std::move(requestContext)) {}
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Result<void> prepare(const Request& request);
  std::size_t unread() const { return data.size() - dataOffset; }
  std::string cause(CURLcode code) const;

  // Shared: a body may outlive the transport that made it.
  std::shared_ptr<Engine> engine;
  Context context;
  Context::Subscription onDone;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::string requestBody;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  bool inMulti = false;
  int status = 0;
  std::vector<Headers::Field> fields;
  bool headersDone = false;
  std::string data;
  std::size_t dataOffset = 0;
  bool paused = false;
  bool resumeWanted = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  // A request with a body goes on the wire once: see onRequestStart.
  bool started = false;
  bool resendRefused = false;
};

class Engine {
 public:
  Engine() {
    initCurlOnce();
    multi_ = newMulti();
  }
  ~Engine() {
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  std::mutex& mutex() { return mu_; }

  // Safe from any thread, with or without `mu_`.
  void wakeup() {
    std::lock_guard lock(wakeMu_);
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
  }

  Result<void> add(std::unique_lock<std::mutex>& lock, Transfer& transfer) {
    acquire(lock);
    if (multi_ == nullptr || curl_multi_add_handle(multi_, transfer.easy) != CURLM_OK) {
      return fail("cannot start the request");
    }
    transfer.inMulti = true;
    active_.insert(&transfer);
    return {};
  }

  void remove(std::unique_lock<std::mutex>& lock, Transfer& transfer) {
    if (!transfer.inMulti) return;
    acquire(lock);
    detach(transfer);
  }

  // Drives the multi handle until `ready()`, the transfer has finished or its context has
  // ended. Called with `lock` held; returns with it held.
  template <typename Ready>
  void pump(std::unique_lock<std::mutex>& lock, Transfer& transfer, Ready ready) {
    auto done = [&] { return ready() || transfer.finished || transfer.context.done(); };
    while (!done()) {
      if (polling_) {
        cv_.wait(lock);
        continue;
      }
      resumeRequested();
      int running = 0;
      curl_multi_perform(multi_, &running);
      collectFinished();
      cv_.notify_all();  // other transfers may have progressed too
      if (done()) return;

      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxPollWait);
      if (auto deadline = transfer.context.deadline()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
      }
      CURLM* multi = multi_;  // cannot change while polling_ is set
      polling_ = true;
      lock.unlock();
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
      lock.lock();
      polling_ = false;
      cv_.notify_all();
      // Let a thread that must change the multi handle in before leading again; without
      // this the leader could take the mutex back every time and starve it.
      if (wanted_ > 0) cv_.wait(lock, [&] { return wanted_ == 0 || done(); });
    }
  }

  // Asks for a paused transfer to be resumed by whoever drives the multi handle next.
  void requestResume(Transfer& transfer) {
    transfer.resumeWanted = true;
    if (polling_) wakeup();
  }

  void closeIdle() {
    std::unique_lock lock(mu_);
    acquire(lock);
    // The multi handle offers no call to close only its idle connections; replacing the
    // handle closes them all, so it waits until no transfer is in flight.
    if (active_.empty()) {
      replaceMulti();
      return;
    }
    closeIdleWanted_ = true;
  }

 private:
  static CURLM* newMulti() {
    CURLM* multi = curl_multi_init();
    if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxConnections);
    return multi;
  }

  // Waits until no one polls, so that this thread may change the multi handle.
  void acquire(std::unique_lock<std::mutex>& lock) {
    ++wanted_;
    while (polling_) {
      wakeup();
      cv_.wait(lock);
    }
    --wanted_;
    cv_.notify_all();  // a leader that stood aside may go on once we release the mutex
  }

  void detach(Transfer& transfer) {
    curl_multi_remove_handle(multi_, transfer.easy);
    transfer.inMulti = false;
    active_.erase(&transfer);
    if (active_.empty() && closeIdleWanted_) replaceMulti();
  }

  void replaceMulti() {
    closeIdleWanted_ = false;
    std::lock_guard lock(wakeMu_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    multi_ = newMulti();
  }

  void resumeRequested() {
    for (Transfer* transfer : active_) {
      if (!transfer->resumeWanted) continue;
      transfer->resumeWanted = false;
      transfer->paused = false;
      // May deliver held data through the write callback at once, which is fine: we hold mu_.
      curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
    }
  }

  void collectFinished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      if (transfer == nullptr) continue;
      transfer->finished = true;
      transfer->result = message->data.result;
      // Done transfers leave the multi handle at once: their connection is back in the
      // cache and a pending closeIdle need not wait for the body to be read.
      detach(*transfer);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::mutex wakeMu_;  // guards multi_ against replacement during a wakeup
  CURLM* multi_ = nullptr;
  bool polling_ = false;
  int wanted_ = 0;  // threads waiting in acquire()
  bool closeIdleWanted_ = false;
  std::set<Transfer*> active_;
};

Transfer::~Transfer() {
  onDone.reset();
  if (inMulti) {
    std::unique_lock lock(engine->mutex());
    engine->remove(lock, *this);
  }
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (headerList != nullptr) curl_slist_free_all(headerList);
}

std::string Transfer::cause(CURLcode code) const {
  if (resendRefused) return "connection closed before any response";
  if (code == CURLE_COULDNT_CONNECT) {
    long osError = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
    if (osError != 0) return osErrorText(static_cast<int>(osError));
  }
  if (errorBuffer[0] != '\0') return errorBuffer;
  return curl_easy_strerror(code);
}

size_t onBodyData(char* bytes, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t length = size * count;
  if (transfer->unread() >= kMaxBuffered) {
    transfer->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Drop what has been read once it is at least half the buffer, so the buffer stays near
  // the size of what is unread.
  if (transfer->dataOffset > 0 && transfer->dataOffset >= transfer->data.size() / 2) {
    transfer->data.erase(0, transfer->dataOffset);
    transfer->dataOffset = 0;
  }
  transfer->data.append(bytes, length);
  return length;
}

// libcurl calls this each time it is about to send the request, once a connection is ready.
// When a kept-alive connection dies before any byte of the answer arrives, libcurl sends the
// request again on a fresh connection, rewinding an in-memory body on its own. For a request
// with a body that second send could charge a search twice or spend a single-use code or
// refresh token twice: the server may well have acted on the first one. So the second start
// aborts the transfer, and the lost connection becomes the error of this one request.
int onRequestStart(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->started) {
    transfer->resendRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  transfer->started = true;
  return CURL_PREREQFUNC_OK;
}

size_t onHeaderLine(char* bytes, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t length = size * count;
  std::string_view line(bytes, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A status line: the first of a response, or of the final one after a 1xx.
    transfer->fields.clear();
    transfer->headersDone = false;
    transfer->status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      std::string_view code = line.substr(space + 1, 3);
      if (std::all_of(code.begin(), code.end(), isAsciiDigit)) {
        transfer->status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      }
    }
    return length;
  }
  if (transfer->headersDone) return length;  // trailers after a chunked body
  if (line.empty()) {
    if (transfer->status >= 200) transfer->headersDone = true;
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !transfer->fields.empty()) {
    std::string& value = transfer->fields.back().second;  // an obsolete folded line
    value += ' ';
    value += trimOws(line);
    return length;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  transfer->fields.emplace_back(std::string(line.substr(0, colon)),
                                std::string(trimOws(line.substr(colon + 1))));
  return length;
}

// libcurl makes its connections without close-on-exec; a program started meanwhile (the
// browser opener) must not inherit a connection to the server.
curl_socket_t openSocket(void* /*user*/, curlsocktype /*purpose*/, curl_sockaddr* address) {
#if defined(SOCK_CLOEXEC)
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
#else
  curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd != CURL_SOCKET_BAD) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

Result<void> Transfer::prepare(const Request& request) {
  BM_TRY(url::Url target, url::parseUrl(request.url));
  if (target.scheme != "http" && target.scheme != "https") {
    return fail("unsupported protocol scheme " + quote(target.scheme));
  }
  if (target.host.empty()) return fail("no host in request URL");

  easy = curl_easy_init();
  if (easy == nullptr) return fail("cannot create a request");
  // Loopback traffic never goes through a proxy from the environment: a proxy elsewhere
  // cannot reach this machine's loopback services.
  if (url::isLoopbackHost(target.hostname())) curl_easy_setopt(easy, CURLOPT_PROXY, "");

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBodyData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocket);

  const std::string method = request.method.empty() ? "GET" : request.method;
  if (request.body) {
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onRequestStart);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    requestBody = *request.body;
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, requestBody.data());
    // Set even when zero: an empty body is still sent, with "Content-Length: 0".
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(requestBody.size()));
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  auto append = [this](const std::string& line) {
    curl_slist* list = curl_slist_append(headerList, line.c_str());
    if (list == nullptr) return false;
    headerList = list;
    return true;
  };
  bool ok = true;
  for (const auto& [name, value] : request.headers.fields()) {
    // The length comes from the body itself; a second, possibly different one would
    // corrupt the message framing.
    if (equalsIgnoreCase(name, "Content-Length")) continue;
    // "Name;" is libcurl's spelling of a header sent with an empty value.
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    ok = ok && append(line);
  }
  // "Name:" removes a header libcurl would add on its own: only the caller's headers go out.
  if (!request.headers.has("Accept")) ok = ok && append("Accept:");
  if (!request.headers.has("Expect")) ok = ok && append("Expect:");
  if (request.body && !request.headers.has("Content-Type")) ok = ok && append("Content-Type:");
  if (!ok) return fail("cannot create a request");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
  return {};
}

class CurlBody : public Body {
 public:
  explicit CurlBody(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
  ~CurlBody() override { close(); }

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    if (closed_) return fail("read on closed response body");
    if (failure_) return fail(*failure_);
    if (size == 0) return 0;
    Transfer& transfer = *transfer_;
    Engine& engine = *transfer.engine;
    std::unique_lock lock(engine.mutex());
    engine.pump(lock, transfer, [&] { return transfer.unread() > 0; });
    if (auto error = transfer.context.err()) return failWith(lock, *error);
    if (transfer.unread() > 0) {
      std::size_t n = std::min(size, transfer.unread());
      std::memcpy(buffer, transfer.data.data() + transfer.dataOffset, n);
      transfer.dataOffset += n;
      if (transfer.paused && transfer.unread() == 0) engine.requestResume(transfer);
      return n;
    }
    if (transfer.result == CURLE_OK) return 0;
    return failWith(lock, Error(transfer.cause(transfer.result)));
  }

  void close() override {
    closed_ = true;
    transfer_.reset();
  }

 private:
  // Remembers the failure and lets go of the transfer (closing its connection if the body
  // was not complete): later reads fail the same way.
  Result<std::size_t> failWith(std::unique_lock<std::mutex>& lock, Error error) {
    failure_ = error;
    lock.unlock();
    transfer_.reset();
    return fail(std::move(error));
  }

  std::unique_ptr<Transfer> transfer_;
  bool closed_ = false;
  std::optional<Error> failure_;
};

class CurlTransport : public Transport {
 public:
  CurlTransport() : engine_(std::make_shared<Engine>()) {}

  Result<Response> roundTrip(const Request& request) override {
    BM_TRY_VOID(checkHeaders(request.headers));
    if (auto error = request.context.err()) return fail(*error);

    auto transfer = std::make_unique<Transfer>(engine_, request.context);
    BM_TRY_VOID(transfer->prepare(request));
    Engine* engine = engine_.get();
    transfer->onDone = request.context.onDone([engine] { engine->wakeup(); });

    std::unique_lock lock(engine_->mutex());
    BM_TRY_VOID(engine_->add(lock, *transfer));
    engine_->pump(lock, *transfer, [&] { return transfer->headersDone; });

    std::optional<Error> error = request.context.err();
    if (!error && !transfer->headersDone) {
      error = Error(transfer->result == CURLE_OK ? std::string("malformed HTTP response")
                                                 : transfer->cause(transfer->result));
    }
    if (error) {
      lock.unlock();
      transfer.reset();
      return fail(std::move(*error));
    }
    Response response;
    response.status = transfer->status;
    for (auto& [name, value] : transfer->fields) response.headers.add(name, value);
    lock.unlock();
    response.body = std::make_unique<CurlBody>(std::move(transfer));
    return response;
  }

  void closeIdle() override { engine_->closeIdle(); }

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace

std::unique_ptr<Transport> newCurlTransport() { return std::make_unique<CurlTransport>(); }

std::unique_ptr<Transport> newTransport() { return newCurlTransport(); }

}  // namespace bm::http
