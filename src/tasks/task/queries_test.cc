/*
 * Exercises the task service's reads (single task, state, batch, operation lookup, logs and lists)
 * against a repository. Calls go from a Service built by Make() to ShapedStore, which forwards to
 * a RepoStore while counting reads and hiding list capabilities on request; the rows then reach
 * QueryPresenter, which computes outcomes and notes each page size. Tests compare the answers and,
 * where the cost of a read matters, those counters as well. The counters add up for as long as a
 * test's store lives, so a test that lists several times must reset the ones it compares. A
 * dropped table stays dropped for the rest of its test, so the readable cases have to come first.
 */
#include "tasks/task/queries.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <climits>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "providers/failure/stored.h"
#include "store/model/catalogue_records.h"
#include "store/repository/tasks/task_test_fixture.h"
#include "tasks/task/admission_errors.h"
#include "tasks/task/catalog_selection.h"
#include "tasks/task/outcome.h"
#include "tasks/task/service.h"

namespace zolvex::task {
namespace {

using std::chrono::seconds;

// The views with a small stand-in for the delivery projection: the outcome
// from the row, its canonical outputs (none delivered) and the real
// dispatch facts. Records the size of every page it is asked to present.
class QueryPresenter final : public Presenter {
 public:
  // Task, Summaries and Logs are the overrides here; the calls that State and GetEach make to the
  // presenter's State and Tasks are answered by the Presenter base class.
  explicit QueryPresenter(repository::Repository repo) : repo_(std::move(repo)) {}
  std::optional<model::Task> Task(const model::Task& t) const override {
    return TaskForOutput(t, "https://managed.example.test");
  }
  std::optional<std::vector<Summary>> Summaries(
      const std::vector<model::Task>& tasks) const override {
    // Recorded before any work, so a slice counts even if presenting it goes wrong later. The
    // vector lists slices in the order ListActive asked for them: {15, 10} means 15 rows first,
    // then 10.
    pages.push_back(tasks.size());
    // The facts come from the same repository as the rows. That is why dropping route_attempts
    // changes the outcome of an ended task, and not just the store's answer on whether the
    // evidence reads.
    const auto facts = OutcomeFactsForTasks(repo_, tasks, failure::kStageNotSubmitted);
    std::vector<Summary> out;
    for (const model::Task& t : tasks) {
      Summary s = SummaryForOutput(t);
      const bool blocked = failure::PersistedFailureBlocksRetry(t.error, t.stage, t.error_code);
      const std::string state =
          ResultState(t.status, CanonicalOutputs(t.result_json, t.type), blocked);
      // IsActiveTaskSummary goes by the outcome's phase whenever one is set and ignores the row
      // status, so filling it here is what makes the active list tests run on computed outcomes.
      s.outcome = ComputeOutcome(t, state, facts.at(t.id));
      out.push_back(std::move(s));
    }
    return out;
  }
  std::optional<std::vector<model::TaskLog>> Logs(std::vector<model::TaskLog> logs) const override {
    return std::move(PresentTaskLogs(logs));
  }
  mutable std::vector<size_t> pages;

