/*
 * Exercises the manager through real files in temporary folders and through fake tools that record
 * how they were run. The fixture prepares the folders and a fixed environment, and each test then
 * calls the manager and compares recorded arguments, file contents, file modes and error
 * identities. The later tests cover token files, the state file and the skill folders. The last
 * one drives the start-up cleanup with an in-memory client registry that can be told to fail.
 */
#include "agents/agentconnect/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "agents/agentguide/agentguide.h"
#include "base/testing/fake_agent_tool.h"
#include "base/testing/temp_dir.h"

namespace zolvex::agentconnect {
namespace {

namespace fs = std::filesystem;

// A missing file reads as "", so a comparison with expected text fails instead of stopping the
// test.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t Mode(const fs::path& p) {
  struct stat st {};
  // lstat looks at the path itself, so a link would show its own mode and not that of its target.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Callers pass the name with its '=', so "HOME=" is not satisfied by an entry such as HOMEPAGE=x.
bool Has(const std::vector<std::string>& env, std::string_view prefix) {
  return std::any_of(env.begin(), env.end(),
                     [&](const std::string& e) { return e.starts_with(prefix); });
}

// A temporary home and data folder, a bin folder on PATH and a manager
// whose environment is fixed to them.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_ / "home";
    data_ = tmp_ / "data";
    bin_ = tmp_ / "bin";
    fs::create_directories(home_);
    fs::create_directories(data_);
    fs::create_directories(bin_);
    // The first seven entries pass the allow list and the last five must not. The lower-case key
    // shows that names are dropped for not being listed, whatever their spelling.
    env_ = {"PATH=" + bin_.string() + ":/usr/bin:/bin",
            "HOME=" + home_.string(),
            "LANG=C.UTF-8",
            "LC_ALL=C.UTF-8",
            "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
            "CODEX_HOME=" + (home_ / ".codex").string(),
            "HTTPS_PROXY=http://127.0.0.1:3128",
            "ZOLVEX_AGENT_API_KEY=sk-secret",
            "ZOLVEX_AGENT_HOST_TOKEN=host-secret",
            "ZOLVEX_DESKTOP_TOKEN=desk-secret",
            "GITHUB_TOKEN=gh-secret",
            "openai_api_key=sk-lower"};
    // Comes last because Make copies the paths and env_ as they are at this moment.
    m_ = Make();
  }
  Manager Make() const {
    Manager m;
    m.home = home_.string();
    m.data_dir = data_.string();
    m.runner = &ExecRunner();
    // Set but empty, so a codex or claude installed in one of the built-in fallback folders of the
    // machine cannot be found.
    m.cli_dirs = std::vector<std::string>{};
    m.command_timeout = std::chrono::seconds(20);
    // The lambda holds its own copy, so managers made here do not depend on later changes to env_.
    auto env = env_;
    m.environ = [env] { return env; };
    m.version = "1.2.3";
    return m;
  }
  // The order matters: AddArgs keeps it, and the connect test compares the complete argument list.
  std::vector<EnvVar> Entries(const std::string& id = "client-0123456789abcdef") const {
    return {{"ZOLVEX_DATA_DIR", data_.string()},
            {"ZOLVEX_CLIENT_ID", id},
            {"ZOLVEX_CLIENT_TOKEN_FILE", (data_ / "agent-clients/codex.token").string()}};
  }
  const std::vector<std::string> serve_ = {"mcp", "serve"};

  testing::TempDir tmp_;
  fs::path home_, data_, bin_;
  std::vector<std::string> env_;
  Manager m_;
};

