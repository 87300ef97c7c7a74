/*
 * Creates local tasks through Service against the store fixture, then checks the error a refused
 * request gets or the row and input JSON an admitted one leaves. The fixture fills deps_ with
 * small in-process ports, and most of them always allow, so a refusal comes from the check under
 * test. Tests reload rows by id instead of relying on the returned task. A test that changes deps_
 * builds a new Service afterwards, while the feature switch can be flipped under a Service that
 * already exists.
 */
#include "tasks/task/specialized_creation.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/platform/runtime_policy.h"
#include "store/repository/resources/resource_store.h"
#include "store/repository/tasks/task_test_fixture.h"
#include "tasks/task/service.h"
#include "tasks/task/task_scope.h"
#include "workbench/canvasworkflow/media_operations.h"
#include "workbench/canvasworkflow/replacement_capability.h"

namespace zolvex::task {
namespace {

namespace json = boost::json;

class LocalCreationPolicy final : public Policy {
 public:
  // No test here admits more than two tasks, so a limit of five keeps the active task rule out of
  // the results.
  Result<int> ActiveTaskLimit() const override { return 5; }
};
class LocalCreationRuntime final : public RuntimePort {
 public:
  bool IsDraining() const override { return false; }
};
class LocalCreationPresenter final : public Presenter {
 public:
  // Passes the task through whole; the tests need its id to load the stored row.
  std::optional<model::Task> Task(const model::Task& task) const override { return task; }
};
class LocalCreationLog final : public Logger {
 public:
  // Keeps the fourth argument alone, which is the text the render test compares.
  Status Log(std::string_view, std::string_view, std::string_view, std::string_view message,
             std::string_view) const override {
    std::lock_guard lock(mu_);
    lines.emplace_back(message);
    return Ok();
  }
  // Mutable because Log is const. The lock covers the appends; tests read lines directly, after
  // the creating call has returned.
  mutable std::mutex mu_;
  mutable std::vector<std::string> lines;
};
class LocalCreationFeatures final : public LocalTaskFeatures {
 public:
  Status Require(std::string_view feature) const override {
    // Forbidden is what the transcription test sees as status 403.
    if (off) return Fail(Forbidden("功能未开放：" + std::string(feature)));
    return Ok();
  }
  bool off = false;
};
// The user's resources as the store holds them.
class LocalCreationMedia final : public LocalTaskMedia {
 public:
  explicit LocalCreationMedia(repository::Repository repo) : repo_(std::move(repo)) {}
  // Any failed lookup becomes an empty optional instead of an error, so the service answers with
  // its own message for missing media, which differs between transcription and canvas steps.
  Result<std::optional<model::Resource>> Resource(std::string_view user_id,
                                                  std::string_view id) const override {
    auto r = repository::ResourceForUser(repo_, user_id, id);
    if (!r) return std::optional<model::Resource>();
    return std::optional<model::Resource>(*r);
  }

 private:
  repository::Repository repo_;
};

class LocalTaskCreationTest : public repository::TaskStoreTest {
 protected:
  void SetUp() override {
    // The base class goes first because the ports below are built from its repo_.
    TaskStoreTest::SetUp();
    // features_ and logs_ share their objects with deps_, so a test can flip the switch or read
    // the log after the Service is made.
    features_ = std::make_shared<LocalCreationFeatures>();
    logs_ = std::make_shared<LocalCreationLog>();
    deps_.projects = std::make_shared<ScopeProjects>(repo_);
    deps_.policy = std::make_shared<LocalCreationPolicy>();
    deps_.runtime = std::make_shared<LocalCreationRuntime>();
    deps_.present = std::make_shared<LocalCreationPresenter>();
    deps_.logs = logs_;
    deps_.features = features_;
    deps_.owned_media = std::make_shared<LocalCreationMedia>(repo_);
    deps_.persist = std::make_shared<QuotaPersistence>(
        repo_, storage_lock_,
        std::make_shared<HeldRuntimePolicy>(platform::DefaultRuntimePolicy()));
    // The project that requests name as "p1"; it has to exist for the project scope to resolve.
    PutProject("p1", "active");
  }
  Service MakeService() const { return Service(std::make_shared<RepoStore>(repo_), deps_); }

