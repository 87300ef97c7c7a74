/*
 * Drives the plug-in service over a runtime opened by the test and reads the outcome back from the
 * returned value, the runtime's list and the rows in the fixture's store. The usual path is to
 * open the runtime, install or seed a plug-in, wrap the runtime in a service and then switch,
 * list, upload or look something up. The service shares the store and the clock with the fixture,
 * so a test can check what was written without asking the service itself. Refusals are checked by
 * their text and by the kind of error found inside them, which keeps access errors,
 * status-carrying errors and plain ones distinguishable.
 */
#include "providers/plugins/service.h"

#include <gtest/gtest.h>

#include "base/kernel/app_error.h"
#include "providers/plugins/plugins_test_support.h"
#include "providers/protocol/registry.h"

namespace zolvex::plugins {
namespace {

model::User UserOf(std::string id, std::string role = "user") {
  model::User u;
  u.id = std::move(id);
  u.role = std::move(role);
  return u;
}

// Reduces results of different value types to one optional error, so that a single table can hold
// them all. Success becomes nullopt, which means a call that was meant to be refused but worked
// shows up as an empty `got`.
template <class T>
std::optional<Error> ErrOf(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

class PluginServiceTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // RequireForUser takes the id as plain text, so this value has to stay equal to the "u1"
    // literals in the tests below.
    user_.id = "u1";
    user_.role = "user";
  }
  // The service receives a bare pointer and the test keeps the runtime. Declare the runtime before
  // the service, so that the service is destroyed first.
  Service Over(PluginRuntime* rt) { return Service(rt, store_, clock_); }
  model::User user_;
};

TEST_F(PluginServiceTest, NothingInstalledHoldsTheTwoOfficialApplications) {
  auto rt = Open();
  Service svc = Over(rt.get());
  auto states = svc.StatesForUser(&user_);
  ASSERT_TRUE(states) << states.error().Text();
  // An assertion rather than an expectation, because the at() calls below throw on a missing id.
  ASSERT_EQ(states->size(), 2u);
  for (const char* id : {"portrait-clearance", "editor-shell"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(states->contains(id));
    const StateView& s = states->at(id);
    EXPECT_TRUE(s.platform_available);
    EXPECT_FALSE(s.user_enabled);
    EXPECT_FALSE(s.effective_enabled);
    EXPECT_TRUE(s.can_toggle);
    EXPECT_FALSE(s.can_configure);
    EXPECT_EQ(s.blocked_reason, "");
  }
  // Compared as text, so member names and their order are fixed too. The empty blocked reason has
  // no member at all in the JSON.
  EXPECT_EQ(StateViewToJson(states->at("editor-shell")),
            R"({"pluginId":"editor-shell","platformAvailable":true,"userEnabled":false,)"
            R"("userConfigured":false,"effectiveEnabled":false,"canToggle":true,)"
            R"("canConfigure":false})");
}

TEST_F(PluginServiceTest, UserSwitchOfASystemPluginIsRefusedAsAnAccessError) {
  auto rt = Open();
  ASSERT_TRUE(rt->Install(PackageOf("sys-one", "sys-proto"), "sys.zip"));
  Service svc = Over(rt.get());
  model::User admin = UserOf("a1", "admin");
  // The administrator is refused as well: the per-user switch of a system plug-in is closed
  // whatever the role, and only the platform switch moves it.
  for (const model::User* u : {&user_, &admin}) {
    auto r = svc.SetUserEnabled(u, "sys-one", true);
    ASSERT_FALSE(r);
    const AccessError* access = FindAccessError(r.error());
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(access->message, "系统插件只能由管理员统一管理");
  }
  auto states = svc.StatesForUser(&user_);
  ASSERT_TRUE(states);
  // The user never switched this plug-in on, yet it is effective. A system plug-in follows the
  // platform, unlike the official applications, which start switched off for the user.
  EXPECT_TRUE(states->at("sys-one").effective_enabled);
  EXPECT_FALSE(states->at("sys-one").can_toggle);
  // This listing text and the refusal text above are two different strings: the refusal has an
  // extra "只能". Changing one does not change the other.
  EXPECT_EQ(states->at("sys-one").blocked_reason, "系统插件由管理员统一管理");
}

TEST_F(PluginServiceTest, PlatformSwitchOffBlocksAndSwitchesTheManifestInOneCommit) {
  auto rt = Open();
  ASSERT_TRUE(rt->Install(PackageOf("sys-one", "sys-proto"), "sys.zip"));
  Service svc = Over(rt.get());
  model::User admin = UserOf("a1", "admin");
  // The answer is a pair: the administrator's state first, the plug-in's view second. The checks
  // after it follow the same switch into the runtime's list and into the stored row.
  auto set = svc.SetPlatformAvailability(&admin, "sys-one", false);
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_FALSE(set->first.state.platform_available);
  EXPECT_EQ(set->first.state.blocked_reason, "管理员已停用该插件");
  EXPECT_EQ(set->second.activation_scope, "system");
  EXPECT_EQ(rt->List().at(0).status, "disabled");
  auto row = store_->PluginPlatformState("sys-one");
  // Two layers: the outer test says the read worked, the inner one that a row exists.
  // Dereferencing further needs both.
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE((*row)->available);
  EXPECT_EQ((*row)->updated_by, "a1");
  EXPECT_EQ((*row)->updated_at, clock_.Now());

  // The gate used before a plug-in runs for a user must give the same reason as the listing's
  // blocked_reason, and as an access error.
  auto need = svc.RequireForUser("u1", "sys-one");
  ASSERT_FALSE(need);
  ASSERT_NE(FindAccessError(need.error()), nullptr);
  EXPECT_EQ(need.error().Text(), "管理员已停用该插件");
}

TEST_F(PluginServiceTest, UserSwitchOfAnOfficialApplicationFollowsTheUsersRow) {
  auto rt = Open();
  Service svc = Over(rt.get());
  auto on = svc.SetUserEnabled(&user_, "editor-shell", true);
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_TRUE(on->user_enabled);
  EXPECT_TRUE(on->user_configured);
  EXPECT_TRUE(on->effective_enabled);
  EXPECT_TRUE(svc.RequireForUser("u1", "editor-shell"));
  // User u2 has no row of their own, so u1's switch must not carry over.
  EXPECT_FALSE(svc.RequireForUser("u2", "editor-shell"));

  auto admin_states = svc.AdminStates(&user_);
  ASSERT_TRUE(admin_states);
  // The count comes from u1's single row. An application nobody switched on is still listed, with
  // 0 instead of being left out.
  EXPECT_EQ(admin_states->at("editor-shell").enabled_user_count, 1);
  EXPECT_EQ(admin_states->at("portrait-clearance").enabled_user_count, 0);

  // The administrator switches it off on the platform: blocked, even though
  // the user's own switch is on, and the registry content stays.
  const std::string before = StoredRegistry();
  model::User admin = UserOf("a1", "admin");
  ASSERT_TRUE(svc.SetPlatformAvailability(&admin, "editor-shell", false));
  EXPECT_EQ(StoredRegistry(), before);
  auto states = svc.StatesForUser(&user_);
  ASSERT_TRUE(states);
  const StateView& s = states->at("editor-shell");
  EXPECT_TRUE(s.user_enabled);
  EXPECT_FALSE(s.effective_enabled);
  EXPECT_FALSE(s.can_toggle);
  EXPECT_EQ(s.blocked_reason, "管理员已停用该插件");
  // Even switching off is refused while the platform blocks the application, so the user's row
  // keeps its value.
  auto again = svc.SetUserEnabled(&user_, "editor-shell", false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "管理员已停用该插件");
}

TEST_F(PluginServiceTest, RefusalsOfTheServiceTable) {
  auto rt = Open();
  Service svc = Over(rt.get());
  // Has neither runtime nor store, so the service's null handling is what answers: an error from
  // the calls that change something, an empty list from those that only read.
  Service bare(nullptr, nullptr, clock_);
  // An id of blanks counts as nobody logged in, just like a null user.
  model::User blank = UserOf("  ");
  // The calls run while the array is being filled, before the loop starts. The trace in the loop
  // therefore labels the checks, not the calls. In the "no store" case the runtime is missing as
  // well, and the answer names the store, so that check comes first.
  struct Case {
    const char* name;
    std::optional<Error> got;
    const char* want;
    bool access;
  } cases[] = {
      {"no user", ErrOf(svc.SetUserEnabled(nullptr, "editor-shell", true)), "请先登录", true},
      {"blank user", ErrOf(svc.SetPlatformAvailability(&blank, "editor-shell", true)), "请先登录",
       true},
      {"unknown id", ErrOf(svc.SetUserEnabled(&user_, "nope", true)), "插件 \"nope\" 不存在",
       false},
      {"no runtime", ErrOf(bare.Install("x", "x.zip")), "插件运行时未初始化", false},
      {"no store", ErrOf(bare.SetUserEnabled(&user_, "editor-shell", true)), "插件状态存储未初始化",
       false},
      {"reserved upload", ErrOf(svc.InstallUploaded("a1", PackageOf("editor-shell", "p"), "e.zip")),
       "插件 ID \"editor-shell\" 由官方应用保留", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.got);
    EXPECT_EQ(c.got->Text(), c.want);
    EXPECT_EQ(FindAccessError(*c.got) != nullptr, c.access);
  }
  EXPECT_TRUE(bare.List().empty());
  EXPECT_TRUE(bare.ProviderCatalog("creation", "", true).empty());
}

// What an upload is refused for is the package's fault or the uploader's:
// each answers its status and reason, never a server failure.
TEST_F(PluginServiceTest, UploadRefusalsCarryTheirStatusAndReason) {
  auto rt = Open();
  Service svc = Over(rt.get());
  // A valid manifest by itself, so the three path cases below can only be refused for their second
  // entry. For example "ui/../../evil.js" climbs out of "ui" and then one level above the package
  // root.
  const std::string manifest = ManifestDoc("up-bad", "up-bad-proto");
  struct Case {
    const char* name;
    std::string package;
    // Matched as a prefix of "status reason message". Cases that stop after the reason leave the
    // wording of the message open.
    std::string want;
  } cases[] = {
      {"empty body", "", "400 plugin_package_invalid 插件包的大小必须在 1 字节到 48 MiB 之间"},
      {"not a zip", "not a zip",
       "400 plugin_package_invalid 无法读取插件包：它不是有效的 ZIP 压缩包"},
      {"reserved id", PackageOf("editor-shell", "p"),
       "409 plugin_id_reserved 插件 ID \"editor-shell\" 由官方应用保留"},
      {"parent entry", ZipOf({{"manifest.json", manifest}, {"../evil.js", "x"}}),
       "400 plugin_package_invalid"},
      {"nested parent entry", ZipOf({{"manifest.json", manifest}, {"ui/../../evil.js", "x"}}),
       "400 plugin_package_invalid"},
      {"absolute entry", ZipOf({{"manifest.json", manifest}, {"/etc/evil.js", "x"}}),
       "400 plugin_package_invalid"},
      {"no manifest", ZipOf({{"readme.txt", "x"}}),
       "400 plugin_package_invalid 插件包缺少 manifest.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = svc.InstallUploaded("a1", c.package, "up.zip");
    ASSERT_FALSE(refused);
    const AppError* app = FindAppError(refused.error());
    ASSERT_NE(app, nullptr) << refused.error().Text();
    const std::string got = std::to_string(app->status) + " " + app->reason + " " + app->message;
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    EXPECT_EQ(app->code, app->status);
  }
  // None of the refusals may leave a half-installed plug-in behind, the ones with a valid manifest
  // included.
  EXPECT_TRUE(rt->List().empty());
}

TEST_F(PluginServiceTest, AnUnknownPluginIsNotFound) {
  auto rt = Open();
  Service svc = Over(rt.get());
  // Two routes to the same answer: the gate before use and the user's switch. Both have to carry
  // the 404 and still match the not-found sentinel through Is().
  for (auto got : {ErrOf(svc.RequireForUser("u1", "eagle-asset-connector")),
                   ErrOf(svc.SetUserEnabled(&user_, "nope", true))}) {
    ASSERT_TRUE(got);
    const AppError* app = FindAppError(*got);
    ASSERT_NE(app, nullptr) << got->Text();
    EXPECT_EQ(app->status, 404);
    EXPECT_EQ(app->reason, "plugin_not_found");
    EXPECT_EQ(app->message, got->Text());
    EXPECT_TRUE(got->Is(kErrPluginNotFound));
  }
}

// A package with files besides its manifest (the page's script) installs
// through the upload as it does from a package archive.
TEST_F(PluginServiceTest, AnUploadWithMoreFilesThanItsManifestInstalls) {
  auto rt = Open();
  Service svc = Over(rt.get());
  const std::string manifest =
      ManifestDoc("up-ui", "up-ui-proto", "1.0.0", R"("client":"ui/main.js")");
  const std::string package =
      ZipOf({{"manifest.json", manifest}, {"ui/main.js", "export default 1;\n"}});
  auto v = svc.InstallUploaded("a1", package, "ui.zip");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->manifest.id, "up-ui");
  ASSERT_EQ(rt->List().size(), 1u);
  // The package kept is the one uploaded, script included.
  auto kept = svc.Package("up-ui");
  ASSERT_TRUE(kept) << kept.error().Text();
  // The comparison is byte for byte, so the archive must be kept as received and not packed again
  // from its parsed files.
  EXPECT_EQ(kept->data, package);
}

TEST_F(PluginServiceTest, UploadStoresPlatformRowFromTheMaterialisedStatus) {
  auto rt = Open();
  Service svc = Over(rt.get());
  auto v = svc.InstallUploaded("a1", PackageOf("up-one", "up-proto"), "up.zip");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->management.origin, "uploaded");
  auto row = store_->PluginPlatformState("up-one");
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->available);
  EXPECT_EQ((*row)->updated_by, "a1");

