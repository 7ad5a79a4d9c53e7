// OS layer, process side: interrupt/terminate requests and the user's browser.
// POSIX: SIGINT, SIGTERM and SIGHUP, posix_spawnp of xdg-open (Linux) or open (macOS).
// Windows: console control events, ShellExecuteW.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/env.h"
#include "lib/base/error.h"

namespace bm::os {

// While it lives, the first interrupt or terminate request cancels `ctx`; later requests do
// nothing more (the process does not end). Destroying it restores the default handling.
// A closed terminal or console counts as a terminate request. Fails when the watch cannot be
// set up (no thread to run it); the default handling then stays in force.
class InterruptWatch {
 public:
  virtual ~InterruptWatch() = default;
};
[[nodiscard]] Result<std::unique_ptr<InterruptWatch>> watchInterrupts(const Context& ctx);

// Opens `url` in the user's default browser, without a shell; the opener's output is
// discarded. Returns once the opener has been started (or failed to start). The opener
// inherits none of bm's state: no blocked or ignored signals, no open descriptor but the
// three standard ones (on /dev/null), and the environment without BM_MCP_ACCESS_TOKEN.
[[nodiscard]] Result<void> openUrl(const std::string& url);

}  // namespace bm::os

namespace bm::os {

// Process-wide settings made once at start-up, before any thread exists: a write to a closed
// pipe must fail as an ordinary error instead of ending the process, and the process's memory,
// which holds tokens, is kept out of core dumps and (where the OS allows) from debuggers.
void initProcess();

// Makes the standard streams carry bm's UTF-8 text: bytes written to a pipe or a file arrive
// unchanged (Windows: binary mode, no CRLF translation), and text written to a console shows
// as the characters it encodes (Windows: written as UTF-16). Call after
// std::ios::sync_with_stdio, which replaces the streams' buffers.
void initStandardStreams();

// The program's arguments as UTF-8, the program name left out. POSIX: argv as it is (bytes).
// Windows: the UTF-16 command line, split as the C runtime splits it; argc/argv are ignored.
std::vector<std::string> processArguments(int argc, char** argv);

// The environment, read as EnvLookup wants it (UTF-8 values, "" when unset). POSIX: getenv at
// each lookup. Windows: a snapshot of the UTF-16 block taken now, names compared without
// regard to letter case.
EnvLookup processEnvironment();

}  // namespace bm::os
