/*
 * Checks parameter patches for image, video and audio nodes, writes them to a canvas singly or in
 * batches, and reads nodes back. Each operation checks its arguments first, then the domain, then
 * loads the canvas into an arena. The writes next compare the revision and turn each patch into a
 * validated draft, and only then edit or commit anything. A batch prepares all its drafts before
 * its first edit, so one bad entry leaves the canvas as it was.
 */
#include "agents/ops/node_configure_ops.h"

#include <fmt/format.h>

#include <boost/json/monotonic_resource.hpp>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "agents/ops/error.h"
#include "agents/ops/generation_propose.h"
#include "agents/ops/model_lookup.h"
#include "agents/ops/params.h"
#include "agents/ops/zadavu_ops.h"
#include "base/kernel/clock.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/capability/registry.h"
#include "providers/modelcatalog/video_capability_config.h"
#include "providers/providerpreset/seedream.h"
#include "workbench/canvas/graph_edits.h"

namespace zolvex::ops {

namespace {

constexpr size_t kBatchLimit = 20;
// Counts the ids as sent, before duplicates are dropped.
constexpr size_t kReadLimit = 50;

zolvex::Error InvalidDraftParameter(std::string message) {
  return InvalidArg("invalid_parameter", std::move(message));
}

// Must pass before LoadConfigureDoc or a port lookup, which use ctx.domain without a check of
// their own.
Status NeedConfigureDomain(const OpContext& ctx) {
  if (ctx.domain != nullptr) return Ok();
  return zolvex::Fail(MakeError(kInternal, "op_domain_unavailable", "操作域绑定不可用"));
}

// A number text in the plain decimal form: no blanks around it, finite.
std::optional<double> NumberText(std::string_view text) {
  std::string_view s = text;
  // std::from_chars takes no leading plus, so one is removed here. The sign test after it keeps
  // "+-5" from being read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requiring the parse to reach the end refuses "5s", and the finite test refuses "inf" and
  // "nan", which from_chars itself accepts.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// min_open leaves the lower bound itself out. With the bounds of "seconds", 0 (open) to 600, "0"
// fails while "0.5" and "600" pass. Text that is not a number is out of range.
bool NumberTextInRange(std::string_view text, double min, bool min_open, double max) {
  const auto v = NumberText(text);
  if (!v) return false;
  return (min_open ? *v > min : *v >= min) && *v <= max;
}

bool IsOneOfWords(std::string_view v, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (v == w) return true;
  }
  return false;
}

// The texts of the node's metadata.
std::map<std::string, std::string> CurrentDraftParameters(const boost::json::object& node) {
  // Metadata values that are not strings are left out, so a later check sees them as absent.
  std::map<std::string, std::string> out;
  const boost::json::value* meta = JsonFind(node, "metadata");
  if (meta == nullptr || !meta->is_object()) return out;
  for (const auto& [k, v] : meta->get_object()) {
    if (v.is_string()) out[std::string(k)] = std::string(v.get_string());
  }
  return out;
}

// The current parameters with the draft's texts laid over them.
std::map<std::string, std::string> OverlaidDraftParameters(
    std::map<std::string, std::string> current, const boost::json::object& draft) {
  // The draft wins over the node's saved text. A draft "count" is an integer and is therefore not
  // carried over, which suits checks that read texts only.
  for (const auto& [k, v] : draft) {
    if (v.is_string()) current[std::string(k)] = std::string(v.get_string());
  }
  return current;
}

boost::json::value DraftNodeOrNull(const boost::json::object& doc, std::string_view id) {
  const boost::json::object* n = FindCanvasNodeObject(doc, id);
  return n != nullptr ? boost::json::value(*n) : boost::json::value(nullptr);
}

// The canvas as the handler reads it: the registry's read of it before the
// handler, within the same transaction, when it made one (`*from_before`
// says which). The document is edited and written out within the call, so
// it lives in an arena, which outlives it and goes whole without walking
// the document's values.
Result<boost::json::object> LoadConfigureDoc(OpContext& ctx, std::string_view zadavu_id,
                                             boost::json::storage_ptr storage,
                                             bool* from_before = nullptr) {
  // Starts as a successful empty text, so the error test below passes when the earlier read is
  // used and the domain is not asked.
  Result<std::string> read = std::string();
  const bool before = ctx.before_document != nullptr && ctx.before_canvas_id == zadavu_id;
  if (!before) read = ctx.domain->UserZadavuProject(ctx.user_id, zadavu_id);
  if (!read) return zolvex::Fail(MapDomainError(read.error()));
  auto doc =
      ParseJsonObject(before ? std::string_view(*ctx.before_document) : std::string_view(*read),
                      {.storage = std::move(storage)});
  if (!doc) return zolvex::Fail(AsError(doc.error()));
  if (from_before != nullptr) *from_before = before;
  return std::move(*doc);
}

// A document and the arena it lives in, dropped together: the document's
// values are not walked one by one, as they are in an arena shared through
// its storage pointer.
struct ArenaDocument {
  // The storage pointer does not own the arena. The arena is declared first so that it exists
  // before the document is bound to it and is destroyed after it; keep the members in this order.
  ArenaDocument() : doc(boost::json::storage_ptr(&arena)) {}
  boost::json::monotonic_resource arena;
  boost::json::object doc;
};

// Only an exact match passes; a higher expected revision is refused like a lower one. The error
// carries the current revision in its details, so the caller learns which one the canvas has.
Status RequireRevision(const boost::json::object& doc, int64_t expected) {
  const int64_t current = ZadavuRevision(doc);
  if (current == expected) return Ok();
  return zolvex::Fail(MakeError(kConflict, "revision_conflict", "画布已变化，请重新读取",
                                boost::json::object{{"currentRevision", current}}));
}

// Prefers the store's clock, so that edits made with a store are stamped with its time, and falls
// back to the real clock without one.
TimePoint DraftEditTime(const OpContext& ctx) {
  return ctx.store != nullptr ? ctx.store->repo().Now() : RealClock().Now();
}

// Fields pairs each member with its name in the request. A revision left at 0 is refused by the
// operation, since it accepts positive ones only.
struct ConfigureArgs {
  std::string zadavu_id;
  std::string node_id;
  std::string kind;
  int64_t expected_revision = 0;
  DraftPatch patch;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("nodeId", node_id);
    f("kind", kind);
    f("expectedRevision", expected_revision);
    f("patch", patch);
  }
};

struct BatchEntryArgs {
  std::string node_id;
  std::string kind;
  DraftPatch patch;
  template <class F>
  void Fields(F& f) {
    f("nodeId", node_id);
    f("kind", kind);
    f("patch", patch);
  }
};

// The revision belongs to the whole canvas, so it is given once here and not per entry.
struct BatchArgs {
  std::string zadavu_id;
  int64_t expected_revision = 0;
  std::vector<BatchEntryArgs> nodes;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("expectedRevision", expected_revision);
    f("nodes", nodes);
  }
};

