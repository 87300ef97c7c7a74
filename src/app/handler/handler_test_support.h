// A workspace for the route tests: the request scope and the route ports
// implemented in the test over the real runtime platform (local mode, a
// coordinator on a fake clock) and an in-memory configuration document,
// mounted under "/api" the way the composition root does it. The channel
// model lists are the real ones over that document, their provider a
// recorder that answers one model.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "app/handler/guards.h"
#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "app/handler/services.h"
#include "base/kernel/app_error.h"
#include "base/platform/service.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "providers/generation/managed/channel_model_lists.h"
#include "system/http/router.h"

namespace zolvex::handler::test {

// The workspace owner the route tests sign their requests and records with.
inline constexpr char kOwner[] = "ws-1";

// The request scope and the route ports of the test workspace, handed to
// the route tree as its services. Owners are made from the id asked for;
// the policy is whatever the test set; features, limits and relay slots
// come from a real local-mode platform service.
class TestService : public Services,
                    public RequestScope,
                    public CustomRelayPort,
                    public SupportTraceRecorder,
                    public ProviderConfig {
 public:
  explicit TestService(const Clock& clock)
      : coordinator_(std::make_shared<platform::Coordinator>(clock)),
        platform_(
            platform::Service::NewForMode(nullptr, coordinator_, nullptr, true, Options(clock))),
        model_lists_({[this] { return ReadLocalModelConfig(); },
                      [this](const Context&, outbound::HttpRequest request) -> Result<std::string> {
                        std::lock_guard lock(mu_);
                        fetched_.push_back(std::move(request));
                        return std::string(R"({"data":[{"id":"model-a"}]})");
                      }}) {
    policy_ = platform::SelfUseRuntimePolicy();
    scope = this;
    platform = platform_.get();
    channel_models = &model_lists_;
    relay = this;
    support_trace = this;
  }
  static platform::ServiceOptions Options(const Clock& clock) {
    platform::ServiceOptions o;
    o.clock = &clock;
    return o;
  }

  Result<model::User> LocalWorkspaceOwner() override {
    ++owner_reads;
    return Owner("local-owner");
  }
  Result<model::User> WorkspaceOwner(std::string_view id) override {
    ++owner_reads;
    return Owner(std::string(id));
  }
  Result<platform::PublicFeatureAvailability> FeatureAvailability() override {
    return platform_->FeatureAvailability();
  }
  Status RequireFeature(std::string_view key) override { return platform_->RequireFeature(key); }
  Result<platform::RuntimePolicySetting> RuntimePolicy() override {
    std::lock_guard lock(mu_);
    return policy_;
  }
  Result<std::string> ReadLocalModelConfig() override {
    std::lock_guard lock(mu_);
    return config_;
  }
  Status SaveLocalModelConfig(std::string_view config) override {
    std::lock_guard lock(mu_);
    config_ = std::string(config);
    return Ok();
  }
  std::string DataDir() { return data_dir_; }
  Result<std::string> ResolveCustomRelayAPIKey(std::string_view, std::string_view) override {
    std::lock_guard lock(mu_);
    return stored_key_;
  }
  std::string UserFacingErrorMessage(const Error& e) override { return "提示：" + e.Text(); }
  std::string UserFacingProviderHTTPError(int status, std::string_view,
                                          std::string_view body) override {
    return "上游 " + std::to_string(status) + "：" + std::string(body);
  }
  // Spans go to the recorder a test sets; without one a span is a no-op.
  SupportSpan Start(const Context& ctx, std::string_view name,
                    const SupportTraceFields& fields) override {
    if (recorder_ != nullptr) return recorder_->Start(ctx, name, fields);
    return {ctx, "", nullptr};
  }

  void SetPolicy(platform::RuntimePolicySetting p) {
    std::lock_guard lock(mu_);
    policy_ = p;
  }
  void SetStoredKey(std::string k) {
    std::lock_guard lock(mu_);
    stored_key_ = std::move(k);
  }
  void SetConfig(std::string c) {
    std::lock_guard lock(mu_);
    config_ = std::move(c);
  }
  std::string Config() {
    std::lock_guard lock(mu_);
    return config_;
  }
  // The model-list requests that reached the provider.
  std::vector<outbound::HttpRequest> Fetched() {
    std::lock_guard lock(mu_);
    return fetched_;
  }
  // The configuration document above as a runtime dependency.
  std::shared_ptr<ProviderConfig> ConfigStore() {
    return std::shared_ptr<ProviderConfig>(std::shared_ptr<void>(), this);
  }
  std::string data_dir_;
  SupportTraceRecorder* recorder_ = nullptr;
  // Reads of the owner's row, local or by workspace.
  std::atomic<int> owner_reads{0};

 private:
  static model::User Owner(std::string id) {
    model::User u;
    u.id = std::move(id);
    u.username = "local";
    u.display_name = "本地用户";
    u.role = "admin";
    u.status = "active";
    return u;
  }

  std::shared_ptr<platform::Coordinator> coordinator_;
  std::unique_ptr<platform::Service> platform_;
  generation::ChannelModelLists model_lists_;
  std::mutex mu_;
  platform::RuntimePolicySetting policy_;
  std::string config_;
  std::string stored_key_;
  std::vector<outbound::HttpRequest> fetched_;
};

// The router of one workspace: correlation and workspace middleware, then
// the API root on "/api".
struct TestWorkspace {
  explicit TestWorkspace(bool with_service = true,
                         std::function<void(Services&)> configure = nullptr,
                         RootOptions options = {})
      : service(clock) {
    service.data_dir_ = dir.path().string();
    service.request_coordinator = std::make_shared<platform::Coordinator>(clock);
    service.provider_config = service.ConfigStore();
    if (configure) configure(service);
    router.Use(RequestCorrelationMiddleware());
    router.Use(WorkspaceMiddleware({"ws-1", dir.path().string()}));
    api = &router.NewGroup("/api");
    RegisterLocalApi(*api, with_service ? &service : nullptr, options);
  }
  testing::TempDir dir;
  testing::FakeClock clock;
  TestService service;
  http::Router router;
  http::Group* api = nullptr;
};

}  // namespace zolvex::handler::test