  // Stores a ready resource owned by u1, the user every request here is made for, and returns its
  // id so that the call can be nested inside a request.
  std::string PutResource(std::string id, std::string mime, std::string kind = "video") {
    model::Resource r;
    r.id = id;
    r.user_id = "u1";
    r.kind = std::move(kind);
    r.status = std::string(model::kResourceStatusReady);
    r.provider = "local";
    r.object_key = "u1/" + id;
    r.mime_type = std::move(mime);
    r.created_at = clock_.Now();
    r.updated_at = r.created_at;
    auto st = repository::CreateResource(repo_, r);
    // ASSERT macros need a void function, so a failed insert is recorded here and the id is still
    // returned.
    EXPECT_TRUE(st) << st.error().Text();
    return id;
  }
  static editing::Clip Media(std::string id, std::string kind, std::string resource, int64_t start,
                             int64_t duration) {
    editing::Clip c;
    c.id = std::move(id);
    c.kind = std::move(kind);
    c.start_ms = start;
    c.duration_ms = duration;
    // Reads c.kind because the kind parameter has already been moved from. The id "aud1" becomes
    // the reference "resource:aud1".
    c.direct = editing::DirectMedia{"", "", c.kind, "resource:" + resource};
    return c;
  }
  // Compares the exact message, since status and reason are the same for every invalid argument
  // and could not tell two checks apart. A failed ASSERT leaves only this helper, and the calling
  // test goes on.
  static void ExpectInvalid(const Result<model::Task>& got, std::string_view message) {
    ASSERT_FALSE(got) << "admitted " << got->id;
    const AppError* e = FindAppError(got.error());
    ASSERT_NE(e, nullptr) << got.error().Text();
    EXPECT_EQ(e->status, 400);
    EXPECT_EQ(e->reason, "invalid_argument");
    EXPECT_EQ(e->message, message);
  }
  // Parses the input of the stored row, not of the task passed in, so it shows what was really
  // saved.
  json::object InputOf(const model::Task& t) {
    auto o = ParseJsonObject(Load(t.id).input_json);
    EXPECT_TRUE(o);
    return o ? *o : json::object();
  }

  // A mutex cannot be copied, so the persistence in deps_ refers to this one. Declared before
  // deps_, it is destroyed after it.
  std::mutex storage_lock_;
  Dependencies deps_;
  std::shared_ptr<LocalCreationFeatures> features_;
  std::shared_ptr<LocalCreationLog> logs_;
};

TEST(LocalExecutorTypeTest, AcceptsOnlyTheLocalTypes) {
  EXPECT_TRUE(ValidateLocalExecutorType("timeline_render"));
  EXPECT_TRUE(ValidateLocalExecutorType("zadavu_media_transform"));
  EXPECT_EQ(ValidateLocalExecutorType("").error().Text(), "task type is required");
  EXPECT_EQ(ValidateLocalExecutorType("zadavu_image").error().Text(),
            "不支持的本地执行任务类型：zadavu_image");
}

TEST(WithClientOperationTest, AddsTheTrimmedIdButKeepsOneAlreadyThere) {
  json::object plain{{"a", 1}};
  EXPECT_EQ(json::serialize(WithClientOperation(plain, "  op-12345 ")),
            R"({"a":1,"metadata":{"clientOperationId":"op-12345"}})");
  // A blank id adds nothing, not even an empty metadata object.
  EXPECT_EQ(json::serialize(WithClientOperation(plain, "  ")), R"({"a":1})");
  json::object kept{{"metadata", json::object{{"clientOperationId", "first-op"}, {"x", 2}}}};
  EXPECT_EQ(json::serialize(WithClientOperation(kept, "other-op")),
            R"({"metadata":{"clientOperationId":"first-op","x":2}})");
}

TEST_F(LocalTaskCreationTest, RenderOfGapsOnlyIsRefusedAndAudioMakesItRenderable) {
  Service service = MakeService();
  TimelineRenderCreateRequest r;
  r.project_id = " p1 ";
  r.timeline.version = 2;
  // Three seconds long but without clips, so the length alone does not make a timeline renderable.
  r.timeline.duration_ms = 3000;
  ExpectInvalid(service.CreateTimelineRenderTask("u1", r), "时间线没有可渲染的媒体片段");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 0);

