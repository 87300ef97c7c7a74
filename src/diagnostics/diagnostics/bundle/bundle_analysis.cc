/*
 * Reads a diagnostic bundle from zip bytes in memory, rebuilds the evidence records in it and
 * passes them to Analyze for findings, which can then be written as JSON. AnalyzeBundle judges the
 * entry list first, then inflates only the known files under one shared byte budget and sends each
 * to DecodeLines or DecodeManifest. DecodeLines picks the Decode overload by record type, so a new
 * kind of record needs an overload, a branch and a name in the read list. Any malformed file fails
 * the whole bundle, while an absent evidence file is marked in the collector coverage and the
 * analysis goes on.
 */
#include "diagnostics/diagnostics/bundle/bundle_analysis.h"

#include <array>
#include <boost/json.hpp>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/kernel/json.h"
#include "base/kernel/time_text.h"
#include "base/ziparchive/reader.h"
#include "diagnostics/diagnostics/bundle/export_request_json.h"
#include "diagnostics/diagnostics/bundle/json_members.h"
#include "diagnostics/supporttrace/records.h"
#include "store/model/task_records.h"

namespace zolvex::diagnostics {
namespace {

namespace json = boost::json;

inline const Error kErrDuplicateFile = Error::New("duplicate diagnostic file");
// Used for both checks: the sizes that the archive declares and the bytes that really come out.
inline const Error kErrReadLimit = Error::New("diagnostic input exceeds read limit");
inline const Error kErrSchema = Error::New("schema 3 manifest required");

// The members of one decoded record.
class RecordFields : public JsonMembers {
 public:
  // The error names the member but not its value, so content from the bundle does not get into the
  // message through it.
  explicit RecordFields(const json::object& o)
      : JsonMembers(
            o,
            [](std::string_view key) {
              return Error::New("member " + std::string(key) + " has the wrong type");
            },
            false) {}
};

// Like the other overloads, calls the readers one after another without looking at each result;
// Done gives the outcome for the whole record. State and phase are taken as they stand here,
// without the word lists of the boot log.
Status Decode(const json::object& o, BootLogEntry& e) {
  RecordFields r(o);
  r.Text("id", e.id);
  r.Text("launchId", e.launch_id);
  r.Text("timestamp", e.timestamp);
  r.Text("state", e.state);
  r.Text("phase", e.phase);
  r.Text("reason", e.reason);
  r.Text("errorKind", e.error_kind);
  r.Integer("durationMs", e.duration_ms);
  return r.Done();
}

// Most members are flat, but failureDiagnostics is a nested object with its own decoder, whose
// errors are brought into the same reader through Adopt.
Status Decode(const json::object& o, TaskRecord& t) {
  RecordFields r(o);
  r.Text("clientOperationId", t.client_operation_id);
  r.Text("nodeId", t.node_id);
  r.Texts("outputNodeIds", t.output_node_ids);
  // Nothing to read here leaves failure_diagnostics at its default and is no error.
  if (const json::value* d = r.Value("failureDiagnostics")) {
    if (!d->is_object()) {
      r.Adopt(Fail(Error::New("member failureDiagnostics has the wrong type")));
    } else {
      auto diag = model::ShapeFromJson<model::TaskFailureDiagnostics>(*d);
      if (diag) {
        t.failure_diagnostics = std::move(*diag);
      } else {
        r.Adopt(Fail(diag.error()));
      }
    }
  }
  // Pairs each JSON key with the field it fills; a new text member needs only a row here.
  for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"id", &t.id},
           {"traceId", &t.trace_id},
           {"requestId", &t.request_id},
           {"projectId", &t.project_id},
           {"type", &t.type},
           {"status", &t.status},
           {"stage", &t.stage},
           {"operation", &t.operation},
           {"provider", &t.provider},
           {"model", &t.model},
           {"logicalModelId", &t.logical_model_id},
           {"providerRequestId", &t.provider_request_id},
           {"error", &t.error},
       }) {
    r.Text(key, *field);
  }
  r.Integer("progress", t.progress);
  r.Integer("attempts", t.attempts);
  r.Time("startedAt", t.started_at);
  r.Time("completedAt", t.completed_at);
  r.Time("createdAt", t.created_at);
  r.Time("updatedAt", t.updated_at);
  return r.Done();
}

