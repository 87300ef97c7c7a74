/*
 * Checks that App::New names the first absent port and that App's calls reach the lifecycle port
 * and return its results. One Everything object fills all eight slots; each case empties some of
 * them in a copy, and the full set then builds a working App.
 */
#include "localapp/app.h"

#include <gtest/gtest.h>

namespace zolvex::localapp {
namespace {

// Inherits every port interface, so one shared_ptr converts to each slot of Ports and the test can
// look at the same object the App calls.
struct Everything final : WorkspacePort,
                          ProjectPort,
                          AssetPort,
                          TaskPort,
                          GenerationPort,
                          ProviderConfigPort,
                          ModelCapabilityPort,
                          Lifecycle {
  Result<model::User> WorkspaceOwner(const Context&, std::string_view) override {
    return model::User{};
  }
  Result<boost::json::array> ListProjects(std::string_view) override { return {}; }
  Result<std::vector<model::Resource>> Resources(std::string_view, int) override { return {}; }
  Result<boost::json::array> TasksWithOptions(std::string_view,
                                              const boost::json::object&) override {
    return {};
  }
  Result<boost::json::object> RecoverTask(const Context&, std::string_view,
                                          std::string_view) override {
    return {};
  }
  Result<boost::json::object> CreateTask(std::string_view, const boost::json::object&) override {
    return {};
  }
  Result<std::string> ReadLocalModelConfig() override { return std::string(); }
  Status SaveLocalModelConfig(std::string_view) override { return Ok(); }
  Result<boost::json::object> NormalizeModelCapabilityDraft(const boost::json::object&) override {
    return {};
  }
  void StartWorker() override { ++starts; }
  // Fails with a text of its own, so the test can tell that Stop hands back the port's result.
  Status StopWorker(const Context&) override { return Fail("stop refused"); }
  Status Close() override { return Ok(); }
  int starts = 0;
};

TEST(LocalAppTest, FirstMissingPortIsNamed) {
  auto all = std::make_shared<Everything>();
  Ports full{all, all, all, all, all, all, all, all};
  struct Case {
    void (*drop)(Ports&);
    const char* message;
  };
  const Case cases[] = {
      {[](Ports& p) { p = Ports{}; }, "local app requires workspace port"},
      {[](Ports& p) {
         // Two ports go at once: projects comes before tasks in the check order, so its name must
         // win.
         p.projects.reset();
         p.tasks.reset();
       },
       "local app requires projects port"},
      {[](Ports& p) { p.provider_config.reset(); }, "local app requires provider config port"},
      {[](Ports& p) { p.model_capability.reset(); }, "local app requires model capability port"},
      {[](Ports& p) { p.lifecycle.reset(); }, "local app requires lifecycle port"},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps one case's dropped ports out of the next and leaves full intact
    // for the App below.
    Ports ports = full;
    c.drop(ports);
    auto app = App::New(ports);
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().Text(), c.message);
  }
  auto app = App::New(full);
  ASSERT_TRUE(app);
  app->Start();
  EXPECT_EQ(all->starts, 1);
  EXPECT_EQ(app->Stop(Context::Background()).error().Text(), "stop refused");
  EXPECT_TRUE(app->Close());
}

}  // namespace
}  // namespace zolvex::localapp
