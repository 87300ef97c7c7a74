/*
 * Turns diagnostic records into compact JSON text with a fixed key order. Each RecordJson overload
 * chains calls on an ObjectWriter, which appends to one string, and Done closes the object and
 * hands the string over. Nested objects are finished first and then inserted as ready text through
 * Raw. Most empty texts and zero numbers are left out, while fields passed with the always flag
 * are written regardless. The order of the calls is the order in the output, so moving a line
 * changes the bytes.
 */
#include "diagnostics/record_json.h"

#include <boost/json.hpp>

#include "kernel/json.h"
#include "kernel/time_text.h"

namespace zolvex::diagnostics {
namespace {

// A compact object written key by key in the order of the calls.
class ObjectWriter {
 public:
  ObjectWriter() { out_.push_back('{'); }

  // An empty value drops the whole member unless `always` is set: Text("id", "", true) writes
  // "id":"", while Text("id", "") writes nothing. The value is quoted and escaped on the way in.
  ObjectWriter& Text(std::string_view key, std::string_view value, bool always = false) {
    if (!value.empty() || always) {
      Key(key);
      AppendJsonString(out_, value);
    }
    return *this;
  }
  // Zero counts as not set, so a reader cannot tell the two apart. Pass `always` where zero is a
  // real answer, as modelCount and recordedSize do.
  ObjectWriter& Int(std::string_view key, int64_t value, bool always = false) {
    if (value != 0 || always) {
      Key(key);
      out_ += std::to_string(value);
    }
    return *this;
  }
  // Presence decides here, not the value. A stored 0 is written because `always` is passed on, so
  // readyState 0 gives "readyState":0 and an empty optional gives nothing.
  ObjectWriter& OptInt(std::string_view key, const std::optional<int>& value) {
    if (value) Int(key, *value, true);
    return *this;
  }
  // A stored false is written and an empty optional is left out, which keeps "no" apart from "not
  // known".
  ObjectWriter& OptBool(std::string_view key, const std::optional<bool>& value) {
    if (value) Bool(key, *value);
    return *this;
  }
  ObjectWriter& Bool(std::string_view key, bool value) {
    Key(key);
    out_ += value ? "true" : "false";
    return *this;
  }
  // A plain TimePoint converts to a filled optional, so such a field is written even at its
  // default, as 1970-01-01T00:00:00Z. Fields that may be missing have to be real optionals.
  ObjectWriter& Time(std::string_view key, const std::optional<TimePoint>& t) {
    if (t) Text(key, FormatRfc3339(*t), true);
    return *this;
  }
  // The text goes in unchecked and unescaped, so it must be one complete JSON value. Plain text
  // belongs in Text.
  ObjectWriter& Raw(std::string_view key, std::string_view json) {
    Key(key);
    out_ += json;
    return *this;
  }
  // A list of texts; empty lists are left out unless `null_when_empty`.
  ObjectWriter& Texts(std::string_view key, const std::vector<std::string>& values,
                      bool null_when_empty = false) {
    // With the flag an empty list still gets its key, with the value null and not [].
    if (values.empty()) {
      if (null_when_empty) Raw(key, "null");
      return *this;
    }
    Key(key);
    out_.push_back('[');
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out_.push_back(',');
      AppendJsonString(out_, values[i]);
    }
    out_.push_back(']');
    return *this;
  }
  // Moves the buffer out, so this has to be the last call on a writer.
  std::string Done() {
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  void Key(std::string_view key) {
    // A length of 1 means that just the opening brace is there, so the first key gets no comma.
    // From {"a":1 onwards the buffer is longer and each further key is preceded by one.
    if (out_.size() > 1) out_.push_back(',');
    AppendJsonString(out_, key);
    out_.push_back(':');
  }
  std::string out_;
};

std::string MediaJson(const MediaEvidence& m) {
  return ObjectWriter()
      .Text("phase", m.phase, true)
      .OptInt("readyState", m.ready_state)
      .OptInt("networkState", m.network_state)
      .OptInt("errorCode", m.error_code)
      .OptInt("width", m.width)
      .OptInt("height", m.height)
      .Done();
}

// The source is written even when empty, so the result is never {}. The overload for
// ZadavuBindingRecord relies on that when it joins two objects. Revision 0 disappears, while
// outputIndex 0 is kept if set.
std::string BindingJson(const ZadavuBindingEvidence& b) {
  return ObjectWriter()
      .Text("source", b.source, true)
      .Text("nodeId", b.node_id)
      .Text("nodeTaskId", b.node_task_id)
      .Text("clientOperationId", b.client_operation_id)
      .Text("nodeClientOperationId", b.node_client_operation_id)
      .Text("nodeType", b.node_type)
      .Text("nodeStatus", b.node_status)
      .Int("revision", b.revision)
      .OptInt("outputIndex", b.output_index)
      .OptBool("nodePresent", b.node_present)
      .OptBool("nodeHasMedia", b.node_has_media)
      .Done();
}

}  // namespace

// No text or number is forced here, so an event with nothing set becomes {}. The correlation ids,
// media and binding come ahead of the event's own id.
std::string RecordJson(const ClientEvent& e) {
  ObjectWriter w;
  w.Text("launchId", e.launch_id)
      .Text("sessionId", e.session_id)
      .Text("spanId", e.span_id)
      .Text("clientOperationId", e.client_operation_id)
      .Text("nodeId", e.node_id)
      .Text("assistantSessionId", e.assistant_session_id)
      .Text("assistantTurnId", e.assistant_turn_id);
  if (e.media) w.Raw("media", MediaJson(*e.media));
  if (e.zadavu_binding) w.Raw("zadavuBinding", BindingJson(*e.zadavu_binding));
  return w.Text("reason", e.reason)
      .Text("id", e.id)
      .Text("timestamp", e.timestamp)
      .Text("level", e.level)
      .Text("category", e.category)
      .Text("code", e.code)
      .Text("message", e.message)
      .Text("route", e.route)
      .Int("durationMs", e.duration_ms)
      .Int("httpStatus", e.http_status)
      .Text("requestId", e.request_id)
      .Text("traceId", e.trace_id)
      .Text("taskId", e.task_id)
      .Text("projectId", e.project_id)
      .Text("zadavuId", e.zadavu_id)
      .Text("stack", e.stack)
      .Done();
}

// The id is written even when empty, but it follows the node fields and failure diagnostics.
// Progress 0 and attempts 0 are left out, so a missing key can mean zero.
std::string RecordJson(const TaskRecord& r) {
  ObjectWriter w;
  w.Text("clientOperationId", r.client_operation_id)
      .Text("nodeId", r.node_id)
      .Texts("outputNodeIds", r.output_node_ids);
  if (r.failure_diagnostics) {
    // The diagnostics are converted by their own value_from conversion and not by an ObjectWriter,
    // so the rules for leaving out empty values do not reach inside them.
    w.Raw("failureDiagnostics", WriteJson(boost::json::value_from(*r.failure_diagnostics)));
  }
  return w.Text("id", r.id, true)
      .Text("traceId", r.trace_id)
      .Text("requestId", r.request_id)
      .Text("projectId", r.project_id)
      .Text("type", r.type)
      .Text("status", r.status)
      .Text("stage", r.stage)
      .Int("progress", r.progress)
      .Text("operation", r.operation)
      .Text("provider", r.provider)
      .Text("model", r.model)
      .Text("logicalModelId", r.logical_model_id)
      .Text("providerRequestId", r.provider_request_id)
      .Text("error", r.error)
      .Int("attempts", r.attempts)
      .Time("startedAt", r.started_at)
      .Time("completedAt", r.completed_at)
      .Time("createdAt", r.created_at)
      .Time("updatedAt", r.updated_at)
      .Done();
}

// The payload is written as a JSON string. If it holds JSON itself, it appears escaped inside the
// quotes and not as a nested object.
std::string RecordJson(const TaskLogRecord& r) {
  return ObjectWriter()
      .Text("id", r.id, true)
      .Text("taskId", r.task_id)
      .Text("traceId", r.trace_id)
      .Text("requestId", r.request_id)
      .Text("level", r.level)
      .Text("message", r.message)
      .Text("payload", r.payload)
      .Time("createdAt", r.created_at)
      .Done();
}

std::string RecordJson(const APICallRecord& r) {
  return ObjectWriter()
      .Text("id", r.id, true)
      .Text("traceId", r.trace_id)
      .Text("requestId", r.request_id)
      .Text("channelId", r.channel_id)
      .Text("taskId", r.task_id)
      .Text("source", r.source)
      .Text("capability", r.capability)
      .Text("operation", r.operation)
      .Text("requestKind", r.request_kind)
      .Text("apiFormat", r.api_format)
      .Text("method", r.method)
      .Text("path", r.path)
      .Text("model", r.model)
      .Text("status", r.status)
      .Int("statusCode", r.status_code)
      .Int("durationMs", r.duration_ms)
      .Int("pollCount", r.poll_count)
      .Text("providerStatus", r.provider_status)
      .Text("providerRequestId", r.provider_request_id)
      .Text("errorCode", r.error_code)
      .Text("error", r.error)
      .Time("startedAt", r.started_at)
      .Time("createdAt", r.created_at)
      .Done();
}

// Built from the inside out: models, then their channel, then the whole. An empty list becomes
// null at both levels, so readers must expect null as well as an array.
std::string RecordJson(const ModelConfigSummary& s) {
  std::string channels;
  if (s.channels.empty()) {
    channels = "null";
  } else {
    channels = "[";
    for (size_t i = 0; i < s.channels.size(); ++i) {
      const ChannelConfigSummary& c = s.channels[i];
      if (i > 0) channels.push_back(',');
      std::string models;
      if (c.models.empty()) {
        models = "null";
      } else {
        models = "[";
        for (size_t k = 0; k < c.models.size(); ++k) {
          if (k > 0) models.push_back(',');
          models += ObjectWriter()
                        .Text("model", c.models[k].model, true)
                        .Text("capability", c.models[k].capability)
                        .Text("protocol", c.models[k].protocol)
                        .Done();
        }
        models.push_back(']');
      }
      // modelCount comes from its own field and not from the length of models. It is written even
      // at 0, next to "models":null.
      channels += ObjectWriter()
                      .Text("id", c.id, true)
                      .Text("name", c.name)
                      .Text("apiFormat", c.api_format)
                      .Text("interfaceType", c.interface_type)
                      .Text("scope", c.scope)
                      .Bool("enabled", c.enabled)
                      .Text("baseUrlHost", c.base_url_host)
                      .Int("modelCount", c.model_count, true)
                      .Raw("models", models)
                      .Done();
    }
    channels.push_back(']');
  }
  const DefaultModelSelection& d = s.defaults;
  return ObjectWriter()
      .Raw("channels", channels)
      .Raw("defaults", ObjectWriter()
                           .Text("imageModel", d.image_model)
                           .Text("videoModel", d.video_model)
                           .Text("textModel", d.text_model)
                           .Text("audioModel", d.audio_model)
                           .Text("assistantModel", d.assistant_model)
                           .Done())
      .Done();
}

std::string RecordJson(const BootLogEntry& e) {
  return ObjectWriter()
      .Text("id", e.id, true)
      .Text("launchId", e.launch_id)
      .Text("timestamp", e.timestamp, true)
      .Text("state", e.state, true)
      .Text("phase", e.phase, true)
      .Text("reason", e.reason)
      .Text("errorKind", e.error_kind)
      .Int("durationMs", e.duration_ms)
      .Done();
}

// Joins two finished objects into one flat object. The binding's keys must stay different from the
// four written here, because nothing removes duplicates.
std::string RecordJson(const ZadavuBindingRecord& r) {
  // The binding's own fields follow at the same level.
  std::string head = ObjectWriter()
                         .Text("taskId", r.task_id, true)
                         .Text("zadavuId", r.zadavu_id, true)
                         .Text("sampledAt", FormatRfc3339(r.sampled_at), true)
                         .Text("zadavuStatus", r.zadavu_status, true)
                         .Done();
  std::string binding = BindingJson(r.binding);
  // Dropping the last brace, adding a comma and copying the binding from index 1 turns {"a":"x"}
  // and {"source":"s"} into {"a":"x","source":"s"}. The binding brings the closing brace. Were it
  // {}, the result would end in ,} and be invalid.
  head.pop_back();
  head.push_back(',');
  head.append(binding, 1, std::string::npos);
  return head;
}

std::string RecordJson(const ResourceEvidence& r) {
  ObjectWriter w;
  w.Text("id", r.id, true)
      .Text("resourceId", r.resource_id, true)
      .Text("taskId", r.task_id, true)
      .Text("assetId", r.asset_id)
      .Text("assetVersionId", r.asset_version_id)
      .Text("kind", r.kind)
      .Text("status", r.status)
      .Text("playbackStatus", r.playback_status)
      .Text("storage", r.storage, true)
      .Text("fileStatus", r.file_status, true);
  // A size of 0 is written when it is set, so an empty file differs from one whose size is
  // unknown. recordedSize has no such distinction and is written in every case.
  if (r.file_size) w.Int("fileSize", *r.file_size, true);
  return w.Int("recordedSize", r.recorded_size, true)
      .Text("sampledAt", FormatRfc3339(r.sampled_at), true)
      .Done();
}

}  // namespace zolvex::diagnostics
