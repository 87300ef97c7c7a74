/*
 * Tests path cleaning, metadata limits, the content hash, the choice of root in a ZIP, and the
 * stored form. Refusals are compared by their message through RefusalOf. Input archives with
 * unusual entries come from RawZip, while EncodeSkillArchive is checked by reading its output back
 * with the project's reader, with ArchiveFromZip and with the external programs unzip and zipinfo,
 * which the host must provide.
 */
#include "agents/skills/package.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/kernel/app_error.h"
#include "base/kernel/context.h"
#include "base/procrun/runner.h"
#include "base/testing/temp_dir.h"
#include "base/ziparchive/raw_zip_test_support.h"
#include "base/ziparchive/reader.h"

namespace zolvex::skills {
namespace {

using ziparchive::RawMember;
using ziparchive::RawZip;

// The name "demo" serves twice: it fills both name and technical_name, and the subdir cases below
// find the skill by it.
const char kSkill[] = "---\nname: demo\ndescription: A demo skill\n---\n# Demo\n";

// An error that carries no AppError is marked as such, so it cannot pass for an expected refusal
// and its text shows in the failure.
std::string Message(const Error& e) {
  const AppError* app = FindAppError(e);
  return app != nullptr ? app->message : "not an app error: " + e.Text();
}

// "accepted" equals none of the expected messages, so an unwanted success fails the comparison and
// is readable in the output.
template <typename T>
std::string RefusalOf(const Result<T>& r) {
  return r ? std::string("accepted") : Message(r.error());
}

// The fixed digests pin the hashed layout. The first input is "SKILL.md", a zero byte, "abc" and a
// zero byte, 13 bytes in all; another order or separator would fail here.
TEST(SkillPackageTest, ContentHashOfKnownMaps) {
  auto one = FinalizeSkillArchive({{"SKILL.md", "abc"}}, {.name = "n", .description = "d"});
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(one->content_hash, "e879d6da5911b568392565808735738b822789bd31dfe3d52e23c0fbdf67970e");
  // An empty file still adds its path and two zero bytes, 7 more hashed bytes, but nothing to
  // total_bytes.
  auto two =
      FinalizeSkillArchive({{"SKILL.md", "abc"}, {"a.txt", ""}}, {.name = "n", .description = "d"});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->content_hash, "df3945043ee9eabf09b6b1131b2d285af463b642d86169054de52d20e4303189");
  EXPECT_EQ(two->total_bytes, 3);
  // Only the name of the empty file differs from the map before.
  auto renamed =
      FinalizeSkillArchive({{"SKILL.md", "abc"}, {"b.txt", ""}}, {.name = "n", .description = "d"});
  EXPECT_NE(renamed->content_hash, two->content_hash);
}

TEST(SkillPackageTest, NormalizeSkillPath) {
  EXPECT_EQ(*NormalizeSkillPath(" a\\b/./c.txt "), "a/b/c.txt");
  EXPECT_EQ(*NormalizeSkillPath("a/../b"), "b");
  EXPECT_EQ(*NormalizeSkillPath("x/.git/y"), "x/.git/y");
  // The path is a std::string so that one case can hold a zero byte: it is built with the length
  // 3, since a plain literal would end after "a" and be accepted.
  struct Case {
    std::string path;
    const char* message;
  } cases[] = {
      {"a/../../b", "技能文件路径越界或包含禁止目录"},
      {"..", "技能文件路径越界或包含禁止目录"},
      {"a/..", "技能文件路径越界或包含禁止目录"},
      {".git/config", "技能文件路径越界或包含禁止目录"},
      {"", "技能文件路径无效"},
      {"/etc/passwd", "技能文件路径无效"},
      {std::string("a\0b", 3), "技能文件路径无效"},
      {std::string(1001, 'a'), "技能文件路径过长"},
  };
  for (const auto& c : cases) EXPECT_EQ(RefusalOf(NormalizeSkillPath(c.path)), c.message);
  // The other side of the limit: 1000 characters pass, 1001 are refused above.
  EXPECT_TRUE(NormalizeSkillPath(std::string(1000, 'a')));
}

TEST(SkillPackageTest, MarkdownPackagesAndTheirLimits) {
  auto a = ArchiveFromMarkdown(kSkill, "", "");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->metadata.name, "demo");
  EXPECT_EQ(a->metadata.technical_name, "demo");
  EXPECT_EQ(a->files.at("SKILL.md"), kSkill);
  EXPECT_EQ(RefusalOf(ArchiveFromMarkdown("", "n", "d")), "Markdown 文件为空、过大或不是 UTF-8");
  // The byte 0xff occurs nowhere in UTF-8.
  EXPECT_EQ(RefusalOf(ArchiveFromMarkdown("\xff", "n", "d")),
            "Markdown 文件为空、过大或不是 UTF-8");
  // Both fields are missing here, and the name is the one reported because it is checked first.
  EXPECT_EQ(RefusalOf(ArchiveFromMarkdown("plain text", "", "")),
            "SKILL.md 缺少 name，且无法从标题推断");
  // With a fallback name given, the check moves on to the description; a lone second-level heading
  // does not supply one.
  EXPECT_EQ(RefusalOf(ArchiveFromMarkdown("## only", "n", "")),
            "SKILL.md 缺少 description，且无法从正文推断");
  // A name passed as an argument is not shortened, so 81 characters fail and 80 pass.
  EXPECT_EQ(RefusalOf(ArchiveFromMarkdown("text", std::string(81, 'n'), "d")),
            "技能名称超过长度限制");
  EXPECT_TRUE(ArchiveFromMarkdown("text", std::string(80, 'n'), "d"));
  auto cut = ArchiveFromMarkdown("# " + std::string(81, 'n') + "\nbody\n", "", "");
  ASSERT_TRUE(cut);
  // A name read from the heading is cut instead: 79 letters and the ellipsis make exactly 80.
  EXPECT_EQ(cut->metadata.name, std::string(79, 'n') + "\u2026");
  auto versioned =
      ArchiveFromMarkdown("---\nversion: " + std::string(65, 'v') + "\n---\n# T\nb\n", "", "");
  // For the version the three dots come on top of the 64 characters kept.
  EXPECT_EQ(versioned->metadata.version, std::string(64, 'v') + "...");
  FileMap extra{{"SKILL.md", "replaced"}, {"scripts/run.py", "print(1)"}};
  auto with = ArchiveFromMarkdownWithFiles(kSkill, "", "", &extra);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->files.at("SKILL.md"), kSkill);
  // Two files, not three: the "replaced" text gave way to kSkill.
  EXPECT_EQ(with->files.size(), 2u);
}

