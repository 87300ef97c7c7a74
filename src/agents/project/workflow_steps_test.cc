/*
 * Drives workflow step updates through the service and checks the returned step, the refusal
 * message and the rows left in the store. The fixture prepares a project with two workflows, one
 * of a chapter, which has completion gates, and one of the whole project, which has none. Tests
 * usually force a step into a starting status with SQL, seed the shots, artifacts or candidates a
 * gate looks at, and then make the move under test through the service. Table-driven cases cover
 * moves and gates; the remaining tests follow the instance status, times, output and project
 * scope.
 */
#include <functional>

#include "agents/project/service.h"
#include "base/kernel/app_error.h"
#include "store/repository/core/test_store.h"
#include "store/repository/projects/workflows.h"

namespace zolvex::project {
namespace {

// After SetUp, chapter_ is the workflow of unit_ and whole_ the one with project scope, which is
// picked out of the project's list because creating the project does not hand it back.
class WorkflowStepTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    service_ = std::make_unique<Service>(repo_);
    CreateProjectRequest req;
    req.name = "Pilot";
    auto p = service_->CreateProject("u1", req);
    ASSERT_TRUE(p) << p.error().Text();
    project_ = *p;
    unit_ = NewUnit("One");
    auto w = service_->CreateUnitWorkflow("u1", project_.id, unit_.id);
    ASSERT_TRUE(w) << w.error().Text();
    chapter_ = *w;
    auto all = service_->ProjectWorkflows("u1", project_.id);
    ASSERT_TRUE(all);
    for (const WorkflowDetail& d : *all) {
      if (d.instance.scope == "project") whole_ = d;
    }
  }
  model::ProjectUnit NewUnit(std::string title) {
    auto u = service_->CreateProjectUnit("u1", project_.id, {"chapter", title, "text", 0});
    EXPECT_TRUE(u) << u.error().Text();
    return u ? *u : model::ProjectUnit{};
  }
  // An unknown key records a failure and returns an empty id, so the test carries on and its later
  // checks may fail as well.
  std::string StepId(const WorkflowDetail& w, std::string_view key) {
    for (const auto& s : w.steps) {
      if (s.step_key == key) return s.id;
    }
    ADD_FAILURE() << key;
    return "";
  }
  // Writes the row directly, past the transition table and the gates, so a test can start from a
  // status no move would reach. The output is overwritten too, with an empty object unless one is
  // given.
  void SetStep(const std::string& id, std::string status, std::string output = "{}") {
    Exec("UPDATE workflow_step_instances SET status = ?, output_json = ? WHERE id = ?",
         {status, output, id});
  }
  model::Shot NewShot(std::string unit) {
    CreateProjectShotRequest req;
    req.unit_id = std::move(unit);
    req.title = "shot";
    req.description = "plot";
    auto s = service_->CreateProjectShot("u1", project_.id, req);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : model::Shot{};
  }
  // The revision is passed apart from the shot so that a test can attach an artifact to an older
  // one. The row counter also serves as the version, so two artifacts of one shot get different
  // versions.
  void SeedArtifact(const model::Shot& shot, std::string type, std::string revision,
                    std::string status = "ready", bool selected = true) {
    Exec(
        "INSERT INTO shot_artifacts (id, project_id, unit_id, shot_id, revision_id, type, "
        "version, status, selected, metadata_json, created_at, updated_at) VALUES (?, ?, ?, ?, ?, "
        "?, ?, ?, ?, '{}', ?, ?)",
        {"a" + std::to_string(++rows_), project_.id, shot.unit_id, shot.id, revision, type, rows_,
         status, selected ? 1 : 0, clock_.Now(), clock_.Now()});
  }
  // The name key carries the row number, which keeps it different for each candidate seeded in a
  // test.
  void SeedCandidate(std::string unit, std::string status) {
    Exec(
        "INSERT INTO project_asset_candidates (id, project_id, unit_id, name, name_key, "
        "category, status, source, details_json, created_at, updated_at) VALUES (?, ?, ?, 'n', "
        "?, 'prop', ?, 'analysis', '{}', ?, ?)",
        {"c" + std::to_string(++rows_), project_.id, unit, "n" + std::to_string(rows_), status,
         clock_.Now(), clock_.Now()});
  }
  // Success gives an empty string, so a table can hold "" for an accepted move and compare both
  // outcomes in one line. An error of another kind yields a text that matches no expected refusal.
  std::string Message(const Result<model::WorkflowStepInstance>& r) {
    if (r) return "";
    const AppError* app = FindAppError(r.error());
    if (app == nullptr) return "not an AppError: " + r.error().Text();
    EXPECT_EQ(app->status, 400);
    return app->message;
  }
  // Sends no output, so the stored output survives the move.
  Result<model::WorkflowStepInstance> Move(const std::string& step, std::string status) {
    UpdateWorkflowStepRequest req;
    req.status = std::move(status);
    return service_->UpdateWorkflowStep("u1", project_.id, step, req);
  }
  std::string InstanceStatus(const std::string& id) {
    auto v = db_->QueryValue("SELECT status FROM workflow_instances WHERE id = ?", {id});
    return v && *v ? (*v)->AsText() : "";
  }

