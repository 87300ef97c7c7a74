// The zolvex program against the headless desktop backend: it finds the
// running workspace through the descriptor the backend published for its
// data folder, reaches its API and takes the workspace's own refusal as its
// exit code; once the backend has stopped, no workspace is found.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/kernel/json.h"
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
                  const std::vector<std::string>& extra = {}, const std::string& input = "") {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    if (!kv.starts_with("ZOLVEX_")) env.emplace_back(kv);
  }
  env.push_back("ZOLVEX_DATA_DIR=" + h.data_dir().string());
  env.insert(env.end(), extra.begin(), extra.end());
  auto out = h.root() / "zolvex.out";
  auto err = h.root() / "zolvex.err";
  auto in = h.root() / "zolvex.in";
  std::ofstream(in, std::ios::binary | std::ios::trunc) << input;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::open(in.c_str(), O_RDONLY), 0);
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
  // A caller with no credential is told so, and where to get one, not
  // the desktop's own refusal.
  EXPECT_EQ(listed.code, 6) << listed.err;
  EXPECT_NE(listed.out.find("\"reason\":\"credentials_missing\""), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("「外部 Agent」页"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("桌面运行时授权无效"), std::string::npos) << listed.out;
  // A wrong owner token is named as the owner token.
  auto wrong = RunZolvex(h, {"ops", "--json"}, {"ZOLVEX_OWNER_TOKEN=not-the-owner"});
  EXPECT_EQ(wrong.code, 6) << wrong.err;
  EXPECT_NE(wrong.out.find("\"reason\":\"owner_token_invalid\""), std::string::npos) << wrong.out;
  EXPECT_EQ(wrong.out.find("桌面运行时授权无效"), std::string::npos) << wrong.out;

  h.Stop();
  auto after = RunZolvex(h, {"task", "get", "--task", "t"});
  EXPECT_EQ(after.code, 9) << after.err;
}

// The owner's own tool (the command line, as its tool server does) moves
// a node with the workspace owner token: the move is an outside write,
// listed with the agents' writes and undone by its operation id, while a
// move the page makes through the same operation stays the page's own.
TEST(CliWorkspaceTest, AnOwnerTokenMoveIsListedAsAnOutsideWriteAndUndone) {
  testing::ProgramHarness h;
  ASSERT_TRUE(h.Start());
  const std::string node = R"([{"id":"n1","type":"image","position":{"x":10,"y":20}}])";
  ASSERT_TRUE(h.SaveCanvas("z1", 0, node));
  ASSERT_TRUE(h.SaveCanvas("z2", 0, node));
  auto revision = [&](const std::string& id) {
    return h.Query("SELECT revision FROM zadavu_projects WHERE id = ?", {id});
  };
  auto position_x = [&](const std::string& id) -> double {
    auto project = testing::ProgramHarness::Data(h.Api("GET", "/zadavu-projects/" + id));
    const boost::json::value* nodes = project["project"].as_object().if_contains("nodes");
    if (nodes == nullptr) return -1;
    return nodes->at(0).at("position").at("x").to_number<double>();
  };
  auto move = [&](const std::string& id, int x) {
    return R"({"zadavuId":")" + id + R"(","nodeId":"n1","position":{"x":)" + std::to_string(x) +
           R"(,"y":400},"expectedRevision":)" + revision(id) + "}";
  };
  const std::string owner = Slurp(h.data_dir() / "agent_owner_token");
  ASSERT_FALSE(owner.empty());
  const std::vector<std::string> owner_env{"ZOLVEX_OWNER_TOKEN=" + owner};

  auto moved = RunZolvex(
      h,
      {"ops", "call", "zadavu.node.move", "--operation-id", "move-1", "--params", move("z1", 300)},
      owner_env);
  ASSERT_EQ(moved.code, 0) << moved.out << moved.err;
  EXPECT_EQ(position_x("z1"), 300);
  auto page = h.Api("POST", "/ops/zadavu.node.move",
                    R"({"opId":"page-move","params":)" + move("z2", 500) + "}");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(position_x("z2"), 500);

  auto listed = RunZolvex(h, {"writes", "--json"}, owner_env);
  ASSERT_EQ(listed.code, 0) << listed.out << listed.err;
  auto answer = ParseJson(listed.out);
  ASSERT_TRUE(answer && answer->is_object()) << listed.out;
  const boost::json::value* writes = answer->as_object().if_contains("writes");
  ASSERT_TRUE(writes != nullptr && writes->is_array()) << listed.out;
  ASSERT_EQ(writes->as_array().size(), 1u) << listed.out;  // not the page's
  const boost::json::object& write = writes->as_array()[0].as_object();
  EXPECT_EQ(write.at("opId"), "move-1");
  EXPECT_EQ(write.at("zadavuId"), "z1");
  EXPECT_EQ(write.at("op"), "zadavu.node.move");
  EXPECT_EQ(write.at("undone"), false);

  auto undone = RunZolvex(h, {"undo", "move-1", "--canvas", "z1", "--json"}, owner_env);
  ASSERT_EQ(undone.code, 0) << undone.out << undone.err;
  EXPECT_NE(undone.out.find("\"undone\":true"), std::string::npos) << undone.out;
  EXPECT_EQ(position_x("z1"), 10);
  EXPECT_EQ(position_x("z2"), 500);
  auto again = RunZolvex(h, {"undo", "move-1", "--canvas", "z1", "--json"}, owner_env);
  EXPECT_NE(again.code, 0);
  EXPECT_NE(again.out.find("already_undone"), std::string::npos) << again.out;
}

