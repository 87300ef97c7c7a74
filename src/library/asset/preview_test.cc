/*
 * Checks the preview cache from its plain rules and memory budget up to whole reads through the
 * resource service. The fixture stores real bytes by upload, asks the service for a preview,
 * poster or range, then looks at the answer and at the files left under the cache folder. Tests
 * that swap the scaler or the tool environment set the fixture member first and then build the
 * service again, because the running service was made with the earlier one. Real tools (ffmpeg,
 * vips, exiftool, python3) make the fixtures and measure memory, so they must be on PATH.
 */
#include "library/asset/preview.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/kernel/files.h"
#include "base/procrun/runner.h"
#include "base/testing/gate.h"
#include "base/testing/media_fixtures.h"
#include "library/asset/image_codec.h"
#include "library/asset/image_metadata.h"
#include "library/asset/image_test_support.h"
#include "library/asset/service_test_support.h"
#include "media/mediatools/image_library.h"

namespace zolvex::asset {
namespace {

// Spins until cond holds or ten seconds pass.
template <class Cond>
bool Eventually(Cond cond) {
  // The condition is tested before the clock, so one that already holds returns true however late
  // the thread was scheduled. The steady clock keeps the deadline unaffected by changes to the
  // system time.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// The pure rules, checked without a service. A size rounds up to the next step, so 300 gives 512
// and 1025 gives 2048, while anything past the top step stays at 2048.
TEST(PreviewRulesTest, SizesModesAndClampedRanges) {
  for (auto [in, want] : {std::pair{0, 512},
                          {-3, 512},
                          {1, 256},
                          {256, 256},
                          {300, 512},
                          {1024, 1024},
                          {1025, 2048},
                          {5000, 2048}})
    EXPECT_EQ(NormalizePreviewSize(in), want) << in;
  for (auto [in, want] : {std::pair{" SRGB ", "srgb"}, {"", "preserve"}, {"p3", "preserve"}})
    EXPECT_EQ(NormalizePreviewColorMode(in), want) << in;
  // Each row gives a range header, the file size, the cut and the expected header. For
  // "bytes=-8388608" the suffix starts at 10485760 - 8388608 = 2097152, and 4194304 bytes from
  // there end at 6291455. Two ranges in one header normalise to an empty string, and a range on an
  // empty file stays as it was because it cannot be resolved.
  struct Case {
    std::string range;
    int64_t size, max;
    std::string want;
  } cases[] = {
      {"bytes=0-", 10485760, 4194304, "bytes=0-4194303"},
      {"bytes=100-199", 10485760, 4194304, "bytes=100-199"},
      {"bytes=-100", 10485760, 4194304, "bytes=10485660-10485759"},
      {"bytes=-8388608", 10485760, 4194304, "bytes=2097152-6291455"},
      {"bytes=20000000-", 10485760, 4194304, "bytes=20000000-"},  // left for the 416
      {"bytes=0-1,5-6", 10485760, 4194304, ""},
      {"bytes=0-", 0, 4194304, "bytes=0-"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClampByteRange(c.range, c.size, c.max), c.want) << c.range;
  EXPECT_FALSE(SafePathSegment(".."));
  EXPECT_FALSE(SafePathSegment("a/b"));
  EXPECT_FALSE(SafePathSegment("用户"));
  EXPECT_TRUE(SafePathSegment(" user_1-a "));
}

// Walks one budget through a holder, a large waiter that is cancelled and a small waiter behind
// it. The numbers matter: 256 - 150 leaves 106 MiB, too little for the 128 MiB waiter but enough
// for the small one, so arrival order alone keeps the small one waiting.
TEST(DecodeBudgetTest, ServesInArrivalOrderAndCancelledWaitsHoldNothing) {
  DecodeMemoryBudget budget;
  auto big = budget.Acquire(Context::Background(), 150ll << 20);
  ASSERT_TRUE(big);
  EXPECT_EQ(budget.Available(), 106ll << 20);

  Context head = Context::Background().WithCancel();
  std::atomic<int> head_done{0}, small_done{0};
  std::jthread first([&] {
    auto r = budget.Acquire(head, 128ll << 20);
    EXPECT_FALSE(r);
    head_done = 1;
  });
  // The second thread may start only once the first is known to be queued; otherwise the small
  // request could arrive first and be served at once.
  ASSERT_TRUE(Eventually([&] { return budget.Waiters() == 1; }));
  // Declared before the thread that fills it, so it outlives that thread. It is read only after
  // the join, which is what makes the unlocked write visible here.
  DecodeMemoryBudget::Release small_release;
  std::jthread second([&] {
    // Small enough to fit, but behind the larger waiter.
    auto r = budget.Acquire(Context::Background(), 1);
    ASSERT_TRUE(r);
    small_release = *r;
    small_done = 1;
  });
  ASSERT_TRUE(Eventually([&] { return budget.Waiters() == 2; }));
  // One byte counts as 64 MiB, which would fit in the free 106 MiB. Zero here therefore shows the
  // queue order holding it back, not a lack of memory.
  EXPECT_EQ(small_done.load(), 0);
  // Cancelling the head must also wake the waiter behind it: no weight is given back at this
  // point, so leaving the queue is the only event that can let the second thread through.
  head.Cancel();
  first.join();
  second.join();
  EXPECT_EQ(small_done.load(), 1);
  EXPECT_EQ(budget.Available(), (106ll - 64) << 20);  // raised to the 64 MiB floor

  small_release();
  small_release();  // a second call gives nothing back
  (*big)();
  // Had the second call given its 64 MiB back again, the total would now stand above the limit.
  EXPECT_EQ(budget.Available(), kDecodeBudgetBytes);
  // A request above the limit is cut to it, and a done context gets nothing.
  auto all = budget.Acquire(Context::Background(), 1ll << 40);
  // 1 TiB is cut to 256 MiB, so the request takes the whole budget instead of waiting for a weight
  // that can never be free.
  ASSERT_TRUE(all);
  EXPECT_EQ(budget.Available(), 0);
  (*all)();
  Context done = Context::Background().WithCancel();
  done.Cancel();
  // The whole budget is free here, so the error comes from the context alone: an ended context is
  // refused even when no wait is needed.
  EXPECT_TRUE(budget.Acquire(done, 1).error().Is(kErrCanceled));
  EXPECT_EQ(budget.Available(), kDecodeBudgetBytes);
}

// Adds storing, previewing and cache-path helpers to the service fixture. The helpers go through
// service_ at the time of the call, so they follow a test that replaces it.
class PreviewTest : public ServiceTest {
 protected:
  // Uploads the bytes under the declared type, which need not match what they really are; several
  // tests rely on that. A failed upload is recorded as a test failure and gives an empty resource.
  model::Resource Stored(const std::string& bytes, const std::string& mime,
                         const std::string& user = "u", const std::string& kind = "image") {
    BytesBody body(bytes);
    auto r = service_->IngestUpload(
        user, Facts(kind, mime, static_cast<int64_t>(bytes.size()), "f.bin"), &body, {});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : model::Resource{};
  }
  Result<PreviewResult> Preview(const model::Resource& r, int size, std::string mode = "") {
    return service_->OpenImagePreview(Context::Background(), r.user_id, r.id, size, mode);
  }
  // Spells the folder out by hand instead of asking the manager for it, so a change of the cache
  // layout shows up as a failing test.
  std::string Folder(const model::Resource& r) {
    return (dir_ / "cache" / "previews" / r.user_id / r.id).string();
  }
  // Returns the JPEG with its orientation tag set, by way of a scratch file that each call
  // overwrites. With -n exiftool takes the orientation as a number, and -overwrite_original keeps
  // it from leaving a backup beside the file.
  std::string WithExif(std::string jpeg, int orientation) {
    fs::path p = dir_ / "exif.jpg";
    EXPECT_TRUE(WriteFileAtomic(p, jpeg));
    procrun::Options o;
    o.program = "exiftool";
    o.args = {"-q", "-overwrite_original", "-n", "-Orientation=" + std::to_string(orientation),
              p.string()};
    auto run = procrun::Run(Context::Background(), o);
    EXPECT_TRUE(run && run->exit_code == 0);
    return *ReadFile(p);
  }
};

// Follows one 600 x 300 picture through the sizes. The longer side meets the step and the other
// keeps the ratio: at 256 the height is 300 * 256 / 600 = 128.
TEST_F(PreviewTest, PreviewsScaleToTheLadderAndAreCached) {
  model::Resource r = Stored(MakeImage(600, 300, false, "png"), "image/png");
  auto p = Preview(r, 256);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->path, Folder(r) + "/preview-256-preserve-v1.jpg");
  EXPECT_EQ(p->mime_type, "image/jpeg");
  EXPECT_TRUE(p->immutable);
  EXPECT_FALSE(p->is_original);
  EXPECT_EQ(DecodedSize(*ReadFile(p->path)), std::pair(256, 128));
  EXPECT_EQ(p->size, static_cast<int64_t>(fs::file_size(p->path)));
  struct stat st;
  ASSERT_EQ(::stat(p->path.c_str(), &st), 0);
  // The modes are part of the cache's contract, so both the file and its folder are checked on
  // disk.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(Folder(r).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  auto at300 = Preview(r, 300);
  ASSERT_TRUE(at300);
  EXPECT_EQ(DecodedSize(*ReadFile(at300->path)), std::pair(512, 256));
  // The modification time stands in for "was it generated again": 300 and 400 both round to 512,
  // so the second request must find the first one's file untouched.
  auto mtime = fs::last_write_time(at300->path);
  auto at400 = Preview(r, 400);
  EXPECT_EQ(at400->path, at300->path);
  EXPECT_EQ(fs::last_write_time(at400->path), mtime);  // read, not written again
  // A size of 0 means 512, so it shares the same cached file.
  EXPECT_EQ(Preview(r, 0)->path, at300->path);
  // 2048 is not smaller than the picture: the original itself, for good.
  auto big = Preview(r, 5000);
  EXPECT_TRUE(big->is_original);
  EXPECT_TRUE(big->immutable);
  EXPECT_EQ(big->path, CanonicalPath(FileOf(r).string()));

  // For an upright picture the height is the longer side, so it is the height that becomes 256.
  model::Resource tall = Stored(MakeImage(300, 600, false, "jpg"), "image/jpeg");
  EXPECT_EQ(DecodedSize(*ReadFile(Preview(tall, 256)->path)), std::pair(128, 256));

  // After the cache is removed the preview is made again.
  service_->RemovePreviewCache("u", r.id);
  EXPECT_FALSE(fs::exists(p->path));
  // The name depends on the resource, size and mode, so a regenerated preview comes back at the
  // same path.
  EXPECT_EQ(Preview(r, 256)->path, p->path);
  EXPECT_TRUE(fs::exists(p->path));
}

// Covers what decides the output format and whether the original may stand in: an alpha channel
// gives PNG, while a rotation tag or a colour profile must be handled in the pixels or carried
// over.
TEST_F(PreviewTest, TransparencyOrientationAndProfiles) {
  model::Resource clear = Stored(MakeImage(600, 300, true, "png"), "image/png");
  auto p = Preview(clear, 256);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->path, Folder(clear) + "/preview-256-preserve-v1.png");
  EXPECT_EQ(p->mime_type, "image/png");

  std::string small = MakeImage(200, 100, false, "jpg");
  auto plain = Preview(Stored(small, "image/jpeg"), 256);
  EXPECT_TRUE(plain->is_original);
  EXPECT_TRUE(plain->immutable);
  // Orientation 6 means a quarter turn. The picture is already smaller than 256, yet the original
  // cannot be served because its stored pixels lie on their side; the preview turns them, swapping
  // 200 x 100 to 100 x 200 without enlarging.
  auto turned = Preview(Stored(WithExif(small, 6), "image/jpeg"), 256);
  ASSERT_TRUE(turned) << turned.error().Text();
  EXPECT_FALSE(turned->is_original);
  EXPECT_EQ(DecodedSize(*ReadFile(turned->path)), std::pair(100, 200));

  // A byte pattern, not a real colour profile. It is enough here because "preserve" has to copy
  // the profile byte for byte, and a lost or shifted piece would break the pattern.
  std::string profile(5000, '\0');
  for (size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<char>(i % 251);
  model::Resource tagged =
      Stored(InjectJPEGICC(MakeImage(600, 300, false, "jpg"), profile), "image/jpeg");
  EXPECT_EQ(ExtractJPEGICC(*ReadFile(Preview(tagged, 256, "preserve")->path)), profile);
  // The mode is normalised before the file name is built, so "SRGB" lands on the "srgb" name. That
  // version carries no embedded profile, unlike the preserved one made from the same resource.
  auto srgb = Preview(tagged, 256, "SRGB");
  EXPECT_EQ(srgb->path, Folder(tagged) + "/preview-256-srgb-v1.jpg");
  EXPECT_EQ(ExtractJPEGICC(*ReadFile(srgb->path)), std::nullopt);
}

// When no preview can be made, or one would lose something, the read still succeeds with the
// stored file. The immutable flag tells the cases apart: the animated GIF may be cached for good,
// the other fallbacks may not.
TEST_F(PreviewTest, OriginalsServedWhereAPreviewCannotHelp) {
  std::string gif = (dir_ / "anim.gif").string();
  ASSERT_EQ(testing::RunFFmpegForFixture(
                {"-f", "lavfi", "-i", "testsrc=size=640x480:rate=5", "-frames:v", "3", gif}),
            "");
  std::string png = MakeImage(600, 300, false, "png");
  std::string truncated_jpeg = MakeImage(600, 300, false, "jpg");
  truncated_jpeg.resize(truncated_jpeg.size() / 2);
  // A valid PNG signature followed by 1 MiB of filler, so the type looks right but no header can
  // be read. The length 8 is given explicitly to take exactly the signature.
  std::string garbage = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(1 << 20, 'z');
  struct Case {
    std::string name, bytes, mime;
    bool immutable;
  } cases[] = {
      {"animated gif", *ReadFile(gif), "image/gif", true},
      {"bmp", png, "image/bmp", false},
      {"unreadable header", garbage, "image/png", false},
      {"truncated pixels", truncated_jpeg, "image/jpeg", false},
  };
  for (const auto& c : cases) {
    model::Resource r = Stored(c.bytes, c.mime);
    auto p = Preview(r, 256);
    ASSERT_TRUE(p) << c.name << ": " << p.error().Text();
    EXPECT_TRUE(p->is_original) << c.name;
    EXPECT_EQ(p->immutable, c.immutable) << c.name;
    EXPECT_EQ(p->mime_type, c.mime) << c.name;
    EXPECT_EQ(p->size, static_cast<int64_t>(c.bytes.size())) << c.name;
    // A fallback must leave no preview file behind, or a later read would answer with it as if it
    // were a finished one.
    EXPECT_FALSE(fs::exists(Folder(r) + "/preview-256-preserve-v1.jpg")) << c.name;
  }
  // An id that is not a plain segment: the original, and no cache at all.
  model::Resource foreign = Stored(png, "image/png", "用户");
  auto p = Preview(foreign, 256);
  EXPECT_TRUE(p->is_original);
  EXPECT_FALSE(p->immutable);
  // Checks the root of the cache, not just this user's folder, so it also shows that none of the
  // four cases above created anything there.
  EXPECT_FALSE(fs::exists(dir_ / "cache"));
}

// The image library spreads a decode over as many threads as it is allowed;
// a truncated file must fail however many that is, every time, wherever the
// cut falls (a cut near the end leaves only the last rows missing).
TEST_F(PreviewTest, ATruncatedPictureFailsToDecodeWithManyWorkerThreads) {
  const std::string whole = MakeImage(600, 300, false, "jpg");
  // The concurrency setting belongs to the whole process, so it is saved here and put back at the
  // end. The loop uses only non-fatal checks, which keeps a failure from returning before that
  // happens.
  int before = vips_concurrency_get();
  vips_concurrency_set(32);
  for (int percent : {50, 80, 95, 99}) {
    std::string cut = whole.substr(0, whole.size() * percent / 100);
    std::string path = (dir_ / fmt::format("cut-{}.jpg", percent)).string();
    std::ofstream(path, std::ios::binary) << cut;
    int decoded = 0;
    // How the decoding threads interleave differs between runs, so one failure proves little; each
    // cut is tried 50 times and not one may decode.
    for (int i = 0; i < 50; ++i) {
      auto r = RenderImagePreview(path, cut.substr(0, 64), 256, 1);
      if (r) {
        ++decoded;
      } else {
        // The kind of error matters as well as the failure: the picture must be reported as
        // undecodable.
        EXPECT_TRUE(r.error().Is(kErrImageDecode)) << r.error().Text();
      }
    }
    EXPECT_EQ(decoded, 0) << percent << "% of the file";
  }
  vips_concurrency_set(before);
}

TEST_F(PreviewTest, PreviewFilesOpenAndAMissingOneIsToldApart) {
  model::Resource r = Stored(MakeImage(1200, 600, false, "png"), "image/png");
  auto made = Preview(r, 256);
  ASSERT_TRUE(made) << made.error().Text();
  auto file = OpenPreviewFile(*made);
  ASSERT_TRUE(file) << file.error().Text();
  // Compares contents, not just success, so the opened body is known to be the preview itself.
  EXPECT_EQ(*ReadAll(**file, 1 << 24), *ReadFile(made->path));

  // Only a file that is not there counts as missing; the caller answers
  // the others as its own failure.
  std::ofstream(dir_ / "plain") << "x";
  // Each row replaces the path of a good result. A blank path counts as no path and gives ENOENT,
  // while a path that runs through the regular file "plain" gives ENOTDIR, a failure that must not
  // pass for a missing preview.
  struct Case {
    std::string path;
    int err;
  } cases[] = {
      {"", ENOENT},
      {"  ", ENOENT},
      {(dir_ / "gone.jpg").string(), ENOENT},
      {(dir_ / "plain" / "preview.jpg").string(), ENOTDIR},
  };
  for (const auto& c : cases) {
    PreviewResult result = *made;
    result.path = c.path;
    auto opened = OpenPreviewFile(result);
    ASSERT_FALSE(opened) << c.path;
    EXPECT_TRUE(opened.error().HasErrno(c.err)) << opened.error().Text();
    // The reverse check: ENOENT must be absent from the chain in the ENOTDIR case, since callers
    // decide by that one code.
    EXPECT_EQ(opened.error().HasErrno(ENOENT), c.err == ENOENT) << c.path;
    EXPECT_TRUE(opened.error().Text().starts_with("open preview: ")) << opened.error().Text();
  }
}

// Refusal instead of fallback. The 40 MiB filler differs from the 1 MiB filler that is served as
// an original elsewhere in these tests only in its length, so here the byte size is what turns the
// answer into a 503 that the client may retry.
TEST_F(PreviewTest, OversizedImagesAreRetryableRefusals) {
  std::string huge = TinyPNG(2, {}, {}, {}, 20000, 20000);
  std::string big_garbage = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40 << 20, 'z');
  for (const std::string* bytes : {&huge, &big_garbage}) {
    auto p = Preview(Stored(*bytes, "image/png"), 256);
    ASSERT_FALSE(p);
    const AppError* e = AppErrOf(p.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status, 503);
    EXPECT_EQ(e->reason, "unavailable");
    EXPECT_TRUE(e->retryable);
    EXPECT_EQ(e->message, "图片尺寸过大或预览生成暂不可用，请稍后重试");
  }
}

TEST_F(PreviewTest, LargeImagesGoToTheMediaTool) {
  model::Resource r = Stored(MakeImage(5000, 5000, false, "png"), "image/png");
  auto p = Preview(r, 512);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->path, Folder(r) + "/preview-512-preserve-v1.jpg");
  EXPECT_EQ(DecodedSize(*ReadFile(p->path)), std::pair(512, 512));
}

// Gives an empty string on success and the tool's error output otherwise, so comparing the result
// with "" prints the reason when a fixture cannot be made.
std::string RunVipsForFixture(std::vector<std::string> args) {
  procrun::Options o;
  o.program = "vips";
  o.args = std::move(args);
  auto run = procrun::Run(Context::Background(), o);
  if (!run) return run.error().Text();
  return run->Succeeded() ? std::string() : run->err;
}

// Media tools found first in a folder of stand-ins that run the real tool
// and append its peak resident size in KiB to peaks.log. The stand-in
// waits for the tool itself: the figure a process gets for a child it
// spawned also counts the spawner's own size, which in this test process
// would hide the tool's.
class MeasuredTools {
 public:
  explicit MeasuredTools(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    std::string path = ProcessEnv()("PATH");
    for (const char* tool : {"vips", "ffmpeg"}) {
      std::string real = procrun::LookPath(tool, path);
      std::string script =
          "#!/usr/bin/env python3\nimport os, sys\n"
          "pid = os.posix_spawn('" +
          real + "', ['" + real +
          "'] + sys.argv[1:], os.environ)\n"
          "_, status, usage = os.wait4(pid, 0)\n"
          "with open('" +
          (dir_ / "peaks.log").string() +
          "', 'a') as log:\n"
          "    log.write(str(usage.ru_maxrss) + '\\n')\n"
          "sys.exit(os.waitstatus_to_exitcode(status))\n";
      fs::path file = dir_ / tool;
      EXPECT_TRUE(WriteFileAtomic(file, script));
      fs::permissions(file, fs::perms::owner_all);
    }
    path_ = dir_.string() + ":" + path;
  }
  mediatools::ToolEnvironment Environment() const {
    mediatools::ToolEnvironment tools;
    // The lambda holds its own copy of the path and passes other names through to the real
    // environment. The returned value can thus be kept after this object is gone.
    tools.env = [path = path_](std::string_view name) {
      return name == "PATH" ? path : ProcessEnv()(name);
    };
    return tools;
  }
  // The peak of every tool run so far, in bytes.
  std::vector<int64_t> Peaks() const {
    // The log holds one number per line in KiB. When no tool has run there is no log, the stream
    // fails at once and the list is empty, which is how a refusal without a tool run is
    // recognised.
    std::vector<int64_t> out;
    std::ifstream log(dir_ / "peaks.log");
    for (int64_t kib; log >> kib;) out.push_back(kib * 1024);
    return out;
  }

