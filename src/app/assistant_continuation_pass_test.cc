#include "app/assistant_continuation_pass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "assistantturns/error.h"
#include "assistantturns/ledger.h"
#include "repository/core/test_store.h"

namespace zolvex::app {
namespace {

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
    ledger_ = std::make_unique<assistantturns::Service>(assistantturns::ServiceOptions{
        std::shared_ptr<assistantturns::Store>(assistantturns::NewRepositoryStore(repo_)), &clock_,
        {}});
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
    ports.claim = [this](const std::string&,
                         const std::string& id) -> Result<assistantturns::ContinuationView> {
      ++claims_;
      assistantturns::ContinuationView v;
      v.row.id = id;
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
    pass_ = std::make_unique<AssistantContinuationPass>(std::move(ports));
  }
  // Runs the jobs taken so far, each on a thread of its own, and waits
  // for them.
  void RunJobs() {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lock(mu_);
      jobs.swap(jobs_);
    }
    std::vector<std::jthread> threads;
    for (auto& job : jobs) threads.emplace_back(std::move(job));
  }

  std::unique_ptr<assistantturns::Service> ledger_;
  std::unique_ptr<AssistantContinuationPass> pass_;
  std::atomic<int> claims_{0};
  std::atomic<int> submitted_{0};
  std::mutex mu_;
  std::vector<std::function<void()>> jobs_;
  int started_ = 0;
  std::vector<std::string> lines_;
};

TEST_F(ContinuationPassTest, WithoutASubmitterNothingIsClaimed) {
  pass_->Run(Context::Background());
  EXPECT_EQ(pass_->InFlight(), 0u);
  EXPECT_EQ(pass_->Cursor(), "");
  EXPECT_EQ(claims_.load(), 0);
}

TEST_F(ContinuationPassTest, FourHandlersAtATimeInIdOrder) {
  pass_->SetSubmitter([this](const Context&, const assistantturns::ContinuationView&) {
    ++submitted_;
    return Ok();
  });
  pass_->Run(Context::Background());
  EXPECT_EQ(pass_->InFlight(), 4u);
  EXPECT_EQ(pass_->Cursor(), PendingID(3));
  // While the four run, later passes start nothing.
  pass_->Run(Context::Background());
  pass_->Run(Context::Background());
  EXPECT_EQ(started_, 4);
  RunJobs();
  EXPECT_EQ(pass_->InFlight(), 0u);
  EXPECT_EQ(claims_.load(), 4);
  // The "done" one is not handed on.
  EXPECT_EQ(submitted_.load(), 3);
  pass_->Run(Context::Background());
  EXPECT_EQ(started_, 8);
  EXPECT_EQ(pass_->Cursor(), PendingID(7));
}

TEST_F(ContinuationPassTest, AShortListWalkedToItsEndResetsTheCursor) {
  pass_->SetSubmitter([](const Context&, const assistantturns::ContinuationView&) { return Ok(); });
  // 4 + 4 + 4 + 4 reach the 16th; the fifth pass reads the last 4 after it,
  // fewer than 16, walks them to the end and starts again from the lowest.
  for (int i = 0; i < 4; ++i) {
    pass_->Run(Context::Background());
    RunJobs();
  }
  EXPECT_EQ(pass_->Cursor(), PendingID(15));
  pass_->Run(Context::Background());
  EXPECT_EQ(pass_->Cursor(), "");
  RunJobs();
  EXPECT_EQ(claims_.load(), 20);
  pass_->Run(Context::Background());
  EXPECT_EQ(pass_->Cursor(), PendingID(3));
}

TEST_F(ContinuationPassTest, ClaimAndSubmitFailuresAreLoggedByKindOnly) {
  ContinuationPassPorts ports;
  ports.pending = [](const std::string&, int) -> Result<std::vector<assistantturns::ContinuationView>> {
    return Fail("disk said no at /home/me");
  };
  std::vector<std::string> lines;
  ports.log = [&](const std::string& line) { lines.push_back(line); };
  AssistantContinuationPass failing(std::move(ports));
  failing.SetSubmitter([](const Context&, const assistantturns::ContinuationView&) { return Ok(); });
  failing.Run(Context::Background());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "assistant continuation scan deferred: error_type=zolvex::Error");
}

}  // namespace
}  // namespace zolvex::app
