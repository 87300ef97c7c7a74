#include "app/app/workspace_resources.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "app/app/application.h"
#include "app/app/generation_road.h"
#include "app/app/service_test_support.h"
#include "base/kernel/app_error.h"
#include "base/kernel/time_text.h"
#include "library/resource/task_completions.h"
#include "library/resource/task_quota.h"
#include "store/repository/tasks/task_rows.h"

namespace zolvex::app {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class ResourceGlueTest : public testsupport::AppServiceTest {
 protected:
  // A ready resource of u1 stored through the service, so its file is real.
  model::Resource Stored(Application& svc, const std::string& data, const std::string& key) {
    asset::BytesBody body(data);
    asset::MediaFacts facts;
    facts.kind = "image";
    facts.file_name = "still.png";
    facts.size = static_cast<int64_t>(data.size());
    auto r = svc.ResourceService().UploadLocalFile("u1", facts, &body, {key});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : model::Resource{};
  }
  // Asset a1 of u1 whose one version shows the resource.
  void AssetOf(const std::string& status, const std::string& resource_id) {
    const std::string now = FormatDbTime(clock_.Now());
    Exec(
        "INSERT INTO assets (id, user_id, status, title, payload_json, created_at, updated_at) "
        "VALUES ('a1', 'u1', ?, 'Hero', '{}', ?, ?)",
        {status, now, now});
    Exec("INSERT INTO asset_versions (id, asset_id) VALUES ('v1', 'a1')");
    Exec(
        "INSERT INTO asset_representations (id, asset_version_id, resource_id) VALUES "
        "('rep1', 'v1', ?)",
        {resource_id});
  }
  bool FileThere(const model::Resource& r) {
    return fs::exists(dir_.path() / "resources" / r.object_key);
  }
  // Starts the worker, lets the deletion loop's first full pass (20 s after
  // its start) run, and tells whether it emptied `table`, drained the
  // outbox and removed r's file; stops the worker.
  bool FullPassLeaves(const model::Resource& r, const std::string& table) {
    runtime().StartWorker();
    auto done = [&] {
      return Count("SELECT COUNT(*) FROM " + table) == 0 &&
             Count("SELECT COUNT(*) FROM resource_deletion_jobs") == 0 && !FileThere(r);
    };
    // The deletion loop sleeps beside the worker's other loops, and which of
    // them sleeps at a given moment is not the test's to know: the clock
    // moves 20 s at a time until the pass has run, far short of the hourly
    // tick, so a move made before the deletion loop slept is made up by
    // the next one.
    bool emptied = clock_.WaitForSleepers(5);
    for (int step = 0; emptied && step < 10; ++step) {
      clock_.Advance(seconds(20));
      if (testsupport::WithinSeconds(2, done)) break;
    }
    emptied = emptied && testsupport::Eventually(done);
    EXPECT_TRUE(runtime().StopWorker(Context::Background()));
    return emptied;
  }
};

TEST_F(ResourceGlueTest, ChunkedUploadEndsAsAResourceTheServiceReadsBack) {
  auto svc = Make();
  const std::string data = "eleven byte";
  resource::ChunkedUploadStart start;
  start.file_name = "clip.bin";
  start.kind = "file";
  start.size = static_cast<int64_t>(data.size());
  start.idempotency_key = "k1";
  auto session = resources().Uploads().StartChunkedUpload("u1", start);
  ASSERT_TRUE(session) << session.error().Text();
  EXPECT_EQ(session->chunk_count, 1);
  asset::BytesBody chunk(data);
  ASSERT_TRUE(resources().Uploads().PutChunkedUpload("u1", session->upload_id, 0, &chunk));
  auto done = resources().Uploads().CompleteChunkedUpload("u1", session->upload_id);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->status, "ready");
  EXPECT_TRUE(FileThere(*done));

  // Another user's upload id names nothing; the owner reads the bytes.
  EXPECT_FALSE(resources().Uploads().CompleteChunkedUpload("u2", session->upload_id));
  auto opened = svc->ResourceService().Open("u1", done->id);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto bytes = asset::ReadAll(*opened->body, 1024);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, data);
  auto listed = svc->ResourceService().Resources("u1", 10);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE(svc->ResourceService().Open("u2", done->id));
}

