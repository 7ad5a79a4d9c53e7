// The access token: returned as stored while valid, otherwise refreshed exactly once against
// a scripted token endpoint, with the refresh token erased from the file before it is sent.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/auth_error.h"
#include "auth/credential_store.h"
#include "lib/base/context.h"
#include "lib/os/crypto.h"
#include "tests/support/child_process.h"
#include "tests/support/env_fake.h"
#include "tests/support/matchers.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_zone.h"

namespace bm::auth {
namespace {

namespace fs = std::filesystem;
using bm::testing::ChildProcess;
using bm::testing::EnvFake;
using bm::testing::FailsWith;
using bm::testing::IsOk;
using bm::testing::RecordedRequest;
using bm::testing::Reply;
using bm::testing::ScriptedServer;
using bm::testing::TempDir;
using std::chrono::seconds;
using std::chrono::system_clock;
using ::testing::HasSubstr;
using ::testing::Not;

// Each refusal in these tests is compared against this whole text, so a change to the shared
// message has to be made there and not here.
const std::string kUnavailable(kAuthUnavailableText);
// The full busy message is this prefix followed by the lock directory's path, that is the store
// file's path plus ".lock", as lockDir() builds it.
const std::string kBusyPrefix =
    "Credential store is busy or locked after interruption. If no bm process is running, "
    "remove this empty directory and run bm login: ";
// A well-formed token answer. It is reused where only the status or the framing of the answer must
// cause a refusal: a 500, a 201, wrapped in an array, or sent twice in a row.
const std::string kGoodAnswer =
    R"({"access_token":"new-access","token_type":"Bearer","expires_in":3600,)"
    R"("refresh_token":"new-refresh"})";

// Reads the whole file in binary mode. A missing file gives an empty string, because the unopened
// stream yields the end iterator at once.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Each test gets a fresh temporary directory, with LOCALAPPDATA pointed at it, and its own
// scripted server. The members are built in declaration order, so endpoint_ and store_ must stay
// declared after env_ and server_, which they read. The `*` on create expects the store to open
// without error.
class AccessTokenTest : public ::testing::Test {
 protected:
  AccessTokenTest()
      : endpoint_(server_.url("/mcp")),
        store_(*CredentialStore::create(endpoint_, env_.lookup())) {}

  // Stores a token expiring `in` from now (none: the zero expiry) with `refresh`.
  void storeToken(std::optional<seconds> in, std::string refresh = "old refresh/+") {
    Credentials record;
    record.Endpoint = endpoint_;
    record.ClientID = "client 1";
    record.TokenURL = server_.url("/token");
    record.Token.emplace();
    record.Token->accessToken = "old-access";
    record.Token->tokenType = "Bearer";
    record.Token->refreshToken = std::move(refresh);
    // Without `in`, the expiry stays at zero. The first test shows that such a token counts as
    // valid and is returned without a refresh.
    if (in) record.Token->expiry = Timestamp::localNowPlus(in->count());
    // An ASSERT inside this void helper ends only the helper, not the test that called it.
    ASSERT_THAT(store_.save(record), IsOk());
  }

  // A background context, with no cancellation and no deadline, so only the store's own rules
  // decide the result.
  Result<std::string> accessToken() { return store_.accessToken(Context::background()); }
  std::string plaintext() const {
    // Decrypts the file with the same endpoint and directory the store uses, so tests can look at
    // the stored JSON directly. The `*` expects decryption to succeed.
    return *os::cryptCredentials(fileBytes(store_.path()), endpoint_, os::Direction::kUnprotect,
                                 store_.dir());
  }
  std::string lockDir() const { return store_.path() + ".lock"; }

