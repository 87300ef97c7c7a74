/*
 * Runs the local timeline jobs end to end against a real database file, asset store and ffmpeg,
 * with loopback HTTP servers in place of the transcription services. A job's test usually stores a
 * source file, queues and claims a task, passes the claimed copy to the job through a set of
 * ports, then reads the row, the logs and the stored file back. The fixture wires those ports
 * once, and a test that needs a crash, a changed connection or a look at the produced file swaps
 * one port for its own. The source-open count and the servers' request counts show what a job did
 * not do. Model binding, model choice and the failure labels need no database, so plain tables of
 * cases cover them.
 */
#include "tasks/task/local_timeline_jobs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/kernel/temp_folder.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/media_fixtures.h"
#include "library/asset/service_test_support.h"
#include "store/repository/tasks/task_queue.h"
#include "store/repository/tasks/task_rows.h"

namespace zolvex::task {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

constexpr char kOneSegment[] =
    R"({"language":"en","segments":[{"start":1.5,"end":3.25,"text":"hi"}]})";

// Lets the renderer read a stored resource: it owns the asset body and forwards reads and the
// close to it.
class BodyStream final : public editing::SourceStream {
 public:
  explicit BodyStream(std::unique_ptr<asset::Body> body) : body_(std::move(body)) {}
  Result<size_t> Read(char* buf, size_t size) override {
    return body_->Read(std::span<char>(buf, size));
  }
  Status Close() override {
    // The body's close is not checked for a result, so this stream reports success.
    body_->Close();
    return Ok();
  }

 private:
  std::unique_ptr<asset::Body> body_;
};

// The same bridge for the transcription executor, whose stream interface needs no close here; the
// body is released together with this object.
class BodyMedia final : public transcription::MediaStream {
 public:
  explicit BodyMedia(std::unique_ptr<asset::Body> body) : body_(std::move(body)) {}
  Result<size_t> Read(std::span<char> out) override { return body_->Read(out); }

 private:
  std::unique_ptr<asset::Body> body_;
};

// The user's resources in the real asset store.
class StoredSources final : public editing::SourceOpener {
 public:
  // The service and the counter are borrowed, so both must outlive the opener. In the fixture they
  // are members of the test object.
  StoredSources(asset::Service* s, std::string user, int* opened)
      : s_(s), user_(std::move(user)), opened_(opened) {}
  Result<std::unique_ptr<editing::SourceStream>> Open(const Context&,
                                                      std::string_view id) override {
    // Counted before the open is tried, so a failed open counts too. A count that stays the same
    // therefore proves that the job did not even try to read a source.
    ++*opened_;
    auto got = s_->Open(user_, id);
    // The store's own error is replaced by the renderer's fixed message.
    if (!got) return Fail(editing::kUnreadableSourceMessage);
    return std::unique_ptr<editing::SourceStream>(
        std::make_unique<BodyStream>(std::move(got->body)));
  }

 private:
  asset::Service* s_;
  std::string user_;
  int* opened_;
};

// Local timeline jobs on a real workspace file and asset store, with real
// ffmpeg; the transcription servers are loopback fakes.
class LocalTimelineJobsTest : public asset::ServiceTest {
 protected:
  void SetUp() override {
    // Must come first: the lines below use the repository that the base fixture provides, and the
    // port functions use its service.
    ServiceTest::SetUp();
    render_.repo = repo_;
    // The functions capture the fixture and look up its members when called, so they must not run
    // after the test object is gone.
    render_.recover_owned = [this](std::string_view user, std::string_view key,
                                   const asset::ArtifactProducer& produce) {
      return service_->RecoverOwned(user, key, produce);
    };
    render_.render_sources = [this](std::string_view user) {
      return std::make_unique<StoredSources>(service_.get(), std::string(user), &opened_);
    };
    render_.log_info = LogRows();
    transcribe_.repo = repo_;
    transcribe_.log_info = LogRows();
    // Each job reads the address through this lookup, so a test can replace it after set-up to
    // play a machine without a local server.
    transcribe_.env = FixedEnv({{"ZADAVU_WHISPER_BASE_URL", whisper_.URL("/")}});
    transcribe_.new_executor = [this](std::string_view user, std::string_view base) {
      transcription::Executor e;
      // The user id is copied into the lambda because the executor is returned and used after this
      // call, when the string view may no longer be valid.
      e.media = [this, user = std::string(user)](
                    const Context&, std::string_view id) -> Result<transcription::OpenedMedia> {
        auto got = service_->Open(user, id);
        if (!got) return Fail(transcription::kUnreadableMediaMessage);
        return transcription::OpenedMedia{got->resource.mime_type,
                                          std::make_unique<BodyMedia>(std::move(got->body))};
      };
      e.client = transcription::NewClient(base);
      return e;
    };
  }

