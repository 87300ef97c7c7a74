// The shell's reference storage services against a real backend and the
// loopback object store that checks every signature.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/testing/curl.h"
#include "base/testing/temp_dir.h"
#include "desktop/desktopshell/desktop_app.h"
#include "desktop/desktopshell/shell_calls.h"
#include "media/referencestorage/upload_test_support.h"
#include "store/repository/core/test_store_database.h"

namespace zolvex::desktopshell {
namespace {

namespace fs = std::filesystem;
namespace rs = referencestorage;

// Gives each test its own data, temp and home folders and its own object store. The tests keep
// their DesktopApp in a local variable, so the app is gone before the temporary folder it works in
// is removed.
class ReferenceServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    fs::create_directories(tmp_ / "temp");
  }
  DesktopAppOptions Options() {
    DesktopAppOptions o;
    o.data_dir = data_.string();
    o.env = FixedEnv(
        {{"HOME", (tmp_ / "home").string()}, {"XDG_RUNTIME_DIR", (tmp_ / "run").string()}});
    o.temp_dir = (tmp_ / "temp").string();
    o.log = [](std::string_view) {};
    o.request_log = [](std::string_view) {};
    o.start_harness = false;
    return o;
  }
  std::unique_ptr<DesktopApp> Started() {
    // The prepared database must be in the data folder before the app starts on it.
    EXPECT_TRUE(repository::CopyStoreDatabase(data_));
    auto app = std::make_unique<DesktopApp>(Options());
    auto st = app->StartSingleflight(Context::Background());
    EXPECT_TRUE(st) << st.error().Text();
    return app;
  }
  // A stored resource holding `bytes`; its id.
  std::string Resource(DesktopApp& app, const std::string& name, const std::string& bytes) {
    fs::path file = tmp_ / name;
    EXPECT_TRUE(WriteFileAtomic(file, bytes));
    auto rt = app.runtime();
    // Goes through the runtime's own HTTP address with its launch token, as a form upload. The id
    // in the answer is what UploadReferenceMedia takes.
    auto up = testing::Curl(rt->BaseURL() + "/resources",
                            {"-H", "X-Desktop-Token: " + rt->LaunchToken(), "-F",
                             "file=@" + file.string() + ";type=image/png"});
    EXPECT_TRUE(up && up->status == 200) << (up ? up->body : up.error().Text());
    auto o = ParseJsonObject(up ? up->body : "{}");
    if (!o) return "";
    return std::string(o->at("data").at("resource").at("id").as_string());
  }
  // Looks for entries with the upload prefix in the cache's temporary folder; if that folder does
  // not exist, nothing is left.
  bool UploadFoldersLeft() const {
    fs::path dir = data_ / "cache" / "tmp";
    if (!fs::exists(dir)) return false;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with("reference-upload-")) return true;
    }
    return false;
  }

  testing::TempDir tmp_;
  fs::path data_ = tmp_ / "data";
  rs::FakeObjectStore store_;
};

TEST_F(ReferenceServicesTest, CountsAndReadinessAreCheckedFirst) {
  DesktopApp app(Options());
  // 0 is below the accepted range and 21 above it. The app has not been started, so getting the
  // count error here shows that the count is checked before readiness.
  for (size_t n : {size_t{0}, size_t{21}}) {
    auto r = app.UploadReferenceMedia(std::vector<std::string>(n, "r"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "参考素材数量无效") << n;
  }
  auto not_ready = app.UploadReferenceMedia({"r"});
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error().Text(), "工作区尚未就绪");

  // The settings are read and saved without a backend; the secret stays
  // in the shell.
  auto saved = app.SaveReferenceStorage(store_.Settings());
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_TRUE(saved->has_secret);
  auto page = CallDesktopShell(app, "ReferenceStorageSettings", "[]");
  ASSERT_TRUE(page && *page);
  EXPECT_EQ((*page)->find(rs::kSecret), std::string::npos);
  EXPECT_NE((*page)->find("\"hasSecret\":true"), std::string::npos);
  EXPECT_TRUE(app.TestReferenceStorage());
}

