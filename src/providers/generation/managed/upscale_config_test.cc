/*
 * Runs the upscale calls against a loopback server that answers the capability request, with one
 * nested object standing in for the credential, binder, resource and estimator ports. A test sets
 * fixture fields (the capability answer, key, resources, probe or estimate error), calls the
 * function with Call() and Ports(), then checks the result and what the ports and server recorded.
 * Call() supplies the client factory that makes the capability request reach the server; a plain
 * background context leaves the built-in limits in force. Records build up over a test, so counts
 * and lists are checked at the point where they are still exact.
 */
#include "providers/generation/managed/upscale_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <mutex>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/testing/fake_http_server.h"
#include "providers/failure/classify.h"
#include "providers/generation/managed/managed_client.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/loopback_test_support.h"
#include "providers/generation/transport/provider_request_log.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

// The managed service's legacy JSON calls over the loopback network, at the
// configuration's base address with its key: what the managed media client
// will do once its package is installed.
class LoopbackMediaClient final : public MediaClient {
 public:
  LoopbackMediaClient(const outbound::Network* network, MediaClientSettings settings)
      : MediaClient(std::move(settings)), network_(network) {}
  // The body argument is ignored, so this stands in only for calls that send none, such as the
  // capability GET. A transport error, a status other than 200 and a body that does not parse all
  // come back as a failed Status, and result is assigned only on success.
  Status LegacyJSON(const Context& ctx, std::string_view method, std::string_view path,
                    const json::value*, json::value& result) const override {
    outbound::HttpRequest request;
    request.method = std::string(method);
    // Joined as given: no slash is added or removed between the base address and the path.
    request.url = Settings().base_url + std::string(path);
    request.headers.Set("Authorization", "Bearer " + Settings().api_key);
    ZX_ASSIGN_OR_RETURN(
        auto fetched,
        network_->OutboundHTTPClient(std::chrono::seconds(10)).Fetch(ctx, std::move(request)));
    if (fetched.head.status != 200) return Fail(Error::New(fetched.head.StatusLine()));
    ZX_ASSIGN_OR_RETURN(result, ParseJson(fetched.body));
    return Ok();
  }

 private:
  // Not owned; it points to the fixture's network_, which lives as long as the test.
  const outbound::Network* network_;
};

