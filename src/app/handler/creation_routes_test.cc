// The creation-run routes over the real run service on a real workspace
// file, called as the page and a gateway client call them.
#include "app/handler/creation_routes.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "app/handler/business_gateway.h"
#include "app/handler/handler_test_support.h"
#include "base/kernel/json.h"
#include "store/model/resource_records.h"
#include "store/repository/core/test_store.h"
#include "store/sqldb/db.h"
#include "system/http/in_process.h"
#include "workbench/creation/service.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

using test::kOwner;

// Data returns a copy, or an empty object when there is none, so the tests can index it with []
// without changing `body`. A missing member then reads as null, and taking it as text or an object
// throws.
struct Answer {
  int status = 0;
  bj::object body;
  std::string Msg() const {
    const bj::value* m = body.if_contains("msg");
    return m && m->is_string() ? std::string(m->get_string()) : "";
  }
  bj::object Data() const {
    const bj::value* d = body.if_contains("data");
    return d && d->is_object() ? d->get_object() : bj::object{};
  }
};

class CreationRoutesTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    service_ = std::make_unique<test::TestService>(clock_);
    service_->request_coordinator = std::make_shared<platform::Coordinator>(clock_);
    creation::HostConfig config;
    config.storage_lock = &storage_mu_;
    // Always fails, so a test that needs a task to be admitted has to replace this callback first.
    config.prepare_task = [](std::string_view,
                             const creation::TaskRequest&) -> Result<model::Task> {
      return Fail("no task admission in this test");
    };
    config.runtime_policy = [](const repository::Repository&) {
      return Result<platform::RuntimePolicySetting>(platform::DefaultRuntimePolicy());
    };
    // From here on the callbacks accept or pass through whatever they get, so no refusal in these
    // tests comes from them.
    config.protect_secrets = [](bj::object&) { return Ok(); };
    config.uses_text_replay = [](const bj::object&) { return false; };
    config.format_task = [](const model::Task& t) { return t; };
    config.local_model_config = [] { return Result<std::string>(std::string()); };
    config.open_stored_channel = [](std::string_view) { return Ok(); };
    config.open_task_input = [](std::string_view) { return Ok(); };
    auto host = creation::NewConfigHost(std::move(config));
    ASSERT_TRUE(host);
    service_->creation_runs =
        std::make_shared<const creation::Service>(creation::NewFromHost(repo_, *host));
    router_.Use(RequestCorrelationMiddleware());
    router_.Use(WorkspaceMiddleware({kOwner, dir_.path().string()}));
    // Lets a test choose its caller by header: "ro" marks a read-only gateway client, "rw" one
    // that may write, and no header leaves the request unmarked. It is added after the workspace
    // middleware, and `next` runs in every case.
    router_.Use([](http::Request& r, http::ResponseWriter& w, const http::HandlerFunc& next) {
      if (r.Header("X-Test-Gateway") == "ro") WithExternalBusinessPrincipal(r, true);
      if (r.Header("X-Test-Gateway") == "rw") WithExternalBusinessPrincipal(r, false);
      next(r, w);
    });
    RegisterLocalApi(router_.NewGroup("/api"), service_.get());

    // The canvas behind NewRun, put straight into the database. It belongs to the owner of the
    // workspace, and its node n1 is the one that the approved change names.
    model::ZadavuProject canvas;
    canvas.id = "z1";
    canvas.user_id = kOwner;
    canvas.title = "画布";
    canvas.payload_json =
        R"({"id":"z1","title":"画布","nodes":[{"id":"n1","type":"image","title":"旧"}],"connections":[]})";
    canvas.created_at = canvas.updated_at = clock_.Now();
    ASSERT_TRUE(sqldb::Insert(*db_, canvas));
  }

  // Without a body no content type is sent either; an empty text would still send one.
  Answer Call(std::string method, std::string target, std::optional<std::string> body = {},
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::InProcessRequest req;
    req.method = std::move(method);
    req.target = "/api" + target;
    req.headers = std::move(headers);
    if (body) {
      req.body = *body;
      req.headers.emplace_back("Content-Type", "application/json");
    }
    http::InProcessResponse res = http::CallInProcess(router_, std::move(req));
    Answer a;
    a.status = res.status;
    auto parsed = ParseJsonObject(res.body);
    EXPECT_TRUE(parsed) << res.body;
    if (parsed) a.body = std::move(*parsed);
    return a;
  }
  // Uses the same client key and canvas each time and needs z1 from SetUp. It returns the id of
  // the created run for use in paths.
  std::string NewRun() {
    Answer created = Call("POST", "/creation-runs", R"({"clientKey":"k1","zadavuId":"z1"})");
    EXPECT_EQ(created.status, 200) << bj::serialize(created.body);
    return std::string(created.Data()["run"].as_object()["id"].as_string());
  }

  // The host gets only a pointer to this lock. Declared first, it is destroyed last, after the
  // service and the router.
  OwnedMutex storage_mu_;
  std::unique_ptr<test::TestService> service_;
  http::Router router_;
};

