// Installation against loopback TLS fakes and archives written by the test:
// the plan and space checks, the archive refusals with the old runtime kept,
// and the steps an interrupted installation continues from.
#include "tasks/depthruntime/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/kernel/files.h"
#include "base/kernel/text.h"
#include "base/ziparchive/raw_zip_test_support.h"
#include "tasks/depthruntime/test_support.h"

namespace zolvex::depthruntime {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using ziparchive::RawMember;
using ziparchive::RawZip;

// Six entries, folders included, with 16 bytes of content: 10 for the script and 6 for the Python
// line. The manifest's file count covers folders as well, because extraction compares it with the
// number of archive entries.
std::vector<RawMember> GoodRuntime() {
  return {RawMember(".python/").Mode(040755),
          RawMember(".python/bin/").Mode(040755),
          RawMember(".python/bin/python3", "#!/bin/sh\n").Mode(0100755),
          RawMember("worker/").Mode(040755),
          RawMember("worker/depth_capture/").Mode(040755),
          RawMember("worker/depth_capture/__init__.py", "x = 1\n")};
}

// Gives the same sum that extraction builds from the entries' uncompressed sizes; folders add
// nothing.
int64_t Expanded(const std::vector<RawMember>& m) {
  int64_t n = 0;
  for (const auto& e : m) n += static_cast<int64_t>(e.data.size());
  return n;
}

// Holds one fake server, a signing key and a data folder for each test. The handlers read model_
// and archive_ when a request arrives, so a test can swap the content without registering them
// again.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net_.Serve(server_));
    data_ = dir_.path() / "data";
    fs::create_directories(data_);
    env_.net = &net_.net();
    env_.hosts = &hosts_;
    // Reads free_ at call time, which lets a test shrink the disk after SetUp.
    env_.free_bytes = [this](const std::string&) -> Result<uint64_t> { return free_; };
    options_.data_dir = data_.string();
    options_.platform = "linux-amd64";
    options_.variant = "cpu";
    options_.trusted_public_key = pub_.PublicKeyRaw();
    options_.manifest_url = server_.URL("/m.json");
    model_ = TestBytes(70000, 3);
    server_.Handle("/model.pth",
                   [this](const FakeRequest&) { return FakeResponse::Text(200, model_); });
    server_.Handle("/runtime.zip",
                   [this](const FakeRequest&) { return FakeResponse::Text(200, archive_); });
  }
  // Signs a manifest that matches the archive unless told otherwise. A negative files or expanded
  // value means the true number; another value creates a deliberate mismatch, such as 7 declared
  // for 6 entries.
  void Publish(const std::vector<RawMember>& members, int64_t files = -1, int64_t expanded = -1) {
    archive_ = RawZip(members);
    std::string json =
        R"({"version":2,"runtimes":{"linux-amd64/cpu":{"urls":[")" + server_.URL("/runtime.zip") +
        R"("],"size":)" + std::to_string(archive_.size()) + R"(,"sha256":")" + HexSha256(archive_) +
        R"(","files":)" + std::to_string(files < 0 ? members.size() : files) +
        R"(,"expandedSize":)" + std::to_string(expanded < 0 ? Expanded(members) : expanded) +
        R"(}},"model":{"urls":[")" + server_.URL("/model.pth") + R"("],"size":)" +
        std::to_string(model_.size()) + R"(,"sha256":")" + HexSha256(model_) + "\"}}";
    std::string env = pub_.Envelope(json);
    // Captures the envelope by value, since the local string is gone by the time a request
    // arrives.
    server_.Handle("/m.json", [env](const FakeRequest&) { return FakeResponse::Text(200, env); });
  }
  size_t Count(std::string_view path) {
    size_t n = 0;
    for (const auto& r : server_.Requests()) n += r.path == path;
    return n;
  }
  // Must stay before net_, which is built from its path; members are initialised in the order of
  // declaration.
  testing::TempDir dir_;
  TestNetwork net_{dir_.path()};
  FakeHttpServer server_;
  desktopupdate::TestPublisher pub_;
  OfficialHosts hosts_;
  fs::path data_;
  Env env_;
  EnsureOptions options_;
  // 1 TiB, so the space check passes unless a test lowers it.
  uint64_t free_ = uint64_t{1} << 40;
  std::string model_, archive_;
};

