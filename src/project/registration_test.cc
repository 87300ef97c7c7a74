/*
 * Checks how the output of a finished task becomes project data: an asset with a version, links to
 * the project and the workflow step, and a shot artifact. Registration is reached either through
 * an explicit request or from the task's own stored input. The asset and version identifiers are
 * derived from the task identifier, so a repeated registration finds the earlier rows and writes
 * nothing. The tests observe this through row counts and the project revision, and expect a
 * refused registration to leave no rows behind.
 */
#include <functional>
#include <string>

#include "kernel/json.h"
#include "project/library_test_support.h"
#include "repository/tasks/task_completion.h"

namespace zolvex::project {
namespace {

class RegistrationTest : public ProductionTest {
 protected:
  // A succeeded image task made for the project directly, its result naming
  // the resource.
  void ImageTask(std::string id, std::string resource, std::string input = "{}") {
    // For "img" the result names the resource twice, as resourceId "img" and within the url
    // "/api/resources/img/file". The task hangs on the project itself and not on a canvas, which
    // matters to the tests that compare canvases.
    SeedTask(std::move(id), project_.id, "zadavu_image", "succeeded", std::move(input),
             R"({"images":[{"resourceId":")" + resource + R"(","url":"/api/resources/)" + resource +
                 R"(/file"}]})");
  }
};

// The expected values are fixed because the identifier is how a later call recognises rows that an
// earlier one stored. A change to the derivation would make an already registered task look new.
// Both arguments are trimmed first, so stray spaces do not yield a second identity.
TEST(GeneratedEntityIDs, DeriveFromTheTask) {
  EXPECT_EQ(GeneratedEntityID("asset", "t1"), "3cfcb7bb3b3c73da014934e7f891ca7f");
  EXPECT_EQ(GeneratedEntityID("version", "t1"), "7100ea4bd6f28e7648098d8e21483f11");
  EXPECT_EQ(GeneratedEntityID(" asset ", " t1 "), GeneratedEntityID("asset", "t1"));
}

TEST(TaskOutputResources, FollowTheResultInDocumentOrder) {
  // The identifier is taken from a resourceId, from a "resource:" reference or from an
  // /api/resources/ path, with any query or fragment cut off: "first?x=1" gives "first" and
  // "deep#f" gives "deep". A bare "resource:" names nothing, so the search goes on into the nested
  // list. An outside address or unreadable text gives an empty identifier.
  const struct {
    const char* result;
    const char* type;
    const char* id;
    const char* media;
  } cases[] = {
      {R"({"images":[{"url":"/api/resources/abc/file"}]})", "zadavu_image", "abc", "image"},
      {R"({"video":{"storageKey":"resource:xyz"}})", "zadavu_video", "xyz", "video"},
      // Members are searched in the order the result holds them.
      {R"({"b":{"url":"/api/resources/first?x=1"},"a":{"resourceId":"resource:second"}})",
       "Zadavu_VIDEO_edit", "first", "video"},
      {R"({"outputUrl":"resource:","x":[{"dataUrl":"https://h/api/resources/deep#f"}]})",
       "zadavu_image", "deep", "image"},
      {R"({"url":"https://example.test/a.png"})", "zadavu_image", "", ""},
      {"not json", "zadavu_image", "", ""},
  };
  // The medium follows the task type regardless of letter case, so "Zadavu_VIDEO_edit" gives
  // video. It stays empty when no resource was found, even though the type alone would name one.
  for (const auto& c : cases) {
    auto [id, media] = CanonicalTaskOutputResource(c.result, c.type);
    EXPECT_EQ(id, c.id) << c.result;
    EXPECT_EQ(media, c.media) << c.result;
  }
}

TEST_F(RegistrationTest, AGeneratedAssetIsMadeOnceFromTheTasksMedium) {
  // A title of spaces counts as no title, so the asset falls back to the generic name checked
  // below, which ends with the medium.
  Exec("UPDATE shots SET title = '   ' WHERE id = ?", {shot_.id});
  SeedResource("img", "image", "ready", "image/png", 0, 0);
  ImageTask("t1", "img");
  auto v = service_->EnsureGeneratedProjectAsset("u1", project_.id, "t1", shot_.id, "img", "image",
                                                 "a prompt");
  ASSERT_TRUE(v) << v.error().Text();
  // This is the "version" identifier of t1 pinned above: the call returns the version and not the
  // asset.
  EXPECT_EQ(*v, "7100ea4bd6f28e7648098d8e21483f11");
  auto asset =
      db_->QueryValue("SELECT title FROM assets WHERE id = ?", {GeneratedEntityID("asset", "t1")});
  ASSERT_TRUE(asset && *asset);
  EXPECT_EQ((*asset)->AsText(), "镜头产物 · 图片");
  auto payload =
      ParseJsonObject(db_->QueryValue("SELECT payload_json FROM assets").value()->AsText());
  ASSERT_TRUE(payload);
  const json::object& data = payload->at("data").as_object();
  EXPECT_EQ(data.at("width").as_int64(), 1);
  EXPECT_EQ(data.at("dataUrl").as_string(), "/api/resources/img/file");
  EXPECT_EQ(payload->at("metadata").at("projectIds").at(0).as_string(), project_.id);
  // Taken after the first call, so the comparison below shows that the repeat did not advance the
  // project revision.
  const int64_t revision = Revision();
  auto again = service_->EnsureGeneratedProjectAsset("u1", project_.id, "t1", shot_.id, "img",
                                                     "image", "a prompt");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *v);
  EXPECT_EQ(Revision(), revision);
  // The refused call uses t2, which has no asset yet. With t1 the answer could come from the
  // existing asset without the state of the resource being looked at.
  SeedResource("pending", "image", "pending");
  EXPECT_EQ(LibraryAppErrorOf(service_->EnsureGeneratedProjectAsset(
                                  "u1", project_.id, "t2", shot_.id, "pending", "image", ""))
                .message,
            "生成资源尚未就绪，无法登记项目素材");
}

