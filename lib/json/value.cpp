// JSON values: object member bookkeeping, typed access and numbers made from C++ values.
#include "lib/json/value.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "lib/json/writer.h"

namespace bm::json {

namespace {

// Asking a value for the wrong type is a programming error, in every build type.
void requireType(bool ok, const char* wanted) {
  if (ok) return;
  std::fprintf(stderr, "bm::json::Value: not a %s\n", wanted);
  std::abort();
}

}  // namespace

Object::Object(std::initializer_list<Member> members) {
  for (const Member& member : members) set(member.first, member.second);
}

Object::Object(std::vector<Member> members) {
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(members.size());
  members_.reserve(members.size());
  for (Member& member : members) {
    if (const auto it = index.find(member.first); it != index.end()) {
      members_[it->second].second = std::move(member.second);
      continue;
    }
    members_.push_back(std::move(member));
    // The key views the name held in members_, which never reallocates here (reserved).
    index.emplace(members_.back().first, members_.size() - 1);
  }
}

const Value* Object::find(std::string_view name) const {
  for (const Member& member : members_) {
    if (member.first == name) return &member.second;
  }
  return nullptr;
}

Value* Object::find(std::string_view name) {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(name));
}

void Object::set(std::string name, Value value) {
  if (Value* existing = find(name)) {
    *existing = std::move(value);
    return;
  }
  members_.emplace_back(std::move(name), std::move(value));
}

bool Object::erase(std::string_view name) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->first == name) {
      members_.erase(it);
      return true;
    }
  }
  return false;
}

// Members are a map: the order they were added in does not make two objects differ.
bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  auto bMember = b.begin();
  for (const Object::Member& member : a) {
    // Same-order members, the usual case, are compared without a search.
    const Value* other = bMember->first == member.first ? &bMember->second : b.find(member.first);
    ++bMember;
    if (other == nullptr || !(*other == member.second)) return false;
  }
  return true;
}

Value Value::fromInt(std::int64_t n) { return Value(Number{std::to_string(n)}); }

Value Value::fromDouble(double d) {
  Result<std::string> text = formatDouble(d);
  if (text.has_value()) return Value(Number{std::move(*text)});
  // Kept as a non-number text so that writing the value fails instead of inventing one.
  if (d != d) return Value(Number{"NaN"});
  return Value(Number{d < 0 ? "-Inf" : "+Inf"});
}

bool Value::asBool() const {
  requireType(isBool(), "bool");
  return std::get<bool>(v_);
}

const Number& Value::asNumber() const {
  requireType(isNumber(), "number");
  return std::get<Number>(v_);
}

const std::string& Value::asString() const {
  requireType(isString(), "string");
  return std::get<std::string>(v_);
}

const Array& Value::asArray() const {
  requireType(isArray(), "array");
  return std::get<Array>(v_);
}

Array& Value::asArray() {
  requireType(isArray(), "array");
  return std::get<Array>(v_);
}

const Object& Value::asObject() const {
  requireType(isObject(), "object");
  return std::get<Object>(v_);
}

Object& Value::asObject() {
  requireType(isObject(), "object");
  return std::get<Object>(v_);
}

}  // namespace bm::json
