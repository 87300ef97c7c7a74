/*
 * Reads and writes configuration rows through the repository's connection, keeping no state
 * between calls. Lookups chain conditions onto a typed query and end it with First, All or Count,
 * while writes pass a record or key conditions to the shared save, insert and delete helpers. The
 * two writers that touch several rows wrap the work in a transaction and do every step through the
 * repository it hands them.
 */
#include "store/repository/catalogue/settings_store.h"

#include "store/model/workspace_records.h"

namespace zolvex::repository {

using sqldb::Eq;
using sqldb::IsNull;
using sqldb::Query;

// The function shares its name with the record type, so the type needs its model:: qualifier in
// this namespace.
Result<model::SystemSetting> SystemSetting(const Repository& repo, std::string_view key) {
  return Query<model::SystemSetting>().Where(Eq("key", key)).First(repo.conn());
}

Status SaveSystemSetting(const Repository& repo, model::SystemSetting& setting) {
  return Save(repo, setting);
}

Status SaveSystemSettings(const Repository& repo, std::vector<model::SystemSetting>& settings) {
  // An empty list runs no save and returns Ok.
  return repo.Transaction([&](const Repository& tx) -> Status {
    for (model::SystemSetting& s : settings) ZX_RETURN_IF_ERROR(Save(tx, s));
    return Ok();
  });
}

Status DeleteSystemSetting(const Repository& repo, std::string_view key) {
  // The default-constructed record supplies only the type; the condition on key picks the row.
  return Delete(repo, model::SystemSetting{}, {Eq("key", key)});
}

Result<std::vector<model::ModelChannel>> SystemChannels(const Repository& repo,
                                                        bool include_disabled) {
  Query<model::ModelChannel> q;
  // The query is a named variable so that the enabled condition can be added to it only when
  // wanted.
  q.Where(IsNull("deleted_at")).Where(Eq("scope", model::kChannelScopeSystem));
  if (!include_disabled) q.Where(Eq("enabled", true));
  return q.OrderBy("sort_order").OrderBy("created_at").OrderBy("id").All(repo.conn());
}

// A deleted, disabled or differently scoped row gives the same not-found result as an unknown id,
// so the caller can't tell these cases apart.
Result<model::ModelChannel> SystemChannel(const Repository& repo, std::string_view id) {
  return Query<model::ModelChannel>()
      .Where(IsNull("deleted_at"))
      .Where(Eq("id", id))
      .Where(Eq("scope", model::kChannelScopeSystem))
      .Where(Eq("enabled", true))
      .First(repo.conn());
}

Result<model::PromptTemplate> ActivePromptTemplate(const Repository& repo,
                                                   std::string_view operation) {
  // Several templates of one operation can be enabled at once if they were stored by other means
  // than SavePromptTemplate. With versions 1 and 2 enabled and 3 disabled, this returns 2.
  return Query<model::PromptTemplate>()
      .Where(Eq("operation", operation))
      .Where(Eq("enabled", true))
      .OrderByDesc("version")
      .First(repo.conn());
}

// Disabled templates count too.
Result<int64_t> PromptTemplateCount(const Repository& repo, std::string_view operation) {
  return Query<model::PromptTemplate>().Where(Eq("operation", operation)).Count(repo.conn());
}

Status SavePromptTemplate(const Repository& repo, model::PromptTemplate& tmpl) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    // A disabled template skips the update, so saving the operation's only enabled template as
    // disabled leaves it with no active one.
    if (tmpl.enabled) {
      // The id condition spares the template's own row, which Save writes next. Rows that are
      // already disabled match as well, so their updated_at moves too.
      auto r = tx.conn().Exec(
          "UPDATE prompt_templates SET enabled = 0, updated_at = ? "
          "WHERE operation = ? AND id <> ?",
          {tx.Now(), tmpl.operation, tmpl.id});
      // Returning the error here skips the save and fails the transaction.
      if (!r) return Fail(r.error());
    }
    return Save(tx, tmpl);
  });
}

Result<std::vector<model::UserPromptCustomization>> UserPromptCustomizations(
    const Repository& repo, std::string_view user_id) {
  return Query<model::UserPromptCustomization>()
      .Where(Eq("user_id", user_id))
      .OrderBy("operation")
      .All(repo.conn());
}

Result<model::UserPromptCustomization> UserPromptCustomization(const Repository& repo,
                                                               std::string_view user_id,
                                                               std::string_view operation) {
  return Query<model::UserPromptCustomization>()
      .Where(Eq("user_id", user_id))
      .Where(Eq("operation", operation))
      .First(repo.conn());
}

Status SaveUserPromptCustomization(const Repository& repo,
                                   model::UserPromptCustomization& customization) {
  return Save(repo, customization);
}

Status DeleteUserPromptCustomization(const Repository& repo, std::string_view user_id,
                                     std::string_view operation) {
  return Delete(repo, model::UserPromptCustomization{},
                {Eq("user_id", user_id), Eq("operation", operation)});
}

Result<model::ArkPrivateAssetBinding> ArkPrivateAssetBinding(const Repository& repo,
                                                             std::string_view resource_id,
                                                             std::string_view project_name) {
  return Query<model::ArkPrivateAssetBinding>()
      .Where(Eq("resource_id", resource_id))
      .Where(Eq("project_name", project_name))
      .First(repo.conn());
}

Result<bool> CreateArkPrivateAssetBinding(const Repository& repo,
                                          model::ArkPrivateAssetBinding& binding) {
  // Only a clash on this pair of columns counts as a lost claim, and SQLite needs a unique index
  // over exactly these columns to accept them as a conflict target.
  return InsertOnConflictDoNothing(repo, binding, "resource_id, project_name");
}

Status SaveArkPrivateAssetBinding(const Repository& repo, model::ArkPrivateAssetBinding& binding) {
  return Save(repo, binding);
}

Result<model::Workspace> Workspace(const Repository& repo, std::string_view id) {
  return Query<model::Workspace>().Where(Eq("id", id)).First(repo.conn());
}

Result<model::Workspace> DefaultWorkspace(const Repository& repo) {
  // Adding a workspace with a later created_at leaves the default unchanged.
  return Query<model::Workspace>().OrderBy("created_at").First(repo.conn());
}

}  // namespace zolvex::repository
