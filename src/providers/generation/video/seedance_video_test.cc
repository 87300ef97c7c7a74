/*
 * Checks the bodies, image ordering, media values and complete task runs of the two Seedance
 * runners, "/videos" and the agent plan. The body tests call the builders directly; the runner
 * tests drive whole tasks over loopback, with one server as the provider and another as storage. A
 * runner test scripts the provider's answers, builds an input, runs a task under Call(), then
 * reads the recorded requests back. Reset has to come before the input and the context are built,
 * because it replaces both the provider server and the store they point at. Bodies are compared as
 * serialized text, so a change in key order fails as surely as a changed value.
 */
#include "providers/generation/video/seedance_video.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <mutex>

#include "base/kernel/base64.h"
#include "base/kernel/files.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/media_fixtures.h"
#include "providers/failure/errors.h"
#include "providers/generation/delivery/video_test_support.h"
#include "providers/generation/transport/http.h"
#include "providers/generation/transport/loopback_test_support.h"
#include "providers/generation/transport/transport.h"
#include "providers/generation/video/seedance_agent_plan.h"
#include "providers/generation/video/video_runner.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

// The model name steers the rules, so the tests need all three. Without a capability a draft is
// sent on 2.5, for example, and start and end frames on the Ark interface turn into plain
// references on 2.0.
constexpr char kModel[] = "doubao-seedance-1-0-pro";
constexpr char kModel20[] = "doubao-seedance-2-0-pro";
constexpr char kModel25[] = "doubao-seedance-2-5-pro";

