/*
 * Drives Execute with in-memory ports and with runners that only record that they were called, so
 * no provider is contacted. Most tests start from a Fixture, whose preparation steps and runners
 * append to one shared list; the list shows which of them ran and in what order. A test changes
 * the fixture's runtime, its runner table or a Request to reach one branch, then compares error
 * texts, recorded calls and shown stages. Two smaller groups cover RequireTaskRuntime and the
 * streaming rule on their own.
 */
#include "providers/generation/executor.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "providers/failure/errors.h"
#include "providers/failure/stored.h"
#include "providers/generation/fake_reply_test_support.h"
#include "providers/generation/runner_test_support.h"
#include "providers/generation/runtime.h"

namespace zolvex::generation {
namespace {

// Keeps the stage texts in the order they were set. SetStage is const in the port, hence the
// mutable members, and the lock covers both recording and reading.
class Stages final : public StagePort {
 public:
  Status SetStage(const Context&, std::string_view stage) const override {
    std::lock_guard lock(mu_);
    seen_.emplace_back(stage);
    return Ok();
  }
  std::vector<std::string> seen() const {
    // The copy is made under the lock, so later stages do not change what the caller holds.
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> seen_;
};

// Its presence is what RequireTaskRuntime asks for; the runners of these tests do not call it.
class Images final : public ImageSubmissionPort {
 public:
  Result<InterceptedImageRequest> Intercept(const Context&,
                                            const outbound::HttpRequest&) const override {
    return InterceptedImageRequest{};
  }
};

// Accepts every report and keeps nothing, as no test here looks at receipts.
class Receipts final : public ReceiptPort {
 public:
  void Observe(const TransportObservation&) const override {}
  void NotifyPoll(const Context&, std::string_view, const std::optional<Error>&) const override {}
  void SyncProgress(std::string_view, std::string_view) const override {}
};

// Refuses nothing: each channel gets a slot, the circuit is never open, and both size limits are 1
// << 20, that is 1,048,576 bytes.
class Limits final : public LimitsPort {
 public:
  Result<ChannelSlot> AcquireChannelSlot(const Context&, std::string_view, std::string_view,
                                         std::chrono::nanoseconds) const override {
    return ChannelSlot{};
  }
  Result<bool> CircuitOpen(const Context&, std::string_view) const override { return false; }
  Result<int64_t> GeneratedFileBytes(const Context&) const override { return 1 << 20; }
  Status RecordChannelResult(const Context&, std::string_view, bool) const override { return Ok(); }
  Result<int64_t> ResourceUploadBytes(const Context&) const override { return 1 << 20; }
};

// Makes compiled prompts predictable: the variables n=3 and s=x give "compiled:n=3;s=x;". The map
// iterates in key order, so the order in the request does not matter. The operation "broken" fails
// like a missing template.
class Prompts final : public PromptPort {
 public:
  Result<std::string> Compile(std::string_view, std::string_view operation,
                              const std::map<std::string, std::string>& vars) const override {
    if (operation == "broken") return Fail("模板不存在");
    std::string out = "compiled:";
    for (const auto& [k, v] : vars) out += k + "=" + v + ";";
    return out;
  }
  Status ValidateResult(std::string_view, JsonMap& result) const override {
    // Only a result with the key "bad" fails. NotedRunner answers with mode and prompt alone, so
    // its results pass.
    if (result.get() && result.get()->contains("bad")) return Fail("结果不符合模板");
    return Ok();
  }
};

// Notes the steps it runs under their short names; a step named in
// `missing` is left to the base, which refuses it as not wired in. The
// steps the tests do not give stay the base's.
class NotedPreparation final : public MediaPreparation {
 public:
  explicit NotedPreparation(std::vector<std::string>& calls) : calls_(calls) {}

  Status ValidateMediaTransport(const Context& c, std::string_view u, Input& in) const override {
    return Note("transport") ? Ok() : MediaPreparation::ValidateMediaTransport(c, u, in);
  }
  Status HydrateVideoReferenceMetadata(const Context& c, std::string_view u,
                                       Input& in) const override {
    return Note("video_metadata") ? Ok()
                                  : MediaPreparation::HydrateVideoReferenceMetadata(c, u, in);
  }
  Status HydrateMedia(const Context& c, std::string_view u, Input& in) const override {
    // The hook runs ahead of Note, so it sees the context even when the step is listed as missing.
    if (on_hydrate) on_hydrate(c);
    return Note("hydrate") ? Ok() : MediaPreparation::HydrateMedia(c, u, in);
  }
  Status PrepareFullVideoReferences(const Context& c, std::string_view u,
                                    Input& in) const override {
    return Note("full_video") ? Ok() : MediaPreparation::PrepareFullVideoReferences(c, u, in);
  }

