/*
 * Runs the binding of character turnarounds, the registration of task outputs and some rules of
 * the project service against an application built for the test. The fixture creates one project
 * with two chapters and a shot in each; the tests add characters, ready images and task rows.
 * Turnaround tests either hand a task and its result to FinalizeCharacterTurnaround or leave rows
 * for ReconcileCharacterTurnarounds to find. They check stored rows as well as the returned value,
 * because false without an error can mean already bound, not a turnaround or still waiting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agents/project/service.h"
#include "agents/project/task_outcomes.h"
#include "app/app/application.h"
#include "app/app/service_test_support.h"
#include "base/kernel/json.h"
#include "providers/generation/json_map.h"
#include "store/repository/resources/asset_store.h"
#include "store/repository/resources/resource_store.h"
#include "store/repository/tasks/task_rows.h"

namespace zolvex::app {
namespace {

namespace json = boost::json;

class ProjectOutcomesTest : public testsupport::AppServiceTest {
 protected:
  // The order matters: the project comes from the service, the chapters need the project's id and
  // the shots need their chapter's id.
  void SetUp() override {
    AppServiceTest::SetUp();
    svc_ = Make(WithoutDispatcher);
    projects_ = svc_->Options().projects;
    ASSERT_NE(projects_, nullptr);
    project::CreateProjectRequest req;
    req.name = "Pilot";
    auto p = projects_->CreateProject("u1", req);
    ASSERT_TRUE(p) << p.error().Text();
    project_ = *p;
    unit_ = Chapter("第一章");
    other_unit_ = Chapter("第二章");
    shot_ = Shot(unit_);
    other_shot_ = Shot(other_unit_);
  }
  // Uses EXPECT and falls back to an empty unit because a fatal ASSERT cannot be used in a
  // function that returns a value. Shot, Character and Row follow the same pattern.
  model::ProjectUnit Chapter(std::string title) {
    auto u =
        projects_->CreateProjectUnit("u1", project_.id, {"chapter", std::move(title), "text", 0});
    EXPECT_TRUE(u) << u.error().Text();
    return u ? *u : model::ProjectUnit{};
  }
  model::Shot Shot(const model::ProjectUnit& unit) {
    project::CreateProjectShotRequest req;
    req.unit_id = unit.id;
    req.title = "镜头";
    req.description = "plot";
    auto s = projects_->CreateProjectShot("u1", project_.id, req);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : model::Shot{};
  }
  // A task row as the store holds it; later rows are newer.
  void SeedTask(const std::string& id, const std::string& status, const std::string& input,
                const std::string& result = "{}", std::string type = "zadavu_image") {
    // Moves the clock before the insert so that rows seeded one after another get different times,
    // a second or more apart.
    clock_.Advance(std::chrono::seconds(1));
    // Written straight to the table, so input_json and result_json hold exactly the text a test
    // gives, including text that is not JSON.
    Exec(
        "INSERT INTO tasks (id, user_id, project_id, type, status, prompt, input_json, "
        "result_json, created_at, updated_at) VALUES (?, 'u1', ?, ?, ?, '三视图', ?, ?, ?, ?)",
        {id, project_.id, type, status, input, result, clock_.Now(), clock_.Now()});
  }
  model::Asset Character() {
    auto c = projects_->CreateProjectCharacter("u1", project_.id, "林夏", std::nullopt);
    EXPECT_TRUE(c) << c.error().Text();
    // A failed creation looks up an empty id instead of reading a result that is not there.
    auto asset = repository::Asset(repo_, c ? c->asset.id : "");
    EXPECT_TRUE(asset);
    return asset ? *asset : model::Asset{};
  }
  // Stores a resource row that is already "ready". No image data is written by this helper; the
  // object key is only a name made from the id.
  void ReadyImage(const std::string& id) {
    model::Resource r;
    r.id = id;
    r.user_id = "u1";
    r.kind = "image";
    r.status = "ready";
    r.mime_type = "image/png";
    r.size = 10;
    r.object_key = "objects/" + id;
    ASSERT_TRUE(repository::CreateResource(repo_, r));
  }
  // The id is pasted in without escaping, so it must hold no quotes or backslashes. Blanks are
  // kept, which the blank character case relies on.
  std::string TurnaroundInput(const std::string& character) {
    return R"({"metadata":{"operation":"character_turnaround","characterAssetId":")" + character +
           R"("}})";
  }
  // Builds a result with one image and leaves the id untrimmed, so tests can pass padded or blank
  // ids.
  static generation::JsonMap Images(const std::string& resource) {
    return generation::JsonMap(
        json::object{{"images", json::array{json::object{{"resourceId", resource}}}}});
  }
  model::Task Row(const std::string& id) {
    auto t = repository::LoadTaskByID(repo_, id);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : model::Task{};
  }
  int64_t Representations(const std::string& task) {
    return Count("SELECT COUNT(*) FROM asset_representations WHERE task_id = ?", {task});
  }

  const project::TaskOutcomes& Outcomes() { return *built().project_outcomes; }

  std::unique_ptr<Application> svc_;
  // Borrowed from the options of svc_, so it is set only after Make has run.
  const project::Service* projects_ = nullptr;
  model::Project project_;
  model::ProjectUnit unit_, other_unit_;
  model::Shot shot_, other_shot_;
};

TEST_F(ProjectOutcomesTest, ATurnaroundIsBoundOnceAndABoundOneReportsNotBoundNow) {
  const model::Asset character = Character();
  ReadyImage("sheet");
  SeedTask("t-turn", "succeeded", TurnaroundInput(character.id),
           R"({"images":[{"resourceId":"sheet"}]})");
  const model::Task task = Row("t-turn");

  // The resource is stored as "sheet" but the result names it with blanks around it. The binding
  // is expected to succeed all the same.
  auto bound = Outcomes().FinalizeCharacterTurnaround(Images(" sheet ").get(), task);
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_TRUE(*bound);
  // One binding leaves two representation rows for the task, so 2 means bound once, here and in
  // the tests below.
  EXPECT_EQ(Representations("t-turn"), 2);
  // The count is taken after the first binding and compared with itself later, so the test does
  // not depend on how many versions a character starts with.
  const int64_t versions =
      Count("SELECT COUNT(*) FROM asset_versions WHERE asset_id = ?", {character.id});

  // The same task again must give false without an error, and add neither a representation nor a
  // version.
  auto again = Outcomes().FinalizeCharacterTurnaround(Images("sheet").get(), task);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(*again);
  EXPECT_EQ(Representations("t-turn"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_versions WHERE asset_id = ?", {character.id}),
            versions);
}

TEST_F(ProjectOutcomesTest, TurnaroundInputsAndResultsAreCheckedBeforeAnyBinding) {
  const model::Asset character = Character();
  // One row of the table: the task's project and input, the result handed in, and the exact error
  // text expected.
  struct Case {
    std::string name;
    std::string project;
    std::string input;
    generation::JsonMap result;
    std::string error;  // empty: ignored without error
  };
  const std::vector<Case> cases = {
      {"blank character", project_.id, TurnaroundInput("  "), Images("x"),
       "三视图任务缺少项目或角色标识"},
      {"blank project", " ", TurnaroundInput(character.id), Images("x"),
       "三视图任务缺少项目或角色标识"},
      {"no image", project_.id, TurnaroundInput(character.id), generation::JsonMap(json::object{}),
       "三视图任务没有返回已持久化的图片资源"},
      {"blank image", project_.id, TurnaroundInput(character.id), Images("   "),
       "三视图任务没有返回已持久化的图片资源"},
      // The word only inside another field, with another operation.
      {"other operation", project_.id,
       R"({"prompt":"character_turnaround","metadata":{"operation":"storyboard"}})", Images("x"),
       ""},
      {"not a turnaround", project_.id, R"({"metadata":{"nodeId":"n"}})", Images("x"), ""},
  };
  for (const Case& c : cases) {
    // The task exists only in memory and the image "x" is never stored. These cases are expected
    // to end at the checks, before either would matter.
    model::Task t;
    t.id = "t-" + c.name;
    t.user_id = "u1";
    t.project_id = c.project;
    t.status = "succeeded";
    t.input_json = c.input;
    auto got = Outcomes().FinalizeCharacterTurnaround(c.result.get(), t);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_FALSE(*got) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
    }
  }
  // The ids are "t-" plus the case name, so the pattern covers the whole table. A rejected case
  // must not leave even part of a binding behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_representations WHERE task_id LIKE 't-%'"), 0);
}

TEST_F(ProjectOutcomesTest, TwoBindersOfOneTurnaroundBindItOnce) {
  const model::Asset character = Character();
  ReadyImage("sheet");
  SeedTask("t-race", "succeeded", TurnaroundInput(character.id),
           R"({"images":[{"resourceId":"sheet"}]})");
  const model::Task task = Row("t-race");
  std::vector<std::thread> threads;
  std::atomic<int> bound_now{0};
  std::atomic<int> failed{0};
  // Four threads share one task. Exactly one may report the binding, and the other three must get
  // false rather than an error: 0 failures, 1 bound, 2 rows.
  for (int i = 0; i < 4; ++i) {
    // The lambda captures the counters and the task by reference, so the threads must be joined
    // before these locals go away.
    threads.emplace_back([&] {
      auto r = Outcomes().FinalizeCharacterTurnaround(Images("sheet").get(), task);
      if (!r) ++failed;
      if (r && *r) ++bound_now;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(bound_now.load(), 1);
  EXPECT_EQ(Representations("t-race"), 2);
}

TEST_F(ProjectOutcomesTest, ReconcilingBindsTheMissedTurnaroundsAndLogsTheRest) {
  const model::Asset character = Character();
  ReadyImage("sheet");
  SeedTask("t-missed", "succeeded", TurnaroundInput(character.id),
           R"({"images":[{"resourceId":"sheet"}]})");
  // Two ways to fail beside the good task: a result that does not parse, and one that parses but
  // names no image. Neither may keep t-missed from being bound.
  SeedTask("t-broken", "succeeded", TurnaroundInput(character.id), "not json");
  SeedTask("t-empty", "succeeded", TurnaroundInput(character.id), R"({"images":[]})");

  // One binding among the three tasks is enough for true; the two failures show only in the log
  // lines checked below.
  EXPECT_TRUE(Outcomes().ReconcileCharacterTurnarounds("u1", project_.id));
  EXPECT_EQ(Representations("t-missed"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_logs WHERE task_id = 't-missed' AND level = 'info' "
                  "AND message = '已将历史三视图任务恢复到角色卡'"),
            1);
  const std::vector<std::string> lines = Lines();
  // Looks for a part of a line, so the t-broken check can leave out the parser's own error text
  // while the t-empty check includes the whole message.
  auto logged = [&](const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(logged("restore character turnaround result failed: user=u1 project=" + project_.id +
                     " task=t-broken"));
  EXPECT_TRUE(logged("restore character turnaround task failed: user=u1 project=" + project_.id +
                     " task=t-empty error=三视图任务没有返回已持久化的图片资源"));
  // Nothing is left to bind: the next pass binds nothing.
  EXPECT_FALSE(Outcomes().ReconcileCharacterTurnarounds("u1", project_.id));
}

// A provider that answers with a link leaves the sheet to the delivery,
// which comes after the task's success: the run's finalisation waits
// instead of failing the task, and the pass after the delivery binds it,
// quietly when it waited in this run, as restored when the program never
// bound it (started again, or the task was recovered).
TEST_F(ProjectOutcomesTest, ALinkedSheetIsBoundOnceItsDeliveryStoredIt) {
  const model::Asset character = Character();
  // The run holds the answer as the generation gave it; the stored result
  // as the completion wrote it.
  const std::string answered =
      R"({"mode":"image","images":[{"dataUrl":"https://img.example/1.png"}]})";
  const std::string linked = R"({"mode":"image","images":[{"url":"https://img.example/1.png"}]})";
  // Plays the delivery: first the ready image, then a generation_output row that ties it to the
  // task. The task's own result_json is left as it was and still holds only the link.
  auto deliver = [&](const std::string& task, const std::string& resource) {
    ReadyImage(resource);
    model::Result r;
    r.id = "out-" + task;
    r.user_id = "u1";
    r.task_id = task;
    r.kind = "generation_output";
    r.payload = R"({"outputIndex":0,"mediaType":"image","resourceId":")" + resource + R"("})";
    ASSERT_TRUE(repository::Create(repo_, r));
  };
  // Counts the restored messages of one task, which tells a quiet binding from a restore.
  auto restored = [&](const std::string& task) {
    return Count(
        "SELECT COUNT(*) FROM task_logs WHERE task_id = ? AND message = "
        "'已将历史三视图任务恢复到角色卡'",
        {task});
  };
  auto result = [](const std::string& text) {
    auto parsed = ParseJsonObject(text);
    EXPECT_TRUE(parsed);
    return generation::JsonMap(parsed ? *parsed : json::object{});
  };

  // In its run: the sheet is not delivered yet.
  SeedTask("t-link", "running", TurnaroundInput(character.id));
  auto waiting = Outcomes().FinalizeCharacterTurnaround(result(answered).get(), Row("t-link"));
  ASSERT_TRUE(waiting) << waiting.error().Text();
  // False without an error stands for waiting here, and no representation may exist yet.
  EXPECT_FALSE(*waiting);
  EXPECT_EQ(Representations("t-link"), 0);
  // A link that is no address is still no image.
  auto bad = Outcomes().FinalizeCharacterTurnaround(
      result(R"({"images":[{"url":"blob:x"}]})").get(), Row("t-link"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "三视图任务没有返回已持久化的图片资源");

  // Succeeded with its link, before and after the delivery.
  Exec("UPDATE tasks SET status = 'succeeded', result_json = ? WHERE id = 't-link'", {linked});
  // The link alone binds nothing. The pass returns true only after deliver has stored the image.
  EXPECT_FALSE(Outcomes().ReconcileCharacterTurnarounds("u1", project_.id));
  deliver("t-link", "sheet-link");
  EXPECT_TRUE(Outcomes().ReconcileCharacterTurnarounds("u1", project_.id));
  EXPECT_EQ(Representations("t-link"), 2);
  // No restored message, because the finalisation in this run had already met the task and was
  // waiting for its sheet.
  EXPECT_EQ(restored("t-link"), 0);
  auto card = projects_->ProjectCharacter("u1", project_.id, character.id);
  ASSERT_TRUE(card) << card.error().Text();
  // The binding must also reach the character's card, not just the representation rows.
  EXPECT_EQ(card->character.visual_status, "ready");

  // One this run never waited for (of an earlier run, met by the restore
  // before and after its delivery) is a restore, told once.
  SeedTask("t-missed-link", "succeeded", TurnaroundInput(character.id), linked);
  EXPECT_FALSE(Outcomes().ReconcileCharacterTurnarounds("u1", project_.id));
  deliver("t-missed-link", "sheet-missed");
  EXPECT_TRUE(Outcomes().ReconcileCharacterTurnarounds("u1", project_.id));
  // A further pass finds it bound and returns false, which keeps the message count at 1.
  EXPECT_FALSE(Outcomes().ReconcileCharacterTurnarounds("u1", project_.id));
  EXPECT_EQ(Representations("t-missed-link"), 2);
  EXPECT_EQ(restored("t-missed-link"), 1);
}

TEST_F(ProjectOutcomesTest, OnlyASucceededTaskOfAProjectReachesTheRegistration) {
  // Without a project, nothing is registered and no error is reported,
  // whatever the input names.
  model::Task loose;
  loose.id = "t-loose";
  loose.user_id = "u1";
  loose.status = "succeeded";
  loose.input_json = R"({"workflowStepId":"step","shotId":"s"})";
  EXPECT_TRUE(Outcomes().RegisterTaskOutput(loose));
  // Differs from the first task in having a project and a failed status, so here the status alone
  // has to stop the registration.
  model::Task failed = loose;
  failed.project_id = project_.id;
  failed.status = "failed";
  EXPECT_TRUE(Outcomes().RegisterTaskOutput(failed));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_step_tasks"), 0);

  // A succeeded workflow task of the project is registered with its step.
  auto workflow = projects_->CreateUnitWorkflow("u1", project_.id, unit_.id);
  ASSERT_TRUE(workflow) << workflow.error().Text();
  std::string step_id;
  // The step's id is known only once the workflow exists, so it is found by its key. It stays
  // empty if no step has that key.
  for (const auto& s : workflow->steps) {
    if (s.step_key == "storyboard") step_id = s.id;
  }
  ReadyImage("img");
  const std::string input = R"({"metadata":{"workflowStepId":")" + step_id + R"(","shotId":")" +
                            shot_.id + R"(","domainProjectId":")" + project_.id + R"("}})";
  SeedTask("t-step", "succeeded", input, R"({"images":[{"resourceId":"img"}]})");
  // The row is read back from the store, so the registration gets the task with its stored input
  // and result.
  ASSERT_TRUE(Outcomes().RegisterTaskOutput(Row("t-step")));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_step_tasks WHERE task_id = 't-step'"), 1);
}

TEST_F(ProjectOutcomesTest, AdmissionAsksTheProjectsScopeRule) {
  project::UpdateProjectRequest archive;
  archive.status = "archived";
  ASSERT_TRUE(projects_->UpdateProject("u1", project_.id, archive));
  const project::Service* projects = svc_->Options().projects;
  ASSERT_NE(projects, nullptr);
  // An archived project refuses new tasks with this exact sentence.
  Status refused = projects->EnsureTaskScopeActive("u1", project_.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "项目已归档，无法创建生成任务");
  // A task without a project has no project state to check, so an empty id passes for the same
  // user.
  EXPECT_TRUE(projects->EnsureTaskScopeActive("u1", ""));
  auto active = projects->Active("u1", project_.id);
  EXPECT_FALSE(active);
}

TEST_F(ProjectOutcomesTest, TheBuiltinTemplateIsWrittenOnce) {
  ASSERT_NE(svc_->Options().projects, nullptr);
  // Both calls must succeed. The second has to accept the existing template without adding another
  // row for the same key and version.
  ASSERT_TRUE(svc_->Options().projects->EnsureBuiltinTemplate());
  ASSERT_TRUE(svc_->Options().projects->EnsureBuiltinTemplate());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_template_versions WHERE template_key = "
                  "'short-drama-production' AND version = 2"),
            1);
}

}  // namespace
}  // namespace zolvex::app