 private:
  fs::path dir_;
  std::string path_;
};

// A 16 x 16 PNG of one colour (bands from the colour's length), 16 bits a
// sample when sixteen: the tile that `vips replicate` repeats into a huge
// picture in a few seconds.
std::string WriteTile(const fs::path& path, const std::vector<int>& colour, bool sixteen) {
  // The test calls libvips directly here, so the library has to be started before the first image
  // is made.
  mediatools::StartImageLibrary();
  const int bands = static_cast<int>(colour.size());
  // Both widths are filled and the one that fits is used. For 16-bit colours the narrow copy holds
  // cut-off values that nothing reads.
  std::vector<uint16_t> wide;
  std::vector<uint8_t> narrow;
  for (int i = 0; i < 16 * 16; ++i)
    for (int v : colour) {
      wide.push_back(static_cast<uint16_t>(v));
      narrow.push_back(static_cast<uint8_t>(v));
    }
  // libvips uses this memory in place without copying it, so both vectors must stay alive and
  // unchanged until the save below is done. The size is in bytes, hence the factor 2 for 16-bit
  // samples.
  VipsImage* tile = sixteen ? vips_image_new_from_memory(wide.data(), wide.size() * 2, 16, 16,
                                                         bands, VIPS_FORMAT_USHORT)
                            : vips_image_new_from_memory(narrow.data(), narrow.size(), 16, 16,
                                                         bands, VIPS_FORMAT_UCHAR);
  VipsImage* typed = nullptr;
  int rc = tile ? vips_copy(tile, &typed, "interpretation",
                            sixteen ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB, nullptr)
                : -1;
  // The operations so far only describe the picture; the save is what pulls the pixels through.
  if (rc == 0) rc = vips_pngsave(typed, path.c_str(), nullptr);
  if (typed) g_object_unref(typed);
  if (tile) g_object_unref(tile);
  // Clears the library's shared error text so that a failure here does not turn up in a later
  // message. The caller sees the failure as an empty path.
  if (rc != 0) vips_error_clear();
  return rc == 0 ? path.string() : std::string();
}

// A w x h GIF of palette colour 0, coded by hand: a picture of one colour
// is a string of ever longer runs for LZW, so 16000 x 16000 pixels take
// 170 KB and no encoder has to quantise them.
std::string OneColourGIF(int w, int h, const std::vector<int>& rgb) {
  // Two-bit pixels make 4 the clear code and 5 the end code, so the first run code is 6 and codes
  // start 3 bits wide.
  constexpr int kMinSize = 2, kClear = 1 << kMinSize, kEnd = kClear + 1;
  std::string codes;
  uint32_t acc = 0;
  int bits = 0;
  // Packs codes from the lowest bit up, as GIF wants, and moves each full byte out; fewer than 8
  // bits remain in acc between calls.
  auto put = [&](int code, int size) {
    acc |= static_cast<uint32_t>(code) << bits;
    bits += size;
    for (; bits >= 8; bits -= 8, acc >>= 8) codes += static_cast<char>(acc & 0xff);
  };
  // run_code[n]: the code of a run of n pixels (n >= 2; one pixel is 0).
  std::vector<int> run_code(4100, 0);
  // The first pixel is already counted in run, which is why left starts one short of the total.
  // longest is the longest run that has a code since the last clear.
  int size = kMinSize + 1, last_code = kEnd, longest = 1, run = 1;
  put(kClear, size);
  for (int64_t left = int64_t{w} * h - 1; left > 0;) {
    // Extends the run in one step as far as the known codes reach, or to the last pixel.
    // Successive codes thus stand for runs of 1, 2, 3 and so on, and the loop turns once per code,
    // not once per pixel.
    int64_t step = std::min<int64_t>(longest - run, left);
    run += static_cast<int>(step);
    left -= step;
    // The pixels ran out inside a run that already has a code; it is written after the loop.
    if (left == 0) break;
    put(run == 1 ? 0 : run_code[run], size);
    // Each code written also defines the next longer run: the first 0 makes code 6 a run of 2,
    // then 6 makes code 7 a run of 3. Code 4095 would be a run of 4091, so the table of 4100
    // entries is large enough.
    run_code[run + 1] = ++last_code;
    longest = run + 1;
    // The width grows when the newest code no longer fits: assigning code 8 moves from 3 to 4
    // bits. A decoder widens at the same point, so a shift by one code would garble the rest.
    // Twelve bits is the format's limit.
    if (last_code >= (1 << size) && size < 12) ++size;
    // The code table is full, so it is cleared and the runs start again from one pixel. The clear
    // code still goes out at the old width. Old entries in run_code may stay, since longest = 1
    // keeps them from being used until they are rewritten.
    if (last_code == 4095) {
      put(kClear, size);
      size = kMinSize + 1;
      last_code = kEnd;
      longest = 1;
    }
    // The pixel that ended the last run is the first of the next, and is taken off the count here.
    run = 1;
    --left;
  }
  put(run == 1 ? 0 : run_code[run], size);
  put(kEnd, size);
  // The last code seldom ends on a byte boundary; without this the end code could be lost.
  if (bits > 0) codes += static_cast<char>(acc & 0xff);

  auto le16 = [](int v) { return std::string{char(v & 0xff), char(v >> 8)}; };
  std::string gif = "GIF89a" + le16(w) + le16(h) + std::string{'\x81', 0, 0};
  // The colour table has four entries for the two-bit pixels. Entry 0 is the wanted colour and the
  // unused three are black.
  for (int i = 0; i < 4; ++i)
    for (int c = 0; c < 3; ++c) gif += static_cast<char>(i == 0 ? rgb[c] : 0);
  gif += "\x2c" + le16(0) + le16(0) + le16(w) + le16(h) + std::string{0, char(kMinSize)};
  // GIF data travels in blocks of at most 255 bytes, each led by its length. The zero in the
  // return value is the empty block that ends them.
  for (size_t at = 0; at < codes.size(); at += 255) {
    std::string_view block = std::string_view(codes).substr(at, 255);
    gif += static_cast<char>(block.size());
    gif += block;
  }
  return gif + std::string{0, ';'};
}

// The centre pixel of an encoded picture; empty when it does not load.
std::vector<double> CentrePixel(const std::string& bytes) {
  std::vector<double> out;
  // The image reads from the caller's bytes without copying, so they must outlive it; it is
  // released before this function returns.
  VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!img) {
    vips_error_clear();
    return out;
  }
  // The library allocates the sample array and the caller frees it. After a failed read v is still
  // null, which g_free accepts.
  double* v = nullptr;
  int n = 0;
  if (vips_getpoint(img, &v, &n, img->Xsize / 2, img->Ysize / 2, nullptr) == 0)
    out.assign(v, v + n);
  g_free(v);
  g_object_unref(img);
  return out;
}

