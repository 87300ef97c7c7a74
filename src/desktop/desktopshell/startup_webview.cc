/*
 * Takes the profile lease and sorts its failures: each is recorded on disk first, then a blocking
 * one stops the start with a warning, while any other is only logged.
 */
#include "desktop/desktopshell/startup_webview.h"

#include "base/kernel/environment_names.h"
#include "base/kernel/text.h"
#include "desktop/desktopshell/startup_records.h"
#include "desktop/desktopshell/window_rules.h"

namespace zolvex::desktopshell {

void NotifyBlockingWebViewProfileError(const Error& error, const EnvLookup& env,
                                       const WarningBox& warning_box) {
  // Trimmed, so " 1 " also turns the box off; "0" does not.
  if (Trim(env(kEnvZolvexNoErrorDialog)) == "1" || !warning_box) return;
  std::string text = BlockingWebViewErrorMessage(error);
  if (text.empty()) return;
  warning_box(kBlockedDialogCaption, text);
}

Result<ProfileRelease> PrepareStartupWebView(const StartupWebViewOptions& o) {
  auto lease = PrepareAndLeaseProfile(o.profile_dir, o.allow_live_host, o.wait, *o.clock);
  if (lease) return lease;
  const Error& err = lease.error();
  {
    // Scoped so that the lock object is gone before the box, which may stay open for long.
    auto lock = TryLockWorkspaceForDiagnostics(o.env, o.data_dir);
    WriteStartupErrorFile(o.data_dir, o.fallback_temp, lock.has_value(), err);
  }
  if (IsBlockingProfileError(err)) {
    NotifyBlockingWebViewProfileError(err, o.env, o.warning_box);
    return Fail(Error::Wrap(BlockingWebViewErrorMessage(err), err));
  }
  o.log.WithComponent("desktop").Warn("准备 WebView2 用户目录失败: " + err.Text());
  // A release that does nothing, so the caller can call it without a check.
  return ProfileRelease([] {});
}

}  // namespace zolvex::desktopshell
