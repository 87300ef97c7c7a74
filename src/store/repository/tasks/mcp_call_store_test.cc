/*
 * Checks how calls are recorded and priced, with tasks, route attempts and submissions inserted
 * straight into the test database. Each helper adds one link of the chain from task to attempt to
 * submission, so a test can leave a link out and see the cost become unknown. Recording copies the
 * task's current route run into the call, so tasks have to exist before the call is recorded.
 */
#include "store/repository/tasks/mcp_call_store.h"

#include <gtest/gtest.h>

#include "base/kernel/json.h"
#include "store/model/catalogue_records.h"
#include "store/model/task_records.h"
#include "store/repository/core/test_store.h"

namespace zolvex::repository {
namespace {

class MCPCallStoreTest : public StoreTest {
 protected:
  void AddTask(std::string id, std::string provider, std::string type, std::string model,
               std::string status = "succeeded", int route_run = 1, std::string user = "u1") {
    model::Task t;
    t.id = std::move(id);
    t.user_id = std::move(user);
    t.provider = std::move(provider);
    t.type = std::move(type);
    t.model = std::move(model);
    t.status = std::move(status);
    t.route_run = route_run;
    auto st = sqldb::Insert(*db_, t);
    ASSERT_TRUE(st) << st.error().Text();
  }
  void AddAttempt(std::string id, std::string task, int route_run) {
    model::RouteAttempt a;
    a.id = std::move(id);
    a.task_id = std::move(task);
    a.route_run = route_run;
    // One counter serves all tasks, so attempts of the same task and run still differ in number.
    a.attempt_number = ++attempts_;
    auto st = sqldb::Insert(*db_, a);
    ASSERT_TRUE(st) << st.error().Text();
  }
  // A null quota is a submission not settled yet, which differs from having no submission at all.
  // The user is fixed to u1 because the cost query also joins on it.
  void AddSubmission(std::string attempt, std::string task, std::optional<int64_t> quota) {
    model::ImageSubmission s;
    s.attempt_id = std::move(attempt);
    s.task_id = std::move(task);
    s.user_id = "u1";
    s.settled_quota = quota;
    auto st = sqldb::Insert(*db_, s);
    ASSERT_TRUE(st) << st.error().Text();
  }
  int attempts_ = 0;
  // The default billing "unknown" works as a marker: if it is still there after recording, the
  // tasks did not decide the billing.
  model::MCPCall NewCall(std::string billing = "unknown", int64_t per_yuan = 100) {
    model::MCPCall c;
    c.user_id = "u1";
    c.created_at = clock_.Now();
    c.client = "codex";
    c.tool = "generate_image";
    c.billing = std::move(billing);
    c.quota_per_yuan = per_yuan;
    return c;
  }
};

TEST_F(MCPCallStoreTest, HistoryKeepsNewestTwoHundred) {
  std::vector<int64_t> ids;
  // One call more than the limit. ids[0] and ids[1] share second 0, and the lower id is the one
  // pruned.
  for (int i = 0; i < 201; ++i) {
    model::MCPCall c = NewCall("none");
    // Pairs share a time, so the id decides which of them goes first.
    c.created_at = clock_.Now() + std::chrono::seconds(i / 2);
    ASSERT_TRUE(RecordMCPCall(repo_, c, {}));
    ASSERT_GT(c.id, 0);
    ids.push_back(c.id);
  }
  model::MCPCall other = NewCall("none");
  other.user_id = "u2";
  // Older than every call of u1, so it would be the first to go if pruning did not keep to one
  // user.
  other.created_at = clock_.Now() - std::chrono::hours(1);
  ASSERT_TRUE(RecordMCPCall(repo_, other, {}));

  EXPECT_EQ(Count("SELECT COUNT(*) FROM mcp_calls WHERE user_id = 'u1'"), 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mcp_calls WHERE id = ?", {ids[0]}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mcp_calls WHERE id = ?", {ids[1]}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mcp_calls WHERE user_id = 'u2'"), 1);

  auto recent = RecentMCPCalls(repo_, "u1");
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 10u);
  EXPECT_EQ(recent->front().id, ids.back());
  // Index 200 stands alone at second 100; 198 and 199 share second 99, so the higher id comes
  // next.
  EXPECT_EQ((*recent)[1].id, ids[199]);
}

TEST_F(MCPCallStoreTest, BillingAndModelsFromTasks) {
  // Of u1's tasks only b is billable: a and d are local, and c is a media transform despite its
  // provider. d has no model and adds no name. x belongs to u2, so a call of u1 does not find it.
  AddTask("a", "local", "image", "m1");
  AddTask("b", "openai", "image", "m1");
  AddTask("c", "openai", "zadavu_media_transform", "m2");
  AddTask("d", "local", "text", "");
  AddTask("x", "openai", "image", "m9", "succeeded", 1, "u2");
  struct Case {
    std::vector<std::string> ids;
    std::string billing;
    std::string models;
    size_t tasks;
  } cases[] = {
      {{"b", "a"}, "tasks", "m1", 2},         {{"c"}, "none", "m2", 1},
      {{"a", "c", "d"}, "none", "m1、m2", 3}, {{"a", "b", "missing"}, "unknown", "m1", 2},
      {{"a", "a"}, "unknown", "m1", 1},       {{"x"}, "unknown", "", 0},
  };
  for (const Case& tc : cases) {
    model::MCPCall c = NewCall();
    ASSERT_TRUE(RecordMCPCall(repo_, c, tc.ids));
    auto stored = sqldb::Get<model::MCPCall>(*db_, {c.id});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->billing, tc.billing) << tc.ids.front();
    EXPECT_EQ(stored->model_name, tc.models) << tc.ids.front();
    EXPECT_EQ(stored->tasks.size(), tc.tasks) << tc.ids.front();
  }
  // The call for x found no task, and its empty list is stored as NULL.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mcp_calls WHERE tasks IS NULL"), 1);
}

TEST_F(MCPCallStoreTest, FailedRecordWritesNothing) {
  AddTask("a", "openai", "image", "m1");
  for (int i = 0; i < 200; ++i) {
    model::MCPCall c = NewCall("none");
    ASSERT_TRUE(RecordMCPCall(repo_, c, {}));
  }
  // Makes the task lookup fail, which comes before the insert. The caller's call keeps id 0
  // because the work was done on a copy.
  Exec("DROP TABLE tasks");
  model::MCPCall c = NewCall();
  ASSERT_FALSE(RecordMCPCall(repo_, c, {"a"}));
  EXPECT_EQ(c.id, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mcp_calls"), 200);
}

TEST_F(MCPCallStoreTest, AmountFromSettledQuotaOfFinishedRuns) {
  AddTask("t1", "openai", "image", "m1", "running", 1);
  AddAttempt("a1", "t1", 1);
  AddSubmission("a1", "t1", 150);
  AddAttempt("a2", "t1", 1);
  AddSubmission("a2", "t1", 100);
  model::MCPCall c = NewCall("unknown", 100);
  ASSERT_TRUE(RecordMCPCall(repo_, c, {"t1"}));
  ASSERT_EQ(c.billing, "tasks");

  auto running = RecentMCPCalls(repo_, "u1");
  ASSERT_TRUE(running);
  ASSERT_EQ(running->size(), 1u);
  EXPECT_FALSE(running->front().amount_cny);

  // The recorded call is not touched; its cost appears because it is worked out at each read.
  Exec("UPDATE tasks SET status = 'succeeded'");
  auto done = RecentMCPCalls(repo_, "u1");
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->front().amount_cny);
  // Both attempts of run 1 count: (150 + 100) / 100.
  EXPECT_DOUBLE_EQ(*done->front().amount_cny, 2.5);
  json::value v = sqldb::ToJson(done->front());
  EXPECT_DOUBLE_EQ(v.as_object().at("amountCny").as_double(), 2.5);
  EXPECT_FALSE(v.as_object().contains("tasks"));
  EXPECT_FALSE(v.as_object().contains("userId"));

  // One attempt without a settled quota leaves the cost unknown.
  AddAttempt("a3", "t1", 1);
  // The run now has three attempts but two settled quotas, so its sum is withheld.
  AddSubmission("a3", "t1", std::nullopt);
  EXPECT_FALSE(RecentMCPCalls(repo_, "u1")->front().amount_cny);
}

TEST_F(MCPCallStoreTest, AmountEdgeCases) {
  // An earlier run of a task still running is finished.
  AddTask("old", "openai", "image", "m", "running", 2);
  // Run 1 is settled and run 2 has no attempts. The call recorded below saves run 2, and the quota
  // of run 1 must not stand in for it.
  AddAttempt("o1", "old", 1);
  AddSubmission("o1", "old", 0);
  AddTask("zero", "openai", "image", "m");
  AddAttempt("z1", "zero", 1);
  AddSubmission("z1", "zero", 0);
  AddTask("paid", "openai", "image", "m");
  AddAttempt("p1", "paid", 1);
  AddSubmission("p1", "paid", 40);
  AddTask("bare", "openai", "image", "m");
  AddAttempt("b1", "bare", 1);  // no image submission at all

  // Records a call and returns its cost from the recent list. The billing is overwritten
  // afterwards because recording sets it from the tasks. The clock moves on a second so that the
  // next call is the newest and comes first.
  auto amount = [&](std::vector<std::string> ids, int64_t per_yuan,
                    std::string billing = "") -> std::optional<double> {
    model::MCPCall c = NewCall("unknown", per_yuan);
    EXPECT_TRUE(RecordMCPCall(repo_, c, ids));
    if (!billing.empty()) Exec("UPDATE mcp_calls SET billing = ? WHERE id = ?", {billing, c.id});
    clock_.Advance(std::chrono::seconds(1));
    auto recent = RecentMCPCalls(repo_, "u1");
    EXPECT_TRUE(recent);
    return recent->front().amount_cny;
  };
  // With no rate, nothing spent is still a known cost of 0, while the 40 of the next case cannot
  // be converted.
  EXPECT_EQ(amount({"zero"}, 0), 0.0);
  EXPECT_EQ(amount({"paid"}, 0), std::nullopt);
  // The quotas of both tasks are added before dividing: (40 + 0) / 20.
  EXPECT_EQ(amount({"paid", "zero"}, 20), 2.0);
  EXPECT_EQ(amount({"bare"}, 100), std::nullopt);
  EXPECT_EQ(amount({"old"}, 100), std::nullopt);  // recorded on its current run 2
  // The quota is fully settled, but only calls billed as "tasks" get an amount.
  EXPECT_EQ(amount({"paid"}, 20, "replay"), std::nullopt);
}

}  // namespace
}  // namespace zolvex::repository
