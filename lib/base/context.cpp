// Context: the shared state, child links and the one process-wide deadline timer.
#include "lib/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace bm {

Error canceledError() { return Error("context canceled", ErrorKind::kCanceled); }
Error deadlineExceededError() {
  return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

namespace {

// Where a context waits in the shared timer: its own deadline, and the state itself to tell
// equal deadlines apart. A state leaves the timer before it is freed, so the address cannot
// be reused while its entry exists.
using TimerKey = std::pair<Context::Clock::time_point, const Context::State*>;

// One thread for every deadline of the process: it sleeps until the earliest one and ends
// the contexts whose time has come. It is never joined; it dies with the process. A context
// that ends otherwise, or is dropped, takes its entry out at once, so a long time limit
// holds nothing once its context is gone.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // intentionally never destroyed
    return *timer;
  }

  // Fails only when the timer thread cannot be started; a later call tries again.
  [[nodiscard]] Result<void> add(TimerKey key, std::weak_ptr<Context::State> state) {
    std::lock_guard lock(mu_);
    if (!started_) {
      try {
        std::thread([this] { loop(); }).detach();
      } catch (const std::system_error& e) {
        return fail(std::string("starting the deadline timer: ") + e.what());
      }
      started_ = true;
    }
    pending_.emplace(key, std::move(state));
    cv_.notify_one();
    return {};
  }

  void remove(TimerKey key) {
    std::lock_guard lock(mu_);
    pending_.erase(key);
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      // A copy: the entry may be removed while this thread waits.
      const Context::Clock::time_point when = first->first.first;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<Context::State> weak = std::move(first->second);
      pending_.erase(first);
      lock.unlock();
      // Unlocked: ending a context runs its callbacks and may free states, which both reach
      // back into the timer.
      endAtDeadline(weak);
      lock.lock();
    }
  }

  static void endAtDeadline(const std::weak_ptr<Context::State>& weak);

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<TimerKey, std::weak_ptr<Context::State>> pending_;
  bool started_ = false;
};

}  // namespace

struct Context::State {
  std::stop_source source;
  mutable std::mutex mu;
  // Guarded by mu; set once, by whoever ends the context or by a reader that saw the
  // deadline pass, and always before source is stopped.
  std::optional<Error> error;
  std::optional<Clock::time_point> deadline;
  // This context's own deadline, when it has a timer entry; fixed before the entry is made.
  std::optional<Clock::time_point> timerDeadline;
  std::shared_ptr<State> parent;  // keeps the parent alive while the link below exists
  std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink;

  // Ends the context: the first call runs the callbacks, on the calling thread. The reason
  // may already have been fixed by a reader that saw the deadline pass.
  void finish(const Error& why) {
    {
      std::lock_guard lock(mu);
      if (!error) error = why;
    }
    if (!source.request_stop()) return;
    leaveTimer();
  }

  // Never ends the context: a reader may hold a lock that one of the callbacks takes, and
  // running them here would deadlock it on itself. Only the timer thread, a canceller or a
  // parent ends a context. A reader that sees the deadline pass before the timer thread acts
  // fixes the reason, so that a passed deadline never reads as alive and the reason never
  // changes afterwards.
  std::optional<Error> currentError() {
    std::lock_guard lock(mu);
    if (!error && deadline && Clock::now() >= *deadline) error = deadlineExceededError();
    return error;
  }

  void leaveTimer() {
    if (timerDeadline) DeadlineTimer::instance().remove({*timerDeadline, this});
  }

  ~State() {
    parentLink.reset();
    leaveTimer();
  }
};

namespace {

void DeadlineTimer::endAtDeadline(const std::weak_ptr<Context::State>& weak) {
  if (auto state = weak.lock()) state->finish(deadlineExceededError());
}

std::shared_ptr<Context::State> makeChild(const std::shared_ptr<Context::State>& parent,
                                          std::optional<Context::Clock::time_point> deadline) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  child->deadline = deadline;
  child->timerDeadline = deadline;  // before the link below can end the child on another thread
  if (parent->deadline && (!deadline || *parent->deadline < *deadline)) {
    child->deadline = parent->deadline;
  }
  Context::State* raw = child.get();
  Context::State* up = parent.get();
  // The link is owned by the child, so it is unregistered before the child is freed.
  child->parentLink = std::make_unique<std::stop_callback<std::function<void()>>>(
      parent->source.get_token(), std::function<void()>([raw, up] {
        auto why = up->currentError();
        raw->finish(why ? *why : canceledError());
      }));
  if (deadline && !child->source.stop_requested()) {
    // A deadline nobody watches would leave waits hanging past it: without the timer the
    // context ends at once, and the failure shows as its error.
    if (auto added = DeadlineTimer::instance().add({*deadline, raw}, child); !added) {
      child->finish(added.error());
    } else if (child->source.stop_requested()) {
      child->leaveTimer();  // the parent ended it while the entry was being made
    }
  }
  return child;
}

}  // namespace

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel() const { return Context(makeChild(state_, std::nullopt)); }

Context Context::withDeadline(Clock::time_point deadline) const {
  return Context(makeChild(state_, deadline));
}

Context Context::withTimeout(Clock::duration timeout) const {
  return withDeadline(Clock::now() + timeout);
}

void Context::cancel() const { state_->finish(canceledError()); }

std::optional<Error> Context::err() const { return state_->currentError(); }

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

std::optional<Error> Context::waitFor(Clock::duration timeout) const {
  return waitUntil(Clock::now() + timeout);
}

std::optional<Error> Context::waitUntil(Clock::time_point until) const {
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  // Only the stop token wakes this wait; the mutex exists because the wait needs one, and
  // nothing else shares it.
  std::mutex mu;
  std::condition_variable_any cv;
  // cppcheck-suppress localMutex
  std::unique_lock lock(mu);
  cv.wait_until(lock, state_->source.get_token(), until, [] { return false; });
  return err();
}

std::size_t Context::watchedDeadlines() { return DeadlineTimer::instance().size(); }

std::stop_token Context::stopToken() const { return state_->source.get_token(); }

Context::Subscription Context::onDone(std::function<void()> callback) const {
  return std::make_unique<std::stop_callback<std::function<void()>>>(state_->source.get_token(),
                                                                     std::move(callback));
}

}  // namespace bm
