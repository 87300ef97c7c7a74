#include "providers/pluginhost/host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/kernel/base64.h"
#include "base/kernel/context.h"
#include "base/kernel/json.h"
#include "base/procrun/child.h"
#include "base/procrun/runner.h"
#include "base/testing/temp_dir.h"

namespace zolvex::pluginhost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    fs::create_directories(dir_.path(), ec);
  }

  fs::path WriteFile(const std::string& name, const std::string& text) {
    fs::path p = dir_.path() / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p;
  }

  // The host script as a bare child, for tests that speak its protocol
  // themselves.
  static Result<std::unique_ptr<procrun::Child>> StartScript(
      std::function<void(std::string_view)> on_stderr = nullptr) {
    procrun::ChildOptions co;
    co.program = "/usr/bin/node";
    co.args = {ZOLVEX_PLUGIN_HOST_SCRIPT};
    co.env = {"PATH=/usr/bin:/bin"};
    co.on_stderr = std::move(on_stderr);
    return procrun::Child::Start(co);
  }

  // The reply lines of a bare child, one at a time: "(none)" when none
  // comes within 20 s, "(end)" at the end of its output.
  class ReplyLines {
   public:
    explicit ReplyLines(procrun::Child& child) : child_(child) {}
    std::string Next() {
      const auto until = std::chrono::steady_clock::now() + 20s;
      for (;;) {
        if (auto nl = replies_.find('\n'); nl != std::string::npos) {
          std::string l = replies_.substr(0, nl);
          replies_.erase(0, nl + 1);
          return l;
        }
        if (std::chrono::steady_clock::now() > until) return "(none)";
        pollfd pfd{child_.StdoutFd(), POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        char chunk[4096];
        ssize_t n = ::read(child_.StdoutFd(), chunk, sizeof chunk);
        if (n <= 0) return "(end)";
        replies_.append(chunk, static_cast<size_t>(n));
      }
    }

   private:
    procrun::Child& child_;
    std::string replies_;
  };

  // A host over `script` (the real one by default), with short limits so
  // time-outs take milliseconds, its log kept.
  // Fake hosts write their record beside the test, so they run without
  // the sandbox (which shows that folder read-only).
  std::unique_ptr<Host> Make(fs::path script = ZOLVEX_PLUGIN_HOST_SCRIPT,
                             std::chrono::nanoseconds limit = 400ms) {
    HostOptions o;
    o.sandbox = script == fs::path(ZOLVEX_PLUGIN_HOST_SCRIPT);
    o.resolve = [script]() -> Result<HostCommand> {
      return HostCommand{"/usr/bin/node", script.string()};
    };
    o.environ_entries = [] {
      return std::vector<std::string>{"PATH=/usr/bin:/bin", "NODE_OPTIONS=--require=/nowhere.js",
                                      "APPDATA=/x", "Path=/mixed"};
    };
    o.private_dir = dir_.path() / "cache" / "plugin-host";
    o.plugin_dirs = {dir_.path()};
    o.limits = {{"models", limit}, {"query", limit}, {"submit", limit}};
    o.abort_window = 600ms;
    o.grace = 300ms;
    o.log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    };
    return std::make_unique<Host>(std::move(o));
  }

  bool Logged(std::string_view needle) {
    std::lock_guard lock(log_mu_);
    for (const auto& l : log_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  zolvex::testing::TempDir dir_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// A fake host: a node script that records every line it reads to
// `record` and answers as `on_line` says.
std::string FakeHost(const fs::path& record, const std::string& on_line) {
  return "import { createInterface } from 'node:readline';\n"
         "import { appendFileSync } from 'node:fs';\n"
         "const out = (o) => process.stdout.write(JSON.stringify(o) + '\\n');\n"
         "const rl = createInterface({ input: process.stdin });\n"
         "rl.on('line', (line) => { appendFileSync('" +
         record.string() + "', line + '\\n'); const req = JSON.parse(line);\n" + on_line +
         "\n});\nrl.on('close', () => process.exit(0));\n";
}

std::vector<std::string> Lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST_F(HostTest, RealHostRunsModuleFunctionsConcurrently) {
  fs::path mod =
      WriteFile("pkg/provider.mjs",
                "import { existsSync } from 'node:fs';\n"
                "export async function models(args) {\n"
                "  console.log('listing');\n"
                "  await new Promise(r => setTimeout(r, args.wait));\n"
                "  return { tag: args.tag, home: process.env.HOME,\n"
                "           opts: process.env.NODE_OPTIONS ?? null,\n"
                "           appdata: process.env.APPDATA ?? null, path: process.env.Path,\n"
                "           outside: existsSync(args.outside) };\n"
                "}\n"
                "export function fails() { throw new Error('bad key'); }\n");
  auto host = Make(ZOLVEX_PLUGIN_HOST_SCRIPT, 20s);
  boost::json::value slow, fast;
  Status slow_st, fast_st;
  std::jthread a([&] {
    slow_st = host->Do(Context::Background(), slow, "p", "r1", mod.string(), "models",
                       boost::json::parse(R"({"tag":"slow","wait":200,"outside":")" +
                                          fs::read_symlink("/proc/self/exe").string() + "\"}"));
  });
  std::this_thread::sleep_for(50ms);  // the slow call goes first
  fast_st = host->Do(Context::Background(), fast, "p", "r1", mod.string(), "models",
                     boost::json::parse(R"({"tag":"fast","wait":0,"outside":"/"})"));
  a.join();
  ASSERT_TRUE(slow_st) << slow_st.error().Text();
  ASSERT_TRUE(fast_st) << fast_st.error().Text();
  EXPECT_EQ(slow.at("tag"), "slow");
  EXPECT_EQ(fast.at("tag"), "fast");
  EXPECT_TRUE(slow.at("opts").is_null());
  EXPECT_TRUE(slow.at("appdata").is_null());
  EXPECT_EQ(slow.at("path"), boost::json::value("/mixed"));
  EXPECT_EQ(slow.at("home"), boost::json::value((dir_.path() / "cache" / "plugin-host").string()));

  boost::json::value ignored;
  auto failed = host->Do(Context::Background(), ignored, "p", "r1", mod.string(), "fails",
                         boost::json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "bad key");
  host->Close();
  EXPECT_TRUE(Logged("plugin host: listing"));
  // Under the sandbox the module sees none of the program's folders.
  if (!Logged("sandbox unavailable")) {
    EXPECT_EQ(slow.at("outside"), false);
  }
}

TEST_F(HostTest, TheFirstLineIsTheCallAndRepliesMatchById) {
  fs::path record = dir_.path() / "lines.txt";
  // Answers the first call only after the second, so replies come in
  // reverse order.
  fs::path script = WriteFile(
      "fake.mjs", "let first = null;\n" +
                      FakeHost(record,
                               "if (req.id === 1) { first = req; return; }\n"
                               "out({ event: 'log', level: 'info', message: 'hi', id: 1 });\n"
                               "out('plain text');\n"
                               "out({ id: req.id, result: req.params.args.n });\n"
                               "out({ id: first.id, error: null, result: first.params.args.n });"));
  auto host = Make(script, 20s);
  boost::json::value one, two;
  Status st1;
  std::jthread a([&] {
    st1 = host->Do(Context::Background(), one, "p", "r", "/abs/m.mjs", "models",
                   boost::json::parse(R"({"n":1})"));
  });
  std::this_thread::sleep_for(100ms);
  Status st2 = host->Do(Context::Background(), two, "p", "r", "/abs/m.mjs", "models",
                        boost::json::parse(R"({"n":2})"));
  a.join();
  ASSERT_TRUE(st1) << st1.error().Text();
  ASSERT_TRUE(st2) << st2.error().Text();
  EXPECT_EQ(one, 1);
  EXPECT_EQ(two, 2);
  auto lines = Lines(record);
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      R"({"id":1,"method":"call","params":{"args":{"n":1},"fn":"models","module":"/abs/m.mjs"}})");
  EXPECT_TRUE(Logged("plugin host info: hi"));
}

