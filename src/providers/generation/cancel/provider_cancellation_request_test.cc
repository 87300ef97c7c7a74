/*
 * Runs the cancel request, the reconciliation check and the reconciliation loop against a loopback
 * HTTP server, the store fixture and its hand-advanced clock. Tests put a task row in the store,
 * call the code with callbacks that point it at the loopback server, then compare three traces:
 * the row read back, the requests the server saw and the captured log lines. Requests, rows and
 * log lines pile up across the cases of one test, so cases use distinct task ids and compare
 * against a count taken before the call or look at the last entry. The loop tests run the loop
 * body on a real thread and wait until it sleeps on the fixture clock before each advance. The
 * last test swaps the direct provider for a managed job that is found through its media envelope.
 */
#include "providers/generation/cancel/provider_cancellation_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/kernel/json.h"
#include "base/testing/fake_http_server.h"
#include "providers/generation/managed/managed_client.h"
#include "providers/generation/managed/managed_envelope.h"
#include "store/repository/core/test_store.h"
#include "store/repository/tasks/image_submission_store.h"
#include "store/repository/tasks/provider_cancellation.h"
#include "store/repository/tasks/task_rows.h"
#include "system/outbound/client.h"

namespace zolvex::generation {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

// One call of the log callback; the user id and task id it also receives are dropped.
struct LogLine {
  std::string level, message, payload;
};

// Stands in for the managed media service over the loopback fake: the
// upscale cancel as a POST of the job, the envelope query as a GET of the
// reference answering {"status", "task_id"}.
zolvex::Result<outbound::HttpClient::Fetched> SendToManagedFake(const Context& ctx,
                                                                const FakeHttpServer& server,
                                                                std::string method,
                                                                std::string path) {
  outbound::HttpRequest r;
  r.method = std::move(method);
  r.url = server.URL(path);
  return outbound::Network::Default().OutboundHTTPClient(std::chrono::seconds(10)).Fetch(ctx, r);
}

// Only the upscale cancel works here. The status queries fail without sending anything, so a
// managed job's confirmed state in these tests has to come from the envelope client instead.
class LoopbackUpscaleControl final : public ManagedMediaControl {
 public:
  explicit LoopbackUpscaleControl(const FakeHttpServer* server) : server_(server) {}
  Status CancelSubtitleErase(const Context&, std::string_view, const Config&) const override {
    return Fail(kErrManagedMediaControlUnavailable);
  }
  Status CancelUpscale(const Context& ctx, std::string_view job_id, const Config&) const override {
    ZX_ASSIGN_OR_RETURN(auto fetched,
                        SendToManagedFake(ctx, *server_, "POST",
                                          "/media/upscale/" + std::string(job_id) + "/cancel"));
    // Any status but 200 becomes an error that carries the status line.
    return fetched.head.status == 200 ? Ok() : Status(Fail(Error::New(fetched.head.StatusLine())));
  }
  zolvex::Result<std::string> QuerySubtitleEraseStatus(const Context&, std::string_view,
                                                       const Config&) const override {
    return Fail(kErrManagedMediaControlUnavailable);
  }
  zolvex::Result<std::string> QueryUpscaleStatus(const Context&, std::string_view,
                                                 const Config&) const override {
    return Fail(kErrManagedMediaControlUnavailable);
  }

 private:
  // Not owned: the server has to outlive this object. The fixture's server does, as it is a member
  // and the control is a local of the test body.
  const FakeHttpServer* server_;
};

// Asks the loopback server for an envelope by its reference. The reply's fields are handed on
// untrimmed, so padding around a job id reaches the code that uses it.
class LoopbackEnvelopeClient final : public MediaClient {
 public:
  LoopbackEnvelopeClient(const FakeHttpServer* server, MediaClientSettings settings)
      : MediaClient(std::move(settings)), server_(server) {}
  zolvex::Result<ManagedMediaTask> Query(const Context& ctx, std::string_view ref,
                                         std::string_view media_type) const override {
    ZX_ASSIGN_OR_RETURN(auto fetched,
                        SendToManagedFake(ctx, *server_, "GET",
                                          "/media/tasks/" + std::string(ref) +
                                              "?media_type=" + std::string(media_type)));
    // Checked before parsing, so a 404 with a JSON body is reported as its status line and not
    // read as a task.
    if (fetched.head.status != 200) return Fail(Error::New(fetched.head.StatusLine()));
    ZX_ASSIGN_OR_RETURN(boost::json::object o, ParseJsonObject(fetched.body));
    // Both fields must be present as strings: operator[] inserts null for a missing key, and
    // as_string throws on anything that is not a string.
    return ManagedMediaTask{std::string(ref), std::string(media_type),
                            std::string(o["status"].as_string()),
                            std::string(o["task_id"].as_string())};
  }

