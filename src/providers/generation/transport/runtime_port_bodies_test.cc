/*
 * Runs the receipt, task-stage, poll-notice and image-interception functions against a test store,
 * a collecting logger and loopback HTTP servers. The fixture writes task rows and gathers log
 * lines; tests then reload rows, since the functions write to the store and not to the caller's
 * copy. StoreReceipts puts the receipt function behind the runtime's port, so that provider calls
 * made through the real transport end as rows in api_call_logs. ScriptedSubmissions takes the
 * place of the durable image submission service and notes what it was asked to send.
 */
#include "providers/generation/transport/runtime_port_bodies.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>

#include "base/testing/fake_http_server.h"
#include "base/testing/test_certificate.h"
#include "providers/failure/errors.h"
#include "providers/generation/transport/http.h"
#include "providers/generation/transport/image_replay.h"
#include "providers/generation/transport/loopback_test_support.h"
#include "providers/generation/transport/request_evidence.h"
#include "store/repository/core/test_store.h"
#include "store/repository/tasks/task_rows.h"

namespace zolvex::generation {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

struct LogLine {
  std::string user, task, level, message, details;
};

// The receipt port as the application binds it: every observation goes to
// ObserveTransportReceipt with the real store.
class StoreReceipts final : public ReceiptPort {
 public:
  // The repository is borrowed and must outlive this port; the fixture's store does.
  explicit StoreReceipts(const repository::Repository* repo) : repo_(repo) {}
  void Observe(const TransportObservation& obs) const override {
    // The end time is derived from started_at, so a row's duration comes from a fixed 25 ms and
    // not from how long the call really took.
    ObserveTransportReceipt(
        repo_, TaskFromContext,
        [this](model::ApiCallLog row) {
          // The id is taken from the size under the same lock that covers the append, so
          // concurrent observations cannot share one: the first row is "row-1", the second
          // "row-2".
          std::lock_guard lock(mu_);
          row.id = "row-" + std::to_string(rows_.size() + 1);
          (void)repository::Create(*repo_, row);
          // The move comes after the store write, which still needs the row's fields.
          rows_.push_back(std::move(row));
        },
        obs, obs.started_at + std::chrono::milliseconds(25));
  }
  void NotifyPoll(const Context&, std::string_view, const std::optional<Error>&) const override {}
  void SyncProgress(std::string_view, std::string_view) const override {}
  // Returns a copy made under the lock, so a caller can iterate while further observations arrive.
  std::vector<model::ApiCallLog> rows() const {
    std::lock_guard lock(mu_);
    return rows_;
  }

 private:
  const repository::Repository* repo_;
  // Mutable because the port's Observe is const yet has to append.
  mutable std::mutex mu_;
  mutable std::vector<model::ApiCallLog> rows_;
};

class RuntimePortBodiesTest : public repository::StoreTest {
 protected:
  // Stores a running task whose lease has five minutes left on the fixture's clock. The returned
  // copy is a snapshot: a later change of the row, such as a new lease owner, does not reach it,
  // and the lease test depends on that.
  model::Task PutTask(std::string id, std::string type, std::string owner = "w1") {
    model::Task t;
    t.id = std::move(id);
    t.user_id = "u1";
    t.type = std::move(type);
    t.status = std::string(model::kTaskStatusRunning);
    t.lease_owner = std::move(owner);
    t.lease_expires_at = clock_.Now() + std::chrono::minutes(5);
    t.created_at = clock_.Now();
    t.updated_at = t.created_at;
    EXPECT_TRUE(repository::Create(repo_, t));
    return t;
  }
  model::Task Load(std::string_view id) {
    auto t = repository::LoadTaskByID(repo_, id);
    EXPECT_TRUE(t) << t.error().Text();
    // After a failed load the test is already marked as failed; an empty task lets the remaining
    // field checks run instead of reading a value that is not there.
    return t ? *t : model::Task{};
  }
  // The callback captures the fixture and must not outlive it. It copies the views into strings,
  // because they need only be valid during the call.
  TaskLogger Logger() {
    return [this](std::string_view user, std::string_view task, std::string_view level,
                  std::string_view message, std::string_view details) -> Status {
      std::lock_guard lock(mu_);
      lines_.push_back({std::string(user), std::string(task), std::string(level),
                        std::string(message), std::string(details)});
      return Ok();
    };
  }
  std::mutex mu_;
  std::vector<LogLine> lines_;
  // Kept in the fixture so that it outlasts the network a test body builds on it.
  outbound::OwnPorts ports_;
};

TEST_F(RuntimePortBodiesTest, ResultTransferStageLogsItsPhaseOnce) {
  model::Task task = PutTask("t1", "zadavu_video");
  // An ordinary stage is written without a log line; only the result transfer stage below adds
  // one.
  ASSERT_TRUE(SetTaskStage(Context::Background(), repo_, Logger(), "上游生成中", task));
  EXPECT_TRUE(lines_.empty());
  ASSERT_TRUE(SetTaskStage(Context::Background(), repo_, Logger(), "正在取回生成结果", task));
  EXPECT_EQ(Load("t1").stage, "正在取回生成结果");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].level, "info");
  EXPECT_EQ(lines_[0].message, "开始取回生成结果");
  EXPECT_EQ(lines_[0].details, R"({"phase":"result_transfer_start"})");
  EXPECT_EQ(lines_[0].user, "u1");

  // The end of the transfer has no stage of its own, so its line comes from a direct call.
  LogTaskPhase(&repo_, Logger(), "t1", "result_transfer_end");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[1].message, "取回生成结果阶段结束");
  // An unknown task and a null repository both add nothing, so the count stays at two.
  LogTaskPhase(&repo_, Logger(), "missing", "result_transfer_end");
  LogTaskPhase(nullptr, Logger(), "t1", "result_transfer_end");
  EXPECT_EQ(lines_.size(), 2u);
}

