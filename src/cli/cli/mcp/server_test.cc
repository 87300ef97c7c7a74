// The protocol loop fed raw lines through a pipe and read back line by line.
#include "cli/cli/mcp/server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/kernel/json.h"
#include "gtest/gtest.h"

namespace zolvex::cli::mcp {
namespace {

using namespace std::chrono_literals;

// Plays the client: Serve runs on its own thread between two pipes, and the test thread writes to
// one and reads from the other. The Server is held by reference and must outlive the Wire, so
// tests declare it first.
class Wire {
 public:
  explicit Wire(Server& server, Context ctx = Context::Background()) {
    EXPECT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    thread_ = std::jthread([this, &server, ctx] {
      result_ = server.Serve(ctx, in_[0], out_[1]);
      ::close(out_[1]);
      // Closing the write end lets Line see the end of the output once Serve has returned. The -1
      // keeps the destructor from closing the descriptor again.
      out_[1] = -1;
    });
  }
  ~Wire() {
    // The order matters: ending the input makes Serve return, assigning an empty jthread joins the
    // old one, and only then are the descriptors it was using closed.
    CloseInput();
    thread_ = {};
    for (int fd : {in_[0], out_[0], out_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  void Send(std::string_view line) {
    std::string text(line);
    text += '\n';
    // Expects the whole line to go in one write, which holds for the short lines sent to a
    // blocking pipe here.
    ASSERT_EQ(::write(in_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseInput() {
    if (in_[1] >= 0) ::close(in_[1]);
    // Makes a second call harmless: a test may close the input itself before Finish and the
    // destructor do so again.
    in_[1] = -1;
  }
  // The next output line; "" when none comes within 10 s or the output ends.
  std::string Line() {
    // One deadline for the whole line, so output arriving in small pieces cannot stretch the wait
    // past 10 s.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      // Looked at before polling, because one read may bring several lines; the others stay in
      // `pending_` for later calls.
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return "";
      pollfd p{out_[0], POLLIN, 0};
      // A timeout and an interrupted poll both go round again; the remaining time computed above
      // decides whether to give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_[0], buf, sizeof buf);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  json::object Message() {
    std::string line = Line();
    auto parsed = ParseJsonObject(line);
    // A line that is not a JSON object is recorded as a failure, and the caller gets an empty
    // object to go on with.
    EXPECT_TRUE(parsed) << line;
    return parsed ? *parsed : json::object{};
  }
  // Waits for Serve to return and gives its status and every line after.
  std::pair<Status, std::vector<std::string>> Finish() {
    CloseInput();
    std::vector<std::string> rest;
    // An empty string ends the loop, whether it stands for the end of the output or for 10 s
    // without a line.
    for (std::string l; !(l = Line()).empty();) rest.push_back(l);
    // `result_` is written by the serving thread, so it may be read only after the join.
    thread_.join();
    return {result_, rest};
  }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::string pending_;
  Status result_ = Ok();
  // Declared last and so destroyed first, while the members its function uses still exist.
  std::jthread thread_;
};

Tool EchoTool(std::string name, bool read_only) {
  return {name, "echo " + name, R"({"type":"object"})", read_only,
          [](const Context&, const json::value* args) {
            // Gives the arguments back as JSON text, and "none" for a call that had no such
            // member, so a test can tell the two apart.
            return TextResult(args == nullptr ? "none" : WriteJson(*args));
          }};
}

// A latch the tests open from their own thread; waits are bounded by 10 s.
struct Gate {
  std::mutex mu;
  // The `_any` variant, because only it has waits that take a stop token, which WaitOpen uses.
  std::condition_variable_any cv;
  int arrived = 0;
  bool open = false;
  void Arrive() {
    std::lock_guard lock(mu);
    ++arrived;
    cv.notify_all();
  }
  // True once at least `n` handlers have arrived, false after 10 s. Arrivals before the call count
  // too, so the order of the two threads does not matter.
  bool WaitArrived(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return arrived >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool WaitOpen(const Context& ctx) {
    std::unique_lock lock(mu);
    std::stop_token st = ctx.StopToken();
    // Gives the state of `open` when the wait ends: true for an opened gate, false for a cancelled
    // context or a timeout.
    return cv.wait_for(lock, st, 10s, [&] { return open; });
  }
};

TEST(McpServer, AnswersRawLinesByTheRules) {
  Server server({"zolvex", "1.0.0"});
  server.AddTool(EchoTool("a.read", true));
  server.AddTool(EchoTool("a.write", false));
  Wire wire(server);

  struct Case {
    std::string line;
    std::string answer;  // "" for no answer
  };
  // The answers are compared as whole strings, so they fix the key order and the absence of spaces
  // along with the values.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2025-03-26","serverInfo":{"name":"zolvex","version":"1.0.0"}}})"},
      {R"({"jsonrpc":"2.0","id":"s","method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       R"({"id":"s","jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2025-06-18","serverInfo":{"name":"zolvex","version":"1.0.0"}}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{}})", ""},
      {R"({"jsonrpc":"2.0","id":99,"result":{}})", ""},
      {"   ", ""},
      {R"({"jsonrpc":"2.0","id":2,"method":"ping"})", R"({"id":2,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})",
       R"({"id":3,"jsonrpc":"2.0","result":{"tools":[{"annotations":{"readOnlyHint":true},"description":"echo a.read","inputSchema":{"type":"object"},"name":"a.read"},{"annotations":{"readOnlyHint":false},"description":"echo a.write","inputSchema":{"type":"object"},"name":"a.write"}]}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nope"}})",
       R"({"error":{"code":-32602,"message":"unknown tool: nope"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{}})",
       R"({"error":{"code":-32602,"message":"tools/call needs a tool name"},"id":6,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"a.read","arguments":{"x":[1,2]}}})",
       R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"{\"x\":[1,2]}","type":"text"}]}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"a.write"}})",
       R"({"id":8,"jsonrpc":"2.0","result":{"content":[{"text":"none","type":"text"}]}})"},
      {R"({"jsonrpc":"1.0","id":9,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"not a JSON-RPC 2.0 message"},"id":9,"jsonrpc":"2.0"})"},
      {R"([{"jsonrpc":"2.0","id":10,"method":"ping"}])",
       R"({"error":{"code":-32600,"message":"a message must be a JSON object"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
       R"({"error":{"code":-32600,"message":"a request id must be a string or an integer"},"id":null,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    wire.Send(c.line);
    // Silence is checked indirectly: had such a line been answered, that answer would be read in
    // place of the one expected for a later line.
    if (c.answer.empty()) continue;
    EXPECT_EQ(wire.Line(), c.answer) << c.line;
  }
  // A broken line answers a parse error and the next line is served.
  wire.Send(R"({"jsonrpc":"2.0","id":11,"method":)");
  // Only the id and the code are compared, since the message carries the JSON parser's own
  // wording.
  json::object broken = wire.Message();
  EXPECT_TRUE(broken["id"].is_null());
  EXPECT_EQ(broken["error"].as_object()["code"].as_int64(), -32700);
  // A lone carriage return is a blank line once trimmed and gets no answer. The ping after it
  // shows that a line ending in "\r\n" is read like any other.
  wire.Send("\r");
  wire.Send(R"({"jsonrpc":"2.0","id":12,"method":"ping"})"
            "\r");
  EXPECT_EQ(wire.Line(), R"({"id":12,"jsonrpc":"2.0","result":{}})");

