// `zolvex mcp serve` fed raw protocol lines on standard input, against a
// fake workspace; the end of input ends the program.
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/kernel/json.h"
#include "cli/cli/cli_test_fixture.h"

namespace zolvex::cli {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;

FakeResponse Json(std::string body) {
  FakeResponse r;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

// Every test starts with a catalogue of two operations, a business route that answers 404 and one
// working operation. A test that needs another answer calls Handle again for the same path and
// relies on the later handler taking the place of this one.
class McpServeTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    UseFake();
    fake_.Handle("/api/ops", [](const FakeRequest&) {
      return Json(R"({"code":0,"msg":"ok","data":{"ops":[
        {"id":"zadavu.get","summary":"读画布","readOnly":true,"params":{"type":"object"}},
        {"id":"zadavu.node.update","summary":"改节点","readOnly":false,"params":{"type":"object"}}]}})");
    });
    // A plain 404 here must let the server start without a word about it: the raw-lines test
    // compares the whole of standard error with a single line. The 403 in the first test does add
    // a notice.
    fake_.Handle("/api/business/tools", [](const FakeRequest&) {
      FakeResponse r = Json(R"({"code":404,"reason":"not_found","msg":"no"})");
      r.status = 404;
      return r;
    });
    fake_.Handle("/api/ops/zadavu.get", [](const FakeRequest&) {
      return Json(R"({"code":0,"msg":"ok","data":{"v":1}})");
    });
  }
};

// The business routes take registered clients only: with the owner's
// token the server starts on the operations alone and says why; a client
// the catalogue refuses still ends the start.
TEST_F(McpServeTest, TheOwnersTokenServesTheOperationsWithoutTheBusinessRoutes) {
  // Both runs below meet this same 403, so the credentials in the environment alone decide between
  // starting and ending with code 6.
  fake_.Handle("/api/business/tools", [](const FakeRequest&) {
    FakeResponse r = Json(
        R"({"code":403,"data":null,"msg":"桌面运行时授权无效","reason":"desktop_token_required"})");
    r.status = 403;
    return r;
  });
  // The last line has no line break, so the tools/list answer checked below also shows that an
  // unterminated final line is read.
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  env_["ZOLVEX_OWNER_TOKEN"] = "owner-secret";
  auto served = Run({"mcp", "serve"}, input);
  EXPECT_EQ(served.code, 0) << served.err;
  EXPECT_NE(served.err.find("zolvex mcp serve: 2 个工具"), std::string::npos) << served.err;
  EXPECT_NE(served.err.find("「外部 Agent」页"), std::string::npos) << served.err;
  EXPECT_NE(served.out.find("\"zadavu.node.update\""), std::string::npos) << served.out;
  EXPECT_EQ(served.out.find("business.call"), std::string::npos) << served.out;

  // env_ carries over from one Run to the next, so the owner's token is taken out before the
  // client pair goes in.
  env_.erase("ZOLVEX_OWNER_TOKEN");
  env_["ZOLVEX_CLIENT_ID"] = "cl1";
  env_["ZOLVEX_CLIENT_TOKEN"] = "tok";
  auto refused = Run({"mcp", "serve"}, input);
  EXPECT_EQ(refused.code, 6) << refused.err;
  EXPECT_TRUE(refused.out.empty()) << refused.out;
}

TEST_F(McpServeTest, RawLinesAreAnsweredAndTheEndOfInputExitsCleanly) {
  std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      "this is not json\n"
      R"({"jsonrpc":"2.0","id":2,"method":"prompts/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"conversation.send"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"zadavu.get","arguments":{"zadavuId":"c1","operationId":"x"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":5,"method":"ping"})";
  auto r = Run({"mcp", "serve"}, input);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "zolvex mcp serve: 2 个工具，base=" + fake_.URL("/api") +
                       "（ZOLVEX_BASE_URL），client=(未登记的本机调用)\n");

  std::map<std::string, json::object> by_id;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto m = ParseJsonObject(line);
    ASSERT_TRUE(m) << line;
    by_id[WriteJson(m->at("id"))] = *m;
  }
  // Seven lines went in and six answers come back: the notification carries no id and gets none.
  // The unreadable line is answered under the id null.
  ASSERT_EQ(by_id.size(), 6u) << r.out;
  EXPECT_EQ(WriteJson(by_id["1"].at("result").at("protocolVersion")), R"("2024-11-05")");
  // The JSON-RPC codes are -32700 for a parse error, -32601 for an unknown method and -32602 for
  // invalid params. An unknown tool name gives the last of these because tools/call itself is a
  // known method.
  EXPECT_EQ(by_id["null"].at("error").at("code").as_int64(), -32700);
  EXPECT_EQ(by_id["2"].at("error").at("code").as_int64(), -32601);
  EXPECT_EQ(by_id["3"].at("error").at("code").as_int64(), -32602);
  EXPECT_EQ(WriteJson(by_id["4"].at("result")),
            R"({"content":[{"text":"{\"v\":1}","type":"text"}]})");
  EXPECT_EQ(WriteJson(by_id["5"].at("result")), "{}");

  FakeRequest call;
  for (const auto& q : fake_.Requests()) {
    if (q.path == "/api/ops/zadavu.get") call = q;
    if (q.path == "/api/ops") {
      EXPECT_FALSE(q.HasHeader("X-Zolvex-MCP"));
    }
  }
  // The caller's operationId "x" is dropped: it appears neither in params nor as opId, which goes
  // out empty.
  EXPECT_EQ(call.body, R"({"opId":"","params":{"zadavuId":"c1"}})");
  EXPECT_EQ(call.Header("X-Zolvex-MCP"), "1");
}

