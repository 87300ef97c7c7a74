/*
 * Answers two POST routes of the channel editor. The model list request passes a chain of checks,
 * from the acting user through the feature switch and rate limit to the stored-key rule, before
 * the channel model lists make a call with its key. The address request only computes strings from
 * its body and the two public URL functions. Both handlers keep the services pointer they were
 * registered with, so it must outlive the routes.
 */
#include "app/handler/channel_model_routes.h"

#include <boost/json.hpp>
#include <chrono>

#include "app/handler/business_gateway.h"
#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "app/handler/route_bodies.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/generation/managed/channel_model_lists.h"
#include "providers/generation/text/text_task.h"
#include "providers/modelcatalog/catalogues/channel_catalog.h"
#include "providers/providerpreset/protocol_defaults.h"
#include "system/channelurl/join.h"
#include "system/http/envelope.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

constexpr int64_t kChannelBodyLimit = 1024 * 1024;
constexpr size_t kMaxProtocols = 32;

// The stored-key refusal below answers through this too, so a gateway caller cannot tell it from a
// malformed body.
void BadParams(http::Request& r, http::ResponseWriter& w) {
  http::Fail(r, w, 400, std::string_view(kChannelParamsMessage));
}

// A body field that is present must have its declared type.
bool FieldsTyped(const bj::object& o, std::initializer_list<std::string_view> texts) {
  for (std::string_view key : texts) {
    const bj::value* v = o.if_contains(key);
    // Null passes like a missing key: {"apiKey":null} is accepted, {"apiKey":5} is not.
    if (v != nullptr && !v->is_string() && !v->is_null()) return false;
  }
  return true;
}

// The stored configuration document, for the stored-key check of gateway
// calls; null when it cannot be read.
bj::value StoredConfigJson(const http::Request& r) {
  // Starts as a failure, so missing services or a missing configuration store end in the same null
  // as a failed read.
  Result<std::string> bytes = zolvex::Fail("no configuration");
  const Services* deps = ServicesOf(r);
  if (deps != nullptr && deps->provider_config) {
    bytes = deps->provider_config->ReadLocalModelConfig();
  }
  if (!bytes) return nullptr;
  auto parsed = ParseJson(*bytes);
  return parsed ? *parsed : bj::value(nullptr);
}

// A gateway caller that names a stored key may only send it to that
// channel's own stored address.
bool StoredKeyStaysHome(const http::Request& r, const bj::object& request) {
  std::string channel_id = Trim(TextMember(request, "channelId"));
  std::string credential = Trim(TextMember(request, "credentialRef"));
  // Neither a channel nor a credential is named, so no stored key is involved.
  if (channel_id.empty() && credential.empty()) return true;
  // The caller brought its own key. A credentialRef still leads to the check below, even when an
  // apiKey is sent beside it.
  if (!Trim(TextMember(request, "apiKey")).empty() && credential.empty()) return true;
  bj::value stored = StoredConfigJson(r);
  const bj::value* channels =
      stored.is_object() ? stored.get_object().if_contains("channels") : nullptr;
  // An unreadable configuration refuses the request, since the address cannot be compared.
  if (channels == nullptr || !channels->is_array()) return false;
  // The channel id wins when both are given; otherwise the credential reference is itself looked
  // up as a channel id.
  std::string id = channel_id.empty() ? credential : channel_id;
  for (const bj::value& c : channels->get_array()) {
    if (!c.is_object() || TextMember(c.get_object(), "id") != id) continue;
    std::string wanted = channelurl::NormalizeBase(TextMember(request, "baseUrl"));
    // The first channel with the id decides. No address in the request passes; one that differs
    // from the stored address after both are normalised is refused.
    return wanted.empty() ||
           wanted == channelurl::NormalizeBase(TextMember(c.get_object(), "baseUrl"));
  }
  return false;
}

}  // namespace

std::optional<std::string> NormalizeCatalogAPIFormat(std::string_view format) {
  std::string f = ToLowerAscii(Trim(format));
  // Tested after trimming, so a format of blanks alone also means "openai". " Gemini " gives
  // "gemini", and "claude" gives nullopt.
  if (f.empty()) f = "openai";
  if (f == "openai" || f == "gemini") return f;
  return std::nullopt;
}

std::string ChannelCatalogURL(std::string_view base, std::string_view format) {
  // Everything except the exact text "gemini" takes this branch, even "Gemini", which is why the
  // format must be normalised first.
  if (format != "gemini") return channelurl::Join(base, "/models", "/v1");
  if (channelurl::IsRawBase(base)) return channelurl::Join(base, "/models", "/v1beta");
  std::string clean = channelurl::CleanBase(base);
  // Keeps the version from being added twice: a cleaned base "host" gives "host/v1beta/models",
  // and "host/v1beta" gives the same. The comparison ignores case, but the base keeps its own
  // spelling.
  if (!ToLowerAscii(clean).ends_with("/v1beta")) clean += "/v1beta";
  return clean + "/models";
}

