#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "base/kernel/json.h"
#include "base/testing/fake_managed_service.h"
#include "providers/failure/errors.h"
#include "tasks/managed/managed_test_support.h"
#include "tasks/managed/media_client.h"

namespace zolvex::managed {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

using TaskWaitClock = RecordingClock;

// The durable send record of one task: a file that holds the sent request,
// so a later run over the same file sees the send.
class FileSendRecord final : public generation::MediaStatePort {
 public:
  explicit FileSendRecord(fs::path file) : file_(std::move(file)) {}
  zolvex::Result<bool> Begin(const Context&, outbound::HttpRequest& r) const override {
    if (fs::exists(file_)) return true;
    std::ofstream(file_) << r.method << " " << r.url << "\n" << r.body;
    return false;
  }
  zolvex::Result<bool> Sent(const Context&) const override { return fs::exists(file_); }

 private:
  fs::path file_;
};

std::string TaskBody(std::string_view ref, std::string_view type, std::string_view status,
                     std::string_view output_url = "") {
  json::object o{{"task_ref", ref}, {"media_type", type}, {"status", status}, {"task_id", "up-7"}};
  json::array outputs;
  if (!output_url.empty()) outputs.push_back(json::object{{"kind", type}, {"url", output_url}});
  o["outputs"] = std::move(outputs);
  return json::serialize(o);
}

std::string DiscoveryWith(std::string_view data) {
  return R"({"media_protocol":{"version":"managed-media-v1",)"
         R"("supported_media_types":["image","video","audio","upscale"],)"
         R"("task_submit_url":"/v1/media/tasks","task_query_url_template":)"
         R"("/v1/media/tasks/{task_ref}","uploads_url":"/v1/media/uploads"},"data":)" +
         std::string(data) + "}";
}

testing::ManagedAnswer Declared(std::string body) {
  auto a = testing::ManagedAnswer::Json(200, std::move(body));
  a.headers.emplace_back("X-NoltAPI-Media-Protocol", "managed-media-v1");
  return a;
}

class MediaTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zolvex-media-tasks-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<MediaClient> Client(std::string base = "", bool with_state = true) {
    generation::MediaClientSettings s;
    s.base_url = base.empty() ? service_.Origin() : base;
    s.api_key = "sk-canary-7f3a";
    s.allow_http_test = true;
    if (with_state) s.state = std::make_shared<FileSendRecord>(dir_ / "sent");
    s.hooks.project = [this](const Context&, const generation::JsonMap& m) {
      projected_.push_back(json::serialize(*m.get()));
    };
    MediaClientOptions o;
    o.clock = &clock_;
    return std::make_unique<MediaClient>(std::move(s), o);
  }
  std::string OutputURL() const { return service_.Origin() + "/files/out.mp3"; }
  generation::MediaRequest AudioRequest(std::string ref = "tr-1") const {
    generation::MediaRequest r;
    r.task_ref = std::move(ref);
    r.media_type = "audio";
    r.model = "voice-1";
    r.operation = "speech";
    r.prompt = "hello";
    return r;
  }
  std::string QueryRoute(std::string_view ref = "tr-1") const {
    return "GET /v1/media/tasks/" + std::string(ref);
  }
  void DeclareVoiceModel() {
    service_.Script(
        "GET /v1/models",
        {Declared(DiscoveryWith(
            R"([{"id":"voice-1","media_capabilities_version":"m1","media_capabilities":)"
            R"({"audio":{"operations":["speech"],"options":["voice","model"],)"
            R"("reference_kinds":["audio"],"max_outputs":1}}}])"))});
  }

  fs::path dir_;
  TaskWaitClock clock_;
  testing::FakeManagedService service_;
  std::vector<std::string> projected_;
};

