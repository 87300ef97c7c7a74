/*
 * Tests ContinuationPass and TurnOutputs against the test store. The pass reads 20 real rows
 * through the ledger, while claims are faked and jobs are queued until RunJobs, so a test can look
 * at the cursor and the ids in flight between the two steps. The second fixture stores a turn, its
 * receipts, render tasks and archives, and checks which of them come out as the turn's outputs.
 */
#include "agents/assistantturns/continuation_pass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agents/assistantturns/error.h"
#include "agents/assistantturns/ledger.h"
#include "agents/assistantturns/turn_outputs.h"
#include "base/kernel/json.h"
#include "store/model/resource_records.h"
#include "store/repository/core/test_store.h"
#include "store/repository/tasks/task_rows.h"

namespace zolvex::assistantturns {
namespace {

// Pads to three digits so that text order is number order: 9 gives "c009", which sorts before
// "c010". `i` must lie between 0 and 999, since a longer number would make the padding count wrap.
std::string PendingID(int i) {
  std::string s = std::to_string(i);
  return "c" + std::string(3 - s.size(), '0') + s;
}

// Waiting continuations in a real workspace database, read by the ledger;
// claims and submissions are counted and held until the test lets them go.
class ContinuationPassTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    repository::StoreTest::SetUp();
    ledger_ = std::make_unique<Service>(
        ServiceOptions{std::shared_ptr<Store>(NewRepositoryStore(repo_)), &clock_, {}});
    // Twenty rows are more than one scan of 16, so the tests meet both a full page and a short
    // one.
    for (int i = 0; i < 20; ++i) {
      model::AssistantContinuation c;
      c.id = PendingID(i);
      c.user_id = "u1";
      c.zadavu_id = "z1";
      c.turn_id = c.id;
      c.state = "waiting";
      c.created_at = c.updated_at = clock_.Now();
      ASSERT_TRUE(sqldb::Insert(*db_, c));
    }
    ContinuationPassPorts ports;
    ports.pending = [this](const std::string& after, int limit) {
      return ledger_->PendingContinuations(after, limit);
    };
    // The stored row is not changed, so it stays waiting and a later scan can return it again.
    // What keeps a pass from repeating ids is therefore the cursor and the in-flight set alone.
    ports.claim = [this](const std::string&, const std::string& id) -> Result<ContinuationView> {
      ++claims_;
      ContinuationView v;
      v.row.id = id;
      // The first id comes back already done, which makes it count as a claim but not as a
      // submission.
      v.row.state = id == PendingID(0) ? "done" : "claimed";
      return v;
    };
    // The worker takes each job; the test decides when they run.
    ports.run_task = [this](std::function<void()> job) {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      ++started_;
      return true;
    };
    ports.log = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
    // The submitter of the moment: none until a test gives one.
    ports.submitter = [this] {
      std::lock_guard lock(mu_);
      return submitter_;
    };
    pass_ = std::make_unique<ContinuationPass>(std::move(ports));
  }
  // Runs the jobs taken so far, each on a thread of its own, and waits
  // for them.
  void SetSubmitter(ContinuationSubmitter submitter) {
    std::lock_guard lock(mu_);
    submitter_ = std::move(submitter);
  }
  // The queue is swapped out under the lock and run without it, as the jobs may need mu_
  // themselves. The jthreads join when the vector is destroyed, so the jobs have finished when
  // this returns.
  void RunJobs() {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lock(mu_);
      jobs.swap(jobs_);
    }
    std::vector<std::jthread> threads;
    for (auto& job : jobs) threads.emplace_back(std::move(job));
  }

  std::unique_ptr<Service> ledger_;
  std::unique_ptr<ContinuationPass> pass_;
  ContinuationSubmitter submitter_;  // guarded by mu_
  std::atomic<int> claims_{0};
  std::atomic<int> submitted_{0};
  std::mutex mu_;
  std::vector<std::function<void()>> jobs_;
  int started_ = 0;
  std::vector<std::string> lines_;
};

TEST_F(ContinuationPassTest, WithoutASubmitterNothingIsClaimed) {
  // Nothing to submit to, as before the agent host is there or after it
  // went.
  pass_->Run(Context::Background());
  EXPECT_EQ(pass_->InFlight(), 0u);
  EXPECT_EQ(pass_->Cursor(), "");
  // The 20 rows are waiting, so zero claims shows that the pass stopped early and not that it
  // found nothing.
  EXPECT_EQ(claims_.load(), 0);
}

