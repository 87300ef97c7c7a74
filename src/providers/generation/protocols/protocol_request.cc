/*
 * Turns one generation Input into an adapter-neutral protocol::GenerationRequest.
 * ProtocolRequestFor calls ProtocolRequestFromInput and then adjusts the result for the given
 * adapter. ProtocolRequestFromInput builds the reference lists, the plain settings and the extra
 * map, and copies the settled values into request.output and the lists into request.inputs. Those
 * copies do not follow later changes, so a field needs its final value before it is copied. For
 * some video tasks a normalizer then takes the whole request and its result replaces it.
 */
#include "providers/generation/protocols/protocol_request.h"

#include <boost/json.hpp>

#include "base/kernel/text.h"
#include "providers/generation/helpers.h"
#include "providers/generation/mode.h"
#include "providers/generation/options.h"
#include "providers/modelcatalog/seedance.h"
#include "providers/modelcatalog/video_capability_config.h"
#include "providers/protocol/manifest_validate.h"
#include "providers/protocol/seedance.h"

namespace zolvex::generation {
namespace {

// Relies on ProtocolMediaReference having trimmed both fields, so an address made of blanks counts
// as missing. Either address alone is enough to keep a reference.
bool LacksAddress(const protocol::MediaReference& ref) {
  return ref.url.empty() && ref.data_url.empty();
}

// The OpenAI videos protocol (and every alias that resolves to it) names
// the frame by its "size", width x height; a ratio there is refused.
constexpr std::string_view kOpenAIVideosProtocol = "newapi";

bool IsArkVideoInterface(std::string_view interface_type) {
  return interface_type == "volcengine-ark-video" ||
         interface_type == "volcengine-ark-agent-plan-video";
}

// An input without a video capability counts as unconstrained. A true result admits the duration
// -1, sets taskTypeConstraints, selects the Seedance normalizer and, for a Seedance 2.5 model,
// lets empty image roles be filled in.
bool HasConstrainedVideoCapability(const Input& input) {
  return input.video_capability && input.video_capability->task_type_constraints;
}

// Only the emptiness test trims: a value of blanks gives the fallback, while " wav " is returned
// with its blanks.
std::string StringOr(std::string_view value, std::string_view fallback) {
  return Trim(value).empty() ? std::string(fallback) : std::string(value);
}

// Acts only for an image task on the openai-image interface whose capability supports a response
// format and names one. It writes that single key, so other options already filed under
// "openai-image" survive.
void ApplyImageResponseFormatOption(protocol::GenerationRequest& request, const Input& input) {
  if (ParseGenerationMode(input.mode) != GenerationMode::kImage ||
      Trim(input.config.interface_type) != "openai-image") {
    return;
  }
  const auto& capability = input.image_capability;
  if (!capability || !capability->response_format.supported ||
      Trim(capability->response_format.value).empty()) {
    return;
  }
  json::object& options = request.provider_options["openai-image"];
  options["response_format"] = ImageResponseFormatValue(&*capability);
}

}  // namespace

// Leaves the role unset, because it depends on the task and each caller assigns its own. The MIME
// type falls back to the media's type when mime_type is empty.
protocol::MediaReference ProtocolMediaReference(std::string_view kind, int64_t order,
                                                const Media& media) {
  protocol::MediaReference ref;
  ref.id = Trim(media.id);
  ref.url = Trim(media.url);
  ref.data_url = Trim(media.data_url);
  ref.name = Trim(media.name);
  ref.kind = kind;
  ref.mime_type = FirstNonEmptyOf(media.mime_type, media.type);
  ref.order = order;
  // A JSON object keeps insertion order, so the order of these assignments is also the order of
  // the keys when the metadata is written out.
  ref.metadata["bytes"] = media.bytes;
  ref.metadata["width"] = media.width;
  ref.metadata["height"] = media.height;
  ref.metadata["durationMs"] = media.duration_ms;
  ref.metadata["storageKey"] = Trim(media.storage_key);
  return ref;
}

std::vector<protocol::MediaReference> ProtocolMediaReferences(const std::vector<Media>& media,
                                                              std::string_view kind) {
  std::vector<protocol::MediaReference> out;
  for (size_t i = 0; i < media.size(); ++i) {
    protocol::MediaReference ref = ProtocolMediaReference(kind, int64_t(i), media[i]);
    if (kind == "video") ref.role = "reference_video";
    if (kind == "audio") ref.role = "reference_audio";
    if (!LacksAddress(ref)) out.push_back(std::move(ref));
  }
  return out;
}

// The checks run by precedence: a reference-to-video edit overrides the frame nodes, and an image
// named as both start and end becomes the first frame.
std::string VideoImageRoleOrDefault(std::string_view fallback, const Input& input,
                                    const Media& media) {
  if (MetadataString(input.metadata, "videoEditOperation") == "reference_to_video") {
    return "reference_image";
  }
  std::string start = MetadataString(input.metadata, "videoStartFrameNodeId");
  std::string end = MetadataString(input.metadata, "videoEndFrameNodeId");
  // The empty checks keep an image without an id from matching a frame node that was not set.
  if (!start.empty() && media.id == start) return "first_frame";
  if (!end.empty() && media.id == end) return "last_frame";
  return std::string(fallback);
}

// Gives frame roles by position, and only when nothing else says how the images are meant: an edit
// operation, a frame node, or a reference video or audio leaves "reference_image" in place. A lone
// image becomes "first_frame"; a second one becomes "last_frame" only when the list holds exactly
// two.
std::string SeedanceTaskImageRole(const Input& input, const Media& media) {
  std::string role = VideoImageRoleOrDefault("reference_image", input, media);
  if (!modelcatalog::IsSeedance25Model(input.config.model) || role != "reference_image")
    return role;
  if (MetadataString(input.metadata, "videoEditOperation") == "reference_to_video" ||
      !MetadataString(input.metadata, "videoStartFrameNodeId").empty() ||
      !MetadataString(input.metadata, "videoEndFrameNodeId").empty() ||
      !input.reference_videos.empty() || !input.reference_audios.empty()) {
    return role;
  }
  const auto& images = input.reference_images;
  for (size_t i = 0; i < images.size(); ++i) {
    const Media& m = images[i];
    // The caller passes a media and no index, so its position is found by comparing id and both
    // addresses. An entry equal to an earlier one in all three resolves to the earlier position.
    if (m.id != media.id || m.data_url != media.data_url || m.url != media.url) continue;
    if (i == 0) return "first_frame";
    if (i == 1 && images.size() == 2) return "last_frame";
    return role;
  }
  return role;
}

std::vector<protocol::MediaReference> ProtocolVideoImageReferences(const Input& input) {
  // Once a frame node is named, the remaining images are plain references. Without one the role
  // stays empty, which is what lets the Seedance step below choose it.
  std::string fallback = !MetadataString(input.metadata, "videoStartFrameNodeId").empty() ||
                                 !MetadataString(input.metadata, "videoEndFrameNodeId").empty()
                             ? "reference_image"
                             : "";
  bool seedance_roles =
      modelcatalog::IsSeedance25Model(input.config.model) &&
      (UsesSeedanceTaskOptions(input.config) || HasConstrainedVideoCapability(input));
  std::vector<protocol::MediaReference> out;
  for (size_t j = 0; j < input.reference_images.size(); ++j) {
    const Media& media = input.reference_images[j];
    protocol::MediaReference ref = ProtocolMediaReference("image", int64_t(j), media);
    ref.role = VideoImageRoleOrDefault(fallback, input, media);
    // Fills only a role still empty, so an explicit frame or edit role wins. For example, a single
    // image without metadata goes from "" to "first_frame" here, but to "reference_image" if a
    // reference audio is present.
    if (ref.role.empty() && seedance_roles) ref.role = SeedanceTaskImageRole(input, media);
    if (!LacksAddress(ref)) out.push_back(std::move(ref));
  }
  return out;
}

std::vector<protocol::MediaReference> ProtocolImageReferences(const Input& input) {
  const GenerationMode mode = ParseGenerationMode(input.mode);
  // The video form returns before the mask is looked at, so a mask adds nothing to the list of a
  // video task.
  if (mode == GenerationMode::kVideo) return ProtocolVideoImageReferences(input);
  std::string role = mode == GenerationMode::kImage ? "edit_source" : "reference_image";
  std::vector<protocol::MediaReference> out;
  for (size_t i = 0; i < input.reference_images.size(); ++i) {
    protocol::MediaReference ref =
        ProtocolMediaReference("image", int64_t(i), input.reference_images[i]);
    ref.role = role;
    if (!LacksAddress(ref)) out.push_back(std::move(ref));
  }
  if (input.mask) {
    // The mask's order is the number of images kept, not the length of the input list. With three
    // images of which the first has no address, the kept ones have orders 1 and 2, and the mask
    // gets 2 as well.
    protocol::MediaReference ref =
        ProtocolMediaReference("image", int64_t(out.size()), *input.mask);
    ref.role = "mask";
    if (!LacksAddress(ref)) out.push_back(std::move(ref));
  }
  return out;
}

// The value from ImageSizeParameter is used only when it is meant for the "size" parameter and the
// interface is openai-image; otherwise the trimmed setting goes out unchanged.
std::string ProtocolImageAspectRatio(const Input& input) {
  std::string size = Trim(input.config.size);
  const modelcatalog::ImageCapabilityConfig* capability =
      input.image_capability ? &*input.image_capability : nullptr;
  auto [parameter, value] = ImageSizeParameter(capability, input.config.size);
  if (parameter == "size" && !value.empty() &&
      Trim(input.config.interface_type) == "openai-image") {
    return value;
  }
  return size;
}

protocol::GenerationRequest ProtocolRequestFromInput(const Input& input) {
  const Config& config = input.config;
  const GenerationMode mode = ParseGenerationMode(input.mode);
  const bool video = mode == GenerationMode::kVideo;
  const bool image = mode == GenerationMode::kImage;
  protocol::GenerationRequest request;
  request.capability = input.mode;
  request.model = config.model;
  request.prompt = input.prompt;
  request.instructions = Trim(config.system_prompt);
  request.images = ProtocolImageReferences(input);
  request.videos = ProtocolMediaReferences(input.reference_videos, "video");
  request.audios = ProtocolMediaReferences(input.reference_audios, "audio");
  request.aspect_ratio = image ? ProtocolImageAspectRatio(input) : Trim(config.size);
  request.resolution = Trim(config.vquality);
  if (video) {
    // An empty name from the capability lookup keeps the trimmed setting.
    std::string named = modelcatalog::VideoResolutionNameRequest(
        input.video_capability ? &*input.video_capability : nullptr, request.resolution);
    if (!named.empty()) request.resolution = named;
  }
  request.quality = config.quality;
  request.generate_audio = config.video_generate_audio.Or(false);
  request.watermark = config.video_watermark.Or(false);
  request.operation = FirstNonEmptyOf(MetadataString(input.metadata, "videoEditOperation"),
                                      MetadataString(input.metadata, "videoOperation"));

