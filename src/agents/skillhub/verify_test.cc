#include "agents/skillhub/verify.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agents/skillhub/market_test_support.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/json.h"

namespace zolvex::skillhub {
namespace {

Release BaseRelease() {
  Release r = SampleRelease();
  r.review = ReviewSummary{"2026-01-01T00:00:00Z",
                           2,
                           "",
                           "",
                           "",
                           std::vector<ReviewTrial>{{"s", "t", "v", "m", "ok", "now"}}};
  return r;
}

std::string Verdict(const Release& r, std::map<std::string, std::string, std::less<>> env) {
  Status s = VerifyRelease(r, FixedEnv(std::move(env)));
  return s ? "accepted" : s.error().Text();
}

TEST(VerifyRelease, WithoutKeysSignaturesAreRequiredByTheWordTrueInAnyCase) {
  const Release r = BaseRelease();
  EXPECT_EQ(Verdict(r, {}), "accepted");
  for (const char* word : {"true", "TRUE", "True", " true\n"}) {
    EXPECT_EQ(Verdict(r, {{kEnvZolvexSkillhubRequireSignature, word}}), "尚未配置技能市场验签公钥")
        << word;
  }
  for (const char* other : {"", "1", "yes", "false", "truthy"}) {
    EXPECT_EQ(Verdict(r, {{kEnvZolvexSkillhubRequireSignature, other}}), "accepted") << other;
  }
}

TEST(VerifyRelease, RefusesEveryFaultOfKeysAndAttestations) {
  TestSigner signer;
  const std::string keys = signer.KeySet();
  const Release base = BaseRelease();
  const Release good = signer.Signed(base);
  ASSERT_EQ(Verdict(good, {{kEnvZolvexSkillhubTrustedKeys, keys}}), "accepted");

  struct Case {
    std::string name;
    Release release;
    std::string keys;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"empty key set", good, "{}", "技能市场验签公钥配置无效"});
  cases.push_back({"key set not an object", good, "[1]", "技能市场验签公钥配置无效"});
  cases.push_back({"key set not JSON", good, "k1=abc", "技能市场验签公钥配置无效"});
  cases.push_back({"unsigned", base, keys, "技能版本缺少可信签名"});
  Release lower = good;
  lower.attestation->algorithm = "ed25519";
  cases.push_back({"algorithm case", lower, keys, "技能版本缺少可信签名"});
  Release unknown = good;
  unknown.attestation->key_id = "k2";
  cases.push_back({"unknown key id", unknown, keys, "技能版本的签名密钥不受信任"});
  for (size_t n : {31u, 33u}) {
    cases.push_back({"key of " + std::to_string(n) + " bytes", good,
                     "{\"k1\":\"" + PaddedBase64(std::string(n, 'k')) + "\"}",
                     "技能版本的签名密钥不受信任"});
  }
  Release bad_payload = good;
  bad_payload.attestation->payload = "***";
  cases.push_back({"payload not Base64", bad_payload, keys, "技能版本签名内容无效"});
  Release forged = good;
  forged.attestation->signature = PaddedBase64(std::string(64, '\x01'));
  cases.push_back({"forged signature", forged, keys, "技能版本签名校验失败"});
  Release short_sig = good;
  short_sig.attestation->signature = PaddedBase64(signer.Sign("x").substr(0, 63));
  cases.push_back({"short signature", short_sig, keys, "技能版本签名校验失败"});
  TestSigner other;
  cases.push_back({"another signer", other.Signed(base), keys, "技能版本签名校验失败"});

  Release digest_changed = base;
  digest_changed.archive_sha256 = std::string(64, 'd');
  Release swapped = good;
  swapped.attestation = signer.AttestPayload(ReleaseJsonText(digest_changed));
  cases.push_back({"other archive digest", swapped, keys, "技能版本内容与签名不符"});
  Release tags_payload = base;
  tags_payload.tags = std::vector<std::string>{};
  boost::json::object with_tags = ToJson(tags_payload).as_object();
  with_tags["tags"] = boost::json::array();
  Release tags_signed = base;
  tags_signed.attestation = signer.AttestPayload(WriteJson(with_tags));
  cases.push_back({"empty tags only in payload", tags_signed, keys, "技能版本内容与签名不符"});
  Release no_review = base;
  no_review.review.reset();
  Release review_signed = base;
  review_signed.attestation = signer.AttestPayload(ReleaseJsonText(no_review));
  cases.push_back({"payload without review", review_signed, keys, "技能版本内容与签名不符"});
  Release nested = base;
  nested.attestation = Attestation{"Ed25519", "k1", "", ""};
  Release self_attested = base;
  self_attested.attestation = signer.AttestPayload(ReleaseJsonText(nested));
  cases.push_back({"payload with attestation", self_attested, keys, "技能签名内容无法读取"});
  Release not_json = base;
  not_json.attestation = signer.AttestPayload("not json");
  cases.push_back({"payload not JSON", not_json, keys, "技能签名内容无法读取"});

