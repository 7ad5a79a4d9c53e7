// The loopback callback server of sign-in: the two routes on a loopback server, the single
// hand-over of the outcome, and the wait.
#include "auth/callback_server.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "auth/auth_error.h"
#include "auth/callback_page.h"
#include "auth/origin_transport.h"
#include "lib/base/chars.h"
#include "lib/http/loopback_http.h"
#include "lib/http/loopback_server.h"
#include "lib/oauth/url_rules.h"
#include "lib/os/crypto.h"
#include "lib/os/process.h"

namespace bm::auth {

using http::HttpResponse;
using http::LoopbackServer;
using http::RequestHead;
using http::ResponseWriter;
using http::startThread;
using http::writePlainText;

namespace {

constexpr std::string_view kNotFoundBody = "404 page not found\n";
constexpr std::string_view kInstruction =
    "Complete authorization in your browser. If it does not open, visit %s/login on this "
    "computer.\n";

void notFound(ResponseWriter& writer) { writePlainText(writer, 404, kNotFoundBody); }

// Compares a secret with a guess in time that does not depend on where they differ.
bool sameSecret(std::string_view secret, std::string_view guess) {
  if (guess.size() != secret.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    difference |= static_cast<unsigned char>(secret[i] ^ guess[i]);
  }
  return difference == 0;
}

// A prefetch or prerender is the browser guessing, not the user opening the page: it must not
// use up the one visit "/login" allows.
bool isSpeculative(const RequestHead& request) {
  for (std::string_view name : {"Sec-Purpose", "Purpose", "X-Purpose", "X-Moz"}) {
    for (std::string_view value : request.values(name)) {
      if (value.find("prefetch") != std::string_view::npos ||
          value.find("prerender") != std::string_view::npos) {
        return true;
      }
    }
  }
  return false;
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
  std::unique_ptr<LoopbackServer> server;
  std::string address;
  bool served = false;
};

CallbackListener::CallbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CallbackListener::~CallbackListener() = default;  // the server stops and closes itself

Result<std::unique_ptr<CallbackListener>> CallbackListener::open() {
  Result<std::unique_ptr<LoopbackServer>> server = LoopbackServer::open();
  if (!server) return fail(authUnavailable());
  auto impl = std::make_unique<Impl>();
  impl->address = "127.0.0.1:" + std::to_string((*server)->port());
  impl->server = std::move(*server);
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
  rawQuery =
      question == std::string_view::npos ? std::string_view() : rawQuery.substr(question + 1);
  // The authorization endpoint may bring a query of its own, written by the server; a pair
  // of it that does not decode must not hide the parameters checked here.
  oauth::FormFields query = oauth::decodeForm(rawQuery, url::MalformedPair::kDrop);
  if (queryValue(query, "resource").first != binding.endpoint) return fail(authUnavailable());
  if (queryValue(query, "code_challenge_method").first != "S256") return fail(authUnavailable());
  const std::string expectedState = queryValue(query, "state").first;

  CallbackListener::Impl& listener = binding.listener->impl();
  if (listener.served) return fail(authUnavailable());  // a listener serves one sign-in only
  const std::string address = listener.address;
  Handover handover;

  // Any local program can reach the port, open "/login", sign in at the authorization server
  // with its own account and deliver that code first; bm would then save the other account.
  // So "/login" opens once: the browser that opens it gets a secret cookie that "/callback"
  // requires, and a second visit ends the sign-in, since someone else then holds the
  // authorization URL. The cookie is named after the port, so that sign-ins running at once
  // in one browser keep theirs apart.
  Result<std::string> secret = os::randomBytes(32);
  if (!secret) return fail(authUnavailable());
  const std::string cookieName = "bm_signin_" + address.substr(address.rfind(':') + 1);
  const std::string cookieValue = hexEncode(*secret);
  std::atomic<bool> loginOpened = false;

  // Runs on the server's connection threads; everything it touches outlives the server,
  // which is stopped before this function returns.
  auto route = [&](const RequestHead& request, HttpResponse& response) {
    if (request.path() == "/login") {
      if (request.method != "GET" || request.host != address || isSpeculative(request)) {
        notFound(response);
        return;
      }
      response.setHeader("Cache-Control", "no-store");
      if (loginOpened.exchange(true)) {
        writeCallbackPage(response, 200, kPageDeclined);
        response.flush();
        handover.putDecline();
        return;
      }
      response.setHeader("Set-Cookie", cookieName + "=" + cookieValue +
                                           "; Path=/callback; HttpOnly; SameSite=Lax");
      response.setHeader("Location", authorizationUrl);
      response.writeHead(302);
      return;
    }
    if (request.path() != "/callback") {
      notFound(response);
      return;
    }

    response.setHeader("Cache-Control", "no-store");
    // The page reaches the browser before anything is handed over.
    auto answer = [&](int status, const CallbackPage& page) {
      writeCallbackPage(response, status, page);
      response.flush();
    };
    // Decoded as pairs, so that a repeated "state" or "iss" shows.
    oauth::FormFields fields = oauth::decodeForm(request.query());
    QueryValue state = queryValue(fields, "state");
    std::vector<std::string_view> cookies = request.cookies(cookieName);
    bool fromTheBrowser = std::any_of(cookies.begin(), cookies.end(), [&](std::string_view value) {
      return sameSecret(cookieValue, value);
    });
    bool valid = request.method == "GET" && request.host == address && state.count == 1 &&
                 !state.first.empty() && state.first == expectedState &&
                 queryValue(fields, "iss").count <= 1 && fromTheBrowser;
    if (!valid) {
      answer(400, kPageRejected);
      return;
    }
    QueryValue error = queryValue(fields, "error");
    if (error.count == 1 && !error.first.empty()) {
      answer(200, kPageDeclined);
      handover.putDecline();
      return;
    }
    QueryValue code = queryValue(fields, "code");
    if (code.count == 1 && !code.first.empty()) {
      answer(200, kPageReceived);
      handover.putResult({code.first, state.first, queryValue(fields, "iss").first});
      return;
    }
    answer(400, kPageRejected);
  };
  listener.served = true;
  if (!listener.server->start(route)) return fail(authUnavailable());

  std::string line(kInstruction);
  line.replace(line.find("%s"), 2, binding.listener->baseUrl());
  *binding.err << line << std::flush;
  binding.err->clear();  // a failed write is of no consequence

  // The opener's result is ignored, and so is a thread that cannot start for it: the printed
  // line is the way in when no browser opens.
  Result<std::thread> opener =
      startThread([open = binding.openBrowser, ctx, url = binding.listener->baseUrl() + "/login"] {
        (void)open(ctx, url);
      });

  Result<oauth::AuthorizationResult> outcome = handover.wait(ctx);
  listener.server->stop();
  // Openers start a program and return; joining keeps no thread alive past the sign-in.
  if (opener) opener->join();
  return outcome;
}

Result<void> openBrowser(const Context& /*ctx*/, const std::string& url) {
  return os::openUrl(url);
}

}  // namespace bm::auth
