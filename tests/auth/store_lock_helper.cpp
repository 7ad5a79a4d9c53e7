// Test helper: waits for a start signal, tries the store lock once, prints "won" or the
// error, and holds a won lock for a while. Usage:
//   store_lock_helper <LOCALAPPDATA> <endpoint> <ready file> <go file> <hold ms>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "lib/os/process.h"
#include "tests/auth/helper_store.h"

int main(int argc, char** argv) {
  bm::os::initStandardStreams();  // "\n" arrives as it does from bm (Windows: not "\r\n")
  if (argc != 6) return 2;
  auto store = bm::testing::storeIn(argv[1], argv[2]);
  if (!store) return 2;
  bm::testing::readyThenWaitForGo(argv[3], argv[4]);

  auto release = store->lock();
  if (!release) {
    std::printf("%s\n", release.error().message().c_str());
    return 1;
  }
  std::printf("won\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[5])));
  release->release();
  return 0;
}