TEST_F(RuntimePortBodiesTest, StageAfterLeaseMovedOrContextEndedFails) {
  model::Task task = PutTask("t1", "zadavu_video");
  // The row now belongs to w2 while `task` still names w1, so the stage write has to be refused
  // and no transfer line may appear.
  Exec("UPDATE tasks SET lease_owner = 'w2' WHERE id = 't1'");
  Status moved = SetTaskStage(Context::Background(), repo_, Logger(), "正在取回生成结果", task);
  EXPECT_FALSE(moved);
  Context done = Context::Background().WithCancel();
  done.Cancel();
  Status canceled = SetTaskStage(done, repo_, Logger(), "x", task);
  ASSERT_FALSE(canceled);
  // The lease is stale here as well, so this error shows that the ended context is what gets
  // reported, not the lost lease.
  EXPECT_TRUE(canceled.error().Is(kErrCanceled));
  EXPECT_TRUE(lines_.empty());
  EXPECT_NE(Load("t1").stage, "正在取回生成结果");
}

TEST_F(RuntimePortBodiesTest, ImageJobIDStoredForImageCallsOnly) {
  PutTask("img", "zadavu_image");
  PutTask("vid", "zadavu_video");
  PutTask("img2", "zadavu_image_edit");
  // stored_on names the task expected to receive the job id, empty for none; it labels failures,
  // while the stored ids are checked after the loop.
  struct Case {
    std::string meta_task, meta_capability;
    std::optional<std::string> context_task;
    std::string stored_on;
  };
  // The first two cases name their task in the call metadata and differ in capability. The third
  // leaves the metadata empty, so both the task and its image type can come only from the context.
  for (const Case& c :
       {Case{"img", "image", std::nullopt, "img"}, Case{"vid", "video", std::nullopt, ""},
        Case{"", "", std::string("img2"), "img2"}}) {
    SCOPED_TRACE(c.stored_on);
    CallRuntime rt;
    rt.call.task_id = c.meta_task;
    rt.call.capability = c.meta_capability;
    rt.call.request_kind = "create";
    Context ctx = WithRuntime(Context::Background(), rt);
    if (c.context_task) ctx = WithTaskContext(ctx, Load(*c.context_task));
    outbound::HttpRequest req;
    req.method = "POST";
    req.url = "https://p.example/v1/images/generations";
    TransportObservation obs;
    obs.request = std::make_shared<const outbound::HttpRequest>(req);
    obs.request_context = ctx;
    obs.status_code = 200;
    // The value tells the cases apart: "job-img" and "job-vid" from the metadata, "job-ctx" when
    // only the context names the task.
    obs.headers.Set("X-Image-Job-Id", "job-" + (c.meta_task.empty() ? "ctx" : c.meta_task));
    obs.body = "{}";
    int rows = 0;
    ObserveTransportReceipt(
        &repo_, TaskFromContext, [&](model::ApiCallLog) { ++rows; }, obs, clock_.Now());
    // The call-log row is due for the video call too; only the job id is limited to images.
    EXPECT_EQ(rows, 1);
  }
  EXPECT_EQ(Load("img").image_job_id, "job-img");
  EXPECT_EQ(Load("vid").image_job_id, "");
  EXPECT_EQ(Load("img2").image_job_id, "job-ctx");

  // No request: no evidence, no row.
  auto [ctx, recorder] = WithTaskRequestEvidence(Context::Background());
  // The observation's request pointer stays null, and that alone must suppress the evidence and
  // the row, although a recorder is present in the context.
  TransportObservation empty;
  empty.request_context = ctx;
  int rows = 0;
  ObserveTransportReceipt(
      &repo_, TaskFromContext, [&](model::ApiCallLog) { ++rows; }, empty, clock_.Now());
  EXPECT_EQ(rows, 0);
  EXPECT_TRUE(recorder->Snapshot(false).requests.empty());
}

