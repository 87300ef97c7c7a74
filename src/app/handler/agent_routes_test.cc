// The agent routes over real loopback connections through the real route
// tree: the operations routes with a registry over a real workspace
// database, the owner's client routes, the interface sessions, and the
// write guard of a workspace opened without a launch token.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "agents/agentops/client_registry.h"
#include "agents/agentops/credentials.h"
#include "agents/assistantturns/ledger.h"
#include "agents/assistantturns/production.h"
#include "agents/assistantturns/store.h"
#include "agents/skills/service.h"
#include "app/handler/agent_access.h"
#include "app/handler/agent_ops_routes.h"
#include "app/handler/guards.h"
#include "app/handler/handler_test_support.h"
#include "app/handler/ui_sessions.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/not_built.h"
#include "store/database/open.h"
#include "store/model/workspace_records.h"
#include "store/repository/core/test_store_database.h"
#include "system/http/envelope.h"
#include "system/http/in_process.h"
#include "system/http/server.h"
#include "system/http/test_client.h"
#include "workbench/canvas/checks.h"
#include "workbench/canvas/host.h"
#include "workbench/canvas/service.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;
using agentops::kClientRegistryFile;

// Shared by two rows of RefusalsWriteNothing: a request with no credentials at all, and one that
// sends the desktop token without its bootstrap header. Both must be refused in the same words,
// since msg is compared as a whole string.
constexpr char kNoIdentityText[] =
    "缺少可信身份：需要已登记的客户端凭据、owner 凭据或受信任的桌面界面";

// Both lookups fail, so an operation that reached for a canvas or a task would get an error. The
// handlers that TestOps registers read the caller from their context and never touch the domain.
class AgentTestDomain final : public ops::Domain {
 public:
  Result<std::string> UserZadavuProject(std::string_view, std::string_view) override {
    return Fail(Error::New("no canvas here"));
  }
  Result<model::Task> WorkspaceTask(std::string_view, std::string_view) override {
    return Fail(Error::New("no task here"));
  }
};
// Ignores the repository it is given and hands out a new domain for each bind, which is enough
// because the domain keeps no state.
class AgentTestBinder final : public ops::DomainBinder {
 public:
  std::shared_ptr<ops::Domain> BindDomain(const repository::Repository&) override {
    return std::make_shared<AgentTestDomain>();
  }
};

// The operations of the routes' registry: three over the real journal;
// "workspace.read" writes its answer as text.
class TestOps {
 public:
  // The repository is moved into the operation store, so the journal lies in the database the
  // fixture opened, and a repeated opId is found there by a later request.
  explicit TestOps(repository::Repository repo)
      : registry_(ops::Store(std::move(repo)), std::make_shared<AgentTestBinder>()) {
    // The flags go by position: read_only decides whether a read-only caller is shown the
    // operation, zadavu whether a turn in "zadavu" mode is, and as_text which of the two ways the
    // handler uses to answer.
    auto add = [&](std::string id, bool read_only, bool zadavu, bool as_text) {
      ops::Op op;
      op.id = std::move(id);
      op.read_only = read_only;
      op.scope = "workspace_read";
      op.assistant_zadavu = zadavu;
      // The captures are by value because the registry keeps the handler long after this call of
      // add has returned and its parameters are gone.
      op.handler = [read_only, as_text](ops::OpContext& ctx,
                                        std::string_view) -> Result<bj::value> {
        // The text holds characters that a JSON writer may escape (angle brackets, an ampersand, a
        // non-ASCII character), so the byte comparison in AnAnswerWrittenAsTextIsTheSameAnswer
        // would notice if either way of answering escaped them. The keys are deliberately not in
        // alphabetical order: by, write, text.
        bj::object answer{{"by", ctx.caller.kind}, {"write", !read_only}, {"text", "<&> 中"}};
        if (!as_text) return answer;
        // The keys are sorted here because the object keeps insertion order. The text becomes by,
        // text, write, the order the route gives for a returned value; unsorted, the two answers
        // would differ in their bytes.
        ctx.answer_text = WriteJson(answer, {.sort_keys = true});
        // The null value carries nothing; the answer is the text already left in the context.
        return bj::value();
      };
      registry_.Register(std::move(op));
    };
    // The tests count on these three flag sets: full access lists 3 operations, read-only lists 2
    // (workspace.touch drops out) and "zadavu" lists 1 (model.catalog). A change here changes
    // those expected lists.
    add("model.catalog", true, true, false);
    add("workspace.read", true, false, true);
    add("workspace.touch", false, false, false);
  }
  // Returned by reference, and the fixture gives the routes the address of this same registry, so
  // an operation added by AddLater is visible to the running server without setting anything up
  // again.
  const ops::Registry& registry() const { return registry_; }
  // An operation registered after the routes began, shown to every mode.
  void AddLater(std::string id) {
    // Being a read and marked for "zadavu" puts the operation into the list of each of the three
    // modes, so one call changes all three digests. Its handler answers an empty object, so a 200
    // from it says that the request was let through, not that any work was done.
    ops::Op op;
    op.id = std::move(id);
    op.read_only = true;
    op.scope = "workspace_read";
    op.assistant_zadavu = true;
    op.handler = [](ops::OpContext&, std::string_view) -> Result<bj::value> {
      return bj::object();
    };
    registry_.Register(std::move(op));
  }

 private:
  ops::Registry registry_;
};

// The owner's approvals, recorded.
class RecordedApprovals final : public assistantturns::ProductionPort {
 public:
  // Not exercised by these tests; it fails with the not-built error so that a call by mistake
  // would show up as a failure instead of an approval.
  Result<bj::value> ConfirmAssistantProduction(const std::string&, const std::string&,
                                               const assistantturns::ProductionConfirmation&,
                                               std::string_view) const override {
    return Fail(NotBuilt("助手生成确认"));
  }
  Result<bj::value> ApproveGenerationOrder(std::string_view user_id, std::string_view proposal_id,
                                           std::string_view approver) const override {
    // Requests are handled by the running server while the test body reads the list, so both sides
    // take this lock.
    std::lock_guard lock(mu_);
    // Records the approver as the route worked it out from the credential. The answer repeats the
    // arguments, so a test can check both what the port received and what the caller was told.
    approvals.push_back(std::string(approver));
    return bj::object{{"user", user_id}, {"proposalId", proposal_id}, {"approvedBy", approver}};
  }

