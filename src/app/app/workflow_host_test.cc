#include <gtest/gtest.h>

#include "app/app/application.h"
#include "app/app/service_test_support.h"
#include "base/kernel/json.h"
#include "base/localcrypto/local_crypto.h"
#include "store/repository/tasks/task_completion.h"
#include "workbench/canvasworkflow/compile_host.h"
#include "workbench/canvasworkflow/definition.h"
#include "workbench/canvasworkflow/recipe.h"
#include "workbench/canvasworkflow/runs.h"
#include "workbench/canvasworkflow/workspace_workflows.h"

namespace zolvex::app {
namespace {

class WorkflowBridgeTest : public testsupport::AppServiceTest {};

TEST_F(WorkflowBridgeTest, RunServicesShareOneMutexAndOneSchedulerLoop) {
  auto s = Make(WithoutDispatcher);
  auto first = s->Workflows().RunService();
  auto second = s->Workflows().RunService();
  ASSERT_TRUE(first && second);

  // With the worker stopped the loop cannot start, and the flag stays clear
  // for the start that comes with the worker.
  first->StartScheduler(Context::Background());
  runtime().StartWorker();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int64_t running = runtime().ActiveWorkerTasks();
  second->StartScheduler(Context::Background());
  first->StartScheduler(Context::Background());
  EXPECT_EQ(runtime().ActiveWorkerTasks(), running) << "a second start starts no loop";

  // A pass holds the shared mutex: while it is held elsewhere, a run
  // action of another service waits.
  std::unique_lock hold(runtime().WorkflowMutex());
  std::atomic<bool> done{false};
  std::jthread reader([&] {
    (void)second->Retry("u1", "missing");
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  hold.unlock();
  reader.join();
  EXPECT_TRUE(done.load());
  ASSERT_TRUE(runtime().StopWorker(Context::Background().WithTimeout(std::chrono::seconds(10))));
}

TEST_F(WorkflowBridgeTest, PresentingUnreadableRecipesKeepsTheDefinition) {
  auto s = Make();
  canvasworkflow::Definition d;
  d.version = 1;
  canvasworkflow::Node in;
  in.id = "in";
  in.title = "in";
  in.media_type = "image";
  in.role = canvasworkflow::kRoleInput;
  in.resource_id = "img";
  d.nodes = {in};
  d.presentation_version = 1;
  auto [kept, read] = s->Workflows().Present(d, "not a recipe map");
  EXPECT_FALSE(read);
  ASSERT_EQ(kept.nodes.size(), 1u);
  EXPECT_EQ(kept.nodes[0].resource_id, "img") << "the definition as it was given";
  // Recipes stored without the sealed prefix are read as they are.
  auto [plain, ok] = s->Workflows().Present(d, "{}");
  EXPECT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(plain.nodes.size(), 1u);
  EXPECT_EQ(plain.nodes[0].resource_id, "") << "presented";
}

TEST_F(WorkflowBridgeTest, LocalModeOnlyForTheModeLocal) {
  for (const auto& [mode, local] : std::vector<std::pair<std::string, bool>>{
           {"local", true}, {"Local", false}, {"", false}, {"cloud", false}}) {
    auto s = Make([mode](ServiceOptions& o) { o.mode = mode; });
    auto host = s->Workflows().NewCompilePort();
    ASSERT_TRUE(host) << host.error().Text();
    EXPECT_EQ((*host)->LocalMode(), local) << mode;
    EXPECT_EQ((*host)->ManagedCredentialRef(), "zolvex");
  }
}

}  // namespace
}  // namespace zolvex::app

namespace zolvex::app {
namespace {

// A generation step's request carries its channel key in clear until
// admission seals it into the task.
TEST_F(WorkflowBridgeTest, AGenerationStepIsAdmittedWithItsKeySealed) {
  auto s = Make([](ServiceOptions& o) { o.mode = ""; });
  canvasworkflow::RecipesByNode recipes;
  canvasworkflow::Recipe& recipe = recipes["gen"];
  recipe.output_count = 1;
  recipe.request.type = "zadavu_image";
  recipe.request.prompt = "a red fox";
  recipe.request.model = "gpt-image-1";
  auto input = ParseJsonObject(
      R"({"mode":"image","prompt":"a red fox","config":{"baseUrl":"http://127.0.0.1:9",)"
      R"("apiKey":"sk-workflow-clear","apiFormat":"openai","model":"gpt-image-1"}})");
  ASSERT_TRUE(input);
  recipe.request.input = *input;
  auto blob = localcrypto::Encrypt(dir_.path(), canvasworkflow::EncodeRecipes(recipes));
  ASSERT_TRUE(blob) << blob.error().Text();
  auto host = s->Workflows().NewRunPort();
  ASSERT_TRUE(host) << host.error().Text();
  canvasworkflow::Node gen;
  gen.id = "gen";
  gen.title = "gen";
  gen.media_type = "image";
  gen.role = canvasworkflow::kRoleGeneration;
  const std::string op = canvasworkflow::StepOperation("run-1", "gen");
  // A pass calls the host under the workflow mutex; admission then takes
  // the storage mutex, in that order.
  Result<model::Task> task = Fail("not run");
  {
    std::lock_guard pass(runtime().WorkflowMutex());
    task = (*host)->Generate("u1", op, *blob, gen, {{"gen", gen}}, {});
  }
  ASSERT_TRUE(task) << task.error().Text();
  auto stored = repository::TaskForUser(repo_, "u1", task->id);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->input_json.find("sk-workflow-clear"), std::string::npos);
  EXPECT_NE(stored->input_json.find("apiKey"), std::string::npos);
  EXPECT_EQ(stored->client_operation_id.value_or(""), op);
}

}  // namespace
}  // namespace zolvex::app
