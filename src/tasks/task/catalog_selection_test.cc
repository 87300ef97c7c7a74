/*
 * Drives catalogue selection, the capability check, the media transport check and log presentation
 * with stub ports, and compares what comes back. CatalogSelectionTest fills its ports once in
 * SetUp with lambdas that read the fixture's fields at call time, so a test sets connected_,
 * front_stage_ or logical_model_id_ before it calls Select. Refusals are compared as message text
 * through CatalogMessageOf. The later tests use no fixture and build their own validators, ports
 * or log rows.
 */
#include "tasks/task/catalog_selection.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "providers/failure/classify.h"

namespace zolvex::task {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a void function. Malformed text is reported with
// its content, and the test goes on with an empty object.
json::object CatalogInput(std::string_view text) {
  auto parsed = ParseJsonObject(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : json::object{};
}

class CatalogSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counts the call before looking at connected_, so a refused lookup is counted too. The rule
    // table below repeats this reference, key and base URL as text, so the two places must change
    // together.
    ports_.managed_tool_config = [this](std::string_view model) -> Result<generation::Config> {
      ++managed_lookups_;
      if (!connected_) return Fail(NewAppError(400, "请先连接官方算力账号"));
      generation::Config c;
      c.credential_ref = "zolvex";
      c.api_key = "sk-managed";
      c.base_url = "https://managed.example/v1";
      c.model = std::string(model);
      return c;
    };
    ports_.front_stage_models = [this]() -> Result<bool> { return front_stage_; };
    // Echoes the requested logical id and ignores the intent. The other ids are fixed values that
    // the routed selection test expects to find again in the binding.
    ports_.lookups.resolver =
        [](std::string_view id,
           const modelcatalog::ModelRequestIntent&) -> Result<modelcatalog::RoutedModel> {
      modelcatalog::RoutedModel r;
      r.logical_model.id = std::string(id);
      r.logical_model.code = "fox-image-pro";
      r.revision.id = "rev-1";
      r.route.id = "route-1";
      r.channel_model.id = "cm-1";
      r.channel_model.channel_id = "ch-1";
      return r;
    };
  }
  // The model is passed beside the input rather than read from its config, so a case can make the
  // two disagree.
  Result<SelectResult> Select(std::string_view input, std::string model, std::string type) {
    return SelectCatalogTask("u1", ports_,
                             {.input = generation::JsonMap(CatalogInput(input)),
                              .model = std::move(model),
                              .logical_model_id = logical_model_id_,
                              .type = std::move(type),
                              .operation = ""});
  }

  CatalogSelectionPorts ports_;
  int managed_lookups_ = 0;
  bool connected_ = true;
  bool front_stage_ = false;
  std::string logical_model_id_;
};

// Gives an empty string for success, the AppError's message where the error holds one, and the
// plain error text otherwise.
std::string CatalogMessageOf(const Result<SelectResult>& r) {
  if (r) return "";
  const AppError* app = FindAppError(r.error());
  return app ? app->message : r.error().Text();
}