// Assigning the whole header list replaces whatever Text() put there, so the reply carries the
// JSON content type alone.
FakeResponse Reply(int status, const std::string& body) {
  FakeResponse r = FakeResponse::Text(status, body);
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

// A reply cut after a few bytes: the submission may have reached the
// provider.
FakeResponse LostReply(const std::string& body) {
  // The status stays 200, so a run that fails on this reply fails because the transfer broke off,
  // not because the provider refused the request.
  FakeResponse r = Reply(200, body);
  r.cut_after = 3;
  return r;
}

// Fills in only the id and the address. With data_url left unset, the address is the one source a
// media rule can use; the id is what the start and end frame settings are matched against.
Media Image(std::string id, std::string url) {
  Media m;
  m.id = std::move(id);
  m.url = std::move(url);
  return m;
}

// For media that no frame setting has to name, hence without an id.
Media Linked(std::string url) { return Image("", std::move(url)); }

// The smallest input that builds: no capability, ratio or duration is set, so a case that sets
// nothing else gets "adaptive", 5 seconds and generated audio. The prompt is padded on purpose;
// expected bodies hold "a cat on a roof", which shows that it is trimmed.
Input SeedanceInput(std::string model) {
  Input in;
  in.mode = "video";
  in.prompt = "  a cat on a roof  ";
  in.config.model = std::move(model);
  return in;
}

// Inserts the key or overwrites it and leaves the other keys alone, so one case can combine
// several settings.
void SetMetadata(Input& in, std::string_view key, json::value value) {
  in.metadata.Mutable()[key] = std::move(value);
}

// The bytes of a "lastFrame" entry; "" when it is not a PNG data URL.
std::string FrameBytes(const json::object& frame) {
  // The view points into `frame`, which must stay alive until the bytes are decoded; the returned
  // string is a copy of its own.
  std::string_view url = frame.at("dataUrl").as_string();
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  if (!url.starts_with(kPrefix)) return {};
  auto bytes = Base64DecodePadded(url.substr(kPrefix.size()));
  // Base64 that does not decode also gives "", so a broken frame shows up as a failed comparison
  // with the real picture instead of a read from an empty result.
  return bytes ? *bytes : "";
}

// Three images with ids "a", "b", "c".
void ThreeImages(Input& in) {
  // Replaces any images set before. The order a, b, c is the starting point from which the frame
  // settings move images to the front.
  in.reference_images = {Image("a", "https://cdn.example/a.png"),
                         Image("b", "https://cdn.example/b.png"),
                         Image("c", "https://cdn.example/c.png")};
}

TEST(SeedanceVideosBodyTest, BodiesFollowTheSeedanceRules) {
  struct Case {
    std::string name;
    std::function<void(Input&)> setup;
    std::string body;   // the exact JSON, keys in order; empty when it fails
    std::string error;  // the exact failure text
  };
  const std::vector<Case> cases = {
      {"draft continuation sends only model, resolution and draft id",
       [](Input& in) {
         // The id is trimmed to "draft-1" and the quality lowered to "1080p". Everything else set
         // here is dropped: ratio, eight seconds, images and video, and with them the prompt and
         // the audio flag that other bodies carry by default.
         SetMetadata(in, "videoDraftTaskId", " draft-1 ");
         in.config.vquality = "1080P";
         in.config.size = "16:9";
         in.config.video_seconds = "8";
         ThreeImages(in);
         in.reference_videos = {Linked("https://cdn.example/v.mp4")};
       },
       R"({"model":"doubao-seedance-1-0-pro","resolution":"1080p","draft_task_id":"draft-1"})", ""},
      {"unknown ratio and seconds fall back; audio on without a capability",
       [](Input& in) {
         // Values the rules do not know are replaced, not refused: "2:1" turns into "adaptive" and
         // "six" into 5, and the build still succeeds.
         in.config.size = "2:1";
         in.config.video_seconds = "six";
       },
       R"({"model":"doubao-seedance-1-0-pro","prompt":"a cat on a roof","aspect_ratio":"adaptive",)"
       R"("duration":5,"generate_audio":true})",
       ""},
      {"a capability without audio leaves the flag out; -1 is written",
       [](Input& in) {
         // An empty capability is not the same as none. Its mere presence turns the audio default
         // from true to unset, so the key disappears from the body.
         in.video_capability.emplace();
         in.config.size = "9:16";
         // The padding is trimmed before the number is read. The result -1 is written because only
         // a zero duration counts as unset.
         in.config.video_seconds = " -1 ";
       },
       R"({"model":"doubao-seedance-1-0-pro","prompt":"a cat on a roof","aspect_ratio":"9:16",)"
       R"("duration":-1})",
       ""},
      {"an explicit false is sent even when audio is supported",
       [](Input& in) {
         // The setting is read without regard to padding or case and wins over the capability.
         // False is a set value of the optional and is therefore written; only an unset flag is
         // left out.
         in.video_capability.emplace().generate_audio.supported = true;
         in.config.video_generate_audio = " FALSE ";
         in.config.video_seconds = "10";
       },
       R"({"model":"doubao-seedance-1-0-pro","prompt":"a cat on a roof","aspect_ratio":"adaptive",)"
       R"("duration":10,"generate_audio":false})",
       ""},
      {"two plain images on 2.5: lead image and reference, ratio adaptive",
       [](Input& in) {
         // The configured 16:9 does not survive: with these images the 2.5 rules send "adaptive".
         // Since no frame setting is present, the first image goes into image_url and the second
         // into reference_image_urls, while image_urls stays empty.
         in.config.model = kModel25;
         in.config.size = "16:9";
         in.reference_images = {Linked("https://cdn.example/1.png"),
                                Linked("https://cdn.example/2.png")};
       },
       R"({"model":"doubao-seedance-2-5-pro","prompt":"a cat on a roof","aspect_ratio":"adaptive",)"
       R"("duration":5,"generate_audio":true,"image_url":"https://cdn.example/1.png",)"
       R"("reference_image_urls":["https://cdn.example/2.png"]})",
       ""},
      {"inpaint with a video on 2.5 is an edit of open length",
       [](Input& in) {
         // The operation overrides both settings made here: 16:9 becomes "adaptive" and 5 seconds
         // become -1. "inpaint" itself never reaches the provider; it is sent as the task type
         // "edit".
         in.config.model = kModel25;
         in.config.size = "16:9";
         in.config.video_seconds = "5";
         SetMetadata(in, "videoEditOperation", "inpaint");
         in.reference_videos = {Linked("asset://asset-77")};
       },
       R"({"omni_reference_task_type":"edit","model":"doubao-seedance-2-5-pro",)"
       R"("prompt":"a cat on a roof","aspect_ratio":"adaptive","duration":-1,)"
       R"("generate_audio":true,"reference_videos":["asset://asset-77"]})",
       ""},
      {"reference to video on 2.5 sends every image as a reference",
       [](Input& in) {
         // This operation switches the frame settings off: "b" is named as the start frame, yet
         // the images go out as a, b, c and no lead image is picked. Unlike the edit above, it
         // keeps the configured ratio.
         in.config.model = kModel25;
         in.config.size = "4:3";
         SetMetadata(in, "videoEditOperation", "reference_to_video");
         SetMetadata(in, "videoStartFrameNodeId", "b");
         ThreeImages(in);
       },
       R"({"omni_reference_task_type":"reference","model":"doubao-seedance-2-5-pro",)"
       R"("prompt":"a cat on a roof","aspect_ratio":"4:3","duration":5,"generate_audio":true,)"
       R"("reference_image_urls":["https://cdn.example/a.png","https://cdn.example/b.png",)"
       R"("https://cdn.example/c.png"]})",
       ""},
      {"the start frame goes first",
       [](Input& in) {
         // The padded id still matches image "b", giving the order b, a, c. A configured frame
         // also changes the field: the images travel in image_urls rather than in image_url plus
         // references.
         SetMetadata(in, "videoStartFrameNodeId", " b ");
         ThreeImages(in);
         // Audio next to images needs no capability, unlike audio alone. The data URL sits in the
         // address field here, and that is accepted as well.
         in.reference_audios = {Image("", "data:audio/mpeg;base64,AAAA")};
       },
       R"({"model":"doubao-seedance-1-0-pro","prompt":"a cat on a roof","aspect_ratio":"adaptive",)"
       R"("duration":5,"generate_audio":true,"image_urls":["https://cdn.example/b.png",)"
       R"("https://cdn.example/a.png","https://cdn.example/c.png"],)"
       R"("reference_audios":["data:audio/mpeg;base64,AAAA"]})",
       ""},
      {"a draft on 2.5 without a capability, and the last frame when it is returned",
       [](Input& in) {
         // Two switches with different outcomes: the draft is sent because a 2.5 model without a
         // capability allows it, but the last frame is not, since that needs a capability that
         // returns one. The empty prompt simply loses its key.
         in.config.model = kModel25;
         in.config.video_draft = "True";
         in.config.video_return_last_frame = "true";
         in.prompt = "";
       },
       R"({"model":"doubao-seedance-2-5-pro","aspect_ratio":"adaptive","duration":5,)"
       R"("generate_audio":true,"draft":true})",
       ""},
      {"the last frame with a capability that returns one",
       [](Input& in) {
         // The mirror of the case before: the capability returns last frames but does not allow
         // drafts, so video_draft is dropped. The last frame is asked for through a boolean in the
         // metadata here, not through the config text.
         auto& cap = in.video_capability.emplace();
         cap.return_last_frame.supported = true;
         in.config.video_draft = "true";
         SetMetadata(in, "returnLastFrame", true);
       },
       R"({"model":"doubao-seedance-1-0-pro","prompt":"a cat on a roof","aspect_ratio":"adaptive",)"
       R"("duration":5,"return_last_frame":true})",
       ""},
      {"audio alone where the capability takes it",
       [](Input& in) {
         // The operation is recognised despite its padding and capitals. The audio flag is missing
         // from the body because this capability does not support generated audio.
         in.video_capability.emplace().operations = {" Audio_To_Video "};
         in.reference_audios = {Linked("https://cdn.example/a.mp3")};
       },
       R"({"model":"doubao-seedance-1-0-pro","prompt":"a cat on a roof","aspect_ratio":"adaptive",)"
       R"("duration":5,"reference_audios":["https://cdn.example/a.mp3"]})",
       ""},
      {"audio alone without the operation",
       [](Input& in) { in.reference_audios = {Linked("https://cdn.example/a.mp3")}; }, "",
       "当前视频模型不支持只用音频生成视频，请同时添加参考图片或参考视频"},
      {"a start frame that is not among the images",
       [](Input& in) {
         // An id that matches no image fails the whole build instead of falling back to the plain
         // image order. Start and end frame each have their own message, so the user can tell
         // which setting to change.
         SetMetadata(in, "videoStartFrameNodeId", "zz");
         ThreeImages(in);
       },
       "", "已配置的首帧参考图未包含在视频请求中"},
      {"an end frame that is not among the images",
       [](Input& in) {
         SetMetadata(in, "videoEndFrameNodeId", "zz");
         ThreeImages(in);
       },
       "", "已配置的尾帧参考图未包含在视频请求中"},
      {"a video held only locally",
       [](Input& in) {
         // Neither the site path nor the storage key is something the provider could load, and
         // there is no data URL to send in their place, so the build fails.
         Media local = Image("v1", "/files/u/clip.mp4");
         local.storage_key = "resource:v1";
         in.reference_videos = {local};
       },
       "", "Seedance /videos 参考素材需要公网 URL、asset:// 素材 ID 或 data URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Input in = SeedanceInput(kModel);
    // Each case edits a fresh input, so no setting carries over from one case to the next.
    c.setup(in);
    auto body = SeedanceVideosRequestBody(in);
    if (c.body.empty()) {
      // ASSERT leaves the whole test, so the cases after the first wrong outcome are not run. It
      // also has to come before error() is read.
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(body) << body.error().Text();
    // A Boost.JSON object serializes its keys in the order they were inserted, which is what lets
    // a plain text comparison check the provider's key order.
    EXPECT_EQ(json::serialize(body->ToJson()), c.body);
  }
}

// Passes the values "A", "B", "C" apart from the images "a", "b", "c", which shows that ids are
// looked up in the input while the result is taken from the value at the same position.
TEST(SeedanceVideosBodyTest, FrameOrderPutsStartThenEndThenTheRest) {
  struct Case {
    std::string start, end, operation;
    std::vector<std::string> order;
  };
  // For "c"/"a", C leads as start, A follows as end and B is what remains. An end frame without a
  // start frame moves to the very front. One image named for both frames appears twice, so the
  // result can be longer than the input: "b"/"b" gives four values from three.
  for (const Case& c : std::vector<Case>{{"b", "", "", {"B", "A", "C"}},
                                         {"", "a", "", {"A", "B", "C"}},
                                         {"c", "a", "", {"C", "A", "B"}},
                                         {"b", "b", "", {"B", "B", "A", "C"}},
                                         {"", "", "", {}},
                                         {"b", "c", "reference_to_video", {}}}) {
    SCOPED_TRACE(c.start + "/" + c.end + "/" + c.operation);
    Input in = SeedanceInput(kModel);
    ThreeImages(in);
    // An empty name in the table means that the key is absent, not that it is present with an
    // empty text.
    if (!c.start.empty()) SetMetadata(in, "videoStartFrameNodeId", json::string(c.start));
    if (!c.end.empty()) SetMetadata(in, "videoEndFrameNodeId", json::string(c.end));
    if (!c.operation.empty()) SetMetadata(in, "videoEditOperation", json::string(c.operation));
    auto order = VideoFrameImageURLs({"A", "B", "C"}, in);
    ASSERT_TRUE(order) << order.error().Text();
    EXPECT_EQ(*order, c.order);
  }
}

// Roles depend on the mix of media, not on each image alone: exactly two images are read as first
// and last frame, a third turns all but the first into references, and a video turns every image
// into a reference.
TEST(SeedanceVideosBodyTest, ImageRolesOnSeedance25) {
  struct Case {
    std::string name;
    int images;
    bool video;
    std::vector<std::string> roles;
    // Two nodes may show the same picture. Both addresses end in "0.png" while the ids stay n0 and
    // n1, so roles found by address would give both nodes the same one; they must still come out
    // as first and last frame.
    bool one_picture = false;  // every node shows the same address
  };
  for (const Case& c : std::vector<Case>{
           {"two images", 2, false, {"first_frame", "last_frame"}},
           {"three images", 3, false, {"first_frame", "reference_image", "reference_image"}},
           {"two images and a video", 2, true, {"reference_image", "reference_image"}},
           {"one picture on two nodes", 2, false, {"first_frame", "last_frame"}, true},
       }) {
    SCOPED_TRACE(c.name);
    Input in = SeedanceInput(kModel25);
    for (int i = 0; i < c.images; ++i) {
      std::string name = c.one_picture ? "0" : std::to_string(i);
      in.reference_images.push_back(
          Image("n" + std::to_string(i), "https://cdn.example/" + name + ".png"));
    }
    if (c.video) in.reference_videos = {Linked("https://cdn.example/v.mp4")};
    protocol::GenerationRequest options = SeedanceTaskOptions(in);
    std::vector<std::string> roles;
    for (const protocol::MediaReference& ref : options.images) roles.push_back(ref.role);
    EXPECT_EQ(roles, c.roles);
    EXPECT_EQ(options.videos.size(), c.video ? 1u : 0u);
  }
}

// The two runners rank the same sources differently. When a media has both, "/videos" takes the
// data URL and the Ark rule takes the public address; when only one can be used, both take that
// one.
TEST(SeedanceVideosBodyTest, MediaValuesOfBothRunners) {
  struct Case {
    std::string name;
    Media media;
    std::string videos;  // SeedanceVideosMediaURL, "" when refused
    std::string ark;     // MediaReferenceURL, "" when refused
  };
  // The address is padded to show that it is trimmed before it is returned.
  Media both = Linked(" https://cdn.example/a.mp4 ");
  both.data_url = "data:video/mp4;base64,AAAA";
  Media inline_only = Linked("/files/u/a.mp4");
  inline_only.data_url = "data:video/mp4;base64,BBBB";
  for (const Case& c : std::vector<Case>{
           {"data URL and public link", both, "data:video/mp4;base64,AAAA",
            "https://cdn.example/a.mp4"},
           {"a local file with its data URL", inline_only, "data:video/mp4;base64,BBBB",
            "data:video/mp4;base64,BBBB"},
           {"an asset", Linked("asset://asset-1"), "asset://asset-1", "asset://asset-1"},
           {"upper-case scheme", Linked("HTTPS://cdn.example/b.mp4"), "HTTPS://cdn.example/b.mp4",
            "HTTPS://cdn.example/b.mp4"},
           {"a local file alone", Linked("/files/u/a.mp4"), "", ""},
       }) {
    SCOPED_TRACE(c.name);
    auto videos = SeedanceVideosMediaURL(c.media);
    auto ark = MediaReferenceURL(c.media);
    EXPECT_EQ(videos ? *videos : "", c.videos);
    EXPECT_EQ(ark ? *ark : "", c.ark);
    // This text lacks the "Seedance /videos" opening that the other rule puts before the same
    // advice.
    if (!ark) {
      EXPECT_EQ(ark.error().Text(), "参考素材需要公网 URL、asset:// 素材 ID 或 data URL");
    }
  }
}

// Provider V and storage S on loopback; results go to the asset Service on
// a real SQLite file; waits are recorded instead of slept.
class SeedanceRunnerTest : public asset::ServiceTest {
 public:
  // The base set-up runs first because the store is built on service_ and the fixture files are
  // written below dir_.
  void SetUp() override {
    ServiceTest::SetUp();
    network_ = LoopbackNetwork(&own_ports_);
    store_ = std::make_shared<VideoStoreResources>(service_.get());
    const std::string clip_path = (dir_ / "clip.mp4").string();
    // The fixture helpers answer with a text that is empty on success, so a failed encode prints
    // its reason. ASSERT then stops the set-up before a missing file is read.
    ASSERT_EQ(testing::MakeVideoFixture(clip_path, 1.0, 320, 240, 25, "libx264", false), "");
    clip_ = *ReadFile(clip_path);
    const std::string frame_path = (dir_ / "last.png").string();
    ASSERT_EQ(testing::RunFFmpegForFixture(
                  {"-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1", frame_path}),
              "");
    frame_ = *ReadFile(frame_path);
    // Handlers are registered for the bare path, yet they also serve "/clip.mp4?sig=…", so tests
    // can hand out signed-looking addresses. The lambda reads clip_ through `this` at request
    // time.
    storage_.Handle("/clip.mp4",
                    [this](const FakeRequest& r) { return RangedVideo(r, clip_, "\"clip\""); });
    storage_.Handle("/last.png", [this](const FakeRequest&) {
      FakeResponse r = FakeResponse::Text(200, frame_);
      r.headers = {{"Content-Type", "image/png"}};
      return r;
    });
    policy_ = DefaultVideoPollPolicy();
    policy_.sleep = [this](const Context&, Duration) {
      ++waits_;
      return Status();
    };
  }

  // The base URL has no path, and the requests still arrive at "/v1/videos": the runner adds the
  // "/v1" itself.
  Input VideosInput(std::string model = kModel) {
    Input in = SeedanceInput(std::move(model));
    in.config.base_url = "http://" + provider_->HostPort();
    in.config.api_key = "sk-seed";
    return in;
  }
  Input PlanInput(std::string model = kModel25, std::string interface_type = "") {
    Input in = VideosInput(std::move(model));
    // The plan path already carries its version, and nothing is put in front of it: submissions
    // arrive at "/api/plan/v3/contents/generations/tasks".
    in.config.base_url += "/api/plan/v3";
    in.config.interface_type = std::move(interface_type);
    return in;
  }

  // A non-empty `resumed` stands for a job submitted earlier, which the runner polls without a new
  // POST. The context takes store_ as it is now, so call this after Reset or results land in the
  // old store.
  Context Call(std::string resumed = "") {
    CallRuntime rt;
    rt.resources = store_;
    rt.call.user_id = "u";
    rt.call.task_id = "t1";
    rt.call.provider_request_id = std::move(resumed);
    Context ctx = WithRuntime(Context::Background(), rt);
    // The transport gets plain pointers to the fixture's network and clock, so the context must
    // not outlive the fixture.
    return WithProviderTransportEnv(ctx, {.network = network_.get(), .clock = &clock_});
  }

  // The provider answers POSTs to `submit` with `submitted`, then the
  // status replies in turn, the last one repeated.
  void Script(const std::string& submit, std::string submitted,
              std::vector<FakeResponse> statuses) {
    // The submit path answers in full each time it is asked, so a repeated submission would
    // succeed; it is the count of POSTs in the checks that reveals it.
    provider_->Handle(submit, [submitted](const FakeRequest&) { return Reply(200, submitted); });
    // The counter is shared because a handler may be copied and an atomic cannot be; all copies
    // must advance the same position. It is atomic since requests are served outside the test's
    // own thread.
    auto next = std::make_shared<std::atomic<size_t>>(0);
    // The default handler answers every path without a handler of its own, not just status polls.
    // A test that wants a special reply for "/content" has to register that path, or it gets a
    // status reply.
    provider_->SetDefault([statuses = std::move(statuses), next](const FakeRequest&) {
      // An empty list is for cases that should end before polling. The check also keeps size() - 1
      // below from wrapping around to a huge index.
      if (statuses.empty()) return Reply(500, "{}");
      // With three replies, the calls 0, 1, 2, 3 pick the entries 0, 1, 2, 2.
      return statuses[std::min(next->fetch_add(1), statuses.size() - 1)];
    });
  }

  // Looks at the current provider only: requests made before the last Reset are gone, and
  // downloads from storage_ are not included.
  std::vector<FakeRequest> Sent(std::string_view method) {
    std::vector<FakeRequest> out;
    for (const FakeRequest& r : provider_->Requests())
      if (r.method == method) out.push_back(r);
    return out;
  }
  json::object PostedBody() {
    auto posts = Sent("POST");
    // EXPECT instead of ASSERT because ASSERT cannot be used in a function that returns a value;
    // the empty case therefore needs its own exit before posts[0] is read.
    EXPECT_EQ(posts.size(), 1u);
    if (posts.empty()) return {};
    return json::parse(posts[0].body).as_object();
  }

  // `message` is exact, or the beginning when it ends in "：". Nothing is
  // stored after a failure.
  void ExpectFailed(const zolvex::Result<JsonMap>& out, const std::string& message, size_t posts,
                    bool submission_unknown) {
    // Leaves only this helper, not the test that called it, so a caller that reads the error
    // afterwards has to check `out` once more.
    ASSERT_FALSE(out);
    const std::string text = out.error().Text();
    if (message.ends_with("：")) {
      EXPECT_TRUE(text.starts_with(message)) << text;
    } else {
      EXPECT_EQ(text, message);
    }
    EXPECT_EQ(Sent("POST").size(), posts);
    // Checked in both directions: a lost submission must carry this error type, and an ordinary
    // job failure must not, or a job known to have ended would be reported as unconfirmed.
    EXPECT_EQ(out.error().As<failure::SubmissionUnknownError>() != nullptr, submission_unknown);
    EXPECT_TRUE(store_->stored().empty());
  }

  // Drops handlers, recorded requests and stored results together. The new server may listen on
  // another port, so an input built earlier still points at the old address and has to be built
  // again.
  void Reset() {
    provider_ = std::make_unique<FakeHttpServer>();
    store_ = std::make_shared<VideoStoreResources>(service_.get());
  }

  // Declared before network_, which is built with its address: members are destroyed in reverse
  // order, so the network goes first.
  outbound::OwnPorts own_ports_;
  std::unique_ptr<outbound::Network> network_;
  std::shared_ptr<VideoStoreResources> store_;
  std::string clip_;
  std::string frame_;
  VideoPollPolicy policy_;
  std::atomic<int> waits_ = 0;
  std::unique_ptr<FakeHttpServer> provider_ = std::make_unique<FakeHttpServer>();
  // Declared after clip_ and frame_, so it is destroyed before the strings its handlers read.
  FakeHttpServer storage_;
};

TEST_F(SeedanceRunnerTest, VideosTaskEndsAsAStoredVideoWithItsLastFrame) {
  // The id comes nested as data.task_id with padding and is polled as "sd_1". The first status
  // keeps the job open and the second ends it, which is why exactly two GETs are expected below.
  Script(
      "/v1/videos", R"({"data":{"task_id":" sd_1 "}})",
      {Reply(200, R"({"id":"sd_1","status":"running"})"),
       Reply(200, R"({"id":"sd_1","status":"succeeded","video_url":")" +
                      storage_.URL("/clip.mp4?sig=s3cr3t") + R"(","content":{"last_frame_url":")" +
                      storage_.URL("/last.png") + R"("}})")});
  Input in = VideosInput();
  in.config.size = "16:9";
  auto out = RunSeedanceVideosTask(Call(), in, policy_);
  ASSERT_TRUE(out) << out.error().Text();
  const json::object& video = out->get()->at("video").as_object();
  EXPECT_EQ(out->get()->at("mode").as_string(), "video");
  EXPECT_EQ(video.at("storageKey").as_string(),
            "resource:" + std::string(video.at("resourceId").as_string()));
  EXPECT_EQ(StoredVideoBytes(*service_, "u", video), clip_);
  // The last frame is not a stored resource like the video; it comes back inline as a data URL.
  const json::object& frame = video.at("lastFrame").as_object();
  EXPECT_EQ(frame.at("mimeType").as_string(), "image/png");
  EXPECT_EQ(FrameBytes(frame), frame_);

  json::object body = PostedBody();
  EXPECT_EQ(json::serialize(body),
            R"({"model":"doubao-seedance-1-0-pro","prompt":"a cat on a roof",)"
            R"("aspect_ratio":"16:9","duration":5,"generate_audio":true})");
  EXPECT_EQ(Sent("POST")[0].Header("Authorization"), "Bearer sk-seed");
  auto gets = Sent("GET");
  ASSERT_EQ(gets.size(), 2u);
  for (const FakeRequest& r : gets) EXPECT_EQ(r.target, "/v1/videos/sd_1");
  // The API key is meant for the provider alone. The download addresses come from its answer and
  // may name any host, so those requests must go out without it.
  for (const FakeRequest& r : storage_.Requests()) EXPECT_FALSE(r.HasHeader("Authorization"));
}

TEST_F(SeedanceRunnerTest, VideosSuccessWithoutLinkFetchesTheContentAddress) {
  // The slash in the id has to be escaped as %2F. Left as it is, "sd/2" would become two path
  // segments and both the poll and the download would ask for another address.
  provider_->Handle("/v1/videos/sd%2F2/content",
                    [this](const FakeRequest& r) { return RangedVideo(r, clip_, "\"c\""); });
  // The success reply names no address at all, which sends the runner to the job's "/content"
  // path. "done" counts as success on this interface, unlike on the plan one.
  Script("/v1/videos", R"({"id":"sd/2"})",
         {Reply(200, R"({"id":"sd/2","status":"done","metadata":{"note":"no link"}})")});
  Input in = VideosInput();
  auto out = RunSeedanceVideosTask(Call(), in, policy_);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(StoredVideoBytes(*service_, "u", out->get()->at("video").as_object()), clip_);
  EXPECT_FALSE(out->get()->at("video").as_object().contains("lastFrame"));
  EXPECT_EQ(Sent("GET")[0].target, "/v1/videos/sd%2F2");

  // A content address that fails says so.
  Reset();
  // The failure needs a handler of its own; otherwise the scripted status reply would answer the
  // download with a 200.
  provider_->Handle("/v1/videos/sd_3/content",
                    [](const FakeRequest&) { return FakeResponse::Text(404, "gone"); });
  Script("/v1/videos", R"({"id":"sd_3"})", {Reply(200, R"({"id":"sd_3","status":"completed"})")});
  in = VideosInput();
  auto failed = RunSeedanceVideosTask(Call(), in, policy_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("视频任务成功但未返回视频 URL，备用内容下载失败："))
      << failed.error().Text();
  EXPECT_TRUE(store_->stored().empty());
}

TEST_F(SeedanceRunnerTest, VideosSubmissionAndJobFailures) {
  struct Case {
    std::string name;
    std::function<void(SeedanceRunnerTest&)> setup;
    std::string message;  // exact, or the beginning when it ends in "："
    size_t posts;
    bool submission_unknown;
  };
  // Every job built here is accepted as "sd_1" and differs in how it ends. The error text takes
  // the best detail on offer: an error object cut down to code and message, so "param" disappears;
  // else the bare error_code; else a built "task_failed" object naming the task.
  const auto task = [](std::string status_reply) {
    return [status_reply](SeedanceRunnerTest& t) {
      t.Script("/v1/videos", R"({"id":"sd_1"})", {Reply(200, status_reply)});
    };
  };
  // An accepted submission with an unusable id counts as unconfirmed, because a paid job may be
  // running that can no longer be polled. The id ".." is treated as no id: placed in the poll path
  // it would name the parent instead of a job.
  const std::vector<Case> cases = {
      {"reply lost after the send",
       [](SeedanceRunnerTest& t) {
         // Uses its own handler because Script would send the submit answer in full.
         t.provider_->Handle("/v1/videos",
                             [](const FakeRequest&) { return LostReply(R"({"id":"sd_1"})"); });
       },
       "提交结果尚未确认：", 1, true},
      {"numeric id without task_id",
       [](SeedanceRunnerTest& t) { t.Script("/v1/videos", R"({"id":42})", {}); },
       "提交结果尚未确认：视频接口任务 ID 无效：", 1, true},
      {"an id naming no path segment",
       [](SeedanceRunnerTest& t) { t.Script("/v1/videos", R"({"data":{"id":".."}})", {}); },
       "提交结果尚未确认：视频接口没有返回任务 ID", 1, true},
      {"coded provider error",
       task(R"({"id":"sd_1","status":"failed","error":{"code":"OutputBlocked","message":"m",)"
            R"("param":"x"}})"),
       R"({"error":{"code":"OutputBlocked","message":"m"}})", 1, false},
      {"top-level error code", task(R"({"id":"sd_1","status":"expired","error_code":"E42"})"),
       "E42", 1, false},
      {"no provider detail", task(R"({"id":"sd_1","status":"cancelled"})"),
       R"({"error":{"code":"task_failed","message":"视频生成失败","task_id":"sd_1"}})", 1, false},
      {"canceled with one l is final", task(R"({"id":"sd_1","status":"Canceled"})"),
       R"({"error":{"code":"task_failed","message":"视频生成失败","task_id":"sd_1"}})", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    c.setup(*this);
    Input in = VideosInput();
    auto out = RunSeedanceVideosTask(Call(), in, policy_);
    ExpectFailed(out, c.message, c.posts, c.submission_unknown);
    // A status word that ended the job says so; a lost or unusable create
    // names no ended job.
    const auto* ended = out ? nullptr : out.error().As<failure::ProviderTaskEndedError>();
    // Exactly one of the two holds in every case: either the submission is unconfirmed, or the job
    // is known to have ended and its id is reported.
    EXPECT_EQ(ended != nullptr, !c.submission_unknown);
    if (ended != nullptr) {
      EXPECT_EQ(ended->task_id, "sd_1");
    }
  }
}

TEST_F(SeedanceRunnerTest, ResumedVideosTaskPollsItsRecordedId) {
  // The submit path is scripted with another id on purpose. If the runner submitted again, a POST
  // would be recorded and the poll would ask for "other" instead of "sd_9".
  Script("/v1/videos", R"({"id":"other"})",
         {Reply(200, R"({"id":"sd_9","status":"succeeded","video_url":")" +
                         storage_.URL("/clip.mp4") + R"("})")});
  Input in = VideosInput();
  auto out = RunSeedanceVideosTask(Call("sd_9"), in, policy_);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(Sent("POST").empty());
  EXPECT_EQ(Sent("GET")[0].target, "/v1/videos/sd_9");
}

TEST_F(SeedanceRunnerTest, AgentPlanTaskEndsAsAStoredVideo) {
  Script("/api/plan/v3/contents/generations/tasks", R"({"data":{"id":" cgt-1 "}})",
         {Reply(200, R"({"id":"cgt-1","status":"running"})"),
          Reply(200, R"({"id":"cgt-1","status":"completed"})"),
          Reply(200, R"({"id":"cgt-1","status":"done"})"),
          Reply(200, R"({"id":"cgt-1","status":"SUCCEEDED ","content":{"video_url":")" +
                         storage_.URL("/clip.mp4?sig=abc") + R"(","last_frame_url":")" +
                         storage_.URL("/last.png") + R"("}})")});
  // Status words are trimmed and compared without case, so "SUCCEEDED " ends the job. The id is
  // read from data.id here and loses its padding too.
  Input in = PlanInput(kModel);
  in.config.size = "21:9";
  // Sent as "resolution" in lower case. The plan body carries a resolution for ordinary jobs,
  // while "/videos" writes one for a draft continuation only.
  in.config.vquality = "1080P";
  in.config.video_seconds = "7";
  in.reference_images = {Image("a", "https://cdn.example/a.png")};
  Media clip = Linked("/files/u/ref.mp4");
  // The provider cannot reach a "/files" path, so the data URL is what goes into the body.
  clip.data_url = "data:video/mp4;base64,AAAA";
  in.reference_videos = {clip};
  in.reference_audios = {Linked("asset://voice-1")};
  auto out = RunSeedanceAgentPlanVideoTask(Call(), in, policy_);
  ASSERT_TRUE(out) << out.error().Text();
  const json::object& video = out->get()->at("video").as_object();
  EXPECT_EQ(StoredVideoBytes(*service_, "u", video), clip_);
  EXPECT_EQ(FrameBytes(video.at("lastFrame").as_object()), frame_);

  EXPECT_EQ(json::serialize(PostedBody()),
            R"({"model":"doubao-seedance-1-0-pro","content":[)"
            R"({"type":"text","text":"a cat on a roof"},)"
            R"({"type":"image_url","image_url":{"url":"https://cdn.example/a.png"},)"
            R"("role":"reference_image"},)"
            R"({"type":"video_url","video_url":{"url":"data:video/mp4;base64,AAAA"},)"
            R"("role":"reference_video"},)"
            R"({"type":"audio_url","audio_url":{"url":"asset://voice-1"},)"
            R"("role":"reference_audio"}],)"
            R"("ratio":"21:9","resolution":"1080p","duration":7,"generate_audio":true,)"
            R"("watermark":false})");
  // "completed" and "done" are not this provider's success: it polls on.
  auto gets = Sent("GET");
  ASSERT_EQ(gets.size(), 4u);
  for (const FakeRequest& r : gets) {
    EXPECT_EQ(r.target, "/api/plan/v3/contents/generations/tasks/cgt-1");
  }
}

TEST_F(SeedanceRunnerTest, AgentPlanBodies) {
  struct Case {
    std::string name;
    std::string model;
    std::string interface_type;
    std::function<void(Input&)> setup;
    std::string body;
  };
  // Start and end frames on a Seedance 2.0 model, and the body they make.
  const auto frames = [](Input& in) {
    // Without a prompt the content list has no text item, so the frames are its only entries.
    in.prompt = "";
    in.reference_images = {Image("s", "https://cdn.example/s.png"),
                           Image("e", "https://cdn.example/e.png")};
    SetMetadata(in, "videoStartFrameNodeId", "s");
    SetMetadata(in, "videoEndFrameNodeId", "e");
  };
  // The two frame cases share every field but the roles, which pins the difference on the
  // interface type alone. The body also shows the defaults without a capability: 720p, 5 seconds,
  // and a watermark of false that is written rather than left out.
  const auto frames_body = [](std::string_view first, std::string_view last) {
    return R"({"model":"doubao-seedance-2-0-pro","content":[)"
           R"({"type":"image_url","image_url":{"url":"https://cdn.example/s.png"},"role":")" +
           std::string(first) +
           R"("},{"type":"image_url","image_url":{"url":"https://cdn.example/e.png"},"role":")" +
           std::string(last) +
           R"("}],"ratio":"adaptive","resolution":"720p","duration":5,"generate_audio":true,)"
           R"("watermark":false})";
  };
  const std::vector<Case> cases = {
      {"a draft on 2.5 without a capability asks for 480p", kModel25, "",
       [](Input& in) {
         // The draft overrides the configured quality: 1080p is set below, yet 480p is what is
         // sent.
         in.config.video_draft = "true";
         in.config.vquality = "1080p";
         in.prompt = "go";
       },
       R"({"model":"doubao-seedance-2-5-pro","content":[{"type":"text","text":"go"}],)"
       R"("ratio":"adaptive","resolution":"480p","duration":5,"generate_audio":true,)"
       R"("watermark":false,"draft":true})"},
      {"frames on the Ark interface before 2.5 are references", kModel20, "volcengine-ark-video",
       frames, frames_body("reference_image", "reference_image")},
      {"frames elsewhere keep their roles", kModel20, "", frames,
       frames_body("first_frame", "last_frame")},
      {"a draft continuation keeps resolution, watermark and last frame", kModel25,
       "volcengine-ark-agent-plan-video",
       [](Input& in) {
         // The draft id replaces the whole content list, so prompt and image are dropped, and
         // ratio, duration, audio and the draft switch go as well, although they are set or
         // supported. The quality is not configured, hence 720p.
         SetMetadata(in, "videoDraftTaskId", "cgt-draft");
         auto& cap = in.video_capability.emplace();
         cap.watermark.supported = true;
         cap.generate_audio.supported = true;
         cap.return_last_frame.supported = true;
         cap.draft.supported = true;
         in.config.video_watermark = "TRUE";
         in.config.video_return_last_frame = "true";
         in.config.video_draft = "true";
         in.config.video_seconds = "-1";
         in.config.size = "16:9";
         in.reference_images = {Image("s", "https://cdn.example/s.png")};
       },
       R"({"model":"doubao-seedance-2-5-pro","content":[)"
       R"({"type":"draft_task","draft_task":{"id":"cgt-draft"}}],)"
       R"("resolution":"720p","watermark":true,"return_last_frame":true})"},
      {"2.5 with an extended video and a capability without switches", kModel25, "",
       [](Input& in) {
         // An empty capability removes both the audio flag and the watermark, where no capability
         // at all would write them. Extending also replaces 1:1 by "adaptive" but keeps 5 seconds,
         // unlike an edit, which sends -1. The video makes both images references.
         in.video_capability.emplace();
         SetMetadata(in, "videoEditOperation", "extend");
         in.config.size = "1:1";
         in.reference_images = {Image("a", "https://cdn.example/a.png"),
                                Image("b", "https://cdn.example/b.png")};
         in.reference_videos = {Linked("asset://clip-1")};
       },
       R"({"omni_reference_task_type":"extend","model":"doubao-seedance-2-5-pro","content":[)"
       R"({"type":"text","text":"a cat on a roof"},)"
       R"({"type":"image_url","image_url":{"url":"https://cdn.example/a.png"},)"
       R"("role":"reference_image"},)"
       R"({"type":"image_url","image_url":{"url":"https://cdn.example/b.png"},)"
       R"("role":"reference_image"},)"
       R"({"type":"video_url","video_url":{"url":"asset://clip-1"},"role":"reference_video"}],)"
       R"("ratio":"adaptive","resolution":"720p","duration":5})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // The job is scripted to fail because only the posted body matters here; that ends the run
    // without a download.
    Script("/api/plan/v3/contents/generations/tasks", R"({"id":"cgt-1"})",
           {Reply(200, R"({"id":"cgt-1","status":"failed"})")});
    Input in = PlanInput(c.model, c.interface_type);
    c.setup(in);
    auto out = RunSeedanceAgentPlanVideoTask(Call(), in, policy_);
    ASSERT_FALSE(out);
    // Only the ending is compared, since the opening words name the interface and differ between
    // the cases.
    EXPECT_TRUE(out.error().Text().ends_with("视频生成失败")) << out.error().Text();
    const auto* ended = out.error().As<failure::ProviderTaskEndedError>();
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended->task_id, "cgt-1");
    EXPECT_EQ(ended->status, "failed");
    EXPECT_EQ(json::serialize(PostedBody()), c.body);
  }
}

