/*
 * Checks how progress is read from reply bodies and how it reaches a stored task. The table test
 * needs no store and calls the parser alone. The store test runs one task through a sequence of
 * syncs, where later steps rely on the progress left by earlier ones, and ends by breaking the
 * store to see the error logged.
 */
#include "providers/generation/transport/provider_progress.h"

#include <gtest/gtest.h>

#include "store/repository/core/test_store.h"
#include "store/repository/tasks/task_rows.h"

namespace zolvex::generation {
namespace {

TEST(ProviderProgressTest, ValuesFromReplies) {
  struct Case {
    const char* body;
    std::optional<int> want;
  };
  // The bodies with eight and nine "data" wrappers stand on either side of the depth limit. "abc"
  // beside a nested 20 shows that an unreadable value lets the search go on, and true shows that a
  // boolean isn't taken as 1.
  for (
      Case c :
      {Case{R"({"progress":45})", 45},
       Case{R"({"progress":"45%"})", 45},
       Case{R"({"progress":0.45})", 45},
       Case{R"({"progress":"0.45%"})", 0},
       Case{R"({"progress":1})", 1},
       Case{R"({"progress":0.5})", 50},
       Case{R"({"progress":100.4})", std::nullopt},
       Case{R"({"progress":-1})", std::nullopt},
       Case{R"({"progress":" 12.5 "})", 13},
       Case{R"({"progress":"inf"})", std::nullopt},
       Case{R"({"data":{"task":{"percent":12.5}}})", 13},
       Case{R"({"percent":30,"progress":40})", 40},
       Case{R"({"progress":"abc","data":{"progress":20}})", 20},
       Case{R"({"Progress_Percent":"70 %"})", 70},
       Case{R"([{"id":1},{"status":"x","progress":33}])", 33},
       Case{
           R"({"data":{"data":{"data":{"data":{"data":{"data":{"data":{"data":{"progress":8}}}}}}}}})",
           8},
       Case{
           R"({"data":{"data":{"data":{"data":{"data":{"data":{"data":{"data":{"data":{"progress":9}}}}}}}}}})",
           std::nullopt},
       Case{"not json", std::nullopt},
       Case{"", std::nullopt},
       Case{R"({"progress":true})", std::nullopt}}) {
    EXPECT_EQ(ProviderProgressFromResponse(c.body), c.want) << c.body;
  }
}

class ProviderProgressStoreTest : public repository::StoreTest {};

TEST_F(ProviderProgressStoreTest, SyncRaisesRunningTaskAndLogsStoreErrors) {
  model::Task t;
  t.id = "t1";
  t.user_id = "u1";
  t.type = "zadavu_video";
  t.status = std::string(model::kTaskStatusRunning);
  t.progress = 10;
  t.created_at = clock_.Now();
  t.updated_at = t.created_at;
  ASSERT_TRUE(repository::Create(repo_, t));

  std::vector<std::string> lines;
  auto log = [&](std::string_view line) { lines.emplace_back(line); };
  SyncProviderTaskProgress(&repo_, "t1", R"({"data":{"progress":"55%"}})", log);
  auto stored = repository::LoadTaskByID(repo_, "t1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->progress, 55);
  // 20 is below the stored 55, so the task must keep 55.
  SyncProviderTaskProgress(&repo_, "t1", R"({"progress":20})", log);
  EXPECT_EQ(repository::LoadTaskByID(repo_, "t1")->progress, 55);
  // Without a store or with a blank id the call returns before parsing, so it neither writes nor
  // logs.
  SyncProviderTaskProgress(nullptr, "t1", R"({"progress":90})", log);
  SyncProviderTaskProgress(&repo_, " ", R"({"progress":90})", log);
  EXPECT_EQ(repository::LoadTaskByID(repo_, "t1")->progress, 55);
  EXPECT_TRUE(lines.empty());

  // With the table gone the update fails, which must show as exactly one log line.
  Exec("DROP TABLE tasks");
  SyncProviderTaskProgress(&repo_, "t1", R"({"progress":90})", log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("provider progress sync failed: task_id=t1 error=")) << lines[0];
}

}  // namespace
}  // namespace zolvex::generation
