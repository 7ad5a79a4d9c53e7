// OS layer, files and locks: the credential directory, cross-process file locks, reading and
// atomically replacing credential files. Paths and bytes only; nothing here knows about JSON,
// tokens or what an endpoint means. Protecting the bytes is in lib/os/crypto.h.
//
// Per-OS differences, all hidden behind the tasks below:
// - Locks. POSIX: flock(2) on a companion file (whole-file lock; the file is never read or
//   written). Windows: LockFileEx on byte 0 of the same file. Both are released when the
//   holder closes the descriptor/handle or dies, however it dies.
// - Links. POSIX: O_NOFOLLOW + fstat/lstat must show a regular file or a directory.
//   Windows: FILE_FLAG_OPEN_REPARSE_POINT and the reparse attribute (junctions included).
// - Replacement. POSIX: the new file is fsynced when written, then rename(2) and an fsync
//   of the directory. Windows: MoveFileExW with REPLACE_EXISTING | WRITE_THROUGH.
// Every failure is storageFailed() (lib/os/error.h) unless a function says otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/os/error.h"

namespace bm::os {

// Whether this system's paths are Windows paths (a drive letter and colon or a UNC prefix,
// '\' or '/' between elements) rather than POSIX ones.
bool usesWindowsPaths();

enum class LockMode { kShared, kExclusive };

enum class LockWait {
  kNoWait,  // one attempt; a conflict fails at once
  kPoll2s,  // retry every 10 ms until 2 seconds have passed since the first attempt
};

// A held cross-process lock on a file. Shared locks coexist; an exclusive one excludes every
// other lock on the same file, in any process. Move-only; the destructor releases it.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  bool held() const { return handle_ != -1; }
  // Gives the lock back now. Calling it again does nothing.
  void release();

 private:
  std::intptr_t handle_ = -1;
};

// Locks the file at `path`, creating it empty (0600) when it is missing; it is never deleted.
// A link at `path` is never followed, and anything but the user's own regular file there is
// refused. A conflict with another holder is retried as `wait` says; any other failure fails
// at once.
[[nodiscard]] Result<FileLock> lockFile(const std::string& path, LockMode mode, LockWait wait);

// The I/O lock of a credential file: `path` + ".io-lock", polled for up to 2 seconds.
[[nodiscard]] Result<FileLock> acquireCredentialIOLock(const std::string& path, LockMode mode);

// Creates `dir` and every missing parent (0700), then refuses it unless the path itself,
// not followed, is a directory (a link to a directory is refused) that the user owns and
// that group and others cannot write.
[[nodiscard]] Result<void> prepareCredentialDir(const std::string& dir);

// The largest input of cryptCredentials (lib/os/crypto.h), and the most readCredentialFile
// returns (one byte more, so that an oversize file is noticed and refused by
// cryptCredentials).
inline constexpr std::size_t kMaxCredentialBytes = 1 << 20;
inline constexpr std::size_t kCredentialReadCap = kMaxCredentialBytes + 1;

// Reads a credential file under its shared I/O lock, never following a link, refusing
// anything but a regular file, and returning at most kCredentialReadCap bytes. A failure of
// the read itself is returned as it is (not storageFailed); the caller maps it.
[[nodiscard]] Result<std::string> readCredentialFile(const std::string& path);

// Writes `bytes` to a new file "<dir>/<namePrefix><random>" that is created exclusively
// (never an existing file) with mode 0600, flushes it to stable storage and closes it.
// Returns its path. On failure nothing is left behind.
[[nodiscard]] Result<std::string> writeNewFile(const std::string& dir, std::string_view namePrefix,
                                               std::string_view bytes);

// Moves `source` over `target` in one step under the exclusive I/O lock of `target`, and
// returns once the move is on stable storage. A reader sees the old file or the new one.
// On failure `source` is left for its owner to remove and `target` is untouched.
[[nodiscard]] Result<void> replaceCredentials(const std::string& source, const std::string& target);

// What a path is, inspected without following a link.
struct PathInfo {
  enum class Kind { kRegular, kDirectory, kLink, kOther };
  Kind kind = Kind::kOther;
  std::chrono::system_clock::time_point modified{};
  // Identifies the object itself (device and inode on POSIX, volume and file index on
  // Windows), so that one can tell whether a path still names what it named before.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};
[[nodiscard]] Result<PathInfo> inspectPath(const std::string& path);

// Creates one directory (0700) atomically. True when this call created it; false when
// something of that name already exists; an error for any other failure.
[[nodiscard]] Result<bool> createDirOnce(const std::string& path);
// Removes an empty directory. A directory that holds anything is not removed (an error).
[[nodiscard]] Result<void> removeEmptyDir(const std::string& path);
// Removes a file; a file that is already gone is not an error.
[[nodiscard]] Result<void> removeFile(const std::string& path);
// The names in `dir`, "." and ".." left out, in no particular order.
[[nodiscard]] Result<std::vector<std::string>> listDir(const std::string& dir);

}  // namespace bm::os
