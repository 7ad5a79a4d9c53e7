// Windows side of the random source and the digest in lib/os/crypto.h, both from BCrypt.
#include "text_windows.h"

#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>

#include "lib/os/crypto.h"

namespace bm::os {

Result<std::string> randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t done = 0; done < count;) {
    ULONG part = static_cast<ULONG>(std::min<std::size_t>(count - done, 1u << 20));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data() + done),
                                          part, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return fail("random: source unavailable");
    }
    done += part;
  }
  return bytes;
}

std::string sha256(std::string_view data) {
  // The provider is opened once and shared: BCrypt algorithm handles are thread-safe, and
  // opening one is the costly step.
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    NTSTATUS status = ::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) handle = nullptr;
    return handle;
  }();
  // A digest that cannot be made cannot be replaced by anything safe: every caller relies on
  // it naming the input.
  if (provider == nullptr) std::abort();
  std::string digest(32, '\0');
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCRYPT_SUCCESS(::BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0));
  for (std::size_t done = 0; ok && done < data.size();) {
    ULONG part = static_cast<ULONG>(std::min<std::size_t>(data.size() - done, 1u << 30));
    ok = BCRYPT_SUCCESS(::BCryptHashData(
        hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + done)), part, 0));
    done += part;
  }
  ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(digest.data()),
                                               static_cast<ULONG>(digest.size()), 0));
  if (hash != nullptr) ::BCryptDestroyHash(hash);
  if (!ok) std::abort();
  return digest;
}

}  // namespace bm::os