 private:
  const FakeHttpServer* server_;
};

class ProviderCancellationRequestTest : public repository::StoreTest {
 protected:
  // A cancelled task of u1 whose stored input names `interface_type`.
  model::Task PutTask(std::string id, std::string interface_type, std::string request_id,
                      std::string_view status = model::kTaskStatusCancelled) {
    model::Task t;
    t.id = std::move(id);
    t.user_id = "u1";
    t.type = "video";
    t.status = std::string(status);
    t.created_at = clock_.Now();
    t.updated_at = t.created_at;
    t.provider_request_id = std::move(request_id);
    Input input;
    input.mode = "video";
    input.config.interface_type = std::move(interface_type);
    t.input_json = EncodeInput(input);
    auto st = repository::Create(repo_, t);
    EXPECT_TRUE(st) << st.error().Text();
    // The caller gets the value built here, which does not follow later changes in the store.
    // Tests use Load to see what was written.
    return t;
  }
  model::Task Load(std::string_view id) {
    // A failed load marks the test as failed and yields a default task, so the caller's field
    // checks still run without dereferencing an error.
    auto t = repository::LoadTaskByID(repo_, id);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : model::Task{};
  }
  // Working callbacks for a direct provider. The request id filler, the context builder and the
  // managed control stay unset because they are optional; tests that need one add it to their
  // copy. The lambdas capture the fixture, so they must not be called after it is gone.
  ProviderCancellationCallbacks Callbacks() {
    ProviderCancellationCallbacks cb;
    // PutTask stores the input as plain encoded JSON, so handing it back unchanged is enough.
    cb.decrypt_input = [](std::string_view json) -> zolvex::Result<std::string> {
      return std::string(json);
    };
    cb.resolve_config = [this](const Config& c) -> zolvex::Result<Config> {
      Config out = c;
      // The stored input names only the interface type; the address and key come from here, which
      // is what sends the provider call to the loopback server.
      out.base_url = server_.URL("");
      out.api_key = "sk-cancel";
      return out;
    };
    cb.log_task = [this](std::string_view, std::string_view, std::string_view level,
                         std::string_view message, std::string_view payload) -> Status {
      // There is no lock around logs_. In the loop test the callback runs on the loop's thread, so
      // the test reads logs_ only once the loop is asleep again.
      logs_.push_back({std::string(level), std::string(message), std::string(payload)});
      return Ok();
    };
    return cb;
  }
  FakeHttpServer server_;
  std::vector<LogLine> logs_;
};

// Both replies have status 200, so the code alone does not decide the state: an HTML page counts
// as an unclear answer and leaves the row uncertain.
TEST_F(ProviderCancellationRequestTest, ArkCancelOutcomes) {
  struct Case {
    const char* body;
    const char* type;
    const char* status;
    const char* error;
  };
  for (Case c :
       {Case{"", "application/json", "requested", ""},
        Case{"<html>ok</html>", "text/html", "uncertain",
             "上游取消请求结果不明确，取消状态待确认：上游取消接口返回了无法识别的内容"}}) {
    SCOPED_TRACE(c.status);
    // The case is captured by value because the handler stays installed after the loop variable of
    // this round is gone.
    server_.SetDefault([c](const FakeRequest&) {
      FakeResponse r = FakeResponse::Text(200, c.body);
      r.headers = {{"Content-Type", c.type}};
      return r;
    });
    std::string id = std::string("t-") + c.status;
    // The padded id shows two separate steps: the outer spaces are trimmed, while the inner one is
    // kept and percent-encoded. " cgt 1 " is logged as "cgt 1" and sent as "cgt%201".
    model::Task task = PutTask(id, "volcengine-ark-video", " cgt 1 ");
    size_t before = server_.Requests().size();
    // A caller that already gave up does not stop the cancel.
    Context caller = Context::Background().WithCancel();
    caller.Cancel();
    ASSERT_TRUE(RequestProviderCancellation(caller, repo_, &task, Callbacks()));
    ASSERT_EQ(server_.Requests().size(), before + 1);
    EXPECT_EQ(server_.Requests().back().method, "DELETE");
    EXPECT_EQ(server_.Requests().back().target, "/v1/contents/generations/tasks/cgt%201");
    model::Task row = Load(id);
    EXPECT_EQ(row.provider_cancel_status, c.status);
    EXPECT_EQ(row.provider_cancel_error, c.error);
    // The claim itself counts as the first attempt, so later reconciliation claims start at 2.
    EXPECT_EQ(row.provider_cancel_attempts, 1);
    ASSERT_FALSE(logs_.empty());
    if (std::string(c.error).empty()) {
      EXPECT_EQ(logs_.back().level, "info");
      EXPECT_EQ(logs_.back().message, "已请求上游取消，等待供应商确认");
      EXPECT_EQ(logs_.back().payload, "cgt 1");
      // The clock stands still during the call, so the first check is due exactly 15 s after the
      // claim.
      EXPECT_EQ(row.provider_cancel_next_check_at, clock_.Now() + std::chrono::seconds(15));
    } else {
      EXPECT_EQ(logs_.back().level, "warn");
      EXPECT_EQ(logs_.back().payload, c.error);
      // Without a next check time the reconciliation loop has nothing to pick up, so the uncertain
      // state stays.
      EXPECT_FALSE(row.provider_cancel_next_check_at);
    }
    // Claimed once: a second request sends nothing and succeeds.
    ASSERT_TRUE(RequestProviderCancellation(Context::Background(), repo_, &task, Callbacks()));
    EXPECT_EQ(server_.Requests().size(), before + 1);
  }
}

// Each case ends as uncertain before a request is sent, and the call still returns success because
// these are not store errors. An operation name with a ".." step or a query string gets the same
// reason as a blank id, which keeps it out of the request URL.
TEST_F(ProviderCancellationRequestTest, UncertainWithoutACall) {
  server_.SetDefault([](const FakeRequest&) { return FakeResponse::Text(200, "{}"); });
  struct Case {
    const char* interface_type;
    const char* request_id;
    const char* error;
  };
  for (Case c :
       {Case{"openai-video", "job-1", "当前上游协议不支持取消，取消状态待确认"},
        Case{"volcengine-ark-video", "  ", "上游未返回任务 ID，无法发送取消请求，取消状态待确认"},
        Case{"gemini-veo", "operations/../admin",
             "上游未返回任务 ID，无法发送取消请求，取消状态待确认"},
        Case{"gemini-veo", "operations/x?alt=sse",
             "上游未返回任务 ID，无法发送取消请求，取消状态待确认"}}) {
    SCOPED_TRACE(c.request_id);
    // Two cases share an interface type, so the request id is needed to keep the row ids distinct.
    std::string id = std::string("t-") + c.interface_type + c.request_id;
    model::Task task = PutTask(id, c.interface_type, c.request_id);
    ASSERT_TRUE(RequestProviderCancellation(Context::Background(), repo_, &task, Callbacks()));
    model::Task row = Load(id);
    EXPECT_EQ(row.provider_cancel_status, "uncertain");
    EXPECT_EQ(row.provider_cancel_error, c.error);
  }
  // Checked after the loop, so it covers all the cases together.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ProviderCancellationRequestTest, GeminiCancelAndFilledRequestID) {
  server_.SetDefault([](const FakeRequest&) { return FakeResponse::Text(200, "{}"); });
  model::Task task = PutTask("g", "gemini-veo", "");
  ProviderCancellationCallbacks cb = Callbacks();
  // The task is passed as a pointer to const, so this fills a copy. The check on the loaded row
  // below shows that the filled id is also stored, with its leading slash, while the request path
  // has only one slash at that place.
  cb.fill_request_id = [](model::Task& t) { t.provider_request_id = "/models/veo/operations/o1"; };
  std::string built_input;
  // Keeps the input the builder was given, so it can be compared with the stored one after the
  // call.
  cb.build_call_context = [&](const Context& ctx, const model::Task& t) {
    built_input = t.input_json;
    return ctx;
  };
  ASSERT_TRUE(RequestProviderCancellation(Context::Background(), repo_, &task, cb));
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].target, "/v1beta/models/veo/operations/o1:cancel");
  EXPECT_EQ(server_.Requests()[0].Header("x-goog-api-key"), "sk-cancel");
  EXPECT_EQ(Load("g").provider_request_id, "/models/veo/operations/o1");
  // The builder sees the resolved configuration; the stored input stays.
  EXPECT_NE(built_input.find(server_.URL("")), std::string::npos);
  // The resolved address and key exist only in the task handed to the builder; writing them back
  // would put the key into the row.
  EXPECT_EQ(Load("g").input_json, task.input_json);
}

