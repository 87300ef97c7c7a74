/*
 * Checks the model list, the host call and the lister against a real script run by NodeHost. The
 * fixture writes the script once per test and binds a provider with one category to it; the API
 * key passed in then selects what the script returns. Tests that need another binding change the
 * provider's fields or a copy of it, since the module path and revision are read anew for each
 * call.
 */
#include "providers/generation/protocols/module_provider_task.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>

#include "base/kernel/env.h"
#include "base/testing/temp_dir.h"
#include "providers/generation/registry.h"
#include "providers/protocol/registry.h"

namespace zolvex::generation {
namespace {

// The module answers by the API key it is given, so one file plays every
// provider behaviour.
constexpr std::string_view kModelsModule = R"JS(
exports.models = ({ config }) => {
  switch (config.apiKey) {
    case 'list': return [
      { id: ' m1 ', displayName: ' First ', capability: 'IMAGE' },
      { id: 'm1', displayName: 'duplicate' },
      { id: '  ' },
      { id: 'm2' },
      { id: 'echo', displayName: config.baseUrl },
    ];
    case 'null': return null;
    case 'empty': return [];
    case 'shape': return { id: 'm1' };
    case 'types': return [{ id: 7 }];
    default: throw new Error('bad key');
  }
};
)JS";

class ModuleProviderTest : public ::testing::Test {
 protected:
  ModuleProviderTest() {
    std::string module = (dir_.path() / "models.js").string();
    // The temporary stream is flushed and closed at the end of this statement, before the host can
    // read the script.
    std::ofstream(module) << kModelsModule;
    provider_.plugin = "acme";
    provider_.module = module;
    provider_.info.id = "acme-video";
    provider_.info.version = "2.0.0";
    provider_.info.categories = {"video"};
    NodeHostOptions options;
    options.env = FixedEnv({{"PATH", ProcessEnv()("PATH")}});
    host_ = std::make_shared<NodeHost>(options);
  }

  testing::TempDir dir_;
  protocol::ModuleProvider provider_;
  std::shared_ptr<const Host> host_;
};

TEST_F(ModuleProviderTest, ListsModelsWithFirstIdWinningAndTheDefaultType) {
  auto items = ListModuleProviderModels(Context::Background(), *host_,
                                        " https://api.example.test/v1/ ", "list", provider_);
  ASSERT_TRUE(items) << items.error().Text();
  // Five entries come in and three remain: the second "m1" repeats the first once trimmed, and the
  // blank id is dropped.
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].id, "m1");
  EXPECT_EQ((*items)[0].display_name, "First");
  // The script says `IMAGE`; the type is normalised to lower case.
  EXPECT_EQ((*items)[0].model_type, "image");
  EXPECT_EQ((*items)[1].id, "m2");
  EXPECT_EQ((*items)[1].model_type, "video");  // the provider's only category
  // The `echo` entry returns the base URL the script received, which shows that the outer spaces
  // and the trailing slash were removed before the call.
  EXPECT_EQ((*items)[2].display_name, "https://api.example.test/v1");
}

TEST_F(ModuleProviderTest, CatalogueErrors) {
  struct Case {
    std::string key;
    int status;
    std::string reason;
    std::string message;
  };
  // `other` matches no case in the script and reaches its throw. The expected message therefore
  // nests three parts: the catalogue prefix, the host's text naming the function, and the script's
  // own "bad key".
  const std::vector<Case> cases = {
      {"null", 502, "catalog_unsupported", "这个插件不提供模型列表，请手动添加模型"},
      {"empty", 502, "catalog_unsupported", "这个插件不提供模型列表，请手动添加模型"},
      {"shape", 502, "catalog_response_invalid", "插件返回的模型列表格式不对"},
      {"types", 502, "catalog_response_invalid", "插件返回的模型列表格式不对"},
      {"other", 502, "catalog_upstream_failed", "插件读取模型失败：插件函数 models 失败：bad key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto items =
        ListModuleProviderModels(Context::Background(), *host_, "https://x.test", c.key, provider_);
    ASSERT_FALSE(items);
    const AppError* app = FindAppError(items.error());
    ASSERT_NE(app, nullptr) << items.error().Text();
    EXPECT_EQ(app->status, c.status);
    EXPECT_EQ(app->reason, c.reason);
    EXPECT_EQ(app->message, c.message);
  }

  // A copy with a relative path, so the fixture's provider stays usable. The failure comes from
  // MakeModuleHostCall and is passed on without a catalogue prefix.
  protocol::ModuleProvider unbound = provider_;
  unbound.module = "models.js";
  auto items = ListModuleProviderModels(Context::Background(), *host_, "", "list", unbound);
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().Text(), "插件 acme 的生成接口没有安装目录");
}

TEST_F(ModuleProviderTest, HostCallTakesTheRevisionOrTheVersion) {
  auto call = MakeModuleHostCall("query", {}, provider_);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->revision, "2.0.0");
  // Once set, the revision takes precedence over the version and is trimmed.
  provider_.revision = " r7 ";
  EXPECT_EQ(MakeModuleHostCall("query", {}, provider_)->revision, "r7");
}

TEST_F(ModuleProviderTest, ListerAnswersOnlyForModuleProviders) {
  auto registry = std::make_shared<protocol::Registry>();
  auto adapter = std::make_shared<protocol::ModuleProvider>(provider_);
  ASSERT_TRUE(registry->Register(adapter));
  // The lister looks protocols up in the registry carried by the context, so the same lister can
  // give different answers under different contexts.
  Context ctx = WithProtocolRegistry(Context::Background(), registry);
  ModuleProviderModelLister lister = ModuleProviderModelListerFor(host_);
  EXPECT_FALSE(lister(ctx, "not-registered", "https://x.test", "list").has_value());
  // The protocol name is the provider's `info.id`, not its plug-in id "acme".
  auto listed = lister(ctx, "acme-video", "https://x.test", "list");
  // Two layers are checked: the optional says that a module provider was found, the result inside
  // it that the listing worked.
  ASSERT_TRUE(listed.has_value());
  ASSERT_TRUE(*listed) << listed->error().Text();
  EXPECT_EQ((*listed)->size(), 3u);
}

}  // namespace
}  // namespace zolvex::generation
