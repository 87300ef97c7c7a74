// The plug-ins the repository ships in plugin-packages/, read by the
// runtime's own opening as the program reads them: every package file and
// shipped folder must parse, validate and load its providers, each official
// interface the generation code routes to must resolve to a declarative
// adapter, and each package file must be the packing of its sources under
// official/ (scripts/pack-plugins), so an edited manifest that was not
// packed again fails here rather than shipping the old one.
#include <gtest/gtest.h>

#include <set>

#include "kernel/files.h"
#include "plugins/curated.h"
#include "plugins/plugins_test_support.h"
#include "plugins/runtime.h"
#include "protocol/manifest_loader.h"
#include "protocol/plugin_package.h"
#include "protocol/registry.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

const fs::path kShippedRoot = ZX_PLUGIN_PACKAGES_DIR;

// The interfaces the image and video runners look up in the official
// plug-ins, each with the plug-in that carries it.
struct ShippedInterface {
  const char* plugin;
  const char* protocol;
  const char* capability;
};
constexpr ShippedInterface kShippedInterfaces[] = {
    {"volcengine-ark-image", "volcengine-ark-image", "image"},
    {"volcengine-ark-agent-plan-image", "volcengine-ark-agent-plan-image", "image"},
    {"grok-image", "grok-image", "image"},
    {"xai-video", "xai-video", "video"},
    {"gemini-veo", "gemini-veo", "video"},
    {"volcengine-ark-video", "volcengine-ark-video", "video"},
    {"volcengine-ark-agent-plan-video", "volcengine-ark-agent-plan-video", "video"},
    {"newapi-channel-2", "newapi-channel-2", "video"},
    {"zolvex-plugin-jq8v", "jq8v-seedance-video", "video"},
};

std::vector<fs::path> PackageFiles() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(kShippedRoot)) {
    if (e.is_regular_file() && e.path().extension() == ".zolvex-plugin") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class ShippedPackagesTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    places_.official_dir = []() -> Result<fs::path> { return kShippedRoot; };
  }
};

TEST_F(ShippedPackagesTest, EveryPackageFileMatchesItsSourcesAndLoads) {
  const std::vector<fs::path> files = PackageFiles();
  ASSERT_FALSE(files.empty()) << kShippedRoot;
  std::set<std::string> sources;
  for (const auto& e : fs::directory_iterator(kShippedRoot / "official")) {
    if (e.is_directory()) sources.insert(e.path().filename().string());
  }
  std::set<std::string> packed;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const std::string stem = file.stem().string();
    packed.insert(stem);
    auto bytes = ReadFileLimited(file, protocol::kPluginPackageMaxBytes);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    auto package = protocol::ParsePluginPackage(*bytes);
    ASSERT_TRUE(package) << package.error().Text();
    EXPECT_EQ(package->manifest.metadata.id, stem);
    auto source = ReadFileLimited(kShippedRoot / "official" / stem / "manifest.json",
                                  protocol::kPluginManifestMaxBytes);
    ASSERT_TRUE(source) << source.error().Text();
    EXPECT_EQ(package->files.at("manifest.json"), *source)
        << "packed manifest differs from its source; run scripts/pack-plugins";
    auto providers = protocol::LoadInstalledProviders(package->manifest_raw);
    ASSERT_TRUE(providers) << providers.error().Text();
    EXPECT_FALSE(providers->empty());
  }
  EXPECT_EQ(packed, sources) << "a source folder without its package file, or the reverse";
}

TEST_F(ShippedPackagesTest, TheShippedFoldersParseAsPackages) {
  for (std::string_view id : kBundledPluginIDs) {
    const fs::path dir = kShippedRoot / std::string(id);
    if (!fs::exists(dir)) continue;
    SCOPED_TRACE(std::string(id));
    auto package = protocol::ParsePluginPackageDir(dir.string());
    ASSERT_TRUE(package) << package.error().Text();
    EXPECT_EQ(package->manifest.metadata.id, id);
    EXPECT_TRUE(protocol::LoadInstalledProviders(package->manifest_raw));
  }
  auto market = protocol::ParsePluginPackageDir((kShippedRoot / "zolvex-plugin-market").string());
  ASSERT_TRUE(market) << market.error().Text();
  ASSERT_EQ(market->skill_dirs.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(fs::path(market->skill_dirs[0]) / "plugin-market" / "SKILL.md"));
}

TEST_F(ShippedPackagesTest, TheRuntimeOpensOnTheFolderWithEveryInterfaceDeclared) {
  auto rt = Open();
  ASSERT_TRUE(rt);
  std::map<std::string, View> by_id;
  for (View& v : rt->List()) by_id.emplace(v.manifest.id, std::move(v));
  std::set<std::string> expected = {"zolvex-plugin-market"};
  for (const ShippedInterface& s : kShippedInterfaces) expected.insert(s.plugin);
  for (const std::string& id : expected) {
    SCOPED_TRACE(id);
    auto it = by_id.find(id);
    ASSERT_NE(it, by_id.end());
    EXPECT_EQ(it->second.source, "official");
    EXPECT_EQ(it->second.status, "enabled");
    EXPECT_EQ(it->second.error, "");
  }
  auto registry = rt->Registry();
  ASSERT_TRUE(registry);
  for (const ShippedInterface& s : kShippedInterfaces) {
    SCOPED_TRACE(s.protocol);
    protocol::AdapterPtr adapter = registry->Resolve(s.protocol);
    ASSERT_TRUE(adapter);
    const protocol::Metadata md = adapter->Metadata();
    EXPECT_EQ(md.execution, "declarative");
    EXPECT_TRUE(md.enabled);
    ASSERT_EQ(md.categories.size(), 1u);
    EXPECT_EQ(md.categories[0], s.capability);
  }
}

TEST_F(ShippedPackagesTest, TheMarketCarriesAValidRegistryCopy) {
  const std::string bytes = ReadLocalCuratedRegistryBaseline({}, places_);
  ASSERT_FALSE(bytes.empty());
  EXPECT_TRUE(ValidCuratedRegistryPayload(bytes));
  // A shipped copy without a time never outranks a fetched registry.
  auto decoded = DecodeCuratedRegistry(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->updated_at, "");
}

}  // namespace
}  // namespace zolvex::plugins
