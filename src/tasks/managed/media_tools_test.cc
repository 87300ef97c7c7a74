/*
 * Runs the media client's upscale and subtitle-erase calls against a fake service, and checks the
 * free functions that build task paths and request bodies. A script is keyed by method and path,
 * and its answers are used in the order listed, so the order of client calls in a test decides
 * which answer a call sees. Error texts are compared exactly, which makes them part of the
 * contract. Several tests also check that an answer refused by the client still reaches the caller
 * through an out parameter.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/testing/fake_managed_service.h"
#include "tasks/managed/media_client.h"

namespace zolvex::managed {
namespace {

namespace json = boost::json;

// GoogleTest builds a new fixture object for each test, so scripts and recorded requests do not
// carry over from one test to the next.
class MediaToolsTest : public ::testing::Test {
 protected:
  MediaClient Client() {
    generation::MediaClientSettings s;
    s.base_url = service_.Origin();
    s.api_key = "sk-canary-up1";
    s.allow_http_test = true;
    return MediaClient(std::move(s));
  }
  testing::FakeManagedService service_;
};

TEST(LegacyTaskPathTest, IdsAreCheckedBeforeAnyRequest) {
  EXPECT_EQ(LegacyUpscaleTaskPath("abc_DEF-123").value(), "/media-upscale/tasks/abc_DEF-123");
  // 128 characters is the longest ID accepted; the list below refuses 129.
  EXPECT_EQ(SubtitleEraseTaskPath(std::string(128, 'a')).value(),
            "/video-subtitle-erase/tasks/" + std::string(128, 'a'));
  // Covers the empty ID, one character too many, and the characters '/' and '.', which could
  // change the path the ID is inserted into.
  for (std::string bad :
       {std::string(), std::string(129, 'a'), std::string("a/b"), std::string("a.b")}) {
    auto up = LegacyUpscaleTaskPath(bad);
    ASSERT_FALSE(up) << bad;
    EXPECT_EQ(up.error().Text(), "超分任务 ID 无效");
    EXPECT_EQ(SubtitleEraseTaskPath(bad).error().Text(), "去字幕任务 ID 无效");
  }
}

TEST(LegacyUpscaleBodyTest, ImageAndVideoBodies) {
  LegacyUpscaleInput in;
  in.model = "up-1";
  in.media_type = "image";
  in.factor = 2;
  in.width = 100;
  // The width of 100 is already set, yet the image body leaves it out, and the empty source URL
  // produces no URL key. Boost.JSON compares objects without regard to key order, so the order
  // written here does not matter.
  EXPECT_EQ(json::value(LegacyUpscaleBody(in)),
            json::parse(R"({"model":"up-1","upscale_factor":2,"output_format":"png",)"
                        R"("face_enhancement":false})"));
  // The same input goes on, so factor 2 and width 100 carry over. The video body replaces the
  // output format and face keys with H264_output, and estimate_only shows up as no key of its own.
  in.media_type = "video";
  in.source_url = "https://cdn.example/v.mp4";
  in.height = 50;
  in.duration_seconds = 4.5;
  in.estimate_only = true;
  EXPECT_EQ(
      json::value(LegacyUpscaleBody(in)),
      json::parse(R"({"model":"up-1","upscale_factor":2,"video_url":"https://cdn.example/v.mp4",)"
                  R"("H264_output":true,"width":100,"height":50,"duration_seconds":4.5})"));
}

TEST_F(MediaToolsTest, InvalidIdsSendNothingAndReceiptsAreChecked) {
  MediaClient c = Client();
  auto q = c.QueryLegacyUpscale(Context::Background(), std::string(129, 'x'), "up-1", "");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "超分任务 ID 无效");
  EXPECT_TRUE(c.CancelLegacyUpscale(Context::Background(), "a/b").error().Text() ==
              "超分任务 ID 无效");
  // Zero recorded requests after a refused query and a refused cancel proves that the ID check
  // comes before sending, not just that the calls fail.
  EXPECT_EQ(service_.Server().Requests().size(), 0u);

  service_.Script(
      "GET /v1/media-upscale/tasks/t1",
      {testing::ManagedAnswer::Json(
           200, R"({"task_id":"t1","model":"up-1","status":"running","media_type":"audio"})"),
       testing::ManagedAnswer::Json(
           200, R"({"task_id":"t1","model":"up-1","status":"running","media_type":"video"})")});
  LegacyUpscaleTask seen;
  // The expected media type is empty here, and "audio" is still refused. The later call expects
  // "video" and gets it.
  auto audio = c.QueryLegacyUpscale(Context::Background(), "t1", "up-1", "", &seen);
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().Text(), "超分回执与原任务不一致");
  // The decoded task is handed out even though the call failed, so a caller can see what the
  // service claimed.
  EXPECT_EQ(seen.media_type, "audio");
  auto ok = c.QueryLegacyUpscale(Context::Background(), "t1", "up-1", "video");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->status, "running");
  const auto sent = service_.Requests("GET /v1/media-upscale/tasks/t1").at(0);
  EXPECT_FALSE(sent.HasHeader("X-NoltAPI-Media-Protocol"));
}

TEST_F(MediaToolsTest, UpscaleCapabilitiesAreHandedBackWithTheirError) {
  MediaClient c = Client();
  service_.Script("GET /v1/media-upscale/capabilities",
                  {testing::ManagedAnswer::Json(
                       200, R"({"supported_models":[{"id":"up-1"}],"max_video_seconds":60})"),
                   testing::ManagedAnswer::Json(503, R"({"max_video_seconds":1})")});
  // One object serves both calls: the 200 answer leaves 60 in it, then the 503 body replaces that
  // with 1 although the call reports failure.
  json::object caps;
  ASSERT_TRUE(c.GetUpscaleCapabilities(Context::Background(), caps));
  EXPECT_EQ(caps.at("max_video_seconds").as_int64(), 60);
  EXPECT_FALSE(c.GetUpscaleCapabilities(Context::Background(), caps));
  EXPECT_EQ(caps.at("max_video_seconds").as_int64(), 1);
}

TEST_F(MediaToolsTest, CancelMustBeConfirmed) {
  MediaClient c = Client();
  // The first answer denies the cancellation, the second confirms it for another task, t2, and the
  // third has both the right ID and a true flag. The first two must give the same error.
  service_.Script(
      "POST /v1/media-upscale/tasks/t1/cancel",
      {testing::ManagedAnswer::Json(200, R"({"task_id":"t1","cancellation_requested":false})"),
       testing::ManagedAnswer::Json(200, R"({"task_id":"t2","cancellation_requested":true})"),
       testing::ManagedAnswer::Json(200, R"({"task_id":"t1","cancellation_requested":true})")});
  EXPECT_EQ(c.CancelLegacyUpscale(Context::Background(), "t1").error().Text(),
            "超分取消请求尚未确认");
  EXPECT_EQ(c.CancelLegacyUpscale(Context::Background(), "t1").error().Text(),
            "超分取消请求尚未确认");
  EXPECT_TRUE(c.CancelLegacyUpscale(Context::Background(), "t1"));
  EXPECT_EQ(service_.Requests("POST /v1/media-upscale/tasks/t1/cancel").at(0).body, "{}");
  // A 200 answer without the cancellation_requested key counts as unconfirmed, just like an
  // explicit false on the upscale side.
  service_.Script("POST /v1/video-subtitle-erase/tasks/e1/cancel",
                  {testing::ManagedAnswer::Json(200, R"({"task_id":"e1"})")});
  EXPECT_EQ(c.CancelSubtitleErase(Context::Background(), "e1").error().Text(),
            "去字幕取消请求尚未确认");
}

TEST_F(MediaToolsTest, EstimatesAreCheckedAndStillHandedBack) {
  MediaClient c = Client();
  LegacyUpscaleInput in;
  in.model = "up-1";
  in.media_type = "video";
  in.estimate_only = true;
  // Each answer breaks one rule: the currency is not CNY, the reservation is 0, a generation was
  // already submitted, or the model is not the one asked for.
  for (std::string answer :
       {R"({"model":"up-1","currency":"USD","reservation":2,"generation_submitted":false})",
        R"({"model":"up-1","currency":"CNY","reservation":0,"generation_submitted":false})",
        R"({"model":"up-1","currency":"CNY","reservation":2,"generation_submitted":true})",
        R"({"model":"up-2","currency":"CNY","reservation":2,"generation_submitted":false})"}) {
    service_.Script("POST /v1/media-upscale/estimate", {testing::ManagedAnswer::Json(200, answer)});
    UpscaleEstimate seen;
    auto e = c.EstimateLegacyUpscale(Context::Background(), in, &seen);
    ASSERT_FALSE(e) << answer;
    EXPECT_EQ(e.error().Text(), "超分预估费用无效，请重新获取");
    // A filled currency shows that the answer was decoded into the out parameter before it was
    // refused.
    EXPECT_FALSE(seen.currency.empty());
  }
  service_.Script(
      "POST /v1/media-upscale/estimate",
      {testing::ManagedAnswer::Json(
          200,
          R"({"model":"up-1","currency":"CNY","reservation":2.5,"generation_submitted":false})")});
  auto e = c.EstimateLegacyUpscale(Context::Background(), in);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->reservation, 2.5);

  // Task IDs coming from the service pass the same check as those from callers: "../x" is refused
  // although the HTTP status is 200.
  service_.Script("POST /v1/media-upscale/tasks",
                  {testing::ManagedAnswer::Json(200, R"({"task_id":"../x"})"),
                   testing::ManagedAnswer::Json(200, R"({"task_id":"u-7"})")});
  EXPECT_EQ(c.CreateLegacyUpscale(Context::Background(), "k1", in).error().Text(),
            "超分任务 ID 无效");
  EXPECT_EQ(c.CreateLegacyUpscale(Context::Background(), "k1", in).value(), "u-7");
  // An empty submission key is an error of its own, separate from any problem with the answer.
  EXPECT_EQ(c.CreateLegacyUpscale(Context::Background(), "", in).error().Text(),
            "媒体任务缺少持久化提交编号");
}

TEST_F(MediaToolsTest, EraseCapabilitiesFallBackOnlyWhenTheNewerPathIsMissing) {
  // 404 and 405 mean the newer path does not exist, so the older one is asked. 500 must surface as
  // a failure without a second request.
  for (int status : {404, 405, 500}) {
    // A new service for each status keeps the empty-request check for 500 from seeing requests
    // made for 404 or 405.
    testing::FakeManagedService fake;
    generation::MediaClientSettings s;
    s.base_url = fake.Origin();
    s.api_key = "k";
    s.allow_http_test = true;
    MediaClient client(std::move(s));
    fake.Script("GET /v1/video-smart-erase/capabilities",
                {testing::ManagedAnswer::Json(status, "{}")});
    fake.Script(
        "GET /v1/video-subtitle-erase/capabilities",
        {testing::ManagedAnswer::Json(200, R"({"model":"erase-1","erase_methods":["auto"]})")});
    json::object caps;
    Status got = client.GetSubtitleEraseCapabilities(Context::Background(), caps);
    if (status == 500) {
      EXPECT_FALSE(got);
      EXPECT_TRUE(fake.Requests("GET /v1/video-subtitle-erase/capabilities").empty());
      continue;
    }
    ASSERT_TRUE(got) << status;
    EXPECT_EQ(caps.at("model").as_string(), "erase-1");
    auto matrix = ResolvedEraseMatrix(caps);
    ASSERT_TRUE(matrix);
    EXPECT_EQ(matrix->at("erase_methods").as_array().size(), 1u);
  }
  // Rates alone do not make an erase matrix.
  EXPECT_FALSE(ResolvedEraseMatrix(json::parse(R"({"rates_cny_per_minute":{"a":1}})").as_object()));
  // The nested smart_erase object wins over the top-level keys: it has one key, while the whole
  // object would have given a size of 2.
  EXPECT_EQ(ResolvedEraseMatrix(
                json::parse(R"({"smart_erase":{"erase_types":["x"]},"erase_methods":["auto"]})")
                    .as_object())
                ->size(),
            1u);
}

TEST(SubtitleEraseBodyTest, BodiesByEraseType) {
  SubtitleEraseInput in;
  in.model = "erase-1";
  in.source_url = "https://cdn.example/v.mp4";
  in.subtitle_model = "mega";
  in.region = SubtitleEraseRegion{.x = 0, .y = 1, .width = std::nullopt, .height = 3};
  in.ocr_extract = true;
  in.translate = true;
  // Without an erase type, the region, OCR and translate settings are left out although they are
  // set.
  EXPECT_EQ(json::value(SubtitleEraseBody(in)),
            json::parse(R"({"erase_method":"auto","subtitle_model":"mega","model":"erase-1",)"
                        R"("video_url":"https://cdn.example/v.mp4"})"));
  in.subtitle_model = "";
  in.erase_type = "subtitle";
  in.translate_dst_lang = "en";
  // An empty subtitle model becomes "standard", and the unset region width is omitted rather than
  // sent as null. The region numbers are written as 0.0, 1.0 and 3.0 because Boost.JSON does not
  // treat a double and an integer as equal.
  EXPECT_EQ(
      json::value(SubtitleEraseBody(in)),
      json::parse(
          R"({"erase_type":"subtitle","erase_method":"auto","subtitle_model":"standard",)"
          R"("region":{"x":0.0,"y":1.0,"height":3.0},"ocr_extract":true,"translate":true,)"
          R"("translate_dst_lang":"en","model":"erase-1","video_url":"https://cdn.example/v.mp4"})"));
  // The subtitle fields are still set from the step above, so this shows that the privacy body
  // drops them, erase_method included, and supplies "blur" by itself.
  in.erase_type = "privacy";
  in.privacy_targets = {"face"};
  EXPECT_EQ(
      json::value(SubtitleEraseBody(in)),
      json::parse(R"({"erase_type":"privacy","privacy_model":"blur","privacy_targets":["face"],)"
                  R"("model":"erase-1","video_url":"https://cdn.example/v.mp4"})"));
}

TEST_F(MediaToolsTest, EraseReceiptsAreChecked) {
  MediaClient c = Client();
  // The first receipt names neither model nor media type and passes, so missing fields are
  // tolerated; a media type of "image" is not.
  service_.Script("GET /v1/video-subtitle-erase/tasks/e1",
                  {testing::ManagedAnswer::Json(200, R"({"task_id":"e1","status":"running"})"),
                   testing::ManagedAnswer::Json(200, R"({"task_id":"e1","media_type":"image"})")});
  json::object task;
  EXPECT_TRUE(c.QuerySubtitleErase(Context::Background(), "e1", "erase-1", task));
  Status wrong = c.QuerySubtitleErase(Context::Background(), "e1", "erase-1", task);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "去字幕回执与原任务不一致");
  EXPECT_EQ(task.at("media_type").as_string(), "image");

  service_.Script("POST /v1/video-subtitle-erase/estimate",
                  {testing::ManagedAnswer::Json(200, R"({"currency":"CNY","reservation":0})")});
  json::object estimate;
  Status refused = c.EstimateSubtitleErase(Context::Background(), SubtitleEraseInput{}, estimate);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "视频擦除预估费用无效，请重新获取");
  // As with upscaling, the refused estimate stays readable by the caller.
  EXPECT_EQ(estimate.at("currency").as_string(), "CNY");
}

}  // namespace
}  // namespace zolvex::managed