TEST_F(RuntimePortBodiesTest, PollNoticeLevels) {
  CallRuntime rt;
  // No task row is stored in this test, so the ids in the lines come from the runtime's call
  // metadata.
  rt.call.task_id = "t1";
  rt.call.user_id = "u1";
  Context ctx = WithRuntime(Context::Background(), rt);
  NotifyPollReceipt(ctx, &repo_, Logger(), "recovered", std::nullopt);
  NotifyPollReceipt(ctx, &repo_, Logger(), "failing", Error::New("HTTP 502 from upstream"));
  // Neither of these two calls may log: the first context carries no runtime and so no task, the
  // second call has no repository. Of four notices, two lines remain.
  NotifyPollReceipt(Context::Background(), &repo_, Logger(), "failing", std::nullopt);
  NotifyPollReceipt(ctx, nullptr, Logger(), "failing", std::nullopt);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].level, "info");
  EXPECT_EQ(lines_[0].message, "上游任务查询已恢复");
  EXPECT_EQ(lines_[0].details, "");
  EXPECT_EQ(lines_[1].level, "warn");
  EXPECT_EQ(lines_[1].message, "上游任务查询暂时异常，正在继续查询原任务");
  EXPECT_EQ(lines_[1].details, "HTTP 502 from upstream");
  EXPECT_EQ(lines_[1].task, "t1");
}