void RegisterChannelModelRoutes(http::Group& api, const Services* services) {
  api.Post("/ai/models", [services](http::Request& r, http::ResponseWriter& w) {
    // Checked on each request, so the route exists and answers 503 even when the lists are not
    // available.
    if (services == nullptr || services->channel_models == nullptr) {
      return http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
    }
    auto user = ActingUser(r, w, *services);
    if (!user) return;
    if (auto allowed = services->scope->RequireFeature("customChannels"); !allowed) {
      return http::FailService(r, w, allowed.error());
    }
    // Each user has 30 requests per 60 seconds. The count is taken before the body is read, so
    // malformed requests use it up as well.
    if (!EnforceRateLimit(r, w, "channel-models:" + user->id, 30, std::chrono::seconds(60))) return;
    auto body = r.ReadBody(kChannelBodyLimit);
    if (!body) return BadParams(r, w);
    auto request = ParseJsonObject(*body);
    if (!request || !FieldsTyped(*request, {"baseUrl", "apiKey", "apiFormat", "channelId",
                                            "credentialRef", "protocol"})) {
      return BadParams(r, w);
    }
    // Must come before Fetch, which sends the key out; afterwards a refusal would be too late.
    if (ExternalBusiness(r) && !StoredKeyStaysHome(r, *request)) return BadParams(r, w);
    auto decoded = generation::ChannelModelsRequestFromJson(*request);
    if (!decoded) return http::FailService(r, w, decoded.error());
    auto models = services->channel_models->Fetch(r.ctx, user->id, std::move(*decoded));
    if (!models) return http::FailService(r, w, models.error());
    bj::array items;
    for (auto& item : *models) {
      // A bare id the provider listed without a kind (as the public OpenAI
      // list does) takes the kind the preset keyword table gives it.
      if (item.model_type.empty()) item.model_type = providerpreset::KnownModelCapability(item.id);
      items.push_back(modelcatalog::ChannelModelCatalogItemToJson(item));
    }
    http::Ok(r, w, bj::object{{"models", std::move(items)}});
  });
  api.Post("/ai/request-urls", [services](http::Request& r, http::ResponseWriter& w) {
    if (services == nullptr) {
      return http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
    }
    auto user = ActingUser(r, w, *services);
    if (!user) return;
    auto body = r.ReadBody(kChannelBodyLimit);
    if (!body) return BadParams(r, w);
    auto request = ParseJsonObject(*body);
    if (!request || !FieldsTyped(*request, {"baseUrl", "apiFormat"})) return BadParams(r, w);
    std::vector<std::string> protocols;
    // A missing or null list is the same as an empty one and leaves "text" empty.
    if (const bj::value* list = request->if_contains("protocols");
        list != nullptr && !list->is_null()) {
      // 32 entries pass and 33 are refused; a single entry that is not a string refuses the whole
      // request.
      if (!list->is_array() || list->get_array().size() > kMaxProtocols) return BadParams(r, w);
      for (const bj::value& p : list->get_array()) {
        if (!p.is_string()) return BadParams(r, w);
        protocols.emplace_back(p.get_string());
      }
    }
    std::string base = channelurl::NormalizeBase(TextMember(*request, "baseUrl"));
    std::string format = TextMember(*request, "apiFormat");
    bj::object text;
    // No address yet is not an error: the answer is a success with an empty catalogue address and
    // no text addresses.
    if (base.empty()) return http::Ok(r, w, bj::object{{"catalog", ""}, {"text", text}});
    bool gemini = ToLowerAscii(Trim(format)) == "gemini";
    for (const std::string& protocol : protocols) {
      // Under "gemini" a blank protocol gets no entry at all, while under other formats it goes on
      // to the URL function.
      if (gemini && Trim(protocol).empty()) continue;
      std::string url = generation::TextRequestURLFor(base, format, protocol);
      // The key is the protocol exactly as sent, untrimmed, so the page can look up its own value.
      // Protocols without an address are left out, and duplicates end as one entry.
      if (!url.empty()) text[protocol] = url;
    }
    auto catalog_format = NormalizeCatalogAPIFormat(format);
    // An unknown format leaves only the catalogue address empty; the text addresses found above
    // are still returned.
    std::string catalog = catalog_format ? ChannelCatalogURL(base, *catalog_format) : std::string();
    http::Ok(r, w, bj::object{{"catalog", catalog}, {"text", text}});
  });
}

}  // namespace zolvex::handler