  LocalJobLogFn LogRows() {
    // Returns a log function that writes one row per call, so a job's messages can be read back
    // with Logs(). The views are copied into the row, and a failed insert goes back to the job as
    // its status.
    return [this](std::string_view user, std::string_view task, std::string_view message,
                  std::string_view detail) -> Status {
      model::TaskLog row;
      row.id = NewID();
      row.user_id = std::string(user);
      row.task_id = std::string(task);
      row.level = "info";
      row.message = std::string(message);
      row.payload = std::string(detail);
      return repository::Create(repo_, row);
    };
  }
  std::vector<std::string> Logs() {
    std::vector<std::string> out;
    // Ordering by rowid gives the order of insertion, which the tests rely on when they compare
    // the full list or take the last line. Rows of all tasks in the test are included.
    auto rows = db_->QueryRows("SELECT message FROM task_logs ORDER BY rowid", {});
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& r : rows->rows) out.push_back(r[0].AsText());
    }
    return out;
  }

  // Ingests a file from disk as a resource of user "u", the user Claim() gives its tasks, so the
  // jobs can open it. It returns a value, so it cannot use ASSERT macros: a failure is recorded
  // and an empty resource comes back.
  model::Resource StoreFile(const std::string& path, std::string kind, std::string mime) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    asset::FileBody body(fd);
    auto r = service_->IngestUpload(
        "u",
        Facts(std::move(kind), std::move(mime), static_cast<int64_t>(fs::file_size(path)),
              fs::path(path).filename().string()),
        &body, {});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : model::Resource{};
  }

  // A running task of user "u" claimed by worker "w".
  model::Task Claim(std::string type, const json::value& input) {
    model::Task t;
    // Ids count up within one test ("t1", "t2"), so several tasks can live in the same database.
    t.id = "t" + std::to_string(++tasks_);
    t.user_id = "u";
    t.type = std::move(type);
    t.status = "queued";
    t.input_json = WriteJson(input);
    t.created_at = clock_.Now() - 10s;
    t.updated_at = t.created_at;
    EXPECT_TRUE(repository::Create(repo_, t));
    // The claim takes whichever queued task is next, not one by id. It returns the new row because
    // a test queues one task at a time and claims it at once. The returned copy carries the lease
    // of "w" that the job's writes are guarded by.
    auto claimed = repository::ClaimNextTask(repo_, "w", 45s);
    EXPECT_TRUE(claimed && claimed->has_value());
    return claimed && claimed->has_value() ? **claimed : model::Task{};
  }
  // Jobs take the task by value, so the copy a test holds keeps its claimed state. Results have to
  // be read from the database again.
  model::Task Load(const std::string& id) {
    auto t = repository::LoadTaskByID(repo_, id);
    EXPECT_TRUE(t);
    return t ? *t : model::Task{};
  }

  // Places a stored resource on the timeline at start for duration, both in milliseconds. The
  // "resource:" prefix on the id marks the media as a stored resource, which is how the render
  // finds its source without a separate list.
  editing::Clip Clip(std::string id, std::string kind, const model::Resource& r, int64_t start,
                     int64_t duration) {
    editing::Clip c;
    c.id = std::move(id);
    c.kind = std::move(kind);
    c.start_ms = start;
    c.duration_ms = duration;
    c.direct = editing::DirectMedia{"", "", c.kind, "resource:" + r.id};
    return c;
  }
  // The task input of a render: the timeline snapshot plus output options. The size and frame rate
  // equal those of the video that TwoClips() makes.
  json::value RenderInput(const editing::Project& p) {
    return json::object{{"projectId", "p1"},
                        {"timeline", json::value_from(p)},
                        {"options", json::object{{"width", 96}, {"height", 64}, {"fps", 10}}}};
  }
  // Both clips use one stored 0.5 s video and take 400 ms of it, which fits the source. They sit
  // at 0 to 400 ms and 400 to 800 ms, so the finished film should last about 800 ms with no gap.
  editing::Project TwoClips() {
    const std::string clip = (dir_ / "clip.mp4").string();
    EXPECT_EQ(testing::MakeVideoFixture(clip, 0.5, 96, 64, 10, "libx264", true), "");
    const model::Resource video = StoreFile(clip, "video", "video/mp4");
    editing::Project p;
    p.version = 2;
    p.clips = {Clip("a", "video", video, 0, 400), Clip("b", "video", video, 400, 400)};
    return p;
  }

  // The ports as a normal run has them. A test that wraps one of the render ports works on a copy,
  // so it can still run the job with the plain ones afterwards.
  TimelineRenderPorts render_;
  TimelineTranscriptionPorts transcribe_;
  FakeHttpServer whisper_;
  // Opens through StoredSources since the start of the test, over all of its renders.
  int opened_ = 0;
  int tasks_ = 0;
};