// A picture far above what is decoded in process. The preview either
// scales it with every media tool run under 200 MiB resident or refuses it
// from its header without running a tool.
struct HugePicture {
  std::string name;
  std::string mime;  // as stored
  // With a file given, both sides must be multiples of 16, since the tile is repeated width / 16
  // by height / 16 times: 9008 takes 563 tiles. The hand-coded GIFs are free of this, which allows
  // 5000.
  int width, height;
  std::vector<int> colour;  // every pixel's samples, alpha last when there is one
  bool sixteen;
  // The file vips writes with the tile repeated, with its saver's options;
  // empty: a GIF made here.
  std::string file;
  int size = 512;        // the preview asked for
  bool refused = false;  // else previewed, as PNG when the colour has alpha
};

// GoogleTest picks this up to print a parameter, so a failure shows the case's name instead of a
// dump of the struct's bytes.
void PrintTo(const HugePicture& c, std::ostream* os) { *os << c.name; }

class HugePictureTest : public PreviewTest, public ::testing::WithParamInterface<HugePicture> {};

// The 16-bit samples are the 8-bit ones times 257, for example 200 * 257 = 51400, so both depths
// show the same colour and can be checked against the same result.
const std::vector<int> kRGB = {200, 120, 40}, kRGBA = {200, 120, 40, 180},
                       kRGBA16 = {51400, 30840, 10280, 46260};

