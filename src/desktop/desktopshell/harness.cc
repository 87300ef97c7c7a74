/*
 * Lets another process of the same user share one workspace backend through a local HTTP bridge.
 * StartDesktopHarness puts a HarnessHandler in front of the runtime's handler and offers the
 * bridge's address and tokens as one JSON line on a control socket. AttachDesktopHarness derives
 * the same socket path from user and data folder and reads that line. HandleHarnessCommand
 * attaches if it can, and otherwise runs its own DesktopApp until its input or a signal ends it.
 * Bridges are registered by runtime address, and CloseDesktopRuntime stops the bridge before the
 * runtime it forwards to.
 */
#include "desktop/desktopshell/harness.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/bootstrap/trust.h"
#include "base/buildinfo/buildinfo.h"
#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "base/procrun/runner.h"
#include "desktop/desktopshell/control_socket.h"
#include "desktop/desktopshell/desktop_app.h"
#include "desktop/desktopshell/embedded_frontend.h"
#include "desktop/desktopshell/entry.h"
#include "system/http/server.h"
#include "system/localipc/localipc.h"

namespace zolvex::desktopshell {
namespace fs = std::filesystem;
namespace {

constexpr size_t kControlReadLimit = 65536;

// Matches whole path segments: "/api/ops/clients" covers itself and "/api/ops/clients/7", but not
// "/api/ops/clientsx".
bool HasPrefixPath(std::string_view path, std::string_view prefix) {
  return path == prefix ||
         (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
}

// Reduces a path to one leading slash, no dot segments and no trailing slash: "//api/../x/"
// becomes "/x". It works on the text alone and never looks at the disk. Serve depends on it, since
// its prefix checks would miss "/api/x/../assistant" otherwise.
std::string CleanUrlPath(std::string_view path) {
  std::string joined = "/";
  std::string_view rest = path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  joined += rest;
  std::string cleaned = fs::path(joined).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  if (cleaned.empty()) cleaned = "/";
  return cleaned;
}

}  // namespace

// Apart from the shared media-type table on purpose: these are the front
// end's own files, whose text types carry their charset for the web view.
std::string FrontendContentType(std::string_view name) {
  // The comparison is case-sensitive, so "a.PNG" falls through to the general binary type.
  auto ext = fs::path(std::string(name)).extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".mp4") return "video/mp4";
  if (ext == ".ico") return "image/x-icon";
  return "application/octet-stream";
}

namespace {

void PlainAnswer(http::ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  if (!body.empty()) w.Write(std::string(body) + "\n");
}

std::string HostOf(const std::string& base_url) {
  std::string_view s = base_url;
  if (auto p = s.find("://"); p != std::string_view::npos) s.remove_prefix(p + 3);
  if (auto p = s.find('/'); p != std::string_view::npos) s = s.substr(0, p);
  return std::string(s);
}

// Members are destroyed in reverse order, so the control socket and the server go before the
// handler the server was created over. Keep the handler declared ahead of the server.
struct DesktopHarness {
  HarnessRuntimeConfig config;
  std::unique_ptr<HarnessHandler> handler;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<ControlSocket> control;
};

// Guards the map below. The key is a bare address that a later runtime could reuse, so an entry
// has to be erased when its runtime closes.
std::mutex g_harness_mu;
std::map<const bootstrap::DesktopRuntime*, std::shared_ptr<DesktopHarness>> g_harnesses;

}  // namespace

std::string HarnessConfigJson(const HarnessRuntimeConfig& c) {
  boost::json::object o;
  o["baseURL"] = c.base_url;
  o["launchToken"] = c.launch_token;
  o["uiBootstrapToken"] = c.ui_bootstrap_token;
  o["bridgeURL"] = c.bridge_url;
  o["bridgeToken"] = c.bridge_token;
  o["owned"] = c.owned;
  o["attached"] = c.attached;
  o["version"] = c.version;
  return WriteJson(o);
}

// Reads what HarnessConfigJson wrote. The base URL, launch token, bridge URL and bridge token must
// be present and not empty; the other two strings may be missing and become empty.
Result<HarnessRuntimeConfig> ParseHarnessConfig(std::string_view text) {
  ZX_ASSIGN_OR_RETURN(boost::json::object o, ParseJsonObject(text));
  HarnessRuntimeConfig c;
  c.base_url = JsonString(o, "baseURL").value_or("");
  c.launch_token = JsonString(o, "launchToken").value_or("");
  c.ui_bootstrap_token = JsonString(o, "uiBootstrapToken").value_or("");
  c.bridge_url = JsonString(o, "bridgeURL").value_or("");
  c.bridge_token = JsonString(o, "bridgeToken").value_or("");
  c.version = JsonString(o, "version").value_or("");
  if (c.base_url.empty() || c.launch_token.empty() || c.bridge_url.empty() ||
      c.bridge_token.empty()) {
    return Fail("harness control returned an incomplete configuration");
  }
  // The flags in the text describe the sender, so they are not read: whoever parses this line is
  // attached and does not own the backend.
  c.attached = true;
  c.owned = false;
  return c;
}

// The table is built once, on first use, and that initialization is thread-safe. Its views point
// at the linked-in bytes, so no file is copied and the views stay valid for the whole run.
const FrontendFiles& EmbeddedFrontend() {
  static const FrontendFiles files = [] {
    FrontendFiles out;
    for (const EmbeddedFile& f : EmbeddedFrontendFiles()) {
      out.emplace(f.name, std::string_view(f.begin, static_cast<size_t>(f.end - f.begin)));
    }
    return out;
  }();
  return files;
}

bool HarnessManagedPath(std::string_view path, bool page_request) {
  if (HasPrefixPath(path, "/api/assistant") || HasPrefixPath(path, "/api/ops/clients")) {
    return true;
  }
  // This group is held back only when the request carries the page header; the two groups above
  // are held back for all callers.
  return page_request && HasPrefixPath(path, "/api/agent-clients");
}

HarnessHandler::HarnessHandler(HarnessRuntimeConfig config, const http::Handler& backend,
                               const FrontendFiles& files)
    : config_(std::move(config)), backend_(backend), files_(files) {}

void HarnessHandler::Serve(http::Request& request, http::ResponseWriter& w) const {
  std::string token = request.Header(kHarnessTokenHeader);
  // An empty configured token refuses every request, even one with an empty header. Lengths are
  // compared first because CRYPTO_memcmp needs equal sizes; its running time does not depend on
  // where the bytes differ.
  if (config_.bridge_token.empty() || token.size() != config_.bridge_token.size() ||
      CRYPTO_memcmp(token.data(), config_.bridge_token.data(), token.size()) != 0) {
    PlainAnswer(w, 403, kHarnessUnauthorized);
    return;
  }
  http::Request r = request;
  std::string path = CleanUrlPath(r.path);
  // The page may live under this prefix: "/zolvex/app/assets/x.js" becomes "/assets/x.js", and
  // "/zolvex/app" becomes empty and then "/".
  if (path == "/zolvex/app" || path.starts_with("/zolvex/app/")) {
    path = path.substr(std::string_view("/zolvex/app").size());
  }
  if (path.empty()) path = "/";
  // Resource paths belong to the backend: "/resources/a" becomes "/api/resources/a" and so takes
  // the forwarding branch below.
  if (path.starts_with("/resources/")) path = "/api" + path;
  // The copied request carries its path in three forms, and all are changed together so that the
  // backend cannot see the old one. The query is kept: "/api/x" with "a=1" gives the target
  // "/api/x?a=1".
  r.path = path;
  r.raw_path = path;
  r.target = path + (r.raw_query.empty() ? "" : "?" + r.raw_query);

  bool page = !r.Header(kHarnessPageHeader).empty();
  // The check uses the rewritten path, so "/zolvex/app/api/assistant" is refused just like
  // "/api/assistant". The page header is read before the forwarding branch deletes it.
  if (HarnessManagedPath(path, page)) {
    PlainAnswer(w, 403, path + " is managed by " + kHarnessToolName);
    return;
  }
  if (HasPrefixPath(path, "/api")) {
    // The caller knows the bridge, not the backend, so Host and Origin are replaced by the
    // backend's host and the web view's origin. The bridge's own headers and the caller's client,
    // owner and agent headers are dropped, and the backend's tokens are filled in here.
    r.headers.Set("Host", HostOf(config_.base_url));
    r.headers.Set("Origin", bootstrap::kWebViewOrigin);
    for (const char* h : {kHarnessTokenHeader, kHarnessPageHeader, "X-Zolvex-Client",
                          "X-Zolvex-Owner", "X-Zolvex-Agent-Turn", "X-Zolvex-Agent-Token"}) {
      r.headers.Del(h);
    }
    r.headers.Set("X-Desktop-Token", config_.launch_token);
    r.headers.Set("X-Zolvex-UI-Bootstrap", config_.ui_bootstrap_token);
    backend_.Serve(r, w);
    return;
  }
  if (r.method != "GET" && r.method != "HEAD") {
    w.WriteHeader(405);
    return;
  }
  std::string name = path.substr(1);
  if (name.empty() || name == ".") name = "index.html";
  auto it = files_.find(name);
  if (it == files_.end()) {
    // A missing name with an extension, or one under "__desktop/", is a real 404. Other unknown
    // names, such as "settings/models", get index.html with status 200, so a page address can be
    // opened directly.
    if (!fs::path(name).extension().empty() || name.starts_with("__desktop/")) {
      PlainAnswer(w, 404, "404 page not found");
      return;
    }
    name = "index.html";
    it = files_.find(name);
    if (it == files_.end()) {
      PlainAnswer(w, 404, "404 page not found");
      return;
    }
  }
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Content-Type", FrontendContentType(name));
  w.Header().Set("Content-Length", std::to_string(it->second.size()));
  w.WriteHeader(200);
  // HEAD gets the same headers as GET, including the full length, but no body.
  if (r.method == "GET") w.Write(it->second);
}

// The owner and an attaching process each compute this path on their own and must reach the same
// result; a change to any step here keeps them from meeting.
Result<std::string> HarnessEndpoint(const EnvLookup& env, std::string_view data_dir) {
  ZX_ASSIGN_OR_RETURN(std::string folder, localipc::RunFolder(env));
  std::error_code ec;
  fs::path abs = fs::absolute(std::string(Trim(data_dir)), ec);
  if (ec) return Fail(Error::FromErrno(ec.value(), "harness data folder"));
  // Resolving symbolic links lets two spellings of one folder share a socket. If that fails, for
  // instance because the folder does not exist yet, the absolute path is used.
  fs::path real = fs::canonical(abs, ec);
  std::string where = (ec ? abs : real).lexically_normal().string();
  while (where.size() > 1 && where.back() == '/') where.pop_back();
  std::string material = std::to_string(::geteuid());
  // The NUL marks where the user number ends and the folder begins, as in "1000", NUL, "/data".
  material.push_back('\0');
  material += where;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(material.data(), material.size(), digest, &len, EVP_sha256(), nullptr);
  // Half of the SHA-256 digest gives 32 hex digits, so the file name has 40 characters however
  // long the data folder is. Socket addresses hold only a short path.
  std::string hex = HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 16));
  return (fs::path(folder) / ("hz-" + hex + ".sock")).string();
}

