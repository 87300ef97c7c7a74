#include "library/asset/image_metadata.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "base/kernel/files.h"
#include "base/testing/media_fixtures.h"
#include "base/testing/temp_dir.h"
#include "library/asset/image_test_support.h"

namespace zolvex::asset {
namespace {

std::string App2(int seq, int count, std::string_view piece) {
  std::string seg = "\xFF\xE2";
  size_t length = piece.size() + 16;
  seg.push_back(static_cast<char>(length >> 8));
  seg.push_back(static_cast<char>(length));
  seg.append("ICC_PROFILE", 11);
  seg.push_back('\0');
  seg.push_back(static_cast<char>(seq));
  seg.push_back(static_cast<char>(count));
  seg.append(piece);
  return seg;
}

std::string Jpeg(std::string_view segments) {
  return std::string("\xFF\xD8") + std::string(segments) + "\xFF\xD9";
}

// An APP1 segment holding a TIFF block with one entry.
std::string ExifSegment(bool big_endian, uint16_t tag, uint16_t type, uint16_t value) {
  auto u16 = [&](uint16_t v) {
    return big_endian ? std::string{char(v >> 8), char(v)} : std::string{char(v), char(v >> 8)};
  };
  auto u32 = [&](uint32_t v) {
    std::string b = big_endian ? std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}
                               : std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    return b;
  };
  std::string tiff = big_endian ? "MM" : "II";
  tiff += u16(42) + u32(8) + u16(1) + u16(tag) + u16(type) + u32(1) + u16(value) + u16(0) + u32(0);
  std::string payload = std::string("Exif\0\0", 6) + tiff;
  size_t length = payload.size() + 2;
  return std::string("\xFF\xE1") + char(length >> 8) + char(length) + payload;
}

TEST(ImageMetadataTest, JPEGProfilePiecesJoinInSequenceOrder) {
  std::string joined = Jpeg(App2(2, 3, "BBB") + App2(1, 3, "AAA") + App2(3, 3, "CC"));
  EXPECT_EQ(ExtractJPEGICC(joined), "AAABBBCC");
  EXPECT_EQ(ExtractICCProfile(" IMAGE/JPEG ", joined), "AAABBBCC");
  EXPECT_EQ(ExtractJPEGICC(Jpeg(App2(1, 3, "AAA") + App2(3, 3, "CC"))), std::nullopt);
  EXPECT_EQ(ExtractJPEGICC(Jpeg(App2(1, 65, "AAA"))), std::nullopt);
  // A segment whose length runs past the data ends the walk.
  std::string cut = Jpeg(App2(1, 1, "AAAA"));
  EXPECT_EQ(ExtractJPEGICC(cut.substr(0, cut.size() - 5)), std::nullopt);
}

TEST(ImageMetadataTest, JPEGProfileRoundTripsInFullSegments) {
  std::string profile(100000, '\0');
  for (size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<char>(i * 7);
  std::string jpeg = Jpeg("");
  std::string out = InjectJPEGICC(jpeg, profile);
  ASSERT_EQ(out.size(), jpeg.size() + profile.size() + 2 * 18);
  EXPECT_EQ(out.substr(2, 4), std::string("\xFF\xE2\xFF\xFF", 4));  // 65,519 + 16
  size_t second = 2 + 2 + 65535;
  EXPECT_EQ(out.substr(second, 4), std::string("\xFF\xE2\x86\xC1", 4));  // 34,481 + 16
  EXPECT_EQ(ExtractJPEGICC(out), profile);

  // 65 pieces are written but never accepted back.
  std::string large(64 * kJPEGICCPieceBytes + 1, 'p');
  EXPECT_EQ(ExtractJPEGICC(InjectJPEGICC(jpeg, large)), std::nullopt);
  for (auto [image, prof] : {std::pair<std::string, std::string>{"\xFF\xD8", "x"},
                             {"GIF89a....", "x"},
                             {jpeg, ""},
                             {jpeg, std::string(kMaxICCProfileBytes + 1, 'p')}})
    EXPECT_EQ(InjectJPEGICC(image, prof), image);
}

TEST(ImageMetadataTest, PNGProfileReadsOnlyBeforeTheImageData) {
  std::string profile(3000, 'q');
  std::string png = TinyPNG(2, {});
  std::string with = InjectPNGICC(png, profile);
  EXPECT_EQ(ExtractPNGICC(with), profile);
  EXPECT_EQ(ExtractICCProfile("image/png", with), profile);
  // The chunk follows IHDR, names the profile "ICC" and carries a valid CRC.
  EXPECT_EQ(with.substr(37, 4), "iCCP");
  EXPECT_EQ(with.substr(41, 5), std::string("ICC\0\0", 5));
  EXPECT_TRUE(PNGChunksHaveValidCRC(with));

  std::string compressed = Deflate(profile);
  EXPECT_EQ(ExtractPNGICC(TinyPNG(2, {}, {{"iCCP", std::string("n\0\0", 3) + compressed}})),
            profile);
  EXPECT_EQ(ExtractPNGICC(TinyPNG(2, {}, {}, {{"iCCP", std::string("n\0\0", 3) + compressed}})),
            std::nullopt);
  EXPECT_EQ(ExtractPNGICC(TinyPNG(2, {}, {{"iCCP", std::string("\0\0", 2) + compressed}})),
            std::nullopt);
  EXPECT_EQ(ExtractPNGICC(TinyPNG(2, {}, {{"iCCP", std::string("n\0\1", 3) + compressed}})),
            std::nullopt);
  // A stream that inflates past the limit gives nothing.
  std::string bomb = Deflate(std::string(kMaxICCProfileBytes + 10, '\0'));
  EXPECT_EQ(ExtractPNGICC(TinyPNG(2, {}, {{"iCCP", std::string("n\0\0", 3) + bomb}})),
            std::nullopt);
  EXPECT_EQ(InjectPNGICC("not a png", profile), "not a png");
}

TEST(ImageMetadataTest, EXIFOrientation) {
  struct Case {
    std::string name;
    std::string jpeg;
    int want;
  } cases[] = {
      {"little endian", Jpeg(ExifSegment(false, 274, 3, 6)), 6},
      {"big endian", Jpeg(ExifSegment(true, 274, 3, 6)), 6},
      {"32-bit type", Jpeg(ExifSegment(false, 274, 4, 6)), 1},
      {"out of range", Jpeg(ExifSegment(true, 274, 3, 9)), 1},
      {"other tag", Jpeg(ExifSegment(true, 275, 3, 6)), 1},
      {"later segment", Jpeg(ExifSegment(true, 275, 3, 6) + ExifSegment(true, 274, 3, 8)), 8},
      {"after the scan", Jpeg(std::string("\xFF\xDA\x00\x02", 4) + ExifSegment(true, 274, 3, 6)),
       1},
      {"not a jpeg", TinyPNG(2, {}), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractJPEGEXIFOrientation(c.jpeg), c.want) << c.name;
  EXPECT_EQ(ParseTIFFOrientation("MM\0*"), 1);
}

TEST(ImageMetadataTest, AnimationAndAlphaFromHeaders) {
  std::string webp_vp8x =
      std::string("RIFF\0\0\0\0WEBPVP8X\x0a\0\0\0\x02", 21) + std::string(9, '\0');
  std::string webp_anim = std::string("RIFF\0\0\0\0WEBPANIM\x06\0\0\0", 20) + std::string(6, '\0');
  std::string webp_still =
      std::string("RIFF\0\0\0\0WEBPVP8X\x0a\0\0\0\x10", 21) + std::string(9, '\0');
  std::string gif_header = std::string("GIF89a\x01\0\x01\0\x00\0\0", 13);
  std::string frame = std::string("\x2C\0\0\0\0\x01\0\x01\0\x00\x02\x01\x00\x00", 14);
  std::string comment = std::string(
      "\x21\xFE\x03"
      "abc\x00",
      7);
  struct Case {
    std::string name;
    std::string mime;
    std::string header;
    bool animated;
  } cases[] = {
      {"apng", "", TinyPNG(2, {{"acTL", std::string(8, '\0')}}), true},
      {"png after data", "", TinyPNG(2, {}, {}, {{"acTL", std::string(8, '\0')}}), false},
      {"still png", "image/png", TinyPNG(6, {}), false},
      {"webp flags", "", webp_vp8x, true},
      {"webp anim", "image/webp", webp_anim, true},
      {"webp still", "", webp_still, false},
      {"gif one frame and a comment", "", gif_header + comment + frame + ";", false},
      {"gif two frames", "", gif_header + frame + comment + frame + ";", true},
      {"gif cut short", "", gif_header + frame.substr(0, 12), false},
      {"png label on gif bytes", "image/png", gif_header + frame + frame + ";", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAnimatedImage(c.mime, c.header), c.animated) << c.name;

  EXPECT_TRUE(PNGHeaderMayHaveAlpha(TinyPNG(6, {})));
  EXPECT_TRUE(PNGHeaderMayHaveAlpha(TinyPNG(4, {})));
  EXPECT_TRUE(PNGHeaderMayHaveAlpha(TinyPNG(3, {{"PLTE", "abc"}, {"tRNS", "\x00"}})));
  EXPECT_FALSE(PNGHeaderMayHaveAlpha(TinyPNG(2, {})));
  EXPECT_FALSE(PNGHeaderMayHaveAlpha(TinyPNG(2, {}, {}, {{"tRNS", "\x00"}})));
  EXPECT_FALSE(PNGHeaderMayHaveAlpha(gif_header));
}

TEST(ImageMetadataTest, HeaderReadStopsAtTheLimit) {
  BytesBody big(std::string(kPreviewMetadataHeaderLimit + 100, 'x'));
  EXPECT_EQ(ReadPreviewMetadataHeader(big)->size(), kPreviewMetadataHeaderLimit);
  BytesBody small(std::string("abc"));
  EXPECT_EQ(*ReadPreviewMetadataHeader(small), "abc");
}

// Damaged real files never read outside their bytes (ASan watches): random
// byte changes, lengths set to their largest values and cuts, a bounded
// number of rounds per format.
TEST(ImageMetadataTest, MutatedRealFilesAreReadSafely) {
  testing::TempDir dir;
  std::vector<std::string> files;
  for (const char* name : {"a.jpg", "a.png", "a.gif"}) {
    std::string path = (dir.path() / name).string();
    std::string frames = std::string(name) == "a.gif" ? "2" : "1";
    ASSERT_EQ(testing::RunFFmpegForFixture({"-f", "lavfi", "-i", "testsrc=size=48x32:rate=2",
                                            "-frames:v", frames, "-update", "1", path}),
              "");
    files.push_back(*ReadFile(path));
  }
  files.push_back(MakeImage(48, 32, true, "webp"));
  files.push_back(InjectJPEGICC(files[0], std::string(70000, 'p')));
  files.push_back(InjectPNGICC(files[1], std::string(5000, 'p')));
  std::mt19937 rng(20261215);
  for (const std::string& original : files) {
    for (int round = 0; round < 80; ++round) {
      std::string d = original;
      size_t at = rng() % d.size();
      switch (round % 3) {
        case 0:
          d[at] = static_cast<char>(rng());
          break;
        case 1:
          for (size_t i = at; i < std::min(d.size(), at + 4); ++i) d[i] = '\xFF';
          break;
        default:
          d.resize(at);
      }
      for (std::string_view mime : {"", "image/png", "image/jpeg", "image/webp", "image/gif"}) {
        (void)ExtractICCProfile(mime, d);
        (void)IsAnimatedImage(mime, d);
      }
      (void)ExtractJPEGICC(d);
      (void)ExtractPNGICC(d);
      int o = ExtractJPEGEXIFOrientation(d);
      EXPECT_TRUE(o >= 1 && o <= 8);
      (void)ParseTIFFOrientation(d);
      (void)IsAPNG(d);
      (void)IsAnimatedWebP(d);
      (void)IsAnimatedGIF(d);
      (void)PNGHeaderMayHaveAlpha(d);
      (void)InjectPNGICC(d, "profile");
      (void)InjectJPEGICC(d, "profile");
    }
  }
}

}  // namespace
}  // namespace zolvex::asset