  // Mutable because the port's methods are const, yet recording an approval has to change the
  // list.
  mutable std::mutex mu_;
  mutable std::vector<std::string> approvals;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// When the response is not a JSON object, body stays empty and raw still holds the text, which the
// assertions print on failure.
struct AgentAnswer {
  int status = 0;
  bj::object body;
  std::string raw;
};

// Each test gets a new fixture with its own temporary folder, which holds the database, the owner
// and host tokens, the client registry and the command-line program. Nothing registered or
// journaled in one test is seen by another.
class AgentRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The prepared database has to be in the folder before it is opened from there two lines down.
    ASSERT_TRUE(repository::CopyStoreDatabase(dir_.path()));
    auto db = database::Open("", "", dir_.path(), nullptr);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    repo_ = repository::Repository::New(db_.get(), clock_);
    ops_ = std::make_unique<TestOps>(repo_);
    // The turn ledger over the real store, with the read-only turn
    // "abc123" open on the canvas "z1".
    canvas_ = std::make_shared<const canvas::Service>(
        canvas::Service::New(repo_, nullptr, canvas::AssetLibraryChecks()));
    assistantturns::ServiceOptions lo;
    lo.store = std::shared_ptr<assistantturns::Store>(assistantturns::NewRepositoryStore(repo_));
    lo.clock = &clock_;
    lo.zadavu = canvas_;
    ledger_ = std::make_unique<assistantturns::Service>(std::move(lo));
    // The canvas is stored first because the turn opened below names it. The same "z1" is used for
    // the further turns of the digest test.
    ASSERT_TRUE(canvas_->UpsertUserZadavuProject(
        "ws-1", R"({"id":"z1","title":"T","revision":0,"nodes":[],"connections":[]})"));
    assistantturns::Input read_only;
    read_only.permission_mode = "read-only";
    // No test ends this turn, so "abc123" can be presented with the host token at any time. A
    // well-formed id that was never begun, such as "def456", is refused as not open.
    ASSERT_TRUE(ledger_->Begin("ws-1", "z1", "abc123", read_only));
    service_.data_dir_ = dir_.path().string();
    // The service bundle holds plain pointers to fixture members, so these must outlive the server
    // that reads them; the order of the member declarations sees to that.
    service_.repo = &repo_;
    service_.operations = &ops_->registry();
    service_.production = &approvals_;
    service_.turns = ledger_.get();
    // Trust needs both headers. Page() sends the pair, and the "page without its bootstrap header"
    // case sends just the first and is refused.
    service_.desktop_trust = [](const http::Request& r) {
      return r.Header("X-Desktop-Token") == "launch" && r.Header("X-Zolvex-UI-Bootstrap") == "ui";
    };
    // The routes look for the command-line program below program_dir, which is this "app" folder.
    // The file needs some content: OwnerClientRoutes later swaps it for an empty one and
    // registration is then refused with 412.
    ASSERT_TRUE(MakeDirs(dir_ / "app" / "cli"));
    std::ofstream(dir_ / "app" / "cli" / "zolvex") << "#!/bin/sh\n";
    router_.Use(RequestCorrelationMiddleware());
    // Ties the requests to workspace "ws-1" and to this folder. The tokens created further down
    // must be in the same folder, or the owner and host headers would not be recognised.
    router_.Use(WorkspaceMiddleware({"ws-1", dir_.path().string()}));
    http::Group& api = router_.NewGroup("/api");
    RegisterLocalApi(api, &service_, {.program_dir = dir_ / "app"});
    // Port 0 lets the system choose a free port, so test runs side by side do not collide; Call
    // asks the server which port it got.
    auto server = http::Server::ListenTcp(router_, 0);
    ASSERT_TRUE(server);
    server_ = std::move(*server);
    // The tokens are created while the server is already listening but before the first request is
    // sent. The owner token is returned directly, while the host token is read back from the file
    // it is kept in.
    owner_ = *agentops::EnsureOwnerToken(dir_.path());
    agentops::EnsureAgentCredentials(dir_.path());
    host_ = *ReadFile(dir_ / agentops::kHostTokenFile);
  }

  // Builds the request text by hand so that a test controls the Host value and the exact spacing
  // and case of each header. Every call opens its own connection and asks for it to be closed, so
  // no state is carried from one request to the next by the connection.
  AgentAnswer Call(std::string method, std::string target, HeaderList headers = {},
                   std::string body = "", std::string host = "127.0.0.1") {
    std::string raw =
        method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
    // A POST states its length even when it is empty, giving "Content-Length: 0", while a GET or
    // DELETE without a body sends no length header.
    if (!body.empty() || method == "POST") {
      raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    raw += "\r\n" + body;
    auto res = http::test::Exchange(http::test::ConnectTcp(server_->port()), raw);
    AgentAnswer a;
    a.status = res.status;
    a.raw = res.body;
    if (auto parsed = ParseJsonObject(res.body)) a.body = *parsed;
    return a;
  }
  HeaderList Owner() const { return {{"X-Zolvex-Owner", owner_}}; }
  // Must match the two values that desktop_trust checks in SetUp.
  HeaderList Page() const {
    return {{"X-Desktop-Token", "launch"}, {"X-Zolvex-UI-Bootstrap", "ui"}};
  }
  // A client proves itself with its id and its token together. The scheme is spelled "Bearer" with
  // a capital, since the lower-case form is refused.
  HeaderList Client(const std::string& id, const std::string& token) const {
    return {{"X-Zolvex-Client", id}, {"Authorization", "Bearer " + token}};
  }
  // A client registered through the owner's route.
  std::pair<std::string, std::string> Register(std::string body) {
    // Returns the id and the token. The token has to be kept from this answer, because the
    // registry file holds its hash and not the token itself.
    auto a = Call("POST", "/api/ops/clients", Owner(), body);
    // An EXPECT and not an ASSERT, because the fatal macros return without a value and so cannot
    // stand in a function that returns one.
    EXPECT_EQ(a.status, 200) << a.raw;
    const auto& data = a.body["data"].as_object();
    return {std::string(data.at("client").at("id").as_string()),
            std::string(data.at("token").as_string())};
  }
  std::string RegistryFile() const {
    return ReadFile(dir_ / kClientRegistryFile).value_or("<missing>");
  }
  static std::string Msg(const AgentAnswer& a) {
    const bj::value* m = a.body.if_contains("msg");
    return m != nullptr && m->is_string() ? std::string(m->as_string()) : "<none> " + a.raw;
  }
  static std::string Reason(const AgentAnswer& a) {
    const bj::value* m = a.body.if_contains("reason");
    return m != nullptr && m->is_string() ? std::string(m->as_string()) : "<none> " + a.raw;
  }

  // Members are destroyed in reverse order of declaration: the server goes before the router, the
  // service bundle and the objects the bundle points to, and the database goes before the folder
  // it lies in. Moving server_ up would let those objects vanish while it could still be serving.
  testing::TempDir dir_;
  testing::FakeClock clock_;
  std::unique_ptr<sqldb::Db> db_;
  repository::Repository repo_;
  std::unique_ptr<TestOps> ops_;
  std::shared_ptr<const canvas::Service> canvas_;
  std::unique_ptr<assistantturns::Service> ledger_;
  RecordedApprovals approvals_;
  test::TestService service_{clock_};
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::string owner_;
  std::string host_;
};

