/*
 * Covers the video request path at two levels. The helpers that pick frame roles, the operation
 * and the options are called directly with hand-built inputs, mostly as tables of named cases. The
 * runner is then driven against a SQLite state and a scripted client that records what it is
 * handed. Its context carries a fixed task id and submission key, so two runs inside one test
 * count as the same submission. Refusals are matched by exact text, so rewording a message breaks
 * these tables.
 */
#include "providers/generation/managed/managed_video.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "providers/failure/errors.h"
#include "providers/generation/managed/managed_test_support.h"
#include "providers/generation/transport/http.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;
using modelcatalog::VideoCapabilityConfig;

// Fills only the id, which the frame node metadata names, and the url. A test that needs a
// data_url sets it afterwards.
Media Ref(std::string id, std::string url) {
  Media m;
  m.id = std::move(id);
  m.url = std::move(url);
  return m;
}

// "reference" is the plain role, meaning that no frame was named. Cases pass a frame role only to
// show how a named frame changes the outcome.
LocalMediaReference Local(std::string kind, std::string role = "reference") {
  LocalMediaReference r;
  r.reference.kind = std::move(kind);
  r.reference.role = std::move(role);
  return r;
}

std::vector<std::string> Roles(const std::vector<LocalMediaReference>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.reference.role);
  return out;
}

TEST(VideoIntentReferences, NamedFramesOrderAndRepeats) {
  LegacyVideoInput in;
  in.references = {
      {"a", "image", "https://h/a"}, {"b", "image", "https://h/b"}, {"v", "video", "https://h/v"}};
  // The padded " b " must still match id "b", and b is both start and end frame. The order lists v
  // twice and leaves out a.
  in.metadata = JsonMap(json::object{{"videoStartFrameNodeId", " b "},
                                     {"videoEndFrameNodeId", "b"},
                                     {"videoReferenceOrder", json::array{"v", "b", "v"}}});
  auto got = VideoIntentReferences(in);
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::pair<std::string, int>> seen;
  for (const auto& r : *got) seen.emplace_back(r.role, r.source_index);
  // v comes first and only once despite being listed twice. b yields one entry per frame role,
  // start before end, and the unlisted a follows as a plain reference. The second number stays the
  // position in in.references, so v keeps 2 although it is emitted first.
  const std::vector<std::pair<std::string, int>> want = {
      {"reference_video", 2}, {"first_frame", 1}, {"last_frame", 1}, {"reference_image", 0}};
  EXPECT_EQ(seen, want);

  // A frame must be an image of this request.
  in.metadata = JsonMap(json::object{{"videoEndFrameNodeId", "v"}});
  // The metadata was replaced as a whole, so the end frame alone causes this refusal: the id "v"
  // does exist, but it names a video.
  auto refused = VideoIntentReferences(in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "已选择的关键帧不在本次参考素材中");
}

// Audio beside an image does not prevent a default frame, while a video or an already named frame
// does. Three images exceed the limit of 2, and then all of them stay plain instead of the first
// two becoming frames.
TEST(ManagedVideoDefaultFrameRoles, OnlyPlainImagesWithinTheFrameLimit) {
  VideoCapabilityConfig two;
  two.references.max_images = 2;
  struct Case {
    const char* name;
    std::vector<LocalMediaReference> refs;
    // Null means that no capability is known for the model.
    const VideoCapabilityConfig* capability;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"two images", {Local("image"), Local("image")}, &two, {"first_frame", "last_frame"}},
      {"one image and audio",
       {Local("image"), Local("audio")},
       nullptr,
       {"first_frame", "reference"}},
      {"three images",
       {Local("image"), Local("image"), Local("image")},
       &two,
       {"reference", "reference", "reference"}},
      {"a video", {Local("image"), Local("video")}, nullptr, {"reference", "reference"}},
      {"a named frame",
       {Local("image"), Local("image", "last_frame")},
       nullptr,
       {"reference", "last_frame"}},
  };
  // Taken by value because the call rewrites the roles in place and the table is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    AssignManagedVideoDefaultFrameRoles(c.refs, c.capability);
    EXPECT_EQ(Roles(c.refs), c.want);
  }
}

