// The loopback callback server, driven the way a browser drives it: raw HTTP requests to the
// listener while fetchAuthorizationCode waits on another thread.
#include "auth/callback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "auth/auth_error.h"
#include "lib/http/loopback_server.h"
#include "tests/support/matchers.h"

namespace bm::auth {
namespace {

using ::bm::testing::FailsWithKind;
using ::bm::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

// Port 9 is never connected to: the endpoint only serves as text that the authorization URL's
// resource and origin are checked against.
constexpr const char* kEndpoint = "http://127.0.0.1:9/mcp";
constexpr const char* kState = "state-123";

std::string authorizationUrl(std::string method = "S256", std::string resource = kEndpoint,
                             std::string origin = "http://127.0.0.1:9") {
  std::string escaped;
  for (char c : resource)
    escaped += (c == ':' ? std::string("%3A") : c == '/' ? "%2F" : std::string(1, c));
  return origin + "/authorize?client_id=c&code_challenge=x&code_challenge_method=" + method +
         "&resource=" + escaped + "&state=" + kState;
}

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Matches header names without regard to case and returns every value, so a repeated header
  // shows up as two entries.
  std::vector<std::string> header(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) out.push_back(v);
    }
    return out;
  }
};

// Returns -1 when the connection is refused; tests use this to see that the listening socket has
// been closed.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes `bytes` on a connected socket and reads the answer until the server closes it;
// status 0 when nothing came back.
RawResponse sendRaw(int fd, const std::string& bytes) {
  RawResponse response;
  if (fd < 0) return response;
  std::string raw;
  std::string_view rest = bytes;
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
  // the test. The loop stops at the first failed send.
  for (ssize_t n; !rest.empty() && (n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL)) > 0;) {
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Reads only once the whole request has gone out, and keeps reading until the server closes the
  // stream or an error occurs.
  if (rest.empty()) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) raw.append(buffer, n);
  }
  ::close(fd);
  std::size_t end = raw.find("\r\n\r\n");
  // Fewer than 12 bytes, or no blank line ending the head, means no usable response, so the status
  // stays 0.
  if (raw.size() < 12 || end == std::string::npos) return response;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 404 Not Found", the three digits at offset 9 are the status.
  response.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t colon = line.find(':');
    // The value is taken to start two characters after the colon, past ": ".
    response.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  response.body = raw.substr(end + 4);
  return response;
}

// One request on a connected socket.
RawResponse exchange(int fd, const std::string& method, const std::string& target,
                     const std::string& host, const std::string& extraHeaders = "") {
  return sendRaw(fd, method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extraHeaders +
                         "Content-Length: 0\r\n\r\n");
}

// Opens a new connection for each request. A refused connection yields status 0, since sendRaw
// gives up when fd < 0.
RawResponse send(int port, const std::string& method, const std::string& target,
                 const std::string& host, const std::string& extraHeaders = "") {
  return exchange(connectLoopback(port), method, target, host, extraHeaders);
}

// One fetchAuthorizationCode call in the background, with a recording browser opener.
class Session {
 public:
  // A failing test ends at the time limit instead of waiting for ever.
  explicit Session(Context ctx = Context::background().withTimeout(std::chrono::seconds(15)),
                   std::string url = authorizationUrl())
      : listener_(*CallbackListener::open()) {
    port = std::stoi(listener_->address().substr(listener_->address().find(':') + 1));
    host = listener_->address();
    // The opener records the URL it was given and then fails. The tests below show the server
    // keeps serving even so.
    binding_ = {kEndpoint, listener_.get(), &err,
                [this](const Context&, const std::string& opened) -> Result<void> {
                  openedUrl.set_value(opened);
                  return fail("no browser here");
                },
                &entered};
    // The call runs on its own thread so the test can play the browser. The destructor waits for
    // it, which keeps binding_ and listener_ alive for the whole call.
    outcome = std::async(std::launch::async,
                         [this, ctx, url] { return fetchAuthorizationCode(binding_, ctx, url); });
  }
  ~Session() {
    if (outcome.valid()) outcome.wait();
  }
  // Waits until the browser would have been opened: the server is serving by then.
  std::string opened() { return openedUrl.get_future().get(); }
  // Opens "/login" as the browser does, keeping the cookie it sets.
  RawResponse visitLogin() {
    // Keeps the name=value part of the last Set-Cookie header, just as a browser would send it
    // back.
    RawResponse response = send(port, "GET", "/login", host);
    for (const std::string& setCookie : response.header("Set-Cookie")) {
      cookie = setCookie.substr(0, setCookie.find(';'));
    }
    return response;
  }
  // The browser has opened "/login" and holds the cookie.
  void ready() {
    // Blocks until the opener has been called. Because the promise's future can be taken only
    // once, opened() and ready() may be used only once per Session.
    opened();
    visitLogin();
  }
  std::string cookieHeader() const { return cookie.empty() ? "" : "Cookie: " + cookie + "\r\n"; }
  RawResponse callback(const std::string& query, const std::string& method = "GET") {
    return send(port, method, "/callback?" + query, host, cookieHeader());
  }

