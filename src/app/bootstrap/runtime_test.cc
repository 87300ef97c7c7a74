/*
 * Drives the workspace runtime through opening, starting, serving and closing, and checks what a
 * caller, a second process and the disk see at each stage. RuntimeTest gives a test a temporary
 * data folder with a migrated database, a fixed environment and a captured log; its desktop tests
 * mostly call the handler in process, which works before Start. HeldRequestTest adds a route that
 * blocks, for shutdown under load, and ContentRuntimeTest keeps a started server-profile runtime
 * and talks to it over loopback TCP. Tests that look into the database or reopen the folder use
 * their own connection or a second runtime on the same data folder. Open, then Start, then Close
 * is the order the runtime expects; Start after Close is refused.
 */
#include "app/bootstrap/runtime.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "agents/agentops/client_registry.h"
#include "agents/agentops/credentials.h"
#include "app/app/application.h"
#include "app/app/workspace_platform.h"
#include "app/bootstrap/trust.h"
#include "app/bootstrap/workspace_services.h"
#include "base/kernel/app_error.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/not_built.h"
#include "base/kernel/utf8.h"
#include "base/localcrypto/local_crypto.h"
#include "base/testing/child_process.h"
#include "base/testing/curl.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/gate.h"
#include "base/testing/temp_dir.h"
#include "base/testing/template_file.h"
#include "providers/modelcatalog/capability_config.h"
#include "providers/modelcatalog/capability_normalize.h"
#include "providers/providerpreset/managed_service.h"
#include "store/database/migrate.h"
#include "store/database/open.h"
#include "store/database/schema_check.h"
#include "store/repository/core/repository.h"
#include "store/repository/tasks/task_rows.h"
#include "store/sqldb/db.h"
#include "system/http/in_process.h"
#include "system/http/router.h"
#include "system/http/test_client.h"
#include "system/localipc/agent_endpoint.h"
#include "system/localipc/localipc.h"
#include "system/runtimeinfo/runtimeinfo.h"
#include "tasks/depthcapture/service.h"
#include "tasks/managed/service.h"
#include "tasks/managed/state.h"

namespace zolvex::bootstrap {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// A migrated workspace database, made once per process and copied.
Status CopyMigratedDatabase(const fs::path& data_dir) {
  // Builds the template next to its final place and then renames it, so the template's name
  // appears only once the migration has succeeded. A failure on the way returns before the rename.
  auto make = [](const fs::path& file) -> Status {
    const fs::path folder = file.parent_path() / "migrated-build";
    ZX_ASSIGN_OR_RETURN(auto db, database::Open("", "", folder, nullptr));
    ZX_RETURN_IF_ERROR(database::MigrateLocalSchema(*db));
    // Dropping the handle closes the database, so the file that is moved is no longer in use by
    // this connection.
    db.reset();
    std::error_code ec;
    fs::rename(folder / database::kDatabaseFileName, file, ec);
    // The rename takes an error_code instead of throwing, so the failure travels back as a Status
    // like the two steps before it.
    if (ec) return Fail("move migrated template: " + ec.message());
    return Ok();
  };
  fs::create_directories(data_dir);
  return testing::CopyOfTemplate("migrated.db", make, data_dir / database::kDatabaseFileName);
}

// Shared ground for the runtime tests. Runtimes opened from Desktop() write to log_ through a
// pointer to the fixture, so they have to be destroyed before it. Runtimes held in a test's locals
// are, and so is the member of a derived fixture, because derived members go before those of the
// base.
class RuntimeTest : public ::testing::Test {
 protected:
  // HOME and the runtime directory both point below the temporary folder, so what the runtime
  // derives from them, such as socket paths, does not meet a real installation or another test.
  void SetUp() override {
    data_ = (tmp_ / "data").string();
    fs::create_directories(data_);
    ASSERT_TRUE(CopyMigratedDatabase(data_));
    env_ = FixedEnv(
        {{"HOME", (tmp_ / "home").string()}, {"XDG_RUNTIME_DIR", (tmp_ / "run").string()}});
  }
  // Leaves auto_migrate at its default, so a data folder used with this configuration needs a
  // migrated database beforehand. Tests that pick another folder call CopyMigratedDatabase for it,
  // or rely on Open failing. The profile, address or environment can be changed on the returned
  // copy.
  Config Desktop() {
    Config c;
    c.profile = kProfileDesktop;
    c.data_dir = data_;
    c.env = env_;
    // Lines may arrive from the runtime's own threads, hence the lock. The notification wakes
    // WaitForLog, which then looks through the lines again.
    c.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
      log_cv_.notify_all();
    };
    c.request_log = [](std::string_view) {};
    return c;
  }
  // A failed opening is recorded here and returned as null, so a caller has to assert on the
  // pointer before using it.
  std::unique_ptr<DesktopRuntime> OpenDesktop() {
    auto rt = DesktopRuntime::Open(Desktop());
    EXPECT_TRUE(rt) << rt.error().Text();
    return rt ? std::move(*rt) : nullptr;
  }
  // Points the runtime at the fake agent host with `args` after its script
  // (each a JSON string's text) and gives it a model; TearDown takes the
  // model back.
  void UseFakeAgentHost(const std::vector<std::string>& args) {
    {
      // The inner block closes the stream, which writes out the last bytes before the permissions
      // are set and the runtime reads the file. With args {"ok"} the array becomes the script's
      // path followed by "ok"; the texts are pasted in without escaping.
      std::ofstream config(fs::path(data_) / "agent_config.json");
      config << R"({"hostCommand":"/usr/bin/node","hostArgs":[")" << ZOLVEX_FAKE_AGENT_HOST << '"';
      for (const std::string& arg : args) config << ",\"" << arg << '"';
      config << "]}";
    }
    // Replaces whatever mode the umask produced with read and write for the owner alone.
    fs::permissions(fs::path(data_) / "agent_config.json",
                    fs::perms::owner_read | fs::perms::owner_write);
    ::setenv("ZOLVEX_AGENT_BASE_URL", "https://api.example/v1", 1);
    ::setenv("ZOLVEX_AGENT_API_KEY", "sk-test", 1);
    ::setenv("ZOLVEX_AGENT_MODEL", "m1", 1);
  }
  // These variables belong to the whole process, so leaving them set would give later tests in the
  // same run a model. Removing one that was not set does nothing, so tests without an agent host
  // need no special case.
  void TearDown() override {
    ::unsetenv("ZOLVEX_AGENT_BASE_URL");
    ::unsetenv("ZOLVEX_AGENT_API_KEY");
    ::unsetenv("ZOLVEX_AGENT_MODEL");
  }
  // Goes through the handler without a socket, so it can be used before Start and after Close. The
  // loopback Host is added to whatever headers the caller passes; the launch token is not, so
  // tests of the gate state it themselves.
  static http::InProcessResponse Call(
      const DesktopRuntime& rt, std::string method, std::string target,
      std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::InProcessRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.headers = std::move(headers);
    req.headers.emplace_back("Host", "127.0.0.1");
    return http::CallInProcess(rt.Handler(), std::move(req));
  }
  uint16_t PortOf(const DesktopRuntime& rt) {
    std::string base = rt.BaseURL();
    size_t colon = base.rfind(':');
    return static_cast<uint16_t>(std::stoi(base.substr(colon + 1)));
  }

  // The first process log line starting with `prefix`; "" when none came
  // within 10 s.
  std::string WaitForLog(std::string_view prefix) {
    // The scan starts from the first line at each wake, so a line written before this call is
    // found as well. Nothing is removed, so a test that waits for the same message twice has to
    // clear log_ in between. An empty prefix matches the very first line.
    std::unique_lock lock(mu_);
    std::string found;
    log_cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& line : log_) {
        if (line.starts_with(prefix)) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  testing::TempDir tmp_;
  std::string data_;
  EnvLookup env_;
  // Guards log_, which runtime threads fill while the test thread reads or clears it.
  std::mutex mu_;
  std::condition_variable log_cv_;
  std::vector<std::string> log_;
};

// Each case spoils one field of an otherwise valid configuration and expects the refusal to name
// that field. The token of 64 capital letters has the right length, so it is the lower-case rule
// that turns it away; "localhost:80" shows that a name for loopback is not accepted in place of
// the address.
TEST_F(RuntimeTest, OpenRefusesBadConfigurationBeforeTouchingAnything) {
  struct Case {
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*edit)(Config&);
    std::string message;
  };
  const Case cases[] = {
      {[](Config& c) { c.profile = "Desktop"; }, "不支持的运行模式：Desktop"},
      {[](Config& c) { c.data_dir = "  "; }, "后端数据目录不能为空"},
      {[](Config& c) { c.listen_addr = "0.0.0.0:0"; }, "桌面运行时只能监听 127.0.0.1"},
      {[](Config& c) { c.listen_addr = "localhost:80"; }, "桌面运行时只能监听 127.0.0.1"},
      {[](Config& c) { c.launch_token = std::string(64, 'A'); },
       "启动令牌必须是 64 位小写十六进制字符"},
  };
  for (const auto& c : cases) {
    Config cfg = Desktop();
    c.edit(cfg);
    auto rt = DesktopRuntime::Open(cfg);
    ASSERT_FALSE(rt) << c.message;
    EXPECT_EQ(rt.error().Text(), c.message);
  }
  // The refusals came before anything was written under the home folder.
  EXPECT_FALSE(PathExists(tmp_ / "home/.zolvex"));
}

// An opened runtime that has not started already has a token and a handler but no address. The
// startup probe answers 503 even with the right token, while the liveness probe passes with none.
TEST_F(RuntimeTest, BeforeStartOnlyLivenessPassesWithoutToken) {
  auto rt = OpenDesktop();
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->BaseURL(), "");
  EXPECT_FALSE(rt->Ready());
  std::string token = rt->LaunchToken();
  EXPECT_EQ(token.size(), 64u);

  auto startup = Call(*rt, "GET", "/api/health/startup", {{"X-Desktop-Token", token}});
  EXPECT_EQ(startup.status, 503);
  auto body = ParseJsonObject(startup.body);
  ASSERT_TRUE(body) << startup.body;
  EXPECT_EQ(body->at("msg"), "服务仍在启动");
  EXPECT_EQ(body->at("data").at("status"), "starting");

  auto live = Call(*rt, "GET", "/api/health/live");
  EXPECT_EQ(live.status, 200);
  // The front and the end of the body are compared separately because the build details between
  // them change from build to build.
  EXPECT_TRUE(live.body.starts_with("{\"code\":0,\"data\":{\"build\":{\"version\":")) << live.body;
  EXPECT_NE(live.body.find("},\"status\":\"ok\"},\"msg\":\"ok\"}"), std::string::npos) << live.body;
  EXPECT_EQ(live.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(rt->Close(Context::Background()));
}

// The fake host writes its environment to a file, which shows what the runtime really handed to
// its child: the address, the workspace socket and the launch token of this very runtime.
TEST_F(RuntimeTest, StartLaunchesTheConfiguredAgentHostOnTheRuntimesOwnAddresses) {
  const std::string dump = (tmp_ / "agent-env.json").string();
  UseFakeAgentHost({"ok", "dump=" + dump});
  auto rt = OpenDesktop();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->Start());
  // The host is a separate process that starts in its own time. The loop looks up to 1000 times at
  // 20 ms, about 20 seconds, and stops as soon as the file exists; if it does not appear, the read
  // below fails the test.
  for (int i = 0; i < 1000 && !PathExists(dump); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto text = ReadFile(dump);
  ASSERT_TRUE(text);
  auto env = ParseJsonObject(*text);
  ASSERT_TRUE(env);
  EXPECT_EQ(JsonString(*env, "ZOLVEX_OPS_URL"), rt->BaseURL());
  EXPECT_EQ(JsonString(*env, "ZOLVEX_OPS_PIPE"), localipc::WorkspaceEndpoint(env_, data_));
  EXPECT_EQ(JsonString(*env, "ZOLVEX_AGENT_DESKTOP_TOKEN"), rt->LaunchToken());
  const std::string agent_socket = JsonString(*env, "ZOLVEX_AGENT_PIPE").value_or("");
  // The agent's socket has to lie under the test's runtime directory, which shows that the fixed
  // environment was used and not that of the test process.
  EXPECT_TRUE(agent_socket.starts_with((tmp_ / "run").string())) << agent_socket;
  ASSERT_TRUE(rt->Close(Context::Background()));
  // Close takes the host down too, and its socket file goes with it.
  EXPECT_FALSE(fs::exists(agent_socket));
}

// A host that exits before it serves is said in the log and leaves the
// runtime serving.
TEST_F(RuntimeTest, AnAgentHostThatCannotStartIsLoggedAndTheRuntimeStaysReady) {
  UseFakeAgentHost({"exit-early"});
  auto rt = OpenDesktop();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->Start());
  const std::string line = WaitForLog("内置创作助手宿主未启动");
  EXPECT_TRUE(line.starts_with("内置创作助手宿主未启动（不影响应用启动）：")) << line;
  // The line must be longer than its fixed opening, so a reason follows the colon.
  EXPECT_GT(line.size(), std::string_view("内置创作助手宿主未启动（不影响应用启动）：").size());
  EXPECT_TRUE(rt->Ready());
  EXPECT_TRUE(rt->Close(Context::Background()));
}

