// Binary patches built by the test: what a good patch produces, each way a
// header, a stream or a control entry can be wrong, and a bounded mutation
// loop that must only ever produce a result or a format error.
#include "system/desktopupdate/delta_patch.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>

#include "system/desktopupdate/delta_test_support.h"
#include "system/desktopupdate/errors.h"

namespace zolvex::desktopupdate {
namespace {

// Turns success into "ok", so a comparison with an expected error text fails readably instead of
// asking a good result for its error.
std::string Text(const Result<std::string>& r) { return r ? "ok" : r.error().Text(); }

// Traced: 0x90 + 0x80 = 0x110 is stored as 0x10, 0x10 + 0x01 gives 0x11, then "xyz" is copied. The
// seek of 1 moves the base position from 2 to 3, where 0x20 + 0x05 gives 0x25.
TEST(BinaryPatchTest, AddsDiffBytesModulo256AndCopiesExtraBytes) {
  TestPatch p;
  p.controls = {{2, 3, 1}, {1, 0, 0}};
  p.diff = std::string("\x80\x01", 2) + "\x05";
  p.extra = "xyz";
  // base: 0x90 0x10 [skip 1] 0x20
  std::string base("\x90\x10\x77\x20", 4);
  auto r = ApplyBinaryPatch(base, p.Build());
  ASSERT_TRUE(r) << Text(r);
  EXPECT_EQ(*r, std::string("\x10\x11xyz\x25", 6));

  // No controls and a new size of 0: no block is read, so EndsCleanly alone has to run the stream
  // to its end.
  TestPatch empty;
  auto none = ApplyBinaryPatch("anything", empty.Build());
  ASSERT_TRUE(none) << Text(none);
  EXPECT_EQ(*none, "");
}

TEST(BinaryPatchTest, BrokenPatchesFailWithTheirDetail) {
  std::string base(64, 'b');
  // Starts each time from a valid patch for a 6-byte file, 4 diff bytes and 2 extra bytes, so the
  // refusal comes from the one change. A count of 8 is the first above 6 + 1, and -6 read as
  // unsigned is far above the size limit.
  auto with = [](auto change) {
    TestPatch p;
    p.controls = {{4, 2, 0}};
    p.diff = std::string(4, '\x01');
    p.extra = "ee";
    change(p);
    return p.Build();
  };
  std::string good = with([](TestPatch&) {});
  std::string other_magic = good;
  other_magic[7] = '2';
  struct Case {
    std::string name, patch, detail;
  } cases[] = {
      {"23 bytes", good.substr(0, 23), "invalid binary patch header"},
      {"other magic", other_magic, "invalid binary patch header"},
      {"new size 1073741825", with([](TestPatch& p) { p.new_size = 1073741825; }),
       "binary patch header exceeds limits"},
      {"negative new size", with([](TestPatch& p) { p.new_size = uint64_t(-6); }),
       "binary patch header exceeds limits"},
      {"count above new size + 1", with([](TestPatch& p) { p.count = 8; }),
       "binary patch header exceeds limits"},
      {"fewer controls than counted", with([](TestPatch& p) {
         // Three entries need 48 bytes of control data, but only one entry of 16 is there.
         p.count = 3;
         p.diff.clear();
         p.extra.clear();
       }),
       "truncated patch control stream"},
      {"lengths over the new size", with([](TestPatch& p) { p.new_size = 5; }),
       "patch control lengths exceed target size"},
      {"lengths under the new size", with([](TestPatch& p) { p.new_size = 7; }),
       "patch control lengths do not match target size"},
      {"short diff", with([](TestPatch& p) {
         // The control asks for 4 diff bytes and finds 1. The blocks have no borders, so extra
         // bytes left in place would be read as diff bytes.
         p.diff = "x";
         p.extra.clear();
       }),
       "truncated patch diff stream"},
      {"short extra", with([](TestPatch& p) { p.extra = "e"; }), "truncated patch extra stream"},
      {"one byte after the stream", with([](TestPatch& p) { p.after_stream = "!"; }),
       "unexpected trailing bytes in binary patch"},
      {"data after the extra block", with([](TestPatch& p) { p.after_blocks = "!"; }),
       "unexpected trailing bytes in binary patch"},
      {"stream cut before its end", good.substr(0, good.size() - 1),
       "unexpected trailing bytes in binary patch"},
      {"add past the base", with([](TestPatch& p) {
         // The first entry only moves the position to 62; an add of 4 then reaches 66 in a base of
         // 64. The lengths still sum to 6, so the earlier checks pass.
         p.controls = {{0, 0, 62}, {4, 2, 0}};
       }),
       "patch add range out of bounds"},
  };
  for (const Case& c : cases) {
    auto r = ApplyBinaryPatch(base, c.patch);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(kErrInvalidArchive)) << c.name;
    EXPECT_EQ(r.error().Text(), "更新包格式无效: " + c.detail) << c.name;
  }
}

TEST(BinaryPatchTest, NegativeBasePositionCountsOnlyWhenAnAddStartsThere) {
  std::string base = "abcd";
  TestPatch ok;
  // Extra bytes while the position is -10, then back to 0 for the add.
  ok.controls = {{0, 1, -10}, {0, 1, 10}, {2, 0, 0}};
  ok.extra = "XY";
  ok.diff = std::string(2, '\0');
  auto r = ApplyBinaryPatch(base, ok.Build());
  ASSERT_TRUE(r) << Text(r);
  EXPECT_EQ(*r, "XYab");

  TestPatch bad;
  // The add starts at position -1, and without the test for a negative position it would read the
  // byte before the base.
  bad.controls = {{0, 1, -1}, {1, 0, 0}};
  bad.extra = "X";
  bad.diff = std::string(1, '\0');
  EXPECT_EQ(Text(ApplyBinaryPatch(base, bad.Build())),
            "更新包格式无效: patch add range out of bounds");
}

TEST(BinaryPatchTest, HugeSeekFailsInsteadOfWrappingAround) {
  std::string base = "abcd";
  TestPatch p;
  // After one byte the position is 1; INT64_MAX more cannot be held. A
  // wrapped position would later land back inside the base.
  p.controls = {{1, 0, INT64_MAX}, {0, 0, INT64_MAX}, {1, 0, 0}};
  p.diff = std::string(2, '\0');
  p.count = 3;
  EXPECT_EQ(Text(ApplyBinaryPatch(base, p.Build())),
            "更新包格式无效: patch add range out of bounds");
  // Here the sum 0 + INT64_MAX can still be held, so the seek itself succeeds and the range check
  // of the following add refuses it. Both routes give the same detail.
  TestPatch far;
  far.controls = {{0, 0, INT64_MAX}, {1, 0, 0}};
  far.diff = std::string(1, '\0');
  EXPECT_EQ(Text(ApplyBinaryPatch(base, far.Build())),
            "更新包格式无效: patch add range out of bounds");
}

TEST(BinaryPatchTest, MutatedPatchesFailCleanly) {
  std::string base(4096, '\0');
  for (size_t i = 0; i < base.size(); ++i) base[i] = static_cast<char>(i * 7);
  TestPatch p;
  // The unchanged patch must pass: the adds start at 0, 1005 and 2905 and the last ends at 3405,
  // inside the 4096 bytes of base. The output has 3500 + 16 bytes.
  p.controls = {{1000, 10, 5}, {2000, 0, -100}, {500, 6, 0}};
  p.diff = std::string(3500, '\x03');
  p.extra = "0123456789abcdef";
  const std::string good = p.Build();
  ASSERT_TRUE(ApplyBinaryPatch(base, good));
  // A fixed seed makes each run take the same mutations, so a failure can be repeated. The
  // arithmetic wraps modulo 2^32, which is defined for unsigned types.
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525 + 1013904223;
    return seed;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string m = good;
    int flips = 1 + next() % 4;
    for (int i = 0; i < flips; ++i) {
      size_t at = next() % m.size();
      m[at] = static_cast<char>(next());
    }
    // About one round in eight also cuts the patch, possibly to nothing or to less than a header.
    if (next() % 8 == 0) m.resize(next() % m.size());
    auto r = ApplyBinaryPatch(base, m);
    // Either outcome is allowed. A patch holds no digest of its output, so a changed diff byte can
    // go through and yield other content; catching that is left to the SHA-256 check on the
    // written file.
    if (!r) {
      EXPECT_TRUE(r.error().Is(kErrInvalidArchive)) << r.error().Text();
    } else {
      EXPECT_LE(r->size(), kMaxPatchNewSize);
    }
  }
}

