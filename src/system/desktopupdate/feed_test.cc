// The signed feed: what a publisher's envelope must be for anything in it to
// count, the payload's rules, the allow-list and the order of mirrors.
#include "system/desktopupdate/feed.h"

#include <gtest/gtest.h>

#include "base/kernel/base64.h"
#include "system/desktopupdate/errors.h"
#include "system/desktopupdate/update_test_support.h"

namespace zolvex::desktopupdate {
namespace {

// Builds feed documents as JSON text and checks what the feed code makes of them. FeedTest signs a
// payload with its own TestPublisher and verifies it against that same key, so a test can spoil
// either the envelope or the payload and know which one caused the refusal. The later tests need
// no signature: they call the version, region, mirror order, key, address and JSON helpers
// directly.
const std::string kSha(64, 'a');
// Forty characters pass as a complete commit; the "abc" case further down is refused as
// incomplete.
const std::string kCommit(40, 'b');

// The allow-list the fixture verifies against. A listed host alone is not enough: /zolvex/ passes
// on update.example while /other/ is refused, and code.example is refused outside the account
// "maker".
UpdateHosts Hosts() {
  UpdateHosts h;
  h.update_mirror = "update.example";
  h.bucket = "bucket.cos.example-cloud.com";
  h.code_host = "code.example";
  h.code_asset_host = "assets.code.example";
  h.code_account = "maker";
  h.domestic_suffix = "example-cloud.com";
  return h;
}

// Both arguments are pasted in as raw JSON. urls_json must be a whole array, and extra lands after
// "size" inside the linux-amd64 entry, so it has to bring its own leading comma: ,"mirror":"x"
// gives "size":10,"mirror":"x".
std::string Schema2(std::string urls_json, std::string extra = "") {
  return R"({"schema":2,"version":"v1.1.0","commit":")" + kCommit +
         R"(","notes":"n","platforms":{"linux-amd64":{"urls":)" + urls_json + R"(,"sha256":")" +
         kSha + R"(","size":10)" + extra + "}}}";
}

class FeedTest : public ::testing::Test {
 protected:
  Result<VerifiedFeed> Verify(std::string_view document) {
    return VerifyEnvelope(document, publisher_.PublicKeyRaw(), Hosts());
  }
  // Signs exactly the bytes it is given, so the signature holds and a refusal comes from the
  // payload's content.
  Result<VerifiedFeed> VerifyPayload(std::string_view payload) {
    return Verify(publisher_.Envelope(payload));
  }
  TestPublisher publisher_;
};

