// The plug-in centre routes over the real plug-in runtime and service on a
// temporary data folder and SQLite file.
#include "app/handler/plugin_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agents/agentops/credentials.h"
#include "app/handler/extension_routes_test_support.h"
#include "base/kernel/app_error.h"
#include "library/eagle/client.h"
#include "library/eagle/fake_eagle_test_support.h"
#include "providers/plugins/plugins_test_support.h"
#include "providers/plugins/service.h"
#include "providers/protocol/plugin_package.h"
#include "system/http/serve_content.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using test::Call;
using test::Multipart;

// Turns the service's access refusals into the 403 that PluginCenter promises for them; other
// errors pass through unchanged and keep their status.
Error MapAccess(const Error& e) {
  if (const plugins::AccessError* a = plugins::FindAccessError(e)) return Forbidden(a->message);
  return e;
}
// Wraps a whole service result, so each port method below can return it in one line.
template <class T>
Result<T> Mapped(Result<T> r) {
  if (!r) return zolvex::Fail(MapAccess(r.error()));
  return r;
}

// The application's side of the port, over the real plug-in service.
class TestCenter final : public PluginCenter {
 public:
  TestCenter(plugins::PluginRuntime* rt, std::shared_ptr<plugins::Store> store)
      : rt_(rt), store_(std::move(store)) {}
  // Builds a new Service for each call; what lasts between requests lives in the runtime and the
  // store, which the services share.
  plugins::Service PluginDomain() override { return plugins::Service(rt_, store_); }
  // Administrators are told apart by the flag, as the service does not read the role for this.
  Result<std::vector<plugins::View>> PluginsForUser(const model::User& user) override {
    return PluginDomain().ForUser(&user, user.role == "admin");
  }
  std::string PluginRegistryNotice() override { return notice; }
  Status RequireAdmin(const model::User& user) override {
    if (user.role != "admin") return zolvex::Fail(Forbidden("需要管理员权限"));
    return Ok();
  }
  // A granted id passes without being installed, which lets the connector tests open the gate
  // without building an Eagle package. The lock is dropped before the service is asked.
  Status RequirePluginForUser(std::string_view user_id, std::string_view plugin_id) override {
    {
      std::lock_guard lock(mu_);
      if (granted_.contains(std::string(plugin_id))) return Ok();
    }
    return Mapped(PluginDomain().RequireForUser(user_id, plugin_id));
  }
  // The service returns a pair; only its first half, the administrator's state view, is part of
  // the port's answer.
  Result<plugins::AdminStateView> SetPluginPlatformAvailability(const model::User& user,
                                                                std::string_view id,
                                                                bool available) override {
    ZX_RETURN_IF_ERROR(RequireAdmin(user));
    auto set = Mapped(PluginDomain().SetPlatformAvailability(&user, id, available));
    if (!set) return zolvex::Fail(set.error());
    return set->first;
  }
  Result<plugins::StateView> SetUserPluginEnabled(const model::User& user, std::string_view id,
                                                  bool enabled) override {
    return Mapped(PluginDomain().SetUserEnabled(&user, id, enabled));
  }
  // The name is noted before the install is tried, so Installs() lists refused packages too. It
  // tells whether a request got as far as the port, not whether it succeeded.
  Result<plugins::View> InstallPluginForAdmin(const model::User& user, std::string_view package,
                                              std::string_view file_name) override {
    ZX_RETURN_IF_ERROR(RequireAdmin(user));
    {
      std::lock_guard lock(mu_);
      installs_.push_back(std::string(file_name));
    }
    return Mapped(PluginDomain().InstallUploaded(user.id, package, file_name));
  }
  Status UninstallPluginForAdmin(const model::User& user, std::string_view id) override {
    ZX_RETURN_IF_ERROR(RequireAdmin(user));
    return Mapped(PluginDomain().UninstallUploaded(id));
  }

  // Takes any id, installed or not, and applies to every user.
  void Grant(std::string id) {
    std::lock_guard lock(mu_);
    granted_.insert(std::move(id));
  }
  // Returns a copy made under the lock, so a test can compare it without holding anything.
  std::vector<std::string> Installs() {
    std::lock_guard lock(mu_);
    return installs_;
  }
  std::string notice;  // set before the request that reads it

 private:
  plugins::PluginRuntime* rt_;
  std::shared_ptr<plugins::Store> store_;
  std::mutex mu_;
  std::set<std::string> granted_;
  std::vector<std::string> installs_;
};