TEST_F(MediaTasksTest, DiscoveryRetriesServerFailuresAndIsAskedOnce) {
  auto c = Client();
  service_.Script(
      "GET /v1/models",
      {testing::ManagedAnswer::Bare(503), testing::ManagedAnswer::Bare(503),
       Declared(DiscoveryWith(R"([{"id":"m","media_capabilities_version":"v",)"
                              R"("media_capabilities":{"audio":{"max_outputs":1}}}])"))});
  auto d = c->Discover(Context::Background());
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->supported_media_types.size(), 4u);
  EXPECT_EQ(d->models.at("m").capabilities.at("audio").max_outputs, 1);
  EXPECT_EQ(clock_.waits(), (std::vector<std::chrono::milliseconds>{
                                std::chrono::milliseconds(250), std::chrono::milliseconds(500)}));
  ASSERT_TRUE(c->Discover(Context::Background()));
  EXPECT_EQ(service_.Requests("GET /v1/models").size(), 3u);
  // The request carries the key and the protocol header.
  const auto sent = service_.Requests("GET /v1/models").back();
  EXPECT_EQ(sent.Header("Authorization"), "Bearer sk-canary-7f3a");
  EXPECT_EQ(sent.Header("X-NoltAPI-Media-Protocol"), "managed-media-v1");
}

TEST_F(MediaTasksTest, DiscoveryFailures) {
  {
    auto c = Client();
    service_.Script("GET /v1/models", {testing::ManagedAnswer::Bare(503)});
    auto d = c->Discover(Context::Background());
    ASSERT_FALSE(d);
    ASSERT_NE(d.error().As<failure::MediaHTTPError>(), nullptr);
    EXPECT_EQ(d.error().As<failure::MediaHTTPError>()->status_code, 503);
    EXPECT_EQ(service_.Requests("GET /v1/models").size(), 3u);
  }
  {
    testing::FakeManagedService other;
    other.Script("GET /v1/models", {testing::ManagedAnswer::Json(404, "{}")});
    auto c = Client(other.Origin());
    auto d = c->Discover(Context::Background());
    ASSERT_FALSE(d);
    EXPECT_EQ(other.Requests("GET /v1/models").size(), 1u);
    EXPECT_EQ(d.error().As<failure::MediaDiscoveryTransportError>(), nullptr);
  }
  {
    // Nothing listens on port 1 of this machine.
    auto c = Client("http://127.0.0.1:1");
    auto d = c->Discover(Context::Background());
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().As<failure::MediaDiscoveryTransportError>(), nullptr) << d.error().Text();
  }
  struct Case {
    testing::ManagedAnswer answer;
    std::string error;
  };
  std::string wrong_submit = DiscoveryWith("[]");
  wrong_submit.replace(wrong_submit.find("\"/v1/media/tasks\""), 17, "\"/v2/media/tasks\"");
  std::string wrong_version = DiscoveryWith("[]");
  wrong_version.replace(wrong_version.find("managed-media-v1"), 16, "managed-media-v2");
  for (Case& k : std::vector<Case>{
           {testing::ManagedAnswer::Json(200, DiscoveryWith("[]")),
            "模型服务暂不支持当前媒体协议，本次尚未开始生成"},
           {Declared(wrong_version), "模型服务暂不支持当前媒体协议，本次尚未开始生成"},
           {Declared("not json"), "模型服务暂不支持当前媒体协议，本次尚未开始生成"},
           {Declared(R"({"media_protocol":{"version":1}})"),
            "模型服务暂不支持当前媒体协议，本次尚未开始生成"},
           {Declared(wrong_submit), "媒体服务任务接口声明无效，本次尚未开始生成"},
       }) {
    testing::FakeManagedService fake;
    fake.Script("GET /v1/models", {k.answer});
    auto c = Client(fake.Origin());
    auto d = c->Discover(Context::Background());
    ASSERT_FALSE(d) << k.error;
    EXPECT_EQ(d.error().Text(), k.error);
    // Nothing is kept: the next call asks again.
    EXPECT_FALSE(c->Discover(Context::Background()));
    EXPECT_EQ(fake.Requests("GET /v1/models").size(), 2u);
  }
}

