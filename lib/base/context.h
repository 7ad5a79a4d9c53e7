// Cancellation context: a deadline and a cancelled state shared by everything one invocation
// does, so that a signal or the time limit stops every wait promptly.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "lib/base/error.h"

namespace bm {

// A Context is a cheap, copyable handle. It ends at most once, either by cancel() (error
// "context canceled", kind kCanceled) or when its deadline passes (error
// "context deadline exceeded", kind kDeadlineExceeded). A child ends when its parent ends,
// with the parent's error, and may end earlier on its own. Every member function is safe to
// call from any thread. Asking (done(), err(), waitFor()) never ends a context or runs a
// callback: a reader reports a passed deadline as ended even before the timer has acted. If
// the deadline timer's thread cannot be started, a context with a deadline of its own ends at
// once with that failure instead of outliving its deadline unwatched.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends unless cancelled.
  static Context background();

  Context withCancel() const;
  // The child's deadline is the earlier of `deadline` and this context's own.
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const;

  // Ends this context and its descendants with "context canceled". Later calls do nothing.
  void cancel() const;

  bool done() const { return err().has_value(); }
  // The error the context ended with; empty while it is alive.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Blocks until the context ends or `timeout` passes, whichever is first. Returns err().
  std::optional<Error> waitFor(Clock::duration timeout) const;
  std::optional<Error> waitUntil(Clock::time_point until) const;

  // Requested when the context ends: use it with std::stop_callback or
  // std::condition_variable_any::wait to wake a wait. Callbacks run on the thread that ends
  // the context (a canceller or the shared deadline timer), never on one that only asks, so a
  // wait may ask done() while holding a lock that its callback takes; keep them short.
  std::stop_token stopToken() const;

  // Runs `callback` once when the context ends (at once if it has ended). Destroying the
  // returned handle unregisters it, waiting for a running callback to finish.
  using Subscription = std::unique_ptr<std::stop_callback<std::function<void()>>>;
  [[nodiscard]] Subscription onDone(std::function<void()> callback) const;

  // How many deadlines the shared timer still watches. A context leaves the timer as soon as
  // it ends or is dropped; for tests and diagnostics.
  static std::size_t watchedDeadlines();

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

Error canceledError();
Error deadlineExceededError();

}  // namespace bm
