/*
 * Turns a video Input into one managed media request and runs it. RunManagedVideoTask works on a
 * copy: it resolves the model's capability, flattens the input into a legacy description, orders
 * the references and gives them roles, picks the operation and collects the options before handing
 * over to ExecuteManagedMedia. The steps depend on each other: roles decide the operation, the
 * operation decides default frame roles and the final option overrides. References are matched
 * between the description and the upload list by position, so both must be built in the same
 * order.
 */
#include "providers/generation/managed/managed_video.h"

#include <algorithm>
#include <boost/json.hpp>
#include <set>

#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/generation/helpers.h"
#include "providers/generation/options.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/http.h"
#include "providers/modelcatalog/video_operation.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;
using modelcatalog::VideoCapabilityConfig;

constexpr char kVideoFirstFrame[] = "first_frame";
constexpr char kVideoLastFrame[] = "last_frame";
constexpr char kVideoMiddleFrame[] = "middle_frame";

// The plain "reference" role is not a frame role, so such images do not by themselves ask for
// image-to-video.
bool VideoIsFrameRole(std::string_view role) {
  return role == kVideoFirstFrame || role == kVideoLastFrame || role == kVideoMiddleFrame;
}

// An empty list offers nothing here. Callers for whom an empty list means no restriction test for
// that first.
bool VideoOffers(const VideoCapabilityConfig& capability, std::string_view operation) {
  return std::find(capability.operations.begin(), capability.operations.end(), operation) !=
         capability.operations.end();
}

// True only with a capability and a non-blank version, so callers may dereference the capability
// once this holds. Only then does a missing feature suppress a user's setting; otherwise settings
// are passed on as given.
bool VideoCapabilityVersioned(const Input& input) {
  return input.video_capability && input.config.video_capabilities_version &&
         !Trim(*input.config.video_capabilities_version).empty();
}

Error VideoUnsent(std::string_view text) {
  return failure::NewRequestPreparationError(Error::New(std::string(text)));
}

}  // namespace

// Lists the references in sending order, one entry per role. With images A and B, A named as both
// start and end frame and the order listing only B, the result is B as reference_image (index 1),
// then A as first_frame and A as last_frame (both index 0).
zolvex::Result<std::vector<VideoIntentReference>> VideoIntentReferences(
    const LegacyVideoInput& input) {
  const std::pair<const char*, const char*> kFrameKeys[] = {
      {"videoStartFrameNodeId", kVideoFirstFrame},
      {"videoEndFrameNodeId", kVideoLastFrame},
      {"videoMiddleFrameNodeId", kVideoMiddleFrame},
  };
  std::vector<std::vector<std::string>> roles(input.references.size());
  for (const auto& [key, role] : kFrameKeys) {
    const std::string id = MetadataString(input.metadata, key);
    if (id.empty()) continue;
    bool found = false;
    for (size_t i = 0; i < input.references.size(); ++i) {
      const LegacyVideoReference& r = input.references[i];
      // Only images can be frames, and the first one with the id wins when ids repeat.
      if (r.kind == "image" && r.id == id) {
        roles[i].push_back(role);
        found = true;
        break;
      }
    }
    // A frame named in the metadata but absent from the references fails the request instead of
    // being dropped silently.
    if (!found) return Fail(kErrVideoFrameNotInReferences);
  }

  std::vector<size_t> order;
  std::vector<bool> placed(input.references.size(), false);
  if (const json::object* meta = input.metadata.get()) {
    if (const json::value* listed = meta->if_contains("videoReferenceOrder");
        listed && listed->is_array()) {
      for (const json::value& v : listed->as_array()) {
        if (!v.is_string()) continue;
        const std::string id = Trim(std::string_view(v.as_string()));
        for (size_t i = 0; i < input.references.size(); ++i) {
          // Skipping placed entries keeps a repeated id from sending one reference twice; a second
          // mention takes the next reference with the same id, if there is one.
          if (placed[i] || id.empty() || input.references[i].id != id) continue;
          placed[i] = true;
          order.push_back(i);
          break;
        }
      }
    }
  }
  // References the list does not mention follow in input order, so a partial or outdated list
  // loses none of them.
  for (size_t i = 0; i < input.references.size(); ++i) {
    if (!placed[i]) order.push_back(i);
  }

  std::vector<VideoIntentReference> out;
  for (size_t i : order) {
    const LegacyVideoReference& r = input.references[i];
    if (roles[i].empty()) {
      // The index is the position in input.references, not in the sorted order;
      // RunManagedVideoTask uses it to find the media again.
      out.push_back({r, "reference_" + r.kind, static_cast<int>(i)});
      continue;
    }
    for (const std::string& role : roles[i]) out.push_back({r, role, static_cast<int>(i)});
  }
  return out;
}

