#include "app/app/protocol_registry.h"

#include <utility>

#include "app/app/application.h"
#include "app/app/workspace_plugins.h"
#include "base/kernel/json_writer.h"
#include "providers/generation/registry.h"
#include "providers/plugins/runtime.h"
#include "providers/workspace/provider_config.h"
#include "store/repository/catalogue/provider_reference_store.h"

namespace zolvex::app {
namespace {

// The caller's sentence with the cause after it, the cause still found by
// Is and As along the chain.
Error Because(std::string_view sentence, const Error& cause) {
  return Error::WithIdentity(Error::New(std::string(sentence) + cause.Text()), cause);
}

}  // namespace

std::string ReferenceUsagesToJson(const ReferenceUsages& usages) {
  JsonWriter w;
  w.BeginObject();
  for (const auto& [id, usage] : usages) {
    w.Key(id)
        .BeginObject()
        .Int("configured", usage.configured)
        .Int("pendingTasks", usage.pending_tasks)
        .EndObject();
  }
  w.EndObject();
  return w.Done();
}

zolvex::Result<std::map<std::string, int64_t>> PluginReferences::ConfiguredProtocols() const {
  ZX_ASSIGN_OR_RETURN(workspace::ProviderConfig store,
                      workspace::ProviderConfig::New(data_dir_.string()));
  return store.SavedProtocolReferences();
}

zolvex::Result<ReferenceUsages> PluginReferences::ReferencedProviders() const {
  // Read first, so a configuration that cannot be read is told apart from
  // one whose protocols cannot be counted.
  auto store = workspace::ProviderConfig::New(data_dir_.string());
  if (!store) return Fail(Because("读取本地模型配置失败：", store.error()));
  if (auto loaded = store->LoadEffectiveModelConfig(); !loaded) {
    return Fail(Because("读取本地模型配置失败：", loaded.error()));
  }
  auto configured = store->SavedProtocolReferences();
  if (!configured) return Fail(Because("盘点本地模型配置协议失败：", configured.error()));

  ReferenceUsages out;
  for (const auto& [id, n] : *configured) {
    if (n > 0) out[id].configured += n;
  }
  auto channel_models = repository::ChannelModelProtocolReferences(repo_);
  if (!channel_models) return Fail(Because("盘点系统渠道模型协议失败：", channel_models.error()));
  for (const auto& [id, n] : *channel_models) {
    if (n > 0) out[id].configured += n;
  }
  auto tasks = repository::TaskProviderReferences(repo_);
  if (!tasks) return Fail(Because("盘点未取回结果的任务失败：", tasks.error()));
  for (const auto& [id, n] : *tasks) {
    if (n > 0) out[id].pending_tasks += n;
  }
  return out;
}

std::shared_ptr<const protocol::Registry> WorkspacePlugins::ProtocolRegistry() const {
  std::shared_ptr<const protocol::Registry> official = generation::LoadOfficialFallbackRegistry();
  std::shared_ptr<const protocol::Registry> live = runtime_ ? runtime_->Registry() : nullptr;
  if (!live) return official;
  if (!official) return live;
  // The runtime's registry holds the installed plug-ins only, since the
  // shipped packages are not reconciled into it at opening: the official
  // protocols fill in the ids it leaves free. One merge per pair published.
  std::lock_guard lock(merge_mu_);
  if (merged_live_ == live && merged_official_ == official && merged_) return merged_;
  auto merged = std::make_shared<protocol::Registry>();
  for (const auto* source : {live.get(), official.get()}) {
    for (const auto& meta : source->List("", "", true)) {
      if (merged->Get(meta.id)) continue;
      if (auto adapter = source->Get(meta.id)) (void)merged->Register(adapter);
    }
  }
  merged_live_ = std::move(live);
  merged_official_ = std::move(official);
  merged_ = std::move(merged);
  return merged_;
}

}  // namespace zolvex::app