// Follows one runtime through its public surfaces: TCP with and without the token, the Unix
// socket, the descriptor file that tells other programs where to connect, and the state left after
// the close.
TEST_F(RuntimeTest, StartServesTcpAndSocketAndPublishesDescriptor) {
  auto rt = OpenDesktop();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->Start());
  EXPECT_TRUE(rt->Start());  // a second start opens nothing more
  std::string base = rt->BaseURL();
  EXPECT_TRUE(base.starts_with("http://127.0.0.1:") && base.ends_with("/api")) << base;
  EXPECT_NE(PortOf(*rt), 0);

  using http::test::ConnectTcp;
  using http::test::Exchange;
  // The same request is sent twice over TCP, here without the token and below with it, so the 403
  // can be laid to the missing header alone.
  auto refused =
      Exchange(ConnectTcp(PortOf(*rt)), "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(refused.body,
            "{\"code\":403,\"data\":null,\"msg\":\"桌面运行时授权无效\",\"reason\":\"desktop_token_"
            "required\"}\n");

  auto ok = Exchange(ConnectTcp(PortOf(*rt)),
                     "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "X-Desktop-Token: " +
                         rt->LaunchToken() + "\r\n\r\n");
  EXPECT_EQ(ok.status, 200) << ok.body;
  auto snap = ParseJsonObject(ok.body);
  ASSERT_TRUE(snap);
  const json::object& data = snap->at("data").as_object();
  EXPECT_EQ(data.at("status"), "ok");
  EXPECT_EQ(data.at("ready"), true);
  // Compares with the program's own schema constant, so a new migration does not need this test
  // changed.
  EXPECT_EQ(data.at("schema").at("current").as_int64(), database::kCurrentSchemaVersion);
  EXPECT_EQ(data.at("schema").at("ready"), true);
  EXPECT_TRUE(rt->Ready());

  // Reads the descriptor as another program would, through the environment and the data folder,
  // and then connects with what it says instead of asking the runtime object.
  auto info = runtimeinfo::Load(env_, data_);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->base_url, base);
  EXPECT_EQ(info->pid, ::getpid());
  ASSERT_FALSE(info->pipe_path.empty());
  EXPECT_EQ(info->pipe_path, localipc::WorkspaceEndpoint(env_, data_));
  auto conn = localipc::DialContext(Context::Background(), info->pipe_path);
  ASSERT_TRUE(conn) << conn.error().Text();
  // Gives Exchange a duplicate of the descriptor, so the one conn owns stays open whatever becomes
  // of the copy.
  int fd = ::dup(conn->fd());
  auto over_socket = Exchange(fd, "GET /api/health/live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(over_socket.status, 200);
  // An independent client and the program's own transport reach it too.
  auto curled =
      testing::Curl("http://127.0.0.1/api/health/live", {"--unix-socket", info->pipe_path});
  ASSERT_TRUE(curled) << curled.error().Text();
  EXPECT_EQ(curled->status, 200);
  localipc::EndpointRequest live;
  live.url = "http://127.0.0.1/api/health/live";
  // The transport gets the socket path from a function and not as a fixed string, so the path is
  // looked up through the lambda.
  auto transported = localipc::NewDynamicHTTPTransport([&] { return info->pipe_path; }, false, {})
                         .RoundTrip(Context::Background(), live);
  ASSERT_TRUE(transported) << transported.error().Text();
  EXPECT_EQ(transported->status, 200);

  ASSERT_TRUE(rt->Close(Context::Background()));
  EXPECT_FALSE(PathExists(runtimeinfo::DescriptorLocation(env_, data_)->path));
  // Taking the workspace lock succeeds only if the runtime has let go of it, so this doubles as
  // the check that Close released it.
  EXPECT_TRUE(runtimeinfo::LockWorkspace(env_, data_));
  // Closing is final: a closed runtime cannot be started again, and a new one has to be opened.
  EXPECT_EQ(rt->Start().error().Text(), "运行时已关闭");
  // In-process calls after the close are refused, not served.
  EXPECT_EQ(Call(*rt, "GET", "/api/health/live").status, 503);
}

TEST_F(RuntimeTest, CallerTrustRefusalsAndCors) {
  auto rt = OpenDesktop();
  ASSERT_TRUE(rt);
  std::string token = rt->LaunchToken();
  // The launch token here is right, so the refusal is due to the client header alone.
  auto foreign =
      Call(*rt, "GET", "/api/health", {{"X-Desktop-Token", token}, {"X-Zolvex-Client", "x"}});
  EXPECT_EQ(foreign.status, 403);
  // This refusal differs from the envelopes of the routes: no charset in the type, no data field
  // and another order of keys. Clients that compare the text depend on that, so it is pinned
  // exactly.
  EXPECT_EQ(foreign.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(
      foreign.body,
      "{\"code\":403,\"reason\":\"external_business_forbidden\",\"msg\":\"该接口不支持外部调用\"}");
  // With both causes present, the missing token is the one reported, which fixes the order: the
  // token gate answers before the check for outside callers.
  auto no_token_client = Call(*rt, "GET", "/api/health", {{"X-Zolvex-Client", "x"}});
  EXPECT_NE(no_token_client.body.find("desktop_token_required"), std::string::npos);

  // The two preflight requests carry no token. One from a foreign origin is refused, and one from
  // the local development address is answered with that same origin echoed back.
  auto evil = Call(*rt, "OPTIONS", "/api/health",
                   {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(evil.status, 403);
  auto dev = Call(*rt, "OPTIONS", "/api/health", {{"Origin", "http://127.0.0.1:5173"}});
  EXPECT_EQ(dev.status, 204);
  EXPECT_EQ(dev.headers.Get("Access-Control-Allow-Origin"), "http://127.0.0.1:5173");

  // Tickets are answered before any token check: an unknown one is
  // refused by the ticket table, not by the launch-token gate.
  auto media =
      Call(*rt, "GET", "/media/" + std::string(64, 'f') + "/a.png", {{"X-Zolvex-Client", "x"}});
  EXPECT_EQ(media.status, 403);
  EXPECT_EQ(media.body, "invalid or expired media ticket\n");

  // With a valid token and no client header the request gets past both checks, so the 404 comes
  // from the router and has the usual envelope.
  auto missing = Call(*rt, "GET", "/api/no/such/route", {{"X-Desktop-Token", token}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(missing.body, R"({"code":404,"data":null,"msg":"请求不存在","reason":"not_found"})");
  EXPECT_TRUE(rt->Close(Context::Background()));
}

// An outside caller on a route that refuses outside callers itself hears
// that route's own reason, with the route's status; the router's generic
// refusal stays for the rest. Nothing here is admitted, whatever else the
// request presents.
TEST_F(RuntimeTest, OutsideCallersHearTheRoutesOwnRefusal) {
  const fs::path dir(data_);
  // The client and the owner token are put into the data folder before the runtime opens, so both
  // are real credentials when the refused calls present them.
  auto made = agentops::ClientRegistry(dir / agentops::kClientRegistryFile)
                  .RegisterClient("codex", "codex", "read-write", "");
  ASSERT_TRUE(made) << made.error().Text();
  const std::string id = made->registration.id;
  const std::string token = made->token;
  auto owner = agentops::EnsureOwnerToken(dir);
  ASSERT_TRUE(owner) << owner.error().Text();
  auto rt = OpenDesktop();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->Start());
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const std::string launch = rt->LaunchToken();
  // A valid launch token goes with each of these header sets. Without it the token gate would
  // answer first and the reasons in the table would not be reached.
  const Headers unknown{{"X-Desktop-Token", launch},
                        {"X-Zolvex-Client", "c-unknown"},
                        {"Authorization", "Bearer nope"}};
  const Headers client{
      {"X-Desktop-Token", launch}, {"X-Zolvex-Client", id}, {"Authorization", "Bearer " + token}};
  // Everything at once: the page's tokens, the owner token and a client.
  const Headers all{{"X-Desktop-Token", launch},
                    {"X-Zolvex-UI-Bootstrap", rt->UIBootstrapToken()},
                    {"X-Zolvex-Owner", *owner},
                    {"X-Zolvex-Client", id},
                    {"Authorization", "Bearer " + token}};
  const std::string kUnknownClient = "未登记或凭据无效的 Agent 客户端";
  const std::string kManage = "外部客户端不能管理客户端凭据";
  const std::string kSession = "外部客户端不能签发界面会话";
  const std::string kApprove =
      "Agent 自身的凭据不能批准生成单，请使用工作区 owner 凭据或在 Zolvex 界面确认";
  const std::string kGeneric = "该接口不支持外部调用";
  struct Case {
    std::string method, target;
    Headers headers;
    int status;
    std::string reason, msg;
  };
  // The client header is present but blank, next to a true owner token: a route that trims the
  // value would see no client and accept the owner.
  Headers blank_client{{"X-Desktop-Token", launch}, {"X-Zolvex-Client", "  "}};
  blank_client.emplace_back("X-Zolvex-Owner", *owner);
  Headers unknown_with_host = unknown;
  unknown_with_host.emplace_back("X-Zolvex-Agent-Token", "not-the-host");
  const Case cases[] = {
      {"GET", "/api/ops", unknown, 403, "forbidden", kUnknownClient},
      {"POST", "/api/ops/zadavu.node.move", unknown, 403, "forbidden", kUnknownClient},
      {"GET", "/api/ops/external-writes", unknown, 403, "forbidden", kUnknownClient},
      {"POST", "/api/ops/external-writes/latest/undo", unknown, 403, "forbidden", kUnknownClient},
      {"GET", "/api/agent-clients", client, 403, "forbidden", kManage},
      {"POST", "/api/agent-clients", all, 403, "forbidden", kManage},
      {"DELETE", "/api/agent-clients/" + id, client, 403, "forbidden", kManage},
      {"POST", "/api/agent-clients/integrations", all, 403, "forbidden", kManage},
      {"POST", "/api/assistant/ui-session", client, 403, "forbidden", kSession},
      {"POST", "/api/assistant/ui-session", all, 403, "forbidden", kSession},
      {"POST", "/api/ops/orders/p1/approve", unknown, 403, "agent_token_cannot_approve", kApprove},
      {"POST", "/api/assistant/generation-orders/p1/approve", all, 403,
       "agent_token_cannot_approve", kApprove},
      {"POST", "/api/assistant/turns/t1/proposals/p1/production", client, 403,
       "agent_token_cannot_approve", kApprove},
      // Routes with no refusal of their own keep the router's.
      {"GET", "/api/health", unknown, 403, "external_business_forbidden", kGeneric},
      {"GET", "/api/agent-clients/x", client, 403, "external_business_forbidden", kGeneric},
      // A blank client header is no client to the routes, which would admit
      // the owner: the router still refuses it.
      {"GET", "/api/agent-clients", blank_client, 403, "external_business_forbidden", kGeneric},
      // The operations routes would take a host token over the client.
      {"GET", "/api/ops", unknown_with_host, 403, "external_business_forbidden", kGeneric},
  };
  // The whole answer is checked through status, reason and message. Several rows share a status of
  // 403, so the status alone would not show which layer refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto a = Call(*rt, c.method, c.target, c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    auto body = ParseJsonObject(a.body);
    ASSERT_TRUE(body) << a.body;
    EXPECT_EQ(JsonString(*body, "reason").value_or(""), c.reason) << a.body;
    EXPECT_EQ(JsonString(*body, "msg").value_or(""), c.msg) << a.body;
  }
  // The client a refused call named is still there, and the registry holds
  // no new one.
  auto listed = agentops::ClientRegistry(dir / agentops::kClientRegistryFile).ListLive();
  ASSERT_TRUE(listed);
  // One live client remains after calls that tried to create, delete and integrate clients, so the
  // refused writes changed nothing.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, id);
  EXPECT_TRUE(rt->Close(Context::Background()));

  // Without a launch token (the server profile) the same holds.
  Config cfg = Desktop();
  // Runs on the same folder once the desktop runtime is closed. This profile has no launch token,
  // so the client header reaches the outside-caller rules directly.
  cfg.profile = kProfileServer;
  auto server = DesktopRuntime::Open(cfg);
  ASSERT_TRUE(server) << server.error().Text();
  auto managed = Call(**server, "GET", "/api/agent-clients",
                      {{"X-Zolvex-Client", id}, {"Authorization", "Bearer " + token}});
  EXPECT_EQ(managed.status, 403);
  EXPECT_NE(managed.body.find(kManage), std::string::npos) << managed.body;
  auto ops = Call(**server, "GET", "/api/ops", {{"X-Zolvex-Client", "c-unknown"}});
  EXPECT_EQ(ops.status, 403);
  EXPECT_NE(ops.body.find(kUnknownClient), std::string::npos) << ops.body;
  EXPECT_TRUE((*server)->Close(Context::Background()));
}

// The desktop page calls from the web view's own origin. Once the
// launch-token gate has marked the request as the desktop's, that origin
// is the page's, so a write that only the page may make passes its guard;
// without the page's bootstrap token it is still refused.
TEST_F(RuntimeTest, TheDesktopPageMayCreateATaskFromTheWebViewOrigin) {
  auto rt = OpenDesktop();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->Start());
  // Sends the same task from the web view's origin with a valid launch token; the caller adds what
  // should differ. The bootstrap token is therefore the one difference between the accepted and
  // the refused request.
  auto post = [&](std::vector<std::pair<std::string, std::string>> headers) {
    http::InProcessRequest req;
    req.method = "POST";
    req.target = "/api/tasks";
    req.headers = std::move(headers);
    req.headers.emplace_back("Host", "127.0.0.1");
    req.headers.emplace_back("Origin", kWebViewOrigin);
    req.headers.emplace_back("X-Desktop-Token", rt->LaunchToken());
    req.headers.emplace_back("Content-Type", "application/json");
    // The channel in the body points at loopback, so whatever the accepted task does with it stays
    // on this machine.
    req.body = R"({"type":"zadavu_image","prompt":"a red fox","input":{"mode":"image",)"
               R"("config":{"baseUrl":"http://127.0.0.1:9/v1","apiKey":"sk-page",)"
               R"("apiFormat":"openai","model":"gpt-image-1"}}})";
    return http::CallInProcess(rt->Handler(), std::move(req));
  };
  auto page = post({{"X-Zolvex-UI-Bootstrap", rt->UIBootstrapToken()}});
  EXPECT_EQ(page.status, 200) << page.body;
  auto other = post({});
  EXPECT_EQ(other.status, 403) << other.body;
  EXPECT_NE(other.body.find("任务只能由当前桌面界面创建"), std::string::npos) << other.body;
  EXPECT_TRUE(rt->Close(Context::Background()));
}

// The runtime's own answers are envelopes like every route's: a handler
// that throws and a call after the close.
TEST_F(RuntimeTest, OwnAnswersAreFailureEnvelopes) {
  Config cfg = Desktop();
  cfg.profile = kProfileServer;
  // The middleware sits in the real chain and throws for one made-up path, passing the rest on.
  // That way the exception takes the road a failing handler's would take.
  cfg.router_middleware.push_back(
      [](http::Request& r, http::ResponseWriter& w, const http::HandlerFunc& next) {
        if (r.path == "/api/throws") throw std::runtime_error("boom");
        next(r, w);
      });
  auto rt = DesktopRuntime::Open(cfg);
  ASSERT_TRUE(rt) << rt.error().Text();
  auto thrown = Call(**rt, "GET", "/api/throws");
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // The exception's own text, "boom", is not in the answer; the caller gets the generic message.
  EXPECT_EQ(thrown.body,
            R"({"code":500,"data":null,"msg":"Internal Server Error","reason":"internal"})");
  ASSERT_TRUE((*rt)->Close(Context::Background()));
  // The liveness probe needs no token and is served before Start, so a 503 here can only be the
  // closed state.
  auto closed = Call(**rt, "GET", "/api/health/live");
  EXPECT_EQ(closed.status, 503);
  EXPECT_EQ(closed.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(closed.body,
            R"({"code":503,"data":null,"msg":"运行时已关闭","reason":"runtime_closed"})");
}

// Writes an account to disk as an earlier session would have left it, builds the services over
// that folder and checks that the application's lookup finds the same key, address and ids.
TEST_F(RuntimeTest, TheApplicationSeesTheSavedManagedAccount) {
  managed::PersistedState saved = managed::DefaultState();
  saved.status = managed::kStateConnected;
  saved.authorization_origin = providerpreset::kManagedOrigin;
  saved.provider_base_url = providerpreset::kManagedOrigin;
  // The key is sealed with the data folder's own local key, the file that is removed further down
  // to make it unreadable.
  saved.encrypted_api_key = *localcrypto::Encrypt(data_, "sk-saved");
  saved.account = managed::Account{"42", "lin", "", ""};
  saved.token_id = "17";
  saved.acked = true;
  saved.catalog_ok = true;
  ASSERT_TRUE(managed::SaveState(data_, saved, RealClock().Now()));
  auto db = database::Open("", "", data_, nullptr);
  ASSERT_TRUE(db) << db.error().Text();
  auto built = WorkspaceServices::Build(
      {repository::Repository::New(db->get()), data_, "", [](std::string_view) {}, {}, nullptr});
  ASSERT_TRUE(built) << built.error().Text();
  app::Application& app = (*built)->App();
  // The result has two layers: an error when the lookup fails, and an empty value when there is no
  // account. Both are checked before the credential is read.
  auto held = app::LookupManagedCredential(app.Options().managed);
  ASSERT_TRUE(held) << held.error().Text();
  ASSERT_TRUE(held->has_value());
  EXPECT_EQ((*held)->api_key, "sk-saved");
  EXPECT_EQ((*held)->base_url, providerpreset::kManagedOrigin);
  EXPECT_EQ((*held)->account_id, "42");
  EXPECT_EQ((*held)->token_id, "17");
  EXPECT_EQ((*built)->Managed().Status().state, "connected");
  // A key the account holds but cannot open is the account's failure.
  fs::remove(fs::path(data_) / localcrypto::kKeyFileName);
  // Without the key file the saved account still exists but its key cannot be opened. The lookup
  // has to report that as an error with its own reason, not as "no account".
  auto lost = app::LookupManagedCredential(app.Options().managed);
  ASSERT_FALSE(lost);
  ASSERT_NE(FindAppError(lost.error()), nullptr);
  EXPECT_EQ(FindAppError(lost.error())->reason, "local_credential_failed");
  (*built)->Managed().Close();
}

TEST_F(RuntimeTest, OpeningWritesTheShippedSkillsWithTheirPackagesOnce) {
  // Opens the database anew for each question, so the numbers come from what is stored on disk. A
  // query without a result counts as -1, which none of the expected values equals.
  auto count = [&](std::string_view sql) -> int64_t {
    auto db = database::Open("", "", data_, nullptr);
    EXPECT_TRUE(db) << db.error().Text();
    auto v = (*db)->QueryValue(sql);
    return v && *v ? (*v)->AsInt() : -1;
  };
  // A lambda without a result is needed here because the ASSERT macros return from the function
  // they stand in, with no value.
  auto open_and_close = [&] {
    auto rt = OpenDesktop();
    ASSERT_TRUE(rt);
    ASSERT_TRUE(rt->Close(Context::Background()));
  };
  open_and_close();
  for (const char* id :
       {"novel-to-manju-agent", "ai-drama-reference-art", "seedance-clip-writer"}) {
    // The join goes through current_version_id, so a skill counts only if it is active and its
    // current version really exists.
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM skills s JOIN skill_versions v ON "
                                "v.id = s.current_version_id WHERE s.status = 1 AND s.id = '") +
                    id + "'"),
              1)
        << id;
  }
  const int64_t versions = count("SELECT COUNT(*) FROM skill_versions");
  // The shipped skills named above are three, and each has at least one version. The exact number
  // is remembered, so the second opening can be shown to add none.
  EXPECT_GE(versions, 3);
  open_and_close();
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_versions"), versions);
  // By the second opening the workspace has its user, who starts with the
  // default skills.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_skill_states WHERE added = 1"), 3);
}