  // The last line may end without a line break.
  auto [st, rest] = wire.Finish();
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(rest.empty());
}

TEST(McpServer, ResultsCarryMediaAsBase64AndTheErrorFlag) {
  Server server({"zolvex", "1.0.0"});
  server.AddTool(
      {"m", "media", R"({"type":"object"})", true, [](const Context&, const json::value*) {
         ToolResult r = TextResult("facts", true);
         // The length is passed explicitly. These 4 bytes give 6 base64 characters and two "=",
         // while the 2 bytes of "ab" below give 3 and one "=", so both paddings are covered.
         r.content.push_back({Content::Kind::kImage, std::string("\x89PNG", 4), "image/png"});
         r.content.push_back({Content::Kind::kAudio, "ab", "audio/wav"});
         return r;
       }});
  Wire wire(server);
  wire.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"m"}})");
  EXPECT_EQ(wire.Line(),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"facts","type":"text"},)"
            R"({"data":"iVBORw==","mimeType":"image/png","type":"image"},)"
            R"({"data":"YWI=","mimeType":"audio/wav","type":"audio"}],"isError":true}})");
}

TEST(McpServer, CallsRunConcurrentlyAndACancelledCallIsNotAnswered) {
  Gate gate;
  std::atomic<int> cancelled{0};
  // The bound of 8 leaves room for the six calls to run at once; with fewer than six workers the
  // wait for arrivals below would time out.
  Server server({"zolvex", "1.0.0"}, 8);
  server.AddTool({"wait", "waits for the gate", R"({"type":"object"})", true,
                  [&](const Context& ctx, const json::value*) {
                    gate.Arrive();
                    bool open = gate.WaitOpen(ctx);
                    // The cancelled call's context is done before the gate
                    // opens, whichever its wait noticed first.
                    if (ctx.Done()) {
                      ++cancelled;
                      return TextResult("stopped", true);
                    }
                    return TextResult(open ? "passed" : "timed out");
                  }});
  Wire wire(server);
  // Six calls are in their handlers at once before any is let through.
  for (int id = 1; id <= 6; ++id) {
    wire.Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
              R"(,"method":"tools/call","params":{"name":"wait"}})");
  }
  ASSERT_TRUE(gate.WaitArrived(6));
  wire.Send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3,"reason":"user"}})");
  // The reader stays free while the calls wait.
  wire.Send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  // The cancellation was sent ahead of the ping and one thread reads both, so this answer also
  // proves the cancellation was handled before the gate opens.
  EXPECT_EQ(wire.Line(), R"({"id":"p","jsonrpc":"2.0","result":{}})");
  gate.Open();
  // A set, because the workers finish in no fixed order.
  std::set<std::string> answered;
  for (int i = 0; i < 5; ++i) {
    json::object m = wire.Message();
    answered.insert(WriteJson(m["id"]));
    EXPECT_EQ(WriteJson(m["result"]), R"({"content":[{"text":"passed","type":"text"}]})");
  }
  EXPECT_EQ(answered, (std::set<std::string>{"1", "2", "4", "5", "6"}));
  auto [st, rest] = wire.Finish();
  EXPECT_TRUE(st);
  EXPECT_TRUE(rest.empty()) << rest.front();
  // Finish has joined the serving thread, and Serve joins its workers, so the count is final here.
  EXPECT_EQ(cancelled.load(), 1);
}