  // One second of audio in the three second timeline is enough: neither a picture nor full
  // coverage is required.
  r.timeline.clips = {Media("a", "audio", PutResource("aud1", "audio/wav", "audio"), 0, 1000)};
  auto got = service.CreateTimelineRenderTask("u1", r);
  ASSERT_TRUE(got) << got.error().Text();
  const model::Task row = Load(got->id);
  EXPECT_EQ(row.type, "timeline_render");
  EXPECT_EQ(row.prompt, "时间线渲染");
  EXPECT_EQ(row.provider, "local");
  EXPECT_EQ(row.model, "ffmpeg");
  EXPECT_EQ(row.project_id, "p1");
  EXPECT_EQ(row.stage, "等待队列调度");
  EXPECT_EQ(row.progress, 5);
  json::object input = InputOf(row);
  EXPECT_EQ(input.at("projectId").as_string(), "p1");
  EXPECT_TRUE(input.at("timeline").is_object());
  // With neither a target node nor a client operation id there is nothing to record, so the member
  // is absent rather than empty.
  EXPECT_FALSE(input.contains("metadata"));
  // Comparing the whole list also shows that the refused attempt logged nothing.
  EXPECT_EQ(logs_->lines, std::vector<std::string>{"时间线渲染任务已进入队列"});
}

TEST_F(LocalTaskCreationTest, RenderForANodeRecordsItsCanvas) {
  TimelineRenderCreateRequest r;
  r.project_id = "p1";
  r.target_node_id = " node-7 ";
  r.timeline.version = 2;
  r.timeline.clips = {Media("v", "video", PutResource("vid1", "video/mp4"), 0, 1000)};
  auto got = MakeService().CreateTimelineRenderTask("u1", r);
  ASSERT_TRUE(got) << got.error().Text();
  // The canvas id is taken from the project id and the node id is trimmed. The comparison is on
  // text, so member order counts.
  EXPECT_EQ(json::serialize(InputOf(*got).at("metadata")),
            R"({"nodeId":"node-7","source":"zadavu","zadavuId":"p1"})");
}

TEST_F(LocalTaskCreationTest, TranscriptionChecksItsMediaAfterTheFeature) {
  Service service = MakeService();
  TimelineTranscriptionCreateRequest r;
  r.resource_id = PutResource("img1", "image/png", "image");
  // The image would be refused too, so getting 403 here proves that the feature is checked before
  // the media.
  features_->off = true;
  auto off = service.CreateTimelineTranscriptionTask("u1", r);
  ASSERT_FALSE(off);
  EXPECT_EQ(FindAppError(off.error())->status, 403);
  features_->off = false;
  ExpectInvalid(service.CreateTimelineTranscriptionTask("u1", r), "仅支持音视频文件转写");
  r.resource_id = "missing";
  ExpectInvalid(service.CreateTimelineTranscriptionTask("u1", r),
                "无法读取待转写媒体，可能已被删除");
  r.resource_id = " ";
  ExpectInvalid(service.CreateTimelineTranscriptionTask("u1", r), "必须指定待转写媒体");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 0);
}

