/*
 * Stores and loads the routing catalogue through the query builder, with hand-written SQL where a
 * join or an in-place increment is needed. LogicalModelGraphs does the bulk read: it goes from
 * models to active revisions, then routes, then channel models, and joins the results in memory by
 * id. Guarded updates put the expected old state in their conditions and pass the affected row
 * count to Changed, which turns a miss into the caller's error. SaveLogicalModelBundle combines
 * these pieces in one transaction and works on copies until it has succeeded.
 */
#include "store/repository/catalogue/logical_model_store.h"

#include <unordered_set>
#include <utility>

#include "base/kernel/json.h"

namespace zolvex::repository {

namespace {

using model::ChannelModelVariant;
using model::ModelChannel;
using model::RouteAttempt;

// Non-empty values in first-seen order.
std::vector<sqldb::Value> DistinctIDs(const std::vector<std::string>& ids) {
  // The set spots repeats while the vector keeps the order: "a", "", "b", "a" gives "a", "b".
  // Callers test the result for emptiness before querying where the input may hold nothing usable.
  std::unordered_set<std::string> seen;
  std::vector<sqldb::Value> out;
  for (const std::string& id : ids) {
    if (id.empty() || !seen.insert(id).second) continue;
    out.emplace_back(id);
  }
  return out;
}

// Callers may add further conditions after the ordering, as LogicalModels does with the enabled
// flag.
sqldb::Query<model::LogicalModel> LiveModels() {
  sqldb::Query<model::LogicalModel> q;
  q.Where(sqldb::IsNull("archived_at")).OrderBy("sort_order").OrderBy("created_at");
  return q;
}

// A route with weight 0 is left out just like a disabled one. Grouping code relies on this order,
// so routes of equal priority run from oldest to newest.
sqldb::Query<model::LogicalModelRoute> RoutesInOrder(bool include_disabled) {
  sqldb::Query<model::LogicalModelRoute> q;
  if (!include_disabled) q.Where(sqldb::Eq("enabled", true)).Where(sqldb::Gt("weight", 0));
  q.OrderByDesc("priority").OrderBy("created_at");
  return q;
}

// Exactly one affected row counts as success. Zero rows, meaning the id or the guard did not
// match, yields the error in none; a database error is passed on unchanged.
Status Changed(Result<int64_t> r, const Error& none) {
  if (!r) return Fail(r.error());
  if (*r != 1) return Fail(none);
  return Ok();
}

}  // namespace

// ---- Reads

Result<std::vector<model::LogicalModel>> LogicalModels(const Repository& repo,
                                                       bool include_disabled) {
  auto q = LiveModels();
  if (!include_disabled) q.Where(sqldb::Eq("enabled", true));
  return q.All(repo.conn());
}

Result<model::LogicalModel> LogicalModel(const Repository& repo, std::string_view id) {
  return sqldb::Query<model::LogicalModel>().Where("id", id).First(repo.conn());
}

Result<std::vector<model::LogicalModel>> LogicalModelsBySourceChannelModelID(
    const Repository& repo, std::string_view channel_model_id) {
  return LiveModels().Where("source_channel_model_id", channel_model_id).All(repo.conn());
}

// Written by hand because it joins and groups. The inner join drops models with no active revision
// or with a revision that has no routes.
Result<std::vector<model::LogicalModel>> LogicalModelsByOnlyActiveChannelModelID(
    const Repository& repo, std::string_view channel_model_id) {
  const sqldb::TableDef& t = model::LogicalModel::Table();
  std::string sql = "SELECT ";
  for (size_t i = 0; i < t.columns().size(); ++i) {
    if (i) sql += ", ";
    // Both tables have columns such as id and created_at, so each name needs the m. prefix to be
    // unambiguous.
    sql += "m." + sqldb::QuoteIdent(t.columns()[i].name);
  }
  // The channel model is tested in HAVING, after the count. In WHERE it would remove the other
  // routes first, and a model with routes to A and B would pass as having one. With a count of 1,
  // MAX is simply that route's value. Disabled routes are counted too.
  sql +=
      " FROM logical_models m JOIN logical_model_routes r"
      " ON r.logical_model_revision_id = m.active_revision_id"
      " WHERE m.archived_at IS NULL"
      " GROUP BY m.id HAVING COUNT(r.id) = 1 AND MAX(r.channel_model_id) = ?"
      " ORDER BY m.sort_order, m.created_at";
  sqldb::Value arg(channel_model_id);
  return QueryRecords<model::LogicalModel>(repo, sql, std::span<const sqldb::Value>(&arg, 1));
}

Result<model::LogicalModelRevision> LogicalModelRevision(const Repository& repo,
                                                         std::string_view id) {
  return sqldb::Query<model::LogicalModelRevision>().Where("id", id).First(repo.conn());
}

Result<std::vector<model::LogicalModelRevision>> LogicalModelRevisions(
    const Repository& repo, std::string_view logical_model_id) {
  return sqldb::Query<model::LogicalModelRevision>()
      .Where("logical_model_id", logical_model_id)
      .OrderByDesc("version")
      .All(repo.conn());
}

Result<std::vector<model::LogicalModelRoute>> LogicalModelRoutes(const Repository& repo,
                                                                 std::string_view revision_id,
                                                                 bool include_disabled) {
  return RoutesInOrder(include_disabled)
      .Where("logical_model_revision_id", revision_id)
      .All(repo.conn());
}

Result<model::LogicalModelRoute> LogicalModelRoute(const Repository& repo, std::string_view id) {
  return sqldb::Query<model::LogicalModelRoute>().Where("id", id).First(repo.conn());
}

// Runs one query for the models and one for their variants, then joins them by id. Variants come
// out by creation and id here, not by selector key as in PopulateChannelModelVariants. Ids without
// a live row are left out, so the result can be shorter than the input.
Result<std::vector<model::ChannelModel>> ChannelModelsByIDs(const Repository& repo,
                                                            const std::vector<std::string>& ids) {
  std::vector<sqldb::Value> wanted = DistinctIDs(ids);
  if (wanted.empty()) return std::vector<model::ChannelModel>{};
  ZX_ASSIGN_OR_RETURN(auto models, sqldb::Query<model::ChannelModel>()
                                       .Where(sqldb::In("id", wanted))
                                       .Where(sqldb::IsNull("deleted_at"))
                                       .All(repo.conn()));
  if (models.empty()) return models;
  std::vector<sqldb::Value> found;
  found.reserve(models.size());
  for (const auto& m : models) found.emplace_back(m.id);
  ZX_ASSIGN_OR_RETURN(auto variants, sqldb::Query<ChannelModelVariant>()
                                         .Where(sqldb::In("channel_model_id", std::move(found)))
                                         .Where(sqldb::IsNull("deleted_at"))
                                         .OrderBy("created_at")
                                         .OrderBy("id")
                                         .All(repo.conn()));
  // Maps an id to a position in models; the vector must not be reordered or resized before the
  // variants are attached.
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < models.size(); ++i) {
    index.emplace(models[i].id, i);
    // Config text that does not parse as an object leaves the field as loaded and raises no error.
    if (auto cfg = ParseJsonObject(models[i].capability_config_json)) {
      models[i].capability_config = std::move(*cfg);
    }
  }
  for (auto& v : variants) {
    auto it = index.find(v.channel_model_id);
    if (it == index.end()) continue;
    v.selector = model::DecodeSKUSelector(v.selector_json);
    models[it->second].variants.push_back(std::move(v));
  }
  return models;
}