// The lock is tied to the data folder and not to the process: both openings happen in this one
// process, and the second is refused while the first holds the folder. The failed attempt must not
// disturb the first runtime.
TEST_F(RuntimeTest, SecondDesktopOpenIsLockedOutAndFirstStaysUsable) {
  auto first = OpenDesktop();
  ASSERT_TRUE(first);
  auto second = DesktopRuntime::Open(Desktop());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "此数据目录正在被另一实例使用，请先关闭其他 Zolvex 窗口");
  EXPECT_EQ(Call(*first, "GET", "/api/health/live").status, 200);
}

TEST_F(RuntimeTest, ServerProfileHasNoLockTokenOrGate) {
  Config cfg = Desktop();
  // An empty profile behaves like the server one: two runtimes open on the same folder, which the
  // desktop lock would forbid.
  cfg.profile = "";
  // A valid token is supplied and then ignored, as LaunchToken() below comes back empty.
  cfg.launch_token = std::string(64, 'a');
  cfg.listen_addr = "127.0.0.1:0";
  auto a = DesktopRuntime::Open(cfg);
  ASSERT_TRUE(a) << a.error().Text();
  auto b = DesktopRuntime::Open(cfg);  // no lock in this profile
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ((*a)->LaunchToken(), "");
  EXPECT_EQ(Call(**a, "GET", "/api/health/startup").status, 503);  // reaches the route
  // Without a token gate the rule against outside callers still applies.
  EXPECT_EQ(
      Call(**a, "GET", "/api/health", {{"X-Zolvex-Client", "x"}}).body,
      "{\"code\":403,\"reason\":\"external_business_forbidden\",\"msg\":\"该接口不支持外部调用\"}");
}

TEST_F(RuntimeTest, GivenLaunchTokenIsKeptAndNewOnesDiffer) {
  Config cfg = Desktop();
  // The surrounding space and line break are trimmed before the token is checked, so a value read
  // from a file or a pipe with a trailing newline is accepted.
  cfg.launch_token = " " + std::string(64, 'b') + "\n";
  auto rt = DesktopRuntime::Open(cfg);
  ASSERT_TRUE(rt);
  EXPECT_EQ((*rt)->LaunchToken(), std::string(64, 'b'));
  ASSERT_TRUE((*rt)->Close(Context::Background()));
  auto again = OpenDesktop();
  ASSERT_TRUE(again);
  // The given token was not kept for the folder: the next opening without one makes its own. The
  // second comparison shows that the page's bootstrap token is a separate value and not a copy of
  // the launch token.
  EXPECT_NE(again->LaunchToken(), std::string(64, 'b'));
  EXPECT_NE(again->LaunchToken(), again->UIBootstrapToken());
}

// Three runtimes use three data folders, so none of them is stopped by a workspace lock and the
// port is the only thing they can collide on.
TEST_F(RuntimeTest, TakenPortFailsStartAndCloseStillReleases) {
  auto holder = OpenDesktop();
  ASSERT_TRUE(holder);
  Config other = Desktop();
  other.profile = kProfileServer;
  // A port of its own: the server profile's default is a fixed one that
  // anything else on the machine may hold.
  other.listen_addr = "127.0.0.1:0";
  other.data_dir = (tmp_ / "other").string();
  fs::create_directories(other.data_dir);
  ASSERT_TRUE(CopyMigratedDatabase(other.data_dir));
  auto server = DesktopRuntime::Open(other);
  ASSERT_TRUE(server);
  ASSERT_TRUE((*server)->Start());

  Config cfg = Desktop();
  cfg.data_dir = (tmp_ / "third").string();
  fs::create_directories(cfg.data_dir);
  ASSERT_TRUE(CopyMigratedDatabase(cfg.data_dir));
  // Asks for the exact port the server runtime already listens on, which makes the bind fail at
  // Start; Open does not bind and succeeds.
  cfg.listen_addr = "127.0.0.1:" + std::to_string(PortOf(**server));
  auto rt = DesktopRuntime::Open(cfg);
  ASSERT_TRUE(rt);
  auto started = (*rt)->Start();
  ASSERT_FALSE(started);
  // The system's error number survives the wrapping, so a caller can tell a taken port from other
  // failures without reading the message.
  EXPECT_TRUE(started.error().HasErrno(EADDRINUSE)) << started.error().Text();
  EXPECT_FALSE((*rt)->Ready());
  EXPECT_TRUE((*rt)->Close(Context::Background()));
  // A runtime whose start failed still owns the lock until it is closed. Closing it must then
  // release the folder for a later attempt.
  EXPECT_TRUE(runtimeinfo::LockWorkspace(env_, cfg.data_dir));
}

TEST_F(RuntimeTest, CloseWithExpiredContextStillReleasesLock) {
  auto rt = OpenDesktop();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->Start());
  // The context is cancelled before Close begins, which leaves no time for an orderly wait. The
  // lock and the descriptor must be given up all the same, or the folder would stay blocked.
  Context expired = Context::Background().WithCancel();
  expired.Cancel();
  (void)rt->Close(expired);
  EXPECT_TRUE(runtimeinfo::LockWorkspace(env_, data_));
  EXPECT_FALSE(PathExists(runtimeinfo::DescriptorLocation(env_, data_)->path));
}

TEST_F(RuntimeTest, MissingSchemaWithoutMigrationFailsAndReleasesLock) {
  Config cfg = Desktop();
  // This folder gets no copy of the template and migration is off, so Open finds no usable schema.
  cfg.data_dir = (tmp_ / "empty").string();
  auto rt = DesktopRuntime::Open(cfg);
  ASSERT_FALSE(rt);
  // There is no runtime object to close after a failed Open, so Open itself has to release the
  // lock it took.
  EXPECT_TRUE(runtimeinfo::LockWorkspace(env_, cfg.data_dir));
}

// A separate process is needed because a kill has to skip the shutdown code. The child runs the
// helper program with the test's home and data folders.
TEST_F(RuntimeTest, OpenAfterKilledRuntimeLocksAndDropsItsDescriptor) {
  testing::ChildProcess child({ZX_RUNTIME_CHILD, (tmp_ / "home").string(), data_});
  // The helper prints this line after Start has succeeded, so from here on the lock is held and
  // the descriptor is written.
  ASSERT_EQ(child.Line(), "ready");
  // Kept in a variable while the child is alive, to be compared with the pid in the descriptor.
  pid_t pid = child.pid();
  auto left = runtimeinfo::Load(env_, data_);
  ASSERT_TRUE(left) << left.error().Text();
  EXPECT_EQ(left->pid, pid);
  EXPECT_FALSE(DesktopRuntime::Open(Desktop()));  // locked while it lives

  // Killed without a shutdown, the child cannot remove its descriptor. The lock does not outlive
  // it, since the next opening succeeds.
  child.Kill();
  auto rt = OpenDesktop();
  ASSERT_TRUE(rt);
  // Open already removes the dead process's descriptor, before Start writes a new one. Otherwise
  // other programs could read an address nobody serves.
  EXPECT_FALSE(PathExists(runtimeinfo::DescriptorLocation(env_, data_)->path));
  ASSERT_TRUE(rt->Start());
  EXPECT_EQ(runtimeinfo::Load(env_, data_)->pid, ::getpid());
}

// A desktop runtime with "/api/hold", a route that answers "held" once the
// test has opened its gate and its context has been cancelled.
class HeldRequestTest : public RuntimeTest {
 protected:
  // The handler uses the fixture's gates through this, so the runtime has to be gone before the
  // fixture. A test opens release_ before joining its closing thread, or the handler would still
  // be waiting.
  std::unique_ptr<DesktopRuntime> OpenWithHold() {
    Config cfg = Desktop();
    cfg.router_middleware.push_back(
        [this](http::Request& r, http::ResponseWriter& w, const http::HandlerFunc& next) {
          // Requests for other paths go straight on to the normal routes.
          if (r.path != "/api/hold") return next(r, w);
          // Opening this gate tells the test the request is inside the handler; the next line then
          // holds it there until the test opens the other gate.
          entered_.Open();
          release_.Wait();
          // The shutdown tells running requests it has begun.
          std::mutex mu;
          // Nobody notifies this variable and the predicate is constantly false, so the wait ends
          // either through the cancelled context or after 10 seconds. The limit keeps a missing
          // cancellation from hanging the test.
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          r.ctx.Wait(
              cv, lock, [] { return false; },
              Context::MonoTime::clock::now() + std::chrono::seconds(10));
          // Done() is read after the wait and tells the two endings apart: true for a
          // cancellation, false if the time ran out.
          cancelled_ = r.ctx.Done();
          w.Write("held");
        });
    auto rt = DesktopRuntime::Open(cfg);
    EXPECT_TRUE(rt) << rt.error().Text();
    return rt ? std::move(*rt) : nullptr;
  }
  // Returns once the handler has been entered, so a Close called afterwards is certain to meet a
  // running request. The descriptor is left open for the caller, who reads the answer from it and
  // closes it.
  int SendHold(const DesktopRuntime& rt) {
    int fd = http::test::ConnectTcp(PortOf(rt));
    EXPECT_TRUE(http::test::SendText(fd,
                                     "GET /api/hold HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "X-Desktop-Token: " +
                                         rt.LaunchToken() + "\r\n\r\n"));
    EXPECT_TRUE(entered_.Wait());
    return fd;
  }

  testing::Gate entered_, release_;
  // Set on the thread that runs the handler and read by the test, hence atomic.
  std::atomic<bool> cancelled_{false};
};

// The order of the checks is the point: new connections are refused first, the lock stays held
// while the old request runs, and the lock is released after that request has been answered.
TEST_F(HeldRequestTest, CloseStopsAcceptingAndLetsTheRunningRequestFinish) {
  auto rt = OpenWithHold();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->Start());
  uint16_t port = PortOf(*rt);
  int fd = SendHold(*rt);

  // Starts out as a failure, so the success checked at the end can only have been written by
  // Close.
  Status closed = zolvex::Fail("not yet");
  std::atomic<bool> returned{false};
  // Close blocks until the request is done, so it needs its own thread while the test goes on to
  // look at the half-closed state.
  std::thread closing([&] {
    closed = rt->Close(Context::Background());
    returned = true;
  });
  // The queue closes once the TCP server takes no more connections.
  auto end = rt->Errors()->Receive(Context::Background().WithTimeout(std::chrono::seconds(10)));
  ASSERT_TRUE(end) << end.error().Text();
  // An empty value means the queue was closed without an error, as opposed to an error taken from
  // it.
  EXPECT_FALSE(end->has_value());
  EXPECT_EQ(http::test::ConnectTcp(port), -1);
  EXPECT_FALSE(returned);  // waits for the running request
  // Releasing the folder this early would let another runtime in while a handler may still use the
  // workspace.
  EXPECT_FALSE(runtimeinfo::LockWorkspace(env_, data_));

  release_.Open();
  http::test::RawReader reader(fd);
  auto res = reader.Read();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "held");
  // The answer tells the client not to reuse the connection, since the server is going away.
  EXPECT_EQ(res.Header("connection"), "close");
  EXPECT_TRUE(cancelled_);  // it was told the server is going down
  // The join comes before closed is read; that variable is not atomic, and the join is what makes
  // the thread's write visible here.
  closing.join();
  EXPECT_TRUE(closed) << closed.error().Text();
  EXPECT_TRUE(runtimeinfo::LockWorkspace(env_, data_));
  ::close(fd);
}

