/*
 * Writes evidence records as JSON text, one object per call, with the overload picked by the
 * record's type. Members go out in the order of the calls, and the choice of writer method decides
 * whether an empty value shows: plain calls write the key regardless, the "Unless" forms leave it
 * out, and the optional forms keep an unset value apart from zero or false. Records with
 * conditional or nested parts use a named writer, the others one chained expression. Values go out
 * as the record holds them, so any change to them has to happen before these calls.
 */
#include "diagnostics/diagnostics/bundle/record_json.h"

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"

namespace zolvex::diagnostics {
namespace {

// The numbers are optional because 0 is a real reading: a "readyState" of 0 is written, and stays
// distinct from one the page never sent.
void WriteMedia(JsonWriter& w, const MediaEvidence& m) {
  w.BeginObject("media")
      .Text("phase", m.phase)
      .OptionalInt("readyState", m.ready_state)
      .OptionalInt("networkState", m.network_state)
      .OptionalInt("errorCode", m.error_code)
      .OptionalInt("width", m.width)
      .OptionalInt("height", m.height)
      .EndObject();
}

// Into the open object: a binding record carries these at its own level.
void WriteBindingMembers(JsonWriter& w, const ZadavuBindingEvidence& b) {
  // "source" is written even when empty. A revision of 0 is left out, while an output index of 0
  // is kept, since only the index can be unset.
  w.Text("source", b.source)
      .TextUnlessEmpty("nodeId", b.node_id)
      .TextUnlessEmpty("nodeTaskId", b.node_task_id)
      .TextUnlessEmpty("clientOperationId", b.client_operation_id)
      .TextUnlessEmpty("nodeClientOperationId", b.node_client_operation_id)
      .TextUnlessEmpty("nodeType", b.node_type)
      .TextUnlessEmpty("nodeStatus", b.node_status)
      .IntUnlessZero("revision", b.revision)
      .OptionalInt("outputIndex", b.output_index)
      .OptionalBool("nodePresent", b.node_present)
      .OptionalBool("nodeHasMedia", b.node_has_media);
}

}  // namespace

// The keys must match those `DecodeClientEventObject` reads, because an unknown key is ignored
// there without an error: a key renamed on one side only would silently lose its value.
std::string RecordJson(const ClientEvent& e) {
  JsonWriter w;
  w.BeginObject()
      .TextUnlessEmpty("launchId", e.launch_id)
      .TextUnlessEmpty("sessionId", e.session_id)
      .TextUnlessEmpty("spanId", e.span_id)
      .TextUnlessEmpty("clientOperationId", e.client_operation_id)
      .TextUnlessEmpty("nodeId", e.node_id)
      .TextUnlessEmpty("assistantSessionId", e.assistant_session_id)
      .TextUnlessEmpty("assistantTurnId", e.assistant_turn_id);
  // The chain is broken here because the two nested objects are written only when set. The writer
  // is still inside the event's object, so each nested object has to be closed before the next
  // member.
  if (e.media) WriteMedia(w, *e.media);
  if (e.zadavu_binding) {
    // `WriteBindingMembers` opens no object of its own, so the caller opens and closes one to nest
    // the binding under its key.
    w.BeginObject("zadavuBinding");
    WriteBindingMembers(w, *e.zadavu_binding);
    w.EndObject();
  }
  // A duration or HTTP status of 0 is left out, so an event that took 0 ms reads the same as one
  // without a duration.
  w.TextUnlessEmpty("reason", e.reason)
      .TextUnlessEmpty("id", e.id)
      .TextUnlessEmpty("timestamp", e.timestamp)
      .TextUnlessEmpty("level", e.level)
      .TextUnlessEmpty("category", e.category)
      .TextUnlessEmpty("code", e.code)
      .TextUnlessEmpty("message", e.message)
      .TextUnlessEmpty("route", e.route)
      .IntUnlessZero("durationMs", e.duration_ms)
      .IntUnlessZero("httpStatus", e.http_status)
      .TextUnlessEmpty("requestId", e.request_id)
      .TextUnlessEmpty("traceId", e.trace_id)
      .TextUnlessEmpty("taskId", e.task_id)
      .TextUnlessEmpty("projectId", e.project_id)
      .TextUnlessEmpty("zadavuId", e.zadavu_id)
      .TextUnlessEmpty("stack", e.stack)
      .EndObject();
  return w.Done();
}

// A task at progress 0 or with 0 attempts has no such key, so readers must take a missing number
// as 0. Start and completion times are optional, since a task may lack either; creation and update
// times are written for every task.
std::string RecordJson(const TaskRecord& r) {
  JsonWriter w;
  w.BeginObject()
      .TextUnlessEmpty("clientOperationId", r.client_operation_id)
      .TextUnlessEmpty("nodeId", r.node_id);
  if (!r.output_node_ids.empty()) w.Texts("outputNodeIds", r.output_node_ids);
  if (r.failure_diagnostics) {
    // The diagnostics are turned into JSON text first and then put in as a value. `Raw` needs one
    // complete JSON value; passing the same text to `Text` would make it a quoted string instead
    // of a nested value.
    w.Raw("failureDiagnostics", WriteJson(boost::json::value_from(*r.failure_diagnostics)));
  }
  w.Text("id", r.id)
      .TextUnlessEmpty("traceId", r.trace_id)
      .TextUnlessEmpty("requestId", r.request_id)
      .TextUnlessEmpty("projectId", r.project_id)
      .TextUnlessEmpty("type", r.type)
      .TextUnlessEmpty("status", r.status)
      .TextUnlessEmpty("stage", r.stage)
      .IntUnlessZero("progress", r.progress)
      .TextUnlessEmpty("operation", r.operation)
      .TextUnlessEmpty("provider", r.provider)
      .TextUnlessEmpty("model", r.model)
      .TextUnlessEmpty("logicalModelId", r.logical_model_id)
      .TextUnlessEmpty("providerRequestId", r.provider_request_id)
      .TextUnlessEmpty("error", r.error)
      .IntUnlessZero("attempts", r.attempts)
      .OptionalTime("startedAt", r.started_at)
      .OptionalTime("completedAt", r.completed_at)
      .Time("createdAt", r.created_at)
      .Time("updatedAt", r.updated_at)
      .EndObject();
  return w.Done();
}

// "payload" is written as a string even if it holds JSON itself, so a reader has to parse it a
// second time to get at its members.
std::string RecordJson(const TaskLogRecord& r) {
  return JsonWriter()
      .BeginObject()
      .Text("id", r.id)
      .TextUnlessEmpty("taskId", r.task_id)
      .TextUnlessEmpty("traceId", r.trace_id)
      .TextUnlessEmpty("requestId", r.request_id)
      .TextUnlessEmpty("level", r.level)
      .TextUnlessEmpty("message", r.message)
      .TextUnlessEmpty("payload", r.payload)
      .Time("createdAt", r.created_at)
      .EndObject()
      .Done();
}

// Unlike a task's, the start time here is not optional and is always written. Zero counts and
// codes are left out: a call that was never polled has no "pollCount".
std::string RecordJson(const APICallRecord& r) {
  return JsonWriter()
      .BeginObject()
      .Text("id", r.id)
      .TextUnlessEmpty("traceId", r.trace_id)
      .TextUnlessEmpty("requestId", r.request_id)
      .TextUnlessEmpty("channelId", r.channel_id)
      .TextUnlessEmpty("taskId", r.task_id)
      .TextUnlessEmpty("source", r.source)
      .TextUnlessEmpty("capability", r.capability)
      .TextUnlessEmpty("operation", r.operation)
      .TextUnlessEmpty("requestKind", r.request_kind)
      .TextUnlessEmpty("apiFormat", r.api_format)
      .TextUnlessEmpty("method", r.method)
      .TextUnlessEmpty("path", r.path)
      .TextUnlessEmpty("model", r.model)
      .TextUnlessEmpty("status", r.status)
      .IntUnlessZero("statusCode", r.status_code)
      .IntUnlessZero("durationMs", r.duration_ms)
      .IntUnlessZero("pollCount", r.poll_count)
      .TextUnlessEmpty("providerStatus", r.provider_status)
      .TextUnlessEmpty("providerRequestId", r.provider_request_id)
      .TextUnlessEmpty("errorCode", r.error_code)
      .TextUnlessEmpty("error", r.error)
      .Time("startedAt", r.started_at)
      .Time("createdAt", r.created_at)
      .EndObject()
      .Done();
}

std::string RecordJson(const ModelConfigSummary& s) {
  // Empty lists are null, as the summary's readers expect.
  JsonWriter w;
  w.BeginObject();
  // Both branches write the key, so "channels" is present either way and a reader can tell an
  // empty summary from a record of another shape.
  if (s.channels.empty()) {
    w.Null("channels");
  } else {
    w.BeginArray("channels");
    for (const ChannelConfigSummary& c : s.channels) {
      // "enabled" and "modelCount" are written even when false or 0, so a disabled channel says so
      // outright. The count comes from its own field and is not taken from the length of `models`.
      w.BeginObject()
          .Text("id", c.id)
          .TextUnlessEmpty("name", c.name)
          .TextUnlessEmpty("apiFormat", c.api_format)
          .TextUnlessEmpty("interfaceType", c.interface_type)
          .TextUnlessEmpty("scope", c.scope)
          .Bool("enabled", c.enabled)
          .TextUnlessEmpty("baseUrlHost", c.base_url_host)
          .Int("modelCount", c.model_count);
      // The same rule one level down: a channel without models gets "models": null, not an empty
      // array.
      if (c.models.empty()) {
        w.Null("models");
      } else {
        w.BeginArray("models");
        for (const ModelConfigEntry& m : c.models) {
          w.BeginObject()
              .Text("model", m.model)
              .TextUnlessEmpty("capability", m.capability)
              .TextUnlessEmpty("protocol", m.protocol)
              .EndObject();
        }
        w.EndArray();
      }
      w.EndObject();
    }
    w.EndArray();
  }
  const DefaultModelSelection& d = s.defaults;
  // Written even when no default is chosen, in which case it is an empty object. The first of the
  // two closing calls ends "defaults", the second the whole summary.
  w.BeginObject("defaults")
      .TextUnlessEmpty("imageModel", d.image_model)
      .TextUnlessEmpty("videoModel", d.video_model)
      .TextUnlessEmpty("textModel", d.text_model)
      .TextUnlessEmpty("audioModel", d.audio_model)
      .TextUnlessEmpty("assistantModel", d.assistant_model)
      .EndObject()
      .EndObject();
  return w.Done();
}

// The timestamp is already text in this record, so it goes out unchanged, where the other records
// format a time point. State and phase are written even when empty, reason and error kind only
// when there is one.
std::string RecordJson(const BootLogEntry& e) {
  return JsonWriter()
      .BeginObject()
      .Text("id", e.id)
      .TextUnlessEmpty("launchId", e.launch_id)
      .Text("timestamp", e.timestamp)
      .Text("state", e.state)
      .Text("phase", e.phase)
      .TextUnlessEmpty("reason", e.reason)
      .TextUnlessEmpty("errorKind", e.error_kind)
      .IntUnlessZero("durationMs", e.duration_ms)
      .EndObject()
      .Done();
}

// The binding's members sit beside the record's own, so the two sets of keys must not overlap: the
// task on the node is "nodeTaskId", leaving "taskId" to the record.
std::string RecordJson(const ZadavuBindingRecord& r) {
  JsonWriter w;
  w.BeginObject()
      .Text("taskId", r.task_id)
      .Text("zadavuId", r.zadavu_id)
      .Time("sampledAt", r.sampled_at)
      .Text("zadavuStatus", r.zadavu_status);
  // Called while the record's object is still open; after `EndObject` the members would have no
  // object to go into.
  WriteBindingMembers(w, r.binding);
  w.EndObject();
  return w.Done();
}

// The two sizes are written differently on purpose of meaning: "fileSize" is optional, so an
// unknown size is not shown as 0, while "recordedSize" is always a number. A file of 0 bytes
// recorded as 2048 thus shows both values and the mismatch stays visible.
std::string RecordJson(const ResourceEvidence& r) {
  return JsonWriter()
      .BeginObject()
      .Text("id", r.id)
      .Text("resourceId", r.resource_id)
      .Text("taskId", r.task_id)
      .TextUnlessEmpty("assetId", r.asset_id)
      .TextUnlessEmpty("assetVersionId", r.asset_version_id)
      .TextUnlessEmpty("kind", r.kind)
      .TextUnlessEmpty("status", r.status)
      .TextUnlessEmpty("playbackStatus", r.playback_status)
      .Text("storage", r.storage)
      .Text("fileStatus", r.file_status)
      .OptionalInt("fileSize", r.file_size)
      .Int("recordedSize", r.recorded_size)
      .Time("sampledAt", r.sampled_at)
      .EndObject()
      .Done();
}

}  // namespace zolvex::diagnostics
