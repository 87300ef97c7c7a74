/*
 * Tests the step from an uploaded medium to a WAV file, and then the whole Run with an opener that
 * serves a generated clip and a fake transcription server. The media fixtures and the conversion
 * use a real ffmpeg, so the tests need one installed. Working folders are counted before and after
 * a run to show that none is left behind, which works because the process has its own temporary
 * folder.
 */
#include "media/transcription/executor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/kernel/files.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/media_fixtures.h"
#include "base/testing/temp_dir.h"

namespace zolvex::transcription {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

// Serves a string as a media stream. Each read copies at most what is left, and 0 bytes mark the
// end.
class BytesStream final : public MediaStream {
 public:
  explicit BytesStream(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> out) override {
    size_t n = std::min(out.size(), data_.size() - pos_);
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test process counts working folders in a temporary folder of its
// own, set before any thread starts, so parallel shards do not see each
// other's folders.
// The name outlives every static destructor, as the exit hook reads it.
const std::string* const kPrivateTmp = [] {
  // mkdtemp writes the final name over the six X characters, so it needs a buffer that may be
  // changed.
  auto* dir =
      new std::string((fs::temp_directory_path() / "zolvex-transcription-test-XXXXXX").string());
  // On failure TMPDIR stays as it was and no exit hook is registered, so nothing is deleted.
  if (::mkdtemp(dir->data()) == nullptr) return dir;
  ::setenv("TMPDIR", dir->c_str(), 1);
  // The overload with an error code is used because an exception thrown during exit would end the
  // process.
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(*kPrivateTmp, ec);
  });
  return dir;
}();

int WhisperFolders() {
  int n = 0;
  // temp_directory_path looks at TMPDIR first, so this lists the private folder set above.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    if (e.path().filename().string().starts_with("zolvex-whisper-")) ++n;
  }
  return n;
}

mode_t ModeOf(const fs::path& p) {
  // Zeroed at the start, so a failed stat is reported by the check and yields mode 0. The mask
  // keeps the permission bits and drops the file type.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(ExtForMIMETest, MatchesByBeginning) {
  // Parameters after the type do not matter, as "video/mp4; codecs=avc1" shows. The match heeds
  // case, so "Audio/mpeg" falls back to ".bin", as does the unlisted "audio/x-m4a".
  const std::pair<std::string, std::string> cases[] = {
      {"audio/mpeg", ".mp3"}, {"audio/x-m4a", ".bin"},     {"video/mp4; codecs=avc1", ".mp4"},
      {"audio/wave", ".wav"}, {"video/quicktime", ".mov"}, {"video/ogg", ".ogg"},
      {"Audio/mpeg", ".bin"}, {"audio/webm", ".webm"},
  };
  for (const auto& [mime, ext] : cases) EXPECT_EQ(ExtForMIME(mime), ext) << mime;
}

class PrepareWAVTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(PrepareWAVTest, ConvertsToSixteenKilohertzMonoInAPrivateFolder) {
  const std::string clip = (dir_ / "clip.mp4").string();
  // Half a second of small video with a sound track: the conversion has to pick the audio out of
  // it.
  ASSERT_EQ(testing::MakeVideoFixture(clip, 0.5, 64, 48, 10, "libx264", true), "");
  BytesStream content(Slurp(clip));
  auto audio = PrepareWAV(Context::Background(), content, "video/mp4; codecs=avc1");
  ASSERT_TRUE(audio) << audio.error().Text();
  const fs::path folder = audio->folder();
  EXPECT_TRUE(folder.filename().string().starts_with("zolvex-whisper-"));
  // The folder is open to its owner alone, and so is the copy of the upload inside it.
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(folder / "input.mp4"), 0600u);
  const std::string wav = Slurp(audio->wav_path());
  // 44 bytes is the size of a plain WAV header (12 for RIFF, 24 for the fmt chunk, 8 for the data
  // chunk's head), so a larger file holds samples, and the reads below stay inside it.
  ASSERT_GT(wav.size(), 44u);
  // The fmt chunk: PCM, one channel, 16000 samples per second, 16 bits.
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  uint16_t channels = 0, bits = 0;
  uint32_t rate = 0;
  // In a plain WAV header the channel count is at byte 22, the sample rate at 24 and the bits per
  // sample at 34. They are copied out because the string's bytes need not be aligned for these
  // types.
  std::memcpy(&channels, wav.data() + 22, 2);
  std::memcpy(&rate, wav.data() + 24, 4);
  std::memcpy(&bits, wav.data() + 34, 2);
  EXPECT_EQ(channels, 1);
  EXPECT_EQ(rate, 16000u);
  EXPECT_EQ(bits, 16);

  // The folder stays while the audio is in use, so the checks above could read it; Remove deletes
  // it with its contents.
  audio->Remove();
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(PrepareWAVTest, PlaylistUploadedAsAudioCannotReadOtherFiles) {
  // Without the demuxer whitelist the playlist's demuxer would open this
  // file, which lies outside the working folder, and convert it.
  const fs::path secret = dir_ / "secret.aac";
  // A real, playable file, so that the conversion would succeed if the playlist were followed.
  ASSERT_EQ(testing::RunFFmpegForFixture(
                {"-f", "lavfi", "-i", "sine=d=0.5", "-c:a", "aac", secret.string()}),
            "");
  // The stream holds playlist text, yet it is announced below as "audio/mpeg": the declared type
  // says nothing about the content.
  BytesStream playlist("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:0.5,\n" + secret.string() +
                       "\n#EXT-X-ENDLIST\n");
  const int before = WhisperFolders();
  auto audio = PrepareWAV(Context::Background(), playlist, "audio/mpeg");
  ASSERT_FALSE(audio);
  EXPECT_TRUE(audio.error().Text().starts_with("音频预处理失败（ffmpeg）: "))
      << audio.error().Text();
  // ffmpeg logs "Opening" when its playlist demuxer goes on to a listed file, so the word's
  // absence shows that it never got that far.
  EXPECT_EQ(audio.error().Text().find("Opening"), std::string::npos) << audio.error().Text();
  // A failed conversion has to remove its own folder, as the caller receives no object to do it
  // with.
  EXPECT_EQ(WhisperFolders(), before);
}

