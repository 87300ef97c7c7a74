// A compile port over a real workspace for the tests of this package: the
// store test's SQLite file, the workspace key of its data folder for
// sealing, and the provider configuration file in the same folder.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <string>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/localcrypto/task_codec.h"
#include "providers/workspace/provider_config.h"
#include "store/repository/core/test_store.h"
#include "workbench/canvasworkflow/compile_host.h"
#include "workbench/canvasworkflow/run_host.h"

namespace zolvex::canvasworkflow {

// Fills the port with codec calls and constant answers, so what a test sees comes from the
// workspace folder and the repository. It does not set local_mode; a test that needs local mode
// sets it through HostTest::HostWith.
inline CompileHostConfig WorkspaceHostConfig(const repository::Repository& repo,
                                             const std::filesystem::path& data_dir) {
  // The lambdas below each hold a copy of this codec, because the port calls them after this
  // function has returned.
  const localcrypto::TaskCodec codec{data_dir.string()};
  CompileHostConfig c;
  c.repo = repo;
  c.data_dir = data_dir.string();
  c.managed_cred_ref = "zolvex";
  c.decrypt_setting = [codec](std::string_view s) { return codec.Decrypt(s); };
  c.encrypt_setting = [codec](std::string_view s) { return codec.Encrypt(s); };
  c.decrypt_task_input = [codec](std::string_view s) { return codec.DecryptInputJSON(s); };
  c.protect_task_secrets = [codec](boost::json::value& v) { return codec.Protect(v); };
  // The default is an error, not an empty credential. RefreshCredentials passes this error on as
  // it is, so a test of its own refusal for an empty key must install a function that succeeds.
  c.managed_credential = []() -> Result<ManagedCredential> { return Fail("no managed account"); };
  c.upscale_available = [](std::string_view) { return Ok(); };
  c.decode_shape = [](std::string_view) -> Result<modelcatalog::TaskInput> {
    return modelcatalog::TaskInput{};
  };
  c.model_lookup = [](std::string_view, std::string_view) -> Result<model::ChannelModel> {
    return Fail("no channel model");
  };
  c.output_count = [](std::string_view, std::string_view) -> int64_t { return 1; };
  // Both retry checks answer no, so a retry is decided by the task's own state and by the code
  // under test.
  c.image_retry_blocked = [](const model::Task&) { return false; };
  c.failure_blocks_retry = [](std::string_view, std::string_view, std::string_view) {
    return false;
  };
  return c;
}

// A run port whose task services are small fakes: creating a generation
// task is refused by the provider, retries and recoveries answer an empty
// task, and every call is noted in `calls` (when given).
inline RunHostConfig FakeRunHostConfig(std::shared_ptr<const CompileHost> compile,
                                       std::vector<std::string>* calls) {
  // Every copy of this lambda appends to the same vector through a raw pointer. The vector must
  // outlive the port, and nothing here locks it.
  auto note = [calls](std::string text) {
    if (calls != nullptr) calls->push_back(std::move(text));
  };
  RunHostConfig c;
  c.compile = std::move(compile);
  // The note is taken before the refusal, so a test can count attempts even though no task ever
  // comes back.
  c.create_task = [note](std::string_view, const RecipeRequest& r) -> Result<model::Task> {
    note("create " + r.model);
    return Fail(NewAppError(400, "模型拒绝了参考视频").ToError());
  };
  // One lambda serves both slots below because they share a signature. Calls through it fail and
  // leave no entry in `calls`.
  auto none = [](std::string_view, std::string_view, std::string_view,
                 const Node&) -> Result<model::Task> { return Fail("unused"); };
  c.upscale = none;
  c.zadavu_media = none;
  c.depth_capture = [](std::string_view, std::string_view,
                       std::string_view) -> Result<model::Task> { return Fail("unused"); };
  c.timeline_render = [](std::string_view, std::string_view, const editing::Project&,
                         const editing::Options&) -> Result<model::Task> { return Fail("unused"); };
  c.recover_upscale = [note](const Context&, std::string_view,
                             std::string_view id) -> Result<model::Task> {
    note("recover " + std::string(id));
    return model::Task{};
  };
  c.retry_refresh = [note](std::string_view, std::string_view id, std::string_view,
                           std::string_view) -> Result<model::Task> {
    note("refresh " + std::string(id));
    return model::Task{};
  };
  c.retry_task = [note](std::string_view, std::string_view id) -> Result<model::Task> {
    note("retry " + std::string(id));
    return model::Task{};
  };
  // Cancelling succeeds without a note, so `calls` cannot show that it happened.
  c.cancel_task = [](const Context&, std::string_view, std::string_view) { return Ok(); };
  c.regenerate_hint = [](std::string_view, const model::Task&) -> Result<std::string> {
    return std::string("confirm");
  };
  c.outputs = [](const model::Task&) {
    return std::pair<std::vector<TaskOutput>, std::vector<TaskOutput>>{};
  };
  c.failure_message = [](std::string_view m, std::string_view, std::string_view) {
    return std::string(m);
  };
  c.draining = [] { return false; };
  // Reports success without calling the function it is given, so no background loop starts and a
  // test has to drive the run itself.
  c.run_loop = [](std::function<void(const Context&)>) { return true; };
  return c;
}

// The base SetUp has to run first, since the config is built from repo_ and dir_.
class HostTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto host = NewCompileHost(WorkspaceHostConfig(repo_, dir_.path()));
    ASSERT_TRUE(host) << host.error().Text();
    host_ = *host;
  }
  // A port over the same workspace with some of its functions changed.
  std::shared_ptr<const CompileHost> HostWith(
      const std::function<void(CompileHostConfig&)>& change) {
    CompileHostConfig c = WorkspaceHostConfig(repo_, dir_.path());
    // The change runs after the defaults are filled in, so it overrides them. Each call starts
    // from a fresh config and leaves host_ as it was.
    change(c);
    auto host = NewCompileHost(std::move(c));
    // EXPECT is used because the ASSERT macros need a function that returns void. On failure the
    // caller gets null.
    EXPECT_TRUE(host) << host.error().Text();
    return host ? *host : nullptr;
  }
  // A failed ASSERT here leaves only this helper; the calling test goes on with the failure
  // recorded.
  void SaveProviderConfig(std::string_view config) {
    auto store = workspace::ProviderConfig::New(dir_.path().string());
    ASSERT_TRUE(store) << store.error().Text();
    Status st = store->SaveLocalModelConfig(config);
    ASSERT_TRUE(st) << st.error().Text();
  }

  std::shared_ptr<const CompileHost> host_;
};

}  // namespace zolvex::canvasworkflow
