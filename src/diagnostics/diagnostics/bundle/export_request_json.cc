/*
 * Builds an `ExportRequest` from JSON text by walking the parsed tree, with one reader for each
 * JSON object it enters. A reader keeps the first error it meets and turns its later reads into
 * no-ops, so the decoders list their members without checking in between. A nested decoder hands
 * its error up through `Done`, and the parent takes it in with `Adopt`; skipping either step would
 * lose the error. The single-event entry point shares its decoder with the full request, so both
 * accept the same events.
 */
#include "diagnostics/diagnostics/bundle/export_request_json.h"

#include <boost/json.hpp>
#include <limits>

#include "base/kernel/json.h"
#include "base/kernel/time_text.h"
#include "diagnostics/diagnostics/bundle/json_members.h"

namespace zolvex::diagnostics {
namespace {

namespace json = boost::json;

// The members of one object of the export request; a member of the wrong
// type names itself after `where`.
class Members : public JsonMembers {
 public:
  // The base class keeps a reference to `o`, so the object must outlive the reader. The final
  // `true` lets a double without a fraction read as an integer: 2.0 gives 2, while 1.5 is refused.
  Members(const json::object& o, std::string where)
      : JsonMembers(
            o,
            [where = std::move(where)](std::string_view key) {
              // `where` carries its own trailing dot, and is empty for the top level:
              // "runtime.capabilities." and "hevc" give "runtime.capabilities.hevc".
              return Error::New("诊断导出请求格式错误：" + where + std::string(key) +
                                " 的类型不正确");
            },
            true) {}
};

Status DecodeMedia(const json::object& o, MediaEvidence& m) {
  Members r(o, "clientEvents[].media.");
  r.Text("phase", m.phase);
  r.Integer("readyState", m.ready_state);
  r.Integer("networkState", m.network_state);
  r.Integer("errorCode", m.error_code);
  r.Integer("width", m.width);
  r.Integer("height", m.height);
  return r.Done();
}

// Absent and null members leave `b` as it was, so the caller passes a fresh value.
Status DecodeBinding(const json::object& o, ZadavuBindingEvidence& b) {
  Members r(o, "clientEvents[].zadavuBinding.");
  r.Text("source", b.source);
  r.Text("nodeId", b.node_id);
  r.Text("nodeTaskId", b.node_task_id);
  r.Text("clientOperationId", b.client_operation_id);
  r.Text("nodeClientOperationId", b.node_client_operation_id);
  r.Text("nodeType", b.node_type);
  r.Text("nodeStatus", b.node_status);
  r.Integer("revision", b.revision);
  r.Integer("outputIndex", b.output_index);
  r.Bool("nodePresent", b.node_present);
  r.Bool("nodeHasMedia", b.node_has_media);
  return r.Done();
}

// On failure `e` may already hold the members read before the wrong one; callers must go by the
// status and not use the event.
Status DecodeClientEvent(const json::object& o, ClientEvent& e) {
  Members r(o, "clientEvents[].");
  // The table pairs each key with the field it fills. A new text member needs a row here and a
  // matching line in the event's `RecordJson`, or it is lost when a bundle is written or read
  // back.
  for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"launchId", &e.launch_id},
           {"sessionId", &e.session_id},
           {"spanId", &e.span_id},
           {"clientOperationId", &e.client_operation_id},
           {"nodeId", &e.node_id},
           {"assistantSessionId", &e.assistant_session_id},
           {"assistantTurnId", &e.assistant_turn_id},
           {"reason", &e.reason},
           {"id", &e.id},
           {"timestamp", &e.timestamp},
           {"level", &e.level},
           {"category", &e.category},
           {"code", &e.code},
           {"message", &e.message},
           {"route", &e.route},
           {"requestId", &e.request_id},
           {"traceId", &e.trace_id},
           {"taskId", &e.task_id},
           {"projectId", &e.project_id},
           {"zadavuId", &e.zadavu_id},
           {"stack", &e.stack},
       }) {
    r.Text(key, *field);
  }
  r.Integer("durationMs", e.duration_ms);
  r.Integer("httpStatus", e.http_status);
  // Null comes back for an absent, null or mistyped member, and `e.media` then stays unset. An
  // empty object still sets it, with no numbers inside.
  if (const json::object* media = r.Object("media")) {
    MediaEvidence m;
    r.Adopt(DecodeMedia(*media, m));
    e.media = std::move(m);
  }
  if (const json::object* binding = r.Object("zadavuBinding")) {
    ZadavuBindingEvidence b;
    r.Adopt(DecodeBinding(*binding, b));
    e.zadavu_binding = std::move(b);
  }
  return r.Done();
}

