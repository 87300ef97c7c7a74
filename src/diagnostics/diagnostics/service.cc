/*
 * Builds diagnostic bundles: it gathers a user's records into one Collection, cleans and trims
 * them, and packs them as a zip under a byte cap. Collect is the path shared by PreviewBundle,
 * which only counts and estimates, and Export, which goes on to BuildBoundedZip;
 * ExportStartupBundle fills a Collection without a store and joins at that same point. Window,
 * context ids and secrets must be set first, because later steps filter and scrub with them.
 * Collectors leave coverage entries under their names, and Analyze draws findings from the result.
 * BuildBoundedZip then repeats encode, pack and shrink until the archive fits.
 */
#include "diagnostics/diagnostics/service.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/ziparchive/packed.h"
#include "base/ziparchive/writer.h"
#include "diagnostics/diagnostics/bundle/bundle_analysis.h"
#include "diagnostics/diagnostics/bundle/export_request_json.h"
#include "diagnostics/diagnostics/bundle/record_json.h"
#include "diagnostics/diagnostics/evidence.h"
#include "diagnostics/environment/inspect.h"
#include "diagnostics/supporttrace/records.h"

extern char** environ;

#ifndef ZOLVEX_VERSION
#define ZOLVEX_VERSION "dev"
#endif

namespace zolvex::diagnostics {
namespace {

// Serves both as the default length of a window and as its upper bound. Exactly seven days passes,
// since the checks reject only a longer span.
constexpr auto kMaxWindow = std::chrono::hours(24 * 7);
// Counted in bytes after trimming, so a multi-byte character uses up more than one.
constexpr size_t kMaxContextIDBytes = 96;
// Shorter values are not treated as secrets, since replacing each match of a two-letter value
// would shred ordinary text. KnownSecrets drops them, and ScrubSecrets skips them again because it
// can be called with another list.
constexpr int kSecretMinBytes = 8;

AppError InvalidArgument(std::string message) { return NewAppError(400, std::move(message)); }

// An error that carries no AppError counts as non-auth. The result separates failures that must
// end the whole collection from those that only mark one collector as failed.
bool IsAuthError(const Error& e) {
  const AppError* app = FindAppError(e);
  return app != nullptr && (app->status == 401 || app->status == 403);
}

// Compares the trimmed, lower-cased value, so " NULL " counts as unknown just as an empty string
// does. tolower gets an unsigned char because a negative value other than EOF is undefined
// behaviour there.
bool UnknownBuild(std::string_view value) {
  std::string v = Trim(value);
  for (char& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return v.empty() || v == "null" || v == "unknown" || v == "undefined";
}

// Fills in only status, window and reason. A caller that needs another status, such as
// CollectBootEvidence with "failed", changes it afterwards.
CollectorCoverage Unavailable(const Collection& c, std::string reason) {
  CollectorCoverage cov;
  cov.status = "unavailable";
  cov.from = c.window.from;
  cov.to = c.window.to;
  cov.reason = std::move(reason);
  return cov;
}

// Both ends are inclusive, so a record stamped exactly at the start or the end is kept.
bool InWindow(TimePoint t, const TimeWindow& w) { return t >= w.from && t <= w.to; }

// ---- JSON forms of the bundle's own documents

json::object CoverageObject(const CollectorCoverage& c) {
  // Status, records and scope are written even when zero or empty, while a zero limit or omitted
  // count is left out. A missing limit therefore means that no record limit was set.
  json::object o;
  o["status"] = c.status;
  o["records"] = c.records;
  if (c.omitted_at_least != 0) o["omittedAtLeast"] = c.omitted_at_least;
  if (c.limit != 0) o["limit"] = c.limit;
  if (c.from) o["from"] = FormatRfc3339(*c.from);
  if (c.to) o["to"] = FormatRfc3339(*c.to);
  o["scope"] = c.scope;
  if (!c.reason.empty()) o["reason"] = c.reason;
  return o;
}

json::object CollectorsObject(const std::map<std::string, CollectorCoverage>& m) {
  json::object o;
  for (const auto& [name, cov] : m) o[name] = CoverageObject(cov);
  return o;
}

}  // namespace

std::string PreviewJson(const Preview& p) {
  json::object o;
  o["assistantTurnCount"] = p.assistant_turn_count;
  o["assistantEvidenceCount"] = p.assistant_evidence_count;
  o["backendEventCount"] = p.backend_event_count;
  o["resourcesCount"] = p.resources_count;
  o["collectors"] = CollectorsObject(p.collectors);
  o["zadavuBindingCount"] = p.zadavu_binding_count;
  if (p.update_log) {
    o["updateLog"] = json::object{{"status", p.update_log->status},
                                  {"lines", p.update_log->lines},
                                  {"truncated", p.update_log->truncated}};
  }
  o["clientEventLimit"] = p.client_event_limit;
  o["taskCount"] = p.task_count;
  o["taskLogCount"] = p.task_log_count;
  o["apiCallCount"] = p.api_call_count;
  o["estimatedBytes"] = p.estimated_bytes;
  o["willTruncate"] = p.will_truncate;
  return WriteJson(o);
}

namespace {

json::value ClientCoverageValue(const std::optional<ClientCoverage>& cc) {
  if (!cc) return nullptr;
  json::object o;
  o["status"] = cc->status;
  o["launchId"] = cc->launch_id;
  o["sessionCount"] = cc->session_count;
  o["retainedCount"] = cc->retained_count;
  o["exportedCount"] = cc->exported_count;
  o["droppedCount"] = cc->dropped_count;
  o["expiredCount"] = cc->expired_count;
  o["writeErrorCount"] = cc->write_error_count;
  o["readErrorCount"] = cc->read_error_count;
  if (cc->oldest_at) o["oldestAt"] = FormatRfc3339(*cc->oldest_at);
  if (cc->newest_at) o["newestAt"] = FormatRfc3339(*cc->newest_at);
  o["maxAgeHours"] = cc->max_age_hours;
  o["maxEvents"] = cc->max_events;
  o["maxBytes"] = cc->max_bytes;
  o["persisted"] = cc->persisted;
  return o;
}

// Wraps the coverage in an otherwise empty snapshot, encodes that and takes the "coverage" member
// back out, so its JSON form stays defined in one place, the snapshot encoder. A failed parse or a
// missing member gives null.
json::value TraceCoverageValue(const std::optional<supporttrace::Coverage>& tc) {
  if (!tc) return nullptr;
  supporttrace::Snapshot s;
  s.coverage = *tc;
  auto parsed = ParseJsonObject(supporttrace::EncodeSnapshot(s));
  if (!parsed) return nullptr;
  const json::value* cov = parsed->if_contains("coverage");
  return cov ? *cov : json::value(nullptr);
}

// Capabilities the client didn't report are left out, so an absent key stays distinct from an
// explicit false. Empty texts are left out as well.
json::object RuntimeObject(const RuntimeInfo& r) {
  json::object o;
  if (r.capabilities) {
    json::object caps;
    auto put = [&](const char* key, const std::optional<bool>& v) {
      if (v) caps[key] = *v;
    };
    const ClientCapabilities& c = *r.capabilities;
    put("storageWritable", c.storage_writable);
    put("storageTimedOut", c.storage_timed_out);
    put("secureRandom", c.secure_random);
    put("randomUUID", c.random_uuid);
    put("structuredClone", c.structured_clone);
    put("indexedDB", c.indexed_db);
    put("webGL", c.web_gl);
    put("h264", c.h264);
    put("hevc", c.hevc);
    o["capabilities"] = std::move(caps);
  }
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  text("appVersion", r.app_version);
  text("buildCommit", r.build_commit);
  text("browser", r.browser);
  text("os", r.os);
  text("timezone", r.timezone);
  return o;
}

std::string TurnJson(const AssistantTurnEvidence& t) {
  json::object o;
  o["id"] = t.id;
  if (!t.session_id.empty()) o["sessionId"] = t.session_id;
  o["zadavuId"] = t.zadavu_id;
  o["state"] = t.state;
  o["revisionBefore"] = std::max<int64_t>(t.revision_before, 0);
  o["createdAt"] = FormatRfc3339(t.created_at);
  o["updatedAt"] = FormatRfc3339(t.updated_at);
  o["undone"] = t.undone;
  o["continuationInvalidated"] = t.continuation_invalidated;
  return WriteJson(o);
}

std::string CrashReportsJson(const std::vector<CrashpadReportMeta>& reports) {
  json::array a;
  for (const CrashpadReportMeta& r : reports) {
    json::object o;
    o["fileName"] = r.file_name;
    o["sizeBytes"] = r.size_bytes;
    o["modifiedAt"] = r.modified_at;
    a.emplace_back(std::move(o));
  }
  JsonWriteOptions opt;
  opt.indent = 2;
  return WriteJson(a, opt) + "\n";
}

std::string UpdateLogJson(const updater::UpdateLogSummary& u) {
  json::object o;
  o["status"] = u.status;
  o["lines"] = u.lines;
  o["truncated"] = u.truncated;
  JsonWriteOptions opt;
  opt.indent = 2;
  return WriteJson(o, opt);
}

std::string RuntimeEvidenceJson(const AssistantRuntimeEvidence& r) {
  json::object o;
  o["id"] = r.id;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  text("sessionId", r.session_id);
  o["turnId"] = r.turn_id;
  o["zadavuId"] = r.zadavu_id;
  o["kind"] = r.kind;
  text("name", r.name);
  text("status", r.status);
  text("reason", r.reason);
  text("failureReason", r.failure_reason);
  text("operationId", r.operation_id);
  text("requestId", r.request_id);
  text("model", r.model);
  o["timestamp"] = r.timestamp;
  if (r.duration_ms != 0) o["durationMs"] = r.duration_ms;
  return WriteJson(o);
}

std::string Pretty(const json::value& v) {
  JsonWriteOptions opt;
  opt.indent = 2;
  return WriteJson(v, opt) + "\n";
}

// Each record ends with its own newline, so an empty list gives an empty entry, and dropping
// leading records leaves the rest of the text byte for byte the same.
template <typename T, typename F>
std::string Lines(const std::vector<T>& records, F encode) {
  std::string out;
  for (const T& r : records) {
    out += encode(r);
    out.push_back('\n');
  }
  return out;
}

// Counts, truncated flag and collectors come from the collection as it stands at the call.
// ShrinkOnce changes all three, which is why Entries rebuilds the manifest at every round.
std::string ManifestJson(const std::string& bundle_id, const std::string& generated_at,
                         const Collection& c) {
  json::object m;
  m["collectors"] = CollectorsObject(c.collectors);
  m["schemaVersion"] = kSchemaVersion;
  m["bundleId"] = bundle_id;
  m["generatedAt"] = generated_at;
  if (!c.runtime.app_version.empty()) m["appVersion"] = c.runtime.app_version;
  if (!c.runtime.build_commit.empty()) m["buildCommit"] = c.runtime.build_commit;
  json::object range;
  range["from"] = FormatRfc3339(c.window.from);
  range["to"] = FormatRfc3339(c.window.to);
  m["timeRange"] = std::move(range);
  if (!c.task_id.empty()) m["taskId"] = c.task_id;
  if (!c.project_id.empty()) m["projectId"] = c.project_id;
  if (!c.description.empty()) m["description"] = c.description;
  m["redactionVersion"] = kRedactionVersion;
  if (c.truncated) m["truncated"] = true;
  json::object counts;
  if (!c.boot_events.empty()) counts["bootEvents"] = c.boot_events.size();
  counts["backendEvents"] = c.backend_events.size();
  counts["assistantTurns"] = c.assistant_turns.size();
  counts["assistantEvidence"] = c.assistant_evidence.size();
  counts["resources"] = c.resources.size();
  counts["zadavuBindings"] = c.zadavu_bindings.size();
  counts["clientEvents"] = c.client_events.size();
  counts["tasks"] = c.tasks.size();
  counts["taskLogs"] = c.task_logs.size();
  counts["upstreamCalls"] = c.api_calls.size();
  m["counts"] = std::move(counts);
  return Pretty(m);
}

// The scrubbed JSON lines of a list the shrink loop cuts, encoded once and
// joined; a cut of n records drops the first n lines, so the entry's bytes
// are always a tail of `text`.
struct CachedLines {
  std::string text;
  std::vector<size_t> starts;  // where each line begins in text
  size_t cut = 0;              // lines dropped from the front

