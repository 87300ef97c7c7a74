#include "diagnostics/diagnostics/evidence.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "workbench/canvas/document_merge.h"

namespace zolvex::diagnostics {

Result<repository::DiagnosticMedia> Store::DiagnosticResources(const std::string&,
                                                               const std::vector<std::string>&) {
  return Fail(Error::New("diagnostic resource reads are not offered by this store"));
}

Result<std::vector<model::AssistantTurn>> Store::DiagnosticAssistantTurns(const std::string&,
                                                                          TimePoint, TimePoint,
                                                                          const std::string&,
                                                                          const std::string&) {
  return Fail(Error::New("diagnostic assistant turn reads are not offered by this store"));
}

namespace internal {
namespace {

constexpr int64_t kMaxEvidenceDurationMs = 86'400'000;

std::string TextMember(const json::object* o, const char* key) {
  if (o == nullptr) return "";
  const json::value* v = o->if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// One canvas as the binding collector read it.
struct CanvasRead {
  std::optional<model::ZadavuProject> row;
  std::optional<Error> error;
  bool invalid = false;
  // The parsed document, and its nodes by id (the last of an id) inside it:
  // a canvas holds thousands of nodes, and a bundle asks about a few.
  std::unique_ptr<json::object> doc;
  std::unordered_map<std::string, const json::object*> nodes;
};

CanvasRead ReadCanvas(Store& store, const std::string& user_id, const std::string& canvas_id) {
  CanvasRead r;
  auto row = store.ZadavuProjectForUser(user_id, canvas_id);
  if (!row) {
    r.error = row.error();
    return r;
  }
  r.row = std::move(*row);
  auto doc = ParseJsonObject(r.row->payload_json);
  const json::value* nodes = doc ? doc->if_contains("nodes") : nullptr;
  if (!doc || (nodes != nullptr && !nodes->is_array())) {
    r.invalid = true;
    return r;
  }
  if (nodes == nullptr) return r;
  r.doc = std::make_unique<json::object>(std::move(*doc));
  nodes = r.doc->if_contains("nodes");
  for (const json::value& n : nodes->as_array()) {
    if (!n.is_object()) {
      r.invalid = true;
      r.nodes.clear();
      return r;
    }
    std::string id = TextMember(&n.as_object(), "id");
    if (!id.empty()) r.nodes[id] = &n.as_object();
  }
  return r;
}

// A local object key as a relative path inside the resources folder.
bool ValidLocalKey(std::string_view key) {
  if (key.empty() || key.front() == '/' || key.find('\0') != std::string_view::npos ||
      key.find('\\') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    std::string_view seg = key.substr(start, end - start);
    if (seg.empty() || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

// The file of a key beneath the root, without following a link out of it.
void InspectFile(int root, const std::string& key, ResourceEvidence& r) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, root, key.c_str(), &how, sizeof how);
  if (fd < 0) {
    r.file_status = errno == ENOENT ? "missing" : "unreadable";
    return;
  }
  struct stat st {};
  if (::fstat(static_cast<int>(fd), &st) != 0) {
    r.file_status = "unreadable";
  } else if (!S_ISREG(st.st_mode)) {
    r.file_status = "not_regular";
  } else {
    r.file_status = "present";
    r.file_size = static_cast<int64_t>(st.st_size);
  }
  ::close(static_cast<int>(fd));
}

bool KnownRuntimeFailure(const std::string& r) {
  static const std::set<std::string, std::less<>> kKnown = {"turn_authorization_unavailable",
                                                            "skill_context_unavailable",
                                                            "skill_context_service_unavailable",
                                                            "skill_context_model_unavailable",
                                                            "skill_context_budget_exceeded",
                                                            "skill_context_identity_mismatch",
                                                            "skill_context_changed",
                                                            "skill_context_pin_unavailable",
                                                            "skill_context_revision_conflict"};
  return kKnown.contains(r);
}

}  // namespace

void CollectZadavuBindings(Collection& c, Store& store, const std::string& user_id,
                           const std::vector<model::Task>& tasks, TimePoint now) {
  std::map<std::string, CanvasRead> cache;
  for (const model::Task& t : tasks) {
    if (t.project_id.empty()) continue;
    std::vector<std::string> nodes = TaskNodeIDs(t);
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].empty()) continue;
      auto it = cache.find(t.project_id);
      if (it == cache.end()) {
        it = cache.emplace(t.project_id, ReadCanvas(store, user_id, t.project_id)).first;
      }
      const CanvasRead& read = it->second;
      if (read.error) RecordAuthError(c, *read.error);
      ZadavuBindingRecord rec;
      rec.task_id = t.id;
      rec.zadavu_id = SanitizeIdentifier(t.project_id);
      rec.sampled_at = now;
      rec.zadavu_status = "available";
      ZadavuBindingEvidence& b = rec.binding;
      b.source = "server";
      b.node_id = nodes[i];
      b.output_index = static_cast<int>(i);
      if (t.client_operation_id)
        b.client_operation_id = SanitizeOperationID(*t.client_operation_id);
      if (read.error) {
        rec.zadavu_status = read.error->Is(kErrStoreNotFound) ? "missing" : "unavailable";
      } else if (!read.row) {
        rec.zadavu_status = "unavailable";
      } else if (read.invalid) {
        rec.zadavu_status = "invalid";
        b.revision = read.row->revision;
      } else {
        b.revision = read.row->revision;
        b.node_present = false;
        auto node = read.nodes.find(nodes[i]);
        if (node != read.nodes.end()) {
          const json::object& n = *node->second;
          b.node_present = true;
          b.node_type = SanitizeIdentifier(TextMember(&n, "type"));
          const json::value* meta = n.if_contains("metadata");
          const json::object* m =
              meta != nullptr && meta->is_object() ? &meta->as_object() : nullptr;
          b.node_task_id = SanitizeIdentifier(TextMember(m, "taskId"));
          b.node_client_operation_id = SanitizeOperationID(TextMember(m, "taskClientOperationId"));
          b.node_status = SanitizeIdentifier(TextMember(m, "status"));
          b.node_has_media = canvas::NodeHasMedia(n);
        }
      }
      c.zadavu_bindings.push_back(std::move(rec));
    }
  }
}

void CollectResourceEvidence(Collection& c, Store& store, const std::string& user_id,
                             const std::vector<model::Task>& tasks, const std::string& data_dir,
                             TimePoint now) {
  if (!store.OffersResources()) {
    c.collectors["resources"] = UnavailableCoverage(c, "collector_not_supported");
    return;
  }
  std::vector<std::string> ids;
  for (const model::Task& t : tasks) ids.push_back(t.id);
  auto media = store.DiagnosticResources(user_id, ids);
  SetCoverage(c, "resources",
              media ? static_cast<int64_t>(media->representations.size()) : int64_t{0},
              kResourceLimit, media ? nullptr : &media.error());
  c.collectors["resources"].scope = "materialized_outputs_current_state";
  if (!media) return;
  std::map<std::string, std::string> asset_of_version;
  for (const model::AssetVersion& v : media->versions) {
    asset_of_version[v.id] = SanitizeIdentifier(v.asset_id);
  }
  std::map<std::string, const model::Resource*> rows;
  for (const model::Resource& r : media->resources) rows[r.id] = &r;
  int root = -1;
  if (!Trim(data_dir).empty()) {
    root = ::open((data_dir + "/resources").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  size_t n = std::min(media->representations.size(), static_cast<size_t>(kResourceLimit));
  for (size_t i = 0; i < n; ++i) {
    const model::AssetRepresentation& rep = media->representations[i];
    ResourceEvidence e;
    e.id = SanitizeIdentifier(rep.id);
    e.resource_id = SanitizeIdentifier(rep.resource_id);
    e.task_id = SanitizeIdentifier(rep.task_id);
    e.asset_version_id = SanitizeIdentifier(rep.asset_version_id);
    if (auto v = asset_of_version.find(rep.asset_version_id); v != asset_of_version.end()) {
      e.asset_id = v->second;
    }
    e.sampled_at = now;
    auto row = rows.find(rep.resource_id);
    if (row == rows.end()) {
      e.file_status = "metadata_missing";
    } else {
      const model::Resource& r = *row->second;
      e.kind = SanitizeIdentifier(r.kind);
      e.status = SanitizeIdentifier(r.status);
      e.playback_status = SanitizeIdentifier(r.playback_status);
      e.recorded_size = std::max<int64_t>(r.size, 0);
      if (r.provider == "local") {
        e.storage = "local";
        if (!ValidLocalKey(r.object_key)) {
          e.file_status = "invalid_key";
        } else if (root >= 0) {
          InspectFile(root, r.object_key, e);
        }
      } else {
        e.storage = "remote";
        e.file_status = "not_checked";
      }
    }
    if (e.file_status == "unavailable" || e.file_status == "unreadable") {
      CollectorCoverage& cov = c.collectors["resources"];
      if (cov.status != "truncated") {
        cov.status = "partial";
        cov.reason = "file_inspection_unavailable";
      }
    }
    c.resources.push_back(std::move(e));
  }
  if (root >= 0) ::close(root);
}

void CollectAssistantEvidence(Collection& c, Store& store, AssistantEvidenceProvider* provider,
                              const std::string& user_id) {
  if (!store.OffersAssistantTurns()) {
    c.collectors["assistantTurns"] = UnavailableCoverage(c, "collector_not_supported");
    c.collectors["assistantRuntime"] = UnavailableCoverage(c, "business_turns_unavailable");
    return;
  }
  auto turns =
      store.DiagnosticAssistantTurns(user_id, c.window.from, c.window.to, c.project_id, c.task_id);
  SetCoverage(c, "assistantTurns", turns ? static_cast<int64_t>(turns->size()) : int64_t{0},
              kAssistantTurnLimit, turns ? nullptr : &turns.error());
  if (!turns) {
    c.collectors["assistantRuntime"] = UnavailableCoverage(c, "business_turns_unavailable");
    return;
  }
  if (turns->size() > static_cast<size_t>(kAssistantTurnLimit)) turns->resize(kAssistantTurnLimit);
  std::reverse(turns->begin(), turns->end());
  for (const model::AssistantTurn& t : *turns) {
    AssistantTurnEvidence e;
    e.id = SanitizeIdentifier(t.turn_id);
    e.session_id = SanitizeIdentifier(t.durable_session_id);
    e.zadavu_id = SanitizeIdentifier(t.zadavu_id);
    e.state = SanitizeIdentifier(t.state);
    e.revision_before = std::max<int64_t>(t.revision_before, 0);
    e.created_at = t.created_at;
    e.updated_at = t.updated_at;
    e.undone = t.undone;
    e.continuation_invalidated = t.continuation_invalidated;
    c.assistant_turns.push_back(std::move(e));
  }
  if (provider == nullptr) {
    c.collectors["assistantRuntime"] = UnavailableCoverage(c, "collector_not_configured");
    return;
  }
  auto snap =
      provider->DiagnosticAssistantEvidence(user_id, c.window.from, c.window.to, c.assistant_turns);
  if (!snap) {
    SetCoverage(c, "assistantRuntime", 0, 0, &snap.error());
    return;
  }
  std::map<std::string, const AssistantTurnEvidence*> by_id, by_session;
  for (const AssistantTurnEvidence& t : c.assistant_turns) {
    by_id[t.id] = &t;
    if (!t.session_id.empty()) by_session[t.session_id + "|" + t.zadavu_id] = &t;
  }
  int64_t rejected = 0;
  std::vector<AssistantRuntimeEvidence> kept;
  for (const AssistantRuntimeEvidence& r : snap->records) {
    const AssistantTurnEvidence* turn = nullptr;
    bool by_link = r.turn_id.empty() && r.reason == "turn_link_not_recorded";
    if (by_link) {
      auto it = by_session.find(r.session_id + "|" + r.zadavu_id);
      if (it != by_session.end()) turn = it->second;
    } else if (auto it = by_id.find(r.turn_id); it != by_id.end()) {
      turn = it->second;
    }
    auto at = ParseRfc3339(r.timestamp);
    bool kind_ok = r.kind == "tool" || r.kind == "recovery" || r.kind == "model_call";
    if (turn == nullptr || r.session_id != turn->session_id || r.zadavu_id != turn->zadavu_id ||
        !at || *at < c.window.from || *at > c.window.to || !kind_ok) {
      ++rejected;
      continue;
    }
    AssistantRuntimeEvidence e;
    e.id = SanitizeIdentifier(r.id);
    e.name = SanitizeIdentifier(r.name);
    e.status = SanitizeIdentifier(r.status);
    e.reason = SanitizeIdentifier(r.reason);
    e.request_id = SanitizeIdentifier(r.request_id);
    e.session_id = turn->session_id;
    e.turn_id = by_link ? std::string() : turn->id;
    e.zadavu_id = turn->zadavu_id;
    e.kind = r.kind;
    if (KnownRuntimeFailure(r.failure_reason)) e.failure_reason = r.failure_reason;
    e.operation_id = SanitizeOperationID(r.operation_id);
    e.model = RedactText(r.model, 160);
    e.timestamp = r.timestamp;
    e.duration_ms = std::clamp<int64_t>(r.duration_ms, 0, kMaxEvidenceDurationMs);
    kept.push_back(std::move(e));
  }
  SetCoverage(c, "assistantRuntime", static_cast<int64_t>(kept.size()), kAssistantRuntimeLimit,
              nullptr);
  if (kept.size() > static_cast<size_t>(kAssistantRuntimeLimit)) {
    kept.erase(kept.begin(), kept.end() - kAssistantRuntimeLimit);
  }
  CollectorCoverage& cov = c.collectors["assistantRuntime"];
  const CollectorCoverage& given = snap->coverage;
  if (given.status != "complete" && cov.status != "truncated") {
    cov.status = "partial";
    cov.reason = SanitizeIdentifier(given.reason);
    if (given.status == "failed" || given.status == "unavailable") cov.status = given.status;
    if (cov.reason.empty()) {
      cov.reason = cov.status == "failed"        ? "runtime_history_failed"
                   : cov.status == "unavailable" ? "runtime_history_unavailable"
                                                 : "runtime_history_partial";
    }
  }
  cov.omitted_at_least += std::max<int64_t>(given.omitted_at_least, 0);
  if (rejected > 0) {
    if (cov.status != "truncated") {
      cov.status = "partial";
      cov.reason = "unscoped_records_rejected";
    }
    cov.omitted_at_least += rejected;
  }
  if (given.status == "truncated") {
    cov.status = "truncated";
    cov.reason = SanitizeIdentifier(given.reason);
    if (cov.reason.empty()) cov.reason = "runtime_history_limit";
    c.truncated = true;
  }
  c.assistant_evidence = std::move(kept);
}

}  // namespace internal

std::vector<CrashpadReportMeta> CollectCrashpadReportMeta(const std::string& data_dir,
                                                          const std::string& profile_dir) {
  std::string dir = Trim(data_dir);
  if (dir.empty()) return {};
  std::vector<std::string> candidates;
  auto both = [&](const std::string& base) {
    candidates.push_back(base + "/EBWebView/Crashpad/reports");
    candidates.push_back(base + "/Crashpad/reports");
  };
  both(dir);
  if (!Trim(profile_dir).empty()) both(Trim(profile_dir));
  if (DIR* d = ::opendir(dir.c_str())) {
    std::vector<std::string> subs;
    while (dirent* ent = ::readdir(d)) {
      std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      std::string lower = name;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      struct stat st {};
      if (lower.find("webview") != std::string::npos &&
          ::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(st.st_mode)) {
        subs.push_back(name);
      }
    }
    ::closedir(d);
    std::sort(subs.begin(), subs.end());
    for (const std::string& s : subs) both(dir + "/" + s);
  }
  struct Found {
    CrashpadReportMeta meta;
    TimePoint modified;
  };
  std::vector<Found> found;
  std::set<std::string> seen;
  for (const std::string& folder : candidates) {
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) continue;
    std::vector<std::string> names;
    while (dirent* ent = ::readdir(d)) names.emplace_back(ent->d_name);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string lower = name;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (!lower.ends_with(".dmp")) continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode)) {
        continue;
      }
      TimePoint modified = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      std::string stamp = FormatRfc3339Seconds(modified);
      if (!seen.insert(name + ":" + stamp).second) continue;
      found.push_back({{name, static_cast<int64_t>(st.st_size), stamp}, modified});
    }
    ::closedir(d);
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.modified > b.modified; });
  std::vector<CrashpadReportMeta> out;
  for (size_t i = 0; i < found.size() && i < kCrashReportLimit; ++i) out.push_back(found[i].meta);
  return out;
}

}  // namespace zolvex::diagnostics
