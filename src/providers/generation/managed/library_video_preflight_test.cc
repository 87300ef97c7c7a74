/*
 * Checks the preflight and the probe on real files in temporary folders and on streams from the
 * asset store. Files() builds a context whose resources come from library_ and whose partial
 * download path lies in partials_, which is where the probe creates its folders.
 * ProbeFoldersLeft() then looks there for leftovers. Sizes are tested with sparse files, while the
 * probe test encodes a short clip with FFmpeg.
 */
#include "providers/generation/managed/library_video_preflight.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/media_fixtures.h"
#include "base/testing/temp_dir.h"
#include "providers/failure/errors.h"
#include "providers/generation/managed/file_resource_test_support.h"
#include "providers/generation/references/reference_test_support.h"

namespace zolvex::generation {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kPreflightMiB = 1048576;

// Gives the runtime a fixed partial download path, from which the probe derives its parent folder.
class PartialAt final : public VideoDownloadCachePort {
 public:
  explicit PartialAt(std::string path) : path_(std::move(path)) {}
  std::string PartialPath() const override { return path_; }

 private:
  std::string path_;
};

// An error of another type comes back with a marker and its text, so a comparison fails with a
// readable message instead of a null access.
std::string PreflightReason(const Status& s) {
  const auto* user = s.error().As<failure::PreparationUserError>();
  return user ? user->reason : "(no reason) " + s.error().Text();
}

class LibraryVideoPreflightTest : public ReferencePrepTest {
 protected:
  Context Files() {
    // Kept in the fixture as well, so a test can read the open counter afterwards.
    files_ = std::make_shared<FolderResources>(library_.path());
    CallRuntime rt;
    rt.resources = files_;
    // The "dl" folder does not exist yet; the probe has to create it.
    rt.download_cache = std::make_shared<PartialAt>((partials_.path() / "dl" / "x.part").string());
    return WithRuntime(Context::Background(), rt);
  }
  // A sparse library file of `size` bytes.
  std::string Sized(const std::string& id, int64_t size) {
    const fs::path path = library_.path() / id;
    std::ofstream(path).close();
    // Extending the empty file sets its length without writing data, so the case of over 1 GiB
    // stays cheap on file systems with sparse files.
    fs::resize_file(path, static_cast<uintmax_t>(size));
    return id;
  }
  // The probe folder goes beside the partial downloads.
  bool ProbeFoldersLeft() const {
    // With the error_code a missing "dl" folder yields no entries, and the answer is false instead
    // of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(partials_.path() / "dl", ec)) {
      if (e.path().filename().string().starts_with(".zolvex-probe-")) return true;
    }
    return false;
  }

  testing::TempDir library_;
  testing::TempDir partials_;
  std::shared_ptr<FolderResources> files_;
};

