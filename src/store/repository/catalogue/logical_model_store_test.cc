/*
 * Exercises the logical model store on a real SQLite database reached through the fixture's repo_
 * and db_. The New* helpers only build records in memory; the Add* helpers also save them, and a
 * bundle save is what gives a model its active revision and routes. Tests then call store
 * functions and compare three things: the returned records, the arguments the store writes back
 * to, and raw SQL counts. Timestamps are compared for equality with clock_.Now(), so a test moves
 * clock_ itself before a write whose time it wants to tell apart.
 */
#include "store/repository/catalogue/logical_model_store.h"

#include <sqlite3.h>

#include "store/repository/core/test_store.h"

namespace zolvex::repository {
namespace {

using model::ChannelModel;
using model::ChannelModelVariant;
using model::LogicalModelRevision;
using model::LogicalModelRoute;
using model::ModelChannel;
using model::RouteAttempt;
using model::Task;

// Counts the statements SQLite starts on the fixture's connection while it
// lives.
class StatementCounter {
 public:
  // The session lives only as long as the constructor, and just the raw handle is kept. Later
  // statements are counted only if they run on this same connection.
  explicit StatementCounter(sqldb::Db& db) {
    auto session = db.Acquire();
    EXPECT_TRUE(session);
    native_ = session->native();
    // SQLite keeps one trace callback per connection and a new registration replaces the old one,
    // so two counters must not overlap. The address of this object is registered too, so it has to
    // stay in place while it counts.
    sqlite3_trace_v2(native_, SQLITE_TRACE_STMT, &StatementCounter::OnTrace, this);
  }
  // An empty mask and a null callback switch tracing off. Without this, SQLite would go on calling
  // into a destroyed counter.
  ~StatementCounter() { sqlite3_trace_v2(native_, 0, nullptr, nullptr); }
  int64_t count() const { return count_; }

