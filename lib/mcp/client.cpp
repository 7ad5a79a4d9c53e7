// MCP client: session opening (discovery, then the initialize handshake), tool calls with
// their input round trips, and session closing.
#include "lib/mcp/client.h"

#include <utility>

#include "internal/connection.h"
#include "lib/base/quote.h"

namespace bm::mcp {

namespace {

// Revisions a handshake reply may name. They are matched by exact text, so the order of the list
// has no effect.
constexpr std::string_view kAcceptedRevisions[] = {"2026-07-28", "2025-11-25", "2025-06-18",
                                                   "2025-03-26", "2024-11-05"};

json::Object clientCapabilities() {
  // The only capability announced is roots with change notifications.
  return json::Object{{"roots", json::Object{{"listChanged", true}}}};
}

json::Object clientInfo(const Implementation& implementation) {
  return json::Object{{"name", implementation.name}, {"version", implementation.version}};
}

// True only when the member is an array that holds kDiscoveryRevision as a string. A missing or
// non-array member gives false.
bool listsDiscoveryRevision(const json::Value* list) {
  if (list == nullptr || !list->isArray()) return false;
  for (const json::Value& item : list->asArray()) {
    if (item.isString() && item.asString() == kDiscoveryRevision) return true;
  }
  return false;
}

// Returns null for a non-object instead of letting asObject abort, so replies from the server can
// be probed without checking their type first.
const json::Value* member(const json::Value& value, std::string_view name) {
  return value.isObject() ? value.asObject().find(name) : nullptr;
}

std::unexpected<Error> invalidToolResult(std::string_view why) {
  return fail("calling \"tools/call\": invalid tool result: " + std::string(why));
}

// What a tool result holds. The structured content, which may be large, stays text.
struct ToolResultParts {
  // An optional stays empty when its member is absent. A present null is kept here, and
  // decodeToolResult treats it as absent.
  std::optional<json::Value> content;
  std::optional<json::RawValue> structuredContent;
  std::optional<json::Value> isError;
  std::optional<json::Value> inputRequests;
  std::optional<json::Value> requestState;
};

// Reads the members that matter; a repeated member counts with its last value, as in a tree.
Result<ToolResultParts> readToolResult(const json::RawValue& raw) {
  // Numbers keep their exact text, so decoded content passes numbers on unchanged.
  json::Decoder decoder(raw.text(), {.numbers = json::Numbers::kExactText});
  auto open = decoder.token();
  // Anything other than an object start is rejected as "not an object", even when the token could
  // not be read.
  if (!open || open->kind != json::Token::Kind::kBeginObject) {
    return invalidToolResult("not an object");
  }
  ToolResultParts parts;
  // The text was checked when it arrived: reading it again cannot fail.
  while (decoder.more()) {
    auto name = decoder.token();
    if (!name) return fail(name.error());
    // structuredContent is skipped rather than decoded. The RawValue views the skipped span and
    // shares raw's buffer, so a large value never becomes a tree.
    if (name->text == "structuredContent") {
      auto text = decoder.skipChecked();
      if (!text) return fail(text.error());
      parts.structuredContent = json::RawValue(raw, *text);
      continue;
    }
    // A repeated name overwrites its slot, so the last value wins. Every name is followed by
    // exactly one decode or skip, which keeps the decoder on the next name.
    std::optional<json::Value>* slot = name->text == "content"         ? &parts.content
                                       : name->text == "isError"       ? &parts.isError
                                       : name->text == "inputRequests" ? &parts.inputRequests
                                       : name->text == "requestState"  ? &parts.requestState
                                                                       : nullptr;
    // Unknown members are skipped over so that reading resumes at the next name.
    if (slot == nullptr) {
      auto skipped = decoder.skipChecked();
      if (!skipped) return fail(skipped.error());
      continue;
    }
    auto value = decoder.decode();
    if (!value) return fail(value.error());
    *slot = std::move(*value);
  }
  return parts;
}

// When present and not null, content must be a list and isError a boolean. inputRequests and
// requestState are left out of the result.
Result<ToolResult> decodeToolResult(ToolResultParts parts) {
  ToolResult decoded;
  if (parts.content && !parts.content->isNull()) {
    if (!parts.content->isArray()) return invalidToolResult("\"content\" is not a list");
    decoded.content = std::move(parts.content->asArray());
  }
  if (parts.structuredContent && !parts.structuredContent->isNull()) {
    decoded.structuredContent = std::move(parts.structuredContent);
  }
  if (parts.isError && !parts.isError->isNull()) {
    if (!parts.isError->isBool()) return invalidToolResult("\"isError\" is not a boolean");
    decoded.isError = parts.isError->asBool();
  }
  return decoded;
}

// Answers each input request of a tool result, in the order the server listed them.
Result<json::Object> fulfilInputRequests(const json::Value& requests) {
  if (!requests.isObject()) return fail("multi round-trip: \"inputRequests\" is not an object");
  json::Object responses;
  // Each response is stored under its request's key, so every answer can be matched to what was
  // asked.
  for (const auto& [key, request] : requests.asObject()) {
    const json::Value* method = member(request, "method");
    // A request with no string method is passed on with an empty method name.
    auto outcome = answerServerRequest(method && method->isString() ? method->asString() : "");
    // The first refusal ends the whole round trip, and no partial responses are returned.
    if (auto* refusal = std::get_if<RpcError>(&outcome)) {
      return fail("multi round-trip: fulfilling input request " + quote(key) + ": " +
                  refusal->message);
    }
    responses.set(key, std::get<json::Value>(std::move(outcome)));
  }
  return responses;
}

}  // namespace

bool isAcceptedRevision(std::string_view revision) {
  for (std::string_view accepted : kAcceptedRevisions) {
    if (revision == accepted) return true;
  }
  return false;
}

// The same meta is sent with discovery and, through withMeta, with each tool call of a discovered
// session.
json::Object discoveryMeta(const Implementation& implementation) {
  return json::Object{{"io.modelcontextprotocol/protocolVersion", kDiscoveryRevision},
                      {"io.modelcontextprotocol/clientInfo", clientInfo(implementation)},
                      {"io.modelcontextprotocol/clientCapabilities", clientCapabilities()}};
}

// A session that discovery accepts is returned without the initialize handshake. Otherwise the
// connection is reset and the handshake runs; if it fails, the session is closed before the error
// is returned.
Result<std::unique_ptr<ClientSession>> Client::connect(const Context& context,
                                                       StreamableTransport transport) const {
  std::unique_ptr<ClientSession> session(new ClientSession(
      std::make_unique<Connection>(std::move(transport.endpoint), std::move(transport.transport),
                                   std::move(transport.warn)),
      implementation_));
  if (discover(context, *session)) return session;
  // Whatever discovery was told is forgotten; the handshake starts afresh.
  session->connection_->reset();
  // The handshake would only fail the same way.
  if (auto ended = context.err()) return fail(*ended);
  if (auto shaken = handshake(context, *session); !shaken) {
    session->close();
    return fail(shaken.error());
  }
  return session;
}

// Returns false on a transport failure, an unreadable result, a result not listing the revision,
// or any other error, so that connect falls back to the handshake.
bool Client::discover(const Context& context, ClientSession& session) const {
  Connection& connection = *session.connection_;
  // There are at most two attempts. The second is made only when the first is refused with
  // kUnsupportedProtocolVersion and the error data lists the discovery revision.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Each attempt starts from a reset connection, so nothing carries over from a refused attempt.
    connection.reset();
    auto reply = connection.exchange(context, "server/discover",
                                     json::Object{{"_meta", discoveryMeta(implementation_)}},
                                     kDiscoveryRevision);
    if (!reply) return false;
    if (auto* raw = std::get_if<json::RawValue>(&*reply)) {
      auto result = json::parse(raw->text(), {.numbers = json::Numbers::kExactText});
      if (!result || !listsDiscoveryRevision(member(*result, "supportedVersions"))) return false;
      // The version is set first, so from here on discovered() reports true for the session.
      connection.setProtocolVersion(std::string(kDiscoveryRevision));
      if (const json::Value* capabilities = member(*result, "capabilities")) {
        session.capabilities_ = *capabilities;
      }
      if (const json::Value* instructions = member(*result, "instructions");
          instructions && instructions->isString()) {
        session.instructions_ = instructions->asString();
      }
      if (const json::Value* meta = member(*result, "_meta")) {
        // After discovery, the server info sits under _meta; after initialize, it is a top-level
        // member.
        if (const json::Value* info = member(*meta, "io.modelcontextprotocol/serverInfo")) {
          session.serverInfo_ = *info;
        }
      }
      return true;
    }
    const RpcError& error = std::get<RpcError>(*reply);
    // Any other error, or one whose data lacks the revision, ends discovery at once.
    bool offersDiscovery = error.code == kUnsupportedProtocolVersion && error.data &&
                           listsDiscoveryRevision(member(*error.data, "supported"));
    if (!offersDiscovery) return false;
  }
  return false;
}

