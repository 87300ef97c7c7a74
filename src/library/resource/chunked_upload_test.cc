/*
 * Drives chunked uploads from start to completion, cancellation or expiry, and checks the places
 * where an upload leaves traces: the session folder, the quota tables and the resource rows. The
 * fixture builds its layers bottom up, quota and file store first, then the asset service, then
 * the uploads object, which Restart() can replace to imitate a new process over the same data.
 * Expiry is reached by advancing the fake clock and then making another call. Gates hold a chunk
 * write open at a known point, so the overlapping cases need no sleeps. Refusals are compared by
 * status, code and exact message.
 */
#include "library/resource/chunked_upload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/kernel/app_error.h"
#include "base/kernel/files.h"
#include "base/kernel/random.h"
#include "base/testing/gate.h"
#include "library/asset/file_store.h"
#include "store/repository/core/test_store.h"
#include "store/repository/resources/resource_store.h"
#include "store/repository/resources/upload_quota.h"

namespace zolvex::resource {
namespace {

namespace fs = std::filesystem;
using asset::BytesBody;

// Charged() reads the daily total under this fixed day, so it keeps reporting the first day's
// usage however far a test advances the clock.
constexpr std::string_view kToday = "2026-01-02";  // the fake clock's day

// A body that hands out its bytes and then waits at the gate before it
// reports the end, so a test can hold a chunk write open.
class HeldBody final : public asset::Body {
 public:
  // Both gates are held by reference and must outlive the body, so tests declare them before the
  // thread that builds and reads it.
  HeldBody(std::string data, zolvex::testing::Gate& reading, zolvex::testing::Gate& release)
      : data_(std::move(data)), reading_(reading), release_(release) {}
  // Data goes out first, and only the call that finds nothing left touches the gates. With "abcd"
  // and a buffer of four bytes or more, the first call returns 4 and the second blocks: the writer
  // has every byte but has not yet seen the end of the stream.
  Result<size_t> Read(std::span<char> out) override {
    if (pos_ == data_.size()) {
      // Opening `reading` has to come before the wait. The test blocks on `reading` before it
      // opens `release`, so the other order would leave both threads waiting for each other.
      reading_.Open();
      release_.Wait();
      return size_t{0};
    }
    // A buffer smaller than the rest gets only a part, and pos_ marks where the next call goes on.
    size_t n = std::min(out.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  zolvex::testing::Gate& reading_;
  zolvex::testing::Gate& release_;
};

// The fatal check keeps a null pointer from being read below, but it leaves only this helper: the
// calling test carries on after it.
void ExpectAppError(const Error& e, int status, int code, std::string_view message) {
  const AppError* app = FindAppError(e);
  ASSERT_NE(app, nullptr) << e.Text();
  EXPECT_EQ(app->status, status);
  EXPECT_EQ(app->code, code);
  EXPECT_EQ(app->message, message);
}

class ChunkedUploadTest : public repository::StoreTest {
 protected:
  // The base set-up comes first because everything after it builds on the inherited repo_, clock_
  // and dir_.
  void SetUp() override {
    StoreTest::SetUp();
    policy_.resource_upload_mb = 50;
    policy_.generated_file_mb = 64;
    policy_.daily_upload_mb = 2048;
    policy_.stored_file_gb = 20;
    asset::FileQuotaOptions q;
    q.store = asset::RepositoryQuotaStore(repo_);
    // The callback returns a copy of policy_ as it stands at each call, and it captures `this`, so
    // the quota must not ask for a policy once the fixture is gone.
    q.policy = [this]() -> Result<asset::FileQuotaPolicy> { return policy_; };
    q.clock = &clock_;
    q.log = [](const std::string&) {};
    quota_ = std::make_shared<asset::FileQuota>(std::move(q));
    blobs_ = asset::FileStore::New(dir_.path().string());
    asset::ServiceOptions o;
    o.repo = &repo_;
    o.blobs = blobs_;
    o.quota = quota_;
    o.local_storage = true;
    o.data_dir = dir_.path().string();
    o.clock = &clock_;
    service_ = std::make_unique<asset::Service>(std::move(o));
    // Comes last because the uploads object takes a raw pointer to service_, which has to exist by
    // then.
    uploads_ = Restart();
  }
  // A new instance over the same data folder, as after a process restart.
  std::unique_ptr<ChunkedUploads> Restart() {
    // In `uploads_ = Restart()` the new object is complete before the assignment destroys the old
    // one, so for a moment both exist over the same folder. The log lines of both end up in log_.
    return std::make_unique<ChunkedUploads>(service_.get(),
                                            [this](const std::string& line) { log_ += line; });
  }

  // Without a key, two starts with equal name and size are separate uploads; the slow-chunk test
  // relies on that when it calls Start(4) twice. The media facts keep their defaults here, so
  // tests that need them fill in a ChunkedUploadStart themselves.
  Result<ChunkedUploadSessionInfo> Start(int64_t size, std::string key = "",
                                         std::string name = "clip.bin", std::string user = "u") {
    ChunkedUploadStart s;
    s.file_name = std::move(name);
    s.kind = "file";
    s.size = size;
    s.idempotency_key = std::move(key);
    return uploads_->StartChunkedUpload(user, s);
  }
  // The index is passed on unchecked so that tests can send -1 or one past the end. The body lives
  // only for this call.
  Status Put(const std::string& id, int64_t index, std::string bytes, std::string user = "u") {
    BytesBody body(std::move(bytes));
    return uploads_->PutChunkedUpload(user, id, index, &body);
  }
  // Object keys are relative to the "resources" folder inside the data folder, and the file is
  // read directly rather than through the service.
  std::string StoredBytes(const model::Resource& r) {
    return *ReadFile(dir_ / "resources" / r.object_key);
  }
  // The total includes bytes that are only reserved as well as committed ones: it equals the file
  // size right after a start and stays there after completion.
  int64_t Charged(std::string user = "u") {
    return *repository::DailyUploadBytes(repo_, user, kToday);
  }
  // Counts the rows of all users. A row stands for bytes not yet settled, so 0 together with a
  // non-zero Charged() means that the upload was committed.
  int64_t Reservations() { return Count("SELECT COUNT(*) FROM user_upload_reservations"); }
  fs::path SessionDir(const std::string& id) { return fs::path(uploads_->SessionRoot()) / id; }
  // directory_iterator promises no order, so the names are sorted to be comparable with a literal
  // list.
  std::vector<std::string> FolderNames(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Writes the row alone; no file is created under its object key. The upload key is stored as
  // given, so a test that wants a start to find the row must pass the normalized form.
  model::Resource MakeRow(std::string status, std::string key, int64_t size,
                          std::string user = "u") {
    model::Resource r;
    r.id = NewID();
    r.user_id = std::move(user);
    r.kind = "file";
    r.status = std::move(status);
    r.provider = "local";
    r.object_key = "users/u/file/2026/01/02/" + r.id + ".bin";
    r.mime_type = "application/octet-stream";
    r.size = size;
    r.upload_key = std::move(key);
    // ASSERT_TRUE would not compile here, because a fatal assertion needs a function that returns
    // void.
    EXPECT_TRUE(repository::CreateResource(repo_, r));
    return r;
  }

  asset::FileQuotaPolicy policy_;
  std::shared_ptr<asset::FileQuota> quota_;
  std::shared_ptr<asset::FileStore> blobs_;
  std::unique_ptr<asset::Service> service_;
  std::string log_;
  // Declared after service_ and log_ so that it is destroyed before them: it holds a pointer to
  // the one and a callback that appends to the other.
  std::unique_ptr<ChunkedUploads> uploads_;
};

// For a 10-byte file the only chunk is also the last, so its required length is 10 and not
// kChunkSize: 9 bytes are incomplete and 11 are too many. Only index 0 exists, so its neighbours
// -1 and 1 are both refused.
TEST_F(ChunkedUploadTest, OneChunkMustHaveExactlyItsSizeAndAResendReplacesIt) {
  auto s = Start(10);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->chunk_count, 1);
  EXPECT_EQ(s->chunk_size, kChunkSize);
  EXPECT_TRUE(s->received.empty());

  auto short_chunk = Put(s->upload_id, 0, "123456789");
  ASSERT_FALSE(short_chunk);
  ExpectAppError(short_chunk.error(), 400, 400, "分片 0 上传不完整，请重试");
  auto long_chunk = Put(s->upload_id, 0, "12345678901");
  ASSERT_FALSE(long_chunk);
  ExpectAppError(long_chunk.error(), 400, 400, "分片 0 超过大小限制");
  for (int64_t index : {int64_t{-1}, int64_t{1}}) {
    auto bad = Put(s->upload_id, index, "0123456789");
    ASSERT_FALSE(bad);
    ExpectAppError(bad.error(), 400, 400, "非法的分片序号");
  }
  // No refused write leaves a file behind.
  EXPECT_EQ(FolderNames(SessionDir(s->upload_id)), std::vector<std::string>{"meta.json"});

  ASSERT_TRUE(Put(s->upload_id, 0, "0123456789"));
  // The resend has the same length but other bytes, so the stored content tells which write won.
  ASSERT_TRUE(Put(s->upload_id, 0, "abcdefghij"));
  EXPECT_EQ(FolderNames(SessionDir(s->upload_id)),
            (std::vector<std::string>{"chunk-0", "meta.json"}));
  auto done = uploads_->CompleteChunkedUpload("u", s->upload_id);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(StoredBytes(*done), "abcdefghij");
}

TEST_F(ChunkedUploadTest, ChunksInAnyOrderCompleteIntoOneReadyResource) {
  // Gives two chunks, a full one and a last one of 3 bytes.
  const int64_t size = kChunkSize + 3;
  auto s = Start(size, "key-1", "  movie.bin ");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->chunk_count, 2);
  EXPECT_EQ(Charged(), size);  // the whole file is reserved at the start
  auto reservation =
      *repository::UploadReservation(repo_, "u", *asset::NormalizedUploadKey({"key-1"}));
  ASSERT_TRUE(reservation);
  EXPECT_EQ(reservation->size, size);

  std::string first(static_cast<size_t>(kChunkSize), 'a');
  // The distinct first byte makes the final comparison notice an assembly that is shifted or
  // starts in the wrong place.
  first[0] = 'A';
  // The last chunk is sent first: assembly has to go by index, not by order of arrival.
  ASSERT_TRUE(Put(s->upload_id, 1, "xyz"));
  ASSERT_TRUE(Put(s->upload_id, 0, first));
  // Reads the description from disk, because that is what a later process has to work with. The
  // file name is kept there without its outer spaces.
  auto meta = DecodeChunkSessionMeta(*ReadFile(SessionDir(s->upload_id) / "meta.json"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->file_name, "movie.bin");
  EXPECT_TRUE(meta->reserved);
  EXPECT_EQ(meta->day, kToday);

  auto done = uploads_->CompleteChunkedUpload("u", s->upload_id);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->status, "ready");
  EXPECT_EQ(done->size, size);
  EXPECT_EQ(done->upload_key, asset::NormalizedUploadKey({"key-1"}));
  EXPECT_EQ(StoredBytes(*done), first + "xyz");
  EXPECT_FALSE(fs::exists(SessionDir(s->upload_id)));
  EXPECT_EQ(Reservations(), 0);  // committed: cleared, bytes stay charged
  EXPECT_EQ(Charged(), size);

  // The session folder is already gone, so this answer cannot come from assembling the chunks
  // again; the same id and the single row below confirm it.
  auto again = uploads_->CompleteChunkedUpload("u", s->upload_id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, done->id);
  // Four bytes would be an incomplete chunk 0 in an open session. Success here shows that the
  // finished state is looked at before the length.
  EXPECT_TRUE(Put(s->upload_id, 0, "late"));  // a complete session takes nothing
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 1);
}

TEST_F(ChunkedUploadTest, AMissingChunkKeepsTheSessionOpen) {
  // Makes three chunks, the last of one byte, so that the gap can lie in the middle.
  auto s = Start(2 * kChunkSize + 1, "resume");
  ASSERT_TRUE(s);
  std::string full(static_cast<size_t>(kChunkSize), 'c');
  ASSERT_TRUE(Put(s->upload_id, 0, full));
  ASSERT_TRUE(Put(s->upload_id, 2, "z"));
  // A file of the wrong size under a chunk's name is not that chunk.
  std::ofstream(SessionDir(s->upload_id) / "chunk-1") << "short";

  // The same key and description lead back to the open session. `received` is worked out with the
  // file sizes in view: the five-byte chunk-1 is not listed, so a client knows that it must send
  // index 1 again.
  auto resumed = Start(2 * kChunkSize + 1, "resume");
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->upload_id, s->upload_id);
  EXPECT_EQ(resumed->received, (std::vector<int64_t>{0, 2}));

