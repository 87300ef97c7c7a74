/*
 * Tests the call that registers a finished task's output against a workflow step, on a SQLite
 * database seeded with one project, chapter, workflow and shot. Records builds the link rows,
 * Planner builds the step, instance and artifact changes, and Register hands both to the store.
 * LoseTheInstanceRace installs a trigger that spoils a chosen number of runs, which lets the tests
 * count how often the store tries again. It has to be called before the registration it should
 * disturb. Results are then checked by SQL counts and revisions.
 */
#include "store/repository/core/test_store.h"
#include "store/repository/projects/artifacts.h"
#include "store/repository/projects/guards.h"
#include "store/repository/projects/shots.h"

namespace zolvex::repository {
namespace {

class RegistrationStoreTest : public StoreTest {
 protected:
  // Rows go in parent first, so every id a row refers to already exists. The base set-up comes
  // before them because the inserts use db_ and clock_.
  void SetUp() override {
    StoreTest::SetUp();
    model::Project p;
    p.id = "p1";
    p.user_id = "u1";
    p.name = "Pilot";
    p.type = "short-drama";
    p.status = "active";
    p.revision = 1;
    p.created_at = p.updated_at = clock_.Now();
    ASSERT_TRUE(sqldb::Insert(*db_, p));
    model::ProjectUnit u;
    u.id = "c1";
    u.project_id = "p1";
    u.kind = "chapter";
    u.title = "One";
    u.status = "draft";
    u.created_at = u.updated_at = clock_.Now();
    ASSERT_TRUE(sqldb::Insert(*db_, u));
    model::WorkflowInstance w;
    w.id = "w1";
    w.project_id = "p1";
    w.unit_id = "c1";
    w.scope = "unit";
    w.status = "active";
    w.revision = 1;
    w.created_at = w.updated_at = clock_.Now();
    ASSERT_TRUE(sqldb::Insert(*db_, w));
    for (int i = 0; i < 2; ++i) {
      model::WorkflowStepInstance s;
      // The id doubles as the step key: "video" runs at position 0 and "delivery" waits at
      // position 1.
      s.id = i == 0 ? "video" : "delivery";
      s.workflow_instance_id = "w1";
      s.step_key = s.id;
      s.position = i;
      s.status = i == 0 ? "running" : "pending";
      s.input_json = s.output_json = "{}";
      s.created_at = s.updated_at = clock_.Now();
      ASSERT_TRUE(sqldb::Insert(*db_, s));
    }
    model::Shot shot;
    shot.id = "s1";
    shot.project_id = "p1";
    shot.unit_id = "c1";
    shot.title = "t";
    shot.status = "draft";
    shot.created_at = shot.updated_at = clock_.Now();
    model::ShotRevision r;
    r.id = "r1";
    r.shot_id = "s1";
    r.plot_description = "d";
    r.action_beats_json = "[]";
    ASSERT_TRUE(SaveShotWithRevisionActive(repo_, "u1", shot, r, true, ""));
  }
  // Row ids derive from the task, so "t1" gives "l-t1" and "pl-t1" and a second task cannot
  // collide with them.
  WorkflowTaskOutputRecords Records(std::string task) {
    WorkflowTaskOutputRecords out;
    out.link.emplace();
    out.link->id = "l-" + task;
    out.link->workflow_step_id = "video";
    out.link->task_id = task;
    out.link->created_at = clock_.Now();
    out.production_link.emplace();
    out.production_link->id = "pl-" + task;
    out.production_link->task_id = task;
    out.production_link->project_id = "p1";
    // Wrong on purpose, and shot_id stays unset: the last test expects the store to put in "c1"
    // and "s1".
    out.production_link->unit_id = "elsewhere";
    out.production_link->artifact_type = "video";
    out.production_link->created_at = out.production_link->updated_at = clock_.Now();
    return out;
  }
  // Completes the step and adds a selected video of the task; pure.
  static WorkflowOutputPlanner Planner(std::string task, TimePoint at) {
    // Captures are copies and the time is fixed up front, so the store can call this once per run
    // and get the same plan for the same current rows.
    return [task, at](const WorkflowOutputCurrent& c) -> Result<WorkflowOutputPlan> {
      WorkflowOutputPlan plan;
      // A task that is already linked gets an empty plan, which is how a repeated registration
      // ends up writing nothing.
      if (c.existing_link) return plan;
      plan.step = c.step;
      plan.step->status = "completed";
      plan.step->updated_at = at;
      plan.instance = c.instance;
      // Counts from the instance this run was given, so 1 becomes 2.
      plan.instance->revision += 1;
      plan.artifact.emplace();
      plan.artifact->id = "a-" + task;
      plan.artifact->project_id = "p1";
      plan.artifact->unit_id = "c1";
      plan.artifact->shot_id = "s1";
      plan.artifact->revision_id = "r1";
      plan.artifact->task_id = task;
      plan.artifact->type = "video";
      plan.artifact->status = "ready";
      plan.artifact->selected = true;
      plan.artifact->metadata_json = "{}";
      plan.artifact->created_at = plan.artifact->updated_at = at;
      return plan;
    };
  }
  Result<model::WorkflowStepInstance> Register(std::string task) {
    return RegisterWorkflowTaskOutputActive(repo_, "u1", "p1", "video", "s1", "r1", "c1",
                                            Records(task), Planner(task, clock_.Now()));
  }
  // Another writer raises the instance's revision inside each of the next
  // `times` runs, between the run's read and its progress write.
  void LoseTheInstanceRace(int times) {
    // Set again on each call, while the function and trigger may remain from an earlier one.
    lost_ = times;
    {
      auto session = db_->Acquire();
      ASSERT_TRUE(session);
      // SQL functions and temp triggers belong to one connection, so this works only if the
      // registration uses that same connection. The fixture is passed as user data because a
      // lambda with captures cannot become a C function pointer.
      ASSERT_EQ(sqlite3_create_function_v2(
                    session->native(), "lose_instance_race", 0, SQLITE_UTF8, this,
                    [](sqlite3_context* ctx, int, sqlite3_value**) {
                      auto* self = static_cast<RegistrationStoreTest*>(sqlite3_user_data(ctx));
                      // The counter lives in C++, so rolling back a run does not restore it. With
                      // lost_ at 2, two runs see 1 and the third sees 0 and can win.
                      sqlite3_result_int(ctx, self->lost_ > 0 ? (self->lost_--, 1) : 0);
                    },
                    nullptr, nullptr, nullptr),
                SQLITE_OK);
    }
    Exec(
        "CREATE TEMP TRIGGER IF NOT EXISTS lose_race AFTER INSERT ON workflow_step_tasks WHEN "
        "lose_instance_race() BEGIN UPDATE workflow_instances SET revision = revision + 1 WHERE "
        "id = 'w1'; END");
  }
  int64_t Revision() { return Count("SELECT revision FROM projects WHERE id = 'p1'"); }
  // One successful registration on fresh data gives 4: a step link, an artifact, a production link
  // and a completed step.
  int64_t Written() {
    return Count(
        "SELECT (SELECT COUNT(*) FROM workflow_step_tasks) + (SELECT COUNT(*) FROM "
        "shot_artifacts) + (SELECT COUNT(*) FROM production_task_links) + (SELECT COUNT(*) FROM "
        "workflow_step_instances WHERE status = 'completed')");
  }

