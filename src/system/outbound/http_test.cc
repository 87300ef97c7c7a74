#include "system/outbound/http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zolvex::outbound {
namespace {

// Names compare without regard to ASCII case and only as a whole: the first
// entry of the name wins, in whichever case either side is written.
TEST(HeadersTest, NamesCompareWithoutCase) {
  Headers h(std::vector<Headers::Entry>{{"Content-Type", "application/json"},
                                        {"X-Request-Id", "rid-1"},
                                        {"x-request-id", "rid-2"},
                                        {"ETag", "\"v1\""},
                                        {"X-Empty", ""}});
  struct Case {
    const char* name;
    bool has;
    const char* value;
  };
  const Case cases[] = {
      {"Content-Type", true, "application/json"},
      {"content-type", true, "application/json"},
      {"CONTENT-TYPE", true, "application/json"},
      {"Content-Typ", false, ""},
      {"Content-Types", false, ""},
      {"Content_Type", false, ""},
      {"X-REQUEST-ID", true, "rid-1"},
      {"etag", true, "\"v1\""},
      {"Etah", false, ""},
      {"X-Empty", true, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h.Has(c.name), c.has);
    EXPECT_EQ(h.Find(c.name), c.value);
    EXPECT_EQ(h.Get(c.name), c.value);
  }
  EXPECT_EQ(h.Values("X-Request-ID"), (std::vector<std::string>{"rid-1", "rid-2"}));
  // Only ASCII letters fold: a byte outside them matches only itself.
  Headers other;
  other.Add("X-\xC3\x84", "a");
  EXPECT_TRUE(other.Has("x-\xC3\x84"));
  EXPECT_FALSE(other.Has("X-\xC3\xA4"));

  h.Set("content-TYPE", "text/plain");
  EXPECT_EQ(h.Values("Content-Type"), std::vector<std::string>{"text/plain"});
  h.Del("X-REQUEST-ID");
  EXPECT_FALSE(h.Has("x-request-id"));
  EXPECT_TRUE(h.Has("ETag"));
}

}  // namespace
}  // namespace zolvex::outbound
