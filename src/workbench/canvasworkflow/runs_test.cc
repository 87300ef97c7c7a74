#include "workbench/canvasworkflow/runs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "store/repository/resources/resource_store.h"
#include "workbench/canvasworkflow/compiler.h"
#include "workbench/canvasworkflow/host_test_support.h"

namespace zolvex::canvasworkflow {
namespace {

namespace json = boost::json;

class SealingRecipes final : public Recipes {
 public:
  explicit SealingRecipes(const CompileHost& host) : host_(host) {}
  Result<Compiled> Compile(std::string_view user_id, const Definition& definition,
                           const model::ZadavuWorkflow* base, bool seal) const override {
    return CompileTemplate(host_, user_id, definition, base, seal);
  }
  Result<Definition> Present(const Definition& d, std::string_view) const override { return d; }
  std::vector<Operation> Operations() const override { return {}; }

 private:
  const CompileHost& host_;
};

class RunsTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    recipes_ = std::make_unique<SealingRecipes>(*host_);
    templates_ = std::make_unique<Templates>(repo_, *recipes_, mu_);
    RunHostConfig functions = FakeRunHostConfig(host_, nullptr);
    functions.draining = [this] { return draining_.load(); };
    auto run_host = NewRunHost(std::move(functions));
    ASSERT_TRUE(run_host) << run_host.error().Text();
    runs_ = std::make_unique<Runs>(repo_, *templates_, *run_host, mu_, loop_);
    PutResource("img1", "image", "image/png");
    PutResource("img2", "image", "image/png");
    PutResource("vid1", "video", "video/mp4");
    Definition d;
    d.version = 1;
    Node in;
    in.id = "in";
    in.title = "picture";
    in.media_type = "image";
    in.role = kRoleInput;
    in.resource_id = "img1";
    Node note;
    note.id = "note";
    note.title = "note";
    note.media_type = "text";
    note.role = kRoleConstant;
    note.text = "fixed";
    Node crop;
    crop.id = "crop";
    crop.title = "crop";
    crop.media_type = "image";
    crop.role = kRoleOperation;
    crop.operation_id = "image.crop";
    crop.operation_version = 1;
    crop.config = json::object{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}};
    d.nodes = {crop, note, in};
    d.edges = {{"in", "crop", "output", "image", 0}};
    d.output_node_ids = {"crop", "note"};
    auto created = templates_->Create("u1", TemplateRequest{"tpl", "", d, 0});
    ASSERT_TRUE(created) << created.error().Text();
    template_id_ = created->id;
  }
  void PutResource(std::string id, std::string kind, std::string mime) {
    model::Resource r;
    r.id = id;
    r.user_id = "u1";
    r.kind = std::move(kind);
    r.mime_type = std::move(mime);
    r.status = "ready";
    r.provider = "local";
    r.object_key = "u1/" + id;
    ASSERT_TRUE(repository::CreateResource(repo_, r));
  }
  Result<canvasworkflow::Run> Start(std::string op,
                                    std::optional<std::map<std::string, Value>> inputs = {}) {
    return runs_->Start("u1", template_id_, 1, op, inputs);
  }
  static std::string Message(const Error& e) {
    const AppError* app = FindAppError(e);
    return app ? std::to_string(app->status) + " " + e.Text() : e.Text();
  }

  WorkflowMutex mu_;
  std::atomic<bool> draining_{false};
  bool loop_ = false;
  std::unique_ptr<SealingRecipes> recipes_;
  std::unique_ptr<Templates> templates_;
  std::unique_ptr<Runs> runs_;
  std::string template_id_;
};

TEST_F(RunsTest, AStartHasItsStepsInOrderAndLinksItsResources) {
  auto run = Start("op-1", std::map<std::string, Value>{{"in", {"img2", ""}}});
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->status, kRunQueued);
  EXPECT_EQ(run->template_revision, 1);
  ASSERT_EQ(run->steps.size(), 3u);
  EXPECT_EQ(run->steps[0].node_id, "note");  // nodes without inputs first, in node order
  EXPECT_EQ(run->steps[0].text, "fixed");
  EXPECT_EQ(run->steps[1].node_id, "in");
  EXPECT_EQ(run->steps[1].resource_id, "img2");
  EXPECT_EQ(run->steps[1].status, kStepSucceeded);
  EXPECT_EQ(run->steps[2].status, kStepPending);
  // The replacement and the template's own resource are both linked.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_workflow_resources WHERE owner_id = ?", {run->id}),
            2);
  auto again = runs_->Get("u1", run->id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->steps.size(), 3u);
  EXPECT_EQ(Message(runs_->Get("u2", run->id).error()), "404 工作流或运行记录不存在");
  auto listed = runs_->List("u1", template_id_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

TEST_F(RunsTest, OneClientOperationGivesOneRun) {
  std::vector<std::string> ids(8);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        auto run = Start("same-op");
        ids[i] = run ? run->id : run.error().Text();
      });
    }
  }
  for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_workflow_runs"), 1);
  EXPECT_EQ(Message(Start("same-op", std::map<std::string, Value>{}).error()),
            "400 本次运行标识已用于不同输入，请重新确认运行");
}