// The status is 200 and the type JSON whatever the body holds, so a body like "<html>" fails in
// parsing and not on the status. The assignment replaces any headers Text has set.
FakeResponse CapabilityReply(std::string body) {
  FakeResponse r = FakeResponse::Text(200, std::move(body));
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

// An answer with exactly one model. The limits are spliced in as raw JSON members after a comma,
// so they must be non-empty and carry no outer braces or trailing comma.
std::string Capabilities(std::string limits) {
  return R"({"supported_models":[{"id":"topaz-proteus","label":"Proteus","media_type":"video",)"
         R"("mode":"precision","billing_mode":"per_second","billing_summary":"0.1/s"}],)" +
         limits + "}";
}

// The owner is fixed to "u1" and the status to ready; a test that needs another state changes the
// returned record.
model::Resource ReadyResource(std::string id, std::string kind, std::string mime, int width,
                              int height, int64_t duration_ms) {
  model::Resource r;
  r.id = std::move(id);
  r.user_id = "u1";
  r.kind = std::move(kind);
  r.mime_type = std::move(mime);
  r.status = std::string(model::kResourceStatusReady);
  r.width = width;
  r.height = height;
  r.duration_ms = duration_ms;
  return r;
}

class UpscaleConfigTest : public ::testing::Test {
 protected:
  // network_ is built from the address of ports_, so ports_ has to stay declared before it. The
  // handler reads capabilities_ on each request, under the lock, so a later Answer changes the
  // next reply without registering again.
  UpscaleConfigTest() : network_(LoopbackNetwork(&ports_)) {
    server_.Handle("/media-upscale/capabilities", [this](const FakeRequest&) {
      std::lock_guard lock(mu_);
      return CapabilityReply(capabilities_);
    });
  }

  void Answer(std::string capabilities) {
    std::lock_guard lock(mu_);
    capabilities_ = std::move(capabilities);
  }

  // The application's side of a call: the fixture's key and resources, a
  // binder that records what it binds, and the scripted estimate.
  class FixtureParts final : public ZolvexCredentialLookup,
                             public UpscaleRuntimeBinder,
                             public UpscaleResourceLookup,
                             public UpscaleEstimator {
   public:
    explicit FixtureParts(UpscaleConfigTest* test) : test_(test) {}

    // Reads the fixture's key at call time, which lets a test blank or restore it between two
    // calls. The base address is the fake server's, so requests made with this credential arrive
    // there.
    zolvex::Result<ZolvexCredential> Lookup() const override {
      return ZolvexCredential{.api_key = test_->api_key_,
                              .base_url = test_->server_.URL(""),
                              .account_id = "a1",
                              .token_id = "t1"};
    }

    // Recorded as user/kind, for example "u1/estimate". The metadata is also attached to the
    // returned context, because Estimate below reads the request kind back from it.
    Context Bind(const Context& ctx, const CallMeta& meta) const override {
      std::lock_guard lock(test_->mu_);
      test_->bound_.push_back(meta.user_id + "/" + meta.request_kind);
      return WithCallMeta(ctx, meta);
    }

    // Counted before the search, so a count of zero means that no lookup was even tried. A
    // resource of another user is reported as absent, not as an error. The status is not looked at
    // here: one still uploading is returned, and refusing it is left to the caller.
    zolvex::Result<std::optional<model::Resource>> Find(const Context&, std::string_view user_id,
                                                        std::string_view id) const override {
      ++test_->lookups_;
      for (const model::Resource& r : test_->resources_) {
        if (r.id == id && r.user_id == user_id) return r;
      }
      return std::nullopt;
    }

    // Kind and model are recorded before the scripted error is returned, so they are known for
    // failed estimates too. generation_submitted is true, the opposite of the struct's default,
    // which makes a dropped value show in the answer.
    zolvex::Result<std::pair<UpscaleEstimate, ProbedUpscaleSource>> Estimate(
        const Context& ctx, const Input& input) const override {
      test_->estimated_kind_ = CanonicalCallMeta(ctx).request_kind;
      test_->estimated_model_ = input.config.model;
      if (test_->estimate_error_) return Fail(*test_->estimate_error_);
      return std::pair{UpscaleEstimate{.model = input.config.model,
                                       .currency = "CNY",
                                       .reservation = 1.25,
                                       .billing_mode = "per_second",
                                       .generation_submitted = true},
                       test_->probed_};
    }

   private:
    // Non-const, so that the const port methods can still record into the fixture.
    UpscaleConfigTest* test_;
  };

  // All four ports are the same object, seen through its four base classes. Tests null a single
  // member of the returned copy to take one port away.
  UpscalePorts Ports() const {
    return UpscalePorts{
        .credentials = &parts_, .bind = &parts_, .resources = &parts_, .estimate = &parts_};
  }

  // A call context whose managed media client reaches the loopback fake.
  Context Call() const {
    // The factory makes a new client for each configuration it is given, so a changed key is seen
    // by the next call and no client outlives its settings.
    class LoopbackClients final : public MediaClientFactory {
     public:
      explicit LoopbackClients(const outbound::Network* network) : network_(network) {}
      std::shared_ptr<MediaClient> Make(MediaClientSettings settings) const override {
        return std::make_shared<LoopbackMediaClient>(network_, std::move(settings));
      }

     private:
      const outbound::Network* network_;
    };
    return WithMediaClientFactory(Context::Background(),
                                  std::make_shared<LoopbackClients>(network_.get()));
  }

  // The output format is left for the test to set. The fixed operation and node ids are the ones
  // expected again in the task payload's metadata.
  static upscale::Request Req(std::string resource, std::string mode, std::string model,
                              double scale) {
    upscale::Request r;
    r.resource_id = std::move(resource);
    r.channel_id = "zolvex";
    r.mode = std::move(mode);
    r.model = std::move(model);
    r.scale = scale;
    r.client_operation_id = "op-1";
    r.node_id = "node-7";
    r.project_id = "p1";
    return r;
  }

  FakeHttpServer server_;
  outbound::OwnPorts ports_;
  std::unique_ptr<outbound::Network> network_;
  std::mutex mu_;
  // Zero bytes means no limit was given, so tests that keep this answer see 120 s and the default
  // of 200 MiB, 209715200 bytes.
  std::string capabilities_ = Capabilities(R"("max_video_seconds":120,"max_video_bytes":0)");
  std::string api_key_ = "sk-managed";
  std::vector<std::string> bound_;
  std::vector<model::Resource> resources_;
  std::atomic<int> lookups_ = 0;
  // While set, every estimate fails with it; a test that sets it affects all its later estimates.
  std::optional<Error> estimate_error_;
  // All zero until a test sets it, which counts as a probe that measured nothing; the stored
  // resource's size and duration are then used.
  ProbedUpscaleSource probed_;
  std::string estimated_kind_;
  std::string estimated_model_;
  FixtureParts parts_{this};
};

TEST_F(UpscaleConfigTest, ConfigurationCarriesTheManagedCredential) {
  auto config = UpscaleConfig("topaz-proteus", Ports().credentials);
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->credential_ref, "zolvex");
  EXPECT_EQ(config->interface_type, "newapi");
  EXPECT_EQ(config->base_url, server_.URL(""));
  EXPECT_EQ(config->api_key, "sk-managed");
  EXPECT_EQ(config->model, "topaz-proteus");

  // A key of spaces only counts as no key, and so does a null lookup further down.
  api_key_ = "  ";
  auto blank = UpscaleConfig("topaz-proteus", Ports().credentials);
  ASSERT_FALSE(blank);
  const AppError* app = FindAppError(blank.error());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->status, 400);
  EXPECT_EQ(app->reason, "invalid_argument");
  EXPECT_EQ(app->message, "请先连接官方算力账号");
  EXPECT_FALSE(UpscaleConfig("topaz-proteus", nullptr));

  // The lookup's own failure must come through with its status of 500, not be turned into the 400
  // for an account that is not connected.
  class FailingCredential final : public ZolvexCredentialLookup {
   public:
    zolvex::Result<ZolvexCredential> Lookup() const override {
      return Fail(NewAppError(500, "本地凭据读取失败"));
    }
  };
  const FailingCredential failing;
  auto failed = UpscaleConfig("topaz-proteus", &failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(FindAppError(failed.error())->status, 500);
}