// Runs the routes over a seeded package "pkg-f", a fake Eagle server and a router with an
// adjustable role. Members are destroyed in reverse order, so the router goes before the centre,
// and the centre before the runtime it points to.
class PluginRoutesTest : public plugins::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    folder_ = DataDir() / "plugins" / "pkg-f";
    plugins::WritePackageFolder(folder_, "pkg-f", "proto-f");
    // 65536 equal bytes, so a test can check the full length as well as a small range of it.
    plugins::WriteText(folder_ / "ui" / "main.js", std::string(65536, 'j'));
    plugins::WriteText(folder_ / "icon.svg", "<svg/>");
    // On disk but of a type that is not served, for the refusal test.
    plugins::WriteText(folder_ / "page.html", "<script>1</script>");
    plugins::WriteText(folder_ / "node_modules" / "x" / "i.js", "x");
    plugins::RegistryRecord rec =
        plugins::RecordOf("pkg-f", plugins::ManifestDoc("pkg-f", "proto-f"), "package");
    rec.package_dir = folder_.string();
    // Hashed after the files above are written and before the runtime opens, so the record
    // describes the folder as it then stands.
    rec.package_sha256 = *protocol::HashPluginPackageDir(folder_.string());
    Seed({rec});
    rt_ = Open();
    ASSERT_TRUE(rt_);
    center_.emplace(rt_.get(), store_);
    routes_.emplace(DataDir().string());
    RegisterPluginRoutes(*routes_->api, &routes_->services, &*center_, &eagle_client_);
    ASSERT_TRUE(eagle_.server.ok());
    // Resolves links in the temporary folder's own path, so the library path given to Eagle is the
    // real one.
    eagle_library_ = fs::canonical(dir_.path()) / "Lib.library";
    fs::create_directories(eagle_library_ / "images");
    eagle_.SetLibraryPath(eagle_library_.string());
  }

  // One item of the Eagle library: its original file and thumbnail.
  void AddEagleItem(const std::string& id, const std::string& stem, const std::string& bytes) {
    // Follows the library's layout: id "I1" with stem "cat" becomes images/I1.info/cat.png and
    // cat_thumbnail.png next to it. Only the thumbnail's path is told to the fake server.
    const fs::path dir = eagle_library_ / "images" / (id + ".info");
    eagle::testing_support::WriteBytes(dir / (stem + ".png"), bytes);
    eagle::testing_support::WriteBytes(dir / (stem + "_thumbnail.png"), "THUMB");
    eagle_.SetThumbnail(id, (dir / (stem + "_thumbnail.png")).string());
  }

  // The paths and queries the routes sent to Eagle, in order.
  std::vector<std::string> EagleTargets() {
    // Targets are kept as sent, query included, so tests can compare the exact parameters and
    // their order.
    std::vector<std::string> out;
    for (const auto& request : eagle_.server.Requests()) out.push_back(request.target);
    return out;
  }

  test::Reply Do(std::string method, std::string target, std::string body = "",
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Call(routes_->router, std::move(method), std::move(target), std::move(body),
                std::move(headers));
  }

  // Creates the token if needed; an empty string means that failed, and the caller asserts on it.
  std::string EnsureOwnerTokenForTest() {
    auto token = agentops::EnsureOwnerToken(DataDir());
    return token ? *token : "";
  }

  fs::path folder_;
  std::unique_ptr<plugins::PluginRuntime> rt_;
  std::optional<TestCenter> center_;
  eagle::testing_support::FakeEagle eagle_;
  // Needs the fake server's port, so eagle_ must stay declared above it.
  eagle::Client eagle_client_{
      std::make_shared<eagle::testing_support::PortForwarder>(eagle_.server.port())};
  fs::path eagle_library_;
  std::optional<test::ExtensionRouter> routes_;
};

