/*
 * Drives the connection routes through an in-process router, with temporary folders, fake codex
 * and claude programs and an in-memory client registry plugged in through AgentIntegrationOptions.
 * A typical test puts a fake tool in bin_, calls a route, then compares the places that have to
 * agree: the registry rows, the token and record files under data_/agent-clients, and the runs the
 * fake tool recorded. A derived fixture leaves the data folder and registry unset, so both come
 * from the request's workspace and the real registry file is used. Two plain tests cover the
 * registry adapter and the path of the command-line program.
 */
#include "app/handler/agent_integration_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "agents/agentops/client_registry.h"
#include "agents/ops/error.h"
#include "app/handler/request_context.h"
#include "base/kernel/json.h"
#include "base/testing/fake_agent_tool.h"
#include "base/testing/temp_dir.h"
#include "system/http/in_process.h"
#include "system/http/router.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace ac = agentconnect;

// A file that can't be opened reads as an empty string, so comparing the result with a non-empty
// text also proves that the file exists.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An in-memory stand-in for the client registry with the operation errors
// the real one answers.
class MemoryRegistry : public IntegrationClientRegistry {
 public:
  // The token is kept in plain form so that a test can compare it with the token file. Revoked
  // rows stay in the list, which keeps indexes stable: rows[0] is the first registration even
  // after a reconnect.
  struct Row {
    ac::ClientEntry entry;
    std::string token;
    bool revoked = false;
  };
  Result<std::vector<ac::ClientEntry>> ListLive() override {
    std::lock_guard lock(mu);
    // The unreadable switch fails only the listing; Revoke and RegisterClientOrigin go on working.
    if (unreadable) return Fail(ops::MakeError(ops::kInternal, "operation_failed", "bad file"));
    std::vector<ac::ClientEntry> out;
    for (const Row& r : rows) {
      if (!r.revoked) out.push_back(r.entry);
    }
    return out;
  }
  Status Revoke(std::string_view id) override {
    std::lock_guard lock(mu);
    for (Row& r : rows) {
      // An id that was already revoked does not match here, so a second revocation falls through
      // to the same error as an unknown id. That error carries both the operation error and
      // kErrClientNotFound, as the interface demands.
      if (r.entry.id == id && !r.revoked) {
        r.revoked = true;
        return Ok();
      }
    }
    return Fail(Error::WithIdentity(
        ops::MakeError(ops::kNotFound, "client_not_found", "没有这个客户端登记"),
        ac::kErrClientNotFound));
  }
  Result<std::pair<ac::ClientEntry, std::string>> RegisterClientOrigin(
      std::string_view kind, std::string_view, std::string_view origin, std::string_view mode,
      std::string_view approval) override {
    std::lock_guard lock(mu);
    // Checked on each registration, so a connect that asked for another mode or approval would
    // fail the test that made it.
    EXPECT_EQ(mode, "read-write");
    EXPECT_EQ(approval, "caller");
    char id[32], token[40];
    // Ids and tokens derive from the row count, and rows are not removed, so they don't repeat.
    // The first registration gets client-00000000000000a0 and a token of 28 zeros followed by
    // beef; the second ends in a1 and bef0.
    std::snprintf(id, sizeof id, "client-%016x", static_cast<unsigned>(rows.size() + 0xa0));
    std::snprintf(token, sizeof token, "%032x", static_cast<unsigned>(rows.size() + 0xbeef));
    rows.push_back({{id, std::string(kind), std::string(origin)}, token});
    return std::make_pair(rows.back().entry, std::string(token));
  }
  // Counts the rows that are not revoked and ignores the unreadable switch, unlike ListLive.
  size_t Live() {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const Row& r : rows) n += r.revoked ? 0 : 1;
    return n;
  }
  // Guards rows and unreadable inside the methods, because requests may come from two threads.
  // Tests touch both members without it, which is sound only while no request is running.
  std::mutex mu;
  std::vector<Row> rows;
  bool unreadable = false;
};

