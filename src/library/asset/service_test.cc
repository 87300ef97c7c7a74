/*
 * Drives uploads, retries, recoveries, range reads, signed public reads and deletions through the
 * service, then checks the returned row, the file on disk, the bytes charged to the day and what
 * the lifecycle was told. The upload key ties the cases together: it decides whether a call makes
 * a new row, returns the stored one, retries a failed one or is refused as a conflict. Race cases
 * pace their threads through the quota policy, the ready callback or a blocking producer. Because
 * a service takes its quota when it is built, a test that replaces the quota must build the
 * service again. Deletion cases share a small subclass that turns a row into an outbox job.
 */
#include "library/asset/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/kernel/app_error.h"
#include "base/kernel/text.h"
#include "base/testing/gate.h"
#include "base/testing/media_fixtures.h"
#include "library/asset/service_test_support.h"
#include "store/repository/core/test_store.h"
#include "store/repository/resources/resource_store.h"
#include "store/repository/resources/upload_quota.h"

namespace zolvex::asset {
namespace {

TEST_F(ServiceTest, IngestStoresAReadyLocalRowAndCommits) {
  model::Resource r = Ingest("0123456789", "key-1");
  EXPECT_EQ(r.status, "ready");
  EXPECT_EQ(r.provider, "local");
  // The row holds the normalised key, so a test that looks up a row or a reservation must
  // normalise the raw key first.
  EXPECT_EQ(r.upload_key, NormalizedUploadKey({"key-1"}));
  EXPECT_TRUE(r.object_key.starts_with("users/u/file/"));
  EXPECT_TRUE(fs::exists(FileOf(r)));
  EXPECT_EQ(Charged(), 10);  // the day's bytes stay charged
  // Settling removes the reservation but not the charge: the day's total is still 10 while no
  // reservation is left for the key.
  EXPECT_FALSE(*repository::UploadReservation(repo_, "u", *r.upload_key));
  EXPECT_EQ(lifecycle_->ready, std::vector<std::string>{r.id});
  EXPECT_EQ(lifecycle_->activity, "resource:1;");
}

// The key is looked up before the body is touched, so a repeat and a conflict both end with zero
// reads.
TEST_F(ServiceTest, RepeatedKeyAnswersTheFirstRowUnread) {
  model::Resource first = Ingest("0123456789", "same");
  CountingBody again("0123456789");
  auto r =
      service_->IngestUpload("u", Facts("file", "application/octet-stream", 10), &again, {"same"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->id, first.id);
  EXPECT_EQ(again.reads, 0);
  EXPECT_EQ(Charged(), 10);  // nothing reserved again

  // Kind and type are unchanged and only the size differs, 11 against 10. That alone makes it
  // another file.
  CountingBody other("01234567890");
  auto bigger =
      service_->IngestUpload("u", Facts("file", "application/octet-stream", 11), &other, {"same"});
  ASSERT_FALSE(bigger);
  ASSERT_TRUE(AppErrOf(bigger.error()));
  EXPECT_EQ(AppErrOf(bigger.error())->status, 409);
  EXPECT_EQ(AppErrOf(bigger.error())->message, "上传幂等标识已用于其他文件");
  EXPECT_EQ(other.reads, 0);

  // The same through Store itself.
  auto stored = service_->Store("u", Facts("image", "image/png", 10), &other, first.upload_key);
  // Store reports failure in an optional error field, so the field is tested before it is
  // dereferenced. Here the size matches the first row at 10 and the kind and type differ, which is
  // also a conflict.
  ASSERT_TRUE(stored.error);
  EXPECT_EQ(AppErrOf(*stored.error)->message, "上传幂等标识已用于其他文件");
}

TEST_F(ServiceTest, FormUploadOpensThePartOnlyWhenStoring) {
  int opened = 0;
  // The eight bytes are the PNG signature and match the size given in the part. The call states
  // neither image nor image/png, so the service has to derive both from the part.
  UploadPart part{"photo.png", 8, "", [&]() -> Result<std::unique_ptr<Body>> {
                    ++opened;
                    return std::make_unique<BytesBody>(std::string("\x89PNG\r\n\x1a\n", 8));
                  }};
  auto r = service_->Upload("u", &part, "", 0, 0, 0, {"k"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->mime_type, "image/png");
  EXPECT_EQ(r->kind, "image");
  EXPECT_TRUE(r->object_key.ends_with(".png"));
  auto again = service_->Upload("u", &part, "", 0, 0, 0, {"k"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, r->id);
  // The second upload finds its row by key before it needs a body, so the opener has still run
  // only once.
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(service_->Upload("u", nullptr, "", 0, 0, 0, {}).error().Text(), "请选择要上传的文件");
}

TEST_F(ServiceTest, QuotaRefusalsReachTheCaller) {
  BytesBody body("x");
  // The limit is exclusive: with resource_upload_mb at 50, exactly 50 MB is refused. The body
  // holds one byte, so the declared size decides.
  auto big = service_->IngestUpload("u", Facts("file", "", Megabytes(50)), &body, {});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "单个上传文件必须小于 50MB");

  // Brings the day to 2047 MB straight through the repository. The next upload declares 1 MB,
  // which makes 2048, and the daily limit is exclusive too, so it is refused.
  ASSERT_TRUE(
      repository::ReserveDailyUpload(repo_, "u", "2026-01-02", Megabytes(2047), Megabytes(4096)));
  auto daily = service_->IngestUpload("u", Facts("file", "", Megabytes(1)), &body, {});
  ASSERT_FALSE(daily);
  const AppError* e = AppErrOf(daily.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 403);
  EXPECT_EQ(e->code, 40301);
  EXPECT_EQ(e->message, "每个账号 UTC 自然日上传总量必须小于 2GB");
  // Neither refusal leaves a row behind, not even a failed one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 0);
}

// Twelve stores of one upload key. Every caller looks the key up before
// any of them reserves; the first reserves alone, and the other eleven
// reserve once its resource is ready, while it still has its quota to
// settle (the ready save has already settled its reservation row).
TEST_F(ServiceTest, RacingStoresOfOneKeyChargeTheDayOnce) {
  constexpr int kCallers = 12;
  const std::string key = "same-file";
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0, answered = 0;
  bool first_taken = false, first_ready = false;
  auto until = [](auto seconds) { return std::chrono::steady_clock::now() + seconds; };
  FileQuotaOptions q;
  q.store = RepositoryQuotaStore(repo_);
  // The policy callback serves as a barrier inside the upload path: a caller that reaches it has
  // done its key lookup and has not reserved yet.
  q.policy = [&]() -> Result<FileQuotaPolicy> {
    std::unique_lock l(m);
    ++arrived;
    cv.notify_all();
    // The equality counts on one policy read per caller. A thirteenth read would push arrived past
    // 12, and the wait would then run its full 30 seconds. The limit turns a stuck race into
    // failed expectations instead of a hang.
    cv.wait_until(l, until(std::chrono::seconds(30)), [&] { return arrived == kCallers; });
    // exchange returns the old value, so under the mutex exactly one caller sees false and goes on
    // to reserve. The other eleven wait for first_ready.
    if (!std::exchange(first_taken, true)) return policy_;
    cv.wait_until(l, until(std::chrono::seconds(30)), [&] { return first_ready; });
    return policy_;
  };
  // This must be the same mutex the lifecycle locks, or the new quota and the service would no
  // longer exclude each other on storage.
  q.storage_lock = storage_lock_;
  q.clock = &clock_;
  q.log = [](const std::string&) {};
  quota_ = std::make_shared<FileQuota>(std::move(q));
  std::string upload_key = *NormalizedUploadKey({key});
  // Runs on the winning caller's thread. Setting first_ready lets the eleven others leave the
  // policy callback while this upload is kept from settling its quota.
  lifecycle_->on_ready = [&](const model::Resource&) {
    std::unique_lock l(m);
    first_ready = true;
    cv.notify_all();
    // Held here until every other caller has its answer, or one of them
    // holds a reservation of the key again (and then waits for this
    // upload's write lock).
    auto deadline = until(std::chrono::seconds(30));
    // A failed lookup counts as no reservation, so only a row that was really read ends the wait
    // early.
    auto reserved_again = [&] {
      auto r = repository::UploadReservation(repo_, "u", upload_key);
      return r && r->has_value();
    };
    // Polls every 5 ms because a reservation row appears in the database without a notify on cv.
    // wait_for also releases m, which callers need in order to count themselves as answered.
    while (answered < kCallers - 1 && !reserved_again() &&
           std::chrono::steady_clock::now() < deadline)
      cv.wait_for(l, std::chrono::milliseconds(5));
  };
  // The service from SetUp still holds the old quota, so it is built again after quota_ is
  // replaced and on_ready is set.
  service_ = MakeService(true);

  const std::string data(5000, 'x');
  // Each thread writes only its own slot, so the vector needs no lock. A slot that was never
  // written still says "not run".
  std::vector<Result<model::Resource>> results(kCallers, Fail("not run"));
  {
    // The jthreads join at the end of this block, which makes the results complete before they are
    // read below.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.emplace_back([&, i] {
        BytesBody body(data);
        results[i] = service_->IngestUpload("u", Facts("file", "application/octet-stream", 5000),
                                            &body, {key});
        std::lock_guard l(m);
        ++answered;
        cv.notify_all();
      });
  }
  int stored = 0;
  for (const auto& r : results) {
    if (r) {
      ++stored;
      continue;
    }
    const AppError* e = AppErrOf(r.error());
    ASSERT_NE(e, nullptr) << r.error().Text();
    EXPECT_EQ(e->status, 409);
    EXPECT_TRUE(e->retryable);
    EXPECT_EQ(e->message, "相同素材正在上传，请稍后重试");
  }
  // One caller stores and eleven get the retryable conflict. The day is charged 5000, not 12 times
  // 5000.
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(Charged(), 5000);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_upload_reservations"), 0);
  // The quota must hold nothing pending for the key either, besides the empty reservation table.
  EXPECT_FALSE(quota_->PendingBytes("u", upload_key).second);
}

// The same without any pacing: whoever comes late gets the stored row.
TEST_F(ServiceTest, FreeRacesOfOneKeyChargeEachFileOnce) {
  const std::string data(5000, 'x');
  for (int round = 0; round < 8; ++round) {
    std::string key = "race-" + std::to_string(round);
    // Callers spin on this flag so that their uploads start close together rather than in the
    // order the threads were created.
    std::atomic<bool> go{false};
    std::vector<Result<model::Resource>> results(12, Fail("not run"));
    {
      std::vector<std::jthread> callers;
      for (int i = 0; i < 12; ++i)
        callers.emplace_back([&, i] {
          while (!go.load()) std::this_thread::yield();
          BytesBody body(data);
          results[i] = service_->IngestUpload("u", Facts("file", "application/octet-stream", 5000),
                                              &body, {key});
        });
      // Has to be set inside this block: the jthreads join at its end, and callers do not finish
      // until the flag is true.
      go = true;
    }
    // Several callers may succeed here, since a late one gets the stored row. The set folds equal
    // ids together, so a size of 1 means they all got the same row.
    std::set<std::string> ids;
    for (const auto& r : results) {
      if (r) {
        ids.insert(r->id);
      } else {
        ASSERT_NE(AppErrOf(r.error()), nullptr) << r.error().Text();
        EXPECT_EQ(AppErrOf(r.error())->message, "相同素材正在上传，请稍后重试");
      }
    }
    EXPECT_EQ(ids.size(), 1u) << "round " << round;
    // Each round uses a new key and adds one file, so after round 2 the total is 15000.
    EXPECT_EQ(Charged(), 5000 * (round + 1)) << "round " << round;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_upload_reservations"), 0);
}

// The row outlives a failed write and keeps the error text, while the charge falls back to 0 and
// the reservation goes away. That leaves the key free for a retry.
TEST_F(ServiceTest, FailedWriteMarksTheRowFailedAndGivesTheReservationBack) {
  FailingBody body;
  auto r = service_->IngestUpload("u", Facts("file", "", 10), &body, {"k"});
  ASSERT_FALSE(r);
  // Matched as a substring, so the service may add its own words around the body's error.
  EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("disk went away"));
  auto row = repository::ResourceByUploadKey(repo_, "u", *NormalizedUploadKey({"k"}));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "failed");
  EXPECT_THAT(row->error, ::testing::HasSubstr("disk went away"));
  EXPECT_EQ(Charged(), 0);
  EXPECT_FALSE(*repository::UploadReservation(repo_, "u", *row->upload_key));
  EXPECT_EQ(quota_->PendingBytes("u", *row->upload_key).second, false);

