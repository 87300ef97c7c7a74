#include "store/repository/resources/generation_delivery_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "store/repository/core/test_store.h"
#include "store/sqldb/record.h"

namespace zolvex::repository {
namespace {

using std::chrono::seconds;

class GenerationDeliveryStoreTest : public StoreTest {
 protected:
  GenerationDeliveryItem Item(int index, const std::string& user = "u1") {
    GenerationDeliveryItem item;
    const std::string n = std::to_string(index);
    item.result.id = "r" + n;
    item.result.user_id = user;
    item.result.task_id = "t1";
    item.result.kind = "generation_output";
    item.result.url = "/files/" + n;
    item.result.created_at = clock_.Now();
    model::Asset a;
    a.id = "asset" + n;
    a.user_id = user;
    a.kind = "image";
    item.asset = a;
    model::AssetVersion v;
    v.id = "v" + n;
    v.asset_id = a.id;
    v.version = 1;
    item.version = v;
    model::AssetRepresentation rep;
    rep.id = "rep" + n;
    rep.task_id = "t1";
    rep.asset_version_id = v.id;
    rep.role = "output:" + n;
    item.representation = rep;
    return item;
  }
  int64_t Rows(const char* table) { return Count(fmt::format("SELECT COUNT(*) FROM {}", table)); }
  void AddTask(const std::string& id, const std::string& status, const std::string& type = "",
               const std::string& project = "", const std::string& result = "{}") {
    Exec(
        "INSERT INTO tasks (id, user_id, status, type, project_id, result_json, input_json) "
        "VALUES (?, 'u1', ?, ?, ?, ?, 'in-1')",
        {id, status, type, project, result});
  }
  std::string TaskColumn(const std::string& column, const std::string& id) {
    auto v = db_->QueryValue(fmt::format("SELECT {} FROM tasks WHERE id = ?", column), {id});
    return v && *v ? ((*v)->is_null() ? "<null>" : (*v)->AsText()) : "<none>";
  }
};

TEST_F(GenerationDeliveryStoreTest, RepeatedDeliveryLandsOnTheSameRows) {
  GenerationDeliveryItem item = Item(0);
  ASSERT_TRUE(CommitOwnedGenerationDelivery(repo_, item));
  const TimePoint first = clock_.Now();
  clock_.Advance(seconds(10));
  item.result.url = "/files/new";
  item.result.payload = "changed";
  item.result.created_at = clock_.Now();
  item.asset->title = "ignored on repeat";
  item.representation->id = "rep-new-id";  // same task and role
  ASSERT_TRUE(CommitOwnedGenerationDelivery(repo_, item));
  for (const char* t : {"assets", "asset_versions", "asset_representations", "results"}) {
    EXPECT_EQ(Rows(t), 1) << t;
  }
  auto results = GenerationOutputResults(repo_, "t1");
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(results->front().url, "/files/new");
  EXPECT_EQ(results->front().payload, "changed");
  EXPECT_EQ(results->front().created_at, first);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets WHERE title = ''"), 1);
}

TEST_F(GenerationDeliveryStoreTest, AnotherUsersAssetOrResultIsNeverTakenOver) {
  ASSERT_TRUE(CommitOwnedGenerationDelivery(repo_, Item(0, "u2")));
  GenerationDeliveryItem mine = Item(0);
  mine.version->id = "v-mine";
  mine.representation->id = "rep-mine";
  mine.representation->role = "output:mine";
  mine.result.id = "r-mine";
  Status st = CommitOwnedGenerationDelivery(repo_, mine);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrAssetOwnedByOtherUser));
  EXPECT_EQ(Rows("asset_versions"), 1);
  EXPECT_EQ(Rows("asset_representations"), 1);
  EXPECT_EQ(Rows("results"), 1);

  GenerationDeliveryItem result_only;
  result_only.result = Item(0).result;  // r0, stored for u2
  st = CommitOwnedGenerationDelivery(repo_, result_only);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrResultOwnedByOtherUser));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM results WHERE user_id = 'u2'"), 1);
}

TEST_F(GenerationDeliveryStoreTest, ListIsStoredWholeOrNotAtAll) {
  ASSERT_TRUE(UpsertGenerationDelivery(repo_, {}));
  ASSERT_TRUE(CommitOwnedGenerationDelivery(repo_, Item(9, "u2")));
  GenerationDeliveryItem bad = Item(1);
  bad.asset->id = "asset9";
  Status st = UpsertGenerationDelivery(repo_, {Item(0), bad, Item(2)});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrAssetOwnedByOtherUser));
  EXPECT_EQ(Rows("results"), 1);
  EXPECT_EQ(Rows("assets"), 1);
  ASSERT_TRUE(UpsertGenerationDelivery(repo_, {Item(0), Item(1), Item(2)}));
  EXPECT_EQ(Rows("results"), 4);
}

