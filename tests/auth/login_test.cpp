// The whole sign-in against a scripted same-origin authorization server, with the test
// playing the browser: "/login" -> the authorization endpoint -> "/callback".
#include "auth/login.h"

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "auth/auth_error.h"
#include "lib/oauth/url_rules.h"
#include "lib/os/local_time.h"
#include "tests/support/env_fake.h"
#include "tests/support/matchers.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_zone.h"

namespace bm::auth {
namespace {

using ::bm::testing::EnvFake;
using ::bm::testing::FailsWith;
using ::bm::testing::FailsWithKind;
using ::bm::testing::IsOk;
using ::bm::testing::RecordedRequest;
using ::bm::testing::Reply;
using ::bm::testing::ScriptedServer;
using ::bm::testing::TempDir;
using ::testing::ElementsAre;

// Decodes the query as form pairs, dropping any pair that does not decode, and returns the value
// of the first pair called `name`, or an empty string when none is. The `/authorize` routes use it
// to echo `redirect_uri` and `state` back.
std::string firstValue(std::string_view query, std::string_view name) {
  for (auto& [n, v] : oauth::decodeForm(query, url::MalformedPair::kDrop)) {
    if (n == name) return v;
  }
  return "";
}

// An authorization server on the endpoint's origin. Each path's answer can be replaced.
class AuthServer {
 public:
  // The scripted server hands every request to `answer`, which looks the path up in `routes`. The
  // route lambdas capture `this` and read `endpoint`, `authorizationEndpoint` and `token` when a
  // request arrives, so a test may change these members or replace a route after construction and
  // before calling login.
  AuthServer() : server_([this](const RecordedRequest& request) { return answer(request); }) {
    origin = server_.url();
    endpoint = server_.url("/mcp");
    authorizationEndpoint = origin + "/authorize";
    // The resource metadata names the endpoint as the resource and the server's own origin as the
    // only authorization server, so the whole sign-in stays on one origin.
    routes["/.well-known/oauth-protected-resource/mcp"] = [this](const RecordedRequest&) {
      return Reply::json(
          200, R"({"resource":")" + endpoint + R"(","authorization_servers":[")" + origin + "\"]}");
    };
    // Every endpoint advertised here sits under `origin`, and S256 is the only code challenge
    // method offered.
    routes["/.well-known/oauth-authorization-server"] = [this](const RecordedRequest&) {
      return Reply::json(200, R"({"issuer":")" + origin + R"(","authorization_endpoint":")" +
                                  authorizationEndpoint + R"(","token_endpoint":")" + origin +
                                  R"(/token","registration_endpoint":")" + origin +
                                  R"(/register","code_challenge_methods_supported":["S256"]})");
    };
    // Registration answers 201 with a public client whose token endpoint auth method is "none".
    // The saved ClientID is checked against this value.
    routes["/register"] = [](const RecordedRequest&) {
      return Reply::json(201, R"({"client_id":"client-7","token_endpoint_auth_method":"none"})");
    };
    // Approves at once: back to the redirect URI with a code and the state.
    routes["/authorize"] = [](const RecordedRequest& request) {
      // The code is appended with "?", so this works only while the redirect URI carries no query
      // of its own.
      std::string location = firstValue(request.query, "redirect_uri") +
                             "?code=code-1&state=" + firstValue(request.query, "state");
      return Reply::whole(302, "", {{"Location", location}});
    };
    // The default token lives 3600 seconds, and the first test bounds the saved expiry by this
    // figure.
    token =
        R"({"access_token":"access-1","token_type":"Bearer","refresh_token":"refresh-1","expires_in":3600})";
    routes["/token"] = [this](const RecordedRequest&) { return Reply::json(200, token); };
  }

  // Returns "METHOD path" for each request in the order received. The query is kept apart in
  // `RecordedRequest`, so "/authorize?..." shows as "GET /authorize".
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : server_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

  std::string origin;
  std::string endpoint;
  std::string authorizationEndpoint;
  std::string token;
  std::map<std::string, std::function<Reply(const RecordedRequest&)>> routes;

 private:
  // Matching is on the exact path, and a path with no route gets 404, so `routes.clear()` turns
  // every request into a 404.
  Reply answer(const RecordedRequest& request) {
    auto route = routes.find(request.path);
    if (route == routes.end()) return Reply::whole(404, "not found");
    return route->second(request);
  }
  ScriptedServer server_;
};

