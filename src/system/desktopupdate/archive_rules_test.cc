// Member names, the link test, containment and the layouts an extracted
// tree must have, on trees the tests build in temporary folders.
#include "system/desktopupdate/archive_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/testing/temp_dir.h"
#include "system/desktopupdate/errors.h"

namespace zolvex::desktopupdate {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Among the refused names, "aux/x" has a device name as its folder, "a /b" a blank at the end of a
// segment, and "a/b/../" a ".." that remains after the final slash is cut.
TEST(ZipNameTest, OnlyNamesBelowTheDestination) {
  for (const char* bad :
       {"",     " ",   "/x",  "C:x", "a\\b",    "..",       "../x",  "a/./b", "a//b", "a./b",
        "a /b", "x?y", "a:b", "con", "Con.txt", "lpt1.log", "aux/x", "a/..",  "/",    "a/b/../"}) {
    auto r = SanitizeZipName(bad);
    ASSERT_FALSE(r) << "'" << bad << "' passed as '" << r->clean << "'";
    EXPECT_TRUE(r.error().SameAs(kErrInvalidArchive)) << bad;
    EXPECT_EQ(r.error().Text(), "更新包格式无效") << bad;
  }
  // Names close to the limits that must pass: COM0 and COM10 miss the reserved form of one digit
  // from 1 to 9, and "conx" merely begins like a device. "  a/b " also shows that outer blanks are
  // cut.
  struct Good {
    const char* name;
    const char* clean;
    bool folder;
  } good[] = {{"COM0", "COM0", false}, {"COM10", "COM10", false}, {"a/b.c", "a/b.c", false},
              {"a/", "a", true},       {"  a/b ", "a/b", false},  {"conx/y", "conx/y", false}};
  for (const Good& g : good) {
    auto r = SanitizeZipName(g.name);
    ASSERT_TRUE(r) << g.name;
    EXPECT_EQ(r->clean, g.clean);
    EXPECT_EQ(r->folder, g.folder) << g.name;
  }
}

TEST(ZipNameTest, LinksAreKnownByTheUnixFileType) {
  // Octal 0120000 is the Unix type of a link and 0100000 that of a regular file; both stand in the
  // upper 16 bits. 0x031e has the high byte 3, Unix.
  const uint32_t link = 0120777u << 16, file = 0100644u << 16;
  EXPECT_TRUE(IsZipSymlink(0x031e, link));
  EXPECT_FALSE(IsZipSymlink(0x031e, file));
  EXPECT_FALSE(IsZipSymlink(0x0014, link));  // made on another system: no Unix mode
}

// "/d/..x" is a child whose name merely starts with two dots, while "/d/../e" leaves the root once
// normalised. A relative path can't be related to an absolute root and counts as outside.
TEST(WithinRootTest, ComparesTheRelativePath) {
  EXPECT_TRUE(WithinRoot("/d", "/d"));
  EXPECT_TRUE(WithinRoot("/d", "/d/a/b"));
  EXPECT_TRUE(WithinRoot("/d", "/d/..x"));
  EXPECT_FALSE(WithinRoot("/d", "/d/../e"));
  EXPECT_FALSE(WithinRoot("/d", "/e"));
  EXPECT_FALSE(WithinRoot("/d/a", "/d"));
  EXPECT_FALSE(WithinRoot("/d", "e"));
}

// A complete Linux bundle below `root`.
void LinuxBundle(const fs::path& root) {
  const fs::path b = root / "Zolvex-linux";
  // The mode is set after writing because the one a new file gets from the stream depends on the
  // umask.
  auto file = [](const fs::path& p, mode_t mode) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    ::chmod(p.c_str(), mode);
  };
  file(b / "Zolvex", 0755);
  file(b / "cli" / "zolvex", 0755);
  file(b / "README.md", 0644);
  // The agent host as the build lays it: scripts for the system's Node.
  for (const char* f : {"server.mjs", "plugin-host.mjs", "sessions.mjs"}) {
    file(b / "agent-host" / f, 0644);
  }
  file(b / "plugin-packages" / "official.zolvex-plugin", 0644);
}

