// Bounded body reading and lenient member access for server documents.
#include "internal/wire.h"

#include "lib/json/reader.h"

namespace bm::oauth {

Result<std::string> readDocument(http::Response& response) {
  // Asking for one byte past the limit lets an oversized body be seen as too large rather than cut
  // short.
  Result<std::string> bytes = http::readAll(*response.body, kMaxDocumentBytes + 1);
  // Closing before either check closes the body on every path.
  response.body->close();
  if (!bytes) return fail("oauth: reading response: " + bytes.error().message());
  if (bytes->size() > kMaxDocumentBytes) return fail("oauth: response body too large");
  return bytes;
}

Result<json::Value> parseJson(std::string_view text) {
  json::ReadOptions options;
  // Numbers keep their written text, so values such as "expires_in" are not rounded.
  options.numbers = json::Numbers::kExactText;
  return json::parse(text, options);
}

std::string stringMember(const json::Object& object, std::string_view name) {
  const json::Value* value = object.find(name);
  // Absent and non-string members both give "", the same as an empty string.
  if (!value || !value->isString()) return {};
  return value->asString();
}

}  // namespace bm::oauth
