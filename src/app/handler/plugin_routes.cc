/*
 * Turns plug-in HTTP requests into calls on the PluginCenter port, its plug-in service or the
 * Eagle client, and their results into JSON, file or error answers. Three groups share the
 * "/plugins" prefix: open and status carry no middleware, while centre runs CentreAccess first,
 * and the connector routes nested in it then run AnyConnectorEnabled. A gate or user lookup that
 * refuses has already written the answer, so its caller just returns. RegisterPluginRoutes builds
 * one PluginRoutes object, which the handler closures keep alive; it holds nothing that changes
 * between requests.
 */
#include "app/handler/plugin_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <string>

#include "agents/agentops/credentials.h"
#include "app/handler/business_gateway.h"
#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "app/handler/route_bodies.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/not_built.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "library/eagle/client.h"
#include "library/eagle/page_json.h"
#include "providers/plugins/curated.h"
#include "providers/plugins/runtime.h"
#include "system/http/envelope.h"
#include "system/http/media_headers.h"
#include "system/http/serve_content.h"

namespace zolvex::handler {

namespace bj = boost::json;

namespace {

// These errors are built once and shared by the default port methods at the end and by the
// connector routes; the text names the feature for the user.
inline const Error kErrPartnerPluginsNotAvailable = NotBuilt("合作伙伴插件");
inline const Error kErrPluginMarketSearchNotAvailable = NotBuilt("插件市场搜索");
inline const Error kErrPluginUpdateCheckNotAvailable = NotBuilt("插件更新检查");
inline const Error kErrPluginReadmeNotAvailable = NotBuilt("插件说明文档");
inline const Error kErrEagleNotAvailable = NotBuilt("Eagle 素材库连接");
constexpr char kEagleConnectorMissingMessage[] = "未安装 Eagle 素材库连接插件，请先在插件中心安装";

// One byte above the largest package, so a longer one is seen as such.
constexpr int64_t kPluginUploadLimit = 50331648;
// The limit is 48 * 1024 * 1024 = 50331648 bytes, so this cap is 50331649. Change both together,
// or an oversized file could be cut to a length that looks allowed.
constexpr int64_t kPluginUploadReadCap = 50331649;
// 64 KiB for the small JSON bodies: partner sync, load errors, install, update and activation.
constexpr int64_t kPluginBodyLimit = 65536;
// 160 MiB, far above the other JSON limits, because an added item can carry its picture inside the
// JSON as a "data:" URL.
constexpr int64_t kEagleItemLimit = 167772160;
constexpr int64_t kEagleFolderLimit = 16384;

using R = http::Request;
using W = http::ResponseWriter;

// Boost.JSON's parse throws on malformed text, so this is for text our own serializers produced,
// never for a request body; those go through ReadJsonObjectBody, which returns an error.
bj::value PluginParsed(const std::string& text) { return bj::parse(text); }

// A missing parameter and an empty one both come back as "". A handler that must tell them apart
// asks r.Query itself, as Catalog does for "scope".
std::string PluginQueryText(const R& r, std::string_view name) {
  return r.Query(name).value_or("");
}

// Keys the object by plug-in id; with no states it gives {} rather than null, so the page can
// index it without a check.
bj::object StatesJson(const std::map<std::string, plugins::StateView>& states) {
  bj::object out;
  for (const auto& [id, state] : states) out[id] = PluginParsed(plugins::StateViewToJson(state));
  return out;
}

// The shared ending of the routes that change one plug-in: install, update, upload and load error
// answer either the service's error or {"plugin": ...}.
void ReplyPlugin(R& r, W& w, const Result<plugins::View>& view) {
  if (!view) return http::FailService(r, w, view.error());
  http::Ok(r, w, bj::object{{"plugin", PluginParsed(plugins::ViewToJson(*view))}});
}

// True when an element of the URL path is "..": a file answer never
// follows one, whatever the path cleans to.
bool HasDotDotElement(std::string_view path) {
  // Compares whole elements, so "a/../b" matches at its second element while "a..b" does not.
  // After the last element i becomes size + 1, which ends the loop; the <= also lets an empty path
  // or a trailing slash be looked at once.
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

// Picks the types PackageFile sandboxes. Parameters are cut off first, so "application/json;
// charset=utf-8" is compared as "application/json"; without a ";" find gives npos and substr keeps
// the whole text. Case does not matter.
bool NeverRuns(std::string_view content_type) {
  const std::string_view type = TrimSpace(content_type.substr(0, content_type.find(';')));
  return EqualFoldAscii(type, "image/svg+xml") || EqualFoldAscii(type, "text/markdown") ||
         EqualFoldAscii(type, "application/json");
}

// Serves a file the plug-in service resolved: opened without following a
// link in its last element, and only when it is a regular file.
void ServeResolvedFile(R& r, W& w, const std::string& path) {
  // Looks at the path as the client sent it, not at the resolved one, in which a ".." may already
  // have disappeared.
  if (HasDotDotElement(r.path)) return http::Fail(r, w, 400, "invalid URL path");
  // O_NOFOLLOW covers only the last element; links in the folders above it are still followed. A
  // link there makes open fail and ends as the same 404 as a missing file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return http::WriteFailure(r, w, 404, 404, "plugin_file_not_found", "插件文件不存在");
  }
  // Made before the checks below, so the descriptor is already in the reader's hands when they
  // refuse.
  http::FileReader reader(fd);
  struct stat st {};
  // Asks the open descriptor rather than the path, so the file that was checked is the file that
  // is sent even if the path is replaced meanwhile. A folder opens fine for reading and is turned
  // away here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return http::WriteFailure(r, w, 404, 404, "plugin_file_not_found", "插件文件不存在");
  }
  http::ContentFacts facts;
  facts.size = st.st_size;
  // Seconds and nanoseconds are added first and then cast, because TimePoint may be coarser than a
  // nanosecond and would not convert implicitly.
  facts.last_modified = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  http::ServeContent(r, w, reader, facts);
}

// What Eagle or its library folder refused (not running, no library open,
// a file gone) is said to the user in the client's words as 503
// "eagle_unavailable": it is the state of another program, not a fault of
// this one, so it is not logged, and a page that asks while Eagle is
// closed leaves no error lines behind. The client's 400 refusals of an
// address or an item id keep their status.
void FailEagle(http::Request& r, http::ResponseWriter& w, const Error& error) {
  // An AppError brings its own status and goes the usual way. Any other error becomes the 503
  // below with its text shown unchanged, so that text has to be fit for a user.
  if (FindAppError(error) != nullptr) return http::FailService(r, w, error);
  http::WriteFailure(r, w, 503, 503, "eagle_unavailable", error.Text());
}

// Sends the status line itself, so callers must set their caching and disposition headers before
// calling. The file is taken by non-const reference because its body is released from it.
void StreamEagleFile(R& r, W& w, eagle::File& file) {
  auto& h = w.Header();
  h.Set("Content-Type",
        file.mime_type.empty() ? std::string("application/octet-stream") : file.mime_type);
  h.Set("Content-Length", std::to_string(file.size));
  w.WriteHeader(200);
  // HEAD gets the same headers as GET, including the length, and leaves the body unread in the
  // file.
  if (r.method == "HEAD") return;
  http::FileReader body(file.body.Release());
  // Sends exactly the size announced in Content-Length, starting at offset 0; Range requests are
  // not looked at on this path.
  http::SendBodyRange(r, w, body, 0, file.size);
}

// Must be owned by a shared_ptr before Register runs, since shared_from_this throws otherwise. The
// services and the centre are held by reference and the Eagle client by plain pointer, so all
// three have to outlive the router.
class PluginRoutes : public std::enable_shared_from_this<PluginRoutes> {
 public:
  PluginRoutes(const Services& services, PluginCenter& center, const eagle::Client* eagle)
      : services_(services), center_(center), eagle_(eagle) {}