TEST_F(LocalTaskCreationTest, LocalAndCloudTranscriptionsStoreTheirRoute) {
  TimelineTranscriptionCreateRequest r;
  r.resource_id = " " + PutResource("aud1", "audio/mpeg", "audio") + " ";
  r.language = " zh ";
  auto local = MakeService().CreateTimelineTranscriptionTask("u1", r);
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_EQ(Load(local->id).provider, "local");
  EXPECT_EQ(Load(local->id).model, "whisper.cpp");
  // A blank model selects the local route, and the input then carries no model member.
  EXPECT_EQ(json::serialize(InputOf(*local)), R"({"language":"zh","resourceId":"aud1"})");

  r.model = " whisper-1 ";
  // Naming a model selects the cloud route, which is refused as long as no binding function is
  // set.
  ExpectInvalid(MakeService().CreateTimelineTranscriptionTask("u1", r), "云端转写暂不可用");
  deps_.bind_transcription_model = [](std::string_view model) -> Result<std::string> {
    // The function receives the model already trimmed, and the id it returns is stored as
    // managedTokenId.
    EXPECT_EQ(model, "whisper-1");
    return std::string("tok-9");
  };
  auto cloud = MakeService().CreateTimelineTranscriptionTask("u1", r);
  ASSERT_TRUE(cloud) << cloud.error().Text();
  const model::Task row = Load(cloud->id);
  EXPECT_EQ(row.provider, "zolvex");
  EXPECT_EQ(row.model, "whisper-1");
  EXPECT_EQ(
      json::serialize(InputOf(row)),
      R"({"language":"zh","managedTokenId":"tok-9","model":"whisper-1","resourceId":"aud1"})");
}

TEST_F(LocalTaskCreationTest, DepthCaptureIsIdempotentPerClientOperation) {
  Service service = MakeService();
  DepthCaptureCreateRequest r;
  r.resource_id = PutResource("vid1", "video/mp4");
  r.node_id = "n1";
  // A node id without a project is refused, because the node needs a canvas to belong to.
  ExpectInvalid(service.CreateDepthCaptureTask("u1", r), "指定深度结果节点时必须提供画布 ID");

  r.project_id = "p1";
  r.client_operation_id = "depth-op-0001";
  auto first = service.CreateDepthCaptureTask("u1", r);
  ASSERT_TRUE(first) << first.error().Text();
  const model::Task row = Load(first->id);
  EXPECT_EQ(row.stage, "检查深度处理组件");
  EXPECT_EQ(row.progress, 0);
  EXPECT_EQ(json::serialize(InputOf(row)),
            R"({"metadata":{"clientOperationId":"depth-op-0001","nodeId":"n1","source":"zadavu"},)"
            R"("profile":"vda-small-mps-standard-v1","resourceId":"vid1"})");
  // The same operation id with the same content returns the first task instead of adding a row.
  auto again = service.CreateDepthCaptureTask("u1", r);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->id, first->id);

  // Keeping the operation id but changing the resource from vid1 to vid2 is a conflict, not a
  // repeat.
  r.resource_id = PutResource("vid2", "video/mp4");
  auto changed = service.CreateDepthCaptureTask("u1", r);
  ASSERT_FALSE(changed);
  EXPECT_EQ(FindAppError(changed.error())->status, 409);
  EXPECT_EQ(FindAppError(changed.error())->message, "同一生成确认已用于不同内容，没有新建任务");

  r.resource_id = PutResource("aud1", "audio/mpeg", "audio");
  // Clearing the id takes the earlier operation out of play, so this refusal is about the audio
  // type.
  r.client_operation_id = "";
  ExpectInvalid(service.CreateDepthCaptureTask("u1", r), "深度动作捕捉仅支持视频资源");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 1);
}

