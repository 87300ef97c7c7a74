/*
 * Declares the database tables of the catalogue, skill, plug-in and agent memory records, tying
 * each record member to a column name and a JSON key. Each Table() builds its definition on the
 * first call and returns the same object afterwards. AppendCatalogueTables collects the addresses
 * of these definitions for the list of registered tables. Links between records are plain columns,
 * mostly indexed, and no foreign key is declared here, so code that deletes or replaces a row must
 * look after the rows that name it.
 */
#include "model/catalogue_records.h"

namespace zolvex::model {

using sqldb::Col;
using sqldb::Define;
using sqldb::Index;
using sqldb::kNoJson;
using sqldb::TableDef;

// The function-local static is initialised once even when several threads call at the same time,
// and it lives until the program exits. Its address therefore stays valid for the pointer list
// built at the end; returning a copy or a temporary would break that.
const TableDef& LogicalModel::Table() {
  using R = LogicalModel;
  // In each Col the first text is the column name and the second the JSON key, with kNoJson for a
  // column kept out of JSON. The unique index on code covers only rows whose archived_at is NULL.
  // An archived row with code "a" thus leaves "a" free for a new model, while a second unarchived
  // "a" is refused. Clearing archived_at on an old row can fail for the same reason. The NOT NULL
  // default gives revision_sequence the value 0 when an insert leaves it out.
  static const TableDef t = Define<R>(
      "logical_models",
      {
          Col<&R::id>("id", "id").PrimaryKey(),
          Col<&R::code>("code", "code"),
          Col<&R::name>("name", "name"),
          Col<&R::icon>("icon", "icon"),
          Col<&R::description>("description", "description"),
          Col<&R::capability>("capability", "capability").Index(),
          Col<&R::enabled>("enabled", "enabled").Index(),
          Col<&R::sort_order>("sort_order", "sortOrder").Index(),
          Col<&R::revision_sequence>("revision_sequence", kNoJson).NotNull().Default("0"),
          Col<&R::active_revision_id>("active_revision_id", "activeRevisionId").Index(),
          Col<&R::source_channel_model_id>("source_channel_model_id", "sourceChannelModelId")
              .Index()
              .OmitEmpty(),
          Col<&R::legacy_model_ids_json>("legacy_model_ids_json", kNoJson),
          Col<&R::archived_at>("archived_at", kNoJson).Index(),
          Col<&R::created_at>("created_at", "createdAt"),
          Col<&R::updated_at>("updated_at", "updatedAt"),
      },
      {
          Index("idx_logical_models_code", {"code"}).Unique().Where("archived_at IS NULL"),
      });
  return t;
}

// The table has created_at but no updated_at, so a change made to a stored row leaves no timestamp
// behind.
const TableDef& LogicalModelRevision::Table() {
  using R = LogicalModelRevision;
  // Version numbers are unique within one logical_model_id, not across the table: models A and B
  // may each have a version 1, but a second version 1 for A is refused. Two writers that pick the
  // same next number cannot both succeed, so the loser must be ready for a constraint error. Both
  // _json columns stay out of the record's JSON.
  static const TableDef t =
      Define<R>("logical_model_revisions",
                {
                    Col<&R::id>("id", "id").PrimaryKey(),
                    Col<&R::logical_model_id>("logical_model_id", "logicalModelId").Index(),
                    Col<&R::version>("version", "version"),
                    Col<&R::capability_spec_json>("capability_spec_json", kNoJson),
                    Col<&R::default_options_json>("default_options_json", kNoJson),
                    Col<&R::created_by>("created_by", "createdBy").Index(),
                    Col<&R::created_at>("created_at", "createdAt"),
                },
                {
                    Index("idx_logical_revision_version", {"logical_model_id", "version"}).Unique(),
                });
  return t;
}

// Each row joins one model revision to one channel model, and carries its own enabled, priority
// and weight values.
const TableDef& LogicalModelRoute::Table() {
  using R = LogicalModelRoute;
  // A channel model can appear once in a given revision and again in another one. The enabled
  // column is not part of the unique index, so a disabled route still occupies its pair: to bring
  // it back, update that row, since inserting a second one fails.
  static const TableDef t = Define<R>(
      "logical_model_routes",
      {
          Col<&R::id>("id", "id").PrimaryKey(),
          Col<&R::logical_model_revision_id>("logical_model_revision_id", "logicalModelRevisionId")
              .Index(),
          Col<&R::channel_model_id>("channel_model_id", "channelModelId").Index(),
          Col<&R::enabled>("enabled", "enabled").Index(),
          Col<&R::priority>("priority", "priority").Index(),
          Col<&R::weight>("weight", "weight"),
          Col<&R::created_at>("created_at", "createdAt"),
          Col<&R::updated_at>("updated_at", "updatedAt"),
      },
      {
          Index("idx_logical_route_member", {"logical_model_revision_id", "channel_model_id"})
              .Unique(),
      });
  return t;
}

// Unlike the other tables in this group, this one has neither created_at nor updated_at;
// started_at and completed_at are its only times.
const TableDef& RouteAttempt::Table() {
  using R = RouteAttempt;
  // The unique index spans three columns, so attempt numbers may start again in each run. For one
  // task, run 1 can hold attempts 1 and 2 and run 2 can hold attempt 1 again, but a second row for
  // run 1, attempt 2 is refused. A writer must therefore settle route_run and attempt_number
  // before it inserts.
  static const TableDef t = Define<R>(
      "route_attempts",
      {
          Col<&R::id>("id", "id").PrimaryKey(),
          Col<&R::task_id>("task_id", "taskId").Index(),
          Col<&R::route_run>("route_run", "routeRun").Index(),
          Col<&R::attempt_number>("attempt_number", "attemptNumber"),
          Col<&R::logical_model_id>("logical_model_id", "logicalModelId").Index(),
          Col<&R::logical_model_revision_id>("logical_model_revision_id", "logicalModelRevisionId")
              .Index(),
          Col<&R::route_id>("route_id", "routeId").Index(),
          Col<&R::channel_model_id>("channel_model_id", "channelModelId").Index(),
          Col<&R::channel_id>("channel_id", "channelId").Index(),
          Col<&R::status>("status", "status").Index(),
          Col<&R::dispatch_state>("dispatch_state", "dispatchState").Index(),
          Col<&R::provider_request_id>("provider_request_id", "providerRequestId").Index(),
          Col<&R::failure_code>("failure_code", "failureCode"),
          Col<&R::failure_message>("failure_message", "failureMessage"),
          Col<&R::started_at>("started_at", "startedAt"),
          Col<&R::completed_at>("completed_at", "completedAt"),
      },
      {
          Index("idx_route_attempt_run_number", {"task_id", "route_run", "attempt_number"})
              .Unique(),
      });
  return t;
}

// The columns version_label, content_hash, file_count, total_bytes and source_commit also exist in
// skill_versions. Nothing in the two definitions ties the values together, so code that changes
// current_version_id has to keep these in step itself.
const TableDef& Skill::Table() {
  using R = Skill;
  // There is no index list here, and the primary key is the only uniqueness rule: the table
  // accepts two skills with the same name, owner or content_hash. Code that needs one of these to
  // be unique must check for itself. showcase_media_json is the one column held back from JSON;
  // extra_info is written out.
  static const TableDef t = Define<R>(
      "skills", {
                    Col<&R::id>("id", "id").PrimaryKey(),
                    Col<&R::owner_id>("owner_id", "ownerId").Index(),
                    Col<&R::author_name>("author_name", "authorName").Index(),
                    Col<&R::author_avatar_url>("author_avatar_url", "authorAvatarUrl"),
                    Col<&R::name>("name", "name").Index(),
                    Col<&R::description>("description", "description"),
                    Col<&R::instruction>("instruction", "instruction"),
                    Col<&R::current_version_id>("current_version_id", "currentVersionId").Index(),
                    Col<&R::version_label>("version_label", "versionLabel"),
                    Col<&R::content_hash>("content_hash", "contentHash").Index(),
                    Col<&R::file_count>("file_count", "fileCount"),
                    Col<&R::total_bytes>("total_bytes", "totalBytes"),
                    Col<&R::source_type>("source_type", "sourceType").Index(),
                    Col<&R::source_url>("source_url", "sourceUrl"),
                    Col<&R::source_ref>("source_ref", "sourceRef"),
                    Col<&R::source_subdir>("source_subdir", "sourceSubdir"),
                    Col<&R::source_commit>("source_commit", "sourceCommit"),
                    Col<&R::sync_status>("sync_status", "syncStatus").Index(),
                    Col<&R::sync_error>("sync_error", "syncError"),
                    Col<&R::auto_update>("auto_update", "autoUpdate").Index(),
                    Col<&R::last_checked_at>("last_checked_at", "lastCheckedAt"),
                    Col<&R::last_synced_at>("last_synced_at", "lastSyncedAt"),
                    Col<&R::status>("status", "status").Index(),
                    Col<&R::source>("source", "source").Index(),
                    Col<&R::tag>("tag", "tag").Index(),
                    Col<&R::sort_weight>("sort_weight", "sortWeight").Index(),
                    Col<&R::is_private>("is_private", "isPrivate").Index(),
                    Col<&R::markdown_url>("markdown_url", "markdownUrl"),
                    Col<&R::showcase_media_json>("showcase_media_json", kNoJson),
                    Col<&R::extra_info>("extra_info", "extraInfo"),
                    Col<&R::initial_like_count>("initial_like_count", "initialLikeCount"),
                    Col<&R::initial_added_count>("initial_added_count", "initialAddedCount"),
                    Col<&R::created_at>("created_at", "createdAt").Index(),
                    Col<&R::updated_at>("updated_at", "updatedAt").Index(),
                });
  return t;
}

// Many versions can share a skill_id. The skill's current_version_id column, and not a flag in
// this table, is what can single one of them out.
const TableDef& SkillVersion::Table() {
  using R = SkillVersion;
  // Neither version_label nor content_hash is unique within a skill, so storing the same package
  // twice gives two rows unless the caller looks first. The index on content_hash makes that
  // lookup cheap.
  static const TableDef t =
      Define<R>("skill_versions", {
                                      Col<&R::id>("id", "id").PrimaryKey(),
                                      Col<&R::skill_id>("skill_id", "skillId").Index(),
                                      Col<&R::version_label>("version_label", "versionLabel"),
                                      Col<&R::content_hash>("content_hash", "contentHash").Index(),
                                      Col<&R::entry_path>("entry_path", "entryPath"),
                                      Col<&R::package_key>("package_key", "packageKey"),
                                      Col<&R::file_count>("file_count", "fileCount"),
                                      Col<&R::total_bytes>("total_bytes", "totalBytes"),
                                      Col<&R::source_commit>("source_commit", "sourceCommit"),
                                      Col<&R::market_release_json>("market_release_json", kNoJson),
                                      Col<&R::created_at>("created_at", "createdAt").Index(),
                                  });
  return t;
}

// Rows belong to a skill version and not directly to a skill, so finding a skill's files goes
// through skill_versions.
const TableDef& SkillFile::Table() {
  using R = SkillFile;
  // A path may occur once in each version: "a.md" can exist in versions 1 and 2, but not twice in
  // version 1. The comparison is on the stored text, so two spellings of one path, such as "a.md"
  // and "./a.md", count as different and must be normalised before the insert if they are to
  // clash.
  static const TableDef t =
      Define<R>("skill_files",
                {
                    Col<&R::id>("id", "id").PrimaryKey(),
                    Col<&R::skill_version_id>("skill_version_id", "skillVersionId").Index(),
                    Col<&R::path>("path", "path"),
                    Col<&R::kind>("kind", "kind").Index(),
                    Col<&R::mime_type>("mime_type", "mimeType"),
                    Col<&R::size>("size", "size"),
                    Col<&R::sha256>("sha256", "sha256"),
                    Col<&R::created_at>("created_at", "createdAt"),
                },
                {
                    Index("idx_skill_version_file_path", {"skill_version_id", "path"}).Unique(),
                });
  return t;
}

// One row holds everything recorded for a user and a skill together, so added and liked are two
// flags on the same row and not separate records.
const TableDef& UserSkillState::Table() {
  using R = UserSkillState;
  // The unique pair means that a first like and a first add arriving together compete for one row;
  // the later insert fails and has to become an update. The pair index leads with user_id and does
  // not help a search by skill alone, which is what the single index on skill_id serves.
  static const TableDef t = Define<R>(
      "user_skill_states",
      {
          Col<&R::id>("id", "id").PrimaryKey(),
          Col<&R::user_id>("user_id", "userId").Index(),
          Col<&R::skill_id>("skill_id", "skillId").Index(),
          Col<&R::installed_version_id>("installed_version_id", "installedVersionId").Index(),
          Col<&R::auto_update>("auto_update", "autoUpdate"),
          Col<&R::added>("added", "added").Index(),
          Col<&R::liked>("liked", "liked").Index(),
          Col<&R::created_at>("created_at", "createdAt"),
          Col<&R::updated_at>("updated_at", "updatedAt"),
      },
      {
          Index("idx_user_skill_state_user_skill", {"user_id", "skill_id"}).Unique(),
      });
  return t;
}

// plugin_id is itself the primary key, so there is at most one row for a plug-in and no separate
// id column.
const TableDef& PluginPlatformState::Table() {
  using R = PluginPlatformState;
  static const TableDef t = Define<R>("plugin_platform_states",
                                      {
                                          Col<&R::plugin_id>("plugin_id", "pluginId").PrimaryKey(),
                                          Col<&R::available>("available", "available").Index(),
                                          Col<&R::updated_by>("updated_by", "updatedBy").Index(),
                                          Col<&R::created_at>("created_at", "createdAt"),
                                          Col<&R::updated_at>("updated_at", "updatedAt"),
                                      });
  return t;
}

// Holds the choice of a single user, whereas plugin_platform_states holds one row for the plug-in
// as a whole. Neither definition refers to the other, so a reader that needs both must query both.
const TableDef& UserPluginState::Table() {
  using R = UserPluginState;
  // A user has at most one row for a plug-in, whatever its enabled value. Switching it off and on
  // again is an update of that row, not another insert.
  static const TableDef t =
      Define<R>("user_plugin_states",
                {
                    Col<&R::id>("id", "id").PrimaryKey(),
                    Col<&R::user_id>("user_id", "userId").Index(),
                    Col<&R::plugin_id>("plugin_id", "pluginId").Index(),
                    Col<&R::enabled>("enabled", "enabled").Index(),
                    Col<&R::created_at>("created_at", "createdAt"),
                    Col<&R::updated_at>("updated_at", "updatedAt"),
                },
                {
                    Index("idx_user_plugin_state_user_plugin", {"user_id", "plugin_id"}).Unique(),
                });
  return t;
}

// The author is indexed for queries but author_user_id is kept out of JSON, as is steps_json.
// Giving either a key would expose it to whatever reads the record's JSON.
const TableDef& AgentLesson::Table() {
  using R = AgentLesson;
  // The pair index is not unique, so one author can have many lessons with the same status. Its
  // order suits a search by author, or by author and status; a search by status alone uses that
  // column's own index.
  static const TableDef t =
      Define<R>("agent_lessons",
                {
                    Col<&R::id>("id", "id").PrimaryKey(),
                    Col<&R::topic>("topic", "topic").Index(),
                    Col<&R::category>("category", "category").Index(),
                    Col<&R::situation>("situation", "situation"),
                    Col<&R::lesson>("lesson", "lesson"),
                    Col<&R::source>("source", "source"),
                    Col<&R::steps_json>("steps_json", kNoJson),
                    Col<&R::status>("status", "status").Index(),
                    Col<&R::author_user_id>("author_user_id", kNoJson).Index(),
                    Col<&R::hits>("hits", "hits"),
                    Col<&R::injected>("injected", "injected"),
                    Col<&R::last_verified_at>("last_verified_at", "lastVerifiedAt").OmitEmpty(),
                    Col<&R::created_at>("created_at", "createdAt"),
                    Col<&R::updated_at>("updated_at", "updatedAt"),
                },
                {
                    Index("idx_agent_lessons_author_status", {"author_user_id", "status"}),
                });
  return t;
}

// Matches the three constants exactly, so other text, a different letter case included, gives
// false. A new scheduled interval has to be added to this test as well as to the constants.
bool IsScheduledCompactInterval(std::string_view interval) {
  return interval == kCompactDaily || interval == kCompactWeekly || interval == kCompactMonthly;
}

// Keyed by user_id, so each user has at most one row, and the settings share it with the state of
// the last compaction. Writers of either part should update only their own columns, or one can
// overwrite the other.
const TableDef& AgentMemorySetting::Table() {
  using R = AgentMemorySetting;
  // compact_interval is a plain column with no constraint on its values;
  // IsScheduledCompactInterval is the place where the scheduled ones are told apart.
  // last_summary_json is stored but not written to JSON, while last_error is.
  static const TableDef t = Define<R>(
      "agent_memory_settings",
      {
          Col<&R::user_id>("user_id", "userId").PrimaryKey(),
          Col<&R::compact_interval>("compact_interval", "compactInterval").Index(),
          Col<&R::logical_model_id>("logical_model_id", "logicalModelId"),
          Col<&R::channel_id>("channel_id", "channelId"),
          Col<&R::channel_model_key>("channel_model_key", "channelModelKey"),
          Col<&R::model>("model", "model"),
          Col<&R::last_compact_at>("last_compact_at", "lastCompactAt").OmitEmpty(),
          Col<&R::compact_started_at>("compact_started_at", "compactStartedAt").OmitEmpty(),
          Col<&R::compact_task_id>("compact_task_id", "compactTaskId").Index().OmitEmpty(),
          Col<&R::last_status>("last_status", "lastStatus").Index(),
          Col<&R::last_summary_json>("last_summary_json", kNoJson),
          Col<&R::last_error>("last_error", "lastError").OmitEmpty(),
          Col<&R::created_at>("created_at", "createdAt"),
          Col<&R::updated_at>("updated_at", "updatedAt"),
      });
  return t;
}

// Uniqueness covers the whole combination of user, scope, project_id and zadavu_id. One user can
// therefore hold several profiles in the same scope as long as the project_id or zadavu_id
// differs.
const TableDef& AgentProfile::Table() {
  using R = AgentProfile;
  // The unique index leaves out revision, so a new revision replaces the content of the existing
  // row and earlier contents are not kept as rows here. The hash column has an ordinary index, and
  // equal contents may be stored more than once.
  static const TableDef t = Define<R>(
      "agent_profiles",
      {
          Col<&R::id>("id", "id").PrimaryKey(),
          Col<&R::user_id>("user_id", "userId").Index(),
          Col<&R::scope>("scope", "scope"),
          Col<&R::project_id>("project_id", "projectId").OmitEmpty(),
          Col<&R::zadavu_id>("zadavu_id", "zadavuId").OmitEmpty(),
          Col<&R::content>("content", "content"),
          Col<&R::revision>("revision", "revision"),
          Col<&R::hash>("hash", "hash").Index(),
          Col<&R::created_at>("created_at", "createdAt"),
          Col<&R::updated_at>("updated_at", "updatedAt"),
      },
      {
          Index("idx_agent_profiles_scope", {"user_id", "scope", "project_id", "zadavu_id"})
              .Unique(),
      });
  return t;
}

// Here tags_json and profile_json do get JSON keys, unlike the other columns in this group whose
// names end in _json. Readers of the record's JSON see them, so their stored form is part of what
// those readers depend on.
const TableDef& StyleProfile::Table() {
  using R = StyleProfile;
  // The index on user_id and updated_at lets a query list one user's profiles in order of last
  // change without a separate sort. It is not unique, so profiles changed at the same moment do
  // not clash, and names may repeat too.
  static const TableDef t =
      Define<R>("style_profiles",
                {
                    Col<&R::id>("id", "id").PrimaryKey(),
                    Col<&R::user_id>("user_id", "userId").Index(),
                    Col<&R::name>("name", "name"),
                    Col<&R::description>("description", "description"),
                    Col<&R::cover_url>("cover_url", "coverUrl"),
                    Col<&R::tags_json>("tags_json", "tagsJson"),
                    Col<&R::profile_json>("profile_json", "profileJson"),
                    Col<&R::favorite>("favorite", "favorite").Index(),
                    Col<&R::last_used_at>("last_used_at", "lastUsedAt").Index().OmitEmpty(),
                    Col<&R::revision>("revision", "revision"),
                    Col<&R::created_at>("created_at", "createdAt"),
                    Col<&R::updated_at>("updated_at", "updatedAt"),
                },
                {
                    Index("idx_style_profiles_user_updated", {"user_id", "updated_at"}),
                });
  return t;
}

// Adds to the end of out and leaves earlier entries alone. It does not look for duplicates, so a
// second call on the same list would add the same pointers again.
void AppendCatalogueTables(std::vector<const TableDef*>& out) {
  // A new record needs its line here as well as its Table(). Without it the definition compiles
  // but never reaches the list, and the golden test of JSON keys, which walks the registered
  // tables, would not notice. Adding one, or changing a column or key above, alters that test's
  // dump, so the golden file has to be regenerated with the change.
  out.insert(out.end(), {
                            &LogicalModel::Table(),
                            &LogicalModelRevision::Table(),
                            &LogicalModelRoute::Table(),
                            &RouteAttempt::Table(),
                            &Skill::Table(),
                            &SkillVersion::Table(),
                            &SkillFile::Table(),
                            &UserSkillState::Table(),
                            &PluginPlatformState::Table(),
                            &UserPluginState::Table(),
                            &AgentLesson::Table(),
                            &AgentMemorySetting::Table(),
                            &AgentProfile::Table(),
                            &StyleProfile::Table(),
                        });
}

}  // namespace zolvex::model