 private:
  repository::Repository repo_;
};

// The repository store with some of its list capabilities taken away or
// answered differently, counting the pages each capability reads.
class ShapedStore final : public Store {
 public:
  // TasksForUser and LatestProviderRequestIDs are not forwarded, so GetEach on this store uses
  // whatever the Store base class does for them, although inner_ is a RepoStore. The batch test
  // depends on that difference.
  explicit ShapedStore(repository::Repository repo) : inner_(std::move(repo)) {}
  Result<model::Task> TaskForUser(std::string_view u, std::string_view id) const override {
    return inner_.TaskForUser(u, id);
  }
  Result<model::Task> TaskStateForUser(std::string_view u, std::string_view id) const override {
    // Counted before the read, so a lookup that finds nothing or fails still adds one.
    ++state_reads;
    return inner_.TaskStateForUser(u, id);
  }
  Result<std::optional<model::Task>> TaskByClientOperation(std::string_view u,
                                                           std::string_view op) const override {
    return inner_.TaskByClientOperation(u, op);
  }
  Result<int64_t> ActiveTaskCount(std::string_view u) const override {
    return inner_.ActiveTaskCount(u);
  }
  Status CreateWithLimit(model::Task& t, int limit) const override {
    return inner_.CreateWithLimit(t, limit);
  }
  Result<model::Task> Retry(std::string_view u, const model::Task& t, int limit) const override {
    return inner_.Retry(u, t, limit);
  }
  Result<bool> CancelIfStatus(std::string_view u, std::string_view id, std::string_view s,
                              TimePoint at) const override {
    return inner_.CancelIfStatus(u, id, s, at);
  }
  Result<std::vector<model::Task>> List(std::string_view u, int limit, std::string_view p,
                                        bool active) const override {
    // Keeps the active flag of each List call in order, which tells the fallback paths of
    // ListActive apart: true when the evidence was readable and there were no paged reads, false
    // when it was not.
    list_calls.push_back(active);
    return inner_.List(u, limit, p, active);
  }
  Result<std::vector<model::TaskLog>> Logs(std::string_view u, std::string_view id) const override {
    return inner_.Logs(u, id);
  }
  Result<std::string> LatestProviderRequestID(std::string_view id) const override {
    ++single_id_reads;
    return inner_.LatestProviderRequestID(id);
  }
  // Starts from the repository's capabilities on every call and applies the switches as they stand
  // then, so a test can flip one between two lists without building a new store. The wrappers hold
  // pointers to this object's counters and must not outlive it.
  ListingCapabilities Listing() const override {
    ListingCapabilities caps = inner_.Listing();
    // Wraps a page reader so that each call adds one to its own counter and the rows it returns to
    // candidate_rows, which both kinds of page share. A failed read counts as a page but adds no
    // rows.
    auto counted = [rows = &candidate_rows](TaskPageFunc f, int* n) -> TaskPageFunc {
      return [f, n, rows](std::string_view u, std::string_view p, std::optional<TimePoint> c,
                          std::string_view id, int limit) {
        ++*n;
        auto page = f(u, p, c, id, limit);
        if (page) *rows += static_cast<int>(page->size());
        return page;
      };
    };
    // A null reader is how a store says it lacks the capability: without this one ListActive takes
    // its single List path, and without the next one it falls back to a plain List when the
    // evidence is unreadable.
    caps.active_candidates_after =
        candidates ? counted(caps.active_candidates_after, &candidate_pages) : nullptr;
    caps.terminal_for_unreadable_evidence_after =
        terminal ? counted(caps.terminal_for_unreadable_evidence_after, &terminal_pages) : nullptr;
    if (!batched_ids) {
      // With no batched reader, HydrateOutcomeProviderRequestIDs looks up each open task by
      // itself, which shows in single_id_reads.
      caps.latest_provider_request_ids = nullptr;
    } else if (caps.latest_provider_request_ids) {
      // Wrapped only if the repository offers it, because a wrapper around an empty reader would
      // pass for a capability that is there.
      caps.latest_provider_request_ids =
          [read = caps.latest_provider_request_ids,
           n = &batched_id_reads](const std::vector<std::string>& ids) {
            ++*n;
            return read(ids);
          };
    }
    if (evidence) {
      // Copied by value, so capabilities already handed out keep their answer when a test later
      // changes or resets evidence.
      const bool readable = *evidence;
      caps.evidence_readable = [readable] { return readable; };
    }
    // Comes after the override above, so a forced answer is counted as a probe just like the
    // repository's own.
    if (caps.evidence_readable) {
      caps.evidence_readable = [probe = caps.evidence_readable, n = &evidence_probes] {
        ++*n;
        return probe();
      };
    }
    return caps;
  }

  // Switches a test sets before listing: paged candidates, paged ended rows and batched request id
  // reads, with the repository's behaviour as the default.
  bool candidates = true;
  bool terminal = true;
  bool batched_ids = true;
  // Unset leaves the repository's own probe in place; true or false replaces its answer without
  // touching the data, so the probe and the facts can be made to disagree.
  std::optional<bool> evidence;
  // The counters are mutable because the Store methods that raise them are const.
  mutable int candidate_pages = 0;
  // Rows of every paged read.
  mutable int candidate_rows = 0;
  mutable int terminal_pages = 0;
  mutable int single_id_reads = 0;
  mutable int evidence_probes = 0;
  mutable int batched_id_reads = 0;
  mutable int state_reads = 0;
  mutable std::vector<bool> list_calls;

 private:
  RepoStore inner_;
};

// Joins a ShapedStore and a QueryPresenter over the one repository of the base fixture, so rows
// seeded through repo_ are what both of them see.
class TaskQueriesTest : public repository::TaskStoreTest {
 protected:
  void SetUp() override {
    // The base has to set up first, since the store and the presenter are built from its repo_.
    TaskStoreTest::SetUp();
    store_ = std::make_shared<ShapedStore>(repo_);
    presenter_ = std::make_shared<QueryPresenter>(repo_);
    deps_.present = presenter_;
  }
  // Returns a new Service each time, but they share store_, so switches and counters carry over
  // from one call to the next.
  Service Make() const { return Service(store_, deps_); }

