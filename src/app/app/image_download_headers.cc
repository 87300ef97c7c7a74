#include "app/app/image_download_headers.h"

#include <boost/json.hpp>

#include "base/kernel/text.h"
#include "providers/generation/managed.h"
#include "providers/generation/transport/auth.h"
#include "providers/generation/transport/protocol_auth.h"
#include "providers/generation/types.h"
#include "providers/protocol/registry.h"
#include "store/repository/tasks/task_completion.h"
#include "system/outbound/header_rules.h"
#include "system/outbound/url.h"

namespace zolvex::app {
namespace {

// Scheme, host and port must all match: a key meant for one port of a host
// must not reach another service on that host.
bool SameOrigin(std::string_view base_url, std::string_view url) {
  auto base = outbound::ParseURL(Trim(base_url));
  auto target = outbound::ParseURL(url);
  if (!base || !target) return false;
  return !base->host.empty() && base->scheme == target->scheme &&
         ToLowerAscii(base->host) == ToLowerAscii(target->host) &&
         base->port_number == target->port_number;
}

}  // namespace

Result<std::string> StoredImageDeliveryCipher(std::string_view input_json) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(input_json, ec);
  if (ec || !doc.is_object()) return Fail(Error::New("task input is not a JSON object"));
  const boost::json::value* v = doc.as_object().if_contains("imageDeliveryCipher");
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(Error::New("imageDeliveryCipher is not a string"));
  return std::string(v->as_string());
}

Result<std::optional<outbound::Headers>> ImageDownloadHeaders(const ImageDownloadHeaderPorts& ports,
                                                              std::string_view user_id,
                                                              std::string_view delivery_key,
                                                              std::string_view kind,
                                                              std::string_view url) {
  if (Trim(kind) != "image") return std::optional<outbound::Headers>();
  const size_t colon = delivery_key.find(':');
  if (colon == std::string_view::npos) return Fail("generation artifact identity is incomplete");
  ZX_ASSIGN_OR_RETURN(model::Task task,
                      repository::TaskForUser(ports.repo, user_id, delivery_key.substr(0, colon)));
  if (Trim(task.input_json).empty() || generation::IsManagedTaskInput(task.input_json)) {
    return std::optional<outbound::Headers>();
  }
  if (!ports.decrypt_task_input || !ports.decrypt_setting || !ports.resolve_config) {
    return Fail("generation media adapter is not initialized");
  }
  ZX_ASSIGN_OR_RETURN(std::string opened, ports.decrypt_task_input(task.input_json));
  generation::Input input;
  ZX_RETURN_IF_ERROR(generation::DecodeInput(opened, input));
  ZX_ASSIGN_OR_RETURN(std::string cipher, StoredImageDeliveryCipher(opened));
  generation::Config config = input.config;
  if (!Trim(cipher).empty()) {
    ZX_ASSIGN_OR_RETURN(std::string plain, ports.decrypt_setting(cipher));
    ZX_RETURN_IF_ERROR(generation::DecodeConfig(plain, config));
  }
  if (generation::IsManagedChannel(config.channel_id, config.credential_ref, config.base_url)) {
    return std::optional<outbound::Headers>();
  }
  if (Trim(config.base_url).empty() && Trim(config.channel_id).empty()) {
    return std::optional<outbound::Headers>();
  }
  const bool admitted = task.creation_submission_id &&
                        !Trim(*task.creation_submission_id).empty() &&
                        ports.resolve_admitted_config;
  ZX_ASSIGN_OR_RETURN(generation::Config resolved, admitted ? ports.resolve_admitted_config(config)
                                                            : ports.resolve_config(config));
  if (!SameOrigin(resolved.base_url, url)) return std::optional<outbound::Headers>();
  generation::ProviderRequest request;
  request.http.method = "GET";
  request.http.url = std::string(url);
  std::optional<protocol::ManifestAuth> media_auth;
  if (ports.registry && !Trim(resolved.interface_type).empty()) {
    protocol::AdapterPtr adapter = ports.registry->Resolve(Trim(resolved.interface_type));
    media_auth = generation::DeclaredMediaAuth(adapter.get());
  }
  if (media_auth) {
    ZX_RETURN_IF_ERROR(generation::ApplyProtocolAuth(request, resolved, *media_auth,
                                                     ports.clock ? *ports.clock : RealClock()));
  } else {
    generation::ApplyAuth(&request.http, resolved);
  }
  outbound::ApplyOutboundHeaders(&request.http, resolved.headers);
  return std::optional<outbound::Headers>(request.http.headers);
}

}  // namespace zolvex::app
