/*
 * Builds generation targets from canvas nodes, reads and writes them as JSON, compares them and
 * hashes them. GenerationTargets drives the build: for each distinct node id it resolves the
 * model, then gathers prompt, parameters, metadata and references. Video targets take a further
 * pass through ReconcileZadavuVideoTarget, which edits the parameters in place and hands back the
 * metadata. The JSON written by GenerationTargetToJson is also the input of ProductionTargetHash,
 * so a change to its keys or value forms changes the hashes. Nothing is kept between calls; the
 * model resolver and the catalogue come from the domain's ports.
 */
#include "agents/ops/generation_targets.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <span>

#include "agents/ops/error.h"
#include "agents/ops/generation_propose.h"
#include "agents/ops/model_lookup.h"
#include "agents/ops/node_configure_ops.h"
#include "base/kernel/json.h"
#include "base/kernel/json_hash_form.h"
#include "base/kernel/not_built.h"
#include "base/kernel/text.h"
#include "providers/providerpreset/seedream.h"
#include "providers/providerpreset/video_contract.h"
#include "tasks/task/output_identity.h"

namespace zolvex::ops {

namespace {

// Copied into the parameters only once the resolved model is known to be of a Seedream family, so
// leftovers on a node that now uses another model neither reach its target nor affect comparison.
constexpr std::string_view kTargetSeedreamKeys[] = {"seedreamMode", "seedreamMaxImages",
                                                    "seedreamOutputFormat", "seedreamOptimize",
                                                    "seedreamWatermark"};
// Unlike parameters, these keep their JSON type, and they are copied for image and audio nodes as
// well as video.
constexpr std::string_view kTargetMetadataKeys[] = {"videoEditOperation",   "videoOperation",
                                                    "videoMiddleFrameTime", "videoReferenceOrder",
                                                    "videoH3Options",       "providerOptions"};

// Returns a pointer into the node, so the document must outlive it. Metadata that is absent or not
// an object gives null, which callers treat as having no settings.
const boost::json::object* TargetNodeMetadata(const boost::json::object& node) {
  const boost::json::value* m = JsonFind(node, "metadata");
  return (m != nullptr && m->is_object()) ? &m->get_object() : nullptr;
}

// Takes what follows the last separator: "a::b::c" gives "c", and a key without "::" is returned
// whole.
std::string TargetModelName(std::string_view key) {
  const size_t sep = key.rfind("::");
  return std::string(sep == std::string_view::npos ? key : key.substr(sep + 2));
}

void CopyTargetParameters(const boost::json::object* meta, std::span<const std::string_view> keys,
                          std::map<std::string, std::string>& out) {
  if (meta == nullptr) return;
  for (std::string_view key : keys) {
    const boost::json::value* v = JsonFind(*meta, key);
    // A null value counts as absent, but an empty text is still copied as an entry. Since targets
    // compare their whole parameter maps, a node with "size" set to "" differs from one without
    // "size".
    if (v == nullptr || v->is_null()) continue;
    out[std::string(key)] = GenerationParameterText(*v);
  }
}

std::string TargetParam(const std::map<std::string, std::string>& p, std::string_view key) {
  auto it = p.find(std::string(key));
  return it == p.end() ? "" : it->second;
}

// Null and absent read as an empty list, while a single non-text entry fails the whole list
// instead of being skipped.
Result<std::vector<std::string>> TargetStringList(const boost::json::value* v,
                                                  std::string_view what) {
  std::vector<std::string> out;
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return zolvex::Fail(zolvex::Error::New(std::string(what) + " is not a list"));
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) {
      return zolvex::Fail(zolvex::Error::New(std::string(what) + " holds a non-text entry"));
    }
    out.emplace_back(e.get_string());
  }
  return out;
}

}  // namespace

// Integers go through double, so 5 and 5.0 give the same text and a target does not change with
// the way a number was stored. Whole numbers beyond 2^53 can be rounded on the way.
std::string GenerationParameterText(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case boost::json::kind::int64:
      return FormatGeneralDouble(static_cast<double>(v.get_int64()));
    case boost::json::kind::uint64:
      return FormatGeneralDouble(static_cast<double>(v.get_uint64()));
    case boost::json::kind::double_:
      return FormatGeneralDouble(v.get_double());
    case boost::json::kind::null:
      return "";
    default:
      return WriteCanonicalJson(v);
  }
}

