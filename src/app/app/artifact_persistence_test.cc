/*
 * A fake HTTP server stands in for the host of generated media, and
 * PersistRemoteGenerationArtifact is run against it to see what gets stored, what stays in the
 * partial-download folder and how each download window closes. Deps() ties a download to the
 * fixture: its size limit, its own fake clock, its progress registry and a context that another
 * thread can cancel to end an attempt. A cancelled context stays cancelled, so a test that tries
 * again must first assign a new one to window_ctx_. The tests near the end call the helpers
 * directly: partial paths and their sweep, the temp folder sweep, header reading and the settling
 * of file names and types.
 */
#include "app/app/artifact_persistence.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/app/application.h"
#include "app/app/service_test_support.h"
#include "base/kernel/app_error.h"
#include "base/testing/fake_clock.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/temp_dir.h"
#include "library/asset/service.h"
#include "tasks/task/progress.h"
#include "tasks/taskdelivery/deliverer.h"

namespace zolvex::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

// Held as int64_t because it is mixed with size limits and file sizes. Its value, 1048576, also
// appears as literal text in the expected Range header, so the two must change together.
constexpr int64_t kMiB = 1 << 20;

// Returns the 32 raw digest bytes, not hex. Comparing digests keeps a failed check from printing
// megabytes of video.
std::string Sha(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

// Bytes that sniff as an MP4 file, followed by a pattern.
std::string VideoBytes(size_t n) {
  // The length 24 has to be passed because the literal holds zero bytes; without it the string
  // would end at once, being empty. The count is 4 + 8 + 4 + 8. The literal is split after \x18
  // because the following "f" is a hex digit and would be read as part of the escape.
  std::string s(
      "\0\0\0\x18"
      "ftypmp42\0\0\0\0mp42isom",
      24);
  s.reserve(n);
  // The pattern repeats every 251 bytes, which does not divide 1 MiB (1048576 % 251 is 149). A
  // resumed piece joined at an offset wrong by one MiB therefore changes the digest instead of
  // matching by luck.
  for (size_t i = s.size(); i < n; ++i) s.push_back(static_cast<char>((i * 131) % 251));
  // Matters when n is below 24: the header itself is cut, so 10 gives its first ten bytes and 0
  // gives an empty string.
  s.resize(n);
  return s;
}

// Answers a range request from `from` when its If-Range names the tag.
FakeResponse Ranged(const FakeRequest& r, const std::string& body, const std::string& etag) {
  const std::string range = r.Header("Range");
  // A missing range or a different tag falls through to the full body, as HTTP lets a server do
  // when the validator no longer matches.
  if (!range.empty() && r.Header("If-Range") == etag) {
    // Skips "bytes=", and stoul stops at the dash: "bytes=1048576-" gives 1048576. Only this
    // open-ended form with one range is understood.
    const size_t from = std::stoul(range.substr(6));
    FakeResponse resp;
    resp.status = 206;
    resp.body = body.substr(from);
    // The last position is inclusive, hence the minus one. For a 4 MiB body resumed at 1 MiB this
    // reads "bytes 1048576-4194303/4194304".
    resp.headers = {
        {"ETag", etag},
        {"Content-Type", "video/mp4"},
        {"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                              "/" + std::to_string(body.size())}};
    return resp;
  }
  FakeResponse resp;
  resp.body = body;
  resp.headers = {{"ETag", etag}, {"Content-Type", "video/mp4"}};
  return resp;
}

class ArtifactPersistenceTest : public testsupport::AppServiceTest {
 protected:
  void SetUp() override {
    AppServiceTest::SetUp();
    svc_ = Make();
  }

  // The download's own clock is never moved: its retry waits and stall
  // guards stay asleep, so an attempt ends only with its answer or when the
  // test ends its window.
  DeliveryMediaDeps Deps() {
    DeliveryMediaDeps d;
    d.data_dir = dir_.path();
    d.resources = &svc_->ResourceService();
    // The limit is read when the download asks for it, not when Deps() runs, so the current value
    // of limit_ counts.
    d.max_bytes = [this]() -> Result<int64_t> { return limit_; };
    d.progress = &progress_;
    d.clock = &download_clock_;
    // Stands in for the program's window bookkeeping. windows_ counts openings and done_ gets one
    // entry per closing, so a test can tell a window that was never opened from one that was never
    // closed.
    d.begin_download = [this](std::string_view, std::string_view,
                              Duration) -> Result<GenerationDownloadWindow> {
      ++windows_;
      GenerationDownloadWindow w;
      // The download runs under the fixture's context, which is what lets EndWindowAt stop it from
      // another thread.
      w.ctx = window_ctx_;
      w.done = [this](const std::optional<Error>& err) {
        done_.push_back(err ? err->Text() : "ok");
      };
      return w;
    };
    return d;
  }

  // Asking for the path is not free of side effects: the call may also sweep old leftovers from
  // the folder, which the sweep test below relies on. The user is fixed to "u1", as in the persist
  // calls it is paired with.
  fs::path Partial(std::string_view key) {
    return ArtifactDownloadPartialPath(dir_.path(), "u1", key, download_clock_);
  }

  // Reads the resource as "u1" in 64 KiB pieces until a read yields zero bytes. A failure is
  // recorded without ending the test, and the bytes read so far, or none, are returned, so a
  // digest check after it fails too.
  std::string StoredBytes(const model::Resource& r) {
    auto opened = svc_->ResourceService().Open("u1", r.id);
    EXPECT_TRUE(opened) << opened.error().Text();
    if (!opened) return "";
    std::string out;
    char buf[65536];
    while (true) {
      auto n = opened->body->Read(std::span<char>(buf, sizeof buf));
      EXPECT_TRUE(n);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }

  // Ends the window once the partial file holds `bytes`, as a pause or a
  // stop does while the download waits to try again.
  std::jthread EndWindowAt(std::string_view key, int64_t bytes) {
    // The path is worked out on the calling thread, before the new one starts. The returned
    // jthread joins when destroyed, so callers keep it in an inner block and may replace
    // window_ctx_ after that block without racing the Cancel.
    return std::jthread([this, path = Partial(key), bytes] {
      testsupport::Eventually([&] {
        std::error_code ec;
        // For a missing file file_size returns the largest unsigned value, which the cast turns
        // into -1, so the loop keeps waiting. The error code is read after the call has set it.
        return static_cast<int64_t>(fs::file_size(path, ec)) >= bytes && !ec;
      });
      window_ctx_.Cancel();
    });
  }

  std::vector<std::string> DownloadFolderFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code overload a folder that does not exist yields an empty loop instead of an
    // exception, so "no folder yet" and "empty folder" look the same to the tests.
    for (const auto& e : fs::directory_iterator(dir_.path() / "cache" / "artifact-downloads", ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  std::unique_ptr<Application> svc_;
  // Declared before progress_, which takes its address; members are built in this order and
  // destroyed in reverse, so the registry never outlives its clock.
  testing::FakeClock download_clock_;
  task::DeliveryProgressRegistry progress_{&download_clock_};
  // Larger than the videos the tests serve, so the limit plays no part unless a test lowers it.
  int64_t limit_ = 64 * kMiB;
  Context window_ctx_ = Context::Background().WithCancel();
  int windows_ = 0;
  std::vector<std::string> done_;
  FakeHttpServer host_;
};

// The first answer breaks off after 1 MiB and the download then waits on a clock nobody moves. The
// helper thread sees 1048576 bytes on disk and cancels the window, which ends the first call with
// an error. The second call has to find those bytes and ask for the rest.
TEST_F(ArtifactPersistenceTest, ACutDownloadResumesWithARangeAgainstItsStrongTag) {
  const std::string source = VideoBytes(4 * kMiB);
  std::atomic<int> calls{0};
  host_.Handle("/out.mp4", [&](const FakeRequest& r) {
    FakeResponse resp = Ranged(r, source, "\"v1\"");
    // Cuts the first answer and no later one. The counter is atomic so that it holds whichever
    // thread the server answers on.
    if (calls++ == 0) resp.cut_after = kMiB;
    return resp;
  });
  const std::string url = host_.URL("/out.mp4");
  {
    std::jthread pause = EndWindowAt("T:0", kMiB);
    auto first =
        PersistRemoteGenerationArtifact("u1", "video", url, "T:0", std::chrono::minutes(1), Deps());
    ASSERT_FALSE(first);
  }
  // The partial file must survive the failed attempt, since its length is where the next request
  // starts.
  EXPECT_EQ(fs::file_size(Partial("T:0")), static_cast<uintmax_t>(kMiB));

  // The old context is already cancelled; a second attempt under it could not run.
  window_ctx_ = Context::Background().WithCancel();
  auto stored =
      PersistRemoteGenerationArtifact("u1", "video", url, "T:0", std::chrono::minutes(1), Deps());
  ASSERT_TRUE(stored) << stored.error().Text();
  const std::vector<FakeRequest> reqs = host_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("Range"), "bytes=1048576-");
  EXPECT_EQ(reqs[1].Header("If-Range"), "\"v1\"");
  EXPECT_EQ(Sha(StoredBytes(*stored)), Sha(source));
  EXPECT_EQ(stored->mime_type, "video/mp4");
  // Each window was closed once, the first with its failure.
  ASSERT_EQ(done_.size(), 2u);
  EXPECT_NE(done_[0], "ok");
  EXPECT_EQ(done_[1], "ok");
  // After success the bytes live in the resource store, and a partial file left here would only
  // take up space until a sweep.
  EXPECT_THAT(DownloadFolderFiles(), ::testing::IsEmpty());

  // Stored under its key: a later delivery fetches nothing and opens no window.
  auto again =
      PersistRemoteGenerationArtifact("u1", "video", url, "T:0", std::chrono::minutes(1), Deps());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->id, stored->id);
  EXPECT_EQ(host_.RequestCount(), 2u);
  // The third call found the stored resource before opening a window, so both counters stand where
  // the second call left them.
  EXPECT_EQ(windows_, 2);
}

// The downloaded file itself becomes the stored one: a large result is not
// written a second time and the first copy then deleted.
TEST_F(ArtifactPersistenceTest, TheDownloadedVideoIsMovedIntoTheStore) {
  const std::string source = VideoBytes(2 * kMiB);
  host_.Handle("/out.mp4", [&](const FakeRequest& r) { return Ranged(r, source, "\"v1\""); });
  DeliveryMediaDeps deps = Deps();
  // A managed result shows the downloaded file to the audio restore.
  deps.managed = [](std::string_view, std::string_view) -> Result<bool> { return true; };
  deps.allow_http_for_test = true;
  // Stays 0 if the audio hook never runs or its stat fails; the check against 0 below keeps the
  // inode comparison from passing or failing for that reason.
  ino_t downloaded = 0;
  deps.restore_audio = [&](const Context&, std::string_view, std::string_view,
                           const fs::path& video) -> Result<RestoredVideoFile> {
    struct stat st {};
    if (::stat(video.c_str(), &st) == 0) downloaded = st.st_ino;
    // Hands back the same path, so the hook changes nothing and the file it saw is the one to be
    // stored.
    return RestoredVideoFile{video, {}};
  };
  auto stored = PersistRemoteGenerationArtifact("u1", "video", host_.URL("/out.mp4"), "T:0",
                                                std::chrono::minutes(1), deps);
  ASSERT_TRUE(stored) << stored.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "resources" / stored->object_key).c_str(), &st), 0);
  EXPECT_NE(downloaded, 0u);
  // A rename within one file system keeps the inode, while a copy gets a new one, so equal numbers
  // prove that the data was moved.
  EXPECT_EQ(st.st_ino, downloaded);
  // The mask drops the file type bits. The stored file must be readable by its group and closed to
  // others, whatever mode the partial file had.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Sha(StoredBytes(*stored)), Sha(source));
  EXPECT_THAT(DownloadFolderFiles(), ::testing::IsEmpty());
}

// What makes the second attempt start over: a tag that cannot validate a
// range, or a host that answers the range with the whole file.
struct RestartCase {
  const char* name;
  // Sent by the host with each answer; the W/ prefix marks a weak tag.
  const char* etag;
  bool ignore_range;
  // Whether the second request is expected to carry a Range header. A weak tag must not be used
  // with If-Range, so there none is sent; with a strong tag it is sent even though the host will
  // ignore it.
  bool range_sent;
};

class ArtifactRestartTest : public ArtifactPersistenceTest,
                            public ::testing::WithParamInterface<RestartCase> {};

// Both cases leave 1 MiB of a 2 MiB source behind. In the second the host answers the range with
// the full body, and appending it would give 3 MiB, so the digest shows that the earlier bytes
// were dropped.
TEST_P(ArtifactRestartTest, StartsOverFromZero) {
  const RestartCase& c = GetParam();
  const std::string source = VideoBytes(2 * kMiB);
  std::atomic<int> calls{0};
  host_.Handle("/out.mp4", [&](const FakeRequest& r) {
    FakeResponse resp;
    if (c.ignore_range) {
      resp.body = source;
      resp.headers = {{"ETag", c.etag}, {"Content-Type", "video/mp4"}};
    } else {
      resp = Ranged(r, source, c.etag);
    }
    if (calls++ == 0) resp.cut_after = kMiB;
    return resp;
  });
  const std::string url = host_.URL("/out.mp4");
  {
    std::jthread pause = EndWindowAt("T:1", kMiB);
    ASSERT_FALSE(PersistRemoteGenerationArtifact("u1", "video", url, "T:1", std::chrono::minutes(1),
                                                 Deps()));
  }
  window_ctx_ = Context::Background().WithCancel();
  auto stored =
      PersistRemoteGenerationArtifact("u1", "video", url, "T:1", std::chrono::minutes(1), Deps());
  ASSERT_TRUE(stored) << stored.error().Text();
  const std::vector<FakeRequest> reqs = host_.Requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].HasHeader("Range"), c.range_sent);
  EXPECT_EQ(Sha(StoredBytes(*stored)), Sha(source));
}