TEST_F(HostTest, AChildThatExitsFailsEveryWaitingCallAndTheNextDoStartsAnother) {
  fs::path record = dir_.path() / "lines.txt";
  fs::path script = WriteFile(
      "fake.mjs", FakeHost(record,
                           "if (req.params.fn === 'die' && req.id >= 3) process.exit(3);\n"
                           "if (req.params.fn === 'ok') out({ id: req.id, result: 7 });"));
  auto host = Make(script);
  std::vector<Status> results(3);
  {
    std::vector<std::jthread> calls;
    for (int i = 0; i < 3; ++i) {
      calls.emplace_back([&, i] {
        boost::json::value v;
        results[i] = host->Do(Context::Background(), v, "p", "r", "/abs/m.mjs", "die",
                              boost::json::object());
      });
    }
  }
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "插件宿主已退出：exit status 3");
  }
  boost::json::value v;
  auto again =
      host->Do(Context::Background(), v, "p", "r", "/abs/m.mjs", "ok", boost::json::object());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(v, 7);
}

// A child that ends by itself after the only call in flight was answered
// (at once, while its caller may still be reading; later, while no call is
// in flight; or later again, after output no call waits for, more than one
// read holds) is seen to end: it is reaped, and the next call goes to a new
// child.
TEST_F(HostTest, AChildThatEndsByItselfAfterTheOnlyCallIsSeenToEnd) {
  fs::path record = dir_.path() / "lines.txt";
  fs::path script = WriteFile(
      "fake.mjs", FakeHost(record,
                           "out({ id: req.id, result: process.pid });\n"
                           "if (req.params.fn === 'killed') process.kill(process.pid, 'SIGKILL');\n"
                           "if (req.params.fn === 'exits') process.exit(0);\n"
                           "if (req.params.fn === 'later') setTimeout(() => process.exit(0), 50);\n"
                           "if (req.params.fn === 'after') setTimeout(() => {\n"
                           "  out({ id: 0, result: 'x'.repeat(300000) });\n"
                           "  setTimeout(() => process.exit(0), 50);\n"
                           "}, 20);"));
  auto host = Make(script, 20s);
  for (const char* fn : {"killed", "exits", "later", "after"}) {
    SCOPED_TRACE(fn);
    for (int call = 0; call < 5; ++call) {
      boost::json::value pid;
      ASSERT_TRUE(host->Do(Context::Background(), pid, "p", "r", "/abs/m.mjs", fn, {}));
      ASSERT_TRUE(pid.is_int64());
      // Reaped once its end was read: until then it stays a zombie.
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (::kill(static_cast<pid_t>(pid.as_int64()), 0) == 0 &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(2ms);
      }
      EXPECT_NE(::kill(static_cast<pid_t>(pid.as_int64()), 0), 0) << call;
    }
  }
}

TEST_F(HostTest, AnUnansweredCallIsAbortedAtItsTimeOut) {
  fs::path record = dir_.path() / "lines.txt";
  // Answers the abort and settles the call: the child stays current.
  fs::path script = WriteFile(
      "fake.mjs", FakeHost(record,
                           "if (req.method === 'abort') { out({ id: req.id, result: {} });\n"
                           "  out({ id: req.params.id, error: { message: 'aborted' } }); }\n"
                           "if (req.params.fn === 'ok') out({ id: req.id, result: 1 });"));
  auto host = Make(script);
  boost::json::value v;
  auto start = std::chrono::steady_clock::now();
  auto st =
      host->Do(Context::Background(), v, "p", "r", "/abs/m.mjs", "models", boost::json::object());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrDeadlineExceeded));
  EXPECT_LT(took, 400ms + 600ms + 300ms);
  auto lines = Lines(record);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"({"id":2,"method":"abort","params":{"id":1}})");
  ASSERT_TRUE(host->Do(Context::Background(), v, "p", "r", "/abs/m.mjs", "ok", {}));
  EXPECT_EQ(Lines(record).size(), 3u);  // the same child
}

TEST_F(HostTest, OnlyTheAbortAnsweredRetiresAndNothingAnsweredKills) {
  struct Case {
    const char* name;
    const char* on_line;
  } cases[] = {
      {"abort answered only", "if (req.method === 'abort') out({ id: req.id, result: {} });"},
      {"abort ignored", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path record = dir_.path() / (std::string(c.name) + ".txt");
    fs::path script = WriteFile("fake.mjs", FakeHost(record, c.on_line));
    auto host = Make(script);
    boost::json::value v;
    auto start = std::chrono::steady_clock::now();
    auto st = host->Do(Context::Background(), v, "p", "r", "/abs/m.mjs", "models", {});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrDeadlineExceeded));
    // The call's limit and the abort window come to about a second; a blocked
    // writer would hold the caller for good, so the bound leaves room for a
    // loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // The next call goes to a new child: its first line has id 1 again.
    auto next = host->Do(Context::Background(), v, "p", "r", "/abs/m.mjs", "models", {});
    EXPECT_FALSE(next);
    auto lines = Lines(record);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2].substr(0, 8), R"({"id":1,)");
  }
}

