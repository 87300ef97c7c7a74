/*
 * Describes the tables of the model catalogue, skills, plugins, lessons, agent settings and
 * profiles. Each Table() binds the fields of its record to column names, and the same column list
 * decides what the JSON form shows: kNoJson keeps a field out, and OmitEmpty drops it while it is
 * empty. Tables refer to one another through plain id columns, with no foreign key declared in
 * these definitions. AppendCatalogueTables then hands all the definitions to the caller as
 * pointers.
 */
#include "store/model/catalogue_records.h"

namespace zolvex::model {

using sqldb::Col;
using sqldb::Define;
using sqldb::Index;
using sqldb::kNoJson;
using sqldb::TableDef;

// The code is unique among live models only, because the index covers just the rows whose
// archived_at is NULL. Archiving a model frees its code for a new one, while bringing it back
// fails if a live model has taken the code since. The sequence column falls back to 0 when an
// insert leaves it out.
const TableDef& LogicalModel::Table() {
  using R = LogicalModel;
  // Built on the first call and kept until the program ends, so the returned reference, and any
  // pointer taken from it, stays valid. C++ guarantees that concurrent first calls build it once.
  // The other Table() methods here work the same way.
  static const TableDef t = Define<R>(
      "logical_models",
      {
          Col<&R::id>("id").PrimaryKey(),
          Col<&R::code>("code"),
          Col<&R::name>("name"),
          Col<&R::icon>("icon"),
          Col<&R::description>("description"),
          Col<&R::capability>("capability").Index(),
          Col<&R::enabled>("enabled").Index(),
          Col<&R::sort_order>("sort_order").Index(),
          Col<&R::revision_sequence>("revision_sequence", kNoJson).NotNull().Default("0"),
          Col<&R::active_revision_id>("active_revision_id").Index(),
          Col<&R::source_channel_model_id>("source_channel_model_id").Index().OmitEmpty(),
          Col<&R::legacy_model_ids_json>("legacy_model_ids_json", kNoJson),
          Col<&R::archived_at>("archived_at", kNoJson).Index(),
          Col<&R::created_at>("created_at"),
          Col<&R::updated_at>("updated_at"),
      },
      {
          Index("idx_logical_models_code", {"code"}).Unique().Where("archived_at IS NULL"),
      });
  return t;
}

// Versions are numbered within a model: models A and B can both have version 1, but a second
// version 1 of A is refused. Two writers that pick the same next number therefore cannot both
// succeed. The capability spec and the default options are stored but stay out of the JSON.
const TableDef& LogicalModelRevision::Table() {
  using R = LogicalModelRevision;
  static const TableDef t =
      Define<R>("logical_model_revisions",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::logical_model_id>("logical_model_id").Index(),
                    Col<&R::version>("version"),
                    Col<&R::capability_spec_json>("capability_spec_json", kNoJson),
                    Col<&R::default_options_json>("default_options_json", kNoJson),
                    Col<&R::created_by>("created_by").Index(),
                    Col<&R::created_at>("created_at"),
                },
                {
                    Index("idx_logical_revision_version", {"logical_model_id", "version"}).Unique(),
                });
  return t;
}

// A channel model can be a member of a revision once. The pairs (r1, c1), (r1, c2) and (r2, c1)
// fit together, while a second (r1, c1) is refused. The index has no condition, so a disabled
// route still holds its place; changing priority, weight or enabled means updating that row, not
// adding another.
const TableDef& LogicalModelRoute::Table() {
  using R = LogicalModelRoute;
  static const TableDef t = Define<R>(
      "logical_model_routes",
      {
          Col<&R::id>("id").PrimaryKey(),
          Col<&R::logical_model_revision_id>("logical_model_revision_id").Index(),
          Col<&R::channel_model_id>("channel_model_id").Index(),
          Col<&R::enabled>("enabled").Index(),
          Col<&R::priority>("priority").Index(),
          Col<&R::weight>("weight"),
          Col<&R::created_at>("created_at"),
          Col<&R::updated_at>("updated_at"),
      },
      {
          Index("idx_logical_route_member", {"logical_model_revision_id", "channel_model_id"})
              .Unique(),
      });
  return t;
}

