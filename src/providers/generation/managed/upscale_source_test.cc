/*
 * Runs the source checks against a real asset service and media files made with ffmpeg, mostly
 * through both kinds of resource body. The fixture stores a file, Request builds an Input that
 * names it, and Ctx picks streamed bodies or open files, so one expectation can be held against
 * both branches. Refusals are compared by their reason text. Tests that need a picture or clip
 * depend on ffmpeg being present.
 */
#include "providers/generation/managed/upscale_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/testing/media_fixtures.h"
#include "base/testing/temp_dir.h"
#include "library/asset/body.h"
#include "providers/failure/errors.h"
#include "providers/generation/managed/file_resource_test_support.h"
#include "providers/generation/references/reference_test_support.h"

namespace zolvex::generation {
namespace {

namespace fs = std::filesystem;

// An error of another kind gives a marked text instead of an empty one, so a failed comparison
// shows what really came back.
std::string Reason(const Error& e) {
  const auto* user = e.As<failure::PreparationUserError>();
  return user ? user->reason : "(no reason) " + e.Text();
}

// Resources of the real asset Service whose bodies are the stored files
// themselves (as the application's resource port gives them).
class StoredFileResources final : public AssetResourcePort {
 public:
  StoredFileResources(const asset::Service* service, fs::path root)
      : AssetResourcePort(service, true, "https://ws.example"),
        service_(service),
        root_(std::move(root)) {}
  // Looks the row up for the given user and opens the stored file under `root_`. The descriptor
  // passes to the FileBody, which is what leads the code under test into its local-file branch.
  Result<OpenedResource> Open(std::string_view user_id, std::string_view id) const override {
    ZX_ASSIGN_OR_RETURN(auto row, service_->Resource(user_id, id));
    const fs::path path = root_ / row.object_key;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::Errno("open"));
    OpenedResource out;
    out.info = InfoOf(row);
    out.body = std::make_unique<FileBody>(fd);
    return out;
  }

