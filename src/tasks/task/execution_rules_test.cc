/*
 * Checks the execution rules with literal inputs and a fixed clock reading. The time limits and
 * the runnable-input rule go through tables of cases. The deferral tests share a fixture that
 * builds a video task of a chosen age and a resolver that answers with a chosen interface type, so
 * a test can vary age, failure and channel separately.
 */
#include "tasks/task/execution_rules.h"

#include <gtest/gtest.h>

#include "base/kernel/utf8.h"
#include "providers/failure/errors.h"
#include "providers/failure/stored.h"
#include "system/outbound/errors.h"

namespace zolvex::task {
namespace {

using namespace std::chrono_literals;

TEST(TaskExecutionTimeoutTest, TypesTakeTheirOwnLimit) {
  struct Case {
    const char* type;
    int video;
    Duration want;
  };
  // The first two rows show the floor: a video setting of 2 is raised to 5 minutes, while 10 is
  // kept.
  const Case cases[] = {
      {"zadavu_video", 2, 5min},
      {"zadavu_video", 10, 10min},
      {"video_seedance", 2, 5min},
      {"zadavu_image", 2, 11min},
      {"zadavu_audio", 2, 12min},
      {"zadavu_text", 2, 13min},
      {"timeline_transcription", 2, 20min},
      {"timeline_render", 2, 60min},
      {"depth_capture", 2, 120min},
      {"text", 2, 14min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The other settings are the distinct numbers 11 to 14, so a type that falls into the wrong
    // branch shows up as another limit.
    EXPECT_EQ(TaskExecutionTimeoutWithMinutes(c.type, c.video, 11, 12, 13, 14), c.want);
  }
}

TEST(TaskFailureMessageTest, LongMessagesAreCutByCharacters) {
  auto runes = [](size_t n) {
    std::string text;
    // This character takes three bytes in UTF-8, so 2000 of them are 6000 bytes and a cut that
    // counted bytes would fail.
    for (size_t i = 0; i < n; ++i) text += "图";
    return text;
  };
  const std::string exact = runes(2000);
  // Comparing inside EXPECT_TRUE keeps a failure from printing both long texts.
  EXPECT_TRUE(CutTaskFailureMessage(exact) == exact);
  const std::string cut = CutTaskFailureMessage(runes(2001));
  EXPECT_TRUE(cut == exact + "...") << RuneCount(cut);
  // The stored text of a failure is its classified user message.
  const Error timeout = Error::Wrap("wait", kErrDeadlineExceeded);
  EXPECT_EQ(TaskFailureMessage(timeout), failure::PersistableTaskFailureMessage(timeout));
}

TEST(CanRunProviderTaskTest, NeedsAVideoTypeWithAnExecutableConfig) {
  struct Case {
    const char* type;
    const char* input;
    bool want;
  };
  // A channel id is enough, and so is a base URL with a key, but a base URL alone is not. The last
  // row has a runnable input and is refused for its type prefix.
  const Case cases[] = {
      {"video_seedance", R"({"mode":"video","config":{"model":"m","channelId":"c1"}})", true},
      {"video_seedance",
       R"({"mode":"video","config":{"model":"m","baseUrl":"https://x","apiKey":"k"}})", true},
      {"video_seedance", R"({"mode":"video","config":{"model":"m","baseUrl":"https://x"}})", false},
      {"video_seedance", R"({"mode":"image","config":{"model":"m","channelId":"c1"}})", false},
      {"video_seedance", "  ", false},
      {"video_seedance", "[1]", false},
      {"zadavu_video", R"({"mode":"video","config":{"model":"m","channelId":"c1"}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.input);
    model::Task t;
    t.type = c.type;
    t.input_json = c.input;
    EXPECT_EQ(CanRunProviderTask(t), c.want);
  }
}

class VideoDeferralTest : public ::testing::Test {
 protected:
  model::Task VideoTask(Duration started_ago) {
    model::Task t;
    t.type = "zadavu_video";
    // The blanks around the id make the pending cases depend on trimming, since their errors name
    // the job without blanks.
    t.provider_request_id = " job-1 ";
    t.started_at = now_ - started_ago;
    return t;
  }
  // The resolver echoes the configuration it is given and changes just the interface type.
  bool Defer(const model::Task& t, const Error& failure, std::string interface_type) {
    auto resolve = [interface_type](const generation::Config& c) -> Result<generation::Config> {
      generation::Config out = c;
      out.interface_type = interface_type;
      return out;
    };
    return ShouldDeferVideoProviderTask(zolvex::Context::Background(), input_, failure, resolve, t,
                                        now_);
  }

  TimePoint now_ = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1));
  // The channel id is set, so the shortcut for a managed configuration without one does not apply
  // and the resolver decides.
  std::string input_ = R"({"mode":"video","config":{"model":"m","channelId":"c1"}})";
};

// Each refused case differs from the parked one in a single point: age, channel, job id, task type
// or failure.
TEST_F(VideoDeferralTest, AWaitThatTimedOutIsParkedOnlyOnALongRunningChannelWithinADay) {
  const Error deadline = Error::Wrap("wait for video", kErrDeadlineExceeded);
  EXPECT_TRUE(Defer(VideoTask(3h), deadline, "newapi-channel-2"));
  EXPECT_FALSE(Defer(VideoTask(25h), deadline, "newapi-channel-2"));
  EXPECT_FALSE(Defer(VideoTask(3h), deadline, "openai-video"));
  model::Task no_job = VideoTask(3h);
  no_job.provider_request_id = " ";
  EXPECT_FALSE(Defer(no_job, deadline, "newapi-channel-2"));
  model::Task image = VideoTask(3h);
  image.type = "zadavu_image";
  EXPECT_FALSE(Defer(image, deadline, "newapi-channel-2"));
  // A failure that polling cannot get past is not parked.
  EXPECT_FALSE(Defer(VideoTask(3h), Error::New("内容审核未通过"), "newapi-channel-2"));
}

// The pending error carries no deadline, so it is parked because it names the task's own job. At 6
// minutes it is refused although the 24-hour window is still open.
TEST_F(VideoDeferralTest, AnUnsyncedJobIsParkedForFiveMinutesAfterItsStart) {
  const Error own = failure::NewStatePendingError("job-1", Error::New("not synced"));
  EXPECT_TRUE(Defer(VideoTask(4min), own, "newapi-channel-2"));
  EXPECT_FALSE(Defer(VideoTask(6min), own, "newapi-channel-2"));
  EXPECT_TRUE(NewAPIChannel2TaskSyncExpired(own, now_, VideoTask(6min)));
  EXPECT_FALSE(NewAPIChannel2TaskSyncExpired(own, now_, VideoTask(4min)));
  model::Task unstarted = VideoTask(0s);
  unstarted.started_at.reset();
  EXPECT_TRUE(NewAPIChannel2TaskSyncExpired(own, now_, unstarted));

  // Both answers are false for another job's id: the task is not parked on it, and its own sync
  // window is not declared expired by it.
  const Error other = failure::NewStatePendingError("job-2", Error::New("not synced"));
  EXPECT_FALSE(Defer(VideoTask(4min), other, "newapi-channel-2"));
  EXPECT_FALSE(NewAPIChannel2TaskSyncExpired(other, now_, VideoTask(6min)));
}

TEST_F(VideoDeferralTest, ADownloadOrLookupFailureIsJudgedByWhatCausedIt) {
  const Error download_deadline =
      failure::NewVideoDownloadError("job-1", Error::Wrap("download", kErrDeadlineExceeded));
  EXPECT_TRUE(Defer(VideoTask(1h), download_deadline, "newapi-channel-2"));
  // The download error type is the same as above; the cause, a request that could not be prepared,
  // turns the verdict.
  const Error download_refused = failure::NewVideoDownloadError(
      "job-1", failure::NewRequestPreparationError(Error::New("bad url")));
  EXPECT_FALSE(Defer(VideoTask(1h), download_refused, "newapi-channel-2"));
  const Error no_host = outbound::NewDNSResolutionError(Error::New("no such host"));
  EXPECT_FALSE(Defer(VideoTask(1h), no_host, "newapi-channel-2"));
  // A lookup that ran out of time is parked, unlike the unknown host before it.
  const Error slow_lookup =
      outbound::NewDNSResolutionError(Error::Wrap("resolve", kErrDeadlineExceeded));
  EXPECT_TRUE(Defer(VideoTask(1h), slow_lookup, "newapi-channel-2"));
}

}  // namespace
}  // namespace zolvex::task
