/*
 * Finds the entries in a configuration's "channels" array that carry the managed id and rewrites
 * them in two directions. On the way out, RedactConfig works on a copy, blanks both key fields and
 * leaves the hasApiKey flag as the sign that a key exists. On the way back, PreserveManagedChannel
 * edits the incoming value, refilling it from the stored one so that a page returning blanks
 * doesn't wipe it. Channels with other ids pass through unchanged.
 */
#include "handler/managed_channel.h"

#include <boost/json.hpp>

#include "kernel/text.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

// A missing key, a value of another type and text that Trim empties all count as blank, so callers
// need no type check first.
bool NonBlankText(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() && !Trim(std::string_view(v->get_string())).empty();
}

// A true answer also guarantees an object; callers rely on that when they call get_object()
// unchecked.
bool IsManaged(const bj::value& channel) {
  if (!channel.is_object()) return false;
  const bj::value* id = channel.get_object().if_contains("id");
  return id != nullptr && id->is_string() && id->get_string() == kManagedChannelID;
}

void DropDeviceSecrets(bj::object& channel) {
  channel.erase("deviceCode");
  channel.erase("device_code");
  channel.erase("encryptedApiKey");
}

// With "k1" stored, an incoming "" or the marker becomes "k1", while an incoming "k2" stays.
void KeepStoredKey(bj::object& channel, const bj::object& stored, std::string_view key) {
  const bj::value* incoming = channel.if_contains(key);
  bool replace = incoming == nullptr || !incoming->is_string() || incoming->get_string().empty() ||
                 incoming->get_string() == kRedactionMarker;
  if (replace && stored.contains(key)) channel[key] = stored.at(key);
}

}  // namespace

bj::value RedactConfig(const bj::value& config, bool has_credential) {
  if (config.is_null()) return nullptr;
  bj::value copy = config;
  if (!copy.is_object()) return copy;
  bj::value* channels = copy.get_object().if_contains("channels");
  if (channels == nullptr || !channels->is_array()) return copy;
  for (bj::value& c : channels->get_array()) {
    if (!IsManaged(c)) continue;
    bj::object& channel = c.get_object();
    // Must be worked out before the keys are blanked below, or a stored key would no longer count.
    bool had_key =
        has_credential || NonBlankText(channel, "apiKey") || NonBlankText(channel, "secretKey");
    channel["apiKey"] = "";
    channel["secretKey"] = "";
    if (has_credential) {
      channel["credentialRef"] = kManagedChannelID;
      channel["hasApiKey"] = true;
    } else if (had_key) {
      channel["hasApiKey"] = true;
    }
    DropDeviceSecrets(channel);
  }
  return copy;
}

void PreserveManagedChannel(bj::value& incoming, const bj::value& stored, bool has_credential) {
  if (!incoming.is_object()) return;
  bj::object& in = incoming.get_object();
  bj::array channels;
  if (const bj::value* v = in.if_contains("channels"); v != nullptr && v->is_array()) {
    channels = v->get_array();
  }
  // Borrowed from `stored`; the first managed entry wins.
  const bj::object* stored_channel = nullptr;
  if (stored.is_object()) {
    if (const bj::value* v = stored.get_object().if_contains("channels");
        v != nullptr && v->is_array()) {
      for (const bj::value& c : v->get_array()) {
        if (IsManaged(c)) {
          stored_channel = &c.get_object();
          break;
        }
      }
    }
  }
  bool found = false;
  for (bj::value& c : channels) {
    if (!IsManaged(c)) continue;
    found = true;
    bj::object& channel = c.get_object();
    DropDeviceSecrets(channel);
    if (stored_channel != nullptr) {
      const bj::value* models = stored_channel->if_contains("models");
      const bj::value* profiles = stored_channel->if_contains("modelProfiles");
      // The stored lists win even when absent: the page's own value then becomes null.
      channel["models"] = models != nullptr ? *models : bj::value(nullptr);
      channel["modelProfiles"] = profiles != nullptr ? *profiles : bj::value(nullptr);
      if (NonBlankText(*stored_channel, "baseUrl"))
        channel["baseUrl"] = stored_channel->at("baseUrl");
    }
    if (has_credential) {
      channel["apiKey"] = "";
      channel["secretKey"] = "";
      channel["credentialRef"] = kManagedChannelID;
    } else if (stored_channel != nullptr) {
      KeepStoredKey(channel, *stored_channel, "apiKey");
      KeepStoredKey(channel, *stored_channel, "secretKey");
    }
  }
  // A page that left the managed channel out gets the stored one back, at the front.
  if (!found && stored_channel != nullptr) {
    bj::object copy = *stored_channel;
    DropDeviceSecrets(copy);
    if (has_credential) {
      copy["apiKey"] = "";
      copy["secretKey"] = "";
      copy["credentialRef"] = kManagedChannelID;
    }
    channels.insert(channels.begin(), bj::value(std::move(copy)));
  }
  in["channels"] = std::move(channels);
}

}  // namespace zolvex::handler
