/*
 * Declares the SQL tables of projects and their production work, one static Table() per record:
 * columns, the JSON key each is written under, and indexes. Each Table() builds its definition
 * once and returns the same object from then on, and AppendProjectTables collects pointers to
 * those objects into a caller's list. The links between tables (a shot's project_id, a step's
 * workflow_instance_id) are plain indexed id columns here, with no foreign key declared, so
 * deleting or moving a parent row leaves its dependants to the code that does it. The unique
 * indexes carry the rules the tables enforce themselves, and a write that breaks one fails in the
 * database.
 */
#include "store/model/project_records.h"

namespace zolvex::model {

using sqldb::Col;
using sqldb::Define;
using sqldb::Index;
using sqldb::kNoJson;
using sqldb::TableDef;

// Uniqueness is per user and name, and folder_id is not part of it. One user cannot have two
// projects called "Pilot" even in different folders, so moving a project between folders cannot
// clash but creating or renaming one can.
const TableDef& Project::Table() {
  using R = Project;
  // A function-local static is initialised on the first call, under the language's own lock, and
  // lives until the program ends. That makes the returned reference and its address lasting, and
  // frees callers from the initialisation order of static objects in different source files. The
  // other Table() methods rely on the same.
  static const TableDef t =
      Define<R>("projects",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::user_id>("user_id").Index(),
                    Col<&R::name>("name"),
                    Col<&R::type>("type").Index(),
                    Col<&R::aspect_ratio>("aspect_ratio"),
                    Col<&R::source_type>("source_type"),
                    Col<&R::description>("description"),
                    Col<&R::folder_id>("folder_id").Index().OmitEmpty(),
                    Col<&R::cover_resource_id>("cover_resource_id").Index().OmitEmpty(),
                    Col<&R::style_preset_id>("style_preset_id"),
                    Col<&R::style_profile_json>("style_profile_json"),
                    Col<&R::default_image_model>("default_image_model").OmitEmpty(),
                    Col<&R::default_video_model>("default_video_model").OmitEmpty(),
                    Col<&R::status>("status").Index(),
                    Col<&R::revision>("revision"),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at").Index(),
                },
                {
                    Index("idx_projects_user_name", {"user_id", "name"}).Unique(),
                });
  return t;
}

// The unique index leaves out parent_id, so a folder name is taken for the user's whole tree: with
// "Drafts" under one parent, a second "Drafts" under another parent is refused. ProjectAssetFolder
// differs and checks names among siblings.
const TableDef& ProjectFolder::Table() {
  using R = ProjectFolder;
  static const TableDef t =
      Define<R>("project_folders",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::user_id>("user_id").Index(),
                    Col<&R::parent_id>("parent_id").Index().OmitEmpty(),
                    Col<&R::name>("name"),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_project_folders_user_name", {"user_id", "name"}).Unique(),
                });
  return t;
}

// The index on project_id and position is not unique, so two units may hold the same position, for
// instance halfway through a reorder that updates one row at a time. A query that orders by
// position alone therefore has no fixed order among equal positions.
const TableDef& ProjectUnit::Table() {
  using R = ProjectUnit;
  static const TableDef t =
      Define<R>("project_units",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::project_id>("project_id").Index(),
                    Col<&R::parent_id>("parent_id").Index().OmitEmpty(),
                    Col<&R::kind>("kind").Index(),
                    Col<&R::title>("title"),
                    Col<&R::source_text>("source_text"),
                    Col<&R::word_count>("word_count"),
                    Col<&R::status>("status").Index(),
                    Col<&R::position>("position"),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_project_units_project_position", {"project_id", "position"}),
                });
  return t;
}

// A link is identified by project_id, zadavu_id and unit_id together, with role outside the key.
// The same pair in one project thus has a single role, and giving it another means updating the
// row, since a second insert with a new role fails.
const TableDef& ZadavuUnitLink::Table() {
  using R = ZadavuUnitLink;
  // The second index is needed for lookups by project and unit: in the unique one unit_id comes
  // after zadavu_id, so a search that does not know zadavu_id could narrow by project_id only and
  // would scan the rest of the project's links.
  static const TableDef t = Define<R>(
      "zadavu_unit_links",
      {
          Col<&R::id>("id").PrimaryKey(),
          Col<&R::project_id>("project_id").Index(),
          Col<&R::zadavu_id>("zadavu_id").Index(),
          Col<&R::unit_id>("unit_id").Index(),
          Col<&R::role>("role"),
          Col<&R::created_at>("created_at"),
      },
      {
          Index("idx_zadavu_unit_links_unique", {"project_id", "zadavu_id", "unit_id"}).Unique(),
          Index("idx_zadavu_unit_links_project_unit", {"project_id", "unit_id"}),
      });
  return t;
}