// An empty id is dropped by DistinctIDs, so it ends in kErrNotFound without a query.
Result<model::ChannelModel> ChannelModel(const Repository& repo, std::string_view id) {
  ZX_ASSIGN_OR_RETURN(auto models, ChannelModelsByIDs(repo, {std::string(id)}));
  if (models.empty()) return Fail(kErrNotFound);
  return std::move(models.front());
}

// An id that belongs to a channel of another scope, or to a deleted one, is silently missing from
// the result, which has no set order.
Result<std::vector<ModelChannel>> SystemChannelsByIDs(const Repository& repo,
                                                      const std::vector<std::string>& ids,
                                                      bool include_disabled) {
  std::vector<sqldb::Value> wanted = DistinctIDs(ids);
  if (wanted.empty()) return std::vector<ModelChannel>{};
  sqldb::Query<ModelChannel> q;
  q.Where(sqldb::In("id", std::move(wanted)))
      .Where("scope", "system")
      .Where(sqldb::IsNull("deleted_at"));
  if (!include_disabled) q.Where(sqldb::Eq("enabled", true));
  return q.All(repo.conn());
}

// The enabled check on the model has to be made here, because LogicalModelGraphs applies
// include_disabled to routes alone. The archived state is not checked, so an archived model still
// gets its graph.
Result<LogicalModelGraph> LogicalModelGraphOf(const Repository& repo, std::string_view id,
                                              bool include_disabled) {
  ZX_ASSIGN_OR_RETURN(model::LogicalModel m, LogicalModel(repo, id));
  if (!include_disabled && !m.enabled) return Fail(kErrNotFound);
  // The id is copied first because m is moved into the call below and the key is needed again for
  // the lookup.
  std::string key = m.id;
  ZX_ASSIGN_OR_RETURN(auto graphs, LogicalModelGraphs(repo, {std::move(m)}, include_disabled));
  auto it = graphs.find(key);
  if (it == graphs.end()) return Fail(kErrNotFound);
  return std::move(it->second);
}