TEST_F(ContinuationPassTest, FourHandlersAtATimeInIdOrder) {
  SetSubmitter([this](const Context&, const ContinuationView&) {
    ++submitted_;
    return Ok();
  });
  pass_->Run(Context::Background());
  EXPECT_EQ(pass_->InFlight(), 4u);
  EXPECT_EQ(pass_->Cursor(), PendingID(3));
  // While the four run, later passes start nothing.
  pass_->Run(Context::Background());
  pass_->Run(Context::Background());
  // With c000 to c003 still in flight, both later passes stop at c004, so nothing is started and
  // the cursor stays at c003.
  EXPECT_EQ(started_, 4);
  RunJobs();
  EXPECT_EQ(pass_->InFlight(), 0u);
  EXPECT_EQ(claims_.load(), 4);
  // The "done" one is not handed on.
  EXPECT_EQ(submitted_.load(), 3);
  pass_->Run(Context::Background());
  // The four places are free again, and the scan goes on after c003 with c004 to c007: 4 + 4 jobs.
  EXPECT_EQ(started_, 8);
  EXPECT_EQ(pass_->Cursor(), PendingID(7));
}

TEST_F(ContinuationPassTest, AShortListWalkedToItsEndResetsTheCursor) {
  SetSubmitter([](const Context&, const ContinuationView&) { return Ok(); });
  // 4 + 4 + 4 + 4 reach the 16th; the fifth pass reads the last 4 after it,
  // fewer than 16, walks them to the end and starts again from the lowest.
  for (int i = 0; i < 4; ++i) {
    pass_->Run(Context::Background());
    RunJobs();
  }
  EXPECT_EQ(pass_->Cursor(), PendingID(15));
  pass_->Run(Context::Background());
  EXPECT_EQ(pass_->Cursor(), "");
  // The fifth pass queued its four jobs but has not run them; running them brings the claims from
  // 16 to 20.
  RunJobs();
  EXPECT_EQ(claims_.load(), 20);
  pass_->Run(Context::Background());
  // After the reset the rows are read from the start, and c000 to c003 are taken a second time
  // because the faked claim left them waiting.
  EXPECT_EQ(pass_->Cursor(), PendingID(3));
}

TEST_F(ContinuationPassTest, ClaimAndSubmitFailuresAreLoggedByKindOnly) {
  // claim and run_task stay unset, which works because a failed scan returns before either is
  // called. A submitter is needed, or the pass would return before scanning.
  ContinuationPassPorts ports;
  ports.pending = [](const std::string&, int) -> Result<std::vector<ContinuationView>> {
    // The text holds a path so that the exact comparison below proves it does not reach the log.
    return Fail("disk said no at /home/me");
  };
  std::vector<std::string> lines;
  ports.log = [&](const std::string& line) { lines.push_back(line); };
  ports.submitter = [] {
    return ContinuationSubmitter([](const Context&, const ContinuationView&) { return Ok(); });
  };
  ContinuationPass failing(std::move(ports));
  failing.Run(Context::Background());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "assistant continuation scan deferred: error_type=zolvex::Error");
}

}  // namespace
}  // namespace zolvex::assistantturns