// Positions are ordered within one unit of a project and may repeat, as the index over them is not
// unique. The row has its own description and duration_ms beside those text and duration columns
// kept per revision in shot_revisions; nothing in the schema keeps the two in step, nor ties
// current_revision_id to a revision of this same shot.
const TableDef& Shot::Table() {
  using R = Shot;
  static const TableDef t =
      Define<R>("shots",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::project_id>("project_id").Index(),
                    Col<&R::unit_id>("unit_id").Index(),
                    Col<&R::current_revision_id>("current_revision_id").Index().OmitEmpty(),
                    Col<&R::title>("title"),
                    Col<&R::description>("description"),
                    Col<&R::position>("position"),
                    Col<&R::duration_ms>("duration_ms"),
                    Col<&R::status>("status").Index(),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_shots_project_unit_position", {"project_id", "unit_id", "position"}),
                    // A reference's shot is checked for its project from
                    // the index alone.
                    Index("idx_shots_id_project", {"id", "project_id"}),
                });
  return t;
}

// Versions are numbered per shot. If two writers both read version 3 as the latest of a shot and
// both insert version 4, the second insert fails on the unique index instead of leaving two rows
// for version 4; another shot can have its own version 4.
const TableDef& ShotRevision::Table() {
  using R = ShotRevision;
  static const TableDef t =
      Define<R>("shot_revisions",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::shot_id>("shot_id").Index(),
                    Col<&R::version>("version"),
                    Col<&R::plot_description>("plot_description"),
                    Col<&R::action>("action"),
                    Col<&R::dialogue>("dialogue"),
                    Col<&R::shot_size>("shot_size"),
                    Col<&R::camera_angle>("camera_angle"),
                    Col<&R::camera_movement>("camera_movement"),
                    Col<&R::duration_ms>("duration_ms"),
                    Col<&R::image_prompt>("image_prompt"),
                    Col<&R::video_prompt>("video_prompt"),
                    Col<&R::negative_prompt>("negative_prompt"),
                    Col<&R::continuity_notes>("continuity_notes"),
                    Col<&R::action_beats_json>("action_beats_json"),
                    Col<&R::created_by>("created_by").Index().OmitEmpty(),
                    Col<&R::created_at>("created_at"),
                },
                {
                    Index("idx_shot_revisions_version", {"shot_id", "version"}).Unique(),
                });
  return t;
}

// Version numbers run separately for each shot and type, so a shot can have version 1 of two types
// at once. revision_id is outside the unique index: artifacts made for a newer shot revision
// continue the same numbering and do not restart at 1. The index on selected is a plain one, so
// the table itself accepts several selected rows for one shot and type.
const TableDef& ShotArtifact::Table() {
  using R = ShotArtifact;
  static const TableDef t =
      Define<R>("shot_artifacts",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::project_id>("project_id").Index(),
                    Col<&R::unit_id>("unit_id").Index(),
                    Col<&R::shot_id>("shot_id").Index(),
                    Col<&R::revision_id>("revision_id").Index().OmitEmpty(),
                    Col<&R::task_id>("task_id").Index().OmitEmpty(),
                    Col<&R::type>("type").Index(),
                    Col<&R::version>("version"),
                    Col<&R::resource_id>("resource_id").Index().OmitEmpty(),
                    Col<&R::status>("status").Index(),
                    Col<&R::selected>("selected").Index(),
                    Col<&R::metadata_json>("metadata_json"),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_shot_artifacts_project_unit", {"project_id", "unit_id"}),
                    Index("idx_shot_artifacts_version", {"shot_id", "type", "version"}).Unique(),
                });
  return t;
}

