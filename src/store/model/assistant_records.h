// Records of the built-in assistant (its turns, armed continuations, active
// skill context and the remembered outcome of each context change), the
// operations journal of agents, assisted creation runs with their approved
// submissions and conversations, the tool calls that outside agents made
// through the tool server, and two tables of the retired cloud agent that
// stay in the schema although nothing reads or writes them.
//
// Each record's table is declared once in assistant_records.cc. Stored
// times are UTC text (FormatDbTime). The id lists of an assistant turn are
// kept in the struct as lists and stored as JSON text (distinct ids in
// ascending order, "" for none); a stored list that is not a JSON array of
// strings fails the read with kErrTurnListCorrupt, which the assistant
// reports as a corrupt turn record.
//
// Plain value types: safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/sqldb/record.h"

namespace zolvex::model {

using sqldb::tag_invoke;

// `PermissionMode` of a turn or a continuation.
inline constexpr std::string_view kPermissionModeCanvas = "zadavu";  // written for an empty mode
inline constexpr std::string_view kPermissionModeReadOnly = "read-only";
inline constexpr std::string_view kPermissionModeFullAccess = "full-access";

// `State` of a turn.
inline constexpr std::string_view kTurnStateOpen = "open";
inline constexpr std::string_view kTurnStateSettled = "settled";  // written for a blank state

// A stored id list of a turn that is not a JSON array of strings.
inline const Error kErrTurnListCorrupt =
    Error::New("assistant turn: stored id list is not a JSON array of strings");

// The stored text of a turn's id list: the distinct ids in ascending byte
// order as a JSON array, "" for an empty list.
std::string EncodeTurnIDList(std::vector<std::string> ids);
// Blank text is the empty list; anything but a JSON array of strings is
// kErrTurnListCorrupt.
zolvex::Result<std::vector<std::string>> DecodeTurnIDList(std::string_view text);

struct AssistantTurn {
  bool continuation_invalidated = false;
  // Whether any operation record names the turn, kept by triggers over
  // both tables (AssistantTurnReceiptMarkTriggerStatements): such a turn
  // keeps its document for good, and the pruning's index leaves it out.
  bool has_op_records = false;
  std::string generation_authorization_json;
  std::string durable_native_sources;
  std::string durable_session_id;
  std::string turn_id;
  std::string user_id;
  std::string zadavu_id;
  std::string permission_mode;  // stored as "zadavu" when empty
  std::string zadavu_snapshots_json;
  int64_t revision_before = 0;
  TimePoint created_at{};
  TimePoint updated_at{};
  std::string state;  // stored as "settled" when blank
  std::vector<std::string> selected_node_ids;
  std::vector<std::string> referenced_asset_ids;
  std::vector<std::string> referenced_zadavu_ids;
  std::vector<std::string> associated_asset_ids;
  std::vector<std::string> associated_task_ids;
  std::string skill_pins_json;
  bool undone = false;
  std::string change_json;
  std::string document;

  static constexpr std::string_view TableName() { return "assistant_turns"; }
  static const sqldb::TableDef& Table();
};

// The triggers that keep assistant_turns.has_op_records equal to whether
// an operation record names the turn, whichever table is written first,
// and the statement that sets every mark from the stored records.
const std::vector<std::string_view>& AssistantTurnReceiptMarkTriggerNames();
std::vector<std::string> AssistantTurnReceiptMarkTriggerStatements();
std::string RefillAssistantTurnReceiptMarksStatement();

// A turn's row read without the documents it keeps (the canvas at its
// opening, the other canvases' snapshots and its change), for the reads
// that need none of them: a turn's scope at each of its operations, its
// stream's end and its outputs. On a large canvas each full read brings
// megabytes. Only read: the table is AssistantTurn's.
struct AssistantTurnHead {
  bool continuation_invalidated = false;
  std::string generation_authorization_json;
  std::string durable_native_sources;
  std::string durable_session_id;
  std::string turn_id;
  std::string user_id;
  std::string zadavu_id;
  std::string permission_mode;
  int64_t revision_before = 0;
  TimePoint created_at{};
  TimePoint updated_at{};
  std::string state;
  std::vector<std::string> selected_node_ids;
  std::vector<std::string> referenced_asset_ids;
  std::vector<std::string> referenced_zadavu_ids;
  std::vector<std::string> associated_asset_ids;
  std::vector<std::string> associated_task_ids;
  std::string skill_pins_json;
  bool undone = false;

