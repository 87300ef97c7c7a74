/*
 * Pins how RouteFailureInfo sorts provider errors into flags such as throttle, explicit rejection
 * and terminal failure, and when ImageRejectionHasJob finds a job in a reply. Each case builds an
 * Error, through the HTTP helper or a failure constructor, and passes its address, so the errors
 * are named locals. The recurring distinction is whether the provider may already hold a job: a
 * sign of one turns an explicit rejection into something else.
 */
#include "providers/generation/route_failure.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/context.h"
#include "base/kernel/json.h"
#include "providers/failure/errors.h"

namespace zolvex::generation {
namespace {

Error HTTP(int status, std::string body) {
  failure::HTTPError e;
  e.status_code = status;
  e.body = std::move(body);
  return failure::NewHTTPError(e);
}

TEST(RouteFailureInfoTest, ThrottlingAndRecovery) {
  Error throttled = HTTP(429, R"({"error":{"code":"rate_limit_exceeded"}})");
  FailureInfo info = RouteFailureInfo(&throttled);
  EXPECT_TRUE(info.image_throttle);
  EXPECT_EQ(info.status_code, 429);
  // Wrapping changes the class: the same 429 that set image_throttle above now sets image_recovery
  // alone of the two.
  Error recovering = failure::NewImageRecoveryError(throttled);
  FailureInfo rec = RouteFailureInfo(&recovering);
  EXPECT_FALSE(rec.image_throttle);
  EXPECT_TRUE(rec.image_recovery);

  // An open outcome says nothing at all, whatever it wraps.
  Error unknown = failure::NewSubmissionUnknownError(throttled);
  FailureInfo none = RouteFailureInfo(&unknown);
  EXPECT_EQ(none.status_code, 0);
  EXPECT_FALSE(none.image_throttle);
  EXPECT_EQ(RouteFailureInfo(nullptr).status_code, 0);
}

TEST(RouteFailureInfoTest, RejectionsAndTerminalFailures) {
  const std::string mj =
      R"({"task_id":"","id":"","error":{"code":"invalid_request","task_id":"",)"
      R"("message":"  Midjourney generates four images per request; n must be 4 or omitted, sorry"}})";
  Error midjourney = HTTP(400, mj);
  // The match tolerates the message's leading spaces and trailing ", sorry"; the task ids in this
  // body are all empty.
  EXPECT_TRUE(RouteFailureInfo(&midjourney).explicit_rejection);
  std::string with_task = mj;
  // The 12 characters replaced are exactly "task_id":"" with its quotes. find stops at the first
  // match, the top-level one, so the id inside "error" stays empty and the outer "t1" alone must
  // defeat the rejection.
  with_task.replace(with_task.find(R"("task_id":"")"), 12, R"("task_id":"t1")");
  Error named = HTTP(400, with_task);
  EXPECT_FALSE(RouteFailureInfo(&named).explicit_rejection);

  Error vod =
      HTTP(400, R"({"error":{"code":"vod_image_invalid_media","message":"upstream_task_id: 9"}})");
  // The upstream task id is found in the message text, so the job existed and failed; without it,
  // the next 400 is a plain rejection.
  FailureInfo v = RouteFailureInfo(&vod);
  EXPECT_TRUE(v.terminal_provider_failure);
  EXPECT_FALSE(v.explicit_rejection);
  Error vod_no_job = HTTP(400, R"({"error":{"code":"vod_image_invalid_params"}})");
  EXPECT_TRUE(RouteFailureInfo(&vod_no_job).explicit_rejection);

  Error prepared = failure::NewRequestPreparationError(Error::New("x"));
  EXPECT_TRUE(RouteFailureInfo(&prepared).preparation_failed);
  Error canceled = Error::Wrap("poll", kErrCanceled);
  // Cancellation must still be recognised beneath the "poll" wrapping.
  EXPECT_TRUE(RouteFailureInfo(&canceled).canceled);
}

TEST(RouteFailureInfoTest, ManagedMediaErrors) {
  struct Case {
    const char* code;
    const char* task_id;
    bool rejection;
    bool terminal;
  } cases[] = {
      {"media_submission_rejected", "", true, false},
      {"media_submission_rejected", "up-1", false, true},
      {"media_result_unknown", "", false, false},
      {"media_delivery_pending", "", false, false},
      {"media_failed", "", false, true},
  };
  // The first two rows differ in task_id alone: "up-1" turns the rejection into a terminal
  // failure. The unknown and pending codes set neither flag, as their outcome is still open, while
  // media_failed is terminal even with no task id.
  for (const Case& c : cases) {
    failure::MediaTaskError t;
    t.code = c.code;
    t.task_id = c.task_id;
    Error e = failure::NewMediaTaskError(t);
    FailureInfo info = RouteFailureInfo(&e);
    EXPECT_EQ(info.explicit_rejection, c.rejection) << c.code << c.task_id;
    EXPECT_EQ(info.terminal_provider_failure, c.terminal) << c.code << c.task_id;
  }
}

TEST(ImageRejectionTest, JobsInTheReplyKeepTheSubmission) {
  auto has_job = [](const char* text) {
    auto o = ParseJsonObject(text);
    EXPECT_TRUE(o) << text;
    return ImageRejectionHasJob(*o, 0);
  };
  // A numeric id counts as a job just as a string would; an empty string, an empty array and null
  // do not.
  EXPECT_TRUE(has_job(R"({"data":{"id":17}})"));
  EXPECT_FALSE(has_job(R"({"data":{"id":""}})"));
  EXPECT_TRUE(has_job(R"({"output":[1]})"));
  EXPECT_FALSE(has_job(R"({"output":[],"taskId":null})"));
  std::string deep =
      R"({"data":{"data":{"data":{"data":{"data":{"data":{"data":{"data":{"data":{}}}}}}}}}})";
  // No id appears anywhere in this body, yet the answer is true: nesting this deep is taken as a
  // possible job, so the submission is kept.
  EXPECT_TRUE(has_job(deep.c_str()));
}

}  // namespace
}  // namespace zolvex::generation
