/*
 * Runs the canvas media transform end to end and judges it by what it leaves behind: the task row,
 * the stored resources and the temporary folder. A test uploads a small fixture, has Claim queue
 * and claim a task for it, passes that task to ProcessZadavuMedia and rereads the row. The ports
 * built in SetUp tie the transform to the fixture's repository and asset service, and count how
 * often a source is opened.
 */
#include "tasks/task/media_transform.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>

#include "base/kernel/json.h"
#include "base/testing/media_fixtures.h"
#include "library/asset/service_test_support.h"
#include "store/repository/tasks/task_queue.h"
#include "store/repository/tasks/task_rows.h"

namespace zolvex::task {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Canvas media transforms on a real workspace file and asset store, with
// real ffmpeg on tiny lavfi fixtures.
class MediaTransformTest : public asset::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The working folders go to a temporary folder of the test's own.
    tmp_ = dir_ / "tmp";
    fs::create_directory(tmp_);
    // getenv returns null for an unset variable, and a std::string can't be built from null, so
    // that case becomes an empty PATH.
    const char* path = std::getenv("PATH");
    ports_.tools.env = FixedEnv({{"TMPDIR", tmp_.string()}, {"PATH", path ? path : ""}});
    ports_.repo = repo_;
    ports_.recover_owned = [this](std::string_view user, std::string_view key,
                                  const asset::ArtifactProducer& produce) {
      return service_->RecoverOwned(user, key, produce);
    };
    ports_.open_resource = [this](std::string_view user,
                                  std::string_view id) -> Result<OpenedResource> {
      // Counted before the open is tried, so a failed open counts too.
      ++opened_;
      ZX_ASSIGN_OR_RETURN(asset::Service::Opened got, service_->Open(user, id));
      return OpenedResource{std::move(got.resource), std::move(got.body)};
    };
  }
  // Uploads for user "u", the owner Claim gives its tasks, because the port opens a source by user
  // and id. A failed upload is recorded and yields a default Resource instead of stopping the
  // test.
  model::Resource StoreFile(const std::string& path, std::string kind, std::string mime) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    asset::FileBody body(fd);
    auto r = service_->IngestUpload(
        "u",
        Facts(std::move(kind), std::move(mime), static_cast<int64_t>(fs::file_size(path)),
              fs::path(path).filename().string()),
        &body, {});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : model::Resource{};
  }
  // Queues a row and claims it back as worker "w", so the transform gets a task in its claimed
  // state. ClaimNextTask isn't told an id: earlier tasks must no longer be queued, or another row
  // could come back.
  model::Task Claim(const json::value& input) {
    model::Task t;
    t.id = "m" + std::to_string(++tasks_);
    t.user_id = "u";
    t.type = "zadavu_media_transform";
    t.status = "queued";
    t.input_json = WriteJson(input);
    t.created_at = clock_.Now() - 10s;
    t.updated_at = t.created_at;
    EXPECT_TRUE(repository::Create(repo_, t));
    auto claimed = repository::ClaimNextTask(repo_, "w", 45s);
    EXPECT_TRUE(claimed && claimed->has_value());
    return claimed && claimed->has_value() ? **claimed : model::Task{};
  }
  model::Task Load(const std::string& id) {
    auto t = repository::LoadTaskByID(repo_, id);
    EXPECT_TRUE(t);
    return t ? *t : model::Task{};
  }
  static json::value FrameInput(const std::string& resource, double seconds) {
    canvasworkflow::Node node;
    node.id = "n1";
    node.title = "frame";
    node.role = canvasworkflow::kRoleOperation;
    node.media_type = "image";
    node.operation_id = "video.frame";
    node.operation_version = 1;
    node.config = json::object{{"seconds", seconds}};
    return json::object{{"node", canvasworkflow::NodeToJson(node)}, {"resourceId", resource}};
  }

  // Equal counts before and after a run show that it left no working folder behind.
  int MediaFolders() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(tmp_)) {
      n += e.path().filename().string().starts_with("zolvex-media-");
    }
    return n;
  }

  fs::path tmp_;
  CanvasMediaPorts ports_;
  int opened_ = 0;
  int tasks_ = 0;
};