class AgentIntegrationRoutesTest : public ::testing::Test {
 protected:
  // Builds the folders first, then the options, and registers the routes last, since the options
  // are moved into the registration.
  void SetUp() override {
    home_ = tmp_ / "home";
    data_ = tmp_ / "data";
    bin_ = tmp_ / "bin";
    program_ = tmp_ / "app/cli/zolvex";
    fs::create_directories(home_);
    fs::create_directories(data_);
    fs::create_directories(bin_);
    fs::create_directories(program_.parent_path());
    // The file needs some content: an empty one would count as unusable in the cli_program option
    // below.
    std::ofstream(program_) << "#!/bin/sh\n";
    AgentIntegrationOptions o;
    if (workspace_registry_) {
      // The data folder and the registry come from the request's workspace.
      router_.Use(WorkspaceMiddleware({"ws-1", data_.string()}));
    } else {
      o.data_dir = [this] { return data_.string(); };
      o.registry = registry_;
    }
    // Trust is reduced to one header that Call sends, so a request built without it shows what the
    // guard answers.
    o.desktop_trust = [](const http::Request& r) { return r.Header("X-Test-Desktop") == "1"; };
    // Looks at the disk when it is called, so a test can remove program_ halfway and see the
    // refusal. The exists check comes first because file_size throws on a missing file.
    o.cli_program = [this] {
      return CLIProgram{program_.string(), fs::exists(program_) && fs::file_size(program_) > 0};
    };
    // Starts from the production manager and redirects its home, tool folders, time limit and
    // environment to the fixture.
    o.new_manager = [this](std::string_view dir) {
      ac::Manager m = ac::NewDefault(dir);
      m.home = home_.string();
      m.cli_dirs = std::vector<std::string>{};
      m.command_timeout = std::chrono::seconds(20);
      // bin_ stands before the system folders on PATH, so a fake tool is found ahead of an
      // installed one of the same name.
      std::vector<std::string> env = {"PATH=" + bin_.string() + ":/usr/bin:/bin",
                                      "HOME=" + home_.string(), "ZOLVEX_AGENT_API_KEY=sk"};
      // The list is captured by copy because env ends with this call while the manager is returned
      // and used later.
      m.environ = [env] { return env; };
      return m;
    };
    RegisterAgentIntegrationRoutes(router_.NewGroup("/api"), std::move(o));
  }