// Flattens config, prompt, metadata and references into the description the later steps read.
// Optional fields stay unset when the user chose nothing, which keeps them out of the request.
LegacyVideoInput ManagedLegacyVideoInput(const Input& input) {
  const Config& c = input.config;
  const VideoCapabilityConfig* capability =
      input.video_capability ? &*input.video_capability : nullptr;
  const bool versioned = VideoCapabilityVersioned(input);
  LegacyVideoInput out;
  // With a capability the catalog chooses the resolution name. Without one, an automatic setting
  // leaves the resolution empty and thus unsent.
  if (capability) {
    out.resolution = modelcatalog::VideoResolutionNameRequest(capability, c.vquality);
  } else if (!modelcatalog::IsAutomaticVideoResolution(c.vquality)) {
    out.resolution = modelcatalog::NormalizeVideoResolution(c.vquality);
  }
  out.model = c.model;
  const std::string prompt = Trim(input.prompt);
  const std::string system = Trim(c.system_prompt);
  out.prompt = system.empty() ? prompt : system + "\n\n" + prompt;
  out.seconds = c.video_seconds.text;
  out.aspect_ratio = c.size;
  out.metadata = input.metadata;
  if (versioned) {
    // Only an explicit false drops the duration; a capability that says nothing about it keeps the
    // user's value.
    if (capability->duration_supported && !*capability->duration_supported) out.seconds.clear();
    if (capability->ratios.empty()) out.aspect_ratio.clear();
    if (capability->resolutions.empty()) out.resolution.clear();
  }
  // Empty text means the user made no choice, so the default in Or() does not turn an unset switch
  // into a sent one.
  if (!c.video_generate_audio.text.empty() &&
      (!versioned || capability->generate_audio.supported)) {
    out.generate_audio = c.video_generate_audio.Or(true);
  }
  if (!c.video_watermark.text.empty() && (!versioned || capability->watermark.supported)) {
    out.watermark = c.video_watermark.Or(false);
  }
  if (VideoRequestsReturnLastFrame(input) &&
      (!versioned || capability->return_last_frame.supported)) {
    out.return_last_frame = true;
  }
  // Finishing an earlier draft returns before references are collected. Resolution, watermark and
  // last-frame settings made above survive; prompt, duration, ratio and audio do not.
  out.draft_task_id = MetadataString(input.metadata, "videoDraftTaskId");
  if (!out.draft_task_id.empty()) {
    out.draft.reset();
    out.prompt.clear();
    out.seconds.clear();
    out.aspect_ratio.clear();
    out.generate_audio.reset();
    return out;
  }
  if (c.video_draft.Or(false) && (!versioned || capability->draft.supported)) {
    out.draft = true;
    // A draft overrides the resolution chosen above, so 1080p together with draft is sent as 480p.
    out.resolution = "480p";
  }
  // This order fixes the source indexes: with two images and one video, the video is index 2.
  // RunManagedVideoTask has to build its list in the same order.
  const std::pair<const char*, const std::vector<Media>*> lists[] = {
      {"image", &input.reference_images},
      {"video", &input.reference_videos},
      {"audio", &input.reference_audios},
  };
  for (const auto& [kind, list] : lists) {
    for (const Media& m : *list) {
      out.references.push_back({m.id, kind, FirstNonEmptyOf(m.url, m.data_url)});
    }
  }
  return out;
}

