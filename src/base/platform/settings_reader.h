// SettingsReader is what the platform reads of the workspace database: the
// settings documents kept one per key in the system settings table. The
// repository implements it; the platform never writes these documents.
//
// Implementations must be safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"

namespace zolvex::platform {

// One stored settings row.
struct StoredSetting {
  std::string value_json;
  std::string updated_by;
  TimePoint updated_at;
};

class SettingsReader {
 public:
  virtual ~SettingsReader() = default;
  // The row for `key`; nullopt when there is none. Other read failures are
  // returned as they come. The read ends when ctx does.
  virtual Result<std::optional<StoredSetting>> SystemSetting(const Context& ctx,
                                                             std::string_view key) const = 0;
};

}  // namespace zolvex::platform
