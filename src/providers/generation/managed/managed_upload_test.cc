/*
 * Checks the size limits, the reference pre-upload and the workspace reader against a scripted
 * media client. The fixture's Call() builds a task context whose client factory answers from the
 * shared script, and StoreAll() installs an upload step that plays the client's part through its
 * hooks. Tests install an upload step first, then run the preparation and compare three things:
 * the returned error, the uploads the script recorded and the links left in the Input. The
 * recorded uploads add up over the calls of one test, so the expected counts depend on what ran
 * before.
 */
#include "providers/generation/managed/managed_upload.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "providers/failure/errors.h"
#include "providers/generation/managed/managed_client.h"
#include "providers/generation/managed/managed_test_support.h"
#include "providers/generation/references/reference_test_support.h"
#include "providers/generation/transport/transport.h"

namespace zolvex::generation {
namespace {

// Bytes in one MiB. The limits are multiples of it, 15 * 1048576 = 15728640, although the texts
// shown to users say MB.
constexpr int64_t kUploadMiB = 1048576;

// Takes the reason from the user error anywhere in the chain. Without one it returns the full text
// behind a marker, so a comparison fails with the real error in view.
std::string UploadReason(const Error& e) {
  const auto* user = e.As<failure::PreparationUserError>();
  return user ? user->reason : "(no reason) " + e.Text();
}

// Limits are inclusive: exactly 15 MiB of audio passes and one byte more fails. The odd spellings
// " Audio " and "VIDEO" hold the checks to ignoring case and surrounding blanks in the kind.
TEST(ManagedUploadSizes, KindAndToolLimits) {
  struct Case {
    const char* name;
    Status got;
    std::string want;  // reason; empty passes
  };
  // The checks run while the table is built, so each row already holds its finished status when
  // the loop starts.
  const Case cases[] = {
      {"audio at 15 MiB", ValidateZolvexSeedanceMediaSize("audio", 15 * kUploadMiB), ""},
      {"audio a byte over", ValidateZolvexSeedanceMediaSize(" Audio ", 15 * kUploadMiB + 1),
       "参考音频不能超过 15MB"},
      {"image over", ValidateZolvexSeedanceMediaSize("image", 30 * kUploadMiB + 1),
       "参考图片不能超过 30MB"},
      {"video over", ValidateZolvexSeedanceMediaSize("video", 200 * kUploadMiB + 1),
       "参考视频不能超过 200MB"},
      {"empty", ValidateZolvexSeedanceMediaSize("image", 0), "参考素材为空"},
      {"unknown kind", ValidateZolvexSeedanceMediaSize("text", 5),
       "无法识别文件。图片用 PNG、JPEG、WebP、GIF、BMP 或 TIFF。视频用 MP4 或 MOV。音频用 MP3 或 "
       "WAV。"},
      {"tool video, limit 0", ValidateZolvexMediaToolSize("video", 300 * kUploadMiB, 0),
       "参考视频不能超过 200MB"},
      {"tool video at a 2 GiB limit",
       ValidateZolvexMediaToolSize("VIDEO", 1024 * kUploadMiB, 2048 * kUploadMiB), ""},
      {"tool image goes by kind",
       ValidateZolvexMediaToolSize("image", 31 * kUploadMiB, 2048 * kUploadMiB),
       "参考图片不能超过 30MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a passing status.
      EXPECT_TRUE(c.got) << c.got.error().Text();
    } else {
      // ASSERT, because the next line needs an error to read. It leaves the whole test, so later
      // rows do not run after a failure here.
      ASSERT_FALSE(c.got);
      EXPECT_EQ(UploadReason(c.got.error()), c.want);
    }
  }
  // An unknown kind has a limit of 0, yet the table above expects the unrecognised-file reason for
  // it, not a size reason.
  EXPECT_EQ(ZolvexSeedanceKindMaxBytes("other"), 0);
}

// Runs the preparation without a real client. Contexts from Call() share script_, so an upload
// step set after a context was made still applies to it.
class ManagedUploadTest : public ReferencePrepTest {
 protected:
  void SetUp() override {
    ReferencePrepTest::SetUp();
    script_ = std::make_shared<ClientScript>();
    config_.credential_ref = "zolvex";
    config_.base_url = "https://managed.example/v1";
  }

