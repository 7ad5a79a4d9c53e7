// Test helper: waits for a start signal, asks for the access token once and prints it or the
// error. Usage: token_helper <LOCALAPPDATA> <endpoint> <ready file> <go file>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "auth/credential_store.h"
#include "lib/base/context.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  std::string appData = argv[1];
  auto env = [&appData](std::string_view name) {
    return name == "LOCALAPPDATA" ? appData : std::string();
  };
  auto store = bm::auth::CredentialStore::create(argv[2], env);
  if (!store) return 2;
  int fd = ::open(argv[3], O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  while (!std::filesystem::exists(argv[4])) {
  }
  auto token = store->accessToken(bm::Context::background());
  std::printf("%s\n", token ? token->c_str() : token.error().message().c_str());
  return token ? 0 : 1;
}