  // Sends the request with a local Host and the trust header. A test that needs other headers has
  // to build its own request.
  http::InProcessResponse Call(std::string method, std::string target, std::string body = "") {
    http::InProcessRequest in;
    in.method = std::move(method);
    in.target = std::move(target);
    in.body = std::move(body);
    in.headers = {{"Host", "127.0.0.1"}, {"X-Test-Desktop", "1"}};
    return http::CallInProcess(router_, in);
  }
  // The kind is pasted into the JSON text without escaping, so it must not hold quotes or
  // backslashes; spaces and capitals are fine.
  http::InProcessResponse Connect(std::string_view kind) {
    return Call("POST", "/api/agent-clients/integrations",
                std::string(R"({"kind":")") + std::string(kind) + R"("})");
  }
  // A body that doesn't parse records a failure and gives an empty object, on which the caller's
  // at() then throws and ends the test.
  bj::object Data(const http::InProcessResponse& res) {
    auto parsed = ParseJsonObject(res.body);
    EXPECT_TRUE(parsed) << res.body;
    return parsed ? parsed->at("data").as_object() : bj::object();
  }
  // Gives nullopt both when the record file is missing or broken and when it has no entry for the
  // kind, so a false result does not tell the two apart.
  std::optional<bj::object> Record(std::string_view kind) {
    auto parsed = ParseJsonObject(ReadAll(data_ / "agent-clients/integrations.json"));
    if (!parsed) return std::nullopt;
    const bj::value* r = parsed->at("integrations").as_object().if_contains(kind);
    if (r == nullptr) return std::nullopt;
    return r->as_object();
  }
  // Throws when the key is missing or its value is not a string, which fails the test at that
  // point.
  std::string Str(const bj::object& o, std::string_view key) {
    return std::string(o.at(key).as_string());
  }

  // Read by SetUp, so a derived fixture has to set it in its constructor; setting it in the test
  // body would come too late.
  bool workspace_registry_ = false;
  testing::TempDir tmp_;
  fs::path home_, data_, bin_, program_;
  std::shared_ptr<MemoryRegistry> registry_ = std::make_shared<MemoryRegistry>();
  http::Router router_;
};

// Follows one connection through every place it leaves a trace, then connects again and checks
// that the old client's traces are gone.
TEST_F(AgentIntegrationRoutesTest, ConnectingCodexRegistersTheToolAndAgainReplacesTheClient) {
  testing::FakeAgentTool codex(bin_, "codex");
  auto res = Connect("codex");
  ASSERT_EQ(res.status, 200) << res.body;
  const bj::object view = Data(res).at("integration").as_object();
  EXPECT_EQ(view.at("kind"), "codex");
  EXPECT_EQ(view.at("name"), "Codex");
  EXPECT_EQ(view.at("detected"), true);
  EXPECT_EQ(view.at("connected"), true);
  EXPECT_EQ(view.at("skillInstalled"), true);
  EXPECT_EQ(view.at("needsRetry"), false);

  ASSERT_EQ(registry_->rows.size(), 1u);
  const auto& first = registry_->rows[0];
  EXPECT_EQ(first.entry.origin, "one-click:codex");
  // The file name joins the kind and the client id, here codex-client-00000000000000a0.token. A
  // new client therefore gets a new file and does not overwrite the one still in use.
  const std::string token_file =
      (data_ / ("agent-clients/codex-" + first.entry.id + ".token")).string();
  auto runs = codex.Runs();
  // The three runs are remove, add and get, in that order, so index 1 is the add.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1], (std::vector<std::string>{"mcp", "add", "zolvex", "--env",
                                               "ZOLVEX_DATA_DIR=" + data_.string(), "--env",
                                               "ZOLVEX_CLIENT_ID=" + first.entry.id, "--env",
                                               "ZOLVEX_CLIENT_TOKEN_FILE=" + token_file, "--",
                                               program_.string(), "mcp", "serve"}));
  EXPECT_TRUE(first.entry.id.starts_with("client-"));
  // Seven characters for the prefix client- and sixteen hexadecimal digits.
  EXPECT_EQ(first.entry.id.size(), 7u + 16u);
  EXPECT_EQ(ReadAll(token_file), first.token);
  EXPECT_EQ(first.token.size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone,
  // because the file holds the token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(ReadAll(home_ / ".codex/skills/zolvex-canvas/.zolvex-managed")
                  .starts_with("source: zolvex-desktop\n"));
  auto record = Record("codex");
  ASSERT_TRUE(record);
  EXPECT_EQ(Str(*record, "clientId"), first.entry.id);
  EXPECT_EQ(Str(*record, "tokenFile"), token_file);

  // Again: a new client, the first revoked and its token file gone.
  auto again = Connect(" Codex ");
  // The padded and capitalised kind is accepted as codex: the checks below find the replacement
  // under the same kind, not a second connection beside it.
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Data(again).at("integration").at("needsRetry"), false);
  ASSERT_EQ(registry_->rows.size(), 2u);
  EXPECT_TRUE(registry_->rows[0].revoked);
  EXPECT_FALSE(registry_->rows[1].revoked);
  EXPECT_FALSE(fs::exists(token_file));
  // The record has moved to the new client; if it still named the first, it would point at a
  // revoked id and a deleted file.
  EXPECT_EQ(Str(*Record("codex"), "clientId"), registry_->rows[1].entry.id);
}

