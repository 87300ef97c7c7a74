// Files of package plug-ins served beneath their folder, by revision.
#include <gtest/gtest.h>

#include "kernel/app_error.h"
#include "plugins/hot_update.h"
#include "plugins/plugins_test_support.h"
#include "plugins/runtime.h"
#include "protocol/plugin_package.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

// Checks ResolvePackageFile against real folders on disk by flattening each result into one
// string: the content type on success, or status, reason and message on failure. The fixture
// builds one package with allowed, forbidden and linked files and opens a runtime on it; a second
// test swaps in a bundled plug-in that has no seeded record.
std::string Answer(const Result<std::pair<std::string, std::string>>& r) {
  if (r) return r->second;
  const AppError* a = FindAppError(r.error());
  if (!a) return "plain: " + r.error().Text();
  return std::to_string(a->status) + " " + std::string(a->reason) + " " + a->message;
}

class PackageFilesTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    folder_ = DataDir() / "plugins" / "pkg-f";
    WritePackageFolder(folder_, "pkg-f", "proto-f");
    WriteText(folder_ / "ui" / "main.js", "export {}");
    WriteText(folder_ / "IMG.PNG", "png");
    WriteText(folder_ / "notes.txt", "x");
    WriteText(folder_ / "node_modules" / "x" / "i.js", "x");
    // Lies outside the package folder, so the link made next has a real target and can fail only
    // for leading out.
    WriteText(dir_.path() / "outside.js", "secret");
    fs::create_symlink(dir_.path() / "outside.js", folder_ / "leak.js");
    RegistryRecord rec = RecordOf("pkg-f", ManifestDoc("pkg-f", "proto-f"), "package");
    rec.package_dir = folder_.string();
    // Hashed after the files are written, because the first test hashes the folder again and needs
    // that value to match the record's.
    rec.package_sha256 = *protocol::HashPluginPackageDir(folder_.string());
    // The record is seeded before Open so that the runtime finds it when it starts.
    Seed({rec});
    rt_ = Open();
    ASSERT_TRUE(rt_);
  }
  std::string Get(std::string_view path, std::string_view id = "pkg-f") {
    return Answer(rt_->ResolvePackageFile(id, path));
  }
  fs::path folder_;
  std::unique_ptr<Runtime> rt_;
};

TEST_F(PackageFilesTest, PathsTypesAndLinks) {
  const std::string digest = *protocol::HashPluginPackageDir(folder_.string());
  // Some rows depend on the order of checks. "ui" is a folder, but it has no extension and so
  // fails as a type with 400 before the disk is asked. "leak.js" passes the regular-file test
  // through its link and is then refused as leading out. "@rev-abc" fails on length, while 64
  // times "e" is accepted as a digest and fails because no such revision is kept.
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/ui/main.js", "application/javascript; charset=utf-8"},
      {"./ui/main.js", "application/javascript; charset=utf-8"},
      {"ui/./main.js", "application/javascript; charset=utf-8"},
      {"/IMG.PNG", "image/png"},
      {"/@rev-" + digest + "/ui/main.js", "application/javascript; charset=utf-8"},
      {"//ui/main.js", "400 plugin_file_path_invalid 无效的插件文件路径 \"//ui/main.js\""},
      {"/a/../../x.js", "400 plugin_file_path_invalid 插件文件路径越界 \"/a/../../x.js\""},
      {"ui/../ui/main.js", "400 plugin_file_path_invalid 插件文件路径越界 \"ui/../ui/main.js\""},
      {"ui\\main.js", "400 plugin_file_path_invalid 无效的插件文件路径 \"ui\\\\main.js\""},
      {"node_modules/x/i.js", "400 plugin_file_path_invalid 禁止访问插件目录 node_modules"},
      {"notes.txt", "400 plugin_file_type_unsupported 不支持的插件静态资源类型 \".txt\""},
      {"ui", "400 plugin_file_type_unsupported 不支持的插件静态资源类型 \"\""},
      {"missing.js", "404 plugin_file_not_found 插件文件 \"missing.js\" 不存在"},
      {"leak.js", "400 plugin_file_path_invalid 插件文件软链接越界 \"leak.js\""},
      {"/@rev-abc/ui/main.js", "400 plugin_file_path_invalid 无效的插件版本前缀 \"/@rev-abc/ui/main.js\""},
      {"/@rev-" + std::string(64, 'e') + "/ui/main.js",
       "409 plugin_revision_superseded 插件 \"pkg-f\" 版本已更新或失效"},
  };
  for (const Case& c : cases) EXPECT_EQ(Get(c.path), c.want) << c.path;
  // The unknown id is reported before the path is checked or any file is looked for.
  EXPECT_EQ(Get("a.js", "nobody"), "404 plugin_not_found 插件 \"nobody\" 不存在");
  auto served = rt_->ResolvePackageFile("pkg-f", "ui/main.js");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->first, (folder_ / "ui" / "main.js").string());
}

TEST_F(PackageFilesTest, AShippedPluginServesFilesBeforeItIsInstalled) {
  const fs::path shipped = OfficialDir() / "zolvex-plugin-pelvu";
  WritePackageFolder(shipped, "zolvex-plugin-pelvu", "pelvu-proto");
  WriteText(shipped / "ui.css", "a{}");
  // The folder is captured by value, so the callback does not depend on the fixture's later state.
  places_.official_dir = [dir = OfficialDir()]() -> Result<fs::path> { return dir; };
  // Destroys the old runtime first; a plain assignment would run Open while it was still alive.
  rt_.reset();
  rt_ = Open();
  ASSERT_TRUE(rt_);
  EXPECT_EQ(Get("ui.css", "zolvex-plugin-pelvu"), "text/css; charset=utf-8");
}

}  // namespace
}  // namespace zolvex::plugins