// The first map adds up to exactly 209715200 bytes, 3 of them from "abc", and one more byte tips
// it over. Each call copies big, so the test needs several hundred MiB of memory.
TEST(SkillPackageTest, TotalSizeLimitIsExact) {
  SkillPackageMetadata m{.name = "n", .description = "d"};
  std::string big(static_cast<size_t>(kMaxSkillPackageBytes) - 3, 'x');
  EXPECT_TRUE(FinalizeSkillArchive({{"SKILL.md", "abc"}, {"big", big}}, m));
  big.push_back('x');
  EXPECT_EQ(RefusalOf(FinalizeSkillArchive({{"SKILL.md", "abc"}, {"big", big}}, m)),
            "技能包解压后不能超过 200MB");
}

// Takes a list rather than a FileMap, so a case can hold folder entries, uncleaned names and paths
// that collide after cleaning.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<RawMember> members;
  for (const auto& [name, data] : files) members.emplace_back(name, data);
  return RawZip(members);
}

std::vector<std::string> PathsOf(const SkillArchive& a) { return SortedSkillPaths(a.files); }

// Each case gives either the paths expected after rooting or a refusal; an empty refusal means the
// package must be accepted.
TEST(SkillPackageTest, ZipRootChoice) {
  using Paths = std::vector<std::string>;
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    // "Foo" finds the folder foo and "DEMO" the name in SKILL.md, both regardless of case. With
    // "demo" two skills match, and the root one wins because "S" sorts before "b" in byte order;
    // the folder b/ is then left out.
    std::string subdir;
    Paths paths;
    // "dir/" alone is refused as an empty package, because folder entries are skipped before
    // anything is collected.
    std::string refusal;
  } cases[] = {
      {{{"my-skill/SKILL.md", kSkill}, {"my-skill/scripts/run.py", "x"}},
       "",
       Paths{"SKILL.md", "scripts/run.py"},
       ""},
      {{{"a/b/SKILL.md", kSkill}, {"a/b/x.txt", "x"}}, "", Paths{"SKILL.md", "x.txt"}, ""},
      {{{"one/SKILL.md", kSkill}, {"two/SKILL.md", kSkill}},
       "",
       {},
       "技能包包含多个 SKILL.md，请指定单个技能目录"},
      {{{"SKILL.md", kSkill}, {"one/SKILL.md", kSkill}, {"two/SKILL.md", kSkill}},
       "",
       Paths{"SKILL.md", "one/SKILL.md", "two/SKILL.md"},
       ""},
      {{{"SKILL.md", kSkill},
        {"__MACOSX/._SKILL.md", "x"},
        {"docs/.DS_Store", "x"},
        {"docs/__MACOSX/x", "x"}},
       "",
       Paths{"SKILL.md", "docs/__MACOSX/x"},
       ""},
      {{{"a/b.txt", "1"}, {"a\\b.txt", "2"}, {"SKILL.md", kSkill}},
       "",
       {},
       "技能包包含重复文件路径"},
      {{{"a/../../b", "x"}}, "", {}, "技能文件路径越界或包含禁止目录"},
      {{{"docs/x.txt", "x"}}, "", {}, "技能包中缺少 SKILL.md"},
      {{{"dir/", ""}}, "", {}, "技能包为空"},
      {{{"repo-1/skills/foo/SKILL.md", kSkill},
        {"repo-1/skills/foo/a.txt", "x"},
        {"repo-1/README.md", "x"}},
       "skills/foo",
       Paths{"SKILL.md", "a.txt"},
       ""},
      {{{"repo-1/skills/foo/SKILL.md", kSkill}, {"repo-1/README.md", "x"}},
       "Foo",
       Paths{"SKILL.md"},
       ""},
      {{{"repo-1/skills/foo/SKILL.md", kSkill}, {"repo-1/README.md", "x"}},
       "DEMO",
       Paths{"SKILL.md"},
       ""},
      {{{"repo-1/SKILL.md", kSkill},
        {"repo-1/b/SKILL.md", kSkill},
        {"repo-1/b/x", "x"},
        {"repo-1/c.txt", "x"}},
       "demo",
       Paths{"SKILL.md", "c.txt"},
       ""},
      {{{"repo-1/SKILL.md", kSkill}}, "missing/dir", {}, "GitHub 子目录不存在或为空"},
  };
  for (const auto& c : cases) {
    auto a = ArchiveFromZip(Zip(c.files), c.subdir);
    if (c.refusal.empty()) {
      // Cases are labelled by their first path. A case that is wrongly refused ends the test here,
      // while a mismatch in paths lets the rest run.
      ASSERT_TRUE(a) << c.files.front().first << ": " << a.error().Text();
      EXPECT_EQ(PathsOf(*a), c.paths) << c.files.front().first;
    } else {
      EXPECT_EQ(RefusalOf(a), c.refusal) << c.files.front().first;
    }
  }
}