// Fills in the capability on `input` in place, but only while the task is unsent. Without a config
// port or a managed media port the input stays as it came.
Status ResolveManagedVideoCapability(const Context& ctx, Input& input) {
  const CallRuntime runtime = RuntimeFromContext(ctx).first;
  if (!runtime.config || !runtime.managed_media) return Ok();
  // If this lookup fails, it is unknown whether the task went out, and the error is passed on
  // without the preparation wrapper that would call it unsent.
  ZX_ASSIGN_OR_RETURN(bool sent, runtime.managed_media->Sent(ctx));
  if (sent) return Ok();
  input.mode = "video";
  if (Status s = runtime.config->ApplyCapabilities(ctx, input); !s) {
    return Fail(failure::NewRequestPreparationError(s.error()));
  }
  return Ok();
}

// Picks the operation from the request, the references and the capability. Roles must already be
// assigned, because a frame role is what separates image-to-video from reference-to-video.
zolvex::Result<std::string> ResolveManagedVideoOperation(
    const std::vector<LocalMediaReference>& references, const Input& input) {
  const std::string requested = MetadataString(input.metadata, "videoEditOperation");
  bool frame_role = false;
  bool middle = false;
  int64_t images = 0, videos = 0, audios = 0;
  for (const LocalMediaReference& r : references) {
    frame_role = frame_role || VideoIsFrameRole(r.reference.role);
    middle = middle || r.reference.role == kVideoMiddleFrame;
    images += r.reference.kind == "image";
    videos += r.reference.kind == "video";
    audios += r.reference.kind == "audio";
  }
  // Nothing to check against, so an explicit request is taken as it is. Otherwise no references
  // give text-to-video, a frame role gives image-to-video and the rest reference-to-video.
  if (!input.video_capability) {
    if (!requested.empty()) return requested;
    if (references.empty()) return std::string(modelcatalog::kOpTextToVideo);
    return std::string(frame_role ? modelcatalog::kOpImageToVideo
                                  : modelcatalog::kOpReferenceToVideo);
  }
  const VideoCapabilityConfig& capability = *input.video_capability;
  modelcatalog::VideoOperationInput q;
  q.requested_operation = requested;
  q.image_count = images;
  q.video_count = videos;
  q.audio_count = audios;
  q.has_frame_assignment = frame_role;
  // A middle frame counts only when the capability explicitly allows it; an unset flag is treated
  // as no.
  q.has_middle_frame = middle && capability.middle_frame && *capability.middle_frame;
  q.has_draft_task = !MetadataString(input.metadata, "videoDraftTaskId").empty();
  q.capability_declared = true;
  std::string operation = modelcatalog::ResolveVideoOperation(&capability, q);
  if (!operation.empty()) {
    // An empty operations list means the capability does not restrict the mode, so the resolved
    // operation passes.
    if (!capability.operations.empty() && !VideoOffers(capability, operation)) {
      return Fail("当前视频模型不支持该生成模式");
    }
    return operation;
  }
  // The catalog reached no decision. Unlike the checks before and after, an empty operations list
  // does not pass here: with references present, one of the two modes has to be listed.
  if (!references.empty()) {
    if (frame_role && VideoOffers(capability, modelcatalog::kOpImageToVideo)) {
      return std::string(modelcatalog::kOpImageToVideo);
    }
    if (VideoOffers(capability, modelcatalog::kOpReferenceToVideo)) {
      return std::string(modelcatalog::kOpReferenceToVideo);
    }
    return Fail("当前视频模型不支持当前参考素材组合");
  }
  operation = capability.default_operation.empty() ? std::string(modelcatalog::kOpTextToVideo)
                                                   : capability.default_operation;
  // The default is checked too, since the text-to-video fallback may not be among the listed
  // operations.
  if (!capability.operations.empty() && !VideoOffers(capability, operation)) {
    return Fail("当前视频模型不支持该生成模式");
  }
  return operation;
}

