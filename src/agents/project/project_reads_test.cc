// The project detail and the chapter workspace over a real workspace
// database: the project service and a task service whose views are the
// stored rows' client views.
#include "agents/project/project_reads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "agents/project/service.h"
#include "base/kernel/json.h"
#include "base/kernel/not_built.h"
#include "store/repository/core/test_store.h"
#include "tasks/task/presentation.h"
#include "tasks/task/service.h"
#include "tasks/task/task_store.h"

namespace zolvex::project {
namespace {

namespace json = boost::json;

// With both ids empty the summary gets no client context at all, which is a different case from a
// context that names neither.
task::Summary SummaryOf(std::string id, std::string chapter, std::string shot) {
  task::Summary s;
  s.id = std::move(id);
  if (!chapter.empty() || !shot.empty()) {
    s.client_context = task::ClientContext{};
    s.client_context->chapter_id = std::move(chapter);
    s.client_context->shot_id = std::move(shot);
  }
  return s;
}

std::vector<std::string> IdsOf(const std::vector<task::Summary>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

TEST(ChapterTaskSummariesTest, KeepsTheChaptersTasksOnceActiveFirst) {
  // The two active summaries match in different ways, a1 by its chapter and a2 by its shot alone.
  std::vector<task::Summary> active = {SummaryOf("a1", "u1", ""), SummaryOf("a2", "", "s1")};
  std::vector<task::Summary> recent = {
      SummaryOf("r1", "u1", ""),
      SummaryOf("a2", "", "s1"),       // also active: listed at its active place
      SummaryOf("r2", "", "s-other"),  // another chapter's shot, no chapter id
      SummaryOf("r3", "u2", ""),       // another chapter
      SummaryOf("r4", "", ""),         // no client context
      SummaryOf("r5", "u2", "s1"),     // this chapter's shot under another chapter id
  };
  // The lists are passed as copies, so the moves inside the function leave these vectors intact.
  // The chapter's second shot, s2, has no task and must not disturb the result.
  EXPECT_EQ(IdsOf(ChapterTaskSummaries(active, recent, "u1", {"s1", "s2"})),
            (std::vector<std::string>{"a1", "a2", "r1", "r5"}));
  // A summary with a client context naming neither is dropped too.
  task::Summary node_only;
  // Has a context, but only a node id in it. It gets past the check for an absent context and has
  // to be dropped by the comparison of chapter and shot.
  node_only.id = "n1";
  node_only.client_context = task::ClientContext{.node_id = "node"};
  EXPECT_TRUE(ChapterTaskSummaries({node_only}, {}, "u1", {"s1"}).empty());
}

// The rows as a client sees them, without the delivery projection.
class RowPresenter final : public task::Presenter {
 public:
  // Hands the row back unchanged, so a test sees exactly what it stored.
  std::optional<model::Task> Task(const model::Task& task) const override { return task; }
  // Gives one summary for each row in the given order, so the order a test sees is that of the
  // task service's list.
  std::optional<std::vector<task::Summary>> Summaries(
      const std::vector<model::Task>& tasks) const override {
    std::vector<task::Summary> out;
    for (const model::Task& t : tasks) out.push_back(task::SummaryForOutput(t));
    return out;
  }
};

// Builds both services over the test store, with a project of two chapters and one shot in each.
// The second chapter and its shot exist so that the chapter filter has something real to leave
// out.
class ProjectReadsTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    projects_.emplace(repo_);
    task::Dependencies d;
    d.present = std::make_shared<RowPresenter>();
    tasks_.emplace(std::make_shared<task::RepoStore>(repo_), std::move(d));
    // Comes after both services are emplaced, because ProjectReads keeps the addresses of the
    // objects inside these optionals.
    reads_.emplace(ProjectReads::Deps{&*projects_, &*tasks_});
    CreateProjectRequest req;
    req.name = "Pilot";
    auto p = projects_->CreateProject("u1", req);
    ASSERT_TRUE(p) << p.error().Text();
    project_ = *p;
    unit_ = Chapter("第一章");
    other_unit_ = Chapter("第二章");
    shot_ = Shot(unit_);
    other_shot_ = Shot(other_unit_);
  }
  // Uses EXPECT because ASSERT returns without a value and cannot be used in a function that
  // returns one. After a failure the test goes on with an empty unit.
  model::ProjectUnit Chapter(std::string title) {
    auto u =
        projects_->CreateProjectUnit("u1", project_.id, {"chapter", std::move(title), "text", 0});
    EXPECT_TRUE(u) << u.error().Text();
    return u ? *u : model::ProjectUnit{};
  }
  model::Shot Shot(const model::ProjectUnit& unit) {
    CreateProjectShotRequest req;
    req.unit_id = unit.id;
    req.title = "镜头";
    req.description = "plot";
    auto s = projects_->CreateProjectShot("u1", project_.id, req);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : model::Shot{};
  }
  // A task row as the store holds it; later rows are newer.
  void SeedTask(const std::string& id, const std::string& status, const std::string& input) {
    // Moves the clock before each insert so that no two rows share a creation time; the order of
    // the recent list would otherwise be undefined.
    clock_.Advance(std::chrono::seconds(1));
    // User, type, prompt and result are fixed in the statement. The bound values are, in order,
    // id, project, status, input and the two times.
    Exec(
        "INSERT INTO tasks (id, user_id, project_id, type, status, prompt, input_json, "
        "result_json, created_at, updated_at) VALUES (?, 'u1', ?, 'zadavu_image', ?, '镜头', ?, "
        "'{}', ?, ?)",
        {id, project_.id, status, input, clock_.Now(), clock_.Now()});
  }
  // Names the chapter but no shot, so such a task can match only by its chapter id.
  std::string ChapterInput(const model::ProjectUnit& unit) {
    return R"({"metadata":{"source":"short-drama-chapter-storyboard","domainProjectId":")" +
           project_.id + R"(","chapterId":")" + unit.id + R"("}})";
  }
  // Names a shot but no chapter, so such a task is found only if the workspace's shots are passed
  // to the filter.
  static std::string ShotInput(const model::Shot& shot) {
    return R"({"metadata":{"shotId":")" + shot.id + R"(","workflowStepId":"step"}})";
  }

  // Held as optionals because they can be built only in SetUp, once the store is open.
  std::optional<Service> projects_;
  std::optional<task::Service> tasks_;
  std::optional<ProjectReads> reads_;
  model::Project project_;
  model::ProjectUnit unit_, other_unit_;
  model::Shot shot_, other_shot_;
};