// An empty name stands for a type the transform refuses. Matching is case sensitive, so
// "VIDEO/MP4" gets no format.
TEST(MediaInputFormatTest, OnlyTheTypesWeDemux) {
  EXPECT_EQ(MediaInputFormat("video/mp4"), "mov");
  EXPECT_EQ(MediaInputFormat("video/webm"), "matroska");
  EXPECT_EQ(MediaInputFormat("image/gif"), "");
  EXPECT_EQ(MediaInputFormat("VIDEO/MP4"), "");
}

TEST_F(MediaTransformTest, AVideoFrameIsStoredAsOnePNG) {
  const std::string clip = (dir_ / "clip.mp4").string();
  ASSERT_EQ(testing::MakeVideoFixture(clip, 0.5, 96, 64, 10, "libx264", false), "");
  const model::Resource video = StoreFile(clip, "video", "video/mp4");
  const int folders = MediaFolders();
  model::Task t = Claim(FrameInput(video.id, 0.2));
  Status st = ProcessZadavuMedia(Context::Background(), ports_, t);
  ASSERT_TRUE(st) << st.error().Text();

  model::Task row = Load(t.id);
  EXPECT_EQ(row.status, "succeeded");
  EXPECT_EQ(row.stage, "处理完成");
  auto result = ParseJsonObject(row.result_json);
  ASSERT_TRUE(result) << row.result_json;
  const std::string id(result->at("resourceId").as_string());
  EXPECT_EQ(result->at("image").at("mimeType"), "image/png");
  // The fixture was made 96 wide, so an equal width shows the frame was not scaled.
  EXPECT_EQ(result->at("image").at("width"), 96);
  auto stored = service_->Resource("u", id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->kind, "image");
  EXPECT_EQ(stored->mime_type, "image/png");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 2);
  EXPECT_EQ(MediaFolders(), folders);

  // Claimed again (a crash after the store): the stored PNG is the output.
  ASSERT_TRUE(
      db_->Exec("UPDATE tasks SET status = 'running', lease_owner = 'w' WHERE id = ?", {t.id}));
  // The row is running under "w" again, while t is still the copy claimed at first. Unchanged
  // counts of opens and resources show that the clip was not read again and no second PNG was
  // stored.
  const int opened = opened_;
  ASSERT_TRUE(ProcessZadavuMedia(Context::Background(), ports_, t));
  EXPECT_EQ(opened_, opened);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 2);
}

// A refusal is a handled ending: ProcessZadavuMedia returns success, and the reason is found in
// the row's stage and error.
TEST_F(MediaTransformTest, RefusalsAreWrittenAsTheTasksFailure) {
  const std::string gif = (dir_ / "still.gif").string();
  ASSERT_EQ(testing::RunFFmpegForFixture(
                {"-f", "lavfi", "-i", "testsrc2=s=32x32:d=0.1", "-frames:v", "1", gif}),
            "");
  const model::Resource still = StoreFile(gif, "image", "image/gif");
  struct Case {
    json::value input;
    std::string stage;
    std::string error;
  };
  const Case cases[] = {
      {FrameInput(still.id, 0), "处理失败", "此素材格式暂不支持自动处理"},
      {json::object{{"node", json::object{{"operationId", "image.sharpen"}}}}, "处理失败",
       "媒体处理参数无效"},
      {json::object{{"node", json::object{{"operationId", "video.replacement-finish"}}}},
       "人物替换处理失败", "人物替换片段记录无法读取"},
  };
  for (const Case& c : cases) {
    model::Task t = Claim(c.input);
    ASSERT_TRUE(ProcessZadavuMedia(Context::Background(), ports_, t));
    model::Task row = Load(t.id);
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.stage, c.stage);
    EXPECT_EQ(row.error, c.error);
  }
  // The uploaded GIF alone: no refused task stored an output.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 1);
}

}  // namespace
}  // namespace zolvex::task
