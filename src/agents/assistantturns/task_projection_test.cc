/*
 * Runs the projection and the target inspection against a real store seeded for each test. The
 * fixture writes tasks, outputs and resources through the repository and keeps canvas nodes in a
 * map that Lookup serves as the metadata source. Most seeds belong to user "u1" and node "gen",
 * the values the tests then ask with, so a case differs from the ready one by what it changes.
 * Calls that need the store run through InTx.
 */
#include "agents/assistantturns/task_projection.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agents/assistantturns/error.h"
#include "store/model/resource_records.h"
#include "store/repository/tasks/task_test_fixture.h"
#include "tasks/task/output_identity.h"

namespace zolvex::assistantturns {
namespace {

// The helpers are public: the case table seeds through them.
class TaskProjectionTest : public repository::TaskStoreTest {
 public:
  using TaskStoreTest::Load;

  // Stores the task and returns the same value, which tests pass on as the caller's copy. The
  // default stage is used for whatever status is given, so tests about failure pass their own.
  model::Task Stored(std::string id, std::string status, std::string stage = "生成完成") {
    model::Task t = NewTask(std::move(id), status);
    t.type = "zadavu_image";
    t.stage = std::move(stage);
    t.route_run = 1;
    Put(t);
    return t;
  }
  // The resource need not exist, which lets a test leave an output without one. The row id
  // normally follows from task and index, so a second row for the same index needs an explicit
  // row_id.
  void Output(const model::Task& t, int64_t index, std::string resource_id,
              std::string media = "image", std::string node = "gen", std::string row_id = "") {
    task::CanonicalOutput o;
    o.output_index = index;
    o.media_type = std::move(media);
    o.resource_id = resource_id;
    o.provider_artifact_ref = "resource:" + resource_id;
    // The default node equals the generating node id the tests pass, so an output counts as that
    // node's own unless a test says otherwise.
    o.target_binding = task::TargetBinding{.node_id = std::move(node)};
    model::Result r;
    r.id = row_id.empty() ? task::OutputResultID(t.id, index) : row_id;
    r.user_id = t.user_id;
    r.task_id = t.id;
    r.kind = std::string(model::kResultKindGenerationOutput);
    r.payload = task::EncodeCanonicalOutput(o);
    r.created_at = clock_.Now();
    ASSERT_TRUE(repository::Create(repo_, r));
  }
  void Resource(std::string id, std::string status = "ready") {
    model::Resource r;
    r.id = std::move(id);
    r.user_id = "u1";
    r.kind = "image";
    r.status = std::move(status);
    r.created_at = r.updated_at = clock_.Now();
    ASSERT_TRUE(repository::Create(repo_, r));
  }
  // Runs fn inside one transaction, as the callers do.
  template <class F>
  void InTx(F fn) {
    // A failed ASSERT inside fn returns from fn alone; the transaction then still ends with Ok.
    ASSERT_TRUE(repo_.Transaction([&](const repository::Repository& tx) -> Status {
      fn(&tx);
      return Ok();
    }));
  }

