// Measures GET /api/plugins/<id>/files/app.js (64 KiB) through the plug-in
// routes over a real runtime (registry in a workspace database, the
// package folder on disk) against http::ServeContent of the same file
// opened directly, both called in process. Four rounds of 10,000 requests
// taking turns at going first, best of each. Prints microseconds a request
// and the ratio (target: at most 1.5).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/handler/plugin_routes.h"
#include "app/handler/request_context.h"
#include "base/kernel/app_error.h"
#include "bench_store.h"
#include "providers/plugins/runtime.h"
#include "providers/plugins/service.h"
#include "providers/plugins/shipped.h"
#include "providers/plugins/store.h"
#include "providers/protocol/plugin_package.h"
#include "system/http/in_process.h"
#include "system/http/router.h"
#include "system/http/serve_content.h"

namespace {

using namespace zolvex;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// Main lays out a package folder, records its digest in the registry, builds the runtime on that
// store and registers the plug-in routes on a router. Run then sends the same number of in-process
// requests to either the router or DirectFile, both reached through http::Handler. Scope and
// Center stand between the routes and the rest of the application and answer from constants or
// from the runtime. The set-up order matters: files before digest, digest before commit, commit
// before runtime. A result of 0 from Run signals a wrong answer and ends the program with status
// 1.
constexpr int kRequests = 10000;
constexpr int kRounds = 4;
constexpr size_t kFileBytes = 64 * 1024;

// Answers each lookup with a fixed value and no database query, so the routed time holds no cost
// of finding a user or a policy.
class Scope final : public handler::RequestScope {
 public:
  Result<model::User> LocalWorkspaceOwner() override { return Owner(); }
  Result<model::User> WorkspaceOwner(std::string_view) override { return Owner(); }
  Result<platform::RuntimePolicySetting> RuntimePolicy() override {
    return platform::RuntimePolicySetting{};
  }
  Result<platform::PublicFeatureAvailability> FeatureAvailability() override {
    return platform::PublicFeatureAvailability{};
  }
  Status RequireFeature(std::string_view) override { return Ok(); }

 private:
  static model::User Owner() {
    model::User u;
    // The same id that main passes to WorkspaceMiddleware.
    u.id = "ws-1";
    u.role = "admin";
    return u;
  }
};

// Only the plug-in service is asked for by the file route.
class Center final : public handler::PluginCenter {
 public:
  Center(plugins::PluginRuntime* rt, std::shared_ptr<plugins::Store> store)
      : rt_(rt), store_(std::move(store)) {}
  // Builds a new Service by value on each call, so a request that asks for it also pays for
  // copying the shared store pointer.
  plugins::Service PluginDomain() override { return plugins::Service(rt_, store_); }
  Result<std::vector<plugins::View>> PluginsForUser(const model::User&) override {
    return Fail("unused");
  }
  // This check and the next accept everyone, so neither can turn the file request away.
  Status RequireAdmin(const model::User&) override { return Ok(); }
  Status RequirePluginForUser(std::string_view, std::string_view) override { return Ok(); }
  Result<plugins::AdminStateView> SetPluginPlatformAvailability(const model::User&,
                                                                std::string_view, bool) override {
    return Fail("unused");
  }
  Result<plugins::StateView> SetUserPluginEnabled(const model::User&, std::string_view,
                                                  bool) override {
    return Fail("unused");
  }
  Result<plugins::View> InstallPluginForAdmin(const model::User&, std::string_view,
                                              std::string_view) override {
    return Fail("unused");
  }
  Status UninstallPluginForAdmin(const model::User&, std::string_view) override {
    return Fail("unused");
  }

 private:
  // Not owned: the runtime has to outlive this object, as it does in main.
  plugins::PluginRuntime* rt_;
  std::shared_ptr<plugins::Store> store_;
};

// The same file answer without the route: open, stat, ServeContent.
class DirectFile final : public http::Handler {
 public:
  explicit DirectFile(std::string path) : path_(std::move(path)) {}
  void Serve(http::Request& r, http::ResponseWriter& w) const override {
    // Opened anew for each request, so the baseline pays for open and stat as well. O_NOFOLLOW
    // makes the open fail if the last path component is a symbolic link.
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      w.WriteHeader(404);
      return;
    }
    http::FileReader reader(fd);
    struct stat st {};
    ::fstat(fd, &st);
    w.Header().Set("Content-Type", "application/javascript; charset=utf-8");
    http::ContentFacts facts;
    facts.size = st.st_size;
    // Whole seconds are enough, since HTTP dates carry no fractions.
    facts.last_modified = TimePoint(std::chrono::seconds(st.st_mtim.tv_sec));
    http::ServeContent(r, w, reader, facts);
  }

 private:
  std::string path_;
};