// Attempts are numbered within one run of one task: run 1 can hold attempts 1 and 2, and run 2 can
// start again at 1. Inserting a number that the run already has fails, so a row cannot be recorded
// twice under the same number. Model, route and channel ids sit on the attempt itself, so it can
// be searched by any of them without a join.
const TableDef& RouteAttempt::Table() {
  using R = RouteAttempt;
  static const TableDef t = Define<R>(
      "route_attempts",
      {
          Col<&R::id>("id").PrimaryKey(),
          Col<&R::task_id>("task_id").Index(),
          Col<&R::route_run>("route_run").Index(),
          Col<&R::attempt_number>("attempt_number"),
          Col<&R::logical_model_id>("logical_model_id").Index(),
          Col<&R::logical_model_revision_id>("logical_model_revision_id").Index(),
          Col<&R::route_id>("route_id").Index(),
          Col<&R::channel_model_id>("channel_model_id").Index(),
          Col<&R::channel_id>("channel_id").Index(),
          Col<&R::status>("status").Index(),
          Col<&R::dispatch_state>("dispatch_state").Index(),
          Col<&R::provider_request_id>("provider_request_id").Index(),
          Col<&R::failure_code>("failure_code"),
          Col<&R::failure_message>("failure_message"),
          Col<&R::started_at>("started_at"),
          Col<&R::completed_at>("completed_at"),
      },
      {
          Index("idx_route_attempt_run_number", {"task_id", "route_run", "attempt_number"})
              .Unique(),
      });
  return t;
}

// All columns except showcase_media_json appear in the JSON, the instruction and the sync error
// included, so a new column is public unless it is given kNoJson. In the index at the end, status
// and privacy come first because the query fixes them to one value. The rows that remain are then
// already ordered by added count and update time, both descending. A query that sorts the two in
// opposite directions could not use that order. Names are indexed but not unique.
const TableDef& Skill::Table() {
  using R = Skill;
  static const TableDef t =
      Define<R>("skills",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::owner_id>("owner_id").Index(),
                    Col<&R::author_name>("author_name").Index(),
                    Col<&R::author_avatar_url>("author_avatar_url"),
                    Col<&R::name>("name").Index(),
                    Col<&R::description>("description"),
                    Col<&R::instruction>("instruction"),
                    Col<&R::current_version_id>("current_version_id").Index(),
                    Col<&R::version_label>("version_label"),
                    Col<&R::content_hash>("content_hash").Index(),
                    Col<&R::file_count>("file_count"),
                    Col<&R::total_bytes>("total_bytes"),
                    Col<&R::source_type>("source_type").Index(),
                    Col<&R::source_url>("source_url"),
                    Col<&R::source_ref>("source_ref"),
                    Col<&R::source_subdir>("source_subdir"),
                    Col<&R::source_commit>("source_commit"),
                    Col<&R::sync_status>("sync_status").Index(),
                    Col<&R::sync_error>("sync_error"),
                    Col<&R::auto_update>("auto_update").Index(),
                    Col<&R::last_checked_at>("last_checked_at"),
                    Col<&R::last_synced_at>("last_synced_at"),
                    Col<&R::status>("status").Index(),
                    Col<&R::source>("source").Index(),
                    Col<&R::tag>("tag").Index(),
                    Col<&R::sort_weight>("sort_weight").Index(),
                    Col<&R::is_private>("is_private").Index(),
                    Col<&R::markdown_url>("markdown_url"),
                    Col<&R::showcase_media_json>("showcase_media_json", kNoJson),
                    Col<&R::extra_info>("extra_info"),
                    Col<&R::market_signed>("market_signed"),
                    Col<&R::initial_like_count>("initial_like_count"),
                    Col<&R::initial_added_count>("initial_added_count"),
                    Col<&R::created_at>("created_at").Index(),
                    Col<&R::updated_at>("updated_at").Index(),
                },
                {
                    // The catalogue's default page in its own order: a walk of the live
                    // public skills from the front, with no sort of the whole catalogue,
                    // and their count on the index alone.
                    Index("idx_skills_public_popular",
                          {"status", "is_private", "initial_added_count", "updated_at"})
                        .Descending({"initial_added_count", "updated_at"}),
                });
  return t;
}