Result<HarnessRuntimeConfig> AttachDesktopHarness(const EnvLookup& env, std::string_view data_dir) {
  ZX_ASSIGN_OR_RETURN(std::string path, HarnessEndpoint(env, data_dir));
  ZX_ASSIGN_OR_RETURN(localipc::Connection conn,
                      localipc::DialContext(
                          Context::Background().WithTimeout(std::chrono::milliseconds(300)), path));
  // The socket's owner is checked before a byte is read, so a configuration offered by another
  // user's process is not taken.
  ZX_RETURN_IF_ERROR(localipc::VerifyCurrentUserPipeOwner(conn));
  ZX_ASSIGN_OR_RETURN(std::string text, ReadControlLine(conn.fd(), kControlReadLimit));
  return ParseHarnessConfig(text);
}

Status StartDesktopHarness(bootstrap::DesktopRuntime& runtime, std::string_view data_dir,
                           const EnvLookup& env) {
  auto h = std::make_shared<DesktopHarness>();
  // Each start makes a new bridge token, so a configuration line read from an earlier start no
  // longer opens the bridge.
  ZX_ASSIGN_OR_RETURN(h->config.bridge_token, bootstrap::NewLaunchToken());
  h->config.base_url = runtime.BaseURL();
  h->config.launch_token = runtime.LaunchToken();
  h->config.ui_bootstrap_token = runtime.UIBootstrapToken();
  h->config.version = buildinfo::Current().version;
  // The handler needs the final configuration, the address only comes with
  // the listener: the handler reads the token, which is known already.
  h->handler = std::make_unique<HarnessHandler>(h->config, runtime.Handler(), EmbeddedFrontend());
  http::ServerOptions options;
  options.idle_timeout = std::chrono::seconds(10);
  // Port 0 lets the system choose a free one; the number is read back for bridge_url in the next
  // step.
  ZX_ASSIGN_OR_RETURN(h->server, http::Server::ListenTcp(*h->handler, 0, options));
  h->config.bridge_url = "http://127.0.0.1:" + std::to_string(h->server->port());
  auto path = HarnessEndpoint(env, data_dir);
  if (!path) {
    h->server->Close();
    return Fail(path.error());
  }
  // The line is built once, here, and copied into the callback, so bridge_url has to be set before
  // this point. MSG_NOSIGNAL keeps a peer that has already hung up from raising SIGPIPE in this
  // process.
  auto control = ControlSocket::Listen(*path, [line = HarnessConfigJson(h->config) + "\n"](int fd) {
    (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  });
  if (!control) {
    h->server->Close();
    return Fail(control.error());
  }
  h->control = std::move(*control);
  // Registration comes last, so HarnessFor finds a bridge only when its server and control socket
  // both exist.
  std::lock_guard lock(g_harness_mu);
  g_harnesses[&runtime] = std::move(h);
  return Ok();
}

std::optional<HarnessRuntimeConfig> HarnessFor(const bootstrap::DesktopRuntime& runtime) {
  std::lock_guard lock(g_harness_mu);
  auto it = g_harnesses.find(&runtime);
  if (it == g_harnesses.end()) return std::nullopt;
  // Returns a copy, which stays usable after the bridge is closed and its entry erased.
  return it->second->config;
}

Status CloseDesktopRuntime(const Context& ctx, bootstrap::DesktopRuntime& runtime) {
  std::shared_ptr<DesktopHarness> h;
  {
    std::lock_guard lock(g_harness_mu);
    auto it = g_harnesses.find(&runtime);
    if (it != g_harnesses.end()) {
      // The entry is taken out under the lock and stopped outside it, because the shutdown can
      // wait for requests. A second close of the same runtime finds no entry and skips the bridge.
      h = std::move(it->second);
      g_harnesses.erase(it);
    }
  }
  std::vector<Error> errors;
  if (h) {
    // The control socket goes first so that no new process is handed the address of a bridge that
    // is shutting down.
    h->control->Close();
    // The bridge lets running requests finish within the caller's limit.
    (void)h->server->Shutdown(ctx);
    h->server->Close();
  }
  // The runtime closes only after the bridge, whose handler forwards into it.
  if (auto st = runtime.Close(ctx); !st) errors.push_back(st.error());
  if (errors.empty()) return Ok();
  if (errors.size() == 1) return Fail(errors[0]);
  return Fail(Error::Join(std::move(errors)));
}

namespace {

struct HarnessFlags {
  bool runtime = false;
  bool attach_only = false;
  std::optional<std::string> data_dir;
};

Result<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return Fail("invalid boolean value " + QuoteText(v));
}

Status WriteLine(int fd, const std::string& line) {
  std::string s = line + "\n";
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("write harness configuration"));
    }
    // A short write only moves the offset on, so the loop ends when the newline is out as well.
    off += static_cast<size_t>(n);
  }
  return Ok();
}

