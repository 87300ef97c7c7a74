/*
 * Runs whole provider tasks against a local HTTP server and checks the result, the requests that
 * arrived, the waits and the type of each error. The fixture loads a JSON manifest into an
 * adapter, puts it in the context's registry and replaces sleeping with a hook that records the
 * wait and moves a fake clock. A test installs its handlers first, adjusts the shared input or
 * adapter, calls the run and then reads back what the server and the hooks recorded. Video cases
 * reuse the image manifest with two words replaced. The plain tests at the end cover the id
 * readers and the poll policy without a server.
 */
#include "providers/generation/protocols/protocol_task_run.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "base/kernel/env.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/testing/fake_clock.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/media_fixtures.h"
#include "base/testing/temp_dir.h"
#include "providers/failure/classify.h"
#include "providers/failure/errors.h"
#include "providers/failure/stored.h"
#include "providers/generation/image/image_runner.h"
#include "providers/generation/media.h"
#include "providers/generation/protocol_choice.h"
#include "providers/generation/protocols/protocol_task_runners.h"
#include "providers/generation/protocols/protocol_transport_binding.h"
#include "providers/generation/registry.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/http.h"
#include "providers/generation/transport/loopback_test_support.h"
#include "providers/generation/transport/transport.h"
#include "providers/protocol/manifest_loader.h"
#include "providers/protocol/registry.h"
#include "system/outbound/target_policy.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;
using std::chrono::seconds;
using zolvex::testing::FakeHttpServer;
using zolvex::testing::FakeRequest;
using zolvex::testing::FakeResponse;

// An image provider declared by a manifest: a create, a poll by task id,
// and the key of the create in a header.
constexpr std::string_view kImageManifest = R"({"apiVersion":"zolvex.plugin/v3","id":"acme",
  "name":"Acme","version":"1.0.0","contributes":{"providers":[{"id":"acme-image",
   "label":"Acme image","capabilities":["image"],"scopes":["creation"],
   "create":{"method":"POST","path":"/images","body":{"prompt":"${request.prompt}"},
     "headers":{"Idempotency-Key":"${request.extra.idempotencyKey}"}},
   "poll":{"method":"GET","path":"/images/{{taskId}}"},
   "response":{"taskIdPaths":["id"],"statusPaths":["status"],"messagePaths":["error.message"],
     "resultUrlPaths":["image_url"],"resultKind":"image"}}]}})";