// No index here is unique apart from the key, so the same skill may have two versions with equal
// labels or equal content hashes. Code that wants to avoid a duplicate has to look for it first;
// the index on content_hash helps with that. The market release document stays out of the JSON,
// but the flag market_signed is shown.
const TableDef& SkillVersion::Table() {
  using R = SkillVersion;
  static const TableDef t =
      Define<R>("skill_versions", {
                                      Col<&R::id>("id").PrimaryKey(),
                                      Col<&R::skill_id>("skill_id").Index(),
                                      Col<&R::version_label>("version_label"),
                                      Col<&R::content_hash>("content_hash").Index(),
                                      Col<&R::entry_path>("entry_path"),
                                      Col<&R::package_key>("package_key"),
                                      Col<&R::file_count>("file_count"),
                                      Col<&R::total_bytes>("total_bytes"),
                                      Col<&R::source_commit>("source_commit"),
                                      Col<&R::market_release_json>("market_release_json", kNoJson),
                                      Col<&R::market_signed>("market_signed"),
                                      Col<&R::created_at>("created_at").Index(),
                                  });
  return t;
}

// A path occurs once within a version, and the same path in another version is a row of its own.
// Replacing a file inside a version therefore means updating or deleting its row before a new one
// goes in. The index starts with the version, so it also serves listing a version's files in path
// order.
const TableDef& SkillFile::Table() {
  using R = SkillFile;
  static const TableDef t =
      Define<R>("skill_files",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::skill_version_id>("skill_version_id").Index(),
                    Col<&R::path>("path"),
                    Col<&R::kind>("kind").Index(),
                    Col<&R::mime_type>("mime_type"),
                    Col<&R::size>("size"),
                    Col<&R::sha256>("sha256"),
                    Col<&R::created_at>("created_at"),
                },
                {
                    Index("idx_skill_version_file_path", {"skill_version_id", "path"}).Unique(),
                });
  return t;
}

// Added, liked and the installed version share one row for each user and skill. A user who likes a
// skill and adds it later needs the existing row updated, since a second insert for the pair is
// refused by the unique index. Clearing one flag must leave the row in place, or the others are
// lost with it.
const TableDef& UserSkillState::Table() {
  using R = UserSkillState;
  static const TableDef t =
      Define<R>("user_skill_states",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::user_id>("user_id").Index(),
                    Col<&R::skill_id>("skill_id").Index(),
                    Col<&R::installed_version_id>("installed_version_id").Index(),
                    Col<&R::auto_update>("auto_update"),
                    Col<&R::added>("added").Index(),
                    Col<&R::liked>("liked").Index(),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_user_skill_state_user_skill", {"user_id", "skill_id"}).Unique(),
                });
  return t;
}

// The plugin id is itself the primary key, so a plugin has at most one platform-wide row. The
// choices of single users are kept apart in UserPluginState.
const TableDef& PluginPlatformState::Table() {
  using R = PluginPlatformState;
  static const TableDef t =
      Define<R>("plugin_platform_states", {
                                              Col<&R::plugin_id>("plugin_id").PrimaryKey(),
                                              Col<&R::available>("available").Index(),
                                              Col<&R::updated_by>("updated_by").Index(),
                                              Col<&R::created_at>("created_at"),
                                              Col<&R::updated_at>("updated_at"),
                                          });
  return t;
}

// Unlike the platform table, this one has an id of its own, and the unique index is what limits a
// user to one row per plugin. Switching a plugin on or off changes enabled on that row.
const TableDef& UserPluginState::Table() {
  using R = UserPluginState;
  static const TableDef t =
      Define<R>("user_plugin_states",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::user_id>("user_id").Index(),
                    Col<&R::plugin_id>("plugin_id").Index(),
                    Col<&R::enabled>("enabled").Index(),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_user_plugin_state_user_plugin", {"user_id", "plugin_id"}).Unique(),
                });
  return t;
}

// The author's id and the steps are stored but left out of the JSON, so someone who reads a lesson
// there cannot tell from it which user wrote it. The index on author and status answers a search
// for one author's lessons in a given status from a single range. It is not unique, because an
// author may have many.
const TableDef& AgentLesson::Table() {
  using R = AgentLesson;
  static const TableDef t =
      Define<R>("agent_lessons",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::topic>("topic").Index(),
                    Col<&R::category>("category").Index(),
                    Col<&R::situation>("situation"),
                    Col<&R::lesson>("lesson"),
                    Col<&R::source>("source"),
                    Col<&R::steps_json>("steps_json", kNoJson),
                    Col<&R::status>("status").Index(),
                    Col<&R::author_user_id>("author_user_id", kNoJson).Index(),
                    Col<&R::hits>("hits"),
                    Col<&R::injected>("injected"),
                    Col<&R::last_verified_at>("last_verified_at").OmitEmpty(),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_agent_lessons_author_status", {"author_user_id", "status"}),
                });
  return t;
}

