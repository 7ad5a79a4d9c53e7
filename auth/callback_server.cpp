// The loopback callback server of sign-in over cpp-httplib: listener, routes, the single
// hand-over of the outcome, and the wait.
#include "auth/callback_server.h"

#include <httplib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "auth/auth_error.h"
#include "auth/callback_page.h"
#include "auth/origin_transport.h"
#include "auth/os_process.h"
#include "lib/oauth/url_rules.h"

namespace bm::auth {

namespace {

constexpr std::string_view kNotFoundBody = "404 page not found\n";
constexpr std::string_view kInstruction =
    "Complete authorization in your browser. If it does not open, visit %s/login on this "
    "computer.\n";

// cpp-httplib compresses any text body when the browser accepts gzip, and then sends a length
// other than the rendered page's. The type therefore travels in a private header while the
// route runs, under a type it never compresses, and restoreContentType puts it back just
// before the headers are written.
constexpr const char* kDeferredType = "X-Bm-Deferred-Content-Type";

void restoreContentType(const httplib::Request&, httplib::Response& response) {
  if (!response.has_header(kDeferredType)) return;
  std::string type = response.get_header_value(kDeferredType);
  response.headers.erase(kDeferredType);
  response.headers.erase("Content-Type");
  response.headers.emplace("Content-Type", type);
}

// Gives the page renderer cpp-httplib's response to fill; the server sends it when the route
// returns, also while it is being closed. finish() must be called last.
class HttplibWriter : public ResponseWriter {
 public:
  explicit HttplibWriter(httplib::Response& response) : response_(response) {}
  void setHeader(std::string_view name, std::string_view value) override {
    response_.headers.erase(std::string(name));
    response_.headers.emplace(std::string(name), std::string(value));
  }
  void writeHead(int status) override { response_.status = status; }
  Result<void> write(std::string_view bytes) override {
    response_.body.append(bytes);
    return {};
  }
  void finish() {
    // The server sets the length of an in-memory body itself (the same number); a second
    // Content-Length would be sent otherwise.
    response_.headers.erase("Content-Length");
    std::string type = response_.get_header_value("Content-Type");
    setHeader(kDeferredType, type);
    setHeader("Content-Type", "application/octet-stream");
  }

 private:
  httplib::Response& response_;
};

void notFound(httplib::Response& response) {
  HttplibWriter writer(response);
  writer.setHeader("Content-Type", "text/plain; charset=utf-8");
  writer.setHeader("X-Content-Type-Options", "nosniff");
  writer.writeHead(404);
  (void)writer.write(kNotFoundBody);
  writer.finish();
}

// The first value of `name` in a form-encoded query ("" when absent), and how many there are.
struct QueryValue {
  std::string first;
  std::size_t count = 0;
};
QueryValue queryValue(const oauth::FormFields& fields, std::string_view name) {
  QueryValue value;
  for (const auto& [n, v] : fields) {
    if (n != name) continue;
    if (value.count == 0) value.first = v;
    ++value.count;
  }
  return value;
}

// The request target's query, form-decoded. cpp-httplib's own parameter map folds repeated
// identical pairs into one, which would hide a repeated "state" or "iss".
oauth::FormFields queryOf(std::string_view target) {
  std::size_t question = target.find('?');
  if (question == std::string_view::npos) return {};
  return oauth::decodeForm(target.substr(question + 1));
}

// At most one outcome crosses from the page handlers to the waiting sign-in: the once-guard
// and the two one-slot queues of the design, folded into one guarded state.
class Handover {
 public:
  void putResult(oauth::AuthorizationResult result) {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    result_ = std::move(result);
    ready_.notify_all();
  }
  void putDecline() {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    ready_.notify_all();
  }
  // Waits for the outcome or the end of `ctx`.
  Result<oauth::AuthorizationResult> wait(const Context& ctx) {
    // Registered outside the lock: the callback runs at once, on this thread, when `ctx` has
    // already ended, and it takes the lock itself.
    Context::Subscription wake = ctx.onDone([this] {
      std::lock_guard inner(mu_);
      ready_.notify_all();
    });
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return fired_ || ctx.done(); });
    if (result_) return std::move(*result_);
    return fail(authUnavailable());
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  bool fired_ = false;
  std::optional<oauth::AuthorizationResult> result_;
};

}  // namespace

struct CallbackListener::Impl {
  httplib::Server server;
  std::string address;
  std::thread serving;
  bool served = false;

  // Stops a running server and waits for its connections to finish, so every page already
  // handed to it reaches the browser first.
  void stop() {
    if (!serving.joinable()) return;
    // The server ignores a stop request that comes before its loop has begun.
    while (!server.is_running() && !done) std::this_thread::yield();
    server.stop();
    serving.join();
  }
  void serve() {
    served = true;
    serving = std::thread([this] {
      server.listen_after_bind();
      done = true;
    });
  }
  std::atomic<bool> done = false;
};

