// The asset Service over a real repository, file store and quota, shared
// by the service's test files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/kernel/app_error.h"
#include "library/asset/service.h"
#include "store/repository/core/test_store.h"
#include "store/repository/resources/upload_quota.h"

namespace zolvex::asset {

namespace fs = std::filesystem;

// The application's side as the store sees it: a real storage lock shared
// with the quota, and a record of what it was told.
class TestLifecycle final : public Lifecycle {
 public:
  explicit TestLifecycle(std::shared_ptr<std::mutex> lock) : lock_(std::move(lock)) {}
  // mu_ is released before on_ready runs, so the callback may block for a long time without
  // stopping RecordActivity on other threads.
  void AfterResourceReady(const model::Resource& r) override {
    {
      std::lock_guard l(mu_);
      ready.push_back(r.id);
    }
    if (on_ready) on_ready(r);
  }
  // Appends one entry per call, so one stored resource reads "resource:1;". The user is not
  // recorded.
  void RecordActivity(std::string_view, std::string_view kind, int count) override {
    std::lock_guard l(mu_);
    activity += std::string(kind) + ":" + std::to_string(count) + ";";
  }
  std::string WorkerID() override { return worker_id; }
  // Drops the task and returns false, so nothing here runs in the background.
  bool RunBackground(std::function<void()>) override { return false; }
  // The mutex is not recursive: fn must not take the storage lock again on the same thread, and
  // that includes the quota's use of it. An empty fn succeeds without locking.
  Status WithStorageLock(const std::function<Status()>& fn) override {
    if (!fn) return Ok();
    std::lock_guard l(*lock_);
    return fn();
  }
  Status DeleteUserAsset(std::string_view, std::string_view) override {
    return Fail("asset deletion is not available here");
  }
  Result<int> RecycleRetentionDays() override { return 0; }
  std::set<std::string> AppearanceReferencedIDs(const std::vector<std::string>&) override {
    return {};
  }

  // Guards ready and activity while stores run. Tests read both without it, which is sound only
  // after the storing threads are done.
  std::mutex mu_;
  std::vector<std::string> ready;
  std::string activity;
  std::string worker_id;
  // Runs on the storing thread after the resource is ready (its write lock
  // still held, its quota not settled yet).
  std::function<void(const model::Resource&)> on_ready;

 private:
  std::shared_ptr<std::mutex> lock_;
};

// Counts reads; fails the test's expectation of an unread body.
class CountingBody final : public Body {
 public:
  explicit CountingBody(std::string data) : inner_(std::move(data)) {}
  Result<size_t> Read(std::span<char> out) override {
    // Counted before the read is passed on, so an empty or failing read counts as well.
    ++reads;
    return inner_.Read(out);
  }
  Status Rewind() override { return inner_.Rewind(); }
  int reads = 0;

 private:
  BytesBody inner_;
};

// Fails from the first read, so a store breaks while writing, when its row already exists.
class FailingBody final : public Body {
 public:
  Result<size_t> Read(std::span<char>) override { return Fail("disk went away"); }
};

// Null when the error carries no AppError, so check it before reading a status or message.
inline const AppError* AppErrOf(const Error& e) { return FindAppError(e); }

class ServiceTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    policy_.resource_upload_mb = 50;
    policy_.generated_file_mb = 64;
    policy_.daily_upload_mb = 2048;
    policy_.stored_file_gb = 20;
    // Quota and lifecycle must get the same mutex, and both must exist before MakeService copies
    // their pointers.
    storage_lock_ = std::make_shared<std::mutex>();
    FileQuotaOptions q;
    q.store = RepositoryQuotaStore(repo_);
    // Reads policy_ through this at each call, so a test may change the limits after SetUp without
    // building a new quota.
    q.policy = [this]() -> Result<FileQuotaPolicy> { return policy_; };
    q.storage_lock = storage_lock_;
    q.clock = &clock_;
    q.log = [](const std::string&) {};
    quota_ = std::make_shared<FileQuota>(std::move(q));
    lifecycle_ = std::make_shared<TestLifecycle>(storage_lock_);
    blobs_ = FileStore::New(dir_.path().string());
    service_ = MakeService(true);
  }
  // Copies the fixture's current parts. A later change to quota_, scale_image_ or tools_ reaches
  // only a service built after it. The repository and clock are passed by address, so the service
  // must not outlive the fixture.
  std::unique_ptr<Service> MakeService(bool local) {
    ServiceOptions o;
    o.repo = &repo_;
    o.blobs = blobs_;
    o.quota = quota_;
    o.lifecycle = lifecycle_;
    o.local_storage = local;
    o.data_dir = dir_.path().string();
    o.clock = &clock_;
    o.scale_image = scale_image_;
    o.tools = tools_;
    return std::make_unique<Service>(std::move(o));
  }
  MediaFacts Facts(std::string kind, std::string type, int64_t size, std::string name = "a.bin") {
    MediaFacts f;
    f.kind = std::move(kind);
    f.media_type = std::move(type);
    f.size = size;
    f.file_name = std::move(name);
    return f;
  }
  // A failure is recorded without ending the test, and an empty row is returned, so later checks
  // may fail as well.
  model::Resource Ingest(const std::string& data, const std::string& key = "") {
    BytesBody body(data);
    auto r = service_->IngestUpload(
        "u", Facts("file", "application/octet-stream", static_cast<int64_t>(data.size())), &body,
        {key});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : model::Resource{};
  }
  // Reads one fixed day for user u, so it depends on the fixture clock standing on that day.
  int64_t Charged() { return *repository::DailyUploadBytes(repo_, "u", "2026-01-02"); }
  fs::path FileOf(const model::Resource& r) { return dir_ / "resources" / r.object_key; }

  FileQuotaPolicy policy_;
  std::shared_ptr<std::mutex> storage_lock_;
  std::shared_ptr<FileQuota> quota_;
  std::shared_ptr<TestLifecycle> lifecycle_;
  std::shared_ptr<FileStore> blobs_;
  ImageScaler scale_image_;  // the media tools' when empty
  mediatools::ToolEnvironment tools_;
  std::unique_ptr<Service> service_;
};

}  // namespace zolvex::asset
