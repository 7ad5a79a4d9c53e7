// The --input object of `search`: whatever it holds, the search arguments built from it
// - are refused when the JSON reader with the tool call's depth limit refuses the text, and
// - once accepted, fit in a JSON-RPC tool call (params.arguments) that a reader with the
//   default depth limit accepts, so no argument the command line takes is lost on the wire.
#include <sstream>
#include <string>

#include "cli/search_args.h"
#include "fuzz/check.h"
#include "lib/json/reader.h"
#include "lib/json/writer.h"
#include "lib/mcp/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(bm::fuzz::asText(data, size));
  std::ostringstream err;
  bm::json::Object args;
  auto parsed = bm::cli::parseSearchArgs({"--input", text}, err, args);

  auto reference = bm::json::parse(
      text, {.numbers = bm::json::Numbers::kExactText, .maxDepth = bm::mcp::kMaxArgumentsDepth});
  if (!reference || !reference->isObject()) {
    FUZZ_CHECK(!parsed.has_value());
    return 0;
  }
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().message().empty());
    return 0;
  }

  auto written = bm::json::write(bm::json::Value(args));
  FUZZ_CHECK(written.has_value());
  std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_people","arguments":)" +
      *written + "}}";
  auto onTheWire = bm::json::parse(call, {.numbers = bm::json::Numbers::kExactText});
  FUZZ_CHECK(onTheWire.has_value());
  const bm::json::Value* params = onTheWire->asObject().find("params");
  FUZZ_CHECK(params != nullptr);
  const bm::json::Value* sent = params->asObject().find("arguments");
  FUZZ_CHECK(sent != nullptr && sent->isObject() && sent->asObject() == args);
  return 0;
}