  // Which group a route is added to decides who reaches it: moving one from open or status into
  // centre would close it to ordinary users whenever the "pluginCenter" feature is off.
  void Register(http::Group& api) {
    // Each handler copies self next to this. The copy is unused in the bodies but keeps the object
    // alive; with this alone the pointer would dangle once RegisterPluginRoutes returns.
    auto self = shared_from_this();
    http::Group& open = api.SubGroup("/plugins");
    open.Get("/catalog", [this, self](R& r, W& w) { Catalog(r, w); });
    open.Get("/packages/enabled", [this, self](R& r, W& w) {
      http::Ok(r, w,
               bj::object{{"packages", PluginParsed(plugins::EnabledPackagesToJson(
                                           center_.PluginDomain().EnabledPackages()))}});
    });
    open.Get("/partners", [this, self](R& r, W& w) {
      if (!User(r, w)) return;
      auto snapshot = center_.PartnerCatalogSnapshot(r.ctx, PluginQueryText(r, "registry"));
      if (!snapshot) return http::FailService(r, w, snapshot.error());
      http::Ok(r, w, std::move(*snapshot));
    });
    open.Post("/partners/sync", [this, self](R& r, W& w) { PartnerSync(r, w); });
    open.Get("/partners/:id/icon", [this, self](R& r, W& w) {
      // Gives a pair of file path and MIME type; the "v" query value is handed over as the icon's
      // hash.
      auto icon = center_.ResolvePartnerIconFile(r.Param("id"), PluginQueryText(r, "v"));
      if (!icon) return http::FailService(r, w, icon.error());
      auto& h = w.Header();
      h.Set("Cache-Control", "public, max-age=3600");
      h.Set("X-Content-Type-Options", "nosniff");
      // An icon may be an SVG, which can hold script when opened as a page of its own. This policy
      // lets it load nothing and run nothing, and nosniff stops the browser from guessing another
      // type.
      h.Set("Content-Security-Policy", "default-src 'none'; sandbox");
      if (!icon->second.empty()) h.Set("Content-Type", icon->second);
      ServeResolvedFile(r, w, icon->first);
    });
    open.Get("/:id/files/*filepath", [this, self](R& r, W& w) { PackageFile(r, w); });
    open.Post("/:id/load-error", [this, self](R& r, W& w) { LoadError(r, w); });

    // A group of its own, without middleware, so the page can read plug-in states while the centre
    // is closed to ordinary users.
    http::Group& status = api.SubGroup("/plugins");
    status.Get("/status", [this, self](R& r, W& w) {
      auto user = User(r, w);
      if (!user) return;
      auto states = center_.PluginDomain().StatesForUser(&*user);
      if (!states) return http::FailService(r, w, states.error());
      http::Ok(r, w, bj::object{{"states", StatesJson(*states)}});
    });

    http::Group& centre = api.SubGroup("/plugins");
    // Runs ahead of the centre routes and the connector groups nested below. When access is
    // refused the answer is already written, so next must not be called.
    centre.Use([this, self](R& r, W& w, const http::HandlerFunc& next) {
      if (CentreAccess(r, w)) next(r, w);
    });
    centre.Get("", [this, self](R& r, W& w) { List(r, w); });
    centre.Get("/market/search", [this, self](R& r, W& w) {
      // The braces make a list of one registry. Without the parameter the port gets a list holding
      // one empty string, not an empty list.
      auto items =
          center_.SearchMarket(r.ctx, PluginQueryText(r, "q"), {PluginQueryText(r, "registry")});
      if (!items) return http::FailService(r, w, items.error());
      http::Ok(r, w, bj::object{{"items", std::move(*items)}});
    });
    centre.Get("/market/curated", [this, self](R& r, W& w) {
      // Only the exact value "1" asks for the cached items; "true" counts as no. CuratedMarket
      // returns the items directly, so there is no error to answer.
      auto items = center_.PluginDomain().CuratedMarket(r.ctx, PluginQueryText(r, "registry"),
                                                        PluginQueryText(r, "cached") == "1");
      http::Ok(r, w, bj::object{{"items", PluginParsed(plugins::MarketPluginItemsToJson(items))}});
    });
    centre.Get("/updates", [this, self](R& r, W& w) {
      auto check = center_.CheckUpdates(r.ctx, PluginQueryText(r, "registry"));
      if (!check) return http::FailService(r, w, check.error());
      http::Ok(r, w, std::move(*check));
    });
    centre.Get("/market/readme", [this, self](R& r, W& w) {
      auto readme = center_.FetchMarketReadme(r.ctx, PluginQueryText(r, "id"),
                                              {PluginQueryText(r, "registry")});
      if (!readme) return http::FailService(r, w, readme.error());
      http::Ok(r, w, bj::object{{"readme", std::move(*readme)}});
    });
    centre.Post("/install", [this, self](R& r, W& w) { Install(r, w); });
    // The port's text goes to the page as "notice". A port that does not override
    // RecoverPluginRegistry answers 409 here, after the administrator check.
    centre.Post("/registry/recover", [this, self](R& r, W& w) {
      auto user = Admin(r, w);
      if (!user) return;
      auto done = center_.RecoverPluginRegistry(*user);
      if (!done) return http::FailService(r, w, done.error());
      http::Ok(r, w, bj::object{{"notice", *done}});
    });
    centre.Post("/:id/update", [this, self](R& r, W& w) { Update(r, w); });
    centre.Post("", [this, self](R& r, W& w) { Upload(r, w); });
    centre.Get("/:id/package", [this, self](R& r, W& w) { Package(r, w); });
    // Enable and disable are one handler with a flag; they set the workspace-wide switch, while
    // "/activation" sets the caller's own.
    centre.Post("/:id/enable", [this, self](R& r, W& w) { Availability(r, w, true); });
    centre.Post("/:id/disable", [this, self](R& r, W& w) { Availability(r, w, false); });
    centre.Put("/:id/activation", [this, self](R& r, W& w) { Activation(r, w); });
    // Passing CentreAccess is not enough to remove a plug-in: with the feature on, ordinary users
    // get through it, so Admin is asked as well.
    centre.Delete("/:id", [this, self](R& r, W& w) {
      auto user = Admin(r, w);
      if (!user) return;
      if (auto gone = center_.UninstallPluginForAdmin(*user, r.Param("id")); !gone) {
        return http::FailService(r, w, gone.error());
      }
      http::Ok(r, w, bj::object{{"deleted", true}});
    });

    // All three prefixes get the same handlers and the same gate; the prefix does not decide which
    // connector id is checked. Being subgroups of centre, they pass CentreAccess before their own
    // check.
    for (const char* prefix :
         {"/zolvex-plugin-eagle-asset-connector", "/eagle", "/eagle-asset-connector"}) {
      RegisterConnector(centre.SubGroup(prefix));
    }
  }

