// The workflow scheduler's pass against the database work it stands for:
// 50 running runs of one input and nine operation steps, each step
// following a running task. A pass reads the runs, reads each step's task,
// writes the run after each examined step and once at the end; the peer
// does exactly those reads and writes with prepared statements of the C
// API on the same file. Then the p99 wait of Select while passes run back
// to back.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "base/kernel/json.h"
#include "bench_stats.h"
#include "bench_store.h"
#include "store/database/open.h"
#include "store/repository/tasks/task_completion.h"
#include "workbench/canvasworkflow/runs.h"

namespace zolvex::canvasworkflow {
namespace {

// With nine operation steps per run this seeds 450 tasks, and the peer makes 450 task reads and
// 500 row saves per pass.
constexpr int kRuns = 50;
constexpr int kOperationSteps = 9;

// Submits nothing: every step already follows its task.
class IdleHost final : public RunHost {
 public:
  // The lambda hands the text back unchanged, so the blob is read as it stands.
  Result<std::set<std::string>> ReferenceIDs(std::string_view blob) const override {
    return RecipeReferenceIDs(
        [](std::string_view s) { return Result<std::string>(std::string(s)); }, blob);
  }
  // This and the other calls that would start a task return a failure, so a pass that tried to
  // submit work could not quietly add tasks to the measurement.
  Result<model::Task> Generate(std::string_view, std::string_view, std::string_view, const Node&,
                               const NodesByID&, const StepsByID&) const override {
    return Fail("unused");
  }
  Result<model::Task> Describe(std::string_view, std::string_view, std::string_view,
                               const Node&) const override {
    return Fail("unused");
  }
  Result<model::Task> Upscale(std::string_view, std::string_view, std::string_view,
                              const Node&) const override {
    return Fail("unused");
  }
  Result<model::Task> ZadavuMedia(std::string_view, std::string_view, std::string_view,
                                  const Node&) const override {
    return Fail("unused");
  }
  Result<model::Task> DepthCapture(std::string_view, std::string_view,
                                   std::string_view) const override {
    return Fail("unused");
  }
  Result<model::Task> TimelineRender(std::string_view, std::string_view, const editing::Project&,
                                     const editing::Options&) const override {
    return Fail("unused");
  }
  // Hands back the task it was given, so no new one comes into being.
  Result<model::Task> RetryStep(const model::ZadavuWorkflowRun&, std::string_view,
                                const model::Task& t) const override {
    return t;
  }
  Status CancelTask(const Context&, std::string_view, std::string_view) const override {
    return Ok();
  }
  Result<std::string> RegenerateHint(std::string_view, const model::Task&) const override {
    return std::string("blocked");
  }
  std::pair<std::vector<TaskOutput>, std::vector<TaskOutput>> Outputs(
      const model::Task&) const override {
    return {};
  }
  std::string FailureMessage(std::string_view m, std::string_view,
                             std::string_view) const override {
    return std::string(m);
  }
  bool Draining() const override { return false; }
  // The function is not run and false is returned, so this host starts no background loop; passes
  // happen only where Main calls AdvanceAll.
  bool RunLoop(std::function<void(const Context&)>) const override { return false; }
  ReplacementLimits ReplacementLimitsForNode(std::string_view, std::string_view) const override {
    return {};
  }
  Result<model::Task> ReplacementSegment(std::string_view, std::string_view, std::string_view,
                                         const Node&, const ReplacementPlan&, size_t,
                                         std::string_view) const override {
    return Fail("unused");
  }
};

// Compiling fails and definitions are presented unchanged, because the seeded runs are written
// straight to the database with their definition already in place.
class NoRecipes final : public Recipes {
 public:
  Result<Compiled> Compile(std::string_view, const Definition&, const model::ZadavuWorkflow*,
                           bool) const override {
    return Fail("unused");
  }
  Result<Definition> Present(const Definition& d, std::string_view) const override { return d; }
  std::vector<Operation> Operations() const override { return {}; }
};

// Fills the database with runs in mid-flight. The first insert that fails ends it with false, and
// Main then stops before measuring.
bool Seed(const repository::Repository& repo) {
  Definition d;
  d.version = 1;
  Node in;
  in.id = "in";
  in.title = "in";
  in.media_type = "image";
  in.role = kRoleInput;
  in.resource_id = "img";
  d.nodes.push_back(in);
  for (int i = 0; i < kOperationSteps; ++i) {
    Node crop;
    // The steps below use the same names, crop0 to crop8, as their node_id; that is what ties a
    // step to its node.
    crop.id = "crop" + std::to_string(i);
    crop.title = crop.id;
    crop.media_type = "image";
    crop.role = kRoleOperation;
    crop.operation_id = "image.crop";
    crop.operation_version = 1;
    crop.config = boost::json::object{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}};
    d.nodes.push_back(crop);
    // Each operation takes its picture from the input node directly, so no operation waits for
    // another and all nine can be running together.
    d.edges.push_back({"in", crop.id, "output", "image", 0});
    d.output_node_ids.push_back(crop.id);
  }
  // Every run has the same graph, so it is serialized once and the text reused.
  const std::string definition = WriteJson(DefinitionToJson(d));
  for (int r = 0; r < kRuns; ++r) {
    Run run;
    run.status = kRunRunning;
    Step input;
    input.node_id = "in";
    input.title = "in";
    // The input is already done and carries the same resource as its node, which leaves the nine
    // operations as the open steps.
    input.status = kStepSucceeded;
    input.resource_id = "img";
    run.steps.push_back(input);
    for (int i = 0; i < kOperationSteps; ++i) {
      model::Task t;
      // The peer rebuilds these ids, for example t-3-7 for step 7 of run 3, so the pattern and the
      // user must change in both places.
      t.id = "t-" + std::to_string(r) + "-" + std::to_string(i);
      t.user_id = "u1";
      t.type = "zadavu_media_transform";
      // Nothing here moves a task on from running, so repeated passes meet the same state and do
      // comparable work.
      t.status = "running";
      t.progress = 40;
      t.created_at = repo.Now();
      t.updated_at = t.created_at;
      if (!repository::Create(repo, t)) return false;
      Step s;
      s.node_id = "crop" + std::to_string(i);
      s.title = s.node_id;
      s.status = kStepRunning;
      // This link makes the step follow an existing task instead of needing a new one.
      s.task_id = t.id;
      run.steps.push_back(s);
    }
    model::ZadavuWorkflowRun row;
    // The selection test in Main asks for run-0 and crop0 of user u1 by name.
    row.id = "run-" + std::to_string(r);
    row.user_id = "u1";
    row.client_operation_id = row.id;
    row.template_id = "tpl";
    row.template_name = "tpl";
    row.definition_json = definition;
    row.recipe_cipher = "{}";
    // The steps live inside this JSON, which is why progress on a single step means writing the
    // row again.
    row.state_json = WriteJson(RunToJson(run));
    // Must be one of the two statuses the peer's query selects, or the peer would find no rows and
    // look far too fast.
    row.status = kRunRunning;
    if (!repository::Create(repo, row)) return false;
  }
  return true;
}

// The same reads and writes as a pass, with the C API's prepared statements.
double PlainPassMs(sqlite3* db) {
  // The column list comes from the record type, so the peer reads the columns that the type
  // declares, even after one is added. The text is built once for all calls.
  static const std::string task_sql =
      "SELECT " + model::Task::Table().select_list() + " FROM tasks WHERE id = ? AND user_id = ?";
  static const std::string runs_sql = "SELECT " + model::ZadavuWorkflowRun::Table().select_list() +
                                      " FROM zadavu_workflow_runs WHERE status IN ('queued', "
                                      "'running') ORDER BY created_at ASC";
  sqlite3_stmt* runs = nullptr;
  sqlite3_stmt* task = nullptr;
  sqlite3_stmt* save = nullptr;
  sqlite3_prepare_v2(db, runs_sql.c_str(), -1, &runs, nullptr);
  sqlite3_prepare_v2(db, task_sql.c_str(), -1, &task, nullptr);
  // The whole row, as the record layer's save writes it.
  sqlite3_prepare_v2(db,
                     "UPDATE zadavu_workflow_runs SET template_revision = ?, user_id = ?, "
                     "client_operation_id = ?, request_hash = ?, template_id = ?, "
                     "template_name = ?, definition_json = ?, recipe_cipher = ?, state_json = ?, "
                     "status = ?, updated_at = ? WHERE id = ?",
                     -1, &save, nullptr);
  // The clock starts after the statements are prepared and is read before they are finalized, so
  // only running them counts.
  const auto start = bench::Steady::now();
  struct Row {
    std::map<std::string, std::string> columns;
  };
  // All rows are collected before the first save, so the read has finished before the same table
  // is updated.
  std::vector<Row> rows;
  while (sqlite3_step(runs) == SQLITE_ROW) {
    Row row;
    for (int c = 0; c < sqlite3_column_count(runs); ++c) {
      const unsigned char* text = sqlite3_column_text(runs, c);
      // SQLite returns a null pointer for a NULL column, which a std::string cannot be built from.
      row.columns[sqlite3_column_name(runs, c)] = text ? reinterpret_cast<const char*>(text) : "";
    }
    rows.push_back(std::move(row));
  }
  for (size_t r = 0; r < rows.size(); ++r) {
    // Runs one time more than there are operations: rounds 0 to 8 read a task and save the row,
    // and round 9 only saves, as the closing write of a run.
    for (int i = 0; i <= kOperationSteps; ++i) {
      if (i < kOperationSteps) {
        // Here r is the row's place in the result, not a number taken from its id. Tasks exist for
        // every place from 0 to 49, so the read finds one whatever order the runs come in.
        const std::string id = "t-" + std::to_string(r) + "-" + std::to_string(i);
        // SQLITE_TRANSIENT makes SQLite copy the text. The literal on the next bind outlives the
        // statement and needs no copy.
        sqlite3_bind_text(task, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(task, 2, "u1", -1, SQLITE_STATIC);
        while (sqlite3_step(task) == SQLITE_ROW) {
          // Fetching each column makes the peer pay for getting the values out, not just for
          // finding the row.
          for (int c = 0; c < sqlite3_column_count(task); ++c) (void)sqlite3_column_text(task, c);
        }
        // A statement that has been stepped must be reset before new values can be bound to it.
        sqlite3_reset(task);
      }
      auto& c = rows[r].columns;
      int at = 1;
      // Parameter 1 is template_revision, bound as a constant. The eleven names after it must keep
      // the order of the UPDATE, with id last for the WHERE clause.
      sqlite3_bind_int64(save, at++, 1);
      for (const char* name :
           {"user_id", "client_operation_id", "request_hash", "template_id", "template_name",
            "definition_json", "recipe_cipher", "state_json", "status", "updated_at", "id"}) {
        // No copy is needed because the strings stay in rows until the statement is finalized. A
        // name missing from the row would be bound as empty text, since the map creates the entry.
        sqlite3_bind_text(save, at++, c[name].c_str(), -1, SQLITE_STATIC);
      }
      // There is no open transaction, so each update commits on its own, 500 times per pass.
      sqlite3_step(save);
      sqlite3_reset(save);
    }
  }
  const double ms = bench::Ms(start);
  sqlite3_finalize(runs);
  sqlite3_finalize(task);
  sqlite3_finalize(save);
  return ms;
}

int Main() {
  auto store = bench::OpenBenchStore();
  if (!store || !Seed(store->repo)) {
    std::fprintf(stderr, "seeding failed\n");
    return 1;
  }
  // One mutex is given to both the templates and the runs. It and the other objects they are built
  // from are declared first, so they are destroyed last.
  WorkflowMutex mu;
  bool loop = false;
  NoRecipes recipes;
  Templates templates(store->repo, recipes, mu);
  Runs runs(store->repo, templates, std::make_shared<IdleHost>(), mu, loop);
  // The peer has its own connection to the same database file, beside the one the repository uses.
  sqlite3* raw = nullptr;
  const std::string file = (store->dir.path() / database::kDatabaseFileName).string();
  if (sqlite3_open(file.c_str(), &raw) != SQLITE_OK) {
    std::fprintf(stderr, "open %s failed\n", file.c_str());
    return 1;
  }
  // The settings the workspace's own connection runs with.
  sqlite3_exec(raw,
               "PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL",
               nullptr, nullptr, nullptr);

  std::vector<double> pass, plain;
  // The two sides alternate, so a slow spell of the machine or a growing file weighs on both
  // rather than on one.
  for (int i = 0; i < 20; ++i) {
    auto start = bench::Steady::now();
    runs.AdvanceAll(Context::Background());
    pass.push_back(bench::Ms(start));
    plain.push_back(PlainPassMs(raw));
  }
  const double p = bench::Median(pass), q = bench::Median(plain);
  // The printed step count is 10, as it includes the input step.
  std::printf("AdvanceAll over %d runs of %d steps: median %.2f ms per pass\n", kRuns,
              kOperationSteps + 1, p);
  std::printf("the same reads and writes as prepared statements: median %.2f ms\n", q);
  std::printf("ratio %.2f (target at most 3)\n", q > 0 ? p / q : 0);

  // Declared before the thread that reads it, so it outlives that thread.
  std::atomic<bool> stop{false};
  std::jthread passes([&] {
    while (!stop) runs.AdvanceAll(Context::Background());
  });
  std::vector<double> waits;
  // Two seconds of selections a user could make, one every 10 ms.
  const auto until = bench::Steady::now() + std::chrono::seconds(2);
  while (bench::Steady::now() < until) {
    // Only the time until an answer counts here, so the result is dropped.
    auto start = bench::Steady::now();
    (void)runs.Select("u1", "run-0", "crop0", "none");
    waits.push_back(bench::Ms(start));
    // The pause comes after the call, so the two seconds give at most about 200 samples, and fewer
    // when selections wait long.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The loop watches this flag and not the jthread's own stop token, so it must be set before the
  // join, which would otherwise never return.
  stop = true;
  passes.join();
  // The p99 is picked by position and needs ascending order. With 200 samples the index is 198,
  // the second longest wait; with a single sample it is 0.
  std::sort(waits.begin(), waits.end());
  std::printf(
      "Select during back-to-back passes: p99 %.2f ms, median %.2f ms (target p99 under "
      "1000 ms)\n",
      waits[waits.size() * 99 / 100], bench::Median(waits));
  sqlite3_close(raw);
  return 0;
}

}  // namespace
}  // namespace zolvex::canvasworkflow

int main() { return zolvex::canvasworkflow::Main(); }