  std::unique_ptr<Service> service_;
  model::Project project_;
  model::ProjectUnit unit_;
  WorkflowDetail chapter_;
  WorkflowDetail whole_;
  // Shared by both seeding helpers and raised before each insert, so the first row is number 1 and
  // no number is used twice in a test.
  int64_t rows_ = 0;
};

TEST_F(WorkflowStepTest, Transitions) {
  struct Case {
    const char* from;
    const char* to;
    const char* refusal;  // empty when accepted
  };
  constexpr char kNo[] = "当前工作流步骤不能直接切换到目标状态";
  // The "odd" rows pin the order of the checks: "odd" to "odd" is an unknown target although
  // nothing changes, while "odd" to "ready" has a known target and fails for want of a table row.
  // The last row shows that the target is trimmed.
  const Case cases[] = {
      {"pending", "ready", ""},
      {"pending", "skipped", ""},
      {"pending", "running", kNo},
      {"pending", "completed", kNo},
      {"ready", "running", ""},
      {"ready", "completed", kNo},
      {"running", "review", ""},
      {"running", "completed", ""},
      {"running", "failed", ""},
      {"running", "ready", kNo},
      {"review", "running", ""},
      {"review", "failed", ""},
      {"failed", "ready", ""},
      {"failed", "running", ""},
      {"failed", "completed", kNo},
      {"completed", "running", ""},
      {"completed", "ready", kNo},
      {"completed", "completed", ""},
      {"skipped", "ready", ""},
      {"skipped", "running", kNo},
      {"odd", "odd", "不支持的工作流步骤状态"},
      {"odd", "ready", kNo},
      {"running", "done", "不支持的工作流步骤状态"},
      {"pending", " ready ", ""},
  };
  // The project-wide instance has no gates, so only the table decides.
  const std::string step = StepId(whole_, "story");
  for (const Case& c : cases) {
    // The start is forced anew for each case, so no case depends on where the one before it left
    // the step.
    SetStep(step, c.from);
    EXPECT_EQ(Message(Move(step, c.to)), c.refusal) << c.from << " -> " << c.to;
  }
}

