// A map-backed environment lookup for tests, in the form the program's code takes it.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace bm::testing {

class EnvFake {
 public:
  using Lookup = std::function<std::string(std::string_view)>;

  EnvFake() = default;
  EnvFake(std::initializer_list<std::pair<const std::string, std::string>> variables) {
    state_->variables.insert(variables);
  }

  void set(std::string name, std::string value) {
    std::lock_guard lock(state_->mu);
    state_->variables.insert_or_assign(std::move(name), std::move(value));
  }
  void unset(std::string_view name) {
    std::lock_guard lock(state_->mu);
    if (auto it = state_->variables.find(name); it != state_->variables.end()) {
      state_->variables.erase(it);
    }
  }

  // The value, or "" when unset (as an unset variable reads).
  std::string operator()(std::string_view name) const { return get(*state_, name); }

  // A lookup sharing this fake's variables: later set() and unset() calls are seen.
  Lookup lookup() const {
    return [state = state_](std::string_view name) { return get(*state, name); };
  }

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, std::string, std::less<>> variables;
  };

  static std::string get(State& state, std::string_view name) {
    std::lock_guard lock(state.mu);
    auto it = state.variables.find(name);
    return it == state.variables.end() ? std::string() : it->second;
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace bm::testing