Result<void> Client::handshake(const Context& context, ClientSession& session) const {
  Connection& connection = *session.connection_;
  BM_TRY(json::RawValue raw,
         connection.call(context, "initialize",
                         json::Object{{"protocolVersion", kHandshakeRevision},
                                      {"capabilities", clientCapabilities()},
                                      {"clientInfo", clientInfo(implementation_)}}));
  // Checked when it arrived, so it reads.
  BM_TRY(json::Value result, json::parse(raw.text(), {.numbers = json::Numbers::kExactText}));
  const json::Value* version = member(result, "protocolVersion");
  // A missing or non-string version becomes "", which is not accepted, so the error quotes an
  // empty version.
  std::string revision = version && version->isString() ? version->asString() : "";
  if (!isAcceptedRevision(revision)) {
    return fail("unsupported protocol version: " + quote(revision));
  }
  // Later requests use the revision the server chose, which may differ from kHandshakeRevision.
  connection.setProtocolVersion(revision);
  if (const json::Value* capabilities = member(result, "capabilities")) {
    session.capabilities_ = *capabilities;
  }
  if (const json::Value* instructions = member(result, "instructions");
      instructions && instructions->isString()) {
    session.instructions_ = instructions->asString();
  }
  if (const json::Value* info = member(result, "serverInfo")) session.serverInfo_ = *info;
  // The initialized notification is sent only after the session state is filled in, and its
  // failure is returned as the handshake's failure.
  return connection.notify(context, "notifications/initialized", json::Object{});
}