 private:
  // Handlers return at once when this is empty and rely on ActingUser having answered the request.
  std::optional<model::User> User(R& r, W& w) { return ActingUser(r, w, services_); }

  // The user once RequireAdmin passed.
  std::optional<model::User> Admin(R& r, W& w) {
    auto user = User(r, w);
    if (!user) return std::nullopt;
    // The port decides who is an administrator and words the refusal. On success the user is
    // handed on, since several port calls need it again.
    if (auto admin = center_.RequireAdmin(*user); !admin) {
      http::FailService(r, w, admin.error());
      return std::nullopt;
    }
    return user;
  }

  // Administrators pass whatever the feature switch says, so they can still manage plug-ins while
  // the centre is closed to the others.
  bool CentreAccess(R& r, W& w) {
    auto user = User(r, w);
    if (!user) return false;
    if (user->role == "admin") return true;
    // scope is used without a null check because RegisterPluginRoutes creates these routes only
    // when it is set.
    if (auto open = services_.scope->RequireFeature("pluginCenter"); !open) {
      http::FailService(r, w, open.error());
      return false;
    }
    return true;
  }

  // One usable connector id is enough. If the first id is switched off and the second is not
  // installed, the first one's refusal is sent; if neither is installed, the answer is the 404
  // with the install hint.
  bool AnyConnectorEnabled(R& r, W& w) {
    auto user = User(r, w);
    if (!user) return false;
    // A refusal of an installed connector (switched off, not allowed) says
    // more than the absence of the other id; with neither installed the
    // user is told that the connector is missing.
    std::optional<Error> refusal;
    for (const char* id : kEagleConnectorPluginIDs) {
      auto allowed = center_.RequirePluginForUser(user->id, id);
      if (allowed) return true;
      if (!allowed.error().Is(plugins::kErrPluginNotFound)) {
        // Keeps the first refusal, so when both ids refuse, the order of kEagleConnectorPluginIDs
        // decides which reason the user reads.
        if (!refusal) refusal = allowed.error();
      }
    }
    if (!refusal) {
      http::WriteFailure(r, w, 404, 404, "plugin_not_found", kEagleConnectorMissingMessage);
      return false;
    }
    http::FailService(r, w, *refusal);
    return false;
  }