 private:
  // For SQLITE_TRACE_STMT the third argument is the prepared statement. The event fires when a
  // statement starts to run, so a query counts once however many rows it returns.
  static int OnTrace(unsigned, void* self, void* stmt, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql) ++static_cast<StatementCounter*>(self)->count_;
    return 0;
  }
  sqlite3* native_ = nullptr;
  int64_t count_ = 0;
};

class LogicalModelStoreTest : public StoreTest {
 protected:
  // The type is written as model::LogicalModel because the plain name is the store's lookup
  // function. The code derives from the id, so "lm" gets "lm-code" and models with different ids
  // never share a code.
  model::LogicalModel NewModel(std::string id, int sort = 0, bool enabled = true) {
    model::LogicalModel m;
    // The parameter is moved from here, so the lines below read m.id and not id.
    m.id = std::move(id);
    m.code = m.id + "-code";
    m.name = m.id;
    m.enabled = enabled;
    m.sort_order = sort;
    return m;
  }
  // The version is left alone: the bundle save assigns it.
  LogicalModelRevision NewRevision(std::string id, std::string model_id) {
    LogicalModelRevision r;
    r.id = std::move(id);
    r.logical_model_id = std::move(model_id);
    r.capability_spec_json = "{}";
    return r;
  }
  // logical_model_revision_id stays unset, since the bundle save fills it in for each route. The
  // defaults make a route that is enabled and has a non-zero weight, which is what the filtered
  // reads ask for.
  LogicalModelRoute NewRoute(std::string id, std::string channel_model_id, int priority = 0,
                             bool enabled = true, int weight = 1) {
    LogicalModelRoute r;
    r.id = std::move(id);
    r.channel_model_id = std::move(channel_model_id);
    r.priority = priority;
    r.enabled = enabled;
    r.weight = weight;
    return r;
  }
  // A deleted channel model is still inserted, only with deleted_at set, so tests can show that
  // reads filter it out. A failing ASSERT leaves just this helper; the calling test carries on.
  void AddChannelModel(std::string id, bool deleted = false) {
    ChannelModel cm;
    cm.id = std::move(id);
    cm.channel_id = "ch";
    cm.model_key = cm.id + "-key";
    cm.protocol = "openai";
    cm.enabled = true;
    if (deleted) cm.deleted_at = clock_.Now();
    ASSERT_TRUE(Create(repo_, cm));
  }
  // The id doubles as selector_key, which keeps the keys of several variants of one channel model
  // distinct.
  void AddVariant(std::string id, std::string channel_model_id, bool deleted = false) {
    ChannelModelVariant v;
    v.id = std::move(id);
    v.channel_model_id = std::move(channel_model_id);
    v.selector_json = R"({"size":"1k"})";
    v.selector_key = v.id;
    if (deleted) v.deleted_at = clock_.Now();
    ASSERT_TRUE(Create(repo_, v));
  }
  // A model with one bundle: revision "<id>-r" routing to the given channel
  // models in order of falling priority.
  model::LogicalModel AddModelWithRoutes(const std::string& id,
                                         const std::vector<std::string>& channel_models) {
    model::LogicalModel m = NewModel(id);
    auto rev = NewRevision(id + "-r", id);
    std::vector<LogicalModelRoute> routes;
    int priority = 100;
    for (const auto& cm : channel_models) {
      // Route ids follow "<model>-<channel model>", for example "lm-cm1"; tests use that pattern
      // to address a route. The first route gets priority 100, the next 99, and so on.
      routes.push_back(NewRoute(id + "-" + cm, cm, priority--));
    }
    auto st = SaveLogicalModelBundle(repo_, m, rev, routes, true);
    // ASSERT needs a function returning void, so a helper that returns the model has to use
    // EXPECT.
    EXPECT_TRUE(st) << st.error().Text();
    // The returned record carries the active revision and sequence set by the save, so a test can
    // hand it to a second save as an update.
    return m;
  }
  // "cm-old" and "{}" are the starting values that the route switch test looks for when a switch
  // must have changed nothing.
  Task NewTask(std::string id, std::string_view status, std::string route) {
    Task t;
    t.id = std::move(id);
    t.user_id = "u1";
    t.status = std::string(status);
    t.route_id = std::move(route);
    t.channel_model_id = "cm-old";
    t.input_json = "{}";
    return t;
  }
  // A new attempt is selected and not yet sent, the state from which marking it as dispatching
  // succeeds.
  RouteAttempt NewAttempt(std::string id, std::string task, int run, int number) {
    RouteAttempt a;
    a.id = std::move(id);
    a.task_id = std::move(task);
    a.route_run = run;
    a.attempt_number = number;
    a.status = std::string(model::kRouteAttemptSelected);
    a.dispatch_state = std::string(model::kDispatchNotSent);
    a.started_at = clock_.Now();
    return a;
  }
  // Keeps the order of the routes, so comparing the result checks sorting as well as membership.
  std::vector<std::string> RouteIDs(const std::vector<LogicalModelRoute>& routes) {
    std::vector<std::string> out;
    for (const auto& r : routes) out.push_back(r.id);
    return out;
  }
};

// The save writes its results into the arguments: version, active revision and sequence read 1
// after rev1 and 2 after rev2. The last argument tells a new model (true) from an update (false).
TEST_F(LogicalModelStoreTest, BundleSavesNumberRevisionsAndKeepEarlierOnes) {
  AddChannelModel("cm1");
  AddChannelModel("cm2");
  model::LogicalModel m = NewModel("lm");
  auto rev1 = NewRevision("rev1", "lm");
  std::vector<LogicalModelRoute> routes1 = {NewRoute("a", "cm1"), NewRoute("b", "cm2")};
  ASSERT_TRUE(SaveLogicalModelBundle(repo_, m, rev1, routes1, true));
  EXPECT_EQ(rev1.version, 1);
  EXPECT_EQ(m.active_revision_id, "rev1");
  EXPECT_EQ(m.revision_sequence, 1);
  EXPECT_EQ(routes1[1].logical_model_revision_id, "rev1");

  m.name = "renamed";
  auto rev2 = NewRevision("rev2", "lm");
  std::vector<LogicalModelRoute> routes2 = {NewRoute("c", "cm1")};
  auto st = SaveLogicalModelBundle(repo_, m, rev2, routes2, false);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(rev2.version, 2);
  EXPECT_EQ(m.active_revision_id, "rev2");
  EXPECT_EQ(m.revision_sequence, 2);

  auto stored = LogicalModel(repo_, "lm");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "renamed");
  EXPECT_EQ(stored->active_revision_id, "rev2");
  EXPECT_EQ(stored->revision_sequence, 2);
  auto revisions = LogicalModelRevisions(repo_, "lm");
  ASSERT_TRUE(revisions);
  ASSERT_EQ(revisions->size(), 2u);
  // Revisions come newest first, so index 0 holds version 2.
  EXPECT_EQ((*revisions)[0].version, 2);
  // Saving rev2 adds a revision beside rev1, which therefore still has both of its routes.
  auto old_routes = LogicalModelRoutes(repo_, "rev1", true);
  ASSERT_TRUE(old_routes);
  EXPECT_EQ(old_routes->size(), 2u);
}