  // With `resources` false the runtime starts empty, which leaves the call without a resource
  // port. The runtime is copied, given its user and task and put back; "u" is also the user the
  // tests pass when they build a reader by hand.
  Context Call(bool resources) {
    Context ctx = resources ? WithPorts(true) : WithRuntime(Context::Background(), CallRuntime{});
    CallRuntime rt = RuntimeFromContext(ctx).first;
    rt.call.user_id = "u";
    rt.call.task_id = "t1";
    return WithMediaClientFactory(WithRuntime(ctx, rt), ScriptedClients(script_));
  }

  // The client stores every reference at "https://cdn.example/<n>" after
  // reading it through its opener, inspecting and confirming it.
  void StoreAll() {
    // The step captures the fixture and writes to read_, so it must not run after the test has
    // ended.
    script_->upload = [this](const Context& ctx, const MediaClient& client,
                             const LocalMediaReference& ref) -> zolvex::Result<std::string> {
      const MediaClientHooks& hooks = client.Settings().hooks;
      // Public image links are kept as they are.
      if (ref.reference.kind == "image" && ref.reference.url.starts_with("https://")) {
        // Returns before read_ grows, so a kept link takes no number. An inline image, a public
        // image and a video end up as /1, the unchanged link and /2.
        return ref.reference.url;
      }
      std::string bytes;
      if (!ref.data_url.empty()) {
        // A fixed marker stands for inline content; the data URL is not decoded here.
        bytes = "inline";
      } else {
        if (!hooks.reference_source) return Fail("no opener");
        ZX_ASSIGN_OR_RETURN(OpenedMedia opened, hooks.reference_source->Open(ctx, ref.storage_key));
        ZX_ASSIGN_OR_RETURN(bytes, platform::ReadAtMost(*opened.body, 1 << 20));
      }
      if (hooks.reference_source) {
        // Refuses each read, so the inspection gets no content, only the size, type and reference
        // passed to it.
        struct At final : playback::ReaderAt {
          bool ReadAt(char*, size_t, int64_t) override { return false; }
        } at;
        ZX_RETURN_IF_ERROR(hooks.reference_source->Inspect(
            ctx, at, static_cast<int64_t>(bytes.size()), "application/octet-stream", ref));
      }
      UploadedMedia stored;
      // The extra 1000 makes the stored size differ from the size read, so a test can tell which
      // of the two ends up in the Input.
      stored.bytes = static_cast<int64_t>(bytes.size()) + 1000;
      stored.mime = "stored/" + ref.reference.kind;
      // Reported before the link is returned, while the reference being stored is still at hand.
      if (hooks.reference_uploaded) hooks.reference_uploaded(stored, ref);
      read_.push_back(bytes);
      return "https://cdn.example/" + std::to_string(read_.size());
    };
  }