boost::json::object GenerationTargetToJson(const GenerationTarget& t) {
  boost::json::object o;
  o["nodeId"] = t.node_id;
  o["title"] = t.title;
  o["kind"] = t.kind;
  o["modelKey"] = t.model_key;
  o["prompt"] = t.prompt;
  boost::json::object params;
  for (const auto& [k, v] : t.parameters) params[k] = v;
  o["parameters"] = std::move(params);
  // With the key left out, a target without metadata has a single written form, and reading it
  // back gives an empty object again.
  if (!t.metadata.empty()) o["metadata"] = t.metadata;
  o["referenceNodeIds"] =
      boost::json::array(t.reference_node_ids.begin(), t.reference_node_ids.end());
  return o;
}

boost::json::array GenerationTargetsToJson(const std::vector<GenerationTarget>& targets) {
  boost::json::array out;
  for (const GenerationTarget& t : targets) out.push_back(GenerationTargetToJson(t));
  return out;
}

// Reads back what GenerationTargetToJson writes. Unknown keys are ignored, and a missing or null
// text member leaves its field empty, so success does not mean that a node id or model key was
// present.
Result<GenerationTarget> GenerationTargetFromJson(const boost::json::value& v) {
  if (!v.is_object()) return zolvex::Fail(zolvex::Error::New("generation target is not an object"));
  const boost::json::object& o = v.get_object();
  GenerationTarget t;
  // Pairs each key with the field it fills, so the five text members share one set of null and
  // type checks.
  for (auto [key, field] :
       {std::pair{"nodeId", &t.node_id}, std::pair{"title", &t.title}, std::pair{"kind", &t.kind},
        std::pair{"modelKey", &t.model_key}, std::pair{"prompt", &t.prompt}}) {
    const boost::json::value* f = JsonFind(o, key);
    if (f == nullptr || f->is_null()) continue;
    if (!f->is_string()) {
      return zolvex::Fail(
          zolvex::Error::New(std::string("generation target ") + key + " is not text"));
    }
    *field = std::string(f->get_string());
  }
  if (const boost::json::value* p = JsonFind(o, "parameters"); p && !p->is_null()) {
    if (!p->is_object()) {
      return zolvex::Fail(zolvex::Error::New("generation target parameters is not an object"));
    }
    for (const auto& kv : p->get_object()) {
      // Stricter than the members above: a null inside the parameters is an error and does not
      // count as absent.
      if (!kv.value().is_string()) {
        return zolvex::Fail(zolvex::Error::New("generation target parameter is not text"));
      }
      t.parameters[std::string(kv.key())] = std::string(kv.value().get_string());
    }
  }
  if (const boost::json::value* m = JsonFind(o, "metadata"); m && !m->is_null()) {
    if (!m->is_object()) {
      return zolvex::Fail(zolvex::Error::New("generation target metadata is not an object"));
    }
    t.metadata = m->get_object();
  }
  ZX_ASSIGN_OR_RETURN(t.reference_node_ids,
                      TargetStringList(JsonFind(o, "referenceNodeIds"), "referenceNodeIds"));
  return t;
}

Result<std::vector<GenerationTarget>> GenerationTargetsFromJson(const boost::json::value* v) {
  std::vector<GenerationTarget> out;
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return zolvex::Fail(zolvex::Error::New("generation targets is not a list"));
  for (const auto& e : v->get_array()) {
    ZX_ASSIGN_OR_RETURN(GenerationTarget t, GenerationTargetFromJson(e));
    out.push_back(std::move(t));
  }
  return out;
}

