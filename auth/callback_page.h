// The small HTML page the browser shows after the sign-in redirect, its template and the
// strict response that carries it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/loopback_http.h"

namespace bm::auth {

struct CallbackPage {
  std::string heading;  // the title (with the product suffix) and the main heading
  std::string detail;   // the paragraph under the heading
  std::string next;     // the closing paragraph: what to do next
};

extern const CallbackPage kPageReceived;  // sent with 200
extern const CallbackPage kPageDeclined;  // sent with 200
extern const CallbackPage kPageRejected;  // sent with 400

// A page template: literal HTML with the fields {{Heading}}, {{Detail}} and {{Next}}. Each
// field is HTML-escaped where it is inserted, which may be element text or a quoted attribute
// value; a field anywhere else (inside a tag outside quotes, in a comment, in a style or
// script element) is refused when the template is parsed, as is an unknown field name.
class PageTemplate {
 public:
  [[nodiscard]] static Result<PageTemplate> parse(std::string_view source);
  std::string render(const CallbackPage& page) const;

 private:
  enum class Field { kNone, kHeading, kDetail, kNext };
  struct Segment {
    Field field = Field::kNone;  // kNone: `literal` is copied as it is
    std::string literal;
  };
  PageTemplate() = default;
  std::vector<Segment> segments_;
};

// The built-in template, parsed on the first call; call it once at start-up so that a broken
// template stops the program before anything else happens. Shared read-only afterwards.
const PageTemplate& callbackTemplate();

// Text and quoted-attribute escaping: & < > " ' become entities, NUL becomes U+FFFD.
std::string escapeHtml(std::string_view text);

using PageRenderer = std::function<Result<std::string>(const CallbackPage&)>;

// Renders `page` in full, then sends it with `status` and the strict header set. A failed
// render becomes a plain-text 500 answer. Write errors are ignored: the browser may be gone.
void writeCallbackPage(http::ResponseWriter& writer, int status, const CallbackPage& page);
void writeCallbackPage(http::ResponseWriter& writer, int status, const CallbackPage& page,
                       const PageRenderer& render);

}  // namespace bm::auth
