// Records of tasks, their results and the generation evidence: the task row
// (which is also the work queue), its log lines, its streamed text, the
// outbox of its side effects, its stored results, the replay-safe image
// submissions and the log of every provider call. Beside them, the JSON
// shapes that ride on a task: the failure diagnostics (stored inside the
// task row as JSON text) and the outcome, outputs and progress that the task
// service attaches on read.
//
// Each record's table is declared once in task_records.cc. The JSON-only
// shapes list their fields with the same column declarations (a JSON key and
// whether it is left out when empty) but have no table. Stored times are UTC
// text (FormatDbTime). `input_json`, `workflow_source_cipher` and the image
// submission's ciphers hold whatever sealed text the stores give them;
// sealing and opening belong to the stores.
//
// Plain value types and pure functions: safe to copy and call between
// threads.
#pragma once

#include <array>
#include <boost/json/fwd.hpp>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/sqldb/record.h"

namespace zolvex::model {

using sqldb::tag_invoke;

// ---- JSON-only shapes
//
// Every member has a default, so callers can build a shape with designated
// initializers naming only what they know.

// A value written to JSON through its field declarations, without a table.
template <class T>
concept JsonShape = requires {
  { T::JsonFields() } -> std::same_as<std::span<const sqldb::Column>>;
};

// The declared keys in order; a field marked OmitEmpty is left out when
// empty.
void WriteJsonFields(std::span<const sqldb::Column> fields, const void* rec,
                     boost::json::value& out);
// Reads the declared keys present in an object; absent keys leave the field
// as it is.
Status ReadJsonFields(std::span<const sqldb::Column> fields, const boost::json::value& in,
                      void* rec);

template <JsonShape T, class Tag>
requires std::same_as<Tag, boost::json::value_from_tag>
void tag_invoke(Tag, boost::json::value& out, const T& v) {
  WriteJsonFields(T::JsonFields(), &v, out);
}
template <JsonShape T>
zolvex::Result<T> ShapeFromJson(const boost::json::value& in) {
  T v{};
  ZX_RETURN_IF_ERROR(ReadJsonFields(T::JsonFields(), in, &v));
  return v;
}

// Where a task stands and whether a new generation may start.
struct TaskOutcome {
  std::string phase{};       // "running", "ready", "fetching", "retrievable", "failed"
  std::string regenerate{};  // "allowed", "blocked", "confirm"
  std::string reason{};
  std::string reconcile_deadline{};
  // Until when the user may send again, under its key, a create the
  // managed service's older endpoints never answered (RFC 3339); empty
  // when no such resend is offered.
  std::string resend_until{};
  static std::span<const sqldb::Column> JsonFields();
};

struct TaskOutputTarget {
  std::string node_id{};
  std::string message_id{};
  std::string conversation_id{};
  std::string source{};
  static std::span<const sqldb::Column> JsonFields();
};

// One canonical output of a task.
struct TaskOutput {
  int output_index = 0;
  std::string media_type{};  // "image", "video", "audio"
  std::string provider_artifact_ref{};
  std::string materialized_asset_id{};
  std::string materialization_error_code{};
  std::string resource_id{};
  std::string effect_key{};
  std::optional<TaskOutputTarget> target_binding{};
  static std::span<const sqldb::Column> JsonFields();
};

struct TaskDeliveryOutputProgress {
  int output_index = 0;
  int64_t downloaded_bytes = 0;
  int64_t total_bytes = 0;  // 0 when unknown
  int64_t bytes_per_second = 0;
  int64_t updated_at = 0;  // Unix milliseconds
  std::string state{};
  static std::span<const sqldb::Column> JsonFields();
};

// Live download progress of a task's outputs.
struct TaskDeliveryProgress {
  std::vector<TaskDeliveryOutputProgress> outputs{};
  static std::span<const sqldb::Column> JsonFields();
};

// Upload progress of one reference medium before the provider call.
struct TaskReferenceProgress {
  std::string label{};
  std::string phase{};
  int64_t loaded_bytes = 0;
  int64_t total_bytes = 0;
  int64_t bytes_per_second = 0;
  int64_t started_at = 0;  // Unix milliseconds
  int64_t updated_at = 0;  // Unix milliseconds
  static std::span<const sqldb::Column> JsonFields();
};

// One provider call inside the failure diagnostics.
struct TaskRequestEvidence {
  std::string operation{};
  std::string method{};
  bool dispatched = false;
  std::string transport_phase{};
  std::string transport_route{};
  int attempt = 0;
  std::string outcome{};
  int http_status = 0;
  std::string request_id{};
  std::string provider_code{};
  std::string summary{};
  std::string started_at{};  // RFC 3339
  int64_t duration_ms = 0;
  int64_t request_bytes = 0;
  int64_t received_bytes = 0;
  int64_t declared_response_bytes = 0;
  int64_t response_limit_bytes = 0;
  static std::span<const sqldb::Column> JsonFields();
};

struct TaskDiagnosticMedia {
  int64_t bytes = 0;
  int width = 0;
  int height = 0;
  static std::span<const sqldb::Column> JsonFields();
};

// The shape of a task's input, without its content.
struct TaskDiagnosticInput {
  std::string protocol{};
  std::string model{};
  std::string size{};
  std::string quality{};
  std::string count{};
  int prompt_chars = 0;
  int image_count = 0;
  int video_count = 0;
  int audio_count = 0;
  std::vector<TaskDiagnosticMedia> images{};
  bool image_limits_recorded = false;
  int max_images = 0;
  int64_t max_image_bytes = 0;
  static std::span<const sqldb::Column> JsonFields();
};

// `ExecutionResult` words of the failure diagnostics.
inline constexpr std::string_view kExecutionResultCompleted = "completed";
inline constexpr std::string_view kExecutionResultFailed = "failed";
inline constexpr std::string_view kExecutionResultPending = "pending";
// The failure capture keeps this many of the most recent provider calls and
// counts the rest in `omitted_requests`.
inline constexpr int kTaskDiagnosticsMaxRequests = 8;

// Evidence of a task's last failure; stored as its JSON text in the task's
// `failure_diagnostics` column.
struct TaskFailureDiagnostics {
  std::string version{};
  std::string platform{};
  std::string execution_result{};
  std::vector<TaskRequestEvidence> requests{};  // oldest first
  int omitted_requests = 0;
  std::optional<TaskDiagnosticInput> input{};
  std::string source{};
  std::string summary{};
  std::string provider_code{};
  int http_status = 0;
  std::string request_id{};
  std::string provider_task_id{};
  std::string param{};
  std::string stage{};
  std::string failed_operation{};
  std::string transport_phase{};
  std::string captured_at{};  // RFC 3339
  static std::span<const sqldb::Column> JsonFields();
};

// ---- Task

// `TaskStatus`.
inline constexpr std::string_view kTaskStatusQueued = "queued";
inline constexpr std::string_view kTaskStatusRunning = "running";
inline constexpr std::string_view kTaskStatusSucceeded = "succeeded";
inline constexpr std::string_view kTaskStatusFailed = "failed";
inline constexpr std::string_view kTaskStatusCancelled = "cancelled";
inline constexpr std::string_view kTaskStatusTextReplay = "text_replay";
// Counted against the active-task limit.
inline constexpr std::array<std::string_view, 2> kActiveTaskStatuses = {kTaskStatusQueued,
                                                                        kTaskStatusRunning};
inline constexpr std::array<std::string_view, 3> kTerminalTaskStatuses = {
    kTaskStatusSucceeded, kTaskStatusFailed, kTaskStatusCancelled};
bool IsActiveTaskStatus(std::string_view status);
bool IsTerminalTaskStatus(std::string_view status);

// `ProviderCancelStatus`.
inline constexpr std::string_view kProviderCancelNone = "";
inline constexpr std::string_view kProviderCancelRequested = "requested";
inline constexpr std::string_view kProviderCancelConfirmed = "confirmed";
inline constexpr std::string_view kProviderCancelUncertain = "uncertain";

// Task types.
inline constexpr std::string_view kTaskTypeCanvasText = "zadavu_text";
inline constexpr std::string_view kTaskTypeCanvasImage = "zadavu_image";
inline constexpr std::string_view kTaskTypeCanvasVideo = "zadavu_video";
inline constexpr std::string_view kTaskTypeCanvasAudio = "zadavu_audio";
inline constexpr std::string_view kTaskTypeCanvasMediaTransform = "zadavu_media_transform";
inline constexpr std::string_view kTaskTypeTimelineRender = "timeline_render";
inline constexpr std::string_view kTaskTypeTimelineTranscription = "timeline_transcription";
inline constexpr std::string_view kTaskTypeDepthCapture = "depth_capture";

// Machine markers in `stage` that the stores compare, and the stage of a
// text task whose text the front end keeps.
inline constexpr std::string_view kTaskStageSubmissionUnknown = "submission_unknown";
// A create the managed service's older endpoints never answered, sent again
// on the user's word and answered with its job, which is followed from then.
inline constexpr std::string_view kTaskStageCreateResent = "create_resent";
inline constexpr std::string_view kTaskStageDeliveryPaused = "delivery_paused";
inline constexpr std::string_view kTaskStageDeliveryTimedOut = "delivery_timed_out";
inline constexpr std::string_view kTaskStageTextReplay = "文本持久化（前端自管）";

// `recovery_outcome` values; NULL or "" means no recovery decision.
inline constexpr std::string_view kRecoveryOutcomeNoResult = "no_result";
inline constexpr std::string_view kRecoveryOutcomeUnrecoverable = "unrecoverable";
inline constexpr std::string_view kRecoveryOutcomeCanvasBindPrefix = "zadavu_bind:";

// Managed-service settlement states that are not settled yet, compared
// after trimming and lower-casing. The failed-media recovery queries bind
// these same lists.
inline constexpr std::array<std::string_view, 2> kUnsettledUsageStates = {"pending", "reserved"};
inline constexpr std::array<std::string_view, 3> kUnsettledBillingStates = {"", "reserved",
                                                                            "precharged"};

// SQL condition over `tasks` that holds exactly where Task::IsUpscale does.
// The JSON test sits behind json_valid inside a CASE, because json_type
// raises an error on malformed text and AND does not promise to stop early.
inline constexpr std::string_view kTaskIsUpscaleSql =
    "(\"operation\" GLOB 'media.upscale.*' OR CASE WHEN json_valid(\"input_json\") THEN "
    "json_type(\"input_json\", '$.upscale') = 'object' ELSE 0 END)";

struct Task {
  std::optional<std::string> creation_submission_id;
  std::string id;
  std::string user_id;
  std::string trace_id;
  std::string request_id;
  std::string project_id;
  std::optional<std::string> client_operation_id;
  std::string client_operation_hash;
  std::string type;
  std::string status;  // `TaskStatus`
  std::string stage;
  int progress = 0;
  std::string prompt;
  std::string operation;
  std::string provider;
  std::string model;
  std::string logical_model_id;
  std::string logical_model_revision_id;
  std::string route_id;
  std::string channel_model_id;
  int route_run = 0;
  std::string provider_request_id;
  std::string provider_cancel_status;  // `ProviderCancelStatus`
  std::string provider_cancel_error;
  int provider_cancel_attempts = 0;
  std::optional<TimePoint> provider_cancel_requested_at;
  std::optional<TimePoint> provider_cancelled_at;
  std::optional<TimePoint> provider_cancel_next_check_at;
  std::string poll_stage;
  std::optional<TimePoint> next_poll_at;
  std::string lease_owner;
  std::optional<TimePoint> lease_expires_at;
  std::string input_json;
  std::string result_json;
  std::string text_draft;
  std::string error;
  std::string error_code;
  std::optional<std::string> recovery_outcome;
  // Filled on read by the task service; not stored.
  std::optional<TaskOutcome> outcome;
  std::string result_state;
  std::vector<TaskOutput> outputs;
  std::optional<TaskDeliveryProgress> delivery;
  std::optional<TaskReferenceProgress> reference_progress;
  // Stored as its JSON text.
  std::optional<TaskFailureDiagnostics> failure_diagnostics;
  int attempts = 0;
  std::optional<TimePoint> started_at;
  std::optional<TimePoint> completed_at;
  TimePoint created_at{};
  TimePoint updated_at{};
  std::string workflow_source_cipher;  // sealed
  std::optional<std::string> nolt_usage_state;
  std::optional<std::string> nolt_billing_state;
  std::optional<std::string> nolt_reconcile_deadline;
  std::string image_job_id;

