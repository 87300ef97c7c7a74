/*
 * Turns stored tasks, logs, provider calls, page events and the provider configuration into the
 * reduced records that a bundle holds. The record functions build a fresh result and pass its
 * members through a few shared rules: identifiers are kept whole or dropped, free text goes
 * through RedactText, and numbers are clamped. The configuration takes another path:
 * BuildModelConfigSummary reads chosen keys from the JSON document and gives up entirely when one
 * of them has the wrong type. Apart from two constant function-local statics, nothing is kept
 * between calls.
 */
#include "diagnostics/diagnostics/bundle/redaction.h"

#include <algorithm>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <map>

#include "base/kernel/json.h"
#include "base/kernel/secret_redaction.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/failure/provider_text.h"
#include "providers/failure/task_diagnostics.h"

namespace zolvex::diagnostics {
namespace {

constexpr std::string_view kPathRedacted = "[PATH_REDACTED]";

// The comparisons are on ASCII ranges, so the result does not depend on the locale, and a byte of
// a multibyte UTF-8 character is refused.
bool IdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == ':' || c == '-';
}

// Expects lo <= hi. With the bounds 0 and 599, -5 becomes 0 and 700 becomes 599.
template <class T>
T Clamp(T v, T lo, T hi) {
  return std::min(std::max(v, lo), hi);
}

// An unset value stays unset instead of becoming lo, so "not reported" is not confused with a real
// 0 later in the JSON.
std::optional<int> ClampOpt(const std::optional<int>& v, int lo, int hi) {
  if (!v) return std::nullopt;
  return Clamp(*v, lo, hi);
}

std::string Text(std::string_view value, size_t limit) { return RedactText(value, limit); }

}  // namespace

std::string SanitizeIdentifier(std::string_view text) {
  std::string_view t = TrimSpace(text);
  // One bad character drops the whole value; nothing is repaired or cut. "node 1" gives "", since
  // a shortened or altered id could match the wrong record. The length is counted after trimming.
  if (t.empty() || t.size() > 96 || !std::all_of(t.begin(), t.end(), IdentifierChar)) return {};
  return std::string(t);
}

std::string SanitizeOperationID(std::string_view text) {
  if (text.size() > 128) return {};
  for (char c : text) {
    // The dot is the one character that IdentifierChar accepts and operation ids do not: "a.1"
    // passes SanitizeIdentifier but gives "" here. Spaces at the ends also refuse the value, as
    // nothing is trimmed.
    if (c == '.' || !IdentifierChar(c)) return {};
  }
  return std::string(text);
}

std::string SanitizePath(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return {};
  // Must come before the comparison below, so that a known route with a query still matches.
  // Without either character find_first_of returns npos and the whole text is kept.
  t = t.substr(0, t.find_first_of("?#"));
  // These routes match exactly and return before RedactText, so its local path step cannot alter
  // them.
  if (t == "/workspace/bootstrap" || t == "/workspace/model-config" ||
      t == "/workspace/model-config/capability") {
    return std::string(t);
  }
  return RedactText(t, 300);
}

std::string RedactText(std::string_view text, size_t limit) {
  std::string s = Trim(text);
  if (s.empty()) return s;
  s = RedactSecrets(s);
  s = failure::RedactLocalPaths(s, kPathRedacted);
  // Cutting comes last: a cut made earlier could leave part of a credential or path that the steps
  // above no longer recognize. The limit therefore applies to the text after its replacements.
  return TruncateRunes(s, static_cast<int64_t>(limit));
}

// Present evidence stays present even if its phase is refused and becomes "". Numbers out of range
// move to the nearest bound, so a ready state of 9 is kept as 4.
std::optional<MediaEvidence> SanitizeMedia(const std::optional<MediaEvidence>& m) {
  if (!m) return std::nullopt;
  MediaEvidence out;
  out.phase = SanitizeIdentifier(m->phase);
  out.ready_state = ClampOpt(m->ready_state, 0, 4);
  out.network_state = ClampOpt(m->network_state, 0, 3);
  out.error_code = ClampOpt(m->error_code, 0, 4);
  out.width = ClampOpt(m->width, 0, 65535);
  out.height = ClampOpt(m->height, 0, 65535);
  return out;
}

