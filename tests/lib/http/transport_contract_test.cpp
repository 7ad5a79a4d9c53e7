// The Transport contract, held against each real sender this platform has (libcurl here,
// WinHTTP on Windows) with the scripted loopback server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if defined(_WIN32)
// Winsock 2 before windows.h, which would otherwise bring in the old Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "lib/http/http.h"
#include "tests/support/matchers.h"
#include "tests/support/scripted_server.h"
#include "tests/support/wine.h"

namespace bm::http {
namespace {

using namespace std::chrono_literals;
using ::bm::testing::Chunk;
using ::bm::testing::FailsWith;
using ::bm::testing::FailsWithKind;
using ::bm::testing::IsOk;
using ::bm::testing::kWineChunkDelay;
using ::bm::testing::RecordedRequest;
using ::bm::testing::Reply;
using ::bm::testing::ScriptedServer;
using ::bm::testing::StreamEnd;
using ::bm::testing::underWine;
using ::testing::UnorderedElementsAreArray;
using Clock = std::chrono::steady_clock;

// A real sender and what the contract leaves to each one.
struct TransportKind {
  // Also serves as the parameter's printed name and as the suffix of each instantiated test name.
  std::string name;
  // Builds a fresh transport; tests reach it only through newTransport.
  std::unique_ptr<Transport> (*make)();
  // Header fields the sender adds to every request on its own.
  std::vector<std::pair<std::string, std::string>> addedHeaders;
  // Whether a request without a body is sent again on a fresh connection when a kept-alive
  // one drops before the answer; nullopt when either may happen.
  std::optional<bool> resendsWithoutBody;
};

// gtest calls this to print the parameter, so failures show the short name instead of the struct's
// raw bytes.
void PrintTo(const TransportKind& kind, std::ostream* out) { *out << kind.name; }

// Each build tests one sender. WinHTTP adds Connection: Keep-Alive to each request and may or may
// not resend. libcurl adds no fields and resends a request that has no body.
std::vector<TransportKind> platformTransports() {
#if defined(_WIN32)
  return {{"WinHttp", newWinHttpTransport, {{"Connection", "Keep-Alive"}}, std::nullopt}};
#else
  return {{"Curl", newCurlTransport, {}, true}};
#endif
}

class TransportContractTest : public ::testing::TestWithParam<TransportKind> {
 protected:
  std::unique_ptr<Transport> newTransport() const { return GetParam().make(); }
};

// A nullopt body means no body at all, which is not the same as an empty string.
// BodyLengthFollowsWhetherABodyIsPresent checks that the two are framed differently.
Request requestFor(std::string method, std::string url, std::optional<std::string> body = {}) {
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  return request;
}

// Makes a single read of up to 256 bytes and turns a failure into "error: " text, so a test can
// compare either outcome against one string.
std::string readChunk(Body& body) {
  char buffer[256];
  auto n = body.read(buffer, sizeof buffer);
  if (!n) return "error: " + n.error().message();
  return std::string(buffer, *n);
}

// A loopback port with no listener behind it.
int closedPort() {
  // Binding to port 0 (addr is zeroed) makes the system choose a free loopback port. Closing the
  // socket right after leaves that port with no listener, so a connect to it is refused unless
  // something else takes the port in between.
  auto sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
#if defined(_WIN32)
  ::closesocket(sock);
#else
  ::close(sock);
#endif
  // getsockname reports the port in network byte order, so it is converted before being used in a
  // URL.
  return ntohs(addr.sin_port);
}

// Checks the request as the server received it. The target keeps its percent escape and its bare
// query word, and the tab inside the Authorization value passes through unchanged. The only extra
// fields are Host, Content-Length (7, the length of the JSON body) and the sender's own
// addedHeaders, compared without regard to order.
TEST_P(TransportContractTest, SendsExactlyTheGivenHeadersAndBody) {
  ScriptedServer server;
  auto transport = newTransport();
  Request request = requestFor("POST", server.url("/mcp?a=b%20c&d"), R"({"x":1})");
  request.headers.add("Content-Type", "application/json");
  request.headers.add("Authorization", "Bearer tok\tab");
  ASSERT_THAT(transport->roundTrip(request), IsOk());

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/mcp?a=b%20c&d");
  EXPECT_EQ(seen[0].body, R"({"x":1})");
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  std::vector<std::pair<std::string, std::string>> expected = {{"Host", host},
                                                               {"Content-Type", "application/json"},
                                                               {"Authorization", "Bearer tok\tab"},
                                                               {"Content-Length", "7"}};
  for (const auto& field : GetParam().addedHeaders) expected.push_back(field);
  EXPECT_THAT(seen[0].headers, UnorderedElementsAreArray(expected));
}

// One transport and one server handle all four cases in turn, and requests().back() is the request
// just sent. An empty body still gets Content-Length: 0, an absent body gets none, and no
// Content-Type is added in either case.
TEST_P(TransportContractTest, BodyLengthFollowsWhetherABodyIsPresent) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::optional<std::string> contentLength;
  };
  const Case cases[] = {
      {"POST", "", "0"},
      {"DELETE", std::nullopt, std::nullopt},
      {"GET", std::nullopt, std::nullopt},
      {"PUT", "abc", "3"},
  };
  ScriptedServer server;
  auto transport = newTransport();
  for (const auto& c : cases) {
    ASSERT_THAT(transport->roundTrip(requestFor(c.method, server.url("/"), c.body)), IsOk());
    RecordedRequest seen = server.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.header("Content-Length"), c.contentLength) << c.method;
    EXPECT_EQ(seen.body, c.body.value_or("")) << c.method;
    EXPECT_FALSE(seen.header("Content-Type").has_value()) << c.method;
  }
}