// Reference order counts here. GenerationTargets sorts the references it stores, so relinking the
// same nodes in another order does not by itself make two built targets differ.
bool GenerationTargetEqual(const GenerationTarget& a, const GenerationTarget& b) {
  return a.node_id == b.node_id && a.title == b.title && a.kind == b.kind &&
         a.model_key == b.model_key && a.prompt == b.prompt && a.parameters == b.parameters &&
         JsonDeepEqual(boost::json::value(a.metadata), boost::json::value(b.metadata)) &&
         a.reference_node_ids == b.reference_node_ids;
}

// Compares position by position, so the same targets in another order are unequal;
// GenerationTargetsContainBatch is the order-free check.
bool GenerationTargetsEqual(const std::vector<GenerationTarget>& a,
                            const std::vector<GenerationTarget>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!GenerationTargetEqual(a[i], b[i])) return false;
  }
  return true;
}

bool GenerationTargetsContainBatch(const std::vector<GenerationTarget>& frozen,
                                   const std::vector<GenerationTarget>& batch) {
  if (batch.empty() || batch.size() > frozen.size()) return false;
  std::map<std::string, const GenerationTarget*> by_node;
  // Pointers into the frozen list, which must stay unchanged while the map is in use. If two
  // frozen targets share a node id, the later one is compared.
  for (const GenerationTarget& t : frozen) by_node[t.node_id] = &t;
  for (const GenerationTarget& t : batch) {
    auto it = by_node.find(t.node_id);
    if (it == by_node.end() || !GenerationTargetEqual(*it->second, t)) return false;
  }
  return true;
}

