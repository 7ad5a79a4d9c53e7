// The transport of a platform that has none yet: every request fails before anything is
// sent, so the rest of bm builds and runs there.
#include "lib/http/http.h"

namespace bm::http {
namespace {

class NoTransport final : public Transport {
 public:
  Result<Response> roundTrip(const Request&) override {
    return fail("no HTTP transport on this platform yet");
  }
};

}  // namespace

std::unique_ptr<Transport> newCurlTransport() { return std::make_unique<NoTransport>(); }

}  // namespace bm::http
