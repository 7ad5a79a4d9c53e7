// The Windows credential-file layer: byte-range locks, reparse points refused, protection
// with the user's key bound to the endpoint, and atomic replacement.
#include <windows.h>
#include <winioctl.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/os/crypto.h"
#include "lib/os/error.h"
#include "lib/os/files.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace bm::os {
namespace {

namespace fs = std::filesystem;
using bm::testing::FailsWith;
using bm::testing::IsOk;
using bm::testing::TempDir;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kUnavailable(kStorageFailedText);
constexpr const char* kEndpoint = "https://mcp.example.test/mcp";

// The UTF-8 text of a path, as bm passes paths around.
std::string text(const fs::path& path) {
  auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Result<std::string> crypt(std::string_view data, std::string_view endpoint, Direction direction) {
  return cryptCredentials(data, endpoint, direction, "ignored on Windows");
}

TEST(CryptCredentials, RoundTripsBoundToTheExactEndpoint) {
  const std::string plain = R"({"Endpoint":"x","Token":{"access_token":"secret-token"}})";
  auto sealed = crypt(plain, kEndpoint, Direction::kProtect);
  ASSERT_THAT(sealed, IsOk());
  EXPECT_EQ(sealed->find("secret-token"), std::string::npos);
  EXPECT_EQ(*crypt(*sealed, kEndpoint, Direction::kUnprotect), plain);

  // The endpoint is entropy: any other text, however close, is refused, as is a changed byte.
  for (std::string other : {"https://MCP.example.test/mcp", "https://mcp.example.test/mcp/",
                            "https://mcp.example.test/mc"}) {
    EXPECT_THAT(crypt(*sealed, other, Direction::kUnprotect), FailsWith(kUnavailable)) << other;
  }
  std::string altered = *sealed;
  altered[altered.size() / 2] ^= 0x01;
  EXPECT_THAT(crypt(altered, kEndpoint, Direction::kUnprotect), FailsWith(kUnavailable));
}

TEST(CryptCredentials, RefusesEmptyAndOversizeInputAndAnEmptyEndpoint) {
  for (Direction direction : {Direction::kProtect, Direction::kUnprotect}) {
    EXPECT_THAT(crypt("", kEndpoint, direction), FailsWith(kUnavailable));
    EXPECT_THAT(crypt("data", "", direction), FailsWith(kUnavailable));
    EXPECT_THAT(crypt(std::string(kMaxCredentialBytes + 1, 'x'), kEndpoint, direction),
                FailsWith(kUnavailable));
  }
  EXPECT_THAT(crypt(std::string(kMaxCredentialBytes, 'x'), kEndpoint, Direction::kProtect), IsOk());
}

TEST(ReadCredentialFile, ReadsPlainFilesUpToTheCap) {
  TempDir dir;
  const fs::path file = dir / "c.json";
  writeFile(file, "abc\r\n");
  EXPECT_EQ(*readCredentialFile(text(file)), "abc\r\n");
  EXPECT_TRUE(fs::exists(dir / "c.json.io-lock"));

  writeFile(file, std::string(kMaxCredentialBytes + 100, 'x'));
  EXPECT_EQ(readCredentialFile(text(file))->size(), kCredentialReadCap);
  writeFile(file, "");
  EXPECT_EQ(*readCredentialFile(text(file)), "");

  fs::create_directory(dir / "dir.json");
  EXPECT_THAT(readCredentialFile(text(dir / "dir.json")), FailsWith(kUnavailable));
  EXPECT_THAT(readCredentialFile(text(dir / "missing.json")), FailsWith(kUnavailable));
  EXPECT_TRUE(fs::exists(dir / "missing.json.io-lock")) << "the lock file is made even so";
}

TEST(Paths, ThatCannotBeUtf16AreRefusedEverywhere) {
  TempDir dir;
  for (std::string bad :
       {text(dir / "a") + std::string(1, '\0') + "b", text(dir.path()) + "\\\xff\xfe"}) {
    EXPECT_THAT(readCredentialFile(bad), FailsWith(kUnavailable));
    EXPECT_THAT(prepareCredentialDir(bad), FailsWith(kUnavailable));
    EXPECT_THAT(lockFile(bad, LockMode::kShared, LockWait::kNoWait), FailsWith(kUnavailable));
    EXPECT_THAT(replaceCredentials(text(dir / "x"), bad), FailsWith(kUnavailable));
    EXPECT_THAT(inspectPath(bad), FailsWith(kUnavailable));
    EXPECT_THAT(createDirOnce(bad), FailsWith(kUnavailable));
  }
  // Non-ASCII names themselves are fine.
  const fs::path named = dir / fs::path(u8"Jörg 北京");
  ASSERT_THAT(prepareCredentialDir(text(named)), IsOk());
  EXPECT_TRUE(fs::is_directory(named));
}

// LockFileEx locks belong to a handle: a second handle in the same process conflicts exactly
// as another process would.
TEST(IOLock, AConflictIsRetriedForTwoSecondsOtherFailuresAreImmediate) {
  TempDir dir;
  const std::string lockPath = text(dir / "c.json.io-lock");
  auto exclusive = lockFile(lockPath, LockMode::kExclusive, LockWait::kNoWait);
  ASSERT_THAT(exclusive, IsOk());
  EXPECT_THAT(lockFile(lockPath, LockMode::kShared, LockWait::kNoWait), FailsWith(kUnavailable));

  auto start = Clock::now();
  EXPECT_THAT(readCredentialFile(text(dir / "c.json")), FailsWith(kUnavailable));
  EXPECT_GE(Clock::now() - start, milliseconds(1900));

  // Released within the two seconds: the waiting reader gets in.
  writeFile(dir / "c.json", "abc");
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(300));
    exclusive->release();
  });
  EXPECT_EQ(*readCredentialFile(text(dir / "c.json")), "abc");
  releaser.join();

  auto shared1 = lockFile(lockPath, LockMode::kShared, LockWait::kNoWait);
  auto shared2 = lockFile(lockPath, LockMode::kShared, LockWait::kNoWait);
  EXPECT_THAT(shared1, IsOk());
  EXPECT_THAT(shared2, IsOk());

  // A lock path that is a directory is no conflict: no waiting.
  fs::create_directory(dir / "d.io-lock");
  start = Clock::now();
  EXPECT_THAT(lockFile(text(dir / "d.io-lock"), LockMode::kShared, LockWait::kPoll2s),
              FailsWith(kUnavailable));
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
}