  // A task `age_s` seconds old (older ones further down the list).
  model::Task Seed(std::string id, std::string_view status, int age_s, std::string type = "image",
                   std::string project = "canvas-1") {
    // The offset is negated, so a larger age_s means an older row: age 0 lists ahead of age 10.
    // The returned task is a copy, and fields a test sets on it reach the store only through
    // repository::Save.
    model::Task t = NewTask(std::move(id), status, -seconds(age_s));
    t.type = std::move(type);
    t.project_id = std::move(project);
    Put(t);
    return t;
  }
  void CallLog(const std::string& task, std::string provider_request_id) {
    model::ApiCallLog l;
    // The log's id is made from the task's id, which suits one log per task; the user is fixed to
    // u1 for the same simple setup.
    l.id = "log-" + task;
    l.user_id = "u1";
    l.task_id = task;
    l.capability = "video";
    l.request_kind = "query";
    l.method = "GET";
    l.status = "succeeded";
    l.provider_request_id = std::move(provider_request_id);
    l.created_at = clock_.Now();
    // A failed ASSERT leaves this helper but not the calling test, which then goes on and fails on
    // the missing request id.
    ASSERT_TRUE(repository::Create(repo_, l));
  }
  // Keeps the list's order, so comparing with an expected vector checks the sorting as well as the
  // members.
  static std::vector<std::string> Ids(const std::vector<Summary>& list) {
    std::vector<std::string> out;
    for (const Summary& s : list) out.push_back(s.id);
    return out;
  }
  static void ExpectAppError(const Error& err, int status, std::string_view reason,
                             std::string_view message) {
    const AppError* e = FindAppError(err);
    // Must be an ASSERT: the lines below dereference e, and an error that carries no AppError
    // gives null here.
    ASSERT_NE(e, nullptr) << err.Text();
    EXPECT_EQ(e->status, status);
    EXPECT_EQ(e->code, status);
    EXPECT_EQ(e->reason, reason);
    EXPECT_EQ(e->message, message);
  }

  std::shared_ptr<ShapedStore> store_;
  std::shared_ptr<QueryPresenter> presenter_;
  Dependencies deps_;
};

// Checks the three ways a missing request id is filled from the call log: Get, FindOperation and
// the list, the last both in one batch and task by task.
TEST_F(TaskQueriesTest, AFailedTaskShowsTheProviderJobItsCallLogNames) {
  model::Task t = Seed("failed-video", "failed", 10, "zadavu_video");
  t.client_operation_id = "canvas-op-0001";
  ASSERT_TRUE(repository::Save(repo_, t));
  CallLog("failed-video", "cgt-20260101");
  model::Task closed = Seed("closed", "cancelled", 20, "zadavu_video");
  // This outcome closes the recovery, so the list leaves the request id empty although the call
  // log names one. A cancelled task with its recovery still open would be looked up.
  closed.recovery_outcome = "no_result";
  ASSERT_TRUE(repository::Save(repo_, closed));
  CallLog("closed", "cgt-closed");

  auto got = Make().Get("u1", "failed-video");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->provider_request_id, "cgt-20260101");
  // The spaces around the canvas id are deliberate: FindOperation trims it before comparing it
  // with the task's project.
  auto found = Make().FindOperation("u1", " canvas-1 ", "canvas-op-0001");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->provider_request_id, "cgt-20260101");

  for (bool batched : {true, false}) {
    store_->batched_ids = batched;
    // Get and FindOperation above each made a single read, and so does the unbatched round, so the
    // count starts again at zero.
    store_->single_id_reads = 0;
    auto list = Make().TasksWithOptions("u1", {});
    ASSERT_TRUE(list) << list.error().Text();
    ASSERT_EQ(Ids(*list), (std::vector<std::string>{"failed-video", "closed"}));
    EXPECT_EQ((*list)[0].provider_request_id, "cgt-20260101");
    EXPECT_EQ((*list)[1].provider_request_id, "");
    // Of the two ended tasks only failed-video is still open, so the unbatched list costs one
    // lookup rather than two.
    EXPECT_EQ(store_->single_id_reads, batched ? 0 : 1);
  }
}

