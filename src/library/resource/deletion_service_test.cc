#include "library/resource/deletion_service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/kernel/app_error.h"
#include "base/kernel/time_text.h"
#include "base/platform/worker.h"
#include "library/asset/file_store.h"
#include "store/repository/core/test_store.h"

namespace zolvex::resource {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The application's side: a real storage lock, background tasks on a real
// worker, and an asset deletion that ends in the service under test.
class WorkerLifecycle final : public asset::Lifecycle {
 public:
  void AfterResourceReady(const model::Resource&) override {}
  void RecordActivity(std::string_view, std::string_view, int) override {}
  std::string WorkerID() override { return "worker-1"; }
  bool RunBackground(std::function<void()> task) override {
    return worker && worker->GoTask("drain", std::move(task));
  }
  Status WithStorageLock(const std::function<Status()>& fn) override {
    std::lock_guard l(storage_mu);
    in_lock = true;
    Status st = fn();
    in_lock = false;
    return st;
  }
  Status DeleteUserAsset(std::string_view user_id, std::string_view asset_id) override {
    {
      std::lock_guard l(mu);
      deleted_assets.push_back(std::string(asset_id));
    }
    if (!deletions) return Fail("no deletion service");
    return WithStorageLock(
        [&] { return deletions->DeleteUserAssetWithResources(user_id, asset_id, {}); });
  }
  Result<int> RecycleRetentionDays() override { return retention_days; }
  std::set<std::string> AppearanceReferencedIDs(const std::vector<std::string>& ids) override {
    if (on_appearance) on_appearance();
    std::set<std::string> out;
    std::lock_guard l(mu);
    for (const std::string& id : ids) {
      if (appearance.contains(id)) out.insert(id);
    }
    return out;
  }

  platform::Worker* worker = nullptr;
  DeletionService* deletions = nullptr;
  std::mutex storage_mu;
  std::mutex mu;
  std::set<std::string> appearance;
  std::vector<std::string> deleted_assets;
  std::function<void()> on_appearance;
  int retention_days = 0;
  std::atomic<bool> in_lock{false};
};

class DeletionServiceTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    repo_.SetSingleProcess(true);
    blobs_ = asset::FileStore::New(dir_.path().string());
    lifecycle_ = std::make_shared<WorkerLifecycle>();
    asset::ServiceOptions ao;
    ao.repo = &repo_;
    ao.blobs = blobs_;
    ao.lifecycle = lifecycle_;
    ao.local_storage = true;
    ao.data_dir = dir_.path().string();
    ao.clock = &clock_;
    assets_ = std::make_unique<asset::Service>(std::move(ao));
    DeletionServiceOptions o;
    o.repo = &repo_;
    o.assets = assets_.get();
    o.lifecycle = lifecycle_;
    o.clock = &clock_;
    o.log = [this](const std::string& line) {
      std::lock_guard l(log_mu_);
      log_.push_back(line);
    };
    service_ = std::make_unique<DeletionService>(std::move(o));
    lifecycle_->deletions = service_.get();
  }
  void TearDown() override {
    if (worker_) {
      ASSERT_TRUE(worker_->Stop(Context::Background().WithTimeout(20s)));
    }
  }
  void StartWorker() {
    worker_ = std::make_unique<platform::Worker>();
    ASSERT_TRUE(worker_->Start().second);
    lifecycle_->worker = worker_.get();
  }

  // A ready resource of u1 with a real file at its key.
  void Resource(std::string id, std::string key, std::string provider = "local",
                std::string status = "ready", std::string user = "u1") {
    Exec(
        "INSERT INTO resources (id, user_id, status, provider, endpoint, bucket, object_key, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, '', '', ?, ?, ?)",
        {id, user, status, provider, key, FormatDbTime(clock_.Now()), FormatDbTime(clock_.Now())});
    if (provider == "local" && !key.empty() && !blobs_->Exists(key)) {
      asset::BytesBody body("bytes of " + id);
      ASSERT_TRUE(blobs_->Write(key, &body));
    }
  }
  // Asset a1 whose one version's representations hold the resources.
  void Asset(std::string status, std::vector<std::string> resources, std::string payload = "{}") {
    Exec(
        "INSERT INTO assets (id, user_id, status, title, payload_json, created_at, updated_at) "
        "VALUES ('a1', 'u1', ?, 'Hero', ?, ?, ?)",
        {status, payload, FormatDbTime(clock_.Now()), FormatDbTime(clock_.Now())});
    Exec("INSERT INTO asset_versions (id, asset_id) VALUES ('v1', 'a1')");
    int n = 0;
    for (const std::string& r : resources) {
      Exec(
          "INSERT INTO asset_representations (id, asset_version_id, resource_id) VALUES "
          "(?, 'v1', ?)",
          {"rep" + std::to_string(++n), r});
    }
  }
  std::string Text(std::string_view sql) {
    auto v = db_->QueryValue(sql, {});
    EXPECT_TRUE(v && *v) << sql;
    return v && *v ? (*v)->AsText() : "";
  }
  bool FileThere(std::string_view key) { return blobs_->Exists(key).has_value(); }
  std::string State() {
    std::string s;
    for (std::string_view t : {"assets", "asset_versions", "asset_representations", "resources",
                               "resource_deletion_jobs"}) {
      s += std::string(t) + "=" + std::to_string(Count("SELECT COUNT(*) FROM " + std::string(t))) +
           " ";
    }
    return s;
  }
  std::vector<std::string> Logs() {
    std::lock_guard l(log_mu_);
    return log_;
  }
  // Waits (bounded, in real time) for a condition that another thread
  // makes true.
  bool Eventually(const std::function<bool()>& pred) {
    auto limit = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < limit) {
      if (pred()) return true;
      std::this_thread::yield();
    }
    return pred();
  }
  void InsertJob(std::string id, std::string key, std::string provider = "local") {
    Exec(
        "INSERT INTO resource_deletion_jobs (id, user_id, resource_id, provider, endpoint, "
        "bucket, object_key, status, attempts, next_attempt_at, created_at, updated_at) VALUES "
        "(?, 'u1', ?, ?, '', '', ?, 'pending', 0, ?, ?, ?)",
        {id, "r-" + id, provider, key, FormatDbTime(clock_.Now()), FormatDbTime(clock_.Now()),
         FormatDbTime(clock_.Now())});
  }

  std::shared_ptr<asset::FileStore> blobs_;
  std::shared_ptr<WorkerLifecycle> lifecycle_;
  std::unique_ptr<asset::Service> assets_;
  std::unique_ptr<DeletionService> service_;
  std::unique_ptr<platform::Worker> worker_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

