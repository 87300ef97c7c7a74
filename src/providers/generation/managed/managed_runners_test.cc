/*
 * Checks how the executor routes managed requests, running it end to end against a scripted client
 * and a submission record in a temporary SQLite file. The media types the scripted discovery lists
 * decide the path: a listed type goes to the managed runner and ends as a recorded client request,
 * while an unlisted video falls back to the plain video runner. The tests read the outcome from
 * the shared script and from the send count of the task.
 */
#include "providers/generation/managed/managed_runners.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "base/testing/temp_dir.h"
#include "providers/generation/managed/managed_client.h"
#include "providers/generation/managed/managed_test_support.h"
#include "providers/generation/runner_test_support.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/http.h"
#include "providers/generation/transport/receipt_test_support.h"

namespace zolvex::generation {
namespace {

// Fills the runtime's image port with a default answer, so these tests need no interception.
class NoImages final : public ImageSubmissionPort {
 public:
  zolvex::Result<InterceptedImageRequest> Intercept(const Context&,
                                                    const outbound::HttpRequest&) const override {
    return InterceptedImageRequest{};
  }
};

// Keeps limits out of the way: a slot comes at once, the circuit reads as closed, and both byte
// limits are 1 << 20, that is 1048576 bytes.
class FreeSlots final : public LimitsPort {
 public:
  zolvex::Result<ChannelSlot> AcquireChannelSlot(const Context&, std::string_view, std::string_view,
                                                 std::chrono::nanoseconds) const override {
    return ChannelSlot{};
  }
  zolvex::Result<bool> CircuitOpen(const Context&, std::string_view) const override {
    return false;
  }
  zolvex::Result<int64_t> GeneratedFileBytes(const Context&) const override { return 1 << 20; }
  Status RecordChannelResult(const Context&, std::string_view, bool) const override { return Ok(); }
  zolvex::Result<int64_t> ResourceUploadBytes(const Context&) const override { return 1 << 20; }
};

class ManagedRunnersTest : public ::testing::Test {
 protected:
  ManagedRunnersTest()
      : state_(std::make_shared<SqliteMediaState>((dir_ / "state.db").string())),
        script_(std::make_shared<ClientScript>()),
        receipts_(std::make_shared<KeepingReceipts>()) {
    // Video is left out on purpose here: the default discovery sends images to the envelope and
    // video past it. A test that wants managed video must replace this list before it calls
    // Execute.
    script_->discovery.supported_media_types = {"image", "audio"};
    runners_.managed_image = &managed_image_;
    runners_.managed_video = &managed_video_;
    runners_.managed_media_envelope = &envelope_;
  }
  ~ManagedRunnersTest() override { receipts_->Clear(); }

  CallRuntime TaskRuntime() {
    CallRuntime rt;
    rt.images = std::make_shared<NoImages>();
    rt.limits = std::make_shared<FreeSlots>();
    rt.receipts = receipts_;
    rt.managed_media = state_;
    rt.call.user_id = "u";
    rt.call.task_id = "t1";
    return rt;
  }
  Context Call() {
    // The submission key set here comes back as the request's task_ref, whereas the send count is
    // filed under the runtime's task id "t1".
    Context ctx = WithSubmissionKey(Context::Background(), "sub-1");
    return WithMediaClientFactory(ctx, ScriptedClients(script_));
  }

  Input Managed(std::string mode) {
    Input in;
    in.mode = std::move(mode);
    in.prompt = "a cat";
    in.config.credential_ref = "zolvex";
    in.config.media_protocol_version = "managed-media-v1";
    in.config.base_url = "https://managed.example/v1";
    in.config.api_key = "sk";
    in.config.model = "m1";
    return in;
  }

  // Must stay ahead of state_, whose initializer builds the database path from it. Destruction
  // runs in reverse, so the fixture lets go of the database before the directory object goes.
  testing::TempDir dir_;
  std::shared_ptr<SqliteMediaState> state_;
  std::shared_ptr<ClientScript> script_;
  std::shared_ptr<KeepingReceipts> receipts_;
  const ManagedImageTask managed_image_;
  const ManagedVideoTask managed_video_;
  const ManagedEnvelopeDecision envelope_;
  Runners runners_;
};

TEST_F(ManagedRunnersTest, ImageTasksGoToTheEnvelope) {
  auto got = Execute(Call(), TaskRuntime(), Managed("image"), runners_);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(script_->requests.size(), 1u);
  EXPECT_EQ(script_->requests[0].media_type, "image");
  EXPECT_EQ(script_->requests[0].task_ref, "sub-1");
  // One send claimed through Begin: the count went from 0 to 1.
  EXPECT_EQ(*state_->Count("t1"), 1);
}

TEST_F(ManagedRunnersTest, TheVideoRunnerReusesTheExecutorsDecision) {
  std::shared_ptr<const MediaClient> executor_client;
  int decisions = 0;
  VideoRunnerOf video([&](const Context& ctx, Input& in) -> zolvex::Result<JsonMap> {
    executor_client = ManagedClientFromContext(ctx);
    // Asks the same question the executor has already answered. Getting the same client back, with
    // the discovery count still 1, proves that the decision travelled in the context.
    auto again = UseManagedMediaEnvelope(ctx, "video", in.config);
    if (!again) return Fail(again.error());
    ++decisions;
    EXPECT_FALSE(again->use);
    EXPECT_EQ(again->client, executor_client);
    return JsonMap(boost::json::object{{"mode", "video"}});
  });
  runners_.video = &video;
  auto got = Execute(Call(), TaskRuntime(), Managed("video"), runners_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(decisions, 1);
  EXPECT_NE(executor_client, nullptr);
  EXPECT_EQ(script_->discoveries, 1);
  EXPECT_TRUE(script_->requests.empty());
}

TEST_F(ManagedRunnersTest, VideoOnTheEnvelopeGoesToTheManagedVideoRunner) {
  // With video listed, the same kind of request now takes the managed path, and the plain runner
  // below fails the test if it is reached.
  script_->discovery.supported_media_types = {"image", "video"};
  VideoRunnerOf video([](const Context&, Input&) -> zolvex::Result<JsonMap> {
    return Fail("the plain video runner ran");
  });
  runners_.video = &video;
  Input in = Managed("video");
  in.config.video_seconds = "4";
  auto got = Execute(Call(), TaskRuntime(), in, runners_);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(script_->requests.size(), 1u);
  EXPECT_EQ(script_->requests[0].media_type, "video");
  EXPECT_EQ(script_->requests[0].operation, "text_to_video");
  // The configured text "4" has to arrive as the JSON number 4, not as a string.
  EXPECT_EQ(boost::json::serialize(*script_->requests[0].options.get()), R"({"seconds":4})");
  EXPECT_EQ(script_->discoveries, 1);
}

}  // namespace
}  // namespace zolvex::generation