TEST_F(TaskQueriesTest, FindOperationAnswersOnlyInsideItsCanvas) {
  model::Task t = Seed("submitted", "queued", 0);
  t.client_operation_id = "canvas-op-0001";
  ASSERT_TRUE(repository::Save(repo_, t));
  struct Case {
    std::string project, operation;
    int status;
    std::string reason, message;
  };
  // The operation id is checked before the scope, so an empty canvas together with a malformed id
  // reports the format error, while an empty canvas with a good id reports the missing scope. An
  // operation in another canvas answers exactly like one that does not exist.
  const std::vector<Case> cases = {
      {"canvas-2", "canvas-op-0001", 404, "not_found", "尚未找到这次提交的任务"},
      {"canvas-1", "canvas-op-9999", 404, "not_found", "尚未找到这次提交的任务"},
      {"", "canvas-op-0001", 400, "invalid_argument", "查询生成任务需要画布和提交标识"},
      {"  ", "canvas-op-0001", 400, "invalid_argument", "查询生成任务需要画布和提交标识"},
      {"canvas-1", "", 400, "invalid_argument", "查询生成任务需要画布和提交标识"},
      {"canvas-1", "abc1234", 400, "invalid_argument", "clientOperationId 格式无效"},
      {"", "abc1234", 400, "invalid_argument", "clientOperationId 格式无效"},
      {"canvas-1", "canvas op 0001", 400, "invalid_argument", "clientOperationId 格式无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project + " / " + c.operation);
    auto got = Make().FindOperation("u1", c.project, c.operation);
    ASSERT_FALSE(got);
    ExpectAppError(got.error(), c.status, c.reason, c.message);
  }
  // The lookup is made per user, so u2 gets the same 404 as for an unknown operation and learns
  // nothing about u1's task.
  auto other_user = Make().FindOperation("u2", "canvas-1", "canvas-op-0001");
  ASSERT_FALSE(other_user);
  ExpectAppError(other_user.error(), 404, "not_found", "尚未找到这次提交的任务");
  EXPECT_TRUE(Make().FindOperation("u1", "canvas-1", "canvas-op-0001"));
}

TEST_F(TaskQueriesTest, OnlyTheStoresNotFoundReadsAsNotFound) {
  auto missing = Make().Get("u1", "unknown");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(repository::kErrNotFound));
  ExpectAppError(TaskReadError(missing.error()), 404, "not_found", "record not found");

  Seed("mine", "queued", 0);
  EXPECT_FALSE(Make().Get("u2", "mine"));

  // Makes the same read fail for a reason other than a missing row. TaskReadError must hand that
  // error back without an AppError; turning it into a 404 would tell the client the task is gone.
  Exec("DROP TABLE tasks");
  auto broken = Make().Get("u1", "mine");
  ASSERT_FALSE(broken);
  const Error answered = TaskReadError(broken.error());
  EXPECT_EQ(FindAppError(answered), nullptr) << answered.Text();
  EXPECT_FALSE(answered.Is(repository::kErrNotFound));

  // An error that already carries an AppError passes through untouched and keeps its 500.
  const Error unavailable = ServiceUnavailable(kErrTaskStoreRequired);
  ExpectAppError(TaskReadError(unavailable), 500, "internal", "任务服务不可用");
}

