/*
 * Tests the Ark asset library calls against a local fake server and the helper rules on their own.
 * In the fixture each request runs through VerifySignature, which rebuilds the signature from what
 * arrived on the wire, and the handler then answers with the status and body the test has set. The
 * verdict, status and body are shared between handler and test under one mutex. The remaining
 * tests need no server reply: they check addresses, reply fields, binding rules and config checks
 * with tables or small literals.
 */
#include "providers/generation/video/ark_private_assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <mutex>

#include "base/testing/fake_http_server.h"
#include "providers/failure/errors.h"
#include "providers/generation/fake_reply_test_support.h"
#include "providers/generation/references/reference_test_support.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/receipt_test_support.h"
#include "store/model/workspace_records.h"
#include "system/outbound/request_signing.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;
using testing::FakeHttpServer;
using testing::FakeRequest;

constexpr char kArkKeyID[] = "AKLTtest";
constexpr char kArkSecret[] = "c2EagyO6ZUrhjF==";

// The loop variable is unsigned, so bytes from 0x80 up shift to an index between 0 and 15 instead
// of a negative one. The byte 0xAF gives "af".
std::string ArkHex(std::string_view raw) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Recomputes the Volcengine signature of a received request with the known
// secret, from the request line and headers as they arrived. Empty when
// it verifies, else what is wrong.
std::string VerifySignature(const FakeRequest& r, std::string_view region) {
  const std::string auth = r.Header("Authorization");
  const std::string prefix = "HMAC-SHA256 Credential=";
  if (!auth.starts_with(prefix)) return "no signature: " + auth;
  const size_t comma1 = auth.find(", SignedHeaders=");
  const size_t comma2 = auth.find(", Signature=");
  if (comma1 == std::string::npos || comma2 == std::string::npos) return "malformed: " + auth;
  const std::string credential = auth.substr(prefix.size(), comma1 - prefix.size());
  // The offsets are the lengths of the separators: ", SignedHeaders=" has 16 characters and ",
  // Signature=" has 12.
  const std::string signed_headers = auth.substr(comma1 + 16, comma2 - comma1 - 16);
  const std::string signature = auth.substr(comma2 + 12);

  const std::string date_time = r.Header("X-Date");
  // The first eight characters are the day. It goes into the scope and also into the first step of
  // the key derivation, so both must come from the same header.
  const std::string date = date_time.substr(0, 8);
  const std::string scope = date + "/" + std::string(region) + "/ark/request";
  if (credential != std::string(kArkKeyID) + "/" + scope) return "credential " + credential;
  // The hash is taken over the body as received, so a body that changed after signing is caught
  // here, before the signature itself is compared.
  if (r.Header("X-Content-Sha256") != outbound::Sha256Hex(r.body)) return "payload hash";

  const size_t q = r.target.find('?');
  const std::string path = r.target.substr(0, q);
  const std::string query = q == std::string::npos ? "" : r.target.substr(q + 1);
  std::string header_block;
  size_t start = 0;
  // Walks the names in the order the sender listed them, because the signature depends on that
  // order. For the last name semi is npos and the length becomes huge, which substr cuts to the
  // rest of the string.
  while (start <= signed_headers.size()) {
    size_t semi = signed_headers.find(';', start);
    std::string name = signed_headers.substr(start, semi - start);
    header_block += name + ":" + r.Header(name) + "\n";
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  // header_block already ends in a newline, so the "\n" after it makes the empty line between the
  // headers and the list of their names. Path and query go in as they arrived, which means the
  // sender must have signed exactly what it sent.
  const std::string canonical = "POST\n" + path + "\n" + query + "\n" + header_block + "\n" +
                                signed_headers + "\n" + outbound::Sha256Hex(r.body);
  const std::string to_sign =
      "HMAC-SHA256\n" + date_time + "\n" + scope + "\n" + outbound::Sha256Hex(canonical);
  // The signing key comes from a chain in which each result is the key for the next step: the
  // secret with the day, then the region, then the service name, then "request". Changing the
  // order of the steps gives a different signature.
  std::string key = outbound::HmacSha256(kArkSecret, date);
  key = outbound::HmacSha256(key, region);
  key = outbound::HmacSha256(key, "ark");
  key = outbound::HmacSha256(key, "request");
  if (ArkHex(outbound::HmacSha256(key, to_sign)) != signature) return "signature differs";
  return "";
}

// A runtime whose limits port refuses every slot and whose receipts are
// kept: a call that went through the channel accounting would fail or be
// recorded.
class ArkControlPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    // The handler reads status_ and reply_ anew for each request, so a test can change them
    // between calls. It verifies against the fixed region ap-southeast-1, so a call passes only if
    // the region from Setting was normalized before signing.
    server_.SetDefault([this](const FakeRequest& r) {
      std::lock_guard lock(mu_);
      verdict_ = VerifySignature(r, "ap-southeast-1");
      return JsonFakeReply(status_, reply_);
    });
  }
  void TearDown() override { receipts_->Clear(); }
  // The override replaces the address only. The signature still takes its region from Setting, so
  // a call through this context needs a usable region as well.
  Context WithOverride(std::string base) {
    CallRuntime rt;
    rt.limits = std::make_shared<UploadLimit>(1 << 20);
    rt.receipts = receipts_;
    rt.call.user_id = "u";
    rt.call.task_id = "t";
    rt.call.channel_id = "ch";
    rt.endpoints.ark_private_asset_api_base_url = std::move(base);
    return WithRuntime(Context::Background(), std::move(rt));
  }
  // The default region has blanks, capitals and the short form, so each call that uses it also
  // goes through the completion to ap-southeast-1.
  ArkPrivateAssetSettingValue Setting(std::string region = " AP-SOUTHEAST ") {
    ArkPrivateAssetSettingValue s;
    s.enabled = true;
    s.region = std::move(region);
    s.access_key_id = kArkKeyID;
    s.access_key_secret = kArkSecret;
    return s;
  }

  FakeHttpServer server_;
  std::shared_ptr<KeepingReceipts> receipts_ = std::make_shared<KeepingReceipts>();
  std::mutex mu_;
  // Starts as a non-empty text, so an empty verdict can come only from a request that arrived and
  // verified.
  std::string verdict_ = "no request";
  int status_ = 200;
  std::string reply_ = R"({"ResponseMetadata":{"RequestId":"r1"},"Result":{"Id":"group-1"}})";
};

