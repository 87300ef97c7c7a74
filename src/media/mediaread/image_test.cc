/*
 * Checks the header reader, the crop arithmetic and the preview size, against pictures drawn by
 * ffmpeg and PNGs built by hand. The hand-made files claim a size while holding no rows, so the
 * limit can be probed without large pictures. ffmpeg must be present for the drawn fixtures.
 * Written results are read back through ImageConfig, so the crop and preview tests depend on it.
 */
#include "media/mediaread/image.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/media_fixtures.h"
#include "base/testing/temp_dir.h"

namespace zolvex::mediaread {
namespace {

// The bitwise CRC-32 that PNG chunks end with. The mask 0 - (c & 1) is all ones when the low bit
// is set and zero otherwise, so the polynomial is applied without a branch.
uint32_t Crc32(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A PNG of the given sides that holds a header and no pixels at all: any
// attempt to decode it fails, so a passing header check proves no decode.
std::string HeaderOnlyPNG(uint32_t w, uint32_t h) {
  // The length of 5 is explicit since the bytes contain zeros. With the two sides they make the 13
  // bytes announced as the chunk length, which leaves out the four-letter type.
  std::string ihdr = "IHDR" + Be32(w) + Be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
  std::string out("\x89PNG\r\n\x1a\n", 8);
  out += Be32(13) + ihdr + Be32(Crc32(ihdr));
  // A data chunk that starts a zlib stream and ends before any row.
  const std::string idat = std::string("IDAT") + "\x78\x9c";
  out += Be32(2) + idat + Be32(Crc32(idat));
  out += Be32(0) + "IEND" + Be32(Crc32("IEND"));
  return out;
}

void Write(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Uses EXPECT because ASSERT cannot stand in a function that returns a value; after a failed
// fixture the caller goes on with a path that may hold no picture.
std::string Picture(const testing::TempDir& dir, const std::string& name, int w, int h) {
  const std::string path = (dir / name).string();
  EXPECT_EQ(
      testing::RunFFmpegForFixture(
          {"-f", "lavfi", "-i", "testsrc=s=" + std::to_string(w) + "x" + std::to_string(h) + ":d=1",
           "-frames:v", "1", "-update", "1", path}),
      "");
  return path;
}

TEST(ImageConfigTest, ReadsEveryFormatByItsBytes) {
  testing::TempDir dir;
  for (const auto& [name, format] :
       std::vector<std::pair<std::string, std::string>>{{"a.png", "png"},
                                                        {"a.jpg", "jpeg"},
                                                        {"a.gif", "gif"},
                                                        {"a.webp", "webp"},
                                                        {"a.bmp", "bmp"},
                                                        {"a.tiff", "tiff"}}) {
    const std::string made = Picture(dir, name, 64, 48);
    // The name says nothing: the format comes from the leading bytes.
    const std::string path = (dir / ("plain-" + format)).string();
    // ffmpeg picks its encoder from the extension, so the file is made under its usual name and
    // renamed afterwards.
    std::filesystem::rename(made, path);
    auto header = ImageConfig(path);
    ASSERT_TRUE(header) << name << ": " << header.error().Text();
    EXPECT_EQ(header->format, format);
    EXPECT_EQ(header->width, 64);
    EXPECT_EQ(header->height, 48);
  }
}

TEST(ImageConfigTest, ThePixelRuleIsCheckedOnTheHeader) {
  testing::TempDir dir;
  // One row above the limit: 8192 x 4096 is 2^25, and the extra row adds 8192 pixels.
  Write(dir / "over", HeaderOnlyPNG(8192, 4097));
  auto over = ImageConfig((dir / "over").string());
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(kErrPictureTooLarge));
  Write(dir / "limit", HeaderOnlyPNG(8192, 4096));
  auto limit = ImageConfig((dir / "limit").string());
  ASSERT_TRUE(limit) << limit.error().Text();
  EXPECT_EQ(limit->width, 8192);
  // The header passes, but there are no pixels to convert.
  EXPECT_FALSE(ConvertImageToPNG((dir / "limit").string(), (dir / "out.png").string()));
  Write(dir / "zero", HeaderOnlyPNG(0, 10));
  EXPECT_FALSE(ImageConfig((dir / "zero").string()));
}

// The fourth case ends at 1.0000001, just past the right edge. NaN has its own case because it
// compares false with any number, so a check phrased as rejecting values out of range would let it
// through.
TEST(ImageCropTest, ValidityOfCrops) {
  struct Case {
    MediaImageCrop c;
    bool valid;
  } cases[] = {
      {{0.5, 0.5, 0.5, 0.5}, true},
      {{0, 0, 1, 1}, true},
      {{0, 0, 0, 1}, false},
      {{0.5, 0, 0.5000001, 1}, false},
      {{1, 0, 0.1, 0.1}, false},
      {{-0.1, 0, 0.1, 0.1}, false},
      {{0, 0, std::numeric_limits<double>::quiet_NaN(), 0.5}, false},
      {{0, 0, std::numeric_limits<double>::infinity(), 0.5}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.c.Valid(), c.valid) << c.c.x << " " << c.c.y << " " << c.c.width;
  }
}

TEST(ImageCropTest, HalfOfAnOddPictureKeepsTheMiddleColumn) {
  testing::TempDir dir;
  const std::string src = Picture(dir, "odd.png", 1001, 1001);
  const std::string out = (dir / "crop.png").string();
  // 0.5 x 1001 is 500.5: the start floors to 500 and the end stays 1001, giving 501. Rounding the
  // start up would lose the shared middle column.
  ASSERT_TRUE(CropImageToPNG(src, out, {0.5, 0.5, 0.5, 0.5}));
  auto header = ImageConfig(out);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->width, 501);
  EXPECT_EQ(header->height, 501);
}

TEST(ImagePreviewTest, LongestSideBecomes1600) {
  EXPECT_EQ(PreviewSize(3000, 2000), (std::pair{1600, 1067}));
  EXPECT_EQ(PreviewSize(2000, 3000), (std::pair{1067, 1600}));
  EXPECT_EQ(PreviewSize(1600, 900), (std::pair{1600, 900}));
  // The short side comes to 0.5, which std::round takes up to 1.
  EXPECT_EQ(PreviewSize(32000, 10), (std::pair{1600, 1}));
  testing::TempDir dir;
  const std::string src = Picture(dir, "big.png", 3000, 2000);
  const std::string out = (dir / "preview.jpg").string();
  ASSERT_TRUE(ScaleImagePreviewJPEG(src, out));
  auto header = ImageConfig(out);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->format, "jpeg");
  EXPECT_EQ(header->width, 1600);
  EXPECT_EQ(header->height, 1067);
}

TEST(ImagePreviewTest, BmpPixelsAreLeftToTheFallback) {
  testing::TempDir dir;
  const std::string src = Picture(dir, "a.bmp", 40, 30);
  EXPECT_FALSE(ConvertImageToPNG(src, (dir / "o.png").string()));
  EXPECT_FALSE(ScaleImagePreviewJPEG(src, (dir / "o.jpg").string()));
}

}  // namespace
}  // namespace zolvex::mediaread
