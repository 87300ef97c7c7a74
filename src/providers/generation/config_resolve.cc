/*
 * Works through a chain of checks and returns at the first that fails: headers, channel id, the
 * channel, a model key, the channel's row for that key, then the variant or the model names. What
 * the request names decides which rows are looked up. Only after the last check are address, keys,
 * headers and protocol taken from the channel and its model, replacing what the request carried. A
 * configuration that names no channel leaves early, once its address has passed the policy.
 */
#include "providers/generation/config_resolve.h"

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/modelcatalog/catalogues/system_catalog.h"
#include "store/repository/catalogue/channel_models.h"
#include "system/outbound/header_rules.h"

namespace zolvex::generation {
namespace {

// Drops one leading "models/", so that "models/gpt-image" and "gpt-image" compare as the same
// provider model.
std::string StripModelsPrefix(std::string s) {
  if (s.size() >= 7 && s.starts_with("models/")) s.erase(0, 7);
  return s;
}

// The first model name of a channel's stored models list: strings, or
// objects naming the model under "name" or "id".
std::string FirstListedModel(std::string_view models_json) {
  // Text that does not parse, or is no array, gives an empty name. An entry without a name is
  // passed over and does not end the search: [1, {"id":"a"}] gives "a".
  auto parsed = ParseJson(models_json);
  if (!parsed || !parsed->is_array()) return "";
  for (const json::value& v : parsed->as_array()) {
    std::string name;
    if (v.is_string()) {
      name = Trim(v.as_string());
    } else if (v.is_object()) {
      name = FirstNonEmpty({JsonString(v.as_object(), "name").value_or(""),
                            JsonString(v.as_object(), "id").value_or("")});
    }
    if (!name.empty()) return name;
  }
  return "";
}

// A protocol not listed here counts as "openai"; "newapi" is one that ends up there.
std::string FormatFor(std::string_view protocol) {
  if (protocol == "claude-api") return "claude";
  if (protocol == "gemini-veo" || protocol == "gemini-image") return "gemini";
  return "openai";
}

}  // namespace

// Only the requested names are trimmed here; the key and the channel's provider model are compared
// as given, so the caller prepares them. A blank request passes because it claims no model.
bool TrustedSystemModelIdentity(std::string_view model_key, std::string_view requested_model,
                                std::string_view requested_provider_model,
                                std::string_view channel_provider_model) {
  auto fits = [&](std::string_view value) {
    std::string v = Trim(value);
    return v.empty() || v == model_key ||
           (!channel_provider_model.empty() && v == channel_provider_model);
  };
  return fits(requested_model) && fits(requested_provider_model);
}

Result<Config> ResolveProviderConfig(const repository::Repository& repo,
                                     const ConfigResolution& resolution, Config config) {
  const outbound::TargetPolicy& policy =
      resolution.policy ? *resolution.policy : outbound::DefaultTargetPolicy();
  // Done before the direct path returns, so a direct configuration leaves with normalised headers.
  // On the channel path they are replaced later, but a header that fails here still ends the
  // request.
  ZX_ASSIGN_OR_RETURN(config.headers, outbound::NormalizeOutboundHeaders(config.headers));
  if (resolution.local_mode && !Trim(config.channel_id).empty()) {
    return Fail("本地工作区不支持系统渠道配置");
  }
  std::string channel_id = Trim(config.channel_id);
  // Without an id the base URL may name the channel, as the path /api/ai/system/ch1 does for
  // "ch1"; if it names none, the configuration is direct.
  if (channel_id.empty()) channel_id = modelcatalog::SystemChannelIDFromBaseURL(config.base_url);
  if (channel_id.empty()) {
    ZX_RETURN_IF_ERROR(policy.ValidateOutboundURL(config.base_url));
    return config;
  }
  if (!resolution.lookup) return Fail("系统渠道不存在或已停用");
  auto channel = resolution.lookup->Find(channel_id);
  if (!channel) {
    if (channel.error().Is(kErrChannelKeyUnopened)) return Fail(channel.error());
    return Fail("系统渠道不存在或已停用");
  }

  // The key is sought in this order: the request's key, its model name, the first model listed for
  // the channel, and last the list stored on the channel itself.
  std::string model_key = FirstNonEmpty({config.channel_model_key, config.model});
  if (model_key.empty()) {
    ZX_ASSIGN_OR_RETURN(auto listed, repository::ChannelModels(repo, channel->id, true));
    if (!listed.models.empty()) model_key = Trim(listed.models.front().model_key);
  }
  if (model_key.empty()) model_key = FirstListedModel(channel->models_json);
  if (model_key.empty()) return Fail("系统渠道未配置可用模型");
  ZX_RETURN_IF_ERROR(policy.ValidateOutboundURL(channel->base_url));

  // Whichever way the key was found, the channel must have a model under it, so a name that stands
  // only in models_json is refused.
  auto channel_model = repository::ChannelModelByKey(repo, channel->id, model_key);
  if (!channel_model) return Fail("当前系统渠道未授权该模型");
  if (Trim(channel_model->protocol).empty()) return Fail("当前模型尚未配置请求协议");

  std::string requested_provider = StripModelsPrefix(Trim(config.provider_model_key));
  const std::string channel_provider = StripModelsPrefix(Trim(channel_model->provider_model_key));
  // A variant id takes the place of the identity check: the variant must belong to this channel
  // model and be enabled. Its provider model is used when the request names none.
  if (!Trim(config.variant_id).empty()) {
    const model::ChannelModelVariant* variant = nullptr;
    for (const auto& v : channel_model->variants) {
      if (v.id == config.variant_id && v.enabled) {
        variant = &v;
        break;
      }
    }
    if (!variant) return Fail("当前模型规格已更新，请重新创建任务");
    requested_provider = FirstNonEmpty({requested_provider, variant->provider_model_key});
  } else if (!TrustedSystemModelIdentity(model_key, config.model, requested_provider,
                                         channel_provider)) {
    return Fail("系统渠道模型标识不一致");
  }

  // Empty text means no headers and is not handed to the parser, which expects JSON.
  ZX_ASSIGN_OR_RETURN(auto headers,
                      channel->headers_json.empty()
                          ? Result<std::vector<outbound::OutboundHeader>>{}
                          : outbound::ParseOutboundHeadersJSON(channel->headers_json));
  config.channel_id = channel->id;
  config.interface_type = channel_model->protocol;
  config.api_format = FormatFor(channel_model->protocol);
  config.base_url = channel->base_url;
  config.api_key = channel->api_key;
  config.secret_key = channel->secret_key;
  config.headers = std::move(headers);
  config.channel_model_key = model_key;
  config.provider_model_key = requested_provider;
  // The name to send is the requested or variant provider model, then the row's, then the key.
  // With key "claude-sonnet" and no requested name, model becomes the row's
  // "anthropic/claude-sonnet" while provider_model_key stays empty.
  config.model = FirstNonEmpty({requested_provider, channel_model->provider_model_key, model_key});
  return config;
}

}  // namespace zolvex::generation
