/*
 * Checks the media recovery store against a real SQLite database by seeding rows, calling one
 * repository function and reading the columns back as text. The fixture's helpers write tasks,
 * route attempts, image submissions and call logs, and the clock and repository come from the base
 * fixture, so due times are moved by hand. One group of tests fixes behaviour: what is selected,
 * what a guarded write changes and what it leaves alone. Another group counts SQLite's virtual
 * machine steps beside a small and a large history, so that a query that begins to walk the
 * history fails here.
 */
#include "store/repository/tasks/media_recovery_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/kernel/time_text.h"
#include "store/model/task_records.h"
#include "store/repository/core/test_store.h"
#include "store/sqldb/record.h"

namespace zolvex::repository {
namespace {

using model::Task;
using std::chrono::hours;
using std::chrono::minutes;

// The seeding helpers write rows directly and not through the functions under test, so a fault in
// those functions cannot hide in the set-up.
class MediaRecoveryStoreTest : public StoreTest {
 protected:
  // A failed task of u1 in route run 2, held by a manual recovery lease.
  Task Failed(const std::string& id, const std::string& type) {
    // Finish writes match on user, status, lease owner and route run, so a task built here passes
    // their guard unless a test changes one of these. Run 2 leaves run 1 free for attempts of an
    // older run.
    Task t;
    t.id = id;
    t.user_id = "u1";
    t.type = type;
    t.status = "failed";
    t.route_run = 2;
    t.lease_owner = "manual-recovery:p";
    t.lease_expires_at = clock_.Now() + hours(1);
    return t;
  }
  // A fatal assertion in a helper returns from the helper only. The test goes on after a failed
  // insert, and its later checks may fail as a consequence.
  void Store(const Task& t) {
    auto st = sqldb::Insert(*db_, t);
    ASSERT_TRUE(st) << st.error().Text();
  }
  // Run and number are plain ints here, so a test that needs NULL in either must update the row
  // afterwards.
  void Attempt(const std::string& id, const std::string& task, int run, int number,
               const std::string& state, const std::string& channel = "c1") {
    Exec(
        "INSERT INTO route_attempts (id, task_id, route_run, attempt_number, dispatch_state, "
        "channel_id, started_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {id, task, run, number, state, channel, clock_.Now()});
  }
  // The row always belongs to u1. The attempt id is not checked against route_attempts here, and
  // one test uses an id that no attempt has.
  void Submission(const std::string& attempt, const std::string& task,
                  const std::string& query = "", int sends = 0, bool accepted = false) {
    Exec(
        "INSERT INTO image_submissions (attempt_id, task_id, user_id, query_cipher, send_count, "
        "response_accepted) VALUES (?, ?, 'u1', ?, ?, ?)",
        {attempt, task, query, sends, accepted ? 1 : 0});
  }
  // Writes exactly what the receipt lookup filters on: capability, kind and method. The user is a
  // parameter because a receipt counts only when the log's user is the task's user.
  void CreateCall(const std::string& task, const std::string& user = "u1") {
    Exec(
        "INSERT INTO api_call_logs (id, user_id, task_id, capability, request_kind, method) "
        "VALUES (?, ?, ?, 'image', 'create', 'POST')",
        {"log-" + task + user, user, task});
  }
  // Keeps the order of the result, so comparing the list also checks the id order. A failed read
  // is reported and gives an empty list.
  std::vector<std::string> Ids(const zolvex::Result<std::vector<Task>>& tasks) {
    EXPECT_TRUE(tasks) << tasks.error().Text();
    std::vector<std::string> out;
    if (tasks) {
      for (const Task& t : *tasks) out.push_back(t.id);
    }
    return out;
  }
  // SQLite's steps of the last statement `run` makes on the store.
  int Steps(const std::function<void()>& run) {
    // Stays -1 if no statement finishes under the trace, which is why callers also check that the
    // count is above zero.
    int steps = -1;
    // Captures nothing, so that it converts to the C callback SQLite takes. The address of `steps`
    // arrives through `out` instead.
    auto trace = [](unsigned event, void* out, void* p, void*) -> int {
      auto* stmt = static_cast<sqlite3_stmt*>(p);
      // At the start of a statement the counter is set back to zero, since it adds up over the
      // runs of a prepared statement. At the end it is read into `steps`, and each later statement
      // overwrites the value.
      if (event == SQLITE_TRACE_STMT) {
        sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
      } else {
        *static_cast<int*>(out) = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 0);
      }
      return 0;
    };
    {
      // A trace belongs to one connection, so the count relies on `run` being served by the
      // connection this session holds. The block gives the session back before `run` makes its own
      // calls.
      auto session = db_->Acquire();
      EXPECT_TRUE(session);
      sqlite3_trace_v2(session->native(), SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, trace, &steps);
    }
    run();
    {
      // The trace must come off before returning: it holds a pointer to the local `steps`, which a
      // later statement would otherwise write through.
      auto session = db_->Acquire();
      EXPECT_TRUE(session);
      sqlite3_trace_v2(session->native(), 0, nullptr, nullptr);
    }
    return steps;
  }
  std::string Text(const std::string& sql) {
    auto v = db_->QueryValue(sql);
    EXPECT_TRUE(v) << sql << ": " << v.error().Text();
    return v && *v ? (*v)->AsText() : "<none>";
  }
  std::string Column(const std::string& column, const std::string& id) {
    auto v = db_->QueryValue(fmt::format("SELECT {} FROM tasks WHERE id = ?", column), {id});
    return v && *v ? ((*v)->is_null() ? "<null>" : (*v)->AsText()) : "<none>";
  }
};

// Two tasks match both halves of the WHERE clause. "done" has the right type but has ended, and
// "other" is running but of another type, so each half is tested alone.
TEST_F(MediaRecoveryStoreTest, PauseTurnsInterruptedDepthCapturesIntoFailed) {
  for (auto [id, type, status] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"queued", "depth_capture", "queued"},
           {"running", "depth_capture", "running"},
           {"done", "depth_capture", "succeeded"},
           {"other", "zadavu_image", "running"}}) {
    Task t;
    t.id = id;
    t.user_id = "u1";
    t.type = type;
    t.status = status;
    t.stage = "working";
    t.progress = 40;
    t.error_code = "kept";
    t.input_json = R"({"a":1})";
    t.lease_owner = "w1";
    t.lease_expires_at = clock_.Now() + hours(1);
    t.next_poll_at = clock_.Now();
    Store(t);
  }
  // Moves the clock away from the seeding time, so completed_at can only match if the pause took
  // its own time.
  clock_.Advance(minutes(5));
  ASSERT_TRUE(PauseDepthCapturesAfterRestart(repo_));
  for (std::string id : {"queued", "running"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Column("status", id), "failed");
    EXPECT_EQ(Column("stage", id), "已暂停，等待手动继续");
    EXPECT_EQ(Column("error", id),
              "应用已重新启动，深度捕捉已暂停。请确认组件已安装，再点击重试继续。");
    EXPECT_EQ(Column("lease_owner", id), "");
    EXPECT_EQ(Column("lease_expires_at", id), "<null>");
    EXPECT_EQ(Column("next_poll_at", id), "<null>");
    EXPECT_EQ(Column("completed_at", id), FormatDbTime(clock_.Now()));
    // Progress and error_code are not in the pause's SET list and must survive it.
    EXPECT_EQ(Column("progress", id), "40");
    EXPECT_EQ(Column("error_code", id), "kept");
  }
  for (auto [id, status] : {std::pair{"done", "succeeded"}, std::pair{"other", "running"}}) {
    EXPECT_EQ(Column("status", id), status);
    EXPECT_EQ(Column("stage", id), "working");
    EXPECT_EQ(Column("lease_owner", id), "w1");
  }

