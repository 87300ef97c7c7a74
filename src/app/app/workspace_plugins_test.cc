#include "app/app/workspace_plugins.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "app/app/application.h"
#include "app/app/generation_road.h"
#include "app/app/service_test_support.h"
#include "base/kernel/app_error.h"
#include "base/kernel/files.h"
#include "base/kernel/time_text.h"
#include "providers/generation/registry.h"
#include "providers/plugins/plugin_files.h"
#include "providers/plugins/plugins_test_support.h"
#include "providers/plugins/service.h"
#include "providers/protocol/registry.h"

namespace zolvex::app {
namespace {

model::User UserOf(std::string id, std::string role) {
  model::User u;
  u.id = std::move(id);
  u.role = std::move(role);
  return u;
}

class PluginBridgesTest : public testsupport::AppServiceTest {};

TEST_F(PluginBridgesTest, UploadedPluginServesGenerationBesideTheOfficialProtocols) {
  auto svc = Make();
  ASSERT_NE(plugins().SharedRuntime(), nullptr);
  EXPECT_TRUE(plugins().Validate());
  model::User admin = UserOf("a1", "admin");
  auto v = plugins().InstallForAdmin(&admin, plugins::PackageOf("up-one", "up-proto"), "u.zip");
  ASSERT_TRUE(v) << v.error().Text();
  auto registry = svc->Generation().ProtocolRegistry();
  ASSERT_NE(registry, nullptr);
  EXPECT_NE(registry->Resolve("up-proto"), nullptr);
  // Every official protocol still resolves.
  if (auto official = generation::LoadOfficialFallbackRegistry()) {
    for (const auto& meta : official->List("", "", true)) {
      EXPECT_NE(registry->Resolve(meta.id), nullptr) << meta.id;
    }
  }
  EXPECT_EQ(plugins::Service(plugins().SharedRuntime().get(), nullptr, clock_).List().size(), 1u);
}

TEST_F(PluginBridgesTest, RefusalsReachTheRoutesAsForbidden) {
  auto svc = Make();
  WorkspacePlugins& local = plugins();
  model::User admin = UserOf("a1", "admin");
  model::User user = UserOf("u1", "user");
  ASSERT_TRUE(local.InstallForAdmin(&admin, plugins::PackageOf("sys-one", "sys-proto"), "s.zip"));

  auto not_admin = local.InstallForAdmin(&user, plugins::PackageOf("two", "two-proto"), "t.zip");
  ASSERT_FALSE(not_admin);
  const AppError* e = FindAppError(not_admin.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, 403);
  EXPECT_EQ(e->message, "需要管理员权限");

  auto toggle = local.SetUserEnabled(&user, "sys-one", false);
  ASSERT_FALSE(toggle);
  e = FindAppError(toggle.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, 403);
  EXPECT_EQ(e->code, 403);
  EXPECT_EQ(e->reason, "forbidden");
  EXPECT_EQ(e->message, "系统插件只能由管理员统一管理");

  // Wrapped in another error, still forbidden.
  Error wrapped = Error::Wrap("switch", plugins::NewAccessError("系统插件只能由管理员统一管理"));
  const Error mapped_error = MapPluginAccessError(wrapped);
  const AppError* mapped = FindAppError(mapped_error);
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(mapped->reason, "forbidden");
  EXPECT_EQ(mapped->message, "系统插件只能由管理员统一管理");
  Error plain = Error::New("other");
  EXPECT_TRUE(MapPluginAccessError(plain).SameAs(plain));

  // A shared workspace with the switch off: only the exact role "admin"
  // sees the system plug-in.
  const std::string now = FormatDbTime(clock_.Now());
  Exec(
      "INSERT INTO system_settings (key, value_json, updated_by, created_at, updated_at) "
      "VALUES ('feature_availability', '{\"systemPluginsVisibleToUsers\":false}', '', ?, ?)",
      {sqldb::Value(now), sqldb::Value(now)});
  {
    auto shared = Make([](ServiceOptions& o) { o.mode = "server"; });
    model::User capital = UserOf("a2", "Admin");
    auto feature = shared->Options().platform->FeatureEnabled("systemPluginsVisibleToUsers");
    ASSERT_TRUE(feature) << feature.error().Text();
    EXPECT_FALSE(*feature);
    auto seen = plugins().ForUser(&capital);
    ASSERT_TRUE(seen) << seen.error().Text();
    EXPECT_TRUE(seen->empty());
  }
  auto admin_seen = local.ForUser(&admin);
  ASSERT_TRUE(admin_seen);
  EXPECT_EQ(admin_seen->size(), 1u);

  auto off = local.SetPlatformAvailability(&admin, "sys-one", false);
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_EQ(off->state.blocked_reason, "管理员已停用该插件");
  auto need = local.RequireForUser("u1", "sys-one");
  ASSERT_FALSE(need);
  ASSERT_NE(FindAppError(need.error()), nullptr);
  EXPECT_EQ(FindAppError(need.error())->reason, "forbidden");
}

TEST_F(PluginBridgesTest, CataloguesLookUpWorkflowsOfEnabledPlugins) {
  auto svc = Make();
  model::User admin = UserOf("a1", "admin");
  const std::string manifest =
      R"({"apiVersion":"zolvex.plugin/v3","id":"wf-one","name":"W","version":"1.0.0",)"
      R"("contributes":{"providers":[{"id":"wf-proto","label":"P","capabilities":["video"],)"
      R"("scopes":["creation"],"create":{"method":"post","path":"/v1/x"}}],)"
      R"("workflows":[{"id":"storyboard","label":"S","providerId":"wf-proto",)"
      R"("capability":"video"}]}})";
  ASSERT_TRUE(
      plugins().InstallForAdmin(&admin, plugins::ZipOf({{"manifest.json", manifest}}), "w.zip"));
  auto lookup = PluginWorkflowLookup(plugins().SharedRuntime());
  ASSERT_TRUE(lookup);
  auto found = lookup("WF-Proto", "video", "pack::storyboard");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "storyboard");
  EXPECT_FALSE(lookup("wf-proto", "image", "storyboard"));
  EXPECT_FALSE(PluginWorkflowLookup(nullptr));
}

TEST_F(PluginBridgesTest, ADamagedSettingLeavesTheShippedPluginsAndTheOfficialProtocols) {
  Exec(
      "INSERT INTO system_settings (key, value_json, updated_by, created_at, updated_at) "
      "VALUES ('plugin_registry', 'not json', '', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  auto svc = Make();
  // The damaged setting is set aside: the workspace opens with the shipped
  // plug-ins alone and says why, rather than refusing to open.
  ASSERT_NE(plugins().SharedRuntime(), nullptr);
  EXPECT_TRUE(plugins().SharedRuntime()->shipped_only());
  EXPECT_TRUE(plugins().Validate());
  EXPECT_FALSE(plugins().RegistryNotice().empty());
  auto registry = svc->Generation().ProtocolRegistry();
  ASSERT_NE(registry, nullptr);
  if (auto official = generation::LoadOfficialFallbackRegistry()) {
    for (const auto& meta : official->List("", "", true)) {
      EXPECT_NE(registry->Resolve(meta.id), nullptr) << meta.id;
    }
  }
  // Nothing was written in place of the registry.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM system_settings WHERE key = 'plugin_registry'"), 0);
  model::User admin = UserOf("a1", "admin");
  auto install =
      plugins().InstallForAdmin(&admin, plugins::PackageOf("up-one", "up-proto"), "u.zip");
  ASSERT_FALSE(install);
  // Plug-ins are off until the setting is recovered, and a change says so.
  ASSERT_NE(FindAppError(install.error()), nullptr) << install.error().Text();
  EXPECT_EQ(FindAppError(install.error())->status, 503);
  EXPECT_TRUE(install.error().Is(plugins::kErrPluginRuntimeMissing));
}

// The error of a failed result, or none.
template <class R>
std::optional<Error> FailureOf(const R& r) {
  if (r) return std::nullopt;
  return r.error();
}

// The uploaded package files, each dated an hour before the clock's now so
// that a start's sweep would take any it finds unreferenced.
std::vector<std::string> AgedPackageFiles(const std::filesystem::path& dir, TimePoint now) {
  std::vector<std::string> names;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
      (now - std::chrono::hours(1)).time_since_epoch());
  struct timespec times[2] = {{secs.count(), 0}, {secs.count(), 0}};
  for (const auto& e : std::filesystem::directory_iterator(dir / "plugin-packages")) {
    if (!plugins::IsContentAddressedBlob(e.path().filename().string())) continue;
    names.push_back(e.path().filename().string());
    EXPECT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), times, 0), 0);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A damaged registry setting, then starts: every uploaded package stays,
