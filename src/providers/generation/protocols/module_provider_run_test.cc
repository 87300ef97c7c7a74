/*
 * Runs module provider tasks end to end through a NodeHost that executes a small script, and
 * checks the calls made, the errors returned and the observations reported. The fixture writes the
 * script to a temporary directory; the API key given to Run picks the script's behaviour, and
 * Calls reads back the log the script keeps. Log and query counter live on disk and outlast a
 * single run, so tests that count calls per scenario use ResetCalls in between. Waiting is
 * simulated: the poll policy's sleep advances a fake clock.
 */
#include "providers/generation/protocols/module_provider_run.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "base/kernel/env.h"
#include "base/kernel/json.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "providers/failure/errors.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/http.h"
#include "providers/generation/transport/receipt_test_support.h"
#include "providers/generation/transport/transport.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

// Behaves by the API key it is given and appends one line per call to the
// log file named in its first line: "<function> <taskId> <idempotencyKey>".
// The query count lives in a file beside the log, since every call is a
// new process.
constexpr std::string_view kTaskModule = R"JS(
const fs = require('fs');
function record(fn, args) {
  fs.appendFileSync(LOG, `${fn} ${args.taskId || '-'} ${(args.request.extra || {}).idempotencyKey || '-'}\n`);
}
function queries() {
  const n = fs.existsSync(LOG + '.n') ? Number(fs.readFileSync(LOG + '.n', 'utf8')) + 1 : 1;
  fs.writeFileSync(LOG + '.n', String(n));
  return n;
}
exports.submit = (args) => {
  record('submit', args);
  switch (args.config.apiKey) {
    case 'done': return { taskId: 'job-0', status: 'succeeded', result: { text: 'at once' } };
    case 'noid': return { status: 'pending' };
    case 'rejected': return { status: 'failed', message: 'quota used up' };
    case 'shape': return { status: 42 };
    default: return { taskId: 'job/1', status: 'pending' };
  }
};
exports.query = (args) => {
  record('query', args);
  const n = queries();
  switch (args.config.apiKey) {
    case 'misses': throw new Error('query miss ' + n);
    case 'flaky':
      if (n === 1 || n === 3 || n === 4) throw new Error('query miss ' + n);
      if (n < 6) return { status: '' };
      return { taskId: args.taskId, status: 'succeeded', result: { text: 'polled ' + n } };
    default:
      if (n < 2) return { status: 'processing' };
      return { taskId: args.taskId, status: 'succeeded', result: { text: 'polled ' + n } };
  }
};
)JS";

class ModuleProviderRunTest : public ::testing::Test {
 protected:
  ModuleProviderRunTest() : receipts_(std::make_shared<KeepingReceipts>()) {
    log_ = (dir_.path() / "calls.log").string();
    std::string module = (dir_.path() / "task.js").string();
    // The log path goes in as a JSON string, which JavaScript reads as a literal with quotes and
    // backslashes already escaped. The temporary stream closes at the end of the statement, so the
    // file is complete before the host loads it.
    std::ofstream(module) << "const LOG = " << json::serialize(json::value(log_)) << ";\n"
                          << kTaskModule;
    provider_.plugin = "acme";
    provider_.module = module;
    provider_.info.id = "acme-text";
    provider_.info.version = "1.0.0";
    provider_.info.categories = {"text"};
    NodeHostOptions options;
    options.env = FixedEnv({{"PATH", ProcessEnv()("PATH")}});
    deps_.host = std::make_shared<NodeHost>(options);
    input_.mode = "text";
    input_.prompt = "hello";
    input_.config.base_url = "https://api.example.test/v1/";
    input_.config.model = "m";
  }
  ~ModuleProviderRunTest() override { receipts_->Clear(); }

  // A non-empty `resumed` becomes the provider request id, which makes the run query that task
  // instead of submitting; the default leads to a submit.
  Context Ctx(std::string resumed = "") {
    CallRuntime runtime;
    runtime.receipts = receipts_;
    runtime.call.task_id = "task-1";
    runtime.call.provider_request_id = std::move(resumed);
    return WithProviderTransportEnv(WithRuntime(Context::Background(), runtime),
                                    {.clock = &clock_});
  }