TEST(LinuxLayoutTest, CompleteBundlePasses) {
  TempDir dir;
  LinuxBundle(dir.path());
  // A folder among the plug-ins is skipped by the Linux rules, so it mustn't spoil the tree.
  fs::create_directories(dir.path() / "Zolvex-linux" / "plugin-packages" / "unpacked");
  EXPECT_TRUE(ValidateExtractedLayout(dir.path(), "linux-amd64"));
  EXPECT_TRUE(ValidateExtractedLayout(dir.path(), "freebsd-amd64").error().Is(kErrUnsupported));
}

TEST(LinuxLayoutTest, TheWindowModuleShipsBesideTheProgram) {
  TempDir dir;
  LinuxBundle(dir.path());
  // The plain bundle passes without this file, so the module is optional. It is allowed by its
  // exact name, as the refusal of the second library shows.
  std::ofstream(dir.path() / "Zolvex-linux" / "zolvex-window.so") << "module";
  EXPECT_TRUE(ValidateLinuxLayout(dir.path()));
  std::ofstream(dir.path() / "Zolvex-linux" / "zolvex-other.so") << "module";
  EXPECT_EQ(ValidateLinuxLayout(dir.path()).error().Text(), "更新包包含额外文件");
}

TEST(LinuxLayoutTest, CommandLineProgramIsMadeExecutable) {
  TempDir dir;
  LinuxBundle(dir.path());
  const fs::path cli = dir.path() / "Zolvex-linux" / "cli" / "zolvex";
  ::chmod(cli.c_str(), 0644);
  // Validation changes the tree here: it finds no execute bit on 0644 and sets the mode to 0644 |
  // 0755 = 0755.
  ASSERT_TRUE(ValidateLinuxLayout(dir.path()));
  struct stat st {};
  ASSERT_EQ(::stat(cli.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Each case starts from a fresh complete bundle and spoils one aspect of it, so the text can be
// traced to that change. Nested failures read as outer text, path and cause, joined by ": ".
TEST(LinuxLayoutTest, EachRuleHasItsText) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string text;
  } cases[] = {
      {"extra top-level file", [](const fs::path& r) { std::ofstream(r / "notes.txt") << "n"; },
       "更新包包含额外文件"},
      {"extra file in the bundle",
       [](const fs::path& r) { std::ofstream(r / "Zolvex-linux" / "notes.txt") << "n"; },
       "更新包包含额外文件"},
      {"no official plug-in",
       [](const fs::path& r) {
         fs::remove(r / "Zolvex-linux" / "plugin-packages" / "official.zolvex-plugin");
         // The upper-case ending doesn't count as a plug-in on Linux, but the file still lies in
         // an allowed folder; hence the text speaks of a missing plug-in and not of an extra file.
         std::ofstream(r / "Zolvex-linux" / "plugin-packages" / "other.ZOLVEX-PLUGIN") << "x";
       },
       "更新包缺少官方插件"},
      {"no program", [](const fs::path& r) { fs::remove(r / "Zolvex-linux" / "Zolvex"); },
       "更新包缺少可执行文件"},
      {"program is a link",
       [](const fs::path& r) {
         fs::remove(r / "Zolvex-linux" / "Zolvex");
         // The link is judged by itself, not by the program it points to.
         fs::create_symlink("/bin/true", r / "Zolvex-linux" / "Zolvex");
       },
       "更新包可执行文件无效"},
      {"agent host incomplete",
       [](const fs::path& r) { fs::remove(r / "Zolvex-linux" / "agent-host" / "server.mjs"); },
       "更新包内置助手资源不完整: server.mjs: 更新包缺少可执行文件"},
      {"plug-in host missing",
       [](const fs::path& r) { fs::remove(r / "Zolvex-linux" / "agent-host" / "plugin-host.mjs"); },
       "更新包内置助手资源不完整: plugin-host.mjs: 更新包缺少可执行文件"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    LinuxBundle(dir.path());
    c.change(dir.path());
    Status s = ValidateLinuxLayout(dir.path());
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Text(), c.text) << c.name;
  }
}

// Sets no modes because the Windows rules neither test nor change execute bits.
void WindowsTree(const fs::path& root) {
  auto file = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  };
  file(root / "Zolvex.exe");
  file(root / "cli" / "zolvex.exe");
  for (const char* f :
       {"server.mjs", "session-identity.mjs", "zadavu-turn.mjs", "request-budget.mjs",
        "package.json", "node_modules/@earendil-works/pi-coding-agent/package.json",
        "runtime/node.exe"}) {
    file(root / "agent-host" / f);
  }
  // The mixed-case ending passes because the Windows rules lower it before comparing.
  file(root / "plugin-packages" / "Official.Zolvex-Plugin");
}