  // The same key again retries the failed row in place.
  BytesBody good("0123456789");
  auto retried = service_->IngestUpload("u", Facts("file", "", 10), &good, {"k"});
  ASSERT_TRUE(retried) << retried.error().Text();
  // An equal id shows that the failed row was reused. The first charge was given back, so the
  // retry brings the day to 10, not 20.
  EXPECT_EQ(retried->id, row->id);
  EXPECT_EQ(retried->status, "ready");
  EXPECT_EQ(Charged(), 10);
}

TEST_F(ServiceTest, RetryMovesARowOfAnotherProviderToTheLocalStore) {
  FailingBody broken;
  ASSERT_FALSE(service_->IngestUpload("u", Facts("image", "image/png", 4), &broken, {"k"}));
  // Makes the failed row look as if an object store held it. No WHERE is needed, as the table has
  // a single row.
  Exec("UPDATE resources SET provider = 's3', bucket = 'b', object_key = 'remote/x.png'");
  auto row = repository::ResourceByUploadKey(repo_, "u", *NormalizedUploadKey({"k"}));
  ASSERT_TRUE(row);
  BytesBody good("data");
  auto retried = service_->RetryOwned("u", row->id, "image", "image/png", 4, &good);
  ASSERT_TRUE(retried) << retried.error().Text();
  EXPECT_EQ(retried->provider, "local");
  EXPECT_EQ(retried->bucket, "");
  // The retry builds a new local key instead of writing under remote/x.png, and clears the bucket
  // along with the provider.
  EXPECT_TRUE(retried->object_key.starts_with("users/u/image/")) << retried->object_key;
  EXPECT_EQ(retried->kind, "image");
  EXPECT_EQ(retried->size, 4);
  EXPECT_TRUE(fs::exists(FileOf(*retried)));
}

TEST_F(ServiceTest, RetryRefusesAnUnattributedReservationAndKeepsIt) {
  FailingBody broken;
  ASSERT_FALSE(service_->IngestUpload("u", Facts("file", "", 4), &broken, {"k"}));
  std::string key = *NormalizedUploadKey({"k"});
  // Inserted after the failed upload, which has given back its own reservation by then. The day
  // column holds the word unattributed instead of a day, so the retry cannot tell which day the 4
  // bytes belong to.
  Exec(
      "INSERT INTO user_upload_reservations (id, user_id, identity, day, size, created_at, "
      "updated_at) VALUES (?, 'u', ?, 'unattributed', 4, '2026-01-02 03:04:05+00:00', "
      "'2026-01-02 03:04:05+00:00')",
      {"u:" + key, key});
  BytesBody good("data");
  auto r = service_->IngestUpload("u", Facts("file", "", 4), &good, {"k"});
  ASSERT_FALSE(r);
  EXPECT_EQ(AppErrOf(r.error())->status, 409);
  EXPECT_EQ(r.error().Text(), "旧上传记录无法确认用量，已暂停自动恢复。已有数据和用量记录已保留。");
  auto row = repository::ResourceByUploadKey(repo_, "u", key);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "failed");
  EXPECT_EQ(row->error, "旧上传记录无法确认用量，已暂停自动恢复。已有数据和用量记录已保留。");
  // The refusal is written to the row as its error, but the reservation must survive, as it is the
  // only record of that usage.
  EXPECT_TRUE(*repository::UploadReservation(repo_, "u", key));
}

