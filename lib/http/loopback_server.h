// A minimal HTTP/1.1 server on a loopback listener: a thread per connection, one request per
// connection, a cap on connections that a local program cannot use to lock the browser out,
// and a stop that drops every connection at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "lib/base/error.h"
#include "lib/http/loopback_http.h"
#include "lib/os/loopback.h"

namespace bm::http {

// Starts `body` on a thread of its own. std::thread throws when the system has no thread to
// spare; here that is an error value, so that a server drops one connection, or fails to
// start, instead of ending the process.
[[nodiscard]] Result<std::thread> startThread(std::move_only_function<void()> body);

class LoopbackServer {
 public:
  // Called on a connection's thread, possibly on several at once. The response is sent when
  // the handler flushes it or returns, whichever comes first.
  using Handler = std::function<void(const RequestHead&, HttpResponse&)>;

  static constexpr auto kHeadTimeout = std::chrono::seconds(5);
  static constexpr int kMaxConnections = 16;

  // Listens on 127.0.0.1 at a port the system picks; nothing is served before start().
  [[nodiscard]] static Result<std::unique_ptr<LoopbackServer>> open();
  ~LoopbackServer();  // stops
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return listener_.port(); }

  // Serves on threads of its own until stop(). At most once; fails when its accepting thread
  // cannot start, and then serves nothing. A connection whose thread cannot start is closed
  // unread.
  [[nodiscard]] Result<void> start(Handler handler);

  // Closes the listening socket and drops every open connection at once, a request half read
  // included: the sign-in has its outcome, and nothing a browser could still send changes it.
  // An answer the peer is taking in finishes. Returns when no thread of the server is left.
  // Idempotent.
  void stop();

 private:
  // A connection's part in the cap: one still reading its head may be dropped to make room;
  // one being answered may not. The change from reading is made once, by whichever thread
  // gets there first.
  enum class Phase { kReading, kAnswering, kDropped };
  struct Worker {
    std::thread thread;
    os::ConnectionDropper dropper;
    std::atomic<Phase> phase = Phase::kReading;
    std::atomic<bool> done = false;
  };

  explicit LoopbackServer(os::LoopbackListener listener) : listener_(std::move(listener)) {}
  void acceptLoop();
  bool makeRoom();
  void serve(os::LoopbackConnection connection, std::atomic<Phase>& phase);

  os::LoopbackListener listener_;
  Handler handler_;
  std::thread acceptor_;
  std::list<Worker> workers_;  // touched by the acceptor only, until it is joined
  bool stopped_ = false;
};

}  // namespace bm::http
