// Confines OAuth traffic to the MCP endpoint's origin and vets every 2xx JSON object that
// passes, on top of the real HTTP transport.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/http/http.h"

namespace bm::auth {

// True when `candidate` has the same scheme and exact host text (port included) as
// `reference`, and carries neither user information nor a fragment.
bool sameOrigin(std::string_view reference, std::string_view candidate);

class OriginTransport final : public http::Transport {
 public:
  struct Flags {
    bool rejected = false;
    bool unavailable = false;
    bool denied = false;
  };

  OriginTransport(std::string endpoint, std::unique_ptr<http::Transport> base);

  [[nodiscard]] Result<http::Response> roundTrip(const http::Request& request) override;
  void closeIdle() override;
  Flags flags() const;  // all three, read together

 private:
  std::string endpoint_;
  std::unique_ptr<http::Transport> base_;
  mutable std::mutex mu_;
  Flags flags_;  // guarded by mu_
};

// A client over a fresh OriginTransport (over a fresh curl transport) for `endpoint`.
struct OauthClient {
  std::unique_ptr<OriginTransport> transport;
  http::Client client;
};
OauthClient oauthClient(const std::string& endpoint);

}  // namespace bm::auth