// A non-2xx status still comes back as a success with its status, headers and body. The header
// lookup ignores case.
TEST_P(TransportContractTest, ReturnsStatusHeadersAndBody) {
  ScriptedServer server([](const RecordedRequest&) {
    return Reply::json(404, R"({"error":"nope"})", {{"Mcp-Session-Id", "s1"}, {"X-Two", "a"}});
  });
  auto transport = newTransport();
  auto response = transport->roundTrip(requestFor("GET", server.url("/x")));
  ASSERT_THAT(response, IsOk());
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->headers.get("mcp-session-id"), "s1");
  EXPECT_EQ(response->mediaType(), "application/json");
  EXPECT_EQ(readAll(*response->body, 1000).value(), R"({"error":"nope"})");
}

// The server would answer /other with 200. A requestCount of one shows the transport returned the
// 302 and its body without going there.
TEST_P(TransportContractTest, NeverFollowsARedirect) {
  ScriptedServer server([&](const RecordedRequest& request) {
    if (request.path == "/other") return Reply::whole(200, "followed");
    return Reply::whole(302, "moved", {{"Location", "/other"}});
  });
  auto transport = newTransport();
  auto response = transport->roundTrip(requestFor("POST", server.url("/start"), "{}"));
  ASSERT_THAT(response, IsOk());
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->headers.get("Location"), "/other");
  EXPECT_EQ(readAll(*response->body, 1000).value(), "moved");
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_P(TransportContractTest, StreamsTheBodyAsItArrives) {
  if (underWine()) GTEST_SKIP() << kWineChunkDelay;
  // The server sends one event and then nothing: the event must be readable at once.
  ScriptedServer server(
      [](const RecordedRequest&) { return Reply::events({{"data: one\n\n"}}, StreamEnd::kHang); });
  auto transport = newTransport();
  Request request = requestFor("GET", server.url("/events"));
  // With StreamEnd::kHang the stream never ends. The 5 s timeout keeps a transport that waits for
  // more data from holding the test open for ever.
  request.context = Context::background().withTimeout(5s);
  auto response = transport->roundTrip(request);
  ASSERT_THAT(response, IsOk());
  EXPECT_EQ(response->mediaType(), "text/event-stream");
  EXPECT_EQ(readChunk(*response->body), "data: one\n\n");
}

