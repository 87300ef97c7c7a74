/*
 * Drives Inspect against a throwaway data folder and checks the report it returns, then pins the
 * exact text EncodeReport makes of a report. The fixture supplies a fake clock, a fixed tool
 * environment and a settable free-space answer, so a test decides the outcome by changing those or
 * the files on disk. It then calls Run and looks entries up by id with Find. Ids, statuses and
 * several detail texts are compared literally, so rewording one in the inspector breaks a test
 * here.
 */
#include "diagnostics/environment/inspect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/kernel/environment_names.h"
#include "base/kernel/json.h"
#include "base/kernel/time_text.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"

namespace zolvex::environment {
namespace {

namespace fs = std::filesystem;

class InspectTest : public ::testing::Test {
 protected:
  InspectTest() {
    // Both tools point at a real regular file unless a test says otherwise;
    // no PATH, so nothing of the machine leaks in.
    tool_ = dir_.path() / "tool";
    std::ofstream(tool_) << "#!/bin/sh\n";
    options_.clock = &clock_;
    SetTools(tool_.string(), tool_.string());
    // The lambda reads free_ when it is called, so a test can assign a new value between two runs
    // without touching the options again.
    options_.free_bytes = [this](int) { return free_; };
    data_ = dir_.path() / "data";
    fs::create_directory(data_);
    fs::create_directory(data_ / "tmp");
    fs::create_directory(data_ / "downloads");
  }

  // Replaces the whole tool environment, so both paths have to be given even when a test changes
  // one. The fixture creates no bin folder, so no tool lies beside the executable path either.
  void SetTools(std::string ffmpeg, std::string ffprobe) {
    options_.tools.env = FixedEnv(
        {{kEnvRadidoDozuraZaro, std::move(ffmpeg)}, {kEnvZevaraZuvivedOduv, std::move(ffprobe)}});
    options_.tools.executable = (dir_.path() / "bin" / "zolvex").string();
  }

  Report Run(bool repair = false, const Context& ctx = Context::Background()) {
    return Inspect(ctx, data_.string(), repair, options_);
  }

  // The pointer leads into r.checks, so it is valid while that report lives. Tests that keep it
  // name the report first; Find(Run(), id)->status works because the temporary lasts until the end
  // of the full expression. Null means no entry has the id.
  static const Check* Find(const Report& r, std::string_view id) {
    for (const Check& c : r.checks) {
      if (c.id == id) return &c;
    }
    return nullptr;
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  InspectOptions options_;
  fs::path tool_;
  fs::path data_;
  // 2^40 bytes, 1024 times the 2^30 at which the disk-space check passes.
  std::optional<uint64_t> free_ = uint64_t{1} << 40;
};

TEST_F(InspectTest, AHealthyFolderPassesInOrder) {
  Report r = Run();
  std::vector<std::string> ids;
  // Joining id and status lets one comparison pin both the order and the verdicts. The depth model
  // is skipped because the fixture creates no models folder.
  for (const Check& c : r.checks) ids.push_back(c.id + "=" + c.status);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"storage-write=pass", "disk-space=pass", "directory-tmp=pass",
                                      "directory-downloads=pass", "media-tool=pass",
                                      "depth-model=skipped", "proxy=pass"}));
  EXPECT_EQ(r.checked_at, clock_.Now());
  EXPECT_EQ(r.os, "linux");
  EXPECT_EQ(r.catalog.cases.size(), 13u);
  EXPECT_EQ(Find(r, "proxy")->detail, "未发现静态代理配置，当前使用直连。此项没有测试外网连通性。");
  // The probe file is gone again.
  for (const auto& e : fs::directory_iterator(data_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".zolvex-environment-"));
  }
  auto json = ParseJsonObject(EncodeReport(r));
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->at("checks").as_array().size(), 7u);
}

TEST_F(InspectTest, AnEmptyPathIsSkippedAndTouchesNothing) {
  // Repair is switched on here, so the lone skipped entry also shows that an empty path ends the
  // inspection before any repair is reported.
  Report r = Inspect(Context::Background(), "", true, options_);
  ASSERT_EQ(r.checks.size(), 1u);
  EXPECT_EQ(r.checks[0].id, "workspace");
  EXPECT_EQ(r.checks[0].status, "skipped");
  EXPECT_EQ(r.checks[0].detail, "当前服务未提供本机工作区检查。");
  EXPECT_EQ(r.checks[0].cases, std::vector<std::string>{"ENV-0007"});
}

