// One-click connection of Codex in the running program: the headless
// backend started from a folder laid out as an installation (the program
// and cli/zolvex beside it, both links of the built programs), a temporary
// HOME and a fake codex on PATH that keeps its "zolvex" entry in
// $HOME/.codex/config.toml. The data folder starts with an interrupted
// connect's leftovers, which the opening cleans up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/kernel/json.h"
#include "base/testing/fake_agent_tool.h"
#include "program_harness.h"

namespace zolvex {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr char kRecorded[] = "client-00000000000000aa";
constexpr char kStale[] = "client-00000000000000bb";

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Put(const fs::path& p, const std::string& text, mode_t mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), mode);
}

// Two live one-click Codex clients of which integrations.json names the
// first: a connect stopped before it revoked the older one.
void SeedInterruptedConnect(const fs::path& data) {
  bj::array clients;
  for (const char* id : {kRecorded, kStale}) {
    clients.push_back(bj::object{{"id", id},
                                 {"label", "Codex"},
                                 {"kind", "codex"},
                                 {"origin", "one-click:codex"},
                                 {"mode", "read-write"},
                                 {"approvalMode", "caller"},
                                 {"tokenHash", std::string(64, '0')},
                                 {"createdAt", "2026-01-02T03:04:05Z"}});
  }
  Put(data / "agent_clients.json", WriteJson(clients), 0600);
  bj::object record{{"kind", "codex"},
                    {"clientId", kRecorded},
                    {"tokenFile", (data / "agent-clients" / "codex-missing.token").string()},
                    {"connectedAt", "2026-01-02T03:04:05Z"}};
  Put(data / "agent-clients" / "integrations.json",
      WriteJson(bj::object{{"integrations", bj::object{{"codex", record}}}}), 0600);
}

class AgentIntegrationProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = h_.root() / "app";
    bin_ = h_.root() / "bin";
    fs::create_directories(app_ / "cli");
    fs::create_directories(bin_);
    // Hard links: the program finds its folder through /proc/self/exe.
    fs::create_hard_link(testing::ProgramHarness::BuiltProgram(), app_ / "Zolvex");
    fs::create_hard_link(ZX_ZOLVEX, app_ / "cli" / "zolvex");
    h_.UseProgram(app_ / "Zolvex");
    h_.SetProgramEnvironment("PATH", bin_.string() + ":/usr/bin:/bin");
    SeedInterruptedConnect(h_.data_dir());
    ASSERT_TRUE(h_.Start());
  }

  bj::object Listing() {
    auto a = h_.Api("GET", "/agent-clients");
    EXPECT_EQ(a.status, 200) << a.body;
    return testing::ProgramHarness::Data(a);
  }
  std::vector<std::string> OneClickIds() {
    std::vector<std::string> out;
    const bj::object listing = Listing();
    for (const bj::value& c : listing.at("clients").as_array()) {
      if (c.as_object().contains("desktopIntegration")) {
        out.emplace_back(c.at("id").as_string());
      }
    }
    return out;
  }
  bj::object CodexView() {
    const bj::object listing = Listing();
    for (const bj::value& v : listing.at("integrations").as_array()) {
      if (v.at("kind") == "codex") return v.as_object();
    }
    return {};
  }
  testing::CurlAnswer Connect() {
    return h_.Api("POST", "/agent-clients/integrations", R"({"kind":"codex"})");
  }

  testing::ProgramHarness h_;
  fs::path app_, bin_;
};