TEST_F(ProviderCancellationRequestTest, NothingHappensForUnclaimableTasks) {
  // A task that is still running cannot be claimed. That is a quiet success with no state written,
  // unlike a null or blank task, which is an error.
  model::Task running = PutTask("r", "volcengine-ark-video", "cgt", model::kTaskStatusRunning);
  ASSERT_TRUE(RequestProviderCancellation(Context::Background(), repo_, &running, Callbacks()));
  EXPECT_EQ(Load("r").provider_cancel_status, "");
  EXPECT_TRUE(server_.Requests().empty());

  auto missing = RequestProviderCancellation(Context::Background(), repo_, nullptr, Callbacks());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "任务取消状态无效");
  model::Task blank;
  EXPECT_FALSE(RequestProviderCancellation(Context::Background(), repo_, &blank, Callbacks()));
}

TEST_F(ProviderCancellationRequestTest, ConfigErrorAndLongReason) {
  model::Task task = PutTask("c", "volcengine-ark-video", "cgt");
  ProviderCancellationCallbacks cb = Callbacks();
  // The claim comes before the configuration is read, so a failure here still has to end in a
  // stored state: the base reason, a full-width colon and the cause.
  cb.decrypt_input = [](std::string_view) -> zolvex::Result<std::string> {
    return Fail("sealed key unreadable");
  };
  ASSERT_TRUE(RequestProviderCancellation(Context::Background(), repo_, &task, cb));
  EXPECT_EQ(Load("c").provider_cancel_error,
            "读取上游取消配置失败，取消状态待确认：sealed key unreadable");
  EXPECT_TRUE(server_.Requests().empty());

  model::Task longer = PutTask("l", "volcengine-ark-video", "cgt");
  // Claims directly through the store to reach "requested" without a provider call. The task value
  // in hand predates the claim, so it is the stored row that allows the move to uncertain.
  ASSERT_TRUE(repository::ClaimTaskProviderCancellation(repo_, "u1", "l", clock_.Now()));
  std::string reason;
  // The character takes 3 bytes in UTF-8, so the reason is 1200 code points or 3600 bytes. Cutting
  // at 1000 code points leaves 3000 bytes; a cut by bytes would give another size and could split
  // a character.
  for (int i = 0; i < 1200; ++i) reason += "因";
  ASSERT_TRUE(MarkProviderCancellationUncertain(repo_, longer, reason, Callbacks()));
  std::string stored = Load("l").provider_cancel_error;
  EXPECT_EQ(stored.size(), 1000u * 3);
  // The log line carries the shortened reason, not the one passed in.
  EXPECT_EQ(logs_.back().payload, stored);
  // Out of "requested" the row is final.
  EXPECT_FALSE(MarkProviderCancellationUncertain(repo_, longer, "again", Callbacks()));
}

