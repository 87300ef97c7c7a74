/*
 * Works out a channel model's video section in layers: a base record, the changes for the
 * protocol, extra steps for two relay protocols, the Seedance 2 rules and last a list of explicit
 * durations. Later layers read what earlier ones left, for example the resolutions and the longest
 * duration, so their order decides the result. ApplyModelSpecificVideoCapability serves both as
 * the Agnes protocol layer and as a call of its own on a given section. MergeDraftVideoCapability
 * fills the gaps of a draft from a finished default section.
 */
#include "providers/modelcatalog/video_defaults.h"

#include "base/kernel/text.h"
#include "providers/modelcatalog/capability_config.h"
#include "providers/modelcatalog/seedance.h"
#include "providers/providerpreset/video_contract.h"

namespace zolvex::modelcatalog {

namespace {

constexpr int64_t kMebibyte = 1048576;

// Sets the upper limits for video and audio together and leaves image limits and minimums alone.
// It overwrites, so a caller that wants other values must set them afterwards, as the Agnes flash
// profile does with its video limits.
void SetVideoAndAudio(VideoReferenceConfig& r, int64_t video_bytes) {
  r.max_videos = 3;
  r.max_video_bytes = video_bytes;
  r.max_video_duration = 15;
  r.max_audios = 3;
  r.max_audio_bytes = 15 * kMebibyte;
  r.max_audio_duration = 15;
}

// Builds a new duration, so nothing of the base range is carried over. The default isn't checked
// here; it has to be one of the values, or validation refuses the section.
VideoDurationConfig EnumDuration(std::vector<int64_t> values, int64_t default_value) {
  VideoDurationConfig d;
  d.selection = "enum";
  d.values = std::move(values);
  d.default_value = default_value;
  return d;
}

// Video and audio limits aren't set here, and reference_to_video isn't offered; layers that
// support them add both. The default resolution and ratio must stay in their lists through the
// later layers.
VideoCapabilityConfig BaseVideoDefaults() {
  VideoCapabilityConfig c;
  c.references.max_images = 9;
  c.references.max_image_bytes = 30 * kMebibyte;
  c.duration = {"range", 1, 15, 1, 0, false, {}, 6};
  c.ratios = {"16:9", "9:16", "1:1", "4:3", "3:4", "21:9"};
  c.default_ratio = "16:9";
  c.resolutions = {"480p", "720p", "1080p", "1440p", "2160p"};
  c.default_resolution = "720p";
  c.operations = {kOpTextToVideo, kOpImageToVideo};
  c.default_operation = kOpTextToVideo;
  return c;
}

// Looks at the part after the last slash, trimmed and in lower case. A longer id must go on with
// "-": "x/dreamina-seedance-2-0-fast-v1" matches, "dreamina-seedance-2-0-faster" doesn't.
bool IsFastOrMiniDreaminaSegment(std::string_view model) {
  std::string id = ToLowerAscii(Trim(model));
  size_t slash = id.rfind('/');
  std::string seg = slash == std::string::npos ? id : id.substr(slash + 1);
  for (std::string_view base : {"dreamina-seedance-2-0-fast", "dreamina-seedance-2-0-mini"})
    if (seg == base || seg.starts_with(std::string(base) + "-")) return true;
  return false;
}

// Protocol names are compared exactly, the first match wins and an unknown protocol keeps the base
// record. A branch that shortens the resolutions without setting a default relies on 720p still
// being in its list, because that is the base default.
void ApplyProtocolDefaults(VideoCapabilityConfig& c, std::string_view protocol,
                           std::string_view model) {
  VideoReferenceConfig& r = c.references;
  if (protocol == "newapi" || protocol == "xai-video") {
    // For newapi this can be turned back on: ApplySeedance2Defaults runs later and enables audio
    // for that family.
    c.generate_audio.supported = false;
  } else if (protocol == "comfyui" || protocol == "runninghub") {
    SetVideoAndAudio(r, 200 * kMebibyte);
    AppendUniqueString(c.operations, kOpReferenceToVideo);
  } else if (protocol == "full-video") {
    // Only the end of the id counts: "vendor-model-2.5" gets the larger limits of 30 images, 10
    // videos and 30 seconds, "vendor-model-2.5-pro" the smaller ones.
    bool v25 = ToLowerAscii(Trim(model)).ends_with("2.5");
    r.max_images = v25 ? 30 : 9;
    r.max_videos = r.max_audios = v25 ? 10 : 3;
    r.max_video_duration = r.max_audio_duration = v25 ? 30 : 15;
    c.duration = {"range", 4, v25 ? 30 : 15, 1, 0, false, {}, 5};
    c.resolutions = v25 ? std::vector<std::string>{"480p", "720p"}
                        : std::vector<std::string>{"480p", "720p", "1080p"};
    // A decimal 100 million bytes, not a multiple of kMebibyte; 100 * kMebibyte would allow
    // 104857600.
    r.max_video_bytes = r.max_audio_bytes = 100000000;
    r.min_video_duration = 2;
    r.min_audio_duration = 2.0;
    c.default_resolution = "480p";
    AppendUniqueString(c.operations, kOpReferenceToVideo);
  } else if (protocol == "gemini-veo") {
    c.duration = EnumDuration({4, 6, 8}, 6);
    c.resolutions = {"720p", "1080p"};
  } else if (protocol == "agnes-video") {
    // The result is empty only for an empty input, and c is always passed as a value here, so
    // reading it below is sound. Other model ids get c back as it was.
    std::optional<VideoCapabilityConfig> agnes =
        ApplyModelSpecificVideoCapability(c, protocol, model);
    c = std::move(*agnes);
  } else if (protocol == "novita-video") {
    r.max_images = 1;
    r.max_image_bytes = 10 * kMebibyte;
    c.duration = EnumDuration({5, 10}, 5);
    c.ratios = {"16:9", "9:16", "1:1"};
    c.resolutions = {"1080p"};
    c.default_resolution = "1080p";
  } else if (protocol == "minimax-video") {
    AppendUniqueString(c.operations, kOpReferenceToVideo);
    r.max_images = 9;
    r.max_image_bytes = 30 * kMebibyte;
    SetVideoAndAudio(r, 50 * kMebibyte);
    c.duration = EnumDuration({4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 5);
    c.ratios = {"adaptive", "21:9", "16:9", "4:3", "1:1", "3:4", "9:16"};
    c.default_ratio = "16:9";
    c.resolutions = {"768P", "2K"};
    c.default_resolution = "768P";
    // The first member says whether the switch is offered and the second is its default, so this
    // watermark can be chosen but starts off.
    c.watermark = {true, false};
  } else if (protocol == "newapi-channel-1" || protocol == "newapi-channel-2" ||
             protocol == "video-generations-json") {
    // reference_to_video isn't added in this branch. DefaultVideoCapabilityConfig does it later
    // for video-generations-json, and ApplyHostedContract decides it for newapi-channel-2.
    SetVideoAndAudio(r, 200 * kMebibyte);
    c.generate_audio = {true, true};
    if (protocol == "newapi-channel-1") c.resolutions = {"480p", "720p", "1080p"};
  } else if (protocol == "volcengine-jimeng-video") {
    c.duration = EnumDuration({5, 10}, 5);
    c.resolutions = {"720p"};
  } else if (IsVolcengineArkVideoProtocol(protocol)) {
    AppendUniqueString(c.operations, kOpReferenceToVideo);
    SetVideoAndAudio(r, 200 * kMebibyte);
    r.min_video_duration = 2;
    r.min_audio_duration = 2.0;
    c.generate_audio = {true, true};
    c.watermark = {true, false};
    c.resolutions = IsFastOrMiniDreaminaSegment(model)
                        ? std::vector<std::string>{"480p", "720p"}
                        : std::vector<std::string>{"480p", "720p", "1080p"};
  }
}

// A contract that meets all the conditions replaces the operations as a whole, while its reference
// counts replace only the kinds it names; other kinds keep the protocol's limits. In other cases
// the operations stay and reference_to_video is added.
void ApplyHostedContract(VideoCapabilityConfig& c, std::string_view model) {
  std::optional<providerpreset::VideoContract> contract =
      providerpreset::ZolvexVideoContract(model);
  if (contract && contract->protocol == "newapi-channel-2" && contract->requires_http_references &&
      !contract->operations.empty()) {
    c.operations = contract->operations;
    for (const auto& [kind, n] : contract->max_references) {
      if (kind == "audio") c.references.max_audios = n;
      if (kind == "image") c.references.max_images = n;
      if (kind == "video") c.references.max_videos = n;
    }
    // Returning here keeps the contract's list exact; the append below would offer an operation it
    // doesn't name.
    return;
  }
  AppendUniqueString(c.operations, kOpReferenceToVideo);
}

void ApplySeedance2Defaults(VideoCapabilityConfig& c, std::string_view protocol,
                            std::string_view model) {
  if (protocol == "newapi") c.generate_audio = {true, true};
  bool v25 = IsSeedance25Model(model);
  // The overlay starts from the limits the protocol layer left, so this must come after that
  // layer.
  c.references = OverlayOfficialSeedance2References(v25, c.references);
  // Raises the lower end and drags a default below it along, which would otherwise fall outside
  // the range. The base range of 1 to 15 with default 6 becomes 4 to 15, still with 6.
  if (c.duration.selection == "range" && c.duration.min < 4) {
    c.duration.min = 4;
    if (c.duration.default_value < 4) c.duration.default_value = 4;
  }
  AppendUniqueString(c.operations, kOpReferenceToVideo);
  c.return_last_frame = {true, false};
  if (IsSeedance2FastOrMiniModel(model)) {
    std::vector<std::string> kept;
    // The test uses a trimmed lower-case copy, but the entry is kept as it was spelled. A list
    // such as {"768P", "2K"} leaves nothing, and the fallback pair below then also guarantees that
    // resolutions[0] exists.
    for (const std::string& r : c.resolutions) {
      std::string t = ToLowerAscii(Trim(r));
      if (t == "480p" || t == "720p") kept.push_back(r);
    }
    if (kept.empty()) kept = {"480p", "720p"};
    c.resolutions = std::move(kept);
    if (!ContainsCapabilityString(c.resolutions, c.default_resolution))
      c.default_resolution =
          ContainsCapabilityString(c.resolutions, "720p") ? "720p" : c.resolutions[0];
  }
  if (v25) {
    c.task_type_constraints = true;
    // Drafts depend on 480p being offered, so this check has to follow the filtering of the
    // resolutions above.
    if (ContainsCapabilityString(c.resolutions, "480p")) {
      c.draft = {true, false};
      AppendUniqueString(c.operations, kOpDraftToFinal);
    }
    AppendUniqueString(c.operations, kOpAudioToVideo);
    AppendUniqueString(c.operations, kOpInpaint);
    AppendUniqueString(c.operations, kOpExtend);
    AppendUniqueString(c.ratios, "adaptive");
    // Must happen before DefaultVideoCapabilityConfig lists the explicit durations, since that
    // loop runs up to this maximum. A larger maximum is left alone.
    if (c.duration.selection == "range" && c.duration.max < 30) c.duration.max = 30;
  }
}

}  // namespace

VideoCapabilityConfig DefaultVideoCapabilityConfig(std::string_view protocol,
                                                   std::string_view model) {
  VideoCapabilityConfig c = BaseVideoDefaults();
  ApplyProtocolDefaults(c, protocol, model);
  // Runs before the Seedance step so that its resolution filter sees this list. 720p is in both
  // variants, which keeps the base default valid.
  if (protocol == "video-generations-json") {
    c.duration.default_value = 5;
    c.resolutions = IsSeedance25Model(model) ? std::vector<std::string>{"480p", "720p", "1080p"}
                                             : std::vector<std::string>{"720p", "1080p"};
    c.watermark = {true, false};
    AppendUniqueString(c.operations, kOpReferenceToVideo);
  }
  if (protocol == "newapi-channel-2") {
    c.watermark = {true, false};
    ApplyHostedContract(c, model);
  }
  if (IsSeedance2Family(protocol, model)) ApplySeedance2Defaults(c, protocol, model);
  bool v25 = IsSeedance25Model(model);
  // Native Dreamina ids get the list in either generation, other models on an Ark protocol only
  // for 2.5. So doubao-seedance-2-0-260128 on volcengine-ark-video keeps its range.
  if (IsNativeDreaminaSeedance(protocol, model) ||
      (IsVolcengineArkVideoProtocol(protocol) && v25)) {
    c.duration.selection = "enum";
    c.duration.min = 4;
    // -1 is added in front of the whole seconds: a maximum of 15 gives -1 and 4 to 15, 13 values,
    // and a maximum of 30 gives 28. The default is left as it was and has to be among them.
    std::vector<int64_t> values{-1};
    for (int64_t s = 4; s <= c.duration.max; ++s) values.push_back(s);
    c.duration.values = std::move(values);
    AppendUniqueString(c.ratios, "adaptive");
    if (v25) {
      AppendUniqueString(c.operations, kOpInpaint);
      AppendUniqueString(c.operations, kOpExtend);
    }
  }
  return c;
}

std::optional<VideoCapabilityConfig> ApplyModelSpecificVideoCapability(
    const std::optional<VideoCapabilityConfig>& video, std::string_view protocol,
    std::string_view model) {
  if (!video) return std::nullopt;
  std::string id = ToLowerAscii(Trim(model));
  // The model id is compared trimmed and in lower case, the protocol only trimmed, so its case
  // matters.
  if (Trim(protocol) != "agnes-video" || (id != "agnes-video-2.5" && id != "agnes-video-2.5-flash"))
    return video;
  bool flash = id == "agnes-video-2.5-flash";
  VideoCapabilityConfig c = *video;
  VideoReferenceConfig& r = c.references;
  SetVideoAndAudio(r, 200 * kMebibyte);
  r.max_images = 9;
  // Has to follow SetVideoAndAudio, which has just set the video limits. The audio limits stay, so
  // flash still takes 3 audios.
  if (flash) {
    r.max_images = 5;
    r.max_videos = 0;
    r.max_video_bytes = 0;
    r.max_video_duration = 0;
  }
  c.duration = {"range", 4, 12, 1, 0, false, {}, 5};
  c.ratios = {"21:9", "16:9", "4:3", "1:1", "3:4", "9:16"};
  c.default_ratio = "16:9";
  c.resolutions =
      flash ? std::vector<std::string>{"720P"} : std::vector<std::string>{"720P", "960P", "2K"};
  c.default_resolution = "720P";
  c.generate_audio = {false, false};
  c.watermark = {false, false};
  c.operations = {kOpTextToVideo, kOpImageToVideo, kOpReferenceToVideo, kOpAudioToVideo};
  c.default_operation = kOpTextToVideo;
  return c;
}

// Only the duration, the operations and the default operation are filled from the defaults; other
// empty fields of the draft stay empty. A blank selection replaces the whole duration, including
// numbers the draft did set.
VideoCapabilityConfig MergeDraftVideoCapability(
    const std::optional<VideoCapabilityConfig>& defaults,
    const std::optional<VideoCapabilityConfig>& draft) {
  if (!draft) return defaults ? *defaults : VideoCapabilityConfig{};
  VideoCapabilityConfig c = *draft;
  if (defaults) {
    if (Trim(c.duration.selection).empty()) c.duration = defaults->duration;
    if (c.operations.empty()) c.operations = defaults->operations;
    // Checked against the operations after they were filled in. A missing or unlisted default
    // becomes the first listed operation, not the one the defaults prefer.
    if (Trim(c.default_operation).empty() ||
        !ContainsCapabilityString(c.operations, c.default_operation))
      c.default_operation = c.operations.empty() ? defaults->default_operation : c.operations[0];
  }
  // Comes after the default is chosen, so a draft without operations or defaults doesn't get
  // draft_to_final as its default here. Adding it only once keeps a repeated merge stable.
  if (c.draft.supported) AppendUniqueString(c.operations, kOpDraftToFinal);
  return c;
}

}  // namespace zolvex::modelcatalog