// Follows redirects one by one as a browser would, across both servers, and keeps the
// cookies they set, sending each back where its Path allows.
struct Browser {
  // Counts calls to the opener. A test reads 0 to mean login failed before the browser step.
  int opened = 0;
  std::string openedUrl;  // the last address it was given
  // One status per hop, in order. A full sign-in gives 302 from "/login", 302 from the
  // authorization endpoint, then 200 from "/callback".
  std::vector<int> statuses;
  std::string lastBody;
  // Cookies are only appended, never replaced. A second cookie with the same name is sent
  // alongside the first.
  std::vector<std::pair<std::string, std::string>> cookies;  // "name=value" and its Path

  // Sends a cookie when the target starts with its Path and joins matches with "; ". For example,
  // a cookie with Path "/callback" goes with "/callback?code=code-1" but not with "/login".
  std::string cookieHeader(const std::string& target) const {
    std::string header;
    for (const auto& [cookie, path] : cookies) {
      if (!target.starts_with(path)) continue;
      header += (header.empty() ? "" : "; ") + cookie;
    }
    return header;
  }
  // For a line such as "sid=1; Path=/cb; HttpOnly", it keeps ("sid=1", "/cb"). With no "Path=" the
  // path is "/", so the cookie goes with every request, and a Path that ends the line runs to its
  // end.
  void keepCookies(const httplib::Response& response) {
    for (std::size_t i = 0; i < response.get_header_value_count("Set-Cookie"); ++i) {
      std::string line = response.get_header_value("Set-Cookie", i);
      std::size_t path = line.find("Path=");
      cookies.emplace_back(
          line.substr(0, line.find(';')),
          path == std::string::npos ? "/" : line.substr(path + 5, line.find(';', path) - path - 5));
    }
  }

  // The returned opener walks at most 5 hops and follows only 302 answers. Any other status ends
  // the walk. It fails only when a hop gets no answer, which login then receives as the opener's
  // own failure.
  BrowserOpener opener() {
    return [this](const Context&, const std::string& url) -> Result<void> {
      ++opened;
      openedUrl = url;
      std::string next = url;
      for (int hops = 0; hops < 5 && !next.empty(); ++hops) {
        auto parts = oauth::splitUrl(next);
        // Each hop opens a fresh plain-HTTP client to the URL's host, whether that is the scripted
        // server or the loopback server login starts.
        httplib::Client client("http://" + parts->host);
        // The target is everything after the first occurrence of the host text, which is the path
        // and the query.
        std::string target = next.substr(next.find(parts->host) + parts->host.size());
        httplib::Headers headers;
        std::string cookie = cookieHeader(target);
        if (!cookie.empty()) headers.emplace("Cookie", cookie);
        auto response = client.Get(target.c_str(), headers);
        if (!response) return fail("browser: no answer");
        keepCookies(*response);
        statuses.push_back(response->status);
        lastBody = response->body;
        // An empty `next` stops the loop, so a non-302 answer or a 302 without Location ends the
        // walk.
        next = response->status == 302 ? response->get_header_value("Location") : "";
      }
      return {};
    };
  }
};

struct Fixture {
  // Members are built in declaration order: `temp` first, then `env`, which points LOCALAPPDATA
  // into it, then `store`, which reads `env`. Reordering the fields would hand `store` an unbuilt
  // environment. The `*` assumes that creating the store succeeds.
  explicit Fixture(const std::string& endpoint)
      : env{{"LOCALAPPDATA", temp.path().string()}},
        store(*CredentialStore::create(endpoint, env)) {}
  // The 20-second limit rides on whatever context the test passes, so a stuck step ends the test
  // instead of hanging it. Prompts go to `err`.
  Result<void> login(BrowserOpener opener, Context ctx = Context::background()) {
    return auth::login(ctx.withTimeout(std::chrono::seconds(20)), store, err, std::move(opener));
  }
  TempDir temp;
  EnvFake env;
  CredentialStore store;
  std::ostringstream err;
};