TEST_F(CatalogSelectionTest, ManagedToolRulesComeBeforeTheCatalogue) {
  // A fragment of a config object without a leading comma: each row that splices it in ends its
  // own text with one and closes both braces after it.
  const std::string managed_video =
      R"("credentialRef":"zolvex","apiKey":"sk-managed","baseUrl":"https://managed.example/v1")";
  struct Case {
    const char* name;
    std::string input;
    const char* model;
    const char* type;
    const char* want;  // "" for no refusal of these rules
  };
  // Neighbouring rows differ in little, to pin down one rule each. "another key" and "managed
  // account" have the same mode, model and types, but sk-other is refused where sk-managed passes.
  // The first row keeps a space before the model in its config, so the rule must still recognise a
  // padded name.
  const Case cases[] = {
      {"topaz path model", R"({"mode":"video","config":{"model":" topaz/upscale/x"}})",
       "topaz/upscale/x", "zadavu_video", kMsgTopazUseAssetEntry},
      {"topaz channel",
       R"({"mode":"video","config":{"model":"m","channelId":"fal-topaz-upscale"}})", "m",
       "zadavu_video", kMsgTopazUseAssetEntry},
      {"video model as image", R"({"mode":"image","config":{"model":"topaz-proteus"}})",
       "topaz-proteus", "zadavu_image", kMsgUpscaleModelMismatch},
      {"video mode on image type", R"({"mode":"video","config":{"model":"topaz-proteus"}})",
       "topaz-proteus", "zadavu_image", kMsgUpscaleModelMismatch},
      {"request model differs", R"({"mode":"video","config":{"model":"topaz-proteus"}})", "other",
       "zadavu_video", kMsgUpscaleModelMismatch},
      {"another key",
       R"({"mode":"video","config":{"model":"topaz-proteus","credentialRef":"zolvex","apiKey":"sk-other","baseUrl":"https://managed.example/v1"}})",
       "topaz-proteus", "zadavu_video", kMsgUpscaleNeedsManagedAccount},
      {"managed account",
       R"({"mode":"video","config":{"model":"topaz-proteus",)" + managed_video + "}}",
       "topaz-proteus", "zadavu_video", ""},
      {"upscale options on any model, image",
       R"({"mode":"image","upscale":{},"config":{"model":"x",)" + managed_video + "}}", "x",
       "zadavu_image", ""},
      {"upscale options on any model, video",
       R"({"mode":"video","upscale":{},"config":{"model":"x",)" + managed_video + "}}", "x",
       "zadavu_video", ""},
      {"erase on an image task", R"({"mode":"image","subtitleErase":{},"config":{"model":"e"}})",
       "e", "zadavu_image", kMsgEraseModelMismatch},
      {"erase with another key",
       R"({"mode":"video","subtitleErase":{},"config":{"model":"e","credentialRef":"zolvex","apiKey":"k"}})",
       "e", "zadavu_video", kMsgEraseNeedsManagedAccount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = CatalogMessageOf(Select(c.input, c.model, c.type));
    // An empty want points at the terminating zero, so the row takes the else branch. Such a row
    // may still be refused by a later step, hence it only excludes these three messages instead of
    // expecting success.
    if (*c.want) {
      EXPECT_EQ(message, c.want);
    } else {
      for (const char* refusal :
           {kMsgUpscaleModelMismatch, kMsgUpscaleNeedsManagedAccount, kMsgTopazUseAssetEntry}) {
        EXPECT_NE(message, refusal);
      }
    }
  }
}

TEST_F(CatalogSelectionTest, WithoutAConnectedAccountTheManagedErrorComesBack) {
  connected_ = false;
  auto out = Select(R"({"mode":"video","config":{"model":"topaz-proteus"}})", "topaz-proteus",
                    "zadavu_video");
  EXPECT_EQ(CatalogMessageOf(out), "请先连接官方算力账号");
  // The lookup counts even though it failed, so 1 shows that the port was asked once and its error
  // was handed back without a second try.
  EXPECT_EQ(managed_lookups_, 1);
}

TEST_F(CatalogSelectionTest, ARoutedSelectionBindsTheManagedProviderAndTheModelCode) {
  // Both settings are needed before Select: the flag answers the front_stage_models port and the
  // id is what the resolver echoes into the binding.
  front_stage_ = true;
  logical_model_id_ = "lm-1";
  auto out = Select(R"({"mode":"image","prompt":"a fox","config":{}})", "fox", "zadavu_image");
  ASSERT_TRUE(out) << out.error().Text();
  // ASSERT, because the lines below dereference the binding.
  ASSERT_TRUE(out->binding);
  EXPECT_EQ(out->binding->logical_model_id, "lm-1");
  EXPECT_EQ(out->binding->logical_model_revision_id, "rev-1");
  EXPECT_EQ(out->binding->route_id, "route-1");
  EXPECT_EQ(out->binding->channel_model_id, "cm-1");
  // The request said "fox"; the binding holds the logical model's code from the resolver instead.
  EXPECT_EQ(out->binding->model, "fox-image-pro");
  EXPECT_EQ(out->binding->provider, "managed");
}

TEST(CatalogCapabilityTest, AManagedUpscaleIsStampedAndCheckedAsAnUpscale) {
  json::object input = CatalogInput(
      R"({"mode":"video","upscale":{"model":"topaz-proteus"},"config":{"model":"topaz-proteus","credentialRef":"zolvex"}})");
  bool checked = false;
  CapabilityValidators v;
  // Fails if it is reached, so a passing validation proves that the upscale validator was chosen.
  v.general = [](json::object&) -> Status { return Fail("the general check must not run"); };
  v.upscale = [&](const generation::Input& in) -> Status {
    // Records whether the typed input handed to the validator still has its upscale options after
    // conversion from JSON.
    checked = in.upscale.has_value();
    return Ok();
  };
  ASSERT_TRUE(ValidateCatalogCapability(input, v));
  EXPECT_TRUE(checked);
  // The stamp is looked up in the test's own object, so validation has to write it in place.
  EXPECT_EQ(StringValue(JsonFind(input.at("config").as_object(), "mediaProtocolVersion")),
            "managed-media-v1");

  // With the validator gone the call must name the missing checks. It must not fall back to the
  // general validator, whose different error would fail the Is check.
  v.upscale = nullptr;
  Status missing = ValidateCatalogCapability(input, v);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrManagedToolChecksNotAvailable));

  // v.upscale is still null here, so a plain image input has to pass without it. The added
  // "checked" member shows that the general validator received this very object.
  json::object plain = CatalogInput(R"({"mode":"image","config":{"model":"gpt-image-1"}})");
  v.general = [](json::object& in) -> Status {
    in["checked"] = true;
    return Ok();
  };
  ASSERT_TRUE(ValidateCatalogCapability(plain, v));
  EXPECT_TRUE(plain.contains("checked"));
  EXPECT_FALSE(plain.at("config").as_object().contains("mediaProtocolVersion"));
}

