// Unpacking update archives the tests write byte by byte: refused names,
// repeated paths, links, counts, lying sizes and modes, and what reaches
// the disk before a refusal.
#include "system/desktopupdate/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/kernel/files.h"
#include "base/testing/temp_dir.h"
#include "base/ziparchive/raw_zip_test_support.h"
#include "system/desktopupdate/archive_rules.h"
#include "system/desktopupdate/errors.h"

namespace zolvex::desktopupdate {
namespace {

namespace fs = std::filesystem;
using ziparchive::RawMember;
using ziparchive::RawZip;

// Each Archive call raises n_, and Out() names the folder for the newest archive: the first
// archive is update0.zip and unpacks into out1. Calling Out() again after an extraction therefore
// gives the same folder until another archive is written.
class ExtractTest : public ::testing::Test {
 protected:
  fs::path Archive(const std::vector<RawMember>& members) {
    fs::path p = dir_.path() / ("update" + std::to_string(n_++) + ".zip");
    std::ofstream(p, std::ios::binary) << RawZip(members);
    return p;
  }
  fs::path Out() { return dir_.path() / ("out" + std::to_string(n_)); }
  Status Extract(const std::vector<RawMember>& members, const ArchiveLimits& limits = {},
                 const ExtractProgress& progress = nullptr) {
    // The archive is written in its own statement because Out() depends on the n_ it raises, and
    // the order in which call arguments are evaluated is not fixed.
    fs::path a = Archive(members);
    return ExtractSecureZipWithProgress(Context::Background(), a, Out(), limits, progress);
  }
  // The 07777 mask keeps the set-id and sticky bits, so a leftover one would make a comparison
  // fail. lstat reports on the entry itself, not on a link's target.
  static uint32_t Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  testing::TempDir dir_;
  int n_ = 0;
};

TEST_F(ExtractTest, UnpacksFilesAndFoldersWithProgress) {
  std::vector<std::pair<int64_t, int64_t>> seen;
  // Larger than the 65536-byte copy buffer, so the file needs at least five rounds of the copy
  // loop.
  const std::string big(300000, 'b');
  // The cli folder is not listed, so it has to be made as a parent. The last name has spaces
  // around it, which must be trimmed before its closing slash can be seen.
  auto ok = Extract({RawMember("Zolvex-linux/"), RawMember("Zolvex-linux/cli/zolvex", "x"),
                     RawMember("Zolvex-linux/big.bin", big).Stored(),
                     RawMember("  Zolvex-linux/empty/  ").Mode(040755)},
                    {}, [&](int64_t d, int64_t t) { seen.emplace_back(d, t); });
  ASSERT_TRUE(ok) << ok.error().Text();
  const fs::path out = Out();
  EXPECT_EQ(*ReadFile(out / "Zolvex-linux/cli/zolvex"), "x");
  EXPECT_EQ(*ReadFile(out / "Zolvex-linux/big.bin"), big);
  EXPECT_TRUE(fs::is_directory(out / "Zolvex-linux/empty"));
  EXPECT_EQ(Mode(out), 0700u);
  EXPECT_EQ(Mode(out / "Zolvex-linux/cli"), 0755u);
  // Four members but two files: the opening report is {0, 2}, and the listed folders add no step.
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{0, 2}, {1, 2}, {2, 2}}));
}

TEST_F(ExtractTest, RefusedNamesAreInvalidAndOthersPass) {
  // The good member stands ahead of the bad one, so writing while still checking would leave
  // ok.txt on disk.
  for (const char* bad : {"/x", "C:x", "a\\b", "..", "../x", "a/./b", "a//b", "a./b", "a /b", "x?y",
                          "con", "Con.txt", "lpt1.log"}) {
    Status s = Extract({RawMember("ok.txt", "1"), RawMember(bad, "2")});
    ASSERT_FALSE(s) << bad;
    EXPECT_TRUE(s.error().Is(kErrInvalidArchive)) << bad << ": " << s.error().Text();
    EXPECT_TRUE(s.error().Text().starts_with("更新包格式无效")) << s.error().Text();
    EXPECT_FALSE(fs::exists(Out() / "ok.txt")) << bad;  // planned before writing
  }
  // Near misses of the refused names: COM0 and COM10 are not treated as reserved devices, and a
  // single closing slash just marks a folder.
  for (const char* good : {"COM0", "COM10", "a/", "a/b.c"}) {
    Status s = Extract({RawMember(good, std::string(good).ends_with("/") ? "" : "z")});
    EXPECT_TRUE(s) << good << ": " << s.error().Text();
  }
}