TEST_F(HostTest, AnOverlongReplyEndsTheChildAndItsCalls) {
  fs::path record = dir_.path() / "lines.txt";
  // Writes 33 MiB on one line and keeps running.
  fs::path script =
      WriteFile("fake.mjs", FakeHost(record,
                                     "if (req.method === 'call') { process.stdout.write("
                                     "'x'.repeat(33 * 1024 * 1024)); }\n"
                                     "setInterval(() => {}, 1000);"));
  auto host = Make(script);
  boost::json::value v;
  Context ctx = Context::Background().WithTimeout(10s);
  auto st = host->Do(ctx, v, "p", "r", "/abs/m.mjs", "noop", {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("插件宿主已退出")) << st.error().Text();
}

// Replies larger than any one read, several in one write and one split
// across writes, each reach their own caller whole.
TEST_F(HostTest, LargeRepliesArriveWholeHoweverTheyAreCutIntoWrites) {
  fs::path record = dir_.path() / "lines.txt";
  // Holds call 1; on call 2 writes a 5 MiB reply to 1 and a small one to 2
  // at once; call 3 gets 3 MiB in two writes a moment apart.
  fs::path script = WriteFile(
      "fake.mjs",
      FakeHost(record,
               "if (req.id === 1) return;\n"
               "const reply = (id, n) => JSON.stringify({ id, result: 'y'.repeat(n) }) + '\\n';\n"
               "if (req.id === 2) process.stdout.write(reply(1, 5 << 20) + reply(2, 7));\n"
               "if (req.id === 3) { const l = reply(3, 3 << 20);\n"
               "  process.stdout.write(l.slice(0, 1 << 20));\n"
               "  setTimeout(() => process.stdout.write(l.slice(1 << 20)), 50); }"));
  auto host = Make(script, 20s);
  boost::json::value one, two, three;
  Status st1;
  std::jthread a(
      [&] { st1 = host->Do(Context::Background(), one, "p", "r", "/abs/m.mjs", "x", {}); });
  // Call 1 is written first: its line is in the record before call 2 goes.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (Lines(record).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  Status st2 = host->Do(Context::Background(), two, "p", "r", "/abs/m.mjs", "x", {});
  a.join();
  Status st3 = host->Do(Context::Background(), three, "p", "r", "/abs/m.mjs", "x", {});
  ASSERT_TRUE(st1) << st1.error().Text();
  ASSERT_TRUE(st2) << st2.error().Text();
  ASSERT_TRUE(st3) << st3.error().Text();
  EXPECT_EQ(one, boost::json::value(std::string(size_t{5} << 20, 'y')));
  EXPECT_EQ(two, boost::json::value(std::string(7, 'y')));
  EXPECT_EQ(three, boost::json::value(std::string(size_t{3} << 20, 'y')));
}

// The longest line the host takes is 32 MiB, newline not counted.
TEST_F(HostTest, AReplyLineOfTheLongestLengthIsTakenAndOneByteMoreEndsTheChild) {
  constexpr size_t kLongest = size_t{32} << 20;
  constexpr size_t kFrame = std::string_view(R"({"id":1,"result":""})").size();
  for (size_t length : {kLongest, kLongest + 1}) {
    SCOPED_TRACE(length);
    fs::path record = dir_.path() / ("lines" + std::to_string(length) + ".txt");
    fs::path script =
        WriteFile("fake.mjs", FakeHost(record, "out({ id: req.id, result: 'z'.repeat(" +
                                                   std::to_string(length - kFrame) + ") });"));
    auto host = Make(script, 20s);
    boost::json::value v;
    auto st = host->Do(Context::Background(), v, "p", "r", "/abs/m.mjs", "x", {});
    if (length == kLongest) {
      ASSERT_TRUE(st) << st.error().Text();
      ASSERT_TRUE(v.is_string());
      EXPECT_EQ(v.get_string().size(), length - kFrame);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Text().starts_with("插件宿主已退出")) << st.error().Text();
    }
  }
}

TEST_F(HostTest, AChildThatNeverReadsHoldsNoCallerPastItsDeadline) {
  fs::path script = WriteFile("fake.mjs", "setInterval(() => {}, 1000);\n");
  auto host = Make(script);
  boost::json::value v;
  // Far more than a pipe holds.
  boost::json::object big;
  big["blob"] = std::string(size_t{4} << 20, 'a');
  auto start = std::chrono::steady_clock::now();
  auto st = host->Do(Context::Background(), v, "p", "r", "/abs/m.mjs", "models", big);
  ASSERT_FALSE(st);
  // The call's limit and the abort window come to about a second; a blocked
  // writer would hold the caller for good, so the bound leaves room for a
  // loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  host->Close();
}

TEST_F(HostTest, RepliesWithoutAResultOrWithANullErrorDecodeAsTheySay) {
  fs::path record = dir_.path() / "lines.txt";
  fs::path script = WriteFile(
      "fake.mjs",
      FakeHost(record,
               "if (req.params.fn === 'none') out({ id: req.id });\n"
               "if (req.params.fn === 'five') out({ id: req.id, error: null, result: 5 });\n"
               "if (req.params.fn === 'blank') out({ id: req.id, error: {} });\n"
               "if (req.params.fn === 'typed') { out({ id: String(req.id), result: 1 });\n"
               "  out({ id: req.id, error: 'x' }); out({ id: req.id, result: 2 }); }"));
  auto host = Make(script, 20s);
  boost::json::value v;
  EXPECT_FALSE(host->Do(Context::Background(), v, "p", "r", "/abs/m.mjs", "none", {}));
  ASSERT_TRUE(host->Do(Context::Background(), v, "p", "r", "/abs/m.mjs", "five", {}));
  EXPECT_EQ(v, 5);
  auto blank = host->Do(Context::Background(), v, "p", "r", "/abs/m.mjs", "blank", {});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "");
  // Lines with members of the wrong type are skipped.
  ASSERT_TRUE(host->Do(Context::Background(), v, "p", "r", "/abs/m.mjs", "typed", {}));
  EXPECT_EQ(v, 2);
}

TEST_F(HostTest, ANewRevisionStartsANewChild) {
  fs::path record = dir_.path() / "lines.txt";
  fs::path script =
      WriteFile("fake.mjs", FakeHost(record, "out({ id: req.id, result: process.pid });"));
  auto host = Make(script);
  boost::json::value a, b, c;
  ASSERT_TRUE(host->Do(Context::Background(), a, "p", "r1", "/abs/m.mjs", "x", {}));
  ASSERT_TRUE(host->Do(Context::Background(), b, "other", "z", "/abs/m.mjs", "x", {}));
  ASSERT_TRUE(host->Do(Context::Background(), c, "p", "r2", "/abs/m.mjs", "x", {}));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

// An abort that overtakes its call leaves a tombstone: the paid function
// never starts, and both ids are answered.
TEST_F(HostTest, AnAbortAheadOfItsCallKeepsTheCallFromStarting) {
  fs::path marker = dir_.path() / "submitted";
  fs::path mod = WriteFile("pkg/paid.mjs",
                           "import { writeFileSync } from 'node:fs';\n"
                           "export function submit(args) { writeFileSync(args.marker, 'x');"
                           " return 1; }\n");
  procrun::Options o;
  o.program = "/usr/bin/node";
  o.args = {ZOLVEX_PLUGIN_HOST_SCRIPT};
  o.env = {"PATH=/usr/bin:/bin"};
  o.timeout = 20s;
  o.stdin_data = R"({"id":2,"method":"abort","params":{"id":1}})"
                 "\n"
                 R"({"id":1,"method":"call","params":{"args":{"marker":")" +
                 marker.string() + R"("},"fn":"submit","module":")" + mod.string() + "\"}}\n";
  auto run = procrun::Run(Context::Background(), o);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_TRUE(run->Succeeded()) << run->err;
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_NE(run->out.find(R"({"id":2,"result":{"aborted":1}})"), std::string::npos) << run->out;
  EXPECT_NE(run->out.find(R"({"id":1,"error":{"message":"aborted"}})"), std::string::npos)
      << run->out;
}

