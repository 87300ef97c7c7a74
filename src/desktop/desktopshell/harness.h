// Harness mode: an outside harness tool works on a workspace with the
// rights of the desktop page.
//
// The bridge runs beside every backend the program starts: a loopback HTTP
// server that serves the front end and hands "/api" requests to the
// backend's outer router in process as requests of the trusted page (after
// its own token check), and a control socket in the private run folder
// that gives the bridge's configuration as one JSON line to any process of
// the same user (both ends check SO_PEERCRED).
//
// The harness command ("--harness-runtime") attaches to the bridge of a
// program that has the workspace open, or runs the backend headless in its
// own process until standard input ends or a signal arrives. Standard
// output carries only the configuration line.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/bootstrap/runtime.h"
#include "base/kernel/context.h"
#include "base/kernel/env.h"
#include "base/kernel/error.h"
#include "system/http/handler.h"

namespace zolvex::desktopshell {

inline constexpr char kHarnessTokenHeader[] = "X-Zolvex-Harness-Token";
inline constexpr char kHarnessPageHeader[] = "X-Zolvex-Harness-Page";
inline constexpr char kHarnessUnauthorized[] = "harness authorization required";
inline constexpr char kHarnessNotReady[] = "本机 Zolvex 尚未就绪，请先启动桌面应用";
inline constexpr char kHarnessToolName[] = "the agent harness";

struct HarnessRuntimeConfig {
  std::string base_url;
  std::string launch_token;
  std::string ui_bootstrap_token;
  std::string bridge_url;
  std::string bridge_token;
  bool owned = false;
  bool attached = false;
  std::string version;
};
std::string HarnessConfigJson(const HarnessRuntimeConfig& c);
Result<HarnessRuntimeConfig> ParseHarnessConfig(std::string_view text);

// The front end's files by name ("index.html", "assets/x.js"), as views of
// bytes that outlive the map (the bundle linked into the program).
using FrontendFiles = std::map<std::string, std::string_view, std::less<>>;
// The files built into the program; the bytes are read where they were
// linked, never copied.
const FrontendFiles& EmbeddedFrontend();
// The content type of a front-end file by its extension.
std::string FrontendContentType(std::string_view name);

bool HarnessManagedPath(std::string_view path, bool page_request);

// The bridge's one handler. `backend` must outlive it.
class HarnessHandler final : public http::Handler {
 public:
  HarnessHandler(HarnessRuntimeConfig config, const http::Handler& backend,
                 const FrontendFiles& files);
  void Serve(http::Request& request, http::ResponseWriter& writer) const override;

 private:
  HarnessRuntimeConfig config_;
  const http::Handler& backend_;
  const FrontendFiles& files_;
};

// "<run folder>/hz-<32 hex>.sock": SHA-256 of the uid, a NUL and the real
// path of the data folder.
Result<std::string> HarnessEndpoint(const EnvLookup& env, std::string_view data_dir);

// The client side of the control socket.
Result<HarnessRuntimeConfig> AttachDesktopHarness(const EnvLookup& env, std::string_view data_dir);

// Starts the bridge of a started backend; it is registered under the
// backend until CloseDesktopRuntime.
Status StartDesktopHarness(bootstrap::DesktopRuntime& runtime, std::string_view data_dir,
                           const EnvLookup& env);
// The bridge registered for `runtime`, if any.
std::optional<HarnessRuntimeConfig> HarnessFor(const bootstrap::DesktopRuntime& runtime);
// Closes the bridge of the backend, then the backend; both errors joined.
Status CloseDesktopRuntime(const Context& ctx, bootstrap::DesktopRuntime& runtime);

struct HarnessOutcome {
  bool handled = false;
  Status status;
};
// Not handled unless an argument is exactly "--harness-runtime".
// `out_fd` receives the configuration line, `err_fd` the flag errors and
// the usage text; `in_fd` is watched for its end.
HarnessOutcome HandleHarnessCommand(const std::vector<std::string>& args, const EnvLookup& env,
                                    int out_fd = 1, int in_fd = 0, int err_fd = 2);

}  // namespace zolvex::desktopshell
