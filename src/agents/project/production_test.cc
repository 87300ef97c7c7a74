/*
 * Checks how the project service files the output of a finished generation task as an artifact of
 * a shot, and what rows a refused or repeated link leaves behind. Two entry points are driven:
 * RegisterZadavuProductionTask with an explicit request, and RegisterTaskOutputFromTask with ids
 * read from the task's input metadata. The tests seed tasks and resources directly in the
 * database, call the service, then compare its answer with counts taken by SQL. Row counts and
 * Revision() are read before and after a call, since a refusal or a repeat has to leave both as
 * they were.
 */
#include <string>

#include "agents/project/library_test_support.h"
#include "store/repository/tasks/task_completion.h"
#include "store/sqldb/record.h"
#include "tasks/task/canonical_output.h"
#include "tasks/task/output_identity.h"

namespace zolvex::project {
namespace {

// Adds one canvas of the project, z1, and three resources to the base fixture, so a test only has
// to seed the tasks whose results name them. Tests that need a canvas without a project, or one of
// another project, seed their own.
class ProductionLinkTest : public ProductionTest {
 protected:
  void SetUp() override {
    ProductionTest::SetUp();
    SeedCanvas("z1", project_.id);
    SeedResource("img1", "image");
    SeedResource("img2", "image");
    SeedResource("clip", "video");
  }
  // Fills the request by position: chapter, shot, shot revision, stage, task, resource. The
  // revision is the one held in shot_, so the request counts as current unless a test overwrites
  // it. An empty resource leaves the choice of output to the service, which works only while the
  // task has a single one.
  ZadavuProductionTaskRequest Request(std::string task, std::string stage = "storyboard",
                                      std::string resource = "") {
    return {unit_.id,         shot_.id,        shot_.current_revision_id,
            std::move(stage), std::move(task), std::move(resource)};
  }
  Result<ZadavuProductionTaskResult> Link(const ZadavuProductionTaskRequest& req,
                                          std::string canvas = "z1") {
    return service_->RegisterZadavuProductionTask("u1", project_.id, canvas, req);
  }
  // Adds up the rows of six tables a link can insert into, so one number shows whether anything
  // was added. It sees inserts only: an updated row, or a row in a table outside the sum such as
  // project_asset_links, has to be checked separately.
  int64_t Written() {
    return Rows("zadavu_unit_links") + Rows("workflow_instances") + Rows("assets") +
           Rows("workflow_step_tasks") + Rows("production_task_links") + Rows("shot_artifacts");
  }
};

TEST_F(ProductionLinkTest, ContextNamesTheStageAndWhatExistsForIt) {
  // The blanks around the stage are deliberate: the service trims them, and previz then maps to
  // the artifact type action_board rather than to its own name.
  auto c =
      service_->ZadavuProductionContext("u1", project_.id, "z1", unit_.id, shot_.id, " previz ");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->artifact_type, "action_board");
  EXPECT_EQ(c->shot_revision_id, shot_.current_revision_id);
  // Asking for the context links nothing and starts no workflow, so there is no step to name and
  // its id stays empty.
  EXPECT_FALSE(c->linked);
  EXPECT_FALSE(c->workflow_available);
  EXPECT_EQ(c->workflow_step_id, "");
  // Two names outside the four accepted stages, and one that differs only in case: blanks are
  // forgiven, a capital letter is not.
  for (const char* stage : {"assets", "story", "Video"}) {
    EXPECT_EQ(LibraryAppErrorOf(service_->ZadavuProductionContext("u1", project_.id, "z1", unit_.id,
                                                                  shot_.id, stage))
                  .message,
              "请选择分镜、预演、视频或交付阶段");
  }
  // A chapter id of one blank counts as no chapter at all and gives 400, not a lookup that finds
  // nothing.
  const AppError no_chapter = LibraryAppErrorOf(
      service_->ZadavuProductionContext("u1", project_.id, "z1", " ", shot_.id, "video"));
  EXPECT_EQ(no_chapter.status, 400);
  EXPECT_EQ(no_chapter.message, "请选择制作章节");
  // The chapter and shot still belong to project_; only the canvas is owned by the second project.
  // The conflict therefore comes from the canvas alone, and the service reports it instead of
  // moving the canvas.
  const model::Project other = NewProject("Other");
  SeedCanvas("zo", other.id);
  const AppError conflict = LibraryAppErrorOf(
      service_->ZadavuProductionContext("u1", project_.id, "zo", unit_.id, shot_.id, "video"));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.code, 409);
  EXPECT_EQ(conflict.reason, "production_zadavu_project_conflict");
  EXPECT_EQ(conflict.message, "画布已经属于其他项目，请先明确调整归属");
}

