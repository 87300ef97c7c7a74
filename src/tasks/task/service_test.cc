/*
 * Runs Service::CreateTask through the fixture's repository with small test ports around it, and
 * checks the stored rows, the log lines and the status, reason and text of refusals. SetUp builds
 * the ports and keeps typed handles to those a test changes, so draining, the limit or the route
 * can be switched while a Service already exists. MakeService copies deps_, so replacing a pointer
 * in deps_ reaches only services made afterwards. Counting rows in the tasks table shows whether a
 * refusal or a repeated operation inserted something. The last test calls EnsureTaskScopeActive
 * directly, without a Service.
 */
#include "tasks/task/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/localcrypto/task_codec.h"
#include "base/platform/runtime_policy.h"
#include "library/asset/asset_document.h"
#include "store/model/catalogue_records.h"
#include "store/repository/tasks/task_test_fixture.h"
#include "tasks/task/admission_rules.h"
#include "tasks/task/task_scope.h"

namespace zolvex::task {
namespace {

// The managed account's key as the secrets port puts it into an input.
constexpr char kAdmissionManagedKey[] = "sk-managed-SECRET-0042";

// Accepts what it is asked and hands the input back unchanged, so a refusal seen in these tests
// comes from admission or the store, not from the catalogue.
class AdmissionCatalog final : public Catalog {
 public:
  Result<SelectResult> Select(std::string_view, const SelectRequest& request) const override {
    SelectResult r;
    r.input = request.input;
    r.binding = binding;
    return r;
  }
  bool HasExecutableVideoConfig(const json::object&) const override { return true; }
  Status RequireCustomChannels(const json::object&) const override { return Ok(); }
  Status ValidateCapability(json::object&) const override { return Ok(); }
  // Empty unless a test sets it, which means no route. Services share this object through deps_,
  // so a new binding takes effect at the next Select, even for a Service already built.
  std::optional<RouteBinding> binding;
};

// Sealing under a real workspace key; the managed channel gets the
// account's key as the application's resolver gives it.
class AdmissionSecrets final : public Secrets {
 public:
  explicit AdmissionSecrets(std::string dir) : codec_{std::move(dir)} {}
  // Adds the key only when "config" is an object whose credentialRef is "zolvex"; other inputs
  // pass untouched. The key is in plain text from here until Protect seals it.
  Status ResolveManaged(json::object& input) const override {
    json::value* config = input.if_contains("config");
    if (config && config->is_object() &&
        JsonString(config->get_object(), "credentialRef") == std::optional<std::string>("zolvex")) {
      config->get_object()["apiKey"] = kAdmissionManagedKey;
    }
    return Ok();
  }
  Status Protect(json::object& input) const override {
    // The codec works on a json::value, so a copy is sealed and moved back only on success. When
    // sealing fails, the caller's input is left as it was.
    json::value v = input;
    ZX_RETURN_IF_ERROR(codec_.Protect(v));
    input = std::move(v.get_object());
    return Ok();
  }