// Fixed instants, given a different second for nearly each field below, so that a writer which
// swaps two times produces different text.
TimePoint AtSecond(int64_t seconds) { return TimePoint{} + std::chrono::seconds(seconds); }

// The chapter workspace written as text is, byte for byte, its value
// written with sorted keys as the answer's envelope writes it: every part
// filled, the members each leaves out both present and absent, texts JSON
// escapes, references sharing one asset, one without its asset and one to
// a character.
TEST(ChapterWorkspaceTextTest, IsTheValueWrittenWithSortedKeys) {
  ProjectUnitWorkspace pw;
  UnitWorkspace& w = pw.workspace;
  // The title carries quotes and the text a line break and a tab, which have to be escaped the
  // same way in both forms.
  w.unit = {"u1", "p1",    "", "chapter",    "第一章 \"雨夜\"", "text\nwith\tbreaks",
            4,    "draft", 2,  AtSecond(10), AtSecond(20)};
  model::WorkflowInstance instance{"wf1",    "p1", "u1",        "tv1",      "unit",
                                   "active", 3,    AtSecond(1), AtSecond(2)};
  // One of the times is left empty, so both writers have to treat an absent time alike.
  model::WorkflowStepInstance step{"st1",        "wf1",        "storyboard", "分镜", 1,
                                   "running",    R"({"a":1})", "",           "",     AtSecond(5),
                                   std::nullopt, AtSecond(3),  AtSecond(4)};
  // The same workflow appears with two steps and with none, which covers both the separator
  // between elements and the empty list.
  w.workflows = {{instance, {step, step}}, {instance, {}}};
  model::Shot shot{"s1", "p1", "u1",    "",          "镜头 <1> & 2", "",
                   1,    4000, "draft", AtSecond(6), AtSecond(7)};
  // A copy under its own id with the current revision set, so the list holds two shots that differ
  // in that member.
  model::Shot current = shot;
  current.id = "s2";
  current.current_revision_id = "rev1";
  w.shots = {shot, current};
  model::ShotRevision revision;
  revision.id = "rev1";
  revision.shot_id = "s2";
  revision.version = 1;
  // Holds a Unicode line separator, a control character and a byte that is not valid UTF-8. The
  // blank after \x01 is needed: b, a and d are hex digits and would otherwise be read as part of
  // the escape.
  revision.dialogue = "line\u2028sep \x01 bad\xff";
  revision.action_beats_json = "[]";
  revision.created_at = AtSecond(8);
  w.shot_revisions = {revision};
  model::ShotArtifact artifact;
  artifact.id = "art1";
  artifact.shot_id = "s2";
  artifact.type = "storyboard";
  artifact.selected = true;
  artifact.metadata_json = R"({"k":"v"})";
  // A filled artifact next to a default one, so each optional member is seen both set and unset.
  w.shot_artifacts = {artifact, model::ShotArtifact{}};
  model::ProjectAssetCandidate candidate;
  candidate.id = "c1";
  candidate.name = "林夏";
  candidate.category = "character";
  candidate.details_json = "{}";
  w.asset_candidates = {candidate};

  // The base for the other assets: only id, title and time are set, so members left out when empty
  // are exercised here, while full sets most of them.
  AssetSummary bare;
  bare.id = "a1";
  bare.title = "雨";
  bare.updated_at = AtSecond(9);
  AssetSummary full = bare;
  full.id = "a2";
  full.media_type = "image";
  full.category = "prop";
  full.status = "confirmed";
  full.primary_version_id = "v2";
  full.version_count = 3;
  full.usages = {"storyboard", "video"};
  full.folder_id = "f1";
  full.position = 7;
  full.storage_key = "k/1.png";
  full.duration_ms = 1500;
  full.preview_text = "预览";
  full.source = "upload";
  full.shot_id = "s1";
  AssetSummary character = bare;
  character.id = "a3";
  // A card with one image but no voice, and a definition whose keys are already in order.
  character.character = CharacterCardSummary{"cv1",
                                             2,
                                             R"({"age":30,"name":"林"})",
                                             {{"r1", "res", "image", "front"}},
                                             std::nullopt,
                                             "partial",
                                             "missing"};
  // A card with a voice, a definition whose keys are out of order at
  // every depth, and one whose stored definition does not read.
  AssetSummary voiced = bare;
  voiced.id = "a4";
  // With its keys sorted the definition reads age, z, 名, and within z, a comes before b and x
  // before y. A writer that copied the stored text as it is would keep z first and differ from the
  // sorted value.
  voiced.character = CharacterCardSummary{
      "cv2",
      1,
      R"({"z":{"b":1,"a":[2,{"y":0,"x":1.5}]},"age":30,"名":"林 \"夏\""})",
      {},
      CharacterVoiceSummary{
          {"vp1", "旁白", "edge", "zh-CN-1", "zh", "warm", "res-s", {"m2", "m1"}, "active"},
          "慢一点 \"轻\"\n"},
      "missing",
      "ready"};
  AssetSummary unreadable = bare;
  unreadable.id = "a5";
  // The definition cannot be parsed, so both writers have to fall back in the same way; the voice
  // has an empty instruction and an empty list.
  unreadable.character = CharacterCardSummary{
      "cv3",
      3,
      "{not json",
      {{"r2", "res2", "image", "turnaround_sheet"}},
      CharacterVoiceSummary{{"vp2", "n", "p", "k", "l", "t", "", {}, "active"}, ""},
      "ready",
      "ready"};
  w.assets = {bare, full, character, voiced, unreadable};
  // ref1 and ref2 point to one and the same object, as references to a common asset may. Both
  // still have to be written in full agreement with the value form.
  auto shared = std::make_shared<const AssetSummary>(full);
  auto held = std::make_shared<const AssetSummary>(character);
  auto reference = [](std::string id, std::shared_ptr<const AssetSummary> asset) {
    ShotAssetReference r;
    r.reference = {id, "s1", "v2", "reference", "linked", AtSecond(11)};
    r.asset = std::move(asset);
    // The version is filled in for every reference, even for ref3 whose asset is null, so the two
    // members are shown to be independent.
    r.referenced_version = {"v2", "a2", 2, {{"i1", "res1", "image", "front"}}};
    return r;
  };
  w.shot_references = {reference("ref1", shared), reference("ref2", shared),
                       reference("ref3", nullptr), reference("ref4", held)};

  // The queued task has no error and no completion time, the failed one has both, so each optional
  // member is written once and left out once.
  task::Summary queued = SummaryOf("t1", "u1", "");
  queued.status = "queued";
  queued.created_at = AtSecond(12);
  queued.updated_at = AtSecond(13);
  task::Summary failed = SummaryOf("t2", "", "s1");
  failed.status = "failed";
  failed.error = "失败 \"quoted\"";
  failed.completed_at = AtSecond(14);
  pw.tasks = {queued, failed};

  // Starting with text already in the string proves that the function appends and does not
  // overwrite what the envelope has written.
  std::string written = "{\"code\":0,\"data\":";
  AppendSortedChapterWorkspaceJson(written, pw);
  EXPECT_EQ(written,
            "{\"code\":0,\"data\":" + WriteJson(json::value_from(pw), {.sort_keys = true}));

  // An empty workspace has every list, empty.
  std::string empty;
  // The default workspace has no elements anywhere, so a stray comma or a list left out would show
  // at once.
  AppendSortedChapterWorkspaceJson(empty, ProjectUnitWorkspace{});
  EXPECT_EQ(empty, WriteJson(json::value_from(ProjectUnitWorkspace{}), {.sort_keys = true}));
}

