// The managed media tools as the routes reach them: an upscale and a smart
// erase planned, priced and admitted over the workspace's own resources and
// managed credential, and the user's recovery of failed upscale and erase
// tasks. The managed service is not reachable here, except where a test
// starts a fake of it.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/app/application.h"
#include "app/app/service_test_support.h"
#include "base/kernel/app_error.h"
#include "base/kernel/not_built.h"
#include "base/testing/fake_managed_service.h"
#include "base/testing/media_fixtures.h"
#include "library/asset/body.h"
#include "media/upscale/modes.h"
#include "providers/generation/json_map.h"
#include "providers/generation/managed/managed_client.h"
#include "providers/generation/managed/smart_erase.h"
#include "providers/generation/runtime.h"
#include "store/repository/resources/resource_store.h"
#include "store/repository/tasks/task_rows.h"
#include "tasks/managed/errors.h"
#include "tasks/managed/media_client.h"
#include "tasks/managed/upscale_and_erase.h"
#include "tasks/task/result_recovery.h"
#include "tasks/task/video_recovery.h"

namespace zolvex::app {
namespace {

class MediaToolsTest : public testsupport::AppServiceTest {
 protected:
  void SetUp() override {
    testsupport::AppServiceTest::SetUp();
    account_ = ManagedAccount("http://127.0.0.1:9", "sk-managed");
    svc_ = Make([this](ServiceOptions& o) {
      WithoutDispatcher(o);
      o.managed = account_.get();
    });
    model::Resource r;
    r.id = "r-photo";
    r.user_id = "u1";
    r.kind = "image";
    r.status = "ready";
    r.provider = "local";
    r.object_key = "u1/photo.png";
    r.mime_type = "image/png";
    r.size = 1024;
    r.width = 640;
    r.height = 480;
    ASSERT_TRUE(repository::CreateResource(repo_, r));
  }
  upscale::Request Request() const {
    upscale::Request q;
    q.resource_id = "r-photo";
    q.channel_id = "zolvex";
    q.mode = "precision";
    q.model = "Standard V2";
    q.scale = 2;
    q.client_operation_id = "upscale-op-000001";
    q.node_id = "n1";
    return q;
  }
  void Put(const std::string& id, const std::string& status, const std::string& operation,
           const std::string& request_id, const std::string& origin = "http://127.0.0.1:9") {
    const bool erase = operation.starts_with("media.video.");
    model::Task t;
    t.id = id;
    t.user_id = "u1";
    t.type = "zadavu_video";
    t.status = status;
    t.operation = operation;
    t.provider = "zolvex";
    t.route_run = 1;
    t.provider_request_id = request_id;
    t.input_json =
        std::string(R"({"mode":"video",)") +
        (erase ? R"("subtitleErase":{"eraseType":"watermark"},)" : R"("upscale":{"factor":2},)") +
        R"("config":{"credentialRef":"zolvex",)"
        R"("interfaceType":"newapi","baseUrl":")" +
        origin +
        R"(","apiKey":"sk-managed",)"
        R"("model":"m"}})";
    t.created_at = clock_.Now() - std::chrono::minutes(5);
    ASSERT_TRUE(repository::Create(repo_, t));
  }
  // A ready 8 s 1280x720 video of u1, "r-clip".
  void StoreClip() {
    model::Resource v;
    v.id = "r-clip";
    v.user_id = "u1";
    v.kind = "video";
    v.status = "ready";
    v.provider = "local";
    v.object_key = "u1/clip.mp4";
    v.mime_type = "video/mp4";
    v.size = 4096;
    v.width = 1280;
    v.height = 720;
    v.duration_ms = 8000;
    ASSERT_TRUE(repository::CreateResource(repo_, v));
  }
  // A watermark erase of "r-clip" on the account's channel.
  static generation::SubtitleEraseRequest EraseRequest(std::string erase_type = "watermark") {
    generation::SubtitleEraseRequest r;
    r.resource_id = "r-clip";
    r.channel_id = "zolvex";
    r.options.erase_type = std::move(erase_type);
    r.client_operation_id = "erase-op-000001";
    r.node_id = "n1";
    return r;
  }
  static std::string Said(const Error& err) {
    const AppError* a = FindAppError(err);
    return a ? std::to_string(a->status) + " " + a->message : "plain " + err.Text();
  }

