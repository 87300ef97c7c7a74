/*
 * Drives the generation binding through a real Application and checks what ends up in the Context.
 * Most tests take one road: BindTask or Apply puts the ports into a context, RuntimeFromContext
 * reads the CallRuntime back, and the test calls those ports and looks at the stored rows or the
 * live progress. BindTask returns the context together with a cleanup, and reference progress
 * lasts until that cleanup runs. Apply takes a flag that chooses between replacing the bound call
 * data and merging into it. The remaining tests cover the submission key, provider config
 * resolution and failure classification.
 */
#include "app/app/generation_binding.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "app/app/application.h"
#include "app/app/artifact_persistence.h"
#include "app/app/generation_road.h"
#include "app/app/service_test_support.h"
#include "base/localcrypto/local_crypto.h"
#include "library/asset/body.h"
#include "providers/failure/errors.h"
#include "providers/generation/config_resolve.h"
#include "providers/generation/executor.h"
#include "providers/generation/managed/library_video_preflight.h"
#include "providers/generation/managed/upscale_source.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/http.h"
#include "providers/generation/transport/provider_request_log.h"
#include "providers/generation/transport/runtime_binding.h"
#include "providers/generation/transport/runtime_port_bodies.h"
#include "store/model/catalogue_records.h"
#include "store/repository/tasks/task_rows.h"
#include "tasks/task/progress.h"

namespace zolvex::app {
namespace {

using generation::CallMeta;
using generation::CallRuntime;
using generation::RuntimeFromContext;

// A stage port standing for what claimed execution bound before.
class EarlierStages final : public generation::StagePort {
 public:
  Status SetStage(const Context&, std::string_view) const override { return Ok(); }
};
// The methods do nothing on purpose: the tests compare the port's pointer to tell whether a
// binding kept it or put another in its place.
class EarlierReceipts final : public generation::ReceiptPort {
 public:
  void Observe(const generation::TransportObservation&) const override {}
  void NotifyPoll(const Context&, std::string_view, const std::optional<Error>&) const override {}
  void SyncProgress(std::string_view, std::string_view) const override {}
};

class GenerationBindingTest : public testsupport::AppServiceTest {
 protected:
  // The base fixture is set up first and the service is built on top of it. GoogleTest creates a
  // new fixture object for each test, so no progress or bound state passes from one test to the
  // next.
  void SetUp() override {
    AppServiceTest::SetUp();
    svc_ = Make();
  }
  // A running task leased by "worker-1".
  model::Task PutRunningTask(std::string id) {
    model::Task t;
    t.id = std::move(id);
    t.user_id = "u1";
    t.type = std::string(model::kTaskTypeCanvasImage);
    t.status = std::string(model::kTaskStatusRunning);
    t.lease_owner = "worker-1";
    // The lease ends 45 seconds after the fixture clock's present time, so the stage writes that
    // depend on it find it unexpired.
    t.lease_expires_at = clock_.Now() + std::chrono::seconds(45);
    t.stage = "后端接管任务";
    t.created_at = clock_.Now();
    t.updated_at = clock_.Now();
    // EXPECT is used because GoogleTest's ASSERT macros return without a value and so cannot stand
    // in a function that returns a Task. A failed insert is therefore reported here while the test
    // goes on.
    auto st = repository::Create(repo_, t);
    EXPECT_TRUE(st) << st.error().Text();
    return t;
  }
  // Reads the stage from the database and not from a task held in memory, so a refused write shows
  // as the old text. A failed load marks the test as failed and yields an empty string.
  std::string StoredStage(std::string_view id) {
    auto t = repository::LoadTaskByID(repo_, id);
    EXPECT_TRUE(t);
    return t ? t->stage : "";
  }

