// Test helper: saves two records in turn, for ever, until it is killed.
// Touches <ready file> after its first save, once the start-up costs are paid.
// Usage: save_crash_helper <LOCALAPPDATA> <endpoint> <token url> <ready file>
#include <string>

#include "tests/auth/helper_store.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  auto store = bm::testing::storeIn(argv[1], argv[2]);
  if (!store) return 2;
  bm::auth::Credentials records[2];
  for (int i = 0; i < 2; ++i) {
    records[i].Endpoint = argv[2];
    records[i].ClientID = i == 0 ? "client-a" : "client-b-with-a-longer-name";
    records[i].TokenURL = argv[3];
    records[i].Token.emplace();
    records[i].Token->accessToken = i == 0 ? "token-a" : std::string(3000, 'b');
  }
  for (int i = 0;; i ^= 1) {
    if (!store->save(records[i])) return 1;
    if (i == 0) {
      bm::testing::touch(argv[4]);
    }
  }
}