// Walks through four states of the disk: nothing there, all installed and offline, all installed
// and online, and runtime folder deleted with the archive kept.
TEST_F(InstallTest, InstallsThenFindsTheWorkDone) {
  Publish(GoodRuntime());
  std::vector<std::string> stages;
  options_.progress = [&](std::string_view stage, const Progress&) {
    // Progress arrives many times within a stage; only a change of stage is recorded.
    if (stages.empty() || stages.back() != stage) stages.emplace_back(stage);
  };
  auto plan = DownloadPlan(Context::Background(), env_, options_);
  ASSERT_TRUE(plan) << plan.error().Text();
  // The approved numbers equal the ones Ensure computes again, so the comparison passes without
  // slack.
  options_.approved_plan = *plan;
  auto got = Ensure(Context::Background(), env_, options_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(stages, (std::vector<std::string>{"runtime", "extracting", "model"}));
  struct stat st {};
  ASSERT_EQ(::stat(got->python.c_str(), &st), 0);
  // The archive says 0100755, but extraction keeps only the fact that it is executable and writes
  // 0750.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat((fs::path(got->tool_dir) / "depth_capture/__init__.py").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(Inspect(Context::Background(), data_, "linux-amd64", "cpu"));
  // The offline path goes straight to Inspect, so it must succeed from the files alone.
  options_.offline = true;
  EXPECT_TRUE(Ensure(Context::Background(), env_, options_));
  options_.offline = false;
  // No stage or backup folder stays behind.
  for (auto& e : fs::directory_iterator(data_ / "runtimes/depth/v1/linux-amd64")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".depth-runtime-")) << e.path();
  }
  stages.clear();
  size_t runtime_gets = Count("/runtime.zip"), model_gets = Count("/model.pth");
  ASSERT_TRUE(Ensure(Context::Background(), env_, options_));
  // No callback at all, not even "extracting", because the runtime and model branches are both
  // skipped.
  EXPECT_TRUE(stages.empty());
  EXPECT_EQ(Count("/runtime.zip"), runtime_gets);
  EXPECT_EQ(Count("/model.pth"), model_gets);

  // The runtime folder removed: the kept archive is unpacked again.
  fs::remove_all(data_ / "runtimes");
  ASSERT_TRUE(Ensure(Context::Background(), env_, options_));
  // The list was cleared before the previous call, which added nothing. Neither "runtime" nor
  // "model" appears, so both downloads were reused.
  EXPECT_EQ(stages, (std::vector<std::string>{"extracting"}));
  EXPECT_EQ(Count("/runtime.zip"), runtime_gets);
}

TEST_F(InstallTest, ChangedPlanAndShortSpaceAreRefusedBeforeDownload) {
  Publish(GoodRuntime());
  auto plan = DownloadPlan(Context::Background(), env_, options_);
  ASSERT_TRUE(plan);
  Plan short_plan = *plan;
  // One byte less than the real plan, the smallest growth that has to be refused.
  short_plan.download_bytes -= 1;
  options_.approved_plan = short_plan;
  auto changed = Ensure(Context::Background(), env_, options_);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Text(), "组件下载信息已变化，请重新检查大小和空间后再确认下载");
  EXPECT_EQ(Count("/runtime.zip"), 0u);

  // 1 GiB runtime, 10 GiB unpacked, 256 MiB model and the margin: 11.5 GiB.
  std::string json =
      R"({"version":2,"runtimes":{"linux-amd64/cpu":{"urls":[")" + server_.URL("/runtime.zip") +
      R"("],"size":1073741824,"sha256":")" + std::string(64, 'a') +
      R"(","files":6,"expandedSize":10737418240}},"model":{"urls":[")" + server_.URL("/model.pth") +
      R"("],"size":268435456,"sha256":")" + std::string(64, 'a') + "\"}}";
  std::string env = pub_.Envelope(json);
  server_.Handle("/m.json", [env](const FakeRequest&) { return FakeResponse::Text(200, env); });
  // Without this the smaller approved plan from above would be refused first and the space check
  // never reached.
  options_.approved_plan.reset();
  // 10 GiB free against 11.5 GiB needed.
  free_ = uint64_t{10} << 30;
  auto full = Ensure(Context::Background(), env_, options_);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(),
            "磁盘空间不足，请先在设置中更换存储目录或释放空间：需预留 11.5 GB，当前可用 10.0 GB");
  EXPECT_EQ(Count("/runtime.zip"), 0u);
}