// The canary key goes out by bearer, by x-goog-api-key and in the query; the
// fake echoes it in 401 bodies and redirects across origins. It must reach
// no call-log column, no evidence, no task log line and no stored error.
TEST_F(RuntimePortBodiesTest, CanaryKeyReachesNoRecord) {
  const std::string key = "sk-canary-5b7e1f0a93";
  // A second loopback address makes this server another origin than the provider, so a redirect to
  // it crosses origins.
  FakeHttpServer other("127.0.0.2");
  ASSERT_TRUE(other.ok());
  other.SetDefault([&](const FakeRequest& r) {
    return FakeResponse::Text(401, R"({"error":{"message":"invalid key )" + key +
                                       " auth=" + r.Header("Authorization") +
                                       r.Header("x-goog-api-key") + R"("}})");
  });
  FakeHttpServer provider;
  provider.SetDefault([&](const FakeRequest& r) {
    if (r.path.find("echo") != std::string::npos) {
      return FakeResponse::Text(401, "bad key " + key + " from " + r.target);
    }
    // A 307 keeps the method and body, so a client that follows it repeats the POST at the other
    // origin.
    return FakeResponse::Redirect(307, other.URL("/elsewhere"));
  });
  PutTask("t1", "zadavu_image");
  auto receipts = std::make_shared<StoreReceipts>(&repo_);
  CallRuntime rt;
  rt.receipts = receipts;
  rt.call.task_id = "t1";
  rt.call.user_id = "u1";
  rt.call.capability = "image";
  Config config;
  config.base_url = provider.URL("");
  config.api_key = key;
  config.api_format = "openai";
  // The runtime, the call's secrets and the evidence recorder all sit in one context, so the three
  // calls below share one receipt port and one recorder.
  auto [ctx, recorder] =
      WithTaskRequestEvidence(WithCallSecrets(WithRuntime(Context::Background(), rt), config));

  auto bearer =
      PostJSON(ctx, "/images/generations", boost::json::object{{"prompt", "cat"}}, config);
  auto goog = PostGeminiJSON(ctx, "/models/m:generateContent", boost::json::object{}, config);
  // Here the key is part of the URL itself, which puts it at risk in the path and address columns
  // as well as in the echoed body.
  auto query = GetProviderExternalBinary(ctx, provider.URL("/echo?key=" + key), config);
  ASSERT_FALSE(bearer);
  ASSERT_FALSE(goog);
  ASSERT_FALSE(query);
  for (const FakeRequest& hop : other.Requests()) EXPECT_FALSE(hop.HasHeader("Authorization"));

  // Collects every text to be searched, so that one loop at the end applies the same two checks to
  // all of them.
  std::vector<std::string> texts;
  for (const model::ApiCallLog& r : receipts->rows()) {
    for (const std::string* s :
         {&r.path, &r.upstream_url, &r.request_body, &r.response_body, &r.error, &r.error_code,
          &r.provider_request_id, &r.provider_status}) {
      texts.push_back(*s);
    }
  }
  // One row for each call, not for each hop: three calls give three rows, and redirects add none.
  EXPECT_EQ(receipts->rows().size(), 3u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_call_logs WHERE task_id = 't1'"), 3);
  // Searches the table itself, since the rows held in memory could differ from what was written.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_call_logs WHERE response_body LIKE '%canary%' OR "
                  "error LIKE '%canary%' OR upstream_url LIKE '%canary%'"),
            0);
  model::TaskFailureDiagnostics snap = recorder->Snapshot(false);
  EXPECT_EQ(snap.requests.size(), 3u);
  for (const auto& e : snap.requests) {
    texts.push_back(e.summary);
    texts.push_back(e.request_id);
    texts.push_back(e.provider_code);
  }
  model::Task task = Load("t1");
  task.failure_diagnostics = snap;
  // The request passed for the secrets is empty, so the values to scrub have to come from the
  // context.
  CaptureTaskFailureDiagnostics(task, query.error(), "unknown", clock_.Now(),
                                CallSecretValues(ctx, outbound::HttpRequest{}));
  texts.push_back(task.failure_diagnostics->summary);
  texts.push_back(task.failure_diagnostics->stage);
  NotifyPollReceipt(ctx, &repo_, Logger(), "failing", query.error());
  // The key sits in a locally built error text here, not in a provider's reply. Only the key is
  // replaced; the words around it and the wrapped cause must remain.
  NotifyPollReceipt(ctx, &repo_, Logger(), "failing",
                    Error::Wrap("poll with " + key, Error::New("reset")));
  ASSERT_EQ(lines_.size(), 2u);
  texts.push_back(lines_[0].details);
  texts.push_back(lines_[1].details);
  EXPECT_EQ(lines_[1].details, "poll with [REDACTED]: reset");
  // Searching for the fragment as well as the whole key also catches a copy that was cut short or
  // masked only in part.
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    EXPECT_EQ(text.find("canary"), std::string::npos) << text;
  }
}

class ScriptedSubmissions final : public ImageSubmissionService {
 public:
  // Switched by the test between calls to choose the stored path or the direct send.
  bool durable = true;
  // Mutable because sending is const in the interface; each entry joins the attempt id and the
  // task id.
  mutable std::vector<std::string> sent_for;
  zolvex::Result<PreparedImageSubmission> PrepareImageSubmission(
      const Context&, const outbound::HttpRequest& request) const override {
    PreparedImageSubmission p;
    p.submission.attempt_id = "sub-1";
    p.submission.task_id = "t1";
    p.durable = durable;
    // An empty body is the scripted way to make freezing fail.
    if (request.body.empty()) return Fail("nothing to freeze");
    return p;
  }
  zolvex::Result<BinaryReply> SendImageSubmission(const Context&,
                                                  const model::ImageSubmission& submission,
                                                  const model::Task& task) const override {
    sent_for.push_back(submission.attempt_id + "/" + task.id);
    return BinaryReply{R"({"data":[]})", "application/json"};
  }
};