namespace zolvex::assistantturns {
namespace {

// Both canvases belong to u1, but the turn belongs to z1, which lets a test ask for the same turn
// on the wrong canvas.
class TurnOutputsTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    repository::StoreTest::SetUp();
    ledger_ = std::make_unique<Service>(
        ServiceOptions{std::shared_ptr<Store>(NewRepositoryStore(repo_)), &clock_, {}});
    for (const char* id : {"z1", "z2"}) {
      model::ZadavuProject canvas;
      canvas.id = id;
      canvas.user_id = "u1";
      canvas.title = id;
      canvas.payload_json = R"({"nodes":[],"revision":1})";
      ASSERT_TRUE(repository::Create(repo_, canvas));
    }
    Record turn;
    turn.turn_id = "ab";
    turn.user_id = "u1";
    turn.zadavu_id = "z1";
    turn.state = "open";
    auto row = RecordToModel(clock_.Now(), turn);
    ASSERT_TRUE(row);
    ASSERT_TRUE(*NewRepositoryStore(repo_)->Insert(nullptr, *row));
  }
  // The clock moves on one second for each receipt, so creation times are distinct and follow the
  // order of the calls.
  void Receipt(std::string op_id, std::string op, std::string result) {
    model::AgentOpRecord r;
    r.user_id = "u1";
    r.op_id = std::move(op_id);
    r.op = std::move(op);
    r.status = "succeeded";
    r.result_json = std::move(result);
    r.turn_id = "ab";
    clock_.Advance(std::chrono::seconds(1));
    r.created_at = r.updated_at = clock_.Now();
    ASSERT_TRUE(sqldb::Insert(*db_, r));
  }
  // `client_op` ties the task to the operation that started it; its prefix takes part in the
  // match, so tests pass it whole.
  void RenderTask(std::string id, std::string canvas, std::string client_op) {
    model::Task t;
    t.id = std::move(id);
    t.user_id = "u1";
    t.type = "timeline_render";
    t.provider = "local";
    t.status = "succeeded";
    t.project_id = std::move(canvas);
    t.client_operation_id = std::move(client_op);
    t.created_at = t.updated_at = clock_.Now();
    ASSERT_TRUE(repository::Create(repo_, t));
  }
  // `key` carries the id of the exporting operation, and the default type is the one an archive
  // must have to be listed.
  void Archive(std::string id, std::string key, std::string mime = "application/zip") {
    model::Resource r;
    r.id = std::move(id);
    r.user_id = "u1";
    r.kind = "file";
    r.status = "ready";
    r.mime_type = std::move(mime);
    r.upload_key = std::move(key);
    r.created_at = r.updated_at = clock_.Now();
    ASSERT_TRUE(repository::Create(repo_, r));
  }

  std::unique_ptr<Service> ledger_;
};

// Two of the six receipts yield an output. op-r1 matches t1's client operation id, and op-r1b
// names the same task, so it adds nothing. t2's id has the prefix "render:" instead of
// "assistant-render:". op-x1 agrees with its archive, op-x2 names res-2 while the archive under
// its key is res-other, and res-3 is plain text.
TEST_F(TurnOutputsTest, RendersThenArchivesThatStillMatch) {
  RenderTask("t1", "z1", "assistant-render:op-r1");
  RenderTask("t2", "z1", "render:op-r2");
  Receipt("op-r1", "zadavu.timeline.render",
          R"({"taskId":"t1","zadavuId":"z1","sourceRevision":4})");
  Receipt("op-r1b", "zadavu.timeline.render", R"({"taskId":"t1","zadavuId":"z1"})");
  Receipt("op-r2", "zadavu.timeline.render", R"({"taskId":"t2","zadavuId":"z1"})");
  Archive("res-1", "project-export:op-x1");
  Archive("res-other", "project-export:op-x2");
  Archive("res-3", "project-export:op-x3", "text/plain");
  Receipt("op-x1", "zadavu.project.export",
          R"({"zadavuId":"z1","resourceId":"res-1","fileName":"a.zip","sourceRevision":5})");
  Receipt("op-x2", "zadavu.project.export",
          R"({"zadavuId":"z1","resourceId":"res-2","fileName":"b.zip"})");
  Receipt("op-x3", "zadavu.project.export",
          R"({"zadavuId":"z1","resourceId":"res-3","fileName":"c.zip"})");
  auto outputs = TurnOutputs(*ledger_, repo_, "u1", "z1", "ab");
  ASSERT_TRUE(outputs) << outputs.error().Text();
  ASSERT_EQ(outputs->size(), 2u);
  EXPECT_EQ((*outputs)[0], (TurnOutput{"t1", "video", 4, "", ""}));
  EXPECT_EQ((*outputs)[1], (TurnOutput{"", "project", 5, "res-1", "a.zip"}));
  // The render leaves out its empty resource id and file name, while the project keeps "taskId"
  // even though it is empty.
  EXPECT_EQ(WriteJson(TurnOutputsToJson(*outputs)),
            R"([{"taskId":"t1","kind":"video","sourceRevision":4},)"
            R"({"taskId":"","kind":"project","sourceRevision":5,"resourceId":"res-1",)"
            R"("fileName":"a.zip"}])");
  // The turn exists, but on z1; asking for it on z2 gives an empty list and no error.
  auto none = TurnOutputs(*ledger_, repo_, "u1", "z2", "ab");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace zolvex::assistantturns
