/*
 * Checks the name and destination rules through their public functions, with exact expected
 * strings. The long names are built with Repeat so that each cut falls at a chosen byte, which
 * ties those cases to the 180-byte limit. The destination test works on a real folder, because the
 * refusal depends on what stat finds there.
 */
#include "app/bootstrap/save_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/kernel/app_error.h"
#include "base/testing/temp_dir.h"

namespace zolvex::bootstrap {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct NameCase {
  std::string name;
  std::string fallback;
  std::string want;
};

TEST(SaveFileName, SanitizesToOneSafeElement) {
  const std::string def = kDefaultSaveFileStem;
  // The NUL case passes its length explicitly, since a plain literal would end at the NUL. The
  // case with 172 letters is cut at byte 176, inside the run of spaces and dots, and trimming
  // brings it back to 172.
  const NameCase cases[] = {
      {"", "", def},
      {"   ", "", def},
      {".", "", def},
      {"..", "", def},
      {"...", "", def},
      {". .", "", def},
      {"...", "片段.mp4", "片段"},
      {"x", "  .txt ", "x"},
      {"///", "", "_"},
      {"C:", "", "_"},
      {"C:\\Users\\me\\Videos\\", "", "Videos"},
      {"C:\\Users\\me\\clip 01.mp4", "", "clip 01.mp4"},
      {"a/b/c.png", "", "c.png"},
      {"\\\\host\\share\\doc.txt", "", "doc.txt"},
      {"what?.png", "", "what_.png"},
      {"a\tb.png", "", "a_b.png"},
      {std::string("a\0b.png", 7), "", "ab.png"},
      {"a<b>|\"*.png", "", "a_b____.png"},
      {"bad\xff.png", "", "bad\xEF\xBF\xBD.png"},
      {"CON.txt", "", def + ".txt"},
      {"con", "", def},
      {"Nul.tar.gz", "", def + ".gz"},
      {"lpt1 .png", "", def + ".png"},
      {"COM10.txt", "", "COM10.txt"},
      {"console.txt", "", "console.txt"},
      {"COM0.txt", "", "COM0.txt"},
      {" .hidden. ", "", "hidden"},
      {Repeat("a", 200) + ".mp4", "", Repeat("a", 176) + ".mp4"},
      {Repeat("镜", 70) + ".png", "", Repeat("镜", 58) + ".png"},
      {Repeat("a", 172) + "   ...." + Repeat("b", 20) + ".mp4", "", Repeat("a", 172) + ".mp4"},
      {"x." + Repeat("e", 190), "", "x." + Repeat("e", 178)},
  };
  for (const auto& c : cases) {
    // Streams the name because many cases share this one assertion and a failure must say which
    // one it was.
    EXPECT_EQ(SanitizeSaveFileNameWithFallbackStem(c.name, c.fallback), c.want)
        << "name " << c.name;
  }
}

TEST(SaveFileName, ReservedDeviceNames) {
  for (const char* name : {"CON", "con.txt", "Nul.tar.gz", "lpt1 .png", "COM9", "aux"}) {
    EXPECT_TRUE(IsWindowsReservedDeviceName(name)) << name;
  }
  // The near misses matter as much as the hits: a digit 0, a second digit or a further letter must
  // not match a device.
  for (const char* name : {"console.txt", "COM10.txt", "COM0", "LPT0.png", "", "CONX"}) {
    EXPECT_FALSE(IsWindowsReservedDeviceName(name)) << name;
  }
}

TEST(SaveFileName, LimitFallsBackWhenTheCutLeavesNothingUsable) {
  // The cut lands in a run of dots and spaces, or on a device name.
  EXPECT_EQ(LimitSaveFileName(Repeat(".", 190) + ".png", "f"), "f.png");
  EXPECT_EQ(LimitSaveFileName("CON" + Repeat(" ", 190) + ".png", "f"), "f.png");
  // An extension that fills the limit alone: the whole name is cut.
  EXPECT_EQ(LimitSaveFileName("." + Repeat("e", 200), "f"), "." + Repeat("e", 179));
  // A name within the limit comes back unchanged and the fallback is not consulted.
  EXPECT_EQ(LimitSaveFileName("short.png", "f"), "short.png");
}

TEST(SaveFileName, NumberedVariants) {
  EXPECT_EQ(AppendUniqueSaveFileSuffix("镜头.mp4", 2), "镜头 (2).mp4");
  EXPECT_EQ(AppendUniqueSaveFileSuffix("a.png", 1), "a (1).png");
  // The whole of ".png" counts as extension, so the stem is empty and the default takes its place.
  EXPECT_EQ(AppendUniqueSaveFileSuffix(".png", 3), std::string(kDefaultSaveFileStem) + " (3).png");
  const std::string full = Repeat("a", 176) + ".mp4";
  const std::string got = AppendUniqueSaveFileSuffix(full, 12);
  // The suffix " (12)" has five bytes, so the stem shrinks from 176 to 171 and the result fills
  // the limit exactly.
  EXPECT_EQ(got, Repeat("a", 171) + " (12).mp4");
  EXPECT_EQ(got.size(), kMaxSaveFileNameBytes);
  // Multi-byte stems are cut at a character boundary.
  const std::string wide = AppendUniqueSaveFileSuffix(Repeat("镜", 58) + ".png", 7);
  // Here 180 - 4 - 4 leaves 172 bytes; 57 characters take 171, and the last byte stays unused
  // rather than splitting a character.
  EXPECT_EQ(wide, Repeat("镜", 57) + " (7).png");
}

TEST(SaveDestination, TrimsCleansAndRefusesFolders) {
  testing::TempDir dir;
  const std::string root = dir.path().string();
  std::filesystem::create_directories(dir.path() / "sub");

  auto blank = SanitizeSaveDestination("  \t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "没有选择保存位置");

  // Cleaning removes the trailing "/" before stat runs, so the folder is still recognised.
  auto folder = SanitizeSaveDestination(root + "/sub/");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text(), "保存位置不能是文件夹");
  ASSERT_NE(FindAppError(folder.error()), nullptr);

  // Each ".." removes the element before it, "sub" first and then "x". The folder "x" is never
  // created, which shows that cleaning works on the text alone.
  auto cleaned = SanitizeSaveDestination(" " + root + "//sub/./../x/../out.png ");
  ASSERT_TRUE(cleaned) << cleaned.error().Text();
  EXPECT_EQ(*cleaned, root + "/out.png");

  auto missing = SanitizeSaveDestination(root + "/none/out.png");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, root + "/none/out.png");

  // The two leading ".." have nothing to remove at the root and vanish; the third removes "etc".
  auto above_root = SanitizeSaveDestination("/../../etc/../tmp/x.png");
  ASSERT_TRUE(above_root);
  EXPECT_EQ(*above_root, "/tmp/x.png");
}

}  // namespace
}  // namespace zolvex::bootstrap
