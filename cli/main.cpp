// Entry point: runs one invocation with the process's arguments, environment and streams.
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "auth/callback_page.h"
#include "auth/os_process.h"
#include "cli/run.h"

int main(int argc, char** argv) {
  bm::os::initProcess();
  bm::auth::callbackTemplate();  // parsed once, before any page is served
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto env = [](std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value == nullptr ? std::string() : std::string(value);
  };
  return bm::cli::run(args, env, std::cout, std::cerr, bm::cli::productionSeams());
}
