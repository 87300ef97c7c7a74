// A timeline render through the whole headless program: the clip is
// uploaded through the chunked upload routes, the render is admitted by
// POST /api/timeline/renders, and the program's dispatcher runs the local
// render job with the real ffmpeg, stores the MP4 and completes the task.
// Dialogue on one audio track and music on another are both in the film's
// sound, each where and as loud as the timeline puts it.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/kernel/files.h"
#include "base/testing/media_fixtures.h"
#include "program_harness.h"

namespace zolvex {
namespace {

namespace bj = boost::json;

class TimelineRenderRoadTest : public ::testing::Test {
 protected:
  // The clip uploaded as a resource of the workspace owner; its id.
  std::string UploadClip() {
    const std::string clip = (program_.root() / "clip.mp4").string();
    EXPECT_EQ(testing::MakeVideoFixture(clip, 0.5, 96, 64, 10, "libx264", true), "");
    std::string id = program_.UploadVideo(clip);
    EXPECT_FALSE(id.empty());
    return id;
  }
  static std::string Clip(const std::string& id, const std::string& resource, int start) {
    return R"({"id":")" + id + R"(","kind":"video","startMs":)" + std::to_string(start) +
           R"(,"durationMs":400,"directMedia":{"kind":"video","storageKey":"resource:)" + resource +
           R"("}})";
  }
  static std::string RenderBody(const std::string& clips) {
    return R"({"projectId":"","timeline":{"version":2,"durationMs":800,"clips":[)" + clips +
           R"(]},"options":{"width":96,"height":64,"fps":10}})";
  }

  // Renders `body` and fetches the film; its path, or "" after a failure.
  std::string RenderFilm(const std::string& body, const std::string& name) {
    auto created = program_.Api("POST", "/timeline/renders", body);
    EXPECT_EQ(created.status, 200) << created.body;
    if (created.status != 200) return "";
    const std::string task(testing::ProgramHarness::Data(created)["id"].as_string());
    EXPECT_EQ(program_.WaitForEnded(task, std::chrono::seconds(120)), "succeeded")
        << program_.Query("SELECT stage || ' ' || error FROM tasks WHERE id = ?", {task});
    auto result = bj::parse(program_.Query("SELECT result_json FROM tasks WHERE id = ?", {task}));
    const std::string resource(result.at("resourceId").as_string());
    const std::string film = (program_.root() / name).string();
    auto got = testing::Curl(program_.bridge_url() + "/api/resources/" + resource + "/file",
                             {"-H", "X-Zolvex-Harness-Token: " + program_.bridge_token()});
    EXPECT_TRUE(got && got->status == 200);
    if (!got || got->status != 200 || !WriteFileAtomic(film, got->body)) return "";
    return film;
  }
  // The mean level in dB of the film's sound around `hz` (a band 80 Hz
  // wide) between `from` and `from + seconds`, as ffmpeg's volumedetect
  // measures it; 0 when it cannot be read.
  double BandLevel(const std::string& film, double from, double seconds, int hz) {
    const std::string log = (program_.root() / "level.log").string();
    const std::string command = "ffmpeg -hide_banner -nostdin -ss " + std::to_string(from) +
                                " -t " + std::to_string(seconds) + " -i " + film +
                                " -vn -af bandpass=f=" + std::to_string(hz) +
                                ":width_type=h:w=80,volumedetect -f null - 2> " + log;
    if (std::system(command.c_str()) != 0) return 0;
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    const size_t at = all.find("mean_volume: ");
    return at == std::string::npos ? 0 : std::stod(all.substr(at + 13));
  }

  testing::ProgramHarness program_;
};