  for (const Case& c : cases) {
    EXPECT_EQ(Verdict(c.release, {{kEnvZolvexSkillhubTrustedKeys, c.keys}}), c.want) << c.name;
    // Each refusal is of one kind, so that the desktop can answer it.
    Status s = VerifyRelease(c.release, FixedEnv({{kEnvZolvexSkillhubTrustedKeys, c.keys}}));
    ASSERT_FALSE(s) << c.name;
    const bool keys_refused = c.want == "技能市场验签公钥配置无效";
    EXPECT_EQ(s.error().Is(kErrTrustedKeysInvalid), keys_refused) << c.name;
    EXPECT_EQ(s.error().Is(kErrReleaseUnverified), !keys_refused) << c.name;
  }
  Status required =
      VerifyRelease(BaseRelease(), FixedEnv({{kEnvZolvexSkillhubRequireSignature, "true"}}));
  ASSERT_FALSE(required);
  EXPECT_TRUE(required.error().Is(kErrTrustedKeysInvalid));
}

TEST(VerifyRelease, IgnoresCompatibilityKeyOrderAndLineBreaks) {
  TestSigner signer;
  Release base = BaseRelease();
  // The payload written with its keys reversed and spaced out.
  boost::json::object forward = ToJson(base).as_object();
  std::string reversed = "{\n";
  std::vector<std::pair<std::string, std::string>> members;
  for (const auto& m : forward) {
    members.emplace_back(std::string(m.key()), WriteJson(m.value()));
  }
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it != members.rbegin()) reversed += ",\n";
    reversed += "  \"" + it->first + "\" : " + it->second;
  }
  reversed += "\n}";
  Release delivered = base;
  delivered.compatibility = Compatibility{"unsupported", std::vector<std::string>{"x"}};
  delivered.attestation = signer.AttestPayload(reversed);
  std::string wrapped = delivered.attestation->payload;
  for (size_t at = 60; at < wrapped.size(); at += 61) wrapped.insert(at, "\n");
  delivered.attestation->payload = wrapped;
  EXPECT_EQ(Verdict(delivered, {{kEnvZolvexSkillhubTrustedKeys, signer.KeySet()}}), "accepted");

  // Several keys: the attestation's own id picks one.
  TestSigner second;
  const std::string two =
      "{\"k1\":\"" + signer.PublicKeyBase64() + "\",\"k2\":\"" + second.PublicKeyBase64() + "\"}";
  EXPECT_EQ(Verdict(second.Signed(base, "k2"), {{kEnvZolvexSkillhubTrustedKeys, two}}), "accepted");
  EXPECT_EQ(Verdict(second.Signed(base, "k1"), {{kEnvZolvexSkillhubTrustedKeys, two}}),
            "技能版本签名校验失败");
}

TEST(MarketRecords, TellAbsentListsFromEmptyOnesBothWays) {
  auto parsed = ParseReleaseJson(
      R"({"skillId":"s","releaseId":"r","requirements":[],"showcase":null,"archiveBytes":5,
          "files":[{"path":"SKILL.md","size":3}],"review":null})");
  ASSERT_TRUE(parsed) << parsed.error().Text();
  ASSERT_TRUE(parsed->requirements.has_value());
  EXPECT_TRUE(parsed->requirements->empty());
  EXPECT_FALSE(parsed->showcase.has_value());
  EXPECT_FALSE(parsed->tags.has_value());
  EXPECT_FALSE(parsed->review.has_value());
  EXPECT_EQ(parsed->archive_bytes, 5);
  EXPECT_EQ(parsed->files->at(0).size, 3);

  const std::string text = ReleaseJsonText(*parsed);
  EXPECT_NE(text.find(R"("requirements":[])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("showcase":null)"), std::string::npos) << text;
  EXPECT_EQ(text.find("tags"), std::string::npos) << text;
  EXPECT_EQ(text.find("review"), std::string::npos) << text;
  EXPECT_EQ(text.find("minClientVersion"), std::string::npos) << text;
  auto again = ParseReleaseJson(text);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == *parsed);

  EXPECT_FALSE(ParseReleaseJson(R"({"archiveBytes":"5"})"));
  EXPECT_FALSE(ParseReleaseJson(R"({"archiveBytes":1.5})"));
  EXPECT_FALSE(ParseReleaseJson(R"({"files":{}})"));
  EXPECT_FALSE(ParseReleaseJson(R"({"requirements":[1]})"));
  EXPECT_FALSE(ParseReleaseJson(R"([])"));
}

}  // namespace
}  // namespace zolvex::skillhub