std::optional<ZadavuBindingEvidence> SanitizeZadavuBinding(
    const std::optional<ZadavuBindingEvidence>& b) {
  // The source decides over the whole binding: with any other word the evidence is dropped, not
  // kept with an empty source.
  if (!b || (b->source != "client" && b->source != "server")) return std::nullopt;
  ZadavuBindingEvidence out;
  out.source = b->source;
  out.output_index = ClampOpt(b->output_index, 0, 999);
  out.node_id = SanitizeIdentifier(b->node_id);
  out.node_task_id = SanitizeIdentifier(b->node_task_id);
  out.node_type = SanitizeIdentifier(b->node_type);
  out.node_status = SanitizeIdentifier(b->node_status);
  out.client_operation_id = SanitizeOperationID(b->client_operation_id);
  out.node_client_operation_id = SanitizeOperationID(b->node_client_operation_id);
  // The explicit type is needed because the arguments have different integer types, from which the
  // template could not deduce a single T.
  out.revision = Clamp<int64_t>(b->revision, 0, 9007199254740991);
  out.node_present = b->node_present;
  out.node_has_media = b->node_has_media;
  return out;
}

// The result starts empty and is filled member by member, so a member added to ClientEvent stays
// at its default in the output until a rule for it is added here.
ClientEvent SanitizeClientEvent(const ClientEvent& e) {
  ClientEvent o;
  o.launch_id = SanitizeIdentifier(e.launch_id);
  o.session_id = SanitizeIdentifier(e.session_id);
  o.span_id = SanitizeIdentifier(e.span_id);
  o.client_operation_id = SanitizeOperationID(e.client_operation_id);
  o.node_id = SanitizeIdentifier(e.node_id);
  o.assistant_session_id = SanitizeIdentifier(e.assistant_session_id);
  o.assistant_turn_id = SanitizeIdentifier(e.assistant_turn_id);
  o.media = SanitizeMedia(e.media);
  o.zadavu_binding = SanitizeZadavuBinding(e.zadavu_binding);
  o.reason = SanitizeIdentifier(e.reason);
  o.id = SanitizeIdentifier(e.id);
  o.timestamp = Text(e.timestamp, 80);
  o.level = Text(e.level, 24);
  o.category = Text(e.category, 32);
  o.code = Text(e.code, 120);
  o.message = Text(e.message, 4000);
  o.route = SanitizePath(e.route);
  o.duration_ms = Clamp<int64_t>(e.duration_ms, 0, 86400000);
  o.http_status = Clamp(e.http_status, 0, 599);
  o.request_id = SanitizeIdentifier(e.request_id);
  o.trace_id = SanitizeIdentifier(e.trace_id);
  o.task_id = SanitizeIdentifier(e.task_id);
  o.project_id = SanitizeIdentifier(e.project_id);
  o.zadavu_id = SanitizeIdentifier(e.zadavu_id);
  o.stack = Text(e.stack, 4000);
  return o;
}

std::vector<std::string> TaskNodeIDs(const model::Task& task) {
  auto doc = ParseJsonObject(task.input_json);
  if (!doc) return {};
  const json::value* meta = doc->if_contains("metadata");
  // Without a metadata object there is nothing to fall back on, since both node keys are read from
  // inside it.
  if (meta == nullptr || !meta->is_object()) return {};
  std::vector<std::string> ids;
  if (const json::value* list = meta->as_object().if_contains("outputNodeIds");
      list != nullptr && list->is_array()) {
    for (const json::value& v : list->as_array()) {
      // A list that is not all texts is not the document we know.
      if (!v.is_string()) return {};
      ids.emplace_back(v.as_string().data(), v.as_string().size());
    }
  }
  // Reached with an absent, non-array or empty list. A list holding a value that is not a string
  // has already returned above and does not fall back to nodeId.
  if (ids.empty()) {
    auto node = JsonString(meta->as_object(), "nodeId");
    if (node && !node->empty()) ids.push_back(*node);
  }
  // Cut before the identifier rule runs, so refused ids count towards the 32 and the remaining
  // ones keep their positions.
  if (ids.size() > 32) ids.resize(32);
  for (std::string& id : ids) id = SanitizeIdentifier(id);
  return ids;
}

