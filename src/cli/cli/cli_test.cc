// The built zolvex program run as a child against a fake workspace: a
// loopback HTTP server, or an HTTP server on the workspace socket, both
// recording what they received.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "base/buildinfo/buildinfo.h"
#include "cli/cli/cli_test_fixture.h"
#include "system/localipc/localipc.h"

namespace zolvex::cli {
namespace {

namespace fs = std::filesystem;
using testing::FakeRequest;
using testing::FakeResponse;

TEST_F(CliTest, EntryAnswersUsageHelpVersionAndMachineErrors) {
  auto none = Run({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(none.err.starts_with("zolvex — Zolvex 业务操作命令行")) << none.err;
  EXPECT_TRUE(none.err.ends_with("1 内部\nzolvex: missing_command: 需要一个子命令\n")) << none.err;

  auto json = Run({"--json"});
  EXPECT_EQ(json.code, 2);
  EXPECT_EQ(json.out,
            "{\"code\":2,\"exitCode\":2,\"message\":\"未知子命令: --json\",\"reason\":\"unknown_"
            "command\"}\n");
  EXPECT_TRUE(json.err.ends_with("zolvex: unknown_command: 未知子命令: --json\n"));

  for (const char* word : {"help", "-h", "--help"}) {
    auto help = Run({word});
    EXPECT_EQ(help.code, 0) << word;
    EXPECT_EQ(help.out, "") << word;
    EXPECT_EQ(std::count(help.err.begin(), help.err.end(), '\n'), 44) << word;
  }
  auto version = Run({"version"});
  EXPECT_EQ(version.code, 0);
  // The program names itself as this build does.
  EXPECT_EQ(version.out, buildinfo::Current().version + "\n");
  EXPECT_NE(version.out, "dev\n");

  // A flag set's help request succeeds; the operation call's passes through.
  auto get_help = Run({"zadavu", "get", "-h"});
  EXPECT_EQ(get_help.code, 0);
  EXPECT_NE(get_help.err.find("-canvas"), std::string::npos);
  auto call_help = Run({"ops", "call", "x", "-h", "--json"});
  EXPECT_EQ(call_help.code, 1);
  EXPECT_NE(call_help.out.find("\"reason\":\"internal_error\""), std::string::npos);
}

TEST_F(CliTest, BaseAddressMustBeLocalAndWithoutCredentials) {
  struct Case {
    std::string url;
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.2:1/api",
       {"ops"},
       "zolvex: base_url_not_local: 首版仅支持连接本机工作区，拒绝 127.0.0.2\n"},
      {"http://LOCALHOST:1/api",
       {"ops"},
       "zolvex: base_url_not_local: 首版仅支持连接本机工作区，拒绝 LOCALHOST\n"},
      {"http://u:p@127.0.0.1:9/api",
       {"ops"},
       "zolvex: credentials_in_url: 拒绝对带凭据的 URL 发请求\n"},
      {"ftp://127.0.0.1/api", {"ops"}, "zolvex: invalid_base_url: 工作区地址不是合法 URL\n"},
      // The address is checked before the command word.
      {"http://u:p@127.0.0.1:9/api",
       {"no-such-word"},
       "zolvex: credentials_in_url: 拒绝对带凭据的 URL 发请求\n"},
  };
  for (const auto& c : cases) {
    env_["ZOLVEX_BASE_URL"] = c.url;
    auto r = Run(c.args);
    EXPECT_EQ(r.code, 2) << c.url;
    EXPECT_EQ(r.err, c.line) << c.url;
    EXPECT_EQ(r.out, "") << c.url;
  }
}

TEST_F(CliTest, WorkspaceRepliesBecomeExitCodes) {
  UseFake();
  Answer("/ops/task.get", FakeResponse::Text(409, R"({"code":409,"reason":"stale","msg":"旧了"})"));
  auto conflict = Run({"task", "get", "--task", "t1", "--json"});
  EXPECT_EQ(conflict.code, 4);
  EXPECT_EQ(conflict.out,
            "{\"code\":4,\"exitCode\":4,\"message\":\"旧了\",\"reason\":\"stale\"}\n");

  Answer("/ops/task.get", FakeResponse::Text(404, "no such page"));
  auto missing = Run({"task", "get", "--task", "t1", "--json"});
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(missing.out, "{\"code\":3,\"exitCode\":3,\"message\":\"Not Found\",\"reason\":\"\"}\n");

  Answer("/ops/task.get", FakeResponse::Text(200, R"({"code":0,"msg":"ok"})"));
  auto no_data = Run({"task", "get", "--task", "t1"});
  EXPECT_EQ(no_data.code, 1);
  EXPECT_EQ(no_data.err, "zolvex: invalid_envelope: {\"code\":0,\"msg\":\"ok\"}\n");

  Answer("/ops/task.get",
         FakeResponse::Text(
             200, R"({"code":409,"data":null,"reason":"r","msg":"m","details":{"b":1,"a":2}})"));
  auto in_envelope = Run({"task", "get", "--task", "t1", "--json"});
  EXPECT_EQ(in_envelope.code, 4);
  EXPECT_EQ(in_envelope.out,
            "{\"code\":4,\"details\":{\"a\":2,\"b\":1},\"exitCode\":4,\"message\":\"m "
            "{\\\"a\\\":2,\\\"b\\\":1}\",\"reason\":\"r\"}\n");

  Answer("/ops/task.get", Data(R"({"op":"task.get","result":{"id":"t1"}})"));
  auto ok = Run({"task", "get", "--task", "t1"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "{\n  \"op\": \"task.get\",\n  \"result\": {\n    \"id\": \"t1\"\n  }\n}\n");
  auto sent = fake_.Requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, R"({"opId":"","params":{"taskId":"t1"}})");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_FALSE(sent.HasHeader("X-Zolvex-Client"));

  Answer("/ops/task.get", FakeResponse::Redirect(302, "http://127.0.0.1:1/elsewhere"));
  auto redirect = Run({"task", "get", "--task", "t1"});
  EXPECT_EQ(redirect.code, 1);
  EXPECT_EQ(redirect.err, "zolvex: : Found\n");
}

TEST_F(CliTest, ReplyIsBoundedAtTwentyFourMebibytes) {
  UseFake();
  const std::string head = R"({"code":0,"msg":"ok","data":")";
  const std::string tail = "\"}";
  std::string exact = head + std::string(25165824 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), 25165824u);
  Answer("/ops/task.get", FakeResponse::Text(200, exact));
  auto fits = Run({"task", "get", "--task", "t", "--json"});
  EXPECT_EQ(fits.code, 0) << fits.err;
  EXPECT_EQ(fits.out.size(), 25165824 - head.size() - tail.size() + 3);