struct NodesGetArgs {
  std::string zadavu_id;
  std::vector<std::string> node_ids;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("nodeIds", node_ids);
  }
};

}  // namespace

// Checks one text value by its parameter name. A name without a rule passes, so the caller must
// already have established that the field is allowed, as ResolveGenerationDraft does. Numeric and
// word values are matched untrimmed: " 5" fails for "seconds" and "MP3" fails for "audioFormat".
Status ValidateDraftValue(std::string_view name, std::string_view value) {
  bool ok = true;
  if (IsOneOfWords(name, {"size", "quality", "vquality", "audioVoice"})) {
    ok = !Trim(value).empty();
  } else if (name == "seconds") {
    ok = NumberTextInRange(value, 0, true, 600);
  } else if (name == "audioSpeed") {
    // Both ends are included: "0.25" and "4" pass, "0.2" and "4.1" do not.
    ok = NumberTextInRange(value, 0.25, false, 4);
  } else if (name == "audioPitch") {
    ok = NumberTextInRange(value, -12, false, 12);
  } else if (name == "audioVolume") {
    ok = NumberTextInRange(value, 0, false, 2);
  } else if (name == "audioFormat") {
    ok = IsOneOfWords(value, {"mp3", "wav", "pcm", "flac", "aac", "opus", "ogg", "m4a"});
  } else if (name == "videoEditOperation") {
    ok = IsOneOfWords(value, {"text_to_video", "image_to_video", "reference_to_video", "extend",
                              "inpaint", "replace_element", "camera_motion", "style_transfer",
                              "audio_to_video", "compare_versions", "concat", "draft_to_final"});
  } else if (IsOneOfWords(name, {"watermark", "generateAudio", "transparentBackground"})) {
    ok = value == "true" || value == "false";
  }
  if (ok) return Ok();
  return zolvex::Fail(InvalidDraftParameter(std::string(name) + " 的值无效"));
}

