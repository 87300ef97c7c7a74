/*
 * Checks the channel catalogue from single steps up to a complete load. The plain tests feed
 * literal bodies and structs to the parser, overlay, merge, validation and plug-in helpers and
 * compare ids, fields and error details. The fixture at the end runs the loader with a real HTTP
 * fetcher against a fake server on loopback, with name lookup replaced so that only the vendor's
 * host name resolves. One three-entry body serves both the parse tests and the server's default
 * reply.
 */
#include "providers/modelcatalog/catalogues/channel_catalog.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/testing/fake_http_server.h"
#include "providers/provider/bailian.h"
#include "system/outbound/client.h"

namespace zolvex::modelcatalog {
namespace {

namespace json = boost::json;

// Keeps the list order, so comparing its result checks the sorting as well as the contents.
std::vector<std::string> ItemIDs(const std::vector<ChannelModelCatalogItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.id);
  return out;
}

// Covers three cleanups at once: a display name and an id with spaces, an entry that has only a
// name, and a repeat, since "models/b" becomes "b" after the first entry already took it.
constexpr char kThreeItems[] =
    R"({"data":[{"id":"b","display_name":" B "},{"id":" a "},{"name":"models/b"}]})";

TEST(ChannelCatalogParseTest, IdsAreCleanedDeduplicatedAndSorted) {
  auto items = ParseChannelModelCatalog(kThreeItems, "openai");
  ASSERT_TRUE(items) << items.error().Text();
  EXPECT_EQ(ItemIDs(*items), (std::vector<std::string>{"a", "b"}));
  // The first "b" wins over the later one named by "name".
  EXPECT_EQ((*items)[1].display_name, "B");

  // The same body read as Gemini has no "models" key, so the list counts as missing although
  // "data" is filled. The padded, capitalised format is still accepted.
  auto gemini = ParseChannelModelCatalog(kThreeItems, " Gemini ");
  ASSERT_FALSE(gemini);
  // The detail keeps the precise cause, while the error's own text is the general message meant
  // for the user.
  const CatalogJSONError* detail = gemini.error().As<CatalogJSONError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->cause.Text(), "missing model catalog array");
  EXPECT_EQ(gemini.error().Text(), "模型服务返回的不是有效 JSON");

  auto from_models =
      ParseChannelModelCatalog(R"({"models":[{"name":"models/gemini-x"}]})", "gemini");
  ASSERT_TRUE(from_models);
  EXPECT_EQ(ItemIDs(*from_models), std::vector<std::string>{"gemini-x"});
}

TEST(ChannelCatalogParseTest, ProviderErrorsAndBrokenBodies) {
  // The count is read only for kList and stays 0 in the rows that do not set it, which also fits
  // the row with an empty list.
  struct Case {
    std::string body;
    enum { kList, kRejected, kBadJson } want;
    size_t count = 0;
  } cases[] = {
      {R"({"error":{"message":"  "},"data":[]})", Case::kList},
      {R"({"code":0,"data":[{"id":"x"}]})", Case::kList, 1},
      {R"({"code":401,"data":[]})", Case::kRejected},
      {R"({"error":{"message":"invalid key"},"data":[{"id":"x"}]})", Case::kRejected},
      {R"({"data":null})", Case::kBadJson},
      {R"({"data":[{"id":7}]})", Case::kBadJson},
      {R"({"data":{}})", Case::kBadJson},
      {R"({"code":"401","data":[]})", Case::kBadJson},
      {"<html>", Case::kBadJson},
      {R"([1,2])", Case::kBadJson},
  };
  // The empty format selects the OpenAI style, hence "data" in the rows. A blank error message and
  // code 0 do not reject. The number 401 does, and a real message does even beside a usable list,
  // whereas the text "401" fails to decode and counts as a bad body.
  for (const Case& c : cases) {
    auto items = ParseChannelModelCatalog(c.body, "");
    switch (c.want) {
      case Case::kList:
        ASSERT_TRUE(items) << c.body << ": " << items.error().Text();
        EXPECT_EQ(items->size(), c.count) << c.body;
        break;
      case Case::kRejected:
        ASSERT_FALSE(items) << c.body;
        EXPECT_NE(items.error().As<CatalogUpstreamRejectedError>(), nullptr) << c.body;
        EXPECT_EQ(items.error().Text(), "模型服务返回失败，请检查渠道配置");
        break;
      case Case::kBadJson:
        ASSERT_FALSE(items) << c.body;
        EXPECT_NE(items.error().As<CatalogJSONError>(), nullptr) << c.body;
        break;
    }
  }
}