Result<std::vector<GenerationTarget>> GenerationTargets(Domain* domain,
                                                        const boost::json::object& doc,
                                                        const std::vector<std::string>& node_ids) {
  // The limit applies to the list as given, before repeats are dropped: 25 copies of one id are
  // refused.
  if (node_ids.empty() || node_ids.size() > 24) {
    return zolvex::Fail(InvalidArg("invalid_batch", "制作素材须为1至24项"));
  }
  const GenerationDependencyGraph graph = GenerationDependencyGraph::Of(doc, false);
  auto* resolver = PortsOf(domain).model_resolver;
  std::vector<GenerationTarget> targets;
  std::set<std::string> done;
  for (const std::string& id : node_ids) {
    if (!done.insert(id).second) continue;
    const boost::json::object* node = graph.Node(id);
    // An id the graph does not know gets an empty kind and is refused by the next check, which is
    // what allows node to be dereferenced from there on.
    const std::string kind = node != nullptr ? NodeGenerationKind(*node) : "";
    if (kind != "image" && kind != "video" && kind != "audio") {
      return zolvex::Fail(
          InvalidArg("invalid_generation_node", "请使用当前画布的图片、视频或音频节点"));
    }
    const boost::json::object* meta = TargetNodeMetadata(*node);
    // Checked after the node's kind, so an unsuitable first node is reported ahead of a missing
    // resolver.
    if (resolver == nullptr) {
      const zolvex::Error missing = NotBuilt("生成模型解析");
      return zolvex::Fail(MakeError(kUnsupported, "generation_unavailable",
                                    "当前工作区不能解析生成模型", {}, &missing));
    }
    // The target freezes the key the resolver returns, not the one selected on the node, so a
    // change in model configuration can make a rebuilt target differ from a frozen one.
    auto model = resolver->ResolveAssistantGenerationModel(kind, NodeSelectedModel(*node));
    if (!model) return zolvex::Fail(AsError(model.error()));
    if (model->model_key.empty() || model->kind_mismatch) {
      return zolvex::Fail(MakeError(kPreconditionFailed, "generation_model_unavailable",
                                    "素材模型暂不可用，请重新选择"));
    }
    GenerationTarget t;
    t.node_id = id;
    t.kind = kind;
    t.model_key = model->model_key;
    if (meta != nullptr) {
      auto composer = JsonString(*meta, "composerContent");
      // Non-empty composer text wins over the stored prompt, even when it is only blanks. A
      // composer of "  " beside a prompt of "cat" therefore ends in the missing prompt refusal
      // below, without falling back to "cat".
      if (composer && !composer->empty()) {
        t.prompt = *composer;
      } else if (auto prompt = JsonString(*meta, "prompt")) {
        t.prompt = *prompt;
      }
    }
    // Trimming serves the test only; the prompt is frozen with its outer blanks, and they count in
    // comparison and hash.
    if (Trim(t.prompt).empty()) {
      return zolvex::Fail(InvalidArg("missing_prompt", "制作素材缺少提示词或旁白文本"));
    }
    CopyTargetParameters(meta, kGenerationParameterKeys, t.parameters);
    if (kind == "image") {
      // An empty family means the model is not a Seedream one, and the whole block is skipped.
      const std::string family = providerpreset::SeedreamFamily(TargetModelName(t.model_key));
      if (!family.empty()) {
        CopyTargetParameters(meta, kTargetSeedreamKeys, t.parameters);
        const std::string max_images = Trim(TargetParam(t.parameters, "seedreamMaxImages"));
        // Missing or unreadable text becomes 0, which counts as a single image.
        const int64_t n = ParseDecimalInt(max_images).value_or(0);
        // A target stands for one output. A maximum of "4" is refused for most families, but for
        // "5.5", "pro" and "flash" the number is not considered. The "layers" mode is refused for
        // every Seedream family.
        const bool many = family != "5.5" && family != "pro" && family != "flash" && n > 1;
        if (TargetParam(t.parameters, "seedreamMode") == "layers" || many) {
          return zolvex::Fail(
              InvalidArg("production_seedream_multiple_outputs",
                         "整片制作暂不支持 Seedream "
                         "图层拆分或组图。请先在画布生成图片，再用已有图片继续制作。"));
        }
      }
      // Runs after the Seedream keys are added, so the validator sees the full parameter set.
      ZX_RETURN_IF_ERROR(
          ValidateModelGenerationParameters(domain, "image", t.model_key, t.parameters));
    }
    if (meta != nullptr) {
      for (std::string_view key : kTargetMetadataKeys) {
        const boost::json::value* v = JsonFind(*meta, key);
        if (v != nullptr && !v->is_null()) t.metadata[key] = *v;
      }
    }
    // A text comparison made for every kind: absent, empty and "1" pass, while "2" and even "01"
    // are refused.
    if (auto count = t.parameters.find("count");
        count != t.parameters.end() && !count->second.empty() && count->second != "1") {
      return zolvex::Fail(InvalidArg("production_image_count", "整片制作请为每张图片建立独立节点"));
    }
    // Two orders are needed. refs keeps the graph's order with repeats removed, because
    // reconciliation takes the first image as start frame and the second as end frame. The target
    // stores a sorted copy, so that its equality and hash do not depend on link order.
    std::vector<std::string> refs;
    std::set<std::string> seen_refs;
    for (std::string& ref : graph.References(id, kind)) {
      if (seen_refs.insert(ref).second) refs.push_back(std::move(ref));
    }
    t.reference_node_ids = refs;
    std::sort(t.reference_node_ids.begin(), t.reference_node_ids.end());
    if (kind == "video") {
      // Has to follow the filling of parameters and metadata, since it removes entries from both
      // and may add frame parameters and the resolved operation.
      ZX_ASSIGN_OR_RETURN(t.metadata,
                          ReconcileZadavuVideoTarget(domain, t.model_key, refs, meta, t.parameters,
                                                     graph, std::move(t.metadata)));
    }
    t.title = JsonString(*node, "title").value_or("");
    targets.push_back(std::move(t));
  }
  return targets;
}

// ---- Video reconciliation

