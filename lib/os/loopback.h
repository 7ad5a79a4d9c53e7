// OS layer, network side: a TCP listener on 127.0.0.1 and the connections it accepts, for the
// sign-in callback pages. Bytes and waits only; nothing here knows HTTP.
//
// Per-OS differences, all hidden behind the tasks below:
// - Sockets. POSIX: BSD sockets, non-blocking, every wait a poll(2). Windows: the same calls
//   through Winsock (WSAStartup once, closesocket, WSAPoll).
// - The stop signal. POSIX: a pipe whose read end every wait also polls; one byte written
//   to it wakes them all, and it is never drained. Windows: a loopback socket pair in the
//   same role, since WSAPoll waits on sockets only.
// - Inheritance. POSIX: every descriptor is close-on-exec, so the browser opener's child
//   never holds the port open. Windows: handles are created non-inheritable.
// - Dropping one connection. POSIX: shutdown(2) of both directions, which wakes the poll of
//   the thread serving it; a mutex shared with the close keeps the descriptor from being
//   reused under the dropper. Windows: shutdown(SD_BOTH), which wakes WSAPoll the same way.
// - Broken pipes. POSIX: MSG_NOSIGNAL (SO_NOSIGPIPE where that is missing), so a browser
//   that went away is an ordinary write error. Windows has no such signal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace bm::os {

// Shared by a listener and its connections; defined by the OS implementation.
struct ListenerStop;

// A socket as the OS names it: a descriptor on POSIX, a SOCKET on Windows; wide enough for
// either. kNoSocket when there is none.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

using Deadline = std::chrono::steady_clock::time_point;

// Shared by a connection and its droppers; defined by the OS implementation.
struct ConnectionGuard;

// Ends one connection from another thread: the connection's waits wake, and its reads and
// writes fail from then on. It holds no descriptor of its own, so it may outlive the connection
// (dropping then does nothing). Copyable; an empty one does nothing.
class ConnectionDropper {
 public:
  ConnectionDropper() = default;
  void drop() const;

 private:
  friend class LoopbackConnection;
  explicit ConnectionDropper(std::shared_ptr<ConnectionGuard> guard) : guard_(std::move(guard)) {}
  std::shared_ptr<ConnectionGuard> guard_;
};

// One accepted connection. Move-only; destroying it closes it at once. Reads and writes never
// wait past their deadline, the listener's stop or a drop.
class LoopbackConnection {
 public:
  LoopbackConnection(LoopbackConnection&& other) noexcept;
  LoopbackConnection& operator=(LoopbackConnection&& other) noexcept;
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;
  ~LoopbackConnection();

  // Up to a few KiB that have arrived, waiting until `deadline` for at least one byte; ""
  // when the peer has closed its side. Fails at the deadline, on an error, and once the
  // listener is stopped or the connection dropped, even with bytes waiting.
  [[nodiscard]] Result<std::string> read(Deadline deadline);
  // Writes all of `bytes`. Fails on an error, or when the listener is stopped while the peer
  // is not taking bytes.
  [[nodiscard]] Result<void> writeAll(std::string_view bytes);
  // Ends the connection after a complete answer: the peer sees the end of the stream, then
  // what it still sends is read and dropped until it closes (at most a second, less after a
  // stop), so that closing never turns into a reset that could cost it the answer.
  void finish();
  // A handle that ends this connection from another thread.
  ConnectionDropper dropper() const { return ConnectionDropper(guard_); }

 private:
  friend class LoopbackListener;
  LoopbackConnection(SocketHandle socket, std::shared_ptr<ListenerStop> stop);
  void closeNow();
  SocketHandle socket_ = kNoSocket;
  std::shared_ptr<ListenerStop> stop_;
  std::shared_ptr<ConnectionGuard> guard_;  // the socket as droppers see it
};

// A listening socket on 127.0.0.1 at a port the system picks. Move-only; destroying it closes
// the socket.
class LoopbackListener {
 public:
  [[nodiscard]] static Result<LoopbackListener> open();
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  int port() const { return port_; }
  // Waits for the next connection. Fails once stop() has been called.
  [[nodiscard]] Result<LoopbackConnection> accept();
  // May be called from any thread, any number of times: wakes a waiting accept and ends the
  // waits of this listener's connections as their calls describe, so that every open
  // connection can be dropped at once. The socket stays open until close().
  void stop();
  // Closes the listening socket: new connections are refused. Not to be called while
  // another thread may be inside accept().
  void close();

 private:
  LoopbackListener(SocketHandle socket, int port, std::shared_ptr<ListenerStop> stop);
  SocketHandle socket_ = kNoSocket;
  int port_ = 0;
  std::shared_ptr<ListenerStop> stop_;
};

}  // namespace bm::os