// The JSON object is flat, while the record keeps most of its members in a nested struct. Both are
// filled from the same reader, so one Done covers them.
Status Decode(const json::object& o, ZadavuBindingRecord& b) {
  RecordFields r(o);
  r.Text("taskId", b.task_id);
  r.Text("zadavuId", b.zadavu_id);
  r.Time("sampledAt", b.sampled_at);
  r.Text("zadavuStatus", b.zadavu_status);
  ZadavuBindingEvidence& e = b.binding;
  r.Text("source", e.source);
  r.Text("nodeId", e.node_id);
  r.Text("nodeTaskId", e.node_task_id);
  r.Text("clientOperationId", e.client_operation_id);
  r.Text("nodeClientOperationId", e.node_client_operation_id);
  r.Text("nodeType", e.node_type);
  r.Text("nodeStatus", e.node_status);
  r.Integer("revision", e.revision);
  r.Integer("outputIndex", e.output_index);
  r.Bool("nodePresent", e.node_present);
  r.Bool("nodeHasMedia", e.node_has_media);
  return r.Done();
}

Status Decode(const json::object& o, ClientEvent& e) { return DecodeClientEventObject(o, e); }

// The decoder for backend events works on text, so the parsed object is written out as JSON again
// before it is handed over.
Status Decode(const json::object& o, supporttrace::Event& e) {
  return supporttrace::DecodeEventInto(WriteJson(json::value(o)), e);
}

Status Decode(const json::object& o, AssistantTurnEvidence& t) {
  RecordFields r(o);
  r.Text("id", t.id);
  r.Text("sessionId", t.session_id);
  r.Text("zadavuId", t.zadavu_id);
  r.Text("state", t.state);
  r.Integer("revisionBefore", t.revision_before);
  r.Time("createdAt", t.created_at);
  r.Time("updatedAt", t.updated_at);
  r.Bool("undone", t.undone);
  r.Bool("continuationInvalidated", t.continuation_invalidated);
  return r.Done();
}

// The timestamp is kept as text here, while the turn record above reads its times into time
// values; a timestamp that is not a valid time therefore does not fail this decoder.
Status Decode(const json::object& o, AssistantRuntimeEvidence& e) {
  RecordFields r(o);
  for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"id", &e.id},
           {"sessionId", &e.session_id},
           {"turnId", &e.turn_id},
           {"zadavuId", &e.zadavu_id},
           {"kind", &e.kind},
           {"name", &e.name},
           {"status", &e.status},
           {"reason", &e.reason},
           {"failureReason", &e.failure_reason},
           {"operationId", &e.operation_id},
           {"requestId", &e.request_id},
           {"model", &e.model},
           {"timestamp", &e.timestamp},
       }) {
    r.Text(key, *field);
  }
  r.Integer("durationMs", e.duration_ms);
  return r.Done();
}

Status Decode(const json::object& o, ResourceEvidence& e) {
  RecordFields r(o);
  for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"id", &e.id},
           {"resourceId", &e.resource_id},
           {"taskId", &e.task_id},
           {"assetId", &e.asset_id},
           {"assetVersionId", &e.asset_version_id},
           {"kind", &e.kind},
           {"status", &e.status},
           {"playbackStatus", &e.playback_status},
           {"storage", &e.storage},
           {"fileStatus", &e.file_status},
       }) {
    r.Text(key, *field);
  }
  r.Integer("fileSize", e.file_size);
  r.Integer("recordedSize", e.recorded_size);
  r.Time("sampledAt", e.sampled_at);
  return r.Done();
}