void ExpectAppErrorReason(const Status& st, int status, std::string_view reason,
                          std::string_view message) {
  ASSERT_FALSE(st);
  const AppError* e = FindAppError(st.error());
  ASSERT_NE(e, nullptr) << st.error().Text();
  EXPECT_EQ(e->status, status);
  EXPECT_EQ(e->reason, reason);
  EXPECT_EQ(e->message, message);
}

TEST(DeletionTimingTest, RetryDelayDoublesUpToTheNinthAttempt) {
  const std::pair<int, int64_t> cases[] = {{0, 15},   {1, 15},   {2, 30},    {3, 60},
                                           {8, 1920}, {9, 3840}, {10, 3840}, {1000, 3840}};
  for (auto [attempts, seconds] : cases) {
    EXPECT_EQ(DeletionRetryDelay(attempts), std::chrono::seconds(seconds)) << attempts;
  }
  const std::pair<int, int64_t> backoff[] = {{1, 15},  {2, 30},  {3, 60},  {5, 240},
                                             {6, 300}, {7, 300}, {60, 300}};
  for (auto [passes, seconds] : backoff) {
    EXPECT_EQ(DetachedCleanupBackoff(passes), std::chrono::seconds(seconds)) << passes;
  }
}

TEST(WakeQueueTest, SignalsMergeAndWakeAWaiter) {
  WakeQueue q;
  testing::FakeClock clock;
  q.Signal();
  q.Signal();
  EXPECT_TRUE(q.TryTake());
  EXPECT_FALSE(q.TryTake());

  // A waiter with a far time is woken by a signal from another thread.
  std::jthread sender([&] {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    q.Signal();
  });
  EXPECT_EQ(q.Wait(Context::Background(), clock, clock.Now() + 1h), WakeQueue::Event::kSignal);
  sender.join();
  // The time, and the end of the context, end a wait too.
  std::jthread mover([&] {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(1s);
  });
  EXPECT_EQ(q.Wait(Context::Background(), clock, clock.Now() + 1s), WakeQueue::Event::kTime);
  mover.join();
  Context done = Context::Background().WithCancel();
  done.Cancel();
  EXPECT_EQ(q.Wait(done, clock, clock.Now() + 1h), WakeQueue::Event::kDone);
}