  // Holds the short names used by Note, such as "hydrate", not the names that appear in the base's
  // errors. It is public so that a test can fill it after the Fixture is built.
  std::set<std::string> missing;
  std::function<void(const Context&)> on_hydrate;

 private:
  // Returns false without recording for a missing step, so the list holds only steps that
  // succeeded.
  bool Note(const std::string& name) const {
    if (missing.contains(name)) return false;
    calls_.push_back(name);
    return true;
  }
  std::vector<std::string>& calls_;
};

// Notes "<name>:<mode>" and answers the request's mode and prompt.
class NotedRunner final : public TextRunner,
                          public AgentToolRunner,
                          public ImageRunner,
                          public VideoRunner,
                          public AudioRunner {
 public:
  NotedRunner(std::vector<std::string>& calls, std::string name)
      : calls_(calls), name_(std::move(name)) {}
  // The five roles share one Note, so the list tells them apart only by name_; the Fixture
  // therefore makes one object per role.
  Result<JsonMap> RunText(const Context&, Input& in) const override { return Note(in); }
  Result<JsonMap> RunAgentTool(const Context&, Input& in) const override { return Note(in); }
  Result<JsonMap> RunImage(const Context&, Input& in) const override { return Note(in); }
  Result<JsonMap> RunVideo(const Context&, Input& in) const override { return Note(in); }
  Result<JsonMap> RunAudio(const Context&, Input& in) const override { return Note(in); }

 private:
  Result<JsonMap> Note(const Input& in) const {
    calls_.push_back(name_ + ":" + in.mode);
    // Echoing the prompt lets a test see the text that reached the runner, compiled or as typed.
    return JsonMap(boost::json::object{{"mode", in.mode}, {"prompt", in.prompt}});
  }
  std::vector<std::string>& calls_;
  std::string name_;
};

// A runtime and runner table with which a plain request of any known mode succeeds. calls must
// stay declared before the preparation and the runners, since members are initialised in
// declaration order and those keep references to it. runners points at members of this object, so
// a copied Fixture would still point into the first one.
struct Fixture {
  std::shared_ptr<Stages> stages = std::make_shared<Stages>();
  CallRuntime runtime;
  std::vector<std::string> calls;
  NotedPreparation preparation{calls};
  NotedRunner text{calls, "text"};
  NotedRunner agent{calls, "agent"};
  NotedRunner image{calls, "image"};
  NotedRunner video{calls, "video"};
  NotedRunner audio{calls, "audio"};
  Runners runners;

  Fixture() {
    // These three ports and the two ids below are what RequireTaskRuntime insists on. The prompt,
    // config and style ports are not set, so a test that needs one adds it.
    runtime.images = std::make_shared<Images>();
    runtime.receipts = std::make_shared<Receipts>();
    runtime.limits = std::make_shared<Limits>();
    runtime.stages = stages;
    runtime.call.user_id = "u1";
    runtime.call.task_id = "t1";
    runners.text = &text;
    runners.image = &image;
    runners.video = &video;
    runners.audio = &audio;
    runners.agent_tool = &agent;
    runners.preparation = &preparation;
  }