// The file name is matched without regard to case for Windows only: the upper-case name passes
// there, while the lower-case Linux and macOS names are refused. An unknown platform gives
// kErrUnsupported even with a valid bundle name.
TEST(InstallContainerTest, EachPlatformHasItsBundleName) {
  auto linux = TargetInstallContainer("/opt/z/current/Zolvex-linux", "linux-amd64");
  ASSERT_TRUE(linux);
  EXPECT_EQ(linux->container, "/opt/z/current");
  EXPECT_EQ(linux->install_root, "/opt/z/current/Zolvex-linux");
  auto win = TargetInstallContainer("/c/Program/ZOLVEX.EXE", "windows-amd64");
  ASSERT_TRUE(win);
  EXPECT_EQ(win->container, "/c/Program");
  EXPECT_EQ(win->install_root, "/c/Program");
  auto mac = TargetInstallContainer("/Applications/Zolvex.app", "darwin-arm64");
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->install_root, "/Applications/Zolvex.app");
  EXPECT_EQ(TargetInstallContainer("/opt/z/zolvex-linux", "linux-amd64").error().Text(),
            "invalid Linux target path");
  EXPECT_EQ(TargetInstallContainer("/a/zolvex.app", "darwin-amd64").error().Text(),
            "invalid macOS target path");
  EXPECT_EQ(TargetInstallContainer("/a/Zolvex", "windows-amd64").error().Text(),
            "invalid Windows target path");
  EXPECT_TRUE(
      TargetInstallContainer("/a/Zolvex-linux", "freebsd-amd64").error().Is(kErrUnsupported));
}

}  // namespace
}  // namespace zolvex::desktopupdate