// One entry exercises the field rules together, and its JSON form is then compared whole, so a key
// that wrongly appears or goes missing also fails the test.
TEST(ChannelCatalogParseTest, ItemFieldsAreNormalised) {
  auto items = ParseChannelModelCatalog(R"({"data":[{
      "id":"v1","model_type":" VIDEO ","supported_endpoint_types":[" video ","","video","Chat"],
      "default_parameters":{"aspect_ratio":" 16:9 ","resolution":"720p"},
      "options":{"resolution":[{"value":" 720p ","label":" HD "},{"value":"720p"},{"value":" "},
                               {"value":"1080p"}]},
      "supports_images":true,"min_images":0,"max_images":4,
      "image_capabilities":null,"pricing":{"per":"second"},
      "media_capabilities_version":" m1 ","video_capabilities":{"x":1}}]})",
                                        "openai");
  ASSERT_TRUE(items) << items.error().Text();
  const ChannelModelCatalogItem& v = items->at(0);
  EXPECT_EQ(v.model_type, "video");
  // Of four entries the blank and the repeated "video" go. "Chat" keeps its capital, since
  // endpoint types are not lower-cased.
  EXPECT_EQ(v.supported_endpoint_types, (std::vector<std::string>{"video", "Chat"}));
  EXPECT_EQ(v.default_parameters.aspect_ratio, "16:9");
  // Four options shrink to two: the second repeats "720p" after trimming and the third is blank.
  // The first keeps its label "HD".
  ASSERT_EQ(v.options.resolution.size(), 2u);
  EXPECT_EQ(v.options.resolution[0].value, "720p");
  EXPECT_EQ(v.options.resolution[0].label, "HD");
  EXPECT_EQ(v.options.resolution[1].value, "1080p");
  // The field is optional, so this also proves that a sent 0 is not taken for an absent value.
  EXPECT_EQ(v.min_images, 0);
  // A null raw value is present, and gives its marker an empty text.
  ASSERT_TRUE(v.image_capabilities);
  EXPECT_TRUE(v.image_capabilities->is_null());
  EXPECT_EQ(v.image_capabilities_version, "");
  // A marker is kept even when its capabilities were not sent, so the JSON below has
  // "mediaCapabilitiesVersion" but no "mediaCapabilities".
  EXPECT_EQ(v.media_capabilities_version, "m1");
  // Capabilities without a marker get an empty text at this stage; the parser alone does not drop
  // them.
  EXPECT_EQ(v.video_capabilities_version, "");

  json::value j = ChannelModelCatalogItemToJson(v);
  // A deep comparison, so the order of the keys does not matter. "durationSeconds" must be absent
  // from both nested objects because nothing was sent for it.
  EXPECT_TRUE(JsonDeepEqual(j, json::parse(R"({
      "id":"v1","modelType":"video","supportedEndpointTypes":["video","Chat"],
      "defaultParameters":{"aspectRatio":"16:9","resolution":"720p"},
      "options":{"resolution":[{"value":"720p","label":"HD"},{"value":"1080p"}]},
      "supportsImages":true,"minImages":0,"maxImages":4,
      "imageCapabilities":null,"videoCapabilities":{"x":1},"pricing":{"per":"second"},
      "imageCapabilitiesVersion":"","videoCapabilitiesVersion":"",
      "mediaCapabilitiesVersion":"m1"})")))
      << WriteJson(j);
  // The smallest item shows which keys are written regardless of content. This time the text
  // itself is compared, so the key order counts too.
  ChannelModelCatalogItem bare;
  bare.id = "x";
  EXPECT_EQ(WriteJson(ChannelModelCatalogItemToJson(bare)),
            R"({"id":"x","defaultParameters":{},"options":{}})");
}

