// Where a frozen request may still be sent: the channel it was frozen for,
// found again with the same origin and the same credentials.
#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/generation/managed.h"
#include "providers/generation/transport/url.h"
#include "store/repository/core/repository.h"
#include "system/outbound/header_rules.h"
#include "tasks/mediaattempt/service.h"

namespace zolvex::mediaattempt {
namespace {

namespace json = boost::json;

// One configured channel with its key and header values already decrypted. An entry without a
// boolean "enabled" keeps the default and counts as enabled.
struct LocalChannel {
  std::string id;
  bool enabled = true;
  std::string base_url;
  std::string api_key;
  std::vector<outbound::OutboundHeader> headers;
};

// A missing member and one of another type both read as empty, so a numeric id such as 7 is
// treated as no id.
std::string Member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Same scheme and host, the same Authorization the channel would send
// today, and the same first values of the other credential headers.
bool SameFrozenImageIdentity(std::string_view base_url, std::string_view api_key,
                             const std::vector<outbound::OutboundHeader>& channel_headers,
                             std::string_view url, const outbound::Headers& frozen) {
  if (!generation::SameProviderOrigin(base_url, url)) return false;
  outbound::HttpRequest built;
  // Trimming only decides whether a key exists; the value itself is used as stored, so a stray
  // space in it makes the comparison below fail.
  if (!Trim(api_key).empty()) built.headers.Set("Authorization", "Bearer " + std::string(api_key));
  // Applied after the key, so the comparison uses the headers as they stand once the channel's own
  // header rules have run.
  outbound::ApplyOutboundHeaders(&built, channel_headers);
  const std::string authorization = built.headers.Get("Authorization");
  // Two requests that both lack Authorization do not match: without this test, an equal origin and
  // no credentials would pass as the same identity.
  if (authorization.empty() || authorization != frozen.Get("Authorization")) return false;
  for (std::string_view name : {"X-API-Key", "X-Goog-API-Key", "Cookie"}) {
    if (built.headers.Get(name) != frozen.Get(name)) return false;
  }
  return true;
}

}  // namespace

// The channels of the local provider configuration file, their sealed
// values opened.
static zolvex::Result<std::vector<LocalChannel>> ReadLocalConfiguredChannels(
    const Connections* connections, const localcrypto::TaskCodec& codec) {
  std::vector<LocalChannel> out;
  // No connections, a blank file or a missing channel list is an empty result, not an error.
  // Errors are kept for content that cannot be read, parsed or decrypted.
  if (connections == nullptr) return out;
  ZX_ASSIGN_OR_RETURN(std::string content, connections->ReadLocalModelConfig());
  if (Trim(content).empty()) return out;
  ZX_ASSIGN_OR_RETURN(json::object root, ParseJsonObject(content));
  const json::value* channels = root.if_contains("channels");
  if (channels == nullptr || !channels->is_array()) return out;
  for (const json::value& item : channels->get_array()) {
    if (!item.is_object()) continue;
    const json::object& o = item.get_object();
    LocalChannel c;
    c.id = Member(o, "id");
    if (const json::value* e = o.if_contains("enabled"); e != nullptr && e->is_bool()) {
      c.enabled = e->get_bool();
    }
    c.base_url = Member(o, "baseUrl");
    // One value that fails to decrypt fails the whole read instead of dropping its channel, so
    // callers never work from a partly read list.
    ZX_ASSIGN_OR_RETURN(c.api_key, codec.Decrypt(Member(o, "apiKey")));
    if (const json::value* h = o.if_contains("headers"); h != nullptr && h->is_array()) {
      for (const json::value& header : h->get_array()) {
        if (!header.is_object()) continue;
        outbound::OutboundHeader entry;
        entry.name = Member(header.get_object(), "name");
        ZX_ASSIGN_OR_RETURN(entry.value, codec.Decrypt(Member(header.get_object(), "value")));
        // The name is checked after decryption, so even a nameless header can fail the read.
        if (!entry.name.empty()) c.headers.push_back(std::move(entry));
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Tries the most direct evidence first: the id on the attempt, then the one in the call's
// metadata, then the managed marker in the task input. Only when all three are absent does it
// compare the request with the local channels. An empty string means no channel was identified.
std::string Service::ResolveFrozenChannelID(const model::RouteAttempt& attempt,
                                            const std::string& url,
                                            const outbound::Headers& headers,
                                            const model::Task& task,
                                            const generation::CallMeta& meta) const {
  if (std::string id = Trim(attempt.channel_id); !id.empty()) return id;
  if (std::string id = Trim(meta.channel_id); !id.empty()) return id;
  if (generation::IsManagedTaskInput(task.input_json)) return kManagedChannelID;
  auto channels = ReadLocalConfiguredChannels(options_.connections.get(), options_.secrets);
  // A failed read gives the same empty id as no match, whereas ImageRecoveryChannelAvailable
  // passes that error on.
  if (!channels) return {};
  for (const LocalChannel& c : *channels) {
    std::string id = Trim(c.id);
    // A local entry using the managed id is skipped, so it cannot be taken for the managed
    // channel. Among the rest, the first match in file order wins.
    if (id.empty() || id == kManagedChannelID || !c.enabled) continue;
    if (SameFrozenImageIdentity(c.base_url, c.api_key, c.headers, url, headers)) return id;
  }
  return {};
}

// Follows one of three paths: the channel recorded on the attempt, the managed credential, or the
// local channels. False means the request may not be sent again; an error means that could not be
// determined, so callers should keep the two apart.
zolvex::Result<bool> Service::ImageRecoveryChannelAvailable(const model::RouteAttempt* attempt,
                                                            const WireRequest& wire) const {
  if (attempt == nullptr) return false;
  const outbound::Headers frozen = wire.Headers();
  const std::string frozen_channel = Trim(wire.channel_id);
  if (std::string channel_id = Trim(attempt->channel_id); !channel_id.empty()) {
    // Two recorded ids must agree: attempt "a" with wire "b" is refused, while an empty wire id
    // leaves the attempt's id to decide.
    if (!frozen_channel.empty() && frozen_channel != channel_id) return false;
    if (!options_.connections) return false;
    auto channel = options_.connections->SystemChannel(channel_id);
    if (!channel) {
      // A deleted channel is a definite no; any other lookup failure says nothing about the
      // channel and is returned as an error.
      if (channel.error().Is(repository::kErrNotFound)) return false;
      return Fail(channel.error());
    }
    std::vector<outbound::OutboundHeader> headers;
    if (!Trim(channel->headers_json).empty()) {
      ZX_ASSIGN_OR_RETURN(std::string plain, options_.secrets.Decrypt(channel->headers_json));
      ZX_ASSIGN_OR_RETURN(headers, outbound::ParseOutboundHeadersJSON(plain));
    }
    return SameFrozenImageIdentity(channel->base_url, channel->api_key, headers, wire.url, frozen);
  }
  if (frozen_channel == kManagedChannelID) {
    if (!options_.connections || !options_.connections->HasManagedCredential()) return false;
    auto credential = options_.connections->LookupManagedCredential();
    if (!credential) {
      const auto* app = credential.error().As<AppError>();
      // An application error below 500 is taken as a definite no. Status 500 and above, or an
      // error of another kind, goes back to the caller.
      if (app != nullptr && app->status < 500) return false;
      return Fail(credential.error());
    }
    // The managed credential brings no extra headers, so a frozen request that carries, say, a
    // Cookie value does not match.
    return SameFrozenImageIdentity(credential->base_url, credential->api_key, {}, wire.url, frozen);
  }
  ZX_ASSIGN_OR_RETURN(std::vector<LocalChannel> channels,
                      ReadLocalConfiguredChannels(options_.connections.get(), options_.secrets));
  bool configured_address = false;
  for (const LocalChannel& c : channels) {
    const std::string id = Trim(c.id);
    // With a frozen id only that channel is considered; without one, every channel is a candidate.
    if (!frozen_channel.empty() && id != frozen_channel) continue;
    if (c.enabled && SameFrozenImageIdentity(c.base_url, c.api_key, c.headers, wire.url, frozen)) {
      return true;
    }
    // The named channel was found but is disabled or has changed, so the search ends and the
    // result is false.
    if (!frozen_channel.empty()) break;
    // Disabled channels count here too. With no frozen id, a single disabled channel at the
    // request's origin sets this flag and the result is false; with an empty list it stays unset
    // and the result is true.
    configured_address = configured_address || generation::SameProviderOrigin(c.base_url, wire.url);
  }
  // A request frozen from the task's own connection, at an address no
  // configured channel serves, carries its address and key in the sealed
  // request itself: a resend reaches the same provider under the same
  // credentials by construction. One at a configured channel's address
  // follows that channel, whose key may since have been replaced.
  return frozen_channel.empty() && !configured_address;
}

}  // namespace zolvex::mediaattempt
