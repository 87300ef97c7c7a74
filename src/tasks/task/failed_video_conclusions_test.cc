/*
 * Pins the two recovery windows at their edges and the order of the classification rules. A
 * builder makes failed video tasks of a given age, ordinary or managed, and small helpers wrap a
 * status or code in the matching error type. Ages are taken from one fixed instant, so the results
 * do not depend on the real clock.
 */
#include "tasks/task/failed_video_conclusions.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/kernel/context.h"
#include "providers/failure/errors.h"
#include "system/outbound/errors.h"

namespace zolvex::task {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Far enough from the epoch that a job 30 days old still has a non-zero start; a zero time would
// read as unknown.
const TimePoint kNow = TimePoint{} + hours(24 * 400);

model::Task Video(Duration age, bool managed = false) {
  model::Task t;
  t.id = "T1";
  t.type = "zadavu_video";
  t.status = "failed";
  t.started_at = kNow - age;
  // Creation lies a minute before the start, so a rule counting from creation would see a full 24
  // hours in the 23:59 case below and fail it.
  t.created_at = kNow - age - minutes(1);
  t.input_json = managed ? R"({"mode":"video","config":{"channelId":"zolvex"}})"
                         : R"({"mode":"video","config":{"baseUrl":"https://video.example"}})";
  return t;
}

Error HTTP(int status) {
  failure::HTTPError e;
  e.status_code = status;
  return failure::NewHTTPError(e);
}

Error MediaHTTP(int status) {
  failure::MediaHTTPError e;
  e.status_code = status;
  return failure::NewMediaHTTPError(e);
}

Error MediaTask(const std::string& code) {
  failure::MediaTaskError e;
  e.code = code;
  return failure::NewMediaTaskError(e);
}

TEST(FailedVideoConclusions, TheWindowsCountFromTheStartOfTheJob) {
  EXPECT_FALSE(VideoTaskPastRetentionWindow(kNow, Video(hours(24) - minutes(1))));
  EXPECT_TRUE(VideoTaskPastRetentionWindow(kNow, Video(hours(24))));
  model::Task unknown = Video(hours(0));
  unknown.started_at.reset();
  // With both times unset the age is unknown, and the job is not treated as too old.
  unknown.created_at = TimePoint{};
  EXPECT_FALSE(VideoTaskPastRetentionWindow(kNow, unknown));
  // Never started: the creation time counts.
  model::Task queued = Video(hours(0));
  queued.started_at.reset();
  queued.created_at = kNow - hours(25);
  EXPECT_TRUE(VideoTaskPastRetentionWindow(kNow, queued));

  EXPECT_TRUE(ZolvexOwnsVideoConclusion(kNow, Video(hours(24 * 6), true)));
  EXPECT_FALSE(VideoTaskPastRetentionWindow(kNow, Video(hours(24 * 6), true)));
  // Retention passes at the very instant ownership ends, with no gap between the two.
  EXPECT_TRUE(VideoTaskPastRetentionWindow(kNow, Video(hours(24 * 7), true)));
  model::Task billed = Video(hours(24 * 30), true);
  // An empty state is enough to keep a 30-day-old job owned.
  billed.nolt_billing_state = "";
  EXPECT_TRUE(ZolvexOwnsVideoConclusion(kNow, billed));
  EXPECT_FALSE(ZolvexOwnsVideoConclusion(kNow, Video(hours(1))));
}

TEST(FailedVideoConclusions, AQueryWithoutResultConcludes) {
  // Far beyond the 7 days, so the billing state alone keeps this job owned.
  model::Task billed = Video(hours(24 * 30), true);
  billed.nolt_billing_state = "precharged";
  struct Case {
    const char* name;
    model::Task task;
    std::string status;
    std::optional<Error> err;
    std::string outcome;
  };
  // Several rows depend on rule order. The old managed job with a 422 would be unrecoverable by
  // age if the never-reported rule did not come first, and the rejected submission uses the billed
  // task, which ownership would otherwise leave open.
  const std::vector<Case> cases = {
      {"still running", Video(hours(1)), "processing", std::nullopt, ""},
      {"failed upstream", Video(hours(1)), "failed", std::nullopt, "no_result"},
      {"cancelled in capitals", Video(hours(1)), " CANCELLED ", std::nullopt, "no_result"},
      {"refused key", Video(hours(1)), "", HTTP(401), "unrecoverable"},
      {"server error in the window", Video(hours(1)), "", HTTP(500), ""},
      {"server error after the window", Video(hours(25)), "", HTTP(500), "unrecoverable"},
      {"name not resolved, old task", Video(hours(72)), "",
       outbound::NewDNSResolutionError(Error::New("no such host")), ""},
      {"query cancelled, old task", Video(hours(72)), "", kErrCanceled, ""},
      {"another job's receipt", Video(hours(1)), "", Error::New("查询失败：超分回执与原任务不一致"),
       "unrecoverable"},
      {"business failure in a 2xx", Video(hours(1)), "",
       failure::PayloadError("{}", "余额不足").ToError(), "no_result"},
      {"managed, billed, failed", billed, "failed", std::nullopt, "no_result"},
      {"managed, billed, running", billed, "running", std::nullopt, ""},
      {"managed, old, never reported, 422", Video(hours(24 * 30), true), "", MediaHTTP(422),
       "no_result"},
      {"managed, six days, server error", Video(hours(24 * 6), true), "", HTTP(500), ""},
      {"managed submission rejected", billed, "", MediaTask("media_submission_rejected"),
       "no_result"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyFailedVideoQueryOutcome(c.status, c.err, kNow, c.task), c.outcome) << c.name;
  }
}

}  // namespace
}  // namespace zolvex::task