TEST_F(ProductionLinkTest, LinkingMakesTheOutputTheStagesArtifactOnce) {
  // This canvas has no project yet. Linking a task made on it also gives it to the project, which
  // the zadavu_projects count below confirms.
  SeedCanvas("free", "");
  SeedTask("t1", "free", "zadavu_image", "succeeded", "{}",
           R"({"images":[{"resourceId":"img1"}]})");
  auto linked = Link(Request("t1"), "free");
  ASSERT_TRUE(linked) << linked.error().Text();
  EXPECT_TRUE(linked->context.linked);
  EXPECT_TRUE(linked->context.workflow_available);
  EXPECT_EQ(linked->resource_id, "img1");
  EXPECT_EQ(linked->step.status, "running");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_projects WHERE id = 'free' AND project_id = ?",
                  {project_.id}),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_artifacts WHERE type = 'storyboard' AND "
                  "resource_id = 'img1' AND selected = 1"),
            1);
  // Both figures are taken after the first link. Repeating the same request must return the same
  // step and move neither of them, so a client may send a link again after losing the answer.
  const int64_t revision = Revision();
  const int64_t written = Written();
  auto again = Link(Request("t1"), "free");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->step.id, linked->step.id);
  EXPECT_EQ(Revision(), revision);
  EXPECT_EQ(Written(), written);
  // Once linked, another stage is refused and the records stay.
  SeedTask("t1v", "free", "zadavu_video", "succeeded", "{}", R"({"video":{"resourceId":"clip"}})");
  // The task is already filed under storyboard, so asking for previz is refused with its own
  // reason instead of moving or doubling the artifact.
  const AppError elsewhere = LibraryAppErrorOf(Link(Request("t1", "previz"), "free"));
  EXPECT_EQ(elsewhere.reason, "production_task_already_linked");
}