// The label becomes the start of the failure log line, so a wrong one changes what the user reads.
// The table also holds task types that are not timeline jobs.
TEST(LocalFailureLogLabelTest, FollowsTheTaskType) {
  EXPECT_EQ(LocalFailureLogLabel("timeline_render"), "渲染失败");
  EXPECT_EQ(LocalFailureLogLabel("depth_capture"), "深度处理失败");
  EXPECT_EQ(LocalFailureLogLabel("timeline_transcription"), "时间线转写失败");
  EXPECT_EQ(LocalFailureLogLabel("zadavu_media_transform"), "画布媒体处理失败");
}

TEST_F(LocalTimelineJobsTest, TwoClipRenderSucceedsWithItsVideo) {
  model::Task t = Claim("timeline_render", RenderInput(TwoClips()));
  Status st = ProcessTimelineRender(Context::Background(), render_, t);
  ASSERT_TRUE(st) << st.error().Text();

  model::Task row = Load(t.id);
  EXPECT_EQ(row.status, "succeeded");
  EXPECT_EQ(row.stage, "渲染完成");
  EXPECT_EQ(row.progress, 100);
  auto result = ParseJsonObject(row.result_json);
  ASSERT_TRUE(result) << row.result_json;
  const json::object& video = result->at("video").as_object();
  EXPECT_EQ(video.at("mimeType").as_string(), "video/mp4");
  EXPECT_EQ(video.at("fileName").as_string(), "timeline-render.mp4");
  EXPECT_EQ(result->at("fileName").as_string(), "timeline-render.mp4");
  const std::string id(result->at("resourceId").as_string());
  EXPECT_EQ(video.at("resourceId").as_string(), id);
  // The timeline has no subtitles, and then the key is left out of the result instead of being
  // written empty.
  EXPECT_FALSE(result->contains("subtitleSrt"));
  auto stored = service_->Resource("u", id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->kind, "video");
  EXPECT_EQ(result->at("size").as_int64(), stored->size);
  // Encoding can shift the length a little, so 600 to 1000 ms is accepted around the 800 ms of the
  // timeline. The log check below is tighter at the top: it starts with "0.", so the film must be
  // under one second.
  EXPECT_NEAR(static_cast<double>(stored->duration_ms), 800, 200);
  ASSERT_FALSE(Logs().empty());
  EXPECT_TRUE(Logs().back().starts_with("时间线渲染完成，时长 0.")) << Logs().back();
}

