// `bm login`: the browser sign-in for the endpoint, and saving what it yields.
#pragma once

#include <ostream>

#include "auth/callback_server.h"
#include "auth/credential_store.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace bm::auth {

// Signs in through the browser and saves the credentials under the store lock. Returns the
// credential directory's or the store lock's error unchanged, save's result, or
// authUnavailable; endpointUnavailable (same text) when the endpoint itself kept failing
// before the browser was involved. Only the instruction line is written to `err`.
[[nodiscard]] Result<void> login(const Context& ctx, const CredentialStore& store,
                                 std::ostream& err, BrowserOpener openBrowser);

}  // namespace bm::auth
