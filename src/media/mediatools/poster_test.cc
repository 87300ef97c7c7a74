/*
 * Runs the poster and preview jobs on generated files and checks what they publish: size, mode,
 * pixels, and that no temporary file stays beside the target. Pictures that must decode come from
 * ffmpeg or libvips; those for the refusal tests are headers built byte by byte, written to a file
 * and handed to ScaleImagePreview, since the cost check reads no pixels. Each test has its own
 * temporary directory, but libvips is shared by the process and must be started before a test
 * calls it directly.
 */
#include "media/mediatools/poster.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>

#include "base/testing/media_fixtures.h"
#include "base/testing/temp_dir.h"
#include "media/mediatools/errors.h"
#include "media/mediatools/image_library.h"
#include "media/mediatools/probe.h"

namespace zolvex::mediatools {
namespace {

namespace fs = std::filesystem;

// A file that cannot be probed gives 0 x 0, which matches no expected size, so the comparison in
// the test fails.
std::pair<int, int> SizeOf(const std::string& path) {
  auto m = ProbeLocal(Context::Background(), path);
  if (!m) return {0, 0};
  return {m->width, m->height};
}

// Sorted because directory order is unspecified. Dot files are listed too, so a .poster- or
// .imgprev- temporary left behind breaks the comparison.
std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PosterTest, ScaleFilter) {
  EXPECT_EQ(PosterScaleFilter(0), PosterScaleFilter(1024));
  EXPECT_EQ(PosterScaleFilter(-5),
            "scale=w='if(gt(iw,ih),min(1024,iw),-2)':h='if(gt(iw,ih),-2,min(1024,ih))':force_"
            "original_aspect_ratio=decrease");
}

TEST(PosterTest, PostersAreBoundedByTheLongestEdge) {
  testing::TempDir dir;
  struct Case {
    // The longer side comes down to 1024 and the other follows: 4000 x 3000 gives 3000 * 1024 /
    // 4000 = 768, 1080 x 1920 gives 1080 * 1024 / 1920 = 576. 640 x 360 is already smaller and
    // keeps its size.
    int w, h, want_w, want_h;
  } cases[] = {{4000, 3000, 1024, 768}, {1080, 1920, 576, 1024}, {640, 360, 640, 360}};
  for (const auto& c : cases) {
    std::string video = (dir / "v.mp4").string();
    ASSERT_EQ(testing::RunFFmpegForFixture({"-f", "lavfi", "-i",
                                            fmt::format("testsrc2=s={}x{}:r=5:d=0.4", c.w, c.h),
                                            "-c:v", "mjpeg", "-q:v", "8", video}),
              "");
    std::string poster = (dir / "out" / "poster.jpg").string();
    Status s = ExtractVideoPoster(Context::Background(), video, poster, 1024);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(SizeOf(poster), (std::pair<int, int>{c.want_w, c.want_h})) << c.w << "x" << c.h;
    // mkstemps creates the file as 0600; the chmod before the rename is what gives the group its
    // read bit.
    EXPECT_EQ(fs::status(poster).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(Listing(dir / "out"), std::vector<std::string>{"poster.jpg"});
  }
}

TEST(PosterTest, BlackFirstFrameGivesWayToTheFrameAtTwoTenths) {
  testing::TempDir dir;
  std::string video = (dir / "v.mp4").string();
  // At 25 frames a second the frames at 0, 0.04 and 0.08 s are black and those from 0.12 s on are
  // white, so the frame at 0.2 s is white.
  ASSERT_EQ(testing::RunFFmpegForFixture(
                {"-f", "lavfi", "-i", "color=c=black:s=64x48:r=25:d=1", "-vf",
                 "drawbox=x=0:y=0:w=64:h=48:color=white:t=fill:enable='gte(t,0.1)'", "-c:v",
                 "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", video}),
            "");
  std::string poster = (dir / "poster.jpg").string();
  ASSERT_TRUE(ExtractVideoPoster(Context::Background(), video, poster, 0));
  // The job keeps the black first frame when the second run fails, so a bright poster shows that
  // the seek run worked and was chosen.
  EXPECT_FALSE(IsMostlyBlackJPEG(poster));
}

TEST(PosterTest, MostlyBlackSamples) {
  testing::TempDir dir;
  std::string black = (dir / "black.jpg").string();
  ASSERT_EQ(testing::RunFFmpegForFixture(
                {"-f", "lavfi", "-i", "color=c=black:s=8x8", "-frames:v", "1", "-q:v", "1", black}),
            "");
  EXPECT_TRUE(IsMostlyBlackJPEG(black));
  // One white sample among 64 black ones.
  std::string pgm = (dir / "dot.pgm").string();
  {
    std::ofstream out(pgm, std::ios::binary);
    out << "P5\n8 8\n255\n";
    std::string pixels(64, '\0');
    // Index 27 is row 3, column 3. The mean is about 255 / 64 = 4, still below 6, so it is the
    // limit of 16 on the brightest sample that rejects the picture.
    pixels[27] = '\xff';
    out << pixels;
  }
  std::string dot = (dir / "dot.jpg").string();
  ASSERT_EQ(testing::RunFFmpegForFixture({"-i", pgm, "-q:v", "1", dot}), "");
  EXPECT_FALSE(IsMostlyBlackJPEG(dot));
  EXPECT_FALSE(IsMostlyBlackJPEG(pgm + ".missing"));
}

TEST(PreviewTest, ImagePreviewIsPublishedWithItsOrientation) {
  testing::TempDir dir;
  std::string image = (dir / "in.png").string();
  ASSERT_EQ(testing::RunFFmpegForFixture(
                {"-f", "lavfi", "-i", "testsrc2=s=300x200", "-frames:v", "1", image}),
            "");
  std::string target = (dir / "prev" / "p.png").string();
  Status s = ScaleImagePreview(Context::Background(), image, target, 150, 6, true);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(SizeOf(target), (std::pair<int, int>{100, 150}));  // scaled, then turned
  EXPECT_EQ(Listing(dir / "prev"), std::vector<std::string>{"p.png"});
}

// A 4 x 2 PNG whose every pixel has its own grey level (10 * (y * 4 + x)).
std::string WriteNumberedPNG(const fs::path& path) {
  StartImageLibrary();
  std::vector<uint8_t> px(8);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(10 * i);
  // libvips uses px in place without copying it, so the vector must outlive the image.
  VipsImage* image = vips_image_new_from_memory(px.data(), px.size(), 4, 2, 1, VIPS_FORMAT_UCHAR);
  int rc = image ? vips_pngsave(image, path.c_str(), nullptr) : -1;
  if (image) g_object_unref(image);
  return rc == 0 ? path.string() : std::string();
}

// The grey levels row by row, with the picture's width and height.
struct Grey {
  int w = 0, h = 0;
  std::vector<int> levels;
  bool operator==(const Grey&) const = default;
};

// libvips must already be started. A file that does not open gives an empty 0 x 0 result, unequal
// to any expected picture.
Grey ReadGrey(const std::string& path) {
  Grey g;
  VipsImage* image = vips_image_new_from_file(path.c_str(), nullptr);
  if (!image) {
    vips_error_clear();
    return g;
  }
  g.w = vips_image_get_width(image);
  g.h = vips_image_get_height(image);
  for (int y = 0; y < g.h; ++y)
    for (int x = 0; x < g.w; ++x) {
      double* v = nullptr;
      int n = 0;
      // Only the first band is kept. A point that fails adds no level, which leaves the list short
      // and the comparison false.
      if (vips_getpoint(image, &v, &n, x, y, nullptr) == 0 && n > 0) g.levels.push_back(int(v[0]));
      g_free(v);
    }
  g_object_unref(image);
  return g;
}

TEST(PreviewTest, EveryOrientationShowsThePictureUpright) {
  testing::TempDir dir;
  std::string image = WriteNumberedPNG(dir / "in.png");
  ASSERT_FALSE(image.empty());
  // EXIF orientation: which stored pixel (x, y) lands at each place of the
  // upright picture of W x H (stored size 4 x 2).
  struct Case {
    int orientation;
    bool turned;  // a quarter turn: the upright picture is 2 x 4
    // Maps a place in the upright picture back to the stored pixel. For orientation 6, place (0,
    // 0) takes stored (0, 1), level 10 * (1 * 4 + 0) = 40, and place (1, 0) takes stored (0, 0),
    // level 0.
    std::function<std::pair<int, int>(int, int)> from;
  };
  const int W = 4, H = 2;
  std::vector<Case> cases = {
      {1, false, [](int x, int y) { return std::pair(x, y); }},
      {2, false, [&](int x, int y) { return std::pair(W - 1 - x, y); }},
      {3, false, [&](int x, int y) { return std::pair(W - 1 - x, H - 1 - y); }},
      {4, false, [&](int x, int y) { return std::pair(x, H - 1 - y); }},
      {5, true, [](int x, int y) { return std::pair(y, x); }},
      {6, true, [&](int x, int y) { return std::pair(y, H - 1 - x); }},
      {7, true, [&](int x, int y) { return std::pair(W - 1 - y, H - 1 - x); }},
      {8, true, [&](int x, int y) { return std::pair(W - 1 - y, x); }},
  };
  for (const auto& c : cases) {
    Grey want{c.turned ? H : W, c.turned ? W : H, {}};
    for (int y = 0; y < want.h; ++y)
      for (int x = 0; x < want.w; ++x) {
        auto [sx, sy] = c.from(x, y);
        want.levels.push_back(10 * (sy * W + sx));
      }
    std::string target = (dir / "out" / ("o" + std::to_string(c.orientation) + ".png")).string();
    // 256 exceeds both sides and the scaler never enlarges, so with PNG output the levels can be
    // compared exactly.
    Status s = ScaleImagePreview(Context::Background(), image, target, 256, c.orientation, true);
    ASSERT_TRUE(s) << c.orientation << ": " << s.error().Text();
    EXPECT_EQ(ReadGrey(target), want) << "orientation " << c.orientation;
  }
  // The intermediate pictures of the turns are gone with the run.
  EXPECT_EQ(Listing(dir / "out").size(), cases.size());
}

uint32_t Crc32(std::string_view data) {
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

std::string Chunk(std::string_view type, std::string_view body) {
  auto u32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  std::string typed = std::string(type) + std::string(body);
  // The length counts the body alone, while the checksum covers the type and the body. An empty
  // body, as in IEND, has length 0.
  return u32(static_cast<uint32_t>(body.size())) + typed + u32(Crc32(typed));
}

TEST(PreviewTest, ImagesAboveTheDecoderLimitFailWithoutAFile) {
  testing::TempDir dir;
  // A PNG header claiming 20000 x 20000 pixels (above 2^28).
  std::string ihdr = {0, 0, 0x4e, 0x20, 0, 0, 0x4e, 0x20, 8, 2, 0, 0, 0};
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) +
                    Chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) +
                    Chunk("IEND", "");
  std::string huge = (dir / "huge.png").string();
  { std::ofstream(huge, std::ios::binary) << png; }
  fs::create_directories(dir / "out");
  // A row is 20000 * 3 = 60000 bytes, well within the streamed limit, and the PNG is not
  // interlaced, so the pixel count of 400,000,000 is what refuses it.
  Status s =
      ScaleImagePreview(Context::Background(), huge, (dir / "out" / "p.png").string(), 0, 1, true);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrMediaProcessingFailed)) << s.error().Text();
  EXPECT_TRUE(Listing(dir / "out").empty());
}