TEST_F(ServiceTest, RangeReads) {
  model::Resource r = Ingest("0123456789");
  // For ten bytes, bytes=-3 means the last three, offsets 7 to 9. bytes=10- starts just past the
  // last offset, 9, and gives 416 with the total size. A list of ranges, another unit or no range
  // gives the whole body with 200.
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"bytes=2-5", 206, "2345", "bytes 2-5/10"}, {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},       {"bytes=0-1,3-4", 200, "0123456789", ""},
      {"items=0-1", 200, "0123456789", ""},       {"", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    auto s = service_->OpenRange("u", r.id, c.range);
    ASSERT_TRUE(s) << c.range << ": " << s.error().Text();
    EXPECT_EQ(s->status_code, c.status) << c.range;
    EXPECT_EQ(s->content_range, c.content_range) << c.range;
    EXPECT_EQ(s->content_length, static_cast<int64_t>(c.body.size())) << c.range;
    EXPECT_EQ(s->accept_ranges, "bytes");
    EXPECT_EQ(*ReadAll(*s->body, 1 << 20), c.body) << c.range;
  }
  // The row stays ready while its file is gone, which gives a 404 with a message of its own.
  fs::remove(FileOf(r));
  auto gone = service_->OpenRange("u", r.id, "");
  ASSERT_FALSE(gone);
  EXPECT_EQ(AppErrOf(gone.error())->status, 404);
  EXPECT_EQ(gone.error().Text(), "本地媒体文件不存在或已丢失");
  // The lookup is bound to the user, so someone else's id is reported as not found.
  EXPECT_TRUE(service_->OpenRange("other", r.id, "").error().Is(repository::kErrNotFound));
}