TEST_F(LibraryVideoPreflightTest, FileSizesAgainstBothLimits) {
  Context ctx = Files();
  struct Case {
    const char* name;
    int64_t size;
    int64_t tool;
    int64_t local;
    std::string want;  // reason; empty passes
  };
  // A tool limit of 0 selects the 200 MB default, so 200 MiB passes and one byte more is refused.
  // In the clamp row 4 GiB is asked for, yet 1 GiB plus one byte is already too much.
  const Case cases[] = {
      {"under both", 10 * kPreflightMiB, 0, 64 * kPreflightMiB, ""},
      {"at the tool limit", 200 * kPreflightMiB, 0, 1024 * kPreflightMiB, ""},
      {"a byte over the tool limit", 200 * kPreflightMiB + 1, 0, 1024 * kPreflightMiB,
       "参考视频不能超过 200MB"},
      {"over the local limit", 100 * kPreflightMiB, 0, 64 * kPreflightMiB,
       "视频大小超过本机单个生成资源上限 64MB"},
      {"tool limit clamped to 1 GiB", 1024 * kPreflightMiB + 1, 4096 * kPreflightMiB,
       8192 * kPreflightMiB, "参考视频不能超过 1GB"},
      {"empty file", 0, 0, 64 * kPreflightMiB, "参考素材为空"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files are numbered from v1.mp4 in table order; the bare id check after the loop relies on
    // the first row's 10 MiB file.
    const std::string id = Sized("v" + std::to_string(++n) + ".mp4", c.size);
    Media m;
    m.storage_key = "resource:" + id;
    Status s = PreflightOwnedVideoDelivery(ctx, "u", m, c.tool, c.local);
    if (c.want.empty()) {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(m.bytes, c.size);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(PreflightReason(s), c.want);
    }
  }
  // The bare id opens the same file.
  Media bare;
  bare.storage_key = "v1.mp4";
  ASSERT_TRUE(PreflightOwnedVideoDelivery(ctx, "u", bare, 0, 64 * kPreflightMiB));
  EXPECT_EQ(bare.bytes, 10 * kPreflightMiB);
}

TEST_F(LibraryVideoPreflightTest, RefusalsBeforeAndAtOpening) {
  Context ctx = Files();
  Media declared;
  declared.storage_key = "resource:never-opened";
  declared.bytes = 300 * kPreflightMiB;
  Status s = PreflightOwnedVideoDelivery(ctx, "u", declared, 0, 1024 * kPreflightMiB);
  ASSERT_FALSE(s);
  EXPECT_EQ(PreflightReason(s), "参考视频不能超过 200MB");
  // The recorded 300 MiB alone decides, so the resource must not have been opened.
  EXPECT_EQ(files_->opens.load(), 0);

  // Opening a folder can succeed, so this reaches the regular file check and not the missing file
  // error.
  fs::create_directory(library_.path() / "folder");
  Media folder;
  folder.storage_key = "resource:folder";
  s = PreflightOwnedVideoDelivery(ctx, "u", folder, 0, 64 * kPreflightMiB);
  ASSERT_FALSE(s);
  EXPECT_EQ(PreflightReason(s), "本地素材文件无法读取");

  Media missing;
  missing.storage_key = "resource:gone";
  s = PreflightOwnedVideoDelivery(ctx, "u", missing, 0, 64 * kPreflightMiB);
  ASSERT_FALSE(s);
  EXPECT_EQ(PreflightReason(s), "本地素材文件不存在或已被移除");

  // A bare context has no resource service, which is reported before the id matters.
  s = PreflightOwnedVideoDelivery(Context::Background(), "u", missing, 0, 64 * kPreflightMiB);
  ASSERT_FALSE(s);
  EXPECT_EQ(PreflightReason(s), "本地素材服务暂不可用");
}

TEST_F(LibraryVideoPreflightTest, StreamsWithoutFileStatusAreCounted) {
  // The asset store's bodies report no file status.
  Context ctx = WithPorts(true);
  const std::string id = Store(std::string(10, 'v'));
  Media at_limit = ResourceMedia(id);
  // Ten bytes against a limit of 10: the count may go up to 11 but the stream ends at 10, so the
  // size is accepted and recorded.
  ASSERT_TRUE(PreflightOwnedVideoDelivery(ctx, "u", at_limit, 10, 64 * kPreflightMiB));
  EXPECT_EQ(at_limit.bytes, 10);
  Media over = ResourceMedia(id);
  // With a limit of 9 the count stops at 10, one over, and the media's size stays unset.
  Status s = PreflightOwnedVideoDelivery(ctx, "u", over, 9, 64 * kPreflightMiB);
  ASSERT_FALSE(s);
  EXPECT_TRUE(PreflightReason(s).starts_with("参考视频不能超过")) << PreflightReason(s);
  EXPECT_EQ(over.bytes, 0);
}

TEST_F(LibraryVideoPreflightTest, ProbeCopyIsRemovedOnEveryPath) {
  Context ctx = Files();
  const fs::path clip = library_.path() / "clip.mp4";
  ASSERT_EQ(
      testing::RunFFmpegForFixture({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "0.5",
                                    "-c:v", "libx264", "-pix_fmt", "yuv420p", clip.string()}),
      "");
  const int64_t size = static_cast<int64_t>(fs::file_size(clip));

  // Opens the clip anew for each probe, because a probe takes ownership of its stream and uses it
  // up.
  auto open = [&]() { return std::move(files_->Open("u", "clip.mp4")->body); };
  OwnedVideoProbe ok = StreamProbeOwnedVideo(ctx, open(), size);
  ASSERT_TRUE(ok.status) << ok.status.error().Text();
  EXPECT_EQ(ok.bytes, size);
  EXPECT_EQ(ok.metadata.width, 64);
  EXPECT_EQ(ok.metadata.height, 48);
  EXPECT_FALSE(ProbeFoldersLeft());

  // With the limit one byte below the clip's size, the copy runs to limit + 1, which is the whole
  // file, and is then refused before probing.
  OwnedVideoProbe over = StreamProbeOwnedVideo(ctx, open(), size - 1);
  ASSERT_FALSE(over.status);
  EXPECT_EQ(over.bytes, size);  // the limit plus one byte
  EXPECT_TRUE(PreflightReason(over.status).starts_with("参考视频不能超过"));
  EXPECT_FALSE(ProbeFoldersLeft());
  // The partial folder was made private.
  struct stat st {};
  // The probe created this folder with mode 0700, so group and others have no access to it.
  ASSERT_EQ(::stat((partials_.path() / "dl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace zolvex::generation
