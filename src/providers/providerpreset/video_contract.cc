/*
 * Holds the hosted video contracts as JSON text, decodes them into VideoContract values and looks
 * a model id up among them. BuildTables in startup.cc decodes the text once; lookups then read the
 * finished list through LoadedTables, so the decoder itself must not use a lookup. One malformed
 * field fails the whole list. HostedZolvexVideoProfile checks the address, then narrows a found
 * contract to its capability and protocol.
 */
#include "providers/providerpreset/video_contract.h"

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/providerpreset/endpoint.h"
#include "providers/providerpreset/json_fields.h"
#include "providers/providerpreset/startup.h"

namespace zolvex::providerpreset {

// Ids must be listed in lower case, since a lookup lowers only the id it is given. A key without a
// branch in DecodeVideoContract is ignored without an error, so a new field needs both. An omitted
// field keeps its default in VideoContract: seedance-2.0 names no duration, so its duration stays
// without a value.
std::string_view VideoContractJSON() {
  return R"([
  {"models": ["grok-imagine-video-1.5"], "allowSuffix": false, "protocol": "newapi",
   "inlineMedia": true, "maxReferences": {"image": 1, "video": 0, "audio": 0},
   "operations": ["text_to_video", "image_to_video"], "resolutions": ["480p", "720p", "1080p"],
   "referenceResolution": "720p", "ratios": ["1:1", "16:9", "9:16", "4:3", "3:4", "3:2", "2:3"],
   "duration": {"min": 1, "max": 15, "default": 6}, "maxImageDuration": 10, "generateAudio": true},
  {"models": ["kling-video-v3"], "allowSuffix": false, "protocol": "newapi",
   "inlineMedia": true, "maxReferences": {"image": 1, "video": 0, "audio": 0},
   "operations": ["text_to_video", "image_to_video"], "resolutions": ["720p"],
   "ratios": ["16:9", "9:16", "1:1"], "duration": {"min": 3, "max": 15, "default": 5},
   "generateAudio": true},
  {"models": ["minimax-h3", "minimax-h3-max", "minimax-h3-max-turbo"], "allowSuffix": false,
   "protocol": "newapi-channel-2", "inlineMedia": true},
  {"models": ["seedance-2.0", "seedance-2.5"], "allowSuffix": true, "protocol": "newapi",
   "inlineMedia": true},
  {"models": ["wan3.0-video", "wan3.0", "wan3"], "allowSuffix": false,
   "protocol": "newapi-channel-2", "inlineMedia": false, "requiresHTTPReferences": true,
   "maxReferences": {"image": 1, "video": 0, "audio": 0},
   "operations": ["text_to_video", "image_to_video"]}
])";
}

namespace {

Result<VideoContract> DecodeVideoContract(const boost::json::value& v) {
  if (!v.is_object()) return Fail("video contract: want an object");
  VideoContract c;
  for (const auto& member : v.get_object()) {
    std::string_view key = member.key();
    const auto& value = member.value();
    Status ok;
    if (key == "models")
      ok = fields::Read(value, key, c.models);
    else if (key == "allowSuffix")
      ok = fields::Read(value, key, c.allow_suffix);
    else if (key == "protocol")
      ok = fields::Read(value, key, c.protocol);
    else if (key == "inlineMedia")
      ok = fields::Read(value, key, c.inline_media);
    else if (key == "requiresHTTPReferences")
      ok = fields::Read(value, key, c.requires_http_references);
    else if (key == "maxReferences")
      ok = fields::Read(value, key, c.max_references);
    else if (key == "operations")
      ok = fields::Read(value, key, c.operations);
    else if (key == "resolutions")
      ok = fields::Read(value, key, c.resolutions);
    else if (key == "referenceResolution")
      ok = fields::Read(value, key, c.reference_resolution);
    else if (key == "ratios")
      ok = fields::Read(value, key, c.ratios);
    else if (key == "maxImageDuration")
      ok = fields::Read(value, key, c.max_image_duration);
    else if (key == "generateAudio")
      ok = fields::Read(value, key, c.generate_audio);
    else if (key == "duration") {
      // A null clears the duration, an object replaces it whole, and anything else is an error.
      // Members missing from the object stay 0.
      if (value.is_null()) {
        c.duration.reset();
      } else if (!value.is_object()) {
        return Fail("field duration: want an object");
      } else {
        VideoContractDuration d;
        const auto& o = value.get_object();
        if (const auto* f = o.if_contains("min"))
          ZX_RETURN_IF_ERROR(fields::Read(*f, "min", d.min));
        if (const auto* f = o.if_contains("max"))
          ZX_RETURN_IF_ERROR(fields::Read(*f, "max", d.max));
        if (const auto* f = o.if_contains("default"))
          ZX_RETURN_IF_ERROR(fields::Read(*f, "default", d.default_value));
        c.duration = d;
      }
    }
    // An unknown key and the duration branch both leave ok at its initial value, so the loop goes
    // on to the next member.
    ZX_RETURN_IF_ERROR(ok);
  }
  return c;
}

}  // namespace

Result<std::vector<VideoContract>> DecodeVideoContracts(std::string_view text) {
  ZX_ASSIGN_OR_RETURN(boost::json::value root, ParseJson(text));
  if (!root.is_array()) return Fail("video contracts: want an array");
  std::vector<VideoContract> contracts;
  for (const auto& item : root.get_array()) {
    ZX_ASSIGN_OR_RETURN(VideoContract c, DecodeVideoContract(item));
    contracts.push_back(std::move(c));
  }
  return contracts;
}

std::optional<VideoContract> ZolvexVideoContract(std::string_view model_id) {
  std::string id = ToLowerAscii(Trim(model_id));
  for (const VideoContract& c : LoadedTables().video_contracts) {
    for (const std::string& listed : c.models) {
      if (id == listed) return c;
      // The id must continue with a dash right after the listed name; the length test keeps that
      // index inside the id. With suffixes allowed, seedance-2.0-fast falls under seedance-2.0,
      // but seedance-2.05 does not, as a 5 stands where the dash must be.
      if (c.allow_suffix && id.size() > listed.size() && id.starts_with(listed) &&
          id[listed.size()] == '-')
        return c;
    }
  }
  return std::nullopt;
}

std::optional<HostedVideoProfile> HostedZolvexVideoProfile(std::string_view base_url,
                                                           std::string_view model_id) {
  // The address decides first: a model listed in the contracts still gives nullopt on another
  // endpoint. For wan3 at a managed address the result is video with newapi-channel-2.
  if (!IsZolvexEndpoint(base_url)) return std::nullopt;
  auto contract = ZolvexVideoContract(model_id);
  if (!contract) return std::nullopt;
  return HostedVideoProfile{"video", contract->protocol};
}

}  // namespace zolvex::providerpreset