  // The managed account the service is handed: a key on an address where
  // nothing answers.
  std::unique_ptr<managed::Service> account_;
  std::unique_ptr<Application> svc_;
};

TEST_F(MediaToolsTest, AnUpscaleIsAdmittedAsAManagedTaskButNotPricedWithoutItsSourceFile) {
  const Context ctx = Context::Background();
  // The library record has no file behind it: the estimate checks the
  // source before it asks the service for a price.
  auto estimate = svc_->ManagedTools().EstimateUpscale(ctx, "u1", Request());
  ASSERT_FALSE(estimate);
  const AppError* refused = FindAppError(estimate.error());
  ASSERT_NE(refused, nullptr) << estimate.error().Text();
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->reason, "invalid_argument");
  EXPECT_NE(refused->message, "超分费用估算暂不可用") << refused->message;

  auto created = svc_->ManagedTools().CreateUpscale(ctx, " u1 ", Request());
  ASSERT_TRUE(created) << created.error().Text();
  auto row = repository::Task(repo_, created->id);
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->type, "zadavu_image");
  EXPECT_EQ(row->operation, "media.upscale.topaz");
  EXPECT_EQ(row->prompt, "AI 超分");
  EXPECT_EQ(row->provider, "zolvex");
  EXPECT_EQ(row->status, "queued");
  // The same confirmation again is the same task.
  auto again = svc_->ManagedTools().CreateUpscale(ctx, "u1", Request());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->id, created->id);

  upscale::Request unconfirmed = Request();
  unconfirmed.client_operation_id.clear();
  auto refused_create = svc_->ManagedTools().CreateUpscale(ctx, "u1", unconfirmed);
  ASSERT_FALSE(refused_create);
  EXPECT_EQ(Said(refused_create.error()), "400 缺少本次确认的操作 ID");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE operation = 'media.upscale.topaz'"), 1);
}

// A phone clip coded landscape with a quarter turn, imported through the
// workspace's own store and its real probe: the estimate sends the service
// the portrait size and announces the portrait result.
TEST_F(MediaToolsTest, ATurnedPhoneClipIsEstimatedAsPortrait) {
  testing::FakeManagedService managed;
  managed.Script("POST /v1/media-upscale/estimate",
                 {testing::ManagedAnswer::Json(
                     200, R"({"model":"topaz-proteus","currency":"CNY","reservation":2})")});
  auto account = ManagedAccount(managed.Origin(), "sk-managed");
  auto svc = Make([&](ServiceOptions& o) {
    WithoutDispatcher(o);
    o.managed = account.get();
    // As the composition root installs it.
    o.bind_media_client = [](const Context& ctx) {
      return generation::WithMediaClientFactory(ctx, managed::MediaClientFactoryFor());
    };
  });
  const std::filesystem::path wide = dir_.path() / "wide.mp4";
  const std::filesystem::path turned = dir_.path() / "turned.mp4";
  ASSERT_EQ(testing::MakeVideoFixture(wide.string(), 1, 64, 48, 10, "libx264", false), "");
  ASSERT_EQ(testing::RunFFmpegForFixture({"-i", wide.string(), "-c", "copy", "-metadata:s:v:0",
                                          "rotate=90", turned.string()}),
            "");
  std::ifstream in(turned, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), {});
  asset::BytesBody body(data);
  asset::MediaFacts facts;
  facts.kind = "video";
  facts.media_type = "video/mp4";
  facts.size = static_cast<int64_t>(data.size());
  facts.file_name = "phone.mp4";
  auto imported = svc->ResourceService().IngestUpload("u1", facts, &body, {});
  ASSERT_TRUE(imported) << imported.error().Text();

  upscale::Request request = Request();
  request.resource_id = imported->id;
  request.model = "Proteus";
  auto estimate = svc->ManagedTools().EstimateUpscale(Context::Background(), "u1", request);
  ASSERT_TRUE(estimate) << estimate.error().Text();
  const auto& source = estimate->at("source").as_object();
  const auto& output = estimate->at("output").as_object();
  EXPECT_EQ(source.at("width"), 48);
  EXPECT_EQ(source.at("height"), 64);
  EXPECT_EQ(output.at("width"), 96);
  EXPECT_EQ(output.at("height"), 128);
  const auto sent = managed.Requests("POST /v1/media-upscale/estimate");
  ASSERT_EQ(sent.size(), 1u);
  const boost::json::object body_sent = boost::json::parse(sent[0].body).as_object();
  EXPECT_EQ(body_sent.at("width"), 48);
  EXPECT_EQ(body_sent.at("height"), 64);

  // The task the user confirms carries the same size.
  auto created = svc->ManagedTools().CreateUpscale(Context::Background(), "u1", request);
  ASSERT_TRUE(created) << created.error().Text();
  auto row = repository::Task(repo_, created->id);
  ASSERT_TRUE(row) << row.error().Text();
  const boost::json::object input = boost::json::parse(row->input_json).as_object();
  const auto& video = input.at("referenceVideos").at(0).as_object();
  EXPECT_EQ(video.at("width"), 48) << row->input_json;
  EXPECT_EQ(video.at("height"), 64) << row->input_json;
}

