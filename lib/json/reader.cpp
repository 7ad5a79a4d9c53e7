// Strict JSON reading: a recursive-descent scanner shared by parse() and the pull Decoder.
#include "lib/json/reader.h"

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "internal/scanner.h"

namespace bm::json {

using scan::isSpace;
using scan::Scanner;

// Reads from depth 0 into a tree; the scanner advances the local pos, and any byte but white space
// after the value makes the whole parse fail, so "1 2" is refused at the '2'.
Result<Value> parse(std::string_view text, const ReadOptions& options) {
  std::size_t pos = 0;
  Scanner scanner(text, pos, options);
  scan::TreeBuilder build;
  BM_TRY(Value value, scanner.value(0, build));
  scanner.skipSpace();
  if (!scanner.atEnd()) return fail(scanner.unexpected("after top-level value"));
  return value;
}

Decoder::Decoder(std::string_view text, const ReadOptions& options)
    : text_(text), options_(options) {}

void Decoder::skipSpace() {
  while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
}

// A ',' also counts as more, because token() or decode() consumes it next; at the end of the text
// the answer is false, as at a closer.
bool Decoder::more() {
  skipSpace();
  return pos_ < text_.size() && text_[pos_] != '}' && text_[pos_] != ']';
}

bool Decoder::onlyWhitespaceLeft() {
  skipSpace();
  return pos_ >= text_.size();
}

// Member-name states are left out, so '{', '[' or a value cannot be decoded where a name belongs,
// and the comma and colon states are left out until prepareForValue() has consumed the owed
// separator.
bool Decoder::valueAllowed() const {
  return state_ == State::kTopValue || state_ == State::kArrayStart ||
         state_ == State::kArrayValue || state_ == State::kObjectValue;
}

// After a whole value, an array or object expects ',' or its closer next; at the top level the
// state is left as it is.
void Decoder::valueEnded() {
  if (state_ == State::kArrayStart || state_ == State::kArrayValue) state_ = State::kArrayComma;
  if (state_ == State::kObjectValue) state_ = State::kObjectComma;
}

// Only the comma and colon states owe a separator; in every other state nothing is consumed. In
// kArrayComma a ']' is refused here, so a caller asks more() before decoding the next element.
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

// Depth starts at the number of containers token() has opened, so maxDepth bounds the whole text
// and not just this value.
Result<Value> Decoder::decode() {
  BM_TRY_VOID(prepareForValue());
  Scanner scanner(text_, pos_, options_);
  if (!valueAllowed()) {
    skipSpace();
    return fail(scanner.unexpected("where no value may start"));
  }
  scan::TreeBuilder build;
  BM_TRY(Value value, scanner.value(stack_.size(), build));
  valueEnded();
  return value;
}

// Gives the same errors as decode() but builds nothing.
Result<std::string_view> Decoder::skip() {
  BM_TRY_VOID(prepareForValue());
  Scanner scanner(text_, pos_, options_);
  if (!valueAllowed()) {
    skipSpace();
    return fail(scanner.unexpected("where no value may start"));
  }
  scanner.skipSpace();
  // The returned text starts after the leading white space that the scanner has just moved pos_
  // past.
  const std::size_t start = pos_;
  // When quickSkip declines, the value is read again in full with a checker, which also produces
  // the error.
  if (!scanner.quickSkip(stack_.size())) {
    scan::SpanChecker check;
    BM_TRY_VOID(scanner.value(stack_.size(), check));
  }
  valueEnded();
  return text_.substr(start, pos_ - start);
}

Result<std::string_view> Decoder::skipChecked() {
  BM_TRY_VOID(prepareForValue());
  skipSpace();
  if (!valueAllowed() || pos_ >= text_.size()) {
    return fail(Scanner(text_, pos_, options_).unexpected("where no value may start"));
  }
  const std::size_t start = pos_;
  // endOfChecked looks only at strings and brackets, so a malformed value is never reported here.
  pos_ = scan::endOfChecked(text_, start);
  valueEnded();
  return text_.substr(start, pos_ - start);
}

Result<Token> Decoder::token() {
  Scanner scanner(text_, pos_, options_);
  // The loop repeats only after a ',' or ':', so separators are never returned as tokens.
  while (true) {
    skipSpace();
    if (pos_ >= text_.size()) return fail(scanner.unexpected(""));
    const char c = text_[pos_];
    switch (c) {
      case '[':
      case '{': {
        if (!valueAllowed()) return fail(scanner.unexpected("where no value may start"));
        // The test comes before the push: with maxDepth 512, the 513th open container is refused.
        if (stack_.size() >= options_.maxDepth) return fail(scanner.tooDeep());
        ++pos_;
        stack_.push_back(c);
        state_ = c == '[' ? State::kArrayStart : State::kObjectStart;
        return Token{c == '[' ? Token::Kind::kBeginArray : Token::Kind::kBeginObject, {}};
      }
      case ']':
      case '}': {
        // A closer fits only right after its opener or after an element; in "[1,]" the state is
        // kArrayValue when ']' arrives, so it is refused.
        const bool fits = c == ']' ? state_ == State::kArrayStart || state_ == State::kArrayComma
                                   : state_ == State::kObjectStart || state_ == State::kObjectComma;
        if (!fits) return fail(scanner.unexpected("where it closes nothing open"));
        ++pos_;
        stack_.pop_back();
        if (stack_.empty()) {
          state_ = State::kTopValue;
        } else {
          // The closed container was a value of its parent, so the parent's value state is set and
          // valueEnded() turns it into the comma state, e.g. kArrayValue into kArrayComma.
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
        // A string read here is a member name, so the colon is owed next.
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

// Dispatches on the first byte; any byte that starts no string or literal goes to the number
// reader, whose failure reports it. The token starts as kNull, so "null" needs only its check.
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
  // In member-name states this changes nothing, and token() sets the colon state itself.
  valueEnded();
  return token;
}

}  // namespace bm::json
