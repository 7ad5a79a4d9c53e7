// The callback page: its three fixed texts, the template parser and renderer, and the
// response with its security headers.
#include "auth/callback_page.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "resources/resources.h"

namespace bm::auth {

const CallbackPage kPageReceived{
    "Authorization received",
    "Return to your terminal to finish signing in.",
    "You can close this tab.",
};
const CallbackPage kPageDeclined{
    "Authorization declined",
    "Permission was not granted. The CLI has not signed you in.",
    "Return to your terminal. Run bm login when you are ready to try again.",
};
const CallbackPage kPageRejected{
    "Callback rejected",
    "This response could not be accepted. The CLI is still waiting for a valid response.",
    "Return to your terminal and check the sign-in instructions.",
};

namespace {

constexpr std::string_view kRenderFailedText =
    "Authorization response unavailable. Return to the terminal.\n";
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// Where the scanner stands in the HTML, which decides whether a field may appear there.
enum class Place {
  kText,       // element text: fields allowed
  kTag,        // inside a tag, outside quotes: no fields
  kAttribute,  // inside a quoted attribute value: fields allowed
  kComment,    // <!-- ... -->: no fields
  kRawText,    // the content of <style> or <script>: no fields
};

}  // namespace

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

Result<PageTemplate> PageTemplate::parse(std::string_view source) {
  PageTemplate parsed;
  std::string literal;
  Place place = Place::kText;
  char quote = 0;
  std::string tagName;
  std::string rawTextEnd;  // "</style" or "</script" while in kRawText

  std::size_t i = 0;
  while (i < source.size()) {
    if (source.substr(i).starts_with("{{")) {
      std::size_t close = source.find("}}", i + 2);
      if (close == std::string_view::npos) return fail("callback template: unclosed field");
      std::string_view name = source.substr(i + 2, close - i - 2);
      Field field = Field::kNone;
      if (name == "Heading") field = Field::kHeading;
      if (name == "Detail") field = Field::kDetail;
      if (name == "Next") field = Field::kNext;
      if (field == Field::kNone) {
        return fail("callback template: unknown field \"" + std::string(name) + "\"");
      }
      if (place != Place::kText && place != Place::kAttribute) {
        return fail("callback template: field \"" + std::string(name) +
                    "\" in a place that cannot be escaped");
      }
      if (!literal.empty()) parsed.segments_.push_back({Field::kNone, std::move(literal)});
      literal.clear();
      parsed.segments_.push_back({field, {}});
      i = close + 2;
      continue;
    }

    char c = source[i];
    switch (place) {
      case Place::kText:
        if (source.substr(i).starts_with("<!--")) {
          place = Place::kComment;
        } else if (c == '<' && i + 1 < source.size() &&
                   (isAsciiLetter(source[i + 1]) || source[i + 1] == '/' || source[i + 1] == '!')) {
          place = Place::kTag;
          tagName.clear();
          for (std::size_t j = i + 1; j < source.size() && isAsciiLetter(source[j]); ++j) {
            tagName += lower(source[j]);
          }
        }
        break;
      case Place::kTag:
        if (c == '"' || c == '\'') {
          place = Place::kAttribute;
          quote = c;
        } else if (c == '>') {
          // tagName is empty for closing tags, so only an opening tag enters raw text.
          place = Place::kText;
          if (tagName == "style" || tagName == "script") {
            place = Place::kRawText;
            rawTextEnd = "</" + tagName;
          }
        }
        break;
      case Place::kAttribute:
        if (c == quote) place = Place::kTag;
        break;
      case Place::kComment:
        if (source.substr(i).starts_with("-->")) {
          literal += "-->";
          i += 3;
          place = Place::kText;
          continue;
        }
        break;
      case Place::kRawText:
        if (startsWithIgnoreCase(source.substr(i), rawTextEnd)) {
          literal += source.substr(i, rawTextEnd.size());
          i += rawTextEnd.size();
          place = Place::kTag;
          tagName.clear();
          continue;
        }
        break;
    }
    literal += c;
    ++i;
  }
  if (place != Place::kText) return fail("callback template: unterminated markup");
  if (!literal.empty()) parsed.segments_.push_back({Field::kNone, std::move(literal)});
  return parsed;
}

std::string PageTemplate::render(const CallbackPage& page) const {
  std::string out;
  for (const Segment& segment : segments_) {
    switch (segment.field) {
      case Field::kNone: out += segment.literal; break;
      case Field::kHeading: out += escapeHtml(page.heading); break;
      case Field::kDetail: out += escapeHtml(page.detail); break;
      case Field::kNext: out += escapeHtml(page.next); break;
    }
  }
  return out;
}

const PageTemplate& callbackTemplate() {
  static const PageTemplate parsed = [] {
    Result<PageTemplate> result = PageTemplate::parse(resources::callback_html);
    if (!result) {
      // The template is built into the program: this is a broken build, not a runtime fault.
      std::fprintf(stderr, "%s\n", result.error().message().c_str());
      std::abort();
    }
    return std::move(*result);
  }();
  return parsed;
}

void writeCallbackPage(http::ResponseWriter& writer, int status, const CallbackPage& page) {
  writeCallbackPage(writer, status, page, [](const CallbackPage& p) -> Result<std::string> {
    return callbackTemplate().render(p);
  });
}

void writeCallbackPage(http::ResponseWriter& writer, int status, const CallbackPage& page,
                       const PageRenderer& render) {
  // The whole page is rendered before any header goes out, so the length is exact and a
  // failure can still become a clean error answer.
  Result<std::string> html = render(page);
  if (!html) {
    writer.setHeader("Content-Type", "text/plain; charset=utf-8");
    writer.setHeader("X-Content-Type-Options", "nosniff");
    writer.writeHead(500);
    (void)writer.write(kRenderFailedText);
    return;
  }
  writer.setHeader("Content-Type", "text/html; charset=utf-8");
  writer.setHeader("Cache-Control", "no-store");
  writer.setHeader("X-Content-Type-Options", "nosniff");
  writer.setHeader("Referrer-Policy", "no-referrer");
  writer.setHeader("Content-Security-Policy", kContentSecurityPolicy);
  writer.setHeader("Content-Length", std::to_string(html->size()));
  writer.writeHead(status);
  (void)writer.write(*html);
  // The page must reach the browser before the result is handed over and the server closes.
  writer.flush();
}

}  // namespace bm::auth