// A bundle save is all or nothing, in the database and in the caller's model. Each case fails in
// its own way, and the same checks then look for leftovers of the revision, the routes and the
// model row.
TEST_F(LogicalModelStoreTest, FailedBundleSaveLeavesNothingBehind) {
  AddChannelModel("cm1");
  model::LogicalModel existing = AddModelWithRoutes("lm", {"cm1"});
  struct Case {
    const char* name;
    std::string model_id;
    bool is_new;
    std::vector<std::string> channel_models;
    bool not_found;
  };
  const Case cases[] = {
      {"update of a missing model", "ghost", false, {"cm1"}, true},
      {"two routes to one channel model", "lm", false, {"cm1", "cm1"}, false},
      {"new model with two routes to one channel model", "fresh", true, {"cm1", "cm1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on a copy, so existing stays a clean reference for the comparison below.
    model::LogicalModel m = c.model_id == "lm" ? existing : NewModel(c.model_id);
    m.name = "changed";
    auto rev = NewRevision("bad-rev", c.model_id);
    std::vector<LogicalModelRoute> routes;
    // The ids come out as bad0 and bad1, so the unique violation stems from the repeated channel
    // model and not from the route id. One channel model may appear once per revision; different
    // revisions can both use it.
    int n = 0;
    for (const auto& cm : c.channel_models)
      routes.push_back(NewRoute("bad" + std::to_string(n++), cm));
    auto st = SaveLogicalModelBundle(repo_, m, rev, routes, c.is_new);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Is(kErrNotFound), c.not_found) << st.error().Text();
    if (!c.not_found) {
      EXPECT_TRUE(IsUniqueConstraint(&st.error()));
    }
    // The caller's record must not point at a revision that was never stored: "lm" keeps "lm-r",
    // the others stay empty.
    EXPECT_EQ(m.active_revision_id, existing.id == c.model_id ? existing.active_revision_id : "");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM logical_model_revisions WHERE id = 'bad-rev'"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM logical_model_routes WHERE id LIKE 'bad%'"), 0);
    // Still one model: "ghost" was not inserted by the update, and "fresh" was rolled back.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM logical_models"), 1);
    // A failed save uses up no version number.
    EXPECT_EQ(Count("SELECT revision_sequence FROM logical_models WHERE id = 'lm'"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM logical_models WHERE name = 'changed'"), 0);
  }
}

// Marking works as a one-time claim: it succeeds only while the dispatch state is still not sent,
// and it changes that state itself. Of two callers marking the same attempt, the second gets
// kErrCreationStateChanged and must not go on to dispatch.
TEST_F(LogicalModelStoreTest, DispatchMarkIsWonOnce) {
  auto a = NewAttempt("ATTEMPT1", "t1", 1, 1);
  ASSERT_TRUE(CreateRouteAttempt(repo_, a));
  ASSERT_TRUE(MarkRouteAttemptDispatching(repo_, "ATTEMPT1"));
  auto stored = LatestRouteAttempt(repo_, "t1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, model::kRouteAttemptDispatching);
  EXPECT_EQ(stored->dispatch_state, model::kDispatchSubmissionUnknown);

  auto again = MarkRouteAttemptDispatching(repo_, "ATTEMPT1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrCreationStateChanged));
  EXPECT_EQ(again.error().Text(), "creation state changed; reload before continuing");

  // An attempt saved past "not_sent" by the selection, and one that does not
  // exist, cannot be marked either.
  auto accepted = NewAttempt("ATTEMPT2", "t2", 1, 1);
  accepted.status = std::string(model::kRouteAttemptSucceeded);
  accepted.dispatch_state = std::string(model::kDispatchAccepted);
  ASSERT_TRUE(CreateRouteAttempt(repo_, accepted));
  for (const char* id : {"ATTEMPT2", "ATTEMPT404"}) {
    // An unknown id gives the same error as a lost claim, not kErrNotFound, so callers cannot tell
    // the two apart by the error.
    auto st = MarkRouteAttemptDispatching(repo_, id);
    ASSERT_FALSE(st) << id;
    EXPECT_TRUE(st.error().Is(kErrCreationStateChanged));
  }
  auto untouched = LatestRouteAttempt(repo_, "t2");
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->status, model::kRouteAttemptSucceeded);
}

// The run outranks the attempt number: A3 (run 2, number 1) is the latest although A4 (run 1,
// number 3) has a higher number and was saved after it. Within run 1 the order is by number.
TEST_F(LogicalModelStoreTest, AttemptsAreListedByRunAndNumber) {
  for (auto [id, run, number] :
       {std::tuple{"A1", 1, 1}, {"A2", 1, 2}, {"A3", 2, 1}, {"A4", 1, 3}}) {
    auto a = NewAttempt(id, "t1", run, number);
    ASSERT_TRUE(CreateRouteAttempt(repo_, a));
  }
  auto latest = LatestRouteAttempt(repo_, "t1");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->id, "A3");
  auto run1 = RouteAttempts(repo_, "t1", 1);
  ASSERT_TRUE(run1);
  ASSERT_EQ(run1->size(), 3u);
  EXPECT_EQ((*run1)[0].id, "A1");
  EXPECT_EQ((*run1)[2].id, "A4");
  auto none = LatestRouteAttempt(repo_, "t2");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrNotFound));
  // The id is new, but A2 already holds number 2 of run 1 for this task, so the insert is refused.
  auto dup = NewAttempt("A5", "t1", 1, 2);
  EXPECT_FALSE(CreateRouteAttempt(repo_, dup));
}