TEST_F(InspectTest, AFileAsDataFolderIsOneError) {
  // Points at the regular file the fixture wrote. The workspace error then stands alone, with no
  // entries for the folders below it.
  data_ = dir_.path() / "tool";
  Report r = Run();
  ASSERT_EQ(r.checks.size(), 1u);
  EXPECT_EQ(r.checks[0].id, "workspace");
  EXPECT_EQ(r.checks[0].status, "error");
}

TEST_F(InspectTest, AMissingTmpIsRepairedOnlyWhenAsked) {
  fs::remove(data_ / "tmp");
  // The plain run has to come first: it must leave tmp missing, or the second run would have
  // nothing to repair.
  Report plain = Run(false);
  EXPECT_EQ(Find(plain, "directory-tmp")->status, "warning");
  EXPECT_FALSE(fs::exists(data_ / "tmp"));

  Report repaired = Run(true);
  const Check* c = Find(repaired, "directory-tmp");
  EXPECT_EQ(c->status, "repaired");
  EXPECT_EQ(c->detail, "已重建缺失目录并复检；未改动已有文件。");
  EXPECT_TRUE(fs::is_directory(data_ / "tmp"));
}

TEST_F(InspectTest, AFileOrLinkInPlaceOfAFolderIsAnErrorAndLeftAlone) {
  fs::remove(data_ / "downloads");
  std::ofstream(data_ / "downloads") << "keep";
  fs::remove(data_ / "tmp");
  fs::create_directory(dir_.path() / "elsewhere");
  // The link leads to a real directory, so a test that follows links would accept it. The expected
  // error requires looking at the link itself.
  fs::create_directory_symlink(dir_.path() / "elsewhere", data_ / "tmp");
  Report r = Run(true);
  for (const char* id : {"directory-tmp", "directory-downloads"}) {
    const Check* c = Find(r, id);
    ASSERT_NE(c, nullptr) << id;
    EXPECT_EQ(c->status, "error") << id;
    EXPECT_EQ(c->detail, "此位置不是普通目录或无法访问，未自动替换。") << id;
  }
  EXPECT_TRUE(fs::is_regular_file(data_ / "downloads"));
  EXPECT_TRUE(fs::is_symlink(data_ / "tmp"));
}

TEST_F(InspectTest, AFolderNamedAsFFmpegIsAWarning) {
  // Directories normally carry execute bits, so a permission test alone would take this path for a
  // program.
  SetTools(dir_.path().string(), tool_.string());
  Report r1 = Run();
  const Check* c = Find(r1, "media-tool");
  EXPECT_EQ(c->status, "warning");
  EXPECT_EQ(c->detail,
            "未找到可执行的视频处理工具（ffmpeg）。部分视频预览、转码和导出将不可用，请从官方安装包"
            "重新安装。");
  // ffmpeg is valid again, so the warning can come from ffprobe alone. c must then be looked up
  // anew in r2.
  SetTools(tool_.string(), (dir_.path() / "missing").string());
  Report r2 = Run();
  c = Find(r2, "media-tool");
  EXPECT_EQ(c->status, "warning");
  EXPECT_NE(c->detail.find("ffprobe"), std::string::npos);
}

TEST_F(InspectTest, FreeSpaceAtTheGibibyteBoundary) {
  // 1073741824 is 1024 * 1024 * 1024. Exactly that much passes and one byte less warns, while an
  // unanswered query gives unknown and not a warning.
  free_ = 1073741824;
  EXPECT_EQ(Find(Run(), "disk-space")->status, "pass");
  free_ = 1073741823;
  Report r3 = Run();
  const Check* c = Find(r3, "disk-space");
  EXPECT_EQ(c->status, "warning");
  EXPECT_EQ(c->cases, (std::vector<std::string>{"ENV-0009", "ENV-0022"}));
  free_ = std::nullopt;
  EXPECT_EQ(Find(Run(), "disk-space")->status, "unknown");
}

TEST_F(InspectTest, DepthCheckpointOfTheWrongSizeIsAWarning) {
  const fs::path ckpt =
      data_ / "models/video-depth-anything-small/v1/checkpoints/video_depth_anything_vits.pth";
  fs::create_directories(ckpt.parent_path());
  std::ofstream(ckpt).close();
  // Growing the empty file fills it with zero bytes. One byte short warns and 116440756 passes, so
  // this check goes by size and not by content.
  fs::resize_file(ckpt, 116440755);
  Report r4 = Run();
  const Check* c = Find(r4, "depth-model");
  EXPECT_EQ(c->status, "warning");
  EXPECT_EQ(c->cases, (std::vector<std::string>{"ENV-0011", "ENV-0046"}));
  fs::resize_file(ckpt, 116440756);
  EXPECT_EQ(Find(Run(), "depth-model")->status, "pass");

  // A link on the way out of the folder is never followed.
  fs::remove_all(data_ / "models");
  fs::create_directories(dir_.path() / "outside/v1/checkpoints");
  fs::create_directories(data_ / "models");
  // The real folder had to be removed first, as a link cannot be created over an existing name.
  // The file behind the link has the accepted size, which leaves the link as the reason for the
  // warning.
  fs::create_directory_symlink(dir_.path() / "outside",
                               data_ / "models/video-depth-anything-small");
  std::ofstream(dir_.path() / "outside/v1/checkpoints/video_depth_anything_vits.pth").close();
  fs::resize_file(dir_.path() / "outside/v1/checkpoints/video_depth_anything_vits.pth", 116440756);
  EXPECT_EQ(Find(Run(), "depth-model")->status, "warning");
}