TEST_F(UpscaleConfigTest, ServiceLimitsAreBoundedAndDefaultsStandIn) {
  struct Case {
    const char* name;
    std::string answer;
    int64_t ms;
    int64_t bytes;
    bool service_modes;
  };
  // Seconds become milliseconds: 120 gives 120000, while 600 would give 600000 and is held at
  // 300000. Zero seconds takes the default, also 300000. For bytes, 0 takes the default 209715200,
  // 1000 is kept, and 2147483648 (2 GiB) is held at 1 GiB, 1073741824. An answer without models is
  // dropped whole, so its 60 seconds do not count.
  for (const Case& c : {
           Case{"seconds", Capabilities(R"("max_video_seconds":120,"max_video_bytes":0)"), 120000,
                209715200, true},
           Case{"too long", Capabilities(R"("max_video_seconds":600,"max_video_bytes":1000)"),
                300000, 1000, true},
           Case{"zero", Capabilities(R"("max_video_seconds":0,"max_video_bytes":2147483648)"),
                300000, 1073741824, true},
           Case{"no models", R"({"supported_models":[],"max_video_seconds":60})", 300000, 209715200,
                false},
           Case{"not json", "<html>", 300000, 209715200, false},
       }) {
    SCOPED_TRACE(c.name);
    Answer(c.answer);
    json::object caps = LiveUpscaleCapabilities(Call(), Ports());
    EXPECT_EQ(caps["maxVideoDurationMs"].as_int64(), c.ms);
    EXPECT_EQ(caps["maxVideoBytes"].as_int64(), c.bytes);
    EXPECT_TRUE(caps["cloudProcessing"].as_bool());
    const json::array& modes = caps["modes"].as_array();
    // The expected modes come from the same conversion the service's list goes through, so this
    // checks which list was chosen, not how its fields are mapped.
    std::vector<upscale::Mode> expected =
        c.service_modes ? upscale::ModesFromUpstream({{"topaz-proteus", "Proteus", "video",
                                                       "precision", "per_second", "0.1/s"}})
                        : upscale::Modes();
    // Fatal on a mismatch, because the loop indexes both lists by the same position.
    ASSERT_EQ(modes.size(), expected.size());
    for (size_t i = 0; i < modes.size(); ++i) {
      EXPECT_EQ(WriteJson(modes[i]), WriteJson(upscale::ModeToJson(expected[i])));
    }
  }
  FakeRequest asked = server_.Requests().back();
  EXPECT_EQ(asked.method, "GET");
  EXPECT_EQ(asked.Header("Authorization"), "Bearer sk-managed");

  // Without a managed credential nothing is asked and the defaults answer.
  size_t before = server_.RequestCount();
  // An empty key leaves no usable configuration, so the request count taken just before must still
  // hold at the end of the test.
  api_key_.clear();
  json::object offline = LiveUpscaleCapabilities(Call(), Ports());
  EXPECT_EQ(offline["maxVideoDurationMs"].as_int64(), kDefaultUpscaleVideoMs);
  EXPECT_EQ(offline["maxVideoBytes"].as_int64(), kDefaultUpscaleVideoBytes);
  EXPECT_EQ(offline["modes"].as_array().size(), upscale::Modes().size());
  // Nor while no managed media client is installed: the unconnected one
  // fails before sending.
  api_key_ = "sk-managed";
  EXPECT_EQ(LiveUpscaleCapabilities(Context::Background(), Ports())["maxVideoBytes"].as_int64(),
            kDefaultUpscaleVideoBytes);
  EXPECT_EQ(server_.RequestCount(), before);
}

