// POST /api/tasks over a real task service on a real workspace file: the
// route's guard, scope, limits and decoding before admission, and what
// reaches the stored row. The service's catalogue and secret ports are
// plain stand-ins; the application's own are shown by the composition
// root's tests.
#include "app/handler/task_routes.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>
#include <string>

#include "app/handler/business_gateway.h"
#include "app/handler/handler_test_support.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/platform/runtime_policy.h"
#include "library/asset/asset_document.h"
#include "store/repository/core/test_store.h"
#include "store/repository/tasks/task_rows.h"
#include "system/http/in_process.h"
#include "tasks/task/admission_errors.h"
#include "tasks/task/failed_video_query.h"
#include "tasks/task/result_recovery.h"
#include "tasks/task/retry_and_cancel.h"
#include "tasks/task/service.h"
#include "tasks/task/task_scope.h"
#include "tasks/task/task_store.h"
#include "tasks/task/video_recovery.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

// Accepts whatever the route decoded, so a refusal seen in these tests does not come from the
// catalogue.
class RouteCatalog final : public task::Catalog {
 public:
  Result<task::SelectResult> Select(std::string_view,
                                    const task::SelectRequest& request) const override {
    task::SelectResult r;
    // The input is handed on unchanged, which lets the digit test compare the stored row with the
    // posted body.
    r.input = request.input;
    return r;
  }
  bool HasExecutableVideoConfig(const bj::object&) const override { return true; }
  Status RequireCustomChannels(const bj::object&) const override { return Ok(); }
  Status ValidateCapability(bj::object&) const override { return Ok(); }
  Status PrepareRetry(model::Task&, bj::object&) const override { return Ok(); }
};
// Leaves the input unprotected, so the stored input_json stays readable and a test can search it
// for exact digits.
class RouteSecrets final : public task::Secrets {
 public:
  Status ResolveManaged(bj::object&) const override { return Ok(); }
  Status Protect(bj::object&) const override { return Ok(); }
  Result<std::string> DecryptInputJSON(std::string_view text) const override {
    // A row without input text reads as an empty object, so the caller still gets something that
    // parses as JSON.
    return std::string(text.empty() ? "{}" : text);
  }
};
// Uses the library's real detection of inline media; only the transport check is waved through.
class RouteMedia final : public task::Media {
 public:
  bool ContainsInlineData(const bj::object& input) const override {
    return asset::ContainsInlineMediaDataURL(bj::value(input));
  }
  Status ValidateTransport(std::string_view, const bj::object&) const override { return Ok(); }
};
class RoutePolicy final : public task::Policy {
 public:
  // Well above the few tasks any one test creates, so the active task limit does not get in the
  // way.
  Result<int> ActiveTaskLimit() const override { return 50; }
};
class RouteRuntime final : public task::RuntimePort {
 public:
  bool IsDraining() const override { return false; }
};
class RouteImages final : public task::Images {
 public:
  Status ValidateRetry(const model::Task&) const override { return Ok(); }
};
class RouteReplay final : public task::TextReplay {
 public:
  bool IsRequest(const bj::object&) const override { return false; }
};
// Shows the row as it is, so the status and stage in an answer can be compared directly with what
// was stored.
class RoutePresenter final : public task::Presenter {
 public:
  std::optional<model::Task> Task(const model::Task& task) const override { return task; }
};