TEST_F(ProviderCancellationRequestTest, ReconcileOutcomes) {
  using std::chrono::seconds;
  // One reconciliation check: the provider's reply and the attempt count going in, the row and the
  // log line coming out.
  struct Case {
    int reply_status;
    const char* task_status;  // the provider's word
    int attempts;
    const char* state;
    const char* error;  // exact, or a prefix when it ends with "："
    int next_check;     // seconds from now, -1 none
    const char* log;    // "" none
    bool queried;
  };
  // Attempt 40 is the last one that asks the provider. There "running" still earns another check
  // in 15 s, while a 500 gives up; at 41 the row turns uncertain without a query. An early 500, at
  // attempt 2, is retried after 30 s. "Failed" with a capital shows that the status word is
  // matched regardless of case.
  for (Case c : {
           Case{200, "cancelled", 2, "confirmed", "", -1, "上游已确认取消", true},
           Case{200, "Failed", 2, "uncertain", "上游任务已失败，取消状态无法确认", -1,
                "上游任务已失败，取消状态无法确认", true},
           Case{200, "succeeded", 2, "uncertain", "取消请求发出前上游已完成", -1,
                "上游任务在取消确认前已完成", true},
           Case{200, "running", 40, "requested", "", 15, "", true},
           Case{500, "", 2, "requested", "", 30, "", true},
           Case{500, "", 40, "uncertain", "连续查询上游取消状态失败，取消状态待确认：", -1,
                "上游取消无法确认", true},
           Case{200, "running", 41, "uncertain", "上游取消状态长时间未确认，取消状态待确认", -1,
                "上游取消无法确认", false},
       }) {
    SCOPED_TRACE(std::string(c.task_status) + " " + std::to_string(c.attempts) + " " +
                 std::to_string(c.reply_status));
    server_.SetDefault([c](const FakeRequest&) {
      FakeResponse r = FakeResponse::Text(
          c.reply_status, std::string(R"({"data":{"status":")") + c.task_status + "\"}}");
      r.headers = {{"Content-Type", "application/json"}};
      return r;
    });
    // Status, word and attempts together make the id unique, for example "rc-200running40" and
    // "rc-200running41".
    std::string id =
        "rc-" + std::to_string(c.reply_status) + c.task_status + std::to_string(c.attempts);
    PutTask(id, "volcengine-ark-video", "cgt-7");
    ASSERT_TRUE(repository::ClaimTaskProviderCancellation(repo_, "u1", id, clock_.Now()));
    model::Task claimed = Load(id);
    // Only the loaded copy is changed; the row still says 1. The check judges by the count in the
    // task it is given, so the limits can be reached without 40 claims.
    claimed.provider_cancel_attempts = c.attempts;
    size_t before = server_.Requests().size();
    // Cleared so that a case expecting no log line is not misled by one from an earlier case.
    logs_.clear();
    auto out = ReconcileProviderCancellation(Context::Background(), repo_, claimed, Callbacks());
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(server_.Requests().size(), before + (c.queried ? 1 : 0));
    if (c.queried) {
      EXPECT_EQ(server_.Requests().back().method, "GET");
      EXPECT_EQ(server_.Requests().back().target, "/v1/contents/generations/tasks/cgt-7");
    }
    model::Task row = Load(id);
    EXPECT_EQ(row.provider_cancel_status, c.state);
    std::string want = c.error;
    // The cause after the colon is the error of the provider call. Its wording is not pinned, only
    // that something follows the prefix.
    if (want.ends_with("：")) {
      EXPECT_TRUE(row.provider_cancel_error.starts_with(want)) << row.provider_cancel_error;
      EXPECT_GT(row.provider_cancel_error.size(), want.size());
    } else if (c.reply_status == 500 && want.empty()) {
      // A failed query that will be retried keeps the row "requested" but notes the error on it.
      EXPECT_FALSE(row.provider_cancel_error.empty());
    } else {
      EXPECT_EQ(row.provider_cancel_error, want);
    }
    if (c.next_check < 0) {
      EXPECT_FALSE(row.provider_cancel_next_check_at);
    } else {
      EXPECT_EQ(row.provider_cancel_next_check_at, clock_.Now() + seconds(c.next_check));
    }
    // The cancellation time is set on confirmation only; giving up leaves it empty.
    EXPECT_EQ(row.provider_cancelled_at.has_value(), std::string(c.state) == "confirmed");
    if (std::string(c.log).empty()) {
      EXPECT_TRUE(logs_.empty());
    } else {
      ASSERT_FALSE(logs_.empty());
      EXPECT_EQ(logs_.back().message, c.log);
    }
  }
}