// The kind is given as " Claude " and comes back as "claude", so it is trimmed and lower-cased
// before it is stored.
TEST_F(AgentRoutesTest, ReadOnlyClientRegisteredByTheOwner) {
  auto a = Call("POST", "/api/ops/clients", Owner(), R"({"kind":" Claude ","mode":"read-only"})");
  ASSERT_EQ(a.status, 200) << a.raw;
  const bj::object& data = a.body["data"].as_object();
  EXPECT_EQ(data.at("client").at("kind"), "claude");
  EXPECT_EQ(data.at("client").at("mode"), "read-only");
  const std::string token(data.at("token").as_string());
  const std::string id(data.at("client").at("id").as_string());
  // 32 hex digits are 16 bytes. The next two checks establish that the file on disk contains the
  // hash of the token and not the token, so the answer to the registration is where the token can
  // be had.
  EXPECT_TRUE(RE2::FullMatch(token, "[0-9a-f]{32}"));
  EXPECT_NE(RegistryFile().find(agentops::HashClientToken(token)), std::string::npos);
  EXPECT_EQ(RegistryFile().find(token), std::string::npos);

  auto list = Call("GET", "/api/ops", Client(id, token));
  ASSERT_EQ(list.status, 200) << list.raw;
  const bj::object& l = list.body["data"].as_object();
  EXPECT_EQ(l.at("readOnly"), true);
  EXPECT_EQ(l.at("caller"), "external");
  // No approvalMode was sent, so this is the default; CallerResolution registers a client with an
  // explicit one.
  EXPECT_EQ(l.at("approvalMode"), "caller");
  // The client is reported by its kind here, not by its id.
  EXPECT_EQ(l.at("client"), "claude");
  ASSERT_EQ(l.at("ops").as_array().size(), 2u);  // the two reads only

  auto write =
      Call("POST", "/api/ops/workspace.touch", Client(id, token), R"({"opId":"w1","params":{}})");
  // The refused write has its own reason, read_only_client, and the answer carries details but no
  // data. The opId was valid, so the mode is what stops it.
  EXPECT_EQ(write.status, 403);
  EXPECT_EQ(Reason(write), "read_only_client");
  EXPECT_TRUE(write.body.contains("details"));
  EXPECT_FALSE(write.body.contains("data"));

  // Undo is not an entry of the registry but a route of its own, so it needs its own check of the
  // mode and answers with a different reason from the write above.
  auto undo = Call("POST", "/api/ops/external-writes/latest/undo", Client(id, token));
  EXPECT_EQ(undo.status, 403);
  EXPECT_EQ(Reason(undo), "permission_denied");
  EXPECT_EQ(Msg(undo), "撤销外部写入需要工作区读写权限或桌面界面");

  // The owner's listing shows the stored form, hash included.
  auto clients = Call("GET", "/api/ops/clients", Owner());
  ASSERT_EQ(clients.status, 200);
  const auto& stored = clients.body["data"].at("clients").as_array();
  // The refused write and the refused undo left the registry with its single client.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].at("tokenHash"), bj::value(agentops::HashClientToken(token)));
}

// A read whose handler writes its answer as text answers the same bytes
// as one that returns the value.
TEST_F(AgentRoutesTest, AnAnswerWrittenAsTextIsTheSameAnswer) {
  // Both calls send an empty body, which counts as no parameters. The two operations give the same
  // result for the same caller, so their answers may differ in the operation name alone.
  auto value = Call("POST", "/api/ops/model.catalog", Owner());
  auto text = Call("POST", "/api/ops/workspace.read", Owner());
  ASSERT_EQ(value.status, 200) << value.raw;
  ASSERT_EQ(text.status, 200) << text.raw;
  EXPECT_EQ(value.raw,
            R"({"code":0,"data":{"caller":"manual","op":"model.catalog","replayed":false,)"
            R"("result":{"by":"manual","text":"<&> 中","write":false}},"msg":"ok"})");
  std::string expected = value.raw;
  // 13 is the length of "model.catalog". The name occurs once in the answer, so replacing it gives
  // exactly what the other operation must answer, even though "workspace.read" is one character
  // longer.
  expected.replace(expected.find("model.catalog"), 13, "workspace.read");
  EXPECT_EQ(text.raw, expected);
}

TEST_F(AgentRoutesTest, RefusalsWriteNothing) {
  // Two clients of the same kind: the first stays valid throughout, the second is revoked so that
  // its once good id and token can be tried.
  auto [id, token] = Register(R"({"kind":"codex"})");
  auto [gone_id, gone_token] = Register(R"({"kind":"codex"})");
  // Revoked straight through the registry file and not through a route. The running server must
  // still refuse the client, so it cannot rely on what it knew when the client was registered.
  ASSERT_TRUE(agentops::ClientRegistry(dir_ / kClientRegistryFile).Revoke(gone_id));
  // What the registrations are, leaving out the last use a successful
  // lookup records.
  auto registrations = [&] {
    // The number of raw entries in the file is added to the listed rows, so an entry that List()
    // did not return would still change the string.
    std::string out;
    for (const auto& r : agentops::ClientRegistry(dir_ / kClientRegistryFile).List()) {
      out += r.id + " " + r.mode + " " + r.token_hash + "\n";
    }
    return out + std::to_string(ParseJson(RegistryFile())->as_array().size());
  };
  const std::string before = registrations();
  // The host comes last and has a default, so that just the two "not loopback" rows need to name
  // one. The first row sends "Read-Only" and is refused: the mode, unlike the kind, must be
  // spelled in lower case.
  struct Case {
    std::string name, method, target;
    HeaderList headers;
    std::string body;
    int status;
    std::string reason, msg;
    std::string host = "127.0.0.1";
  } cases[] = {
      {"bad mode", "POST", "/api/ops/clients", Owner(), R"({"mode":"Read-Only"})", 400,
       "invalid_mode", "mode 必须是 read-only 或 read-write"},
      {"empty client body", "POST", "/api/ops/clients", Owner(), "", 400, "invalid_argument",
       "请求体无效"},
      {"clients without owner",
       "POST",
       "/api/ops/clients",
       {},
       "{}",
       403,
       "forbidden",
       "该操作需要 owner 凭据"},
      {"no credentials",
       "POST",
       "/api/ops/model.catalog",
       {},
       "",
       403,
       "forbidden",
       kNoIdentityText},
      {"not loopback", "POST", "/api/ops/model.catalog", Owner(), "", 403, "forbidden",
       "操作层只接受本机请求", "example.com"},
      {"clients not loopback", "GET", "/api/ops/clients", Owner(), "", 403, "forbidden",
       "客户端登记只接受本机请求", "example.com"},
      {"lower-case bearer",
       "GET",
       "/api/ops",
       {{"X-Zolvex-Client", id}, {"Authorization", "bearer " + token}},
       "",
       403,
       "forbidden",
       "未登记或凭据无效的 Agent 客户端"},
      {"revoked client", "GET", "/api/ops", Client(gone_id, gone_token), "", 403, "forbidden",
       "未登记或凭据无效的 Agent 客户端"},
      {"client with a turn",
       "GET",
       "/api/ops",
       {{"X-Zolvex-Client", id},
        {"Authorization", "Bearer " + token},
        {"X-Zolvex-Agent-Turn", "abc123"}},
       "",
       403,
       "forbidden",
       "回合归属只能由内置助手宿主出示"},
      {"page without its bootstrap header",
       "GET",
       "/api/ops",
       {{"X-Desktop-Token", "launch"}},
       "",
       403,
       "forbidden",
       kNoIdentityText},
      {"bad json", "POST", "/api/ops/model.catalog", Owner(), "{", 400, "invalid_argument",
       "请求体不是合法 JSON"},
      {"unknown op", "POST", "/api/ops/orders", Owner(), "", 404, "unknown_operation",
       "未知操作: orders"},
      {"write without op id", "POST", "/api/ops/workspace.touch", Owner(), "", 400, "missing_op_id",
       "写操作必须提供 opId 作为幂等键"},
      {"approve as a client", "POST", "/api/ops/orders/p1/approve", Client(id, token), "", 403,
       "agent_token_cannot_approve",
       "Agent 自身的凭据不能批准生成单，请使用工作区 owner 凭据或在 Zolvex 界面确认"},
      {"approve as the host",
       "POST",
       "/api/ops/orders/p1/approve",
       {{"X-Zolvex-Agent-Token", host_}},
       "",
       403,
       "agent_token_cannot_approve",
       "Agent 自身的凭据不能批准生成单，请使用工作区 owner 凭据或在 Zolvex 界面确认"},
      {"approve without owner",
       "POST",
       "/api/ops/orders/p1/approve",
       {},
       "",
       403,
       "owner_required",
       "批准生成单需要工作区 owner 凭据或受信任的桌面界面"},
      {"undo as the host",
       "POST",
       "/api/ops/external-writes/latest/undo",
       {{"X-Zolvex-Agent-Token", host_}},
       "",
       403,
       "permission_denied",
       "撤销外部写入需要工作区读写权限或桌面界面"},
      // A write in a read-only turn is the turn's refusal, not a client's.
      {"host writing in a read-only turn",
       "POST",
       "/api/ops/workspace.touch",
       {{"X-Zolvex-Agent-Token", host_}, {"X-Zolvex-Agent-Turn", "abc123"}},
       R"({"opId":"w9","params":{}})",
       403,
       "scope_denied",
       "本轮助手只能读取"},
      {"bad turn id",
       "GET",
       "/api/ops",
       {{"X-Zolvex-Agent-Token", host_}, {"X-Zolvex-Agent-Turn", "ABC"}},
       "",
       403,
       "forbidden",
       "回合标识非法"},
      {"turn not open",
       "GET",
       "/api/ops",
       {{"X-Zolvex-Agent-Token", host_}, {"X-Zolvex-Agent-Turn", "def456"}},
       "",
       403,
       "forbidden",
       "这一轮对话不存在、不属于当前工作区或已经结束"},
      {"host without a turn has no canvas",
       "POST",
       "/api/ops/model.catalog",
       {{"X-Zolvex-Agent-Token", host_}},
       "",
       403,
       "scope_denied",
       "当前会话没有绑定画布"},
  };
  for (const auto& c : cases) {
    // Names the failing row in the output. The checks below are not fatal, so one bad row does not
    // hide those after it.
    SCOPED_TRACE(c.name);
    auto a = Call(c.method, c.target, c.headers, c.body, c.host);
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(Reason(a), c.reason);
    EXPECT_EQ(Msg(a), c.msg);
  }
  // Compared once after all rows: neither the refused registrations nor the refused approvals,
  // undo and writes may have added, removed or altered a client.
  EXPECT_EQ(registrations(), before);
  std::lock_guard lock(approvals_.mu_);
  // Covers the approval attempts by a client, by the host and without credentials: none of them
  // may reach the port.
  EXPECT_TRUE(approvals_.approvals.empty());
}