  std::unique_ptr<Application> svc_;
};

TEST_F(GenerationBindingTest, RebindingWithReplaceKeepsOnlyTheTasksOwnPorts) {
  CallRuntime earlier;
  earlier.stages = std::make_shared<EarlierStages>();
  earlier.receipts = std::make_shared<EarlierReceipts>();
  earlier.endpoints.zolvex_video_base_url = "http://127.0.0.1:9/video";
  earlier.call.trace_id = "trace-1";
  earlier.call.user_id = "u0";
  Context ctx = generation::WithRuntime(Context::Background(), earlier);
  // BindTask runs over a context that already holds a runtime, so its own stage port has to take
  // the place of the earlier one. The cleanup in the second half of the pair is dropped because
  // this test reports no reference progress.
  ctx = svc_->Generation().Binding().BindTask(ctx, PutRunningTask("t1")).first;
  const CallRuntime first = RuntimeFromContext(ctx).first;

  CallMeta meta;
  meta.user_id = "u2";
  meta.task_id = "t2";
  const CallRuntime again =
      RuntimeFromContext(svc_->Generation().Binding().Apply(ctx, true, meta)).first;

  // The three ports tied to the running task must come through the replacing Apply as the very
  // same objects. Pointer equality alone would also hold if both sides were null, hence the
  // separate null checks.
  EXPECT_EQ(again.stages, first.stages);
  EXPECT_EQ(again.delivery, first.delivery);
  EXPECT_EQ(again.reference_progress, first.reference_progress);
  EXPECT_NE(again.stages, nullptr);
  EXPECT_NE(again.delivery, nullptr);
  EXPECT_NE(again.reference_progress, nullptr);
  // The endpoints are carried over even though replacement was asked for; losing them would send
  // calls of a rebound task to another address.
  EXPECT_EQ(again.endpoints.zolvex_video_base_url, "http://127.0.0.1:9/video");
  // Every other port is the service's, the earlier receipts included.
  EXPECT_NE(again.receipts, earlier.receipts);
  EXPECT_NE(again.receipts, nullptr);
  // The ports have unrelated types, so each is cast to a void pointer to fit one list; the loop
  // needs nothing but the null check.
  for (const auto* port :
       {static_cast<const void*>(again.resources.get()),
        static_cast<const void*>(again.limits.get()), static_cast<const void*>(again.images.get()),
        static_cast<const void*>(again.prompt.get()), static_cast<const void*>(again.config.get()),
        static_cast<const void*>(again.style.get()), static_cast<const void*>(again.probe.get()),
        static_cast<const void*>(again.reference_storage.get()),
        static_cast<const void*>(again.managed_media.get())}) {
    EXPECT_NE(port, nullptr);
  }
  EXPECT_EQ(again.call.user_id, "u2");
  EXPECT_EQ(again.call.task_id, "t2");
  // With replacement the call data is exchanged as a whole: meta sets no trace id, so the earlier
  // "trace-1" must not remain beside user u2 and task t2.
  EXPECT_EQ(again.call.trace_id, "");
  EXPECT_TRUE(generation::RequireTaskRuntime(again));
}

TEST_F(GenerationBindingTest, BindingWithoutReplaceMergesIntoTheBoundCall) {
  CallMeta bound;
  bound.user_id = "u0";
  bound.task_id = "t0";
  bound.trace_id = "trace-1";
  bound.request_id = "req-1";
  bound.channel_id = "c1";
  Context ctx = generation::WithCallMeta(Context::Background(), bound);

  CallMeta update;
  // The blanks around the id are deliberate: the merged value is expected to be "u1", so ids are
  // trimmed before they are taken over.
  update.user_id = " u1 ";
  update.task_id = "t1";
  update.project_id = "canvas-1";
  update.task_type = "zadavu_image";
  const CallMeta merged =
      RuntimeFromContext(svc_->Generation().Binding().Apply(ctx, false, update)).first.call;
  EXPECT_EQ(merged.user_id, "u1");
  EXPECT_EQ(merged.task_id, "t1");
  EXPECT_EQ(merged.project_id, "canvas-1");
  EXPECT_EQ(merged.task_type, "zadavu_image");
  // The update leaves these three fields empty, and without replacement an empty field keeps the
  // bound value.
  EXPECT_EQ(merged.trace_id, "trace-1");
  EXPECT_EQ(merged.request_id, "req-1");
  EXPECT_EQ(merged.channel_id, "c1");

  // A blank id of the update keeps the bound one.
  update.user_id = "  ";
  // Apply returns a new context and leaves ctx as it was, so this second merge starts again from
  // the bound "u0" and not from the "u1" of the first merge.
  EXPECT_EQ(
      RuntimeFromContext(svc_->Generation().Binding().Apply(ctx, false, update)).first.call.user_id,
      "u0");
}

TEST_F(GenerationBindingTest, RequestReceiptsAreBoundOnlyWhereNoneAre) {
  CallRuntime with;
  with.receipts = std::make_shared<EarlierReceipts>();
  const Context bound = generation::WithRuntime(Context::Background(), with);
  // The same pointer must come back; a second receipt port in its place would cut the bound one
  // off from the call's observations.
  EXPECT_EQ(RuntimeFromContext(BindRequestReceipts(bound)).first.receipts, with.receipts);

  CallMeta analytics;
  analytics.user_id = "u1";
  analytics.task_id = "t1";
  analytics.request_kind = "create";
  // Only analytics data is set here, no call data of its own. The binding has to copy the task id
  // and the request kind into the new runtime's call, or the receipts could not be tied to a task.
  Context ctx = generation::WithAnalyticsCallMeta(Context::Background(), analytics);
  auto [runtime, found] = RuntimeFromContext(BindRequestReceipts(ctx));
  ASSERT_TRUE(found);
  EXPECT_NE(runtime.receipts, nullptr);
  EXPECT_EQ(runtime.call.task_id, "t1");
  EXPECT_EQ(runtime.call.request_kind, "create");

  // A call that names its own task keeps it.
  CallMeta own;
  own.task_id = "t9";
  // ctx now holds both the analytics data for t1 and call data for t9. The call's own id must win,
  // so the analytics data serves as a fallback.
  ctx = generation::WithCallMeta(ctx, own);
  EXPECT_EQ(RuntimeFromContext(BindRequestReceipts(ctx)).first.call.task_id, "t9");
}

TEST_F(GenerationBindingTest, DeliveryProgressIsRecordedUnderTheTasksFirstOutput) {
  model::Task task = PutRunningTask("t1");
  // The stored row is "t1" while the bound task says " t1 ". The progress lookup and the log query
  // below use the trimmed id, so the binding must trim before it builds its keys.
  task.id = " t1 ";
  const CallRuntime rt =
      RuntimeFromContext(svc_->Generation().Binding().BindTask(Context::Background(), task).first)
          .first;
  ASSERT_NE(rt.delivery, nullptr);
  rt.delivery->ReportDelivery({.received_bytes = 10,
                               .total_bytes = 100,
                               .attempt = 2,
                               .bytes_per_second = 5,
                               .state = "downloading"});
  // The delivery port is given no output number; its report appears as output 0, with
  // received_bytes stored as downloaded_bytes.
  auto progress = svc_->Generation().DeliveryProgress().ForTask("t1");
  ASSERT_TRUE(progress);
  ASSERT_EQ(progress->outputs.size(), 1u);
  EXPECT_EQ(progress->outputs[0].output_index, 0);
  EXPECT_EQ(progress->outputs[0].downloaded_bytes, 10);
  EXPECT_EQ(progress->outputs[0].total_bytes, 100);
  EXPECT_EQ(progress->outputs[0].bytes_per_second, 5);
  EXPECT_EQ(progress->outputs[0].state, "downloading");

  // Clearing does two things: it removes the live progress of the task and writes one log row that
  // marks the end of the delivery stage.
  rt.delivery->ClearDelivery();
  EXPECT_FALSE(svc_->Generation().DeliveryProgress().ForTask("t1"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_logs WHERE task_id = 't1' AND "
                  "message = '取回生成结果阶段结束'"),
            1);

  // A task id of blanks has no delivery key: nothing is recorded or logged.
  task.id = "   ";
  const CallRuntime blank =
      RuntimeFromContext(svc_->Generation().Binding().BindTask(Context::Background(), task).first)
          .first;
  blank.delivery->ReportDelivery({.received_bytes = 1,
                                  .total_bytes = 0,
                                  .attempt = 1,
                                  .bytes_per_second = 0,
                                  .state = "downloading"});
  // Both calls must be harmless without a key, since the port itself is still bound for a blank
  // task id.
  blank.delivery->ClearDelivery();
  // This counts the rows of all tasks, unlike the query above. The single row is the one from
  // clearing t1, so a row logged under an empty id would raise the count to 2.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_logs"), 1);
}

TEST_F(GenerationBindingTest, ATasksProviderDownloadAndItsVideoFileAreFiledUnderTheTask) {
  model::Task task = PutRunningTask("t1");
  const CallRuntime rt =
      RuntimeFromContext(svc_->Generation().Binding().BindTask(Context::Background(), task).first)
          .first;
  ASSERT_NE(rt.download_cache, nullptr);
  // The same partial for every call of the task, so a restart resumes it.
  EXPECT_EQ(rt.download_cache->PartialPath(),
            ArtifactDownloadPartialPath(dir_.path(), task.user_id, "t1:provider").string());

  // The video store is reached through the resources port as a plain pointer; rt stays in scope
  // and holds the port for as long as the pointer is used.
  const auto* store = generation::GeneratedVideoStoreOf(rt.resources.get());
  ASSERT_NE(store, nullptr);
  const std::string path = (dir_.path() / "runner-video.mp4").string();
  {
    // The inner scope closes the stream, so all bytes are on disk before the store reads the file.
    std::ofstream out(path, std::ios::binary);
    // The length 24 is passed because the literal contains zero bytes, at which a plain C string
    // would end. The literal is split after \x18 because the "f" that follows is a hex digit and
    // would be read as part of the escape.
    out << std::string(
               "\0\0\0\x18"
               "ftypmp42\0\0\0\0mp42isom",
               24)
        << std::string(1000, 'v');
  }
  const generation::GeneratedVideoFile file{.user_id = task.user_id,
                                            .task_id = "t1",
                                            .key = "t1:0",
                                            .path = path,
                                            .mime_type = "video/mp4",
                                            .width = 640,
                                            .height = 360,
                                            .duration_ms = 4000};
  auto stored = store->PersistGeneratedVideoFile(file);
  ASSERT_TRUE(stored) << stored.error().Text();
  // 24 header bytes plus 1000 filler bytes make 1024, so the size comes from the file; the
  // descriptor has no size field set.
  EXPECT_EQ(stored->size, 1024);
  EXPECT_EQ(stored->width, 640);
  EXPECT_EQ(stored->duration_ms, 4000);
  // Filed under the key: a second store of the same output is the same resource.
  auto again = store->PersistGeneratedVideoFile(file);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->id, stored->id);
  // Comparing ids is not enough, as a surplus row could still have been written; the count shows
  // that the second store added none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 1);
}

TEST_F(GenerationBindingTest, TheStagePortWritesWhileTheLeaseHolds) {
  model::Task task = PutRunningTask("t1");
  // The stage port is bound for the lease owner the task has at this moment, "worker-1"; later
  // writes are measured against the owner in the database.
  auto [ctx, cleanup] = svc_->Generation().Binding().BindTask(Context::Background(), task);
  const CallRuntime rt = RuntimeFromContext(ctx).first;
  Status staged = rt.stages->SetStage(ctx, "正在提交生成任务");
  ASSERT_TRUE(staged) << staged.error().Text();
  EXPECT_EQ(StoredStage("t1"), "正在提交生成任务");

  // The cancellation is made on a derived context, while the lease check further down goes on with
  // ctx itself.
  Context cancelled = ctx.WithCancel();
  cancelled.Cancel();
  EXPECT_FALSE(rt.stages->SetStage(cancelled, "正在取回生成结果"));
  // A refused write must leave the last accepted stage in place, so the row is read again after
  // each refusal.
  EXPECT_EQ(StoredStage("t1"), "正在提交生成任务");

  // Another worker took the task: the write is refused.
  Exec("UPDATE tasks SET lease_owner = 'worker-2' WHERE id = 't1'");
  EXPECT_FALSE(rt.stages->SetStage(ctx, "正在取回生成结果"));
  EXPECT_EQ(StoredStage("t1"), "正在提交生成任务");
  cleanup();
}

TEST_F(GenerationBindingTest, TheReferenceProgressOfARunEndsWithItsCleanup) {
  auto [ctx, cleanup] =
      svc_->Generation().Binding().BindTask(Context::Background(), PutRunningTask("t1"));
  const CallRuntime rt = RuntimeFromContext(ctx).first;
  // The port reports sent_bytes while the progress read back calls the same figure loaded_bytes,
  // so 7 sent appears as 7 loaded.
  rt.reference_progress->ReportReference(
      {.label = "参考素材", .state = "transferring", .sent_bytes = 7});
  ASSERT_TRUE(svc_->Generation().ReferenceProgress().ForTask("t1"));
  EXPECT_EQ(svc_->Generation().ReferenceProgress().ForTask("t1")->loaded_bytes, 7);
  // The media attempt code finds the task in the request's context.
  ASSERT_TRUE(generation::TaskFromContext(ctx));
  EXPECT_EQ(generation::TaskFromContext(ctx)->id, "t1");
  EXPECT_EQ(generation::TaskExecutionID(ctx), "t1");
  // The cleanup ends the run's reference progress; without it the entry would still be shown for
  // t1 after the run is over.
  cleanup();
  EXPECT_FALSE(svc_->Generation().ReferenceProgress().ForTask("t1"));
}

TEST_F(GenerationBindingTest, LimitsFollowThePolicyAndNoCircuitIsOpen) {
  const CallRuntime rt =
      RuntimeFromContext(svc_->Generation().Binding().Apply(Context::Background(), true, {})).first;
  auto policy = svc_->Generation().RuntimePolicy();
  ASSERT_TRUE(policy);
  auto bytes = rt.limits->GeneratedFileBytes(Context::Background());
  ASSERT_TRUE(bytes);
  // The policy holds megabytes and the port answers in bytes, with 1048576 bytes to the megabyte:
  // a policy value of 2 gives 2097152.
  EXPECT_EQ(*bytes, policy->resource.generated_file_mb * 1048576);
  auto upload = rt.limits->ResourceUploadBytes(Context::Background());
  ASSERT_TRUE(upload);
  EXPECT_EQ(*upload, policy->resource.resource_upload_mb * 1048576);

  auto open = rt.limits->CircuitOpen(Context::Background(), "c1");
  ASSERT_TRUE(open);
  EXPECT_FALSE(*open);
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  // A cancelled context yields an error and not the answer "closed", so callers have to check for
  // the error before they read the flag.
  auto stopped = rt.limits->CircuitOpen(cancelled, "c1");
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(kErrCanceled));
}