// The finished film is not copied into the library: the file ffmpeg wrote
// is the stored file, under its one library name, whole, and the render's
// folder is gone.
TEST_F(LocalTimelineJobsTest, FinishedFilmIsRenamedIntoTheLibraryWhole) {
  // A temp folder of its own makes the last check meaningful: if anything is in it after the job,
  // the render left it behind.
  const fs::path temp = dir_ / "render-temp";
  fs::create_directories(temp);
  SetProcessTempDir(temp.string());
  // The temp folder is a setting of the whole process. The destructor puts it back even when an
  // ASSERT leaves the test early, so later tests do not write into a folder that is gone.
  struct Restore {
    ~Restore() { SetProcessTempDir(""); }
  } restore;
  model::Task t = Claim("timeline_render", RenderInput(TwoClips()));
  struct stat written {};
  std::string written_path;
  TimelineRenderPorts watched = render_;
  watched.recover_owned = [&](std::string_view user, std::string_view key,
                              const asset::ArtifactProducer& produce) {
    // Wraps the producer rather than the store call, because the file must be looked at after
    // ffmpeg wrote it and before the store takes it over.
    return service_->RecoverOwned(user, key, [&]() -> Result<asset::RecoveredArtifact> {
      ZX_ASSIGN_OR_RETURN(asset::RecoveredArtifact a, produce());
      EXPECT_EQ(::fstat(a.body->File()->fd(), &written), 0);
      // The link under /proc gives the path of the open file at this moment. After the store
      // renames the file, this old path is what leads to the render's folder.
      written_path = fs::read_symlink(a.body->File()->ProcPath()).string();
      return a;
    });
  };
  Status st = ProcessTimelineRender(Context::Background(), watched, t);
  ASSERT_TRUE(st) << st.error().Text();

  auto result = ParseJsonObject(Load(t.id).result_json);
  ASSERT_TRUE(result);
  auto stored = service_->Resource("u", std::string(result->at("resourceId").as_string()));
  ASSERT_TRUE(stored);
  struct stat kept {};
  ASSERT_EQ(::stat(FileOf(*stored).c_str(), &kept), 0);
  // The same device and inode mean the stored file is the very one ffmpeg wrote; a copy would have
  // a new inode. A link count of one rules out a second name made by a hard link.
  EXPECT_EQ(kept.st_dev, written.st_dev);
  EXPECT_EQ(kept.st_ino, written.st_ino);
  EXPECT_EQ(kept.st_nlink, 1u);
  EXPECT_EQ(kept.st_size, written.st_size);
  EXPECT_EQ(kept.st_size, stored->size);
  EXPECT_EQ(kept.st_mode & 0777, 0640u);
  auto facts = editing::Probe(Context::Background(), FileOf(*stored).string());
  ASSERT_TRUE(facts) << facts.error().Text();
  EXPECT_TRUE(facts->has_video);
  EXPECT_TRUE(facts->has_audio);
  EXPECT_EQ(facts->duration_ms, stored->duration_ms);
  ASSERT_FALSE(written_path.empty());
  // The parent of the old path is the render's own folder, and it must be gone, not just empty.
  EXPECT_FALSE(fs::exists(fs::path(written_path).parent_path())) << written_path;
  EXPECT_TRUE(fs::is_empty(temp));
}

TEST_F(LocalTimelineJobsTest, RenderClaimedAgainReusesTheStoredFile) {
  model::Task t = Claim("timeline_render", RenderInput(TwoClips()));
  // The first claim stored the file and then lost its row before the
  // completion (a crash, say): the row is claimed again.
  std::string first_id;
  {
    TimelineRenderPorts crashing = render_;
    // Plays the crash at its worst moment: the real store call succeeds, then the lease is given
    // to someone else before the job can write again. The next guarded write, a progress update,
    // misses and ends the run.
    crashing.recover_owned = [&](std::string_view user, std::string_view key,
                                 const asset::ArtifactProducer& produce) {
      auto r = service_->RecoverOwned(user, key, produce);
      if (r) first_id = r->id;
      EXPECT_TRUE(db_->Exec("UPDATE tasks SET lease_owner = 'gone' WHERE id = ?", {t.id}));
      return r;
    };
    Status st = ProcessTimelineRender(Context::Background(), crashing, t);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("更新转写进度失败")) << st.error().Text();
    // The failure write needs the lease as well, so the row is not marked failed and stays open
    // for another claim.
    EXPECT_EQ(Load(t.id).status, "running");
  }
  ASSERT_FALSE(first_id.empty());
  const int opened_by_first = opened_;
  // Gives the lease back to "w", so the claimed copy in t matches the row again. The task id is
  // unchanged, and with it the key under which the first file is found.
  ASSERT_TRUE(db_->Exec("UPDATE tasks SET lease_owner = 'w' WHERE id = ?", {t.id}));
  Status again = ProcessTimelineRender(Context::Background(), render_, t);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(opened_, opened_by_first);  // no source was read: nothing rendered
  auto result = ParseJsonObject(Load(t.id).result_json);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->at("resourceId").as_string(), first_id);
}

