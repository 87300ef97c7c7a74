/*
 * Runs chapter applies through the service on a real workspace file, then checks the payload hash
 * and the error mapping by themselves. A test applies shots or asset candidates under a source
 * task and looks at the traces: the agent_op_records row, the project revision and the rows
 * written. The operation id comes from the task, so once an apply has succeeded, a second one for
 * that task is either a replay or a refusal.
 */
#include "agents/project/ops_journal.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agents/ops/canonical_json.h"
#include "agents/ops/error.h"
#include "agents/project/library_test_support.h"

namespace zolvex::project {
namespace {

constexpr const char* kStoryboardOp = "project.chapter.storyboard.apply";

// A sourced apply with no journal set: the service's own operations journal
// on the workspace file.
class OpsJournalApplyTest : public ProductionTest {
 protected:
  // The content depends only on n, so Shots(2) built twice gives the same payload and replays,
  // while Shots(3) counts as other content. The angle brackets put characters into the payload
  // that JSON writers may escape.
  std::vector<ReplaceProjectUnitShotInput> Shots(int n) {
    std::vector<ReplaceProjectUnitShotInput> out(n);
    for (int i = 0; i < n; ++i) {
      out[i].title = "Shot " + std::to_string(i);
      out[i].description = "plot <" + std::to_string(i) + ">";
      out[i].duration_ms = 2000;
    }
    return out;
  }
  // A negative revision stands for the current one, read at the time of the call, so a test that
  // does not care about revisions cannot fail on a stale one. Leaving out expected sends no claim
  // about the chapter's present shots.
  Result<std::vector<model::Shot>> Apply(
      const std::vector<ReplaceProjectUnitShotInput>& shots, int64_t revision = -1,
      std::optional<std::vector<std::string>> expected = std::nullopt) {
    return service_->ReplaceProjectUnitShots("u1", project_.id, unit_.id, shots, expected,
                                             revision < 0 ? Revision() : revision, "board");
  }
  void SetUp() override {
    // Must come first, because the task's metadata names the chapter made there. That chapter
    // already holds the shot "Opening", which an apply replaces: after Shots(2) the chapter has 2
    // shots, not 3.
    ProductionTest::SetUp();
    SeedTask("board", project_.id, "text", "succeeded",
             R"({"metadata":{"chapterId":")" + unit_.id +
                 R"(","source":"short-drama-chapter-storyboard"}})",
             "{}");
  }
  // Hides the base fixture's Rows(table). It counts the whole table, so a row written under an
  // unexpected key would show up too.
  int64_t Rows() { return Count("SELECT COUNT(*) FROM agent_op_records"); }
  int64_t ChapterShots() {
    return Count("SELECT COUNT(*) FROM shots WHERE unit_id = ?", {unit_.id});
  }
};

TEST_F(OpsJournalApplyTest, ARepeatReplaysTheStoredRowWithoutWriting) {
  const auto shots = Shots(2);
  auto first = Apply(shots);
  ASSERT_TRUE(first) << first.error().Text();
  const int64_t revision = Revision();
  // The hash is computed here from the payload function and compared with the stored one, which
  // ties the row's key, operation and hash to this exact content.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records WHERE user_id = 'u1' AND op_id = "
                  "'chapter-apply:board' AND op = ? AND status = 'succeeded' AND payload_hash = ?",
                  {std::string(kStoryboardOp),
                   ops::PayloadHash(kStoryboardOp, StoryboardApplyPayload(unit_.id, shots))}),
            1);
  // A stale expected revision: the repeat is answered before any check of
  // the write.
  auto again = Apply(shots, 1);
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_EQ(again->size(), 2u);
  // The same ids come back because the answer is the stored result; together with the unchanged
  // revision and the single row this shows that nothing was written again.
  EXPECT_EQ((*again)[0].id, (*first)[0].id);
  EXPECT_EQ((*again)[1].id, (*first)[1].id);
  EXPECT_EQ(Revision(), revision);
  EXPECT_EQ(ChapterShots(), 2);
  EXPECT_EQ(Rows(), 1);
  auto receipts =
      service_->ChapterApplyReceipts("u1", project_.id, std::vector<std::string>{"board"});
  ASSERT_TRUE(receipts) << receipts.error().Text();
  ASSERT_EQ(receipts->size(), 1u);
  EXPECT_EQ((*receipts)[0].kind, "storyboard");
}