  // Starts from an empty context and passes a copy of the request, so a test can change and reuse
  // its own.
  Result<JsonMap> Execute(const Input& in) {
    return generation::Execute(Context::Background(), runtime, in, runners);
  }
};

// Fills in base URL, key and model, which is enough for CheckPreparedInput, and names no channel,
// so no config port is needed.
Input Request(std::string mode, std::string prompt = "a cat") {
  Input in;
  in.mode = std::move(mode);
  in.prompt = std::move(prompt);
  in.config.base_url = "https://api.example";
  in.config.api_key = "sk";
  in.config.model = "m1";
  return in;
}

// Each case breaks a request or runtime in its own way and expects the text of the check that
// notices it. The unknown mode gets furthest: it passes the prompt, configuration and runtime
// checks and is refused in Dispatch.
TEST(ExecuteTest, RefusalsBeforeAnyRunner) {
  Fixture f;
  // Alters a copy of the fixture's runtime, so each case loses one thing and the others stay
  // intact.
  auto without = [&f](auto drop) {
    CallRuntime r = f.runtime;
    drop(r);
    return r;
  };
  struct Case {
    const char* name;
    CallRuntime runtime;
    Input input;
    const char* error;
  } cases[] = {
      {"runtime without its ports",
       [] {
         // The ids are set so that the identity check passes and the missing ports are what gets
         // reported.
         CallRuntime r;
         r.call.user_id = "u1";
         r.call.task_id = "t1";
         return r;
       }(),
       Request("image"), "无法执行生成任务，请重试"},
      {"no image port", without([](CallRuntime& r) { r.images = nullptr; }), Request("image"),
       "无法执行生成任务，请重试"},
      {"no receipt port", without([](CallRuntime& r) { r.receipts = nullptr; }), Request("video"),
       "无法执行生成任务，请重试"},
      {"no limits port", without([](CallRuntime& r) { r.limits = nullptr; }), Request("text"),
       "无法执行生成任务，请重试"},
      {"no task id", without([](CallRuntime& r) { r.call.task_id = " "; }), Request("text"),
       "生成任务缺少用户或任务身份"},
      {"empty runtime", CallRuntime{}, Request("audio"), "生成任务缺少用户或任务身份"},
      {"unknown mode", f.runtime, Request("foo"), "不支持的生成模式：foo"},
      {"blank prompt", f.runtime, Request("image", "  "), "prompt is required"},
      {"incomplete", f.runtime,
       [] {
         // The key is trimmed before it is tested, so a single space counts as missing.
         Input in = Request("text");
         in.config.api_key = " ";
         return in;
       }(),
       "后端生成任务缺少 Base URL、API Key 或模型名"},
      {"channel without config port", f.runtime,
       [] {
         Input in = Request("text");
         in.config.channel_id = "ch1";
         return in;
       }(),
       "无法解析系统渠道配置"},
      {"gemini body family", f.runtime,
       [] {
         // URL, key and model are all present, so the refusal can only come from the format rule.
         Input in = Request("text");
         in.config.api_format = "gemini";
         return in;
       }(),
       "后端任务队列暂不支持该 Gemini 调用格式，请选择已安装的 Gemini 协议插件"},
  };
  for (Case& c : cases) {
    auto r = Execute(Context::Background(), c.runtime, c.input, f.runners);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
  // Steps and runners share this list, so its being empty shows that no case reached either.
  EXPECT_TRUE(f.calls.empty());

  // The runtime given is the one that counts, not one the context holds.
  CallRuntime anonymous = f.runtime;
  // The argument lacks a task id while the context carries a complete runtime, so a success would
  // mean that Execute had read the context's.
  anonymous.call.task_id = " ";
  auto r =
      Execute(WithRuntime(Context::Background(), f.runtime), anonymous, Request("text"), f.runners);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "生成任务缺少用户或任务身份");
}

// The channel a request names is looked up in the workspace's records.
class MissingChannel final : public ConfigPort {
 public:
  // Fails for every configuration, while the other two methods succeed, so the route is the only
  // possible cause of a failure.
  Result<Config> Resolve(const Config&) const override { return Fail("系统渠道不存在或已停用"); }
  Status ApplyCapabilities(const Context&, Input&) const override { return Ok(); }
  Status SyncArkPrivateAssets(const Context&, std::string_view, Input&) const override {
    return Ok();
  }
};

TEST(ExecuteTest, AChannelThatIsGoneFailsAsNotSentInItsOwnWords) {
  Fixture f;
  f.runtime.config = std::make_shared<MissingChannel>();
  Input in = Request("image");
  in.config.channel_id = "ch-gone";
  auto r = f.Execute(in);
  ASSERT_FALSE(r);
  // As looks for a kind of error among the wrapped layers. The failure has to be found as not sent
  // and must not also count as a submission whose outcome is unknown.
  EXPECT_NE(r.error().As<failure::RequestNotSentError>(), nullptr) << r.error().Text();
  EXPECT_EQ(r.error().As<failure::SubmissionUnknownError>(), nullptr);
  // The classification must survive the three layers RouteNotSentError builds: the category comes
  // from its inner record, and the message is the port's own text without a prefix.
  const failure::Failure shown = failure::ClassifyTaskFailure(r.error());
  EXPECT_EQ(shown.category, "request_not_sent");
  EXPECT_FALSE(shown.uncertain);
  EXPECT_TRUE(shown.retryable);
  EXPECT_EQ(shown.UserMessage(), "系统渠道不存在或已停用");
  EXPECT_TRUE(f.calls.empty());
}

TEST(RequireTaskRuntimeTest, AContextWithoutARuntimeIsRefused) {
  Fixture f;
  Status none = RequireTaskRuntime(Context::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "无法执行生成任务，请重试");
  // The same runtime has to pass through a context and when given directly, as the context
  // overload hands over to the other.
  EXPECT_TRUE(RequireTaskRuntime(WithRuntime(Context::Background(), f.runtime)));
  EXPECT_TRUE(RequireTaskRuntime(f.runtime));
}

// Two runtimes compete: a stale one in the caller's context and the fixture's as the argument. The
// stale one differs in its task id, which shows whose runtime was found, and in its provider
// request id, which would mark the request as resumed.
TEST(ExecuteTest, RunnersAndStepsFindTheGivenRuntimeInTheirContext) {
  Fixture f;
  CallRuntime stale = f.runtime;
  stale.call.task_id = "stale";
  stale.call.provider_request_id = "job-0";
  std::vector<std::string> seen;
  auto note = [&seen](const Context& ctx, std::string_view where) {
    auto [runtime, found] = RuntimeFromContext(ctx);
    seen.push_back(std::string(where) + ":" + (found ? runtime.call.task_id : "none"));
  };
  f.preparation.on_hydrate = [&](const Context& ctx) { note(ctx, "hydrate"); };
  // A lambda serves as the runner here because NotedRunner ignores the context it is given.
  ImageRunnerOf image([&](const Context& ctx, Input&) -> Result<JsonMap> {
    note(ctx, "image");
    return JsonMap(boost::json::object{});
  });
  f.runners.image = &image;
  Input in = Request("image");
  // One empty Media is enough for HasReferenceMedia, and so for the hydrate step to run.
  in.reference_images.push_back(Media{});
  auto r = Execute(WithRuntime(Context::Background(), stale), f.runtime, in, f.runners);
  ASSERT_TRUE(r) << r.error().Text();
  // A resumed request (the stale runtime's) would have skipped hydration.
  EXPECT_EQ(seen, (std::vector<std::string>{"hydrate:t1", "image:t1"}));

  // The same run without any runtime in the caller's context must give the same two notes.
  seen.clear();
  ASSERT_TRUE(Execute(Context::Background(), f.runtime, in, f.runners));
  EXPECT_EQ(seen, (std::vector<std::string>{"hydrate:t1", "image:t1"}));
}

// A blank mode becomes "video" for the task type "zadavu_video". For "zadavu_image" it stays empty
// and fails in Dispatch, with nothing after the colon of the message.
TEST(ExecuteTest, ModeDefaultsOnlyForVideoTaskTypes) {
  Fixture f;
  f.runtime.call.task_type = "zadavu_video";
  auto r = f.Execute(Request(" "));
  ASSERT_TRUE(r) << r.error().Text();
  // The part after the colon is in.mode as the runner saw it, so this proves the word itself was
  // filled in and not only the parsed mode.
  EXPECT_EQ(f.calls.back(), "video:video");
  // Without references only the submitting stage appears, as the preparing stage depends on them.
  EXPECT_EQ(f.stages->seen(), std::vector<std::string>{"正在提交生成任务"});

  f.runtime.call.task_type = "zadavu_image";
  auto image = f.Execute(Request(""));
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().Text(), "不支持的生成模式：");
}

// The two requests differ only in mode, which shows that the draft's exemption from the prompt
// rule belongs to video.
TEST(ExecuteTest, DraftVideoNeedsNoPrompt) {
  Fixture f;
  Input video = Request("video", "");
  video.metadata = JsonMap(boost::json::object{{"videoDraftTaskId", " d1 "}});
  EXPECT_TRUE(f.Execute(video));
  Input image = video;
  image.mode = "image";
  auto r = f.Execute(image);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "prompt is required");
}

// Fixes the order of the steps for a new video request with one reference clip. The step
// "full_video" runs because the reference is a video.
TEST(ExecuteTest, ReferencesArePreparedOnceAndStagesShown) {
  Fixture f;
  Input in = Request("video");
  in.reference_videos.push_back(Media{});
  auto r = f.Execute(in);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(f.calls, (std::vector<std::string>{"transport", "video_metadata", "hydrate",
                                               "full_video", "video:video"}));
  EXPECT_EQ(f.stages->seen(), (std::vector<std::string>{"正在准备参考素材", "正在提交生成任务"}));
}

TEST(ExecuteTest, ResumedVideoPreparesNothingAndShowsNoStage) {
  Fixture f;
  // The padded id still counts as a resume, since it is trimmed before the test for emptiness.
  f.runtime.call.provider_request_id = " job-1 ";
  Input in = Request("video");
  in.reference_videos.push_back(Media{});
  in.reference_images.push_back(Media{});
  f.preparation.missing = {"hydrate"};  // a missing step would fail a new request
  auto r = f.Execute(in);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(f.calls, std::vector<std::string>{"video:video"});
  // Both stages belong to new work: one needs references that are to be prepared, the other a
  // request about to be submitted.
  EXPECT_TRUE(f.stages->seen().empty());
}

TEST(ExecuteTest, MissingStepWithWorkFailsAsPreparation) {
  Fixture f;
  f.preparation.missing = {"hydrate"};
  Input in = Request("image");
  in.reference_images.push_back(Media{});
  auto r = f.Execute(in);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().As<failure::RequestPreparationError>(), nullptr);
  // The base refuses under the step's full name, "hydrate_media", while the fixture knows it as
  // "hydrate".
  EXPECT_NE(r.error().Text().find("hydrate_media"), std::string::npos) << r.error().Text();
  // The transport step was recorded before the failure, so the list is not empty and only the
  // runner's absence is tested.
  EXPECT_TRUE(std::find(f.calls.begin(), f.calls.end(), "image:image") == f.calls.end());

