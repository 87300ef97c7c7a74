/*
 * Exercises the playback service with a runtime, database rows and video files. The tests follow a
 * job from the start of the worker to its stop, a video from preparation to a finished copy, a
 * refused lookup that leaves nothing behind, and a stale claim freed by recovery. Jobs run
 * asynchronously on the worker, so the tests poll for an outcome before asserting on it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "app/app/application.h"
#include "app/app/service_test_support.h"
#include "base/testing/media_fixtures.h"
#include "store/repository/resources/resource_store.h"

namespace zolvex::app {
namespace {

namespace fs = std::filesystem;

class PlaybackGlueTest : public testsupport::AppServiceTest {
 protected:
  // A ready local video of u1 whose file ffmpeg made with vcodec.
  model::Resource Video(const std::string& id, const std::string& vcodec) {
    model::Resource r;
    r.id = id;
    r.user_id = "u1";
    r.kind = "video";
    r.status = "ready";
    r.provider = "local";
    r.mime_type = "video/mp4";
    r.object_key = "v/" + id + ".mp4";
    // The file has to sit where the object key points: for r1 that is resources/v/r1.mp4 under the
    // test directory.
    const fs::path path = dir_.path() / "resources" / r.object_key;
    fs::create_directories(path.parent_path());
    EXPECT_EQ(testing::MakeVideoFixture(path.string(), 0.5, 64, 48, 10, vcodec, false), "");
    EXPECT_TRUE(repository::Create(repo_, r));
    return r;
  }
  std::string PlaybackStatus(const std::string& id) {
    auto row = repository::Resource(repo_, id);
    // A missing row reads as a question mark, so it cannot pass for the empty status that two
    // tests expect.
    return row ? row->playback_status : "?";
  }
};

TEST_F(PlaybackGlueTest, JobsRunOnlyUnderAStartedWorkersContext) {
  auto svc = Make();
  std::atomic<int> ran{0};
  EXPECT_FALSE(runtime().RunWithWorkerContext([&](const Context&) { ran.fetch_add(1); }));

  runtime().StartWorker();
  // Becomes true only if the sleep is cut short; a full hour of sleep would leave it false.
  std::atomic<bool> ended_with_drain{false};
  ASSERT_TRUE(runtime().RunWithWorkerContext([&](const Context& ctx) {
    ran.fetch_add(1);
    // The job's context is the worker's: the stop ends it.
    ended_with_drain = !clock_.SleepFor(ctx, std::chrono::hours(1));
  }));
  ASSERT_TRUE(testsupport::Eventually([&] { return ran.load() == 1; }));
  ASSERT_TRUE(runtime().StopWorker(Context::Background()));
  EXPECT_TRUE(ended_with_drain.load());
  EXPECT_FALSE(runtime().RunWithWorkerContext([&](const Context&) { ran.fetch_add(1); }));
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(PlaybackGlueTest, PreparedVideoGetsItsCopyOnTheWorker) {
  const model::Resource r = Video("r1", "mpeg4");
  auto svc = Make();
  runtime().StartWorker();
  auto row0 = svc->ResourceService().Resource("u1", "r1");
  ASSERT_TRUE(row0) << row0.error().Text();
  ASSERT_TRUE(playback().Service().Prepare(&*row0));
  // The stored row shows the preparation as begun.
  auto begun = svc->ResourceService().Resource("u1", "r1");
  ASSERT_TRUE(begun) << begun.error().Text();
  // Checks only for a non-empty status because the worker may already have moved the row from
  // processing to ready.
  EXPECT_NE(begun->playback_status, "");
  // A failed copy ends this wait too, which is why the ready check below prints the stored error.
  ASSERT_TRUE(testsupport::Eventually([&] { return PlaybackStatus("r1") != "processing"; }));
  auto row = repository::Resource(repo_, "r1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->playback_status, "ready") << row->playback_error;
  EXPECT_TRUE(fs::exists(dir_.path() / "playback" / row->playback_object_key));
  ASSERT_TRUE(runtime().StopWorker(Context::Background()));
}

TEST_F(PlaybackGlueTest, AnotherUsersResourceIsNotPrepared) {
  Video("r1", "mpeg4");
  auto svc = Make();
  runtime().StartWorker();
  auto refused = svc->ResourceService().Resource("u2", "r1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(repository::kErrNotFound)) << refused.error().Text();
  ASSERT_TRUE(runtime().StopWorker(Context::Background()));
  EXPECT_EQ(PlaybackStatus("r1"), "");
  EXPECT_FALSE(fs::exists(dir_.path() / "playback"));
}

TEST_F(PlaybackGlueTest, RecoveryFreesClaimsOfAnEarlierRun) {
  Video("r1", "mpeg4");
  // Puts the row in the state of a claim whose process ended mid-copy. No worker is started, so
  // Recover has to free it within the call.
  Exec("UPDATE resources SET playback_status = 'processing'");
  auto svc = Make();
  playback().Recover();
  EXPECT_EQ(PlaybackStatus("r1"), "");
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
}  // namespace zolvex::app