  // No depth capture is queued or running any more, so the table could not show whether this call
  // wrote. The error is what tells that the cancelled context stopped it.
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  Status st = PauseDepthCapturesAfterRestart(repo_.WithContext(cancelled));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrCanceled));
}

// The pause at every start costs what is interrupted, not the history of
// depth captures that ended.
TEST_F(MediaRecoveryStoreTest, PauseDoesNotReadEndedDepthCaptures) {
  // Stored afresh in each round, because the pause of the round before turned the row into a
  // failed one.
  Task queued = Failed("queued", "depth_capture");
  queued.status = "queued";
  auto steps_beside = [&](int ended) {
    Exec("DELETE FROM tasks");
    Store(queued);
    // The recursive query counts from 1 to `ended`: with 10 it inserts ended-1 to ended-10, all
    // succeeded.
    Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(ended) +
         ") INSERT INTO tasks (id, user_id, type, status) SELECT 'ended-' || i, 'u1', "
         "'depth_capture', 'succeeded' FROM n");
    const int steps = Steps([&] { ASSERT_TRUE(PauseDepthCapturesAfterRestart(repo_)); });
    EXPECT_EQ(Column("status", "queued"), "failed") << ended << " ended";
    return steps;
  };
  // The counts must be equal, not just close. The update looks up 'queued' and 'running' in the
  // status index, and succeeded rows lie outside both ranges however many there are.
  const int few = steps_beside(10);
  EXPECT_GT(few, 0);
  EXPECT_EQ(steps_beside(2000), few);
}