// Many calls at once on the real host: each reply reaches its own caller,
// however the host groups its replies on the pipe.
TEST_F(HostTest, ManyCallsAtOnceEachGetTheirOwnReply) {
  fs::path mod = WriteFile("pkg/echo.mjs",
                           "export async function models(args) {\n"
                           "  await new Promise(r => setTimeout(r, args.n % 3));\n"
                           "  return { n: args.n, pid: process.pid };\n"
                           "}\n");
  auto host = Make(ZOLVEX_PLUGIN_HOST_SCRIPT, 20s);
  constexpr int kCalls = 100;
  std::vector<boost::json::value> replies(kCalls);
  std::vector<Status> results(kCalls);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCalls; ++i) {
      threads.emplace_back([&, i] {
        boost::json::object args{{"n", i}};
        results[i] =
            host->Do(Context::Background(), replies[i], "p", "r1", mod.string(), "models", args);
      });
    }
  }
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error().Text();
    EXPECT_EQ(replies[i].at("n"), i);
    EXPECT_EQ(replies[i].at("pid"), replies[0].at("pid"));  // one child served them all
  }
}

// Each kind of outcome a module function can have answers the same on the
// call that imports the module and on the calls after, whatever the
// function returns: a value, nothing, a throw, a promise or another
// thenable, or no function at all.
TEST_F(HostTest, EveryOutcomeAnswersTheSameOnTheFirstCallAndTheCallsAfter) {
  fs::path mod =
      WriteFile("pkg/outcomes.mjs",
                "export const value = (args) => ({ got: args.n });\n"
                "export const nothing = () => undefined;\n"
                "export const throws = () => { throw new Error('sync bad'); };\n"
                "export const resolves = async (args) => args.n + 1;\n"
                "export const rejects = async () => { throw new Error('async bad'); };\n"
                "export const thenable = () => ({ then(ok) { ok('kept'); } });\n"
                "export const notAFunction = 3;\n"
                "export const big = () => 10n;\n"
                "export const bigLater = async () => ({ n: 10n });\n"
                "export const badJson = () => ({ toJSON() { throw new Error('no json'); } });\n"
                "export default { fromDefault: () => 'default' };\n");
  struct Case {
    const char* fn;
    const char* reply;  // the decoded result, or empty for an error
    const char* error;
  } cases[] = {
      {"value", R"({"got":4})", ""},
      {"nothing", "null", ""},
      {"throws", "", "sync bad"},
      {"resolves", "5", ""},
      {"rejects", "", "async bad"},
      {"thenable", R"("kept")", ""},
      {"notAFunction", "", "module does not export notAFunction"},
      {"missing", "", "module does not export missing"},
      {"fromDefault", R"("default")", ""},
      // A result JSON cannot carry is the call's error, answered by the
      // child that keeps serving.
      {"big", "", "Do not know how to serialize a BigInt"},
      {"bigLater", "", "Do not know how to serialize a BigInt"},
      {"badJson", "", "no json"},
  };
  for (const auto& c : cases) {
    // A fresh host per case, so the first call is the one that imports.
    auto host = Make(ZOLVEX_PLUGIN_HOST_SCRIPT, 20s);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.fn) + " round " + std::to_string(round));
      boost::json::value v;
      auto st = host->Do(Context::Background(), v, "p", "r1", mod.string(), c.fn,
                         boost::json::object{{"n", 4}});
      if (*c.error) {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Text(), c.error);
      } else {
        ASSERT_TRUE(st) << st.error().Text();
        EXPECT_EQ(v, boost::json::parse(c.reply));
      }
    }
  }
}

// A module file that changed since the last call is loaded again.
TEST_F(HostTest, AChangedModuleFileIsLoadedAgain) {
  fs::path mod = WriteFile("pkg/v.mjs", "export function models() { return 1; }\n");
  auto host = Make(ZOLVEX_PLUGIN_HOST_SCRIPT, 20s);
  boost::json::value v;
  ASSERT_TRUE(host->Do(Context::Background(), v, "p", "r1", mod.string(), "models", {}));
  EXPECT_EQ(v, 1);
  WriteFile("pkg/v.mjs", "export function models() { return 22; /* the second */ }\n");
  ASSERT_TRUE(host->Do(Context::Background(), v, "p", "r1", mod.string(), "models", {}));
  EXPECT_EQ(v, 22);
}

// The module is imported again exactly when its file's modification time
// or its size moved since the import, each alone enough; a file left as it
// was keeps the module and its state (a counter of its calls).
TEST_F(HostTest, AModuleIsImportedAgainWhenItsTimeOrItsSizeMoves) {
  const fs::path mod = dir_.path() / "pkg" / "rev.mjs";
  auto module_text = [](std::string_view tag) {
    return "let calls = 0;\nexport function models() { return ['" + std::string(tag) +
           "', ++calls]; }\n";
  };
  const auto start = fs::file_time_type::clock::now() - 1h;
  struct Step {
    const char* tag;                      // the text's tag; empty: the file is left as it is
    std::chrono::microseconds time_step;  // the modification time set, after `start`
    const char* reply;
  } steps[] = {
      {"a", 0s, R"(["a",1])"},
      {"", 0s, R"(["a",2])"},      // untouched: the same module
      {"b", 10s, R"(["b",1])"},    // the same size at a later time
      {"cc", 10s, R"(["cc",1])"},  // another size at the time it had
      {"cc", 20s, R"(["cc",1])"},  // the same text, only the time moved
      {"", 20s, R"(["cc",2])"},
      {"cc", 20s + 250us, R"(["cc",1])"},  // by a fraction of a millisecond
      {"", 20s + 250us, R"(["cc",2])"},
      {"cc", 21s + 250us, R"(["cc",1])"},  // by whole seconds, the fraction kept
  };
  auto host = Make(ZOLVEX_PLUGIN_HOST_SCRIPT, 20s);
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string("step ") + s.tag + " at " + std::to_string(s.time_step.count()));
    if (*s.tag) {
      WriteFile("pkg/rev.mjs", module_text(s.tag));
      fs::last_write_time(mod, start + s.time_step);
    }
    boost::json::value v;
    auto st = host->Do(Context::Background(), v, "p", "r1", mod.string(), "models", {});
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(v, boost::json::parse(s.reply));
  }
}

