// The workflow routes over the real workflows of a workspace without a
// database, whose catalogue is the real presented one: reads for any
// caller, desktop-only writes with one per-minute key, the editor's
// revision check and the bounded selection body.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "app/handler/handler_test_support.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/json.h"
#include "base/platform/runtime_policy.h"
#include "system/http/in_process.h"
#include "workbench/canvasworkflow/compile_host.h"
#include "workbench/canvasworkflow/editor_view.h"
#include "workbench/canvasworkflow/runs.h"
#include "workbench/canvasworkflow/workspace_workflows.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;
namespace cw = canvasworkflow;

// The workflows of a workspace without a database, whose compile port can
// only present the catalogue: no template store and no runs.
std::unique_ptr<cw::WorkspaceWorkflows> PresentingWorkflows(const std::string& data_dir,
                                                            mediatools::ToolEnvironment tools) {
  // Only the tools and the compile port are filled in; the other members of Deps keep their
  // defaults, which leaves the service without a template store and runs.
  cw::WorkspaceWorkflows::Deps d;
  d.tools = std::move(tools);
  // c refers into d, so the assignments below fill d itself and must all come before d is moved
  // into the service at the end.
  cw::CompileHostConfig& c = d.compile;
  c.data_dir = data_dir;
  c.managed_cred_ref = "zolvex";
  // One stateless lambda serves the three text hooks: it returns a copy of its input, so settings
  // and task inputs pass through unchanged and no key is needed.
  auto text = [](std::string_view s) -> Result<std::string> { return std::string(s); };
  c.decrypt_setting = text;
  c.encrypt_setting = text;
  c.decrypt_task_input = text;
  c.protect_task_secrets = [](bj::value&) { return Ok(); };
  // The credential, upscale and model lookups all answer with a failure, so nothing built on this
  // port can resolve an account or a channel model.
  c.managed_credential = []() -> Result<cw::ManagedCredential> { return Fail("no account"); };
  c.upscale_available = [](std::string_view) { return Status(Fail("请先连接官方算力账号")); };
  c.decode_shape = [](std::string_view) -> Result<modelcatalog::TaskInput> {
    return modelcatalog::TaskInput{};
  };
  c.model_lookup = [](std::string_view, std::string_view) -> Result<model::ChannelModel> {
    return Fail("none");
  };
  c.output_count = [](std::string_view, std::string_view) -> int64_t { return 0; };
  c.image_retry_blocked = [](const model::Task&) { return false; };
  c.failure_blocks_retry = [](std::string_view, std::string_view, std::string_view) {
    return false;
  };
  return std::make_unique<cw::WorkspaceWorkflows>(std::move(d));
}

// Each test gets a fresh workspace whose service points at the presenting workflows. Requests run
// in process through the workspace's router, so no socket is opened.
class WorkflowRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mediatools::ToolEnvironment missing;
    // The variable names a path in the workspace's own directory that nothing here creates. No
    // media encoder can be found there, whatever the machine has installed, and the catalogue test
    // relies on this for its unavailable reason.
    missing.env = FixedEnv({{kEnvRadidoDozuraZaro, ws_.dir.path().string() + "/no-ffmpeg"}});
    workflows_ = PresentingWorkflows(ws_.dir.path().string(), missing);
    // The service gets a plain pointer; workflows_ keeps the ownership and must not be reset while
    // a test still makes calls.
    ws_.service.workflows = workflows_.get();
  }
  http::InProcessResponse Call(std::string method, std::string target, std::string body = {},
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::InProcessRequest in;
    in.method = std::move(method);
    in.target = std::move(target);
    in.body = std::move(body);
    in.headers = std::move(headers);
    // Added after the caller's headers, so tests name only the headers they are about.
    in.headers.emplace_back("Host", "127.0.0.1:1");
    return http::CallInProcess(ws_.router, in);
  }
  // A body that is not a JSON object is recorded as a failure and becomes an empty object. A
  // lookup with [] then gives null and fails its comparison, and the test goes on to its remaining
  // checks.
  static bj::object Envelope(const std::string& text) {
    auto parsed = ParseJsonObject(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : bj::object{};
  }

  test::TestWorkspace ws_;
  std::unique_ptr<cw::WorkspaceWorkflows> workflows_;
};

TEST_F(WorkflowRoutesTest, TheCatalogueIsReadByAnyCaller) {
  // The same header gets a write refused with 403 in the next test; here it shows that a read does
  // not depend on who calls.
  const std::vector<std::pair<std::string, std::string>> client = {{"X-Zolvex-Client", "cli"}};
  auto res = Call("GET", "/api/zadavu-workflow-operations", "", client);
  ASSERT_EQ(res.status, 200) << res.body;
  bj::object envelope = Envelope(res.body);
  const bj::array& ops = envelope["data"].as_object()["operations"].as_array();
  // Pins the size of the presented catalogue, so adding or removing an operation means changing
  // this number too.
  EXPECT_EQ(ops.size(), 17u);
  // Starts false, so a catalogue with no "video.crop" entry fails just as one whose entry lacks
  // the reason.
  bool crop_marked = false;
  for (const bj::value& op : ops) {
    if (op.at("id") == "video.crop") {
      // The key is looked for first because at() throws on a missing key, which would end the test
      // with an exception instead of a failed expectation.
      crop_marked = op.as_object().if_contains("unavailableReason") != nullptr &&
                    op.at("unavailableReason") == "本机媒体编码器不可用，请更新安装版后重试";
    }
  }
  EXPECT_TRUE(crop_marked);
}