TEST_F(ManagerTest, FindsToolsOnPathThenInFallbackFoldersSkippingUnusableFiles) {
  EXPECT_FALSE(m_.Detected("codex"));
  const fs::path fallback = tmp_ / "fallback";
  fs::create_directories(fallback);
  { std::ofstream(fallback / "codex"); }  // empty: skipped
  ::chmod((fallback / "codex").c_str(), 0755);
  { std::ofstream(fallback / "claude") << "#!/bin/sh\n"; }  // not executable
  // The blank entry comes first to show that it is skipped and the search goes on to the next
  // folder.
  m_.cli_dirs = std::vector<std::string>{"", fallback.string()};
  // The codex file has its execute bit but no content; the claude file has content but no execute
  // bit.
  EXPECT_EQ(m_.Executable("codex"), "");
  EXPECT_EQ(m_.Executable("claude"), "");
  { std::ofstream(fallback / "codex") << "#!/bin/sh\n"; }
  // Rewriting the file kept its 0755 mode, so having content is all it needed to be accepted.
  EXPECT_EQ(m_.Executable("codex"), (fallback / "codex").string());

  testing::FakeAgentTool on_path(bin_, "codex");
  // The fallback folder still holds a usable codex, so this shows that PATH wins.
  EXPECT_EQ(m_.Executable("codex"), on_path.path().string());
  // Kinds are matched exactly: neither a leading blank nor another letter case is forgiven.
  for (const char* kind : {"cursor", " codex", "Codex", ""}) {
    EXPECT_EQ(m_.Executable(kind), "") << kind;
    EXPECT_TRUE(m_.Connect(kind, "/p/zolvex", serve_, Entries()).error().Is(kErrUnsupportedAgent));
  }
  Manager no_home = m_;
  // A blank home makes the manager unavailable. Executable then finds nothing, and RemoveConfig
  // answers "not found" although the tool is on PATH.
  no_home.home = " ";
  EXPECT_FALSE(no_home.Detected("codex"));
  EXPECT_TRUE(no_home.RemoveConfig("codex").error().Is(kErrAgentNotFound));
}

TEST_F(ManagerTest, ConnectRunsRemoveAddAndGetWithAnAllowListedEnvironment) {
  testing::FakeAgentTool codex(bin_, "codex");
  const std::string program = (tmp_ / "app/cli/zolvex").string();
  ASSERT_TRUE(m_.Connect("codex", program, serve_, Entries()));
  auto runs = codex.Runs();
  // The remove runs even on a first connection, when there is no entry yet.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"mcp", "remove", "zolvex"}));
  // Compared as a whole, which fixes the place of the server name, of each --env pair and of "--"
  // before the command.
  EXPECT_EQ(runs[1],
            (std::vector<std::string>{
                "mcp", "add", "zolvex", "--env", "ZOLVEX_DATA_DIR=" + data_.string(), "--env",
                "ZOLVEX_CLIENT_ID=client-0123456789abcdef", "--env",
                "ZOLVEX_CLIENT_TOKEN_FILE=" + (data_ / "agent-clients/codex.token").string(), "--",
                program, "mcp", "serve"}));
  EXPECT_EQ(runs[2], (std::vector<std::string>{"mcp", "get", "zolvex"}));
  EXPECT_NE(ReadAll(home_ / ".codex/config.toml").find("mcp_servers.zolvex"), std::string::npos);

  auto env = codex.LastEnvironment();
  for (const char* kept :
       {"PATH=", "HOME=", "LANG=", "LC_ALL=", "XDG_CONFIG_HOME=", "CODEX_HOME=", "HTTPS_PROXY="}) {
    EXPECT_TRUE(Has(env, kept)) << kept;
  }
  for (const char* dropped : {"ZOLVEX_AGENT_API_KEY=", "ZOLVEX_AGENT_HOST_TOKEN=",
                              "ZOLVEX_DESKTOP_TOKEN=", "GITHUB_TOKEN=", "openai_api_key="}) {
    EXPECT_FALSE(Has(env, dropped)) << dropped;
  }

  // The guide skill lands in both codex folders with our marker.
  for (const char* root : {".codex/skills", ".agents/skills"}) {
    const fs::path folder = home_ / root / "zolvex-canvas";
    // The version line carries the value that Make sets.
    EXPECT_EQ(ReadAll(folder / ".zolvex-managed"),
              "source: zolvex-desktop\nversion: 1.2.3\nskill: zolvex-canvas\n");
    EXPECT_EQ(ReadAll(folder / "SKILL.md"), agentguide::Text());
    EXPECT_EQ(Mode(folder), 0755u);
    EXPECT_EQ(Mode(folder / "SKILL.md"), 0644u);
  }
  EXPECT_TRUE(m_.SkillInstalled("codex"));

  // The skill was installed by Connect; this call only undoes the tool's entry.
  ASSERT_TRUE(m_.RemoveConfig("codex"));
  EXPECT_FALSE(fs::exists(home_ / ".codex/config.toml"));
  EXPECT_EQ(codex.Runs().back(), (std::vector<std::string>{"mcp", "remove", "zolvex"}));
}