TEST_F(FeedTest, AcceptsASignedPayloadWithKeysInAnyCase) {
  std::string payload = Schema2(R"(["https://update.example/zolvex/a.zip"])");
  std::string doc = publisher_.Envelope(payload);
  // Keys match without regard to case, and white space may follow.
  size_t at = doc.find("\"payload\"");
  // The quoted key is nine characters long. It stands outside the signed bytes, so changing its
  // case leaves the signature valid.
  doc.replace(at, 9, "\"PayLoad\"");
  auto feed = Verify(doc + " \n\t");
  ASSERT_TRUE(feed) << feed.error().Text();
  // The verified bytes must be the signed text itself, not JSON written out again from the parsed
  // value.
  EXPECT_EQ(feed->payload_bytes, payload);
  const PlatformArtifact& a = feed->payload.platforms.at("linux-amd64");
  EXPECT_EQ(a.url, "https://update.example/zolvex/a.zip");  // filled from urls
  EXPECT_EQ(a.size, 10);
}

TEST_F(FeedTest, RefusesEnvelopesThatAreNotExactlyOneSignedDocument) {
  std::string payload = Schema2(R"(["https://update.example/zolvex/a.zip"])");
  std::string good = publisher_.Envelope(payload);
  // Drops the closing brace and reopens the object for one more member; payload and signature stay
  // intact, so only the extra key can cause the refusal.
  std::string third_key = good.substr(0, good.size() - 1) + ",\"extra\":\"x\"}";
  std::string with_spaces = payload;
  // Puts a space after the first comma. The JSON value is the same but the bytes differ, which
  // shows that the signature covers bytes, not meaning.
  with_spaces.insert(with_spaces.find(',') + 1, " ");
  TestPublisher stranger;
  // Several cases carry a valid signature and must still fail: the empty payload is signed over
  // zero bytes, and the unknown key and schema 3 are signed as they stand.
  struct Case {
    std::string name, document;
  } cases[] = {
      {"third key", third_key},
      {"second value", good + "{}"},
      {"trailing garbage", good + " x"},
      {"payload one white-space byte off its signature", publisher_.Envelope(with_spaces, payload)},
      {"other key", stranger.Envelope(payload)},
      {"short signature", "{\"payload\":\"" + PaddedBase64(payload) + "\",\"signature\":\"" +
                              PaddedBase64("abc") + "\"}"},
      {"empty payload",
       "{\"payload\":\"\",\"signature\":\"" + PaddedBase64(publisher_.Sign("")) + "\"}"},
      {"unknown key inside the payload",
       publisher_.Envelope(
           Schema2(R"(["https://update.example/zolvex/a.zip"])", R"(,"mirror":"x")"))},
      {"schema 3", publisher_.Envelope(R"({"schema":3,"version":"v1.1.0","commit":")" + kCommit +
                                       R"(","platforms":{"x":{}}})")},
  };
  for (const Case& c : cases) {
    auto r = Verify(c.document);
    ASSERT_FALSE(r) << c.name;
    // Whatever the cause, the caller gets one error and the user one text, so a bad signature and
    // a malformed document look alike on the page.
    EXPECT_TRUE(r.error().Is(kErrFeedUnverified)) << c.name << ": " << r.error().Text();
    EXPECT_EQ(PublicError(r.error()), "更新文件损坏或被篡改。") << c.name;
  }
}

// These payloads are properly signed, so the refusal comes from a rule about their content, and
// its text reaches the user unchanged.
TEST_F(FeedTest, PayloadRulesGiveTheirOwnTexts) {
  struct Case {
    std::string name, payload, want;
  } cases[] = {
      {"off the allow-list", Schema2(R"(["https://evil.example/zolvex/a.zip"])"),
       "更新包域名不受信任"},
      {"outside the path prefix", Schema2(R"(["https://update.example/other/a.zip"])"),
       "更新包域名不受信任"},
      {"code host outside the account",
       Schema2(R"(["https://code.example/other/desktop/-/releases/download/a.zip"])"),
       "更新包域名不受信任"},
      {"same address twice with other spaces",
       Schema2(
           R"(["https://update.example/zolvex/a.zip", "  https://update.example/zolvex/a.zip "])"),
       "更新包地址重复"},
      {"query", Schema2(R"(["https://update.example/zolvex/a.zip?x=1"])"), "更新包地址无效"},
      {"user", Schema2(R"(["https://u@update.example/zolvex/a.zip"])"), "更新包地址无效"},
      {"fragment", Schema2(R"(["https://update.example/zolvex/a.zip#f"])"), "更新包地址无效"},
      {"http", Schema2(R"(["http://update.example/zolvex/a.zip"])"), "更新包地址无效"},
      {"schema 2 with url",
       Schema2(R"(["https://update.example/zolvex/a.zip"])", R"(,"url":"https://x.example/a")"),
       "更新包地址无效"},
      {"delta keyed by the same version",
       Schema2(R"(["https://update.example/zolvex/a.zip"])",
               R"(,"deltas":{"v1.1.0":{"urls":["https://update.example/zolvex/d.zip"],"sha256":")" +
                   kSha + R"(","size":5}})"),
       "更新版本号无效"},
      {"version", R"({"schema":1,"version":"1.1.0","commit":")" + kCommit + R"(","platforms":{}})",
       "更新版本号无效"},
      {"commit", R"({"schema":1,"version":"v1.1.0","commit":"abc","platforms":{}})",
       "更新提交信息不完整"},
      {"no platforms",
       R"({"schema":1,"version":"v1.1.0","commit":")" + kCommit + R"(","platforms":{}})",
       "更新未包含安装包"},
      {"schema 1 with url and urls",
       R"({"schema":1,"version":"v1.1.0","commit":")" + kCommit +
           R"(","platforms":{"linux-amd64":{"url":"https://a.example/x","urls":["https://a.example/y"],"sha256":")" +
           kSha + R"(","size":1}}})",
       "更新包地址无效"},
  };
  for (const Case& c : cases) {
    auto r = VerifyPayload(c.payload);
    ASSERT_FALSE(r) << c.name;
    // Guards against a payload rule being folded into the general unverified error, which would
    // hide its own text.
    EXPECT_FALSE(r.error().Is(kErrFeedUnverified)) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    EXPECT_EQ(PublicError(r.error()), c.want) << c.name;
  }
}

TEST_F(FeedTest, SizesAndDigestsOutsideTheirRangeAreCorrupted) {
  // The size is inserted without quotes to make it a JSON number. The host any.example is not in
  // Hosts(), yet the first expectation passes, so verification does not hold a schema 1 url to the
  // allow-list.
  auto with = [&](std::string size, std::string sha) {
    return R"({"schema":1,"version":"v1.1.0","commit":")" + kCommit +
           R"(","platforms":{"linux-amd64":{"url":"https://any.example/a.zip","sha256":")" + sha +
           R"(","size":)" + size + "}}}";
  };
  // 2147483648 is 2 to the power of 31, the largest size accepted here; one byte more is refused
  // below. It does not fit a signed 32-bit integer, so sizes need a wider type.
  EXPECT_TRUE(VerifyPayload(with("2147483648", kSha)));
  // The last two digests fail for different reasons: 63 digits are one too few, while 63 plus "g"
  // has the right length but is not hexadecimal.
  for (auto [size, sha] : {std::pair<std::string, std::string>{"2147483649", kSha},
                           {"0", kSha},
                           {"10", std::string(63, 'a')},
                           {"10", std::string(63, 'a') + "g"}}) {
    auto r = VerifyPayload(with(size, sha));
    ASSERT_FALSE(r) << size;
    EXPECT_TRUE(r.error().Is(kErrCorrupted)) << size << " " << r.error().Text();
  }
}

TEST_F(FeedTest, DeltasOfOlderAndUnparsedVersionsPass) {
  // v1.0.0 is older than the payload's v1.1.0. "nightly" has no order to compare, so it is let
  // through rather than refused; its address is padded to show that spaces are trimmed.
  std::string deltas =
      R"(,"deltas":{"v1.0.0":{"urls":["https://update.example/zolvex/d.zip"],"sha256":")" + kSha +
      R"(","size":5},"nightly":{"urls":[" https://update.example/zolvex/n.zip "],"sha256":")" +
      kSha + R"(","size":5}})";
  auto r = VerifyPayload(Schema2(R"(["https://update.example/zolvex/a.zip"])", deltas));
  ASSERT_TRUE(r) << r.error().Text();
  const auto& d = r->payload.platforms.at("linux-amd64").deltas;
  EXPECT_EQ(d.at("nightly").urls.front(), "https://update.example/zolvex/n.zip");
  // The conversion fills url from urls and leaves deltas empty, so a delta can be handled like a
  // full archive.
  PlatformArtifact as = d.at("v1.0.0").ToPlatformArtifact();
  EXPECT_EQ(as.url, "https://update.example/zolvex/d.zip");
  EXPECT_EQ(as.size, 5);
  EXPECT_TRUE(as.deltas.empty());
}

TEST_F(FeedTest, PlatformEntryMustExistForThisBuild) {
  auto r = VerifyPayload(Schema2(R"(["https://update.example/zolvex/a.zip"])"));
  ASSERT_TRUE(r);
  // The payload verifies without a windows-amd64 entry; the missing platform only shows when an
  // artifact is selected.
  auto win = SelectPlatformArtifact(r->payload, "windows-amd64", Hosts());
  ASSERT_FALSE(win);
  EXPECT_TRUE(win.error().Is(kErrNoPlatformArtifact));
  auto linux = SelectPlatformArtifact(r->payload, "linux-amd64", Hosts());
  ASSERT_TRUE(linux);
  // The url filled in from urls is the same address, and it must not appear twice among the
  // candidates.
  EXPECT_EQ(linux->CandidateURLs(),
            std::vector<std::string>{"https://update.example/zolvex/a.zip"});
}

// The two sides are not treated alike. An unparsed left version ("dev", or "v01.0.0" with its
// leading zero) counts as lower, while an unparsed right one ("1.0.0", or a number too big for 64
// bits) gives no result. Parts compare as numbers, so v1.10.0 is above v1.9.9.
TEST(StableVersionTest, ComparesOnlyStableVersions) {
  struct Case {
    std::string a, b;
    int want;
    bool ok;
  } cases[] = {
      {"dev", "v1.0.0", -1, true},
      {"v1.10.0", "v1.9.9", 1, true},
      {"v01.0.0", "v0.0.1", -1, true},
      {"v1.0.0", "v1.0.0", 0, true},
      {"v1.0.0", "1.0.0", 0, false},
      {"v2.0.0", "v1.99.99", 1, true},
      {"v1.0.0", "v99999999999999999999.0.0", 0, false},
  };
  for (const Case& c : cases) {
    auto r = CompareStable(c.a, c.b);
    ASSERT_EQ(r.has_value(), c.ok) << c.a << " " << c.b;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.a << " " << c.b;
    }
  }
  EXPECT_FALSE(ParseStableVersion("v1.0"));
  EXPECT_FALSE(ParseStableVersion("v1.0.0-rc1"));
  EXPECT_TRUE(ParseStableVersion(" v0.0.0 "));
  // A leading v is added and the part after "+" dropped only when a stable version remains.
  // Otherwise the text comes back whole: "0.4.0-rc1+614a0363" keeps its suffix.
  for (const auto& [running, want] : std::vector<std::pair<std::string, std::string>>{
           {"0.4.0+614a0363", "v0.4.0"},
           {"v0.4.0+614a0363", "v0.4.0"},
           {"0.4.0", "v0.4.0"},
           {" v1.2.3 ", "v1.2.3"},
           {"0.4.0-rc1+614a0363", "0.4.0-rc1+614a0363"},
           {"dev", "dev"},
           {"0.4+614a0363", "0.4+614a0363"},
       }) {
    EXPECT_EQ(ComparableRunningVersion(running), want) << running;
  }
}

TEST(RegionTest, MainlandChinaByLocaleOrZone) {
  auto env = [](std::map<std::string, std::string, std::less<>> m) { return FixedEnv(m); };
  // The list is read in order: zh_TW settles it before zh_CN is reached, whereas en_US in the next
  // case is passed over.
  EXPECT_FALSE(PreferDomesticSource("", "", env({{"LANGUAGE", "zh_TW:zh_CN"}, {"TZ", "UTC"}})));
  EXPECT_TRUE(
      PreferDomesticSource("", "", env({{"LANGUAGE", "en_US:zh_CN.UTF-8"}, {"TZ", "UTC"}})));
  EXPECT_FALSE(PreferDomesticSource("", "", env({{"TZ", "Asia/Taipei"}, {"LANG", "C"}})));
  // The leading colon and the zoneinfo path are stripped before the zone name is compared.
  EXPECT_TRUE(PreferDomesticSource("", "", env({{"TZ", ":/usr/share/zoneinfo/Asia/Shanghai"}})));
  // One signal is enough: the locale decides although the zone is in Europe.
  EXPECT_TRUE(PreferDomesticSource("zh-Hans", "Europe/Berlin"));
  EXPECT_TRUE(IsMainlandChinaZone("China Standard Time"));
  EXPECT_TRUE(IsMainlandChinaZone("..\\zoneinfo\\PRC"));
  EXPECT_FALSE(IsMainlandChinaLocale("zh_SG.UTF-8"));
  EXPECT_TRUE(IsMainlandChinaLocale("Chinese (Simplified)_China.936"));
}

TEST(RegionTest, OrdersMirrorsByPreferenceKeepingTheirOrder) {
  std::string a = "https://update.example/zolvex/a",
              b = "https://bucket.cos.example-cloud.com/zolvex/b", c = "https://other.example/c";
  // Only b is domestic among the three. Preferring domestic moves it to the front, otherwise to
  // the back, and a stays before c both times.
  EXPECT_EQ(OrderArtifactURLs({a, b, c}, true, Hosts()), (std::vector<std::string>{b, a, c}));
  EXPECT_EQ(OrderArtifactURLs({a, b, c}, false, Hosts()), (std::vector<std::string>{a, c, b}));
  EXPECT_TRUE(IsDomesticArtifactURL("https://assets.code.example/x", Hosts()));
  // The suffix must end the host name; finding it in the middle is not a match.
  EXPECT_FALSE(IsDomesticArtifactURL("https://example-cloud.com.evil/x", Hosts()));
}

TEST(FeedSettingsTest, KeysAndAddressesMustBeComplete) {
  TestPublisher p;
  auto key = ParsePublicKey(" " + p.PublicKeyBase64() + " ");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  // "abcd" is valid base64 but decodes to three bytes, not the 32 of a key.
  EXPECT_TRUE(ParsePublicKey("abcd").error().Is(kErrConfigIncomplete));
  EXPECT_TRUE(NormalizeFeedURL("http://update.example/feed.json").error().Is(kErrConfigIncomplete));
  EXPECT_TRUE(NormalizeFeedURL("https:///feed.json").error().Is(kErrConfigIncomplete));
  EXPECT_TRUE(NormalizeFeedURL("HTTPS://update.example/zolvex/desktop-update-v2.json"));
}

TEST(StrictJsonTest, OneValueOnly) {
  int seen = 0;
  auto read = [&](const boost::json::value&) -> Status {
    ++seen;
    return Ok();
  };
  EXPECT_TRUE(DecodeJSONStrict("{} \r\n", read));
  // The first value is complete, so a reader called as soon as it ended would have counted it.
  auto second = DecodeJSONStrict("{}[]", read);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "trailing JSON");
  EXPECT_FALSE(DecodeJSONStrict("{", read));
  EXPECT_FALSE(DecodeJSONStrict("", read));
  EXPECT_EQ(seen, 1);  // a refused document never reaches its reader
}

}  // namespace
}  // namespace zolvex::desktopupdate