// Reading several tasks at once answers for each id what reading it alone
// answers, through the repository's batched reads and through a store that
// only reads one task at a time.
TEST_F(TaskQueriesTest, GetEachAnswersWhatGetAnswersForEveryId) {
  Seed("running", "running", 30, "zadavu_video");
  CallLog("running", "cgt-running");
  model::Task named = Seed("named", "failed", 20, "zadavu_video");
  // A request id stored on the row wins: the call log for this task names another one, and neither
  // read may replace it.
  named.provider_request_id = "own-id";
  ASSERT_TRUE(repository::Save(repo_, named));
  CallLog("named", "cgt-other");
  Seed("queued", "queued", 10);
  model::Task foreign = Seed("foreign", "queued", 5);
  foreign.user_id = "u2";
  ASSERT_TRUE(repository::Save(repo_, foreign));
  // Mixes found, unknown and foreign ids out of age order, and asks for running twice. Positions 2
  // and 5 share one view: the first answer takes it by move and the second copies that answer, so
  // an empty second task would mean the moved-from view was used again.
  const std::vector<std::string> ids = {"queued",  "missing", "running",
                                        "foreign", "named",   "running"};
  const Service batched(std::make_shared<RepoStore>(repo_), deps_);
  // The null pointer stands for the service from Make(), which reads through ShapedStore; the cast
  // gives both list elements one type.
  for (const Service* svc : {&batched, static_cast<const Service*>(nullptr)}) {
    const Service one_by_one = Make();
    const Service& s = svc ? *svc : one_by_one;
    SCOPED_TRACE(svc ? "batched store" : "one-task store");
    const std::vector<Result<model::Task>> got = s.GetEach("u1", ids);
    ASSERT_EQ(got.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(ids[i]);
      auto alone = s.Get("u1", ids[i]);
      // Both must agree on success before either is dereferenced below.
      ASSERT_EQ(bool(got[i]), bool(alone));
      if (!alone) {
        EXPECT_TRUE(got[i].error().Is(repository::kErrNotFound));
        continue;
      }
      EXPECT_EQ(got[i]->id, ids[i]);
      EXPECT_EQ(got[i]->status, alone->status);
      EXPECT_EQ(got[i]->provider_request_id, alone->provider_request_id);
      EXPECT_EQ(got[i]->input_json, alone->input_json);
      EXPECT_EQ(got[i]->created_at, alone->created_at);
    }
    EXPECT_EQ(got[2]->provider_request_id, "cgt-running");
    EXPECT_EQ(got[5]->provider_request_id, "cgt-running");
    EXPECT_EQ(got[4]->provider_request_id, "own-id");
  }

  Dependencies bare;
  // Without a presenter the batch still returns one error per requested id, never an empty or
  // shorter vector.
  for (const auto& r : Service(store_, bare).GetEach("u1", ids)) {
    ASSERT_FALSE(r);
    ExpectAppError(r.error(), 500, "internal", "任务服务不可用");
  }
  Exec("DROP TABLE tasks");
  // A failed batch read must not pass for missing tasks: each id gets the read's own error, so a
  // caller cannot mistake an outage for deletion.
  for (const Service& s : {batched, Make()}) {
    for (const auto& r : s.GetEach("u1", ids)) {
      ASSERT_FALSE(r);
      EXPECT_FALSE(r.error().Is(repository::kErrNotFound)) << r.error().Text();
    }
  }
}

// Compares State with Get field by field for waiting, finished, failed, foreign and unknown tasks,
// and checks that each State call makes one state read.
TEST_F(TaskQueriesTest, StateAnswersGetsStateFromTheStoresStateRead) {
  Seed("queued", "queued", 30);
  model::Task done = Seed("done", "succeeded", 20);
  done.progress = 100;
  done.result_json = R"({"images":["https://cdn.example.test/a.png"]})";
  ASSERT_TRUE(repository::Save(repo_, done));
  model::Task failed = Seed("failed", "failed", 10);
  failed.error = "上游失败";
  failed.error_code = "upstream";
  ASSERT_TRUE(repository::Save(repo_, failed));
  model::Task foreign = Seed("foreign", "queued", 5);
  foreign.user_id = "u2";
  ASSERT_TRUE(repository::Save(repo_, foreign));

  int reads = 0;
  for (const char* id : {"queued", "done", "failed", "foreign", "missing"}) {
    SCOPED_TRACE(id);
    auto state = Make().State("u1", id);
    ++reads;
    // Checked before Get runs, and again on the next round, so a Get that used the state read
    // would show up as an extra count.
    EXPECT_EQ(store_->state_reads, reads);
    auto full = Make().Get("u1", id);
    ASSERT_EQ(bool(state), bool(full));
    if (!full) {
      EXPECT_TRUE(state.error().Is(repository::kErrNotFound)) << state.error().Text();
      continue;
    }
    EXPECT_EQ(state->id, full->id);
    EXPECT_EQ(state->type, full->type);
    EXPECT_EQ(state->status, full->status);
    EXPECT_EQ(state->progress, full->progress);
    EXPECT_EQ(boost::json::value_from(state->outputs), boost::json::value_from(full->outputs));
    EXPECT_EQ(state->result_state, full->result_state);
    EXPECT_EQ(state->created_at, full->created_at);
    EXPECT_EQ(state->updated_at, full->updated_at);
  }
  // A state read after a write answers the row as it now stands.
  Exec("UPDATE tasks SET status = 'running', progress = 40 WHERE id = 'queued'");
  auto moved = Make().State("u1", "queued");
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(moved->status, "running");
  EXPECT_EQ(moved->progress, 40);
}

