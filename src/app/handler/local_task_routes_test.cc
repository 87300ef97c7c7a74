// The routes that create local media tasks and the render plan preview,
// over a real task service on a real workspace file.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>
#include <string>

#include "app/handler/handler_test_support.h"
#include "app/handler/task_routes.h"
#include "base/kernel/json.h"
#include "base/platform/runtime_policy.h"
#include "store/repository/core/test_store.h"
#include "store/repository/resources/resource_store.h"
#include "store/repository/tasks/task_rows.h"
#include "system/http/in_process.h"
#include "tasks/task/service.h"
#include "tasks/task/task_scope.h"
#include "tasks/task/task_store.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

// The smallest ports the task service needs: 50 active tasks leave room for what these tests
// create, and the runtime below never reports draining.
class LocalRoutePolicy final : public task::Policy {
 public:
  Result<int> ActiveTaskLimit() const override { return 50; }
};
class LocalRouteRuntime final : public task::RuntimePort {
 public:
  bool IsDraining() const override { return false; }
};
class LocalRoutePresenter final : public task::Presenter {
 public:
  // Returns the task unchanged, so the id in an answer is the id of the stored row.
  std::optional<model::Task> Task(const model::Task& task) const override { return task; }
};
class LocalRouteMedia final : public task::LocalTaskMedia {
 public:
  explicit LocalRouteMedia(repository::Repository repo) : repo_(std::move(repo)) {}
  Result<std::optional<model::Resource>> Resource(std::string_view user_id,
                                                  std::string_view id) const override {
    auto r = repository::ResourceForUser(repo_, user_id, id);
    // A failed lookup becomes an empty optional inside a successful result, so the service sees a
    // resource that isn't there and not an error.
    if (!r) return std::optional<model::Resource>();
    return std::optional<model::Resource>(*r);
  }

 private:
  repository::Repository repo_;
};

class LocalTaskRoutesTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    // The base set-up runs first, before `repo_` is handed to the projects, the persistence, the
    // media port and the store.
    StoreTest::SetUp();
    task::Dependencies d;
    d.projects = std::make_shared<task::ScopeProjects>(repo_);
    d.policy = std::make_shared<LocalRoutePolicy>();
    d.persist = std::make_shared<task::QuotaPersistence>(
        repo_, storage_mu_,
        std::make_shared<task::HeldRuntimePolicy>(platform::SelfUseRuntimePolicy()));
    d.runtime = std::make_shared<LocalRouteRuntime>();
    d.present = std::make_shared<LocalRoutePresenter>();
    d.owned_media = std::make_shared<LocalRouteMedia>(repo_);
    tasks_ =
        std::make_unique<task::Service>(std::make_shared<task::RepoStore>(repo_), std::move(d));
    // The router was already built when `ws_` was constructed, with no task service yet. Setting
    // the pointer now is enough because the routes look it up on each request.
    ws_.service.tasks = tasks_.get();

    // The one resource the tests refer to: a ready video owned by "ws-1", the id the test
    // workspace is mounted with. Another owner would make the lookup by user miss it.
    model::Resource r;
    r.id = "vid1";
    r.user_id = "ws-1";
    r.kind = "video";
    r.status = "ready";
    r.provider = "local";
    r.object_key = "ws-1/vid1";
    r.mime_type = "video/mp4";
    ASSERT_TRUE(repository::CreateResource(repo_, r));
  }
  http::InProcessResponse Post(std::string target, std::string body,
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::InProcessRequest in;
    in.method = "POST";
    in.target = std::move(target);
    in.body = std::move(body);
    in.headers = std::move(headers);
    // Each request names a loopback host, added after the headers a test passes.
    in.headers.emplace_back("Host", "127.0.0.1:1");
    return http::CallInProcess(ws_.router, in);
  }
  static bj::object Envelope(const std::string& text) {
    auto parsed = ParseJsonObject(text);
    // Text that isn't a JSON object fails the test and prints the text, then an empty object is
    // returned so a comparison on "msg" sees null.
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : bj::object{};
  }

  // Declaration order matters: members are destroyed in reverse, so the workspace that points at
  // the task service goes first, then the service, then the mutex its persistence was given.
  std::mutex storage_mu_;
  std::unique_ptr<task::Service> tasks_;
  test::TestWorkspace ws_;
};

