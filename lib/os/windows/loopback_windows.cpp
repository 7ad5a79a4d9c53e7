// Windows side of lib/os/loopback.h: the loopback listening socket and its connections on
// Winsock, and a loopback socket pair as the stop signal every wait also watches (WSAPoll
// waits on sockets only).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "lib/os/loopback.h"

namespace bm::os {

// The stop signal: readable for good once stop() has sent its byte.
struct ListenerStop {
  SOCKET readSocket = INVALID_SOCKET;
  SOCKET writeSocket = INVALID_SOCKET;
  ~ListenerStop() {
    if (readSocket != INVALID_SOCKET) ::closesocket(readSocket);
    if (writeSocket != INVALID_SOCKET) ::closesocket(writeSocket);
  }
};

// A connection's socket as its droppers see it: INVALID_SOCKET once closed, so that a drop
// never reaches a socket that has been closed and perhaps reused.
struct ConnectionGuard {
  explicit ConnectionGuard(SOCKET s) : socket(s) {}
  std::mutex mu;
  SOCKET socket;
  std::atomic<bool> dropped = false;
};

namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kDrainLimit = std::size_t{64} * 1024;
constexpr auto kLinger = std::chrono::seconds(1);

SOCKET toSocket(SocketHandle handle) { return static_cast<SOCKET>(handle); }
SocketHandle toHandle(SOCKET socket) { return static_cast<SocketHandle>(socket); }

// Winsock is started once for the life of the process and never stopped: sockets may be in
// use on other threads up to the very end.
bool winsockReady() {
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

// Non-blocking, and not inherited by the browser opener's process, so a child never holds
// the port open.
bool setFlags(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0 &&
         // A SOCKET is a kernel handle held as an integer.
         ::SetHandleInformation(reinterpret_cast<HANDLE>(s),  // NOLINT(performance-no-int-to-ptr)
                                HANDLE_FLAG_INHERIT, 0);
}

SOCKET newSocket() {
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

sockaddr_in loopbackAddress(u_short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Milliseconds for WSAPoll until `deadline`, rounded up so that a wait never ends early.
int msUntil(Deadline deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= Deadline::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 60'000));
}

enum class Ready { kSocket, kStop, kDropped, kTimeout, kError };

// How long one WSAPoll may sleep before a drop is looked at again: shutdown() from another
// thread does not wake a WSAPoll everywhere (Wine's does not), so a drop is also noticed here.
constexpr int kDropCheckMs = 50;

// Waits for `events` on `s` or for the stop signal, until `deadline` (none when nullptr), or
// until `dropped` (when given) turns true. Bytes waiting on `s` win over the stop signal.
// `watchStop` false ignores the signal.
Ready waitFor(SOCKET s, short events, const ListenerStop& stop, bool watchStop,
              const Deadline* deadline, const std::atomic<bool>* dropped = nullptr) {
  for (;;) {
    if (dropped != nullptr && *dropped) return Ready::kDropped;
    WSAPOLLFD fds[2] = {{s, events, 0}, {stop.readSocket, POLLRDNORM, 0}};
    int timeout = deadline ? msUntil(*deadline) : -1;
    if (dropped != nullptr && (timeout < 0 || timeout > kDropCheckMs)) timeout = kDropCheckMs;
    int n = ::WSAPoll(fds, watchStop ? 2 : 1, timeout);
    if (n == SOCKET_ERROR) return Ready::kError;
    if (fds[0].revents != 0) return Ready::kSocket;
    if (watchStop && fds[1].revents != 0) return Ready::kStop;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return Ready::kTimeout;
  }
}

bool stopped(const ListenerStop& stop) {
  WSAPOLLFD fd{stop.readSocket, POLLRDNORM, 0};
  return ::WSAPoll(&fd, 1, 0) > 0;
}

// A connected pair of loopback sockets for the stop signal; false when none can be made.
bool makeStopPair(ListenerStop& stop) {
  SOCKET listener = newSocket();
  if (listener == INVALID_SOCKET) return false;
  sockaddr_in address = loopbackAddress(0);
  int length = sizeof address;
  bool ok = ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (ok) {
    stop.writeSocket = newSocket();
    ok = stop.writeSocket != INVALID_SOCKET &&
         ::connect(stop.writeSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
             0;
  }
  if (ok) {
    // Only the socket just connected may become the read end, not some other local program
    // that raced to the port: the peer address of what was accepted must be our own end.
    sockaddr_in mine{};
    int mineLength = sizeof mine;
    ok = ::getsockname(stop.writeSocket, reinterpret_cast<sockaddr*>(&mine), &mineLength) == 0;
    while (ok) {
      sockaddr_in peer{};
      int peerLength = sizeof peer;
      SOCKET accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
      if (accepted == INVALID_SOCKET) {
        ok = false;
      } else if (peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
        stop.readSocket = accepted;
        break;
      } else {
        ::closesocket(accepted);
      }
    }
  }
  ::closesocket(listener);
  return ok && setFlags(stop.readSocket) && setFlags(stop.writeSocket);
}

}  // namespace

// ---- ConnectionDropper ----

void ConnectionDropper::drop() const {
  if (!guard_) return;
  std::lock_guard lock(guard_->mu);
  guard_->dropped = true;
  if (guard_->socket != INVALID_SOCKET) ::shutdown(guard_->socket, SD_BOTH);
}

// ---- LoopbackConnection ----

LoopbackConnection::LoopbackConnection(SocketHandle socket, std::shared_ptr<ListenerStop> stop)
    : socket_(socket),
      stop_(std::move(stop)),
      guard_(std::make_shared<ConnectionGuard>(toSocket(socket))) {}

void LoopbackConnection::closeNow() {
  if (socket_ == kNoSocket) return;
  std::lock_guard lock(guard_->mu);
  ::closesocket(toSocket(socket_));
  guard_->socket = INVALID_SOCKET;
  socket_ = kNoSocket;
}

Result<std::string> LoopbackConnection::read(Deadline deadline) {
  SOCKET s = toSocket(socket_);
  for (;;) {
    // A stop or a drop ends the connection at once, whatever the peer still sends.
    if (stopped(*stop_)) return fail("connection: listener stopped");
    if (guard_->dropped) return fail("connection: dropped");
    Ready ready = waitFor(s, POLLRDNORM, *stop_, true, &deadline, &guard_->dropped);
    if (ready == Ready::kDropped || guard_->dropped) return fail("connection: dropped");
    if (ready == Ready::kStop) return fail("connection: listener stopped");
    if (ready == Ready::kTimeout) return fail("connection: read timed out");
    if (ready == Ready::kError) return fail("connection: poll failed");
    std::string bytes(kReadChunk, '\0');
    int n = ::recv(s, bytes.data(), static_cast<int>(bytes.size()), 0);
    if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) continue;
    if (n == SOCKET_ERROR) return fail("connection: read failed");
    bytes.resize(static_cast<std::size_t>(n));
    return bytes;
  }
}

Result<void> LoopbackConnection::writeAll(std::string_view bytes) {
  SOCKET s = toSocket(socket_);
  while (!bytes.empty()) {
    int part = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
    int n = ::send(s, bytes.data(), part, 0);
    if (n != SOCKET_ERROR) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return fail("connection: write failed");
    Ready ready = waitFor(s, POLLWRNORM, *stop_, true, nullptr, &guard_->dropped);
    if (ready == Ready::kDropped) return fail("connection: dropped");
    if (ready == Ready::kStop) return fail("connection: listener stopped");
    if (ready == Ready::kError) return fail("connection: poll failed");
  }
  return {};
}

void LoopbackConnection::finish() {
  if (socket_ == kNoSocket) return;
  SOCKET s = toSocket(socket_);
  ::shutdown(s, SD_SEND);
  Deadline until = std::chrono::steady_clock::now() + kLinger;
  char sink[kReadChunk];
  std::size_t dropped = 0;
  while (dropped < kDrainLimit) {
    // After a stop, only what has already arrived is read.
    bool stopNow = stopped(*stop_);
    if (stopNow) until = std::chrono::steady_clock::now();
    Ready ready = waitFor(s, POLLRDNORM, *stop_, !stopNow, &until, &guard_->dropped);
    if (ready != Ready::kSocket) break;
    int n = ::recv(s, sink, sizeof sink, 0);
    if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) continue;
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
  closeNow();
}

// ---- LoopbackListener ----

Result<LoopbackListener> LoopbackListener::open() {
  if (!winsockReady()) return fail("listener: winsock unavailable");
  auto stop = std::make_shared<ListenerStop>();
  if (!makeStopPair(*stop)) return fail("listener: stop pair failed");

  SOCKET s = newSocket();
  if (s == INVALID_SOCKET) return fail("listener: socket failed");
  LoopbackListener listener(toHandle(s), 0, std::move(stop));  // closes s on every failure below
  if (!setFlags(s)) return fail("listener: socket flags");
  // No other program of this user may bind the same port and take the callback.
  BOOL exclusive = TRUE;
  (void)::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                     sizeof exclusive);
  sockaddr_in address = loopbackAddress(0);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail("listener: bind failed");
  }
  if (::listen(s, SOMAXCONN) != 0) return fail("listener: listen failed");
  int length = sizeof address;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail("listener: no port");
  }
  listener.port_ = ntohs(address.sin_port);
  return listener;
}

