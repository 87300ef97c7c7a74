/*
 * Checks the replacement of a chapter's storyboard: what the new shots look like, what is refused,
 * how an apply tied to a generation task can be repeated, and which receipts are reported
 * afterwards. The fixture wraps the service call with defaults that succeed, so a test overrides
 * only the argument it probes. Refusals are checked by looking for the original shot_, which a
 * successful replacement removes. Where repeats matter, a recording journal takes the place of the
 * default one and keeps the runs and results for comparison.
 */
#include <map>
#include <string>

#include "agents/project/library_test_support.h"

namespace zolvex::project {
namespace {

class StoryboardReplaceTest : public ProductionTest {
 protected:
  std::vector<ReplaceProjectUnitShotInput> Shots(int n) {
    std::vector<ReplaceProjectUnitShotInput> out(n);
    for (int i = 0; i < n; ++i) {
      // Padded on purpose: the stored title of the first shot must read "Shot 0" without the outer
      // spaces.
      out[i].title = " Shot " + std::to_string(i) + " ";
      out[i].description = "plot " + std::to_string(i);
      out[i].duration_ms = 2000;
    }
    return out;
  }
  // A negative revision means the project's current one, read at the time of the call. Zero is
  // passed on as it is, which lets a test send a value that the service refuses.
  Result<std::vector<model::Shot>> Replace(
      const std::vector<ReplaceProjectUnitShotInput>& shots,
      std::optional<std::vector<std::string>> expected = std::nullopt, int64_t revision = -1,
      std::string source = "") {
    return service_->ReplaceProjectUnitShots("u1", project_.id, unit_.id, shots, expected,
                                             revision < 0 ? Revision() : revision, source);
  }
  // Links a seeded image to the project and returns its primary version. Each link moves the
  // project revision by one, so a baseline for later comparison must be read after these calls.
  std::string Version(std::string id) {
    SeedResource(id, "image");
    LinkProjectAssetRequest req{id, "prop", std::nullopt, "", ""};
    auto s = service_->LinkProjectAsset("u1", project_.id, req);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? s->primary_version_id : "";
  }
  // The chapter id is spliced into the JSON as it stands, so it must not contain characters that
  // need escaping.
  void StoryboardTask(std::string id, std::string chapter) {
    SeedTask(std::move(id), project_.id, "text", "succeeded",
             R"({"metadata":{"chapterId":")" + chapter +
                 R"(","source":"short-drama-chapter-storyboard"}})",
             "{}");
  }
};

TEST_F(StoryboardReplaceTest, TheNewShotsGetNewIdsPositionsAndDraftStatus) {
  auto shots = Shots(3);
  // Shot 1 overrides its description and shot 2 its duration through the revision. The stored
  // shots must show "own plot" and 5000, not "plot 1" and 2000.
  shots[1].revision.plot_description = "own plot";
  shots[2].revision.duration_ms = 5000;
  auto stored = Replace(shots);
  ASSERT_TRUE(stored) << stored.error().Text();
  ASSERT_EQ(stored->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE((*stored)[i].id, shot_.id);
    EXPECT_EQ((*stored)[i].position, i);
    EXPECT_EQ((*stored)[i].status, "draft");
    EXPECT_EQ((*stored)[i].title, "Shot " + std::to_string(i));
  }
  EXPECT_EQ((*stored)[1].description, "own plot");
  EXPECT_EQ((*stored)[2].duration_ms, 5000);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shots WHERE id = ?", {shot_.id}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shots WHERE unit_id = ?", {unit_.id}), 3);
}

TEST_F(StoryboardReplaceTest, RefusalsComeBeforeAnyWrite) {
  const int64_t revision = Revision();
  EXPECT_EQ(LibraryAppErrorOf(Replace(Shots(1), std::nullopt, 0)).message, "请刷新后再保存分镜");
  // One value just outside each end of the allowed range.
  for (int n : {0, 201}) {
    EXPECT_EQ(LibraryAppErrorOf(Replace(Shots(n))).message, "章节分镜数量必须在 1 到 200 之间");
  }
  auto bad = Shots(2);
  bad[1].description = "  ";
  EXPECT_EQ(LibraryAppErrorOf(Replace(bad)).message, "分镜标题、描述或时长无效");
  // Seven distinct versions, one more than a shot may hold. All are linked to the project, so the
  // limit is the only ground for refusal.
  auto seven = Shots(1);
  seven[0].asset_version_ids.emplace();
  for (int i = 0; i < 7; ++i)
    seven[0].asset_version_ids->push_back(Version("v" + std::to_string(i)));
  EXPECT_EQ(LibraryAppErrorOf(Replace(seven)).message, "单个分镜最多引用 6 个资产版本");
  // The seven links were accepted writes, so the revision has moved by 7 and a new baseline is
  // needed for the refusals that follow.
  const int64_t linked = Revision();
  EXPECT_EQ(linked, revision + 7);
  // The empty list is present, not missing: it claims that the chapter has no shots while shot_ is
  // still there, so the save conflicts.
  const AppError changed = LibraryAppErrorOf(Replace(Shots(1), std::vector<std::string>{}));
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(changed.reason, "project_unit_shots_changed");
  EXPECT_EQ(Revision(), linked);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shots WHERE id = ?", {shot_.id}), 1);
  // The number of shots is within the limit, so the refusal comes from the revision being one
  // behind. The same 200 shots with the current revision then succeed, which also proves the upper
  // limit inclusive.
  EXPECT_EQ(LibraryAppErrorOf(Replace(Shots(200), std::nullopt, linked - 1)).reason,
            "project_revision_conflict");
  EXPECT_TRUE(Replace(Shots(200)));
}