  // A reference into request, not a copy: the draft check near the end reads back what is written
  // through it.
  json::object& extra = request.extra;
  // The raw text is passed on even when it does not parse: "5s" leaves request.duration untouched
  // but still appears here.
  extra["videoSeconds"] = config.video_seconds.text;
  extra["audioVoice"] = Trim(config.audio_voice);
  extra["audioFormat"] = StringOr(config.audio_format, "mp3");
  extra["audioSpeed"] = StringOr(config.audio_speed.text, "1");
  extra["count"] = config.count.text;
  // request.generate_audio turns an unset flag into false. This key is written only when the
  // setting has a value, so an explicit false can be told from no choice.
  if (std::optional<bool> audio = config.video_generate_audio.Value()) {
    extra["generateAudio"] = *audio;
  }
  if (video && IsVideoAspectRatioLiteral(Trim(config.size)))
    extra["aspectRatio"] = Trim(config.size);

  for (const TextMessage& entry : input.text_history) {
    std::string role = ToLowerAscii(Trim(entry.role));
    std::string content = Trim(entry.content);
    // Roles are compared after trimming and lowercasing, so {"USER", " hi "} is kept as user/hi,
    // while an unknown role or blank content drops the entry.
    if ((role != "user" && role != "assistant" && role != "system") || content.empty()) continue;
    request.messages.push_back(protocol::Message{role, json::value(content)});
  }

