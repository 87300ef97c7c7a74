/*
 * Runs route switching, recorded-route checks and retries against a real test database. The
 * fixture stores one model with a tiered set of routes, and each test then changes rows behind the
 * task's back with plain SQL to see whether the router notices. The in-memory task and the stored
 * row are compared separately, since a switch must update both or neither. A client credential is
 * planted in task inputs to show that rewriting removes it.
 */
#include "providers/modelcatalog/routing/route_failover.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/kernel/app_error.h"
#include "providers/modelcatalog/routing/route_test_models.h"
#include "store/repository/catalogue/logical_model_store.h"
#include "store/repository/core/test_store.h"

namespace zolvex::modelcatalog {
namespace {

// Model "m" with three routes of priority 10 (a, b, c) and one of priority
// 1 (d), each to its own channel model on the system channel "sys"; a
// running task on route a.
class RouteFailoverTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    // The base must run first, because store_ below is built from the repository it prepares.
    StoreTest::SetUp();
    store_.emplace(repo_);
    // There is no catalogue loader, so tests that use this router show that their path works from
    // the store alone. A live-model retry needs a router with a loader and builds its own.
    router_ = NewRouter(nullptr, clock_, nullptr);
    model::ModelChannel ch;
    ch.id = "sys";
    ch.name = "sys";
    ch.scope = "system";
    ch.enabled = true;
    ASSERT_TRUE(repository::Create(repo_, ch));
    // The names follow a pattern the tests depend on: route "a" uses "cm-a", so the expected
    // channel model is always "cm-" plus the route id.
    for (std::string id : {"cm-a", "cm-b", "cm-c", "cm-d"}) {
      model::ChannelModel cm = RouteTestChannelModel(id, "sys");
      ASSERT_TRUE(repository::Create(repo_, cm));
    }
    model_.id = "m";
    model_.code = "m-code";
    model_.name = "m";
    model_.capability = "text";
    model_.enabled = true;
    model_.active_revision_id = "m-r";
    revision_.id = "m-r";
    revision_.logical_model_id = "m";
    revision_.version = 1;
    revision_.capability_spec_json = R"({"version":1,"capability":"text"})";
    revision_.default_options_json = "{}";
    std::vector<model::LogicalModelRoute> routes = {
        RouteTestRoute("a", "cm-a", 10), RouteTestRoute("b", "cm-b", 10),
        RouteTestRoute("c", "cm-c", 10), RouteTestRoute("d", "cm-d", 1)};
    auto saved = repository::SaveLogicalModelBundle(repo_, model_, revision_, routes, true);
    ASSERT_TRUE(saved) << saved.error().Text();

    task_.id = "task1";
    task_.user_id = "u1";
    task_.type = "text";
    task_.status = "running";
    task_.logical_model_id = "m";
    task_.logical_model_revision_id = revision_.id;
    task_.route_id = "a";
    task_.channel_model_id = "cm-a";
    task_.route_run = 1;
    // Set so that the switch test can see it being cleared.
    task_.provider_request_id = "job-1";
    // The key is a marker: tests search the rewritten input for it and expect not to find it.
    task_.input_json = R"({"config":{"apiKey":"client-secret"}})";
    ASSERT_TRUE(repository::Create(repo_, task_));
    // Passes the stored text through unchanged. The other two codec functions stay empty, so
    // validation and sealing are skipped.
    codec_.Decrypt = [](std::string_view text) -> zolvex::Result<std::string> {
      return std::string(text);
    };
  }

  // Reads the route id straight from the table, bypassing the router's own store. Only route_id is
  // filled in the returned task.
  model::Task StoredTask() {
    model::Task t;
    auto v = db_->QueryValue("SELECT route_id FROM tasks WHERE id = 'task1'");
    EXPECT_TRUE(v && *v);
    if (v && *v) t.route_id = (*v)->AsText();
    return t;
  }

  std::optional<RepoRouteStore> store_;
  std::unique_ptr<Router> router_;
  model::LogicalModel model_;
  model::LogicalModelRevision revision_;
  model::Task task_;
  TaskInputCodec codec_;
};