TEST(WakeQueueTest, OneSignalWakesEveryWatcherAndStaysPendingForTheLoop) {
  WakeQueue q;
  testing::FakeClock clock;
  // A signal sent before a watch began is not the watch's: it keeps
  // sleeping until its time.
  q.Signal();
  std::jthread mover([&] {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(1s);
  });
  EXPECT_EQ(q.Watch(Context::Background(), clock, clock.Now() + 1s), WakeQueue::Event::kTime);
  mover.join();
  EXPECT_TRUE(q.TryTake());

  constexpr int kWatchers = 5;
  std::vector<WakeQueue::Event> seen(kWatchers, WakeQueue::Event::kDone);
  {
    std::vector<std::jthread> watchers;
    for (int i = 0; i < kWatchers; ++i) {
      watchers.emplace_back(
          [&, i] { seen[i] = q.Watch(Context::Background(), clock, clock.Now() + 1h); });
    }
    ASSERT_TRUE(clock.WaitForSleepers(kWatchers));
    EXPECT_EQ(q.Watchers(), static_cast<size_t>(kWatchers));
    q.Signal();
  }
  for (WakeQueue::Event e : seen) EXPECT_EQ(e, WakeQueue::Event::kSignal);
  EXPECT_EQ(q.Watchers(), 0u);
  // The loop that waits still finds the signal.
  EXPECT_TRUE(q.TryTake());

  Context done = Context::Background().WithCancel();
  done.Cancel();
  EXPECT_EQ(q.Watch(done, clock, clock.Now() + 1h), WakeQueue::Event::kDone);
}

TEST_F(DeletionServiceTest, RefusalsBeforeTheTransactionChangeNothing) {
  Resource("r1", "u1/a/r1.png");
  Asset("confirmed", {"r1"});
  const std::string before = State();
  ExpectAppErrorReason(service_->DeleteUserAssetWithResources("u1", "a1", {"ARCHIVED"}), 400,
                       "invalid_argument", "删除条件无效");
  ExpectAppErrorReason(service_->DeleteUserAssetWithResources("u1", "a1", {" archived "}), 409,
                       "conflict", "素材已不在回收站，未删除");
  ExpectAppErrorReason(service_->DeleteUserAssetWithResources("u1", "nope", {}), 404, "not_found",
                       "素材不存在");
  ExpectAppErrorReason(service_->DeleteUserAssetWithResources("u2", "a1", {}), 404, "not_found",
                       "素材不存在");
  EXPECT_EQ(State(), before);
  EXPECT_TRUE(FileThere("u1/a/r1.png"));
}

TEST_F(DeletionServiceTest, AnAssetUsedByFiveProjectsIsRefusedWithThreeNames) {
  Resource("r1", "u1/a/r1.png");
  Asset("archived", {"r1"});
  for (int i = 5; i >= 1; --i) {
    std::string n = std::to_string(i);
    Exec("INSERT INTO projects (id, user_id, name) VALUES (?, 'u1', ?)", {"p" + n, "P" + n});
    Exec("INSERT INTO project_asset_links (id, project_id, asset_id) VALUES (?, ?, 'a1')",
         {"l" + n, "p" + n});
  }
  const std::string before = State();
  ExpectAppErrorReason(service_->DeleteUserAssetWithResources("u1", "a1", {"archived"}), 400,
                       "invalid_argument",
                       "素材仍被项目「P1」、项目「P2」、项目「P3」、等 5 "
                       "处引用，请先在对应画布、任务或业务记录中解除引用后再删除");
  EXPECT_EQ(State(), before);
}

