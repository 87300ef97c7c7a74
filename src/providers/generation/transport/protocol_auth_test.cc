/*
 * Runs the drivers through ApplyProtocolAuth with a fake clock and compares the resulting headers,
 * URLs and error texts exactly. Since the time is fixed, the AWS and TC3 signatures can be checked
 * against literal values, and the JWT signature is recomputed from the token's own bytes. The
 * built-in ApplyAuth, the canonical query and the video credential query are called directly. Most
 * cases differ from one another in the manifest fields, above all in whether secret_field names
 * the secret key.
 */
#include "providers/generation/transport/protocol_auth.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/base64.h"
#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/testing/fake_clock.h"
#include "providers/generation/transport/auth.h"
#include "providers/generation/transport/video_delivery.h"
#include "system/outbound/request_signing.h"

namespace zolvex::generation {
namespace {

Config Keys(std::string api_key, std::string secret_key, std::string base = "") {
  Config c;
  c.api_key = std::move(api_key);
  c.secret_key = std::move(secret_key);
  c.base_url = std::move(base);
  return c;
}

// The other manifest fields stay empty. A test that wants the secret key used must set
// secret_field, or the API key is taken in its place.
protocol::ManifestAuth Driver(std::string type) {
  protocol::ManifestAuth a;
  a.type = std::move(type);
  return a;
}

ProviderRequest Get(std::string url) {
  ProviderRequest r;
  r.http.url = std::move(url);
  return r;
}

// The built-in formats are matched exactly, unlike driver names: "Claude" and " gemini" fall
// through to the bearer header.
TEST(ApplyAuthTest, HeadersByApiFormat) {
  struct Case {
    const char* format;
    const char* header;
    const char* value;
  } cases[] = {
      {"claude", "x-api-key", "k"},
      {"gemini", "x-goog-api-key", "k"},
      {"Claude", "Authorization", "Bearer k"},
      {" gemini", "Authorization", "Bearer k"},
      {"", "Authorization", "Bearer k"},
  };
  for (const Case& c : cases) {
    outbound::HttpRequest req;
    // The stale value shows that the bearer rows replace the header; a second value would break
    // the size check below.
    req.headers.Set("Authorization", "old");
    Config config = Keys("k", "");
    config.api_format = c.format;
    ApplyAuth(&req, config);
    EXPECT_EQ(req.headers.Get(c.header), c.value) << c.format;
    EXPECT_EQ(req.headers.Values(c.header).size(), 1u);
  }
  // An empty key still produces the x-api-key header, beside the version.
  outbound::HttpRequest claude;
  Config config = Keys("", "");
  config.api_format = "claude";
  ApplyAuth(&claude, config);
  EXPECT_EQ(claude.headers.Get("anthropic-version"), "2023-06-01");
  EXPECT_TRUE(claude.headers.Has("x-api-key"));
  // A null request must be tolerated; the test passes by not crashing.
  ApplyAuth(nullptr, config);
}

TEST(ProtocolAuthTest, HeaderDrivers) {
  testing::FakeClock clock;
  struct Case {
    const char* type;
    const char* header;
    const char* prefix;
    const char* want_header;
    const char* want_value;
  } cases[] = {
      {"bearer", "", "", "Authorization", "Bearer ak"},
      {" Bearer ", "", "Token ", "Authorization", "Token ak"},
      {"header", "X-Key", "p-", "X-Key", "p-ak"},
      {"gemini", "", "ignored", "X-Goog-Api-Key", "ak"},
      {"anthropic", "", "", "X-Api-Key", "ak"},
      {"kling-jwt", "", "", "Authorization", "Bearer ak"},  // no secret: a ready token
  };
  // The key is configured as " ak " and expected as "ak" in each row, so trimming is covered along
  // with the header name and prefix. The "gemini" row shows its prefix being left out.
  for (const Case& c : cases) {
    ProviderRequest req = Get("https://p.example/v1");
    protocol::ManifestAuth auth = Driver(c.type);
    auth.header = c.header;
    auth.prefix = c.prefix;
    // Points the secret at the blank secret_key. Otherwise the API key would serve as the secret,
    // and a signed token would replace the plain "Bearer ak".
    if (std::string(c.type) == "kling-jwt") auth.secret_field = "secretKey";
    ASSERT_TRUE(ApplyProtocolAuth(req, Keys(" ak ", ""), auth, clock)) << c.type;
    EXPECT_EQ(req.http.headers.Get(c.want_header), c.want_value) << c.type;
  }
}

// "API-KEY" is a known driver that lacks a header name, while "api_key" with an underscore is no
// driver at all. The two volcengine rows show the order of the checks: credentials first, then the
// service.
TEST(ProtocolAuthTest, RefusedSettings) {
  testing::FakeClock clock;
  struct Case {
    const char* type;
    Config config;
    const char* error;
  } cases[] = {
      {"API-KEY", Keys("ak", ""), "插件 header 鉴权缺少 header 名称"},
      {"query", Keys("ak", ""), "插件 query 鉴权缺少参数名"},
      {"oauth2", Keys("ak", ""), "插件声明了尚未启用的鉴权驱动 oauth2"},
      {"api_key", Keys("ak", ""), "插件声明了尚未启用的鉴权驱动 api_key"},
      {"jwt-hs256", Keys("", ""),
       "JWT HS256 鉴权需要 Access Key 和 Secret Key（或已签名的 Bearer Token）"},
      {"volcengine-v4", Keys("ak", ""), "火山引擎 V4 鉴权需要 Access Key 和 Secret Key"},
      {"volcengine-v4", Keys("ak", "sk"), "火山引擎 V4 鉴权缺少 service"},
      {"tc3", Keys("ak", ""), "腾讯云 TC3 鉴权需要 SecretId 和 SecretKey"},
      {"aws-sigv4", Keys("", "sk"), "AWS SigV4 鉴权需要 Access Key ID 和 Secret Access Key"},
  };
  for (const Case& c : cases) {
    ProviderRequest req = Get("https://p.example/v1");
    protocol::ManifestAuth auth = Driver(c.type);
    // With "secret" selected, the blank secret_key reaches the driver as an empty secret. The jwt
    // row needs no such help, as both of its keys are blank.
    if (std::string(c.type) != "jwt-hs256") auth.secret_field = "secret";
    Status s = ApplyProtocolAuth(req, c.config, auth, clock);
    ASSERT_FALSE(s) << c.type;
    EXPECT_EQ(s.error().Text(), c.error);
    // A refused request must not carry a half-made signature.
    EXPECT_FALSE(req.http.headers.Has("Authorization")) << c.type;
  }
}

TEST(ProtocolAuthTest, CredentialFieldSelection) {
  Config c = Keys(" api ", " sec ");
  for (const char* f : {"secretKey", "Secret_Key", "SECRET", " secret "}) {
    EXPECT_EQ(ProtocolCredentialField(f, c), "sec") << f;
  }
  // A name that is not one of the three secret spellings selects the API key, the empty name
  // included.
  for (const char* f : {"apiKey", "token", ""}) EXPECT_EQ(ProtocolCredentialField(f, c), "api");
}

TEST(ProtocolAuthTest, QueryDriverReplacesAndSorts) {
  testing::FakeClock clock;
  ProviderRequest req = Get("https://p.example/v1/x?z=1&key=old&a=b+c&key=older#frag");
  protocol::ManifestAuth auth = Driver("query");
  // `query` is empty, so the name comes from `field`, trimmed to "key".
  auth.field = " key ";
  ASSERT_TRUE(ApplyProtocolAuth(req, Keys("new key", ""), auth, clock));
  // Both old "key" pairs are gone and the new one is sorted between "a" and "z". "b+c" is decoded
  // to a blank and encoded back to '+', and the fragment stays at the end.
  EXPECT_EQ(req.http.url, "https://p.example/v1/x?a=b+c&key=new+key&z=1#frag");
}

TEST(ProtocolAuthTest, VideoDeliveryRecordsCredentialsAndKeepsTheRawQuery) {
  testing::FakeClock clock;
  ProviderRequest req = Get("https://cdn.example/v.mp4?sig=a%2Fb&token=old&x=1");
  // This context value turns on the video path; the same driver without it would re-sort the
  // query.
  req.ctx = WithVideoDelivery(Context::Background(), kVideoDeliveryIdleTimeout);
  protocol::ManifestAuth auth = Driver("query");
  auth.query = "token";
  auth.prefix = "P";
  ASSERT_TRUE(ApplyProtocolAuth(req, Keys("ak", "sk", "https://api.example"), auth, clock));
  // "token" is replaced in its own place, and "%2F" in the signature parameter keeps its spelling.
  EXPECT_EQ(req.http.url, "https://cdn.example/v.mp4?sig=a%2Fb&token=Pak&x=1");
  VideoProviderCredentials set = VideoCredentialsFromContext(req.ctx);
  EXPECT_EQ(set.origin, "https://api.example");
  // In order: the primary key, its prefixed form, and the secret. The last is "ak" and not "sk"
  // because secret_field is unset.
  EXPECT_EQ(set.values, (std::vector<std::string>{"ak", "Pak", "ak"}));

  // Without a driver nothing is recorded.
  ProviderRequest plain = Get("https://cdn.example/v.mp4");
  // Derives from the earlier context, so the video mark stays while the recorded set is emptied.
  // An empty result can then only mean that this call recorded nothing.
  plain.ctx = req.ctx.WithValue(VideoProviderCredentials{});
  ASSERT_TRUE(ApplyProtocolAuth(plain, Keys("ak", ""), Driver(""), clock));
  EXPECT_TRUE(VideoCredentialsFromContext(plain.ctx).values.empty());
  EXPECT_EQ(plain.http.headers.Get("Authorization"), "Bearer ak");
}

TEST(ProtocolAuthTest, BasicAndAnthropicVersion) {
  testing::FakeClock clock;
  ProviderRequest req = Get("https://p.example/");
  ASSERT_TRUE(ApplyProtocolAuth(req, Keys("ak", "sk"), Driver("basic"), clock));
  // secret_field is unset, so the API key fills both the user and the password position.
  EXPECT_EQ(req.http.headers.Get("Authorization"), "Basic " + Base64Encode("ak:ak"));

  ProviderRequest anthropic = Get("https://p.example/");
  // Set in lower case and read back in canonical case: the driver must find it under either
  // spelling and add no second value.
  anthropic.http.headers.Set("anthropic-version", "2024-01-01");
  ASSERT_TRUE(ApplyProtocolAuth(anthropic, Keys("ak", ""), Driver("anthropic"), clock));
  EXPECT_EQ(anthropic.http.headers.Values("Anthropic-Version"),
            std::vector<std::string>{"2024-01-01"});
}

TEST(AWSV4Test, CanonicalQuery) {
  // get-vanilla-query-order-value: sorted by name, then value.
  EXPECT_EQ(AWSV4CanonicalQuery("Param1=value2&Param1=value1"), "Param1=value1&Param1=value2");
  // '+' is decoded to a blank and leaves as "%20", "%7E" becomes the unreserved '~', and "c"
  // without a value gains its '='.
  EXPECT_EQ(AWSV4CanonicalQuery("b=x+y&a=%7E&c"), "a=~&b=x%20y&c=");
}

TEST(AWSV4Test, SignsABedrockRequest) {
  testing::FakeClock clock;  // 2026-01-02 03:04:05 UTC
  ProviderRequest req;
  req.http.method = "POST";
  req.http.url =
      "https://bedrock-runtime.us-east-1.amazonaws.com/model/anthropic.claude-3:0/invoke"
      "?b=2&b=1&a=x%20y";
  req.http.body = R"({"prompt":"hi"})";
  req.http.headers.Set("Content-Type", "application/json");
  // Missing from the expected SignedHeaders, whereas X-Custom is listed there; its run of blanks
  // exercises the folding of header values that Signature Version 4 prescribes.
  req.http.headers.Set("User-Agent", "zolvex");
  req.http.headers.Set("X-Custom", "a   b");
  protocol::ManifestAuth auth = Driver("aws-sigv4");
  auth.secret_field = "secret";
  ASSERT_TRUE(ApplyProtocolAuth(req, Keys("AKID", "SECRET"), auth, clock));
  // The signature depends on method, path, sorted query, signed headers, body hash and clock, so a
  // change in how any of them is canonicalised shows up here.
  EXPECT_EQ(req.http.headers.Get("Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKID/20260102/us-east-1/bedrock/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-custom, "
            "Signature=80d4f3f28842f7ce9d9a4a172f0090a54338deb35d553b1d00e57d8eef209f42");
  EXPECT_EQ(req.http.headers.Get("X-Amz-Date"), "20260102T030405Z");
  // The query goes out as it was signed.
  EXPECT_TRUE(req.http.url.ends_with("/invoke?a=x%20y&b=1&b=2")) << req.http.url;
}

// The accepted rows cover the default service and an upper-case host with a port. The refused ones
// are a label that does not start with the longer service name, a host of one label, and a match
// on the last label, which has no label after it.
TEST(AWSV4Test, RegionInference) {
  testing::FakeClock clock;
  struct Case {
    const char* url;
    const char* service;
    const char* scope_end;  // nullptr: refused
  } cases[] = {
      {"https://bedrock-runtime.eu-west-3.amazonaws.com/x", "", "/eu-west-3/bedrock/aws4_request"},
      {"https://BEDROCK-agent.ap-south-1.amazonaws.com:443/x", "bedrock-agent",
       "/ap-south-1/bedrock-agent/aws4_request"},
      {"https://bedrock-runtime.us-east-1.amazonaws.com/x", "bedrock-agent", nullptr},
      {"https://localhost/x", "", nullptr},
      {"https://api.bedrock/x", "", nullptr},
  };
  for (const Case& c : cases) {
    ProviderRequest req = Get(c.url);
    protocol::ManifestAuth auth = Driver("aws-sigv4");
    auth.service = c.service;
    auth.secret_field = "secret";
    Status s = ApplyProtocolAuth(req, Keys("AKID", "SECRET"), auth, clock);
    if (!c.scope_end) {
      ASSERT_FALSE(s) << c.url;
      EXPECT_EQ(s.error().Text(),
                "AWS SigV4 鉴权无法从 Base URL 推断 region，请使用包含区域的 Bedrock Runtime 地址");
      continue;
    }
    ASSERT_TRUE(s) << c.url;
    // The scope stands inside the Credential part, so finding this text proves both the inferred
    // region and the service.
    EXPECT_NE(req.http.headers.Get("Authorization").find(c.scope_end), std::string::npos)
        << req.http.headers.Get("Authorization");
  }
}

TEST(TC3Test, TencentWalkthroughSignature) {
  // This instant is 16:44:25 UTC on 2019-02-25 but already the 26th in China, so the expected
  // scope also pins that the date is taken in UTC.
  testing::FakeClock clock(std::chrono::system_clock::from_time_t(1551113065));
  ProviderRequest req;
  req.http.method = "POST";
  req.http.url = "https://cvm.tencentcloudapi.com/";
  req.http.headers.Set("Content-Type", "application/json; charset=utf-8");
  req.http.body =
      R"({"Limit": 1, "Filters": [{"Values": ["\u672a\u547d\u540d"], "Name": "instance-name"}]})";
  protocol::ManifestAuth auth = Driver("tc3");
  auth.service = "cvm";
  auth.secret_field = "secret";
  ASSERT_TRUE(ApplyProtocolAuth(
      req, Keys("AKIDz8krbsJ5yKBZQpn74WFkmLPx3EXAMPLE", "Gu4r6hREGApq02yv19foEAPJ2RIWQRRG"), auth,
      clock));
  EXPECT_EQ(req.http.headers.Get("Authorization"),
            "TC3-HMAC-SHA256 Credential=AKKNm5dvagJ4bHFUHxj68BXvbSIe6QUUQFXR/3409-33-68/dkc/"
            "tc3_request, SignedHeaders=content-type;host, "
            "Signature=72e494ea809ad7a8c8f7a4507b9bddcbaa8e581f516e8da2f66e2c5a96525168");
  EXPECT_EQ(req.http.headers.Get("X-TC-Timestamp"), "1551113065");
  EXPECT_FALSE(req.http.headers.Has("X-TC-Region"));

  // The URL has no path and the request no Content-Type, so the fallbacks apply. The region is
  // sent trimmed.
  ProviderRequest bare = Get("https://hunyuan.tencentcloudapi.com");
  auth.region = " ap-guangzhou ";
  ASSERT_TRUE(ApplyProtocolAuth(bare, Keys("id", "key"), auth, clock));
  EXPECT_EQ(bare.http.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(bare.http.headers.Get("X-TC-Region"), "ap-guangzhou");
}

TEST(JWTTest, TokenShapeLifetimeAndSignature) {
  testing::FakeClock clock;
  ProviderRequest req = Get("https://p.example/");
  protocol::ManifestAuth auth = Driver("jwt-hs256");
  auth.secret_field = "secret";
  ASSERT_TRUE(ApplyProtocolAuth(req, Keys("ak", "sk"), auth, clock));
  std::string value = req.http.headers.Get("Authorization");
  ASSERT_TRUE(value.starts_with("Bearer eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.")) << value;
  // Skips the seven characters of "Bearer ".
  std::string token = value.substr(7);
  size_t second = token.rfind('.');
  size_t first = token.find('.');
  // The claims lie between the two dots; base64url text contains none of its own.
  auto claims = Base64Decode(token.substr(first + 1, second - first - 1), Base64Alphabet::kUrl);
  ASSERT_TRUE(claims);
  auto parsed = ParseJsonObject(*claims);
  ASSERT_TRUE(parsed);
  // exp is now + 1800 and nbf is now - 5, which makes 1805 whatever the clock says.
  EXPECT_EQ(parsed->at("exp").as_int64() - parsed->at("nbf").as_int64(), 1805);
  EXPECT_EQ(parsed->at("iss").as_string(), "ak");
  EXPECT_TRUE(claims->starts_with("{\"exp\":"));
  EXPECT_EQ(
      token.substr(second + 1),
      Base64Encode(outbound::HmacSha256("sk", token.substr(0, second)), Base64Alphabet::kUrl));

  // With the secret field blank the API key is both access and signing key.
  ProviderRequest same = Get("https://p.example/");
  ASSERT_TRUE(ApplyProtocolAuth(same, Keys("ak", ""), Driver("kling-jwt"), clock));
  EXPECT_TRUE(same.http.headers.Get("Authorization").starts_with("Bearer eyJ"));
}

// Providers check the claims as they decode them, but a signature over
// other bytes would be another token: the claims keep their order and
// escaping.
TEST(JWTTest, ClaimsKeepTheirBytes) {
  testing::FakeClock clock;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  ProviderRequest req = Get("https://p.example/");
  protocol::ManifestAuth auth = Driver("jwt-hs256");
  auth.secret_field = "secret";
  // A quote, slash, angle brackets and UTF-8 bytes in the key: the expected claims escape the
  // quote alone, and the outer blanks are trimmed before the issuer is written.
  ASSERT_TRUE(ApplyProtocolAuth(req, Keys(" a\"k</>\xe4\xb8\xad ", "sk"), auth, clock));
  std::string token = req.http.headers.Get("Authorization").substr(7);
  size_t first = token.find('.');
  auto claims =
      Base64Decode(token.substr(first + 1, token.rfind('.') - first - 1), Base64Alphabet::kUrl);
  ASSERT_TRUE(claims);
  // Compared as one string, since parsing would hide a change in member order or escaping.
  EXPECT_EQ(*claims, "{\"exp\":" + std::to_string(now + 1800) +
                         ",\"iss\":\"a\\\"k</>\xe4\xb8\xad\",\"nbf\":" + std::to_string(now - 5) +
                         "}");
}

TEST(VolcengineV4Test, SignsWithTheDefaultRegion) {
  testing::FakeClock clock;
  // No path is given, so "/" is what enters the canonical request. The bare request has no content
  // type either, which is why the signed list holds just the host and the two headers the signer
  // adds.
  ProviderRequest req = Get("https://visual.volcengineapi.com?Action=CVProcess&Version=2022-08-31");
  protocol::ManifestAuth auth = Driver("volcengine-v4");
  auth.service = "cv";
  auth.secret_field = "secret";
  ASSERT_TRUE(ApplyProtocolAuth(req, Keys("AK", "SK"), auth, clock));
  std::string value = req.http.headers.Get("Authorization");
  EXPECT_TRUE(
      value.starts_with("HMAC-SHA256 Credential=AK/20260102/cn-north-1/cv/request, "
                        "SignedHeaders=host;x-content-sha256;x-date, Signature="))
      << value;
  EXPECT_EQ(req.http.headers.Get("X-Date"), "20260102T030405Z");
}

// The first "k" is replaced where it stands and the second dropped, while "%2F", the bare "b" and
// the lower-case "%7e" keep their bytes. Without an old pair the new one goes last, after '?' or
// '&' as the URL needs.
TEST(VideoCredentialQueryTest, ReplacesOrAppendsOnlyThatPair) {
  EXPECT_EQ(SetVideoCredentialQuery("https://h/v?a=%2F&k=1&b&k=2#f", "k", "x y"),
            "https://h/v?a=%2F&k=x+y&b#f");
  EXPECT_EQ(SetVideoCredentialQuery("https://h/v", "k", "v"), "https://h/v?k=v");
  EXPECT_EQ(SetVideoCredentialQuery("https://h/v?z=%7e", "k", "v"), "https://h/v?z=%7e&k=v");
}

}  // namespace
}  // namespace zolvex::generation
