/*
 * Checks both JSON text readers against small literal documents. The first test covers the kinds
 * of value a single key can hold, and the second covers how a key list weighs wrong types, blanks
 * and order.
 */
#include "base/platform/json_fields.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "base/kernel/json.h"

namespace zolvex::platform {
namespace {

// The parse result is dereferenced unchecked, so the text must be a valid JSON object.
json::object Doc(std::string_view text) { return *ParseJsonObject(text); }

TEST(OptionalJSONStringTest, ReadsTextAndNamesOtherKinds) {
  json::object doc = Doc(R"({"s":"  kept as is ","n":5,"d":2.5,"b":true,"o":{},"a":[],"z":null})");
  EXPECT_EQ(*OptionalJSONString(&doc, "s"), "  kept as is ");
  EXPECT_EQ(*OptionalJSONString(&doc, "z"), "");
  EXPECT_EQ(*OptionalJSONString(&doc, "missing"), "");
  EXPECT_EQ(*OptionalJSONString(nullptr, "s"), "");
  // Integers and fractions share one kind name, hence "number" for both 5 and 2.5.
  const std::pair<std::string, std::string> wrong[] = {
      {"n", "number"}, {"d", "number"}, {"b", "boolean"}, {"o", "object"}, {"a", "array"}};
  for (const auto& [key, kind] : wrong) {
    Result<std::string> r = OptionalJSONString(&doc, key);
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_EQ(r.error().Text(), "field " + key + ": expected string, got " + kind);
  }
}

TEST(FirstJSONStringTest, TakesTheFirstNonBlankText) {
  struct Case {
    std::string doc;
    std::string want;
    std::string error;
  };
  // An empty error marks a case that must succeed. With "a":5 and "b":"" the blank b gives no
  // text, so the error remembered from a comes back.
  const Case cases[] = {
      {R"({"a":5,"b":"  x  "})", "x", ""},
      {R"({"a":5,"b":""})", "", "field a: expected string, got number"},
      {R"({"a":null})", "", ""},
      {R"({"a":"  ","b":"y"})", "y", ""},
      {R"({"a":"first","b":"second"})", "first", ""},
      {R"({"a":[1],"b":true})", "", "field a: expected string, got array"},
  };
  for (const Case& c : cases) {
    json::object doc = Doc(c.doc);
    Result<std::string> r = FirstJSONString(&doc, {"a", "b"});
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.doc;
      EXPECT_EQ(*r, c.want) << c.doc;
    } else {
      ASSERT_FALSE(r.has_value()) << c.doc;
      EXPECT_EQ(r.error().Text(), c.error) << c.doc;
    }
  }
}

}  // namespace
}  // namespace zolvex::platform