TEST_F(ExtractTest, RepeatedPathsAndLinksAreRefusedBeforeAnyWrite) {
  struct Case {
    const char* name;
    std::vector<RawMember> members;
    const char* text;
  };
  // Each case opens with a harmless member whose absence later shows that nothing was written. The
  // second case pairs a file "a" with a folder "a/", which clean to the same path. In the third,
  // 0120777 carries the Unix link type.
  std::vector<Case> cases = {
      {"case",
       {RawMember("first", "1"), RawMember("App/a.txt", "1"), RawMember("app/A.TXT", "2")},
       kDuplicatePathText},
      {"file and folder",
       {RawMember("first", "1"), RawMember("a", "1"), RawMember("a/")},
       kDuplicatePathText},
      {"unix link",
       {RawMember("first", "1"), RawMember("lib", "/etc").Mode(0120777)},
       kSymlinkText},
  };
  for (const Case& c : cases) {
    Status s = Extract(c.members);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Text(), c.text) << c.name;
    EXPECT_FALSE(fs::exists(Out() / "first")) << c.name;
  }
  // The same type bits from a system that is not Unix are no link.
  EXPECT_TRUE(Extract({RawMember("lib", "x").Foreign(0x0014, 0xA1FF0000u)}));
}

// Covers the count, the size of one file and the sum of sizes. The closing extraction passes 5000
// bytes despite per_file = 1, because members = 0 replaces the whole set of limits.
TEST_F(ExtractTest, CountsAndSizesStayWithinTheLimits) {
  std::vector<RawMember> many;
  // The loop includes 50000 itself, which gives 50001 members, one over the default limit.
  for (int i = 0; i <= 50000; ++i) many.push_back(RawMember("f" + std::to_string(i)).Stored());
  Status s = Extract(many);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrInvalidArchive)) << s.error().Text();
  // The count is checked before PrepareDestination runs, so not even the folder exists.
  EXPECT_FALSE(fs::exists(Out()));

  s = Extract({});
  EXPECT_TRUE(!s && s.error().Is(kErrInvalidArchive));

  // 101 bytes break the limit for one file; 100 and 60 each pass it but sum to 160, over the 150
  // in total.
  ArchiveLimits small{.members = 10, .per_file = 100, .total = 150};
  s = Extract({RawMember("a", std::string(101, 'a'))}, small);
  EXPECT_TRUE(!s && s.error().Is(kErrInvalidArchive));
  s = Extract({RawMember("a", std::string(100, 'a')), RawMember("b", std::string(60, 'b'))}, small);
  EXPECT_TRUE(!s && s.error().Is(kErrInvalidArchive));
  EXPECT_FALSE(fs::exists(Out() / "a"));
  // A limit of members of 0 means the defaults.
  EXPECT_TRUE(Extract({RawMember("a", std::string(5000, 'a'))}, {.members = 0, .per_file = 1}));
}

TEST_F(ExtractTest, BytesMustBeWhatTheMemberDeclared) {
  struct Case {
    const char* name;
    RawMember member;
  };
  // The first two cases declare 10 bytes and hold 5000 or 3; the third has the right size but a
  // wrong checksum.
  std::vector<Case> cases = {
      {"inflates to more", RawMember("a", std::string(5000, 'a')).Declared(10)},
      {"inflates to less", RawMember("a", "abc").Declared(10)},
      {"checksum", RawMember("a", "abc").Crc(1)},
  };
  for (const Case& c : cases) {
    Status s = Extract({c.member});
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().Is(kErrInvalidArchive)) << c.name << ": " << s.error().Text();
    // A refused file may be missing or partly written, as extraction does not clean up after
    // itself. What is there must not exceed the declared 10 bytes.
    auto written = ReadFile(Out() / "a");
    if (written) {
      EXPECT_LE(written->size(), 10u) << c.name;
    }
  }
}