TEST_F(ArkControlPlaneTest, SignedCallReachesTheOverrideAddress) {
  // The blanks around the address must be trimmed, and the old Action has to give way to the new
  // one while Zone stays.
  Context ctx = WithOverride("  " + server_.URL("/?Zone=a%20b&Action=Old") + " ");
  json::object request{{"Name", "素材组"}, {"ProjectName", "default"}};
  auto out = CallArkPrivateAssetAPI(ctx, "CreateAssetGroup", request, Setting());
  ASSERT_TRUE(out) << out.error().Text();
  // GroupId is nowhere in the reply, so the second key is found, one level down in Result.
  EXPECT_EQ(ArkPrivateAssetResponseField(*out, {"GroupId", "Id"}), "group-1");

  ASSERT_EQ(server_.RequestCount(), 1u);
  FakeRequest got = server_.Requests().back();
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(verdict_, "");
  }
  EXPECT_EQ(got.method, "POST");
  // WithActionQuery appends Action and Version behind Zone, yet the target arrives with its keys
  // sorted: the query is put in that order before it is sent. Zone keeps its escape %20 and is not
  // encoded a second time.
  EXPECT_EQ(got.target, "/?Action=CreateAssetGroup&Version=2024-01-01&Zone=a%20b");
  EXPECT_EQ(json::parse(got.body), request);
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.Header("Accept"), "application/json");
  EXPECT_EQ(got.Header("Authorization").find(kArkSecret), std::string::npos);
  // Together with the limits port that refuses slots, this shows that the call bypassed the
  // channel accounting.
  EXPECT_TRUE(receipts_->seen().empty());
}