  TempDir dir_;
  EnvFake env_{{"LOCALAPPDATA", dir_.path().string()}};
  ScriptedServer server_;
  std::string endpoint_;
  CredentialStore store_;
};

// Both no expiry and 15 seconds ahead count as valid. Each must leave the file byte-for-byte
// unchanged and leave no lock directory behind.
TEST_F(AccessTokenTest, AValidTokenIsReturnedWithoutRequestLockOrWrite) {
  for (std::optional<seconds> in : {std::optional<seconds>(), std::optional(seconds(15))}) {
    storeToken(in);
    const std::string before = fileBytes(store_.path());
    EXPECT_EQ(accessToken().value_or("<failed>"), "old-access");
    EXPECT_EQ(fileBytes(store_.path()), before);
    EXPECT_FALSE(fs::exists(lockDir()));
  }
  // Held by another process: a valid token is still handed out.
  auto release = store_.lock();
  ASSERT_THAT(release, IsOk());
  EXPECT_EQ(accessToken().value_or("<failed>"), "old-access");
  release->release();
  EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(AccessTokenTest, NoStoredCredentialsOrNoRefreshTokenFailsWithoutARequest) {
  EXPECT_THAT(accessToken(), FailsWith(kUnavailable));
  EXPECT_TRUE(fs::is_directory(store_.dir())) << "the directory is prepared even so";
  // A token 5 seconds from expiry is treated as expired, since the next test refreshes it while 15
  // seconds is valid. So the refresh margin lies between 5 and 15 seconds. Here an empty refresh
  // token means nothing can be sent.
  storeToken(seconds(5), "");
  const std::string before = fileBytes(store_.path());
  EXPECT_THAT(accessToken(), FailsWith(kUnavailable));
  EXPECT_EQ(fileBytes(store_.path()), before);
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_FALSE(fs::exists(lockDir()));
}

TEST_F(AccessTokenTest, AnExpiredTokenIsRefreshedOnceWithTheRefreshTokenBurntFirst) {
#if !defined(_WIN32)
  // UTC+05:30, so the local offset shows in the file. (Windows takes the zone from the
  // system's settings, not from TZ.)
  bm::testing::ScopedTimeZone zone("XST-5:30");
#endif
  // Five seconds ahead falls inside the refresh margin, so this token is refreshed.
  storeToken(seconds(5));
  std::optional<std::string> storedDuringRequest;
  // The handler takes a copy of the file while the request is still in flight. This proves the
  // refresh token was erased before the request went out.
  server_.setHandler([&](const RecordedRequest&) {
    storedDuringRequest = plaintext();
    // A lower-case "bearer" is accepted and kept as sent; the unknown "extra" member is ignored.
    return Reply::json(200, R"({"access_token":"new-access","token_type":"bearer",)"
                            R"("expires_in":3600,"refresh_token":"new-refresh","extra":[1]})");
  });
  // This time, together with the time after the call, bounds the stored expiry from both sides.
  auto before = system_clock::now();
  EXPECT_EQ(accessToken().value_or("<failed>"), "new-access");

  ASSERT_EQ(server_.requestCount(), 1u);
  const RecordedRequest request = server_.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/token");
  // The form keys come in alphabetical order. "old refresh/+" is encoded as "old+refresh%2F%2B": a
  // space becomes '+', '/' becomes %2F and '+' becomes %2B. The resource is the endpoint URL,
  // percent-encoded in the same way.
  EXPECT_EQ(request.body,
            "client_id=client+1&grant_type=refresh_token&refresh_token=old+refresh%2F%2B"
            "&resource=http%3A%2F%2F127.0.0.1%3A" +
                std::to_string(server_.port()) + "%2Fmcp");
  EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
  // No Authorization header is sent: the client is named only by client_id in the body.
  EXPECT_EQ(request.header("Authorization"), std::nullopt);

  ASSERT_TRUE(storedDuringRequest.has_value());
  // The erased record keeps the old access token; only the refresh token is gone.
  EXPECT_THAT(*storedDuringRequest, Not(HasSubstr("refresh_token")));
  EXPECT_THAT(*storedDuringRequest, HasSubstr("\"access_token\":\"old-access\""));

  const std::string saved = plaintext();
  // expires_in is not stored as such; it is turned into an absolute "expiry" written after the
  // token fields.
  EXPECT_THAT(saved, HasSubstr(R"("access_token":"new-access","token_type":"bearer",)"
                               R"("refresh_token":"new-refresh","expiry":")"));
#if !defined(_WIN32)
  // The expiry is written with the local offset of the scoped time zone, so it ends in "+05:30".
  EXPECT_THAT(saved, HasSubstr("+05:30\"}}"));
#endif
  EXPECT_THAT(saved, Not(HasSubstr("expires_in")));
  auto loaded = store_.load();
  ASSERT_THAT(loaded, IsOk());
  // expires_in 3600 must land between before+3600 and after+3600, whatever time the refresh took.
  EXPECT_GE(loaded->Token->expiry.unixSeconds, system_clock::to_time_t(before) + 3600);
  EXPECT_LE(loaded->Token->expiry.unixSeconds, system_clock::to_time_t(system_clock::now()) + 3600);
  EXPECT_FALSE(fs::exists(lockDir()));

  // Now valid: no further request.
  EXPECT_EQ(accessToken().value_or("<failed>"), "new-access");
  EXPECT_EQ(server_.requestCount(), 1u);
}

TEST_F(AccessTokenTest, AnAnswerWithoutRefreshTokenLeavesNoneStored) {
  // The token expired a minute ago.
  storeToken(seconds(-60));
  server_.setHandler([](const RecordedRequest&) {
    // The member names are matched regardless of case, and expires_in is the largest 64-bit signed
    // value, which must not overflow when added to now.
    return Reply::json(200, R"({"ACCESS_TOKEN":"new-access","Token_Type":"Bearer",)"
                            R"("expires_in":9223372036854775807})");
  });
  EXPECT_EQ(accessToken().value_or("<failed>"), "new-access");
  EXPECT_THAT(plaintext(), Not(HasSubstr("refresh_token")));
  // An absurd lifetime is recorded as a century.
  auto loaded = store_.load();
  ASSERT_THAT(loaded, IsOk());
  // More than 99 years from now shows the lifetime was capped, not wrapped around to a past time.
  EXPECT_GT(loaded->Token->expiry.unixSeconds,
            system_clock::to_time_t(system_clock::now()) + 99LL * 365 * 86400);
}

// Every refused answer leaves the file burnt, and the next call fails without a request.
TEST_F(AccessTokenTest, RefusedAnswersLeaveTheFileBurnt) {
  struct Case {
    const char* name;
    Reply reply;
  };
  // A redirect target on the same origin as the token endpoint: even that is refused rather than
  // followed.
  const std::string location = server_.url("/token2");
  const Case cases[] = {
      {"400", Reply::json(400, R"({"error":"invalid_grant"})")},
      {"500", Reply::json(500, kGoodAnswer)},
      {"201", Reply::json(201, kGoodAnswer)},
      {"302 same origin", Reply::whole(302, "", {{"Location", location}})},
      {"not JSON", Reply::json(200, "access_token=x")},
      {"an array", Reply::json(200, "[" + kGoodAnswer + "]")},
      {"empty access token", Reply::json(200, R"({"access_token":"","token_type":"Bearer",)"
                                              R"("expires_in":60})")},
      {"token type MAC", Reply::json(200, R"({"access_token":"a","token_type":"MAC",)"
                                          R"("expires_in":60})")},
      {"token type missing", Reply::json(200, R"({"access_token":"a","expires_in":60})")},
      {"expires_in missing", Reply::json(200, R"({"access_token":"a","token_type":"Bearer"})")},
      {"expires_in zero", Reply::json(200, R"({"access_token":"a","token_type":"Bearer",)"
                                           R"("expires_in":0})")},
      {"expires_in negative", Reply::json(200, R"({"access_token":"a","token_type":"Bearer",)"
                                               R"("expires_in":-5})")},
      {"expires_in a string", Reply::json(200, R"({"access_token":"a","token_type":"Bearer",)"
                                               R"("expires_in":"60"})")},
      {"expires_in a fraction", Reply::json(200, R"({"access_token":"a","token_type":"Bearer",)"
                                                 R"("expires_in":60.0})")},
      {"expires_in an exponent", Reply::json(200, R"({"access_token":"a","token_type":"Bearer",)"
                                                  R"("expires_in":6e1})")},
      {"refresh token a number", Reply::json(200, R"({"access_token":"a","token_type":"Bearer",)"
                                                  R"("expires_in":60,"refresh_token":1})")},
      // Not one JSON object as a whole, so the origin transport could not vet it.
      {"foreign answer with trailing bytes",
       Reply::json(200, R"({"access_token":"a","token_type":"Bearer","expires_in":60,)"
                        R"("issuer":"https://evil.example.test",)"
                        R"("resource":"https://evil.example.test/mcp"} x")")},
      {"two values", Reply::json(200, kGoodAnswer + kGoodAnswer)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case erased the refresh token, so each case starts from a freshly stored token
    // that is 5 seconds from expiry.
    storeToken(seconds(5));
    const std::size_t before = server_.requestCount();
    // The reply is captured by reference; `c` lives for the whole iteration, which covers both
    // calls below.
    server_.setHandler([&c](const RecordedRequest&) { return c.reply; });
    EXPECT_THAT(accessToken(), FailsWith(kUnavailable));
    // Exactly one request per refused answer: no retry is made.
    EXPECT_EQ(server_.requestCount(), before + 1);
    EXPECT_THAT(plaintext(), Not(HasSubstr("refresh_token")));
    EXPECT_THAT(plaintext(), HasSubstr("\"access_token\":\"old-access\""));
    EXPECT_FALSE(fs::exists(lockDir()));

    // The refresh token was erased before the refused request, so the second call fails without
    // sending anything.
    EXPECT_THAT(accessToken(), FailsWith(kUnavailable));
    EXPECT_EQ(server_.requestCount(), before + 1) << "a burnt file sends nothing";
  }
}

// With the lock held and the token expired, the call fails at once with the busy message naming
// the lock directory, instead of waiting.
TEST_F(AccessTokenTest, AHeldStoreLockMakesAnExpiredTokenBusy) {
  storeToken(seconds(5));
  auto release = store_.lock();
  ASSERT_THAT(release, IsOk());
  auto token = accessToken();
  EXPECT_THAT(token, FailsWith(kBusyPrefix + lockDir()));
  release->release();
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_THAT(plaintext(), HasSubstr("refresh_token")) << "nothing was burnt";
}

// Many processes find the token expired at once: one refresh request in all, and each gets
// either the new token or the busy message.
TEST_F(AccessTokenTest, ManyProcessesShareOneRefresh) {
  storeToken(seconds(5));
  server_.setHandler([](const RecordedRequest&) {
    // The 300 ms delay keeps the winner's refresh in flight while the other processes reach the
    // lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return Reply::json(200, kGoodAnswer);
  });
  // The stress script sets BM_STRESS_PROCESSES to race more of them.
  const char* stress = std::getenv("BM_STRESS_PROCESSES");
  const int processes = stress ? std::atoi(stress) : 8;
  // A file-based signal that every child waits on, so that all of them look at the token at the
  // same moment.
  bm::testing::StartingGun gun(dir_ / "go");
  std::vector<ChildProcess> children;
  for (int i = 0; i < processes; ++i) {
    // Each child runs the helper with the store directory, the endpoint, its own ready file and
    // the gun's path.
    children.emplace_back(std::vector<std::string>{
        BM_HELPER_token_helper, dir_.path().string(), endpoint_,
        (dir_ / ("ready" + std::to_string(i))).string(), gun.path().string()});
  }
  // Firing only after every ready file exists makes all children race, instead of the early ones
  // finishing alone.
  for (int i = 0; i < processes; ++i) {
    ASSERT_TRUE(bm::testing::waitForFile(dir_ / ("ready" + std::to_string(i))));
  }
  gun.fire();
  int gotToken = 0;
  // Exit status 0 means the child printed the new token; any other status must come with exactly
  // the busy message.
  for (auto& child : children) {
    int status = child.wait();
    if (status == 0) {
      ++gotToken;
      EXPECT_EQ(child.output(), "new-access\n");
    } else {
      EXPECT_EQ(child.output(), kBusyPrefix + lockDir() + "\n");
    }
  }
  EXPECT_GE(gotToken, 1);
  // However many children run, only one refresh request reaches the server.
  EXPECT_EQ(server_.requestCount(), 1u);
  std::printf(
      "processes racing on an expired token: %d; refresh requests: %zu; new token: %d; "
      "busy: %d\n",
      processes, server_.requestCount(), gotToken, processes - gotToken);
  // The token the winner stored is valid for this process too, so no further refresh is needed.
  EXPECT_EQ(accessToken().value_or("<failed>"), "new-access");
}

}  // namespace
}  // namespace bm::auth