TEST_F(RegistrationTest, TheAssetOfATaskWhoseCanvasMovedIsLinkedWithoutANewVersion) {
  const model::Project other = NewProject("Other");
  const model::ProjectUnit other_unit = Chapter(other, "Elsewhere");
  const model::Shot other_shot = NewShot(other, other_unit, "Far");
  SeedResource("img", "image");
  SeedCanvas("z1", project_.id);
  // The task belongs to a canvas of the first project. The second call below names the other
  // project for the same task, as happens once a canvas has changed hands.
  SeedTask("t1", "z1", "zadavu_image", "succeeded", "{}", R"({"images":[{"resourceId":"img"}]})");
  ASSERT_TRUE(
      service_->EnsureGeneratedProjectAsset("u1", project_.id, "t1", shot_.id, "img", "image", ""));
  // The asset exists but this project has no output representation of it.
  auto moved = service_->EnsureGeneratedProjectAsset("u1", other.id, "t1", other_shot.id, "img",
                                                     "image", "");
  ASSERT_TRUE(moved) << moved.error().Text();
  // The version identifier depends on the task alone, so both projects receive the same one: a
  // single version row, with one link from each project to the shared asset.
  EXPECT_EQ(*moved, GeneratedEntityID("version", "t1"));
  EXPECT_EQ(Rows("asset_versions"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_asset_links WHERE asset_id = ?",
                  {GeneratedEntityID("asset", "t1")}),
            2);
}

TEST_F(RegistrationTest, RegisteringTheSameTaskTwiceWritesNothingTheSecondTime) {
  SeedResource("img", "image");
  ImageTask("t1", "img");
  const model::WorkflowStepInstance step = Step("storyboard");
  RegisterTaskOutputRequest req;
  req.task_id = "t1";
  req.shot_id = shot_.id;
  req.resource_id = "img";
  auto first = service_->RegisterTaskOutput("u1", project_.id, step.id, req);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->status, "running");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_artifacts WHERE type = 'storyboard' AND status = "
                  "'ready' AND selected = 1 AND unit_id = ?",
                  {unit_.id}),
            1);
  // Both measures are needed: the summed rows reveal an added link, artifact or representation,
  // and the revision reveals a repeat that advanced the project without adding any.
  const int64_t revision = Revision();
  const int64_t rows = Rows("workflow_step_tasks") + Rows("production_task_links") +
                       Rows("shot_artifacts") + Rows("asset_representations");
  auto second = service_->RegisterTaskOutput("u1", project_.id, step.id, req);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->status, "running");
  EXPECT_EQ(Revision(), revision);
  EXPECT_EQ(Rows("workflow_step_tasks") + Rows("production_task_links") + Rows("shot_artifacts") +
                Rows("asset_representations"),
            rows);
}

