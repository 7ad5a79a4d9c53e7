// Test helper: waits for a start signal, asks for the access token once and prints it or the
// error. Usage: token_helper <LOCALAPPDATA> <endpoint> <ready file> <go file>
#include <cstdio>
#include <filesystem>
#include <string>

#include "lib/base/context.h"
#include "lib/os/process.h"
#include "tests/auth/helper_store.h"

int main(int argc, char** argv) {
  bm::os::initStandardStreams();  // "\n" arrives as it does from bm (Windows: not "\r\n")
  if (argc != 5) return 2;
  auto store = bm::testing::storeIn(argv[1], argv[2]);
  if (!store) return 2;
  bm::testing::readyThenWaitForGo(argv[3], argv[4]);
  auto token = store->accessToken(bm::Context::background());
  std::printf("%s\n", token ? token->c_str() : token.error().message().c_str());
  return token ? 0 : 1;
}
