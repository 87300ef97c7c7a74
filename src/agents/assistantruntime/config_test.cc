/*
 * Checks the launch configuration and child environment helpers against real files in temporary
 * folders and fixed inputs. The file tests write a configuration, change its mode or content and
 * read it back, then turn the result into an argument vector. The environment tests hand in
 * made-up entries and provider data, then look at each resulting variable. Several expectations
 * depend on the step before them, so the statements within a test cannot be reordered freely.
 */
#include "agents/assistantruntime/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "agents/assistantruntime/host_error.h"
#include "base/kernel/files.h"
#include "base/testing/temp_dir.h"

namespace zolvex::assistantruntime {
namespace {

namespace fs = std::filesystem;

void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// Collects every value instead of stopping at the first, so one comparison tells three cases
// apart: an empty vector means the variable is absent, {""} means it is set to nothing, and two
// elements would mean it was set twice.
std::vector<std::string> Values(const std::vector<std::string>& env, std::string_view name) {
  std::vector<std::string> out;
  const std::string prefix = std::string(name) + "=";
  for (const auto& e : env) {
    if (e.starts_with(prefix)) out.push_back(e.substr(prefix.size()));
  }
  return out;
}

// An empty argument list does not survive the round trip: it is left out on writing and comes back
// as nullopt. That changes how the command is read, from one whole program path to words split at
// blanks.
TEST(HostConfigTest, WriteReadsBackWithoutEmptyArgsAndOwnerOnly) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteHostConfig(dir.path(), {"m", "/opt/my host", std::vector<std::string>{}, ""}));
  auto text = ReadFile(dir / kConfigFileName);
  ASSERT_TRUE(text);
  // The comparison is byte for byte, so it also pins the key order, the missing final newline and
  // the absence of the two empty fields.
  EXPECT_EQ(*text, "{\n  \"model\": \"m\",\n  \"hostCommand\": \"/opt/my host\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat((dir / kConfigFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = ReadHostConfig(dir.path());
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->host_args.has_value());
  // No file of that name: the command splits at the blank.
  EXPECT_EQ(*CommandParts(*back), (std::vector<std::string>{"/opt/my", "host"}));
  // The temporary file used for the write must be gone once it has been renamed over the target.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".agent-config-"));
  }

  ASSERT_TRUE(WriteHostConfig(dir.path(), {"", "node", std::vector<std::string>{"a.mjs"}, "t1"}));
  back = ReadHostConfig(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->host_args, (std::vector<std::string>{"a.mjs"}));
  EXPECT_EQ(back->updated_at, "t1");
}

// Each refusal has one cause. The bad JSON is given mode 0600 so that only its content can fail,
// and the last two checks read the same valid content, refused at 0644 and accepted at 0600.
TEST(HostConfigTest, MissingBadOrSharedFilesDoNotCount) {
  testing::TempDir dir;
  EXPECT_FALSE(ReadHostConfig(dir.path()));
  std::ofstream(dir / kConfigFileName) << "{not json";
  ::chmod((dir / kConfigFileName).c_str(), 0600);
  EXPECT_FALSE(ReadHostConfig(dir.path()));
  std::ofstream(dir / kConfigFileName, std::ios::trunc) << R"({"hostCommand":"sh -c evil"})";
  ::chmod((dir / kConfigFileName).c_str(), 0644);
  EXPECT_FALSE(ReadHostConfig(dir.path()));
  ::chmod((dir / kConfigFileName).c_str(), 0600);
  EXPECT_TRUE(ReadHostConfig(dir.path()));
}

TEST(HostConfigTest, CommandPartsKeepArgsAndExistingPathsWhole) {
  testing::TempDir dir;
  const fs::path spaced = dir / "my host";
  Touch(spaced);
  // Present arguments, even an empty list, keep "a b" as one program name. With nullopt, runs of
  // blanks separate words and outer blanks vanish, unless the whole string names an existing file,
  // as the path ending in "my host" does.
  struct Case {
    HostConfig config;
    std::vector<std::string> want;
  } cases[] = {
      {{"", "a b", std::vector<std::string>{}, ""}, {"a b"}},
      {{"", "a b", std::vector<std::string>{"x"}, ""}, {"a b", "x"}},
      {{"", "  node   server.mjs ", std::nullopt, ""}, {"node", "server.mjs"}},
      {{"", spaced.string(), std::nullopt, ""}, {spaced.string()}},
  };
  for (const auto& c : cases) {
    auto parts = CommandParts(c.config);
    ASSERT_TRUE(parts) << c.config.host_command;
    EXPECT_EQ(*parts, c.want) << c.config.host_command;
  }
  // A command of blanks only counts as empty and gives an error with a reason code, not an empty
  // vector.
  auto empty = CommandParts({"", "   ", std::nullopt, ""});
  ASSERT_FALSE(empty);
  EXPECT_EQ(HostErrorReason(empty.error()), kEmptyHostCommand);
  EXPECT_EQ(empty.error().Text(), "invalid_argument: 未配置宿主启动命令 (empty_host_command)");
}