TaskRecord SanitizeTask(const model::Task& t) {
  TaskRecord r;
  r.client_operation_id = SanitizeOperationID(t.client_operation_id.value_or(""));
  r.output_node_ids = TaskNodeIDs(t);
  // The single node id is filled only when it is unambiguous: one output node sets both members,
  // while two nodes appear in the list alone.
  if (r.output_node_ids.size() == 1) r.node_id = r.output_node_ids.front();
  r.failure_diagnostics = failure::SanitizeTaskDiagnostics(t.failure_diagnostics);
  r.id = t.id;
  r.trace_id = SanitizeIdentifier(t.trace_id);
  r.request_id = SanitizeIdentifier(t.request_id);
  r.project_id = SanitizeIdentifier(t.project_id);
  r.type = Text(t.type, 80);
  r.status = Text(t.status, 32);
  r.stage = Text(t.stage, 160);
  r.progress = Clamp(t.progress, 0, 100);
  r.operation = Text(t.operation, 120);
  r.provider = Text(t.provider, 120);
  r.model = Text(t.model, 160);
  r.logical_model_id = SanitizeIdentifier(t.logical_model_id);
  r.provider_request_id = SanitizeIdentifier(t.provider_request_id);
  r.error = Text(t.error, 4000);
  r.attempts = Clamp(t.attempts, 0, 100);
  r.started_at = t.started_at;
  r.completed_at = t.completed_at;
  r.created_at = t.created_at;
  r.updated_at = t.updated_at;
  return r;
}

TaskLogRecord SanitizeTaskLog(const model::TaskLog& l) {
  // The initializers are positional and nearly all strings, so they must follow the member order
  // of TaskLogRecord; two swapped lines would still compile.
  return TaskLogRecord{l.id,
                       SanitizeIdentifier(l.task_id),
                       SanitizeIdentifier(l.trace_id),
                       SanitizeIdentifier(l.request_id),
                       Text(l.level, 24),
                       Text(l.message, 4000),
                       Text(l.payload, 4000),
                       l.created_at};
}

APICallRecord SanitizeAPICall(const model::ApiCallLog& c) {
  APICallRecord r;
  r.id = c.id;
  r.trace_id = SanitizeIdentifier(c.trace_id);
  r.request_id = SanitizeIdentifier(c.request_id);
  r.channel_id = SanitizeIdentifier(c.channel_id);
  r.task_id = SanitizeIdentifier(c.task_id);
  r.source = Text(c.source, 80);
  r.capability = Text(c.capability, 48);
  r.operation = Text(c.operation, 120);
  r.request_kind = Text(c.request_kind, 48);
  r.api_format = Text(c.api_format, 48);
  r.method = Text(c.method, 16);
  // Goes through the path rule instead of plain text, so a query or fragment of the request is cut
  // off before anything else happens.
  r.path = SanitizePath(c.path);
  r.model = Text(c.model, 160);
  r.status = Text(c.status, 32);
  r.status_code = Clamp(c.status_code, 0, 599);
  r.duration_ms = Clamp<int64_t>(c.duration_ms, 0, 86400000);
  r.poll_count = Clamp(c.poll_count, 0, 10000);
  r.provider_status = Text(c.provider_status, 80);
  r.provider_request_id = SanitizeIdentifier(c.provider_request_id);
  r.error_code = Text(c.error_code, 120);
  r.error = Text(c.error, 4000);
  r.started_at = c.started_at;
  r.created_at = c.created_at;
  return r;
}

std::string SafeConfigValue(std::string_view text) { return TruncateRunes(Trim(text), 160); }