TEST_F(LocalTimelineJobsTest, RenderFailuresAreWrittenWithTheRenderLabel) {
  struct Case {
    json::value input;
    std::string message;
  };
  editing::Project gaps;  // nothing but the empty stretch
  gaps.version = 2;
  gaps.duration_ms = 500;
  // One input cannot be read as a timeline at all; the other is a valid timeline of 500 ms without
  // a single clip. Both are refused before a source is opened, as the count after the loop shows.
  const Case cases[] = {
      {json::object{{"timeline", "not a timeline"}}, "任务缺少有效的时间线快照"},
      {RenderInput(gaps), "时间线没有可渲染的媒体片段"},
  };
  for (const Case& c : cases) {
    model::Task t = Claim("timeline_render", c.input);
    Status st = ProcessTimelineRender(Context::Background(), render_, t);
    // A failure that was written to the row counts as a handled job, so the call itself succeeds.
    // It returns an error when the outcome could not be recorded, as in the lost lease test.
    ASSERT_TRUE(st) << st.error().Text();
    model::Task row = Load(t.id);
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.stage, "渲染失败");
    // The comparison is by prefix, so the error text may carry more detail after the message.
    EXPECT_TRUE(row.error.starts_with(c.message)) << row.error << " / " << c.message;
    EXPECT_EQ(Logs().back(), "渲染失败: " + row.error);
  }
  EXPECT_EQ(opened_, 0);
}

TEST_F(LocalTimelineJobsTest, FailureAfterTheLeaseMovedOnWritesNothing) {
  // An empty input has no timeline, so the job goes straight to its failure write, and that write
  // is the one that misses the lease.
  model::Task t = Claim("timeline_render", json::object{});
  ASSERT_TRUE(db_->Exec("UPDATE tasks SET lease_owner = 'other' WHERE id = ?", {t.id}));
  Status st = ProcessTimelineRender(Context::Background(), render_, t);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(repository::kErrTaskStateChanged));
  EXPECT_TRUE(st.error().Text().starts_with("时间线任务状态或租约已变化：")) << st.error().Text();
  EXPECT_EQ(Load(t.id).status, "running");
  // The log line is written after the row's failure has been saved, so a refused write leaves no
  // log either.
  EXPECT_TRUE(Logs().empty());
}

TEST_F(LocalTimelineJobsTest, TranscriptionWithoutTheVariableIsNotConfigured) {
  const std::string tone = (dir_ / "tone.wav").string();
  ASSERT_EQ(testing::RunFFmpegForFixture({"-f", "lavfi", "-i", "sine=d=0.3", tone}), "");
  // The audio is really stored, so the absent address is the one reason left for the failure.
  const model::Resource audio = StoreFile(tone, "audio", "audio/wav");
  transcribe_.env = FixedEnv({});
  model::Task t = Claim("timeline_transcription", json::object{{"resourceId", audio.id}});
  ASSERT_TRUE(ProcessTimelineTranscription(Context::Background(), transcribe_, t));
  model::Task row = Load(t.id);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.stage, "转写失败");
  EXPECT_EQ(row.error, "未配置本地转写服务：请设置 ZADAVU_WHISPER_BASE_URL 指向 whisper.cpp 服务");
  EXPECT_EQ(Logs().back(), "时间线转写失败: " + row.error);
  EXPECT_EQ(whisper_.RequestCount(), 0u);
}

TEST_F(LocalTimelineJobsTest, LocalTranscriptionStoresSegmentsAndSRT) {
  whisper_.Handle("/inference",
                  [](const FakeRequest&) { return FakeResponse::Text(200, kOneSegment); });
  const std::string tone = (dir_ / "tone.wav").string();
  ASSERT_EQ(testing::RunFFmpegForFixture({"-f", "lavfi", "-i", "sine=d=0.3", tone}), "");
  const model::Resource audio = StoreFile(tone, "audio", "audio/wav");
  model::Task t = Claim("timeline_transcription",
                        json::object{{"resourceId", " " + audio.id + " "}, {"language", "en"}});
  Status st = ProcessTimelineTranscription(Context::Background(), transcribe_, t);
  ASSERT_TRUE(st) << st.error().Text();
  model::Task row = Load(t.id);
  EXPECT_EQ(row.status, "succeeded");
  EXPECT_EQ(row.stage, "转写完成");
  auto result = ParseJsonObject(row.result_json);
  ASSERT_TRUE(result);
  // SRT numbers its entries from 1, puts a comma before the milliseconds and ends each entry with
  // a blank line.
  EXPECT_EQ(result->at("srt").as_string(), "1\n00:00:01,500 --> 00:00:03,250\nhi\n\n");
  EXPECT_EQ(result->at("segments").as_array().size(), 1u);
  // The whole list is compared, so an extra or repeated log line fails the test as well.
  EXPECT_EQ(Logs(), (std::vector<std::string>{"时间线转写任务开始", "时间线转写完成，段落 1"}));
}

