// The application-data directory rules of both platforms as plain string logic, so that the
// Windows rule is tested on every build.
#include "auth/app_data_dir.h"

#include <vector>

#include "auth/auth_error.h"
#include "lib/os/files.h"

namespace bm::auth {
namespace {

bool isSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::kWindows && c == '\\');
}

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The Windows volume at the start of `path` (already using '\'): "C:", or "\\host\share"
// for a UNC path; "" when there is none.
std::size_t windowsVolumeLength(std::string_view path) {
  // Only "X:" counts here; any separator after it is left to the cleaning step, so "C:\a" keeps
  // its root and "C:a" stays relative to the drive.
  if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == ':') return 2;
  // For "\\srv\data\bm" the host ends at index 5 and the share at index 10, so the volume is
  // "\\srv\data". With no separator after the share, the whole path is the volume.
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') {
    std::size_t host = path.find('\\', 2);
    if (host == std::string_view::npos) return path.size();
    std::size_t share = path.find('\\', host + 1);
    return share == std::string_view::npos ? path.size() : share;
  }
  return 0;
}

// Resolves "", "." and ".." elements of a path without a volume.
std::string cleanElements(std::string_view path, char separator) {
  bool rooted = !path.empty() && path[0] == separator;
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // `<=` lets the element after the last separator be read. For "a/b", "b" ends at size, and start
  // then becomes size+1, which ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find(separator, start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    // ".." removes the previous real element. At the root it is dropped, so "/a/../../b" gives
    // "/b". In a relative path it is kept, so "../x" stays "../x".
    if (element == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? std::string(1, separator) : std::string();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += separator;
    out += kept[i];
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace

PathStyle nativePathStyle() {
  return os::usesWindowsPaths() ? PathStyle::kWindows : PathStyle::kPosix;
}

bool isAbsolutePath(std::string_view path, PathStyle style) {
  if (style == PathStyle::kPosix) return !path.empty() && path[0] == '/';
  // "C:x" is relative to the drive's current directory, so the drive letter needs a separator
  // after it to be absolute.
  if (path.size() >= 3 && isDriveLetter(path[0]) && path[1] == ':' && isSeparator(path[2], style)) {
    return true;
  }
  // Only a doubled separator, as in a UNC path, is absolute. A single leading '\' is not.
  return path.size() >= 2 && isSeparator(path[0], style) && isSeparator(path[1], style);
}

std::string joinCleanPath(std::string_view base, std::initializer_list<std::string_view> elements,
                          PathStyle style) {
  char separator = style == PathStyle::kWindows ? '\\' : '/';
  std::string joined(base);
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    // No separator goes before the first element when the base is empty, so the result then stays
    // relative.
    if (!joined.empty()) joined += separator;
    joined += element;
  }
  if (style == PathStyle::kPosix) return cleanElements(joined, separator);
  for (char& c : joined) {
    if (c == '/') c = '\\';
  }
  std::size_t volume = windowsVolumeLength(joined);
  std::string rest = joined.substr(volume);
  // A path that is all volume, such as "C:", is returned as it is rather than as "C:.".
  if (rest.empty()) return joined;
  return joined.substr(0, volume) + cleanElements(rest, separator);
}

Result<std::string> credentialDirFromEnv(const EnvLookup& env, PathStyle style) {
  auto under = [style](std::string_view base) {
    return joinCleanPath(base, {"brindlemoor", "cli"}, style);
  };
  std::string localAppData = env("LOCALAPPDATA");
  // On Windows an empty LOCALAPPDATA fails the absolute check. On POSIX, a set LOCALAPPDATA must
  // start with '/', and there is no fallback to the later variables.
  if (!localAppData.empty() || style == PathStyle::kWindows) {
    if (!isAbsolutePath(localAppData, style)) return fail(authUnavailable());
    return under(localAppData);
  }
  std::string xdg = env("XDG_DATA_HOME");
  if (isAbsolutePath(xdg, style)) return under(xdg);
  std::string home = env("HOME");
  // HOME=/home/u gives "/home/u/.local/share/brindlemoor/cli".
  if (isAbsolutePath(home, style)) return under(joinCleanPath(home, {".local", "share"}, style));
  return fail(authUnavailable());
}

}  // namespace bm::auth
