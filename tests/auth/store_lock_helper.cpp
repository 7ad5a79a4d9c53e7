// Test helper: waits for a start signal, tries the store lock once, prints "won" or the
// error, and holds a won lock for a while. Usage:
//   store_lock_helper <LOCALAPPDATA> <endpoint> <ready file> <go file> <hold ms>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "auth/credential_store.h"

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  std::string appData = argv[1];
  auto env = [&appData](std::string_view name) {
    return name == "LOCALAPPDATA" ? appData : std::string();
  };
  auto store = bm::auth::CredentialStore::create(argv[2], env);
  if (!store) return 2;
  int fd = ::open(argv[3], O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  // Spin rather than sleep, so that all helpers run into the lock at the same moment.
  while (!std::filesystem::exists(argv[4])) {
  }

  auto release = store->lock();
  if (!release) {
    std::printf("%s\n", release.error().message().c_str());
    return 1;
  }
  std::printf("won\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[5])));
  (*release)();
  return 0;
}