  if (video) {
    // A draft task id takes precedence: the draft flag is then not looked at, and any operation
    // taken from the metadata is replaced.
    if (std::string draft_task = MetadataString(input.metadata, "videoDraftTaskId");
        !draft_task.empty()) {
      extra["draft_task_id"] = draft_task;
      request.operation = "draft_to_final";
    } else if (config.video_draft.Or(false)) {
      // A capability that is present decides alone, even when it says no; the model check serves
      // only inputs without one.
      bool allowed = input.video_capability ? input.video_capability->draft.supported
                                            : modelcatalog::IsSeedance25Model(config.model);
      if (allowed) {
        // Overrides the chosen resolution, and has to happen before request.resolution is copied
        // into request.output.
        request.resolution = "480p";
        extra["draft"] = true;
      }
    }
    if (VideoRequestsReturnLastFrame(input) && VideoCapabilitySupportsReturnLastFrame(input)) {
      extra["return_last_frame"] = true;
    }
    if (HasConstrainedVideoCapability(input)) extra["taskTypeConstraints"] = true;
  }
  if (image && input.image_capability && input.image_capability->sequential_generation.supported) {
    int64_t n =
        SequentialMaxImages(config.seedream.max_images, int64_t(input.reference_images.size()));
    // A limit of one is no sequence, so the key is left out.
    if (n > 1) extra["sequential_image_generation_max"] = n;
  }

