/*
 * Checks values mostly through their JSON text: key order, duplicates, agreement with
 * WriteCanonicalJson, number kinds, the nesting limit, sharing and escaping.
 */
#include "providers/protocol/value.h"

#include <gtest/gtest.h>

namespace zolvex::protocol {
namespace {

TEST(ValueTest, ObjectsSortKeysAndLaterDuplicatesWin) {
  Value v = Value::MakeObject({{"b", Value::Int(1)}, {"a", Value::Int(2)}, {"b", Value::Int(3)}});
  EXPECT_EQ(ValueJsonText(v), R"({"a":2,"b":3})");
  ASSERT_NE(v.Find("b"), nullptr);
  EXPECT_EQ(v.Find("b")->AsInt(), 3);
  EXPECT_EQ(v.Find("c"), nullptr);
}

TEST(ValueTest, JsonTextMatchesTheCanonicalWriter) {
  // Keys are given out of order (z, a, s) so that sorting shows, and integers are kept so both
  // writers see the same number kinds.
  const char* docs[] = {
      R"({"z":[1,2.5,-0.000001,1e21,1e-7,"<a&b>"],"a":{"y":null,"x":true},"s":"\u2028\u00e9"})",
      R"([1,"x",{"k":"v"},[],{}])",
  };
  for (const char* doc : docs) {
    auto parsed = ParseJson(doc);
    ASSERT_TRUE(parsed);
    auto v = ValueFromJson(*parsed, {.numbers_as_double = false});
    ASSERT_TRUE(v);
    EXPECT_EQ(ValueJsonText(*v), WriteCanonicalJson(*parsed)) << doc;
  }
}

TEST(ValueTest, FromJsonMakesNumbersDoublesAndBoundsNesting) {
  auto v = ValueFromJson(*ParseJson(R"({"n":3,"m":[4]})"));
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Find("n")->IsDouble());
  EXPECT_TRUE(v->Find("m")->AsList()[0].IsDouble());
  EXPECT_EQ(ValueJsonText(*v), R"({"m":[4],"n":3})");

  auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
  };
  // 256 levels is the deepest accepted input and 257 the first refused. The 10000 case checks that
  // very deep input also ends in the error instead of a deep recursion.
  auto ok = ValueFromJson(*ParseJson(nested(256)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Depth(), 256u);
  for (int depth : {257, 10000}) {
    auto deep = ValueFromJson(*ParseJson(nested(depth)));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().Text(), "manifest template nesting exceeds 256 levels");
  }
}

TEST(ValueTest, PlainDoubleNeverUsesAnExponent) {
  EXPECT_EQ(PlainDouble(3.0), "3");
  EXPECT_EQ(PlainDouble(0.5), "0.5");
  // 1e21 and 1e-7 are values that general formatting would tend to write with an exponent.
  EXPECT_EQ(PlainDouble(1e21), "1000000000000000000000");
  EXPECT_EQ(PlainDouble(1e-7), "0.0000001");
  EXPECT_EQ(PlainDouble(-2.25), "-2.25");
}

TEST(ValueTest, CopiesShareContent) {
  Value big = Value::Text(std::string(1 << 20, 'x'));
  Value env = Value::MakeObject({{"img", big}});
  // Find returns the member held in the object, so sharing shows that neither building the object
  // nor reading from it duplicated the megabyte of text.
  EXPECT_TRUE(env.Find("img")->SharesWith(big));
  EXPECT_TRUE(SameJson(Value::Int(1), Value::Double(1.0)));
  // The text keeps its quotes in JSON, so "1" and 1 differ.
  EXPECT_FALSE(SameJson(Value::Text("1"), Value::Int(1)));
  EXPECT_TRUE(SameJson(Value(), Value()));
}

// Request bodies are signed over their bytes: keys escape as values do,
// HTML-safe, and numbers keep their kind.
TEST(ValueTest, JsonTextEscapesKeysAndValuesHtmlSafe) {
  // The key covers HTML characters, a quote and a newline; the text covers a control byte and
  // U+2029, given as its three UTF-8 bytes.
  Value v = Value::MakeObject(
      {{"<k&\"\n>", Value::Text("a\x01</b>\xe2\x80\xa9")},
       {"l", Value::MakeList({Value::Int(-3), Value::Double(2.5), Value::Bool(false), Value()})}});
  EXPECT_EQ(ValueJsonText(v), R"({"\u003ck\u0026\"\n\u003e":"a\u0001\u003c/b\u003e\u2029",)"
                              R"("l":[-3,2.5,false,null]})");
  // The existing bracket must survive, which shows that AppendValueJson adds to the string instead
  // of replacing it.
  std::string out = "[";
  AppendValueJson(out, Value::Text("x"));
  EXPECT_EQ(out, "[\"x\"");
}

}  // namespace
}  // namespace zolvex::protocol
