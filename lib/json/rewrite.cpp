// rewrite: a flat pass over a checked text that notes where large member values end, then a
// writing pass that reorders object members by name without reading any value twice.
#include "lib/json/rewrite.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "internal/scanner.h"
#include "lib/base/words.h"

namespace bm::json {
namespace {

using Ends = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

using scan::closingQuote;
using scan::isNumberByte;

// Containers smaller than this are stepped over rather than noted.
constexpr std::size_t kIndexedBytes = 64;

// Output is handed on in pieces of about this size.
constexpr std::size_t kFlushBytes = std::size_t{64} << 10;

// The writer's output, handed on in pieces of about kFlushBytes. The room is checked once
// per piece of text, and short pieces are copied without a call.
class Output {
 public:
  explicit Output(const Sink& sink) : sink_(sink), buffer_(kFlushBytes + 4096, '\0') {}

  void put(char c) {
    if (used_ == buffer_.size()) grow(1);
    buffer_[used_++] = c;
  }
  [[gnu::always_inline]] void put(std::string_view text) {
    if (buffer_.size() - used_ < text.size()) grow(text.size());
    char* to = buffer_.data() + used_;
    if (text.size() <= 16) {
      for (char c : text) *to++ = c;
    } else {
      std::memcpy(to, text.data(), text.size());
    }
    used_ += text.size();
  }
  // A line break and `spaces` spaces, copied sixteen at a time into the room beyond.
  void putLineBreak(std::size_t spaces) {
    static constexpr char kSpaces[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                         ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    if (buffer_.size() - used_ <= spaces + sizeof kSpaces) grow(spaces + 1 + sizeof kSpaces);
    char* to = buffer_.data() + used_;
    *to++ = '\n';
    for (std::size_t done = 0; done < spaces; done += sizeof kSpaces) {
      std::memcpy(to + done, kSpaces, sizeof kSpaces);
    }
    used_ += spaces + 1;
  }
  bool full() const { return used_ >= kFlushBytes; }
  void flush() {
    if (used_ > 0) sink_(std::string_view(buffer_.data(), used_));
    used_ = 0;
  }

 private:
  [[gnu::noinline]] void grow(std::size_t size) {
    buffer_.resize(std::max(2 * buffer_.size(), used_ + size));
  }

  const Sink& sink_;
  std::string buffer_;
  std::size_t used_ = 0;
};

// Writes a text that the checking pass accepted, so nothing here can fail. Plain strings and
// small integers, nearly all of a large value, are copied as they stand; everything else goes
// through the reader's decoding and the writer's escaping, as in a tree.
class Rewriter {
 public:
  Rewriter(std::string_view text, const ReadOptions& read, const WriteOptions& options,
           const Ends& ends, const Sink& sink)
      : text_(text), read_(read), options_(options), ends_(ends), out_(sink) {}

  void run() {
    value(0);
    out_.flush();
  }

 private:
  struct Member {
    std::string_view name;  // as decoded: the text itself when plain, else `decoded`
    std::string decoded;
    bool plain = false;     // the name's text can be written as it stands
    std::size_t start = 0;  // the value's text
    std::size_t end = 0;
  };

  // Most values hold no other and are written in place: a call for each would cost more
  // than the writing. Only containers are written out of line.
  [[gnu::always_inline]] void value(std::size_t depth) {
    skipSpace();
    switch (text_[pos_]) {
      case '{': object(depth); break;
      case '[': array(depth); break;
      case '"': string(); break;
      case 't': literal("true"); break;
      case 'f': literal("false"); break;
      case 'n': literal("null"); break;
      default: number();
    }
    if (out_.full()) out_.flush();
  }

  [[gnu::noinline]] void array(std::size_t depth) {
    ++pos_;
    skipSpace();
    if (text_[pos_] == ']') {
      ++pos_;
      out_.put("[]");
      return;
    }
    out_.put('[');
    for (bool first = true;; first = false) {
      if (!first) out_.put(',');
      newline(depth + 1);
      value(depth + 1);
      skipSpace();
      if (text_[pos_++] == ']') break;  // else the comma
    }
    newline(depth);
    out_.put(']');
  }

