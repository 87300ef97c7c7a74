/*
 * Builds the catalogue of operations a workflow node can run, turns entries into JSON for the
 * editor, and checks nodes against them. Operations() puts the list together anew on each call,
 * and OperationByID searches it, so ValidateOperation works on its own copy of an entry.
 * Validation goes from the general to the particular: version and output type, then the configured
 * parameters, then the rules of the single operation. Normalize rewrites generation and depth
 * nodes as operation nodes and fills in edge ports; it has to run before validation for such
 * nodes, as it gives them the operation id and version that are looked up.
 */
#include "workbench/canvasworkflow/catalogue.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <cctype>
#include <cmath>
#include <map>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "workbench/canvasworkflow/json_fields.h"
#include "workbench/canvasworkflow/media_operations.h"
#include "workbench/canvasworkflow/replacement_capability.h"

namespace zolvex::canvasworkflow {
namespace {

namespace json = boost::json;

// Joined to the media type to form an id such as "image.ai-upscale"; ValidateOperation recognises
// both upscale operations by this ending.
constexpr char kUpscaleSuffix[] = ".ai-upscale";

InputPort Required(std::string id, std::string label, std::string media_type,
                   bool multiple = false) {
  return InputPort{std::move(id), std::move(label), std::move(media_type), true, multiple};
}

// All four ports are optional and take several edges. The ids must agree with those Normalize
// derives for edges without a port, such as "referenceImages" for an image source.
std::vector<InputPort> GenerationPorts() {
  return {{"prompt", "提示词", "text", false, true},
          {"referenceImages", "参考图片", "image", false, true},
          {"referenceVideos", "参考视频", "video", false, true},
          {"referenceAudios", "参考音频", "audio", false, true}};
}

// A mode not listed here gives an empty name; its preset is still offered, labelled by the model
// alone after the separator.
std::string ModeName(std::string_view mode) {
  if (mode == "precision") return "保真增强";
  if (mode == "generative") return "细节重建";
  if (mode == "transparent") return "透明图片";
  return "";
}

// One entry per media type. Each mode and model pair becomes a single preset whose value is
// "mode|model", for example "precision|m"; UpscaleRequest splits it again at the first bar, so a
// mode must not contain one.
Operation UpscaleEntry(const std::string& media_type) {
  std::vector<FieldOption> presets;
  for (const upscale::Mode& mode : upscale::Modes()) {
    if (mode.media_type != media_type) continue;
    for (const std::string& model : mode.models) {
      presets.push_back({ModeName(mode.mode) + " · " + model, mode.mode + "|" + model, {}});
    }
  }
  Field preset = fields::MakeField("preset", "超分模型", "select");
  preset.options = std::move(presets);
  // The bounds are for the editor: ValidateOperation does not compare values with a field's min
  // and max, and the scale is passed on to upscale::Validate.
  Field scale = fields::MakeField("scale", "放大倍率", "number");
  scale.min = 1;
  scale.max = 4;
  Field format = fields::MakeField("outputFormat", "输出格式", "select");
  if (media_type == "image") {
    format.options = std::vector<FieldOption>{{"PNG", "png", {}}, {"JPEG", "jpeg", {}}};
  } else {
    format.options = std::vector<FieldOption>{{"MP4", "mp4", {}}};
  }
  const std::string port_label = media_type == "image" ? "图片" : "视频";
  return fields::MakeOperation(
      media_type + kUpscaleSuffix, "AI超分", media_type,
      {Required(media_type, port_label, media_type)},
      std::vector<Field>{fields::MakeField("channelId", "超分渠道", "select"), std::move(preset),
                         std::move(scale), std::move(format)});
}

// The min, max and options keys are written just when they are set. An options list that is set
// but empty still appears, as [].
json::value FieldToJson(const Field& f) {
  json::object o{{"key", f.key}, {"label", f.label}, {"type", f.type}};
  if (f.min) o["min"] = *f.min;
  if (f.max) o["max"] = *f.max;
  if (f.options) {
    json::array options;
    for (const FieldOption& opt : *f.options) {
      json::object oo{{"label", opt.label}, {"value", opt.value}};
      if (opt.capabilities) oo["capabilities"] = *opt.capabilities;
      options.push_back(std::move(oo));
    }
    o["options"] = std::move(options);
  }
  return o;
}

// Integers are finite by nature, so only a double needs the test. Numeric text such as "3" is not
// a number here.
bool IsFiniteNumber(const json::value& v) {
  if (v.is_int64() || v.is_uint64()) return true;
  return v.is_double() && std::isfinite(v.get_double());
}

}  // namespace

// The pointer leads into this operation's own list, so the operation must outlive it and its
// fields must not change meanwhile. An operation without a list answers null for every key.
const Field* Operation::FieldByKey(std::string_view key) const {
  if (!fields) return nullptr;
  for (const Field& f : *fields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

json::value OperationToJson(const Operation& op) {
  json::object o;
  if (!op.unavailable_reason.empty()) o["unavailableReason"] = op.unavailable_reason;
  o["id"] = op.id;
  o["version"] = op.version;
  o["name"] = op.name;
  o["outputType"] = op.output_type;
  json::array inputs;
  for (const InputPort& p : op.inputs) {
    inputs.push_back(json::object{{"id", p.id},
                                  {"label", p.label},
                                  {"mediaType", p.media_type},
                                  {"required", p.required},
                                  {"multiple", p.multiple}});
  }
  o["inputs"] = std::move(inputs);
  // An absent list is written as null and an empty one as []. The difference is visible to the
  // reader: "image.select" gives null, "video.depth" gives [].
  if (op.fields) {
    json::array fields;
    for (const Field& f : *op.fields) fields.push_back(FieldToJson(f));
    o["fields"] = std::move(fields);
  } else {
    o["fields"] = nullptr;
  }
  return o;
}

std::vector<Operation> ImageWorkflowOperations() {
  std::vector<Operation> out;
  out.push_back(fields::MakeOperation("image.select", "选择图片结果", "image",
                                      {Required("images", "候选图片", "image", true)}, {}));
  // Its configuration has no fields at all, which the editor reads from null.
  out.back().fields = std::nullopt;
  out.push_back(fields::MakeOperation(
      "image.describe", "反推提示词", "text", {Required("image", "参考图片", "image")},
      std::vector<Field>{fields::MakeField("modelOption", "识图模型", "select"),
                         fields::MakeField("prompt", "反推要求", "textarea")}));
  out.push_back(UpscaleEntry("image"));
  out.push_back(UpscaleEntry("video"));
  return out;
}

std::vector<Operation> Operations() {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"generate.image", "生成图片"},  {"generate.video", "生成视频"},
      {"generate.audio", "生成音频"},  {"generate.text", "生成文本"},
      {"video.depth", "深度动作捕捉"}, {"video.trim", "视频剪辑"},
      {"video.merge", "合并选中视频"}};
  std::vector<Operation> out;
  for (const char* media : {"image", "video", "audio", "text"}) {
    out.push_back(fields::MakeOperation(
        std::string("generate.") + media, "", media, GenerationPorts(),
        std::vector<Field>{fields::MakeField("prompt", "提示词", "textarea"),
                           fields::MakeField("size", "尺寸", "string"),
                           fields::MakeField("quality", "质量", "string"),
                           fields::MakeField("videoSeconds", "时长", "number"),
                           fields::MakeField("seed", "种子", "number")}));
  }
  out.push_back(fields::MakeOperation("video.depth", "", "video",
                                      {Required("video", "视频", "video")}, std::vector<Field>{}));
  out.push_back(fields::MakeOperation(
      "video.trim", "", "video", {Required("video", "视频", "video")},
      std::vector<Field>{fields::MakeField("startSeconds", "开始秒数", "number"),
                         fields::MakeField("endSeconds", "结束秒数", "number")}));
  out.push_back(fields::MakeOperation("video.merge", "", "video",
                                      {Required("videos", "视频片段", "video", true)},
                                      std::vector<Field>{}));
  // This loop has to run before the other lists are appended. It looks up each id in kNames
  // without checking for a miss, so an operation added above needs a name there, while the
  // appended ones bring their own.
  for (Operation& op : out) {
    op.name = kNames.find(op.id)->second;
    if (!op.id.starts_with("generate.")) continue;
    // The model choice goes in front of the shared fields. The insert relies on the list being
    // set, which holds for the generate entries built above.
    op.fields->insert(op.fields->begin(), fields::MakeField("modelOption", "模型", "select"));
    if (op.id == "generate.video")
      op.fields->push_back(fields::MakeField("vquality", "清晰度", "select"));
  }
  for (Operation& op : MediaOperations()) out.push_back(std::move(op));
  for (Operation& op : ImageWorkflowOperations()) out.push_back(std::move(op));
  out.push_back(CharacterReplacementOperation());
  return out;
}

// Gives an operation with an empty id when nothing matches, so callers must test the id. The local
// replacement operations are searched second, since Operations() does not append that list; they
// can be run by id without being in the catalogue.
Operation OperationByID(std::string_view id) {
  for (Operation& op : Operations()) {
    if (op.id == id) return std::move(op);
  }
  for (Operation& op : ReplacementLocalOperations()) {
    if (op.id == id) return std::move(op);
  }
  return Operation{};
}

// Splits the preset back into mode and model: "precision|m" gives "precision" and "m", and a
// further bar stays in the model. Without a bar the request comes back unfilled beside the
// failure, so the status must be checked first.
std::pair<upscale::Request, Status> UpscaleRequest(const Node& node) {
  upscale::Request request;
  const std::string preset = ConfigString(node.config, "preset");
  const size_t bar = preset.find('|');
  if (bar == std::string::npos) return {request, Fail("请选择超分模型")};
  request.resource_id = "workflow-input";
  request.channel_id = ConfigString(node.config, "channelId");
  request.mode = preset.substr(0, bar);
  request.model = preset.substr(bar + 1);
  request.scale = ConfigNumber(node.config, "scale");
  request.output_format = ConfigString(node.config, "outputFormat");
  // Validated before the return, because the request is moved into the pair there.
  Status checked = upscale::Validate(node.media_type, request);
  return {std::move(request), std::move(checked)};
}

// The first failed check decides the message. Later checks rely on earlier ones: the trim rule,
// for instance, reads numbers the parameter loop has already found to be finite.
Status ValidateOperation(const Node& node) {
  const Operation op = OperationByID(node.operation_id);
  // An unknown id arrives here as an empty operation and is refused with the same message as a
  // wrong version or media type.
  if (op.id.empty() || node.operation_version != op.version || node.media_type != op.output_type) {
    return Fail(fmt::format("节点 {} 的操作版本或输出类型无效", node.id));
  }
  // A node that already has a source task needs no model. Otherwise a missing, null or blank
  // choice is refused here; a value of another type passes this check and fails as non-text in the
  // loop below.
  if (op.id.starts_with("generate.") && node.source_task_id.empty()) {
    const json::value* option = JsonFind(node.config, "modelOption");
    if (option == nullptr || option->is_null() ||
        (option->is_string() && Trim(option->get_string()).empty())) {
      return Fail(fmt::format("节点 {} 请选择生成模型", node.id));
    }
  }
  // Each configured key must be a field of the operation, so "image.select", which has no fields,
  // accepts only an empty config. Every type other than "number" must hold a string, and null is
  // refused for both kinds.
  for (const auto& [key, value] : node.config) {
    const Field* field = op.FieldByKey(key);
    if (field == nullptr) return Fail(fmt::format("节点 {} 不支持参数 {}", node.id, key));
    if (field->type == "number") {
      if (!IsFiniteNumber(value)) {
        return Fail(fmt::format("节点 {} 参数 {} 必须为数字", node.id, key));
      }
    } else if (!value.is_string()) {
      return Fail(fmt::format("节点 {} 参数 {} 必须为文本", node.id, key));
    }
  }
  if (op.id == kReplaceCharacterOperation) return ValidateCharacterReplacement(node);
  if (op.id == "video.trim") {
    const double start = ConfigNumber(node.config, "startSeconds");
    const double end = ConfigNumber(node.config, "endSeconds");
    // Written as a negated comparison so that equal times fail too: a cut from 2 to 2 is empty and
    // refused.
    if (start < 0 || !(start < end)) {
      return Fail(fmt::format("节点 {} 裁剪结束时间必须大于开始时间", node.id));
    }
  }
  if (op.id.ends_with(kUpscaleSuffix)) return UpscaleRequest(node).second;
  if (op.id == "image.describe") {
    const json::value* option = JsonFind(node.config, "modelOption");
    // A blank model is refused, but a missing one passes, unlike for the generate operations. A
    // node that passes goes on to the media check at the end.
    if (option != nullptr && option->is_string() && Trim(option->get_string()).empty()) {
      return Fail("请选择支持识图的文本模型");
    }
  }
  return ValidateMediaConfig(node);
}

// Works on a copy and leaves the given definition as it was. Roles are rewritten first, because
// the port chosen for an edge depends on the operation id of its target.
Definition Normalize(const Definition& d) {
  Definition out = d;
  std::map<std::string, const Node*, std::less<>> by_id;
  for (Node& n : out.nodes) {
    if (n.role == kRoleGeneration) {
      n.role = kRoleOperation;
      n.operation_id = "generate." + n.media_type;
      n.operation_version = 1;
    } else if (n.role == kRoleDepth) {
      n.role = kRoleOperation;
      n.operation_id = "video.depth";
      n.operation_version = 1;
    }
  }
  // The map points into out.nodes, so no node may be added or removed while it is in use. If two
  // nodes share an id, the first one is kept.
  for (const Node& n : out.nodes) by_id.emplace(n.id, &n);
  std::map<std::pair<std::string, std::string>, int64_t> filled;
  for (Edge& e : out.edges) {
    if (e.from_port.empty()) e.from_port = "output";
    // An edge that names its port keeps its order as well, and is not counted in the numbering
    // below.
    if (!e.to_port.empty()) continue;
    auto to = by_id.find(e.to);
    auto from = by_id.find(e.from);
    const std::string source_type = from != by_id.end() ? from->second->media_type : "";
    // The target comes before the source type: an edge into a depth node goes to "video" whatever
    // it carries.
    if (to != by_id.end() && to->second->operation_id == "video.depth") {
      e.to_port = "video";
    } else if (source_type == "text") {
      e.to_port = "prompt";
    } else {
      // Capitalises the media type to build the port id: "image" becomes "referenceImages". If the
      // source node is not found, the word is empty and the port becomes "references".
      std::string word = source_type;
      if (!word.empty())
        word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
      e.to_port = "reference" + word + "s";
    }
    // Counts per target and port, starting from 0. Two image edges into one node get 0 and 1 in
    // edge order, and a text edge into the same node starts at 0 again under "prompt".
    e.order = filled[{e.to, e.to_port}]++;
  }
  return out;
}

}  // namespace zolvex::canvasworkflow
