/*
 * Exercises the project reads through the service against a seeded database, checking both what
 * they return and which SQL they issue. The paging and overview tests seed more rows than a limit
 * allows and compare the cut list with the full count. The ownership tests place a statement
 * recorder around a call made as "u2" on a project of "u1", then inspect the recorded SQL. A
 * recorder has to be created after the seeding, or the seeding's own statements would be counted.
 */
#include <functional>
#include <string>
#include <vector>

#include "agents/project/library_test_support.h"

namespace zolvex::project {
namespace {

class OverviewTest : public LibraryTest {};

// Drops the value and keeps the error, so reads with different result types fit the one
// std::function<Status()> in the table below.
template <typename T>
Status Outcome(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

TEST_F(OverviewTest, TheOverviewListsTheFirstEightChapters) {
  for (int i = 0; i < 12; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    auto u = service_->CreateProjectUnit("u1", project_.id,
                                         {"chapter", "C" + std::to_string(i), "text", i});
    ASSERT_TRUE(u) << u.error().Text();
  }
  auto overview = service_->ProjectOverview("u1", project_.id);
  ASSERT_TRUE(overview) << overview.error().Text();
  EXPECT_EQ(overview->metrics.unit_count, 12);
  ASSERT_EQ(overview->units.size(), 8u);
  EXPECT_EQ(overview->units.front().unit.title, "C0");
  EXPECT_EQ(overview->units.back().unit.title, "C7");
  auto panel = service_->ProjectUnitSummaries("u1", project_.id);
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->units.size(), 12u);
  EXPECT_TRUE(panel->zadavu_counts.empty());
}

TEST_F(OverviewTest, CanvasPagesClampTheirSize) {
  // The ids run from z100 to z200, all with three digits, so text order and number order agree.
  // 101 canvases is one more than the largest page, which makes has_more true for page 1: 100 <
  // 101.
  for (int i = 0; i < 101; ++i) SeedCanvas("z" + std::to_string(100 + i), project_.id);
  auto page = service_->ProjectZadavuesPage("u1", project_.id, 1, 500);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->page_size, 100);
  EXPECT_EQ(page->zadavues.size(), 100u);
  EXPECT_TRUE(page->has_more);
  auto first = service_->ProjectZadavuesPage("u1", project_.id, 0, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->page, 1);
  EXPECT_EQ(first->page_size, 40);
  // Page 9 of 40 would start after row 320, far past the 101 that exist. The list is empty and 360
  // < 101 is false, yet total still reports the full count.
  auto beyond = service_->ProjectZadavuesPage("u1", project_.id, 9, 40);
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->zadavues.empty());
  EXPECT_FALSE(beyond->has_more);
  EXPECT_EQ(beyond->total, 101);
}

TEST_F(OverviewTest, TheSnapshotOfAnotherUsersProjectReadsNoList) {
  ASSERT_TRUE(service_->CreateProjectUnit("u1", project_.id, {"chapter", "One", "t", 0}));
  repository::StatementRecorder units(*db_, "project_units");
  auto foreign = service_->Inspect("u2", project_.id);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(repository::kErrNotFound));
  EXPECT_TRUE(units.statements().empty());
  auto mine = service_->Inspect("u1", project_.id);
  ASSERT_TRUE(mine) << mine.error().Text();
  EXPECT_EQ(mine->units.size(), 1u);
  // Shows that the recorder does see the unit query when the owner asks, which gives the empty
  // list above its meaning.
  EXPECT_FALSE(units.statements().empty());
}

// Every read keyed by the project alone runs after the owner check: another
// user's project is not found, and nothing but that check reaches the file.
TEST_F(OverviewTest, AnotherUsersProjectIsNotFoundBeforeAnyListIsRead) {
  ASSERT_TRUE(service_->CreateProjectUnit("u1", project_.id, {"chapter", "One", "t", 0}));
  const std::string task_ids[] = {"t1"};
  const struct {
    const char* read;
    std::function<Status()> run;
  } reads[] = {
      {"core", [&] { return Outcome(service_->ProjectCore("u2", project_.id)); }},
      {"chapter panel", [&] { return Outcome(service_->ProjectUnitSummaries("u2", project_.id)); }},
      {"overview", [&] { return Outcome(service_->ProjectOverview("u2", project_.id)); }},
      {"canvases",
       [&] { return Outcome(service_->ProjectZadavuesPage("u2", project_.id, 1, 40)); }},
      {"snapshot", [&] { return Outcome(service_->Inspect("u2", project_.id)); }},
      {"candidates",
       [&] {
         return Outcome(
             service_->ProjectAssetCandidatesPage("u2", project_.id, 1, 40, "", "", "", ""));
       }},
      {"receipts",
       [&] { return Outcome(service_->ChapterApplyReceipts("u2", project_.id, task_ids)); }},
  };
  for (const auto& r : reads) {
    // A fresh recorder for each entry keeps one read's statements from being charged to the next.
    repository::StatementRecorder all(*db_, "");
    const Status got = r.run();
    ASSERT_FALSE(got) << r.read;
    EXPECT_TRUE(got.error().Is(repository::kErrNotFound)) << r.read << ": " << got.error().Text();
    EXPECT_FALSE(all.statements().empty()) << r.read;  // the owner check itself
    for (const std::string& sql : all.statements()) {
      // Transaction control statements are let through because Inspect does its owner check inside
      // a transaction. Anything else must read "projects"; the closing quote in the pattern keeps
      // a table such as "project_units" from matching.
      const bool bracket = sql.starts_with("BEGIN") || sql.starts_with("COMMIT") ||
                           sql.starts_with("ROLLBACK") || sql.starts_with("SAVEPOINT") ||
                           sql.starts_with("RELEASE");
      EXPECT_TRUE(bracket || sql.find("FROM \"projects\"") != std::string::npos)
          << r.read << " read before the owner check: " << sql;
    }
  }
  // The owner still gets the project, so the refusals above come from the user id and not from a
  // missing row.
  auto core = service_->ProjectCore("u1", project_.id);
  ASSERT_TRUE(core) << core.error().Text();
  EXPECT_EQ(core->project.id, project_.id);
}

}  // namespace
}  // namespace zolvex::project