// The switch takes effect only if the task is running and still on the route the caller believes
// it is on, here "r1". The "switched" task has already moved to "r9", so a late caller cannot
// overwrite that choice.
TEST_F(LogicalModelStoreTest, RouteSwitchNeedsARunningTaskOnTheCurrentRoute) {
  struct Case {
    const char* id;
    std::string_view status;
    const char* route;
    bool ok;
  };
  const Case cases[] = {
      {"running", model::kTaskStatusRunning, "r1", true},
      {"queued", model::kTaskStatusQueued, "r1", false},
      {"finished", model::kTaskStatusSucceeded, "r1", false},
      {"switched", model::kTaskStatusRunning, "r9", false},
  };
  for (const Case& c : cases) {
    Task t = NewTask(c.id, c.status, c.route);
    ASSERT_TRUE(Create(repo_, t));
  }
  // Moves time past the creation of the tasks; otherwise updated_at would equal clock_.Now() for
  // untouched rows too.
  clock_.Advance(std::chrono::minutes(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto st = SwitchTaskLogicalRoute(repo_, c.id, "r1", "r2", R"({"next":true})", "cm-new");
    EXPECT_EQ(bool(st), c.ok);
    if (!st) {
      EXPECT_TRUE(st.error().Is(kErrTaskStateChanged));
    }
    // Reads the row back for refused switches as well, to show that route, channel model, input
    // and time are all unchanged.
    auto stored = sqldb::Query<Task>().Where("id", c.id).First(repo_.conn());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->route_id, c.ok ? "r2" : c.route);
    EXPECT_EQ(stored->channel_model_id, c.ok ? "cm-new" : "cm-old");
    EXPECT_EQ(stored->input_json, c.ok ? R"({"next":true})" : "{}");
    EXPECT_EQ(stored->updated_at == clock_.Now(), c.ok);
  }
}