TEST_F(UpscaleConfigTest, InputResolvesTheModelAndDescribesTheSource) {
  resources_ = {ReadyResource("img", "image", "image/png", 1001, 750, 0),
                ReadyResource("vid", "video", "video/mp4", 1920, 1080, 4000)};
  // Exists and belongs to "u1" but is not ready; its refusal reads the same as that of a resource
  // that does not exist.
  model::Resource pending = ReadyResource("wait", "video", "video/mp4", 1, 1, 1);
  pending.status = "uploading";
  resources_.push_back(pending);

  // A video's format is the service's choice: the request's is dropped.
  upscale::Request video = Req("vid", "precision", "Proteus", 3);
  video.output_format = "mp4";
  auto v = UpscaleInput(Call(), "u1", Ports(), false, video);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->input.mode, "video");
  // The request named the label "Proteus"; the configuration must carry the id it resolves to in
  // the service's list.
  EXPECT_EQ(v->input.config.model, "topaz-proteus");
  ASSERT_TRUE(v->input.upscale.has_value());
  EXPECT_EQ(v->input.upscale->factor, 3);
  EXPECT_EQ(v->input.upscale->output_format, "");
  // The service answered 0 bytes, so the default limit travels with the input.
  EXPECT_EQ(v->input.upscale->max_video_bytes, 209715200);
  ASSERT_EQ(v->input.reference_videos.size(), 1u);
  EXPECT_TRUE(v->input.reference_images.empty());
  EXPECT_EQ(v->input.reference_videos[0].storage_key, "resource:vid");
  EXPECT_EQ(v->input.reference_videos[0].mime_type, "video/mp4");
  EXPECT_EQ(v->input.reference_videos[0].duration_ms, 4000);
  // The binder was not asked for.
  EXPECT_TRUE(bound_.empty());

  // An empty message marks the case whose text is not fixed here but taken from the model
  // resolver.
  struct Refusal {
    const char* name;
    upscale::Request request;
    const char* message;
  };
  for (const Refusal& r :
       {Refusal{"missing", Req("gone", "precision", "Proteus", 2), "输入素材不存在或未就绪"},
        Refusal{"not ready", Req("wait", "precision", "Proteus", 2), "输入素材不存在或未就绪"},
        Refusal{"other user", Req("img", "precision", "Proteus", 2), "输入素材不存在或未就绪"},
        Refusal{"unknown model", Req("vid", "precision", "Nope", 2), ""}}) {
    SCOPED_TRACE(r.name);
    // The case's name chooses the user, so renaming it would send the request as "u1", who owns
    // the image.
    std::string user = std::string(r.name) == "other user" ? "u2" : "u1";
    auto out = UpscaleInput(Call(), user, Ports(), true, r.request);
    ASSERT_FALSE(out);
    const AppError* app = FindAppError(out.error());
    ASSERT_NE(app, nullptr) << out.error().Text();
    EXPECT_EQ(app->status, 400);
    EXPECT_EQ(app->reason, "invalid_argument");
    if (*r.message != '\0') {
      EXPECT_EQ(app->message, r.message);
    } else {
      // Resolved against the same one-model list the server gives, so the refusal must carry the
      // resolver's own text unchanged.
      auto expected = upscale::ResolveModelID(
          "video",
          upscale::ModesFromUpstream(
              {{"topaz-proteus", "Proteus", "video", "precision", "per_second", "0.1/s"}}),
          r.request);
      ASSERT_FALSE(expected);
      EXPECT_EQ(app->message, expected.error().Text());
    }
  }
}

