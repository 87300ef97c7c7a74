/*
 * Checks which URLs, hosts and addresses a target policy accepts, and the exact words it refuses
 * the others with. The policy tests build a FakeNames table and pass it with fixed settings
 * through PolicyWith, so the machine's own environment and resolver play no part. A validator or
 * resolver call then goes through PolicyRefusal, which turns its outcome into one string to
 * compare. The table also records the names it was asked for, which lets some tests show that a
 * refusal came before any lookup. A table must outlive the policies made from it, because their
 * lookup points back into it.
 */
#include "system/outbound/target_policy.h"

#include <gtest/gtest.h>

#include <map>

#include "base/kernel/app_error.h"
#include "system/outbound/errors.h"
#include "system/outbound/refusal_test_support.h"

namespace zolvex::outbound {
namespace {

// Names resolve only from this table; nothing here reaches a resolver or
// the network. Literal addresses never come this far.
struct FakeNames {
  // With no table given every lookup fails, so a test that still gets a policy answer shows that
  // no name had to be resolved.
  explicit FakeNames(std::map<std::string, std::vector<std::string>> t = {})
      : table(std::move(t)) {}
  std::map<std::string, std::vector<std::string>> table;
  // The hosts passed to the lookup, in call order with repeats kept. It is mutable because the
  // const Lookup() hands out a function that appends here.
  mutable std::vector<std::string> asked;

