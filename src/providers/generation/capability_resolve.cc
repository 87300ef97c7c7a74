/*
 * Resolution walks a fixed order of sources and stops at the first that applies: the managed
 * catalogue, a versioned document already in the config, the channel's stored document, then the
 * request's own document or defaults. The managed step writes its entry into the config together
 * with the version mark, and the versioned step straight after it reads both back. The two
 * `ValidateResolved...` functions resolve first and then check the task, but only for requests
 * that name a channel. `ApplyStandardCapabilities` picks the image or video path by mode.
 */
#include "providers/generation/capability_resolve.h"

#include <boost/json.hpp>

#include "base/kernel/text.h"
#include "providers/generation/helpers.h"
#include "providers/generation/managed.h"
#include "providers/generation/mode.h"
#include "providers/modelcatalog/capability_normalize.h"
#include "providers/modelcatalog/catalog_capabilities.h"
#include "providers/modelcatalog/catalogues/local_channel.h"
#include "providers/modelcatalog/catalogues/system_catalog.h"
#include "providers/modelcatalog/image_capability.h"
#include "providers/modelcatalog/seedance.h"
#include "providers/providerpreset/managed_service.h"
#include "store/repository/catalogue/channel_models.h"

namespace zolvex::generation {
namespace {

// A mark of blanks alone counts as no mark, so " " does not select the versioned path.
bool HasMark(const std::optional<std::string>& mark) { return mark && !Trim(*mark).empty(); }

Result<std::vector<modelcatalog::LocalChannelModel>> ManagedCatalogue(
    const LocalConfigReader& reader) {
  // Calling an empty `std::function` throws, so a reader that was never set becomes an ordinary
  // error here.
  if (!reader) return Fail("本地模型配置无法读取");
  ZX_ASSIGN_OR_RETURN(std::string document, reader());
  return modelcatalog::ParseLocalChannelModels(document);
}

bool IsManagedCredential(const Config& config) {
  return config.credential_ref == providerpreset::kManagedChannelID;
}

// A lookup that finds nothing gives one message, whether the row is disabled or does not exist.
// The channel id is trimmed here just as the callers trim it before testing for empty.
Result<model::ChannelModel> EnabledChannelModel(const repository::Repository& repo,
                                                const Config& config) {
  auto found = repository::ChannelModelByKey(
      repo, Trim(config.channel_id),
      modelcatalog::ProviderChannelModelKey(config.channel_model_key, config.model));
  if (!found) return Fail("当前系统渠道模型未配置或已停用");
  return found;
}

// Zero means no size limit. The argument is taken by value, so the caller's defaults change only
// if it moves them in.
std::optional<modelcatalog::ImageCapabilityConfig> UnlimitedReferences(
    modelcatalog::ImageCapabilityConfig image) {
  image.references.max_image_bytes = 0;
  return image;
}

// Step one of video resolution: the managed catalogue's versioned entry for
// the model, or false when none qualifies.
Result<bool> AdoptManagedVideoEntry(const LocalConfigReader& reader, Config& config) {
  ZX_ASSIGN_OR_RETURN(auto entries, ManagedCatalogue(reader));
  // Both fields are cleared only after the catalogue has been read. A reader error therefore
  // leaves the config as it was, while a search that finds nothing leaves no stale document or
  // mark behind.
  config.video_capabilities_version.reset();
  config.capability_config.reset();
  for (const auto& entry : entries) {
    if (entry.channel_id != providerpreset::kManagedChannelID || !entry.enabled ||
        entry.model != config.model || !HasMark(entry.video_capabilities_version) ||
        !entry.capability_config || !entry.capability_config->is_object()) {
      continue;
    }
    const json::value* video = entry.capability_config->as_object().if_contains("video");
    if (!video) continue;
    auto normalized = modelcatalog::NormalizeVersionedVideoCapability(
        json::serialize(*video), *entry.video_capabilities_version);
    // An entry whose video section is absent or does not normalise is passed over, so a later
    // entry for the same model can still be taken. A decoding error below is different: it ends
    // the search and is returned.
    if (!normalized) continue;
    // The document is rebuilt from the normalised video section alone; other sections of the entry
    // are not carried over.
    json::object document{{"version", 1}, {"video", std::move(*normalized)}};
    ZX_ASSIGN_OR_RETURN(config.capability_config,
                        modelcatalog::DecodeModelCapabilityConfig(json::serialize(document)));
    // The mark is set last, so it is present only when a decoded document stands beside it.
    config.video_capabilities_version = entry.video_capabilities_version;
    return true;
  }
  return false;
}

void AdoptVideo(const Context& ctx, Input& input, modelcatalog::VideoCapabilityConfig video) {
  // The audio control has to be restored before the move, because `video` is spent afterwards. The
  // resolution step then reads the stored copy.
  RestoreZolvexSeedanceAudioControl(ctx, video, input.config);
  input.video_capability = std::move(video);
  ApplyFixedVideoResolution(input, *input.video_capability);
}

}  // namespace

bool ValidVersionedImageCapability(
    const std::optional<modelcatalog::ImageCapabilityConfig>& image) {
  if (!image) return false;
  // The check gets a copy, so the fallback below serialises the section exactly as it was passed
  // in. The fallback's normalised result is discarded; only its success counts, and callers keep
  // the original section.
  modelcatalog::ImageCapabilityConfig copy = *image;
  if (modelcatalog::ValidateImageCapabilityConfig(copy)) return true;
  return modelcatalog::NormalizeCatalogImageCapability(
             json::serialize(modelcatalog::ImageCapabilityConfigToJson(*image)))
      .has_value();
}

Status ResolveImageCapability(const repository::Repository& repo, const LocalConfigReader& reader,
                              Input& input) {
  Config& config = input.config;
  if (IsManagedCredential(config)) {
    ZX_ASSIGN_OR_RETURN(auto entries, ManagedCatalogue(reader));
    // The enabled flag is deliberately not consulted: a disabled managed
    // entry still describes the model's images.
    for (const auto& entry : entries) {
      // The first match wins. With no match the config stays as it came and resolution goes on
      // below, unlike video, where a miss ends it.
      if (entry.channel_id != providerpreset::kManagedChannelID || entry.model != config.model ||
          !HasMark(entry.image_capabilities_version)) {
        continue;
      }
      // An entry without a document is handed to the decoder as JSON null, so the decoder decides
      // the outcome.
      const json::value document = entry.capability_config.value_or(json::value());
      ZX_ASSIGN_OR_RETURN(config.capability_config,
                          modelcatalog::DecodeModelCapabilityConfig(json::serialize(document)));
      config.image_capabilities_version = entry.image_capabilities_version;
      break;
    }
  }

  // The mark may come from the managed entry above or with the request itself. Either way this
  // branch is final: an invalid image section leaves the capability empty and still returns
  // success, without trying the channel or the defaults.
  if (HasMark(config.image_capabilities_version)) {
    std::optional<modelcatalog::ImageCapabilityConfig> image;
    if (config.capability_config) image = config.capability_config->image;
    input.image_capability = ValidVersionedImageCapability(image)
                                 ? image
                                 : std::optional<modelcatalog::ImageCapabilityConfig>();
    return Ok();
  }

  auto defaults = modelcatalog::DefaultImageCapabilityConfig(config.interface_type, config.model);
  if (!Trim(config.channel_id).empty()) {
    ZX_ASSIGN_OR_RETURN(auto channel_model, EnabledChannelModel(repo, config));
    // A document that fails to decode is an error, but one that decodes without an image section
    // falls back to the defaults with their reference size limit kept.
    auto document = modelcatalog::DecodeModelCapabilityConfig(channel_model.capability_config_json);
    if (!document) return Fail("当前图片模型能力参数无效");
    input.image_capability =
        *document && (*document)->image ? (*document)->image : std::optional(defaults);
  } else if (config.capability_config && config.capability_config->image) {
    // The request's own section is taken without validation.
    input.image_capability = config.capability_config->image;
  } else {
    // Only a direct request with no image section of its own loses the size limit.
    input.image_capability = UnlimitedReferences(std::move(defaults));
  }
  return Ok();
}

Status ValidateResolvedImageCapability(const repository::Repository& repo,
                                       const LocalConfigReader& reader, Input& input) {
  ZX_RETURN_IF_ERROR(ResolveImageCapability(repo, reader, input));
  // Without a channel the capability is stored but not enforced, and an empty capability leaves
  // nothing to check against.
  if (Trim(input.config.channel_id).empty() || !input.image_capability) return Ok();
  return ValidateImageTask(*input.image_capability, input);
}

Status ResolveVideoCapability(const Context& ctx, const repository::Repository& repo,
                              const LocalConfigReader& reader, Input& input) {
  Config& config = input.config;
  if (IsManagedCredential(config)) {
    ZX_ASSIGN_OR_RETURN(bool adopted, AdoptManagedVideoEntry(reader, config));
    // A managed request with no qualifying entry ends here with an empty capability. It never
    // reaches the channel document or the defaults.
    if (!adopted) {
      input.video_capability.reset();
      return Ok();
    }
  }

  if (HasMark(config.video_capabilities_version)) {
    // Cleared first, so that a capability from an earlier resolution does not outlive a versioned
    // document that fails validation.
    input.video_capability.reset();
    if (config.capability_config && config.capability_config->video &&
        modelcatalog::ValidateVideoCapabilityConfig(*config.capability_config->video)) {
      input.video_capability = config.capability_config->video;
      ApplyFixedVideoResolution(input, *input.video_capability);
    }
    return Ok();
  }

  if (!Trim(config.channel_id).empty()) {
    ZX_ASSIGN_OR_RETURN(auto channel_model, EnabledChannelModel(repo, config));
    auto document = modelcatalog::DecodeModelCapabilityConfig(channel_model.capability_config_json);
    // Unlike images, a channel video model has no defaults to fall back on: a decoding failure, an
    // empty document and an absent video section all give this error.
    if (!document || !*document || !(*document)->video) {
      return Fail("当前视频模型尚未配置能力参数");
    }
    // Normalisation goes by the channel row's protocol and the provider's own model key, with the
    // row's `model_key` as the fallback, not by the request's interface type.
    auto normalized = modelcatalog::NormalizeModelCapabilityConfigForModel(
        modelcatalog::kCapabilityVideo, channel_model.protocol,
        FirstNonEmpty({channel_model.provider_model_key, channel_model.model_key}), *document);
    if (!normalized || !*normalized || !(*normalized)->video) {
      return Fail("当前视频模型能力参数无效");
    }
    AdoptVideo(ctx, input, std::move(*(*normalized)->video));
    return Ok();
  }

  // Work is done on a copy, so the config keeps its original document if normalisation fails.
  std::optional<modelcatalog::ModelCapabilityConfig> document = config.capability_config;
  if (!document || !document->video) {
    // Any other direct request without a video section returns untouched, with no default invented
    // for it.
    if (config.interface_type != "agnes-video" &&
        !modelcatalog::IsSeedance2Family(config.interface_type, config.model)) {
      return Ok();
    }
    document =
        modelcatalog::DefaultModelCapabilityConfigForModel(config.interface_type, config.model);
  }
  auto normalized = modelcatalog::NormalizeModelCapabilityConfigForModel(
      modelcatalog::kCapabilityVideo, config.interface_type, config.model, document);
  // A direct document that does not normalise is left for the provider to
  // judge; the request keeps what it carried.
  if (!normalized || !*normalized || !(*normalized)->video) return Ok();
  config.capability_config = std::move(**normalized);
  // Restored inside the config's document before that section is copied to the input, so both hold
  // the same audio setting.
  RestoreZolvexSeedanceAudioControl(ctx, *config.capability_config->video, config);
  input.video_capability = config.capability_config->video;
  ApplyFixedVideoResolution(input, *input.video_capability);
  return Ok();
}

Status ValidateResolvedVideoCapabilityContext(const Context& ctx,
                                              const repository::Repository& repo,
                                              const LocalConfigReader& reader, Input& input) {
  ZX_RETURN_IF_ERROR(ResolveVideoCapability(ctx, repo, reader, input));
  if (Trim(input.config.channel_id).empty() || !input.video_capability) return Ok();
  return ValidateVideoTask(*input.video_capability, input);
}

Status ApplyStandardCapabilities(const Context& ctx, const repository::Repository& repo,
                                 const LocalConfigReader& reader, Input* input) {
  if (!input) return Ok();
  // The mode is read only after the null check, and modes other than image and video succeed
  // without touching the input.
  const GenerationMode mode = ParseGenerationMode(input->mode);
  if (mode == GenerationMode::kImage) return ValidateResolvedImageCapability(repo, reader, *input);
  if (mode != GenerationMode::kVideo) return Ok();
  if (!IsZolvexSeedancePreuploadConfig(ctx, input->config)) {
    return ValidateResolvedVideoCapabilityContext(ctx, repo, reader, *input);
  }
  // Managed Seedance references are checked after their upload; only the
  // parameters are checked here.
  ZX_RETURN_IF_ERROR(ResolveVideoCapability(ctx, repo, reader, *input));
  if (Trim(input->config.channel_id).empty() || !input->video_capability) return Ok();
  return ValidateVideoTaskParameters(*input->video_capability, *input);
}

}  // namespace zolvex::generation
