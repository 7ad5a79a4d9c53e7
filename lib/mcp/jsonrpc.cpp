// JSON-RPC 2.0 messages: building, writing and strict reading.
#include "lib/mcp/jsonrpc.h"

#include <charconv>
#include <utility>

#include "lib/json/reader.h"
#include "lib/json/writer.h"

namespace bm::mcp {

namespace {

// Every decoding fault starts with "invalid JSON-RPC message: ".
std::unexpected<Error> invalid(std::string_view why) {
  return fail("invalid JSON-RPC message: " + std::string(why));
}

// Works on the number's exact text: "42" gives 42, while "42.0", "4e1" and values beyond int64
// give nothing, because from_chars must reach the end of the text.
std::optional<std::int64_t> integerOf(const json::Value& value) {
  if (!value.isNumber()) return std::nullopt;
  const std::string& text = value.asNumber().text;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Needs an integer "code" and a string "message"; "data" is kept as it stands and other members
// are ignored.
Result<RpcError> decodeError(const json::Value& value) {
  if (!value.isObject()) return invalid("\"error\" is not an object");
  const json::Object& object = value.asObject();
  RpcError error;
  const json::Value* code = object.find("code");
  std::optional<std::int64_t> number = code ? integerOf(*code) : std::nullopt;
  if (!number) return invalid("\"error\" has no integer \"code\"");
  error.code = *number;
  const json::Value* message = object.find("message");
  if (!message || !message->isString()) return invalid("\"error\" has no string \"message\"");
  error.message = message->asString();
  if (const json::Value* data = object.find("data")) error.data = *data;
  return error;
}

}  // namespace

bool Message::answers(std::int64_t want) const {
  return kind == Kind::kResponse && integerOf(id) == want;
}

Message makeRequest(std::int64_t id, std::string method, json::Value params) {
  Message message;
  message.kind = Message::Kind::kRequest;
  message.id = json::Value::fromInt(id);
  message.method = std::move(method);
  message.params = std::move(params);
  return message;
}

Message makeNotification(std::string method, json::Value params) {
  Message message;
  message.kind = Message::Kind::kNotification;
  message.method = std::move(method);
  message.params = std::move(params);
  return message;
}

// If the result cannot be written, "{}" is sent in its place.
Message makeResult(json::Value id, const json::Value& result) {
  Message message;
  message.kind = Message::Kind::kResponse;
  message.id = std::move(id);
  message.result = json::RawValue(json::write(result).value_or("{}"));
  return message;
}

Message makeError(json::Value id, RpcError error) {
  Message message;
  message.kind = Message::Kind::kResponse;
  message.id = std::move(id);
  message.error = std::move(error);
  return message;
}

Result<std::string> encode(const Message& message) {
  json::Object object;
  object.set("jsonrpc", "2.0");
  // Notifications carry no id, and responses carry no method or params.
  if (!message.isNotification()) object.set("id", message.id);
  if (!message.isResponse()) {
    object.set("method", message.method);
    if (message.params) object.set("params", *message.params);
  } else if (message.error) {
    json::Object error{{"code", json::Value::fromInt(message.error->code)},
                       {"message", message.error->message}};
    if (message.error->data) error.set("data", *message.error->data);
    object.set("error", std::move(error));
  } else {
    // The result is text already: it goes in last, as it stands.
    BM_TRY(std::string text, json::write(object));
    // The written object always ends with '}': for id 3 the text becomes
    // {"jsonrpc":"2.0","id":3,"result":…} with the raw result, or {} when there is none.
    text.pop_back();
    text += ",\"result\":";
    text += message.result ? message.result->text() : std::string_view("{}");
    text += '}';
    return text;
  }
  return json::write(object);
}

Result<Message> decode(std::string_view text) {
  // This overload copies the text into a new shared buffer.
  return decode(std::make_shared<const std::string>(text));
}

Result<Message> decode(const std::shared_ptr<const std::string>& buffer) {
  const std::string_view text = *buffer;
  const json::ReadOptions options{.numbers = json::Numbers::kExactText};
  // Every member but the result becomes a value; the result is only checked. Any fault is
  // reported as a whole-text reading reports it.
  auto unreadable = [&]() -> std::unexpected<Error> {
    auto checked = json::check(text, options);
    return invalid(checked ? std::string("not a JSON object") : checked.error().message());
  };
  json::Decoder decoder(text, options);
  auto open = decoder.token();
  // Only an object may be read at the top level; an array or scalar fails as "not a JSON object"
  // when check() finds no other fault.
  if (!open || open->kind != json::Token::Kind::kBeginObject) return unreadable();
  json::Object object;
  std::optional<json::RawValue> result;
  while (decoder.more()) {
    auto name = decoder.token();
    if (!name || name->kind != json::Token::Kind::kString) return unreadable();
    if (name->text == "result") {
      auto raw = decoder.skip();
      if (!raw) return unreadable();
      // The result is a slice of the shared buffer, so the buffer lives as long as the message; a
      // second "result" member replaces the first.
      result = json::RawValue(buffer, *raw);
      continue;
    }
    auto value = decoder.decode();
    if (!value) return unreadable();
    object.set(std::move(name->text), std::move(*value));
  }
  auto close = decoder.token();
  // Anything other than whitespace after the closing brace makes the message unreadable.
  if (!close || close->kind != json::Token::Kind::kEndObject || !decoder.onlyWhitespaceLeft()) {
    return unreadable();
  }

  const json::Value* version = object.find("jsonrpc");
  if (!version || !version->isString() || version->asString() != "2.0") {
    return invalid("\"jsonrpc\" is not \"2.0\"");
  }
  Message message;
  json::Value* id = object.find("id");
  if (id && !id->isNumber() && !id->isString() && !id->isNull()) {
    return invalid("\"id\" is neither a number nor a string");
  }
  if (json::Value* method = object.find("method")) {
    if (!method->isString()) return invalid("\"method\" is not a string");
    message.method = method->asString();
    // When "method" is present, "result" and "error" are ignored and the message is a request or
    // notification by the presence of "id".
    message.kind = id ? Message::Kind::kRequest : Message::Kind::kNotification;
    if (id) {
      // A null id is refused for requests but accepted for responses.
      if (id->isNull()) return invalid("a request's \"id\" is null");
      message.id = std::move(*id);
    }
    if (json::Value* params = object.find("params")) message.params = std::move(*params);
    return message;
  }
  if (!id) return invalid("neither \"method\" nor \"id\"");
  message.kind = Message::Kind::kResponse;
  message.id = std::move(*id);
  const json::Value* error = object.find("error");
  // Both present or both absent fail, e.g. {"jsonrpc":"2.0","id":1} with neither member.
  if (result.has_value() == (error != nullptr)) {
    return invalid("a response needs exactly one of \"result\" and \"error\"");
  }
  if (result) {
    message.result = std::move(result);
    return message;
  }
  BM_TRY(message.error, decodeError(*error));
  return message;
}

}  // namespace bm::mcp