  std::string over = head + std::string(25165825 - head.size() - tail.size(), 'x') + tail;
  Answer("/ops/task.get", FakeResponse::Text(200, over));
  auto too_large = Run({"task", "get", "--task", "t"});
  EXPECT_EQ(too_large.code, 1);
  EXPECT_EQ(too_large.err,
            "zolvex: response_too_large: 工作区返回的结果超过 24 "
            "MiB，请缩小媒体检查区间或减少检查模式\n");
  EXPECT_EQ(too_large.out, "");
}

TEST_F(CliTest, CanvasCommandsSendTheirParamsOrRefuseFirst) {
  UseFake();
  Answer("/ops/zadavu.nodes.create", Data(R"({"op":"zadavu.nodes.create"})"));
  auto r = Run({"zadavu", "nodes", "create", "--canvas", "c", "--op-id", "k1",
                "--expected-revision", "2", "--node", "a:text", "--node", "b:image:x:y"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(fake_.RequestCount(), 1u);
  EXPECT_EQ(fake_.Requests()[0].body,
            R"({"opId":"k1","params":{"expectedRevision":2,"nodes":[{"title":"a","type":"text"},)"
            R"({"prompt":"x:y","title":"b","type":"image"}],"zadavuId":"c"}})");

  struct Refusal {
    std::vector<std::string> args;
    int code;
    std::string line;
  };
  const std::vector<Refusal> refusals = {
      {{"zadavu", "nodes", "create", "--canvas", "c", "--op-id", "k", "--expected-revision", "2",
        "--node", "bad"},
       2,
       "bad_node_spec: 节点格式应为 title:type[:prompt]：bad"},
      {{"zadavu", "create"}, 2, "missing_flag: --op-id 必填"},
      {{"zadavu", "node", "update", "--canvas", "c", "--node", "n", "--op-id", "k",
        "--expected-revision", "1"},
       2,
       "empty_patch: 至少要给出 --title/--prompt/--content 之一"},
      {{"zadavu", "node"}, 2, "missing_subcommand: zadavu node 需要子命令 update"},
      {{"zadavu", "edge", "make"},
       2,
       "unknown_subcommand: 未知的 canvas edge 子命令 \"make\"（只支持 create）"},
      {{"zadavu", "get", "--bogus"}, 2, "bad_flags: 未定义的参数: -bogus"},
      {{"task", "list"}, 2, "missing_subcommand: task 需要 get"},
      {{"ops", "call", "x", "--params", "{nope"}, 1, "invalid JSON params"},
      {{"undo", "a", "b"}, 2, "bad_flags: 多余的参数: b"},
      {{"undo", "--what"}, 2, "bad_flags: 未知参数: --what"},
      {{"undo", "a", "--op-id"}, 2, "missing_flag: --op-id 需要参数"},
      {{"approve"}, 2, "missing_flag: 请提供生成单编号：zolvex approve <proposalId>"},
  };
  for (const auto& c : refusals) {
    auto out = Run(c.args);
    EXPECT_EQ(out.code, c.code) << c.line;
    EXPECT_TRUE(out.err.ends_with("zolvex: " + c.line + "\n")) << out.err;
  }
  EXPECT_EQ(fake_.RequestCount(), 1u);

  // Fields not given stay out of the patch; one given empty clears.
  Answer("/ops/zadavu.node.update", Data("{}"));
  ASSERT_EQ(Run({"zadavu", "node", "update", "--canvas", "c", "--node", "n", "--op-id", "k",
                 "--expected-revision", "3", "--title="})
                .code,
            0);
  EXPECT_EQ(
      fake_.Requests().back().body,
      R"({"opId":"k","params":{"expectedRevision":3,"nodeId":"n","patch":{"title":""},"zadavuId":"c"}})");
}

TEST_F(CliTest, OwnerChannelCommandsAndTheOwnerTokenFile) {
  UseFake();
  fake_.SetDefault([](const FakeRequest&) { return Data("{}"); });
  fs::path token = fs::path(data_) / "agent_owner_token";
  ASSERT_TRUE(WriteFileAtomic(token, "owner-secret\n", {.mode = 0600}));

  ASSERT_EQ(Run({"undo", "--canvas", "c"}).code, 0);
  auto undo = fake_.Requests().back();
  EXPECT_EQ(undo.path, "/api/ops/external-writes/latest/undo");
  EXPECT_EQ(undo.body, R"({"zadavuId":"c"})");
  EXPECT_EQ(undo.Header("X-Zolvex-Owner"), "owner-secret");

  ASSERT_EQ(Run({"orders", "--canvas", " a b "}).code, 0);
  EXPECT_EQ(fake_.Requests().back().target, "/api/ops/orders?zadavuId=a+b");
  ASSERT_EQ(Run({"approve", "--proposal=p/1", "--json"}).code, 0);
  EXPECT_EQ(fake_.Requests().back().target, "/api/ops/orders/p%2F1/approve");
  EXPECT_EQ(fake_.Requests().back().body, "{}");

  // Registration carries what the environment gives, never the file.
  ASSERT_EQ(Run({"client", "register", "--label", "codex here"}).code, 0);
  auto reg = fake_.Requests().back();
  EXPECT_EQ(reg.path, "/api/ops/clients");
  EXPECT_EQ(reg.body,
            R"({"label":"codex here","mode":"read-write","approvalMode":"caller","kind":"other"})");
  EXPECT_FALSE(reg.HasHeader("X-Zolvex-Owner"));
  ASSERT_EQ(Run({"asset", "list", "--favorite"}).code, 0);
  EXPECT_EQ(fake_.Requests().back().body,
            R"({"opId":"","params":{"favorite":true,"generated":false,"kind":"","page":1,)"
            R"("pageSize":40,"project":"","query":"","recent":false}})");

  // A client's own credentials keep the owner file closed.
  env_["ZOLVEX_CLIENT_ID"] = "cl1";
  env_["ZOLVEX_CLIENT_TOKEN"] = "tok";
  ASSERT_EQ(Run({"writes"}).code, 0);
  auto as_client = fake_.Requests().back();
  EXPECT_FALSE(as_client.HasHeader("X-Zolvex-Owner"));
  EXPECT_EQ(as_client.Header("X-Zolvex-Client"), "cl1");
  EXPECT_EQ(as_client.Header("Authorization"), "Bearer tok");
  // Not even opened: a file nobody may read does not fail the command.
  env_.erase("ZOLVEX_CLIENT_TOKEN");
  ASSERT_EQ(::chmod(token.c_str(), 0), 0);
  ASSERT_EQ(Run({"writes"}).code, 0);
  // The fake trims the value: "Bearer " with the empty token.
  EXPECT_EQ(fake_.Requests().back().Header("Authorization"), "Bearer");
  env_.erase("ZOLVEX_CLIENT_ID");

  // A token file others may read is not trusted.
  ASSERT_EQ(::chmod(token.c_str(), 0644), 0);
  ASSERT_EQ(Run({"writes"}).code, 0);
  EXPECT_FALSE(fake_.Requests().back().HasHeader("X-Zolvex-Owner"));

  // The client token file wins over the variable.
  fs::path file = tmp_ / "client-token";
  ASSERT_TRUE(WriteFileAtomic(file, " from-file \n", {.mode = 0600}));
  env_["ZOLVEX_CLIENT_ID"] = "cl1";
  env_["ZOLVEX_CLIENT_TOKEN"] = "tok";
  env_["ZOLVEX_CLIENT_TOKEN_FILE"] = file.string();
  ASSERT_EQ(Run({"task", "get", "--task", "t"}).code, 0);
  EXPECT_EQ(fake_.Requests().back().Header("Authorization"), "Bearer from-file");
}

TEST_F(CliTest, UndoLatestWithoutACanvasTakesTheNewestUndoableWrite) {
  UseFake();
  fake_.SetDefault([](const FakeRequest&) { return Data("{}"); });
  Answer("/ops/external-writes", Data(R"({"writes":[
      {"opId":"w4","zadavuId":"c1","callerKind":"owner","undone":true},
      {"opId":"w3","zadavuId":"c2","callerKind":"external","clientId":"other","undone":false},
      {"opId":"w2","zadavuId":"c3","callerKind":"external","clientId":"cl1","undone":false},
      {"opId":"w1","zadavuId":"c4","callerKind":"owner","undone":false}]})"));
  env_["ZOLVEX_OWNER_TOKEN"] = "owner-secret";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"undo", "latest"}, {"undo", "--op-id", "latest"}}) {
    auto owner = Run(args);
    ASSERT_EQ(owner.code, 0) << owner.err;
    auto sent = fake_.Requests().back();
    EXPECT_EQ(sent.path, "/api/ops/external-writes/w3/undo");
    EXPECT_EQ(sent.body, R"({"zadavuId":"c2"})");
  }
  env_.erase("ZOLVEX_OWNER_TOKEN");

  // A registered client passes over the writes of other clients.
  env_["ZOLVEX_CLIENT_ID"] = "cl1";
  env_["ZOLVEX_CLIENT_TOKEN"] = "tok";
  ASSERT_EQ(Run({"undo", "latest"}).code, 0);
  EXPECT_EQ(fake_.Requests().back().path, "/api/ops/external-writes/w2/undo");
  EXPECT_EQ(fake_.Requests().back().body, R"({"zadavuId":"c3"})");

  // With a canvas the workspace resolves "latest" itself.
  ASSERT_EQ(Run({"undo", "latest", "--canvas", "c9"}).code, 0);
  EXPECT_EQ(fake_.Requests().back().path, "/api/ops/external-writes/latest/undo");
  EXPECT_EQ(fake_.Requests().back().body, R"({"zadavuId":"c9"})");

  // Nothing left to undo: not found, and no undo is asked for.
  Answer("/ops/external-writes", Data(R"({"writes":[
      {"opId":"w3","zadavuId":"c2","clientId":"other","undone":false}]})"));
  const size_t before = fake_.Requests().size();
  auto none = Run({"undo", "latest", "--json"});
  EXPECT_EQ(none.code, 3);
  EXPECT_EQ(none.err, "zolvex: external_write_not_found: 没有可撤销的外部写入\n");
  ASSERT_EQ(fake_.Requests().size(), before + 1);
  EXPECT_EQ(fake_.Requests().back().method, "GET");
}

