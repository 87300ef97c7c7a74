// Resumable downloads against loopback TLS fakes: resumed ranges, answers
// that do not fit the request, stalls on a fake clock, parts and pauses.
#include "tasks/depthruntime/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/kernel/files.h"
#include "base/kernel/text.h"
#include "tasks/depthruntime/test_support.h"

namespace zolvex::depthruntime {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

// Reads the start of an open-ended range, dropping the 6-character prefix and the final dash:
// "bytes=14-" gives 14. A missing or different header gives -1.
int64_t RangeStart(const FakeRequest& r) {
  std::string range = r.Header("Range");
  if (!range.starts_with("bytes=") || !range.ends_with("-")) return -1;
  return ParseDecimalInt(range.substr(6, range.size() - 7)).value_or(-1);
}

// Behaves like a server that honours ranges. No range, or one from 0, gets a 200 with everything;
// a start of 10000000 in 12000000 bytes gets "bytes 10000000-11999999/12000000", the last position
// being size minus one.
FakeResponse ServeRange(const std::string& data, const FakeRequest& r) {
  int64_t start = RangeStart(r);
  if (start <= 0) return FakeResponse::Text(200, data);
  FakeResponse resp = FakeResponse::Text(206, data.substr(start));
  resp.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                 std::to_string(data.size() - 1) + "/" +
                                                 std::to_string(data.size()));
  return resp;
}

// Gives -1 for a missing file, so the polling threads below also wait through the time before the
// partial file exists.
int64_t FileSize(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// Sets up two servers and a destination whose parent folders do not exist yet. Tests that plant a
// partial file create the folders themselves; in the others Download has to.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net_.Serve(a_));
    ASSERT_TRUE(net_.Serve(b_));
    dest_ = dir_.path() / "data" / "downloads" / "file.bin";
  }
  void TearDown() override {
    // Set before the servers stop, because a streaming handler may still be looping until it sees
    // this flag.
    released_ = true;
    a_.Stop();
    b_.Stop();
  }
  Artifact Whole(const std::string& data, std::vector<std::string> urls) {
    Artifact a;
    a.urls = std::move(urls);
    a.size = static_cast<int64_t>(data.size());
    a.sha256 = HexSha256(data);
    return a;
  }
  // Declared ahead of net_, whose initializer uses its path.
  testing::TempDir dir_;
  TestNetwork net_{dir_.path()};
  FakeHttpServer a_, b_;
  fs::path dest_;
  std::atomic<bool> released_{false};
};

