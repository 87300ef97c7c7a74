#include "system/outbound/url.h"

#include <gtest/gtest.h>

namespace zolvex::outbound {
namespace {

// The three forms a parsed URL is written back in, each as the parts were
// written: brackets around an IPv6 literal, the port only when given, an
// empty query or fragment kept with its mark.
TEST(URLTest, PartsAreWrittenBackAsGiven) {
  struct Case {
    const char* url;
    const char* href;
    const char* request;
    const char* bare;  // without user information and fragment
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1/reply", "http://127.0.0.1:8080/v1/reply",
       "http://127.0.0.1:8080/v1/reply", "http://127.0.0.1:8080/v1/reply"},
      {"HTTPS://Api.Example.com/a?b=1#frag", "https://Api.Example.com/a?b=1#frag",
       "https://Api.Example.com/a?b=1", "https://Api.Example.com/a?b=1"},
      {"https://user:pa%20ss@host.example:8443/p/q?x=%41&y#",
       "https://user:pa%20ss@host.example:8443/p/q?x=%41&y#",
       "https://user:pa%20ss@host.example:8443/p/q?x=%41&y",
       "https://host.example:8443/p/q?x=%41&y"},
      {"http://[::1]:9000/x?", "http://[::1]:9000/x?", "http://[::1]:9000/x?",
       "http://[::1]:9000/x?"},
      {"http://[2001:db8::7]/", "http://[2001:db8::7]/", "http://[2001:db8::7]/",
       "http://[2001:db8::7]/"},
      {"https://host.example", "https://host.example", "https://host.example",
       "https://host.example"},
      {"https://@host.example/", "https://@host.example/", "https://@host.example/",
       "https://host.example/"},
      {"http://host.example:/p", "http://host.example/p", "http://host.example/p",
       "http://host.example/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = ParseURL(c.url);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(parsed->Href(), c.href);
    EXPECT_EQ(parsed->RequestURL(), c.request);
    EXPECT_EQ(parsed->WithoutUserinfoAndFragment(), c.bare);
  }
}

}  // namespace
}  // namespace zolvex::outbound
