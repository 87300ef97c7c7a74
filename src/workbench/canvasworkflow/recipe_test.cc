/*
 * Pins the exact text of an encoded recipe map and the way a failed decode tells its two causes
 * apart. The decode test passes small lambdas as the decrypt function, so it needs no key.
 */
#include "workbench/canvasworkflow/recipe.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/json.h"

namespace zolvex::canvasworkflow {
namespace {

namespace json = boost::json;

TEST(RecipeJsonTest, DeclaredOrderSortedMapsAndNullBindings) {
  RecipesByNode recipes;
  Recipe b;
  b.request.type = "zadavu_video";
  // "prompt" goes in before "config", "z" before "a", and recipe "b" before "a", so the expected
  // text holds only if each of these levels is sorted.
  b.request.input =
      json::object{{"prompt", "<a & b>"}, {"config", json::object{{"z", 1}, {"a", 2}}}};
  recipes["b"] = b;
  Recipe a;
  a.output_count = 4;
  a.bindings = {{"n1", "referenceImages", 0, "", ""}};
  recipes["a"] = a;
  const std::string text = EncodeRecipes(recipes);
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(text.rfind(R"({"a":{"OutputCount":4,"Request":{"projectId":"","type":"")", 0), 0u)
      << text;
  EXPECT_NE(
      text.find(
          R"("Bindings":[{"NodeID":"n1","Field":"referenceImages","Index":0,"Original":"","ReferenceLabel":""}],"ChannelID":"","VideoDurationSourceNodeID":""})"),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find(
          R"("input":{"config":{"a":2,"z":1},"prompt":"\u003ca \u0026 b\u003e"}},"Bindings":null)"),
      std::string::npos)
      << text;
  auto back = ParseRecipes(text);
  ASSERT_TRUE(back) << back.error().Text();
  // Recipe has no equality operator, so the round trip is compared through its encoding; Binding
  // has one and is compared directly below.
  EXPECT_EQ(EncodeRecipes(*back), text);
  EXPECT_EQ(back->at("a").bindings, a.bindings);
}

TEST(DecodeRecipesTest, TellsAnUnopenedBlobFromABadMap) {
  const DecryptFunc refuse = [](std::string_view) -> Result<std::string> {
    return Fail("key changed");
  };
  const DecryptFunc plain = [](std::string_view s) -> Result<std::string> {
    return std::string(s);
  };
  auto closed = DecodeRecipes(refuse, "enc:v1:x");
  ASSERT_FALSE(closed);
  ASSERT_NE(closed.error().As<RecipeError>(), nullptr);
  EXPECT_TRUE(closed.error().As<RecipeError>()->decrypt);
  EXPECT_EQ(closed.error().Text(), "key changed");
  // Each text fails at a different depth: "[1]" is JSON but not a map, {"a":5} is a map whose
  // recipe is not an object, and "{" is not JSON at all.
  for (const char* bad : {"[1]", "{\"a\":5}", "{"}) {
    auto wrong = DecodeRecipes(plain, bad);
    ASSERT_FALSE(wrong) << bad;
    ASSERT_NE(wrong.error().As<RecipeError>(), nullptr);
    EXPECT_FALSE(wrong.error().As<RecipeError>()->decrypt);
  }
  auto ok = DecodeRecipes(
      plain,
      R"({"g":{"OutputCount":0,"Request":{"type":"zadavu_text","input":{}},"Bindings":null}})");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->at("g").request.type, "zadavu_text");
}

}  // namespace
}  // namespace zolvex::canvasworkflow