TEST_F(ServiceTest, OnlyReadyLocalRowsAreServed) {
  model::Resource r = Ingest("0123456789");
  // Only the copy in memory changes. The stored row is still ready and local, so the refusals must
  // come from the row passed in.
  r.status = "pending";
  EXPECT_EQ(service_->OpenOwnedRange("u", &r, "").error().Text(), "资源尚未上传完成");
  r.status = "ready";
  r.provider = "s3";
  EXPECT_EQ(service_->OpenOwnedRange("u", &r, "").error().Text(), "资源不在本地存储中");
  EXPECT_EQ(AppErrOf(service_->PrepareDelivery("u", "nope", {}).error())->status, 404);
  auto d = service_->PrepareDelivery("u", Ingest("abc").id, {});
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->stream);
}

TEST_F(ServiceTest, PublicReadsNeedAValidSignature) {
  model::Resource r = Ingest("0123456789");
  SigningKeySource key = [] { return Result<std::string>(std::string(32, 'k')); };
  // Expiry is whole seconds since the epoch, taken from the fixture clock because the service was
  // given that same clock.
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  std::string expires = std::to_string(now + 60);
  std::string sig = *SignPublic(r.id, expires, key);
  auto ok = service_->OpenPublicRange(r.id, expires, sig, "bytes=0-1", key);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ReadAll(*ok->body, 10), "01");
  std::string tampered = sig;
  // Swaps the first character for one that is sure to differ, so the signature changes and its
  // length does not.
  tampered[0] = tampered[0] == 'A' ? 'B' : 'A';
  // The cases are a changed signature, an empty one, a correctly signed link that expires exactly
  // now, and an expiry that is not a number. The third shows that the end time itself is already
  // too late. All get the same 403 and text, so the answer does not reveal which check failed.
  for (auto [e, s] : {std::pair{expires, tampered}, std::pair{expires, std::string()},
                      std::pair{std::to_string(now), *SignPublic(r.id, std::to_string(now), key)},
                      std::pair{std::string("x"), sig}}) {
    auto refused = service_->OpenPublicRange(r.id, e, s, "", key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(AppErrOf(refused.error())->status, 403);
    EXPECT_EQ(refused.error().Text(), "匿名下载链接无效");
  }
}