std::string Be(uint32_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += char(v >> (8 * i));
  return out;
}

std::string Le(uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += char(v >> (8 * i));
  return out;
}

// Headers that the library reads as pictures of the given size; the pixel
// data after them is not valid.
std::string PNGHeader(uint32_t w, uint32_t h, int depth, int colour, bool interlaced) {
  std::string ihdr =
      Be(w, 4) + Be(h, 4) + char(depth) + char(colour) + '\0' + '\0' + char(interlaced ? 1 : 0);
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) +
         Chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + Chunk("IEND", "");
}

std::string JPEGHeader(int w, int h, bool progressive, bool subsampled) {
  auto segment = [](int marker, const std::string& body) {
    // A JPEG segment length counts its own two bytes but not the marker, hence the 2 added.
    return std::string{'\xff', char(marker)} + Be(static_cast<uint32_t>(body.size() + 2), 2) + body;
  };
  // Height comes before width. Sampling 0x22 gives the first component twice the resolution of the
  // others in both directions (4:2:0), while 0x11 makes all three equal (4:4:4).
  std::string sof = "\x08" + Be(h, 2) + Be(w, 2) + "\x03" + "\x01" +
                    char(subsampled ? 0x22 : 0x11) + '\0' + "\x02\x11\x01\x03\x11\x01";
  std::string sos =
      std::string("\x03\x01\x00\x02\x11\x03\x11\x00", 8) + char(progressive ? 0 : 63) + '\0';
  return "\xff\xd8" + segment(progressive ? 0xc2 : 0xc0, sof) + segment(0xda, sos) +
         std::string(16, '\0') + "\xff\xd9";
}