// A complete capability object that the overlay is expected to accept, which leaves the version
// marker as the only difference between the "bare" and "versioned" items.
constexpr char kCatalogItemVideoCapability[] = R"({
    "references":{"maxImages":3,"maxVideos":1,"maxAudios":1,"maxImageBytes":31457280},
    "duration":{"selection":"range","min":4,"max":12,"step":1,"default":5},
    "generateAudio":{"supported":true,"default":false},
    "watermark":{"supported":false,"default":false},
    "ratios":["16:9"],"defaultRatio":"16:9","resolutions":["720p"],"defaultResolution":"720p",
    "operations":["text_to_video"],"defaultOperation":"text_to_video"})";

// Three items cover the combinations: good capability without version, good capability with
// version, and a version beside a value that is not a capability. Only the second may keep its
// pair.
TEST(ChannelCatalogOverlayTest, OnlyVersionedVideoCapabilitiesSurvive) {
  const std::string body =
      std::string(R"({"data":[{"id":"bare","video_capabilities":)") + kCatalogItemVideoCapability +
      R"(},{"id":"versioned","video_capabilities":)" + kCatalogItemVideoCapability +
      R"(,"video_capabilities_version":" v2 "},
      {"id":"broken","video_capabilities":"nonsense","video_capabilities_version":"v2"}]})";
  auto parsed = ParseChannelModelCatalog(body, "openai");
  ASSERT_TRUE(parsed) << parsed.error().Text();
  // Index 0 is "bare" after sorting. Its marker is an empty text before the overlay and must be
  // unset after it.
  EXPECT_EQ(parsed->at(0).video_capabilities_version, "");
  std::vector<ChannelModelCatalogItem> items = OverlayCatalogVideoCapabilities(*parsed);
  // All three ids are still listed, so the overlay strips fields but does not remove models.
  ASSERT_EQ(ItemIDs(items), (std::vector<std::string>{"bare", "broken", "versioned"}));
  EXPECT_FALSE(items[0].video_capabilities);
  EXPECT_FALSE(items[0].video_capabilities_version);
  // "broken" has a version, but its capability is a plain string that does not normalise, so both
  // fields are cleared.
  EXPECT_FALSE(items[1].video_capabilities);
  EXPECT_FALSE(items[1].video_capabilities_version);
  ASSERT_TRUE(items[2].video_capabilities);
  EXPECT_TRUE(items[2].video_capabilities->is_object());
  EXPECT_EQ(items[2].video_capabilities_version, "v2");
}

// The four extras each take a different path: the first fills a listed item, the second has a
// blank id and is skipped, the third is appended as "alpha", and the fourth meets that new entry
// and fills its name.
TEST(ChannelCatalogMergeTest, ExtrasEnrichOrAppend) {
  ChannelModelCatalogItem existing;
  existing.id = "qwen-max";
  existing.model_type = "text";
  ChannelModelCatalogItem zeta;
  zeta.id = "zeta";
  std::vector<ChannelModelCatalogItem> extras(4);
  extras[0].id = " models/qwen-max ";
  extras[0].display_name = "Qwen Max";
  extras[0].model_type = "image";
  extras[1].id = "  ";
  extras[2].id = "models/alpha";
  extras[3].id = "alpha";
  extras[3].display_name = "Alpha";
  // zeta is passed ahead of qwen-max, so the expected order can only come from the final sort, and
  // the fill has to find its item by id and not by place.
  std::vector<ChannelModelCatalogItem> merged = MergeCatalogExtras({zeta, existing}, extras);
  ASSERT_EQ(ItemIDs(merged), (std::vector<std::string>{"alpha", "qwen-max", "zeta"}));
  EXPECT_EQ(merged[0].display_name, "Alpha");
  EXPECT_EQ(merged[1].display_name, "Qwen Max");
  // The extra says "image", but a type that is already set is not replaced.
  EXPECT_EQ(merged[1].model_type, "text");
  // Without extras nothing moves, not even the order.
  EXPECT_EQ(ItemIDs(MergeCatalogExtras({zeta, existing}, {})),
            (std::vector<std::string>{"zeta", "qwen-max"}));
}

