/*
 * Runs the text replay service against the store of the test fixture. Task rows are put in by SQL,
 * the service is called as a page, the terminal writer or a rerun would call it, and the outcome
 * is read both from its answers and from counts on the delta and totals tables. Time is the
 * fixture's clock_, which stands still unless a test advances it, so expiry times can be compared
 * for equality and cache ages set to the millisecond.
 */
#include "tasks/textreplay/service.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>

#include "base/kernel/app_error.h"
#include "store/repository/core/test_store.h"

namespace zolvex::textreplay {
namespace {

using std::chrono::milliseconds;

class TextReplayServiceTest : public repository::StoreTest {
 protected:
  // The base sets up the store first, because the service is built from repo_. A new service per
  // test also starts with an empty read cache and a load count of zero.
  void SetUp() override {
    StoreTest::SetUp();
    service_ = std::make_unique<Service>(repo_);
  }
  // The defaults give a task of "u1" whose page keeps the text itself, which both Append and
  // Complete accept. The progress of 40 lets a test see later whether a refused call touched the
  // row.
  void AddTask(const std::string& id, const std::string& type = "text",
               const std::string& status = "text_replay", const std::string& user = "u1") {
    Exec("INSERT INTO tasks (id, user_id, type, status, stage, progress) VALUES (?, ?, ?, ?, ?, ?)",
         {id, user, type, status, "生成中", int64_t{40}});
  }
  // The refusal's message, or "ok" when the append was stored.
  std::string AppendAnswer(const std::string& task, const std::string& content) {
    auto d = service_->Append("u1", task, content);
    if (d) return "ok";
    // An error that is no AppError gets a prefix none of the wanted strings has, so a store
    // failure can't pass for a refusal.
    const AppError* app = FindAppError(d.error());
    if (app == nullptr) return "not an AppError: " + d.error().Text();
    return std::to_string(app->status) + " " + app->reason + " " + app->message;
  }

  std::unique_ptr<Service> service_;
};

// The cases share one store and run in order. The first stores a delta of exactly kMaxDeltaBytes,
// which is still accepted; one byte more is refused.
TEST_F(TextReplayServiceTest, AppendRefusesWhatTheLimitsAndTheTaskForbid) {
  AddTask("t-text");
  AddTask("t-image", "zadavu_image");
  AddTask("t-done", "text", "succeeded");
  AddTask("t-agent", "agent_plan", "running");
  AddTask("t-video-text", "video_text", "running");
  // "video_text" contains both "video" and "text", and "video" is looked for first, so it is no
  // text task. "agent_plan" contains none of the four media words and counts as text through
  // "agent".
  struct Case {
    std::string task, content, want;
  } cases[] = {
      {"t-text", std::string(65536, 'a'), "ok"},
      {"t-text", std::string(65537, 'a'), "400 invalid_argument 单条文本增量不能超过 64KB"},
      {"t-text", " \n\t ", "400 invalid_argument 文本增量不能为空"},
      {"t-image", "hello", "400 invalid_argument 只有文本生成任务支持增量回放"},
      {"t-video-text", "hello", "400 invalid_argument 只有文本生成任务支持增量回放"},
      {"t-agent", "hello", "ok"},
      {"t-done", "hello", "400 invalid_argument 已结束任务不能继续写入文本增量"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppendAnswer(c.task, c.content), c.want) << c.task << " " << c.content.size();
  }
  // Of the three appends to t-text one was stored. A refused append leaves no row behind.
  auto read = service_->Read("u1", "t-text", 0);
  ASSERT_TRUE(read) << read.error().Text();
  ASSERT_EQ(read->deltas.size(), 1u);
  EXPECT_EQ(read->deltas[0].sequence, 1);
  EXPECT_EQ(read->deltas[0].byte_count, 65536);
}

// 4096 is kLimits.max_task_events. The deltas are one byte long, so the task holds 4096 bytes, far
// below its 2097152, and the count is the limit that refuses the next one.
TEST_F(TextReplayServiceTest, TheDeltaPastTheTaskCountIsRefusedAsQuota) {
  AddTask("t1");
  for (int i = 1; i <= 4096; ++i) {
    auto d = service_->Append("u1", "t1", "x");
    ASSERT_TRUE(d) << i << ": " << d.error().Text();
  }
  EXPECT_EQ(AppendAnswer("t1", "x"),
            "400 invalid_argument 文本回放增量已达到配额，请等待任务归并后继续");
  // The highest number equals the number of stored deltas, so the refused append used up no
  // sequence number.
  EXPECT_EQ(Count("SELECT MAX(sequence) FROM task_text_deltas WHERE task_id = 't1'"), 4096);
}

// A task of another user is answered with the store's kErrNotFound, unwrapped, and not with a 400
// refusal.
TEST_F(TextReplayServiceTest, AnotherUsersTaskIsNotFound) {
  AddTask("t1", "text", "text_replay", "u2");
  auto d = service_->Append("u1", "t1", "hi");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(repository::kErrNotFound)) << d.error().Text();
  EXPECT_FALSE(service_->Read("u1", "t1", 0));
}

TEST_F(TextReplayServiceTest, ReadAfterTheLastSequenceIsEmptyAndCompletionShowsTheText) {
  AddTask("t1");
  ASSERT_TRUE(service_->Append("u1", "t1", "你好"));
  ASSERT_TRUE(service_->Append("u1", "t1", "世界"));
  // The position is exclusive: the two deltas have the numbers 1 and 2, so reading after 2 finds
  // nothing, while reading after 0 further down finds both.
  auto tail = service_->Read("u1", "t1", 2);
  ASSERT_TRUE(tail);
  EXPECT_TRUE(tail->deltas.empty());
  EXPECT_FALSE(tail->complete);

  auto done = service_->Complete("u1", "t1", "你好世界");
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->status, "succeeded");
  // Compared as a string, so the order of the keys in the stored result matters here too.
  EXPECT_EQ(done->result_json, R"({"mode":"text","text":"你好世界"})");
  auto read = service_->Read("u1", "t1", 0);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->complete);
  EXPECT_EQ(read->final_text, "你好世界");
  // Completion keeps the deltas, so a page still replaying can finish; their expiry moves to
  // kSucceededLife from now.
  EXPECT_EQ(read->deltas.size(), 2u);
  // Finalised as succeeded: one more day to live.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_text_deltas WHERE expires_at = ?",
                  {clock_.Now() + kSucceededLife}),
            2);
}