  [[gnu::noinline]] void object(std::size_t depth) {
    ++pos_;
    skipSpace();
    if (text_[pos_] == '}') {
      ++pos_;
      out_.put("{}");
      return;
    }
    // One list of members per level, kept for the next object at that level.
    if (members_.size() <= depth) members_.resize(depth + 1);
    std::vector<Member> members = std::move(members_[depth]);
    members.clear();
    while (true) {
      skipSpace();
      Member& member = members.emplace_back();
      const std::size_t nameEnd = plainStringEnd(pos_);
      if (nameEnd != 0) {
        member.plain = true;
        member.name = text_.substr(pos_ + 1, nameEnd - pos_ - 2);
        pos_ = nameEnd;
      } else {
        member.decoded = *scanner().string();
      }
      skipSpace();
      ++pos_;  // the colon
      skipSpace();
      member.start = pos_;
      pos_ = endOf(pos_);
      member.end = pos_;
      skipSpace();
      if (text_[pos_++] == '}') break;  // else the comma
    }
    const std::size_t after = pos_;
    for (Member& member : members) {
      if (!member.plain) member.name = member.decoded;
    }
    if (orders_.size() <= depth) orders_.resize(depth + 1);
    std::vector<std::uint32_t> order = std::move(orders_[depth]);
    chooseMembers(members, order);

    out_.put('{');
    for (std::size_t i = 0; i < order.size(); ++i) {
      const Member& member = members[order[i]];
      if (i > 0) out_.put(',');
      newline(depth + 1);
      if (member.plain) {
        out_.put('"');
        out_.put(member.name);
        out_.put('"');
      } else {
        putQuoted(member.name);
      }
      out_.put(options_.indent > 0 ? ": " : ":");
      pos_ = member.start;
      value(depth + 1);
    }
    newline(depth);
    out_.put('}');
    pos_ = after;
    members_[depth] = std::move(members);
    orders_[depth] = std::move(order);
  }

  // Which members to write, in which order, as a tree holds them: one member per name, with
  // the value that came last, at the place of the name's first appearance, or in name order
  // when the keys are sorted. Fills `order`; allocates nothing once warmed up.
  void chooseMembers(const std::vector<Member>& members, std::vector<std::uint32_t>& order) {
    const auto count = static_cast<std::uint32_t>(members.size());
    order.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) order[i] = i;
    auto byName = [&](std::uint32_t a, std::uint32_t b) {
      return members[a].name < members[b].name;
    };
    bool ascending = true;
    for (std::uint32_t i = 1; i < count && ascending; ++i) ascending = byName(i - 1, i);
    if (ascending) return;  // no name twice, and in order already
    if (!options_.sortKeys && count <= 8) {
      bool repeated = false;
      for (std::uint32_t i = 0; i < count && !repeated; ++i) {
        for (std::uint32_t j = i + 1; j < count && !repeated; ++j) {
          repeated = members[i].name == members[j].name;
        }
      }
      if (!repeated) return;
    }
    if (count <= 32) {  // stable insertion sort: small objects are the common case
      for (std::uint32_t i = 1; i < count; ++i) {
        const std::uint32_t moving = order[i];
        std::uint32_t j = i;
        for (; j > 0 && byName(moving, order[j - 1]); --j) order[j] = order[j - 1];
        order[j] = moving;
      }
    } else {
      std::stable_sort(order.begin(), order.end(), byName);
    }
    // Runs of one name: keep the first place and the last value.
    places_.clear();
    for (std::uint32_t i = 0; i < count;) {
      std::uint32_t j = i;
      while (j + 1 < count && members[order[j + 1]].name == members[order[i]].name) ++j;
      places_.emplace_back(order[i], order[j]);
      i = j + 1;
    }
    if (!options_.sortKeys) std::sort(places_.begin(), places_.end());
    order.clear();
    for (const auto& [first, last] : places_) order.push_back(last);
  }