// A turn reads a skill version it did not pin only while that version is
// the one installed: once the skill moves on, its old version is out of
// the turn's reach.
TEST_F(AgentRoutesTest, AHostTurnReadsOnlyTheInstalledVersionOfAnUnpinnedSkill) {
  // The record of the workspace is created before a skill is stored under its id.
  model::Workspace w;
  w.id = "ws-1";
  w.name = "main";
  ASSERT_TRUE(repository::Create(repo_, w));
  skills::Service library = skills::Service::New(repo_, dir_.path());
  service_.skills = &library;
  ops_->AddLater("skill.get");
  skills::SkillMutationRequest made;
  made.skill_name = "tools";
  made.description = "Tools";
  made.instruction = "# First\n";
  made.tag = "others";
  auto created = library.CreateSkill("ws-1", made);
  ASSERT_TRUE(created) << created.error().Text();
  // A pin names a version three ways: skill id, version id and content hash. All three go into the
  // request.
  const skills::Pin first{created->row.id, created->row.current_version_id,
                          created->row.content_hash};
  // The same request is reused with nothing but the instruction changed, which is enough to give
  // the skill a new current version.
  made.instruction = "# Second\n";
  auto updated = library.UpdateSkill("ws-1", first.skill_id, made);
  ASSERT_TRUE(updated) << updated.error().Text();
  const skills::Pin second{updated->row.id, updated->row.current_version_id,
                           updated->row.content_hash};
  // A precondition of the rest: were both versions the same, the old one would still be installed
  // and could not be refused.
  ASSERT_NE(first.version_id, second.version_id);

  // Reads as the host within the read-only turn "abc123", which was begun without pinning any
  // skill, so what is installed decides.
  auto read = [&](const skills::Pin& pin) {
    bj::object params{{"skillId", pin.skill_id},
                      {"versionId", pin.version_id},
                      {"contentHash", pin.content_hash}};
    return Call("POST", "/api/ops/skill.get",
                {{"X-Zolvex-Agent-Token", host_}, {"X-Zolvex-Agent-Turn", "abc123"}},
                WriteJson(bj::object{{"params", params}}));
  };
  EXPECT_EQ(read(second).status, 200) << read(second).raw;
  // This pin was the installed one until the update above; the skill still exists, but the turn
  // can no longer read this version of it.
  const AgentAnswer old = read(first);
  EXPECT_EQ(old.status, 403) << old.raw;
  EXPECT_EQ(Reason(old), "scope_denied");
  EXPECT_EQ(Msg(old), "只能读取本对话选择或已安装的技能版本");
  // Names the installed version but carries the hash of the first one. The refusal shows that the
  // hash is compared too, and that a matching version id does not suffice.
  const AgentAnswer forged = read({second.skill_id, second.version_id, first.content_hash});
  EXPECT_EQ(forged.status, 403) << forged.raw;
  // The library is a local of this test while service_ belongs to the fixture, so the pointer is
  // cleared before the library is destroyed.
  service_.skills = nullptr;
}