  std::shared_ptr<ClientScript> script_;
  Config config_;
  // What each stored reference contained, in upload order; its size after an append is the number
  // in the returned link.
  std::vector<std::string> read_;
};

// Covers the three sources in one request: inline data, a public link and a workspace file. Roles
// are numbered from 1 within their kind.
TEST_F(ManagedUploadTest, LocalReferencesAreReplacedByStoredLinks) {
  StoreAll();
  Input in;
  in.mode = "video";
  Media inline_image;
  inline_image.data_url = "data:image/png;base64,aGVsbG8=";
  Media linked;
  linked.url = "https://public.example/a.png";
  in.reference_images = {inline_image, linked};
  const std::string id = Store("owned-video-bytes");
  in.reference_videos = {ResourceMedia(id)};
  Context ctx = Call(true);
  const OwnedReferenceReader reader = OwnedSeedanceMediaReader(ctx);
  Status s = PrepareZolvexVideoReferences(ctx, &in, &reader, config_);
  ASSERT_TRUE(s) << s.error().Text();

  // The public image counts as well: it goes through the client, which decides to keep its link.
  ASSERT_EQ(script_->uploads.size(), 3u);
  EXPECT_EQ(script_->uploads[0].reference.role, "参考图片 1");
  EXPECT_EQ(script_->uploads[1].reference.role, "参考图片 2");
  EXPECT_EQ(script_->uploads[1].reference.url, linked.url);
  EXPECT_EQ(script_->uploads[2].reference.kind, "video");
  EXPECT_EQ(script_->uploads[2].storage_key, "resource:" + id);
  EXPECT_EQ(read_.back(), "owned-video-bytes");
  EXPECT_EQ(in.reference_images[0].url, "https://cdn.example/1");
  EXPECT_TRUE(in.reference_images[0].data_url.empty());
  EXPECT_EQ(in.reference_images[1].url, linked.url);
  // The local key has to go once the link is stored, or the reference would name two sources.
  EXPECT_TRUE(in.reference_videos[0].storage_key.empty());
  // 17 bytes were read from the workspace and 1000 added by the script, so 1017 shows that the
  // stored figures replace the local ones.
  EXPECT_EQ(in.reference_videos[0].bytes, 17 + 1000);
  EXPECT_EQ(in.reference_videos[0].mime_type, "stored/video");
}

TEST_F(ManagedUploadTest, WithoutAResourcePortTheReaderIsTheOpener) {
  StoreAll();
  Input in;
  in.mode = "video";
  in.reference_videos = {ResourceMedia("r1")};
  Context ctx = Call(false);
  // The inline reader cannot open workspace files.
  Status s = PrepareZolvexVideoReferences(ctx, &in, nullptr, config_);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().As<failure::RequestPreparationError>(), nullptr);
  EXPECT_NE(s.error().Text().find("参考素材未能读取，请重新提交"), std::string::npos)
      << s.error().Text();
  ASSERT_EQ(script_->uploads.size(), 1u);
  // Without a port the resource id is not passed on; the client sees this fixed key and its opener
  // asks the reader instead.
  EXPECT_EQ(script_->uploads[0].storage_key, "legacy-reader");

  // A reader of its own answers instead.
  class FixedReader final : public ReferenceMediaReader {
   public:
    zolvex::Result<ReadMedia> Read(std::string_view, const Media&) const override {
      ReadMedia out;
      out.bytes = "from-reader";
      out.mime_type = "video/mp4";
      return out;
    }
  } reader;
  // Reuses the same Input, which works only because the failed call left its workspace reference
  // in place.
  ASSERT_TRUE(PrepareZolvexVideoReferences(ctx, &in, &reader, config_));
  EXPECT_EQ(read_.back(), "from-reader");
}

TEST_F(ManagedUploadTest, RefusalsBeforeAnyUpload) {
  StoreAll();
  Media asset;
  asset.url = "asset://asset-1";
  Input linked;
  linked.mode = "video";
  linked.reference_images = {asset};
  Status s = PrepareZolvexVideoReferences(Call(true), &linked, nullptr, config_);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("当前模型需要可访问的参考素材链接，请重新导入。本次尚未开始生成"),
            std::string::npos);
  EXPECT_NE(s.error().As<failure::RequestPreparationError>(), nullptr);

  Media big = ResourceMedia("big");
  // The size recorded on the media is enough for a refusal. No such resource was stored, so
  // nothing could be read to find it out.
  big.bytes = 300 * kUploadMiB;
  Input upscale;
  upscale.upscale.emplace();
  upscale.reference_videos = {big};
  s = PrepareZolvexVideoReferences(Call(true), &upscale, nullptr, config_);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("参考素材文件不能超过 200MB"), std::string::npos)
      << s.error().Text();
  // Covers both refusals above, since the script has recorded nothing since the test began.
  EXPECT_TRUE(script_->uploads.empty());

  // A 2 GiB tool limit is clamped to 1 GiB: the check passes and the upload
  // is tried.
  upscale.upscale->max_video_bytes = 2048 * kUploadMiB;
  (void)PrepareZolvexVideoReferences(Call(true), &upscale, nullptr, config_);
  ASSERT_EQ(script_->uploads.size(), 1u);
  EXPECT_EQ(script_->uploads[0].purpose, "media_tool");
  EXPECT_EQ(script_->uploads[0].max_bytes, 1024 * kUploadMiB);

  // Not a managed configuration: nothing happens.
  Config other;
  other.base_url = "https://provider.example";
  Input untouched = linked;
  EXPECT_TRUE(PrepareZolvexVideoReferences(Call(true), &untouched, nullptr, other));
  EXPECT_EQ(untouched.reference_images[0].url, "asset://asset-1");
}