  // A refused commit leaves neither the plug-in nor a platform row.
  store_->refuse_commits = true;
  // The store refuses the commit here, and the error has to be wrapped with what was being saved.
  auto refused = svc.InstallUploaded("a1", PackageOf("up-two", "up-proto2"), "up2.zip");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("保存插件平台状态："));
  store_->refuse_commits = false;
  auto row2 = store_->PluginPlatformState("up-two");
  // The read itself must succeed and find nothing; a failed read would also look like "no row" if
  // only the inner value were checked.
  ASSERT_TRUE(row2);
  EXPECT_FALSE(*row2);
  EXPECT_EQ(rt->List().size(), 1u);
}

TEST_F(PluginServiceTest, AdminRoleIsExactForTheListingAUserSees) {
  auto rt = Open();
  ASSERT_TRUE(rt->Install(PackageOf("sys-one", "sys-proto"), "sys.zip"));
  Service svc = Over(rt.get());
  model::User admin = UserOf("a1", "admin");
  model::User capital = UserOf("a2", "Admin");
  // With the flag false the role decides: "admin" sees the one plug-in, while "Admin" and "user"
  // see nothing. With the flag true an ordinary user gets it as well.
  EXPECT_EQ(svc.ForUser(&admin, false).size(), 1u);
  EXPECT_TRUE(svc.ForUser(&capital, false).empty());
  EXPECT_TRUE(svc.ForUser(&user_, false).empty());
  EXPECT_EQ(svc.ForUser(&user_, true).size(), 1u);
}