TEST_F(RegistrationTest, RequestsThatDoNotFitTheProjectAreRefused) {
  SeedResource("img", "image");
  ImageTask("t1", "img");
  SeedTask("queued", project_.id, "zadavu_image", "queued", "{}", "");
  const model::Project other = NewProject("Other");
  const model::ProjectUnit other_unit = Chapter(other, "Elsewhere");
  const model::ProjectUnit second = Chapter(project_, "Two");
  SeedCanvas("zo", other.id);
  SeedCanvas("zs", project_.id);
  SeedTask("foreign", "zo", "zadavu_image", "succeeded", "{}", "{}");
  SeedTask("on-canvas", "zs", "zadavu_image", "succeeded", "{}", "{}");
  const model::WorkflowStepInstance step = Step("assets");
  // Each case starts from t1, a succeeded task of this project, and changes only the fields it is
  // about, so the message can be traced to that one mismatch.
  auto with = [](std::function<void(RegisterTaskOutputRequest&)> f) {
    RegisterTaskOutputRequest r;
    r.task_id = "t1";
    f(r);
    return r;
  };
  const struct {
    RegisterTaskOutputRequest req;
    const char* message;
  } cases[] = {
      {with([](auto& r) { r.task_id = "foreign"; }), "任务不属于当前项目"},
      {with([](auto& r) {
         // Task and request name different canvases here, and that is reported ahead of the fact
         // that "zo" belongs to another project. The next case uses t1, which has no canvas to
         // disagree with, and so reaches the project check.
         r.task_id = "on-canvas";
         r.zadavu_id = "zo";
       }),
       "任务画布与产物画布不一致"},
      {with([](auto& r) { r.zadavu_id = "zo"; }), "画布不属于当前项目"},
      {with([](auto& r) { r.task_id = "queued"; }), "只有成功任务才能登记产物"},
      {with([&](auto& r) {
         // Both the shot and the chapter belong to this project; only their pairing is wrong.
         r.shot_id = shot_.id;
         r.unit_id = second.id;
       }),
       "镜头不属于指定章节"},
      {with([](auto& r) { r.shot_revision_id = "rev"; }), "镜头版本缺少所属镜头"},
      {with([](auto& r) { r.metadata_json = "{x"; }), "产物元数据必须是有效 JSON"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        LibraryAppErrorOf(service_->RegisterTaskOutput("u1", project_.id, step.id, c.req)).message,
        c.message);
  }
  (void)other_unit;
  EXPECT_EQ(Rows("workflow_step_tasks"), 0);
}

TEST_F(RegistrationTest, AFinishedWorkflowTaskRegistersFromItsOwnInput) {
  SeedResource("img", "image");
  const model::WorkflowStepInstance step = Step("storyboard");
  // The fields sit under "metadata" here, while other tests put them at the top level, and both
  // places are read. The unitId is a number on purpose: it must not make the registration fail.
  const std::string input =
      R"({"metadata":{"workflowStepId":")" + step.id + R"(","shotId":")" + shot_.id +
      R"(","unitId":7,"artifactMetadata":{"n":1},"domainProjectId":")" + project_.id + R"("}})";
  ImageTask("t1", "img", input);
  auto task = repository::TaskForUser(repo_, "u1", "t1");
  ASSERT_TRUE(task);
  ASSERT_TRUE(service_->RegisterTaskOutputFromTask(input, *task));
  // The artifactMetadata object of the input is stored as the artifact's own JSON text.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_artifacts WHERE task_id = 't1' AND resource_id = "
                  "'img' AND metadata_json = '{\"n\":1}'"),
            1);
  // Registering the step output also creates the generated asset, so its representation carries
  // the version identifier derived from the task.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_representations WHERE task_id = 't1' AND role = "
                  "'output' AND asset_version_id = ?",
                  {GeneratedEntityID("version", "t1")}),
            1);
  const int64_t revision = Revision();
  ASSERT_TRUE(service_->RegisterTaskOutputFromTask(input, *task));
  EXPECT_EQ(Revision(), revision);
  // Without a step the task is left alone.
  EXPECT_TRUE(service_->RegisterTaskOutputFromTask(R"({"shotId":"x"})", *task));
}