// the page names the plug-ins that are off in the user's words, a change
// meanwhile is refused with the system's text, every damaged copy is kept,
// and the administrator's recovery brings the plug-ins back at the next
// start with their switches.
TEST_F(PluginBridgesTest, ADamagedSettingKeepsEveryUploadUntilTheRecoveryBringsThemBack) {
  model::User admin = UserOf("a1", "admin");
  model::User user = UserOf("u1", "user");
  // A plug-in the program carries, beside the two the administrator puts in.
  std::filesystem::create_directories(dir_.path() / "official-plugins");
  ASSERT_TRUE(WriteFileAtomic(dir_.path() / "official-plugins" / "off-one.zolvex-plugin",
                              plugins::PackageOf("off-one", "p-official")));
  {
    auto svc = Make();
    ASSERT_TRUE(plugins().InstallForAdmin(&admin, plugins::PackageOf("up-one", "p-one"), "1.zip"));
    ASSERT_TRUE(plugins().InstallForAdmin(&admin, plugins::PackageOf("up-two", "p-two"), "2.zip"));
    ASSERT_TRUE(plugins().SetPlatformAvailability(&admin, "up-two", false));
  }
  const std::vector<std::string> files = AgedPackageFiles(dir_.path(), clock_.Now());
  ASSERT_EQ(files.size(), 3u);
  Exec("UPDATE system_settings SET value_json = 'not json' WHERE key = 'plugin_registry'");

  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    if (start == 2) {
      // A second damage is kept beside the first.
      Exec(
          "INSERT INTO system_settings (key, value_json, updated_by, created_at, updated_at) "
          "VALUES ('plugin_registry', '[{\"id\":', '', '', '')");
    }
    auto svc = Make();
    ASSERT_NE(plugins().SharedRuntime(), nullptr);
    EXPECT_TRUE(plugins().SharedRuntime()->shipped_only());
    EXPECT_EQ(AgedPackageFiles(dir_.path(), clock_.Now()), files);
    const std::string notice = plugins().RegistryNotice();
    EXPECT_TRUE(plugins().RecoveryOffered());
    EXPECT_NE(notice.find("up-one"), std::string::npos) << notice;
    EXPECT_NE(notice.find("up-two"), std::string::npos) << notice;
    EXPECT_NE(notice.find("恢复插件"), std::string::npos) << notice;
    EXPECT_NE(notice.find("程序自带的官方插件照常使用"), std::string::npos) << notice;
    EXPECT_EQ(notice.find("off-one"), std::string::npos) << notice;
    EXPECT_EQ(notice.find("plugin_registry"), std::string::npos) << notice;
    // The shipped plug-in is not user data: it runs on and generation
    // resolves its protocol; the uploaded ones are paused.
    auto listed = plugins().ForUser(&admin);
    ASSERT_TRUE(listed) << listed.error().Text();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().manifest.id, "off-one");
    EXPECT_EQ(listed->front().status, "enabled");
    EXPECT_NE(svc->Generation().ProtocolRegistry()->Resolve("p-official"), nullptr);
    EXPECT_TRUE(plugins().RequireForUser("u1", "off-one"));
    // Switching an uploaded plug-in says it is paused until the settings
    // are recovered, never that it does not exist.
    for (const auto& [name, st] : std::vector<std::pair<std::string, std::optional<Error>>>{
             {"enable", FailureOf(plugins().SetPlatformAvailability(&admin, "up-one", true))},
             {"disable", FailureOf(plugins().SetPlatformAvailability(&admin, "up-two", false))},
             {"own switch", FailureOf(plugins().SetUserEnabled(&user, "up-one", true))},
             {"use", FailureOf(plugins().RequireForUser("u1", "up-one"))}}) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(st.has_value());
      EXPECT_FALSE(st->Is(plugins::kErrPluginNotFound));
      const AppError* e = FindAppError(*st);
      ASSERT_NE(e, nullptr) << st->Text();
      EXPECT_EQ(e->status, 503);
      EXPECT_EQ(e->reason, "plugins_off");
      EXPECT_EQ(e->message,
                "插件已暂停使用：插件设置无法读取。管理员可在插件页点击“恢复插件”，重启 Zolvex "
                "后恢复使用");
    }
    // The shipped plug-in's switch is its registry record: it waits, and
    // the plug-in stays on.
    auto official_off = plugins().SetPlatformAvailability(&admin, "off-one", false);
    ASSERT_FALSE(official_off);
    ASSERT_NE(FindAppError(official_off.error()), nullptr) << official_off.error().Text();
    EXPECT_EQ(FindAppError(official_off.error())->status, 503);
    EXPECT_EQ(FindAppError(official_off.error())->message,
              "插件设置无法读取，恢复插件并重启 Zolvex 前不能更改插件");
    EXPECT_TRUE(plugins().RequireForUser("u1", "off-one"));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM system_settings WHERE key = 'plugin_registry'"), 0);
    // Changes say that plug-ins are off, not that something failed.
    for (const std::optional<Error>& st :
         {FailureOf(plugins().InstallForAdmin(&admin, plugins::PackageOf("x", "x"), "x.zip")),
          FailureOf(plugins().UninstallForAdmin(&admin, "up-one")),
          FailureOf(plugins().Domain().SetEnabled("up-one", false))}) {
      ASSERT_TRUE(st.has_value());
      const AppError* e = FindAppError(*st);
      ASSERT_NE(e, nullptr) << st->Text();
      EXPECT_EQ(e->status, 503);
      EXPECT_EQ(e->reason, "plugins_off");
      EXPECT_TRUE(e->message.starts_with("插件已暂停使用：插件设置无法读取")) << e->message;
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM system_settings WHERE key = 'plugin_registry_damaged' "
                  "AND value_json = 'not json'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM system_settings WHERE key = 'plugin_registry_damaged_2' "
                  "AND value_json = '[{\"id\":'"),
            1);

  {
    auto svc = Make();
    model::User user = UserOf("u1", "user");
    EXPECT_FALSE(plugins().RecoverDamagedRegistry(&user));
    auto recovered = plugins().RecoverDamagedRegistry(&admin);
    ASSERT_TRUE(recovered) << recovered.error().Text();
    EXPECT_NE(recovered->find("up-one"), std::string::npos) << *recovered;
    EXPECT_NE(recovered->find("重启 Zolvex"), std::string::npos) << *recovered;
    EXPECT_FALSE(plugins().RecoveryOffered());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM system_settings WHERE key LIKE 'plugin_registry_dam%'"),
              0);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "plugin-packages-kept"));
    auto again = plugins().RecoverDamagedRegistry(&admin);
    ASSERT_FALSE(again);
    ASSERT_NE(FindAppError(again.error()), nullptr);
    EXPECT_EQ(FindAppError(again.error())->status, 409);
  }
  auto svc = Make();
  ASSERT_NE(plugins().SharedRuntime(), nullptr);
  EXPECT_TRUE(plugins().RegistryNotice().empty());
  auto listed = plugins().ForUser(&admin);
  ASSERT_TRUE(listed) << listed.error().Text();
  std::set<std::string> ids;
  for (const plugins::View& v : *listed) ids.insert(v.manifest.id);
  EXPECT_TRUE(ids.contains("up-one"));
  EXPECT_TRUE(ids.contains("up-two"));
  EXPECT_TRUE(ids.contains("off-one"));
  EXPECT_FALSE(plugins().SharedRuntime()->shipped_only());
  auto states = plugins().Domain().AdminStates(&admin);
  ASSERT_TRUE(states) << states.error().Text();
  EXPECT_FALSE(states->at("up-two").state.platform_available);
  EXPECT_EQ(AgedPackageFiles(dir_.path(), clock_.Now()), files);
}

TEST_F(PluginBridgesTest, WithoutARepositoryTheWorkspaceSaysWhyItCannotOpen) {
  auto svc = Make([](ServiceOptions& o) { o.repo.reset(); });
  auto st = plugins().Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "插件状态存储未初始化");
  EXPECT_EQ(plugins().SharedRuntime(), nullptr);
}

}  // namespace
}  // namespace zolvex::app