// The last argument names each case in the test output. GoogleTest accepts letters, digits and
// underscores there, so new names must keep to them.
INSTANTIATE_TEST_SUITE_P(Cases, ArtifactRestartTest,
                         ::testing::Values(RestartCase{"WeakTag", "W/\"v1\"", false, false},
                                           RestartCase{"WholeFileAnswer", "\"v1\"", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A page where the medium was due, declared as one (refused at the head)
// or only shown by its bytes (refused once read), for each kind and its
// path: in memory for images and audio, on disk for videos.
TEST_F(ArtifactPersistenceTest, APageForAMediumStoresNothingAndLeavesNoFile) {
  struct Case {
    std::string kind, type, body, text;
  };
  const std::string page = "<!doctype html><html><body>sign in</body></html>";
  // The bytes decide what is reported, not the header: JSON served as image/png is named
  // text/plain, and a page served as application/octet-stream is named text/html. Image errors
  // name the type found, while video and audio errors share one general sentence each.
  const std::vector<Case> cases = {
      {"image", "text/html; charset=utf-8", page, "图片结果无效：text/html"},
      {"image", "application/octet-stream", page, "图片结果无效：text/html"},
      {"image", "image/png", R"({"error":"expired"})", "图片结果无效：text/plain"},
      {"video", "text/html", page, "视频结果无效：结果链接返回的是网页或文本，不是视频"},
      {"video", "video/mp4", page, "视频结果无效：结果链接返回的是网页或文本，不是视频"},
      {"audio", "application/json", R"({"error":"login required"})",
       "音频结果无效：结果链接返回的是网页或文本，不是音频"},
  };
  // Gives each case its own path and key, so no case can meet what another one stored or left
  // behind.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.type);
    const std::string path = "/out-" + std::to_string(n);
    host_.Handle(path, [c](const FakeRequest&) {
      FakeResponse resp;
      resp.body = c.body;
      resp.headers = {{"Content-Type", c.type}};
      return resp;
    });
    const std::string key = "T:" + std::to_string(n++);
    // Emptied so that the size check below counts the closings of this case alone.
    done_.clear();
    auto got = PersistRemoteGenerationArtifact("u1", c.kind, host_.URL(path), key,
                                               std::chrono::minutes(1), Deps());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.text);
    // Callers can test for the error's identity, so it has to survive being wrapped in the text
    // shown to the user.
    EXPECT_TRUE(got.error().Is(taskdelivery::kErrArtifactNotMedia));
    EXPECT_THAT(DownloadFolderFiles(), ::testing::IsEmpty());
    ASSERT_EQ(done_.size(), 1u);
    EXPECT_EQ(done_[0], c.text);
  }
  // Nothing is filed under the key: the next attempt asks the host again.
  const size_t before = host_.RequestCount();
  ASSERT_FALSE(PersistRemoteGenerationArtifact("u1", "image", host_.URL("/out-0"), "T:0",
                                               std::chrono::minutes(1), Deps()));
  // One more request means the refusal was not remembered: the same key can succeed later if the
  // host then serves real media.
  EXPECT_EQ(host_.RequestCount(), before + 1);
}

// The same 3 MiB file meets a limit of 2 MiB, one of exactly 3 MiB, and none. Each try has its own
// key, because a result already stored under a key would be returned without a download and
// without any size check.
TEST_F(ArtifactPersistenceTest, TheGeneratedFileLimitAdmitsExactlyItsSize) {
  const std::string source = VideoBytes(3 * kMiB);
  host_.Handle("/out.mp4", [&](const FakeRequest& r) { return Ranged(r, source, "\"v1\""); });
  const std::string url = host_.URL("/out.mp4");

  limit_ = 2 * kMiB;
  auto refused =
      PersistRemoteGenerationArtifact("u1", "video", url, "T:0", std::chrono::minutes(1), Deps());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "远程资源必须小于 2MB");
  const AppError* app = FindAppError(refused.error());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->status, 400);
  EXPECT_EQ(app->reason, "invalid_argument");

  limit_ = 3 * kMiB;
  auto exact =
      PersistRemoteGenerationArtifact("u1", "video", url, "T:1", std::chrono::minutes(1), Deps());
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(exact->size, 3 * kMiB);

  // A policy without a positive limit sets none.
  limit_ = 0;
  auto unlimited =
      PersistRemoteGenerationArtifact("u1", "video", url, "T:2", std::chrono::minutes(1), Deps());
  ASSERT_TRUE(unlimited) << unlimited.error().Text();
}

