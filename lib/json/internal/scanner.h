// The recursive-descent scanner behind every JSON reader: one grammar, one set of error texts.
// What is made of a value is up to a builder: a tree (TreeBuilder), or nothing but checks and
// positions (SpanChecker). Internal to bm_json.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/chars.h"
#include "lib/base/error.h"
#include "lib/base/words.h"
#include "lib/json/reader.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "syntax.h"

namespace bm::json::scan {

// One comparison for nearly every byte: white space lies at or below ' '.
inline bool isSpace(char c) {
  return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
}

using words::anyBelow;
using words::anyByte;
using words::firstMarked;
using words::kHighBits;
using words::kOnes;
using words::load8;

// The position of the quote that ends a string literal whose text starts at `i`, stepping
// over escapes (the end of `text` if there is none).
inline std::size_t closingQuote(std::string_view text, std::size_t i) {
  const std::size_t size = text.size();
  while (i < size) {
    while (i + 8 <= size) {  // a word at a time
      const std::uint64_t w = load8(text.data() + i);
      const std::uint64_t stops = anyByte(w, '"') | anyByte(w, '\\');
      if (stops != 0) {
        i += firstMarked(stops);
        break;
      }
      i += 8;
    }
    if (i >= size) break;
    if (text[i] == '"') return i;
    i += text[i] == '\\' ? 2 : 1;
  }
  return size;
}

// Bytes that can follow the first one of a number literal.
inline bool isNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// The number literal that starts at text[start]: where its run of number bytes ends, and
// whether it is an integer of up to 15 digits other than -0, what nearly every number is: a
// double holds such an integer exactly and writes it as it stands, so it needs no
// conversion. Whether a run that is not such an integer is a valid literal is for
// syntax::scanNumber to say.
struct NumberSpan {
  std::size_t end;
  bool smallInteger;
};

inline NumberSpan numberSpan(std::string_view text, std::size_t start) {
  const std::size_t size = text.size();
  const bool negative = text[start] == '-';
  const std::size_t first = start + (negative ? 1 : 0);
  std::size_t i = first;
  if (i < size && text[i] == '0') {
    ++i;  // a leading zero is the whole integer part
  } else {
    while (i < size && text[i] >= '0' && text[i] <= '9') ++i;
  }
  if (i < size && isNumberByte(text[i])) {  // a fraction or an exponent, or no valid literal
    while (++i < size && isNumberByte(text[i])) {
    }
    return {i, false};
  }
  const std::size_t digits = i - first;
  return {i, digits >= 1 && digits <= 15 && !(negative && text[first] == '0')};
}

// The position of the next quote or bracket at or after `i` (or the end of `text`), eight
// bytes at a time.
inline std::size_t nextQuoteOrBracket(std::string_view text, std::size_t i) {
  const std::size_t size = text.size();
  while (i + 8 <= size) {
    const std::uint64_t w = load8(text.data() + i);
    // With bit 0x20 set, '[' reads as '{' and ']' as '}', and no other byte does.
    const std::uint64_t folded = w | (kOnes * 0x20);
    const std::uint64_t stops = anyByte(w, '"') | anyByte(folded, '{') | anyByte(folded, '}');
    if (stops != 0) return i + firstMarked(stops);
    i += 8;
  }
  while (i < size && text[i] != '"' && (text[i] | 0x20) != '{' && (text[i] | 0x20) != '}') ++i;
  return i;
}

// The end of the value that starts at text[start], in a text that has been checked: only
// strings and brackets are looked at. Brackets that follow each other are taken one by one,
// anything else is stepped over eight bytes at a time.
inline std::size_t endOfChecked(std::string_view text, std::size_t start) {
  const char first = text[start];
  if (first == '"') return closingQuote(text, start + 1) + 1;
  if (first == 't' || first == 'n') return start + 4;
  if (first == 'f') return start + 5;
  if (first != '{' && first != '[') return numberSpan(text, start).end;
  const std::size_t size = text.size();
  std::size_t depth = 0;
  std::size_t i = start;
  while (i < size) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
      ++i;
    } else if (c == '"') {
      i = closingQuote(text, i + 1) + 1;
    } else {
      i = nextQuoteOrBracket(text, i + 1);
    }
  }
  return size;
}

