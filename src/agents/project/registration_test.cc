/*
 * Checks how finished tasks become project assets and step outputs, from the id and resource
 * helpers up to the whole path that starts at a task's own input. The cases seed resources,
 * canvases and tasks through the shared fixture, call the service and then read the stored rows
 * back. Repeated calls are compared by project revision and row counts, since a second
 * registration must change neither. Refused calls are checked for their message or for the rows
 * they must not leave.
 */
#include <algorithm>
#include <functional>
#include <string>

#include "agents/project/library_test_support.h"
#include "base/kernel/json.h"
#include "store/repository/projects/project_assets.h"
#include "store/repository/resources/asset_store.h"
#include "store/repository/tasks/task_completion.h"
#include "store/sqldb/record.h"

namespace zolvex::project {
namespace {

// The project, unit, shot, service and database used in the tests come from the base fixture; this
// class adds only a shortcut for seeding tasks.
class RegistrationTest : public ProductionTest {
 protected:
  // A succeeded image task made for the project directly, its result naming
  // the resource.
  void ImageTask(std::string id, std::string resource, std::string input = "{}") {
    // The result carries the route beside the bare id because CanonicalTaskOutputResource does not
    // take a bare "img" for a resource: it finds the id through "url".
    SeedTask(std::move(id), project_.id, "zadavu_image", "succeeded", std::move(input),
             R"({"images":[{"resourceId":")" + resource + R"(","url":"/api/resources/)" + resource +
                 R"(/file"}]})");
  }
};

// The literal ids pin the derivation itself. If it changed, assets stored under the old ids would
// no longer be found, and a repeated call would make a second asset for the same task.
TEST(GeneratedEntityIDs, DeriveFromTheTask) {
  EXPECT_EQ(GeneratedEntityID("asset", "t1"), "3cfcb7bb3b3c73da014934e7f891ca7f");
  EXPECT_EQ(GeneratedEntityID("version", "t1"), "7100ea4bd6f28e7648098d8e21483f11");
  EXPECT_EQ(GeneratedEntityID(" asset ", " t1 "), GeneratedEntityID("asset", "t1"));
}

// The mixed-case type shows that the media type ignores case. The "outputUrl" holding only
// "resource:" yields no id, so the search has to go on into the nested array and find "deep". A
// foreign address and invalid JSON give two empty texts.
TEST(TaskOutputResources, FollowTheResultInDocumentOrder) {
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
  for (const auto& c : cases) {
    auto [id, media] = CanonicalTaskOutputResource(c.result, c.type);
    EXPECT_EQ(id, c.id) << c.result;
    EXPECT_EQ(media, c.media) << c.result;
  }
}

TEST_F(RegistrationTest, AGeneratedAssetIsMadeOnceFromTheTasksMedium) {
  // A title of blanks counts as none, so the asset's title must start with the fallback "镜头产物".
  Exec("UPDATE shots SET title = '   ' WHERE id = ?", {shot_.id});
  // The two zeros are the stored dimensions; the payload is expected to raise the width to 1.
  SeedResource("img", "image", "ready", "image/png", 0, 0);
  ImageTask("t1", "img");
  auto v = service_->EnsureGeneratedProjectAsset("u1", project_.id, "t1", shot_.id, "img", "image",
                                                 "a prompt");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, "7100ea4bd6f28e7648098d8e21483f11");
  auto asset =
      db_->QueryValue("SELECT title FROM assets WHERE id = ?", {GeneratedEntityID("asset", "t1")});
  ASSERT_TRUE(asset && *asset);
  EXPECT_EQ((*asset)->AsText(), "镜头产物 · 图片");
  // The query has no condition and relies on this being the only asset at this point.
  auto payload =
      ParseJsonObject(db_->QueryValue("SELECT payload_json FROM assets").value()->AsText());
  ASSERT_TRUE(payload);
  const json::object& data = payload->at("data").as_object();
  EXPECT_EQ(data.at("width").as_int64(), 1);
  EXPECT_EQ(data.at("dataUrl").as_string(), "/api/resources/img/file");
  EXPECT_EQ(payload->at("metadata").at("projectIds").at(0).as_string(), project_.id);
  // Taken after the first call. The second finds the asset already linked and returns before
  // writing, so the version id and the revision must both stay the same.
  const int64_t revision = Revision();
  auto again = service_->EnsureGeneratedProjectAsset("u1", project_.id, "t1", shot_.id, "img",
                                                     "image", "a prompt");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *v);
  EXPECT_EQ(Revision(), revision);
  // No task "t2" is seeded. A missing task is tolerated, so the refusal comes from the resource
  // that is not ready.
  SeedResource("pending", "image", "pending");
  EXPECT_EQ(LibraryAppErrorOf(service_->EnsureGeneratedProjectAsset(
                                  "u1", project_.id, "t2", shot_.id, "pending", "image", ""))
                .message,
            "生成资源尚未就绪，无法登记项目素材");
}

