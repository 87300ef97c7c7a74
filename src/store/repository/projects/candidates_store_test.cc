/*
 * Runs the calls that create, dismiss and confirm asset candidates, and the paged name search,
 * against a test database. The fixture stores one active project, p1 of user u1, and the tests
 * fill it through the batch create call. Many checks then read the tables with plain SQL, past the
 * calls under test, to see which rows and which project revision a call left behind. A refused
 * write must leave the revision where it was.
 */
#include "store/repository/core/store_errors.h"
#include "store/repository/core/test_store.h"
#include "store/repository/projects/candidates.h"
#include "store/repository/projects/guards.h"

namespace zolvex::repository {
namespace {

class CandidateStoreTest : public StoreTest {
 protected:
  // The insert at the end uses db_ and clock_ of the base fixture, so the base set-up runs first.
  // A failed ASSERT in SetUp keeps the test body from running without its project.
  void SetUp() override {
    StoreTest::SetUp();
    model::Project p;
    p.id = "p1";
    p.user_id = "u1";
    p.name = "Pilot";
    p.type = "short-drama";
    p.status = "active";
    // The revision checks count from here: the first stored batch makes it 2, the next accepted
    // change 3.
    p.revision = 1;
    p.created_at = p.updated_at = clock_.Now();
    ASSERT_TRUE(sqldb::Insert(*db_, p));
  }
  // Builds a pending candidate of p1 without storing it. The clock moves on one second per call,
  // so creation times differ and newest-first order is fixed. Braced lists are evaluated left to
  // right, which makes the first candidate listed the oldest.
  model::ProjectAssetCandidate Candidate(std::string id, std::string name) {
    model::ProjectAssetCandidate c;
    c.id = std::move(id);
    c.project_id = "p1";
    c.name = name;
    c.name_key = model::AssetCandidateNameKey(name);
    c.category = "prop";
    c.status = "pending_confirmation";
    c.source = "analysis";
    c.details_json = "{}";
    clock_.Advance(std::chrono::seconds(1));
    c.created_at = c.updated_at = clock_.Now();
    return c;
  }
  int64_t Revision() { return Count("SELECT revision FROM projects WHERE id = 'p1'"); }
};

// A dismissal writes only over a pending row: one decided meanwhile (by
// a confirmation, or an earlier dismissal) is refused and the revision
// stays.
TEST_F(CandidateStoreTest, ADismissalWritesOnlyOverAPendingCandidate) {
  const std::vector<model::ProjectAssetCandidate> rows{Candidate("a", "x"), Candidate("b", "y"),
                                                       Candidate("c", "z")};
  ASSERT_TRUE(CreateProjectAssetCandidatesAndBump(repo_, "u1", "p1", rows));
  ASSERT_EQ(Revision(), 2);
  model::ProjectAssetCandidate a = rows[0];
  a.status = "dismissed";
  a.updated_at = clock_.Now();
  ASSERT_TRUE(DismissProjectAssetCandidateActive(repo_, "u1", a));
  EXPECT_EQ(Revision(), 3);
  // The record is the same as before; what differs is the stored row, which is no longer pending.
  auto twice = DismissProjectAssetCandidateActive(repo_, "u1", a);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(kErrUnsupportedData));
  Exec("UPDATE project_asset_candidates SET status = 'confirmed' WHERE id = 'b'");
  // This copy dates from before the direct update, so the refusal can come only from the status in
  // the table. The final count of 1 shows that b was not turned from confirmed to dismissed.
  model::ProjectAssetCandidate b = rows[1];
  b.status = "dismissed";
  EXPECT_TRUE(DismissProjectAssetCandidateActive(repo_, "u1", b).error().Is(kErrUnsupportedData));
  EXPECT_EQ(Revision(), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_asset_candidates WHERE status = 'dismissed'"), 1);
  // Another user's project is not reached.
  model::ProjectAssetCandidate c = rows[2];
  // Row c is still pending, so what stands against this dismissal is the user alone.
  c.status = "dismissed";
  EXPECT_FALSE(DismissProjectAssetCandidateActive(repo_, "u2", c));
  EXPECT_EQ(Revision(), 3);
}

TEST_F(CandidateStoreTest, TakenIdsAreLeftOutAndOneRevisionStepCoversTheBatch) {
  const std::vector<model::ProjectAssetCandidate> first{Candidate("a", "x"), Candidate("b", "y"),
                                                        Candidate("c", "z")};
  auto created = CreateProjectAssetCandidatesAndBump(repo_, "u1", "p1", first);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->size(), 3u);
  EXPECT_EQ(Revision(), 2);

  // A batch whose ids are all taken succeeds with an empty result, and as nothing was written the
  // revision stays at 2.
  auto again = CreateProjectAssetCandidatesAndBump(repo_, "u1", "p1", first);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(Revision(), 2);
  // One taken id and one new one: b is dropped, d is stored and returned, and the revision goes
  // from 2 to 3.
  const std::vector<model::ProjectAssetCandidate> mixed{first[1], Candidate("d", "w")};
  auto some = CreateProjectAssetCandidatesAndBump(repo_, "u1", "p1", mixed);
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ(some->front().id, "d");
  EXPECT_EQ(Revision(), 3);

