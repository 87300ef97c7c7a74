/*
 * Builds a complete capability document from a settings draft in two stages. Decoding reads the
 * request body and refuses typed values that a later merge would hide. Normalising then either
 * takes a catalogue-versioned video section alone, or settles the model's protocol and capability,
 * loads the defaults for them and lays the drafted sections over those. The order matters:
 * identity decides the defaults, a workflow adjusts them before the draft is merged, and the video
 * tightening runs last on the merged result. Refusals travel as errors that may name the draft
 * member they concern.
 */
#include "providers/modelcatalog/catalogues/capability_draft.h"

#include <array>
#include <memory>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/modelcatalog/capability_normalize.h"
#include "providers/modelcatalog/catalogues/local_channel.h"
#include "providers/modelcatalog/catalogues/local_video_contract.h"
#include "providers/modelcatalog/image_capability.h"
#include "providers/modelcatalog/json_decode.h"
#include "providers/modelcatalog/seedance.h"
#include "providers/modelcatalog/video_defaults.h"
#include "providers/modelcatalog/workflow_capability.h"
#include "providers/providerpreset/endpoint.h"
#include "providers/providerpreset/image_contract.h"
#include "providers/providerpreset/managed_service.h"
#include "providers/providerpreset/video_contract.h"

namespace zolvex::modelcatalog {

namespace json = boost::json;

namespace {

// Protocols under which the managed service's Seedance 2 models are drafted
// before they are known to be NewAPI video models.
constexpr std::array<std::string_view, 6> kHostedSeedanceDraftProtocols = {
    "openai",        "openai-response",  "chat-completion",
    "openai-videos", "newapi-channel-1", "newapi-channel-2"};

// Used when the draft names no protocol. Text and an unknown capability both end at "openai", so a
// draft with neither word still gets a protocol, from which its capability is then derived.
std::string DraftDefaultProtocol(std::string_view capability) {
  if (capability == kCapabilityAudio) return "openai-audio";
  if (capability == kCapabilityImage) return "openai-image";
  if (capability == kCapabilityVideo) return "newapi";
  return "openai";
}

// Callers pass a document holding one section, so a refusal can be laid to that section. A success
// may still carry no document, and the callers then clear the section.
Result<std::optional<ModelCapabilityConfig>> DraftSection(std::string_view capability,
                                                          std::string_view protocol,
                                                          std::string_view model,
                                                          ModelCapabilityConfig document) {
  return NormalizeModelCapabilityConfigForModel(capability, protocol, model,
                                                std::optional<ModelCapabilityConfig>(document));
}

// The member of an object under a key compared without regard to letter
// case; null counts as absent.
const json::value* MemberIgnoringCase(const json::object& o, std::string_view key) {
  // Only the object's key is lowered, so callers must pass the wanted key in lower case, such as
  // "maxoutputs". The first non-null match wins when spellings differ by case, and the pointer is
  // valid as long as the object is.
  for (const auto& [k, v] : o) {
    if (!v.is_null() && ToLowerAscii(std::string_view(k)) == key) return &v;
  }
  return nullptr;
}

// Numbers past int64 are past every range here.
bool IntegerWithin(const json::value& v, int64_t low, int64_t high) {
  // No conversion is tried, so the string "2" and a floating-point 2.0 both fail.
  return v.is_int64() && v.get_int64() >= low && v.get_int64() <= high;
}

// A refusal with the member of the draft it is about ("field", a path such
// as "capabilityConfig.image.maxOutputs"), so that a caller checking drafts
// inside a larger document can point at the member.
Error RefusalAt(std::string_view field, std::string message) {
  AppError e = BadAuthRequest(std::move(message));
  e.details = std::make_shared<const json::object>(json::object{{"field", field}});
  return e.ToError();
}

// The refusal of a section's rules, at the section when it names no member
// of its own.
Error AtSection(const Error& err, std::string_view section) {
  const AppError* app = FindAppError(err);
  // An error that already names a field is more precise than the section, so it passes unchanged,
  // as does one that is not an AppError.
  if (app == nullptr || (app->details && app->details->contains("field"))) return err;
  AppError at = *app;
  // This replaces the details as a whole, not just the field.
  at.details = std::make_shared<const json::object>(
      json::object{{"field", "capabilityConfig." + std::string(section)}});
  return at.ToError();
}

// What the user typed that the merge with the defaults would otherwise
// replace without a word: a version this program does not read, and an
// image count outside its range. Both are refused as typed.
Status CheckTypedDocument(const json::value& typed) {
  // A document that is not an object passes here and is left to the decoder that runs next.
  if (!typed.is_object()) return Ok();
  const json::object& doc = typed.get_object();
  if (const json::value* version = MemberIgnoringCase(doc, "version");
      version != nullptr && !IntegerWithin(*version, 1, 1)) {
    return Fail(RefusalAt("capabilityConfig.version", "能力配置版本仅支持 1"));
  }
  const json::value* image = MemberIgnoringCase(doc, "image");
  if (image == nullptr || !image->is_object()) return Ok();
  // The typed JSON value is tested, so 0, 101 and "2" are refused here, while an absent or null
  // count passes and is filled from the defaults later.
  if (const json::value* outputs = MemberIgnoringCase(image->get_object(), "maxoutputs");
      outputs != nullptr && !IntegerWithin(*outputs, 1, 100)) {
    return Fail(RefusalAt("capabilityConfig.image.maxOutputs", "单次图片数量必须在 1-100 之间"));
  }
  return Ok();
}

}  // namespace

Result<ModelCapabilityDraft> DecodeModelCapabilityDraft(const json::object& body) {
  ModelCapabilityDraft d;
  ZX_RETURN_IF_ERROR(decode::Members(
      json::value(body), "", [&](std::string_view key, const json::value& v) -> Status {
        if (key == "capability") return decode::String(v, key, d.capability);
        if (key == "category") return decode::String(v, key, d.category);
        if (key == "type") return decode::String(v, key, d.type);
        if (key == "protocol") return decode::String(v, key, d.protocol);
        if (key == "interfacetype") return decode::String(v, key, d.interface_type);
        if (key == "model") return decode::String(v, key, d.model);
        if (key == "baseurl") return decode::String(v, key, d.base_url);
        if (key == "channelid") return decode::String(v, key, d.channel_id);
        if (key == "videocapabilitiesversion") {
          // Reading into a local first means the optional is set only after the value proved to be
          // a string.
          std::string version;
          ZX_RETURN_IF_ERROR(decode::String(v, key, version));
          d.video_capabilities_version = std::move(version);
          return Ok();
        }
        // Unknown members are ignored, so a front end may send more than is read here.
        if (key != "capabilityconfig") return Ok();
        // This must come before the decoder. A count typed as "2" would otherwise meet the decoder
        // first, and its error is reported against capabilityConfig as a whole, not against
        // maxOutputs.
        ZX_RETURN_IF_ERROR(CheckTypedDocument(v));
        auto decoded = DecodeModelCapabilityConfig(WriteJson(v));
        if (!decoded) {
          // The decoder names the member in its own terms; the user is
          // told which document, and the cause keeps the member's path.
          AppError e = WrapAppError(400, "模型能力配置格式错误", decoded.error());
          e.details =
              std::make_shared<const json::object>(json::object{{"field", "capabilityConfig"}});
          return Fail(e);
        }
        d.capability_config = std::move(*decoded);
        return Ok();
      }));
  return d;
}

Result<std::optional<ModelCapabilityConfig>> NormalizeModelCapabilityDraft(
    const ModelCapabilityDraft& draft, const WorkflowLookup& workflow) {
  const std::optional<ModelCapabilityConfig>& drafted = draft.capability_config;
  // A non-blank version means the drafted video is taken as it stands: it is validated but not
  // merged, and the model, protocol and other drafted sections play no part. A blank version
  // counts as none and falls through to the full pipeline.
  if (draft.video_capabilities_version && !Trim(*draft.video_capabilities_version).empty()) {
    if (!drafted || !drafted->video)
      return Fail(BadAuthRequest("当前视频模型能力尚未加载，请在设置中刷新模型列表"));
    if (Status valid = ValidateVideoCapabilityConfig(*drafted->video); !valid)
      return Fail(AtSection(valid.error(), "video"));
    ModelCapabilityConfig out;
    out.version = 1;
    out.video = drafted->video;
    return std::optional<ModelCapabilityConfig>(std::move(out));
  }

  const std::string model = Trim(draft.model);
  // The protocol is lowered here because the comparisons below are against lower-case names.
  std::string protocol = ToLowerAscii(FirstNonEmptyOf(draft.protocol, draft.interface_type));
  const std::string capability_word = FirstNonEmptyOf(draft.capability, draft.type, draft.category);
  std::string capability = NormalizeCapability(capability_word);
  // No word at all is allowed, since the protocol can supply the capability. A word that is not
  // recognised, such as "imagery", is refused instead of being replaced by a default.
  if (!capability_word.empty() && capability.empty())
    return Fail(BadAuthRequest("模型能力类型无效"));
  const std::string base_url = Trim(draft.base_url);
  const std::string channel = Trim(draft.channel_id);
  // The channel name counts only while the address is blank. A draft with channel "zolvex" and
  // some other relay's address is therefore not hosted.
  const bool hosted =
      providerpreset::IsZolvexEndpoint(base_url) ||
      (base_url.empty() && ToLowerAscii(channel) == providerpreset::kManagedChannelID);

  if (hosted) {
    // A hosted contract overrides both the drafted capability and the drafted protocol. Without
    // one, a Seedance 2 model is moved to "newapi" only from a blank protocol or one in the list
    // above; another protocol is kept as typed.
    if (auto contract = providerpreset::ZolvexVideoContract(model)) {
      capability = kCapabilityVideo;
      protocol = contract->protocol;
    } else if (IsSeedance2Family("newapi", model) &&
               (protocol.empty() || std::find(kHostedSeedanceDraftProtocols.begin(),
                                              kHostedSeedanceDraftProtocols.end(),
                                              protocol) != kHostedSeedanceDraftProtocols.end())) {
      capability = kCapabilityVideo;
      protocol = "newapi";
    }
  }
  // Protocol first, then capability, because each can be derived from the other. "video" alone
  // gives "newapi"; with neither given, "openai" is chosen and the capability follows from it.
  if (protocol.empty()) protocol = DraftDefaultProtocol(capability);
  if (capability.empty()) capability = DefaultCapabilityForProtocol(protocol);

  std::optional<ModelCapabilityConfig> doc = DefaultModelCapabilityConfigForModel(protocol, model);
  // The workflow must be applied before the drafted video is merged, since the merge uses this
  // section as its base. An empty lookup is skipped, and models of other capabilities never reach
  // it.
  if (workflow && capability == kCapabilityVideo && doc->video) {
    if (std::optional<protocol::ManifestWorkflow> found =
            workflow(protocol, kCapabilityVideo, model))
      ApplyProtocolWorkflowVideoCapability(&*doc->video, *found);
  }

  // The route takes the settled capability and protocol, not the drafted words, so it must be
  // filled after the hosted rules and fallbacks.
  LocalChannelModel route;
  route.channel_id = channel;
  route.base_url = base_url;
  route.model = model;
  route.capability = capability;
  route.protocol = protocol;
  route.video_capabilities_version = draft.video_capabilities_version;

  if (drafted && drafted->text) {
    TextCapabilityConfig text = *drafted->text;
    // Members left unset take the default, and so does a prompt limit of zero or less: a drafted
    // promptMaxChars of 0 becomes the default limit.
    if (!text.streaming) text.streaming = doc->text->streaming;
    if (!text.thinking) text.thinking = doc->text->thinking;
    if (text.references.prompt_max_chars <= 0)
      text.references.prompt_max_chars = doc->text->references.prompt_max_chars;
    ModelCapabilityConfig wrapped;
    wrapped.version = 1;
    wrapped.text = std::move(text);
    auto normalised = DraftSection(kCapabilityText, protocol, model, wrapped);
    if (!normalised) return Fail(AtSection(normalised.error(), "text"));
    doc->text = *normalised ? (*normalised)->text : std::nullopt;
  }
  if (drafted && drafted->image) {
    std::optional<providerpreset::ImageContract> image_contract =
        providerpreset::ZolvexImageContract(model);
    // When a hosted "openai-image" model has a contract with a fixed output count, the drafted
    // image section is ignored and the default one stays.
    const bool fixed_by_contract = ToLowerAscii(protocol) == "openai-image" && hosted &&
                                   image_contract && image_contract->fixed_outputs > 0;
    if (!fixed_by_contract) {
      ModelCapabilityConfig wrapped;
      wrapped.version = 1;
      wrapped.image = MergeDraftImageCapability(doc->image, drafted->image);
      auto normalised = DraftSection(kCapabilityImage, protocol, model, wrapped);
      if (!normalised) return Fail(AtSection(normalised.error(), "image"));
      doc->image = *normalised ? (*normalised)->image : std::nullopt;
    }
  }
  if (drafted && drafted->video) {
    ModelCapabilityConfig wrapped;
    wrapped.version = 1;
    wrapped.video = MergeDraftVideoCapability(doc->video, drafted->video);
    // The contract is laid over the merged section before normalising, so the checks see the
    // values that will be stored.
    std::optional<ModelCapabilityConfig> overlaid = ApplyLocalVideoContract(wrapped, route);
    const VideoDurationConfig& duration = overlaid->video->duration;
    // A Seedance 2 draft choosing "enum" with no values skips DraftSection and goes straight to
    // the model-specific step. The same draft for another family goes through the normaliser.
    if (IsSeedance2Family(protocol, model) && ToLowerAscii(duration.selection) == "enum" &&
        duration.values.empty()) {
      doc->video = ApplyModelSpecificVideoCapability(overlaid->video, protocol, model);
    } else {
      auto normalised = DraftSection(kCapabilityVideo, protocol, model, *overlaid);
      if (!normalised) return Fail(AtSection(normalised.error(), "video"));
      doc->video = *normalised ? (*normalised)->video : std::nullopt;
    }
  } else {
    // With no video drafted, the contract still has to be applied to the defaults.
    doc = ApplyLocalVideoContract(doc, route);
  }

  // Placed after both branches so that drafted and default video get the same treatment. The
  // config holds a copy of the document from before tightening. Tightening may return no section,
  // hence the second test before its references are touched.
  if (doc->video) {
    TaskConfig config;
    config.channel_id = channel;
    config.model = model;
    config.interface_type = protocol;
    config.base_url = base_url;
    config.capability_config = doc;
    doc->video = TightenedVideoCapability(doc->video, config);
    if (doc->video) ApplySeedanceDocumentedVideoPixelFloor(doc->video->references, config);
  }
  return doc;
}

Result<std::optional<ModelCapabilityConfig>> CapabilityNormalizer::NormalizeModelCapabilityDraft(
    const ModelCapabilityDraft& draft) {
  // The namespace is spelled out because the plain name would find this one-argument member first
  // and hide the free function.
  return modelcatalog::NormalizeModelCapabilityDraft(draft, workflow_);
}

}  // namespace zolvex::modelcatalog
