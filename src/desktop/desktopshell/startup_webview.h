// The web view's side of a window start, before any window exists: the
// profile lease of the data folder, the startup error file when the lease
// fails, and the warning box for a blocked profile. The box itself is a
// port the window layer gives (a modal dialog there); without one, or with
// ZOLVEX_NO_ERROR_DIALOG=1, nothing is shown, so a run without a user
// never waits on a box.
//
// Runs on the program's main thread before the window; the box port is
// called on that thread and may block until the user closes it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/env.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "desktop/desktopshell/profile_lease.h"

namespace zolvex::desktopshell {

// Shows a warning with a caption and a text and returns when it is closed.
using WarningBox = std::function<void(std::string_view caption, std::string_view text)>;

struct StartupWebViewOptions {
  std::string profile_dir;  // "" leases nothing
  // Another window of this data folder runs and may share the profile.
  bool allow_live_host = false;
  Duration wait = std::chrono::seconds(4);
  const Clock* clock = &RealClock();
  EnvLookup env = ProcessEnv();
  // Where "startup-error.log" goes when the lease fails.
  std::string data_dir;
  std::string fallback_temp;
  WarningBox warning_box;
  // The process log.
  Logger log;
};

// The lease's release (never empty). A blocking profile error comes back
// as "<user text>: <cause>" with the cause kept; any other failure is
// logged and the start goes on without a lease.
Result<ProfileRelease> PrepareStartupWebView(const StartupWebViewOptions& options);

// Shows the blocked-profile warning unless the variable turns boxes off or
// the error is not a blocking one.
void NotifyBlockingWebViewProfileError(const Error& error, const EnvLookup& env,
                                       const WarningBox& warning_box);

}  // namespace zolvex::desktopshell