TEST_F(TaskQueriesTest, MissingStoreOrPresenterIsTheServiceUnavailableError) {
  Dependencies bare;
  const Service no_presenter(store_, bare);
  const Service no_store(nullptr, deps_);
  // Each service lacks one of its two parts, and every read tried here has to report that as an
  // error instead of using the null pointer.
  for (const Service* s : {&no_presenter, &no_store}) {
    ExpectAppError(s->Get("u1", "x").error(), 500, "internal", "任务服务不可用");
    ExpectAppError(s->Logs("u1", "x").error(), 500, "internal", "任务服务不可用");
    ExpectAppError(s->TasksWithOptions("u1", {.active_only = true}).error(), 500, "internal",
                   "任务服务不可用");
  }
  // The client sees the same message in both cases; the cause kept inside the error is what tells
  // a missing store apart.
  EXPECT_TRUE(no_store.TasksWithOptions("u1", {}).error().Is(kErrTaskStoreRequired));
}

TEST_F(TaskQueriesTest, LogLinesComeOldestFirstWithoutTheirSecrets) {
  Seed("t1", "failed", 0);
  auto log = TaskLogRows();
  ASSERT_TRUE(log("u1", "t1", "info", "任务已提交", ""));
  // Puts a second between the two lines so that their order by time is definite.
  clock_.Advance(seconds(1));
  ASSERT_TRUE(log(
      "u1", "t1", "error", "request failed: Authorization: Bearer tok-5524 apiKey=sk-live-7391",
      R"({"error":"invalid api key sk-live-7391","headers":{"Authorization":"Bearer tok-5524"}})"));
  auto got = Make().Logs("u1", "t1");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].level, "info");
  EXPECT_EQ((*got)[1].level, "error");
  // Searches the whole serialized answer, so a secret left in either the message or the attached
  // JSON is caught.
  const std::string text = WriteJson(json::value_from(*got));
  for (std::string_view secret : {"tok-5524", "sk-live-7391"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  // Unlike Get, Logs gives an empty list and no error for a foreign or unknown task.
  auto foreign = Make().Logs("u2", "t1");
  ASSERT_TRUE(foreign);
  EXPECT_TRUE(foreign->empty());
  auto none = Make().Logs("u1", "no-such-task");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Covers both halves of the limit rule: the query parser accepts any positive number, and the list
// then replaces what lies outside 1 to 100 with 50. So 500 lists 50 tasks, not 100.
TEST_F(TaskQueriesTest, ListLimitsAndQueryValues) {
  for (int i = 0; i < 120; ++i) Seed("t" + std::to_string(1000 + i), "running", i);
  auto count = [&](int limit, bool active) {
    auto got = Make().TasksWithOptions("u1", {.limit = limit, .active_only = active});
    EXPECT_TRUE(got) << got.error().Text();
    return got ? got->size() : 0;
  };
  for (bool active : {false, true}) {
    EXPECT_EQ(count(0, active), 50u);
    EXPECT_EQ(count(-3, active), 50u);
    EXPECT_EQ(count(500, active), 50u);
    EXPECT_EQ(count(100, active), 100u);
    EXPECT_EQ(count(7, active), 7u);
  }

  struct QueryCase {
    std::string page_size, active;
    std::optional<ListOptions> want;
  };
  // A leading plus is accepted and a number beyond int is cut to INT_MAX, while a leading space or
  // a decimal point is an error. Only the exact text "true" turns activeOnly on; "TRUE" and "1"
  // leave it off without an error.
  const std::vector<QueryCase> cases = {
      {"", "", ListOptions{50, "p", false}},
      {"500", "true", ListOptions{500, "p", true}},
      {"7", "TRUE", ListOptions{7, "p", false}},
      {"+7", "1", ListOptions{7, "p", false}},
      {"99999999999", "", ListOptions{INT_MAX, "p", false}},
      {"0", "", std::nullopt},
      {"-3", "", std::nullopt},
      {"x", "", std::nullopt},
      {" 5", "", std::nullopt},
      {"5.0", "", std::nullopt},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.page_size);
    auto got = ListOptionsFromQuery(c.page_size, "p", c.active);
    if (!c.want) {
      ASSERT_FALSE(got);
      ExpectAppError(got.error(), 400, "invalid_argument", "pageSize 必须是正整数");
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->limit, c.want->limit);
    EXPECT_EQ(got->project_id, "p");
    EXPECT_EQ(got->active_only, c.want->active_only);
  }
}

TEST_F(TaskQueriesTest, TheActiveListReadsPagesOnlyUntilItIsFull) {
  // 230 candidates newest first: every running task is active, a failed
  // local job is not.
  for (int i = 0; i < 230; ++i) {
    // Gives 22 active rows in two groups, 0 to 11 and 150 to 159, so a list that wants more than
    // 12 has to cross a long inactive stretch.
    const bool running = i < 12 || (i >= 150 && i < 160);
    Seed("c" + std::to_string(1000 + i), running ? "running" : "failed", i,
         running ? "image" : "depth_capture");
  }
  auto list = Make().TasksWithOptions("u1", {.limit = 10, .active_only = true});
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->size(), 10u);
  EXPECT_EQ(store_->candidate_pages, 1);
  // The ten newest candidates are all active: the rest of the page is read
  // but never presented.
  EXPECT_EQ(presenter_->pages, std::vector<size_t>{10});
  // A list its candidates filled never asks whether the evidence reads.
  EXPECT_EQ(store_->evidence_probes, 0);

  store_->candidate_pages = 0;
  presenter_->pages.clear();
  list = Make().TasksWithOptions("u1", {.limit = 100, .active_only = true});
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->size(), 22u);
  EXPECT_EQ(list->front().id, "c1000");
  EXPECT_EQ(list->back().id, "c1159");
  // Two full pages and the short third one ends the paging. The first
  // slice is what is missing; after it, 12 active of 100 presented say the
  // 88 still missing need more than a page, so each later page is
  // presented whole.
  EXPECT_EQ(store_->candidate_pages, 3);
  EXPECT_EQ(presenter_->pages, (std::vector<size_t>{100, 100, 30}));
  EXPECT_EQ(store_->terminal_pages, 0);
  // With 22 of 100 found the list is not full after the candidates run out, so the evidence is
  // asked about once; it reads, so no ended rows are paged.
  EXPECT_EQ(store_->evidence_probes, 1);

  // Three missing after the first slice: they are looked for ten at a time,
  // and come in list order from a later page.
  store_->candidate_pages = 0;
  // Both counters are cleared with the page count because the two lists above already added to
  // them.
  store_->candidate_rows = 0;
  store_->batched_id_reads = 0;
  presenter_->pages.clear();
  list = Make().TasksWithOptions("u1", {.limit = 15, .active_only = true});
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> want;
  for (int i = 0; i < 12; ++i) want.push_back("c" + std::to_string(1000 + i));
  for (int i = 150; i < 153; ++i) want.push_back("c" + std::to_string(1000 + i));
  EXPECT_EQ(Ids(*list), want);
  // The first page is the limit's 15 rows. Each later one is ten at the
  // least, growing as the share of active ones found falls (3 missing, 12
  // found in 45 presented ask for 12), until c1152; each is presented whole.
  EXPECT_EQ(store_->candidate_pages, 10);
  EXPECT_EQ(presenter_->pages, (std::vector<size_t>{15, 10, 10, 10, 12, 15, 18, 23, 29, 36}));
  // The sum of the ten page sizes. The last page covers rows 142 to 177, which holds c1150 to
  // c1152, the three that were missing.
  EXPECT_EQ(store_->candidate_rows, 178);
  // The failed rows' request ids are read once a page.
  EXPECT_EQ(store_->batched_id_reads, 10);
}