TEST_F(LocalTaskCreationTest, CanvasMediaStepsCheckTheirSourceAndFrameTime) {
  Service service = MakeService();
  model::Resource video;
  video.id = "vid5";
  video.user_id = "u1";
  video.kind = "video";
  video.status = "ready";
  video.provider = "local";
  video.object_key = "u1/vid5";
  video.mime_type = "video/mp4";
  // Built by hand because PutResource sets no duration, and the frame time is checked against it.
  video.duration_ms = 5000;
  ASSERT_TRUE(repository::CreateResource(repo_, video));
  canvasworkflow::Node node;
  node.id = "n1";
  node.role = canvasworkflow::kRoleOperation;
  node.media_type = "image";
  node.operation_id = "video.frame";
  node.operation_version = 1;
  // The bound is exclusive: 5 seconds equals the 5000 ms duration and is refused, while 4.999
  // seconds is 4999 ms and passes.
  node.config = json::object{{"seconds", 5}};
  ExpectInvalid(service.CreateZadavuMediaTask("u1", "vid5", "", node), "截帧时间需小于视频时长");
  node.config = json::object{{"seconds", 4.999}};
  auto admitted = service.CreateZadavuMediaTask("u1", "vid5", "media-op-0001", node);
  ASSERT_TRUE(admitted) << admitted.error().Text();
  const model::Task row = Load(admitted->id);
  EXPECT_EQ(row.type, "zadavu_media_transform");
  EXPECT_EQ(row.prompt, "关键帧截取");
  EXPECT_EQ(row.stage, "等待本地处理");
  EXPECT_EQ(row.progress, 0);
  EXPECT_EQ(row.project_id, "");

  ExpectInvalid(
      service.CreateZadavuMediaTask("u1", PutResource("img1", "image/png", "image"), "", node),
      "输入素材类型不匹配");
  ExpectInvalid(service.CreateZadavuMediaTask("u1", "missing", "", node), "输入素材不存在或未就绪");
  node.operation_id = "image.sharpen";
  ExpectInvalid(service.CreateZadavuMediaTask("u1", "vid5", "", node), "不支持的画布媒体处理");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 1);
}

TEST_F(LocalTaskCreationTest, AReplacementFinishNeedsItsSourceAndEveryPieceOwned) {
  Service service = MakeService();
  const std::string source = PutResource("src1", "video/mp4");
  auto plan = canvasworkflow::PlanCharacterReplacement(720, 480, 24, 240, {}, 12);
  ASSERT_TRUE(plan);
  plan->source_resource_id = source;
  plan->segments[0].resource_id = PutResource("ref1", "video/mp4");
  plan->segments[0].output_resource_id = "gen1";  // not stored
  canvasworkflow::Node node;
  node.id = "finish";
  node.role = canvasworkflow::kRoleOperation;
  node.media_type = "video";
  node.operation_id = canvasworkflow::kReplacementFinishOperation;
  node.operation_version = 1;
  // Writes the plan into the node as a JSON string, not a nested object. The node holds a
  // snapshot, so call this again after changing the plan.
  auto with_plan = [&](const canvasworkflow::ReplacementPlan& p) {
    node.config =
        json::object{{"manifest", json::serialize(canvasworkflow::ReplacementPlanToJson(p))}};
  };
  with_plan(*plan);
  ExpectInvalid(service.CreateZadavuMediaTask("u1", source, "", node),
                "人物替换片段不存在、类型不符或不属于当前用户");
  // This video exists and belongs to u1 but is not the plan's source. The gen1 piece is still
  // absent, so this message shows that the source is compared before the pieces.
  ExpectInvalid(service.CreateZadavuMediaTask("u1", PutResource("other", "video/mp4"), "", node),
                "人物替换原视频与记录不匹配");
  // The id stays "gen1"; storing the resource behind it is what lets the plan through.
  plan->segments[0].output_resource_id = PutResource("gen1", "video/mp4");
  with_plan(*plan);
  auto admitted = service.CreateZadavuMediaTask("u1", source, "", node);
  ASSERT_TRUE(admitted) << admitted.error().Text();
  EXPECT_EQ(Load(admitted->id).prompt, "恢复人物替换时间轴");
}

}  // namespace
}  // namespace zolvex::task