TEST_F(ResourceGlueTest, FileQuotaFollowsTheModesPolicy) {
  struct Case {
    std::string mode;
    int64_t size;
    bool admitted;
  };
  // The local policy is unlimited; elsewhere the default daily upload limit
  // (2 GiB) applies to a whole chunked file.
  const std::vector<Case> cases = {
      {"local", int64_t{200} << 30, true},
      {"server", int64_t{1} << 30, true},
      {"server", int64_t{3} << 30, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + std::to_string(c.size));
    auto svc = Make([&](ServiceOptions& o) { o.mode = c.mode; });
    resource::ChunkedUploadStart start;
    start.file_name = "big.bin";
    start.kind = "file";
    start.size = c.size;
    start.idempotency_key = "key-" + std::to_string(++n);
    auto session = resources().Uploads().StartChunkedUpload("u1", start);
    EXPECT_EQ(session.has_value(), c.admitted) << (session ? "" : session.error().Text());
    if (!c.admitted && !session) {
      EXPECT_EQ(session.error().Text(), "每个账号 UTC 自然日上传总量必须小于 2GB");
    }
  }
}

TEST_F(ResourceGlueTest, UploadsWaitForTheServicesStorageLock) {
  // Outside local mode a reservation checks the stored total under the lock
  // the call log and the canvases use.
  auto svc = Make([](ServiceOptions& o) { o.mode = "server"; });
  std::unique_lock held(runtime().StorageMutex());
  auto pending = std::async(std::launch::async, [&] { return Stored(*svc, "png bytes", "k1"); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  held.unlock();
  EXPECT_EQ(pending.get().status, "ready");
}

TEST_F(ResourceGlueTest, AssetDeletionQueuesTheFileAndTheDeletionLoopRemovesIt) {
  auto svc = Make();
  const model::Resource r = Stored(*svc, "png bytes", "k1");
  ASSERT_TRUE(FileThere(r));
  AssetOf("archived", r.id);

  // Through the canvas store's library, as the asset routes delete.
  ASSERT_TRUE(canvas().DeleteUserAsset("u1", "a1", {"archived"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 0);
  // No worker runs yet: the file waits in the outbox.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resource_deletion_jobs"), 1);
  EXPECT_TRUE(FileThere(r));

  // The worker's last loop slot drains the outbox at its start.
  runtime().StartWorker();
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return Count("SELECT COUNT(*) FROM resource_deletion_jobs") == 0 && !FileThere(r); }));
  ASSERT_TRUE(runtime().StopWorker(Context::Background()));
}

TEST_F(ResourceGlueTest, AssetOutsideTheRecycleBinIsRefusedAndKeepsItsFile) {
  auto svc = Make();
  const model::Resource r = Stored(*svc, "png bytes", "k1");
  AssetOf("confirmed", r.id);
  auto st = resources().DeleteUserAssetWithResources("u1", "a1", {"archived"});
  ASSERT_FALSE(st);
  ASSERT_NE(FindAppError(st.error()), nullptr);
  EXPECT_EQ(FindAppError(st.error())->message, "素材已不在回收站，未删除");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resource_deletion_jobs"), 0);
  EXPECT_TRUE(FileThere(r));
}

TEST_F(ResourceGlueTest, RecycleBinRetentionComesFromThePolicy) {
  // The default policy keeps archived assets 30 days; the loop's first full
  // pass runs 20 s after the start.
  auto svc = Make([](ServiceOptions& o) { o.mode = "server"; });
  const model::Resource r = Stored(*svc, "png bytes", "k1");
  AssetOf("archived", r.id);
  Exec("UPDATE assets SET updated_at = ?",
       {FormatDbTime(clock_.Now() - std::chrono::hours(24 * 31))});
  EXPECT_TRUE(FullPassLeaves(r, "assets"));
}

TEST_F(ResourceGlueTest, DetachedFilesAreCollectedByTheLoopsFullPass) {
  // A day-old ready file that nothing references; the workspace has no
  // appearance settings that might name it.
  auto svc = Make();
  const model::Resource r = Stored(*svc, "png bytes", "k1");
  Exec("UPDATE resources SET created_at = ?, updated_at = ?",
       {FormatDbTime(clock_.Now() - std::chrono::hours(25)),
        FormatDbTime(clock_.Now() - std::chrono::hours(25))});
  EXPECT_TRUE(FullPassLeaves(r, "resources"));
}

TEST_F(ResourceGlueTest, StorageUsageReportsTheStoredFileLimitInBytes) {
  auto svc = Make();
  Stored(*svc, "png bytes", "k1");
  // As the usage route reads it: the workspace's policy over the store.
  auto policy = svc->Generation().RuntimePolicy();
  ASSERT_TRUE(policy) << policy.error().Text();
  auto usage = resource::FileStorageUsage(repo_, "u1", *policy);
  ASSERT_TRUE(usage) << usage.error().Text();
  EXPECT_EQ(usage->used_bytes, 9);
  EXPECT_EQ(usage->total_bytes, int64_t{999} << 30);
}

TEST_F(ResourceGlueTest, SavedCompletionWakesTheDeliveryPassOnce) {
  auto svc = Make();
  for (const char* id : {"t1", "t2"}) {
    model::Task t;
    t.id = id;
    t.user_id = "u1";
    t.type = "image";
    t.status = std::string(model::kTaskStatusRunning);
    t.input_json = "{}";
    ASSERT_TRUE(repository::Create(repo_, t));
  }
  auto t1 = repository::LoadTaskByID(repo_, "t1");
  auto t2 = repository::LoadTaskByID(repo_, "t2");
  ASSERT_TRUE(t1 && t2);
  ASSERT_TRUE(svc->Completions()->Save(*t1, R"({"url":"a"})", "", false));
  EXPECT_EQ(t1->status, "succeeded");
  ASSERT_TRUE(svc->Completions()->Save(*t2, R"({"url":"b"})", "", false));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE status = 'succeeded' AND stage = '任务完成'"),
            2);
  // Two completions, one pending signal.
  EXPECT_TRUE(svc->DeliveryWakeup().TryTake());
  EXPECT_FALSE(svc->DeliveryWakeup().TryTake());

  // A completion that cannot be saved sends none.
  model::Task stale = *t1;
  stale.status = std::string(model::kTaskStatusRunning);
  EXPECT_FALSE(svc->Completions()->Save(stale, "{}", "", false));
  EXPECT_FALSE(svc->DeliveryWakeup().TryTake());
}