// Whether a number too large or too small for a double is beyond its range (true) or only
// below its precision (false, it reads as zero). Decided from the decimal exponent of the
// first significant digit, so no huge exponent is ever computed.
inline bool overflows(std::string_view text) {
  std::size_t i = text[0] == '-' ? 1 : 0;
  long long position = 0;  // digits before the decimal point, minus leading zeros
  bool significant = false;
  for (; i < text.size() && text[i] != '.' && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] != '0') significant = true;
    if (significant) ++position;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
      if (significant) continue;
      if (text[i] != '0') {
        significant = true;
        break;
      }
      --position;
    }
    while (i < text.size() && text[i] != 'e' && text[i] != 'E') ++i;
  }
  if (!significant) return false;
  long long exponent = 0;
  if (i < text.size()) {
    ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    for (; i < text.size(); ++i) {
      if (exponent < 1'000'000'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return position + exponent > 0;
}

// Reads values from text[pos...], advancing pos. Depth counts the containers already open
// around the value being read, so nesting is limited without relying on the call stack.
class Scanner {
 public:
  Scanner(std::string_view text, std::size_t& pos, const ReadOptions& options)
      : text_(text), pos_(pos), options_(options) {}

  void skipSpace() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
  }

  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  // An error about the byte at the current position (or the end of the text).
  Error unexpected(std::string_view looking) const { return unexpectedAt(pos_, looking); }

  Error unexpectedAt(std::size_t at, std::string_view looking) const {
    if (at >= text_.size()) {
      return Error("unexpected end of JSON input at offset " + std::to_string(at));
    }
    return Error("invalid character " + describe(text_[at]) + " " + std::string(looking) +
                 " at offset " + std::to_string(at));
  }

  Error tooDeep() const {
    return Error("exceeded max nesting depth " + std::to_string(options_.maxDepth) + " at offset " +
                 std::to_string(pos_));
  }

  // Reads one value at the current position. `Build` makes what the caller wants of it (a
  // tree, or only the checks and positions), so every reader shares one grammar and one set
  // of error texts.
  template <typename Build>
  [[nodiscard]] Result<typename Build::Out> value(std::size_t depth, Build& build) {
    skipSpace();
    if (atEnd()) return fail(unexpected(""));
    const std::size_t start = pos_;
    switch (peek()) {
      case '{': return object(depth, build);
      case '[': return array(depth, build);
      case '"': {
        if constexpr (Build::kKeepsText) {
          BM_TRY(std::string text, string());
          return build.string(std::move(text), start, pos_);
        } else {
          BM_TRY_VOID(skipString());
          return build.string(std::string(), start, pos_);
        }
      }
      case 't': {
        BM_TRY_VOID(literal("true"));
        return build.literal(Value(true), start, pos_);
      }
      case 'f': {
        BM_TRY_VOID(literal("false"));
        return build.literal(Value(false), start, pos_);
      }
      case 'n': {
        BM_TRY_VOID(literal("null"));
        return build.literal(Value(nullptr), start, pos_);
      }
      default: {
        if constexpr (Build::kKeepsText) {
          BM_TRY(std::string text, number());
          return build.number(std::move(text), start, pos_);
        } else {
          BM_TRY_VOID(skipNumber());
          return build.number(std::string(), start, pos_);
        }
      }
    }
  }

  // A string literal starting at the opening quote; returns its decoded UTF-8 text.
  // Checks the string literal at the opening quote as string() would, without decoding it:
  // only a control character, a bad escape or a missing end can make a string invalid, and
  // for those string() itself reports the error.
  [[nodiscard]] Result<void> skipString() {
    if (quickString()) return {};
    BM_TRY_VOID(string());
    return {};
  }

  [[nodiscard]] Result<std::string> string() {
    ++pos_;  // the opening quote
    std::string out;
    while (true) {
      // Copy runs of plain characters in one go: long strings stay linear and cheap.
      const std::size_t start = pos_;
      while (pos_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++pos_;
      }
      out.append(text_, start, pos_ - start);
      if (atEnd()) return fail(unexpected(""));
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return fail(unexpected("in string literal"));
      if (c >= 0x80) {
        const std::size_t length = syntax::utf8SequenceLength(text_, pos_);
        if (length == 0) {
          out += syntax::kReplacementUtf8;
          ++pos_;
        } else {
          out.append(text_, pos_, length);
          pos_ += length;
        }
        continue;
      }
      BM_TRY_VOID(escape(out));
    }
  }

  // Checks one value at the current position the quick way: a loop with a stack instead of
  // recursion, and no text made. Returns false, with the position unchanged, at anything it
  // does not take on itself (an error, an escape it does not know, a number a double may not
  // hold): value() then reads the same value and says exactly what is wrong, if anything.
  // Works on a position of its own, which the compiler can keep in a register.
  bool quickSkip(std::size_t depth) {
    const std::string_view text = text_;
    const std::size_t size = text.size();
    std::size_t i = pos_;
    const bool exactText = options_.numbers == Numbers::kExactText;
    const std::size_t maxDepth = options_.maxDepth;
    std::vector<char> open;
    bool afterValue = false;
    auto space = [&] {
      while (i < size && isSpace(text[i])) ++i;
    };
    auto name = [&] {  // a member name and its colon
      space();
      if (i >= size || text[i] != '"') return false;
      i = quickStringEnd(text, i);
      if (i == std::string_view::npos) return false;
      space();
      if (i >= size || text[i] != ':') return false;
      ++i;
      return true;
    };
    for (;;) {
      if (afterValue && open.empty()) {
        pos_ = i;
        return true;
      }
      space();
      if (i >= size) return false;
      const char c = text[i];
      if (afterValue) {
        if (c == ',') {
          ++i;
          if (open.back() == '{' && !name()) return false;
          afterValue = false;
          continue;
        }
        if (c != (open.back() == '{' ? '}' : ']')) return false;
        ++i;
        open.pop_back();
        continue;
      }
      switch (c) {
        case '{':
        case '[': {
          if (depth + open.size() >= maxDepth) return false;
          ++i;
          space();
          if (i < size && text[i] == (c == '{' ? '}' : ']')) {
            ++i;
            afterValue = true;
            continue;
          }
          open.push_back(c);
          if (c == '{' && !name()) return false;
          continue;
        }
        case '"':
          i = quickStringEnd(text, i);
          if (i == std::string_view::npos) return false;
          break;
        case 't':
        case 'f':
        case 'n': {
          const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
          if (text.substr(i, word.size()) != word) return false;
          i += word.size();
          break;
        }
        default: {
          const NumberSpan span = numberSpan(text, i);
          if (span.smallInteger) {
            i = span.end;
            break;
          }
          const std::size_t end = syntax::scanNumber(text, i);
          if (end == std::string_view::npos || !exactText) return false;
          i = end;
        }
      }
      afterValue = true;
    }
  }

  // A string literal with only the escapes a reader knows, the quick way.
  bool quickString() {
    const std::size_t end = quickStringEnd(text_, pos_);
    if (end == std::string_view::npos) return false;
    pos_ = end;
    return true;
  }

  // The end of the string literal whose opening quote is at `quote`, if it has only the
  // escapes a reader knows and no control character; else npos.
  static std::size_t quickStringEnd(std::string_view text, std::size_t quote) {
    std::size_t i = quote + 1;
    const std::size_t size = text.size();
    while (i < size) {
      while (i + 8 <= size) {  // runs of plain text, a word at a time
        const std::uint64_t w = load8(text.data() + i);
        const std::uint64_t stops = anyByte(w, '"') | anyByte(w, '\\') | anyBelow(w, 0x20);
        if (stops != 0) {
          i += firstMarked(stops);
          break;
        }
        i += 8;
      }
      if (i >= size) break;
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '"') return i + 1;
      if (c < 0x20) return std::string_view::npos;
      if (c != '\\') {
        ++i;
        continue;
      }
      if (i + 1 >= size) return std::string_view::npos;
      const char e = text[i + 1];
      if (e == 'u') {
        if (i + 5 >= size || hexDigitValue(text[i + 2]) < 0 || hexDigitValue(text[i + 3]) < 0 ||
            hexDigitValue(text[i + 4]) < 0 || hexDigitValue(text[i + 5]) < 0) {
          return std::string_view::npos;
        }
        i += 6;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                 e == 'r' || e == 't') {
        i += 2;
      } else {
        return std::string_view::npos;
      }
    }
    return std::string_view::npos;
  }

  // Checks the number literal at the current position as number() would, without making its
  // text where nothing can be wrong with it.
  [[nodiscard]] Result<void> skipNumber() {
    std::size_t end = std::string_view::npos;
    if (options_.numbers == Numbers::kExactText) {
      end = syntax::scanNumber(text_, pos_);
    } else if (const NumberSpan span = numberSpan(text_, pos_); span.smallInteger) {
      end = span.end;
    }
    if (end != std::string_view::npos) {
      pos_ = end;
      return {};
    }
    BM_TRY_VOID(number());
    return {};
  }

  // The double text of a plain decimal literal ("12.50", "-0.001") without converting it: one
  // of at most 15 significant digits is what the nearest double reads back as, and its
  // shortest form is those digits with the trailing zeros dropped; written plainly when its
  // size lies in [1e-6, 1e21), as a double is. Empty for anything else.
  static std::optional<std::string> shortDecimal(std::string_view number) {
    const bool negative = number[0] == '-';
    std::string_view digits = number.substr(negative ? 1 : 0);
    const std::size_t point = digits.find('.');
    if (point == std::string_view::npos || digits.find_first_of("eE") != std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view whole = digits.substr(0, point);
    std::string_view fraction = digits.substr(point + 1);
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    std::size_t significant = 0;
    if (whole != "0") {
      if (whole.size() > 21) return std::nullopt;
      significant = whole.size() + fraction.size();
    } else {
      const std::size_t zeros = fraction.find_first_not_of('0');
      if (zeros == std::string_view::npos) return std::string("0");  // zero, -0 included
      if (zeros >= 6) return std::nullopt;                           // below 1e-6
      significant = fraction.size() - zeros;
    }
    if (significant > 15) return std::nullopt;
    std::string out;
    out.reserve(number.size());
    if (negative) out.push_back('-');
    out += whole;
    if (!fraction.empty()) {
      out.push_back('.');
      out += fraction;
    }
    return out;
  }

  // A number literal at the current position; its text as ReadOptions::numbers asks.
  [[nodiscard]] Result<std::string> number() {
    const std::size_t start = pos_;
    const std::size_t end = syntax::scanNumber(text_, pos_);
    if (end == std::string_view::npos) return fail(numberError(start));
    pos_ = end;
    const std::string_view text = text_.substr(start, end - start);
    if (options_.numbers == Numbers::kExactText) return std::string(text);
    if (numberSpan(text, 0).smallInteger) return std::string(text);
    if (auto plain = shortDecimal(text)) return std::move(*plain);

    double d = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc::result_out_of_range) {
      if (overflows(text)) {
        return fail("number " + std::string(text) + " out of range at offset " +
                    std::to_string(start));
      }
      d = text[0] == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != text.data() + text.size()) {
      return fail("invalid number " + std::string(text) + " at offset " + std::to_string(start));
    }
    return formatDouble(d);
  }

  // The literal `word` at the current position.
  [[nodiscard]] Result<void> literal(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (pos_ + i >= text_.size() || text_[pos_ + i] != word[i]) {
        return fail(unexpectedAt(pos_ + i, "in literal " + std::string(word)));
      }
    }
    pos_ += word.size();
    return {};
  }

 private:
  template <typename Build>
  [[nodiscard]] Result<typename Build::Out> object(std::size_t depth, Build& build) {
    if (depth >= options_.maxDepth) return fail(tooDeep());
    const std::size_t start = pos_;
    ++pos_;
    auto members = build.beginObject(start);
    skipSpace();
    if (!atEnd() && peek() == '}') {
      ++pos_;
      return build.endObject(std::move(members), start, pos_);
    }
    while (true) {
      skipSpace();
      if (atEnd() || peek() != '"') {
        return fail(unexpected("looking for beginning of object key string"));
      }
      std::string name;
      if constexpr (Build::kKeepsText) {
        BM_TRY(name, string());
      } else {
        BM_TRY_VOID(skipString());
      }
      skipSpace();
      if (atEnd() || peek() != ':') return fail(unexpected("after object key"));
      ++pos_;
      BM_TRY(auto member, value(depth + 1, build));
      build.member(members, std::move(name), std::move(member));
      skipSpace();
      if (atEnd()) return fail(unexpected(""));
      if (peek() == '}') {
        ++pos_;
        return build.endObject(std::move(members), start, pos_);
      }
      if (peek() != ',') return fail(unexpected("after object key:value pair"));
      ++pos_;
    }
  }

  template <typename Build>
  [[nodiscard]] Result<typename Build::Out> array(std::size_t depth, Build& build) {
    if (depth >= options_.maxDepth) return fail(tooDeep());
    const std::size_t start = pos_;
    ++pos_;
    auto elements = build.beginArray(start);
    skipSpace();
    if (!atEnd() && peek() == ']') {
      ++pos_;
      return build.endArray(std::move(elements), start, pos_);
    }
    while (true) {
      BM_TRY(auto element, value(depth + 1, build));
      build.element(elements, std::move(element));
      skipSpace();
      if (atEnd()) return fail(unexpected(""));
      if (peek() == ']') {
        ++pos_;
        return build.endArray(std::move(elements), start, pos_);
      }
      if (peek() != ',') return fail(unexpected("after array element"));
      ++pos_;
    }
  }

  // One escape sequence at the backslash; appends what it stands for.
  [[nodiscard]] Result<void> escape(std::string& out) {
    ++pos_;
    if (atEnd()) return fail(unexpected(""));
    const char c = peek();
    ++pos_;
    switch (c) {
      case '"': out.push_back('"'); return {};
      case '\\': out.push_back('\\'); return {};
      case '/': out.push_back('/'); return {};
      case 'b': out.push_back('\b'); return {};
      case 'f': out.push_back('\f'); return {};
      case 'n': out.push_back('\n'); return {};
      case 'r': out.push_back('\r'); return {};
      case 't': out.push_back('\t'); return {};
      case 'u': break;
      default: return fail(unexpectedAt(pos_ - 1, "in string escape code"));
    }
    BM_TRY(char32_t unit, hex4());
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate pairs with an immediately following \u low surrogate; without one
      // it stands alone and becomes U+FFFD, and what follows is read on its own.
      if (pos_ + 1 < text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u') {
        const std::size_t saved = pos_;
        pos_ += 2;
        BM_TRY(char32_t low, hex4());
        if (low >= 0xDC00 && low <= 0xDFFF) {
          syntax::appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          return {};
        }
        pos_ = saved;
      }
      out += syntax::kReplacementUtf8;
      return {};
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += syntax::kReplacementUtf8;
      return {};
    }
    syntax::appendUtf8(out, unit);
    return {};
  }

  [[nodiscard]] Result<char32_t> hex4() {
    char32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = pos_ < text_.size() ? hexDigitValue(text_[pos_]) : -1;
      if (digit < 0) return fail(unexpected("in \\u hexadecimal character escape"));
      unit = unit * 16 + static_cast<char32_t>(digit);
      ++pos_;
    }
    return unit;
  }

  // Says where a number literal went wrong: the first byte that breaks its grammar.
  Error numberError(std::size_t start) const {
    std::size_t at = start;
    const auto digit = [&](std::size_t i) {
      return i < text_.size() && text_[i] >= '0' && text_[i] <= '9';
    };
    if (at >= text_.size() || (text_[at] != '-' && !digit(at))) {
      return unexpectedAt(at, "looking for beginning of value");
    }
    if (text_[at] == '-') ++at;
    if (!digit(at)) return unexpectedAt(at, "in numeric literal");
    while (digit(at)) ++at;
    if (at < text_.size() && text_[at] == '.') {
      ++at;
      if (!digit(at)) return unexpectedAt(at, "after decimal point in numeric literal");
      while (digit(at)) ++at;
    }
    ++at;  // the exponent marker
    if (at < text_.size() && (text_[at] == '+' || text_[at] == '-')) ++at;
    return unexpectedAt(at, "in exponent of numeric literal");
  }

  static std::string describe(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\'') return "'\\''";
    if (byte >= 0x20 && byte < 0x7F) return std::string("'") + c + "'";
    std::string out = "0x";
    appendHexByte(out, byte);
    return out;
  }

  std::string_view text_;
  std::size_t& pos_;
  const ReadOptions& options_;
};

