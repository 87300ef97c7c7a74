#include "providers/generation/managed/smart_erase_requests.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/kernel/app_error.h"
#include "providers/failure/errors.h"
#include "providers/generation/runtime.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

// A body that does not decode marks the test failed but still returns an empty request, so the
// caller runs on. Malformed JSON throws from json::parse instead.
SubtitleEraseRequest EraseReq(const char* body) {
  auto decoded = DecodeSubtitleEraseRequest(json::parse(body));
  EXPECT_TRUE(decoded) << body;
  return decoded ? *decoded : SubtitleEraseRequest{};
}

// The "plain" prefix marks an error that holds no AppError, so a refusal that lost its status
// can't match an expected "400 ..." string.
std::string CheckSaid(const Status& st) {
  if (st) return "ok";
  const AppError* a = FindAppError(st.error());
  return a ? std::to_string(a->status) + " " + std::string(a->reason) + " " + a->message
           : "plain " + st.error().Text();
}

// With with_matrix the answer doubles as its own erase matrix; otherwise the matrix stays empty.
json::object LoadedTable(const char* answer, bool with_matrix) {
  SubtitleEraseCapabilityAnswer live;
  live.answer = json::parse(answer).as_object();
  if (with_matrix) live.matrix = live.answer;
  return SubtitleEraseCapabilitiesFromAnswer(live);
}

// The unknown model "nope" passes because this table was not loaded from a live answer. The byte
// limit is filled in all the same: 209,715,200 is 200 * 1024 * 1024. A null request is accepted
// too.
TEST(SmartEraseCapabilityCheckTest, ADefaultTableChecksNothingButTheLimit) {
  const json::object table = DefaultSubtitleEraseCapabilities();
  SubtitleEraseRequest r = EraseReq(R"({"eraseType":"watermark","watermarkModel":"nope"})");
  EXPECT_EQ(CheckSaid(ValidateSmartEraseRequestCapabilities(&r, &table)), "ok");
  EXPECT_EQ(r.options.max_video_bytes, 209'715'200);
  EXPECT_EQ(CheckSaid(ValidateSmartEraseRequestCapabilities(nullptr, &table)), "ok");
}

// Both effects of the check are covered: it writes the first offered value into unset fields, and
// it refuses set fields that the table does not list.
TEST(SmartEraseCapabilityCheckTest, FillsFirstOfferedChoicesAndRefusesTheRest) {
  const json::object watermark_only =
      LoadedTable(R"({"erase_types":["watermark"],"erase_methods":["auto","custom"],)"
                  R"("watermark_models":["basic"],"max_video_bytes":1000})",
                  true);
  // Neither a method nor a model is sent, so "auto", the first of the two offered methods, and
  // "basic", the sole model, must come from the table.
  SubtitleEraseRequest filled = EraseReq(R"({"eraseType":"watermark",)"
                                         R"("region":{"x":0.1,"y":0.1,"width":0.2,"height":0.2}})");
  ASSERT_EQ(CheckSaid(ValidateSmartEraseRequestCapabilities(&filled, &watermark_only)), "ok");
  EXPECT_EQ(filled.options.erase_method, "auto");
  EXPECT_EQ(filled.options.watermark_model, "basic");
  EXPECT_EQ(filled.options.max_video_bytes, 1000);

  struct Case {
    json::object table;
    const char* request;
    const char* said;
  };
  // This answer names models, not erase types. It lists no "video-subtitle-erase-mega", the model
  // that the mega tier maps to, and the mega case below is refused.
  const json::object models = LoadedTable(
      R"({"available_models":["video-subtitle-erase","video-privacy-protect"],)"
      R"("privacy_targets":["face"],"subtitle_langs":["multi"],"translate_dst_langs":["ja"]})",
      true);
  // The first case lists subtitle erasing but has "available" false, and the refusal is about the
  // whole service. An empty body counts as a subtitle request, which is why the watermark table
  // refuses it by that name.
  for (const Case& c : {
           Case{LoadedTable(R"({"available":false,"erase_types":["subtitle"]})", true), R"({})",
                "当前官方算力暂未开放视频智能擦除服务"},
           Case{watermark_only, R"({})", "当前官方算力暂未开放视频去字幕"},
           Case{watermark_only, R"({"eraseType":"watermark","watermarkModel":"advanced"})",
                "当前官方算力暂未开放该去水印模型档位"},
           Case{watermark_only, R"({"eraseType":"watermark","eraseMethod":"bogus"})",
                "去水印方式仅支持自动识别或框选区域"},
           Case{models, R"({"subtitleModel":"mega"})", "当前官方算力暂未开放该擦除模型"},
           Case{models, R"({"eraseType":"privacy","privacyTargets":["plate"]})",
                "当前官方算力暂未开放所选隐私保护目标"},
           Case{models, R"({"ocrExtract":true,"subtitleLang":"zh_en"})",
                "当前官方算力暂未开放该源字幕语种"},
           Case{models, R"({"translate":true,"translateDstLang":"en"})",
                "当前官方算力暂未开放该目标翻译语种"},
       }) {
    // Decoded afresh for each case because the check writes into the request it is given.
    SubtitleEraseRequest r = EraseReq(c.request);
    EXPECT_EQ(CheckSaid(ValidateSmartEraseRequestCapabilities(&r, &c.table)),
              std::string("400 invalid_argument ") + c.said)
        << c.request;
  }
  // Offered choices fill the unset ones and pass.
  SubtitleEraseRequest translate = EraseReq(R"({"translate":true})");
  // The table decides here: NormalizeSmartEraseOptions alone would have chosen "zh_en" and "en",
  // but this table offers "multi" and "ja". The erase type is filled as well.
  ASSERT_EQ(CheckSaid(ValidateSmartEraseRequestCapabilities(&translate, &models)), "ok");
  EXPECT_EQ(translate.options.subtitle_lang, "multi");
  EXPECT_EQ(translate.options.translate_dst_lang, "ja");
  EXPECT_EQ(translate.options.erase_type, "subtitle");
  // A table without "available" counts as offering the service.
  json::object silent = watermark_only;
  // Removed from a copy, so watermark_only keeps its own "available" value.
  silent.erase("available");
  SubtitleEraseRequest again = EraseReq(R"({"eraseType":"watermark"})");
  EXPECT_EQ(CheckSaid(ValidateSmartEraseRequestCapabilities(&again, &silent)), "ok");
}