TEST_F(TimelineRenderRoadTest, DialogueAndMusicOnTwoAudioTracksAreBothInTheFilm) {
  ASSERT_TRUE(program_.Start()) << "no configuration line";
  // A silent picture of 4 s, a 440 Hz line of 2 s and 4 s of 1,500 Hz music.
  const std::string picture = (program_.root() / "picture.mp4").string();
  ASSERT_EQ(testing::MakeVideoFixture(picture, 4, 96, 64, 10, "libx264", false), "");
  const std::string line = (program_.root() / "line.wav").string();
  const std::string music = (program_.root() / "music.wav").string();
  ASSERT_EQ(
      testing::RunFFmpegForFixture({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", line}),
      "");
  ASSERT_EQ(
      testing::RunFFmpegForFixture({"-f", "lavfi", "-i", "sine=frequency=1500:duration=4", music}),
      "");
  const std::string video = program_.UploadVideo(picture);
  const std::string dialogue = program_.UploadResource(line, "audio");
  const std::string score = program_.UploadResource(music, "audio");
  ASSERT_FALSE(video.empty() || dialogue.empty() || score.empty());
  auto clip = [](const std::string& id, const std::string& kind, const std::string& track,
                 const std::string& resource, int start, int length, const std::string& more) {
    return R"({"id":")" + id + R"(","kind":")" + kind + R"(","trackId":")" + track +
           R"(","startMs":)" + std::to_string(start) + R"(,"durationMs":)" +
           std::to_string(length) + more + R"(,"directMedia":{"kind":")" + kind +
           R"(","storageKey":"resource:)" + resource + R"("}})";
  };
  auto body = [&](bool music_muted) {
    return R"({"projectId":"","timeline":{"version":2,"durationMs":4000,"tracks":[)"
           R"({"id":"video-1","kind":"video"},{"id":"audio-1","kind":"audio","label":"对白"},)"
           R"({"id":"audio-2","kind":"audio","label":"音乐","muted":)" +
           std::string(music_muted ? "true" : "false") + R"(}],"clips":[)" +
           clip("pic", "video", "video-1", video, 0, 4000, "") + "," +
           clip("line", "audio", "audio-1", dialogue, 500, 2000, "") + "," +
           clip("score", "audio", "audio-2", score, 0, 4000, R"(,"volume":0.5)") +
           R"(]},"options":{"width":96,"height":64,"fps":10,"burnSubtitles":false}})";
  };

  const std::string film = RenderFilm(body(false), "film.mp4");
  ASSERT_FALSE(film.empty());
  // ffprobe: one picture and one sound, 4 s long.
  const std::string probe = (program_.root() / "probe.json").string();
  ASSERT_EQ(std::system(("ffprobe -v error -show_entries stream=codec_type:format=duration -of "
                         "json " +
                         film + " > " + probe)
                            .c_str()),
            0);
  std::ifstream in(probe);
  std::stringstream text;
  text << in.rdbuf();
  bj::value facts = bj::parse(text.str());
  int audio = 0;
  int pictures = 0;
  for (const bj::value& st : facts.at("streams").as_array()) {
    audio += st.at("codec_type") == "audio";
    pictures += st.at("codec_type") == "video";
  }
  EXPECT_EQ(audio, 1);
  EXPECT_EQ(pictures, 1);
  EXPECT_NEAR(std::stod(std::string(facts.at("format").at("duration").as_string())), 4.0, 0.15);

  // While the line speaks both are heard; after it, the music alone, and
  // before it too. lavfi's tone is about -21 dB; a band without its tone
  // reads below -48 dB (the other tone's leak and the encoder's noise).
  const double line_in = BandLevel(film, 0.8, 1.4, 440);
  const double music_in = BandLevel(film, 0.8, 1.4, 1500);
  const double line_after = BandLevel(film, 2.8, 1.0, 440);
  const double music_after = BandLevel(film, 2.8, 1.0, 1500);
  const double line_before = BandLevel(film, 0.0, 0.4, 440);
  EXPECT_GT(line_in, -36) << line_in;
  EXPECT_GT(music_in, -36) << music_in;
  EXPECT_LT(line_after, -48) << line_after;
  EXPECT_LT(line_before, -48) << line_before;
  EXPECT_NEAR(music_after, music_in, 3);
  // The music at half volume is about 6 dB below the line at full.
  EXPECT_NEAR(line_in - music_in, 6.0, 2.5) << line_in << " " << music_in;

  // The music's track muted: the line alone.
  const std::string muted = RenderFilm(body(true), "muted.mp4");
  ASSERT_FALSE(muted.empty());
  EXPECT_GT(BandLevel(muted, 0.8, 1.4, 440), -36);
  EXPECT_LT(BandLevel(muted, 0.8, 1.4, 1500), -48);
  program_.Stop();
}

TEST_F(TimelineRenderRoadTest, TwoClipTimelineRendersIntoOneVideo) {
  ASSERT_TRUE(program_.Start()) << "no configuration line";
  const std::string resource = UploadClip();
  ASSERT_FALSE(resource.empty());

  auto gaps = program_.Api("POST", "/timeline/renders", RenderBody(""));
  EXPECT_EQ(gaps.status, 400) << gaps.body;
  EXPECT_NE(gaps.body.find("时间线没有可渲染的媒体片段"), std::string::npos) << gaps.body;
  EXPECT_EQ(program_.Query("SELECT COUNT(*) FROM tasks"), "0");

  auto created = program_.Api("POST", "/timeline/renders",
                              RenderBody(Clip("a", resource, 0) + "," + Clip("b", resource, 400)));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string task(testing::ProgramHarness::Data(created)["id"].as_string());
  ASSERT_EQ(program_.WaitForEnded(task), "succeeded")
      << program_.Query("SELECT stage || ' ' || error FROM tasks WHERE id = ?", {task});

  auto view = program_.Api("GET", "/tasks/" + task);
  ASSERT_EQ(view.status, 200) << view.body;
  bj::object shown = testing::ProgramHarness::Data(view);
  EXPECT_EQ(shown["status"], "succeeded");
  EXPECT_EQ(shown["stage"], "渲染完成") << view.body;
  EXPECT_EQ(program_.Query("SELECT stage FROM tasks WHERE id = ?", {task}), "渲染完成");
  const std::string result = program_.Query("SELECT result_json FROM tasks WHERE id = ?", {task});
  auto parsed = bj::parse(result).as_object();
  bj::object& video = parsed["video"].as_object();
  EXPECT_EQ(video["mimeType"], "video/mp4");
  EXPECT_EQ(video["fileName"], "timeline-render.mp4");
  EXPECT_EQ(program_.Query("SELECT kind || ' ' || mime_type FROM resources WHERE id = ?",
                           {std::string(video["resourceId"].as_string())}),
            "video video/mp4");
  program_.Stop();
}

}  // namespace
}  // namespace zolvex