TEST_F(AgentRoutesTest, CallerResolution) {
  // The approval mode is sent as "AUTO" and expected as "auto", so its case does not matter.
  auto [id, token] = Register(R"({"kind":"cursor","approvalMode":"AUTO"})");
  // Some rows put blanks around the id and the tokens, even two after "Bearer", and are still
  // accepted, so the values are trimmed before they are compared.
  struct Case {
    std::string name;
    HeaderList headers;
    std::string caller, client, approval;
    bool read_only;
  } cases[] = {
      // The host token wins over a client header and the owner token.
      {"host",
       {{"X-Zolvex-Agent-Token", " " + host_ + " "},
        {"X-Zolvex-Client", id},
        {"Authorization", "Bearer " + token},
        {"X-Zolvex-Owner", owner_}},
       "assistant",
       "assistant-host",
       "ask",
       false},
      {"host on a read-only turn",
       {{"X-Zolvex-Agent-Token", host_}, {"X-Zolvex-Agent-Turn", "abc123"}},
       "assistant",
       "assistant-host",
       "ask",
       true},
      {"client",
       {{"X-Zolvex-Client", " " + id + " "}, {"Authorization", "Bearer  " + token + " "}},
       "external",
       "cursor",
       "auto",
       false},
      {"owner", Owner(), "manual", "owner", "caller", false},
      {"page", Page(), "manual", "desktop-ui", "caller", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Call("GET", "/api/ops", c.headers);
    ASSERT_EQ(a.status, 200) << a.raw;
    const bj::object& d = a.body["data"].as_object();
    EXPECT_EQ(d.at("caller"), bj::value(c.caller));
    EXPECT_EQ(d.at("client"), bj::value(c.client));
    EXPECT_EQ(d.at("approvalMode"), bj::value(c.approval));
    // For the host this follows the turn: false without one, true within "abc123", although the
    // token is the same in both rows.
    EXPECT_EQ(d.at("readOnly"), c.read_only);
  }
  // The host without a turn sees what full access shows: every operation
  // of this table.
  auto host = Call("GET", "/api/ops", {{"X-Zolvex-Agent-Token", host_}});
  // Listing works without a turn, but running does not: the same token without a turn is refused
  // for model.catalog in RefusalsWriteNothing, because no canvas is bound.
  EXPECT_EQ(host.body["data"].at("ops").as_array().size(), 3u);
}

// The agent host keeps the lists it read by their digest and reads again
// only for a digest it has not seen: the digest the chat forwards for a
// mode must be the one the list route answers for a turn in that mode,
// differ where the lists differ and change with the registry.
TEST_F(AgentRoutesTest, TheHostsListDigestIsTheForwardedOneForItsModeAndFollowsTheRegistry) {
  // One turn for each mode, all on the canvas "z1". The ids are lower-case letters and digits;
  // "ABC" is refused as malformed in another test.
  const std::vector<std::pair<std::string, std::string>> turns = {
      {"full-access", "abc201"}, {"read-only", "abc202"}, {"zadavu", "abc203"}};
  for (const auto& [mode, turn] : turns) {
    assistantturns::Input input;
    input.permission_mode = mode;
    ASSERT_TRUE(ledger_->Begin("ws-1", "z1", turn, input));
  }
  // The digest and the ids the host is shown for each turn.
  auto listed = [&](const std::string& turn) {
    auto a =
        Call("GET", "/api/ops", {{"X-Zolvex-Agent-Token", host_}, {"X-Zolvex-Agent-Turn", turn}});
    EXPECT_EQ(a.status, 200) << a.raw;
    const bj::object& d = a.body["data"].as_object();
    std::vector<std::string> ids;
    for (const bj::value& op : d.at("ops").as_array()) {
      ids.emplace_back(op.at("id").as_string());
    }
    // The digest is worked out again from the operations as they arrived in the answer, so it must
    // depend on nothing that the host cannot see in the list.
    EXPECT_EQ(d.at("digest").as_string(), OperationsListDigest(d.at("ops").as_array()));
    return std::make_pair(std::string(d.at("digest").as_string()), ids);
  };
  // Compared as whole vectors, so the order of the ids counts as well as their number.
  const std::map<std::string, std::vector<std::string>> shown = {
      {"full-access", {"model.catalog", "workspace.read", "workspace.touch"}},
      {"read-only", {"model.catalog", "workspace.read"}},
      {"zadavu", {"model.catalog"}}};
  std::set<std::string> digests;
  for (const auto& [mode, turn] : turns) {
    SCOPED_TRACE(mode);
    auto [digest, ids] = listed(turn);
    EXPECT_EQ(ids, shown.at(mode));
    // Ties the two sides together: the digest the route answers for a turn and the one computed
    // from the mode's name alone, without a request.
    EXPECT_EQ(digest, AssistantOperationsDigest(service_, mode));
    digests.insert(digest);
  }
  // Three distinct digests for three distinct lists; two equal ones would collapse in the set and
  // make the host take one mode's list for another's.
  EXPECT_EQ(digests.size(), 3u);
  // The read-only turn of the fixture shares its mode's list and digest.
  EXPECT_EQ(listed("abc123").first, AssistantOperationsDigest(service_, "read-only"));

  ops_->AddLater("workspace.more");
  for (const auto& [mode, turn] : turns) {
    SCOPED_TRACE(mode);
    auto [digest, ids] = listed(turn);
    // The set still holds the three digests from before the addition, so a new digest may equal
    // neither its own mode's old one nor that of another mode.
    EXPECT_FALSE(digests.contains(digest));
    EXPECT_EQ(digest, AssistantOperationsDigest(service_, mode));
    EXPECT_NE(std::find(ids.begin(), ids.end(), "workspace.more"), ids.end());
  }
  // Without a registry there is no digest to forward.
  EXPECT_EQ(AssistantOperationsDigest(Services{}, "zadavu"), "");
}

TEST_F(AgentRoutesTest, WritesAreJournaledUnderTheirOperationId) {
  // The first "w1" runs the handler and is journaled; the second, with the same opId and
  // parameters, is answered with replayed set to true. The opId is what makes the two requests one
  // write.
  auto first = Call("POST", "/api/ops/workspace.touch", Owner(), R"({"opId":"w1","params":{}})");
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body["data"].at("replayed"), false);
  EXPECT_EQ(first.body["data"].at("result").at("by"), "manual");
  auto again = Call("POST", "/api/ops/workspace.touch", Owner(), R"({"opId":"w1","params":{}})");
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body["data"].at("replayed"), true);
  // An empty body runs a read with no parameters.
  EXPECT_EQ(Call("POST", "/api/ops/workspace.read", Page()).status, 200);
  // The outside writes list answers from the same journal.
  auto writes = Call("GET", "/api/ops/external-writes?zadavuId=z1", Page());
  ASSERT_EQ(writes.status, 200) << writes.raw;
  // Empty even though "w1" was journaled just above: that write was made by the owner and named no
  // canvas.
  EXPECT_TRUE(writes.body["data"].at("writes").as_array().empty());
  // The order list is the journal's: none yet.
  auto orders = Call("GET", "/api/ops/orders", Owner());
  // GET on this path is the order list. A POST to the same path is taken as an operation called
  // "orders" and gets 404, as RefusalsWriteNothing checks.
  ASSERT_EQ(orders.status, 200) << orders.raw;
  EXPECT_TRUE(orders.body["data"].at("orders").as_array().empty());
}

TEST_F(AgentRoutesTest, ApproverComesFromTheCredential) {
  // The request names no approver. The route derives "owner-cli" from the owner token and "ui"
  // from the desktop page, and takes the proposal id from the path.
  auto owner = Call("POST", "/api/ops/orders/p1/approve", Owner());
  ASSERT_EQ(owner.status, 200) << owner.raw;
  EXPECT_EQ(owner.body["data"].at("approvedBy"), "owner-cli");
  auto page = Call("POST", "/api/ops/orders/p2/approve", Page());
  ASSERT_EQ(page.status, 200) << page.raw;
  EXPECT_EQ(page.body["data"].at("proposalId"), "p2");
  std::lock_guard lock(approvals_.mu_);
  // The calls were made one after the other, so the recorded order is fixed.
  EXPECT_EQ(approvals_.approvals, (std::vector<std::string>{"owner-cli", "ui"}));
}