// With want empty and want_http zero, a case expects success. An error object becomes text with
// either status: plain for 200, with the HTTP status in front for 400. A failed status with an
// empty body, without an error object or with HTML comes back as the HTTPError itself. The numeric
// Code 7 and the blank Message both read as empty, which gives the fallback text, while an Error
// of null counts as no error.
TEST_F(ArkControlPlaneTest, RepliesWithErrors) {
  struct Case {
    int status;
    std::string body;
    std::string want;   // the error text; "" for success
    int want_http = 0;  // an HTTPError of this status is returned as it is
  };
  const std::vector<Case> cases = {
      {200, R"({"ResponseMetadata":{"Error":{}}})", "方舟素材库请求失败"},
      {200, R"({"ResponseMetadata":{"Error":{"Code":7,"Message":" "}}})", "方舟素材库请求失败"},
      {200, R"({"ResponseMetadata":{"Error":{"Code":"InvalidParameter","Message":"bad name"}}})",
       "InvalidParameter bad name"},
      {400, R"({"ResponseMetadata":{"Error":{"Code":"MissingParameter.Id"}}})",
       "方舟素材库请求失败（HTTP 400）：MissingParameter.Id"},
      {400, "", "", 400},
      {403, R"({"ResponseMetadata":{}})", "", 403},
      {502, "<html>bad gateway</html>", "", 502},
      {200, R"({"ResponseMetadata":{"Error":null},"Result":{}})", ""},
  };
  Context ctx = WithOverride(server_.URL(""));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    {
      // The lock ends with this block. If it were held during the call, the handler would wait for
      // it while the call waits for the handler's reply.
      std::lock_guard lock(mu_);
      status_ = c.status;
      reply_ = c.body;
    }
    auto out = CallArkPrivateAssetAPI(ctx, "GetAsset", json::object{{"Id", "a"}}, Setting());
    if (c.want.empty() && c.want_http == 0) {
      EXPECT_TRUE(out) << out.error().Text();
      continue;
    }
    ASSERT_FALSE(out);
    const auto* http = out.error().As<failure::HTTPError>();
    if (c.want_http != 0) {
      ASSERT_NE(http, nullptr) << out.error().Text();
      EXPECT_EQ(http->status_code, c.want_http);
    } else {
      // Once the provider's text has been taken over, the error must no longer be an HTTPError.
      EXPECT_EQ(http, nullptr);
      EXPECT_EQ(out.error().Text(), c.want);
    }
  }
  // One request per case also shows that no failure, not even the 502, is repeated automatically.
  EXPECT_EQ(server_.RequestCount(), cases.size());
  // The server address was given without a path, so the leading slash comes from WithActionQuery.
  EXPECT_EQ(server_.Requests().front().target, "/?Action=GetAsset&Version=2024-01-01");
}

TEST(ArkPrivateAssetControlPlaneURL, RegionsNameTheVendorHost) {
  struct Case {
    const char* region;
    const char* want;  // the address, or the error text
    bool ok;
  };
  // The first four regions are normalized and then choose the domain: ap-southeast goes to
  // BytePlus, the cn regions to Volcengine. The other four fail, one because nothing is left after
  // trimming and three because of a character outside a-z, 0-9 and '-'.
  for (Case c : {Case{" AP-SOUTHEAST ", "https://ark.ap-southeast-1.byteplusapi.com", true},
                 Case{"ap-southeast-1", "https://ark.ap-southeast-1.byteplusapi.com", true},
                 Case{"cn-beijing", "https://ark.cn-beijing.volcengineapi.com", true},
                 Case{"Cn-Shanghai", "https://ark.cn-shanghai.volcengineapi.com", true},
                 Case{"  ", "方舟素材库未配置 Region", false},
                 Case{"ap_south", "方舟素材库 Region 格式无效", false},
                 Case{"cn-béijing", "方舟素材库 Region 格式无效", false},
                 Case{"cn-beijing.evil.example/", "方舟素材库 Region 格式无效", false}}) {
    SCOPED_TRACE(c.region);
    // The background context carries no runtime, hence no override, so the region alone decides
    // the address.
    auto url = ArkPrivateAssetControlPlaneURL(Context::Background(), c.region);
    ASSERT_EQ(bool(url), c.ok);
    EXPECT_EQ(c.ok ? *url : url.error().Text(), c.want);
  }
  EXPECT_EQ(ArkPrivateAssetRegion(" AP-SOUTHEAST "), "ap-southeast-1");

  // The override alone decides, with no region check.
  CallRuntime rt;
  rt.endpoints.ark_private_asset_api_base_url = " http://127.0.0.1:9/ark ";
  auto url = ArkPrivateAssetControlPlaneURL(WithRuntime(Context::Background(), rt), "ap_south");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "http://127.0.0.1:9/ark");
}