TEST_F(MediaRecoveryStoreTest, ImageSelectionNeedsWorkDueTimeAndEvidence) {
  Task job = Failed("a-job", "zadavu_image");
  // The job id alone is evidence that a provider was reached. Several later tasks are copies of
  // this one, so each differs from a selected task only in the field it changes besides its id.
  job.image_job_id = "job-1";
  Store(job);
  Task later = job;
  later.id = "b-later";
  // Due in exactly one minute. The second selection runs at that very moment, which shows that a
  // poll time equal to now counts as due.
  later.next_poll_at = clock_.Now() + minutes(1);
  Store(later);
  Task nothing_sent = Failed("c-not-sent", "zadavu_image");
  Store(nothing_sent);
  // An attempt that was not sent is no evidence, so this task stays out.
  Attempt("ra-c", "c-not-sent", 2, 1, "not_sent");
  Task unknown = Failed("d-unknown", "zadavu_image");
  // This stage is enough by itself: the task has no attempt, job id or logged call.
  unknown.stage = "submission_unknown";
  Store(unknown);
  Task receipt = Failed("e-receipt", "zadavu_image");
  Store(receipt);
  CreateCall("e-receipt");
  Task foreign_receipt = Failed("f-foreign", "zadavu_image");
  Store(foreign_receipt);
  // The call was logged for u2 while the task belongs to u1, so it is no receipt.
  CreateCall("f-foreign", "u2");
  Task accepted = Failed("g-accepted", "zadavu_image");
  Store(accepted);
  // The later attempt decides: number 1 was not sent, but number 2 of the same run was accepted,
  // so the task is selected.
  Attempt("ra-g1", "g-accepted", 2, 1, "not_sent");
  Attempt("ra-g2", "g-accepted", 2, 2, "accepted");
  Task old_run = Failed("h-old-run", "zadavu_image");
  Store(old_run);
  // Accepted, but in run 1 while the task stands in run 2. Attempts of an older run do not count.
  Attempt("ra-h", "h-old-run", 1, 1, "accepted");
  Task upscale = job;
  upscale.id = "i-upscale";
  // An upscale is kept out of the image pass, whether its operation says so or, as in the next
  // task, its input does. The video selection takes the former, as its own test shows.
  upscale.operation = "media.upscale.x4";
  Store(upscale);
  Task upscale_input = job;
  upscale_input.id = "j-upscale-input";
  upscale_input.input_json = R"({"upscale":{"factor":2}})";
  Store(upscale_input);
  Task bad_json = job;
  bad_json.id = "k-bad-json";
  // Input that does not parse must neither fail the whole selection nor drop the task.
  bad_json.input_json = "{not json";
  Store(bad_json);

  EXPECT_EQ(
      Ids(FailedImagesForRecovery(repo_, "", 50)),
      (std::vector<std::string>{"a-job", "d-unknown", "e-receipt", "g-accepted", "k-bad-json"}));
  clock_.Advance(minutes(1));
  // `after_id` is exclusive, so a-job is not repeated. The limit of 2 then cuts the page after
  // d-unknown, and the tasks skipped between are the ones without evidence.
  auto after = Ids(FailedImagesForRecovery(repo_, "a-job", 2));
  EXPECT_EQ(after, (std::vector<std::string>{"b-later", "d-unknown"}));
}

// A failed image's receipt is looked up by its task: the steps of a page of
// failed images do not grow with the image creates other tasks logged.
TEST_F(MediaRecoveryStoreTest, ImageSelectionDoesNotReadEveryLoggedCreate) {
  // Twenty candidates with one receipt among them: the lookup has to be made for tasks that have
  // none as well.
  for (int i = 0; i < 20; ++i) Store(Failed(fmt::format("failed-{:02}", i), "zadavu_image"));
  CreateCall("failed-07");
  auto steps_beside = [&](int logged) {
    // Clears the creates of the round before but keeps the one real receipt, so the second round
    // holds exactly 2000 others.
    Exec("DELETE FROM api_call_logs WHERE task_id <> 'failed-07'");
    Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(logged) +
         ") INSERT INTO api_call_logs (id, user_id, task_id, capability, request_kind, method) "
         "SELECT 'other-' || i, 'u1', 'other-' || i, 'image', 'create', 'POST' FROM n");
    zolvex::Result<std::vector<Task>> page = std::vector<Task>{};
    const int steps = Steps([&] { page = FailedImagesForRecovery(repo_, "", 50); });
    // Checks the result too, so a low step count cannot come from a selection that finds nothing.
    EXPECT_EQ(Ids(page), std::vector<std::string>{"failed-07"}) << logged << " logged";
    return steps;
  };
  const int few = steps_beside(10);
  EXPECT_GT(few, 0);
  EXPECT_EQ(steps_beside(2000), few);
}

