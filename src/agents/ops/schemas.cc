/*
 * Builds JSON Schema texts that describe the arguments of agent operations and hands them out by
 * operation id. Small builders for scalars, enums, arrays and objects return Boost.JSON values,
 * and larger fragments such as the timeline, the storyboard rows and the node patch are composed
 * from them. Build assembles one map from id to schema, reading the capability registry for the
 * node patch fields. DefaultSchema runs Build once, on its first call, keeps only the serialized
 * strings, and answers later calls from that map or with a bare object schema for an unknown id.
 */
#include "agents/ops/schemas.h"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <initializer_list>
#include <map>
#include <utility>
#include <vector>

#include "base/kernel/json.h"
#include "providers/capability/registry.h"

namespace zolvex::ops {

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Base of the scalar builders. An empty description is left out entirely, so callers can omit it
// without an empty text showing up in the schema.
value Typed(std::string_view type, std::string_view description = {}) {
  object o;
  o["type"] = type;
  if (!description.empty()) o["description"] = description;
  return o;
}
value Str(std::string_view description = {}) { return Typed("string", description); }
value Int(std::string_view description = {}) { return Typed("integer", description); }
value Num() { return Typed("number"); }
value Bool(std::string_view description = {}) { return Typed("boolean", description); }

// Adds keywords to a schema that is already built, replacing a keyword that is present. The value
// must hold an object, because get_object does not check the kind. The argument is taken by value,
// so a shared fragment passed in is copied and stays unchanged.
value With(value v, std::initializer_list<std::pair<std::string_view, value>> extra) {
  for (const auto& [k, x] : extra) v.get_object()[k] = x;
  return v;
}
// Restricts a schema to the listed words, kept in the given order. Like With, it needs a value
// that holds an object.
value Enum(value v, std::initializer_list<std::string_view> words) {
  array a;
  for (auto w : words) a.emplace_back(w);
  v.get_object()["enum"] = std::move(a);
  return v;
}
// Sets an inclusive lower bound: IntMin(0) admits 0, while IntMin(1) starts at 1.
value IntMin(int64_t min, std::string_view description = {}) {
  return With(Int(description), {{"minimum", min}});
}
// Bounds are optional, and an absent one writes no keyword. For example, Arr(x, 1, 8) gives
// minItems 1 and maxItems 8, while Arr(x, {}, 8) sets only the upper bound and so admits an empty
// array.
value Arr(value items, std::optional<int64_t> min = {}, std::optional<int64_t> max = {},
          std::string_view description = {}) {
  object o;
  o["type"] = "array";
  o["items"] = std::move(items);
  if (min) o["minItems"] = *min;
  if (max) o["maxItems"] = *max;
  if (!description.empty()) o["description"] = description;
  return o;
}
value StrArr(std::optional<int64_t> min = {}, std::optional<int64_t> max = {},
             std::string_view description = {}) {
  return Arr(Str(), min, max, description);
}

// One named member of an object schema. JSON Schema lists required names on the enclosing object
// rather than on the member, so the flag is carried here until Obj collects it.
struct Prop {
  std::string name;
  value schema;
  bool required = false;
};
Prop Req(std::string name, value schema) { return {std::move(name), std::move(schema), true}; }
Prop Opt(std::string name, value schema) { return {std::move(name), std::move(schema), false}; }

// Turns a property list into an object schema. Unless closed is set, additionalProperties is not
// written, and JSON Schema then accepts unknown members. Names should be unique within the list: a
// repeated name overwrites the earlier schema but would be listed twice under required if both
// entries are required.
value Obj(std::vector<Prop> props, bool closed = false, std::string_view description = {}) {
  object o;
  o["type"] = "object";
  object properties;
  array required;
  for (auto& p : props) {
    // The name is copied here because it is used again as the key below; only the schema is moved
    // out, which is possible since props is the function's own copy.
    if (p.required) required.emplace_back(p.name);
    properties[p.name] = std::move(p.schema);
  }
  o["properties"] = std::move(properties);
  // The keyword is written only when at least one property is required, so an all-optional object
  // carries no empty list.
  if (!required.empty()) o["required"] = std::move(required);
  if (closed) o["additionalProperties"] = false;
  if (!description.empty()) o["description"] = description;
  return o;
}

value Kind() { return Enum(Str(), {"image", "video", "audio"}); }

value Timeline() {
  value track = Obj({Req("id", Str()),
                     Req("kind", Enum(Str(), {"video", "audio", "subtitle", "text", "image"})),
                     Opt("visible", Bool()), Opt("muted", Bool())});
  value clip =
      Obj({Req("id", Str()), Req("kind", Enum(Str(), {"video", "image", "audio", "subtitle"})),
           Opt("nodeId", Str()), Req("trackId", Str()), Req("startMs", Int()),
           Req("durationMs", Int()), Opt("sourceStartMs", Int()), Opt("volume", Num()),
           Opt("fadeInMs", Int()), Opt("fadeOutMs", Int()), Opt("text", Str())});
  // Assembled by hand because Typed takes a single type name, while this member may be either an
  // object or null.
  object output;
  array types;
  types.emplace_back("object");
  types.emplace_back("null");
  output["type"] = std::move(types);
  output["properties"] =
      object{{"width", Int()}, {"height", Int()}, {"fps", Int()}, {"burnSubtitles", Bool()}};
  object version = Int().get_object();
  // Braces select the initializer-list constructor, so this is the one-element array [2], which
  // pins the version to 2. Parentheses would instead create two null elements.
  version["enum"] = array{2};
  // Track and clip limits that span several items, such as the ban on overlapping visible clips,
  // are stated only in the description; no keyword here checks them.
  return Obj({Req("version", version), Req("durationMs", Int()), Req("tracks", Arr(track)),
              Req("clips", Arr(clip)), Opt("output", output)},
             false, "时间线 v2（毫秒）；可见 video/image 不可重叠");
}

// Returns a whole Prop, not just a schema, so that update and deliver share the same name and
// text. The exclusion against timeline is told in words only, since both members are optional in
// the schema.
Prop RefreshList() {
  return Opt("refreshNodeIds", StrArr({}, {}, "仅刷新指定节点素材引用（与 timeline 二选一）"));
}

Prop RenderOptions() {
  return Opt("options", Obj({Opt("width", Int()), Opt("height", Int()), Opt("fps", Int()),
                             Opt("sampleRate", Int()), Opt("burnSubtitles", Bool())}));
}

// Returned as a flat list rather than a finished object so that the row update schema can put its
// own identifying fields in front. All fields are optional, which lets a caller send only the ones
// it has.
std::vector<Prop> RowFields() {
  std::vector<Prop> p;
  p.push_back(Opt("durationSeconds", Num()));
  p.push_back(Opt("plotDescription", Str()));
  p.push_back(Opt("dialogue", Str()));
  p.push_back(Opt("imageGenerationPrompt", Str()));
  p.push_back(Opt("videoMotionPrompt", Str()));
  return p;
}

value Row() { return Obj(RowFields(), false, "行ID与镜号由服务端分配"); }

// Common frame of the storyboard row operations. Only the name and schema of the last, required
// list differ between append, update and remove.
value StoryboardTarget(std::string list, value list_schema) {
  return Obj({Req("zadavuId", Str()), Req("nodeId", Str()), Req("expectedRevision", Int()),
              Req(std::move(list), std::move(list_schema))});
}

// The draft fields of the built-in media node types, without title and
// content, with the descriptions agents need to fill them.
value NodeConfigurePatch() {
  // Texts that take precedence over the registry's own field description. The transparent
  // comparator allows lookup with other string-like keys without building a std::string.
  static const std::map<std::string, std::string, std::less<>> kDescriptions = {
      {"prompt", "下次生成提示词草稿，不覆盖现有成品"},
      {"model", "从 model.catalog 选择的完整模型键 channelId::modelKey"},
      {"size",
       "图片尺寸或视频画幅比例。视频从 model.catalog 的 capabilityConfig.video.ratios "
       "选择，例如 16:9。视频分辨率使用 vquality"},
      {"count", "图片生成数量"},
      {"seconds",
       "视频输出时长，单位秒。从 model.catalog 的 capabilityConfig.video.duration "
       "选择，以字符串传入"},
      {"vquality",
       "视频输出分辨率。从 model.catalog 的 capabilityConfig.video.resolutions "
       "选择，例如 480p、768p、1080p"},
  };
  object props;
  for (const auto& d : capability::BuiltinDescriptors()) {
    if (d.type != "image" && d.type != "video" && d.type != "audio") continue;
    for (const auto& [name, field] : d.patch_fields) {
      // Image, video and audio descriptors may share field names. The first descriptor that
      // declares a name supplies its schema, and later ones are skipped.
      if (name == "title" || name == "content" || props.contains(name)) continue;
      auto known = kDescriptions.find(name);
      std::string description = known != kDescriptions.end() ? known->second : field.description;
      // Only count is an integer; every other field is a string, including numeric ones such as
      // seconds, whose description asks for a string.
      value v = Typed(name == "count" ? "integer" : "string", description);
      // These switches are strings limited to "true" and "false", not JSON booleans, so a bare
      // true does not match the schema.
      if (name == "watermark" || name == "generateAudio" || name == "transparentBackground") {
        v = Enum(std::move(v), {"true", "false"});
      }
      props[name] = std::move(v);
    }
  }
  object o;
  o["type"] = "object";
  o["properties"] = std::move(props);
  o["additionalProperties"] = false;
  // An empty patch has nothing to configure, so at least one field must be present; together with
  // the closed object, that field has to be a known one.
  o["minProperties"] = 1;
  return o;
}

// Puts the canvas id and the expected revision ahead of the operation's own fields, so node and
// edge edits share one frame. The resulting object stays open to extra members.
value EditSchema(std::vector<Prop> own) {
  std::vector<Prop> props{Req("zadavuId", Str()), Req("expectedRevision", Int())};
  for (auto& p : own) props.push_back(std::move(p));
  return Obj(std::move(props));
}

// Builds the related media schemas from one base list, branching on the operation id. The overview
// gets evidence but no expectedVersion, inspect gets expectedVersion and imageCrop, and check gets
// expectedVersion alone. That makes 8, 9 and 8 properties in turn.
value MediaFrame(std::string_view op) {
  std::vector<Prop> props{Opt("zadavuId", Str()), Opt("nodeId", Str()), Opt("assetId", Str()),
                          Opt("resourceId", Str())};
  const bool versioned = op != "media.overview";
  // Relies on zadavuId being the first entry of the list above; reordering that list would make a
  // different field required.
  props[0].required = true;
  if (versioned) {
    props.push_back(Req("expectedVersion", With(Str(), {{"minLength", 1}})));
  }
  props.push_back(Opt("startMs", Int()));
  props.push_back(Opt("endMs", Int()));
  props.push_back(
      Opt("mode", Enum(Str("frames静态截图（不能判断连续运动或声音）；video连续；audio声音"),
                       {"frames", "video", "audio"})));
  if (op == "media.overview") {
    props.push_back(Opt(
        "evidence",
        Obj({Req("startMs", Int()), Req("endMs", Int()),
             Req("modes", Arr(Enum(Str(), {"frames", "video", "audio"}))), Opt("checks", Bool())},
            false, "一次读取15秒内区间的证据")));
  } else if (op == "media.inspect") {
    props.push_back(Opt("imageCrop", Obj({Req("x", Num()), Req("y", Num()), Req("width", Num()),
                                          Req("height", Num())},
                                         false, "图片局部原像素裁剪（0~1比例）")));
  }
  return Obj(std::move(props));
}

// The limit feeds both the readable text and the maximum keyword, so the two cannot drift apart.
// With 2000, the text names 2000 lines and maximum is 2000. The 50KB cap appears in the text only.
// The formatted temporary outlives the call because Typed copies it into the schema within the
// same expression.
value SkillRead(int limit) {
  return Obj({Req("skillId", Str()), Req("versionId", Str()), Req("contentHash", Str()),
              Opt("path", Str()), Opt("offset", IntMin(1, "起始行号（从 1 开始）")),
              Opt("limit", With(IntMin(1, fmt::format("读取行数（单次最多 {} 行、50KB）", limit)),
                                {{"maximum", limit}}))});
}

// With the values 1800 and 300, timeoutSec accepts 1 to 1800 and its text mentions a default of
// 300. That default is not a schema keyword, so the code that runs the script has to apply it. Up
// to 64 args are allowed, and maxLength counts characters, not bytes.
value ScriptRun(int max_timeout, int default_timeout) {
  return Obj({Req("zadavuId", Str()), Req("skillId", Str()), Req("versionId", Str()),
              Req("contentHash", Str()), Req("scriptPath", Str("scripts/ 或 script/ 下的相对路径")),
              Opt("args", Arr(With(Str(), {{"maxLength", 4096}}), {}, 64)),
              Opt("stdin", With(Str(), {{"maxLength", 65536}})),
              Opt("timeoutSec", With(IntMin(1, fmt::format("默认 {}", default_timeout)),
                                     {{"maximum", max_timeout}})),
              Opt("useWorkspaceOutputDir", Bool("输出目录经 ZOLVEX_OUTPUT_DIR 传入")),
              Opt("note", With(Str("告诉用户运行原因"), {{"maxLength", 500}}))},
             true);
}

// Fragments such as position, search and submit are copied into the entries that use them, so
// changing one entry afterwards does not affect another. Assigning an id twice would silently keep
// the later schema.
std::map<std::string, value, std::less<>> Build() {
  std::map<std::string, value, std::less<>> s;
  const value position = Obj({Req("x", Num()), Req("y", Num())});
  s["zadavu.node.move"] = EditSchema({Req("nodeId", Str()), Req("position", position)});
  s["zadavu.node.delete"] = EditSchema({Req("nodeId", Str())});
  s["zadavu.edge.delete"] = EditSchema({Req("edgeId", Str())});
  s["zadavu.node.bind_asset"] =
      Obj({Req("zadavuId", Str()), Req("nodeId", Str()), Req("assetId", Str()),
           Opt("resourceId", Str()), Req("expectedRevision", IntMin(0))},
          true);
  // No properties in a closed object: the only matching argument is {}.
  s["agent.guide"] = Obj({}, true);
  s["model.catalog"] =
      Obj({Opt("capability", Enum(Str(), {"text", "image", "video", "audio"})),
           Opt("capabilities", Arr(Enum(Str(), {"text", "image", "video", "audio"})))});
  value params_map =
      Typed("object", "与节点相同的生成参数，如 size、quality、count、vquality、seconds");
  // Here additionalProperties is a schema, not a flag: any parameter name is allowed but each
  // value must be a string. A count of 2 is therefore sent as "2", unlike count in the node patch,
  // which is an integer.
  params_map.get_object()["additionalProperties"] = Str();
  s["generation.estimate"] = Obj(
      {Req("targets", Arr(Obj({Req("modelKey", Str()), Req("kind", Kind()),
                               Opt("parameters", params_map), Opt("referenceImages", IntMin(0)),
                               Opt("referenceVideos", IntMin(0)), Opt("text", Str("配音台词"))}),
                          1, 2000))});
  // The mode list omits frames, which the other media operations accept, and the question is
  // required.
  s["media.review"] = Obj(
      {Req("zadavuId", Str()), Opt("nodeId", Str()), Opt("assetId", Str()),
       Opt("resourceId", Str()), Req("expectedVersion", Str()), Req("startMs", Int()),
       Req("endMs", Int()), Opt("mode", Enum(Str(), {"video", "audio"})), Req("question", Str())},
      true);
  for (auto op : {"media.overview", "media.inspect", "media.check"}) s[op] = MediaFrame(op);
  s["skill.catalog"] =
      Obj({Opt("id", Str()), Opt("q", Str()), Opt("offset", Int()), Opt("limit", Int())});
  s["skill.get"] = SkillRead(2000);
  s["skill.file"] = SkillRead(2000);
  s["skill.script.run"] = ScriptRun(1800, 300);
  s["skill.market.search"] = Obj({Opt("q", Str()), Opt("page", Int()), Opt("pageSize", Int())});
  s["skill.market.get"] = Obj({Req("skillId", Str()), Req("releaseId", Str())});
  s["skill.market.file"] = Obj({Req("skillId", Str()), Req("releaseId", Str()), Req("path", Str()),
                                Opt("offset", Int()), Opt("limit", Int())});
  s["skill.draft"] = Obj({Req("zadavuId", Str()), Req("name", Str()), Req("description", Str()),
                          Req("instruction", Str())},
                         true);
  // The requirements list is required but has no minimum, so a text-only skill passes an empty
  // array, as its description asks.
  s["skill.publish.prepare"] =
      Obj({Req("zadavuId", Str()), Req("skillId", Str()),
           Req("publicationTarget", Enum(Str(), {"new", "existing"})),
           Opt("marketSkillId", Str("existing时填市场ID，禁填本机skillId")),
           Req("metadata", Obj({Req("license", Str()),
                                Req("requirements", Arr(Enum(Str(), {"zolvex.zadavu", "model.image",
                                                                     "model.video", "model.audio"}),
                                                        {}, {}, "纯文字填[]，禁填text")),
                                Opt("requirementNotes", Str())}))});
  s["skill.publish.status"] = Obj({Req("zadavuId", Str()), Req("planId", Str())}, true);
  // One shape for both searches, so a change here alters the media and the canvas search together.
  const value search = Obj({Req("zadavuId", Str()), Opt("query", Str()), Opt("kind", Kind()),
                            Opt("page", Int()), Opt("pageSize", Int())});
  s["project.media.search"] = search;
  s["project.zadavu.search"] = search;
  // Both timeline and refreshNodeIds are optional in the schema, so sending both or neither still
  // matches it. The description tells the caller that exactly one is needed and that the server
  // checks this.
  s["zadavu.timeline.update"] =
      Obj({Req("zadavuId", Str()), Req("expectedRevision", Int()), Opt("timeline", Timeline()),
           RefreshList()},
          false, "timeline 与 refreshNodeIds 必须且只能提供一个；服务端校验互斥条件。");
  s["zadavu.timeline.render"] =
      Obj({Req("zadavuId", Str()), Req("expectedRevision", IntMin(0)), RenderOptions()});
  // Unlike the update above, omitting both timeline and refreshNodeIds is a valid request here and
  // means rendering the saved timeline, so the two descriptions must stay distinct.
  s["zadavu.timeline.deliver"] = Obj(
      {Req("zadavuId", Str()), Req("expectedRevision", IntMin(0)), Opt("timeline", Timeline()),
       RefreshList(), RenderOptions(),
       Opt("title",
           With(Str("成片节点标题，默认「成片」；重名时自动加序号"), {{"maxLength", 120}}))},
      false,
      "timeline 与 refreshNodeIds 至多提供一个；都不提供时渲染当前已保存的时间线。保存、创建成片"
      "节点和开始渲染一次提交，失败不留下半成品。返回后用 task.get 查询，等渲染结束（有 task.wait "
      "时可用它等待），成片节点会自动绑定；导出工程请调用 zadavu.project.export。");
  s["zadavu.node.configure"] =
      Obj({Req("zadavuId", Str()), Req("nodeId", Str()), Req("kind", Kind()),
           Req("expectedRevision", IntMin(1)), Req("patch", NodeConfigurePatch())},
          true);
  // Batch form of the configure entry above: 1 to 20 nodes, each with its own kind and patch,
  // under a single expectedRevision for the whole request.
  s["zadavu.nodes.configure"] = Obj(
      {Req("zadavuId", Str()), Req("expectedRevision", IntMin(1)),
       Req("nodes",
           Arr(Obj({Req("nodeId", Str()), Req("kind", Kind()), Req("patch", NodeConfigurePatch())},
                   true),
               1, 20))},
      true);
  s["zadavu.nodes.get"] = Obj({Req("zadavuId", Str()), Req("nodeIds", StrArr(1, 50))}, true);
  // The {n} in the title texts must reach the reader literally. It does because Str copies the
  // text as it is; passing these strings through fmt::format would treat {n} as a replacement
  // field.
  value image =
      Obj({Req("model", Str()), Opt("size", Str()),
           Opt("title",
               With(Str("标题模板，{n} 为镜号，如「镜 {n} 首帧」；省略默认「镜头 {n} · 首帧」"),
                    {{"maxLength", 40}}))});
  value video =
      Obj({Req("model", Str()), Opt("size", Str()),
           Req("generateAudio", Enum(Str(), {"true", "false"})),
           Opt("title",
               With(Str("标题模板，{n} 为镜号，如「镜 {n} 视频」；省略默认「镜头 {n} · 视频」"),
                    {{"maxLength", 40}}))});
  // An open map from variable name to text, used for both the video and the image template
  // variables below.
  value texts = Typed("object", "模板变量：名称到文字");
  texts.get_object()["additionalProperties"] = Str();
  // Existing rows are named through rowIds, while script describes a new storyboard; both are
  // optional and each is held to 8 rows, the same ceiling as rowPrompts. The outer object is
  // closed, but image and video are open.
  s["zadavu.script.prepare"] =
      Obj({Req("zadavuId", Str()), Opt("nodeId", Str()), Req("expectedRevision", IntMin(1)),
           Opt("rowIds", StrArr(1, 8)),
           Opt("script",
               Obj({Req("title", With(Str(), {{"minLength", 1}})), Req("rows", Arr(Row(), 1, 8))},
                   true, "新建分镜（省略 image/video 只建分镜）")),
           Opt("referenceNodeIds", StrArr({}, 4)), Opt("image", image), Opt("video", video),
           Opt("rowPrompts", Arr(Obj({Req("rowId", Str()), Opt("videoMotionPrompt", Str()),
                                      Opt("videoPromptTemplateVariables", texts),
                                      Opt("imagePromptTemplateVariables", texts)},
                                     true, "按提示词模板填写的分镜提示词，随准备写入对应行"),
                                 {}, 8))},
          true);
  // Submit and regenerate take identical arguments: 1 to 8 nodes, with the proposal, order and
  // revision checks optional.
  const value submit =
      Obj({Req("zadavuId", Str()), Opt("proposalId", Str()), Opt("orderId", Str()),
           Req("nodeIds", StrArr(1, 8)), Opt("kind", Kind()), Opt("expectedRevision", IntMin(1)),
           Opt("expectedModelConfigRevision", IntMin(0))});
  s["zadavu.generation.submit"] = submit;
  s["zadavu.generation.regenerate"] = submit;
  s["task.cancel"] = Obj({Req("taskId", Str("要取消的任务 ID"))});
  s["zadavu.generation.orders"] =
      Obj({Opt("zadavuId", Str("可选，只看某个画布")),
           Opt("status", Enum(Str("可选，生成单状态"), {"pending", "approved", "submitted"})),
           Opt("page", Int("页码，从 1 开始，默认 1")),
           Opt("pageSize", Int("每页数量，默认 20，最多 100"))});
  s["zadavu.external.write.list"] = Obj({Opt("zadavuId", Str("可选，只看某个画布"))});
  // The word latest is an ordinary string to the schema; only the description gives it its special
  // meaning.
  s["zadavu.external.write.undo"] = Obj(
      {Opt("zadavuId", Str("改动所在的画布；省略时按写入记录查找")),
       Req("writeOpId", Str("要撤销的外部写入 ID；填 latest 表示该画布最近一次可撤销的外部写入"))});
  s["zadavu.project.export"] = Obj({Req("zadavuId", Str()), Req("expectedRevision", IntMin(0))});
  s["zadavu.create"] =
      Obj({Opt("title", Str("画布名称（默认：未命名画布）")),
           Opt("zadavuId", Str("可选自定义画布 ID；省略时由服务端生成")),
           Opt("projectId", Str("可选关联项目 ID")), Opt("folderId", Str("可选画布文件夹 ID"))});
  s["zadavu.get"] = Obj({Req("zadavuId", Str())});
  s["zadavu.search"] = Obj({Opt("page", Int()), Opt("pageSize", Int()), Opt("query", Str()),
                            Opt("zadavuId", Str()), Opt("sort", Str())});
  s["asset.list"] = Obj({Opt("page", Int()), Opt("pageSize", Int()), Opt("query", Str()),
                         Opt("kind", Str()), Opt("category", Str()), Opt("favorite", Bool()),
                         Opt("recent", Bool()), Opt("project", Str()), Opt("generated", Bool())});
  s["asset.get"] = Obj({Req("assetId", Str())});
  s["task.get"] = Obj({Req("taskId", Str())});
  // Nothing is required here, so {} matches. A timeoutMs of 0 is allowed, and 25000 is the highest
  // accepted value; the default of the same size is stated only in the text.
  s["task.wait"] = Obj(
      {Opt("taskId", Str("单个任务 ID")), Opt("taskIds", StrArr({}, 8, "最多 8 个任务 ID")),
       Opt("zadavuId", Str("可选：和 nodeId 一起检查产物是否已绑定到该节点")),
       Opt("nodeId", Str("可选：和 zadavuId 一起检查产物是否已绑定到该节点")),
       Opt("timeoutMs", With(IntMin(0, "最多等 25000 毫秒，默认 25000"), {{"maximum", 25000}}))});
  s["zadavu.node.update"] =
      Obj({Req("zadavuId", Str()), Req("nodeId", Str()), Req("expectedRevision", Int()),
           Req("patch", Obj({Opt("title", Str()), Opt("prompt", Str("外部 CLI/MCP 提示词草稿别名")),
                             Opt("content", Str("文本节点的正文，或下次生成提示词草稿"))}))});
  s["zadavu.nodes.create"] = Obj(
      {Req("zadavuId", Str()), Req("expectedRevision", Int()),
       Req("nodes", Arr(Obj({Req("title", Str()), Req("type", Str()), Opt("prompt", Str())})))});
  s["zadavu.edge.create"] = Obj({Req("zadavuId", Str()), Req("fromNodeId", Str()),
                                 Req("toNodeId", Str()), Req("expectedRevision", Int())});
  auto patches = RowFields();
  // Puts the row id and the two node bindings before the shared row fields, giving 8 properties of
  // which only rowId is required. An empty string in a binding means unbind, so it differs from
  // leaving the field out.
  patches.insert(patches.begin(),
                 {Req("rowId", Str()), Opt("imageNodeId", Str("绑定图片节点；空串解绑")),
                  Opt("videoNodeId", Str("绑定视频节点；空串解绑"))});
  s["zadavu.script.rows.append"] = StoryboardTarget("rows", Arr(Row()));
  // This is the last use of patches, which is why it can be moved. Append takes complete row
  // objects without an id, whereas these entries must name an existing row.
  s["zadavu.script.row.update"] = StoryboardTarget("patches", Arr(Obj(std::move(patches))));
  s["zadavu.script.row.remove"] = StoryboardTarget("rowIds", StrArr());
  s["zadavu.document.commit"] = Obj(
      {Req("zadavuId", Str()), Req("expectedRevision", Int()), Req("document", Typed("object"))});
  // The members are typed only as array or object, with no item schemas, so the schema does not
  // check what the nodes, connections or sessions contain. The revision is named baseRevision
  // here, not expectedRevision as in most entries.
  s["zadavu.document.patch"] =
      Obj({Req("zadavuId", Str()), Req("baseRevision", Int()), Opt("upsertNodes", Typed("array")),
           Opt("deleteNodeIds", Typed("array")), Opt("upsertConnections", Typed("array")),
           Opt("deleteConnectionIds", Typed("array")), Opt("upsertChatSessions", Typed("array")),
           Opt("deleteChatSessionIds", Typed("array")), Opt("fields", Typed("object")),
           Opt("expectedNodes", Typed("object")), Opt("expectedConnections", Typed("object")),
           Opt("expectedChatSessions", Typed("object")), Opt("expectedFields", Typed("object")),
           Opt("forceHistorySnapshot", Bool())});
  // The two lists have different limits: nodeIds holds 1 to 8 nodes that are ready now, while
  // productionNodeIds may name up to 24 for the whole batch.
  s["zadavu.generation.propose"] =
      Obj({Req("zadavuId", Str()), Req("nodeIds", StrArr(1, 8)), Req("kind", Kind()),
           Opt("productionNodeIds",
               StrArr({}, 24, "本批生成的节点（每批≤24，超出分批提案）；nodeIds 只列已就绪首批")),
           Opt("note", Str())});
  s["zadavu.task.bind"] = Obj({Req("zadavuId", Str()), Req("taskId", Str()), Req("nodeId", Str()),
                               Opt("outputIndex", Int())});
  s["conversation.message.attach"] = Obj({Req("conversationId", Str()), Req("taskId", Str()),
                                          Req("messageId", Str()), Opt("outputIndex", Int())});
  return s;
}

}  // namespace

// Returns a reference that stays usable after the call, because it points into static data that is
// not modified once built. An id without an entry is not an error: it gets a schema that accepts
// any object.
const std::string& DefaultSchema(std::string_view op_id) {
  // Initialization of a function-local static runs once, even when several threads make the first
  // call together. The map is allocated and not deleted, so references into it also survive static
  // destruction at exit. Registry fields are read at this moment, and later registry changes would
  // not appear in the texts.
  static const auto* texts = [] {
    auto* out = new std::map<std::string, std::string, std::less<>>();
    JsonWriteOptions options;
    // Boost.JSON objects keep insertion order, so sorted keys are requested to make the text
    // independent of the order in which the builders add members.
    options.sort_keys = true;
    for (const auto& [id, schema] : Build()) (*out)[id] = WriteJson(schema, options);
    return out;
  }();
  // Must be static because the function returns a reference; a local string would be gone on
  // return.
  static const std::string kBare = "{\"type\":\"object\"}";
  auto it = texts->find(op_id);
  return it == texts->end() ? kBare : it->second;
}

}  // namespace zolvex::ops
