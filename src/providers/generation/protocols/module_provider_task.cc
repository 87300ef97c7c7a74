/*
 * Builds the host call for a function of a script module and uses it to read a provider's model
 * list. The list request passes the cleaned base URL and the API key to the module's `models`
 * function, then checks the whole reply before turning it into catalogue items. Host failures and
 * unusable replies become catalogue errors with a status and a reason code. The lister wraps this
 * for callers that know only a protocol name, and finds the module through the context's registry.
 */
#include "providers/generation/protocols/module_provider_task.h"

#include <boost/json.hpp>
#include <filesystem>
#include <set>

#include "base/kernel/text.h"
#include "providers/generation/registry.h"
#include "system/channelurl/join.h"

namespace zolvex::generation {
namespace {

boost::json::object ModuleConfigArgs(std::string_view base_url, std::string_view api_key) {
  boost::json::object config;
  config["baseUrl"] = channelurl::CleanBase(base_url);
  config["apiKey"] = std::string(api_key);
  return config;
}

// A missing, null or non-string field reads as empty, the same as blank text, so callers need only
// one test for "not given".
std::string ModuleString(const boost::json::object& item, std::string_view key) {
  const boost::json::value* v = item.if_contains(key);
  return v != nullptr && v->is_string() ? Trim(v->as_string()) : std::string();
}

}  // namespace

zolvex::Result<ModuleHostCall> MakeModuleHostCall(std::string_view function,
                                                  boost::json::object args,
                                                  const protocol::ModuleProvider& provider) {
  // An empty path is not absolute either, so a provider without a module also fails here.
  if (!std::filesystem::path(provider.module).is_absolute()) {
    return Fail("插件 " + provider.plugin + " 的生成接口没有安装目录");
  }
  ModuleHostCall call;
  call.plugin_id = provider.plugin;
  // A blank revision falls back to the version: " r7 " gives "r7", while an empty one with version
  // "2.0.0" gives "2.0.0".
  call.revision = Trim(provider.revision);
  if (call.revision.empty()) call.revision = Trim(provider.info.version);
  call.module = provider.module;
  call.function = std::string(function);
  call.args = std::move(args);
  return call;
}

zolvex::Result<std::vector<modelcatalog::ChannelModelCatalogItem>> ListModuleProviderModels(
    const Context& ctx, const Host& host, std::string_view base_url, std::string_view api_key,
    const protocol::ModuleProvider& provider) {
  boost::json::object args;
  args["config"] = ModuleConfigArgs(base_url, api_key);
  auto call = MakeModuleHostCall("models", std::move(args), provider);
  if (!call) return Fail(call.error());
  boost::json::value raw;
  auto done =
      host.Do(ctx, raw, call->plugin_id, call->revision, call->module, call->function, call->args);
  if (!done) {
    // Only an expired deadline maps to 504; other host failures, including an exception thrown by
    // the script, map to 502 and keep their text in the message.
    if (done.error().Is(kErrDeadlineExceeded)) {
      return Fail(CatalogError(504, "catalog_timeout", "插件读取模型超时，请检查服务地址后重试",
                               done.error()));
    }
    return Fail(CatalogError(502, "catalog_upstream_failed",
                             "插件读取模型失败：" + done.error().Text(), done.error()));
  }
  // Must come before the array check, since null is not an array and would otherwise be reported
  // as a malformed reply.
  if (raw.is_null() || (raw.is_array() && raw.as_array().empty())) {
    return Fail(CatalogError(502, "catalog_unsupported", "这个插件不提供模型列表，请手动添加模型"));
  }
  const auto invalid = [] {
    return CatalogError(502, "catalog_response_invalid", "插件返回的模型列表格式不对");
  };
  if (!raw.is_array()) return Fail(invalid());
  // One bad entry rejects the whole list, before any item is built. A missing or null field
  // passes, but `{id: 7}` does not. The second loop relies on this when it calls as_object without
  // a check.
  for (const boost::json::value& v : raw.as_array()) {
    if (!v.is_object()) return Fail(invalid());
    for (std::string_view key : {"id", "displayName", "capability"}) {
      const boost::json::value* field = v.as_object().if_contains(key);
      if (field != nullptr && !field->is_string() && !field->is_null()) return Fail(invalid());
    }
  }
  // With no category or several there is no single answer, so the default stays empty.
  std::string default_type;
  if (provider.info.categories.size() == 1) default_type = provider.info.categories.front();
  std::vector<modelcatalog::ChannelModelCatalogItem> items;
  std::set<std::string, std::less<>> seen;
  for (const boost::json::value& v : raw.as_array()) {
    const boost::json::object& item = v.as_object();
    std::string id = ModuleString(item, "id");
    // Ids are compared after trimming, so " m1 " and "m1" are the same model and the first one
    // wins. The set keeps its own copy, which leaves `id` free to be moved below.
    if (id.empty() || !seen.insert(id).second) continue;
    modelcatalog::ChannelModelCatalogItem out;
    out.id = std::move(id);
    out.display_name = ModuleString(item, "displayName");
    std::string capability = ModuleString(item, "capability");
    if (capability.empty()) capability = Trim(default_type);
    out.model_type = modelcatalog::NormalizeCatalogModelType(capability);
    items.push_back(std::move(out));
  }
  return items;
}

// The returned function shares ownership of the host, so the host lives as long as the lister
// does. An empty optional means "not a module provider"; a module that was asked and failed comes
// back as a filled optional holding the error.
ModuleProviderModelLister ModuleProviderModelListerFor(std::shared_ptr<const Host> host) {
  return [host](const Context& ctx, std::string_view protocol, std::string_view base_url,
                std::string_view api_key)
             -> std::optional<zolvex::Result<std::vector<modelcatalog::ChannelModelCatalogItem>>> {
    auto [adapter, found] = ProtocolAdapterForContext(ctx, protocol);
    if (!found || adapter == nullptr || host == nullptr) return std::nullopt;
    const auto* module = adapter->Capabilities().module;
    if (module == nullptr) return std::nullopt;
    return ListModuleProviderModels(ctx, *host, base_url, api_key, *module);
  };
}

}  // namespace zolvex::generation