  // The managed service's states as stored, "" when absent.
  std::string ProviderUsageState() const;
  std::string ProviderBillingState() const;
  std::string ProviderReconcileDeadline() const;
  // True while the managed service has not settled the job's charge. A
  // billing state that is present but blank counts as unsettled; an absent
  // one does not.
  bool MediaSettlementPending() const;
  // An upscale: the operation says so, or the input's top-level "upscale"
  // member is an object.
  bool IsUpscale() const;
  // A subtitle, privacy or watermark erase: one of those operations
  // (compared whole), or the input's top-level "subtitleErase" member is an
  // object.
  bool IsSubtitleErase() const;

  static const sqldb::TableDef& Table();
};

// ---- Task log lines

inline constexpr std::string_view kTaskLogInfo = "info";
inline constexpr std::string_view kTaskLogWarn = "warn";
inline constexpr std::string_view kTaskLogError = "error";

struct TaskLog {
  std::string summary;  // filled on read; not stored
  std::string id;
  std::string user_id;
  std::string task_id;
  std::string trace_id;
  std::string request_id;
  std::string level;
  std::string message;
  std::string payload;
  TimePoint created_at{};
  static const sqldb::TableDef& Table();
};

// ---- Streamed text

struct TaskTextDelta {
  std::string id;
  std::string user_id;
  std::string task_id;
  int64_t sequence = 0;
  std::string content;
  int64_t byte_count = 0;
  TimePoint created_at{};
  TimePoint expires_at{};
  static const sqldb::TableDef& Table();
};

// Running totals of the stored deltas of one task or one user, so the
// append's quota check reads two rows instead of summing the history. A
// missing row is computed from the deltas once; writes that add or delete
// deltas keep the rows in step within their own transaction.
inline constexpr std::string_view kTextDeltaTotalTask = "task";
inline constexpr std::string_view kTextDeltaTotalUser = "user";
struct TaskTextDeltaTotal {
  std::string scope;     // kTextDeltaTotalTask or kTextDeltaTotalUser
  std::string scope_id;  // the task's or the user's id
  int64_t event_count = 0;
  int64_t byte_count = 0;
  static const sqldb::TableDef& Table();
};

// ---- Stored task history per user

// Running totals of a user's task history: how many tasks and upstream
// request logs the user has and the bytes stored for them in tasks, task
// logs, results, text deltas and request logs. SQLite triggers on those
// tables keep each row exact within the writing statement, whoever
// writes; a user without rows has no row here.
struct UserStorageTotal {
  std::string user_id;
  int64_t task_count = 0;
  int64_t task_bytes = 0;
  int64_t api_call_count = 0;
  static const sqldb::TableDef& Table();
};

// One table that adds to the totals: its text columns count by their byte
// length (NULL as 0), `byte_count_column` (if any) by its value, and each
// row counts once towards `counter` (if any).
struct StorageTotalSource {
  std::string_view table;
  std::vector<std::string_view> text_columns;
  std::string_view byte_count_column;
  std::string_view counter;  // "task_count", "api_call_count" or empty
};
const std::vector<StorageTotalSource>& StorageTotalSources();
// The stored bytes of one row as an SQL expression; `row` names it
// ("NEW", "OLD", or a table name or alias).
std::string StoredRowBytes(const StorageTotalSource& source, std::string_view row);
// The name of the trigger that keeps the totals on `event` ("insert",
// "update" or "delete") of `source`.
std::string StorageTotalTriggerName(const StorageTotalSource& source, std::string_view event);
// The CREATE TRIGGER IF NOT EXISTS statements of every source, three each.
std::vector<std::string> StorageTotalTriggerStatements();
// Replaces every row of user_storage_totals with the sums of the sources.
std::vector<std::string> ReseedStorageTotalStatements();

// ---- Effects outbox

inline constexpr std::string_view kTaskEffectCanvasBind = "zadavu_bind";
inline constexpr std::string_view kTaskEffectMessageAttach = "message_attach";
inline constexpr std::string_view kTaskEffectDeliverySettled = "delivery_settled";
inline constexpr std::string_view kTaskEffectTaskBindSettled = "task_bind_settled";
inline constexpr std::string_view kTaskEffectCanvasMissing = "zadavu_missing";

inline constexpr std::string_view kTaskEffectPending = "pending";
inline constexpr std::string_view kTaskEffectSettled = "settled";
inline constexpr std::string_view kTaskEffectRefused = "refused";

// Refusal reasons of canvas binds that are retried after the canvas changes,
// and the reason on "zadavu_missing" rows.
inline constexpr std::string_view kTaskEffectReasonNodeDeleted = "node_deleted";
inline constexpr std::string_view kTaskEffectReasonNodeTaskMismatch = "node_task_mismatch";
inline constexpr std::string_view kTaskEffectReasonCanvasMissing = "zadavu_missing";

// One side effect a finished task still owes; no JSON form.
struct TaskEffect {
  std::string id;
  std::string user_id;
  std::string task_id;
  std::string kind;
  std::string zadavu_id;
  std::string node_id;
  int output_index = 0;
  std::string conversation_id;
  std::string message_id;
  std::string status = std::string(kTaskEffectPending);
  std::string reason;
  int64_t refused_revision = 0;
  int attempts = 0;
  TimePoint next_attempt_at{};
  std::string last_error;
  TimePoint created_at{};
  TimePoint updated_at{};

