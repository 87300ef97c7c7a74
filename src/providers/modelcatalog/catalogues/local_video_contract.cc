/*
 * Fits the stored video section of a model to what the managed service accepts.
 * ApplyLocalVideoContract leaves the document as it is unless the model qualifies; for a Seedance
 * 2 model it first fills gaps in the stored profile, then lays the hosted contract over the
 * result, then restores the switches' companions. The repair needs that second pass because the
 * contract replaces whole lists. Two of the public functions work on a copy and return it, while
 * RepairSeedanceBooleanFlagsAndDraftResolution edits the section it is given.
 */
#include "providers/modelcatalog/catalogues/local_video_contract.h"

#include <algorithm>

#include "base/kernel/text.h"
#include "providers/modelcatalog/capability_normalize.h"
#include "providers/modelcatalog/seedance.h"
#include "providers/providerpreset/endpoint.h"
#include "providers/providerpreset/managed_service.h"
#include "providers/providerpreset/video_contract.h"

namespace zolvex::modelcatalog {

namespace {

// The comparison is by bytes, so letter case counts: "720P" is not found in a list that holds
// "720p".
bool ContainsExactly(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Replaces list by a non-empty contract list and keeps the default only
// when it is one of its words.
void TakeContractWords(const std::vector<std::string>& contract, std::vector<std::string>& list,
                       std::string& default_word) {
  // An empty contract list sets no rule, so the stored words and default stay. The check also
  // keeps front() below from running on an empty list.
  if (contract.empty()) return;
  list = contract;
  // With a contract of {"480p", "720p", "1080p"}, a stored default of "720p" stays, while "720P"
  // is not found and becomes "480p".
  if (!ContainsExactly(list, default_word)) default_word = list.front();
}

// Only these four maxima decide. A profile with max_images 4, or with minimum or total durations
// set, still counts as legacy while the four are zero.
bool IsLegacyReferenceProfile(const VideoReferenceConfig& r) {
  return r.max_videos == 0 && r.max_audios == 0 && r.max_video_duration == 0 &&
         r.max_audio_duration == 0;
}

std::optional<VideoCapabilityConfig> DefaultVideoSection(std::string_view protocol,
                                                         std::string_view model) {
  return DefaultModelCapabilityConfigForModel(protocol, model).video;
}

}  // namespace

bool IsLocalZolvexRoute(const LocalChannelModel& model) {
  if (providerpreset::IsZolvexEndpoint(model.base_url)) return true;
  // An address that is not the service's own settles the matter, whatever the channel id says. One
  // made only of spaces counts as no address.
  if (!Trim(model.base_url).empty()) return false;
  return ToLowerAscii(Trim(model.channel_id)) == providerpreset::kManagedChannelID;
}

void RepairSeedanceBooleanFlagsAndDraftResolution(std::string_view protocol, std::string_view model,
                                                  VideoCapabilityConfig* video) {
  if (video == nullptr) return;
  std::optional<VideoCapabilityConfig> defaults = DefaultVideoSection(protocol, model);
  if (!defaults) return;
  // The default value is taken only when the switch is turned on here; a switch already on keeps
  // its stored value.
  if (defaults->draft.supported && !video->draft.supported) {
    video->draft.supported = true;
    video->draft.default_value = defaults->draft.default_value;
  }
  // This also runs when the stored draft switch was already on, so such a profile gets the missing
  // words too. They go to the end, which leaves the order of the stored words alone.
  if (video->draft.supported) {
    if (ContainsExactly(defaults->resolutions, "480p") &&
        !ContainsExactly(video->resolutions, "480p"))
      video->resolutions.push_back("480p");
    if (ContainsExactly(defaults->operations, kOpDraftToFinal) &&
        !ContainsExactly(video->operations, kOpDraftToFinal))
      video->operations.push_back(kOpDraftToFinal);
  }
  if (defaults->return_last_frame.supported && !video->return_last_frame.supported) {
    video->return_last_frame.supported = true;
    video->return_last_frame.default_value = defaults->return_last_frame.default_value;
  }
}

std::optional<ModelCapabilityConfig> RepairLegacyEnterpriseSeedanceVideoProfile(
    std::string_view protocol, std::string_view model,
    const std::optional<ModelCapabilityConfig>& document) {
  if (!document || !document->video) return document;
  ModelCapabilityConfig out = *document;
  VideoCapabilityConfig& video = *out.video;
  if (!IsLegacyReferenceProfile(video.references)) {
    RepairSeedanceBooleanFlagsAndDraftResolution(protocol, model, &video);
    return out;
  }
  std::optional<VideoCapabilityConfig> defaults = DefaultVideoSection(protocol, model);
  // Without a default video section there is nothing to copy from, so the document goes back
  // unrepaired.
  if (!defaults) return document;
  VideoReferenceConfig& r = video.references;
  const VideoReferenceConfig& d = defaults->references;
  // Images are the one limit a legacy profile could already hold, so the larger number wins: a
  // stored 4 stays 4 against a default of 1. The video and audio maxima are known to be zero here
  // and are simply overwritten, as are the minimum and total durations.
  r.max_images = std::max(r.max_images, d.max_images);
  r.max_videos = d.max_videos;
  r.max_audios = d.max_audios;
  r.min_video_duration = d.min_video_duration;
  r.max_video_duration = d.max_video_duration;
  r.min_audio_duration = d.min_audio_duration;
  r.max_audio_duration = d.max_audio_duration;
  r.max_video_total_duration = d.max_video_total_duration;
  r.max_audio_total_duration = d.max_audio_total_duration;
  video.generate_audio = defaults->generate_audio;
  RepairSeedanceBooleanFlagsAndDraftResolution(protocol, model, &video);
  // A union: stored operations keep their places and missing ones follow. The check also prevents
  // a second "draft_to_final" when the call above has just added it.
  for (const std::string& op : defaults->operations)
    if (!ContainsExactly(video.operations, op)) video.operations.push_back(op);
  video.task_type_constraints = defaults->task_type_constraints;
  return out;
}

std::optional<ModelCapabilityConfig> ApplyLocalVideoContract(
    const std::optional<ModelCapabilityConfig>& document, const LocalChannelModel& model) {
  if (model.capability != kCapabilityVideo || model.video_capabilities_version.has_value() ||
      !IsLocalZolvexRoute(model) || !document || !document->video)
    return document;
  const bool seedance2 = IsSeedance2Family(model.protocol, model.model);
  std::optional<ModelCapabilityConfig> base = document;
  if (seedance2)
    base = RepairLegacyEnterpriseSeedanceVideoProfile(model.protocol, model.model, base);
  std::optional<providerpreset::VideoContract> contract =
      providerpreset::ZolvexVideoContract(model.model);
  // A model without a hosted contract still returns base, not document, so a Seedance 2 profile
  // keeps its repair.
  if (!contract || !base || !base->video) return base;

  ModelCapabilityConfig out = *base;
  VideoCapabilityConfig& video = *out.video;
  TakeContractWords(contract->resolutions, video.resolutions, video.default_resolution);
  TakeContractWords(contract->ratios, video.ratios, video.default_ratio);
  // Only the range fields are written; an older list in duration.values stays in the section.
  if (contract->duration) {
    video.duration.selection = "range";
    video.duration.min = contract->duration->min;
    video.duration.max = contract->duration->max;
    video.duration.default_value = contract->duration->default_value;
  }
  // The contract can turn audio on but not off.
  if (contract->generate_audio) video.generate_audio.supported = true;
  for (const auto& [kind, limit] : contract->max_references) {
    int64_t* count = kind == "audio"   ? &video.references.max_audios
                     : kind == "image" ? &video.references.max_images
                     : kind == "video" ? &video.references.max_videos
                                       : nullptr;
    // Limits only go down: 9 with a limit of 1 becomes 1, and 0 stays 0. A kind other than the
    // three above is skipped.
    if (count != nullptr) *count = std::min<int64_t>(*count, limit);
  }
  TakeContractWords(contract->operations, video.operations, video.default_operation);
  // The contract lists may have dropped "480p" or "draft_to_final", which the first repair had put
  // in, so the repair runs again on the final lists.
  if (seedance2) RepairSeedanceBooleanFlagsAndDraftResolution(model.protocol, model.model, &video);
  return out;
}

}  // namespace zolvex::modelcatalog