Result<LoopbackConnection> LoopbackListener::accept() {
  for (;;) {
    if (socket_ == kNoSocket) return fail("listener: closed");
    SOCKET listening = toSocket(socket_);
    Ready ready = waitFor(listening, POLLRDNORM, *stop_, true, nullptr);
    if (ready == Ready::kStop || stopped(*stop_)) return fail("listener: stopped");
    if (ready == Ready::kError) return fail("listener: poll failed");
    SOCKET s = ::accept(listening, nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      LoopbackConnection connection(toHandle(s), stop_);
      if (!setFlags(s)) continue;  // dropped by the destructor
      return connection;
    }
    int err = ::WSAGetLastError();
    // A connection the peer gave up before it was taken, or nothing there after all.
    if (err == WSAEWOULDBLOCK || err == WSAECONNRESET || err == WSAEINTR) continue;
    if (err == WSAEMFILE || err == WSAENOBUFS) {
      // Out of sockets or memory for now: the connection stays queued, so pause instead of
      // spinning on a socket that keeps reporting it.
      Deadline pause = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      if (waitFor(stop_->readSocket, POLLRDNORM, *stop_, false, &pause) == Ready::kSocket) {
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
  // WSAEWOULDBLOCK: the pair is full of earlier stops, so the signal is already up.
  (void)::send(stop_->writeSocket, &byte, 1, 0);
}

void LoopbackListener::close() {
  if (socket_ == kNoSocket) return;
  ::closesocket(toSocket(socket_));
  socket_ = kNoSocket;
}

}  // namespace bm::os