  // Without references the same request has nothing to hydrate.
  EXPECT_TRUE(f.Execute(Request("image")));

  // A missing runner must give the same kind of error as a missing preparation step.
  f.runners.audio = nullptr;
  auto audio = f.Execute(Request("audio"));
  ASSERT_FALSE(audio);
  EXPECT_NE(audio.error().As<failure::RequestPreparationError>(), nullptr);
}

// Takes the requests for model "acme" for its one adapter.
class AcmeChoice final : public ProtocolChoice {
 public:
  // Null means that no declaration takes the request, which leaves it to the mode's runner.
  std::shared_ptr<const protocol::Adapter> ChooseProtocol(const Context&,
                                                          const Input& in) const override {
    if (in.config.model != "acme") return nullptr;
    protocol::Metadata m;
    m.id = "acme";
    return std::make_shared<MetadataOnlyAdapter>(m);
  }
};

// RunAdapter records the adapter's id and RunDeclared the fixed word "declared", so the list shows
// which entry was used. Dispatch calls RunAdapter.
class NotedDeclared final : public DeclaredProtocolRunner {
 public:
  explicit NotedDeclared(std::vector<std::string>& calls) : calls_(calls) {}
  Result<JsonMap> RunDeclared(const Context&, Input& in) const override {
    calls_.push_back("declared:" + in.mode);
    return JsonMap();
  }
  Result<JsonMap> RunAdapter(const Context&, const protocol::Adapter& a, Input& in) const override {
    calls_.push_back(a.Metadata().id + ":" + in.mode);
    return JsonMap();
  }