TEST_F(LocalTimelineJobsTest, CloudTranscriptionIsSentOnceWithTheCurrentConnection) {
  FakeHttpServer managed;
  managed.Handle("/v1/audio/transcriptions",
                 [](const FakeRequest&) { return FakeResponse::Text(200, kOneSegment); });
  const std::string tone = (dir_ / "tone.wav").string();
  ASSERT_EQ(testing::RunFFmpegForFixture({"-f", "lavfi", "-i", "sine=d=0.3", tone}), "");
  const model::Resource audio = StoreFile(tone, "audio", "audio/wav");
  transcribe_.env = FixedEnv({});  // the cloud needs no local server
  // The job asks for the credential when it runs. The address and key come from this answer, while
  // the task holds just the token id it was created with.
  transcribe_.managed_credential = [&](const Context&) -> Result<ManagedTranscriptionCredential> {
    return ManagedTranscriptionCredential{"tok-1", managed.URL("/v1"), "sk-managed", ""};
  };
  auto input = [&](std::string token) {
    return json::object{
        {"model", "whisper-1"}, {"managedTokenId", token}, {"resourceId", audio.id}};
  };

  // The task was created under "tok-0" and the connection now answers "tok-1". The job must fail
  // it without sending, which the request count of one after the next task confirms.
  model::Task changed = Claim("timeline_transcription", input("tok-0"));
  ASSERT_TRUE(ProcessTimelineTranscription(Context::Background(), transcribe_, changed));
  EXPECT_EQ(Load(changed.id).error, "Zolvex 连接已改变，请重新提交转写");

  model::Task t = Claim("timeline_transcription", input("tok-1"));
  ASSERT_TRUE(ProcessTimelineTranscription(Context::Background(), transcribe_, t));
  EXPECT_EQ(Load(t.id).status, "succeeded") << Load(t.id).error;
  ASSERT_EQ(managed.RequestCount(), 1u);
  EXPECT_EQ(managed.Requests()[0].Header("Authorization"), "Bearer sk-managed");

  // A second claim (the first ended in a crash) never sends again.
  model::Task again = Claim("timeline_transcription", input("tok-1"));
  // Changed on the copy alone, not in the database: the job judges a repeated claim by the task it
  // is handed.
  again.attempts = 2;
  ASSERT_TRUE(ProcessTimelineTranscription(Context::Background(), transcribe_, again));
  model::Task row = Load(again.id);
  // The stage differs from that of an ordinary failure, since the outcome of the first request is
  // unknown, and the count below stays at one.
  EXPECT_EQ(row.stage, "转写已中断");
  EXPECT_EQ(row.error, "上次云端转写结果未确认，未重复提交。请检查原任务和用量后重新创建转写");
  EXPECT_EQ(managed.RequestCount(), 1u);

  // An empty function stands for a program without a managed connection; the job must test for it
  // before calling.
  transcribe_.managed_credential = nullptr;
  model::Task unconnected = Claim("timeline_transcription", input("tok-1"));
  ASSERT_TRUE(ProcessTimelineTranscription(Context::Background(), transcribe_, unconnected));
  EXPECT_EQ(Load(unconnected.id).error, "请先连接 Zolvex");
}

// The connection as the binding sees it: `resolved` answers in turn (the
// last one repeats), the catalogue is fixed or fails.
struct ScriptedAccount {
  // Must hold at least one answer, because resolve reads the front without a check. With {A, B}
  // the first call gives A and later calls give B, which is how a connection changes during the
  // refresh.
  std::vector<Result<ManagedTranscriptionCredential>> resolved;
  Result<std::vector<ManagedCatalogEntry>> catalog = std::vector<ManagedCatalogEntry>{};
  int refreshes = 0;

  // The functions point back to this object, so it must outlive the ports and any call through
  // them.
  ManagedTranscriptionAccount Ports() {
    ManagedTranscriptionAccount a;
    a.resolve = [this]() -> Result<ManagedTranscriptionCredential> {
      Result<ManagedTranscriptionCredential> front = resolved.front();
      if (resolved.size() > 1) resolved.erase(resolved.begin());
      return front;
    };
    a.refresh_catalog = [this](const Context& ctx) -> Result<std::vector<ManagedCatalogEntry>> {
      ++refreshes;
      // The tests pass a background context, so a deadline seen here was set by the code under
      // test.
      EXPECT_TRUE(ctx.Deadline().has_value()) << "the refresh runs without a bound";
      return catalog;
    };
    return a;
  }
};