// The flag parser's own words go to the program's error output as they
// are: they answer the command line, they are no log lines.
void PrintHarnessUsage(int err_fd) {
  (void)WriteLine(err_fd,
                  "Usage of Zolvex harness runtime:\n"
                  "  -data-dir string\n    \tabsolute workspace data directory\n"
                  "  -harness-attach-only\n    \tattach without opening a workspace backend\n"
                  "  -harness-runtime\n    \trun or attach the local workspace backend");
}

// One dash or two mean the same, and data-dir takes its value after "=" or from the next argument:
// "-data-dir=/w" and "--data-dir /w" both give "/w". A switch takes a value only after "=". If a
// flag is repeated, the last one counts.
Result<HarnessFlags> ParseHarnessFlags(const std::vector<std::string>& args, int err_fd) {
  HarnessFlags f;
  size_t i = 0;
  auto fail = [err_fd](std::string message) -> Result<HarnessFlags> {
    (void)WriteLine(err_fd, message);
    PrintHarnessUsage(err_fd);
    return Fail(std::move(message));
  };
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone dash or a word without one ends the flags, and the check after the loop then refuses
    // it as positional.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    if (a.empty() || a[0] == '-' || a[0] == '=') return fail("bad flag syntax: " + args[i]);
    std::string name(a);
    std::optional<std::string> value;
    // Only the first "=" splits, so "--data-dir=/a=b" gives the folder "/a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "harness-runtime" || name == "harness-attach-only") {
      bool on = true;
      if (value) {
        auto b = ParseBool(*value);
        if (!b) return fail("invalid boolean value " + QuoteText(*value) + " for -" + name);
        on = *b;
      }
      (name == "harness-runtime" ? f.runtime : f.attach_only) = on;
    } else if (name == "data-dir") {
      if (!value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -data-dir");
        value = args[++i];
      }
      f.data_dir = *value;
    } else if (name == "h" || name == "help") {
      PrintHarnessUsage(err_fd);
      // Asking for help also ends in a failure, so the caller does not go on to start a backend.
      return Fail("flag: help requested");
    } else {
      return fail("flag provided but not defined: -" + name);
    }
  }
  if (i < args.size()) return Fail("harness runtime does not accept positional arguments");
  return f;
}