// Refuses a resolution only when the catalogue gives a list to refuse it by. With no reader, no
// catalogue, an unknown model or no listed resolutions the value passes. A model key without "::"
// also passes, because FindEstimateModel does not find it.
Status ValidateVideoResolutionParameter(Domain* domain, std::string_view model_key,
                                        std::string_view resolution) {
  const std::string wanted = Trim(resolution);
  if (wanted.empty()) return Ok();
  auto* reader = PortsOf(domain).model_catalog;
  if (reader == nullptr) return Ok();
  auto catalog = reader->AgentModelCatalog();
  if (!catalog || !*catalog) return Ok();
  const auto found = FindEstimateModel(&**catalog, model_key);
  if (!found) return Ok();
  const auto capability = EstimateCapability(JsonFind(*found->model, "capabilityConfig"));
  if (!capability || !capability->video || capability->video->resolutions.empty()) return Ok();
  const modelcatalog::VideoCapabilityConfig& video = *capability->video;
  // A request passes if it counts as automatic or if the model's video configuration yields a name
  // for it; only then is the list of choices left unbuilt.
  if (modelcatalog::IsAutomaticVideoResolution(wanted) ||
      !modelcatalog::VideoResolutionNameRequest(&video, wanted).empty()) {
    return Ok();
  }
  std::string listed;
  // Joins the choices for the message: 720p and 1080p become "720p、1080p".
  for (const auto& r : video.resolutions) listed += (listed.empty() ? "" : "、") + r;
  return zolvex::Fail(
      InvalidDraftParameter("当前模型不支持 " + wanted + " 分辨率，可选 " + listed));
}

// Checks values that depend on the model, given the parameters as they would stand after the edit.
// Video is checked by its resolution and image by its size when the model has a Seedream family;
// other kinds pass. A parameter missing from the map is read as empty text.
Status ValidateModelGenerationParameters(Domain* domain, std::string_view kind,
                                         std::string_view model_key,
                                         const std::map<std::string, std::string>& parameters) {
  auto param = [&](const char* key) {
    auto it = parameters.find(key);
    return it == parameters.end() ? std::string() : it->second;
  };
  if (kind == "video")
    return ValidateVideoResolutionParameter(domain, model_key, param("vquality"));
  if (kind != "image") return Ok();
  const std::string key = Trim(model_key);
  // Takes the part after the last separator, unlike SplitEstimateModelKey, which cuts at the
  // first: "a::b::c" gives "c" here. A key without a separator is used whole.
  const size_t sep = key.rfind("::");
  const std::string name = Trim(sep == std::string::npos ? key : key.substr(sep + 2));
  const std::string family = providerpreset::SeedreamFamily(name);
  // An empty family means the size rules below do not apply to this model.
  if (family.empty()) return Ok();
  auto resolved =
      providerpreset::ResolveSeedreamSize(family, param("size"), param("seedreamMode") == "layers");
  if (!resolved) return zolvex::Fail(InvalidDraftParameter(resolved.error().Text()));
  return Ok();
}

