// Adds the bearer token to every request of a tool call on top of the real transport, lets
// exactly one JSON-RPC "tools/call" through per invocation, and records 401/403 answers.
#pragma once

#include <mutex>
#include <string>

#include "lib/http/http.h"

namespace bm::cli {

// One per invocation. It never changes a response and never turns a status into an error.
// roundTrip may be called from several threads; the two flags are guarded by one mutex,
// held only while a flag is read or written.
class OneCallTransport final : public http::Transport {
 public:
  // `base` is not owned: the caller keeps it alive for as long as this transport is used.
  // The token is used exactly as given.
  OneCallTransport(http::Transport& base, std::string token);

  // A POST with a body is inspected first: its body must be a JSON object (or null) whose
  // "method" is a string, null or absent, else the decoder's error comes back. A second
  // "tools/call" fails with "automatic tool replay blocked". Refused requests never reach
  // the network. Every request that passes is sent as a copy carrying
  // "Authorization: Bearer <token>".
  [[nodiscard]] Result<http::Response> roundTrip(const http::Request& request) override;
  void closeIdle() override { base_.closeIdle(); }

  // True once any response had status 401 or 403.
  bool authRefused() const;

 private:
  http::Transport& base_;
  std::string token_;
  mutable std::mutex mu_;
  bool called_ = false;  // guarded by mu_: a "tools/call" has been let through
  bool auth_ = false;    // guarded by mu_: a 401 or 403 came back
};

}  // namespace bm::cli
