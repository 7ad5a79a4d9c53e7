// PKCE S256 against the published example, and the shape of fresh secrets.
#include "lib/oauth/pkce.h"

#include <gtest/gtest.h>

namespace bm::oauth {
namespace {

// The expected challenge is fixed text, so any change to the hash, the base64url alphabet or the
// padding rule shows up as a mismatch here.
TEST(PkceTest, ChallengeMatchesThePublishedExample) {
  // RFC 7636, appendix B.
  EXPECT_EQ(s256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PkceTest, FreshValuesAreLongUnpaddedAndDistinct) {
  Result<Pkce> first = newPkce();
  Result<Pkce> second = newPkce();
  ASSERT_TRUE(first && second);
  // 43 characters from this alphabet with no '=' is unpadded base64url of 256 bits (43 × 6 = 258 ≥
  // 256), and the character check rules out '+', '/' and '='.
  EXPECT_EQ(first->verifier.size(), 43u);
  EXPECT_EQ(first->verifier.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Two calls giving different values shows that the source is not fixed. It cannot show that the
  // randomness is strong.
  EXPECT_NE(first->verifier, second->verifier);
  EXPECT_EQ(first->challenge, s256Challenge(first->verifier));
  Result<std::string> state = newState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->size(), 43u);
  EXPECT_NE(*state, *newState());
}

}  // namespace
}  // namespace bm::oauth