// Waits for the end of `in_fd`, SIGINT or SIGTERM, or a serve failure of
// the backend.
Status WaitForOwnedEnd(bootstrap::DesktopRuntime& rt, int in_fd) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A signalfd reports only signals that are blocked; HandleHarnessCommand blocks these two
  // beforehand. If it cannot be created, the loop watches the input alone.
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{in_fd, POLLIN, 0}, {sfd, POLLIN, 0}};
    // The wait lasts at most 500 ms, so a backend failure is noticed even while the input stays
    // silent.
    int n = ::poll(fds, sfd >= 0 ? 2 : 1, 500);
    if (n < 0 && errno != EINTR) break;
    // A look without waiting: the poll above is the wait.
    auto served =
        rt.Errors()->Receive(Context::Background().WithTimeout(std::chrono::nanoseconds(0)));
    if (served && *served) {
      if (sfd >= 0) ::close(sfd);
      return Fail(**served);
    }
    if (n <= 0) continue;
    if (sfd >= 0 && fds[1].revents != 0) break;
    if (fds[0].revents != 0) {
      // What arrives on the input is thrown away; only its end matters. A read of 0 or a real
      // error leaves the loop with success, an interrupted read does not.
      ssize_t r = ::read(in_fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
    }
  }
  if (sfd >= 0) ::close(sfd);
  return Ok();
}

}  // namespace