TEST(BindTranscriptionModelTest, AnswersTheTokenOnlyForAListedModelOnAnUnchangedConnection) {
  // The variants below each break one part of the comparison: one has a new token id and key, the
  // other keeps both and changes just the account id. Comparing token ids alone would let the
  // second through.
  const ManagedTranscriptionCredential lin{"17", "http://managed/v1", "sk-1", "42"};
  const ManagedTranscriptionCredential other_token{"18", "http://managed/v1", "sk-2", "42"};
  const ManagedTranscriptionCredential other_account{"17", "http://managed/v1", "sk-1", "43"};
  const std::vector<ManagedCatalogEntry> listed = {
      {"zx-chat-1", {"openai"}, "", ""}, {"zx-whisper-1", {"audio.transcriptions"}, "", ""}};
  struct Case {
    std::string name;
    std::vector<Result<ManagedTranscriptionCredential>> resolved;
    Result<std::vector<ManagedCatalogEntry>> catalog;
    std::string model;
    std::string error;  // empty: bound to lin's token
  };
  const std::vector<Case> cases = {
      {"bound", {lin}, listed, "zx-whisper-1", ""},
      {"signed out",
       {Fail(Error::New("请先连接 Zolvex"))},
       listed,
       "zx-whisper-1",
       "请先连接 Zolvex"},
      {"catalogue fails",
       {lin},
       Fail(Error::New("模型列表同步失败")),
       "zx-whisper-1",
       "模型列表同步失败"},
      {"not a transcription model",
       {lin},
       listed,
       "zx-chat-1",
       "该模型不支持音视频转写，请刷新模型列表"},
      {"unknown model", {lin}, listed, "zx-whisper-2", "该模型不支持音视频转写，请刷新模型列表"},
      {"new key meanwhile",
       {lin, other_token},
       listed,
       "zx-whisper-1",
       "Zolvex 连接已改变，请重新提交转写"},
      {"other account meanwhile",
       {lin, other_account},
       listed,
       "zx-whisper-1",
       "Zolvex 连接已改变，请重新提交转写"},
      {"signed out meanwhile",
       {lin, Fail(Error::New("请先连接 Zolvex"))},
       listed,
       "zx-whisper-1",
       "Zolvex 连接已改变，请重新提交转写"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAccount account{c.resolved, c.catalog};
    auto got = BindTranscriptionModel(Context::Background(), account.Ports(), c.model);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, "17");
      // One refresh is enough: the connection is resolved before and after it, but the catalogue
      // is read once.
      EXPECT_EQ(account.refreshes, 1);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
    // Errors from the ports are plain ones, so this checks that they are turned into a 400 while
    // their text is kept.
    const AppError* app = FindAppError(got.error());
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->status, 400);
    EXPECT_EQ(app->message, c.error);
  }
  // Without the connection's ports nothing is asked.
  auto none = BindTranscriptionModel(Context::Background(), {}, "zx-whisper-1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "请先连接 Zolvex");
}