// The refused rows show the order of the checks: the first breaks all three inputs and must name
// the base URL, the next breaks key and format and must name the key, and the last breaks only the
// format.
TEST(ChannelCatalogRequestTest, ValidationInOrder) {
  struct Case {
    std::string base, key, format, message, want_base, want_format;
  } cases[] = {
      {" https://api.example.test/v1/ ", " sk ", "", "", "https://api.example.test/v1", "openai"},
      {"https://raw.example.test/v1#", "sk", " Gemini ", "", "https://raw.example.test/v1#",
       "gemini"},
      {"  ", "", "claude", "请填写 Base URL", "", ""},
      {"https://x.test", " ", "claude", "请填写 API Key", "", ""},
      {"https://x.test", "sk", "claude", "接口协议不支持拉取模型", "", ""},
  };
  for (const Case& c : cases) {
    auto r = ValidateCatalogRequest(c.base, c.key, c.format);
    // An empty message marks a row that should succeed. In those rows a closing slash is taken off
    // the base, while a closing "#" stays.
    if (c.message.empty()) {
      ASSERT_TRUE(r) << c.base << ": " << r.error().Text();
      EXPECT_EQ(r->base_url, c.want_base);
      EXPECT_EQ(r->api_key, Trim(c.key));
      EXPECT_EQ(r->format, c.want_format);
      continue;
    }
    ASSERT_FALSE(r) << c.base;
    // The refusals must carry an AppError with status 400, so they can be told apart from failures
    // of the provider.
    const AppError* app = FindAppError(r.error());
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->status, 400);
    EXPECT_EQ(app->reason, "invalid_argument");
    EXPECT_EQ(app->message, c.message);
  }
}

TEST(ChannelCatalogLoadTest, MissingFetcherAndFetchErrorsPassThrough) {
  // The request itself is valid, so the missing fetcher is the only thing that can fail.
  auto none = LoadChannelModelCatalog(Context::Background(), nullptr, "https://x.test", "", "sk",
                                      {}, nullptr);
  ASSERT_FALSE(none);
  const CatalogFetchError* fetch = none.error().As<CatalogFetchError>();
  ASSERT_NE(fetch, nullptr);
  EXPECT_EQ(fetch->status_code, 0);
  EXPECT_EQ(none.error().Text(), "模型服务地址无效");
  // The AppError sits in the cause of the fetch error, so finding it shows that ToError keeps the
  // cause attached.
  ASSERT_NE(FindAppError(none.error()), nullptr);
  EXPECT_EQ(FindAppError(none.error())->status, 400);

  // Built once outside the lambda, so the test can check that the very same error comes back and
  // not a wrapped one. The lambda holds it by reference, which is fine while both live in this
  // test.
  const Error own = CatalogFetchError{502, Error::New("upstream 502")}.ToError();
  CatalogFetcher failing =
      [&](const Context&, std::string_view, std::string_view, std::string_view,
          const std::vector<outbound::OutboundHeader>&) -> zolvex::Result<std::string> {
    return Fail(own);
  };
  auto failed = LoadChannelModelCatalog(Context::Background(), failing, "https://x.test", "", "sk",
                                        {}, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().SameAs(own));
  EXPECT_EQ(failed.error().As<CatalogFetchError>()->status_code, 502);
  EXPECT_EQ(CatalogFetchError{}.ToError().Text(), "catalog fetch failed");
}