TEST_F(ArtifactPersistenceTest, ARefusedWindowIsReturnedAndNothingIsFetched) {
  host_.Handle("/out.png", [](const FakeRequest&) { return FakeResponse::Text(200, "x"); });
  DeliveryMediaDeps d = Deps();
  // Replaces the fixture's own hook, so windows_ and done_ play no part here. The zero request
  // count below shows that the window is asked for before the host is contacted.
  d.begin_download = [](std::string_view, std::string_view,
                        Duration) -> Result<GenerationDownloadWindow> {
    return Fail("服务正在维护，暂不接受任务重试");
  };
  auto got = PersistRemoteGenerationArtifact("u1", "image", host_.URL("/out.png"), "T:0",
                                             std::chrono::minutes(1), d);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "服务正在维护，暂不接受任务重试");
  EXPECT_EQ(host_.RequestCount(), 0u);
}

TEST_F(ArtifactPersistenceTest, IdentityAndSourceAreChecked) {
  struct Case {
    std::string user, source, key, want;
  };
  // A blank user or key counts as missing, just like an empty one, and so does an empty source.
  // The scheme is judged separately and its message quotes the source. The exact texts show that
  // these are refusals of the input, not failed connections.
  const std::vector<Case> cases = {
      {" ", "http://127.0.0.1:9/a.png", "T:0", "generation artifact identity is incomplete"},
      {"u1", "", "T:0", "generation artifact identity is incomplete"},
      {"u1", "http://127.0.0.1:9/a.png", " ", "generation artifact identity is incomplete"},
      {"u1", "ftp://127.0.0.1/a.png", "T:0",
       "unsupported generation artifact \"ftp://127.0.0.1/a.png\""},
  };
  for (const Case& c : cases) {
    auto got = PersistRemoteGenerationArtifact(c.user, "image", c.source, c.key,
                                               std::chrono::minutes(1), Deps());
    ASSERT_FALSE(got) << c.source;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // With a complete identity and a usable source, a null resource service must end in an error and
  // not in a dereference.
  DeliveryMediaDeps none = Deps();
  none.resources = nullptr;
  auto got = PersistRemoteGenerationArtifact("u1", "image", "http://127.0.0.1:9/a.png", "T:0",
                                             std::chrono::minutes(1), none);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "generation media adapter is not initialized");
}

