// The task reads (GET /api/tasks, /tasks/by-operation/:operationId,
// /tasks/:id, /tasks/:id/logs) through the router over a real task service
// on a real workspace file, and once over loopback with curl. The views are
// the task package's own client forms; the projection of deliveries is the
// application's and is shown by its tests.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "app/handler/handler_test_support.h"
#include "app/handler/task_routes.h"
#include "base/kernel/json.h"
#include "base/testing/curl.h"
#include "store/repository/tasks/task_test_fixture.h"
#include "system/http/in_process.h"
#include "system/http/server.h"
#include "tasks/task/catalog_selection.h"
#include "tasks/task/presentation.h"
#include "tasks/task/service.h"
#include "tasks/task/task_store.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

// Reads tasks and their logs over the HTTP routes and checks status, reason, message and order.
// Tests write rows straight into the test database; a request then passes through the router to a
// task service over the same repository, and ReadPresenter turns the records into client forms
// with the task package's own functions. Replies from in-process calls and from curl both go
// through Read, so they are checked in the same way. The workspace holds only a plain pointer to
// the service, which the fixture owns.
class ReadPresenter final : public task::Presenter {
 public:
  std::optional<model::Task> Task(const model::Task& task) const override {
    return task::TaskForOutput(task, "");
  }
  std::optional<std::vector<task::Summary>> Summaries(
      const std::vector<model::Task>& tasks) const override {
    std::vector<task::Summary> out;
    for (const model::Task& t : tasks) out.push_back(task::SummaryForOutput(t));
    return out;
  }
  std::optional<std::vector<model::TaskLog>> Logs(std::vector<model::TaskLog> logs) const override {
    return task::PresentTaskLogs(logs);
  }
};

// The accessors return an empty string or 0 when a field is absent or has another type. A
// malformed reply therefore shows up as a failed expectation, not as an exception.
struct ReadAnswer {
  int status = 0;
  bj::object envelope;
  std::string body;
  std::string Msg() const {
    const bj::value* m = envelope.if_contains("msg");
    return m != nullptr && m->is_string() ? std::string(m->as_string()) : "";
  }
  std::string Reason() const {
    const bj::value* m = envelope.if_contains("reason");
    return m != nullptr && m->is_string() ? std::string(m->as_string()) : "";
  }
  size_t Listed() const {
    const bj::value* d = envelope.if_contains("data");
    return d != nullptr && d->is_array() ? d->as_array().size() : 0;
  }
};

ReadAnswer Read(int status, std::string body) {
  ReadAnswer a;
  a.status = status;
  a.body = std::move(body);
  // A body that is not a JSON object leaves the envelope empty, while the raw text stays in body
  // for failure messages.
  if (auto parsed = ParseJsonObject(a.body)) a.envelope = std::move(*parsed);
  return a;
}

class TaskReadRoutesTest : public repository::TaskStoreTest {
 protected:
  void SetUp() override {
    TaskStoreTest::SetUp();
    task::Dependencies d;
    d.present = std::make_shared<ReadPresenter>();
    tasks_ =
        std::make_unique<task::Service>(std::make_shared<task::RepoStore>(repo_), std::move(d));
    // tasks_ keeps ownership; the workspace only borrows the pointer.
    ws_.service.tasks = tasks_.get();
  }

  ReadAnswer Get(const std::string& target) {
    http::InProcessRequest in;
    in.target = target;
    // No HTTP client is involved to add a Host header, so it is set by hand.
    in.headers.emplace_back("Host", "127.0.0.1:1");
    auto res = http::CallInProcess(ws_.router, in);
    return Read(res.status, res.body);
  }
  // A task of the workspace's owner, `age_s` seconds old.
  model::Task Seed(const std::string& id, std::string_view status, int age_s,
                   const std::string& project = "canvas-1") {
    // The age is negated to place the task in the past, so a larger age_s means an older task. The
    // project is set before Put, which writes the row.
    model::Task t = NewTask(id, status, -std::chrono::seconds(age_s), kOwner);
    t.project_id = project;
    Put(t);
    return t;
  }

  // Tasks must belong to this user for the reads to find them.
  static constexpr char kOwner[] = "ws-1";
  std::unique_ptr<task::Service> tasks_;
  test::TestWorkspace ws_;
};