TEST_F(CliTest, OpsCallHelpInTheNamesPlaceExitsOneAndSendsNothing) {
  UseFake();
  fake_.SetDefault([](const FakeRequest&) { return Data("{}"); });
  for (const char* word : {"-h", "--help", "-help"}) {
    auto help = Run({"ops", "call", word, "--json"});
    EXPECT_EQ(help.code, 1) << word;
    EXPECT_NE(help.out.find("\"reason\":\"internal_error\""), std::string::npos) << help.out;
    EXPECT_NE(help.err.find("-params"), std::string::npos) << help.err;
  }
  auto flags_only = Run({"ops", "call", "--params", "{}"});
  EXPECT_EQ(flags_only.code, 1);
  EXPECT_EQ(flags_only.err, "zolvex: ops call requires an operation ID\n");
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(CliTest, ARefusedClientTokenIsNamedAsTheClientToken) {
  UseFake();
  fake_.SetDefault([](const FakeRequest&) {
    return FakeResponse::Text(
        403,
        R"({"code":403,"data":null,"msg":"桌面运行时授权无效","reason":"desktop_token_required"})");
  });
  env_["ZOLVEX_CLIENT_ID"] = "cl1";
  env_["ZOLVEX_CLIENT_TOKEN"] = "wrong";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"task", "get", "--task", "t1"}, {"writes"}, {"ops"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.code, 6) << args[0];
    EXPECT_TRUE(r.err.starts_with("zolvex: client_token_invalid: 客户端令牌无效")) << r.err;
    EXPECT_NE(r.err.find("ZOLVEX_CLIENT_TOKEN"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("桌面运行时授权无效"), std::string::npos) << r.err;
  }
  // A token file that reads empty says so.
  env_["ZOLVEX_CLIENT_TOKEN_FILE"] = (tmp_ / "missing-token").string();
  auto empty = Run({"ops"});
  EXPECT_EQ(empty.code, 6);
  EXPECT_TRUE(empty.err.starts_with("zolvex: client_token_invalid: 客户端令牌为空")) << empty.err;
  env_.erase("ZOLVEX_CLIENT_TOKEN_FILE");

  env_.erase("ZOLVEX_CLIENT_ID");
  env_.erase("ZOLVEX_CLIENT_TOKEN");

  // Without client credentials the caller is told which credential it
  // sent, or that it sent none, and where to get one; the owner's file
  // tells a wrong owner token from one the route does not take.
  ASSERT_TRUE(
      WriteFileAtomic(fs::path(data_) / "agent_owner_token", "owner-secret\n", {.mode = 0600}));
  struct Case {
    std::map<std::string, std::string> env;
    std::string reason, names;
  } cases[] = {
      {{}, "credentials_missing", "ZOLVEX_CLIENT_ID"},
      {{{"ZOLVEX_OWNER_TOKEN", "not-the-owner"}}, "owner_token_invalid", "agent_owner_token"},
      {{{"ZOLVEX_OWNER_TOKEN", "owner-secret"}}, "owner_token_not_accepted", "ZOLVEX_CLIENT_ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    for (const auto& [k, v] : c.env) env_[k] = v;
    auto r = Run({"ops"});
    EXPECT_EQ(r.code, 6);
    EXPECT_TRUE(r.err.starts_with("zolvex: " + c.reason + ": ")) << r.err;
    EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("「外部 Agent」页"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("桌面运行时授权无效"), std::string::npos) << r.err;
    for (const auto& [k, v] : c.env) env_.erase(k);
  }
  // The desktop's own token is refused in the desktop's own words.
  env_["ZOLVEX_DESKTOP_TOKEN"] = "stale";
  auto desktop = Run({"ops"});
  EXPECT_EQ(desktop.code, 6);
  EXPECT_EQ(desktop.err, "zolvex: desktop_token_required: 桌面运行时授权无效\n");
}

TEST_F(CliTest, DescriptorLeadsToTheSocketOrNowhere) {
  // Without a descriptor: no workspace.
  auto none = Run({"ops"});
  EXPECT_EQ(none.code, 9);
  EXPECT_TRUE(none.err.starts_with("zolvex: runtime_not_found: 未发现运行中的 Zolvex 工作区"));

  // A socket that is gone while the TCP port answers: no fallback.
  fake_.SetDefault([](const FakeRequest&) { return Data(R"({"ops":[]})"); });
  PlantDescriptor(fake_.URL("/api"), (tmp_ / "xdg/zolvex/gone.sock").string());
  auto gone = Run({"ops"});
  EXPECT_EQ(gone.code, 9) << gone.err;
  EXPECT_TRUE(gone.err.starts_with("zolvex: transport_failed: 无法连接本地工作区 " +
                                   fake_.URL("/api") + "："))
      << gone.err;
  EXPECT_EQ(fake_.RequestCount(), 0u);

  // A live socket carries the request.
  struct Recorder : http::Handler {
    mutable std::mutex mu;
    mutable std::vector<std::pair<std::string, std::string>> seen;  // target, host
    void Serve(http::Request& r, http::ResponseWriter& w) const override {
      std::lock_guard lock(mu);
      seen.emplace_back(r.target, r.Header("Host"));
      w.Header().Set("Content-Type", "application/json");
      w.Write(
          R"({"code":0,"msg":"ok","data":{"ops":[{"id":"zadavu.get","summary":"读画布",)"
          R"("readOnly":true,"scope":"zadavu","params":{}},{"id":"zadavu.create","summary":"建画布",)"
          R"("readOnly":false,"scope":"zadavu","params":{},"submitsGeneration":true}]}})");
    }
  } recorder;
  std::string sock = (tmp_ / "xdg/zolvex/ws.sock").string();
  auto server = localipc::Listen(recorder, sock);
  ASSERT_TRUE(server) << server.error().Text();
  PlantDescriptor("http://127.0.0.1:9/api", sock);
  auto listed = Run({"ops"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "zadavu.get               read   scope=zadavu  读画布\n"
            "zadavu.create            write  scope=zadavu  建画布\n");
  auto ro = Run({"ops", "--read-only", "--json"});
  ASSERT_EQ(ro.code, 0) << ro.err;
  EXPECT_EQ(
      ro.out,
      R"([{"id":"zadavu.get","summary":"读画布","readOnly":true,"scope":"zadavu","params":{}}])"
      "\n");
  {
    std::lock_guard lock(recorder.mu);
    ASSERT_EQ(recorder.seen.size(), 2u);
    EXPECT_EQ(recorder.seen[0].first, "/api/ops");
    EXPECT_EQ(recorder.seen[0].second, "127.0.0.1:9");
  }

  // A descriptor others could have written is not believed.
  {
    auto at = runtimeinfo::DescriptorLocation(FixedEnv({{"HOME", env_["HOME"]}}), data_);
    ASSERT_TRUE(at);
    ASSERT_EQ(::chmod(at->path.c_str(), 0664), 0);
    auto foreign = Run({"ops"});
    EXPECT_EQ(foreign.code, 9);
    EXPECT_TRUE(foreign.err.starts_with("zolvex: runtime_not_found: ")) << foreign.err;
    std::lock_guard lock(recorder.mu);
    EXPECT_EQ(recorder.seen.size(), 2u);
  }

  // A pid that now names a process started after the descriptor was written.
  runtimeinfo::Info stale;
  stale.base_url = fake_.URL("/api");
  stale.pid = ::getpid();
  stale.started_at = std::chrono::system_clock::now() - std::chrono::hours(24 * 365);
  auto loc = runtimeinfo::DescriptorLocation(FixedEnv({{"HOME", env_["HOME"]}}), data_);
  ASSERT_TRUE(loc);
  stale.data_dir_hash = loc->hash;
  ASSERT_TRUE(WriteFileAtomic(loc->path, runtimeinfo::EncodeInfo(stale), {.mode = 0600}));
  auto later = Run({"ops"});
  EXPECT_EQ(later.code, 9);
  EXPECT_TRUE(later.err.starts_with("zolvex: runtime_not_found: ")) << later.err;
  EXPECT_EQ(fake_.RequestCount(), 0u);
}

}  // namespace
}  // namespace zolvex::cli