// Each stage collects the ids for the next and returns early when there are none. A model keeps
// its entry even if its revision, routes or channel models are not found; those parts just stay
// empty.
Result<std::unordered_map<std::string, LogicalModelGraph>> LogicalModelGraphs(
    const Repository& repo, const std::vector<model::LogicalModel>& models, bool include_disabled) {
  std::unordered_map<std::string, LogicalModelGraph> graphs;
  if (models.empty()) return graphs;
  graphs.reserve(models.size());
  std::vector<std::string> revision_ids;
  for (const auto& m : models) {
    LogicalModelGraph g;
    g.model = m;
    graphs[m.id] = std::move(g);
    if (!m.active_revision_id.empty()) revision_ids.push_back(m.active_revision_id);
  }
  if (revision_ids.empty()) return graphs;

  ZX_ASSIGN_OR_RETURN(auto revisions, sqldb::Query<model::LogicalModelRevision>()
                                          .Where(sqldb::In("id", DistinctIDs(revision_ids)))
                                          .All(repo.conn()));
  // These pointers, like the route and channel model pointers below, refer to elements of local
  // vectors, which must not change while the maps are in use. What goes into a graph is copied.
  std::unordered_map<std::string, const model::LogicalModelRevision*> by_id;
  for (const auto& r : revisions) by_id.emplace(r.id, &r);
  std::vector<std::string> found;
  for (auto& [id, g] : graphs) {
    auto it = by_id.find(g.model.active_revision_id);
    // A model without an active revision id, or whose revision row is not found, ends up here and
    // keeps an empty revision.
    if (it == by_id.end()) continue;
    g.revision = *it->second;
    found.push_back(it->second->id);
  }
  if (found.empty()) return graphs;

  // One query covers the routes of all revisions found. Its order is global, but appending row by
  // row keeps the routes of each revision in route order.
  ZX_ASSIGN_OR_RETURN(auto routes,
                      RoutesInOrder(include_disabled)
                          .Where(sqldb::In("logical_model_revision_id", DistinctIDs(found)))
                          .All(repo.conn()));
  std::unordered_map<std::string, std::vector<const model::LogicalModelRoute*>> groups;
  std::vector<std::string> channel_model_ids;
  for (const auto& r : routes) {
    groups[r.logical_model_revision_id].push_back(&r);
    channel_model_ids.push_back(r.channel_model_id);
  }
  ZX_ASSIGN_OR_RETURN(auto channel_models, ChannelModelsByIDs(repo, channel_model_ids));
  std::unordered_map<std::string, const model::ChannelModel*> cm_by_id;
  for (const auto& cm : channel_models) cm_by_id.emplace(cm.id, &cm);

  for (auto& [id, g] : graphs) {
    if (!g.revision) continue;
    auto group = groups.find(g.revision->id);
    if (group == groups.end()) continue;
    // Tracks the channel models already added to this graph. Routes to A, B and A again give three
    // routes but the channel models A, B, in the order of first use.
    std::unordered_set<std::string> listed;
    for (const model::LogicalModelRoute* r : group->second) {
      g.routes.push_back(*r);
      auto cm = cm_by_id.find(r->channel_model_id);
      // A route whose channel model is deleted or absent stays in routes with no matching entry in
      // channel_models, so readers must allow for a failed lookup.
      if (cm != cm_by_id.end() && listed.insert(cm->first).second) {
        g.channel_models.push_back(*cm->second);
      }
    }
  }
  return graphs;
}