// Serves the manifest and not a line file: DecodeManifest calls it once for each collector.
Status DecodeCollectorCoverage(const json::object& o, CollectorCoverage& c) {
  RecordFields r(o);
  r.Text("status", c.status);
  r.Integer("records", c.records);
  r.Integer("omittedAtLeast", c.omitted_at_least);
  r.Integer("limit", c.limit);
  r.Time("from", c.from);
  r.Time("to", c.to);
  r.Text("scope", c.scope);
  r.Text("reason", c.reason);
  return r.Done();
}

// Every value of the file as one record of the list.
template <typename Record>
Status DecodeLines(std::string_view text, std::vector<Record>& out) {
  // The whole text is parsed before any record is built, so broken JSON near the end fails the
  // file before the list is touched.
  ZX_ASSIGN_OR_RETURN(auto values, DecodeJsonSequence(text));
  out.clear();
  out.reserve(values.size());
  for (const json::value& v : values) {
    if (!v.is_object()) return Fail(Error::New("record is not a JSON object"));
    // A fresh record for each value, so a member absent from one line cannot keep the value of the
    // line before.
    Record rec{};
    // The first bad record ends the file. The list then holds the records before it, so callers
    // must not use it after a failure.
    ZX_RETURN_IF_ERROR(Decode(v.get_object(), rec));
    out.push_back(std::move(rec));
  }
  return Ok();
}

// The optionals tell an absent member from a present zero or an empty collector list;
// AnalyzeBundle refuses a manifest that lacks either one.
struct Manifest {
  std::optional<int64_t> schema_version;
  std::optional<std::map<std::string, CollectorCoverage>> collectors;
};

Status DecodeManifest(std::string_view text, Manifest& m) {
  auto parsed = ParseJsonObject(text);
  if (!parsed) return Fail(parsed.error());
  RecordFields r(*parsed);
  int64_t version = 0;
  // Presence is asked first, so that an absent version stays unset and does not turn into 0.
  if (r.Value("schemaVersion") != nullptr) {
    r.Integer("schemaVersion", version);
    if (r.ok()) m.schema_version = version;
  }
  if (const json::value* cols = r.Value("collectors")) {
    if (!cols->is_object()) {
      r.Adopt(Fail(Error::New("member collectors has the wrong type")));
    } else {
      // Filled on the side and moved into the manifest only when every collector was decoded, so a
      // half-read list is not taken for a complete one.
      std::map<std::string, CollectorCoverage> map;
      for (const auto& [name, cov] : cols->get_object()) {
        if (!cov.is_object()) {
          r.Adopt(Fail(Error::New("collector " + std::string(name) + " is not an object")));
          break;
        }
        CollectorCoverage c;
        r.Adopt(DecodeCollectorCoverage(cov.get_object(), c));
        if (!r.ok()) break;
        map[std::string(name)] = std::move(c);
      }
      if (r.ok()) m.collectors = std::move(map);
    }
  }
  return r.Done();
}

// Coverage for a collector whose file is not in the bundle. It replaces the manifest's own entry,
// so the manifest cannot report a collection as fine when its records are absent.
CollectorCoverage MissingEvidence() {
  CollectorCoverage c;
  c.status = "failed";
  c.scope = "bundle";
  c.reason = "evidence_file_missing";
  return c;
}

// The four blanks that JSON allows between values; other space characters are left for the parser
// to refuse.
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The entry's inflated bytes, each counted against what the bundle may
// still hold.
Result<std::string> ReadEntry(const ziparchive::Reader& reader, size_t index, int64_t& budget) {
  ZX_ASSIGN_OR_RETURN(auto entry, reader.OpenEntry(index));
  std::string out;
  // Inflates in pieces of 64 KiB, so an entry with a false size is stopped after at most one piece
  // over the budget.
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ZX_ASSIGN_OR_RETURN(size_t got, entry->Read(buf.data(), buf.size()));
    if (got == 0) break;
    // Compared before subtracting, so the budget never falls below zero. It is the caller's
    // variable and carries over from one entry to the next, which limits the sum and not only each
    // file.
    if (static_cast<int64_t>(got) > budget) return Fail(kErrReadLimit);
    budget -= static_cast<int64_t>(got);
    out.append(buf.data(), got);
  }
  return out;
}

}  // namespace

