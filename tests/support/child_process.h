// Runs a helper program as a real second process for the cross-process tests: start it,
// collect what it printed and how it ended, or kill it; and the signals that line helpers up.
// POSIX: posix_spawn, a FIFO as the starting gun. Windows: CreateProcessW, a named event.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bm::testing {

// The status wait() reports for a child that kill() ended: 128 + SIGKILL, as a POSIX shell
// shows it; on Windows the exit code kill() gives the child, chosen to read the same.
inline constexpr int kKilledStatus = 128 + 9;

class ChildProcess {
 public:
  // args[0] is the program's path. Standard output is captured, standard error inherited.
  explicit ChildProcess(std::vector<std::string> args);
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();  // kills the child if it still runs

  bool started() const;
  void kill() const;
  // Waits for the end; returns the exit code, or 128 + signal when it was killed.
  int wait();
  const std::string& output() const { return output_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int status_ = -1;
  std::string output_;
};

// Waits until `path` exists (a helper's "ready" signal). False after `timeout`.
inline bool waitForFile(const std::filesystem::path& path,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Lines helper processes up for a race: each helper, once ready, blocks in waitForGo(), and
// fire() wakes all of them at the same moment. Nobody spins or sleeps. The gun stays fired
// until it is dropped, so a helper that reaches its wait after the shot passes straight
// through. POSIX: the helpers block on opening a FIFO at `path` for reading and fire() opens
// its writing end. Windows: a manual-reset event whose name is made from `path`.
class StartingGun {
 public:
  explicit StartingGun(std::filesystem::path path);
  ~StartingGun();
  StartingGun(const StartingGun&) = delete;
  StartingGun& operator=(const StartingGun&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // POSIX: blocks until at least one helper waits, so call it once every helper is ready.
  void fire();

 private:
  std::filesystem::path path_;
  std::intptr_t handle_ = -1;  // the FIFO's writing end, or the event
};

// The helper's side of StartingGun: returns once the gun at `path` has fired.
void waitForGo(const std::filesystem::path& path);

// Creates an empty file (a signal to helpers).
inline void touch(const std::filesystem::path& path) { std::ofstream(path, std::ios::app); }

}  // namespace bm::testing