// Each case is refused either during extraction or at the interpreter check, both of which come
// before publishing, so the old folder must keep its content.
TEST_F(InstallTest, RefusedArchivesLeaveThePreviousRuntime) {
  // A previous runtime in place.
  Publish(GoodRuntime());
  ASSERT_TRUE(Ensure(Context::Background(), env_, options_));
  auto layout = MakeRuntimeLayout(data_, "linux-amd64", "cpu");
  // Without the worker module the runtime no longer counts as installed, which makes Ensure unpack
  // again. The interpreter and the marker stay, to show whether the folder was replaced.
  fs::remove(layout->worker_dir / "depth_capture" / "__init__.py");
  fs::remove(layout->worker_dir / "depth_capture");  // no longer installed
  ASSERT_TRUE(WriteFileAtomic(layout->runtime_dir / "marker", "old runtime"));

  // Puts the bad entry last, so the good ones are already written to the stage when the refusal
  // comes and the cleanup has something to delete.
  auto with = [](std::vector<RawMember> extra) {
    std::vector<RawMember> m = GoodRuntime();
    for (auto& e : extra) m.push_back(std::move(e));
    return m;
  };
  // 50000 folders and one file make 50001 entries, one above the cap. The manifest declares the
  // same number, so the cap is what refuses it and not the comparison.
  std::vector<RawMember> many;
  for (int i = 0; i < 50000; ++i) many.emplace_back("f" + std::to_string(i) + "/");
  many.emplace_back("data", "1");
  struct Case {
    std::string name;
    std::vector<RawMember> members;
    int64_t files;
    std::string want;
  };
  // The texts tell two refusals apart. A colon or a leading slash, also one that began as a
  // backslash, is caught on the raw name; a climb is caught after normalising. The last case
  // passes every archive check and fails only for lack of an interpreter.
  std::vector<Case> cases = {
      {"parent step", with({RawMember("../x", "a")}), -1, "深度组件压缩包包含越界路径"},
      {"inner climb", with({RawMember("worker/../../x", "a")}), -1, "深度组件压缩包包含越界路径"},
      {"drive letter", with({RawMember("C:x", "a")}), -1, "深度组件压缩包包含非安全路径"},
      {"leading slash", with({RawMember("/etc/x", "a")}), -1, "深度组件压缩包包含非安全路径"},
      {"backslash slash", with({RawMember("\\x", "a")}), -1, "深度组件压缩包包含非安全路径"},
      {"symlink", with({RawMember("worker/l", "/etc/passwd").Mode(0120777)}), -1,
       "深度组件压缩包不允许符号链接"},
      {"too many", many, -1, "深度组件压缩包文件数量超过安全上限"},
      {"count differs", GoodRuntime(), 7, "深度组件压缩包文件数量与发布清单不一致: got 6 want 7"},
      {"no python",
       {RawMember("worker/").Mode(040755), RawMember("worker/depth_capture/").Mode(040755),
        RawMember("worker/depth_capture/a.py", "1")},
       -1,
       "深度组件缺少 Linux Python"},
  };
  for (const Case& c : cases) {
    // Drops the archive kept by the case before, so each case starts with its own download.
    fs::remove_all(data_ / "downloads");
    Publish(c.members, c.files);
    auto got = Ensure(Context::Background(), env_, options_);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
    // Still readable only if the old folder was neither removed nor renamed away.
    EXPECT_EQ(*ReadFile(layout->runtime_dir / "marker"), "old runtime") << c.name;
    EXPECT_EQ(*ReadFile(layout->python), "#!/bin/sh\n") << c.name;
    EXPECT_FALSE(fs::exists(dir_.path() / "x")) << c.name;
    // The stage is created in this parent folder, so a leftover would show up here.
    for (auto& e : fs::directory_iterator(layout->runtime_dir.parent_path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".depth-runtime-stage-")) << c.name;
    }
  }
}

