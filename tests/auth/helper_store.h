// Shared by the multi-process helper programs: the store of an endpoint under a given
// LOCALAPPDATA, and the ready/go handshake that lines the helpers up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "auth/credential_store.h"
#include "tests/support/child_process.h"

namespace bm::testing {

inline std::optional<auth::CredentialStore> storeIn(std::string appData, std::string endpoint) {
  auto env = [appData](std::string_view name) {
    return name == "LOCALAPPDATA" ? appData : std::string();
  };
  auto store = auth::CredentialStore::create(std::move(endpoint), env);
  if (!store) return std::nullopt;
  return std::move(*store);
}

// Signals `ready`, then waits for the StartingGun at `go`, so that every helper runs into the
// contested step at the same moment.
inline void readyThenWaitForGo(const std::filesystem::path& ready,
                               const std::filesystem::path& go) {
  touch(ready);
  waitForGo(go);
}

}  // namespace bm::testing