TEST_F(ServiceTest, ListingChecksLocalFiles) {
  model::Resource r = Ingest("0123456789");
  EXPECT_EQ(service_->Resources("u", 0)->size(), 1u);
  fs::remove(FileOf(r));
  // With local storage on, one row without its file fails the whole listing rather than being left
  // out.
  EXPECT_EQ(service_->Resources("u", 0).error().Text(), "资源 " + r.id + " 的本地文件缺失");
  // With local storage off the file is not checked, so the same row is listed although its file is
  // gone.
  EXPECT_EQ(MakeService(false)->Resources("u", 0)->size(), 1u);
  Exec("UPDATE resources SET provider = 's3'");
  EXPECT_EQ(service_->Resources("u", 0).error().Text(), "资源 " + r.id + " 不属于本地存储");
}

TEST_F(ServiceTest, WriteLocksAreSharedPerRootAndForgottenWhenReleased) {
  auto other = MakeService(true);
  // Services over the same data directory must share a write space, or their locks would not
  // exclude each other. Services built without one each get a space of their own.
  EXPECT_EQ(service_->WriteSpace(), other->WriteSpace());
  ServiceOptions bare;
  Service a(bare), b(bare);
  EXPECT_NE(a.WriteSpace(), b.WriteSpace());
  EXPECT_TRUE(a.WriteSpace().starts_with("service:"));

  size_t before = WriteLockRegistrySize();
  {
    // One call with both a key and a row id adds two registry entries. A blank user adds none, and
    // leaving the block drops both, so the registry does not grow with use.
    auto held = service_->LockWrite("u", std::string("k"), "r");
    EXPECT_EQ(WriteLockRegistrySize(), before + 2);
    auto none = service_->LockWrite(" ", std::string("k"), "r");
    EXPECT_EQ(WriteLockRegistrySize(), before + 2);
  }
  EXPECT_EQ(WriteLockRegistrySize(), before);
}

