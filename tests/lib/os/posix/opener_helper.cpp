// Test helper: a stand-in for the browser opener ("xdg-open"). It writes what it inherited to
// the file named by BM_TEST_OPENER_RECORD: its argument, its signal mask and ignored signals
// (from /proc/self/status), its open descriptors and its environment, one item a line.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  const char* recordPath = std::getenv("BM_TEST_OPENER_RECORD");
  if (recordPath == nullptr || argc != 2) return 2;
  std::ostringstream record;
  record << "arg " << argv[1] << '\n';

  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) record << line << '\n';
  }
  status.close();

  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return 3;
  while (dirent* entry = ::readdir(fds)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || std::stoi(name) == ::dirfd(fds)) continue;
    char target[512] = {};
    ssize_t n = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
    record << "fd " << name << ' ' << std::string(target, n > 0 ? n : 0) << '\n';
  }
  ::closedir(fds);

  for (char** entry = environ; *entry != nullptr; ++entry) record << "env " << *entry << '\n';

  // Written whole, then renamed, so that the waiting test never reads half of it.
  std::string temporary = std::string(recordPath) + ".part";
  std::ofstream(temporary) << record.str();
  return std::rename(temporary.c_str(), recordPath) == 0 ? 0 : 4;
}
