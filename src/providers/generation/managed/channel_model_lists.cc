#include "providers/generation/managed/channel_model_lists.h"

#include <boost/json.hpp>
#include <utility>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/generation/managed/managed_credentials.h"
#include "providers/generation/protocols/protocol_transport_binding.h"
#include "providers/modelcatalog/catalogues/local_channel.h"
#include "system/outbound/header_rules.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

std::string BodyText(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A model list asked for a configured channel by its id and without a key
// (the settings page holds only the masked form) uses the key stored for
// that channel, and only while the address asked for keeps the stored
// scheme, host and port: a stored key never travels to another origin.
void UseStoredChannelKey(ChannelModelsRequest& r, const Result<std::string>& config) {
  if (!Trim(r.api_key).empty() || Trim(r.channel_id).empty() || !Trim(r.credential_ref).empty()) {
    return;
  }
  if (!config) return;
  auto channel = modelcatalog::LocalChannelConfig(*config, Trim(r.channel_id));
  if (!channel || !*channel) return;
  const json::value* base = (*channel)->if_contains("baseUrl");
  const json::value* key = (*channel)->if_contains("apiKey");
  if (base == nullptr || !base->is_string() || key == nullptr || !key->is_string()) return;
  if (!SameCredentialOrigin(std::string_view(base->get_string()), r.base_url)) return;
  r.api_key = std::string(key->get_string());
}

}  // namespace

Result<ChannelModelsRequest> ChannelModelsRequestFromJson(const json::object& body) {
  ChannelModelsRequest request;
  request.base_url = BodyText(body, "baseUrl");
  request.api_key = BodyText(body, "apiKey");
  request.api_format = BodyText(body, "apiFormat");
  request.channel_id = BodyText(body, "channelId");
  request.credential_ref = BodyText(body, "credentialRef");
  request.protocol = BodyText(body, "protocol");
  if (const json::value* headers = body.if_contains("headers");
      headers != nullptr && !headers->is_null()) {
    ZX_ASSIGN_OR_RETURN(request.headers, outbound::ParseOutboundHeadersJSON(WriteJson(*headers)));
  }
  return request;
}

ChannelModelLists::ChannelModelLists(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.send) deps_.send = ProviderCatalogSender();
}

Result<std::vector<modelcatalog::ChannelModelCatalogItem>> ChannelModelLists::Fetch(
    const Context& ctx, std::string_view user_id, ChannelModelsRequest request) const {
  const auto read_config = [this]() -> Result<std::string> {
    if (!deps_.read_config) return Fail(Error::New("本地模型配置不可读"));
    return deps_.read_config();
  };
  ChannelCatalogPorts ports;
  // The managed channel lists its models with the key its own
  // configuration keeps.
  ports.resolve = [read_config](const Context&, ChannelModelsRequest& r) -> Status {
    ZX_RETURN_IF_ERROR(ResolveChannelModelsRequest(&r, nullptr, read_config));
    UseStoredChannelKey(r, read_config());
    return Ok();
  };
  ports.fetch = ChannelCatalogBytesFetcher(deps_.send, nullptr);
  return FetchChannelModelCatalog(ctx, user_id, ports, std::move(request));
}

}  // namespace zolvex::generation