TEST_F(PluginRoutesTest, PackageFilesAreCheckedAndServedAsFiles) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"ui/main.js", "200"},
      {"page.html", "400 plugin_file_type_unsupported"},
      {"node_modules/x/i.js", "400 plugin_file_path_invalid"},
      {"@rev-" + std::string(64, 'e') + "/ui/main.js", "409 plugin_revision_superseded"},
      {"ui/../ui/main.js", "400 plugin_file_path_invalid"},
      {"missing.js", "404 plugin_file_not_found"},
  };
  // Refusals are compared by their beginning only, because Outcome goes on with the message for
  // the user. The path with ".." is turned down by the service, whose code shows it never got to
  // the handler's own check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto reply = Do("GET", "/api/plugins/pkg-f/files/" + c.path);
    std::string got = reply.status == 200 ? "200" : reply.Outcome();
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
  }
  auto js = Do("GET", "/api/plugins/pkg-f/files/ui/main.js");
  EXPECT_EQ(js.body.size(), 65536u);
  EXPECT_EQ(js.headers.Get("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(js.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(js.headers.Get("X-Content-Type-Options"), "nosniff");
  // Script has to run in the page, so it gets no sandbox, unlike the SVG below.
  EXPECT_EQ(js.headers.Get("Content-Security-Policy"), "");
  std::string modified = js.headers.Get("Last-Modified");
  ASSERT_FALSE(modified.empty());

  auto svg = Do("GET", "/api/plugins/pkg-f/files/icon.svg");
  EXPECT_EQ(svg.status, 200);
  EXPECT_EQ(svg.headers.Get("Content-Security-Policy"), "default-src 'none'; sandbox");

  // Both ends of a range count, so 0-3 is four bytes.
  auto part = Do("GET", "/api/plugins/pkg-f/files/ui/main.js", "", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "jjjj");
  // Sends back the time the server gave; the file has not changed since, so no body is sent again.
  auto same =
      Do("GET", "/api/plugins/pkg-f/files/ui/main.js", "", {{"If-Modified-Since", modified}});
  EXPECT_EQ(same.status, 304);
}

// Each type the page may load is served with its own content type, and the
// types that never run as script in the page are sandboxed as well.
TEST_F(PluginRoutesTest, PackageFilesCarryTheirTypeAndSandbox) {
  struct Case {
    std::string name, type, policy;
  } cases[] = {
      {"a.js", "application/javascript; charset=utf-8", ""},
      {"a.mjs", "application/javascript; charset=utf-8", ""},
      {"a.css", "text/css; charset=utf-8", ""},
      {"a.json", "application/json; charset=utf-8", "default-src 'none'; sandbox"},
      {"a.map", "application/json; charset=utf-8", "default-src 'none'; sandbox"},
      {"a.md", "text/markdown; charset=utf-8", "default-src 'none'; sandbox"},
      {"A.SVG", "image/svg+xml", "default-src 'none'; sandbox"},
      {"a.png", "image/png", ""},
      {"a.woff2", "font/woff2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written after the runtime was opened: files are read from the folder at each request, not
    // from a list made at the start.
    plugins::WriteText(folder_ / c.name, "body of " + c.name);
    auto reply = Do("GET", "/api/plugins/pkg-f/files/" + c.name);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "body of " + c.name);
    EXPECT_EQ(reply.headers.Get("Content-Type"), c.type);
    EXPECT_EQ(reply.headers.Get("Content-Security-Policy"), c.policy);
    EXPECT_EQ(reply.headers.Get("Cache-Control"), "no-store");
    EXPECT_EQ(reply.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply.headers.Get("Content-Length"), std::to_string(reply.body.size()));
  }
}

// A link in the last element is never served, even to a file of the
// package; a FIFO is refused as no file, without the request waiting on it.
TEST_F(PluginRoutesTest, PackageFilesAreNeverLinksOrFifos) {
  // The link is relative and points at a file of the same package that may be served, so only its
  // being a link can cause the refusal.
  fs::create_symlink("ui/main.js", folder_ / "alias.js");
  // The names end in ".js" so that the type check lets them through and the kind of file decides.
  ASSERT_EQ(::mkfifo((folder_ / "pipe.js").c_str(), 0600), 0);
  fs::create_directories(folder_ / "dir.js");
  // This message names no file, since it is the handler's own answer for a result without a
  // descriptor. The FIFO and the folder below are refused by the service, which quotes the name.
  auto alias = Do("GET", "/api/plugins/pkg-f/files/alias.js");
  EXPECT_EQ(alias.Outcome(), "404 plugin_file_not_found 插件文件不存在");
  // The headers were set before the refusal and stay on it.
  EXPECT_EQ(alias.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(alias.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Do("GET", "/api/plugins/pkg-f/files/pipe.js").Outcome(),
            "404 plugin_file_not_found 插件文件 \"pipe.js\" 不存在");
  EXPECT_EQ(Do("GET", "/api/plugins/pkg-f/files/dir.js").Outcome(),
            "404 plugin_file_not_found 插件文件 \"dir.js\" 不存在");
  EXPECT_EQ(Do("GET", "/api/plugins/pkg-f/files/ui/main.js").body, std::string(65536, 'j'));
}

TEST_F(PluginRoutesTest, TheCentreIsClosedToUsersWhileTheSwitchIsOff) {
  routes_->scope.SetRole("user");
  routes_->scope.SetPluginCenter(false);
  // The connector paths are included on purpose: no connector is installed, yet the answer is the
  // centre's 403 and not the connector's 404, which shows that the centre gate runs first.
  for (std::string target : {"/api/plugins", "/api/plugins/market/curated", "/api/plugins/updates",
                             "/api/plugins/pkg-f/package", "/api/plugins/eagle/library",
                             "/api/plugins/zolvex-plugin-eagle-asset-connector/items",
                             "/api/plugins/eagle-asset-connector/items/i1/file"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Do("GET", target).Outcome(), "403 forbidden 插件中心暂未开放");
  }
  EXPECT_EQ(Do("DELETE", "/api/plugins/pkg-f").Outcome(), "403 forbidden 插件中心暂未开放");
  // These belong to the open and status groups, which the switch must not close.
  for (std::string target :
       {"/api/plugins/catalog", "/api/plugins/status", "/api/plugins/packages/enabled",
        "/api/plugins/pkg-f/files/icon.svg"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Do("GET", target).status, 200);
  }
  EXPECT_EQ(
      Do("POST", "/api/plugins/pkg-f/load-error", R"({"error":" boom ","stage":"load"})").status,
      200);
  // An administrator passes whatever the switch says.
  routes_->scope.SetRole("admin");
  auto list = Do("GET", "/api/plugins");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_TRUE(list.Data().at("states").is_object());
}

// The page learns why the plug-ins are off from the list itself.
TEST_F(PluginRoutesTest, TheListCarriesTheNoticeOfADamagedRegistry) {
  routes_->scope.SetRole("admin");
  // Without a notice the member is missing altogether, not empty.
  auto plain = Do("GET", "/api/plugins");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_FALSE(plain.Data().as_object().contains("notice"));
  center_->notice = "插件 registry 已损坏";
  auto noted = Do("GET", "/api/plugins");
  ASSERT_EQ(noted.status, 200) << noted.body;
  EXPECT_EQ(noted.Data().at("notice").as_string(), "插件 registry 已损坏");
}

TEST_F(PluginRoutesTest, CatalogueScopeAndStatus) {
  auto all = Do("GET", "/api/plugins/catalog?scope=creation");
  ASSERT_EQ(all.status, 200) << all.body;
  // The package's one provider is listed for "creation". The next request leaves the scope out,
  // falls back to the default and finds none; asking for "video" on top of "creation" filters it
  // away too.
  ASSERT_EQ(all.Data().at("providers").as_array().size(), 1u);
  EXPECT_EQ(all.Data().at("providers").as_array()[0].at("id"), "proto-f");
  EXPECT_TRUE(Do("GET", "/api/plugins/catalog").Data().at("providers").as_array().empty());
  EXPECT_TRUE(Do("GET", "/api/plugins/catalog?scope=creation&capability=video")
                  .Data()
                  .at("providers")
                  .as_array()
                  .empty());
  // The first 20 characters hold the status and the code, "400 " and "invalid_argument"; the rest
  // is wording this test leaves open.
  EXPECT_EQ(Do("POST", "/api/plugins/pkg-f/load-error", "").Outcome().substr(0, 20),
            "400 invalid_argument");
}

TEST_F(PluginRoutesTest, TheWorkspaceSwitchIsForAdministrators) {
  // No role has been set yet, and the router's user counts as an administrator until SetRole
  // changes it.
  auto off = Do("POST", "/api/plugins/pkg-f/disable");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.Data().at("state").at("platformAvailable"), false);
  EXPECT_TRUE(off.Data().at("state").as_object().contains("enabledUserCount"));
  // Read back through another route, so the switch is seen to be stored and not just echoed.
  auto states = Do("GET", "/api/plugins/status");
  ASSERT_EQ(states.status, 200) << states.body;
  EXPECT_EQ(states.Data().at("states").at("pkg-f").at("platformAvailable"), false);
  auto on = Do("POST", "/api/plugins/pkg-f/enable");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.Data().at("state").at("platformAvailable"), true);
  routes_->scope.SetRole("user");
  // The centre switch is still on here, so the words are those of RequireAdmin and not of the
  // closed centre.
  EXPECT_EQ(Do("POST", "/api/plugins/pkg-f/disable").Outcome(), "403 forbidden 需要管理员权限");
  EXPECT_EQ(Do("DELETE", "/api/plugins/pkg-f").Outcome(), "403 forbidden 需要管理员权限");
  // The refused disable must have changed nothing.
  EXPECT_EQ(
      Do("GET", "/api/plugins/status").Data().at("states").at("pkg-f").at("platformAvailable"),
      true);
}