TEST(ChannelCatalogPluginsTest, SwitchAndRegion) {
  // Only "true" and "1" switch the plug-ins on, after trimming and lower-casing; "yes" and an
  // empty value leave them off.
  struct Switch {
    std::string value;
    bool on;
  } switches[] = {{" TRUE ", true}, {"1", true}, {"true", true}, {"yes", false}, {"", false}};
  for (const Switch& s : switches) {
    EXPECT_EQ(IsPluginEnabled(FixedEnv({{"ENABLE_PROVIDER_PLUGINS", s.value}})), s.on) << s.value;
  }
  // The marker is read from the same defaults the code uses, so the test does not repeat its
  // value.
  const std::string us = provider::bailian::DefaultHosts().us_marker;
  EXPECT_EQ(ModelCatalogRegion("https://" + us + ".example.test/api/v1"), "us-east-1");
  EXPECT_EQ(ModelCatalogRegion("https://llm.ap-southeast-1.example.test"), "ap-southeast-1");
  EXPECT_EQ(ModelCatalogRegion("https://api.example.test"), "cn-beijing");
  EXPECT_EQ(ModelCatalogRegion("http://[bad"), "");
}

TEST(ChannelCatalogPluginsTest, ProviderModelBecomesAnItem) {
  provider::Model m;
  m.id = " models/wan-x ";
  m.display_name = " Wan ";
  // "speech" is not a catalogue type and is passed over, "VIDEO" matches after lower-casing, and
  // "image" is no longer looked at.
  m.capability = {"speech", "VIDEO", "image"};
  m.supported_endpoint_types = {"video", " video "};
  m.api_path = "/ignored";
  ChannelModelCatalogItem item = ProviderCatalogItem(m);
  EXPECT_EQ(item.id, "wan-x");
  EXPECT_EQ(item.display_name, "Wan");
  EXPECT_EQ(item.model_type, "video");
  EXPECT_EQ(item.supported_endpoint_types, std::vector<std::string>{"video"});
  // No plug-in serves this host, so the result is an empty list and not an error.
  EXPECT_EQ(ExtraChannelModelCatalogItems("https://api.example.test", "openai", {}).size(), 0u);
}

// The whole road on loopback: the GET the executor's fetcher sends goes
// through the outbound client to a fake provider under the vendor's host
// name, and the discovery extras join the provider's own list.
class ChannelCatalogLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    // The handler reads reply_ when a request arrives, so a test can change the body after SetUp
    // and before its load.
    server_.Handle("/compatible-mode/v1/models", [this](const testing::FakeRequest&) {
      testing::FakeResponse r = testing::FakeResponse::Text(200, reply_);
      r.headers = {{"Content-Type", "application/json"}};
      return r;
    });
    host_ = provider::bailian::DefaultHosts().dashscope_host;
    outbound::NetworkOptions o;
    // A copy for the resolver lambda, which then does not depend on the fixture's member.
    const std::string host = host_;
    o.policy = std::make_shared<const outbound::TargetPolicy>(
        FixedEnv({}),
        [host](const Context&,
               std::string_view name) -> zolvex::Result<std::vector<outbound::IpAddress>> {
          if (name != host) return Fail("unknown test host: " + std::string(name));
          return std::vector<outbound::IpAddress>{outbound::IpAddress::V4(127, 0, 0, 1)};
        });
    o.proxy.env = FixedEnv({});
    o.own_ports = &no_ports_;
    network_ = std::make_unique<outbound::Network>(std::move(o));
  }

  // The list address of the format, the key as a bearer token.
  CatalogFetcher Fetcher() const {
    // The lambda uses network_ through this, so the fetcher must not outlive the fixture.
    return
        [this](
            const Context& ctx, std::string_view base, std::string_view, std::string_view key,
            const std::vector<outbound::OutboundHeader>& headers) -> zolvex::Result<std::string> {
          outbound::HttpRequest req;
          req.method = "GET";
          // The loader passes the base without its closing slash, so this gives
          // "/compatible-mode/v1/models", the path the server handles.
          req.url = std::string(base) + "/models";
          req.headers.Add("Authorization", "Bearer " + std::string(key));
          for (const auto& h : headers) req.headers.Add(h.name, h.value);
          auto fetched = network_->OutboundHTTPClient(std::chrono::seconds(25)).Fetch(ctx, req);
          // No HTTP answer arrived, so the status is 0 and the transport error becomes the cause.
          // The next check is the opposite case: a status is known but there is no cause.
          if (!fetched) return Fail(CatalogFetchError{0, fetched.error()}.ToError());
          // Integer division keeps the hundreds, so 200 to 299 give 2 and pass, while 404 gives 4
          // and fails.
          if (fetched->head.status / 100 != 2) {
            return Fail(CatalogFetchError{fetched->head.status, std::nullopt}.ToError());
          }
          return std::move(fetched->body);
        };
  }

  // Ends in a slash on purpose for the loader to normalise; the port is the one the fake server is
  // listening on.
  std::string BaseURL() const {
    return "http://" + host_ + ":" + std::to_string(server_.port()) + "/compatible-mode/v1/";
  }

  testing::FakeHttpServer server_;
  // The network options hold its address, so it is declared before network_ and is therefore
  // destroyed after it.
  outbound::OwnPorts no_ports_;
  std::unique_ptr<outbound::Network> network_;
  std::string host_;
  std::string reply_ = kThreeItems;
};

