// Uses the installed MCP library the way an outside program would: builds a tools/call
// request, writes it, reads it back, and makes the HTTP transport it would send it with.
#include <cstdio>
#include <string>
#include <string_view>

#include "lib/http/http.h"
#include "lib/mcp/client.h"
#include "lib/mcp/jsonrpc.h"

int main() {
  bm::json::Object params{{"name", std::string("search")}};
  bm::mcp::Message request =
      bm::mcp::makeRequest(7, "tools/call", bm::json::Value(std::move(params)));
  auto text = bm::mcp::encode(request);
  if (!text) {
    std::fprintf(stderr, "encode: %s\n", text.error().message().c_str());
    return 1;
  }
  auto back = bm::mcp::decode(std::string_view(*text));
  if (!back || !back->isRequest() || back->method != "tools/call") {
    std::fprintf(stderr, "decode did not give the request back\n");
    return 1;
  }
  if (!bm::http::newTransport()) return 1;
  std::printf("%s\n", text->c_str());
  return 0;
}
