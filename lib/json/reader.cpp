// Strict JSON reading: a recursive-descent scanner shared by parse() and the pull Decoder.
#include "lib/json/reader.h"

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "lib/json/syntax.h"
#include "lib/json/writer.h"

namespace bm::json {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number too large or too small for a double is beyond its range (true) or only
// below its precision (false, it reads as zero). Decided from the decimal exponent of the
// first significant digit, so no huge exponent is ever computed.
bool overflows(std::string_view text) {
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
    const bool negative = text[i] == '-';
    if (text[i] == '+' || text[i] == '-') ++i;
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

  [[nodiscard]] Result<Value> value(std::size_t depth) {
    skipSpace();
    if (atEnd()) return fail(unexpected(""));
    switch (peek()) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"': {
        BM_TRY(std::string text, string());
        return Value(std::move(text));
      }
      case 't': {
        BM_TRY_VOID(literal("true"));
        return Value(true);
      }
      case 'f': {
        BM_TRY_VOID(literal("false"));
        return Value(false);
      }
      case 'n': {
        BM_TRY_VOID(literal("null"));
        return Value(nullptr);
      }
      default: {
        BM_TRY(std::string text, number());
        return Value(Number{std::move(text)});
      }
    }
  }

  // A string literal starting at the opening quote; returns its decoded UTF-8 text.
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

  // A number literal at the current position; its text as ReadOptions::numbers asks.
  [[nodiscard]] Result<std::string> number() {
    const std::size_t start = pos_;
    const std::size_t end = syntax::scanNumber(text_, pos_);
    if (end == std::string_view::npos) return fail(numberError(start));
    pos_ = end;
    const std::string_view text = text_.substr(start, end - start);
    if (options_.numbers == Numbers::kExactText) return std::string(text);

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
  [[nodiscard]] Result<Value> object(std::size_t depth) {
    if (depth >= options_.maxDepth) return fail(tooDeep());
    ++pos_;
    std::vector<Object::Member> members;
    skipSpace();
    if (!atEnd() && peek() == '}') {
      ++pos_;
      return Value(Object());
    }
    while (true) {
      skipSpace();
      if (atEnd() || peek() != '"') {
        return fail(unexpected("looking for beginning of object key string"));
      }
      BM_TRY(std::string name, string());
      skipSpace();
      if (atEnd() || peek() != ':') return fail(unexpected("after object key"));
      ++pos_;
      BM_TRY(Value member, value(depth + 1));
      members.emplace_back(std::move(name), std::move(member));
      skipSpace();
      if (atEnd()) return fail(unexpected(""));
      if (peek() == '}') {
        ++pos_;
        // Built in one go: hostile input with many members must not cost quadratic time.
        return Value(Object(std::move(members)));
      }
      if (peek() != ',') return fail(unexpected("after object key:value pair"));
      ++pos_;
    }
  }

  [[nodiscard]] Result<Value> array(std::size_t depth) {
    if (depth >= options_.maxDepth) return fail(tooDeep());
    ++pos_;
    Array array;
    skipSpace();
    if (!atEnd() && peek() == ']') {
      ++pos_;
      return Value(std::move(array));
    }
    while (true) {
      BM_TRY(Value element, value(depth + 1));
      array.push_back(std::move(element));
      skipSpace();
      if (atEnd()) return fail(unexpected(""));
      if (peek() == ']') {
        ++pos_;
        return Value(std::move(array));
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
      case '"':
        out.push_back('"');
        return {};
      case '\\':
        out.push_back('\\');
        return {};
      case '/':
        out.push_back('/');
        return {};
      case 'b':
        out.push_back('\b');
        return {};
      case 'f':
        out.push_back('\f');
        return {};
      case 'n':
        out.push_back('\n');
        return {};
      case 'r':
        out.push_back('\r');
        return {};
      case 't':
        out.push_back('\t');
        return {};
      case 'u':
        break;
      default:
        return fail(unexpectedAt(pos_ - 1, "in string escape code"));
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
      const int digit = pos_ < text_.size() ? hexValue(text_[pos_]) : -1;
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
    constexpr char kHex[] = "0123456789abcdef";
    return std::string("0x") + kHex[byte >> 4] + kHex[byte & 0xF];
  }

  std::string_view text_;
  std::size_t& pos_;
  const ReadOptions& options_;
};

}  // namespace

Result<Value> parse(std::string_view text, const ReadOptions& options) {
  std::size_t pos = 0;
  Scanner scanner(text, pos, options);
  BM_TRY(Value value, scanner.value(0));
  scanner.skipSpace();
  if (!scanner.atEnd()) return fail(scanner.unexpected("after top-level value"));
  return value;
}

Decoder::Decoder(std::string_view text, const ReadOptions& options)
    : text_(text), options_(options) {}

void Decoder::skipSpace() {
  while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
}

bool Decoder::more() {
  skipSpace();
  return pos_ < text_.size() && text_[pos_] != '}' && text_[pos_] != ']';
}

bool Decoder::onlyWhitespaceLeft() {
  skipSpace();
  return pos_ >= text_.size();
}

bool Decoder::valueAllowed() const {
  return state_ == State::kTopValue || state_ == State::kArrayStart ||
         state_ == State::kArrayValue || state_ == State::kObjectValue;
}

void Decoder::valueEnded() {
  if (state_ == State::kArrayStart || state_ == State::kArrayValue) state_ = State::kArrayComma;
  if (state_ == State::kObjectValue) state_ = State::kObjectComma;
}

Result<void> Decoder::prepareForValue() {
  Scanner scanner(text_, pos_, options_);
  if (state_ == State::kArrayComma) {
    skipSpace();
    if (pos_ >= text_.size() || text_[pos_] != ',') {
      return fail(scanner.unexpected("after array element"));
    }
    ++pos_;
    state_ = State::kArrayValue;
  } else if (state_ == State::kObjectColon) {
    skipSpace();
    if (pos_ >= text_.size() || text_[pos_] != ':') {
      return fail(scanner.unexpected("after object key"));
    }
    ++pos_;
    state_ = State::kObjectValue;
  }
  return {};
}

Result<Value> Decoder::decode() {
  BM_TRY_VOID(prepareForValue());
  Scanner scanner(text_, pos_, options_);
  if (!valueAllowed()) {
    skipSpace();
    return fail(scanner.unexpected("where no value may start"));
  }
  BM_TRY(Value value, scanner.value(stack_.size()));
  valueEnded();
  return value;
}

Result<Token> Decoder::token() {
  Scanner scanner(text_, pos_, options_);
  while (true) {
    skipSpace();
    if (pos_ >= text_.size()) return fail(scanner.unexpected(""));
    const char c = text_[pos_];
    switch (c) {
      case '[':
      case '{': {
        if (!valueAllowed()) return fail(scanner.unexpected("where no value may start"));
        if (stack_.size() >= options_.maxDepth) return fail(scanner.tooDeep());
        ++pos_;
        stack_.push_back(c);
        state_ = c == '[' ? State::kArrayStart : State::kObjectStart;
        return Token{c == '[' ? Token::Kind::kBeginArray : Token::Kind::kBeginObject, {}};
      }
      case ']':
      case '}': {
        const bool fits = c == ']' ? state_ == State::kArrayStart || state_ == State::kArrayComma
                                   : state_ == State::kObjectStart || state_ == State::kObjectComma;
        if (!fits) return fail(scanner.unexpected("where it closes nothing open"));
        ++pos_;
        stack_.pop_back();
        if (stack_.empty()) {
          state_ = State::kTopValue;
        } else {
          state_ = stack_.back() == '[' ? State::kArrayValue : State::kObjectValue;
          valueEnded();
        }
        return Token{c == ']' ? Token::Kind::kEndArray : Token::Kind::kEndObject, {}};
      }
      case ':':
        if (state_ != State::kObjectColon)
          return fail(scanner.unexpected("where no colon belongs"));
        ++pos_;
        state_ = State::kObjectValue;
        continue;
      case ',':
        if (state_ == State::kArrayComma) {
          ++pos_;
          state_ = State::kArrayValue;
          continue;
        }
        if (state_ == State::kObjectComma) {
          ++pos_;
          state_ = State::kObjectKey;
          continue;
        }
        return fail(scanner.unexpected("where no comma belongs"));
      case '"':
        if (state_ == State::kObjectStart || state_ == State::kObjectKey) {
          BM_TRY(std::string name, scanner.string());
          state_ = State::kObjectColon;
          return Token{Token::Kind::kString, std::move(name)};
        }
        [[fallthrough]];
      default:
        if (state_ == State::kObjectStart || state_ == State::kObjectKey) {
          // A number or literal where a member name belongs is handed out as read, so the
          // caller can say precisely that the name is not a string.
          BM_TRY(Token misplaced, scalarToken());
          state_ = State::kObjectColon;
          return misplaced;
        }
        if (!valueAllowed()) return fail(scanner.unexpected("where no value may start"));
        return scalarToken();
    }
  }
}

Result<Token> Decoder::scalarToken() {
  Scanner scanner(text_, pos_, options_);
  Token token{Token::Kind::kNull, {}};
  switch (text_[pos_]) {
    case '"': {
      BM_TRY(std::string text, scanner.string());
      token = Token{Token::Kind::kString, std::move(text)};
      break;
    }
    case 't': {
      BM_TRY_VOID(scanner.literal("true"));
      token = Token{Token::Kind::kBool, {}, true};
      break;
    }
    case 'f': {
      BM_TRY_VOID(scanner.literal("false"));
      token = Token{Token::Kind::kBool, {}, false};
      break;
    }
    case 'n': {
      BM_TRY_VOID(scanner.literal("null"));
      break;
    }
    default: {
      BM_TRY(std::string text, scanner.number());
      token = Token{Token::Kind::kNumber, std::move(text)};
    }
  }
  valueEnded();
  return token;
}

}  // namespace bm::json