TEST_F(ChannelCatalogLoopbackTest, ProviderListWithDiscoveryExtras) {
  // The first load has no extras provider, so the result is just the cleaned reply. The padded key
  // must reach the server trimmed, as the Authorization check below shows.
  auto plain = LoadChannelModelCatalog(Context::Background(), Fetcher(), BaseURL(), "", " sk-1 ",
                                       {{"X-Team", "t1"}}, nullptr);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(ItemIDs(*plain), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(server_.RequestCount(), 1u);
  const testing::FakeRequest sent = server_.Requests().front();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(sent.Header("X-Team"), "t1");

  CatalogExtrasProvider extras;
  // The switch is applied by the caller: with it off, extras would stay an empty function and the
  // loader would skip the merge.
  if (IsPluginEnabled(FixedEnv({{"ENABLE_PROVIDER_PLUGINS", " TRUE "}}))) {
    extras = ExtraChannelModelCatalogItems;
  }
  auto merged = LoadChannelModelCatalog(Context::Background(), Fetcher(), BaseURL(), "openai",
                                        "sk-1", {}, extras);
  ASSERT_TRUE(merged) << merged.error().Text();
  // The provider's own list gives 2 items, "a" and "b", so the plug-in appended 20. The number
  // changes with the plug-in's model list.
  ASSERT_EQ(merged->size(), 22u);
  std::vector<std::string> ids = ItemIDs(*merged);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(ids.front(), "a");
  auto wan = std::find(ids.begin(), ids.end(), "wan2.7-image-pro");
  ASSERT_NE(wan, ids.end());
  // The ids were collected in list order, so the distance from the start is also the item's index
  // in the merged list.
  const ChannelModelCatalogItem& image = (*merged)[wan - ids.begin()];
  EXPECT_EQ(image.display_name, "万相图像 2.7 Pro");
  EXPECT_EQ(image.model_type, "image");
}

TEST_F(ChannelCatalogLoopbackTest, ProviderRefusalIsUpstreamRejected) {
  // The server still answers 200, so the fetcher succeeds and the refusal is found in the body.
  // There is no "data" either, which shows that the code is judged before the missing list.
  reply_ = R"({"code":401,"message":"bad key"})";
  auto items = LoadChannelModelCatalog(Context::Background(), Fetcher(), BaseURL(), "", "sk", {},
                                       ExtraChannelModelCatalogItems);
  ASSERT_FALSE(items);
  EXPECT_NE(items.error().As<CatalogUpstreamRejectedError>(), nullptr);
  EXPECT_EQ(items.error().Text(), "模型服务返回失败，请检查渠道配置");
}

}  // namespace
}  // namespace zolvex::modelcatalog