TEST(SkillPackageTest, ZipWithLinksOrBrokenBytesIsRefused) {
  EXPECT_EQ(
      RefusalOf(ArchiveFromZip(
          RawZip({RawMember("SKILL.md", kSkill), RawMember("l", "SKILL.md").Mode(0120777)}), "")),
      "技能包不能包含软链接或特殊文件");
  // 0010644 is a named pipe, refused by its type bits just as the link above.
  EXPECT_EQ(RefusalOf(ArchiveFromZip(RawZip({RawMember("p").Mode(0010644)}), "")),
            "技能包不能包含软链接或特殊文件");
  // Starts like a ZIP entry but has no central directory, so opening it fails.
  EXPECT_EQ(RefusalOf(ArchiveFromZip("PK\x03\x04 not really", "")), "ZIP 文件无法解析");
  auto bad_crc = ArchiveFromZip(RawZip({RawMember("SKILL.md", kSkill).Crc(1)}), "");
  ASSERT_FALSE(bad_crc);
  // The checksum error must stay reachable below the user-facing message that wraps it.
  EXPECT_TRUE(bad_crc.error().Is(ziparchive::kErrEntryChecksum)) << bad_crc.error().Text();
  // A folder made on Windows is skipped, not refused.
  auto dos = ArchiveFromZip(
      RawZip({RawMember("SKILL.md", kSkill), RawMember("docs").Foreign(0x0b14, 0x10)}), "");
  // "docs" has no trailing slash: 0x0b14 gives creator 11, and the attribute 0x10 alone marks it
  // as a folder.
  ASSERT_TRUE(dos) << dos.error().Text();
  EXPECT_EQ(dos->files.size(), 1u);
}

