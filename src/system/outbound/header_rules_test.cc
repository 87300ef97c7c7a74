/*
 * Checks the header rules through their public functions, from list normalisation to the two text
 * forms and the changes made to a request. Refusals are compared by their exact message, which
 * also shows which check fired first. Limits are tried at the last accepted size and one step
 * beyond it.
 */
#include "system/outbound/header_rules.h"

#include <gtest/gtest.h>

#include "base/kernel/app_error.h"
#include "base/kernel/base64.h"
#include "system/outbound/errors.h"

namespace zolvex::outbound {
namespace {

using List = std::vector<OutboundHeader>;

// The refusal's message, or "" when the call succeeded or failed otherwise.
std::string ListRefusal(const Result<List>& r) {
  if (r) return "";
  const BadRequestError* bad = r.error().As<BadRequestError>();
  // The prefix makes an error of another kind fail the comparison and show its text in the test
  // output.
  return bad ? bad->message : "not a bad request: " + r.error().Text();
}

TEST(HeaderRulesTest, NormalizesNamesAndValues) {
  // The outer spaces go and the blank pair vanishes, while the tab inside a value survives.
  // User-Agent is not reserved, so it passes.
  auto r = NormalizeOutboundHeaders({{" x-api-key ", " secret "},
                                     {"", ""},
                                     {"X-TRACE-tenant", "blue\tgreen"},
                                     {"User-Agent", "mine/2"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(
      *r,
      (List{{"X-Api-Key", "secret"}, {"X-Trace-Tenant", "blue\tgreen"}, {"User-Agent", "mine/2"}}));
}

TEST(HeaderRulesTest, RefusesWithTheFirstFailingEntry) {
  struct Case {
    List headers;
    std::string want;
  };
  std::string name128(128, 'a');
  std::string quarter(4096 - 4, 'v');  // 4-byte name + this value = 4096
  // Four entries of 4 + 4092 bytes add up to 4 * 4096 = 16384, the largest total accepted.
  List exact_total = {{"Aaaa", quarter}, {"Bbbb", quarter}, {"Cccc", quarter}, {"Dddd", quarter}};
  List over_total = exact_total;
  // The last entry is now 5 + 4092 bytes. Its name and value are each within their own limits, so
  // the total of 16385 is what gets refused.
  over_total.back().name = "Ddddd";  // one byte more
  const Case cases[] = {
      {{{"x-foo", "1"}, {"X-Foo", "2"}}, "自定义请求头不能重复：X-Foo"},
      {{{"Authorization", "Bearer x"}}, "请求头 Authorization 由系统管理，不允许自定义"},
      {{{"x-doride-trace-id", "1"}}, "请求头 X-Doride-Trace-Id 由系统管理，不允许自定义"},
      {{{"X-Forwarded-For", "1"}}, "请求头 X-Forwarded-For 由系统管理，不允许自定义"},
      {{{"x-goog-api-key", "k"}}, "请求头 X-Goog-Api-Key 由系统管理，不允许自定义"},
      {{{"", "value"}}, "自定义请求头名称无效，请使用标准 HTTP Header 名称"},
      {{{"bad name", "v"}}, "自定义请求头名称无效，请使用标准 HTTP Header 名称"},
      {{{"X-Line", "a\nb"}}, "请求头 X-Line 的值包含非法控制字符"},
      {{{"X-Del", "a\x7f"}}, "请求头 X-Del 的值包含非法控制字符"},
      {{{name128 + "a", "v"}}, "单个自定义请求头名称或值过长"},
      {{{"X-Long", std::string(4097, 'v')}}, "单个自定义请求头名称或值过长"},
      {over_total, "自定义请求头总大小不能超过 16KB"},
      {List(33, OutboundHeader{}), "自定义请求头最多支持 32 项"},
  };
  for (const Case& c : cases) {
    auto r = NormalizeOutboundHeaders(c.headers);
    EXPECT_EQ(ListRefusal(r), c.want);
    // Guards r.error(), which has no error to give if a case is wrongly accepted; the comparison
    // above has then already failed.
    if (!r) {
      // The HTTP layer answers these as invalid requests.
      const AppError* app = FindAppError(r.error());
      ASSERT_NE(app, nullptr);
      EXPECT_EQ(app->status, 400);
      EXPECT_EQ(app->reason, "invalid_argument");
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
  // The accepted side of three limits: a 128-byte name, the exact total, and 32 entries, which
  // count even though they are blank.
  EXPECT_TRUE(NormalizeOutboundHeaders({{name128, "v"}}));
  EXPECT_TRUE(NormalizeOutboundHeaders(exact_total));
  EXPECT_TRUE(NormalizeOutboundHeaders(List(32, OutboundHeader{})));
}

TEST(HeaderRulesTest, ParsesTheStoredJsonForm) {
  // Covers keys in other cases, an unknown key, a null entry that disappears and a missing value
  // that becomes an empty string.
  auto r = ParseOutboundHeadersJSON(
      R"([{"NAME":"x-trace-tenant","Value":"blue","other":1},null,{"name":"X-B"}])");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (List{{"X-Trace-Tenant", "blue"}, {"X-B", ""}}));
  EXPECT_EQ(ParseOutboundHeadersJSON("  ")->size(), 0u);
  EXPECT_EQ(ParseOutboundHeadersJSON("null")->size(), 0u);

  // In turn: cut-off JSON, an object instead of an array, a name that is a number, and an entry
  // that is not an object.
  for (std::string_view damaged : {"{", R"({"name":"a"})", R"([{"name":1}])", "[1]"}) {
    auto bad = ParseOutboundHeadersJSON(damaged);
    ASSERT_FALSE(bad) << damaged;
    EXPECT_EQ(bad.error().Text(), "渠道自定义请求头配置损坏");
    EXPECT_EQ(bad.error().As<BadRequestError>(), nullptr);
  }
  // Valid JSON with a refused header is the user's fault, not damage.
  EXPECT_EQ(ListRefusal(ParseOutboundHeadersJSON(R"([{"name":"Cookie","value":"a"}])")),
            "请求头 Cookie 由系统管理，不允许自定义");
}

TEST(HeaderRulesTest, DecodesTheRelayForm) {
  // Pads to a multiple of four, as the relay form requires; text that is already padded stays as
  // it is.
  auto encode = [](std::string_view json) {
    std::string b = Base64Encode(json);
    while (b.size() % 4 != 0) b.push_back('=');
    return b;
  };
  auto r = DecodeRelayOutboundHeaders(encode(R"([{"name":"x-a","value":"1"}])"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (List{{"X-A", "1"}}));
  EXPECT_EQ(DecodeRelayOutboundHeaders(encode("[]"))->size(), 0u);
  EXPECT_EQ(DecodeRelayOutboundHeaders("")->size(), 0u);
  // Eleven characters are no multiple of four, so this fails at the length check.
  EXPECT_EQ(ListRefusal(DecodeRelayOutboundHeaders("not base64!")), "自定义请求头编码无效");
  EXPECT_EQ(ListRefusal(DecodeRelayOutboundHeaders(encode("{}"))), "自定义请求头格式无效");
  // One byte over the limit. The length is also wrong for base64, so the message proves that the
  // size check runs first.
  EXPECT_EQ(ListRefusal(DecodeRelayOutboundHeaders(std::string(33793, 'A'))),
            "自定义请求头配置过大");
}

TEST(HeaderRulesTest, AppliesHeadersAndTheDefaultUserAgent) {
  HttpRequest req;
  ApplyDefaultOutboundHeaders(&req);
  EXPECT_EQ(req.headers.Get("user-agent"), kDefaultUserAgent);

  HttpRequest own;
  // Written in lower case to show that the default is withheld whatever the case of the existing
  // name.
  own.headers.Add("user-agent", "caller/1");
  own.headers.Add("x-a", "old1");
  own.headers.Add("X-A", "old2");
  ApplyDefaultOutboundHeaders(&own);
  EXPECT_EQ(own.headers.Get("User-Agent"), "caller/1");
  ApplyOutboundHeaders(&own, {{"x-a", "new"}, {"User-Agent", "custom/3"}});
  // Both earlier values, added under different cases, have given way to the single new one.
  EXPECT_EQ(own.headers.Values("X-A"), std::vector<std::string>{"new"});
  EXPECT_EQ(own.headers.Get("User-Agent"), "custom/3");
  ApplyOutboundHeaders(nullptr, {{"x-a", "1"}});
  ApplyDefaultOutboundHeaders(nullptr);
}

}  // namespace
}  // namespace zolvex::outbound
