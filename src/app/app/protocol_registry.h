// What of the workspace still refers to each provider protocol, so that a
// plug-in adding a protocol in use is not removed from under it: the saved
// channels and model profiles of the local provider configuration, the
// system channel models of the database, and tasks that may still fetch a
// result.
//
// Threading contract: a PluginReferences holds only the folder and the
// repository handle; any thread may call it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "base/kernel/error.h"
#include "store/repository/core/repository.h"

namespace zolvex::app {

struct ReferenceUsage {
  int64_t configured = 0;     // JSON "configured"
  int64_t pending_tasks = 0;  // JSON "pendingTasks"
};
using ReferenceUsages = std::map<std::string, ReferenceUsage>;

// {"<protocol id>": {"configured": n, "pendingTasks": n}, ...}
std::string ReferenceUsagesToJson(const ReferenceUsages& usages);

class PluginReferences {
 public:
  PluginReferences(std::filesystem::path data_dir, repository::Repository repo)
      : data_dir_(std::move(data_dir)), repo_(std::move(repo)) {}

  // Protocol id to its usage; an id no count is positive for is absent.
  zolvex::Result<ReferenceUsages> ReferencedProviders() const;
  // Protocol id to its references in the saved local configuration.
  zolvex::Result<std::map<std::string, int64_t>> ConfiguredProtocols() const;

 private:
  std::filesystem::path data_dir_;
  repository::Repository repo_;
};

}  // namespace zolvex::app