TEST_F(UpscaleConfigTest, EstimateScalesTheMeasuredSource) {
  Answer(R"({"supported_models":[]})");  // the built-in modes
  resources_ = {ReadyResource("img", "image", "image/png", 1001, 750, 0),
                ReadyResource("vid", "video", "video/mp4", 640, 360, 5000)};

  auto image =
      EstimateMediaUpscale(Call(), "u1", Ports(), Req("img", "precision", "Standard V2", 2));
  ASSERT_TRUE(image) << image.error().Text();
  // The probe is still all zero, so the source is the stored 1001 by 750, and factor 2 gives 2002
  // by 1500. The text is compared whole, which also fixes the order of the keys.
  EXPECT_EQ(WriteJson(*image),
            R"({"mediaType":"image","source":{"width":1001,"height":750,"durationMs":0},)"
            R"("output":{"width":2002,"height":1500,"durationMs":0},"reservation":1.25,)"
            R"("currency":"CNY","billingMode":"per_second","generationSubmitted":true,)"
            R"("cloudProcessing":true})");
  EXPECT_EQ(estimated_kind_, "estimate");
  EXPECT_EQ(estimated_model_, "topaz-standard-v2");
  // One estimate binds twice: first to ask for capabilities, then to price. Checked here because
  // the estimates below add to the list.
  EXPECT_EQ(bound_, (std::vector<std::string>{"u1/capabilities", "u1/estimate"}));

  // The service's probe wins when it measured something; halves round away
  // from zero.
  probed_ = ProbedUpscaleSource{.width = 641, .height = 361, .duration_ms = 4999};
  upscale::Request video = Req("vid", "precision", "Proteus", 2);
  auto measured = EstimateMediaUpscale(Call(), "u1", Ports(), video);
  ASSERT_TRUE(measured) << measured.error().Text();
  // The stored video is 640 by 360 and 5000 ms; the probe's 641 by 361 and 4999 ms replace all
  // three, and doubling gives 1282 by 722.
  EXPECT_EQ(WriteJson((*measured)["source"]), R"({"width":641,"height":361,"durationMs":4999})");
  EXPECT_EQ(WriteJson((*measured)["output"]), R"({"width":1282,"height":722,"durationMs":4999})");

  // A plain error from the estimator becomes a 400 whose message is the classifier's wording for
  // users, not the raw text.
  estimate_error_ = Error::New("insufficient balance");
  auto failed = EstimateMediaUpscale(Call(), "u1", Ports(), video);
  ASSERT_FALSE(failed);
  const AppError* app = FindAppError(failed.error());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->status, 400);
  EXPECT_EQ(app->message, failure::ClassifyError(*estimate_error_).UserMessage());

  // The scripted error is still set but cannot be reached without an estimator, so this refusal
  // comes from the missing port alone.
  UpscalePorts no_estimator = Ports();
  no_estimator.estimate = nullptr;
  auto unavailable = EstimateMediaUpscale(Call(), "u1", no_estimator, video);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(FindAppError(unavailable.error())->reason, "invalid_argument");
}