TEST_F(PluginRoutesTest, ConnectorRoutesAnswerAlikeUnderTheirThreePrefixes) {
  const char* prefixes[] = {"zolvex-plugin-eagle-asset-connector", "eagle",
                            "eagle-asset-connector"};
  // A set keeps equal bodies once, so a size of 1 means that all three prefixes gave the same
  // refusal.
  std::set<std::string> refusals;
  for (const char* p : prefixes) {
    refusals.insert(Do("GET", std::string("/api/plugins/") + p + "/items").body);
  }
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_NE(Do("GET", "/api/plugins/eagle/items").status, 200);
  // Refused requests must stop at the gate and never reach Eagle.
  EXPECT_EQ(eagle_.server.RequestCount(), 0u);

  // Only one of the two ids is granted, and that opens all three prefixes.
  center_->Grant("eagle-asset-connector");
  eagle_.SetItems(bj::array{bj::object{{"id", "item-1"}, {"name", "cat"}, {"ext", "png"}}});
  for (const char* p : prefixes) {
    auto reply = Do(
        "GET", std::string("/api/plugins/") + p + "/items?limit=20&offset=4&keyword=k&folderId=F1");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.Data().at("items").as_array().at(0).at("id"), "item-1");
  }
  (void)Do("GET", "/api/plugins/eagle/items?limit=abc");
  (void)Do("GET", "/api/plugins/eagle/items?limit=500&offset=-4");
  // Three equal requests come from the prefixes. "limit=abc" reaches the client as 0 and is sent
  // as 60; 500 and -4 are replaced by 60 and 0 as well.
  std::vector<std::string> want(3, "/api/item/list?folders=F1&keyword=k&limit=20&offset=4");
  want.push_back("/api/item/list?limit=60&offset=0");
  want.push_back("/api/item/list?limit=60&offset=0");
  EXPECT_EQ(EagleTargets(), want);
  // Comes after the comparison above, since these calls add targets of their own.
  for (const char* p : prefixes) {
    auto library = Do("GET", std::string("/api/plugins/") + p + "/library");
    ASSERT_EQ(library.status, 200) << library.body;
    EXPECT_EQ(library.Data().at("library"),
              bj::parse(R"({"applicationVersion":"4.0.0","libraryName":"Test","folders":[]})"));
  }
  // An opened but unfinished object is a bad body, even though the connector is usable.
  EXPECT_EQ(Do("POST", "/api/plugins/eagle/folders", "{").Outcome().substr(0, 20),
            "400 invalid_argument");
}