// A live list is mostly active: its candidates are read about as far as
// they are presented, and the list is the newest active ones whatever the
// pages were.
TEST_F(TaskQueriesTest, AMostlyActiveListReadsLittleMoreThanItPresents) {
  struct Case {
    int every;  // one candidate in `every` is a failed local job, not active
    int limit;
    int pages;
    std::vector<size_t> presented;
  };
  // For one in five and limit 50, the first 50 rows hold 40 active ones. The 10 missing need (10 *
  // 50 + 39) / 40 = 13 more rows, and 11 of those are active, which fills the list. For one in
  // three and limit 20 the same sum gives 9, so the minimum of 10 applies.
  const std::vector<Case> cases = {
      {5, 50, 2, {50, 13}},
      {0, 50, 1, {50}},
      {3, 20, 2, {20, 10}},
      {2, 10, 2, {10, 10}},
  };
  // Each case in a canvas of its own.
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const std::string canvas = "canvas-" + std::to_string(k);
    std::vector<std::string> want;
    for (int i = 0; i < 120; ++i) {
      // The zero test has to come first, as it keeps the remainder from dividing by zero. With
      // every = 3 the inactive rows are 2, 5, 8 and so on.
      const bool active = c.every == 0 || i % c.every != c.every - 1;
      const std::string id = canvas + "-" + std::to_string(1000 + i);
      Seed(id, active ? "running" : "failed", i, active ? "image" : "depth_capture", canvas);
      if (active && static_cast<int>(want.size()) < c.limit) want.push_back(id);
    }
    store_->candidate_pages = 0;
    store_->candidate_rows = 0;
    presenter_->pages.clear();
    auto list = Make().TasksWithOptions(
        "u1", {.limit = c.limit, .project_id = canvas, .active_only = true});
    ASSERT_TRUE(list) << list.error().Text();
    const std::string at = "one in " + std::to_string(c.every) + ", " + std::to_string(c.limit);
    EXPECT_EQ(Ids(*list), want) << at;
    EXPECT_EQ(store_->candidate_pages, c.pages) << at;
    EXPECT_EQ(presenter_->pages, c.presented) << at;
    size_t presented = 0;
    for (size_t n : presenter_->pages) presented += n;
    // Equal sums mean that no candidate row was read and then left unpresented.
    EXPECT_EQ(static_cast<size_t>(store_->candidate_rows), presented) << at;
  }
}

