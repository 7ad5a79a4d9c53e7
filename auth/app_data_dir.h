// Where the credential directory lives: the per-user application-data directory taken from
// the environment, joined with "brindlemoor" and "cli". Pure text rules, for both platforms.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "auth/credential_store.h"
#include "lib/base/error.h"

namespace bm::auth {

enum class PathStyle {
  kPosix,    // '/' separates; absolute = starts with '/'
  kWindows,  // '\' or '/' separate; absolute = "X:" + separator, or two separators (UNC)
};

// The style of the system bm runs on, as the OS layer tells it.
PathStyle nativePathStyle();

bool isAbsolutePath(std::string_view path, PathStyle style);

// `base` joined with `elements` and cleaned lexically: duplicate separators dropped, "." and
// ".." resolved (never above the root or a Windows volume). Windows output uses '\'.
std::string joinCleanPath(std::string_view base, std::initializer_list<std::string_view> elements,
                          PathStyle style);

// The credential directory of the current user, read through `env` only.
// Windows: LOCALAPPDATA, which must be absolute.
// POSIX: LOCALAPPDATA when set and not empty (it must then be absolute); otherwise
// XDG_DATA_HOME when absolute; otherwise $HOME/.local/share when HOME is absolute.
// Fails with authUnavailable when no rule gives a directory.
[[nodiscard]] Result<std::string> credentialDirFromEnv(const EnvLookup& env,
                                                       PathStyle style = nativePathStyle());

}  // namespace bm::auth