  auto early = uploads_->CompleteChunkedUpload("u", s->upload_id);
  ASSERT_FALSE(early);
  ExpectAppError(early.error(), 400, 400, "上传文件不完整，请重新导入");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 0);
  // The refusal keeps the chunks, so only the missing one has to be sent, but a partly assembled
  // file must not stay beside them.
  EXPECT_FALSE(FolderNames(SessionDir(s->upload_id)).empty());
  for (const auto& name : FolderNames(SessionDir(s->upload_id)))
    EXPECT_FALSE(name.starts_with(".assembled")) << name;

  // This write replaces the five-byte file planted above, after which the completion refused
  // before goes through.
  ASSERT_TRUE(Put(s->upload_id, 1, full));
  auto done = uploads_->CompleteChunkedUpload("u", s->upload_id);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->size, 2 * kChunkSize + 1);
}

struct StartRefusal {
  std::string name;
  int64_t size;
  std::string user;
  // Serves as the expected code too, since these refusals use one number for both.
  int status;
  std::string message;
};

// The name limit counts UTF-8 bytes: 100 three-byte characters make 300 and are refused, as are
// 256 letters, while 255 letters pass at the end. A name or a user made of spaces counts as empty.
TEST_F(ChunkedUploadTest, StartRefusesBadDescriptions) {
  std::string chinese;
  for (int i = 0; i < 100; ++i) chinese += "片";  // 300 bytes, 100 characters
  const StartRefusal cases[] = {
      {chinese, 10, "u", 400, "文件名不能为空且不能超过 255 个字符"},
      {std::string(256, 'n'), 10, "u", 400, "文件名不能为空且不能超过 255 个字符"},
      {"   ", 10, "u", 400, "文件名不能为空且不能超过 255 个字符"},
      {"a.bin", 0, "u", 400, "文件大小必须大于 0"},
      {"a.bin", -5, "u", 400, "文件大小必须大于 0"},
      {"a.bin", 10, " ", 400, "资源不存在"},
  };
  for (const auto& c : cases) {
    // Several cases share a message, so the length of the name tells them apart in a failure.
    SCOPED_TRACE(c.message + " / " + std::to_string(c.name.size()));
    auto r = Start(c.size, "", c.name, c.user);
    ASSERT_FALSE(r);
    ExpectAppError(r.error(), c.status, c.status, c.message);
  }
  EXPECT_TRUE(Start(10, "", std::string(255, 'n')));
  // Only the 255-letter start left a session; the refused ones left none.
  EXPECT_EQ(uploads_->SessionCount(), 1u);
}