// Scaled with the library's default bands of rows and with whole decodes
// unchecked, every case but the opaque PNG, the GIF within its budget and
// the JPEG takes 270 MiB to 1.5 GiB; those three guard what held.
INSTANTIATE_TEST_SUITE_P(
    Cases, HugePictureTest,
    ::testing::Values(HugePicture{"OpaquePNG", "image/png", 16000, 16000, kRGB, false,
                                  "a.png[compression=1]"},
                      HugePicture{"TransparentPNG", "image/png", 16000, 16000, kRGBA, false,
                                  "a.png[compression=1]"},
                      HugePicture{"TransparentPNG16Bit", "image/png", 16000, 16000, kRGBA16, true,
                                  "a.png[compression=1]"},
                      // The widest rows the library sends, 255.8 million pixels.
                      HugePicture{"TransparentPNG16BitWidest", "image/png", 32768, 7808, kRGBA16,
                                  true, "a.png[compression=1]", 2048},
                      HugePicture{"GIF", "image/gif", 16000, 16000, kRGB, false, "", 512, true},
                      // 25 million pixels: a GIF still decoded whole within its budget.
                      HugePicture{"GIFWithinItsBudget", "image/gif", 5000, 5000, kRGB, false, ""},
                      HugePicture{"JPEG", "image/jpeg", 16000, 16000, kRGB, false, "a.jpg[Q=85]"},
                      HugePicture{"ProgressiveJPEG", "image/jpeg", 9008, 9008, kRGB, false,
                                  "a.jpg[Q=85,interlace]", 512, true},
                      HugePicture{"InterlacedPNG", "image/png", 9008, 9008, kRGB, false,
                                  "a.png[compression=1,interlace]", 512, true},
                      // Stored under the type its uploader declared.
                      HugePicture{"JPEGCodedTIFFInOneStrip", "image/png", 16000, 16000, kRGB, false,
                                  "a.tif[compression=jpeg,tile-height=16000]", 512, true}),
    [](const ::testing::TestParamInfo<HugePicture>& info) { return info.param.name; });

