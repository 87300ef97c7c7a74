// What the runtime's opening decides about stored records on its own: which
// recorded load errors still apply to a rebuilt record (a changed package
// or manifest clears one, and so does a passing cause such as a failed
// network fetch of the script), and the refresh every stored record of a
// non-shipped plug-in gets: a package plug-in is moved out of the legacy
// nested layout and read again from its folder.
//
// Pure functions apart from the folder reads and the migration; they run
// in the opening task and take no lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/kernel/clock.h"
#include "providers/plugins/registry_record.h"
#include "providers/protocol/plugin_package.h"

namespace zolvex::plugins {

// An official package file parsed once per process and content digest.
Result<protocol::PluginPackage> ParseOfficialPluginPackage(std::string_view bytes);

bool IsTransientPluginLoadError(std::string_view message, std::string_view stage);
// Equal once white space between tokens is removed; texts that are not
// JSON compare byte for byte.
bool CompactJSONEqual(std::string_view a, std::string_view b);
// The (message, stage) the new record keeps from the old one; both empty
// when the error does not carry over.
std::pair<std::string, std::string> RetainedLoadError(const RegistryRecord& old_record,
                                                      const RegistryRecord& new_record);
// The stored record refreshed at start; never fails.
RegistryRecord ReconcileStoredRecordOnStartup(const std::filesystem::path& data_dir,
                                              const RegistryRecord& record, TimePoint now);

}  // namespace zolvex::plugins