// Without an account and with a revoked key alike, every estimate and
// create of an upscale or an erase is refused with the text that tells the
// user what to do, and nothing is admitted.
TEST_F(MediaToolsTest, WithoutAUsableAccountKeyEveryToolSaysToConnect) {
  ASSERT_NO_FATAL_FAILURE(StoreClip());
  const generation::SubtitleEraseRequest erase = EraseRequest();
  const Context ctx = Context::Background();
  // The account as its saved connection leaves it: none, a revoked key, a
  // sealed key that opens to nothing.
  struct State {
    const char* name;
    std::optional<std::string> key;
    const char* status;
    const char* want;
  } states[] = {
      {"no account", std::nullopt, managed::kStateConnected, "400 请先连接官方算力账号"},
      {"revoked key", "sk-managed", managed::kStateRevoked, "400 Zolvex 连接已失效，请重新连接"},
      {"key gone", "  ", managed::kStateConnected, "400 请先连接官方算力账号"},
  };
  for (const auto& state : states) {
    SCOPED_TRACE(state.name);
    auto account = ManagedAccount("http://127.0.0.1:9", state.key, state.status);
    auto svc = Make([&](ServiceOptions& o) {
      WithoutDispatcher(o);
      o.managed = account.get();
    });
    auto upscale_estimate = svc->ManagedTools().EstimateUpscale(ctx, "u1", Request());
    auto upscale_create = svc->ManagedTools().CreateUpscale(ctx, "u1", Request());
    auto erase_estimate = svc->ManagedTools().EstimateErase(ctx, "u1", erase);
    auto erase_create = svc->ManagedTools().CreateErase(ctx, "u1", erase);
    ASSERT_FALSE(upscale_estimate);
    ASSERT_FALSE(upscale_create);
    ASSERT_FALSE(erase_estimate);
    ASSERT_FALSE(erase_create);
    EXPECT_EQ(Said(upscale_estimate.error()), state.want);
    EXPECT_EQ(Said(upscale_create.error()), state.want);
    EXPECT_EQ(Said(erase_estimate.error()), state.want);
    EXPECT_EQ(Said(erase_create.error()), state.want);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 0);
}