 private:
  localcrypto::TaskCodec codec_;
};

// Inline data is judged by the asset library's own detector, so the inline reference case below
// depends on its real matching rules. Transport checks are switched off by always answering Ok.
class AdmissionMedia final : public Media {
 public:
  bool ContainsInlineData(const json::object& input) const override {
    return asset::ContainsInlineMediaDataURL(json::value(input));
  }
  Status ValidateTransport(std::string_view, const json::object&) const override { return Ok(); }
};

class AdmissionPolicy final : public Policy {
 public:
  Result<int> ActiveTaskLimit() const override { return limit; }
  // A plain int: change it only between calls, not while other threads are inside the service.
  int limit = 5;
};

class AdmissionRuntime final : public RuntimePort {
 public:
  bool IsDraining() const override { return draining; }
  // Atomic because it can be switched while a service that reads it is in use.
  std::atomic<bool> draining = false;
};

class AdmissionImages final : public Images {
 public:
  Status ValidateRetry(const model::Task&) const override { return Ok(); }
};

class AdmissionReplay final : public TextReplay {
 public:
  // A request counts as a text replay when its input holds "replay": true; a missing flag counts
  // as false.
  bool IsRequest(const json::object& input) const override {
    return JsonBool(input, "replay").value_or(false);
  }
};

class AdmissionPresenter final : public Presenter {
 public:
  // Returns the row unchanged, so a test can read the service's answer as if it were the row
  // itself.
  std::optional<model::Task> Task(const model::Task& task) const override { return task; }
};

class AdmissionLog final : public Logger {
 public:
  Status Log(std::string_view, std::string_view task_id, std::string_view level,
             std::string_view message, std::string_view) const override {
    // The port's Log is const and the race test calls the service from several threads, hence the
    // mutable members and the lock.
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(task_id) + " " + std::string(level) + " " + std::string(message));
    return Ok();
  }
  // Returns a copy made under the lock, so the caller can compare it while other threads keep
  // logging.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> lines_;
};

class AdmissionTest : public repository::TaskStoreTest {
 protected:
  void SetUp() override {
    TaskStoreTest::SetUp();
    catalog_ = std::make_shared<AdmissionCatalog>();
    policy_ = std::make_shared<AdmissionPolicy>();
    runtime_ = std::make_shared<AdmissionRuntime>();
    logs_ = std::make_shared<AdmissionLog>();
    deps_.catalog = catalog_;
    // Seals under the fixture's directory; a test that opens a sealed input must build its codec
    // on the same path.
    deps_.secrets = std::make_shared<AdmissionSecrets>(dir_.path().string());
    deps_.media = std::make_shared<AdmissionMedia>();
    deps_.projects = std::make_shared<ScopeProjects>(repo_);
    deps_.policy = policy_;
    // Works on the same repo_ as Put, so the insert's own limit check also counts rows a test
    // stored directly.
    deps_.persist = std::make_shared<QuotaPersistence>(
        repo_, storage_lock_,
        std::make_shared<HeldRuntimePolicy>(platform::DefaultRuntimePolicy()));
    deps_.runtime = runtime_;
    deps_.images = std::make_shared<AdmissionImages>();
    deps_.text_replay = std::make_shared<AdmissionReplay>();
    deps_.present = std::make_shared<AdmissionPresenter>();
    deps_.logs = logs_;
  }

  // The ports are copied as shared pointers: two services from one test share the same catalogue,
  // policy, runtime and log.
  Service MakeService() const { return Service(std::make_shared<RepoStore>(repo_), deps_); }

  // A canvas image request; `input` is the JSON of its input.
  static CreateRequest Request(std::string input, std::string prompt = "a red fox") {
    // With "{}" as input there is no client operation id, so calling CreateTask twice with such a
    // request is not treated as a repeat.
    CreateRequest r;
    r.type = "zadavu_image";
    r.prompt = std::move(prompt);
    r.model = "gpt-image-1";
    auto parsed = ParseJsonObject(input);
    EXPECT_TRUE(parsed) << input;
    if (parsed) r.input = generation::JsonMap(std::move(*parsed));
    return r;
  }
  static CreateRequest WithOperation(std::string op, std::string prompt = "a red fox") {
    // The id is pasted into the JSON without escaping, so `op` must not contain quotes or
    // backslashes. The malformed ids used below contain only a dot, blanks or a wrong length, and
    // still give valid JSON.
    return Request(R"({"metadata":{"clientOperationId":")" + op + R"(","nodeId":"n1"}})",
                   std::move(prompt));
  }

  int64_t TaskRows() { return Count("SELECT COUNT(*) FROM tasks"); }

  static void ExpectRefusal(const Result<model::Task>& got, int status, std::string_view reason,
                            std::string_view message) {
    // A failed ASSERT leaves this helper only; the calling test goes on with its next statement.
    ASSERT_FALSE(got) << "admitted " << got->id;
    const AppError* e = FindAppError(got.error());
    ASSERT_NE(e, nullptr) << got.error().Text();
    EXPECT_EQ(e->status, status) << message;
    // An AppError carries the status a second time as its code, and both must agree.
    EXPECT_EQ(e->code, status) << message;
    EXPECT_EQ(e->reason, reason) << message;
    EXPECT_EQ(e->message, message);
  }

