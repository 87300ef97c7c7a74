// A timeline render through the whole headless program: the clip is
// uploaded through the chunked upload routes, the render is admitted by
// POST /api/timeline/renders, and the program's dispatcher runs the local
// render job with the real ffmpeg, stores the MP4 and completes the task.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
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

  testing::ProgramHarness program_;
};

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