TEST_F(ServiceTest, ConcurrentRecoveriesMakeOneRowAndCallOneProducer) {
  std::atomic<int> calls{0};
  testing::Gate gate;
  ArtifactProducer producer = [&]() -> Result<RecoveredArtifact> {
    // Only the first call waits at the gate, which keeps the first recovery inside its write lock.
    // A second call would return at once and show up as calls == 2.
    if (calls.fetch_add(1) == 0) gate.Wait();
    RecoveredArtifact a;
    a.kind = "image";
    a.mime_type = "image/png";
    a.file_name = "out.png";
    a.size = 4;
    a.body = std::make_unique<BytesBody>(std::string("data"));
    return a;
  };
  Result<model::Resource> first, second;
  std::thread t1([&] { first = service_->RecoverOwned("u", "task-1/output-0", producer); });
  // Must be put together from the same parts as the service's own lock, normalised key included,
  // or the reference count below would watch the wrong entry.
  std::string lock_key = WriteLockKey(service_->WriteSpace(), "upload", "u",
                                      *NormalizedUploadKey({"task-1/output-0"}));
  // The first holds the lock inside its producer; the second waits behind it.
  while (calls.load() == 0) std::this_thread::yield();
  std::thread t2([&] { second = service_->RecoverOwned("u", "task-1/output-0", producer); });
  // The lock's two references are the holder and the waiter. Opening the gate earlier could let
  // the first recovery finish before the second arrives, and nothing would be tested. The 10
  // second limit keeps a failure from hanging.
  for (auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       WriteLockRefs(lock_key) < 2 && std::chrono::steady_clock::now() < limit;)
    std::this_thread::yield();
  EXPECT_EQ(WriteLockRefs(lock_key), 2);
  gate.Open();
  t1.join();
  t2.join();
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(first->id, second->id);
  EXPECT_EQ(second->status, "ready");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 1);
}

TEST_F(ServiceTest, RecoveryFinishesWhatIsThereAndRewritesWhatIsGone) {
  int calls = 0;
  ArtifactProducer producer = [&]() -> Result<RecoveredArtifact> {
    ++calls;
    RecoveredArtifact a;
    a.kind = "file";
    a.size = 4;
    a.body = std::make_unique<BytesBody>(std::string("data"));
    return a;
  };
  auto made = service_->RecoverOwned("u", "id-1", producer);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(calls, 1);

  // A pending row whose file was written: promoted without the producer.
  Exec("UPDATE resources SET status = 'pending'");
  auto promoted = service_->RecoverOwned("u", "id-1", producer);
  ASSERT_TRUE(promoted) << promoted.error().Text();
  EXPECT_EQ(promoted->status, "ready");
  EXPECT_EQ(calls, 1);

  // A ready row whose file is gone: written again at the same key, no
  // reservation step.
  fs::remove(FileOf(*made));
  // Read before the rewrite so the totals can be compared: the file returns at its old key and the
  // day is not charged again.
  int64_t charged = Charged();
  auto rewritten = service_->RecoverOwned("u", "id-1", producer);
  ASSERT_TRUE(rewritten) << rewritten.error().Text();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(rewritten->object_key, made->object_key);
  EXPECT_TRUE(fs::exists(FileOf(*made)));
  EXPECT_EQ(Charged(), charged);

  // The last recovery put the file back, so it is removed once more to make the producer
  // necessary. The failing calls below leave it missing.
  fs::remove(FileOf(*made));
  ArtifactProducer no_body = [] { return Result<RecoveredArtifact>(RecoveredArtifact{}); };
  EXPECT_EQ(service_->RecoverOwned("u", "id-1", no_body).error().Text(),
            "local resource body is nil");
  // Five bytes against the row's four: a producer that returns another size is refused like an
  // upload that reuses a key for another file.
  ArtifactProducer other_size = [&]() -> Result<RecoveredArtifact> {
    RecoveredArtifact a;
    a.kind = "file";
    a.size = 5;
    a.body = std::make_unique<BytesBody>(std::string("data!"));
    return a;
  };
  EXPECT_EQ(service_->RecoverOwned("u", "id-1", other_size).error().Text(),
            "上传幂等标识已用于其他文件");
  EXPECT_EQ(service_->RecoverOwned(" ", "id-1", producer).error().Text(),
            "generation artifact identity is incomplete");
}

