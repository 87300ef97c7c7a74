// History saves of one canvas made at one revision from two handles on one
// workspace file, standing for two processes (or two open workspaces): one
// save wins and the other must fail as a stale save, never with SQLite's
// "database is locked".

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/testing/gate.h"
#include "store/repository/canvas/canvas_history.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/core/test_store.h"

namespace zolvex::repository {
namespace {

using model::ZadavuProject;
using std::chrono::minutes;

class CanvasSaveOverTwoConnectionsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    auto other = database::Open("", "", dir_.path(), nullptr);
    ASSERT_TRUE(other) << other.error().Text();
    other_db_ = std::move(*other);
    other_ = Repository::New(other_db_.get(), clock_);
    ZadavuProject canvas;
    canvas.id = "z1";
    canvas.user_id = "u1";
    canvas.title = "canvas";
    canvas.payload_json = "{\"v\":0}";
    canvas.revision = 0;
    ASSERT_TRUE(UpsertZadavuProject(repo_, canvas));
  }

  // One history save at `revision` on `repo`, keeping the document it
  // replaces as a snapshot, as the canvas service does.
  Status SaveAt(const Repository& repo, int64_t revision, const std::string& who) {
    model::ZadavuSnapshot snap;
    snap.id = who + "-" + std::to_string(revision);
    snap.zadavu_id = "z1";
    snap.user_id = "u1";
    snap.revision = revision;
    snap.title = "canvas";
    snap.payload_json = "{\"v\":" + std::to_string(revision) + "}";
    snap.reason = "automatic";
    ZadavuProject next;
    next.id = "z1";
    next.user_id = "u1";
    next.title = "canvas";
    next.payload_json = "{\"by\":\"" + who + "\"}";
    next.revision = revision;
    next.updated_at = clock_.Now();
    SnapshotSave save;
    save.snapshot = &snap;
    save.cutoff = clock_.Now() - minutes(5);
    save.keep = 20;
    return SaveZadavuWithSnapshot(repo, next, save);
  }

  std::unique_ptr<sqldb::Db> other_db_;
  Repository other_;
};

TEST_F(CanvasSaveOverTwoConnectionsTest, TheLoserOfEveryRoundIsStale) {
  constexpr int kRounds = 60;
  int conflicts = 0, locked = 0, other_errors = 0;
  for (int round = 0; round < kRounds; ++round) {
    const int64_t revision = round + 1;
    // Every save of a round is due for a snapshot: its predecessor is older
    // than the capture interval.
    clock_.Advance(minutes(10));
    zolvex::testing::Gate start;
    Status first = Ok(), second = Ok();
    {
      std::jthread a([&] {
        start.Wait();
        first = SaveAt(repo_, revision, "a");
      });
      std::jthread b([&] {
        start.Wait();
        second = SaveAt(other_, revision, "b");
      });
      start.Open();
    }
    ASSERT_NE(bool(first), bool(second))
        << "round " << round << ": " << (first ? "both saved" : first.error().Text());
    const Status& lost = first ? second : first;
    if (lost.error().Is(kErrZadavuRevisionChanged)) {
      ++conflicts;
    } else if (lost.error().Text().find("database is locked") != std::string::npos) {
      ++locked;
    } else {
      ++other_errors;
      ADD_FAILURE() << "round " << round << ": " << lost.error().Text();
    }
    // The winner's document alone landed, with its one snapshot.
    EXPECT_EQ(Count("SELECT revision FROM zadavu_projects WHERE id = 'z1'"), revision + 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_snapshots WHERE revision = ?", {revision}), 1);
  }
  EXPECT_EQ(conflicts, kRounds);
  EXPECT_EQ(locked, 0);
  EXPECT_EQ(other_errors, 0);
}

}  // namespace
}  // namespace zolvex::repository
