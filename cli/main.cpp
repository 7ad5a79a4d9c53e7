// Entry point: runs one invocation with the process's arguments, environment and streams.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "auth/callback_page.h"
#include "cli/run.h"
#include "lib/mcp/client.h"
#include "lib/os/process.h"

int main(int argc, char** argv) {
  bm::os::initProcess();
  bm::auth::callbackTemplate();  // parsed once, before any page is served
  std::ios::sync_with_stdio(false);
  bm::os::initStandardStreams();
  std::vector<std::string> args = bm::os::processArguments(argc, argv);
  bm::EnvLookup env = bm::os::processEnvironment();
  int status = bm::cli::run(args, env, std::cout, std::cerr, bm::cli::productionSeams());
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // A cancellation notice may still be on its way to the server on a thread of its own. The
  // process does not wait for it, and must not run the libraries' exit-time cleanup under
  // that thread's feet either: end at once with the status already decided.
  if (!bm::mcp::waitForBackgroundSends(std::chrono::milliseconds(0))) std::_Exit(status);
  return status;
}