// The first reference succeeds and the second fails, with a status that either means the route is
// unavailable (404, 501) or carries the service's own message (500).
TEST_F(ManagedUploadTest, UploadFailuresNameTheReferenceAndTheUnavailableRoute) {
  struct Case {
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {404, "参考素材上传暂不可用，本次尚未开始生成。请稍后重试或使用可访问的图片链接"},
      {501, "参考素材上传暂不可用，本次尚未开始生成。请稍后重试或使用可访问的图片链接"},
      {500, "storage is down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    script_->uploads.clear();
    script_->upload = [&c](const Context& ctx, const MediaClient&,
                           const LocalMediaReference& ref) -> zolvex::Result<std::string> {
      if (ref.reference.role == "参考视频 1") return std::string("https://cdn.example/1");
      UploadMeta meta;
      meta.kind = "video";
      meta.index = 9;  // the call's own meta wins
      meta.stage = "create";
      UploadError e;
      e.meta = meta;
      e.dispatched = true;
      failure::MediaHTTPError http;
      http.status_code = c.status;
      http.body = R"({"error":{"message":"storage is down"}})";
      (void)ctx;
      return Fail(NewUploadError(e, failure::NewMediaHTTPError(http)));
    };
    Input in;
    in.mode = "video";
    Media first;
    first.data_url = "data:video/mp4;base64,AAAA";
    // Both entries are the same media, so the script can tell them apart only by role.
    in.reference_videos = {first, first};
    Status s = PrepareZolvexVideoReferences(Call(true), &in, nullptr, config_);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().As<failure::RequestPreparationError>(), nullptr);
    const auto* upload = s.error().As<failure::ReferenceUploadError>();
    ASSERT_NE(upload, nullptr);
    // Counted from 1 among the videos, and taken from the call, not from the 9 in the client's
    // error.
    EXPECT_EQ(upload->meta.index, 2);
    EXPECT_EQ(upload->detail, c.detail);
    EXPECT_TRUE(upload->dispatched);
    EXPECT_NE(s.error().Text().find("参考视频 2"), std::string::npos) << s.error().Text();
    // The first reference keeps its stored link.
    EXPECT_EQ(in.reference_videos[0].url, "https://cdn.example/1");
    // The failed reference keeps its inline data, so the Input still holds everything a new
    // attempt needs.
    EXPECT_EQ(in.reference_videos[1].data_url, first.data_url);
  }
}

// 32 bytes against a limit of 16 are refused, and against a limit of 32 they pass, so the limit
// itself is allowed.
TEST_F(ManagedUploadTest, OwnedReaderStopsPastTheVideoLimit) {
  const std::string id = Store(std::string(32, 'v'));
  Context ctx = Call(true);
  const OwnedReferenceReader reader(ctx, "u", 16);
  auto over = reader.Read("video", ResourceMedia(id));
  ASSERT_FALSE(over);
  EXPECT_TRUE(UploadReason(over.error()).starts_with("参考视频不能超过"))
      << UploadReason(over.error());
  auto fits = OwnedReferenceReader(ctx, "u", 32).Read("video", ResourceMedia(id));
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(fits->bytes.size(), 32u);
  Media link;
  // The upper-case scheme must still count as a link, which the reader skips without opening
  // anything.
  link.url = "HTTPS://cdn.example/a.mp4";
  EXPECT_TRUE((*reader.Read("video", link)).skip);
  auto portless = OwnedReferenceReader(Call(false), "u", 32).Read("video", ResourceMedia(id));
  ASSERT_FALSE(portless);
  EXPECT_EQ(portless.error().Text(), "读取任务参考资源失败：资源端口未接入");
  // A resource the port cannot open is named in the same words.
  auto gone = reader.Read("image", ResourceMedia("no-such-resource"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Text().starts_with("读取任务参考资源失败：")) << gone.error().Text();
}

}  // namespace
}  // namespace zolvex::generation