 private:
  std::vector<std::string>& calls_;
};

TEST(ExecuteTest, ADeclaredProtocolIsChosenBeforeTheModesRunner) {
  Fixture f;
  // Both objects are locals of the test because the runner table only holds pointers to them.
  const AcmeChoice choice;
  NotedDeclared declared(f.calls);
  f.runners.protocols = &choice;
  f.runners.declared = &declared;
  // The mode's own runner keeps what no declaration takes, and video stays
  // the video runner's to decide.
  struct Case {
    const char* mode;
    const char* model;
    const char* ran;
  } cases[] = {{"image", "acme", "acme:image"},
               {"audio", "acme", "acme:audio"},
               {"text", "acme", "acme:text"},
               {"image", "m1", "image:image"},
               {"video", "acme", "video:video"}};
  for (const Case& c : cases) {
    // All cases share the fixture's list, so it is emptied to leave one run to compare.
    f.calls.clear();
    Input in = Request(c.mode);
    in.config.model = c.model;
    auto r = f.Execute(in);
    ASSERT_TRUE(r) << c.mode << " " << c.model << ": " << r.error().Text();
    EXPECT_EQ(f.calls, std::vector<std::string>{c.ran}) << c.mode << " " << c.model;
  }

  // A chosen adapter without the declared run is refused by name.
  f.runners.declared = nullptr;
  Input in = Request("image");
  in.config.model = "acme";
  // The image runner is still set, so a silent fallback to it would succeed and fail this test.
  auto r = f.Execute(in);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("declarative_protocol"), std::string::npos) << r.error().Text();
}