TEST(ChooseTranscriptionTest, PrefersTheUsersServerThenTheAccountsModelAndSaysWhatIsMissing) {
  const ManagedTranscriptionCredential lin{"17", "http://managed/v1", "sk-1", "42"};
  const ManagedCatalogEntry chat{"zx-chat-1", {"openai"}, "", ""};
  const ManagedCatalogEntry whisper{"zx-whisper-1",
                                    {"audio.transcriptions"},
                                    "语音转写",
                                    R"({"mode":"per_request","per_request_cny":0.06})"};
  // Its name is a single space and its price table is empty. The choice then shows the id as the
  // name and gives no price.
  const ManagedCatalogEntry unpriced{"zx-asr", {"audio.transcriptions"}, " ", ""};
  struct Case {
    std::string name;
    std::string whisper_base;
    std::vector<Result<ManagedTranscriptionCredential>> resolved;  // empty: no account ports
    Result<std::vector<ManagedCatalogEntry>> catalog;
    std::string service;
    std::string model;
    std::string model_name;
    std::string price;  // the quote's text, empty when none is given
    std::string message;
    int refreshes;
  };
  const std::string no_service =
      "未配置转写服务：请登录 Zolvex 使用云端转写，或设置 ZADAVU_WHISPER_BASE_URL 指向 whisper.cpp "
      "服务";
  // The order of preference is local server, then account, then none. A configured server wins
  // with zero refreshes, so the catalogue is not read for it, and the spaces around its address do
  // no harm. When two models can transcribe, the first in the catalogue is taken: {unpriced,
  // whisper} gives "zx-asr". A price of 0.06 per request is quoted for one request, so the total
  // is also ¥0.06.
  const std::vector<Case> cases = {
      {"own server first",
       " http://127.0.0.1:9 ",
       {lin},
       std::vector{whisper},
       "local",
       "",
       "",
       "",
       "",
       0},
      {"no account", "", {}, std::vector{whisper}, "none", "", "", "", no_service, 0},
      {"signed out",
       "",
       {Fail(Error::New("请先连接 Zolvex"))},
       std::vector{whisper},
       "none",
       "",
       "",
       "",
       no_service,
       0},
      {"cloud, priced",
       "",
       {lin},
       std::vector{chat, whisper},
       "cloud",
       "zx-whisper-1",
       "语音转写",
       "预计 ¥0.06（¥0.06/次 × 1 次）",
       "",
       1},
      {"cloud, unpriced and unnamed",
       "",
       {lin},
       std::vector{unpriced, whisper},
       "cloud",
       "zx-asr",
       "zx-asr",
       "",
       "",
       1},
      {"no transcription model",
       "",
       {lin},
       std::vector{chat},
       "none",
       "",
       "",
       "",
       "Zolvex 账户没有可用的转写模型；也可设置 ZADAVU_WHISPER_BASE_URL 指向 whisper.cpp 服务",
       1},
      {"catalogue fails",
       "",
       {lin},
       Fail(Error::New("读取模型列表失败，请重试")),
       "none",
       "",
       "",
       "",
       "读取 Zolvex 转写模型失败：读取模型列表失败，请重试",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without answers still gets one here, because the script may not be empty, but it is
    // given empty ports below. The account is then not asked, and its refresh count stays at zero.
    ScriptedAccount account{
        c.resolved.empty() ? std::vector<Result<ManagedTranscriptionCredential>>{lin} : c.resolved,
        c.catalog};
    const ManagedTranscriptionAccount ports =
        c.resolved.empty() ? ManagedTranscriptionAccount{} : account.Ports();
    const TranscriptionChoice got =
        ChooseTranscription(Context::Background(), c.whisper_base, ports);
    EXPECT_EQ(got.service, c.service);
    EXPECT_EQ(got.model, c.model);
    EXPECT_EQ(got.model_name, c.model_name);
    EXPECT_EQ(got.price_text.value_or(""), c.price);
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(account.refreshes, c.refreshes);
  }
  // The page reads it as JSON, with the empty members left out.
  TranscriptionChoice cloud{"cloud",      "zx-whisper-1",    "语音转写",
                            "预计 ¥0.06", "预计 ¥0.06（…）", ""};
  // The label and the text of the price are nested under "price", and the empty message is
  // dropped. In the second choice the absent price and empty model names vanish the same way.
  EXPECT_EQ(WriteJson(TranscriptionChoiceJson(cloud)),
            R"({"service":"cloud","model":"zx-whisper-1","modelName":"语音转写",)"
            R"("price":{"label":"预计 ¥0.06","text":"预计 ¥0.06（…）"}})");
  EXPECT_EQ(WriteJson(TranscriptionChoiceJson({"none", "", "", {}, {}, "原因"})),
            R"({"service":"none","message":"原因"})");
}

TEST_F(LocalTimelineJobsTest, RenderPlanPreviewNeedsAUser) {
  // The request is left empty and the user is a single space, which counts as no user. The answer
  // must be the 401 for the user and not a 400 about the timeline.
  TimelineRenderPlanRequest request;
  auto plan = CompileTimelineRenderPlan(" ", request);
  ASSERT_FALSE(plan);
  const AppError* e = FindAppError(plan.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, 401);
  EXPECT_EQ(e->reason, "unauthorized");
  EXPECT_EQ(e->message, "未登录");
}

}  // namespace
}  // namespace zolvex::task