// A task that names a model needs it enabled, not archived, and active on exactly the task's
// revision. The helper creates enabled models, so "off" and "gone" are changed by SQL after their
// save.
TEST_F(LogicalModelStoreTest, TaskCreationNeedsALiveModelOnTheTasksRevision) {
  AddChannelModel("cm1");
  AddModelWithRoutes("live", {"cm1"});
  AddModelWithRoutes("off", {"cm1"});
  Exec("UPDATE logical_models SET enabled = 0 WHERE id = 'off'");
  AddModelWithRoutes("gone", {"cm1"});
  Exec("UPDATE logical_models SET archived_at = ? WHERE id = 'gone'", {clock_.Now()});
  // Saved twice, so "moved-r" still exists but is no longer active. A task holding it is refused,
  // while one holding "moved-r2" passes.
  model::LogicalModel moved = AddModelWithRoutes("moved", {"cm1"});
  auto rev2 = NewRevision("moved-r2", "moved");
  std::vector<LogicalModelRoute> routes = {NewRoute("moved-2", "cm1")};
  ASSERT_TRUE(SaveLogicalModelBundle(repo_, moved, rev2, routes, false));

  struct Case {
    const char* model;
    const char* revision;
    bool ok;
  };
  // The first case is a task without a logical model, which passes without any model to check. An
  // unknown model gives the same error as a disabled one.
  const Case cases[] = {
      {"", "", true},
      {"live", "live-r", true},
      {"off", "off-r", false},
      {"gone", "gone-r", false},
      {"moved", "moved-r", false},
      {"moved", "moved-r2", true},
      {"ghost", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + "/" + c.revision);
    // The task is never stored, so every case can reuse the id "t".
    Task t = NewTask("t", model::kTaskStatusQueued, "");
    t.logical_model_id = c.model;
    t.logical_model_revision_id = c.revision;
    // The status of the lambda becomes the result of the transaction, so a refusal arrives in st.
    auto st = repo_.Transaction(
        [&](const Repository& tx) { return RequireActiveLogicalModelForTask(tx, t); });
    EXPECT_EQ(bool(st), c.ok);
    if (!st) {
      EXPECT_TRUE(st.error().Is(kErrLogicalModelUnavailable)) << st.error().Text();
    }
  }
}