CallbackListener::CallbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CallbackListener::~CallbackListener() {
  // A listener never served still holds its bound socket: run the loop once so that the
  // server's own stop closes it.
  if (!impl_->served) impl_->serve();
  impl_->stop();
}

Result<std::unique_ptr<CallbackListener>> CallbackListener::open() {
  auto impl = std::make_unique<Impl>();
  int port = impl->server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return fail(authUnavailable());
  impl->address = "127.0.0.1:" + std::to_string(port);
  return std::unique_ptr<CallbackListener>(new CallbackListener(std::move(impl)));
}

const std::string& CallbackListener::address() const { return impl_->address; }
std::string CallbackListener::baseUrl() const { return "http://" + impl_->address; }

Result<oauth::AuthorizationResult> fetchAuthorizationCode(const CallbackBinding& binding,
                                                          const Context& ctx,
                                                          const std::string& authorizationUrl) {
  binding.entered->store(true);
  if (!oauth::splitUrl(authorizationUrl)) return fail(authUnavailable());
  if (!sameOrigin(binding.endpoint, authorizationUrl)) return fail(authUnavailable());
  std::string_view rawQuery = authorizationUrl;
  rawQuery = rawQuery.substr(0, rawQuery.find('#'));
  std::size_t question = rawQuery.find('?');
  rawQuery = question == std::string_view::npos ? std::string_view() : rawQuery.substr(question + 1);
  oauth::FormFields query = oauth::decodeForm(rawQuery);
  if (queryValue(query, "resource").first != binding.endpoint) return fail(authUnavailable());
  if (queryValue(query, "code_challenge_method").first != "S256") return fail(authUnavailable());
  const std::string expectedState = queryValue(query, "state").first;

  CallbackListener::Impl& listener = binding.listener->impl();
  if (listener.served) return fail(authUnavailable());  // a listener serves one sign-in only
  const std::string address = listener.address;
  Handover handover;

  httplib::Server& server = listener.server;
  server.set_read_timeout(5, 0);
  server.set_post_routing_handler(restoreContentType);
  // One request per connection: an idle kept-alive connection would hold up the close.
  server.set_keep_alive_max_count(1);
  server.set_pre_routing_handler([&](const httplib::Request& request,
                                     httplib::Response& response) {
    std::string host = request.get_header_value("Host");
    if (request.path == "/login") {
      if (request.method != "GET" || host != address) {
        notFound(response);
        return httplib::Server::HandlerResponse::Handled;
      }
      response.set_header("Cache-Control", "no-store");
      response.set_redirect(authorizationUrl, 302);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (request.path != "/callback") {
      notFound(response);
      return httplib::Server::HandlerResponse::Handled;
    }

    HttplibWriter writer(response);
    writer.setHeader("Cache-Control", "no-store");
    auto answer = [&](int status, const CallbackPage& page) {
      writeCallbackPage(writer, status, page);
      writer.finish();
    };
    oauth::FormFields query = queryOf(request.target);
    QueryValue state = queryValue(query, "state");
    bool valid = request.method == "GET" && host == address && state.count == 1 &&
                 !state.first.empty() && state.first == expectedState &&
                 queryValue(query, "iss").count <= 1;
    if (!valid) {
      answer(400, kPageRejected);
      return httplib::Server::HandlerResponse::Handled;
    }
    QueryValue error = queryValue(query, "error");
    if (error.count == 1 && !error.first.empty()) {
      answer(200, kPageDeclined);
      handover.putDecline();
      return httplib::Server::HandlerResponse::Handled;
    }
    QueryValue code = queryValue(query, "code");
    if (code.count == 1 && !code.first.empty()) {
      answer(200, kPageReceived);
      handover.putResult({code.first, state.first, queryValue(query, "iss").first});
      return httplib::Server::HandlerResponse::Handled;
    }
    answer(400, kPageRejected);
    return httplib::Server::HandlerResponse::Handled;
  });
  listener.serve();

  std::string line(kInstruction);
  line.replace(line.find("%s"), 2, binding.listener->baseUrl());
  *binding.err << line << std::flush;
  binding.err->clear();  // a failed write is of no consequence

  // The opener's result is ignored: the printed line is the way in when no browser opens.
  std::thread opener([open = binding.openBrowser, ctx, url = binding.listener->baseUrl() + "/login"] {
    (void)open(ctx, url);
  });

  Result<oauth::AuthorizationResult> outcome = handover.wait(ctx);
  listener.stop();
  // Openers start a program and return; joining keeps no thread alive past the sign-in.
  opener.join();
  return outcome;
}

Result<void> openBrowser(const Context& /*ctx*/, const std::string& url) {
  return os::openUrl(url);
}

}  // namespace bm::auth