TEST_F(ChunkedUploadTest, AKeyServesOneFileDescription) {
  auto s = Start(10, "same");
  ASSERT_TRUE(s);
  auto again = Start(10, "same");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->upload_id, s->upload_id);
  // Changes one fact at a time, first the size and then the name. An open session compares the
  // name as well, unlike a ready row of the key, which ignores it.
  for (auto [size, name] : {std::pair{int64_t{11}, "clip.bin"}, {int64_t{10}, "other.bin"}}) {
    auto other = Start(size, "same", name);
    ASSERT_FALSE(other);
    ExpectAppError(other.error(), 409, 409, "上传幂等标识已用于其他文件");
  }
  // Another user's key is another identity.
  auto foreign = Start(10, "same", "clip.bin", "v");
  ASSERT_TRUE(foreign);
  EXPECT_NE(foreign->upload_id, s->upload_id);
  // The chunk itself is valid, so ownership is the only ground for the refusal, and user "v" gets
  // the same 404 as for an id that does not exist.
  auto put = Put(s->upload_id, 0, "0123456789", "v");
  ASSERT_FALSE(put);
  ExpectAppError(put.error(), 404, 404, "上传会话不存在或已过期，请重新导入");
  auto complete = uploads_->CompleteChunkedUpload("v", s->upload_id);
  ASSERT_FALSE(complete);
  ExpectAppError(complete.error(), 404, 404, "上传会话不存在或已过期，请重新导入");
}