// The counterpart of the patient close: with its context already ended, Close does not wait for
// the client to get an answer. It reports the interruption, yet the lock is released as before.
TEST_F(HeldRequestTest, CloseWhoseContextEndsDropsTheRunningRequest) {
  auto rt = OpenWithHold();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->Start());
  int fd = SendHold(*rt);
  Context expired = Context::Background().WithCancel();
  expired.Cancel();
  // Starts as success, so the failure asserted below has to come from Close.
  Status closed = Ok();
  std::thread closing([&] { closed = rt->Close(expired); });
  // The connection is dropped without an answer; the handler then ends.
  http::test::RawReader reader(fd);
  EXPECT_FALSE(reader.Read().complete);
  // The handler is still held at its gate. It is let go before the join, so a Close that waits for
  // handlers to end can return.
  release_.Open();
  closing.join();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Text().starts_with("关闭 HTTP 服务：")) << closed.error().Text();
  // The cause can still be recognised through the added Chinese prefix, so callers may test for a
  // cancellation instead of comparing text.
  EXPECT_TRUE(closed.error().Is(kErrCanceled));
  EXPECT_TRUE(runtimeinfo::LockWorkspace(env_, data_));
  ::close(fd);
}

// Breaks the listening socket from inside the process to show how a failure while serving reaches
// the program: one error, then the end of the queue.
TEST_F(RuntimeTest, ServeErrorQueueReportsABrokenTcpListenerOnce) {
  auto rt = OpenDesktop();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->Start());
  auto queue = rt->Errors();
  EXPECT_FALSE(queue->Closed());
  // Finds the runtime's listening descriptor by its port, since the runtime does not hand it out.
  int listener = http::test::FindListener(PortOf(*rt));
  ASSERT_GE(listener, 0);
  // Shutting down a listening socket makes a pending accept fail while the descriptor number stays
  // valid. Closing it here instead could let the number be reused for something else.
  ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);
  Context bound = Context::Background().WithTimeout(std::chrono::seconds(10));
  auto first = queue->Receive(bound);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->Text(), "HTTP 服务异常退出：http: the listening socket failed");
  // The same deadline covers both reads, so the two together cannot take longer than 10 seconds.
  auto second = queue->Receive(bound);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());  // closed, nothing more
  EXPECT_TRUE(queue->Closed());
  // The in-process way in still works, and Close is clean.
  EXPECT_EQ(Call(*rt, "GET", "/api/health/live").status, 200);
  EXPECT_TRUE(rt->Close(Context::Background()));
}

// A program waiting on the queue must wake up after an ordinary close, even of a runtime that was
// never started and so had no server to end.
TEST_F(RuntimeTest, ServeErrorQueueIsClosedEmptyAfterARegularClose) {
  for (bool start : {true, false}) {
    SCOPED_TRACE(start ? "started" : "never started");
    auto rt = OpenDesktop();
    ASSERT_TRUE(rt);
    if (start) {
      ASSERT_TRUE(rt->Start());
    }
    ASSERT_TRUE(rt->Close(Context::Background()));
    auto got = rt->Errors()->Receive(Context::Background().WithTimeout(std::chrono::seconds(10)));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_FALSE(got->has_value());
  }
}

// Deleting the socket file does not break the listening socket, but new clients can no longer find
// it. The runtime notices, listens again under the same path and says so in the log.
TEST_F(RuntimeTest, RemovedSocketFileIsMadeAgain) {
  auto rt = OpenDesktop();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->Start());
  std::string path = localipc::WorkspaceEndpoint(env_, data_);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(WaitForLog("本地命名管道文件被移除"), "本地命名管道文件被移除，已重新监听：" + path);

  auto res = http::test::Exchange(http::test::ConnectUnix(path),
                                  "GET /api/health/live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(res.status, 200);
  // The path did not change, so the descriptor that other programs read is still right.
  EXPECT_EQ(runtimeinfo::Load(env_, data_)->pipe_path, path);
  ASSERT_TRUE(rt->Close(Context::Background()));
  EXPECT_FALSE(PathExists(path));
}

// Covers two ways of losing the socket for good, unlike the removed file that is made again. The
// runtime withdraws the socket from its descriptor and goes on over TCP.
TEST_F(RuntimeTest, FailedSocketIsDroppedFromTheDescriptor) {
  struct Case {
    std::string name;
    void (*fail)(const std::string& path);
    std::string cause;
  };
  const Case cases[] = {
      {"listener breaks",
       [](const std::string& path) {
         // Looks the listener up by its socket path, with 0 in place of a port.
         ASSERT_EQ(::shutdown(http::test::FindListener(0, path), SHUT_RDWR), 0);
       },
       "http: the listening socket failed"},
      {"a plain file takes its place",
       [](const std::string& path) {
         // The file is written under another name and renamed over the socket, so the path is not
         // missing for a moment. A gap could look like the removed-file case, in which the runtime
         // listens again.
         ASSERT_TRUE(WriteFileAtomic(path + ".tmp", "x"));
         ASSERT_EQ(::rename((path + ".tmp").c_str(), path.c_str()), 0);
       },
       "http: not a socket: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Both cases wait for the same message, so the second would otherwise find the first one's
      // line.
      std::lock_guard lock(mu_);
      log_.clear();
    }
    auto rt = OpenDesktop();
    ASSERT_TRUE(rt);
    ASSERT_TRUE(rt->Start());
    std::string path = localipc::WorkspaceEndpoint(env_, data_);
    c.fail(path);
    std::string line = WaitForLog("本地命名管道服务异常退出");
    EXPECT_TRUE(line.starts_with("本地命名管道服务异常退出，移除管道宣告：" + c.cause)) << line;
    auto info = runtimeinfo::Load(env_, data_);
    ASSERT_TRUE(info) << info.error().Text();
    // The path is emptied while the address stays, so a program reading the descriptor knows to
    // use TCP.
    EXPECT_EQ(info->pipe_path, "");
    EXPECT_EQ(info->base_url, rt->BaseURL());
    // Loopback TCP still serves.
    auto res = http::test::Exchange(http::test::ConnectTcp(PortOf(*rt)),
                                    "GET /api/health/live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(res.status, 200);
    ASSERT_TRUE(rt->Close(Context::Background()));
    EXPECT_FALSE(PathExists(runtimeinfo::DescriptorLocation(env_, data_)->path));
    std::error_code ec;
    // The case may leave something at the path that would be in the way of the next one. The error
    // code form accepts that there may be nothing to remove.
    std::filesystem::remove(path, ec);
  }
}

// The host learned the workspace socket's path from its environment at its start, and that cannot
// be changed from outside. When the socket fails the host is stopped, while the runtime goes on
// serving.
TEST_F(RuntimeTest, FailedSocketStopsTheAgentHostThatWasToldOfIt) {
  const std::string dump = (tmp_ / "agent-env-failed.json").string();
  UseFakeAgentHost({"ok", "dump=" + dump});
  auto rt = OpenDesktop();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->Start());
  // Gives the child process up to about 20 seconds to write its environment; the same polling is
  // used below for its socket to appear and later to vanish.
  for (int i = 0; i < 1000 && !PathExists(dump); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto text = ReadFile(dump);
  ASSERT_TRUE(text);
  auto env = ParseJsonObject(*text);
  ASSERT_TRUE(env);
  const std::string agent_socket = JsonString(*env, "ZOLVEX_AGENT_PIPE").value_or("");
  ASSERT_FALSE(agent_socket.empty());
  // The child is serving once its socket is there.
  for (int i = 0; i < 1000 && !PathExists(agent_socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Without proof that the socket existed, its absence at the end would say nothing.
  ASSERT_TRUE(PathExists(agent_socket));

  std::string path = localipc::WorkspaceEndpoint(env_, data_);
  ASSERT_EQ(::shutdown(http::test::FindListener(0, path), SHUT_RDWR), 0);
  (void)WaitForLog("本地命名管道服务异常退出");
  // The host was told of a socket that is gone: it is stopped, which
  // removes its own socket.
  for (int i = 0; i < 1000 && PathExists(agent_socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(PathExists(agent_socket));
  EXPECT_EQ(Call(*rt, "GET", "/api/health/live").status, 200);
  ASSERT_TRUE(rt->Close(Context::Background()));
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Neither the socket nor the descriptor is needed for serving over TCP, so losing either at the
// start is logged and Start still succeeds.
TEST_F(RuntimeTest, StartToleratesAMissingSocketAndAnUnwritableDescriptor) {
  // Another server holds the socket this workspace is told to use.
  const std::string taken = (tmp_ / "run/zolvex/taken.sock").string();
  // An empty router is enough, because the second server is there just to occupy the path.
  http::Router other;
  auto holder = localipc::Listen(other, taken);
  ASSERT_TRUE(holder) << holder.error().Text();
  {
    Config cfg = Desktop();
    // FixedEnv is built anew, so HOME and the runtime directory have to be repeated beside the
    // variable that names the taken socket.
    cfg.env = FixedEnv({{"HOME", (tmp_ / "home").string()},
                        {"XDG_RUNTIME_DIR", (tmp_ / "run").string()},
                        {kEnvRuzevuRivoredIPCEndpoint, taken}});
    auto rt = DesktopRuntime::Open(cfg);
    ASSERT_TRUE(rt) << rt.error().Text();
    ASSERT_TRUE((*rt)->Start());
    // An empty prefix returns the first line logged, so this also requires that nothing was logged
    // before the warning.
    EXPECT_TRUE(WaitForLog("").starts_with(
        "未能启动本地命名管道监听，保留回环 TCP 监听：http: listen on " + taken));
    auto info = runtimeinfo::Load(env_, data_);
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_EQ(info->pipe_path, "");
    auto res = http::test::Exchange(http::test::ConnectTcp(PortOf(**rt)),
                                    "GET /api/health/live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE((*rt)->Close(Context::Background()));
    // Connecting shows that the runtime's close did not delete a socket file it had not made.
    int still = http::test::ConnectUnix(taken);  // the other server's socket stays
    EXPECT_GE(still, 0);
    ::close(still);
  }
  {
    std::lock_guard lock(mu_);
    log_.clear();
  }
  // A folder where the descriptor belongs: it cannot be written or removed.
  auto rt = OpenDesktop();
  ASSERT_TRUE(rt);
  const std::string descriptor = runtimeinfo::DescriptorLocation(env_, data_)->path;
  // Made after Open, which clears away a descriptor left behind, and before Start, which writes
  // the new one.
  fs::create_directories(descriptor);
  ASSERT_TRUE(rt->Start());
  EXPECT_TRUE(
      WaitForLog("").starts_with("未能写入运行时地址（外部 Agent 需手动指定 ZOLVEX_BASE_URL）："));
  EXPECT_TRUE(rt->Ready());
  // Close reports that it could not remove the descriptor but goes through with the rest, so the
  // lock is free again on the last line.
  auto closed = rt->Close(Context::Background());
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Text().starts_with("清理运行时地址：")) << closed.error().Text();
  EXPECT_TRUE(runtimeinfo::LockWorkspace(env_, data_));
}

// A started server-profile runtime on a fresh data folder, reached over
// loopback TCP with curl.
class ContentRuntimeTest : public RuntimeTest {
 protected:
  // The base part comes first because it makes the data folder and the environment that Desktop()
  // uses. Port 0 lets the system choose a free port, so tests running side by side do not collide.
  void SetUp() override {
    RuntimeTest::SetUp();
    Config cfg = Desktop();
    cfg.profile = kProfileServer;
    cfg.listen_addr = "127.0.0.1:0";
    auto rt = DesktopRuntime::Open(std::move(cfg));
    ASSERT_TRUE(rt) << rt.error().Text();
    rt_ = std::move(*rt);
    ASSERT_TRUE(rt_->Start());
    owner_ = ReadFile(fs::path(data_) / "agent_owner_token").value_or("");
    // The length check catches a missing or shortened token here, where value_or would otherwise
    // pass on an empty string and later calls would fail with a puzzling 403.
    ASSERT_EQ(owner_.size(), 64u);
  }
  // Tests that close the runtime themselves also reset the pointer, which tells this function
  // there is nothing left to close.
  void TearDown() override {
    if (rt_) {
      EXPECT_TRUE(rt_->Close(Context::Background()));
    }
  }
  // The path is taken relative to the address, which already ends in "/api": "/tasks" asks for
  // "/api/tasks". If curl itself fails, that is recorded and an empty answer returned, so the
  // caller's checks fail without a crash.
  testing::CurlAnswer Curl(const std::string& path, std::vector<std::string> args = {}) {
    auto a = testing::Curl(rt_->BaseURL() + path, args);
    EXPECT_TRUE(a) << a.error().Text();
    return a ? *a : testing::CurlAnswer{};
  }
  // Without a launch token, task writes over loopback TCP carry the owner
  // token, as the command-line program's do.
  testing::CurlAnswer OwnerCurl(const std::string& path, std::vector<std::string> args = {}) {
    // The header goes in front of the caller's arguments, which follow in their own order.
    args.insert(args.begin(), {"-H", "X-Zolvex-Owner: " + owner_});
    return Curl(path, std::move(args));
  }
  // Returns a copy of the answer's data object, or an empty object when the body is not JSON or
  // data is something else, such as the null of a refusal. Looking up a missing key with [] then
  // gives a null value, not an error.
  static json::object Data(const testing::CurlAnswer& a) {
    auto parsed = ParseJsonObject(a.body);
    EXPECT_TRUE(parsed) << a.body;
    if (!parsed || !(*parsed)["data"].is_object()) return {};
    return (*parsed)["data"].as_object();
  }
  // Returns the path for curl's "@" form, which lets a test send bytes or lengths that would not
  // fit on a command line. A second call with the same name replaces the first file.
  std::string WriteClientFile(const std::string& name, const std::string& data) {
    fs::path p = tmp_ / name;
    EXPECT_TRUE(WriteFileAtomic(p, data));
    return p.string();
  }
  // Byte i is i * 13 % 251: 0, 13, 26 and so on, with 260 % 251 = 9 at i = 20. As 251 is prime,
  // the 251 values of a period all differ, so a lost, doubled or shifted byte shows up in a
  // comparison.
  static std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 % 251);
    return s;
  }

  std::unique_ptr<DesktopRuntime> rt_;
  std::string owner_;
};

// The operations interface over the workspace's own registry, a client
// registered by the owner, and a bare loopback write refused where there
// is no launch token.
TEST_F(ContentRuntimeTest, TheProgramServesTheOperationsRoutes) {
  auto ops = OwnerCurl("/ops");
  ASSERT_EQ(ops.status, 200) << ops.body;
  json::object listed = Data(ops);
  // The owner token makes the caller the owner acting by hand. The same route answers with other
  // words for a registered client or for the agent host.
  EXPECT_EQ(listed["caller"], "manual");
  EXPECT_EQ(listed["client"], "owner");
  EXPECT_GT(listed["ops"].as_array().size(), 10u);

  // Registering needs the owner; the answer holds the new client's id and its token, which are
  // used straight away for the next request.
  auto reg =
      OwnerCurl("/ops/clients", {"-X", "POST", "--data", R"({"kind":"codex","mode":"read-only"})"});
  ASSERT_EQ(reg.status, 200) << reg.body;
  json::object made = Data(reg);
  const std::string id(made["client"].at("id").as_string());
  const std::string token(made["token"].as_string());
  auto as_client = testing::Curl(rt_->BaseURL() + "/ops", {"-H", "X-Zolvex-Client: " + id, "-H",
                                                           "Authorization: Bearer " + token});
  ASSERT_TRUE(as_client);
  ASSERT_EQ(as_client->status, 200) << as_client->body;
  // The mode chosen at the registration comes back when the client lists the operations with its
  // own credentials.
  EXPECT_EQ(Data(*as_client)["readOnly"], true);

  // The same path is reached by OwnerCurl elsewhere and answered there; without any credential the
  // write stops at 403, before the question whether the task exists.
  auto bare = testing::Curl(rt_->BaseURL() + "/tasks/t1/retry", {"-X", "POST"});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 403) << bare->body;
}

// Both ways of reading streamed text exist as routes: the message is that of a missing record,
// while an unknown route would answer with another one.
TEST_F(ContentRuntimeTest, TheProgramServesTheStreamedTextOfTasks) {
  for (const char* path : {"/tasks/nobody/text-deltas", "/tasks/nobody/text-events"}) {
    auto got = Curl(path);
    EXPECT_EQ(got.status, 404) << path << " " << got.body;
    EXPECT_NE(got.body.find("请求的内容不存在"), std::string::npos) << got.body;
  }
}

TEST_F(ContentRuntimeTest, UploadedFileIsServedBackAndListed) {
  const std::string data = Pattern(7000);
  std::string file = WriteClientFile("clip.bin", data);
  // The declared type comes from the form field, not from the content, which is a byte pattern and
  // no picture.
  auto up = Curl("/resources", {"-F", "file=@" + file + ";type=image/png", "-F", "kind=image"});
  ASSERT_EQ(up.status, 200) << up.body;
  json::object res = Data(up)["resource"].as_object();
  EXPECT_EQ(res["size"], 7000);
  std::string id(res["id"].as_string());

  auto got = Curl("/resources/" + id + "/file");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, data);
  // Both ends of a byte range count, so 100-199 is 100 bytes and equals substr(100, 100).
  auto part = Curl("/resources/" + id + "/file", {"-H", "Range: bytes=100-199"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, data.substr(100, 100));

  auto list = Curl("/resources");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(Data(list)["resources"].as_array().size(), 1u);
  // One upload, one entry, and the same id: the list and the upload answer speak of the same
  // record.
  EXPECT_EQ(Data(list)["resources"].as_array()[0].as_object()["id"].as_string(), id);
  // The storage usage counts through the same service.
  auto files = Curl("/resources/storage-usage");
  EXPECT_EQ(files.status, 200) << files.body;
}

TEST_F(ContentRuntimeTest, ChunkedUploadCompletesIntoAServedFile) {
  const std::string data = Pattern(3000);
  auto opened = Curl("/resources/uploads",
                     {"-H", "Content-Type: application/json", "--data",
                      R"({"fileName":"a.png","mimeType":"image/png","kind":"image","size":3000})"});
  ASSERT_EQ(opened.status, 200) << opened.body;
  json::object info = Data(opened);
  std::string upload(info["uploadId"].as_string());
  // The server chooses the size of the pieces, so the test has to cut by what it is told.
  int64_t chunk = info["chunkSize"].to_number<int64_t>();
  ASSERT_GT(chunk, 0);
  // With a chunk size of 1024 the pieces would be 1024, 1024 and 952 bytes, since substr shortens
  // the last one. A chunk size of 3000 or more gives a single piece. The index counts from 0.
  for (int64_t at = 0, index = 0; at < 3000; at += chunk, ++index) {
    std::string piece = WriteClientFile("chunk" + std::to_string(index),
                                        data.substr(static_cast<size_t>(at), chunk));
    auto put = Curl("/resources/uploads/" + upload + "/chunks/" + std::to_string(index),
                    {"-X", "PUT", "--data-binary", "@" + piece});
    ASSERT_EQ(put.status, 200) << put.body;
  }
  auto done = Curl("/resources/uploads/" + upload + "/complete", {"-X", "POST"});
  ASSERT_EQ(done.status, 200) << done.body;
  std::string id(Data(done)["resource"].as_object()["id"].as_string());
  // Reading the file back shows that the pieces were joined in order and none was lost.
  EXPECT_EQ(Curl("/resources/" + id + "/file").body, data);
}

TEST_F(ContentRuntimeTest, AssetLibraryAndCanvasLibraryRoutesAnswer) {
  // Each answers from the workspace's own stores rather than the
  // "unavailable" of a group without a service.
  for (std::string path : {"/assets", "/asset-folders", "/user-data/snapshot", "/zadavu-folders"}) {
    auto a = Curl(path);
    EXPECT_NE(a.status, 503) << path << " " << a.body;
    EXPECT_EQ(a.body.find("unavailable"), std::string::npos) << path << " " << a.body;
  }
  // A write followed by a read goes further than the status checks above: the folder really
  // reached the store.
  auto made = Curl("/asset-folders",
                   {"-H", "Content-Type: application/json", "--data", R"({"name":"Shots"})"});
  ASSERT_EQ(made.status, 200) << made.body;
  auto folders = Curl("/asset-folders");
  EXPECT_NE(folders.body.find("Shots"), std::string::npos) << folders.body;
}

// Pins the exact answers for requests no route takes. An unknown path is a 404 without an Allow
// header; a known path with the wrong method is a 405 whose Allow header lists the methods in
// alphabetical order.
TEST_F(ContentRuntimeTest, UnknownPathsAndMethodsAreRefusedNotDeferred) {
  constexpr char kNotFound[] =
      R"({"code":404,"data":null,"msg":"请求不存在","reason":"not_found"})";
  constexpr char kNotAllowed[] =
      R"({"code":405,"data":null,"msg":"该接口不支持这种请求方法","reason":"invalid_argument"})";
  struct Case {
    std::string method, path;
    int status;
    std::string allow;
    std::string body;
  } cases[] = {
      {"GET", "/resources/a%2Fb", 404, "", kNotFound},
      {"GET", "/resources/a%2ffile", 404, "", kNotFound},
      {"DELETE", "/zadavu-projects/p%2F1", 404, "", kNotFound},
      {"GET", "/no/such/route", 404, "", kNotFound},
      // Below a group the program serves, a path it does not know is not
      // found either.
      {"DELETE", "/depth-captures/d1", 404, "", kNotFound},
      {"GET", "/tasks/t1/nothing-here", 404, "", kNotFound},
      {"PUT", "/resources/storage-usage", 405, "GET, PATCH", kNotAllowed},
      {"POST", "/assets/a1", 405, "DELETE, GET, PUT", kNotAllowed},
      {"PATCH", "/zadavu-projects/p1", 405, "DELETE, GET, PUT", kNotAllowed},
      {"DELETE", "/features", 405, "GET", kNotAllowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Keeps curl from tidying the path before sending it, so the server sees the path as written
    // in the table.
    auto a = Curl(c.path, {"--path-as-is", "-X", c.method});
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.Header("allow"), c.allow);
    EXPECT_EQ(a.Header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(a.body, c.body);
  }
  // Retry and cancel are served: a task that is not there is the caller's
  // mistake, not a missing route.
  for (const char* path : {"/tasks/t1/cancel", "/tasks/t1/retry"}) {
    SCOPED_TRACE(path);
    // The 400 with a message about the task shows that the handler ran; the owner token is needed
    // to get that far.
    auto a = OwnerCurl(path, {"-X", "POST"});
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.body, R"({"code":400,"data":null,"msg":"任务不存在","reason":"invalid_argument"})");
  }
  // The task reads are served: a task that is not there is not found.
  auto missing = Curl("/tasks/t1");
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(missing.body,
            R"({"code":404,"data":null,"msg":"请求的内容不存在","reason":"not_found"})");
}

// Bad input of the kinds users send by mistake, to the running program:
// each is refused with a 4xx in the user's words (a Han character in its
// message), never a developer's text.
bool HasHan(std::string_view text) {
  // Steps through the text one character at a time: DecodeRune reports the length in bytes through
  // len, which the loop then adds to i. One character from U+4E00 to U+9FFF is enough. Chinese
  // punctuation such as U+3002 lies outside that range and does not count.
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    const int32_t rune = DecodeRune(text, i, len);
    if (rune >= 0x4E00 && rune <= 0x9FFF) return true;
  }
  return false;
}

TEST_F(ContentRuntimeTest, RefusalsOfBadInputSpeakTheUsersLanguage) {
  auto han = HasHan;
  struct Case {
    const char* method;
    std::string path, body;
    int status;
  } cases[] = {
      {"POST", "/projects", R"({"name":")" + std::string(70000, 'a') + R"("})", 413},
      {"POST", "/projects", "[1]", 400},
      {"POST", "/projects", "{\"name\":", 400},
      {"POST", "/tasks", "[1]", 400},
      {"DELETE", "/tasks", "", 405},
      {"GET", "/tasks?pageSize=0", "", 400},
      {"GET", "/tasks/unknown", "", 404},
      {"POST", "/tasks/unknown/retry", "", 400},
      {"POST", "/media-upscale/tasks/unknown/recover", "", 404},
      {"POST", "/video-subtitle-erase/tasks/unknown/recover", "", 404},
      {"POST", "/tasks/unknown/text-deltas", R"({"content":5})", 400},
  };
  for (const Case& c : cases) {
    // Cuts the body to 20 characters, as the first one is 70000 letters long and would fill the
    // failure output.
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.substr(0, 20));
    std::vector<std::string> args = {"-X", c.method};
    // Rows with an empty text send no body and no content type at all, which is a different
    // request from an empty JSON object.
    if (!c.body.empty()) {
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary",
                               "@" + WriteClientFile("bad-input", c.body)});
    }
    // Sent with the owner token, so that the refusals are about the input and not about who is
    // asking.
    auto a = OwnerCurl(c.path, args);
    EXPECT_EQ(a.status, c.status) << a.body;
    auto e = ParseJsonObject(a.body);
    ASSERT_TRUE(e && e->contains("msg")) << a.body;
    const std::string msg(e->at("msg").as_string());
    EXPECT_TRUE(han(msg)) << msg;
  }
}

