// The local channel snapshot: the channels and model profiles of the
// effective provider configuration flattened into one record per listed
// model, the two questions asked of a record (did its capability come from
// a versioned managed list, was it declared at all), and the request
// configuration of one local channel. The generation executor, the canvas
// workflows, the assistant's configuration, the public catalogue and the
// capability draft read configuration documents only through here.
//
// Pure functions of their arguments, safe from any thread; results are new
// values owned by the caller.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"

namespace zolvex::modelcatalog {

struct LocalChannelModel {
  std::string channel_id;         // the channel's "id" exactly as stored
  std::string channel_scope;      // "scope", trimmed
  std::string base_url;           // "baseUrl" as stored
  bool enabled = true;            // "enabled"; true when absent or null
  std::string model;              // the name as listed in "models"
  std::string display_name;       // the profile's trimmed "displayName", else the model
  std::string capability;         // the profile's "capability" as stored
  std::string protocol;           // the profile's "protocol" as stored
  std::string capability_source;  // "capabilitySource", trimmed; "user" when written by the user
  // "capabilityConfig" as a generic value; absent when missing, null or not
  // valid JSON.
  std::optional<boost::json::value> capability_config;
  // Version markers of capabilities taken from a managed model list; absent
  // when missing or null.
  std::optional<std::string> image_capabilities_version;
  std::optional<std::string> video_capabilities_version;
  std::optional<std::string> media_capabilities_version;
  std::string video_pricing;  // "videoPricing" as JSON text, "" when absent
  std::string pricing;        // "pricing" as JSON text, "" when absent

  // The capability word's section came from a versioned managed list.
  bool HasVersionedCapability(std::string_view capability_word) const;
  // Versioned, or a section for the model's own capability that a system
  // channel or the user wrote.
  bool HasDeclaredCapability() const;
};

// The "channels" list of a configuration document (null when it has none);
// the error of a document that is not an object or whose list is not one.
Result<const boost::json::array*> LocalConfigChannels(const boost::json::value& document);

// One record per name of each channel's "models", in document order. An
// empty or unreadable document gives an empty list.
std::vector<LocalChannelModel> ParseLocalChannelModels(std::string_view document);

// The request configuration of the first channel with exactly that id:
// "baseUrl", "apiKey", "apiFormat" and "interfaceType" always; "secretKey",
// "credentialRef", "referenceAssetOrigin" (trimmed) and "headers" when set;
// "channelId" for the managed channel only. nullopt when no channel has the
// id; the decoding error of an unreadable document.
Result<std::optional<boost::json::object>> LocalChannelConfig(std::string_view document,
                                                              std::string_view channel_id);

// A task configuration that names a channel of the local configuration,
// by "channelId" or, without one, by the channel's own "baseUrl" (the first
// such channel), takes that channel's address and credentials from the
// document: "baseUrl", "apiKey", "secretKey", "headers",
// "referenceAssetOrigin" and "credentialRef" are replaced whatever the
// request carried (the page holds only redacted keys), "channelId" is
// dropped, and "apiFormat" and "interfaceType" come from the channel where
// the request gives none; a "protocol" the channel's profile of the
// request's "model" keeps is its "interfaceType" whatever the request or
// the channel gives. A configuration of the managed account
// ("credentialRef" set, or the managed channel's id) or one naming no
// channel of the document is left as it is; true when one was rewritten.
// An unreadable document is an error only when a channel id was named.
Result<bool> ApplyLocalChannelCredentials(boost::json::object& config, std::string_view document);
// The capability document the local configuration keeps for the model a
// task configuration sends to, once ApplyLocalChannelCredentials gave it a
// channel's address and key: the profile of its "model" on the first
// channel, other than the managed one, with that base address and key that
// lists the model. nullopt when the configuration names a channel id (a
// system channel or the managed one) or a managed credential, when no
// channel of the document has that address and key, or when the profile
// has no document; the decoding error of an unreadable document.
Result<std::optional<boost::json::value>> LocalModelCapabilityConfig(
    std::string_view document, const boost::json::object& config);
// Whether ApplyLocalChannelCredentials may rewrite `config`: it names a
// channel by "channelId" or "baseUrl" and is not the managed account's.
// Lets a caller skip reading the document when it cannot matter.
bool NamesLocalChannel(const boost::json::object& config);

}  // namespace zolvex::modelcatalog