  int port = 0;
  std::string host;
  std::string cookie;  // "name=value" as the browser sends it back
  std::ostringstream err;
  std::atomic<bool> entered = false;
  std::promise<std::string> openedUrl;
  std::future<Result<oauth::AuthorizationResult>> outcome;

 private:
  std::unique_ptr<CallbackListener> listener_;
  CallbackBinding binding_;
};

// 16 is the length of `<h1 id="status">`. The heading is the text between that tag and "</h1>", or
// "" when the tag is missing.
std::string headingOf(const RawResponse& response) {
  std::size_t start = response.body.find("<h1 id=\"status\">");
  if (start == std::string::npos) return "";
  start += 16;
  return response.body.substr(start, response.body.find("</h1>") - start);
}

TEST(CallbackServerTest, PrintsOneLineOpensLoginAndRedirects) {
  Session session;
  std::string base = "http://" + session.host;
  // The browser is sent to the local "/login" path, never to the authorization URL itself.
  EXPECT_EQ(session.opened(), base + "/login");
  EXPECT_TRUE(session.entered);
  EXPECT_EQ(session.err.str(),
            "Complete authorization in your browser. If it does not open, "
            "visit " +
                base + "/login on this computer.\n");

  // None of these is the visit to "/login", which stays open for the browser.
  struct Refused {
    const char* method;
    const char* target;
    std::string host;
    std::string headers;
  };
  // A wrong method, HEAD, a Host of "localhost" instead of the address, prefetch or prerender
  // headers, a trailing slash and other paths all get a 404 that carries no redirect and sets no
  // cookie.
  for (const Refused& r :
       {Refused{"POST", "/login", session.host, ""}, Refused{"HEAD", "/login", session.host, ""},
        Refused{"GET", "/login", "localhost:" + std::to_string(session.port), ""},
        Refused{"GET", "/login", session.host, "Sec-Purpose: prefetch;prerender\r\n"},
        Refused{"GET", "/login", session.host, "Purpose: prefetch\r\n"},
        Refused{"GET", "/login/", session.host, ""},
        Refused{"GET", "/favicon.ico", session.host, ""}, Refused{"GET", "/", session.host, ""}}) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target + " " + r.host + " " + r.headers);
    RawResponse response = send(session.port, r.method, r.target, r.host, r.headers);
    EXPECT_EQ(response.status, 404);
    // A reply to HEAD carries no body, so only its status and headers are checked.
    if (std::string(r.method) != "HEAD") {
      EXPECT_EQ(response.body, "404 page not found\n");
    }
    EXPECT_THAT(response.header("Content-Type"), ElementsAre("text/plain; charset=utf-8"));
    EXPECT_TRUE(response.header("Location").empty());
    EXPECT_TRUE(response.header("Set-Cookie").empty());
  }

  RawResponse login = session.visitLogin();
  EXPECT_EQ(login.status, 302);
  EXPECT_THAT(login.header("Location"), ElementsAre(authorizationUrl()));
  EXPECT_THAT(login.header("Cache-Control"), ElementsAre("no-store"));
  // A secret for "/callback" only, out of reach of scripts and of other sites' requests.
  EXPECT_THAT(login.header("Set-Cookie"),
              ElementsAre(::testing::MatchesRegex(
                  "bm_signin_" + std::to_string(session.port) +
                  "=[0-9a-f]{64}; Path=/callback; HttpOnly; SameSite=Lax")));
  // A second sign-in gets a different secret. Its callback completes only its own sign-in and
  // leaves this one waiting.
  Session other;
  other.ready();
  EXPECT_NE(other.cookie.substr(other.cookie.find('=')),
            session.cookie.substr(session.cookie.find('=')));
  other.callback(std::string("code=abc&state=") + kState);

  session.callback(std::string("code=abc&state=") + kState);
  Result<oauth::AuthorizationResult> result = session.outcome.get();
  ASSERT_THAT(result, IsOk());
  // Secrets and the authorization URL never reach the terminal.
  EXPECT_THAT(session.err.str(), Not(HasSubstr("authorize")));
  EXPECT_THAT(session.err.str(), Not(HasSubstr(kState)));
}