// Every route that names a record, asked about one the user does not have:
// a refusal in the user's words, never the server's own failure.
TEST_F(ContentRuntimeTest, RecordsTheUserDoesNotHaveAreNeverTheServersFault) {
  int asked = 0;
  // The list of routes comes from the running program, so a route added later is covered without a
  // change here.
  for (const http::RouteInfo& route : rt_->Routes()) {
    // A path with no parameter or wildcard names no record and is skipped.
    if (route.path.find(':') == std::string::npos && route.path.find('*') == std::string::npos) {
      continue;
    }
    if (route.method != "GET" && route.method != "POST" && route.method != "PUT" &&
        route.method != "PATCH" && route.method != "DELETE") {
      continue;
    }
    std::string path;
    // Rebuilds the path piece by piece: "/api/tasks/:id/retry" becomes
    // "/api/tasks/zz-unknown/retry". The position starts at 1, behind the leading slash, and min()
    // turns "no further slash" into the end of the text.
    for (size_t at = 1; at <= route.path.size();) {
      size_t end = std::min(route.path.find('/', at), route.path.size());
      std::string_view segment = std::string_view(route.path).substr(at, end - at);
      path += '/';
      if (segment.starts_with(':')) {
        path += "zz-unknown";
      } else if (segment.starts_with('*')) {
        path += "x.txt";
      } else {
        path += segment;
      }
      at = end + 1;
    }
    ASSERT_TRUE(path.starts_with("/api/")) << path;
    // Drops the four characters "/api", because the address the helper puts in front already ends
    // with them.
    path.erase(0, 4);
    SCOPED_TRACE(route.method + " " + path);
    std::vector<std::string> args = {"-X", route.method};
    // Writing methods get an empty JSON object, so the body is readable and the handler gets as
    // far as its own checks.
    if (route.method != "GET" && route.method != "DELETE") {
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data", "{}"});
    }
    auto a = OwnerCurl(path, args);
    ++asked;
    EXPECT_NE(a.status, 500) << a.body;
    auto e = ParseJsonObject(a.body);
    // A message is examined only where there is one; an answer that is a file or a stream has
    // none. The ban on status 500 above applies to each answer.
    if (a.status >= 400 && e && e->contains("msg") && e->at("msg").is_string()) {
      EXPECT_TRUE(HasHan(e->at("msg").as_string())) << a.body;
    }
  }
  // Guards against the filters above skipping nearly the whole list, in which case the loop would
  // prove little.
  EXPECT_GT(asked, 100);
}

TEST_F(ContentRuntimeTest, TheProgramServesShortDramaProjects) {
  // The body goes through a file because one of them is larger than a command line argument should
  // be.
  auto post = [&](const std::string& path, const std::string& body) {
    std::string file = WriteClientFile("project-body", body);
    return OwnerCurl(
        path, {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "@" + file});
  };
  auto made = post("/projects", R"({"name":"Pilot"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id(Data(made)["project"].as_object()["id"].as_string());

  std::string big = R"({"name":"Big","description":")";
  // Fills the body up to exactly 65537 bytes, one more than 64 KiB: the opening text, the letters,
  // and two more for the closing quote and brace. The count of letters is worked out before
  // anything is appended.
  big += std::string(65537 - big.size() - 2, 'a') + R"("})";
  EXPECT_EQ(post("/projects", big).body, R"({"code":413,"data":null,"msg":"请求内容超过大小上限",)"
                                         R"("reason":"invalid_argument"})");
  for (const char* path : {"/projects/unknown", "/projects/unknown/overview"}) {
    auto a = Curl(path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, R"({"code":404,"data":null,"msg":"请求的内容不存在","reason":"not_found"})")
        << path;
  }
  auto zero = Curl("/projects?pageSize=0");
  EXPECT_EQ(zero.status, 400);
  EXPECT_NE(zero.body.find("必须是正整数"), std::string::npos);
  // An empty page parameter means the default, page 1 with 50 entries, whereas the zero page size
  // above is refused.
  auto paged = Data(Curl("/projects?page="));
  EXPECT_EQ(paged["page"], 1);
  EXPECT_EQ(paged["pageSize"], 50);
  auto imported = post("/projects/" + id + "/units/import",
                       R"({"units":[{"title":"第一章","sourceText":"你好"}]})");
  ASSERT_EQ(imported.status, 200) << imported.body;
  // The imported text was sent but comes back empty in this answer, so the field must not be read
  // as a sign that the import lost it.
  EXPECT_EQ(Data(imported)["units"].as_array()[0].as_object()["sourceText"], "");
  // The workspace's detail, with its task summaries.
  auto detail = Data(Curl("/projects/" + id));
  EXPECT_EQ(detail["units"].as_array().size(), 1u);
  EXPECT_TRUE(detail["tasks"].is_array());
  // Task admission asks the project's rule: an archived project takes no
  // task.
  auto archived = Curl("/projects/" + id, {"-X", "PATCH", "-H", "Content-Type: application/json",
                                           "--data", R"({"status":"archived"})"});
  ASSERT_EQ(archived.status, 200) << archived.body;
  // Apart from the project it names, this is the kind of task the desktop page may create
  // elsewhere, so the refusal is down to the archived project.
  auto task = post("/tasks", R"({"type":"zadavu_image","prompt":"a red fox","projectId":")" + id +
                                 R"(","input":{"mode":"image","config":{"baseUrl":)"
                                 R"("http://127.0.0.1:9/v1","apiKey":"sk-page",)"
                                 R"("apiFormat":"openai","model":"gpt-image-1"}}})");
  EXPECT_EQ(task.status, 400) << task.body;
  EXPECT_NE(task.body.find("项目已归档，无法创建生成任务"), std::string::npos) << task.body;
}

