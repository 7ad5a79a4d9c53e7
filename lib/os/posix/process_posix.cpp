// POSIX side of lib/os/process.h: a signal-watching thread, the browser opener and the process's
// start-up settings.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/os/process.h"

extern char** environ;

namespace bm::os {
namespace {

// SIGINT (Ctrl+C), SIGTERM and SIGHUP (the terminal went away) are all requests to stop.
// They are blocked in every thread and taken synchronously by one watcher thread with
// sigwait, so no handler ever runs in the middle of other code.
class PosixInterruptWatch final : public InterruptWatch {
 public:
  PosixInterruptWatch() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGHUP);
    sigaddset(&set_, SIGUSR2);  // private wake-up used to stop the watcher
  }

  [[nodiscard]] Result<void> start(const Context& ctx) {
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    try {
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
    } catch (const std::system_error& e) {
      pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
      return fail(std::string("watching for interrupts: ") + e.what());
    }
    return {};
  }

  ~PosixInterruptWatch() override {
    if (!watcher_.joinable()) return;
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

// bm's own secret, which the browser has no use for.
constexpr std::string_view kWithheldVariable = "BM_MCP_ACCESS_TOKEN=";

// Starts the opener with nothing of bm's but the URL: an empty signal mask and default
// dispositions (the interrupt watch blocks some signals and SIGPIPE is ignored, and both
// would pass through exec), no descriptor above the standard three (HTTP connections, the
// callback listener, lock files), and no access token in its environment. Returns 0 or an
// errno value.
// `url` is a copy: argv wants mutable text.
// cppcheck-suppress passedByValue
int spawnOpener(const char* opener, std::string url, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // only what the actions above open is inherited
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Libraries make descriptors without close-on-exec too (libcurl's wake-up pair).
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  // Elsewhere only close-on-exec, which every descriptor bm opens has, keeps them back.

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t catchable;
  sigfillset(&catchable);
  sigdelset(&catchable, SIGKILL);
  sigdelset(&catchable, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &catchable);
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(kWithheldVariable)) environment.push_back(*entry);
  }
  environment.push_back(nullptr);

  std::string program = opener;
  char* argv[] = {program.data(), url.data(), nullptr};
  int rc = posix_spawnp(pid, opener, &actions, &attributes, argv, environment.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace

Result<std::unique_ptr<InterruptWatch>> watchInterrupts(const Context& ctx) {
  auto watch = std::make_unique<PosixInterruptWatch>();
  BM_TRY_VOID(watch->start(ctx));
  return watch;
}

Result<void> openUrl(const std::string& url) {
  if (url.find('\0') != std::string::npos) return fail("URL holds a NUL character");
#if defined(__APPLE__)
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  // One thread starts the opener and then reaps it, so the caller does not wait for it
  // (xdg-open returns quickly, but need not). The thread exists before the opener does: when
  // none can be had, nothing is started that no one would reap.
  std::promise<int> started;
  std::future<int> spawned = started.get_future();
  try {
    std::thread([opener, url, started = std::move(started)]() mutable {
      pid_t pid = 0;
      int rc = spawnOpener(opener, url, &pid);
      started.set_value(rc);
      if (rc != 0) return;
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("starting the browser: ") + e.what());
  }
  if (int rc = spawned.get(); rc != 0) {
    return fail("starting the browser: " + std::generic_category().message(rc));
  }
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

void initStandardStreams() {}

std::vector<std::string> processArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

EnvLookup processEnvironment() {
  return [](std::string_view name) {
    // bm never changes its own environment, so reading it from any thread is safe.
    const char* value = std::getenv(std::string(name).c_str());  // NOLINT(concurrency-mt-unsafe)
    return value == nullptr ? std::string() : std::string(value);
  };
}

}  // namespace bm::os