TEST_F(ArtifactPersistenceTest, PartialPathsAreOnePerUserAndKey) {
  // The path depends on folder, user and key, which is how a later attempt finds the bytes of an
  // earlier one.
  const fs::path a = ArtifactDownloadPartialPath(dir_.path(), "u1", "T:0", download_clock_);
  EXPECT_EQ(a, ArtifactDownloadPartialPath(dir_.path(), "u1", "T:0", download_clock_));
  EXPECT_NE(a, ArtifactDownloadPartialPath(dir_.path(), "u2", "T:0", download_clock_));
  // The zero byte keeps "u1" + "T:0" apart from "u1T" + ":0".
  EXPECT_NE(a, ArtifactDownloadPartialPath(dir_.path(), "u1T", ":0", download_clock_));
  EXPECT_EQ(a.parent_path(), dir_.path() / "cache" / "artifact-downloads");
  // Sixty-four characters of name plus the five of ".part". The length is fixed, so it does not
  // grow with the user or key.
  EXPECT_EQ(a.filename().string().size(), 64u + 5u);
  EXPECT_TRUE(a.filename().string().ends_with(".part"));
}

// A leftover in the download folder, last changed `age` before the
// download clock's now.
void Leftover(const fs::path& path, const Clock& clock, Duration age) {
  fs::create_directories(path.parent_path());
  { std::ofstream(path) << "partial"; }
  // The file was closed in the block above, before its time is set; a write flushed later would
  // make it look new again.
  const auto at =
      std::chrono::duration_cast<std::chrono::nanoseconds>((clock.Now() - age).time_since_epoch());
  timespec times[2];
  // timespec wants seconds and a remainder from 0 to 999999999 ns. The remainder would be negative
  // for a moment before 1970, and utimensat refuses that, so the time must not lie before the
  // epoch.
  times[0].tv_sec = times[1].tv_sec = at.count() / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = at.count() % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The first request sweeps with one file 23 h old and one 25 h old, and takes the second. After 5
// h nothing is swept; at exactly 6 h the next sweep takes both, now 29 h and 31 h old.
TEST_F(ArtifactPersistenceTest, LeftoversOlderThanADayAreSweptAtMostEverySixHours) {
  const fs::path dir = dir_.path() / "cache" / "artifact-downloads";
  // Shaped like a real partial file, 64 characters and ".part", so the sweep has no reason to pass
  // it over for its name.
  const fs::path young = dir / (std::string(64, 'a') + ".part");
  const fs::path old = dir / (std::string(64, 'b') + ".part");
  Leftover(young, download_clock_, std::chrono::hours(23));
  Leftover(old, download_clock_, std::chrono::hours(25));
  (void)Partial("T:0");
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(old));

  // Within 6 h of that sweep no request sweeps again.
  Leftover(old, download_clock_, std::chrono::hours(25));
  download_clock_.Advance(std::chrono::hours(5));
  (void)Partial("T:0");
  EXPECT_TRUE(fs::exists(old));
  download_clock_.Advance(std::chrono::hours(1));
  (void)Partial("T:0");
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(young));  // 29 h old by now
}

