/*
 * Stores and reads project characters: assets of category 'character' with their versions,
 * representations and voice bindings, along with the voice profiles of a user. A character changes
 * by adding a version and then moving the asset's primary_version_id to it, provided the pointer
 * is still the one the caller saw. SaveCharacterVersionCASTx holds that step, and the two calls
 * that use it wrap it in a transaction with the project check before and the revision step after.
 * The joined reads build their column lists from the table definitions.
 */
#include "store/repository/projects/characters.h"

#include <string>

#include "base/kernel/utf8.h"
#include "store/repository/core/store_errors.h"
#include "store/repository/projects/folders.h"
#include "store/repository/projects/guards.h"
#include "store/sqldb/query.h"

namespace zolvex::repository {

namespace {

// Lists a table's columns under an alias, in the order of its definition: alias "a" with columns
// id and title gives a."id", a."title". The alias is needed because joined tables share column
// names, and the order because CharacterCardRowsOf finds its records by column position.
std::string CharacterStoreColumns(const sqldb::TableDef& table, std::string_view alias) {
  std::string columns;
  for (const auto& c : table.columns()) {
    if (!columns.empty()) columns += ", ";
    columns += std::string(alias) + "." + sqldb::QuoteIdent(c.name);
  }
  return columns;
}

// Caps one call of UnboundCharacterTurnaroundTasks. The oldest tasks come first, and a task drops
// out once a fitting representation names it, so later calls get to those beyond the cap.
constexpr int kTurnaroundTaskLimit = 100;

}  // namespace

Result<model::Asset> ProjectCharacterAsset(const Repository& repo, std::string_view user_id,
                                           std::string_view project_id, std::string_view asset_id) {
  // Built on the first call and kept, since the column list does not change while the program
  // runs.
  static const std::string sql =
      "SELECT " + CharacterStoreColumns(model::Asset::Table(), "a") +
      " FROM \"assets\" a JOIN \"project_asset_links\" l ON l.\"asset_id\" = a.\"id\" WHERE "
      "a.\"id\" = ? AND a.\"user_id\" = ? AND a.\"category\" = 'character' AND "
      "l.\"project_id\" = ? LIMIT 1";
  const sqldb::Value args[] = {asset_id, user_id, project_id};
  ZX_ASSIGN_OR_RETURN(std::vector<model::Asset> rows, QueryRecords<model::Asset>(repo, sql, args));
  // One answer for several cases: no such asset, another user's asset, an asset of another
  // category, or one not linked to this project.
  if (rows.empty()) return Fail(kErrNotFound);
  return std::move(rows.front());
}

// Grouped by role, and oldest first within a role. The query knows only the version, so a caller
// that needs the owner checked does so itself.
Result<std::vector<model::AssetRepresentation>> AssetRepresentations(const Repository& repo,
                                                                     std::string_view version_id) {
  return sqldb::Query<model::AssetRepresentation>()
      .Where("asset_version_id", version_id)
      .OrderBy("role")
      .OrderBy("created_at")
      .All(repo.conn());
}

Result<std::unordered_map<std::string, CharacterCardRows>> CharacterCardRowsOf(
    const Repository& repo, std::string_view user_id, std::span<const std::string> version_ids) {
  // A version id that matches no row gets no entry, so callers have to look ids up and be ready
  // for a miss.
  std::unordered_map<std::string, CharacterCardRows> out;
  if (version_ids.empty()) return out;
  // Each version once, joined to its binding, the binding's profile and
  // its representations: one row per representation (one with none), the
  // version's columns repeated on each.
  const auto& versions = model::AssetVersion::Table();
  const auto& bindings = model::CharacterVoiceBinding::Table();
  const auto& profiles = model::VoiceProfile::Table();
  const auto& reps = model::AssetRepresentation::Table();
  // DISTINCT keeps an id listed twice from doubling its representations. SQLite does not reorder a
  // CROSS JOIN, so the id list drives the lookup of versions. The user condition sits in the join
  // of the profiles and not in a WHERE clause: a binding to another user's profile keeps its
  // version and merely has no profile. A version is expected to have at most one binding, as a
  // second would repeat its representations.
  static const std::string sql =
      "SELECT " + CharacterStoreColumns(versions, "v") + ", " +
      CharacterStoreColumns(bindings, "b") + ", " + CharacterStoreColumns(profiles, "p") + ", " +
      CharacterStoreColumns(reps, "r") +
      " FROM (SELECT DISTINCT value AS \"id\" FROM json_each(?)) j CROSS JOIN "
      "\"asset_versions\" v ON v.\"id\" = j.\"id\" LEFT JOIN \"character_voice_bindings\" b ON "
      "b.\"asset_version_id\" = v.\"id\" LEFT JOIN \"voice_profiles\" p ON p.\"id\" = "
      "b.\"voice_profile_id\" AND p.\"user_id\" = ? LEFT JOIN \"asset_representations\" r ON "
      "r.\"asset_version_id\" = v.\"id\" ORDER BY v.\"id\", r.\"role\", r.\"created_at\"";
  // The four records lie side by side in a row, and these are the positions where the later ones
  // begin. With 8 version columns and 6 binding columns, the binding would start at 8 and the
  // profile at 14. The sums must follow the order of the SELECT list above.
  const int binding_at = static_cast<int>(versions.columns().size());
  const int profile_at = binding_at + static_cast<int>(bindings.columns().size());
  const int rep_at = profile_at + static_cast<int>(profiles.columns().size());
  ZX_RETURN_IF_ERROR(repo.conn().Query(
      sql, {JsonTextArray(version_ids), user_id}, [&](const sqldb::Stmt& st) -> Status {
        // Column 0 is the first column of the version table and serves as the map key, so that
        // column has to identify the version.
        auto [at, made] = out.try_emplace(std::string(st.Text(0)));
        CharacterCardRows& rows = at->second;
        // Version, binding and profile repeat on all rows of a version and are read from its first
        // row alone. A version with three representations comes as three rows and ends as one
        // entry with three representations.
        if (made) {
          ZX_RETURN_IF_ERROR(sqldb::Read(st, rows.version));
          // A left join without a match fills its columns with NULL, so the first column of a part
          // tells whether it is there. Reading without this test would make an empty binding out
          // of nothing.
          if (!st.IsNull(binding_at)) {
            ZX_RETURN_IF_ERROR(sqldb::Read(st, rows.binding.emplace(), binding_at));
          }
          if (!st.IsNull(profile_at)) {
            ZX_RETURN_IF_ERROR(sqldb::Read(st, rows.profile.emplace(), profile_at));
          }
        }
        // False on the single row of a version without representations, whose list then stays
        // empty.
        if (!st.IsNull(rep_at)) {
          ZX_RETURN_IF_ERROR(sqldb::Read(st, rows.representations.emplace_back(), rep_at));
        }
        return Ok();
      }));
  return out;
}

// Finds succeeded image tasks whose input mentions the turnaround and whose result has not been
// attached yet. The mention is looked for in the text of input_json, not in a particular field. A
// representation of the task in some other role does not count as attached.
Result<std::vector<model::Task>> UnboundCharacterTurnaroundTasks(const Repository& repo,
                                                                 std::string_view user_id,
                                                                 std::string_view project_id) {
  static const std::string sql =
      "SELECT " + CharacterStoreColumns(model::Task::Table(), "t") +
      " FROM \"tasks\" t WHERE t.\"user_id\" = ? AND t.\"project_id\" = ? AND t.\"status\" = "
      "'succeeded' AND t.\"type\" = 'zadavu_image' AND t.\"input_json\" LIKE "
      "'%character_turnaround%' AND NOT EXISTS (SELECT 1 FROM \"asset_representations\" r WHERE "
      "r.\"task_id\" = t.\"id\" AND r.\"role\" IN ('turnaround_sheet', 'primary')) ORDER BY "
      "t.\"created_at\" LIMIT ?";
  const sqldb::Value args[] = {user_id, project_id, int64_t{kTurnaroundTaskLimit}};
  return QueryRecords<model::Task>(repo, sql, args);
}

// Looks up by version alone; the user comes in when the bound profile is fetched through
// VoiceProfileForUser.
Result<model::CharacterVoiceBinding> CharacterVoiceBinding(const Repository& repo,
                                                           std::string_view version_id) {
  return sqldb::Query<model::CharacterVoiceBinding>()
      .Where("asset_version_id", version_id)
      .First(repo.conn());
}

// No condition on status, so a character can still show a profile that VoiceProfiles no longer
// lists.
Result<model::VoiceProfile> VoiceProfileForUser(const Repository& repo, std::string_view user_id,
                                                std::string_view profile_id) {
  return sqldb::Query<model::VoiceProfile>()
      .Where("id", profile_id)
      .Where("user_id", user_id)
      .First(repo.conn());
}

Result<std::vector<model::VoiceProfile>> VoiceProfiles(const Repository& repo,
                                                       std::string_view user_id) {
  return sqldb::Query<model::VoiceProfile>()
      .Where("user_id", user_id)
      .Where("status", "active")
      .OrderBy("created_at")
      .All(repo.conn());
}

Result<model::VoiceProfile> VoiceProfileBySampleResource(const Repository& repo,
                                                         std::string_view user_id,
                                                         std::string_view resource_id) {
  return sqldb::Query<model::VoiceProfile>()
      .Where("user_id", user_id)
      .Where("sample_resource_id", resource_id)
      .Where("status", "active")
      .First(repo.conn());
}

// Finds the profile whatever its status, unlike the lookup by sample. A caller can thus come upon
// an inactive profile under the same key, which ReactivateVoiceProfile can make active.
Result<model::VoiceProfile> VoiceProfileByKey(const Repository& repo, std::string_view user_id,
                                              std::string_view provider,
                                              std::string_view voice_key) {
  return sqldb::Query<model::VoiceProfile>()
      .Where("user_id", user_id)
      .Where("provider", provider)
      .Where("voice_key", voice_key)
      .First(repo.conn());
}

Status EnsureVoiceProfiles(const Repository& repo, std::span<const model::VoiceProfile> profiles) {
  // Without profiles the statement would end after VALUES, which is not valid SQL.
  if (profiles.empty()) return Ok();
  const sqldb::TableDef& table = model::VoiceProfile::Table();
  // One group of placeholders per profile: with three columns and two profiles the statement ends
  // in (?, ?, ?), (?, ?, ?). The parameters grow with the list, which has to stay within SQLite's
  // limit for one statement.
  const std::string row = "(" + Placeholders(table.columns().size()) + ")";
  std::string sql = "INSERT INTO \"voice_profiles\" (" + table.select_list() + ") VALUES ";
  for (size_t i = 0; i < profiles.size(); ++i) sql += (i > 0 ? ", " : "") + row;
  // A profile already stored under the same user, provider and key stays as it is, with its id and
  // status. Only this conflict is passed over; a clash on another unique column still fails the
  // whole statement.
  sql += " ON CONFLICT (\"user_id\", \"provider\", \"voice_key\") DO NOTHING";
  // The statement is prepared on this session and declared after it, so it is destroyed before the
  // session goes.
  ZX_ASSIGN_OR_RETURN(sqldb::Session session, repo.conn().Acquire());
  ZX_ASSIGN_OR_RETURN(sqldb::Stmt st, session.Prepare(sql));
  const int columns = static_cast<int>(table.columns().size());
  for (size_t i = 0; i < profiles.size(); ++i) {
    // SQLite numbers parameters from 1. With 10 columns the profile at i = 2 binds from 2 * 10 + 1
    // = 21.
    sqldb::BindRecord(st, table, &profiles[i], static_cast<int>(i) * columns + 1);
  }
  return st.Run();
}

// A plain insert: unlike EnsureVoiceProfiles, it fails when the user already has a profile with
// this provider and key.
Status CreateVoiceProfile(const Repository& repo, const model::VoiceProfile& profile) {
  return sqldb::Insert(repo.conn(), profile);
}

// The status is not part of the condition, so a profile that is active already also succeeds and
// gets the new update time. No changed row means the profile is missing or belongs to another
// user.
Status ReactivateVoiceProfile(const Repository& repo, std::string_view user_id,
                              std::string_view profile_id, TimePoint at) {
  ZX_ASSIGN_OR_RETURN(sqldb::ExecResult r,
                      repo.conn().Exec("UPDATE \"voice_profiles\" SET \"status\" = 'active', "
                                       "\"updated_at\" = ? WHERE \"id\" = ? AND \"user_id\" = ?",
                                       {at, profile_id, user_id}));
  if (r.changes != 1) return Fail(kErrNotFound);
  return Ok();
}

Status CreateProjectCharacterActive(const Repository& repo, std::string_view user_id,
                                    std::string_view project_id, const model::Asset& asset,
                                    const model::AssetVersion& version,
                                    const model::ProjectAssetLink& link) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, user_id, project_id));
    // A blank folder id means no folder and is not looked up. Any other has to be found in this
    // project, before the first row is written.
    const std::string_view folder = TrimSpace(link.folder_id);
    if (!folder.empty()) ZX_RETURN_IF_ERROR(ProjectAssetFolder(tx, project_id, folder));
    // The asset goes in first, as the version and the link refer to it.
    ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), asset));
    ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), version));
    ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), link));
    return BumpProjectRevisionTx(tx, project_id, asset.updated_at);
  });
}