// Values may follow each other with or without line breaks, so a record spread over several lines
// is read as well as one per line. Empty or blank text gives an empty list, not an error.
Result<std::vector<json::value>> DecodeJsonSequence(std::string_view text) {
  std::vector<json::value> out;
  json::stream_parser parser;
  size_t pos = 0;
  auto skip = [&] {
    while (pos < text.size() && IsJsonSpace(text[pos])) ++pos;
  };
  // Without this, blank text would enter the loop and fail as an incomplete value; the skip at the
  // loop's end does the same for blanks after the last value.
  skip();
  while (pos < text.size()) {
    boost::system::error_code ec;
    // write_some stops after one complete value and returns how many bytes it used, which moves
    // the position to the next value.
    pos += parser.write_some(text.data() + pos, text.size() - pos, ec);
    // Reached when the text ran out before the parser knew the value was complete. A bare number
    // such as 12 at the end is accepted by finish, while a cut object is reported as an error.
    if (!ec && !parser.done()) parser.finish(ec);
    if (ec) return Fail(Error::New("malformed JSON value: " + ec.message()));
    out.push_back(parser.release());
    // Readies the parser for the next value in the sequence.
    parser.reset();
    skip();
  }
  return out;
}

// evidenceRefs is written even when empty, whereas missingEvidence appears only when it has
// something to list, so readers of the JSON must accept its absence.
json::array FindingsArray(const std::vector<Finding>& findings) {
  json::array a;
  for (const Finding& f : findings) {
    json::object o;
    o["id"] = f.id;
    o["status"] = f.status;
    o["stage"] = f.stage;
    o["reason"] = f.reason;
    o["explanation"] = f.explanation;
    json::array refs;
    for (const auto& r : f.evidence_refs) refs.emplace_back(r);
    o["evidenceRefs"] = std::move(refs);
    if (!f.missing_evidence.empty()) {
      json::array miss;
      for (const auto& m : f.missing_evidence) miss.emplace_back(m);
      o["missingEvidence"] = std::move(miss);
    }
    a.emplace_back(std::move(o));
  }
  return a;
}

std::string FindingsJson(const std::vector<Finding>& findings) {
  return WriteJson(FindingsArray(findings));
}

