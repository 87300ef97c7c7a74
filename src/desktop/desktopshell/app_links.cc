// The shell's skill links and the outside pages it opens in the browser.
#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "desktop/desktopshell/desktop_app.h"
#include "desktop/desktopshell/product_pages.h"
#include "desktop/desktopshell/skill_links.h"

namespace zolvex::desktopshell {

// Bounds the address lookup in `OpenPartnerKeysURL`, which runs before the browser can open.
constexpr auto kPartnerLookupLimit = std::chrono::seconds(4);

// Stores the route before telling the page, so a link that arrives too early is not lost. A newer
// link replaces one not yet consumed, and an unrecognised link changes nothing.
void DesktopApp::QueueSkillLink(std::string_view link) {
  auto route = SkillLinkRoute(link);
  if (!route) return;
  WindowPorts window;
  bool with_window;
  {
    std::unique_lock lock(mu_);
    pending_skill_link_ = *route;
    // The ports are copied under the lock and called after it is released, so that a port calling
    // back into the shell does not meet a held `mu_`.
    window = window_;
  }
  // Before the window runs the link waits for the page to ask.
  with_window = DialogContext().has_value();
  if (!with_window) return;
  if (window.reveal) window.reveal();
  if (window.emit && window.page_attached && window.page_attached()) {
    window.emit("desktop:skill-link", WriteJson(boost::json::value(*route)));
  }
}

// Reading and clearing happen under one lock, so a route is handed out once; the next call gets an
// empty string.
std::string DesktopApp::ConsumeSkillLink() {
  std::unique_lock lock(mu_);
  return std::exchange(pending_skill_link_, std::string());
}

Status DesktopApp::OpenInBrowser(const std::string& address) {
  if (auto window = DialogContext(); !window) return Fail(window.error());
  WindowPorts window = Window();
  if (!window.open_uri) return Fail(NewAppError(503, "无法打开浏览器"));
  return window.open_uri(address);
}

Status DesktopApp::OpenSkillMarketURL(std::string_view address) {
  // The check comes first because `OpenInBrowser` passes on whatever address it is given.
  if (!ValidSkillWebsite(address)) return Fail(NewAppError(400, kOnlySkillPages));
  return OpenInBrowser(std::string(address));
}

Status DesktopApp::OpenZolvexGitHub() { return OpenInBrowser(kGitHubURL); }
Status DesktopApp::OpenZolvexWebsite() { return OpenInBrowser(kWebsiteURL); }
Status DesktopApp::OpenZolvexX() { return OpenInBrowser(kXURL); }

Status DesktopApp::OpenPartnerKeysURL(std::string_view partner_id) {
  auto window = DialogContext();
  if (!window) return Fail(window.error());
  ZX_ASSIGN_OR_RETURN(
      std::string address,
      ResolvePartnerKeysURL(window->WithTimeout(kPartnerLookupLimit), data_dir(), partner_id));
  return OpenInBrowser(address);
}

}  // namespace zolvex::desktopshell