// Holds the first call inside the model download, where it owns the slot and has already published
// the runtime, while two more callers arrive.
TEST_F(InstallTest, SecondEnsureWaitsForTheFirstAndFindsTheWorkDone) {
  Publish(GoodRuntime());
  std::atomic<bool> release{false};
  std::atomic<int> model_gets{0};
  server_.Handle("/model.pth", [&](const FakeRequest&) {
    // Counted before blocking, so the test knows that the first call has reached this point.
    ++model_gets;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return FakeResponse::Text(200, model_);
  });
  std::atomic<bool> first_done{false}, second_done{false};
  Status first_status, second_status;
  std::thread first([&] {
    auto r = Ensure(Context::Background(), env_, options_);
    first_status = r ? Ok() : Status(Fail(r.error()));
    first_done = true;
  });
  while (model_gets == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Shares env_ and options_ with the first thread; that works because nothing changes them until
  // both threads are joined.
  std::thread second([&] {
    auto r = Ensure(Context::Background(), env_, options_);
    second_status = r ? Ok() : Status(Fail(r.error()));
    second_done = true;
  });
  // A caller that gives up while waiting gets its context's error.
  Context impatient = Context::Background().WithTimeout(std::chrono::milliseconds(100));
  auto gave_up = Ensure(impatient, env_, options_);
  ASSERT_FALSE(gave_up);
  // The waiting loop looks at the context about every 20 ms, so the 100 ms deadline ends the wait
  // while the slot is still taken.
  EXPECT_TRUE(gave_up.error().Is(kErrDeadlineExceeded)) << gave_up.error().Text();
  // Holds whether or not the second thread has reached the slot yet, as the first cannot finish
  // before release is set.
  EXPECT_FALSE(second_done);
  // Has to come before the joins; the first thread cannot end while the handler is blocked.
  release = true;
  first.join();
  second.join();
  EXPECT_TRUE(first_status) << first_status.error().Text();
  EXPECT_TRUE(second_status) << second_status.error().Text();
  // The second call gathered its facts only after it got the slot, so it found the model in place
  // and did not fetch it.
  EXPECT_EQ(model_gets, 1);
  EXPECT_EQ(Count("/runtime.zip"), 1u);
}

TEST_F(InstallTest, OtherPlatformsCheckTheirInterpreters) {
  std::vector<RawMember> no_python = {RawMember("worker/").Mode(040755),
                                      RawMember("worker/depth_capture/").Mode(040755),
                                      RawMember("worker/depth_capture/a.py", "1")};
  // Set directly because Publish writes a manifest for Linux only.
  archive_ = RawZip(no_python);
  // Three entries with one byte in total, so the shape check passes and the interpreter check is
  // the one that refuses. Both manifests share this text.
  std::string runtime = R"({"urls":[")" + server_.URL("/runtime.zip") + R"("],"size":)" +
                        std::to_string(archive_.size()) + R"(,"sha256":")" + HexSha256(archive_) +
                        R"(","files":3,"expandedSize":1})";
  std::string model = R"({"urls":[")" + server_.URL("/model.pth") + R"("],"size":)" +
                      std::to_string(model_.size()) + R"(,"sha256":")" + HexSha256(model_) + "\"}";
  // The Mac manifest is plain JSON of version 1.
  std::string mac = R"({"version":1,"runtime":)" + runtime + R"(,"model":)" + model + "}";
  server_.Handle("/mac.json", [mac](const FakeRequest&) { return FakeResponse::Text(200, mac); });
  std::string win = pub_.Envelope(R"({"version":2,"runtimes":{"windows-amd64/cpu":)" + runtime +
                                  R"(},"model":)" + model + "}");
  server_.Handle("/win.json", [win](const FakeRequest&) { return FakeResponse::Text(200, win); });
  options_.platform = "darwin-arm64";
  options_.variant = "";
  options_.manifest_url = server_.URL("/mac.json");
  auto got = Ensure(Context::Background(), env_, options_);
  ASSERT_FALSE(got);
  // Only the start is compared: the chmod on the absent interpreter fails, and the system's error
  // text follows the colon.
  EXPECT_TRUE(got.error().Text().starts_with("深度组件缺少可执行 Python: ")) << got.error().Text();
  options_.platform = "windows-amd64";
  options_.variant = "cpu";
  options_.manifest_url = server_.URL("/win.json");
  got = Ensure(Context::Background(), env_, options_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "深度组件缺少 Windows Python");
  // The refusal comes before publishing, so no final folder exists. The Mac path has no variant
  // level, unlike the Windows one.
  EXPECT_FALSE(fs::exists(data_ / "runtimes/depth/v1/darwin-arm64"));
  EXPECT_FALSE(fs::exists(data_ / "runtimes/depth/v1/windows-amd64/cpu"));
}