TEST_F(GenerationBindingTest, PrivateAssetSyncKeepsEveryReference) {
  const CallRuntime rt =
      RuntimeFromContext(svc_->Generation().Binding().Apply(Context::Background(), true, {})).first;
  generation::Input in;
  in.mode = "video";
  // The option is switched on and the mode is video, so that the sync is asked for; with it off,
  // unchanged references would show nothing.
  in.config.ark.private_asset_upload = "true";
  generation::Media video;
  video.storage_key = "resource:r1";
  video.url = "http://127.0.0.1:9/r1.mp4";
  in.reference_videos = {video};
  generation::Media image;
  // This reference has inline data and neither storage key nor URL, so the test covers both a
  // stored and an inline reference.
  image.data_url = "data:image/png;base64,AAAA";
  in.reference_images = {image};
  ASSERT_TRUE(rt.config->SyncArkPrivateAssets(Context::Background(), "u1", in));
  // at(0) throws when the list is empty, so a dropped reference fails the test instead of reading
  // past the end.
  EXPECT_EQ(in.reference_videos.at(0).storage_key, "resource:r1");
  EXPECT_EQ(in.reference_videos.at(0).url, "http://127.0.0.1:9/r1.mp4");
  EXPECT_EQ(in.reference_images.at(0).data_url, "data:image/png;base64,AAAA");
}