TEST(ReplaceCredentials, MovesTheNewFileOverTheOldOneUnlessReadersHoldTheLock) {
  TempDir dir;
  const fs::path target = dir / "c.json";
  writeFile(target, "old");
  auto fresh = writeNewFile(text(dir.path()), ".c.json.tmp-", "new");
  ASSERT_THAT(fresh, IsOk());
  EXPECT_EQ(readFile(fs::u8path(*fresh)), "new");

  {
    auto reader = lockFile(text(target) + ".io-lock", LockMode::kShared, LockWait::kNoWait);
    ASSERT_THAT(reader, IsOk());
    EXPECT_THAT(replaceCredentials(*fresh, text(target)), FailsWith(kUnavailable));
    EXPECT_EQ(readFile(target), "old");
    EXPECT_TRUE(fs::exists(fs::u8path(*fresh)));
  }
  ASSERT_THAT(replaceCredentials(*fresh, text(target)), IsOk());
  EXPECT_EQ(readFile(target), "new");
  EXPECT_FALSE(fs::exists(fs::u8path(*fresh)));
  EXPECT_TRUE(fs::exists(dir / "c.json.io-lock"));
}

TEST(Directories, CreateOnceListInspectAndRemove) {
  TempDir dir;
  const std::string lock = text(dir / "c.json.lock");
  EXPECT_EQ(*createDirOnce(lock), true);
  EXPECT_EQ(*createDirOnce(lock), false);
  writeFile(dir / "f", "x");
  auto names = listDir(text(dir.path()));
  ASSERT_THAT(names, IsOk());
  EXPECT_THAT(*names, ::testing::UnorderedElementsAre("c.json.lock", "f"));

  auto first = inspectPath(lock);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->kind, PathInfo::Kind::kDirectory);
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - first->modified),
            std::chrono::minutes(5));
  EXPECT_EQ(inspectPath(text(dir / "f"))->kind, PathInfo::Kind::kRegular);
  auto other = inspectPath(text(dir / "f"));
  EXPECT_FALSE(first->device == other->device && first->inode == other->inode)
      << "two objects are told apart";

  writeFile(dir / "c.json.lock" / "inside", "x");
  EXPECT_THAT(removeEmptyDir(lock), FailsWith(kUnavailable));
  ASSERT_THAT(removeFile(text(dir / "c.json.lock" / "inside")), IsOk());
  EXPECT_THAT(removeEmptyDir(lock), IsOk());
  EXPECT_THAT(removeFile(text(dir / "f")), IsOk());
  EXPECT_THAT(removeFile(text(dir / "f")), IsOk()) << "already gone is fine";
}

