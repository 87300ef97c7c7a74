// The program killed right after a render's MP4 was stored, before the
// task was completed: after the restart the task is claimed again and
// completed with the stored file, without rendering it a second time.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "base/kernel/files.h"
#include "base/testing/media_fixtures.h"
#include "program_harness.h"

namespace zolvex {
namespace {

namespace bj = boost::json;

TEST(RenderRestartTest, KilledAfterTheRendersResourceIsStoredDoesNotRenderAgainAfterRestart) {
  testing::ProgramHarness program;
  ASSERT_TRUE(program.Start("timeline_render.after_resource_stored"));
  const std::string clip = (program.root() / "clip.mp4").string();
  ASSERT_EQ(testing::MakeVideoFixture(clip, 0.5, 96, 64, 10, "libx264", false), "");
  const std::string source = program.UploadVideo(clip);
  ASSERT_FALSE(source.empty());

  auto created =
      program.Api("POST", "/timeline/renders",
                  R"({"timeline":{"version":2,"clips":[{"id":"a","kind":"video","startMs":0,)"
                  R"("durationMs":400,"directMedia":{"kind":"video","storageKey":"resource:)" +
                      source + R"("}}]},"options":{"width":96,"height":64,"fps":10}})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string task(testing::ProgramHarness::Data(created)["id"].as_string());
  ASSERT_TRUE(program.EndsAtFailPoint());

  // Killed with the render stored and the task still running.
  const std::string stored_sql = "SELECT id FROM resources WHERE id <> ?";
  const std::string rendered = program.Query(stored_sql, {source});
  ASSERT_FALSE(rendered.empty());
  ASSERT_EQ(program.Query("SELECT status FROM tasks WHERE id = ?", {task}), "running");
  const std::string rendered_at =
      program.Query("SELECT created_at FROM resources WHERE id = ?", {rendered});

  ASSERT_TRUE(program.Start());
  ASSERT_EQ(program.WaitForEnded(task, std::chrono::seconds(120)), "succeeded")
      << program.Query("SELECT stage || ' ' || error FROM tasks WHERE id = ?", {task});
  EXPECT_EQ(program.Query("SELECT COUNT(*) FROM resources"), "2");
  EXPECT_EQ(program.Query("SELECT created_at FROM resources WHERE id = ?", {rendered}),
            rendered_at);
  auto result = bj::parse(program.Query("SELECT result_json FROM tasks WHERE id = ?", {task}));
  EXPECT_EQ(result.as_object()["resourceId"], bj::value(rendered));
  EXPECT_EQ(program.Query("SELECT attempts FROM tasks WHERE id = ?", {task}), "2");
  program.Stop();
}

}  // namespace
}  // namespace zolvex