TEST_F(ProjectReadsTest, TheChapterWorkspaceListsItsTasksOnceAtTheirActivePlace) {
  // Six rows, oldest first: two of this chapter by id, one by its shot, and three that have to be
  // left out because they name the other shot, the other chapter or nothing.
  SeedTask("t-active", "queued", ChapterInput(unit_));
  SeedTask("t-shot", "succeeded", ShotInput(shot_));
  SeedTask("t-far", "succeeded", ShotInput(other_shot_));
  SeedTask("t-other-chapter", "running", ChapterInput(other_unit_));
  SeedTask("t-plain", "succeeded", "{}");
  SeedTask("t-newest", "failed", ChapterInput(unit_));

  auto w = reads_->ChapterWorkspace("u1", project_.id, unit_.id);
  ASSERT_TRUE(w) << w.error().Text();
  // Of the active rows only t-active belongs here, so it comes first although it is the oldest.
  // The recent list then adds t-newest and t-shot, newest first, and its own copy of t-active is
  // skipped.
  EXPECT_EQ(IdsOf(w->tasks), (std::vector<std::string>{"t-active", "t-newest", "t-shot"}));
  // The other chapter's shot is not in this workspace, which is also why t-far finds no match.
  ASSERT_EQ(w->workspace.shots.size(), 1u);
  json::value v = json::value_from(*w);
  EXPECT_EQ(v.at("unit").at("id"), json::value(unit_.id));
  EXPECT_EQ(v.at("tasks").as_array().size(), 3u);
  std::string written;
  // Repeats the text comparison on records that went through the store, not only on values filled
  // in by hand.
  AppendSortedChapterWorkspaceJson(written, *w);
  EXPECT_EQ(written, WriteJson(v, {.sort_keys = true}));

  // Another user's view of the chapter is the project service's refusal.
  EXPECT_FALSE(reads_->ChapterWorkspace("u2", project_.id, unit_.id));
}