// A workflow template of the user links one of the asset's pictures: the
// deletion is refused whole, with the files and rows in place. Another
// user's template of the same id changes nothing.
TEST_F(DeletionServiceTest, AnAssetAWorkflowTemplateUsesIsRefusedWithNothingDeleted) {
  Resource("r1", "u1/a/r1.png");
  Resource("r2", "u1/a/r2.png");
  Asset("archived", {"r1", "r2"});
  Exec(
      "INSERT INTO zadavu_workflow_resources (owner_id, resource_id, user_id) VALUES "
      "('wf-other', 'r1', 'u2')");
  Exec(
      "INSERT INTO zadavu_workflow_resources (owner_id, resource_id, user_id) VALUES "
      "('wf-1', 'r2', 'u1')");
  const std::string before = State();
  for (const std::vector<std::string>& expected :
       {std::vector<std::string>{}, std::vector<std::string>{"archived"}}) {
    ExpectAppErrorReason(service_->DeleteUserAssetWithResources("u1", "a1", expected), 409,
                         "conflict", "资源仍被工作流模板或运行记录引用");
    EXPECT_EQ(State(), before);
  }
  EXPECT_TRUE(FileThere("u1/a/r1.png"));
  EXPECT_TRUE(FileThere("u1/a/r2.png"));

  // Once the template lets go, the asset and both pictures go.
  Exec("DELETE FROM zadavu_workflow_resources WHERE owner_id = 'wf-1'");
  ASSERT_TRUE(service_->DeleteUserAssetWithResources("u1", "a1", {}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 0);
}

TEST_F(DeletionServiceTest, UnreadableOwnedDocumentStopsTheDeletion) {
  Resource("r1", "u1/a/r1.png");
  Asset("archived", {"r1"}, "{not json");
  const std::string before = State();
  ExpectAppErrorReason(service_->DeleteUserAssetWithResources("u1", "a1", {}), 400,
                       "invalid_argument", "素材数据无法解析，已停止删除以避免误删文件");
  EXPECT_EQ(State(), before);
}

// r1 only this asset uses; r2 and r2b are two rows of one file; r3 shares
// its file with another asset's row; r4 a canvas uses; r5 only a succeeded
// task's result names; r6 a succeeded task's input names.
TEST_F(DeletionServiceTest, DeletesWhatOnlyTheAssetUsedAndQueuesOneJobPerObject) {
  StartWorker();
  Resource("r1", "u1/a/r1.png");
  Resource("r2", "u1/a/shared.png");
  Resource("r2b", "u1/a/shared.png");
  Resource("r3", "u1/a/other.png");
  Resource("rx", "u1/a/other.png");
  Resource("r4", "u1/a/canvas.png");
  Resource("r5", "u1/a/result.png");
  Resource("r6", "u1/a/input.png");
  Asset("archived", {"r1", "r2", "r2b", "r3", "r4", "r5", "r6"}, R"({"imageUrl":"resource:r1"})");
  Exec(
      "INSERT INTO zadavu_projects (id, user_id, payload_json) VALUES "
      "('z1', 'u1', '{\"imageUrl\":\"resource:r4\"}')");
  Exec(
      "INSERT INTO tasks (id, user_id, status, input_json, result_json) VALUES "
      "('t1', 'u1', 'succeeded', '{\"imageUrl\":\"resource:r6\"}', '{\"url\":\"resource:r5\"}')");

  ASSERT_TRUE(service_->DeleteUserAssetWithResources("u1", "a1", {" archived "}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets"), 0);
  // The rows that something else uses stay; the rest go.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources WHERE id IN ('r4', 'r6', 'rx')"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 3);
  // The background drain removes the files of r1, r2/r2b and r5 and their
  // jobs; the file that rx still points at stays.
  ASSERT_TRUE(
      Eventually([&] { return Count("SELECT COUNT(*) FROM resource_deletion_jobs") == 0; }));
  EXPECT_FALSE(FileThere("u1/a/r1.png"));
  EXPECT_FALSE(FileThere("u1/a/shared.png"));
  EXPECT_FALSE(FileThere("u1/a/result.png"));
  EXPECT_TRUE(FileThere("u1/a/other.png"));
  EXPECT_TRUE(FileThere("u1/a/canvas.png"));
  EXPECT_TRUE(FileThere("u1/a/input.png"));
}

TEST_F(DeletionServiceTest, JobsWrittenByTheDeletionAreOnePerStoredObject) {
  // Without a worker the jobs stay for the loop to drain.
  Resource("r1", "u1/a/r1.png");
  Resource("r2", "u1/a/shared.png");
  Resource("r2b", "u1/a/shared.png");
  Asset("archived", {"r1", "r2", "r2b"});
  ASSERT_TRUE(service_->DeleteUserAssetWithResources("u1", "a1", {}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resource_deletion_jobs"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resource_deletion_jobs WHERE status = 'pending' AND "
                  "attempts = 0 AND next_attempt_at = ?",
                  {FormatDbTime(clock_.Now())}),
            2);
  EXPECT_TRUE(service_->wake().TryTake());
}

TEST_F(DeletionServiceTest, AJobThatKeepsFailingWaitsLongerEachTime) {
  Resource("r1", "u1/a/r1.png");
  InsertJob("j1", "u1/a/r1.png");
  // A canvas history snapshot keeps the object.
  Exec(
      "INSERT INTO zadavu_snapshots (id, zadavu_id, user_id, revision, payload_json, "
      "content_updated_at, created_at) VALUES ('s1', 'z1', 'u1', 1, '{}', "
      "'2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00')");
  Exec("INSERT INTO zadavu_snapshot_resources (snapshot_id, resource_id) VALUES ('s1', 'r1')");
  const int64_t want[] = {15, 30, 60, 120, 240, 480, 960, 1920, 3840, 3840};
  for (int attempt = 1; attempt <= 10; ++attempt) {
    SCOPED_TRACE(attempt);
    auto out = service_->DrainBatch(32);
    EXPECT_FALSE(out.error);
    EXPECT_FALSE(out.batch_full);
    EXPECT_TRUE(out.rescheduled);
    EXPECT_EQ(Text("SELECT attempts FROM resource_deletion_jobs"), std::to_string(attempt));
    EXPECT_EQ(Text("SELECT last_error FROM resource_deletion_jobs"), "资源仍被画布历史版本引用");
    EXPECT_EQ(Text("SELECT next_attempt_at FROM resource_deletion_jobs"),
              FormatDbTime(clock_.Now() + std::chrono::seconds(want[attempt - 1])));
    EXPECT_EQ(Text("SELECT status FROM resource_deletion_jobs"), "pending");
    // Not due again before its time.
    EXPECT_FALSE(service_->DrainBatch(32).rescheduled);
    clock_.Advance(std::chrono::seconds(want[attempt - 1]));
  }
  EXPECT_TRUE(FileThere("u1/a/r1.png"));
}

TEST_F(DeletionServiceTest, JobsOfOtherProvidersAndMissingFilesComplete) {
  InsertJob("j1", "bucket/key.png", "s3");
  InsertJob("j2", "u1/a/gone.png");
  auto out = service_->DrainBatch(32);
  EXPECT_FALSE(out.error);
  EXPECT_FALSE(out.rescheduled);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resource_deletion_jobs"), 0);
}

// Runs the loop on its own thread until the test ends.
class LoopRunner {
 public:
  explicit LoopRunner(DeletionService& s)
      : ctx_(Context::Background().WithCancel()),
        thread_([this, &s] { s.RunDeletionLoop(ctx_); }) {}
  ~LoopRunner() {
    ctx_.Cancel();
    thread_.join();
  }

 private:
  Context ctx_;
  std::jthread thread_;
};

TEST_F(DeletionServiceTest, FortyDueJobsDrainAsThirtyTwoThenEightAfterFiftyMilliseconds) {
  for (int i = 0; i < 40; ++i) InsertJob("j" + std::to_string(100 + i), "u1/x/gone.png");
  LoopRunner loop(*service_);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resource_deletion_jobs"), 8);
  clock_.Advance(49ms);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resource_deletion_jobs"), 8);
  clock_.Advance(1ms);
  ASSERT_TRUE(
      Eventually([&] { return Count("SELECT COUNT(*) FROM resource_deletion_jobs") == 0; }));
}

TEST_F(DeletionServiceTest, LoopDrainsOnASignalAndCleansUpAfterTwentySeconds) {
  // A ready row nobody references, 25 h old, and a referenced one.
  Resource("old", "u1/a/old.png");
  Resource("kept", "u1/a/kept.png");
  Exec(
      "INSERT INTO zadavu_projects (id, user_id, payload_json) VALUES "
      "('z1', 'u1', '{\"imageUrl\":\"resource:kept\"}')");
  clock_.Advance(25h);
  LoopRunner loop(*service_);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // A job queued now is drained at once on the signal.
  Resource("r9", "u1/a/r9.png");
  Exec("DELETE FROM resources WHERE id = 'r9'");
  InsertJob("j9", "u1/a/r9.png");
  service_->wake().Signal();
  ASSERT_TRUE(Eventually([&] { return !FileThere("u1/a/r9.png"); }));
  EXPECT_TRUE(FileThere("u1/a/old.png"));
  ASSERT_TRUE(Eventually([&] { return clock_.Sleepers() == 1; }));
  clock_.Advance(20s);
  ASSERT_TRUE(Eventually([&] { return !FileThere("u1/a/old.png"); }));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 1);
  EXPECT_TRUE(FileThere("u1/a/kept.png"));
}

TEST_F(DeletionServiceTest, DetachedCandidatesFollowTheirAgeAndReferences) {
  StartWorker();
  Resource("pending", "u1/a/p.png", "local", "pending");
  Resource("young", "u1/a/young.png");
  clock_.Advance(59min);
  Resource("appearance", "u1/a/ap.png", "local", "failed");
  clock_.Advance(2min);
  // 61 min: the pending row is a candidate, the failed one (2 min) and the
  // ready one (61 min) are not.
  EXPECT_FALSE(service_->CleanupDetachedResourcesPass());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources WHERE id = 'pending'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 2);
  // The background drain of its job writes too; let it finish first.
  ASSERT_TRUE(
      Eventually([&] { return Count("SELECT COUNT(*) FROM resource_deletion_jobs") == 0; }));
  EXPECT_FALSE(FileThere("u1/a/p.png"));

  // The appearance settings start using a candidate between the snapshot
  // and the lock: it stays.
  clock_.Advance(24h);
  lifecycle_->on_appearance = [&] {
    if (lifecycle_->in_lock) {
      std::lock_guard l(lifecycle_->mu);
      lifecycle_->appearance.insert("appearance");
    }
  };
  EXPECT_FALSE(service_->CleanupDetachedResourcesPass());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources WHERE id = 'appearance'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources WHERE id = 'young'"), 0);
  ASSERT_TRUE(Eventually([&] { return !FileThere("u1/a/young.png"); }));
  EXPECT_TRUE(FileThere("u1/a/ap.png"));
  const auto logs = Logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "detached resource cleanup: removed 1 resource rows for user u1"),
            logs.end());
}