  // The end of the string literal at `start` if its text can be written as it stands (what
  // the writer would leave alone: printable ASCII but for the quote, backslash and < > &,
  // and well-formed UTF-8 other than U+2028 and U+2029), else 0.
  std::size_t plainStringEnd(std::size_t start) const {
    const std::size_t size = text_.size();
    std::size_t i = start + 1;
    while (i < size) {
      while (i + 8 <= size) {  // runs of plain ASCII, a word at a time
        const std::uint64_t w = words::load8(text_.data() + i);
        const std::uint64_t stops = (w & words::kHighBits) | words::anyByte(w, '"') |
                                    words::anyByte(w, '\\') | words::anyByte(w, '<') |
                                    words::anyByte(w, '>') | words::anyByte(w, '&') |
                                    words::anyBelow(w, 0x20);
        if (stops != 0) {
          i += words::firstMarked(stops);
          break;
        }
        i += 8;
      }
      if (i >= size) break;
      const auto c = static_cast<unsigned char>(text_[i]);
      if (c == '"') return i + 1;
      if (c < 0x80) {
        if (c < 0x20 || c == '\\' || c == '<' || c == '>' || c == '&') return 0;
        ++i;
        continue;
      }
      const std::size_t length = syntax::utf8SequenceLength(text_, i);
      if (length == 0) return 0;
      if (length == 3 && c == 0xE2 && text_[i + 1] == '\x80' &&
          (text_[i + 2] == '\xA8' || text_[i + 2] == '\xA9')) {
        return 0;
      }
      i += length;
    }
    return 0;
  }

  void string() {
    const std::size_t end = plainStringEnd(pos_);
    if (end != 0) {
      out_.put(std::string_view(text_.data() + pos_, end - pos_));
      pos_ = end;
      return;
    }
    putQuoted(*scanner().string());
  }

  void number() {
    // Integers of up to 15 digits other than -0 are written as they stand, as is any number
    // whose text is kept.
    const scan::NumberSpan span = scan::numberSpan(text_, pos_);
    if (span.smallInteger || read_.numbers == Numbers::kExactText) {
      out_.put(std::string_view(text_.data() + pos_, span.end - pos_));
      pos_ = span.end;
      return;
    }
    out_.put(*scanner().number());
  }

  // Where the value starting at `start` ends: large containers from the checking pass's
  // notes, anything else by stepping over it.
  std::size_t endOf(std::size_t start) const {
    const char c = text_[start];
    if (c == '{' || c == '[') {
      auto found = std::lower_bound(
          ends_.begin(), ends_.end(),
          std::pair<std::uint32_t, std::uint32_t>(static_cast<std::uint32_t>(start), 0));
      if (found != ends_.end() && found->first == start) return found->second;
    }
    return scan::endOfChecked(text_, start);
  }

  void literal(std::string_view word) {
    out_.put(word);
    pos_ += word.size();
  }

  void skipSpace() {
    while (pos_ < text_.size() && scan::isSpace(text_[pos_])) ++pos_;
  }

  void newline(std::size_t depth) {
    if (options_.indent > 0) out_.putLineBreak(depth * static_cast<std::size_t>(options_.indent));
  }

  void putQuoted(std::string_view text) {
    quoted_.clear();
    appendQuoted(quoted_, text);
    out_.put(quoted_);
  }

  scan::Scanner scanner() { return scan::Scanner(text_, pos_, read_); }