// Starts on "a" and fails over until nothing is left. The first two switches must take "b" and "c"
// in either order, the third falls to the lower-priority "d", and the fourth finds no untried
// route.
TEST_F(RouteFailoverTest, SwitchesUseUntriedTopRoutesThenTheLowerTier) {
  auto first = router_->CreateRouteAttempt(
      *store_, task_, *router_->RoutedModelForTaskSelection(*store_, task_), 1);
  ASSERT_TRUE(first) << first.error().Text();
  std::vector<model::RouteAttempt> run = {*first};
  std::set<std::string> seen = {"a"};
  for (int i = 0; i < 3; ++i) {
    auto next = router_->SwitchTaskToNextRoute(*store_, codec_, task_, run);
    ASSERT_TRUE(next) << next.error().Text();
    // With only the first attempt in run the number is 2, then 3, then 4.
    EXPECT_EQ(next->attempt_number, static_cast<int>(run.size()) + 1);
    // The insert reports false for a route seen before, so this fails if any route is handed out
    // twice.
    EXPECT_TRUE(seen.insert(next->route_id).second) << next->route_id;
    EXPECT_EQ(task_.route_id, next->route_id);
    EXPECT_EQ(task_.channel_model_id, "cm-" + next->route_id);
    EXPECT_TRUE(task_.provider_request_id.empty());
    EXPECT_EQ(StoredTask().route_id, next->route_id);
    // The client's credentials never ride into another channel.
    EXPECT_EQ(task_.input_json.find("client-secret"), std::string::npos) << task_.input_json;
    if (i < 2) {
      EXPECT_NE(next->route_id, "d");
    }
    // Each result is fed back in, since the router learns which routes were tried from this list
    // alone.
    run.push_back(*next);
  }
  EXPECT_EQ(run.back().route_id, "d");
  auto none = router_->SwitchTaskToNextRoute(*store_, codec_, task_, run);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), kNoEligibleRouteMessage);
  // The failed switch leaves the stored task on its last route.
  EXPECT_EQ(StoredTask().route_id, "d");
}

TEST_F(RouteFailoverTest, SwitchReadsTheStoreAndNeedsADecoder) {
  // Fails before the task's input or the store is read, because no Decrypt was supplied.
  auto no_codec = router_->SwitchTaskToNextRoute(*store_, TaskInputCodec{}, task_, {});
  ASSERT_FALSE(no_codec);
  const AppError* app = FindAppError(no_codec.error());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->status, 400);
  EXPECT_EQ(no_codec.error().Text(), kMsgTaskInputInvalid);

  model::Task garbled = task_;
  // Valid JSON but an array, while a task input has to be an object.
  garbled.input_json = "[1]";
  auto bad = router_->SwitchTaskToNextRoute(*store_, codec_, garbled, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), kMsgTaskInputInvalid);

  // A task that is no longer running keeps its route.
  Exec("UPDATE tasks SET status = 'succeeded' WHERE id = 'task1'");
  // task_ still says "running" in memory, so the refusal can only come from the stored status. No
  // attempts are passed, and the outcome is the same whichever route gets picked.
  auto changed = router_->SwitchTaskToNextRoute(*store_, codec_, task_, {});
  ASSERT_FALSE(changed);
  EXPECT_EQ(task_.route_id, "a");
  EXPECT_EQ(StoredTask().route_id, "a");
}

TEST_F(RouteFailoverTest, RecordedRouteMustStillQualify) {
  // Confirms that the route qualifies before it is disabled, so the later failure can be put down
  // to that one change.
  ASSERT_TRUE(router_->RoutedModelForTaskSelection(*store_, task_));
  Exec("UPDATE logical_model_routes SET enabled = 0 WHERE id = 'a'");
  auto disabled = router_->RoutedModelForTaskSelection(*store_, task_);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().Text(), kMsgTaskRouteInvalid);
}

