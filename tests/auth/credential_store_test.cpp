// The credential store: where it lives, the record format and its acceptance rules, the
// store lock (across processes and after a crash) and saving that survives being killed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/app_data_dir.h"
#include "auth/auth_error.h"
#include "auth/credential_store.h"
#include "lib/os/crypto.h"
#include "lib/os/files.h"
#include "tests/auth/helper_store.h"
#include "tests/support/child_process.h"
#include "tests/support/env_fake.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace bm::auth {
namespace {

namespace fs = std::filesystem;
using bm::testing::ChildProcess;
using bm::testing::EnvFake;
using bm::testing::FailsWith;
using bm::testing::IsOk;
using bm::testing::TempDir;
using std::chrono::seconds;
using std::chrono::system_clock;

// Most refusals in these tests are checked against this one text, so a missing file, a bad record
// and an unusable directory cannot be told apart by message, only by the case that causes them.
const std::string kUnavailable(kAuthUnavailableText);
const std::string kEndpoint = "https://mcp.example.test/mcp";
const std::string kTokenUrl = "https://mcp.example.test/oauth/token";
// The busy error is this prefix followed by the lock directory's path, so the tests append lockDir
// and check that the message ends with the exact directory a user would be told to remove.
const std::string kBusyPrefix =
    "Credential store is busy or locked after interruption. If no bm process is running, "
    "remove this empty directory and run bm login: ";

// Builds a store for the endpoint rooted at the temporary directory; the helper's result is
// dereferenced directly, so every test assumes building a store succeeds.
CredentialStore storeIn(const TempDir& dir, const std::string& endpoint = kEndpoint) {
  return *bm::testing::storeIn(dir.path().string(), endpoint);
}

// The smallest record load accepts: the endpoint equals kEndpoint, the client ID and access token
// are not empty, and the token URL shares the endpoint's scheme, host and port.
Credentials sampleRecord() {
  Credentials record;
  record.Endpoint = kEndpoint;
  record.ClientID = "client-1";
  record.TokenURL = kTokenUrl;
  record.Token.emplace();
  record.Token->accessToken = "access-secret";
  return record;
}

// Stores `plaintext` as the store's credential file, protected as save would.
void writePlaintext(const CredentialStore& store, std::string_view plaintext) {
  // prepare creates the store directory first; without it the ofstream below would fail to open
  // and write nothing, and no error would be raised.
  ASSERT_THAT(store.prepare(), IsOk());
  auto sealed =
      os::cryptCredentials(plaintext, store.endpoint(), os::Direction::kProtect, store.dir());
  ASSERT_THAT(sealed, IsOk());
  // Writing straight to the path skips save's temporary file and its checks, so load can be fed
  // plaintext that save itself would never produce.
  std::ofstream(store.path(), std::ios::binary | std::ios::trunc) << *sealed;
}

// A missing or unreadable file yields an empty string, because the failed stream simply supplies
// no characters.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Unprotects with the same endpoint and directory that sealing used; on failure it returns a
// marker string, so a comparison fails with a readable value instead of stopping the test.
std::string readPlaintext(const CredentialStore& store) {
  std::string sealed = readFile(store.path());
  auto plain =
      os::cryptCredentials(sealed, store.endpoint(), os::Direction::kUnprotect, store.dir());
  return plain ? *plain : "<unreadable>";
}

// Names starting with ".credentials-" are save's temporary files, as the leftover test builds
// them; every endpoint's are listed, not just this store's.
std::vector<std::string> tempFiles(const CredentialStore& store) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(store.dir())) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".credentials-")) names.push_back(name);
  }
  return names;
}

// Sets both access and modification time to now minus age; for example, seconds(1000) puts the
// time about 16.7 minutes back, past the fifteen-minute line the lock takeover tests probe.
void setAge(const std::string& path, seconds age) {
  auto then = system_clock::now() - age;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(then.time_since_epoch()).count();
  timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                       {ns / 1'000'000'000, ns % 1'000'000'000}};
  // AT_SYMLINK_NOFOLLOW dates the path itself rather than anything a link there points to.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// --- where the store lives -----------------------------------------------------------