TEST_F(WorkflowStepTest, Gates) {
  // The fixture receives the id of the chapter made for its case and runs before the step is
  // moved.
  struct Case {
    const char* stage;
    std::function<void(const std::string& unit)> fixture;
    const char* refusal;  // empty when accepted
  };
  const Case cases[] = {
      {"story",
       [&](const std::string& unit) {
         // The text is a space and a newline, not an empty string, so the case holds only if the
         // gate trims it.
         Exec("UPDATE project_units SET source_text = ' \n' WHERE id = ?", {unit});
       },
       "章节正文为空，不能完成剧情阶段"},
      {"story", [](const std::string&) {}, ""},
      {"assets", [&](const std::string& unit) { SeedCandidate(unit, "pending_confirmation"); },
       "仍有待确认资产，不能完成资产拆分阶段"},
      {"assets",
       [&](const std::string& unit) {
         // None of these may block: one candidate waits in another chapter, one carries no chapter
         // id, and the one of this chapter is already confirmed.
         SeedCandidate(NewUnit("Two").id, "pending_confirmation");
         SeedCandidate("", "pending_confirmation");
         SeedCandidate(unit, "confirmed");
       },
       ""},
      {"storyboard", [](const std::string&) {}, "当前章节还没有分镜，不能完成本阶段"},
      {"storyboard",
       [&](const std::string& unit) {
         NewShot(unit);
         // A new shot comes with a revision, as the accepted case below relies on, so it has to be
         // blanked by hand.
         Exec("UPDATE shots SET current_revision_id = '' WHERE unit_id = ?", {unit});
       },
       "存在没有分镜版本的镜头，不能完成分镜阶段"},
      {"storyboard", [&](const std::string& unit) { NewShot(unit); }, ""},
      {"previz",
       [&](const std::string& unit) {
         const model::Shot s = NewShot(unit);
         // The artifact type here equals the stage key, yet the gate looks for "action_board", so
         // the shot stays uncovered.
         SeedArtifact(s, "previz", s.current_revision_id);
       },
       "仍有镜头缺少已通过的动作预演，不能完成本阶段"},
      {"previz",
       [&](const std::string& unit) {
         const model::Shot s = NewShot(unit);
         SeedArtifact(s, "action_board", s.current_revision_id);
       },
       ""},
      {"video",
       [&](const std::string& unit) {
         const model::Shot s = NewShot(unit);
         // Kept before the new revision replaces it as the current one. The video is then attached
         // to the older revision and must not cover the shot.
         const std::string older = s.current_revision_id;
         ASSERT_TRUE(service_->CreateShotRevision("u1", project_.id, s.id, {}));
         SeedArtifact(s, "video", older);
       },
       "仍有镜头缺少可交付视频，不能完成本阶段"},
      {"video",
       [&](const std::string& unit) {
         const model::Shot s = NewShot(unit);
         // Each artifact misses exactly one condition: the first is ready but not selected, the
         // second selected but not ready. Together they still do not cover the shot.
         SeedArtifact(s, "video", s.current_revision_id, "ready", false);
         SeedArtifact(s, "video", s.current_revision_id, "stale", true);
       },
       "仍有镜头缺少可交付视频，不能完成本阶段"},
      {"video",
       [&](const std::string& unit) {
         const model::Shot a = NewShot(unit);
         const model::Shot b = NewShot(unit);
         SeedArtifact(a, "video", a.current_revision_id);
         // Two videos for the first shot and none for the second. Counting artifacts would find 2
         // for 2 shots and pass; counting covered shots finds 1 and refuses.
         SeedArtifact(a, "video", a.current_revision_id);
         (void)b;
       },
       "仍有镜头缺少可交付视频，不能完成本阶段"},
      {"delivery",
       [&](const std::string& unit) {
         const model::Shot s = NewShot(unit);
         // Delivery has no artifact type of its own; a video of the current revision is enough.
         SeedArtifact(s, "video", s.current_revision_id);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    // A chapter of its own per case: what earlier cases seeded belongs to
    // other chapters, which no gate of this one may count.
    const model::ProjectUnit unit = NewUnit("case");
    auto workflow = service_->CreateUnitWorkflow("u1", project_.id, unit.id);
    ASSERT_TRUE(workflow) << workflow.error().Text();
    c.fixture(unit.id);
    const std::string step = StepId(*workflow, c.stage);
    SetStep(step, "running");
    auto r = Move(step, "completed");
    EXPECT_EQ(Message(r), c.refusal);
    // A refused completion must also leave the stored row alone, which the returned error by
    // itself would not show.
    if (*c.refusal != '\0') {
      auto stored = repository::WorkflowStepForProject(repo_, project_.id, step);
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->status, "running");
    }
  }
}

TEST_F(WorkflowStepTest, LastStepCompletesTheInstanceAndAFailureFailsIt) {
  const model::Shot s = NewShot(unit_.id);
  // Without this video the delivery gate would refuse, and the instance would never reach the
  // completed status checked below.
  SeedArtifact(s, "video", s.current_revision_id);
  const std::string delivery = StepId(chapter_, "delivery");
  const std::string id = chapter_.instance.id;
  SetStep(delivery, "running");
  auto done = Move(delivery, "completed");
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_TRUE(done->completed_at.has_value());
  EXPECT_EQ(InstanceStatus(id), "completed");
  // Running the last step again takes the instance out of completed, and making a failed step
  // ready takes it out of failed.
  ASSERT_TRUE(Move(delivery, "running"));
  EXPECT_EQ(InstanceStatus(id), "active");
  ASSERT_TRUE(Move(delivery, "failed"));
  EXPECT_EQ(InstanceStatus(id), "failed");
  ASSERT_TRUE(Move(delivery, "ready"));
  EXPECT_EQ(InstanceStatus(id), "active");
}

TEST_F(WorkflowStepTest, CompletingMakesThePendingNextStepReadyAndTimesTheStart) {
  const std::string story = StepId(whole_, "story");
  auto running = Move(story, "running");
  ASSERT_TRUE(running) << running.error().Text();
  ASSERT_TRUE(running->started_at.has_value());
  const TimePoint started = *running->started_at;
  // Moves the clock so that a start time written a second time would differ from the first and be
  // caught below.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(Move(story, "review"));
  auto again = Move(story, "running");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->started_at, started);
  ASSERT_TRUE(Move(story, "completed"));
  // The assets step was never touched by this test, so its ready status comes from completing
  // story. As a next step exists, the instance stays active.
  auto next = repository::WorkflowStepForProject(repo_, project_.id, StepId(whole_, "assets"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, "ready");
  EXPECT_EQ(InstanceStatus(whole_.instance.id), "active");
}

TEST_F(WorkflowStepTest, OutputIsKeptWhenAbsentAndMustBeJsonWhenGiven) {
  const std::string story = StepId(whole_, "story");
  SetStep(story, "ready", R"({"kept":true})");
  UpdateWorkflowStepRequest req;
  req.status = "running";
  // The error text is stored for a running step too, trimmed of its spaces.
  req.error = "  oops  ";
  auto kept = service_->UpdateWorkflowStep("u1", project_.id, story, req);
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(kept->output_json, R"({"kept":true})");
  EXPECT_EQ(kept->error, "oops");

  // The step is already running and the request asks for running again, which is accepted, so the
  // update gets as far as the JSON check.
  req.output_json = "{not json";
  const int64_t revision = Count("SELECT revision FROM projects WHERE id = ?", {project_.id});
  EXPECT_EQ(Message(service_->UpdateWorkflowStep("u1", project_.id, story, req)),
            "工作流步骤输出必须是有效 JSON");
  // An unchanged project revision shows that the refusal came before the write.
  EXPECT_EQ(Count("SELECT revision FROM projects WHERE id = ?", {project_.id}), revision);

  // A single space is not valid JSON, yet it is accepted and stored as an empty object. The
  // cleared error in the same request empties the stored one.
  req.output_json = " ";
  req.error.clear();
  auto blank = service_->UpdateWorkflowStep("u1", project_.id, story, req);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->output_json, "{}");
  EXPECT_EQ(blank->error, "");
  req.output_json = R"({"b":1})";
  auto given = service_->UpdateWorkflowStep("u1", project_.id, story, req);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->output_json, R"({"b":1})");
}

TEST_F(WorkflowStepTest, StepOfAnotherProjectIsNotFound) {
  CreateProjectRequest req;
  req.name = "Other";
  auto other = service_->CreateProject("u1", req);
  ASSERT_TRUE(other);
  // Both projects belong to the same user, so ownership passes and the refusal comes from looking
  // the step up within the wrong project.
  auto r = service_->UpdateWorkflowStep("u1", other->id, StepId(whole_, "story"),
                                        {"running", std::nullopt, "", std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(repository::kErrNotFound));
}

}  // namespace
}  // namespace zolvex::project