// Builds the picture, stores it, then previews it with a service whose tools are measured. The
// upload goes through the earlier service, so a tool run during it would not be counted among the
// peaks.
TEST_P(HugePictureTest, IsScaledInBoundedMemoryOrRefused) {
  const HugePicture& c = GetParam();
  std::string bytes;
  if (c.file.empty()) {
    bytes = OneColourGIF(c.width, c.height, c.colour);
  } else {
    std::string tile = WriteTile(dir_ / "tile.png", c.colour, c.sixteen);
    ASSERT_FALSE(tile.empty());
    // The name handed to vips carries its save options in brackets; the file on disk is named by
    // the part before them, so "a.png[compression=1]" is read back as a.png.
    fs::path huge = dir_ / c.file.substr(0, c.file.find('['));
    ASSERT_EQ(RunVipsForFixture({"replicate", tile, (dir_ / c.file).string(),
                                 std::to_string(c.width / 16), std::to_string(c.height / 16)}),
              "");
    bytes = *ReadFile(huge);
  }
  // Small on disk: its pixel count alone sends it to the media tool.
  ASSERT_LT(bytes.size(), 32u << 20);
  model::Resource r = Stored(bytes, c.mime);

  MeasuredTools measured(dir_ / "measured-tools");
  // Must come before MakeService, which is what hands the measured environment to the new service.
  tools_ = measured.Environment();
  service_ = MakeService(true);
  // A loaded machine may need more than the scaler's own 15 seconds.
  Context ctx = Context::Background().WithTimeout(std::chrono::minutes(2));
  auto p = service_->OpenImagePreview(ctx, r.user_id, r.id, c.size, "");
  std::vector<int64_t> peaks = measured.Peaks();
  if (c.refused) {
    ASSERT_FALSE(p) << p->path;
    const AppError* e = AppErrOf(p.error());
    ASSERT_NE(e, nullptr) << p.error().Text();
    EXPECT_EQ(e->status, 503);
    EXPECT_TRUE(e->retryable);
    EXPECT_EQ(e->message, "图片尺寸过大或预览生成暂不可用，请稍后重试");
    // An empty list shows that the refusal came before any tool was started, not after one failed.
    EXPECT_TRUE(peaks.empty()) << peaks.size() << " tool runs, the first "
                               << (peaks.empty() ? 0 : peaks[0] >> 20) << " MiB";
    return;
  }
  ASSERT_TRUE(p) << p.error().Text();
  const bool alpha = c.colour.size() == 4;
  EXPECT_EQ(p->path,
            Folder(r) + fmt::format("/preview-{}-preserve-v1.{}", c.size, alpha ? "png" : "jpg"));
  std::string preview = *ReadFile(p->path);
  int longer = std::max(c.width, c.height);
  // The product is taken in 64 bits and divided last. For 32768 x 7808 at 2048 this gives 2048 x
  // 488.
  EXPECT_EQ(DecodedSize(preview), std::pair(int(int64_t{c.width} * c.size / longer),
                                            int(int64_t{c.height} * c.size / longer)));
  // One colour in, the same colour out with its alpha, in the 8-bit sRGB
  // the scaler writes.
  std::vector<double> centre = CentrePixel(preview);
  ASSERT_EQ(centre.size(), c.colour.size());
  // Dividing by 257 brings a 16-bit sample back to 8 bits, 51400 to 200. Pictures with alpha come
  // out as PNG and may be off by 1 from rounding; the others are JPEG, whose lossy coding gets a
  // margin of 4.
  for (size_t i = 0; i < centre.size(); ++i)
    EXPECT_NEAR(centre[i], c.sixteen ? c.colour[i] / 257.0 : c.colour[i], alpha ? 1 : 4)
        << "sample " << i;
  // Without this check an empty list would let the loop below pass with nothing measured.
  ASSERT_FALSE(peaks.empty()) << "the preview ran no media tool";
  for (int64_t peak : peaks) EXPECT_LT(peak, 200ll << 20) << (peak >> 20) << " MiB";
}

