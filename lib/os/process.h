// OS layer, process side: interrupt/terminate requests and the user's browser.
// POSIX: SIGINT, SIGTERM and SIGHUP, posix_spawnp of xdg-open (Linux) or open (macOS).
// Windows: console control events, ShellExecuteW.
#pragma once

#include <memory>
#include <string>

#include "lib/base/context.h"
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

}  // namespace bm::os
