/*
 * Drives the media client's older endpoints against a scripted fake service and checks both what
 * is returned and what was sent. The fixture owns the fake service; each test scripts answers
 * under a method and path, calls the client, then reads the recorded requests. Answers must be
 * scripted before the call that uses them. The two suites without the fixture call the id and
 * address readers directly on JSON values.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "base/testing/fake_managed_service.h"
#include "providers/failure/errors.h"
#include "tasks/managed/media_client.h"

namespace zolvex::managed {
namespace {

namespace json = boost::json;

// GoogleTest builds a new fixture for each test, so scripted answers and recorded requests do not
// carry over from one test to the next.
class MediaLegacyTest : public ::testing::Test {
 protected:
  // Points the client at the fake service's origin. Scripted paths carry the "/v1" that the client
  // puts before its own paths, so "/videos/abc" is scripted as "/v1/videos/abc".
  MediaClient Client() {
    generation::MediaClientSettings s;
    s.base_url = service_.Origin();
    s.api_key = "sk-canary-91c2";
    s.allow_http_test = true;
    return MediaClient(std::move(s));
  }
  // Ids and addresses share their last letter, so the order of the addresses in a sent body shows
  // which reference went where.
  generation::LegacyVideoInput ThreeReferences() const {
    generation::LegacyVideoInput in;
    in.model = "video-1";
    in.prompt = "waves";
    for (std::string id : {"a", "b", "c"}) {
      in.references.push_back({.id = id, .kind = "image", .url = "https://cdn.example/" + id});
    }
    return in;
  }

  // Clients are built from its origin, so it has to exist before Client() is called; as a member
  // it also outlives the clients local to a test.
  testing::FakeManagedService service_;
};

// Compares three kinds of request in one run: a video query, a video create and an image job
// query. Only the first may carry the delivery header, and none may carry the protocol header.
TEST_F(MediaLegacyTest, DeliveryHeaderOnlyOnVideoQueriesAndNeverTheProtocolHeader) {
  MediaClient c = Client();
  service_.Script("GET /v1/videos/abc",
                  {testing::ManagedAnswer::Json(200, R"({"id":"abc","status":"queued"})")});
  service_.Script("POST /v1/videos", {testing::ManagedAnswer::Json(200, R"({"id":"abc"})")});
  // A 404 with a JSON body, to show that error and receipt come back together.
  service_.Script("GET /v1/images/jobs/abc",
                  {testing::ManagedAnswer::Json(404, R"({"error":{"message":"gone"},"state":1})")});
  auto q = c.QueryLegacyVideo(Context::Background(), "abc");
  ASSERT_FALSE(q.error) << q.error->Text();
  EXPECT_EQ(q.task.status, "queued");
  auto created = c.CreateLegacyVideo(Context::Background(), "key-1", ThreeReferences());
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(*created, "abc");
  auto job = c.LegacyImageJob(Context::Background(), "abc");
  // A refused receipt is decoded as well.
  ASSERT_TRUE(job.error);
  // The "state" key sits beside "error" in the refused answer; reading it proves that the whole
  // object was kept, not just the error part.
  ASSERT_TRUE(job.body.present());
  EXPECT_EQ(job.body.get()->at("state").as_int64(), 1);

  const auto get = service_.Requests("GET /v1/videos/abc").at(0);
  EXPECT_EQ(get.Header("X-Zolvex-Video-Delivery"), "direct");
  const auto post = service_.Requests("POST /v1/videos").at(0);
  EXPECT_FALSE(post.HasHeader("X-Zolvex-Video-Delivery"));
  EXPECT_EQ(post.Header("Idempotency-Key"), "key-1");
  const auto image = service_.Requests("GET /v1/images/jobs/abc").at(0);
  EXPECT_FALSE(image.HasHeader("X-Zolvex-Video-Delivery"));
  // The shared checks: authorization has to be there even though the protocol header is taken off.
  for (const auto& r : {get, post, image}) {
    EXPECT_FALSE(r.HasHeader("X-NoltAPI-Media-Protocol")) << r.path;
    EXPECT_EQ(r.Header("Authorization"), "Bearer sk-canary-91c2");
  }
}

// Covers one successful create and then three refusals, the last two of which must not reach the
// service.
TEST_F(MediaLegacyTest, CreateBuildsTheOrderedBodyAndReadsTheTaskId) {
  MediaClient c = Client();
  auto in = ThreeReferences();
  in.seconds = "5";
  in.generate_audio = true;
  // Mixes two usable ids with a number and an unknown id. The expected order b, a, c shows that 7
  // and "zz" are skipped and that "c", which the list does not name, follows at the end.
  in.metadata.Mutable()["videoReferenceOrder"] = json::array{"b", 7, "a", "zz"};
  // Two answers for two creates, taken in turn: first an id inside "data", then a numeric id that
  // must be refused.
  service_.Script("POST /v1/videos",
                  {testing::ManagedAnswer::Json(200, R"({"data":{"task_id":"t1"}})"),
                   testing::ManagedAnswer::Json(200, R"({"id":5})")});
  auto id = c.CreateLegacyVideo(Context::Background(), "key-2", in);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "t1");
  // Reads the body as the service received it, so the check covers the encoding as well as the
  // building.
  const auto body = json::parse(service_.Requests("POST /v1/videos").at(0).body).as_object();
  std::vector<std::string> urls;
  for (const auto& item : body.at("content").as_array()) {
    EXPECT_EQ(item.at("type").as_string(), "image_url");
    EXPECT_EQ(item.at("role").as_string(), "reference_image");
    urls.emplace_back(item.at("image_url").at("url").as_string());
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"https://cdn.example/b", "https://cdn.example/a",
                                            "https://cdn.example/c"}));
  EXPECT_EQ(body.at("seconds").as_string(), "5");
  EXPECT_TRUE(body.at("metadata").at("generate_audio").as_bool());

  // {"id": 5} is a successful HTTP answer without a usable text id, so the create has to fail
  // although the request went out.
  auto numeric = c.CreateLegacyVideo(Context::Background(), "key-3", in);
  ASSERT_FALSE(numeric);
  EXPECT_EQ(numeric.error().Text(), "视频接口没有返回有效任务编号");

  // The key is checked before the request is built.
  auto no_key = c.CreateLegacyVideo(Context::Background(), "", in);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().Text(), "媒体任务缺少持久化提交编号");
  // User info in a single reference is enough to refuse all of them.
  in.references[1].url = "https://user:pw@cdn.example/b";
  auto bad_ref = c.CreateLegacyVideo(Context::Background(), "key-4", in);
  ASSERT_FALSE(bad_ref);
  EXPECT_TRUE(bad_ref.error().Is(generation::kErrLegacyVideoReferenceNotUploaded));
  // Two, not four: "key-2" and "key-3" were sent, the empty key and the bad reference stopped
  // earlier.
  EXPECT_EQ(service_.Requests("POST /v1/videos").size(), 2u);
}

// Sets prompt, aspect ratio, references, `draft` and generate_audio beside a draft id. The
// comparison covers the whole body, so any of them left in it fails the test.
TEST_F(MediaLegacyTest, DraftToFinalSendsOnlyTheDraftAndItsSettings) {
  auto in = ThreeReferences();
  // The spaces show that the id is trimmed in both places where it is written.
  in.draft_task_id = " d-9 ";
  in.aspect_ratio = "16:9";
  in.resolution = "720p";
  in.draft = true;
  in.generate_audio = false;
  auto body = LegacyVideoBody(in);
  ASSERT_TRUE(body);
  // Key order is free; compare as values.
  EXPECT_EQ(json::value(*body),
            json::parse(R"({"model":"video-1","resolution":"720p","draft_task_id":"d-9",)"
                        R"("metadata":{"draft_task_id":"d-9","operation":"draft_to_final"}})"));
}

// Each row gives an answer and either the error or the status, address and content path expected
// from it. Fields a row leaves out are empty, so a row also states which of `url` and
// `content_path` must not be set.
TEST_F(MediaLegacyTest, QueryChecksTheReceiptAndFindsTheResult) {
  MediaClient c = Client();
  struct Case {
    std::string answer;
    std::string error;
    std::string status;
    std::string url;
    std::string content_path;
  };
  // Built at run time, since the full form of the content address depends on the fake service's
  // origin.
  const std::string own_content = service_.Origin() + "/v1/videos/abc/content";
  for (const Case& k : std::vector<Case>{
           {R"({"data":{"id":"other"}})", "视频回执与原任务编号不一致"},
           {R"({"id":7})", "视频回执与原任务编号不一致"},
           {R"({"id":"","status":"Running"})", "", "running"},
           {R"({"id":"abc","status":"completed"})", "", "completed", "", "/videos/abc/content"},
           {R"({"data":{"status":"succeeded","video_url":"/v1/video/generations/abc/content"}})",
            "", "succeeded", "", "/video/generations/abc/content"},
           {R"({"status":"done","video_url":")" + own_content + R"("})", "", "done", "",
            "/videos/abc/content"},
           {R"({"status":"done","metadata":{"generation_status":"FAILED"},)"
            R"("output":{"url":"https://cdn.example/v.mp4"}})",
            "", "failed", "https://cdn.example/v.mp4"},
       }) {
    // Scripted anew for each row because all rows query the same path.
    service_.Script("GET /v1/videos/abc", {testing::ManagedAnswer::Json(200, k.answer)});
    auto q = c.QueryLegacyVideo(Context::Background(), "abc");
    EXPECT_EQ(q.task.id, "abc");
    if (!k.error.empty()) {
      ASSERT_TRUE(q.error) << k.answer;
      EXPECT_EQ(q.error->Text(), k.error);
      // A receipt refused for its id is still handed back, so the caller can look at what the
      // service said.
      EXPECT_TRUE(q.task.state.present());
      continue;
    }
    ASSERT_FALSE(q.error) << k.answer << " " << q.error->Text();
    EXPECT_EQ(q.task.status, k.status) << k.answer;
    // The last row has both a plain status and a generation_status, and its only address is under
    // "output": it checks the override and the fallback together.
    EXPECT_EQ(q.task.url, k.url) << k.answer;
    EXPECT_EQ(q.task.content_path, k.content_path) << k.answer;
  }
  auto empty = c.QueryLegacyVideo(Context::Background(), "");
  ASSERT_TRUE(empty.error);
  EXPECT_EQ(empty.error->Text(), "视频任务编号为空");
}

// A 404 moves the query to the older path and a 500 does not. Both halves are needed, since a
// fallback on every failure would pass the first.
TEST_F(MediaLegacyTest, QueryFallsBackToTheOlderPathOnlyOn404) {
  MediaClient c = Client();
  // The refused answer carries a key of its own, which makes the merge of the two answers visible.
  service_.Script("GET /v1/videos/x1",
                  {testing::ManagedAnswer::Json(404, R"({"usage_state":"held"})")});
  service_.Script("GET /v1/video/generations/x1",
                  {testing::ManagedAnswer::Json(200, R"({"id":"x1","status":"queued"})")});
  auto q = c.QueryLegacyVideo(Context::Background(), "x1");
  ASSERT_FALSE(q.error) << q.error->Text();
  EXPECT_EQ(q.task.status, "queued");
  // Keys of the first answer the second lacks stay.
  EXPECT_EQ(q.task.usage_state.value_or(""), "held");
  // The older path is a video query too and must ask for the same delivery.
  EXPECT_EQ(
      service_.Requests("GET /v1/video/generations/x1").at(0).Header("X-Zolvex-Video-Delivery"),
      "direct");

  service_.Script("GET /v1/videos/x2", {testing::ManagedAnswer::Json(500, "{}")});
  auto failed = c.QueryLegacyVideo(Context::Background(), "x2");
  ASSERT_TRUE(failed.error);
  // No request at all was recorded on the older path, so the 500 ended the query.
  EXPECT_TRUE(service_.Requests("GET /v1/video/generations/x2").empty());
}

// The job a create of each older endpoint was answered with, read and
// checked as that endpoint's ids are: what a resend of a kept create reads.
TEST(LegacyCreatedJobIDTest, EachEndpointReadsAndChecksItsOwnJobID) {
  // `job` and `refusal` exclude each other: an empty `job` means that the row expects a failure
  // with the text in `refusal`.
  struct Case {
    std::string path;
    std::string answer;
    std::string job;  // "" when refused
    std::string refusal = "";
  };
  const std::vector<Case> cases = {
      {"/media-upscale/tasks", R"({"task_id":"u1","status":"queued"})", "u1"},
      {"/media-upscale/tasks", R"({"task_id":"u 1"})", "", "超分任务 ID 无效"},
      {"/media-upscale/tasks", R"({"id":"u1"})", "", "超分任务 ID 无效"},
      {"/video-subtitle-erase/tasks", R"({"task_id":"e1"})", "e1"},
      {"/video-subtitle-erase/tasks", R"({"task_id":7})", "", "去字幕任务 ID 无效"},
      {"/videos", R"({"data":{"task_id":"v1"}})", "v1"},
      {"/videos", R"({"id":"v2"})", "v2"},
      {"/videos", R"([])", "", "视频接口没有返回有效任务编号"},
      {"/images/generations", R"({"task_id":"i1"})", "", "原请求的提交地址无效，不能重新发送"},
  };
  // The rows cover ids that are missing, of the wrong type, malformed or under the wrong key. "u
  // 1" has the right key and type and fails on its space alone.
  for (const Case& c : cases) {
    auto got = LegacyCreatedJobID(c.path, json::parse(c.answer));
    if (c.job.empty()) {
      ASSERT_FALSE(got) << c.path << " " << c.answer;
      EXPECT_EQ(got.error().Text(), c.refusal) << c.path << " " << c.answer;
    } else {
      ASSERT_TRUE(got) << c.path << " " << got.error().Text();
      EXPECT_EQ(*got, c.job);
    }
  }
}

// Pins the depth limit from both sides, then the order of the search and the kinds of address it
// accepts.
TEST(LegacyVideoResultURLTest, SearchesFiveTablesDeep) {
  // Wraps the address in `depth` "result" tables, so nest(0) has it at the root and nest(5) at the
  // deepest level still searched.
  auto nest = [](int depth) {
    json::object inner{{"url", "https://cdn.example/deep.mp4"}};
    for (int i = 0; i < depth; ++i) inner = json::object{{"result", std::move(inner)}};
    return inner;
  };
  EXPECT_EQ(LegacyVideoResultURL(nest(5)), "https://cdn.example/deep.mp4");
  EXPECT_EQ(LegacyVideoResultURL(nest(6)), "");
  // Nested tables come before the level's own keys; addresses must be
  // absolute or under /v1/.
  json::object both{{"url", "https://cdn.example/own.mp4"},
                    {"data", json::object{{"videoUrl", "/v1/files/x"}}}};
  EXPECT_EQ(LegacyVideoResultURL(both), "/v1/files/x");
  // Both keys are ones the search reads, so the empty result comes from the form of the addresses.
  EXPECT_EQ(LegacyVideoResultURL(json::object{{"url", "ftp://x"}, {"result_url", "relative"}}), "");
  // A very deep answer does not reach the stack.
  json::object deep = nest(0);
  // Ten thousand tables with the address at the bottom: the search gives up after five and must
  // return empty text rather than crash.
  for (int i = 0; i < 10000; ++i) deep = json::object{{"data", std::move(deep)}};
  EXPECT_EQ(LegacyVideoResultURL(deep), "");
}

// The mixed-case model name shows that the match ignores case.
TEST_F(MediaLegacyTest, SpeechPostsACopyAndAsksMusicForAStream) {
  MediaClient c = Client();
  // The body is not JSON on purpose: speech answers are passed through as bytes. The headers are
  // then replaced so that the content type can be checked.
  auto a = testing::ManagedAnswer::Json(200, "RIFFdata");
  a.headers = {{"Content-Type", "audio/mpeg"}};
  service_.Script("POST /v1/audio/speech", {a});
  generation::JsonMap payload(json::object{{"model", "MiniMax-Music-2"}, {"input", "la"}});
  auto got = c.LegacySpeech(Context::Background(), payload);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->bytes, "RIFFdata");
  EXPECT_EQ(got->content_type, "audio/mpeg");
  // The stream setting belongs to the sent body only; the caller's payload must stay as it was.
  EXPECT_FALSE(payload.get()->contains("stream_format"));
  const auto sent = json::parse(service_.Requests("POST /v1/audio/speech").at(0).body);
  EXPECT_EQ(sent.at("stream_format").as_string(), "sse");

  service_.Script("POST /v1/audio/speech", {testing::ManagedAnswer::Json(429, "{}")});
  auto refused = c.LegacySpeech(Context::Background(), payload);
  ASSERT_FALSE(refused);
  // The error keeps its HTTP type, so callers can still read the status from it.
  EXPECT_NE(refused.error().As<failure::MediaHTTPError>(), nullptr);

  // Only spaces, which is not empty() but is empty after trimming.
  auto blank = c.LegacyImageJob(Context::Background(), "  ");
  ASSERT_TRUE(blank.error);
  EXPECT_EQ(blank.error->Text(), "图片任务编号为空");
}

}  // namespace
}  // namespace zolvex::managed