// An idle workspace with a year of concluded failures: the passes start
// from the tasks that still owe a recovery, so the steps of their
// selections do not grow with the concluded ones (an image or video that
// never reached a provider, a recovery that ended with its settlement
// closed, an unrecoverable image of no managed service).
TEST_F(MediaRecoveryStoreTest, SelectionsDoNotReadConcludedFailures) {
  // One image and one video that are still owed, each by its job id, so both selections have a row
  // to return in every round.
  Task image = Failed("owed-image", "zadavu_image");
  image.image_job_id = "job";
  Task video = Failed("owed-video", "zadavu_video");
  video.provider_request_id = "job";
  auto steps_beside = [&](int concluded) {
    Exec("DELETE FROM tasks");
    Store(image);
    Store(video);
    // The remainder of i by 6 picks one concluded kind: 0 and 3 are an image and a video without a
    // job id; 1 is an image that ended with no result; 2 is an unrecoverable image with settled
    // billing; 4 is an unrecoverable video; 5 is an upscale that ended with no result. A CASE
    // without ELSE gives NULL. With 12 rows there are two of each kind, with 3000 there are 500.
    Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(concluded) +
         ") INSERT INTO tasks (id, user_id, type, status, route_run, image_job_id, "
         "provider_request_id, recovery_outcome, nolt_billing_state, operation) SELECT 'done-' || "
         "i, 'u1', CASE WHEN i % 6 < 3 THEN 'zadavu_image' ELSE 'zadavu_video' END, 'failed', 2, "
         "CASE WHEN i % 6 IN (1, 2) THEN 'job' ELSE '' END, CASE WHEN i % 6 IN (4, 5) THEN 'job' "
         "ELSE '' END, CASE i % 6 WHEN 1 THEN 'no_result' WHEN 2 THEN 'unrecoverable' WHEN 4 THEN "
         "'unrecoverable' WHEN 5 THEN 'no_result' END, CASE WHEN i % 6 = 2 THEN 'settled' END, "
         "CASE WHEN i % 6 = 5 THEN 'media.upscale.x2' ELSE '' END FROM n");
    zolvex::Result<std::vector<Task>> images = std::vector<Task>{}, videos = images;
    // Counted in two calls because a count covers only the last statement. Both limits are above
    // the single owed row, so they do not cut the work short.
    const int steps = Steps([&] { images = FailedImagesForRecovery(repo_, "", 8); }) +
                      Steps([&] { videos = FailedVideosForRecovery(repo_, "", 4); });
    EXPECT_EQ(Ids(images), std::vector<std::string>{"owed-image"}) << concluded << " concluded";
    EXPECT_EQ(Ids(videos), std::vector<std::string>{"owed-video"}) << concluded << " concluded";
    return steps;
  };
  const int few = steps_beside(12);
  EXPECT_GT(few, 0);
  EXPECT_EQ(steps_beside(3000), few);
}

// The rows of the tasks that owe a recovery are worked out again by every
// write that changes what the passes' conditions read, on any of the four
// tables: after each step they are exactly the failed tasks those
// conditions hold for.
TEST_F(MediaRecoveryStoreTest, OwedRecoveriesFollowEveryWriteThatDecidesThem) {
  // The rows the triggers keep, as one sorted line of kind:id. COALESCE is needed because
  // group_concat over no rows gives NULL.
  auto owed = [&] {
    return Text(
        "SELECT COALESCE(group_concat(o, ' '), '') FROM (SELECT kind || ':' || task_id "
        "AS o FROM task_recovery_owed ORDER BY kind, task_id)");
  };
  // The same line worked out afresh from the conditions the passes use. Equality with `owed` means
  // that the triggers missed no write.
  auto held = [&] {
    return Text(
        "SELECT COALESCE(group_concat(o, ' '), '') FROM (SELECT o FROM (SELECT "
        "'failed_image:' || id AS o FROM tasks WHERE " +
        model::FailedImageRecoveryWork() +
        " UNION ALL SELECT 'failed_video:' || id FROM tasks WHERE " +
        model::FailedVideoRecoveryWork() + ") ORDER BY o)");
  };
  Store(Failed("img", "zadavu_image"));
  Store(Failed("vid", "zadavu_video"));
  Store(Failed("aud", "zadavu_audio"));
  // `owed` is the whole expected line after the write, not just what the step added.
  struct Step {
    const char* name;
    std::function<void()> write;
    std::string owed;
  };
  // The steps build on one another, so their order matters. For example, ra-1 is accepted in run 2
  // and makes the image owed; ra-2, a later refused attempt, ends that; deleting ra-2 brings it
  // back; moving ra-1 to run 1 ends it again, as the task is in run 2.
  const std::vector<Step> steps = {
      {"nothing reached a provider", [] {}, ""},
      {"an image create logged", [&] { CreateCall("img"); }, "failed_image:img"},
      {"its log removed", [&] { Exec("DELETE FROM api_call_logs WHERE task_id = 'img'"); }, ""},
      {"an accepted attempt of the run", [&] { Attempt("ra-1", "img", 2, 1, "accepted"); },
       "failed_image:img"},
      {"a later attempt refused", [&] { Attempt("ra-2", "img", 2, 2, "rejected_no_job"); }, ""},
      {"that attempt removed", [&] { Exec("DELETE FROM route_attempts WHERE id = 'ra-2'"); },
       "failed_image:img"},
      {"the attempt moved to an older run",
       [&] { Exec("UPDATE route_attempts SET route_run = 1 WHERE id = 'ra-1'"); }, ""},
      {"the task's job id stored",
       [&] { ASSERT_TRUE(UpdateTaskImageJobID(repo_, "img", "job-1")); }, "failed_image:img"},
      {"concluded with its settlement closed",
       [&] {
         // A fresh task with the same lease and run, so the guard matches. Its job id and billing
         // state are unset, and the finish leaves those columns alone: job-1 from the step before
         // stays stored, and it is the outcome that ends the debt.
         Task t = Failed("img", "zadavu_image");
         ASSERT_TRUE(FinishFailedImageRecovery(repo_, t, "unrecoverable", std::nullopt));
       },
       ""},
      {"its billing still reserved",
       [&] { ASSERT_TRUE(UpdateTaskNoltImageSettlement(repo_, "img", "reserved", std::nullopt)); },
       "failed_image:img"},
      {"its billing settled",
       [&] { ASSERT_TRUE(UpdateTaskNoltImageSettlement(repo_, "img", "settled", std::nullopt)); },
       ""},
      {"a managed query kept for the unrecoverable image",
       [&] { Submission("ra-1", "img", "enc:v1:q"); }, "failed_image:img"},
      {"the query dropped",
       [&] { Exec("UPDATE image_submissions SET query_cipher = '' WHERE task_id = 'img'"); }, ""},
      {"a video's provider request logged",
       [&] {
         // The provider's request id is only in the log here; the task's own column stays empty.
         Exec(
             "INSERT INTO api_call_logs (id, user_id, task_id, capability, request_kind, "
             "method, provider_request_id) VALUES ('v1', 'u1', 'vid', 'video', 'create', "
             "'POST', 'p1')");
       },
       "failed_video:vid"},
      {"the video sent back to the queue",
       [&] { Exec("UPDATE tasks SET status = 'queued' WHERE id = 'vid'"); }, ""},
      {"and failed again", [&] { Exec("UPDATE tasks SET status = 'failed' WHERE id = 'vid'"); },
       "failed_video:vid"},
      {"a managed audio sent with its query",
       [&] {
         // The attempt is in run 2 like the task, which is why the next step, moving the task to
         // run 3, ends the debt without touching either row.
         Attempt("ra-a", "aud", 2, 1, "accepted");
         Submission("ra-a", "aud", "enc:v1:q", 1);
       },
       "failed_video:aud failed_video:vid"},
      {"the audio's next run begun",
       [&] { Exec("UPDATE tasks SET route_run = 3 WHERE id = 'aud'"); }, "failed_video:vid"},
      {"the video deleted", [&] { Exec("DELETE FROM tasks WHERE id = 'vid'"); }, ""},
  };
  // The literal shows that the conditions mean what they should, and `held` shows that the stored
  // rows follow them. Checks are non-fatal, so later steps still run.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    EXPECT_EQ(owed(), step.owed);
    EXPECT_EQ(owed(), held());
  }
}