 private:
  // Borrowed from the fixture, which must keep the service alive as long as any context made from
  // it.
  const asset::Service* service_;
  fs::path root_;
};

class UpscaleSourceTest : public ReferencePrepTest {
 protected:
  // Streamed bodies (the asset Service's reader) unless `files`.
  Context Ctx(bool files = false) {
    CallRuntime rt;
    if (files) {
      rt.resources = std::make_shared<StoredFileResources>(service_.get(), dir_ / "resources");
    } else {
      rt.resources =
          std::make_shared<AssetResourcePort>(service_.get(), true, "https://ws.example");
    }
    // The same user that the imported video is stored under below; resources are looked up by user
    // and id together.
    rt.call.user_id = "u";
    return WithRuntime(Context::Background(), rt);
  }
  // The entry carries a reference but no pixel size, so the sizes a test sees afterwards were
  // filled in by the code under test. Any mode other than "image" puts the entry in the video
  // list. A max_video_bytes of 0 selects the default limit.
  Input Request(const std::string& mode, const std::string& id, int64_t factor = 2) {
    Input in;
    in.mode = mode;
    in.config.model = mode == "image" ? "topaz-standard-v2" : "topaz-proteus";
    in.config.credential_ref = "zolvex";
    in.upscale = UpscaleOptions{.factor = factor, .output_format = "", .max_video_bytes = 0};
    (mode == "image" ? in.reference_images : in.reference_videos).push_back(ResourceMedia(id));
    return in;
  }
  std::string StoreFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Store(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  // Makes one second of a 64x48 picture at 5 frames a second. The extra arguments come after the
  // input and before the output path, so ffmpeg takes them as output options.
  std::string Video(const std::string& name, std::vector<std::string> extra) {
    const fs::path path = media_.path() / name;
    std::vector<std::string> args = {"-f", "lavfi", "-i", "color=c=blue:s=64x48:d=1:r=5"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(path.string());
    // The helper returns an empty string on success. EXPECT is used because ASSERT cannot appear
    // in a function that returns a value.
    EXPECT_EQ(testing::RunFFmpegForFixture(args), "");
    return path.string();
  }
  // A real PNG of w x h (one colour, so it stays small).
  std::string Png(uint32_t w, uint32_t h) {
    const fs::path path =
        media_.path() / ("p" + std::to_string(w) + "x" + std::to_string(h) + ".png");
    // The name holds the size, so cases that ask for the same size reuse the file and the large
    // pictures are encoded once per test.
    if (!fs::exists(path)) {
      EXPECT_EQ(
          testing::RunFFmpegForFixture(
              {"-f", "lavfi", "-i", "color=c=gray:s=" + std::to_string(w) + "x" + std::to_string(h),
               "-frames:v", "1", path.string()}),
          "");
    }
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  testing::TempDir media_;
};

TEST_F(UpscaleSourceTest, ImageSourcesAgainstPixelAndResultLimits) {
  struct Case {
    const char* name;
    uint32_t w, h;
    int64_t factor;
    bool files;
    std::string want;  // reason; empty passes
  };
  // 4000x3000 is 12,000,000 pixels: at factor 4 the estimate is about 769 MB and exceeds the 64MB
  // limit, at factor 1 it is about 49 MB and fits. 6000x6000 is 36,000,000 pixels, over the
  // maximum of 33,554,432, so it fails even without enlargement.
  const Case cases[] = {
      {"4000x3000 at 4", 4000, 3000, 4, false, "预计超分结果可能超过本机单个生成资源上限 64MB"},
      {"4000x3000 at 1", 4000, 3000, 1, false, ""},
      {"4000x3000 at 4, file", 4000, 3000, 4, true,
       "预计超分结果可能超过本机单个生成资源上限 64MB"},
      {"6000x6000 at 1", 6000, 6000, 1, false, "图片无法读取或超过 3200 万像素"},
      {"6000x6000 at 1, file", 6000, 6000, 1, true, "图片无法读取或超过 3200 万像素"},
  };
  for (const Case& c : cases) {
    const std::string id = Store(Png(c.w, c.h));
    Input in = Request("image", id, c.factor);
    Status st = PrepareOwnedUpscaleSource(Ctx(c.files), in);
    if (c.want.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
      EXPECT_EQ(in.reference_images[0].width, c.w) << c.name;
      EXPECT_EQ(in.reference_images[0].height, c.h) << c.name;
      EXPECT_EQ(in.reference_images[0].mime_type, "image/png") << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(Reason(st.error()), c.want) << c.name;
    }
    // The estimate path reads the same header when the record lacks it.
    Input estimate = Request("image", id, c.factor);
    // A new Input is used because the run above wrote its facts into its own entry, and reusing
    // that would hide whether the estimate finds them itself.
    auto facts = PrepareUpscaleMetadata(Ctx(c.files), estimate);
    if (c.want.empty()) {
      ASSERT_TRUE(facts) << c.name << ": " << facts.error().Text();
      EXPECT_EQ(facts->width, c.w);
      EXPECT_EQ(facts->mime_type, "image/png");
    } else {
      ASSERT_FALSE(facts) << c.name;
      EXPECT_EQ(Reason(facts.error()), c.want) << c.name;
    }
  }
}

// Each case breaks one part of a valid request and must be refused during hydration, which comes
// before the resource is opened.
TEST_F(UpscaleSourceTest, RefusesBeforeReadingAnything) {
  const std::string id = Store(Png(100, 100));
  struct Case {
    const char* name;
    std::function<void(Input&)> change;
    const char* reason;
  };
  const Case cases[] = {
      {"factor 0", [](Input& in) { in.upscale->factor = 0; }, "放大倍数须为 1 至 4 的整数"},
      {"factor 5", [](Input& in) { in.upscale->factor = 5; }, "放大倍数须为 1 至 4 的整数"},
      {"mode Image", [](Input& in) { in.mode = "Image"; }, "超分模型、素材类型或参数无效"},
      {"PNG out", [](Input& in) { in.upscale->output_format = "PNG"; },
       "图片输出格式须为 PNG 或 JPEG"},
      {"another account",
       [](Input& in) {
         // Both fields change because the account check accepts either the "zolvex" reference or a
         // configuration recognised as that service.
         in.config.credential_ref = "openai";
         in.config.base_url = "https://api.example";
       },
       "AI 超分需要连接官方算力账号"},
  };
  for (const Case& c : cases) {
    Input in = Request("image", id);
    c.change(in);
    // The test keeps its own pointer to the port so that it can read the counter after the call. A
    // new port for each case starts the count at zero.
    auto port = std::make_shared<AssetResourcePort>(service_.get(), true, "https://ws.example");
    CallRuntime rt;
    rt.resources = port;
    rt.call.user_id = "u";
    Status st = PrepareOwnedUpscaleSource(WithRuntime(Context::Background(), rt), in);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(Reason(st.error()), c.reason) << c.name;
    EXPECT_EQ(port->opens, 0) << c.name;
  }
}

TEST_F(UpscaleSourceTest, VideoFactsTable) {
  mediatools::MediaMetadata ok;
  ok.format_name = "mov,mp4,m4a,3gp,3g2,mj2";
  ok.has_video = true;
  // Exactly the maximum, which must pass; the first case below adds one millisecond and must fail.
  ok.duration_ms = 300'000;
  EXPECT_TRUE(ValidateUpscaleVideoFacts(ok));
  struct Case {
    const char* name;
    std::function<void(mediatools::MediaMetadata&)> change;
  };
  const Case cases[] = {
      {"300001 ms", [](auto& m) { m.duration_ms = 300'001; }},
      {"0 ms", [](auto& m) { m.duration_ms = 0; }},
      {"webm", [](auto& m) { m.format_name = "matroska,webm"; }},
      {"no picture", [](auto& m) { m.has_video = false; }},
  };
  for (const Case& c : cases) {
    // Starting from a fresh copy of the valid facts means that the one change made by the case is
    // the sole cause of the refusal.
    mediatools::MediaMetadata m = ok;
    c.change(m);
    Status st = ValidateUpscaleVideoFacts(m);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(Reason(st.error()), "超分视频须为不超过 5 分钟的 MP4 或 MOV") << c.name;
  }
  // With sound, ffmpeg must be found to put it back later.
  mediatools::MediaMetadata sound = ok;
  sound.has_audio = true;
  // An environment in which no tool can be found: PATH leads to a missing folder, every other
  // variable reads as empty, and the program's own location does not exist either.
  mediatools::ToolEnvironment nowhere;
  nowhere.env = [](std::string_view name) -> std::string {
    if (name == "PATH") return "/nonexistent";
    return "";
  };
  nowhere.executable = "/nonexistent/zolvex";
  EXPECT_FALSE(ValidateUpscaleVideoFacts(sound, nowhere));
  // The same facts pass in the default environment, which shows that the refusal above came from
  // the missing tool and not from the sound. This needs ffmpeg on the test machine.
  EXPECT_TRUE(ValidateUpscaleVideoFacts(sound));
}

TEST_F(UpscaleSourceTest, RotatedVideoIsRecordedAsShownAndWebmIsRefused) {
  const std::string plain = Video("plain.mp4", {"-c:v", "libx264", "-preset", "ultrafast"});
  const fs::path rotated = media_.path() / "rotated.mp4";
  ASSERT_EQ(testing::RunFFmpegForFixture({"-f", "lavfi", "-i", "color=c=red:s=1920x1080:d=1:r=5",
                                          "-c:v", "libx264", "-preset", "ultrafast",
                                          (media_.path() / "wide.mp4").string()}),
            "");
  // Copying the stream leaves the coded picture at 1920x1080 and adds just the rotation, so the
  // file measures as 1080x1920 only if the turn is applied.
  ASSERT_EQ(testing::RunFFmpegForFixture({"-i", (media_.path() / "wide.mp4").string(), "-c", "copy",
                                          "-metadata:s:v:0", "rotate=90", rotated.string()}),
            "");
  const std::string webm = Video("clip.webm", {"-c:v", "libvpx", "-b:v", "100k"});
  for (bool files : {false, true}) {
    Input in = Request("video", StoreFile(rotated));
    Status st = PrepareOwnedUpscaleSource(Ctx(files), in);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(in.reference_videos[0].width, 1080) << files;
    EXPECT_EQ(in.reference_videos[0].height, 1920) << files;
    EXPECT_GT(in.reference_videos[0].duration_ms, 0);
    EXPECT_GT(in.reference_videos[0].bytes, 0);

    Input flat = Request("video", StoreFile(plain));
    ASSERT_TRUE(PrepareOwnedUpscaleSource(Ctx(files), flat));
    // Without a turn the sides must not be swapped; the width would be 48 if they were.
    EXPECT_EQ(flat.reference_videos[0].width, 64);

    // The declared type and the probed container are refused with the same error, so the expected
    // reason holds whichever check meets the file first.
    Input bad = Request("video", StoreFile(webm));
    Status refused = PrepareOwnedUpscaleSource(Ctx(files), bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(Reason(refused.error()), "超分视频须为不超过 5 分钟的 MP4 或 MOV") << files;
  }
}

// A phone clip coded landscape with a quarter turn, imported into the
// library as a video: the estimate and the run both take it as portrait,
// also when its record still holds the coded size from an older import.
TEST_F(UpscaleSourceTest, AnImportedTurnedVideoIsPricedAndRunAsShown) {
  const std::string wide = Video("wide.mp4", {"-c:v", "libx264", "-preset", "ultrafast"});
  const fs::path turned = media_.path() / "turned.mp4";
  ASSERT_EQ(testing::RunFFmpegForFixture(
                {"-i", wide, "-c", "copy", "-metadata:s:v:0", "rotate=90", turned.string()}),
            "");
  std::ifstream in(turned, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), {});
  asset::BytesBody body(data);
  auto imported = service_->IngestUpload(
      "u", Facts("video", "video/mp4", static_cast<int64_t>(data.size()), "phone.mp4"), &body, {});
  ASSERT_TRUE(imported) << imported.error().Text();
  const std::string id = imported->id;

  // ASSERT leaves only this lambda, not the test, so later calls still run; the step and the flag
  // in the messages tell which call failed.
  auto shown = [&](bool files, const char* step) {
    Input estimate = Request("video", id);
    auto facts = PrepareUpscaleMetadata(Ctx(files), estimate);
    ASSERT_TRUE(facts) << step << ": " << facts.error().Text();
    // The clip is coded as 64x48, so 48x64 shows that the quarter turn was counted.
    EXPECT_EQ(facts->width, 48) << step << " files=" << files;
    EXPECT_EQ(facts->height, 64) << step << " files=" << files;
    Input run = Request("video", id);
    Status prepared = PrepareOwnedUpscaleSource(Ctx(files), run);
    ASSERT_TRUE(prepared) << step << ": " << prepared.error().Text();
    EXPECT_EQ(run.reference_videos[0].width, 48) << step << " files=" << files;
    EXPECT_EQ(run.reference_videos[0].height, 64) << step << " files=" << files;
  };
  for (bool files : {false, true}) shown(files, "imported");

  // A record made before the import counted the turn: the file decides
  // wherever it is read (the estimate reads only the record of a stream).
  Exec("UPDATE resources SET width = 64, height = 48 WHERE id = ?", {id});
  // Run with open files only, because there the estimate probes the content as well and must
  // overrule the changed record.
  shown(true, "coded record");
  Input run = Request("video", id);
  // A run measures the content even when it is streamed, so the coded size in the record is
  // overruled here too.
  ASSERT_TRUE(PrepareOwnedUpscaleSource(Ctx(false), run));
  EXPECT_EQ(run.reference_videos[0].width, 48);
  EXPECT_EQ(run.reference_videos[0].height, 64);
}

// `in` starts as a copy of `kept`. Had the code written through storage shared by the two, the
// measured width would show up in `kept` as well; it must stay 0 there, with the storage key
// unchanged.
TEST_F(UpscaleSourceTest, CallersCopyOfTheListsStaysUnchanged) {
  const std::string id = Store(Png(640, 480));
  const Input kept = Request("image", id);
  Input in = kept;
  ASSERT_TRUE(PrepareOwnedUpscaleSource(Ctx(), in));
  EXPECT_EQ(in.reference_images[0].width, 640);
  EXPECT_EQ(kept.reference_images[0].width, 0);
  EXPECT_EQ(kept.reference_images[0].storage_key, "resource:" + id);
}

TEST_F(UpscaleSourceTest, HeaderBytesOfAFile) {
  const fs::path path = media_.path() / "h.bin";
  std::ofstream(path) << "abcdef";
  EXPECT_EQ(*ReadFileHeaderBytes(path.string(), 4), "abcd");
  // Asking for 512 bytes of a 6-byte file gives just those six, without padding and without an
  // error.
  EXPECT_EQ(*ReadFileHeaderBytes(path.string(), 512), "abcdef");
  EXPECT_FALSE(ReadFileHeaderBytes((media_.path() / "missing").string(), 4));
}

}  // namespace
}  // namespace zolvex::generation