// A chunk's size field leaves out the padding byte that follows odd data, which matches how
// WebPWholeBytesPerPixel steps from chunk to chunk. VP8L data is 13 bytes, so it is padded.
std::string WebP(const std::vector<std::pair<std::string, std::string>>& chunks) {
  std::string body = "WEBP";
  for (const auto& [tag, data] : chunks)
    body += tag + Le(static_cast<uint32_t>(data.size()), 4) + data +
            (data.size() % 2 ? std::string(1, '\0') : "");
  return "RIFF" + Le(static_cast<uint32_t>(body.size()), 4) + body;
}

std::string VP8L(uint32_t w, uint32_t h) {
  // Width and height are stored less one in 14 bits each, so 5700 is written as 5699; bit 28 tells
  // that alpha is in use.
  return "\x2f" + Le((w - 1) | (h - 1) << 14 | 1u << 28, 4) + std::string(8, '\0');
}

// The three tag bytes hold 16 + 256 = 272: the clear low bit marks a key frame, bit 4 shows it,
// and the partition size starts at bit 5.
std::string VP8(uint32_t w, uint32_t h) {
  // A shown key frame with a first partition of 8 bytes.
  return Le(1u << 4 | 8u << 5, 3) + "\x9d\x01\x2a" + Le(w, 2) + Le(h, 2) + std::string(16, '\0');
}