// A single clip from 0 to 1000 ms whose media points at the stored resource `vid1`.
constexpr char kOneClip[] =
    R"({"version":2,"clips":[{"id":"a","kind":"video","startMs":0,"durationMs":1000,)"
    R"("directMedia":{"kind":"video","storageKey":"resource:vid1"}}]})";

TEST_F(LocalTaskRoutesTest, TheRenderPlanIsCompiledWithoutATask) {
  auto res =
      Post("/api/timeline/render-plan", std::string(R"({"timeline":)") + kOneClip +
                                            R"(,"options":{"width":320,"height":240,"fps":24}})");
  ASSERT_EQ(res.status, 200) << res.body;
  bj::object plan = Envelope(res.body)["data"].as_object();
  // The clip starts at 0 and lasts 1000 ms, so the plan is 1000 ms long with a single segment.
  EXPECT_EQ(plan["durationMs"], 1000);
  ASSERT_TRUE(plan["segments"].is_array());
  EXPECT_EQ(plan["segments"].as_array().size(), 1u);

  // With a source list the clips are resolved by its ids.
  auto listed = Post("/api/timeline/render-plan",
                     std::string(R"({"timeline":)") + kOneClip +
                         R"(,"sources":[{"id":"vid1","kind":"video","hasVideo":true,)"
                         R"("hasAudio":false,"durationMs":3000}]})");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // An empty source list is not the same as none: the first request left it out and compiled,
  // while here `vid1` is looked for in the list, isn't found, and the plan is refused.
  auto unlisted = Post("/api/timeline/render-plan",
                       std::string(R"({"timeline":)") + kOneClip + R"(,"sources":[]})");
  EXPECT_EQ(unlisted.status, 400) << unlisted.body;

  // A duration of 500 ms without clips is not enough to compile a plan.
  auto gaps = Post("/api/timeline/render-plan", R"({"timeline":{"version":2,"durationMs":500}})");
  EXPECT_EQ(gaps.status, 400) << gaps.body;
  EXPECT_EQ(Envelope(gaps.body)["msg"], "时间线没有可渲染的媒体片段");
  // Neither the compiled plans nor the refused ones left a task row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 0);
}

TEST_F(LocalTaskRoutesTest, ADepthCaptureIsAdmittedWithTheRequestIds) {
  auto res = Post("/api/depth-captures", R"({"resourceId":"vid1"})",
                  {{"X-Doride-Trace-ID", "trace-depth-0001"}});
  ASSERT_EQ(res.status, 200) << res.body;
  // The id from the answer is used to load the row, which shows that the task was really stored.
  const std::string id(Envelope(res.body)["data"].as_object()["id"].as_string());
  auto row = repository::LoadTaskByID(repo_, id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->type, "depth_capture");
  EXPECT_EQ(row->trace_id, "trace-depth-0001");
  // The test sends no request id, so the row is compared with the one the answer carries.
  EXPECT_EQ(row->request_id, res.headers.Get("X-Request-ID"));

  // A node id needs its canvas id; `n1` alone is refused although the resource is valid.
  auto no_canvas = Post("/api/depth-captures", R"({"resourceId":"vid1","nodeId":"n1"})");
  EXPECT_EQ(no_canvas.status, 400);
  EXPECT_EQ(Envelope(no_canvas.body)["msg"], "指定深度结果节点时必须提供画布 ID");
}

TEST_F(LocalTaskRoutesTest, OutsideClientsAreRefusedWithTheRoutesOwnMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {"/api/depth-captures", "深度捕捉只能由当前桌面界面创建"},
      {"/api/timeline/renders", "时间线渲染只能由当前桌面界面创建"},
      {"/api/timeline/transcriptions", "字幕转写只能由当前桌面界面创建"},
  };
  // The same small body goes to all three routes, though it holds no timeline for the render
  // route. Each still answers 403, since the guard runs before the body is read.
  for (const auto& [path, message] : cases) {
    auto res = Post(path, R"({"resourceId":"vid1"})", {{"X-Zolvex-Client", "cli"}});
    EXPECT_EQ(res.status, 403) << path;
    EXPECT_EQ(Envelope(res.body)["msg"], message) << path;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 0);
}

}  // namespace
}  // namespace zolvex::handler