// Makes `link` a junction (a mount-point reparse point) to the directory `target`, as
// "mklink /J" does; false when the file system will not hold one.
bool makeJunction(const fs::path& link, const fs::path& target) {
  if (!fs::create_directory(link)) return false;
  std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
  std::wstring print = fs::absolute(target).wstring();
  std::size_t pathBytes = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  std::vector<char> buffer(8 + 8 + pathBytes);
  auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(&buffer[at], &v, 2); };
  auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(&buffer[at], &v, 4); };
  put32(0, IO_REPARSE_TAG_MOUNT_POINT);
  put16(4, static_cast<std::uint16_t>(8 + pathBytes));
  put16(8, 0);
  put16(10, static_cast<std::uint16_t>(substitute.size() * sizeof(wchar_t)));
  put16(12, static_cast<std::uint16_t>((substitute.size() + 1) * sizeof(wchar_t)));
  put16(14, static_cast<std::uint16_t>(print.size() * sizeof(wchar_t)));
  std::memcpy(&buffer[16], substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(&buffer[16 + (substitute.size() + 1) * sizeof(wchar_t)], print.c_str(),
              (print.size() + 1) * sizeof(wchar_t));
  HANDLE handle = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  DWORD returned = 0;
  BOOL ok = ::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(),
                              static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
  ::CloseHandle(handle);
  return ok != FALSE;
}

TEST(ReparsePoints, AJunctionForTheDirectoryIsRefused) {
  TempDir dir;
  const fs::path real = dir / "real";
  ASSERT_THAT(prepareCredentialDir(text(real)), IsOk());
  writeFile(real / "c.json", "abc");
  const fs::path junction = dir / "junction";
  if (!makeJunction(junction, real)) {
    GTEST_SKIP() << "this system cannot make a junction (FSCTL_SET_REPARSE_POINT failed)";
  }
  ASSERT_EQ(readFile(junction / "c.json"), "abc") << "the junction leads to the directory";
  EXPECT_THAT(prepareCredentialDir(text(junction)), FailsWith(kUnavailable));
  EXPECT_EQ(inspectPath(text(junction))->kind, PathInfo::Kind::kLink);
}

TEST(ReparsePoints, ASymbolicLinkToACredentialFileIsRefused) {
  TempDir dir;
  writeFile(dir / "c.json", "abc");
  const fs::path link = dir / "link.json";
  // Symbolic links need a privilege or developer mode on Windows.
  if (!::CreateSymbolicLinkW(link.c_str(), (dir / "c.json").c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "this system cannot make a symbolic link (CreateSymbolicLinkW failed)";
  }
  // Wine's CreateSymbolicLinkW reports success without making a link.
  if (readFile(link) != "abc") GTEST_SKIP() << "CreateSymbolicLinkW made no working link";
  EXPECT_THAT(readCredentialFile(text(link)), FailsWith(kUnavailable));
  EXPECT_THAT(lockFile(text(link), LockMode::kShared, LockWait::kNoWait), FailsWith(kUnavailable));
  EXPECT_EQ(inspectPath(text(link))->kind, PathInfo::Kind::kLink);
}

TEST(Crypto, Sha256AndRandomBytes) {
  EXPECT_EQ(sha256(""), std::string("\xe3\xb0\xc4\x42\x98\xfc\x1c\x14\x9a\xfb\xf4\xc8\x99\x6f\xb9"
                                    "\x24\x27\xae\x41\xe4\x64\x9b\x93\x4c\xa4\x95\x99\x1b\x78\x52"
                                    "\xb8\x55",
                                    32));
  EXPECT_EQ(sha256("abc").substr(0, 4), std::string("\xba\x78\x16\xbf", 4));
  auto a = randomBytes(32);
  auto b = randomBytes(32);
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(randomBytes(0)->size(), 0u);
}

}  // namespace
}  // namespace bm::os
