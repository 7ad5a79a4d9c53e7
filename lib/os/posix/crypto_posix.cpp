// POSIX side of the random source and the digest in lib/os/crypto.h.
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include <openssl/sha.h>

#include <algorithm>

#include "lib/os/crypto.h"

namespace bm::os {

Result<std::string> randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  // getentropy hands out at most 256 bytes a call.
  for (std::size_t done = 0; done < count;) {
    std::size_t part = std::min<std::size_t>(count - done, 256);
    if (::getentropy(bytes.data() + done, part) != 0) return fail("random: source unavailable");
    done += part;
  }
  return bytes;
}

std::string sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), SHA256_DIGEST_LENGTH);
}

}  // namespace bm::os