// Any error ends the analysis without findings; there is no partial result. The archive's entries
// may stand in any order, since the manifest is judged only after the loop.
Result<std::vector<Finding>> AnalyzeBundle(std::string_view archive) {
  ZX_ASSIGN_OR_RETURN(auto reader, ziparchive::Reader::OpenBytes(archive));
  const auto& entries = reader->entries();

  // Names and declared sizes are judged for every entry before any is
  // inflated, so a small archive claiming huge members costs nothing.
  std::set<std::string> names;
  int64_t declared = 0;
  for (const ziparchive::ZipEntry& e : entries) {
    // DecodeLines clears its list, so a second file of the same name would silently replace the
    // first one's records. Names outside the read list are held to the same rule.
    if (!names.insert(e.name).second) return Fail(kErrDuplicateFile);
    // Compares with what is left and does not add first, so a declared size near the 64-bit
    // maximum cannot overflow the sum. declared never passes the limit, which keeps the difference
    // from going negative.
    if (e.uncompressed_size > static_cast<uint64_t>(kBundleInflatedLimit - declared)) {
      return Fail(kErrReadLimit);
    }
    declared += static_cast<int64_t>(e.uncompressed_size);
  }

  Collection c;
  Manifest manifest;
  std::set<std::string> present;
  // Counts real inflated bytes apart from the declared sum above, because an archive can state a
  // smaller size than it unpacks to.
  int64_t budget = kBundleInflatedLimit;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = entries[i].name;
    // Matches each known name to its target in the collection. The names must agree with the read
    // list below: a name only here is never inflated, and one only there is inflated but yields no
    // records.
    auto decode = [&](const std::string& text) -> Status {
      if (name == "manifest.json") return DecodeManifest(text, manifest);
      if (name == "desktop/boot.jsonl") return DecodeLines(text, c.boot_events);
      if (name == "backend/tasks.jsonl") return DecodeLines(text, c.tasks);
      if (name == "backend/zadavu-bindings.jsonl") return DecodeLines(text, c.zadavu_bindings);
      if (name == "client/events.jsonl") return DecodeLines(text, c.client_events);
      if (name == "backend/events.jsonl") return DecodeLines(text, c.backend_events);
      if (name == "backend/assistant-turns.jsonl") return DecodeLines(text, c.assistant_turns);
      if (name == "backend/assistant-runtime.jsonl") {
        return DecodeLines(text, c.assistant_evidence);
      }
      if (name == "backend/resources.jsonl") return DecodeLines(text, c.resources);
      return Ok();
    };
    static const std::set<std::string> kRead = {"manifest.json",
                                                "desktop/boot.jsonl",
                                                "backend/tasks.jsonl",
                                                "backend/zadavu-bindings.jsonl",
                                                "client/events.jsonl",
                                                "backend/events.jsonl",
                                                "backend/assistant-turns.jsonl",
                                                "backend/assistant-runtime.jsonl",
                                                "backend/resources.jsonl"};
    // Unknown entries are passed over before inflation. They use none of this budget, although
    // their declared size was counted earlier.
    if (!kRead.contains(name)) continue;
    ZX_ASSIGN_OR_RETURN(std::string text, ReadEntry(*reader, i, budget));
    Status st = decode(text);
    if (!st) return Fail(Error::Wrap("invalid diagnostic file " + name, st.error()));
    // Set only after a successful decode. An empty file counts as present with no records, which
    // is different from missing evidence.
    present.insert(name);
  }

  // An unset version compares unequal to any number, so a bundle without a manifest, without a
  // version or without collectors ends here with the same error.
  if (manifest.schema_version != kSchemaVersion || !manifest.collectors) {
    return Fail(kErrSchema);
  }
  c.collectors = std::move(*manifest.collectors);
  // Ties each collector name in the manifest to the file that must carry its records.
  static const std::array<std::pair<const char*, const char*>, 7> kEvidence = {{
      {"tasks", "backend/tasks.jsonl"},
      {"zadavuBindings", "backend/zadavu-bindings.jsonl"},
      {"clientEvents", "client/events.jsonl"},
      {"backendEvents", "backend/events.jsonl"},
      {"assistantTurns", "backend/assistant-turns.jsonl"},
      {"assistantRuntime", "backend/assistant-runtime.jsonl"},
      {"resources", "backend/resources.jsonl"},
  }};
  for (const auto& [collector, file] : kEvidence) {
    // Overwrites the manifest's entry, or adds one if the manifest left the collector out.
    if (!present.contains(file)) c.collectors[collector] = MissingEvidence();
  }
  // A bundle made without boot records has no boot file to miss.
  if (!present.contains("desktop/boot.jsonl")) {
    auto it = c.collectors.find("bootLog");
    // Only a manifest that claims boot records makes the absent file a loss: with records at 3 the
    // entry is replaced, with 0 it stays as it was, and no entry is added if there is none.
    if (it != c.collectors.end() && it->second.records > 0) it->second = MissingEvidence();
  }
  return Analyze(c);
}

}  // namespace zolvex::diagnostics