TEST_F(RunsTest, Refusals) {
  EXPECT_TRUE(Start(std::string(128, 'o')));
  EXPECT_EQ(Message(Start(std::string(129, 'o')).error()), "400 缺少有效的本次运行标识");
  EXPECT_EQ(Message(Start("   ").error()), "400 缺少有效的本次运行标识");
  EXPECT_EQ(Message(Start("c1", std::map<std::string, Value>{{"note", {"", "other"}}}).error()),
            "400 输入不属于此工作流或不允许替换：note");
  EXPECT_EQ(Message(Start("c2", std::map<std::string, Value>{{"in", {"vid1", ""}}}).error()),
            "400 工作流素材类型与节点不一致");
  EXPECT_EQ(Message(runs_->Start("u1", "missing", 1, "c3", {}).error()),
            "404 工作流或运行记录不存在");
  draining_ = true;
  EXPECT_EQ(Message(Start("c4").error()), "400 应用正在退出，请稍后重试");
  draining_ = false;
  // The template's own input resource is checked even when a run replaces it.
  ASSERT_TRUE(db_->Exec("UPDATE resources SET status = 'deleted' WHERE id = 'img1'"));
  EXPECT_EQ(Message(Start("c5", std::map<std::string, Value>{{"in", {"img2", ""}}}).error()),
            "400 工作流素材不存在或尚未保存，请先保存素材");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_workflow_runs"), 1);
}

TEST_F(RunsTest, ARepeatedStartAnswersTheStoredRunWithoutTheTemplate) {
  auto first = Start("op-r");
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(templates_->Delete("u1", template_id_));
  auto again = Start("op-r");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(Message(runs_->Start("u1", template_id_, 2, "op-r", {}).error()),
            "400 本次运行标识已用于不同输入，请重新确认运行");
  EXPECT_EQ(Message(runs_->Start("u1", "other", 1, "op-r", {}).error()),
            "400 本次运行标识已用于不同输入，请重新确认运行");

  // A run stored with the hash taken without the revision is still found
  // while neither side names a revision above 1.
  Exec("UPDATE zadavu_workflow_runs SET request_hash = ? WHERE id = ?",
       {LegacyRunRequestHash(template_id_, std::nullopt), first->id});
  EXPECT_EQ(Start("op-r").value_or(canvasworkflow::Run{}).id, first->id);
  EXPECT_EQ(Message(runs_->Start("u1", template_id_, 2, "op-r", {}).error()),
            "400 本次运行标识已用于不同输入，请重新确认运行");
  Exec("UPDATE zadavu_workflow_runs SET template_revision = 2 WHERE id = ?", {first->id});
  EXPECT_EQ(Message(Start("op-r").error()), "400 本次运行标识已用于不同输入，请重新确认运行");
}

TEST_F(RunsTest, TextInputsAreCheckedAndKeptAsGiven) {
  SaveProviderConfig(R"({"channels":[{"id":"c1","baseUrl":"https://api.example.test",
    "models":["writer"],"modelProfiles":[{"model":"writer","capability":"text",
    "protocol":"openai-chat"}]}]})");
  Definition d;
  d.version = 1;
  Node line;
  line.id = "line";
  line.title = "台词";
  line.media_type = "text";
  line.role = kRoleInput;
  Node write;
  write.id = "write";
  write.title = "write";
  write.media_type = "text";
  write.role = kRoleOperation;
  write.operation_id = "generate.text";
  write.operation_version = 1;
  write.config = json::object{{"modelOption", "c1::writer"}};
  d.nodes = {line, write};
  d.edges = {{"line", "write", "output", "prompt", 0}};
  d.output_node_ids = {"write"};
  auto created = templates_->Create("u1", TemplateRequest{"text", "", d, 0});
  ASSERT_TRUE(created) << created.error().Text();
  auto start = [&](std::string op, std::string text) {
    return runs_->Start("u1", created->id, 1, op,
                        std::map<std::string, Value>{{"line", {"", std::move(text)}}});
  };
  auto longest = start("t1", " " + std::string(99'999, 'x'));
  ASSERT_TRUE(longest) << longest.error().Text();
  EXPECT_EQ(longest->steps[0].text.size(), 100'000u);  // kept untrimmed
  EXPECT_EQ(Message(start("t2", std::string(100'001, 'x')).error()), "400 请输入有效文本：台词");
  EXPECT_EQ(Message(start("t3", " \n\t").error()), "400 请输入有效文本：台词");
  // Without a value the node's own (empty) text is used.
  EXPECT_EQ(Message(runs_->Start("u1", created->id, 1, "t4", {}).error()),
            "400 请输入有效文本：台词");
}

TEST_F(RunsTest, RecipesThatCannotBeReadOrAreNotSealedStartNothing) {
  Exec("UPDATE zadavu_workflows SET recipe_cipher = ? WHERE id = ?",
       {"enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", template_id_});
  auto closed = Start("op-c");
  ASSERT_FALSE(closed);
  // The cause, not the blob's wrapper.
  EXPECT_EQ(closed.error().As<RecipeError>(), nullptr) << closed.error().Text();

  Exec("UPDATE zadavu_workflows SET recipe_cipher = ? WHERE id = ?", {"{}", template_id_});
  auto clear = Start("op-u");
  ASSERT_FALSE(clear);
  EXPECT_EQ(FindAppError(clear.error()), nullptr) << clear.error().Text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_workflow_runs"), 0);
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM zadavu_workflow_resources WHERE owner_id != ?", {template_id_}),
      0);
}

}  // namespace
}  // namespace zolvex::canvasworkflow