TEST(LoginTest, SignsInAndSavesTheCredentials) {
  AuthServer server;
  Fixture fixture(server.endpoint);
  Browser browser;
  auto before = std::chrono::system_clock::now();
  ASSERT_THAT(fixture.login(browser.opener()), IsOk());

  // The browser is opened exactly once, and only after discovery and registration.
  EXPECT_EQ(browser.opened, 1);
  EXPECT_THAT(browser.statuses, ElementsAre(302, 302, 200));
  EXPECT_THAT(browser.lastBody, ::testing::HasSubstr("Authorization received"));
  // Each protocol step reaches the server once, in this order, and the token request follows the
  // browser's visit.
  EXPECT_THAT(server.paths(), ElementsAre("GET /.well-known/oauth-protected-resource/mcp",
                                          "GET /.well-known/oauth-authorization-server",
                                          "POST /register", "GET /authorize", "POST /token"));
  // The address printed is the one the browser was sent to: the loopback sign-in page.
  EXPECT_THAT(browser.openedUrl, ::testing::StartsWith("http://127.0.0.1:"));
  EXPECT_THAT(browser.openedUrl, ::testing::EndsWith("/login"));
  EXPECT_EQ(fixture.err.str(),
            "Complete authorization in your browser. If it does not open, "
            "visit " +
                browser.openedUrl + " on this computer.\n");

  // `load` reads back what login wrote under the temporary LOCALAPPDATA.
  Result<Credentials> saved = fixture.store.load();
  ASSERT_THAT(saved, IsOk());
  EXPECT_EQ(saved->Endpoint, server.endpoint);
  EXPECT_EQ(saved->ClientID, "client-7");
  EXPECT_EQ(saved->TokenURL, server.origin + "/token");
  ASSERT_TRUE(saved->Token.has_value());
  EXPECT_EQ(saved->Token->accessToken, "access-1");
  EXPECT_EQ(saved->Token->tokenType, "Bearer");
  EXPECT_EQ(saved->Token->refreshToken, "refresh-1");
  using std::chrono::system_clock;
  // The expiry must lie between the instants before and after login, each plus expires_in.
  // `to_time_t` truncates to whole seconds, which can only lower the lower bound.
  EXPECT_GE(saved->Token->expiry.unixSeconds, system_clock::to_time_t(before) + 3600);
  EXPECT_LE(saved->Token->expiry.unixSeconds, system_clock::to_time_t(system_clock::now()) + 3600);
}

// The expiry is written with the UTC offset in force at the expiry, which differs from
// today's when a daylight-saving change falls within the token's lifetime.
TEST(LoginTest, RecordsTheExpiryWithTheOffsetOfItsOwnInstant) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows takes the time zone from the system's settings, which a test "
                  "cannot change";
#else
  using std::chrono::hours;
  using std::chrono::system_clock;
  // A zone with daylight saving, so an offset change falls within the next year whatever today's
  // date is.
  bm::testing::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const auto now = system_clock::now();
  const int today = os::localUtcOffsetSeconds(now);
  int days = 1;
  while (days < 400 && os::localUtcOffsetSeconds(now + hours(24 * days)) == today) ++days;
  ASSERT_LT(days, 400);
  ++days;  // a day past the change, well inside the other half of the year
  AuthServer server;
  // For example, with days = 40 the token lives 3456000 seconds.
  server.token = R"({"access_token":"a","token_type":"Bearer","expires_in":)" +
                 std::to_string(days * 86400) + "}";
  Fixture fixture(server.endpoint);
  Browser browser;
  ASSERT_THAT(fixture.login(browser.opener()), IsOk());
  Result<Credentials> saved = fixture.store.load();
  ASSERT_THAT(saved, IsOk());
  // The expected offset is computed for the same instant the token expires at, to the day.
  const int atExpiry = os::localUtcOffsetSeconds(now + hours(24 * days));
  EXPECT_NE(atExpiry, today);
  EXPECT_EQ(saved->Token->expiry.utcOffsetSeconds, atExpiry);
#endif
}

