// Files of package plug-ins served beneath their folder, by revision.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/kernel/app_error.h"
#include "providers/plugins/hot_update.h"
#include "providers/plugins/plugins_test_support.h"
#include "providers/plugins/runtime.h"
#include "providers/protocol/plugin_package.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

// Flattens an error to one string, "status reason message" for an AppError, so a single comparison
// checks all three parts. Any other error gets the prefix "plain: ", which keeps it from matching
// an expected text that starts with a status number.
std::string Refusal(const Error& e) {
  const AppError* a = FindAppError(e);
  if (!a) return "plain: " + e.Text();
  return std::to_string(a->status) + " " + std::string(a->reason) + " " + a->message;
}

// The pair holds the file's path first and its content type second; only the type is returned, so
// a served file and a refusal can share one expected string.
std::string Answer(const Result<std::pair<std::string, std::string>>& r) {
  return r ? r->second : Refusal(r.error());
}

// Fixture that lays out one package folder on disk, records it as the installed plug-in "pkg-f"
// and opens a runtime over that record. Tests that change the records or places afterwards must
// open the runtime again.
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
    WriteText(dir_.path() / "outside.js", "secret");
    // The link's target exists, so a refusal of leak.js comes from where the link leads and not
    // from a missing file.
    fs::create_symlink(dir_.path() / "outside.js", folder_ / "leak.js");
    RegistryRecord rec = RecordOf("pkg-f", ManifestDoc("pkg-f", "proto-f"), "package");
    rec.package_dir = folder_.string();
    // Hashed after the last file and link are in place, so the record carries the digest of the
    // folder as the tests find it, the same one Cases() computes for its revision prefix.
    rec.package_sha256 = *protocol::HashPluginPackageDir(folder_.string());
    Seed({rec});
    rt_ = Open();
    ASSERT_TRUE(rt_);
  }
  std::string Get(std::string_view path, std::string_view id = "pkg-f") {
    return Answer(rt_->ResolvePackageFile(id, path));
  }
  fs::path folder_;
  std::unique_ptr<PluginRuntime> rt_;
};

// One requested path with its full expected answer: the content type when the file is served,
// otherwise the text that Refusal() builds.
struct FileCase {
  std::string path;
  std::string want;
};

class PackageFileCasesTest : public PackageFilesTest {
 protected:
  // Built at run time because one row needs the folder's digest. Both tests of this fixture walk
  // the same rows, so a new row has to hold for resolving and for opening.
  std::vector<FileCase> Cases() {
    const std::string digest = *protocol::HashPluginPackageDir(folder_.string());
    // One leading slash is accepted, two are not, while a doubled slash further in is harmless.
    // Two adjacent dots are refused wherever they stand, even in "ui/../ui/main.js", which would
    // end inside the folder, and in the plain name "main..js". The type is judged on the
    // extension, so the existing "notes.txt" and the folder "ui" get 400, not 404. A malformed
    // revision such as "abc" is a bad path (400), whereas 64 characters that merely differ from
    // the current digest mean a superseded revision (409).
    return {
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
        {"/@rev-abc/ui/main.js",
         "400 plugin_file_path_invalid 无效的插件版本前缀 \"/@rev-abc/ui/main.js\""},
        {"/@rev-" + std::string(64, 'e') + "/ui/main.js",
         "409 plugin_revision_superseded 插件 \"pkg-f\" 版本已更新或失效"},
        // Empty and "." elements are dropped, the ends trimmed, and the
        // file named in a refusal is the cleaned path.
        {"ui//main.js", "application/javascript; charset=utf-8"},
        {"ui/main.js/", "application/javascript; charset=utf-8"},
        {" ui/main.js ", "application/javascript; charset=utf-8"},
        {"missing//x.js", "404 plugin_file_not_found 插件文件 \"missing/x.js\" 不存在"},
        {"./missing.js/.", "404 plugin_file_not_found 插件文件 \"missing.js\" 不存在"},
        {"ui/.", "400 plugin_file_type_unsupported 不支持的插件静态资源类型 \"\""},
        {".", "400 plugin_file_path_invalid 插件文件路径越界 \".\""},
        {"./", "400 plugin_file_path_invalid 无效的插件文件路径 \"./\""},
        {"ui/main..js", "400 plugin_file_path_invalid 插件文件路径越界 \"ui/main..js\""},
        // The type is the extension's in any case; the name itself is not.
        {"UI/MAIN.JS", "404 plugin_file_not_found 插件文件 \"UI/MAIN.JS\" 不存在"},
        {"ui/.css", "404 plugin_file_not_found 插件文件 \"ui/.css\" 不存在"},
        // Only whole elements are barred.
        {"a/.git/x.js", "400 plugin_file_path_invalid 禁止访问插件目录 .git"},
        {"node_modules2/a.js", "404 plugin_file_not_found 插件文件 \"node_modules2/a.js\" 不存在"},
        {"x.git/a.js", "404 plugin_file_not_found 插件文件 \"x.git/a.js\" 不存在"},
    };
  }
};