ClientSession::ClientSession(std::unique_ptr<Connection> connection, Implementation implementation)
    : connection_(std::move(connection)), implementation_(std::move(implementation)) {}

// The destructor closes the session when close() has not already run.
ClientSession::~ClientSession() { close(); }

const std::string& ClientSession::protocolVersion() const { return connection_->protocolVersion(); }

const std::optional<std::string>& ClientSession::sessionId() const {
  return connection_->sessionId();
}

// Discovery is the only place that sets kDiscoveryRevision, so that version marks a discovered
// session.
bool ClientSession::discovered() const { return protocolVersion() == kDiscoveryRevision; }

json::Object ClientSession::withMeta(json::Object params) const {
  params.set("_meta", discoveryMeta(implementation_));
  return params;
}

Result<ToolResult> ClientSession::callTool(const Context& context, std::string_view name,
                                           const json::Object& arguments) {
  // params persists across round trips, so inputResponses and requestState can be updated on it in
  // place.
  json::Object params{{"name", name}, {"arguments", arguments}};
  for (;;) {
    std::optional<std::string_view> revision;
    if (discovered()) revision = kDiscoveryRevision;
    // A discovered session sends kDiscoveryRevision and _meta with each call. A handshaken session
    // leaves the revision empty and sends no _meta.
    BM_TRY(json::RawValue result,
           connection_->call(context, "tools/call", discovered() ? withMeta(params) : params,
                             revision));
    BM_TRY(ToolResultParts parts, readToolResult(result));
    // Without inputRequests the result is final. The loop repeats only while the server keeps
    // asking for input or until an error is returned.
    if (!parts.inputRequests) return decodeToolResult(std::move(parts));
    // The server wants input first: the call is made again with the answers (unless the
    // transport below refuses repeated tool calls).
    BM_TRY(json::Object responses, fulfilInputRequests(*parts.inputRequests));
    // set replaces the previous round's responses instead of merging into them.
    params.set("inputResponses", std::move(responses));
    if (parts.requestState) {
      params.set("requestState", std::move(*parts.requestState));
    } else {
      // Erasing stops the previous round's state from being sent again when the server gave none
      // this round.
      params.erase("requestState");
    }
  }
}

void ClientSession::close() {
  // closed_ makes close idempotent, so the destructor does nothing more after an explicit close.
  if (closed_) return;
  closed_ = true;
  connection_->close();
}

}  // namespace bm::mcp
