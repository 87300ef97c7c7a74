#include "providers/generation/protocols/plugin_host.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>

#include "base/kernel/env.h"
#include "base/procrun/runner.h"
#include "base/testing/temp_dir.h"

namespace zolvex::generation {
namespace {

constexpr std::string_view kModule = R"JS(
exports.echo = (args, meta) => ({ args, meta, secret: process.env.ZOLVEX_TEST_SECRET || null });
exports.later = async (args) => { await new Promise((r) => setTimeout(r, 1)); return args.n * 2; };
exports.noisy = (args) => { console.log('not a result'); process.stdout.write('{"ok":true}'); return 'clean'; };
exports.fails = () => { throw new Error('quota exhausted'); };
exports.nothing = () => undefined;
)JS";

class NodeHostTest : public ::testing::Test {
 protected:
  NodeHostTest() {
    module_ = (dir_.path() / "provider.js").string();
    std::ofstream(module_) << kModule;
    std::string path = ProcessEnv()("PATH");
    options_.env = FixedEnv({{"PATH", path}, {"ZOLVEX_TEST_SECRET", "sk-leak"}});
  }

  Status Call(std::string_view function, boost::json::value args, boost::json::value& reply) {
    NodeHost host(options_);
    return host.Do(Context::Background(), reply, "acme", "3", module_, function, args);
  }

  testing::TempDir dir_;
  std::string module_;
  NodeHostOptions options_;
};

TEST_F(NodeHostTest, RunsTheFunctionWithItsArgumentsInACleanedEnvironment) {
  boost::json::value reply;
  auto done = Call("echo", boost::json::parse(R"({"prompt":"猫","n":[1,2]})"), reply);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(
      reply,
      boost::json::parse(
          R"({"args":{"prompt":"猫","n":[1,2]},"meta":{"pluginId":"acme","revision":"3"},"secret":null})"));

  ASSERT_TRUE(Call("later", boost::json::parse(R"({"n":21})"), reply));
  EXPECT_EQ(reply, boost::json::value(42));
  // Log output, even on stdout, never becomes the result.
  ASSERT_TRUE(Call("noisy", {}, reply));
  EXPECT_EQ(reply, boost::json::value("clean"));
  ASSERT_TRUE(Call("nothing", {}, reply));
  EXPECT_TRUE(reply.is_null());
}

TEST_F(NodeHostTest, Failures) {
  struct Case {
    std::string function;
    std::string module;  // empty: the test module
    std::string want;
  };
  const std::vector<Case> cases = {
      {"fails", "", "插件函数 fails 失败：quota exhausted"},
      {"missing", "", "插件函数 missing 失败：module has no function missing"},
      {"echo", "provider.js", "插件模块路径必须是绝对路径"},
      {"echo", "/nonexistent/provider.js", "插件模块不存在"},
      {" ", "", "插件函数名不能为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function + " " + c.module);
    NodeHost host(options_);
    boost::json::value reply = 7;
    auto done = host.Do(Context::Background(), reply, "acme", "3",
                        c.module.empty() ? module_ : c.module, c.function, {});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Text(), c.want);
    EXPECT_EQ(reply, boost::json::value(7));  // the target is untouched
  }

  NodeHostOptions missing = options_;
  missing.node = (dir_.path() / "no-node").string();
  boost::json::value reply;
  auto done = NodeHost(missing).Do(Context::Background(), reply, "acme", "3", module_, "echo", {});
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Is(procrun::kErrProgramNotFound)) << done.error().Text();
}

TEST(HostCallLimitTest, PerFunction) {
  EXPECT_EQ(HostCallLimit("submit"), std::chrono::seconds(300));
  EXPECT_EQ(HostCallLimit("query"), std::chrono::seconds(60));
  EXPECT_EQ(HostCallLimit("models"), std::chrono::seconds(25));
  EXPECT_EQ(HostCallLimit("other"), std::nullopt);
}

}  // namespace
}  // namespace zolvex::generation