// Turns a patch into the fields to be written. Every field is checked by itself first, and the
// model is handled after the loop, when the draft holds all the new texts its size or resolution
// check may need. The first bad field ends the call, and nothing is written here.
Result<boost::json::object> ResolveGenerationDraft(
    OpContext& ctx, std::string_view kind, const DraftPatch& patch,
    const std::map<std::string, std::string>& current) {
  const auto [descriptor, known] = capability::BuiltinRegistry().Resolve(kind);
  boost::json::object draft;
  for (const auto& [key, raw] : patch) {
    // "title" and "content" are refused even where the descriptor lists them, so a draft from here
    // cannot change a node's title or content.
    auto field = descriptor.patch_fields.find(key);
    if (!known || field == descriptor.patch_fields.end() || key == "title" || key == "content") {
      return zolvex::Fail(
          MakeError(kInvalidArgument, "unsupported_field", "该类型不支持参数 " + key));
    }
    if (key == "count") {
      int64_t n = 0;
      // JSON integers may be held signed or unsigned. The unsigned value is bounded before the
      // cast so that a huge one cannot wrap into range. Anything else, such as "4", 4.0 or an
      // unsigned 9, leaves n at 0 and is refused below.
      if (raw.is_int64()) {
        n = raw.get_int64();
      } else if (raw.is_uint64() && raw.get_uint64() <= 8) {
        n = static_cast<int64_t>(raw.get_uint64());
      }
      if (n < 1 || n > 8) return zolvex::Fail(InvalidDraftParameter("count 必须是 1..8 的整数"));
      draft[key] = n;
      continue;
    }
    // A limit of zero or less means no length limit. The length is counted in runes, not bytes.
    const int limit = field->second.max_runes;
    if (!raw.is_string() ||
        (limit > 0 && RuneCount(std::string_view(raw.get_string())) > static_cast<size_t>(limit))) {
      return zolvex::Fail(InvalidDraftParameter(key + " 必须是长度有限的字符串"));
    }
    const std::string_view text = raw.get_string();
    ZX_RETURN_IF_ERROR(ValidateDraftValue(key, text));
    // The text is stored as sent. Trimming in the checks decides only whether it is accepted.
    draft[key] = text;
  }
  if (const boost::json::value* model = JsonFind(draft, "model")) {
    auto* resolver = PortsOf(ctx.domain).model_resolver;
    if (resolver == nullptr) {
      return zolvex::Fail(
          Unsupported("generation_model_unavailable", "当前工作区无法解析生成模型"));
    }
    auto resolved =
        resolver->ResolveAssistantGenerationModel(kind, std::string_view(model->get_string()));
    if (!resolved) return zolvex::Fail(MapDomainError(resolved.error()));
    if (resolved->kind_mismatch) {
      return zolvex::Fail(MakeError(kInvalidArgument, "generation_model_kind_mismatch",
                                    "所选模型不支持该媒体类型"));
    }
    // A model that resolves with a blank display name or key is treated as unavailable, so no
    // blank key reaches the draft.
    if (Trim(resolved->display).empty() || Trim(resolved->model_key).empty()) {
      return zolvex::Fail(
          MakeError(kPreconditionFailed, "generation_model_unavailable", "所选模型当前不可用"));
    }
    // The resolver's key replaces the text that was sent, so the node stores the resolved form.
    // The check below uses the same key and includes the node's saved parameters, since a new
    // model may not accept a size or resolution chosen for the old one.
    draft["model"] = resolved->model_key;
    ZX_RETURN_IF_ERROR(ValidateModelGenerationParameters(ctx.domain, kind, resolved->model_key,
                                                         OverlaidDraftParameters(current, draft)));
  }
  return draft;
}

// Validates a patch against one node without changing the document, so callers may run it for many
// nodes before editing any. The kind must be a media kind and equal the node's own type.
Result<boost::json::object> PrepareZadavuNodeConfigure(OpContext& ctx,
                                                       const boost::json::object& doc,
                                                       std::string_view node_id,
                                                       std::string_view kind,
                                                       const DraftPatch& patch) {
  if (kind != "image" && kind != "video" && kind != "audio") {
    return zolvex::Fail(
        MakeError(kInvalidArgument, "unsupported_node_kind", "仅媒体生成节点支持参数配置"));
  }
  const boost::json::object* node = FindCanvasNodeObject(doc, node_id);
  if (node == nullptr) {
    return zolvex::Fail(MakeError(kNotFound, "node_not_found", "节点不在当前画布"));
  }
  const boost::json::value* type = JsonFind(*node, "type");
  if (type == nullptr || !type->is_string() || type->get_string() != kind) {
    return zolvex::Fail(
        MakeError(kInvalidArgument, "node_kind_mismatch", "参数类型与目标节点不一致"));
  }
  const std::map<std::string, std::string> current = CurrentDraftParameters(*node);
  ZX_ASSIGN_OR_RETURN(boost::json::object draft, ResolveGenerationDraft(ctx, kind, patch, current));
  // Without a model in the patch, ResolveGenerationDraft has not run the model-dependent check, so
  // it runs here against the node's selected model. A patch holding only "vquality" is tested this
  // way; one that names a model was already tested with that model.
  if (!draft.contains("model")) {
    ZX_RETURN_IF_ERROR(ValidateModelGenerationParameters(ctx.domain, kind, NodeSelectedModel(*node),
                                                         OverlaidDraftParameters(current, draft)));
  }
  return draft;
}

