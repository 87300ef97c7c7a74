/*
 * Tests the registry codec, its checks and its comparisons, and also the blob and file helpers of
 * plugin_files.h. The registry tests work on values in memory, mostly built with RecordOf and
 * ManifestDoc, while the tests that touch the disk each use their own temporary folder and look at
 * what is left there besides the returned result. Many error texts are compared literally, so a
 * change of wording in the code has to be made here too.
 */
#include "providers/plugins/registry_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/kernel/files.h"
#include "base/testing/temp_dir.h"
#include "providers/plugins/plugin_files.h"
#include "providers/plugins/plugins_test_support.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

// Maps success to "ok", so one table can hold passing and failing cases and a mismatch prints the
// actual message.
std::string Text(const Status& s) { return s ? "ok" : s.error().Text(); }

TEST(RegistryDecodeTest, RefusesDocumentsAboveThirtyTwoMebibytes) {
  // Two brackets and limit minus two spaces make an empty array of exactly the limit; the one
  // space added below tips it over.
  std::string exact = "[" + std::string(kRegistryMaxBytes - 2, ' ') + "]";
  ASSERT_EQ(exact.size(), 33554432u);
  auto ok = DecodeRegistryJSON(exact);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(ok->empty());
  auto big = DecodeRegistryJSON(exact + " ");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "插件 registry 超过大小限制");
}

TEST(RegistryDecodeTest, KeepsManifestBytesAndCompactsOnlyWhitespace) {
  const std::string manifest =
      "{ \"id\" : \"a\",\n  \"n\": 1.50e2, \"s\": \"x \\u0041 \\\" y\", \"l\": [ 1 , {} ] }";
  // Three traps for the raw scan: a "manifest" nested under an unknown key that must not replace
  // the record's own, a key spelled with an escape, and a null element that must still take up a
  // place.
  const std::string doc =
      "[ {\"id\":\"a\", \"manifest\": " + manifest +
      ", \"source\":\"uploaded\", \"unknown\": {\"manifest\": 3},"
      " \"skillDirs\": [\"s1\"], \"installedAt\": \"2026-01-02T03:04:05.123456789Z\"},"
      " {\"id\":\"b\", \"\\u006danifest\": [ ] }, null ]";
  auto records = DecodeRegistryJSON(doc);
  ASSERT_TRUE(records) << records.error().Text();
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].raw, manifest);
  EXPECT_EQ((*records)[0].skill_dirs, std::vector<std::string>{"s1"});
  EXPECT_EQ((*records)[1].raw, "[ ]");
  // The null element became an empty record rather than an error or a gap.
  EXPECT_EQ((*records)[2].raw, "");
  EXPECT_FALSE((*records)[0].updated_at);

  // The unknown key is gone, the empty optional keys are left out, and the unset updatedAt is
  // written as the zero time.
  std::string encoded = EncodeRegistryJSON({(*records)[0]});
  EXPECT_EQ(encoded,
            "[{\"id\":\"a\",\"manifest\":{\"id\":\"a\",\"n\":1.50e2,\"s\":\"x \\u0041 \\\" y\","
            "\"l\":[1,{}]},\"source\":\"uploaded\",\"skillDirs\":[\"s1\"],"
            "\"installedAt\":\"2026-01-02T03:04:05.123456789Z\","
            "\"updatedAt\":\"0001-01-01T00:00:00Z\"}]");
  auto again = DecodeRegistryJSON(encoded);
  ASSERT_TRUE(again);
  // All nine fraction digits have to survive the round trip for these to be equal.
  EXPECT_EQ((*again)[0].installed_at, (*records)[0].installed_at);
  EXPECT_FALSE((*again)[0].updated_at);

  auto none = DecodeRegistryJSON("null");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto bad = DecodeRegistryJSON("[{\"id\":");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("读取插件 registry 失败：")) << bad.error().Text();
}

