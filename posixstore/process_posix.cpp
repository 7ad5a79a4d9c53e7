// POSIX side of os_process.h: a signal-watching thread and the browser opener.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstring>
#include <atomic>
#include <thread>

#include "auth/os_process.h"

extern char** environ;

namespace bm::os {
namespace {

// SIGINT (Ctrl+C), SIGTERM and SIGHUP (the terminal went away) are all requests to stop.
// They are blocked in every thread and taken synchronously by one watcher thread with
// sigwait, so no handler ever runs in the middle of other code.
class PosixInterruptWatch final : public InterruptWatch {
 public:
  explicit PosixInterruptWatch(Context ctx) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGHUP);
    sigaddset(&set_, SIGUSR2);  // private wake-up used to stop the watcher
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    watcher_ = std::thread([this, ctx] {
      bool cancelled = false;
      for (;;) {
        int signal = 0;
        if (sigwait(&set_, &signal) != 0) continue;
        if (signal == SIGUSR2 && stopping_) return;
        if (signal != SIGUSR2 && !cancelled) {
          cancelled = true;
          ctx.cancel();
        }
      }
    });
  }

  ~PosixInterruptWatch() override {
    stopping_ = true;
    pthread_kill(watcher_.native_handle(), SIGUSR2);
    watcher_.join();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t set_;
  sigset_t previous_;
  std::atomic<bool> stopping_ = false;
  std::thread watcher_;
};

}  // namespace

std::unique_ptr<InterruptWatch> watchInterrupts(const Context& ctx) {
  return std::make_unique<PosixInterruptWatch>(ctx);
}

Result<void> openUrl(const std::string& url) {
  if (url.find('\0') != std::string::npos) return fail("URL holds a NUL character");
#if defined(__APPLE__)
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = opener;
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, opener, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(std::string("starting the browser: ") + std::strerror(rc));
  // Reap the opener without blocking the caller; xdg-open returns quickly.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace bm::os

namespace bm::os {

void initProcess() {
  signal(SIGPIPE, SIG_IGN);
  // Access tokens and decrypted credential records pass through this process's memory: no
  // core file, and on Linux no ptrace or /proc/<pid>/mem reading by the user's other programs.
  rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
#if defined(__linux__)
  prctl(PR_SET_DUMPABLE, 0);
#endif
}

}  // namespace bm::os