TEST_F(AgentIntegrationProgramTest, ConnectsCodexAndReplacesTheConnectionOnceMore) {
  const fs::path data = h_.data_dir();
  // The opening revoked the client the record does not name.
  EXPECT_EQ(OneClickIds(), std::vector<std::string>{kRecorded});
  EXPECT_EQ(CodexView()["needsRetry"], true);

  testing::FakeAgentTool codex(bin_, "codex");
  auto connected = Connect();
  ASSERT_EQ(connected.status, 200) << connected.body;
  const bj::object view = testing::ProgramHarness::Data(connected)["integration"].as_object();
  EXPECT_EQ(view.at("connected"), true);
  EXPECT_EQ(view.at("needsRetry"), false);
  EXPECT_EQ(view.at("detected"), true);
  const std::vector<std::string> live = OneClickIds();
  ASSERT_EQ(live.size(), 1u);
  const std::string id = live[0];
  EXPECT_NE(id, kRecorded);
  EXPECT_TRUE(id.starts_with("client-") && id.size() == 23) << id;

  const fs::path token_file = data / "agent-clients" / ("codex-" + id + ".token");
  auto runs = codex.Runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"mcp", "remove", "zolvex"}));
  EXPECT_EQ(runs[1], (std::vector<std::string>{
                         "mcp", "add", "zolvex", "--env", "ZOLVEX_DATA_DIR=" + data.string(),
                         "--env", "ZOLVEX_CLIENT_ID=" + id, "--env",
                         "ZOLVEX_CLIENT_TOKEN_FILE=" + token_file.string(), "--",
                         (app_ / "cli" / "zolvex").string(), "mcp", "serve"}));
  EXPECT_EQ(runs[2], (std::vector<std::string>{"mcp", "get", "zolvex"}));
  // The program's own secrets never reach the tool.
  for (const std::string& entry : codex.LastEnvironment()) {
    EXPECT_FALSE(entry.starts_with("ZOLVEX_")) << entry;
  }
  const std::string token = Slurp(token_file);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  struct stat st {};
  ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Slurp(h_.root() / "home/.codex/skills/zolvex-canvas/.zolvex-managed")
                  .starts_with("source: zolvex-desktop\n"));

  // Once more: a new client, the first one revoked with its token file.
  auto again = Connect();
  ASSERT_EQ(again.status, 200) << again.body;
  const std::vector<std::string> after = OneClickIds();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], id);
  EXPECT_FALSE(fs::exists(token_file));

  // A failing check on a further reconnect registers nothing that stays,
  // and the working connection keeps its client and token file.
  codex.FailSubcommand("get");
  auto failed = Connect();
  EXPECT_EQ(failed.status, 412) << failed.body;
  EXPECT_NE(failed.body.find("\"reason\":\"agent_cli_failed\""), std::string::npos) << failed.body;
  EXPECT_EQ(OneClickIds(), after);
  EXPECT_TRUE(fs::exists(data / "agent-clients" / ("codex-" + after[0] + ".token")));
  codex.FailSubcommand("get", false);

  auto cursor = h_.Api("POST", "/agent-clients/integrations", R"({"kind":" cursor "})");
  EXPECT_EQ(cursor.status, 400);
  EXPECT_EQ(ParseJsonObject(cursor.body).value_or(bj::object{}),
            (bj::object{{"code", 400},
                        {"reason", "unsupported_agent"},
                        {"msg", "这里只能接入 Claude Code 或 Codex。"}}))
      << cursor.body;

  auto off = h_.Api("DELETE", "/agent-clients/integrations/codex");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_TRUE(OneClickIds().empty());
  EXPECT_FALSE(fs::exists(h_.root() / "home/.codex/config.toml"));
}

TEST_F(AgentIntegrationProgramTest, WithoutCodexNothingIsRegistered) {
  const std::string before = Slurp(h_.data_dir() / "agent_clients.json");
  auto absent = Connect();
  EXPECT_EQ(absent.status, 412) << absent.body;
  EXPECT_NE(absent.body.find("\"reason\":\"agent_not_found\""), std::string::npos) << absent.body;
  EXPECT_EQ(Slurp(h_.data_dir() / "agent_clients.json"), before);
  EXPECT_EQ(CodexView()["detected"], false);
}

}  // namespace
}  // namespace zolvex