TEST_F(ManagerTest, ClaudeGetsUserScopeAndShortEnvFlags) {
  testing::FakeAgentTool claude(bin_, "claude");
  ASSERT_TRUE(m_.Connect("claude", "/app/cli/zolvex", serve_, Entries()));
  auto runs = claude.Runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"mcp", "remove", "--scope", "user", "zolvex"}));
  // Must stop the test when the list is too short, since the next check takes an iterator seven
  // elements in.
  ASSERT_GE(runs[1].size(), 7u);
  EXPECT_EQ((std::vector<std::string>(runs[1].begin(), runs[1].begin() + 7)),
            (std::vector<std::string>{"mcp", "add", "zolvex", "--scope", "user", "-e",
                                      "ZOLVEX_DATA_DIR=" + data_.string()}));
  EXPECT_TRUE(fs::exists(home_ / ".claude.json"));
  EXPECT_TRUE(m_.SkillInstalled("claude"));
}

TEST_F(ManagerTest, ToolFailuresCarryTheirCutStandardErrorAndHitTheTimeLimit) {
  testing::FakeAgentTool codex(bin_, "codex");
  codex.FailSubcommand("add");
  auto added = m_.Connect("codex", "/app/cli/zolvex", serve_, Entries());
  ASSERT_FALSE(added);
  // The tool's error output is cut to exactly 300 bytes and follows the exit text after a colon.
  EXPECT_EQ(added.error().Text(), "写入 Codex 配置失败：exit status 1: " + std::string(300, 'e'));
  // An ordinary tool failure must not look like a refused argument, which Connect treats
  // differently.
  EXPECT_FALSE(added.error().Is(kErrUnsafeCLICommand));

  codex.FailSubcommand("add", false);
  // Now remove and add succeed and only the check after them fails.
  codex.FailSubcommand("get");
  auto checked = m_.Connect("codex", "/app/cli/zolvex", serve_, Entries());
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().Text().starts_with("Codex 配置没有生效：exit status 1: eee"))
      << checked.error().Text();
  // The entry added stays in the tool; the skill is not installed.
  EXPECT_TRUE(fs::exists(home_ / ".codex/config.toml"));
  // Installation comes after the check in Connect, so it was not reached.
  EXPECT_FALSE(m_.SkillInstalled("codex"));

  codex.FailSubcommand("get", false);
  codex.Sleep();
  // Short enough to end the sleeping tool soon; the fixture's 20 seconds would slow the test down.
  m_.command_timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  // RemoveConfig makes a single run, so one time limit is measured and not the three of Connect.
  auto slow = m_.RemoveConfig("codex");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(kErrDeadlineExceeded)) << slow.error().Text();
  // A loose bound that leaves room for the output grace period and a slow machine; it only shows
  // that the run was cut off.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(ManagerTest, ArgumentsWithLineEndsOrNulAreRefusedBeforeAnyRun) {
  testing::FakeAgentTool codex(bin_, "codex");
  // The last string is given its length, 6, because building it from the literal alone would stop
  // at the NUL and leave the acceptable "/app".
  for (std::string bad :
       {std::string("/app/cli\nzolvex"), std::string("/app\rx"), std::string("/app\0x", 6)}) {
    auto v = m_.Validate("codex", bad, serve_, Entries());
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().Is(kErrUnsafeCLICommand));
    // The text searched for ends at the backslash, so it fits the escaped forms of all three
    // characters.
    EXPECT_NE(v.error().Text().find("命令行包含无法安全传递的字符 '\\"), std::string::npos)
        << v.error().Text();
    EXPECT_TRUE(m_.Connect("codex", bad, serve_, Entries()).error().Is(kErrUnsafeCLICommand));
  }
  // Not even the remove ran, so a refused command cannot cost the user an existing entry.
  EXPECT_TRUE(codex.Runs().empty());
  // Blanks and shell characters are accepted; only NUL and line ends are refused.
  EXPECT_TRUE(m_.Validate("codex", "/app/my cli/%zolvex&!", serve_, Entries()));
}

