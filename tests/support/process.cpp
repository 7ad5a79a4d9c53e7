// runProcess: posix_spawn with pipes, read both streams to the end, wait.
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace bm::testing {

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  // The child reads stdin from inPipe[0] and writes to outPipe[1] and errPipe[1]; the parent keeps
  // inPipe[1], outPipe[0] and errPipe[0].
  int outPipe[2], errPipe[2], inPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0 || pipe(inPipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  // Used only when stdoutElsewhere is an empty string: its reading end closes before the spawn, so
  // the child's writes to stdout fail with EPIPE, or raise SIGPIPE where that is not ignored.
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
  // File actions run in order, so these closes come after the dup2s and leave the child only fds
  // 0, 1 and 2; a stray copy of inPipe[1] would keep its stdin from ever reaching end-of-file.
  for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }

  // argv[0] is the program path, then args, then the null pointer posix_spawn needs; the pointers
  // stay valid while argStrings lives.
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The environment starts from options.env alone; a caller's PATH wins, then the parent's, then
  // /usr/bin:/bin.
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
  // std::map hands the entries over sorted by name, each as "NAME=value".
  for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends at once, even when the spawn failed, so its reads below can
  // reach end-of-file once the child exits.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (deadPipe[1] >= 0) close(deadPipe[1]);
  if (rc != 0) throw std::runtime_error("spawn failed: " + program);
  if (options.started) options.started(pid);

  // The whole input goes out in one write before any output is read, then stdin is closed so the
  // child sees end-of-file.
  if (!options.input.empty()) {
    ssize_t ignored = write(inPipe[1], options.input.data(), options.input.size());
    (void)ignored;
  }
  close(inPipe[1]);

  ProcessResult result;
  // Both streams are polled together so a child blocked on one full pipe cannot stall while the
  // other is read; a stream whose read returns 0 or an error is closed and its fd set to -1, which
  // poll skips.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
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
  // A normal exit gives its code; a signal gives 128 plus its number, e.g. SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace bm::testing