// A provider that answered with a link: the task's result names the link,
// and only its delivery knows the downloaded medium. The link still finds
// it, and the project asset is the shot's.
TEST_F(ProductionLinkTest, ADeliveredOutputOfALinkIsLinkedUnderTheShotsName) {
  SeedTask("t1", "z1", "zadavu_image", "succeeded", "{}",
           R"({"images":[{"dataUrl":"http://127.0.0.1:9/x.png"}]})");
  // The task's result holds no resource id, only a link, so the local resource has to come from
  // this stored output row.
  task::CanonicalOutput out;
  out.media_type = "image";
  out.provider_artifact_ref = "resource:img1";
  out.resource_id = "img1";
  model::Result row;
  // The id is derived from the task id and output index 0, the only image of the result. Together
  // with the generation output kind and the encoded payload it makes the row look like a delivered
  // output.
  row.id = task::OutputResultID("t1", 0);
  row.user_id = "u1";
  row.task_id = "t1";
  row.kind = std::string(model::kResultKindGenerationOutput);
  row.payload = task::EncodeCanonicalOutput(out);
  row.created_at = clock_.Now();
  ASSERT_TRUE(sqldb::Insert(repo_.conn(), row));
  auto linked = Link(Request("t1"));
  ASSERT_TRUE(linked) << linked.error().Text();
  EXPECT_EQ(linked->resource_id, "img1");
  // The asset id is derived from the task id, so the test can look it up without the service
  // returning it. The two checks below differ: the first is for a failed query, the second for no
  // row.
  auto title =
      db_->QueryValue("SELECT title FROM assets WHERE id = ?", {GeneratedEntityID("asset", "t1")});
  ASSERT_TRUE(title && *title);
  EXPECT_EQ((*title)->AsText(), shot_.title + " · 图片");
}

TEST_F(ProductionLinkTest, SeveralOutputsNeedAChoice) {
  SeedTask("t2", "z1", "zadavu_image", "succeeded", "{}",
           R"({"images":[{"resourceId":"img1"},{"resourceId":"img2"}]})");
  // Taken before the ambiguous request, because the refusal must not leave a half-made link that
  // the later explicit choice would run into.
  const int64_t before = Written();
  const AppError e = LibraryAppErrorOf(Link(Request("t2")));
  EXPECT_EQ(e.status, 409);
  EXPECT_EQ(e.reason, "production_output_selection_required");
  EXPECT_EQ(e.message, "这个任务有多个产物，请明确选择要关联的素材");
  EXPECT_EQ(Written(), before);
  // The same task goes through once the request names one of its two outputs, and only that one
  // becomes an artifact.
  auto chosen = Link(Request("t2", "storyboard", "img2"));
  ASSERT_TRUE(chosen) << chosen.error().Text();
  EXPECT_EQ(chosen->resource_id, "img2");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_artifacts WHERE resource_id = 'img2'"), 1);
}

TEST_F(ProductionLinkTest, RefusalsWriteNothing) {
  SeedTask("img", "z1", "zadavu_image", "succeeded", "{}", R"({"images":[{"resourceId":"img1"}]})");
  // Each of these tasks falls short in one way: still running with an empty result, made on
  // another canvas than z1, or succeeded with text but no resource.
  SeedTask("running", "z1", "zadavu_image", "running", "{}", "");
  SeedTask("elsewhere", project_.id, "zadavu_image", "succeeded", "{}",
           R"({"images":[{"resourceId":"img1"}]})");
  SeedTask("nothing", "z1", "zadavu_image", "succeeded", "{}", R"({"text":"hi"})");
  const int64_t before = Written();
  // Differs from a valid request only in the shot revision, so the revision check alone can refuse
  // it.
  ZadavuProductionTaskRequest stale = Request("img");
  stale.shot_revision_id = "old";
  // Each row breaks one condition. Three rows share the reason production_output_not_ready, so the
  // message is compared too: it separates a task that is still running from one without a usable
  // output. The img2 row names a resource that exists but is not an output of that task, and the
  // video row asks for an image where a video belongs.
  const struct {
    ZadavuProductionTaskRequest req;
    const char* reason;
    const char* message;
  } cases[] = {
      {stale, "production_revision_conflict", "镜头已变化，请查看当前版本后重新确认关联"},
      {Request("elsewhere"), "production_task_zadavu_mismatch", "只能关联当前画布的生成任务"},
      {Request("running"), "production_output_not_ready", "原任务尚未完成，请等待原任务结果"},
      {Request("nothing"), "production_output_not_ready",
       "原任务尚无本地可用素材，请恢复原任务结果后再关联"},
      {Request("img", "storyboard", "img2"), "production_output_not_ready",
       "原任务尚无本地可用素材，请恢复原任务结果后再关联"},
      {Request("img", "video"), "production_output_type_mismatch", "所选素材类型与制作阶段不一致"},
  };
  for (const auto& c : cases) {
    const AppError e = LibraryAppErrorOf(Link(c.req));
    EXPECT_EQ(e.reason, c.reason) << c.message;
    EXPECT_EQ(e.message, c.message);
  }
  // One count taken before the loop covers all six refusals, since none of them may add a row.
  EXPECT_EQ(Written(), before);
}

TEST_F(ProductionLinkTest, ARefusedRegistrationRollsBackTheWholeLink) {
  SeedTask("t1", "z1", "zadavu_image", "succeeded", "{}", R"({"images":[{"resourceId":"img1"}]})");
  // The chapter's workflow exists with its storyboard step failed: the
  // registration refuses after the canvas link and the asset were written.
  const model::WorkflowStepInstance step = Step("storyboard");
  Exec("UPDATE workflow_step_instances SET status = 'failed' WHERE id = ?", {step.id});
  // The baselines are read after the workflow was set up and its step failed, so they include
  // those rows and show only what the link itself would add.
  const int64_t instances = Rows("workflow_instances");
  const int64_t revision = Revision();
  EXPECT_EQ(LibraryAppErrorOf(Link(Request("t1"))).message, "失败步骤不能登记成功产物");
  EXPECT_EQ(Rows("zadavu_unit_links"), 0);
  EXPECT_EQ(Rows("workflow_instances"), instances);
  EXPECT_EQ(Rows("assets"), 0);
  // This table is outside the sum in Written(), so the rollback of the asset's link to the project
  // is checked by name.
  EXPECT_EQ(Rows("project_asset_links"), 0);
  EXPECT_EQ(Revision(), revision);

  // Without any workflow, the failed link leaves none behind either.
  Exec("DELETE FROM workflow_step_instances");
  Exec("DELETE FROM workflow_instances WHERE unit_id = ?", {unit_.id});
  // The trigger makes the insert of the step's task fail. ABORT undoes only that statement and
  // leaves an open transaction standing, so the workflow, canvas link and asset written earlier
  // vanish only if the service rolls back the whole of its work.
  Exec(
      "CREATE TRIGGER refuse_step_tasks BEFORE INSERT ON workflow_step_tasks BEGIN SELECT "
      "RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(Link(Request("t1")));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_instances WHERE unit_id = ?", {unit_.id}), 0);
  EXPECT_EQ(Rows("zadavu_unit_links"), 0);
  EXPECT_EQ(Rows("assets"), 0);
}