// Chunks b and c each arrive 30 ms after the previous one. readAll must keep reading across the
// gaps and return all three.
TEST_P(TransportContractTest, ReadsChunksSpreadOverTime) {
  ScriptedServer server([](const RecordedRequest&) {
    return Reply::events({{"a"}, {"b", 30ms}, {"c", 30ms}});
  });
  auto transport = newTransport();
  auto response = transport->roundTrip(requestFor("GET", server.url("/")));
  ASSERT_THAT(response, IsOk());
  EXPECT_EQ(readAll(*response->body, 100).value(), "abc");
}

// Both framings are cut short: a chunked event stream, and a fixed-length body that promises 100
// bytes but sends four. readAll must fail instead of returning the partial text, and a further
// read must also fail rather than report an end.
TEST_P(TransportContractTest, ACutBodyIsAnErrorNotAnEnd) {
  ScriptedServer server([](const RecordedRequest& request) {
    if (request.path == "/fixed") {
      Reply reply = Reply::streamed(200, {}, {{"part"}}, StreamEnd::kCut);
      reply.contentLength = 100;
      return reply;
    }
    return Reply::events({{"data: part\n\n"}}, StreamEnd::kCut);
  });
  auto transport = newTransport();
  for (const char* path : {"/chunked", "/fixed"}) {
    // Wine's WinHTTP takes a chunked body cut short for a complete one and says nothing.
    if (underWine() && std::string_view(path) == "/chunked") continue;
    auto response = transport->roundTrip(requestFor("GET", server.url(path)));
    ASSERT_THAT(response, IsOk()) << path;
    auto body = readAll(*response->body, 1000);
    EXPECT_FALSE(body.has_value()) << path;
    char buffer[8];
    EXPECT_FALSE(response->body->read(buffer, sizeof buffer).has_value()) << path;
  }
}

// Three requests in a row, each with its body read to the end, must share one connection. After
// closeIdle the server sees that connection close, and the next request opens a second one.
TEST_P(TransportContractTest, ReusesOneConnectionUntilCloseIdle) {
  ScriptedServer server([](const RecordedRequest&) { return Reply::whole(200, "ok"); });
  auto transport = newTransport();
  for (int i = 0; i < 3; ++i) {
    auto response = transport->roundTrip(requestFor("POST", server.url("/"), "{}"));
    ASSERT_THAT(response, IsOk());
    EXPECT_EQ(readAll(*response->body, 100).value(), "ok");
  }
  EXPECT_EQ(server.connectionCount(), 1);

  if (underWine()) GTEST_SKIP() << "Wine's WinHTTP pools connections per process, not per session";
  transport->closeIdle();
  EXPECT_TRUE(server.waitForClosedConnections(1));
  ASSERT_THAT(transport->roundTrip(requestFor("GET", server.url("/"))), IsOk());
  EXPECT_EQ(server.connectionCount(), 2);
}

// The server reads a request on a kept-alive connection and drops it without answering.
// libcurl would send the request again on a fresh connection; one with a body (a tool call,
// a code exchange, a refresh) must reach the server once only, and fail. A request without a
// body may be retried: nothing was charged by it (libcurl does, WinHTTP under Wine does not).
TEST_P(TransportContractTest, RequestWithABodyIsNeverSentTwice) {
  struct Case {
    const char* method;
    std::optional<std::string> body;
    bool retried;
  };
  for (const Case& c : {Case{"POST", "{\"id\":2}", false}, Case{"POST", "", false},
                        Case{"DELETE", std::nullopt, true}}) {
    ScriptedServer server([](const RecordedRequest& request) {
      // Connection 0 is the one the first GET opened, so only a /drop arriving on that kept-alive
      // connection is dropped. A resend on a fresh connection is answered with ok.
      bool second = request.connection == 0 && request.path == "/drop";
      return second ? Reply::drop() : Reply::whole(200, "ok");
    });
    auto transport = newTransport();
    auto first = transport->roundTrip(requestFor("GET", server.url("/")));
    ASSERT_THAT(first, IsOk());
    ASSERT_EQ(readAll(*first->body, 100).value(), "ok");

    auto dropped = transport->roundTrip(requestFor(c.method, server.url("/drop"), c.body));
    auto seen = server.requests();
    std::size_t sends = std::count_if(seen.begin(), seen.end(),
                                      [](const RecordedRequest& r) { return r.path == "/drop"; });
    // A resend is expected only in the bodiless case. When the sender's behaviour is nullopt, the
    // outcome of the call itself decides which branch is checked.
    bool retried = c.retried && GetParam().resendsWithoutBody.value_or(dropped.has_value());
    if (retried) {
      EXPECT_THAT(dropped, IsOk()) << c.method;
      EXPECT_EQ(sends, 2u) << c.method;
    } else {
      EXPECT_THAT(dropped, FailsWith("connection closed before any response")) << c.method;
      EXPECT_EQ(sends, 1u) << c.method;
    }
  }
}