// The move is played by passing the other project's id in the second call; the canvas row itself
// is not changed.
TEST_F(RegistrationTest, TheAssetOfATaskWhoseCanvasMovedIsLinkedWithoutANewVersion) {
  const model::Project other = NewProject("Other");
  const model::ProjectUnit other_unit = Chapter(other, "Elsewhere");
  const model::Shot other_shot = NewShot(other, other_unit, "Far");
  SeedResource("img", "image");
  SeedCanvas("z1", project_.id);
  SeedTask("t1", "z1", "zadavu_image", "succeeded", "{}", R"({"images":[{"resourceId":"img"}]})");
  // This call makes the asset and its version under the ids derived from "t1". No library delivery
  // is seeded, so the second call can find the asset only through those ids.
  ASSERT_TRUE(
      service_->EnsureGeneratedProjectAsset("u1", project_.id, "t1", shot_.id, "img", "image", ""));
  // The asset exists but this project has no output representation of it.
  auto moved = service_->EnsureGeneratedProjectAsset("u1", other.id, "t1", other_shot.id, "img",
                                                     "image", "");
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(*moved, GeneratedEntityID("version", "t1"));
  // One version but two project links: the second project shares the asset instead of getting a
  // copy.
  EXPECT_EQ(Rows("asset_versions"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_asset_links WHERE asset_id = ?",
                  {GeneratedEntityID("asset", "t1")}),
            2);
}

// What the library's delivery of a canvas task leaves: its own asset of the
// output, whose first version id is the one the project's asset of the task
// would take, and the output representation of the medium.
// A later output (`index` above 0) has its own asset and version, filed
// under the role "output:<index>".
void SeedLibraryDelivery(const repository::Repository& repo, std::string task_id,
                         std::string resource_id, std::string title, TimePoint at, int index = 0) {
  // Index 0 adds nothing. Index 1 of task "t2" gives the asset "generation_t2_1", the role
  // "output:1" and a version id derived from "t2:1", so the outputs of one task never share an id.
  const std::string suffix = index == 0 ? "" : ":" + std::to_string(index);
  model::Asset a;
  a.id = "generation_" + task_id + (index == 0 ? "" : "_" + std::to_string(index));
  a.user_id = "u1";
  a.kind = "image";
  a.category = "material";
  a.status = "confirmed";
  a.primary_version_id = GeneratedEntityID("version", task_id + suffix);
  a.title = title;
  // "source" and "taskId" are what adoption checks before it rewrites an asset. "nodeId" is a
  // member adoption does not touch, which lets a test see that it survives.
  a.payload_json = WriteJson(json::object{
      {"title", title},
      {"metadata",
       json::object{{"source", "generation-task"}, {"taskId", task_id}, {"nodeId", "n1"}}}});
  a.created_at = a.updated_at = at;
  model::AssetVersion v;
  v.id = a.primary_version_id;
  v.asset_id = a.id;
  v.version = 1;
  v.status = "confirmed";
  v.definition_json = "{}";
  v.created_at = v.updated_at = at;
  model::AssetRepresentation r;
  r.id = "rep-" + task_id + suffix;
  r.task_id = task_id;
  r.asset_version_id = v.id;
  r.resource_id = std::move(resource_id);
  r.media_type = "image";
  r.role = "output" + suffix;
  r.metadata_json = "{}";
  r.created_at = at;
  // A failed ASSERT in a helper leaves only the helper, so the calling test would run on without
  // the missing rows.
  ASSERT_TRUE(sqldb::Insert(repo.conn(), a));
  ASSERT_TRUE(sqldb::Insert(repo.conn(), v));
  ASSERT_TRUE(sqldb::Insert(repo.conn(), r));
}