// Cancels a download made of five parts in the middle of the third, then checks that the next call
// keeps the finished parts.
TEST_F(InstallTest, PauseInPartThreeOfFiveThenEnsureFetchesTheRest) {
  std::vector<RawMember> members = GoodRuntime();
  // Stored without compression, the 500000 bytes keep each part above 100000, large enough for a
  // cancel to land inside one.
  members.push_back(RawMember("worker/weights.bin", TestBytes(500000, 9)).Stored());
  archive_ = RawZip(members);
  const size_t each = archive_.size() / 5;
  std::string parts;
  for (int i = 0; i < 5; ++i) {
    // The last part also takes the remainder of the division: an archive of 500903 bytes gives
    // four parts of 100180 and one of 100183.
    std::string piece = archive_.substr(i * each, i == 4 ? std::string::npos : each);
    std::string path = "/part" + std::to_string(i + 1);
    server_.Handle(path, [piece](const FakeRequest& r) {
      std::string range = r.Header("Range");
      if (range.empty()) return FakeResponse::Text(200, piece);
      // Cuts the number out of "bytes=1000-": skip 6 characters and take 11 - 7 = 4, which leaves
      // "1000".
      int64_t start = *ParseDecimalInt(range.substr(6, range.size() - 7));
      FakeResponse resp = FakeResponse::Text(206, piece.substr(start));
      resp.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                     std::to_string(piece.size() - 1) + "/" +
                                                     std::to_string(piece.size()));
      return resp;
    });
    parts += std::string(i ? "," : "") + R"({"urls":[")" + server_.URL(path) + R"("],"size":)" +
             std::to_string(piece.size()) + R"(,"sha256":")" + HexSha256(piece) + "\"}";
  }
  // The archive's own address list is empty, so the parts are the only source.
  std::string json = R"({"version":2,"runtimes":{"linux-amd64/cpu":{"urls":[],"size":)" +
                     std::to_string(archive_.size()) + R"(,"sha256":")" + HexSha256(archive_) +
                     R"(","parts":[)" + parts + R"(],"files":)" + std::to_string(members.size()) +
                     R"(,"expandedSize":)" + std::to_string(Expanded(members)) +
                     R"(}},"model":{"urls":[")" + server_.URL("/model.pth") + R"("],"size":)" +
                     std::to_string(model_.size()) + R"(,"sha256":")" + HexSha256(model_) + "\"}}";
  std::string env = pub_.Envelope(json);
  server_.Handle("/m.json", [env](const FakeRequest&) { return FakeResponse::Text(200, env); });
  Context ctx = Context::Background().WithCancel();
  options_.progress = [&](std::string_view stage, const Progress& p) {
    // Two and a half parts. The count runs over the whole archive, so parts one and two are
    // complete and part three is under way.
    if (stage == "runtime" && p.downloaded > static_cast<int64_t>(2 * each + each / 2)) {
      ctx.Cancel();
    }
  };
  auto paused = Ensure(ctx, env_, options_);
  ASSERT_FALSE(paused);
  EXPECT_TRUE(paused.error().Is(kErrCanceled)) << paused.error().Text();
  auto layout = MakeRuntimeLayout(data_, "linux-amd64", "cpu");
  EXPECT_TRUE(fs::exists(layout->archive.string() + ".part-001"));
  EXPECT_TRUE(fs::exists(layout->archive.string() + ".part-002"));
  // The third part was cut short, so it must not carry the name of a finished one.
  EXPECT_FALSE(fs::exists(layout->archive.string() + ".part-003"));
  size_t p1 = Count("/part1"), p2 = Count("/part2");

  options_.progress = nullptr;
  // Needs a fresh context, since the first one stays cancelled.
  auto done = Ensure(Context::Background(), env_, options_);
  ASSERT_TRUE(done) << done.error().Text();
  // Unchanged counts show that the finished parts were taken from disk.
  EXPECT_EQ(Count("/part1"), p1);
  EXPECT_EQ(Count("/part2"), p2);
  EXPECT_EQ(Count("/part5"), 1u);
  // The part files are gone once they are joined into the archive.
  EXPECT_FALSE(fs::exists(layout->archive.string() + ".part-001"));
  EXPECT_TRUE(fs::exists(layout->archive));
}

TEST_F(InstallTest, DuplicateNamesFailAtTheSecond) {
  std::vector<RawMember> m = GoodRuntime();
  // Publish counts this entry too, so the manifest matches with seven entries and the failure
  // comes from creating the same file twice.
  m.push_back(RawMember("worker/depth_capture/__init__.py", "again"));
  Publish(m);
  auto got = Ensure(Context::Background(), env_, options_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().find("File exists") != std::string::npos) << got.error().Text();
}

// Where one input breaks two rules, the text shows which is tested first: 50001 entries also
// differ from the declared 3, and 101 bytes also differ from the declared 10, yet both report the
// cap.
TEST(ValidateArchiveShape, OrderOfChecks) {
  Artifact a;
  a.files = 3;
  a.expanded_size = 10;
  EXPECT_EQ(ValidateArchiveShape(50001, 10, 100, a).error().Text(),
            "深度组件压缩包文件数量超过安全上限");
  EXPECT_EQ(ValidateArchiveShape(3, 101, 100, a).error().Text(), "深度组件解压体积超过安全上限");
  EXPECT_EQ(ValidateArchiveShape(3, 11, 100, a).error().Text(),
            "深度组件解压体积与发布清单不一致: got 11 want 10");
  EXPECT_TRUE(ValidateArchiveShape(3, 10, 100, a));
}

}  // namespace
}  // namespace zolvex::depthruntime