// Sides are stored less one in 24 bits. Flag 0x10 is alpha; 0x02 would be animation, at which the
// cost check stops and charges 4 bytes a pixel.
std::string VP8X(uint32_t w, uint32_t h, int flags) {
  return char(flags) + std::string(3, '\0') + Le(w - 1, 3) + Le(h - 1, 3);
}

std::string GIFHeader(uint32_t w, uint32_t h) {
  return "GIF89a" + Le(w, 2) + Le(h, 2) + std::string("\x80\x00\x00\x00\x00\x00\xff\xff\xff", 9) +
         "\x2c" + Le(0, 4) + Le(w, 2) + Le(h, 2) + std::string("\x00\x02\x02\x4c\x01\x00\x3b", 7);
}

// A grey 8-bit TIFF in strips of rows (none: no RowsPerStrip tag) or in
// square tiles; the offsets and byte counts are all zero.
std::string TIFFHeader(uint32_t w, uint32_t h, uint32_t rows, uint32_t tile) {
  uint32_t chunks =
      tile ? ((w + tile - 1) / tile) * ((h + tile - 1) / tile) : (rows ? (h + rows - 1) / rows : 1);
  std::vector<std::tuple<int, int, uint32_t>> tags = {{256, 4, w}, {257, 4, h}, {258, 3, 8},
                                                      {259, 3, 1}, {262, 3, 1}, {277, 3, 1}};
  if (tile) {
    tags.insert(tags.end(), {{322, 3, tile}, {323, 3, tile}, {324, 4, 0}, {325, 4, 0}});
  } else {
    tags.insert(tags.end(), {{273, 4, 0}, {279, 4, 0}});
    if (rows) tags.emplace_back(278, 4, rows);
  }
  // TIFF wants entries in ascending tag order, and 278 was appended after 279.
  std::sort(tags.begin(), tags.end());
  // Where the arrays start: the 8-byte header, the entry count, 12 bytes an entry and the 4-byte
  // link to the next directory. Nine tags give 8 + 2 + 108 + 4 = 122.
  const uint32_t arrays = 8 + 2 + 12 * static_cast<uint32_t>(tags.size()) + 4;
  std::string ifd = Le(static_cast<uint32_t>(tags.size()), 2);
  for (auto [tag, type, value] : tags) {
    bool offsets = tag == 273 || tag == 279 || tag == 324 || tag == 325;
    uint32_t n = offsets ? chunks : 1;
    // Offsets and counts of more than one chunk are arrays after the IFD.
    uint32_t v = offsets && n > 1 ? arrays : value;
    ifd += Le(tag, 2) + Le(type, 2) + Le(n, 4) + (type == 3 ? Le(v, 2) + Le(0, 2) : Le(v, 4));
  }
  return "II*" + std::string(1, '\0') + Le(8, 4) + ifd + Le(0, 4) + std::string(4 * chunks, '\0');
}

