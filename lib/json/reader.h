// Strict JSON reading (RFC 8259): whole documents, and a token-by-token decoder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/value.h"

namespace bm::json {

enum class Numbers {
  kDouble,     // a number is read as a double and held in its shortest text (1.10 -> 1.1)
  kExactText,  // a number keeps the exact text it had in the input
};

// Nesting deeper than this (arrays and objects together) is refused, so hostile input
// cannot exhaust the stack.
inline constexpr std::size_t kDefaultMaxDepth = 512;

struct ReadOptions {
  Numbers numbers = Numbers::kDouble;
  std::size_t maxDepth = kDefaultMaxDepth;
};

// Reads exactly one JSON value; only white space may surround it. Invalid UTF-8 inside
// strings is replaced by U+FFFD. Errors name the problem and its byte offset.
[[nodiscard]] Result<Value> parse(std::string_view text, const ReadOptions& options = {});

// A pull decoder over one text, with the comma and colon bookkeeping done for the caller.
struct Token {
  enum class Kind {
    kBeginObject,
    kEndObject,
    kBeginArray,
    kEndArray,
    kString,
    kNumber,
    kBool,
    kNull
  };
  Kind kind;
  std::string text;  // the string's value, or the number's text (per ReadOptions::numbers)
  bool boolean = false;
};

// The decoder reads `text` in place: the text must outlive it.
class Decoder {
 public:
  explicit Decoder(std::string_view text, const ReadOptions& options = {});

  // The next token. Commas and colons between tokens are checked and skipped; a number or
  // literal where a member name belongs is returned as read (the caller sees a non-string
  // name); any other token in a place where the grammar forbids it (e.g. "}" after a comma,
  // "{" where a member name belongs) is an error. At the end of the text it fails too.
  [[nodiscard]] Result<Token> token();
  // True when the next non-blank character exists and is neither '}' nor ']' (there is
  // another element or member to read in the current array or object).
  bool more();
  // Reads one whole value (any nesting) at the current position, as token() would.
  [[nodiscard]] Result<Value> decode();
  // Checks one whole value as decode() would, without building it, and returns its text.
  [[nodiscard]] Result<std::string_view> skip();
  // Steps over one whole value of a text that has been checked already (by check(), or by a
  // skip() of a value around it) and returns its text. Only strings and brackets are looked
  // at, so it is several times quicker than skip(); on a text that was not checked, where
  // the value ends is undefined. Fails only where no value may start.
  [[nodiscard]] Result<std::string_view> skipChecked();
  // True when nothing but white space remains.
  bool onlyWhitespaceLeft();

 private:
  // Where the decoder stands in the grammar, as in a push-down automaton.
  enum class State {
    kTopValue,     // before the top-level value
    kArrayStart,   // after '[': a value or ']'
    kArrayValue,   // after ',' in an array: a value
    kArrayComma,   // after an array element: ',' or ']'
    kObjectStart,  // after '{': a name or '}'
    kObjectKey,    // after ',' in an object: a name
    kObjectColon,  // after a name: ':' and then the value
    kObjectValue,  // after ':': the value
    kObjectComma,  // after a member's value: ',' or '}'
  };

  void skipSpace();
  // Consumes the ',' or ':' owed before a value, as decode() must when called right after a
  // name or an element. Fails when it is missing.
  [[nodiscard]] Result<void> prepareForValue();
  bool valueAllowed() const;
  void valueEnded();
  [[nodiscard]] Result<Token> scalarToken();

  std::string_view text_;
  ReadOptions options_;
  std::size_t pos_ = 0;
  std::vector<char> stack_;  // '{' or '[' for each open container
  State state_ = State::kTopValue;
};

}  // namespace bm::json
