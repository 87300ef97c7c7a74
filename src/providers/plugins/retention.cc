/*
 * Decides whether a plug-in's providers are still in use and whether an upgrade that drops some of
 * them must wait. Usage counts are taken into a ReferenceSnapshot, and the provider ids found in a
 * record's manifest are looked up in it. A failed count is carried in the snapshot instead of
 * being returned as an error, and both decisions then lean to caution: records are kept, and an
 * upgrade that removes ids is put off.
 */
#include "providers/plugins/retention.h"

#include <algorithm>

#include "base/kernel/json_writer.h"
#include "base/kernel/text.h"
#include "providers/protocol/manifest.h"
#include "providers/protocol/manifest_loader.h"
#include "providers/protocol/registry.h"

namespace zolvex::plugins {

// A null source gives an empty snapshot that is not marked failed, so `failed` means only that
// counting was tried and did not work.
ReferenceSnapshot SnapshotReferences(ReferenceSource* source) {
  ReferenceSnapshot snap;
  if (source == nullptr) return snap;
  auto usage = source->ReferencedProviders();
  if (!usage) {
    snap.failed = true;
    return snap;
  }
  snap.usage = std::move(*usage);
  return snap;
}

// A manifest that does not load gives an empty set, not an error. For DeferralFor this means that
// a candidate which cannot be loaded keeps no ids, so every id of the installed version counts as
// removed.
std::set<std::string> ResolvableProviderIDs(std::string_view manifest) {
  std::set<std::string> ids;
  auto adapters = protocol::LoadInstalledProviders(manifest);
  if (!adapters) return ids;
  for (const protocol::AdapterPtr& a : *adapters) {
    for (std::string& id : protocol::ResolvableIDs(a->Metadata())) ids.insert(std::move(id));
  }
  return ids;
}

// Wider than ResolvableProviderIDs: the manifest's own id and the declared provider ids are
// included even when the adapters cannot be loaded.
std::vector<std::string> RecordProviderIDs(std::string_view manifest) {
  std::vector<std::string> ids;
  auto decoded = protocol::UnmarshalManifest(manifest);
  if (!decoded) return ids;
  auto add = [&](std::string_view raw) {
    std::string id = Trim(raw);
    // Duplicates must go, because TotalUsage adds up the counts per id and would count a repeated
    // one twice.
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  add(decoded->metadata.id);
  for (const protocol::ManifestProvider& p : decoded->contributes.providers) add(p.id);
  for (const std::string& id : ResolvableProviderIDs(manifest)) add(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Sums over all ids of the record. If the ids are a and pa, and only pa is in the snapshot with 2
// configured and 1 pending, the result is {2, 1}.
std::pair<int64_t, int64_t> TotalUsage(const ReferenceSnapshot& snapshot,
                                       const RegistryRecord& record) {
  int64_t configured = 0, pending = 0;
  for (const std::string& id : RecordProviderIDs(record.raw)) {
    auto it = snapshot.usage.find(id);
    if (it == snapshot.usage.end()) continue;
    configured += it->second.configured;
    pending += it->second.pending_tasks;
  }
  return {configured, pending};
}

std::optional<RetentionView> RetentionFor(const ReferenceSnapshot& snapshot,
                                          const RegistryRecord& record) {
  auto [configured, pending] = TotalUsage(snapshot, record);
  if (configured <= 0 && pending <= 0) return std::nullopt;
  RetentionView view;
  view.retired = true;
  if (configured > 0) {
    view.reasons.push_back(std::to_string(configured) + " 个已保存的连接或模型配置仍在使用该协议");
  }
  if (pending > 0) {
    view.reasons.push_back(std::to_string(pending) + " 个未完成或待取回结果的任务仍在使用该协议");
  }
  return view;
}

std::map<std::string, RetentionView> RetentionDecisions(const std::vector<RegistryRecord>& records,
                                                        const ReferenceSnapshot& snapshot,
                                                        bool has_source) {
  std::map<std::string, RetentionView> out;
  // Without a source there are no counts to judge by, so nothing is marked as retained.
  if (records.empty() || !has_source) return out;
  for (const RegistryRecord& r : records) {
    if (snapshot.failed) {
      // With no counts to go on, every record is kept and flagged as unknown, so a reader can tell
      // this from proven use.
      out[r.id] = RetentionView{true, {"插件引用盘点失败，已按保守策略保留该协议"}, true};
    } else if (auto view = RetentionFor(snapshot, r)) {
      out[r.id] = std::move(*view);
    }
  }
  return out;
}

std::optional<RetentionView> DeferralFor(const ReferenceSnapshot& snapshot,
                                         const RegistryRecord& installed,
                                         const RegistryRecord& candidate) {
  // The return type is spelled out so that the lambda hands back a reference; a deduced type would
  // copy the snapshot.
  return DeferralFor([&]() -> const ReferenceSnapshot& { return snapshot; }, installed, candidate);
}

// `take` is called only once an id turns out to be removed, so a caller can delay the counting
// until it is needed. It is called again for each further removed id and should give the same
// snapshot every time, or the sums would mix two counts.
std::optional<RetentionView> DeferralFor(const std::function<const ReferenceSnapshot&()>& take,
                                         const RegistryRecord& installed,
                                         const RegistryRecord& candidate) {
  // Identical manifest bytes cannot remove a provider, so both manifests are left unloaded.
  if (Trim(installed.id).empty() || installed.raw.empty() || installed.raw == candidate.raw) {
    return std::nullopt;
  }
  const std::set<std::string> kept = ResolvableProviderIDs(candidate.raw);
  int64_t configured = 0, pending = 0;
  for (const std::string& id : ResolvableProviderIDs(installed.raw)) {
    // Only ids the candidate drops matter: with a and b installed and a and c in the candidate, b
    // alone is looked up.
    if (kept.contains(id)) continue;
    const ReferenceSnapshot& snapshot = take();
    if (snapshot.failed) {
      return RetentionView{
          false, {"插件引用盘点失败，无法确认新版本移除的协议是否仍被使用，升级已推迟"}, false};
    }
    auto it = snapshot.usage.find(id);
    if (it == snapshot.usage.end()) continue;
    configured += it->second.configured;
    pending += it->second.pending_tasks;
  }
  RetentionView view;
  if (configured > 0) {
    view.reasons.push_back("新版本删除或改名了 " + std::to_string(configured) +
                           " 个已保存的连接或模型配置仍在使用的协议，升级已推迟");
  }
  if (pending > 0) {
    view.reasons.push_back("新版本删除或改名了 " + std::to_string(pending) +
                           " 个未完成或待取回结果的任务仍在使用的协议，升级已推迟");
  }
  // Ids were removed but none is in use, or none was removed: the upgrade need not wait.
  if (view.reasons.empty()) return std::nullopt;
  return view;
}

// "retired" is written even when false; "reasons" and "unknown" appear only when they carry
// something.
std::string RetentionToJson(const RetentionView& view) {
  JsonWriter w;
  w.BeginObject().Bool("retired", view.retired);
  if (!view.reasons.empty()) w.Texts("reasons", view.reasons);
  if (view.unknown) w.Bool("unknown", true);
  w.EndObject();
  return w.Done();
}

}  // namespace zolvex::plugins