// One shot may refer to the same asset version in two different roles, as two rows, but not twice
// in one role. status is not part of the key, so a row keeps its place whatever its status, and
// bringing a reference back means updating that row, not inserting another.
const TableDef& ShotAssetReference::Table() {
  using R = ShotAssetReference;
  static const TableDef t = Define<R>(
      "shot_asset_references",
      {
          Col<&R::id>("id").PrimaryKey(),
          Col<&R::shot_id>("shot_id").Index(),
          Col<&R::asset_version_id>("asset_version_id").Index(),
          Col<&R::role>("role").Index(),
          Col<&R::status>("status").Index(),
          Col<&R::created_at>("created_at"),
      },
      {
          Index("idx_shot_asset_reference_unique", {"shot_id", "asset_version_id", "role"})
              .Unique(),
          // The references of a version with their shots and roles, read
          // from the index alone for a project asset's usages.
          Index("idx_shot_asset_references_version_shot_role",
                {"asset_version_id", "shot_id", "role"}),
          // The roles a version is referenced in, each role's references
          // together, for the usages of many assets at once.
          Index("idx_shot_asset_references_version_role_shot",
                {"asset_version_id", "role", "shot_id"}),
      });
  return t;
}

// An asset is linked to a project at most once, and folder_id is not in the unique index. It
// therefore sits in one folder per project, and moving it is an update of folder_id; inserting a
// second link for the new folder fails.
const TableDef& ProjectAssetLink::Table() {
  using R = ProjectAssetLink;
  // With project_id and folder_id fixed, the last index yields the rows already in position order,
  // so listing a folder needs no separate sort. The single index on position cannot do that,
  // because it mixes the rows of all projects.
  static const TableDef t =
      Define<R>("project_asset_links",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::project_id>("project_id").Index(),
                    Col<&R::asset_id>("asset_id").Index(),
                    Col<&R::folder_id>("folder_id").Index().OmitEmpty(),
                    Col<&R::position>("position").Index(),
                    Col<&R::created_at>("created_at"),
                },
                {
                    Index("idx_project_asset_links_unique", {"project_id", "asset_id"}).Unique(),
                    Index("idx_project_asset_links_project_folder_position",
                          {"project_id", "folder_id", "position"}),
                });
  return t;
}

// No unique index covers the names, so several candidates with one name_key can exist in the same
// project. Code that wants a single candidate per name has to look for an existing row itself.
// name_key is marked kNoJson and stays out of the record's JSON, while name is written.
const TableDef& ProjectAssetCandidate::Table() {
  using R = ProjectAssetCandidate;
  // Both composite indexes start with project_id but serve different searches. The first needs
  // unit_id before it can narrow by status; the second finds a project's candidates of one status
  // across all units, with or without a category.
  static const TableDef t =
      Define<R>("project_asset_candidates",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::project_id>("project_id").Index(),
                    Col<&R::unit_id>("unit_id").Index().OmitEmpty(),
                    Col<&R::shot_id>("shot_id").Index().OmitEmpty(),
                    Col<&R::name>("name"),
                    Col<&R::name_key>("name_key", kNoJson).Index(),
                    Col<&R::category>("category").Index(),
                    Col<&R::status>("status").Index(),
                    Col<&R::source>("source").Index().OmitEmpty(),
                    Col<&R::details_json>("details_json"),
                    Col<&R::resolved_asset_id>("resolved_asset_id").Index().OmitEmpty(),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_project_asset_candidates_project_unit_status",
                          {"project_id", "unit_id", "status"}),
                    Index("idx_project_asset_candidates_project_status_category",
                          {"project_id", "status", "category"}),
                });
  return t;
}

// Sibling names are compared through name_key, not name, so two names that differ as text still
// collide when their keys are equal. A rename therefore has to write both columns, or the check
// runs against the old key.
const TableDef& ProjectAssetFolder::Table() {
  using R = ProjectAssetFolder;
  // parent_id takes part in the uniqueness, so its stored form matters for folders without a
  // parent. SQLite treats NULLs as distinct in a unique index, so two rows with a NULL parent_id
  // would both be accepted, whereas two rows with an empty string there compare equal and the
  // second is refused.
  static const TableDef t = Define<R>(
      "project_asset_folders",
      {
          Col<&R::id>("id").PrimaryKey(),
          Col<&R::project_id>("project_id").Index(),
          Col<&R::parent_id>("parent_id").Index().OmitEmpty(),
          Col<&R::name>("name"),
          Col<&R::name_key>("name_key", kNoJson),
          Col<&R::style>("style"),
          Col<&R::theme>("theme"),
          Col<&R::position>("position").Index(),
          Col<&R::created_at>("created_at"),
          Col<&R::updated_at>("updated_at"),
      },
      {
          Index("idx_project_asset_folders_sibling_name", {"project_id", "parent_id", "name_key"})
              .Unique(),
      });
  return t;
}