TEST(HostConfigTest, BundledRuntimeAndNpmBesideTheProgram) {
  testing::TempDir dir;
  const std::string exe = (dir / "bin" / "zolvex").string();
  EXPECT_TRUE(BundledConfig(exe, "linux").host_command.empty());
  EXPECT_TRUE(BundledConfig("", "linux").host_command.empty());
  Touch(dir / "bin/agent-host/runtime/bin/node");
  EXPECT_TRUE(BundledConfig(exe, "linux").host_command.empty());  // no script yet
  fs::create_directories(dir / "bin/agent-host/server.mjs");      // a folder is no script
  EXPECT_TRUE(BundledConfig(exe, "linux").host_command.empty());
  fs::remove(dir / "bin/agent-host/server.mjs");
  Touch(dir / "bin/agent-host/server.mjs");
  HostConfig bundled = BundledConfig(exe, "linux");
  EXPECT_EQ(bundled.host_command, (dir / "bin/agent-host/runtime/bin/node").string());
  EXPECT_EQ(bundled.host_args,
            (std::vector<std::string>{(dir / "bin/agent-host/server.mjs").string()}));
  // The platform name selects the layout to look for, so files placed for Linux do not satisfy a
  // Windows lookup.
  EXPECT_TRUE(BundledConfig(exe, "windows").host_command.empty());
  // The npm command needs its own script: a complete runtime and server script are not enough
  // until npm-cli.js exists.
  EXPECT_TRUE(BundledNpmCommand(exe, "linux").empty());
  Touch(dir / "bin/agent-host/runtime/lib/node_modules/npm/bin/npm-cli.js");
  auto npm = BundledNpmCommand(exe, "linux");
  ASSERT_EQ(npm.size(), 2u);
  // The returned path may be spelled differently from the expected one, so it is normalised before
  // comparing.
  EXPECT_EQ(fs::weakly_canonical(npm[1]),
            dir / "bin/agent-host/runtime/lib/node_modules/npm/bin/npm-cli.js");
}