TEST(CallArkPrivateAssetAPI, BadRegionFailsBeforeAnyRequest) {
  FakeHttpServer server;
  ArkPrivateAssetSettingValue s;
  s.region = "ap_south";
  s.access_key_id = kArkKeyID;
  s.access_key_secret = kArkSecret;
  // Without an override the region is checked while the address is built, which comes before
  // signing and sending, so the error returns with nothing sent.
  auto out = CallArkPrivateAssetAPI(Context::Background(), "CreateAsset", json::object{}, s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "方舟素材库 Region 格式无效");
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(ArkPrivateAssetResponseField, ContainersComeBeforeKeys) {
  const json::object nested =
      json::parse(R"({"Result":{"Asset":{"Id":"nested"}},"Status":null})").as_object();
  EXPECT_EQ(ArkPrivateAssetResponseField(nested, {"AssetId", "Id"}), "nested");
  // A null Status counts as missing, and the objects below have none, so the result is empty.
  EXPECT_EQ(ArkPrivateAssetResponseField(nested, {"Status", "status"}), "");

  const json::object both = json::parse(R"({"Id":"top","Result":{"AssetId":"inner"}})").as_object();
  // AssetId is listed first but sits one level deeper; the reply's own Id wins because a container
  // is tried with all keys before the next one.
  EXPECT_EQ(ArkPrivateAssetResponseField(both, {"AssetId", "Id"}), "top");

  const json::object typed =
      json::parse(R"({"Data":{"Group":{"GroupId":42}},"Result":{"Status":"  ","Done":true}})")
          .as_object();
  // The number is found two levels down, in Data and then Group, and comes back as text.
  EXPECT_EQ(ArkPrivateAssetResponseField(typed, {"GroupId"}), "42");
  // The blank Status is trimmed to nothing and skipped, so the next key in the same object
  // supplies its boolean as "true".
  EXPECT_EQ(ArkPrivateAssetResponseField(typed, {"Status", "Done"}), "true");
  EXPECT_EQ(ArkPrivateAssetResponseField(json::object{}, {"Id"}), "");
}

// The first two rows differ in the group id, apart from the spelling of the status: with a group,
// "network timeout" is final; without one it is retried. MissingParameter.Id resumes polling only
// if both ids are there and the status is failed, so the row without a group and the active row
// expect neither. No row expects both answers to be true.
TEST(ArkPrivateAssetBindingRules, RetryAndResume) {
  struct Case {
    const char* status;
    const char* group;
    const char* asset;
    const char* error;
    bool retry;
    bool resume;
  };
  for (Case c : {
           Case{"FAILED", "g", "", "network timeout", false, false},
           Case{" Failed ", "", "", "network timeout", true, false},
           Case{"failed", "g", "", "上传方舟可信素材失败：413", true, false},
           Case{"failed", "g", "", "方舟素材库没有返回素材 ID", true, false},
           Case{"failed", "g", "a", "MissingParameter.Id", false, true},
           Case{"failed", "", "a", "MissingParameter.Id", false, false},
           Case{"processing", "", "", "", false, false},
           Case{"active", "g", "a", "MissingParameter.Id", false, false},
       }) {
    SCOPED_TRACE(std::string(c.status) + "/" + c.group + "/" + c.asset + "/" + c.error);
    model::ArkPrivateAssetBinding b;
    b.status = c.status;
    b.asset_group_id = c.group;
    b.ark_asset_id = c.asset;
    b.error = c.error;
    EXPECT_EQ(ShouldRetryArkPrivateAssetBinding(&b), c.retry);
    EXPECT_EQ(ShouldResumeArkPrivateAssetPolling(&b), c.resume);
  }
  EXPECT_FALSE(ShouldRetryArkPrivateAssetBinding(nullptr));
  EXPECT_FALSE(ShouldResumeArkPrivateAssetPolling(nullptr));
}

// The named interface types decide whatever the address is, so the image type stays false even on
// a plan URL. For the unrelated acme-video the address decides: /API/PLAN/v3 matches despite its
// capitals, /api/v3 does not.
TEST(ArkPrivateAssets, ConfigsTypesAndResourceIds) {
  struct ConfigCase {
    const char* interface_type;
    const char* base_url;
    bool want;
  };
  for (ConfigCase c : {ConfigCase{" volcengine-ark-video ", "https://x.example", true},
                       ConfigCase{"volcengine-ark-agent-plan-video", "", true},
                       ConfigCase{"volcengine-ark-image", "https://x.example/API/Plan/v3", false},
                       ConfigCase{"volcengine-ark-agent-plan-image", "", false},
                       ConfigCase{"acme-video", "https://ark.example/API/PLAN/v3", true},
                       ConfigCase{"acme-video", "https://ark.example/api/v3", false}}) {
    Config config;
    config.interface_type = c.interface_type;
    config.base_url = c.base_url;
    EXPECT_EQ(IsArkPrivateAssetVideoConfig(config), c.want) << c.interface_type << c.base_url;
  }
  EXPECT_EQ(ArkPrivateAssetTypeForMime(" IMAGE/PNG "), "Image");
  EXPECT_EQ(ArkPrivateAssetTypeForMime("video/mp4"), "Video");
  EXPECT_EQ(ArkPrivateAssetTypeForMime("audio/mpeg"), "Audio");
  EXPECT_EQ(ArkPrivateAssetTypeForMime("application/pdf"), "");

  Media m;
  // Blanks behind the prefix are trimmed away from the id. A bare prefix and a key of another form
  // both give an empty id, so callers can't tell them apart.
  m.storage_key = "resource: r-1 ";
  EXPECT_EQ(ArkPrivateAssetResourceID(m), "r-1");
  m.storage_key = "resource:";
  EXPECT_EQ(ArkPrivateAssetResourceID(m), "");
  m.storage_key = "asset://a";
  EXPECT_EQ(ArkPrivateAssetResourceID(m), "");
}

}  // namespace
}  // namespace zolvex::generation