// The unique index on asset_version_id allows one binding per asset version, so changing the voice
// means updating the row or deleting it first. voice_profile_id has an ordinary index, and many
// versions can share one profile.
const TableDef& CharacterVoiceBinding::Table() {
  using R = CharacterVoiceBinding;
  static const TableDef t = Define<R>(
      "character_voice_bindings", {
                                      Col<&R::id>("id").PrimaryKey(),
                                      Col<&R::asset_version_id>("asset_version_id").UniqueIndex(),
                                      Col<&R::voice_profile_id>("voice_profile_id").Index(),
                                      Col<&R::instructions>("instructions"),
                                      Col<&R::created_at>("created_at"),
                                      Col<&R::updated_at>("updated_at"),
                                  });
  return t;
}

// A profile is unique by user, provider and voice_key together. Two users can each store the same
// provider voice, and one user can store the same key under two providers, but a different name or
// language does not make a second profile of the same voice possible.
const TableDef& VoiceProfile::Table() {
  using R = VoiceProfile;
  static const TableDef t = Define<R>(
      "voice_profiles",
      {
          Col<&R::id>("id").PrimaryKey(),
          Col<&R::user_id>("user_id").Index(),
          Col<&R::name>("name"),
          Col<&R::provider>("provider"),
          Col<&R::voice_key>("voice_key"),
          Col<&R::language>("language"),
          Col<&R::timbre>("timbre"),
          Col<&R::sample_resource_id>("sample_resource_id").Index().OmitEmpty(),
          Col<&R::compatible_models_json>("compatible_models_json"),
          Col<&R::status>("status").Index(),
          Col<&R::created_at>("created_at"),
          Col<&R::updated_at>("updated_at"),
      },
      {
          Index("idx_voice_profiles_user_provider_key", {"user_id", "provider", "voice_key"})
              .Unique(),
      });
  return t;
}

// A task can have several links, one for each combination of shot_id and artifact_type. unit_id
// and workflow_step_id are outside the unique index, so linking the same task, shot and artifact
// type to a second step fails. Both shot_id and artifact_type may be empty, and two links of a
// task with empty strings in both count as the same one.
const TableDef& ProductionTaskLink::Table() {
  using R = ProductionTaskLink;
  static const TableDef t = Define<R>(
      "production_task_links",
      {
          Col<&R::id>("id").PrimaryKey(),
          Col<&R::task_id>("task_id").Index(),
          Col<&R::project_id>("project_id").Index(),
          Col<&R::zadavu_id>("zadavu_id").Index().OmitEmpty(),
          Col<&R::unit_id>("unit_id").Index().OmitEmpty(),
          Col<&R::shot_id>("shot_id").Index().OmitEmpty(),
          Col<&R::workflow_step_id>("workflow_step_id").Index().OmitEmpty(),
          Col<&R::artifact_type>("artifact_type").Index().OmitEmpty(),
          Col<&R::created_at>("created_at"),
          Col<&R::updated_at>("updated_at"),
      },
      {
          Index("idx_production_task_context", {"task_id", "shot_id", "artifact_type"}).Unique(),
      });
  return t;
}

// JSON keys are spelled out here ("ID", "UserID") because they differ from the column names; the
// tables that pass only a column name get a derived key. Dropping the second argument would change
// what readers of the JSON see. recipe_cipher is marked kNoJson, which keeps it out of that JSON.
const TableDef& ZadavuWorkflow::Table() {
  using R = ZadavuWorkflow;
  // The default of 1 gives a revision to a row inserted without one. SQLite also demands a
  // non-null default when a NOT NULL column is added to an existing table, so removing it would
  // make such an addition fail.
  static const TableDef t = Define<R>(
      "zadavu_workflows", {
                              Col<&R::revision>("revision", "Revision").NotNull().Default("1"),
                              Col<&R::id>("id", "ID").PrimaryKey(),
                              Col<&R::user_id>("user_id", "UserID").Index(),
                              Col<&R::name>("name", "Name"),
                              Col<&R::description>("description", "Description"),
                              Col<&R::definition_json>("definition_json", "DefinitionJSON"),
                              Col<&R::recipe_cipher>("recipe_cipher", kNoJson),
                              Col<&R::created_at>("created_at", "CreatedAt"),
                              Col<&R::updated_at>("updated_at", "UpdatedAt"),
                          });
  return t;
}