TEST_F(CreationRoutesTest, WritesNeedABodyAndTheDesktopPage) {
  std::string run = NewRun();
  // The unmarked call passes the guard and fails for its missing body.
  Answer bare = Call("POST", "/creation-runs/" + run + "/claim");
  EXPECT_EQ(bare.status, 400);
  // This body is the one that succeeds further down, so the 403 comes from the added header alone.
  Answer page = Call("POST", "/creation-runs/" + run + "/claim", R"({"owner":"A"})",
                     {{"X-Zolvex-Client", "page"}});
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(page.Msg(), "创作操作只能由当前桌面界面完成");
  // A read-only client is refused with a message of its own, not with kCreationWriteRefusal.
  Answer read_only = Call("POST", "/creation-runs/" + run + "/claim", R"({"owner":"A"})",
                          {{"X-Test-Gateway", "ro"}});
  EXPECT_EQ(read_only.status, 403);
  EXPECT_EQ(read_only.Msg(), "此连接仅支持读取");
  // The same client may list, since reads do not pass the write guard.
  Answer listed = Call("GET", "/creation-runs", std::nullopt, {{"X-Test-Gateway", "ro"}});
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.Data()["runs"].as_array().size(), 1u);
  // A writing gateway client passes the guard, and its claim makes A the holder of the run.
  Answer owner_channel = Call("POST", "/creation-runs/" + run + "/claim", R"({"owner":"A"})",
                              {{"X-Test-Gateway", "rw"}});
  EXPECT_EQ(owner_channel.status, 200) << bj::serialize(owner_channel.body);
  // B names epoch 1, reached by A's claim, and is still refused: knowing the epoch does not help
  // while A holds the run.
  Answer second =
      Call("POST", "/creation-runs/" + run + "/claim", R"({"owner":"B","expectedEpoch":1})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.Msg(), "当前执行权仍由其他会话持有，过期或释放后才能接管");
}

TEST_F(CreationRoutesTest, UnchangedCommitAnswersTheSnapshotHash) {
  std::string run = NewRun();
  const std::string base = "/creation-runs/" + run;
  ASSERT_EQ(Call("POST", base + "/claim", R"({"owner":"A"})").status, 200);
  // The approval follows one creation and one claim, which is where epoch 1 and revision 2 come
  // from. A further write placed before it may call for other numbers. It allows just one change,
  // a new title for node n1.
  Answer approved = Call("POST", base + "/proposal-approve",
                         R"({"owner":"A","executionEpoch":1,"revision":2,"proposalVersion":1,)"
                         R"("ops":[{"type":"update_node","id":"n1","patch":{"title":"新"}}]})");
  ASSERT_EQ(approved.status, 200) << bj::serialize(approved.body);
  // Taken after the approval, so the hash and the document sent back below belong together.
  Answer snap = Call("GET", base + "/zadavu-snapshot");
  ASSERT_EQ(snap.status, 200) << bj::serialize(snap.body);
  std::string hash(snap.Data()["snapshotHash"].as_string());
  bj::object doc = snap.Data()["document"].as_object();
  bj::object body{
      {"owner", "A"}, {"executionEpoch", 1}, {"expectedSnapshotHash", hash}, {"document", doc}};
  Answer committed = Call("POST", base + "/zadavu-commit", bj::serialize(body));
  ASSERT_EQ(committed.status, 200) << bj::serialize(committed.body);
  // The document went back as it was read, so the commit and a fresh snapshot both give the old
  // hash.
  EXPECT_EQ(committed.Data()["snapshotHash"].as_string(), hash);
  EXPECT_EQ(Call("GET", base + "/zadavu-snapshot").Data()["snapshotHash"].as_string(), hash);

  // The canvas title lies outside the approved change, which touches only the node. The hash sent
  // is still the current one, so this 409 is about the content and not about a stale snapshot.
  doc["title"] = "别的";
  body["document"] = doc;
  Answer refused = Call("POST", base + "/zadavu-commit", bj::serialize(body));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.Msg(), "画布提交修改了方案外内容");
  Answer missing = Call("GET", "/creation-runs/nope");
  EXPECT_EQ(missing.status, 404);
}

TEST_F(CreationRoutesTest, WithoutARunServiceEveryPathIsUnavailable) {
  // The handlers in router_ keep their own share of the run service, so clearing it here does not
  // reach them. A second router is registered to see the empty pointer.
  service_->creation_runs = nullptr;
  service_->request_coordinator = nullptr;
  http::Router router;
  router.Use(RequestCorrelationMiddleware());
  router.Use(WorkspaceMiddleware({kOwner, dir_.path().string()}));
  RegisterLocalApi(router.NewGroup("/api"), service_.get());
  http::InProcessRequest req;
  req.target = "/api/creation-runs";
  EXPECT_EQ(http::CallInProcess(router, std::move(req)).status, 503);
}

}  // namespace
}  // namespace zolvex::handler
