/*
 * Runs one table of inputs through both escapes, each with its own expected text.
 */
#include "providers/protocol/url_escape.h"

#include <gtest/gtest.h>

namespace zolvex::protocol {
namespace {

TEST(UrlEscapeTest, PathSegmentAndQueryKeepTheirOwnSets) {
  struct Case {
    const char* in;
    const char* segment;
    const char* query;
  };
  const Case cases[] = {
      {"a b/c", "a%20b%2Fc", "a+b%2Fc"},
      {"Az09-_.~", "Az09-_.~", "Az09-_.~"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"?#%", "%3F%23%25", "%3F%23%25"},
      {"模型", "%E6%A8%A1%E5%9E%8B", "%E6%A8%A1%E5%9E%8B"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathSegmentEscape(c.in), c.segment) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
  }
}

}  // namespace
}  // namespace zolvex::protocol