  // With the lines "aa", "b" and "cc", each followed by a newline, starts is 0, 3, 5. A cut of 1
  // gives the text from offset 3, and a cut of 3 gives an empty view. The view points into text
  // and must not outlive it.
  std::string_view Kept() const {
    if (cut >= starts.size()) return {};
    return std::string_view(text).substr(starts[cut]);
  }
  void Cut(size_t n) { cut = std::min(cut + n, starts.size()); }
};

// Lives as long as BuildBoundedZip's loop. Entries hands out pointers to its members, so it must
// outlive the entries of each round, and its cuts must move in step with the lists in the
// collection.
struct LineCache {
  CachedLines client_events, backend_events, task_logs, api_calls;
  // The scrubbed bytes of the entries no shrink step changes, by name,
  // made at the first round and taken as they are by every later one.
  std::map<std::string, std::string, std::less<>> fixed;
  // Lists a shrink step cuts that are scrubbed whole, as a fresh build
  // scrubs them: encoded once, and their kept lines scrubbed again only
  // after a cut.
  struct ScrubbedTail {
    CachedLines raw;  // encoded, not scrubbed
    // No cut can reach this value, so the first round always scrubs.
    size_t scrubbed_cut = SIZE_MAX;
    std::string text;  // the kept lines, scrubbed
  };
  ScrubbedTail assistant_evidence, boot_events;
};

// Scrubs each line by itself, which keeps starts exact even when a replacement changes a line's
// length. With an empty secrets list the lines stay as encoded, which is what the ScrubbedTail
// lists need.
template <typename T, typename F>
CachedLines EncodeEach(const std::vector<T>& records, F encode,
                       const std::vector<std::string>& secrets) {
  // Lines first, then the text at its exact size: a text grown line by
  // line would be copied and faulted in again at every doubling.
  std::vector<std::string> lines;
  lines.reserve(records.size());
  size_t total = 0;
  for (const T& r : records) {
    lines.push_back(ScrubSecrets(encode(r), secrets));
    total += lines.back().size() + 1;
  }
  CachedLines out;
  out.starts.reserve(lines.size());
  out.text.reserve(total);
  for (const std::string& line : lines) {
    out.starts.push_back(out.text.size());
    out.text += line;
    out.text.push_back('\n');
  }
  return out;
}

// One archive entry: its own bytes, the kept lines of a cached list, or
// scrubbed bytes the cache holds (of an entry no shrink step changes, when
// unchanging).
struct Entry {
  std::string name;
  std::string text;
  const CachedLines* lines = nullptr;
  const std::string* fixed = nullptr;
  bool unchanging = false;