TEST(ExecuteTest, PromptTemplatesCompileAndCheckTextResults) {
  Fixture f;
  Input in = Request("text", "raw");
  // The values have different JSON types and are listed out of key order. They reach the template
  // as text, with the string trimmed: b=true, n=3, s=x.
  in.metadata = JsonMap(boost::json::object{
      {"promptTemplateOperation", "op"},
      {"promptTemplateVariables", boost::json::object{{"n", 3}, {"s", " x "}, {"b", true}}}});
  // No prompt port is set yet, so the request must fail instead of going out with the raw prompt.
  auto missing = f.Execute(in);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "编译用户提示词失败：提示词端口未接入");

  f.runtime.prompt = std::make_shared<Prompts>();
  auto r = f.Execute(in);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->get()->at("prompt").as_string(), "compiled:b=true;n=3;s=x;");

  // Only the operation changes, so the failure comes from Compile, whose text follows the fixed
  // prefix.
  in.metadata.Mutable()["promptTemplateOperation"] = "broken";
  auto broken = f.Execute(in);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "编译用户提示词失败：模板不存在");

  // A video request is not compiled.
  Input video = Request("video", "as typed");
  // This operation fails whenever it is compiled, so success proves that the video request skipped
  // the template.
  video.metadata = JsonMap(boost::json::object{{"promptTemplateOperation", "broken"}});
  auto v = f.Execute(video);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->get()->at("prompt").as_string(), "as typed");
}

// A video request is used because it passes SetStage for the submitting stage even without
// references. SetStage finds the cancelled context and returns its error ahead of Dispatch.
TEST(ExecuteTest, CancelledBeforeTheSubmitStageDispatchesNothing) {
  Fixture f;
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto r = Execute(ctx, f.runtime, Request("video"), f.runners);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrCanceled));
  EXPECT_TRUE(f.calls.empty());
}

TEST(TextStreamingTest, RequestAndModelMustBothAllowIt) {
  // asked is the request's choice and model the capability's; nullopt leaves a side unset, which
  // counts as yes.
  struct Case {
    std::optional<bool> asked;
    std::optional<bool> model;
    const char* task_type;
    bool want;
  } cases[] = {
      {std::nullopt, std::nullopt, "zadavu_text", true},
      {false, std::nullopt, "zadavu_text", false},
      {std::nullopt, false, "zadavu_text_chat", false},
      {true, true, " zadavu_text", true},
      {true, true, "agent_text", false},
  };
  // The padded task type is trimmed and does stream. The last case allows streaming on both sides
  // but lacks the task type's prefix, so stream_text keeps its initial value.
  for (const Case& c : cases) {
    Input in = Request("text");
    in.text_options.stream = c.asked;
    // Without a model value the whole capability record is left out, so the unset cases cover a
    // missing record.
    if (c.model) {
      in.config.capability_config = modelcatalog::ModelCapabilityConfig{};
      in.config.capability_config->text = modelcatalog::TextCapabilityConfig{};
      in.config.capability_config->text->streaming = c.model;
    }
    ApplyZadavuTextStreaming(c.task_type, in);
    EXPECT_EQ(in.stream_text, c.want) << c.task_type;
  }
}

}  // namespace
}  // namespace zolvex::generation
