// Bodies over memory, and reading a body to its end under a size cap.
#include <algorithm>
#include <cstring>

#include "lib/http/http.h"

namespace bm::http {
namespace {

class MemoryBody : public Body {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    if (closed_) return fail("read on closed response body");
    // At the end n is 0, which readAll takes as the end of the body; memcpy with a zero count
    // copies nothing.
    std::size_t n = std::min(size, bytes_.size() - offset_);
    std::memcpy(buffer, bytes_.data() + offset_, n);
    offset_ += n;
    return n;
  }
  void close() override { closed_ = true; }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Body> memoryBody(std::string bytes) {
  return std::make_unique<MemoryBody>(std::move(bytes));
}

// Stops at `limit` bytes without reporting whether more remain. A read failure ends the loop and
// returns its error, and a limit of 0 reads nothing.
Result<std::string> readAll(Body& body, std::size_t limit) {
  std::string bytes;
  char buffer[16 * 1024];
  while (bytes.size() < limit) {
    // Each read asks for no more than the room left under the limit, so the result never exceeds
    // it.
    BM_TRY(std::size_t n, body.read(buffer, std::min(sizeof buffer, limit - bytes.size())));
    if (n == 0) break;
    bytes.append(buffer, n);
  }
  return bytes;
}

}  // namespace bm::http
