// Provider plug-ins whose logic is a script module: the host call of one of
// their functions and the model list of the channel settings page, run
// through the plug-in host.
//
// No state of its own; safe from any thread when the host is.
#pragma once

#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/protocols/channel_catalog_fetch.h"
#include "providers/generation/protocols/plugin_host.h"
#include "providers/modelcatalog/catalogues/channel_catalog.h"
#include "providers/protocol/module_provider.h"

namespace zolvex::generation {

// What the plug-in host is asked to run.
struct ModuleHostCall {
  std::string plugin_id;
  std::string revision;
  std::string module;
  std::string function;
  boost::json::object args;
};

// Fails "插件 <id> 的生成接口没有安装目录" unless the module path is absolute.
zolvex::Result<ModuleHostCall> MakeModuleHostCall(std::string_view function,
                                                  boost::json::object args,
                                                  const protocol::ModuleProvider& provider);

// The provider's models; failures are catalogue errors.
zolvex::Result<std::vector<modelcatalog::ChannelModelCatalogItem>> ListModuleProviderModels(
    const Context& ctx, const Host& host, std::string_view base_url, std::string_view api_key,
    const protocol::ModuleProvider& provider);

// The catalogue fetch's lister over the context's protocol registry:
// nullopt unless the protocol names a module provider.
ModuleProviderModelLister ModuleProviderModelListerFor(std::shared_ptr<const Host> host);

}  // namespace zolvex::generation