TEST_F(PackageFileCasesTest, PathsTypesAndLinks) {
  for (const FileCase& c : Cases()) EXPECT_EQ(Get(c.path), c.want) << c.path;
  EXPECT_EQ(Get("a.js", "nobody"), "404 plugin_not_found 插件 \"nobody\" 不存在");
  auto served = rt_->ResolvePackageFile("pkg-f", "ui/main.js");
  ASSERT_TRUE(served);
  // The path is the recorded folder joined with the cleaned request, so callers can open it
  // directly.
  EXPECT_EQ(served->first, (folder_ / "ui" / "main.js").string());
}

// Opening for serving refuses what resolving refuses, with the same
// answers, and hands over the file itself.
TEST_F(PackageFileCasesTest, OpeningAnswersAsResolving) {
  for (const FileCase& c : Cases()) {
    auto opened = rt_->OpenPackageFile("pkg-f", c.path);
    // The same expected text serves here because the opened file carries its content type too.
    EXPECT_EQ(opened ? opened->content_type : Refusal(opened.error()), c.want) << c.path;
    if (opened) {
      // No row that is served ends in a link, so each success must bring an open descriptor; a
      // link in the last place is covered by a later test.
      EXPECT_GE(opened->fd, 0) << c.path;
    }
  }
  auto none = rt_->OpenPackageFile("nobody", "a.js");
  ASSERT_FALSE(none);
  EXPECT_EQ(Refusal(none.error()), "404 plugin_not_found 插件 \"nobody\" 不存在");

  auto opened = rt_->OpenPackageFile("pkg-f", "/ui/main.js");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->path, (folder_ / "ui" / "main.js").string());
  // "export {}" is 9 bytes long.
  EXPECT_EQ(opened->size, 9);
  // The zeroed 16-byte buffer leaves a terminator after the 9 bytes read, which the std::string
  // conversion below depends on. Asking for 16 and getting 9 also shows that the file ends there.
  char buf[16] = {};
  EXPECT_EQ(::pread(opened->fd, buf, sizeof buf, 0), 9);
  EXPECT_EQ(std::string(buf), "export {}");
  struct stat st {};
  ASSERT_EQ(::stat(opened->path.c_str(), &st), 0);
  // Seconds and nanoseconds are both compared, so a modification time cut to whole seconds would
  // fail on file systems that store finer times.
  EXPECT_EQ(opened->modified.tv_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(opened->modified.tv_nsec, st.st_mtim.tv_nsec);
}

