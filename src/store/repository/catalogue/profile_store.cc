/*
 * Reads and writes agent and style profiles through query builders run on the repository's
 * connection. An agent profile save reads the row, checks the revision and writes inside one
 * transaction. Style profile calls aimed at one existing row start from the same filter on id and
 * owner, and the single-purpose changes turn an untouched table into kErrNotFound.
 */
#include "store/repository/catalogue/profile_store.h"

namespace zolvex::repository {

namespace {

using model::StyleProfile;

// Shared starting point for reads, updates and deletes; dropping the user filter here would open
// every one of them to other users' rows.
sqldb::Query<StyleProfile> OwnedStyle(std::string_view user_id, std::string_view id) {
  sqldb::Query<StyleProfile> q;
  q.Where("id", id).Where("user_id", user_id);
  return q;
}

// Turns a row count into a status: a database error passes through, 0 becomes kErrNotFound,
// anything above is success.
Status AnyChanged(Result<int64_t> r) {
  if (!r) return Fail(r.error());
  if (*r == 0) return Fail(kErrNotFound);
  return Ok();
}

}  // namespace

Result<model::AgentProfile> AgentProfile(const Repository& repo, std::string_view user_id,
                                         std::string_view scope, std::string_view project_id,
                                         std::string_view zadavu_id) {
  return sqldb::Query<model::AgentProfile>()
      .Where("user_id", user_id)
      .Where("scope", scope)
      .Where("project_id", project_id)
      .Where("zadavu_id", zadavu_id)
      .First(repo.conn());
}

Status SaveAgentProfile(const Repository& repo, model::AgentProfile* profile,
                        int64_t expected_revision) {
  if (!profile) return Fail(kErrUnsupportedData);
  // Work happens on a copy that is moved back only after the transaction succeeds, so a failed
  // save leaves the caller's record as it was.
  model::AgentProfile staged = *profile;
  ZX_RETURN_IF_ERROR(repo.Transaction([&](const Repository& tx) -> Status {
    auto stored =
        AgentProfile(tx, staged.user_id, staged.scope, staged.project_id, staged.zadavu_id);
    // Only "not found" may lead on to the create; any other read error ends the save.
    if (!stored && !stored.error().Is(kErrNotFound)) return Fail(stored.error());
    if (!stored) {
      // A caller expecting revision 3 of a row that is gone has lost a race, so the row is not
      // recreated.
      if (expected_revision != 0) return Fail(kErrTaskStateChanged);
      // Stored at revision 1 at least: a row left at 0 could never be saved
      // again, since expected revision 0 always asks for a create.
      if (staged.revision < 1) staged.revision = 1;
      return Create(tx, staged);
    }
    // Expected revision 0 asks for a create, whatever revision the passed
    // record carries; an existing row means another writer came first.
    if (expected_revision == 0 || stored->revision != expected_revision) {
      return Fail(kErrTaskStateChanged);
    }
    // Identity and creation time come from the stored row, whatever the caller passed; with a
    // stored revision of 1 the record leaves here as revision 2.
    staged.id = stored->id;
    staged.revision = stored->revision + 1;
    staged.created_at = stored->created_at;
    if (staged.updated_at == TimePoint{}) staged.updated_at = tx.Now();
    // The revision is matched again in the update itself, so a row changed since the read matches
    // nothing, the count is 0 and the save reports a conflict.
    auto changed = sqldb::Query<model::AgentProfile>()
                       .Where("id", stored->id)
                       .Where("revision", stored->revision)
                       .Set("content", staged.content)
                       .Set("revision", staged.revision)
                       .Set("hash", staged.hash)
                       .Set("updated_at", staged.updated_at)
                       .Update(tx.conn());
    if (!changed) return Fail(changed.error());
    if (*changed != 1) return Fail(kErrTaskStateChanged);
    return Ok();
  }));
  *profile = std::move(staged);
  return Ok();
}

Result<std::vector<StyleProfile>> StyleProfiles(const Repository& repo, std::string_view user_id) {
  return sqldb::Query<StyleProfile>()
      .Where("user_id", user_id)
      .OrderByDesc("favorite")
      .OrderByDesc("updated_at")
      .All(repo.conn());
}

Result<int64_t> StyleProfileCount(const Repository& repo, std::string_view user_id) {
  return sqldb::Query<StyleProfile>().Where("user_id", user_id).Count(repo.conn());
}

Result<StyleProfile> StyleProfileForUser(const Repository& repo, std::string_view user_id,
                                         std::string_view id) {
  return OwnedStyle(user_id, id).First(repo.conn());
}

Status CreateStyleProfile(const Repository& repo, StyleProfile& profile) {
  return Create(repo, profile);
}

// Leaves favorite and last_used_at alone, since those have their own setters. The revision and
// updated_at are written as given, so the caller must advance both; updated_at also decides the
// place in the listing.
Status UpdateStyleProfile(const Repository& repo, const StyleProfile& profile) {
  auto r = OwnedStyle(profile.user_id, profile.id)
               .Set("name", profile.name)
               .Set("description", profile.description)
               .Set("cover_url", profile.cover_url)
               .Set("tags_json", profile.tags_json)
               .Set("profile_json", profile.profile_json)
               .Set("revision", profile.revision)
               .Set("updated_at", profile.updated_at)
               .Update(repo.conn());
  if (!r) return Fail(r.error());
  return Ok();
}

// Stamps updated_at too, which moves the profile to the front of its group in the listing.
Status SetStyleProfileFavorite(const Repository& repo, std::string_view user_id,
                               std::string_view id, bool favorite) {
  return AnyChanged(OwnedStyle(user_id, id)
                        .Set("favorite", favorite)
                        .Set("updated_at", repo.Now())
                        .Update(repo.conn()));
}

// The given time goes to last_used_at only; updated_at takes the repository clock, so a use in the
// past still lifts the profile in the listing.
Status TouchStyleProfile(const Repository& repo, std::string_view user_id, std::string_view id,
                         TimePoint at) {
  return AnyChanged(OwnedStyle(user_id, id)
                        .Set("last_used_at", at)
                        .Set("updated_at", repo.Now())
                        .Update(repo.conn()));
}

Status DeleteStyleProfile(const Repository& repo, std::string_view user_id, std::string_view id) {
  return AnyChanged(OwnedStyle(user_id, id).Delete(repo.conn()));
}

}  // namespace zolvex::repository
