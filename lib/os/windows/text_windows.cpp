// UTF-8 <-> UTF-16 conversion and the command line and environment read as UTF-16.
#include "text_windows.h"

#include <shellapi.h>

namespace bm::os::windows {

std::optional<std::wstring> widen(std::string_view text) {
  // The NUL check runs before the empty check, so any input holding a NUL is refused, even one
  // made of NULs alone.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (text.empty()) return std::wstring();
  int size = static_cast<int>(text.size());
  // The first call passes no buffer and asks only for the UTF-16 length. MB_ERR_INVALID_CHARS
  // turns invalid UTF-8 into a 0 result, which becomes nullopt. Giving an explicit size counts no
  // terminator, so the wstring holds exactly the converted characters.
  int wide = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (wide <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(wide), L'\0');
  // The second call fills the sized buffer, and a count other than the measured one is refused.
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), wide) !=
      wide) {
    return std::nullopt;
  }
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int size = static_cast<int>(text.size());
  // This uses the same measure-then-fill pattern as widen, but with flags 0, so bad UTF-16 never
  // fails here. A zero length gives an empty string.
  int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), bytes, nullptr, nullptr);
  return out;
}

std::string errorText(DWORD code) {
  wchar_t* buffer = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text, which is why the address of
  // `buffer` is passed cast to LPWSTR. It is freed below whether or not any text came back.
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, length));
  if (buffer != nullptr) ::LocalFree(buffer);
  // A message such as "Access is denied.\r\n" loses its trailing CR, LF, spaces and periods, and
  // then its first ASCII capital is lowered, giving "access is denied".
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return "error " + std::to_string(code);
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::vector<std::string> splitCommandLine(const wchar_t* commandLine) {
  std::vector<std::string> args;
  // An empty line returns no arguments without calling CommandLineToArgvW.
  if (commandLine == nullptr || *commandLine == L'\0') return args;
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(commandLine, &count);
  if (wide == nullptr) return args;
  // Index 0 is the program name and is skipped. One LocalFree releases the whole array and its
  // strings.
  for (int i = 1; i < count; ++i) args.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

std::vector<std::pair<std::string, std::string>> parseEnvironmentBlock(const wchar_t* block) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (block == nullptr) return pairs;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    std::wstring_view text(entry);
    // The cursor moves past the entry and its NUL before any check, so skipped entries still
    // advance. The loop stops at the empty string formed by the block's final NUL.
    entry += text.size() + 1;
    // The name may not be empty; "=C:=C:\dir" entries start with the separator itself.
    std::size_t equals = text.find(L'=', 1);
    if (text.empty() || text[0] == L'=' || equals == std::wstring_view::npos) continue;
    pairs.emplace_back(narrow(text.substr(0, equals)), narrow(text.substr(equals + 1)));
  }
  return pairs;
}

}  // namespace bm::os::windows