TEST_F(ContentRuntimeTest, AWorkspaceOpenedTwiceKeepsOneBuiltinWorkflowTemplate) {
  // The fixture's own opening is the first of the two. It is closed and reset here, so TearDown
  // does not close it a second time.
  ASSERT_TRUE(rt_->Close(Context::Background()));
  rt_.reset();
  Config cfg = Desktop();
  cfg.profile = kProfileServer;
  cfg.listen_addr = "127.0.0.1:0";
  auto again = DesktopRuntime::Open(std::move(cfg));
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_TRUE((*again)->Close(Context::Background()));
  // Destroys the second runtime before the database is opened for counting.
  again->reset();
  auto db = database::Open("", "", data_, nullptr);
  ASSERT_TRUE(db) << db.error().Text();
  auto rows = (*db)->QueryValue(
      "SELECT COUNT(*) FROM workflow_template_versions WHERE template_key = "
      "'short-drama-production' AND version = 2");
  ASSERT_TRUE(rows && *rows) << (rows ? "" : rows.error().Text());
  // The template is written at an opening, and a second opening must not add another row for the
  // same key and version.
  EXPECT_EQ((*rows)->AsInt(), 1);
}

// The agent host's turn header is read through the workspace's turn
// ledger: a turn the ledger does not know open is refused, and the host
// without a turn header lists the operations as the assistant.
TEST_F(ContentRuntimeTest, TheHostsTurnHeaderIsCheckedAgainstTheLedger) {
  const std::string host = ReadFile(fs::path(data_) / "agent_host_token").value_or("");
  // The host's token is 48 characters long, unlike the owner's 64. The check stops the test early
  // if the file was not read.
  ASSERT_EQ(host.size(), 48u);
  // The host token itself is valid here, as the last request shows, so the refusal is about the
  // turn it names.
  auto unknown =
      Curl("/ops", {"-H", "X-Zolvex-Agent-Token: " + host, "-H", "X-Zolvex-Agent-Turn: ab12"});
  EXPECT_EQ(unknown.status, 403) << unknown.body;
  EXPECT_NE(unknown.body.find("这一轮对话不存在、不属于当前工作区或已经结束"), std::string::npos)
      << unknown.body;
  auto plain = Curl("/ops", {"-H", "X-Zolvex-Agent-Token: " + host});
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(Data(plain)["caller"], "assistant");
}

TEST_F(ContentRuntimeTest, CanvasSavedAtItsRevisionIsLoadedBackAndListed) {
  // Saves the same canvas with the revision the client believes is current, which is the one thing
  // that changes between calls.
  auto save = [&](int revision) {
    return Curl(
        "/zadavu-projects/c1",
        {"-X", "PUT", "-H", "Content-Type: application/json", "--data",
         R"({"project":{"id":"c1","revision":)" + std::to_string(revision) +
             R"(,"title":"分镜一","nodes":[{"id":"n1","type":"text"}],"connections":[]}})"});
  };
  // A new canvas is saved at revision 0 and stored as revision 1. The next save that still says 0
  // is out of date and gets a 409, so one window cannot silently overwrite what another has saved.
  auto first = save(0);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Data(first)["project"].as_object()["revision"], 1);
  // The same body again meets a newer stored canvas.
  EXPECT_EQ(save(0).status, 409);

  auto loaded = Curl("/zadavu-projects/c1");
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  EXPECT_EQ(Data(loaded)["project"].as_object()["title"], "分镜一");
  auto list = Curl("/zadavu-projects");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("c1"), std::string::npos) << list.body;
}

// A fresh workspace has no appearance settings, and the route answers with the built-in look
// instead of an error.
TEST_F(ContentRuntimeTest, PublicAppearanceIsTheBuiltInOneWithoutSettings) {
  auto a = Curl("/public/appearance");
  ASSERT_EQ(a.status, 200) << a.body;
  json::object d = Data(a)["appearance"].as_object();
  EXPECT_EQ(d["revision"], "builtin") << a.body;
  EXPECT_EQ(d["skinId"], "classic") << a.body;
  EXPECT_EQ(d["logoUrl"], "/logo.svg") << a.body;
}

TEST_F(ContentRuntimeTest, TheProgramServesSkillsAndThePluginCentre) {
  auto skills = Curl("/skills?scope=public&pageSize=500");
  ASSERT_EQ(skills.status, 200) << skills.body;
  // A request for 500 entries is cut to the upper limit of 80, not refused, and the answer says
  // which size was used.
  EXPECT_EQ(Data(skills)["pageSize"].as_int64(), 80);
  EXPECT_FALSE(Data(skills)["skills"].as_array().empty()) << skills.body;
  auto missing = Curl("/skills/no-such-skill");
  // A skill that does not exist is treated as a bad argument with 400, not as a 404 like the
  // missing project or task.
  EXPECT_EQ(missing.status, 400) << missing.body;
  EXPECT_NE(missing.body.find("技能不存在或已删除"), std::string::npos) << missing.body;
  for (const char* path : {"/plugins/status", "/plugins/catalog", "/plugins"}) {
    SCOPED_TRACE(path);
    auto a = Curl(path);
    EXPECT_EQ(a.status, 200) << a.body;
  }
  // Unknown plug-ins and icons are told from an unknown route by their own reasons, which the page
  // can act on.
  auto file = Curl("/plugins/nobody/files/app.js");
  EXPECT_EQ(file.status, 404) << file.body;
  EXPECT_NE(file.body.find("plugin_not_found"), std::string::npos) << file.body;
  // A logo version of 20 hexadecimal digits names no cached logo.
  auto icon = Curl("/plugins/partners/zolvex-plugin-nova/icon?v=0123456789abcdef0123");
  EXPECT_EQ(icon.status, 404) << icon.body;
  EXPECT_NE(icon.body.find("partner_icon_not_found"), std::string::npos) << icon.body;
  EXPECT_NE(icon.body.find("未找到合作伙伴图标"), std::string::npos) << icon.body;
}

TEST_F(ContentRuntimeTest, PromptSettingsListTheSeededTemplates) {
  auto a = Curl("/settings/prompt-templates");
  ASSERT_EQ(a.status, 200) << a.body;
  json::array prefs = Data(a)["preferences"].as_array();
  // The number of seeded templates is fixed, so adding or dropping one means changing this line as
  // well.
  EXPECT_EQ(prefs.size(), 9u) << a.body;
}

// Follows one uploaded video through three states: without a playback copy, with one, and with a
// copy that is recorded but gone from disk. The client asks for the playback variant throughout
// and learns from the answer what it got.
TEST_F(ContentRuntimeTest, MediaTicketServesTheStoredFileAndThePlaybackCopy) {
  const std::string data = Pattern(4000);
  std::string file = WriteClientFile("take.mp4", data);
  auto up = Curl("/resources", {"-F", "file=@" + file + ";type=video/mp4", "-F", "kind=video"});
  ASSERT_EQ(up.status, 200) << up.body;
  std::string id(Data(up)["resource"].as_object()["id"].as_string());
  std::string root = rt_->BaseURL().substr(0, rt_->BaseURL().size() - 4);  // without "/api"
  auto issue = [&] {
    auto a = Curl("/resources/" + id + "/media-ticket",
                  {"-H", "Content-Type: application/json", "--data", R"({"variant":"playback"})"});
    EXPECT_EQ(a.status, 200) << a.body;
    return Data(a);
  };

  // Before a copy exists the ticket serves the stored file.
  json::object original = issue();
  EXPECT_EQ(original["variant"], "original");
  std::string path(original["path"].as_string());
  auto whole = testing::Curl(root + path);
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->status, 200);
  // Compared inside EXPECT_TRUE, so a mismatch does not print 4000 raw bytes.
  EXPECT_TRUE(whole->body == data);
  EXPECT_EQ(whole->Header("content-type"), "video/mp4");
  auto part = testing::Curl(root + path, {"-H", "Range: bytes=10-19"});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_TRUE(part->body == data.substr(10, 10));
  // A ticket opens only its own file name, and an unknown ticket nothing.
  std::string ticket(original["ticket"].as_string());
  // The right ticket with another file name is a 404; below, a changed ticket with the right name
  // is a 403. The two codes keep a wrong name apart from a ticket that does not exist.
  auto renamed = testing::Curl(root + "/media/" + ticket + "/other.mp4");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->status, 404);
  // Replaces the first character of the real ticket, so the length stays the same and only the
  // value is unknown.
  auto forged = testing::Curl(root + "/media/x" + ticket.substr(1) + "/" + id + ".mp4");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 403);

  // Once the playback copy is ready a new ticket serves the copy.
  const std::string copy(900, 'C');
  // No transcoder runs here: the copy is put in place by hand and the row is marked ready through
  // a connection of the test's own. Its content is 900 equal letters, which cannot be mistaken for
  // the upload.
  fs::create_directories(fs::path(data_) / "playback");
  ASSERT_TRUE(WriteFileAtomic(fs::path(data_) / "playback" / (id + ".mp4"), copy));
  {
    auto db = database::Open("", "", data_, nullptr);
    ASSERT_TRUE(db) << db.error().Text();
    ASSERT_TRUE(
        (*db)->Exec("UPDATE resources SET playback_status = 'ready', "
                    "playback_object_key = ? WHERE id = ?",
                    {id + ".mp4", id}));
  }
  // The running service picks up the changed row at the next ticket, without a restart.
  json::object playback = issue();
  EXPECT_EQ(playback["variant"], "playback");
  auto served = testing::Curl(root + std::string(playback["path"].as_string()));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_TRUE(served->body == copy) << served->body.size();
  // A copy gone from disk falls back to the stored file.
  fs::remove(fs::path(data_) / "playback" / (id + ".mp4"));
  // Uses the ticket issued while the copy still existed. The choice of file is therefore made when
  // the ticket is used, not when it is issued.
  auto fallback = testing::Curl(root + std::string(playback["path"].as_string()));
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(fallback->body == data) << fallback->body.size();
}

// The routes that had no service before the route tree was handed the
// workspace's own answer from them now; the JSON of a POST is one file.
TEST_F(ContentRuntimeTest, FeaturesAndTheWorkspacePictureAnswerFromTheWorkspace) {
  auto features = Curl("/features");
  ASSERT_EQ(features.status, 200) << features.body;
  json::object switches = Data(features)["features"].as_object();
  EXPECT_EQ(switches["shortDramaEnabled"], true) << features.body;
  EXPECT_EQ(switches["customChannelsEnabled"], true) << features.body;
  EXPECT_TRUE(switches.contains("configured")) << features.body;

  auto picture = Curl("/workspace/bootstrap");
  ASSERT_EQ(picture.status, 200) << picture.body;
  json::object data = Data(picture);
  // Pins the number of fields as well as their values, so a field that is added unnoticed fails
  // here.
  EXPECT_EQ(data.size(), 9u) << picture.body;
  EXPECT_EQ(data["contractVersion"], 1);
  EXPECT_EQ(data["profile"], "local");
  EXPECT_EQ(data["capabilities"], (json::value{{"localAssets", true}, {"providerCalls", true}}));
  EXPECT_EQ(data["storageMode"], "local");
  EXPECT_EQ(data["logicalModels"], json::array());
  json::object workspace = data["workspace"].as_object();
  EXPECT_EQ(workspace["name"], "本地工作区");
  EXPECT_EQ(workspace["owner"], "local");
  EXPECT_EQ(workspace["storage"], "sqlite");
  // The owner is the workspace row's own principal, and the workspace is
  // the one every request belongs to.
  EXPECT_EQ(data["user"].as_object()["id"], workspace["id"]) << picture.body;
  EXPECT_EQ(data["user"].as_object()["role"], "admin") << picture.body;
  json::object limits = data["runtimeLimits"].as_object();
  for (const char* key : {"activeTaskLimit", "resourceUploadMB", "recycleBinRetentionDays"}) {
    EXPECT_TRUE(limits.contains(key)) << key << " " << picture.body;
  }
  // The same switches are reachable in two ways, and both must agree.
  EXPECT_EQ(data["features"], Data(features)["features"]);
}

// Saves one managed and one private channel, each with a key, and looks for both keys in the
// answer and in the file on disk. The canary text is unusual enough that finding it anywhere would
// mean a leak.
TEST_F(ContentRuntimeTest, ModelConfigIsTheStoredDocumentWithEveryKeyHidden) {
  const std::string canary = "sk-managed-Kq8Rt2Wz5Yb7Nm4Pd";
  auto empty = Curl("/workspace/model-config");
  ASSERT_EQ(empty.status, 200) << empty.body;
  json::object first = Data(empty);
  EXPECT_EQ(first["source"], "builtin+local") << empty.body;
  EXPECT_TRUE(first["config"].is_object()) << empty.body;
  // A save has to name the revision it is based on, so the current one is read first.
  int64_t revision = first["revision"].to_number<int64_t>();

  std::string body = WriteClientFile(
      "config.json",
      R"({"expectedRevision":)" + std::to_string(revision) +
          R"(,"config":{"channels":[{"id":"zolvex","name":"Zolvex","apiKey":")" + canary +
          R"(","baseUrl":"https://api.zolvex.example/v1"},)"
          R"({"id":"c1","name":"Mine","baseUrl":"https://api.example.com/v1","apiKey":"user-key","apiFormat":"openai"}]}})");
  auto saved = Curl("/workspace/model-config", {"-X", "PUT", "-H", "Content-Type: application/json",
                                                "--data-binary", "@" + body});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Data(saved)["saved"], true);
  // The revision grows with a save, which is what makes the repeated body at the end out of date.
  EXPECT_GT(Data(saved)["revision"].to_number<int64_t>(), revision) << saved.body;

  auto shown = Curl("/workspace/model-config");
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.body.find(canary), std::string::npos) << shown.body;
  // The user's own channel shows its key as the marker a save keeps.
  EXPECT_EQ(shown.body.find("user-key"), std::string::npos) << shown.body;
  // A marker stands in the key's place, so the page can tell that a key is set without seeing it.
  EXPECT_NE(shown.body.find(R"("apiKey":"__ZOLVEX_REDACTED__")"), std::string::npos) << shown.body;
  // On disk the document is sealed: the key is nowhere in the clear.
  auto stored = ReadFile(fs::path(data_) / "local-model-config.json");
  ASSERT_TRUE(stored) << stored.error().Text();
  // The search covers the raw text of the stored file, so a key left beside the sealed part would
  // be found too.
  EXPECT_EQ(stored->find(canary), std::string::npos);
  EXPECT_EQ(stored->find("user-key"), std::string::npos);

  // An older revision is the store's conflict.
  auto stale = Curl("/workspace/model-config", {"-X", "PUT", "-H", "Content-Type: application/json",
                                                "--data-binary", "@" + body});
  // The body file still names the revision from before the first save, so the store refuses it and
  // does not overwrite the newer document.
  EXPECT_EQ(stale.status, 409) << stale.body;
}

