/*
 * Drives the derivation routes over HTTP with small generated clips, then calls WriteDeriveFailure
 * directly to check what it logs. The fixture makes and stores a clip, posts with curl, and counts
 * the rows of the resources table, so a refusal can be shown to have stored nothing. The test of
 * ended requests hands the router a request built in place, because a context that is already over
 * cannot be sent by a client.
 */
#include "app/handler/resource_derive_routes.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>
#include <vector>

#include "app/handler/content_test_support.h"
#include "base/kernel/app_error.h"
#include "base/kernel/files.h"
#include "base/kernel/logger.h"
#include "base/testing/media_fixtures.h"
#include "media/mediatools/errors.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;
using test::ContentRoutesTest;

// A body that cannot be parsed fails the test and prints its text. An answer without a data object
// comes back as an empty object for the caller to judge.
bj::object DeriveData(const std::string& body) {
  auto parsed = ParseJsonObject(body);
  EXPECT_TRUE(parsed) << body;
  if (!parsed || !parsed->contains("data") || !parsed->at("data").is_object()) return {};
  return parsed->at("data").as_object();
}

class ResourceDeriveRoutesTest : public ContentRoutesTest {
 protected:
  model::Resource Video(bool audio) {
    // One file name for each kind, so a test can make both clips in the same folder without one
    // overwriting the other.
    fs::path clip = dir_ / (audio ? "with-sound.mp4" : "silent.mp4");
    EXPECT_EQ(testing::MakeVideoFixture(clip.string(), 2.0, 160, 120, 10, "libx264", audio), "");
    auto bytes = ReadFile(clip);
    EXPECT_TRUE(bytes);
    // A fatal assertion cannot be used in a function that returns a value, so a failed read is
    // reported above and an empty body is stored instead of dereferencing the error.
    return Store(bytes ? *bytes : "", "video", "video/mp4", "v.mp4");
  }
  testing::CurlAnswer Post(const std::string& path, const std::string& body,
                           std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-X", "POST", "-H", "Content-Type: application/json"};
    // An empty body drops the option altogether, so the request goes out without data. The binary
    // form keeps curl from stripping line breaks.
    if (!body.empty()) {
      args.push_back("--data-binary");
      args.push_back(body);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return Curl(path, args);
  }
  // The ids keep the order of the answer, so comparing two lists compares the order of the frames
  // as well.
  static std::vector<std::string> FrameIds(const std::string& body) {
    std::vector<std::string> ids;
    auto data = DeriveData(body);
    if (!data.contains("frames")) return ids;
    for (const auto& f : data["frames"].as_array()) {
      ids.emplace_back(f.as_object().at("resource").as_object().at("id").as_string());
    }
    return ids;
  }
  int64_t Resources() { return Count("SELECT COUNT(*) FROM resources"); }
};

TEST_F(ResourceDeriveRoutesTest, FramesAreStoredOncePerIdempotencyKey) {
  model::Resource v = Video(false);
  const std::string path = "/resources/" + v.id + "/frames";
  const std::string body = R"({"timesMs":[0,500]})";
  auto first = Post(path, body, {"-H", "X-Idempotency-Key: k1"});
  ASSERT_EQ(first.status, 200) << first.body;
  bj::object data = DeriveData(first.body);
  // Fatal, since the next line indexes the second frame.
  ASSERT_EQ(data["frames"].as_array().size(), 2u);
  bj::object frame = data["frames"].as_array()[1].as_object();
  // The second time asked for comes back second, which shows that the answer follows the order of
  // the request.
  EXPECT_EQ(frame["timeMs"], 500);
  EXPECT_EQ(frame["resource"].as_object()["kind"], "image");
  // The member is missing, not an empty list, when no frame failed.
  EXPECT_FALSE(data.contains("failures"));
  EXPECT_TRUE(data["durationMs"].is_int64());

  auto repeated = Post(path, body, {"-H", "X-Idempotency-Key: k1"});
  ASSERT_EQ(repeated.status, 200) << repeated.body;
  // The same key and body give the same resource ids, so the second request stored no second set.
  EXPECT_EQ(FrameIds(repeated.body), FrameIds(first.body));
  auto fresh = Post(path, body);
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  auto fresh_ids = FrameIds(fresh.body);
  ASSERT_EQ(fresh_ids.size(), 2u);
  // The same body without a key gives new ids: it is the key that ties requests together, not the
  // content.
  EXPECT_NE(fresh_ids, FrameIds(first.body));
}

TEST_F(ResourceDeriveRoutesTest, FrameRequestRefusals) {
  model::Resource v = Video(false);
  const std::string path = "/resources/" + v.id + "/frames";
  std::string many = "[";
  // Builds 31 different times from 0 to 300, one more than the 30 that the refusal names.
  for (int i = 0; i < 31; ++i) many += (i ? "," : "") + std::to_string(i * 10);
  many += "]";
  // The first three bodies are well formed and get a message of their own each. The others fail
  // while the body is read and share one text. The last is good JSON too, but its pad of 8200
  // characters alone is above the 8192-byte body limit.
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"{}", 400, "请选择要截取的时间点"},
      {R"({"timesMs":)" + many + "}", 400, "单次最多截取 30 帧"},
      {R"({"preset":"middle"})", 400, "不支持的截帧模式"},
      {"not json", 400, "请填写有效的截帧参数"},
      {"", 400, "请填写有效的截帧参数"},
      {R"({"timesMs":"0"})", 400, "请填写有效的截帧参数"},
      {R"({"timesMs":[1.5]})", 400, "请填写有效的截帧参数"},
      {R"({"preset":"first","pad":")" + std::string(8200, 'x') + R"("})", 400,
       "请填写有效的截帧参数"},
  };
  // Counted after the video itself was stored, so a difference at the end can come only from the
  // requests in the loop.
  const int64_t before = Resources();
  for (const auto& c : cases) {
    auto r = Post(path, c.body);
    // The body is cut to 40 characters in the message, which keeps the padded case readable.
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40) << " -> " << r.body;
    ExpectFailure(r.body, c.status, c.message);
  }
  EXPECT_EQ(Resources(), before);
}

