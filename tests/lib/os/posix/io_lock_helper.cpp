// Test helper: takes a credential file's I/O lock, signals that it holds it, holds it for a
// while and exits. Usage: io_lock_helper <credential path> shared|exclusive <hold ms> <ready file>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "lib/os/files.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  auto mode = std::string(argv[2]) == "exclusive" ? bm::os::LockMode::kExclusive
                                                  : bm::os::LockMode::kShared;
  auto lock = bm::os::acquireCredentialIOLock(argv[1], mode);
  if (!lock) return 1;
  int fd = ::open(argv[4], O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[3])));
  return 0;
}