// A canvas task made from a chapter row names the row's shot and what it
// made, and no step: its success files it on the stage's step as the
// shot's next version, each take after the one before, with no form.
TEST_F(ProductionLinkTest, ATaskOfAShotsRowRegistersAsTheShotsNextVersion) {
  SeedCanvas("free", "");
  SeedResource("voice1", "audio");
  // Builds the metadata a chapter row puts in a task's input: project, chapter, shot, revision and
  // artifact type, but no workflow step. The service has to find the step from the artifact type.
  auto input = [&](std::string artifact) {
    return R"({"metadata":{"nodeId":"n","domainProjectId":")" + project_.id + R"(","unitId":")" +
           unit_.id + R"(","shotId":")" + shot_.id + R"(","shotRevisionId":")" +
           shot_.current_revision_id + R"(","artifactType":")" + artifact + R"("}})";
  };
  struct Take {
    const char* task;
    const char* type;
    const char* artifact;
    const char* result;
    const char* resource;
    int version;
  };
  // Versions count separately for each artifact type of the shot: the video and the voice both
  // start at 1 although a storyboard exists, and the second storyboard, f2, becomes 2.
  const Take takes[] = {
      {"f1", "zadavu_image", "storyboard", R"({"images":[{"resourceId":"img1"}]})", "img1", 1},
      {"c1", "zadavu_video", "video", R"({"video":{"resourceId":"clip"}})", "clip", 1},
      {"v1", "zadavu_audio", "voice", R"({"audio":{"resourceId":"voice1"}})", "voice1", 1},
      {"f2", "zadavu_image", "storyboard", R"({"images":[{"resourceId":"img2"}]})", "img2", 2},
  };
  for (const Take& t : takes) {
    SCOPED_TRACE(t.task);
    SeedTask(t.task, "free", t.type, "succeeded", input(t.artifact), t.result);
    auto task = repository::TaskForUser(repo_, "u1", t.task);
    ASSERT_TRUE(task);
    auto done = service_->RegisterTaskOutputFromTask(input(t.artifact), *task);
    ASSERT_TRUE(done) << done.error().Text();
    // Run right after each take, so selected = 1 proves that the newest take is the current one,
    // filed under the shot's present revision.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_artifacts WHERE task_id = ? AND type = ? AND "
                    "resource_id = ? AND version = ? AND selected = 1 AND revision_id = ?",
                    {t.task, t.artifact, t.resource, t.version, shot_.current_revision_id}),
              1);
  }
  // The canvas is now the chapter's, with its workflow; the first take
  // stays, no longer the current one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_projects WHERE id = 'free' AND project_id = ?",
                  {project_.id}),
            1);
  // Once f2 is filed, f1 is kept but deselected; four takes leave four artifact rows.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_artifacts WHERE task_id = 'f1' AND selected = 0"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_artifacts"), 4);
  // Handed over again, nothing more is written.
  const int64_t written = Written();
  // Handing over f2 a second time must succeed without making a version 3.
  auto again = repository::TaskForUser(repo_, "u1", "f2");
  ASSERT_TRUE(again);
  ASSERT_TRUE(service_->RegisterTaskOutputFromTask(input("storyboard"), *again));
  EXPECT_EQ(Written(), written);
  // An output of the wrong kind for what the row made is refused and
  // leaves nothing; a task naming no shot output is left alone.
  SeedTask("bad", "free", "zadavu_image", "succeeded", input("video"),
           R"({"images":[{"resourceId":"img1"}]})");
  // The task produced an image while its input asks for a video artifact, so the kinds disagree.
  auto bad = repository::TaskForUser(repo_, "u1", "bad");
  ASSERT_TRUE(bad);
  EXPECT_EQ(LibraryAppErrorOf(service_->RegisterTaskOutputFromTask(input("video"), *bad)).message,
            "所选素材类型与制作阶段不一致");
  // The same task passes when the input says poster, although its stored row still says video: the
  // input handed to the call decides, and a type that is no shot output ends in success with
  // nothing written.
  EXPECT_TRUE(service_->RegisterTaskOutputFromTask(input("poster"), *bad));
  EXPECT_EQ(Written(), written);
}

}  // namespace
}  // namespace zolvex::project
