// Random sequences of references and deletions over one workspace: after
// every step, no resource that a canvas, a history snapshot, a task, a task
// log or an asset still references has been deleted. The world below is
// the test's own account of who references what, kept apart from the code
// under test; the two deletion paths are driven as the resource service
// drives them.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>

#include "store/repository/canvas/canvas_history.h"
#include "store/repository/core/test_store.h"
#include "store/repository/resources/asset_deletion.h"
#include "store/repository/resources/resource_cleanup.h"
#include "store/repository/resources/resource_reference_registry.h"
#include "store/repository/resources/resource_reference_snapshot.h"
#include "store/repository/resources/resource_store.h"

namespace zolvex::repository {
namespace {

using Ids = std::vector<std::string>;

struct World {
  struct Task {
    std::string status;
    Ids input;
    Ids result;
  };
  struct Log {
    std::string task;
    Ids refs;
  };
  struct Asset {
    Ids own;      // resources of its representations
    Ids payload;  // resources its document names
  };
  std::set<std::string> live;
  std::map<std::string, Ids> canvases;
  std::map<std::string, std::string> history;  // snapshot id -> resource
  std::map<std::string, Task> tasks;
  std::map<std::string, Log> logs;
  std::map<std::string, Asset> assets;

  static bool Finished(const std::string& status) {
    return status == "failed" || status == "cancelled" || status == "succeeded";
  }
  static bool Names(const Ids& ids, const std::string& r) {
    return std::find(ids.begin(), ids.end(), r) != ids.end();
  }
  // Whether r must survive. Deleting an asset (tolerant) lets finished
  // tasks' results and logs go and ignores the asset itself; the cleanup
  // of detached resources (strict) respects every mention.
  bool Protected(const std::string& r, bool strict, const std::string& deleting_asset = "") const {
    for (const auto& [id, refs] : canvases)
      if (Names(refs, r)) return true;
    for (const auto& [id, res] : history)
      if (res == r) return true;
    for (const auto& [id, t] : tasks) {
      if (Names(t.input, r)) return true;
      if (Names(t.result, r) && (strict || !Finished(t.status))) return true;
    }
    for (const auto& [id, log] : logs) {
      auto task = tasks.find(log.task);
      bool finished = task != tasks.end() && Finished(task->second.status);
      if (Names(log.refs, r) && (strict || !finished)) return true;
    }
    for (const auto& [id, a] : assets) {
      if (id == deleting_asset) continue;
      if (Names(a.own, r) || Names(a.payload, r)) return true;
    }
    return false;
  }
};

std::string Locators(const Ids& ids, std::string_view key) {
  std::string out = "{\"nodes\":[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ",";
    // Alternate the two locator forms.
    out += "{\"" + std::string(key) + "\":\"" +
           (i % 2 ? "/api/resources/" + ids[i] + "/file" : "resource:" + ids[i]) + "\"}";
  }
  return out + "]}";
}

class ResourceDeletionPropertyTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    repo_.SetSingleProcess(true);
  }

  std::string Next(std::string_view prefix) { return std::string(prefix) + std::to_string(++n_); }
  template <typename C>
  auto Pick(C& c) {
    auto it = c.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, c.size() - 1)(rng_));
    return it;
  }
  bool Chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }
  // Up to three resources, alive or already deleted (documents may keep
  // naming deleted ones).
  Ids SomeRefs() {
    Ids out;
    int n = std::uniform_int_distribution<int>(0, 3)(rng_);
    for (int i = 0; i < n && !all_.empty(); ++i) out.push_back(*Pick(all_));
    return out;
  }
  std::string NewResource() {
    std::string r = Next("r");
    Exec("INSERT INTO resources (id, user_id, status, object_key) VALUES (?, 'u1', 'ready', ?)",
         {r, r});
    world_.live.insert(r);
    all_.push_back(r);
    return r;
  }

  // One write that may add or remove a reference.
  void RandomWrite() {
    static const std::vector<std::string> statuses = {"queued", "running", "failed", "succeeded",
                                                      "cancelled"};
    switch (std::uniform_int_distribution<int>(0, 9)(rng_)) {
      case 0:
        NewResource();
        break;
      case 1: {  // a canvas saved with other media
        std::string z =
            world_.canvases.empty() || Chance(40) ? Next("z") : Pick(world_.canvases)->first;
        Ids refs = SomeRefs();
        Exec(
            "INSERT INTO zadavu_projects (id, user_id, payload_json) VALUES (?, 'u1', ?) "
            "ON CONFLICT (id) DO UPDATE SET payload_json = excluded.payload_json",
            {z, Locators(refs, "imageUrl")});
        world_.canvases[z] = refs;
        break;
      }
      case 2: {  // a history snapshot keeps a live resource
        if (world_.live.empty()) break;
        std::string r = *Pick(world_.live);
        std::string s = Next("s");
        Exec(
            "INSERT INTO zadavu_snapshots (id, zadavu_id, user_id, revision, payload_json, "
            "created_at) VALUES (?, 'z0', 'u1', ?, '{}', '2026-01-01 00:00:00+00:00')",
            {s, static_cast<int64_t>(n_)});
        Exec("INSERT INTO zadavu_snapshot_resources (snapshot_id, resource_id) VALUES (?, ?)",
             {s, r});
        world_.history[s] = r;
        break;
      }
      case 3: {  // a snapshot pruned
        if (world_.history.empty()) break;
        auto it = Pick(world_.history);
        Exec("DELETE FROM zadavu_snapshot_resources WHERE snapshot_id = ?", {it->first});
        Exec("DELETE FROM zadavu_snapshots WHERE id = ?", {it->first});
        world_.history.erase(it);
        break;
      }
      case 4: {  // a task
        std::string t = Next("t");
        World::Task task{*Pick(statuses), SomeRefs(), SomeRefs()};
        Exec(
            "INSERT INTO tasks (id, user_id, status, input_json, result_json) VALUES "
            "(?, 'u1', ?, ?, ?)",
            {t, task.status, Locators(task.input, "referenceUrl"), Locators(task.result, "url")});
        world_.tasks[t] = task;
        break;
      }
      case 5: {  // a task moves on
        if (world_.tasks.empty()) break;
        auto it = Pick(world_.tasks);
        it->second.status = *Pick(statuses);
        Exec("UPDATE tasks SET status = ? WHERE id = ?", {it->second.status, it->first});
        break;
      }
      case 6: {  // a task removed; its logs stay behind
        if (world_.tasks.empty()) break;
        auto it = Pick(world_.tasks);
        Exec("DELETE FROM tasks WHERE id = ?", {it->first});
        world_.tasks.erase(it);
        break;
      }
      case 7: {  // a task log
        std::string task =
            world_.tasks.empty() || Chance(20) ? "t-gone" : Pick(world_.tasks)->first;
        std::string l = Next("l");
        World::Log log{task, SomeRefs()};
        Exec("INSERT INTO task_logs (id, user_id, task_id, payload) VALUES (?, 'u1', ?, ?)",
             {l, task, Locators(log.refs, "imageUrl")});
        world_.logs[l] = log;
        break;
      }
      case 8:
      case 9: {  // an asset over a new or shared resource
        std::string r = world_.live.empty() || Chance(60) ? NewResource() : *Pick(world_.live);
        std::string a = Next("a");
        World::Asset asset{{r}, SomeRefs()};
        Exec(
            "INSERT INTO assets (id, user_id, status, payload_json) VALUES (?, 'u1', "
            "'confirmed', ?)",
            {a, Locators(asset.payload, "coverUrl")});
        Exec("INSERT INTO asset_versions (id, asset_id) VALUES (?, ?)", {"v" + a, a});
        Exec(
            "INSERT INTO asset_representations (id, asset_version_id, resource_id) VALUES "
            "(?, ?, ?)",
            {"rep" + a, "v" + a, r});
        world_.assets[a] = asset;
        break;
      }
    }
  }

  std::set<std::string> LiveInDb() {
    std::set<std::string> out;
    EXPECT_TRUE(db_->Query("SELECT id FROM resources", {}, [&](const sqldb::Stmt& st) -> Status {
      out.insert(std::string(st.Text(0)));
      return Ok();
    }));
    return out;
  }

  // Checks what went in this step against the rule of its path and takes
  // it out of the world.
  void Settle(bool strict, const std::string& deleting_asset = "") {
    std::set<std::string> now = LiveInDb();
    for (const auto& r : world_.live) {
      if (now.contains(r)) continue;
      EXPECT_FALSE(world_.Protected(r, strict, deleting_asset))
          << "deleted while referenced: " << r << " (seed " << seed_ << ", step " << step_ << ")";
      ++deleted_;
    }
    world_.live = std::move(now);
  }

  // As the resource service deletes an asset: with its resources, and
  // without them when something still uses one.
  void DeleteAnAsset() {
    if (world_.assets.empty()) return;
    auto it = Pick(world_.assets);
    std::string a = it->first;
    Ids mine;
    for (const auto& r : it->second.own)
      if (world_.live.contains(r)) mine.push_back(r);
    auto st = DeleteAssetAndResources(repo_, "u1", a, mine, {});
    if (!st) {
      ASSERT_TRUE(st.error().Is(kErrResourceStillReferenced) ||
                  st.error().Is(kErrResourceReferencedByCanvasHistory))
          << st.error().Text();
      ASSERT_TRUE(DeleteAsset(repo_, "u1", a));
    }
    Settle(/*strict=*/false, a);
    world_.assets.erase(a);
  }

  // As the periodic cleanup does: a snapshot, the candidates nothing
  // references, and the deletion with the snapshot's watermark; sometimes
  // another write lands in between.
  void CleanUp() {
    if (world_.live.empty()) return;
    Ids candidates(world_.live.begin(), world_.live.end());
    auto snap = TakeResourceReferenceSnapshot(repo_, "u1", "", candidates);
    ASSERT_TRUE(snap) << snap.error().Text();
    ASSERT_TRUE(snap->watermark.valid());
    std::set<std::string> referenced;
    for (const auto& d : snap->direct) referenced.insert(d.resource_id);
    for (const auto& doc : snap->documents) {
      referenced.insert(doc.primary_matched_ids.begin(), doc.primary_matched_ids.end());
      referenced.insert(doc.secondary_matched_ids.begin(), doc.secondary_matched_ids.end());
    }
    std::vector<model::Resource> rows;
    for (const auto& r : candidates) {
      if (referenced.contains(r)) continue;
      auto row = ResourceForUser(repo_, "u1", r);
      ASSERT_TRUE(row);
      rows.push_back(*row);
    }
    if (rows.empty()) return;
    const bool interleaved = Chance(30);
    if (interleaved) RandomWrite();
    const bool with_watermark = Chance(80);
    auto st = DeleteDetachedResources(
        repo_, rows, {}, with_watermark ? std::optional(snap->watermark) : std::nullopt);
    if (!st) {
      ASSERT_TRUE(interleaved) << "refused without a write in between: " << st.error().Text();
      if (with_watermark) {
        ASSERT_TRUE(st.error().Is(kErrResourceCleanupWatermarkChanged)) << st.error().Text();
      } else {
        ASSERT_TRUE(st.error().Is(kErrResourceStillReferenced)) << st.error().Text();
      }
    }
    Settle(/*strict=*/true);
  }

  std::mt19937 rng_;
  World world_;
  Ids all_;
  int n_ = 0;
  int seed_ = 0;
  int step_ = 0;
  int deleted_ = 0;
};

TEST_F(ResourceDeletionPropertyTest, NoReferencedResourceIsEverDeleted) {
  for (seed_ = 1; seed_ <= 12; ++seed_) {
    rng_.seed(seed_);
    for (step_ = 0; step_ < 150; ++step_) {
      int roll = std::uniform_int_distribution<int>(0, 9)(rng_);
      if (roll < 7) {
        RandomWrite();
      } else if (roll < 8) {
        DeleteAnAsset();
      } else {
        CleanUp();
      }
      if (HasFatalFailure() || HasFailure()) return;
    }
  }
  // Deletions did happen: the property was tested, not avoided.
  EXPECT_GT(deleted_, 50);
}

}  // namespace
}  // namespace zolvex::repository
