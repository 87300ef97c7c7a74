/*
 * Checks which route a request takes by feeding fixed variables and, where needed, a fake system
 * reader into a ProxySource, then comparing results as plain strings. Neither the real process
 * environment nor the machine's desktop settings take part. The last two tests keep one
 * ProxyDecisions across several calls and change its inputs in between, so a remembered answer
 * that outlived its inputs would show up as a wrong route.
 */
#include "system/desktopnet/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>

namespace zolvex::desktopnet {
namespace {

using ::testing::ElementsAre;

// Replaces the default process environment and leaves the system reader empty, so a test sees just
// the variables it lists.
ProxySource EnvOnly(std::map<std::string, std::string, std::less<>> env) {
  ProxySource s;
  s.env = FixedEnv(std::move(env));
  return s;
}

// Folds the three outcomes into one string: the proxy URL, "direct" for nullopt, or the error text
// behind "error: ".
std::string Route(const ProxySource& source, std::string_view url) {
  auto r = Proxy(source, url);
  if (!r) return "error: " + r.error().Text();
  return r->value_or("direct");
}

TEST(ProxyTest, EnvironmentProxyPerSchemeAndNoProxyList) {
  // Mixes an upper-case and a lower-case variable on purpose, and puts blanks around ".corp:8443"
  // to show that list entries are trimmed.
  ProxySource s =
      EnvOnly({{"HTTPS_PROXY", "127.0.0.1:7890"},
               {"http_proxy", "socks5h://10.0.0.2:1080"},
               {"no_proxy", "internal.example, .corp:8443 ,*.lan,10.0.0.0/8,1.2.3.4:8080"}});
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"https://api.example.com/v1", "http://127.0.0.1:7890"},
      {"http://api.example.com/v1", "socks5h://10.0.0.2:1080"},
      {"ftp://api.example.com/", "direct"},
      // Domains match themselves and subdomains; a leading "." or "*." only
      // subdomains; a port narrows the entry.
      {"https://internal.example/", "direct"},
      {"https://a.internal.example/", "direct"},
      {"https://xinternal.example/", "http://127.0.0.1:7890"},
      {"https://corp:8443/", "http://127.0.0.1:7890"},
      {"https://git.corp:8443/", "direct"},
      {"https://git.corp/", "http://127.0.0.1:7890"},
      {"https://lan/", "http://127.0.0.1:7890"},
      {"https://nas.lan/", "direct"},
      {"https://10.9.8.7/", "direct"},
      {"http://1.2.3.4:8080/", "direct"},
      {"http://1.2.3.4/", "socks5h://10.0.0.2:1080"},
      // This machine is never reached through a proxy.
      {"https://localhost:3000/", "direct"},
      {"https://127.0.0.5/", "direct"},
      {"https://[::1]:8080/", "direct"},
  };
  for (const Case& c : cases) EXPECT_EQ(Route(s, c.url), c.want) << c.url;
  // A proxy is set and a.b is not listed by name, so only the "*", once its blanks are trimmed,
  // can make this direct.
  EXPECT_EQ(Route(EnvOnly({{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", " * "}}), "https://a.b/"),
            "direct");
}

TEST(ProxyTest, ProxyValuesAndTheCgiRefusal) {
  EXPECT_EQ(Route(EnvOnly({{"HTTPS_PROXY", "https://p.example:3128"}}), "https://a.b/"),
            "https://p.example:3128");
  EXPECT_EQ(Route(EnvOnly({{"HTTPS_PROXY", "proxy.corp:8080"}}), "https://a.b/"),
            "http://proxy.corp:8080");
  EXPECT_EQ(Route(EnvOnly({{"HTTPS_PROXY", "bad value"}}), "https://a.b/"), "direct");
  // Upper case wins over lower case.
  EXPECT_EQ(Route(EnvOnly({{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}}),
                  "https://a.b/"),
            "http://up:1");
  ProxySource cgi = EnvOnly({{"HTTP_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}});
  EXPECT_THAT(Route(cgi, "http://a.b/"),
              ::testing::StartsWith("error: HTTP_PROXY is ignored inside a CGI request"));
  // The refusal concerns http URLs only; https has no proxy configured here, so it is simply
  // direct.
  EXPECT_EQ(Route(cgi, "https://a.b/"), "direct");
}

TEST(ProxyTest, SystemSettingsApplyOnlyWithoutAnExplicitProxy) {
  std::atomic<int> reads = 0;
  // The reader captures the counter by reference, so sources built here must not outlive `reads`.
  auto with_system = [&](std::map<std::string, std::string, std::less<>> env) {
    ProxySource s = EnvOnly(std::move(env));
    s.system = [&reads] {
      ++reads;
      SystemProxySettings sys;
      sys.config.http_proxy = "127.0.0.1:7890";
      sys.config.https_proxy = "127.0.0.1:7890";
      sys.config.no_proxy = "*.corp";
      sys.exclude_simple = true;
      return sys;
    };
    return s;
  };
  // NO_PROXY alone does not count as an explicit proxy, so the system proxy applies and both
  // bypass lists are in force: skip.example comes from the environment, wiki.corp from the
  // system's "*.corp", and intranet is direct because it has no dot.
  ProxySource s = with_system({{"NO_PROXY", "skip.example"}});
  EXPECT_EQ(Route(s, "https://api.example.com/"), "http://127.0.0.1:7890");
  EXPECT_EQ(Route(s, "https://intranet/"), "direct");
  EXPECT_EQ(Route(s, "https://wiki.corp/"), "direct");
  EXPECT_EQ(Route(s, "https://skip.example/"), "direct");
  EXPECT_TRUE(ConfiguredProxyAddress(s, "127.0.0.1:7890"));
  EXPECT_FALSE(ConfiguredProxyAddress(s, "127.0.0.1:7891"));
  EXPECT_EQ(ConfigurationStatus(s).source, "system");
  EXPECT_THAT(HTTPSProxyEnvironment(s),
              ElementsAre("HTTPS_PROXY=127.0.0.1:7890", "https_proxy=127.0.0.1:7890",
                          "NO_PROXY=skip.example,.corp", "no_proxy=skip.example,.corp",
                          "ALL_PROXY=", "all_proxy="));

  // Blanks only do not make a proxy explicit.
  EXPECT_EQ(Route(with_system({{"HTTPS_PROXY", "   "}}), "https://api.example.com/"),
            "http://127.0.0.1:7890");

  // An explicit HTTP proxy alone leaves https direct and the system unread.
  reads = 0;
  // Being explicit is decided for the whole set of variables, not per scheme: HTTP_PROXY alone
  // also keeps https URLs away from the system proxy.
  ProxySource http_only = with_system({{"HTTP_PROXY", "http://10.0.0.9:3128"}});
  EXPECT_EQ(Route(http_only, "https://api.example.com/"), "direct");
  EXPECT_EQ(Route(http_only, "http://api.example.com/"), "http://10.0.0.9:3128");
  EXPECT_EQ(ConfigurationStatus(http_only).source, "environment");
  EXPECT_THAT(HTTPSProxyEnvironment(http_only),
              ElementsAre("HTTPS_PROXY=", "https_proxy=", "NO_PROXY=", "no_proxy=", "ALL_PROXY=",
                          "all_proxy="));
  // Covers all the calls since the reset: routing, status and the child environment must each
  // settle on the environment without asking the reader.
  EXPECT_EQ(reads, 0);
}

TEST(ProxyTest, ConfiguredProxyAddressMatchesHostAndDefaultPort) {
  // The host comparison ignores case and the trailing dot, and a missing port comes from the
  // scheme: socks5 gives 1080, so port 80 does not match.
  ProxySource s =
      EnvOnly({{"HTTPS_PROXY", "socks5://Proxy.Example."}, {"HTTP_PROXY", "[::1]:3128"}});
  EXPECT_TRUE(ConfiguredProxyAddress(s, "proxy.example:1080"));
  EXPECT_FALSE(ConfiguredProxyAddress(s, "proxy.example:80"));
  EXPECT_TRUE(ConfiguredProxyAddress(s, "[::1]:3128"));
  EXPECT_FALSE(ConfiguredProxyAddress(s, "no-port"));
  ProxyStatus direct = ConfigurationStatus(EnvOnly({}));
  EXPECT_EQ(direct.source, "direct");
  EXPECT_FALSE(direct.auto_config);
}

TEST(ProxyTest, NodeEnvironmentReplacesProxyVariables) {
  ProxySource none = EnvOnly({});
  EXPECT_THAT(NodeProxyEnvironment(none, {"PATH=/bin", "Http_Proxy=x", "all_proxy=socks5://z"},
                                   "https://api.example.com/v1"),
              ElementsAre("PATH=/bin", "HTTP_PROXY=http://x", "http_proxy=http://x", "HTTPS_PROXY=",
                          "https_proxy=", "NO_PROXY=localhost,127.0.0.1,::1,[::1],api.example.com",
                          "no_proxy=localhost,127.0.0.1,::1,[::1],api.example.com",
                          "ALL_PROXY=", "all_proxy=", "NODE_USE_ENV_PROXY=1"));

  auto out = NodeProxyEnvironment(
      none, {"HTTPS_PROXY=http://p:1", "no_proxy=a.example, * ", "NODE_USE_ENV_PROXY=0"},
      "https://api.example.com/");
  // One "*" entry replaces the whole list, since nothing else in it could matter; a
  // NODE_USE_ENV_PROXY that the child already has is kept.
  EXPECT_THAT(out, ::testing::Contains("NO_PROXY=*"));
  EXPECT_THAT(out, ::testing::Contains("NODE_USE_ENV_PROXY=0"));

  // A target that the proxy serves is not added to the list; an IPv6 host
  // is added in both forms when it connects directly.
  auto proxied = NodeProxyEnvironment(none, {"HTTPS_PROXY=p:1"}, "https://api.example.com/");
  EXPECT_THAT(proxied, ::testing::Contains("NO_PROXY=localhost,127.0.0.1,::1,[::1]"));
  // fd00::5 lies inside the child's own fd00::/8, so the target is direct; the child's entries
  // stay in front of the added ones.
  auto v6 = NodeProxyEnvironment(none, {"HTTPS_PROXY=p:1", "NO_PROXY=fd00::/8"},
                                 "https://[fd00::5]:8443/");
  EXPECT_THAT(
      v6, ::testing::Contains("NO_PROXY=fd00::/8,localhost,127.0.0.1,::1,[::1],fd00::5,[fd00::5]"));
}

// An environment that changes while decisions are kept: each change is
// announced, as whatever changes the settings must do.
struct ChangingEnv {
  // Shared, so that a lookup already copied into a ProxySource still sees later calls of Set.
  std::shared_ptr<std::map<std::string, std::string, std::less<>>> vars =
      std::make_shared<std::map<std::string, std::string, std::less<>>>();
  EnvLookup Lookup() const {
    return [vars = vars](std::string_view name) {
      auto it = vars->find(name);
      // An unset variable and an empty one read the same.
      return it == vars->end() ? std::string() : it->second;
    };
  }
  void Set(const std::string& name, const std::string& value) const {
    (*vars)[name] = value;
    // Must follow the write: announced earlier, a call in between could remember the old value
    // under the new generation. Without it the generation would not move and the kept decisions
    // would stay in use.
    NoteEnvChanged();
  }
};

TEST(ProxyDecisionsTest, AChangedSettingAppliesToTheNextCall) {
  ChangingEnv env;
  ProxySource source;
  source.env = env.Lookup();
  ProxyDecisions decisions(source);
  auto route = [&](std::string_view url) {
    auto r = decisions.Proxy(url);
    if (!r) return "error: " + r.error().Text();
    return r->value_or("direct");
  };

  // The same URL is asked again after each change, so the earlier answer is there to be wrongly
  // reused.
  EXPECT_EQ(route("https://api.example.com/v1/a"), "direct");
  env.Set("HTTPS_PROXY", "127.0.0.1:7890");
  EXPECT_EQ(route("https://api.example.com/v1/a"), "http://127.0.0.1:7890");
  env.Set("NO_PROXY", ".example.com");
  EXPECT_EQ(route("https://api.example.com/v1/a"), "direct");
  EXPECT_EQ(route("https://other.test/"), "http://127.0.0.1:7890");
  // The CGI refusal is a decision too, and it goes with its setting.
  env.Set("HTTP_PROXY", "http://p:1");
  env.Set("REQUEST_METHOD", "GET");
  EXPECT_THAT(route("http://a.b/"),
              ::testing::StartsWith("error: HTTP_PROXY is ignored inside a CGI request"));
  // An empty REQUEST_METHOD counts as not set, which lifts the refusal.
  env.Set("REQUEST_METHOD", "");
  EXPECT_EQ(route("http://a.b/"), "http://p:1");
}

TEST(ProxyDecisionsTest, SystemSettingsAreReadForEveryCall) {
  std::atomic<int> reads = 0;
  auto proxy = std::make_shared<std::string>("127.0.0.1:7890");
  ProxySource source = EnvOnly({});
  // Holds the shared string, so the change between the two calls reaches the reader. No
  // environment change is announced here; only reading the settings again can alter the route.
  source.system = [&reads, proxy] {
    ++reads;
    SystemProxySettings sys;
    sys.config.https_proxy = *proxy;
    return sys;
  };
  ProxyDecisions decisions(source);
  EXPECT_EQ(decisions.Proxy("https://api.example.com/")->value_or("direct"),
            "http://127.0.0.1:7890");
  *proxy = "";
  EXPECT_EQ(decisions.Proxy("https://api.example.com/")->value_or("direct"), "direct");
  // Two calls, two reads: the reader runs exactly once per call.
  EXPECT_EQ(reads.load(), 2);
}

}  // namespace
}  // namespace zolvex::desktopnet