// Must run inside the caller's transaction: the new rows are inserted before the pointer is
// compared, so a mismatch has to take them back out. The caller must therefore pass the failure
// on.
Status SaveCharacterVersionCASTx(const Repository& tx, std::string_view expected_primary_version_id,
                                 const model::Asset& asset, const model::AssetVersion& version,
                                 std::span<const model::AssetRepresentation> representations,
                                 const std::optional<model::CharacterVoiceBinding>& binding) {
  ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), version));
  ZX_RETURN_IF_ERROR(InsertBatched(tx, representations));
  if (binding) ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), *binding));
  // Compare-and-set on the primary version. If the caller saw v1 and the asset has moved on to v2,
  // no row matches and changed is 0. The same error covers an asset that is missing or has another
  // owner.
  ZX_ASSIGN_OR_RETURN(
      int64_t changed,
      sqldb::Query<model::Asset>()
          .Where("id", asset.id)
          .Where("user_id", asset.user_id)
          .Where(WhereExpectedPointer("primary_version_id", TrimSpace(expected_primary_version_id)))
          .Set("kind", asset.kind)
          .Set("category", asset.category)
          .Set("status", asset.status)
          .Set("primary_version_id", asset.primary_version_id)
          .Set("title", asset.title)
          .Set("payload_json", asset.payload_json)
          .Set("updated_at", asset.updated_at)
          .Update(tx.conn()));
  if (changed != 1) return Fail(kErrProjectRevisionChanged);
  return Ok();
}

