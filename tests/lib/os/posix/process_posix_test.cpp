// The POSIX process layer: what the browser opener inherits, a process that cannot start
// threads, and the start-up settings.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/os/process.h"
#include "tests/support/child_process.h"
#include "tests/support/matchers.h"
#include "tests/support/no_threads.h"
#include "tests/support/temp_dir.h"

namespace bm::os {
namespace {

namespace fs = std::filesystem;
using bm::testing::IsOk;
using bm::testing::TempDir;

// A signal set as /proc/<pid>/status shows it ("SigIgn:\t0000000000001000"), without the
// signals that the C library keeps for itself (glibc's posix_spawn leaves those ignored in
// every child, whatever it is asked).
std::uint64_t signalsOf(const std::string& line) {
  std::uint64_t set = std::stoull(line.substr(line.find('\t') + 1), nullptr, 16);
  for (int signal = 32; signal < SIGRTMIN; ++signal) set &= ~(std::uint64_t{1} << (signal - 1));
  return set;
}

std::vector<std::string> readLines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The opener is a real program: the stand-in "xdg-open" first on PATH records what it got.
// bm starts it while it has HTTP connections open (libcurl makes them without close-on-exec),
// SIGINT, SIGTERM and SIGHUP blocked by the interrupt watch, SIGPIPE ignored, and maybe an
// access token in its environment.
TEST(OpenUrl, TheOpenerInheritsNoSignalStateDescriptorOrToken) {
  TempDir dir;
  fs::create_symlink(BM_HELPER_opener_helper, dir / "xdg-open");
  const fs::path record = dir / "record";
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  ASSERT_EQ(::setenv("PATH", (dir.path().string() + ":" + path).c_str(), 1), 0);
  ASSERT_EQ(::setenv("BM_TEST_OPENER_RECORD", record.c_str(), 1), 0);
  ASSERT_EQ(::setenv("BM_MCP_ACCESS_TOKEN", "secret-token", 1), 0);

  initProcess();
  auto watch = watchInterrupts(Context::background().withCancel());
  ASSERT_THAT(watch, IsOk());
  int connection = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(connection, 0);
  ASSERT_THAT(openUrl("http://127.0.0.1:1/login?a=1&b=2"), IsOk());
  ASSERT_TRUE(testing::waitForFile(record));
  ::close(connection);
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv("BM_MCP_ACCESS_TOKEN");

  std::set<std::string> fds;
  std::vector<std::string> env;
  std::string arg, blocked = "none", ignored = "none";
  for (const std::string& line : readLines(record)) {
    if (line.starts_with("arg ")) arg = line.substr(4);
    if (line.starts_with("SigBlk:")) blocked = line;
    if (line.starts_with("SigIgn:")) ignored = line;
    if (line.starts_with("fd ")) fds.insert(line.substr(3));
    if (line.starts_with("env ")) env.push_back(line.substr(4, line.find('=') - 4));
  }
  EXPECT_EQ(arg, "http://127.0.0.1:1/login?a=1&b=2");
  ASSERT_NE(blocked, "none");
  ASSERT_NE(ignored, "none");
  EXPECT_EQ(signalsOf(blocked), 0u) << blocked;
  EXPECT_EQ(signalsOf(ignored), 0u) << ignored;
  EXPECT_THAT(fds, ::testing::ElementsAre("0 /dev/null", "1 /dev/null", "2 /dev/null"));
  EXPECT_THAT(env, ::testing::Contains("BM_TEST_OPENER_RECORD"));
  EXPECT_THAT(env, ::testing::Not(::testing::Contains("BM_MCP_ACCESS_TOKEN")));
}

TEST(ProcessPosixDeathTest, WithoutThreadsTheWatchAndTheOpenerFailAsValues) {
  EXPECT_EXIT(
      {
        if (!testing::refuseNewThreads()) std::_Exit(2);
        auto watch = watchInterrupts(Context::background().withCancel());
        bool watchFailed =
            !watch && watch.error().message().starts_with("watching for interrupts: ");
        // The default handling stays: an interrupt still ends the process.
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        bool unblocked = sigismember(&mask, SIGINT) == 0 && sigismember(&mask, SIGHUP) == 0;
        auto opened = openUrl("http://127.0.0.1:1/login");
        bool openFailed = !opened && opened.error().message().starts_with("starting the browser: ");
        std::_Exit(watchFailed && unblocked && openFailed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ProcessPosixDeathTest, InitProcessKeepsMemoryOutOfCoreDumps) {
  EXPECT_EXIT(
      {
        initProcess();
        rlimit core{};
        getrlimit(RLIMIT_CORE, &core);
        struct sigaction pipe {};
        sigaction(SIGPIPE, nullptr, &pipe);
        bool ok = core.rlim_cur == 0 && core.rlim_max == 0 && prctl(PR_GET_DUMPABLE) == 0 &&
                  pipe.sa_handler == SIG_IGN;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace bm::os