#if !defined(_WIN32)
// Connections stay open between requests, and a program started meanwhile (the browser
// opener) must not inherit them. (Windows handles are inherited only when asked for.)
TEST_P(TransportContractTest, ConnectionsAreClosedOnExec) {
  ScriptedServer server([](const RecordedRequest&) { return Reply::whole(200, "ok"); });
  auto transport = newTransport();
  auto response = transport->roundTrip(requestFor("GET", server.url("/")));
  ASSERT_THAT(response, IsOk());
  EXPECT_EQ(readAll(*response->body, 100).value(), "ok");

  int connections = 0;
  // Scans descriptors 0 to 1023; getpeername fails on anything that is not a connected socket, so
  // those are skipped. Exactly one socket must have the server's port as its peer, and it must
  // carry FD_CLOEXEC.
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != server.port()) continue;
    ++connections;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  EXPECT_EQ(connections, 1);
}

#endif

// Three endings are checked. First, a cancel from another thread while the server withholds the
// answer. Second, a 150 ms deadline. Third, a context already cancelled, which must fail without
// sending anything.
TEST_P(TransportContractTest, ContextEndsWhileWaitingForHeaders) {
  ScriptedServer server([](const RecordedRequest&) { return Reply::hang(); });
  auto transport = newTransport();

  Request cancelled = requestFor("POST", server.url("/"), "{}");
  cancelled.context = Context::background().withCancel();
  Clock::time_point cancelledAt;
  std::thread canceller([&] {
    server.waitForRequests(1);  // the request is out; its answer never comes
    // The time is taken just before cancel, so the measured gap covers only how long the transport
    // takes to notice the cancel.
    cancelledAt = Clock::now();
    cancelled.context.cancel();
  });
  auto result = transport->roundTrip(cancelled);
  auto returnedAt = Clock::now();
  // Joined before the checks so that cancelledAt has been written before it is read.
  canceller.join();
  EXPECT_THAT(result, FailsWith("context canceled"));
  EXPECT_THAT(result, FailsWithKind(ErrorKind::kCanceled));
  // The server never answers: a missed wake-up would wait for ever, not a few seconds.
  EXPECT_LT(returnedAt - cancelledAt, 5s);

  Request timed = requestFor("GET", server.url("/"));
  timed.context = Context::background().withTimeout(150ms);
  auto started = Clock::now();
  result = transport->roundTrip(timed);
  auto elapsed = Clock::now() - started;
  EXPECT_THAT(result, FailsWith("context deadline exceeded"));
  EXPECT_THAT(result, FailsWithKind(ErrorKind::kDeadlineExceeded));
  // The bound is the deadline plus five seconds. Because Reply::hang never answers, a transport
  // that ignored the deadline would wait here for ever.
  EXPECT_LT(elapsed, 150ms + 5s);

  // A context that has already ended sends nothing.
  std::size_t before = server.requestCount();
  // Reuses the request whose context was cancelled above, so its context has already ended before
  // the call.
  EXPECT_THAT(transport->roundTrip(cancelled), FailsWith("context canceled"));
  EXPECT_EQ(server.requestCount(), before);
}