// Five threads ask for the same preview while the scaler is held at a gate, so all of them must
// join one run.
TEST_F(PreviewTest, ConcurrentRequestsShareOneGeneration) {
  std::atomic<int> runs{0};
  testing::Gate release;
  scale_image_ = [&](const Context&, const std::string&, const std::string& target, int, int,
                     bool) -> Status {
    ++runs;
    release.Wait();
    return WriteFileAtomic(target, MakeImage(8, 8, false, "jpg"));
  };
  service_ = MakeService(true);
  model::Resource r = Stored(MakeImage(5000, 5000, false, "png"), "image/png");
  // The manager's key for this request, written out by hand: user, resource, normalised size and
  // mode. A change to the key's form makes the wait below time out.
  std::string key = "img:u:" + r.id + ":512:preserve";
  // Sized before the threads start, so each writes its own slot and the vector never moves. The
  // initial failure keeps a slot that was never written from passing.
  std::vector<Result<PreviewResult>> results(5, Fail("not run"));
  std::vector<std::jthread> threads;
  for (int i = 0; i < 5; ++i) threads.emplace_back([&, i] { results[i] = Preview(r, 512); });
  // The gate opens only when all five are counted in the flight. Opened earlier, a late caller
  // could find the finished file and the test would no longer show sharing.
  ASSERT_TRUE(Eventually([&] { return service_->previews().FlightCallers(key) == 5; }));
  release.Open();
  // Destroying the threads joins them, so runs and results are complete and can be read without
  // locks.
  threads.clear();
  EXPECT_EQ(runs.load(), 1);
  for (const auto& res : results) {
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->path, results[0]->path);
  }
}