// The same two plain images resolve differently: without a capability they are reference_to_video,
// while a model that offers image_to_video and takes two images gets that. A requested operation
// is kept unchecked without a capability but refused when the model's list lacks it.
TEST(ManagedVideoOperation, ResolvesAgainstTheCapability) {
  VideoCapabilityConfig frames;
  frames.operations = {"image_to_video", "text_to_video"};
  frames.references.max_images = 2;
  VideoCapabilityConfig text_only;
  text_only.operations = {"text_to_video"};
  VideoCapabilityConfig defaulted;
  // Only the default is set and the operations list stays empty, so the last case shows that a
  // default is used even without a list.
  defaulted.default_operation = "extend";
  struct Case {
    const char* name;
    std::vector<LocalMediaReference> refs;
    std::optional<VideoCapabilityConfig> capability;
    std::string requested;
    std::string want;  // or the error text
  };
  const Case cases[] = {
      {"no capability, two plain images",
       {Local("image"), Local("image")},
       std::nullopt,
       "",
       "reference_to_video"},
      {"no capability, a frame",
       {Local("image", "first_frame")},
       std::nullopt,
       "",
       "image_to_video"},
      {"no capability, nothing", {}, std::nullopt, "", "text_to_video"},
      {"no capability, requested is kept", {}, std::nullopt, "whatever", "whatever"},
      {"frames fit", {Local("image"), Local("image")}, frames, "", "image_to_video"},
      {"not offered", {}, text_only, "extend", "当前视频模型不支持该生成模式"},
      {"references nobody takes",
       {Local("video")},
       text_only,
       "",
       "当前视频模型不支持当前参考素材组合"},
      {"default operation", {}, defaulted, "", "extend"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Input in;
    in.video_capability = c.capability;
    // An empty request leaves the key out altogether, so the resolver sees no wish rather than an
    // empty one.
    if (!c.requested.empty()) {
      in.metadata = JsonMap(json::object{{"videoEditOperation", c.requested}});
    }
    auto got = ResolveManagedVideoOperation(c.refs, in);
    // Success and failure share one comparison, so a case that should be refused but succeeds
    // fails against the error text, and the other way round.
    EXPECT_EQ(got ? *got : got.error().Text(), c.want);
  }
}

// Inpainting a video changes both options, extending one changes only the ratio and keeps 5
// seconds. A draft render stays untouched even though the model is constrained and a first frame
// is present.
TEST(ManagedVideoTaskTypeConstraints, AdaptiveRatioAndSourceLength) {
  VideoCapabilityConfig constrained;
  constrained.task_type_constraints = true;
  struct Case {
    const char* name;
    const VideoCapabilityConfig* capability;
    std::string operation;
    std::vector<LocalMediaReference> refs;
    json::object want;
  };
  // Starting options of every case, and also the expected result where nothing may change.
  const json::object asked{{"seconds", 5}, {"aspect_ratio", "16:9"}};
  const Case cases[] = {
      {"inpaint of a video",
       &constrained,
       "inpaint",
       {Local("video")},
       {{"seconds", -1}, {"aspect_ratio", "adaptive"}}},
      {"extend of a video",
       &constrained,
       "extend",
       {Local("video")},
       {{"seconds", 5}, {"aspect_ratio", "adaptive"}}},
      {"a first frame",
       &constrained,
       "image_to_video",
       {Local("image", "first_frame")},
       {{"seconds", 5}, {"aspect_ratio", "adaptive"}}},
      {"draft render", &constrained, "draft_to_final", {Local("image", "first_frame")}, asked},
      {"unconstrained model", nullptr, "inpaint", {Local("video")}, asked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, since the call edits the options in place.
    json::object options = asked;
    ApplyManagedVideoTaskTypeConstraints(c.capability, c.operation, c.refs, options);
    EXPECT_EQ(options, c.want) << json::serialize(options);
  }
}

// Converts one input twice with only the capability version differing. The capability names a
// resolution and draft support but no aspect ratios and no audio, so those two are what the
// versioned conversion drops.
TEST(ManagedLegacyVideoInput, VersionedCapabilityDropsWhatTheModelLacks) {
  Input in;
  in.prompt = "  waves ";
  in.config.model = "m";
  in.config.size = "16:9";
  in.config.video_seconds = "5";
  in.config.vquality = "1080p";
  in.config.video_draft = "true";
  in.config.video_generate_audio = "yes";
  in.reference_images = {Ref("i1", "  "), Ref("i2", " https://h/i2 ")};
  // The first image has a blank url, so its inline data has to stand in for it.
  in.reference_images[0].data_url = "data:image/png;base64,AA==";
  in.reference_audios = {Ref("a1", "https://h/a1")};
  in.video_capability.emplace();
  in.video_capability->draft.supported = true;
  in.video_capability->resolutions = {"1080p"};

  LegacyVideoInput unversioned = ManagedLegacyVideoInput(in);
  EXPECT_EQ(unversioned.aspect_ratio, "16:9");
  EXPECT_EQ(unversioned.prompt, "waves");
  // A draft renders at 480p whatever the quality asks.
  EXPECT_EQ(unversioned.resolution, "480p");
  ASSERT_TRUE(unversioned.draft && *unversioned.draft);
  // Not a boolean word: the switch falls back to on.
  ASSERT_TRUE(unversioned.generate_audio && *unversioned.generate_audio);
  // Images come before audio, and the image with the blank url still holds its place at index 0.
  ASSERT_EQ(unversioned.references.size(), 3u);
  EXPECT_EQ(unversioned.references[0].url, "data:image/png;base64,AA==");
  EXPECT_EQ(unversioned.references[1].url, "https://h/i2");
  EXPECT_EQ(unversioned.references[2].kind, "audio");

  // From here the capability's gaps count: the ratio becomes empty and the audio switch is unset,
  // rather than false.
  in.config.video_capabilities_version = "v3";
  LegacyVideoInput versioned = ManagedLegacyVideoInput(in);
  EXPECT_EQ(versioned.aspect_ratio, "");
  EXPECT_FALSE(versioned.generate_audio.has_value());
}

// Counts capability applications and fixes the capability it applies.
class CountingConfig final : public ConfigPort {
 public:
  zolvex::Result<Config> Resolve(const Config& config) const override { return config; }
  // Records the mode as it stands at the time of the call, which lets a test see what the runner
  // filled in beforehand. emplace discards any capability the input already had.
  Status ApplyCapabilities(const Context&, Input& input) const override {
    ++applied;
    modes.push_back(input.mode);
    input.video_capability.emplace();
    input.video_capability->operations = {"text_to_video"};
    input.video_capability->default_operation = "text_to_video";
    return Ok();
  }
  Status SyncArkPrivateAssets(const Context&, std::string_view, Input&) const override {
    return Ok();
  }
  // Mutable because the port's methods are const. There is no lock, so the port is meant for use
  // from one thread.
  mutable int applied = 0;
  mutable std::vector<std::string> modes;
};

// Each test gets its own database and script, so record counts and captured requests start at
// zero.
class ManagedVideoRunnerTest : public ::testing::Test {
 protected:
  ManagedVideoRunnerTest()
      : state_(std::make_shared<SqliteMediaState>((dir_ / "state.db").string())),
        script_(std::make_shared<ClientScript>()) {}

  // Built anew for every run, so a config_ assigned inside a test is picked up. The constant "t1"
  // and "sub-1" are what make a second run a resume of the first.
  Context Call() {
    CallRuntime rt;
    rt.managed_media = state_;
    rt.config = config_;
    rt.call.task_id = "t1";
    Context ctx = WithSubmissionKey(WithRuntime(Context::Background(), rt), "sub-1");
    return WithMediaClientFactory(ctx, ScriptedClients(script_));
  }

  // The client is created from the same context that the run receives, because that context
  // carries the scripted client factory.
  zolvex::Result<JsonMap> Run(Input& in) {
    Context ctx = Call();
    return RunManagedVideoTask(ctx, NewManagedMediaClient(ctx, in.config), in);
  }

  static Input Base() {
    Input in;
    in.mode = "video";
    in.prompt = "a fox";
    in.config.credential_ref = "zolvex";
    in.config.model = "video-1";
    return in;
  }

  // Must stay declared before state_: members are built in declaration order and the database path
  // lies in this directory. Destruction runs in reverse, so the fixture lets go of the state
  // first.
  testing::TempDir dir_;
  std::shared_ptr<SqliteMediaState> state_;
  std::shared_ptr<ClientScript> script_;
  std::shared_ptr<CountingConfig> config_;  // no configuration port unless a test sets one
};

TEST_F(ManagedVideoRunnerTest, CapabilityIsAppliedOnlyBeforeTheFirstSend) {
  config_ = std::make_shared<CountingConfig>();
  Input in = Base();
  // Emptied so that the "video" recorded by the port can only have come from the runner.
  in.mode = "";
  auto first = Run(in);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(config_->applied, 1);
  EXPECT_EQ(config_->modes, (std::vector<std::string>{"video"}));
  // The runner worked on a copy.
  EXPECT_FALSE(in.video_capability.has_value());
  EXPECT_EQ(script_->requests.at(0).operation, "text_to_video");

  // The send is on record now: a second run resumes with what it has.
  in.metadata = JsonMap(json::object{{"videoEditOperation", "extend"}});
  // "extend" is not among the operations CountingConfig grants, so applying the capability again
  // would lead to a refusal. Success shows that the step was skipped.
  auto again = Run(in);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(config_->applied, 1);
  EXPECT_EQ(script_->requests.at(1).operation, "extend");
  // The client was handed two requests, but both runs carry the same submission key, so one record
  // remains.
  EXPECT_EQ(*state_->Count("t1"), 1);
}

TEST_F(ManagedVideoRunnerTest, HandsTheClientOneSubmission) {
  Input in = Base();
  in.config.system_prompt = " style ";
  in.config.video_seconds = "5";
  in.config.size = "9:16";
  in.config.vquality = "720";
  in.config.video_watermark = "TRUE";
  in.reference_images = {Ref("a", "https://h/a"), Ref("b", "https://h/b")};
  // Of the nested options only seed reaches the request and "other" is dropped. The start frame
  // names b, the second image, to show that a role does not depend on position.
  in.metadata = JsonMap(json::object{
      {"videoStartFrameNodeId", "b"},
      {"videoH3Options", {{"seed", 7}, {"other", 1}}},
      {"videoMiddleFrameTime", 2.5},
  });

  auto got = Run(in);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(script_->requests.size(), 1u);
  const MediaRequest& r = script_->requests[0];
  EXPECT_EQ(r.task_ref, "sub-1");
  EXPECT_EQ(r.media_type, "video");
  EXPECT_EQ(r.model, "video-1");
  EXPECT_EQ(r.operation, "image_to_video");
  EXPECT_EQ(r.prompt, "style\n\na fox");
  // Compares whole values, so key order is irrelevant but one extra option would fail. "720" has
  // become "720p" and "TRUE" a real boolean.
  EXPECT_EQ(json::value(*r.options.get()),
            json::parse(R"({"seconds":5,"resolution":"720p","aspect_ratio":"9:16",)"
                        R"("watermark":true,"seed":7,"middle_frame_time":2.5})"));
  // The named frame is sent with its role, the other image as a reference.
  ASSERT_EQ(script_->references[0].size(), 2u);
  // Naming b as first frame does not move it ahead of a: the references keep the input's order.
  EXPECT_EQ(script_->references[0][0].reference.url, "https://h/a");
  EXPECT_EQ(script_->references[0][0].reference.role, "reference");
  EXPECT_EQ(script_->references[0][1].reference.url, "https://h/b");
  EXPECT_EQ(script_->references[0][1].reference.role, "first_frame");
  EXPECT_EQ(*state_->Count("t1"), 1);
}

TEST_F(ManagedVideoRunnerTest, DraftRenderCarriesOnlyTheDraft) {
  Input in = Base();
  // Length, ratio, image and the base prompt are all set so that their absence from the request
  // below proves something.
  in.config.video_seconds = "5";
  in.config.size = "16:9";
  in.reference_images = {Ref("a", "https://h/a")};
  in.metadata = JsonMap(json::object{{"videoDraftTaskId", " draft-9 "}});
  auto got = Run(in);
  ASSERT_TRUE(got) << got.error().Text();
  const MediaRequest& r = script_->requests.at(0);
  EXPECT_EQ(r.operation, "draft_to_final");
  EXPECT_EQ(r.prompt, "");
  EXPECT_TRUE(script_->references[0].empty());
  EXPECT_EQ(json::value(*r.options.get()), json::parse(R"({"draft_task_id":"draft-9"})"));
}

TEST_F(ManagedVideoRunnerTest, RefusalsSendNothing) {
  VideoCapabilityConfig text_only;
  text_only.operations = {"text_to_video"};
  struct Case {
    const char* name;
    std::function<void(Input&)> set;
    std::string text;
  };
  // "5s" fails because the length must be a bare number. The last case names an id that exists,
  // but among the videos.
  const Case cases[] = {
      {"seconds with a unit", [](Input& in) { in.config.video_seconds = "5s"; }, "视频时长无效"},
      {"draft render the model lacks",
       [&](Input& in) {
         in.video_capability = text_only;
         in.metadata = JsonMap(json::object{{"videoDraftTaskId", "d1"}});
       },
       "当前视频模型不支持该生成模式"},
      {"frame outside the references",
       [](Input& in) {
         in.reference_videos = {Ref("v", "https://h/v")};
         in.metadata = JsonMap(json::object{{"videoStartFrameNodeId", "v"}});
       },
       "已选择的关键帧不在本次参考素材中"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a new input so that one case's settings do not leak into the next.
    Input in = Base();
    c.set(in);
    auto got = Run(in);
    ASSERT_FALSE(got);
    // The outer type tells the caller that nothing was sent, while the message for the user sits
    // in the cause.
    EXPECT_NE(got.error().As<failure::RequestPreparationError>(), nullptr);
    ASSERT_NE(got.error().Cause(), nullptr);
    EXPECT_EQ(got.error().Cause()->Text(), c.text);
  }
  // Checked after the loop because all cases share one script and one state, so a single stray
  // send would show here.
  EXPECT_TRUE(script_->requests.empty());
  EXPECT_EQ(*state_->Count("t1"), 0);
}

}  // namespace
}  // namespace zolvex::generation