TEST_F(MediaToolsTest, AnEraseIsAdmittedWithItsKeySealedAndItsKindAsOperation) {
  ASSERT_NO_FATAL_FAILURE(StoreClip());
  const Context ctx = Context::Background();
  // The service cannot be reached: the table is the built-in one, which
  // checks nothing.
  auto caps = svc_->ManagedTools().EraseCapabilities(ctx);
  ASSERT_TRUE(caps) << caps.error().Text();
  EXPECT_EQ(caps->at("available"), false);
  EXPECT_FALSE(caps->contains("capabilitiesLoaded"));

  generation::SubtitleEraseRequest request = EraseRequest(" Watermark ");
  auto created = svc_->ManagedTools().CreateErase(ctx, " u1 ", request);
  ASSERT_TRUE(created) << created.error().Text();
  auto row = repository::Task(repo_, created->id);
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->type, "zadavu_video");
  EXPECT_EQ(row->operation, "media.video.watermark_erase");
  EXPECT_EQ(row->prompt, "视频去水印");
  EXPECT_EQ(row->provider, "zolvex");
  EXPECT_EQ(row->model, "video-watermark-erase");
  EXPECT_EQ(row->status, "queued");
  // The account's key never lies in the stored input.
  EXPECT_EQ(row->input_json.find("sk-managed"), std::string::npos) << row->input_json;
  EXPECT_NE(row->input_json.find("resource:r-clip"), std::string::npos) << row->input_json;
  auto again = svc_->ManagedTools().CreateErase(ctx, "u1", request);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->id, created->id);

  request.client_operation_id = "   ";
  request.resource_id = "r-missing";
  auto unconfirmed = svc_->ManagedTools().CreateErase(ctx, "u1", request);
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(Said(unconfirmed.error()), "400 缺少本次确认的操作 ID");
  request.client_operation_id = "erase-op-000002";
  request.resource_id = "r-photo";
  auto photo = svc_->ManagedTools().CreateErase(ctx, "u1", request);
  ASSERT_FALSE(photo);
  EXPECT_EQ(Said(photo.error()), "400 视频智能擦除仅支持视频素材");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 1);
}

TEST_F(MediaToolsTest, ARecoveryAsksTheJobOrSaysWhyItCannot) {
  Put("T-up", "failed", "media.upscale.topaz", "req-up");
  Put("T-up-noid", "failed", "media.upscale.topaz", "");
  Put("T-up-cancelled", "cancelled", "media.upscale.topaz", "req-up");
  Put("T-up-running", "running", "media.upscale.topaz", "req-up");
  Put("T-erase", "failed", "media.video.watermark_erase", "req-erase");
  const Context ctx = Context::Background();

  struct Case {
    bool upscale;
    const char* task;
    std::string said;
  };
  for (const Case& c : {
           Case{true, "T-up-cancelled", "400 原超分任务已取消，请在任务详情核对结果与扣费状态"},
           Case{false, "T-up", "400 此任务不是视频处理任务"},
           Case{true, "T-erase", "400 此任务不是超分任务"},
           Case{true, "T-up-noid", "400 原超分任务没有可恢复的上游回执，请根据任务结论重新生成"},
           Case{true, "T-unknown", "404 任务不存在"},
           Case{false, "T-unknown", "404 任务不存在"},
       }) {
    auto got = c.upscale ? svc_->Recoveries()->Videos()->RecoverTool(ctx, task::UpscaleToolKind(),
                                                                     "u1", c.task)
                         : svc_->Recoveries()->Videos()->RecoverTool(
                               ctx, task::SubtitleEraseToolKind(), "u1", c.task);
    ASSERT_FALSE(got) << c.task;
    EXPECT_EQ(Said(got.error()), c.said) << c.task;
  }
  EXPECT_EQ(repository::Task(repo_, "T-up-cancelled")->status, "cancelled");
  // No receipt, but the managed service still owns the verdict on its
  // job: asked again later, not concluded here.
  model::Task noid = *repository::Task(repo_, "T-up-noid");
  EXPECT_EQ(noid.recovery_outcome.value_or(""), "");
  ASSERT_TRUE(noid.next_poll_at.has_value());
  EXPECT_GT(*noid.next_poll_at, clock_.Now());

  // The job is asked of the service, which cannot be reached here: the
  // task stays failed and open.
  for (auto [upscale, id] : {std::pair{true, "T-up"}, std::pair{false, "T-erase"}}) {
    auto got =
        upscale ? svc_->Recoveries()->Videos()->RecoverTool(ctx, task::UpscaleToolKind(), "u1", id)
                : svc_->Recoveries()->Videos()->RecoverTool(ctx, task::SubtitleEraseToolKind(),
                                                            "u1", id);
    ASSERT_FALSE(got) << id;
    EXPECT_FALSE(got.error().Is(kErrNotBuilt)) << id << ": " << got.error().Text();
    model::Task row = *repository::Task(repo_, id);
    EXPECT_EQ(row.status, "failed") << id;
    EXPECT_EQ(row.recovery_outcome.value_or(""), "") << id;
    EXPECT_EQ(row.lease_owner, "") << id;
  }

  auto running =
      svc_->Recoveries()->Videos()->RecoverTool(ctx, task::UpscaleToolKind(), "u1", "T-up-running");
  ASSERT_TRUE(running) << running.error().Text();
  EXPECT_EQ(running->status, "running");
}