TEST_F(ManagerTest, AnotherHomeReplacesHomeInTheToolsEnvironment) {
  // The folder is never created, which does not matter as the two homes are compared as text.
  m_.home = (tmp_ / "other").string();
  auto env = m_.ChildEnv();
  // Counted, not just looked for, to catch a second HOME left over from the original environment.
  EXPECT_EQ(std::count(env.begin(), env.end(), "HOME=" + m_.home), 1);
  EXPECT_FALSE(Has(env, "HOME=" + home_.string()));
}

TEST_F(ManagerTest, TokenFilesAreOwnerOnlyPerClientAndOnlyOurOwnAreDeleted) {
  // A blank token, an unknown kind and a client id that would leave the folder are refused with
  // the same error.
  EXPECT_TRUE(m_.WriteToken("codex", "client-1", " ").error().Is(kErrUnsupportedAgent));
  EXPECT_TRUE(m_.WriteToken("cursor", "client-1", "t").error().Is(kErrUnsupportedAgent));
  EXPECT_TRUE(m_.WriteToken("codex", "../x", "t").error().Is(kErrUnsupportedAgent));
  // The blank in front and the line end behind must not reach the file, as the content check below
  // shows.
  auto a = m_.WriteToken("codex", "client-aaaa", " 0123456789abcdef0123456789abcdef\n");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(*a, (data_ / "agent-clients/codex-client-aaaa.token").string());
  EXPECT_EQ(ReadAll(*a), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(Mode(*a), 0600u);
  EXPECT_EQ(Mode(data_ / "agent-clients"), 0700u);
  EXPECT_TRUE(TokenFilePresent(*a));
  auto b = m_.WriteToken("codex", "client-bbbb", "b");
  ASSERT_TRUE(b);
  auto c = m_.WriteToken("claude", "client-cccc", "c");
  ASSERT_TRUE(c);
  // No file with the temporary prefix may stay behind once the writes are done.
  for (const auto& e : fs::directory_iterator(data_ / "agent-clients")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".zolvex-token-"));
  }

  const fs::path link = data_ / "agent-clients/link.token";
  fs::create_symlink(*a, link);
  // The link leads to a valid token file and is still refused, so links are not followed here.
  EXPECT_FALSE(TokenFilePresent(link.string()));
  EXPECT_FALSE(TokenFilePresent(" "));

  // One file of the kind, then all of them; other kinds and foreign paths stay.
  EXPECT_TRUE(m_.DeleteTokenFile("codex", *c).error().Is(kErrUnsupportedAgent));
  // The name fits the kind, but the file lies outside the folder for token files.
  EXPECT_TRUE(m_.DeleteTokenFile("codex", (tmp_ / "codex-x.token").string())
                  .error()
                  .Is(kErrUnsupportedAgent));
  ASSERT_TRUE(m_.DeleteTokenFile("codex", *a));
  ASSERT_TRUE(m_.DeleteTokenFile("codex", *a));  // missing is success
  EXPECT_TRUE(fs::exists(*b));
  ASSERT_TRUE(m_.DeleteTokens("codex"));
  EXPECT_FALSE(fs::exists(*b));
  // Deleting all codex tokens must leave the claude token alone.
  EXPECT_TRUE(fs::exists(*c));
}