TEST_F(ProjectReadsTest, TheDetailCarriesTheSnapshotAssetsWorkflowsAndTasks) {
  SeedTask("t1", "succeeded", ChapterInput(unit_));
  SeedTask("t2", "queued", "{}");
  // Creates the one asset that the assets count below expects.
  ASSERT_TRUE(projects_->CreateProjectCharacter("u1", project_.id, "林夏", std::nullopt));
  auto d = reads_->Detail("u1", project_.id);
  ASSERT_TRUE(d) << d.error().Text();
  json::value v = json::value_from(*d);
  const json::object& o = v.as_object();
  // The keys are sorted first because a Boost.JSON object lists its members in insertion order.
  // The full list is compared, so a member added to the answer fails here until it is entered.
  std::vector<std::string> keys;
  for (const auto& m : o) keys.emplace_back(m.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"assetCandidates", "assetFolders", "assets", "canvases",
                                      "project", "shotArtifacts", "shotReferences", "shotRevisions",
                                      "shots", "tasks", "units", "workflows", "zadavuUnitLinks"}));
  EXPECT_EQ(o.at("units").as_array().size(), 2u);
  // Both chapters were created with a text, yet the member is present and empty: the detail leaves
  // the text out but keeps the key.
  EXPECT_EQ(o.at("units").as_array()[0].at("sourceText"), json::value(""));
  EXPECT_EQ(o.at("assets").as_array().size(), 1u);
  EXPECT_FALSE(o.at("workflows").as_array().empty());
  // Both tasks are listed, even the one whose input names no chapter, since the detail does not
  // filter by chapter.
  EXPECT_EQ(o.at("tasks").as_array().size(), 2u);

  // An unknown project has to come back as the store's own not-found error, not wrapped in
  // another.
  auto missing = reads_->Detail("u1", "unknown");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(repository::kErrNotFound));
}

TEST_F(ProjectReadsTest, WithoutItsServicesEveryReadIsNotBuilt) {
  // Only the task service is absent, while the project and the chapter both exist. The error can
  // therefore come only from the check at the top of each read, which runs before the project
  // service is asked.
  const ProjectReads bare(ProjectReads::Deps{&*projects_, nullptr});
  auto detail = bare.Detail("u1", project_.id);
  ASSERT_FALSE(detail);
  EXPECT_TRUE(detail.error().Is(kErrNotBuilt));
  auto chapter = bare.ChapterWorkspace("u1", project_.id, unit_.id);
  ASSERT_FALSE(chapter);
  EXPECT_TRUE(chapter.error().Is(kErrNotBuilt));
}

}  // namespace
}  // namespace zolvex::project
