// The command line: an argument vector made from the input split at NUL bytes.
// - parsing the same arguments twice gives the same command and the same diagnostics;
// - an accepted timeout lies in (0, 10 minutes];
// - run() on a refused command line answers the usage status with the reason on standard
//   error, nothing on standard output, and reaches neither the store nor the tool call;
// - run() on an accepted one calls exactly the parsed tool with exactly the parsed arguments.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/run.h"
#include "fuzz/check.h"
#include "lib/json/writer.h"

namespace {

using namespace bm;
using namespace bm::cli;

std::string canonical(const json::Object& args) {
  return json::write(json::Value(args), {.sortKeys = true}).value();
}

struct Seen {
  int stores = 0;
  int logins = 0;
  int calls = 0;
  std::string tool;
  std::string args;
};

class FakeStore final : public CredentialAccess {
 public:
  explicit FakeStore(Seen& seen) : seen_(seen) {}
  Result<void> login(const Context&, std::ostream&) override {
    ++seen_.logins;
    return {};
  }
  Result<std::string> accessToken(const Context&) override { return std::string("token"); }

 private:
  Seen& seen_;
};

class FakeCall final : public ToolCall {
 public:
  explicit FakeCall(Seen& seen) : seen_(seen) {}
  Result<void> connect(const Context&) override { return {}; }
  Result<mcp::ToolResult> call(const Context&, const std::string& tool,
                               const json::Object& args) override {
    ++seen_.calls;
    seen_.tool = tool;
    seen_.args = canonical(args);
    mcp::ToolResult result;
    result.structuredContent = json::RawValue(std::string("{}"));
    return result;
  }
  bool authRefused() override { return false; }
  void close() override {}

 private:
  Seen& seen_;
};

Seams fakeSeams(Seen& seen) {
  Seams seams;
  seams.endpoint = [](std::string_view) -> Result<std::string> {
    return std::string("https://mcp.example.test/mcp");
  };
  seams.openStore = [&seen](const std::string&,
                            const EnvLookup&) -> Result<std::unique_ptr<CredentialAccess>> {
    ++seen.stores;
    return std::make_unique<FakeStore>(seen);
  };
  seams.newToolCall = [&seen](const std::string&, const std::string&) {
    return std::make_unique<FakeCall>(seen);
  };
  seams.watchInterrupts = [](const Context&) { return std::shared_ptr<void>(); };
  return seams;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // No input is no arguments; otherwise each NUL ends one argument.
  std::vector<std::string> args;
  for (std::string_view rest = bm::fuzz::asText(data, size); !rest.empty();) {
    std::size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
    if (rest.empty()) args.emplace_back();
  }
  if (args.size() > 64) return 0;

  std::ostringstream err1, err2;
  ParsedCommand first = parseCommand(args, err1);
  ParsedCommand second = parseCommand(args, err2);
  FUZZ_CHECK(err1.str() == err2.str());
  FUZZ_CHECK(first.error.has_value() == second.error.has_value());
  if (first.error) FUZZ_CHECK(first.error->message() == second.error->message());
  FUZZ_CHECK(first.command.tool == second.command.tool);
  FUZZ_CHECK(canonical(first.command.args) == canonical(second.command.args));
  FUZZ_CHECK(first.command.json == second.command.json);
  FUZZ_CHECK(first.command.help == second.command.help);
  FUZZ_CHECK(first.command.timeout == second.command.timeout);
  FUZZ_CHECK(first.command.timeout > std::chrono::nanoseconds::zero() &&
             first.command.timeout <= kMaxTimeout);

  Seen seen;
  std::ostringstream out, err;
  auto env = [](std::string_view) { return std::string(); };
  int status = run(args, env, out, err, fakeSeams(seen));

  if (first.error) {
    FUZZ_CHECK(!first.error->message().empty());
    FUZZ_CHECK(status == 2);
    FUZZ_CHECK(err.str().find(first.error->message()) != std::string::npos);
    FUZZ_CHECK(out.str().empty());
    FUZZ_CHECK(seen.stores == 0 && seen.calls == 0 && seen.logins == 0);
  } else if (first.command.help) {
    FUZZ_CHECK(status == 0);
    FUZZ_CHECK((first.command.json ? err : out).str() == usageText());
    FUZZ_CHECK(seen.stores == 0 && seen.calls == 0 && seen.logins == 0);
  } else if (first.command.tool == "login") {
    FUZZ_CHECK(status == 0);
    FUZZ_CHECK(seen.logins == 1 && seen.calls == 0);
  } else {
    FUZZ_CHECK(err1.str().empty());
    FUZZ_CHECK(status == 0);
    FUZZ_CHECK(seen.calls == 1);
    FUZZ_CHECK(seen.tool == first.command.tool);
    FUZZ_CHECK(seen.args == canonical(first.command.args));
  }
  return 0;
}