TEST_F(DeletionServiceTest, AUserWhoseDatabaseKeepsChangingIsDeferred) {
  Resource("old", "u1/a/old.png");
  clock_.Advance(25h);
  // Every look at the appearance settings, inside the lock, writes a row.
  std::atomic<int> writes{0};
  lifecycle_->on_appearance = [&] {
    if (!lifecycle_->in_lock) return;
    const std::string n = std::to_string(++writes);
    Exec("INSERT INTO projects (id, user_id, name) VALUES (?, 'u2', ?)", {"busy" + n, "P" + n});
  };
  // Each attempt locks once; the pause between attempts waits on the clock.
  // The next attempt's write shows that the pause ended: the pass may be
  // asleep again before a look at the sleepers would see it awake.
  std::atomic<bool> deferred{false}, finished{false};
  std::jthread pass([&] {
    deferred = service_->CleanupDetachedResourcesPass();
    finished = true;
  });
  // A failed assertion below must not leave the pass asleep on the clock.
  struct Wake {
    testing::FakeClock& clock;
    std::atomic<bool>& finished;
    ~Wake() {
      for (int i = 0; i < 1000 && !finished; ++i) {
        clock.Advance(1h);
        std::this_thread::sleep_for(1ms);
      }
    }
  } wake{clock_, finished};
  for (int pause = 0; pause < 2; ++pause) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(25ms);
    ASSERT_TRUE(Eventually([&] { return writes.load() >= pause + 2; }));
  }
  pass.join();
  EXPECT_TRUE(deferred.load());
  EXPECT_EQ(writes.load(), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 1);
  const auto logs = Logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "detached resource cleanup deferred for user u1 after 3 attempts: "
                      "workspace busy"),
            logs.end());
}