  std::map<std::string, boost::json::object> nodes_;
  // The returned function captures the fixture and reads nodes_ at call time, so nodes added after
  // Lookup() are seen too.
  NodeMetadataLookup Lookup() {
    return [this](const std::string& id) -> std::optional<boost::json::object> {
      auto it = nodes_.find(id);
      if (it == nodes_.end()) return std::nullopt;
      return it->second;
    };
  }
  void Node(std::string id, std::string task_id, std::string storage_key,
            std::string status = "success", bool reload = false) {
    boost::json::object meta{{"taskId", task_id}, {"storageKey", storage_key}, {"status", status}};
    // The key is left out unless asked for, so the other cases cover metadata without it.
    if (reload) meta["resourceReloadAvailable"] = true;
    nodes_[std::move(id)] = std::move(meta);
  }
};

TEST_F(TaskProjectionTest, TargetsAnswerOneState) {
  struct Case {
    std::string name;
    std::function<void(TaskProjectionTest&)> seed;
    std::vector<std::string> targets;
    std::string status;
    std::string want;
  };
  using T = TaskProjectionTest;
  // The shared seed is a task, ready resource r1 and output 0 on r1; each case adds its node and
  // its deviation. In "reload pending" the key matches r1, yet the reload flag alone turns "ready"
  // into "waiting".
  const std::vector<Case> cases = {
      {"ready", [](T& f) { f.Node("gen", "t1", "resource:r1"); }, {"gen"}, "succeeded", "ready"},
      {"reload pending",
       [](T& f) { f.Node("gen", "t1", "resource:r1", "success", true); },
       {"gen"},
       "succeeded",
       "waiting"},
      {"not shown yet",
       [](T& f) { f.Node("gen", "t1", "resource:r1", "loading"); },
       {"gen"},
       "succeeded",
       "waiting"},
      {"another resource",
       [](T& f) { f.Node("gen", "t1", "resource:r9"); },
       {"gen"},
       "succeeded",
       "target_changed"},
      {"node gone", [](T&) {}, {"gen"}, "succeeded", "target_changed"},
      {"more outputs than targets",
       [](T& f) {
         f.Node("gen", "t1", "resource:r1");
         // The loop has already stored output 0, so this makes two outputs for one target. Load
         // fetches the stored task because the seed receives only the fixture.
         f.Output(f.Load("t1"), 1, "r1");
       },
       {"gen"},
       "succeeded",
       "waiting"},
      {"output of another kind",
       [](T& f) { f.Node("gen", "t1", "resource:r1"); },
       {"gen"},
       "succeeded",
       "target_changed"},
      {"cancelled",
       [](T& f) { f.Node("gen", "t1", "resource:r1"); },
       {"gen"},
       "cancelled",
       "failed"},
      {"queued", [](T& f) { f.Node("gen", "t1", ""); }, {"gen"}, "queued", "waiting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases reuse the ids t1 and r1, so rows of the previous case would collide with the new ones.
    Exec("DELETE FROM tasks");
    Exec("DELETE FROM results");
    Exec("DELETE FROM resources");
    nodes_.clear();
    model::Task t = Stored("t1", c.status);
    Resource("r1");
    // The case name selects the media type here; renaming that case without this string would seed
    // an image and the answer would become "ready".
    Output(t, 0, "r1", c.name == "output of another kind" ? "video" : "image");
    // Runs last because a seed may load the task stored above.
    c.seed(*this);
    InTx([&](const repository::Repository* tx) {
      auto got = InspectTaskTargetsInTx(tx, "u1", "image", "gen", Lookup(), t, c.targets);
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->state, c.want);
    });
  }
}

// The node names t2 while the task is t1, so the answer comes from metadata alone and the
// projection stays at its default.
TEST_F(TaskProjectionTest, TargetOfAnotherTaskAnswersBeforeAnyRead) {
  model::Task t = Stored("t1", "succeeded");
  Node("gen", "t2", "resource:r1");
  // No transaction at all: a read would fail.
  auto got = InspectTaskTargetsInTx(nullptr, "u1", "image", "gen", Lookup(), t, {"gen"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->state, "target_changed");
  EXPECT_TRUE(got->projection.outputs.empty());
}

TEST_F(TaskProjectionTest, OutputsTakeTheirResourcesState) {
  model::Task t = Stored("t1", "succeeded");
  Resource("r1");
  Resource("r2", "uploading");
  Output(t, 0, "r1");
  Output(t, 1, "r2");
  // No resource row exists for this id. Like the uploading r2, it must leave the output in place
  // with no asset id, not fail the projection.
  Output(t, 2, "gone");
  InTx([&](const repository::Repository* tx) {
    auto p = ProjectTaskInTx(tx, "u1", t);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->ready_resource_ids, std::set<std::string>{"r1"});
    EXPECT_EQ(p->outputs.at(0).materialized_asset_id, task::MaterializedAssetID("t1", 0));
    EXPECT_EQ(p->outputs.at(1).materialized_asset_id, "");
    EXPECT_EQ(p->outputs.at(2).materialized_asset_id, "");
    // Another user's call sees none of the rows.
    auto other = ProjectTaskInTx(tx, "u2", t);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->outputs.empty());
  });
}

TEST_F(TaskProjectionTest, TwoOutputsOfOneIndexCannotContinue) {
  // The explicit row ids let both rows exist for index 0. Neither resource is stored, which shows
  // that the refusal comes from the index alone.
  model::Task t = Stored("t1", "succeeded");
  Output(t, 0, "r1", "image", "gen", "row-a");
  Output(t, 0, "r2", "image", "gen", "row-b");
  InTx([&](const repository::Repository* tx) {
    auto p = ProjectTaskInTx(tx, "u1", t);
    ASSERT_FALSE(p);
    // The refusal carries a reason for code to test and a separate message for the user; both are
    // checked.
    const Error* refusal = FindTurnError(p.error());
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->reason, "continuation_task_mismatch");
    EXPECT_EQ(p.error().Text(), "暂不能自动继续，请查看本次生成或手动继续");
  });
}

TEST_F(TaskProjectionTest, NeedsATransaction) {
  auto p = ProjectTaskInTx(nullptr, "u1", Stored("t1", "succeeded"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "task projection requires a database connection");
}

// Both tasks have status "failed" and differ in stage, which is what separates a retryable result
// from a permanent one here.
TEST_F(TaskProjectionTest, FailurePermanenceFollowsTheStage) {
  model::Task not_sent = Stored("t1", "failed", "请求尚未提交");
  model::Task unknown = Stored("t2", "failed", "submission_unknown");
  InTx([&](const repository::Repository* tx) {
    auto a = ProjectTaskInTx(tx, "u1", not_sent);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->projection.result_state, "FAILED_RETRYABLE");
    auto b = ProjectTaskInTx(tx, "u1", unknown);
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_EQ(b->projection.result_state, "FAILED_PERMANENT");
  });
}

}  // namespace
}  // namespace zolvex::assistantturns
