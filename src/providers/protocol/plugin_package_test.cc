/*
 * Tests both package parsers against real inputs: archives built in memory with libarchive's
 * writer and package folders written under a temporary directory. Archive tests compare the log
 * text of each refusal, and some damage the zip bytes after building them to reach states the
 * writer would not produce. Folder tests rewrite package.json in one root between parses, so later
 * steps depend on files and links left by earlier ones. The last test pins the Chinese advice
 * given about how the "zolvex" object is written.
 */
#include "providers/protocol/plugin_package.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"

namespace zolvex::protocol {
namespace {

namespace fs = std::filesystem;

// With `dir` set, `data` is ignored and the entry is written with size 0.
struct Entry {
  std::string name;
  std::string data;
  bool dir = false;
};

// A zip archive made by libarchive's writer; `store` keeps the data
// uncompressed so a test can find and damage it.
std::string Zip(const std::vector<Entry>& entries, bool store = false) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (store) archive_write_set_format_option(a, "zip", "compression", "store");
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
        // The writer hands over output in pieces; returning the full count tells libarchive that
        // all of it was taken.
        static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // The size has to be known before the header is written, since the data follows it.
    archive_entry_set_size(entry, e.dir ? 0 : static_cast<la_int64_t>(e.data.size()));
    archive_write_header(a, entry);
    if (!e.dir) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The line break inside is deliberate cargo: the archive parser must hand this text back byte for
// byte.
const char* kManifest = R"({"apiVersion":"zolvex.plugin/v3","id":"plug","name":"Plug",
  "version":"1.0.0","contributes":{"skills":["s"]}})";

// Gives "ok" for an accepted archive, so an unexpected success shows up as a readable mismatch.
std::string PackageRefusal(std::string_view bytes) {
  auto p = ParsePluginPackage(bytes);
  return p ? std::string("ok") : p.error().Text();
}

// Creates missing parent folders and replaces an existing file, which lets a test change
// package.json between parses.
void Write(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << data;
}

TEST(PluginPackageTest, ArchiveLimitsAndPaths) {
  EXPECT_EQ(PackageRefusal(""), "plugin package must be between 1 and 50331648 bytes");
  // The trailing slash makes the name differ from its cleaned form, so the path check refuses it
  // before the entry's type is looked at.
  EXPECT_EQ(PackageRefusal(Zip({{"manifest.json", kManifest}, {"assets/", "", true}})),
            R"(invalid plugin package path "assets/")");
  EXPECT_EQ(PackageRefusal(Zip({{"manifest.json", kManifest}, {"ui/node_modules/a.js", "x"}})),
            R"(plugin package path "ui/node_modules/a.js" is outside the allowed package roots)");
  EXPECT_EQ(PackageRefusal(Zip({{"manifest.json", kManifest}, {".git/config", "x"}})),
            R"(plugin package path ".git/config" is outside the allowed package roots)");
  for (const char* refused : {"../x.js", "ui/../../x.js", "/abs.js", "ui//x.js"}) {
    EXPECT_TRUE(PackageRefusal(Zip({{"manifest.json", kManifest}, {refused, "x"}}))
                    .starts_with("invalid plugin package path"))
        << refused;
  }
  // The package's other files come along, whatever folder they are in.
  auto with_ui = ParsePluginPackage(
      Zip({{"manifest.json", kManifest}, {"ui/main.js", "js"}, {"Assets/a.png", "x"}}));
  ASSERT_TRUE(with_ui) << with_ui.error().Text();
  EXPECT_EQ(with_ui->files.at("ui/main.js"), "js");
  // The leading space is trimmed away before the duplicate check, so the second entry cannot pass
  // as another file or take the first one's place.
  EXPECT_EQ(PackageRefusal(Zip({{"manifest.json", kManifest}, {" manifest.json", "{}"}})),
            R"(duplicate plugin package file "manifest.json")");
  EXPECT_EQ(PackageRefusal(Zip({{"README.md", "x"}})), "plugin package must contain manifest.json");

  std::vector<Entry> big = {{"manifest.json", kManifest}};
  // Each file is exactly at the 16 MiB limit, so none is refused alone. Eight make 134217728
  // bytes, the whole allowance, and the manifest's own bytes push the sum over it at the eighth.
  // Runs of one letter compress well, which keeps the archive itself under 48 MiB.
  for (int i = 0; i < 9; ++i) {
    big.push_back({"assets/f" + std::to_string(i), std::string(kPluginPackageMaxFileBytes, 'z')});
  }
  EXPECT_EQ(PackageRefusal(Zip(big)), "plugin package files exceed 134217728 bytes in total");
}