TEST_F(GenerationBindingTest, ResourcesAreTheCallersOwnOpenFiles) {
  // The length counts 8 signature bytes and the 4 letters of "rest".
  const std::string bytes("\x89PNG\r\n\x1a\nrest", 12);
  asset::BytesBody body(bytes);
  asset::MediaFacts facts{"image", "a.png", "", static_cast<int64_t>(bytes.size()), 0, 0, 0};
  auto uploaded = svc_->ResourceService().UploadLocalFile("u1", facts, &body, {});
  ASSERT_TRUE(uploaded) << uploaded.error().Text();
  const CallRuntime rt =
      RuntimeFromContext(svc_->Generation().Binding().Apply(Context::Background(), true, {})).first;

  auto info = rt.resources->Lookup("u1", uploaded->id);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->user_id, "u1");
  EXPECT_EQ(info->id, uploaded->id);
  // The lookup is bound to the user as well as to the id: u2 gets an error for a resource that
  // exists, because it belongs to u1.
  EXPECT_FALSE(rt.resources->Lookup("u2", uploaded->id));

  auto opened = rt.resources->Open("u1", uploaded->id);
  ASSERT_TRUE(opened) << opened.error().Text();
  // An open file, whose path the managed upscale hands on.
  EXPECT_FALSE(generation::OpenBodyPath(opened->body.get()).empty());
  // The buffer is larger than the 12 bytes of content, so one read can return everything; the
  // comparison then cuts the buffer to the count that was read.
  std::string read(64, '\0');
  auto n = opened->body->Read(read.data(), read.size());
  ASSERT_TRUE(n);
  EXPECT_EQ(read.substr(0, *n), bytes);
  EXPECT_NE(generation::ResourceMetadataOf(rt.resources.get()), nullptr);
}