// Copies a node as it stands, so it must be called before that node is edited. The position is
// stored with the copy for Restore to use. False means the node was not found and nothing was
// kept.
bool NodeOriginals::Keep(boost::json::object& doc, std::string_view id) {
  boost::json::value* list = doc.if_contains("nodes");
  boost::json::array* nodes = list != nullptr ? list->if_array() : nullptr;
  if (nodes == nullptr) return false;
  const boost::json::object* node = canvas::FindCanvasNode(*nodes, id);
  if (node == nullptr) return false;
  for (size_t i = 0; i < nodes->size(); ++i) {
    // FindCanvasNode gives a pointer, so the position is found by comparing addresses.
    if ((*nodes)[i].if_object() == node) {
      // The copy uses the document's own storage, which lets Restore move it back without copying
      // it again.
      kept_.emplace_back(i, boost::json::value((*nodes)[i], doc.storage()));
      return true;
    }
  }
  return false;
}

// Puts the kept copies back and empties the list. On false the document may be only partly
// restored, so it must not be used as the original.
bool NodeOriginals::Restore(boost::json::object& doc) {
  boost::json::value* list = doc.if_contains("nodes");
  boost::json::array* nodes = list != nullptr ? list->if_array() : nullptr;
  // Goes backwards so that, if a position was kept twice, its earliest copy is written last and
  // wins.
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    if (nodes == nullptr || it->first >= nodes->size()) return false;
    (*nodes)[it->first] = std::move(it->second);
  }
  kept_.clear();
  return true;
}

// Wraps the failure of one batch entry. The code, reason and details of an operation error are
// kept, so callers can still act on them, and the entry's place, counted from 1, and its node id
// are added. An error that carries no operation error becomes an internal "operation_failed".
zolvex::Error BatchNodeError(int index, std::string_view node_id, const zolvex::Error& err) {
  // Held in a named variable because e, found in it, is read until the end of the function.
  const zolvex::Error as_op = AsError(err);
  const Error* e = FindOpError(as_op);
  std::string message = fmt::format("第 {} 个节点", index);
  if (!Trim(node_id).empty()) message += "（" + std::string(node_id) + "）";
  message += ": " + (e != nullptr ? e->message : err.Text());
  boost::json::object details = e != nullptr ? e->details : boost::json::object();
  details["index"] = index;
  details["nodeId"] = node_id;
  return MakeError(e != nullptr ? e->code : std::string(kInternal),
                   e != nullptr ? e->reason : std::string("operation_failed"), std::move(message),
                   std::move(details), &err);
}

// Configures one node and answers with it as it stands after the write. The draft goes to the
// domain as JSON text, and the domain makes the edit.
Result<boost::json::value> OpZadavuNodeConfigure(OpContext& ctx, std::string_view params) {
  ConfigureArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  if (args.zadavu_id.empty() || args.node_id.empty() || args.expected_revision <= 0 ||
      args.patch.empty()) {
    return zolvex::Fail(InvalidArg("invalid_params", "需要画布、节点、类型、当前版本和参数"));
  }
  ZX_RETURN_IF_ERROR(NeedConfigureDomain(ctx));
  // Declared before the document so that it is destroyed after it; the storage pointer given to
  // the loader does not own it.
  boost::json::monotonic_resource arena;
  ZX_ASSIGN_OR_RETURN(boost::json::object doc,
                      LoadConfigureDoc(ctx, args.zadavu_id, boost::json::storage_ptr(&arena)));
  ZX_RETURN_IF_ERROR(RequireRevision(doc, args.expected_revision));
  ZX_ASSIGN_OR_RETURN(boost::json::object draft,
                      PrepareZadavuNodeConfigure(ctx, doc, args.node_id, args.kind, args.patch));
  // The expected revision is passed on to the write as well as being checked above against the
  // canvas that was read.
  auto updated = ctx.domain->UpdateUserZadavuNodeFields(ctx.user_id, args.zadavu_id, args.node_id,
                                                        WriteJson(draft), args.expected_revision);
  if (!updated) return zolvex::Fail(MapDomainError(updated.error()));
  return ZadavuWriteResult(
      ctx, args.zadavu_id,
      [&](const boost::json::object& after) {
        return boost::json::object{{"zadavuId", args.zadavu_id},
                                   {"nodeId", args.node_id},
                                   {"node", DraftNodeOrNull(after, args.node_id)},
                                   {"draftConfigured", true}};
      },
      std::move(updated->document));
}