// Model a has four routes that differ in one point each: usable, disabled, weight zero, and
// pointing to a deleted channel model. The filtered read drops the second and third but keeps the
// last, because routes are judged by their own flag and weight and not by their channel model.
TEST_F(LogicalModelStoreTest, GraphsJoinRevisionsRoutesAndChannelModels) {
  AddChannelModel("cm1");
  AddChannelModel("cm2");
  AddChannelModel("cm-deleted", true);
  AddVariant("v1", "cm1");
  AddVariant("v-deleted", "cm1", true);
  model::LogicalModel a = NewModel("a");
  auto rev = NewRevision("a-r", "a");
  // No row exists for "cm-x": saving a bundle does not require the channel model of a route to
  // exist.
  std::vector<LogicalModelRoute> routes = {
      NewRoute("a-top", "cm1", 30),
      NewRoute("a-off", "cm2", 20, false),
      NewRoute("a-zero", "cm-x", 10, true, 0),
      NewRoute("a-dead", "cm-deleted", 5),
  };
  ASSERT_TRUE(SaveLogicalModelBundle(repo_, a, rev, routes, true));
  // cm1 is disabled: channel models are not filtered by the flag.
  Exec("UPDATE channel_models SET enabled = 0 WHERE id = 'cm1'");
  // Shares cm1 with model a; each graph must get its own entry for it.
  model::LogicalModel b = AddModelWithRoutes("b", {"cm1"});
  model::LogicalModel none = NewModel("none");
  ASSERT_TRUE(CreateLogicalModel(repo_, none));
  // An active revision id without a row behind it gives a graph holding only the model, the same
  // as having no revision, and not an error.
  model::LogicalModel dangling = NewModel("dangling");
  dangling.active_revision_id = "missing";
  ASSERT_TRUE(CreateLogicalModel(repo_, dangling));

  auto graphs = LogicalModelGraphs(repo_, {a, b, none, dangling}, false);
  ASSERT_TRUE(graphs) << graphs.error().Text();
  ASSERT_EQ(graphs->size(), 4u);
  const LogicalModelGraph& ga = graphs->at("a");
  ASSERT_TRUE(ga.revision);
  EXPECT_EQ(ga.revision->id, "a-r");
  EXPECT_EQ(RouteIDs(ga.routes), (std::vector<std::string>{"a-top", "a-dead"}));
  ASSERT_EQ(ga.channel_models.size(), 1u);
  EXPECT_EQ(ga.channel_models[0].id, "cm1");
  // The deleted variant is left out, and the selector of the other has been parsed from its JSON
  // text.
  ASSERT_EQ(ga.channel_models[0].variants.size(), 1u);
  EXPECT_EQ(ga.channel_models[0].variants[0].id, "v1");
  EXPECT_EQ(ga.channel_models[0].variants[0].selector.at("size"), "1k");
  const LogicalModelGraph& gb = graphs->at("b");
  ASSERT_EQ(gb.channel_models.size(), 1u);
  EXPECT_EQ(gb.channel_models[0].id, "cm1");
  for (const char* id : {"none", "dangling"}) {
    const LogicalModelGraph& g = graphs->at(id);
    EXPECT_EQ(g.model.id, id);
    EXPECT_FALSE(g.revision);
    EXPECT_TRUE(g.routes.empty());
    EXPECT_TRUE(g.channel_models.empty());
  }

  // With the flag set, disabled and zero-weight routes come back too, by falling priority: 30, 20,
  // 10, 5.
  auto all = LogicalModelGraphs(repo_, {a}, true);
  ASSERT_TRUE(all);
  EXPECT_EQ(RouteIDs(all->at("a").routes),
            (std::vector<std::string>{"a-top", "a-off", "a-zero", "a-dead"}));
  // These are cm1 and cm2. "cm-x" has no row, and "cm-deleted" stays hidden even with the flag
  // set.
  EXPECT_EQ(all->at("a").channel_models.size(), 2u);
}

// The models are never saved, so the graphs are built from the records passed in. Only "y" names a
// revision; once that lookup finds nothing there are no routes to ask for, and one statement is
// enough.
TEST_F(LogicalModelStoreTest, GraphsWithoutRevisionsReadOnlyRevisions) {
  std::vector<model::LogicalModel> models = {NewModel("x"), NewModel("y")};
  models[1].active_revision_id = "missing";
  {
    // The block ends this counter before the next one registers on the same connection.
    StatementCounter counter(*db_);
    auto graphs = LogicalModelGraphs(repo_, models, true);
    ASSERT_TRUE(graphs);
    EXPECT_EQ(graphs->size(), 2u);
    EXPECT_EQ(counter.count(), 1);
  }
  {
    StatementCounter counter(*db_);
    // An empty list is answered without touching the database.
    auto graphs = LogicalModelGraphs(repo_, {}, true);
    ASSERT_TRUE(graphs);
    EXPECT_TRUE(graphs->empty());
    EXPECT_EQ(counter.count(), 0);
  }
}