TEST(RegistryValidateTest, ChecksRecordsInOrder) {
  const std::string ok = ManifestDoc("a", "pa");
  // Upper case on purpose: it is accepted as a digest, and the cases below use it to show that the
  // path must match it exactly.
  const std::string digest(64, 'A');
  struct Case {
    std::vector<RegistryRecord> records;
    std::string want;
  };
  // Starts from a fresh passing record for each case and changes it, so the failure can only come
  // from that change.
  auto with = [&](auto change) {
    RegistryRecord r = RecordOf("a", ok);
    change(r);
    return r;
  };
  const Case cases[] = {
      {{RecordOf(" ", ok)}, "插件 registry 记录缺少 ID"},
      {{RecordOf("a", ok), RecordOf(" a ", ok)}, "插件 registry 记录 ID \"a\" 重复"},
      {{RecordOf("a", "")}, "插件 a 缺少清单"},
      {{RecordOf("a", "{")}, "插件 a 清单不是合法 JSON"},
      {{RecordOf("a", R"({"id":5})")}, ""},  // decode failure, checked by prefix
      {{RecordOf("a", R"({"id":" "})")}, "plugin a has no metadata id"},
      {{RecordOf("a", ManifestDoc("b", "pb"))}, "插件 a 清单 ID 与记录 ID 不一致"},
      {{RecordOf("a", ok, " ")}, "插件 a：缺少来源"},
      {{RecordOf("a", ok, "Uploaded")}, "插件 a：未知来源 \"Uploaded\""},
      {{with([](RegistryRecord& r) { r.file_name = "../x"; })}, "插件 a：文件名无效"},
      {{with([](RegistryRecord& r) { r.package_path = "C:x"; })}, "插件 a：路径无效"},
      {{with([](RegistryRecord& r) { r.package_path = "x.zolvex-plugin"; })}, "ok"},
      {{with([&](RegistryRecord& r) {
         // "x" is a valid base name, so the check gets past the path and fails on the digest.
         r.package_path = "x";
         r.package_sha256 = "zz";
       })},
       "插件 a：包哈希无效"},
      {{with([&](RegistryRecord& r) {
         // The same digest apart from letter case, which still counts as a mismatch.
         r.package_path = std::string(64, 'a') + ".zolvex-plugin";
         r.package_sha256 = digest;
       })},
       "插件 a：包路径与哈希不一致"},
      {{with([&](RegistryRecord& r) {
         r.package_path = digest + ".zolvex-plugin";
         r.package_sha256 = digest;
       })},
       "ok"},
  };
  for (const Case& c : cases) {
    std::string got = Text(ValidateAuthorityRecords(c.records));
    if (c.want.empty()) {
      EXPECT_TRUE(got.starts_with("decode plugin a: ")) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(RegistryValidateTest, BaseNames) {
  // The NUL case is built with an explicit length; from a plain literal the view would stop at "a"
  // and be a valid name. "a:b" is refused as a drive form.
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "", ".", "..", "a/b", "a\\b", "C:x", "c:", "a:b", std::string_view("a\0b", 3)}) {
    EXPECT_EQ(Text(ValidateRecordBaseName(bad)), "路径无效") << bad;
  }
  // Near misses that must pass: three dots are neither "." nor "..", and a colon matters only in
  // second place after a letter.
  for (std::string_view good : std::initializer_list<std::string_view>{"a.zolvex-plugin", "...",
                                                                       "ab:c", "1:x", "名字.zip"}) {
    EXPECT_EQ(Text(ValidateRecordBaseName(good)), "ok") << good;
  }
}

TEST(RegistryCompareTest, IgnoresArchiveDigestPresetAndTimes) {
  RegistryRecord a = RecordOf("a", ManifestDoc("a", "pa"));
  RegistryRecord b = a;
  b.archive_sha256 = "x";
  b.partner_preset_id = "p";
  b.installed_at = TimePoint{};
  EXPECT_FALSE(RegistryRecordContentChanged(a, b));
  RegistryRecord spaced = a;
  // One trailing space leaves the JSON's meaning alone but changes the bytes, and the bytes are
  // what is compared.
  spaced.raw += " ";
  EXPECT_TRUE(RegistryRecordContentChanged(a, spaced));
  RegistryRecord dirs = a;
  dirs.skill_dirs = {"s"};
  EXPECT_TRUE(RegistryRecordContentChanged(a, dirs));

  RegistryRecord c = RecordOf("c", ManifestDoc("c", "pc"));
  // The order is swapped and b differs from a only in ignored fields, so the lists are equal.
  EXPECT_TRUE(RegistryContentEqual({a, c}, {c, b}));
  EXPECT_FALSE(RegistryContentEqual({a, c}, {c}));
  // The lengths agree here, so the result rests on `spaced` finding no match.
  EXPECT_FALSE(RegistryContentEqual({a, c}, {c, spaced}));
}

TEST(PluginFilesTest, BlobsAreStoredOnceUnderTheirDigest) {
  testing::TempDir dir;
  const std::string data = "package bytes";
  // A well-formed blob name that is not the digest of the data. The call must fail before any file
  // appears under it.
  const fs::path wrong = dir.path() / (std::string(64, '0') + ".zolvex-plugin");
  auto refused = EnsurePluginBlob(wrong, data);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "插件包路径与内容哈希不一致");
  EXPECT_FALSE(fs::exists(wrong));

  const fs::path path = dir.path() / (PluginHash(data) + ".zolvex-plugin");
  auto created = EnsurePluginBlob(path, data);
  ASSERT_TRUE(created) << created.error().Text();
  // The value tells whether this call wrote the file: true the first time, false when the same
  // blob is already there.
  EXPECT_TRUE(*created);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Exact permission bits: read and write for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = EnsurePluginBlob(path, data);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // Changes the content under a correct name. The helper must report the clash and leave the bytes
  // alone rather than overwrite them.
  ASSERT_TRUE(WriteFileAtomic(path, "tampered"));
  auto clash = EnsurePluginBlob(path, data);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().Text(), "插件包 " + path.string() + " 已存在但内容与哈希不一致");
  EXPECT_EQ(*ReadFile(path), "tampered");
  // No temporary file outlives a write.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(PluginFilesTest, FailedWriteLeavesTargetAndNoTemporaryFile) {
  testing::TempDir dir;
  // The parent folder does not exist, and the write fails instead of creating it.
  EXPECT_FALSE(WritePluginFile(dir.path() / "missing" / "f", "x"));
  const fs::path target = dir.path() / "f";
  ASSERT_TRUE(WritePluginFile(target, "old"));
  // A folder in place of the target makes the rename fail.
  const fs::path folder = dir.path() / "d";
  // The inner folder makes the target non-empty, and its survival shows that the failed write
  // removed nothing.
  fs::create_directories(folder / "inner");
  EXPECT_FALSE(WritePluginFile(folder, "new"));
  EXPECT_TRUE(fs::is_directory(folder / "inner"));
  EXPECT_EQ(*ReadFile(target), "old");
  // Looks for leftovers by the ".plugin-" name prefix after both failed writes.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".plugin-")) << e.path();
  }
}

