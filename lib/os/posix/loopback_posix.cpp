// POSIX side of lib/os/loopback.h: the loopback listening socket, its connections and the stop
// pipe every wait also watches.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

#include "lib/os/loopback.h"

namespace bm::os {

// The stop signal: readable for good once stop() has written its byte.
struct ListenerStop {
  int readFd = -1;
  int writeFd = -1;
  ~ListenerStop() {
    if (readFd >= 0) ::close(readFd);
    if (writeFd >= 0) ::close(writeFd);
  }
};

// A connection's descriptor as its droppers see it: -1 once closed, so that a drop never
// reaches a descriptor that has been closed and perhaps reused.
struct ConnectionGuard {
  explicit ConnectionGuard(int descriptor) : fd(descriptor) {}
  std::mutex mu;
  int fd;
  std::atomic<bool> dropped = false;
};

namespace {

// EAGAIN and EWOULDBLOCK may be two values; on Linux they are one, which a plain `a || b`
// would have the compiler call a mistake.
bool wouldBlock(int error) {
#if EAGAIN == EWOULDBLOCK
  return error == EAGAIN;
#else
  return error == EAGAIN || error == EWOULDBLOCK;
#endif
}

// A SocketHandle here always holds a descriptor, so it narrows back to int without loss.
int fdOf(SocketHandle socket) { return static_cast<int>(socket); }

constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kDrainLimit = std::size_t{64} * 1024;
constexpr auto kLinger = std::chrono::seconds(1);

bool setFlags(int fd) {
  int fdFlags = ::fcntl(fd, F_GETFD);
  int statusFlags = ::fcntl(fd, F_GETFL);
  return fdFlags >= 0 && statusFlags >= 0 && ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) == 0 &&
         ::fcntl(fd, F_SETFL, statusFlags | O_NONBLOCK) == 0;
}

void noSigpipe([[maybe_unused]] int fd) {
#if defined(SO_NOSIGPIPE)
  int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

constexpr int kSendFlags =
#if defined(MSG_NOSIGNAL)
    MSG_NOSIGNAL;
#else
    0;
#endif

// Milliseconds for poll until `deadline`, rounded up so that a wait never ends early.
int msUntil(Deadline deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= Deadline::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 60'000));
}

enum class Ready { kFd, kStop, kTimeout, kError };

// Waits for `events` on `fd` or for the stop signal, until `deadline` (none when nullptr).
// Bytes waiting on `fd` win over the stop signal. `watchStop` false ignores the signal.
Ready waitFor(int fd, short events, const ListenerStop& stop, bool watchStop,
              const Deadline* deadline) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop.readFd, POLLIN, 0}};
    int timeout = deadline ? msUntil(*deadline) : -1;
    int n = ::poll(fds, watchStop ? 2 : 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Ready::kError;
    if (fds[0].revents != 0) return Ready::kFd;
    if (watchStop && fds[1].revents != 0) return Ready::kStop;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return Ready::kTimeout;
  }
}

bool stopped(const ListenerStop& stop) {
  pollfd fd{stop.readFd, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0;
}

}  // namespace

// ---- ConnectionDropper ----

void ConnectionDropper::drop() const {
  if (!guard_) return;
  std::lock_guard lock(guard_->mu);
  guard_->dropped = true;
  if (guard_->fd >= 0) ::shutdown(guard_->fd, SHUT_RDWR);
}

// ---- LoopbackConnection ----

LoopbackConnection::LoopbackConnection(SocketHandle socket, std::shared_ptr<ListenerStop> stop)
    : socket_(socket),
      stop_(std::move(stop)),
      guard_(std::make_shared<ConnectionGuard>(fdOf(socket))) {}

void LoopbackConnection::closeNow() {
  if (socket_ < 0) return;
  std::lock_guard lock(guard_->mu);
  ::close(fdOf(socket_));
  guard_->fd = -1;
  socket_ = kNoSocket;
}

Result<std::string> LoopbackConnection::read(Deadline deadline) {
  for (;;) {
    // A stop or a drop ends the connection at once, whatever the peer still sends.
    if (stopped(*stop_)) return fail("connection: listener stopped");
    if (guard_->dropped) return fail("connection: dropped");
    Ready ready = waitFor(fdOf(socket_), POLLIN, *stop_, true, &deadline);
    if (guard_->dropped) return fail("connection: dropped");
    if (ready == Ready::kStop) return fail("connection: listener stopped");
    if (ready == Ready::kTimeout) return fail("connection: read timed out");
    if (ready == Ready::kError) return fail("connection: poll failed");
    std::string bytes(kReadChunk, '\0');
    ssize_t n = ::recv(fdOf(socket_), bytes.data(), bytes.size(), 0);
    if (n < 0 && (errno == EINTR || wouldBlock(errno))) continue;
    if (n < 0) return fail("connection: read failed");
    bytes.resize(static_cast<std::size_t>(n));
    return bytes;
  }
}

