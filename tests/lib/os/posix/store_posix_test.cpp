// The POSIX credential-file layer: protection, link-refusing reads, the I/O lock across
// processes, the per-user key file and atomic replacement.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/os/crypto.h"
#include "lib/os/error.h"
#include "lib/os/files.h"
#include "tests/support/child_process.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace bm::os {
namespace {

namespace fs = std::filesystem;
using bm::testing::ChildProcess;
using bm::testing::FailsWith;
using bm::testing::IsOk;
using bm::testing::TempDir;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Every refusal in these tests is matched against this one text, so a test shows that a call was
// refused, not which check refused it.
const std::string kUnavailable(kStorageFailedText);
// Sealed data is bound to this exact endpoint. The cases in RefusesBadInputs show that any other
// spelling fails to unprotect.
constexpr const char* kEndpoint = "https://mcp.example.test/mcp";

// Truncates and writes the bytes in binary mode, so no newline is translated.
void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string rather than an error.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Both wrappers keep the key in the test's own temporary directory, so each test starts with no
// key and never touches the user's key.
Result<std::string> protect(const TempDir& dir, std::string_view data,
                            std::string_view endpoint = kEndpoint) {
  return cryptCredentials(data, endpoint, Direction::kProtect, dir.path());
}
Result<std::string> unprotect(const TempDir& dir, std::string_view data,
                              std::string_view endpoint = kEndpoint) {
  return cryptCredentials(data, endpoint, Direction::kUnprotect, dir.path());
}

TEST(CryptCredentials, RoundTripsAndNeverShowsThePlaintext) {
  TempDir dir;
  const std::string secret = "{\"access_token\":\"very-secret-token-value\"}";
  auto sealed = protect(dir, secret);
  ASSERT_THAT(sealed, IsOk());
  EXPECT_EQ(sealed->find("very-secret-token-value"), std::string::npos);
  // The sealed form is the plaintext plus a fixed 29 bytes (1 + 12 + 16), with a leading byte of
  // 1. This 42-byte JSON secret therefore seals to 71 bytes, and the plaintext length stays
  // visible in the size.
  EXPECT_EQ(sealed->size(), 1 + 12 + secret.size() + 16);
  EXPECT_EQ((*sealed)[0], '\x01');
  EXPECT_NE(*protect(dir, secret), *sealed) << "each protection uses a fresh nonce";
  auto plain = unprotect(dir, *sealed);
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ(*plain, secret);
  struct stat st {};
  // The first protection creates the key file: 32 bytes, readable and writable by the owner only.
  // lstat is used so that a link at that path would be seen as a link.
  ASSERT_EQ(::lstat((dir / "protection.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

TEST(CryptCredentials, RefusesBadInputs) {
  TempDir dir;
  auto sealed = protect(dir, "payload");
  ASSERT_THAT(sealed, IsOk());
  const std::string tooLong(kMaxCredentialBytes + 1, 'x');
  // Empty data and an empty endpoint are refused in both directions. The size cap is inclusive:
  // exactly kMaxCredentialBytes seals, and one byte more is refused.
  EXPECT_THAT(protect(dir, ""), FailsWith(kUnavailable));
  EXPECT_THAT(protect(dir, tooLong), FailsWith(kUnavailable));
  EXPECT_THAT(protect(dir, "payload", ""), FailsWith(kUnavailable));
  EXPECT_THAT(protect(dir, std::string(kMaxCredentialBytes, 'x')), IsOk());
  EXPECT_THAT(unprotect(dir, ""), FailsWith(kUnavailable));
  EXPECT_THAT(unprotect(dir, tooLong), FailsWith(kUnavailable));
  EXPECT_THAT(unprotect(dir, *sealed, ""), FailsWith(kUnavailable));
  // The endpoint is compared byte for byte. Upper-case letters, a trailing slash and a shortened
  // path each count as a different endpoint.
  for (const char* other : {"https://MCP.example.test/mcp", "https://mcp.example.test/mcp/",
                            "https://mcp.example.test/mc"}) {
    EXPECT_THAT(unprotect(dir, *sealed, other), FailsWith(kUnavailable)) << other;
  }
  // Flipping the lowest bit of each byte in turn, the leading byte included, must be caught.
  // Dropping the last byte must be caught as well.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    std::string altered = *sealed;
    altered[i] = static_cast<char>(altered[i] ^ 0x01);
    EXPECT_THAT(unprotect(dir, altered), FailsWith(kUnavailable)) << "byte " << i;
  }
  EXPECT_THAT(unprotect(dir, sealed->substr(0, sealed->size() - 1)), FailsWith(kUnavailable));
}

TEST(CryptCredentials, UnprotectionNeverMakesAKey) {
  TempDir dir;
  // Unprotecting junk while no key exists fails, and it must not create a key file as a side
  // effect.
  EXPECT_THAT(unprotect(dir, std::string(64, 'x')), FailsWith(kUnavailable));
  EXPECT_FALSE(fs::exists(dir / "protection.key"));
}

// A key another user could read or have planted is refused, and the data it protected
// stays unreadable until the key is right again.
TEST(CryptCredentials, RefusesAnUnsafeKeyFile) {
  TempDir dir;
  auto sealed = protect(dir, "payload");
  ASSERT_THAT(sealed, IsOk());
  const fs::path key = dir / "protection.key";
  const std::string keyBytes = readFile(key);

  // Each mode adds exactly one group or other permission bit to 0600. Any single one of these bits
  // is enough to refuse both protecting and unprotecting.
  for (mode_t mode : {0640, 0604, 0620, 0602, 0610, 0601}) {
    ASSERT_EQ(::chmod(key.c_str(), mode), 0);
    EXPECT_THAT(unprotect(dir, *sealed), FailsWith(kUnavailable)) << std::oct << mode;
    EXPECT_THAT(protect(dir, "payload"), FailsWith(kUnavailable)) << std::oct << mode;
  }
  // Back at 0600, the same sealed data opens again. This shows that the refusals changed neither
  // the key nor the data.
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  EXPECT_THAT(unprotect(dir, *sealed), IsOk());

  // A link to a good key file is still a link.
  fs::rename(key, dir / "real.key");
  // The symlink points at the same key bytes at mode 0600, so the refusal comes from the link
  // alone.
  fs::create_symlink(dir / "real.key", key);
  EXPECT_THAT(unprotect(dir, *sealed), FailsWith(kUnavailable));
  EXPECT_THAT(protect(dir, "payload"), FailsWith(kUnavailable));
  fs::remove(key);

  // One extra byte makes the key the wrong size, and a directory at the key path is refused in the
  // same way.
  writeFile(key, keyBytes + "x");
  ::chmod(key.c_str(), 0600);
  EXPECT_THAT(unprotect(dir, *sealed), FailsWith(kUnavailable));
  fs::remove(key);
  fs::create_directory(key);
  EXPECT_THAT(unprotect(dir, *sealed), FailsWith(kUnavailable));
  fs::remove(key);

  // Writing the original bytes back as a new file at 0600 is accepted again, so a replaced key
  // file with the right content and mode works.
  writeFile(key, keyBytes);
  ::chmod(key.c_str(), 0600);
  EXPECT_THAT(unprotect(dir, *sealed), IsOk());
  // A key owned by another user is refused even at mode 0600. Only root can hand the file to uid
  // 12345, so this part runs only under root.
  if (::geteuid() == 0) {  // only root can give a file away
    ASSERT_EQ(::chown(key.c_str(), 12345, 12345), 0);
    EXPECT_THAT(unprotect(dir, *sealed), FailsWith(kUnavailable));
  }
}

TEST(ReadCredentialFile, ReadsRegularFilesOnlyUpToTheCap) {
  TempDir dir;
  const fs::path file = dir / "c.json";
  writeFile(file, "abc");
  EXPECT_EQ(*readCredentialFile(file), "abc");
  // Reading creates a sibling lock file named after the credential file with ".io-lock" added.
  EXPECT_TRUE(fs::exists(dir / "c.json.io-lock"));

  writeFile(file, std::string(kMaxCredentialBytes, 'x'));
  EXPECT_EQ(readCredentialFile(file)->size(), kMaxCredentialBytes);
  writeFile(file, std::string(kMaxCredentialBytes + 100, 'x'));
  // A file up to kMaxCredentialBytes comes back whole. Beyond that, only kCredentialReadCap bytes
  // are returned, not the 100 extra.
  EXPECT_EQ(readCredentialFile(file)->size(), kCredentialReadCap);

  writeFile(file, "abc");
  fs::create_symlink(file, dir / "link.json");
  // A link to a readable file, a directory, a FIFO and a missing file all fail with the same text.
  // The FIFO case also shows that the read does not block waiting for a writer.
  EXPECT_THAT(readCredentialFile(dir / "link.json"), FailsWith(kUnavailable));
  fs::create_directory(dir / "dir.json");
  EXPECT_THAT(readCredentialFile(dir / "dir.json"), FailsWith(kUnavailable));
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  EXPECT_THAT(readCredentialFile(dir / "fifo.json"), FailsWith(kUnavailable));
  EXPECT_THAT(readCredentialFile(dir / "missing.json"), FailsWith(kUnavailable));
  EXPECT_TRUE(fs::exists(dir / "missing.json.io-lock")) << "the lock file is made even so";
}

TEST(PrepareCredentialDir, CreatesOwnerOnlyLevelsAndRefusesLinks) {
  TempDir dir;
  const fs::path nested = dir / "a" / "b" / "c";
  ASSERT_THAT(prepareCredentialDir(nested), IsOk());
  // A second call on the same path succeeds, so levels that already exist and pass the checks are
  // accepted.
  EXPECT_THAT(prepareCredentialDir(nested), IsOk());
  for (const fs::path& level : {dir / "a", dir / "a" / "b", nested}) {
    struct stat st {};
    ASSERT_EQ(::stat(level.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << level;
  }
  fs::create_directory_symlink(nested, dir / "link");
  // A link to a valid directory is refused. So is a regular file at the path, or one standing in
  // the way of a deeper path.
  EXPECT_THAT(prepareCredentialDir(dir / "link"), FailsWith(kUnavailable));
  writeFile(dir / "file", "x");
  EXPECT_THAT(prepareCredentialDir(dir / "file"), FailsWith(kUnavailable));
  EXPECT_THAT(prepareCredentialDir(dir / "file" / "below"), FailsWith(kUnavailable));
  // This 8-byte path has a NUL at index 6. It must be refused, although read as a C string it
  // would name /tmp/a.
  EXPECT_THAT(prepareCredentialDir(std::string("/tmp/a\0b", 8)), FailsWith(kUnavailable));
}

// Whoever can write the directory could plant links in it.
TEST(PrepareCredentialDir, RefusesADirectoryOthersCanWrite) {
  TempDir dir;
  const fs::path cred = dir / "cred";
  ASSERT_THAT(prepareCredentialDir(cred), IsOk());
  // Any group or other write bit is refused, with or without the sticky bit. Read and execute bits
  // for them (0750, 0755) are allowed.
  for (mode_t mode : {0770, 0730, 0707, 0703, 0777, 01777}) {
    ASSERT_EQ(::chmod(cred.c_str(), mode), 0);
    EXPECT_THAT(prepareCredentialDir(cred), FailsWith(kUnavailable)) << std::oct << mode;
  }
  for (mode_t mode : {0700, 0750, 0755}) {
    ASSERT_EQ(::chmod(cred.c_str(), mode), 0);
    EXPECT_THAT(prepareCredentialDir(cred), IsOk()) << std::oct << mode;
  }
  // Even at mode 0700, a directory owned by another user is refused. Only root can run this part.
  if (::geteuid() == 0) {  // only root can give a directory away
    ASSERT_EQ(::chown(cred.c_str(), 12345, 12345), 0);
    EXPECT_THAT(prepareCredentialDir(cred), FailsWith(kUnavailable));
  }
}

TEST(ReplaceCredentials, MovesTheNewFileOverTheOldOne) {
  TempDir dir;
  writeFile(dir / "c.json", "old");
  // The new file is created in the given directory with a name that starts with the prefix and
  // mode 0600. Its path is returned so that replaceCredentials can move it into place.
  auto temp = writeNewFile(dir.path(), ".credentials-", "new");
  ASSERT_THAT(temp, IsOk());
  EXPECT_TRUE(fs::path(*temp).filename().string().starts_with(".credentials-"));
  struct stat st {};
  ASSERT_EQ(::stat(temp->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary file is moved onto the target, so it no longer exists afterwards. The move also
  // leaves the target's lock file in place.
  ASSERT_THAT(replaceCredentials(*temp, dir / "c.json"), IsOk());
  EXPECT_EQ(readFile(dir / "c.json"), "new");
  EXPECT_FALSE(fs::exists(*temp));
  EXPECT_TRUE(fs::exists(dir / "c.json.io-lock"));
  // A failed move leaves the target as it was.
  EXPECT_THAT(replaceCredentials(dir / "gone", dir / "c.json"), FailsWith(kUnavailable));
  EXPECT_EQ(readFile(dir / "c.json"), "new");
}

// Another process holds the I/O lock for `holdMs`; an operation needing the other kind of
// lock waits for it, or gives up after about 2 seconds.
struct LockCase {
  // The mode the helper holds: "exclusive" is tested against a read, "shared" against a
  // replacement, so in each case the test asks for the other kind of lock.
  const char* heldMode;
  // 500 ms lies inside the roughly 2-second wait and 4000 ms lies beyond it, which decides whether
  // the operation succeeds.
  int holdMs;
  bool succeeds;
};

class IOLockAcrossProcesses : public ::testing::TestWithParam<LockCase> {};

TEST_P(IOLockAcrossProcesses, WaitsForTheOtherSideOrGivesUp) {
  const LockCase& c = GetParam();
  TempDir dir;
  const fs::path file = dir / "c.json";
  writeFile(file, "old");
  ChildProcess holder({BM_HELPER_io_lock_helper, file.string(), c.heldMode,
                       std::to_string(c.holdMs), (dir / "ready").string()});
  // Waiting for the ready file makes sure the helper already holds the lock before timing starts.
  // Otherwise the test could take the lock first and measure no wait.
  ASSERT_TRUE(bm::testing::waitForFile(dir / "ready"));

  auto start = Clock::now();
  bool ok = false;
  if (std::string(c.heldMode) == "exclusive") {
    ok = readCredentialFile(file).has_value();
  } else {
    auto temp = writeNewFile(dir.path(), ".credentials-", "new");
    ASSERT_THAT(temp, IsOk());
    ok = replaceCredentials(*temp, file).has_value();
    // A failed replacement leaves its temporary file behind, so the test removes it here.
    if (!ok) fs::remove(*temp);
  }
  auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  EXPECT_EQ(ok, c.succeeds);
  if (c.succeeds) {
    // Half of holdMs leaves room for the gap between the helper writing the ready file and this
    // test noticing it.
    EXPECT_GE(waited, c.holdMs / 2) << "it must have waited for the holder";
  } else {
    // Between 1900 and 3500 ms brackets the 2-second limit with slack for scheduling. The file
    // must still hold its old content.
    EXPECT_GE(waited, 1900);
    EXPECT_LT(waited, 3500);
    EXPECT_EQ(readFile(file), "old");
  }
  // The helper returns 0 only after holding the lock for its full time, so this also waits out the
  // 4000 ms cases.
  EXPECT_EQ(holder.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, IOLockAcrossProcesses,
                         ::testing::Values(LockCase{"exclusive", 500, true},
                                           LockCase{"exclusive", 4000, false},
                                           LockCase{"shared", 500, true},
                                           LockCase{"shared", 4000, false}));

TEST(IOLock, SharedLocksCoexistAndOtherFailuresAreImmediate) {
  TempDir dir;
  // Two shared locks on the same file within one process both succeed.
  auto first = acquireCredentialIOLock(dir / "c.json", LockMode::kShared);
  auto second = acquireCredentialIOLock(dir / "c.json", LockMode::kShared);
  EXPECT_THAT(first, IsOk());
  EXPECT_THAT(second, IsOk());
  // A lock file that cannot be opened is not a conflict: no 2-second wait.
  auto start = Clock::now();
  // The lock file's directory does not exist, so opening fails at once. Finishing in under 500 ms
  // shows that no lock wait was entered.
  EXPECT_THAT(acquireCredentialIOLock(dir / "missing" / "c.json", LockMode::kShared),
              FailsWith(kUnavailable));
  EXPECT_LT(Clock::now() - start, milliseconds(500));
}

// Something planted at a lock file's path is never followed or created through, and only
// the user's own regular file is locked.
TEST(IOLock, RefusesWhatIsPlantedAtTheLockPath) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& lockPath, const fs::path& elsewhere)> plant;
  };
  const Case cases[] = {
      {"link to a missing file",
       [](const fs::path& at, const fs::path& to) { fs::create_symlink(to, at); }},
      {"link to a regular file",
       [](const fs::path& at, const fs::path& to) {
         writeFile(to, "");
         fs::create_symlink(to, at);
       }},
      {"directory", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
      {"pipe", [](const fs::path& at, const fs::path&) { ::mkfifo(at.c_str(), 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "c.json";
    const fs::path elsewhere = dir / "elsewhere";
    writeFile(file, "old");
    // The lock path is the credential path with ".io-lock" added. The object is planted there
    // before any call could create the real lock file.
    c.plant(dir / "c.json.io-lock", elsewhere);
    // Whether the link target existed beforehand is recorded, so the check at the end can show
    // that nothing was created through the link.
    const bool existed = fs::exists(elsewhere);
    // Every operation that takes the lock is refused: locking directly, reading and replacing.
    EXPECT_THAT(acquireCredentialIOLock(file, LockMode::kShared), FailsWith(kUnavailable));
    EXPECT_THAT(readCredentialFile(file), FailsWith(kUnavailable));
    auto temp = writeNewFile(dir.path(), ".credentials-", "new");
    ASSERT_THAT(temp, IsOk());
    EXPECT_THAT(replaceCredentials(*temp, file), FailsWith(kUnavailable));
    EXPECT_EQ(readFile(file), "old");
    EXPECT_EQ(fs::exists(elsewhere), existed) << "nothing was created through the link";
  }
}

TEST(InspectPath, TellsKindsApartWithoutFollowingLinks) {
  TempDir dir;
  writeFile(dir / "f", "x");
  fs::create_directory(dir / "d");
  fs::create_symlink(dir / "d", dir / "l");
  EXPECT_EQ(inspectPath(dir / "f")->kind, PathInfo::Kind::kRegular);
  EXPECT_EQ(inspectPath(dir / "d")->kind, PathInfo::Kind::kDirectory);
  // A link to a directory is reported as a link rather than followed.
  EXPECT_EQ(inspectPath(dir / "l")->kind, PathInfo::Kind::kLink);
  EXPECT_THAT(inspectPath(dir / "none"), FailsWith(kUnavailable));
  // True means the call made the directory. An existing directory, or a regular file at the path,
  // gives false rather than an error.
  EXPECT_EQ(*createDirOnce(dir / "new"), true);
  EXPECT_EQ(*createDirOnce(dir / "new"), false);
  EXPECT_EQ(*createDirOnce(dir / "f"), false);
}

}  // namespace
}  // namespace bm::os
