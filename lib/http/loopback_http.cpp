// Request heads in, whole responses out: the byte-level HTTP/1.1 of the loopback server.
#include "lib/http/loopback_http.h"

#include <algorithm>
#include <cctype>

#include "lib/base/chars.h"
#include "lib/base/strings.h"
#include "lib/http/http.h"

namespace bm::http {

namespace {

// Field values: visible ASCII, blanks and bytes from 0x80 up; no controls, so no CR or LF.
bool isFieldValue(std::string_view text) {
  // The cast lets bytes from 0x80 up count as large values even where char is signed, so UTF-8
  // passes while NUL, CR, LF and DEL fail.
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

// "METHOD SP /target SP HTTP/1.x", single spaces, the target visible ASCII in origin form.
bool parseRequestLine(std::string_view line, RequestHead& request) {
  std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  std::size_t second = line.find(' ', first + 1);
  // Exactly two spaces are allowed: "GET /a b HTTP/1.1" has a third and is refused, and a double
  // space would leave an empty target.
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    return false;
  }
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  std::string_view version = line.substr(second + 1);
  if (!isToken(method)) return false;
  if (target.empty() || target.front() != '/') return false;
  if (!std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7F; })) {
    return false;
  }
  // Eight characters ending in a digit: "HTTP/1.1" and "HTTP/1.0" pass, while "HTTP/1.10" and
  // "HTTP/2" do not.
  if (version.size() != 8 || !version.starts_with("HTTP/1.") || !isAsciiDigit(version.back())) {
    return false;
  }
  request.method = method;
  request.target = target;
  return true;
}

}  // namespace

// With no '?', find gives npos and the substring is the whole target.
std::string_view RequestHead::path() const {
  return std::string_view(target).substr(0, target.find('?'));
}

std::string_view RequestHead::query() const {
  std::size_t question = target.find('?');
  // "/a" and "/a?" both yield an empty query, so the two cannot be told apart here.
  return question == std::string::npos ? std::string_view()
                                       : std::string_view(target).substr(question + 1);
}

std::vector<std::string_view> RequestHead::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields) {
    if (equalsIgnoreCase(n, name)) out.emplace_back(v);
  }
  return out;
}

std::vector<std::string_view> RequestHead::cookies(std::string_view name) const {
  std::vector<std::string_view> out;
  for (std::string_view line : values("Cookie")) {
    // "a=1; b=2": pairs split by ";", each trimmed.
    while (!line.empty()) {
      // Without a ';' the pair runs to the end of the line, and remove_prefix then empties the
      // line, which ends the loop.
      std::size_t end = std::min(line.find(';'), line.size());
      std::string_view pair = trimOws(line.substr(0, end));
      line.remove_prefix(std::min(end + 1, line.size()));
      std::size_t equals = pair.find('=');
      // Names compare exactly, letter case included; a pair without '=' is skipped.
      if (equals == std::string_view::npos || trimOws(pair.substr(0, equals)) != name) continue;
      out.push_back(trimOws(pair.substr(equals + 1)));
    }
  }
  return out;
}

ParsedHead parseRequestHead(std::string_view received) {
  ParsedHead parsed;
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    std::size_t lf = received.find('\n', start);
    // Without a line feed the head stays incomplete until more than kMaxRequestHead bytes have
    // arrived; a line feed at or past that offset means the head is too large.
    if (lf == std::string_view::npos || lf >= kMaxRequestHead) {
      bool tooLarge = received.size() > kMaxRequestHead || lf != std::string_view::npos;
      parsed.state = tooLarge ? HeadState::kTooLarge : HeadState::kIncomplete;
      return parsed;
    }
    std::string_view line = received.substr(start, lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = lf + 1;
    // The blank line ends the head; bytes after it, such as a body, are never examined.
    if (line.empty()) break;
    lines.push_back(line);
  }

  // Every early return from here on reports kMalformed.
  parsed.state = HeadState::kMalformed;
  if (lines.empty() || !parseRequestLine(lines.front(), parsed.request)) return parsed;
  int hosts = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::size_t colon = line.find(':');
    // A line without a colon, or one that starts with a blank (folded onto the previous
    // line), has no token before its colon.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return parsed;
    std::string_view value = trimOws(line.substr(colon + 1));
    if (!isFieldValue(value)) return parsed;
    // Host is kept apart from the other fields, and exactly one is required: none or two gives
    // kMalformed.
    if (!equalsIgnoreCase(line.substr(0, colon), "Host")) {
      parsed.request.fields.emplace_back(line.substr(0, colon), value);
      continue;
    }
    ++hosts;
    parsed.request.host = value;
  }
  if (hosts != 1) return parsed;
  parsed.state = HeadState::kComplete;
  return parsed;
}