void SetChanged(const fs::path& path, TimePoint at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns.count() / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns.count() % 1000000000;
  // Sets the time of a link itself. Without the flag the folder behind the link would be aged and
  // the link would stay new, and the test could not tell whether the link's age matters.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(StaleTempFolderSweepTest, RemovesOnlyOldWorkFoldersOfTheProgram) {
  testing::TempDir tmp;
  const TimePoint now = RealClock().Now();
  const TimePoint cutoff = now - std::chrono::hours(24);
  const fs::path temp = tmp.path() / "tmp";
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(elsewhere / "kept");
  struct Entry {
    std::string name;
    bool dir;
    std::chrono::hours age;
    bool removed;
  };
  // With a cutoff of 24 h a removed entry is a folder, carries the "zolvex-" prefix and is older
  // than that. The rows below the first each break one condition, except the diagnostics folder,
  // which meets all three and is kept by its name.
  const std::vector<Entry> entries = {
      {"zolvex-render-old", true, std::chrono::hours(25), true},
      {"zolvex-render-new", true, std::chrono::hours(23), false},
      {"zolvex-diagnostics", true, std::chrono::hours(48), false},
      {"other-render-old", true, std::chrono::hours(48), false},
      {"zolvex-upload.bin", false, std::chrono::hours(48), false},
  };
  for (const Entry& e : entries) {
    const fs::path p = temp / e.name;
    if (e.dir) {
      // A folder with contents two levels deep shows that removal is recursive; removing just an
      // empty folder would fail here.
      fs::create_directories(p / "inner");
      { std::ofstream(p / "inner" / "frame.png") << "x"; }
    } else {
      fs::create_directories(temp);
      { std::ofstream(p) << "x"; }
    }
    // Must come last, since creating entries inside a folder updates the folder's own time.
    SetChanged(p, now - e.age);
  }
  // A link is never followed, however old it looks.
  fs::create_directory_symlink(elsewhere, temp / "zolvex-link-old");
  SetChanged(temp / "zolvex-link-old", now - std::chrono::hours(48));

  SweepStaleZolvexTempFolders(temp, cutoff);
  for (const Entry& e : entries) EXPECT_EQ(!fs::exists(temp / e.name), e.removed) << e.name;
  EXPECT_TRUE(fs::is_symlink(temp / "zolvex-link-old"));
  // Had the sweep gone through the link, this folder would have been deleted.
  EXPECT_TRUE(fs::exists(elsewhere / "kept"));
  // A folder that does not exist is no error.
  SweepStaleZolvexTempFolders(tmp.path() / "missing", cutoff);
}