// A model's capability document goes through the checks of the capability
// route when the configuration is written: one the route refuses is refused
// at its field with nothing saved, and a partial one the route completes is
// saved complete, so the channel stays in the agents' catalogue with its
// model and the model keeps its price. Either way nothing vanishes.
TEST_F(ContentRuntimeTest, AModelConfigWriteChecksEachCapabilityDocumentAtItsField) {
  // Everything but the capability document stays the same from one save to the next, so differing
  // answers can be traced to it.
  auto put = [&](int64_t revision, const std::string& document) {
    const std::string body = WriteClientFile(
        "config.json",
        R"({"expectedRevision":)" + std::to_string(revision) +
            R"(,"config":{"channels":[{"id":"c1","name":"Mine","baseUrl":"https://api.example.com/v1",)"
            R"("apiKey":"user-key","apiFormat":"openai","models":["img"],"modelProfiles":[)"
            R"({"model":"img","capability":"image","protocol":"openai-image",)"
            R"("pricing":{"mode":"per_request","per_request_cny":0.5},"capabilityConfig":)" +
            document + "}]}]}}");
    return Curl("/workspace/model-config",
                {"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary", "@" + body});
  };
  // Asks the server each time, since a successful save moves the revision on.
  auto revision = [&] {
    return Data(Curl("/workspace/model-config"))["revision"].to_number<int64_t>();
  };
  auto op = [&](const std::string& name, const std::string& params) {
    return OwnerCurl("/ops/" + name,
                     {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                      "@" + WriteClientFile("op.json", R"({"params":)" + params + "}")});
  };
  // The image models the agents' catalogue lists for channel c1.
  auto listed = [&]() -> std::vector<json::object> {
    auto catalog = op("model.catalog", R"({"capability":"image"})");
    EXPECT_EQ(catalog.status, 200) << catalog.body;
    std::vector<json::object> models;
    // The operation's answer may lie under "result" or directly in data. Taking either keeps the
    // helper working in both cases.
    json::object data = Data(catalog);
    const json::value* result = data.if_contains("result");
    const json::object& answer =
        result != nullptr && result->is_object() ? result->as_object() : data;
    const json::value* channels = answer.if_contains("channels");
    // A missing list counts as no models, so the size checks of the callers fail with a clear
    // message and nothing throws.
    if (channels == nullptr || !channels->is_array()) return models;
    for (const json::value& c : channels->as_array()) {
      if (c.at("id") != "c1") continue;
      for (const json::value& m : c.at("models").as_array()) models.push_back(m.as_object());
    }
    return models;
  };

  // A valid complete document first: the channel is listed with its model.
  const std::string complete = WriteJson(modelcatalog::ModelCapabilityConfigToJson(
      modelcatalog::DefaultModelCapabilityConfigForModel("openai-image", "img")));
  auto first = put(revision(), complete);
  ASSERT_EQ(first.status, 200) << first.body;
  // Establishes that the channel is listed to begin with. Otherwise the later checks that it is
  // still listed would have nothing to compare with.
  ASSERT_EQ(listed().size(), 1u);
  const int64_t saved_revision = revision();
  // The stored bytes are kept, so a refused save can be shown to have left the file untouched, not
  // merely with an equivalent content.
  const auto stored_before = ReadFile(fs::path(data_) / "local-model-config.json");
  ASSERT_TRUE(stored_before);

  struct Refused {
    const char* document;
    const char* field;    // below channels.0.modelProfiles.0
    const char* message;  // the capability route's own words
  };
  // The values lie on both sides of the permitted range: 0 and -3 below, 101 above. A number
  // written as text is refused at the same field and is not converted; the last case has a good
  // count but an unsupported version.
  const Refused refused[] = {
      {R"({"version":1,"image":{"maxOutputs":0}})", "capabilityConfig.image.maxOutputs",
       "单次图片数量必须在 1-100 之间"},
      {R"({"version":1,"image":{"maxOutputs":101}})", "capabilityConfig.image.maxOutputs",
       "单次图片数量必须在 1-100 之间"},
      {R"({"version":1,"image":{"maxOutputs":-3}})", "capabilityConfig.image.maxOutputs",
       "单次图片数量必须在 1-100 之间"},
      {R"({"version":1,"image":{"maxOutputs":"2"}})", "capabilityConfig.image.maxOutputs",
       "单次图片数量必须在 1-100 之间"},
      {R"({"version":9,"image":{"maxOutputs":2}})", "capabilityConfig.version",
       "能力配置版本仅支持 1"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.document);
    // Sends the current revision, so the refusal cannot be a conflict and must come from the
    // document.
    auto answer = put(saved_revision, c.document);
    EXPECT_EQ(answer.status, 400) << answer.body;
    auto parsed = ParseJsonObject(answer.body);
    ASSERT_TRUE(parsed) << answer.body;
    EXPECT_EQ((*parsed)["reason"], "invalid_argument") << answer.body;
    // The message first names the channel and the model, then gives the capability check's own
    // words. With many channels the user could not find the place from the words alone.
    EXPECT_EQ((*parsed)["msg"], json::value(std::string("渠道“Mine”的模型 img：") + c.message))
        << answer.body;
    ASSERT_TRUE((*parsed)["details"].is_object()) << answer.body;
    // Indexes count from 0, so "channels.0.modelProfiles.0" is the first profile of the first
    // channel. The page can use this path to point at the field.
    EXPECT_EQ((*parsed)["details"].at("field"),
              json::value(std::string("channels.0.modelProfiles.0.") + c.field));
    // Nothing was written, and the channel is still listed.
    EXPECT_EQ(revision(), saved_revision);
    // An unreadable file becomes an empty text and so differs from the bytes kept earlier.
    EXPECT_EQ(ReadFile(fs::path(data_) / "local-model-config.json").value_or(""), *stored_before);
    EXPECT_EQ(listed().size(), 1u);
  }

  // A valid partial document is saved, completed as the capability route
  // completes it: the channel keeps its model, with the count the user set,
  // and the model keeps its price.
  auto partial = put(saved_revision, R"({"version":1,"image":{"maxOutputs":2}})");
  ASSERT_EQ(partial.status, 200) << partial.body;
  EXPECT_GT(revision(), saved_revision);
  const std::vector<json::object> models = listed();
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].at("modelKey"), "img");
  const json::object& image = models[0].at("capabilityConfig").at("image").as_object();
  // The count of 2 is the user's, while the size values on the next line were not in the document
  // sent and were filled in by the server.
  EXPECT_EQ(image.at("maxOutputs"), 2);
  EXPECT_TRUE(image.at("size").at("values").is_array());
  auto shown = Curl("/workspace/model-config");
  json::value profile;
  json::object shown_data = Data(shown);
  // Finds the channel by its id and not by position, since the stored document may hold others as
  // well.
  for (const json::value& c : shown_data["config"].at("channels").as_array()) {
    if (c.at("id") == "c1") profile = c.at("modelProfiles").at(0);
  }
  ASSERT_TRUE(profile.is_object()) << shown.body;
  EXPECT_EQ(profile.at("capabilityConfig").at("image").at("maxOutputs"), 2) << shown.body;
  EXPECT_EQ(profile.at("capabilityConfig").at("image").at("size").at("parameter"), "size")
      << shown.body;
  auto estimate =
      op("generation.estimate", R"({"targets":[{"modelKey":"c1::img","kind":"image"}]})");
  // The estimate names the model as channel and model joined by "::". An answer without the "model
  // not found" text shows that the channel and its profile survived the completion.
  ASSERT_EQ(estimate.status, 200) << estimate.body;
  EXPECT_EQ(estimate.body.find("找不到这个模型"), std::string::npos) << estimate.body;
}

TEST_F(ContentRuntimeTest, ChannelRelayAndDiagnosticsRoutesReachTheirServices) {
  // Sends JSON from a file; the extra arguments let the relay test add its own headers.
  auto post = [&](const std::string& path, const std::string& json,
                  std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-H", "Content-Type: application/json", "--data-binary",
                                     "@" + WriteClientFile("body.json", json)};
    args.insert(args.end(), extra.begin(), extra.end());
    return Curl(path, args);
  };
  // Returns an empty text when the answer has no reason, so a comparison fails in the ordinary
  // way.
  auto reason = [](const testing::CurlAnswer& a) {
    auto parsed = ParseJsonObject(a.body);
    if (!parsed || !parsed->contains("reason")) return std::string();
    return std::string((*parsed)["reason"].as_string());
  };

  // The addresses are worked out from the base address alone: "/v1" is kept and "/models" or
  // "/chat/completions" is added.
  auto urls =
      post("/ai/request-urls", R"({"baseUrl":"https://api.example.com/v1","apiFormat":"openai",)"
                               R"("protocols":["chat-completion"]})");
  ASSERT_EQ(urls.status, 200) << urls.body;
  EXPECT_EQ(Data(urls)["catalog"], "https://api.example.com/v1/models") << urls.body;
  EXPECT_EQ(Data(urls)["text"].as_object()["chat-completion"],
            "https://api.example.com/v1/chat/completions")
      << urls.body;

  // The model list and the relay go out through the transport to a
  // channel on this machine.
  testing::FakeHttpServer upstream;
  // The list is out of order and names m-b twice. The answer below has two entries, m-a and m-b,
  // so the service sorts them and drops repeats.
  upstream.Handle("/v1/models", [](const testing::FakeRequest&) {
    testing::FakeResponse r =
        testing::FakeResponse::Text(200, R"({"data":[{"id":"m-b"},{"id":"m-a"},{"id":"m-b"}]})");
    r.headers = {{"Content-Type", "application/json"}};
    return r;
  });
  // Sends the caller's key back in the answer: substr(7) cuts off "Bearer " and leaves the key.
  // This imitates a provider that quotes the credential.
  upstream.Handle("/v1/chat/completions", [](const testing::FakeRequest& req) {
    testing::FakeResponse r = testing::FakeResponse::Text(
        200, R"({"echo":")" + req.Header("Authorization").substr(7) + R"("})");
    r.headers = {{"Content-Type", "application/json"}};
    return r;
  });
  auto models = post("/ai/models", R"({"baseUrl":")" + upstream.URL("/v1") +
                                       R"(","apiKey":"sk-list-1","apiFormat":"openai"})");
  ASSERT_EQ(models.status, 200) << models.body;
  json::array listed = Data(models)["models"].as_array();
  ASSERT_EQ(listed.size(), 2u) << models.body;
  EXPECT_EQ(listed[0].as_object()["id"], "m-a");
  EXPECT_EQ(listed[1].as_object()["id"], "m-b");
  // The key given in the request body reaches the channel as a bearer header.
  EXPECT_EQ(upstream.Requests().back().Header("Authorization"), "Bearer sk-list-1");

  auto relayed = post("/ai/custom", R"({"model":"m"})",
                      {"-H", "X-Doride-Upstream-URL: " + upstream.URL("/v1/chat/completions"), "-H",
                       "Authorization: Bearer sk-relay-secret-77"});
  ASSERT_EQ(relayed.status, 200) << relayed.body;
  // The provider returned the key in plain text, and the relay replaced it on the way back. Both
  // halves are checked: the key is gone and the marker is there.
  EXPECT_EQ(relayed.body.find("sk-relay-secret-77"), std::string::npos) << relayed.body;
  EXPECT_NE(relayed.body.find("[REDACTED]"), std::string::npos) << relayed.body;

  auto checked = post("/workspace/model-config/capability",
                      R"({"capability":"image","type":"image","model":"gpt-image-1"})");
  ASSERT_EQ(checked.status, 200) << checked.body;
  json::object normalised = Data(checked);
  EXPECT_EQ(normalised["version"], 1) << checked.body;
  // The normalised image section is given twice, at the top and inside capabilityConfig, and the
  // two must be equal.
  EXPECT_EQ(normalised["image"], normalised["capabilityConfig"].as_object()["image"]);
  auto bad_draft = post("/workspace/model-config/capability", R"({"capability":7})");
  EXPECT_EQ(bad_draft.status, 400) << bad_draft.body;

  auto environment = post("/diagnostics/environment", R"({"repair":false})");
  ASSERT_EQ(environment.status, 200) << environment.body;
  EXPECT_FALSE(Data(environment)["checks"].as_array().empty()) << environment.body;
  // The page's request reaches the bundle service: a preview of what an
  // export would hold, the archive itself, and a body of the wrong shape
  // refused as the caller's.
  auto preview = post("/diagnostics/preview",
                      R"({"from":"","to":"","description":"卡住","runtime":{"browser":"x"}})");
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(Data(preview)["clientEventLimit"], 500) << preview.body;
  EXPECT_TRUE(Data(preview)["collectors"].is_object()) << preview.body;
  auto bundle = post("/diagnostics/export", R"({"description":"卡住"})");
  // Prints at most 200 bytes on failure, since a success that is misjudged would be a whole
  // archive.
  ASSERT_EQ(bundle.status, 200) << bundle.body.substr(0, 200);
  // A ZIP file begins with the four bytes of its first local file header. The length is given to
  // the string explicitly and matches them.
  EXPECT_EQ(bundle.body.substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_EQ(bundle.Header("content-type"), "application/zip");
  EXPECT_NE(bundle.Header("content-disposition").find(".zip\""), std::string::npos)
      << bundle.Header("content-disposition");
  for (const char* path : {"/diagnostics/preview", "/diagnostics/export"}) {
    auto bad = post(path, R"({"from":3})");
    EXPECT_EQ(bad.status, 400) << path << " " << bad.body;
    EXPECT_EQ(reason(bad), "invalid_argument") << path << " " << bad.body;
  }
}