  // The local-source install is for the trusted page and the owner alone.
  bool AllowsLocalSource(const R& r) {
    // An outside agent's call through the business gateway never installs
    // from this machine's files, whatever it carries.
    if (ExternalBusiness(r)) return false;
    // Both the services and the desktop_trust callback may be absent; then only the owner token
    // below can allow a local source.
    const Services* deps = ServicesOf(r);
    if (deps != nullptr && deps->desktop_trust && deps->desktop_trust(r)) return true;
    auto workspace = CurrentWorkspace(r);
    // Trimmed and checked for content first, so a missing or blank header is refused without being
    // compared with the workspace's token.
    std::string token(Trim(r.Header("X-Zolvex-Owner")));
    return workspace && !token.empty() && agentops::OwnerTokenMatches(workspace->data_dir, token);
  }

  void Catalog(R& r, W& w) {
    if (!User(r, w)) return;
    // The default applies only when "scope" is absent. "?scope=" is present and empty, and is
    // passed on as an empty scope.
    auto scope_query = r.Query("scope");
    std::string scope(Trim(scope_query ? *scope_query : std::string("user.custom-channel")));
    std::string capability(Trim(PluginQueryText(r, "capability")));
    auto providers = center_.PluginDomain().ProviderCatalog(scope, capability, false);
    http::Ok(r, w,
             bj::object{{"providers", PluginParsed(plugins::ProviderCatalogToJson(providers))}});
  }