  // Declared before deps_ and so destroyed after it, because the persistence port held there was
  // built on this mutex.
  std::mutex storage_lock_;
  Dependencies deps_;
  std::shared_ptr<AdmissionCatalog> catalog_;
  std::shared_ptr<AdmissionPolicy> policy_;
  std::shared_ptr<AdmissionRuntime> runtime_;
  std::shared_ptr<AdmissionLog> logs_;
};

TEST_F(AdmissionTest, StoresAQueuedRowAndAnswersTheSameBodyWithTheSameTask) {
  Service service = MakeService();
  auto first = service.CreateTask("u1", WithOperation("canvas-op-0001"));
  ASSERT_TRUE(first) << first.error().Text();
  const model::Task stored = Load(first->id);
  EXPECT_EQ(stored.status, "queued");
  EXPECT_EQ(stored.stage, "等待队列调度");
  EXPECT_EQ(stored.progress, 5);
  EXPECT_EQ(stored.client_operation_id, std::optional<std::string>("canvas-op-0001"));
  EXPECT_EQ(stored.client_operation_hash.size(), 64u);
  EXPECT_EQ(stored.id.size(), 32u);
  // Exactly one line after the first creation, written for the new row's id.
  EXPECT_EQ(logs_->lines(), std::vector<std::string>{first->id + " info 任务已进入队列"});

  // Blanks around the prompt, type and project are no difference.
  CreateRequest again = WithOperation("canvas-op-0001", "  a red fox ");
  // The leading blank must be gone before the hash is made; otherwise this call would end in the
  // 409 conflict instead of the first task.
  again.type = " zadavu_image";
  auto second = service.CreateTask("u1", again);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->id, first->id);

  // The replay is answered before every other check.
  runtime_->draining = true;
  // A limit of 0 refuses new work outright, and one task is already queued. With draining set as
  // well, a success can only come from the lookup by operation id.
  policy_->limit = 0;
  auto while_draining = service.CreateTask("u1", WithOperation("canvas-op-0001"));
  ASSERT_TRUE(while_draining) << while_draining.error().Text();
  EXPECT_EQ(while_draining->id, first->id);
  EXPECT_EQ(TaskRows(), 1);
}

TEST_F(AdmissionTest, TheSameOperationIdWithOtherContentIsAConflict) {
  Service service = MakeService();
  ASSERT_TRUE(service.CreateTask("u1", WithOperation("canvas-op-0001")));
  // Each case changes one field of the stored request, so each of these fields must take part in
  // the hash. A field left out of it would return the first task instead of the conflict.
  struct Case {
    std::string name;
    std::function<void(CreateRequest&)> change;
  };
  const std::vector<Case> cases = {
      {"prompt", [](CreateRequest& r) { r.prompt = "a blue fox"; }},
      {"type", [](CreateRequest& r) { r.type = "zadavu_video"; }},
      {"project", [](CreateRequest& r) { r.project_id = "canvas-2"; }},
      {"model", [](CreateRequest& r) { r.model = "gpt-image-2"; }},
      {"operation", [](CreateRequest& r) { r.operation = "edit"; }},
      {"provider", [](CreateRequest& r) { r.provider = "openai"; }},
      {"logical model", [](CreateRequest& r) { r.logical_model_id = "lm-1"; }},
      {"input", [](CreateRequest& r) { r.input.Mutable()["size"] = "1024x1024"; }},
  };
  for (const Case& c : cases) {
    // Starts from a fresh copy, so changes do not add up over the cases. The project case names a
    // canvas this test never stores and still expects 409: the hash is compared before the project
    // is checked.
    CreateRequest r = WithOperation("canvas-op-0001");
    c.change(r);
    ExpectRefusal(service.CreateTask("u1", r), 409, "conflict",
                  "同一生成确认已用于不同内容，没有新建任务");
  }
  EXPECT_EQ(TaskRows(), 1);
}