TEST_F(ServiceTest, GeneratedVideoIsProbedAtFinalisationAndOnDemand) {
  fs::path clip = dir_ / "clip.mp4";
  // The fixture helpers return an empty string on success and the error text otherwise.
  ASSERT_EQ(testing::MakeVideoFixture(clip.string(), 1.0, 64, 48, 10, "libx264", false), "");
  std::ifstream in(clip, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  BytesBody body(data);
  auto r = service_->StoreGenerated(
      "u", Facts("video", "video/mp4", static_cast<int64_t>(data.size()), "clip.mp4"), &body);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->width, 64);
  EXPECT_EQ(r->height, 48);
  // The clip lasts about a second. The bound leaves room for a container that reports slightly
  // less than 1000 ms.
  EXPECT_GT(r->duration_ms, 900);

  // Zero sizes make the row look unmeasured, so EnsureMediaMetadata has to probe the stored file
  // again. The query after it shows that the result was saved, not just returned.
  Exec("UPDATE resources SET width = 0, height = 0");
  auto filled = service_->EnsureMediaMetadata(Context::Background(), "u", r->id);
  ASSERT_TRUE(filled) << filled.error().Text();
  EXPECT_EQ(filled->width, 64);
  EXPECT_EQ(Count("SELECT width FROM resources"), 64);

  // A "video" without a picture cannot be measured.
  fs::path tone = dir_ / "tone.m4a";
  ASSERT_EQ(testing::RunFFmpegForFixture(
                {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", tone.string()}),
            "");
  std::ifstream tin(tone, std::ios::binary);
  std::string audio((std::istreambuf_iterator<char>(tin)), {});
  BytesBody audio_body(audio);
  // Storing succeeds although no picture is found, and the width stays 0. The refusal comes only
  // when EnsureMediaMetadata needs the size.
  auto fake = service_->StoreGenerated(
      "u", Facts("video", "video/mp4", static_cast<int64_t>(audio.size()), "x.mp4"), &audio_body);
  ASSERT_TRUE(fake) << fake.error().Text();
  EXPECT_EQ(fake->width, 0);
  EXPECT_EQ(service_->EnsureMediaMetadata(Context::Background(), "u", fake->id).error().Text(),
            "无法读取参考素材的时长或画面尺寸，请重新导入完整素材");
}

// A phone clip is coded landscape and carries a quarter turn; the library
// records what a viewer sees, whichever way the turn is written.
TEST_F(ServiceTest, AnImportedTurnedVideoIsRecordedAtItsShownSize) {
  fs::path wide = dir_ / "wide.mp4";
  ASSERT_EQ(testing::MakeVideoFixture(wide.string(), 1.0, 64, 48, 10, "libx264", false), "");
  struct Case {
    const char* rotate;
    int width, height;
  };
  // A quarter turn swaps the sides, so 64x48 is recorded as 48x64 for 90 and 270. 180 and 0 keep
  // them.
  const Case cases[] = {{"90", 48, 64}, {"270", 48, 64}, {"180", 64, 48}, {"0", 64, 48}};
  for (const Case& c : cases) {
    fs::path turned = dir_ / (std::string("turned-") + c.rotate + ".mp4");
    // Copying the streams leaves the coded frames at 64x48, so only the rotation metadata can
    // account for a different result.
    ASSERT_EQ(testing::RunFFmpegForFixture({"-i", wide.string(), "-c", "copy", "-metadata:s:v:0",
                                            std::string("rotate=") + c.rotate, turned.string()}),
              "");
    std::ifstream in(turned, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    BytesBody body(data);
    auto r = service_->IngestUpload(
        "u", Facts("video", "video/mp4", static_cast<int64_t>(data.size()), "phone.mp4"), &body,
        {});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->width, c.width) << c.rotate;
    EXPECT_EQ(r->height, c.height) << c.rotate;
    // Reads the row back, since the returned value alone would not prove that the shown size was
    // saved.
    auto stored = repository::ResourceForUser(repo_, "u", r->id);
    ASSERT_TRUE(stored) << stored.error().Text();
    EXPECT_EQ(stored->width, c.width) << c.rotate;
    EXPECT_EQ(stored->height, c.height) << c.rotate;
  }
}

TEST_F(ServiceTest, WorkerIDAndPreviewCache) {
  lifecycle_->worker_id = "w-1";
  EXPECT_EQ(service_->WorkerID(), "w-1");
  ServiceOptions bare;
  Service alone(bare);
  // Without a lifecycle each call makes a new id, so a caller that needs a stable one must keep
  // the first.
  EXPECT_NE(alone.WorkerID(), alone.WorkerID());
  fs::path folder = dir_ / "cache" / "previews" / "u" / "r1";
  fs::create_directories(folder);
  std::ofstream(folder / "p.jpg") << "x";
  service_->RemovePreviewCache("u", "r1");
  EXPECT_FALSE(fs::exists(folder));
  // Only the resource's own folder goes. The user's folder stays, as it may hold previews of other
  // resources.
  EXPECT_TRUE(fs::exists(dir_ / "cache" / "previews" / "u"));
  service_->RemovePreviewCache("u", "..");  // never leaves the cache
  EXPECT_TRUE(fs::exists(dir_ / "cache" / "previews" / "u"));
}

}  // namespace
}  // namespace zolvex::asset