TEST_F(OpsJournalApplyTest, OtherContentForTheTaskIsRefused) {
  auto first = Apply(Shots(2));
  ASSERT_TRUE(first) << first.error().Text();
  const int64_t revision = Revision();
  // Apply reads the current revision, so a stale revision cannot be the cause; the refusal rests
  // on the content alone.
  auto other = Apply(Shots(3));
  const AppError e = LibraryAppErrorOf(other);
  EXPECT_EQ(e.status, 409);
  EXPECT_EQ(e.code, 40901);
  EXPECT_EQ(e.reason, "operation_id_reused_with_different_payload");
  EXPECT_EQ(e.message, "这份结果已经按另一份内容写入，不能再覆盖");
  ASSERT_FALSE(other);
  // The journal's own error must remain reachable beneath the user's error, for callers that look
  // at its code.
  const ops::Error* op = ops::FindOpError(other.error());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->code, ops::kConflict);
  EXPECT_EQ(Revision(), revision);
  EXPECT_EQ(ChapterShots(), 2);
  // The count shows that no third shot came in, and the id shows that the first apply's shots were
  // not swapped for new ones.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shots WHERE id = ?", {(*first)[0].id}), 1);
}

TEST_F(OpsJournalApplyTest, ARowStillOpenIsRefusedAsInProgress) {
  // What a run of another process that has not finished leaves behind.
  Exec(
      "INSERT INTO agent_op_records (user_id, op_id, op, payload_hash, status, result_json, "
      "turn_id, caller_kind, client_id, client_label, created_at, updated_at) VALUES ('u1', "
      "'chapter-apply:board', ?, 'h', 'running', '', '', '', '', '', ?, ?)",
      {std::string(kStoryboardOp), clock_.Now(), clock_.Now()});
  const int64_t revision = Revision();
  // The seeded hash 'h' is not the hash of Shots(1), yet the answer is "in progress" and not
  // "other content": an open row is reported as such whatever its payload.
  const AppError e = LibraryAppErrorOf(Apply(Shots(1)));
  EXPECT_EQ(e.status, 409);
  EXPECT_EQ(e.code, 409);
  EXPECT_EQ(e.reason, "operation_in_progress");
  EXPECT_EQ(e.message, "同一写入正在进行，请稍后重试");
  EXPECT_EQ(Revision(), revision);
  // The chapter's original shot is still there, so the refusal came before the replacement took
  // effect.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shots WHERE id = ?", {shot_.id}), 1);
}

TEST_F(OpsJournalApplyTest, ConcurrentAppliesWriteOnce) {
  const auto shots = Shots(2);
  // Read once before the threads start, so all four send the same expected revision.
  const int64_t revision = Revision();
  // Each slot starts as a failure without an AppError, so one that no thread filled would fail the
  // checks below.
  std::vector<Result<std::vector<model::Shot>>> got(4, Fail(Error::New("not run")));
  {
    // A jthread joins when destroyed, so the end of this block waits for all four before got is
    // read. Each thread writes its own element and the vector is not resized, so they need no
    // lock.
    std::vector<std::jthread> threads;
    for (auto& slot : got) threads.emplace_back([&] { slot = Apply(shots, revision); });
  }
  std::string first_id;
  for (const auto& r : got) {
    // Timing decides what a losing call gets: a replay of the finished row, or a refusal while the
    // winner's row is open. Any other reason fails the test.
    if (!r) {
      EXPECT_EQ(LibraryAppErrorOf(r).reason, "operation_in_progress") << r.error().Text();
      continue;
    }
    ASSERT_EQ(r->size(), 2u);
    if (first_id.empty()) first_id = r->front().id;
    EXPECT_EQ(r->front().id, first_id);
  }
  // Without this check the test would also pass if all four calls had been refused.
  EXPECT_FALSE(first_id.empty());
  EXPECT_EQ(Revision(), revision + 1);
  EXPECT_EQ(ChapterShots(), 2);
  EXPECT_EQ(Rows(), 1);
}