TEST_F(ProviderCancellationRequestTest, ReconciliationLoopClaimsOneDueTaskPerTick) {
  using std::chrono::seconds;
  TimePoint start = clock_.Now();
  PutTask("loop-a", "volcengine-ark-video", "cgt-a");
  PutTask("loop-b", "volcengine-ark-video", "cgt-b");
  // Not cancelled in the provider's sense: never picked.
  PutTask("loop-idle", "volcengine-ark-video", "cgt-c");
  // The claim made first carries the later time, so the order of these two calls cannot be what
  // selects loop-a. The checks fall due at 15 s for loop-a and 16 s for loop-b.
  ASSERT_TRUE(repository::ClaimTaskProviderCancellation(repo_, "u1", "loop-b", start + seconds(1)));
  ASSERT_TRUE(repository::ClaimTaskProviderCancellation(repo_, "u1", "loop-a", start));

  // Guards calls, which the loop's thread appends to and the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  struct Call {
    std::string id;
    int attempts;
    std::string lease_owner;
    bool has_deadline;
  };
  std::vector<Call> calls;
  ProviderCancellationReconciler reconcile = [&](const Context& ctx, const model::Task& t) {
    // Read back from the store to show that the lease is already written when the check runs; done
    // before taking the lock, so the lock covers only the list.
    model::Task row = Load(t.id);
    std::lock_guard lock(mu);
    calls.push_back(
        {t.id, t.provider_cancel_attempts, row.lease_owner, ctx.Deadline().has_value()});
    cv.notify_all();
    // The explicit Status matches the type of Ok(), since a lambda without a declared return type
    // may deduce only one.
    if (t.id == "loop-a") return Status(Fail("disk gone"));
    return Ok();
  };
  auto wait_calls = [&](size_t n) {
    std::unique_lock lock(mu);
    // The limit is 10 s of real time, not of the fixture clock, so a loop that never calls the
    // reconciler fails the test instead of hanging it.
    return cv.wait_for(lock, seconds(10), [&] { return calls.size() >= n; });
  };

  Context worker = Context::Background().WithCancel();
  std::thread loop;
  ReconcileLoopStarter starter = [&](std::function<void(const Context&)> body) {
    // The thread holds its own copy of the context; cancelling worker below still reaches it.
    loop = std::thread([body = std::move(body), worker] { body(worker); });
    return true;
  };
  ASSERT_TRUE(StartProviderCancellationReconciliation(starter, repo_, "w1", reconcile,
                                                      Callbacks().log_task));
  // The clock may move only once the loop sleeps on it. Advancing earlier would let the loop start
  // its 5 s wait from the later time and miss the tick.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // First tick at 5 s: the first check is due only 15 s after the request.
  clock_.Advance(seconds(5));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // Both are due now, yet one tick reconciles only the oldest request.
  clock_.Advance(seconds(15));
  ASSERT_TRUE(wait_calls(1));
  // Sleeping again means the tick is over, including its log line, so the checks below see its
  // full effect and no second call is on the way.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].id, "loop-a");
    // One attempt from the original claim and one from this tick's claim.
    EXPECT_EQ(calls[0].attempts, 2);
    EXPECT_EQ(calls[0].lease_owner, "provider-cancel:w1");
    EXPECT_TRUE(calls[0].has_deadline);
  }
  ASSERT_FALSE(logs_.empty());
  EXPECT_EQ(logs_.back().level, "error");
  EXPECT_EQ(logs_.back().message, "上游取消状态对账失败");
  EXPECT_NE(logs_.back().payload.find("disk gone"), std::string::npos);
  // Compared after the next tick, where a check that succeeds must add no log line.
  size_t logged = logs_.size();

  // The failed check keeps its lease, so the next tick takes the other one.
  clock_.Advance(seconds(5));
  // Now at 25 s. The lease on loop-a was taken at 20 s and runs for 60 s, so loop-b is the only
  // due task left to claim.
  ASSERT_TRUE(wait_calls(2));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(calls[1].id, "loop-b");
    EXPECT_EQ(calls[1].attempts, 2);
  }
  EXPECT_EQ(logs_.size(), logged);
  EXPECT_EQ(Load("loop-a").provider_cancel_attempts, 2);

  // Ending the worker's context ends the loop without another tick.
  worker.Cancel();
  loop.join();
  // The loop's thread has been joined by now, so the count can no longer change.
  std::lock_guard lock(mu);
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_TRUE(Load("loop-idle").provider_cancel_status.empty());
}