TEST(PreviewTest, PicturesTooDearToScaleAreRefusedBeforeAnyToolRuns) {
  testing::TempDir dir;
  // A scaler stand-in that notes each run and fails.
  fs::path bin = dir / "bin", runs = dir / "runs";
  fs::create_directories(bin);
  { std::ofstream(bin / "vips") << "#!/bin/sh\necho run >> '" << runs.string() << "'\nexit 1\n"; }
  fs::permissions(bin / "vips", fs::perms::owner_all);
  ToolEnvironment where;
  where.env = [path = bin.string()](std::string_view name) {
    return name == "PATH" ? path : ProcessEnv()(name);
  };
  // At most 128 MiB (134,217,728 bytes) may be decoded whole.
  struct Case {
    // Sizes sit close to the budget: GIF 5000 * 5000 * 5 = 125,000,000 passes and 5200 * 5200 * 5
    // = 135,200,000 does not. Twice a tile of 8192 * 8192 is exactly 134,217,728 and passes,
    // because the check refuses only what is above. A row of 32768 * 8 = 262,144 bytes is likewise
    // the last accepted. 16000 x 16000 stays below 2^28 pixels, so that limit does not interfere.
    std::string name, bytes;
    bool refused;
  } cases[] = {
      {"GIF, 5 bytes a pixel, under", GIFHeader(5000, 5000), false},
      {"GIF over", GIFHeader(5200, 5200), true},
      {"interlaced RGB PNG, 4 bytes a pixel, under", PNGHeader(5700, 5700, 8, 2, true), false},
      {"interlaced RGB PNG over", PNGHeader(6000, 6000, 8, 2, true), true},
      {"streamed RGB PNG", PNGHeader(16000, 16000, 8, 2, false), false},
      {"interlaced 16-bit RGBA PNG, 9 bytes a pixel", PNGHeader(4000, 4000, 16, 6, true), true},
      {"rows of 32768 16-bit RGBA pixels", PNGHeader(32768, 4, 16, 6, false), false},
      {"wider rows", PNGHeader(32769, 4, 16, 6, false), true},
      {"progressive 4:2:0 JPEG, 4 bytes a pixel, under", JPEGHeader(5700, 5700, true, true), false},
      {"progressive 4:2:0 JPEG over", JPEGHeader(6000, 6000, true, true), true},
      {"progressive 4:4:4 JPEG, 6 bytes a pixel", JPEGHeader(5000, 5000, true, false), true},
      {"baseline JPEG", JPEGHeader(16000, 16000, false, true), false},
      {"lossless WebP, 4 bytes a pixel, under", WebP({{"VP8L", VP8L(5700, 5700)}}), false},
      {"lossless WebP over", WebP({{"VP8L", VP8L(6000, 6000)}}), true},
      {"lossy WebP", WebP({{"VP8 ", VP8(16000, 16000)}}), false},
      {"lossy WebP with alpha, 1.25 bytes a pixel, under",
       WebP({{"VP8X", VP8X(10000, 10000, 0x10)},
             {"ALPH", std::string(10, '\0')},
             {"VP8 ", VP8(10000, 10000)}}),
       false},
      {"lossy WebP with alpha over",
       WebP({{"VP8X", VP8X(10500, 10500, 0x10)},
             {"ALPH", std::string(10, '\0')},
             {"VP8 ", VP8(10500, 10500)}}),
       true},
      // A TIFF holds twice a strip or tile.
      {"TIFF in strips of 16 rows", TIFFHeader(16000, 16000, 16, 0), false},
      {"TIFF in one strip", TIFFHeader(16000, 16000, 0, 0), true},
      {"TIFF in tiles of 8192", TIFFHeader(16000, 16000, 0, 8192), false},
      {"TIFF in tiles of 8208", TIFFHeader(16000, 16000, 0, 8208), true},
  };
  fs::create_directories(dir / "out");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string source = (dir / "in.bin").string();
    { std::ofstream(source, std::ios::binary) << c.bytes; }
    // Clears the previous case's mark, so that the file's presence speaks for this case alone.
    fs::remove(runs);
    Status s = ScaleImagePreview(Context::Background(), source, (dir / "out" / "p.png").string(),
                                 512, 1, true, where);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrMediaProcessingFailed)) << s.error().Text();
    bool refusal = s.error().Text().find("图片缩放所需内存超过预览上限") != std::string::npos;
    EXPECT_EQ(refusal, c.refused) << s.error().Text();
    EXPECT_EQ(fs::exists(runs), !c.refused);
  }
  EXPECT_TRUE(Listing(dir / "out").empty());
}