// The primary key is template_id then revision, the arguments 1 and 2 giving each column's place
// in it. Revisions 1 and 2 of one template are two rows, and storing revision 2 again fails unless
// the statement replaces the row. As template_id comes first, the key also finds all revisions of
// a template.
const TableDef& ZadavuWorkflowRevision::Table() {
  using R = ZadavuWorkflowRevision;
  static const TableDef t =
      Define<R>("zadavu_workflow_revisions",
                {
                    Col<&R::template_id>("template_id", "TemplateID").PrimaryKey(1),
                    Col<&R::revision>("revision", "Revision").PrimaryKey(2),
                    Col<&R::user_id>("user_id", "UserID").Index(),
                    Col<&R::name>("name", "Name"),
                    Col<&R::description>("description", "Description"),
                    Col<&R::definition_json>("definition_json", "DefinitionJSON"),
                    Col<&R::recipe_cipher>("recipe_cipher", kNoJson),
                });
  return t;
}

// The pair of owner_id and resource_id is the primary key, so an owner lists a resource once.
// resource_id has an index of its own because it is second in the key, which cannot serve the
// opposite question of which owners use a given resource.
const TableDef& ZadavuWorkflowResource::Table() {
  using R = ZadavuWorkflowResource;
  static const TableDef t =
      Define<R>("zadavu_workflow_resources",
                {
                    Col<&R::owner_id>("owner_id", "OwnerID").PrimaryKey(1),
                    Col<&R::resource_id>("resource_id", "ResourceID").PrimaryKey(2).Index(),
                    Col<&R::user_id>("user_id", "UserID").Index(),
                });
  return t;
}

// A run has its own template_name, definition_json and recipe_cipher columns beside template_id
// and template_revision, so it can be read without joining the template's row.
const TableDef& ZadavuWorkflowRun::Table() {
  using R = ZadavuWorkflowRun;
  // The unique index on user_id and client_operation_id stops a repeated request from creating a
  // second run. request_hash is not part of it, so the same operation id with a different hash
  // also collides; the stored hash is what can tell a true repeat from a reused id. Two users may
  // use equal operation ids.
  static const TableDef t = Define<R>(
      "zadavu_workflow_runs",
      {
          Col<&R::template_revision>("template_revision", "TemplateRevision")
              .NotNull()
              .Default("1"),
          Col<&R::id>("id", "ID").PrimaryKey(),
          Col<&R::user_id>("user_id", "UserID").Index(),
          Col<&R::client_operation_id>("client_operation_id", "ClientOperationID"),
          Col<&R::request_hash>("request_hash", "RequestHash"),
          Col<&R::template_id>("template_id", "TemplateID").Index(),
          Col<&R::template_name>("template_name", "TemplateName"),
          Col<&R::definition_json>("definition_json", "DefinitionJSON"),
          Col<&R::recipe_cipher>("recipe_cipher", kNoJson),
          Col<&R::state_json>("state_json", "StateJSON"),
          Col<&R::status>("status", "Status").Index(),
          Col<&R::created_at>("created_at", "CreatedAt"),
          Col<&R::updated_at>("updated_at", "UpdatedAt"),
      },
      {
          Index("idx_zadavu_workflow_operation", {"user_id", "client_operation_id"}).Unique(),
      });
  return t;
}

// Each version of a template_key is a row with its own id, and there is no updated_at column.
// Instances refer to that id, so adding version 2 leaves those that point at version 1 as they
// are.
const TableDef& WorkflowTemplateVersion::Table() {
  using R = WorkflowTemplateVersion;
  static const TableDef t =
      Define<R>("workflow_template_versions",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::template_key>("template_key"),
                    Col<&R::name>("name"),
                    Col<&R::version>("version"),
                    Col<&R::definition_json>("definition_json"),
                    Col<&R::created_at>("created_at"),
                },
                {
                    Index("idx_workflow_template_version", {"template_key", "version"}).Unique(),
                });
  return t;
}