TEST_F(AgentRoutesTest, BodyLimitOfTheOperationRoute) {
  // The limit is the larger of the canvas limit and 68 MiB, that is 68 * 1048576 = 71303168 bytes,
  // so the test keeps to the boundary even if the canvas limit is raised above that.
  const int64_t limit = std::max(canvas::EffectiveRequestMaxBodyBytes(), int64_t{68} << 20);
  std::string body = R"({"params":{}})";
  // Pads the JSON with trailing blanks, which a parser accepts as whitespace. The body is thus
  // valid and exactly as long as the limit, and any refusal could be due to its size alone.
  body.resize(static_cast<size_t>(limit), ' ');
  auto fits = Call("POST", "/api/ops/model.catalog", Owner(), body);
  EXPECT_EQ(fits.status, 200) << fits.raw.substr(0, 200);
  // One byte more is refused as soon as it is announced.
  std::string raw =
      "POST /api/ops/model.catalog HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Zolvex-Owner: " + owner_ +
      "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n";
  // Only the head of the request is sent, with a declared length of limit + 1. A server that
  // waited for the body before judging its size would leave this exchange without an answer.
  auto over = http::test::Exchange(http::test::ConnectTcp(server_->port()), raw);
  EXPECT_EQ(over.status, 413);
  auto parsed = ParseJsonObject(over.body);
  ASSERT_TRUE(parsed) << over.body;
  EXPECT_EQ(parsed->at("msg"), "请求体超过容量上限");
  EXPECT_EQ(parsed->at("reason"), "invalid_argument");
}

TEST_F(AgentRoutesTest, OwnerClientRoutes) {
  // A client never manages clients, even with the owner token.
  HeaderList both = Owner();
  // The id belongs to no registered client; the mere presence of the header decides, ahead of the
  // valid owner token.
  both.emplace_back("X-Zolvex-Client", "client-x");
  for (auto [method, target] : {std::pair{"GET", "/api/agent-clients"},
                                {"POST", "/api/agent-clients"},
                                {"DELETE", "/api/agent-clients/client-x"}}) {
    // The loop variable is a character pointer, so the comparison goes through std::string to
    // compare the text and not the addresses.
    auto a = Call(method, target, both, method == std::string("POST") ? "{}" : "");
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(Msg(a), "外部客户端不能管理客户端凭据");
  }
  // With no credentials the refusal is worded differently, so being a client and being nobody are
  // told apart.
  EXPECT_EQ(Msg(Call("GET", "/api/agent-clients")), "管理客户端凭据需要 owner 凭据或桌面界面");

  auto codex =
      Call("POST", "/api/agent-clients", Owner(), R"({"kind":"Codex","mode":" read-only "})");
  // The mode was sent with blanks around it and the kind with a capital; both are cleaned up
  // before they are checked.
  ASSERT_EQ(codex.status, 200) << codex.raw;
  const bj::object& d = codex.body["data"].as_object();
  const std::string id(d.at("client").at("id").as_string());
  const std::string token(d.at("token").as_string());
  // Null until the client first uses its token, which has not happened yet.
  EXPECT_EQ(d.at("client").at("lastUsedAt"), nullptr);
  EXPECT_FALSE(d.at("client").as_object().contains("desktopIntegration"));
  // This listing form leaves the hash out, in contrast to the one under /api/ops/clients, which
  // shows it.
  EXPECT_FALSE(d.at("client").as_object().contains("tokenHash"));
  const std::string command(d.at("setup").at("command").as_string());
  // The command is meant to be pasted into a shell, so the folder, the token and the program path
  // are each in single quotes. It ends in --read-only because the client was registered in that
  // mode.
  EXPECT_TRUE(command.starts_with("codex mcp add zolvex --env ZOLVEX_DATA_DIR='")) << command;
  EXPECT_NE(command.find("--env ZOLVEX_CLIENT_TOKEN='" + token + "'"), std::string::npos);
  EXPECT_TRUE(command.ends_with("/app/cli/zolvex' mcp serve --read-only")) << command;

  auto cursor = Call("POST", "/api/agent-clients", Page(), R"({"kind":"cursor"})");
  ASSERT_EQ(cursor.status, 200) << cursor.raw;
  const bj::object& setup = cursor.body["data"].at("setup").as_object();
  // For this kind the setup is a configuration text and not a command. The json member is a string
  // that itself holds JSON, hence the second parse.
  EXPECT_FALSE(setup.contains("command"));
  auto config = ParseJsonObject(setup.at("json").as_string());
  ASSERT_TRUE(config);
  const bj::object& server = config->at("mcpServers").at("zolvex").as_object();
  // No --read-only here, since this client was registered without a mode.
  EXPECT_EQ(server.at("args"), (bj::array{"mcp", "serve"}));
  EXPECT_EQ(server.at("env").at("ZOLVEX_DATA_DIR"), bj::value(dir_.path().string()));

  auto list = Call("GET", "/api/agent-clients", Owner());
  ASSERT_EQ(list.status, 200);
  // The codex and the cursor client; the refused requests at the top of the test added none.
  EXPECT_EQ(list.body["data"].at("clients").as_array().size(), 2u);
  EXPECT_EQ(list.body["data"].at("cli").at("available"), true);
  EXPECT_EQ(list.body["data"].at("cli").at("installCommand"),
            bj::value("mkdir -p ~/.local/bin && ln -sf '" +
                      (dir_ / "app" / "cli" / "zolvex").string() + "' ~/.local/bin/zolvex"));
  // The desktop page's listing also has the one-click tools.
  const bj::array& integrations = list.body["data"].at("integrations").as_array();
  ASSERT_EQ(integrations.size(), 2u);
  EXPECT_EQ(integrations[0].at("kind"), "claude");
  EXPECT_EQ(integrations[1].at("kind"), "codex");
  EXPECT_EQ(integrations[1].at("name"), "Codex");
  // False although a codex client was registered above: registering one by hand does not count as
  // a one-click connection.
  EXPECT_EQ(integrations[1].at("connected"), false);
  EXPECT_EQ(integrations[1].at("needsRetry"), false);
  // Cursor can be registered as a client but is not among the two integrations, so this is refused
  // as unsupported and not as missing.
  auto cursor_off = Call("DELETE", "/api/agent-clients/integrations/cursor", Page());
  EXPECT_EQ(cursor_off.status, 400) << cursor_off.raw;
  EXPECT_EQ(Reason(cursor_off), "unsupported_agent");

  EXPECT_EQ(Call("DELETE", "/api/agent-clients/" + id, Owner()).status, 200);
  // Deleting is not idempotent: the second attempt finds no such client and says so with 404.
  auto twice = Call("DELETE", "/api/agent-clients/" + id, Owner());
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(Reason(twice), "client_not_found");
  // The escaped blank is decoded and trimmed to nothing, which counts as a missing id (400) and
  // not as an unknown one (404).
  auto blank = Call("DELETE", "/api/agent-clients/%20", Owner());
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(Reason(blank), "missing_client_id");

  // Without the command-line program nothing is registered.
  std::filesystem::remove(dir_ / "app" / "cli" / "zolvex");
  // The stream is a temporary that closes at once and leaves a file of zero bytes, so the file
  // exists but does not count as an available program.
  std::ofstream(dir_ / "app" / "cli" / "zolvex");  // empty
  // Taken after the deletions above, so the comparison covers the refused registration alone.
  const std::string before = RegistryFile();
  auto missing = Call("POST", "/api/agent-clients", Owner(), R"({"kind":"codex"})");
  EXPECT_EQ(missing.status, 412);
  EXPECT_EQ(Reason(missing), "cli_unavailable");
  EXPECT_FALSE(missing.body.contains("data"));
  EXPECT_EQ(RegistryFile(), before);
  auto listed = Call("GET", "/api/agent-clients", Owner());
  EXPECT_EQ(listed.body["data"].at("cli").at("available"), false);
  EXPECT_EQ(listed.body["data"].at("cli").at("installCommand"), "");
}