// 501 ready rows older than a newer one; canvases reference all of the
// older ones, so the oldest 500 stay candidates every pass.
TEST_F(DeletionServiceTest, DetachedPassesRotatePastCandidatesThatStayReferenced) {
  StartWorker();
  constexpr int kOld = 501;
  auto old_id = [](int i) { return fmt::format("old-{:03}", i); };
  for (int i = 0; i < kOld; ++i) {
    Resource(old_id(i), fmt::format("u1/o/{}.png", old_id(i)));
    clock_.Advance(1s);
  }
  Resource("late", "u1/a/late.png");
  // Eleven canvases of 46 pictures each; canvas c holds old-(46c)..
  auto canvas = [&](int c, int skipped) {
    std::string nodes;
    for (int i = c * 46; i < std::min(kOld, (c + 1) * 46); ++i) {
      if (i == skipped) continue;
      if (!nodes.empty()) nodes += ",";
      nodes += fmt::format(R"({{"id":"n{}","data":{{"imageUrl":"resource:{}"}}}})", i, old_id(i));
    }
    return fmt::format(R"({{"nodes":[{}]}})", nodes);
  };
  for (int c = 0; c * 46 < kOld; ++c) {
    Exec("INSERT INTO zadavu_projects (id, user_id, payload_json) VALUES (?, 'u1', ?)",
         {fmt::format("z{:02}", c), canvas(c, -1)});
  }
  clock_.Advance(25h);
  auto old_left = [&] { return Count("SELECT COUNT(*) FROM resources WHERE id LIKE 'old-%'"); };

  // The first pass sees only the oldest 500, every one of them in use.
  EXPECT_FALSE(service_->CleanupDetachedResourcesPass());
  EXPECT_EQ(old_left(), kOld);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources WHERE id = 'late'"), 1);

  // One of the oldest is let go after the first pass went past it: the
  // second pass reaches the newer row and comes round to it again.
  Exec("UPDATE zadavu_projects SET payload_json = ? WHERE id = 'z00'", {canvas(0, 10)});
  for (int pass = 2; pass <= 4; ++pass) {
    EXPECT_FALSE(service_->CleanupDetachedResourcesPass());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM resources WHERE id = 'late'"), 0) << "pass " << pass;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM resources WHERE id = ?", {old_id(10)}), 0)
        << "pass " << pass;
    EXPECT_EQ(old_left(), kOld - 1) << "pass " << pass;
  }
  ASSERT_TRUE(Eventually([&] {
    return !FileThere("u1/a/late.png") && !FileThere(fmt::format("u1/o/{}.png", old_id(10)));
  }));
  for (int i = 0; i < kOld; ++i) {
    if (i == 10) continue;
    EXPECT_TRUE(FileThere(fmt::format("u1/o/{}.png", old_id(i)))) << old_id(i);
  }
}