// The first server sends 10000000 of 12000000 bytes and then holds the connection open. The second
// has to supply only the rest.
TEST_F(DownloadTest, StalledSourceGivesWayAndTheNextResumes) {
  const std::string data = TestBytes(12000000);
  a_.SetDefault([&](const FakeRequest&) {
    FakeResponse r;
    r.content_length = static_cast<int64_t>(data.size());
    r.stream = [&](testing::ResponseWriter& w) {
      for (size_t at = 0; at < 10000000; at += 1000000) {
        if (!w.Write(std::string_view(data).substr(at, 1000000))) return;
      }
      while (!released_ && !w.stop_token().stop_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    };
    return r;
  });
  b_.SetDefault([&](const FakeRequest& r) { return ServeRange(data, r); });
  std::thread mover([&] {
    // The clock moves only once all the sent bytes are on disk, which makes the resume offset
    // exact.
    while (FileSize(dest_.string() + ".download") < 10000000 && !released_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // 31 seconds passes the default 30-second idle limit. The 10000000 bytes gained are far above
    // 32768 per second, so the low-speed rule has no reason to fire here.
    net_.clock().Advance(std::chrono::seconds(31));
  });
  std::vector<std::string> sources;
  Status got = Download(
      Context::Background(), net_.net(), dest_,
      [&](const Progress& p) {
        if (sources.empty() || sources.back() != p.source) sources.push_back(p.source);
      },
      Whole(data, {a_.URL("/f"), b_.URL("/f")}));
  mover.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*ReadFile(dest_), data);
  // One request shows that a stall leaves the address without using its other two attempts.
  EXPECT_EQ(a_.RequestCount(), 1u);
  ASSERT_EQ(b_.RequestCount(), 1u);
  EXPECT_EQ(b_.Requests()[0].Header("Range"), "bytes=10000000-");
  EXPECT_FALSE(fs::exists(dest_.string() + ".download"));
}

// With a single address there is nowhere to go after the stall, so its text must appear behind the
// general failure prefix.
TEST_F(DownloadTest, StallAloneEndsWithTheStallError) {
  a_.SetDefault([&](const FakeRequest&) {
    FakeResponse r;
    r.content_length = 1000;
    r.stream = [&](testing::ResponseWriter& w) {
      w.Write(std::string(10, 'x'));
      while (!released_ && !w.stop_token().stop_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    };
    return r;
  });
  std::thread mover([&] {
    while (FileSize(dest_.string() + ".download") < 10 && !released_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Ten bytes in 31 seconds breaks both the idle and the low-speed limit; either one leads to
    // the same error.
    net_.clock().Advance(std::chrono::seconds(31));
  });
  Status got = Download(Context::Background(), net_.net(), dest_, nullptr,
                        Whole(std::string(1000, 'x'), {a_.URL("/f")}));
  mover.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "深度组件下载失败: 下载源长时间没有响应或传输过慢，请检查网络后继续下载");
}

TEST_F(DownloadTest, AnswersThatDoNotFitTheRequest) {
  const std::string data = TestBytes(300000);
  // 200 to a range request: the partial file starts over.
  ASSERT_TRUE(fs::create_directories(dest_.parent_path()));
  // The planted prefix is 14 bytes long and matches nothing in the artifact, so the download can
  // verify only if the 200 replaces it.
  ASSERT_TRUE(WriteFileAtomic(dest_.string() + ".download", "garbage-prefix"));
  a_.SetDefault([&](const FakeRequest&) { return FakeResponse::Text(200, data); });
  ASSERT_TRUE(
      Download(Context::Background(), net_.net(), dest_, nullptr, Whole(data, {a_.URL("/f")})));
  EXPECT_EQ(*ReadFile(dest_), data);
  // Proves the leftover was offered for resuming, so the 200 really was an answer to a range
  // request.
  EXPECT_EQ(a_.Requests()[0].Header("Range"), "bytes=14-");

  // A 410 is not asked again; the next address is tried at once.
  fs::remove(dest_);
  b_.SetDefault([&](const FakeRequest& r) { return ServeRange(data, r); });
  FakeHttpServer gone;
  ASSERT_TRUE(net_.Serve(gone));
  gone.SetDefault([](const FakeRequest&) { return FakeResponse::Text(410, ""); });
  ASSERT_TRUE(Download(Context::Background(), net_.net(), dest_, nullptr,
                       Whole(data, {gone.URL("/f"), b_.URL("/f")})));
  EXPECT_EQ(gone.RequestCount(), 1u);

  // A body longer than the artifact fails each attempt and leaves the
  // partial file at its size before the attempt.
  fs::remove(dest_);
  ASSERT_TRUE(WriteFileAtomic(dest_.string() + ".download", data.substr(0, 1000)));
  FakeHttpServer longer;
  ASSERT_TRUE(net_.Serve(longer));
  longer.SetDefault([&](const FakeRequest& r) {
    // The Content-Range is correct, so the sink accepts the answer and appends at 1000. The five
    // extra bytes then take the total to 300005, past the expected 300000.
    FakeResponse resp = FakeResponse::Text(206, data.substr(1000) + "extra");
    resp.headers.emplace_back("Content-Range", "bytes 1000-" + std::to_string(data.size() - 1) +
                                                   "/" + std::to_string(data.size()));
    (void)r;
    return resp;
  });
  Status too_long =
      Download(Context::Background(), net_.net(), dest_, nullptr, Whole(data, {longer.URL("/f")}));
  ASSERT_FALSE(too_long);
  // An overlong body is neither a stall nor a missing file, so all three attempts at the address
  // are used.
  EXPECT_EQ(longer.RequestCount(), 3u);
  EXPECT_EQ(FileSize(dest_.string() + ".download"), 1000);

  // A 206 whose range starts elsewhere restarts the file from 0.
  FakeHttpServer wrong;
  ASSERT_TRUE(net_.Serve(wrong));
  // The 1000 bytes left by the previous case make the first request a range request. The answer
  // starts at 5 instead, the file is emptied, and the second request carries no range and gets the
  // 200.
  wrong.SetDefault([&](const FakeRequest& r) {
    if (RangeStart(r) <= 0) return FakeResponse::Text(200, data);
    FakeResponse resp = FakeResponse::Text(206, data.substr(5));
    resp.headers.emplace_back("Content-Range", "bytes 5-" + std::to_string(data.size() - 1) + "/" +
                                                   std::to_string(data.size()));
    return resp;
  });
  ASSERT_TRUE(
      Download(Context::Background(), net_.net(), dest_, nullptr, Whole(data, {wrong.URL("/f")})));
  EXPECT_EQ(*ReadFile(dest_), data);
  EXPECT_EQ(wrong.RequestCount(), 2u);
}

// The planted file has the full size and the right digest, so publishing it must not touch the
// network.
TEST_F(DownloadTest, CompleteLeftoverIsPublishedWithoutRequest) {
  const std::string data = TestBytes(5000);
  ASSERT_TRUE(fs::create_directories(dest_.parent_path()));
  ASSERT_TRUE(WriteFileAtomic(dest_.string() + ".download", data));
  ASSERT_TRUE(
      Download(Context::Background(), net_.net(), dest_, nullptr, Whole(data, {a_.URL("/f")})));
  EXPECT_EQ(a_.RequestCount(), 0u);
  EXPECT_EQ(*ReadFile(dest_), data);
}

// Describes data as n parts at /p1, /p2 and so on, with the last one taking the remainder of the
// division. The artifact's own urls stay empty, so Download can only go through the parts.
Artifact Split(const std::string& data, int n, const FakeHttpServer& s) {
  Artifact a;
  a.size = static_cast<int64_t>(data.size());
  a.sha256 = HexSha256(data);
  size_t each = data.size() / n;
  for (int i = 0; i < n; ++i) {
    std::string piece = data.substr(i * each, i + 1 == n ? std::string::npos : each);
    a.parts.push_back({{s.URL("/p" + std::to_string(i + 1))},
                       static_cast<int64_t>(piece.size()),
                       HexSha256(piece)});
  }
  return a;
}

TEST_F(DownloadTest, PartRulesFailBeforeAnyRequest) {
  const std::string data = TestBytes(1700);
  // 17 parts of 100 bytes are each valid, so only the limit of 16 can reject them.
  Artifact many = Split(data, 17, a_);
  EXPECT_EQ(Download(Context::Background(), net_.net(), dest_, nullptr, many).error().Text(),
            "深度组件分片数量超过限制");
  Artifact big = Split(data, 2, a_);
  // One more than the largest allowed part size. The sum is wrong as well, but sizes are checked
  // inside the loop before the sum is compared, hence the description error.
  big.parts[0].size = 2147483648;
  EXPECT_EQ(Download(Context::Background(), net_.net(), dest_, nullptr, big).error().Text(),
            "深度组件分片描述无效");
  Artifact short_sum = Split(data, 2, a_);
  // The parts still add up to 1700 while the artifact now claims 1701.
  short_sum.size += 1;
  EXPECT_EQ(Download(Context::Background(), net_.net(), dest_, nullptr, short_sum).error().Text(),
            "深度组件分片大小与完整包不一致");
  EXPECT_EQ(a_.RequestCount(), 0u);
}

// Cancels in the middle of the third of five parts, then runs again and checks that the first two
// are not requested a second time.
TEST_F(DownloadTest, PauseInPartThreeKeepsEarlierParts) {
  const std::string data = TestBytes(5 * 400000);
  Artifact art = Split(data, 5, a_);
  a_.SetDefault([&](const FakeRequest& r) {
    // Takes the part index from the last character of the path, "/p3" giving 2, which works for
    // single-digit part numbers only.
    int i = r.path.back() - '1';
    return ServeRange(data.substr(i * 400000, 400000), r);
  });
  Context ctx = Context::Background().WithCancel();
  int64_t last_total = 0;
  Status paused = Download(
      ctx, net_.net(), dest_,
      [&](const Progress& p) {
        // Must be the size of the whole artifact, 2000000, and not the 400000 of the current part.
        last_total = p.total;
        // Reached 100000 bytes into part 3, because the reported count includes the 800000 of the
        // two finished parts.
        if (p.downloaded >= 2 * 400000 + 100000) ctx.Cancel();
      },
      art);
  ASSERT_FALSE(paused);
  EXPECT_TRUE(paused.error().Is(kErrCanceled));
  EXPECT_EQ(last_total, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(fs::exists(dest_.string() + ".part-001"));
  EXPECT_TRUE(fs::exists(dest_.string() + ".part-002"));
  // Part 3 has not been verified, so its bytes may exist only under the .download name.
  EXPECT_FALSE(fs::exists(dest_.string() + ".part-003"));
  EXPECT_TRUE(fs::exists(dest_.string() + ".part-003.download"));
  size_t before = a_.RequestCount();

  ASSERT_TRUE(Download(Context::Background(), net_.net(), dest_, nullptr, art));
  EXPECT_EQ(*ReadFile(dest_), data);
  std::vector<FakeRequest> all = a_.Requests();
  ASSERT_GE(all.size(), before + 2);  // parts 4 and 5, and part 3 unless it was whole
  // Starts at the request count taken after the pause, so only the second run is examined.
  for (size_t i = before; i < all.size(); ++i) {
    EXPECT_NE(all[i].path, "/p1");
    EXPECT_NE(all[i].path, "/p2");
  }
  EXPECT_FALSE(fs::exists(dest_.string() + ".part-001"));
  EXPECT_FALSE(fs::exists(dest_.string() + ".assemble"));
}

// Over one 20-second window, 20000 bytes per second gives 400000, below the threshold of 655360,
// and 40000 gives 800000, above it. The expected size of 2^30 is far beyond both, so the watcher
// does not end early as complete.
TEST(LowSpeedWatcher, CancelsASlowSourceAtTheFirstTick) {
  for (int64_t rate : {20000, 40000}) {
    testing::FakeClock clock;
    Context transfer = Context::Background().WithCancel();
    std::atomic<int64_t> counter{0};
    LowSpeedWatcher w(clock, transfer, counter, 0, int64_t{1} << 30, std::chrono::seconds(20),
                      32768);
    // Waits until the watcher has noted its start time and gone to sleep; moving the clock sooner
    // would shift its window.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    counter = rate * 20;
    clock.Advance(std::chrono::seconds(20));
    if (rate < 32768) {
      // The watcher reacts on its own thread in real time, so the test polls for up to about two
      // seconds.
      for (int i = 0; i < 2000 && !transfer.Done(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(transfer.Done()) << rate;
      // Needs no wait of its own, because the watcher sets the flag before it cancels.
      EXPECT_TRUE(w.Fired());
    } else {
      // The watcher looks and goes back to sleep for the next window.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(clock.WaitForSleepers(1));
      EXPECT_FALSE(transfer.Done()) << rate;
    }
    // Stopping twice, with the destructor making a third call, must be harmless, also after the
    // thread has already returned by itself.
    w.Stop();
    w.Stop();
  }
}

// Uses folders with a file of the same name but different content, so the result shows which
// version ended up in place.
TEST(PublishWindowsRuntime, ReplacesThroughABackup) {
  testing::TempDir dir;
  fs::path src = dir.path() / "new", dst = dir.path() / "runtime";
  fs::create_directories(src);
  fs::create_directories(dst);
  ASSERT_TRUE(WriteFileAtomic(src / "a", "new"));
  ASSERT_TRUE(WriteFileAtomic(dst / "a", "old"));
  ASSERT_TRUE(PublishWindowsRuntime(src, dst));
  EXPECT_EQ(*ReadFile(dst / "a"), "new");
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  // Only the runtime folder may remain: the source was moved, and the backup folder was removed
  // along with the old version.
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace zolvex::depthruntime
