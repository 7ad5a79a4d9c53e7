// POSIX side of lib/os/files.h and of the protection in lib/os/crypto.h: flock-based locks,
// link-refusing reads, atomic replacement with fsync, and AES-256-GCM protection under a
// per-user key file (kept together because the key file is one of the credential files).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>
#include <thread>

#include "lib/base/chars.h"
#include "lib/os/crypto.h"
#include "lib/os/files.h"
#include "lib/os/local_time.h"

namespace bm::os {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLockWait = std::chrono::seconds(2);
constexpr auto kLockPause = std::chrono::milliseconds(10);
constexpr unsigned char kFormatV1 = 0x01;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr const char* kKeyName = "protection.key";

// A path with an embedded NUL would silently name a different file through the C API.
bool usablePath(const std::string& path) {
  return !path.empty() && path.find('\0') == std::string::npos;
}

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now; false when close(2) reported an error (a lost write may show only here).
  bool close() {
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
  }

 private:
  int fd_;
};

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return {};
  return hexEncode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool syncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return false;
  if (::fsync(fd.get()) != 0) return false;
  return fd.close();
}

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// --- the per-user key ---------------------------------------------------------------------

// Reads the key, refusing anything that another user could have planted or read.
Result<std::string> readKey(const std::string& keyPath) {
  Fd fd(::open(keyPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return fail(storageFailed());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(storageFailed());
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size != static_cast<off_t>(kKeySize)) {
    return fail(storageFailed());
  }
  std::string key(kKeySize, '\0');
  std::size_t got = 0;
  while (got < kKeySize) {
    ssize_t n = ::read(fd.get(), key.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(storageFailed());
    got += static_cast<std::size_t>(n);
  }
  return key;
}

// Makes the key once. It is written complete to a private temporary file and then linked
// into place, which fails if a key already exists: two first-time writers cannot both
// publish one, and a crash cannot leave a short key behind that would lock the user out.
Result<std::string> createOrReadKey(const std::string& keyDir) {
  std::string keyPath = keyDir + "/" + kKeyName;
  if (::access(keyPath.c_str(), F_OK) == 0 || errno != ENOENT) return readKey(keyPath);

  std::string key(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeySize) != 1) {
    return fail(storageFailed());
  }
  BM_TRY(std::string temp, writeNewFile(keyDir, ".protection-key-", key));
  int rc = ::link(temp.c_str(), keyPath.c_str());
  int linkErr = errno;
  ::unlink(temp.c_str());
  OPENSSL_cleanse(key.data(), key.size());
  if (rc != 0 && linkErr != EEXIST) return fail(storageFailed());
  if (rc == 0 && !syncDir(keyDir)) return fail(storageFailed());
  // Read back whatever won, ours or a concurrent writer's.
  return readKey(keyPath);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string associatedData(std::string_view endpoint) {
  std::string aad(1, static_cast<char>(kFormatV1));
  aad.append(endpoint);
  return aad;
}

Result<std::string> seal(std::string_view plain, std::string_view endpoint,
                         const std::string& key) {
  std::string out(1 + kNonceSize + plain.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  bytes[0] = kFormatV1;
  unsigned char* nonce = bytes + 1;
  unsigned char* cipher = nonce + kNonceSize;
  unsigned char* tag = cipher + plain.size();
  if (RAND_bytes(nonce, kNonceSize) != 1) return fail(storageFailed());

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string aad = associatedData(endpoint);
  int len = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
    return fail(storageFailed());
  }
  return out;
}

Result<std::string> unseal(std::string_view sealed, std::string_view endpoint,
                           const std::string& key) {
  if (sealed.size() <= 1 + kNonceSize + kTagSize ||
      static_cast<unsigned char>(sealed[0]) != kFormatV1) {
    return fail(storageFailed());
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  const unsigned char* nonce = bytes + 1;
  const unsigned char* cipher = nonce + kNonceSize;
  std::size_t cipherSize = sealed.size() - 1 - kNonceSize - kTagSize;
  std::string tag(sealed.substr(sealed.size() - kTagSize));

  std::string plain(cipherSize, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string aad = associatedData(endpoint);
  int len = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                              reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                              cipher, static_cast<int>(cipherSize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len,
                                &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(storageFailed());
  }
  return plain;
}

}  // namespace

bool usesWindowsPaths() { return false; }

// --- locks --------------------------------------------------------------------------------

void FileLock::release() {
  if (handle_ == -1) return;
  ::close(static_cast<int>(handle_));  // closing the descriptor drops the flock
  handle_ = -1;
}

Result<FileLock> lockFile(const std::string& path, LockMode mode, LockWait wait) {
  if (!usablePath(path)) return fail(storageFailed());
  // A lock file is opened like a credential file: a link planted at its path must not make
  // this process create or lock a file elsewhere, and anything but the user's own regular
  // file there was not made by bm.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return fail(storageFailed());
  FileLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail(storageFailed());
  }
  int operation = (mode == LockMode::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  auto deadline = Clock::now() + kLockWait;
  for (;;) {
    if (::flock(fd, operation) == 0) return lock;
    if (errno == EINTR) continue;
    // Only a conflict with another holder is worth waiting for; anything else is final.
    if (errno != EWOULDBLOCK || wait == LockWait::kNoWait || Clock::now() > deadline) {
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
  if (!usablePath(dir)) return fail(storageFailed());
  // mkdir -p: each missing level is made owner-only; levels that exist are left as they are
  // (links among the parents are the user's business, only the last level is checked).
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return fail(storageFailed());
  }
  // Whoever can write the directory can plant links and files in it, so it must be the
  // user's own and closed to writing by group and others.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(storageFailed());
  }
  return {};
}

Result<std::string> readCredentialFile(const std::string& path) {
  if (!usablePath(path)) return fail(storageFailed());
  BM_TRY(FileLock lock, acquireCredentialIOLock(path, LockMode::kShared));
  // O_NOFOLLOW and the fstat on the open descriptor refuse a link or special file at the
  // moment of reading, whatever an earlier look at the path said.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return fail(storageFailed());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(storageFailed());

  std::string bytes;
  char buffer[65536];
  while (bytes.size() < kCredentialReadCap) {
    std::size_t want = std::min(sizeof buffer, kCredentialReadCap - bytes.size());
    ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      return fail("read " + path + ": " + std::generic_category().message(err));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  fd.close();
  lock.release();
  return bytes;
}

Result<std::string> cryptCredentials(std::string_view data, std::string_view endpoint,
                                     Direction direction, const std::string& keyDir) {
  if (data.empty() || data.size() > kMaxCredentialBytes || endpoint.empty() ||
      !usablePath(keyDir)) {
    return fail(storageFailed());
  }
  if (direction == Direction::kProtect) {
    BM_TRY(std::string key, createOrReadKey(keyDir));
    auto sealed = seal(data, endpoint, key);
    OPENSSL_cleanse(key.data(), key.size());
    return sealed;
  }
  BM_TRY(std::string key, readKey(keyDir + "/" + kKeyName));
  auto plain = unseal(data, endpoint, key);
  OPENSSL_cleanse(key.data(), key.size());
  if (plain && plain->empty()) return fail(storageFailed());
  return plain;
}

Result<std::string> writeNewFile(const std::string& dir, std::string_view namePrefix,
                                 std::string_view bytes) {
  std::string random = randomHex(16);
  if (random.empty() || !usablePath(dir)) return fail(storageFailed());
  std::string path = dir + "/" + std::string(namePrefix) + random;
  if (!usablePath(path)) return fail(storageFailed());
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return fail(storageFailed());
  bool ok = writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  ok = fd.close() && ok;
  if (!ok) {
    ::unlink(path.c_str());
    return fail(storageFailed());
  }
  return path;
}

Result<void> replaceCredentials(const std::string& source, const std::string& target) {
  if (!usablePath(source) || !usablePath(target)) return fail(storageFailed());
  BM_TRY(FileLock lock, acquireCredentialIOLock(target, LockMode::kExclusive));
  if (::rename(source.c_str(), target.c_str()) != 0) return fail(storageFailed());
  // The rename is durable only once the directory entry is on disk.
  if (!syncDir(parentOf(target))) return fail(storageFailed());
  return {};
}

Result<PathInfo> inspectPath(const std::string& path) {
  if (!usablePath(path)) return fail(storageFailed());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(storageFailed());
  PathInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = PathInfo::Kind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = PathInfo::Kind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = PathInfo::Kind::kLink;
  }
  info.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  info.device = st.st_dev;
  info.inode = st.st_ino;
  return info;
}

Result<bool> createDirOnce(const std::string& path) {
  if (!usablePath(path)) return fail(storageFailed());
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  return fail(storageFailed());
}

Result<void> removeEmptyDir(const std::string& path) {
  if (!usablePath(path) || ::rmdir(path.c_str()) != 0) return fail(storageFailed());
  return {};
}

Result<void> removeFile(const std::string& path) {
  if (!usablePath(path)) return fail(storageFailed());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(storageFailed());
  return {};
}

Result<std::vector<std::string>> listDir(const std::string& dir) {
  if (!usablePath(dir)) return fail(storageFailed());
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> handle(::opendir(dir.c_str()));
  if (!handle) return fail(storageFailed());
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    // Only this thread reads this directory stream, which is all readdir needs.
    dirent* entry = ::readdir(handle.get());  // NOLINT(concurrency-mt-unsafe)
    if (entry == nullptr) break;
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  if (errno != 0) return fail(storageFailed());
  return names;
}

int localUtcOffsetSeconds(std::chrono::system_clock::time_point at) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

}  // namespace bm::os