TEST(WindowsLayoutTest, RulesOfTheProgramFolder) {
  {
    TempDir dir;
    WindowsTree(dir.path());
    // The unchanged tree must pass first, or the failures below would prove nothing about the
    // changes.
    EXPECT_TRUE(ValidateWindowsLayout(dir.path()));
  }
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string text;
  } cases[] = {
      {"notes.txt", [](const fs::path& r) { std::ofstream(r / "notes.txt") << "n"; },
       "更新包包含额外文件"},
      {"Cli folder", [](const fs::path& r) { fs::create_directory(r / "Cli"); },
       "更新包包含额外文件"},
      {"plug-in subfolder",
       [](const fs::path& r) { fs::create_directory(r / "plugin-packages" / "sub"); },
       "官方插件目录布局无效"},
      {"empty media-runtime", [](const fs::path& r) { fs::create_directory(r / "media-runtime"); },
       "更新包视频工具不完整: 更新包缺少可执行文件"},
      {"no program", [](const fs::path& r) { fs::remove(r / "Zolvex.exe"); },
       "更新包缺少 Zolvex.exe"},
      {"no cli", [](const fs::path& r) { fs::remove(r / "cli" / "zolvex.exe"); },
       "更新包缺少随包 zolvex CLI: 更新包缺少可执行文件"},
      {"no plug-in folder", [](const fs::path& r) { fs::remove_all(r / "plugin-packages"); },
       "更新包缺少 plugin-packages"},
  };
  // A new tree per case keeps the changes apart. On a file system that respects case, "Cli" is a
  // folder of its own beside "cli" and so extra; the empty media-runtime fails because a tool
  // folder that exists must be complete.
  for (const Case& c : cases) {
    TempDir dir;
    WindowsTree(dir.path());
    c.change(dir.path());
    Status s = ValidateWindowsLayout(dir.path());
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Text(), c.text) << c.name;
  }
}

TEST(DarwinLayoutTest, BundleAloneAtTheTop) {
  TempDir dir;
  const fs::path c = dir.path() / "Zolvex.app" / "Contents";
  // Files start as 0644, so the 0755 found on the main program further down was set by the
  // validation.
  auto file = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    ::chmod(p.c_str(), 0644);
  };
  file(c / "MacOS" / "Zolvex");
  file(c / "MacOS" / "cli" / "zolvex");
  for (const char* f :
       {"server.mjs", "session-identity.mjs", "zadavu-turn.mjs", "request-budget.mjs",
        "package.json", "node_modules/@earendil-works/pi-coding-agent/package.json",
        "runtime/bin/node"}) {
    file(c / "Resources" / "agent-host" / f);
  }
  ASSERT_TRUE(ValidateDarwinLayout(dir.path()));
  struct stat st {};
  ASSERT_EQ(::stat((c / "MacOS" / "Zolvex").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::ofstream(dir.path() / "notes.txt") << "n";
  EXPECT_EQ(ValidateDarwinLayout(dir.path()).error().Text(), "更新包包含额外文件");
  // notes.txt is still there, yet the media text comes first, since the search for extra files is
  // the last step.
  fs::create_directories(c / "Resources" / "agent-host" / "media-runtime");
  EXPECT_EQ(ValidateDarwinLayout(dir.path()).error().Text(),
            "更新包媒体检查工具不完整: 更新包缺少可执行文件");
}

}  // namespace
}  // namespace zolvex::desktopupdate