  // Images, with any mask, come first, then videos, then audios. Orders start afresh in each list,
  // so an order identifies an entry only together with its kind.
  request.inputs = request.images;
  request.inputs.insert(request.inputs.end(), request.videos.begin(), request.videos.end());
  request.inputs.insert(request.inputs.end(), request.audios.begin(), request.audios.end());

  if (input.max_output_tokens > 0) {
    // The same limit goes out under both names; zero or a negative limit writes neither.
    extra["max_output_tokens"] = input.max_output_tokens;
    extra["max_tokens"] = input.max_output_tokens;
  }
  if (auto seconds = config.video_seconds.Value()) {
    // -1 passes only for the Ark interfaces or a constrained capability. Zero, other negatives and
    // unparsed text leave the duration at its default.
    if (*seconds >= 1) {
      request.duration = *seconds;
    } else if (*seconds == -1 && (IsArkVideoInterface(config.interface_type) ||
                                  HasConstrainedVideoCapability(input))) {
      request.duration = -1;
    }
  }
  if (auto count = config.count.Value(); count && *count > 0) {
    request.image_count = *count;
  }

  // Copies, not links: code that changes one of these fields later must set it in request.output
  // too, as ProtocolRequestFor does for the aspect ratio.
  request.output.count = request.image_count;
  request.output.duration = request.duration;
  request.output.aspect_ratio = request.aspect_ratio;
  request.output.resolution = request.resolution;
  request.output.quality = request.quality;
  request.output.generate_audio = request.generate_audio;
  request.output.watermark = request.watermark;
  // Takes the setting as given, without the "mp3" fallback used for audioFormat, so an unset
  // format stays empty here.
  request.output.format = config.audio_format;
  if (image) {
    json::object& options = request.output.options;
    options["mode"] = config.seedream.mode;
    options["format"] = config.seedream.output_format;
    options["watermark"] = config.seedream.watermark.text;
    options["optimize"] = config.seedream.optimize;
    options["maxImages"] = config.seedream.max_images.text;
    options["transparent"] = config.transparent_background.text;
  }
  if (std::string instructions = Trim(config.audio_instructions); !instructions.empty()) {
    extra["audioInstructions"] = instructions;
  }

  if (const json::object* metadata = input.metadata.get()) {
    if (auto it = metadata->find("providerOptions");
        it != metadata->end() && it->value().is_object()) {
      for (const auto& entry : it->value().get_object()) {
        // Entries that are not objects are skipped, and keys are trimmed: {" a ":{"k":1},"b":3}
        // yields only "a".
        if (entry.value().is_object()) {
          request.provider_options[Trim(std::string_view(entry.key()))] =
              entry.value().get_object();
        }
      }
    }
  }
  // Has to follow the loop above, which assigns whole objects and would replace the "openai-image"
  // entry along with the response format.
  ApplyImageResponseFormatOption(request, input);

  if (video) {
    // At most one normalizer runs. The Seedance one comes first and also receives drafts; the
    // other is reached only with a true draft flag or a draft task id.
    if (UsesSeedanceTaskOptions(config) || HasConstrainedVideoCapability(input)) {
      request = protocol::NormalizeSeedanceTaskOptions(std::move(request));
    } else if (auto draft = extra.find("draft");
               (draft != extra.end() && draft->value().is_bool() && draft->value().get_bool()) ||
               extra.contains("draft_task_id")) {
      request = protocol::NormalizeVideoDraftTaskOptions(std::move(request));
    }
  }
  return request;
}

protocol::GenerationRequest ProtocolRequestFor(const protocol::Adapter* adapter,
                                               const Input& input) {
  protocol::GenerationRequest request = ProtocolRequestFromInput(input);
  // Without an adapter there is no id to compare and no alias to resolve, so the neutral request
  // is returned unchanged.
  if (adapter == nullptr) return request;
  const protocol::Metadata& metadata = adapter->Metadata();
  if (metadata.id == kOpenAIVideosProtocol &&
      ParseGenerationMode(input.mode) == GenerationMode::kVideo) {
    // Starts again from the configured size, turning "16:9" into "1280x720". The copy in
    // request.output was taken earlier and must be set again to match.
    request.aspect_ratio = NormalizeVideoSize(input.config.size);
    request.output.aspect_ratio = request.aspect_ratio;
  }
  return protocol::WithRequestedAliasOptions(input.config.interface_type, request, metadata);
}

}  // namespace zolvex::generation