// A canvas image linked to a shot: the project lists the library's copy
// under the shot's name with the shot's id, not as one more "生成图片"; a
// title the user gave it stays.
TEST_F(RegistrationTest, TheLibrarysCopyOfAShotsImageIsNamedForTheShot) {
  // The first title is one the delivery gives, so it is replaced. The second is a user's own and
  // must come through unchanged, in the asset as well as in its payload.
  const struct {
    const char* library_title;
    const char* project_title;
  } cases[] = {
      {"生成图片", "Opening · 图片"},
      {"我的林夏", "我的林夏"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string task = "t" + std::to_string(++n);
    const std::string resource = "img" + std::to_string(n);
    SeedResource(resource, "image");
    // The canvas "z1" is not seeded in this test: EnsureGeneratedProjectAsset reads the task but
    // never looks up its canvas.
    SeedTask(task, "z1", "zadavu_image", "succeeded", "{}",
             R"({"images":[{"resourceId":")" + resource + R"("}]})");
    SeedLibraryDelivery(repo_, task, resource, c.library_title, clock_.Now());
    auto version = service_->EnsureGeneratedProjectAsset("u1", project_.id, task, shot_.id,
                                                         resource, "image", "");
    ASSERT_TRUE(version) << version.error().Text();
    // This is the id the delivery already stored, so equality here means that its version was
    // reused.
    EXPECT_EQ(*version, GeneratedEntityID("version", task));
    auto assets = repository::ProjectAssets(repo_, "u1", project_.id);
    ASSERT_TRUE(assets) << assets.error().Text();
    // Looked up by id because the asset of the first round is still linked when the second round
    // runs.
    auto it = std::find_if(assets->begin(), assets->end(),
                           [&](const model::Asset& a) { return a.id == "generation_" + task; });
    ASSERT_NE(it, assets->end()) << c.library_title;
    EXPECT_EQ(it->title, c.project_title);
    auto payload = ParseJsonObject(it->payload_json);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->at("title"), json::value(c.project_title));
    const json::object& meta = payload->at("metadata").as_object();
    EXPECT_EQ(meta.at("source"), json::value("short-drama-workflow"));
    EXPECT_EQ(meta.at("shotId"), json::value(shot_.id));
    EXPECT_EQ(meta.at("taskId"), json::value(task));
    EXPECT_EQ(meta.at("projectIds"), (json::array{json::value(project_.id)}));
    // Written by the delivery and not by adoption: the metadata is extended, not replaced.
    EXPECT_EQ(meta.at("nodeId"), json::value("n1"));
  }
  // One version for each of the two deliveries; linking added none.
  EXPECT_EQ(Rows("asset_versions"), 2);
}