TEST_F(MediaTasksTest, SubmissionSendsOnceUnderTheTaskRef) {
  DeclareVoiceModel();
  service_.Script(
      "POST /v1/media/tasks",
      {testing::ManagedAnswer::Json(200, TaskBody("tr-1", "audio", "completed", OutputURL()))});
  auto c = Client();
  auto req = AudioRequest();
  req.options.Mutable()["voice"] = "alto";
  req.options.Mutable()["model"] = "never-sent";
  auto r = c->Execute(Context::Background(), {}, req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(json::serialize(*r->get()),
            R"({"mode":"audio","audio":{"url":")" + OutputURL() + R"("}})");
  const auto posts = service_.Requests("POST /v1/media/tasks");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Header("Idempotency-Key"), "tr-1");
  EXPECT_EQ(posts[0].Header("Authorization"), "Bearer sk-canary-7f3a");
  EXPECT_EQ(posts[0].body,
            R"({"task_ref":"tr-1","media_type":"audio","model":"voice-1","operation":"speech",)"
            R"("input":{"prompt":"hello"},"options":{"voice":"alto"}})");
  EXPECT_EQ(projected_.size(), 1u);
  EXPECT_EQ(c->LastTaskID(), "up-7");

  // A later run over the same record sends nothing, not even discovery.
  auto again = Client();
  service_.Script(QueryRoute(), {testing::ManagedAnswer::Json(
                                    200, TaskBody("tr-1", "audio", "completed", OutputURL()))});
  ASSERT_TRUE(again->Execute(Context::Background(), {}, req));
  EXPECT_EQ(service_.Requests("POST /v1/media/tasks").size(), 1u);
  EXPECT_EQ(service_.Requests("GET /v1/models").size(), 1u);
  EXPECT_EQ(service_.Requests(QueryRoute()).size(), 1u);
  EXPECT_EQ(service_.Requests(QueryRoute())[0].query, "media_type=audio");
}

TEST_F(MediaTasksTest, BeginThatFindsASendWaitsInsteadOfPosting) {
  // The run was killed after the send was recorded: the record exists but
  // Sent is asked before; Begin sees it and no POST follows.
  class BegunElsewhere final : public generation::MediaStatePort {
   public:
    zolvex::Result<bool> Begin(const Context&, outbound::HttpRequest&) const override {
      return true;
    }
    zolvex::Result<bool> Sent(const Context&) const override { return false; }
  };
  auto c = Client();
  c->MutableSettings().state = std::make_shared<BegunElsewhere>();
  service_.Script(
      QueryRoute(),
      {testing::ManagedAnswer::Json(200, TaskBody("tr-1", "audio", "queued")),
       testing::ManagedAnswer::Json(200, TaskBody("tr-1", "audio", "completed", OutputURL()))});
  DeclareVoiceModel();
  ASSERT_TRUE(c->Execute(Context::Background(), {}, AudioRequest()));
  EXPECT_TRUE(service_.Requests("POST /v1/media/tasks").empty());
  EXPECT_EQ(service_.Requests(QueryRoute()).size(), 2u);
  EXPECT_EQ(clock_.waits(),
            (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2500)}));
}

TEST_F(MediaTasksTest, DefiniteRejectionsReturnAndUncertainSendsWait) {
  for (int status : {400, 422}) {
    testing::FakeManagedService fake;
    fake.Script("POST /v1/media/tasks",
                {testing::ManagedAnswer::Json(status, R"({"error":{"message":"bad"}})")});
    fs::remove(dir_ / "sent");
    auto c = Client(fake.Origin());
    auto req = AudioRequest();
    req.media_type = "video";
    auto r = c->Execute(Context::Background(), {}, req);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().As<failure::MediaHTTPError>(), nullptr);
    EXPECT_EQ(r.error().As<failure::MediaHTTPError>()->status_code, status);
    EXPECT_TRUE(fake.Requests(QueryRoute()).empty());
  }
  // The default discovery declares no model; video is not held against
  // declarations.
  for (int status : {409, 429, 503, 302, 200}) {
    testing::FakeManagedService fake;
    const std::string out = fake.Origin() + "/files/v.mp4";
    fake.Script(
        "POST /v1/media/tasks",
        {status == 200
             // An answer for another task is not trusted.
             ? testing::ManagedAnswer::Json(200, TaskBody("other", "video", "completed", out))
             : status == 302 ? testing::ManagedAnswer::Redirect(302, fake.Origin() + "/x")
                             : testing::ManagedAnswer::Json(status, "{}")});
    fake.Script("GET /v1/media/tasks/tr-1",
                {testing::ManagedAnswer::Json(404, "{}"),
                 testing::ManagedAnswer::Json(200, TaskBody("tr-1", "video", "in_progress")),
                 testing::ManagedAnswer::Json(200, TaskBody("tr-1", "video", "completed", out))});
    fs::remove(dir_ / "sent");
    auto c = Client(fake.Origin());
    auto req = AudioRequest();
    req.media_type = "video";
    auto r = c->Execute(Context::Background(), {}, req);
    ASSERT_TRUE(r) << status << " " << r.error().Text();
    EXPECT_EQ(fake.Requests("POST /v1/media/tasks").size(), 1u) << status;
    EXPECT_EQ(fake.Requests("GET /v1/media/tasks/tr-1").size(), 3u) << status;
  }
}