// A tick the runner skips claims nothing, so a paused worker leaves the
// row for the tick after it resumes.
TEST_F(ProviderCancellationRequestTest, ASkippedTickLeavesTheDueTaskUnclaimed) {
  using std::chrono::seconds;
  PutTask("tick-a", "volcengine-ark-video", "cgt-a");
  ASSERT_TRUE(repository::ClaimTaskProviderCancellation(repo_, "u1", "tick-a", clock_.Now()));
  // Atomic because the loop's thread and the test thread both touch these without a lock.
  std::atomic<bool> skip{true};
  std::atomic<int> ticks{0};
  std::atomic<int> checks{0};
  ProviderCancellationReconciler reconcile = [&](const Context&, const model::Task&) {
    checks.fetch_add(1);
    return Ok();
  };
  // Counts each tick, skipped or not, so the test can tell a skipped tick from one that has not
  // come yet.
  ProviderCancelTickRunner runner = [&](const std::function<void()>& tick) {
    ticks.fetch_add(1);
    if (!skip) tick();
  };
  // Waits (in real time, bounded) for the loop's thread.
  auto soon = [](const std::function<bool()>& pred) {
    const auto until = std::chrono::steady_clock::now() + seconds(10);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  };
  Context worker = Context::Background().WithCancel();
  std::thread loop;
  ReconcileLoopStarter starter = [&](std::function<void(const Context&)> body) {
    loop = std::thread([body = std::move(body), worker] { body(worker); });
    return true;
  };
  ASSERT_TRUE(StartProviderCancellationReconciliation(starter, repo_, "w1", reconcile, {}, runner));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // 20 s is past the 15 s due time and covers several 5 s intervals, yet the loop wakes for a
  // single tick: one long advance does not queue up missed ones.
  clock_.Advance(seconds(20));
  ASSERT_TRUE(soon([&] { return ticks.load() == 1; }));
  // Waits for the skipped tick to end; a zero read earlier could just mean the check had not run
  // yet.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(checks.load(), 0);
  // Still the attempt of the original claim, and no lease owner: the runner wraps the claim as
  // well as the check.
  EXPECT_EQ(Load("tick-a").provider_cancel_attempts, 1);
  EXPECT_TRUE(Load("tick-a").lease_owner.empty());

  // Set while the loop is asleep, so the next tick is certain to see it.
  skip = false;
  clock_.Advance(seconds(5));
  ASSERT_TRUE(soon([&] { return checks.load() == 1; }));
  EXPECT_EQ(Load("tick-a").provider_cancel_attempts, 2);
  worker.Cancel();
  loop.join();
}

