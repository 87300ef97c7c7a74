/*
 * Follows a declared video task from the provider's reply to a stored or inlined video, using one
 * loopback server as the provider and another as the storage that serves the files. The first test
 * drives the whole path through the video runner: create, poll, download, store. Most others set
 * poll_reply_ and call Finish(), which parses that reply and runs only the last stage, so any poll
 * the provider then sees is a renewal. One test goes a step lower and asks for a renewed link
 * directly. Waiting is done by a policy that advances the fake clock, so no test sleeps for real.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/kernel/files.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/media_fixtures.h"
#include "library/asset/service_test_support.h"
#include "providers/failure/errors.h"
#include "providers/generation/delivery/video_test_support.h"
#include "providers/generation/fake_reply_test_support.h"
#include "providers/generation/media.h"
#include "providers/generation/protocols/protocol_request.h"
#include "providers/generation/protocols/protocol_result.h"
#include "providers/generation/protocols/protocol_task_run.h"
#include "providers/generation/protocols/protocol_transport_binding.h"
#include "providers/generation/protocols/protocol_video_source.h"
#include "providers/generation/registry.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/http.h"
#include "providers/generation/transport/loopback_test_support.h"
#include "providers/generation/transport/transport.h"
#include "providers/generation/video/video_runner.h"
#include "providers/protocol/manifest_loader.h"
#include "providers/protocol/registry.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

// A video provider declared by a manifest: its own header authentication,
// a create, a poll by task id whose reply lists the videos (with their
// product ids) and, in the second form, a separate result request.
std::string VideoManifest(bool result_request) {
  // The fragment carries its own trailing comma, so that either form leaves valid JSON once it is
  // placed between the poll and response members.
  std::string result_op =
      result_request ? R"("result":{"method":"GET","path":"/videos/{{taskId}}/content"},)" : "";
  // The task id fills the double-brace placeholder, so job-1 is polled at /videos/job-1. The
  // response part tells where to read the id, the status, the failure message and the list of
  // videos; the tests' replies are written to match these names.
  return R"({"apiVersion":"zolvex.plugin/v3","id":"acme","name":"Acme","version":"1.0.0",
  "contributes":{"providers":[{"id":"acme-video","label":"Acme video",
   "capabilities":["video"],"scopes":["creation"],
   "auth":{"type":"header","field":"apiKey","header":"X-Acme-Key"},
   "create":{"method":"POST","path":"/videos","body":{"prompt":"${request.prompt}"},
     "headers":{"Idempotency-Key":"${request.extra.idempotencyKey}"}},
   "poll":{"method":"GET","path":"/videos/{{taskId}}"},)" +
         result_op + R"(
   "response":{"taskIdPaths":["id"],"statusPaths":["status"],"messagePaths":["error.message"],
     "videos":"${response.videos}"}}]}})";
}

// Three clips told apart by their width. Only their bytes are kept: the
// files are made in a folder removed once they are read, since the kept
// clips outlive every test and the process never removes them.
struct Clips {
  std::vector<std::string> bytes;
};

const Clips& SharedClips() {
  // The initialiser runs once per process, so the clips are encoded once and each test copies the
  // bytes. The object is never deleted, which keeps the returned reference valid until the process
  // ends.
  static const Clips* clips = [] {
    auto* c = new Clips;
    testing::TempDir dir;
    // The widths fix the index: clip 0 is 160 wide, clip 1 is 176 and clip 2 is 192. Tests rely on
    // this to tell which clip became the output.
    for (int width : {160, 176, 192}) {
      const std::string path = (dir / ("clip" + std::to_string(width) + ".mp4")).string();
      std::string made = testing::MakeVideoFixture(path, 0.5, width, 120, 25, "libx264", false);
      EXPECT_EQ(made, "");
      auto read = ReadFile(path);
      // A file that can't be read leaves an empty entry, so the indexes don't shift; SetUp() stops
      // on an empty first clip.
      c->bytes.push_back(read ? *read : std::string());
    }
    return c;
  }();
  return *clips;
}

// Provider V and storage S on loopback; videos go to the asset Service on a
// real SQLite file; the policy's waits move the fake clock.
class ProtocolVideoResultTest : public asset::ServiceTest {
 public:
  void SetUp() override {
    ServiceTest::SetUp();
    network_ = LoopbackNetwork(&own_ports_);
    store_ = std::make_shared<VideoStoreResources>(service_.get());
    clips_ = SharedClips().bytes;
    // A fatal failure in SetUp() keeps the test body from running, so a machine where no clip
    // could be made fails here instead of in a comparison of empty videos.
    ASSERT_FALSE(clips_[0].empty());
    // The transport, the call context and the policy's sleep all use clock_, so time seen by one
    // has also passed for the others.
    deps_.result.transport = ProviderProtocolTransport(clock_);
    UseManifest(false);
    input_.mode = "video";
    input_.prompt = "a cat on a roof";
    input_.config.interface_type = "acme-video";
    input_.config.base_url = provider_.URL("");
    input_.config.api_key = "sk-video";
    input_.config.model = "acme-v1";
    input_.config.headers = {{"X-Channel", "c1"}};
    // Keeps the video policy's own delays and replaces only the sleep, so the recorded waits are
    // the real ones.
    policy_ = ProtocolTaskPollPolicy("video");
    policy_.sleep = [this](const Context&, Duration d) -> Status {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
      clock_.Advance(d);
      return Ok();
    };
  }

  // Loads one of the two manifest forms and makes it current. Both forms declare the same provider
  // id, so each load gets a new registry and the earlier adapter is not in it. Call() and Finish()
  // read the members, so contexts must be made after the switch.
  void UseManifest(bool result_request) {
    auto loaded = protocol::LoadManifest(VideoManifest(result_request));
    ASSERT_TRUE(loaded) << loaded.error().Text();
    adapter_ = *loaded;
    registry_ = std::make_shared<protocol::Registry>();
    ASSERT_TRUE(registry_->Register(adapter_));
  }

  // Without a store the runtime's resources stay unset, which is what sends a video down the
  // inlining path. The task id t1 becomes the start of the storage keys, and the user must be the
  // one StoredOutput() reads with.
  Context Call(bool with_store = true) {
    CallRuntime rt;
    if (with_store) rt.resources = store_;
    rt.call.user_id = "u";
    rt.call.task_id = "t1";
    Context ctx = WithProtocolRegistry(WithRuntime(Context::Background(), rt), registry_);
    // This key fills the idempotency placeholder of the manifest's create headers, where the first
    // test looks for it.
    ctx = WithSubmissionKey(ctx, "t1:attempt-1");
    return WithProviderTransportEnv(ctx, {.network = network_.get(), .clock = &clock_});
  }

  // The poll of job-1 answers the scripted replies in turn, the last one
  // repeated.
  void ScriptPolls(std::vector<std::string> replies) {
    // The handler outlives this call, so it holds its own copy of the replies. The list must not
    // be empty, since the last index is size() - 1.
    provider_.Handle("/v1/videos/job-1", [this, replies](const FakeRequest&) {
      // With two replies the first poll gets index 0, the second 1 and a third min(2, 1) = 1
      // again. The counter is not reset here, so a test that scripts polls more than once sets
      // polls_ to 0 first.
      size_t i = std::min<size_t>(polls_.fetch_add(1), replies.size() - 1);
      return JsonFakeReply(200, replies[i]);
    });
  }

  // Serves clip `i` at `path` on S.
  void ServeClip(const std::string& path, size_t i) {
    storage_.Handle(path, [this, i](const FakeRequest& r) {
      // Each clip has its own quoted tag, "c0" for clip 0, so two clips never look like the same
      // file. The bytes are read from clips_ when a request comes in.
      return RangedVideo(r, clips_[i], "\"c" + std::to_string(i) + "\"");
    });
  }

  // Pastes its arguments in without escaping, so neither may contain a quote or a backslash.
  std::string Video(const std::string& id, const std::string& url) {
    return R"({"id":")" + id + R"(","url":")" + url + R"("})";
  }

  // Joins the given objects with commas inside `videos`. `extra` goes in after the closing bracket
  // and must therefore begin with a comma of its own.
  std::string Succeeded(const std::vector<std::string>& videos, const std::string& extra = "") {
    std::string list;
    for (const std::string& v : videos) list += (list.empty() ? "" : ",") + v;
    return R"({"id":"job-1","status":"succeeded","videos":[)" + list + "]" + extra + "}";
  }

  // Runs the final stage alone: poll_reply_ is parsed in memory, with no request to the provider,
  // and the outcome is finished as task job-1. Replies must carry that id, since a renewal
  // compares it.
  zolvex::Result<json::object> Finish(const Context& ctx) {
    protocol::GenerationRequest request = ProtocolRequestFor(adapter_.get(), input_);
    auto polled = adapter_->ParsePoll(ctx, {}, poll_reply_);
    if (!polled) return Fail(polled.error());
    // A poll that yields no result is passed as null; with the second manifest this is where the
    // separate result request comes in.
    return FinishProtocolAdapterResult(ctx, deps_.result, *adapter_, "job-1",
                                       polled->result ? &*polled->result : nullptr, input_, request,
                                       policy_);
  }

  // The bytes of a stored video output, after checking its record.
  std::string StoredOutput(const json::object& video) {
    std::string id(video.at("resourceId").as_string());
    EXPECT_EQ(video.at("storageKey").as_string(), "resource:" + id);
    EXPECT_EQ(video.at("mimeType").as_string(), "video/mp4");
    return StoredVideoBytes(*service_, "u", video);
  }

  std::vector<std::string> StoredKeys() {
    std::vector<std::string> keys;
    for (const GeneratedVideoFile& f : store_->stored()) keys.push_back(f.key);
    return keys;
  }

  std::vector<std::string> StoragePaths() {
    std::vector<std::string> paths;
    for (const FakeRequest& r : storage_.Requests()) paths.push_back(r.path);
    return paths;
  }

  outbound::OwnPorts own_ports_;
  std::unique_ptr<outbound::Network> network_;
  std::shared_ptr<VideoStoreResources> store_;
  std::vector<std::string> clips_;
  ProtocolTaskDeps deps_;
  protocol::AdapterPtr adapter_;
  std::shared_ptr<protocol::Registry> registry_;
  Input input_;
  VideoPollPolicy policy_;
  std::string poll_reply_;
  std::atomic<size_t> polls_ = 0;
  std::mutex mu_;
  std::vector<Duration> waits_;
  // The servers are the last members and so are destroyed first, while the clips and counters
  // their handlers read still exist.
  FakeHttpServer provider_;
  FakeHttpServer storage_;
};

TEST_F(ProtocolVideoResultTest, DeclaredVideoTaskOnTheVideoRunnerEndsInAStoredVideo) {
  provider_.Handle("/v1/videos", [](const FakeRequest&) {
    return JsonFakeReply(200, R"({"id":"job-1","status":"queued"})");
  });
  // S is still preparing the video at the first try.
  std::atomic<int> tries = 0;
  storage_.Handle("/a.mp4", [&](const FakeRequest& r) {
    // Only the first try gets the 503. Its code marks the delivery as pending, so the download is
    // expected to wait and try again rather than fail or renew the link.
    if (tries++ == 0) return JsonFakeReply(503, R"({"error":{"code":"video_delivery_pending"}})");
    return RangedVideo(r, clips_[0], "\"c\"");
  });
  ScriptPolls({R"({"id":"job-1","status":"running"})",
               Succeeded({Video("p0", storage_.URL("/a.mp4?sig=s3cr3t"))})});
  const DeclaredVideoAdapter declared(deps_);
  VideoRunnerSteps steps;
  // The runner gets a pointer to the adapter, which must stay alive until the run returns.
  steps.protocol_adapter_task = &declared;

  auto out = RunVideoTaskWithPolicy(Call(), input_, policy_, steps);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->get()->at("mode").as_string(), "video");
  EXPECT_EQ(StoredOutput(out->get()->at("video").as_object()), clips_[0]);
  // One entry although the download took two tries: the pending one stored nothing.
  EXPECT_EQ(StoredKeys(), std::vector<std::string>{"t1:video"});

  std::vector<FakeRequest> posts;
  for (const FakeRequest& r : provider_.Requests()) {
    if (r.method == "POST") posts.push_back(r);
  }
  // Create must be sent exactly once. Polls use GET, so filtering by method leaves just the
  // submissions.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Header("X-Acme-Key"), "sk-video");
  EXPECT_EQ(posts[0].Header("Idempotency-Key"), "t1:attempt-1");
  EXPECT_EQ(polls_.load(), 2u);
  // The link leads to another origin, so neither the declared key nor a bearer key may go with it.
  for (const FakeRequest& r : storage_.Requests()) {
    EXPECT_FALSE(r.HasHeader("X-Acme-Key"));
    EXPECT_FALSE(r.HasHeader("Authorization"));
  }
  // The first poll after the initial delay, the second one interval later,
  // and the pending delivery waits on the same policy.
  std::lock_guard lock(mu_);
  EXPECT_EQ(waits_, (std::vector<Duration>{std::chrono::seconds(30), std::chrono::seconds(30),
                                           std::chrono::seconds(30)}));
}

TEST_F(ProtocolVideoResultTest, EveryVideoIsStoredInOrderAndTheFirstIsTheOutput) {
  ServeClip("/a.mp4", 0);
  ServeClip("/b.mp4", 1);
  ServeClip("/c.mp4", 2);
  poll_reply_ = Succeeded({Video("p0", storage_.URL("/a.mp4")), Video("p1", storage_.URL("/b.mp4")),
                           Video("p2", storage_.URL("/c.mp4"))});
  auto out = Finish(Call());
  ASSERT_TRUE(out) << out.error().Text();
  // Three requests in list order show that the clips are fetched one after another, each once.
  EXPECT_EQ(StoragePaths(), (std::vector<std::string>{"/a.mp4", "/b.mp4", "/c.mp4"}));
  // The first key has no number and later ones end in their index, so the output's key is the same
  // for one video as for several.
  EXPECT_EQ(StoredKeys(), (std::vector<std::string>{"t1:video", "t1:video:1", "t1:video:2"}));
  EXPECT_EQ(out->size(), 2u);
  const json::object& video = out->at("video").as_object();
  // Three listed videos still give a single `video` object. A width of 160 identifies it as clip
  // 0.
  EXPECT_EQ(video.at("width").as_int64(), 160);
  EXPECT_EQ(StoredOutput(video), clips_[0]);

  // The third one missing fails the task; the two stored before it stay.
  storage_.Handle("/c.mp4", [](const FakeRequest&) { return FakeResponse::Text(404, "gone"); });
  auto third = Finish(Call());
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().As<failure::VideoDownloadError>(), nullptr) << third.error().Text();
  // Three files from the first run plus the two stored by the second before its third download
  // failed make five.
  EXPECT_EQ(StoredKeys().size(), 5u);
}

TEST_F(ProtocolVideoResultTest, ResultRequestIsStoredOrInlined) {
  UseManifest(true);
  provider_.Handle("/v1/videos/job-1/content",
                   [this](const FakeRequest& r) { return RangedVideo(r, clips_[0], "\"c\""); });
  // The reply says succeeded but lists no video, which leaves the result request as the only
  // source.
  poll_reply_ = R"({"id":"job-1","status":"succeeded"})";
  for (bool with_store : {true, false}) {
    SCOPED_TRACE(with_store ? "file store" : "no file store");
    auto out = Finish(Call(with_store));
    ASSERT_TRUE(out) << out.error().Text();
    const json::object& video = out->at("video").as_object();
    if (with_store) {
      EXPECT_EQ(StoredOutput(video), clips_[0]);
      EXPECT_EQ(StoredKeys(), std::vector<std::string>{"t1:video"});
    } else {
      // With no store the bytes travel inside the result as a data URL, so the same clip can be
      // compared in full.
      EXPECT_EQ(video.at("dataUrl").as_string(), DataURL("video/mp4", clips_[0]));
      EXPECT_EQ(video.at("mimeType").as_string(), "video/mp4");
    }
  }
  EXPECT_EQ(StoredKeys().size(), 1u);
  // Finish() sends no poll, so the content path is the only one the provider may see, and the
  // declared key must be on each request.
  for (const FakeRequest& r : provider_.Requests()) {
    EXPECT_EQ(r.path, "/v1/videos/job-1/content");
    EXPECT_EQ(r.Header("X-Acme-Key"), "sk-video");
  }

  // A page in place of the video is never stored nor inlined.
  provider_.Handle("/v1/videos/job-1/content", [](const FakeRequest&) {
    // The status is 200, so only a look at the content can tell this page from a video. The
    // refusal names the type it found.
    FakeResponse r = FakeResponse::Text(200, "<!DOCTYPE html><html><body>login</body></html>");
    r.headers = {{"Content-Type", "text/html"}};
    return r;
  });
  for (bool with_store : {true, false}) {
    SCOPED_TRACE(with_store ? "file store" : "no file store");
    auto page = Finish(Call(with_store));
    ASSERT_FALSE(page);
    EXPECT_NE(page.error().Text().find("视频结果无效：text/html"), std::string::npos)
        << page.error().Text();
  }
  // Still the one file from the successful run above: neither refused page added an entry.
  EXPECT_EQ(StoredKeys().size(), 1u);
}

TEST_F(ProtocolVideoResultTest, LastFrameIsAttachedAndAFailingOneIgnored) {
  // The explicit length of 16 is needed because the literal contains zero bytes; without it the
  // string would end at the first one. The padding after it needs no meaning, as the frame is only
  // compared byte for byte.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(64, 'p');
  provider_.Handle("/frames/last.png", [&](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(200, png);
    r.headers = {{"Content-Type", "image/png"}};
    return r;
  });
  provider_.Handle("/frames/gone.png",
                   [](const FakeRequest&) { return FakeResponse::Text(404, "gone"); });
  ServeClip("/a.mp4", 0);
  struct Case {
    std::string frame;
    bool attached;
  };
  for (const Case& c : {Case{"/frames/last.png", true}, Case{"/frames/gone.png", false}}) {
    SCOPED_TRACE(c.frame);
    // The manifest declares no place for a last frame; the link simply stands in the raw reply
    // beside `videos`.
    poll_reply_ = Succeeded({Video("p0", storage_.URL("/a.mp4"))},
                            R"(,"last_frame_url":")" + provider_.URL(c.frame) + "\"");
    auto out = Finish(Call());
    // A 404 for the frame must not fail the task: the video is stored in both cases and only
    // `lastFrame` is left out.
    ASSERT_TRUE(out) << out.error().Text();
    const json::object& video = out->at("video").as_object();
    EXPECT_EQ(StoredOutput(video), clips_[0]);
    ASSERT_EQ(video.contains("lastFrame"), c.attached);
    if (c.attached) {
      EXPECT_EQ(video.at("lastFrame").at("dataUrl").as_string(), DataURL("image/png", png));
      EXPECT_EQ(video.at("lastFrame").at("mimeType").as_string(), "image/png");
    }
  }
}

TEST_F(ProtocolVideoResultTest, ExpiredLinkIsRenewedByOnePoll) {
  storage_.Handle("/old.mp4",
                  [](const FakeRequest&) { return FakeResponse::Text(403, "expired"); });
  ServeClip("/new.mp4", 0);
  struct Case {
    std::string name;
    std::string renewed;  // the reply of the renewal poll
    std::string error;    // "" when the renewed link is stored
  };
  const std::vector<Case> cases = {
      {"fresh link", Succeeded({Video("p0", storage_.URL("/new.mp4"))}), ""},
      {"another task",
       R"({"id":"job-2","status":"succeeded","videos":[)" + Video("p0", storage_.URL("/new.mp4")) +
           "]}",
       "查询结果与原视频任务不一致，已停止取回"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter picks the scripted reply and is also checked below, so each case starts it from
    // 0.
    polls_ = 0;
    ScriptPolls({c.renewed});
    // The server keeps the requests of earlier cases. The second case starts with two on record,
    // and dropping that many leaves just its own.
    const size_t before = storage_.RequestCount();
    poll_reply_ = Succeeded({Video("p0", storage_.URL("/old.mp4"))});
    auto out = Finish(Call());
    // The 403 leads to a single renewal poll in both cases, whether or not its answer can be used.
    EXPECT_EQ(polls_.load(), 1u);
    std::vector<std::string> paths = StoragePaths();
    paths.erase(paths.begin(), paths.begin() + before);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().Text();
      EXPECT_EQ(StoredOutput(out->at("video").as_object()), clips_[0]);
      EXPECT_EQ(paths, (std::vector<std::string>{"/old.mp4", "/new.mp4"}));
    } else {
      ASSERT_FALSE(out);
      EXPECT_NE(out.error().Text().find(c.error), std::string::npos) << out.error().Text();
      // The renewed reply belongs to job-2, so its link is refused before any download: /new.mp4
      // is not requested.
      EXPECT_EQ(paths, std::vector<std::string>{"/old.mp4"});
    }
  }
  // One file in total, from the case with the fresh link.
  EXPECT_EQ(StoredKeys(), std::vector<std::string>{"t1:video"});
}

TEST_F(ProtocolVideoResultTest, RenewalFindsTheOutputOrRefuses) {
  UseManifest(false);
  const std::string a = storage_.URL("/a.mp4");
  const std::string b = storage_.URL("/b.mp4");
  struct Case {
    std::string name;
    std::string reply;
    size_t index;
    std::string product;
    std::string link;   // the renewed address, when found
    std::string error;  // the refusal otherwise
    bool pending;
  };
  // A product id outranks the index: the first case asks for index 0 with p1 and gets b. The index
  // decides only when the product id is empty. A repeated id is refused even though index 1 would
  // point at a video, since the id no longer identifies one.
  const std::vector<Case> cases = {
      {"by product id", Succeeded({Video("p0", a), Video("p1", b)}), 0, "p1", b, "", false},
      {"by index", Succeeded({Video("", a), Video("", b)}), 1, "", b, "", false},
      {"other task id", R"({"id":"job-9","status":"succeeded","videos":[)" + Video("p0", a) + "]}",
       0, "p0", "", "查询结果与原视频任务不一致，已停止取回", false},
      {"duplicate product id", Succeeded({Video("p1", a), Video("p1", b)}), 1, "p1", "",
       "原视频任务返回重复的产物 ID，已停止取回", false},
      {"no video with the product id", Succeeded({Video("p0", a)}), 1, "p7", "",
       "原视频任务没有返回对应视频产物，已停止取回", false},
      {"no video at the index", Succeeded({Video("", a)}), 2, "", "",
       "原视频任务没有返回对应视频产物，已停止取回", false},
      {"no video at all", R"({"id":"job-1","status":"succeeded"})", 0, "", "",
       "原视频任务没有返回可取回的结果", false},
      {"failed", R"({"id":"job-1","status":"failed","error":{"message":"quota"}})", 0, "", "",
       "声明式协议任务失败（任务 job-1）：quota", false},
      {"still running", R"({"id":"job-1","status":"running"})", 0, "", "", "", true},
  };
  protocol::GenerationRequest request = ProtocolRequestFor(adapter_.get(), input_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    polls_ = 0;
    ScriptPolls({c.reply});
    // Each call polls once and never waits. A task that is still running comes back as a pending
    // error, which leaves the waiting to the caller.
    auto got = QueryProtocolVideoSource(Call(), deps_.result, *adapter_, "job-1", c.index,
                                        c.product, input_, request);
    EXPECT_EQ(polls_.load(), 1u);
    if (!c.link.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->url, c.link);
      continue;
    }
    ASSERT_FALSE(got);
    if (c.pending) {
      EXPECT_TRUE(VideoResultPending(got.error())) << got.error().Text();
    } else {
      // The whole text is compared, so the failed case also proves that the provider's own
      // message, quota, is carried into the error.
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }

  // Output 0 of a task whose reply lists no video falls back to the
  // protocol's result request.
  UseManifest(true);
  polls_ = 0;
  ScriptPolls({R"({"id":"job-1","status":"succeeded"})"});
  // The request built with the first manifest is reused here: the two forms differ only in the
  // result operation, which comes from the adapter passed in.
  auto fallback =
      QueryProtocolVideoSource(Call(), deps_.result, *adapter_, "job-1", 0, "", input_, request);
  ASSERT_TRUE(fallback) << fallback.error().Text();
  // What comes back is the address of the result request with the task id filled in; the video
  // itself isn't fetched by this call.
  EXPECT_EQ(fallback->url, provider_.URL("/v1/videos/job-1/content"));
}

TEST_F(ProtocolVideoResultTest, MediaAuthenticationStaysOnTheChannelsOrigin) {
  // Both servers can deliver the same clip, so the origin of the link is the only difference
  // between the two cases.
  provider_.Handle("/v1/files/a.mp4",
                   [this](const FakeRequest& r) { return RangedVideo(r, clips_[0], "\"c\""); });
  ServeClip("/a.mp4", 0);
  struct Case {
    std::string name;
    std::string link;
    FakeHttpServer* server;
    bool credentials;
  };
  const std::vector<Case> cases = {
      {"channel origin", provider_.URL("/v1/files/a.mp4"), &provider_, true},
      {"foreign link", storage_.URL("/a.mp4"), &storage_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Storing and inlining are both tried, because the rule on credentials must hold for either
    // way of fetching the video.
    for (bool with_store : {true, false}) {
      const size_t before = c.server->RequestCount();
      poll_reply_ = Succeeded({Video("p0", c.link)});
      auto out = Finish(Call(with_store));
      ASSERT_TRUE(out) << out.error().Text();
      std::vector<FakeRequest> seen = c.server->Requests();
      // Makes sure the loop below has at least one new request to look at; with none it would pass
      // without checking anything.
      ASSERT_GT(seen.size(), before);
      for (size_t i = before; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].Header("X-Acme-Key"), c.credentials ? "sk-video" : "");
        // The channel's own header follows the same rule as the key: present on its origin, absent
        // elsewhere. An absent header reads as an empty string.
        EXPECT_EQ(seen[i].Header("X-Channel"), c.credentials ? "c1" : "");
        // The declared authentication replaces the built-in bearer key.
        EXPECT_FALSE(seen[i].HasHeader("Authorization"));
      }
    }
  }
}

}  // namespace
}  // namespace zolvex::generation