Result<void> LoopbackConnection::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fdOf(socket_), bytes.data(), bytes.size(), kSendFlags);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (!wouldBlock(errno)) return fail("connection: write failed");
    Ready ready = waitFor(fdOf(socket_), POLLOUT, *stop_, true, nullptr);
    if (ready == Ready::kStop) return fail("connection: listener stopped");
    if (ready == Ready::kError) return fail("connection: poll failed");
  }
  return {};
}

void LoopbackConnection::finish() {
  if (socket_ < 0) return;
  ::shutdown(fdOf(socket_), SHUT_WR);
  Deadline until = std::chrono::steady_clock::now() + kLinger;
  char sink[kReadChunk];
  std::size_t dropped = 0;
  while (dropped < kDrainLimit) {
    // After a stop, only what has already arrived is read.
    bool stopNow = stopped(*stop_);
    if (stopNow) until = std::chrono::steady_clock::now();
    Ready ready = waitFor(fdOf(socket_), POLLIN, *stop_, !stopNow, &until);
    if (ready != Ready::kFd) break;
    ssize_t n = ::recv(fdOf(socket_), sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
  closeNow();
}

// ---- LoopbackListener ----

Result<LoopbackListener> LoopbackListener::open() {
  auto stop = std::make_shared<ListenerStop>();
  int pipeFds[2];
#if defined(__linux__)
  // Atomic close-on-exec: the browser opener may start its program from another thread.
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return fail("listener: pipe failed");
#else
  if (::pipe(pipeFds) != 0) return fail("listener: pipe failed");
#endif
  stop->readFd = pipeFds[0];
  stop->writeFd = pipeFds[1];
  if (!setFlags(stop->readFd) || !setFlags(stop->writeFd)) return fail("listener: pipe flags");

#if defined(__linux__)
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
#else
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
#endif
  if (fd < 0) return fail("listener: socket failed");
  LoopbackListener listener(fd, 0, std::move(stop));  // closes fd on every failure below
  if (!setFlags(fd)) return fail("listener: socket flags");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail("listener: bind failed");
  }
  if (::listen(fd, SOMAXCONN) != 0) return fail("listener: listen failed");
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail("listener: no port");
  }
  listener.port_ = ntohs(address.sin_port);
  return listener;
}

Result<LoopbackConnection> LoopbackListener::accept() {
  for (;;) {
    if (socket_ < 0) return fail("listener: closed");
    Ready ready = waitFor(fdOf(socket_), POLLIN, *stop_, true, nullptr);
    if (ready == Ready::kStop || stopped(*stop_)) return fail("listener: stopped");
    if (ready == Ready::kError) return fail("listener: poll failed");
#if defined(__linux__)
    int fd = ::accept4(fdOf(socket_), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
    int fd = ::accept(fdOf(socket_), nullptr, nullptr);
#endif
    if (fd >= 0) {
      LoopbackConnection connection(fd, stop_);
      if (!setFlags(fd)) continue;  // dropped by the destructor
      noSigpipe(fd);
      return connection;
    }
    // A connection the peer gave up before it was taken, or nothing there after all.
    if (errno == EINTR || wouldBlock(errno) || errno == ECONNABORTED || errno == EPROTO) {
      continue;
    }
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors or memory for now: the connection stays queued, so pause instead
      // of spinning on a socket that keeps reporting it.
      Deadline pause = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      if (waitFor(stop_->readFd, POLLIN, *stop_, false, &pause) == Ready::kFd) {
        return fail("listener: stopped");
      }
      continue;
    }
    return fail("listener: accept failed");
  }
}

void LoopbackListener::stop() {
  if (!stop_) return;
  char byte = 1;
  ssize_t n;
  do {
    n = ::write(stop_->writeFd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  // EAGAIN: the pipe is full of earlier stops, so the signal is already up.
}

void LoopbackListener::close() {
  if (socket_ < 0) return;
  ::close(fdOf(socket_));
  socket_ = kNoSocket;
}

}  // namespace bm::os
