/*
 * Checks the workspace's plug-in layer through a built application service. Plug-ins are installed
 * as an administrator, then observed through the protocol registry, the per-user listing, the
 * switches and the workflow lookup. Other cases cover how refusals become 403 errors and what
 * remains when the runtime is absent, either because the stored registry is damaged or because
 * there is no repository. Settings rows that influence opening are written before the Make call
 * that reads them.
 */
#include "app/app/plugin_bridges.h"

#include <gtest/gtest.h>

#include "app/app/generation_road.h"
#include "app/app/service.h"
#include "app/app/service_test_support.h"
#include "base/kernel/app_error.h"
#include "base/kernel/time_text.h"
#include "providers/generation/registry.h"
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
    // Runs only when the official registry could be loaded; without one, the uploaded protocol
    // alone is checked.
    for (const auto& meta : official->List("", "", true)) {
      EXPECT_NE(registry->Resolve(meta.id), nullptr) << meta.id;
    }
  }
  // The upload is the single entry here: the official protocols that resolve above add nothing to
  // this list.
  EXPECT_EQ(plugins::Service(plugins().SharedRuntime().get(), nullptr, clock_).List().size(), 1u);
}

TEST_F(PluginBridgesTest, RefusalsReachTheRoutesAsForbidden) {
  auto svc = Make();
  WorkspacePlugins& local = plugins();
  model::User admin = UserOf("a1", "admin");
  model::User user = UserOf("u1", "user");
  ASSERT_TRUE(local.InstallForAdmin(&admin, plugins::PackageOf("sys-one", "sys-proto"), "s.zip"));

  // The package is valid, so the refusal can only come from the role. RequireAdmin answers before
  // the package reaches the plug-in service.
  auto not_admin = local.InstallForAdmin(&user, plugins::PackageOf("two", "two-proto"), "t.zip");
  ASSERT_FALSE(not_admin);
  const AppError* e = FindAppError(not_admin.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, 403);
  EXPECT_EQ(e->message, "需要管理员权限");

  // Here the refusal starts as an access error inside the plug-in service, and SetUserEnabled maps
  // it to the 403 checked below.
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
  // The mapping builds a new error from the inner access message, so the "switch" context added by
  // the wrap is gone.
  EXPECT_EQ(mapped->message, "系统插件只能由管理员统一管理");
  Error plain = Error::New("other");
  // An error with no access refusal inside must come back unchanged, or unrelated failures would
  // turn into 403.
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
    // ForUser compares the role with "admin" by exact case, so "Admin" falls through to the
    // feature switch, which is false, and the list comes back empty.
    model::User capital = UserOf("a2", "Admin");
    auto feature = shared->Options().platform->FeatureEnabled("systemPluginsVisibleToUsers");
    ASSERT_TRUE(feature) << feature.error().Text();
    EXPECT_FALSE(*feature);
    auto seen = plugins().ForUser(&capital);
    ASSERT_TRUE(seen) << seen.error().Text();
    EXPECT_TRUE(seen->empty());
  }
  // The exact admin role skips the feature switch, so sys-one is still listed while the switch is
  // off.
  auto admin_seen = local.ForUser(&admin);
  ASSERT_TRUE(admin_seen);
  EXPECT_EQ(admin_seen->size(), 1u);

  auto off = local.SetPlatformAvailability(&admin, "sys-one", false);
  ASSERT_TRUE(off) << off.error().Text();
  // The returned view is read again through AdminStates after the change, so the reason shows the
  // state now in force.
  EXPECT_EQ(off->state.blocked_reason, "管理员已停用该插件");
  auto need = local.RequireForUser("u1", "sys-one");
  ASSERT_FALSE(need);
  ASSERT_NE(FindAppError(need.error()), nullptr);
  EXPECT_EQ(FindAppError(need.error())->reason, "forbidden");
}

TEST_F(PluginBridgesTest, CataloguesLookUpWorkflowsOfEnabledPlugins) {
  auto svc = Make();
  model::User admin = UserOf("a1", "admin");
  // The workflow names wf-proto as its provider and video as its capability; the lookups below
  // depend on both.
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
  // The protocol matches despite its different case, and the "pack::" prefix does not stop the
  // workflow from being found as storyboard.
  auto found = lookup("WF-Proto", "video", "pack::storyboard");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "storyboard");
  // Same protocol and workflow, but the manifest declares the workflow for video only, so image
  // finds nothing.
  EXPECT_FALSE(lookup("wf-proto", "image", "storyboard"));
  // A null runtime gives an empty lookup instead of a callable one, so callers have to test it
  // before calling.
  EXPECT_FALSE(PluginWorkflowLookup(nullptr));
}

TEST_F(PluginBridgesTest, ARuntimeThatFailedToOpenLeavesTheOfficialFallback) {
  // The row must exist before Make, because the plug-in layer reads the registry setting while it
  // is being constructed.
  Exec(
      "INSERT INTO system_settings (key, value_json, updated_by, created_at, updated_at) "
      "VALUES ('plugin_registry', 'not json', '', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  auto svc = Make();
  // Open returns right after setting the damaged registry aside, before a runtime is created. No
  // error is stored on that path, so Validate still passes.
  EXPECT_EQ(plugins().SharedRuntime(), nullptr);
  // The damaged setting is set aside: the workspace opens without plug-ins
  // and says why, rather than refusing to open.
  EXPECT_TRUE(plugins().Validate());
  EXPECT_FALSE(plugins().RegistryNotice().empty());
  // Compares pointers: generation uses the same registry object that the fallback loader returns,
  // not a copy.
  EXPECT_EQ(svc->Generation().ProtocolRegistry(), generation::LoadOfficialFallbackRegistry());
  EXPECT_TRUE(plugins::Service(nullptr, nullptr, clock_).List().empty());
  model::User admin = UserOf("a1", "admin");
  auto install =
      plugins().InstallForAdmin(&admin, plugins::PackageOf("up-one", "up-proto"), "u.zip");
  ASSERT_FALSE(install);
  // The administrator gate is passed, so this message comes from the install itself, which has no
  // runtime to work with.
  EXPECT_EQ(install.error().Text(), "插件运行时未初始化");
}

TEST_F(PluginBridgesTest, WithoutARepositoryTheWorkspaceSaysWhyItCannotOpen) {
  // The constructor stores its error and returns before Open, so Make still yields a service and
  // only Validate reports the failure.
  auto svc = Make([](ServiceOptions& o) { o.repo.reset(); });
  auto st = plugins().Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "插件状态存储未初始化");
  EXPECT_EQ(plugins().SharedRuntime(), nullptr);
}

}  // namespace
}  // namespace zolvex::app