TEST_F(PluginRoutesTest, EagleItemsAreAddedFromThePagesJsonOnly) {
  center_->Grant("eagle-asset-connector");
  // "tags" is a string where a list is expected. The request is refused while it is being read, so
  // the fake server has seen nothing yet.
  auto bad = Do("POST", "/api/plugins/eagle/items",
                R"({"url":"data:image/png,AA","name":"n","tags":"pet"})");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(eagle_.server.RequestCount(), 0u);
  auto added = Do("POST", "/api/plugins/eagle/items",
                  R"({"url":"data:image/png,AA","name":"n","tags":["pet"]})");
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.Data().at("item"), bj::parse(R"({"id":"NEW1"})"));
  // Leaves "parentId" out, which is allowed.
  auto folder = Do("POST", "/api/plugins/eagle/folders", R"({"name":"Cats"})");
  ASSERT_EQ(folder.status, 200) << folder.body;
  EXPECT_EQ(folder.Data().at("created"), true);
  // Exactly two targets: the refused item left no trace at Eagle.
  EXPECT_EQ(EagleTargets(),
            (std::vector<std::string>{"/api/item/addFromURL", "/api/folder/create"}));
}

TEST_F(PluginRoutesTest, EagleRoutesWithoutTheConnectorSaySo) {
  const char* routes[][2] = {
      {"GET", "/api/plugins/eagle/library"},
      {"GET", "/api/plugins/eagle/items"},
      {"GET", "/api/plugins/eagle-asset-connector/items/i1/file"},
      {"GET", "/api/plugins/zolvex-plugin-eagle-asset-connector/items/i1/thumbnail"},
      {"POST", "/api/plugins/eagle/items"},
      {"POST", "/api/plugins/eagle/folders"},
  };
  // Neither id of the connector plug-in is installed.
  for (const auto& [method, target] : routes) {
    SCOPED_TRACE(std::string(method) + " " + target);
    // The body "{}" is sent with GET too, where it is ignored; here the gate answers before any
    // body is read.
    EXPECT_EQ(Do(method, target, "{}").Outcome(),
              "404 plugin_not_found 未安装 Eagle 素材库连接插件，请先在插件中心安装");
  }
  EXPECT_EQ(eagle_.server.RequestCount(), 0u);

  // With the plug-in usable but no Eagle client wired, every route says the
  // connection is not available.
  center_->Grant("eagle-asset-connector");
  // The last argument is left out, so the client is null while the granted centre stays the same.
  test::ExtensionRouter bare(DataDir().string());
  RegisterPluginRoutes(*bare.api, &bare.services, &*center_);
  for (const auto& [method, target] : routes) {
    SCOPED_TRACE(std::string(method) + " " + target);
    // "{}" is a valid object, so the POST routes get past reading the body and on to the missing
    // client, instead of stopping at a 400.
    EXPECT_EQ(Call(bare.router, method, target, "{}").status, 503);
  }
}

