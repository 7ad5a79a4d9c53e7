// The credential file's text (after the data protection is removed): a record that decodes
// encodes to a text that decodes to the same record, and encoding that again gives the same
// text; a text that does not decode fails with the one authorization error.
#include <string>

#include "auth/auth_error.h"
#include "auth/credential_store.h"
#include "fuzz/check.h"

namespace {

using namespace bm::auth;

bool sameTime(const Timestamp& a, const Timestamp& b) {
  return a.unixSeconds == b.unixSeconds && a.nanos == b.nanos &&
         a.utcOffsetSeconds == b.utcOffsetSeconds && a.zero == b.zero;
}

bool sameRecord(const Credentials& a, const Credentials& b) {
  if (a.Endpoint != b.Endpoint || a.ClientID != b.ClientID || a.TokenURL != b.TokenURL ||
      a.Token.has_value() != b.Token.has_value()) {
    return false;
  }
  if (!a.Token) return true;
  const TokenRecord& x = *a.Token;
  const TokenRecord& y = *b.Token;
  return x.accessToken == y.accessToken && x.tokenType == y.tokenType &&
         x.refreshToken == y.refreshToken && sameTime(x.expiry, y.expiry) &&
         x.expiresIn == y.expiresIn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = decodeCredentials(bm::fuzz::asText(data, size));
  if (!decoded) {
    FUZZ_CHECK(decoded.error().message() == authUnavailable().message());
    return 0;
  }
  FUZZ_CHECK(!decoded->Token || decoded->Token->expiry.nanos >= 0);
  FUZZ_CHECK(!decoded->Token || decoded->Token->expiry.nanos <= 999'999'999);

  auto encoded = encodeCredentials(*decoded);
  FUZZ_CHECK(encoded.has_value());
  auto again = decodeCredentials(*encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(sameRecord(*decoded, *again));
  auto encodedAgain = encodeCredentials(*again);
  FUZZ_CHECK(encodedAgain.has_value() && *encodedAgain == *encoded);
  return 0;
}