// Gives plain images frame roles for image-to-video. It is all or nothing: the scan finishes
// before anything is written, and one explicit frame role or one video leaves every role as it
// was. Audio does not prevent it.
void AssignManagedVideoDefaultFrameRoles(std::vector<LocalMediaReference>& references,
                                         const VideoCapabilityConfig* capability) {
  std::vector<size_t> images;
  for (size_t i = 0; i < references.size(); ++i) {
    const MediaReference& r = references[i].reference;
    if (VideoIsFrameRole(r.role) || r.kind == "video") return;
    if (r.kind == "image") images.push_back(i);
  }
  const int64_t limit =
      modelcatalog::VideoFrameLimits(capability, capability != nullptr).max_frames;
  // More images than the frame limit stay plain references, as there is no telling which of them
  // are frames.
  if (images.empty() || static_cast<int64_t>(images.size()) > limit) return;
  references[images[0]].reference.role = kVideoFirstFrame;
  // Only an exact pair gets a last frame. With three images inside the limit, the first becomes
  // first_frame and the other two keep their role.
  if (images.size() == 2) references[images[1]].reference.role = kVideoLastFrame;
}

// Overrides user options that the task type does not leave open. An inpaint with a video, 5
// seconds and "16:9" ends with seconds -1 and ratio "adaptive"; an extend with a video changes the
// ratio but keeps its 5 seconds.
void ApplyManagedVideoTaskTypeConstraints(const VideoCapabilityConfig* capability,
                                          std::string_view operation,
                                          const std::vector<LocalMediaReference>& references,
                                          json::object& options) {
  if (!capability || !capability->task_type_constraints) return;
  if (operation == modelcatalog::kOpDraftToFinal) return;
  bool adaptive = false;
  bool video = false;
  for (const LocalMediaReference& r : references) {
    // A middle frame alone does not trigger the override; it takes a first or last frame.
    if (r.reference.kind == "image" &&
        (r.reference.role == kVideoFirstFrame || r.reference.role == kVideoLastFrame)) {
      adaptive = true;
    }
    video = video || r.reference.kind == "video";
  }
  if (video) {
    if (operation == modelcatalog::kOpExtend) adaptive = true;
    if (operation == modelcatalog::kOpInpaint || operation == "style_transfer" ||
        operation == "replace_element") {
      adaptive = true;
      options["seconds"] = -1;
    }
  }
  if (adaptive) options["aspect_ratio"] = "adaptive";
}