// Configures up to kBatchLimit nodes with one commit. It goes through the entries three times:
// their form before the canvas is loaded, their patches against the unedited canvas, and then the
// edits.
Result<boost::json::value> OpZadavuNodesConfigure(OpContext& ctx, std::string_view params) {
  BatchArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  if (Trim(args.zadavu_id).empty() || args.expected_revision < 1) {
    return zolvex::Fail(InvalidArg("invalid_params", "需要画布和当前版本"));
  }
  if (args.nodes.empty() || args.nodes.size() > kBatchLimit) {
    return zolvex::Fail(
        InvalidArg("invalid_batch", fmt::format("nodes 必须是 1..{} 项的数组", kBatchLimit)));
  }
  // Maps each id to its place counted from 1, so that the error can name the earlier entry. For
  // ids a, b, a, entry 3 is reported as repeating entry 1.
  std::map<std::string, int, std::less<>> seen;
  for (size_t i = 0; i < args.nodes.size(); ++i) {
    const BatchEntryArgs& e = args.nodes[i];
    const int place = static_cast<int>(i) + 1;
    if (Trim(e.node_id).empty()) {
      return zolvex::Fail(BatchNodeError(place, "", InvalidArg("invalid_params", "nodeId 必填")));
    }
    if (auto it = seen.find(e.node_id); it != seen.end()) {
      return zolvex::Fail(BatchNodeError(
          place, e.node_id,
          InvalidArg("duplicate_node_id", fmt::format("与第 {} 个节点重复", it->second))));
    }
    seen.emplace(e.node_id, place);
    if (e.patch.empty()) {
      return zolvex::Fail(
          BatchNodeError(place, e.node_id, InvalidArg("invalid_params", "patch 至少要有一个字段")));
    }
  }
  ZX_RETURN_IF_ERROR(NeedConfigureDomain(ctx));
  // The arena goes with the earlier document when that is handed to the
  // write record.
  auto held = std::make_shared<ArenaDocument>();
  // Decides two later steps: whether the original nodes are worth keeping, and, together with an
  // id that has no blanks around it, whether the commit takes the decoded document or its JSON
  // text.
  bool from_before = false;
  // The document's storage is the arena inside held, which it does not own. held is declared
  // earlier and so outlives it, also on an early return.
  ZX_ASSIGN_OR_RETURN(
      boost::json::object doc,
      LoadConfigureDoc(ctx, args.zadavu_id, boost::json::storage_ptr(&held->arena), &from_before));
  ZX_RETURN_IF_ERROR(RequireRevision(doc, args.expected_revision));
  std::vector<boost::json::object> drafts;
  drafts.reserve(args.nodes.size());
  for (size_t i = 0; i < args.nodes.size(); ++i) {
    const BatchEntryArgs& e = args.nodes[i];
    // Each draft is checked against the canvas before any edit of this batch, so the result does
    // not depend on the order of the entries.
    auto draft = PrepareZadavuNodeConfigure(ctx, doc, e.node_id, e.kind, e.patch);
    if (!draft)
      return zolvex::Fail(BatchNodeError(static_cast<int>(i) + 1, e.node_id, draft.error()));
    drafts.push_back(std::move(*draft));
  }
  // Taken once, so all nodes of the batch are edited with the same time.
  const TimePoint now = DraftEditTime(ctx);
  NodeOriginals originals;
  bool restorable = from_before;
  for (size_t i = 0; i < args.nodes.size(); ++i) {
    // Keep must run before the patch below, or it would copy the edited node. One failure turns
    // restoring off for the rest of the batch, as a partly restored document is of no use; the
    // edits themselves go on.
    if (restorable) restorable = originals.Keep(doc, args.nodes[i].node_id);
    Status applied = canvas::ApplyZadavuNodeFieldsPatch(doc, args.nodes[i].node_id, drafts[i], now);
    // A failure here leaves edits in the local document only, as nothing has been committed yet.
    if (!applied) {
      return zolvex::Fail(BatchNodeError(static_cast<int>(i) + 1, args.nodes[i].node_id,
                                         MapDomainError(applied.error())));
    }
  }
  // The registry's read of the canvas is this transaction's, as the
  // commit's own read would be, and the edited canvas goes decoded: the
  // commit's merge reads it as it would read its writing.
  auto committed =
      from_before && Trim(args.zadavu_id) == args.zadavu_id
          ? ctx.domain->CommitDecodedUserZadavuDocumentOver(
                ctx.user_id, args.zadavu_id, args.expected_revision, doc, *ctx.before_document)
          : ctx.domain->CommitUserZadavuDocument(ctx.user_id, args.zadavu_id,
                                                 args.expected_revision, WriteJson(doc));
  // The commit must come before Restore, which takes the edits out of the same document again.
  if (!committed) return zolvex::Fail(MapDomainError(committed.error()));
  // With its nodes put back the edited canvas is the earlier document again,
  // which the write record compares with the later one.
  if (restorable && originals.Restore(doc)) {
    // Equal storage on both sides is what makes this a move; with different storage, Boost.JSON
    // would copy the values.
    held->doc = std::move(doc);  // the same arena: moved, not copied
    // The pointer refers to the document but shares ownership of the whole ArenaDocument, so the
    // arena lives for as long as the write record holds it.
    ctx.before_object = std::shared_ptr<const boost::json::object>(held, &held->doc);
  }
  return ZadavuWriteResult(
      ctx, args.zadavu_id,
      [&](const boost::json::object& after) {
        const int64_t revision = ZadavuRevision(after);
        boost::json::array nodes;
        // Answers with one item per entry in request order, all carrying the one revision of the
        // written canvas. "node" is null if the later canvas lacks the node.
        for (const BatchEntryArgs& e : args.nodes) {
          nodes.push_back(boost::json::object{{"zadavuId", args.zadavu_id},
                                              {"nodeId", e.node_id},
                                              {"node", DraftNodeOrNull(after, e.node_id)},
                                              {"draftConfigured", true},
                                              {"revision", revision}});
        }
        return boost::json::object{{"zadavuId", args.zadavu_id}, {"nodes", std::move(nodes)}};
      },
      std::move(committed->document));
}