namespace zolvex::asset {
namespace {

// Adds a job builder that copies owner, id, provider and object key from a row, so a test can
// alter one field and see which check refuses it.
class ObjectDeletionTest : public ServiceTest {
 protected:
  model::ResourceDeletionJob JobFor(const model::Resource& r) {
    model::ResourceDeletionJob j;
    j.id = "j1";
    j.user_id = r.user_id;
    j.resource_id = r.id;
    j.provider = r.provider;
    j.object_key = r.object_key;
    return j;
  }
  // Success becomes an empty string, so comparing with a message also fails when a deletion that
  // should be refused goes through.
  std::string PlainText(const Status& st) { return st ? "" : st.error().Text(); }
};

TEST_F(ObjectDeletionTest, OutboxJobRemovesTheFileAndItsPreviews) {
  model::Resource r = Ingest("hello world");
  ASSERT_TRUE(fs::exists(FileOf(r)));
  // The folder is asked from the service, so the test follows the cache layout that deletion uses.
  const fs::path previews = service_->previews().CacheFolder("u", r.id);
  fs::create_directories(previews);
  std::ofstream(previews / "p.jpg") << "x";

  model::ResourceDeletionJob job = JobFor(r);
  ASSERT_TRUE(service_->DeleteOutboxObject(&job));
  EXPECT_FALSE(fs::exists(FileOf(r)));
  EXPECT_FALSE(fs::exists(previews));
  // The file is already gone: still a success.
  EXPECT_TRUE(service_->DeleteOutboxObject(&job));
}

TEST_F(ObjectDeletionTest, RefusalsLeaveTheFileInPlace) {
  model::Resource r = Ingest("keep me");
  model::ResourceDeletionJob job = JobFor(r);

  EXPECT_EQ(PlainText(service_->DeleteOutboxObject(nullptr)), "资源记录为空");
  model::ResourceDeletionJob blank = job;
  // A key of blanks counts as empty and gets the same answer as a null job.
  blank.object_key = " ";
  EXPECT_EQ(PlainText(service_->DeleteOutboxObject(&blank)), "资源记录为空");
  model::Resource no_key = r;
  no_key.object_key = "";
  EXPECT_EQ(PlainText(service_->DeleteTrustedObject("u", &no_key)),
            "资源 " + r.id + " 的存储路径为空");
  // Another user's row is reported as not existing, the same text as for an unknown id.
  EXPECT_EQ(PlainText(service_->DeleteTrustedObject("other", &r)), "资源不存在");

  // An object store's object is not on this machine: success, nothing touched.
  model::ResourceDeletionJob remote = job;
  // Spaces and capitals do not hide the provider: " S3 " is still taken as an object store and not
  // as a local file.
  remote.provider = " S3 ";
  EXPECT_TRUE(service_->DeleteOutboxObject(&remote));
  EXPECT_TRUE(fs::exists(FileOf(r)));

  // A canvas history snapshot still names the object.
  Exec("INSERT INTO zadavu_snapshot_resources (snapshot_id, resource_id) VALUES ('s1', ?)", {r.id});
  EXPECT_EQ(PlainText(service_->DeleteOutboxObject(&job)), "资源仍被画布历史版本引用");
  EXPECT_TRUE(fs::exists(FileOf(r)));
}

TEST_F(ObjectDeletionTest, StoredObjectIsLookedUpAgain) {
  model::Resource r = Ingest("stored");
  // A caller-built row naming another key: the stored row decides.
  model::Resource forged = r;
  forged.object_key = "elsewhere/x.bin";
  EXPECT_FALSE(service_->DeleteStoredObject("someone", &forged));
  EXPECT_TRUE(fs::exists(FileOf(r)));
  // The key in the passed row is ignored: the file at the stored key goes, though the caller named
  // elsewhere/x.bin. The owner still counts, as the call for someone else failed above.
  ASSERT_TRUE(service_->DeleteStoredObject("u", &forged));
  EXPECT_FALSE(fs::exists(FileOf(r)));
  model::Resource missing;
  missing.id = "nope";
  EXPECT_EQ(PlainText(service_->DeleteStoredObject("u", &missing)), "资源不存在");
}

}  // namespace
}  // namespace zolvex::asset