// A large entry that compression cannot shrink (media, random bytes) is
// written whole in the largest stored blocks instead of going through the
// compressor; a large one that compresses still does.
TEST(SkillPackageTest, LargeEntriesAreCompressedOnlyWhenTheyShrink) {
  std::string noise(3 << 20, '\0');
  // The fixed start value gives the same noise on each run. It must not be 0, since shifts and
  // xors would then yield only zeros.
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (char& c : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  std::string text;
  // The lines repeat after 977 numbers, so this text of about 3 MiB compresses well.
  for (int i = 0; text.size() < (3u << 20); ++i) text += "line " + std::to_string(i % 977) + "\n";
  FileMap files{{"SKILL.md", kSkill}, {"assets/noise.bin", noise}, {"assets/notes.txt", text}};
  auto one = EncodeSkillArchive(files);
  auto two = EncodeSkillArchive(files);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(*one, *two);
  auto reader = ziparchive::Reader::OpenBytes(*one);
  ASSERT_TRUE(reader) << reader.error().Text();
  for (const auto& e : (*reader)->entries()) {
    // Stored blocks are part of the Deflate format, so the method is 8 for the noise as well; only
    // the compressed size tells the two ways apart.
    EXPECT_EQ(e.method, 8) << e.name;
    // For 3145728 bytes the allowance is 314. Stored blocks hold at most 65535 bytes, so 49 of
    // them cost 245 bytes.
    if (e.name == "assets/noise.bin") {
      // Stored blocks of 64 KiB add 5 bytes each; the compressor's blocks
      // of 16 K symbols would add four times as many.
      EXPECT_LE(e.compressed_size, noise.size() + noise.size() / 10000) << e.name;
    } else if (e.name == "assets/notes.txt") {
      EXPECT_LT(e.compressed_size, text.size() / 4) << e.name;
    }
  }
  auto back = ArchiveFromZip(*one, "");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->files, files);
  testing::TempDir dir;
  auto path = dir.path() / "p.zip";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before unzip opens it.
  std::ofstream(path, std::ios::binary) << *one;
  procrun::Options unzip;
  unzip.program = "unzip";
  // -t unpacks each entry in memory and checks its checksum without writing files.
  unzip.args = {"-t", path.string()};
  auto test = procrun::Run(Context::Background(), unzip);
  ASSERT_TRUE(test);
  EXPECT_TRUE(test->Succeeded()) << test->out << test->err;
}

TEST(SkillPackageTest, StoredFormIsDeterministicAndReadable) {
  // Covers a name outside ASCII, content that compresses well, and an empty file.
  FileMap files{{"SKILL.md", kSkill}, {"scripts/运行.py", std::string(5000, 'y')}, {"e", ""}};
  auto one = EncodeSkillArchive(files);
  auto two = EncodeSkillArchive(files);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(*one, *two);
  auto reader = ziparchive::Reader::OpenBytes(*one);
  ASSERT_TRUE(reader) << reader.error().Text();
  const auto& es = (*reader)->entries();
  ASSERT_EQ(es.size(), 3u);
  EXPECT_EQ(es[0].name, "SKILL.md");
  // The map puts "e" second although it is listed last here, so the entries follow path order.
  EXPECT_EQ(es[2].name, "scripts/运行.py");
  // Bit 0x0800 declares a UTF-8 name. It is expected for the Chinese file name and not for the
  // plain ASCII one.
  EXPECT_EQ(es[2].flags & 0x0800, 0x0800);
  EXPECT_EQ(es[0].flags & 0x0800, 0);
  for (const auto& e : es) {
    // 0100600 is a regular file with mode 0600. The type bits matter on the way back, where KindOf
    // reads them.
    EXPECT_EQ(e.UnixMode(), 0100600u);
    EXPECT_EQ(e.method, 8);
  }
  auto back = ArchiveFromZip(*one, "");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->files, files);

  // Another ZIP reader agrees on every entry, its checksum and its time.
  testing::TempDir dir;
  auto path = dir.path() / "p.zip";
  std::ofstream(path, std::ios::binary) << *one;
  procrun::Options unzip;
  unzip.program = "unzip";
  unzip.args = {"-t", path.string()};
  auto test = procrun::Run(Context::Background(), unzip);
  ASSERT_TRUE(test);
  EXPECT_TRUE(test->Succeeded()) << test->out << test->err;
  procrun::Options zipinfo;
  zipinfo.program = "zipinfo";
  zipinfo.args = {"-T", path.string()};
  // A fixed zone keeps the printed time independent of the host's.
  zipinfo.env = {"TZ=UTC", "PATH=/usr/bin:/bin"};
  auto info = procrun::Run(Context::Background(), zipinfo);
  ASSERT_TRUE(info);
  EXPECT_NE(info->out.find("-rw-------"), std::string::npos) << info->out;
  // -T prints the time as digits, date before the dot and time of day after it.
  EXPECT_NE(info->out.find("19800101.000000"), std::string::npos) << info->out;
}

}  // namespace
}  // namespace zolvex::skills