  // Races still to be lost; at zero the trigger leaves the instance alone.
  int lost_ = 0;
};

TEST_F(RegistrationStoreTest, SevenLostRacesAreRunAgainAndAnEighthEndsTheCall) {
  LoseTheInstanceRace(7);
  const int64_t revision = Revision();
  auto won = Register("t1");
  ASSERT_TRUE(won) << won.error().Text();
  EXPECT_EQ(won->status, "completed");
  EXPECT_EQ(lost_, 0);
  EXPECT_EQ(Revision(), revision + 1);
  // It is 2 and not 9 because the seven raised revisions were undone along with their runs.
  EXPECT_EQ(Count("SELECT revision FROM workflow_instances WHERE id = 'w1'"), 2);
  EXPECT_EQ(Written(), 4);

  // Reopens the step for "t2". This lowers Written() from 4 to 3, so the baseline is read
  // afterwards.
  Exec("UPDATE workflow_step_instances SET status = 'running' WHERE id = 'video'");
  const int64_t written = Written();
  LoseTheInstanceRace(8);
  auto lost = Register("t2");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(kErrProjectRevisionChanged)) << lost.error().Text();
  // Zero shows that all eight runs took place; a ninth would have won.
  EXPECT_EQ(lost_, 0);
  EXPECT_EQ(Written(), written);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_step_tasks WHERE task_id = 't2'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_artifacts WHERE task_id = 't2'"), 0);
  EXPECT_EQ(Revision(), revision + 1);
}

TEST_F(RegistrationStoreTest, RunsAreSavepointsInsideACallersTransaction) {
  LoseTheInstanceRace(3);
  // Three runs are undone inside the outer transaction, which must still be usable for the fourth
  // and then commit.
  auto outer = repo_.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(RegisterWorkflowTaskOutputActive(
        tx, "u1", "p1", "video", "s1", "r1", "c1", Records("t1"), Planner("t1", clock_.Now())));
    return Ok();
  });
  ASSERT_TRUE(outer) << outer.error().Text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_step_tasks"), 1);
  EXPECT_EQ(Count("SELECT revision FROM workflow_instances WHERE id = 'w1'"), 2);
}

TEST_F(RegistrationStoreTest, ASecondRegistrationWritesNothingAndVersionsCountPerShotAndType) {
  ASSERT_TRUE(Register("t1"));
  const int64_t revision = Revision();
  // The repeat still succeeds, but the project revision and the link count stay as they were.
  auto again = Register("t1");
  ASSERT_TRUE(again);
  EXPECT_EQ(Revision(), revision);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_step_tasks"), 1);

  Exec("UPDATE workflow_step_instances SET status = 'running' WHERE id = 'video'");
  ASSERT_TRUE(Register("t2"));
  // The planner sets no version. Both artifacts are videos of shot "s1", so the store numbers them
  // 1 and 2.
  EXPECT_EQ(Count("SELECT version FROM shot_artifacts WHERE task_id = 't1'"), 1);
  EXPECT_EQ(Count("SELECT version FROM shot_artifacts WHERE task_id = 't2'"), 2);
  // Both plans ask to be selected, so the newer artifact must take the selection away from the
  // older one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_artifacts WHERE selected = 1"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_artifacts WHERE selected = 1 AND task_id = 't2'"), 1);
  // The production link's chapter and shot come from the shot row.
  auto links = ProductionLinksForTask(repo_, "t2");
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ(links->front().unit_id, "c1");
  EXPECT_EQ(links->front().shot_id, "s1");
}

}  // namespace
}  // namespace zolvex::repository