TEST(PluginPackageTest, ReadsFilesAndChecksCrc) {
  std::string zip =
      Zip({{"manifest.json", kManifest}, {"assets/deep/a.txt", "hello-zolvex"}}, true);
  auto pkg = ParsePluginPackage(zip);
  ASSERT_TRUE(pkg) << pkg.error().Text();
  EXPECT_EQ(pkg->manifest.metadata.id, "plug");
  EXPECT_EQ(pkg->manifest_raw, kManifest);
  EXPECT_EQ(pkg->files.at("assets/deep/a.txt"), "hello-zolvex");
  EXPECT_EQ(pkg->files.size(), 2u);

  size_t at = zip.find("hello-zolvex");
  ASSERT_NE(at, std::string::npos);
  // One stored byte changes while every size stays true, so only the checksum can reveal it. This
  // works because `store` leaves the text findable in the zip.
  zip[at] = 'J';
  std::string text = PackageRefusal(zip);
  // Only the start of the message is pinned; what follows the colon is libarchive's wording.
  EXPECT_EQ(text.rfind(R"(read plugin package file "assets/deep/a.txt": )", 0), 0u) << text;
}

// Writes `size` into the uncompressed-size fields of the entry named `name`:
// its local header and its central directory record.
void PatchDeclaredSize(std::string& zip, std::string_view name, uint32_t size) {
  // Byte offsets from the start of a record: the uncompressed size, the name's length and the
  // name. They differ between the two kinds of header.
  struct Record {
    const char* sig;
    size_t size_at, name_len_at, name_at;
  };
  int patched = 0;
  for (Record r : {Record{"PK\x03\x04", 22, 26, 30}, Record{"PK\x01\x02", 24, 28, 46}}) {
    const std::string sig(r.sig, 4);
    for (size_t at = zip.find(sig); at != std::string::npos; at = zip.find(sig, at + 4)) {
      // Zip numbers are little-endian, so the low byte comes first; going through uint8_t keeps a
      // high byte from turning negative.
      size_t name_len = static_cast<uint8_t>(zip[at + r.name_len_at]) |
                        (static_cast<uint8_t>(zip[at + r.name_len_at + 1]) << 8);
      if (zip.compare(at + r.name_at, name_len, name) != 0) continue;
      for (int i = 0; i < 4; ++i) {
        // Writes the low byte first: 16777217 is 0x01000001 and becomes the bytes 01 00 00 01.
        zip[at + r.size_at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
      }
      ++patched;
      break;
    }
  }
  // One local header and one central record must have been found; otherwise the test would run on
  // an archive whose sizes still disagree.
  EXPECT_EQ(patched, 2) << name;
}

TEST(PluginPackageTest, DeclaredSizesAreNotTrusted) {
  std::string zip =
      Zip({{"manifest.json", kManifest}, {"assets/a.bin", std::string(64, 'q')}}, true);
  std::string larger = zip;
  // The entry really holds 64 bytes, so this refusal comes from the declared size alone.
  PatchDeclaredSize(larger, "assets/a.bin", kPluginPackageMaxFileBytes + 1);
  EXPECT_EQ(PackageRefusal(larger), R"(plugin package file "assets/a.bin" exceeds 16777216 bytes)");
  // A size that claims less than the entry holds never yields the entry as
  // if it were whole and checked.
  std::string smaller = zip;
  PatchDeclaredSize(smaller, "assets/a.bin", 8);
  auto pkg = ParsePluginPackage(smaller);
  // Either outcome passes: the archive is refused, or it parses with content other than the first
  // eight letters.
  if (pkg) {
    EXPECT_NE(pkg->files.at("assets/a.bin"), std::string(8, 'q'));
  }
}

TEST(PluginPackageDirTest, DefaultsLinksAndHash) {
  testing::TempDir tmp;
  fs::path root = tmp / "pkg";
  Write(root / "package.json",
        R"({"name":"@acme/tools","version":"2.0.0","author":{"name":" A "}})");
  fs::create_directories(root / "skills" / "one");
  Write(root / "README.md", "  Docs  ");
  auto pkg = ParsePluginPackageDir(root.string());
  ASSERT_TRUE(pkg) << pkg.error().Text();
  EXPECT_EQ(pkg->manifest.api_version, "zolvex.plugin/v3");
  // The scope's "@" and slash are reshaped for the id only; the name keeps the package's spelling.
  EXPECT_EQ(pkg->manifest.metadata.id, "acme-tools");
  EXPECT_EQ(pkg->manifest.metadata.name, "@acme/tools");
  EXPECT_EQ(pkg->manifest.metadata.vendor, "A");
  EXPECT_EQ(pkg->manifest.metadata.documentation, "Docs");
  // No "pi" list is given, so the existing "skills" folder is picked up as the default, relative
  // in the manifest and absolute in `skill_dirs`.
  EXPECT_EQ(pkg->manifest.contributes.skills, std::vector<std::string>{"skills"});
  EXPECT_EQ(pkg->skill_dirs, std::vector<std::string>{(root / "skills").string()});
  // SHA-256 gives 32 bytes, written as 64 hex digits.
  EXPECT_EQ(pkg->sha256.size(), 64u);

  // Links, node_modules and .git leave the hash alone; content changes it.
  std::string before = pkg->sha256;
  Write(root / "node_modules" / "x.js", "x");
  Write(root / ".git" / "HEAD", "x");
  fs::create_symlink(root / "README.md", root / "link.md");
  EXPECT_EQ(*HashPluginPackageDir(root.string()), before);
  Write(root / "README.md", "  Docs! ");
  EXPECT_NE(*HashPluginPackageDir(root.string()), before);

  // A README that is a link to a file outside is not shown.
  fs::path outside = tmp / "outside";
  Write(outside / "secret.txt", "secret");
  fs::remove(root / "README.md");
  fs::create_symlink(outside / "secret.txt", root / "README.md");
  auto linked = ParsePluginPackageDir(root.string());
  // A refused README only leaves the documentation blank; the package still parses.
  ASSERT_TRUE(linked) << linked.error().Text();
  EXPECT_EQ(linked->manifest.metadata.documentation, "");

  // A listed skill folder that is a link out of the package is refused.
  fs::remove_all(root / "skills");
  // The link leads to a real folder, so the existence test would accept it; only comparing the
  // resolved paths catches it.
  fs::create_symlink(outside, root / "skills");
  Write(root / "package.json", R"({"name":"tools","version":"1","pi":{"skills":["skills"]}})");
  auto escaped = ParsePluginPackageDir(root.string());
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().Text(),
            R"(invalid pi.skills path "skills": path "skills" escapes package root)");
  Write(root / "package.json",
        R"({"name":"tools","version":"1","pi":{"skills":["node_modules/s"]}})");
  // No such folder exists on disk. The message shows that the name is refused as text before
  // existence is checked.
  EXPECT_EQ(
      ParsePluginPackageDir(root.string()).error().Text(),
      R"(invalid pi.skills path "node_modules/s": path "node_modules/s" cannot reference node_modules)");
}