TEST_F(ExtractTest, ModesAreMaskedToOwnerWrites) {
  ASSERT_TRUE(
      Extract({RawMember("setuid", "x").Mode(0104777), RawMember("plain", "x"),
               RawMember("none", "x").Mode(0100000), RawMember("dos", "x").Foreign(0x0014, 0x20)}));
  // 0104777 & 0755 gives 0755, which drops the set-id bit along with the group and other write
  // bits.
  EXPECT_EQ(Mode(Out() / "setuid"), 0755u);
  EXPECT_EQ(Mode(Out() / "plain"), 0644u);
  // 0100000 has no permission bits at all and takes the 0644 fallback.
  EXPECT_EQ(Mode(Out() / "none"), 0644u);
  EXPECT_EQ(Mode(Out() / "dos"), 0644u);
}

TEST_F(ExtractTest, NeverWritesThroughWhatIsAlreadyThere) {
  const fs::path out = dir_.path() / "existing";
  fs::create_directories(out);
  // The link leads back to the test's own folder, so a write through "sub" would show up as x
  // beside the archives.
  fs::create_directory_symlink(dir_.path(), out / "sub");
  auto into = [&](const std::vector<RawMember>& members) {
    return ExtractSecureZipWithProgress(Context::Background(), Archive(members), out, {}, nullptr);
  };
  // MakeFolders meets "sub" as a parent and refuses it before the file is created.
  Status s = into({RawMember("sub/x", "1")});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), kSymlinkText);
  EXPECT_FALSE(fs::exists(dir_.path() / "x"));

  std::ofstream(out / "taken") << "old";
  EXPECT_FALSE(into({RawMember("taken", "new")}));
  // The link still in the folder would make the final walk fail too, so the unchanged content is
  // what shows that the existing file was not opened for writing.
  EXPECT_EQ(*ReadFile(out / "taken"), "old");
}

TEST_F(ExtractTest, CancelledContextStopsTheExtraction) {
  Context ctx = Context::Background().WithCancel();
  int calls = 0;
  fs::path a = Archive({RawMember("a", "1"), RawMember("b", "2"), RawMember("c", "3")});
  Status s = ExtractSecureZipWithProgress(ctx, a, Out(), {}, [&](int64_t done, int64_t) {
    ++calls;
    // Cancelling in the report for the first file lets "a" finish; the check at the top of the
    // next round then stops before "b" is created.
    if (done == 1) ctx.Cancel();
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrCanceled)) << s.error().Text();
  EXPECT_TRUE(fs::exists(Out() / "a"));
  EXPECT_FALSE(fs::exists(Out() / "b"));
}

// Archives with bytes changed here and there: each run ends in a tree or a
// clear error, never a crash, and never more bytes than were declared.
TEST_F(ExtractTest, ChangedArchivesOnlyEverFail) {
  const std::string good =
      RawZip({RawMember("Zolvex-linux/"), RawMember("Zolvex-linux/Zolvex", std::string(3000, 'p')),
              RawMember("Zolvex-linux/cli/zolvex", "cli").Stored().Mode(0100755),
              RawMember("Zolvex-linux/README.md", "read me")});
  // A fixed nonzero seed for a xorshift generator, so each run tries the same 400 archives. A
  // state of zero would stay zero.
  uint32_t x = 2463534242u;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  int failures = 0;
  for (int round = 0; round < 400; ++round) {
    std::string bytes = good;
    const int changes = 1 + static_cast<int>(next() % 4);
    for (int c = 0; c < changes; ++c) {
      // The right side of an assignment is evaluated first, so the new byte is drawn before its
      // position. The drawn byte may equal the old one, so a change can have no effect.
      bytes[next() % bytes.size()] = static_cast<char>(next() & 0xff);
    }
    const fs::path a = dir_.path() / "changed.zip";
    const fs::path out = dir_.path() / ("changed-" + std::to_string(round));
    std::ofstream(a, std::ios::binary | std::ios::trunc) << bytes;
    Status s = ExtractSecureZipWithProgress(Context::Background(), a, out, {}, nullptr);
    if (!s) {
      ++failures;
      EXPECT_FALSE(s.error().Text().empty());
    }
    std::error_code ec;
    // The folder may not exist when the archive was refused early; ec is then set and the loop is
    // skipped.
    for (auto it = fs::recursive_directory_iterator(out, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      EXPECT_FALSE(it->is_symlink()) << it->path();
      if (it->is_regular_file()) {
        // 3000 bytes is the size of the largest member in the unchanged archive.
        EXPECT_LE(it->file_size(), 3000u) << it->path();
      }
    }
    fs::remove_all(out, ec);
  }
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace zolvex::desktopupdate