TEST(CredentialDir, PosixRule) {
  // One environment per case; a nullopt dir means the lookup must fail with kUnavailable.
  struct Case {
    const char* localAppData;
    const char* xdg;
    const char* home;
    std::optional<std::string> dir;
  };
  // The rows show the POSIX order. A set LOCALAPPDATA wins but must be absolute, and a relative or
  // Windows value fails with no fallback. Next comes an absolute XDG_DATA_HOME, then an absolute
  // HOME plus .local/share. Empty counts as unset, and "." , ".." and doubled or trailing slashes
  // are normalised away.
  const Case cases[] = {
      {"/data/local", "/xdg", "/home/u", "/data/local/brindlemoor/cli"},
      {"/data//local/./x/../", "", "", "/data/local/brindlemoor/cli"},
      {"relative/dir", "/xdg", "/home/u", std::nullopt},  // set but unusable: no fallback
      {"C:\\Users\\u", "/xdg", "/home/u", std::nullopt},
      {"", "/xdg/share", "/home/u", "/xdg/share/brindlemoor/cli"},
      {"", "xdg/relative", "/home/u", "/home/u/.local/share/brindlemoor/cli"},
      {"", "", "/home/u/", "/home/u/.local/share/brindlemoor/cli"},
      {"", "", "home/u", std::nullopt},
      {"", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh fake per case keeps one row's variables from leaking into the next.
    EnvFake env{{"LOCALAPPDATA", c.localAppData}, {"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}};
    auto dir = credentialDirFromEnv(env.lookup(), PathStyle::kPosix);
    SCOPED_TRACE(std::string(c.localAppData) + "|" + c.xdg + "|" + c.home);
    if (c.dir) {
      EXPECT_THAT(dir, IsOk());
      EXPECT_EQ(dir.value_or(""), *c.dir);
    } else {
      EXPECT_THAT(dir, FailsWith(kUnavailable));
    }
  }
}

TEST(CredentialDir, WindowsRule) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"C:\\Users\\u\\AppData\\Local", "C:\\Users\\u\\AppData\\Local\\brindlemoor\\cli"},
      {"c:/Users/u/AppData/Local/", "c:\\Users\\u\\AppData\\Local\\brindlemoor\\cli"},
      {"D:\\a\\.\\b\\..\\c", "D:\\a\\c\\brindlemoor\\cli"},
      {"\\\\server\\share\\u", "\\\\server\\share\\u\\brindlemoor\\cli"},
      {"//server/share", "\\\\server\\share\\brindlemoor\\cli"},
      {"C:", std::nullopt},
      {"C:relative", std::nullopt},
      {"\\Users\\u", std::nullopt},
      {"/home/u", std::nullopt},
      {"relative", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    // The fallbacks of POSIX do not exist on Windows.
    EnvFake env{{"LOCALAPPDATA", value}, {"HOME", "C:\\home"}, {"XDG_DATA_HOME", "C:\\x"}};
    auto dir = credentialDirFromEnv(env.lookup(), PathStyle::kWindows);
    SCOPED_TRACE(value);
    if (expected) {
      EXPECT_EQ(dir.value_or("<failed>"), *expected);
    } else {
      EXPECT_THAT(dir, FailsWith(kUnavailable));
    }
  }
}

// Making a store only computes paths; the directory is created later, by prepare or save.
TEST(CredentialStore, CreateTouchesNothingAndNamesOneFilePerEndpoint) {
  TempDir dir;
  CredentialStore store = storeIn(dir);
  EXPECT_EQ(store.dir(), (dir / "brindlemoor" / "cli").string());
  EXPECT_FALSE(fs::exists(store.dir()));
  // SHA-256 of the endpoint's bytes.
  EXPECT_EQ(fs::path(storeIn(dir, "abc").path()).filename(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.json");
  // These endpoints differ only in host case and a trailing slash, yet each gets its own name, so
  // the endpoint bytes are hashed exactly as given, with no URL normalisation.
  std::vector<std::string> names;
  for (const char* endpoint : {"https://mcp.example.test/mcp", "https://MCP.example.test/mcp",
                               "https://mcp.example.test/mcp/"}) {
    std::string name = fs::path(storeIn(dir, endpoint).path()).filename();
    // 69 is 64 hex digits of the digest plus the five characters of ".json".
    EXPECT_EQ(name.size(), 69u);
    EXPECT_THAT(names, ::testing::Not(::testing::Contains(name)));
    names.push_back(name);
  }
}

// --- times and validity ---------------------------------------------------------------

TEST(TokenRecord, ExpiresTenSecondsEarly) {
  auto now = system_clock::now();
  // A nullopt offset leaves the expiry at its zero value, which the first check treats as never
  // expiring.
  auto tokenExpiringIn = [now](std::optional<seconds> in) {
    TokenRecord token;
    token.accessToken = "a";
    if (in) token.expiry = Timestamp::local(now + *in);
    return token;
  };
  EXPECT_TRUE(tokenExpiringIn(std::nullopt).valid(now)) << "the zero expiry never expires";
  // A token is valid only while at least ten seconds remain: 15 s and exactly 10 s pass, 5 s and
  // an hour ago fail.
  EXPECT_TRUE(tokenExpiringIn(seconds(15)).valid(now));
  EXPECT_TRUE(tokenExpiringIn(seconds(10)).valid(now));
  EXPECT_FALSE(tokenExpiringIn(seconds(5)).valid(now));
  EXPECT_FALSE(tokenExpiringIn(seconds(-3600)).valid(now));
  // An empty access token makes the token invalid even when it never expires.
  TokenRecord empty = tokenExpiringIn(std::nullopt);
  empty.accessToken.clear();
  EXPECT_FALSE(empty.valid(now));

  // The ends of the RFC 3339 range compare without overflow.
  auto tokenExpiringAt = [](const char* text) {
    TokenRecord token;
    token.accessToken = "a";
    token.expiry = *Timestamp::parseRfc3339(text);
    return token;
  };
  // A +23:59 offset puts this instant almost a day before 0000-01-01 UTC, and -23:59 on the next
  // line puts that one almost a day after the end of 9999; both compare with the ten-second margin
  // without wrapping.
  EXPECT_FALSE(tokenExpiringAt("0000-01-01T00:00:00+23:59").valid(now));
  EXPECT_TRUE(tokenExpiringAt("9999-12-31T23:59:59.999999999-23:59").valid(now));
  TokenRecord lowest = tokenExpiringAt("2000-01-01T00:00:00Z");
  // Forcing the seconds to the int64 minimum checks that applying the margin cannot overflow into
  // a far-future time.
  lowest.expiry.unixSeconds = std::numeric_limits<std::int64_t>::min();
  EXPECT_FALSE(lowest.valid(now));
}

// --- the file format ------------------------------------------------------------------

TEST(CredentialStore, SavesTheExactCompactFormat) {
  TempDir dir;
  CredentialStore store = storeIn(dir);
  Credentials record = sampleRecord();
  record.ClientID = "a<b>&c\xff";
  record.Token->tokenType = "Bearer";
  record.Token->refreshToken = "refresh-secret";
  // Written back as ".12+01:00": trailing fraction zeros are dropped and the original offset is
  // kept rather than converted to UTC.
  record.Token->expiry = *Timestamp::parseRfc3339("2030-01-02T03:04:05.120+01:00");
  record.Token->expiresIn = 3600;
  ASSERT_THAT(store.save(record), IsOk());
  // Key order is fixed: Endpoint, ClientID, TokenURL, Token, and inside Token access_token,
  // token_type, refresh_token, expiry, expires_in, with no whitespace.
  EXPECT_EQ(readPlaintext(store),
            "{\"Endpoint\":\"https://mcp.example.test/mcp\",\"ClientID\":\"a\\u003cb\\u003e"
            "\\u0026c\\ufffd\",\"TokenURL\":\"https://mcp.example.test/oauth/token\",\"Token\":{"
            "\"access_token\":\"access-secret\",\"token_type\":\"Bearer\",\"refresh_token\":"
            "\"refresh-secret\",\"expiry\":\"2030-01-02T03:04:05.12+01:00\",\"expires_in\":3600}}");

  // Secrets never appear in the file itself.
  std::ifstream in(store.path(), std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), {});
  // "client" and "Endpoint" are plain substrings of the record, so their absence shows the stored
  // bytes are the protected form, not readable JSON.
  for (const char* secret : {"access-secret", "refresh-secret", "client", "Endpoint"}) {
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
  }
  struct stat st {};
  ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // With the fields emptied, token_type, refresh_token and expires_in are left out, while
  // access_token and expiry stay, the zero timestamp being written as 0001-01-01T00:00:00Z.
  record.Token->tokenType.clear();
  record.Token->refreshToken.clear();
  record.Token->expiry = Timestamp{};
  record.Token->expiresIn = 0;
  record.Token->accessToken.clear();
  ASSERT_THAT(store.save(record), IsOk());
  EXPECT_THAT(readPlaintext(store), ::testing::EndsWith(",\"Token\":{\"access_token\":\"\","
                                                        "\"expiry\":\"0001-01-01T00:00:00Z\"}}"));
  // Without a token the record is still saved, as "Token":null.
  record.Token.reset();
  ASSERT_THAT(store.save(record), IsOk());
  EXPECT_THAT(readPlaintext(store), ::testing::EndsWith(",\"Token\":null}"));
}

TEST(CredentialStore, LoadsWhatItSaved) {
  TempDir dir;
  CredentialStore store = storeIn(dir);
  Credentials record = sampleRecord();
  record.Token->refreshToken = "r";
  record.Token->tokenType = "bearer";
  // Load does not check validity, so an expired token and a negative expires_in come back as
  // saved.
  record.Token->expiry = Timestamp::localNowPlus(-60);  // expired tokens load too
  record.Token->expiresIn = -5;
  ASSERT_THAT(store.save(record), IsOk());
  auto loaded = store.load();
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->ClientID, "client-1");
  EXPECT_EQ(loaded->Token->refreshToken, "r");
  EXPECT_EQ(loaded->Token->tokenType, "bearer");
  // Expiry is compared through its RFC 3339 text, which holds the offset and the fraction.
  EXPECT_EQ(loaded->Token->expiry.toRfc3339(), record.Token->expiry.toRfc3339());
  EXPECT_EQ(loaded->Token->expiresIn, -5);
  // A completed save leaves no temporary file behind.
  EXPECT_TRUE(tempFiles(store).empty());
}

// What save accepts, load reads back: the size limit of loading applies to the protected
// form, which is larger than the plaintext. A refused save leaves the previous file as it was.
TEST(CredentialStore, SavesOnlyWhatLoadCanReadBack) {
  TempDir dir;
  CredentialStore store = storeIn(dir);
  Credentials record = sampleRecord();
  ASSERT_THAT(store.save(record), IsOk());
  // The access token is all 'a', which needs no escaping, so each extra character adds one byte of
  // plaintext; plainOverhead is every other plaintext byte.
  const std::size_t plainOverhead = readPlaintext(store).size() - record.Token->accessToken.size();
  // sealedOverhead is what protection adds on top of the plaintext; the first case checks that it
  // stays the same at a much larger size.
  const std::size_t sealedOverhead = fs::file_size(store.path()) - readPlaintext(store).size();
  const std::size_t limit = os::kMaxCredentialBytes;
  struct Case {
    const char* name;
    std::size_t sealedSize;
    bool saves;
  };
  // The limit applies to the protected file: a plaintext of exactly the limit seals to limit +
  // sealedOverhead bytes and is refused.
  const Case cases[] = {
      {"protected form at the limit", limit, true},
      {"protected form one byte over", limit + 1, false},
      {"plaintext at the limit", limit + sealedOverhead, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept so that a refused save can be checked to leave the earlier file byte for byte.
    const std::string before = readFile(store.path());
    // For sealedSize = limit the token has limit - sealedOverhead - plainOverhead characters, so
    // the plaintext is limit - sealedOverhead bytes and the sealed file is exactly limit.
    record.Token->accessToken.assign(c.sealedSize - sealedOverhead - plainOverhead, 'a');
    if (c.saves) {
      ASSERT_THAT(store.save(record), IsOk());
      EXPECT_EQ(fs::file_size(store.path()), c.sealedSize);
      auto loaded = store.load();
      ASSERT_THAT(loaded, IsOk());
      EXPECT_EQ(loaded->Token->accessToken, record.Token->accessToken);
    } else {
      EXPECT_THAT(store.save(record), FailsWith(kUnavailable));
      EXPECT_TRUE(readFile(store.path()) == before) << "the previous file was replaced";
    }
    // Temporary files are gone after a refused save as well as after a successful one.
    EXPECT_THAT(tempFiles(store), ::testing::IsEmpty());
  }
}

TEST(CredentialStore, LoadAppliesEveryAcceptanceRule) {
  // Both fragments end in a comma, so cases splice them before the Token member.
  const std::string head = R"({"Endpoint":"https://mcp.example.test/mcp","ClientID":"c",)";
  const std::string url = R"("TokenURL":"https://mcp.example.test/token",)";
  struct Case {
    const char* name;
    std::string plaintext;
    bool loads;
  };
  // Keys match without regard to case, unknown keys are ignored and null leaves a field empty.
  // Refused: a missing or null token, an empty access token or client ID, an endpoint that is not
  // byte-equal, or a token URL that differs in scheme, host or port or has user info or a
  // fragment.
  const Case cases[] = {
      {"minimal", head + url + R"("Token":{"access_token":"a"}})", true},
      {"extra and odd-case keys",
       R"({"endpoint":"https://mcp.example.test/mcp","CLIENTID":"c","Extra":[1,{}],)"
       R"("tokenurl":"https://mcp.example.test/token","TOKEN":{"Access_Token":"a",)"
       R"("EXPIRES_IN":5,"x":null}})",
       true},
      {"nulls leave fields empty",
       head + url +
           R"("Token":{"access_token":"a","expiry":null,)"
           R"("expires_in":null,"token_type":null}})",
       true},
      {"expiry at the low end of RFC 3339",
       head + url + R"("Token":{"access_token":"a","expiry":"0000-01-01T00:00:00+23:59"}})", true},
      {"expiry at the high end of RFC 3339",
       head + url +
           R"("Token":{"access_token":"a","expiry":"9999-12-31T23:59:59.999999999-23:59"}})",
       true},
      {"token null", head + url + R"("Token":null})", false},
      {"token missing", head + url.substr(0, url.size() - 1) + "}", false},
      {"access token empty", head + url + R"("Token":{"access_token":""}})", false},
      {"client id empty",
       R"({"Endpoint":"https://mcp.example.test/mcp","ClientID":"",)" + url +
           R"("Token":{"access_token":"a"}})",
       false},
      {"other endpoint",
       R"({"Endpoint":"https://mcp.example.test/mcp/","ClientID":"c",)" + url +
           R"("Token":{"access_token":"a"}})",
       false},
      {"token url other host",
       head + R"("TokenURL":"https://evil.example.test/token","Token":{"access_token":"a"}})",
       false},
      {"token url other port",
       head + R"("TokenURL":"https://mcp.example.test:8443/t","Token":{"access_token":"a"}})",
       false},
      {"token url other scheme",
       head + R"("TokenURL":"http://mcp.example.test/token","Token":{"access_token":"a"}})", false},
      {"token url user info",
       head + R"("TokenURL":"https://u@mcp.example.test/t","Token":{"access_token":"a"}})", false},
      {"token url fragment",
       head + R"("TokenURL":"https://mcp.example.test/t#f","Token":{"access_token":"a"}})", false},
      {"client id a number",
       R"({"Endpoint":"https://mcp.example.test/mcp","ClientID":5,)" + url +
           R"("Token":{"access_token":"a"}})",
       false},
      {"token a string", head + url + R"("Token":"a"})", false},
      {"access token a number", head + url + R"("Token":{"access_token":1}})", false},
      {"expiry a number", head + url + R"("Token":{"access_token":"a","expiry":0}})", false},
      {"expiry not RFC 3339",
       head + url + R"("Token":{"access_token":"a","expiry":"2030-01-01 00:00:00"}})", false},
      {"expires_in a string", head + url + R"("Token":{"access_token":"a","expires_in":"5"}})",
       false},
      {"expires_in a fraction", head + url + R"("Token":{"access_token":"a","expires_in":5.0}})",
       false},
      {"expires_in an exponent", head + url + R"("Token":{"access_token":"a","expires_in":5e2}})",
       false},
      {"expires_in too big",
       head + url + R"("Token":{"access_token":"a","expires_in":9223372036854775808}})", false},
      {"not JSON", head, false},
      {"an array", "[1]", false},
  };
  // One store serves every case; writePlaintext overwrites the file each time.
  TempDir dir;
  CredentialStore store = storeIn(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writePlaintext(store, c.plaintext);
    if (c.loads) {
      EXPECT_THAT(store.load(), IsOk());
    } else {
      EXPECT_THAT(store.load(), FailsWith(kUnavailable));
    }
  }
}

TEST(CredentialStore, LoadRefusesFilesThatAreNotThisEndpointsRegularFile) {
  TempDir dir;
  CredentialStore store = storeIn(dir);
  EXPECT_THAT(store.load(), FailsWith(kUnavailable)) << "missing";
  ASSERT_THAT(store.save(sampleRecord()), IsOk());
  ASSERT_THAT(store.load(), IsOk());

  // A file copied from another endpoint's name does not unprotect under this one.
  CredentialStore other = storeIn(dir, "https://mcp.example.test/mcp2");
  // The copy fails under another endpoint because protection is bound to the endpoint it was
  // sealed for.
  fs::copy_file(store.path(), other.path());
  EXPECT_THAT(other.load(), FailsWith(kUnavailable));

  // A link, even to a good file, is refused.
  fs::rename(store.path(), store.path() + ".real");
  // A link at the credential path is refused even though its target is this endpoint's good file.
  fs::create_symlink(store.path() + ".real", store.path());
  EXPECT_THAT(store.load(), FailsWith(kUnavailable));
  fs::remove(store.path());
  // A directory at the credential path is refused the same way.
  fs::create_directory(store.path());
  EXPECT_THAT(store.load(), FailsWith(kUnavailable));
}

TEST(CredentialStore, SaveRemovesTemporaryFilesLeftByADeadSaveOfThisEndpointOnly) {
  TempDir dir;
  CredentialStore store = storeIn(dir);
  CredentialStore other = storeIn(dir, "https://other.example.test/mcp");
  ASSERT_THAT(store.prepare(), IsOk());
  // A temporary name is ".credentials-", the file name's hash stem, a dash and a suffix; the stem
  // ties each leftover to one endpoint.
  auto sealedName = [](const CredentialStore& s) {
    return ".credentials-" + fs::path(s.path()).stem().string() + "-deadbeef";
  };
  std::ofstream(fs::path(store.dir()) / sealedName(store)) << "left over";
  std::ofstream(fs::path(store.dir()) / sealedName(other)) << "in use by another save";
  // Save removes this endpoint's leftover, though it was just written, and keeps the other
  // endpoint's, whose save it cannot tell from a live one.
  ASSERT_THAT(store.save(sampleRecord()), IsOk());
  EXPECT_THAT(tempFiles(store), ::testing::ElementsAre(sealedName(other)));
}

TEST(CredentialStore, SaveFailsCleanlyWhenTheDirectoryIsUnusable) {
  TempDir dir;
  fs::create_directories(dir / "brindlemoor");
  // A regular file where the store directory belongs makes both save and lock fail.
  std::ofstream(dir / "brindlemoor" / "cli") << "a file, not a directory";
  EXPECT_THAT(storeIn(dir).save(sampleRecord()), FailsWith(kUnavailable));
  EXPECT_THAT(storeIn(dir).lock(), FailsWith(kUnavailable));

  // A directory that others can write, or a link to one's own directory, is refused too.
  fs::remove(dir / "brindlemoor" / "cli");
  fs::create_directory(dir / "elsewhere");
  // The store directory replaced by a link to another directory is refused before anything is
  // written at the target.
  fs::create_directory_symlink(dir / "elsewhere", dir / "brindlemoor" / "cli");
  EXPECT_THAT(storeIn(dir).save(sampleRecord()), FailsWith(kUnavailable));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  fs::remove(dir / "brindlemoor" / "cli");
  ASSERT_THAT(storeIn(dir).prepare(), IsOk());
  // Once the directory is group-writable, save and lock both refuse it.
  ASSERT_EQ(::chmod((dir / "brindlemoor" / "cli").c_str(), 0770), 0);
  EXPECT_THAT(storeIn(dir).save(sampleRecord()), FailsWith(kUnavailable));
  EXPECT_THAT(storeIn(dir).lock(), FailsWith(kUnavailable));
}

// --- the store lock -------------------------------------------------------------------

TEST(StoreLock, IsExclusiveEvenWithinOneProcessAndNamesItsDirectory) {
  TempDir dir;
  CredentialStore store = storeIn(dir);
  const std::string lockDir = store.path() + ".lock";
  // The lock is a directory next to the credential file, named after it plus ".lock".
  auto release = store.lock();
  ASSERT_THAT(release, IsOk());
  EXPECT_TRUE(fs::is_directory(lockDir));
  // A second store object in the same process is refused too, with kind kStoreBusy and the lock
  // directory in the message.
  auto second = storeIn(dir).lock();
  EXPECT_THAT(second, FailsWith(kBusyPrefix + lockDir));
  EXPECT_EQ(second.error().kind(), ErrorKind::kStoreBusy);
  EXPECT_THAT(storeIn(dir, "https://mcp.example.test/other").lock(), IsOk())
      << "another endpoint has its own lock";
  // Releasing removes the directory, so the next lock call succeeds.
  release->release();
  EXPECT_FALSE(fs::exists(lockDir));
  {
    // The lock goes out of scope without release; the check below shows the directory is removed
    // anyway.
    auto again = store.lock();
    EXPECT_THAT(again, IsOk());
  }
  EXPECT_FALSE(fs::exists(lockDir)) << "a dropped lock is given back";
}

TEST(StoreLock, TakesOverOnlyAnEmptyDirectoryOlderThanFifteenMinutes) {
  struct Case {
    const char* name;
    seconds age;
    bool directory;
    bool holdsAFile;
    bool taken;
  };
  // The rows straddle 900 seconds: 899 stays busy, 901 is taken. A directory with a file in it, or
  // a plain file, stays busy at any age.
  const Case cases[] = {
      {"fresh", seconds(0), true, false, false},
      {"just under", seconds(899), true, false, false},
      {"just over", seconds(901), true, false, true},
      {"old", seconds(86400), true, false, true},
      {"old but not empty", seconds(86400), true, true, false},
      {"plain file", seconds(86400), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CredentialStore store = storeIn(dir);
    ASSERT_THAT(store.prepare(), IsOk());
    const std::string lockDir = store.path() + ".lock";
    if (c.directory) {
      fs::create_directory(lockDir);
      if (c.holdsAFile) std::ofstream(lockDir + "/x") << "x";
    } else {
      std::ofstream(lockDir) << "x";
    }
    setAge(lockDir, c.age);
    auto release = store.lock();
    if (!c.taken) {
      EXPECT_THAT(release, FailsWith(kBusyPrefix + lockDir));
      continue;
    }
    ASSERT_THAT(release, IsOk());
    // The taken-over lock has a recent time, so it does not look stale to the very next caller.
    EXPECT_LT(system_clock::now() - os::inspectPath(lockDir)->modified, seconds(60))
        << "the lock was made afresh";
    release->release();
    EXPECT_FALSE(fs::exists(lockDir));
  }
}

// A link planted where the takeover's own lock file goes is not followed: the stale lock
// stays busy and nothing is created at the link's target.
TEST(StoreLock, APlantedLinkAtTheTakeoverLockIsNotFollowed) {
  TempDir dir;
  CredentialStore store = storeIn(dir);
  ASSERT_THAT(store.prepare(), IsOk());
  const std::string lockDir = store.path() + ".lock";
  fs::create_directory(lockDir);
  setAge(lockDir, seconds(1000));
  // During takeover the lock writes a file at lockDir plus "-takeover"; with a link there, lock
  // reports busy and creates nothing at the link's target.
  fs::create_symlink(dir / "planted", lockDir + "-takeover");
  EXPECT_THAT(store.lock(), FailsWith(kBusyPrefix + lockDir));
  EXPECT_FALSE(fs::exists(dir / "planted"));
}

TEST(StoreLock, ALateReleaseDoesNotRemoveTheLockOfTheProcessThatTookOver) {
  TempDir dir;
  CredentialStore store = storeIn(dir);
  const std::string lockDir = store.path() + ".lock";
  auto slow = store.lock();
  ASSERT_THAT(slow, IsOk());
  // Ageing the held lock makes it stale while its holder still has it, so the next call takes it
  // over.
  setAge(lockDir, seconds(1000));  // the holder has been stuck for too long
  auto taker = store.lock();
  ASSERT_THAT(taker, IsOk());
  // The slow holder's late release must leave the taker's directory in place; release tells its
  // own lock from the one that replaced it.
  slow->release();
  EXPECT_TRUE(fs::is_directory(lockDir));
  EXPECT_THAT(store.lock(), FailsWith(kBusyPrefix + lockDir));
  taker->release();
  EXPECT_FALSE(fs::exists(lockDir));
}

// Many processes try the lock at the same moment: exactly one gets it, every other one is
// told it is busy. Run on a fresh lock and on a stale one, where a careless takeover (remove,
// then create) lets two processes through now and then; the stale case is run several times
// to give such a fault a fair chance to show.
void raceForTheLock(bool stale) {
  TempDir dir;
  CredentialStore store = storeIn(dir);
  ASSERT_THAT(store.prepare(), IsOk());
  const std::string lockDir = store.path() + ".lock";
  if (stale) {
    fs::create_directory(lockDir);
    setAge(lockDir, seconds(1000));
  }
  // Each child runs the lock helper, which exits 0 printing "won" or exits 1 printing the busy
  // message.
  constexpr int kProcesses = 12;
  bm::testing::StartingGun gun(dir / "go");
  std::vector<ChildProcess> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.emplace_back(std::vector<std::string>{
        BM_HELPER_store_lock_helper, dir.path().string(), kEndpoint,
        (dir / ("ready" + std::to_string(i))).string(), gun.path().string(), "1500"});
    ASSERT_TRUE(children.back().started());
  }
  // Firing only after every child has written its ready file makes all of them try the lock at
  // nearly the same moment.
  for (int i = 0; i < kProcesses; ++i) {
    ASSERT_TRUE(bm::testing::waitForFile(dir / ("ready" + std::to_string(i))));
  }
  gun.fire();
  int winners = 0;
  for (auto& child : children) {
    int status = child.wait();
    if (status == 0) {
      ++winners;
      EXPECT_EQ(child.output(), "won\n");
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(child.output(), kBusyPrefix + lockDir + "\n");
    }
  }
  // Exactly one child may win, whether the lock started fresh or stale.
  EXPECT_EQ(winners, 1);
  EXPECT_FALSE(fs::exists(lockDir)) << "the winner released it";
}

TEST(StoreLock, ExactlyOneOfManyProcessesTakesAFreshLock) { raceForTheLock(false); }
TEST(StoreLock, ExactlyOneOfManyProcessesTakesOverAStaleLock) {
  // A takeover that removes and then recreates the lock lets two children in only now and then, so
  // the stale case runs three times.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    raceForTheLock(true);
  }
}

// --- saving while being killed --------------------------------------------------------

TEST(CredentialStore, AKilledSaveLeavesTheWholeOldOrTheWholeNewRecord) {
  TempDir dir;
  CredentialStore store = storeIn(dir);
  Credentials first = sampleRecord();
  ASSERT_THAT(store.save(first), IsOk());
  std::mt19937 random(std::random_device{}());
  // A random delay of 0 to 20 ms after ready lands the kill at varying points inside the save.
  std::uniform_int_distribution<int> delayUs(0, 20000);
  int leftovers = 0;
  // The stress script sets BM_STRESS_ROUNDS to kill many more saves.
  const char* stress = std::getenv("BM_STRESS_ROUNDS");
  // A value that is not a number makes atoi return 0, so no rounds run.
  const int rounds = stress ? std::atoi(stress) : 50;
  for (int i = 0; i < rounds; ++i) {
    SCOPED_TRACE(i);
    const fs::path ready = dir / ("ready" + std::to_string(i));
    ChildProcess saver(
        {BM_HELPER_save_crash_helper, dir.path().string(), kEndpoint, kTokenUrl, ready.string()});
    ASSERT_TRUE(saver.started());
    ASSERT_TRUE(bm::testing::waitForFile(ready));
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
    saver.kill();
    EXPECT_EQ(saver.wait(), bm::testing::kKilledStatus);

    // Load must succeed after every kill: the file is never left partly written.
    auto loaded = store.load();
    ASSERT_THAT(loaded, IsOk());
    const std::string& token = loaded->Token->accessToken;
    // Either old token is accepted, but then the client ID must not be the new record's; otherwise
    // every field must be the new record's, so no mix of old and new fields is allowed.
    if (token == "token-a" || token == "access-secret") {
      EXPECT_NE(loaded->ClientID, "client-b-with-a-longer-name");
    } else {
      EXPECT_EQ(token, std::string(3000, 'b'));
      EXPECT_EQ(loaded->ClientID, "client-b-with-a-longer-name");
    }
    // A kill may leave temporary files; they are counted, and the next save must remove them all.
    leftovers += static_cast<int>(tempFiles(store).size());
    ASSERT_THAT(store.save(first), IsOk());
    EXPECT_THAT(tempFiles(store), ::testing::IsEmpty());
  }
  // The count goes into the test report and the console, so stress runs show how often kills left
  // files behind.
  RecordProperty("leftover temporary files", leftovers);
  std::printf(
      "killed saves: %d; each left the whole old or the whole new record; temporary "
      "files left by a kill: %d, all gone after the next save\n",
      rounds, leftovers);
}

}  // namespace
}  // namespace bm::auth