TEST_F(ChunkedUploadTest, AFinishedKeyAnswersItsResourceBeforeAndAfterExpiry) {
  auto s = Start(10, "done");
  ASSERT_TRUE(s);
  ASSERT_TRUE(Put(s->upload_id, 0, "0123456789"));
  auto done = uploads_->CompleteChunkedUpload("u", s->upload_id);
  ASSERT_TRUE(done);

  // Within the lifetime the finished session itself answers. All its chunks are listed as
  // received, so a client that repeats its start goes straight on to completion.
  auto live = Start(10, "done");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->upload_id, s->upload_id);
  EXPECT_EQ(live->received, std::vector<int64_t>{0});

  // The extra second matters, because a session aged exactly kSessionLifetime is still kept.
  clock_.Advance(kSessionLifetime + std::chrono::seconds(1));
  auto later = Start(10, "done");
  ASSERT_TRUE(later) << later.error().Text();
  // The old session has expired, but the key still leads to the ready row. The start therefore
  // hands out a new id that already counts as complete and has no folder, and completing it
  // returns the first resource.
  EXPECT_NE(later->upload_id, s->upload_id);
  EXPECT_EQ(later->received, std::vector<int64_t>{0});
  EXPECT_FALSE(fs::exists(SessionDir(later->upload_id)));
  auto answered = uploads_->CompleteChunkedUpload("u", later->upload_id);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->id, done->id);
  EXPECT_EQ(Charged(), 10);  // nothing reserved for the remembered session
}

TEST_F(ChunkedUploadTest, AReadyRowOfTheKeyMustMatchItsProbedFacts) {
  // A video whose dimensions and duration were filled in when it became ready.
  model::Resource r = MakeRow("ready", *asset::NormalizedUploadKey({"video-key"}), 10);
  // MakeRow writes a plain file row, so the media facts are set afterwards and saved over it.
  r.kind = "video";
  r.mime_type = "video/mp4";
  r.width = 640;
  r.height = 360;
  r.duration_ms = 2000;
  ASSERT_TRUE(repository::SaveResource(repo_, &r));
  // The three zeros are the media facts: width, height and duration.
  ChunkedUploadStart req{"clip.mp4", "video", 10, 0, 0, 0, "video-key"};
  // Everything else agrees with the row, so the zeros alone cause the conflict: zero is compared
  // as a value and not taken to mean "unknown".
  auto zeros = uploads_->StartChunkedUpload("u", req);
  ASSERT_FALSE(zeros);
  ExpectAppError(zeros.error(), 409, 409, "上传幂等标识已用于其他文件");
  req.width = 640;
  req.height = 360;
  req.duration_ms = 2000;
  req.file_name = "renamed.mp4";  // the name is not compared
  auto same = uploads_->StartChunkedUpload("u", req);
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(same->received, std::vector<int64_t>{0});
}

// The accepted cases show that an empty kind matches any row and that letter case in the kind does
// not count. Each refused case differs from the row in one fact only.
TEST_F(ChunkedUploadTest, ResourceMatchingComparesSizeKindAndMediaFacts) {
  model::Resource r;
  r.kind = "image";
  r.mime_type = "image/png";
  r.size = 10;
  r.width = 4;
  r.height = 3;
  struct Case {
    std::string kind;
    int64_t size;
    int width;
    bool ok;
  } cases[] = {{"image", 10, 4, true},  {"", 10, 4, true},       {"IMAGE", 10, 4, true},
               {"video", 10, 4, false}, {"image", 11, 4, false}, {"image", 10, 5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + std::to_string(c.size) + " " + std::to_string(c.width));
    EXPECT_EQ(ResourceMatchesRequest(&r, c.kind, c.size, c.width, 3, 0).has_value(), c.ok);
  }
  // Without a row there is nothing the request could contradict, so any description passes.
  EXPECT_TRUE(ResourceMatchesRequest(nullptr, "video", 1, 1, 1, 1));
}

