/*
 * Stores skill versions with their files and keeps the skill row and the user's installed version
 * in step with them. The calls that write several tables do so in one transaction, and the first
 * error ends it, so a skill is not left pointing at a half-written package. The lookups return
 * versions, files and skills by various keys. Some start from Live() and see only active skills,
 * the others include retired ones, so check which kind a caller needs before changing a query.
 */
#include "store/repository/catalogue/skill_version_store.h"

namespace zolvex::repository {

namespace {

// Inserts every file row in one statement.
Status InsertFiles(const Repository& repo, std::vector<model::SkillFile>& files) {
  // Without this check the statement would end after VALUES, which is not valid SQL.
  if (files.empty()) return Ok();
  const sqldb::TableDef& t = model::SkillFile::Table();
  TimePoint now = repo.Now();
  std::string row = "(" + Placeholders(t.columns().size()) + ")";
  std::string sql =
      "INSERT INTO " + sqldb::QuoteIdent(t.name()) + " (" + t.select_list() + ") VALUES ";
  std::vector<sqldb::Value> args;
  args.reserve(files.size() * t.columns().size());
  for (size_t i = 0; i < files.size(); ++i) {
    // An unset time is filled in on the caller's record too, and the files of one call share the
    // same moment.
    if (files[i].created_at == TimePoint{}) files[i].created_at = now;
    sql += i ? ", " + row : row;
    // Values are bound by position, so they must follow the column order that select_list() wrote
    // into the statement. Three files of eight columns would give 24 values.
    for (const sqldb::Column& c : t.columns()) args.push_back(c.ops->to_value(c.Field(&files[i])));
  }
  auto r = repo.conn().Exec(sql, args);
  if (!r) return Fail(r.error());
  return Ok();
}

// Marks the version as installed and the skill as added on the user's state row. This is an
// update, so it creates no row for a user without one, and the like and auto-update flags stay as
// they were.
Status InstallForUser(const Repository& repo, std::string_view user_id, std::string_view skill_id,
                      std::string_view version_id) {
  auto r = sqldb::Query<model::UserSkillState>()
               .Where("user_id", user_id)
               .Where("skill_id", skill_id)
               .Set("installed_version_id", version_id)
               .Set("added", true)
               .Set("updated_at", repo.Now())
               .Update(repo.conn());
  if (!r) return Fail(r.error());
  return Ok();
}

// The common start of the queries that must not see retired skills.
sqldb::Query<model::Skill> Live() {
  sqldb::Query<model::Skill> q;
  q.Where("status", model::kSkillStatusActive);
  return q;
}

}  // namespace

Status CreateSkillWithPackage(const Repository& repo, model::Skill& skill,
                              model::SkillVersion& version, std::vector<model::SkillFile>& files,
                              model::UserSkillState* state) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(Create(tx, skill));
    ZX_RETURN_IF_ERROR(Create(tx, version));
    ZX_RETURN_IF_ERROR(InsertFiles(tx, files));
    // The state is optional; null stores the package without one.
    if (state) ZX_RETURN_IF_ERROR(Create(tx, *state));
    return Ok();
  });
}

// The skill is saved as the caller passes it. Nothing is copied from the version, so the caller
// must set the current version and its summary fields on the record beforehand.
Status AddSkillVersion(const Repository& repo, model::Skill& skill, model::SkillVersion& version,
                       std::vector<model::SkillFile>& files) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(Create(tx, version));
    ZX_RETURN_IF_ERROR(InsertFiles(tx, files));
    return Save(tx, skill);
  });
}

Status AddMarketSkillVersion(const Repository& repo, model::Skill& skill,
                             model::SkillVersion& version, std::vector<model::SkillFile>& files) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    // Runs on tx, so the new version and the owner's installation belong to the same outer
    // transaction. Other users' states are not touched.
    ZX_RETURN_IF_ERROR(AddSkillVersion(tx, skill, version, files));
    return InstallForUser(tx, skill.owner_id, skill.id, version.id);
  });
}

// Makes an existing version current again. The package fields come from the stored version, while
// the instruction, name, description and address come from the caller.
Status SwitchSkillVersion(const Repository& repo, std::string_view user_id,
                          std::string_view skill_id, std::string_view version_id,
                          std::string_view instruction, std::string_view name,
                          std::string_view description, std::string_view source_address) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    // Filtering by owner makes a skill of someone else look like a missing one.
    ZX_ASSIGN_OR_RETURN(model::Skill skill, sqldb::Query<model::Skill>()
                                                .Where("id", skill_id)
                                                .Where("owner_id", user_id)
                                                .First(tx.conn()));
    // The version must belong to this skill; otherwise the id of another skill's version would be
    // accepted.
    ZX_ASSIGN_OR_RETURN(model::SkillVersion v, sqldb::Query<model::SkillVersion>()
                                                   .Where("id", version_id)
                                                   .Where("skill_id", skill.id)
                                                   .First(tx.conn()));
    auto r = sqldb::Query<model::Skill>()
                 .Where("id", skill.id)
                 .Set("current_version_id", v.id)
                 .Set("content_hash", v.content_hash)
                 .Set("version_label", v.version_label)
                 .Set("file_count", v.file_count)
                 .Set("total_bytes", v.total_bytes)
                 .Set("source_commit", v.source_commit)
                 .Set("market_signed", v.market_signed)
                 .Set("instruction", instruction)
                 .Set("name", name)
                 .Set("description", description)
                 .Set("source_url", source_address)
                 .Set("markdown_url", source_address)
                 .Set("updated_at", tx.Now())
                 .Update(tx.conn());
    if (!r) return Fail(r.error());
    return InstallForUser(tx, user_id, skill.id, v.id);
  });
}

