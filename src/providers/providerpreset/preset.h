// The built-in provider presets: provider channels the program offers
// without any user configuration, compiled into the program as JSON files
// (see catalog_files.h) and checked once at start-up. Exactly one preset
// ships today, the managed service's own channel.
//
// The loaded table is read-only after start-up; BuiltinChannels hands out
// deep copies, so callers may edit what they get. Every function is safe
// from any thread.
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "providers/providerpreset/catalog_files.h"

namespace zolvex::providerpreset {

// One model a preset declares.
struct ModelProfile {
  std::string model;       // "model": the id sent to the provider
  std::string capability;  // "capability": text, image, video or audio
  std::string protocol;    // "protocol": one of the known protocol ids
  // "capabilityConfig": the capability document exactly as written in the
  // file; empty when the key is absent.
  std::string capability_config;
};

// One built-in channel.
struct ChannelPreset {
  std::string id;                       // "id"
  std::string display_name;             // "displayName"
  std::string base_url;                 // "baseUrl"
  std::string catalog_protocol;         // "catalogProtocol"
  int64_t preset_version = 0;           // "presetVersion"
  bool pinned = false;                  // "pinned"
  std::vector<ModelProfile> models;     // "models"
  boost::json::object metadata;         // "metadata", left out when empty
  std::vector<std::string> legacy_ids;  // "legacyIds", left out when empty

  // The first profile whose model equals id exactly.
  std::optional<ModelProfile> Model(std::string_view id) const;
  // A deep copy made through the JSON form.
  ChannelPreset Clone() const;
};

// The preset's JSON form (keys as in the catalogue files).
std::string EncodeChannelPreset(const ChannelPreset& preset);
// Decodes the first JSON value of text into a preset, refusing keys the
// preset does not declare, values of the wrong type and integers that do
// not fit. Anything after the first value is not read.
Result<ChannelPreset> DecodeChannelPreset(std::string_view text);

// Checks a decoded preset; the error texts are English and internal.
Status Validate(const ChannelPreset& preset);

// Loads a catalogue folder: the plain files whose names end in ".json", in
// ascending name order, decoded and validated. Fails with "decode provider
// preset <file>: ..." or "validate provider preset <file>: ...".
Result<std::vector<ChannelPreset>> LoadCatalog(std::span<const CatalogFile> files);

// Deep copies of the built-in presets, in load order.
std::vector<ChannelPreset> BuiltinChannels();

// True for the protocol ids a preset model may name (exact comparison).
bool KnownProtocol(std::string_view protocol);
// True when an object key anywhere in the value looks like a secret: with
// "_" removed and lower-cased it is "apikey" or ends in "token" or
// "secret".
bool ContainsSecretField(const boost::json::value& value);

}  // namespace zolvex::providerpreset
