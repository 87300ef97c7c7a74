#include "tasks/task/zadavu_failure_scan.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "store/repository/core/repository.h"
#include "store/repository/core/test_store.h"

namespace zolvex::task {
namespace {

class CanvasFailureScanTest : public repository::StoreTest {
 protected:
  void Failed(const std::string& id, const std::string& canvas) {
    model::Task t;
    t.id = id;
    t.user_id = "u1";
    t.project_id = canvas;
    t.type = "zadavu_image";
    t.status = "failed";
    ASSERT_TRUE(repository::Create(repo_, t));
  }
  ZadavuFailureDeps Deps() {
    ZadavuFailureDeps d;
    d.repo = repo_;
    d.outcome = [this](const model::Task& t) -> Result<model::TaskOutcome> {
      ++outcomes_read;
      if (t.id == bad_outcome) return Fail("unreadable");
      return model::TaskOutcome{"failed", "allowed", "provider_failed", ""};
    };
    d.revision = [this](std::string_view, std::string_view id) -> Result<std::optional<int64_t>> {
      auto r = revisions.find(std::string(id));
      if (r == revisions.end()) return std::optional<int64_t>();
      return std::optional<int64_t>(r->second);
    };
    d.record = [this](std::string_view, std::string_view id, const std::vector<model::Task>& ts,
                      const std::vector<model::TaskOutcome>&) -> Result<int64_t> {
      if (during_write) std::exchange(during_write, nullptr)();
      if (std::string(id) == bad_canvas) return Fail("canvas write failed");
      for (const model::Task& t : ts) writes.push_back(std::string(id) + "/" + t.id);
      return revisions[std::string(id)];
    };
    return d;
  }
  std::map<std::string, int64_t> revisions{{"c1", 3}, {"c2", 5}};
  std::vector<std::string> writes;
  std::string bad_outcome;
  std::string bad_canvas;
  std::function<void()> during_write;
  int outcomes_read = 0;
};

TEST_F(CanvasFailureScanTest, AFailureIsWrittenOnceAndAgainOnlyAfterItChanges) {
  Failed("t1", "c1");
  Failed("t2", "c2");
  Failed("t3", "c1");
  Failed("t4", "deleted");
  ZadavuFailureScan scan;
  ASSERT_TRUE(scan.Run(Deps(), 0));
  EXPECT_EQ(writes, (std::vector<std::string>{"c1/t1", "c1/t3", "c2/t2"}));
  writes.clear();
  outcomes_read = 0;
  ASSERT_TRUE(scan.Run(Deps(), 0));
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(outcomes_read, 0);
  // A save of the canvas by someone else is no change of its failures.
  revisions["c2"] = 6;
  ASSERT_TRUE(scan.Run(Deps(), 0));
  EXPECT_TRUE(writes.empty());
  // The provider confirms the cancel: the node gets it.
  Exec("UPDATE tasks SET provider_cancel_status = 'cancelled' WHERE id = 't2'");
  ASSERT_TRUE(scan.Run(Deps(), 0));
  EXPECT_EQ(writes, (std::vector<std::string>{"c2/t2"}));
}

TEST_F(CanvasFailureScanTest, PagesMoveTheCursorAndOneBadTaskStopsNothing) {
  for (const char* id : {"t1", "t2", "t3"}) Failed(id, "c1");
  bad_outcome = "t1";
  ZadavuFailureScan scan;
  // A full page of two: t1 is left out with its error, t2 is written.
  auto first = scan.Run(Deps(), 2);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "unreadable");
  EXPECT_EQ(writes, (std::vector<std::string>{"c1/t2"}));
  // The next page continues after t2.
  ASSERT_TRUE(scan.Run(Deps(), 2));
  EXPECT_EQ(writes, (std::vector<std::string>{"c1/t2", "c1/t3"}));
  // That page was short: the next run starts from the front again, where
  // only t1 is still owed.
  bad_outcome.clear();
  ASSERT_TRUE(scan.Run(Deps(), 2));
  EXPECT_EQ(writes, (std::vector<std::string>{"c1/t2", "c1/t3", "c1/t1"}));
  ASSERT_TRUE(scan.Run(Deps(), 2));
  EXPECT_EQ(writes.size(), 3u);
}

// A new scan, as a restarted program has, reads none of the failures the
// last one wrote, however many pages of them the workspace holds, and
// writes what failed since.
TEST_F(CanvasFailureScanTest, ARestartWritesOnlyWhatIsStillOwed) {
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) INSERT "
      "INTO tasks (id, user_id, type, status, project_id) SELECT printf('h%03d', i), 'u1', "
      "'zadavu_video', 'cancelled', CASE WHEN i % 2 = 0 THEN 'c1' ELSE 'c2' END FROM n");
  {
    ZadavuFailureScan before;
    for (int run = 0; run < 6; ++run) ASSERT_TRUE(before.Run(Deps(), 64));
  }
  EXPECT_EQ(writes.size(), 300u);
  writes.clear();
  outcomes_read = 0;
  ZadavuFailureScan after;
  for (int run = 0; run < 6; ++run) ASSERT_TRUE(after.Run(Deps(), 64));
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(outcomes_read, 0);
  Failed("late", "c1");
  ASSERT_TRUE(after.Run(Deps(), 64));
  EXPECT_EQ(writes, (std::vector<std::string>{"c1/late"}));
}

// A failure is owed until its canvas took it: a canvas write that failed,
// or a change of the task while its canvas was written, is written again.
TEST_F(CanvasFailureScanTest, AWriteThatFailedOrRacedIsWrittenAgain) {
  Failed("t1", "c1");
  Failed("t2", "c2");
  bad_canvas = "c2";
  during_write = [this] { Exec("UPDATE tasks SET error = '上游服务超时' WHERE id = 't1'"); };
  ZadavuFailureScan scan;
  auto first = scan.Run(Deps(), 0);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "canvas write failed");
  EXPECT_EQ(writes, (std::vector<std::string>{"c1/t1"}));
  bad_canvas.clear();
  ASSERT_TRUE(scan.Run(Deps(), 0));
  EXPECT_EQ(writes, (std::vector<std::string>{"c1/t1", "c1/t1", "c2/t2"}));
  ASSERT_TRUE(scan.Run(Deps(), 0));
  EXPECT_EQ(writes.size(), 3u);
  // A task deleted, or a canvas gone, owes nothing.
  Failed("t3", "deleted");
  Failed("t4", "c1");
  Exec("DELETE FROM tasks WHERE id = 't4'");
  ASSERT_TRUE(scan.Run(Deps(), 0));
  EXPECT_EQ(writes.size(), 3u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_failure_owed"), 0);
}

}  // namespace
}  // namespace zolvex::task