TEST(LoginTest, FailuresBecomeOneOfTwoErrors) {
  // `browserOpened` states whether the failure comes before or after the browser step.
  struct Case {
    const char* name;
    std::function<void(AuthServer&)> script;
    ErrorKind kind;
    bool browserOpened;
  };
  const Case cases[] = {
      {"404 everywhere", [](AuthServer& s) { s.routes.clear(); }, ErrorKind::kEndpointUnavailable,
       false},
      {"503 at the fallback registration",
       [](AuthServer& s) {
         // With discovery answering 404, login still reaches "/register". A 503 there reads as the
         // endpoint being unavailable, while the 401 in the next case reads as authorization being
         // unavailable.
         s.routes.clear();
         s.routes["/register"] = [](const RecordedRequest&) { return Reply::whole(503, ""); };
       },
       ErrorKind::kEndpointUnavailable, false},
      {"401 at registration",
       [](AuthServer& s) {
         s.routes.clear();
         s.routes["/register"] = [](const RecordedRequest&) { return Reply::whole(401, ""); };
       },
       ErrorKind::kAuthUnavailable, false},
      {"declined in the browser",
       [](AuthServer& s) {
         s.routes["/authorize"] = [](const RecordedRequest& request) {
           return Reply::whole(302, "",
                               {{"Location", firstValue(request.query, "redirect_uri") +
                                                 "?error=access_denied&state=" +
                                                 firstValue(request.query, "state")}});
         };
       },
       ErrorKind::kAuthUnavailable, true},
      {"token without expires_in",
       [](AuthServer& s) { s.token = R"({"access_token":"a","token_type":"Bearer"})"; },
       ErrorKind::kAuthUnavailable, true},
      {"token with empty type",
       [](AuthServer& s) { s.token = R"({"access_token":"a","token_type":"","expires_in":60})"; },
       ErrorKind::kAuthUnavailable, true},
      {"token of another type",
       [](AuthServer& s) {
         s.token = R"({"access_token":"a","token_type":"mac","expires_in":60})";
       },
       ErrorKind::kAuthUnavailable, true},
      {"token endpoint failing after the browser",
       [](AuthServer& s) {
         s.routes["/token"] = [](const RecordedRequest&) { return Reply::whole(503, ""); };
       },
       ErrorKind::kAuthUnavailable, true},
  };
  // Each case builds a fresh server and fixture, and with them a fresh temporary directory, so
  // nothing saved or recorded carries over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthServer server;
    c.script(server);
    Fixture fixture(server.endpoint);
    Browser browser;
    Result<void> result = fixture.login(browser.opener());
    EXPECT_THAT(result, FailsWithKind(c.kind));
    // Both kinds carry the same user-facing text, so the kind is the only thing that tells them
    // apart.
    EXPECT_THAT(result, FailsWith(std::string(kAuthUnavailableText)));
    EXPECT_EQ(browser.opened, c.browserOpened ? 1 : 0);
    EXPECT_FALSE(fixture.store.load().has_value());  // nothing saved
  }
}

// The code exchange goes out on the connection that registration used. A server that reads
// it and drops the connection must see it once: a code is single-use, and a second exchange
// could trade it twice.
TEST(LoginTest, ADroppedCodeExchangeIsNotSentAgain) {
  AuthServer server;
  // The server reads the request and closes the connection without answering.
  server.routes["/token"] = [](const RecordedRequest&) { return Reply::drop(); };
  Fixture fixture(server.endpoint);
  Browser browser;
  EXPECT_THAT(fixture.login(browser.opener()), FailsWithKind(ErrorKind::kAuthUnavailable));
  auto paths = server.paths();
  // One "POST /token" proves that no retry followed the dropped connection.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "POST /token"), 1)
      << ::testing::PrintToString(paths);
  EXPECT_FALSE(fixture.store.load().has_value());
}

TEST(LoginTest, ForeignAuthorizationServerStopsAllTraffic) {
  AuthServer server;
  // The metadata names an authorization server on another origin.
  server.routes["/.well-known/oauth-protected-resource/mcp"] = [&](const RecordedRequest&) {
    return Reply::json(200, R"({"resource":")" + server.endpoint +
                                R"(","authorization_servers":["https://auth.example.com"]})");
  };
  Fixture fixture(server.endpoint);
  Browser browser;
  EXPECT_THAT(fixture.login(browser.opener()), FailsWithKind(ErrorKind::kAuthUnavailable));
  // Only the metadata request reached the server, so login stopped at the first foreign answer.
  EXPECT_EQ(server.requests().size(), 1u);
}