// Status and kind are the caller's choice, so the record need not be ready or a video. The MIME
// type stays "video/mp4" and the size 1280x720; a duration of 0 makes the facts incomplete.
model::Resource ReadyVideo(std::string status, std::string kind, int64_t duration_ms) {
  model::Resource r;
  r.id = "r1";
  r.user_id = "u1";
  r.kind = std::move(kind);
  r.mime_type = "video/mp4";
  r.status = std::move(status);
  r.width = 1280;
  r.height = 720;
  r.duration_ms = duration_ms;
  return r;
}

// Holds the answers to give and the calls received. The ports from Make point into this object, so
// it must outlive them.
struct ErasePorts {
  ErasePorts() = default;
  // Its parts point back at it.
  ErasePorts(const ErasePorts&) = delete;
  ErasePorts& operator=(const ErasePorts&) = delete;

  // Read at the time of each Find, so a test can swap it between calls; nullopt stands for a
  // lookup that succeeds but finds nothing.
  std::optional<model::Resource> resource = ReadyVideo("ready", "video", 12'000);
  // One entry per Estimate call, holding its upload flag. It is not cleared between calls.
  std::vector<bool> uploads;
  // One "user/kind" entry per Bind call.
  std::vector<std::string> bound;
  // Shaped to hit the fallbacks: an empty model, a tier under its second key, a zero first rate
  // and a summary with spaces to trim.
  json::object estimate = json::parse(R"({"model":"","currency":"CNY","reservation":2.5,)"
                                      R"("resolution_tier":"720p","billed_seconds":12,)"
                                      R"("rate_per_minute_cny":0,"rate_cny_per_minute":1.2,)"
                                      R"("billing_summary":" per minute "})")
                              .as_object();
  // When set, Estimate fails with a copy of it instead of returning the object above.
  std::optional<Error> estimate_error;

  // A signed-in account, a store of one resource "r1", a binder and an
  // estimator that record what they are asked.
  class Parts final : public ZolvexCredentialLookup,
                      public UpscaleRuntimeBinder,
                      public UpscaleResourceLookup,
                      public SubtitleEraseEstimator {
   public:
    // The port methods are const, so what they record is written through this pointer to the
    // owner.
    explicit Parts(ErasePorts* owner) : owner_(owner) {}

    zolvex::Result<ZolvexCredential> Lookup() const override {
      return ZolvexCredential{.api_key = "sk-live",
                              .base_url = "https://managed.example",
                              .account_id = "a1",
                              .token_id = "t1"};
    }

    // Records the metadata and also attaches it, so the returned context is a properly bound one.
    Context Bind(const Context& ctx, const CallMeta& meta) const override {
      owner_->bound.push_back(meta.user_id + "/" + meta.request_kind);
      return WithCallMeta(ctx, meta);
    }

    zolvex::Result<std::optional<model::Resource>> Find(const Context&, std::string_view,
                                                        std::string_view id) const override {
      // An unknown id is a failure, not an empty result, which lets a test show that the loader's
      // own text does not reach the user.
      if (id != "r1") return Fail(Error::New("no such resource r2 in the store"));
      return owner_->resource;
    }

    zolvex::Result<json::object> Estimate(const Context&, const Input&,
                                          bool upload) const override {
      // Recorded before the error check, so failing calls are counted too.
      owner_->uploads.push_back(upload);
      if (owner_->estimate_error) return Fail(*owner_->estimate_error);
      return owner_->estimate;
    }

   private:
    ErasePorts* owner_;
  };
  Parts parts{this};

  // The capabilities port stays null because the payload and the estimate do not read it.
  SmartErasePorts Make() const {
    return SmartErasePorts{
        .credentials = &parts, .bind = &parts, .resources = &parts, .estimate = &parts};
  }
};

// An account connected without a key.
class SignedOutCredential final : public ZolvexCredentialLookup {
 public:
  // The lookup itself succeeds; what is wrong is the empty credential it returns.
  zolvex::Result<ZolvexCredential> Lookup() const override { return ZolvexCredential{}; }
};

// Unlike CheckSaid this leaves out the reason, so expected strings hold just the status and the
// message.
std::string RefusalOf(const Error& err) {
  const AppError* a = FindAppError(err);
  return a ? std::to_string(a->status) + " " + a->message : "plain " + err.Text();
}

// Cases follow the order of the checks, and some break more than one rule to show which message
// wins.
TEST(SmartEraseRequestTest, RefusesWhatNoTaskCanComeOf) {
  ErasePorts ports;
  struct Case {
    const char* body;
    std::optional<model::Resource> resource;
    const char* said;
  };
  // The first case has a blank operation id and an unknown resource, and the id is reported. The
  // "r2" case makes Find fail, yet the user sees the ordinary not-ready text. The "file" case is
  // refused although its MIME type is "video/mp4".
  for (const Case& c : {
           Case{R"({"resourceId":"r2","clientOperationId":"   "})", std::nullopt,
                "400 缺少本次确认的操作 ID"},
           Case{R"({"resourceId":"r1","channelId":" zolvex","clientOperationId":"op"})",
                ReadyVideo("ready", "video", 1), "400 请选择视频素材与官方算力"},
           Case{R"({"resourceId":"r1","channelId":"Zolvex","clientOperationId":"op"})",
                ReadyVideo("ready", "video", 1), "400 请选择视频素材与官方算力"},
           Case{R"({"resourceId":" ","clientOperationId":"op"})", ReadyVideo("ready", "video", 1),
                "400 请选择视频素材与官方算力"},
           Case{R"({"resourceId":"r1","clientOperationId":"op","eraseType":"watermark",)"
                R"("watermarkModel":"pro"})",
                ReadyVideo("ready", "video", 1), "400 去水印模型仅支持高级版或基础版"},
           Case{R"({"resourceId":"r2","clientOperationId":"op"})", ReadyVideo("ready", "video", 1),
                "400 输入视频不存在或未就绪"},
           Case{R"({"resourceId":"r1","clientOperationId":"op"})",
                ReadyVideo("processing", "video", 1), "400 输入视频不存在或未就绪"},
           Case{R"({"resourceId":"r1","clientOperationId":"op"})", ReadyVideo("ready", "file", 1),
                "400 视频智能擦除仅支持视频素材"},
       }) {
    ports.resource = c.resource;
    auto got = BuildVideoSubtitleEraseTaskPayload(Context::Background(), "u1", ports.Make(),
                                                  EraseReq(c.body));
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(RefusalOf(got.error()), c.said) << c.body;
  }
  // A new set is needed because the loop left a resource of kind "file" behind, which would be
  // refused before the credentials are looked at.
  ErasePorts fresh;
  SmartErasePorts signed_out = fresh.Make();
  const SignedOutCredential keyless;
  // Just this copy of the port table is redirected; the other ports still answer from fresh.
  signed_out.credentials = &keyless;
  auto got = BuildVideoSubtitleEraseTaskPayload(
      Context::Background(), "u1", signed_out,
      EraseReq(R"({"resourceId":"r1","clientOperationId":"op"})"));
  ASSERT_FALSE(got);
  EXPECT_EQ(RefusalOf(got.error()), "400 请先连接官方算力账号");
}

// The chosen tier must show up in both results: as the model name in the input and as
// "subtitleMode" + "l" in the encoded payload.
TEST(SmartEraseRequestTest, ThePayloadCarriesTheInputAndTheConfirmation) {
  ErasePorts ports;
  auto got = BuildVideoSubtitleEraseTaskPayload(
      Context::Background(), "u1", ports.Make(),
      EraseReq(R"({"resourceId":"r1","clientOperationId":"op-9","nodeId":"n1",)"
               R"("subtitleModel":"mega"})"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->input.config.model, "video-subtitle-erase-mega");
  EXPECT_EQ(got->input.prompt, "视频去字幕");
  EXPECT_EQ(got->input.reference_videos.at(0).storage_key, "resource:r1");
  EXPECT_EQ(SmartEraseTaskOperation(got->input), "media.video.subtitle_erase");
  const json::object& payload = *got->payload.get();
  EXPECT_EQ(payload.at("mode").as_string(), "video");
  EXPECT_EQ(payload.at("config").at("credentialRef").as_string(), "zolvex");
  EXPECT_EQ(payload.at("subtitleErase").at("subtitleModel").as_string(), "mega");
  // Compared as serialised text, which also fixes the key order, since Boost.JSON objects keep
  // insertion order.
  EXPECT_EQ(json::serialize(payload.at("metadata")),
            R"({"clientOperationId":"op-9","nodeId":"n1","source":"zadavu",)"
            R"("operation":"media.video.subtitle_erase"})");
}

// The three calls share one ErasePorts, so the recorded flags build up across them.
TEST(SmartEraseRequestTest, AnEstimateUploadsOnlyWhenTheRecordLacksFacts) {
  ErasePorts ports;
  const SubtitleEraseRequest request =
      EraseReq(R"({"resourceId":"r1","eraseType":"privacy","privacyTargets":["face"]})");
  auto priced = EstimateVideoSubtitleErase(Context::Background(), "u1", ports.Make(), request);
  ASSERT_TRUE(priced) << priced.error().Text();
  // Boost.JSON writes doubles with an exponent, as in 2.5E0, so the bare 12 for billedSeconds
  // shows it was converted to an integer. The model comes from the configuration, the tier from
  // "resolution_tier" and the rate from the second key.
  EXPECT_EQ(json::serialize(*priced),
            R"({"mediaType":"video","model":"video-privacy-protect",)"
            R"("source":{"width":1280,"height":720,"durationMs":12000},"reservation":2.5E0,)"
            R"("currency":"CNY","tier":"720p","billedSeconds":12,"ratePerMinuteCny":1.2E0,)"
            R"("billingMode":"","billingSummary":"per minute","generationSubmitted":false,)"
            R"("cloudProcessing":true})");
  EXPECT_EQ(ports.uploads, std::vector<bool>{false});
  EXPECT_EQ(ports.bound, std::vector<std::string>{"u1/estimate"});

  // Width and height are still known; the zero duration by itself turns the upload flag to true.
  ports.resource = ReadyVideo("ready", "video", 0);
  ASSERT_TRUE(EstimateVideoSubtitleErase(Context::Background(), "u1", ports.Make(), request));
  EXPECT_EQ(ports.uploads, (std::vector<bool>{false, true}));

  // A refused price is the classified failure's message.
  ports.estimate_error = Error::New("视频擦除预估费用无效，请重新获取");
  auto refused = EstimateVideoSubtitleErase(Context::Background(), "u1", ports.Make(), request);
  ASSERT_FALSE(refused);
  const AppError* a = FindAppError(refused.error());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->status, 400);
  // Searches for the text instead of comparing it whole, so the classifier may add words around
  // it.
  EXPECT_NE(a->message.find("视频擦除预估费用无效"), std::string::npos) << a->message;
}

}  // namespace
}  // namespace zolvex::generation