// A transcode is claimed by writing "processing" into the row. If the process ends in between,
// nobody finishes the work, so the next start has to clear the claim or the video would keep it
// forever.
TEST_F(ContentRuntimeTest, StartResetsPlaybackTranscodesAnEarlierProcessLeftClaimed) {
  std::string file = WriteClientFile("long.mp4", Pattern(500));
  auto up = Curl("/resources", {"-F", "file=@" + file + ";type=video/mp4", "-F", "kind=video"});
  ASSERT_EQ(up.status, 200) << up.body;
  std::string id(Data(up)["resource"].as_object()["id"].as_string());
  // The runtime is closed and dropped first; the claim is then written by hand as an interrupted
  // process would have left it.
  ASSERT_TRUE(rt_->Close(Context::Background()));
  rt_.reset();
  // Reads the row through a fresh connection, so it can be used before, during and after the
  // second runtime.
  auto status = [&] {
    auto db = database::Open("", "", data_, nullptr);
    EXPECT_TRUE(db) << db.error().Text();
    auto value = (*db)->QueryValue("SELECT playback_status FROM resources WHERE id = ?", {id});
    EXPECT_TRUE(value && *value);
    return value && *value ? (**value).AsText() : std::string();
  };
  {
    auto db = database::Open("", "", data_, nullptr);
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        (*db)->Exec("UPDATE resources SET playback_status = 'processing' WHERE id = ?", {id}));
  }
  ASSERT_EQ(status(), "processing");

  Config cfg = Desktop();
  cfg.profile = kProfileServer;
  cfg.listen_addr = "127.0.0.1:0";
  auto again = DesktopRuntime::Open(cfg);
  ASSERT_TRUE(again) << again.error().Text();
  // Opening alone leaves the claim; the start-up work of Start resets it,
  // and Close returns only after that work is done.
  EXPECT_EQ(status(), "processing");
  ASSERT_TRUE((*again)->Start());
  ASSERT_TRUE((*again)->Close(Context::Background()));
  // The claim is replaced by an empty status, neither ready nor failed.
  EXPECT_EQ(status(), "");  // no copy: the next request may start one
}

// Task admission in the running program, through the application's own
// ports: a repeat is the same task, a changed request under the same
// client operation is refused, and no refusal stores anything.
TEST_F(ContentRuntimeTest, TaskCreationIsIdempotentAndRefusalsStoreNothing) {
  // The canvas c1 is stored first, because the tasks below name it as their project.
  auto canvas = Curl("/zadavu-projects/c1",
                     {"-X", "PUT", "-H", "Content-Type: application/json", "--data",
                      R"({"project":{"id":"c1","revision":0,"title":"镜头","nodes":[]}})"});
  ASSERT_EQ(canvas.status, 200) << canvas.body;
  // The seed 9007199254740993 is 2^53 + 1, which a double cannot hold: it would become
  // 9007199254740992. Finding it unchanged in the database shows that the number did not pass
  // through floating point.
  auto body = [](std::string_view prompt, std::string_view operation, std::string_view references) {
    return std::string(R"({"projectId":"c1","type":"zadavu_image","prompt":")") +
           std::string(prompt) +
           R"(","input":{"mode":"image","seed":9007199254740993,)"
           R"("config":{"baseUrl":"http://127.0.0.1:9/v1","apiKey":"sk-canvas","apiFormat":"openai",)"
           R"("model":"gpt-image-1"},"referenceImages":[)" +
           std::string(references) + R"(],"metadata":{"nodeId":"n1","clientOperationId":")" +
           std::string(operation) + R"("}}})";
  };
  auto post = [&](const std::string& json) {
    return OwnerCurl("/tasks", {"-H", "Content-Type: application/json", "--data-binary",
                                "@" + WriteClientFile("task.json", json)});
  };
  // Counts the rows themselves, so a task that was stored despite a refusal cannot go unnoticed. A
  // failed query gives -1, which differs from the expected 1.
  auto stored = [&]() -> int64_t {
    auto db = database::Open("", "", data_, nullptr);
    EXPECT_TRUE(db) << db.error().Text();
    if (!db) return -1;
    auto n = (*db)->QueryValue("SELECT COUNT(*) FROM tasks", {});
    return n && *n ? (*n)->AsInt() : -1;
  };

  auto first = post(body("a red fox", "canvas-op-0001", ""));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id(Data(first)["id"].as_string());
  {
    auto db = database::Open("", "", data_, nullptr);
    ASSERT_TRUE(db);
    auto input = (*db)->QueryValue("SELECT input_json FROM tasks WHERE id = ?", {id});
    ASSERT_TRUE(input && *input);
    const std::string text = (*input)->AsText();
    EXPECT_NE(text.find(R"("seed":9007199254740993)"), std::string::npos) << text;
    // The key was part of the request, so the stored input must hold it in sealed form or not at
    // all.
    EXPECT_EQ(text.find("sk-canvas"), std::string::npos) << "the key is stored sealed";
  }
  auto again = post(body("a red fox", "canvas-op-0001", ""));
  ASSERT_EQ(again.status, 200) << again.body;
  // A client that repeats a request after a lost answer gets the first task's id back and no
  // second task.
  EXPECT_EQ(Data(again)["id"], json::value(id));

  struct Refusal {
    const char* name;
    std::string json;
    int status;
    const char* reason;
    const char* message;
  };
  // The first row reuses the operation id with another prompt. The inline picture uses a new id,
  // so it cannot be taken for such a conflict. A null message means the wording is left unchecked.
  const Refusal refusals[] = {
      {"changed prompt", body("a blue fox", "canvas-op-0001", ""), 409, "conflict",
       "同一生成确认已用于不同内容，没有新建任务"},
      {"bad operation id", body("a red fox", "abc1234", ""), 400, "invalid_argument",
       "clientOperationId 格式无效"},
      {"inline reference",
       body("a red fox", "canvas-op-0002",
            R"({"type":"image","dataUrl":"data:image/png;base64,iVBORw0K"})"),
       400, "invalid_argument", "任务输入不能包含内嵌媒体，请先上传到资源存储"},
      {"empty body", "", 400, "invalid_argument", nullptr},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    auto answer = post(r.json);
    EXPECT_EQ(answer.status, r.status) << answer.body;
    auto envelope = ParseJsonObject(answer.body);
    ASSERT_TRUE(envelope) << answer.body;
    EXPECT_EQ((*envelope)["reason"], r.reason) << answer.body;
    if (r.message != nullptr) {
      EXPECT_EQ((*envelope)["msg"], r.message) << answer.body;
    }
  }
  // One accepted task, one repeat and four refusals leave one row.
  EXPECT_EQ(stored(), 1);
}

}  // namespace
}  // namespace zolvex::bootstrap

namespace zolvex::bootstrap {
namespace {

// Covers the saves that go out of the workspace in their refusing cases: an unknown resource, a
// folder as destination, a missing plug-in and a closed runtime. The destination file must not
// exist after any of them.
TEST_F(RuntimeTest, SavesOutsideTheWorkspaceReachTheWorkspacesResources) {
  auto rt = OpenDesktop();
  ASSERT_TRUE(rt);
  const std::string dest = (tmp_ / "saved.png").string();
  // The runtime was opened but not started, and the call already gets as far as looking for the
  // resource.
  auto unknown = rt->CopyOwnedResourceTo("res-unknown", dest);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "没有可导出的本机文件");
  auto archive = rt->WriteOwnedArchiveTo(Context::Background(),
                                         {{.name = "a.png", .resource_id = "res-unknown"}}, dest);
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().Text(), "没有可导出的本机文件");

  // The destination is an existing folder, and that is reported ahead of the plug-in check met
  // below.
  auto eagle_folder = rt->CopyEagleItemTo("http://127.0.0.1:41595", "item", tmp_.path().string());
  ASSERT_FALSE(eagle_folder);
  EXPECT_EQ(eagle_folder.error().Text(), "保存位置不能是文件夹");
  // No Eagle connector plug-in is installed in a fresh workspace, so the
  // save stops at the plug-in check before Eagle is asked.
  auto eagle = rt->CopyEagleItemTo("http://127.0.0.1:41595", "item", dest);
  ASSERT_FALSE(eagle);
  // Excludes the general "not built" error, so the refusal comes from a real look for the plug-in.
  EXPECT_FALSE(eagle.error().Is(kErrNotBuilt));
  EXPECT_EQ(eagle.error().Text(), "插件 \"zolvex-plugin-eagle-asset-connector\" 不存在");
  EXPECT_FALSE(fs::exists(dest));

  ASSERT_TRUE(rt->Close(Context::Background()));
  auto closed = rt->CopyOwnedResourceTo("res-unknown", dest);
  ASSERT_FALSE(closed);
  // After the close the same call gives another reason: the back end is not available, not that
  // the file is missing.
  EXPECT_EQ(closed.error().Text(), "本地后端尚未就绪");
  EXPECT_FALSE(fs::exists(dest));
}

}  // namespace
}  // namespace zolvex::bootstrap

namespace zolvex::bootstrap {
namespace {

// The stored file of an uploaded resource, found under the data folder by
// its bytes (the store names it, not the test).
fs::path StoredFileWith(const fs::path& data_dir, const std::string& bytes) {
  for (const auto& e : fs::recursive_directory_iterator(data_dir)) {
    // Comparing the sizes first avoids reading files that cannot match, such as the database.
    if (!e.is_regular_file() || e.file_size() != bytes.size()) continue;
    auto text = ReadFile(e.path());
    if (text && *text == bytes) return e.path();
  }
  // An empty path stands for "not found", and the caller has to check for it.
  return {};
}

// Counts the temporary files that saving uses, by the start of their names. It looks at this
// folder alone and not below it.
int SaveTempsIn(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".zolvex-save-")) ++n;
  }
  return n;
}

// Saves one resource by replacing, by exclusive creation and in an archive, then tries to write
// over its own source. After the refusals the source must be whole and no temporary file left
// behind.
TEST_F(ContentRuntimeTest, AnUploadedResourceIsSavedOutsideTheWorkspaceByteForByte) {
  const std::string data = Pattern(200000);
  std::string file = WriteClientFile("upload.png", data);
  auto up = Curl("/resources", {"-F", "file=@" + file + ";type=image/png", "-F", "kind=image"});
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string id(Data(up)["resource"].as_object()["id"].as_string());
  const fs::path out = tmp_ / "saved";
  fs::create_directories(out);

  // Atomic replace over a file the user chose.
  ASSERT_TRUE(WriteFileAtomic(out / "chosen.png", "old"));
  ASSERT_TRUE(rt_->CopyOwnedResourceTo(id, (out / "chosen.png").string()));
  // The old content is shorter than the new one and is gone completely.
  EXPECT_EQ(*ReadFile(out / "chosen.png"), data);

  // Exclusive publish: a second one onto the same name is the system's
  // EEXIST, and the first copy stays.
  ASSERT_TRUE(rt_->CopyOwnedResourceExclusive(id, (out / "batch.png").string()));
  auto again = rt_->CopyOwnedResourceExclusive(id, (out / "batch.png").string());
  ASSERT_FALSE(again);
  // The system's error number is kept, so a caller saving a batch can recognise a taken name and
  // choose another.
  EXPECT_TRUE(again.error().HasErrno(EEXIST)) << again.error().Text();
  EXPECT_EQ(*ReadFile(out / "batch.png"), data);

  // A stored archive holds the bytes verbatim.
  ASSERT_TRUE(rt_->WriteOwnedArchiveTo(
      Context::Background(),
      {{.name = "shots/a.png", .resource_id = id}, {.name = "notes.txt", .data = "第一场"}},
      (out / "bundle.zip").string()));
  const std::string zip = *ReadFile(out / "bundle.zip");
  // The 200000 bytes are found in one piece, so the archive holds them uncompressed.
  EXPECT_NE(zip.find(data), std::string::npos);
  EXPECT_NE(zip.find("shots/a.png"), std::string::npos);

  // The stored file itself, and a hard link to it, are never written over.
  const fs::path stored = StoredFileWith(data_, data);
  ASSERT_FALSE(stored.empty());
  // The link is a second name for the same file, so comparing paths would not reveal that the
  // destination is the source.
  fs::create_hard_link(stored, out / "linked.png");
  for (const fs::path& dest : {stored, out / "linked.png"}) {
    auto st = rt_->CopyOwnedResourceTo(id, dest.string());
    ASSERT_FALSE(st) << dest;
    EXPECT_EQ(st.error().Text(), "不能覆盖正在导出的原文件");
    // Read again after each attempt, as a refusal that came too late would already have damaged
    // the stored file.
    EXPECT_EQ(*ReadFile(stored), data);
  }
  EXPECT_EQ(Curl("/resources/" + id + "/file").body, data);
  EXPECT_EQ(SaveTempsIn(out), 0);
  // The second folder matters because a save onto the stored file would have put its temporary
  // file there.
  EXPECT_EQ(SaveTempsIn(stored.parent_path()), 0);
}

// A depth capture a previous run left queued or running is paused at the
// next desktop opening; the depth capture service is reached while the
// workspace is open and refused once it closed.
TEST_F(RuntimeTest, DesktopOpeningPausesLeftDepthCapturesAndServesTheDepthService) {
  {
    auto db = database::Open("", "", data_, nullptr);
    ASSERT_TRUE(db) << db.error().Text();
    repository::Repository repo = repository::Repository::New(db->get());
    // The first two rows stand for work a previous run did not finish. The third is already done
    // and must come through unchanged.
    for (const char* status : {"queued", "running", "succeeded"}) {
      model::Task t;
      t.id = std::string("depth-") + status;
      t.user_id = "u1";
      t.type = "depth_capture";
      t.status = status;
      ASSERT_TRUE(repository::Create(repo, t));
    }
    // The test's connection is closed before the runtime opens the same database.
    ASSERT_TRUE((*db)->Close());
  }
  auto rt = OpenDesktop();
  ASSERT_TRUE(rt);
  // Reached without Start, so the service is there as soon as the workspace is open.
  auto depth = rt->DepthComponents();
  ASSERT_TRUE(depth) << depth.error().Text();
  EXPECT_NE(depth->get(), nullptr);
  ASSERT_TRUE(rt->Close(Context::Background()));
  auto closed = rt->DepthComponents();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "本地后端尚未就绪");
  // The runtime is gone before the rows are read through a new connection, so the values are those
  // stored on disk.
  rt.reset();

  auto db = database::Open("", "", data_, nullptr);
  ASSERT_TRUE(db);
  repository::Repository repo = repository::Repository::New(db->get());
  for (const char* status : {"queued", "running"}) {
    auto row = repository::LoadTaskByID(repo, std::string("depth-") + status);
    ASSERT_TRUE(row);
    // Paused is not a status of its own: the row says "failed", and the stage and the error text
    // tell the user that it can be continued by a retry.
    EXPECT_EQ(row->status, "failed") << status;
    EXPECT_EQ(row->stage, "已暂停，等待手动继续");
    EXPECT_EQ(row->error, "应用已重新启动，深度捕捉已暂停。请确认组件已安装，再点击重试继续。");
  }
  auto kept = repository::LoadTaskByID(repo, "depth-succeeded");
  ASSERT_TRUE(kept);
  // Finished work is not touched by the pause at the opening.
  EXPECT_EQ(kept->status, "succeeded");
}

}  // namespace
}  // namespace zolvex::bootstrap