// The owner's tool server: `zolvex mcp serve` starts with the owner token
// alone (the business routes, which take registered clients, are left
// out), and a write through one of its tools is an outside write, listed
// and undone by its operation id.
TEST(CliWorkspaceTest, TheToolServerStartsWithTheOwnerTokenAndItsWriteIsUndone) {
  testing::ProgramHarness h;
  ASSERT_TRUE(h.Start());
  ASSERT_TRUE(h.SaveCanvas("z1", 0, R"([{"id":"n1","type":"image","position":{"x":10,"y":20}}])"));
  const std::string revision = h.Query("SELECT revision FROM zadavu_projects WHERE id = ?", {"z1"});
  auto position_x = [&]() -> double {
    auto project = testing::ProgramHarness::Data(h.Api("GET", "/zadavu-projects/z1"));
    return project["project"]
        .as_object()
        .at("nodes")
        .at(0)
        .at("position")
        .at("x")
        .to_number<double>();
  };
  const std::string owner = Slurp(h.data_dir() / "agent_owner_token");
  ASSERT_FALSE(owner.empty());
  const std::vector<std::string> owner_env{"ZOLVEX_OWNER_TOKEN=" + owner};
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"zadavu.node.move",)"
      R"("arguments":{"zadavuId":"z1","nodeId":"n1","position":{"x":300,"y":400},)"
      R"("expectedRevision":)" +
      revision + R"(,"operationId":"mcp-move-1"}}})" + "\n";
  auto served = RunZolvex(h, {"mcp", "serve"}, owner_env, input);
  ASSERT_EQ(served.code, 0) << served.err;
  EXPECT_NE(served.err.find("zolvex mcp serve: "), std::string::npos) << served.err;
  EXPECT_NE(served.out.find("\"id\":2"), std::string::npos) << served.out;
  EXPECT_EQ(served.out.find("\"isError\":true"), std::string::npos) << served.out;
  EXPECT_EQ(position_x(), 300);

  auto listed = RunZolvex(h, {"writes", "--json"}, owner_env);
  ASSERT_EQ(listed.code, 0) << listed.out << listed.err;
  EXPECT_NE(listed.out.find("\"opId\":\"mcp-move-1\""), std::string::npos) << listed.out;
  auto undone = RunZolvex(h, {"undo", "mcp-move-1", "--canvas", "z1", "--json"}, owner_env);
  ASSERT_EQ(undone.code, 0) << undone.out << undone.err;
  EXPECT_NE(undone.out.find("\"undone\":true"), std::string::npos) << undone.out;
  EXPECT_EQ(position_x(), 10);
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