TEST_F(StoryboardReplaceTest, RepeatedVersionsMakeOneReference) {
  const std::string v = Version("img");
  auto shots = Shots(1);
  // Four entries but one distinct version: padding is trimmed before comparing, and the blank is
  // skipped, not refused.
  shots[0].asset_version_ids = std::vector<std::string>{v, " " + v + " ", v, ""};
  auto stored = Replace(shots);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_asset_references WHERE shot_id = ? AND role = "
                  "'reference' AND status = 'linked'",
                  {stored->front().id}),
            1);
}

TEST_F(StoryboardReplaceTest, ASourceTaskMustBeThisChaptersStoryboard) {
  const model::ProjectUnit other = Chapter(project_, "Two");
  StoryboardTask("other-chapter", other.id);
  StoryboardTask("mine", unit_.id);
  SeedTask("no-chapter", project_.id, "text", "succeeded", R"({"metadata":{}})", "{}");
  // This task lacks a chapter as well, yet 400 is expected and not 403, so completion is judged
  // before the chapter.
  SeedTask("unfinished", project_.id, "text", "running", "{}", "");
  // Names the right chapter and has succeeded, which leaves its operation as the reason for
  // refusal.
  SeedTask("characters", project_.id, "text", "succeeded",
           R"({"metadata":{"chapterId":")" + unit_.id +
               R"(","operation":"chapter_character_breakdown"}})",
           "{}");
  const struct {
    const char* task;
    int status;
    const char* message;
  } cases[] = {
      {"missing", 404, "找不到对应的生成任务"},
      {"unfinished", 400, "生成尚未完成，不能写入结果"},
      {"no-chapter", 403, "不能把缺少章节身份的生成结果写入本章"},
      {"other-chapter", 403, "不能把其他章节的生成结果写入本章"},
      {"characters", 403, "不能把其他类型的生成结果写入本章分镜"},
  };
  for (const auto& c : cases) {
    const AppError e = LibraryAppErrorOf(Replace(Shots(1), std::nullopt, -1, c.task));
    EXPECT_EQ(e.status, c.status) << c.task;
    EXPECT_EQ(e.message, c.message) << c.task;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shots WHERE id = ?", {shot_.id}), 1);
}

TEST_F(StoryboardReplaceTest, ARepeatedApplyAnswersTheFirstShots) {
  StoryboardTask("mine", unit_.id);
  RecordingJournal journal(repo_);
  // The service uses this object through the pointer, so it must stay alive for each later apply
  // in the test.
  service_->SetChapterApplyJournal(&journal);
  // The task id is padded here and bare in the repeat. Both must give the op id
  // "chapter-apply:mine", or the second call would count as a new operation.
  auto first = Replace(Shots(2), std::nullopt, -1, " mine ");
  ASSERT_TRUE(first) << first.error().Text();
  const int64_t revision = Revision();
  // Revision 1 meets the lower bound but is not checked against the project, because a replay does
  // not write.
  auto again = Replace(Shots(2), std::nullopt, 1, "mine");
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_EQ(again->size(), 2u);
  // Each call generates its own ids before it reaches the journal, so equal ids prove that the
  // second answer came from the first call's record.
  EXPECT_EQ((*again)[0].id, (*first)[0].id);
  EXPECT_EQ((*again)[1].id, (*first)[1].id);
  EXPECT_EQ(Revision(), revision);
  ASSERT_EQ(journal.runs.size(), 2u);
  EXPECT_EQ(journal.runs[0].op_id, "chapter-apply:mine");
  EXPECT_EQ(journal.runs[0].op, "project.chapter.storyboard.apply");
  EXPECT_EQ(journal.runs[0].payload_json, journal.runs[1].payload_json);
  // Other shots for the same task are refused and write nothing.
  const AppError other = LibraryAppErrorOf(Replace(Shots(3), std::nullopt, -1, "mine"));
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(Revision(), revision);
}

