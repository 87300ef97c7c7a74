/*
 * Runs the capability check against a test store that holds one system video model, "vid" on
 * channel "sys", whose only resolution is 1080p. Each test builds a payload from JSON text, calls
 * the check, and then reads the payload's "config" to see what was written. Managed tasks get
 * their capability from a resolver lambda, while system ones get it from the stored model through
 * the lookup. The refusals are compared by message, status and reason.
 */
#include "providers/generation/task_capability.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "providers/modelcatalog/capability_normalize.h"
#include "store/repository/catalogue/channel_models.h"
#include "store/repository/core/test_store.h"

namespace zolvex::generation {
namespace {

// A video capability whose only resolution is 1080p.
modelcatalog::ModelCapabilityConfig SingleResolutionVideo() {
  // Starts from the default document for the protocol and model and narrows it, so the other
  // settings stay valid and only the resolution is forced.
  modelcatalog::ModelCapabilityConfig doc =
      modelcatalog::DefaultModelCapabilityConfigForModel("openai-video", "vid");
  doc.video->resolutions = {"1080p"};
  doc.video->default_resolution = "1080p";
  return doc;
}

// A bad literal marks the test as failed but does not stop it; the empty object keeps the helper
// from reading a failed parse.
json::object Payload(std::string_view text) {
  auto parsed = ParseJsonObject(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : json::object();
}

// Throws when "config" is missing or not an object, which ends the test as a failure. The
// reference lives only as long as the payload.
const json::object& ConfigOf(const json::object& payload) {
  return payload.at("config").as_object();
}

class ValidateTaskCapabilityTest : public repository::StoreTest {
 protected:
  // The base set-up runs first because the record below is written through the repository it
  // provides.
  void SetUp() override {
    StoreTest::SetUp();
    model::ChannelModel m;
    m.id = "cm1";
    m.channel_id = "sys";
    m.model_key = "vid";
    m.protocol = "openai-video";
    m.enabled = true;
    // The store keeps the capability as encoded text, so the lookup path also covers decoding it.
    m.capability_config_json = modelcatalog::EncodeModelCapabilityConfig(SingleResolutionVideo());
    m.created_at = clock_.Now();
    auto st = repository::Create(repo_, m);
    ASSERT_TRUE(st) << st.error().Text();
  }

  // The lambda holds the fixture's pointer and reads the store at each call, so it must not
  // outlive the test.
  modelcatalog::ChannelModelLookup Lookup() {
    return [this](std::string_view channel_id, std::string_view key) {
      return repository::ChannelModelByKey(repo_, channel_id, key);
    };
  }
};

TEST_F(ValidateTaskCapabilityTest, OtherModesPassUntouched) {
  // The payload carries the managed credential and a resolution on purpose: the mode alone must
  // stop the check before either is looked at. That is also why the null lookup below is never
  // called.
  const json::object before = Payload(
      R"({"mode":"text","prompt":"hi","config":{"credentialRef":"zolvex","vquality":"x"}})");
  json::object payload = before;
  bool resolved = false;
  Status st = ValidateTaskCapability(
      payload,
      [&](const Context&, Input&) -> Status {
        resolved = true;
        return {};
      },
      nullptr);
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(payload, before);
  EXPECT_FALSE(resolved);
}

TEST_F(ValidateTaskCapabilityTest, ManagedImageGetsTheEnvelopeVersionOnly) {
  // An image task skips the video resolution, so neither capability key may appear, not even as
  // null.
  json::object payload =
      Payload(R"({"mode":"image","prompt":"a cat","config":{"credentialRef":"zolvex"}})");
  Status st = ValidateTaskCapability(payload, nullptr, Lookup());
  ASSERT_TRUE(st) << st.error().Text();
  const json::object& config = ConfigOf(payload);
  EXPECT_EQ(config.at("mediaProtocolVersion"), "managed-media-v1");
  EXPECT_FALSE(config.contains("capabilityConfig"));
  EXPECT_FALSE(config.contains("videoCapabilitiesVersion"));
}

TEST_F(ValidateTaskCapabilityTest, ManagedVideoIsResolvedBeforeItIsChecked) {
  // Sends 720p although the resolver will allow only 1080p, so the final value shows which
  // capability the check used.
  json::object payload =
      Payload(R"({"mode":"video","prompt":"a cat","config":{"credentialRef":"zolvex",)"
              R"("interfaceType":"openai-video","model":"vid","vquality":"720p"}})");
  bool background = false;
  Status st = ValidateTaskCapability(
      payload,
      [&](const Context& ctx, Input& input) -> Status {
        // The resolver is expected to get a context that is neither finished nor bound by a
        // deadline. The flag starts false, so it also proves that the resolver ran.
        background = !ctx.Done() && !ctx.Deadline();
        input.config.capability_config = SingleResolutionVideo();
        input.config.video_capabilities_version = "v3";
        return {};
      },
      Lookup());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(background);
  const json::object& config = ConfigOf(payload);
  EXPECT_EQ(config.at("mediaProtocolVersion"), "managed-media-v1");
  EXPECT_EQ(config.at("videoCapabilitiesVersion"), "v3");
  EXPECT_EQ(config.at("capabilityConfig").at("video").at("resolutions"), json::array{"1080p"});
  // The check ran on the resolved capability: its one resolution is pinned.
  EXPECT_EQ(config.at("vquality"), "1080p");
}

TEST_F(ValidateTaskCapabilityTest, ManagedVideoResolverErrorComesBackAsItIs) {
  json::object payload = Payload(
      R"({"mode":"video","prompt":"a cat","config":{"credentialRef":"zolvex","model":"vid"}})");
  Status st = ValidateTaskCapability(
      payload,
      [](const Context&, Input&) -> Status { return Fail("当前视频模型尚未配置能力参数"); },
      Lookup());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "当前视频模型尚未配置能力参数");
  // The protocol version is written before the resolver runs, so it stays in the payload after the
  // failure; the capability is written only after success.
  EXPECT_EQ(ConfigOf(payload).at("mediaProtocolVersion"), "managed-media-v1");
  EXPECT_FALSE(ConfigOf(payload).contains("capabilityConfig"));
}

TEST_F(ValidateTaskCapabilityTest, SystemVideoModelPinsItsOnlyResolution) {
  // Three ways of not asking for 1080p: another resolution, an empty one, and none at all with
  // only an aspect ratio. Each must end as "1080p".
  for (const char* sent : {R"("vquality":"720p")", R"("vquality":"")", R"("size":"16:9")"}) {
    json::object payload =
        Payload(std::string(R"({"mode":"video","prompt":"a cat","config":{)") +
                R"("channelId":"sys","model":"vid","videoSeconds":5,)" + sent + "}}");
    Status st = ValidateTaskCapability(payload, nullptr, Lookup());
    ASSERT_TRUE(st) << sent << ": " << st.error().Text();
    EXPECT_EQ(ConfigOf(payload).at("vquality"), "1080p") << sent;
    EXPECT_FALSE(ConfigOf(payload).contains("mediaProtocolVersion")) << sent;
  }
}

TEST_F(ValidateTaskCapabilityTest, Refusals) {
  struct Case {
    const char* name;
    json::object payload;
    const char* message;
    const char* reason;
  };
  // JSON text cannot express NaN, so the number is put into the parsed object afterwards. It is
  // refused before decoding, hence the message that differs from the first case's.
  json::object not_finite = Payload(R"({"mode":"image","config":{}})");
  not_finite["config"].as_object()["count"] = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"config as text", Payload(R"({"mode":"video","config":"{\"model\":\"vid\"}"})"),
       "任务参数格式无效，请检查模型设置后重新提交", "invalid_argument"},
      {"a number JSON cannot hold", not_finite, "任务输入格式无效", "invalid_argument"},
      {"unknown system model",
       Payload(R"({"mode":"video","prompt":"a cat","config":{"channelId":"sys","model":"gone"}})"),
       "当前系统渠道模型未配置或已停用", "invalid_argument"},
  };
  for (const Case& c : cases) {
    // The check takes the payload by mutable reference, so each case works on its own copy of the
    // constant table.
    json::object payload = c.payload;
    Status st = ValidateTaskCapability(payload, nullptr, Lookup());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.message) << c.name;
    const AppError* app = FindAppError(st.error());
    // Stops here when the error is not an AppError, since the lines below read through the
    // pointer.
    ASSERT_NE(app, nullptr) << c.name;
    EXPECT_EQ(app->status, 400) << c.name;
    EXPECT_EQ(app->reason, c.reason) << c.name;
  }
}

}  // namespace
}  // namespace zolvex::generation