TEST_F(PreviewTest, APreviewNeverOutlivesItsResource) {
  model::Resource r = Stored(MakeImage(5000, 5000, false, "png"), "image/png");
  std::string made;
  // The scaler deletes the resource's row in mid-run and then still delivers a file, the order in
  // which a deletion during generation could leave a preview with no owner.
  scale_image_ = [&](const Context&, const std::string&, const std::string& target, int, int,
                     bool) -> Status {
    made = target;
    Exec("DELETE FROM resources WHERE id = ?", {r.id});
    return WriteFileAtomic(target, MakeImage(8, 8, false, "jpg"));
  };
  service_ = MakeService(true);
  auto p = Preview(r, 512);
  ASSERT_FALSE(p);
  EXPECT_EQ(AppErrOf(p.error())->status, 404);
  // Proves that the scaler ran. An empty path does not exist either, so the next check alone would
  // also pass if nothing had been generated.
  ASSERT_FALSE(made.empty());
  EXPECT_FALSE(fs::exists(made));

  // A failing tool is the retryable refusal; a cancelled request its own error.
  model::Resource again = Stored(MakeImage(5000, 5000, false, "png"), "image/png");
  scale_image_ = [](const Context&, const std::string&, const std::string&, int, int, bool) {
    return Status(Fail("tool said /home/me/secret"));
  };
  service_ = MakeService(true);
  // The tool's own message contains a local path; the caller gets the fixed text instead.
  EXPECT_EQ(Preview(again, 512).error().Text(), "图片尺寸过大或预览生成暂不可用，请稍后重试");
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  // Cancellation keeps its own error even though the scaler in place fails every time, so the
  // caller can tell it from a refusal worth retrying.
  EXPECT_TRUE(
      service_->OpenImagePreview(cancelled, "u", again.id, 512, "").error().Is(kErrCanceled));
}

