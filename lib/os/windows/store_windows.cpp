// Windows side of lib/os/files.h and of the protection in lib/os/crypto.h: byte-range locks
// with LockFileEx, reads that refuse reparse points, MoveFileExW replacement, and protection
// with the user's data-protection key.
#include "text_windows.h"  // windows.h, which wincrypt.h needs first

#include <wincrypt.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>

#include "lib/base/chars.h"
#include "lib/os/crypto.h"
#include "lib/os/files.h"
#include "lib/os/local_time.h"

namespace bm::os {
namespace {

using Clock = std::chrono::steady_clock;
using windows::widen;

constexpr auto kLockWait = std::chrono::seconds(2);
constexpr auto kLockPause = std::chrono::milliseconds(10);

// Closes a handle on every way out.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }
  HANDLE get() const { return handle_; }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  // Closes now; false when CloseHandle reported an error.
  bool close() {
    if (handle_ == INVALID_HANDLE_VALUE) return true;
    BOOL ok = ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return ok != FALSE;
  }

 private:
  HANDLE handle_;
};

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Opens the path's own directory entry, never a link's target: files and directories alike.
Handle openEntry(const std::wstring& path, DWORD access) {
  return Handle(::CreateFileW(
      path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool isReparse(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
bool isDirectory(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A plain file: no reparse point (symbolic link, junction, mount point, cloud placeholder)
// and no directory.
bool isPlainFile(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileInformationByHandle(handle, &info) && !isReparse(info) && !isDirectory(info);
}

std::string randomHex(std::size_t bytes) {
  auto raw = randomBytes(bytes);
  return raw ? hexEncode(*raw) : std::string();
}

bool writeAll(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD part = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), part, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// FILETIME counts 100 ns ticks from 1601-01-01; the system clock counts from 1970-01-01.
constexpr std::int64_t kFiletimeUnixEpoch = 116444736000000000LL;

std::chrono::system_clock::time_point fromFiletime(const FILETIME& time) {
  std::int64_t ticks = (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          Ticks(ticks - kFiletimeUnixEpoch)));
}

FILETIME toFiletime(std::chrono::system_clock::time_point at) {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  std::int64_t ticks =
      std::chrono::duration_cast<Ticks>(at.time_since_epoch()).count() + kFiletimeUnixEpoch;
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffff);
  time.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
  return time;
}

}  // namespace

bool usesWindowsPaths() { return true; }

// --- locks --------------------------------------------------------------------------------

void FileLock::release() {
  if (handle_ == -1) return;
  // Closing the handle drops the byte-range lock. The portable lock holds the HANDLE as an
  // integer.
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));  // NOLINT(performance-no-int-to-ptr)
  handle_ = -1;
}

Result<FileLock> lockFile(const std::string& path, LockMode mode, LockWait wait) {
  auto wide = widen(path);
  if (path.empty() || !wide) return fail(storageFailed());
  // A reparse point planted at the lock's path is opened as itself and refused, so this
  // process never creates or locks a file elsewhere.
  HANDLE handle = ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(storageFailed());
  FileLock lock(reinterpret_cast<std::intptr_t>(handle));
  if (!isPlainFile(handle)) return fail(storageFailed());

  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY;
  if (mode == LockMode::kExclusive) flags |= LOCKFILE_EXCLUSIVE_LOCK;
  auto deadline = Clock::now() + kLockWait;
  for (;;) {
    OVERLAPPED at{};  // byte 0
    if (::LockFileEx(handle, flags, 0, 1, 0, &at)) return lock;
    // Only a conflict with another holder is worth waiting for; anything else is final.
    if (::GetLastError() != ERROR_LOCK_VIOLATION || wait == LockWait::kNoWait ||
        Clock::now() > deadline) {
      return fail(storageFailed());
    }
    std::this_thread::sleep_for(kLockPause);
  }
}

Result<FileLock> acquireCredentialIOLock(const std::string& path, LockMode mode) {
  return lockFile(path + ".io-lock", mode, LockWait::kPoll2s);
}

// --- directory and files ------------------------------------------------------------------

Result<void> prepareCredentialDir(const std::string& dir) {
  auto wide = widen(dir);
  if (dir.empty() || !wide) return fail(storageFailed());
  // Make each missing level. The volume ("C:", "\\server\share") is never made; a level that
  // cannot be made but is there as a directory (a parent the user may not write) is fine.
  std::size_t start = 0;
  if (wide->size() >= 2 && (*wide)[1] == L':') {
    start = 2;
  } else if (wide->size() >= 2 && isSeparator((*wide)[0]) && isSeparator((*wide)[1])) {
    start = wide->find_first_of(L"\\/", 2);                                           // end of host
    if (start != std::wstring::npos) start = wide->find_first_of(L"\\/", start + 1);  // share
    if (start == std::wstring::npos) start = wide->size();
  }
  for (std::size_t pos = start + 1; pos <= wide->size(); ++pos) {
    if (pos != wide->size() && !isSeparator((*wide)[pos])) continue;
    if (isSeparator((*wide)[pos - 1])) continue;
    std::wstring level = wide->substr(0, pos);
    if (::CreateDirectoryW(level.c_str(), nullptr)) continue;
    DWORD attributes = ::GetFileAttributesW(level.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return fail(storageFailed());
    }
  }
  // The directory itself must be a real one: a symbolic link or junction that stands in for
  // it would put the credentials wherever it points.
  Handle handle = openEntry(*wide, FILE_READ_ATTRIBUTES);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!handle.ok() || !::GetFileInformationByHandle(handle.get(), &info) || !isDirectory(info) ||
      isReparse(info)) {
    return fail(storageFailed());
  }
  return {};
}

