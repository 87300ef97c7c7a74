// Records of the short-drama production domain (projects and their folders,
// chapters and episodes, shots with their immutable revisions and produced
// artifacts, project assets, asset candidates and folders, character voices,
// production task links, project workflows with their steps) and of the
// reusable canvas workflow templates and their runs; plus the two text
// functions whose values these records store (`word_count`, `name_key`).
//
// Each record's table is declared once in project_records.cc. Stored times
// are UTC text (FormatDbTime). `recipe_cipher` holds sealed text and is
// never written to JSON; sealing and opening belong to the stores.
//
// Plain value types and pure functions: safe to use from any thread.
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

struct Project {
  std::string id;
  std::string user_id;
  std::string name;
  std::string type;
  std::string aspect_ratio;
  std::string source_type;
  std::string description;
  std::string folder_id;
  std::string cover_resource_id;
  std::string style_preset_id;
  std::string style_profile_json;
  std::string default_image_model;
  std::string default_video_model;
  std::string status;  // "active", "archived"
  int64_t revision = 0;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

struct ProjectFolder {
  std::string id;
  std::string user_id;
  std::string parent_id;
  std::string name;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

struct ProjectUnit {
  std::string id;
  std::string project_id;
  std::string parent_id;
  std::string kind;  // "chapter", "episode"
  std::string title;
  std::string source_text;
  int word_count = 0;  // ProjectUnitWordCount(source_text)
  std::string status;  // "draft", "ready", "completed"
  int position = 0;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

struct ZadavuUnitLink {
  std::string id;
  std::string project_id;
  std::string zadavu_id;
  std::string unit_id;
  std::string role;
  TimePoint created_at{};
  static const sqldb::TableDef& Table();
};

struct Shot {
  std::string id;
  std::string project_id;
  std::string unit_id;
  std::string current_revision_id;
  std::string title;
  std::string description;
  int position = 0;
  int64_t duration_ms = 0;
  std::string status;  // "draft", "ready", "review", "running", "failed", "completed"
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

struct ShotRevision {
  std::string id;
  std::string shot_id;
  int version = 0;
  std::string plot_description;
  std::string action;
  std::string dialogue;
  std::string shot_size;
  std::string camera_angle;
  std::string camera_movement;
  int64_t duration_ms = 0;
  std::string image_prompt;
  std::string video_prompt;
  std::string negative_prompt;
  std::string continuity_notes;
  std::string action_beats_json;
  std::string created_by;
  TimePoint created_at{};
  static const sqldb::TableDef& Table();
};

struct ShotArtifact {
  std::string id;
  std::string project_id;
  std::string unit_id;
  std::string shot_id;
  std::string revision_id;
  std::string task_id;
  std::string type;  // "storyboard", "action_board", "video", "delivery"
  int version = 0;
  std::string resource_id;
  std::string status;  // "ready", "stale", "failed"
  bool selected = false;
  std::string metadata_json;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

struct ShotAssetReference {
  std::string id;
  std::string shot_id;
  std::string asset_version_id;
  // "output", "keyframe", "start_frame", "end_frame", "reference", "storyboard"
  std::string role;
  std::string status;  // "linked"
  TimePoint created_at{};
  static const sqldb::TableDef& Table();
};

struct ProjectAssetLink {
  std::string id;
  std::string project_id;
  std::string asset_id;
  std::string folder_id;
  int position = 0;
  TimePoint created_at{};
  static const sqldb::TableDef& Table();
};

struct ProjectAssetCandidate {
  std::string id;
  std::string project_id;
  std::string unit_id;
  std::string shot_id;
  std::string name;
  std::string name_key;  // AssetCandidateNameKey(name)
  std::string category;  // "character", "environment", "prop", "material", "other"
  // "pending_confirmation", "confirmed", or "dismissed": a proposal the
  // user turned down, kept for the record and out of the assets gate.
  std::string status;
  std::string source;
  std::string details_json;
  std::string resolved_asset_id;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

struct ProjectAssetFolder {
  std::string id;
  std::string project_id;
  std::string parent_id;
  std::string name;
  std::string name_key;
  std::string style;  // "glass", "paper", "cinema", "compact", "stacked", "midnight"
  std::string theme;  // "aurora", "ember", "pearl", "obsidian"
  int position = 0;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

struct CharacterVoiceBinding {
  std::string id;
  std::string asset_version_id;
  std::string voice_profile_id;
  std::string instructions;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

struct VoiceProfile {
  std::string id;
  std::string user_id;
  std::string name;
  std::string provider;
  std::string voice_key;
  std::string language;
  std::string timbre;
  std::string sample_resource_id;
  std::string compatible_models_json;
  std::string status;  // "active"
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

struct ProductionTaskLink {
  std::string id;
  std::string task_id;
  std::string project_id;
  std::string zadavu_id;
  std::string unit_id;
  std::string shot_id;
  std::string workflow_step_id;
  std::string artifact_type;  // the words of ShotArtifact::type
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

// The canvas workflow records below write their field names as JSON keys.

struct ZadavuWorkflow {
  int revision = 1;
  std::string id;
  std::string user_id;
  std::string name;
  std::string description;
  std::string definition_json;
  std::string recipe_cipher;  // sealed
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

struct ZadavuWorkflowRevision {
  std::string template_id;
  int revision = 0;
  std::string user_id;
  std::string name;
  std::string description;
  std::string definition_json;
  std::string recipe_cipher;  // sealed
  static const sqldb::TableDef& Table();
};

struct ZadavuWorkflowResource {
  std::string owner_id;
  std::string resource_id;
  std::string user_id;
  static const sqldb::TableDef& Table();
};

struct ZadavuWorkflowRun {
  int template_revision = 1;
  std::string id;
  std::string user_id;
  std::string client_operation_id;
  std::string request_hash;
  std::string template_id;
  std::string template_name;
  std::string definition_json;
  std::string recipe_cipher;  // sealed
  std::string state_json;
  std::string status;  // "queued", "running", "succeeded", "failed", "cancelled"
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

struct WorkflowTemplateVersion {
  std::string id;
  std::string template_key;
  std::string name;
  int version = 0;
  std::string definition_json;
  TimePoint created_at{};
  static const sqldb::TableDef& Table();
};

struct WorkflowInstance {
  std::string id;
  std::string project_id;
  std::string unit_id;
  std::string template_version_id;
  std::string scope;   // "project", "unit"
  std::string status;  // "active", "completed"
  int64_t revision = 0;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

struct WorkflowStepInstance {
  std::string id;
  std::string workflow_instance_id;
  std::string step_key;
  std::string name;
  int position = 0;
  // "pending", "ready", "running", "review", "completed", "failed", "skipped"
  std::string status;
  std::string input_json;
  std::string output_json;
  std::string error;
  std::optional<TimePoint> started_at;
  std::optional<TimePoint> completed_at;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

struct WorkflowStepTask {
  std::string id;
  std::string workflow_step_id;
  std::string task_id;
  TimePoint created_at{};
  static const sqldb::TableDef& Table();
};

// The word count stored with a unit's source text: markup tags ("<...>")
// removed, HTML character references decoded, white space trimmed at both
// ends, then code points counted (an invalid UTF-8 byte counts as one). A
// "<" that is never closed stays, with what follows it.
int ProjectUnitWordCount(std::string_view text);

// The matching key of a candidate's name: only Unicode letters and numbers
// kept, each lower-cased by simple case mapping. Empty when the name has
// neither, which makes the candidate invalid.
std::string AssetCandidateNameKey(std::string_view name);

// Registers this group's tables (see all_records.cc).
void AppendProjectTables(std::vector<const sqldb::TableDef*>& out);

}  // namespace zolvex::model