TEST_F(AdmissionTest, RefusalsStoreNothing) {
  PutProject("p-archived", "archived");
  // An empty reason is a real expectation, used by the draining refusal. `before` prepares shared
  // state for one case and does nothing by default.
  struct Case {
    std::string name;
    CreateRequest request;
    int status;
    std::string reason, message;
    std::function<void()> before = [] {};
  };
  CreateRequest archived = Request("{}");
  archived.project_id = "p-archived";
  CreateRequest no_prompt = Request("{}", "   ");
  // The prefix alone names no video type, so it is refused, and the message repeats the type as it
  // was sent.
  CreateRequest bare_video_type = Request("{}");
  bare_video_type.type = "video_";
  CreateRequest no_type = Request("{}");
  no_type.type = " ";
  CreateRequest agent = Request("{}");
  agent.operation = "cloud_agent.plan";
  // The ids have 7 and 129 characters, one case on each side of the accepted lengths. The inline
  // reference starts with a blank and an upper-case DATA, so the detector has to ignore both to
  // refuse it.
  std::vector<Case> cases = {
      {"short id", WithOperation("abc1234"), 400, "invalid_argument", "clientOperationId 格式无效"},
      {"long id", WithOperation(std::string(129, 'a')), 400, "invalid_argument",
       "clientOperationId 格式无效"},
      {"dot", WithOperation("canvas.op.0001"), 400, "invalid_argument",
       "clientOperationId 格式无效"},
      {"space", WithOperation("canvas op 0001"), 400, "invalid_argument",
       "clientOperationId 格式无效"},
      {"not a string", Request(R"({"metadata":{"clientOperationId":12345678}})"), 400,
       "invalid_argument", "clientOperationId 必须是字符串"},
      {"inline reference",
       Request(R"({"referenceImages":[" DATA:image/png;base64,iVBORw0KGgo="]})"), 400,
       "invalid_argument", "任务输入不能包含内嵌媒体，请先上传到资源存储"},
      {"no prompt", no_prompt, 400, "invalid_argument", "请填写提示词"},
      {"bare video type", bare_video_type, 400, "invalid_argument", "不支持的任务类型：video_"},
      {"no type", no_type, 400, "invalid_argument", "task type is required"},
      {"retired agent", agent, 400, "invalid_argument",
       "Agent 能力已下线，请在画布中手动创建节点并生成"},
      {"archived project", archived, 400, "invalid_argument", "项目已归档，无法创建生成任务"},
      {"draining", Request("{}"), 503, "", "服务正在维护，暂不接受新的生成任务",
       [this] { runtime_->draining = true; }},
  };
  Service service = MakeService();
  for (Case& c : cases) {
    // Reset before each case, so draining reaches only the case that asks for it, wherever it
    // stands in the list.
    runtime_->draining = false;
    c.before();
    ExpectRefusal(service.CreateTask("u1", c.request), c.status, c.reason, c.message);
    // The table is shared by the cases, so a row stored by one of them also fails the ones after
    // it; the first name printed is the one to look at.
    EXPECT_EQ(TaskRows(), 0) << c.name;
  }
  EXPECT_TRUE(logs_->lines().empty());
}

TEST_F(AdmissionTest, TheActiveLimitRefusesTheSixthTask) {
  // Indexes 0, 2 and 4 are queued, 1 and 3 are running: five active tasks against a limit of five.
  // The succeeded row added next must not count.
  for (int i = 0; i < 5; ++i) Put(NewTask("q" + std::to_string(i), i % 2 ? "running" : "queued"));
  Put(NewTask("done", "succeeded"));
  Service service = MakeService();
  ExpectRefusal(service.CreateTask("u1", WithOperation("canvas-op-0006")), 400, "invalid_argument",
                "同时排队或运行的任务最多 5 个，请等待已有任务完成");
  // A text replay request skips the early count; the insert still refuses.
  CreateRequest replay = Request(R"({"replay":true})");
  replay.type = "zadavu_text";
  ExpectRefusal(service.CreateTask("u1", replay), 400, "invalid_argument",
                "同时排队或运行的任务最多 5 个，请等待已有任务完成");
  // Five active rows and the finished one; neither refused request added a seventh.
  EXPECT_EQ(TaskRows(), 6);
  // Another user's queue is not counted.
  EXPECT_TRUE(service.CreateTask("u2", WithOperation("canvas-op-0006")));
}

