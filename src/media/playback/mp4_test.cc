/*
 * Builds tiny MP4 files from nested helper calls and checks the probes against them, then does the
 * same with files made by ffmpeg. Each helper wraps its body in a box, so lengths are right by
 * construction and a test breaks them on purpose where it needs to. The same bytes often go
 * through a file, a reader and memory, since the three entry points share only part of their code.
 */
#include "media/playback/mp4.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/testing/media_fixtures.h"
#include "base/testing/temp_dir.h"

namespace zolvex::playback {
namespace {

std::string U32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// The length counts its own 8-byte header: "ftyp" with the body "isom" gives 12.
std::string BoxOf(std::string_view type, std::string_view body) {
  return U32(static_cast<uint32_t>(8 + body.size())) + std::string(type) + std::string(body);
}

// The entry size of 16 covers the size itself, the format and 8 zero bytes.
std::string Stsd(std::string_view format) {
  // version+flags, entry count, then the entry's size and format.
  return BoxOf(
      "stsd", std::string(4, '\0') + U32(1) + U32(16) + std::string(format) + std::string(8, '\0'));
}

// 84 zero bytes are the shortest version 0 body the parser takes a size from. The matrix stays
// zero, which does not count as a quarter turn because b and c must be non-zero, so the sides are
// not swapped.
std::string Tkhd(uint32_t w, uint32_t h) {
  std::string body(84, '\0');
  body.replace(76, 4, U32(w << 16));
  body.replace(80, 4, U32(h << 16));
  return BoxOf("tkhd", body);
}

std::string Mdhd(uint32_t timescale, uint32_t duration) {
  std::string body(20, '\0');
  body.replace(12, 4, U32(timescale));
  body.replace(16, 4, U32(duration));
  return BoxOf("mdhd", body);
}

std::string Hdlr(std::string_view handler) {
  return BoxOf("hdlr", std::string(8, '\0') + std::string(handler) + std::string(12, '\0'));
}

std::string Track(std::string_view handler, std::string_view format, uint32_t w, uint32_t h,
                  uint32_t timescale, uint32_t duration) {
  std::string stbl = BoxOf("stbl", Stsd(format));
  std::string minf = BoxOf("minf", stbl);
  std::string mdia = BoxOf("mdia", Mdhd(timescale, duration) + Hdlr(handler) + minf);
  return BoxOf("trak", Tkhd(w, h) + mdia);
}

std::string Write(const testing::TempDir& dir, const std::string& name, const std::string& bytes) {
  std::string path = (dir / name).string();
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

class StringReader : public ReaderAt {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  bool ReadAt(char* buf, size_t size, int64_t offset) override {
    // The offset is compared with the length before it is subtracted, so the count of bytes left
    // cannot wrap.
    if (offset < 0 || static_cast<size_t>(offset) > data_.size() || size > data_.size() - offset)
      return false;
    std::copy_n(data_.data() + offset, size, buf);
    return true;
  }
  int64_t size() const { return static_cast<int64_t>(data_.size()); }

 private:
  std::string data_;
};

// The audio track comes first to show that both searches pass it: its handler is not "vide" and
// "mp4a" is no recognised format. 450000 / 90000 is 5 seconds, so 5000 ms.
TEST(Mp4Test, CodecsSizesAndDurations) {
  testing::TempDir dir;
  std::string audio_then_video =
      BoxOf("ftyp", "isom") + BoxOf("moov", Track("soun", "mp4a", 0, 0, 44100, 44100) +
                                                Track("vide", "hev1", 1920, 1080, 90000, 450000));
  EXPECT_EQ(ProbeCodec(Write(dir, "a.mp4", audio_then_video)), "h265");
  EXPECT_EQ(ProbeGeneratedVideoMedia(audio_then_video), (VideoFacts{1920, 1080, 5000}));
  StringReader reader(audio_then_video);
  EXPECT_EQ(ProbeVideoReader(reader, reader.size()), (VideoFacts{1920, 1080, 5000}));

  EXPECT_EQ(ProbeCodec(Write(dir, "b.mp4", BoxOf("moov", Track("vide", "avc3", 8, 8, 1, 1)))), "");
  EXPECT_EQ(ProbeCodec(Write(dir, "c.mp4", BoxOf("moov", Track("vide", "avc1", 8, 8, 1, 1)))),
            "h264");
  // A timescale of 0 costs only the duration; the size is still reported.
  EXPECT_EQ(ProbeGeneratedVideoMedia(BoxOf("moov", Track("vide", "avc1", 8, 8, 0, 100))),
            (VideoFacts{8, 8, 0}));
  // A box of size 0 before the movie box ends the walk.
  EXPECT_EQ(ProbeCodec(Write(dir, "d.mp4",
                             U32(0) + "free" + BoxOf("moov", Track("vide", "avc1", 8, 8, 1, 1)))),
            "");
  EXPECT_EQ(ProbeCodec((dir / "missing.mp4").string()), "");
  EXPECT_EQ(FirstPayload(audio_then_video, 0, audio_then_video.size(), "ftyp"), "isom");
  EXPECT_EQ(FirstPayload(audio_then_video, 0, audio_then_video.size(), "mdat"), "");
}

// The media box claims 1 GiB, so the movie box lies at exactly that offset, and finding it shows
// that the walk jumps by the declared size.
TEST(Mp4Test, MovieBoxAfterALargeMediaBoxIsReachedBySize) {
  testing::TempDir dir;
  std::string path = (dir / "sparse.mp4").string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  const uint32_t mdat = 1u << 30;  // never read: the file is sparse there
  std::string head = U32(mdat) + "mdat";
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), 8);
  std::string moov = BoxOf("moov", Track("vide", "avc1", 640, 360, 1000, 2500));
  ASSERT_EQ(::pwrite(fd, moov.data(), moov.size(), mdat), static_cast<ssize_t>(moov.size()));
  ::close(fd);
  EXPECT_EQ(ProbeCodec(path), "h264");
}

TEST(Mp4Test, OversizedTruncatedAndDeepMovieBoxesGiveNothing) {
  testing::TempDir dir;
  std::string path = (dir / "big.mp4").string();
  {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    uint32_t size = static_cast<uint32_t>(kMaxMovieBoxBytes + 1);
    std::string head = U32(size) + "moov" + Track("vide", "avc1", 8, 8, 1, 1);
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    // Makes the file as long as the box claims, so that the size limit and not a short read has to
    // refuse it. The avc1 track inside would otherwise be found.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  EXPECT_EQ(ProbeCodec(path), "");

  std::string whole = BoxOf("moov", Track("vide", "avc1", 8, 8, 1, 1));
  // The box still claims its full length, 10 bytes more than are left, and is refused as a whole.
  StringReader truncated(whole.substr(0, whole.size() - 10));
  EXPECT_EQ(ProbeVideoReader(truncated, truncated.size()), VideoFacts{});

  // A million nested containers of 8 bytes each.
  const size_t levels = 1'000'000;
  // Each box reaches to the end of the data: the first claims 8,000,000 bytes, the last 8. That is
  // below the movie box limit, so for ProbeCodec the nesting limit decides. The other two probes
  // look for a handler directly under the first trak and find none.
  std::string deep(levels * 8, '\0');
  for (size_t i = 0; i < levels; ++i) {
    uint32_t size = static_cast<uint32_t>((levels - i) * 8);
    deep.replace(i * 8, 8, U32(size) + (i == 0 ? "moov" : "trak"));
  }
  EXPECT_EQ(ProbeCodec(Write(dir, "deep.mp4", deep)), "");
  EXPECT_EQ(ProbeGeneratedVideoMedia(deep), VideoFacts{});
  StringReader deep_reader(deep);
  EXPECT_EQ(ProbeVideoReader(deep_reader, deep_reader.size()), VideoFacts{});
}

// A phone clip coded landscape with a quarter turn in its track matrix is
// measured as a viewer sees it.
TEST(Mp4Test, ATurnedTrackIsMeasuredAsShown) {
  testing::TempDir dir;
  const std::string wide = (dir / "wide.mp4").string();
  ASSERT_EQ(testing::MakeVideoFixture(wide, 0.5, 64, 48, 10, "libx264", false), "");
  for (const char* rotate : {"90", "270", "180"}) {
    const std::string turned = (dir / (std::string("turned-") + rotate + ".mp4")).string();
    // Copying the stream keeps the coded 64x48 pictures, so only the matrix can change the result:
    // 90 and 270 give 48x64, 180 stays 64x48.
    ASSERT_EQ(testing::RunFFmpegForFixture({"-i", wide, "-c", "copy", "-metadata:s:v:0",
                                            std::string("rotate=") + rotate, turned}),
              "");
    std::ifstream in(turned, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    StringReader reader(bytes);
    const VideoFacts facts = ProbeVideoReader(reader, reader.size());
    const bool quarter = std::string(rotate) != "180";
    EXPECT_EQ(facts.width, quarter ? 48 : 64) << rotate;
    EXPECT_EQ(facts.height, quarter ? 64 : 48) << rotate;
    EXPECT_EQ(ProbeGeneratedVideoMedia(bytes), facts) << rotate;
  }
}

TEST(Mp4Test, RealFilesAndMutatedCopies) {
  testing::TempDir dir;
  std::string h264 = (dir / "h264.mp4").string(), hevc = (dir / "hevc.mp4").string();
  ASSERT_EQ(testing::MakeVideoFixture(h264, 0.5, 64, 48, 10, "libx264", true), "");
  ASSERT_EQ(testing::MakeVideoFixture(hevc, 0.5, 64, 48, 10, "libx265", false), "");
  EXPECT_EQ(ProbeCodec(h264), "h264");
  EXPECT_EQ(ProbeCodec(hevc), "h265");
  std::ifstream in(h264, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  StringReader reader(bytes);
  VideoFacts facts = ProbeVideoReader(reader, reader.size());
  EXPECT_EQ(facts.width, 64);
  EXPECT_EQ(facts.height, 48);
  EXPECT_NEAR(facts.duration_ms, 500, 50);

  // Random byte and length damage must never read out of bounds.
  size_t moov = bytes.find("moov");
  ASSERT_NE(moov, std::string::npos);
  // Steps back over the 4-byte length before the type, so that the damage can hit the movie box's
  // own length too. The bytes before it stay intact, which lets the walk still reach it.
  size_t from = moov - 4;
  // A fixed seed repeats the same damage on every run.
  std::mt19937 rng(20261215);
  std::string mutated_path = (dir / "m.mp4").string();
  for (int round = 0; round < 150; ++round) {
    std::string m = bytes;
    // One to eight edits per copy; every fifth copy is also cut short, possibly right where the
    // movie box starts.
    int edits = 1 + round % 8;
    for (int e = 0; e < edits; ++e) m[from + rng() % (m.size() - from)] = static_cast<char>(rng());
    if (round % 5 == 0) m.resize(from + rng() % (m.size() - from));
    // The results are ignored because a damaged copy may still give some answer; what matters is
    // that all three probes return.
    StringReader r(m);
    (void)ProbeVideoReader(r, r.size());
    (void)ProbeGeneratedVideoMedia(m);
    std::ofstream(mutated_path, std::ios::binary | std::ios::trunc) << m;
    (void)ProbeCodec(mutated_path);
  }
}

}  // namespace
}  // namespace zolvex::playback