// A module file that is not there, or not a file, answers with what the
// host script found at the path; whatever the file became since its
// import, the next call sees it, and once the file is back it is imported
// again. A module outside the folders the sandbox shows is not there for
// the child, however the program sees it.
TEST_F(HostTest, AModuleThatIsNotAFileAtItsPathAnswersWhatIsThere) {
  const fs::path mod = dir_.path() / "pkg" / "m.mjs";
  const std::string kGood = "export function models() { return 'kept'; }\n";
  zolvex::testing::TempDir elsewhere;
  const fs::path hidden = elsewhere.path() / "hidden.mjs";
  std::ofstream(hidden) << kGood;
  const std::string script = ZOLVEX_PLUGIN_HOST_SCRIPT;
  auto enoent = [](const fs::path& p) {
    return "ENOENT: no such file or directory, stat '" + p.string() + "'";
  };
  auto folder = [&](const fs::path& p) {
    return "Directory import '" + p.string() +
           "' is not supported resolving ES modules imported from " + script;
  };
  struct Case {
    const char* name;
    bool imported_first;           // a good module is called before the change
    std::function<void()> change;  // what becomes of the path
    fs::path path;                 // the path called
    std::string error;             // empty: the call answers "other"
  } cases[] = {
      {"never there", false, [] {}, mod, enoent(mod)},
      {"a folder", false, [&] { fs::create_directories(mod); }, mod, folder(mod)},
      {"below a file", false, [&] { WriteFile("pkg/m.mjs", kGood); }, mod / "x",
       "ENOTDIR: not a directory, stat '" + (mod / "x").string() + "'"},
      {"deleted", true, [&] { fs::remove(mod); }, mod, enoent(mod)},
      {"replaced by a folder", true,
       [&] {
         fs::remove(mod);
         fs::create_directories(mod);
       },
       mod, folder(mod)},
      {"its folder renamed", true, [&] { fs::rename(mod.parent_path(), dir_.path() / "pkg-old"); },
       mod, enoent(mod)},
      {"its folder replaced", true,
       [&] {
         fs::rename(mod.parent_path(), dir_.path() / "pkg-old");
         WriteFile("pkg/m.mjs", "export function models() { return 'other'; }\n");
       },
       mod, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "pkg");
    fs::remove_all(dir_.path() / "pkg-old");
    auto host = Make(ZOLVEX_PLUGIN_HOST_SCRIPT, 20s);
    boost::json::value v;
    if (c.imported_first) {
      WriteFile("pkg/m.mjs", kGood);
      ASSERT_TRUE(host->Do(Context::Background(), v, "p", "r1", mod.string(), "models", {}));
      EXPECT_EQ(v, "kept");
    }
    c.change();
    auto st = host->Do(Context::Background(), v, "p", "r1", c.path.string(), "models", {});
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(v, "other");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
    }
    // The file put back at the path is imported again.
    fs::remove_all(dir_.path() / "pkg");
    WriteFile("pkg/m.mjs", "export function models() { return 'back'; }\n");
    ASSERT_TRUE(host->Do(Context::Background(), v, "p", "r1", mod.string(), "models", {}));
    EXPECT_EQ(v, "back");
  }
  auto host = Make(ZOLVEX_PLUGIN_HOST_SCRIPT, 20s);
  boost::json::value v;
  auto outside = host->Do(Context::Background(), v, "p", "r1", hidden.string(), "models", {});
  host->Close();
  if (Logged("sandbox unavailable")) {
    ASSERT_TRUE(outside) << outside.error().Text();
    EXPECT_EQ(v, "kept");
  } else {
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().Text(), enoent(hidden));
  }
}

// The caller looks at the module file itself and sends its revision (its
// modification time in seconds and nanoseconds, and its size), so the host
// script compares without a look of its own; a path that holds no regular
// file, or is not absolute, gets no revision, and the script looks itself.
TEST_F(HostTest, TheCallSendsTheModulesRevision) {
  fs::path record = dir_.path() / "lines.txt";
  fs::path script = WriteFile("fake.mjs", FakeHost(record, "out({ id: req.id, result: 1 });"));
  const timespec times[] = {
      {1700000000, 0}, {1700000000, 123456789}, {1700000000, 999999999},
      {1700000000, 1}, {4102444800, 7},         {-2, 500000000},
  };
  auto host = Make(script, 20s);
  std::vector<std::string> expected;
  for (size_t i = 0; i < std::size(times); ++i) {
    fs::path p = WriteFile("pkg/t" + std::to_string(i) + ".mjs", std::string(i * 7, 'x'));
    const timespec both[2] = {times[i], times[i]};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), both, 0), 0) << i;
    expected.push_back("[" + std::to_string(times[i].tv_sec) + "," +
                       std::to_string(times[i].tv_nsec) + "," + std::to_string(i * 7) + "]");
    boost::json::value v;
    ASSERT_TRUE(host->Do(Context::Background(), v, "p", "r", p.string(), "models", {}));
  }
  fs::create_directories(dir_.path() / "folder.mjs");
  for (const std::string& p : {(dir_.path() / "folder.mjs").string(),
                               (dir_.path() / "none.mjs").string(), std::string("pkg/t0.mjs")}) {
    boost::json::value v;
    ASSERT_TRUE(host->Do(Context::Background(), v, "p", "r", p, "models", {}));
  }
  const auto lines = Lines(record);
  ASSERT_EQ(lines.size(), expected.size() + 3);
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto params = boost::json::parse(lines[i]).at("params");
    const auto* rev = params.as_object().if_contains("rev");
    ASSERT_NE(rev, nullptr) << lines[i];
    EXPECT_EQ(boost::json::serialize(*rev), expected[i]) << lines[i];
  }
  for (size_t i = expected.size(); i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find("\"rev\""), std::string::npos) << lines[i];
  }
}

// The host script takes the revision a call brings as the file's: the same
// one keeps the module and its state, another one imports the module
// again, the file unchanged, and the one its own look at the file read
// (for a call that brought none) is the same as the file's brought. A call
// whose file cannot be imported answers what the script's own look at the
// path says, whatever revision it brought.
TEST_F(HostTest, TheHostScriptComparesTheRevisionACallBrings) {
  fs::path mod =
      WriteFile("pkg/count.mjs", "let calls = 0;\nexport function models() { return ++calls; }\n");
  const timespec when = {1700000000, 123456789};
  const timespec both[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, mod.c_str(), both, 0), 0);
  const std::string real =
      R"(,"rev":[1700000000,123456789,)" + std::to_string(fs::file_size(mod)) + "]";
  fs::create_directories(dir_.path() / "folder.mjs");
  auto child = StartScript();
  ASSERT_TRUE(child) << child.error().Text();
  auto line = [](int id, const fs::path& p, std::string_view rev) {
    return R"({"id":)" + std::to_string(id) +
           R"(,"method":"call","params":{"args":{},"fn":"models","module":")" + p.string() + "\"" +
           std::string(rev) + "}}\n";
  };
  const fs::path none = dir_.path() / "none.mjs";
  const fs::path folder = dir_.path() / "folder.mjs";
  struct Step {
    fs::path path;
    std::string rev;
    const char* reply;
  } steps[] = {
      {mod, R"(,"rev":[1000,5,10])", R"({"id":1,"result":1})"},
      {mod, R"(,"rev":[1000,5,10])", R"({"id":2,"result":2})"},
      {mod, R"(,"rev":[1000,5,11])", R"({"id":3,"result":1})"},
      {mod, R"(,"rev":[1000,6,11])", R"({"id":4,"result":1})"},
      {mod, R"(,"rev":[1001,6,11])", R"({"id":5,"result":1})"},
      {mod, R"(,"rev":[1001,6,11])", R"({"id":6,"result":2})"},
      {mod, "", R"({"id":7,"result":1})"},                  // its own look: the real revision
      {mod, real, R"({"id":8,"result":2})"},                // the same, brought
      {mod, R"(,"rev":"1000")", R"({"id":9,"result":3})"},  // not a revision: its own look
      {none, R"(,"rev":[1000,5,10])",
       R"({"id":10,"error":{"message":"ENOENT: no such file or directory, stat ')"},
      {folder, R"(,"rev":[1000,5,10])", R"({"id":11,"error":{"message":"Directory import ')"},
  };
  ReplyLines replies(**child);
  int id = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(id + 1);
    ASSERT_TRUE((*child)->WriteAll(line(++id, s.path, s.rev)));
    const std::string reply = replies.Next();
    EXPECT_TRUE(reply.starts_with(s.reply)) << reply;
  }
  (*child)->CloseStdin();
  (*child)->Wait();
}