TEST_F(GenerationDeliveryStoreTest, ResultsAreReadByTaskInOrder) {
  auto none = GenerationOutputResultsForTasks(repo_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  for (auto [id, task, kind] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"r2", "b", "generation_output"},
           {"r1", "b", "generation_output"},
           {"r3", "a", "generation_output"},
           {"r4", "a", "zadavu_ops"},
           {"r5", "c", "generation_output"}}) {
    Exec("INSERT INTO results (id, user_id, task_id, kind) VALUES (?, 'u1', ?, ?)",
         {id, task, kind});
  }
  auto rows = GenerationOutputResultsForTasks(repo_, {"b", "a"});
  ASSERT_TRUE(rows);
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r3", "r1", "r2"}));
  // A task named twice is read once; one without rows adds none.
  auto again = GenerationOutputResultsForTasks(repo_, {"b", "missing", "a", "b", "c", "a"});
  ASSERT_TRUE(again);
  ids.clear();
  for (const auto& r : *again) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r3", "r1", "r2", "r5"}));
  auto one = GenerationOutputResults(repo_, "b");
  ASSERT_TRUE(one);
  ids.clear();
  for (const auto& r : *one) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r2"}));
}

TEST_F(GenerationDeliveryStoreTest, PagesOfSucceededAndFailedCanvasTasks) {
  for (int i = 0; i < 66; ++i) AddTask(fmt::format("s{:02}", i), "succeeded");
  AddTask("s-no-result", "succeeded", "", "", "");
  AddTask("f1", "failed", "zadavu_image", "p1");
  AddTask("f2", "cancelled", "zadavu_video", "p1");
  AddTask("f3", "failed", "zadavu_text", "p1");
  AddTask("f4", "failed", "zadavu_audio", "");
  AddTask("f5", "running", "zadavu_audio", "p1");
  auto page = SucceededTasksForDelivery(repo_, "", 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), 64u);
  auto rest = SucceededTasksForDelivery(repo_, "s63", -3);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 2u);
  EXPECT_EQ(rest->back().id, "s65");
  auto failed = FailedZadavuGenerationTasks(repo_, "", 0);
  ASSERT_TRUE(failed);
  std::vector<std::string> ids;
  for (const auto& t : *failed) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"f1", "f2"}));
}

TEST_F(GenerationDeliveryStoreTest, BindRecoveryOutcomeReplacesOnlyItsOwn) {
  AddTask("t1", "succeeded");
  AddTask("t2", "succeeded");
  AddTask("t3", "failed");
  Exec("UPDATE tasks SET recovery_outcome = 'unrecoverable' WHERE id = 't2'");
  ASSERT_TRUE(UpdateZadavuBindRecovery(repo_, "u1", "t1", "zadavu_bind:1"));
  EXPECT_EQ(TaskColumn("recovery_outcome", "t1"), "zadavu_bind:1");
  ASSERT_TRUE(UpdateZadavuBindRecovery(repo_, "u1", "t1", "zadavu_bind:2"));
  EXPECT_EQ(TaskColumn("recovery_outcome", "t1"), "zadavu_bind:2");
  ASSERT_TRUE(UpdateZadavuBindRecovery(repo_, "u2", "t1", std::nullopt));
  EXPECT_EQ(TaskColumn("recovery_outcome", "t1"), "zadavu_bind:2");
  ASSERT_TRUE(UpdateZadavuBindRecovery(repo_, "u1", "t1", std::nullopt));
  EXPECT_EQ(TaskColumn("recovery_outcome", "t1"), "<null>");
  ASSERT_TRUE(UpdateZadavuBindRecovery(repo_, "u1", "t2", "zadavu_bind:1"));
  EXPECT_EQ(TaskColumn("recovery_outcome", "t2"), "unrecoverable");
  ASSERT_TRUE(UpdateZadavuBindRecovery(repo_, "u1", "t3", "zadavu_bind:1"));
  EXPECT_EQ(TaskColumn("recovery_outcome", "t3"), "<null>");

  Status st = UpdateZadavuBindRecovery(Repository{}, "u1", "t1", std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrInvalidDB));
}

TEST_F(GenerationDeliveryStoreTest, StageWritesAreGuarded) {
  AddTask("t1", "succeeded");
  AddTask("t2", "failed");
  ASSERT_TRUE(SetGenerationDeliveryStage(repo_, "u1", "t1", "delivery_paused"));
  EXPECT_EQ(TaskColumn("stage", "t1"), "delivery_paused");
  struct Case {
    std::string user, task, expected;
  };
  for (const Case& c : std::vector<Case>{{"u2", "t1", "in-1"},
                                         {"u1", "t2", "in-1"},
                                         {"u1", "t1", "in-stale"},
                                         {"u1", "nope", "in-1"}}) {
    Status st = FinishGenerationDelivery(repo_, c.user, c.task, c.expected, "in-2");
    ASSERT_FALSE(st) << c.user << c.task << c.expected;
    EXPECT_TRUE(st.error().Is(kErrTaskStateChanged));
  }
  EXPECT_EQ(TaskColumn("input_json", "t1"), "in-1");
  Status lost = SetGenerationDeliveryStage(repo_, "u1", "t2", "生成完成");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(kErrTaskStateChanged));

  ASSERT_TRUE(FinishGenerationDelivery(repo_, "u1", "t1", "in-1", ""));
  EXPECT_EQ(TaskColumn("stage", "t1"), "生成完成");
  EXPECT_EQ(TaskColumn("input_json", "t1"), "");
}

}  // namespace
}  // namespace zolvex::repository