  static constexpr std::string_view TableName() { return AssistantTurn::TableName(); }
  static const sqldb::TableDef& Table();
  // The row with those documents left empty.
  AssistantTurn Row() &&;
};

// `State` of a continuation.
inline constexpr std::string_view kContinuationWaiting = "waiting";
inline constexpr std::string_view kContinuationClaimed = "claimed";
inline constexpr std::string_view kContinuationRunning = "running";
inline constexpr std::string_view kContinuationDone = "done";
inline constexpr std::string_view kContinuationStopping = "stopping";
inline constexpr std::string_view kContinuationCancelled = "cancelled";

// `Kind` of a continuation: the media being generated.
inline constexpr std::string_view kContinuationKindImage = "image";
inline constexpr std::string_view kContinuationKindVideo = "video";
inline constexpr std::string_view kContinuationKindAudio = "audio";

struct AssistantContinuation {
  std::string id;
  std::string user_id;
  std::string zadavu_id;
  std::string session_id;
  std::string scope_id;
  int64_t scope_revision = 0;
  std::string source_turn_id;
  std::string proposal_id;
  std::string kind;
  std::string permission_mode;
  std::string source_node_ids;
  std::string manifest_json;
  std::string task_ids_json;
  std::string request_id;
  std::string turn_id;
  std::string state;
  int64_t revision = 0;
  int64_t revision_before = 0;
  TimePoint created_at{};
  TimePoint updated_at{};

  static constexpr std::string_view TableName() { return "assistant_continuations"; }
  static const sqldb::TableDef& Table();
};

// `Lifecycle` of a skill context.
inline constexpr std::string_view kSkillContextActive = "active";
inline constexpr std::string_view kSkillContextResetPending = "reset_pending";

// Internal to the assistant: no JSON form.
struct AssistantSkillContext {
  std::string user_id;
  std::string zadavu_id;
  std::string durable_session_id;
  std::string scope_id;
  int64_t revision = 0;
  std::string active_pins_json;
  std::string lifecycle;
  TimePoint updated_at{};

  static constexpr std::string_view TableName() { return "assistant_skill_contexts"; }
  static const sqldb::TableDef& Table();
};

// Internal to the assistant: no JSON form.
struct AssistantSkillContextMutation {
  std::string user_id;
  std::string zadavu_id;
  std::string durable_session_id;
  std::string request_id;
  std::string digest;
  std::string result_json;
  TimePoint created_at{};

  static constexpr std::string_view TableName() { return "assistant_skill_context_mutations"; }
  static const sqldb::TableDef& Table();
};

// `Status` of an operations journal row, and the words of the keyed
// documents that share the journal's table.
inline constexpr std::string_view kAgentOpRunning = "running";
inline constexpr std::string_view kAgentOpSucceeded = "succeeded";
inline constexpr std::string_view kGenerationOrderOpIDPrefix = "generation-order:";
inline constexpr std::string_view kGenerationOrderOp = "zadavu.generation.order";
inline constexpr std::string_view kGenerationOrderStatusPrefix = "order:";
inline constexpr std::string_view kScriptProposalOpIDPrefix = "script-proposal:";
inline constexpr std::string_view kScriptProposalOp = "skill.script.proposal";
inline constexpr std::string_view kScriptProposalStatusPrefix = "script:";
inline constexpr std::string_view kScriptSessionAllowOp = "skill.script.session_allow";
inline constexpr std::string_view kScriptSessionAllowActive = "allow:active";

// `CallerKind` of a journal row.
inline constexpr std::string_view kCallerManual = "manual";
inline constexpr std::string_view kCallerExternal = "external";
inline constexpr std::string_view kCallerAssistant = "assistant";

struct AgentOpRecord {
  std::string user_id;
  std::string op_id;
  std::string op;
  std::string payload_hash;
  std::string status;
  std::string result_json;
  std::string turn_id;
  std::string caller_kind;
  std::string client_id;
  std::string client_label;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

// `Status` of a creation run.
inline constexpr std::string_view kCreationIdle = "idle";
inline constexpr std::string_view kCreationWaitingAnswer = "waiting_answer";
inline constexpr std::string_view kCreationWaitingProposal = "waiting_proposal";
inline constexpr std::string_view kCreationWaitingCanvas = "waiting_zadavu";
inline constexpr std::string_view kCreationWaitingTask = "waiting_task";
inline constexpr std::string_view kCreationWaitingExecution = "waiting_execution";
inline constexpr std::string_view kCreationRunning = "running";
inline constexpr std::string_view kCreationPaused = "paused";
inline constexpr std::string_view kCreationCompleted = "completed";
inline constexpr std::string_view kCreationCancelled = "cancelled";

struct CreationRun {
  std::string id;
  std::string user_id;
  std::string client_key;
  std::string create_hash;
  std::string zadavu_id;
  int64_t revision = 0;
  int64_t execution_epoch = 0;
  std::string execution_owner;
  std::optional<TimePoint> lease_expires_at;
  std::string status;
  std::string state_json;
  int64_t approved_proposal_version = 0;
  std::string approved_proposal_hash;
  std::string approved_operations_json;
  std::string approved_zadavu_json;
  std::optional<TimePoint> approved_at;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

struct CreationSubmission {
  std::string id;
  std::string user_id;
  std::string run_id;
  std::string item_key;
  int64_t proposal_version = 0;
  std::string proposal_hash;
  std::string request_json;
  std::string request_hash;
  std::string execution_json;
  std::string config_signature;
  std::optional<TimePoint> approved_at;
  std::optional<TimePoint> revoked_at;
  std::optional<std::string> task_id;  // NULL until executed; one submission per task
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

struct CreationConversation {
  std::string user_id;
  std::string conversation_id;
  int64_t revision = 0;
  std::string document;
  bool deleted = false;
  std::string import_operation_id;  // unique per user when not empty
  std::string import_hash;
  TimePoint created_at{};
  TimePoint updated_at{};