TEST_F(TaskReadRoutesTest, TheListTakesItsPageSizeProjectAndActiveFilterFromTheQuery) {
  // The queued tasks are 100 to 159 seconds old and the two finished ones 1 and 2 seconds, which
  // makes 62 in total and fixes their order.
  for (int i = 0; i < 60; ++i) Seed("queued-" + std::to_string(i), "queued", 100 + i);
  Seed("done-1", "succeeded", 1, "canvas-2");
  Seed("done-2", "failed", 2, "canvas-2");
  struct Case {
    std::string query;
    int status;
    size_t listed;
  };
  // Without a usable size the page holds 50, and 500 also falls back to 50, while 100 is accepted
  // and shows all 62 tasks. Zero, negative numbers and trailing letters are refused. The active
  // view drops the succeeded and the failed task, leaving 60.
  const std::vector<Case> cases = {
      {"", 200, 50},
      {"?pageSize=", 200, 50},
      {"?pageSize=7", 200, 7},
      {"?pageSize=500", 200, 50},
      {"?pageSize=100", 200, 62},
      {"?pageSize=0", 400, 0},
      {"?pageSize=-3", 400, 0},
      {"?pageSize=x", 400, 0},
      {"?pageSize=7x", 400, 0},
      {"?projectId=canvas-2", 200, 2},
      {"?pageSize=100&activeOnly=true", 200, 60},
      // Only the exact word selects the active view.
      {"?pageSize=100&activeOnly=TRUE", 200, 62},
      {"?projectId=canvas-2&activeOnly=true", 200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ReadAnswer a = Get("/api/tasks" + c.query);
    ASSERT_EQ(a.status, c.status) << a.body;
    if (c.status == 400) {
      EXPECT_EQ(a.Reason(), "invalid_argument");
      EXPECT_EQ(a.Msg(), "pageSize 必须是正整数");
      continue;
    }
    EXPECT_EQ(a.Listed(), c.listed);
  }
  // Newest first, as summaries.
  const bj::array list = Get("/api/tasks?pageSize=3").envelope["data"].as_array();
  EXPECT_EQ(list[0].as_object().at("id"), "done-1");
  EXPECT_EQ(list[1].as_object().at("id"), "done-2");
  EXPECT_EQ(list[2].as_object().at("id"), "queued-0");
}

TEST_F(TaskReadRoutesTest, ACanvasSubmissionIsFoundOnlyInsideItsCanvas) {
  model::Task t = Seed("submitted", "queued", 0);
  // Seed has no parameter for the operation id, so it is added to the stored task with a second
  // write.
  t.client_operation_id = "canvas-op-0001";
  ASSERT_TRUE(repository::Save(repo_, t));
  struct Case {
    std::string target;
    int status;
    std::string reason, message;
  };
  // The right id with the wrong canvas is 404, as if the submission did not exist; without a
  // canvas the request itself is invalid. The last case names a valid canvas, so only the form of
  // the id can be the cause.
  const std::vector<Case> cases = {
      {"/api/tasks/by-operation/canvas-op-0001?projectId=canvas-2", 404, "not_found",
       "尚未找到这次提交的任务"},
      {"/api/tasks/by-operation/canvas-op-0001", 400, "invalid_argument",
       "查询生成任务需要画布和提交标识"},
      {"/api/tasks/by-operation/abc1234?projectId=canvas-1", 400, "invalid_argument",
       "clientOperationId 格式无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ReadAnswer a = Get(c.target);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.Reason(), c.reason);
    EXPECT_EQ(a.Msg(), c.message);
  }
  ReadAnswer found = Get("/api/tasks/by-operation/canvas-op-0001?projectId=canvas-1");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(found.envelope["data"].as_object().at("id"), "submitted");
}

TEST_F(TaskReadRoutesTest, OnlyAMissingTaskIsNotFoundAndNoDatabaseTextReachesTheClient) {
  Seed("t1", "running", 0);
  ReadAnswer got = Get("/api/tasks/t1");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.envelope["data"].as_object().at("status"), "running");

  ReadAnswer missing = Get("/api/tasks/unknown");
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(missing.Reason(), "not_found");
  EXPECT_EQ(missing.Msg(), "请求的内容不存在");
  // Another user's task is as missing as one that never was.
  model::Task foreign = NewTask("foreign", model::kTaskStatusQueued, {}, "u2");
  Put(foreign);
  EXPECT_EQ(Get("/api/tasks/foreign").status, 404);

  // With the tables gone every read fails inside SQLite: the single task
  // is the service's 500, not a 404 carrying the database's words.
  Exec("ALTER TABLE tasks RENAME TO tasks_gone");
  Exec("ALTER TABLE task_logs RENAME TO task_logs_gone");
  for (const char* target : {"/api/tasks/t1", "/api/tasks", "/api/tasks/t1/logs"}) {
    SCOPED_TRACE(target);
    ReadAnswer broken = Get(target);
    EXPECT_EQ(broken.status, 500) << broken.body;
    EXPECT_EQ(broken.Reason(), "internal");
    // The renamed tables still contain the word "tasks", so an SQLite message that names either
    // one would be caught here.
    EXPECT_EQ(broken.body.find("tasks"), std::string::npos) << broken.body;
    EXPECT_EQ(broken.body.find("SQL"), std::string::npos) << broken.body;
  }
}

TEST_F(TaskReadRoutesTest, LogLinesComeOldestFirstAsSummaries) {
  Seed("t1", "running", 0);
  for (int i = 0; i < 2; ++i) {
    model::TaskLog l;
    l.id = "log-" + std::to_string(i);
    l.user_id = kOwner;
    l.task_id = "t1";
    l.level = "info";
    // One made-up key goes into the message and another into the payload, to cover both places
    // where a log line could carry a secret.
    l.message = i == 0 ? "submitted with key sk-log-secret-0001" : "done";
    l.payload = R"({"apiKey":"sk-log-secret-0002"})";
    // The lines are one second apart, so "log-0" is clearly the older.
    l.created_at = clock_.Now() + std::chrono::seconds(i);
    ASSERT_TRUE(repository::Create(repo_, l));
  }
  ReadAnswer logs = Get("/api/tasks/t1/logs");
  ASSERT_EQ(logs.status, 200) << logs.body;
  ASSERT_EQ(logs.Listed(), 2u) << logs.body;
  EXPECT_EQ(logs.envelope["data"].as_array()[0].as_object().at("id"), "log-0");
  // The text searched for is the common beginning of both keys, so one check covers the message
  // and the payload.
  EXPECT_EQ(logs.body.find("sk-log-secret"), std::string::npos) << logs.body;
  // Someone else's task has no lines for this user.
  ReadAnswer none = Get("/api/tasks/other/logs");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.Listed(), 0u);
}