TEST_F(PluginRoutesTest, AnEagleFileNameCannotSplitTheHeader) {
  // Grants the other id than the tests above, and still uses the "eagle" prefix.
  center_->Grant("zolvex-plugin-eagle-asset-connector");
  // The line break would begin a header of its own if the name were copied into the answer as it
  // is.
  AddEagleItem("I1", "cat\nSet-Cookie: stolen=1", "PNGDATA");
  auto reply = Do("GET", "/api/plugins/eagle/items/I1/file");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "PNGDATA");
  EXPECT_EQ(reply.headers.Get("Set-Cookie"), "");
  EXPECT_EQ(reply.headers.Get("Content-Type"), "image/png");
  // The line break is dropped and the rest stays inside the quoted name. The second form
  // percent-encodes it: space is %20, the colon %3A and the equals sign %3D.
  EXPECT_EQ(reply.headers.Get("Content-Disposition"),
            "attachment; filename=\"catSet-Cookie: stolen=1.png\"; "
            "filename*=UTF-8''catSet-Cookie%3A%20stolen%3D1.png");
  EXPECT_EQ(reply.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.headers.Get("Cache-Control"), "private, no-store");

  auto thumbnail = Do("GET", "/api/plugins/eagle/items/I1/thumbnail");
  ASSERT_EQ(thumbnail.status, 200) << thumbnail.body;
  EXPECT_EQ(thumbnail.body, "THUMB");
  EXPECT_EQ(thumbnail.headers.Get("Cache-Control"), "private, max-age=60");
}

TEST_F(PluginRoutesTest, UploadsInstallUnderTheCapOnly) {
  const size_t before = rt_->List().size();
  std::string package = plugins::PackageOf("up-one", "proto-up");
  Multipart form;
  form.File("file", "pack.zip", package);
  auto made = Do("POST", "/api/plugins", form.Done(), form.Headers());
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.Data().at("plugin").at("manifest").at("id"), "up-one");
  EXPECT_EQ(rt_->List().size(), before + 1);

  // A bare body carries no file name, which is why the second entry in Installs() is empty.
  auto raw = Do("POST", "/api/plugins", plugins::PackageOf("up-two", "proto-two"),
                {{"Content-Type", "application/octet-stream"}});
  ASSERT_EQ(raw.status, 200) << raw.body;
  EXPECT_EQ(center_->Installs(), (std::vector<std::string>{"pack.zip", ""}));

  std::string big =
      "--" + form.boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.zip\"\r\n\r\n";
  // Subtracts the part header already in the string, so header and filler come to 50331658 bytes,
  // 10 above the limit, before the closing boundary is added.
  big.append(50331648 + 10 - big.size(), 'z');
  big += "\r\n--" + form.boundary + "--\r\n";
  // Over the cap is too large, in the user's words.
  EXPECT_EQ(Do("POST", "/api/plugins", std::move(big), form.Headers()).Outcome(),
            "413 invalid_argument 请求内容超过大小上限");
  // One byte too many is enough. The handler passes 400 as the status, yet 413 arrives, so the
  // read error's own status wins.
  EXPECT_EQ(Do("POST", "/api/plugins", std::string(50331648 + 1, 'z')).Outcome(),
            "413 invalid_argument 请求内容超过大小上限");
  // Two installs in all: the oversized uploads were stopped before the port was asked.
  EXPECT_EQ(rt_->List().size(), before + 2);
  EXPECT_EQ(center_->Installs().size(), 2u);

  routes_->scope.SetRole("user");
  // A good package, so the role alone is the reason for the refusal.
  EXPECT_EQ(Do("POST", "/api/plugins", package).Outcome(), "403 forbidden 需要管理员权限");
}

