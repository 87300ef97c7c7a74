/*
 * Pins down the public file links built for a resource: their exact shape, what the signature
 * covers and which inputs are refused. The link cases take a record from Ready, a 32-byte key
 * source from Key and an environment from Base, and pass them with the fixed kExpiry to the link
 * functions; expected signatures come from SignPublic under the same key. One shared host policy
 * resolves names from a fixed answer, so no case depends on DNS.
 */
#include "library/resource/public_links.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/kernel/app_error.h"

namespace zolvex::resource {
namespace {

model::Resource Ready(std::string id) {
  model::Resource r;
  r.id = std::move(id);
  r.status = "ready";
  r.provider = "local";
  r.kind = "image";
  r.mime_type = "image/png";
  r.object_key = "users/u/image/2024/03/05/abc.png";
  return r;
}

// h.example resolves to a public address without asking any resolver.
const outbound::TargetPolicy& TestPolicy() {
  // Kept for the whole process and never deleted, since Base puts its address into each
  // LinkEnvironment.
  static const outbound::TargetPolicy* policy = new outbound::TargetPolicy(
      FixedEnv({}),
      [](const Context&, std::string_view) -> Result<std::vector<outbound::IpAddress>> {
        return std::vector<outbound::IpAddress>{*outbound::IpAddress::Parse("93.184.216.34")};
      });
  return *policy;
}

LinkEnvironment Base(std::string base) {
  return LinkEnvironment{FixedEnv({{"ZADAVU_PUBLIC_BASE_URL", std::move(base)}}), &TestPolicy()};
}

asset::SigningKeySource Key(char c = 'k') {
  return [c] { return Result<std::string>(std::string(32, c)); };
}

// A whole number of seconds, so the text in the link and the text handed to SignPublic are both
// 1900000000.
const TimePoint kExpiry = std::chrono::sys_seconds{std::chrono::seconds(1900000000)};

TEST(PublicLinksTest, LinkShapeUnderABasePath) {
  model::Resource r = Ready("R");
  auto link = DirectURL(&r, kExpiry, Key(), Base("https://h.example/media/"));
  ASSERT_TRUE(link) << link.error().Text();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      *link, m,
      std::regex(
          "https://h\\.example/media/api/public/resources/R/file/R\\.png\\?expires=1900000000"
          "&signature=([A-Za-z0-9_-]+)")))
      << *link;
  // 43 is the length of 32 bytes in unpadded base64url: 256 bits at 6 per character, rounded up.
  EXPECT_EQ(m[1].length(), 43);
  EXPECT_EQ(m[1].str(), *SignPublic("R", "1900000000", Key()));
  // The same inputs give the same link; another expiry another signature.
  EXPECT_EQ(*DirectURL(&r, kExpiry, Key(), Base("https://h.example/media/")), *link);
  EXPECT_NE(
      *DirectURL(&r, kExpiry + std::chrono::seconds(1), Key(), Base("https://h.example/media/")),
      *link);
}

TEST(PublicLinksTest, EscapesTheSegmentsAndSignsTheRawId) {
  model::Resource r = Ready("a b/ü");
  auto link = SignedPublicURL(&r, kExpiry, Key(), Base("https://h.example"));
  ASSERT_TRUE(link) << link.error().Text();
  // The slash inside the id becomes %2F, so the id stays one path segment; ü becomes its two UTF-8
  // bytes, %C3%BC.
  EXPECT_NE(link->find("/api/public/resources/a%20b%2F%C3%BC/file/a%20b%2F%C3%BC.png?"),
            std::string::npos)
      << *link;
  // The signature is taken over the id before escaping, so checking it needs the unescaped
  // segment.
  EXPECT_NE(link->find(*SignPublic("a b/ü", "1900000000", Key())), std::string::npos);
}

TEST(PublicLinksTest, BaseAddressRefusals) {
  model::Resource r = Ready("R");
  // A blank value counts as no setting at all, which is why two spaces get the message naming the
  // variable.
  struct Case {
    std::string base, message;
  } cases[] = {
      {"https://h.example/media/api/", "服务器访问地址请填写根地址，不要包含 /api"},
      {"https://h.example/media#x", "服务器访问地址不能包含查询参数或片段"},
      {"https://h.example/?a=1", "服务器访问地址不能包含查询参数或片段"},
      {"  ", "本地资源尚未配置上游可访问地址，请设置 ZADAVU_PUBLIC_BASE_URL"},
  };
  for (const auto& c : cases) {
    auto link = DirectURL(&r, kExpiry, Key(), Base(c.base));
    ASSERT_FALSE(link) << c.base;
    const AppError* e = FindAppError(link.error());
    ASSERT_TRUE(e) << c.base;
    EXPECT_EQ(e->status, 400);
    EXPECT_EQ(e->message, c.message) << c.base;
  }
  EXPECT_FALSE(DirectURL(&r, kExpiry, Key(), Base("ftp://h.example/")));
}

TEST(PublicLinksTest, StateProviderAndSchemeRules) {
  model::Resource r = Ready("R");
  r.status = "pending";
  EXPECT_EQ(DirectURL(&r, kExpiry, Key(), Base("https://h.example")).error().Text(),
            "资源尚未上传完成");
  r.status = "ready";
  r.provider = "s3";
  EXPECT_EQ(DirectURL(&r, kExpiry, Key(), Base("https://h.example")).error().Text(),
            "资源不在本地存储中");
  // The s3 record that DirectURL has just refused is accepted here, provided the base is HTTPS.
  EXPECT_TRUE(SignedHTTPSPublicURL(&r, kExpiry, Key(), Base("https://h.example")));
  EXPECT_EQ(SignedHTTPSPublicURL(&r, kExpiry, Key(), Base("http://h.example")).error().Text(),
            "私网或 HTTP S3 用于上游资源时，服务器公开访问地址必须使用 HTTPS");
  EXPECT_EQ(DirectURL(nullptr, kExpiry, Key(), Base("https://h.example")).error().Text(),
            "资源不存在");
  asset::SigningKeySource broken = [] { return Result<std::string>(Fail("no key")); };
  EXPECT_EQ(SignedPublicURL(&r, kExpiry, broken, Base("https://h.example")).error().Text(),
            "no key");
}

TEST(PublicLinksTest, LinkKeyIsDerivedNotTheWorkspaceKey) {
  asset::SigningKeySource workspace = Key('w');
  asset::SigningKeySource link = asset::LinkSigningKeySource(workspace);
  auto derived = link();
  ASSERT_TRUE(derived);
  EXPECT_EQ(derived->size(), 32u);
  EXPECT_NE(*derived, *workspace());
  // Asking twice must give the same bytes, or a link signed earlier would no longer match.
  EXPECT_EQ(*link(), *derived);
  EXPECT_NE(*SignPublic("R", "1", link), *SignPublic("R", "1", workspace));
}

}  // namespace
}  // namespace zolvex::resource