TEST_F(RegistrationTest, ATaskNamingAnotherProjectsShotLeavesNothingBehind) {
  const model::Project other = NewProject("Other");
  const model::ProjectUnit other_unit = Chapter(other, "Elsewhere");
  const model::Shot other_shot = NewShot(other, other_unit, "Far");
  SeedResource("img", "image");
  SeedCanvas("z1", project_.id);
  const model::WorkflowStepInstance step = Step("storyboard");
  const model::WorkflowStepInstance other_step = Step("storyboard", other, other_unit);
  const int64_t assets = Rows("assets");
  // Aimed at the other project while made on this project's canvas, or at
  // this project with the other's shot: both refused whole.
  for (const auto& [project, step_id] :
       {std::pair{other.id, other_step.id}, std::pair{std::string(), step.id}}) {
    // The first pass names the other project, its step and its shot, so only the canvas disagrees.
    // The second names no project, leaving it to be found from the canvas, and then the shot is
    // the foreign part.
    std::string input = R"({"workflowStepId":")" + step_id + R"(","shotId":")" + other_shot.id +
                        R"(")" +
                        (project.empty() ? "" : R"(,"domainProjectId":")" + project + "\"") + "}";
    SeedTask("t-" + step_id, "z1", "zadavu_image", "succeeded", input,
             R"({"images":[{"resourceId":"img","url":"/api/resources/img/file"}]})");
    auto task = repository::TaskForUser(repo_, "u1", "t-" + step_id);
    ASSERT_TRUE(task);
    EXPECT_FALSE(service_->RegisterTaskOutputFromTask(input, *task)) << input;
  }
  // The generated asset is part of registration, so a refusal that came after creating it would
  // show up here.
  EXPECT_EQ(Rows("assets"), assets);
  EXPECT_EQ(Rows("project_asset_links"), 0);
  EXPECT_EQ(Rows("workflow_step_tasks"), 0);
}

TEST_F(RegistrationTest, AnInputMayOnlyChooseAmongTheTasksOwnOutputs) {
  SeedResource("img", "image");
  SeedResource("stranger", "image");
  const model::WorkflowStepInstance step = Step("storyboard");
  // The resource "stranger" exists, but the task's result names only "img". Existence is not
  // enough: the chosen resource has to be among the task's outputs.
  const std::string input = R"({"workflowStepId":")" + step.id + R"(","shotId":")" + shot_.id +
                            R"(","resourceId":"stranger"})";
  ImageTask("t1", "img", input);
  std::vector<std::string> lines;
  service_->SetLogger([&](const std::string& line) { lines.push_back(line); });
  auto task = repository::TaskForUser(repo_, "u1", "t1");
  ASSERT_TRUE(task);
  EXPECT_FALSE(service_->RegisterTaskOutputFromTask(input, *task));
  // The refusal is also logged, as one line that names the resource asked for.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("stranger"), std::string::npos);
  EXPECT_EQ(Rows("assets"), 0);
  EXPECT_EQ(Rows("workflow_step_tasks"), 0);
}

TEST_F(RegistrationTest, ATaskOfNoStepIsLeftAloneWhateverItsInputNames) {
  // A media task's input names its source: it is none of the task's
  // outputs, and without a step there is nothing to register.
  SeedResource("source", "video");
  SeedCanvas("z1", project_.id);
  const std::string input = R"({"resourceId":"source","operation":"video.audio"})";
  // As in the test above, the input names a resource the result does not hold. What differs is the
  // missing workflowStepId, so the step has to be looked for before the outputs are compared;
  // otherwise ordinary media tasks would be refused and logged.
  SeedTask("t-media", "z1", "zadavu_media_transform", "succeeded", input,
           R"({"audio":[{"resourceId":"out"}]})");
  std::vector<std::string> lines;
  service_->SetLogger([&](const std::string& line) { lines.push_back(line); });
  auto task = repository::TaskForUser(repo_, "u1", "t-media");
  ASSERT_TRUE(task);
  EXPECT_TRUE(service_->RegisterTaskOutputFromTask(input, *task));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(Rows("assets"), 0);
}

TEST_F(RegistrationTest, NoProjectMeansNoRegistration) {
  SeedCanvas("loose", "");
  // Neither source of a project is available: the input has no domainProjectId and the canvas
  // belongs to none. The step "s" does not exist either, but the missing project is what gets
  // reported.
  const std::string input = R"({"workflowStepId":"s"})";
  SeedTask("t1", "loose", "zadavu_image", "succeeded", input, "{}");
  auto task = repository::TaskForUser(repo_, "u1", "t1");
  ASSERT_TRUE(task);
  auto r = service_->RegisterTaskOutputFromTask(input, *task);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "任务未提供短剧项目 ID，无法登记产物");
  // The failure carries readable text but is a plain error, not an application error like the
  // refusals read through LibraryAppErrorOf.
  EXPECT_EQ(FindAppError(r.error()), nullptr);
}

}  // namespace
}  // namespace zolvex::project