// Both providers have a scope of their own, and all four workflows aim at the second one. "cased"
// misses it by a capital letter and "blank" has no capability, so only "storyboard" and "still"
// can ever be listed.
constexpr std::string_view kCatalogManifest = R"({"apiVersion":"zolvex.plugin/v3",
  "id":"cat-one","name":"Cat","version":"2.0.0","author":"Acme",
  "contributes":{
    "providers":[
      {"id":"first","label":"First","capabilities":["image"],"scopes":["creation"],
       "create":{"method":"post","path":"/v1/x"}},
      {"id":"second","label":"Second","legacyAliases":["old-second"],
       "capabilities":["image","video"],"scopes":["user.custom-channel"],
       "create":{"method":"post","path":"/api/{{model}}/jobs"},
       "poll":{"method":"get","path":"/api/jobs/{{taskId}}"}}],
    "workflows":[
      {"id":"storyboard","label":"S","providerId":"second","capability":"video"},
      {"id":"still","label":"I","providerId":"second","capability":"image"},
      {"id":"cased","label":"C","providerId":"Second","capability":"video"},
      {"id":"blank","label":"B","providerId":"second","capability":""}]}})";

TEST_F(PluginServiceTest, ProviderCatalogFiltersByScopeAndCapability) {
  auto rt = Open();
  auto installed = rt->Install(ZipOf({{"manifest.json", std::string(kCatalogManifest)}}), "c.zip");
  ASSERT_TRUE(installed) << installed.error().Text();
  Service svc = Over(rt.get());
  // The blanks around the scope are trimmed before matching. Of the four workflows two remain.
  auto items = svc.ProviderCatalog(" user.custom-channel ", "", false);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, "second");
  EXPECT_EQ(items[0].vendor, "Acme");
  EXPECT_EQ(items[0].version, "2.0.0");
  ASSERT_EQ(items[0].workflows.size(), 2u);
  EXPECT_EQ(items[0].workflows[0].id, "storyboard");
  EXPECT_EQ(items[0].workflows[1].id, "still");

  // The capability narrows the workflows inside a matching provider too: two become one. A
  // capability the provider lacks removes the provider itself.
  auto video = svc.ProviderCatalog("user.custom-channel", "video", false);
  ASSERT_EQ(video.size(), 1u);
  ASSERT_EQ(video[0].workflows.size(), 1u);
  EXPECT_EQ(video[0].workflows[0].id, "storyboard");
  EXPECT_TRUE(svc.ProviderCatalog("user.custom-channel", "audio", false).empty());
  // An empty scope matches nothing and is not a wildcard, even when disabled plug-ins are asked
  // for.
  EXPECT_TRUE(svc.ProviderCatalog("", "", true).empty());
  EXPECT_EQ(ProviderCatalogToJson({}), "[]");

  // Disabled: only with include-all, and then marked so.
  ASSERT_TRUE(rt->SetEnabled("cat-one", false));
  EXPECT_TRUE(svc.ProviderCatalog("user.custom-channel", "", false).empty());
  auto all = svc.ProviderCatalog("user.custom-channel", "", true);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_FALSE(all[0].enabled);
}