// The first part of the outcome says whether the command line was meant for the harness at all;
// false lets the program carry on with its other roles. With true, the status is the final result.
HarnessOutcome HandleHarnessCommand(const std::vector<std::string>& args, const EnvLookup& env,
                                    int out_fd, int in_fd, int err_fd) {
  bool wanted = false;
  for (const auto& a : args) wanted = wanted || a == "--harness-runtime";
  if (!wanted) return {false, Ok()};
  auto flags = ParseHarnessFlags(args, err_fd);
  if (!flags) return {true, Fail(flags.error())};

  std::string data_dir;
  if (flags->data_dir) {
    auto dir = ExplicitDesktopDataDir(*flags->data_dir);
    if (!dir) return {true, Fail(dir.error())};
    data_dir = *dir;
  } else {
    auto storage = ResolveDesktopStorage(args, env);
    if (!storage) return {true, Fail(storage.error())};
    data_dir = storage->data_dir;
  }

  // Attaching is tried before anything is started, so a backend already serving this workspace is
  // reused and this call returns right after printing its configuration.
  if (auto attached = AttachDesktopHarness(env, data_dir)) {
    return {true, WriteLine(out_fd, HarnessConfigJson(*attached))};
  }
  if (flags->attach_only) return {true, Fail(kHarnessNotReady)};

  // SIGINT and SIGTERM are read through a signalfd; blocking them here,
  // before the backend starts its threads, keeps them off every thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  if (auto st = ConfigureDesktopTemp(data_dir); !st) return {true, st};
  DesktopAppOptions options;
  options.data_dir = data_dir;
  options.env = env;
  DesktopApp app(options);
  if (auto st = app.StartSingleflight(Context::Background()); !st) {
    // The start can fail because another process is just opening the same workspace. Up to 20
    // attempts with pauses of 100 ms give its bridge some two seconds or more to appear before the
    // start error is returned.
    for (int i = 0; i < 20; ++i) {
      if (auto attached = AttachDesktopHarness(env, data_dir)) {
        return {true, WriteLine(out_fd, HarnessConfigJson(*attached))};
      }
      ::poll(nullptr, 0, 100);
    }
    return {true, st};
  }
  auto rt = app.runtime();
  auto config = rt ? HarnessFor(*rt) : std::nullopt;
  Status result = Ok();
  if (!config) {
    result = Fail("harness bridge did not start");
  } else {
    // Set before printing, so the line tells its reader that this process runs the backend, unlike
    // the lines printed after attaching.
    config->owned = true;
    config->attached = false;
    result = WriteLine(out_fd, HarnessConfigJson(*config));
    if (result) result = WaitForOwnedEnd(*rt, in_fd);
  }
  // The local reference is given up before Stop, so this function does not keep the runtime alive
  // past its shutdown.
  rt.reset();
  // Stopping has its own limit of 30 seconds and runs after a failure too. Its error is reported
  // only when nothing went wrong earlier, so the first cause is kept.
  if (auto st = app.Stop(Context::Background().WithTimeout(std::chrono::seconds(30)));
      !st && result) {
    result = st;
  }
  // After the backend's close: no child program outlives the harness.
  (void)procrun::KillLiveGroups();
  return {true, result};
}

}  // namespace zolvex::desktopshell