TEST_F(OpsJournalApplyTest, AFailedWriteLeavesNoRowAndKeepsItsRefusal) {
  // The empty list claims that the chapter has no shots, but SetUp made one. The revision is
  // current, so the shot list is the only mismatch.
  const AppError changed = LibraryAppErrorOf(Apply(Shots(1), -1, std::vector<std::string>{}));
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(changed.reason, "project_unit_shots_changed");
  // The journal row does not outlive the failed write; if it did, the corrected apply at the end
  // would be refused as a reuse of the task.
  EXPECT_EQ(Rows(), 0);
  // The opposite case: no claim about the shots, but a revision 5 ahead of the stored one.
  const AppError stale = LibraryAppErrorOf(Apply(Shots(1), Revision() + 5));
  EXPECT_EQ(stale.reason, "project_revision_conflict");
  EXPECT_EQ(Rows(), 0);
  // The task is not applied yet, so other content is still accepted.
  auto applied = Apply(Shots(3));
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ(ChapterShots(), 3);
}

TEST_F(OpsJournalApplyTest, ACharacterBreakdownIsAppliedOnce) {
  SeedTask("breakdown", project_.id, "text", "succeeded",
           R"({"metadata":{"chapterId":")" + unit_.id +
               R"(","operation":"chapter_character_breakdown"}})",
           "{}");
  const std::vector<AssetCandidateInput> batch{{unit_.id, "", "Lantern", "prop", std::nullopt}};
  auto first =
      service_->CreateProjectAssetCandidates("u1", project_.id, batch, "analysis", "breakdown");
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->size(), 1u);
  const int64_t revision = Revision();
  auto again =
      service_->CreateProjectAssetCandidates("u1", project_.id, batch, "analysis", "breakdown");
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_EQ(again->size(), 1u);
  // The same candidate id and an unchanged revision show a replay, not a second insert of an equal
  // candidate.
  EXPECT_EQ(again->front().id, first->front().id);
  EXPECT_EQ(Revision(), revision);
  // Only the name differs from the first batch, which is enough to make it other content for the
  // same task.
  const std::vector<AssetCandidateInput> other{{unit_.id, "", "Sword", "prop", std::nullopt}};
  EXPECT_EQ(LibraryAppErrorOf(service_->CreateProjectAssetCandidates("u1", project_.id, other,
                                                                     "analysis", "breakdown"))
                .code,
            40901);
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM project_asset_candidates WHERE project_id = ?", {project_.id}),
      1);
}

// A task is tied to a project by its column or its metadata, and to a kind of result by its source
// or its operation. The accepted tasks cover one way each; the refused ones have the wrong project
// or the wrong kind.
TEST_F(OpsJournalApplyTest, TheSourceTaskIsKnownByItsMetadata) {
  // A task made for the project directly carries it in its metadata.
  SeedTask("direct", "", "text", "succeeded",
           R"({"metadata":{"domainProjectId":")" + project_.id + R"(","chapterId":")" + unit_.id +
               R"(","source":"short-drama-chapter-storyboard"}})",
           "{}");
  // A storyboard task told by its operation alone.
  SeedTask("by-operation", project_.id, "text", "succeeded",
           R"({"metadata":{"chapterId":")" + unit_.id + R"(","source":"elsewhere"}})", "{}");
  // SeedTask has no parameter for this column. The blanks around the word check that it is trimmed
  // before it is compared.
  Exec("UPDATE tasks SET operation = ' storyboard ' WHERE id = 'by-operation'");
  const model::Project other = NewProject("Other");
  // The metadata names this project's chapter, but the row belongs to the other project, and that
  // is enough for a refusal.
  SeedTask("foreign", other.id, "text", "succeeded",
           R"({"metadata":{"chapterId":")" + unit_.id +
               R"(","source":"short-drama-chapter-storyboard"}})",
           "{}");
  // Each task has its own operation id, so the second apply of the same Shots(1) is a new write
  // and not a replay. The revision is read again on each pass because the first apply raised it.
  for (const char* task : {"direct", "by-operation"}) {
    auto applied = service_->ReplaceProjectUnitShots("u1", project_.id, unit_.id, Shots(1),
                                                     std::nullopt, Revision(), task);
    EXPECT_TRUE(applied) << task << ": " << applied.error().Text();
  }
  EXPECT_EQ(
      LibraryAppErrorOf(service_->ReplaceProjectUnitShots("u1", project_.id, unit_.id, Shots(1),
                                                          std::nullopt, Revision(), "foreign"))
          .message,
      "不能把其他项目的生成结果写入本章");
  // A storyboard is no character breakdown.
  const std::vector<AssetCandidateInput> batch{{unit_.id, "", "Lantern", "prop", std::nullopt}};
  // Project and chapter match here, so the kind of the task is the only thing wrong.
  const AppError e = LibraryAppErrorOf(
      service_->CreateProjectAssetCandidates("u1", project_.id, batch, "analysis", "board"));
  EXPECT_EQ(e.status, 403);
  EXPECT_EQ(e.message, "不能把其他类型的生成结果写入本章资产");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_asset_candidates"), 0);
  // One row for each accepted task; neither refusal left one.
  EXPECT_EQ(Rows(), 2);
}