TEST_F(PluginServiceTest, AModuleProviderShowsTheRegistryMetadata) {
  RegistryRecord pkg = RecordOf(
      "mod-one",
      R"({"apiVersion":"zolvex.plugin/v3","id":"mod-one","name":"M","version":"1.0.0",)"
      R"("contributes":{"providers":[{"id":"mod-proto","label":"M","capabilities":["image"],)"
      R"("scopes":["creation"],"module":"dist/provider.mjs",)"
      R"("create":{}}]}})",
      "package");
  pkg.package_dir = (dir_.path() / "plugins" / "mod-one").string();
  // The record must be in the store before Open(), because this plug-in reaches the runtime
  // through the stored registry and not through an install.
  Seed({pkg});
  auto rt = Open();
  Service svc = Over(rt.get());
  ASSERT_EQ(rt->List().size(), 1u);
  ASSERT_EQ(rt->List()[0].status, "enabled") << rt->List()[0].error;
  auto items = svc.ProviderCatalog("creation", "", true);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].module);
  auto adapter = rt->Registry()->Resolve("mod-proto");
  ASSERT_NE(adapter, nullptr);
  // The catalogue entry is compared with the adapter's own metadata, since the manifest's "create"
  // is empty for a module provider.
  EXPECT_EQ(items[0].create, adapter->Metadata().create);
  EXPECT_NE(ProviderCatalogToJson(items).find(R"("module":true)"), std::string::npos);
}

