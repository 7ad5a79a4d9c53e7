// The POSIX process layer: the start-up settings.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "auth/os_process.h"

namespace bm::os {
namespace {

// Checks that initProcess sets both the soft and the hard core limit to zero, makes the process
// non-dumpable and ignores SIGPIPE.
TEST(ProcessPosixDeathTest, InitProcessKeepsMemoryOutOfCoreDumps) {
  // The block runs in a child process, so these process-wide changes stay out of the other tests;
  // exit code 0 means every check held.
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