TEST_F(ChunkedUploadTest, TheThirtyThirdOpenSessionIsRefusedUntilOneCompletes) {
  std::vector<std::string> ids;
  // Fills the user's allowance exactly. Each session is a single byte, which keeps the byte quotas
  // out of play.
  for (int i = 0; i < kMaxOpenSessions; ++i) {
    auto s = Start(1, "", "f" + std::to_string(i));
    ASSERT_TRUE(s) << i << ": " << s.error().Text();
    ids.push_back(s->upload_id);
  }
  auto refused = Start(1, "", "one-more");
  ASSERT_FALSE(refused);
  // Status and code differ here, 429 against 42901, whereas most refusals in these tests repeat
  // one number.
  ExpectAppError(refused.error(), 429, 42901, "同时进行中的上传过多，请稍后重试");
  EXPECT_TRUE(FindAppError(refused.error())->retryable);
  EXPECT_EQ(FindAppError(refused.error())->reason, "rate_limited");
  // The limit is counted per user, so "v" can still start while "u" is full.
  EXPECT_TRUE(Start(1, "", "other user", "v"));

  // Completing one session frees its slot although the session is still remembered; the start
  // refused before now succeeds.
  ASSERT_TRUE(Put(ids[0], 0, "x"));
  ASSERT_TRUE(uploads_->CompleteChunkedUpload("u", ids[0]));
  EXPECT_TRUE(Start(1, "", "one-more"));
}

TEST_F(ChunkedUploadTest, ASlowChunkHoldsUpNeitherStartsNorOtherSessions) {
  auto slow = Start(4);
  auto other = Start(4);
  ASSERT_TRUE(slow && other);
  zolvex::testing::Gate reading, release;
  // Starts as a failure, so the check after the join cannot pass unless the thread really stored a
  // result.
  Status slow_put = Fail("not run");
  std::jthread writer([&] {
    HeldBody body("abcd", reading, release);
    slow_put = uploads_->PutChunkedUpload("u", slow->upload_id, 0, &body);
  });
  // Returns once the writer has taken all four bytes and is blocked before the end of the stream,
  // which puts the calls below inside the open write.
  ASSERT_TRUE(reading.Wait());
  // The slow session counts as open and its lock is held; neither stops
  // the calls below.
  auto started = Start(4);
  ASSERT_TRUE(started) << started.error().Text();
  ASSERT_TRUE(Put(other->upload_id, 0, "wxyz"));
  ASSERT_TRUE(uploads_->CompleteChunkedUpload("u", other->upload_id));
  release.Open();
  // The gate has to be open before this join, or the writer would never finish. The join also
  // makes slow_put readable here without a lock.
  writer.join();
  ASSERT_TRUE(slow_put) << slow_put.error().Text();
  auto done = uploads_->CompleteChunkedUpload("u", slow->upload_id);
  ASSERT_TRUE(done);
  EXPECT_EQ(StoredBytes(*done), "abcd");
}

// Both callers must succeed: the later one gets the resource of the earlier one instead of an
// error, a second row or a second charge.
TEST_F(ChunkedUploadTest, TwoCompletionsOfOneSessionAnswerOneResource) {
  auto s = Start(kChunkSize);
  ASSERT_TRUE(s);
  ASSERT_TRUE(Put(s->upload_id, 0, std::string(static_cast<size_t>(kChunkSize), 'q')));
  Result<model::Resource> a = Fail("not run"), b = Fail("not run");
  {
    // Leaving the block joins both threads, so `a` and `b` are complete before they are read
    // below.
    std::jthread t1([&] { a = uploads_->CompleteChunkedUpload("u", s->upload_id); });
    std::jthread t2([&] { b = uploads_->CompleteChunkedUpload("u", s->upload_id); });
  }
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(a->id, b->id);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 1);
  EXPECT_EQ(Charged(), kChunkSize);
}

TEST_F(ChunkedUploadTest, IdleSessionsExpireAfterNinetyMinutesAndGiveBackTheirQuota) {
  auto s = Start(10);
  ASSERT_TRUE(s);
  ASSERT_TRUE(Put(s->upload_id, 0, "0123456789"));  // refreshes the age
  EXPECT_EQ(Charged(), 10);
  clock_.Advance(kSessionLifetime);
  // The clock alone removes nothing, so another user's start gives the uploads object an occasion
  // to expire sessions. At exactly kSessionLifetime it must not use it.
  ASSERT_TRUE(Start(1, "", "poke", "v"));
  EXPECT_TRUE(fs::exists(SessionDir(s->upload_id)));  // exactly 90 minutes: kept

  clock_.Advance(std::chrono::seconds(1));
  // No start comes between, so this put itself finds the session too old. By the time it is
  // refused, the folder, the reservation and the charge are gone.
  auto put = Put(s->upload_id, 0, "0123456789");
  ASSERT_FALSE(put);
  ExpectAppError(put.error(), 404, 404, "上传会话不存在或已过期，请重新导入");
  EXPECT_FALSE(fs::exists(SessionDir(s->upload_id)));
  EXPECT_EQ(Charged(), 0);
  EXPECT_FALSE(*repository::UploadReservation(repo_, "u", s->upload_id));
  auto complete = uploads_->CompleteChunkedUpload("u", s->upload_id);
  ASSERT_FALSE(complete);
  ExpectAppError(complete.error(), 404, 404, "上传会话不存在或已过期，请重新导入");
}