TEST_F(AdmissionTest, InputIsStoredNormalisedWithIntegersExact) {
  Service service = MakeService();
  auto got = service.CreateTask(
      "u1", Request(R"({"seed":9007199254740993,"big":18446744073709551615,"ratio":2.5,)"
                    R"("zadavuSnapshot":{"nodes":[{"src":"data:image/png;base64,AAAA"}]}})"));
  ASSERT_TRUE(got) << got.error().Text();
  // The numbers are chosen to expose a detour through double or int64: 9007199254740993 is 2^53 +
  // 1 and would become ...992 as a double, and 18446744073709551615 is 2^64 - 1, which only an
  // unsigned 64-bit integer holds.
  const std::string input = Load(got->id).input_json;
  EXPECT_NE(input.find("\"seed\":9007199254740993"), std::string::npos) << input;
  EXPECT_NE(input.find("\"big\":18446744073709551615"), std::string::npos) << input;
  EXPECT_NE(input.find("\"ratio\":2.5"), std::string::npos) << input;
  // The snapshot's inline image is blanked; that alone is no refusal.
  EXPECT_NE(input.find(R"("src":"")"), std::string::npos) << input;
}

TEST_F(AdmissionTest, APreparedTaskHoldsTheManagedKeyOnlySealed) {
  CreateRequest r = Request(R"({"config":{"credentialRef":"zolvex","model":"m"}})");
  // The answer is the built row before it is saved or presented, so input_json can be inspected
  // here without loading it.
  r.prepare_only = true;
  auto got = MakeService().CreateTask("u1", r);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->input_json.find(kAdmissionManagedKey), std::string::npos) << got->input_json;
  EXPECT_NE(got->input_json.find("\"apiKey\":\"enc:v1:"), std::string::npos) << got->input_json;
  // A second codec on the same directory opens the input, so the sealed value does not depend on
  // the instance that made it. Finding the key again shows that it was encrypted rather than
  // dropped.
  localcrypto::TaskCodec codec{dir_.path().string()};
  auto opened = codec.DecryptInputJSON(got->input_json);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_NE(opened->find(kAdmissionManagedKey), std::string::npos);
  // Preparing stops before the insert, so there is neither a row nor a queue log line.
  EXPECT_EQ(TaskRows(), 0);
  EXPECT_TRUE(logs_->lines().empty());
}

TEST_F(AdmissionTest, RoutedTextReplayAndAdmissionIdRows) {
  // Stays set for the whole test, so the replay and agent requests below run with a route on offer
  // too.
  catalog_->binding = RouteBinding{.logical_model_id = "lm1",
                                   .logical_model_revision_id = "rev1",
                                   .route_id = "route1",
                                   .channel_model_id = "cm1",
                                   .model = "routed-model",
                                   .provider = "openai"};
  Service service = MakeService();
  // The logical model guard of the insert wants the model enabled at the
  // task's revision.
  model::LogicalModel lm;
  lm.id = lm.code = lm.name = "lm1";
  lm.enabled = true;
  lm.active_revision_id = "rev1";
  ASSERT_TRUE(repository::Create(repo_, lm));
  CreateRequest routed = Request("{}");
  routed.provider = "openai";
  auto got = service.CreateTask("u1", routed);
  ASSERT_TRUE(got) << got.error().Text();
  model::Task row = Load(got->id);
  // The request asked for "openai" and the binding names it too, but a routed row stores the word
  // "managed" and takes its model from the binding.
  EXPECT_EQ(row.provider, "managed");
  EXPECT_EQ(row.model, "routed-model");
  EXPECT_EQ(row.route_run, 1);
  EXPECT_EQ(row.route_id, "route1");

  // A binding is still set here, yet route_run must stay 0: a text replay is stored with its own
  // status and stage and is not run through a route.
  CreateRequest replay = Request(R"({"replay":true})");
  replay.type = "zadavu_text";
  replay.model = " text-model ";
  got = service.CreateTask("u1", replay);
  ASSERT_TRUE(got) << got.error().Text();
  row = Load(got->id);
  EXPECT_EQ(row.status, "text_replay");
  EXPECT_EQ(row.stage, "文本持久化（前端自管）");
  EXPECT_EQ(row.model, "text-model");
  EXPECT_EQ(row.route_run, 0);

  CreateRequest agent = Request(R"({"cloudAgent":{"plan":1}})");
  // The given admission id becomes the row's id in place of a generated one, after its blanks are
  // trimmed.
  agent.admission_id = " creation-admission-1 ";
  got = service.CreateTask("u1", agent);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->id, "creation-admission-1");
}