TEST(PluginFilesTest, ReadsOnlyBeneathTheFolder) {
  testing::TempDir dir;
  // Lies one level above the folder being read, so only the link or a ".." step could reach it.
  ASSERT_TRUE(WritePluginFile(dir.path() / "outside", "secret"));
  fs::create_directories(dir.path() / "blobs");
  fs::create_symlink(dir.path() / "outside", dir.path() / "blobs" / "link");
  EXPECT_FALSE(ReadBeneath(dir.path() / "blobs", "link"));
  EXPECT_FALSE(ReadBeneath(dir.path() / "blobs", "../outside"));
  auto missing = ReadBeneath(dir.path() / "blobs", "none");
  ASSERT_FALSE(missing);
  // The errno must survive in the error, so a caller can tell a missing file from other failures.
  EXPECT_TRUE(missing.error().HasErrno(ENOENT));
}

TEST(PluginFilesTest, ContentAddressedNames) {
  const std::string hex(64, 'a');
  EXPECT_TRUE(IsContentAddressedBlob(hex + ".zolvex-plugin"));
  // Stricter than ValidateRecordPackageIdentity, which accepts upper-case digits.
  EXPECT_FALSE(IsContentAddressedBlob(std::string(64, 'A') + ".zolvex-plugin"));
  EXPECT_FALSE(IsContentAddressedBlob(hex + ".ZOLVEX-PLUGIN"));
  EXPECT_FALSE(IsContentAddressedBlob(hex.substr(1) + ".zolvex-plugin"));
  EXPECT_FALSE(IsContentAddressedBlob(std::string(63, 'a') + "g.zolvex-plugin"));
  // Outer spaces are trimmed and the last path part is taken; the next line shows that a backslash
  // separates parts as well.
  EXPECT_EQ(BlobName(" dir/x.zip "), "x.zip");
  EXPECT_EQ(BlobName("a\\b"), "b");
  for (std::string_view none : std::initializer_list<std::string_view>{"", " ", ".", "/"})
    EXPECT_EQ(BlobName(none), "") << none;
}

}  // namespace
}  // namespace zolvex::plugins