// A cancelled upload leaves nothing behind at once: its chunks, its folder
// and its reservation go, the key starts afresh, and only its own user may
// cancel it.
TEST_F(ChunkedUploadTest, ACancelRemovesTheChunksAndGivesBackTheQuotaAtOnce) {
  // The third chunk is never stored, yet its bytes were charged at the start. The drop to 0 below
  // shows that a cancel gives back the whole reservation and not just what arrived.
  const int64_t size = 3 * kChunkSize;
  auto s = Start(size, "k-cancel");
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(Put(s->upload_id, 0, std::string(kChunkSize, 'a')));
  ASSERT_TRUE(Put(s->upload_id, 1, std::string(kChunkSize, 'b')));
  ASSERT_TRUE(fs::exists(SessionDir(s->upload_id) / "chunk-1"));
  EXPECT_EQ(Charged(), size);

  // Another user's cancel is refused as if the id did not exist, and it must fail before touching
  // any file.
  auto theirs = uploads_->CancelChunkedUpload("v", s->upload_id);
  ASSERT_FALSE(theirs);
  ExpectAppError(theirs.error(), 404, 404, "上传会话不存在或已过期，请重新导入");
  EXPECT_TRUE(fs::exists(SessionDir(s->upload_id) / "chunk-1"));

  ASSERT_TRUE(uploads_->CancelChunkedUpload("u", s->upload_id));
  EXPECT_FALSE(fs::exists(SessionDir(s->upload_id)));
  EXPECT_EQ(Charged(), 0);
  EXPECT_EQ(Reservations(), 0);
  EXPECT_EQ(uploads_->SessionCount(), 0u);
  auto put = Put(s->upload_id, 2, std::string(kChunkSize, 'c'));
  ASSERT_FALSE(put);
  ExpectAppError(put.error(), 404, 404, "上传会话不存在或已过期，请重新导入");
  // A repeated cancel is not a quiet success: the session is forgotten, so it gets the 404 of an
  // unknown id.
  auto again = uploads_->CancelChunkedUpload("u", s->upload_id);
  ASSERT_FALSE(again);
  ExpectAppError(again.error(), 404, 404, "上传会话不存在或已过期，请重新导入");
  EXPECT_FALSE(uploads_->CompleteChunkedUpload("u", s->upload_id));

  // The same key opens a new, empty session.
  auto fresh = Start(size, "k-cancel");
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_NE(fresh->upload_id, s->upload_id);
  EXPECT_TRUE(fresh->received.empty());

  // A finished upload keeps its file.
  auto small = Start(10, "k-done");
  ASSERT_TRUE(small);
  ASSERT_TRUE(Put(small->upload_id, 0, "0123456789"));
  auto done = uploads_->CompleteChunkedUpload("u", small->upload_id);
  ASSERT_TRUE(done) << done.error().Text();
  // A finished session is still known, hence 409 with its own message instead of 404.
  auto late = uploads_->CancelChunkedUpload("u", small->upload_id);
  ASSERT_FALSE(late);
  ExpectAppError(late.error(), 409, 409, "上传已完成，文件已保存，无法取消");
  EXPECT_EQ(StoredBytes(*done), "0123456789");
}

TEST_F(ChunkedUploadTest, ABusySessionOutlivesItsExpiryUntilThePassAfter) {
  auto s = Start(4);
  ASSERT_TRUE(s);
  zolvex::testing::Gate reading, release;
  Status put = Fail("not run");
  std::jthread writer([&] {
    HeldBody body("abcd", reading, release);
    put = uploads_->PutChunkedUpload("u", s->upload_id, 0, &body);
  });
  ASSERT_TRUE(reading.Wait());
  // The session is now a minute past its lifetime while its chunk is still being read. The start
  // below must pass over it, neither waiting for the writer nor deleting the folder under it.
  clock_.Advance(kSessionLifetime + std::chrono::minutes(1));
  ASSERT_TRUE(Start(1, "", "poke"));
  EXPECT_TRUE(fs::exists(SessionDir(s->upload_id)));
  release.Open();
  writer.join();
  ASSERT_TRUE(put);  // the chunk refreshed the session's age

  // The age counts from the end of the chunk write, so a further full lifetime has to pass before
  // a start removes the folder.
  clock_.Advance(kSessionLifetime + std::chrono::minutes(1));
  ASSERT_TRUE(Start(1, "", "poke again"));
  EXPECT_FALSE(fs::exists(SessionDir(s->upload_id)));
}