TEST_F(PreviewTest, RowsThatCannotBePreviewed) {
  model::Resource r = Stored(MakeImage(600, 300, false, "png"), "image/png");
  // Reduces an answer to its status and message, with status 0 for a success, so that each state
  // of the row takes one line to check.
  auto status_of = [&](std::string_view id) {
    auto p = service_->OpenImagePreview(Context::Background(), "u", id, 256, "");
    return p ? std::pair(0, std::string())
             : std::pair(AppErrOf(p.error())->status, AppErrOf(p.error())->message);
  };
  EXPECT_EQ(status_of("nope"), std::pair(404, std::string("资源不存在")));
  // The file stays gone for the rest of the test. The last two answers therefore also show that
  // the row's status and provider are judged before the file is looked for.
  fs::remove(FileOf(r));
  EXPECT_EQ(status_of(r.id), std::pair(404, std::string("本地媒体文件不存在或已丢失")));
  Exec("UPDATE resources SET status = 'pending'");
  EXPECT_EQ(status_of(r.id), std::pair(400, std::string("资源尚未上传完成")));
  Exec("UPDATE resources SET status = 'ready', provider = 's3'");
  EXPECT_EQ(status_of(r.id), std::pair(400, std::string("资源不在本地存储中")));
}

// The poster keeps the clip's 320 x 240. An unchanged modification time shows that the second read
// used the cached file, and after the cache is removed the poster is made again at the same path.
TEST_F(PreviewTest, VideoPostersAreExtractedOnceAndCached) {
  fs::path clip = dir_ / "clip.mp4";
  ASSERT_EQ(testing::MakeVideoFixture(clip.string(), 1.0, 320, 240, 10, "libx264", false), "");
  model::Resource video = Stored(*ReadFile(clip), "video/mp4", "u", "video");
  auto p = service_->OpenVideoPoster(Context::Background(), "u", video.id);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->path, Folder(video) + "/poster-v1.jpg");
  EXPECT_EQ(p->mime_type, "image/jpeg");
  EXPECT_TRUE(p->immutable);
  EXPECT_EQ(DecodedSize(*ReadFile(p->path)), std::pair(320, 240));
  auto mtime = fs::last_write_time(p->path);
  EXPECT_EQ(
      fs::last_write_time(service_->OpenVideoPoster(Context::Background(), "u", video.id)->path),
      mtime);
  service_->RemovePreviewCache("u", video.id);
  ASSERT_TRUE(service_->OpenVideoPoster(Context::Background(), "u", video.id));
  EXPECT_TRUE(fs::exists(p->path));

  // A resource of another kind is refused with 400, although the message is the one used for a
  // resource that does not exist.
  model::Resource audio = Stored("not a video", "audio/mpeg", "u", "audio");
  auto refused = service_->OpenVideoPoster(Context::Background(), "u", audio.id);
  EXPECT_EQ(AppErrOf(refused.error())->status, 400);
  EXPECT_EQ(refused.error().Text(), "资源不存在");
}

TEST_F(PreviewTest, ClampedRangeReads) {
  // 10 MiB, above the 4 MiB cut. The byte at 4194303 is the last one inside the first cut, so
  // finding the 'e' at the end of the body shows that the cut falls on exactly that byte.
  std::string data(10485760, 'x');
  data[4194303] = 'e';
  model::Resource r = Stored(data, "video/mp4", "u", "video");
  auto whole = service_->OpenClampedRange("u", r.id, "", 0);
  ASSERT_TRUE(whole);
  // Without a range the whole file would have to be sent, which is over the cut, so the answer is
  // 416 with the total size and no body.
  EXPECT_EQ(whole->status_code, 416);
  EXPECT_EQ(whole->content_range, "bytes */10485760");
  EXPECT_EQ(whole->content_length, 0);

  auto head = service_->OpenClampedRange("u", r.id, "bytes=0-", 0);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status_code, 206);
  EXPECT_EQ(head->content_range, "bytes 0-4194303/10485760");
  std::string got = *ReadAll(*head->body, 5 << 20);
  EXPECT_EQ(got.size(), 4194304u);
  EXPECT_EQ(got.back(), 'e');

  auto tail = service_->OpenClampedRange("u", r.id, "bytes=-100", 0);
  EXPECT_EQ(tail->content_range, "bytes 10485660-10485759/10485760");
  EXPECT_EQ(ReadAll(*tail->body, 1000)->size(), 100u);
  // A start beyond the end is passed on uncut and ends as 416, not as an empty success.
  EXPECT_EQ(service_->OpenClampedRange("u", r.id, "bytes=20000000-", 0)->status_code, 416);

  // The boundary case: a file of exactly 4 MiB is still within the cut and is served whole with
  // 200 when no range is given.
  model::Resource exact = Stored(std::string(4194304, 'y'), "video/mp4", "u", "video");
  auto ok = service_->OpenClampedRange("u", exact.id, "", 0);
  EXPECT_EQ(ok->status_code, 200);
  EXPECT_EQ(ok->content_length, 4194304);
  EXPECT_EQ(AppErrOf(service_->OpenClampedRange("u", "nope", "", 0).error())->status, 404);
}

}  // namespace
}  // namespace zolvex::asset