// A pass that defers the user leaves the rotation where it was, so the
// back-off pass tries the same candidates again rather than the next 500.
TEST_F(DeletionServiceTest, ADeferredPassKeepsItsCandidatesForTheRetry) {
  constexpr int kOld = 1001;
  auto old_id = [](int i) { return fmt::format("old-{:04}", i); };
  std::string nodes;
  for (int i = 0; i < kOld; ++i) {
    Resource(old_id(i), "");
    clock_.Advance(1s);
    if (i == 0) continue;  // the oldest is detached
    if (!nodes.empty()) nodes += ",";
    nodes += fmt::format(R"({{"imageUrl":"resource:{}"}})", old_id(i));
  }
  Exec("INSERT INTO zadavu_projects (id, user_id, payload_json) VALUES ('z1', 'u1', ?)",
       {fmt::format(R"({{"nodes":[{}]}})", nodes)});
  clock_.Advance(25h);
  // Inside the lock, every look at the appearance settings writes a row
  // while `busy` holds.
  std::atomic<bool> busy{true};
  std::atomic<int> writes{0};
  lifecycle_->on_appearance = [&] {
    if (!lifecycle_->in_lock || !busy) return;
    const std::string n = std::to_string(++writes);
    Exec("INSERT INTO projects (id, user_id, name) VALUES (?, 'u2', ?)", {"busy" + n, "P" + n});
  };
  std::atomic<bool> deferred{false}, finished{false};
  std::jthread pass([&] {
    deferred = service_->CleanupDetachedResourcesPass();
    finished = true;
  });
  struct Wake {
    testing::FakeClock& clock;
    std::atomic<bool>& finished;
    ~Wake() {
      for (int i = 0; i < 1000 && !finished; ++i) {
        clock.Advance(1h);
        std::this_thread::sleep_for(1ms);
      }
    }
  } wake{clock_, finished};
  for (int pause = 0; pause < 2; ++pause) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(25ms);
    ASSERT_TRUE(Eventually([&] { return writes.load() >= pause + 2; }));
  }
  pass.join();
  ASSERT_TRUE(deferred.load());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources WHERE id = ?", {old_id(0)}), 1);

  busy = false;
  EXPECT_FALSE(service_->CleanupDetachedResourcesPass());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources WHERE id = ?", {old_id(0)}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), kOld - 1);
}

// Canvas documents handed back by the statements `run` makes; with
// `searched`, only those the reference search reads whole.
int CanvasRowsRead(sqldb::Db& db, const std::function<void()>& run, bool searched = false) {
  struct Count {
    int rows = 0;
    bool searched = false;
  } count{0, searched};
  auto trace = [](unsigned, void* out, void* p, void*) -> int {
    auto* c = static_cast<Count*>(out);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
    if (sql != nullptr &&
        std::string_view(sql).find("FROM zadavu_projects") != std::string_view::npos &&
        std::string_view(sql).find(c->searched ? "AS primary_json" : "payload_json") !=
            std::string_view::npos) {
      ++c->rows;
    }
    return 0;
  };
  int& rows = count.rows;
  {
    auto session = db.Acquire();
    EXPECT_TRUE(session);
    sqlite3_trace_v2(session->native(), SQLITE_TRACE_ROW, trace, &count);
  }
  run();
  {
    auto session = db.Acquire();
    sqlite3_trace_v2(session->native(), 0, nullptr, nullptr);
  }
  return rows;
}

// A candidate the appearance settings use is decided without the
// documents: once the others are found, the scan ends as if it were not
// there.
TEST_F(DeletionServiceTest, AnAppearanceCandidateDoesNotKeepTheDocumentScanGoing) {
  Resource("kept", "u1/a/kept.png");
  Resource("shown", "u1/a/shown.png", "local", "pending");
  for (int c = 0; c < 10; ++c) {
    const std::string target = c == 0 ? "kept" : fmt::format("other-{}", c);
    Exec("INSERT INTO zadavu_projects (id, user_id, payload_json) VALUES (?, 'u1', ?)",
         {fmt::format("z{}", c), fmt::format(R"({{"imageUrl":"resource:{}"}})", target)});
  }
  clock_.Advance(25h);
  // Each canvas changes after the pass kept its references and before the
  // search, so the search reads the documents whole.
  lifecycle_->on_appearance = [&] {
    if (!lifecycle_->in_lock) Exec("UPDATE zadavu_projects SET payload_json = payload_json || ' '");
  };
  // Still pending and just touched: no candidate yet.
  Exec("UPDATE resources SET updated_at = ? WHERE id = 'shown'", {FormatDbTime(clock_.Now())});
  const int alone = CanvasRowsRead(
      *db_, [&] { service_->CleanupDetachedResources(); }, true);
  EXPECT_GT(alone, 0);
  EXPECT_LT(alone, 10);

  {
    std::lock_guard l(lifecycle_->mu);
    lifecycle_->appearance.insert("shown");
  }
  Exec("UPDATE resources SET status = 'ready' WHERE id = 'shown'");
  const int beside = CanvasRowsRead(
      *db_, [&] { service_->CleanupDetachedResources(); }, true);
  EXPECT_EQ(beside, alone);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 2);
  EXPECT_TRUE(FileThere("u1/a/kept.png"));
  EXPECT_TRUE(FileThere("u1/a/shown.png"));
}