TEST_F(OpsJournalApplyTest, ReceiptsLookAtTheFirstHundredDistinctTasks) {
  ASSERT_TRUE(Apply(Shots(1)));
  std::vector<std::string> asked;
  for (int i = 0; i < 99; ++i) asked.push_back("never-" + std::to_string(i));
  // A blank, a repeat and a repeat with a trailing space: none of them may use up a place, so the
  // list has 102 entries but still 99 distinct tasks.
  asked.insert(asked.begin() + 10, {" ", "never-0", "never-1 "});
  std::vector<std::string> last = asked;
  last.push_back("board");
  auto seen = service_->ChapterApplyReceipts("u1", project_.id, last);
  ASSERT_TRUE(seen) << seen.error().Text();
  // "board" is the 100th distinct task and is found, although it is the 103rd entry. Tasks that
  // were never applied give no receipt.
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ(seen->front().task_id, "board");
  EXPECT_EQ(seen->front().op, kStoryboardOp);
  EXPECT_EQ(seen->front().kind, "storyboard");
  EXPECT_TRUE(seen->front().applied);
  // One more distinct task pushes "board" to 101st place. It is passed over without an error, so
  // an empty answer to a long list does not prove that a task was not applied.
  asked.push_back("never-99");
  asked.push_back("board");
  auto beyond = service_->ChapterApplyReceipts("u1", project_.id, asked);
  ASSERT_TRUE(beyond) << beyond.error().Text();
  EXPECT_TRUE(beyond->empty());
}

TEST_F(OpsJournalApplyTest, ARepeatStillPassesTheProjectsChecks) {
  ASSERT_TRUE(Apply(Shots(2)));
  UpdateProjectRequest archive;
  archive.status = "archived";
  ASSERT_TRUE(service_->UpdateProject("u1", project_.id, archive));
  // Task and content equal the first apply, which would replay on an active project. The project's
  // state is checked before the journal is asked, so the archived one answers 400.
  const AppError e = LibraryAppErrorOf(Apply(Shots(2)));
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(Rows(), 1);
  // The chapter workspace still reads an archived project's chapter.
  auto view = service_->ProjectUnitWorkspace("u1", project_.id, unit_.id);
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ(view->shots.size(), 2u);
}

