// The browser step of sign-in: a loopback listener, the "/login" and "/callback" pages served
// on it, and the wait for the authorization server's redirect.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/oauth/types.h"

namespace bm::auth {

// A function from (context, URL) to an error that shows the URL to the user in a browser.
using BrowserOpener = std::function<Result<void>(const Context&, const std::string&)>;

// A TCP listener on 127.0.0.1 at a port the system picks. It exists before the sign-in
// handler, so the redirect URL is known when the client registers, and it is served at most
// once. Destroying it closes it.
class CallbackListener {
 public:
  [[nodiscard]] static Result<std::unique_ptr<CallbackListener>> open();
  ~CallbackListener();
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;

  // "127.0.0.1:PORT": the only Host the pages answer to.
  const std::string& address() const;
  // "http://127.0.0.1:PORT".
  std::string baseUrl() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit CallbackListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What fetchAuthorizationCode is bound to for one sign-in.
struct CallbackBinding {
  std::string endpoint;                  // the validated MCP endpoint
  CallbackListener* listener = nullptr;  // served for the length of the call
  std::ostream* err = nullptr;           // gets the one instruction line
  BrowserOpener openBrowser;             // called with base URL + "/login" on its own thread
  std::atomic<bool>* entered = nullptr;  // set as the first act
};

// Tests the authorization URL (same origin as the endpoint, "resource" = the endpoint,
// "code_challenge_method" = "S256"), serves the two pages, prints the instruction line, opens
// the browser and waits for a code, a decline or the end of `ctx`. "/login" redirects only the
// first visitor, with a secret cookie for "/callback", which turns away callbacks without it;
// a second visit ends the sign-in like a decline. Every failure is authUnavailable. The URL,
// the code and the state are never printed.
[[nodiscard]] Result<oauth::AuthorizationResult> fetchAuthorizationCode(
    const CallbackBinding& binding, const Context& ctx, const std::string& authorizationUrl);

// The production browser opener: the OS's URL opener; the context is not consulted.
[[nodiscard]] Result<void> openBrowser(const Context& ctx, const std::string& url);

}  // namespace bm::auth