  void PartnerSync(R& r, W& w) {
    if (!Admin(r, w)) return;
    std::string registry;
    // The body is optional here, unlike in the other JSON routes: if it can't be read, or
    // "registry" has the wrong type, the sync goes on with an empty registry instead of answering
    // 400.
    if (auto body = ReadJsonObjectBody(r, kPluginBodyLimit); body) {
      if (!BindText(*body, "registry", &registry)) registry.clear();
    }
    // Installing comes before the snapshot so that the answer lists what was just installed. A
    // single plug-in that failed is reported under "errors" in a 200 answer; only a failure of the
    // whole call ends the request.
    auto errors = center_.InstallMissingLiveBuiltins(r.ctx, registry);
    if (!errors) return http::FailService(r, w, errors.error());
    auto snapshot = center_.PartnerCatalogSnapshot(r.ctx, registry);
    if (!snapshot) return http::FailService(r, w, snapshot.error());
    bj::object out = std::move(*snapshot);
    out["errors"] = std::move(*errors);
    http::Ok(r, w, std::move(out));
  }

  // The file is opened once, beneath its folder, by the plug-in service;
  // the answer is as ServeResolvedFile gives for the path it resolves.
  void PackageFile(R& r, W& w) {
    auto opened = center_.PluginDomain().OpenPackageFile(r.Param("id"), r.Param("filepath"));
    if (!opened) return http::FailService(r, w, opened.error());
    auto& h = w.Header();
    // Set before the remaining checks, so the refusals below carry no-store and nosniff too.
    h.Set("Cache-Control", "no-store");
    h.Set("X-Content-Type-Options", "nosniff");
    if (!opened->content_type.empty()) {
      // Decided before the next line moves content_type away; asking afterwards would read a
      // moved-from string.
      const bool sandboxed = NeverRuns(opened->content_type);
      h.Set("Content-Type", std::move(opened->content_type));
      if (sandboxed) h.Set("Content-Security-Policy", "default-src 'none'; sandbox");
    }
    if (HasDotDotElement(r.path)) return http::Fail(r, w, 400, "invalid URL path");
    // The service can succeed without giving a descriptor, as for a link in the last element; that
    // is answered as a missing file.
    if (opened->fd < 0) {
      return http::WriteFailure(r, w, 404, 404, "plugin_file_not_found", "插件文件不存在");
    }
    // Release hands the descriptor to the reader; size and modification time come from what the
    // service recorded when it opened the file, so no second stat is needed.
    http::FileReader reader(opened->Release());
    http::ContentFacts facts;
    facts.size = opened->size;
    facts.last_modified = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::seconds(opened->modified.tv_sec) +
        std::chrono::nanoseconds(opened->modified.tv_nsec)));
    http::ServeContent(r, w, reader, facts);
  }

  // Sits in the open group, so a page can report a plug-in that failed to load even while the
  // centre is closed to its user.
  void LoadError(R& r, W& w) {
    if (!User(r, w)) return;
    auto body = ReadJsonObjectBody(r, kPluginBodyLimit);
    if (!body) return http::Fail(r, w, 400, &body.error());
    std::string error, stage, revision;
    // Stops at the first member of the wrong type. Members left out keep their empty string, so a
    // report without "revision" is accepted. Error and revision are trimmed later; stage is passed
    // as sent.
    for (auto [key, out] : {std::pair{"error", &error}, std::pair{"stage", &stage},
                            std::pair{"revision", &revision}}) {
      if (auto bound = BindText(*body, key, out); !bound) {
        return http::Fail(r, w, 400, &bound.error());
      }
    }
    ReplyPlugin(r, w,
                center_.PluginDomain().SetLoadErrorAtRevision(r.Param("id"), Trim(error), stage,
                                                              Trim(revision)));
  }

  void List(R& r, W& w) {
    auto user = User(r, w);
    if (!user) return;
    auto views = center_.PluginsForUser(*user);
    if (!views) return http::FailService(r, w, views.error());
    auto states = center_.PluginDomain().StatesForUser(&*user);
    if (!states) return http::FailService(r, w, states.error());
    bj::array plugins;
    for (const auto& v : *views) plugins.push_back(PluginParsed(plugins::ViewToJson(v)));
    bj::object body{{"plugins", std::move(plugins)}, {"states", StatesJson(*states)}};
    // "notice" and "recovery" appear only when they have something to say; the page must treat a
    // missing member as no notice and no recovery.
    if (std::string notice = center_.PluginRegistryNotice(); !notice.empty()) {
      body["notice"] = notice;
    }
    if (center_.PluginRecoveryOffered()) body["recovery"] = true;
    http::Ok(r, w, std::move(body));
  }

  // A local path is not refused here: AllowsLocalSource only sets a flag, and the service turns
  // the source down when the flag is false.
  void Install(R& r, W& w) {
    if (!Admin(r, w)) return;
    auto body = ReadJsonObjectBody(r, kPluginBodyLimit);
    if (!body) return http::Fail(r, w, 400, &body.error());
    std::string source, registry;
    if (auto bound = BindText(*body, "source", &source); !bound) {
      return http::Fail(r, w, 400, &bound.error());
    }
    if (auto bound = BindText(*body, "registry", &registry); !bound) {
      return http::Fail(r, w, 400, &bound.error());
    }
    // A caller who goes away does not stop an install half way.
    ReplyPlugin(r, w,
                center_.PluginDomain().InstallPackageContext(r.ctx.WithoutCancel(), source,
                                                             registry, AllowsLocalSource(r)));
  }

  void Update(R& r, W& w) {
    if (!Admin(r, w)) return;
    auto body = ReadJsonObjectBody(r, kPluginBodyLimit);
    if (!body) return http::Fail(r, w, 400, &body.error());
    std::string registry;
    if (auto bound = BindText(*body, "registry", &registry); !bound) {
      return http::Fail(r, w, 400, &bound.error());
    }
    ReplyPlugin(r, w, center_.PluginDomain().UpdatePackage(r.Param("id"), registry));
  }

  // Accepts a multipart form with a "file" part, or the bare package as the body. Only the form
  // brings a file name and a registry; for a bare body both stay empty.
  void Upload(R& r, W& w) {
    auto user = Admin(r, w);
    if (!user) return;
    std::string bytes, file_name, registry;
    // Matches the lower-cased start only, since the header goes on with the form's boundary.
    if (ToLowerAscii(r.Header("Content-Type")).starts_with("multipart/form-data")) {
      CappedForm form;
      if (auto read = form.Read(r, kPluginUploadLimit, "file"); !read) {
        return http::Fail(r, w, 400, &read.error());
      }
      auto file = form.FileBytes(kPluginUploadReadCap);
      if (!file) return http::Fail(r, w, 400, &file.error());
      bytes = std::move(*file);
      file_name = form.file_name();
      registry = form.Value("registry");
    } else {
      auto body = r.ReadBody(kPluginUploadLimit);
      if (!body) return http::Fail(r, w, 400, &body.error());
      bytes = std::move(*body);
    }
    // " theme.TGZ" is trimmed and lower-cased, so it takes the archive install, which also gets
    // the registry. A bare body has no name and therefore always goes to InstallPluginForAdmin.
    if (ToLowerAscii(Trim(file_name)).ends_with(".tgz")) {
      return ReplyPlugin(r, w, center_.PluginDomain().InstallPackageArchive(bytes, registry));
    }
    ReplyPlugin(r, w, center_.InstallPluginForAdmin(*user, bytes, file_name));
  }

  void Package(R& r, W& w) {
    auto user = User(r, w);
    if (!user) return;
    std::string id = r.Param("id");
    auto views = center_.PluginsForUser(*user);
    if (!views) return http::FailService(r, w, views.error());
    bool visible = false;
    // Looks through the plug-ins this user may see. An unknown id and a hidden one give the same
    // 403, so the answer does not reveal whether a plug-in exists.
    for (const auto& v : *views) visible = visible || v.manifest.id == id;
    if (!visible) return http::WriteFailure(r, w, 403, 403, "forbidden", "无权访问该插件包");
    auto package = center_.PluginDomain().Package(id);
    if (!package) return http::FailService(r, w, package.error());
    // Without a stored name, the plug-in "up-two" is offered as "up-two.zolvex-plugin".
    std::string name = package->file_name.empty() ? id + ".zolvex-plugin" : package->file_name;
    auto& h = w.Header();
    h.Set("Cache-Control", "private, no-store");
    h.Set("Content-Disposition", http::ContentDisposition("attachment", name));
    h.Set("Content-Type", "application/zip");
    h.Set("Content-Length", std::to_string(package->data.size()));
    w.WriteHeader(200);
    if (r.method != "HEAD") w.Write(package->data);
  }

  void Availability(R& r, W& w, bool available) {
    auto user = Admin(r, w);
    if (!user) return;
    auto state = center_.SetPluginPlatformAvailability(*user, r.Param("id"), available);
    if (!state) return http::FailService(r, w, state.error());
    http::Ok(r, w, bj::object{{"state", PluginParsed(plugins::AdminStateViewToJson(*state))}});
  }

  // Needs no administrator, because it changes the setting of the calling user only.
  void Activation(R& r, W& w) {
    auto user = User(r, w);
    if (!user) return;
    auto body = ReadJsonObjectBody(r, kPluginBodyLimit);
    if (!body) return http::Fail(r, w, 400, &body.error());
    bool enabled = false;
    if (auto bound = BindBool(*body, "enabled", &enabled); !bound) {
      return http::Fail(r, w, 400, &bound.error());
    }
    auto state = center_.SetUserPluginEnabled(*user, r.Param("id"), enabled);
    if (!state) return http::FailService(r, w, state.error());
    http::Ok(r, w, bj::object{{"state", PluginParsed(plugins::StateViewToJson(*state))}});
  }

  void RegisterConnector(http::Group& g) {
    auto self = shared_from_this();
    // Runs after the centre gate and before each connector handler, so without a usable connector
    // no request reaches Eagle.
    g.Use([this, self](R& r, W& w, const http::HandlerFunc& next) {
      if (AnyConnectorEnabled(r, w)) next(r, w);
    });
    g.Get("/library", [this, self](R& r, W& w) {
      if (eagle_ == nullptr) return http::FailService(r, w, kErrEagleNotAvailable);
      auto library = eagle_->Library(r.ctx, PluginQueryText(r, "baseUrl"));
      if (!library) return FailEagle(r, w, library.error());
      http::Ok(r, w, bj::object{{"library", eagle::LibraryToJson(*library)}});
    });
    g.Get("/items", [this, self](R& r, W& w) {
      if (eagle_ == nullptr) return http::FailService(r, w, kErrEagleNotAvailable);
      // The fallback is for a missing parameter only. "limit=abc" is present but no number, so it
      // gives 0, not 60; choosing a sensible value for 0 or out-of-range numbers is left to the
      // client.
      auto number = [&](std::string_view name, std::string_view fallback) {
        return ParseDecimalInt(r.Query(name).value_or(std::string(fallback))).value_or(0);
      };
      eagle::ItemQuery query{.folder_id = PluginQueryText(r, "folderId"),
                             .keyword = PluginQueryText(r, "keyword"),
                             .limit = number("limit", "60"),
                             .offset = number("offset", "0")};
      auto items = eagle_->Items(r.ctx, PluginQueryText(r, "baseUrl"), query);
      if (!items) return FailEagle(r, w, items.error());
      bj::array out;
      for (const eagle::Item& item : *items) out.emplace_back(eagle::ItemToJson(item));
      http::Ok(r, w, bj::object{{"items", std::move(out)}});
    });
    g.Get("/items/:itemId/file", [this, self](R& r, W& w) {
      if (eagle_ == nullptr) return http::FailService(r, w, kErrEagleNotAvailable);
      auto file = eagle_->OpenFile(r.ctx, PluginQueryText(r, "baseUrl"), r.Param("itemId"));
      if (!file) return FailEagle(r, w, file.error());
      auto& h = w.Header();
      h.Set("Cache-Control", "private, no-store");
      h.Set("X-Content-Type-Options", "nosniff");
      // The name comes from the Eagle library, so ContentDisposition has to encode it; a line
      // break in it must not start a new header.
      h.Set("Content-Disposition", http::ContentDisposition("attachment", file->name));
      StreamEagleFile(r, w, *file);
    });
    g.Get("/items/:itemId/thumbnail", [this, self](R& r, W& w) {
      if (eagle_ == nullptr) return http::FailService(r, w, kErrEagleNotAvailable);
      auto file = eagle_->OpenThumbnail(r.ctx, PluginQueryText(r, "baseUrl"), r.Param("itemId"));
      if (!file) return FailEagle(r, w, file.error());
      auto& h = w.Header();
      // Thumbnails may stay in the browser's own cache for a minute, while original files are not
      // stored at all.
      h.Set("Cache-Control", "private, max-age=60");
      h.Set("X-Content-Type-Options", "nosniff");
      StreamEagleFile(r, w, *file);
    });
    g.Post("/items", [this, self](R& r, W& w) {
      // Both POST routes read the body before looking for the client, so a malformed body is a 400
      // even when no Eagle client is wired.
      auto body = ReadJsonObjectBody(r, kEagleItemLimit);
      if (!body) return http::Fail(r, w, 400, &body.error());
      if (eagle_ == nullptr) return http::FailService(r, w, kErrEagleNotAvailable);
      auto request = eagle::AddItemRequestFromJson(*body);
      // The request itself is wrong here and Eagle was not asked, so this goes through FailService
      // and not FailEagle.
      if (!request) return http::FailService(r, w, request.error());
      auto item = eagle_->AddItem(r.ctx, PluginQueryText(r, "baseUrl"), *request);
      if (!item) return FailEagle(r, w, item.error());
      http::Ok(r, w, bj::object{{"item", eagle::CreatedItemToJson(*item)}});
    });
    g.Post("/folders", [this, self](R& r, W& w) {
      auto body = ReadJsonObjectBody(r, kEagleFolderLimit);
      if (!body) return http::Fail(r, w, 400, &body.error());
      std::string name, parent;
      // Both members share one message, as BindText fails on a wrong type; a missing "parentId" is
      // accepted and stays empty.
      if (!BindText(*body, "name", &name) || !BindText(*body, "parentId", &parent)) {
        return http::Fail(r, w, 400, "JSON member must be a string");
      }
      if (eagle_ == nullptr) return http::FailService(r, w, kErrEagleNotAvailable);
      if (auto made = eagle_->CreateFolder(r.ctx, PluginQueryText(r, "baseUrl"), name, parent);
          !made) {
        return FailEagle(r, w, made.error());
      }
      http::Ok(r, w, bj::object{{"created", true}});
    });
  }

  const Services& services_;
  PluginCenter& center_;
  // Null when no client was wired; each connector route checks it before use.
  const eagle::Client* eagle_;
};

}  // namespace

