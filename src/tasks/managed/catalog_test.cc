/*
 * Checks the managed channel at two levels. The ManagedChannel tests call the configuration
 * functions on JSON written in the test, with no service behind them. The CatalogSyncTest cases
 * save a state, open a Service on a temporary folder and script a fake server, then judge the
 * outcome by the requests that server received, the state read back from disk and the provider
 * configuration text. The state has to be saved before the service opens. Back-off and the sync
 * loop run on a fake clock, while waits for another thread poll in real time.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "base/kernel/json.h"
#include "base/localcrypto/local_crypto.h"
#include "base/testing/fake_clock.h"
#include "base/testing/fake_managed_service.h"
#include "base/testing/temp_dir.h"
#include "providers/workspace/provider_config.h"
#include "tasks/managed/channel.h"
#include "tasks/managed/errors.h"
#include "tasks/managed/service.h"

namespace zolvex::managed {
namespace {

namespace json = boost::json;
using testing::ManagedAnswer;

// For literals in the tests: the result is dereferenced unchecked, so the text must be a valid
// JSON object.
json::object Obj(std::string_view text) { return *ParseJsonObject(text); }

// The pointer leads into config, which has to outlive it and stay unmodified. It is null when
// there is no managed channel, and most tests dereference it directly.
const json::object* Managed(const json::object& config) {
  for (const json::value& c : config.at("channels").as_array()) {
    if (c.as_object().at("id").as_string() == "zolvex") return &c.as_object();
  }
  return nullptr;
}

// Covers three starting points: no managed channel yet, a stored one with profiles, and a stored
// price with keep-prices on.
TEST(ManagedChannel, ApplyingPutsTheChannelFirstDropsTheLegacyOneAndMergesProfiles) {
  json::object config = Obj(R"({"channels":[{"id":"noltapi","apiKey":"old"},{"id":"mine"}]})");
  std::vector<CatalogModel> models(2);
  models[0].id = "a";
  models[0].model_type = "text";
  models[1].id = "b";
  ApplyCatalogToConfig(config, models, false, false, false);
  const json::array& channels = config.at("channels").as_array();
  ASSERT_EQ(channels.size(), 2u);
  const json::object& fresh = channels[0].as_object();
  EXPECT_EQ(fresh.at("id"), "zolvex");
  // The new channel carries a credential reference and an empty key; the legacy channel's "old"
  // must not be carried over.
  EXPECT_EQ(fresh.at("apiKey"), "");
  EXPECT_EQ(fresh.at("credentialRef"), "zolvex");
  EXPECT_EQ(fresh.at("enabled"), true);
  EXPECT_EQ(fresh.at("models"), (json::array{"a", "b"}));
  EXPECT_EQ(channels[1].as_object().at("id"), "mine");

  // A stored profile keeps the user's keys; a model gone from the catalogue
  // loses its profile; a new one is appended after the stored ones.
  json::object stored =
      Obj(R"({"channels":[{"id":"zolvex","enabled":false,"apiKey":"x","modelProfiles":[)"
          R"({"model":"gone","mine":1},{"model":"b","alias":"我的","pricing":{"p":1}}]}]})");
  std::vector<CatalogModel> next(2);
  next[0].id = "b";
  next[1].id = "c";
  ApplyCatalogToConfig(stored, next, false, false, false);
  const json::object& channel = *Managed(stored);
  // The user's choice to disable the channel survives the merge, while the typed key "x" is
  // emptied.
  EXPECT_EQ(channel.at("enabled"), false);
  EXPECT_EQ(channel.at("apiKey"), "");
  const json::array& profiles = channel.at("modelProfiles").as_array();
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].as_object().at("model"), "b");
  EXPECT_EQ(profiles[0].as_object().at("alias"), "我的");
  // Without keep-prices a model without a valid price gets null.
  EXPECT_TRUE(profiles[0].as_object().at("pricing").is_null());
  EXPECT_EQ(profiles[1].as_object().at("model"), "c");

  // With keep-prices the stored price stays.
  json::object kept =
      Obj(R"({"channels":[{"id":"zolvex","modelProfiles":[{"model":"b","pricing":{"p":1}}]}]})");
  // The fourth argument is keep-prices. The model itself brings no price, so the result can come
  // from the stored profile alone.
  ApplyCatalogToConfig(kept, {next[0]}, false, true, false);
  EXPECT_EQ(Managed(kept)->at("modelProfiles").as_array()[0].as_object().at("pricing"),
            Obj(R"({"p":1})"));
}

TEST(ManagedChannel, CapabilityAndProtocolOfCatalogueModels) {
  struct Case {
    std::string id, type;
    std::vector<std::string> endpoints;
    std::string media;  // media capabilities JSON with version "1" when set
    std::string capability, protocol;
  };
  // Each row gives a model and the expected pair. Where several endpoints are listed the outcome
  // is not simply the first: "responses" wins although "anthropic" stands before it.
  // Speech-to-text names and the transcription endpoint yield an empty pair. A video model is
  // cleared when its operations are all erasures, but one "generate" among them keeps it a video
  // model.
  const Case cases[] = {
      {"tts-1", "", {}, "", "audio", "openai-audio"},
      {"pic", "", {"images", "videos"}, "", "image", "openai-image"},
      {"chat", "text", {"anthropic", "responses"}, "", "text", "openai-response"},
      {"chat", "text", {}, "", "text", "chat-completion"},
      {"plain-model", "", {}, "", "", ""},
      {"speech-to-text-stt", "", {}, "", "", ""},
      {"whisper-1", "", {}, "", "", ""},
      {"asr", "", {"audio.transcriptions"}, "", "", ""},
      {"up", "", {}, R"({"upscale":{"operations":["upscale"]}})", "", ""},
      {"erase",
       "video",
       {},
       R"({"video":{"operations":["subtitle_erase","watermark_erase"]}})",
       "",
       ""},
      {"edit",
       "video",
       {},
       R"({"video":{"operations":["subtitle_erase","generate"]}})",
       "video",
       "openai-videos"},
      {"voice", "", {}, R"({"audio":{"operations":["speech"]}})", "audio", "openai-audio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.media);
    CatalogModel m;
    m.id = c.id;
    m.model_type = c.type;
    m.supported_endpoint_types = c.endpoints;
    if (!c.media.empty()) {
      // The outer key is the media type; the operation names are all these rows need from a
      // capability.
      for (const auto& [type, value] : Obj(c.media)) {
        generation::MediaCapability cap;
        for (const auto& op : value.as_object().at("operations").as_array()) {
          cap.operations.emplace_back(op.as_string());
        }
        m.media_capabilities[std::string(type)] = cap;
      }
      m.media_capabilities_version = "1";
    }
    EXPECT_EQ(CatalogCapabilityAndProtocol(m), std::make_pair(c.capability, c.protocol));
    // Every model stays in "models"; a cleared one says so in its profile.
    json::object config;
    ApplyCatalogToConfig(config, {m}, false, false, false);
    const json::object& channel = *Managed(config);
    EXPECT_EQ(channel.at("models"), (json::array{json::string(c.id)}));
    const json::object& profile = channel.at("modelProfiles").as_array()[0].as_object();
    // Two kinds of "no capability" differ in the file: a cleared model has both keys present and
    // empty, while a model that is merely unrecognised has no capability key.
    if (CatalogClearsGeneration(m)) {
      EXPECT_EQ(profile.at("capability"), "");
      EXPECT_EQ(profile.at("protocol"), "");
    } else if (c.capability.empty()) {
      EXPECT_FALSE(profile.contains("capability"));
    }
  }
  // Names are split into tokens before they are compared. The long dash separates "Whisper" from
  // "Large", and the underscore ends "music". In "séance" the accented letter is no boundary, so
  // "ance" is not a token of its own.
  EXPECT_TRUE(CatalogIsTranscriptionName("Whisper—Large"));
  EXPECT_TRUE(CatalogIsSpeechOrMusic("music_2"));
  EXPECT_FALSE(CatalogHasNameToken("séance", {"ance"}));
}

// The capability is well formed and lacks just its version, so the missing capabilityConfig can be
// put down to that.
TEST(ManagedChannel, AnImageCapabilityWithoutVersionWritesNoConfiguration) {
  CatalogModel m;
  m.id = "img";
  m.model_type = "image";
  m.image_capabilities =
      R"({"size":{"parameter":"size","values":["1024x1024"],"default":"1024x1024"}})";
  json::object config;
  ApplyCatalogToConfig(config, {m}, false, false, false);
  EXPECT_FALSE(
      Managed(config)->at("modelProfiles").as_array()[0].as_object().contains("capabilityConfig"));
}

// The result is the default to select, written as channel and model joined by "::", or "" when
// there is none. The alias is trimmed, so " fast-chat " finds the model "fast-chat".
TEST(ManagedChannel, TheAssistantDefaultFollowsTheChannelsAlias) {
  json::object config =
      Obj(R"({"channels":[{"id":"zolvex","modelAliases":{"deepseek-v4.1-flash":" fast-chat "}}]})");
  CatalogModel chat;
  chat.id = "fast-chat";
  chat.model_type = "text";
  EXPECT_EQ(ApplyCatalogToConfig(config, {chat}, false, false, true), "zolvex::fast-chat");
  CatalogModel other;
  other.id = "slow-chat";
  other.model_type = "text";
  // The alias points to a model this catalogue lacks, so there is no default to offer.
  EXPECT_EQ(ApplyCatalogToConfig(config, {other}, false, false, true), "");
  // The model is back, but the last argument is off and no default is asked for.
  EXPECT_EQ(ApplyCatalogToConfig(config, {chat}, false, false, false), "");
}

TEST(ManagedChannel, RedactionNeverChangesItsInput) {
  const json::value config = *ParseJson(
      R"({"channels":[{"id":"zolvex","apiKey":"typed","credentialRef":"mine","deviceCode":"d"}]})");
  // A full copy taken beforehand, so a change at any depth of the input would show.
  const json::value before = config;
  json::value shown = RedactConfig(config, false);
  EXPECT_EQ(config, before);
  const json::object& channel = *Managed(shown.as_object());
  EXPECT_EQ(channel.at("apiKey"), "");
  // The reader still learns that a key exists, though its text is emptied.
  EXPECT_EQ(channel.at("hasApiKey"), true);
  EXPECT_EQ(channel.at("credentialRef"), "mine");
  EXPECT_FALSE(channel.contains("deviceCode"));
  EXPECT_TRUE(RedactConfig(nullptr, true).is_null());
}

TEST(ManagedChannel, AWriteKeepsTheManagedKeyToTheManagedChannel) {
  const json::value stored = *ParseJson(
      R"({"channels":[{"id":"zolvex","apiKey":"stored","models":["m1"],"modelProfiles":[]}]})");
  // Another channel naming the managed credential loses that reference.
  json::value incoming = *ParseJson(
      R"({"channels":[{"id":"x","credentialRef":" zolvex ","baseUrl":"http://127.0.0.1:1"},)"
      R"({"id":"zolvex","apiKey":"__ZOLVEX_REDACTED__","models":[]},{"id":"noltapi"}]})");
  // The last argument says whether a managed credential is held. Here it is not, so the
  // placeholder "__ZOLVEX_REDACTED__" is replaced by the stored key and the empty model list by
  // the stored one. The reference " zolvex " is recognised despite its spaces.
  PreserveManagedChannel(incoming, stored, false);
  const json::array& without = incoming.as_object().at("channels").as_array();
  EXPECT_FALSE(without[0].as_object().contains("credentialRef"));
  EXPECT_EQ(without[1].as_object().at("apiKey"), "stored");
  EXPECT_EQ(without[1].as_object().at("models"), (json::array{"m1"}));
  // Without a managed credential the legacy channel stays; with one it goes
  // and both keys are empty whatever was sent.
  EXPECT_EQ(without.size(), 3u);
  json::value held = *ParseJson(
      R"({"channels":[{"id":"zolvex","apiKey":"new","secretKey":"s"},{"id":"noltapi"}]})");
  PreserveManagedChannel(held, stored, true);
  const json::array& with = held.as_object().at("channels").as_array();
  ASSERT_EQ(with.size(), 1u);
  EXPECT_EQ(with[0].as_object().at("apiKey"), "");
  EXPECT_EQ(with[0].as_object().at("secretKey"), "");
  EXPECT_EQ(with[0].as_object().at("credentialRef"), "zolvex");
}

// A connected account against the fake service, in a real data folder with
// a real provider configuration file; the clock is fake.
class CatalogSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = workspace::ProviderConfig::New(dir_.path().string());
    ASSERT_TRUE(config) << config.error().Text();
    provider_ = std::make_shared<const workspace::ProviderConfig>(std::move(*config));
  }
  // The least state that lets a sync run: a key, an acknowledged connection and the connected
  // status. The key is encrypted for the same folder the service opens, since the refresh decrypts
  // it from there. Tests that want conditional requests also set catalog_ok, a tag and the client
  // version.
  PersistedState Connected() {
    PersistedState st = DefaultState();
    st.authorization_origin = fake_.Origin();
    st.provider_base_url = fake_.Origin();
    st.status = kStateConnected;
    st.encrypted_api_key = *localcrypto::Encrypt(dir_.path(), "sk-sync");
    st.account = Account{"42", "lin", "Lin", ""};
    st.token_id = "17";
    st.acked = true;
    return st;
  }
  // Saves the state first so that the service starts from it. The default interval is negative, a
  // value for which StartCatalogSyncLoop starts nothing, so tests see just the requests they
  // cause.
  void Open(const PersistedState& st, Duration interval = Duration(-1)) {
    ASSERT_TRUE(SaveState(dir_.path(), st, clock_.Now()));
    Settings s;
    s.data_dir = dir_.path();
    s.origin = fake_.Origin();
    s.clock = &clock_;
    s.env = FixedEnv({});
    s.provider = provider_;
    s.catalog_sync_interval = interval;
    s.open_url = [](std::string_view) { return Ok(); };
    auto made = Service::New(s);
    ASSERT_TRUE(made) << made.error().Text();
    service_ = std::move(*made);
  }
  std::string ConfigText() {
    auto text = provider_->ReadLocalModelConfig();
    EXPECT_TRUE(text) << text.error().Text();
    return text ? *text : "";
  }
  size_t ModelGets() { return fake_.Requests("GET /v1/models").size(); }
  // Polls in real time for up to about ten seconds (2000 waits of 5 ms), whatever the fake clock
  // shows.
  static bool WaitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Order matters: members are destroyed in reverse, so the service goes first, while the clock,
  // folder and server it uses still exist.
  testing::FakeManagedService fake_;
  testing::TempDir dir_;
  testing::FakeClock clock_;
  std::shared_ptr<const workspace::ProviderConfig> provider_;
  std::unique_ptr<Service> service_;
};

TEST_F(CatalogSyncTest, TwoRefreshesAtOnceShareOneRequest) {
  Open(Connected());
  ManagedAnswer slow = ManagedAnswer::Json(200, R"({"data":[{"id":"m1","model_type":"text"}]})");
  // Keeps the first request open long enough for the second caller to arrive and join it.
  slow.delay = std::chrono::milliseconds(400);
  fake_.Script("GET /v1/models", {slow});
  Result<std::vector<CatalogModel>> first = Fail("unset"), second = Fail("unset");
  std::thread a([&] { first = service_->RefreshCatalog(nullptr); });
  // The second thread starts once the first request is seen at the server, so the first is certain
  // to be the one doing the work.
  ASSERT_TRUE(WaitUntil([&] { return ModelGets() == 1; }));
  std::thread b([&] { second = service_->RefreshCatalog(nullptr); });
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(second) << second.error().Text();
  // Both callers bypass the tags, so the second can accept the first one's result and sends
  // nothing itself.
  EXPECT_EQ(ModelGets(), 1u);
  EXPECT_EQ(first->size(), 1u);
  EXPECT_EQ(second->size(), 1u);
  EXPECT_NE(ConfigText().find("\"m1\""), std::string::npos);
}

// A 403 on the model list means the key is refused. That ends the connection instead of counting
// as a failure to retry.
TEST_F(CatalogSyncTest, ARefusedKeyIsRevoked) {
  Open(Connected());
  fake_.Script("GET /v1/models", {ManagedAnswer::Json(403, R"({"error":"no"})")});
  auto got = service_->RefreshCatalog(nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "Zolvex 连接已失效，请重新连接");
  EXPECT_EQ(service_->Status().state, "revoked");
}

TEST_F(CatalogSyncTest, NotModifiedWithInlinePricesAsksForNoPrices) {
  PersistedState st = Connected();
  st.catalog_ok = true;
  st.catalog_etag = "\"v1\"";
  st.catalog_inline_pricing = true;
  // Has to equal the service's own client version; with any other value the stored tags would be
  // withheld and no 304 could be expected.
  st.catalog_client_version = "dev";
  // An hour in the past, so the check further down can tell that the sync time was rewritten.
  st.catalog_synced_at = FormatStateTime(clock_.Now() - std::chrono::hours(1));
  Open(st);
  fake_.Script("GET /v1/models", {ManagedAnswer::Bare(304)});
  const std::string before = ConfigText();
  CatalogSyncOptions forced;
  forced.force = true;
  SummaryOutcome out = service_->SyncCatalogIfNeeded(nullptr, forced);
  ASSERT_TRUE(out.ok()) << out.error->Text();
  auto gets = fake_.Requests("GET /v1/models");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].Header("If-None-Match"), "\"v1\"");
  EXPECT_TRUE(fake_.Requests("GET /api/enterprise/catalog").empty());
  auto saved = LoadState(dir_.path());
  EXPECT_EQ(saved->catalog_synced_at, FormatStateTime(clock_.Now()));
  // A 304 updates the state file alone; the configuration must be the same text as before.
  EXPECT_EQ(ConfigText(), before);
}

// A 304 carries no models to attach prices to. The expected requests are therefore the list with
// its tag, the price catalogue with its tag, and the list again without one.
TEST_F(CatalogSyncTest, NewPricesUnderAnUnchangedListFetchTheListAgain) {
  PersistedState st = Connected();
  st.catalog_ok = true;
  st.catalog_etag = "list-1";
  st.price_catalog_etag = "price-1";
  st.catalog_client_version = "dev";
  Open(st);
  fake_.Script("GET /v1/models",
               {ManagedAnswer::Bare(304),
                ManagedAnswer::Json(200, R"({"data":[{"id":"m1","model_type":"image"}]})")});
  ManagedAnswer prices = ManagedAnswer::Json(
      200, R"({"success":true,"data":{"currency":"CNY","models":[)"
           R"({"model_name":"m1","mode":"per_request","per_request_cny":0.2}]}})");
  prices.headers.push_back({"ETag", "price-2"});
  fake_.Script("GET /api/enterprise/catalog", {prices});
  CatalogSyncOptions forced;
  forced.force = true;
  SummaryOutcome out = service_->SyncCatalogIfNeeded(nullptr, forced);
  ASSERT_TRUE(out.ok()) << out.error->Text();
  auto gets = fake_.Requests("GET /v1/models");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].Header("If-None-Match"), "list-1");
  // No tag the second time, otherwise the server could answer 304 again and there would be nothing
  // to write the prices into.
  EXPECT_EQ(gets[1].Header("If-None-Match"), "");
  EXPECT_EQ(fake_.Requests("GET /api/enterprise/catalog")[0].Header("If-None-Match"), "price-1");
  auto config = ParseJsonObject(ConfigText());
  const json::object& profile = Managed(*config)->at("modelProfiles").as_array()[0].as_object();
  EXPECT_TRUE(profile.at("pricing").is_object()) << ConfigText();
  // The new price tag is saved along with the prices it belongs to, so the next check compares
  // against "price-2".
  EXPECT_EQ(LoadState(dir_.path())->price_catalog_etag, "price-2");
}

// The same gap as in the channel test above, but coming from the service. There the channel just
// omitted the setting; here the whole refresh is rejected before the configuration is written.
TEST_F(CatalogSyncTest, AnImageCapabilityWithoutVersionAppliesNothing) {
  Open(Connected());
  fake_.Script(
      "GET /v1/models",
      {ManagedAnswer::Json(200, R"({"data":[{"id":"img","model_type":"image","image_capabilities":)"
                                R"({"size":{"parameter":"size","values":["1024x1024"]}}}]})")});
  auto got = service_->RefreshCatalog(nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "读取模型能力失败，请重试");
  EXPECT_EQ(ConfigText().find("img"), std::string::npos);
}

TEST_F(CatalogSyncTest, ADisconnectWhileTheListIsAwaitedWritesNothing) {
  Open(Connected());
  ManagedAnswer late = ManagedAnswer::Json(200, R"({"data":[{"id":"late","model_type":"text"}]})");
  // The answer is held back until ReleaseStalls, which fixes the order: request sent, account
  // disconnected, answer delivered.
  late.stall = true;
  fake_.Script("GET /v1/models", {late});
  Result<std::vector<CatalogModel>> got = Fail("unset");
  std::thread refresh([&] { got = service_->RefreshCatalog(nullptr); });
  ASSERT_TRUE(WaitUntil([&] { return ModelGets() == 1; }));
  SummaryOutcome gone = service_->Disconnect(Context::Background());
  ASSERT_TRUE(gone.ok()) << gone.error->Text();
  // Read after the disconnect, which may change the configuration itself. The late answer must add
  // nothing to this text.
  const std::string after_disconnect = ConfigText();
  fake_.ReleaseStalls();
  refresh.join();
  ASSERT_FALSE(got);
  // The refresh compares the connection with the one it started from and drops a list that belongs
  // to the old one.
  EXPECT_EQ(got.error().Text(), "企业连接已改变，请重新读取模型");
  EXPECT_EQ(ConfigText().find("late"), std::string::npos);
  EXPECT_EQ(ConfigText(), after_disconnect);
}

// RefreshCatalog does not look at the back-off, so four calls in a row reach the server and fail.
// Four failures ask for 30 s doubled three times, 240 s. After three minutes (180 s) a forced sync
// is still skipped, without an error, and one that bypasses the tags goes through.
TEST_F(CatalogSyncTest, FailuresBackOffUnlessTheTagsAreBypassed) {
  Open(Connected());
  fake_.Script("GET /v1/models", {ManagedAnswer::Json(500, R"({"error":"down"})")});
  for (int i = 0; i < 4; ++i) {
    auto got = service_->RefreshCatalog(nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "读取模型列表失败，请重试");
  }
  ASSERT_EQ(ModelGets(), 4u);
  clock_.Advance(std::chrono::minutes(3));
  CatalogSyncOptions forced;
  forced.force = true;
  SummaryOutcome skipped = service_->SyncCatalogIfNeeded(nullptr, forced);
  EXPECT_TRUE(skipped.ok());
  EXPECT_EQ(ModelGets(), 4u);
  forced.bypass_etag = true;
  (void)service_->SyncCatalogIfNeeded(nullptr, forced);
  EXPECT_EQ(ModelGets(), 5u);
}

// The loop's passes, seen on the clock: it sleeps one interval before its
// first pass and one again after each pass. No account is connected, so a
// pass sends nothing.
TEST_F(CatalogSyncTest, TheLoopChecksFirstOneIntervalAfterItStarts) {
  Open(DefaultState(), std::chrono::minutes(10));
  service_->StartCatalogSyncLoop();
  // The second start must do nothing: a second loop would show up as another sleeper and another
  // sleep.
  service_->StartCatalogSyncLoop();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(clock_.Sleeps(), 1);
  clock_.Advance(std::chrono::minutes(9));
  // Nine of ten minutes have passed, so the loop is still in its first sleep and the count stays
  // at 1.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(clock_.Sleeps(), 1);
  clock_.Advance(std::chrono::minutes(1));
  // A second sleep proves that the pass has run and returned, because the loop sleeps again only
  // after that. The pass runs on another thread, hence the polling.
  ASSERT_TRUE(WaitUntil([&] { return clock_.Sleeps() == 2 && clock_.Sleepers() == 1; }));
  EXPECT_EQ(ModelGets(), 0u);
  service_->Close();
}

TEST_F(CatalogSyncTest, EstimatesAreCheckedAgainstTheTargets) {
  // No targets fail before the credential is read.
  Open(DefaultState());
  auto none = service_->EstimatePricing(nullptr, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "估价目标不能为空");
  // One target is enough to get past the first check and reach the missing connection.
  auto unconnected = service_->EstimatePricing(nullptr, {PricingEstimateTarget{}});
  ASSERT_FALSE(unconnected);
  EXPECT_EQ(unconnected.error().Text(), "尚未连接 Zolvex");
  // The first service is closed and destroyed before another is opened on the same folder with a
  // different state.
  service_->Close();
  service_.reset();

  PersistedState st = Connected();
  st.catalog_ok = true;
  st.catalog_etag = "list-1";
  st.catalog_client_version = "dev";
  Open(st);
  PricingEstimateTarget image;
  image.model = "m1";
  image.kind = "image";
  image.count = 1;
  struct Case {
    std::string items;
    std::string error;
  };
  // Two targets are sent, so a valid answer has two items. The first row shows what is allowed: a
  // null amount, and "basis" in place of "text". The others break one rule each: a negative
  // amount, a blank description, an item too few and a negative reserve.
  const Case cases[] = {
      {R"([{"amount":null,"text":"按张计费"},{"amount":0.2,"basis":"每张"}])", ""},
      {R"([{"amount":-1,"text":"x"},{"amount":1,"text":"y"}])", "服务端估价金额无效"},
      {R"([{"amount":1,"text":" ","basis":""},{"amount":1,"text":"y"}])", "服务端估价缺少说明"},
      {R"([{"amount":1,"text":"x"}])", "服务端估价数量与请求不一致"},
      {R"([{"amount":1,"reserve":-2,"text":"x"},{"amount":1,"text":"y"}])",
       "服务端估价预扣金额无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items);
    fake_.Script("POST /v1/pricing/estimate",
                 {ManagedAnswer::Json(
                     200, R"({"items":)" + c.items + R"(,"summary":{"amount":9,"priced":7}})")});
    auto got = service_->EstimatePricing(nullptr, {image, image});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      // Compared as parsed JSON, so key order and spacing play no part.
      EXPECT_EQ(*ParseJson(got->items_json), *ParseJson(c.items));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
  auto sent = fake_.Requests("POST /v1/pricing/estimate");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer sk-sync");
  // The target left its reference images unset, yet the request states the count as 0 instead of
  // omitting the key.
  EXPECT_EQ(
      ParseJsonObject(sent[0].body)->at("targets").as_array()[0].as_object().at("referenceImages"),
      0);

  // A failed answer that names another catalogue still starts a sync.
  ManagedAnswer failed = ManagedAnswer::Json(500, R"({"message":"down"})");
  // "list-2" differs from the stored "list-1" and no failure has been counted, so no back-off
  // holds the sync back. It runs on a background worker, which is why the request is polled for.
  failed.headers.push_back({"X-Zolvex-Catalog-ETag", "list-2"});
  fake_.Script("POST /v1/pricing/estimate", {failed});
  EXPECT_FALSE(service_->EstimatePricing(nullptr, {image}));
  ASSERT_TRUE(WaitUntil([&] { return ModelGets() == 1; }));
}

}  // namespace
}  // namespace zolvex::managed