TEST_F(AdmissionTest, ConcurrentRepeatsLeaveOneRow) {
  Service service = MakeService();
  // Sized before the threads start: each thread writes only its own element, so the vector needs
  // no lock.
  std::vector<std::string> ids(6);
  std::atomic<int> failures = 0;
  {
    // The jthreads join when this scope ends, which must happen before ids and failures are read.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < ids.size(); ++i) {
      threads.emplace_back([&, i] {
        auto got = service.CreateTask("u1", WithOperation("canvas-op-race"));
        // Several threads may miss the early lookup together, so the insert has to settle which
        // row stays. The losers must get the winner's task, not an error.
        if (!got) {
          ++failures;
          return;
        }
        ids[i] = got->id;
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(TaskRows(), 1);
}

TEST_F(AdmissionTest, MissingPortsAndStoreAreTheServiceUnavailableError) {
  Dependencies none;
  // No store and no ports. The request without an operation id and the one with it take different
  // paths, since the second needs the store for its lookup, and both must end in the same error.
  Service bare(nullptr, none);
  ExpectRefusal(bare.CreateTask("u1", Request("{}")), 500, "internal", "任务服务不可用");
  ExpectRefusal(bare.CreateTask("u1", WithOperation("canvas-op-0001")), 500, "internal",
                "任务服务不可用");

  // A RepoStore without a repository must fail with the identity kErrTaskStoreRequired, so that
  // callers can test for it instead of comparing text.
  RepoStore absent;
  auto read = absent.TaskByClientOperation("u1", "canvas-op-0001");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(kErrTaskStoreRequired));
  EXPECT_EQ(read.error().Text(), "任务服务不可用");

  // The other ports stay in place, so this reaches the storage step and gets the local storage
  // reason, unlike the "internal" one above.
  deps_.persist = nullptr;
  auto no_persist = MakeService().CreateTask("u1", Request("{}"));
  ExpectRefusal(
      no_persist, 500, "local_storage_failed",
      "本地任务保存失败，尚未提交生成。请重启 Zolvex 后重试；若仍失败，请更新应用并联系支持");
}

TEST_F(AdmissionTest, RetryOfMustNameATaskOfTheSameType) {
  Put(NewTask("orig-video", "failed"));  // type "image"
  Service service = MakeService();
  ExpectRefusal(service.CreateTask("u1", Request(R"({"metadata":{"retryOf":"missing"}})")), 400,
                "invalid_argument", "找不到原始重试任务");
  ExpectRefusal(service.CreateTask("u1", Request(R"({"metadata":{"retryOf":7}})")), 400,
                "invalid_argument", "retryOf 必须是字符串");
  // The blanks around the id must be trimmed for the original to be found at all; only then can
  // the types be compared, "image" against "zadavu_image".
  ExpectRefusal(service.CreateTask("u1", Request(R"({"metadata":{"retryOf":" orig-video "}})")),
                400, "invalid_argument",
                "重试任务类型不一致：原任务为 image，新任务为 zadavu_image");
  // Only the original stored by Put; the three refused retries added nothing.
  EXPECT_EQ(TaskRows(), 1);
}

TEST_F(AdmissionTest, TaskScopeMessages) {
  PutProject("p-active", "active");
  PutProject("p-archived", "archived");
  PutProject("p-draft", "draft");
  // An empty scope means a task outside a project and needs no lookup to pass.
  EXPECT_TRUE(EnsureTaskScopeActive(repo_, "u1", ""));
  EXPECT_TRUE(EnsureTaskScopeActive(repo_, "u1", "p-active"));
  struct Case {
    std::string scope, message;
  };
  // Only an archived project has its own text. A draft and an unknown id share one message, so the
  // answer does not tell whether the project exists.
  for (const Case& c : std::vector<Case>{{"p-archived", "项目已归档，无法创建生成任务"},
                                         {"p-draft", "当前画布或项目不可用，无法创建生成任务"},
                                         {"nowhere", "当前画布或项目不可用，无法创建生成任务"}}) {
    Status st = EnsureTaskScopeActive(repo_, "u1", c.scope);
    ASSERT_FALSE(st) << c.scope;
    const AppError* e = FindAppError(st.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status, 400);
    EXPECT_EQ(e->reason, "invalid_argument");
    EXPECT_EQ(e->message, c.message);
  }
}

}  // namespace
}  // namespace zolvex::task