TEST_F(ManagerTest, StateRecordsAndAnUnreadableFileSetAside) {
  const fs::path state = data_ / "agent-clients/integrations.json";
  auto none = m_.Record("codex");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Deleting from a state that does not exist succeeds and must not create the file.
  ASSERT_TRUE(m_.DeleteRecord("codex"));
  EXPECT_FALSE(fs::exists(state));

  // Whole seconds, because the stored time text has no fraction and the value read back is
  // compared for equality.
  IntegrationRecord codex{"codex", "client-1", "/d/codex-client-1.token",
                          std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};
  ASSERT_TRUE(m_.SaveRecord(codex));
  ASSERT_TRUE(m_.SaveRecord({"claude", "client-2", "/d/t", codex.connected_at}));
  EXPECT_EQ(Mode(state), 0600u);
  auto text = ReadAll(state);
  // claude was saved second but stands first, so the order in the file does not follow the order
  // of saving.
  EXPECT_LT(text.find("\"claude\""), text.find("\"codex\""));
  EXPECT_NE(text.find("\"connectedAt\": \"2023-11-14T22:13:20Z\""), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("}\n"));
  auto got = m_.Record("codex");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->client_id, "client-1");
  EXPECT_EQ((*got)->connected_at, codex.connected_at);

  ASSERT_TRUE(m_.DeleteRecord("claude"));
  ASSERT_TRUE(m_.DeleteRecord("codex"));
  // Removing the last record leaves a file with an empty object; the file itself stays.
  EXPECT_EQ(ReadAll(state), "{\n  \"integrations\": {}\n}\n");

  // Broken JSON is moved aside, never replaced; the next save starts over.
  { std::ofstream(state) << "{broken"; }
  // Writing broken text changes nothing by itself; the file is moved only when a call reads it, as
  // Record does next.
  EXPECT_FALSE(m_.StateSetAside());
  EXPECT_FALSE(m_.Record("codex"));
  EXPECT_TRUE(m_.StateSetAside());
  EXPECT_EQ(ReadAll(data_ / "agent-clients/integrations.json.bad"), "{broken");
  ASSERT_TRUE(m_.SaveRecord(codex));
  // The new file holds only codex, so claude reads as "no record" and not as an error.
  auto after = m_.Record("claude");
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
  { std::ofstream(state) << "[1]"; }
  // Valid JSON that is not an object is set aside as well, here by a delete, which still succeeds.
  ASSERT_TRUE(m_.DeleteRecord("codex"));
  EXPECT_FALSE(fs::exists(state));
  // The earlier copy keeps its name and content, and the second one gets the suffix .1.
  EXPECT_EQ(ReadAll(data_ / "agent-clients/integrations.json.bad"), "{broken");
  EXPECT_EQ(ReadAll(data_ / "agent-clients/integrations.json.bad.1"), "[1]");
}

TEST_F(ManagerTest, ForeignSkillFoldersAreNeverWrittenOrRemoved) {
  const fs::path foreign = home_ / ".claude/skills/zolvex-canvas";
  fs::create_directories(foreign);
  { std::ofstream(foreign / "SKILL.md") << "mine"; }
  EXPECT_TRUE(m_.InstallSkill("claude").error().Is(kErrSkillNotManaged));
  // Removal succeeds without touching the folder, so a foreign skill does not turn a disconnect
  // into an error.
  ASSERT_TRUE(m_.RemoveSkill("claude"));
  EXPECT_EQ(ReadAll(foreign / "SKILL.md"), "mine");
  EXPECT_FALSE(fs::exists(foreign / ".zolvex-managed"));
  EXPECT_FALSE(m_.SkillInstalled("claude"));

  // A link in place of the folder is left alone too.
  const fs::path codex_root = home_ / ".codex/skills";
  fs::create_directories(codex_root);
  fs::create_directory_symlink(foreign, codex_root / "zolvex-canvas");
  // The folder behind the link has no marker, and the error is reported although the other codex
  // folder gets its copy.
  EXPECT_TRUE(m_.InstallSkill("codex").error().Is(kErrSkillNotManaged));
  // ... while the second codex folder is still installed.
  EXPECT_TRUE(fs::exists(home_ / ".agents/skills/zolvex-canvas/SKILL.md"));
  // One good folder out of two does not count as installed for codex.
  EXPECT_FALSE(m_.SkillInstalled("codex"));
  ASSERT_TRUE(m_.RemoveSkill("codex"));
  // Only our own copy goes; the link stays in place.
  EXPECT_TRUE(fs::is_symlink(codex_root / "zolvex-canvas"));
  EXPECT_FALSE(fs::exists(home_ / ".agents/skills/zolvex-canvas"));
}

TEST_F(ManagerTest, OwnMarkerAmongOtherLinesCountsAndModesAreKept) {
  const fs::path folder = home_ / ".claude/skills/zolvex-canvas";
  fs::create_directories(folder);
  { std::ofstream(folder / ".zolvex-managed") << "note: hand edited\nsource: zolvex-desktop\n"; }
  { std::ofstream(folder / "SKILL.md") << "old"; }
  ::chmod((folder / "SKILL.md").c_str(), 0600);
  // The marker here has an extra line and no version, so the source line is enough to make the
  // folder ours.
  ASSERT_TRUE(m_.InstallSkill("claude"));
  EXPECT_EQ(ReadAll(folder / "SKILL.md"), agentguide::Text());
  // The existing file keeps 0600; a newly created one gets 0644, as the connect test shows.
  EXPECT_EQ(Mode(folder / "SKILL.md"), 0600u);
  EXPECT_TRUE(m_.SkillInstalled("claude"));
  ASSERT_TRUE(m_.RemoveSkill("claude"));
  EXPECT_FALSE(fs::exists(folder));
}