TEST_F(PluginServiceTest, OperationSummaries) {
  protocol::ManifestOperation create;
  create.method = "post";
  create.path = "/api/{{model}}/jobs/{{taskId}}";
  // The method goes to upper case, double braces become single ones and taskId is written task_id.
  EXPECT_EQ(OperationSummary(create), "POST /api/{model}/jobs/{task_id}");
}

TEST_F(PluginServiceTest, LookupWorkflowByAliasAndQualifiedId) {
  auto rt = Open();
  auto installed = rt->Install(ZipOf({{"manifest.json", std::string(kCatalogManifest)}}), "c.zip");
  ASSERT_TRUE(installed) << installed.error().Text();
  Service svc = Over(rt.get());
  // The provider is found through its legacy alias after trimming and ignoring case, and of
  // "pack::storyboard" only the part after "::" counts.
  auto found = svc.LookupWorkflow(" OLD-Second ", "video", "pack::storyboard");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "storyboard");
  // An empty capability finds nothing here, although in the catalogue it means no filter.
  EXPECT_FALSE(svc.LookupWorkflow("second", "", "storyboard"));
  // The alias lookup ignores case but a workflow's own providerId does not: "Second" is not
  // "second".
  EXPECT_FALSE(svc.LookupWorkflow("second", "video", "cased"));
  EXPECT_FALSE(svc.LookupWorkflow("second", "image", "storyboard"));
  ASSERT_TRUE(rt->SetEnabled("cat-one", false));
  EXPECT_FALSE(svc.LookupWorkflow("second", "video", "storyboard"));
}

}  // namespace
}  // namespace zolvex::plugins