TEST(CallbackServerTest, CallbacksAreJudgedInOrder) {
  const std::string state = std::string("state=") + kState;
  struct Case {
    const char* name;
    std::string query;
    std::string method;
    bool wrongHost;
    int status;
    std::string heading;
    // What the sign-in ends with: nothing (it keeps waiting), a refusal, or the code.
    enum { kNothing, kDecline, kCode } handsOver;
    // The cookie "/login" gave the browser, none, or one of the right name but another value.
    enum { kBrowsers, kNone, kGuessed } cookie = kBrowsers;
  };
  // "error and code" counts as a decline, while repeated errors next to a code still hand the code
  // over. Without the right cookie, even a decline is only rejected.
  const Case cases[] = {
      {"code", "code=c1&" + state, "GET", false, 200, "Authorization received", Case::kCode},
      {"host localhost", "code=c1&" + state, "GET", true, 400, "Callback rejected", Case::kNothing},
      {"state twice", "code=c1&" + state + "&" + state, "GET", false, 400, "Callback rejected",
       Case::kNothing},
      {"empty state", "code=c1&state=", "GET", false, 400, "Callback rejected", Case::kNothing},
      {"other state", "code=c1&state=other", "GET", false, 400, "Callback rejected",
       Case::kNothing},
      {"two iss", "code=c1&iss=a&iss=a&" + state, "GET", false, 400, "Callback rejected",
       Case::kNothing},
      {"POST", "code=c1&" + state, "POST", false, 400, "Callback rejected", Case::kNothing},
      {"neither", state, "GET", false, 400, "Callback rejected", Case::kNothing},
      {"empty code", "code=&" + state, "GET", false, 400, "Callback rejected", Case::kNothing},
      {"error and code", "error=access_denied&code=c1&" + state, "GET", false, 200,
       "Authorization declined", Case::kDecline},
      {"two errors one code", "error=a&error=b&code=c1&" + state, "GET", false, 200,
       "Authorization received", Case::kCode},
      {"no cookie", "code=c1&" + state, "GET", false, 400, "Callback rejected", Case::kNothing,
       Case::kNone},
      {"guessed cookie", "code=c1&" + state, "GET", false, 400, "Callback rejected", Case::kNothing,
       Case::kGuessed},
      {"decline without cookie", "error=access_denied&" + state, "GET", false, 400,
       "Callback rejected", Case::kNothing, Case::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    session.ready();
    std::string host = c.wrongHost ? "localhost:" + std::to_string(session.port) : session.host;
    std::string cookie = session.cookieHeader();
    if (c.cookie == Case::kNone) cookie = "";
    // The right cookie name with a value of 64 zeros: a guess of the right shape, but not the
    // secret.
    if (c.cookie == Case::kGuessed) {
      cookie = "Cookie: " + session.cookie.substr(0, session.cookie.find('=') + 1) +
               std::string(64, '0') + "\r\n";
    }
    RawResponse response = send(session.port, c.method, "/callback?" + c.query, host, cookie);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(headingOf(response), c.heading);
    EXPECT_THAT(response.header("Cache-Control"), ElementsAre("no-store"));
    // A rejected callback leaves the wait running. The later valid callback must be the one
    // returned, together with its iss.
    if (c.handsOver == Case::kNothing) {
      // The wait goes on: a valid callback afterwards is the one handed over.
      EXPECT_EQ(session.outcome.wait_for(std::chrono::milliseconds(50)),
                std::future_status::timeout);
      session.callback("code=later&iss=i&" + state);
      Result<oauth::AuthorizationResult> result = session.outcome.get();
      ASSERT_THAT(result, IsOk());
      EXPECT_EQ(result->code, "later");
      EXPECT_EQ(result->iss, "i");
    } else if (c.handsOver == Case::kDecline) {
      // A decline ends the sign-in with the unavailable error instead of a code.
      EXPECT_THAT(session.outcome.get(), FailsWithKind(ErrorKind::kAuthUnavailable));
    } else {
      Result<oauth::AuthorizationResult> result = session.outcome.get();
      ASSERT_THAT(result, IsOk());
      EXPECT_EQ(result->code, "c1");
      EXPECT_EQ(result->state, kState);
      EXPECT_EQ(result->iss, "");
    }
  }
}

TEST(CallbackServerTest, ASecondVisitToLoginEndsTheSignIn) {
  // Another local program got to "/login" first: it holds the authorization URL and the
  // cookie, and could sign in with its own account. The browser's visit shows it.
  Session session;
  session.opened();
  RawResponse intruder = session.visitLogin();
  EXPECT_EQ(intruder.status, 302);
  // The second visit to "/login" gets a declined page instead of a redirect, and
  // fetchAuthorizationCode fails.
  RawResponse browser = send(session.port, "GET", "/login", session.host);
  EXPECT_EQ(browser.status, 200);
  EXPECT_EQ(headingOf(browser), "Authorization declined");
  EXPECT_TRUE(browser.header("Location").empty());
  EXPECT_TRUE(browser.header("Set-Cookie").empty());
  EXPECT_THAT(session.outcome.get(), FailsWithKind(ErrorKind::kAuthUnavailable));
}

TEST(CallbackServerTest, PageCarriesEachHeaderOnceWithExactLength) {
  Session session;
  session.ready();
  RawResponse response =
      send(session.port, "GET", std::string("/callback?code=c&state=") + kState, session.host,
           "Accept-Encoding: gzip, deflate, br\r\n" + session.cookieHeader());
  EXPECT_EQ(response.status, 200);
  for (const char* name : {"Content-Type", "Cache-Control", "X-Content-Type-Options",
                           "Referrer-Policy", "Content-Security-Policy", "Content-Length"}) {
    EXPECT_EQ(response.header(name).size(), 1u) << name;
  }
  EXPECT_TRUE(response.header("Content-Encoding").empty());
  for (const auto& [name, value] : response.headers) EXPECT_FALSE(name.starts_with("X-Bm")) << name;
  EXPECT_EQ(response.header("Content-Length")[0], std::to_string(response.body.size()));
  EXPECT_EQ(response.header("Content-Type")[0], "text/html; charset=utf-8");
  EXPECT_THAT(session.outcome.get(), IsOk());
}

TEST(CallbackServerTest, ABrowserWithManyLocalCookiesSignsIn) {
  // Browsers send every cookie of 127.0.0.1 to every port, whichever program set it.
  std::string cookies = "Cookie: ";
  // 150 cookies of about 4008 bytes each make a Cookie header of roughly 600 KB, and the server
  // must still accept it.
  for (int i = 0; i < 150; ++i) {
    cookies += "dev" + std::to_string(i) + "=" + std::string(4000, 'v') + "; ";
  }
  Session session;
  session.ready();
  RawResponse response = send(session.port, "GET", std::string("/callback?code=c&state=") + kState,
                              session.host, cookies + session.cookie + "\r\n");
  EXPECT_EQ(response.status, 200);
  EXPECT_THAT(session.outcome.get(), IsOk());
}

TEST(CallbackServerTest, OnlyTheFirstCodeIsUsed) {
  Session session;
  session.ready();
  RawResponse first = session.callback(std::string("code=first&state=") + kState);
  EXPECT_EQ(headingOf(first), "Authorization received");
  // A reload right after: answered with the same page while the server still runs, or not at
  // all once it has closed; either way it hands nothing over.
  RawResponse late = session.callback(std::string("code=second&state=") + kState);
  // Status 0 means the server had already closed; otherwise the repeated callback gets the same
  // page.
  if (late.status != 0) {
    EXPECT_EQ(headingOf(late), "Authorization received");
  }
  Result<oauth::AuthorizationResult> result = session.outcome.get();
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->code, "first");
}

