// The product's own places on the web, in one spot: the public host whose
// skill pages the window may open, and the pages its "about" links open.
// Constants; any thread.
#pragma once

namespace zolvex::desktopshell {

// The one host whose https pages under "/skills" the page may open.
inline constexpr char kPublicWebHost[] = "zolvex.app";
inline constexpr char kWebsiteURL[] = "https://zolvex.app/";
inline constexpr char kGitHubURL[] = "https://github.com/zolvex-app/zolvex";
inline constexpr char kXURL[] = "https://x.com/zolvexapp";

}  // namespace zolvex::desktopshell