  std::string_view text_;
  const ReadOptions& read_;
  const WriteOptions& options_;
  const Ends& ends_;
  std::size_t pos_ = 0;
  Output out_;
  std::string quoted_;  // a string with escapes, as written
  // Kept for the next object at the same level, so that writing allocates little.
  std::vector<std::vector<Member>> members_;
  std::vector<std::vector<std::uint32_t>> orders_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> places_;
};

// Checks `text` as parse() would, with its errors, building nothing.
Result<void> checkExactly(std::string_view text, const ReadOptions& read) {
  std::size_t pos = 0;
  scan::Scanner scanner(text, pos, read);
  scan::SpanChecker checker;
  BM_TRY_VOID(scanner.value(0, checker));
  scanner.skipSpace();
  if (!scanner.atEnd()) return fail(scanner.unexpected("after top-level value"));
  return {};
}

// Notes where each container that is an object member's value and spans at least
// kIndexedBytes ends, in the order they start, so that the writer, which reorders members,
// finds where a large value ends without reading it again; smaller ones are cheap to step
// over. One flat pass over a text a reader has checked: only numbers can still be refused (a
// double cannot hold every number a reader lets through as text), and only those that are
// not integers of up to 15 digits need a look. Such a number holds a '.', an 'e' or an 'E',
// or a run of digits that fills an aligned word; the bytes between those, the quotes and the
// brackets are stepped over eight at a time.
Result<void> noteChecked(std::string_view text, const ReadOptions& read, Ends& ends) {
  struct Open {
    std::size_t start;
    std::size_t entry;
    bool object;
    bool noted;
  };
  std::vector<Open> open;
  const bool doubles = read.numbers == Numbers::kDouble;
  const std::size_t size = text.size();
  // The next byte at or after `from` that needs a look, eight bytes at a time; the last
  // few bytes are each looked at.
  auto nextStop = [&](std::size_t from) {
    while (from + 8 <= size) {
      const std::uint64_t w = words::load8(text.data() + from);
      // With bit 0x20 set, '[' reads as '{', ']' as '}' and 'E' as 'e', and no other byte does.
      const std::uint64_t folded = w | (words::kOnes * 0x20);
      std::uint64_t stops =
          words::anyByte(w, '"') | words::anyByte(folded, '{') | words::anyByte(folded, '}');
      if (doubles) {
        stops |= words::anyByte(w, '.') | words::anyByte(folded, 'e') |
                 (words::allDigits(w) ? words::kHighBits : 0);
      }
      if (stops != 0) return from + words::firstMarked(stops);
      from += 8;
    }
    return from;
  };
  std::size_t i = 0;
  while (i < size) {
    const char c = text[i];
    if (c == '"') {
      i = closingQuote(text, i + 1) + 1;
    } else if (c == '{' || c == '[') {
      const bool member = !open.empty() && open.back().object;
      open.push_back({i, ends.size(), c == '{', member});
      if (member) ends.emplace_back(static_cast<std::uint32_t>(i), 0);
      ++i;
    } else if (c == '}' || c == ']') {
      if (open.empty()) break;
      const Open closing = open.back();
      open.pop_back();
      ++i;
      if (!closing.noted) continue;
      if (i - closing.start < kIndexedBytes) {
        ends.pop_back();
      } else {
        ends[closing.entry].second = static_cast<std::uint32_t>(i);
      }
    } else if (doubles && isNumberByte(c)) {
      // The number around this byte, if it is one: an 'e' may be part of true or false.
      std::size_t start = i;
      while (start > 0 && isNumberByte(text[start - 1])) --start;
      if (text[start] != '-' && (text[start] < '0' || text[start] > '9')) {
        ++i;
        continue;
      }
      const scan::NumberSpan span = scan::numberSpan(text, start);
      if (!span.smallInteger) {
        std::size_t pos = start;
        scan::Scanner scanner(text, pos, read);
        BM_TRY_VOID(scanner.number());
      }
      i = span.end;
    } else {
      i = nextStop(i + 1);
    }
  }
  if (!open.empty() || i < size) return fail("json: text was not checked");
  return {};
}

// Writes a text a reader has checked.
Result<void> writeChecked(std::string_view text, const ReadOptions& read,
                          const WriteOptions& options, const Sink& sink) {
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return fail("json: text of " + std::to_string(text.size()) + " bytes is too large");
  }
  Ends ends;
  BM_TRY_VOID(noteChecked(text, read, ends));
  Rewriter(text, read, options, ends, sink).run();
  return {};
}

}  // namespace

Result<void> check(std::string_view text, const ReadOptions& read) {
  std::size_t pos = 0;
  scan::Scanner scanner(text, pos, read);
  scanner.skipSpace();
  if (scanner.quickSkip(0)) {
    scanner.skipSpace();
    if (scanner.atEnd()) return {};
  }
  return checkExactly(text, read);
}

Result<void> rewrite(const RawValue& value, const ReadOptions& read, const WriteOptions& options,
                     const Sink& sink) {
  return writeChecked(value.text(), read, options, sink);
}

RawValue::RawValue(std::string text) {
  auto buffer = std::make_shared<const std::string>(std::move(text));
  text_ = *buffer;
  buffer_ = std::move(buffer);
}

Result<void> rewrite(std::string_view text, const ReadOptions& read, const WriteOptions& options,
                     const Sink& sink) {
  BM_TRY_VOID(check(text, read));
  return writeChecked(text, read, options, sink);
}

Result<std::string> rewrite(std::string_view text, const ReadOptions& read,
                            const WriteOptions& options) {
  std::string out;
  BM_TRY_VOID(rewrite(text, read, options, [&out](std::string_view piece) { out += piece; }));
  return out;
}

}  // namespace bm::json
