// rewrite: a checking pass that also notes where member containers end, then a writing pass
// over the same text that reorders object members by name without reading any value twice.
#include "lib/json/rewrite.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "lib/json/scanner.h"

namespace bm::json {
namespace {

using Ends = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Output is handed on in pieces of about this size.
constexpr std::size_t kFlushBytes = std::size_t{64} << 10;

// Writes a text that the checking pass accepted, so nothing here can fail.
class Rewriter {
 public:
  Rewriter(std::string_view text, const ReadOptions& read, const WriteOptions& options,
           const Ends& ends, const Sink& sink)
      : text_(text), read_(read), options_(options), ends_(ends), sink_(sink) {}

  void run() {
    value(0);
    if (!out_.empty()) sink_(out_);
  }

 private:
  struct Member {
    std::string name;
    std::size_t start;  // the value's text
    std::size_t end;
  };

  void value(std::size_t depth) {
    skipSpace();
    switch (text_[pos_]) {
      case '{':
        object(depth);
        break;
      case '[':
        array(depth);
        break;
      case '"':
        appendQuoted(out_, *scanner().string());
        break;
      case 't':
        literal("true");
        break;
      case 'f':
        literal("false");
        break;
      case 'n':
        literal("null");
        break;
      default:
        out_ += *scanner().number();
    }
    if (out_.size() >= kFlushBytes) {
      sink_(out_);
      out_.clear();
    }
  }

  void array(std::size_t depth) {
    ++pos_;
    skipSpace();
    if (text_[pos_] == ']') {
      ++pos_;
      out_ += "[]";
      return;
    }
    out_.push_back('[');
    for (bool first = true;; first = false) {
      if (!first) out_.push_back(',');
      newline(depth + 1);
      value(depth + 1);
      skipSpace();
      if (text_[pos_++] == ']') break;  // else the comma
    }
    newline(depth);
    out_.push_back(']');
  }

  void object(std::size_t depth) {
    ++pos_;
    std::vector<Member> members;
    skipSpace();
    if (text_[pos_] == '}') {
      ++pos_;
      out_ += "{}";
      return;
    }
    while (true) {
      skipSpace();
      std::string name = *scanner().string();
      skipSpace();
      ++pos_;  // the colon
      skipSpace();
      const std::size_t start = pos_;
      pos_ = endOf(start);
      members.push_back({std::move(name), start, pos_});
      skipSpace();
      if (text_[pos_++] == '}') break;  // else the comma
    }
    const std::size_t after = pos_;
    keepLastOfEachName(members);

    out_.push_back('{');
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out_.push_back(',');
      newline(depth + 1);
      appendQuoted(out_, members[i].name);
      out_ += options_.indent > 0 ? ": " : ":";
      pos_ = members[i].start;
      value(depth + 1);
    }
    newline(depth);
    out_.push_back('}');
    pos_ = after;
  }

  // As a tree would hold them: one member per name, with the value that came last, at the
  // place of the name's first appearance, or in name order when the keys are sorted.
  void keepLastOfEachName(std::vector<Member>& members) const {
    std::vector<std::size_t> order(members.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return members[a].name < members[b].name;
    });
    std::vector<Member> kept;
    kept.reserve(members.size());
    std::vector<std::size_t> firstPlace;
    for (std::size_t i = 0; i < order.size();) {
      std::size_t j = i;
      while (j + 1 < order.size() && members[order[j + 1]].name == members[order[i]].name) ++j;
      Member member = std::move(members[order[i]]);
      member.start = members[order[j]].start;
      member.end = members[order[j]].end;
      firstPlace.push_back(order[i]);
      kept.push_back(std::move(member));
      i = j + 1;
    }
    if (!options_.sortKeys) {
      std::vector<std::size_t> byPlace(kept.size());
      for (std::size_t i = 0; i < byPlace.size(); ++i) byPlace[i] = i;
      std::sort(byPlace.begin(), byPlace.end(),
                [&](std::size_t a, std::size_t b) { return firstPlace[a] < firstPlace[b]; });
      std::vector<Member> placed;
      placed.reserve(kept.size());
      for (std::size_t i : byPlace) placed.push_back(std::move(kept[i]));
      kept = std::move(placed);
    }
    members = std::move(kept);
  }

  // Where the value starting at `start` ends: containers from the checking pass's notes,
  // scalars by reading them.
  std::size_t endOf(std::size_t start) const {
    const char c = text_[start];
    if (c == '{' || c == '[') {
      auto found = std::lower_bound(ends_.begin(), ends_.end(),
                                    std::pair<std::uint32_t, std::uint32_t>(
                                        static_cast<std::uint32_t>(start), 0));
      if (found != ends_.end() && found->first == start) return found->second;
      // A small container: step over it, strings and all.
      std::size_t depth = 0;
      std::size_t i = start;
      do {
        const char d = text_[i];
        if (d == '"') {
          i = stringEnd(i);
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') --depth;
        ++i;
      } while (depth > 0);
      return i;
    }
    if (c == '"') return stringEnd(start);
    if (c == 't' || c == 'n') return start + 4;
    if (c == 'f') return start + 5;
    return syntax::scanNumber(text_, start);
  }

  // The end of the string literal whose opening quote is at `start`.
  std::size_t stringEnd(std::size_t start) const {
    std::size_t i = start + 1;
    while (text_[i] != '"') i += text_[i] == '\\' ? 2 : 1;
    return i + 1;
  }

  void literal(std::string_view word) {
    out_ += word;
    pos_ += word.size();
  }

  void skipSpace() {
    while (pos_ < text_.size() && scan::isSpace(text_[pos_])) ++pos_;
  }

  void newline(std::size_t depth) {
    if (options_.indent <= 0) return;
    out_.push_back('\n');
    out_.append(depth * static_cast<std::size_t>(options_.indent), ' ');
  }

  scan::Scanner scanner() { return scan::Scanner(text_, pos_, read_); }

  std::string_view text_;
  const ReadOptions& read_;
  const WriteOptions& options_;
  const Ends& ends_;
  const Sink& sink_;
  std::size_t pos_ = 0;
  std::string out_;
};

}  // namespace

RawValue::RawValue(std::string text) {
  auto buffer = std::make_shared<const std::string>(std::move(text));
  text_ = *buffer;
  buffer_ = std::move(buffer);
}

Result<void> rewrite(std::string_view text, const ReadOptions& read, const WriteOptions& options,
                     const Sink& sink) {
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return fail("json: text of " + std::to_string(text.size()) + " bytes is too large");
  }
  Ends ends;
  {
    std::size_t pos = 0;
    scan::Scanner scanner(text, pos, read);
    scan::SpanChecker check{&ends};
    BM_TRY_VOID(scanner.value(0, check));
    scanner.skipSpace();
    if (!scanner.atEnd()) return fail(scanner.unexpected("after top-level value"));
  }
  Rewriter(text, read, options, ends, sink).run();
  return {};
}

Result<std::string> rewrite(std::string_view text, const ReadOptions& read,
                            const WriteOptions& options) {
  std::string out;
  BM_TRY_VOID(rewrite(text, read, options, [&out](std::string_view piece) { out += piece; }));
  return out;
}

}  // namespace bm::json
