// The one error that every sign-in, storage and refresh failure becomes, so that no detail of
// tokens, files or servers reaches the user.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace bm::auth {

inline constexpr std::string_view kAuthUnavailableText =
    "Authorization unavailable; run bm login. Refresh is never retried automatically. "
    "BM_TOKEN is not accepted.";

inline Error authUnavailable() {
  return Error(std::string(kAuthUnavailableText), ErrorKind::kAuthUnavailable);
}

// Same text as authUnavailable; the kind tells that the endpoint itself was failing before
// the browser step was reached.
inline Error endpointUnavailable() {
  return Error(std::string(kAuthUnavailableText), ErrorKind::kEndpointUnavailable);
}

}  // namespace bm::auth