TEST(PluginPackageDirTest, ListedPathsClientAndManifestRaw) {
  testing::TempDir tmp;
  fs::path root = tmp / "pkg";
  Write(root / "ext" / "tool.js", "x");
  Write(root / "ui" / "main.js", "x");
  Write(root / "notes.txt", "x");
  fs::create_directories(root / "sk");
  Write(root / "package.json", R"({"name":"tools","version":"1.2.0","description":" D ",
      "pi":{"skills":["./sk"],"extensions":["ext/tool.js"]},
      "zolvex":{"displayName":"Tools","client":"ui/main.js",
        "contributes":{"zadavuNodes":[{"id":"n","renderer":"client"}],
          "providers":[{"id":"p","label":"P","capabilities":["image"],"scopes":["creation"],
            "create":{"method":"POST","path":"/v1/images"}}]}}})");
  // The added slash must not survive into `root_dir`, as the next checks show.
  auto pkg = ParsePluginPackageDir(root.string() + "/");
  ASSERT_TRUE(pkg) << pkg.error().Text();
  EXPECT_EQ(pkg->root_dir, root.string());
  EXPECT_EQ(pkg->package_name, "tools");
  EXPECT_EQ(pkg->manifest.metadata.name, "Tools");
  EXPECT_EQ(pkg->manifest.metadata.description, "D");
  // The listed "./sk" is stored without its prefix.
  EXPECT_EQ(pkg->manifest.contributes.skills, std::vector<std::string>{"sk"});
  EXPECT_EQ(pkg->extension_paths, std::vector<std::string>{(root / "ext" / "tool.js").string()});
  // The completed manifest is a document the loader takes as it is.
  auto again = UnmarshalManifest(pkg->manifest_raw);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->api_version, "zolvex.plugin/v3");
  EXPECT_EQ(again->metadata.id, "tools");

  struct C {
    const char* package_json;
    const char* want;
  };
  // Each case replaces package.json in the same root, so the files written above still exist.
  // "notes.txt" is there but is no folder, and "a/../sk" is refused as text although it would lead
  // to "sk".
  const C cases[] = {
      {R"({"name":"t","version":"1","pi":{"skills":["notes.txt"]}})",
       R"(pi.skills directory "notes.txt" does not exist)"},
      {R"({"name":"t","version":"1","pi":{"extensions":["gone.js"]}})",
       R"(pi.extensions path "gone.js" does not exist)"},
      {R"({"name":"t","version":"1","pi":{"skills":["a/../sk"]}})",
       R"(invalid pi.skills path "a/../sk": path "a/../sk" escapes package root)"},
      {R"({"name":"t","version":"1","zolvex":{"client":"ui/none.js","contributes":{"skills":["s"]}}})",
       R"(manifest.client "ui/none.js" is missing from package directory)"},
      {R"({"name":"t","version":"1","zolvex":[]})", "package.json zolvex must be an object"},
      {R"({"name":"t","version":"1","zolvex":{"author":{"name":"x"}}})", ""},
  };
  for (const C& c : cases) {
    Write(root / "package.json", c.package_json);
    auto r = ParsePluginPackageDir(root.string());
    ASSERT_FALSE(r) << c.package_json;
    // An empty `want` stands for an error whose inner text belongs to the manifest decoder, so
    // only the outer prefix is compared.
    if (*c.want != 0) {
      EXPECT_EQ(r.error().Text(), c.want);
    } else {
      EXPECT_EQ(r.error().Text().rfind("decode package.json zolvex manifest: ", 0), 0u)
          << r.error().Text();
    }
  }
  EXPECT_EQ(PackageIDFromName(" @scope/name "), "scope-name");
  EXPECT_EQ(PackageIDFromName("plain"), "plain");
  json::object target{{"a", 5}};
  // The outer dots are dropped, leaving a, b and c. The number 5 under "a" gives way to an object,
  // "b" is created, and "c" receives the value.
  SetMapPath(target, ".a.b.c.", json::value("v"));
  EXPECT_EQ(WriteJson(json::value(target)), R"({"a":{"b":{"c":"v"}}})");
}