// The host script cuts its input into lines as node's readline does: at
// "\n", "\r\n" or a lone "\r" (a "\r" that ends one read and a "\n" that
// starts the next being one end, and a "\r" inside a request cutting it in
// two), with a line or a character cut between reads kept whole and a last
// line without its end still read. Each step is one write, taken as one
// read: it waits for the replies its complete lines bring, so a step that
// leaves a line unfinished brings a whole one before it.
TEST_F(HostTest, TheHostScriptCutsItsInputIntoLinesAsReadlineDoes) {
  fs::path mod = WriteFile("pkg/echo.mjs", "export function echo(args) { return args.s; }\n");
  auto call = [&](int id, std::string_view s) {
    return R"({"id":)" + std::to_string(id) + R"(,"method":"call","params":{"args":{"s":")" +
           std::string(s) + R"("},"fn":"echo","module":")" + mod.string() + "\"}}";
  };
  auto reply = [](int id, std::string_view s) {
    return R"({"id":)" + std::to_string(id) + R"(,"result":")" + std::string(s) + "\"}";
  };
  const std::string cut = call(6, "a");
  const std::string wide = call(8, "\xe4\xb8\xad");  // 中
  const size_t in_wide = wide.find("\xe4") + 1;
  struct Step {
    std::string bytes;
    std::vector<std::string> replies;
  } steps[] = {
      {call(1, "a") + "\n", {reply(1, "a")}},
      {call(2, "b") + "\r\n" + call(3, "c") + "\r" + call(4, "d") + "\n",
       {reply(2, "b"), reply(3, "c"), reply(4, "d")}},
      // A "\r" at the end of a read, then the "\n" the next read starts with.
      {call(5, "e") + "\r", {reply(5, "e")}},
      {"\n" + call(13, "k") + "\n" + cut.substr(0, 20), {reply(13, "k")}},
      {cut.substr(20) + "\n", {reply(6, "a")}},
      // A "\r" at the end of a read and no "\n" after it.
      {call(7, "f") + "\r", {reply(7, "f")}},
      {call(14, "l") + "\n" + wide.substr(0, in_wide), {reply(14, "l")}},
      {wide.substr(in_wide) + "\n\n\n", {reply(8, "\xe4\xb8\xad")}},
      // A "\r" between the members of a request makes two lines that are
      // not requests.
      {call(9, "g").insert(8, "\r") + "\n" + call(10, "h") + "\n", {reply(10, "h")}},
      {"not json\n{}\n" + call(11, "i") + "\n", {reply(11, "i")}},
      {call(12, "j"), {}},
  };
  auto child = StartScript();
  ASSERT_TRUE(child) << child.error().Text();
  ReplyLines replies(**child);
  int step = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(++step);
    ASSERT_TRUE((*child)->WriteAll(s.bytes));
    for (const auto& r : s.replies) EXPECT_EQ(replies.Next(), r);
  }
  // The last line has no end of its own: the end of the input ends it.
  (*child)->CloseStdin();
  EXPECT_EQ(replies.Next(), reply(12, "j"));
  EXPECT_EQ(replies.Next(), "(end)");
  (*child)->Wait();
}

// Replies the program does not read for a while fill the pipe; each still
// arrives whole, once and in the order of the calls, whether it went to the
// pipe at once, waited for room or came behind one that waited. Each call
// is sent once the one before it was taken (its module says so on standard
// error), so each is read and answered alone; the pipe fills first, then
// gets room in small reads while calls still come.
TEST_F(HostTest, TheHostScriptsRepliesArriveWholeAndInOrderWhenThePipeIsFull) {
  fs::path mod = WriteFile("pkg/echo.mjs",
                           "export function echo(args) { console.log('took'); return args.s; }\n");
  std::mutex mu;
  std::condition_variable cv;
  int took = 0;
  auto child = StartScript([&](std::string_view chunk) {
    std::lock_guard lock(mu);
    took += static_cast<int>(std::count(chunk.begin(), chunk.end(), '\n'));
    cv.notify_all();
  });
  ASSERT_TRUE(child) << child.error().Text();
  // About 300 bytes a reply: the first 400 fill a 64 KiB pipe twice over.
  constexpr int kFill = 400;
  constexpr int kCalls = 1200;
  auto text = [](int id) { return std::to_string(id) + std::string(280, 'a' + id % 26); };
  std::string replies;
  auto read_some = [&](int timeout_ms, size_t most) {
    pollfd pfd{(*child)->StdoutFd(), POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) <= 0) return true;
    char chunk[65536];
    ssize_t n = ::read((*child)->StdoutFd(), chunk, std::min(most, sizeof chunk));
    if (n <= 0) return false;
    replies.append(chunk, static_cast<size_t>(n));
    return true;
  };
  std::string want;
  for (int id = 1; id <= kCalls; ++id) {
    if (id > kFill) {
      ASSERT_TRUE(read_some(0, 4096));
    }
    ASSERT_TRUE((*child)->WriteAll(R"({"id":)" + std::to_string(id) +
                                   R"(,"method":"call","params":{"args":{"s":")" + text(id) +
                                   R"("},"fn":"echo","module":")" + mod.string() + "\"}}\n"));
    want += R"({"id":)" + std::to_string(id) + R"(,"result":")" + text(id) + "\"}\n";
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return took >= id; })) << id;
  }
  // The input stays open until every reply is in: the host ends at its
  // end without waiting for what its stream still holds.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (replies.size() < want.size() && std::chrono::steady_clock::now() < until) {
    if (!read_some(100, 65536)) break;
  }
  (*child)->CloseStdin();
  (*child)->Wait();
  ASSERT_EQ(replies.size(), want.size());
  for (size_t at = 0; at < want.size();) {
    const size_t end = want.find('\n', at) + 1;
    ASSERT_EQ(replies.substr(at, end - at), want.substr(at, end - at));
    at = end;
  }
}

