// Client: hands a request to the transport and names the request in any error.
#include <cctype>

#include "lib/base/quote.h"
#include "lib/http/http.h"

namespace bm::http {
namespace {

// "POST" -> "Post": how a failed request's method is named in messages.
std::string methodForMessage(std::string_view method) {
  if (method.empty()) return "Get";
  std::string text(method);
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  for (std::size_t i = 1; i < text.size(); ++i) {
    text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  }
  return text;
}

}  // namespace

Result<Response> Client::send(const Request& request) const {
  // Redirects need no handling here: transports never follow them, so a 3xx arrives as
  // the final response with its body untouched.
  auto response = transport_->roundTrip(request);
  if (!response) {
    return fail(response.error().wrap(methodForMessage(request.method) + " " + quote(request.url)));
  }
  if (!response->body) response->body = memoryBody("");
  return response;
}

}  // namespace bm::http