TEST_F(GenerationBindingTest, TheSubmissionKeyBelongsToTheRouteAttempt) {
  model::RouteAttempt attempt;
  attempt.id = "a1";
  attempt.task_id = "t1";
  const Context ctx = WithProviderSubmissionKey(Context::Background(), attempt);
  // The name-based UUID of "t1:a1" in the OID namespace.
  EXPECT_EQ(generation::SubmissionKeyFromContext(ctx), "c2569bbd-fc94-578b-ba6f-667ec005c519");
  EXPECT_EQ(ProviderAttemptID(ctx), "a1");
  // A fresh context and the same attempt give the same key, so the key depends on the ids and not
  // on chance or on earlier calls. This is what lets a resend after a restart carry the key of the
  // first send.
  EXPECT_EQ(generation::SubmissionKeyFromContext(
                WithProviderSubmissionKey(Context::Background(), attempt)),
            "c2569bbd-fc94-578b-ba6f-667ec005c519");

  // The task id stays "t1" and only the attempt id changes, which is enough to give a new key.
  attempt.id = "a2";
  EXPECT_NE(generation::SubmissionKeyFromContext(
                WithProviderSubmissionKey(Context::Background(), attempt)),
            "c2569bbd-fc94-578b-ba6f-667ec005c519");
  attempt.id = "";
  const Context none = WithProviderSubmissionKey(Context::Background(), attempt);
  // Without an attempt id neither value is stored. A key made from the task id alone would be
  // shared by different attempts of that task.
  EXPECT_EQ(generation::SubmissionKeyFromContext(none), "");
  EXPECT_EQ(ProviderAttemptID(none), "");
}

