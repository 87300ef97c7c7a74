// The collectors of a bundle that read the current state behind the
// exported tasks (canvas nodes, stored media), the assistant's evidence and
// the crash dumps, and the coverage helpers they share with the service.
// Used by the bundle service only.
//
// Each collector works on the one collection of its caller; no state.
#pragma once

#include <boost/json/fwd.hpp>
#include <string>
#include <vector>

#include "diagnostics/diagnostics/service.h"

namespace zolvex::diagnostics::internal {

// An "unavailable" entry over the collection's window.
CollectorCoverage UnavailableCoverage(const Collection& c, std::string reason);
// Keeps a 401 or 403 as the collection's error.
void RecordAuthError(Collection& c, const Error& e);

void CollectZadavuBindings(Collection& c, Store& store, const std::string& user_id,
                           const std::vector<model::Task>& tasks, TimePoint now);
void CollectResourceEvidence(Collection& c, Store& store, const std::string& user_id,
                             const std::vector<model::Task>& tasks, const std::string& data_dir,
                             TimePoint now);
void CollectAssistantEvidence(Collection& c, Store& store, AssistantEvidenceProvider* provider,
                              const std::string& user_id);

}  // namespace zolvex::diagnostics::internal