TEST(AgentClientSetupTest, QuotesAFolderWithASingleQuote) {
  testing::TempDir root;
  // The apostrophe is the point of the folder's name: put unchanged between single quotes, it
  // would end the quoted part of the command early.
  const std::filesystem::path data = root / "it's here";
  ASSERT_TRUE(MakeDirs(data / "app" / "cli"));
  std::ofstream(data / "app" / "cli" / "zolvex") << "x";
  http::Router router;
  router.Use(WorkspaceMiddleware({"ws-1", data.string()}));
  http::Group& api = router.NewGroup("/api");
  // The routes get no service bundle here, which is why the listing below lacks the integrations;
  // the client registry works from the workspace folder alone.
  RegisterAgentClientRoutes(api, nullptr, {.program_dir = data / "app"});
  http::InProcessRequest in;
  in.method = "POST";
  in.target = "/api/agent-clients";
  in.headers = {{"Host", "127.0.0.1"}, {"X-Zolvex-Owner", *agentops::EnsureOwnerToken(data)}};
  in.body = R"({"kind":"claude"})";
  auto res = http::CallInProcess(router, in);
  ASSERT_EQ(res.status, 200) << res.body;
  auto body = ParseJsonObject(res.body);
  const std::string command(body->at("data").at("setup").at("command").as_string());
  // Inside single quotes a shell has no escape, so the quote is closed, an escaped one is added
  // and the quoting is opened again: it's becomes it'\''s. The comparison stops at the next -e
  // because the token after it differs from run to run.
  EXPECT_TRUE(command.starts_with("claude mcp add zolvex --scope user -e ZOLVEX_DATA_DIR='" +
                                  root.path().string() + "/it'\\''s here' -e "))
      << command;
  // Outside the desktop program there is no one-click connection.
  auto listing = http::CallInProcess(
      router, {.method = "GET", .target = "/api/agent-clients", .headers = in.headers});
  ASSERT_EQ(listing.status, 200) << listing.body;
  // The key is absent altogether, not an empty list, so a page can tell that the feature is not
  // offered.
  EXPECT_FALSE(ParseJsonObject(listing.body)->at("data").as_object().contains("integrations"));
  auto connect = http::CallInProcess(router, {.method = "POST",
                                              .target = "/api/agent-clients/integrations",
                                              .headers = in.headers,
                                              .body = R"({"kind":"codex"})"});
  EXPECT_EQ(connect.status, 405) << connect.body;  // only DELETE "/agent-clients/:id" matches
}

// In an installed version the commands handed to an outside agent name the
// command-line program through the installation's "current" link; without
// that link, the program beside this one.
TEST(AgentClientSetupTest, InstalledVersionIsNamedThroughCurrent) {
  struct Case {
    bool current_link;
    std::string want;  // below the temporary root
  };
  const Case cases[] = {
      {true, "zolvex/current/Zolvex-linux/cli/zolvex"},
      {false, "zolvex/versions/0.2.0/Zolvex-linux/cli/zolvex"},
  };
  for (const Case& c : cases) {
    // A new root for each case, so the link made for the first one is not there for the second.
    testing::TempDir root;
    const std::filesystem::path bundle = root / "zolvex" / "versions" / "0.2.0" / "Zolvex-linux";
    ASSERT_TRUE(MakeDirs(bundle / "cli"));
    std::ofstream(bundle / "cli" / "zolvex") << "x";
    if (c.current_link) {
      // The target is relative to the folder that holds the link, so "current" leads to
      // zolvex/versions/0.2.0. In the linked case both spellings reach the same program file.
      std::filesystem::create_directory_symlink("versions/0.2.0", root / "zolvex" / "current");
    }
    const std::filesystem::path data = root / "data";
    ASSERT_TRUE(MakeDirs(data));
    const std::string want = (root / c.want).string();
    http::Router router;
    router.Use(WorkspaceMiddleware({"ws-1", data.string()}));
    http::Group& api = router.NewGroup("/api");
    // The program folder is given by its versioned path in both cases, so a path through "current"
    // can come only from the routes finding the link.
    RegisterAgentClientRoutes(api, nullptr, {.program_dir = bundle});
    const HeaderList headers = {{"Host", "127.0.0.1"},
                                {"X-Zolvex-Owner", *agentops::EnsureOwnerToken(data)}};
    auto listing = http::CallInProcess(
        router, {.method = "GET", .target = "/api/agent-clients", .headers = headers});
    ASSERT_EQ(listing.status, 200) << listing.body;
    // Copied into an object of its own, because the parsed answer is a temporary that ends with
    // this statement.
    const bj::object cli = ParseJsonObject(listing.body)->at("data").at("cli").as_object();
    // The same path must appear in the listing, in the install command and in the setup command
    // checked below.
    EXPECT_EQ(cli.at("path").as_string(), want);
    EXPECT_EQ(cli.at("installCommand").as_string(),
              "mkdir -p ~/.local/bin && ln -sf '" + want + "' ~/.local/bin/zolvex");
    auto made = http::CallInProcess(router, {.method = "POST",
                                             .target = "/api/agent-clients",
                                             .headers = headers,
                                             .body = R"({"kind":"codex"})"});
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string command(
        ParseJsonObject(made.body)->at("data").at("setup").at("command").as_string());
    // The leading " -- " separates the tool's own options from the program it is to start.
    EXPECT_TRUE(command.ends_with(" -- '" + want + "' mcp serve")) << command;
  }
}

TEST_F(AgentRoutesTest, UISessionIssue) {
  auto owner = Call("POST", "/api/assistant/ui-session", Owner());
  ASSERT_EQ(owner.status, 200) << owner.raw;
  const bj::object& d = owner.body["data"].as_object();
  EXPECT_EQ(d.at("scope"), "workspace:read-write");
  // 48 hex digits are 24 bytes, so a UI session token is longer than a client's token of 32
  // digits.
  EXPECT_TRUE(RE2::FullMatch(std::string(d.at("token").as_string()), "[0-9a-f]{48}"));
  // The flags tell which proof opened the session: the owner token here, the desktop shell for the
  // page below.
  EXPECT_EQ(d.at("bootstrap"),
            (bj::object{{"ownerToken", true}, {"devBootstrap", false}, {"desktopShell", false}}));
  auto page = Call("POST", "/api/assistant/ui-session", Page());
  ASSERT_EQ(page.status, 200) << page.raw;
  EXPECT_EQ(page.body["data"].at("bootstrap").at("desktopShell"), true);
  // Each request issues a token of its own.
  EXPECT_NE(page.body["data"].at("token"), d.at("token"));

  // The client header outweighs the owner token here as well, so a client holding that token still
  // cannot open a UI session.
  HeaderList client = Owner();
  client.emplace_back("X-Zolvex-Client", "client-x");
  auto refused = Call("POST", "/api/assistant/ui-session", client);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Msg(refused), "外部客户端不能签发界面会话");
  EXPECT_EQ(Msg(Call("POST", "/api/assistant/ui-session")),
            "签发内置 UI 会话需要 owner 凭据或显式本地引导");
  // The owner token is valid; the foreign Host value alone causes the refusal.
  EXPECT_EQ(Msg(Call("POST", "/api/assistant/ui-session", Owner(), "", "example.com")),
            "只接受本机同源请求");
  // The chat admits the page by its UI session, never by the owner token.
  EXPECT_EQ(Call("POST", "/api/assistant/chat", Owner(), "{}").status, 403);
}