  // The sleep advances the same clock that Ctx puts into the context, so waits between queries
  // cost no real time yet still show as elapsed there.
  VideoPollPolicy Policy() {
    VideoPollPolicy p = DefaultVideoPollPolicy();
    p.initial_delay = Duration::zero();
    p.sleep = [this](const Context&, Duration d) -> Status {
      clock_.Advance(d);
      return Ok();
    };
    return p;
  }

  zolvex::Result<json::object> Run(const Context& ctx, std::string key) {
    input_.config.api_key = std::move(key);
    return RunModuleProviderTask(ctx, deps_, input_, provider_, Policy());
  }

  // A log that was never written cannot be opened and gives an empty list, which is how a test
  // sees that no module function ran.
  std::vector<std::string> Calls() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Both files must go: a counter left behind would start the next scenario at a later query
  // number. Removing a file that does not exist is not an error.
  void ResetCalls() {
    std::filesystem::remove(log_);
    std::filesystem::remove(log_ + ".n");
  }

  // Declared first, so it is destroyed after `deps_` has dropped its reference to the host.
  testing::TempDir dir_;
  std::string log_;
  protocol::ModuleProvider provider_;
  ModuleTaskDeps deps_;
  Input input_;
  testing::FakeClock clock_;
  std::shared_ptr<KeepingReceipts> receipts_;
};

TEST_F(ModuleProviderRunTest, SubmitsThenQueriesUntilDoneAndReportsEachCall) {
  auto got = Run(WithSubmissionKey(Ctx(), "task-1:1"), "ok");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->at("text").as_string(), "polled 2");
  // The script writes `-` for the task id it does not get at submit. Query 1 answers `processing`
  // and query 2 `succeeded`, hence two queries, both carrying the key of the submit.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"submit - task-1:1", "query job/1 task-1:1",
                                               "query job/1 task-1:1"}));
  std::vector<TransportObservation> seen = receipts_->seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].request->method, "POST");
  EXPECT_EQ(seen[0].request->url, "plugin://acme/tasks");
  EXPECT_EQ(seen[0].status_code, 200);
  auto body = ParseJsonObject(seen[0].body);
  ASSERT_TRUE(body) << seen[0].body;
  EXPECT_EQ(body->at("task_id").as_string(), "job/1");
  EXPECT_EQ(seen[1].request->method, "GET");
  // The slash in `job/1` is percent-encoded, so the id stays a single path segment of the address.
  EXPECT_EQ(seen[1].request->url, "plugin://acme/tasks/job%2F1");
}