// The project is checked before anything is written, and its revision takes the asset's update
// time.
Status SaveCharacterVersionActive(const Repository& repo, std::string_view user_id,
                                  std::string_view project_id,
                                  std::string_view expected_primary_version_id,
                                  const model::Asset& asset, const model::AssetVersion& version,
                                  std::span<const model::AssetRepresentation> representations,
                                  const std::optional<model::CharacterVoiceBinding>& binding) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, user_id, project_id));
    ZX_RETURN_IF_ERROR(SaveCharacterVersionCASTx(tx, expected_primary_version_id, asset, version,
                                                 representations, binding));
    return BumpProjectRevisionTx(tx, project_id, asset.updated_at);
  });
}

Status ConfirmProjectCharacterCandidateActive(
    const Repository& repo, std::string_view user_id, const model::ProjectAssetCandidate& candidate,
    std::string_view expected_primary_version_id, const model::Asset& asset,
    const model::AssetVersion& version, std::span<const model::AssetRepresentation> representations,
    const std::optional<model::CharacterVoiceBinding>& binding) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, user_id, candidate.project_id));
    ZX_RETURN_IF_ERROR(SaveCharacterVersionCASTx(tx, expected_primary_version_id, asset, version,
                                                 representations, binding));
    // The candidate is settled after the version is saved, and only if it is still pending. If it
    // was decided in the meantime, the failure ends the transaction, so the new version does not
    // stay without its confirmation. The stored status is the one in the record, which the caller
    // sets beforehand.
    ZX_ASSIGN_OR_RETURN(
        sqldb::ExecResult r,
        tx.conn().Exec("UPDATE \"project_asset_candidates\" SET \"status\" = ?, "
                       "\"resolved_asset_id\" = ?, \"updated_at\" = ? WHERE \"id\" = ? AND "
                       "\"project_id\" = ? AND \"status\" = 'pending_confirmation'",
                       {candidate.status, candidate.resolved_asset_id, candidate.updated_at,
                        candidate.id, candidate.project_id}));
    if (r.changes != 1) return Fail(kErrUnsupportedData);
    return BumpProjectRevisionTx(tx, candidate.project_id, candidate.updated_at);
  });
}

}  // namespace zolvex::repository