TEST_F(MediaRecoveryStoreTest, ImageOutcomeAndSettlementDecideWhetherWorkRemains) {
  struct Case {
    const char* name;
    std::optional<std::string> outcome, billing;
    std::string input;
    bool zolvex_route, query_cipher, selected;
  };
  // Every task gets a job id, so evidence is never the question. An unrecoverable image with
  // settled billing is worth another pass only with a managed route, a credential or a kept query,
  // and the last case shows that a credential does not reopen another outcome. Billing is trimmed
  // and compared without case: " Precharged " is open, blank is open too, but NULL is closed.
  const std::vector<Case> cases = {
      {"settled unrecoverable", "unrecoverable", "settled", "", false, false, false},
      {"managed route", "unrecoverable", "settled", "", true, false, true},
      {"credential", "unrecoverable", "settled", R"({"credentialRef":"x"})", false, false, true},
      {"query cipher", "unrecoverable", "settled", "", false, true, true},
      {"blank billing is open", "done", "", "", false, false, true},
      {"precharged is open", "done", " Precharged ", "", false, false, true},
      {"null billing is closed", "done", std::nullopt, "", false, false, false},
      {"other outcome", "recovered", "settled", R"({"credentialRef":"x"})", false, false, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Task t = Failed(fmt::format("t{}", i), "zadavu_image");
    t.image_job_id = "job";
    t.recovery_outcome = c.outcome;
    t.nolt_billing_state = c.billing;
    t.input_json = c.input;
    Store(t);
    // The attempt is marked as not sent, so it is the channel that makes the difference and not
    // the dispatch state.
    if (c.zolvex_route) Attempt("ra" + t.id, t.id, 2, 1, "not_sent", "zolvex");
    // No attempt has this id, so the kept query must count through its task id.
    if (c.query_cipher) Submission("s" + t.id, t.id, "enc:v1:q");
  }
  auto ids = Ids(FailedImagesForRecovery(repo_, "", 50));
  // Looked up one by one, so that a failure names its case.
  for (size_t i = 0; i < cases.size(); ++i) {
    bool found = std::find(ids.begin(), ids.end(), fmt::format("t{}", i)) != ids.end();
    EXPECT_EQ(found, cases[i].selected) << cases[i].name;
  }
}

TEST_F(MediaRecoveryStoreTest, VideoSelectionCoversVideoLikeTasksWithEvidence) {
  Task video = Failed("a-video", "zadavu_video");
  video.provider_request_id = "job";
  Store(video);
  // Taken by its type, though that is not the plain video type.
  Task typed = Failed("b-video-x", "video_extend");
  typed.stage = "submission_unknown";
  Store(typed);
  // Stored with an image type, yet the operation puts it in the video pass.
  Task upscale = Failed("c-upscale", "zadavu_image");
  upscale.operation = "media.upscale.x2";
  upscale.provider_request_id = "job";
  Store(upscale);
  Task audio = Failed("d-audio", "zadavu_audio");
  Store(audio);
  // Audio is selected here through an accepted attempt and a sent submission with its query. The
  // next task shows that a provider request id alone, enough for a video, is not enough for audio.
  Attempt("ra-d", "d-audio", 2, 1, "accepted");
  Submission("ra-d", "d-audio", "enc:v1:q", 1);
  Task audio_plain = Failed("e-audio-plain", "zadavu_audio");
  audio_plain.provider_request_id = "job";
  Store(audio_plain);
  Task logged = Failed("f-logged", "zadavu_video");
  Store(logged);
  // A poll is enough as long as it carries the provider's request id; no create call is needed.
  Exec(
      "INSERT INTO api_call_logs (id, user_id, task_id, capability, request_kind, method, "
      "provider_request_id) VALUES ('l1', 'u1', 'f-logged', 'video', 'poll', 'GET', 'job')");
  // Left out: for a video an accepted attempt alone is not evidence, while for an image it is.
  Task accepted_only = Failed("g-accepted", "zadavu_video");
  Store(accepted_only);
  Attempt("ra-g", "g-accepted", 2, 1, "accepted");
  Task unrecoverable = video;
  unrecoverable.id = "h-unrecoverable";
  unrecoverable.recovery_outcome = "unrecoverable";
  // Unlike for an image, a credential does not reopen an unrecoverable video.
  unrecoverable.input_json = R"({"credentialRef":"x"})";
  Store(unrecoverable);
  Task pending_usage = unrecoverable;
  pending_usage.id = "i-pending-usage";
  // An open usage state keeps the otherwise concluded task in the pass. The capital letter shows
  // that case is ignored.
  pending_usage.nolt_usage_state = "Pending";
  Store(pending_usage);

  EXPECT_EQ(Ids(FailedVideosForRecovery(repo_, "", 50)),
            (std::vector<std::string>{"a-video", "b-video-x", "c-upscale", "d-audio", "f-logged",
                                      "i-pending-usage"}));
}

TEST_F(MediaRecoveryStoreTest, FinishIsGuardedByLeaseAndRouteRun) {
  Task t = Failed("t1", "zadavu_image");
  t.nolt_reconcile_deadline = "2026-12-16";
  Store(t);
  // The row is in run 2, so an update asking for run 3 changes no row, and the finish reports that
  // as a changed state.
  Task moved = t;
  moved.route_run = 3;
  Status st = FinishFailedImageRecovery(repo_, moved, "recovered", std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrTaskStateChanged));
  Task other_lease = t;
  other_lease.lease_owner = "manual-recovery:other";
  EXPECT_FALSE(FinishFailedVideoRecovery(repo_, other_lease, "recovered", std::nullopt));
  // Both refused finishes must have left the row as it was.
  EXPECT_EQ(Column("recovery_outcome", "t1"), "<null>");

  Task done = t;
  done.image_job_id = "  job-9 ";
  // Stored as given, capital included, while the job id is trimmed. The settlement writes tested
  // below lower the case as well.
  done.nolt_billing_state = "Settled";
  // No deadline together with a billing state that is not blank clears the stored one. Without a
  // billing state the old deadline would stay.
  done.nolt_reconcile_deadline.reset();
  const TimePoint next = clock_.Now() + hours(2);
  ASSERT_TRUE(FinishFailedImageRecovery(repo_, done, "unrecoverable", next));
  EXPECT_EQ(Column("recovery_outcome", "t1"), "unrecoverable");
  EXPECT_EQ(Column("next_poll_at", "t1"), FormatDbTime(next));
  EXPECT_EQ(Column("image_job_id", "t1"), "job-9");
  EXPECT_EQ(Column("nolt_billing_state", "t1"), "Settled");
  EXPECT_EQ(Column("nolt_reconcile_deadline", "t1"), "<null>");
}