TEST_F(ProviderCancellationRequestTest, ReconciliationNeedsStarterAndReconciler) {
  ProviderCancellationReconciler reconcile = [](const Context&, const model::Task&) {
    return Ok();
  };
  // An empty starter is answered with false rather than called, and a starter's own refusal is
  // passed through unchanged.
  EXPECT_FALSE(StartProviderCancellationReconciliation({}, repo_, "w1", reconcile, {}));
  ReconcileLoopStarter refused = [](std::function<void(const Context&)>) { return false; };
  EXPECT_FALSE(StartProviderCancellationReconciliation(refused, repo_, "w1", reconcile, {}));
}

}  // namespace
}  // namespace zolvex::generation

namespace zolvex::generation {
namespace {

TEST_F(ProviderCancellationRequestTest, ManagedEnvelopeJobsAreFoundAndQueriedByReference) {
  // Managed upscale tasks without a provider request id; "t-env" was sent as
  // a media envelope by the latest attempt of its current route run, "t-old"
  // only in an earlier run.
  auto put = [&](std::string id, int run, int attempt_run) {
    model::Task t;
    t.id = id;
    t.user_id = "u1";
    t.type = "zadavu_video";
    t.status = std::string(model::kTaskStatusCancelled);
    t.created_at = clock_.Now();
    t.updated_at = t.created_at;
    t.route_run = run;
    Input input;
    input.mode = "video";
    input.config.credential_ref = "zolvex";
    input.config.model = "topaz-proteus";
    input.upscale = UpscaleOptions{.factor = 2, .output_format = "", .max_video_bytes = 0};
    t.input_json = EncodeInput(input);
    EXPECT_TRUE(repository::Create(repo_, t));
    model::RouteAttempt attempt;
    // The attempt id goes into the envelope reference together with the task id, so its form
    // matters to the fixed value below.
    attempt.id = "att-" + id;
    attempt.task_id = id;
    attempt.route_run = attempt_run;
    attempt.attempt_number = 1;
    attempt.status = "running";
    attempt.started_at = clock_.Now();
    model::ImageSubmission submission;
    submission.attempt_id = attempt.id;
    submission.task_id = id;
    submission.user_id = "u1";
    submission.query_cipher = "enc:v1:sealed-query";
    auto st = repository::CreateImageRetry(repo_, attempt, submission);
    EXPECT_TRUE(st) << st.error().Text();
    return t;
  };
  model::Task task = put("t-env", 2, 2);
  model::Task old = put("t-old", 2, 1);
  // The version 5 name-based UUID any RFC 4122 implementation derives.
  std::string ref = ManagedEnvelopeReference("t-env", "att-t-env");
  // Pinned because the reference is derived again from the two ids and not read from the row; a
  // changed derivation would no longer find envelopes already sent.
  EXPECT_EQ(ref, "cfe12ce1-7745-5a32-84ed-abf0099e9d1f");
  EXPECT_EQ(ManagedEnvelopeTaskRef(repo_, Load("t-env")), ref);
  EXPECT_FALSE(ManagedEnvelopeTaskRef(repo_, Load("t-old")));

  std::string status = "processing";
  // Captures status by reference, so assigning to it later changes the envelope's answer without a
  // new handler. Paths other than this envelope and the cancel of job-9 get 404, which exposes a
  // wrong reference or an untrimmed job id.
  server_.SetDefault([&](const FakeRequest& r) {
    if (r.path == "/media/tasks/" + ref) {
      FakeResponse out =
          FakeResponse::Text(200, R"({"status":")" + status + R"(","task_id":" job-9 "})");
      out.headers = {{"Content-Type", "application/json"}};
      return out;
    }
    return FakeResponse::Text(r.path == "/media/upscale/job-9/cancel" ? 200 : 404, "{}");
  });
  LoopbackUpscaleControl control(&server_);
  ProviderCancellationCallbacks cb = Callbacks();
  cb.managed = &control;
  // The request builds its envelope client through a factory carried by the context, so which
  // context is passed decides whether the envelope can be asked.
  class LoopbackEnvelopeClients final : public MediaClientFactory {
   public:
    explicit LoopbackEnvelopeClients(const FakeHttpServer* server) : server_(server) {}
    std::shared_ptr<MediaClient> Make(MediaClientSettings s) const override {
      return std::make_shared<LoopbackEnvelopeClient>(server_, std::move(s));
    }

   private:
    const FakeHttpServer* server_;
  };
  Context ctx = WithMediaClientFactory(Context::Background(),
                                       std::make_shared<LoopbackEnvelopeClients>(&server_));

  // Until a client is installed the envelope cannot be asked: no job id.
  model::Task offline = put("t-offline", 1, 1);
  ASSERT_TRUE(RequestProviderCancellation(Context::Background(), repo_, &offline, cb));
  EXPECT_EQ(Load("t-offline").provider_cancel_error,
            "上游未返回任务 ID，无法发送取消请求，取消状态待确认");
  EXPECT_TRUE(server_.Requests().empty());

  ASSERT_TRUE(RequestProviderCancellation(ctx, repo_, &task, cb));
  auto seen = server_.Requests();
  // The job id has to be learned first: one query of the envelope, then the cancel with the id it
  // returned.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].query, "media_type=upscale");
  EXPECT_EQ(seen[1].path, "/media/upscale/job-9/cancel");
  model::Task row = Load("t-env");
  // The id from the envelope is stored trimmed on the row; " job-9 " became "job-9".
  EXPECT_EQ(row.image_job_id, "job-9");
  EXPECT_EQ(row.provider_cancel_status, "requested");

  // The reconciliation reads the envelope's status.
  status = "cancelled";
  // Stands for the loop's claim, which would have raised the count from 1 to 2.
  row.provider_cancel_attempts = 2;
  ASSERT_TRUE(ReconcileProviderCancellation(ctx, repo_, row, cb));
  row = Load("t-env");
  EXPECT_EQ(row.provider_cancel_status, "confirmed");
  EXPECT_TRUE(row.provider_cancelled_at.has_value());
  // A single further request, the envelope query; the control's own status query was not needed.
  EXPECT_EQ(server_.Requests().size(), 3u);

  // No envelope of the current run: no job id, no call.
  ASSERT_TRUE(RequestProviderCancellation(ctx, repo_, &old, cb));
  // The client is installed this time, so the reason comes from the run mismatch alone, and the
  // request count stays at 3.
  EXPECT_EQ(Load("t-old").provider_cancel_error,
            "上游未返回任务 ID，无法发送取消请求，取消状态待确认");
  EXPECT_EQ(server_.Requests().size(), 3u);
}

}  // namespace
}  // namespace zolvex::generation