// Gives each test a real task service over the store's repository and puts it behind the
// workspace's router. Tests then change single fields of ws_.service, which the registered
// handlers read afresh on each request.
class TaskRoutesTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    // Has to run first, since the ports below are built on the base fixture's repo_.
    StoreTest::SetUp();
    task::Dependencies d;
    d.catalog = std::make_shared<RouteCatalog>();
    d.secrets = std::make_shared<RouteSecrets>();
    d.media = std::make_shared<RouteMedia>();
    d.projects = std::make_shared<task::ScopeProjects>(repo_);
    d.policy = std::make_shared<RoutePolicy>();
    d.persist = std::make_shared<task::QuotaPersistence>(
        repo_, storage_mu_,
        std::make_shared<task::HeldRuntimePolicy>(platform::SelfUseRuntimePolicy()));
    d.runtime = std::make_shared<RouteRuntime>();
    d.images = std::make_shared<RouteImages>();
    d.text_replay = std::make_shared<RouteReplay>();
    d.present = std::make_shared<RoutePresenter>();
    tasks_ =
        std::make_unique<task::Service>(std::make_shared<task::RepoStore>(repo_), std::move(d));
    // The workspace only borrows the service; tasks_ owns it. Tests may therefore clear this field
    // without destroying anything.
    ws_.service.tasks = tasks_.get();
  }

  // Posts a create request. Without an "X-Zolvex-Client" header it passes the desktop write guard;
  // the cases that send "cli" are the ones refused with 403.
  http::InProcessResponse Post(std::string body,
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::InProcessRequest in;
    in.method = "POST";
    in.target = "/api/tasks";
    in.body = std::move(body);
    in.headers = std::move(headers);
    in.headers.emplace_back("Host", "127.0.0.1:1");
    return http::CallInProcess(ws_.router, in);
  }
  // Posts to a task's action path with no body, so a recovery asked for this way carries no
  // confirmed resend.
  http::InProcessResponse Act(std::string target,
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::InProcessRequest in;
    in.method = "POST";
    in.target = std::move(target);
    in.headers = std::move(headers);
    in.headers.emplace_back("Host", "127.0.0.1:1");
    return http::CallInProcess(ws_.router, in);
  }
  // Writes a row straight into the store, past admission, so a task can start in any status. The
  // fixed stage text lets a test see later whether the row was touched, and route_run starts at 1
  // so that a retry shows as 2. A failed insert ends only this helper, not the test that called
  // it.
  void PutTask(std::string id, std::string_view status) {
    model::Task t;
    t.id = std::move(id);
    t.user_id = "ws-1";
    t.type = "zadavu_image";
    t.status = std::string(status);
    t.stage = "请求尚未提交";
    t.error = "请求过于频繁，请稍后重试";
    t.error_code = "throttled";
    t.input_json = "{}";
    t.route_run = 1;
    auto st = repository::Create(repo_, t);
    ASSERT_TRUE(st) << st.error().Text();
  }
  // Expects rather than asserts, because an assertion cannot leave a function that returns a
  // value. Text that is not an object gives an empty one, and looking up "msg" or "reason" there
  // yields null, so the caller's comparison fails instead of crashing.
  static bj::object Envelope(const std::string& text) {
    auto parsed = ParseJsonObject(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : bj::object{};
  }
  // Counts the rows of every user, so a task stored under the wrong user would show as well.
  int64_t Tasks() { return Count("SELECT COUNT(*) FROM tasks"); }

  // Members are destroyed from last to first: the workspace, then the service it points at, then
  // the mutex the service's persistence was built with. Keep this order when adding members.
  std::mutex storage_mu_;
  std::unique_ptr<task::Service> tasks_;
  test::TestWorkspace ws_;
};

// The integers are chosen to break if they pass through a double: 9007199254740993 is 2^53 + 1 and
// would round to 9007199254740992, and 18446744073709551615 is the largest uint64 and does not fit
// an int64. "extra" is an unknown member that decoding must ignore, and the operation id makes a
// second post a repeat.
constexpr char kImageBody[] =
    R"({"type":"zadavu_image","prompt":"a red fox","model":"gpt-image-1","extra":{"ignored":true},)"
    R"("input":{"mode":"image","seed":9007199254740993,"maxSeed":18446744073709551615,)"
    R"("minSeed":-9007199254740993,"metadata":{"clientOperationId":"canvas-op-0001"}}})";

