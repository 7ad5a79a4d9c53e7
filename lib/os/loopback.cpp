// The listener's and connection's ownership, the same on every OS: moving hands the socket
// over, and whatever owned one closes it through its half's closeNow() or close().
#include "lib/os/loopback.h"

#include <utility>

namespace bm::os {

LoopbackConnection::LoopbackConnection(LoopbackConnection&& other) noexcept
    : socket_(std::exchange(other.socket_, kNoSocket)),
      stop_(std::move(other.stop_)),
      guard_(std::move(other.guard_)) {}

LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&& other) noexcept {
  if (this != &other) {
    closeNow();
    socket_ = std::exchange(other.socket_, kNoSocket);
    stop_ = std::move(other.stop_);
    guard_ = std::move(other.guard_);
  }
  return *this;
}

LoopbackConnection::~LoopbackConnection() { closeNow(); }

LoopbackListener::LoopbackListener(SocketHandle socket, int port,
                                   std::shared_ptr<ListenerStop> stop)
    : socket_(socket), port_(port), stop_(std::move(stop)) {}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : socket_(std::exchange(other.socket_, kNoSocket)),
      port_(other.port_),
      stop_(std::move(other.stop_)) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    close();
    socket_ = std::exchange(other.socket_, kNoSocket);
    port_ = other.port_;
    stop_ = std::move(other.stop_);
  }
  return *this;
}

LoopbackListener::~LoopbackListener() { close(); }

}  // namespace bm::os