  Entry(std::string n, std::string t) : name(std::move(n)), text(std::move(t)) {}
  Entry(std::string n, const CachedLines* l) : name(std::move(n)), lines(l) {}
  Entry(std::string n, const std::string* f, bool u)
      : name(std::move(n)), fixed(f), unchanging(u) {}
  // A list comes before held bytes, and those before the entry's own text; each constructor sets
  // just one of the three. The view is valid only while the entry and the cache stay unchanged.
  std::string_view Bytes() const {
    if (lines != nullptr) return lines->Kept();
    if (fixed != nullptr) return *fixed;
    return text;
  }
};

// Lists the archive's entries in a fixed order. Without a cache each one is encoded here and
// scrubbed in the loop at the end. With one, the long lists and the unchanging entries point at
// bytes scrubbed earlier, and only entries that a shrink step can alter are encoded again.
std::vector<Entry> Entries(const std::string& display_name, const std::string& bundle_id,
                           const Collection& c, const std::string& generated_at,
                           LineCache* cache = nullptr) {
  std::vector<Entry> e;
  // An entry whose bytes depend only on what the shrink loop never
  // touches: made and scrubbed once when cached, at every call otherwise.
  auto unchanging = [&](const char* name, auto make) {
    if (cache == nullptr) {
      e.emplace_back(name, make());
      return;
    }
    // The entry name is the key, so each name passed here must stand for one content. Nodes of a
    // std::map stay where they are on later inserts, so the pointer given to the entry remains
    // good.
    auto it = cache->fixed.find(name);
    if (it == cache->fixed.end())
      it = cache->fixed.emplace(name, ScrubSecrets(make(), c.secrets)).first;
    e.emplace_back(name, &it->second, true);
  };
  auto scrubbed_tail = [&](const char* name, LineCache::ScrubbedTail& t) {
    // True at the first round and after each cut; between cuts the scrubbed text is reused. The
    // kept lines are scrubbed as one text, not line by line.
    if (t.scrubbed_cut != t.raw.cut) {
      t.text = ScrubSecrets(std::string(t.raw.Kept()), c.secrets);
      t.scrubbed_cut = t.raw.cut;
    }
    e.emplace_back(name, &t.text, false);
  };
  e.emplace_back("manifest.json", ManifestJson(bundle_id, generated_at, c));
  unchanging("README.txt", [&] {
    return display_name + " 用户诊断包\n\n诊断编号：" + bundle_id + "\n时间范围：" +
           FormatRfc3339Seconds(c.window.from) + " 至 " + FormatRfc3339Seconds(c.window.to) +
           "\n\n\n该文件由用户主动导出，仅包含有限时间范围内的脱敏诊断摘要。\n";
  });
  if (cache) {
    e.emplace_back("client/events.jsonl", &cache->client_events);
    e.emplace_back("backend/events.jsonl", &cache->backend_events);
  } else {
    e.emplace_back("client/events.jsonl",
                   Lines(c.client_events, [](const ClientEvent& r) { return RecordJson(r); }));
    e.emplace_back("backend/events.jsonl",
                   Lines(c.backend_events, [](const supporttrace::Event& r) {
                     return supporttrace::EncodeEvent(r);
                   }));
  }
  // Not marked unchanging, because BuildBoundedZip sets exported_count afresh at every round.
  e.emplace_back("context/client-coverage.json", Pretty(ClientCoverageValue(c.client_coverage)));
  unchanging("backend/event-coverage.json",
             [&] { return Pretty(TraceCoverageValue(c.trace_coverage)); });
  unchanging("backend/assistant-turns.jsonl", [&] { return Lines(c.assistant_turns, TurnJson); });
  if (cache) {
    scrubbed_tail("backend/assistant-runtime.jsonl", cache->assistant_evidence);
  } else {
    e.emplace_back("backend/assistant-runtime.jsonl",
                   Lines(c.assistant_evidence, RuntimeEvidenceJson));
  }
  unchanging("backend/resources.jsonl", [&] {
    return Lines(c.resources, [](const ResourceEvidence& r) { return RecordJson(r); });
  });
  e.emplace_back("findings.json", Pretty(FindingsArray(c.findings)));
  unchanging("backend/tasks.jsonl",
             [&] { return Lines(c.tasks, [](const TaskRecord& r) { return RecordJson(r); }); });
  unchanging("backend/zadavu-bindings.jsonl", [&] {
    return Lines(c.zadavu_bindings, [](const ZadavuBindingRecord& r) { return RecordJson(r); });
  });
  if (cache) {
    e.emplace_back("backend/task-logs.jsonl", &cache->task_logs);
    e.emplace_back("backend/upstream-calls.jsonl", &cache->api_calls);
  } else {
    e.emplace_back("backend/task-logs.jsonl",
                   Lines(c.task_logs, [](const TaskLogRecord& r) { return RecordJson(r); }));
    e.emplace_back("backend/upstream-calls.jsonl",
                   Lines(c.api_calls, [](const APICallRecord& r) { return RecordJson(r); }));
  }
  unchanging("context/runtime.json", [&] { return Pretty(RuntimeObject(c.runtime)); });
  // An empty report becomes a JSON null, so the entry still parses.
  unchanging("context/environment.json",
             [&] { return c.environment.empty() ? std::string("null\n") : c.environment + "\n"; });
  if (c.model_config)
    e.emplace_back("context/model-config.json", RecordJson(*c.model_config) + "\n");
  if (c.update_log) {
    e.emplace_back("desktop/update-log.json", UpdateLogJson(*c.update_log));
    e.emplace_back("desktop/update.log", c.update_log->text);
  }
  // An empty boot log gives no entry at all, also once shrink steps have used it up. The client
  // and backend lists, in contrast, stay in the archive as empty entries.
  if (!c.boot_events.empty()) {
    if (cache) {
      scrubbed_tail("desktop/boot.jsonl", cache->boot_events);
    } else {
      e.emplace_back("desktop/boot.jsonl",
                     Lines(c.boot_events, [](const BootLogEntry& r) { return RecordJson(r); }));
    }
  }
  if (!c.crashpad_reports.empty()) {
    unchanging("desktop/crashpad-reports.json",
               [&] { return CrashReportsJson(c.crashpad_reports); });
  }
  for (Entry& entry : e) {
    // A cached list is scrubbed line by line, bytes the cache holds when
    // they are made.
    if (entry.lines != nullptr || entry.fixed != nullptr) continue;
    entry.text = ScrubSecrets(std::move(entry.text), c.secrets);
  }
  return e;
}

// Environment variables whose names mark them as credentials.
bool SecretName(std::string_view name) {
  std::string upper(name);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Matches anywhere in the upper-cased name: "my_api_key" becomes "MY_API_KEY" and matches KEY.
  for (std::string_view word : {"KEY", "TOKEN", "SECRET", "PASSWORD"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

// From "PATH=/bin" it takes "PATH". An item with no equals sign, or with one in first place,
// yields no name and is passed over.
std::vector<std::string> ProcessEnvNames() {
  std::vector<std::string> names;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    std::string_view kv(*p);
    size_t eq = kv.find('=');
    if (eq != std::string_view::npos && eq > 0) names.emplace_back(kv.substr(0, eq));
  }
  return names;
}

// The known secrets of the workspace and the environment, longest first
// so a secret that holds another is replaced whole.
std::vector<std::string> KnownSecrets(SecretSource* source, const EnvLookup& env,
                                      const std::function<std::vector<std::string>()>& env_names) {
  std::vector<std::string> out;
  if (source != nullptr) {
    // A source that fails to answer adds nothing; the environment's values are still gathered.
    auto values = source->SecretValues();
    if (values) out = std::move(*values);
  }
  std::vector<std::string> names = env_names ? env_names() : ProcessEnvNames();
  EnvLookup lookup = env ? env : ProcessEnv();
  for (const std::string& name : names) {
    if (SecretName(name)) out.push_back(lookup(name));
  }
  std::erase_if(out, [](const std::string& s) { return s.size() < kSecretMinBytes; });
  // With "abcdefgh" and "abcdefghij" both known, replacing the shorter one first would leave "ij"
  // behind in the output.
  std::sort(out.begin(), out.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Brings values reported by the client into range: an unknown status becomes "partial", negative
// counts become 0, and exported_count is replaced by the caller's own number.
ClientCoverage SanitizeClientCoverage(const ClientCoverage& in, int64_t exported) {
  ClientCoverage c = in;
  c.launch_id = SanitizeIdentifier(in.launch_id);
  if (c.status != "available" && c.status != "partial" && c.status != "unavailable") {
    c.status = "partial";
  }
  for (int64_t* v :
       {&c.session_count, &c.retained_count, &c.dropped_count, &c.expired_count,
        &c.write_error_count, &c.read_error_count, &c.max_age_hours, &c.max_events, &c.max_bytes}) {
    *v = std::max<int64_t>(*v, 0);
  }
  c.exported_count = exported;
  return c;
}

// An event without a timestamp passes the window test, while one whose timestamp doesn't parse is
// left out. A task id decides alone when set; otherwise the project id may match either zadavu_id
// or project_id. With neither id, the window test is the only one.
bool ClientEventInScope(const ClientEvent& e, const Collection& c) {
  if (!e.timestamp.empty()) {
    auto t = ParseRfc3339(e.timestamp);
    if (!t || !InWindow(*t, c.window)) return false;
  }
  if (!c.task_id.empty()) return e.task_id == c.task_id;
  if (c.project_id.empty()) return true;
  return e.zadavu_id == c.project_id || e.project_id == c.project_id;
}

// Later checks override earlier ones, so the last condition that holds sets the status. Take a
// persisted, available history with 3 dropped and 2 expired events: the entry becomes truncated
// with 5 omitted. If the request also sent 10 events over the limit, the reason becomes
// record_limit and the omitted count 15.
void CollectClientCoverage(Collection& c, const std::optional<ClientCoverage>& given,
                           int64_t sent) {
  SetCoverage(c, "clientEvents", static_cast<int64_t>(c.client_events.size()), kClientEventLimit,
              nullptr);
  CollectorCoverage cov = c.collectors["clientEvents"];
  cov.status = "partial";
  cov.reason = "client_coverage_unknown";
  if (given) {
    cov.scope = "client_retained_history";
    c.client_coverage =
        SanitizeClientCoverage(*given, static_cast<int64_t>(c.client_events.size()));
    // The range now describes what the client still held, not the window that was asked for.
    cov.from = given->oldest_at;
    cov.to = given->newest_at;
    cov.status = "complete";
    cov.reason.clear();
    if (!given->persisted) cov.status = "partial", cov.reason = "memory_only";
    if (given->status == "unavailable") {
      cov.status = "unavailable", cov.reason = "client_storage_unavailable";
    }
    if (given->status != "available" && given->status != "unavailable") {
      cov.status = "partial", cov.reason = "client_collection_partial";
    }
    if (given->write_error_count > 0 || given->read_error_count > 0) {
      cov.status = "partial", cov.reason = "client_storage_errors";
    }
    // Each count is clamped before the addition, so a negative one can't cancel the other.
    int64_t lost =
        std::max<int64_t>(given->dropped_count, 0) + std::max<int64_t>(given->expired_count, 0);
    if (lost > 0) {
      cov.status = "truncated", cov.reason = "client_retention";
      cov.omitted_at_least = lost;
      c.truncated = true;
    }
  }
  // sent is the number in the request, not the number kept. Events beyond the limit were skipped
  // before the scope test, so this is where they get reported.
  if (sent > kClientEventLimit) {
    cov.status = "truncated";
    cov.reason = "record_limit";
    cov.omitted_at_least += sent - kClientEventLimit;
    c.truncated = true;
  }
  c.collectors["clientEvents"] = cov;
}

// Expects c.update_log to be set already. The reference below is bound to the map's entry, so
// assigning to it replaces the whole coverage in place.
void CollectUpdateCoverage(Collection& c) {
  if (!c.update_log) {
    c.collectors["updateLog"] = Unavailable(c, "not_configured");
    return;
  }
  SetCoverage(c, "updateLog", c.update_log->lines, 0, nullptr);
  CollectorCoverage& cov = c.collectors["updateLog"];
  if (c.update_log->status == "missing") {
    cov = Unavailable(c, "no_update_log");
  } else if (c.update_log->status == "unreadable") {
    cov.status = "failed";
    cov.reason = "update_log_unreadable";
  }
  if (c.update_log->truncated) {
    cov.status = "truncated";
    cov.reason = "byte_limit";
    // How much was cut isn't known here, so the count says at least 1 instead of 0.
    cov.omitted_at_least = std::max<int64_t>(cov.omitted_at_least, 1);
    c.truncated = true;
  }
}

// Merges the boot log read from the data directory with entries handed over by the caller. An
// extra entry is taken only if it passes the sanitiser, has a readable time within the window and
// brings an id not yet present, so the logged entry wins over its duplicate.
void CollectBootEvidence(Collection& c, const std::string& data_dir,
                         const std::vector<BootLogEntry>& extra = {}) {
  BootLogRead read = CollectBootLog(data_dir, c.window.from, c.window.to);
  for (const BootLogEntry& e : extra) {
    auto clean = SanitizeBootLogEntry(e.id, e.launch_id, e.timestamp, e.state, e.phase, e.reason,
                                      e.error_kind, e.duration_ms);
    if (!clean) continue;
    auto at = ParseRfc3339(clean->timestamp);
    if (!at || !InWindow(*at, c.window)) continue;
    bool known = std::any_of(read.entries.begin(), read.entries.end(),
                             [&](const BootLogEntry& b) { return b.id == clean->id; });
    if (!known) read.entries.push_back(std::move(*clean));
  }
  if (!extra.empty()) {
    // The cut below takes from the front, so the merged entries have to be oldest first. A stable
    // sort keeps entries with equal times in the order they were found.
    std::stable_sort(read.entries.begin(), read.entries.end(),
                     [](const BootLogEntry& a, const BootLogEntry& b) {
                       auto ta = ParseRfc3339(a.timestamp), tb = ParseRfc3339(b.timestamp);
                       return ta && tb && *ta < *tb;
                     });
    if (read.entries.size() > kBootLogMaxEntries) {
      read.entries.erase(read.entries.begin(), read.entries.end() - kBootLogMaxEntries);
      read.truncated = true;
    }
  }
  // With no entries, an unreadable log is failed, and a missing or unconfigured one is
  // unavailable. A log that was read but has nothing in the window falls through and ends as
  // complete with 0 records. Extra entries alone are enough to skip this block.
  if (read.entries.empty()) {
    if (read.status == "unreadable") {
      CollectorCoverage cov = Unavailable(c, "boot_log_unreadable");
      cov.status = "failed";
      c.collectors["bootLog"] = cov;
      return;
    }
    if (read.status != "available") {
      c.collectors["bootLog"] =
          Unavailable(c, read.status == "missing" ? "no_boot_log" : "not_configured");
      return;
    }
  }
  c.boot_events = std::move(read.entries);
  SetCoverage(c, "bootLog", static_cast<int64_t>(c.boot_events.size()), 0, nullptr);
  if (read.truncated) {
    CollectorCoverage& cov = c.collectors["bootLog"];
    cov.status = "truncated";
    cov.reason = "record_limit";
    cov.omitted_at_least = std::max<int64_t>(cov.omitted_at_least, 1);
    c.truncated = true;
  }
}

// Keeps the recorder's events that match the user, window and context, then combines the bundle's
// own record limit with what the recorder reports about its history. The status checks run in a
// deliberate order, because a later one can override an earlier one.
void CollectTraceEvidence(Collection& c, supporttrace::Source* source, const std::string& user_id) {
  if (source == nullptr) {
    c.collectors["backendEvents"] = Unavailable(c, "collector_not_configured");
    return;
  }
  supporttrace::SnapshotResult snap = source->Snapshot(user_id, c.window.from, c.window.to);
  if (snap.error && IsAuthError(*snap.error) && !c.collection_err) c.collection_err = *snap.error;
  supporttrace::Coverage tc = snap.snapshot.coverage;
  static constexpr std::string_view kStatuses[] = {"failed", "partial", "complete", "truncated",
                                                   "unavailable"};
  // An unlisted status counts as partial, which stops an unexpected value from passing as
  // complete.
  if (std::find(std::begin(kStatuses), std::end(kStatuses), tc.status) == std::end(kStatuses)) {
    tc.status = "partial";
  }
  for (int64_t* v : {&tc.records, &tc.dropped, &tc.write_errors, &tc.bytes, &tc.retention_hours,
                     &tc.max_bytes}) {
    *v = std::max<int64_t>(*v, 0);
  }
  std::vector<supporttrace::Event> kept;
  for (const supporttrace::Event& e : snap.snapshot.events) {
    // The user is compared here again, so an event of another user in the snapshot is not kept.
    if (e.fields.user_id != user_id || !InWindow(e.timestamp, c.window)) continue;
    if (!c.task_id.empty()) {
      if (e.fields.task_id != c.task_id) continue;
    } else if (!c.project_id.empty() && e.fields.zadavu_id != c.project_id) {
      continue;
    }
    supporttrace::Event k = e;
    k.fields = supporttrace::CleanFields(e.fields);
    k.fields.user_id.clear();
    k.fields.operation_id = SanitizeOperationID(e.fields.operation_id);
    // The upper bound is 24 hours in milliseconds; a negative duration becomes 0.
    k.duration_ms = std::clamp<int64_t>(e.duration_ms, 0, 86'400'000);
    k.id = SanitizeIdentifier(e.id);
    k.name = SanitizeIdentifier(e.name);
    k.phase = SanitizeIdentifier(e.phase);
    k.launch_id = SanitizeIdentifier(e.launch_id);
    k.trace_id = SanitizeIdentifier(e.trace_id);
    k.span_id = SanitizeIdentifier(e.span_id);
    k.parent_span_id = SanitizeIdentifier(e.parent_span_id);
    k.status = SanitizeIdentifier(e.status);
    kept.push_back(std::move(k));
  }
  // Runs before the cut so that it sees the full count and can work out how many events are left
  // out.
  SetCoverage(c, "backendEvents", static_cast<int64_t>(kept.size()), kBackendEventLimit, nullptr);
  if (kept.size() > static_cast<size_t>(kBackendEventLimit)) {
    kept.erase(kept.begin(), kept.end() - kBackendEventLimit);
  }
  CollectorCoverage& cov = c.collectors["backendEvents"];
  cov.scope = "recorder_retained_history";
  cov.from = tc.from;
  cov.to = tc.to;
  // A record limit already hit is the stronger statement and isn't softened to partial.
  if (tc.status != "complete" && cov.status != "truncated") {
    cov.status = "partial", cov.reason = "recorder_history_partial";
  }
  if (tc.status == "failed" || tc.status == "unavailable") cov.status = tc.status;
  // tc.status is changed along with the collector's, so backend/event-coverage.json agrees with
  // the manifest about the read. An error with no events kept is a failure; with some kept it is
  // partial.
  if (snap.error) {
    if (kept.empty()) {
      cov.status = "failed", cov.reason = "recorder_read_failed", tc.status = "failed";
    } else {
      cov.status = "partial", cov.reason = "recorder_read_partial", tc.status = "partial";
    }
  }
  if (tc.dropped > 0) {
    cov.status = "truncated", cov.reason = "recorder_retention";
    // Adds to what the record limit left out: 4 cut above and 6 dropped by the recorder give 10.
    cov.omitted_at_least += tc.dropped;
    c.truncated = true;
  }
  if (tc.status == "truncated") {
    cov.status = "truncated", cov.reason = "recorder_history_limit";
    c.truncated = true;
  }
  if (tc.write_errors > 0 && cov.status != "truncated" && cov.status != "failed") {
    cov.status = "partial", cov.reason = "recorder_write_errors";
  }
  c.trace_coverage = tc;
  c.backend_events = std::move(kept);
}

void SummarizeModelConfig(Collection& c, const Result<std::string>& doc);

void CollectModelConfig(Collection& c, ModelConfigProvider* config) {
  if (config == nullptr) {
    c.collectors["modelConfig"] = Unavailable(c, "not_configured");
    return;
  }
  SummarizeModelConfig(c, config->ReadLocalModelConfig());
}

// A failed read and a document that gives no summary are both recorded as failed, a good one as a
// single record. Only the summary enters the collection, not the document's text.
void SummarizeModelConfig(Collection& c, const Result<std::string>& doc) {
  if (!doc) {
    SetCoverage(c, "modelConfig", 0, 0, &doc.error());
    return;
  }
  c.model_config = BuildModelConfigSummary(*doc);
  if (!c.model_config) {
    Error invalid = Error::New("invalid config");
    SetCoverage(c, "modelConfig", 0, 0, &invalid);
    return;
  }
  SetCoverage(c, "modelConfig", 1, 0, nullptr);
}

// "DIAG_" and the first eight characters of the id, upper-cased.
Result<std::string> BundleID(const std::string& id) {
  // Checked first because all eight characters are needed: an id starting with "a1b2c3d4" gives
  // "DIAG_A1B2C3D4".
  if (id.size() < 8) return Fail(Error::New("diagnostic bundle id is too short"));
  std::string bundle_id = "DIAG_";
  for (char ch : id.substr(0, 8)) {
    bundle_id.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
  }
  return bundle_id;
}

// The UTC time of a bundle's file name, "20250301-080000".
std::string FileStamp(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The _r form fills the caller's tm, so concurrent exports don't share gmtime's static buffer.
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return stamp;
}

// The runtime record of a request: its texts redacted, unknown build
// values taken from the running build.
void RedactRuntime(Collection& c, const ExportRequest& request) {
  // Needs c.secrets, so KnownSecrets must have run. Known secrets are replaced in the description
  // before RedactText sees it.
  c.description = RedactText(ScrubSecrets(request.description, c.secrets), 1000);
  c.runtime.capabilities = request.runtime.capabilities;
  c.runtime.app_version = RedactText(request.runtime.app_version, 120);
  c.runtime.build_commit = RedactText(request.runtime.build_commit, 120);
  c.runtime.browser = RedactText(request.runtime.browser, 240);
  c.runtime.os = RedactText(request.runtime.os, 120);
  c.runtime.timezone = RedactText(request.runtime.timezone, 80);
}

// One unknown value replaces both, so a client's version is never paired with this build's commit.
// Must follow RedactRuntime, which overwrites the two fields.
void FillUnknownBuild(Collection& c) {
  if (UnknownBuild(c.runtime.app_version) || UnknownBuild(c.runtime.build_commit)) {
    BuildInfo build = Current();
    c.runtime.app_version = build.version;
    c.runtime.build_commit = build.commit;
  }
}

// The last 500 events of the request that are in scope, scrubbed and
// sanitised, then the client coverage.
void CollectClientEvents(Collection& c, const ExportRequest& request) {
  // With 20 events more than the limit this starts at index 20. The limit comes before the scope
  // test, so the number kept can be lower than the limit.
  size_t first = request.client_events.size() > static_cast<size_t>(kClientEventLimit)
                     ? request.client_events.size() - kClientEventLimit
                     : 0;
  for (size_t i = first; i < request.client_events.size(); ++i) {
    if (ClientEventInScope(request.client_events[i], c)) {
      ClientEvent e = request.client_events[i];
      for (std::string* text : {&e.message, &e.stack, &e.route, &e.code, &e.reason}) {
        *text = ScrubSecrets(std::move(*text), c.secrets);
      }
      // Sanitised after the scrub, so a secret is matched while it is still whole.
      c.client_events.push_back(SanitizeClientEvent(e));
    }
  }
  CollectClientCoverage(c, request.client_coverage,
                        static_cast<int64_t>(request.client_events.size()));
}

// Keeps the first `limit` rows (the newest) and turns them oldest first.
template <typename T>
void KeepNewestOldestFirst(std::vector<T>& rows, size_t limit) {
  // Relies on the rows arriving newest first: 5, 4, 3, 2 with a limit of 3 become 3, 4, 5. Having
  // the oldest in front matters later, because ShrinkOnce drops from the front.
  if (rows.size() > limit) rows.resize(limit);
  std::reverse(rows.begin(), rows.end());
}

}  // namespace

namespace internal {

CollectorCoverage UnavailableCoverage(const Collection& c, std::string reason) {
  return Unavailable(c, std::move(reason));
}

// The first auth error stays; later ones and other kinds are ignored. Collect returns it once the
// collectors have run.
void RecordAuthError(Collection& c, const Error& e) {
  if (IsAuthError(e) && !c.collection_err) c.collection_err = e;
}

}  // namespace internal

BuildInfo Current() { return {ZOLVEX_VERSION, "unknown"}; }

// Replaces each secret in two spellings, as it stands and as it looks inside a JSON string, since
// the text may already be encoded: ab"cdefg also occurs there as ab\"cdefg. Secrets are taken in
// the given order, so a list should come longest first, as KnownSecrets returns it.
std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    if (s.size() < static_cast<size_t>(kSecretMinBytes)) continue;
    std::string escaped;
    AppendJsonString(escaped, s);
    // AppendJsonString writes the surrounding quotes too; they aren't part of the secret's
    // spelling within a longer string.
    escaped = escaped.substr(1, escaped.size() - 2);
    for (const std::string* needle : std::initializer_list<const std::string*>{&s, &escaped}) {
      size_t pos = 0;
      while ((pos = text.find(*needle, pos)) != std::string::npos) {
        text.replace(pos, needle->size(), "[REDACTED]");
        // The length of the marker. Moving past it keeps the search out of the replacement, which
        // would otherwise loop forever for a secret such as "REDACTED".
        pos += 10;
      }
      if (escaped == s) break;
    }
  }
  return text;
}

// Writes a fresh entry over whatever stood under the name, so scope, reason or status must be
// adjusted after this call. With 12 records and a limit of 10 it reports truncated, 10 records and
// 2 omitted. A limit of 0 means no limit, and an error sets the records to 0 whatever was passed.
void SetCoverage(Collection& c, const std::string& name, int64_t records, int64_t limit,
                 const Error* error) {
  CollectorCoverage cov;
  cov.status = "complete";
  cov.records = records;
  cov.limit = limit;
  cov.from = c.window.from;
  cov.to = c.window.to;
  if (error != nullptr) {
    if (IsAuthError(*error) && !c.collection_err) c.collection_err = *error;
    cov.status = "failed";
    cov.reason = "collection_failed";
    cov.records = 0;
  } else if (limit > 0 && records > limit) {
    cov.status = "truncated";
    cov.omitted_at_least = records - limit;
    cov.records = limit;
    cov.reason = "record_limit";
    c.truncated = true;
  }
  c.collectors[name] = std::move(cov);
}

// Fills in brand, clock, id source and environment lookup, so later code uses them without a null
// check. The store may stay null, which Collect tests, and so may the model config and trace
// source, which their collectors test.
Service::Service(ServiceOptions options) : o_(std::move(options)) {
  if (o_.brand == nullptr) o_.brand = &StaticBrand();
  if (o_.clock == nullptr) o_.clock = &RealClock();
  if (!o_.new_id) o_.new_id = [] { return NewID(); };
  if (!o_.env) o_.env = ProcessEnv();
}

// Rejects a bad window instead of repairing it, except for an end in the future, which is moved
// back to now. That move comes before the checks, so a start in the future then lies after the end
// and fails. A start 8 days ago with no end fails as too long.
Result<TimeWindow> Service::NormalizeWindow(const std::string& from, const std::string& to) const {
  TimePoint now = o_.clock->Now();
  TimeWindow w;
  std::string f = Trim(from), t = Trim(to);
  if (f.empty()) {
    // The default counts back from now, not from the given end: with an end 24 hours ago and no
    // start, the window is six days long.
    w.from = now - kMaxWindow;
  } else {
    auto parsed = ParseRfc3339(f);
    if (!parsed) return Fail(InvalidArgument("诊断开始时间格式无效"));
    w.from = *parsed;
  }
  if (t.empty()) {
    w.to = now;
  } else {
    auto parsed = ParseRfc3339(t);
    if (!parsed) return Fail(InvalidArgument("诊断结束时间格式无效"));
    w.to = *parsed;
  }
  if (w.to > now) w.to = now;
  if (w.to <= w.from) return Fail(InvalidArgument("诊断时间范围无效"));
  if (w.to - w.from > kMaxWindow) return Fail(InvalidArgument("诊断时间范围不能超过 7 天"));
  return w;
}

// Validates first, then reads, scrubs, trims and sanitises the rows before the remaining
// collectors run. A failed read of the rows doesn't stop it but marks that collector as failed,
// unless it is an auth error, which fails the call near the end. Invalid arguments fail before any
// diagnostic rows are read.
Result<Collection> Service::Collect(const std::string& user_id,
                                    const ExportRequest& request) const {
  std::string user = Trim(user_id);
  if (o_.store == nullptr || user.empty()) {
    return Fail(NewAppError(401, "本地工作区尚未初始化"));
  }
  Collection c;
  auto window = NormalizeWindow(request.from, request.to);
  if (!window) return Fail(window.error());
  c.window = *window;
  c.task_id = Trim(request.task_id);
  c.project_id = Trim(request.project_id);
  if (c.task_id.size() > kMaxContextIDBytes || c.project_id.size() > kMaxContextIDBytes) {
    return Fail(InvalidArgument("诊断上下文无效"));
  }
  if (!c.task_id.empty()) {
    auto task = o_.store->TaskForUser(user, c.task_id);
    if (!task) {
      if (task.error().Is(kErrStoreNotFound)) {
        return Fail(InvalidArgument("任务不存在或无权访问"));
      }
      return Fail(task.error());
    }
    if (!c.project_id.empty() && c.project_id != task->project_id) {
      return Fail(InvalidArgument("任务不属于当前项目"));
    }
    // Takes over the task's project, so the queries below and the manifest work with it when the
    // request named only the task.
    if (c.project_id.empty()) c.project_id = task->project_id;
  } else if (!c.project_id.empty()) {
    auto canvas = o_.store->ZadavuProjectForUser(user, c.project_id);
    if (!canvas) return Fail(InvalidArgument("画布不存在或无权访问"));
  }

  // Must come ahead of RedactRuntime, CollectClientEvents and the row scrub below, which all read
  // this list.
  c.secrets = KnownSecrets(o_.secrets, o_.env, o_.env_names);

  auto tasks = o_.store->DiagnosticTasks(user, c.window.from, c.window.to, c.task_id, c.project_id);
  auto logs =
      o_.store->DiagnosticTaskLogs(user, c.window.from, c.window.to, c.task_id, c.project_id);
  auto calls =
      o_.store->DiagnosticAPICallLogs(user, c.window.from, c.window.to, c.task_id, c.project_id);

  environment::Report env = environment::Inspect(Context::Background(), o_.data_dir, false);
  c.environment = environment::EncodeReport(env);

  RedactRuntime(c, request);
  if (request.client_events.size() > static_cast<size_t>(kClientEventLimit)) c.truncated = true;

  // The sizes are taken before the rows are moved out and trimmed, so rows above a limit are
  // reported as omitted.
  SetCoverage(c, "tasks", tasks ? static_cast<int64_t>(tasks->size()) : 0, kTaskLimit,
              tasks ? nullptr : &tasks.error());
  SetCoverage(c, "taskLogs", logs ? static_cast<int64_t>(logs->size()) : 0, kTaskLogLimit,
              logs ? nullptr : &logs.error());
  SetCoverage(c, "upstreamCalls", calls ? static_cast<int64_t>(calls->size()) : 0, kAPICallLimit,
              calls ? nullptr : &calls.error());
  // A failed read goes on as an empty list; its coverage entry already says failed.
  std::vector<model::Task> task_rows = tasks ? std::move(*tasks) : std::vector<model::Task>{};
  std::vector<model::TaskLog> log_rows = logs ? std::move(*logs) : std::vector<model::TaskLog>{};
  std::vector<model::ApiCallLog> call_rows =
      calls ? std::move(*calls) : std::vector<model::ApiCallLog>{};
  // Known secrets go before the pattern rules run: a rule that cuts a
  // credential short would leave a tail that no longer matches the secret.
  const auto& secrets = c.secrets;
  auto scrub = [&](std::string& text) { text = ScrubSecrets(std::move(text), secrets); };
  for (model::Task& t : task_rows) {
    scrub(t.error);
    scrub(t.error_code);
    scrub(t.stage);
    if (t.failure_diagnostics) {
      scrub(t.failure_diagnostics->summary);
      scrub(t.failure_diagnostics->provider_code);
      scrub(t.failure_diagnostics->param);
    }
  }
  for (model::TaskLog& l : log_rows) {
    scrub(l.message);
    scrub(l.payload);
  }
  for (model::ApiCallLog& a : call_rows) {
    scrub(a.error);
    scrub(a.error_code);
    scrub(a.provider_status);
    scrub(a.path);
  }
  KeepNewestOldestFirst(task_rows, kTaskLimit);
  KeepNewestOldestFirst(log_rows, kTaskLogLimit);
  KeepNewestOldestFirst(call_rows, kAPICallLimit);
  if (!c.task_id.empty()) {
    for (const char* name : {"tasks", "taskLogs", "upstreamCalls"}) {
      // Has to follow SetCoverage, which writes the whole entry anew and would undo the scope.
      c.collectors[name].scope = "task_history";
    }
  }

  FillUnknownBuild(c);
  CollectClientEvents(c, request);

  // The binding and resource collectors below take the original rows, not these sanitised copies,
  // so task_rows must stay intact until both have run.
  for (const model::Task& t : task_rows) c.tasks.push_back(SanitizeTask(t));
  TimePoint now = o_.clock->Now();
  internal::CollectZadavuBindings(c, *o_.store, user, task_rows, now);
  SetCoverage(c, "zadavuBindings", static_cast<int64_t>(c.zadavu_bindings.size()), 0, nullptr);
  c.collectors["zadavuBindings"].scope = "current_state";
  // One unavailable or invalid binding is enough to mark the whole collector partial; the records
  // themselves are kept.
  for (const ZadavuBindingRecord& b : c.zadavu_bindings) {
    if (b.zadavu_status == "unavailable" || b.zadavu_status == "invalid") {
      c.collectors["zadavuBindings"].status = "partial";
      c.collectors["zadavuBindings"].reason = "zadavu_snapshot_unavailable";
    }
  }
  for (const model::TaskLog& l : log_rows) c.task_logs.push_back(SanitizeTaskLog(l));
  for (const model::ApiCallLog& a : call_rows) c.api_calls.push_back(SanitizeAPICall(a));

  CollectModelConfig(c, o_.config);
  c.update_log = updater::CollectUpdateLog(o_.update_log_dir, c.window.from, c.window.to);
  CollectUpdateCoverage(c);
  CollectBootEvidence(c, o_.data_dir);
  c.crashpad_reports = CollectCrashpadReportMeta(o_.data_dir, o_.profile_dir);
  internal::CollectAssistantEvidence(c, *o_.store, o_.assistant_evidence, user);
  CollectTraceEvidence(c, o_.trace_source, user);
  internal::CollectResourceEvidence(c, *o_.store, user, task_rows, o_.data_dir, now);
  SetCoverage(c, "environment", 1, 0, nullptr);

  // Waits until the collectors are done, because several of them can store an auth error here.
  // Nothing of the collection is returned in that case.
  if (c.collection_err) return Fail(*c.collection_err);

  // Comes last so that it sees the records and coverage of the finished collection.
  c.findings = Analyze(c);
  return c;
}

// Collects in full, as an export does, but packs nothing. The size is a base plus a fixed amount
// per record: 10 tasks and 20 task logs alone give 2048 + 6200 + 14000 = 22248 bytes.
// will_truncate reflects what was cut during collection; the byte cap comes into play only in
// BuildBoundedZip.
Result<Preview> Service::PreviewBundle(const std::string& user_id,
                                       const ExportRequest& request) const {
  auto c = Collect(user_id, request);
  if (!c) return Fail(c.error());
  Preview p;
  p.assistant_turn_count = static_cast<int64_t>(c->assistant_turns.size());
  p.assistant_evidence_count = static_cast<int64_t>(c->assistant_evidence.size());
  p.backend_event_count = static_cast<int64_t>(c->backend_events.size());
  p.resources_count = static_cast<int64_t>(c->resources.size());
  p.zadavu_binding_count = static_cast<int64_t>(c->zadavu_bindings.size());
  p.update_log = c->update_log;
  p.collectors = c->collectors;
  p.task_count = static_cast<int64_t>(c->tasks.size());
  p.task_log_count = static_cast<int64_t>(c->task_logs.size());
  p.api_call_count = static_cast<int64_t>(c->api_calls.size());
  p.will_truncate = c->truncated;
  p.estimated_bytes = 2048 + 320 * p.resources_count + 600 * p.zadavu_binding_count +
                      420 * static_cast<int64_t>(c->client_events.size()) + 620 * p.task_count +
                      700 * p.task_log_count + 520 * p.api_call_count +
                      400 * p.backend_event_count + 300 * p.assistant_turn_count +
                      400 * p.assistant_evidence_count;
  if (c->update_log) {
    p.estimated_bytes += static_cast<int64_t>(c->update_log->text.size()) + 256;
  }
  return p;
}

Result<Bundle> Service::Export(const std::string& user_id, const ExportRequest& request) const {
  auto c = Collect(user_id, request);
  if (!c) return Fail(c.error());
  auto bundle_id = BundleID(o_.new_id());
  if (!bundle_id) return Fail(bundle_id.error());
  std::string generated_at = FormatRfc3339(o_.clock->Now());
  auto [name, slug] = o_.brand->NameAndSlug();
  if (Trim(name).empty()) name = "Zolvex";
  // Without this, a blank slug would give a file name that begins with a hyphen.
  if (Trim(slug).empty()) slug = "zolvex";
  // Shrinks the collection in place, so afterwards it shows what the archive holds, not what was
  // collected.
  auto data = BuildBoundedZip(name, *bundle_id, *c, kBundleByteCap, generated_at);
  if (!data) return Fail(data.error());
  Bundle b;
  b.bundle_id = *bundle_id;
  b.file_name = slug + "-diagnostics-" + FileStamp(o_.clock->Now()) + "-" + *bundle_id + ".zip";
  b.data = std::move(*data);
  return b;
}

namespace {

// Stops at the first entry that fails. Close has to succeed before the buffer is returned, since a
// zip's central directory stands at its end.
Result<std::string> WriteEntries(const std::vector<Entry>& entries) {
  std::string out;
  auto w = ziparchive::OpenInMemory(&out);
  if (!w) return Fail(w.error());
  for (const Entry& e : entries) {
    if (auto st = (*w)->Add(e.name, e.Bytes()); !st) return Fail(st.error());
  }
  if (auto st = (*w)->Close(); !st) return Fail(st.error());
  return out;
}

}  // namespace

// Packs the collection as it is, with no byte cap and no cache, so each entry is encoded and
// scrubbed in this one call.
Result<std::string> BuildZip(const std::string& display_name, const std::string& bundle_id,
                             const Collection& c, const std::string& generated_at) {
  return WriteEntries(Entries(display_name, bundle_id, c, generated_at));
}

namespace {

// One shrink step; false when nothing is left to drop.
bool ShrinkOnce(Collection& c, LineCache& cache) {
  std::string name;
  int64_t dropped = 0;
  // Drops a quarter of the list from its front, and at least one record: a list of 10 goes to 8,
  // 6, 5, 4, 3, 2, 1 and 0 in eight steps. The cached copy is cut by the same n, or the archive
  // would still hold records that the counts no longer include.
  auto drop = [&](auto& list, const char* collector) {
    if (list.empty()) return false;
    size_t n = std::max<size_t>(list.size() / 4, 1);
    list.erase(list.begin(), list.begin() + static_cast<ptrdiff_t>(n));
    std::string_view which = collector;
    if (which == "taskLogs") cache.task_logs.Cut(n);
    if (which == "clientEvents") cache.client_events.Cut(n);
    if (which == "backendEvents") cache.backend_events.Cut(n);
    if (which == "upstreamCalls") cache.api_calls.Cut(n);
    if (which == "assistantRuntime") cache.assistant_evidence.raw.Cut(n);
    if (which == "bootLog") cache.boot_events.raw.Cut(n);
    name = collector;
    dropped = static_cast<int64_t>(n);
    return true;
  };
  // The chain stops at the first list that isn't empty, so the task logs are used up entirely
  // before a client event goes, and so on down the chain. Tasks, bindings, resources and assistant
  // turns are never shrunk.
  if (!(drop(c.task_logs, "taskLogs") || drop(c.client_events, "clientEvents") ||
        drop(c.backend_events, "backendEvents") || drop(c.api_calls, "upstreamCalls") ||
        drop(c.assistant_evidence, "assistantRuntime") || drop(c.boot_events, "bootLog"))) {
    // Reached once the six lists are empty. The log's text goes all at once, and clearing it keeps
    // this branch from being taken again.
    if (c.update_log && !c.update_log->text.empty()) {
      dropped = c.update_log->lines;
      c.update_log->text.clear();
      c.update_log->lines = 0;
      c.update_log->truncated = true;
      name = "updateLog";
    } else {
      if (!c.model_config) return false;
      c.model_config.reset();
      name = "modelConfig";
      dropped = 1;
    }
  }
  // Replaces an earlier reason, while omissions add up: a collector that had left out 50 records
  // and now loses 25 reports 75.
  CollectorCoverage& cov = c.collectors[name];
  cov.status = "truncated";
  cov.reason = "bundle_byte_limit";
  cov.records = std::max<int64_t>(cov.records - dropped, 0);
  cov.omitted_at_least += dropped;
  c.truncated = true;
  return true;
}

// An entry as it was last packed, and what it was packed from. A cached
// list keeps its first packing, of every line, whose compressed blocks its
// cuts take over; uncut, that packing is the entry itself.
struct PackedMember {
  // Cleared while a packing is being replaced, so a failure halfway doesn't leave old bytes
  // looking current.
  bool ready = false;
  std::optional<ziparchive::PackedEntry> own;  // unless the list is uncut
  std::string source;                          // the bytes of an entry of its own
  size_t cut = 0;                              // the cut of a cached list
  std::optional<ziparchive::PackedEntry> whole;
  std::optional<ziparchive::DeflateBlocks> blocks;

  // Valid only after Pack has succeeded; before that both may be empty.
  const ziparchive::PackedEntry* Current() const { return own ? &*own : &*whole; }

  // Packs an entry only if its bytes may have changed since the last round. Texts are compared
  // with source, unchanging entries not at all, and lists by their cut alone, which is enough
  // because a cached list changes in no other way.
  Status Pack(const Entry& e) {
    if (e.fixed != nullptr) {
      // An unchanging entry's bytes are the same at every round.
      if (ready && (e.unchanging || source == *e.fixed)) return Ok();
      ready = false;
      ZX_ASSIGN_OR_RETURN(own, ziparchive::PackEntry(e.name, *e.fixed));
      if (!e.unchanging) source = *e.fixed;
      ready = true;
      return Ok();
    }
    if (e.lines == nullptr) {
      if (ready && source == e.text) return Ok();
      ready = false;
      ZX_ASSIGN_OR_RETURN(own, ziparchive::PackEntry(e.name, e.text));
      source = e.text;
      ready = true;
      return Ok();
    }
    const CachedLines& lines = *e.lines;
    if (ready && cut == lines.cut) return Ok();
    ready = false;
    own.reset();  // the last tail goes before the next is made
    // Packed once and from the full text, not the kept part, because the offsets of later cuts
    // refer to it.
    if (!whole) {
      ZX_ASSIGN_OR_RETURN(whole, ziparchive::PackEntry(e.name, lines.text));
    }
    if (lines.cut > 0) {
      // Looked up at the first cut and reused, so an archive that fits at once never pays for the
      // search.
      if (!blocks) {
        ZX_ASSIGN_OR_RETURN(blocks, ziparchive::FindDeflateBlocks(*whole));
      }
      // Once all lines are cut there is no start to look up; the end of the text then gives an
      // empty tail.
      size_t from = lines.cut < lines.starts.size() ? lines.starts[lines.cut] : lines.text.size();
      ZX_ASSIGN_OR_RETURN(own, ziparchive::PackTail(*whole, *blocks, lines.text, from));
    }
    cut = lines.cut;
    ready = true;
    return Ok();
  }
};

}  // namespace

Result<std::string> BuildBoundedZip(const std::string& display_name, const std::string& bundle_id,
                                    Collection& c, int64_t cap, const std::string& generated_at) {
  // Each entry is compressed once for every content it takes and each
  // round's archive is put together from the packed entries, so its size is
  // exact before it is written. A cut list compresses again only the first
  // lines it keeps; the rest of its compressed blocks come from its first
  // packing.
  std::map<std::string, PackedMember, std::less<>> members;
  LineCache cache;
  cache.client_events = EncodeEach(
      c.client_events, [](const ClientEvent& r) { return RecordJson(r); }, c.secrets);
  cache.backend_events = EncodeEach(
      c.backend_events, [](const supporttrace::Event& r) { return supporttrace::EncodeEvent(r); },
      c.secrets);
  cache.task_logs = EncodeEach(
      c.task_logs, [](const TaskLogRecord& r) { return RecordJson(r); }, c.secrets);
  cache.api_calls = EncodeEach(
      c.api_calls, [](const APICallRecord& r) { return RecordJson(r); }, c.secrets);
  // Encoded with no secrets, because Entries scrubs the kept lines of these two lists as a whole.
  cache.assistant_evidence.raw = EncodeEach(c.assistant_evidence, RuntimeEvidenceJson, {});
  cache.boot_events.raw =
      EncodeEach(c.boot_events, [](const BootLogEntry& r) { return RecordJson(r); }, {});
  while (true) {
    if (c.client_coverage) {
      // Client events may have been dropped since the last round, so the count is set again before
      // the coverage is encoded.
      c.client_coverage->exported_count = static_cast<int64_t>(c.client_events.size());
    }
    // Repeated because a shrink step changes the collection that the findings are drawn from.
    c.findings = Analyze(c);
    std::vector<Entry> entries = Entries(display_name, bundle_id, c, generated_at, &cache);
    std::vector<const ziparchive::PackedEntry*> packed;
    packed.reserve(entries.size());
    for (const Entry& e : entries) {
      // Members are kept by entry name across rounds, which is what makes the reuse work. Map
      // nodes don't move, so the pointers in packed hold while further names are added.
      PackedMember& m = members[e.name];
      ZX_RETURN_IF_ERROR(m.Pack(e));
      packed.push_back(m.Current());
    }
    // Tested before writing, so a round that is too large costs no archive. The written size is
    // checked once more below.
    if (ziparchive::PackedArchiveSize(packed) <= cap) {
      auto zip = ziparchive::WritePacked(packed);
      if (!zip) return Fail(zip.error());
      if (static_cast<int64_t>(zip->size()) <= cap) return zip;
    }
    // Each step that returns true removes something, so the loop ends: either the archive fits or
    // nothing is left to drop.
    if (!ShrinkOnce(c, cache)) {
      return Fail(InvalidArgument("诊断包超过大小限制，请缩短时间范围后重试"));
    }
  }
}

// Never fails, unlike NormalizeWindow: an empty or unreadable bound keeps its default, and an
// impossible range falls back to the last seven days. A start 10 days ago with no end spans too
// much, so the result starts 7 days ago.
TimeWindow NormalizeStartupWindow(TimePoint now, const std::string& from, const std::string& to) {
  TimeWindow w{now - kMaxWindow, now};
  auto f = ParseRfc3339(Trim(from));
  auto t = ParseRfc3339(Trim(to));
  if (f) w.from = *f;
  if (t) w.to = *t;
  if (w.to > now) w.to = now;
  if (w.to > w.from && w.to - w.from <= kMaxWindow) return w;
  return {now - kMaxWindow, now};
}

// Makes a bundle without a store to read from. As in Collect, window and secrets are set before
// the steps that filter and scrub. The collectors that need the workspace are marked unavailable
// with a reason, so the manifest explains their absence.
Result<Bundle> ExportStartupBundle(const Context& ctx, const StartupBundleInput& in) {
  const Clock& clock = in.clock != nullptr ? *in.clock : RealClock();
  // One reading of the clock serves the window, the manifest and the file name, so they agree.
  TimePoint now = clock.Now();
  Collection c;
  c.window = NormalizeStartupWindow(now, in.request.from, in.request.to);
  c.secrets = KnownSecrets(in.secrets, in.env, in.env_names);

  // The inspection gets the data directory only when workspace_locked is set, and an empty path
  // otherwise.
  environment::Report env =
      environment::Inspect(ctx, in.workspace_locked ? in.data_dir : std::string(), false);
  c.environment = environment::EncodeReport(env);

  RedactRuntime(c, in.request);
  if (in.request.client_events.size() > static_cast<size_t>(kClientEventLimit)) c.truncated = true;
  FillUnknownBuild(c);
  CollectClientEvents(c, in.request);

  for (const char* name : {"tasks", "taskLogs", "upstreamCalls", "zadavuBindings", "assistantTurns",
                           "assistantRuntime", "backendEvents", "resources"}) {
    c.collectors[name] = Unavailable(c, "workspace_not_initialized");
  }
  if (in.config != nullptr) {
    auto doc = in.config->ReadLocalModelConfig();
    // A config file that doesn't exist is a normal state here and is recorded as not configured;
    // any other error is recorded as failed.
    if (!doc && doc.error().HasErrno(ENOENT)) {
      c.collectors["modelConfig"] = Unavailable(c, "not_configured");
    } else {
      SummarizeModelConfig(c, doc);
    }
  } else {
    c.collectors["modelConfig"] = Unavailable(c, "not_configured");
  }
  std::string update_dir = Trim(in.update_log_dir);
  // A blank log directory falls back to the data directory.
  if (update_dir.empty()) update_dir = Trim(in.data_dir);
  c.update_log = updater::CollectUpdateLog(update_dir, c.window.from, c.window.to);
  CollectUpdateCoverage(c);
  CollectBootEvidence(c, in.data_dir, in.boot_events);
  SetCoverage(c, "environment", 1, 0, nullptr);
  c.findings = Analyze(c);

  auto bundle_id = BundleID(in.new_id ? in.new_id() : NewID());
  if (!bundle_id) return Fail(bundle_id.error());
  auto [name, slug] = (in.brand != nullptr ? *in.brand : StaticBrand()).NameAndSlug();
  if (Trim(name).empty()) name = "Zolvex";
  if (Trim(slug).empty()) slug = "zolvex";
  auto data = BuildBoundedZip(name, *bundle_id, c, kBundleByteCap, FormatRfc3339(now));
  if (!data) return Fail(data.error());
  Bundle b;
  b.bundle_id = *bundle_id;
  b.file_name = slug + "-startup-diagnostics-" + FileStamp(now) + "-" + *bundle_id + ".zip";
  b.data = std::move(*data);
  return b;
}

}  // namespace zolvex::diagnostics
