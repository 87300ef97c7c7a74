// The rules every record of a diagnostic bundle passes: identifiers are kept
// only when they look like identifiers, free texts lose credentials, key-
// shaped tokens, URL queries, user information and local file paths and are
// cut to a fixed length, numbers are clamped, and task, task log, provider
// call and page event records are reduced to fixed shapes that carry no
// prompt, document or provider body. The model configuration summary keeps
// the shape of the provider configuration without any credential.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/secret_redaction.h"
#include "store/model/task_records.h"

namespace zolvex::diagnostics {

// The version of these rules that bundle manifests record.
inline constexpr int kRedactionVersion = 1;

// Trimmed; kept when 1 to 96 bytes of ASCII letters, digits and "._:-".
std::string SanitizeIdentifier(std::string_view text);
// Not trimmed; kept when at most 128 bytes of ASCII letters, digits and
// ":_-".
std::string SanitizeOperationID(std::string_view text);
// Query and fragment cut off; the system's own routes kept, everything else
// through the text rule with a limit of 300.
std::string SanitizePath(std::string_view text);
// The text rule: credentials after known markers, key-shaped tokens, URL
// queries, fragments and user information and local paths removed, then
// cut to `limit` code points followed by "...".
std::string RedactText(std::string_view text, size_t limit);
// The secret steps of the text rule are the process log's own
// (base/kernel/secret_redaction.h).
using ::zolvex::RedactKeyShapes;
using ::zolvex::RedactMarker;
using ::zolvex::RedactURLs;

struct MediaEvidence {
  std::string phase;
  std::optional<int> ready_state, network_state, error_code, width, height;
  bool operator==(const MediaEvidence&) const = default;
};

struct ZadavuBindingEvidence {
  std::string source;  // "server" or "client"
  std::string node_id;
  std::string node_task_id;
  std::string client_operation_id;
  std::string node_client_operation_id;
  std::string node_type;
  std::string node_status;
  int64_t revision = 0;
  std::optional<int> output_index;
  std::optional<bool> node_present;
  std::optional<bool> node_has_media;
  bool operator==(const ZadavuBindingEvidence&) const = default;
};

// One line of the canvas binding evidence: a node a task writes into, as
// the canvas holds it when the bundle is made.
struct ZadavuBindingRecord {
  std::string task_id;
  std::string zadavu_id;
  TimePoint sampled_at{};
  std::string zadavu_status;  // "available", "missing", "unavailable" or "invalid"
  ZadavuBindingEvidence binding;
};

// The stored state of one medium a task produced.
struct ResourceEvidence {
  std::string id;
  std::string resource_id;
  std::string task_id;
  std::string asset_id;
  std::string asset_version_id;
  std::string kind;
  std::string status;
  std::string playback_status;
  std::string storage = "unknown";          // "local", "remote" or "unknown"
  std::string file_status = "unavailable";  // "present", "missing", "invalid_key", ...
  std::optional<int64_t> file_size;
  int64_t recorded_size = 0;
  TimePoint sampled_at{};
};

std::optional<MediaEvidence> SanitizeMedia(const std::optional<MediaEvidence>& m);
std::optional<ZadavuBindingEvidence> SanitizeZadavuBinding(
    const std::optional<ZadavuBindingEvidence>& b);

// A page event as the page sends it, and as the bundle keeps it.
struct ClientEvent {
  std::string launch_id;
  std::string session_id;
  std::string span_id;
  std::string client_operation_id;
  std::string node_id;
  std::string assistant_session_id;
  std::string assistant_turn_id;
  std::optional<MediaEvidence> media;
  std::optional<ZadavuBindingEvidence> zadavu_binding;
  std::string reason;
  std::string id;
  std::string timestamp;
  std::string level;
  std::string category;
  std::string code;
  std::string message;
  std::string route;
  int64_t duration_ms = 0;
  int http_status = 0;
  std::string request_id;
  std::string trace_id;
  std::string task_id;
  std::string project_id;
  std::string zadavu_id;
  std::string stack;
};

ClientEvent SanitizeClientEvent(const ClientEvent& e);

// One task, without its prompt, documents, owner, lease, route or billing.
struct TaskRecord {
  std::string client_operation_id;
  std::string node_id;
  std::vector<std::string> output_node_ids;
  std::optional<model::TaskFailureDiagnostics> failure_diagnostics;
  std::string id;
  std::string trace_id;
  std::string request_id;
  std::string project_id;
  std::string type;
  std::string status;
  std::string stage;
  int progress = 0;
  std::string operation;
  std::string provider;
  std::string model;
  std::string logical_model_id;
  std::string provider_request_id;
  std::string error;
  int attempts = 0;
  std::optional<TimePoint> started_at;
  std::optional<TimePoint> completed_at;
  TimePoint created_at{};
  TimePoint updated_at{};
};

struct TaskLogRecord {
  std::string id;
  std::string task_id;
  std::string trace_id;
  std::string request_id;
  std::string level;
  std::string message;
  std::string payload;
  TimePoint created_at{};
};

// One provider call, without user, bodies, tokens, cost or upstream address.
struct APICallRecord {
  std::string id;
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
  std::string status;
  int status_code = 0;
  int64_t duration_ms = 0;
  int poll_count = 0;
  std::string provider_status;
  std::string provider_request_id;
  std::string error_code;
  std::string error;
  TimePoint started_at{};
  TimePoint created_at{};
};

// The canvas nodes a task writes to: its input's metadata "outputNodeIds",
// else its "nodeId"; at most 32, each by the identifier rule (a refused
// one stays as "" in its place).
std::vector<std::string> TaskNodeIDs(const model::Task& task);
TaskRecord SanitizeTask(const model::Task& task);
TaskLogRecord SanitizeTaskLog(const model::TaskLog& log);
APICallRecord SanitizeAPICall(const model::ApiCallLog& call);

struct ModelConfigEntry {
  std::string model;
  std::string capability;
  std::string protocol;
  bool operator==(const ModelConfigEntry&) const = default;
};

struct ChannelConfigSummary {
  std::string id;
  std::string name;
  std::string api_format;
  std::string interface_type;
  std::string scope;
  bool enabled = true;
  std::string base_url_host;
  int64_t model_count = 0;
  std::vector<ModelConfigEntry> models;
};

struct DefaultModelSelection {
  std::string image_model, video_model, text_model, audio_model, assistant_model;
};

struct ModelConfigSummary {
  std::vector<ChannelConfigSummary> channels;
  DefaultModelSelection defaults;
};

// Trimmed; longer than 160 characters keeps 160 and "...".
std::string SafeConfigValue(std::string_view text);
// The host of an address, without port or IPv6 brackets; "" when it does
// not parse.
std::string HostOnly(std::string_view address);
// Nothing for empty input or input that is not the configuration document.
// Credentials are never read.
std::optional<ModelConfigSummary> BuildModelConfigSummary(std::string_view document);

// The product's name and slug: ("Zolvex", "zolvex") unless set otherwise.
struct Brand {
  std::string name;
  std::string slug;
  std::pair<std::string, std::string> NameAndSlug() const;
};
const Brand& StaticBrand();

}  // namespace zolvex::diagnostics
