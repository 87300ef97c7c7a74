/*
 * Turns the plug-in storage calls into typed queries and upserts on settings, platform states and
 * user states. Single-row reads pass through Optional, which makes a missing row an empty value,
 * and deletes pass through Done, which drops the row count. Saves fill in missing timestamps and
 * then upsert with a fixed list of columns that may change. The private helpers use whichever
 * Repository they are given, so with a transaction's repository their writes join that
 * transaction.
 */
#include "store/repository/catalogue/plugin_state_store.h"

#include "base/kernel/text.h"

namespace zolvex::repository {

namespace {

// Only kErrNotFound becomes an empty value. Other errors are passed on, so a failed read is never
// mistaken for an absent row.
template <class T>
Result<std::optional<T>> Optional(Result<T> r) {
  if (r) return std::optional<T>(std::move(*r));
  if (r.error().Is(kErrNotFound)) return std::optional<T>();
  return Fail(r.error());
}

// The number of deleted rows is dropped, so deleting something that is not there counts as
// success.
Status Done(Result<int64_t> r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// Only a zero timestamp is replaced by the current time; one set by the caller is written as
// given. The values are filled into the caller's record.
Status UpsertPlatformState(const Repository& repo, model::PluginPlatformState& state) {
  TimePoint now = repo.Now();
  if (state.created_at == TimePoint{}) state.created_at = now;
  if (state.updated_at == TimePoint{}) state.updated_at = now;
  return sqldb::Upsert(
      repo.conn(), state,
      {.conflict_index = "", .update_columns = {"available", "updated_by", "updated_at"}});
}

// Two separate deletes that are not atomic by themselves: both callers run this inside a
// transaction, so a failure of the second also undoes the first.
Status DeleteStatesOf(const Repository& repo, std::string_view plugin_id) {
  ZX_RETURN_IF_ERROR(Done(
      sqldb::Query<model::UserPluginState>().Where("plugin_id", plugin_id).Delete(repo.conn())));
  return Done(
      sqldb::Query<model::PluginPlatformState>().Where("plugin_id", plugin_id).Delete(repo.conn()));
}

}  // namespace

Result<std::optional<model::SystemSetting>> LookupSystemSetting(const Repository& repo,
                                                                std::string_view key) {
  return Optional(sqldb::Query<model::SystemSetting>().Where("key", key).First(repo.conn()));
}

Status CommitPluginRegistry(const Repository& repo, std::string_view key,
                            std::string_view registry_json,
                            const model::PluginPlatformState* platform_state,
                            std::string_view delete_plugin_id) {
  // The trimmed copy serves only the blank check. The row is stored under the key as given, spaces
  // included, so a lookup must use the same text.
  std::string trimmed = Trim(key);
  if (trimmed.empty()) return Fail(kErrPluginRegistryKeyEmpty);
  TimePoint now = repo.Now();
  // ZX_RETURN_IF_ERROR returns from the lambda, not from the function, which hands the failed
  // status to Transaction.
  return repo.Transaction([&](const Repository& tx) -> Status {
    model::SystemSetting row;
    row.key = std::string(key);
    row.value_json = std::string(registry_json);
    row.created_at = now;
    row.updated_at = now;
    // created_at is not among the updated columns, so replacing the document keeps the time of its
    // first write.
    ZX_RETURN_IF_ERROR(sqldb::Upsert(
        tx.conn(), row,
        {.conflict_index = "", .update_columns = {"value_json", "updated_by", "updated_at"}}));
    // The delete has to come before the upsert: if both concern the same plug-in, the reverse
    // order would erase the state just written.
    if (!delete_plugin_id.empty()) ZX_RETURN_IF_ERROR(DeleteStatesOf(tx, delete_plugin_id));
    if (platform_state) {
      // Works on a copy because the upsert fills in timestamps and the caller's state is const.
      model::PluginPlatformState state = *platform_state;
      ZX_RETURN_IF_ERROR(UpsertPlatformState(tx, state));
    }
    return Ok();
  });
}

Result<std::optional<model::PluginPlatformState>> PluginPlatformState(const Repository& repo,
                                                                      std::string_view plugin_id) {
  return Optional(
      sqldb::Query<model::PluginPlatformState>().Where("plugin_id", plugin_id).First(repo.conn()));
}

Result<std::vector<model::PluginPlatformState>> PluginPlatformStates(const Repository& repo) {
  return sqldb::Query<model::PluginPlatformState>().OrderBy("plugin_id").All(repo.conn());
}

Status SavePluginPlatformState(const Repository& repo, model::PluginPlatformState& state) {
  return UpsertPlatformState(repo, state);
}

// Leaves the users' states of the plug-in in place; DeletePluginStates removes both kinds.
Status DeletePluginPlatformState(const Repository& repo, std::string_view plugin_id) {
  return Done(
      sqldb::Query<model::PluginPlatformState>().Where("plugin_id", plugin_id).Delete(repo.conn()));
}

Status DeletePluginStates(const Repository& repo, std::string_view plugin_id) {
  return repo.Transaction([&](const Repository& tx) { return DeleteStatesOf(tx, plugin_id); });
}

Result<std::optional<model::UserPluginState>> UserPluginState(const Repository& repo,
                                                              std::string_view user_id,
                                                              std::string_view plugin_id) {
  // An empty result means the user has no stored choice, which differs from a row with enabled
  // switched off.
  return Optional(sqldb::Query<model::UserPluginState>()
                      .Where("user_id", user_id)
                      .Where("plugin_id", plugin_id)
                      .First(repo.conn()));
}

Result<std::vector<model::UserPluginState>> UserPluginStates(const Repository& repo,
                                                             std::string_view user_id) {
  return sqldb::Query<model::UserPluginState>()
      .Where("user_id", user_id)
      .OrderBy("plugin_id")
      .All(repo.conn());
}

Status SaveUserPluginState(const Repository& repo, model::UserPluginState& state) {
  TimePoint now = repo.Now();
  if (state.created_at == TimePoint{}) state.created_at = now;
  if (state.updated_at == TimePoint{}) state.updated_at = now;
  // Conflicts are judged on the user and plug-in index, not on the id, so a record with a new id
  // for a known pair updates the existing row.
  return sqldb::Upsert(repo.conn(), state,
                       {.conflict_index = "idx_user_plugin_state_user_plugin",
                        .update_columns = {"enabled", "updated_at"}});
}

Status DeleteUserPluginStates(const Repository& repo, std::string_view plugin_id) {
  return Done(
      sqldb::Query<model::UserPluginState>().Where("plugin_id", plugin_id).Delete(repo.conn()));
}

// Disabled rows are filtered out before grouping. If two users enabled p1 and one user disabled
// p2, the result is p1 with 2 and no entry for p2.
Result<std::map<std::string, int64_t>> EnabledPluginUserCounts(const Repository& repo) {
  std::map<std::string, int64_t> out;
  ZX_RETURN_IF_ERROR(repo.conn().Query(
      "SELECT plugin_id, COUNT(*) FROM user_plugin_states WHERE enabled = 1 GROUP BY plugin_id", {},
      [&](const sqldb::Stmt& st) -> Status {
        out[std::string(st.Text(0))] = st.Int64(1);
        return Ok();
      }));
  return out;
}

}  // namespace zolvex::repository
