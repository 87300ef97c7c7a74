// Records of the routing catalogue (logical models, their immutable
// revisions and routes, and each task's attempts on a route), the skills
// library (skills, versions, files and each user's state of a skill), the
// availability of plug-ins for the workspace and per user, the agent memory
// (lessons, compaction settings, profiles) and the user's style profiles.
//
// Each record's table is declared once in catalogue_records.cc. Stored
// times are UTC text (FormatDbTime).
//
// Plain value types: safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "store/sqldb/record.h"

namespace zolvex::model {

using sqldb::tag_invoke;

struct LogicalModel {
  std::string id;
  std::string code;  // unique among models that are not archived
  std::string name;
  std::string icon;
  std::string description;
  std::string capability;
  bool enabled = false;
  int sort_order = 0;
  int revision_sequence = 0;
  std::string active_revision_id;
  std::string source_channel_model_id;
  std::string legacy_model_ids_json;
  std::optional<TimePoint> archived_at;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

struct LogicalModelRevision {
  std::string id;
  std::string logical_model_id;
  int version = 0;
  std::string capability_spec_json;
  std::string default_options_json;
  std::string created_by;
  TimePoint created_at{};
  static const sqldb::TableDef& Table();
};

struct LogicalModelRoute {
  std::string id;
  std::string logical_model_revision_id;
  std::string channel_model_id;
  bool enabled = false;
  int priority = 0;
  int weight = 0;  // only a weight above 0 makes the route usable
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

// `Status` of a route attempt.
inline constexpr std::string_view kRouteAttemptSelected = "selected";
inline constexpr std::string_view kRouteAttemptDispatching = "dispatching";
inline constexpr std::string_view kRouteAttemptSucceeded = "succeeded";
inline constexpr std::string_view kRouteAttemptFailed = "failed";

// `DispatchState` of a route attempt: how far its request got.
inline constexpr std::string_view kDispatchNotSent = "not_sent";
inline constexpr std::string_view kDispatchSubmissionUnknown = "submission_unknown";
inline constexpr std::string_view kDispatchAccepted = "accepted";
inline constexpr std::string_view kDispatchRejectedNoJob = "rejected_no_job";

struct RouteAttempt {
  std::string id;
  std::string task_id;
  int route_run = 0;
  int attempt_number = 0;
  std::string logical_model_id;
  std::string logical_model_revision_id;
  std::string route_id;
  std::string channel_model_id;
  std::string channel_id;
  std::string status;
  std::string dispatch_state;
  std::string provider_request_id;
  std::string failure_code;
  std::string failure_message;
  TimePoint started_at{};
  std::optional<TimePoint> completed_at;  // JSON null while absent
  static const sqldb::TableDef& Table();
};

// `SourceType` of a skill (older rows may hold NULL or '').
inline constexpr std::string_view kSkillSourceLocal = "local";
inline constexpr std::string_view kSkillSourceGithub = "github";
inline constexpr std::string_view kSkillSourceMarket = "market";
inline constexpr std::string_view kSkillSourceBuiltin = "builtin";
inline constexpr std::string_view kSkillSourcePlugin = "plugin";
inline constexpr std::string_view kSkillSourceMarkdown = "markdown";

// `SyncStatus` of a skill.
inline constexpr std::string_view kSkillSynced = "synced";
inline constexpr std::string_view kSkillSyncFailed = "failed";

// `Status` of a skill: listed, or retired with its row kept.
inline constexpr int kSkillStatusActive = 1;
inline constexpr int kSkillStatusRetired = 0;
// `Source` of a skill: made in this workspace, or provided by the system.
inline constexpr int kSkillSourceWorkspace = 1;
inline constexpr int kSkillSourceSystem = 3;

// The listing category of a skill given none.
inline constexpr std::string_view kSkillTagOthers = "others";
// The usual entry document of a skill package.
inline constexpr std::string_view kSkillEntryPath = "SKILL.md";

struct Skill {
  std::string id;
  std::string owner_id;  // '' for system skills
  std::string author_name;
  std::string author_avatar_url;
  std::string name;
  std::string description;
  std::string instruction;
  std::string current_version_id;
  std::string version_label;
  std::string content_hash;
  int file_count = 0;
  int64_t total_bytes = 0;
  std::string source_type;
  std::string source_url;
  std::string source_ref;
  std::string source_subdir;
  std::string source_commit;
  std::string sync_status;
  std::string sync_error;
  bool auto_update = false;
  std::optional<TimePoint> last_checked_at;
  std::optional<TimePoint> last_synced_at;
  int status = 0;
  int source = 0;
  std::string tag;
  int sort_weight = 0;
  bool is_private = false;
  std::string markdown_url;
  std::string showcase_media_json;
  std::string extra_info;
  // Whether the current version, installed from the skills market, was
  // checked against a configured signing key; empty for other sources and
  // for market installs made before the mark was kept.
  std::optional<bool> market_signed;
  int64_t initial_like_count = 0;
  int64_t initial_added_count = 0;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

struct SkillVersion {
  std::string id;
  std::string skill_id;
  std::string version_label;
  std::string content_hash;
  std::string entry_path;
  std::string package_key;
  int file_count = 0;
  int64_t total_bytes = 0;
  std::string source_commit;
  std::string market_release_json;
  std::optional<bool> market_signed;  // as on Skill, for this version
  TimePoint created_at{};
  static const sqldb::TableDef& Table();
};

struct SkillFile {
  std::string id;
  std::string skill_version_id;
  std::string path;
  std::string kind;
  std::string mime_type;
  int64_t size = 0;
  std::string sha256;
  TimePoint created_at{};
  static const sqldb::TableDef& Table();
};

struct UserSkillState {
  std::string id;
  std::string user_id;
  std::string skill_id;
  std::string installed_version_id;  // '' follows the skill's current version
  bool auto_update = false;
  bool added = false;
  bool liked = false;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

struct PluginPlatformState {
  std::string plugin_id;
  bool available = false;
  std::string updated_by;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

struct UserPluginState {
  std::string id;
  std::string user_id;
  std::string plugin_id;
  bool enabled = false;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

// The only lesson status offered to the agent.
inline constexpr std::string_view kAgentLessonApproved = "approved";

struct AgentLesson {
  std::string id;
  std::string topic;
  std::string category;
  std::string situation;
  std::string lesson;
  std::string source;
  std::string steps_json;
  std::string status;
  std::string author_user_id;
  int64_t hits = 0;
  int64_t injected = 0;
  std::optional<TimePoint> last_verified_at;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

// `CompactInterval` words that run on a schedule.
inline constexpr std::string_view kCompactDaily = "daily";
inline constexpr std::string_view kCompactWeekly = "weekly";
inline constexpr std::string_view kCompactMonthly = "monthly";

// Whether a compaction interval runs on a schedule: exactly one of the
// three words; any other text is not scheduled.
bool IsScheduledCompactInterval(std::string_view interval);

struct AgentMemorySetting {
  std::string user_id;
  std::string compact_interval;
  std::string logical_model_id;
  std::string channel_id;
  std::string channel_model_key;
  std::string model;
  std::optional<TimePoint> last_compact_at;
  std::optional<TimePoint> compact_started_at;
  std::string compact_task_id;
  std::string last_status;
  std::string last_summary_json;
  std::string last_error;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

struct AgentProfile {
  std::string id;
  std::string user_id;
  std::string scope;
  std::string project_id;  // '' unless project-scoped
  std::string zadavu_id;   // '' unless canvas-scoped
  std::string content;
  int64_t revision = 0;
  std::string hash;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

struct StyleProfile {
  std::string id;
  std::string user_id;
  std::string name;
  std::string description;
  std::string cover_url;
  std::string tags_json;
  std::string profile_json;
  bool favorite = false;
  std::optional<TimePoint> last_used_at;
  int64_t revision = 0;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

// Registers this group's tables (see all_records.cc).
void AppendCatalogueTables(std::vector<const sqldb::TableDef*>& out);

}  // namespace zolvex::model