// True once the server has closed `fd`: the end of the stream, or a reset.
bool closedByServer(int fd) {
  pollfd closed{fd, POLLIN, 0};
  // Waits up to one second, then drains what is left. True on end of stream or reset; false on
  // timeout or any other read error.
  if (::poll(&closed, 1, 1000) != 1) return false;
  char buffer[64];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
  }
  return n == 0 || errno == ECONNRESET;
}

TEST(CallbackServerTest, OpenConnectionsDoNotHoldUpTheEnd) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "code");
    Context ctx = Context::background().withCancel();
    Session session(ctx);
    session.ready();
    // Browsers open spare connections and leave them idle; another may be half way through
    // its request when the sign-in ends.
    int idle = connectLoopback(session.port);
    int partial = connectLoopback(session.port);
    ASSERT_GE(idle, 0);
    ASSERT_GE(partial, 0);
    // A request cut off in the middle of its line: the server is still reading it when the sign-in
    // ends.
    std::string part = "GET /callback?code=late";
    ASSERT_EQ(::write(partial, part.data(), part.size()), ssize_t(part.size()));
    // Gives the server time to accept both connections before the sign-in ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    auto start = std::chrono::steady_clock::now();
    if (cancel) {
      ctx.cancel();
    } else {
      session.callback(std::string("code=c&state=") + kState);
    }
    Result<oauth::AuthorizationResult> result = session.outcome.get();
    // The end must not wait for the idle or partial connection: 500 ms is far less than any read
    // timeout would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(result.has_value(), !cancel);

    // Both connections were closed, and so was the listening socket.
    EXPECT_TRUE(closedByServer(idle));
    EXPECT_TRUE(closedByServer(partial));
    ::close(idle);
    ::close(partial);
    // The listening socket is closed as well, so a new connection is refused.
    EXPECT_EQ(connectLoopback(session.port), -1);
  }
}