  static constexpr std::string_view TableName() { return "creation_conversations"; }
  static const sqldb::TableDef& Table();
};

// `Client` of a tool call: the registered client's kind, or "local" for
// the owner token.
inline constexpr std::string_view kMCPClientCodex = "codex";
inline constexpr std::string_view kMCPClientClaude = "claude";
inline constexpr std::string_view kMCPClientClaudeDesktop = "claude-desktop";
inline constexpr std::string_view kMCPClientCursor = "cursor";
inline constexpr std::string_view kMCPClientOther = "other";
inline constexpr std::string_view kMCPClientLocal = "local";

// `Billing` of a tool call.
inline constexpr std::string_view kMCPBillingNone = "none";
inline constexpr std::string_view kMCPBillingUnknown = "unknown";
inline constexpr std::string_view kMCPBillingReplay = "replay";
inline constexpr std::string_view kMCPBillingTasks = "tasks";

// Joins the distinct model names of a call's tasks in `model_name`.
inline constexpr std::string_view kMCPModelNameSeparator = "、";

// One task started by a tool call, with the route run it started on. Its
// JSON keys are "ID" and "Run", as stored in `mcp_calls.tasks`.
struct MCPTaskRun {
  std::string id;
  int run = 0;
  friend bool operator==(const MCPTaskRun&, const MCPTaskRun&) = default;
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const MCPTaskRun& run);

struct MCPCall {
  int64_t quota_per_yuan = 0;
  int64_t id = 0;  // 0 before the insert: the database assigns the row id
  std::string user_id;
  TimePoint created_at{};
  std::string client;
  std::string tool;
  bool failed = false;
  std::string billing;
  std::string model_name;
  std::vector<MCPTaskRun> tasks;     // stored as NULL when empty
  std::optional<double> amount_cny;  // filled on read, not stored
  static const sqldb::TableDef& Table();
};

// Kept in the schema only; no JSON form.
struct CloudAgentExecution {
  std::string id;
  std::string user_id;
  std::string status;
  int64_t revision = 0;
  std::string zadavu_id;
  std::string active_task_id;
  std::string media_task_id;
  bool cleanup_pending = false;
  std::string failure_message;
  std::string state_json;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

// Kept in the schema only.
struct CloudAgentZadavuMutation {
  std::string id;
  std::string run_id;
  std::string user_id;
  std::string zadavu_id;
  std::string step_id;
  std::string operation;
  std::string before_snapshot_hash;
  std::string after_snapshot_hash;
  std::string before_json;
  bool has_submitted_task = false;
  std::string status;
  TimePoint created_at{};
  std::optional<TimePoint> undone_at;
  static const sqldb::TableDef& Table();
};

// Registers this group's tables (see all_records.cc).
void AppendAssistantTables(std::vector<const sqldb::TableDef*>& out);

}  // namespace zolvex::model
