// The zolvex program against the headless desktop backend: it finds the
// running workspace through the descriptor the backend published for its
// data folder, reaches its API and takes the workspace's own refusal as its
// exit code; once the backend has stopped, no workspace is found.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "program_harness.h"

extern char** environ;

namespace zolvex {
namespace {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `extra` adds NAME=value entries to the environment.
Outcome RunZolvex(const testing::ProgramHarness& h, std::vector<std::string> args,
                  const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    if (!kv.starts_with("ZOLVEX_")) env.emplace_back(kv);
  }
  env.push_back("ZOLVEX_DATA_DIR=" + h.data_dir().string());
  env.insert(env.end(), extra.begin(), extra.end());
  auto out = h.root() / "zolvex.out";
  auto err = h.root() / "zolvex.err";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    std::vector<char*> argv{const_cast<char*>(ZX_ZOLVEX)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    ::execve(ZX_ZOLVEX, argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
}

TEST(CliWorkspaceTest, FindsTheRunningBackendAndStopsWhenItEnds) {
  testing::ProgramHarness h;
  auto before = RunZolvex(h, {"ops"});
  EXPECT_EQ(before.code, 9);
  EXPECT_TRUE(before.err.starts_with("zolvex: runtime_not_found: ")) << before.err;

  ASSERT_TRUE(h.Start());
  auto listed = RunZolvex(h, {"ops", "--json"});
  // The operations routes are not yet an entry path of the outer router,
  // so a caller without the desktop's launch token is refused there.
  EXPECT_EQ(listed.code, 6) << listed.err;
  EXPECT_EQ(listed.out,
            "{\"code\":6,\"exitCode\":6,\"message\":\"桌面运行时授权无效\",\"reason\":\"desktop_"
            "token_required\"}\n");

  h.Stop();
  auto after = RunZolvex(h, {"task", "get", "--task", "t"});
  EXPECT_EQ(after.code, 9) << after.err;
}

// The workspace's gate answers a client id it does not know as it answers
// any caller without the desktop's token; the program names the client
// token the caller sent rather than a desktop token it never had.
TEST(CliWorkspaceTest, AnUnknownClientTokenIsNamedAsTheClientToken) {
  testing::ProgramHarness h;
  ASSERT_TRUE(h.Start());
  auto r = RunZolvex(h, {"task", "get", "--task", "t", "--json"},
                     {"ZOLVEX_CLIENT_ID=cl-unknown", "ZOLVEX_CLIENT_TOKEN=wrong"});
  EXPECT_EQ(r.code, 6) << r.err;
  EXPECT_NE(r.out.find("\"reason\":\"client_token_invalid\""), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("ZOLVEX_CLIENT_TOKEN"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("桌面运行时授权无效"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zolvex
