// Runs a helper program as a real second process for the cross-process tests: start it,
// collect what it printed and how it ended, or kill it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bm::testing {

class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(other.pid_), out_(other.out_), status_(other.status_), output_(other.output_) {
    other.pid_ = -1;
    other.out_ = -1;
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_ >= 0) ::close(out_);
  }

  bool started() const { return pid_ > 0; }
  void kill(int signal = SIGKILL) const { ::kill(pid_, signal); }

  // Waits for the end; returns the exit code, or 128 + signal when it was killed.
  int wait() {
    if (pid_ > 0) {
      readOutput();
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
  }
  const std::string& output() const { return output_; }

 private:
  void readOutput() {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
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

// Lines helper processes up for a race: each helper, once ready, blocks in waitForGo() on
// opening a FIFO for reading, and fire() opens its writing end, which wakes all of them at
// the same moment. Nobody spins or sleeps. The writing end stays open until the gun is
// dropped, so a helper that reaches its wait after the shot passes straight through.
class StartingGun {
 public:
  explicit StartingGun(std::filesystem::path path) : path_(std::move(path)) {
    ::mkfifo(path_.c_str(), 0600);
  }
  ~StartingGun() {
    if (fd_ >= 0) ::close(fd_);
  }
  StartingGun(const StartingGun&) = delete;
  StartingGun& operator=(const StartingGun&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Blocks until at least one helper waits, so call it once every helper is ready.
  void fire() {
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// The helper's side of StartingGun: returns once the gun at `path` has fired.
inline void waitForGo(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// Creates an empty file (a signal to helpers).
inline void touch(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace bm::testing