TEST(PluginPackageDirTest, WritingCheck) {
  testing::TempDir tmp;
  Write(tmp / "package.json", R"({"name":"t","zolvex":{"id":"x","name":"T"}})");
  auto s = CheckPackageManifestWriting(tmp.path().string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "package.json 的 zolvex 写法需要修改：\n- zolvex.id：插件 ID 取自 package.json 的 "
            "name，删掉这一项");
  // "ID" is reported as unknown, unlike "id" above, so case matters for members inside the object.
  // The empty "slots" list is still reported, and of the two nodes only the one with "title" is.
  Write(tmp / "package.json", R"({"zolvex":{"ID":1,"configuration":{"fields":[{"key":"k"}]},
      "contributes":{"slots":[],"zadavuNodes":[{"id":"a"},{"title":"t"}]}}})");
  EXPECT_EQ(CheckPackageManifestWriting(tmp.path().string()).error().Text(),
            "package.json 的 zolvex 写法需要修改：\n"
            "- zolvex.ID：Zolvex 不认识这一项\n"
            "- zolvex.configuration.fields[0].key：字段名用 name\n"
            "- zolvex.contributes.slots：界面挂点在 client 代码里用 host.contribute 注册\n"
            "- zolvex.contributes.zadavuNodes[1].title：用 label（添加菜单里的名字）和 "
            "defaultTitle（新节点的标题）");
  // The outer key is found despite its capitals, and the advice still spells it "zolvex".
  Write(tmp / "package.json", R"({"name":"t","ZOLVEX":{"version":"1"}})");
  EXPECT_EQ(CheckPackageManifestWriting(tmp.path().string()).error().Text(),
            "package.json 的 zolvex 写法需要修改：\n- zolvex.version：版本取自 package.json 的 "
            "version，删掉这一项");
  Write(tmp / "package.json", R"({"zolvex":"text"})");
  // A "zolvex" that is no object passes this check; ParsePluginPackageDir is where it is refused.
  EXPECT_TRUE(CheckPackageManifestWriting(tmp.path().string()));
}

}  // namespace
}  // namespace zolvex::protocol
