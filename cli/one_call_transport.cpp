// Single-call bearer transport: body inspection, the one-call rule, the bearer header and
// the authorization flag.
#include "cli/one_call_transport.h"

#include <utility>

#include "lib/json/reader.h"

namespace bm::cli {

namespace {

const char* typeName(const json::Value& value) {
  switch (value.type()) {
    case json::Value::Type::kNull: return "null";
    case json::Value::Type::kBool: return "boolean";
    case json::Value::Type::kNumber: return "number";
    case json::Value::Type::kString: return "string";
    case json::Value::Type::kArray: return "array";
    case json::Value::Type::kObject: return "object";
  }
  return "value";
}

// The JSON-RPC method named by a message body: "" when it names none (a response of ours).
Result<std::string> methodOf(const std::string& body) {
  BM_TRY(json::Value value, json::parse(body, {.numbers = json::Numbers::kExactText}));
  if (value.isNull()) return std::string();
  if (!value.isObject()) {
    return fail("json: cannot decode " + std::string(typeName(value)) + " into an object");
  }
  const json::Value* method = value.asObject().find("method");
  if (method == nullptr || method->isNull()) return std::string();
  if (!method->isString()) {
    return fail("json: cannot decode " + std::string(typeName(*method)) +
                " into the string member \"method\"");
  }
  return method->asString();
}

}  // namespace

OneCallTransport::OneCallTransport(http::Transport& base, std::string token)
    : base_(base), token_(std::move(token)) {}

Result<http::Response> OneCallTransport::roundTrip(const http::Request& request) {
  if (request.method == "POST" && request.body) {
    BM_TRY(std::string method, methodOf(*request.body));
    if (method == "tools/call") {
      bool already = false;
      {
        std::lock_guard lock(mu_);
        already = called_;
        called_ = true;
      }
      // Whatever layer above re-sends a tool call, the tool must not run twice.
      if (already) return fail("automatic tool replay blocked");
    }
  }
  http::Request sent = request;
  sent.headers.set("Authorization", "Bearer " + token_);
  auto response = base_.roundTrip(sent);
  if (response && (response->status == 401 || response->status == 403)) {
    std::lock_guard lock(mu_);
    auth_ = true;
  }
  return response;
}

bool OneCallTransport::authRefused() const {
  std::lock_guard lock(mu_);
  return auth_;
}

}  // namespace bm::cli
