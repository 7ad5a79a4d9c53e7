// The callback server's request heads and the query of their target:
// - the head reader judges a head fed in pieces of any size as parseRequestHead judges it
//   whole, with the same request;
// - bytes after a complete head change nothing;
// - a complete head has one request line's parts without blanks or controls, and path()
//   and query() put the target back together;
// - the target's query, decoded leniently, never fails and keeps the pairs of a strict
//   decoding that succeeds; the pairs, encoded as a form and decoded again, come back sorted.
#include <algorithm>
#include <string>

#include "fuzz/check.h"
#include "lib/http/loopback_http.h"
#include "lib/url/query.h"

namespace {

using namespace bm::http;

bool sameRequest(const RequestHead& a, const RequestHead& b) {
  return a.method == b.method && a.target == b.target && a.host == b.host && a.fields == b.fields;
}

void checkQuery(std::string_view raw) {
  auto strict = bm::url::parseQuery(raw, bm::url::MalformedPair::kFailQuery);
  auto lenient = bm::url::parseQuery(raw, bm::url::MalformedPair::kDrop);
  FUZZ_CHECK(lenient.has_value());
  if (!strict) return;
  FUZZ_CHECK(*strict == *lenient);
  auto form = bm::url::parseQuery(bm::url::encodeForm(*strict));
  FUZZ_CHECK(form.has_value());
  bm::url::QueryPairs sorted = *strict;
  std::ranges::stable_sort(sorted, {}, &std::pair<std::string, std::string>::first);
  FUZZ_CHECK(*form == sorted);
  for (const auto& [name, value] : *strict) {
    auto back = bm::url::percentDecode(bm::url::queryEscape(value), true);
    FUZZ_CHECK(back.has_value() && *back == value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = bm::fuzz::asText(data, size);
  ParsedHead whole = parseRequestHead(bytes);

  // Pieces from a generator seeded by the content, and one byte at a time.
  std::uint64_t state = std::hash<std::string_view>{}(bytes) | 1;
  auto random = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (bool single : {false, true}) {
    RequestHeadReader reader;
    HeadState judged = HeadState::kIncomplete;
    for (std::size_t pos = 0; pos < size;) {
      std::size_t piece = single ? 1 : std::min<std::size_t>(size - pos, 1 + random() % 48);
      judged = reader.add(bytes.substr(pos, piece));
      pos += piece;
    }
    FUZZ_CHECK(judged == whole.state);
    if (judged == HeadState::kComplete) FUZZ_CHECK(sameRequest(reader.request(), whole.request));
  }

  if (whole.state != HeadState::kComplete) return 0;
  ParsedHead extended = parseRequestHead(std::string(bytes) + "GET / HTTP/1.1\r\n\r\n\x01");
  FUZZ_CHECK(extended.state == HeadState::kComplete &&
             sameRequest(extended.request, whole.request));

  const RequestHead& request = whole.request;
  for (std::string_view part :
       {std::string_view(request.method), std::string_view(request.target)}) {
    FUZZ_CHECK(!part.empty());
    FUZZ_CHECK(std::ranges::none_of(part, [](unsigned char c) { return c <= ' ' || c == 0x7f; }));
  }
  FUZZ_CHECK(request.target.starts_with('/'));
  std::string joined(request.path());
  if (request.target.find('?') != std::string::npos) joined += "?" + std::string(request.query());
  FUZZ_CHECK(joined == request.target);
  for (const auto& [name, value] : request.fields) {
    FUZZ_CHECK(!name.empty());
    (void)request.values(name);
    (void)request.cookies(value);
  }
  checkQuery(request.query());
  return 0;
}