// Builds the tree of values.
struct TreeBuilder {
  using Out = Value;
  static constexpr bool kKeepsText = true;
  Value string(std::string text, std::size_t, std::size_t) { return Value(std::move(text)); }
  Value number(std::string text, std::size_t, std::size_t) {
    return Value(Number{std::move(text)});
  }
  Value literal(Value value, std::size_t, std::size_t) { return value; }
  std::vector<Object::Member> beginObject(std::size_t) { return {}; }
  void member(std::vector<Object::Member>& members, std::string name, Value value) {
    members.emplace_back(std::move(name), std::move(value));
  }
  // Built in one go: hostile input with many members must not cost quadratic time.
  Value endObject(std::vector<Object::Member> members, std::size_t, std::size_t) {
    return Value(Object(std::move(members)));
  }
  Array beginArray(std::size_t) { return {}; }
  void element(Array& array, Value value) { array.push_back(std::move(value)); }
  Value endArray(Array array, std::size_t, std::size_t) { return Value(std::move(array)); }
};

// Where a value lies in the text: [start, end).
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
};

// Checks a value without building anything, and says where it lies.
struct SpanChecker {
  using Out = Span;
  struct Nothing {};
  static constexpr bool kKeepsText = false;

  Span string(const std::string&, std::size_t start, std::size_t end) { return {start, end}; }
  Span number(const std::string&, std::size_t start, std::size_t end) { return {start, end}; }
  Span literal(const Value&, std::size_t start, std::size_t end) { return {start, end}; }
  Nothing beginObject(std::size_t) { return {}; }
  void member(Nothing, const std::string&, Span) {}
  Span endObject(Nothing, std::size_t start, std::size_t end) { return {start, end}; }
  Nothing beginArray(std::size_t) { return {}; }
  void element(Nothing, Span) {}
  Span endArray(Nothing, std::size_t start, std::size_t end) { return {start, end}; }
};

}  // namespace bm::json::scan
