#include "task/replacement_steps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/media_fixtures.h"
#include "testing/temp_dir.h"

namespace zolvex::task {
namespace {

TEST(ReplacementInputWhitelistTest, GoesInFrontOfEveryInput) {
  EXPECT_EQ(WithReplacementInputWhitelist({"-v", "error", "-i", "a.mp4", "-i", "b.mp4", "out"}),
            (std::vector<std::string>{"-v", "error", "-protocol_whitelist", "file,pipe",
                                      "-format_whitelist", "mov,matroska,avi", "-i", "a.mp4",
                                      "-protocol_whitelist", "file,pipe", "-format_whitelist",
                                      "mov,matroska,avi", "-i", "b.mp4", "out"}));
}

TEST(ReplacementCommandTest, PlaylistUploadedAsAudioIsRefusedByTheWhitelist) {
  testing::TempDir dir;
  // Outside the working folder: without the whitelist the playlist's
  // demuxer would open it and the run would succeed.
  const std::string secret = (dir / "secret.aac").string();
  ASSERT_EQ(
      testing::RunFFmpegForFixture({"-f", "lavfi", "-i", "sine=d=0.5", "-c:a", "aac", secret}), "");
  std::filesystem::create_directory(dir / "work");
  const std::string playlist = (dir / "work" / "source").string();
  std::ofstream(playlist) << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:0.5,\n"
                          << secret << "\n#EXT-X-ENDLIST\n";
  auto got = ReplacementCommand(Context::Background(), "ffmpeg",
                                {"-v", "error", "-nostdin", "-y", "-i", playlist, "-vn",
                                 (dir / "work" / "out.wav").string()});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("人物替换本地处理失败：")) << got.error().Text();
  EXPECT_FALSE(std::filesystem::exists(dir / "work" / "out.wav"));
}

TEST(ReplacementCommandTest, CollectsTheOutputOfARun) {
  auto got = ReplacementCommand(Context::Background(), "ffmpeg", {"-hide_banner", "-encoders"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_NE(got->find(" libx264 "), std::string::npos);
}

TEST(ShotChangeFramesTest, ReadsEveryReportedTime) {
  EXPECT_EQ(ShotChangeFrames("[Parsed_showinfo_1] n:0 pts:60 pts_time:2.5 pos:1\n"
                             "n:1 pts_time:4.02 x pts_time:\n",
                             24),
            (std::vector<int64_t>{60, 96}));
  EXPECT_TRUE(ShotChangeFrames("nothing here", 24).empty());
}

}  // namespace
}  // namespace zolvex::task