// The payload decides whether a repeated apply is the same request, so its exact text matters: a
// change in field order, trimming or escaping would turn a plain retry into a conflict.
TEST(StoryboardApplyPayloads, AreCanonical) {
  ReplaceProjectUnitShotInput shot;
  shot.title = " A <b> & c ";
  shot.description = "d";
  shot.duration_ms = 1500;
  shot.revision.plot_description = "p";
  shot.revision.action_beats = std::vector<std::string>{R"({"z":1,"a":"x"})"};
  shot.asset_version_ids = std::vector<std::string>{"v1"};
  // Leaves the optional parts unset. Missing lists are written as null and missing texts as empty
  // strings, so the fields are present in either case.
  ReplaceProjectUnitShotInput bare;
  bare.title = "t";
  bare.description = "d";
  const ReplaceProjectUnitShotInput shots[] = {shot, bare};
  EXPECT_EQ(
      StoryboardApplyPayload("u1", shots),
      R"({"unitId":"u1","shots":[{"title":"A \u003cb\u003e \u0026 c","description":"d","durationMs":1500,"revision":{"plotDescription":"p","action":"","dialogue":"","shotSize":"","cameraAngle":"","cameraMovement":"","durationMs":0,"imagePrompt":"","videoPrompt":"","negativePrompt":"","continuityNotes":"","actionBeats":[{"a":"x","z":1}]},"assetVersionIds":["v1"]},{"title":"t","description":"d","durationMs":0,"revision":{"plotDescription":"","action":"","dialogue":"","shotSize":"","cameraAngle":"","cameraMovement":"","durationMs":0,"imagePrompt":"","videoPrompt":"","negativePrompt":"","continuityNotes":"","actionBeats":null},"assetVersionIds":null}]})");
}

}  // namespace
}  // namespace zolvex::project

namespace zolvex::project {
namespace {

TEST_F(StoryboardReplaceTest, ReceiptsListTheAppliedTasksOfTheProject) {
  StoryboardTask("mine", unit_.id);
  RecordingJournal journal(repo_);
  service_->SetChapterApplyJournal(&journal);
  ASSERT_TRUE(Replace(Shots(1), std::nullopt, -1, "mine"));
  // The journal row as the operations journal keeps it.
  auto seed = [&](std::string op_id, std::string op, std::string status, std::string result) {
    Exec(
        "INSERT INTO agent_op_records (user_id, op_id, op, payload_hash, status, result_json, "
        "turn_id, caller_kind, client_id, client_label, created_at, updated_at) VALUES ('u1', ?, "
        "?, 'h', ?, ?, '', '', '', '', ?, ?)",
        {op_id, op, status, result, clock_.Now(), clock_.Now()});
  };
  // Puts the receipt recorded by the real apply into the table, so the lookup parses what the
  // service itself produced.
  seed("chapter-apply:mine", "project.chapter.storyboard.apply", "succeeded",
       journal.stored["chapter-apply:mine"]);
  // Still running and without a result, so it must not be reported as applied.
  seed("chapter-apply:open", "project.chapter.storyboard.apply", "running", "");
  // Succeeded, but its receipt names another project, so it must be left out of this project's
  // list.
  seed("chapter-apply:elsewhere", "project.chapter.storyboard.apply", "succeeded",
       R"({"taskId":"elsewhere","projectId":"other","unitId":"c","kind":"storyboard"})");
  // Holds a padded id, a blank, a repeat and an id without a row. Only "mine" qualifies, and it is
  // listed once.
  const std::string asked[] = {" mine ", "", "mine", "open", "elsewhere", "never"};
  auto receipts = service_->ChapterApplyReceipts("u1", project_.id, asked);
  ASSERT_TRUE(receipts) << receipts.error().Text();
  ASSERT_EQ(receipts->size(), 1u);
  EXPECT_EQ(receipts->front().task_id, "mine");
  EXPECT_EQ(receipts->front().kind, "storyboard");
  EXPECT_TRUE(receipts->front().applied);
  // Another user's project is not found before any journal row is read.
  EXPECT_TRUE(service_->ChapterApplyReceipts("u2", project_.id, asked)
                  .error()
                  .Is(repository::kErrNotFound));
  // An unreadable receipt fails the whole call instead of being skipped, so the caller does not
  // take the task for one that was never applied.
  seed("chapter-apply:broken", "project.chapter.storyboard.apply", "succeeded", "{");
  const std::string broken[] = {"broken"};
  EXPECT_EQ(LibraryAppErrorOf(service_->ChapterApplyReceipts("u1", project_.id, broken)).message,
            "已保存的写入记录无法读取，请稍后重试");
}

}  // namespace
}  // namespace zolvex::project
