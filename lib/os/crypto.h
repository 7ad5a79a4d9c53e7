// OS layer, data protection and crypto: protecting credential bytes for the current user,
// the system's random source and SHA-256. The only part of bm that holds a crypto library
// is the implementation behind this header.
//
// Per-OS differences, all hidden behind the tasks below:
// - Protection. POSIX: AES-256-GCM with a per-user 256-bit key kept in a 0600 file of the
//   credential directory (see cryptCredentials). Windows: the user's data-protection key
//   (CryptProtectData), which needs no key file; `keyDir` is ignored there.
// - Random bytes. POSIX: getentropy(3). Windows: BCryptGenRandom with the system-preferred
//   generator.
// - SHA-256. POSIX: OpenSSL. Windows: BCrypt's SHA-256 provider.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/os/error.h"
#include "lib/os/files.h"

namespace bm::os {

enum class Direction { kProtect, kUnprotect };

// Protects or unprotects `data` for the current user, bound to `endpoint` (its exact bytes):
// unprotection fails unless the same endpoint is given and the bytes are unaltered. Empty
// data, data over kMaxCredentialBytes and an empty endpoint are refused; every failure is
// storageFailed().
// POSIX: AES-256-GCM; the stored form is 0x01, a random 12-byte nonce, the ciphertext and the
// 16-byte tag; the format byte and the endpoint are the associated data. The key is 32
// random bytes in "<keyDir>/protection.key", made once by protection (never by
// unprotection) and published atomically, so no reader ever sees a partial key. The key file
// is refused when it is a link, not a regular file, not owned by the user, open to group or
// others in any way, or not exactly 32 bytes.
[[nodiscard]] Result<std::string> cryptCredentials(std::string_view data, std::string_view endpoint,
                                                   Direction direction, const std::string& keyDir);

// `count` bytes from the system's random source, for secrets and nonces.
[[nodiscard]] Result<std::string> randomBytes(std::size_t count);

// The 32-byte SHA-256 digest of `data`, as raw bytes.
std::string sha256(std::string_view data);

}  // namespace bm::os
