// The POSIX child processes of the tests: posix_spawn with pipes, and a FIFO as the
// starting gun.
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/child_process.h"

// The test process's own environment, handed unchanged to every ChildProcess child.
extern char** environ;

namespace bm::testing {

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  // The parent keeps inPipe[1], outPipe[0] and errPipe[0]; the other three ends become the child's
  // fds 0, 1 and 2.
  int outPipe[2], errPipe[2], inPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0 || pipe(inPipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  // Used only when stdoutElsewhere is an empty string: its reading end is closed first, so every
  // stdout write of the child fails.
  int deadPipe[2] = {-1, -1};
  if (!options.stdoutElsewhere) {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  } else if (!options.stdoutElsewhere->empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, options.stdoutElsewhere->c_str(), O_WRONLY, 0);
  } else {
    if (pipe(deadPipe) != 0) throw std::runtime_error("pipe failed");
    close(deadPipe[0]);
    posix_spawn_file_actions_adddup2(&actions, deadPipe[1], 1);
    posix_spawn_file_actions_addclose(&actions, deadPipe[1]);
  }
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // Runs after the dup2 actions, leaving the child only fds 0, 1 and 2 of these pipes.
  for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Only options.env reaches the child, plus PATH (the caller's, the parent's, or /usr/bin:/bin)
  // and any sanitizer options set here.
  auto env = options.env;
  if (!env.contains("PATH"))
    env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // Sanitizer settings of the test run reach the child too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name); value != nullptr && !env.contains(name)) {
      env[name] = value;
    }
  }
  std::vector<std::string> envStrings;
  for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends close here in the parent so that reads below reach end-of-file when the child
  // exits.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (deadPipe[1] >= 0) close(deadPipe[1]);
  if (rc != 0) throw std::runtime_error("spawn failed: " + program);
  if (options.started) options.started(pid);

  if (!options.input.empty()) {
    ssize_t ignored = write(inPipe[1], options.input.data(), options.input.size());
    (void)ignored;
  }
  close(inPipe[1]);

  ProcessResult result;
  // The limit counts from after the input was written and bounds only the reading loop.
  auto deadline = std::chrono::steady_clock::now() + options.limit;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    // Each poll waits at most the time left, so it wakes at the deadline even when the child is
    // silent; e.g. a 90 s limit with 30 s gone gives 60000 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The kill is sent once; afterwards timedOut makes poll block with no timeout until both
    // streams end.
    if (!result.timedOut && left.count() <= 0) {
      // Its pipes close as it dies; what it wrote so far is still read.
      result.timedOut = true;
      ::kill(pid, SIGKILL);
    }
    int ready = poll(fds, 2, result.timedOut ? -1 : static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    // A poll timeout (0) or EINTR returns to the top, where the deadline is checked again; revents
    // are not read then.
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed at the deadline reports 128 + 9 = 137, the same as kKilledStatus.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// pid is -1 when no child is running, whether the spawn failed or wait() already reaped it; out is
// the reading end of the child's stdout.
struct ChildProcess::Impl {
  pid_t pid = -1;
  int out = -1;
};

ChildProcess::ChildProcess(std::vector<std::string> args) : impl_(std::make_unique<Impl>()) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of the spawned program except the copy dup2 puts on fd 1, which
  // is inheritable; if pipe2 fails, pid stays -1 and started() is false.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn does not search PATH, so args[0] must be a path; stdin, stderr and the environment
  // come from the test process.
  if (posix_spawn(&impl_->pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    impl_->pid = -1;
  }
  // The parent's writing end is closed so reads on out reach end-of-file once the child and any
  // copies it handed on are gone.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  impl_->out = fds[0];
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;

// A moved-from object has no impl_ and owns nothing; a running child is killed and reaped through
// wait() so no zombie remains.
ChildProcess::~ChildProcess() {
  if (!impl_) return;
  if (impl_->pid > 0) {
    kill();
    wait();
  }
  if (impl_->out >= 0) ::close(impl_->out);
}

bool ChildProcess::started() const { return impl_->pid > 0; }

void ChildProcess::kill() const { ::kill(impl_->pid, SIGKILL); }

// Reads stdout to end-of-file before reaping, since a child blocked on a full pipe never exits;
// pid then becomes -1, so later calls return the stored status_ without waiting, and -1 when
// nothing was ever started.
int ChildProcess::wait() {
  if (impl_->pid <= 0) return status_;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(impl_->out, buffer, sizeof buffer);
    // EINTR retries the read; end-of-file (0) or any other error ends the capture.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output_.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  impl_->pid = -1;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

// A FIFO with owner-only permissions (0600); helpers block opening it for reading until a writer
// appears.
StartingGun::StartingGun(std::filesystem::path path) : path_(std::move(path)) {
  ::mkfifo(path_.c_str(), 0600);
}

StartingGun::~StartingGun() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// Opening a FIFO for writing blocks until some reader has it open, and that open releases every
// reader blocked in waitForGo; the descriptor stays open until the gun is destroyed, so later
// readers pass at once and a second fire() does nothing.
void StartingGun::fire() {
  if (handle_ < 0) handle_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
}

// Only the blocking open matters: nothing is read and the fd closes at once; if the open fails,
// e.g. no FIFO at path, it returns immediately.
void waitForGo(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

}  // namespace bm::testing