TEST_F(RouteFailoverTest, ArchivedModelsRetryOnlyOnTheRecordedRoute) {
  boost::json::object input;
  ASSERT_FALSE(task_.logical_model_revision_id.empty());
  // The task's snapshot is complete, so the refusal comes from the model not being archived.
  auto live = router_->ResolveArchivedTaskRoute(*store_, task_, {});
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().Text(), kMsgArchivedModelLive);

  Exec("UPDATE logical_models SET archived_at = '2026-01-01T00:00:00Z' WHERE id = 'm'");
  // A copy, because the retry overwrites the task's fields and the checks further down need the
  // original.
  model::Task retry = task_;
  input["config"] = boost::json::object{{"apiKey", "client-secret"}};
  // Succeeds although the router has no loader, which shows that an archived model is resolved
  // without the catalogue.
  auto ok = router_->PrepareLogicalTaskRetry(*store_, codec_, retry, input);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(retry.route_id, "a");
  EXPECT_EQ(retry.provider, "managed");
  EXPECT_EQ(retry.model, "m-code");

  // The route and channel model rows are untouched, so the lookup gets as far as the channel and
  // reports that specifically.
  Exec("UPDATE model_channels SET enabled = 0 WHERE id = 'sys'");
  auto gone = router_->ResolveArchivedTaskRoute(*store_, task_, {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), kMsgArchivedChannelInvalid);

  model::Task partial = task_;
  // The channel is still disabled here, yet the message is about the snapshot, because
  // completeness is checked before any row is loaded.
  partial.route_id.clear();
  auto incomplete = router_->ResolveArchivedTaskRoute(*store_, partial, {});
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().Text(), kMsgArchivedSnapshotIncomplete);
}

TEST_F(RouteFailoverTest, ASwitchSkipsARouteDisabledSinceAdmission) {
  // Only b and c remain at the top; b is disabled in the store after the
  // task was admitted, so the switch must take c.
  Exec("UPDATE logical_model_routes SET enabled = 0 WHERE id = 'b'");
  model::RouteAttempt tried;
  // Only the route id is set, as that is the one field the exclusion reads.
  tried.route_id = "a";
  std::vector<model::RouteAttempt> run = {tried};
  auto next = router_->SwitchTaskToNextRoute(*store_, codec_, task_, run);
  ASSERT_TRUE(next) << next.error().Text();
  // "d" is also untried and enabled, but its priority of 1 keeps it out while "c" at 10 is
  // available.
  EXPECT_EQ(next->route_id, "c");
  EXPECT_EQ(next->attempt_number, 2);
}

TEST_F(RouteFailoverTest, ALiveModelRetriesThroughTheCatalogue) {
  auto live_router = NewRouter(std::make_shared<RepoCatalogLoader>(repo_), clock_, nullptr);
  model::Task retry = task_;
  // No such revision is stored. The retry still succeeds and replaces it with "m-r", which shows
  // that a live model is routed without regard to the recorded revision.
  retry.logical_model_revision_id = "old-revision";
  boost::json::object input;
  input["config"] = boost::json::object{{"apiKey", "client-secret"}};
  auto ok = live_router->PrepareLogicalTaskRetry(*store_, codec_, retry, input);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(retry.logical_model_revision_id, "m-r");
  EXPECT_NE(retry.route_id, "d");  // the top priority only
  EXPECT_EQ(retry.channel_model_id, "cm-" + retry.route_id);
  EXPECT_EQ(retry.provider, "managed");
  EXPECT_EQ(retry.model, "m-code");
  EXPECT_EQ(retry.input_json.find("client-secret"), std::string::npos) << retry.input_json;

  // Has no logical model id, so the call returns success at once and the task keeps its own model
  // name.
  model::Task direct;
  direct.model = "kept";
  ASSERT_TRUE(live_router->PrepareLogicalTaskRetry(*store_, codec_, direct, input));
  EXPECT_EQ(direct.model, "kept");
}

}  // namespace
}  // namespace zolvex::modelcatalog