TEST_F(UpscaleConfigTest, TaskPayloadIsTheManagedInputWithItsOperation) {
  Answer(R"({"supported_models":[]})");  // the built-in modes
  resources_ = {ReadyResource("img", "image", "image/png", 800, 600, 0)};
  upscale::Request request = Req("img", "precision", "Standard V2", 2);
  request.output_format = "png";

  // An operation id of spaces only counts as missing. The refusal must come before any outside
  // work: neither the server nor the resource lookup may have been used.
  upscale::Request blank = request;
  blank.client_operation_id = "   ";
  size_t asked = server_.RequestCount();
  auto refused = BuildMediaUpscaleTaskPayload(Call(), "u1", Ports(), true, blank);
  ASSERT_FALSE(refused);
  EXPECT_EQ(FindAppError(refused.error())->message, "缺少本次确认的操作 ID");
  EXPECT_EQ(server_.RequestCount(), asked);
  EXPECT_EQ(lookups_, 0);

  auto built = BuildMediaUpscaleTaskPayload(Call(), "u1", Ports(), false, request);
  ASSERT_TRUE(built) << built.error().Text();
  // Refers into built, which must stay alive while the payload is read.
  const json::object& payload = *built->payload.get();
  EXPECT_EQ(WriteJson(payload.at("metadata")),
            R"({"clientOperationId":"op-1","nodeId":"node-7","source":"zadavu",)"
            R"("operation":"media.upscale.topaz"})");
  EXPECT_EQ(payload.at("config").at("credentialRef").as_string(), "zolvex");
  EXPECT_EQ(payload.at("config").at("model").as_string(), "topaz-standard-v2");
  EXPECT_EQ(payload.at("mode").as_string(), "image");

  // The payload reads back as the same input, with the operation in its
  // metadata.
  Input decoded;
  // Goes through the serialized text, so a field lost in writing or reading would show here.
  ASSERT_TRUE(DecodeInput(WriteJson(payload), decoded));
  EXPECT_EQ(decoded.config.api_key, "sk-managed");
  ASSERT_TRUE(decoded.upscale.has_value());
  EXPECT_EQ(decoded.upscale->factor, 2);
  EXPECT_EQ(decoded.upscale->output_format, "png");
  ASSERT_EQ(decoded.reference_images.size(), 1u);
  EXPECT_EQ(decoded.reference_images[0].storage_key, "resource:img");
  EXPECT_EQ(built->input.config.model, "topaz-standard-v2");
  // Covers both calls: the refused one asked for the binder but stopped before using it, and the
  // second did not ask for it.
  EXPECT_TRUE(bound_.empty());
}

}  // namespace
}  // namespace zolvex::generation