// Once the first chunk is read, a second read blocks because the stream never ends. The cancel
// must end that read with the context error and close the stream's connection.
TEST_P(TransportContractTest, CancelWakesABlockedBodyReadPromptly) {
  if (underWine()) GTEST_SKIP() << kWineChunkDelay;
  ScriptedServer server(
      [](const RecordedRequest&) { return Reply::events({{"x"}}, StreamEnd::kHang); });
  auto transport = newTransport();
  Request request = requestFor("GET", server.url("/"));
  request.context = Context::background().withCancel();
  auto response = transport->roundTrip(request);
  ASSERT_THAT(response, IsOk());
  ASSERT_EQ(readChunk(*response->body), "x");

  // The read runs on its own thread so this thread can cancel while it waits. The lambda captures
  // response by reference, which is valid because get is called before the test returns.
  auto pending = std::async(std::launch::async, [&] { return readChunk(*response->body); });
  std::this_thread::sleep_for(100ms);  // most likely blocked in the read by now
  request.context.cancel();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get(), "error: context canceled");
  // The stream's connection is closed, not left open.
  EXPECT_TRUE(server.waitForClosedConnections(1));
}

// The same wait before any byte of the body has come.
TEST_P(TransportContractTest, CancelWakesABodyReadBeforeAnyData) {
  // With no chunk at all, the read is waiting for the first byte. After the cancel, a later read
  // on the same body fails with the same error instead of blocking again.
  ScriptedServer server([](const RecordedRequest&) { return Reply::events({}, StreamEnd::kHang); });
  auto transport = newTransport();
  Request request = requestFor("POST", server.url("/"), "{}");
  request.context = Context::background().withCancel();
  auto response = transport->roundTrip(request);
  ASSERT_THAT(response, IsOk());

  auto pending = std::async(std::launch::async, [&] { return readChunk(*response->body); });
  std::this_thread::sleep_for(100ms);  // most likely blocked in the read by now
  request.context.cancel();
  // The server never sends more: a missed wake-up would wait for ever, not a few seconds.
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get(), "error: context canceled");
  EXPECT_EQ(readChunk(*response->body), "error: context canceled");
}

// The bad values are CR LF, a bare LF, NUL, another control byte and DEL, and each must be refused
// naming the field. A field name containing a space is refused too. A connectionCount of zero
// shows these checks run before any connection is opened.
TEST_P(TransportContractTest, RefusesControlCharactersInHeaderValues) {
  ScriptedServer server;
  auto transport = newTransport();
  for (std::string value : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"),
                            std::string("a\0b", 3), std::string("\x01"), std::string("a\x7f")}) {
    Request request = requestFor("POST", server.url("/"), "{}");
    request.headers.add("Accept", "*/*");
    request.headers.add("Authorization", "Bearer " + value);
    auto result = transport->roundTrip(request);
    EXPECT_THAT(result, FailsWith(R"(invalid header field value for "Authorization")"));
  }
  Request badName = requestFor("GET", server.url("/"));
  badName.headers.add("Bad Name", "x");
  EXPECT_THAT(transport->roundTrip(badName), FailsWith(R"(invalid header field name "Bad Name")"));
  EXPECT_EQ(server.connectionCount(), 0);
}

// Checks both the transport's own text and Client's wrapping of it, which adds the method and the
// quoted URL in front.
TEST_P(TransportContractTest, ConnectionRefused) {
  auto transport = newTransport();
  std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/mcp";
  EXPECT_THAT(transport->roundTrip(requestFor("POST", url, "{}")), FailsWith("connection refused"));
  EXPECT_THAT(Client(*transport).send(requestFor("POST", url, "{}")),
              FailsWith("Post \"" + url + "\": connection refused"));
}