TEST(McpServer, EndOfInputWaitsForRunningCallsAndTheirAnswers) {
  Gate gate;
  Server server({"zolvex", "1.0.0"});
  server.AddTool(
      {"wait", "", R"({"type":"object"})", true, [&](const Context& ctx, const json::value*) {
         gate.Arrive();
         return TextResult(gate.WaitOpen(ctx) ? "late" : "stopped");
       }});
  Wire wire(server);
  wire.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait"}})");
  // Makes sure the handler is running before the input closes, so the end of input meets a call in
  // progress rather than an unread line.
  ASSERT_TRUE(gate.WaitArrived(1));
  wire.CloseInput();
  gate.Open();
  auto [st, rest] = wire.Finish();
  EXPECT_TRUE(st);
  // The end of input cancels nothing: the handler sees the gate open and answers "late", and Serve
  // returns only after that.
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0],
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"late","type":"text"}]}})");
}

TEST(McpServer, CancellingTheServingContextEndsTheRunAndItsCalls) {
  Gate gate;
  // The Wire gets a copy of this context, and cancelling it here has to reach both the reader and
  // the handler's child context.
  Context serving = Context::Background().WithCancel();
  Server server({"zolvex", "1.0.0"});
  server.AddTool(
      {"wait", "", R"({"type":"object"})", true, [&](const Context& ctx, const json::value*) {
         gate.Arrive();
         gate.WaitOpen(ctx);
         return TextResult(ctx.Done() ? "cancelled" : "open");
       }});
  Wire wire(server, serving);
  wire.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait"}})");
  ASSERT_TRUE(gate.WaitArrived(1));
  serving.Cancel();
  // The input stays open: the run ends on the cancellation alone.
  std::vector<std::string> lines;
  for (std::string l; !(l = wire.Line()).empty();) lines.push_back(l);
  // Still answered, unlike a call cancelled by a notification: cancelling the serving context does
  // not set the call's own `cancelled` flag.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("cancelled"), std::string::npos);
}

}  // namespace
}  // namespace zolvex::cli::mcp
