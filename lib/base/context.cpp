// Context: the shared state, child links and the one process-wide deadline timer.
#include "lib/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace bm {

Error canceledError() { return Error("context canceled", ErrorKind::kCanceled); }
Error deadlineExceededError() {
  return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

struct Context::State {
  std::stop_source source;
  mutable std::mutex mu;
  std::optional<Error> error;  // guarded by mu; set once, before source is stopped
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent alive while the link below exists
  std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink;

  void finish(const Error& why) {
    {
      std::lock_guard lock(mu);
      if (error) return;
      error = why;
    }
    source.request_stop();
  }

  std::optional<Error> currentError() {
    {
      std::lock_guard lock(mu);
      if (error) return error;
    }
    // The timer may lag by a scheduling slice; a reader never sees a passed deadline as alive.
    if (deadline && Clock::now() >= *deadline) {
      finish(deadlineExceededError());
      std::lock_guard lock(mu);
      return error;
    }
    return std::nullopt;
  }

  ~State() { parentLink.reset(); }
};

namespace {

// One thread for every deadline of the process: it sleeps until the earliest one and ends
// the contexts whose time has come. It is never joined; it dies with the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // intentionally never destroyed
    return *timer;
  }

  void add(Context::Clock::time_point when, std::weak_ptr<Context::State> state) {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    }
    pending_.emplace(when, std::move(state));
    cv_.notify_one();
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
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<Context::State> weak = std::move(first->second);
      pending_.erase(first);
      lock.unlock();
      if (auto state = weak.lock()) state->finish(deadlineExceededError());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> pending_;
  bool started_ = false;
};

std::shared_ptr<Context::State> makeChild(const std::shared_ptr<Context::State>& parent,
                                          std::optional<Context::Clock::time_point> deadline) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  child->deadline = deadline;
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
  if (deadline) DeadlineTimer::instance().add(*deadline, child);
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
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, state_->source.get_token(), until, [] { return false; });
  return err();
}

std::stop_token Context::stopToken() const { return state_->source.get_token(); }

Context::Subscription Context::onDone(std::function<void()> callback) const {
  return std::make_unique<std::stop_callback<std::function<void()>>>(state_->source.get_token(),
                                                                     std::move(callback));
}

}  // namespace bm