TEST(CallbackServerTest, ConnectionsHeldOpenCannotLockTheBrowserOut) {
  Session session;
  session.ready();
  // Another local program fills every connection slot, each with a request that never ends.
  std::vector<int> held;
  // Every slot holds a connection that has sent a single byte and never finishes its request.
  for (int i = 0; i < http::LoopbackServer::kMaxConnections; ++i) {
    held.push_back(connectLoopback(session.port));
    ASSERT_GE(held.back(), 0);
    ASSERT_EQ(::write(held.back(), "G", 1), 1);
  }
  RawResponse response = session.callback(std::string("code=c&state=") + kState);
  EXPECT_EQ(response.status, 200);
  EXPECT_THAT(session.outcome.get(), IsOk());
  // The oldest of them made room.
  EXPECT_TRUE(closedByServer(held.front()));
  for (int fd : held) ::close(fd);
}

// While it lives, no thread can start in this process: the default stack is larger than any
// address space, so std::thread fails as it does when the system has no thread to spare.
class NoNewThreads {
 public:
  // pthread_getattr_default_np and pthread_setattr_default_np are GNU extensions. The saved
  // default is put back in the destructor, so threads can be created again afterwards.
  NoNewThreads() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    // A stack of SIZE_MAX / 4 bytes cannot be mapped, so each thread start fails.
    pthread_attr_setstacksize(&huge, SIZE_MAX / 4);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~NoNewThreads() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;

 private:
  pthread_attr_t saved_;
};