// The run outranks the attempt number: attempt 1 of run 2 is later than attempt 3 of run 1.
Result<RouteAttempt> LatestRouteAttempt(const Repository& repo, std::string_view task_id) {
  return sqldb::Query<RouteAttempt>()
      .Where("task_id", task_id)
      .OrderByDesc("route_run")
      .OrderByDesc("attempt_number")
      .First(repo.conn());
}

Result<std::vector<RouteAttempt>> RouteAttempts(const Repository& repo, std::string_view task_id,
                                                int route_run) {
  return sqldb::Query<RouteAttempt>()
      .Where("task_id", task_id)
      .Where("route_run", route_run)
      .OrderBy("attempt_number")
      .All(repo.conn());
}

// ---- Writes

Status CreateLogicalModel(const Repository& repo, model::LogicalModel& m) {
  return Create(repo, m);
}
Status SaveLogicalModel(const Repository& repo, model::LogicalModel& m) { return Save(repo, m); }
Status CreateLogicalModelRevision(const Repository& repo, model::LogicalModelRevision& r) {
  return Create(repo, r);
}
Status SaveLogicalModelRevision(const Repository& repo, model::LogicalModelRevision& r) {
  return Save(repo, r);
}
Status CreateLogicalModelRoute(const Repository& repo, model::LogicalModelRoute& r) {
  return Create(repo, r);
}
Status SaveLogicalModelRoute(const Repository& repo, model::LogicalModelRoute& r) {
  return Save(repo, r);
}
Status CreateRouteAttempt(const Repository& repo, RouteAttempt& a) { return Create(repo, a); }
Status SaveRouteAttempt(const Repository& repo, RouteAttempt& a) { return Save(repo, a); }

// The condition on dispatch_state is the guard. The update itself moves the state away from not
// sent, so of two callers with the same attempt the second matches no row and gets the error.
Status MarkRouteAttemptDispatching(const Repository& repo, std::string_view attempt_id) {
  return Changed(sqldb::Query<RouteAttempt>()
                     .Where("id", attempt_id)
                     .Where("dispatch_state", model::kDispatchNotSent)
                     .Set("status", model::kRouteAttemptDispatching)
                     .Set("dispatch_state", model::kDispatchSubmissionUnknown)
                     .Update(repo.conn()),
                 kErrCreationStateChanged);
}

// The guard is the running status together with the expected route. If two callers both try to
// leave route A, the first moves the task to B and the second no longer finds it on A. Route,
// channel model and input change in one statement, so a reader never sees the new route with the
// old input.
Status SwitchTaskLogicalRoute(const Repository& repo, std::string_view task_id,
                              std::string_view current_route_id, std::string_view next_route_id,
                              std::string_view input_json, std::string_view channel_model_id) {
  TimePoint now = repo.Now();
  return repo.Transaction([&](const Repository& tx) -> Status {
    return Changed(sqldb::Query<model::Task>()
                       .Where("id", task_id)
                       .Where("status", "running")
                       .Where("route_id", current_route_id)
                       .Set("route_id", next_route_id)
                       .Set("channel_model_id", channel_model_id)
                       .Set("input_json", input_json)
                       .Set("updated_at", now)
                       .Update(tx.conn()),
                   kErrTaskStateChanged);
  });
}

