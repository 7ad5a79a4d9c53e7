// Started by the text-at-the-edges test: writes its arguments, one a line, then the value of
// BM_TEST_TEXT, to standard output, as bm's entry point reads and writes them.
#include <iostream>

#include "lib/os/process.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  bm::os::initStandardStreams();
  for (const std::string& arg : bm::os::processArguments(argc, argv)) std::cout << arg << '\n';
  std::cout << bm::os::processEnvironment()("bm_test_text") << '\n';
  std::cout.flush();
  return 0;
}