// Checks that a refused connect leaves no registration behind, and that the tool was not run.
TEST_F(AgentIntegrationRoutesTest, RefusalsBeforeAnythingIsRegistered) {
  struct Case {
    std::string body;
    int status;
    std::string reason;
    std::string msg;
  };
  // The table runs before a fake tool exists, which is why the well-formed codex request ends in
  // 412. A kind of 7 is valid JSON but not a string, so it is refused as a bad body and not as an
  // unknown agent.
  const std::vector<Case> cases = {
      {R"({"kind":" cursor "})", 400, "unsupported_agent", "这里只能接入 Claude Code 或 Codex。"},
      {"", 400, "invalid_request", "请求体无效"},
      {"{", 400, "invalid_request", "请求体无效"},
      {R"({"kind":7})", 400, "invalid_request", "请求体无效"},
      {R"({"kind":"codex"})", 412, "agent_not_found",
       "没有检测到 Codex 的命令行。安装后打开一次，再回到这里接入。"},
  };
  for (const Case& c : cases) {
    auto res = Call("POST", "/api/agent-clients/integrations", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    auto parsed = ParseJsonObject(res.body);
    ASSERT_TRUE(parsed) << res.body;
    // Compares the whole object, so an extra field in the refusal would fail as well. The code in
    // the body repeats the HTTP status.
    EXPECT_EQ(*parsed, (bj::object{{"code", c.status}, {"reason", c.reason}, {"msg", c.msg}}))
        << res.body;
  }
  EXPECT_TRUE(registry_->rows.empty());

  // With the tool present the request gets past the agent_not_found refusal, and the next two
  // conditions can be tried one at a time.
  testing::FakeAgentTool codex(bin_, "codex");
  registry_->unreadable = true;
  auto unreadable = Connect("codex");
  EXPECT_EQ(unreadable.status, 412);
  EXPECT_NE(unreadable.body.find("registry_unreadable"), std::string::npos);
  // Reset before the program is removed, so the next refusal can only come from the missing
  // program.
  registry_->unreadable = false;
  fs::remove(program_);
  auto no_cli = Connect("codex");
  EXPECT_EQ(no_cli.status, 412);
  EXPECT_NE(no_cli.body.find("cli_unavailable"), std::string::npos);
  EXPECT_TRUE(registry_->rows.empty());
  EXPECT_TRUE(codex.Runs().empty());

  // Without the page's trust the guard answers.
  http::InProcessRequest in;
  in.method = "POST";
  in.target = "/api/agent-clients/integrations";
  in.body = R"({"kind":"codex"})";
  in.headers = {{"Host", "127.0.0.1"}};
  // The program is still missing here, yet the answer is 403 and not 412: the guard comes before
  // the checks of the connect itself.
  EXPECT_EQ(http::CallInProcess(router_, in).status, 403);
}

// The reconnect fails late on purpose, when there is something to roll back: its client must go
// while the first client, token file and record stay as they were.
TEST_F(AgentIntegrationRoutesTest, FailedReconnectLeavesTheWorkingConnectionsFilesWhole) {
  testing::FakeAgentTool codex(bin_, "codex");
  ASSERT_EQ(Connect("codex").status, 200);
  const std::string first_id = registry_->rows[0].entry.id;
  const std::string first_file = Str(*Record("codex"), "tokenFile");

  // get is the last of the three runs, so by then the new client is registered and the tool has
  // been through remove and add.
  codex.FailSubcommand("get");
  auto failed = Connect("codex");
  EXPECT_EQ(failed.status, 412);
  EXPECT_EQ(*ParseJsonObject(failed.body),
            (bj::object{{"code", 412},
                        {"reason", "agent_cli_failed"},
                        {"msg", "没能通过 Codex 的命令行完成配置。请确认它已正确安装后重试。"}}));
  // The failed attempt still shows as a second row, registered and then revoked. An attempt
  // refused up front would have left one row.
  ASSERT_EQ(registry_->rows.size(), 2u);
  EXPECT_FALSE(registry_->rows[0].revoked);
  EXPECT_TRUE(registry_->rows[1].revoked);
  // Comparing the content, not just the existence, shows that the first token was not overwritten
  // by the second.
  EXPECT_EQ(ReadAll(first_file), registry_->rows[0].token);
  EXPECT_FALSE(
      fs::exists(data_ / ("agent-clients/codex-" + registry_->rows[1].entry.id + ".token")));
  EXPECT_EQ(Str(*Record("codex"), "clientId"), first_id);
}

// The user's own skill folder of the same name must survive both directions, and its presence must
// not stop the connection.
TEST_F(AgentIntegrationRoutesTest, ForeignClaudeSkillFolderIsLeftAloneThroughConnectAndDisconnect) {
  testing::FakeAgentTool claude(bin_, "claude");
  const fs::path foreign = home_ / ".claude/skills/zolvex-canvas";
  fs::create_directories(foreign);
  // The folder gets a SKILL.md but no .zolvex-managed file, the marker that a connect leaves in a
  // skill folder it installed.
  std::ofstream(foreign / "SKILL.md") << "my own";
  auto res = Connect("claude");
  ASSERT_EQ(res.status, 200) << res.body;
  const bj::object view = Data(res).at("integration").as_object();
  EXPECT_EQ(view.at("connected"), true);
  // A skill that was not installed is reported in the view only; the connect still answers 200 and
  // counts as connected.
  EXPECT_EQ(view.at("skillInstalled"), false);
  EXPECT_EQ(ReadAll(foreign / "SKILL.md"), "my own");

  auto gone = Call("DELETE", "/api/agent-clients/integrations/claude");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(Data(gone).at("integration").at("connected"), false);
  EXPECT_EQ(Data(gone).at("integration").at("needsRetry"), false);
  // With the tool present its entry can be removed, so no warning is given; the next test shows
  // the case where the tool is absent.
  EXPECT_FALSE(Data(gone).contains("warning"));
  EXPECT_EQ(ReadAll(foreign / "SKILL.md"), "my own");
  EXPECT_EQ(registry_->Live(), 0u);
  EXPECT_FALSE(fs::exists(home_ / ".claude.json"));
  EXPECT_FALSE(Record("claude"));
  // The iterator throws on a missing folder, so this loop also needs agent-clients to remain after
  // the disconnect; only the token files in it must be gone.
  for (const auto& e : fs::directory_iterator(data_ / "agent-clients")) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".token")) << e.path();
  }
}