TEST_F(ResourceDeriveRoutesTest, SeparationStoresAudioAndAMutedCopy) {
  model::Resource silent = Video(false);
  // A clip without sound is answered as the user's mistake with a 400, not as a failure of the
  // media tools.
  auto refused = Post("/resources/" + silent.id + "/separate-audio", "");
  EXPECT_EQ(refused.status, 400) << refused.body;
  ExpectFailure(refused.body, 400,
                "原视频没有音轨，无法分离音频。画面中的人物或动作不代表文件包含声音；"
                "请换用带声音的视频。");

  model::Resource v = Video(true);
  auto done = Post("/resources/" + v.id + "/separate-audio", "", {"-H", "X-Idempotency-Key: s"});
  ASSERT_EQ(done.status, 200) << done.body;
  bj::object data = DeriveData(done.body);
  EXPECT_EQ(data["audio"].as_object()["kind"], "audio");
  EXPECT_EQ(data["mutedVideo"].as_object()["kind"], "video");
  // The sound and the muted picture are two resources with ids of their own.
  EXPECT_NE(data["audio"].as_object()["id"], data["mutedVideo"].as_object()["id"]);
}

TEST_F(ResourceDeriveRoutesTest, AnEndedRequestIsAnsweredBeforeAnything) {
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  // A deadline one second in the past has expired already, so the test does not have to wait.
  Context expired = Context::Background().WithDeadline(std::chrono::steady_clock::now() -
                                                       std::chrono::seconds(1));
  struct Case {
    Context ctx;
    int status;
    std::string reason, message;
  } cases[] = {
      {cancelled, 499, "request_cancelled", "媒体处理已取消"},
      {expired, 408, "timeout", "媒体处理超时，请稍后重试"},
  };
  model::Resource v = Video(false);
  const int64_t before = Resources();
  for (const auto& c : cases) {
    http::Request request;
    request.method = "POST";
    request.target = "/api/resources/" + v.id + "/frames";
    request.path = request.target;
    request.raw_path = request.target;
    request.headers.Set("Host", "127.0.0.1:1");
    request.ctx = c.ctx;
    http::RecordingResponseWriter w;
    // Going through the router shows that the route's own prologue gives the answer, before the
    // video is touched.
    router_.Serve(request, w);
    EXPECT_EQ(w.StatusCode(), c.status) << w.body();
    bj::object e = Envelope(w.body());
    EXPECT_EQ(e["reason"], bj::value(c.reason)) << w.body();
    EXPECT_EQ(e["msg"], bj::value(c.message)) << w.body();
  }
  EXPECT_EQ(Resources(), before);
}

TEST(WriteDeriveFailure, MediaToolDiagnosisIsLoggedRedactedAndNeverAnswered) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The logger belongs to the whole process, so a line may arrive from another thread; the lock
  // guards the list.
  auto previous = SwapProcessLogger([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  // The detail holds a home folder and a file name, the two things that must reach neither the log
  // nor the answer.
  Error tool = mediatools::DiagnosticError(mediatools::ErrMediaProcessingFailed, "ffmpeg failed",
                                           "could not open /home/someone/secret-clip.mp4");
  // Wrapping makes the tool's error the cause of the app error, which is where WriteDeriveFailure
  // looks for a diagnosis.
  Error app = WrapAppError(500, "本地视频处理失败，请稍后重试", tool);
  http::Request request;
  request.method = "POST";
  request.route = "/api/resources/:id/frames";
  http::RecordingResponseWriter w;
  WriteDeriveFailure(request, w, app);
  // Put back before the checks: a fatal assertion returns early and would leave the logger holding
  // references to dead locals.
  SwapProcessLogger(previous);

  EXPECT_EQ(w.StatusCode(), 500);
  EXPECT_EQ(w.body().find("secret-clip"), std::string::npos) << w.body();
  EXPECT_NE(w.body().find("本地视频处理失败，请稍后重试"), std::string::npos) << w.body();
  std::vector<std::string> derive;
  // The sink gets whatever the process logs, so the lines are filtered by their prefix before they
  // are counted.
  for (const auto& l : lines) {
    if (l.find("resource media derive failed:") != std::string::npos) derive.push_back(l);
  }
  ASSERT_EQ(derive.size(), 1u);
  EXPECT_NE(derive[0].find("method=POST route=/api/resources/:id/frames status=500 reason="),
            std::string::npos)
      << derive[0];
  EXPECT_EQ(derive[0].find("/home/someone"), std::string::npos) << derive[0];
  EXPECT_EQ(derive[0].find("secret-clip"), std::string::npos) << derive[0];

  // Without a diagnosis nothing is logged by the writer itself.
  lines.clear();
  previous = SwapProcessLogger([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  http::RecordingResponseWriter plain;
  WriteDeriveFailure(request, plain, NewAppError(400, "不支持的截帧模式"));
  SwapProcessLogger(previous);
  EXPECT_EQ(plain.StatusCode(), 400);
  for (const auto& l : lines) EXPECT_EQ(l.find("resource media derive failed"), std::string::npos);
}

}  // namespace
}  // namespace zolvex::handler