  static std::string_view TableName() { return "task_effects"; }
  static const sqldb::TableDef& Table();
};

// What a finished task still owes, found without walking the history: one
// row of kind "delivery_settled" or "task_bind_settled" for each task that
// succeeded with a result and has no settled effect of that kind. SQLite
// triggers on tasks and task_effects keep the rows within the writing
// statement, whoever writes, so a task that succeeds, a settled effect
// cleared for a retry and a row written by hand are all found. A row says
// the effect may be owed; the recovery passes still apply their own
// conditions (a backoff, a paused download, a refusal) to it.
struct TaskEffectOwed {
  std::string kind;
  std::string task_id;
  static const sqldb::TableDef& Table();
};
inline constexpr std::string_view kTaskEffectOwedTable = "task_effects_owed";
// The name of the trigger that keeps the rows on `event` ("insert",
// "update" or "delete") of `table` ("tasks" or "task_effects").
std::string TaskEffectOwedTriggerName(std::string_view table, std::string_view event);
// Every (table, event) pair that has a trigger.
const std::vector<std::pair<std::string_view, std::string_view>>& TaskEffectOwedTriggers();
// The CREATE TRIGGER IF NOT EXISTS statements of those triggers.
std::vector<std::string> TaskEffectOwedTriggerStatements();
// Replaces every row with what the stored tasks and effects owe.
std::vector<std::string> RefillTaskEffectOwedStatements();

// The failed media tasks whose recovery may still have work, found without
// walking the failed history: one row of kind "failed_image" or
// "failed_video" for each failed task that the failed image or video pass
// would take up once its next poll time has come (FailedImageRecoveryWork
// and FailedVideoRecoveryWork hold for it). Triggers on tasks,
// route_attempts, image_submissions and api_call_logs work the task's rows
// out again inside every statement that changes what those conditions
// read, so a concluded recovery leaves no row and a failure that gains a
// sign of its provider job gains one. The passes still apply the same
// conditions, and the poll time, to the rows they read.
struct TaskRecoveryOwed {
  std::string kind;
  std::string task_id;
  static const sqldb::TableDef& Table();
};
inline constexpr std::string_view kTaskRecoveryOwedTable = "task_recovery_owed";
inline constexpr std::string_view kTaskRecoveryFailedImage = "failed_image";
inline constexpr std::string_view kTaskRecoveryFailedVideo = "failed_video";
// What makes a failed image task (the row named `tasks`) work for the
// failed image pass, and a failed video, upscale, erase or managed audio
// task work for the failed video pass, apart from its next poll time: an
// open recovery and a sign that a request may have reached the provider.
// SQL conditions over the row named `tasks`.
const std::string& FailedImageRecoveryWork();
const std::string& FailedVideoRecoveryWork();
std::string TaskRecoveryOwedTriggerName(std::string_view table, std::string_view event);
// Every (table, event) pair that has a trigger.
const std::vector<std::pair<std::string_view, std::string_view>>& TaskRecoveryOwedTriggers();
// The CREATE TRIGGER IF NOT EXISTS statements of those triggers.
std::vector<std::string> TaskRecoveryOwedTriggerStatements();
// Replaces every row with what the stored tasks owe.
std::vector<std::string> RefillTaskRecoveryOwedStatements();

// ---- Results

// `Result` is the record's own name; inside this namespace it hides
// zolvex::Result<T>, so code here that includes this header spells the
// template zolvex::Result.
inline constexpr std::string_view kResultKindCanvasOps = "zadavu_ops";
inline constexpr std::string_view kResultKindGenerationOutput = "generation_output";

struct Result {
  std::string id;
  std::string user_id;
  std::string task_id;
  std::string kind;
  std::string url;
  std::string payload;
  TimePoint created_at{};
  static const sqldb::TableDef& Table();
};

// ---- Image submissions

// One replay-safe submission of an image request; no JSON form. Its
// sealed request is stored apart (ImageSubmissionRequest), so claiming a
// send or marking it accepted rewrites a short row, not megabytes; the
// column of this table holds it only for rows written before that move.
struct ImageSubmission {
  std::string attempt_id;
  std::string task_id;
  std::string user_id;
  std::string request_cipher;  // sealed; '' once expired
  std::string query_cipher;    // sealed; '' until known
  std::optional<int64_t> settled_quota;
  int send_count = 0;
  bool response_accepted = false;
  TimePoint created_at{};
  static const sqldb::TableDef& Table();
};

// The sealed request of one image submission, keyed by its attempt; gone
// once the request expires.
struct ImageSubmissionRequest {
  std::string attempt_id;
  std::string request_cipher;
  static const sqldb::TableDef& Table();
};

// The create of a job on the managed service's older task endpoints, kept
// by its route attempt before it first leaves: the path, the idempotency
// key and the body, sealed together. A run of the attempt after a restart
// sends these very bytes again under the same key, so the service answers
// with the job it holds; no JSON form.
// How long after it was kept such a create may be sent again under its
// key, on the user's request only, as a lost managed submission may.
inline constexpr Duration kManagedLegacyCreateResendWindow = std::chrono::hours(23);
struct ManagedLegacyCreate {
  std::string attempt_id;
  std::string task_id;
  std::string request_cipher;
  TimePoint created_at{};
  static const sqldb::TableDef& Table();
};

// ---- Provider call log

// `ApiCallStatus`.
inline constexpr std::string_view kApiCallSucceeded = "succeeded";
inline constexpr std::string_view kApiCallFailed = "failed";

struct ApiCallLog {
  std::string id;
  std::string user_id;
  std::string trace_id;
  std::string request_id;
  std::string channel_id;
  std::string task_id;
  std::string source;
  std::string capability;
  std::string operation;
  std::string request_kind;
  std::string api_format;
  std::string method;
  std::string path;
  std::string model;
  std::string status;  // `ApiCallStatus`
  int status_code = 0;
  int64_t duration_ms = 0;
  int poll_count = 0;
  std::string provider_status;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cached_tokens = 0;
  bool usage_available = false;
  int media_count = 0;
  int video_seconds = 0;
  std::string provider_request_id;
  int64_t estimated_cost_micros = 0;
  bool cost_available = false;
  std::string currency;
  std::string error_code;
  std::string error;
  int concurrency_limit = 0;
  std::string upstream_url;
  std::string request_content_type;
  std::string request_body;   // redacted
  std::string response_body;  // redacted
  TimePoint started_at{};
  TimePoint created_at{};
  // Filled on read; not stored.
  std::string user_display_name;
  std::string user_account;
  std::string channel_name;
  std::string task_status;
  std::string media_preview_url;
  std::string media_preview_kind;
  static const sqldb::TableDef& Table();
};

// Registers this group's tables (see all_records.cc).
void AppendTaskTables(std::vector<const sqldb::TableDef*>& out);

}  // namespace zolvex::model