TEST_F(TaskQueriesTest, AnUnreadableEvidenceStoreWidensTheActiveListBoundedly) {
  Seed("running", "running", 0);
  model::Task gave_up = Seed("gave-up", "failed", 1, "zadavu_image");
  gave_up.recovery_outcome = "unrecoverable";
  ASSERT_TRUE(repository::Save(repo_, gave_up));
  // With gave-up there are 251 ended rows, more than the two pages of 100 allowed, so the page
  // count below shows the cap at work and not the data running out.
  for (int i = 0; i < 250; ++i) Seed("x" + std::to_string(1000 + i), "cancelled", 10 + i);

  // Readable evidence: neither the task whose recovery gave up nor the
  // cancelled ones are candidates.
  auto list = Make().TasksWithOptions("u1", {.active_only = true});
  ASSERT_TRUE(list);
  EXPECT_EQ(Ids(*list), std::vector<std::string>{"running"});

  // The store says the evidence is unreadable while the facts still read:
  // the ended rows are looked at, two pages at most, and stay inactive.
  store_->evidence = false;
  // No limit is given, so the list wants 50 and holds one; it stays short, which leaves the page
  // cap as the thing that ends the search.
  list = Make().TasksWithOptions("u1", {.active_only = true});
  ASSERT_TRUE(list);
  EXPECT_EQ(Ids(*list), std::vector<std::string>{"running"});
  EXPECT_EQ(store_->terminal_pages, 2);

  // Truly unreadable: ended tasks show as retrievable, so they are listed.
  Exec("DROP TABLE route_attempts");
  // Hands the question back to the repository's own probe, which now fails to find the evidence by
  // itself.
  store_->evidence.reset();
  store_->terminal_pages = 0;
  list = Make().TasksWithOptions("u1", {.limit = 3, .active_only = true});
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(Ids(*list), (std::vector<std::string>{"running", "gave-up", "x1000"}));
  EXPECT_EQ(list->at(1).outcome->reason, "evidence_unavailable");
  // One slice of the first ended page supplies the two missing tasks, so the second page is not
  // read.
  EXPECT_EQ(store_->terminal_pages, 1);
}

TEST_F(TaskQueriesTest, AStoreWithoutPagedReadsListsOnce) {
  Seed("running", "running", 0);
  Seed("local-failed", "failed", 1, "depth_capture");
  model::Task gave_up = Seed("gave-up", "failed", 2, "zadavu_image");
  gave_up.recovery_outcome = "unrecoverable";
  ASSERT_TRUE(repository::Save(repo_, gave_up));

  store_->candidates = false;
  auto list = Make().TasksWithOptions("u1", {.active_only = true});
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(Ids(*list), std::vector<std::string>{"running"});
  // Without paged candidates the evidence is asked about first, and being readable it makes the
  // one List call ask for active rows.
  EXPECT_EQ(store_->list_calls, std::vector<bool>{true});

  // Paged candidates without the paged ended rows: one plain list when the
  // evidence is unreadable, its active rows appended once.
  Exec("DROP TABLE route_attempts");
  // Clears the call from the first part, so the expected vector holds just the fallback's List
  // call.
  store_->list_calls.clear();
  store_->candidates = true;
  store_->terminal = false;
  list = Make().TasksWithOptions("u1", {.active_only = true});
  ASSERT_TRUE(list) << list.error().Text();
  // The fallback List covers the running task again, but ids already taken are dropped before
  // presenting, so it appears once and gave-up follows in age order.
  EXPECT_EQ(Ids(*list), (std::vector<std::string>{"running", "local-failed", "gave-up"}));
  EXPECT_EQ(store_->list_calls, std::vector<bool>{false});
}

}  // namespace
}  // namespace zolvex::task