TEST(PreviewTest, CancelledContextLeavesNoFile) {
  testing::TempDir dir;
  std::string image = (dir / "in.png").string();
  // The picture has to be a real one: the header check runs before the cancelled context is
  // noticed, and junk would fail there with another error.
  ASSERT_EQ(testing::RunFFmpegForFixture(
                {"-f", "lavfi", "-i", "testsrc2=s=32x32", "-frames:v", "1", image}),
            "");
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  fs::create_directories(dir / "out");
  Status s = ScaleImagePreview(ctx, image, (dir / "out" / "p.jpg").string(), 0, 1, false);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrCanceled));
  Status p = ExtractVideoPoster(ctx, image, (dir / "out" / "poster.jpg").string(), 0);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(kErrCanceled));
  // Both jobs had created a temporary file before they noticed the cancellation.
  EXPECT_TRUE(Listing(dir / "out").empty());
}

TEST(PreviewTest, FailedRunIsAProcessingFailureWithoutPaths) {
  testing::TempDir dir;
  // The name is searched for in the error text below. This file fails at the header check, which
  // hands the path to the redactor.
  std::string junk = (dir / "private-name.png").string();
  { std::ofstream(junk) << "not an image"; }
  fs::create_directories(dir / "out");
  Status s =
      ScaleImagePreview(Context::Background(), junk, (dir / "out" / "p.png").string(), 0, 1, true);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrMediaProcessingFailed)) << s.error().Text();
  EXPECT_EQ(s.error().Text().find("private-name"), std::string::npos) << s.error().Text();
  EXPECT_TRUE(Listing(dir / "out").empty());
}

}  // namespace
}  // namespace zolvex::mediatools