// A URL with no scheme is reported as an empty scheme, and a port that is not a number is named
// with its leading colon.
TEST_P(TransportContractTest, RefusesUrlsItCannotSend) {
  auto transport = newTransport();
  EXPECT_THAT(transport->roundTrip(requestFor("GET", "ftp://127.0.0.1/x")),
              FailsWith(R"(unsupported protocol scheme "ftp")"));
  EXPECT_THAT(transport->roundTrip(requestFor("GET", "/relative")),
              FailsWith(R"(unsupported protocol scheme "")"));
  EXPECT_THAT(transport->roundTrip(requestFor("GET", "http://h:x/")),
              FailsWith(R"(invalid port ":x" after host)"));
}

// Sets an environment variable for one scope ("" unsets it on Windows).
class ScopedEnv {
 public:
  // Saves any value already set so the destructor can restore it; a variable that was absent is
  // unset instead.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() {
    if (old_) {
      set(*old_);
    } else {
#if defined(_WIN32)
      ::_putenv_s(name_, "");
#else
      ::unsetenv(name_);
#endif
    }
  }

 private:
  void set(const std::string& value) {
#if defined(_WIN32)
    ::_putenv_s(name_, value.c_str());
#else
    ::setenv(name_, value.c_str(), 1);
#endif
  }

  // Points at the caller's string, which must outlive this object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_P(TransportContractTest, UsesTheEnvironmentProxyExceptForLoopback) {
  ScriptedServer proxy([](const RecordedRequest&) { return Reply::whole(200, "via proxy"); });
  ScriptedServer server([](const RecordedRequest&) { return Reply::whole(200, "direct"); });
  ScopedEnv httpProxy("http_proxy", proxy.url());
  ScopedEnv noProxy("no_proxy", "");
  auto transport = newTransport();

  // Names under .invalid never resolve, so this request can only succeed through the proxy.
  auto remote = transport->roundTrip(requestFor("GET", "http://bm-test.invalid/x"));
  ASSERT_THAT(remote, IsOk());
  EXPECT_EQ(readAll(*remote->body, 100).value(), "via proxy");
  ASSERT_EQ(proxy.requestCount(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://bm-test.invalid/x");

  for (const std::string& url :
       {server.url("/a"), "http://localhost:" + std::to_string(server.port()) + "/b"}) {
    auto local = transport->roundTrip(requestFor("GET", url));
    ASSERT_THAT(local, IsOk()) << url;
    EXPECT_EQ(readAll(*local->body, 100).value(), "direct") << url;
  }
  EXPECT_EQ(proxy.requestCount(), 1u);
}

// A no_proxy entry matches the host itself or any name ending in it at a dot boundary, with or
// without a leading dot. Entries may form a comma list with spaces, and "*" matches every host.
// "test.invalid" does not match api.bm-test.invalid because it ends at "-test", not at a dot.
TEST_P(TransportContractTest, NoProxyNamesHostsAndDomainsThatGoDirect) {
  struct Case {
    const char* noProxy;
    bool proxied;
  };
  const Case cases[] = {
      {"bm-test.invalid", false},
      {".bm-test.invalid", false},
      {"other.example, bm-test.invalid", false},
      {"*", false},
      {"other.example", true},
      {"test.invalid", true},
  };
  ScriptedServer proxy([](const RecordedRequest&) { return Reply::whole(200, "via proxy"); });
  ScopedEnv httpProxy("http_proxy", proxy.url());
  for (const Case& c : cases) {
    ScopedEnv noProxy("no_proxy", c.noProxy);
    // A fresh transport is made inside each ScopedEnv, so it is created under that case's no_proxy
    // value.
    auto transport = newTransport();
    std::size_t before = proxy.requestCount();
    // A direct request cannot reach the .invalid domain: it fails, and the proxy sees nothing.
    auto response = transport->roundTrip(requestFor("GET", "http://api.bm-test.invalid/x"));
    // A proxied request succeeds and a direct one fails, so success alone shows which path the
    // request took.
    EXPECT_EQ(response.has_value(), c.proxied) << c.noProxy;
    EXPECT_EQ(proxy.requestCount() - before, c.proxied ? 1u : 0u) << c.noProxy;
  }
}

TEST_P(TransportContractTest, LargeBodiesArriveWhole) {
  // 3 << 20 is 3,145,728 bytes, filled with a repeating a–z pattern so that any dropped or
  // reordered chunk changes the content.
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ScriptedServer server([&](const RecordedRequest&) { return Reply::whole(200, big); });
  auto transport = newTransport();
  auto response = transport->roundTrip(requestFor("GET", server.url("/")));
  ASSERT_THAT(response, IsOk());
  // Let the unread body pile up past the buffer limit before reading it.
  std::this_thread::sleep_for(100ms);
  // A limit one byte larger than the body lets readAll return all of it.
  auto bytes = readAll(*response->body, big.size() + 1);
  ASSERT_THAT(bytes, IsOk());
  // EXPECT_TRUE rather than EXPECT_EQ keeps a mismatch from printing two 3 MiB strings.
  EXPECT_TRUE(*bytes == big);
}

// A slow event stream, ten events 20 ms apart, is read on one thread while three other threads
// each post five bodies through the same transport. Each echo must return to the thread that sent
// it, in order, and the stream must arrive whole.
TEST_P(TransportContractTest, RequestsFromSeveralThreadsAtOnce) {
  ScriptedServer server([](const RecordedRequest& request) {
    if (request.path == "/stream") {
      std::vector<Chunk> chunks;
      for (int i = 0; i < 10; ++i) chunks.push_back({"data: " + std::to_string(i) + "\n\n", 20ms});
      return Reply::events(std::move(chunks));
    }
    return Reply::json(200, request.body);
  });
  auto transport = newTransport();
  Request streamRequest = requestFor("POST", server.url("/stream"), "{}");
  auto stream = transport->roundTrip(streamRequest);
  ASSERT_THAT(stream, IsOk());

  auto reader = std::async(std::launch::async, [&] { return readAll(*stream->body, 10000); });
  std::vector<std::future<std::string>> posters;
  for (int t = 0; t < 3; ++t) {
    posters.push_back(std::async(std::launch::async, [&, t] {
      std::string all;
      for (int i = 0; i < 5; ++i) {
        // Thread t sends 10t through 10t+4, so every body across the three threads is distinct.
        std::string body = std::to_string(t * 10 + i);
        auto response = transport->roundTrip(requestFor("POST", server.url("/echo"), body));
        if (!response) return "error: " + response.error().message();
        auto echoed = readAll(*response->body, 100);
        // A failed read appends a marker instead of stopping, so the comparison below shows where
        // the sequence broke.
        all += echoed ? *echoed + "," : "error,";
      }
      return all;
    }));
  }
  for (int t = 0; t < 3; ++t) {
    std::string want;
    for (int i = 0; i < 5; ++i) want += std::to_string(t * 10 + i) + ",";
    EXPECT_EQ(posters[t].get(), want);
  }
  auto events = reader.get();
  ASSERT_THAT(events, IsOk());
  // Each event is nine bytes while i stays a single digit, so the whole stream is 90 bytes.
  EXPECT_EQ(events->size(), 10 * std::string("data: 0\n\n").size());
}

// The second chunk arrives 20 ms after the response, once the transport has already been
// destroyed. Reading "ab" therefore depends on the body holding what it needs independently of the
// transport.
TEST_P(TransportContractTest, BodiesOutliveTheTransport) {
  ScriptedServer server([](const RecordedRequest&) { return Reply::events({{"a"}, {"b", 20ms}}); });
  auto transport = newTransport();
  auto response = transport->roundTrip(requestFor("GET", server.url("/")));
  ASSERT_THAT(response, IsOk());
  transport.reset();
  EXPECT_EQ(readAll(*response->body, 100).value(), "ab");
}

// The name generator makes each TransportKind's name the suffix of the test names, such as
// Platform/TransportContractTest.ConnectionRefused/Curl.
INSTANTIATE_TEST_SUITE_P(Platform, TransportContractTest, ::testing::ValuesIn(platformTransports()),
                         [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace bm::http
