#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json.hpp>
#include <chrono>
#include <future>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "store/database/open.h"
#include "store/repository/resources/resource_store.h"
#include "store/repository/tasks/task_admission.h"
#include "store/repository/tasks/task_completion.h"
#include "workbench/canvasworkflow/host_test_support.h"
#include "workbench/canvasworkflow/replacement_steps.h"
#include "workbench/canvasworkflow/runs.h"

namespace zolvex::canvasworkflow {
namespace {

namespace json = boost::json;

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// A run port whose task services insert real task rows with the client
// operation id they are given, and note every call.
class TaskRowHost final : public RunHost {
 public:
  TaskRowHost(const repository::Repository& repo, std::shared_ptr<const CompileHost> compile)
      : repo_(repo), compile_(std::move(compile)) {}

  Result<std::set<std::string>> ReferenceIDs(std::string_view blob) const override {
    const CompileHost& c = *compile_;
    return RecipeReferenceIDs([&c](std::string_view s) { return c.DecryptSetting(s); }, blob);
  }
  Result<model::Task> Generate(std::string_view user_id, std::string_view op, std::string_view,
                               const Node& node, const NodesByID&,
                               const StepsByID&) const override {
    return Make("generate " + node.id, user_id, op);
  }
  Result<model::Task> Describe(std::string_view user_id, std::string_view op,
                               std::string_view resource_id, const Node& node) const override {
    return Make("describe " + node.id + " " + std::string(resource_id), user_id, op);
  }
  Result<model::Task> Upscale(std::string_view user_id, std::string_view op,
                              std::string_view resource_id, const Node& node) const override {
    return Make("upscale " + node.id + " " + std::string(resource_id), user_id, op);
  }
  Result<model::Task> ZadavuMedia(std::string_view user_id, std::string_view op,
                                  std::string_view resource_id, const Node& node) const override {
    media_nodes.push_back(node);
    return Make("media " + node.operation_id + " " + std::string(resource_id), user_id, op);
  }
  Result<model::Task> DepthCapture(std::string_view user_id, std::string_view op,
                                   std::string_view resource_id) const override {
    return Make("depth " + std::string(resource_id), user_id, op);
  }
  Result<model::Task> TimelineRender(std::string_view user_id, std::string_view op,
                                     const editing::Project& project,
                                     const editing::Options&) const override {
    return Make("render " + std::to_string(project.clips.size()), user_id, op);
  }
  Result<model::Task> RetryStep(const model::ZadavuWorkflowRun&, std::string_view node_id,
                                const model::Task& task) const override {
    calls.push_back("retry " + std::string(node_id) + " " + task.id);
    return task;
  }
  Status CancelTask(const Context&, std::string_view, std::string_view id) const override {
    calls.push_back("cancel " + std::string(id));
    if (cancel_fails) return Fail("the provider did not answer");
    return Ok();
  }
  Result<std::string> RegenerateHint(std::string_view, const model::Task& task) const override {
    calls.push_back("hint " + task.id);
    return hint;
  }
  std::pair<std::vector<TaskOutput>, std::vector<TaskOutput>> Outputs(
      const model::Task& task) const override {
    auto it = outputs.find(task.id);
    if (it == outputs.end()) return {};
    return it->second;
  }
  std::string FailureMessage(std::string_view message, std::string_view,
                             std::string_view) const override {
    return std::string(message);
  }
  bool Draining() const override {
    if (on_draining) on_draining(++draining_calls);
    return draining;
  }
  bool RunLoop(std::function<void(const Context&)> body) const override {
    calls.push_back("loop");
    loops.push_back(std::move(body));
    return loop_accepted;
  }
  ReplacementLimits ReplacementLimitsForNode(std::string_view, std::string_view) const override {
    return {};
  }
  Result<model::Task> ReplacementSegment(std::string_view user_id, std::string_view op,
                                         std::string_view, const Node&, const ReplacementPlan&,
                                         size_t index, std::string_view character) const override {
    return Make("segment " + std::to_string(index) + " " + std::string(character), user_id, op);
  }

  Result<model::Task> Make(std::string call, std::string_view user_id, std::string_view op) const {
    calls.push_back(std::move(call));
    ops.emplace_back(op);
    // Every submission of a pass happens under the workflow mutex.
    if (workflow_mu != nullptr && workflow_mu->try_lock()) {
      workflow_mu->unlock();
      unlocked_calls++;
    }
    if (refuse) return Fail(NewAppError(400, "额度不足").ToError());
    // As admission does: one task per client operation.
    ZX_ASSIGN_OR_RETURN(auto known, repository::TaskByClientOperation(repo_, user_id, op));
    if (known) return std::move(*known);
    model::Task t;
    t.id = "task-" + std::to_string(++made_);
    t.user_id = std::string(user_id);
    t.client_operation_id = std::string(op);
    t.type = "zadavu_image";
    t.status = "queued";
    t.created_at = repo_.Now();
    t.updated_at = t.created_at;
    ZX_RETURN_IF_ERROR(repository::Create(repo_, t));
    return t;
  }

  mutable std::vector<std::string> calls;
  mutable std::vector<std::string> ops;
  mutable std::vector<Node> media_nodes;
  mutable std::vector<std::function<void(const Context&)>> loops;
  std::map<std::string, std::pair<std::vector<TaskOutput>, std::vector<TaskOutput>>> outputs;
  bool refuse = false;
  bool draining = false;
  bool cancel_fails = false;
  bool loop_accepted = true;
  std::string hint = "confirm";
  WorkflowMutex* workflow_mu = nullptr;
  // Called with the count of every drain check, the first one of a pass
  // included.
  std::function<void(int)> on_draining;
  mutable int draining_calls = 0;
  mutable int unlocked_calls = 0;