namespace {

// kOpaque means the catalogue does not say. It is kept apart from kUnsupported because settings
// are removed only on a clear no.
enum class VideoSupport { kSupported, kUnsupported, kOpaque };

// An unset flag is opaque, not false.
VideoSupport VideoSupportOf(const modelcatalog::VideoCapabilityConfig* video,
                            const std::optional<bool>& flag) {
  if (video == nullptr || !flag) return VideoSupport::kOpaque;
  return *flag ? VideoSupport::kSupported : VideoSupport::kUnsupported;
}

// One declared control is enough for support; a controls block that declares none of the three
// counts as unsupported. kSupported also guarantees that video and its controls are present, which
// the caller relies on when it dereferences them.
VideoSupport VideoControlsSupport(const modelcatalog::VideoCapabilityConfig* video) {
  if (video == nullptr || !video->controls) return VideoSupport::kOpaque;
  const auto& c = *video->controls;
  if (c.seed.value_or(false) || !c.prompt_expansion_modes.empty() || !c.damage_levels.empty()) {
    return VideoSupport::kSupported;
  }
  return VideoSupport::kUnsupported;
}

bool VideoListsOperation(const modelcatalog::VideoCapabilityConfig* video, std::string_view op) {
  return video != nullptr && std::find(video->operations.begin(), video->operations.end(), op) !=
                                 video->operations.end();
}

// A requested operation outside these four makes ReconcileZadavuVideoTarget stop after its
// clean-up.
bool IsVideoOperationName(std::string_view op) {
  return op == modelcatalog::kOpTextToVideo || op == modelcatalog::kOpImageToVideo ||
         op == modelcatalog::kOpAudioToVideo || op == modelcatalog::kOpReferenceToVideo;
}

bool IsWholeSeed(const boost::json::value& v) {
  // Equals 2^53 - 1; up to here a double holds every whole number exactly. 3 and 3.0 are accepted,
  // while 3.5, infinities and the text "3" are not.
  constexpr double kMax = 9007199254740991.0;
  if (v.is_int64()) return std::abs(static_cast<double>(v.get_int64())) <= kMax;
  if (v.is_uint64()) return static_cast<double>(v.get_uint64()) <= kMax;
  if (v.is_double()) {
    const double d = v.get_double();
    return std::isfinite(d) && std::trunc(d) == d && std::abs(d) <= kMax;
  }
  return false;
}

bool ControlValueListed(const std::vector<std::string>& list, const boost::json::value* v) {
  return v != nullptr && v->is_string() &&
         std::find(list.begin(), list.end(), std::string_view(v->get_string())) != list.end();
}

}  // namespace