Status DecodeCoverage(const json::object& o, ClientCoverage& c) {
  Members r(o, "clientCoverage.");
  r.Text("status", c.status);
  r.Text("launchId", c.launch_id);
  r.Integer("sessionCount", c.session_count);
  r.Integer("retainedCount", c.retained_count);
  r.Integer("exportedCount", c.exported_count);
  r.Integer("droppedCount", c.dropped_count);
  r.Integer("expiredCount", c.expired_count);
  r.Integer("writeErrorCount", c.write_error_count);
  r.Integer("readErrorCount", c.read_error_count);
  // An empty string counts as no time; any other text that does not parse as a time is an error.
  r.Time("oldestAt", c.oldest_at);
  r.Time("newestAt", c.newest_at);
  r.Integer("maxAgeHours", c.max_age_hours);
  r.Integer("maxEvents", c.max_events);
  r.Integer("maxBytes", c.max_bytes);
  r.Bool("persisted", c.persisted);
  return r.Done();
}

Status DecodeRuntime(const json::object& o, RuntimeInfo& info) {
  Members r(o, "runtime.");
  r.Text("appVersion", info.app_version);
  r.Text("buildCommit", info.build_commit);
  r.Text("browser", info.browser);
  r.Text("os", info.os);
  r.Text("timezone", info.timezone);
  if (const json::object* caps = r.Object("capabilities")) {
    Members c(*caps, "runtime.capabilities.");
    ClientCapabilities k;
    c.Bool("storageWritable", k.storage_writable);
    c.Bool("storageTimedOut", k.storage_timed_out);
    c.Bool("secureRandom", k.secure_random);
    c.Bool("randomUUID", k.random_uuid);
    c.Bool("structuredClone", k.structured_clone);
    c.Bool("indexedDB", k.indexed_db);
    c.Bool("webGL", k.web_gl);
    c.Bool("h264", k.h264);
    c.Bool("hevc", k.hevc);
    // `c` holds its own error, so a mistyped flag would pass unnoticed without this line.
    r.Adopt(c.Done());
    // The flags are optional too, so a capability reported as false stays distinct from one not
    // reported.
    info.capabilities = k;
  }
  return r.Done();
}

}  // namespace

Status DecodeClientEventObject(const json::object& o, ClientEvent& out) {
  return DecodeClientEvent(o, out);
}

Result<ExportRequest> DecodeExportRequest(std::string_view text) {
  auto parsed = ParseJsonObject(text);
  if (!parsed) return Fail(Error::Wrap("诊断导出请求格式错误", parsed.error()));
  ExportRequest out;
  Members r(*parsed, "");
  r.Text("from", out.from);
  r.Text("to", out.to);
  r.Text("taskId", out.task_id);
  r.Text("projectId", out.project_id);
  r.Text("description", out.description);
  if (const json::object* coverage = r.Object("clientCoverage")) {
    ClientCoverage c;
    r.Adopt(DecodeCoverage(*coverage, c));
    // Set only when the member was present, so a page that sent no coverage can be told from one
    // that sent zeros.
    out.client_coverage = std::move(c);
  }
  if (const json::object* runtime = r.Object("runtime")) {
    r.Adopt(DecodeRuntime(*runtime, out.runtime));
  }
  if (const json::array* events = r.Array("clientEvents")) {
    out.client_events.reserve(events->size());
    for (const json::value& e : *events) {
      if (!e.is_object()) {
        // An array element has no key for the reader to name, so the error is worded here.
        r.Adopt(Fail(Error::New("诊断导出请求格式错误：clientEvents 的元素必须是对象")));
        break;
      }
      ClientEvent event;
      r.Adopt(DecodeClientEvent(e.get_object(), event));
      // Stops at the first bad event; the request is refused as a whole, so decoding the rest
      // would be wasted.
      if (!r.ok()) break;
      out.client_events.push_back(std::move(event));
    }
  }
  // Errors from the top level and from all nested readers surface here, and the partly filled
  // `out` is dropped.
  ZX_RETURN_IF_ERROR(r.Done());
  return out;
}

}  // namespace zolvex::diagnostics