TEST_F(MediaTasksTest, AudioAndUpscaleTasksMustBeDeclared) {
  struct Case {
    std::string option;
    std::string operation;
    std::string model;
    std::vector<std::string> ref_kinds;
    std::string error;
  };
  for (const Case& k : std::vector<Case>{
           {"foo", "speech", "voice-1", {}, "当前模型未声明参数 foo，本次尚未提交"},
           {"", "sing", "voice-1", {}, "当前模型尚未声明所选媒体操作，本次尚未提交"},
           {"", "speech", "unknown", {}, "当前模型尚未声明所选媒体操作，本次尚未提交"},
           {"", "speech", "voice-1", {"image"}, "当前模型不接受所选参考素材类型，本次尚未提交"},
       }) {
    DeclareVoiceModel();
    fs::remove(dir_ / "sent");
    auto c = Client();
    auto req = AudioRequest();
    req.operation = k.operation;
    req.model = k.model;
    if (!k.option.empty()) req.options.Mutable()[k.option] = 1;
    std::vector<generation::LocalMediaReference> refs;
    for (const auto& kind : k.ref_kinds) {
      generation::LocalMediaReference ref;
      ref.reference.kind = kind;
      ref.data_url = "data:image/png;base64,AA==";
      refs.push_back(ref);
    }
    auto r = c->Execute(Context::Background(), refs, req);
    ASSERT_FALSE(r) << k.error;
    EXPECT_EQ(r.error().Text(), k.error);
  }
  EXPECT_TRUE(service_.Requests("POST /v1/media/tasks").empty());
  EXPECT_TRUE(service_.Requests("POST /v1/media/uploads").empty());

  // An image task with the same undeclared option is submitted.
  service_.Script("POST /v1/media/tasks",
                  {testing::ManagedAnswer::Json(200, TaskBody("tr-1", "image", "failed"))});
  fs::remove(dir_ / "sent");
  auto c = Client();
  auto req = AudioRequest();
  req.media_type = "image";
  req.options.Mutable()["foo"] = 1;
  auto r = c->Execute(Context::Background(), {}, req);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<failure::MediaTaskError>(), nullptr);
  const auto* e = r.error().As<failure::MediaTaskError>();
  EXPECT_EQ(e->code, "media_task_failed");
  EXPECT_EQ(e->category, "upstream");
  EXPECT_EQ(e->task_id, "up-7");
  EXPECT_EQ(r.error().Text(), "媒体生成失败，请保留原任务查询结算");
}

TEST_F(MediaTasksTest, MissingIdentityOrUnsupportedTypeSendsNothing) {
  auto no_state = Client("", false);
  auto r = no_state->Execute(Context::Background(), {}, AudioRequest());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "媒体任务缺少持久化提交身份");
  auto c = Client();
  r = c->Execute(Context::Background(), {}, AudioRequest(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "媒体任务缺少持久化提交身份");
  EXPECT_TRUE(service_.Requests("GET /v1/models").empty());
  auto req = AudioRequest();
  req.media_type = "erase";
  r = c->Execute(Context::Background(), {}, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "媒体服务尚未支持当前任务类型");
  EXPECT_TRUE(service_.Requests("POST /v1/media/tasks").empty());
}