TEST_F(InspectTest, ACancelledRunEndsWithTheCancellationEntry) {
  Context ctx = Context::Background().WithCancel();
  // Cancelling before the run makes the result certain: no ordinary check gets to add its entry.
  ctx.Cancel();
  Report r = Run(false, ctx);
  ASSERT_EQ(r.checks.size(), 1u);
  EXPECT_EQ(r.checks[0].id, "check-cancelled");
  EXPECT_FALSE(r.checks[0].cases.has_value());
  EXPECT_NE(EncodeReport(r).find("\"cases\":null"), std::string::npos);
}

TEST_F(InspectTest, OnlyAutomaticProxyConfigurationIsAWarning) {
  options_.proxy.env = FixedEnv({});
  options_.proxy.system = [] {
    desktopnet::SystemProxySettings s;
    s.auto_config = true;
    return s;
  };
  EXPECT_EQ(Find(Run(), "proxy")->status, "warning");
  // The system setting from above stays in place, so this pass shows that an explicit proxy
  // variable takes precedence over automatic configuration.
  options_.proxy.env = FixedEnv({{"HTTPS_PROXY", "http://proxy.example:3128"}});
  Report r5 = Run();
  const Check* c = Find(r5, "proxy");
  EXPECT_EQ(c->status, "pass");
  EXPECT_EQ(c->detail, "沿用明确配置的代理环境变量。此项没有测试外网连通性。");
}

// The report is shown by the page and kept in bundles; its bytes are fixed:
// members in this order, the version left out when unknown, null cases only
// for the cancellation entry.
TEST(EncodeReportTest, KeepsItsBytes) {
  Report r;
  r.checked_at = *ParseTime("2026-12-15T03:04:05.5Z");
  r.os = "linux";
  r.arch = "amd64";
  r.catalog = {"repo", "rev1", {{"ENV-0001", "磁盘 \"满\"", "open"}, {"ENV-0002", "", ""}}};
  // The three entries cover a filled list, no list and an empty list. They must come out as an
  // array, null and [], so nullopt and an empty vector are not interchangeable.
  r.checks = {{"disk-space", "空间", "warning", "line\nbreak", std::vector<std::string>{"A", "B"}},
              {"check-cancelled", "t", "skipped", "", std::nullopt},
              {"none", "", "pass", "", std::vector<std::string>{}}};
  EXPECT_EQ(EncodeReport(r),
            "{\"checkedAt\":\"2026-12-15T03:04:05.5Z\",\"os\":\"linux\",\"arch\":\"amd64\","
            "\"catalog\":{\"repository\":\"repo\",\"revision\":\"rev1\",\"cases\":["
            "{\"id\":\"ENV-0001\",\"title\":\"磁盘 \\\"满\\\"\",\"status\":\"open\"},"
            "{\"id\":\"ENV-0002\",\"title\":\"\",\"status\":\"\"}]},\"checks\":["
            "{\"id\":\"disk-space\",\"title\":\"空间\",\"status\":\"warning\","
            "\"detail\":\"line\\nbreak\",\"cases\":[\"A\",\"B\"]},"
            "{\"id\":\"check-cancelled\",\"title\":\"t\",\"status\":\"skipped\",\"detail\":\"\","
            "\"cases\":null},"
            "{\"id\":\"none\",\"title\":\"\",\"status\":\"pass\",\"detail\":\"\",\"cases\":[]}]}");
  // A known version is written between os and arch. With the vectors cleared, both lists are still
  // written as [].
  r.os_version = "12";
  r.catalog.cases.clear();
  r.checks.clear();
  EXPECT_EQ(EncodeReport(r),
            R"({"checkedAt":"2026-12-15T03:04:05.5Z","os":"linux","osVersion":"12","arch":"amd64",)"
            R"("catalog":{"repository":"repo","revision":"rev1","cases":[]},"checks":[]})");
}

}  // namespace
}  // namespace zolvex::environment