Result<model::SkillVersion> SkillVersion(const Repository& repo, std::string_view id) {
  return sqldb::Query<model::SkillVersion>().Where("id", id).First(repo.conn());
}

// Newest first.
Result<std::vector<model::SkillVersion>> SkillVersions(const Repository& repo,
                                                       std::string_view skill_id) {
  return sqldb::Query<model::SkillVersion>()
      .Where("skill_id", skill_id)
      .OrderByDesc("created_at")
      .All(repo.conn());
}

// Reads the versions of retired skills as well, since their rows are kept. Versions that share a
// package give one key.
Result<std::set<std::string>> SkillPackageKeys(const Repository& repo) {
  ZX_ASSIGN_OR_RETURN(std::vector<model::SkillVersion> rows,
                      sqldb::Query<model::SkillVersion>().All(repo.conn()));
  std::set<std::string> keys;
  for (const model::SkillVersion& v : rows) keys.insert(v.package_key);
  return keys;
}

Result<std::vector<model::SkillVersion>> SkillVersionsByIDs(const Repository& repo,
                                                            const std::vector<std::string>& ids) {
  // An empty list is answered without a query. Otherwise unknown ids are simply absent, and the
  // rows need not follow the order of the ids.
  if (ids.empty()) return std::vector<model::SkillVersion>{};
  return sqldb::Query<model::SkillVersion>()
      .Where(sqldb::In("id", TextValues(ids)))
      .All(repo.conn());
}

Result<std::vector<model::SkillFile>> SkillFiles(const Repository& repo,
                                                 std::string_view version_id) {
  return sqldb::Query<model::SkillFile>()
      .Where("skill_version_id", version_id)
      .OrderBy("path")
      .All(repo.conn());
}

// Finding none is a normal outcome here, so not-found becomes an empty optional and any other
// error is passed on. A retired copy counts as none.
Result<std::optional<model::Skill>> MarketSkill(const Repository& repo, std::string_view owner_id,
                                                std::string_view market_ref) {
  auto r = Live()
               .Where("owner_id", owner_id)
               .Where("source_type", model::kSkillSourceMarket)
               .Where("source_ref", market_ref)
               .First(repo.conn());
  if (r) return std::optional<model::Skill>(std::move(*r));
  if (r.error().Is(kErrNotFound)) return std::optional<model::Skill>();
  return Fail(r.error());
}

// Picks live skills that have no current version, stored as NULL or as an empty string, and also
// those whose source differs from the given one, even when they have a version.
Result<std::vector<model::Skill>> SkillsForPackageEnsure(const Repository& repo, int source) {
  return Live()
      .Where(sqldb::AnyOf({sqldb::IsNull("current_version_id"), sqldb::Eq("current_version_id", ""),
                           sqldb::Ne("source", source)}))
      .All(repo.conn());
}

// Retired skills are included. NULL needs its own condition because in SQL it matches no IN list,
// not even one with the empty string.
Result<std::vector<model::Skill>> SkillsForDisplayNameEnsure(const Repository& repo, int source) {
  return sqldb::Query<model::Skill>()
      .Where("source", source)
      .Where(sqldb::AnyOf({sqldb::IsNull("source_type"),
                           sqldb::In("source_type", {model::kSkillSourceMarkdown, "zip",
                                                     model::kSkillSourceGithub, ""})}))
      .All(repo.conn());
}

Result<std::vector<model::Skill>> AutoUpdatingGitHubSkills(const Repository& repo) {
  return Live()
      .Where("source_type", model::kSkillSourceGithub)
      .Where("auto_update", true)
      .All(repo.conn());
}

Status SaveSkill(const Repository& repo, model::Skill& skill) { return Save(repo, skill); }

// Matches on type and address alone, so the result can span several owners and include retired
// skills.
Result<std::vector<model::Skill>> SkillsBySource(const Repository& repo,
                                                 std::string_view source_type,
                                                 std::string_view source_url) {
  sqldb::Query<model::Skill> q;
  return q.Where("source_type", source_type).Where("source_url", source_url).All(repo.conn());
}

}  // namespace zolvex::repository