// A generation of two pictures, both delivered to the library: linking
// the second takes that picture's own copy, under the shot's name, and
// makes no version beside the two the delivery wrote.
TEST_F(RegistrationTest, ALaterOutputOfATaskIsLinkedAsItsOwnLibraryCopy) {
  SeedCanvas("z1", project_.id);
  SeedResource("img1", "image");
  SeedResource("img2", "image");
  SeedTask("t2", "z1", "zadavu_image", "succeeded", "{}",
           R"({"images":[{"resourceId":"img1"},{"resourceId":"img2"}]})");
  SeedLibraryDelivery(repo_, "t2", "img1", "生成图片", clock_.Now());
  // Index 1 files the second picture under the role "output:1", which the search for a delivered
  // copy must accept for "img2" to be found.
  SeedLibraryDelivery(repo_, "t2", "img2", "生成图片", clock_.Now(), 1);
  // Names the second picture, not the first. If the resource were ignored, the copy of "img1"
  // would be linked in its place.
  const ZadavuProductionTaskRequest req{unit_.id,     shot_.id, shot_.current_revision_id,
                                        "storyboard", "t2",     "img2"};
  auto linked = service_->RegisterZadavuProductionTask("u1", project_.id, "z1", req);
  ASSERT_TRUE(linked) << linked.error().Text();
  EXPECT_EQ(linked->resource_id, "img2");
  // Both versions come from the delivery. A version derived from the task alone would have
  // collided with that of the first output.
  EXPECT_EQ(Rows("asset_versions"), 2);
  auto assets = repository::ProjectAssets(repo_, "u1", project_.id);
  ASSERT_TRUE(assets) << assets.error().Text();
  // Only the picture that was asked for is linked; the first one's copy stays in the library
  // outside the project.
  ASSERT_EQ(assets->size(), 1u);
  EXPECT_EQ(assets->front().id, "generation_t2_1");
  EXPECT_EQ(assets->front().title, shot_.title + " · 图片");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_artifacts WHERE task_id = 't2' AND resource_id = "
                  "'img2'"),
            1);
}

// A media tool's result says what was made of which source: an upscale
// names its factor, a depth capture what it is, both the source medium.
TEST_F(RegistrationTest, UpscaleAndDepthResultsNameWhatWasMadeOfTheirSource) {
  // The upscale cases give the source as a storage key with its prefix, the depth capture as a
  // bare "resourceId". All three must end in the source id "src". A factor of 0 marks the case in
  // which no "upscaleFactor" may be written.
  const struct {
    const char* type;
    const char* input;
    const char* kind;
    const char* title;
    int64_t factor;
  } cases[] = {
      {"zadavu_media_transform",
       R"({"mode":"image","upscale":{"factor":4},"referenceImages":[{"storageKey":"resource:src"}]})",
       "image", "Opening · 图片 · 超分 4 倍", 4},
      {"zadavu_media_transform",
       R"({"mode":"video","upscale":{"factor":2},"referenceVideos":[{"storageKey":"resource:src"}]})",
       "video", "Opening · 视频 · 超分 2 倍", 2},
      {"depth_capture", R"({"resourceId":"src","profile":"x"})", "video", "Opening · 深度动作捕捉",
       0},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string task = "m" + std::to_string(++n);
    const std::string resource = "out" + std::to_string(n);
    SeedResource(resource, c.kind);
    // The result can stay empty because the medium is passed to the call directly.
    SeedTask(task, project_.id, c.type, "succeeded", c.input, "{}");
    ASSERT_TRUE(service_->EnsureGeneratedProjectAsset("u1", project_.id, task, shot_.id, resource,
                                                      c.kind, ""));
    // Nothing was delivered to the library, so the asset is a new one stored under the id derived
    // from the task.
    auto asset = repository::AssetForUser(repo_, "u1", GeneratedEntityID("asset", task));
    ASSERT_TRUE(asset) << c.title;
    EXPECT_EQ(asset->title, c.title);
    auto payload = ParseJsonObject(asset->payload_json);
    ASSERT_TRUE(payload);
    const json::object& meta = payload->at("metadata").as_object();
    EXPECT_EQ(meta.at("shotId"), json::value(shot_.id)) << c.title;
    EXPECT_EQ(meta.at("sourceResourceId"), json::value("src")) << c.title;
    EXPECT_EQ(meta.contains("upscaleFactor"), c.factor > 0) << c.title;
    if (c.factor > 0) {
      EXPECT_EQ(meta.at("upscaleFactor"), json::value(c.factor));
    }
  }
}

