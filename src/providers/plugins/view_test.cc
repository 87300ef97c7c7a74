/*
 * Builds records from small manifest texts and checks the views, management classes and retention
 * rules derived from them. The view tests go from RecordFor through ViewFromRecord and, where the
 * copy matters, ClonePluginView. The retention tests put a TableSource behind SnapshotReferences
 * and hand the snapshot to RetentionDecisions or DeferralFor, so no database is needed.
 */
#include "providers/plugins/view.h"

#include <gtest/gtest.h>

#include "base/kernel/json.h"
#include "providers/plugins/plugins_test_support.h"
#include "providers/plugins/retention.h"
#include "providers/protocol/manifest.h"

namespace zolvex::plugins {
namespace {

Record RecordFor(std::string raw, std::string source) {
  Record r;
  r.raw = std::move(raw);
  auto m = protocol::UnmarshalManifest(r.raw);
  if (m) r.metadata = m->metadata;
  r.source = std::move(source);
  // Hashes r.raw because the parameter has been moved from. Both digests are the manifest's, as
  // for a plug-in without a package blob.
  r.package_sha256 = r.sha256 = PluginHash(r.raw);
  r.status = "enabled";
  return r;
}

TEST(PluginViewTest, ViewOfAPluginWithoutPackage) {
  // The blanks around the source must not stop it from counting as shipped. The text names no API
  // version, so the default one is expected below.
  Record r = RecordFor(R"({"id":"plain","name":"Plain","version":"2"})", " official ");
  r.retention = RetentionView{true, {"why"}, false};
  View v = ClonePluginView(ViewFromRecord(r));
  EXPECT_EQ(v.package, "zolvex.plugin/package-v1");
  EXPECT_EQ(v.file_name, "");
  EXPECT_EQ(v.sha256, PluginHash(r.raw));
  EXPECT_EQ(v.manifest.revision, v.sha256);
  EXPECT_EQ(v.manifest.api_version, "zolvex.plugin/v1");
  EXPECT_TRUE(v.manifest.trusted);
  EXPECT_TRUE(v.manifest.permissions.empty());
  auto json = ParseJsonObject(ViewToJson(v));
  ASSERT_TRUE(json) << json.error().Text();
  const json::object& m = json->at("manifest").as_object();
  EXPECT_TRUE(m.at("permissions").is_array());
  EXPECT_TRUE(m.at("runtime").is_object());
  EXPECT_TRUE(m.at("configuration").is_object());
  EXPECT_TRUE(m.at("contributes").is_object());
  EXPECT_EQ(json->at("fileName").as_string(), "");
  // RecordFor sets no times, and an unset RecordTime prints as the first day of year 1.
  EXPECT_EQ(json->at("installedAt").as_string(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(json->at("retention").as_object().at("reasons").as_array().size(), 1u);
  EXPECT_FALSE(json->contains("error"));
}

TEST(PluginViewTest, ViewThatCannotBeWrittenFallsBack) {
  View v = ViewFromRecord(RecordFor(ManifestDoc("a", "pa"), "uploaded"));
  v.manifest.permissions = {"net"};
  // This text enters the manifest's JSON as it is, so reading it back fails and ClonePluginView
  // falls back. The permissions set above show what the fallback keeps.
  v.manifest.contributes = "{broken";
  View copy = ClonePluginView(v);
  EXPECT_EQ(copy.error, "插件清单无法展示");
  EXPECT_EQ(copy.manifest.contributes, "{}");
  EXPECT_EQ(copy.manifest.runtime, "{}");
  EXPECT_EQ(copy.manifest.permissions, std::vector<std::string>{"net"});
  EXPECT_EQ(copy.status, "enabled");
  v.error = "earlier";
  EXPECT_EQ(ClonePluginView(v).error, "earlier");
}

TEST(PluginManagementTest, ClassifiesViews) {
  const std::string client_fields =
      R"("client":"ui/index.js","configuration":{"fields":[{"name":"k","type":"string"}]})";
  const std::string no_providers = R"({"id":"app","name":"A","version":"1",)" + client_fields + "}";
  struct Case {
    std::string raw, source, package_dir;
    ManagementView want;
  };
  // Row two has a client but no configuration fields and keeps the configuration scope "system";
  // row three has both and gets "user". The "bundled" row reaches the policy table by its id. The
  // last two rows differ only in the package directory, which turns built_in_interface off.
  const Case cases[] = {
      {R"({"id":"up","name":"U","version":"1"})",
       "uploaded",
       "",
       {"uploaded", "protocol", "system", "system", false}},
      {R"({"id":"pk","name":"P","version":"1","client":"ui.js"})",
       "package",
       "/p",
       {"package", "application", "system", "system", false}},
      {ManifestDoc("pk", "pp", "1", client_fields),
       "package",
       "/p",
       {"package", "protocol", "system", "user", false}},
      {no_providers, "official", "/p", {"official", "application", "user", "user", false}},
      {ManifestDoc("o", "po", "1", client_fields),
       "official",
       "/p",
       {"official", "protocol", "system", "user", false}},
      {R"({"id":"o","name":"O","version":"1"})",
       "official",
       "/p",
       {"official", "application", "system", "system", false}},
      {R"({"id":"editor-shell","name":"E","version":"1"})",
       "bundled",
       "",
       {"official", "application", "user", "none", false}},
      {ManifestDoc("o", "po"), "official", "", {"official", "protocol", "system", "system", true}},
      {ManifestDoc("o", "po"),
       "official",
       "/p",
       {"official", "protocol", "system", "system", false}},
  };
  for (const Case& c : cases) {
    Record r = RecordFor(c.raw, c.source);
    r.package_dir = c.package_dir;
    ManagementView got = ManagementFromView(ViewFromRecord(r));
    // ManagementView has no equality operator, so the JSON texts are compared.
    EXPECT_EQ(ManagementToJson(got), ManagementToJson(c.want)) << c.raw << " " << c.source;
  }
}

// A reference source answering a fixed table, or failing.
class TableSource final : public ReferenceSource {
 public:
  explicit TableSource(std::map<std::string, ReferenceUsage> usage, bool fail = false)
      : usage_(std::move(usage)), fail_(fail) {}
  Result<std::map<std::string, ReferenceUsage>> ReferencedProviders() override {
    if (fail_) return Fail("database is locked");
    return usage_;
  }

 private:
  std::map<std::string, ReferenceUsage> usage_;
  bool fail_;
};

TEST(PluginRetentionTest, RetainsPluginsInUse) {
  const RegistryRecord used = RecordOf("a", ManifestDoc("a", "pa"));
  const RegistryRecord idle = RecordOf("b", ManifestDoc("b", "pb"));
  const RegistryRecord negative = RecordOf("c", ManifestDoc("c", "pc"));
  // The first number counts saved connections, the second unfinished tasks. Plug-in "a" gathers
  // usage under its provider id and its own id: 2 + 0 connections and 0 + 3 tasks. "b" has no
  // entry and the negative counts of "pc" retain nothing, so one decision remains.
  TableSource source({{"pa", {2, 0}}, {"a", {0, 3}}, {"pc", {-4, -1}}});
  ReferenceSnapshot snap = SnapshotReferences(&source);
  auto decisions = RetentionDecisions({used, idle, negative}, snap, true);
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(RetentionToJson(decisions.at("a")),
            R"({"retired":true,"reasons":["2 个已保存的连接或模型配置仍在使用该协议",)"
            R"("3 个未完成或待取回结果的任务仍在使用该协议"]})");
  // With the last argument false, the same usage retains nothing.
  EXPECT_TRUE(RetentionDecisions({used}, snap, false).empty());
  EXPECT_EQ(RecordProviderIDs(used.raw), (std::vector<std::string>{"a", "pa"}));

  TableSource broken({}, true);
  ReferenceSnapshot failed = SnapshotReferences(&broken);
  EXPECT_TRUE(failed.failed);
  // When the references cannot be read, the unused "b" is kept as well and marked unknown.
  auto all = RetentionDecisions({used, idle}, failed, true);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all.at("b").unknown);
  EXPECT_EQ(all.at("b").reasons,
            std::vector<std::string>{"插件引用盘点失败，已按保守策略保留该协议"});
  // A null source is allowed and does not count as a failed reading.
  EXPECT_FALSE(SnapshotReferences(nullptr).failed);
}

TEST(PluginRetentionTest, DefersUpgradesThatDropProtocolsInUse) {
  const RegistryRecord installed = RecordOf("a", ManifestDoc("a", "old"));
  // The plug-in id stays but the provider "old" is gone, so the one saved configuration using it
  // would lose its protocol.
  const RegistryRecord renamed = RecordOf("a", ManifestDoc("a", "new"));
  const RegistryRecord kept = RecordOf("a", ManifestDoc("a", "old", "2.0.0"));
  TableSource source({{"old", {1, 0}}});
  ReferenceSnapshot snap = SnapshotReferences(&source);
  auto deferral = DeferralFor(snap, installed, renamed);
  ASSERT_TRUE(deferral);
  EXPECT_FALSE(deferral->retired);
  EXPECT_EQ(deferral->reasons,
            std::vector<std::string>{
                "新版本删除或改名了 1 个已保存的连接或模型配置仍在使用的协议，升级已推迟"});
  // Neither manifest drops "old", so there is nothing to defer.
  EXPECT_FALSE(DeferralFor(snap, installed, kept));
  EXPECT_FALSE(DeferralFor(snap, installed, installed));

  TableSource broken({}, true);
  ReferenceSnapshot failed = SnapshotReferences(&broken);
  // Without usage counts a dropped provider is treated as if in use, and the upgrade is put off. A
  // version that keeps "old" passes even then.
  auto unknown = DeferralFor(failed, installed, renamed);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->unknown);
  EXPECT_FALSE(DeferralFor(failed, installed, kept));
}

}  // namespace
}  // namespace zolvex::plugins