TEST_F(ArtifactPersistenceTest, ADroppedConnectionIsARetryableBadGateway) {
  host_.Handle("/out.mp4", [](const FakeRequest&) {
    FakeResponse resp;
    resp.body = VideoBytes(kMiB);
    resp.headers = {{"Content-Type", "video/mp4"}};
    resp.cut_after = 1000;
    return resp;
  });
  // Every attempt is cut; the download's clock is moved through its waits.
  std::jthread waits([this](std::stop_token stop) {
    // Each round waits for the next request, then for the "retrying" state, then for a sleeper on
    // the clock, and only then moves time. Moving it before the download sleeps would be lost on
    // it and leave it waiting. The stop checks let the thread finish once the test body ends, as
    // the jthread's destructor asks for a stop and joins.
    for (int i = 0; i < 3 && !stop.stop_requested(); ++i) {
      testsupport::Eventually(
          [&] { return host_.RequestCount() > static_cast<size_t>(i) || stop.stop_requested(); });
      testsupport::Eventually([&] {
        // The key "T:0" shows up in the registry as task "T" with an output at index 0.
        auto p = progress_.ForTask("T");
        return (p && !p->outputs.empty() && p->outputs[0].state == "retrying") ||
               stop.stop_requested();
      });
      if (!download_clock_.WaitForSleepers(1)) return;
      download_clock_.Advance(std::chrono::seconds(8));
    }
  });
  auto got = PersistRemoteGenerationArtifact("u1", "video", host_.URL("/out.mp4"), "T:0",
                                             std::chrono::minutes(1), Deps());
  ASSERT_FALSE(got);
  const AppError* app = FindAppError(got.error());
  ASSERT_NE(app, nullptr) << got.error().Text();
  EXPECT_EQ(app->status, 502);
  EXPECT_TRUE(app->retryable);
  EXPECT_EQ(app->message, "生成结果下载失败：连接意外中断，请检查网络或代理设置后重试取回");
  // A finished download, even a failed one, must take its progress entry with it, or the task
  // would go on showing a retry that is no longer running.
  EXPECT_FALSE(progress_.ForTask("T"));
}

