// Whether a plug-in's provider protocols are still in use: saved connection
// and model configurations that name them, and tasks that were submitted
// through them and are unfinished or still have results to fetch. Before a
// plug-in that is no longer wanted is dropped, or an upgrade removes
// protocols, the runtime takes one snapshot of these references and decides
// from it: keep the plug-in (retired but retained), or defer the upgrade.
//
// A failing reference source never fails anything by itself; it turns into
// the conservative answer (everything retained, any removing upgrade
// deferred).
//
// Pure functions over their arguments; ReferenceSource implementations say
// their own threading.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "providers/plugins/registry_record.h"

namespace zolvex::plugins {

struct ReferenceUsage {
  int64_t configured = 0;     // JSON "configured"
  int64_t pending_tasks = 0;  // JSON "pendingTasks"
};

// What of the workspace uses each protocol id; the application supplies it.
class ReferenceSource {
 public:
  virtual ~ReferenceSource() = default;
  virtual Result<std::map<std::string, ReferenceUsage>> ReferencedProviders() = 0;
};

struct RetentionView {
  bool retired = false;              // JSON "retired", always written
  std::vector<std::string> reasons;  // JSON "reasons", left out when empty
  bool unknown = false;              // JSON "unknown", left out when false
};

struct ReferenceSnapshot {
  std::map<std::string, ReferenceUsage> usage;
  bool failed = false;
};

// One snapshot of the source; an absent source gives an empty snapshot that
// did not fail, a failing one a failed snapshot (its error is dropped).
ReferenceSnapshot SnapshotReferences(ReferenceSource* source);

// The protocol ids a plug-in answers to, sorted: the manifest id, the
// contributed provider ids, then their resolvable ids.
std::vector<std::string> RecordProviderIDs(std::string_view manifest);
// The ids the manifest's installed providers resolve; empty when they do
// not load.
std::set<std::string> ResolvableProviderIDs(std::string_view manifest);

// The configured and pending totals of a record's protocol ids.
std::pair<int64_t, int64_t> TotalUsage(const ReferenceSnapshot& snapshot,
                                       const RegistryRecord& record);
std::optional<RetentionView> RetentionFor(const ReferenceSnapshot& snapshot,
                                          const RegistryRecord& record);
// Record id to retention, for plug-ins about to be dropped. Empty without a
// reference source (`has_source` false) or without records.
std::map<std::string, RetentionView> RetentionDecisions(const std::vector<RegistryRecord>& records,
                                                        const ReferenceSnapshot& snapshot,
                                                        bool has_source);
// A deferral of replacing `installed` by `candidate`, when the candidate
// drops a resolvable id that something still uses.
std::optional<RetentionView> DeferralFor(const ReferenceSnapshot& snapshot,
                                         const RegistryRecord& installed,
                                         const RegistryRecord& candidate);
// The same, taking the snapshot only when the candidate drops a protocol
// the installed record answers to.
std::optional<RetentionView> DeferralFor(const std::function<const ReferenceSnapshot&()>& snapshot,
                                         const RegistryRecord& installed,
                                         const RegistryRecord& candidate);

// {"retired":..., "reasons":[...], "unknown":true}
std::string RetentionToJson(const RetentionView& view);

}  // namespace zolvex::plugins