TEST(HostEnvTest, InheritedEnvironmentIsAllowListedAndContractVariablesSetOnce) {
  EnvSources s;
  s.data_dir = "/data";
  // The entries mix allowed names, credentials in lower and upper case, contract variables with
  // stale values, tuning variables and one entry without an equals sign, which must be dropped.
  s.environ = {"PATH=/usr/bin",
               "HOME=/home/u",
               "LC_ALL=C",
               "openai_api_key=sk-leak",
               "GITHUB_TOKEN=ghp-leak",
               "SOME_SECRET=x",
               "ZOLVEX_AGENT_TURN_TIMEOUT_MS=9000",
               "ZOLVEX_AGENT_MODEL=old",
               "ZOLVEX_OWNER_TOKEN=owner",
               "ZOLVEX_AGENT_HOST_URL=http://x",
               "ZOLVEX_AGENT_CONTEXT_WINDOW=777",
               "NOEQUALS"};
  s.backend_addr = "127.0.0.1:9123";
  s.host_token = "tok";
  // An empty fixed lookup keeps the proxy settings of the machine running the test out of the
  // result.
  s.proxy.env = FixedEnv({});
  LaunchInputs in;
  in.provider.model = "claude-x";
  in.provider.protocol = "claude-api";
  in.provider.base_url = "https://api.anthropic.example/v1/";
  in.provider.api_key = "sk-real";
  in.provider.max_tokens = 2048;
  in.nonce = "n1";
  in.pipe_path = " /run/a.sock ";
  auto env = BuildEnv(s, in);

  // These two are overwritten with an empty value, not merely dropped, so exactly one blank entry
  // is expected where the inherited value stood.
  EXPECT_EQ(Values(env, "ZOLVEX_OWNER_TOKEN"), (std::vector<std::string>{""}));
  EXPECT_EQ(Values(env, "ZOLVEX_AGENT_HOST_URL"), (std::vector<std::string>{""}));
  EXPECT_TRUE(Values(env, "openai_api_key").empty());
  EXPECT_TRUE(Values(env, "GITHUB_TOKEN").empty());
  EXPECT_TRUE(Values(env, "SOME_SECRET").empty());
  EXPECT_EQ(Values(env, "ZOLVEX_AGENT_TURN_TIMEOUT_MS"), (std::vector<std::string>{"9000"}));
  EXPECT_EQ(Values(env, "ZOLVEX_AGENT_MODEL"), (std::vector<std::string>{"claude-x"}));
  EXPECT_EQ(Values(env, "ZOLVEX_AGENT_API"), (std::vector<std::string>{"anthropic-messages"}));
  EXPECT_EQ(Values(env, "ZOLVEX_AGENT_BASE_URL"),
            (std::vector<std::string>{"https://api.anthropic.example"}));
  EXPECT_EQ(Values(env, "ZOLVEX_OPS_URL"), (std::vector<std::string>{"http://127.0.0.1:9123/api"}));
  EXPECT_EQ(Values(env, "ZOLVEX_AGENT_CONTEXT_WINDOW"), (std::vector<std::string>{"777"}));
  EXPECT_EQ(Values(env, "ZOLVEX_AGENT_MAX_TOKENS"), (std::vector<std::string>{"2048"}));
  // Port 0 means that the child serves a socket, so the variable is written empty instead of as
  // "0".
  EXPECT_EQ(Values(env, "ZOLVEX_AGENT_PORT"), (std::vector<std::string>{""}));
  EXPECT_EQ(Values(env, "ZOLVEX_AGENT_PIPE"), (std::vector<std::string>{"/run/a.sock"}));
  EXPECT_EQ(Values(env, "ZOLVEX_AGENT_LIFETIME_STDIN"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(Values(env, "PATH"), (std::vector<std::string>{"/usr/bin"}));
  EXPECT_EQ(Values(env, "LC_ALL"), (std::vector<std::string>{"C"}));
  EXPECT_EQ(std::count(env.begin(), env.end(), "NOEQUALS"), 0);
  EXPECT_FALSE(Values(env, "NO_PROXY").empty());
}

TEST(HostEnvTest, StripListAndAddresses) {
  EXPECT_TRUE(StripInheritedKey(" openai_api_key "));
  EXPECT_TRUE(StripInheritedKey("ZOLVEX_AGENT_API_KEY"));
  EXPECT_FALSE(StripInheritedKey("ZOLVEX_AGENT_THINKING"));
  EXPECT_FALSE(StripInheritedKey("PATH"));

  // The version suffix depends on the protocol: the Claude root loses "/v1/", the chat and
  // responses roots end in a single "/v1", and Gemini gains "/v1beta". An address ending in "#" is
  // passed through unchanged, and a blank one stays empty.
  struct Case {
    std::string base, protocol, want;
  } cases[] = {
      {"https://a.example/v1/", "claude-api", "https://a.example"},
      {"https://a.example/custom#", "claude-api", "https://a.example/custom#"},
      {"https://a.example", "chat-completion", "https://a.example/v1"},
      {"https://a.example/v1", "responses", "https://a.example/v1"},
      {"https://g.example", "gemini-generate-content", "https://g.example/v1beta"},
      {"  ", "responses", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostBaseURL(c.base, c.protocol), c.want) << c.base << " " << c.protocol;
  }
  EXPECT_EQ(APIKind(""), "openai-completions");
  EXPECT_EQ(APIKind("google-gemini-generate-content"), "google-generative-ai");
  EXPECT_EQ(OpsBaseURL("", "127.0.0.1:9123"), "http://127.0.0.1:9123/api");
  // An address without a colon has no port, and one with "abc" after the colon has no usable port;
  // both fall back to 8080.
  EXPECT_EQ(OpsBaseURL("", "localhost"), "http://127.0.0.1:8080/api");
  EXPECT_EQ(OpsBaseURL(" http://127.0.0.1:5/api/ ", ""), "http://127.0.0.1:5/api");
  EXPECT_EQ(OpsBaseURL("http://127.0.0.1:5", ""), "http://127.0.0.1:5/api");
  EXPECT_EQ(BackendPort("host:abc"), 8080);
}

TEST(HostEnvTest, HostTokenFromEnvironmentElseFile) {
  testing::TempDir dir;
  // The order matters: with neither source the token is empty, then the file supplies it, and
  // finally the environment value wins although the file still exists. Both sources are trimmed.
  EXPECT_EQ(ReadHostToken("", dir.path()), "");
  std::ofstream(dir / kHostTokenFileName) << " filetoken\n";
  EXPECT_EQ(ReadHostToken("", dir.path()), "filetoken");
  EXPECT_EQ(ReadHostToken(" envtoken ", dir.path()), "envtoken");
  EXPECT_EQ(ReadTokenFile("", kHostTokenFileName), "");
}

}  // namespace
}  // namespace zolvex::assistantruntime
