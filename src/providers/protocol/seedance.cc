/*
 * Applies the draft, ratio, duration and task-type rules in two passes that must run in order. The
 * first pass rewrites a copy of the request: it clears what a draft promotion may not carry and
 * stores "adaptive" or -1 where frames or videos call for them. The second pass edits the built
 * JSON body and looks for those stored values, so a request that skipped the first pass leaves the
 * body's ratio and duration as they were. A separate step works on replies and copies one
 * last-frame address onto the videos.
 */
#include "providers/protocol/seedance.h"

#include <array>

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/protocol/manifest_path.h"
#include "providers/protocol/value.h"

namespace zolvex::protocol {
namespace {

constexpr std::string_view kDraftToFinal = "draft_to_final";

// Only a JSON boolean counts: the text "true" or the number 1 reads as false, like a missing key.
bool ExtraTrue(const GenerationRequest& request, std::string_view key) {
  const json::value* v = JsonFind(request.extra, key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// The trimmed draft task id, or "" when Extra holds no usable one.
std::string DraftTaskID(const GenerationRequest& request) {
  const json::value* v = JsonFind(request.extra, "draft_task_id");
  if (v == nullptr || !v->is_string()) return {};
  return Trim(std::string_view(v->get_string()));
}

// Has to run after the last change to these three fields, because it overwrites the output copies
// without looking, even with an empty text or 0.
void MirrorOutput(GenerationRequest& request) {
  request.output.aspect_ratio = request.aspect_ratio;
  request.output.duration = request.duration;
  request.output.resolution = request.resolution;
}

bool IsEditOperation(std::string_view op) {
  return op == "inpaint" || op == "style_transfer" || op == "replace_element";
}

// The pointer leads into o itself, so adding or erasing members of o can invalidate it; look it up
// again after such a change.
json::object* ObjectMember(json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_object()) return nullptr;
  return &it->value().get_object();
}

// Never adds a key, so a body built without "size", say, does not gain one its format may not
// know.
void SetIfPresent(json::object& o, std::string_view key, const json::value& v) {
  auto it = o.find(key);
  if (it != o.end()) it->value() = v;
}

// The draft's id replaces the prompt, the media and the options listed below. "resolution" is in
// neither list, so a body with "720p" keeps it.
void ApplyDraftToFinal(json::object& body, const std::string& task_id) {
  json::array content;
  content.push_back(json::object{{"type", "draft_task"}, {"draft_task", {{"id", task_id}}}});
  // Set before the input pointer is taken, since a new member can move the others.
  body["content"] = content;
  if (json::object* input = ObjectMember(body, "input")) {
    (*input)["content"] = content;
    (*input)["draft_task_id"] = task_id;
    input->erase("prompt");
    input->erase("media");
  }
  if (json::object* params = ObjectMember(body, "parameters")) {
    for (const char* key : {"ratio", "aspect_ratio", "duration", "generate_audio", "draft",
                            "omni_reference_task_type"}) {
      params->erase(key);
    }
  }
  // Erasing from body comes last, when the pointers into its members are no longer needed.
  for (const char* key : {"prompt", "images", "image_urls", "videos", "video_urls", "audios",
                          "audio_urls", "ratio", "aspect_ratio", "size", "duration", "seconds",
                          "generate_audio", "draft", "omni_reference_task_type"}) {
    body.erase(key);
  }
}

}  // namespace

// The match is exact and case-sensitive.
bool IsSeedanceProtocolID(std::string_view protocol_id) {
  static constexpr std::array<std::string_view, 5> kIDs = {
      "volcengine-ark-seedance", "volcengine-ark-video", "volcengine-ark-agent-plan-video",
      "seedance-videos-compatible", "jq8v-seedance-video"};
  for (std::string_view id : kIDs) {
    if (id == protocol_id) return true;
  }
  return false;
}

bool IsSeedance25ConstraintModel(const GenerationRequest& request) {
  if (ExtraTrue(request, "taskTypeConstraints")) return true;
  std::string model = ToLowerAscii(request.model);
  for (std::string_view stem : {"seedance-2.5", "seedance-2-5"}) {
    if (std::string_view(model).ends_with(stem)) return true;
    // The "-" keeps longer version numbers out: "seedance-2.5-pro" matches, "seedance-2.50" does
    // not.
    if (model.find(std::string(stem) + "-") != std::string::npos) return true;
  }
  return false;
}

// When both marks are set the task id wins: the resolution stays as asked, for example "1080p",
// and is not lowered to "480p".
GenerationRequest NormalizeVideoDraftTaskOptions(GenerationRequest request) {
  if (!DraftTaskID(request).empty()) {
    request.operation = std::string(kDraftToFinal);
    request.prompt.clear();
    request.inputs.clear();
    request.images.clear();
    request.videos.clear();
    request.audios.clear();
    request.extra.erase("draft");
  } else if (ExtraTrue(request, "draft")) {
    request.resolution = "480p";
  }
  MirrorOutput(request);
  return request;
}

GenerationRequest NormalizeSeedanceTaskOptions(GenerationRequest request) {
  request = NormalizeVideoDraftTaskOptions(std::move(request));
  // A promoted draft leaves here with its ratio untouched, even if its model is a 2.5 one.
  if (!IsSeedance25ConstraintModel(request) || request.operation == kDraftToFinal) {
    return request;
  }
  bool frames = false;
  // Roles are compared exactly, so " first_frame " with spaces does not count as a frame.
  for (const MediaReference& image : request.images) {
    if (image.role == "first_frame" || image.role == "last_frame") frames = true;
  }
  if (!request.videos.empty()) {
    // Extending a video frees only the ratio and keeps the asked duration; editing one frees both.
    // Without a video neither applies.
    if (request.operation == "extend") {
      frames = true;
    } else if (IsEditOperation(request.operation)) {
      frames = true;
      request.duration = -1;
    }
  }
  if (frames) request.aspect_ratio = "adaptive";
  // The draft step mirrored the options before the changes above, so they are mirrored again.
  MirrorOutput(request);
  return request;
}

std::string SeedanceOmniTaskType(const GenerationRequest& request) {
  if (!IsSeedance25ConstraintModel(request)) return {};
  const std::string& op = request.operation;
  bool videos = !request.videos.empty();
  // Extending and editing count only with a video present, while a reference task needs none.
  if (op == "extend" && videos) return "extend";
  if (IsEditOperation(op) && videos) return "edit";
  if (op == "reference_to_video") return "reference";
  return {};
}

GenerationRequest ApplyManifestTaskOptions(std::string_view protocol_id,
                                           GenerationRequest request) {
  if (IsSeedanceProtocolID(protocol_id)) return NormalizeSeedanceTaskOptions(std::move(request));
  if (request.capability == kCapabilityVideo) {
    // Only the explicit mark counts here. A model named "seedance-2.5-pro" under another protocol
    // gets just the draft rules, so a first frame leaves its "16:9" alone.
    if (ExtraTrue(request, "taskTypeConstraints")) {
      return NormalizeSeedanceTaskOptions(std::move(request));
    }
    return NormalizeVideoDraftTaskOptions(std::move(request));
  }
  return request;
}

void ApplySeedanceBodyFields(json::object& body, const GenerationRequest& request) {
  // A promotion replaces the content as a whole, so none of the later rules may add to it.
  if (std::string task_id = DraftTaskID(request); !task_id.empty()) {
    ApplyDraftToFinal(body, task_id);
    return;
  }
  json::object* params = ObjectMember(body, "parameters");
  if (std::string omni = SeedanceOmniTaskType(request); !omni.empty()) {
    body["omni_reference_task_type"] = omni;
    // The pointer may have moved when the member above was added.
    params = ObjectMember(body, "parameters");
    if (params != nullptr) (*params)["omni_reference_task_type"] = omni;
  }
  if (IsSeedance25ConstraintModel(request)) {
    if (request.aspect_ratio == "adaptive") {
      for (const char* key : {"ratio", "aspect_ratio", "size"}) SetIfPresent(body, key, "adaptive");
      if (params != nullptr) SetIfPresent(*params, "ratio", "adaptive");
    }
    if (request.duration == -1) {
      SetIfPresent(body, "duration", json::value(int64_t{-1}));
      // "seconds" is sent as text, while "duration" stays an integer.
      SetIfPresent(body, "seconds", "-1");
      if (params != nullptr) SetIfPresent(*params, "duration", json::value(int64_t{-1}));
    }
  }
  if (ExtraTrue(request, "draft")) {
    body["draft"] = true;
    SetIfPresent(body, "resolution", "480p");
    // Adding "draft" to body may have moved its members, so the pointer is fetched again.
    params = ObjectMember(body, "parameters");
    if (params != nullptr) {
      (*params)["draft"] = true;
      (*params)["resolution"] = "480P";
    }
  }
  if (ExtraTrue(request, "return_last_frame")) {
    body["return_last_frame"] = true;
    params = ObjectMember(body, "parameters");
    if (params != nullptr) (*params)["return_last_frame"] = true;
  }
}

void ApplyManifestBodyFields(std::string_view protocol_id, RequestSpec& spec,
                             const GenerationRequest& request) {
  if (!spec.body.IsObject()) return;
  // The edits are made on a JSON copy, and spec.body is replaced at the end only if converting
  // back succeeds.
  json::value converted = ValueToJson(spec.body);
  json::object& body = converted.as_object();
  if (request.capability == kCapabilityVideo || IsSeedanceProtocolID(protocol_id)) {
    ApplySeedanceBodyFields(body, request);
  } else if (request.capability == kCapabilityImage) {
    // Only a count the system wrote itself: a number from outside is a
    // double and does not ask for a sequence.
    const json::value* max = JsonFind(request.extra, "sequential_image_generation_max");
    std::optional<int64_t> n;
    if (max != nullptr && max->is_int64()) n = max->get_int64();
    // A larger unsigned value would not fit the signed count, so it is ignored.
    if (max != nullptr && max->is_uint64() && max->get_uint64() <= INT64_MAX) {
      n = static_cast<int64_t>(max->get_uint64());
    }
    // A count of 1 or less adds nothing. The two keys are checked separately, so one already in
    // the body is kept.
    if (n && *n > 1) {
      if (!body.contains("sequential_image_generation")) {
        body["sequential_image_generation"] = "auto";
      }
      if (!body.contains("sequential_image_generation_options")) {
        body["sequential_image_generation_options"] = json::object{{"max_images", *n}};
      }
    }
  }
  // Runs after the Seedance rules. A promoted draft already has its content at both levels and no
  // prompt left, so nothing here replaces it.
  if (protocol_id == "newapi-channel-1" && request.capability == kCapabilityVideo) {
    if (json::object* input = ObjectMember(body, "input")) {
      const json::value* prompt = JsonFind(*input, "prompt");
      if (!input->contains("content") && prompt != nullptr) {
        std::string text = StringValue(prompt);
        if (!TrimSpace(text).empty()) {
          (*input)["content"] = json::array{json::object{{"type", "text"}, {"text", text}}};
        }
      }
      if (const json::value* content = JsonFind(*input, "content");
          content != nullptr && !body.contains("content")) {
        // Copied first, because inserting into body can move the input object that content points
        // into.
        json::value copy = *content;
        body["content"] = std::move(copy);
      }
    }
  }
  // Keeps whole numbers as integers on the way back, such as a duration of -1 or a max_images of
  // 4.
  FromJsonOptions keep_integers;
  keep_integers.numbers_as_double = false;
  if (auto back = ValueFromJson(converted, keep_integers)) spec.body = std::move(*back);
}

void AttachLastFrameMetadata(std::vector<MediaReference>& videos, const json::object& reply) {
  if (videos.empty()) return;
  static const std::vector<std::string> kPaths = {
      "last_frame_url",           "lastFrameUrl",
      "content.last_frame_url",   "content.lastFrameUrl",
      "data.last_frame_url",      "data.lastFrameUrl",
      "data.0.last_frame_url",    "data.0.lastFrameUrl",
      "content.0.last_frame_url", "content.0.lastFrameUrl",
      "output.0.last_frame_url",  "output.0.lastFrameUrl",
      "metadata.last_frame_url",  "metadata.lastFrameUrl",
      "output.last_frame_url",    "output.lastFrameUrl",
      "result.last_frame_url",    "result.lastFrameUrl",
      "task.last_frame_url",      "task.lastFrameUrl"};
  auto root = ValueFromJson(json::value(reply));
  if (!root) return;
  std::string url = FirstPathValue(*root, kPaths);
  if (url.empty()) return;
  for (MediaReference& video : videos) {
    // The check is for the key, not its value, so even an empty address already there is kept. All
    // videos lacking the key get the same address.
    if (!video.metadata.contains("last_frame_url")) video.metadata["last_frame_url"] = url;
  }
}

}  // namespace zolvex::protocol