// Prepares and runs one video task. `original` is only copied, so the resolved capability and mode
// do not reach the caller's input. `client` may be null, in which case one is made from the
// config.
zolvex::Result<JsonMap> RunManagedVideoTask(const Context& ctx,
                                            std::shared_ptr<const MediaClient> client,
                                            Input& original) {
  Input input = original;
  ZX_RETURN_IF_ERROR(ResolveManagedVideoCapability(ctx, input));
  const LegacyVideoInput description = ManagedLegacyVideoInput(input);
  auto intents = VideoIntentReferences(description);
  if (!intents) return Fail(failure::NewRequestPreparationError(intents.error()));

  const CallRuntime runtime = RuntimeFromContext(ctx).first;
  // Stays 0 when the call has no limits port, and is passed to each local reference in that form.
  int64_t limit = 0;
  if (runtime.limits) {
    auto got = runtime.limits->ResourceUploadBytes(ctx);
    if (!got) return Fail(failure::NewRequestPreparationError(got.error()));
    limit = *got;
  }
  // Parallel to description.references: base[i] must be the same media, because the intents carry
  // indexes into that list.
  std::vector<LocalMediaReference> base;
  for (const Media& m : input.reference_images)
    base.push_back(LocalReferenceFromMedia("image", m, limit));
  for (const Media& m : input.reference_videos)
    base.push_back(LocalReferenceFromMedia("video", m, limit));
  for (const Media& m : input.reference_audios)
    base.push_back(LocalReferenceFromMedia("audio", m, limit));
  std::vector<LocalMediaReference> references;
  for (const VideoIntentReference& intent : *intents) {
    if (intent.source_index < 0 || static_cast<size_t>(intent.source_index) >= base.size()) {
      continue;
    }
    // A copy, since one image can appear twice, for example as both first and last frame.
    LocalMediaReference ref = base[intent.source_index];
    // "reference_image" on an image is shortened to "reference", while frame roles pass unchanged
    // for the checks that compare them.
    ref.reference.role =
        intent.role == "reference_" + ref.reference.kind ? std::string("reference") : intent.role;
    references.push_back(std::move(ref));
  }

  auto operation = ResolveManagedVideoOperation(references, input);
  if (!operation) return Fail(failure::NewRequestPreparationError(operation.error()));
  const VideoCapabilityConfig* capability =
      input.video_capability ? &*input.video_capability : nullptr;
  // Must follow the choice of operation and precede the constraints, which look at the roles set
  // here.
  if (*operation == modelcatalog::kOpImageToVideo) {
    AssignManagedVideoDefaultFrameRoles(references, capability);
  }

  json::object options;
  if (!description.seconds.empty()) {
    // A duration that is not a number stops the task here, before a client is involved, so it is
    // reported as unsent.
    auto seconds = ParseMediaNumber(description.seconds);
    if (!seconds) return Fail(VideoUnsent("视频时长无效"));
    SetMediaNumber(options, "seconds", *seconds);
  }
  if (!description.resolution.empty()) options["resolution"] = description.resolution;
  if (!description.aspect_ratio.empty()) options["aspect_ratio"] = description.aspect_ratio;
  if (description.generate_audio) options["generate_audio"] = *description.generate_audio;
  if (description.watermark) options["watermark"] = *description.watermark;
  if (description.return_last_frame) options["return_last_frame"] = *description.return_last_frame;
  // A draft task id overrides the operation resolved above and sends no references. The erased
  // keys include those the description has already cleared, so none of them can reach the request.
  if (!description.draft_task_id.empty()) {
    options["draft_task_id"] = description.draft_task_id;
    for (const char* key : {"seconds", "aspect_ratio", "generate_audio", "draft"}) {
      options.erase(key);
    }
    *operation = modelcatalog::kOpDraftToFinal;
    references.clear();
  } else if (description.draft && *description.draft) {
    options["draft"] = true;
  }
  if (const json::object* meta = description.metadata.get()) {
    if (const json::value* h3 = meta->if_contains("videoH3Options"); h3 && h3->is_object()) {
      // Only these four keys are copied, with their JSON values unchanged; others in the object
      // are ignored.
      for (const char* key :
           {"seed", "prompt_expansion_mode", "damage_level", "enable_safety_checker"}) {
        if (const json::value* v = h3->as_object().if_contains(key)) options[key] = *v;
      }
    }
    if (const json::value* v = meta->if_contains("videoMiddleFrameTime")) {
      options["middle_frame_time"] = *v;
    }
  }
  // Runs after all user options are in place, because it overwrites them; any earlier and the
  // user's ratio or duration would win.
  ApplyManagedVideoTaskTypeConstraints(capability, *operation, references, options);

  MediaRequest request;
  request.task_ref = SubmissionKeyFromContext(ctx);
  request.media_type = "video";
  request.model = input.config.model;
  request.operation = *operation;
  request.prompt = description.prompt;
  if (!options.empty()) request.options = JsonMap(std::move(options));
  // Made only once preparation has succeeded, and from the copied config, which the capability
  // step may have changed.
  if (!client) client = NewManagedMediaClient(ctx, input.config);
  return ExecuteManagedMedia(ctx, *client, references, request);
}

}  // namespace zolvex::generation
