// Depth capture tasks through the application: created by the task
// service, claimed and run by the task road with the stand-in runtime given
// through the development override, the result stored as a video of the
// library and the row written through the depth task port.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/app/service_test_support.h"
#include "app/app/task_road.h"
#include "base/kernel/json.h"
#include "base/testing/media_fixtures.h"
#include "library/asset/body.h"
#include "library/asset/service.h"
#include "store/repository/tasks/task_rows.h"
#include "tasks/depthcapture/service.h"
#include "tasks/depthcapture/test_support.h"
#include "tasks/task/service.h"
#include "tasks/task/specialized_creation.h"

namespace zolvex::app {
namespace {

namespace fs = std::filesystem;

// Runs depth tasks through a whole Application, with a small script in place of the Python
// runtime. SetUp lays out the tree that the override variables point to, Upload supplies a source
// video, and RunOne takes one task from creation to its final row.
class DepthCaptureGlueTest : public testsupport::AppServiceTest {
 protected:
  void SetUp() override {
    testsupport::AppServiceTest::SetUp();
    root_ = dir_.path() / "standin" / "cpu";
    fs::create_directories(root_ / ".python" / "bin");
    fs::create_directories(root_ / "worker" / "depth_capture");
    const fs::path python = root_ / ".python" / "bin" / "python3";
    depthcapture::WriteText(python, depthcapture::kStandInPython);
    // Writing the text does not make the file executable, which a program named as the interpreter
    // has to be.
    fs::permissions(python, fs::perms::owner_all);
    ::setenv("ZOLVEX_DEPTH_PYTHON", python.c_str(), 1);
    ::setenv("ZOLVEX_DEPTH_TOOL_DIR", (root_ / "worker").c_str(), 1);
    ::setenv("ZOLVEX_DEPTH_RUNTIME", (dir_.path() / "models").c_str(), 1);
  }
  // The environment belongs to the whole process, so the overrides are removed before another test
  // can see them.
  void TearDown() override {
    ::unsetenv("ZOLVEX_DEPTH_PYTHON");
    ::unsetenv("ZOLVEX_DEPTH_TOOL_DIR");
    ::unsetenv("ZOLVEX_DEPTH_RUNTIME");
  }
  // Makes a two-second clip of 64x48 at 25 frames a second and stores it for u1 with matching
  // facts, so 2 seconds become 2000 ms. If the upload fails, the test is marked as failed and an
  // empty resource is returned.
  model::Resource Upload(Application& svc) {
    const std::string clip = (dir_.path() / "clip.mp4").string();
    EXPECT_EQ(testing::MakeVideoFixture(clip, 2, 64, 48, 25, "libx264", false), "");
    asset::MediaFacts facts;
    facts.kind = "video";
    facts.file_name = "clip.mp4";
    facts.media_type = "video/mp4";
    facts.size = static_cast<int64_t>(fs::file_size(clip));
    facts.width = 64;
    facts.height = 48;
    facts.duration_ms = 2000;
    asset::FileBody body(::open(clip.c_str(), O_RDONLY | O_CLOEXEC));
    auto stored = svc.ResourceService().UploadLocalFile("u1", facts, &body, {});
    EXPECT_TRUE(stored) << stored.error().Text();
    return stored ? *stored : model::Resource{};
  }
  // Relies on ProcessNextTask doing the work before it returns: the row is read straight
  // afterwards, with no waiting. It also expects the new task to be the next one in the queue.
  model::Task RunOne(Application& svc, const std::string& resource_id, const std::string& op) {
    task::DepthCaptureCreateRequest r;
    r.resource_id = resource_id;
    r.client_operation_id = op;
    auto created = svc.TaskService().CreateDepthCaptureTask("u1", r);
    EXPECT_TRUE(created) << created.error().Text();
    EXPECT_TRUE(svc.Worker()->ProcessNextTask());
    auto row = repository::LoadTaskByID(repo_, created ? created->id : "");
    EXPECT_TRUE(row);
    return row ? *row : model::Task{};
  }
  fs::path root_;
};

TEST_F(DepthCaptureGlueTest, ATaskRunStoresTheDepthVideoAndSucceeds) {
  auto svc = Make();
  model::Resource source = Upload(*svc);
  model::Task done = RunOne(*svc, source.id, "depth-op-0001");
  ASSERT_EQ(done.status, "succeeded") << done.error;
  EXPECT_EQ(done.stage, "已完成");
  EXPECT_EQ(done.progress, 100);
  auto result = ParseJson(done.result_json);
  ASSERT_TRUE(result && result->is_object()) << done.result_json;
  const auto& o = result->get_object();
  EXPECT_EQ(o.at("device").as_string(), "cpu");
  // The uploaded clip has 25 frames a second, so this rate is not simply copied from the source.
  EXPECT_EQ(o.at("fps").to_number<double>(), 30);
  EXPECT_EQ(o.at("fileName").as_string(), "");
  auto saved = svc->ResourceService().Resource("u1", std::string(o.at("resourceId").as_string()));
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->kind, "video");
  EXPECT_EQ(saved->width, 64);
  // Saved under the task's upload key: the same video saved again under
  // that key is the same resource.
  auto opened = svc->ResourceService().Open("u1", saved->id);
  ASSERT_TRUE(opened);
  const std::string copy = (dir_.path() / "depth-copy.mp4").string();
  {
    std::string bytes;
    char buf[65536];
    // Read reports the end of the body as 0 bytes. The bytes are copied exactly, because the
    // second save below has to be of the same video.
    for (;;) {
      auto n = opened->body->Read(buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      bytes.append(buf, *n);
    }
    depthcapture::WriteText(copy, bytes);
  }
  asset::MediaFacts facts;
  facts.kind = "video";
  facts.file_name = "depth-action-reference.mp4";
  facts.media_type = "video/mp4";
  // The size is measured on the copy and the dimensions and duration come from the stored
  // resource, so both saves describe the same video.
  facts.size = static_cast<int64_t>(fs::file_size(copy));
  facts.width = saved->width;
  facts.height = saved->height;
  facts.duration_ms = saved->duration_ms;
  asset::FileBody body(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
  // The key is "depth:" followed by the task's id, so a task "T1" would save under "depth:T1".
  auto again = svc->ResourceService().UploadLocalFile("u1", facts, &body, {"depth:" + done.id});
  ASSERT_TRUE(again) << again.error().Text();
  // A different id would mean that saving a task's result twice leaves two videos in the library.
  EXPECT_EQ(again->id, saved->id);
}

TEST_F(DepthCaptureGlueTest, AWorkerFailureIsTheTasksFailureWithDiagnostics) {
  auto svc = Make();
  model::Resource source = Upload(*svc);
  depthcapture::WriteText(root_ / "behaviour", "cpu42");
  model::Task failed = RunOne(*svc, source.id, "depth-op-0002");
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.stage, "深度处理失败");
  EXPECT_EQ(failed.error, "worker: cpu run broke");
  ASSERT_TRUE(failed.failure_diagnostics);
  // Stage and result are the values DepthTasks::Fail sets after the capture; the source is the one
  // it passes to the capture.
  EXPECT_EQ(failed.failure_diagnostics->stage, "深度处理失败");
  EXPECT_EQ(failed.failure_diagnostics->execution_result, "failed");
  EXPECT_EQ(failed.failure_diagnostics->source, "local_result");
}

}  // namespace
}  // namespace zolvex::app