// Ten canvases, the last of which names the one candidate still in use,
// so a search of the documents would read every one of them on each pass.
TEST_F(DeletionServiceTest, APassReadsOnlyTheCanvasesChangedSinceThePassBefore) {
  StartWorker();
  for (const char* id : {"used", "spare", "later", "dropped"}) {
    Resource(id, fmt::format("u1/a/{}.png", id));
  }
  auto canvas = [](std::string_view target) {
    return fmt::format(R"({{"nodes":[{{"id":"n1","data":{{"imageUrl":"resource:{}"}}}}]}})",
                       target);
  };
  for (int c = 0; c < 10; ++c) {
    const std::string target = c == 9 ? "used" : c == 8 ? "later" : fmt::format("other-{}", c);
    Exec("INSERT INTO zadavu_projects (id, user_id, payload_json) VALUES (?, 'u1', ?)",
         {fmt::format("z{}", c), canvas(target)});
  }
  Exec("INSERT INTO zadavu_projects (id, user_id, payload_json) VALUES ('zd', 'u1', ?)",
       {canvas("dropped")});
  clock_.Advance(25h);
  auto left = [&](std::string_view id) {
    return Count("SELECT COUNT(*) FROM resources WHERE id = ?", {id});
  };

  // The first pass reads each canvas; "spare" is named by none and goes.
  EXPECT_GT(CanvasRowsRead(*db_, [&] { EXPECT_FALSE(service_->CleanupDetachedResourcesPass()); }),
            0);
  EXPECT_EQ(left("spare"), 0);
  EXPECT_EQ(left("used") + left("later") + left("dropped"), 3);
  ASSERT_TRUE(Eventually([&] { return !FileThere("u1/a/spare.png"); }));
  // The drain's own writes end before the next pass takes its snapshot: a
  // write inside it would send the pass to wait for the clock to retry.
  ASSERT_TRUE(
      Eventually([&] { return Count("SELECT COUNT(*) FROM resource_deletion_jobs") == 0; }));

  // Nothing changed since: the same decisions, and no canvas is read.
  EXPECT_EQ(CanvasRowsRead(*db_, [&] { EXPECT_FALSE(service_->CleanupDetachedResourcesPass()); }),
            0);
  EXPECT_EQ(left("used") + left("later") + left("dropped"), 3);

  // "later" moves from one canvas to the one naming "used", and the canvas
  // naming "dropped" goes: only the two changed canvases are read, "used"
  // and "dropped" go, "later" stays.
  Exec("UPDATE zadavu_projects SET payload_json = ? WHERE id = 'z8'", {canvas("other-8")});
  Exec("UPDATE zadavu_projects SET payload_json = ? WHERE id = 'z9'", {canvas("later")});
  Exec("DELETE FROM zadavu_projects WHERE id = 'zd'");
  EXPECT_EQ(CanvasRowsRead(*db_, [&] { EXPECT_FALSE(service_->CleanupDetachedResourcesPass()); }),
            2);
  EXPECT_EQ(left("used"), 0);
  EXPECT_EQ(left("dropped"), 0);
  EXPECT_EQ(left("later"), 1);
  ASSERT_TRUE(
      Eventually([&] { return !FileThere("u1/a/used.png") && !FileThere("u1/a/dropped.png"); }));
  EXPECT_TRUE(FileThere("u1/a/later.png"));
}

TEST_F(DeletionServiceTest, RecycleBinKeepsItsAssetsUnderZeroRetention) {
  Resource("r1", "u1/a/r1.png");
  Asset("archived", {"r1"});
  clock_.Advance(24h * 400);
  service_->CleanupExpiredArchivedAssets();
  EXPECT_TRUE(lifecycle_->deleted_assets.empty());

  lifecycle_->retention_days = 30;
  service_->CleanupExpiredArchivedAssets();
  EXPECT_EQ(lifecycle_->deleted_assets, std::vector<std::string>{"a1"});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resource_deletion_jobs"), 1);
  const auto logs = Logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "recycle bin cleanup: deleted 1 expired assets (retention: 30 days)"),
            logs.end());
}

}  // namespace
}  // namespace zolvex::resource