TEST_F(AgentIntegrationRoutesTest, DisconnectWithoutTheToolWarnsAndNeedsRetryFollowsTheFiles) {
  // Nothing was connected and no tool is present, yet the disconnect answers 200: the missing tool
  // becomes a warning in the data, not an error.
  auto never = Call("DELETE", "/api/agent-clients/integrations/codex");
  ASSERT_EQ(never.status, 200) << never.body;
  EXPECT_EQ(Str(Data(never), "warning"),
            "Zolvex 已停止接受 Codex 的访问。Codex 里的 Zolvex 连接没能自动移除，可以在它的 MCP "
            "设置里手动删除。");
  auto bad = Call("DELETE", "/api/agent-clients/integrations/cursor");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("unsupported_agent"), std::string::npos);

  testing::FakeAgentTool codex(bin_, "codex");
  ASSERT_EQ(Connect("codex").status, 200);
  // A separate manager over the same folders, so that the view can be computed directly from the
  // files without a request in between.
  ac::Manager m = ac::NewDefault(data_.string());
  m.home = home_.string();
  // Computes the view afresh on each call, so every change to the files or rows below shows in the
  // next check.
  auto view = [&] {
    return IntegrationView(m, *registry_, "codex", program_.string(), data_.string());
  };
  EXPECT_EQ(view().at("needsRetry"), false);
  const std::string file = Str(*Record("codex"), "tokenFile");
  // Renamed, not deleted, so the same connection can be made whole again. While the file is away
  // the record names a token file that isn't there.
  fs::rename(file, file + ".moved");
  EXPECT_EQ(view().at("needsRetry"), true);
  fs::rename(file + ".moved", file);
  // A second live one-click client of the kind, or an unreadable state.
  (void)registry_->RegisterClientOrigin("codex", "Codex", "one-click:codex", "read-write",
                                        "caller");
  // Two live clients now share the origin one-click:codex and the record knows only one of them,
  // which is the state an unfinished cleanup leaves.
  EXPECT_EQ(view().at("needsRetry"), true);
  registry_->rows.back().revoked = true;
  EXPECT_EQ(view().at("needsRetry"), false);
  std::ofstream(data_ / "agent-clients/integrations.json") << "{oops";
  EXPECT_EQ(view().at("needsRetry"), true);
  auto views = IntegrationViews(m, *registry_, program_.string(), data_.string());
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].at("kind"), "claude");
  // Claude was not connected in this test, but both kinds share one record file, so the broken
  // file marks both views.
  EXPECT_EQ(views[0].at("needsRetry"), true);
  EXPECT_EQ(views[1].at("needsRetry"), true);
  // A record whose client is gone also needs a retry.
  fs::remove(data_ / "agent-clients/integrations.json.bad");
  // Connecting again works after the broken record file, and gives the last check a fresh record
  // to start from.
  ASSERT_EQ(Connect("codex").status, 200);
  // Revokes behind the routes' back: the record and the token file stay, and only the registry
  // says that the client is gone.
  for (auto& r : registry_->rows) r.revoked = true;
  EXPECT_EQ(view().at("connected"), false);
  EXPECT_EQ(view().at("needsRetry"), true);
}

