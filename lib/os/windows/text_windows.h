// Text at the Windows boundary: Windows takes and gives UTF-16, bm holds UTF-8 everywhere.
// Internal to the Windows half of the OS layer.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bm::os::windows {

// The UTF-16 form of `text`; nothing when it is not valid UTF-8 or holds a NUL, which would
// cut the text short at the API and silently name something else.
std::optional<std::wstring> widen(std::string_view text);

// The UTF-8 form of `text`. A lone surrogate becomes U+FFFD.
std::string narrow(std::wstring_view text);

// The system's text for an error code, starting in lower case as a message's cause does.
std::string errorText(DWORD code);

// The arguments of a command line as the C runtime would split it, program name excluded.
std::vector<std::string> splitCommandLine(const wchar_t* commandLine);

// A copy of an environment block ("NAME=value\0...\0\0") as UTF-8 pairs; the hidden "=C:"
// entries that cmd keeps for drive directories are left out.
std::vector<std::pair<std::string, std::string>> parseEnvironmentBlock(const wchar_t* block);

}  // namespace bm::os::windows