TEST_F(ChunkedUploadTest, ACompletionWithoutKeyIsAnsweredAfterExpiry) {
  auto s = Start(3);
  ASSERT_TRUE(s);
  ASSERT_TRUE(Put(s->upload_id, 0, "abc"));
  auto done = uploads_->CompleteChunkedUpload("u", s->upload_id);
  ASSERT_TRUE(done);
  clock_.Advance(kSessionLifetime + std::chrono::minutes(1));
  // Expiry and restart together leave no session in memory, so the answer has to come from what
  // the finished upload stored, with the upload id as the only handle.
  uploads_ = Restart();
  EXPECT_EQ(uploads_->SessionCount(), 0u);
  auto again = uploads_->CompleteChunkedUpload("u", s->upload_id);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->id, done->id);
  auto unknown = uploads_->CompleteChunkedUpload("u", "0123456789abcdef01234567");
  ASSERT_FALSE(unknown);
  ExpectAppError(unknown.error(), 404, 404, "上传会话不存在或已过期，请重新导入");
}

TEST_F(ChunkedUploadTest, AKeyOfAFailedRowRetriesIntoThatRow) {
  std::string key = *asset::NormalizedUploadKey({"failed-key"});
  // The row carries the normalized key and the same size as the start below, so the start finds it
  // and accepts it as a retry.
  model::Resource failed = MakeRow("failed", key, 5);
  auto s = Start(5, "failed-key");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(Reservations(), 0);  // the retry reserves, not the start
  auto meta = DecodeChunkSessionMeta(*ReadFile(SessionDir(s->upload_id) / "meta.json"));
  ASSERT_TRUE(meta);
  EXPECT_FALSE(meta->reserved);
  ASSERT_TRUE(Put(s->upload_id, 0, "hello"));
  auto done = uploads_->CompleteChunkedUpload("u", s->upload_id);
  ASSERT_TRUE(done) << done.error().Text();
  // The retry fills the failed row instead of adding one, so the resource id stays the same.
  EXPECT_EQ(done->id, failed.id);
  EXPECT_EQ(done->status, "ready");
  EXPECT_EQ(StoredBytes(*done), "hello");
  EXPECT_EQ(Reservations(), 0);
  // No reservation existed after the start and none is left now, so the completion both reserved
  // and settled these 5 bytes.
  EXPECT_EQ(Charged(), 5);
}

// Covers each outcome of the recovery that runs when the object is built. A reservation without a
// row is released, one with a ready row is cleared but stays charged, and one with a pending row
// is left alone.
TEST_F(ChunkedUploadTest, ARestartSettlesReservationsAndSessionFolders) {
  // The limit of 1 << 40 bytes is far above all sizes used here, so it refuses none of these
  // reservations.
  auto reserve = [&](const std::string& identity, int64_t size, std::string day = "2026-01-02") {
    ASSERT_TRUE(repository::ReserveIdentifiedDailyUpload(repo_, "u", day, identity, size,
                                                         int64_t{1} << 40));
  };
  // An open session of the last run, reserved, with one chunk written.
  auto open = Start(10, "crashed");
  ASSERT_TRUE(open);
  ASSERT_TRUE(Put(open->upload_id, 0, "0123456789"));
  std::string crashed = *asset::NormalizedUploadKey({"crashed"});
  reserve("orphan", 7);
  reserve("ready-row", 5);
  MakeRow("ready", "ready-row", 5);
  reserve("pending-row", 3);
  MakeRow("pending", "pending-row", 3);
  // Filed under a day that is not a date, so its 9 bytes do not show up in Charged(); recovery
  // must leave it as it is.
  ASSERT_TRUE(repository::ReserveIdentifiedDailyUpload(repo_, "u", "unattributed", "old", 9,
                                                       int64_t{1} << 40));
  // A folder without a description, one whose description names a ready
  // row, and a link to a folder elsewhere.
  fs::path root = uploads_->SessionRoot();
  fs::create_directories(root / "no-meta");
  std::ofstream(root / "no-meta" / "chunk-0") << "keep";
  ChunkSessionMeta finished;
  finished.id = "finished";
  finished.user_id = "u";
  finished.identity = "ready-row";
  finished.day = std::string(kToday);
  finished.size = 5;
  finished.reserved = true;
  fs::create_directories(root / "finished");
  ASSERT_TRUE(WriteSessionFile((root / "finished").string(), "meta.json",
                               EncodeChunkSessionMeta(finished)));
  fs::create_directories(dir_ / "elsewhere");
  // Holds the same description as the folder that will be removed, so being reached through a link
  // is all that sets it apart.
  std::ofstream(dir_ / "elsewhere" / "meta.json") << EncodeChunkSessionMeta(finished);
  fs::create_directory_symlink(dir_ / "elsewhere", root / "linked");
  EXPECT_EQ(Charged(), 10 + 7 + 5 + 3);

  uploads_ = Restart();
  // An empty log means that the recovery ran through without an error.
  EXPECT_EQ(log_, "");
  EXPECT_FALSE(*repository::UploadReservation(repo_, "u", crashed));
  EXPECT_FALSE(*repository::UploadReservation(repo_, "u", "orphan"));
  EXPECT_FALSE(*repository::UploadReservation(repo_, "u", "ready-row"));
  EXPECT_TRUE(*repository::UploadReservation(repo_, "u", "pending-row"));
  EXPECT_TRUE(*repository::UploadReservation(repo_, "u", "old"));
  // The total falls from 25 to 8: the crashed session's 10 and the orphan's 7 are returned, the
  // ready row's 5 and the pending row's 3 stay.
  EXPECT_EQ(Charged(), 5 + 3);  // released bytes back, cleared bytes stay
  EXPECT_FALSE(fs::exists(root / open->upload_id));
  EXPECT_FALSE(fs::exists(root / "finished"));
  // Without a description nothing tells which upload the folder belongs to, so it is kept with its
  // content.
  EXPECT_TRUE(fs::exists(root / "no-meta" / "chunk-0"));
  EXPECT_TRUE(fs::is_symlink(root / "linked"));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "meta.json"));
  // Open sessions are not resumed after a restart; the client has to start again.
  auto put = Put(open->upload_id, 0, "0123456789");
  ASSERT_FALSE(put);
  ExpectAppError(put.error(), 404, 404, "上传会话不存在或已过期，请重新导入");
}

