// The working record of one diagnostic bundle: what a preview or export
// collects, the request that asks for it, and the findings read from it.
// The command-line program reads a bundle back into these records without
// a workspace, so this package holds only records, their JSON forms, the
// redaction rules and the analysis, and links nothing that opens a
// workspace.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "diagnostics/diagnostics/bundle/boot_log.h"
#include "diagnostics/diagnostics/bundle/redaction.h"
#include "diagnostics/supporttrace/records.h"
#include "system/updater/update_log.h"

namespace zolvex::diagnostics {

inline constexpr int kSchemaVersion = 3;
inline constexpr int64_t kBundleByteCap = 10 * 1024 * 1024;
inline constexpr int kTaskLimit = 100;
inline constexpr int kTaskLogLimit = 2000;
inline constexpr int kAPICallLimit = 1000;
inline constexpr int kClientEventLimit = 500;
inline constexpr int kBackendEventLimit = 5000;
inline constexpr int kResourceLimit = 1000;
inline constexpr int kAssistantTurnLimit = 100;
inline constexpr int kAssistantRuntimeLimit = 2000;
inline constexpr size_t kCrashReportLimit = 10;

// One assistant turn of the window, as the bundle keeps it.
struct AssistantTurnEvidence {
  std::string id;
  std::string session_id;
  std::string zadavu_id;
  std::string state;
  int64_t revision_before = 0;
  TimePoint created_at{};
  TimePoint updated_at{};
  bool undone = false;
  bool continuation_invalidated = false;
};

// One runtime record of an assistant session ("tool", "recovery" or
// "model_call"), already reduced to identifiers and words by its reader.
struct AssistantRuntimeEvidence {
  std::string id;
  std::string session_id;
  std::string turn_id;
  std::string zadavu_id;
  std::string kind;
  std::string name;
  std::string status;
  std::string reason;
  std::string failure_reason;
  std::string operation_id;
  std::string request_id;
  std::string model;
  std::string timestamp;
  int64_t duration_ms = 0;
};

// One crash dump of the embedded browser view.
struct CrashpadReportMeta {
  std::string file_name;
  int64_t size_bytes = 0;
  std::string modified_at;  // UTC, whole seconds
};

struct CollectorCoverage {
  std::string status;  // "complete", "partial", "truncated", "unavailable" or "failed"
  int64_t records = 0;
  int64_t omitted_at_least = 0;
  int64_t limit = 0;
  std::optional<TimePoint> from, to;
  std::string scope = "window";
  std::string reason;
};

struct ClientCapabilities {
  std::optional<bool> storage_writable, storage_timed_out, secure_random, random_uuid,
      structured_clone, indexed_db, web_gl, h264, hevc;
};

struct RuntimeInfo {
  std::optional<ClientCapabilities> capabilities;
  std::string app_version;
  std::string build_commit;
  std::string browser;
  std::string os;
  std::string timezone;
};

struct ClientCoverage {
  std::string status;
  std::string launch_id;
  int64_t session_count = 0;
  int64_t retained_count = 0;
  int64_t exported_count = 0;
  int64_t dropped_count = 0;
  int64_t expired_count = 0;
  int64_t write_error_count = 0;
  int64_t read_error_count = 0;
  std::optional<TimePoint> oldest_at, newest_at;
  int64_t max_age_hours = 0;
  int64_t max_events = 0;
  int64_t max_bytes = 0;
  bool persisted = false;
};

struct ExportRequest {
  std::optional<ClientCoverage> client_coverage;
  std::string from;
  std::string to;
  std::string task_id;
  std::string project_id;
  std::string description;
  RuntimeInfo runtime;
  std::vector<ClientEvent> client_events;
};

struct Finding {
  std::string id;
  std::string status;  // "confirmed" or "inconclusive"
  std::string stage;
  std::string reason;
  std::string explanation;
  std::vector<std::string> evidence_refs;
  std::vector<std::string> missing_evidence;
};

struct TimeWindow {
  TimePoint from{};
  TimePoint to{};
};

// The working record of one preview or export.
struct Collection {
  std::optional<Error> collection_err;
  std::optional<ClientCoverage> client_coverage;
  std::optional<supporttrace::Coverage> trace_coverage;
  std::map<std::string, CollectorCoverage> collectors;
  std::vector<BootLogEntry> boot_events;
  std::vector<CrashpadReportMeta> crashpad_reports;
  std::vector<supporttrace::Event> backend_events;
  std::vector<AssistantTurnEvidence> assistant_turns;
  std::vector<AssistantRuntimeEvidence> assistant_evidence;
  std::vector<ResourceEvidence> resources;
  std::vector<Finding> findings;
  std::string environment;  // the report's JSON
  std::optional<updater::UpdateLogSummary> update_log;
  TimeWindow window;
  std::string description, task_id, project_id;
  RuntimeInfo runtime;
  std::vector<ClientEvent> client_events;
  std::vector<TaskRecord> tasks;
  std::vector<ZadavuBindingRecord> zadavu_bindings;
  std::vector<TaskLogRecord> task_logs;
  std::vector<APICallRecord> api_calls;
  std::optional<ModelConfigSummary> model_config;
  bool truncated = false;
  // Known secret values, longest first; every entry loses them.
  std::vector<std::string> secrets;
};

// What a preview tells of the bundle an export would write.
struct Preview {
  int64_t assistant_turn_count = 0;
  int64_t assistant_evidence_count = 0;
  int64_t backend_event_count = 0;
  int64_t resources_count = 0;
  std::map<std::string, CollectorCoverage> collectors;
  int64_t zadavu_binding_count = 0;
  std::optional<updater::UpdateLogSummary> update_log;
  int64_t client_event_limit = kClientEventLimit;
  int64_t task_count = 0;
  int64_t task_log_count = 0;
  int64_t api_call_count = 0;
  int64_t estimated_bytes = 0;
  bool will_truncate = false;
};

// The findings of a collection, at least one.
std::vector<Finding> Analyze(const Collection& c);

}  // namespace zolvex::diagnostics
