// PKCE and state generation over the system's random source and SHA-256.
#include "lib/oauth/pkce.h"

#include "lib/os/crypto.h"

namespace bm::oauth {

namespace {

// 32 bytes give 43 unpadded base64url characters: ten 3-byte groups make 40, and the last 2 bytes
// make 3 more.
constexpr int kRandomBytes = 32;

Result<std::string> randomText() {
  Result<std::string> bytes = os::randomBytes(kRandomBytes);
  if (!bytes) return fail("oauth: random source unavailable");
  return base64UrlEncode(*bytes);
}

}  // namespace

// Each 3-byte group becomes four 6-bit indexes into kAlphabet. A tail of 1 byte yields 2
// characters and a tail of 2 bytes yields 3, with no "=" padding. Empty input yields "".
std::string base64UrlEncode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // (n*4+2)/3 is the unpadded length, 4n/3 rounded up; for n=32 it is (128+2)/3 = 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // The missing low bytes count as zero, and only the characters that carry input bits are
  // written.
  if (bytes.size() - i == 1) {
    unsigned v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string s256Challenge(std::string_view verifier) {
  // The digest is 32 raw bytes, so the challenge is also 43 characters.
  return base64UrlEncode(os::sha256(verifier));
}

Result<Pkce> newPkce() {
  // A failing random source ends here, and no challenge is computed.
  BM_TRY(std::string verifier, randomText());
  std::string challenge = s256Challenge(verifier);
  return Pkce{std::move(verifier), std::move(challenge)};
}

Result<std::string> newState() { return randomText(); }

}  // namespace bm::oauth