// Without the mutex per kind, the two connects could mix their tool runs or leave two live
// clients.
TEST_F(AgentIntegrationRoutesTest, ConnectsOfOneKindRunOneAfterTheOther) {
  testing::FakeAgentTool codex(bin_, "codex");
  // Sized before the threads start, so each thread writes its own element and the vector is not
  // resized under them.
  std::vector<int> statuses(2);
  std::thread a([&] { statuses[0] = Connect("codex").status; });
  std::thread b([&] { statuses[1] = Connect("codex").status; });
  a.join();
  b.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
  // Both connects succeed, but whichever comes second revokes the client of the first, so one
  // stays live.
  EXPECT_EQ(registry_->Live(), 1u);
  // Three runs each, never interleaved: remove, add, get, remove, add, get.
  auto runs = codex.Runs();
  ASSERT_EQ(runs.size(), 6u);
  for (size_t i = 0; i < runs.size(); ++i) {
    // Position modulo 3 gives the expected step: run 4 has remainder 1 and must be the second
    // connect's add.
    EXPECT_EQ(runs[i][1], (std::vector<std::string>{"remove", "add", "get"})[i % 3]);
  }
  EXPECT_EQ(Str(*Record("codex"), "clientId"), registry_->ListLive()->front().id);
}

// Runs the adapter over a real registry file and uses a second registry object on the same file to
// see what was stored.
TEST(IntegrationClientRegistryTest, AdaptsTheWorkspaceRegistryFile) {
  testing::TempDir tmp;
  const fs::path file = tmp / agentops::kClientRegistryFile;
  const agentops::ClientRegistry direct(file);
  // The registry is passed by value, so the checks through direct rely on both objects going to
  // the file for their data.
  auto registry = NewIntegrationClientRegistry(direct);

  auto made =
      registry->RegisterClientOrigin("codex", "Codex", "one-click:codex", "read-write", "caller");
  ASSERT_TRUE(made) << made.error().Text();
  const auto& [entry, token] = *made;
  EXPECT_TRUE(entry.id.starts_with("client-"));
  EXPECT_EQ(entry.kind, "codex");
  EXPECT_EQ(entry.origin, "one-click:codex");
  auto found = direct.Lookup(entry.id, token);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->label, "Codex");
  EXPECT_EQ(found->approval_mode, "caller");
  // Registered without an origin, as a hand-made client. It must appear in the adapter's listing
  // with an empty origin, beside the one-click client.
  ASSERT_TRUE(direct.RegisterClient("claude", "mine", "read-only", "ask"));

  auto live = registry->ListLive();
  ASSERT_TRUE(live) << live.error().Text();
  ASSERT_EQ(live->size(), 2u);
  EXPECT_EQ((*live)[0].id, entry.id);
  EXPECT_EQ((*live)[1].kind, "claude");
  EXPECT_EQ((*live)[1].origin, "");

  // A bad mode is the registry's own operation error, nothing stored.
  auto bad = registry->RegisterClientOrigin("codex", "Codex", "one-click:codex", "write", "caller");
  ASSERT_FALSE(bad);
  ASSERT_NE(ops::FindOpError(bad.error()), nullptr);
  EXPECT_EQ(ops::FindOpError(bad.error())->reason, "invalid_mode");
  EXPECT_EQ(registry->ListLive()->size(), 2u);

  ASSERT_TRUE(registry->Revoke(entry.id));
  // The token is still the right one, so the failed lookup comes from the revocation alone.
  EXPECT_FALSE(direct.Lookup(entry.id, token));
  auto twice = registry->Revoke(entry.id);
  ASSERT_FALSE(twice);
  // The second revocation has to satisfy both kinds of caller: those that test the identity and
  // those that read the operation error's reason.
  EXPECT_TRUE(twice.error().Is(ac::kErrClientNotFound));
  EXPECT_EQ(ops::FindOpError(twice.error())->reason, "client_not_found");
  auto blank = registry->Revoke(" ");
  ASSERT_FALSE(blank);
  // A blank id is a bad request, not a client that is already gone, so it must not match
  // kErrClientNotFound.
  EXPECT_FALSE(blank.error().Is(ac::kErrClientNotFound));
  EXPECT_EQ(ops::FindOpError(blank.error())->reason, "missing_client_id");

  // An unreadable file is a listing failure, never an empty registry.
  std::ofstream(file, std::ios::trunc) << "{";
  EXPECT_FALSE(registry->ListLive());
}