TEST(ReadFileHeaderBytesTest, ReadsUpToTheLimit) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "f.bin";
  // Empty, shorter than the limit, exactly at it, and beyond it: 10000 bytes give back the first
  // 4096. An empty file is a success with no bytes, not an error.
  for (const size_t size : {size_t{0}, size_t{10}, size_t{4096}, size_t{10000}}) {
    const std::string body = VideoBytes(size);
    { std::ofstream(path, std::ios::binary) << body; }
    auto got = ReadFileHeaderBytes(path);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, body.substr(0, 4096)) << size;
  }
  auto missing = ReadFileHeaderBytes(dir.path() / "none");
  ASSERT_FALSE(missing);
  // The errno has to stay reachable in the error, so a caller can tell a missing file from an
  // unreadable one.
  EXPECT_EQ(missing.error().FindErrno(), ENOENT);
}

TEST(ArtifactFileMetaTest, SettlesKindTypeAndName) {
  const std::string mp4(
      "\0\0\0\x18"
      "ftypmp42\0\0\0\0mp42isom",
      24);
  struct Case {
    const char* kind;
    const char* mime;
    const char* name;
    std::string leading;
    const char* want_kind;
    const char* want_mime;
    const char* want_name;
  };
  // An extension that disagrees with the type is replaced ("out.bin" as image/png becomes
  // "out.png"), one that agrees is kept ("photo.jpeg"), and a name without one gets none. An empty
  // name becomes "resource" plus the extension. A type with no known extension leaves the name
  // alone, and application/octet-stream gives way to what the leading bytes show.
  const std::vector<Case> cases = {
      {"image", "image/png", "out.bin", "", "image", "image/png", "out.png"},
      {"video", "video/mp4", "clip.mov", mp4, "video", "video/mp4", "clip.mp4"},
      {"image", "image/jpeg", "photo.jpeg", "", "image", "image/jpeg", "photo.jpeg"},
      {"image", "image/png", "noext", "", "image", "image/png", "noext"},
      {"image", "image/webp", "", "", "image", "image/webp", "resource.webp"},
      {"file", "application/x-unknown", "data.xyz", "", "file", "application/x-unknown",
       "data.xyz"},
      {"video", "application/octet-stream", "v", mp4, "video", "video/mp4", "v"},
  };
  for (const Case& c : cases) {
    const ArtifactFileMeta m = ResolveArtifactFileMeta(c.kind, c.mime, c.name, c.leading);
    EXPECT_EQ(m.kind, c.want_kind) << c.name;
    EXPECT_EQ(m.mime_type, c.want_mime) << c.name;
    EXPECT_EQ(m.file_name, c.want_name) << c.name;
  }
}

}  // namespace
}  // namespace zolvex::app