// Microseconds a request; 0 when an answer was wrong.
double Run(const http::Handler& h, const std::string& target) {
  auto start = Steady::now();
  for (int i = 0; i < kRequests; ++i) {
    // The request is moved into the call, so each round needs a new one.
    http::InProcessRequest in;
    in.target = target;
    auto res = http::CallInProcess(h, std::move(in));
    // Checking status and length keeps a quick error page from passing as a fast answer.
    if (res.status != 200 || res.body.size() != kFileBytes) {
      std::fprintf(stderr, "answer %d with %zu bytes\n", res.status, res.body.size());
      return 0;
    }
  }
  // For example, 0.5 s is 500000 microseconds, and over 10000 requests that gives 50.
  return std::chrono::duration<double, std::micro>(Steady::now() - start).count() / kRequests;
}

}  // namespace

int main() {
  // Declared first and so destroyed last: the temporary folder and the database stay in place
  // while the runtime and the router still exist.
  auto store_db = bench::OpenBenchStore();
  if (!store_db) return 1;
  const fs::path data = store_db->dir.path() / "data";
  const fs::path folder = data / "plugins" / "pkg-bench";
  // The folder must exist before the next statements, because an ofstream creates files but no
  // directories.
  fs::create_directories(folder);
  // This stream and the next are temporaries, closed at the end of their statements, so the
  // contents are written out before the digest is taken.
  std::ofstream(folder / "package.json")
      << R"({"name":"pkg-bench","version":"1.0.0","zolvex":{"name":"Bench","contributes":{)"
         R"("providers":[{"id":"bench-proto","label":"P","capabilities":["image"],)"
         R"("scopes":["creation"],"create":{"method":"post","path":"/v1/images"}}]}}})";
  std::ofstream(folder / "app.js", std::ios::binary) << std::string(kFileBytes, 'a');

  auto store = std::make_shared<plugins::RepositoryStore>(store_db->repo);
  plugins::RegistryRecord rec;
  rec.id = "pkg-bench";
  // Repeats the id, version and provider of package.json in the registry's own manifest form.
  rec.raw =
      R"({"apiVersion":"zolvex.plugin/v3","id":"pkg-bench","name":"Bench","version":"1.0.0",)"
      R"("contributes":{"providers":[{"id":"bench-proto","label":"P","capabilities":["image"],)"
      R"("scopes":["creation"],"create":{"method":"post","path":"/v1/images"}}]}})";
  rec.source = "package";
  rec.package_dir = folder.string();
  // Taken only after both files are in place; a file added or changed later would no longer agree
  // with the stored digest.
  auto digest = protocol::HashPluginPackageDir(folder.string());
  if (!digest) return 1;
  rec.package_sha256 = *digest;
  if (!store->CommitPluginRegistry(plugins::RegistryCommit{{rec}, std::nullopt, ""})) return 1;
  // No official package folder: the program ships none here.
  const fs::path official = store_db->dir.path() / "official";
  fs::create_directories(official);
  plugins::ShippedPlaces places;
  // The lambda holds its own copy of the path, so it does not depend on the local variable.
  places.official_dir = [official]() -> Result<fs::path> { return official; };
  auto rt = plugins::PluginRuntime::NewRuntimeWithReferences(data.string(), store, nullptr,
                                                             RealClock(), places);
  if (!rt) {
    std::fprintf(stderr, "runtime: %s\n", rt.error().Text().c_str());
    return 1;
  }

  // The services and the routes receive plain pointers to scope, services and center. All three
  // are declared before the router and therefore outlive it.
  Scope scope;
  Center center(rt->get(), store);
  handler::Services services;
  services.scope = &scope;
  http::Router router;
  router.Use(handler::RequestCorrelationMiddleware());
  router.Use(handler::WorkspaceMiddleware({"ws-1", data.string()}));
  handler::RegisterPluginRoutes(router.NewGroup("/api"), &services, &center);
  DirectFile direct((folder / "app.js").string());

  // Larger than any real average, so the first round always replaces both.
  double routed = 1e18, plain = 1e18;
  for (int round = 0; round < kRounds; ++round) {
    double a, b;
    if (round % 2 == 0) {
      a = Run(router, "/api/plugins/pkg-bench/files/app.js");
      // DirectFile ignores the target and serves the path it was constructed with.
      b = Run(direct, "/app.js");
    } else {
      b = Run(direct, "/app.js");
      a = Run(router, "/api/plugins/pkg-bench/files/app.js");
    }
    // Tested before the minimum is taken: a 0 would win there and spoil the ratio, or put a zero
    // under the division.
    if (a == 0 || b == 0) return 1;
    // Outside disturbance mostly adds time, so the lowest of the four rounds is the closest to the
    // true cost.
    routed = std::min(routed, a);
    plain = std::min(plain, b);
  }
  std::printf("plugin file through the routes: %.2f us a request\n", routed);
  std::printf("ServeContent of the same file:  %.2f us a request\n", plain);
  // Times are compared here, so lower is better: 15 us routed against 10 us direct prints 1.50.
  std::printf("ratio %.2f (target at most 1.5)\n", routed / plain);
  return 0;
}