// A call that outlives its limit is aborted on the real host: the module's
// signal fires, the abort settles the call and the child stays.
TEST_F(HostTest, AnAbortReachesTheRunningCallsSignalAndKeepsTheChild) {
  fs::path mod =
      WriteFile("pkg/slow.mjs",
                "export function models(args, signal) {\n"
                "  signal.addEventListener('abort', () => console.log('signal fired'));\n"
                "  return new Promise(() => {});\n"
                "}\n"
                "export function query() { return process.pid; }\n"
                "const seen = new Set();\n"
                "export function fresh(args, signal) {\n"
                "  const ok = !signal.aborted && !seen.has(signal);\n"
                "  seen.add(signal);\n"
                "  return ok;\n"
                "}\n");
  auto host = Make(ZOLVEX_PLUGIN_HOST_SCRIPT, 1s);
  boost::json::value before, after, ignored;
  ASSERT_TRUE(host->Do(Context::Background(), before, "p", "r1", mod.string(), "query", {}));
  auto st = host->Do(Context::Background(), ignored, "p", "r1", mod.string(), "models", {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrDeadlineExceeded));
  ASSERT_TRUE(host->Do(Context::Background(), after, "p", "r1", mod.string(), "query", {}));
  EXPECT_EQ(before, after);
  // The calls after the abort each get a signal of their own, not aborted.
  for (int i = 0; i < 3; ++i) {
    boost::json::value fresh;
    ASSERT_TRUE(host->Do(Context::Background(), fresh, "p", "r1", mod.string(), "fresh", {}));
    EXPECT_EQ(fresh, true) << i;
  }
  // The console line comes through the child's standard error on a thread
  // of its own.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!Logged("plugin host: signal fired") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(Logged("plugin host: signal fired"));
}

// Whatever the call carries reaches the child as one line of plain JSON:
// the arguments as written out, the function and the module path escaped,
// nothing sent for a path that names no file here.
TEST_F(HostTest, TheRequestLineCarriesTheArgumentsFunctionAndModuleAsWritten) {
  fs::path record = dir_.path() / "lines.txt";
  fs::path script = WriteFile("fake.mjs", FakeHost(record, "out({ id: req.id, result: 1 });"));
  struct Case {
    const char* args;  // JSON, or empty for no arguments at all
    const char* fn;
    const char* module;
    const char* params;
  } cases[] = {
      {"{}", "models", "/abs/m.mjs", R"({"args":{},"fn":"models","module":"/abs/m.mjs"})"},
      {"", "query", "/abs/m.mjs", R"({"args":null,"fn":"query","module":"/abs/m.mjs"})"},
      {R"({"s":"q\"b\\s\u0001 ü </x>","n":-1.5,"big":12345678901234567890,"a":[true,null,{}]})",
       "submit", "/abs/m.mjs",
       R"({"args":{"s":"q\"b\\s\u0001 ü </x>","n":-1.5,"big":12345678901234567890,"a":[true,null,{}]},"fn":"submit","module":"/abs/m.mjs"})"},
      {R"([1,"x",2.5e-7])", "mo\"dels", "/abs/模块 \"x\"\\.mjs",
       R"({"args":[1,"x",2.5e-7],"fn":"mo\"dels","module":"/abs/模块 \"x\"\\.mjs"})"},
      {R"({"long":")"
       "0123456789012345678901234567890123456789012345678901234567890123456789"
       "0123456789012345678901234567890123456789012345678901234567890123456789"
       "0123456789012345678901234567890123456789012345678901234567890123456789"
       "0123456789012345678901234567890123456789012345678901234567890123456789"
       R"("})",
       "models", "rel/m.mjs",
       R"({"args":{"long":")"
       "0123456789012345678901234567890123456789012345678901234567890123456789"
       "0123456789012345678901234567890123456789012345678901234567890123456789"
       "0123456789012345678901234567890123456789012345678901234567890123456789"
       "0123456789012345678901234567890123456789012345678901234567890123456789"
       R"("},"fn":"models","module":"rel/m.mjs"})"},
  };
  auto host = Make(script, 20s);
  for (const auto& c : cases) {
    boost::json::value v;
    const boost::json::value args = *c.args ? boost::json::parse(c.args) : boost::json::value();
    ASSERT_TRUE(host->Do(Context::Background(), v, "p", "r", c.module, c.fn, args)) << c.params;
  }
  const auto lines = Lines(record);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], R"({"id":)" + std::to_string(i + 1) + R"(,"method":"call","params":)" +
                            cases[i].params + "}");
  }
}

// Each reply line is taken as a whole: a line that is not one JSON object
// with a whole-number id is skipped (the next line for that id answers), a
// result beside other members or repeated decodes as the object reads, an
// error beside a result is the error, and nesting counts from the line's own
// object.
TEST_F(HostTest, EachReplyLineIsReadAsTheWholeObjectItIs) {
  fs::path record = dir_.path() / "lines.txt";
  // Writes the line the call brings (bytes in base64, "@ID@" for its id),
  // then a plain reply "next" under the same id.
  fs::path script = WriteFile(
      "fake.mjs",
      FakeHost(record,
               "const text = Buffer.from(req.params.args.b64, 'base64').toString('latin1')"
               ".split('@ID@').join(String(req.id));\n"
               "process.stdout.write(Buffer.from(text + '\\n' + JSON.stringify({ id: req.id, "
               "result: 'next' }) + '\\n', 'latin1'));"));
  const std::string deep_ok =
      std::string(kJsonMaxDepth - 1, '[') + std::string(kJsonMaxDepth - 1, ']');
  const std::string deep_over = "[" + deep_ok + "]";
  struct Case {
    std::string line;
    std::string reply;  // the decoded result as JSON, or "error:" and its text
  } cases[] = {
      {R"({"id":@ID@,"result":{"a":[1,2],"s":"ü"}})", R"({"a":[1,2],"s":"ü"})"},
      {R"({"id":@ID@,"result": 1 })", "1"},
      {"{\"id\":@ID@,\"result\":7}\r", "7"},
      {R"({"id":@ID@,"result":1,"x":2})", "1"},
      {R"({"id":@ID@,"result":1,"result":2})", "2"},
      {R"({"id":@ID@,"result":{"id":5,"result":6}})", R"({"id":5,"result":6})"},
      {R"({"id":@ID@,"result":1,"error":{"message":"m"}})", "error:m"},
      {R"({"id":@ID@,"result":1}garbage)", R"("next")"},
      {R"({"id":@ID@,"result":1}})", R"("next")"},
      {R"({"id":@ID@,"result":1,})", R"("next")"},
      {R"({"id":0@ID@,"result":1})", R"("next")"},
      {R"({"id":@ID@.0,"result":1})", R"("next")"},
      {R"({"id":@ID@,"result":"\ud800"})", R"("next")"},
      {"{\"id\":@ID@,\"result\":\"\xff\"}", R"("next")"},
      {R"({"id":@ID@,"event":"log","level":"info","message":"x","result":1})", R"("next")"},
      {R"({"id":@ID@,"result":1,"event":3})", R"("next")"},
      {R"({"id":@ID@,"result":)" + deep_over + "}", R"("next")"},
  };
  auto host = Make(script, 20s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    boost::json::value v;
    auto st = host->Do(Context::Background(), v, "p", "r", "/abs/m.mjs", "x",
                       boost::json::object{{"b64", Base64Encode(c.line)}});
    if (c.reply.starts_with("error:")) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.reply.substr(6));
    } else {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(v, boost::json::parse(c.reply));
    }
  }
  // The deepest result a line may hold, kept whole.
  boost::json::value deep;
  auto st = host->Do(
      Context::Background(), deep, "p", "r", "/abs/m.mjs", "x",
      boost::json::object{{"b64", Base64Encode(R"({"id":@ID@,"result":)" + deep_ok + "}")}});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(JsonDepth(deep), kJsonMaxDepth - 1);
}