HeadState RequestHeadReader::add(std::string_view bytes) {
  // Once a state other than kIncomplete is reached it is kept, and later bytes are dropped.
  if (parsed_.state != HeadState::kIncomplete) return parsed_.state;
  received_ += bytes;
  // scanned_ keeps each byte from being searched twice, and lineStart_ marks where the current
  // line began, so a line split across calls is still seen whole; for example "...\r\n" followed
  // by "\r\n" finds the line "\r" on the second call.
  for (std::size_t lf; (lf = received_.find('\n', scanned_)) != std::string::npos;) {
    std::string_view line = std::string_view(received_).substr(lineStart_, lf - lineStart_);
    lineStart_ = scanned_ = lf + 1;
    if (line.empty() || line == "\r") {
      parsed_ = parseRequestHead(received_);
      return parsed_.state;
    }
  }
  scanned_ = received_.size();
  // Past the limit with no blank line, parsing the whole buffer sets the state to kTooLarge.
  if (received_.size() > kMaxRequestHead) parsed_ = parseRequestHead(received_);
  return parsed_.state;
}

void HttpResponse::setHeader(std::string_view name, std::string_view value) {
  // After flush, header changes and body writes are ignored, and write still reports success.
  if (sent_) return;
  std::erase_if(headers_, [&](const auto& header) { return equalsIgnoreCase(header.first, name); });
  headers_.emplace_back(name, value);
}

Result<void> HttpResponse::write(std::string_view bytes) {
  if (!sent_) body_ += bytes;
  return {};
}

void HttpResponse::flush() {
  if (sent_) return;
  sent_ = true;
  // The sink's result is discarded; a null sink, as in the fallback below, sends nothing.
  if (sink_) (void)sink_(serialize());
}

std::string HttpResponse::serialize() const {
  bool wellFormed = status_ >= 100 && status_ <= 999 &&
                    std::all_of(headers_.begin(), headers_.end(), [](const auto& header) {
                      return isToken(header.first) && isFieldValue(header.second);
                    });
  // An invalid header or status is replaced by a plain 500 in the same body mode, so bad bytes
  // never reach the output.
  if (!wellFormed) {
    HttpResponse fallback(nullptr, bodyMode_);
    writePlainText(fallback, 500, "500 Internal Server Error\n");
    return fallback.serialize();
  }

  const std::string length = std::to_string(body_.size());
  std::string out = "HTTP/1.1 " + std::to_string(status_) + " ";
  // reasonPhrase gives "" for a code it does not know, leaving "HTTP/1.1 599 \r\n" with its
  // trailing space.
  out += http::reasonPhrase(status_);
  out += "\r\n";
  bool lengthSent = false;
  for (const auto& [name, value] : headers_) {
    // The framing is this writer's alone: one connection, one exact length.
    if (equalsIgnoreCase(name, "Connection") || equalsIgnoreCase(name, "Transfer-Encoding")) {
      continue;
    }
    bool isLength = equalsIgnoreCase(name, "Content-Length");
    out += name;
    out += ": ";
    // A caller's Content-Length keeps its position but carries the real size: body "hi" with a set
    // value of 99 goes out as "Content-Length: 2".
    out += isLength ? std::string_view(length) : std::string_view(value);
    out += "\r\n";
    lengthSent = lengthSent || isLength;
  }
  if (!lengthSent) out += "Content-Length: " + length + "\r\n";
  out += "Connection: close\r\n\r\n";
  // In any other mode the length still describes the buffered body, which is not sent.
  if (bodyMode_ == Body::kSend) out += body_;
  return out;
}

void writePlainText(ResponseWriter& writer, int status, std::string_view body) {
  // The headers are set before writeHead is called.
  writer.setHeader("Content-Type", "text/plain; charset=utf-8");
  writer.setHeader("X-Content-Type-Options", "nosniff");
  writer.writeHead(status);
  (void)writer.write(body);
}

}  // namespace bm::http