// Fifty calls are sent at once and the workspace holds every answer until
// all fifty requests have reached it: a server that sent them one at a time
// would see each held call give up instead. Every answer still carries its
// own request's id and result, in whatever order they come back.
TEST_F(McpServeTest, FiftyCallsAtOnceAllReachTheWorkspaceBeforeAnyIsAnswered) {
  constexpr int kCalls = 50;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool gave_up = false;  // once one call has waited in vain, the rest do not wait
  // The fake has to run this handler for many requests at once. wait_for lets go of mu while it
  // waits, which is what allows the other calls in to be counted; the fiftieth arrival then wakes
  // the 49 before it.
  fake_.Handle("/api/ops/zadavu.get", [&](const FakeRequest& q) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // The predicate is also true once gave_up is set, so the extra test keeps such a call from
    // counting as a success. With a server that sends one at a time, the first call waits ten
    // seconds and the other 49 answer "held alone" at once.
    bool all = cv.wait_for(lock, std::chrono::seconds(10), [&] {
      return arrived >= kCalls || gave_up;
    }) && !gave_up;
    gave_up = gave_up || !all;
    auto body = ParseJsonObject(q.body);
    std::string params = body ? WriteJson(body->at("params")) : "null";
    return Json(all ? R"({"code":0,"msg":"ok","data":)" + params + "}"
                    : R"({"code":0,"msg":"ok","data":"held alone"})");
  });
  // Call 7 carries id 7 and the argument n = 7, and the workspace echoes its params, so an answer
  // under the wrong id shows up as a differing number.
  std::string input;
  for (int id = 1; id <= kCalls; ++id) {
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
             R"(,"method":"tools/call","params":{"name":"zadavu.get","arguments":{"n":)" +
             std::to_string(id) + "}}}\n";
  }
  auto r = Run({"mcp", "serve"}, input);
  EXPECT_EQ(r.code, 0) << r.err;

  std::map<int64_t, std::string> results;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto m = ParseJsonObject(line);
    ASSERT_TRUE(m) << line;
    EXPECT_TRUE(results.emplace(m->at("id").as_int64(), WriteJson(m->at("result"))).second)
        << "answered twice: " << line;
  }
  ASSERT_EQ(results.size(), static_cast<size_t>(kCalls)) << r.out;
  for (const auto& [id, result] : results) {
    EXPECT_EQ(result,
              R"({"content":[{"text":"{\"n\":)" + std::to_string(id) + R"(}","type":"text"}]})");
  }
}

// Usage text goes to standard error even for -h with code 0, since standard output carries the
// protocol. Prefixes are compared because more text may follow.
TEST_F(McpServeTest, UsageErrorsLeaveStandardOutputEmpty) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {{"mcp", "--json"}, 2, "zolvex: missing_subcommand: mcp 需要 serve\n"},
      {{"mcp", "list"}, 2, "zolvex: missing_subcommand: mcp 需要 serve\n"},
      {{"mcp", "serve", "--bogus", "--json"}, 2, "未定义的参数: -bogus\n"},
      {{"mcp", "serve", "-h"}, 0, "mcp serve 的参数:\n"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    EXPECT_TRUE(r.err.starts_with(c.prefix)) << r.err;
  }
  EXPECT_EQ(fake_.RequestCount(), 0u);
}

}  // namespace
}  // namespace zolvex::cli
