// The generation road's media attempt service, its connections and runtime
// ports over the road, and the application's completion of a recovered image.
#include <boost/json.hpp>
#include <memory>
#include <mutex>

#include "app/app/application.h"
#include "app/app/generation_binding.h"
#include "app/app/generation_road.h"
#include "app/app/workspace_platform.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/localcrypto/local_crypto.h"
#include "base/localcrypto/task_codec.h"
#include "library/resource/task_completions.h"
#include "providers/generation/json_map.h"
#include "providers/generation/transport/runtime_binding.h"
#include "store/repository/catalogue/settings_store.h"
#include "tasks/mediaattempt/service.h"
#include "tasks/task/service.h"

namespace zolvex::app {
namespace {

// Answers the attempt service's channel and credential questions by forwarding to the road. It
// keeps a bare pointer to the road, so it must not be used once the road is gone, while the
// optional repository handle is its own.
class AttemptConnections final : public mediaattempt::Connections {
 public:
  AttemptConnections(const GenerationRoad* s, std::optional<repository::Repository> repo)
      : s_(s), repo_(std::move(repo)) {}

  zolvex::Result<model::ModelChannel> SystemChannel(std::string_view channel_id) const override {
    // Without a repository, each system channel id reads as not found rather than as a broken
    // setup.
    if (!repo_) return Fail(repository::kErrNotFound);
    ZX_ASSIGN_OR_RETURN(model::ModelChannel channel, repository::SystemChannel(*repo_, channel_id));
    // The key is stored encrypted and is opened with the road's data directory. An empty key skips
    // decryption and stays empty, while a failed decryption fails the whole lookup, so ciphertext
    // is never handed on as a key.
    if (!channel.api_key.empty()) {
      ZX_ASSIGN_OR_RETURN(channel.api_key,
                          localcrypto::Decrypt(s_->deps().data_dir, channel.api_key));
    }
    return channel;
  }
  zolvex::Result<std::string> ReadLocalModelConfig() const override {
    return s_->ReadLocalModelConfig();
  }
  bool HasManagedCredential() const override {
    // The app:: prefix is needed: inside this class the plain name finds the member below, which
    // hides the namespace function. A lookup error and an absent credential both come out as false
    // here; the member below keeps them apart.
    auto held = app::LookupManagedCredential(s_->deps().managed);
    return held && held->has_value();
  }
  zolvex::Result<mediaattempt::ManagedCredential> LookupManagedCredential() const override {
    ZX_ASSIGN_OR_RETURN(std::optional<ManagedCredential> held,
                        app::LookupManagedCredential(s_->deps().managed));
    if (!held) return Fail(NotFound("托管账号没有可用凭据"));
    return mediaattempt::ManagedCredential{.api_key = held->api_key,
                                           .base_url = held->base_url,
                                           .account_id = held->account_id,
                                           .token_id = held->token_id};
  }
  zolvex::Result<generation::Config> ResolveProviderConfig(
      const generation::Config& config) const override {
    return s_->ResolveProviderConfig(config);
  }

 private:
  const GenerationRoad* s_;
  std::optional<repository::Repository> repo_;
};

class AttemptRuntime final : public mediaattempt::RuntimePort {
 public:
  AttemptRuntime(const GenerationRoad* s, app::WorkspaceRuntime* runtime)
      : s_(s), runtime_(runtime) {}

  Context Bind(const Context& ctx, const generation::CallMeta& meta) const override {
    return s_->Binding().Apply(ctx, true, meta);
  }
  Context ForTask(const Context& ctx, const model::Task& task) const override {
    return s_->Binding().WithTaskAnalytics(ctx, task);
  }
  Context Receipts(const Context& ctx) const override { return BindRequestReceipts(ctx); }
  // The only job handed here is the failed image pass, started by the fast
  // recovery loop: it runs inside that loop's counted pass, so a storage
  // migration waits for it as for any pass instead of being refused by a
  // worker job that happens to run.
  bool Go(std::function<void()> job) const override {
    // The job runs on the caller's thread, so true means it has already finished. False means it
    // was not started, because the runtime is draining.
    if (runtime_->IsDraining()) return false;
    job();
    return true;
  }
  bool HasAccounting() const override { return true; }
  bool IsDraining() const override { return runtime_->IsDraining(); }
  bool ManualRecovery(const Context& ctx) const override { return task::IsManualRecovery(ctx); }

 private:
  const GenerationRoad* s_;
  app::WorkspaceRuntime* runtime_;
};

}  // namespace

// Assembles the service from the road's dependencies. Both adapters and the log callback hold this
// road's address, so the road must stay in place for as long as the service is used.
void GenerationRoad::BuildMediaAttempts() {
  mediaattempt::Options o;
  // With no repository the option keeps its default, and the connections below receive the same
  // empty optional.
  if (deps_.repo) o.repo = *deps_.repo;
  o.secrets = localcrypto::TaskCodec{deps_.data_dir.string()};
  o.connections = std::make_shared<AttemptConnections>(this, deps_.repo);
  o.runtime = std::make_shared<AttemptRuntime>(this, deps_.runtime);
  o.completion = deps_.completion;
  o.log = [this](std::string_view user_id, std::string_view task_id, std::string_view level,
                 std::string_view message, std::string_view payload) {
    return Log(user_id, task_id, level, message, payload);
  };
  o.logger = deps_.log;
  // The options are moved in, so nothing may read them after this line. Code still holding an
  // earlier pointer keeps that earlier service.
  media_attempts_ = std::make_shared<const mediaattempt::Service>(std::move(o));
}

}  // namespace zolvex::app