TEST_F(MediaTasksTest, QueriesCollectAndWait) {
  auto c = Client();
  service_.Script(QueryRoute("a/b"), {testing::ManagedAnswer::Json(404, "{}")});
  // The reference stays one path segment.
  service_.Script("GET /v1/media/tasks/a%2Fb",
                  {testing::ManagedAnswer::Json(404, R"({"error":{"code":"no_task"}})")});
  auto collected = c->Collect(Context::Background(), "a/b", "video", false);
  ASSERT_FALSE(collected);
  const auto* missing = collected.error().As<failure::MediaTaskMissingError>();
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->code, "no_task");
  EXPECT_EQ(collected.error().Text(), "Zolvex 查不到这个编号的提交记录");
  EXPECT_EQ(service_.Requests("GET /v1/media/tasks/a%2Fb").size(), 1u);

  // Wait keeps asking until the context ends.
  const Context ctx = Context::Background().WithCancel();
  int polls = 0;
  c->MutableSettings().hooks.poll = [&](const Context& pc) -> Status {
    if (++polls < 3) return Ok();
    pc.Cancel();
    return pc.Err();
  };
  auto waited = c->Wait(ctx, "a/b", "video", false);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(kErrCanceled)) << waited.error().Text();
  EXPECT_EQ(service_.Requests("GET /v1/media/tasks/a%2Fb").size(), 4u);

  auto empty = c->Query(Context::Background(), "", "video");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "媒体任务编号为空");

  service_.Script(QueryRoute("tr-9"),
                  {testing::ManagedAnswer::Json(200, TaskBody("tr-9", "upscale", "queued"))});
  auto wrong_type = c->Query(Context::Background(), "tr-9", "video");
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().Text(), "媒体任务响应身份不一致");
  auto task = c->Query(Context::Background(), "tr-9", "upscale");
  ASSERT_TRUE(task) << task.error().Text();
  EXPECT_EQ(task->status, "queued");
  EXPECT_EQ(task->task_id, "up-7");
}

TEST_F(MediaTasksTest, ResubmissionGoesOnlyToTheOwnAddressWithTheCurrentKey) {
  auto c = Client();
  const std::string own = c->Endpoint("/media/tasks").value();
  const std::string body = R"({"task_ref":"tr-1","media_type":"video"})";
  outbound::Headers stored;
  stored.Set("Idempotency-Key", " tr-1 ");
  stored.Set("Authorization", "Bearer sk-old-key");
  stored.Set("Content-Length", "999");
  stored.Set("Content-Type", "application/json");
  service_.Script("POST /v1/media/tasks",
                  {testing::ManagedAnswer::Json(200, TaskBody("tr-1", "video", "queued"))});
  auto task = c->Resubmit(Context::Background(), own, stored, body, "tr-1", "video");
  ASSERT_TRUE(task) << task.error().Text();
  EXPECT_EQ(task->status, "queued");
  auto posts = service_.Requests("POST /v1/media/tasks");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, body);
  EXPECT_EQ(posts[0].Header("Authorization"), "Bearer sk-canary-7f3a");
  EXPECT_EQ(posts[0].Header("Content-Length"), std::to_string(body.size()));
  EXPECT_FALSE(posts[0].HasHeader("X-NoltAPI-Media-Protocol"));

  struct Case {
    std::string url;
    std::string key;
    std::string ref;
    std::string error;
  };
  for (const Case& k : std::vector<Case>{
           {own, "tr-2", "tr-1", "原请求的提交编号与任务不一致，不能补交"},
           {own, "", "", "原请求的提交编号与任务不一致，不能补交"},
           {"http://127.0.0.1:1/v1/media/tasks", "tr-1", "tr-1",
            "原请求的提交地址与当前连接不一致，不能补交"},
       }) {
    outbound::Headers h;
    h.Set("Idempotency-Key", k.key);
    auto r = c->Resubmit(Context::Background(), k.url, h, body, k.ref, "video");
    ASSERT_FALSE(r) << k.error;
    EXPECT_EQ(r.error().Text(), k.error);
  }
  EXPECT_EQ(service_.Requests("POST /v1/media/tasks").size(), 1u);
}

}  // namespace
}  // namespace zolvex::managed