TEST_F(GenerationBindingTest, ASystemChannelIsRefusedInTheLocalWorkspace) {
  generation::Config config;
  config.channel_id = "sys-1";
  config.model = "m";
  // This resolver refuses a config that names a system channel, whereas
  // ResolveAdmittedProviderConfig, used in the next test, does look at stored channels.
  auto resolved = svc_->Generation().ResolveProviderConfig(config);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().Text(), "本地工作区不支持系统渠道配置");

  // Clearing the channel id turns the config into a direct one, which is resolved from its own
  // base URL and headers; the URL must come through unchanged.
  config.channel_id.clear();
  config.base_url = "http://127.0.0.1:9/v1";
  config.headers = {{"X-Trace", "1"}};
  auto direct = svc_->Generation().ResolveProviderConfig(config);
  ASSERT_TRUE(direct) << direct.error().Text();
  EXPECT_EQ(direct->base_url, "http://127.0.0.1:9/v1");
}

// A stored channel whose key this workspace can no longer open says so,
// in the words the creation road uses, rather than calling the channel
// missing; a channel that is missing still says that.
TEST_F(GenerationBindingTest, AChannelKeyThatNoLongerOpensIsNamedAsSuch) {
  // The key is encrypted under a different directory from the one the service uses, so the stored
  // value is a real ciphertext that this workspace cannot open.
  auto foreign = localcrypto::Encrypt(dir_.path() / "another-workspace", "sk-elsewhere");
  ASSERT_TRUE(foreign) << foreign.error().Text();
  model::ModelChannel channel;
  channel.id = "sys-key";
  channel.scope = std::string(model::kChannelScopeSystem);
  // The channel is enabled, has the system scope and lists model "m", so nothing but the key can
  // stop the resolution.
  channel.enabled = true;
  channel.name = "渠道";
  channel.base_url = "https://api.provider.test/v1";
  channel.api_key = *foreign;
  channel.models_json = R"(["m"])";
  ASSERT_TRUE(repository::Create(repo_, channel));

  generation::Config config;
  config.channel_id = "sys-key";
  config.model = "m";
  auto resolved = svc_->Generation().ResolveAdmittedProviderConfig(config);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().Text(),
            "该渠道的密钥无法在当前工作区解密，请检查工作区密钥或在设置中重新填写渠道密钥");
  // The code is checked besides the text because callers can tell this failure from others by the
  // code, whatever the wording.
  EXPECT_TRUE(resolved.error().Is(generation::kErrChannelKeyUnopened));

  // No channel with this id was stored. Its message covers both a missing and a disabled channel,
  // and must differ from the one for an unreadable key.
  config.channel_id = "sys-none";
  auto missing = svc_->Generation().ResolveAdmittedProviderConfig(config);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "系统渠道不存在或已停用");
}

TEST_F(GenerationBindingTest, FailureCodesAndTexts) {
  // A plain error carries nothing to classify, so the code falls back to "unknown" and is not left
  // empty.
  EXPECT_EQ(TaskFailureErrorCode(Error::New("something odd")), "unknown");
  // The body is an empty JSON object, so the category has to come from the HTTP status: 429
  // becomes "throttled".
  const Error throttled = failure::NewHTTPError(
      {.request_id = "", .status_code = 429, .status = "Too Many Requests", .body = "{}"});
  EXPECT_EQ(TaskFailureErrorCode(throttled), "throttled");
  EXPECT_FALSE(ProviderUserFacingErrorMessage(throttled).empty());
  // Even without an error there must be some text to show, so callers need not handle an empty
  // message.
  EXPECT_FALSE(ProviderUserFacingErrorMessage(std::nullopt).empty());
}

}  // namespace
}  // namespace zolvex::app