TEST(UISessionStoreTest, ExpiryUserAndCapability) {
  testing::FakeClock clock;
  UISessionStore store(clock);
  UISession s = store.Issue("u1");
  ASSERT_TRUE(RE2::FullMatch(s.token, "[0-9a-f]{48}"));
  // The lifetime is counted from the moment of issue by the clock handed to the store, which lets
  // the test move time by hand.
  EXPECT_EQ(s.expires_at, clock.Now() + std::chrono::minutes(30));
  // Blanks around the token are ignored, the token is bound to the user it was issued for, and a
  // blank token matches nobody.
  EXPECT_TRUE(store.Verify(" " + s.token + " ", "u1"));
  EXPECT_FALSE(store.Verify(s.token, "u2"));
  EXPECT_FALSE(store.Verify("  ", "u1"));

  http::Request r;
  // The request is built directly, without a connection, so the loopback host and peer address
  // have to be filled in by hand.
  r.headers.Add("Host", "127.0.0.1");
  r.remote_addr = "127.0.0.1:4000";
  r.headers.Add("X-Zolvex-Ui-Session", s.token);
  AgentCapability cap = ResolveAgentCapability(r, store, "u1");
  EXPECT_TRUE(cap.admitted);
  EXPECT_FALSE(cap.read_only);
  EXPECT_EQ(cap.identity, "ui-session");
  // A client header is judged as a client alone: no registry, refused.
  r.headers.Add("X-Zolvex-Client", "client-x");
  // The valid session is still among the headers but is not fallen back on once a client header is
  // present.
  cap = ResolveAgentCapability(r, store, "u1");
  EXPECT_FALSE(cap.admitted);
  EXPECT_EQ(cap.refusal, "未登记或凭据无效的 Agent 客户端");

  // The boundary to the nanosecond: one before the 30 minutes the token is good, at exactly 30
  // minutes it is not. The successful check in between does not extend the session.
  clock.Advance(std::chrono::minutes(30) - std::chrono::nanoseconds(1));
  EXPECT_TRUE(store.Verify(s.token, "u1"));
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(store.Verify(s.token, "u1"));
  http::Request later;
  later.headers.Add("X-Zolvex-Ui-Session", s.token);
  // An expired session gets the refusal for having no credential at all, not a message of its own.
  EXPECT_EQ(ResolveAgentCapability(later, store, "u1").refusal,
            "缺少内置 UI 会话凭据或已登记客户端凭据");
}

// The router in front marks an owner token it matched; the operations
// routes' resolution takes that mark for the workspace's own folder only,
// and without one reads the token as before.
TEST(ResolveCallerTest, TakesTheFrontRoutersOwnerCheckOnlyForItsOwnFolder) {
  // Two separate folders: the first is the workspace's own, the second serves as the wrong folder
  // for a mark.
  testing::TempDir dir, other;
  const std::string owner = *agentops::EnsureOwnerToken(dir.path());
  http::Router router;
  router.Use(WorkspaceMiddleware({"ws-1", dir.path().string()}));
  // Plays the part of the router in front: the test header names the folder for which the owner
  // token is to be marked as matched. It runs before the handler, so ResolveCaller finds the mark
  // already on the request.
  router.Use([](http::Request& r, http::ResponseWriter& w, const http::HandlerFunc& next) {
    if (const std::string marked = r.Header("X-Test-Marked"); !marked.empty()) {
      MarkOwnerTokenMatched(r, marked);
    }
    next(r, w);
  });
  http::Group& api = router.NewGroup("/api");
  api.Get("/who", [](http::Request& r, http::ResponseWriter& w) {
    auto resolved = ResolveCaller(r);
    if (!resolved) return http::Fail(r, w, 403, resolved.error().Text());
    http::Ok(r, w, bj::object{{"label", resolved->label}});
  });
  // An empty token or mark means that the header is left out entirely, not that it is sent empty.
  // The last row shows that a mark for another folder does not rescue a wrong token.
  struct Case {
    std::string name, token, marked;
    int status;
  } cases[] = {
      {"the owner token", owner, "", 200},
      {"a wrong token", std::string(64, 'a'), "", 403},
      {"no token, marked for the workspace", "", dir.path().string(), 200},
      {"no token, marked for another folder", "", other.path().string(), 403},
      {"a wrong token, marked for another folder", std::string(64, 'a'), other.path().string(),
       403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::InProcessRequest req;
    req.method = "GET";
    req.target = "/api/who";
    req.headers = {{"Host", "127.0.0.1"}};
    if (!c.token.empty()) req.headers.emplace_back("X-Zolvex-Owner", c.token);
    if (!c.marked.empty()) req.headers.emplace_back("X-Test-Marked", c.marked);
    auto res = http::CallInProcess(router, req);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 200) {
      // The label is "owner" whether the caller was recognised by the token or by the mark.
      EXPECT_NE(res.body.find("\"owner\""), std::string::npos) << res.body;
    }
  }
}

// A workspace without a launch token: a write from loopback TCP needs the
// owner token; the workspace socket is admitted by its checked peer.
TEST(WriteGuardWithoutLaunchTokenTest, TcpNeedsTheOwnerTokenTheSocketDoesNot) {
  testing::TempDir dir;
  http::Router router;
  router.Use(WorkspaceMiddleware({"ws-1", dir.path().string()}));
  http::Group& api = router.NewGroup("/api");
  // A bundle with nothing set, so no desktop trust check exists that could admit a request. The
  // middleware keeps its address, so it has to live as long as the servers are used.
  const Services none;
  api.Use(ServicesMiddleware(&none));
  api.Post("/write", [](http::Request& r, http::ResponseWriter& w) {
    // The guard sends the refusal itself, with the text given here, so the handler must return at
    // once and not write a second answer.
    if (!RequireTrustedDesktopWritePrincipal(r, w, "只能由桌面界面写入")) return;
    http::Ok(r, w, bj::object{{"written", true}});
  });
  // One router is served over both TCP and the socket, so a difference in the answers can only
  // come from the kind of connection.
  auto tcp = http::Server::ListenTcp(router, 0);
  ASSERT_TRUE(tcp);
  auto sock = http::Server::ListenUnix(router, dir / "api.sock");
  ASSERT_TRUE(sock);
  const std::string owner = *agentops::EnsureOwnerToken(dir.path());
  // The extra text is placed between two header lines, so it must be empty or end with a line
  // break of its own.
  auto post = [&](int fd, std::string extra) {
    return http::test::Exchange(fd, "POST /api/write HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
                                        "Content-Length: 0\r\nConnection: close\r\n\r\n");
  };
  auto bare = post(http::test::ConnectTcp((*tcp)->port()), "");
  EXPECT_EQ(bare.status, 403);
  EXPECT_NE(bare.body.find("只能由桌面界面写入"), std::string::npos);
  EXPECT_EQ(post(http::test::ConnectTcp((*tcp)->port()), "X-Zolvex-Owner: wrong\r\n").status, 403);
  EXPECT_EQ(
      post(http::test::ConnectTcp((*tcp)->port()), "X-Zolvex-Owner: " + owner + "\r\n").status,
      200);
  // Sent without any token, like the first request, and yet admitted.
  EXPECT_EQ(post(http::test::ConnectUnix((dir / "api.sock").string()), "").status, 200);
}

}  // namespace
}  // namespace zolvex::handler