Status SaveLogicalModelBundle(const Repository& repo, model::LogicalModel& m,
                              model::LogicalModelRevision& revision,
                              std::vector<model::LogicalModelRoute>& routes, bool is_new) {
  // The transaction works on copies, because its steps fill in ids, versions and links as they go.
  // An error then leaves the caller's three arguments untouched.
  model::LogicalModel staged = m;
  model::LogicalModelRevision staged_revision = revision;
  std::vector<model::LogicalModelRoute> staged_routes = routes;
  ZX_RETURN_IF_ERROR(repo.Transaction([&](const Repository& tx) -> Status {
    if (is_new) {
      ZX_RETURN_IF_ERROR(Create(tx, staged));
    } else {
      // The revision columns are left out of this list on purpose: the sequence is raised in SQL
      // below, and the active revision is set once its row exists. An id with no row ends in
      // kErrNotFound.
      ZX_RETURN_IF_ERROR(
          Changed(sqldb::UpdateColumns(
                      tx.conn(), staged,
                      {"code", "name", "icon", "description", "capability", "enabled", "sort_order",
                       "source_channel_model_id", "legacy_model_ids_json", "updated_at"}),
                  kErrNotFound));
    }
    // The increment is made on the stored value, not on the caller's copy, which may be out of
    // date. With 4 stored and 2 in m, the new revision gets version 5.
    auto bumped = tx.conn().Exec(
        "UPDATE logical_models SET revision_sequence = revision_sequence + 1 WHERE id = ?",
        {staged.id});
    if (!bumped) return Fail(bumped.error());
    if (bumped->changes != 1) return Fail(kErrNotFound);
    // Reads the number back inside the same transaction, so it is the value this call has just
    // written.
    ZX_ASSIGN_OR_RETURN(
        auto seq, tx.conn().QueryValue("SELECT revision_sequence FROM logical_models WHERE id = ?",
                                       {staged.id}));
    if (!seq) return Fail(kErrNotFound);
    staged_revision.version = static_cast<int>(seq->AsInt());
    ZX_RETURN_IF_ERROR(Create(tx, staged_revision));
    for (auto& route : staged_routes) {
      // Any revision id the caller had set on a route is overwritten, so the routes belong to the
      // revision inserted above.
      route.logical_model_revision_id = staged_revision.id;
      ZX_RETURN_IF_ERROR(Create(tx, route));
    }
    // Activation comes last, when the revision and its routes are already inserted, so the model
    // never points at a revision without a row.
    staged.active_revision_id = staged_revision.id;
    // Brings the copy in line with the increment made in SQL; the column is not written again
    // below.
    staged.revision_sequence = staged_revision.version;
    return Changed(sqldb::UpdateColumns(tx.conn(), staged, {"active_revision_id", "updated_at"}),
                   kErrNotFound);
  }));
  // Reached only after the transaction has succeeded.
  m = std::move(staged);
  revision = std::move(staged_revision);
  routes = std::move(staged_routes);
  return Ok();
}

// The row is kept, so LogicalModelRoute still finds it and LogicalModelsByOnlyActiveChannelModelID
// still counts it; reads limited to eligible routes skip it. The affected row count is ignored,
// which is why an unknown id also returns Ok.
Status DeleteLogicalModelRoute(const Repository& repo, std::string_view id) {
  auto r = sqldb::Query<model::LogicalModelRoute>()
               .Where("id", id)
               .Set("enabled", false)
               .Set("weight", 0)
               .Set("updated_at", repo.Now())
               .Update(repo.conn());
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace zolvex::repository