// Follows one create from headers and body to the stored row, then repeats it to show that no
// second row appears.
TEST_F(TaskRoutesTest, AnAdmittedTaskKeepsTheRequestIdsAndEveryDigitOfItsIntegers) {
  auto res = Post(kImageBody, {{"X-Doride-Trace-ID", "trace-canvas-0001"}});
  ASSERT_EQ(res.status, 200) << res.body;
  bj::object data = Envelope(res.body)["data"].as_object();
  const std::string id(data["id"].as_string());
  EXPECT_EQ(data["status"], "queued");
  auto row = repository::LoadTaskByID(repo_, id);
  ASSERT_TRUE(row) << id;
  EXPECT_EQ(row->user_id, "ws-1");
  EXPECT_EQ(row->trace_id, "trace-canvas-0001");
  EXPECT_FALSE(row->request_id.empty());
  // The id stored with the task is the one the caller got back in the response header, so the two
  // can be matched.
  EXPECT_EQ(row->request_id, res.headers.Get("X-Request-ID"));
  EXPECT_EQ(row->model, "gpt-image-1");
  for (const char* digits : {"9007199254740993", "18446744073709551615", "-9007199254740993"}) {
    // The colon ties the match to the start of a number. Without it the digits of "seed" would
    // also be found inside the negative "minSeed", and a damaged seed would go unnoticed.
    EXPECT_NE(row->input_json.find(std::string(":") + digits), std::string::npos)
        << digits << " in " << row->input_json;
  }
  EXPECT_EQ(row->input_json.find("e+"), std::string::npos) << row->input_json;

  // The same body again is the same task.
  auto again = Post(kImageBody);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Envelope(again.body)["data"].as_object()["id"], bj::value(id));
  EXPECT_EQ(Tasks(), 1);
}