TEST_F(ModuleProviderRunTest, ResumedRunQueriesFirstAndNeverSubmits) {
  auto got = Run(Ctx("job/1"), "ok");
  ASSERT_TRUE(got) << got.error().Text();
  // This loop would also pass on an empty log; the count after it proves that the queries ran.
  for (const std::string& line : Calls()) EXPECT_TRUE(line.starts_with("query job/1")) << line;
  EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(ModuleProviderRunTest, KeysRepeatOnlyUnderOneSubmissionKey) {
  ASSERT_TRUE(Run(WithSubmissionKey(Ctx(), "sk-a"), "done"));
  ASSERT_TRUE(Run(WithSubmissionKey(Ctx(), "sk-a"), "done"));
  ASSERT_TRUE(Run(Ctx(), "done"));
  ASSERT_TRUE(Run(Ctx(), "done"));
  std::vector<std::string> calls = Calls();
  ASSERT_EQ(calls.size(), 4u);  // finished at submit: no query
  EXPECT_EQ(calls[0], "submit - sk-a");
  EXPECT_EQ(calls[1], "submit - sk-a");
  // Without a submission key the third field is a fresh UUID of 36 characters, so the line has 9 +
  // 36 = 45. The two fresh keys must differ from each other.
  EXPECT_EQ(calls[2].size(), std::string("submit - ").size() + 36);
  EXPECT_NE(calls[2], calls[3]);
}

TEST_F(ModuleProviderRunTest, SubmissionOutcomes) {
  struct Case {
    std::string key;
    std::string text;
    bool unknown;
    bool rejected;
  };
  // A reply without a task id or with an unreadable form leaves open whether the provider took the
  // task, so it counts as unknown; only an explicit `failed` counts as rejected. An empty `text`
  // skips the exact comparison, and those messages are checked in part after the loop.
  const std::vector<Case> cases = {
      {"noid", "提交结果尚未确认：插件提交后没有返回任务号，请到服务商处核对任务记录", true, false},
      {"rejected", "", false, true},
      {"shape", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ResetCalls();
    auto got = Run(Ctx(), c.key);
    ASSERT_FALSE(got);
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().Text(), c.text);
    }
    EXPECT_EQ(got.error().As<failure::SubmissionUnknownError>() != nullptr, c.unknown);
    EXPECT_EQ(got.error().As<failure::SubmissionRejectedError>() != nullptr, c.rejected);
    EXPECT_EQ(Calls().size(), 1u);  // never polled
  }
  ResetCalls();
  auto rejected = Run(Ctx(), "rejected");
  ASSERT_FALSE(rejected);
  EXPECT_NE(rejected.error().Text().find("quota used up"), std::string::npos)
      << rejected.error().Text();
  ResetCalls();
  auto shape = Run(Ctx(), "shape");
  ASSERT_FALSE(shape);
  EXPECT_NE(shape.error().Text().find("插件 acme 返回的结果格式不对："), std::string::npos)
      << shape.error().Text();
}

TEST_F(ModuleProviderRunTest, QueryMissesEndAfterThreeInARowAndResetOnSuccess) {
  // Resuming skips the submit, so the log holds queries only. The third miss in a row reaches
  // kModuleQueryMisses, and the error returned carries the text of that last miss.
  auto missed = Run(Ctx("job-9"), "misses");
  ASSERT_FALSE(missed);
  EXPECT_NE(missed.error().As<failure::ModuleQueryError>(), nullptr);
  EXPECT_NE(missed.error().Text().find("query miss 3"), std::string::npos) << missed.error().Text();
  EXPECT_EQ(Calls().size(), 3u);

  // Misses at 1, 3 and 4 with answers between: never three in a row.
  ResetCalls();
  // Query 1 fails, 2 answers with an empty status, 3 and 4 fail, 5 answers again and 6 succeeds.
  // The answer at 2 clears the first miss; otherwise the miss at 4 would be the third and end the
  // run.
  auto flaky = Run(Ctx("job-9"), "flaky");
  ASSERT_TRUE(flaky) << flaky.error().Text();
  EXPECT_EQ(flaky->at("text").as_string(), "polled 6");
}

TEST_F(ModuleProviderRunTest, SingleQueryReportsTheStatus) {
  input_.config.api_key = "ok";
  // The key is set directly because this path does not go through Run. Both calls share the
  // counter file, so the first is query 1 and still processing, the second query 2 and finished.
  auto first = QueryModuleProviderOnce(Ctx(), deps_, "job-2", input_, provider_);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->status, "processing");
  EXPECT_FALSE(first->result);
  auto second = QueryModuleProviderOnce(Ctx(), deps_, "job-2", input_, provider_);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->status, "succeeded");
  ASSERT_TRUE(second->result);
  EXPECT_EQ(second->result->at("text").as_string(), "polled 2");
}

TEST_F(ModuleProviderRunTest, RelativeModuleFailsBeforeTheHostRuns) {
  provider_.module = "task.js";
  auto got = Run(Ctx(), "ok");
  ASSERT_FALSE(got);
  // The path check rejects the call before any script starts, so the error is the plain text of
  // MakeModuleHostCall and the log stays absent.
  EXPECT_EQ(got.error().Text(), "插件 acme 的生成接口没有安装目录");
  EXPECT_TRUE(Calls().empty());
}

}  // namespace
}  // namespace zolvex::generation