// A binding on a fresh listener whose browser step only notes that it was called.
struct UnservedBinding {
  // Its opener reports success without sending any requests, so nothing ever reaches the listener.
  // If the listener fails to open, listener stays null, and the tests assert on that first.
  UnservedBinding() {
    auto fresh = CallbackListener::open();
    if (fresh) listener = std::move(*fresh);
    binding = CallbackBinding{kEndpoint, listener.get(), &err,
                              [this](const Context&, const std::string&) -> Result<void> {
                                this->opened = true;
                                return {};
                              },
                              &entered};
  }
  UnservedBinding(const UnservedBinding&) = delete;
  UnservedBinding& operator=(const UnservedBinding&) = delete;

  std::unique_ptr<CallbackListener> listener;
  std::ostringstream err;
  std::atomic<bool> entered = false;
  bool opened = false;
  CallbackBinding binding;
};

TEST(CallbackServerTest, AThreadThatCannotStartIsAnErrorNotACrash) {
  {
    SCOPED_TRACE("the server's accept thread: no sign-in, and nothing printed or opened");
    UnservedBinding unserved;
    ASSERT_TRUE(unserved.listener);
    std::optional<Result<oauth::AuthorizationResult>> result;
    {
      // With no thread able to start, the server cannot run, so the call fails before it prints
      // anything or opens the browser.
      NoNewThreads none;
      result = fetchAuthorizationCode(unserved.binding, Context::background(), authorizationUrl());
    }
    EXPECT_THAT(*result, FailsWithKind(ErrorKind::kAuthUnavailable));
    EXPECT_FALSE(unserved.opened);
    EXPECT_EQ(unserved.err.str(), "");
  }
  {
    SCOPED_TRACE("a connection's thread: that connection is dropped, the next one served");
    Session session;
    session.ready();
    RawResponse dropped;
    {
      NoNewThreads none;
      // The connection's thread cannot start, so the connection is dropped without a reply and
      // sendRaw returns status 0.
      dropped = session.callback(std::string("code=first&state=") + kState);
    }
    EXPECT_EQ(dropped.status, 0);
    // Once threads can start again, the next callback is served and its code is the one returned.
    EXPECT_EQ(session.callback(std::string("code=second&state=") + kState).status, 200);
    Result<oauth::AuthorizationResult> result = session.outcome.get();
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->code, "second");
  }
}

TEST(CallbackServerTest, RefusesBadAuthorizationUrlsBeforeAnythingStarts) {
  // An authorization endpoint advertised with an empty fragment ("/authorize#") puts the
  // parameters into the fragment, which the authorization server would never see.
  std::string intoFragment = authorizationUrl();
  // Inserting '#' just before '?' moves every parameter into the fragment.
  intoFragment.insert(intoFragment.find('?'), "#");
  // A plain code challenge method, another resource, another origin, the fragment case and text
  // that is not a URL are each refused.
  for (const std::string& url :
       {authorizationUrl("plain"), authorizationUrl("S256", "http://127.0.0.1:9/other"),
        authorizationUrl("S256", kEndpoint, "http://127.0.0.1:10"), intoFragment,
        std::string("not a url")}) {
    SCOPED_TRACE(url);
    UnservedBinding unserved;
    ASSERT_TRUE(unserved.listener);
    EXPECT_THAT(fetchAuthorizationCode(unserved.binding, Context::background(), url),
                FailsWithKind(ErrorKind::kAuthUnavailable));
    // The call was entered but stopped before opening the browser or printing anything.
    EXPECT_TRUE(unserved.entered);
    EXPECT_FALSE(unserved.opened);
    EXPECT_EQ(unserved.err.str(), "");
  }
}

TEST(CallbackServerTest, CancellationAndTheTimeLimitEndTheWait) {
  {
    Context ctx = Context::background().withCancel();
    Session session(ctx);
    session.opened();
    ctx.cancel();
    EXPECT_THAT(session.outcome.get(), FailsWithKind(ErrorKind::kAuthUnavailable));
  }
  {
    auto start = std::chrono::steady_clock::now();
    // With a 200 ms limit, the call must fail with the unavailable error well within 3 seconds.
    Session session(Context::background().withTimeout(std::chrono::milliseconds(200)));
    EXPECT_THAT(session.outcome.get(), FailsWithKind(ErrorKind::kAuthUnavailable));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
}

}  // namespace
}  // namespace bm::auth