// First the refusals, which leave the rows as they were, then one task taken through cancel and
// retry.
TEST_F(TaskRoutesTest, RetryAndCancelAnswerRefusalsAsInvalidRequests) {
  PutTask("queued-1", "queued");
  PutTask("failed-1", "failed");
  PutTask("done-1", "succeeded");
  struct Case {
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* reason;
    const char* message;
  };
  // The rows are shared by all cases, which works because each case is a refusal. The 403 case
  // uses failed-1, a task in a status that may be retried, so the guard is the only thing that can
  // have stopped it.
  const Case cases[] = {
      {"/api/tasks/nope/cancel", {}, 400, "invalid_argument", "任务不存在"},
      {"/api/tasks/nope/retry", {}, 400, "invalid_argument", "任务不存在"},
      {"/api/tasks/failed-1/retry",
       {{"X-Zolvex-Client", "cli"}},
       403,
       "forbidden",
       "任务只能由当前桌面界面重试"},
      {"/api/tasks/failed-1/cancel",
       {},
       400,
       "invalid_argument",
       "任务当前状态为 failed，无法取消"},
      {"/api/tasks/done-1/retry", {}, 400, "invalid_argument", "只有失败或已取消的任务可以重试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = Act(c.target, c.headers);
    EXPECT_EQ(res.status, c.status) << res.body;
    bj::object env = Envelope(res.body);
    EXPECT_EQ(env["reason"], c.reason) << res.body;
    EXPECT_EQ(env["msg"], c.message) << res.body;
  }
  // Neither the refused retry nor the refused cancel moved the row.
  EXPECT_EQ(repository::LoadTaskByID(repo_, "failed-1")->status, "failed");

  // The same client header that is refused for a retry passes here, since cancelling has no write
  // guard.
  auto cancelled = Act("/api/tasks/queued-1/cancel", {{"X-Zolvex-Client", "cli"}});
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(Envelope(cancelled.body)["data"].as_object()["status"], "cancelled");
  // Works on the row cancelled just above: cancelled is a status that may be retried, so it goes
  // back to queued and its route_run moves from 1 to 2.
  auto retried = Act("/api/tasks/queued-1/retry");
  ASSERT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(Envelope(retried.body)["data"].as_object()["status"], "queued");
  EXPECT_EQ(repository::LoadTaskByID(repo_, "queued-1")->route_run, 2);
}

// The workspace's retry and cancel answer when the workspace has them
// (they pause and resume a succeeded task's delivery); their refusals keep
// their status.
class RecordingTaskRequests final : public task::RetryAndCancel {
 public:
  // The base gets empty dependencies, which is enough because both calls the route makes are
  // overridden.
  RecordingTaskRequests() : task::RetryAndCancel({}) {}
  Result<model::Task> Retry(std::string_view user_id, std::string_view task_id) const override {
    calls.push_back("retry " + std::string(user_id) + " " + std::string(task_id));
    // An application error with its own status. The route must pass the 409 through; had it been
    // treated as a plain error it would come out as 400.
    return Fail(NewAppError(409, "正在停止取回，请稍后再试"));
  }
  // Builds its answer without touching the store, so an unchanged row afterwards proves that the
  // task service was not called as well.
  Result<model::Task> Cancel(const Context&, std::string_view user_id,
                             std::string_view task_id) const override {
    calls.push_back("cancel " + std::string(user_id) + " " + std::string(task_id));
    model::Task t;
    t.id = std::string(task_id);
    t.status = std::string(model::kTaskStatusSucceeded);
    t.stage = std::string(model::kTaskStageDeliveryPaused);
    return t;
  }
  // Mutable because the overridden methods are const. Entries are kept in call order, and the
  // tests compare the whole list.
  mutable std::vector<std::string> calls;
};

TEST_F(TaskRoutesTest, RetryAndCancelGoThroughTheWorkspacesOwnWhenThereAreSome) {
  PutTask("done-1", "succeeded");
  // A local that the workspace only points at, so requests may use it only while this test's body
  // runs.
  RecordingTaskRequests port;
  ws_.service.task_requests = &port;
  auto cancelled = Act("/api/tasks/done-1/cancel");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  bj::object data = Envelope(cancelled.body)["data"].as_object();
  EXPECT_EQ(data["status"], "succeeded");
  EXPECT_EQ(data["stage"], "delivery_paused");
  auto retried = Act("/api/tasks/done-1/retry");
  EXPECT_EQ(retried.status, 409) << retried.body;
  EXPECT_EQ(Envelope(retried.body)["msg"], "正在停止取回，请稍后再试");
  // The write guard still comes first.
  auto refused = Act("/api/tasks/done-1/retry", {{"X-Zolvex-Client", "cli"}});
  EXPECT_EQ(refused.status, 403) << refused.body;
  // Three requests were sent but two are recorded: the one from the outside client was refused
  // before it reached the port.
  EXPECT_EQ(port.calls, (std::vector<std::string>{"cancel ws-1 done-1", "retry ws-1 done-1"}));
  // Still the stage PutTask wrote, though the answer said "delivery_paused".
  EXPECT_EQ(repository::LoadTaskByID(repo_, "done-1")->stage, "请求尚未提交");
}

// Answers every recovery with the stored row and remembers whether the
// request was marked as the user's own.
class MarkRecordingRecovery final : public task::ResultRecovery {
 public:
  // Overrides only the single recovery steps. Choosing the step and refusing a wrong status or an
  // unknown task stay with the base class, so the tests exercise the real decisions.
  MarkRecordingRecovery(task::ResultRecovery::Deps deps, repository::Repository repo)
      : task::ResultRecovery(std::move(deps)), repo_(std::move(repo)) {}
  Status ResetBackoff(std::string_view, std::string_view) const override { return Ok(); }
  Result<model::Task> RecoverImage(const Context& ctx, std::string_view,
                                   std::string_view id) const override {
    // Read from the context the route passed down, which is the only place the mark can come from.
    manual = task::IsManualRecovery(ctx);
    return repository::LoadTaskByID(repo_, id);
  }
  Result<model::Task> RecoverVideoOrUpscale(const Context&, std::string_view,
                                            std::string_view) const override {
    // The rows here are image tasks, so one sent down this path by mistake would show as a 503.
    return Fail(NewAppError(503, "视频结果取回暂不可用"));
  }
  Result<model::Task> ResumeDelivery(const Context&, std::string_view,
                                     std::string_view id) const override {
    return repository::LoadTaskByID(repo_, id);
  }
  mutable bool manual = false;

 private:
  repository::Repository repo_;
};

// Covers a recovery that succeeds, one refused for its status, tasks that are not the user's, and
// a workspace without the recovery service.
TEST_F(TaskRoutesTest, RecoverIsTheUsersOwnRequestAndKeepsTheServicesAnswers) {
  PutTask("failed-1", "failed");
  PutTask("done-1", "succeeded");
  task::ResultRecovery::Deps d;
  d.repo = repo_;
  d.store = std::make_shared<task::RepoStore>(repo_);
  // Shares the task service's runtime and presenter, so a task looks the same whichever of the two
  // answers.
  d.runtime = tasks_->deps().runtime;
  d.present = tasks_->deps().present;
  auto recovery = std::make_shared<MarkRecordingRecovery>(std::move(d), repo_);
  ws_.service.recoveries = recovery.get();

  // No write guard: an outside caller may ask for a result too.
  auto recovered = Act("/api/tasks/failed-1/recover", {{"X-Zolvex-Client", "cli"}});
  ASSERT_EQ(recovered.status, 200) << recovered.body;
  EXPECT_EQ(Envelope(recovered.body)["data"].as_object()["id"], "failed-1");
  // The request itself carried no such mark; RecoverTask in the route added it.
  EXPECT_TRUE(recovery->manual);
  auto delivered = Act("/api/tasks/done-1/recover");
  EXPECT_EQ(delivered.status, 200) << delivered.body;
  PutTask("cancelled-1", "cancelled");
  auto refused = Act("/api/tasks/cancelled-1/recover");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(Envelope(refused.body)["msg"], "仅支持对失败或待入库任务执行结果取回");

  // A task the user does not have, unknown or another user's, is not
  // found in their words, never the service's fault.
  PutTask("theirs-1", "failed");
  // PutTask stores every row under "ws-1", so the owner has to be changed afterwards.
  Exec("UPDATE tasks SET user_id = 'someone-else' WHERE id = 'theirs-1'");
  // Both ids must give the same answer, so a caller cannot tell another user's task from one that
  // does not exist. It is a 404 here, whereas retry and cancel answer a missing task with 400.
  for (const char* id : {"no-such-task", "theirs-1"}) {
    SCOPED_TRACE(id);
    auto missing = Act(std::string("/api/tasks/") + id + "/recover");
    EXPECT_EQ(missing.status, 404) << missing.body;
    // The whole body is compared, so an extra member or the store's own text in the message would
    // fail the test.
    EXPECT_EQ(missing.body,
              R"({"code":404,"data":null,"msg":"任务不存在","reason":"task_not_found"})");
  }

  // Without the recovery the service is not available, and says so as 500.
  ws_.service.recoveries = nullptr;
  // The task service is still there, so the request gets past the route's common check and fails
  // on the missing recovery: 500 rather than 503.
  auto bare = Act("/api/tasks/failed-1/recover");
  EXPECT_EQ(bare.status, 500) << bare.body;
  EXPECT_EQ(Envelope(bare.body)["msg"], "任务服务不可用");
}

// Runs every kind of refusal and checks at the end that none of them left a row.
TEST_F(TaskRoutesTest, RefusedRequestsNeverReachAdmission) {
  // Lets a case choose its caller through a header: "ro" turns the request into an external one
  // with a read-only grant before the handlers see it. Requests without the header pass through
  // unchanged.
  ws_.router.Use([](http::Request& r, http::ResponseWriter& w, const http::HandlerFunc& next) {
    if (r.Header("X-Test-Grant") == "ro") WithExternalBusinessPrincipal(r, true);
    next(r, w);
  });
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* reason;
    const char* message;  // "" when any decoder text will do
  };
  // The two guard cases send a body that would be admitted, so only the caller can be the cause.
  // The others come from an accepted caller, so only the body can be. The last is 16,777,217
  // blanks: its 413 shows that size is judged before content, as an empty body gives 400.
  const Case cases[] = {
      {"outside client",
       kImageBody,
       {{"X-Zolvex-Client", "cli"}},
       403,
       "forbidden",
       "任务只能由当前桌面界面创建"},
      {"read-only grant",
       kImageBody,
       {{"X-Test-Grant", "ro"}},
       403,
       "forbidden",
       "此连接仅支持读取"},
      {"empty body", "", {}, 400, "invalid_argument", ""},
      {"not an object", "[1]", {}, 400, "invalid_argument", ""},
      {"input not an object",
       R"({"type":"zadavu_image","prompt":"p","input":"x"})",
       {},
       400,
       "invalid_argument",
       ""},
      {"prompt not text", R"({"type":"zadavu_image","prompt":5})", {}, 400, "invalid_argument", ""},
      {"one byte too many",
       std::string(kTaskCreateBodyLimit + 1, ' '),
       {},
       413,
       "invalid_argument",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Post(c.body, c.headers);
    EXPECT_EQ(res.status, c.status) << res.body;
    bj::object env = Envelope(res.body);
    EXPECT_EQ(env["reason"], c.reason) << res.body;
    if (*c.message != '\0') {
      EXPECT_EQ(env["msg"], c.message) << res.body;
    }
  }
  // Checked once after the loop: a single admitted case would make the count differ from 0.
  EXPECT_EQ(Tasks(), 0);
}

// The other side of the "one byte too many" case: the limit itself is still allowed.
TEST_F(TaskRoutesTest, ABodyOfExactlyTheLimitIsRead) {
  std::string body = kImageBody;
  // Pads with blanks to exactly 16,777,216 bytes. JSON allows whitespace after the value, so the
  // padded body still decodes to the same request.
  body.append(static_cast<size_t>(kTaskCreateBodyLimit) - body.size(), ' ');
  ASSERT_EQ(body.size(), static_cast<size_t>(kTaskCreateBodyLimit));
  auto res = Post(body);
  EXPECT_EQ(res.status, 200) << res.body.substr(0, 200);
  EXPECT_EQ(Tasks(), 1);
}

TEST_F(TaskRoutesTest, CreationsPerMinuteFollowThePolicyAndRefusedBodiesCount) {
  platform::RuntimePolicySetting policy = platform::SelfUseRuntimePolicy();
  // Must be switched off, or the limit of 2 set below would not apply.
  policy.request.unlimited = false;
  policy.request.task_create_per_minute = 2;
  ws_.service.SetPolicy(policy);
  EXPECT_EQ(Post("").status, 400);  // past the limit step: it counts
  // The second and last request of the minute. The same body is then refused, although it would
  // only return the task that already exists: the limit comes before any look at the operation id.
  EXPECT_EQ(Post(kImageBody).status, 200);
  auto limited = Post(kImageBody);
  EXPECT_EQ(limited.status, 429) << limited.body;
  bj::object env = Envelope(limited.body);
  // The envelope's code is finer than the HTTP status, 42901 against 429, so both are checked.
  EXPECT_EQ(env["code"], 42901);
  EXPECT_EQ(env["reason"], "rate_limited");
  EXPECT_FALSE(limited.headers.Get("Retry-After").empty());

  // Unlimited, the same count passes.
  ws_.service.SetPolicy(platform::SelfUseRuntimePolicy());
  EXPECT_EQ(Post(kImageBody).status, 200);
}

TEST_F(TaskRoutesTest, WithoutATaskServiceTheRouteIsUnavailable) {
  // The routes are already registered at this point; clearing the field is enough because the
  // guard looks at it on each request.
  ws_.service.tasks = nullptr;
  auto res = Post(kImageBody);
  EXPECT_EQ(res.status, 503) << res.body;
  EXPECT_EQ(Envelope(res.body)["reason"], "unavailable");
  // The reads answer the same.
  http::InProcessRequest in;
  in.target = "/api/tasks/t1";
  in.headers.emplace_back("Host", "127.0.0.1:1");
  EXPECT_EQ(http::CallInProcess(ws_.router, in).status, 503);
}

// The workspace's query as the route sees it: one scripted answer.
class ScriptedProviderQuery final : public task::FailedVideoRecovery {
 public:
  ScriptedProviderQuery() : task::FailedVideoRecovery({}) {}
  // A set answer wins over an error. One of the two must be set before a request is made, because
  // the error is dereferenced without a check.
  Result<task::ProviderTaskQueryResult> Query(const Context&, std::string_view user_id,
                                              std::string_view task_id) const override {
    asked = std::string(user_id) + "/" + std::string(task_id);
    if (answer) return *answer;
    return Fail(*err);
  }
  std::optional<task::ProviderTaskQueryResult> answer;
  std::optional<Error> err;
  // Holds only the latest call, as "user/task".
  mutable std::string asked;
};

// One restored task checks the shape of the answer; the error cases then check the status and
// message of each refusal.
TEST_F(TaskRoutesTest, TheProviderQueryAnswersTheTaskTheStatusAndWhetherItWasRestored) {
  ScriptedProviderQuery query;
  ws_.service.video_recovery = &query;
  task::ProviderTaskQueryResult restored;
  restored.task.id = "v1";
  restored.task.status = "succeeded";
  restored.provider_status = "completed";
  restored.recovered = true;
  query.answer = restored;
  // No write guard: an outside client may ask too.
  auto res = Act("/api/tasks/v1/query-provider", {{"X-Zolvex-Client", "cli"}});
  ASSERT_EQ(res.status, 200) << res.body;
  // The user comes from the workspace and the task id from the path, in that order.
  EXPECT_EQ(query.asked, "ws-1/v1");
  bj::object data = Envelope(res.body)["data"].as_object();
  EXPECT_EQ(data["providerStatus"], "completed");
  EXPECT_EQ(data["recovered"], true);
  EXPECT_EQ(data["task"].as_object()["status"], "succeeded");

  struct Case {
    Error err;
    int status;
    const char* message;
  };
  AppError busy = NewAppError(409, task::kMsgProviderQueryRunning);
  busy.reason.clear();
  // The last case is the store's bare not-found error. It becomes a 404 with a general message
  // here, unlike on the retry and cancel routes, which turn it into a 400.
  const Case cases[] = {
      {task::InvalidArgument("只能人工查询状态为失败的任务"), 400, "只能人工查询状态为失败的任务"},
      {busy, 409, "该任务正在查询上游状态，请稍后再试"},
      {repository::kErrNotFound, 404, "请求的内容不存在"},
  };
  // The answer has to go first, or it would keep hiding the errors set in the loop.
  query.answer.reset();
  for (const Case& c : cases) {
    query.err = c.err;
    auto refused = Act("/api/tasks/v1/query-provider");
    EXPECT_EQ(refused.status, c.status) << refused.body;
    EXPECT_EQ(Envelope(refused.body)["msg"], c.message) << refused.body;
  }

  // Without its port this route answers 503, while the recover route answers 500 without its own.
  ws_.service.video_recovery = nullptr;
  EXPECT_EQ(Act("/api/tasks/v1/query-provider").status, 503);
}

}  // namespace
}  // namespace zolvex::handler