Result<std::string> readCredentialFile(const std::string& path) {
  auto wide = widen(path);
  if (path.empty() || !wide) return fail(storageFailed());
  BM_TRY(FileLock lock, acquireCredentialIOLock(path, LockMode::kShared));
  // The reparse test on the open handle refuses a link at the moment of reading, whatever an
  // earlier look at the path said.
  Handle file(::CreateFileW(wide->c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.ok() || !isPlainFile(file.get())) return fail(storageFailed());

  std::string bytes;
  char buffer[65536];
  while (bytes.size() < kCredentialReadCap) {
    DWORD want = static_cast<DWORD>(std::min(sizeof buffer, kCredentialReadCap - bytes.size()));
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, want, &got, nullptr)) {
      DWORD err = ::GetLastError();
      return fail("read " + path + ": " + windows::errorText(err));
    }
    if (got == 0) break;
    bytes.append(buffer, got);
  }
  file.close();
  lock.release();
  return bytes;
}

Result<std::string> cryptCredentials(std::string_view data, std::string_view endpoint,
                                     Direction direction, const std::string& /*keyDir*/) {
  if (data.empty() || data.size() > kMaxCredentialBytes || endpoint.empty()) {
    return fail(storageFailed());
  }
  DATA_BLOB input{static_cast<DWORD>(data.size()),
                  reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
  DATA_BLOB entropy{static_cast<DWORD>(endpoint.size()),
                    reinterpret_cast<BYTE*>(const_cast<char*>(endpoint.data()))};
  DATA_BLOB output{0, nullptr};
  // Bound to the current user (no LOCAL_MACHINE flag) and never asking anything on screen.
  BOOL ok = direction == Direction::kProtect
                ? ::CryptProtectData(&input, nullptr, &entropy, nullptr, nullptr,
                                     CRYPTPROTECT_UI_FORBIDDEN, &output)
                : ::CryptUnprotectData(&input, nullptr, &entropy, nullptr, nullptr,
                                       CRYPTPROTECT_UI_FORBIDDEN, &output);
  if (!ok) return fail(storageFailed());
  std::string result(reinterpret_cast<const char*>(output.pbData), output.cbData);
  ::SecureZeroMemory(output.pbData, output.cbData);
  ::LocalFree(output.pbData);
  if (result.empty()) return fail(storageFailed());
  return result;
}

Result<std::string> writeNewFile(const std::string& dir, std::string_view namePrefix,
                                 std::string_view bytes) {
  std::string random = randomHex(16);
  if (random.empty() || dir.empty()) return fail(storageFailed());
  std::string path = dir + "\\" + std::string(namePrefix) + random;
  auto wide = widen(path);
  if (!wide) return fail(storageFailed());
  // CREATE_NEW: never an existing file, and never through a link planted at the name.
  Handle file(::CreateFileW(wide->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.ok()) return fail(storageFailed());
  bool ok = writeAll(file.get(), bytes) && ::FlushFileBuffers(file.get());
  ok = file.close() && ok;
  if (!ok) {
    ::DeleteFileW(wide->c_str());
    return fail(storageFailed());
  }
  return path;
}

Result<void> replaceCredentials(const std::string& source, const std::string& target) {
  auto from = widen(source);
  auto to = widen(target);
  if (source.empty() || target.empty() || !from || !to) return fail(storageFailed());
  BM_TRY(FileLock lock, acquireCredentialIOLock(target, LockMode::kExclusive));
  // WRITE_THROUGH: returns only once the move is on disk.
  if (!::MoveFileExW(from->c_str(), to->c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(storageFailed());
  }
  return {};
}

Result<PathInfo> inspectPath(const std::string& path) {
  auto wide = widen(path);
  if (path.empty() || !wide) return fail(storageFailed());
  Handle handle = openEntry(*wide, FILE_READ_ATTRIBUTES);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!handle.ok() || !::GetFileInformationByHandle(handle.get(), &info)) {
    return fail(storageFailed());
  }
  PathInfo result;
  if (isReparse(info)) {
    result.kind = PathInfo::Kind::kLink;
  } else if (isDirectory(info)) {
    result.kind = PathInfo::Kind::kDirectory;
  } else if (::GetFileType(handle.get()) == FILE_TYPE_DISK) {
    result.kind = PathInfo::Kind::kRegular;
  }
  result.modified = fromFiletime(info.ftLastWriteTime);
  result.device = info.dwVolumeSerialNumber;
  result.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return result;
}

Result<bool> createDirOnce(const std::string& path) {
  auto wide = widen(path);
  if (path.empty() || !wide) return fail(storageFailed());
  if (::CreateDirectoryW(wide->c_str(), nullptr)) return true;
  DWORD err = ::GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
  return fail(storageFailed());
}

Result<void> removeEmptyDir(const std::string& path) {
  auto wide = widen(path);
  if (path.empty() || !wide || !::RemoveDirectoryW(wide->c_str())) return fail(storageFailed());
  return {};
}

Result<void> removeFile(const std::string& path) {
  auto wide = widen(path);
  if (path.empty() || !wide) return fail(storageFailed());
  if (!::DeleteFileW(wide->c_str())) {
    DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return fail(storageFailed());
  }
  return {};
}

Result<std::vector<std::string>> listDir(const std::string& dir) {
  auto wide = widen(dir);
  if (dir.empty() || !wide) return fail(storageFailed());
  std::wstring pattern = *wide;
  if (!isSeparator(pattern.back())) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW entry{};
  HANDLE find = ::FindFirstFileW(pattern.c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return fail(storageFailed());
  std::vector<std::string> names;
  DWORD err = ERROR_NO_MORE_FILES;
  do {
    std::wstring_view name = entry.cFileName;
    if (name != L"." && name != L"..") names.push_back(windows::narrow(name));
    if (!::FindNextFileW(find, &entry)) {
      err = ::GetLastError();
      break;
    }
  } while (true);
  ::FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return fail(storageFailed());
  return names;
}

int localUtcOffsetSeconds(std::chrono::system_clock::time_point at) {
  // The zone's rules for the year of `at`, not only today's.
  FILETIME utcTime = toFiletime(at);
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  TIME_ZONE_INFORMATION zone{};
  FILETIME localTime{};
  if (!::FileTimeToSystemTime(&utcTime, &utc) ||
      !::GetTimeZoneInformationForYear(utc.wYear, nullptr, &zone) ||
      !::SystemTimeToTzSpecificLocalTime(&zone, &utc, &local) ||
      !::SystemTimeToFileTime(&local, &localTime)) {
    return 0;
  }
  auto ticks = [](const FILETIME& t) {
    return (static_cast<std::int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  // SYSTEMTIME keeps milliseconds only; the difference is whole seconds anyway.
  std::int64_t diff = ticks(localTime) - ticks(utcTime);
  return static_cast<int>((diff + (diff >= 0 ? 5'000'000 : -5'000'000)) / 10'000'000);
}

}  // namespace bm::os