// The routes over the request's workspace: its agent_clients.json and its
// data folder, as the running program registers them.
class AgentIntegrationWorkspaceTest : public AgentIntegrationRoutesTest {
 protected:
  // The constructor runs before SetUp, which is what makes SetUp choose the workspace middleware.
  AgentIntegrationWorkspaceTest() { workspace_registry_ = true; }
  // Opens the registry anew on each call, so the answer comes from the file. A failed read records
  // a test failure and gives an empty list, so an empty result alone is not proof.
  std::vector<agentops::ClientRegistration> Live() {
    auto live = agentops::ClientRegistry(data_ / agentops::kClientRegistryFile).ListLive();
    EXPECT_TRUE(live) << live.error().Text();
    return live ? *live : std::vector<agentops::ClientRegistration>{};
  }
};

// The same life cycle as with the in-memory registry, this time checked against the files that a
// workspace keeps.
TEST_F(AgentIntegrationWorkspaceTest, ConnectReconnectAndDisconnectKeepTheRegistryFile) {
  testing::FakeAgentTool codex(bin_, "codex");
  auto first = Connect("codex");
  ASSERT_EQ(first.status, 200) << first.body;
  auto live = Live();
  ASSERT_EQ(live.size(), 1u);
  const std::string first_id = live[0].id;
  EXPECT_EQ(live[0].origin, "one-click:codex");
  EXPECT_EQ(live[0].mode, "read-write");
  const fs::path first_token = data_ / ("agent-clients/codex-" + first_id + ".token");
  // The token file's text is the token the registry knows.
  EXPECT_TRUE(agentops::ClientRegistry(data_ / agentops::kClientRegistryFile)
                  .Lookup(first_id, ReadAll(first_token)));
  // Run 1 is the add, and argument 4 follows mcp, add, zolvex and --env. It shows that the
  // workspace's folder reached the tool although the data_dir option is unset.
  EXPECT_EQ(codex.Runs().at(1).at(4), "ZOLVEX_DATA_DIR=" + data_.string());

  auto again = Connect("codex");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Data(again).at("integration").at("needsRetry"), false);
  live = Live();
  ASSERT_EQ(live.size(), 1u);
  // With one live client before and after, only the changed id shows that the client was replaced
  // and not reused.
  EXPECT_NE(live[0].id, first_id);
  EXPECT_EQ(Str(*Record("codex"), "clientId"), live[0].id);
  EXPECT_FALSE(fs::exists(first_token));

  auto gone = Call("DELETE", "/api/agent-clients/integrations/codex");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(Data(gone).at("integration").at("connected"), false);
  EXPECT_TRUE(Live().empty());
  EXPECT_FALSE(fs::exists(home_ / ".codex/config.toml"));
}

TEST(DesktopCLIProgramTest, LiesInTheCliFolderBesideTheRunningProgram) {
  CLIProgram p = DesktopCLIProgram();
  // On Linux this link leads to the running test program, so the expected path does not depend on
  // the working folder.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(fs::path(p.path), self.parent_path() / "cli" / "zolvex");
  // Holds whether or not a program lies there. symlink_status does not follow links, so a link
  // counts as unusable, and the short circuit keeps file_size from throwing on a missing file.
  EXPECT_EQ(p.usable, fs::is_regular_file(fs::symlink_status(p.path)) && fs::file_size(p.path) > 0);
}

}  // namespace
}  // namespace zolvex::handler