TEST_F(RegistrationTest, RegisteringTheSameTaskTwiceWritesNothingTheSecondTime) {
  SeedResource("img", "image");
  ImageTask("t1", "img");
  // The request below names no artifact type, so the type "storyboard" expected in the artifact
  // row has to come from this step's key.
  const model::WorkflowStepInstance step = Step("storyboard");
  RegisterTaskOutputRequest req;
  req.task_id = "t1";
  req.shot_id = shot_.id;
  req.resource_id = "img";
  auto first = service_->RegisterTaskOutput("u1", project_.id, step.id, req);
  ASSERT_TRUE(first) << first.error().Text();
  // With a shot the step stays open at "running"; it would be "completed" only for a request
  // without a shot.
  EXPECT_EQ(first->status, "running");
  // The request gave neither unit nor revision. The unit is filled from the shot, and the current
  // revision makes the artifact "ready" and selected.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_artifacts WHERE type = 'storyboard' AND status = "
                  "'ready' AND selected = 1 AND unit_id = ?",
                  {unit_.id}),
            1);
  const int64_t revision = Revision();
  // The four counts are added up before and after. Together with the revision they show that the
  // second call inserted no row in these tables.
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
  // Starts from the task "t1", which fits the project, so each case is refused only for what its
  // own function changes.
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
         // The task's canvas does belong to the project, so the refusal comes from the mismatch
         // with "zo". In the case after this one the task has no canvas, and "zo" is refused for
         // belonging to the other project.
         r.task_id = "on-canvas";
         r.zadavu_id = "zo";
       }),
       "任务画布与产物画布不一致"},
      {with([](auto& r) { r.zadavu_id = "zo"; }), "画布不属于当前项目"},
      {with([](auto& r) { r.task_id = "queued"; }), "只有成功任务才能登记产物"},
      {with([&](auto& r) {
         // The unit lies in the same project but is not the shot's, which shows that being in the
         // project is not enough.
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
  // The step's link to its task is written only after all checks have passed, so none may exist
  // after these refusals.
  EXPECT_EQ(Rows("workflow_step_tasks"), 0);
}

TEST_F(RegistrationTest, AFinishedWorkflowTaskRegistersFromItsOwnInput) {
  SeedResource("img", "image");
  const model::WorkflowStepInstance step = Step("storyboard");
  // Everything stands under "metadata", which proves the fallback from the top level. The "unitId"
  // is a number on purpose: it must be ignored, and the unit taken from the shot.
  const std::string input =
      R"({"metadata":{"workflowStepId":")" + step.id + R"(","shotId":")" + shot_.id +
      R"(","unitId":7,"artifactMetadata":{"n":1},"domainProjectId":")" + project_.id + R"("}})";
  ImageTask("t1", "img", input);
  auto task = repository::TaskForUser(repo_, "u1", "t1");
  ASSERT_TRUE(task);
  ASSERT_TRUE(service_->RegisterTaskOutputFromTask(input, *task));
  // The artifact metadata was given as a JSON value and must be stored as its compact text.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_artifacts WHERE task_id = 't1' AND resource_id = "
                  "'img' AND metadata_json = '{\"n\":1}'"),
            1);
  // The input names no asset version. The one in this row was made within the same transaction and
  // then passed on to the registration.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_representations WHERE task_id = 't1' AND role = "
                  "'output' AND asset_version_id = ?",
                  {GeneratedEntityID("version", "t1")}),
            1);
  const int64_t revision = Revision();
  // The second run finds the asset linked and the task already on the step, so the project's
  // revision stays where it was.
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
  // The comparison at the end is made against this count, so assets that exist before the two
  // attempts do not matter.
  const int64_t assets = Rows("assets");
  // Aimed at the other project while made on this project's canvas, or at
  // this project with the other's shot: both refused whole.
  for (const auto& [project, step_id] :
       {std::pair{other.id, other_step.id}, std::pair{std::string(), step.id}}) {
    // The first round names the other project, but the task's canvas belongs to this one. The
    // second names no project, so the canvas supplies this one, where the other project's shot
    // cannot be found.
    std::string input = R"({"workflowStepId":")" + step_id + R"(","shotId":")" + other_shot.id +
                        R"(")" +
                        (project.empty() ? "" : R"(,"domainProjectId":")" + project + "\"") + "}";
    SeedTask("t-" + step_id, "z1", "zadavu_image", "succeeded", input,
             R"({"images":[{"resourceId":"img","url":"/api/resources/img/file"}]})");
    auto task = repository::TaskForUser(repo_, "u1", "t-" + step_id);
    ASSERT_TRUE(task);
    EXPECT_FALSE(service_->RegisterTaskOutputFromTask(input, *task)) << input;
  }
  // The first attempt ends before the transaction begins and the second inside it, yet neither may
  // leave an asset, a project link or a step link.
  EXPECT_EQ(Rows("assets"), assets);
  EXPECT_EQ(Rows("project_asset_links"), 0);
  EXPECT_EQ(Rows("workflow_step_tasks"), 0);
}