// A file reached through a link in its last element resolves but is not
// opened; a FIFO or a folder is no file, and opening one never waits.
TEST_F(PackageFilesTest, OpeningNeverFollowsALastLinkOrWaitsOnAFifo) {
  // A relative target is read from the folder that holds the link, so alias.js leads to a file
  // beneath the plug-in's folder and passes the check that stops leak.js.
  fs::create_symlink("ui/main.js", folder_ / "alias.js");
  // Nobody ever opens this FIFO for writing, so a plain blocking open for reading would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo((folder_ / "pipe.js").c_str(), 0600), 0);
  fs::create_directories(folder_ / "dir.js");
  EXPECT_EQ(Get("alias.js"), "application/javascript; charset=utf-8");
  auto alias = rt_->OpenPackageFile("pkg-f", "alias.js");
  ASSERT_TRUE(alias);
  // The call succeeds and still has no descriptor. Callers must therefore test fd as well as the
  // result before reading, and have the path to fall back on.
  EXPECT_EQ(alias->fd, -1);
  EXPECT_EQ(alias->path, (folder_ / "alias.js").string());
  // Both names end in .js to get past the type check, which leaves the kind of file as the reason
  // for the refusal.
  for (std::string name : {"pipe.js", "dir.js"}) {
    auto opened = rt_->OpenPackageFile("pkg-f", name);
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(Refusal(opened.error()),
              "404 plugin_file_not_found 插件文件 \"" + name + "\" 不存在");
    EXPECT_EQ(Get(name), "404 plugin_file_not_found 插件文件 \"" + name + "\" 不存在");
  }
}

// Links on the way to a file are followed while they stay beneath the
// folder, and a folder reached through a link is served as it is.
TEST_F(PackageFilesTest, OpeningFollowsLinksThatStayBeneath) {
  // Here the link is a middle element and the last one is a regular file, so unlike alias.js the
  // open yields a descriptor.
  fs::create_directory_symlink("ui", folder_ / "sub");
  auto sub = rt_->OpenPackageFile("pkg-f", "sub/main.js");
  ASSERT_TRUE(sub);
  EXPECT_GE(sub->fd, 0);
  EXPECT_EQ(sub->size, 9);

  // Makes via/pkg-f a second route to the folder of pkg-f. The record for pkg-v is given that
  // route, and it can reuse the digest of folder_ because both lead to the same files.
  fs::create_directory_symlink(DataDir() / "plugins", dir_.path() / "via");
  RegistryRecord rec = RecordOf("pkg-v", ManifestDoc("pkg-v", "proto-v"), "package");
  rec.package_dir = (dir_.path() / "via" / "pkg-f").string();
  rec.package_sha256 = *protocol::HashPluginPackageDir(folder_.string());
  RegistryRecord own = RecordOf("pkg-f", ManifestDoc("pkg-f", "proto-f"), "package");
  own.package_dir = folder_.string();
  own.package_sha256 = rec.package_sha256;
  // The old runtime is gone before the records are seeded again. Assigning alone would build the
  // new runtime while the old one was still alive.
  rt_.reset();
  Seed({own, rec});
  rt_ = Open();
  ASSERT_TRUE(rt_);
  auto via = rt_->OpenPackageFile("pkg-v", "ui/main.js");
  ASSERT_TRUE(via);
  EXPECT_GE(via->fd, 0);
  // The answer keeps the route as recorded, through "via", and does not replace it with the link's
  // target.
  EXPECT_EQ(via->path, (dir_.path() / "via" / "pkg-f" / "ui" / "main.js").string());
  // Reaching the folder through a link does not loosen the check: a link inside it that leads out
  // is refused as before.
  auto leak = rt_->OpenPackageFile("pkg-v", "leak.js");
  ASSERT_FALSE(leak);
  EXPECT_EQ(Refusal(leak.error()), "400 plugin_file_path_invalid 插件文件软链接越界 \"leak.js\"");
}

// The plug-in lies only in the official folder and no record is seeded for it, so the file can be
// found only by way of places_.official_dir. SetUp has already opened a runtime without that
// setting, hence the second Open().
TEST_F(PackageFilesTest, AShippedPluginServesFilesBeforeItIsInstalled) {
  const fs::path shipped = OfficialDir() / "zolvex-plugin-pelvu";
  WritePackageFolder(shipped, "zolvex-plugin-pelvu", "pelvu-proto");
  WriteText(shipped / "ui.css", "a{}");
  places_.official_dir = [dir = OfficialDir()]() -> Result<fs::path> { return dir; };
  rt_.reset();
  rt_ = Open();
  ASSERT_TRUE(rt_);
  EXPECT_EQ(Get("ui.css", "zolvex-plugin-pelvu"), "text/css; charset=utf-8");
}

}  // namespace
}  // namespace zolvex::plugins