// A succeeded prompt operation's answer is read with the value its check
// passed: the one the task keeps, or, for a task stored before tasks kept
// it, the value the same check finds in its text now.
TEST_F(TextReplayServiceTest, APromptAnswerIsReadWithItsCheckedValue) {
  const std::string outline =
      R"({"title":"t","synopsis":"s","chapters":[{"title":"1","content":"c"}]})";
  // The outline sits in a code fence behind a line of prose, so the check has to find the JSON
  // inside the text before it can pass it.
  const std::string answer = "大纲：\n```json\n" + outline + "\n```";
  const std::string input =
      R"({"mode":"text","metadata":{"promptTemplateOperation":"short_drama_outline"}})";
  // Without a kept value the result has no "checkedJson" key at all, which is the shape of an
  // older task.
  const auto result = [](const std::string& text, const std::string& kept = "") {
    json::object o{{"mode", "text"}, {"text", text}};
    if (!kept.empty()) o["checkedJson"] = json::parse(kept);
    return WriteJson(o);
  };
  struct Case {
    std::string name, status, input, result, want;  // want: "none" for no value
  } cases[] = {
      {"kept value as stored", "succeeded", input, result(answer, R"({"kept":true})"),
       R"({"kept":true})"},
      {"older task read by the check", "succeeded", input, result(answer), outline},
      {"older answer the check refuses", "succeeded", input, result("没有大纲"), "none"},
      {"no operation", "succeeded", R"({"mode":"text"})", result(answer), "none"},
      {"unreadable input", "succeeded", "{", result(answer), "none"},
      {"failed task", "failed", input, result(answer), "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases all use the id t1, so the row of the previous case has to go first.
    Exec("DELETE FROM tasks");
    Exec(
        "INSERT INTO tasks (id, user_id, type, status, stage, progress, input_json, result_json) "
        "VALUES ('t1', 'u1', 'zadavu_text', ?, '', 100, ?, ?)",
        {c.status, c.input, c.result});
    auto read = service_->Read("u1", "t1", 0);
    // Reading must succeed in every case: input that doesn't parse, or a text the check refuses,
    // costs the checked value but not the read.
    ASSERT_TRUE(read) << read.error().Text();
    const json::object shown = ReplayResultJson(*read);
    if (c.want == "none") {
      EXPECT_FALSE(read->checked_json.has_value());
      // With no value the key is left out of the JSON, not written as null.
      EXPECT_FALSE(shown.contains("checkedJson"));
      continue;
    }
    ASSERT_TRUE(read->checked_json.has_value());
    EXPECT_EQ(*read->checked_json, json::parse(c.want));
    EXPECT_EQ(shown.at("checkedJson"), json::parse(c.want));
    // The text is the model's, untouched by the reading.
    EXPECT_EQ(shown.at("finalText").as_string(), answer);
  }
}

// The task is of a text type and belongs to the caller, but it is "running" under a lease.
// Complete ends tasks in "text_replay", so the page can't overwrite what the worker is producing.
TEST_F(TextReplayServiceTest, CompleteLeavesARunningProviderTaskToItsExecutor) {
  AddTask("t1", "text", "running");
  Exec("UPDATE tasks SET lease_owner = 'w1' WHERE id = 't1'");
  auto done = service_->Complete("u1", "t1", "page text");
  ASSERT_FALSE(done);
  const AppError* app = FindAppError(done.error());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->status, 400);
  EXPECT_EQ(app->message, "该文本任务已结束或不属于你，无法完成");
  // The count drops to 0 if the refused call changed the status, the lease, the completion time or
  // the progress.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id = 't1' AND status = 'running' AND "
                  "lease_owner = 'w1' AND completed_at IS NULL AND progress = 40"),
            1);
}