std::string HostOnly(std::string_view address) {
  std::string t = Trim(address);
  if (t.empty()) return {};
  // The parsed result is a view into t, so t must outlive it; the host is copied into its own
  // string before returning. Port and user information are not part of that host. A plain name
  // such as "localhost" parses as a path and gives "".
  auto parsed = boost::urls::parse_uri_reference(t);
  if (!parsed) return {};
  std::string host(parsed->host_address());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

namespace {

// Reads a text member of the configuration document: absent or null is
// empty, another type makes the document unreadable.
bool ConfigText(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  // Leaves out untouched, so a missing key keeps whatever the caller's string held; the callers
  // here pass fresh, empty strings.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out.assign(v->as_string().data(), v->as_string().size());
  return true;
}

// On success out can be iterated without a null check: a missing or null list points to the shared
// empty array. Otherwise it points into the document, which must stay alive while the list is
// used.
bool ConfigList(const json::object& o, std::string_view key, const json::array*& out) {
  static const json::array kEmpty;
  out = &kEmpty;
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  out = &v->as_array();
  return true;
}

}  // namespace

std::optional<ModelConfigSummary> BuildModelConfigSummary(std::string_view document) {
  if (document.empty()) return std::nullopt;
  auto doc = ParseJsonObject(document);
  if (!doc) return std::nullopt;
  ModelConfigSummary out;
  DefaultModelSelection& d = out.defaults;
  if (!ConfigText(*doc, "imageModel", d.image_model) ||
      !ConfigText(*doc, "videoModel", d.video_model) ||
      !ConfigText(*doc, "textModel", d.text_model) ||
      !ConfigText(*doc, "audioModel", d.audio_model) ||
      !ConfigText(*doc, "assistantModel", d.assistant_model)) {
    return std::nullopt;
  }
  // Runs after all five reads succeeded and works through pointers into out.defaults, so the
  // values are trimmed and cut in place.
  for (std::string* v :
       {&d.image_model, &d.video_model, &d.text_model, &d.audio_model, &d.assistant_model}) {
    *v = SafeConfigValue(*v);
  }
  const json::array* channels = nullptr;
  if (!ConfigList(*doc, "channels", channels)) return std::nullopt;
  for (const json::value& cv : *channels) {
    // A single malformed channel discards the whole summary, including channels already added, so
    // a partial one is not returned.
    if (!cv.is_object()) return std::nullopt;
    const json::object& c = cv.as_object();
    ChannelConfigSummary s;
    std::string base_url;
    if (!ConfigText(c, "id", s.id) || !ConfigText(c, "name", s.name) ||
        !ConfigText(c, "apiFormat", s.api_format) ||
        !ConfigText(c, "interfaceType", s.interface_type) || !ConfigText(c, "scope", s.scope) ||
        !ConfigText(c, "baseUrl", base_url)) {
      return std::nullopt;
    }
    // Absent or null leaves the default of true, so a channel counts as enabled unless the
    // document says false.
    if (const json::value* en = c.if_contains("enabled"); en != nullptr && !en->is_null()) {
      if (!en->is_bool()) return std::nullopt;
      s.enabled = en->as_bool();
    }
    const json::array* profiles = nullptr;
    const json::array* models = nullptr;
    if (!ConfigList(c, "modelProfiles", profiles) || !ConfigList(c, "models", models)) {
      return std::nullopt;
    }
    // Maps the trimmed model name to its capability and protocol. Profiles without a name are
    // skipped, and for duplicate names the last profile wins.
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> by_model;
    for (const json::value& pv : *profiles) {
      if (!pv.is_object()) return std::nullopt;
      std::string model, capability, protocol;
      if (!ConfigText(pv.as_object(), "model", model) ||
          !ConfigText(pv.as_object(), "capability", capability) ||
          !ConfigText(pv.as_object(), "protocol", protocol)) {
        return std::nullopt;
      }
      std::string key = Trim(model);
      if (key.empty()) continue;
      by_model[key] = {capability, protocol};
    }
    // Checks every element first, because the later loop calls as_string, which requires a string.
    for (const json::value& mv : *models) {
      if (!mv.is_string()) return std::nullopt;
    }
    for (std::string* v : {&s.id, &s.name, &s.api_format, &s.interface_type, &s.scope}) {
      *v = SafeConfigValue(*v);
    }
    s.base_url_host = HostOnly(base_url);
    // Counts the elements of the document's list, blank names included, while the loop below skips
    // those: ["m1", " "] gives a count of 2 and one entry.
    s.model_count = static_cast<int64_t>(models->size());
    for (const json::value& mv : *models) {
      std::string name = Trim(std::string_view(mv.as_string().data(), mv.as_string().size()));
      if (name.empty()) continue;
      ModelConfigEntry e;
      e.model = SafeConfigValue(name);
      // Looks up the full trimmed name, not the shortened e.model, because the map's keys are
      // uncut; a name over 160 characters would otherwise miss its profile.
      if (auto it = by_model.find(name); it != by_model.end()) {
        e.capability = SafeConfigValue(it->second.first);
        e.protocol = SafeConfigValue(it->second.second);
      }
      s.models.push_back(std::move(e));
    }
    out.channels.push_back(std::move(s));
  }
  return out;
}

// The name decides first: a slug without a name is ignored and both defaults are returned. A name
// without a slug keeps the name and takes the default slug.
std::pair<std::string, std::string> Brand::NameAndSlug() const {
  if (name.empty()) return {"Zolvex", "zolvex"};
  if (slug.empty()) return {name, "zolvex"};
  return {name, slug};
}

const Brand& StaticBrand() {
  // Created once on the first call, which the language makes thread-safe, and valid until the
  // program ends. Both members are empty, so NameAndSlug gives the defaults.
  static const Brand brand{};
  return brand;
}

}  // namespace zolvex::diagnostics