TEST_F(MediaRecoveryStoreTest, VideoFinishClearsTheDeadlineOnlyForAClosedUsage) {
  struct Case {
    std::optional<std::string> usage;
    std::string deadline_after;
  };
  // " Pending " is trimmed and lowered to an open state, so the deadline stays. An empty string is
  // a given state that is not open, so it clears the deadline, while an absent state leaves it
  // alone.
  const std::vector<Case> cases = {{" Pending ", "d0"},
                                   {"reserved", "d0"},
                                   {"settled", "<null>"},
                                   {"", "<null>"},
                                   {std::nullopt, "d0"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    Task t = Failed(fmt::format("t{}", i), "zadavu_video");
    // Stored with the row and then reset in memory, so the finish has no deadline to write and
    // must decide what becomes of d0.
    t.nolt_reconcile_deadline = "d0";
    Store(t);
    t.nolt_usage_state = cases[i].usage;
    t.nolt_reconcile_deadline.reset();
    t.provider_request_id = "job";
    ASSERT_TRUE(FinishFailedVideoRecovery(repo_, t, std::nullopt, std::nullopt));
    EXPECT_EQ(Column("nolt_reconcile_deadline", t.id), cases[i].deadline_after) << i;
    EXPECT_EQ(Column("provider_request_id", t.id), "job");
  }
}

TEST_F(MediaRecoveryStoreTest, SettlementAndJobIdWrites) {
  Task t = Failed("t1", "zadavu_image");
  t.nolt_reconcile_deadline = "d0";
  Store(t);
  // For images each state that is not blank clears the deadline when none is given, even an open
  // one such as reserved.
  ASSERT_TRUE(UpdateTaskNoltImageSettlement(repo_, "t1", " Reserved ", std::nullopt));
  EXPECT_EQ(Column("nolt_billing_state", "t1"), "reserved");
  EXPECT_EQ(Column("nolt_reconcile_deadline", "t1"), "<null>");
  ASSERT_TRUE(UpdateTaskNoltImageSettlement(repo_, "t1", "reserved", " d1 "));
  EXPECT_EQ(Column("nolt_reconcile_deadline", "t1"), "d1");
  // A blank deadline is an order to clear it and is written as NULL; an absent state leaves the
  // billing column alone.
  ASSERT_TRUE(UpdateTaskNoltImageSettlement(repo_, "t1", std::nullopt, "   "));
  EXPECT_EQ(Column("nolt_reconcile_deadline", "t1"), "<null>");
  EXPECT_EQ(Column("nolt_billing_state", "t1"), "reserved");

  ASSERT_TRUE(UpdateTaskNoltImageSettlement(repo_, "t1", std::nullopt, "d2"));
  // For videos, unlike images, an open state keeps the deadline; only the closed state two lines
  // down clears it.
  ASSERT_TRUE(UpdateTaskNoltVideoSettlement(repo_, "t1", "pending", std::nullopt));
  EXPECT_EQ(Column("nolt_reconcile_deadline", "t1"), "d2");
  ASSERT_TRUE(UpdateTaskNoltVideoSettlement(repo_, "t1", "settled", std::nullopt));
  EXPECT_EQ(Column("nolt_reconcile_deadline", "t1"), "<null>");

  // Each write sets updated_at, and the clock is moved before the calls, so an unchanged value
  // proves that none of the three wrote.
  const std::string before = Column("updated_at", "t1");
  clock_.Advance(minutes(1));
  ASSERT_TRUE(UpdateTaskNoltVideoSettlement(repo_, " ", "settled", "x"));
  ASSERT_TRUE(UpdateTaskNoltImageSettlement(repo_, "t1", std::nullopt, std::nullopt));
  ASSERT_TRUE(UpdateTaskImageJobID(repo_, "t1", "  "));
  EXPECT_EQ(Column("updated_at", "t1"), before);
  ASSERT_TRUE(UpdateTaskImageJobID(repo_, " t1 ", " job-2 "));
  EXPECT_EQ(Column("image_job_id", "t1"), "job-2");
  // An update that matches no row is still a success, because these writes do not look at the
  // number of changed rows.
  ASSERT_TRUE(UpdateTaskImageJobID(repo_, "missing", "job"));
}

TEST_F(MediaRecoveryStoreTest, ResetBackoffTouchesOnlyTheUsersFailedTask) {
  Task t = Failed("t1", "zadavu_image");
  t.next_poll_at = clock_.Now() + hours(1);
  Store(t);
  Task running = t;
  running.id = "t2";
  running.status = "running";
  Store(running);
  // Another user's id and then a task that is not failed: both calls succeed but match no row, so
  // the poll times stay.
  ASSERT_TRUE(ResetTaskRecoveryBackoff(repo_, "u2", "t1"));
  EXPECT_NE(Column("next_poll_at", "t1"), "<null>");
  ASSERT_TRUE(ResetTaskRecoveryBackoff(repo_, "u1", "t2"));
  EXPECT_NE(Column("next_poll_at", "t2"), "<null>");
  ASSERT_TRUE(ResetTaskRecoveryBackoff(repo_, "u1", "t1"));
  EXPECT_EQ(Column("next_poll_at", "t1"), "<null>");
}

// The work of reading one task's evidence does not grow with the image
// requests the workspace made for other tasks: SQLite's virtual machine
// steps are counted through its progress handler while it reads.
TEST_F(MediaRecoveryStoreTest, EvidenceReadsOnlyTheListedTasksCalls) {
  Store(Failed("t1", "zadavu_image"));
  CreateCall("t1");
  auto steps = [&] {
    int64_t n = 0;
    {
      auto session = db_->Acquire();
      EXPECT_TRUE(session);
      // With an interval of 1 the handler is called for each virtual machine step. It must return
      // 0, as any other value would interrupt the statement.
      sqlite3_progress_handler(
          session->native(), 1,
          [](void* count) {
            ++*static_cast<int64_t*>(count);
            return 0;
          },
          &n);
    }
    auto ev = ImageRecoveryEvidence(repo_, {"t1"});
    EXPECT_TRUE(ev && ev->contains("t1") && ev->at("t1").has_receipt);
    auto session = db_->Acquire();
    EXPECT_TRUE(session);
    // The handler points at the local `n` and has to be removed before the lambda returns.
    sqlite3_progress_handler(session->native(), 0, nullptr, nullptr);
    return n;
  };
  const int64_t alone = steps();
  for (int i = 0; i < 500; ++i) {
    Store(Failed("other-" + std::to_string(i), "zadavu_image"));
    CreateCall("other-" + std::to_string(i));
  }
  const int64_t among = steps();
  EXPECT_GT(alone, 0);
  // A walk of the other calls would take thousands of steps more.
  EXPECT_LT(among, alone + 200) << "alone " << alone << ", among 500 others " << among;
}

TEST_F(MediaRecoveryStoreTest, EvidenceReportsTheLatestAttemptItsSubmissionAndReceipts) {
  // An empty list returns before the repository is touched, so even one without a database gives a
  // result.
  auto empty = ImageRecoveryEvidence(Repository{}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  Store(Failed("t1", "zadavu_image"));
  Store(Failed("t2", "zadavu_image"));
  Store(Failed("t3", "zadavu_image"));
  // Run 1 has the higher attempt number, 5 against 1, yet "new" must win because the run is
  // compared first.
  Attempt("old", "t1", 1, 5, "accepted");
  Attempt("new", "t1", 2, 1, "submission_unknown");
  // Belongs to the older attempt, so t1 must report no submission: evidence of one attempt is not
  // lent to another.
  Submission("old", "t1");
  Attempt("only", "t2", 2, 1, "accepted");
  Submission("only", "t2", "", 1, true);
  CreateCall("t3");
  CreateCall("t2", "u2");  // another user's call is no receipt

  // t4 was never stored. It comes back from the query with neither attempt nor receipt and so gets
  // no entry, which leaves three.
  auto ev = ImageRecoveryEvidence(repo_, {"t1", "t2", "t3", "t4"});
  ASSERT_TRUE(ev) << ev.error().Text();
  ASSERT_EQ(ev->size(), 3u);
  const auto& t1 = ev->at("t1");
  ASSERT_TRUE(t1.attempt);
  EXPECT_EQ(t1.attempt->id, "new");
  EXPECT_EQ(t1.attempt->dispatch_state, "submission_unknown");
  EXPECT_EQ(t1.attempt->started_at, clock_.Now());
  EXPECT_FALSE(t1.submission);
  EXPECT_FALSE(t1.has_receipt);
  const auto& t2 = ev->at("t2");
  ASSERT_TRUE(t2.submission);
  EXPECT_TRUE(t2.submission->response_accepted);
  EXPECT_FALSE(t2.has_receipt);
  // A receipt alone is enough for an entry, with the attempt left unset.
  const auto& t3 = ev->at("t3");
  EXPECT_FALSE(t3.attempt);
  EXPECT_TRUE(t3.has_receipt);

  EXPECT_TRUE(EvidenceReadable(repo_));
  EXPECT_FALSE(EvidenceReadable(Repository{}));
  // A missing table makes the probe's query fail, which is reported as unreadable and not as an
  // absence of evidence.
  Exec("DROP TABLE image_submissions");
  EXPECT_FALSE(EvidenceReadable(repo_));
}

// The latest attempt is the highest run, then the highest number in it;
// only attempts stored without a run or a number can tie, and of those the
// smallest id is the latest.
TEST_F(MediaRecoveryStoreTest, TheLatestAttemptIsOrderedByRunNumberAndThenId) {
  struct Case {
    std::string name;
    // id, run, number (0 for none).
    std::vector<std::tuple<std::string, int, int>> attempts;
    std::string want;
  };
  // SQLite sorts NULL below every number, so in descending order it comes last: in the first case
  // b with number 1 beats c without one, though both are in run 2. In the fourth case no attempt
  // has a run, y and z share number 2, and the smaller id y wins.
  const std::vector<Case> cases = {
      {"the highest run", {{"a", 1, 9}, {"b", 2, 1}, {"c", 2, 0}}, "b"},
      {"the highest number in it", {{"a", 3, 1}, {"b", 3, 2}, {"c", 2, 7}}, "b"},
      {"ties without a number: the smallest id", {{"a", 3, 0}, {"b", 3, 0}, {"c", 2, 9}}, "a"},
      {"ties without a run: the smallest id", {{"x", 0, 1}, {"y", 0, 2}, {"z", 0, 2}}, "y"},
      {"a number above none", {{"q", 0, 0}, {"p", 0, 1}}, "p"},
      {"one attempt without either", {{"only", 0, 0}}, "only"},
  };
  std::vector<std::string> ids;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string task = "t" + std::to_string(i);
    Store(Failed(task, "zadavu_image"));
    for (const auto& [id, run, number] : cases[i].attempts) {
      // The task id in front keeps attempt ids distinct across the cases without changing their
      // order within one task.
      Attempt(task + "-" + id, task, run, number, "accepted");
      // Each 0 becomes NULL before the next attempt is inserted. Two attempts stored as run 3,
      // number 0 would break the unique index, while NULLs do not collide in it.
      if (run == 0)
        Exec("UPDATE route_attempts SET route_run = NULL WHERE id = ?", {task + "-" + id});
      if (number == 0) {
        Exec("UPDATE route_attempts SET attempt_number = NULL WHERE id = ?", {task + "-" + id});
      }
    }
    ids.push_back(task);
  }
  // All cases are read in one query, so this also checks that each task gets its own latest
  // attempt.
  auto ev = ImageRecoveryEvidence(repo_, ids);
  ASSERT_TRUE(ev) << ev.error().Text();
  for (size_t i = 0; i < cases.size(); ++i) {
    auto found = ev->find(ids[i]);
    ASSERT_TRUE(found != ev->end() && found->second.attempt) << cases[i].name;
    EXPECT_EQ(found->second.attempt->id, ids[i] + "-" + cases[i].want) << cases[i].name;
  }
}

}  // namespace
}  // namespace zolvex::repository