// Builds a new object from known keys, so unknown ones disappear and unsuitable values are dropped
// without an error. With a seed declared, {"seed": 1.5, "sync_mode": true} becomes {"sync_mode":
// true}.
std::optional<boost::json::object> NormalizeVideoGenerationControls(
    const modelcatalog::VideoGenerationControlsCapability* controls,
    const boost::json::value& raw) {
  if (controls == nullptr || !raw.is_object() || raw.get_object().empty()) return std::nullopt;
  const boost::json::object& in = raw.get_object();
  boost::json::object out;
  if (controls->seed.value_or(false)) {
    if (const boost::json::value* seed = JsonFind(in, "seed"); seed && IsWholeSeed(*seed)) {
      out["seed"] = *seed;
    }
  }
  if (const auto* v = JsonFind(in, "prompt_expansion_mode");
      ControlValueListed(controls->prompt_expansion_modes, v)) {
    out["prompt_expansion_mode"] = *v;
  }
  if (const auto* v = JsonFind(in, "damage_level");
      ControlValueListed(controls->damage_levels, v)) {
    out["damage_level"] = *v;
  }
  // Kept whenever they are booleans, whatever the model's controls declare.
  for (std::string_view key : {"enable_safety_checker", "sync_mode"}) {
    if (const auto* v = JsonFind(in, key); v && v->is_bool()) out[key] = *v;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// As the header names them, a, v and c count images, videos and audios; d and e are the image and
// audio limits when images are present, and f is the audio limit when audio stands alone. The
// first rule broken decides the reason returned, starting with videos.
Status ValidateDeclaredFrameOnlyReferences(int64_t a, int64_t v, int64_t c, bool i2v, bool a2v,
                                           int64_t d, int64_t e, int64_t f) {
  auto refuse = [](std::string reason, std::string message) {
    return zolvex::Fail(InvalidArg(std::move(reason), std::move(message)));
  };
  if (v > 0) return refuse("video_reference_video_unsupported", "当前视频模型不支持参考视频");
  if (a == 0 && c == 0) return Ok();
  // Audio without an image is judged by f alone. With audio-to-video offered and f = 3, three
  // clips pass and four are refused.
  if (a == 0) {
    if (a2v && f > 0) {
      if (c <= f) return Ok();
      return refuse("video_reference_audio_limit",
                    "当前视频模型最多支持 " + std::to_string(f) + " 段参考音频");
    }
    return refuse("video_reference_audio_limit", "当前视频模型不支持仅用音频生成视频");
  }
  if (!i2v) return refuse("video_reference_image_limit", "当前视频模型不支持参考图");
  if (a > d) {
    return refuse("video_reference_image_limit",
                  "当前视频模型最多支持 " + std::to_string(d) + " 张首尾帧参考图");
  }
  // No audio passes even when e is 0; the test after this one only picks the wording of the
  // refusal.
  if (c <= e) return Ok();
  if (e == 0) return refuse("video_reference_audio_limit", "当前视频模型图生视频不支持参考音频");
  return refuse("video_reference_audio_limit",
                "当前视频模型最多支持 " + std::to_string(e) + " 段参考音频");
}

// Works in a fixed order: look up the model, remove what it cannot take, count references, check
// limits, resolve the operation, then settle the key frames. Parameters may already be changed
// when a refusal is returned, so the caller must discard them on error, as GenerationTargets does
// with its unfinished target.
Result<boost::json::object> ReconcileZadavuVideoTarget(
    Domain* domain, std::string_view model_key, const std::vector<std::string>& references,
    const boost::json::object* node_metadata, std::map<std::string, std::string>& parameters,
    const GenerationDependencyGraph& graph, boost::json::object meta) {
  auto text_of = [&](std::string_view key) -> std::string {
    if (node_metadata == nullptr) return "";
    return JsonString(*node_metadata, key).value_or("");
  };
  // A node with a draft task id skips reconciliation entirely: its parameters and metadata pass
  // through as copied.
  if (!Trim(text_of("videoDraftTaskId")).empty()) return meta;

  // What the catalogue knows of the model.
  const auto [channel, name] = SplitEstimateModelKey(model_key);
  // A first answer from the key's channel part, used when no catalogue can be read; a catalogue
  // entry replaces it below.
  bool managed = ToLowerAscii(channel) == "zolvex";
  std::optional<modelcatalog::VideoCapabilityConfig> video;
  bool declared = true;
  if (auto* reader = PortsOf(domain).model_catalog) {
    // A failed or empty catalogue read is not an error. The model is then treated as unknown, and
    // its settings stay as they are in the clean-up.
    auto catalog = reader->AgentModelCatalog();
    if (catalog && *catalog) {
      const boost::json::value& cat = **catalog;
      if (auto found = FindEstimateModel(&cat, model_key)) {
        if (auto flag = JsonBool(*found->model, "managed")) {
          managed = *flag;
        } else {
          managed = ToLowerAscii(Trim(found->channel_id)) == "zolvex";
        }
        if (auto cap = EstimateCapability(JsonFind(*found->model, "capabilityConfig"));
            cap && cap->video) {
          video = std::move(cap->video);
        }
        declared = JsonBool(*found->model, "capabilityDeclared").value_or(true);
      } else if (const auto* chs =
                     cat.is_object() ? JsonFind(cat.get_object(), "channels") : nullptr;
                 chs != nullptr && chs->is_array() && !chs->get_array().empty()) {
        // A catalogue that has channels but not this model overrules the channel part of the key.
        // One without channels proves nothing and leaves the first answer standing.
        managed = false;
      }
    }
  }
  // cap is whatever the catalogue holds and drives the clean-up. effective drives limits and
  // operation, and also needs the capability to be declared or to list reference-to-video. An
  // undeclared model listing only image-to-video thus has a cap but a null effective.
  const modelcatalog::VideoCapabilityConfig* cap = video ? &*video : nullptr;
  const modelcatalog::VideoCapabilityConfig* effective =
      (cap != nullptr && (declared || VideoListsOperation(cap, modelcatalog::kOpReferenceToVideo)))
          ? cap
          : nullptr;
  const bool cap_declared = cap != nullptr && declared;
  std::optional<providerpreset::VideoContract> contract;
  if (managed) contract = providerpreset::ZolvexVideoContract(name);

  // Clean-up by what the model says it supports.
  const VideoSupport middle = VideoSupportOf(cap, cap ? cap->middle_frame : std::nullopt);
  if (middle == VideoSupport::kUnsupported) {
    // The time has no meaning without its frame, so both go together.
    parameters.erase("videoMiddleFrameNodeId");
    meta.erase("videoMiddleFrameTime");
  }
  if (VideoSupportOf(cap, cap ? cap->reference_order : std::nullopt) ==
      VideoSupport::kUnsupported) {
    meta.erase("videoReferenceOrder");
  }
  const VideoSupport controls = VideoControlsSupport(cap);
  if (controls == VideoSupport::kSupported) {
    if (const boost::json::value* raw = JsonFind(meta, "videoH3Options")) {
      if (auto normalized = NormalizeVideoGenerationControls(&*cap->controls, *raw)) {
        meta["videoH3Options"] = std::move(*normalized);
      } else {
        // Nothing usable was left, so the key is dropped instead of being stored as an empty
        // object.
        meta.erase("videoH3Options");
      }
    }
  } else if (controls == VideoSupport::kUnsupported) {
    meta.erase("videoH3Options");
  }

  const std::string requested = Trim(text_of("videoEditOperation"));
  // Returns with the clean-up above applied, but without reference checks, operation resolution or
  // frame assignment.
  if (!requested.empty() && !IsVideoOperationName(requested)) return meta;

  int64_t images = 0, characters = 0, videos = 0, audios = 0;
  std::vector<std::string> image_list;
  for (const std::string& ref : references) {
    const boost::json::object* node = graph.Node(ref);
    const boost::json::value* m = node ? JsonFind(*node, "metadata") : nullptr;
    // Tested before the label, so a character node that is also labelled as an image is not
    // counted twice and never becomes a key frame.
    if (m != nullptr && m->is_object() &&
        JsonString(m->get_object(), "workflowKind") == "character") {
      ++characters;
      continue;
    }
    const std::string label = graph.Label(ref);
    if (label == kLabelImage || label == kLabelDrawing) {
      ++images;
      image_list.push_back(ref);
    } else if (label == kLabelVideo) {
      ++videos;
    } else if (label == kLabelAudio) {
      ++audios;
    }
  }

  const bool offers_reference = VideoListsOperation(effective, modelcatalog::kOpReferenceToVideo);
  const bool offers_i2v =
      effective == nullptr || VideoListsOperation(effective, modelcatalog::kOpImageToVideo);
  const bool offers_a2v = VideoListsOperation(effective, modelcatalog::kOpAudioToVideo);

  int64_t contract_limit = 0;
  if (effective == nullptr && contract && !cap_declared) {
    if (auto it = contract->max_references.find("image"); it != contract->max_references.end()) {
      // Without a usable capability the contract's image allowance stands in for the frame limit,
      // capped at two for a start and an end frame: 9 becomes 2, and 1 stays 1.
      contract_limit = std::min<int64_t>(2, it->second);
    }
  }
  modelcatalog::VideoFrameLimit limits = modelcatalog::VideoFrameLimits(effective, cap_declared);
  if (effective == nullptr && contract_limit > 0) limits.max_frames = contract_limit;
  int64_t audio_limit = 0;
  if (effective != nullptr) {
    audio_limit = effective->references.max_audios;
    if (effective->operation_references) {
      auto it = effective->operation_references->find(modelcatalog::kOpAudioToVideo);
      if (it != effective->operation_references->end() && it->second.max_audios) {
        // A limit set for audio-to-video itself beats the general one, upward or downward: a
        // general 1 with an operation limit of 3 gives 3.
        audio_limit = *it->second.max_audios;
      }
    }
  }

  // cap_declared implies that effective is set, so the limits passed here come from the model's
  // own capability. Characters count as images: one image and two characters exceed a limit of
  // two.
  if (cap_declared && !offers_reference) {
    ZX_RETURN_IF_ERROR(ValidateDeclaredFrameOnlyReferences(
        images + characters, videos, audios, offers_i2v, offers_a2v, limits.max_frames,
        limits.max_audios, audio_limit));
  }
  // Needs a known limit, declared or from a contract; otherwise the end frame stays. It must
  // precede frames_set, so that a removed end frame no longer counts as an assignment and the
  // start frame can still be filled in below.
  if (limits.max_frames < 2 && (cap_declared || contract)) parameters.erase("videoEndFrameNodeId");

  const bool middle_in_use = middle == VideoSupport::kSupported &&
                             !TargetParam(parameters, "videoMiddleFrameNodeId").empty();
  // Includes a middle frame whose support is unknown, although middle_in_use does not.
  const bool frames_set = !TargetParam(parameters, "videoStartFrameNodeId").empty() ||
                          !TargetParam(parameters, "videoEndFrameNodeId").empty() ||
                          !TargetParam(parameters, "videoMiddleFrameNodeId").empty();

  modelcatalog::VideoOperationInput in;
  in.requested_operation = requested;
  in.image_count = images;
  in.non_frame_image_count = characters;
  in.video_count = videos;
  in.audio_count = audios;
  in.has_frame_assignment = frames_set;
  in.has_middle_frame = middle_in_use;
  in.capability_declared = cap_declared;
  in.reconcile_requested = true;
  in.fallback_frame_limit = contract_limit;
  const std::string resolved = modelcatalog::ResolveVideoOperation(effective, in);
  // An empty result leaves any operation already in the metadata untouched.
  if (!resolved.empty() && resolved != requested) meta["videoEditOperation"] = resolved;

  // Fills in frames only when the user set none and every image fits. With a limit of 2, images A
  // and B become start and end; with a limit of 1 the same pair is left unassigned. Three images
  // under a limit of 3 set only the start frame.
  if (resolved == modelcatalog::kOpImageToVideo && !frames_set && videos == 0 && characters == 0 &&
      !image_list.empty() && limits.max_frames >= static_cast<int64_t>(image_list.size()) &&
      limits.max_audios >= audios) {
    parameters["videoStartFrameNodeId"] = image_list[0];
    if (limits.max_frames >= 2 && image_list.size() == 2) {
      parameters["videoEndFrameNodeId"] = image_list[1];
    }
  }
  // Key frames give way to plain references if the model rejects middle frames, or if support is
  // unknown and resolution changed the requested operation. Where support is unknown but the user
  // asked for this operation, their frames are kept.
  if (resolved == modelcatalog::kOpReferenceToVideo && middle != VideoSupport::kSupported &&
      (middle == VideoSupport::kUnsupported || requested != resolved)) {
    parameters.erase("videoStartFrameNodeId");
    parameters.erase("videoEndFrameNodeId");
    parameters.erase("videoMiddleFrameNodeId");
    meta.erase("videoMiddleFrameTime");
  }
  return meta;
}

// ---- Production target hash

namespace {

std::string TargetHashOf(const GenerationTarget& t, bool null_references) {
  boost::json::object o = GenerationTargetToJson(t);
  // Replaces the empty list with null, which gives different bytes and so a different hash for the
  // same target.
  if (null_references) o["referenceNodeIds"] = nullptr;
  return task::Sha256Hex(WriteDoubleFormJson(o));
}

}  // namespace

std::string ProductionTargetHash(const GenerationTarget& target) {
  return TargetHashOf(target, false);
}

bool ProductionTargetHashMatches(const boost::json::value& stored, const GenerationTarget& target) {
  // A missing or empty stored hash never matches.
  if (!stored.is_string() || stored.get_string().empty()) return false;
  const std::string_view value = stored.get_string();
  if (value == ProductionTargetHash(target)) return true;
  // The null form is tried only for a target without references. One that has references must
  // match its ordinary hash, since the null form would not show which nodes it refers to.
  return target.reference_node_ids.empty() && value == TargetHashOf(target, true);
}

}  // namespace zolvex::ops