TEST_F(PluginRoutesTest, UploadRefusalsSayWhyAndInstallNothing) {
  // Compared again after the loop, to show that none of the refused packages left anything
  // installed.
  const size_t before = rt_->List().size();
  const std::string manifest = plugins::ManifestDoc("up-bad", "proto-bad");
  struct Case {
    const char* name;
    std::string package;
    std::string want;
  } cases[] = {
      {"empty body", "", "400 plugin_package_invalid 插件包的大小必须在 1 字节到 48 MiB 之间"},
      {"reserved id", plugins::PackageOf("editor-shell", "proto-e"),
       "409 plugin_id_reserved 插件 ID \"editor-shell\" 由官方应用保留"},
      {"parent entry", plugins::ZipOf({{"manifest.json", manifest}, {"../evil.js", "x"}}),
       "400 plugin_package_invalid 插件包中的文件路径无效：\"../evil.js\""},
      {"absolute entry", plugins::ZipOf({{"manifest.json", manifest}, {"/tmp/evil.js", "x"}}),
       "400 plugin_package_invalid 插件包中的文件路径无效：\"/tmp/evil.js\""},
      {"linked entry",
       plugins::ZipOf({{"manifest.json", manifest}}, {{"ui/leak.js", "/etc/passwd"}}),
       "400 plugin_package_invalid 插件包不能包含链接：\"ui/leak.js\""},
      {"not an archive", "plain text, not a package",
       "400 plugin_package_invalid 无法读取插件包：它不是有效的 ZIP 压缩包"},
      {"no manifest", plugins::ZipOf({{"ui/main.js", "x"}}),
       "400 plugin_package_invalid 插件包缺少 manifest.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each package is sent bare and as a form; the name "up.zip" keeps the form on the same
    // install path, so both must give the same refusal.
    for (bool as_form : {false, true}) {
      test::Reply reply;
      if (as_form) {
        Multipart form;
        form.File("file", "up.zip", c.package);
        reply = Do("POST", "/api/plugins", form.Done(), form.Headers());
      } else {
        reply =
            Do("POST", "/api/plugins", c.package, {{"Content-Type", "application/octet-stream"}});
      }
      EXPECT_TRUE(reply.Outcome().starts_with(c.want)) << reply.Outcome();
      // The answer repeats the HTTP status inside its JSON as "code"; the two must agree.
      EXPECT_EQ(reply.json.at("code").as_int64(), reply.status);
    }
  }
  EXPECT_EQ(rt_->List().size(), before);
}

TEST_F(PluginRoutesTest, APluginThatIsNotInstalledIsNotFoundOnEveryRoute) {
  struct Case {
    const char* method;
    const char* path;
  } cases[] = {
      {"DELETE", "/api/plugins/ghost"},
      {"POST", "/api/plugins/ghost/enable"},
      {"POST", "/api/plugins/ghost/disable"},
      {"POST", "/api/plugins/ghost/load-error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // The load-error route reads its body before it looks for the plug-in, so without a valid
    // object it would answer 400 instead of 404. Enable and disable do not read theirs.
    const std::string body = std::string_view(c.method) == "POST" ? R"({"error":"x"})" : "";
    EXPECT_EQ(Do(c.method, c.path, body).Outcome(), "404 plugin_not_found 插件 \"ghost\" 不存在");
  }
}

TEST_F(PluginRoutesTest, AZipWithItsPageScriptInstalls) {
  // The manifest names "ui/main.js" as its client script, and the archive has to contain that
  // file.
  const std::string manifest =
      plugins::ManifestDoc("up-ui", "proto-ui", "1.0.0", R"("client":"ui/main.js")");
  const std::string package =
      plugins::ZipOf({{"manifest.json", manifest}, {"ui/main.js", "export default 1;\n"}});
  Multipart form;
  form.File("file", "ui.zip", package);
  auto made = Do("POST", "/api/plugins", form.Done(), form.Headers());
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.Data().at("plugin").at("manifest").at("id"), "up-ui");
  auto kept = Do("GET", "/api/plugins/up-ui/package");
  ASSERT_EQ(kept.status, 200) << kept.body;
  // The download gives back the uploaded archive byte for byte, not one packed anew from the
  // installed files.
  EXPECT_EQ(kept.body, package);
}

TEST_F(PluginRoutesTest, AnArchiveNameGoesToTheNpmArchiveInstall) {
  Multipart form;
  // The upper-case ending checks that the name is compared without regard to case. The content is
  // no archive, but the registry is refused before that matters.
  form.Field("registry", "https://registry.example.invalid").File("file", "theme.TGZ", "not gzip");
  auto reply = Do("POST", "/api/plugins", form.Done(), form.Headers());
  // The form's registry reached the archive install, which refuses it.
  EXPECT_EQ(reply.Outcome(),
            "400 plugin_registry_unsupported 只支持 npmmirror 与 npmjs 两个下载源");
  // The plug-in package install was never asked.
  EXPECT_TRUE(center_->Installs().empty());
}

TEST_F(PluginRoutesTest, LocalSourcesInstallOnlyForTheOwner) {
  const fs::path local = dir_.path() / "local-pkg";
  plugins::WritePackageFolder(local, "local-pkg", "proto-local");
  const std::string body = bj::serialize(bj::object{{"source", local.string()}});
  // Without the token the path is answered as an invalid source, not as a missing permission.
  EXPECT_EQ(Do("POST", "/api/plugins/install", body).Outcome(),
            "400 plugin_source_invalid 无效的插件来源 \"" + local.string() + "\"");
  auto token = EnsureOwnerTokenForTest();
  ASSERT_FALSE(token.empty());
  // Same body, same user; the header alone makes the difference. One more character at the end of
  // the token, as in the last request, takes the permission away again.
  auto owned = Do("POST", "/api/plugins/install", body, {{"X-Zolvex-Owner", token}});
  ASSERT_EQ(owned.status, 200) << owned.body;
  EXPECT_EQ(owned.Data().at("plugin").at("manifest").at("id"), "local-pkg");
  EXPECT_EQ(Do("POST", "/api/plugins/install", body, {{"X-Zolvex-Owner", token + "0"}}).status,
            400);
}

TEST_F(PluginRoutesTest, PackageDownloadsNeedAVisiblePlugin) {
  Multipart form;
  // The name holds spaces and a character outside ASCII, to check both forms of the file name in
  // the download.
  form.File("file", "my best 包.zip", plugins::PackageOf("up-dl", "proto-dl"));
  ASSERT_EQ(Do("POST", "/api/plugins", form.Done(), form.Headers()).status, 200);
  auto got = Do("GET", "/api/plugins/up-dl/package");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.headers.Get("Content-Type"), "application/zip");
  EXPECT_EQ(got.headers.Get("Cache-Control"), "private, no-store");
  // The plain form replaces the character with "_"; the encoded one carries its three UTF-8 bytes,
  // E5 8C 85.
  EXPECT_EQ(got.headers.Get("Content-Disposition"),
            "attachment; filename=\"my best _.zip\"; filename*=UTF-8''my%20best%20%E5%8C%85.zip");
  // Not a 404: a plug-in that does not exist is answered like one the user may not see.
  EXPECT_EQ(Do("GET", "/api/plugins/ghost/package").Outcome(), "403 forbidden 无权访问该插件包");
  auto gone = Do("DELETE", "/api/plugins/up-dl");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.Data(), (bj::object{{"deleted", true}}));
}