TEST_F(ResourceGlueTest, CanvasStoreSavesUnderTheStorageLock) {
  auto svc = Make();
  const std::string doc =
      R"({"id":"z1","title":"Board","revision":0,"nodes":[{"id":"n1","type":"text"}]})";
  // The save takes the runtime's storage mutex: held here, it cannot pass.
  std::unique_lock held(runtime().StorageMutex());
  auto pending =
      std::async(std::launch::async, [&] { return canvas().UpsertUserZadavuProject("u1", doc); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  held.unlock();
  auto saved = pending.get();
  ASSERT_TRUE(saved) << saved.error().Text();
  auto read = canvas().UserZadavuProject("u1", "z1");
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_NE(read->find("\"n1\""), std::string::npos);

  // The asset library writes under the same lock and reads the same rows.
  auto assets = canvas().UserAssetSummaries("u1");
  ASSERT_TRUE(assets) << assets.error().Text();
  EXPECT_TRUE(assets->empty());
}

TEST_F(ResourceGlueTest, WithoutARepositoryTheCanvasStoreOffersNoAssetLibrary) {
  auto svc = Make([](ServiceOptions& o) { o.repo.reset(); });
  auto assets = canvas().UserAssetSummaries("u1");
  ASSERT_FALSE(assets);
  ASSERT_NE(FindAppError(assets.error()), nullptr);
  EXPECT_EQ(FindAppError(assets.error())->message, "素材库暂不可用，请稍后重试");
}

}  // namespace
}  // namespace zolvex::app