TEST_F(RegistrationTest, AnInputMayOnlyChooseAmongTheTasksOwnOutputs) {
  SeedResource("img", "image");
  SeedResource("stranger", "image");
  const model::WorkflowStepInstance step = Step("storyboard");
  // "stranger" is a resource the user does have, so only the comparison with the task's outputs
  // can turn it down.
  const std::string input = R"({"workflowStepId":")" + step.id + R"(","shotId":")" + shot_.id +
                            R"(","resourceId":"stranger"})";
  ImageTask("t1", "img", input);
  std::vector<std::string> lines;
  // The logger holds a reference to `lines`, so the vector has to outlive the calls that may log.
  service_->SetLogger([&](const std::string& line) { lines.push_back(line); });
  auto task = repository::TaskForUser(repo_, "u1", "t1");
  ASSERT_TRUE(task);
  EXPECT_FALSE(service_->RegisterTaskOutputFromTask(input, *task));
  // The refusal is logged once and names the resource, so the log shows which medium the input
  // asked for.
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
  // The "resourceId" here would be refused if the input were judged as a choice of output, since
  // the result names only "out". The missing step id must end that path first.
  const std::string input = R"({"resourceId":"source","operation":"video.audio"})";
  SeedTask("t-media", "z1", "zadavu_media_transform", "succeeded", input,
           R"({"audio":[{"resourceId":"out"}]})");
  std::vector<std::string> lines;
  service_->SetLogger([&](const std::string& line) { lines.push_back(line); });
  auto task = repository::TaskForUser(repo_, "u1", "t-media");
  ASSERT_TRUE(task);
  EXPECT_TRUE(service_->RegisterTaskOutputFromTask(input, *task));
  // An empty log shows that the comparison with the task's outputs was not reached.
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(Rows("assets"), 0);
}

TEST_F(RegistrationTest, NoProjectMeansNoRegistration) {
  // The canvas exists but belongs to no project, so the last source for a project id gives an
  // empty text as well.
  SeedCanvas("loose", "");
  // The step "s" does not exist and does not need to: the call ends before any step is looked up.
  const std::string input = R"({"workflowStepId":"s"})";
  SeedTask("t1", "loose", "zadavu_image", "succeeded", input, "{}");
  auto task = repository::TaskForUser(repo_, "u1", "t1");
  ASSERT_TRUE(task);
  auto r = service_->RegisterTaskOutputFromTask(input, *task);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "任务未提供短剧项目 ID，无法登记产物");
  // This failure is a plain error and not a refusal with status 400, so no AppError may be found
  // in it.
  EXPECT_EQ(FindAppError(r.error()), nullptr);
}

}  // namespace
}  // namespace zolvex::project
