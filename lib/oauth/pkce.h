// Fresh secrets for one authorization attempt: the PKCE pair (S256) and the state value.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace bm::oauth {

struct Pkce {
  std::string verifier;   // 32 random bytes, unpadded base64url (43 characters)
  std::string challenge;  // unpadded base64url of SHA-256(verifier)
};

// From the operating system's random source; fails only when that source does.
[[nodiscard]] Result<Pkce> newPkce();
// 256 random bits as unpadded base64url text.
[[nodiscard]] Result<std::string> newState();

std::string s256Challenge(std::string_view verifier);
std::string base64UrlEncode(std::string_view bytes);

}  // namespace bm::oauth