// Keeps the live clients in memory and logs each Revoke call before deciding its result, so failed
// attempts show up in revoked too.
class FakeRegistry : public Registry {
 public:
  Result<std::vector<ClientEntry>> ListLive() override {
    if (unreadable) return Fail("registry unreadable");
    return live;
  }
  Status Revoke(std::string_view id) override {
    revoked.emplace_back(id);
    if (id == missing) return Fail(kErrClientNotFound);
    if (id == broken) return Fail("disk full");
    std::erase_if(live, [&](const ClientEntry& c) { return c.id == id; });
    return Ok();
  }
  std::vector<ClientEntry> live;
  std::vector<std::string> revoked;
  std::string missing, broken;
  bool unreadable = false;
};

TEST_F(ManagerTest, StartUpCleanupKeepsOnlyTheRecordedOneClickClients) {
  // Clients a, b and d are one-click clients. The blanks around b's origin are trimmed, c has no
  // origin, e carries the origin of the other kind, and f is of an unsupported kind.
  const std::vector<ClientEntry> clients = {{"client-a", "codex", "one-click:codex"},
                                            {"client-b", "codex", " one-click:codex "},
                                            {"client-c", "codex", ""},
                                            {"client-d", "claude", "one-click:claude"},
                                            {"client-e", "claude", "one-click:codex"},
                                            {"client-f", "cursor", "one-click:codex"}};
  FakeRegistry reg;
  reg.live = clients;
  ASSERT_TRUE(m_.SaveRecord({"codex", "client-b", "", {}}));
  // Revoking d will answer that it is not live, which the cleanup must take as done and go on to
  // a.
  reg.missing = "client-d";
  ASSERT_TRUE(RetryStaleOneClickCredentials(&reg, m_));
  // b is spared as the recorded client. claude is handled before codex, although the codex clients
  // come first in the list.
  EXPECT_EQ(reg.revoked, (std::vector<std::string>{"client-d", "client-a"}));

  // With no state file at all every one-click client goes.
  FakeRegistry all;
  all.live = clients;
  Manager fresh = Make();
  // A folder that was never created, so there is no state file and nothing set aside.
  fresh.data_dir = (tmp_ / "data2").string();
  ASSERT_TRUE(RetryStaleOneClickCredentials(&all, fresh));
  EXPECT_EQ(all.revoked, (std::vector<std::string>{"client-d", "client-a", "client-b"}));

  // Another failure ends it; an unreadable registry or state does nothing.
  FakeRegistry failing;
  failing.live = clients;
  failing.broken = "client-d";
  EXPECT_FALSE(RetryStaleOneClickCredentials(&failing, fresh));
  // d is tried first and fails, so a and b are not attempted.
  EXPECT_EQ(failing.revoked, (std::vector<std::string>{"client-d"}));
  FakeRegistry unreadable;
  unreadable.live = clients;
  unreadable.unreadable = true;
  // A registry that cannot be listed still counts as success, unlike a failing Revoke.
  ASSERT_TRUE(RetryStaleOneClickCredentials(&unreadable, fresh));
  EXPECT_TRUE(unreadable.revoked.empty());
  { std::ofstream(data_ / "agent-clients/integrations.json") << "nope"; }
  FakeRegistry guarded;
  guarded.live = clients;
  // The state file is broken but still in place, so the record cannot be read and nothing may be
  // revoked.
  ASSERT_TRUE(RetryStaleOneClickCredentials(&guarded, m_));
  (void)m_.Record("codex");  // sets the broken file aside
  // Record would now report no client at all, which on its own looks like a fresh state. The copy
  // set aside is what keeps the three one-click clients from being revoked.
  ASSERT_TRUE(RetryStaleOneClickCredentials(&guarded, m_));
  EXPECT_TRUE(guarded.revoked.empty());
  EXPECT_TRUE(RetryStaleOneClickCredentials(nullptr, m_));
}

}  // namespace
}  // namespace zolvex::agentconnect