// Guards against queries that grow with the number of models. Every model has a channel model of
// its own plus "shared", so the lookups must cope with both many ids and one that repeats.
TEST_F(LogicalModelStoreTest, GraphsOfManyModelsTakeAsManyStatementsAsOne) {
  std::vector<model::LogicalModel> models;
  for (int i = 0; i < 100; ++i) {
    std::string cm = "cm" + std::to_string(i);
    AddChannelModel(cm);
    AddVariant("v" + std::to_string(i), cm);
    models.push_back(AddModelWithRoutes("m" + std::to_string(i), {cm, "shared"}));
  }
  // Created after the bundles that route to it, but before the graphs are read; without it each
  // graph would have one channel model instead of two.
  AddChannelModel("shared");

  auto statements = [&](const std::vector<model::LogicalModel>& list) {
    StatementCounter counter(*db_);
    auto graphs = LogicalModelGraphs(repo_, list, false);
    EXPECT_TRUE(graphs);
    // EXPECT does not stop the lambda, so the result is checked again before it is used.
    if (graphs) {
      for (const auto& m : list) {
        const LogicalModelGraph& g = graphs->at(m.id);
        EXPECT_EQ(g.routes.size(), 2u);
        EXPECT_EQ(g.channel_models.size(), 2u);
      }
    }
    return counter.count();
  };
  // One model and a hundred must cost the same; a lookup per model would make the second count far
  // larger.
  int64_t one = statements({models.front()});
  int64_t hundred = statements(models);
  EXPECT_EQ(one, hundred);
  EXPECT_EQ(one, 4);  // revisions, routes, channel models, variants
}

// Without the flag a disabled model is reported as not found, exactly like one that does not
// exist.
TEST_F(LogicalModelStoreTest, SingleGraphHonoursTheDisabledFlag) {
  AddChannelModel("cm1");
  AddModelWithRoutes("lm", {"cm1"});
  Exec("UPDATE logical_models SET enabled = 0 WHERE id = 'lm'");
  auto hidden = LogicalModelGraphOf(repo_, "lm", false);
  ASSERT_FALSE(hidden);
  EXPECT_TRUE(hidden.error().Is(kErrNotFound));
  auto shown = LogicalModelGraphOf(repo_, "lm", true);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->routes.size(), 1u);
  auto missing = LogicalModelGraphOf(repo_, "ghost", true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrNotFound));
}

// The archived model has the lowest sort order, so it would lead the list if it were not filtered
// out. The flag brings back disabled models but not archived ones.
TEST_F(LogicalModelStoreTest, ModelListsSkipArchivedModelsInSortOrder) {
  AddChannelModel("cm1");
  AddChannelModel("cm2");
  model::LogicalModel late = NewModel("late", 2);
  model::LogicalModel early = NewModel("early", 1, false);
  model::LogicalModel archived = NewModel("archived", 0);
  archived.archived_at = clock_.Now();
  for (auto* m : {&late, &early, &archived}) {
    m->source_channel_model_id = "cm1";
    ASSERT_TRUE(CreateLogicalModel(repo_, *m));
  }
  auto enabled = LogicalModels(repo_, false);
  ASSERT_TRUE(enabled);
  ASSERT_EQ(enabled->size(), 1u);
  EXPECT_EQ((*enabled)[0].id, "late");
  auto everything = LogicalModels(repo_, true);
  ASSERT_TRUE(everything);
  ASSERT_EQ(everything->size(), 2u);
  EXPECT_EQ((*everything)[0].id, "early");
  auto by_source = LogicalModelsBySourceChannelModelID(repo_, "cm1");
  ASSERT_TRUE(by_source);
  // The lookup by source has no flag: the disabled model counts, the archived one does not.
  EXPECT_EQ(by_source->size(), 2u);
  // A lookup by id does return an archived model, so callers that care must check archived_at
  // themselves.
  auto lookup = LogicalModel(repo_, "archived");
  EXPECT_TRUE(lookup);
}