TEST_F(PrepareWAVTest, MissingFFmpegIsNamed) {
  mediatools::ToolEnvironment none;
  // Neither the PATH entry nor the place of the executable holds an ffmpeg, so one installed on
  // the machine is not picked up.
  none.env = FixedEnv({{"PATH", (dir_ / "empty").string()}});
  none.executable = (dir_ / "zolvex").string();
  BytesStream content("x");
  auto audio = PrepareWAV(Context::Background(), content, "audio/mpeg", none);
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().Text(), "音频预处理依赖未安装（需要 ffmpeg）");
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clip_ = (dir_ / "speech.wav").string();
    // Run converts the clip with ffmpeg, so it must be real audio. What it sounds like is
    // irrelevant, because the server's answer is fixed.
    ASSERT_EQ(testing::RunFFmpegForFixture({"-f", "lavfi", "-i", "sine=d=0.5", clip_}), "");
  }
  Executor ExecutorFor(std::string mime) {
    Executor e;
    // The opener keeps a pointer to the fixture, so an Executor made here must not outlive the
    // test. It knows "res-1" and fails for any other id.
    e.media = [this, mime](const Context&, std::string_view id) -> Result<OpenedMedia> {
      opened_.emplace_back(id);
      if (id != "res-1") return Fail("no such resource");
      return OpenedMedia{mime, std::make_unique<BytesStream>(Slurp(clip_))};
    };
    e.client = NewClient(server_.URL(""));
    return e;
  }
  testing::TempDir dir_;
  std::string clip_;
  std::vector<std::string> opened_;
  FakeHttpServer server_;
};

TEST_F(RunTest, TimedSegmentBecomesSRT) {
  server_.Handle("/inference", [](const FakeRequest&) {
    return FakeResponse::Text(
        200, R"({"language":"en","segments":[{"start":1.5,"end":3.25,"text":"hi"}]})");
  });
  std::vector<std::pair<std::string, int>> stages;
  const int before = WhisperFolders();
  auto got = ExecutorFor("audio/wav")
                 .Run(Context::Background(), "res-1", "en",
                      [&](std::string_view stage, int percent) -> Status {
                        stages.emplace_back(stage, percent);
                        return Ok();
                      });
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->srt, "1\n00:00:01,500 --> 00:00:03,250\nhi\n\n");
  EXPECT_EQ(got->language, "en");
  // The first stage is reported before the conversion, the second before the upload, the third
  // once the answer is decoded.
  EXPECT_EQ(stages, (std::vector<std::pair<std::string, int>>{
                        {"等待转写服务", 15}, {"正在转写…", 40}, {"整理字幕…", 80}}));
  // The working folder lives no longer than Run, although the result is still held here.
  EXPECT_EQ(WhisperFolders(), before);
  // What the server got is the converted audio, not the upload.
  const std::string body = server_.Requests().at(0).body;
  EXPECT_NE(body.find("WAVEfmt "), std::string::npos);

  EXPECT_EQ(boost::json::serialize(ResultJson(*got)),
            R"({"segments":[{"startMs":1500,"endMs":3250,"text":"hi"}],)"
            R"("srt":"1\n00:00:01,500 --> 00:00:03,250\nhi\n\n","language":"en"})");
}

TEST_F(RunTest, RefusalsBeforeAnythingIsSent) {
  auto image = ExecutorFor("image/png").Run(Context::Background(), "res-1", "", nullptr);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().Text(), "仅支持音视频文件转写");

  auto missing = ExecutorFor("audio/wav").Run(Context::Background(), "gone", "", nullptr);
  ASSERT_FALSE(missing);
  // The opener's own "no such resource" is replaced by the general message.
  EXPECT_EQ(missing.error().Text(), kUnreadableMediaMessage);

  Executor unconfigured = ExecutorFor("audio/wav");
  // The missing address is noticed in Transcribe, after the audio has been converted. A working
  // folder has therefore been made, and the count below shows that it is gone again.
  unconfigured.client.reset();
  const int before = WhisperFolders();
  auto none = unconfigured.Run(Context::Background(), "res-1", "", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "本地转写服务未配置：请设置 ZADAVU_WHISPER_BASE_URL");
  EXPECT_EQ(WhisperFolders(), before);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(RunTest, ProgressErrorStopsTheRun) {
  auto got = ExecutorFor("audio/wav")
                 .Run(Context::Background(), "res-1", "",
                      [](std::string_view, int) -> Status { return Fail("lease gone"); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "lease gone");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
}  // namespace zolvex::transcription
