// JSON values. Numbers are held as their decimal text, so a number read from user input is
// sent on with exactly the text it had; a number made from a double holds the shortest text
// that reads back as that double.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace bm::json {

class Value;

using Array = std::vector<Value>;

// An object: members in insertion order, names unique. Writers may sort the members
// (WriteOptions::sortKeys); reading a name that is already present replaces its value in
// place (the later one wins).
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);
  // Members in order; for a repeated name the later value wins, at the first one's place.
  // Takes time linear in the number of members, where repeated set() calls would not.
  explicit Object(std::vector<Member> members);

  const Value* find(std::string_view name) const;
  Value* find(std::string_view name);
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Adds the member, or replaces the value of the member of that name.
  void set(std::string name, Value value);
  bool erase(std::string_view name);

  // Defined below Value: they look into the members, which needs Value complete.
  std::size_t size() const;
  bool empty() const;
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  friend bool operator==(const Object&, const Object&);

 private:
  std::vector<Member> members_;
};

// A JSON number as text: a valid JSON number literal (e.g. "1.10", "-3", "1e+21").
struct Number {
  std::string text;
  friend bool operator==(const Number&, const Number&) = default;
};

class Value {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  // Numbers from C++ values. Integers are written in plain decimal; doubles in the shortest
  // ECMAScript form (formatDouble). A double that is NaN or infinite is not valid JSON:
  // the writer fails on it.
  static Value fromInt(std::int64_t n);
  static Value fromDouble(double d);
  // Intentionally not constructible from int or double directly: say which form is meant.
  Value(int) = delete;
  Value(double) = delete;

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isNull() const { return type() == Type::kNull; }
  bool isBool() const { return type() == Type::kBool; }
  bool isNumber() const { return type() == Type::kNumber; }
  bool isString() const { return type() == Type::kString; }
  bool isArray() const { return type() == Type::kArray; }
  bool isObject() const { return type() == Type::kObject; }

  // Accessors; calling one for another type is a bug (asserted).
  bool asBool() const;
  const Number& asNumber() const;
  const std::string& asString() const;
  const Array& asArray() const;
  Array& asArray();
  const Object& asObject() const;
  Object& asObject();

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> v_;
};

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }

}  // namespace bm::json