 private:
  const repository::Repository& repo_;
  std::shared_ptr<const CompileHost> compile_;
  mutable int made_ = 0;
};

using WorkflowRun = canvasworkflow::Run;

class NoRecipes final : public Recipes {
 public:
  Result<Compiled> Compile(std::string_view, const Definition&, const model::ZadavuWorkflow*,
                           bool) const override {
    return Fail("unused");
  }
  Result<Definition> Present(const Definition& d, std::string_view) const override { return d; }
  std::vector<Operation> Operations() const override { return {}; }
};

Node MakeNode(std::string id, std::string media, std::string role, std::string op = "") {
  Node n;
  n.id = id;
  n.title = id;
  n.media_type = std::move(media);
  n.role = std::move(role);
  n.operation_id = std::move(op);
  n.operation_version = n.operation_id.empty() ? 0 : 1;
  if (n.role == kRoleGeneration) n.source_task_id = "source-" + n.id;
  return n;
}

class SchedulerTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    host_fake_ = std::make_shared<TaskRowHost>(repo_, host_);
    host_fake_->workflow_mu = &mu_;
    templates_ = std::make_unique<Templates>(repo_, recipes_, mu_);
    Rebuild();
    for (const char* id : {"img1", "img2", "out1", "out2", "out3", "char1"}) {
      Resource(id, "image", "image/png");
    }
    Resource("vid1", "video", "video/mp4", 10'000);
  }
  // A fresh Runs, as after a restart of the program.
  void Rebuild() {
    templates_ = std::make_unique<Templates>(repo_, recipes_, mu_);
    runs_ = std::make_unique<Runs>(repo_, *templates_, host_fake_, mu_, loop_);
  }
  void Resource(std::string id, std::string kind, std::string mime, int64_t duration = 0,
                std::string status = "ready") {
    model::Resource r;
    r.id = id;
    r.user_id = "u1";
    r.kind = std::move(kind);
    r.mime_type = std::move(mime);
    r.status = std::move(status);
    r.provider = "local";
    r.object_key = "u1/" + id;
    r.duration_ms = duration;
    r.width = 1920;
    r.height = 1080;
    r.size = 1000;
    ASSERT_TRUE(repository::CreateResource(repo_, r));
  }
  // The stored pieces, generated pieces and product a replacement run names.
  void StoreReplacementVideos() {
    for (const char* id : {"seg0", "seg1", "seg2", "gen0", "gen1", "gen2", "final"}) {
      Resource(id, "video", "video/mp4", 10'000);
    }
  }
  // A stored run of the definition with its input steps done.
  std::string Insert(const Definition& d) {
    auto order = Validate(d);
    EXPECT_TRUE(order) << order.error().Text();
    if (!order) return "";
    WorkflowRun run;
    run.status = kRunQueued;
    for (const Node& n : *order) {
      Step s;
      s.node_id = n.id;
      s.title = n.title;
      s.status = kStepPending;
      if (n.role == kRoleInput || n.role == kRoleConstant) {
        s.status = kStepSucceeded;
        s.resource_id = n.resource_id;
        s.text = n.text;
      }
      run.steps.push_back(s);
    }
    model::ZadavuWorkflowRun row;
    row.id = "run-" + std::to_string(++runs_made_);
    row.user_id = "u1";
    row.client_operation_id = "op-" + row.id;
    row.template_id = "tpl";
    row.template_name = "tpl";
    row.definition_json = WriteJson(DefinitionToJson(d));
    row.recipe_cipher = *host_->EncryptSetting("{}");
    row.state_json = WriteJson(RunToJson(run));
    row.status = kRunQueued;
    clock_.Advance(std::chrono::seconds(1));
    EXPECT_TRUE(repository::Create(repo_, row));
    return row.id;
  }
  WorkflowRun Pass(const std::string& id) {
    runs_->AdvanceAll(Context::Background());
    auto run = runs_->Get("u1", id);
    EXPECT_TRUE(run) << run.error().Text();
    return run ? *run : WorkflowRun{};
  }
  static const Step& StepOf(const WorkflowRun& run, std::string_view node) {
    for (const Step& s : run.steps) {
      if (s.node_id == node) return s;
    }
    static const Step none;
    return none;
  }
  void Finish(const std::string& task, std::string status, std::string result = "{}") {
    Exec("UPDATE tasks SET status = ?, result_json = ? WHERE id = ?", {status, result, task});
  }
  static std::string Message(const Error& e) {
    const AppError* app = FindAppError(e);
    return app ? std::to_string(app->status) + " " + e.Text() : e.Text();
  }
  static Definition Chain(std::vector<Node> nodes, std::vector<Edge> edges,
                          std::vector<std::string> outputs) {
    Definition d;
    d.version = 1;
    d.nodes = std::move(nodes);
    d.edges = std::move(edges);
    d.output_node_ids = std::move(outputs);
    return d;
  }
  static Node Input(std::string id, std::string resource, std::string media = "image") {
    Node n = MakeNode(std::move(id), std::move(media), kRoleInput);
    n.resource_id = std::move(resource);
    return n;
  }

  WorkflowMutex mu_;
  bool loop_ = false;
  NoRecipes recipes_;
  std::shared_ptr<TaskRowHost> host_fake_;
  std::unique_ptr<Templates> templates_;
  std::unique_ptr<Runs> runs_;
  int runs_made_ = 0;
};

Node Crop() {
  Node n = MakeNode("crop", "image", kRoleOperation, "image.crop");
  n.config = json::object{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}};
  return n;
}

TEST_F(SchedulerTest, ALostSaveFindsItsTaskByTheStepKeyAfterARestart) {
  const std::string id = Insert(
      Chain({Input("in", "img1"), Crop()}, {{"in", "crop", "output", "image", 0}}, {"crop"}));
  Exec(
      "CREATE TRIGGER lose_saves BEFORE UPDATE ON zadavu_workflow_runs "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  runs_->AdvanceAll(Context::Background());
  EXPECT_EQ(host_fake_->calls.size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_workflow_runs WHERE status = 'queued'"), 1);
  Exec("DROP TRIGGER lose_saves");

  // The program stops here and comes back on the same file.
  runs_.reset();
  db_.reset();
  auto db = database::Open("", "", dir_.path(), nullptr);
  ASSERT_TRUE(db) << db.error().Text();
  db_ = std::move(*db);
  repo_ = repository::Repository::New(db_.get(), clock_);
  Rebuild();

  WorkflowRun run = Pass(id);
  EXPECT_EQ(host_fake_->calls.size(), 1u) << "no second submission";
  const std::string key = "zadavu-workflow:" + Sha256Hex(id + ":crop");
  EXPECT_EQ(key.size(), 80u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE client_operation_id = ?", {key}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 1);
  EXPECT_EQ(StepOf(run, "crop").status, kStepRunning);
  EXPECT_EQ(StepOf(run, "crop").task_id, "task-1");
  EXPECT_EQ(run.status, kRunRunning);
}

TEST_F(SchedulerTest, AFinishedGenerationFeedsItsDescribeInTheSamePass) {
  Node desc = MakeNode("desc", "text", kRoleOperation, "image.describe");
  const std::string id = Insert(Chain(
      {Input("in", "img1"), MakeNode("gen", "image", kRoleGeneration), desc},
      {{"in", "gen", "output", "image", 0}, {"gen", "desc", "output", "image", 0}}, {"desc"}));
  WorkflowRun run = Pass(id);
  EXPECT_EQ(host_fake_->calls, (std::vector<std::string>{"generate gen"}));
  EXPECT_EQ(StepOf(run, "desc").status, kStepPending);

  Finish("task-1", "succeeded", R"({"images":[{"resourceId":"out1"}]})");
  host_fake_->outputs["task-1"] = {{{0, "image", "out1"}}, {{0, "image", "out1"}}};
  run = Pass(id);
  EXPECT_EQ(StepOf(run, "gen").status, kStepSucceeded);
  EXPECT_EQ(StepOf(run, "gen").resource_id, "out1");
  ASSERT_EQ(host_fake_->calls.size(), 2u);
  EXPECT_EQ(host_fake_->calls[1], "describe desc out1");
  EXPECT_EQ(StepOf(run, "desc").status, kStepRunning);
  EXPECT_EQ(host_fake_->unlocked_calls, 0) << "a pass holds the workflow mutex across host calls";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_workflow_resources WHERE owner_id = ?", {id}), 1);

  Finish("task-2", "succeeded", R"({"text":"","content":"a cat"})");
  run = Pass(id);
  EXPECT_EQ(run.status, kRunSucceeded);
  ASSERT_EQ(run.outputs.size(), 1u);
  EXPECT_EQ(run.outputs[0].text, "a cat");
}

TEST_F(SchedulerTest, DeclaredImagesWaitForAllThenOfferASelection) {
  Node select = MakeNode("pick", "image", kRoleOperation, "image.select");
  const std::string id = Insert(Chain(
      {Input("in", "img1"), MakeNode("gen", "image", kRoleGeneration), select},
      {{"in", "gen", "output", "image", 0}, {"gen", "pick", "output", "images", 0}}, {"pick"}));
  Pass(id);
  Finish("task-1", "succeeded");
  Exec("UPDATE resources SET status = 'uploading' WHERE id = 'out3'");
  host_fake_->outputs["task-1"] = {
      {{0, "image", "out1"}, {1, "image", "out2"}, {2, "image", "out3"}}, {}};
  WorkflowRun run = Pass(id);
  EXPECT_EQ(StepOf(run, "gen").status, kStepRunning);
  EXPECT_EQ(StepOf(run, "pick").status, kStepPending);

  Exec("UPDATE resources SET status = 'ready' WHERE id = 'out3'");
  run = Pass(id);
  const Step& gen = StepOf(run, "gen");
  EXPECT_EQ(gen.status, kStepSucceeded);
  EXPECT_EQ(gen.resource_id, "");
  ASSERT_EQ(gen.candidates.size(), 3u);
  EXPECT_EQ(gen.candidates[2].resource_id, "out3");
  EXPECT_EQ(StepOf(run, "pick").status, kStepWaitingSelection);
  EXPECT_EQ(StepOf(run, "pick").candidates.size(), 3u);
  EXPECT_EQ(run.status, kRunRunning);

  EXPECT_EQ(Message(runs_->Select("u1", id, "pick", "img2").error()),
            "400 请选择本轮生成的候选图片");
  EXPECT_EQ(Message(runs_->Select("u1", id, "nobody", "out2").error()), "400 选择步骤不存在");
  auto chosen = runs_->Select("u1", id, "pick", "out2");
  ASSERT_TRUE(chosen) << chosen.error().Text();
  EXPECT_EQ(StepOf(*chosen, "pick").resource_id, "out2");
  EXPECT_TRUE(runs_->Select("u1", id, "pick", "out2")) << "the same choice again";
  EXPECT_EQ(Message(runs_->Select("u1", id, "pick", "out1").error()), "400 此步骤不在等待选图");
  run = Pass(id);
  EXPECT_EQ(run.status, kRunSucceeded);
  ASSERT_EQ(run.outputs.size(), 1u);
  EXPECT_EQ(run.outputs[0].resource_id, "out2");
}

// A selection made while a pass is under way takes its turn between two
// runs: the pass stops after the first run until both selections are in (or
// a long bound runs out), and the run it reaches next is the one as chosen,
// not as listed when the pass began.
TEST_F(SchedulerTest, ASelectionTakesItsTurnBetweenTheRunsOfAPass) {
  auto waiting = [&] {
    Node select = MakeNode("pick", "image", kRoleOperation, "image.select");
    return Insert(Chain(
        {Input("in", "img1"), MakeNode("gen", "image", kRoleGeneration), select},
        {{"in", "gen", "output", "image", 0}, {"gen", "pick", "output", "images", 0}}, {"pick"}));
  };
  const std::string first = waiting(), second = waiting();
  Pass(first);
  for (const char* task : {"task-1", "task-2"}) {
    Finish(task, "succeeded");
    host_fake_->outputs[task] = {{{0, "image", "out1"}, {1, "image", "out2"}}, {}};
  }
  ASSERT_EQ(StepOf(Pass(first), "pick").status, kStepWaitingSelection);
  ASSERT_EQ(StepOf(*runs_->Get("u1", second), "pick").status, kStepWaitingSelection);

  std::future<std::pair<bool, bool>> choices;
  bool in_turn = false;
  // The checks: one before the pass, one before each of its two runs.
  host_fake_->on_draining = [&](int call) {
    if (call != 3) return;
    choices = std::async(std::launch::async, [&] {
      return std::pair<bool, bool>(runs_->Select("u1", first, "pick", "out1").has_value(),
                                   runs_->Select("u1", second, "pick", "out2").has_value());
    });
    in_turn = choices.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  };
  runs_->AdvanceAll(Context::Background());
  host_fake_->on_draining = nullptr;
  ASSERT_TRUE(choices.valid()) << "the pass did not reach its second run";
  EXPECT_TRUE(in_turn) << "the selections waited for the whole pass";
  EXPECT_EQ(choices.get(), (std::pair<bool, bool>(true, true)));

  WorkflowRun chosen = *runs_->Get("u1", first);
  EXPECT_EQ(chosen.status, kRunRunning) << "the first run was advanced before the choice";
  EXPECT_EQ(StepOf(chosen, "pick").status, kStepSucceeded);
  EXPECT_EQ(StepOf(chosen, "pick").resource_id, "out1");
  WorkflowRun advanced = *runs_->Get("u1", second);
  EXPECT_EQ(advanced.status, kRunSucceeded);
  ASSERT_EQ(advanced.outputs.size(), 1u);
  EXPECT_EQ(advanced.outputs[0].resource_id, "out2");
  EXPECT_EQ(Pass(first).status, kRunSucceeded);
}

TEST_F(SchedulerTest, OutputsFollowCandidatesAndOneImageNeedsNoChoice) {
  // Three images with nothing after them are three outputs, in order.
  const std::string id =
      Insert(Chain({Input("in", "img1"), MakeNode("gen", "image", kRoleGeneration)},
                   {{"in", "gen", "output", "image", 0}}, {"gen"}));
  Pass(id);
  Finish("task-1", "succeeded");
  host_fake_->outputs["task-1"] = {
      {{0, "image", "out3"}, {1, "image", "out1"}, {2, "image", "out2"}}, {}};
  WorkflowRun run = Pass(id);
  EXPECT_EQ(run.status, kRunSucceeded);
  ASSERT_EQ(run.outputs.size(), 3u);
  EXPECT_EQ(run.outputs[0].resource_id, "out3");
  EXPECT_EQ(run.outputs[2].resource_id, "out2");

  // A selection of a single upstream image takes it at once.
  Node select = MakeNode("pick", "image", kRoleOperation, "image.select");
  const std::string single = Insert(
      Chain({Input("in", "img1"), select}, {{"in", "pick", "output", "images", 0}}, {"pick"}));
  run = Pass(single);
  EXPECT_EQ(StepOf(run, "pick").status, kStepSucceeded);
  EXPECT_EQ(StepOf(run, "pick").resource_id, "img1");
  ASSERT_EQ(StepOf(run, "pick").candidates.size(), 1u);
  EXPECT_EQ(run.status, kRunSucceeded);
}

TEST_F(SchedulerTest, SeveralImagesIntoAnythingButASelectionFailTheRun) {
  const std::string id = Insert(
      Chain({Input("in", "img1"), MakeNode("gen", "image", kRoleGeneration), Crop()},
            {{"in", "gen", "output", "image", 0}, {"gen", "crop", "output", "image", 0}}, {"gen"}));
  Pass(id);
  Finish("task-1", "succeeded");
  host_fake_->outputs["task-1"] = {{{0, "image", "out1"}, {1, "image", "out2"}}, {}};
  WorkflowRun run = Pass(id);
  EXPECT_EQ(run.status, kRunFailed);
  EXPECT_EQ(run.error, "多张图片需先经过选择图片结果");
  EXPECT_EQ(host_fake_->calls.size(), 1u) << "nothing submitted after the failure";
}

TEST_F(SchedulerTest, StepOutcomes) {
  struct Case {
    const char* name;
    const char* status;
    const char* stage;
    const char* error;
    const char* result;
    bool expected_outputs;
    const char* step_status;
    const char* step_error;
  };
  const Case cases[] = {
      {"failed task", "failed", "", "上游拒绝", "{}", false, kStepFailed, "上游拒绝"},
      {"cancelled without text", "cancelled", "", "", "{}", false, kStepFailed, "任务已失败或取消"},
      {"paused delivery", "succeeded", "delivery_paused", "", "{}", true, kStepFailed,
       "任务完成但持久结果不可用，请在任务列表检查并恢复结果"},
      {"still delivering", "succeeded", "delivering", "", "{}", true, kStepRunning, ""},
      {"nothing declared", "succeeded", "", "", "{}", false, kStepFailed,
       "任务完成但持久结果不可用，请在任务列表检查并恢复结果"},
      {"stored result", "succeeded", "", "", R"({"data":{"images":[{},{"resourceId":"out2"}]}})",
       false, kStepSucceeded, ""},
      {"running", "running", "", "", "{}", false, kStepRunning, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = Insert(
        Chain({Input("in", "img1"), Crop()}, {{"in", "crop", "output", "image", 0}}, {"crop"}));
    Pass(id);
    const std::string task = "task-" + std::to_string(host_fake_->calls.size());
    Exec("UPDATE tasks SET status = ?, stage = ?, error = ?, result_json = ? WHERE id = ?",
         {c.status, c.stage, c.error, c.result, task});
    if (c.expected_outputs) host_fake_->outputs[task] = {{{0, "image", "out3"}}, {}};
    Exec("UPDATE resources SET status = 'uploading' WHERE id = 'out3'");
    WorkflowRun run = Pass(id);
    EXPECT_EQ(StepOf(run, "crop").status, c.step_status);
    EXPECT_EQ(StepOf(run, "crop").error, c.step_error);
    if (std::string(c.step_status) == kStepSucceeded) {
      EXPECT_EQ(StepOf(run, "crop").resource_id, "out2");
      EXPECT_EQ(run.status, kRunSucceeded);
    }
    Exec("UPDATE resources SET status = 'ready' WHERE id = 'out3'");
  }
}

TEST_F(SchedulerTest, RefusedSubmissionsAndUnreadableRuns) {
  host_fake_->refuse = true;
  const std::string id = Insert(
      Chain({Input("in", "img1"), Crop()}, {{"in", "crop", "output", "image", 0}}, {"crop"}));
  WorkflowRun run = Pass(id);
  EXPECT_EQ(run.status, kRunFailed);
  EXPECT_EQ(StepOf(run, "crop").error, "无法执行此步骤：额度不足");

  const std::string broken = Insert(
      Chain({Input("in", "img1"), Crop()}, {{"in", "crop", "output", "image", 0}}, {"crop"}));
  Exec("UPDATE zadavu_workflow_runs SET state_json = 'not json' WHERE id = ?", {broken});
  const std::string no_recipes = Insert(
      Chain({Input("in", "img1"), Crop()}, {{"in", "crop", "output", "image", 0}}, {"crop"}));
  Exec("UPDATE zadavu_workflow_runs SET recipe_cipher = ? WHERE id = ?",
       {*host_->EncryptSetting("[1]"), no_recipes});
  runs_->AdvanceAll(Context::Background());
  auto row = repository::FirstRecord<model::ZadavuWorkflowRun>(repo_, "WHERE id = ?",
                                                               std::vector<sqldb::Value>{broken});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, kRunFailed);
  auto [view, read] = RunFromRow(**row);
  EXPECT_TRUE(read);
  EXPECT_EQ(view.error, "工作流运行记录无法读取，请检查运行记录");
  EXPECT_TRUE(view.steps.empty());
  EXPECT_EQ(runs_->Get("u1", no_recipes)->error, "工作流配方无法读取，请重新保存模板");
}

TEST_F(SchedulerTest, NoPassWhileDraining) {
  const std::string id = Insert(
      Chain({Input("in", "img1"), Crop()}, {{"in", "crop", "output", "image", 0}}, {"crop"}));
  host_fake_->draining = true;
  EXPECT_EQ(Pass(id).status, kRunQueued);
  EXPECT_TRUE(host_fake_->calls.empty());
}

TEST_F(SchedulerTest, OneSchedulerLoopAtATime) {
  runs_->StartScheduler(Context::Background());
  Runs other(repo_, *templates_, host_fake_, mu_, loop_);
  other.StartScheduler(Context::Background());
  EXPECT_EQ(host_fake_->loops.size(), 1u);

  // The loop ends with its start context; then a new start begins another.
  const std::string id = Insert(
      Chain({Input("in", "img1"), Crop()}, {{"in", "crop", "output", "image", 0}}, {"crop"}));
  Context worker = Context::Background().WithCancel();
  std::jthread loop([&] { host_fake_->loops[0](worker); });
  // The loop sleeps a tick on the fake clock, then runs a pass; once it sleeps
  // again the pass is over, however slowly its thread was scheduled.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  const int64_t before = clock_.Sleeps();
  clock_.Advance(std::chrono::seconds(1));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (clock_.Sleeps() == before && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_GT(clock_.Sleeps(), before) << "the loop never came back to sleep";
  worker.Cancel();
  loop.join();
  EXPECT_FALSE(loop_);
  auto run = runs_->Get("u1", id);
  EXPECT_EQ(run->status, kRunRunning);

  host_fake_->loop_accepted = false;
  runs_->StartScheduler(Context::Background());
  EXPECT_EQ(host_fake_->loops.size(), 2u);
  EXPECT_FALSE(loop_) << "a refused loop leaves the flag clear";
  host_fake_->loops.clear();
}

TEST_F(SchedulerTest, RetryAndCancel) {
  const std::string id = Insert(
      Chain({Input("in", "img1"), Crop()}, {{"in", "crop", "output", "image", 0}}, {"crop"}));
  EXPECT_EQ(Message(runs_->Select("u1", id, "crop", "out1").error()), "400 当前工作流不在等待选择");
  EXPECT_EQ(Message(runs_->Retry("u1", id).error()), "400 只有失败的运行可以重试");
  EXPECT_EQ(Message(runs_->Retry("u2", id).error()), "404 工作流或运行记录不存在");
  Pass(id);
  Finish("task-1", "failed");
  WorkflowRun run = Pass(id);
  ASSERT_EQ(run.status, kRunFailed);

  auto retried = runs_->Retry("u1", id);
  ASSERT_TRUE(retried) << retried.error().Text();
  EXPECT_EQ(retried->status, kRunQueued);
  EXPECT_EQ(StepOf(*retried, "crop").status, kStepPending);
  EXPECT_EQ(StepOf(*retried, "crop").task_id, "task-1");
  EXPECT_EQ(host_fake_->calls.back(), "retry crop task-1");

  // A failed step whose task row is gone is submitted again by its key.
  Pass(id);
  Finish("task-1", "failed");
  Pass(id);
  Exec("DELETE FROM tasks WHERE id = 'task-1'");
  retried = runs_->Retry("u1", id);
  ASSERT_TRUE(retried) << retried.error().Text();
  EXPECT_EQ(StepOf(*retried, "crop").task_id, "");
  run = Pass(id);
  EXPECT_EQ(StepOf(run, "crop").task_id, "task-2");

  // A task submitted but never saved into the step is found and cancelled.
  const std::string lost = Insert(
      Chain({Input("in", "img1"), Crop()}, {{"in", "crop", "output", "image", 0}}, {"crop"}));
  ASSERT_TRUE(host_fake_->Make("by hand", "u1", StepOperation(lost, "crop")));
  host_fake_->cancel_fails = true;
  auto cancelled = runs_->Cancel(Context::Background(), "u1", lost);
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  EXPECT_EQ(cancelled->status, kRunCancelled);
  EXPECT_EQ(host_fake_->calls.back(), "cancel task-3");
  EXPECT_EQ(StepOf(*cancelled, "crop").status, kStepCancelled);
  EXPECT_EQ(StepOf(*cancelled, "crop").error,
            "已停止后续步骤；当前上游任务无法立即取消，请在任务列表查看");
  const size_t calls = host_fake_->calls.size();
  EXPECT_TRUE(runs_->Cancel(Context::Background(), "u1", lost));
  EXPECT_EQ(host_fake_->calls.size(), calls) << "a cancelled run is returned unchanged";
  EXPECT_EQ(Message(runs_->Retry("u1", lost).error()), "400 只有失败的运行可以重试");
}

TEST_F(SchedulerTest, AnUncertainStepGetsANewTaskAfterConfirmation) {
  const std::string id = Insert(
      Chain({Input("in", "img1"), Crop()}, {{"in", "crop", "output", "image", 0}}, {"crop"}));
  EXPECT_EQ(Message(runs_->Regenerate("u1", id, "crop").error()), "400 只有失败的运行可以重新生成");
  Pass(id);
  Finish("task-1", "failed");
  ASSERT_EQ(Pass(id).status, kRunFailed);
  EXPECT_EQ(Message(runs_->Regenerate("u2", id, "crop").error()), "404 工作流或运行记录不存在");
  EXPECT_EQ(Message(runs_->Regenerate("u1", id, "in").error()), "400 此步骤没有可重新生成的任务");
  EXPECT_EQ(Message(runs_->Regenerate("u1", id, "nope").error()), "400 重新生成的步骤不存在");

  // While the old job may still deliver, nothing is submitted or written.
  host_fake_->hint = "blocked";
  const size_t made = host_fake_->ops.size();
  EXPECT_EQ(Message(runs_->Regenerate("u1", id, "crop").error()),
            "400 原任务的结果可能仍会返回，请稍后在任务列表查看，暂不能重新生成");
  EXPECT_EQ(host_fake_->ops.size(), made);
  EXPECT_EQ(runs_->Get("u1", id)->status, kRunFailed);

  // The answer of the first submission is lost with the save; the second
  // call finds the same task under the same key.
  host_fake_->hint = "confirm";
  Exec(
      "CREATE TRIGGER lose_saves BEFORE UPDATE ON zadavu_workflow_runs "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_FALSE(runs_->Regenerate("u1", id, "crop"));
  Exec("DROP TRIGGER lose_saves");
  auto again = runs_->Regenerate("u1", id, "crop");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->status, kRunQueued);
  EXPECT_EQ(again->error, "");
  EXPECT_EQ(StepOf(*again, "crop").status, kStepPending);
  EXPECT_EQ(StepOf(*again, "crop").task_id, "task-2");
  EXPECT_EQ(host_fake_->ops.back(), StepOperation(id, "crop") + ":task-1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 2);

  // The next pass follows the new task, and a second call is refused.
  WorkflowRun run = Pass(id);
  EXPECT_EQ(StepOf(run, "crop").task_id, "task-2");
  EXPECT_EQ(StepOf(run, "crop").status, kStepRunning);
  EXPECT_EQ(Message(runs_->Regenerate("u1", id, "crop").error()), "400 只有失败的运行可以重新生成");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 2);
}

ReplacementPlan ThreePieces(std::string source) {
  auto plan = PlanCharacterReplacement(1920, 1080, 24, 720, {240, 480}, 12);
  EXPECT_TRUE(plan) << plan.error().Text();
  if (!plan) return {};
  plan->source_resource_id = std::move(source);
  for (size_t i = 0; i < plan->segments.size(); ++i) {
    plan->segments[i].resource_id = "seg" + std::to_string(i);
  }
  return *plan;
}

TEST_F(SchedulerTest, CharacterReplacementRunsOneSubTaskAtATime) {
  StoreReplacementVideos();
  Node replace = MakeNode("b", "video", kRoleOperation, "video.replace-character");
  replace.config = json::object{{"modelOption", "local::video-model"}, {"maxSegments", 5}};
  const Definition d =
      Chain({Input("v", "vid1", "video"), Input("c", "char1"), replace},
            {{"v", "b", "output", "video", 0}, {"c", "b", "output", "character", 1}}, {"b"});
  const std::string id = Insert(d);
  const std::string base = StepOperation(id, "b");
  WorkflowRun run = Pass(id);
  ASSERT_EQ(host_fake_->media_nodes.size(), 1u);
  EXPECT_EQ(host_fake_->media_nodes[0].operation_id, "video.replacement-prepare");
  EXPECT_EQ(host_fake_->media_nodes[0].config.at("maxSegments"), 5);
  EXPECT_EQ(StepOf(run, "b").replacement->prepare_task_id, "task-1");

  const ReplacementPlan plan = ThreePieces("vid1");
  ASSERT_EQ(plan.segments.size(), 3u);
  Finish("task-1", "succeeded",
         WriteJson(json::object{{"replacementPlan", ReplacementPlanToJson(plan)}}));
  run = Pass(id);  // takes the plan over
  EXPECT_EQ(StepOf(run, "b").task_id, "");
  EXPECT_EQ(StepOf(run, "b").stage, "正在整理参考素材");
  for (int i = 0; i < 3; ++i) {
    run = Pass(id);  // submits the piece
    const std::string task = "task-" + std::to_string(i + 2);
    EXPECT_EQ(StepOf(run, "b").task_id, task);
    Finish(task, "succeeded", R"({"videos":[{"resourceId":"gen)" + std::to_string(i) + R"("}]})");
    run = Pass(id);  // takes its video over
  }
  run = Pass(id);  // submits the finish
  EXPECT_EQ(host_fake_->media_nodes.back().operation_id, "video.replacement-finish");
  Finish("task-5", "succeeded", R"({"videos":[{"resourceId":"final"}]})");
  run = Pass(id);
  const Step& step = StepOf(run, "b");
  EXPECT_EQ(step.status, kStepSucceeded);
  EXPECT_EQ(step.resource_id, "final");
  EXPECT_TRUE(step.review_required);
  EXPECT_EQ(step.progress, 100);
  EXPECT_EQ(host_fake_->ops,
            (std::vector<std::string>{base + ":prepare", base + ":part:0", base + ":part:1",
                                      base + ":part:2", base + ":finish"}));
  EXPECT_EQ(host_fake_->calls[1], "segment 0 char1");
  // Every stored piece, generated video and the result are kept for the run.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_workflow_resources WHERE owner_id = ?", {id}), 7);
  EXPECT_EQ(run.status, kRunSucceeded);

  const std::string other = Insert(d);
  Pass(other);
  Finish("task-6", "succeeded",
         WriteJson(json::object{{"replacementPlan", ReplacementPlanToJson(ThreePieces("vid9"))}}));
  run = Pass(other);
  EXPECT_EQ(run.status, kRunFailed);
  EXPECT_EQ(run.error, "人物替换原视频不匹配");
}

TEST_F(SchedulerTest, CharacterReplacementRefusesAPieceOrProductThatIsNotAReadyVideo) {
  StoreReplacementVideos();
  Resource("unsaved", "video", "video/mp4", 10'000, "uploading");
  Node replace = MakeNode("b", "video", kRoleOperation, "video.replace-character");
  replace.config = json::object{{"modelOption", "local::video-model"}};
  const Definition d =
      Chain({Input("v", "vid1", "video"), Input("c", "char1"), replace},
            {{"v", "b", "output", "video", 0}, {"c", "b", "output", "character", 1}}, {"b"});
  struct Case {
    const char* name;
    std::string plan_piece;  // replaces the second stored piece of the plan
    std::string generated;   // replaces the first generated piece
    std::string product;     // replaces the finished video
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"piece_never_stored", "nowhere", "", "", "工作流素材不存在或尚未保存，请先保存素材"},
           {"generated_image", "", "img1", "", "工作流素材类型与节点不一致"},
           {"product_not_saved", "", "", "unsaved", "工作流素材不存在或尚未保存，请先保存素材"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string id = Insert(d);
    WorkflowRun run = Pass(id);
    ReplacementPlan plan = ThreePieces("vid1");
    ASSERT_EQ(plan.segments.size(), 3u);
    if (!c.plan_piece.empty()) plan.segments[1].resource_id = c.plan_piece;
    Finish(StepOf(run, "b").task_id, "succeeded",
           WriteJson(json::object{{"replacementPlan", ReplacementPlanToJson(plan)}}));
    run = Pass(id);
    auto deliver = [&](const std::string& video) {
      run = Pass(id);  // submits the next sub-task
      Finish(StepOf(run, "b").task_id, "succeeded",
             R"({"videos":[{"resourceId":")" + video + R"("}]})");
      run = Pass(id);  // takes its video over
    };
    for (int i = 0; i < 3 && run.status != kRunFailed; ++i) {
      deliver(i == 0 && !c.generated.empty() ? c.generated : "gen" + std::to_string(i));
    }
    if (run.status != kRunFailed) deliver(c.product.empty() ? "final" : c.product);
    EXPECT_EQ(run.status, kRunFailed);
    EXPECT_EQ(run.error, c.error);
    EXPECT_NE(StepOf(run, "b").status, kStepSucceeded);
    const std::string bad = c.plan_piece + c.generated + c.product;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_workflow_resources WHERE owner_id = ? AND "
                    "resource_id = ?",
                    {id, bad}),
              0);
  }
}

TEST(ReplacementProgressTest, PercentAndStage) {
  ReplacementProgress progress;
  model::Task task;
  task.status = "running";
  task.progress = 50;
  EXPECT_EQ(ReplacementTaskProgress(progress, task),
            (std::pair<int64_t, std::string>{5, "正在整理参考素材"}));
  progress.plan = ReplacementPlan{};
  progress.plan->segments.resize(4);
  progress.plan->segments[0].output_resource_id = "done";
  EXPECT_EQ(ReplacementTaskProgress(progress, task),
            (std::pair<int64_t, std::string>{40, "正在生成替换视频（2/4）"}));
  task.stage = "正在取回结果";
  EXPECT_EQ(ReplacementTaskProgress(progress, task).second, "正在下载生成视频（2/4）");
  task.status = "queued";
  EXPECT_EQ(ReplacementTaskProgress(progress, task).second, "等待生成替换视频（2/4）");
  for (auto& s : progress.plan->segments) s.output_resource_id = "done";
  task.status = "succeeded";
  EXPECT_EQ(ReplacementTaskProgress(progress, task),
            (std::pair<int64_t, std::string>{100, "正在合成并校验视频"}));
  EXPECT_EQ(ReplacementNextOperation("b", progress), "b:finish");
  EXPECT_EQ(ReplacementNextOperation("b", std::nullopt), "b:prepare");
}

TEST(ReplacementRatioTest, NearestKnownRatio) {
  EXPECT_EQ(ReplacementRatio(1920, 1080), "16:9");
  EXPECT_EQ(ReplacementRatio(1080, 1920), "9:16");
  EXPECT_EQ(ReplacementRatio(1440, 1080), "4:3");
  EXPECT_EQ(ReplacementRatio(2560, 1080), "21:9");
  EXPECT_EQ(ReplacementRatio(1000, 1000), "1:1");
  EXPECT_EQ(ReplacementRatio(0, 0), "9:16");
}

TEST_F(SchedulerTest, ASegmentRequestCarriesItsClipAndTheCharacter) {
  Resource("seg0", "video", "video/mp4", 11'000);
  Recipe recipe;
  recipe.request.type = "zadavu_video";
  recipe.request.model = "vendor/video-model";
  json::object capability{
      {"version", 1},
      {"video",
       json::object{
           {"operations", json::array{"text_to_video", "reference_to_video"}},
           {"duration", json::object{{"selection", "range"}, {"min", 4}, {"max", 12}, {"step", 1}}},
           {"resolutions", json::array{"720p", "480p"}},
           {"references",
            json::object{{"maxImages", 4}, {"maxVideos", 1}, {"minVideoDurationSeconds", 3}}}}}};
  recipe.request.input = json::object{
      {"mode", "video"},
      {"config", json::object{{"interfaceType", "seedance"}, {"capabilityConfig", capability}}}};
  ReplacementPlan plan;
  plan.source_resource_id = "vid1";
  plan.width = 1920;
  plan.height = 1080;
  plan.segments.resize(1);
  plan.segments[0].resource_id = "seg0";
  plan.segments[0].generation_seconds = 11;
  Node node = MakeNode("b", "video", kRoleOperation, "video.replace-character");
  node.config = json::object{{"instructions", "保留帽子"}};
  auto request = ReplacementRequest(*host_, "u1", "key:part:0", 0, "char1", node, recipe, plan);
  ASSERT_TRUE(request) << request.error().Text();
  const json::object& config = request->input.at("config").as_object();
  EXPECT_EQ(config.at("size"), "16:9");
  EXPECT_EQ(config.at("videoSeconds"), "11");
  EXPECT_EQ(config.at("generateAudio"), false);
  EXPECT_EQ(config.at("vquality"), "720p");
  EXPECT_EQ(request->prompt, std::string(kReplacementInstruction) + "\n补充要求：保留帽子");
  EXPECT_EQ(request->input.at("referenceVideos").as_array()[0].at("storageKey"), "resource:seg0");
  EXPECT_EQ(request->input.at("referenceImages").as_array()[0].at("resourceId"), "char1");
  EXPECT_EQ(request->input.at("metadata").at("clientOperationId"), "key:part:0");
  EXPECT_EQ(recipe.request.prompt, "") << "the recipe stays as it was";

  plan.segments[0].generation_seconds = 13;
  EXPECT_EQ(Message(ReplacementRequest(*host_, "u1", "k", 0, "char1", node, recipe, plan).error()),
            "400 人物替换片段时长超出所选模型支持范围");
  plan.segments[0].generation_seconds = 11;
  node.config["vquality"] = "1080p";
  EXPECT_EQ(Message(ReplacementRequest(*host_, "u1", "k", 0, "char1", node, recipe, plan).error()),
            "400 所选模型不支持 1080p 清晰度");
}

TEST(TimelineProjectTest, TrimAndMerge) {
  std::map<std::string, model::Resource> stored;
  for (const char* id : {"a", "b", "c"}) {
    model::Resource r;
    r.id = id;
    r.duration_ms = 10'000;
    r.width = 1919;
    r.height = 1079;
    stored[id] = r;
  }
  stored["a"].duration_ms = 0;
  ResourceResolver resolve = [&](std::string_view id) -> Result<model::Resource> {
    return stored.at(std::string(id));
  };
  std::vector<Step> list(3);
  StepPointers steps;
  for (size_t i = 0; i < 3; ++i) {
    list[i].node_id = std::string(1, static_cast<char>('a' + i));
    list[i].resource_id = list[i].node_id;
    list[i].status = kStepSucceeded;
    steps[list[i].node_id] = &list[i];
  }
  Node trim = MakeNode("t", "video", kRoleOperation, "video.trim");
  trim.config = json::object{{"startSeconds", 1.5}, {"endSeconds", 4}};
  auto project = TimelineProject(resolve, {{"b", "t", "output", "video", 0}}, steps, trim);
  ASSERT_TRUE(project) << project.error().Text();
  ASSERT_EQ(project->first.clips.size(), 1u);
  const editing::Clip& clip = project->first.clips[0];
  EXPECT_EQ(clip.duration_ms, 2500);
  EXPECT_EQ(clip.start_ms, 0);
  EXPECT_EQ(clip.source_start_ms, 1500);
  EXPECT_EQ(clip.source_duration_ms, 10'000);
  EXPECT_EQ(clip.direct->storage_key, "resource:b");
  EXPECT_EQ(project->second.width, 1920);
  EXPECT_EQ(project->second.height, 1080);

  trim.config["endSeconds"] = 11;
  EXPECT_EQ(
      TimelineProject(resolve, {{"b", "t", "output", "video", 0}}, steps, trim).error().Text(),
      "裁剪结束时间不能超过视频时长");
  EXPECT_TRUE(TimelineProject(resolve, {{"a", "t", "output", "video", 0}}, steps, trim))
      << "an unknown duration does not bound the end";
  trim.config["endSeconds"] = "5";
  EXPECT_EQ(
      TimelineProject(resolve, {{"b", "t", "output", "video", 0}}, steps, trim).error().Text(),
      "裁剪起止时间无效，结束时间必须大于开始时间");

  Node merge = MakeNode("m", "video", kRoleOperation, "video.merge");
  stored["a"].duration_ms = 1000;
  project = TimelineProject(resolve,
                            {{"a", "m", "output", "video", 2},
                             {"b", "m", "output", "video", 1},
                             {"c", "m", "output", "video", 1}},
                            steps, merge);
  ASSERT_TRUE(project) << project.error().Text();
  ASSERT_EQ(project->first.clips.size(), 3u);
  EXPECT_EQ(project->first.clips[0].direct->storage_key, "resource:b");
  EXPECT_EQ(project->first.clips[1].direct->storage_key, "resource:c");
  EXPECT_EQ(project->first.clips[2].direct->storage_key, "resource:a");
  EXPECT_EQ(project->first.clips[2].start_ms, 20'000);
  EXPECT_EQ(project->first.duration_ms, 21'000);
  EXPECT_EQ(
      TimelineProject(resolve, {{"a", "m", "output", "video", 0}}, steps, merge).error().Text(),
      "视频合并需要至少两个视频输入");
}

TEST(SecondsTest, Bounds) {
  const std::pair<json::value, int64_t> good[] = {
      {43200, 43'200'000}, {0.0005, 1}, {1.2345, 1235}, {0, 0}};
  for (const auto& [v, ms] : good) {
    auto got = Seconds(&v);
    ASSERT_TRUE(got) << WriteJson(v);
    EXPECT_EQ(*got, ms);
  }
  const json::value too_far = 43200.001, negative = -1, text = "5";
  EXPECT_EQ(Seconds(&too_far).error().Text(), "时间超出支持范围");
  EXPECT_EQ(Seconds(&negative).error().Text(), "时间超出支持范围");
  EXPECT_EQ(Seconds(&text).error().Text(), "时间必须是数字");
  EXPECT_EQ(Seconds(nullptr).error().Text(), "时间必须是数字");
}

}  // namespace
}  // namespace zolvex::canvasworkflow