TEST_F(RuntimePortBodiesTest, ImageRequestsTakeTheDurablePathOnlyWhenReplayable) {
  testing::TempDir certs_dir;
  auto certs = testing::MakeTestCertificates(certs_dir.path(), {"img.example.test"});
  ASSERT_FALSE(certs.ca_file.empty());
  FakeHttpServer server;
  ASSERT_TRUE(server.EnableTls(certs.cert_file, certs.key_file));
  server.SetDefault([](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(200, R"({"data":[{"url":"x"}]})");
    r.headers = {{"Content-Type", "application/json"}};
    return r;
  });
  auto network = LoopbackNetwork(&ports_, certs.ca_file);
  // The environment holds a plain pointer, so `network` must outlive every context derived from
  // this one.
  Context base = WithProviderTransportEnv(Context::Background(), {.network = network.get()});
  outbound::HttpRequest req;
  req.method = "POST";
  req.url = "https://img.example.test:" + std::to_string(server.port()) + "/v1/images/generations";
  req.body = R"({"prompt":"cat"})";
  // Carries both the replay protocol mark and the running task; `base` has neither, which makes it
  // the context for the request that is not replayable.
  Context replay = WithTaskContext(WithImageReplayProtocol(base, kImageReplayProtocol),
                                   PutTask("t1", "zadavu_image"));
  ScriptedSubmissions submissions;

  // Not replayable: left to the caller, whatever the service can do.
  auto plain = InterceptImageRequest(base, req, true, &submissions, TaskFromContext);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->handled);
  outbound::HttpRequest with_query = req;
  // The mark alone is not enough: a query in the address also leaves the request to the caller.
  with_query.url += "?a=1";
  EXPECT_FALSE(
      InterceptImageRequest(replay, with_query, true, &submissions, TaskFromContext)->handled);

  // Replayable without the service, or without task execution's submissions.
  auto owner = InterceptImageRequest(replay, req, false, &submissions, TaskFromContext);
  ASSERT_FALSE(owner);
  EXPECT_NE(owner.error().As<failure::ImagePreparationError>(), nullptr);
  ASSERT_NE(owner.error().Cause(), nullptr);
  EXPECT_EQ(owner.error().Cause()->Text(), "图片请求缺少恢复所有者");
  // A null submission service yields the not-available error, still recognisable inside the
  // preparation error.
  auto unwired = InterceptImageRequest(replay, req, true, nullptr, TaskFromContext);
  ASSERT_FALSE(unwired);
  EXPECT_NE(unwired.error().As<failure::ImagePreparationError>(), nullptr);
  EXPECT_TRUE(unwired.error().Is(kErrImageSubmissionsNotAvailable));

  // Durable: the sender gets the submission and the context's task; nothing
  // goes out from here.
  auto durable = InterceptImageRequest(replay, req, true, &submissions, TaskFromContext);
  ASSERT_TRUE(durable) << durable.error().Text();
  EXPECT_TRUE(durable->handled);
  // "sub-1" was set by the prepare step and "t1" is the task taken from the context, so the entry
  // proves that both reached the sender.
  EXPECT_EQ(submissions.sent_for, std::vector<std::string>{"sub-1/t1"});
  EXPECT_TRUE(server.Requests().empty());

  // Not durable: sent directly through the transport.
  submissions.durable = false;
  auto direct = InterceptImageRequest(replay, req, true, &submissions, TaskFromContext);
  ASSERT_TRUE(direct) << direct.error().Text();
  EXPECT_TRUE(direct->handled);
  EXPECT_EQ(direct->body, R"({"data":[{"url":"x"}]})");
  // The single request belongs to the direct send; none of the earlier cases reached the server.
  EXPECT_EQ(server.Requests().size(), 1u);

  // Freezing fails on the empty body, and that local failure must come back as a preparation
  // error, not as an unhandled request.
  outbound::HttpRequest empty = req;
  empty.body.clear();
  auto unfrozen = InterceptImageRequest(replay, empty, true, &submissions, TaskFromContext);
  ASSERT_FALSE(unfrozen);
  EXPECT_NE(unfrozen.error().As<failure::ImagePreparationError>(), nullptr);
}

}  // namespace
}  // namespace zolvex::generation