// Finds models whose active revision routes to cm1 and to nothing else. "both" also has cm2,
// "moved" used cm1 only in its old revision, and "archived" is skipped.
TEST_F(LogicalModelStoreTest, ModelsHangingOnOneChannelModel) {
  AddChannelModel("cm1");
  AddChannelModel("cm2");
  AddModelWithRoutes("only", {"cm1"});
  AddModelWithRoutes("both", {"cm1", "cm2"});
  AddModelWithRoutes("other", {"cm2"});
  AddModelWithRoutes("disabled-route", {"cm1"});
  // The route is disabled but its row remains, and the model is still found: this lookup counts
  // disabled routes too.
  ASSERT_TRUE(DeleteLogicalModelRoute(repo_, "disabled-route-cm1"));
  model::LogicalModel moved = AddModelWithRoutes("moved", {"cm1"});
  auto rev2 = NewRevision("moved-r2", "moved");
  std::vector<LogicalModelRoute> routes = {NewRoute("moved-2", "cm2")};
  ASSERT_TRUE(SaveLogicalModelBundle(repo_, moved, rev2, routes, false));
  AddModelWithRoutes("archived", {"cm1"});
  Exec("UPDATE logical_models SET archived_at = ? WHERE id = 'archived'", {clock_.Now()});

  auto models = LogicalModelsByOnlyActiveChannelModelID(repo_, "cm1");
  ASSERT_TRUE(models) << models.error().Text();
  std::vector<std::string> ids;
  for (const auto& m : *models) ids.push_back(m.id);
  // Sorted here so that the test does not depend on the order of the result.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"disabled-route", "only"}));
}

TEST_F(LogicalModelStoreTest, RouteDeletionOnlyDisables) {
  AddChannelModel("cm1");
  AddModelWithRoutes("lm", {"cm1"});
  // Separates the time of the deletion from that of the creation, so the updated_at check proves
  // that the deletion set it.
  clock_.Advance(std::chrono::hours(1));
  ASSERT_TRUE(DeleteLogicalModelRoute(repo_, "lm-cm1"));
  // The qualifier selects the store's function; the plain name means the model type brought in by
  // the using declaration above.
  auto route = repository::LogicalModelRoute(repo_, "lm-cm1");
  ASSERT_TRUE(route);
  EXPECT_FALSE(route->enabled);
  EXPECT_EQ(route->weight, 0);
  EXPECT_EQ(route->updated_at, clock_.Now());
  auto eligible = LogicalModelRoutes(repo_, "lm-r", false);
  ASSERT_TRUE(eligible);
  EXPECT_TRUE(eligible->empty());
  // Deleting a route that does not exist succeeds, so a repeated delete does no harm.
  EXPECT_TRUE(DeleteLogicalModelRoute(repo_, "nothing"));
}

TEST_F(LogicalModelStoreTest, SystemChannelsDropBlankAndRepeatedIDs) {
  auto add = [&](std::string id, std::string scope, bool enabled, bool deleted) {
    ModelChannel c;
    c.id = std::move(id);
    c.scope = std::move(scope);
    c.enabled = enabled;
    c.name = c.id;
    if (deleted) c.deleted_at = clock_.Now();
    ASSERT_TRUE(Create(repo_, c));
  };
  add("sys", "system", true, false);
  add("sys-off", "system", false, false);
  add("user", "user", true, false);
  add("sys-deleted", "system", true, true);
  // Of these six entries only "sys" and "sys-off" are live system channels. "sys" is listed twice
  // but must come back once.
  std::vector<std::string> ids = {"sys", "", "sys", "sys-off", "user", "sys-deleted"};
  auto enabled = SystemChannelsByIDs(repo_, ids, false);
  ASSERT_TRUE(enabled);
  ASSERT_EQ(enabled->size(), 1u);
  EXPECT_EQ((*enabled)[0].id, "sys");
  auto all = SystemChannelsByIDs(repo_, ids, true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  // Registered after the earlier reads, so it counts the last call alone: with nothing but blank
  // ids left, no statement may run.
  StatementCounter counter(*db_);
  auto empty = SystemChannelsByIDs(repo_, {"", ""}, true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(counter.count(), 0);
}

// A soft-deleted channel model gives the same kErrNotFound as an unknown id. A live one arrives
// with its variants loaded.
TEST_F(LogicalModelStoreTest, ChannelModelLookupSkipsDeletedRows) {
  AddChannelModel("cm1");
  AddChannelModel("gone", true);
  AddVariant("v1", "cm1");
  auto cm = repository::ChannelModel(repo_, "cm1");
  ASSERT_TRUE(cm);
  EXPECT_EQ(cm->variants.size(), 1u);
  for (const char* id : {"gone", "ghost"}) {
    auto missing = repository::ChannelModel(repo_, id);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is(kErrNotFound));
  }
}

}  // namespace
}  // namespace zolvex::repository
