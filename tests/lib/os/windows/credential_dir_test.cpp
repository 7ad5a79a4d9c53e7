// The credential store over the Windows half: where it lives under LOCALAPPDATA, and a record
// saved, loaded and locked through the real Windows calls.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/app_data_dir.h"
#include "auth/auth_error.h"
#include "auth/credential_store.h"
#include "tests/support/env_fake.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace bm::auth {
namespace {

namespace fs = std::filesystem;
using bm::testing::EnvFake;
using bm::testing::FailsWith;
using bm::testing::IsOk;
using bm::testing::TempDir;

// Every refusal in this file is matched against this one text.
const std::string kUnavailable(kAuthUnavailableText);
const std::string kEndpoint = "https://mcp.example.test/mcp";

// Converts the path to UTF-8 bytes in a std::string, the form the fake environment takes and the
// form the store's path() is read back in through fs::u8path.
std::string text(const fs::path& path) {
  auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

TEST(CredentialDir, LocalAppDataMustBeAWindowsAbsolutePath) {
  EXPECT_EQ(nativePathStyle(), PathStyle::kWindows);
  // Forward slashes come out as backslashes, and "brindlemoor\cli" is appended. A UNC share is
  // accepted. A bare drive, a drive-relative path, a rooted path with no drive, a relative path
  // and an empty value are all refused.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Users\\u\\AppData\\Local", "C:\\Users\\u\\AppData\\Local\\brindlemoor\\cli"},
      {"C:/Users/u/AppData/Local", "C:\\Users\\u\\AppData\\Local\\brindlemoor\\cli"},
      {"\\\\server\\share\\u", "\\\\server\\share\\u\\brindlemoor\\cli"},
      {"C:", nullptr},
      {"C:relative", nullptr},
      {"\\Users\\u", nullptr},
      {"relative", nullptr},
      {"", nullptr},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    // HOME and XDG_DATA_HOME mean nothing on Windows.
    EnvFake env{{"LOCALAPPDATA", value}, {"HOME", "C:\\home"}, {"XDG_DATA_HOME", "C:\\x"}};
    auto store = CredentialStore::create(kEndpoint, env.lookup());
    if (expected != nullptr) {
      ASSERT_THAT(store, IsOk());
      EXPECT_EQ(store->dir(), expected);
    } else {
      EXPECT_THAT(store, FailsWith(kUnavailable));
    }
  }
}

TEST(CredentialStore, SavesLoadsAndLocksThroughWindows) {
  TempDir appData;
  EnvFake env{{"LOCALAPPDATA", text(appData.path())}};
  auto store = CredentialStore::create(kEndpoint, env.lookup());
  ASSERT_THAT(store, IsOk());
  // With nothing saved yet, load fails. Only the failure is checked, not its text.
  EXPECT_THAT(store->load(), ::testing::Not(IsOk())) << "nothing stored yet";

  Credentials record;
  record.Endpoint = kEndpoint;
  record.ClientID = "client-1";
  record.TokenURL = "https://mcp.example.test/oauth/token";
  record.Token.emplace();
  record.Token->accessToken = "access-secret";
  // Saving writes the record file together with its sibling ".io-lock" file.
  ASSERT_THAT(store->save(record), IsOk());
  EXPECT_TRUE(fs::is_regular_file(fs::u8path(store->path())));
  EXPECT_TRUE(fs::exists(fs::u8path(store->path() + ".io-lock")));

  auto loaded = store->load();
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->ClientID, "client-1");
  ASSERT_TRUE(loaded->Token);
  EXPECT_EQ(loaded->Token->accessToken, "access-secret");

  // lock returns an object whose release() frees the lock. While it is held, a second lock call
  // fails at once, and after release the lock can be taken again.
  auto release = store->lock();
  ASSERT_THAT(release, IsOk());
  EXPECT_THAT(store->lock(), ::testing::Not(IsOk())) << "a held store lock is never waited for";
  release->release();
  auto again = store->lock();
  ASSERT_THAT(again, IsOk());
  again->release();
}

}  // namespace
}  // namespace bm::auth
