// Objects keep insertion order with unique names; typed access refuses the wrong type.
#include "lib/json/value.h"

#include <gtest/gtest.h>

namespace bm::json {
namespace {

// Gathers the member names in iteration order, so each test can check order with one vector
// comparison.
std::vector<std::string> names(const Object& object) {
  std::vector<std::string> out;
  for (const auto& [name, value] : object) out.push_back(name);
  return out;
}

TEST(JsonObject, SetReplacesInPlaceAndKeepsOrder) {
  // "b" appears twice here. The first position is kept but the later value wins, so the names are
  // {"b", "a"} and "b" holds false.
  Object object{{"b", Value(true)}, {"a", Value("x")}, {"b", Value(false)}};
  EXPECT_EQ(names(object), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(*object.find("b"), Value(false));

  // set on a new name appends it at the end. On an existing name ("a") it replaces the value in
  // place, which gives b, a, c.
  object.set("c", nullptr);
  object.set("a", Value::fromInt(-7));
  EXPECT_EQ(names(object), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(object.find("a")->asNumber().text, "-7");

  // erase reports whether something was removed: true while "b" exists, false once it is gone.
  EXPECT_TRUE(object.erase("b"));
  EXPECT_FALSE(object.erase("b"));
  EXPECT_EQ(names(object), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(object.find("missing"), nullptr);
}

TEST(JsonObject, BuiltFromMembersKeepsFirstPlaceAndLastValue) {
  const std::string longName(40, 'n');  // beyond the small-string buffer
  std::vector<Object::Member> members;
  members.emplace_back("a", Value::fromInt(1));
  members.emplace_back(longName, Value::fromInt(2));
  members.emplace_back("b", Value::fromInt(3));
  members.emplace_back("a", Value::fromInt(4));
  members.emplace_back(longName, Value::fromInt(5));
  // The same rule holds for a moved vector of members. Five entries with two repeats give three
  // names in first-seen order, and each takes its value from the last occurrence (4 for "a", 5 for
  // the long name).
  const Object object(std::move(members));
  EXPECT_EQ(names(object), (std::vector<std::string>{"a", longName, "b"}));
  EXPECT_EQ(object.find("a")->asNumber().text, "4");
  EXPECT_EQ(object.find(longName)->asNumber().text, "5");
}

TEST(JsonObject, EqualityIgnoresMemberOrder) {
  const Object ab{{"a", Value(true)}, {"b", Value("x")}};
  const Object ba{{"b", Value("x")}, {"a", Value(true)}};
  // Objects holding the same members in a different order compare equal. A missing member or a
  // different value makes them unequal.
  EXPECT_EQ(ab, ba);
  EXPECT_NE(ab, (Object{{"a", Value(true)}}));
  EXPECT_NE(ab, (Object{{"a", Value(true)}, {"b", Value("y")}}));
  EXPECT_NE(Value(Number{"1.0"}), Value(Number{"1"}));  // numbers compare by text
}

TEST(JsonValueDeathTest, WrongTypeAccessAborts) {
  // The death message is matched as a regex. Asking for the wrong type kills the process rather
  // than returning an error.
  EXPECT_DEATH((void)Value("text").asObject(), "not a object");
  EXPECT_DEATH((void)Value(nullptr).asBool(), "not a bool");
}

}  // namespace
}  // namespace bm::json