TEST_F(ChunkedUploadTest, AFolderFromAnotherRunIsReconciledAtTheNextStart) {
  ChunkSessionMeta stray;
  stray.id = "stray";
  stray.user_id = "u";
  stray.identity = "stray-identity";
  stray.day = std::string(kToday);
  stray.size = 4;
  // With nothing reserved, removing the folder is all that has to be done.
  stray.reserved = false;
  fs::path root = uploads_->SessionRoot();
  // The uploads object already exists, so its start-up recovery has not seen this folder; only the
  // next start can find it.
  fs::create_directories(root / "stray");
  ASSERT_TRUE(
      WriteSessionFile((root / "stray").string(), "meta.json", EncodeChunkSessionMeta(stray)));
  ASSERT_TRUE(Start(1));
  EXPECT_FALSE(fs::exists(root / "stray"));
}

TEST_F(ChunkedUploadTest, AFailedReconciliationRefusesTheStartAndIsLoggedAtStartUp) {
  ChunkSessionMeta stray;
  stray.id = "stray";
  stray.user_id = "u";
  stray.identity = "stray-identity";
  stray.size = 4;
  fs::path root = uploads_->SessionRoot();
  fs::create_directories(root / "stray");
  ASSERT_TRUE(
      WriteSessionFile((root / "stray").string(), "meta.json", EncodeChunkSessionMeta(stray)));
  // The look-up of the folder's row fails while the table is away.
  Exec("ALTER TABLE resources RENAME TO resources_away");
  auto refused = Start(1);
  ASSERT_FALSE(refused);
  ExpectAppError(refused.error(), 503, 503, "上传会话恢复失败，请稍后重试");
  EXPECT_TRUE(FindAppError(refused.error())->retryable);
  // While the look-up fails, nobody knows whether the folder is still needed, so it must stay.
  EXPECT_TRUE(fs::exists(root / "stray"));

  // The same failure does not stop construction: it is only logged, and the object remains usable.
  uploads_ = Restart();
  EXPECT_TRUE(log_.starts_with("upload reservation recovery failed: ")) << log_;
  Exec("ALTER TABLE resources_away RENAME TO resources");
  // Reconciliation is tried again at the next start, so no restart is needed once the table is
  // back.
  ASSERT_TRUE(Start(1));
  EXPECT_FALSE(fs::exists(root / "stray"));
}

TEST_F(ChunkedUploadTest, AServiceWithoutDataFolderCannotOpenSessions) {
  // Leaves out the data folder, the local storage flag and the quota; the session root is then
  // empty and no session can be opened.
  asset::ServiceOptions o;
  o.repo = &repo_;
  o.blobs = blobs_;
  o.clock = &clock_;
  asset::Service bare(std::move(o));
  ChunkedUploads uploads(&bare, [](const std::string&) {});
  EXPECT_EQ(uploads.SessionRoot(), "");
  ChunkedUploadStart req{"a.bin", "file", 10, 0, 0, 0, ""};
  auto r = uploads.StartChunkedUpload("u", req);
  ASSERT_FALSE(r);
  ExpectAppError(r.error(), 400, 400, "上传会话无法创建");

  // A missing service is tolerated as well: a start is refused with its own message, and a put
  // finds no session for any id.
  ChunkedUploads none(nullptr, [](const std::string&) {});
  auto missing = none.StartChunkedUpload("u", req);
  ASSERT_FALSE(missing);
  ExpectAppError(missing.error(), 400, 400, "资源不存在");
  BytesBody body("x");
  ExpectAppError(none.PutChunkedUpload("u", "id", 0, &body).error(), 404, 404,
                 "上传会话不存在或已过期，请重新导入");
}

}  // namespace
}  // namespace zolvex::resource