TEST_F(TextReplayServiceTest, FinalizeByStatus) {
  AddTask("failed-task", "text", "failed");
  AddTask("ok-task", "text", "succeeded");
  for (const char* id : {"failed-task", "ok-task"}) {
    // Sequence 2 is inserted before sequence 1 and also has the smaller id, so the draft "AB" can
    // come neither from insertion order nor from id order, but from ordering by sequence.
    Exec(
        "INSERT INTO task_text_deltas (id, user_id, task_id, sequence, content, byte_count) "
        "VALUES (?, 'u1', ?, 2, 'B', 1), (? || 'a', 'u1', ?, 1, 'A', 1)",
        {id, id, id, id});
  }
  ASSERT_TRUE(service_->Finalize("failed-task", "failed"));
  ASSERT_TRUE(service_->Finalize("ok-task", "succeeded"));
  // No such task exists, and finalising it still succeeds.
  ASSERT_TRUE(service_->Finalize("gone", "failed"));
  auto failed = service_->Read("u1", "failed-task", 0);
  auto ok = service_->Read("u1", "ok-task", 0);
  ASSERT_TRUE(failed && ok);
  EXPECT_EQ(failed->text_draft, "AB");
  // Success folds nothing into the draft, since the result holds the text.
  EXPECT_EQ(ok->text_draft, "");
  // A failed task's deltas stay after folding and live kDeltaLife, counted from the finalisation.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_text_deltas WHERE task_id = 'failed-task' AND "
                  "expires_at = ?",
                  {clock_.Now() + kDeltaLife}),
            2);
}

// Three reads, two loads. The first read loads one delta; at 700 ms the cached answer is younger
// than the 750 ms of kCacheFreshness and is used again; at 760 ms it is too old and the position
// is loaded anew.
TEST_F(TextReplayServiceTest, CachedReadsOfOnePositionShareOneLoadWhileFresh) {
  AddTask("t1");
  ASSERT_TRUE(service_->Append("u1", "t1", "a"));
  auto first = service_->CachedRead(Context::Background(), "u1", "t1", 0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(service_->Append("u1", "t1", "b"));
  clock_.Advance(milliseconds(700));
  auto cached = service_->CachedRead(Context::Background(), "u1", "t1", 0);
  ASSERT_TRUE(cached);
  // The append of "b" does not clear the cached position, so a cached read may lag behind the
  // store by up to kCacheFreshness.
  EXPECT_EQ(cached->deltas.size(), 1u);
  clock_.Advance(milliseconds(60));
  auto fresh = service_->CachedRead(Context::Background(), "u1", "t1", 0);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->deltas.size(), 2u);
  EXPECT_EQ(service_->CacheLoads(), 2);
}

// Discarding must also take the bytes off the user's total, or reruns would eat up the quota.
// "first run" has 9 bytes and "second run" 10: the total is 10 afterwards, where a forgotten
// subtraction would leave 19.
TEST_F(TextReplayServiceTest, DiscardDropsTheTasksDeltasAndItsTotals) {
  AddTask("t1", "text", "running");
  ASSERT_TRUE(service_->Append("u1", "t1", "first run"));
  ASSERT_TRUE(service_->Discard("t1"));
  auto d = service_->Append("u1", "t1", "second run");
  ASSERT_TRUE(d);
  // Numbering starts again at 1, as for a task that never had deltas.
  EXPECT_EQ(d->sequence, 1);
  EXPECT_EQ(Count("SELECT byte_count FROM task_text_delta_totals WHERE scope = 'user' AND "
                  "scope_id = 'u1'"),
            10);
}

}  // namespace
}  // namespace zolvex::textreplay