TEST_F(OpsJournalApplyTest, AnEmptyBreakdownIsRecordedAsApplied) {
  SeedTask("nothing-found", project_.id, "text", "succeeded",
           R"({"metadata":{"chapterId":")" + unit_.id +
               R"(","operation":"chapter_character_breakdown"}})",
           "{}");
  const int64_t revision = Revision();
  // The batch is empty, as when a breakdown found no characters.
  auto none =
      service_->CreateProjectAssetCandidates("u1", project_.id, {}, "analysis", "nothing-found");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
  // Nothing inserted leaves the revision alone; the receipt is written.
  EXPECT_EQ(Revision(), revision);
  // The row is what tells a breakdown that found nothing from one that was never applied.
  EXPECT_EQ(Rows(), 1);
  auto again =
      service_->CreateProjectAssetCandidates("u1", project_.id, {}, "analysis", "nothing-found");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(Revision(), revision);
  EXPECT_EQ(Rows(), 1);
  auto receipts =
      service_->ChapterApplyReceipts("u1", project_.id, std::vector<std::string>{"nothing-found"});
  ASSERT_TRUE(receipts) << receipts.error().Text();
  ASSERT_EQ(receipts->size(), 1u);
  // Each apply operation has its own receipt kind: this one is "characters", the shot apply is
  // "storyboard".
  EXPECT_EQ(receipts->front().kind, "characters");
  EXPECT_EQ(receipts->front().op, "project.chapter.characters.apply");
}

// Rows stored by earlier runs replay only while this digest stays put.
TEST(ChapterApplyPayloadHash, IsPinned) {
  ReplaceProjectUnitShotInput shot;
  // The outer blanks and the characters < > & make the digest depend on trimming and escaping.
  shot.title = " A <b> & c ";
  shot.description = "d";
  shot.duration_ms = 1500;
  shot.revision.plot_description = "p";
  // The beat is JSON text with "z" ahead of "a", so reordering its keys would also change the
  // digest.
  shot.revision.action_beats = std::vector<std::string>{R"({"z":1,"a":"x"})"};
  shot.asset_version_ids = std::vector<std::string>{"v1"};
  const ReplaceProjectUnitShotInput shots[] = {shot};
  // The first argument is the chapter's id; "u1" is just a fixed value here and not the user.
  EXPECT_EQ(ops::PayloadHash(kStoryboardOp, StoryboardApplyPayload("u1", shots)),
            "fdf5a5f49f488414ae9cfb0fd79a6697567fab9e0134a62db9ff3e25d2d12028");
}

TEST(ChapterApplyOperationsErrors, MapToTheUsersErrors) {
  // Only the first row has a code that differs from its status. The journal's message "m" passes
  // through except for the two reasons that have a text of their own; stale_revision shows that a
  // conflict alone does not replace it.
  const struct {
    std::string_view code;
    const char* reason;
    int status;
    int app_code;
    const char* message;
  } cases[] = {
      {ops::kConflict, "operation_id_reused_with_different_payload", 409, 40901,
       "这份结果已经按另一份内容写入，不能再覆盖"},
      {ops::kConflict, "operation_in_progress", 409, 409, "同一写入正在进行，请稍后重试"},
      {ops::kConflict, "stale_revision", 409, 409, "m"},
      {ops::kInvalidArgument, "bad", 400, 400, "m"},
      {ops::kReadOnly, "read_only", 403, 403, "m"},
      {ops::kPreconditionFailed, "p", 412, 412, "m"},
      {ops::kInternal, "op_store_unavailable", 500, 500, "m"},
  };
  for (const auto& c : cases) {
    const AppError e = MapChapterApplyOperationsError(ops::MakeError(c.code, c.reason, "m"));
    EXPECT_EQ(e.status, c.status) << c.reason;
    EXPECT_EQ(e.code, c.app_code) << c.reason;
    EXPECT_EQ(e.reason, c.reason);
    EXPECT_EQ(e.message, c.message) << c.reason;
    // An ASSERT, because the next line dereferences the cause.
    ASSERT_TRUE(e.cause.has_value());
    EXPECT_NE(ops::FindOpError(*e.cause), nullptr);
  }
  // A failure of the write itself: 500 with its own text, still reachable.
  const Error disk = Error::New("disk I/O error");
  // The error carries no operation error, so this takes the default path to status 500.
  const AppError e = MapChapterApplyOperationsError(disk);
  EXPECT_EQ(e.status, 500);
  EXPECT_EQ(e.reason, "operation_failed");
  EXPECT_EQ(e.message, "disk I/O error");
  ASSERT_TRUE(e.cause.has_value());
  EXPECT_NE(e.cause->Text().find("disk I/O error"), std::string::npos);
}

}  // namespace
}  // namespace zolvex::project