// Waits (with a deadline) until `record` holds `count` lines.
void AwaitLines(const fs::path& record, size_t count) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (Lines(record).size() < count && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
}

// The only call in flight whose child ends halfway through its reply fails
// with the child's end, the half line is dropped, and the next call gets a
// new child.
TEST_F(HostTest, AChildThatEndsHalfwayThroughTheOnlyCallsReplyFailsItWithTheEnd) {
  fs::path record = dir_.path() / "lines.txt";
  fs::path script = WriteFile(
      "fake.mjs", FakeHost(record,
                           "if (req.params.fn === 'half') { process.stdout.write("
                           "'{\"id\":' + req.id + ',\"result\":\"par'); process.exit(3); }\n"
                           "out({ id: req.id, result: 'whole' });"));
  auto host = Make(script, 20s);
  boost::json::value v;
  auto st = host->Do(Context::Background(), v, "p", "r", "/abs/m.mjs", "half", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "插件宿主已退出：exit status 3");
  ASSERT_TRUE(host->Do(Context::Background(), v, "p", "r", "/abs/m.mjs", "ok", {}));
  EXPECT_EQ(v, "whole");
  // The new child numbers its calls from 1 again.
  const auto lines = Lines(record);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with(R"({"id":1,)")) << lines[1];
}

// A call that waits alone while later calls come, are answered and go, and
// whose reply comes in one write with another call's, gets its own reply,
// and so does every call beside it.
TEST_F(HostTest, RepliesToOtherCallsArriveWhileTheFirstCallWaits) {
  fs::path record = dir_.path() / "lines.txt";
  // Call 1 is held; call 2 is answered at once; on call 3 both 3 and 1 are
  // answered in one write, 3 first.
  fs::path script = WriteFile(
      "fake.mjs",
      FakeHost(record,
               "if (req.id === 2) out({ id: 2, result: 'two' });\n"
               "if (req.id === 3) process.stdout.write(JSON.stringify({ id: 3, result: 'three' })"
               " + '\\n' + JSON.stringify({ event: 'log', level: 'info', message: 'between' })"
               " + '\\n' + JSON.stringify({ id: 1, result: 'one' }) + '\\n');"));
  auto host = Make(script, 20s);
  boost::json::value one, two, three;
  Status st1;
  std::jthread first(
      [&] { st1 = host->Do(Context::Background(), one, "p", "r", "/abs/m.mjs", "x", {}); });
  AwaitLines(record, 1);
  Status st2 = host->Do(Context::Background(), two, "p", "r", "/abs/m.mjs", "x", {});
  Status st3 = host->Do(Context::Background(), three, "p", "r", "/abs/m.mjs", "x", {});
  first.join();
  ASSERT_TRUE(st1) << st1.error().Text();
  ASSERT_TRUE(st2) << st2.error().Text();
  ASSERT_TRUE(st3) << st3.error().Text();
  EXPECT_EQ(one, "one");
  EXPECT_EQ(two, "two");
  EXPECT_EQ(three, "three");
  EXPECT_TRUE(Logged("plugin host info: between"));
}

// The only call in flight, cancelled while it waits for its reply, returns
// the cancellation once its abort has settled, and the child serves the
// next call.
TEST_F(HostTest, TheOnlyCallCancelledWhileItWaitsIsAbortedAndTheChildStays) {
  fs::path record = dir_.path() / "lines.txt";
  fs::path script = WriteFile(
      "fake.mjs", FakeHost(record,
                           "if (req.method === 'abort') { out({ id: req.id, result: {} });\n"
                           "  out({ id: req.params.id, error: { message: 'aborted' } }); }\n"
                           "if (req.params.fn === 'ok') out({ id: req.id, result: 1 });"));
  auto host = Make(script, 20s);
  Context ctx = Context::Background().WithCancel();
  Status st;
  std::jthread call([&] {
    boost::json::value v;
    st = host->Do(ctx, v, "p", "r", "/abs/m.mjs", "held", {});
  });
  AwaitLines(record, 1);
  ctx.Cancel();
  call.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrCanceled)) << st.error().Text();
  boost::json::value v;
  ASSERT_TRUE(host->Do(Context::Background(), v, "p", "r", "/abs/m.mjs", "ok", {}));
  const auto lines = Lines(record);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], R"({"id":2,"method":"abort","params":{"id":1}})");
  EXPECT_TRUE(lines[2].starts_with(R"({"id":3,)")) << lines[2];  // the same child
}

// A reply one byte over the longest line that then stops, with nothing more
// in the pipe and the child still running, ends the child and its call
// without waiting for the call's limit.
TEST_F(HostTest, AnOverlongReplyThatStopsShortOfItsNewlineEndsTheCallAtOnce) {
  fs::path record = dir_.path() / "lines.txt";
  fs::path script = WriteFile("fake.mjs", FakeHost(record,
                                                   "process.stdout.write('{\"id\":' + req.id + "
                                                   "',\"result\":\"' + 'z'.repeat(32 * 1024 * "
                                                   "1024 + 1 - 17 - String(req.id).length));"));
  auto host = Make(script, 60s);
  boost::json::value v;
  const auto start = std::chrono::steady_clock::now();
  auto st = host->Do(Context::Background(), v, "p", "r", "/abs/m.mjs", "models", {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("插件宿主已退出")) << st.error().Text();
  // Well inside the call's limit, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(HostCommandTest, ChildEnvKeepsTheListedNamesInTheirOwnSpelling) {
  auto env = ChildEnv({"Path=/a", "NODE_OPTIONS=x", "APPDATA=y", "=C:=C:\\", "http_proxy=p",
                       "HOME=/h", "SECRET_KEY=s"});
  EXPECT_EQ(env, (std::vector<std::string>{"Path=/a", "http_proxy=p", "HOME=/h"}));
}

TEST(HostCommandTest, TheScriptIsLookedForOnlyBesideTheProgram) {
  zolvex::testing::TempDir dir;
  fs::create_directories(dir.path() / "bin" / "agent-host");
  fs::path exe = dir.path() / "bin" / "zolvex";
  auto missing = ResolveCommand(exe, "/usr/bin:/bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "找不到插件宿主脚本 plugin-host.mjs");
  std::ofstream(dir.path() / "bin" / "agent-host" / "plugin-host.mjs") << "";
  auto found = ResolveCommand(exe, "/usr/bin:/bin");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->node, "/usr/bin/node");
  auto no_node = ResolveCommand(exe, "/nowhere");
  ASSERT_FALSE(no_node);
  EXPECT_EQ(no_node.error().Text(), "找不到运行插件需要的 Node");
  EXPECT_TRUE(BundledConfig(exe, "linux").host_command.empty());
}

}  // namespace
}  // namespace zolvex::pluginhost