  Exec("UPDATE projects SET status = 'archived' WHERE id = 'p1'");
  // With an empty batch there is nothing to write, yet the archived project is still reported as
  // an error.
  auto archived = CreateProjectAssetCandidatesAndBump(repo_, "u1", "p1", {});
  ASSERT_FALSE(archived);
  EXPECT_TRUE(archived.error().Is(kErrProjectArchived));
}

TEST_F(CandidateStoreTest, NameSearchIsABoundPatternWithItsWildcards) {
  std::vector<model::ProjectAssetCandidate> rows{Candidate("1", "cab"), Candidate("2", "ABC"),
                                                 Candidate("3", "a b"), Candidate("4", "100%"),
                                                 Candidate("5", "x'); DELETE FROM projects; --")};
  // The fillers bring the total to 5 + 85 = 90 rows for the paging checks, and their name matches
  // none of the searches below. The page size of 100 in the lambda keeps a search on one page.
  for (int i = 0; i < 85; ++i) rows.push_back(Candidate("n" + std::to_string(i), "filler"));
  ASSERT_TRUE(CreateProjectAssetCandidatesAndBump(repo_, "u1", "p1", rows));
  auto names = [&](std::string query) {
    ProjectAssetCandidatesQuery q;
    q.page_size = 100;
    q.name_query = std::move(query);
    auto page = ProjectAssetCandidatesPageOf(repo_, "p1", q);
    // EXPECT and not ASSERT: a fatal assertion needs a function returning void, and this lambda
    // returns the names. The test of page below therefore guards the loop.
    EXPECT_TRUE(page) << page.error().Text();
    std::vector<std::string> out;
    if (page) {
      for (const auto& c : page->candidates) out.push_back(c.name);
    }
    return out;
  };
  // The blanks around the query are dropped and case is ignored, so "ab" is found inside both
  // names. ABC was created after cab and comes first; "a b" has a space between the letters and
  // does not match.
  EXPECT_EQ(names(" Ab "), (std::vector<std::string>{"ABC", "cab"}));
  // "_" matches any one character, as specified.
  EXPECT_EQ(names("a_b"), (std::vector<std::string>{"a b"}));
  // Quote and bracket are matched as plain characters of the stored name, and the projects table
  // keeps its row.
  EXPECT_EQ(names("');"), (std::vector<std::string>{"x'); DELETE FROM projects; --"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects"), 1);

  ProjectAssetCandidatesQuery q;
  // Two pages of 40 go before this one, which leaves 90 - 80 = 10 rows.
  q.page = 3;
  q.page_size = 40;
  auto page = ProjectAssetCandidatesPageOf(repo_, "p1", q);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 90);
  ASSERT_EQ(page->candidates.size(), 10u);
  EXPECT_EQ(page->candidates.back().name, "cab");  // the oldest, last of newest first
  q.page = 1;
  // The total follows the status filter: all 90 rows are pending, so none is counted.
  q.status = "confirmed";
  auto none = ProjectAssetCandidatesPageOf(repo_, "p1", q);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->total, 0);
}

TEST_F(CandidateStoreTest, ConfirmingTwiceCreatesOneAssetAndKeepsAStoredLink) {
  ASSERT_TRUE(CreateProjectAssetCandidatesAndBump(repo_, "u1", "p1",
                                                  std::vector{Candidate("c1", "Sword")}));
  // Starts from the stored row, so the record differs from it only in the fields a confirmation
  // sets. The asset, version and link below all carry the same asset id a1.
  model::ProjectAssetCandidate confirmed = *ProjectAssetCandidate(repo_, "p1", "c1");
  confirmed.status = "confirmed";
  confirmed.resolved_asset_id = "a1";
  confirmed.updated_at = clock_.Now();
  model::Asset asset;
  asset.id = "a1";
  asset.user_id = "u1";
  asset.kind = "prop";
  asset.category = "prop";
  asset.status = "ready";
  asset.title = "Sword";
  asset.payload_json = "{}";
  asset.created_at = asset.updated_at = clock_.Now();
  model::AssetVersion version;
  version.id = "v1";
  version.asset_id = "a1";
  version.version = 1;
  version.status = "ready";
  version.definition_json = "{}";
  version.created_at = version.updated_at = clock_.Now();
  model::ProjectAssetLink link;
  link.id = "l1";
  link.project_id = "p1";
  link.asset_id = "a1";
  link.created_at = clock_.Now();
  auto ok = ConfirmProjectAssetCandidateActive(repo_, "u1", confirmed, asset, version, link, true);
  ASSERT_TRUE(ok) << ok.error().Text();
  const int64_t revision = Revision();
  auto twice =
      ConfirmProjectAssetCandidateActive(repo_, "u1", confirmed, asset, version, link, false);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(kErrUnsupportedData)) << twice.error().Text();
  EXPECT_EQ(Revision(), revision);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_asset_links"), 1);

  // Into an asset the project links already: the stored link stays as it is.
  Exec("UPDATE project_asset_links SET position = 7 WHERE id = 'l1'");
  // c1 is already decided, so reaching the stored link again takes a fresh pending candidate.
  ASSERT_TRUE(CreateProjectAssetCandidatesAndBump(repo_, "u1", "p1",
                                                  std::vector{Candidate("c2", "Sword")}));
  model::ProjectAssetCandidate second = confirmed;
  second.id = "c2";
  // A new link id for the same project and asset: had this link been inserted or written over l1,
  // the two counts below would show it.
  link.id = "l2";
  ASSERT_TRUE(ConfirmProjectAssetCandidateActive(repo_, "u1", second, asset, version, link, false));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_asset_links WHERE id = 'l1' AND position = 7"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_asset_links"), 1);
}

}  // namespace
}  // namespace zolvex::repository
