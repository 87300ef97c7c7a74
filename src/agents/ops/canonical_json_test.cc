/*
 * Checks the canonical form, the payload hash and the member split against literal expected texts.
 * The hash tests feed CanonicalJSON's output to PayloadHash, so they cover the two together.
 */
#include "agents/ops/canonical_json.h"

#include <gtest/gtest.h>

namespace zolvex::ops {
namespace {

TEST(CanonicalJsonTest, SortsKeysDropsSpaceAndKeepsNumberText) {
  struct Case {
    std::string raw;
    std::string want;
  };
  const Case cases[] = {
      {R"({ "b": 1, "a": {"y": [1.0, 2e3, -0], "x": null} })",
       R"({"a":{"x":null,"y":[1.0,2e3,-0]},"b":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"t":"<b>&\u2028\u2029\t\n\u0001\"\\/"})",
       R"({"t":"\u003cb\u003e\u0026\u2028\u2029\t\n\u0001\"\\/"})"},
      {R"({"t":"\u00e9中"})", "{\"t\":\"\xc3\xa9\xe4\xb8\xad\"}"},
      {"12345678901234567890123", "12345678901234567890123"},
      {"  \n ", "{}"},
      {"", "{}"},
      {"{\"a\":1} x", "{\"a\":1} x"},
      {"{} {}", "{} {}"},
      {"not json", "not json"},
  };
  // Streaming the raw text names the failing row. Rows with trailing text or a second value expect
  // their input back untouched.
  for (const Case& c : cases) EXPECT_EQ(CanonicalJSON(c.raw), c.want) << c.raw;
}

TEST(CanonicalJsonTest, InvalidUtf8BecomesReplacementCharacter) {
  // Both literals break before the b because a hex escape swallows every hex digit that follows,
  // and b is one.
  EXPECT_EQ(CanonicalJSON("{\"t\":\"a\xff"
                          "b\"}"),
            "{\"t\":\"a\xef\xbf\xbd"
            "b\"}");
}

TEST(CanonicalJsonTest, EquivalentSpellingsHashAlikeAndValuesDoNot) {
  const std::string a =
      PayloadHash("zadavu.node.update", CanonicalJSON(R"({"x":"\u0041","y":[1]})"));
  const std::string b =
      PayloadHash("zadavu.node.update", CanonicalJSON("{ \"y\" : [ 1 ] , \"x\" : \"A\" }"));
  // Here 1.0 stands where a has 1, and number text is kept, so the hash must differ.
  const std::string c = PayloadHash("zadavu.node.update", CanonicalJSON(R"({"x":"A","y":[1.0]})"));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST(CanonicalJsonTest, HashIsSha256OfNameZeroBytePayload) {
  EXPECT_EQ(PayloadHash("zadavu.get", "{}"),
            "2970c30eff0fcaa14ef184318253484bbcf0daee463267eb2bed4a2d3c7614e1");
  EXPECT_EQ(PayloadHash("zadavu.get", CanonicalJSON("")), PayloadHash("zadavu.get", "{}"));
}

TEST(CanonicalJsonTest, SplitMemberTakesOneTopLevelMemberOut) {
  // The operationId nested under a must stay in rest, since only the top level is searched.
  SplitResult s =
      SplitMember(R"({"b":2,"operationId":"op-1","a":{"operationId":3}})", "operationId");
  EXPECT_TRUE(s.object);
  EXPECT_TRUE(s.found);
  EXPECT_EQ(s.member, "\"op-1\"");
  EXPECT_EQ(s.rest, R"({"a":{"operationId":3},"b":2})");
  EXPECT_FALSE(SplitMember("[1]", "operationId").object);
  EXPECT_FALSE(SplitMember(R"({"a":1})", "operationId").found);
}

}  // namespace
}  // namespace zolvex::ops