TEST(TaskMediaTransportTest, OnlyReferenceMediaAreChecked) {
  int resolved = 0;
  TransportPorts ports;
  // Counts and then refuses, so a transport check that succeeds cannot have depended on it.
  ports.resolve_config = [&](generation::Config&) -> Status {
    ++resolved;
    return Fail("系统渠道不存在或已停用");
  };
  // A channel alone gives nothing to check: the call succeeds and the resolver stays at zero
  // calls.
  EXPECT_TRUE(ValidateTaskMediaTransport(
      "u1", CatalogInput(R"({"mode":"image","config":{"channelId":"ch-1"}})"), ports));
  EXPECT_EQ(resolved, 0);

  // The same channel with one reference image makes the check resolve the config, and the
  // resolver's error comes back with its text unchanged.
  Status st = ValidateTaskMediaTransport(
      "u1",
      CatalogInput(
          R"({"mode":"image","config":{"channelId":"ch-1"},"referenceImages":[{"url":"resource:r1"}]})"),
      ports);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "系统渠道不存在或已停用");
  EXPECT_EQ(resolved, 1);

  json::object not_finite = CatalogInput(R"({"mode":"image"})");
  // JSON text has no literal for infinity, so the value is set on the parsed object.
  not_finite["seed"] = std::numeric_limits<double>::infinity();
  Status unreadable = ValidateTaskMediaTransport("u1", not_finite, ports);
  ASSERT_FALSE(unreadable);
  const AppError* app = FindAppError(unreadable.error());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->status, 400);
  EXPECT_EQ(app->reason, "invalid_argument");
  EXPECT_EQ(app->message, "任务输入格式无效");
}

TEST(PresentTaskLogsTest, ClientsSeeSummariesOnly) {
  std::vector<model::TaskLog> logs(3);
  logs[0].level = "info";
  logs[0].message = "后端任务开始处理";
  logs[1].level = "error";
  logs[1].message = "[trace] internal marker";
  logs[1].payload = "You exceeded your current quota, please check your plan";
  logs[2].level = "warn";
  logs[2].message = "上游限流，正在重试原图片请求";
  logs[2].payload = "ATTEMPT_000002";
  PresentTaskLogs(logs);
  EXPECT_EQ(logs[0].summary, "后端任务开始处理");
  // The expected summary is built with the same classifier, so a new wording does not break the
  // test; the category check still pins the text to a quota failure.
  const failure::Failure quota =
      failure::ClassifyText("You exceeded your current quota, please check your plan");
  EXPECT_TRUE(quota.category.starts_with("quota")) << quota.category;
  EXPECT_EQ(logs[1].summary, "：" + quota.UserMessage());
  // The attempt marker in the payload is not treated as a failure text: the message stays the
  // summary as it is.
  EXPECT_EQ(logs[2].summary, "上游限流，正在重试原图片请求");
  // The raw fields must be emptied in each row, also where the summary was copied from the
  // message.
  for (const model::TaskLog& row : logs) {
    EXPECT_TRUE(row.message.empty());
    EXPECT_TRUE(row.payload.empty());
  }
}

}  // namespace
}  // namespace zolvex::task