TEST_F(PluginRoutesTest, BodiesAndSeams) {
  // Install, update and activation each need a JSON object; nothing is changed when it is missing
  // or unreadable.
  EXPECT_EQ(Do("POST", "/api/plugins/install", "").Outcome().substr(0, 20), "400 invalid_argument");
  EXPECT_EQ(Do("POST", "/api/plugins/pkg-f/update", "").Outcome().substr(0, 20),
            "400 invalid_argument");
  EXPECT_EQ(Do("PUT", "/api/plugins/pkg-f/activation", "nope").Outcome().substr(0, 20),
            "400 invalid_argument");
  // TestCenter does not override the methods behind these routes, so the port's defaults answer.
  // The sync has no body and still gives 503 instead of 400, because its body is optional.
  for (std::pair<std::string, std::string> c :
       {std::pair<std::string, std::string>{"GET", "/api/plugins/partners"},
        {"POST", "/api/plugins/partners/sync"},
        {"GET", "/api/plugins/partners/zolvex-plugin-x/icon"},
        {"GET", "/api/plugins/market/search?q=x"},
        {"GET", "/api/plugins/market/readme?id=x"},
        {"GET", "/api/plugins/updates"}}) {
    SCOPED_TRACE(c.second);
    auto reply = Do(c.first, c.second);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.json.at("reason"), "not_available");
  }
}

TEST(PluginRoutesUnavailableTest, WithoutTheCentreEveryPathAnswers503) {
  test::ExtensionRouter routes("/tmp");
  // The services are there and only the centre is null, which is enough to replace the whole
  // prefix with the 503 answer.
  RegisterPluginRoutes(*routes.api, &routes.services, nullptr);
  // One path from each of the three groups, among them a file path that would otherwise need no
  // centre access.
  for (std::string target : {"/api/plugins", "/api/plugins/status", "/api/plugins/x/files/a.js"}) {
    EXPECT_EQ(Call(routes.router, "GET", target).status, 503) << target;
  }
}

}  // namespace
}  // namespace zolvex::handler
