// run: parse, endpoint, context, store, then sign-in or token + tool call, leaving through
// the Reporter.
#include "cli/run.h"

#include "auth/auth_error.h"
#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "lib/json/writer.h"

namespace bm::cli {
namespace {

constexpr std::string_view kLoginSaved = "Authorization saved for this endpoint.";
constexpr std::string_view kLookupNotice =
    "A handle's existence does not establish the person's identity.";
constexpr std::string_view kRefineNotice = "Refining the existing search.";
constexpr std::string_view kNewSearchNotice =
    "NEW search: spends one search of your quota. Use --report-id to refine an existing search.";
constexpr std::string_view kRefusedPrefix = "MCP authorization refused; run bm login. ";
constexpr std::string_view kErrorResultSuffix =
    " Do not automatically repeat a NEW search; preserve report_id and inspect search_history "
    "in your authorized MCP runtime first.";
// Searched for in the written error result. If it appears anywhere, the exit status is 6 instead
// of 5.
constexpr std::string_view kOutcomeUnknownMarker = "outcome_unknown";

// Closes the tool session when the driver returns, which is after the report was written.
struct CloseOnExit {
  // Borrowed from the session. Declared after it, so the closer runs before the session is
  // destroyed. Because it runs during the return, it runs after the report's expression has been
  // evaluated.
  ToolCall* call;
  ~CloseOnExit() {
    if (call != nullptr) call->close();
  }
};

}  // namespace

int run(const std::vector<std::string>& args, const EnvLookup& env, std::ostream& out,
        std::ostream& err, const Seams& seams) {
  ParsedCommand parsed = parseCommand(args, err);
  const Command& command = parsed.command;
  // Help given alongside a parse error falls through to the usage error. With --json, the usage
  // text goes to standard error so standard output carries only JSON.
  if (command.help && !parsed.error) {
    (command.json ? err : out) << usageText() << std::flush;
    return kExitOk;
  }

  // Declared before the Reporter, which keeps a reference to it. It stays empty until a bearer is
  // chosen, so earlier messages redact only the environment token.
  std::string tokenInUse;
  Reporter reporter(tokenInUse, env, command, out, err);
  if (parsed.error) {
    return reporter.report(kExitUsage, std::nullopt, parsed.error->message() + "\n" + usageText());
  }

  auto endpoint = seams.endpoint(env("BM_MCP_ENDPOINT"));
  if (!endpoint) return reporter.report(kExitUsage, std::nullopt, endpoint.error().message());

  // Declared in this order so that they are released in reverse: the time limit first,
  // then the interrupt watch.
  Context interruptible = Context::background().withCancel();
  std::shared_ptr<void> watch = seams.watchInterrupts(interruptible);
  Context ctx = interruptible.withTimeout(command.timeout);

  // A failure here is reported only by login or when no environment token is set. With
  // BM_MCP_ACCESS_TOKEN present, a store error is ignored.
  auto store = seams.openStore(*endpoint, env);

  if (command.tool == "login") {
    if (!store) return reporter.report(kExitAuthorization, std::nullopt, store.error().message());
    if (auto signedIn = (*store)->login(ctx, err); !signedIn) {
      return reporter.report(kExitAuthorization, std::nullopt, signedIn.error().message());
    }
    json::Object authorized{{"authorized", json::Value(true)}};
    return reporter.report(kExitOk, ResultData::of(json::Value(std::move(authorized))),
                           kLoginSaved);
  }

  // A non-blank environment token takes priority over the stored token, and the store is never
  // consulted.
  std::string bearer = env("BM_MCP_ACCESS_TOKEN");
  if (isBlank(bearer)) {
    if (!store) {
      return reporter.report(kExitAuthorization, std::nullopt, auth::kAuthUnavailableText);
    }
    auto token = (*store)->accessToken(ctx);
    if (!token) return reporter.report(kExitAuthorization, std::nullopt, token.error().message());
    bearer = std::move(*token);
  }
  tokenInUse = bearer;

  // Notices go to standard error before any network traffic, so they appear even if the call
  // fails.
  if (command.tool == "lookup_handle") err << kLookupNotice << '\n' << std::flush;
  if (command.tool == "search_people") {
    err << (isNewSearch(command) ? kNewSearchNotice : kRefineNotice) << '\n' << std::flush;
  }

  std::unique_ptr<ToolCall> session = seams.newToolCall(*endpoint, bearer);
  CloseOnExit closer{session.get()};

  if (auto connected = session->connect(ctx); !connected) {
    // 401 or 403 responses recorded by the transport turn a connection failure into exit 3, with a
    // hint to run login.
    if (session->authRefused()) {
      return reporter.report(kExitAuthorization, std::nullopt,
                             std::string(kRefusedPrefix) + connected.error().message());
    }
    return reporter.report(kExitCallFailed, std::nullopt, connected.error().message());
  }

  auto result = session->call(ctx, command.tool, command.args);
  if (!result) {
    const std::string& why = result.error().message();
    if (session->authRefused()) {
      return reporter.report(kExitAuthorization, std::nullopt, std::string(kRefusedPrefix) + why);
    }
    // This checks the tool name, not isNewSearch, so a failed refinement also exits 6 with the NEW
    // search warning.
    if (command.tool == "search_people") {
      return reporter.report(kExitOutcomeUnknown, std::nullopt,
                             why + std::string(kFailedSearchSuffix));
    }
    return reporter.report(kExitCallFailed, std::nullopt, why);
  }

  std::optional<ResultData> data = resultData(*result);
  // Success passes an empty message, so nothing is written to standard error.
  if (!result->isError) return reporter.report(kExitOk, data, "");

  // JSON escapes the C0 controls but not DEL or C1, which some terminals obey.
  std::string text =
      escapeControls(data ? data->write({.sortKeys = true}).value_or("") : std::string("null"));
  // Example: an error result {"code":"outcome_unknown"} exits 6, and any other error result exits
  // 5.
  int status =
      text.find(kOutcomeUnknownMarker) != std::string::npos ? kExitOutcomeUnknown : kExitToolError;
  if (command.tool == "search_people") text += kErrorResultSuffix;
  return reporter.report(status, std::nullopt, text);
}

}  // namespace bm::cli
