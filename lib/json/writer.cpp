// JSON writing: string escapes, ECMAScript number text, compact and indented layout.
#include "lib/json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/syntax.h"
#include "lib/base/chars.h"

namespace bm::json {

void appendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Escaped so that the text can sit inside HTML without closing or opening markup.
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kLowerHexDigits[c >> 4]);
            out.push_back(kLowerHexDigits[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const std::size_t length = syntax::utf8SequenceLength(text, i);
    // Stepping over a single byte lets a valid sequence right after a bad lead byte still be
    // copied through unchanged.
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source, so they never appear raw.
    const std::string_view sequence = text.substr(i, length);
    if (sequence == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (sequence == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += sequence;
    }
    i += length;
  }
  out.push_back('"');
}

namespace {

// Builds the whole output in one string. If a number fails, write() returns only the error and the
// partial text is dropped.
class Writer {
 public:
  explicit Writer(const WriteOptions& options) : options_(options) {}

  // depth is only used for indentation. Containers recurse with depth + 1 and stop at the first
  // element that fails.
  [[nodiscard]] Result<void> write(const Value& value, int depth) {
    switch (value.type()) {
      case Value::Type::kNull: out_ += "null"; return {};
      case Value::Type::kBool: out_ += value.asBool() ? "true" : "false"; return {};
      case Value::Type::kNumber: {
        const std::string& text = value.asNumber().text;
        // A Number's text is checked again here. A Number made by fromDouble from NaN or an
        // infinity holds a non-number text, so it fails at this point.
        if (!syntax::isNumber(text)) return fail("json: invalid number \"" + text + "\"");
        out_ += text;
        return {};
      }
      case Value::Type::kString: appendQuoted(out_, value.asString()); return {};
      case Value::Type::kArray: return writeArray(value.asArray(), depth);
      case Value::Type::kObject: return writeObject(value.asObject(), depth);
    }
    return {};
  }

  std::string take() { return std::move(out_); }

 private:
  [[nodiscard]] Result<void> writeArray(const Array& array, int depth) {
    if (array.empty()) {
      out_ += "[]";
      return {};
    }
    out_.push_back('[');
    for (std::size_t i = 0; i < array.size(); ++i) {
      if (i > 0) out_.push_back(',');
      // With indent 0, newline adds nothing, which gives the compact "[1,2]".
      newline(depth + 1);
      BM_TRY_VOID(write(array[i], depth + 1));
    }
    // The closing bracket returns to the container's own depth: with indent 2 at depth 0, [1,2] is
    // written as "[\n  1,\n  2\n]".
    newline(depth);
    out_.push_back(']');
    return {};
  }

  [[nodiscard]] Result<void> writeObject(const Object& object, int depth) {
    if (object.empty()) {
      out_ += "{}";
      return {};
    }
    // Only the pointers are sorted, so the Object keeps its insertion order and can stay const.
    std::vector<const Object::Member*> members;
    members.reserve(object.size());
    for (const Object::Member& member : object) members.push_back(&member);
    if (options_.sortKeys) {
      // std::string compares as unsigned bytes, which is the order wanted.
      std::sort(
          members.begin(), members.end(),
          [](const Object::Member* a, const Object::Member* b) { return a->first < b->first; });
    }
    out_.push_back('{');
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out_.push_back(',');
      newline(depth + 1);
      appendQuoted(out_, members[i]->first);
      out_ += options_.indent > 0 ? ": " : ":";
      BM_TRY_VOID(write(members[i]->second, depth + 1));
    }
    newline(depth);
    out_.push_back('}');
    return {};
  }

  void newline(int depth) {
    if (options_.indent <= 0) return;
    out_.push_back('\n');
    // Both operands are cast to size_t before multiplying, so the count of spaces is computed in
    // size_t.
    out_.append(static_cast<std::size_t>(depth) * static_cast<std::size_t>(options_.indent), ' ');
  }

  const WriteOptions& options_;
  std::string out_;
};

}  // namespace

// Output is returned only when every number in the tree is valid.
Result<std::string> write(const Value& value, const WriteOptions& options) {
  Writer writer(options);
  BM_TRY_VOID(writer.write(value, 0));
  return writer.take();
}

// Takes the shortest round-trip scientific text of the magnitude from to_chars, then places the
// decimal point by ECMAScript's rules, with the sign prepended.
Result<std::string> formatDouble(double d) {
  if (std::isnan(d)) return fail("json: unsupported value: NaN");
  if (std::isinf(d))
    return fail(d < 0 ? "json: unsupported value: -Inf" : "json: unsupported value: +Inf");
  if (d == 0) return std::string("0");  // negative zero too, as ECMAScript writes it

  // The shortest round-trip digits, in scientific form: "d.ddde±x".
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, std::fabs(d), std::chars_format::scientific);
  if (ec != std::errc()) return fail("json: cannot format number");
  const std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // For 1.5e22 the text is "1.5e+22", which gives digits "15" and exponent 22.
  const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());

  // ECMAScript Number::toString: k digits, decimal point after position n.
  const int k = static_cast<int>(digits.size());
  // n is the number of digits before the point in plain form: 123.45 is 1.2345e+02, so k = 5 and n
  // = 3.
  const int n = exponent + 1;
  std::string out = d < 0 ? "-" : "";
  // An integer gets trailing zeros: 1e20 gives digits "1" and n = 21, so the output is "1"
  // followed by 20 zeros. 1e21 has n = 22 and falls to exponent form.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(n));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    // 1e-7 has n = -6 and gives "1e-7"; 1.5e22 gives "1.5e+22".
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out += n - 1 >= 0 ? "e+" : "e-";
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

std::string quoteString(std::string_view text) {
  std::string out;
  // The reserve covers the two quotes; escapes can still make the string grow.
  out.reserve(text.size() + 2);
  appendQuoted(out, text);
  return out;
}

}  // namespace bm::json