TEST_F(ReferenceServicesTest, RepeatedIdsUploadOnceAndOthersWaitTheirTurn) {
  auto app = Started();
  std::string a = Resource(*app, "a.png", "first reference bytes");
  std::string b = Resource(*app, "b.png", "second reference bytes");
  ASSERT_TRUE(app->SaveReferenceStorage(store_.Settings()));

  std::mutex mu;
  std::vector<std::string> labels, refusals;
  // Runs while an upload is in flight, the moment when the status carries a label and a storage
  // test or a second upload must be refused. Returning nullopt leaves the request to the store, so
  // the upload itself still completes.
  store_.intercept = [&](const rs::FakeRequest& r) -> std::optional<rs::FakeResponse> {
    if (r.method != "PUT") return std::nullopt;
    auto status = app->ReferenceUploadStatus();
    auto test = app->TestReferenceStorage();
    auto second = app->UploadReferenceMedia({a});
    // Taken after the calls into the app, so that mu is not held while one of them blocks.
    std::lock_guard lock(mu);
    labels.push_back(status.label);
    refusals.push_back(test ? "ok" : test.error().Text());
    refusals.push_back(second ? "ok" : second.error().Text());
    return std::nullopt;
  };
  // The repeated id is dropped: three ids in, two addresses out, and two labels seen by the
  // intercept, numbered 1 and 2.
  auto got = app->UploadReferenceMedia({a, b, a});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_TRUE(got->at(a).starts_with(store_.Settings().public_base_url + "/zolvex/references/"));
  EXPECT_NE(got->at(a), got->at(b));
  EXPECT_EQ(labels, (std::vector<std::string>{"参考素材 1", "参考素材 2"}));
  // The storage test and the second upload are refused in slightly different words, and the check
  // accepts either text for both.
  for (const auto& r : refusals) {
    EXPECT_TRUE(r == "工作区正在迁移或上传，请稍后测试" || r == "工作区正在迁移或上传，请稍后重试")
        << r;
  }
  EXPECT_EQ(store_.refused_signatures.load(), 0);
  EXPECT_TRUE(app->ReferenceUploadStatus().label.empty());
  EXPECT_FALSE(UploadFoldersLeft());

  // An id with no resource fails at reading, and the error names its place in the request, here 1.
  // The temporary folder must be gone on this path too.
  auto unknown = app->UploadReferenceMedia({"no-such-resource"});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Text().starts_with("参考素材 1 读取失败："))
      << unknown.error().Text();
  EXPECT_FALSE(UploadFoldersLeft());
}

TEST_F(ReferenceServicesTest, ClosingTheWindowMidUploadCancelsAndLeavesNothing) {
  auto app = Started();
  std::string a = Resource(*app, "a.png", "reference bytes");
  ASSERT_TRUE(app->SaveReferenceStorage(store_.Settings()));
  std::thread shutdown;
  store_.intercept = [&](const rs::FakeRequest& r) -> std::optional<rs::FakeResponse> {
    // The thread becomes joinable at the first PUT. A repeated PUT must not start another, since
    // assigning over a joinable std::thread terminates the program.
    if (r.method == "PUT" && !shutdown.joinable()) {
      shutdown = std::thread([&] { app->Shutdown(); });
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // Keeps the PUT unanswered until closing shows, so the upload cannot finish before the
      // shutdown reaches it. The 20 second bound keeps a failure from hanging the test.
      while (!app->closing() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return std::nullopt;
  };
  auto got = app->UploadReferenceMedia({a});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("参考素材 1 上传失败：")) << got.error().Text();
  ASSERT_TRUE(shutdown.joinable());
  // Joined before the checks below, because the missing runtime is a result of the finished
  // shutdown, and before app, which the thread uses by reference, goes away.
  shutdown.join();
  EXPECT_TRUE(app->ReferenceUploadStatus().label.empty());
  EXPECT_FALSE(UploadFoldersLeft());
  EXPECT_FALSE(app->runtime());
  // After the shutdown a storage test is refused as closing, not as busy with an upload.
  auto test = app->TestReferenceStorage();
  ASSERT_FALSE(test);
  EXPECT_EQ(test.error().Text(), "工作区正在关闭");
}

}  // namespace
}  // namespace zolvex::desktopshell