// A status word of the service that this side does not know says the job
// is at no end it recognises: the user's question answers with that word
// and the task stays failed and open, rather than a fault of ours.
TEST_F(MediaToolsTest, AStatusWordTheClientDoesNotKnowIsAnsweredAsStillRunning) {
  testing::FakeManagedService managed;
  svc_.reset();
  account_ = ManagedAccount(managed.Origin(), "sk-managed");
  svc_ = Make([this](ServiceOptions& o) {
    WithoutDispatcher(o);
    o.managed = account_.get();
    o.bind_media_client = [](const Context& ctx) {
      return generation::WithMediaClientFactory(ctx, managed::MediaClientFactoryFor());
    };
  });
  // The service's test origin, where plain HTTP is allowed.
  generation::CallRuntime runtime;
  runtime.endpoints.zolvex_video_base_url = managed.Origin();
  const Context call = generation::WithRuntime(Context::Background(), runtime);
  Put("T-up", "failed", "media.upscale.topaz", "req-up", managed.Origin());
  Put("T-erase", "failed", "media.video.watermark_erase", "req-erase", managed.Origin());
  const auto receipt = [](const char* id, const char* status) {
    return testing::ManagedAnswer::Json(200, std::string(R"({"task_id":")") + id +
                                                 R"(","model":"m","media_type":"video",)" +
                                                 R"("status":")" + status + R"("})");
  };
  struct Case {
    const char* task;
    const char* route;
    const char* id;
    const char* word;
  };
  for (const Case& c :
       {Case{"T-erase", "GET /v1/video-subtitle-erase/tasks/req-erase", "req-erase", "processing"},
        Case{"T-up", "GET /v1/media-upscale/tasks/req-up", "req-up", "rendering"},
        Case{"T-erase", "GET /v1/video-subtitle-erase/tasks/req-erase", "req-erase", "queued"}}) {
    managed.Script(c.route, {receipt(c.id, c.word)});
    const size_t before = managed.Requests(c.route).size();
    auto got = svc_->Recoveries()->Videos()->Query(call, "u1", c.task);
    ASSERT_TRUE(got) << c.task << " " << c.word << ": " << Said(got.error());
    EXPECT_EQ(got->provider_status, c.word);
    EXPECT_FALSE(got->recovered);
    EXPECT_EQ(got->task.status, "failed");
    EXPECT_EQ(managed.Requests(c.route).size(), before + 1) << c.task;
    model::Task row = *repository::Task(repo_, c.task);
    EXPECT_EQ(row.status, "failed") << c.task;
    EXPECT_EQ(row.recovery_outcome.value_or(""), "") << c.task;
    EXPECT_EQ(row.lease_owner, "") << c.task;
  }
}

}  // namespace
}  // namespace zolvex::app