// True for the three known intervals and false for anything else, an empty text included. The
// comparison is exact, with no trimming or folding of case, so the stored word must match a
// constant letter for letter. A new scheduled interval has to be added here as well.
bool IsScheduledCompactInterval(std::string_view interval) {
  return interval == kCompactDaily || interval == kCompactWeekly || interval == kCompactMonthly;
}

// Keyed by the user, so each has at most one row, which holds both the chosen settings and the
// state of the last compaction. The times, the task id and the error are left out of the JSON
// while empty, so a reader has to treat a missing member as not set. The last status is shown even
// when empty, and the summary is never shown.
const TableDef& AgentMemorySetting::Table() {
  using R = AgentMemorySetting;
  static const TableDef t = Define<R>(
      "agent_memory_settings", {
                                   Col<&R::user_id>("user_id").PrimaryKey(),
                                   Col<&R::compact_interval>("compact_interval").Index(),
                                   Col<&R::logical_model_id>("logical_model_id"),
                                   Col<&R::channel_id>("channel_id"),
                                   Col<&R::channel_model_key>("channel_model_key"),
                                   Col<&R::model>("model"),
                                   Col<&R::last_compact_at>("last_compact_at").OmitEmpty(),
                                   Col<&R::compact_started_at>("compact_started_at").OmitEmpty(),
                                   Col<&R::compact_task_id>("compact_task_id").Index().OmitEmpty(),
                                   Col<&R::last_status>("last_status").Index(),
                                   Col<&R::last_summary_json>("last_summary_json", kNoJson),
                                   Col<&R::last_error>("last_error").OmitEmpty(),
                                   Col<&R::created_at>("created_at"),
                                   Col<&R::updated_at>("updated_at"),
                               });
  return t;
}

// One profile exists for each combination of user, scope, project and canvas: u1 may have one for
// canvas c1 and another for c2 in the same project. SQLite treats NULLs in a unique index as
// different from each other, so the rule binds only rows in which all four columns hold a value.
// Project and canvas are left out of the JSON when empty.
const TableDef& AgentProfile::Table() {
  using R = AgentProfile;
  static const TableDef t = Define<R>(
      "agent_profiles",
      {
          Col<&R::id>("id").PrimaryKey(),
          Col<&R::user_id>("user_id").Index(),
          Col<&R::scope>("scope"),
          Col<&R::project_id>("project_id").OmitEmpty(),
          Col<&R::zadavu_id>("zadavu_id").OmitEmpty(),
          Col<&R::content>("content"),
          Col<&R::revision>("revision"),
          Col<&R::hash>("hash").Index(),
          Col<&R::created_at>("created_at"),
          Col<&R::updated_at>("updated_at"),
      },
      {
          Index("idx_agent_profiles_scope", {"user_id", "scope", "project_id", "zadavu_id"})
              .Unique(),
      });
  return t;
}

// Here tags_json and profile_json do appear in the JSON, unlike most columns with that ending in
// the other tables. The index on user and update time lets one user's profiles be read in time
// order without a sort, and SQLite can walk it backwards for newest first. Names may repeat, as no
// index forbids it.
const TableDef& StyleProfile::Table() {
  using R = StyleProfile;
  static const TableDef t =
      Define<R>("style_profiles",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::user_id>("user_id").Index(),
                    Col<&R::name>("name"),
                    Col<&R::description>("description"),
                    Col<&R::cover_url>("cover_url"),
                    Col<&R::tags_json>("tags_json"),
                    Col<&R::profile_json>("profile_json"),
                    Col<&R::favorite>("favorite").Index(),
                    Col<&R::last_used_at>("last_used_at").Index().OmitEmpty(),
                    Col<&R::revision>("revision"),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_style_profiles_user_updated", {"user_id", "updated_at"}),
                });
  return t;
}

// Adds to the end of the list and leaves what the caller already has there, so calling it twice on
// one list would enter each table twice. The first call also builds any definition not used
// before. A new record type in this file must be added here by hand, since defining its Table()
// does not put it on the list.
void AppendCatalogueTables(std::vector<const TableDef*>& out) {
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