TEST_F(SeedanceRunnerTest, AgentPlanFailures) {
  struct Case {
    std::string name;
    std::string interface_type;
    std::function<void(SeedanceRunnerTest&, Input&)> setup;
    std::string message;  // exact, or the beginning when it ends in "："
    size_t posts;
    bool submission_unknown;
  };
  constexpr char kSubmit[] = "/api/plan/v3/contents/generations/tasks";
  // The path is captured by copy, so the returned setups own it. Unlike "/videos", a failed plan
  // job hides the provider's detail behind a fixed text whose opening follows the interface type,
  // and a success without an address is an error with no "/content" download to fall back on.
  const auto task = [kSubmit](std::string status_reply) {
    return [status_reply, kSubmit](SeedanceRunnerTest& t, Input&) {
      t.Script(kSubmit, R"({"id":"cgt-1"})", {Reply(200, status_reply)});
    };
  };
  const std::vector<Case> cases = {
      {"failed job on the Ark interface", "volcengine-ark-video",
       task(R"({"id":"cgt-1","status":"failed","error":{"code":"X","message":"detail"}})"),
       "火山方舟视频生成失败", 1, false},
      {"failed job elsewhere", "", task(R"({"id":"cgt-1","status":"expired"})"),
       "Seedance视频生成失败", 1, false},
      {"canceled job", "", task(R"({"id":"cgt-1","status":"canceled"})"), "Seedance视频生成失败", 1,
       false},
      {"success without a video", "volcengine-ark-agent-plan-video",
       task(R"({"id":"cgt-1","status":"succeeded","content":{}})"),
       "火山方舟任务成功但没有返回视频 URL", 1, false},
      {"only task_id in the reply", "volcengine-ark-video",
       [kSubmit](SeedanceRunnerTest& t, Input&) {
         // A top-level task_id is no id for this interface, though "/videos" reads one. The job
         // may have started all the same, so the outcome is unconfirmed.
         t.Script(kSubmit, R"({"task_id":"cgt-1"})", {});
       },
       "提交结果尚未确认：火山方舟接口没有返回任务 ID", 1, true},
      {"numeric id", "",
       [kSubmit](SeedanceRunnerTest& t, Input&) { t.Script(kSubmit, R"({"data":{"id":7}})", {}); },
       "提交结果尚未确认：Seedance接口任务 ID 无效：", 1, true},
      {"reply lost after the send", "volcengine-ark-video",
       [kSubmit](SeedanceRunnerTest& t, Input&) {
         t.provider_->Handle(kSubmit,
                             [](const FakeRequest&) { return LostReply(R"({"id":"cgt-1"})"); });
       },
       "提交结果尚未确认：", 1, true},
      {"nothing to send", "", [](SeedanceRunnerTest&, Input& in) { in.prompt = "   "; },
       "请输入视频提示词或连接参考素材", 0, false},
      {"a reference without an address", "",
       [](SeedanceRunnerTest&, Input& in) { in.reference_images = {Image("a", "/files/u/a.png")}; },
       "参考素材需要公网 URL、asset:// 素材 ID 或 data URL", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // Built after Reset so that it carries the new server's address, and before the setup, which
    // may edit it.
    Input in = PlanInput(kModel, c.interface_type);
    c.setup(*this, in);
    auto out = RunSeedanceAgentPlanVideoTask(Call(), in, policy_);
    ExpectFailed(out, c.message, c.posts, c.submission_unknown);
  }
}

// The bound video runner hands Seedance models and plan endpoints to these
// runners; both stop before any wait here.
TEST_F(SeedanceRunnerTest, BoundVideoRunnerReachesBothSeedanceRunners) {
  const SeedancePlanVideo plan;
  const SeedanceVideos videos;
  // The runner holds pointers to the two Seedance runners, so both must stay alive as long as it
  // is used.
  const ProviderVideoRunner runner({.seedance_agent_plan = &plan, .seedance_videos = &videos});
  for (const std::string submit : {"/v1/videos", "/api/plan/v3/contents/generations/tasks"}) {
    SCOPED_TRACE(submit);
    Reset();
    // RunVideo takes no poll policy, so the fixture's instant sleep cannot be handed in. A lost
    // reply ends the run before polling would begin.
    provider_->Handle(submit, [](const FakeRequest&) { return LostReply(R"({"id":"x-1"})"); });
    Input in = submit == "/v1/videos" ? VideosInput() : PlanInput(kModel20);
    auto out = runner.RunVideo(Call(), in);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().Text().starts_with("提交结果尚未确认：")) << out.error().Text();
    // One POST, not two: an unconfirmed submission must not be repeated, even when the call comes
    // through the bound runner.
    ASSERT_EQ(Sent("POST").size(), 1u);
    EXPECT_EQ(Sent("POST")[0].path, submit);
    // The keys tell which runner built the body: "aspect_ratio" belongs to "/videos" and "content"
    // to the plan.
    EXPECT_TRUE(json::parse(Sent("POST")[0].body)
                    .as_object()
                    .contains(submit == "/v1/videos" ? "aspect_ratio" : "content"));
  }

  // A managed Seedance configuration takes the managed legacy road, which
  // asks for the managed client (none is installed) before sending.
  Reset();
  Input managed = VideosInput();
  // This reference alone makes the configuration managed. The address and key of the local
  // provider are still set, so a run that ignored the reference would show up there as a request.
  managed.config.credential_ref = "zolvex";
  auto legacy = RunSeedanceVideosTask(WithSubmissionKey(Call(), "t1:attempt-1"), managed, policy_);
  ASSERT_FALSE(legacy);
  EXPECT_NE(legacy.error().Text().find("托管媒体客户端尚未接入"), std::string::npos)
      << legacy.error().Text();
  EXPECT_EQ(provider_->RequestCount(), 0u);
}

}  // namespace
}  // namespace zolvex::generation