// Reads nodes of any kind from one load of the canvas. Ids that are not found are listed in the
// answer and do not fail the call.
Result<boost::json::value> OpZadavuNodesGet(OpContext& ctx, std::string_view params) {
  NodesGetArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  if (Trim(args.zadavu_id).empty()) {
    return zolvex::Fail(InvalidArg("invalid_params", "zadavuId 必填"));
  }
  if (args.node_ids.empty() || args.node_ids.size() > kReadLimit) {
    return zolvex::Fail(
        InvalidArg("invalid_batch", fmt::format("nodeIds 必须是 1..{} 项的数组", kReadLimit)));
  }
  // One blank id refuses the whole request before the canvas is loaded.
  for (const auto& id : args.node_ids) {
    if (Trim(id).empty()) return zolvex::Fail(InvalidArg("invalid_params", "nodeIds 不能包含空值"));
  }
  ZX_RETURN_IF_ERROR(NeedConfigureDomain(ctx));
  boost::json::monotonic_resource arena;
  ZX_ASSIGN_OR_RETURN(boost::json::object doc,
                      LoadConfigureDoc(ctx, args.zadavu_id, boost::json::storage_ptr(&arena)));
  boost::json::array nodes, missing;
  std::set<std::string, std::less<>> seen;
  for (const auto& id : args.node_ids) {
    // A repeated id is answered once, at its first place. For ids a, x, a on a canvas with only a,
    // "nodes" holds a and "missingNodeIds" holds x.
    if (!seen.insert(id).second) continue;
    if (const boost::json::object* n = FindCanvasNodeObject(doc, id)) {
      nodes.push_back(SanitizeForClient(boost::json::value(*n)));
    } else {
      missing.emplace_back(id);
    }
  }
  // The revision is read from the same document as the nodes and in the same way as
  // RequireRevision reads it, so a caller can send it as the expected revision of a later write.
  return boost::json::object{{"zadavuId", args.zadavu_id},
                             {"revision", ZadavuRevision(doc)},
                             {"nodes", std::move(nodes)},
                             {"missingNodeIds", std::move(missing)}};
}

}  // namespace zolvex::ops