// The default for a port without recovery: nothing is damaged, so there is nothing to restore, and
// that is told as a conflict.
Result<std::string> PluginCenter::RecoverPluginRegistry(const model::User&) {
  return zolvex::Fail(NewAppError(409, "插件设置完好，没有需要恢复的插件"));
}

// This and the methods below are the defaults a port inherits; they ignore their arguments and
// fail with the feature's NotBuilt error.
Result<bj::object> PluginCenter::PartnerCatalogSnapshot(const Context&, std::string_view) {
  return zolvex::Fail(kErrPartnerPluginsNotAvailable);
}
Result<bj::object> PluginCenter::InstallMissingLiveBuiltins(const Context&, std::string_view) {
  return zolvex::Fail(kErrPartnerPluginsNotAvailable);
}
Result<std::pair<std::string, std::string>> PluginCenter::ResolvePartnerIconFile(std::string_view,
                                                                                 std::string_view) {
  return zolvex::Fail(kErrPartnerPluginsNotAvailable);
}
Result<bj::array> PluginCenter::SearchMarket(const Context&, std::string_view,
                                             const std::vector<std::string>&) {
  return zolvex::Fail(kErrPluginMarketSearchNotAvailable);
}
Result<bj::value> PluginCenter::CheckUpdates(const Context&, std::string_view) {
  return zolvex::Fail(kErrPluginUpdateCheckNotAvailable);
}
Result<std::string> PluginCenter::FetchMarketReadme(const Context&, std::string_view,
                                                    const std::vector<std::string>&) {
  return zolvex::Fail(kErrPluginReadmeNotAvailable);
}

void RegisterPluginRoutes(http::Group& api, const Services* services, PluginCenter* center,
                          const eagle::Client* eagle) {
  // The scope is checked as well because CentreAccess uses it unguarded. One catch-all then
  // answers for the whole prefix; a missing Eagle client is no reason to end up here.
  if (services == nullptr || services->scope == nullptr || center == nullptr) {
    api.AnyBelow("/plugins", [](R& r, W& w) {
      http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
    });
    return;
  }
  // Every handler holds the routes, so they live as long as the router.
  auto routes = std::make_shared<PluginRoutes>(*services, *center, eagle);
  routes->Register(api);
}

}  // namespace zolvex::handler
