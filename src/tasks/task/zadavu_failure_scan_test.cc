#include "tasks/task/zadavu_failure_scan.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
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
      for (const model::Task& t : ts) writes.push_back(std::string(id) + "/" + t.id);
      return revisions[std::string(id)];
    };
    return d;
  }
  std::map<std::string, int64_t> revisions{{"c1", 3}, {"c2", 5}};
  std::vector<std::string> writes;
  std::string bad_outcome;
};

TEST_F(CanvasFailureScanTest, ACanvasIsWrittenOnceAndAgainOnlyAfterItChanges) {
  Failed("t1", "c1");
  Failed("t2", "c2");
  Failed("t3", "c1");
  Failed("t4", "deleted");
  ZadavuFailureScan scan;
  ASSERT_TRUE(scan.Run(Deps(), 0));
  EXPECT_EQ(writes, (std::vector<std::string>{"c1/t1", "c1/t3", "c2/t2"}));
  writes.clear();
  ASSERT_TRUE(scan.Run(Deps(), 0));
  EXPECT_TRUE(writes.empty());
  revisions["c2"] = 6;  // someone saved c2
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
  // That page was short: the next run starts from the front again.
  bad_outcome.clear();
  ASSERT_TRUE(scan.Run(Deps(), 2));
  EXPECT_EQ(writes.back(), "c1/t2");
  EXPECT_EQ(writes[writes.size() - 2], "c1/t1");
}

TEST_F(CanvasFailureScanTest, ATaskGoneForACycleIsForgotten) {
  Failed("t1", "c1");
  ZadavuFailureScan scan;
  ASSERT_TRUE(scan.Run(Deps(), 0));
  Exec("DELETE FROM tasks WHERE id = 't1'");
  ASSERT_TRUE(scan.Run(Deps(), 0));
  // Written afresh when it comes back: nothing of it was kept.
  Failed("t1", "c1");
  ASSERT_TRUE(scan.Run(Deps(), 0));
  EXPECT_EQ(writes, (std::vector<std::string>{"c1/t1", "c1/t1"}));
}

}  // namespace
}  // namespace zolvex::task