TEST_F(TaskReadRoutesTest, TheReadsAnswerOverLoopback) {
  Seed("t1", "queued", 0);
  // Port 0 lets the system choose a free port, which is then read back to build the address. This
  // keeps parallel test runs from colliding.
  auto server = http::Server::ListenTcp(ws_.router, 0);
  ASSERT_TRUE(server);
  const std::string base = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/api";
  // Repeats a few cases from above through a real socket, to show that the status and message
  // survive the trip. An empty message means the text is not checked.
  struct Case {
    std::string path;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/tasks?pageSize=0", 400, "pageSize 必须是正整数"},
      {"/tasks?pageSize=500", 200, ""},
      {"/tasks/by-operation/abc1234?projectId=canvas-1", 400, "clientOperationId 格式无效"},
      {"/tasks/unknown", 404, "请求的内容不存在"},
      {"/tasks/t1", 200, ""},
      {"/tasks/t1/logs", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = testing::Curl(base + c.path);
    // A failed curl run ends the test here, before its missing result is dereferenced.
    ASSERT_TRUE(a) << a.error().Text();
    ReadAnswer answer = Read(a->status, a->body);
    EXPECT_EQ(answer.status, c.status) << a->body;
    if (!c.message.empty()) {
      EXPECT_EQ(answer.Msg(), c.message);
    }
  }
}

TEST_F(TaskReadRoutesTest, WithoutATaskServiceTheReadsAreUnavailable) {
  // The routes were registered while the service was present, so the 503 shows that the handlers
  // look up the pointer on each request.
  ws_.service.tasks = nullptr;
  for (const char* target : {"/api/tasks", "/api/tasks/t1", "/api/tasks/t1/logs",
                             "/api/tasks/by-operation/canvas-op-0001?projectId=c1"}) {
    SCOPED_TRACE(target);
    ReadAnswer a = Get(target);
    EXPECT_EQ(a.status, 503) << a.body;
    EXPECT_EQ(a.Reason(), "unavailable");
  }
}

}  // namespace
}  // namespace zolvex::handler