// The header list is replaced as a whole, so the reply carries only the JSON type. That type
// matters, since a create reply marked as an event stream is read differently.
FakeResponse JsonReply(int status, std::string body) {
  FakeResponse r = FakeResponse::Text(status, std::move(body));
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

// Holds one provider, one input and one context per test. `ports_` is declared before `network_`,
// which is built from its address, and `deps_` points into `image_policy_`, so the members have to
// live and die together.
class ProtocolTaskRunTest : public ::testing::Test {
 protected:
  ProtocolTaskRunTest()
      : image_policy_(
            FixedEnv({}),
            [](const Context&,
               std::string_view) -> zolvex::Result<std::vector<outbound::IpAddress>> {
              // Every host name resolves to one fixed address, so links such as those on cdn.test
              // are judged without a real lookup.
              return std::vector<outbound::IpAddress>{*outbound::IpAddress::Parse("93.184.216.34")};
            }) {
    network_ = LoopbackNetwork(&ports_);
    // The provider transport itself, so replies outside 2xx are HTTP errors
    // as in a real run.
    deps_.result.transport = ProviderProtocolTransport(clock_);
    deps_.result.policy = &image_policy_;
    // Lines are kept whole, which lets a test search them for the key that was drawn.
    deps_.warn = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      warnings_.emplace_back(line);
    };
    auto loaded = protocol::LoadManifest(kImageManifest);
    EXPECT_TRUE(loaded) << loaded.error().Text();
    adapter_ = *loaded;
    auto registry = std::make_shared<protocol::Registry>();
    // Needed for the tests that find the adapter by interface type; `Run` below passes `adapter_`
    // directly.
    EXPECT_TRUE(registry->Register(adapter_));
    input_.mode = "image";
    input_.prompt = "a red fox";
    input_.config.interface_type = "acme-image";
    input_.config.base_url = server_.URL("");
    input_.config.api_key = "sk-test";
    input_.config.model = "fox-1";
    // The context carries both the registry and the loopback network with the fake clock, so a
    // test that derives its own context must start from this one.
    ctx_ = WithProviderTransportEnv(WithProtocolRegistry(Context::Background(), registry),
                                    {.network = network_.get(), .clock = &clock_});
  }

  // The mode's policy with its waits moving the fake clock.
  VideoPollPolicy Policy(std::string_view mode) {
    // Only the sleep hook is swapped; delays and limits stay those of the real policy. Advancing
    // the clock by the same amount keeps anything measured in time consistent with the recorded
    // waits.
    VideoPollPolicy p = ProtocolTaskPollPolicy(mode);
    p.sleep = [this](const Context&, Duration d) -> Status {
      waits_.push_back(d);
      clock_.Advance(d);
      return Ok();
    };
    return p;
  }

  // Reads `adapter_` and `input_` at the time of the call, so a test has to change them
  // beforehand.
  zolvex::Result<json::object> Run(const Context& ctx) {
    return RunProtocolAdapterTaskWithPolicy(ctx, deps_, *adapter_, input_, Policy(input_.mode));
  }

  // Returns copies in the order the server lists them. The manifest creates with POST and polls
  // with GET, so the method alone tells the two kinds of request apart.
  std::vector<FakeRequest> Sent(std::string_view method) const {
    std::vector<FakeRequest> out;
    for (const FakeRequest& r : server_.Requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }

  outbound::OwnPorts ports_;
  FakeHttpServer server_;
  std::unique_ptr<outbound::Network> network_;
  testing::FakeClock clock_;
  outbound::TargetPolicy image_policy_;
  ProtocolTaskDeps deps_;
  protocol::AdapterPtr adapter_;
  Input input_;
  Context ctx_ = Context::Background();
  std::vector<Duration> waits_;
  std::mutex mu_;
  std::vector<std::string> warnings_;
};

// Follows a job through all stages. The id "job 7" contains a space to show that it is escaped in
// the poll path, as job%207.
TEST_F(ProtocolTaskRunTest, CreatesPollsTheTaskAndFinishesItsResult) {
  server_.Handle("/v1/images", [](const FakeRequest&) {
    return JsonReply(200, R"({"id":"job 7","status":"queued"})");
  });
  int polls = 0;
  std::mutex mu;
  server_.Handle("/v1/images/job%207", [&](const FakeRequest&) {
    std::lock_guard lock(mu);
    // The first two polls say running and the third completes. That makes 3 GETs and, as the first
    // goes out without delay, only 2 waits.
    if (++polls < 3) return JsonReply(200, R"({"id":"job 7","status":"running"})");
    return JsonReply(200,
                     R"({"id":"job 7","status":"completed","image_url":"https://cdn.test/f.png"})");
  });
  auto got = Run(WithSubmissionKey(ctx_, "task-1:attempt-1"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->at("images").as_array().at(0).at("url").as_string(), "https://cdn.test/f.png");
  ASSERT_EQ(Sent("POST").size(), 1u);
  // The manifest's header template is filled from the request's extra values, so this shows the
  // submission key travelling all the way to the wire.
  EXPECT_EQ(Sent("POST")[0].Header("Idempotency-Key"), "task-1:attempt-1");
  EXPECT_EQ(Sent("POST")[0].Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(Sent("GET").size(), 3u);
  // Image tasks are polled at once, then every 2.5 s.
  EXPECT_EQ(waits_, (std::vector<Duration>{std::chrono::milliseconds(2500),
                                           std::chrono::milliseconds(2500)}));
  std::lock_guard lock(mu_);
  EXPECT_TRUE(warnings_.empty());
}

// Two runs share a submission key and two have none. The first pair must send the same key; the
// second pair must differ from each other and log one warning each.
TEST_F(ProtocolTaskRunTest, IdempotencyKeyIsTheSubmissionKeyOrAFreshOneWithAWarning) {
  server_.Handle("/v1/images", [](const FakeRequest&) {
    return JsonReply(200,
                     R"({"id":"j","status":"completed","image_url":"https://cdn.test/a.png"})");
  });
  ASSERT_TRUE(Run(WithSubmissionKey(ctx_, "k-1")));
  ASSERT_TRUE(Run(WithSubmissionKey(ctx_, "k-1")));
  ASSERT_TRUE(Run(ctx_));
  ASSERT_TRUE(Run(ctx_));
  std::vector<FakeRequest> posts = Sent("POST");
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(posts[0].Header("Idempotency-Key"), "k-1");
  EXPECT_EQ(posts[1].Header("Idempotency-Key"), "k-1");
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(posts[2].Header("Idempotency-Key").size(), 36u);
  EXPECT_NE(posts[2].Header("Idempotency-Key"), posts[3].Header("Idempotency-Key"));
  // Finished at once: no poll.
  EXPECT_TRUE(Sent("GET").empty());
  std::lock_guard lock(mu_);
  ASSERT_EQ(warnings_.size(), 2u);
  // The warning contains the drawn key itself, so a log line can be matched to its request.
  EXPECT_NE(warnings_[0].find(posts[2].Header("Idempotency-Key")), std::string::npos);
}

// The poll reply leaves out the id on purpose: a blank one must not replace the id taken from the
// runtime.
TEST_F(ProtocolTaskRunTest, ResumedRunSendsNoCreate) {
  server_.Handle("/v1/images/old-9", [](const FakeRequest&) {
    return JsonReply(200, R"({"status":"completed","image_url":"https://cdn.test/r.png"})");
  });
  CallRuntime runtime;
  // The outer spaces must be gone before the path is built, otherwise the handler for old-9 would
  // not be hit.
  runtime.call.provider_request_id = " old-9 ";
  auto got = Run(WithRuntime(ctx_, runtime));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(Sent("POST").empty());
  EXPECT_EQ(Sent("GET").size(), 1u);
}

// The manifest looks for the id under "id" only, so the parsed create has none and the run has to
// fall back on reading the raw body.
TEST_F(ProtocolTaskRunTest, IdOnlyUnderResponseIsPolled) {
  server_.Handle("/v1/images", [](const FakeRequest&) {
    return JsonReply(200, R"({"status":"queued","Response":{"TaskId":"R-5"}})");
  });
  server_.Handle("/v1/images/R-5", [](const FakeRequest&) {
    return JsonReply(200, R"({"status":"completed","image_url":"https://cdn.test/r5.png"})");
  });
  auto got = Run(ctx_);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(Sent("GET").size(), 1u);
  EXPECT_EQ(Sent("GET")[0].path, "/v1/images/R-5");
}

// Takes over a known video job, then checks the downloaded file by content. The second half
// repeats the run with a web page served at the same link.
TEST_F(ProtocolTaskRunTest, ResumedVideoIsAskedAtOnceAndInlinesTheCheckedVideo) {
  // The same provider declaring video results.
  std::string manifest(kImageManifest);
  for (auto [from, to] : {std::pair<std::string, std::string>{R"(["image"])", R"(["video"])"},
                          {R"("resultKind":"image")", R"("resultKind":"video")"}}) {
    // Each pattern must be present, as replacing at a position that was not found throws. The
    // brackets keep the first pattern from matching the result kind.
    manifest.replace(manifest.find(from), from.size(), to);
  }
  auto loaded = protocol::LoadManifest(manifest);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  adapter_ = *loaded;
  testing::TempDir dir;
  const std::string clip_path = (dir / "clip.mp4").string();
  // A real encoded clip is needed because the result is checked by its bytes. The helper returns
  // an empty text on success.
  ASSERT_EQ(testing::MakeVideoFixture(clip_path, 0.5, 160, 120, 25, "libx264", false), "");
  const std::string clip = *ReadFile(clip_path);
  std::string served = clip;
  server_.Handle("/v.mp4", [&](const FakeRequest&) {
    // The handler shares `served` with the test body, which changes it between runs, so both sides
    // take the lock.
    std::lock_guard lock(mu_);
    FakeResponse r = FakeResponse::Text(200, served);
    // The header says video/mp4 in both runs, so the page later on can only be recognised from its
    // content.
    r.headers = {{"Content-Type", "video/mp4"}};
    return r;
  });
  server_.Handle("/v1/images/v-1", [&](const FakeRequest&) {
    return JsonReply(200,
                     R"({"status":"completed","image_url":")" + server_.URL("/v.mp4") + R"("})");
  });
  input_.mode = "video";
  CallRuntime runtime;
  // Marks the run as a takeover. The default video policy opens with a delay of 30 s, and the
  // empty list of waits below shows that it is left out here.
  runtime.call.provider_request_id = "v-1";
  auto got = Run(WithRuntime(ctx_, runtime));
  ASSERT_TRUE(got) << got.error().Text();
  // Without a file store the video comes back inline.
  const json::object& video = got->at("video").as_object();
  EXPECT_EQ(video.at("mimeType").as_string(), "video/mp4");
  // Comparing with the data URL of the original bytes proves that the clip came back unchanged.
  EXPECT_EQ(video.at("dataUrl").as_string(), DataURL("video/mp4", clip));
  // A run that takes the job over was claimed when its poll was due.
  EXPECT_EQ(waits_, std::vector<Duration>{});
  EXPECT_TRUE(Sent("POST").empty());

  // A page in place of the video is refused, as a stored one would be.
  {
    std::lock_guard lock(mu_);
    served = "<!doctype html><html><body>expired</body></html>";
  }
  auto page = Run(WithRuntime(ctx_, runtime));
  ASSERT_FALSE(page);
  EXPECT_NE(page.error().Text().find("视频结果无效：text/html"), std::string::npos)
      << page.error().Text();
}

// Every poll gives a 404, which image mode reports as a state still pending. The run ends after 3
// of them although the policy bears 6 other failures, so these misses have a limit of their own.
TEST_F(ProtocolTaskRunTest, ImageTaskNotPublishedYetEndsPendingAfterThreeMisses) {
  server_.Handle("/v1/images", [](const FakeRequest&) {
    return JsonReply(200, R"({"id":"T1","status":"queued"})");
  });
  server_.Handle("/v1/images/T1", [](const FakeRequest&) {
    return JsonReply(404, R"({"error":{"message":"no such task"}})");
  });
  auto got = Run(ctx_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "上游任务状态尚未同步，将继续查询原任务（任务 T1）");
  EXPECT_NE(got.error().As<failure::StatePendingError>(), nullptr);
  // Three polls and no more, and the error names T1 so that the job can be asked about again
  // later.
  EXPECT_EQ(Sent("GET").size(), 3u);
}

// A video job the provider created and then stopped finding (MiniMax's
// "task not found" under a 404, three polls in a row): the job exists, so
// the run says its state never came back, not that the model or the
// interface is missing.
TEST_F(ProtocolTaskRunTest, AVideoJobTheProviderStopsFindingSaysSoNotThatTheModelIsMissing) {
  std::string manifest(kImageManifest);
  for (auto [from, to] : {std::pair<std::string, std::string>{R"(["image"])", R"(["video"])"},
                          {R"("resultKind":"image")", R"("resultKind":"video")"}}) {
    manifest.replace(manifest.find(from), from.size(), to);
  }
  auto loaded = protocol::LoadManifest(manifest);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  adapter_ = *loaded;
  input_.mode = "video";
  server_.Handle("/v1/images", [](const FakeRequest&) {
    return JsonReply(200, R"({"id":"mm-1","status":"queued"})");
  });
  int polls = 0;
  server_.Handle("/v1/images/mm-1", [&](const FakeRequest&) {
    // One good answer comes first, so the job is known to exist; the three misses after it make 4
    // polls in all.
    if (++polls == 1) return JsonReply(200, R"({"status":"processing"})");
    return JsonReply(404, R"({"base_resp":{"status_code":2013,"status_msg":"task not found"}})");
  });
  auto got = Run(ctx_);
  ASSERT_FALSE(got);
  EXPECT_EQ(polls, 4);
  // The poll step hands a video 404 on as a plain HTTP error. The pending error seen here is
  // therefore made by the loop once its polls are used up.
  const auto* pending = got.error().As<failure::StatePendingError>();
  ASSERT_NE(pending, nullptr) << got.error().Text();
  EXPECT_EQ(pending->task_id, "mm-1");
  EXPECT_EQ(got.error().Text(), "上游任务状态尚未同步，将继续查询原任务（任务 mm-1）");
  const failure::Failure classified = failure::ClassifyError(got.error());
  // Stored failures are sorted by this category. The two checks here guard the wording users see:
  // uncertain, and not that the model or interface is unavailable.
  EXPECT_EQ(classified.category, "submission_uncertain");
  EXPECT_EQ(failure::PersistableTaskFailureMessage(got.error()).find("当前模型或接口不可用"),
            std::string::npos)
      << failure::PersistableTaskFailureMessage(got.error());
}

TEST_F(ProtocolTaskRunTest, AVideoJobWhoseStatusAnswersCannotBeReadMayStillComeNotARefusal) {
  std::string manifest(kImageManifest);
  for (auto [from, to] : {std::pair<std::string, std::string>{R"(["image"])", R"(["video"])"},
                          {R"("resultKind":"image")", R"("resultKind":"video")"}}) {
    manifest.replace(manifest.find(from), from.size(), to);
  }
  auto loaded = protocol::LoadManifest(manifest);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  adapter_ = *loaded;
  input_.mode = "video";
  server_.Handle("/v1/images", [](const FakeRequest&) {
    return JsonReply(200, R"({"id":"mm-1","status":"queued"})");
  });
  // Answers of a gateway in the way, cut short, or of another shape.
  for (const std::string unreadable :
       {"<html>gateway</html>", R"({"status":)", "[1,2]", R"("processing")"}) {
    // All four bodies come with status 200, so the failure lies in reading them and not in HTTP: a
    // web page, an object cut short, an array and a bare string.
    SCOPED_TRACE(unreadable);
    int polls = 0;
    // Installing the handler anew in each round binds it to that round's counter and body, both of
    // which end with the round.
    server_.Handle("/v1/images/mm-1", [&](const FakeRequest&) {
      ++polls;
      return JsonReply(200, unreadable);
    });
    auto got = Run(ctx_);
    ASSERT_FALSE(got);
    // Asked as often as unreadable answers are borne, then concluded as a
    // job whose state has not come through.
    EXPECT_EQ(polls, 3);
    const auto* pending = got.error().As<failure::StatePendingError>();
    ASSERT_NE(pending, nullptr) << got.error().Text();
    EXPECT_EQ(pending->task_id, "mm-1");
    EXPECT_EQ(failure::ClassifyError(got.error()).category, "submission_uncertain");
    EXPECT_EQ(failure::PersistableTaskFailureMessage(got.error()),
              "提交结果尚未确认，上游任务可能仍在执行。请先查询原任务状态，不要立即重新提交。");
  }
  // One unreadable answer among readable ones is only a retry.
  int polls = 0;
  // Replaces the handler of the last round before the next run, since that one refers to variables
  // that no longer exist.
  server_.Handle("/v1/images/mm-1", [&](const FakeRequest&) {
    if (++polls == 1) return JsonReply(200, "<html>gateway</html>");
    return JsonReply(200, R"({"status":"failed","error":{"message":"render failed"}})");
  });
  auto ended = Run(ctx_);
  ASSERT_FALSE(ended);
  EXPECT_EQ(polls, 2);
  // The first answer is unreadable and the second a clear failure, so the run ends at poll 2 with
  // the job's own end and not as pending.
  EXPECT_NE(ended.error().As<failure::ProviderTaskEndedError>(), nullptr) << ended.error().Text();
}

// Create replies that end the run without a poll. The `unknown` column says whether the error must
// be a SubmissionUnknownError, that is, whether a job may still exist.
TEST_F(ProtocolTaskRunTest, CreateOutcomes) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
    bool unknown;
  };
  // The second body names its job under "task_id", which the manifest does not list; the id in the
  // message shows that the raw body was searched for it.
  const std::vector<Case> cases = {
      {"pending without any id", 200, R"({"status":"queued"})",
       "提交结果尚未确认：创建请求未返回可查询的任务 ID，请核对供应商任务记录", true},
      {"failed without message", 200, R"({"status":"failed","task_id":"T"})",
       "声明式协议任务失败（任务 T）：上游返回失败状态", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Handle("/v1/images", [&](const FakeRequest&) { return JsonReply(c.status, c.body); });
    auto got = Run(ctx_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(got.error().As<failure::SubmissionUnknownError>() != nullptr, c.unknown);
  }
  // Neither case may be followed up: one has nothing to ask for and the other has already ended.
  EXPECT_TRUE(Sent("GET").empty());
}

// A job the provider answers with a failed or cancelled status word, at its
// create or at a poll, ends as that job ended, in the provider's words; a
// create that failed without naming a job ended no job.
TEST_F(ProtocolTaskRunTest, AJobTheProviderEndsIsReportedAsEndedInItsWords) {
  struct Case {
    const char* name;
    std::string create;
    std::string poll;
    std::string status;  // "" when no job is named
    std::string want;
  };
  // "Canceled" and "FAILED" come back as "cancelled" and "failed", so the status on the error is
  // the normalised word. Where the provider gives no message, a general text takes its place.
  const std::vector<Case> cases = {
      {"failed at a poll", R"({"id":"E1","status":"queued"})",
       R"({"status":"failed","error":{"message":"画面审核未通过"}})", "failed",
       "声明式协议任务失败（任务 E1）：画面审核未通过"},
      {"cancelled at a poll", R"({"id":"E1","status":"queued"})", R"({"status":"Canceled"})",
       "cancelled", "声明式协议任务失败（任务 E1）：上游返回失败状态"},
      {"failed at its create", R"({"id":"E1","status":"FAILED"})", "", "failed",
       "声明式协议任务失败（任务 E1）：上游返回失败状态"},
      {"failed at a create naming no job", R"({"status":"failed"})", "", "", "上游返回失败状态"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Handle("/v1/images", [&](const FakeRequest&) { return JsonReply(200, c.create); });
    // Installed for each case, though the creates that already failed never reach it.
    server_.Handle("/v1/images/E1", [&](const FakeRequest&) { return JsonReply(200, c.poll); });
    auto got = Run(ctx_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
    const auto* ended = got.error().As<failure::ProviderTaskEndedError>();
    // The error type depends on a job being named: without an id the failure is reported as plain
    // text only.
    ASSERT_EQ(ended != nullptr, !c.status.empty()) << got.error().Text();
    if (ended != nullptr) {
      EXPECT_EQ(ended->task_id, "E1");
      EXPECT_EQ(ended->status, c.status);
    }
  }
}

// Uses the same create path in audio mode. The content type is written in mixed case with a
// parameter, so the check must ignore both.
TEST_F(ProtocolTaskRunTest, AudioEventStreamRepliesAreReadAsSpeechEvents) {
  std::string stream;
  // The handler reads `stream` by reference, so assigning a new text is enough to change the next
  // reply.
  server_.Handle("/v1/images", [&](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(200, stream);
    r.headers = {{"Content-Type", "Text/Event-Stream; charset=utf-8"}};
    return r;
  });
  input_.mode = "audio";
  // One piece of audio arrives and no closing event follows, which must count as a broken
  // connection and not as a short but finished clip.
  stream = "data: {\"type\":\"speech.audio.delta\",\"audio\":\"AAAA\"}\n\n";
  auto cut = Run(ctx_);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text(), "音乐生成连接中断，未收到完成结果；请先检查原任务，避免重复付费");

  stream = "data: {\"type\":\"error\"}\n\n";
  auto failed = Run(ctx_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "音乐生成失败，请查看任务详情");
  // One create per run: neither failure leads to an automatic second request, which could be
  // charged again.
  EXPECT_EQ(Sent("POST").size(), 2u);
}

// The single query takes the id as an argument, so none of the replies needs to contain one.
TEST_F(ProtocolTaskRunTest, RequeryReportsTheProviderStatus) {
  std::string reply;
  server_.Handle("/v1/images/q-1", [&](const FakeRequest&) { return JsonReply(200, reply); });
  struct Case {
    std::string body;
    std::string status;
    std::string error;
  };
  // "running" comes back as processing with neither result nor error, which tells the caller to
  // ask again later. Only the failed case has an error and only the finished one a result.
  const std::vector<Case> cases = {
      {R"({"status":"running"})", "processing", ""},
      {R"({"status":"failed"})", "failed", "声明式协议任务失败（任务 q-1）：上游返回失败状态"},
      {R"({"status":"completed","image_url":"https://cdn.test/q.png"})", "succeeded", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    reply = c.body;
    ProtocolVideoQuery got = QueryProtocolAdapterVideoTask(ctx_, deps_, *adapter_, "q-1", input_);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.err ? got.err->Text() : "", c.error);
    // Also holds when there is no error at all, since the expected side is then false.
    EXPECT_EQ(got.err && got.err->As<failure::ProviderTaskEndedError>() != nullptr,
              c.status == "failed");
    EXPECT_EQ(got.result.has_value(), c.status == "succeeded");
  }
}

TEST_F(ProtocolTaskRunTest, InvalidInlineReferenceImageSendsNothing) {
  Media ref;
  // The URL itself is well formed and decodes, so what fails is the comparison of the bytes with
  // the declared PNG type.
  ref.data_url = "data:image/png;base64,aGVsbG8=";  // "hello"
  input_.reference_images = {ref};
  auto got = Run(ctx_);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().As<failure::RequestPreparationError>(), nullptr);
  EXPECT_NE(got.error().Text().find("参考图片 1 MIME 类型无效或内容不是图片："), std::string::npos)
      << got.error().Text();
  // No request of any kind reaches the server, as the check sits between building the create and
  // sending it.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ProtocolTaskRunTest, WithoutAdapterForTheInterface) {
  // Nothing is registered under this name, so the lookup through the context fails and no request
  // is built. The fixture's own adapter is not used as a substitute.
  input_.config.interface_type = "missing-one";
  auto got = RunDeclarativeProtocolTask(ctx_, deps_, input_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "接口类型 missing-one 未安装声明式适配器");
}

// Joins the two halves used in production: the choice finds an adapter in the context's registry
// by interface type, and the declared run then executes that adapter.
TEST_F(ProtocolTaskRunTest, TheChoiceFindsDeclaredInterfacesAndTheRunServesThem) {
  server_.Handle("/v1/images", [](const FakeRequest&) {
    return JsonReply(200,
                     R"({"id":"j","status":"completed","image_url":"https://cdn.test/b.png"})");
  });
  const RegistryProtocolChoice choice;
  const DeclaredProtocolRun declared(deps_);
  std::shared_ptr<const protocol::Adapter> adapter = choice.ChooseProtocol(ctx_, input_);
  ASSERT_NE(adapter, nullptr);
  auto got = declared.RunAdapter(WithSubmissionKey(ctx_, "k"), *adapter, input_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->get()->at("images").as_array().at(0).at("url").as_string(),
            "https://cdn.test/b.png");

  // An interface no plug-in declares stays with the mode's own runner.
  input_.config.interface_type = "openai-image";
  // Null is the agreed answer for "not declared by a plug-in", not an error. The count below stays
  // at 1, since choosing sends nothing.
  EXPECT_EQ(choice.ChooseProtocol(ctx_, input_), nullptr);
  EXPECT_EQ(Sent("POST").size(), 1u);
}

// Enters through the image runner instead of calling the protocol run directly, to show that it
// passes the task on to `declared`.
TEST_F(ProtocolTaskRunTest, ImageRunnerStepsRunTheDeclaredTask) {
  server_.Handle("/v1/images", [](const FakeRequest&) {
    return JsonReply(200,
                     R"({"id":"j","status":"completed","image_url":"https://cdn.test/c.png"})");
  });
  const DeclaredProtocolRun declared(deps_);
  const ProviderImageRunner image({.managed_image = nullptr, .declared = &declared});

  auto got = image.RunImage(WithSubmissionKey(ctx_, "k"), input_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->get()->at("images").as_array().at(0).at("url").as_string(),
            "https://cdn.test/c.png");
  EXPECT_EQ(Sent("POST").size(), 1u);

  // Without the declared run the step is refused by name, nothing sent.
  const ProviderImageRunner bare({});
  auto no_run = bare.RunImage(ctx_, input_);
  ASSERT_FALSE(no_run);
  EXPECT_NE(no_run.error().Text().find("declarative_protocol_task"), std::string::npos);
  // Still the one request of the first runner.
  EXPECT_EQ(Sent("POST").size(), 1u);
}

// A chat provider whose protocol id names the chat stream format.
std::string ChatManifest(std::string_view extra_body) {
  // The provider id "chat-completion" is what selects the stream format. `extra_body` is inserted
  // right after the prompt member, so it has to start with a comma, as in ,"stream_options":"yes",
  // or be empty.
  return std::string(R"({"apiVersion":"zolvex.plugin/v3","id":"acme","name":"Acme",
  "version":"1.0.0","contributes":{"providers":[{"id":"chat-completion","label":"Chat",
   "capabilities":["text"],"scopes":["creation"],
   "create":{"method":"POST","path":"/chat/completions","body":{"prompt":"${request.prompt}")") +
         std::string(extra_body) + R"(}},
   "poll":{"method":"GET","path":"/x/{{taskId}}"},
   "response":{"taskIdPaths":["id"],"statusPaths":["status"]}}]}})";
}

// Streaming needs both text mode and `stream_text`; with either one missing the run would send an
// ordinary create.
TEST_F(ProtocolTaskRunTest, StreamedTextCreateIsReadAsItArrives) {
  // The reasoning piece stands between two content pieces, so the test also shows that the two
  // kinds are collected separately.
  server_.Handle("/v1/chat/completions", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(
        200,
        "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
        "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\" think \"}}]}\n\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n"
        "data: [DONE]\n\n");
    r.headers = {{"Content-Type", "text/event-stream"}};
    return r;
  });
  auto loaded = protocol::LoadManifest(ChatManifest(""));
  ASSERT_TRUE(loaded) << loaded.error().Text();
  input_.mode = "text";
  input_.stream_text = true;
  std::vector<std::string> pieces;
  // Records each piece as it is handed over, which shows delivery in parts and not one call with
  // the whole text.
  input_.on_text_delta = [&](std::string_view piece) { pieces.emplace_back(piece); };
  auto got = RunProtocolAdapterTaskWithPolicy(ctx_, deps_, **loaded, input_, Policy("text"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->at("text").as_string(), "Hello");
  // The stream carried " think " with spaces around it; the stored reasoning is trimmed.
  EXPECT_EQ(got->at("reasoning").as_string(), "think");
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "lo"}));
  std::vector<FakeRequest> posts = Sent("POST");
  ASSERT_EQ(posts.size(), 1u);
  // Looks at the body as sent: neither "stream" nor "stream_options" is in the manifest, so both
  // were added by the run.
  auto body = ParseJsonObject(posts[0].body);
  ASSERT_TRUE(body) << posts[0].body;
  EXPECT_TRUE(body->at("stream").as_bool());
  EXPECT_TRUE(body->at("stream_options").at("include_usage").as_bool());
  EXPECT_EQ(posts[0].Header("Accept"), "text/event-stream");

  // Stream options that are no object fail before anything is sent.
  auto bad = protocol::LoadManifest(ChatManifest(R"(,"stream_options":"yes")"));
  ASSERT_TRUE(bad) << bad.error().Text();
  auto refused = RunProtocolAdapterTaskWithPolicy(ctx_, deps_, **bad, input_, Policy("text"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "stream_options 必须是 JSON 对象");
  // Still the single request of the first half, so the refusal came before sending.
  EXPECT_EQ(Sent("POST").size(), 1u);
}

// `task` is what the wider reader must find and `job` what the stricter one must find. They differ
// only for "request_id", which is enough to poll by but does not name a job.
TEST(ProviderTaskIDTest, Readers) {
  struct Case {
    const char* body;
    std::string task;
    std::string job;
  };
  // The order of the search shows in the rows: "data" wins over "Response" and the top level over
  // both. Spaces around an id are removed, and a body that is not JSON gives two empty ids without
  // an error.
  const Case cases[] = {
      {R"({"Response":{"TaskId":"r-1"}})", "r-1", "r-1"},
      {R"({"data":{"id":"d-1"},"Response":{"TaskId":"r-1"}})", "d-1", "d-1"},
      {R"({"request_id":"q-1"})", "q-1", ""},
      {R"({"id":"  top  ","data":{"id":"d"}})", "top", "top"},
      {R"({"name":"operations/1","data":{"name":"x"}})", "operations/1", "operations/1"},
      {"not json", "", ""},
  };
  for (const Case& c : cases) {
    auto task = ExtractProviderTaskID(c.body);
    auto job = ExtractExplicitProviderJobID(c.body);
    ASSERT_TRUE(task && job) << c.body;
    EXPECT_EQ(*task, c.task) << c.body;
    EXPECT_EQ(*job, c.job) << c.body;
  }
  // A number is not accepted as an id. With nothing nested to fall back on, the type error is the
  // answer.
  EXPECT_FALSE(ExtractProviderTaskID(R"({"id":7})"));
  // The wrong type inside "data" ends the search, so the good id under "Response" is not used.
  EXPECT_FALSE(ExtractProviderTaskID(R"({"data":{"id":7},"Response":{"TaskId":"r"}})"));
  // A wrong type at the top is less strict: the id under "data" is still found and returned.
  EXPECT_EQ(*ExtractProviderTaskID(R"({"id":7,"data":{"id":"d"}})"), "d");
}

// Fixes the numbers the runs above rely on: video waits 30 s before and between polls, image
// starts at once and asks every 2.5 s. Of the three modes checked, image alone bears other
// failures, up to 6.
TEST(ProtocolTaskPollPolicyTest, ByMode) {
  VideoPollPolicy video = ProtocolTaskPollPolicy("video");
  EXPECT_EQ(video.initial_delay, seconds(30));
  EXPECT_EQ(video.interval, seconds(30));
  EXPECT_EQ(video.max_other_failures, 0);
  VideoPollPolicy image = ProtocolTaskPollPolicy("image");
  EXPECT_EQ(image.initial_delay, Duration::zero());
  EXPECT_EQ(image.interval, std::chrono::milliseconds(2500));
  EXPECT_EQ(image.max_other_failures, 6);
  EXPECT_EQ(ProtocolTaskPollPolicy("text").max_other_failures, 0);
}

}  // namespace
}  // namespace zolvex::generation