  // The returned function holds this object's address, not a copy. Every policy made from it
  // therefore writes to the same asked list, and calling it after the FakeNames is gone would read
  // freed memory.
  HostLookup Lookup() const {
    return [this](const Context&, std::string_view host) -> Result<std::vector<IpAddress>> {
      // Recorded before the table is searched, so names that fail to resolve are counted too.
      asked.emplace_back(host);
      // The match is exact: no trimming, lower-casing or dot removal happens here. A host the
      // policy failed to normalise would miss its entry and come back as a lookup failure.
      auto it = table.find(std::string(host));
      if (it == table.end())
        return Fail(Error::New("lookup " + std::string(host) + ": no such host"));
      std::vector<IpAddress> out;
      // Parse is dereferenced unchecked, so each table entry must be a valid address literal. The
      // order of the entries is kept.
      for (const std::string& a : it->second) out.push_back(*IpAddress::Parse(a));
      return out;
    };
  }
};

// The settings are copied into the policy, but names is only referred to. Pass a named FakeNames
// that lives as long as the policy, not a temporary.
TargetPolicy PolicyWith(const FakeNames& names,
                        std::map<std::string, std::string, std::less<>> env) {
  return TargetPolicy(FixedEnv(std::move(env)), names.Lookup());
}

// Gives an empty string for success, the bare message for a BadRequestError and "other: " plus the
// text for any other error. The prefix keeps a failed lookup or an ended context from passing as a
// policy refusal in a comparison.
std::string PolicyRefusal(const Status& s) {
  if (s) return "";
  const BadRequestError* bad = s.error().As<BadRequestError>();
  return bad ? bad->message : "other: " + s.error().Text();
}

// Drops the value and keeps the error, so validators that return a parse and checks that return a
// Status are compared in the same way.
template <class T>
std::string PolicyRefusal(const Result<T>& r) {
  // The explicit Status selects the overload above; passing the unexpected value alone would not
  // name a type to convert to.
  return r ? "" : PolicyRefusal(Status(std::unexpected(r.error())));
}

// Given when the name itself is local, such as "localhost" or "api.localhost". A loopback address
// written as a number gets kPrivateMessage instead, so the two texts tell which check refused.
const char kLocalMessage[] = "不允许访问本机或内网地址";
const char kLinkLocalMessage[] = "不允许访问链路本地、未指定或组播地址";

TEST(TargetPolicyTest, PrivateSwitchOffRefusesLocalTargets) {
  FakeNames names{{{"localhost", {"127.0.0.1"}}}};
  // Four spellings of the three words that turn the switch off; " No " needs both trimming and
  // case folding to count.
  for (std::string off : {" No ", "0", "FALSE", "no"}) {
    TargetPolicy p = PolicyWith(names, {{"ZADAVU_ALLOW_PRIVATE_UPSTREAMS", off}});
    EXPECT_EQ(PolicyRefusal(p.ValidateOutboundURL("http://10.0.0.5/")), kPrivateMessage) << off;
    EXPECT_EQ(PolicyRefusal(p.ValidateOutboundURL("http://localhost:11434/v1")), kLocalMessage);
    // This name is not in the table. Getting the local-name message and not a lookup failure shows
    // that the name is judged before its resolution matters.
    EXPECT_EQ(PolicyRefusal(p.ValidateOutboundURL("http://api.localhost/")), kLocalMessage);
    EXPECT_EQ(PolicyRefusal(p.ValidateOutboundURL("http://[::ffff:127.0.0.1]/")), kPrivateMessage);
    EXPECT_EQ(PolicyRefusal(p.ValidateOutboundURL("http://[fd00::1]/")), kPrivateMessage);
  }
  // Other values leave private upstreams on.
  for (std::string on : {"", "1", "yes", "off"}) {
    TargetPolicy p = PolicyWith(names, {{"ZADAVU_ALLOW_PRIVATE_UPSTREAMS", on}});
    EXPECT_TRUE(p.ValidateOutboundURL("http://10.0.0.5/")) << on;
    EXPECT_TRUE(p.ValidateOutboundURL("http://localhost:11434/v1")) << on;
  }
  // A refusal is an invalid request for the HTTP layer.
  TargetPolicy off = PolicyWith(names, {{"ZADAVU_ALLOW_PRIVATE_UPSTREAMS", "no"}});
  auto refused = off.ValidateOutboundURL("http://10.0.0.5/");
  ASSERT_FALSE(refused);
  // The refusal has to carry an application error as well as its message, since the reason is read
  // from there.
  ASSERT_NE(FindAppError(refused.error()), nullptr);
  EXPECT_EQ(FindAppError(refused.error())->reason, "invalid_argument");
}

// IPv6 forms that carry an IPv4 address are judged by that address, both in
// the address classes and through the policy (no address here is ever
// connected to).
TEST(TargetPolicyTest, EmbeddedIPv4AddressesAreClassifiedByTheirIPv4Address) {
  struct Case {
    const char* address;
    const char* message;  // under the switch off; "" for allowed
  } cases[] = {
      {"64:ff9b::a00:1", kPrivateMessage},        // NAT64 of 10.0.0.1
      {"64:ff9b::7f00:1", kPrivateMessage},       // 127.0.0.1
      {"64:ff9b::a9fe:a9fe", kLinkLocalMessage},  // 169.254.169.254
      {"2002:c0a8:0101::1", kPrivateMessage},     // 6to4 of 192.168.1.1
      {"2002:a9fe:a9fe::", kLinkLocalMessage},    // 169.254.169.254
      {"2002::", kLinkLocalMessage},              // 0.0.0.0
      {"::10.1.2.3", kPrivateMessage},            // IPv4-compatible
      {"::169.254.169.254", kLinkLocalMessage},
      {"::1", kPrivateMessage},   // still IPv6 loopback
      {"::", kLinkLocalMessage},  // still unspecified
      {"64:ff9b::808:808", ""},   // 8.8.8.8
      {"2002:0808:0808::1", ""},
      {"2606:4700::1111", ""},
  };
  FakeNames names;
  TargetPolicy off = PolicyWith(names, {{"ZADAVU_ALLOW_PRIVATE_UPSTREAMS", "no"}});
  for (const Case& c : cases) {
    IpAddress ip = *IpAddress::Parse(c.address);
    // "h.example" is neither a local name nor on an allow-list, so the address alone decides the
    // result.
    EXPECT_EQ(PolicyRefusal(off.CheckAddresses(TargetKind::kOutbound, "h.example",
                                               std::vector<IpAddress>{ip})),
              c.message)
        << c.address;
    // An IPv6 literal needs brackets in a URL. The table is empty, so a literal mistaken for a
    // name would show up as an "other:" result.
    std::string url = std::string("https://[") + c.address + "]/";
    EXPECT_EQ(PolicyRefusal(off.ValidateOutboundURL(url)), c.message) << url;
  }
  EXPECT_TRUE(IpAddress::Parse("64:ff9b::a00:1")->IsPrivate());
  EXPECT_TRUE(IpAddress::Parse("64:ff9b::7f00:1")->IsLoopback());
  EXPECT_TRUE(BlockedCustomRelayIP(*IpAddress::Parse("64:ff9b::6440:1")));  // 100.64.0.1
  EXPECT_TRUE(LocalUpstreamIP(*IpAddress::Parse("2002:0a00:0001::")));
  // The written form is the address as given.
  EXPECT_EQ(IpAddress::Parse("64:ff9b::a00:1")->ToString(), "64:ff9b::a00:1");
}

// The list carries spaces, capitals, a final dot and a blank item between two commas. The listed
// hosts still match because list and URL host are both brought to the same form: " GPU.lan. " and
// "Gpu.Lan." both become "gpu.lan".
TEST(TargetPolicyTest, AllowListReopensChosenHosts) {
  FakeNames names{{{"localhost", {"127.0.0.1"}}, {"gpu.lan", {"192.168.1.9"}}}};
  TargetPolicy p =
      PolicyWith(names, {{"ZADAVU_ALLOW_PRIVATE_UPSTREAMS", "no"},
                         {"ZADAVU_ALLOWED_PRIVATE_UPSTREAM_HOSTS", " GPU.lan. ,,LocalHost"}});
  EXPECT_TRUE(p.ValidateOutboundURL("http://gpu.lan/"));
  EXPECT_TRUE(p.ValidateOutboundURL("http://Gpu.Lan./v1"));
  // Being listed lifts the refusal of the local name as well as that of the loopback address it
  // resolves to.
  EXPECT_TRUE(p.ValidateOutboundURL("http://localhost:8080/"));
  // The list opens only the hosts on it; the switch stays off for other private targets.
  EXPECT_EQ(PolicyRefusal(p.ValidateOutboundURL("http://10.0.0.5/")), kPrivateMessage);
  EXPECT_TRUE(p.AllowedPrivateUpstreamHost("gpu.lan"));
  EXPECT_FALSE(p.AllowedPrivateUpstreamHost(""));
}

// The third setting lists the very address and name under test, which shows that the allow-list
// reopens private targets but not the link-local class.
TEST(TargetPolicyTest, LinkLocalAndSpecialAddressesAreRefusedUnderEverySetting) {
  FakeNames names{{{"metadata.internal", {"169.254.169.254"}}}};
  const std::map<std::string, std::string, std::less<>> settings[] = {
      {},
      {{"ZADAVU_ALLOW_PRIVATE_UPSTREAMS", "no"}},
      {{"ZADAVU_ALLOW_PRIVATE_UPSTREAMS", "no"},
       {"ZADAVU_ALLOWED_PRIVATE_UPSTREAM_HOSTS", "169.254.169.254,metadata.internal"}},
  };
  for (const auto& env : settings) {
    TargetPolicy p = PolicyWith(names, env);
    Context ctx = Context::Background();
    for (std::string url :
         {"https://169.254.169.254/", "http://metadata.internal/latest", "http://0.0.0.0/",
          "http://[::]/", "http://224.0.0.1/", "http://[fe80::1]/", "http://[ff02::1]/"}) {
      EXPECT_EQ(PolicyRefusal(p.ValidateOutboundURLContext(ctx, url)), kLinkLocalMessage) << url;
      EXPECT_EQ(PolicyRefusal(p.ValidatePublicHTTPSURLContext(ctx, url)),
                url.starts_with("https") || p.PrivateUpstreamsAllowed(ParseURL(url)->host)
                    ? kLinkLocalMessage
                    : "媒体地址需要安全的 HTTPS 链接")
          << url;
      // The relay follows the same order with its own words for plain HTTP, so moving its address
      // check ahead of the scheme check would fail here.
      EXPECT_EQ(PolicyRefusal(p.ValidateCustomRelayURL(url)),
                url.starts_with("https") || p.PrivateUpstreamsAllowed(ParseURL(url)->host)
                    ? kLinkLocalMessage
                    : "自定义渠道 HTTP 仅允许访问已配置的可信上游主机")
          << url;
    }
    // Tried with HTTPS only, because the strict policy refuses plain HTTP under every setting and
    // would never reach the address.
    EXPECT_EQ(PolicyRefusal(p.ValidateStrictPublicHTTPSURLContext(ctx, "https://169.254.169.254/")),
              kLinkLocalMessage);
  }
}

TEST(TargetPolicyTest, UrlFormIsCheckedBeforeResolving) {
  FakeNames names{{{"api.example.com", {"93.184.216.34"}}}};
  TargetPolicy p = PolicyWith(names, {});
  struct Case {
    std::string url;
    std::string want;
  };
  // An "@" with nothing before it still counts as credentials, and port 99999 is over the limit of
  // 65535. The last two cases are accepted: outer spaces are trimmed, a fragment is allowed here,
  // and the path may hold a space and non-ASCII text.
  const Case cases[] = {
      {"ftp://api.example.com/", "外部服务地址只支持 http/https"},
      {"http://user:pw@api.example.com/", "外部服务地址不允许包含认证信息"},
      {"http://@api.example.com/", "外部服务地址不允许包含认证信息"},
      {"http:///path", "外部服务地址无效"},
      {"not a url", "外部服务地址无效"},
      {"http://api.example.com:99999/", "外部服务地址无效"},
      {"http://bad%2Fhost/", "外部服务地址无效"},
      // Registered names RFC 3986 allows but no host name can carry.
      {"http://exa$mple.com/", "外部服务地址无效"},
      {"http://a,b.example/", "外部服务地址无效"},
      {"http://a(b).example/", "外部服务地址无效"},
      {"http://a;b=c.example/", "外部服务地址无效"},
      {"http://a%25b.example/", "外部服务地址无效"},
      {"http://[v1.x]/", "外部服务地址无效"},
      {"  HTTPS://API.Example.COM./v1?x=1#frag  ", ""},
      {"http://api.example.com/视频 1.mp4", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PolicyRefusal(p.ValidateOutboundURL(c.url)), c.want) << c.url;
  }
  // The host was looked up lower-cased and without its trailing dot; the
  // malformed ones never reached the resolver.
  EXPECT_EQ(names.asked.front(), "api.example.com");
  for (const std::string& asked : names.asked) EXPECT_EQ(asked, "api.example.com");
}

// In the mixed answer the public address comes first and the private one second, so a check that
// stopped at the first address would let it through. With the switch off, one private address
// refuses the whole host.
TEST(TargetPolicyTest, ResolutionFailuresAndMixedAnswers) {
  FakeNames names{{{"mixed.example", {"93.184.216.34", "10.1.1.1"}}, {"empty.example", {}}}};
  TargetPolicy on = PolicyWith(names, {});
  TargetPolicy off = PolicyWith(names, {{"ZADAVU_ALLOW_PRIVATE_UPSTREAMS", "false"}});
  EXPECT_TRUE(on.ValidateOutboundURL("https://mixed.example/"));
  EXPECT_EQ(PolicyRefusal(off.ValidateOutboundURL("https://mixed.example/")), kPrivateMessage);
  // An answer without addresses is a refusal with its own words, not a failed lookup.
  EXPECT_EQ(PolicyRefusal(on.ValidateOutboundURL("https://empty.example/")),
            "外部服务域名没有可用地址");

  auto missing = on.ValidateOutboundURL("https://missing.example/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "外部服务域名解析失败");
  // The two error types must stay apart: a name that could not be resolved is not reported as an
  // invalid request.
  EXPECT_NE(missing.error().As<DNSResolutionError>(), nullptr);
  EXPECT_EQ(missing.error().As<BadRequestError>(), nullptr);
  // The resolver's own detail stays reachable.
  ASSERT_NE(missing.error().Cause(), nullptr);
  EXPECT_EQ(missing.error().Cause()->Text(), "lookup missing.example: no such host");

  // "localhost" that does not resolve still means this machine while
  // private upstreams are allowed.
  FakeNames none;
  TargetPolicy bare = PolicyWith(none, {});
  auto local = bare.Resolve(Context::Background(), TargetKind::kOutbound, "localhost");
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, std::vector<IpAddress>{IpAddress::V4(127, 0, 0, 1)});
}

// A lookup's host is normalised (trimmed, lower case, one final dot off)
// before it is looked up and checked; a name that normalises into another
// form that ends with a dot is judged as that form would be.
TEST(TargetPolicyTest, LookupsJudgeTheNormalisedHost) {
  FakeNames names{{{"localhost.", {"127.0.0.1"}},
                   {"gpu.lan", {"192.168.1.9"}},
                   {"gpu.lan.", {"192.168.1.9"}},
                   {"api.example", {"93.184.216.34"}}}};
  TargetPolicy off = PolicyWith(names, {{"ZADAVU_ALLOW_PRIVATE_UPSTREAMS", "no"},
                                        {"ZADAVU_ALLOWED_PRIVATE_UPSTREAM_HOSTS", "gpu.lan"}});
  TargetPolicy on = PolicyWith(names, {});
  struct Case {
    const char* host;
    TargetKind kind;
    const TargetPolicy* policy;
    std::string refusal;  // "" when allowed
  };
  // One final dot is removed before the lookup, so "localhost.." is looked up as "localhost.",
  // which is why the table holds dotted keys. That form is still judged as localhost, and
  // "gpu.lan.." still matches the listed "gpu.lan". The strict row uses the policy with the switch
  // on and is refused all the same.
  const Case cases[] = {
      {"LocalHost.", TargetKind::kOutbound, &off, kLocalMessage},
      {"localhost..", TargetKind::kOutbound, &off, kLocalMessage},
      {"localhost..", TargetKind::kOutbound, &on, ""},
      {" GPU.lan. ", TargetKind::kOutbound, &off, ""},
      {"gpu.lan..", TargetKind::kOutbound, &off, ""},
      {"gpu.lan", TargetKind::kStrictPublic, &on, kPrivateMessage},
      {"API.example.", TargetKind::kOutbound, &off, ""},
      {"API.example.", TargetKind::kStrictPublic, &off, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = c.policy->Resolve(Context::Background(), c.kind, c.host);
    EXPECT_EQ(PolicyRefusal(got), c.refusal);
  }
}

TEST(TargetPolicyTest, EndedContextWinsOverPolicyMessages) {
  FakeNames names;
  TargetPolicy p = PolicyWith(names, {});
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  // The literal address needs no lookup, yet the call must still notice that the context has
  // ended.
  auto r = p.ValidateOutboundURLContext(ctx, "http://10.0.0.5/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrCanceled));
  // A lookup that fails because the context ended is not a DNS error.
  HostLookup slow = [](const Context& c, std::string_view) -> Result<std::vector<IpAddress>> {
    // Reads the error without testing for one, so this lookup may only be called with a context
    // that has already ended.
    return Fail(c.Err().error());
  };
  TargetPolicy q(FixedEnv({}), slow);
  auto late = q.ValidateOutboundURLContext(ctx, "http://example.org/");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kErrCanceled));
  EXPECT_EQ(late.error().As<DNSResolutionError>(), nullptr);
}

TEST(TargetPolicyTest, PublicAndRelayPolicies) {
  FakeNames names{{{"cdn.example", {"93.184.216.34"}}, {"doc.example", {"192.0.2.10"}}}};
  TargetPolicy on = PolicyWith(names, {});
  TargetPolicy off = PolicyWith(names, {{"ZADAVU_ALLOW_PRIVATE_UPSTREAMS", "no"}});
  Context ctx = Context::Background();

  // Media: plain http only while private upstreams are allowed.
  EXPECT_TRUE(on.ValidatePublicHTTPSURLContext(ctx, "http://cdn.example/a.png"));
  EXPECT_EQ(PolicyRefusal(off.ValidatePublicHTTPSURLContext(ctx, "http://cdn.example/a.png")),
            "媒体地址需要安全的 HTTPS 链接");
  // A fragment is refused with the same words as a missing HTTPS, even though this URL is HTTPS
  // and the switch is on.
  EXPECT_EQ(PolicyRefusal(on.ValidatePublicHTTPSURLContext(ctx, "https://cdn.example/a.png#x")),
            "媒体地址需要安全的 HTTPS 链接");
  EXPECT_EQ(PolicyRefusal(off.ValidatePublicHTTPSURLContext(ctx, "https://doc.example/")),
            "媒体地址不允许访问内网或保留地址");
  // The marker turns the general validator into the media one.
  EXPECT_EQ(
      PolicyRefusal(off.ValidateOutboundURLContext(WithPublicHTTPS(ctx), "http://cdn.example/")),
      "媒体地址需要安全的 HTTPS 链接");

  // Strict: never private, never plain http, special-purpose ranges refused.
  EXPECT_EQ(PolicyRefusal(on.ValidateStrictPublicHTTPSURLContext(ctx, "https://10.1.2.3/")),
            kPrivateMessage);
  EXPECT_EQ(PolicyRefusal(on.ValidateStrictPublicHTTPSURLContext(ctx, "https://100.64.1.1/")),
            "外部资源地址不允许访问内网或保留地址");
  EXPECT_EQ(PolicyRefusal(on.ValidateStrictPublicHTTPSURLContext(ctx, "http://cdn.example/")),
            "外部资源地址需要安全的 HTTPS 链接");
  EXPECT_TRUE(on.ValidateStrictPublicHTTPSURLContext(ctx, "https://cdn.example/icon.png"));

  // Relay.
  EXPECT_TRUE(on.ValidateCustomRelayURL("https://doc.example/v1"));
  EXPECT_EQ(PolicyRefusal(off.ValidateCustomRelayURL("https://doc.example/v1")),
            "不允许访问保留地址或特殊用途地址");
  EXPECT_EQ(PolicyRefusal(off.ValidateCustomRelayURL("http://cdn.example/v1")),
            "自定义渠道 HTTP 仅允许访问已配置的可信上游主机");
  EXPECT_EQ(PolicyRefusal(on.ValidateCustomRelayURL("https://cdn.example/v1#frag")),
            "自定义渠道地址不允许包含片段");
  EXPECT_EQ(PolicyRefusal(on.ValidateCustomRelayURL("https://u@cdn.example/v1")),
            "自定义渠道地址不允许包含认证信息");
  EXPECT_EQ(PolicyRefusal(on.ValidateCustomRelayURL("wss://cdn.example/v1")),
            "自定义渠道地址只支持 http/https");
  // Without a scheme the URL counts as invalid, not as one with an unsupported scheme.
  EXPECT_EQ(PolicyRefusal(on.ValidateCustomRelayURL("cdn.example/v1")), "自定义渠道地址无效");
  std::string base = "https://cdn.example/";
  // The base has 20 characters, so 4076 letters bring the URL to exactly 4096, the longest
  // accepted; one more makes 4097 and is refused.
  std::string exact = base + std::string(4096 - base.size(), 'a');
  EXPECT_TRUE(on.ValidateCustomRelayURL(exact));
  EXPECT_EQ(PolicyRefusal(on.ValidateCustomRelayURL(exact + "a")), "自定义渠道地址过长");
}

// An address spelled otherwise ("127.1", one decimal, hexadecimal or octal
// number) is that address to every policy, found without asking for a
// name; the check without a lookup refuses with the same words and lets
// names pass.
TEST(TargetPolicyTest, NumericSpellingsAreTheirAddressesWithoutALookup) {
  const char kReserved[] = "外部资源地址不允许访问内网或保留地址";
  struct Case {
    std::string host, want;
  } cases[] = {
      {"127.1", kPrivateMessage},
      {"2130706433", kPrivateMessage},
      {"0x7f000001", kPrivateMessage},
      {"017700000001", kPrivateMessage},
      {"0x7F.0.0.1", kPrivateMessage},
      {"10.1", kPrivateMessage},
      {"3232235777", kPrivateMessage},
      {"100.64.0.1", kReserved},
      {"1681915905", kReserved},
      {"198.18.0.1", kReserved},
      {"240.0.0.1", kReserved},
      {"0xf0000001", kReserved},
      {"0xa9fea9fe", kLinkLocalMessage},
      {"0", kLinkLocalMessage},
      {"localhost", kLocalMessage},
      {"Updates.LOCALHOST.", kLocalMessage},
      // What the resolver's IDNA mapping makes of them.
      {"１２７.０.０.１", kPrivateMessage},
      {"127。0。0。1", kPrivateMessage},
      {"127．0．0．1", kPrivateMessage},
      {"①②⑦.⓪.⓪.①", kPrivateMessage},
      {"０ｘ７ｆ０００００１", kPrivateMessage},
      {"２４０.0.0.1", kReserved},
      {"ｌｏｃａｌｈｏｓｔ", kLocalMessage},
      {"a.ＬＯＣＡＬＨＯＳＴ。", kLocalMessage},
      {"９３.１８４.２１６.３４", ""},
      {"93.184.216.34", ""},
      {"1572395042", ""},
      {"update.example", ""},
      {"münchen.example", ""},
  };
  FakeNames names;
  TargetPolicy p = PolicyWith(names, {});
  for (const Case& c : cases) {
    EXPECT_EQ(PolicyRefusal(p.CheckHostWithoutLookup(TargetKind::kStrictPublic, c.host)), c.want)
        << c.host;
    // These two are real names and the table is empty, so Resolve would fail on the lookup and not
    // give the empty result expected of the check without one.
    if (c.host == "update.example" || c.host == "münchen.example") continue;
    auto resolved = p.Resolve(Context::Background(), TargetKind::kStrictPublic, c.host);
    EXPECT_EQ(PolicyRefusal(resolved), c.want) << c.host;
  }
  // Only the name went to the resolver, and only through Resolve.
  EXPECT_TRUE(names.asked.empty());
  EXPECT_EQ(PolicyRefusal(p.CheckHostWithoutLookup(TargetKind::kStrictPublic, "")),
            "外部服务域名无效");
  // The general policy allows private upstreams by default, so there only
  // the link-local class is refused, whatever the spelling.
  EXPECT_EQ(PolicyRefusal(p.CheckHostWithoutLookup(TargetKind::kOutbound, "2130706433")), "");
  EXPECT_EQ(PolicyRefusal(p.CheckHostWithoutLookup(TargetKind::kOutbound, "0xa9fea9fe")),
            kLinkLocalMessage);
}

// Names are read as libcurl's IDNA step reads them: compatibility forms
// folded, real internationalised names in their ASCII form, ASCII names
// only normalised, and text the mapping refuses left as it was.
TEST(TargetPolicyTest, HostsAreReadAsTheResolverReadsThem) {
  // The ideographic full stops turn into dots, and one final dot is dropped even when it follows
  // mapped text. A name already in its "xn--" form comes back unchanged, so mapping a result again
  // is harmless.
  struct Case {
    std::string host, read;
  } cases[] = {
      {"１２７.０.０.１", "127.0.0.1"},
      {"①②⑦.⓪.⓪.①", "127.0.0.1"},
      {"127。0。0。1.", "127.0.0.1"},
      {"ｌｏｃａｌｈｏｓｔ", "localhost"},
      {"münchen.example", "xn--mnchen-3ya.example"},
      {"更新.例子", "xn--efv01a.xn--fsqu00a"},
      {" Update.Example. ", "update.example"},
      {"xn--mnchen-3ya.example", "xn--mnchen-3ya.example"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolverHostName(c.host), c.read) << c.host;
}

TEST(TargetPolicyTest, HostAllowsLocalHttpOnlyForLocalServers) {
  FakeNames names{{{"nas.lan", {"192.168.1.5"}},
                   {"mixed.lan", {"192.168.1.5", "93.184.216.34"}},
                   {"cgnat.lan", {"100.64.0.7"}}}};
  TargetPolicy on = PolicyWith(names, {});
  Context ctx = Context::Background();
  EXPECT_TRUE(on.HostAllowsLocalHTTP(ctx, "nas.lan"));
  EXPECT_TRUE(on.HostAllowsLocalHTTP(ctx, "cgnat.lan"));
  EXPECT_TRUE(on.HostAllowsLocalHTTP(ctx, "127.0.0.1"));
  EXPECT_FALSE(on.HostAllowsLocalHTTP(ctx, "mixed.lan"));
  EXPECT_FALSE(on.HostAllowsLocalHTTP(ctx, "unknown.lan"));
  // The allow-list does not count here.
  TargetPolicy off = PolicyWith(names, {{"ZADAVU_ALLOW_PRIVATE_UPSTREAMS", "no"},
                                        {"ZADAVU_ALLOWED_PRIVATE_UPSTREAM_HOSTS", "nas.lan"}});
  // The host is listed and its address is private, so only the switch being off can make this
  // false.
  EXPECT_FALSE(off.HostAllowsLocalHTTP(ctx, "nas.lan"));
}

// The check without the parse refuses what the validation refuses, with the
// same words, under each kind of context.
TEST(TargetPolicyTest, CheckAgreesWithValidation) {
  FakeNames names{
      {{"api.example", {"203.0.113.7"}}, {"inside.example", {"10.1.2.3"}}, {"empty.example", {}}}};
  TargetPolicy off = PolicyWith(names, {{"ZADAVU_ALLOW_PRIVATE_UPSTREAMS", "no"}});
  TargetPolicy on = PolicyWith(names, {});
  const char* urls[] = {
      "http://api.example/v1",
      " https://api.example:8443/x?y=1 ",
      "ftp://api.example/",
      "http://u:p@api.example/",
      "not a url",
      "http:///path",
      "http://10.0.0.5/",
      "http://inside.example/",
      "http://localhost:11434/",
      "http://[fe80::1]/",
      "http://missing.example/",
      "http://empty.example/",
      "http://api.example/#f",
  };
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  // Two policies, three contexts and 13 URLs give 78 comparisons, covering form, scheme, lookup
  // and address refusals as well as an ended context.
  const Context contexts[] = {Context::Background(), WithPublicHTTPS(Context::Background()),
                              cancelled};
  for (const TargetPolicy* p : {&off, &on}) {
    for (const Context& ctx : contexts) {
      for (const char* url : urls) {
        Result<ParsedURL> validated = p->ValidateOutboundURLContext(ctx, url);
        Status checked = p->CheckOutboundURLContext(ctx, url);
        // Must stop the test on a mismatch, because error() below may only be read when both calls
        // failed.
        ASSERT_EQ(bool(checked), bool(validated)) << url;
        if (!validated) {
          // Only the text is compared, so a difference in error type alone would go unnoticed
          // here.
          EXPECT_EQ(checked.error().Text(), validated.error().Text()) << url;
        }
      }
    }
  }
}

// In these rows the blocking classes nest: what is special is also blocked for outbound, and what
// is blocked for outbound is also blocked for the relay. The local class stands apart: it takes
// loopback, private and shared addresses but not link-local ones.
TEST(TargetPolicyTest, AddressClasses) {
  struct Case {
    std::string ip;
    bool special, outbound, relay, local;
  };
  const Case cases[] = {
      {"8.8.8.8", false, false, false, false},
      {"127.0.0.1", false, true, true, true},
      {"::1", false, true, true, true},
      {"10.0.0.1", false, true, true, true},
      {"172.31.255.255", false, true, true, true},
      {"172.32.0.1", false, false, false, false},
      {"192.168.0.1", false, true, true, true},
      {"fc00::1", false, true, true, true},
      {"100.64.0.1", false, false, true, true},
      {"198.18.0.1", false, false, true, false},
      {"2001:db8::1", false, false, true, false},
      {"240.0.0.1", false, false, true, false},
      {"::ffff:192.0.2.1", false, false, true, false},
      {"::ffff:10.0.0.1", false, true, true, true},
      {"169.254.1.1", true, true, true, false},
      {"224.0.0.251", true, true, true, false},
      {"0.0.0.0", true, true, true, false},
  };
  for (const Case& c : cases) {
    IpAddress ip = *IpAddress::Parse(c.ip);
    EXPECT_EQ(BlockedLinkLocalOrSpecialIP(ip), c.special) << c.ip;
    EXPECT_EQ(BlockedOutboundIP(ip), c.outbound) << c.ip;
    EXPECT_EQ(BlockedCustomRelayIP(ip), c.relay) << c.ip;
    EXPECT_EQ(LocalUpstreamIP(ip), c.local) << c.ip;
  }
  // An address that was never set falls into the class refused under every setting, so an
  // uninitialised value is not taken for a public one.
  EXPECT_TRUE(BlockedLinkLocalOrSpecialIP(IpAddress()));
}

}  // namespace
}  // namespace zolvex::outbound