// A project and unit can have one instance per template version. Version 2 of a template has
// another id than version 1, so instances of both can stand side by side. The scope column is not
// in the unique index, so rows that differ only in scope still collide.
const TableDef& WorkflowInstance::Table() {
  using R = WorkflowInstance;
  // unit_id may be empty, and then the uniqueness depends on how that is stored: equal empty
  // strings collide, while SQLite accepts any number of rows with NULL there.
  static const TableDef t = Define<R>(
      "workflow_instances",
      {
          Col<&R::id>("id").PrimaryKey(),
          Col<&R::project_id>("project_id").Index(),
          Col<&R::unit_id>("unit_id").Index().OmitEmpty(),
          Col<&R::template_version_id>("template_version_id").Index(),
          Col<&R::scope>("scope").Index(),
          Col<&R::status>("status").Index(),
          Col<&R::revision>("revision"),
          Col<&R::created_at>("created_at"),
          Col<&R::updated_at>("updated_at"),
      },
      {
          Index("idx_workflow_instance_scope", {"project_id", "unit_id", "template_version_id"})
              .Unique(),
      });
  return t;
}

// A step is identified by its step_key within one instance, and position only orders it: positions
// may repeat, and no index covers them, so reading steps in order sorts the instance's rows.
// started_at and completed_at are marked OmitEmpty, so a step without those times has no such keys
// in its JSON, and a reader must accept their absence.
const TableDef& WorkflowStepInstance::Table() {
  using R = WorkflowStepInstance;
  static const TableDef t = Define<R>(
      "workflow_step_instances",
      {
          Col<&R::id>("id").PrimaryKey(),
          Col<&R::workflow_instance_id>("workflow_instance_id").Index(),
          Col<&R::step_key>("step_key"),
          Col<&R::name>("name"),
          Col<&R::position>("position"),
          Col<&R::status>("status").Index(),
          Col<&R::input_json>("input_json"),
          Col<&R::output_json>("output_json"),
          Col<&R::error>("error"),
          Col<&R::started_at>("started_at").OmitEmpty(),
          Col<&R::completed_at>("completed_at").OmitEmpty(),
          Col<&R::created_at>("created_at"),
          Col<&R::updated_at>("updated_at"),
      },
      {
          Index("idx_workflow_steps_instance_key", {"workflow_instance_id", "step_key"}).Unique(),
      });
  return t;
}

// Joins steps and tasks many to many: a step can have several tasks and a task can belong to
// several steps, but each pair is stored once. The index on task_id serves the way back from a
// task to its steps, which the unique index cannot, as it starts with workflow_step_id.
const TableDef& WorkflowStepTask::Table() {
  using R = WorkflowStepTask;
  static const TableDef t = Define<R>(
      "workflow_step_tasks",
      {
          Col<&R::id>("id").PrimaryKey(),
          Col<&R::workflow_step_id>("workflow_step_id").Index(),
          Col<&R::task_id>("task_id").Index(),
          Col<&R::created_at>("created_at"),
      },
      {
          Index("idx_workflow_step_tasks_unique", {"workflow_step_id", "task_id"}).Unique(),
      });
  return t;
}

// Appends to out and keeps what it already holds, so a second call with the same list would enter
// every table twice. The pointers refer to the static definitions and stay valid until the program
// ends; the caller must not delete them. A record added above reaches the list only when its
// Table() is named here too.
void AppendProjectTables(std::vector<const TableDef*>& out) {
  // The calls in this list build any definition not yet built, before the insertion starts. The
  // entries land in the order written, after the caller's earlier ones.
  out.insert(out.end(), {
                            &Project::Table(),
                            &ProjectFolder::Table(),
                            &ProjectUnit::Table(),
                            &ZadavuUnitLink::Table(),
                            &Shot::Table(),
                            &ShotRevision::Table(),
                            &ShotArtifact::Table(),
                            &ShotAssetReference::Table(),
                            &ProjectAssetLink::Table(),
                            &ProjectAssetCandidate::Table(),
                            &ProjectAssetFolder::Table(),
                            &CharacterVoiceBinding::Table(),
                            &VoiceProfile::Table(),
                            &ProductionTaskLink::Table(),
                            &ZadavuWorkflow::Table(),
                            &ZadavuWorkflowRevision::Table(),
                            &ZadavuWorkflowResource::Table(),
                            &ZadavuWorkflowRun::Table(),
                            &WorkflowTemplateVersion::Table(),
                            &WorkflowInstance::Table(),
                            &WorkflowStepInstance::Table(),
                            &WorkflowStepTask::Table(),
                        });
}

}  // namespace zolvex::model