// The authorization endpoint's own query is the server's business: a pair of it that does
// not decode does not stop the sign-in.
TEST(LoginTest, AnAuthorizationEndpointWithAMalformedQueryStillSignsIn) {
  // These queries carry a bad percent escape, semicolons, an empty value and a bare name.
  for (const char* query : {"?tenant=a%zz", "?tenant=a;b", "?x=%&y=1;2&z"}) {
    SCOPED_TRACE(query);
    AuthServer server;
    // The malformed query becomes part of the advertised authorization endpoint. Because
    // `firstValue` drops undecodable pairs, the route still finds `redirect_uri` and `state`.
    server.authorizationEndpoint += query;
    Fixture fixture(server.endpoint);
    Browser browser;
    ASSERT_THAT(fixture.login(browser.opener()), IsOk());
    EXPECT_THAT(browser.statuses, ElementsAre(302, 302, 200));
  }
}

TEST(LoginTest, AcceptsALowerCaseBearer) {
  AuthServer server;
  server.token = R"({"access_token":"a","token_type":"bearer","expires_in":60})";
  Fixture fixture(server.endpoint);
  Browser browser;
  ASSERT_THAT(fixture.login(browser.opener()), IsOk());
  // The type is saved as received, without being normalized to "Bearer".
  EXPECT_EQ(fixture.store.load()->Token->tokenType, "bearer");
}

TEST(LoginTest, UnreachableEndpointIsEndpointUnavailable) {
  std::string endpoint;
  {
    // The server is destroyed when this scope ends, so the endpoint's address no longer answers.
    ScriptedServer gone;
    endpoint = gone.url("/mcp");
  }
  Fixture fixture(endpoint);
  Browser browser;
  EXPECT_THAT(fixture.login(browser.opener()), FailsWithKind(ErrorKind::kEndpointUnavailable));
  EXPECT_EQ(browser.opened, 0);
}

// The endpoint names a private address.
TEST(LoginTest, PrivateAddressEndpointSendsNothing) {
  Fixture fixture("https://10.11.12.13/mcp");
  Browser browser;
  auto start = std::chrono::steady_clock::now();
  // No request is attempted, so the endpoint never shows as failing.
  EXPECT_THAT(fixture.login(browser.opener()), FailsWithKind(ErrorKind::kAuthUnavailable));
  // Finishing well under two seconds shows that no connection attempt was waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(LoginTest, WaitingForTheBrowserEndsWithTheContext) {
  AuthServer server;
  Fixture fixture(server.endpoint);
  int opened = 0;
  BrowserOpener idle = [&](const Context&, const std::string&) -> Result<void> {
    ++opened;
    return {};
  };
  // Long enough for the discovery and registration before the browser step, even on a slow
  // machine under Wine; the wait for the browser then ends with it.
  Context limited = Context::background().withTimeout(std::chrono::seconds(2));
  // An opener that never visits the page leaves login waiting until the 2-second limit runs out.
  // `opened` = 1 shows that the earlier steps finished in time.
  EXPECT_THAT(fixture.login(idle, limited), FailsWithKind(ErrorKind::kAuthUnavailable));
  EXPECT_EQ(opened, 1);

  // The same fixture is reused. A cancel from inside the opener ends the wait just as the timeout
  // did, and neither run saves anything.
  Context cancelled = Context::background().withCancel();
  BrowserOpener cancelling = [&](const Context&, const std::string&) -> Result<void> {
    cancelled.cancel();  // as an interrupt while the browser is open
    return {};
  };
  EXPECT_THAT(fixture.login(cancelling, cancelled), FailsWithKind(ErrorKind::kAuthUnavailable));
  EXPECT_FALSE(fixture.store.load().has_value());
}

TEST(LoginTest, HeldStoreLockFailsAfterTheBrowserStep) {
  AuthServer server;
  Fixture fixture(server.endpoint);
  // The store is prepared first so that the lock can be taken.
  ASSERT_THAT(fixture.store.prepare(), IsOk());
  Result<StoreLock> held = fixture.store.lock();
  ASSERT_THAT(held, IsOk());
  Browser browser;
  // The held lock surfaces only at saving, after the browser step, as `kStoreBusy`.
  EXPECT_THAT(fixture.login(browser.opener()), FailsWithKind(ErrorKind::kStoreBusy));
  EXPECT_EQ(browser.opened, 1);
  // Nothing was written even after the lock is released.
  held->release();
  EXPECT_FALSE(fixture.store.load().has_value());
}

}  // namespace
}  // namespace bm::auth