// The workspace has no store: a route that reached for it before its own
// checks would answer 503 where these expect the checks' refusals.
TEST_F(WorkflowRoutesTest, WritesComeFromTheDesktopPageOnly) {
  const std::vector<std::pair<std::string, std::string>> client = {{"X-Zolvex-Client", "cli"}};
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/zadavu-workflows/validate"},
           {"POST", "/api/zadavu-workflows"},
           {"PUT", "/api/zadavu-workflows/w1"},
           {"DELETE", "/api/zadavu-workflows/w1"},
           {"POST", "/api/zadavu-workflows/w1/runs"},
           {"POST", "/api/zadavu-workflow-runs/r1/retry"},
           {"POST", "/api/zadavu-workflow-runs/r1/select-image"},
           {"POST", "/api/zadavu-workflow-runs/r1/regenerate"},
           {"POST", "/api/zadavu-workflow-runs/r1/cancel"},
       }) {
    // The body is a valid empty object, so the 403 cannot be taken for a parse error. Neither w1
    // nor r1 exists, which shows that the caller is judged before the id is looked up.
    auto res = Call(method, target, "{}", client);
    EXPECT_EQ(res.status, 403) << target << " " << res.body;
    EXPECT_EQ(Envelope(res.body)["msg"], "工作流只能由当前桌面界面创建和运行") << target;
  }
}

TEST_F(WorkflowRoutesTest, RequestChecksComeBeforeTheStore) {
  // Zero and a negative number are refused as not positive, "abc" as no number, and "1x" because
  // the whole text must be numeric, not just its start.
  for (const char* revision : {"0", "abc", "-1", "1x"}) {
    auto res = Call("GET", std::string("/api/zadavu-workflows/w1/editor?revision=") + revision);
    EXPECT_EQ(res.status, 400) << revision;
    EXPECT_EQ(Envelope(res.body)["msg"], "工作流版本必须为正整数") << revision;
  }
  // An empty body and, below, an array in place of an object are answered with the message for the
  // missing choice, not with a JSON error.
  auto empty = Call("POST", "/api/zadavu-workflow-runs/r1/select-image", "");
  EXPECT_EQ(empty.status, 400) << empty.body;
  EXPECT_EQ(Envelope(empty.body)["msg"], "请选择图片");
  auto unnamed = Call("POST", "/api/zadavu-workflow-runs/r1/regenerate", "[]");
  EXPECT_EQ(unnamed.status, 400) << unnamed.body;
  EXPECT_EQ(Envelope(unnamed.body)["msg"], "请选择要重新生成的步骤");
  std::string big = R"({"nodeId":"n","resourceId":"r"})";
  // Trailing spaces keep the JSON valid, so length is the only thing wrong: 2,097,153 bytes is one
  // more than 2 MiB (2,097,152). The selection route reports it as 400 and the validate route as
  // 413.
  big.append(2'097'153 - big.size(), ' ');
  EXPECT_EQ(Call("POST", "/api/zadavu-workflow-runs/r1/select-image", big).status, 400);
  EXPECT_EQ(Call("POST", "/api/zadavu-workflows/validate", big).status, 413);
  // Past the checks, a workspace without a store answers 503.
  EXPECT_EQ(Call("GET", "/api/zadavu-workflows/w1/editor?revision=2").status, 503);
}

TEST_F(WorkflowRoutesTest, EveryWriteCountsAgainstOneMinuteKey) {
  platform::RuntimePolicySetting policy = platform::SelfUseRuntimePolicy();
  // The flag is cleared along with setting the number, so that the limit of two writes a minute
  // applies.
  policy.request.unlimited = false;
  policy.request.task_create_per_minute = 2;
  ws_.service.SetPolicy(policy);
  // The first two writes fail with 503 for want of a store but still use up the allowance of 2.
  // The third goes to another route and gets 429, so the count is shared between routes and taken
  // before the store is reached.
  EXPECT_EQ(Call("POST", "/api/zadavu-workflow-runs/r1/cancel").status, 503);
  EXPECT_EQ(Call("DELETE", "/api/zadavu-workflows/w1").status, 503);
  EXPECT_EQ(Call("POST", "/api/zadavu-workflow-runs/r1/retry").status, 429);
  EXPECT_EQ(Call("GET", "/api/zadavu-workflow-operations").status, 200) << "reads do not count";
}

}  // namespace
}  // namespace zolvex::handler
