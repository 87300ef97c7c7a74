// The nine node types every canvas knows.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "providers/capability/registry.h"

namespace zolvex::capability {
namespace {

namespace bj = boost::json;

// The last two values are the sort order and the length limit. Order 10 puts the title before the
// other fields, and it is stored on the node itself, not under metadata.
PatchField TitleField(std::string description) {
  return {"title", "string", "节点名称", std::move(description), 10, 240};
}

// For a text node the prompt is the content, so a new node shows it at once.
bj::object TextMetadata(std::string_view prompt) {
  bj::object o;
  o["content"] = prompt;
  o["status"] = "idle";
  o["fontSize"] = 14;
  return o;
}

// Content stays empty because nothing has been generated yet. The prompt is stored twice:
// composerContent is the draft that patches edit, while prompt keeps its first value when that
// draft changes.
bj::object GeneratedMetadata(std::string_view prompt) {
  bj::object o;
  o["content"] = "";
  o["prompt"] = prompt;
  o["composerContent"] = prompt;
  o["status"] = "idle";
  return o;
}

// Takes a prompt it does not use, so that it fits the create_metadata signature shared with the
// others.
bj::object IdleMetadata(std::string_view) {
  bj::object o;
  o["status"] = "idle";
  return o;
}

// The expanded size equals the default width and height in the frame descriptor, 760 by 520.
// Change them together, or a frame could open at a size other than its default.
bj::object FrameMetadata(std::string_view) {
  bj::object frame;
  frame["collapsed"] = false;
  frame["expandedWidth"] = 760;
  frame["expandedHeight"] = 520;
  bj::object o;
  o["frame"] = std::move(frame);
  return o;
}

bj::object BatchTableMetadata(std::string_view) {
  bj::array columns;
  // Counts from 1 so that the ids run from reference-1 to reference-3 and the labels show the same
  // numbers. These are the starting columns; the descriptor lists actions that add and remove
  // them.
  for (int i = 1; i <= 3; ++i) {
    bj::object c;
    c["id"] = "reference-" + std::to_string(i);
    c["label"] = "参考图 " + std::to_string(i);
    columns.push_back(std::move(c));
  }
  bj::object table;
  table["operation"] = "try_on";
  table["concurrency"] = 10;
  table["referenceColumns"] = std::move(columns);
  // An empty array, not null, so a reader can treat a new table like any other.
  table["rows"] = bj::array();
  bj::object o;
  o["status"] = "idle";
  o["batchTable"] = std::move(table);
  return o;
}

// The metadata key "storyboard" is also the projection_field of the script descriptor, so the two
// must be renamed together.
bj::object ScriptMetadata(std::string_view) {
  bj::object board;
  board["rows"] = bj::array();
  // Names the columns shown at first, in display order.
  board["visibleColumns"] =
      bj::array{"shotNumber", "durationSeconds", "videoMotionPrompt", "dialogue", "assets"};
  board["referenceNodeIds"] = bj::array();
  bj::object o;
  o["status"] = "idle";
  o["workflowKind"] = "script";
  o["storyboard"] = std::move(board);
  return o;
}

// Builds the editable fields of a generated node, keyed by the name a patch uses. Content and
// prompt both write to metadata.composerContent, so a patch changes the next draft and leaves the
// finished media alone.
std::map<std::string, PatchField> GeneratedDraftFields(std::string_view type) {
  const char* kDraft = "下次生成提示词草稿，不覆盖现有成品";
  std::map<std::string, PatchField> fields{
      {"title", TitleField("节点标题")},
      {"content", {"metadata.composerContent", "string", "下一版提示词", kDraft, 20, 16000}},
      {"prompt", {"metadata.composerContent", "string", "生成提示词草稿", kDraft, 25, 16000}},
  };
  // Only images have a count. It sits at order 30, between the prompt at 25 and the parameters
  // from 40.
  if (type == "image") fields["count"] = {"metadata.count", "number", "生成数量", "", 30, 0};
  // Each type has a model. A type without a branch below gets that single parameter.
  std::vector<std::string> params{"model"};
  if (type == "image") {
    params.insert(params.end(), {"size", "quality", "transparentBackground"});
  } else if (type == "video") {
    params.insert(params.end(), {"size", "seconds", "vquality", "generateAudio", "watermark",
                                 "videoEditOperation"});
  } else if (type == "audio") {
    params.insert(params.end(), {"audioVoice", "audioFormat", "audioSpeed", "audioPitch",
                                 "audioVolume", "audioInstructions"});
  }
  // The map sorts by key, so the wanted order has to be kept as a number. For an image it gives
  // model 40, size 41, quality 42 and transparentBackground 43. Adding a key in the middle shifts
  // the ones after it.
  int order = 40;
  for (const auto& key : params) {
    // Voice instructions are free text and get 4096; the other parameters are short values with a
    // limit of 256.
    int runes = key == "audioInstructions" ? 4096 : 256;
    // Each one is typed as a string, including switches such as watermark, and the key doubles as
    // its label.
    fields[key] = {"metadata." + key, "string", key, "草稿参数", order++, runes};
  }
  return fields;
}

// The descriptive part of a generated node, kept apart so GeneratedMediaDescriptor can fill in the
// rest the same way for each type.
struct Semantics {
  std::string purpose;
  std::vector<std::string> good_for, not_ideal_for, tradeoffs, actions;
};

Semantics GeneratedMediaSemantics(std::string_view type) {
  // All three media types offer the same actions, so the list is written once and copied into each
  // result.
  std::vector<std::string> actions{"generate_media", "update_prompt", "use_as_reference"};
  if (type == "image") {
    return {"生成或承载一个静态画面，并作为后续图片或视频生成的真实参考素材。",
            {"单张图片生成", "有参考图的图片生成", "分镜首帧和关键帧", "需要复用的视觉素材"},
            {"承载多镜头脚本结构", "表达镜头运动或时间变化", "代替分镜表维护镜头连续性"},
            {"一个节点对应一个静态媒体目标", "参考图数量和生成方式必须再由模型目录能力匹配"},
            actions};
  }
  if (type == "video") {
    return {"生成或承载一个连续视频片段；可按实际参考素材执行文生视频、图生视频或多图生视频。",
            {"单镜头文生视频", "单图生视频", "多图参考视频", "已有视频或音频参与的视频生成"},
            {"承载整部多镜头脚本", "用一个节点代替逐镜审查和维护",
             "未查询模型能力就假定支持任意参考数量"},
            {"一个节点通常对应一个可独立生成和审核的视频片段",
             "参考类型、数量、时长、画幅、音频和价格受当前模型目录约束"},
            actions};
  }
  if (type == "audio") {
    return {
        "生成或承载一个音频素材，用于配音、音色克隆、音乐、音效或视频参考输入。",
        {"文本转语音", "参考音频克隆配音", "参考图生音色", "音乐或音效素材", "为视频提供音频参考"},
        {"承载分镜结构", "表达画面构图或镜头运动", "代替视频节点"},
        {"一个节点对应一个音频目标，可连接文本以及受模型目录支持的参考音频或参考图",
         "音频类型、参考支持、时长和价格仍以模型目录及任务准入为准"},
        actions};
  }
  // An unknown type gives empty texts and no actions, not an error. A new media type therefore
  // needs a branch here as well as in GeneratedDraftFields.
  return {};
}

Descriptor GeneratedMediaDescriptor(std::string type, std::string label, double width,
                                    double height, ConnectionPolicy connection) {
  Semantics s = GeneratedMediaSemantics(type);
  Descriptor d;
  d.version = "3";
  d.label = std::move(label);
  // The type also serves as generation mode and input kind. Other nodes accept this one by listing
  // that kind, so an image node is accepted wherever "image" is listed.
  d.generation_mode = type;
  d.input_kind = type;
  d.default_width = width;
  d.default_height = height;
  d.connection = std::move(connection);
  d.can_update = true;
  d.purpose = s.purpose;
  d.good_for = s.good_for;
  d.not_ideal_for = s.not_ideal_for;
  d.tradeoffs = s.tradeoffs;
  d.actions = s.actions;
  d.summary_fields = {"prompt", "composerContent", "assetTags", "referenceNodeIds"};
  d.detail_fields = d.summary_fields;
  d.patch_fields = GeneratedDraftFields(type);
  d.create_metadata = GeneratedMetadata;
  // Moved last on purpose: the lines above still read the type for the semantics, the mode, the
  // input kind and the patch fields. Moving it earlier would leave those with an unspecified
  // string.
  d.type = std::move(type);
  return d;
}

// For nodes that feed others and take no input themselves.
ConnectionPolicy SourceOnly() {
  ConnectionPolicy c;
  c.can_source = true;
  return c;
}

// The accepted list holds input kinds, not node types. A markdown node, whose kind is "text",
// therefore passes wherever text is accepted.
ConnectionPolicy SourceAndTarget(bool can_reference, std::vector<std::string> accepted) {
  ConnectionPolicy c;
  c.can_source = true;
  c.can_target = true;
  c.can_reference = can_reference;
  c.accepted_input_kinds = std::move(accepted);
  return c;
}

}  // namespace

// Builds a new list on each call, in a fixed order. Each descriptor is moved into the list once it
// is filled, so a local must not be read after its push_back.
std::vector<Descriptor> BuiltinDescriptors() {
  std::vector<Descriptor> out;

  Descriptor text;
  text.type = "text";
  text.version = "1";
  text.label = "文本";
  text.purpose = "承载普通说明、创意草稿和单段提示词。";
  text.good_for = {"单个创意", "一次性提示词", "临时备注", "快速试验"};
  text.not_ideal_for = {"多镜头脚本", "需要逐镜修改的内容", "需要镜头级资产关系的内容"};
  text.tradeoffs = {"创建和编辑最轻量", "没有镜头级字段和逐镜维护能力"};
  text.default_width = 340;
  text.default_height = 240;
  text.input_kind = "text";
  text.connection = SourceOnly();
  text.can_update = true;
  // Summary and detail show the same field, set in one assignment so that they cannot differ.
  text.summary_fields = text.detail_fields = {"content"};
  // Here a patch changes metadata.content in place, because the text is the product itself.
  // Generated nodes send the same key to the draft instead.
  text.patch_fields = {{"title", TitleField("节点标题")},
                       {"content", {"metadata.content", "string", "正文", "节点正文", 20, 16000}}};
  text.create_metadata = TextMetadata;
  out.push_back(std::move(text));

  Descriptor markdown;
  markdown.type = "markdown";
  markdown.version = "1";
  markdown.label = "Markdown";
  markdown.purpose = "承载面向人阅读的方案、脚本草稿和格式化文档。";
  markdown.good_for = {"创意方案", "脚本草稿", "交付文档", "需要排版的长文本"};
  markdown.not_ideal_for = {"需要逐镜生成或审核的多镜头内容", "需要绑定媒体资产的结构化流程"};
  markdown.tradeoffs = {"适合阅读和导出", "结构化程度低，不能替代可维护的分镜表"};
  markdown.default_width = 420;
  markdown.default_height = 320;
  // Shares the kind of the text node, so whatever accepts text also accepts a markdown node
  // without naming it.
  markdown.input_kind = "text";
  markdown.connection = SourceOnly();
  markdown.can_update = true;
  markdown.summary_fields = markdown.detail_fields = {"content"};
  markdown.patch_fields = {
      {"title", TitleField("节点标题")},
      {"content", {"metadata.content", "string", "Markdown 正文", "Markdown 正文", 20, 16000}}};
  out.push_back(std::move(markdown));

  out.push_back(GeneratedMediaDescriptor(
      "image", "图片", 720, 405, SourceAndTarget(true, {"image", "text", "upscale-result"})));
  // Video takes everything an image node does, plus audio and other videos.
  out.push_back(GeneratedMediaDescriptor(
      "video", "视频", 720, 405,
      SourceAndTarget(true, {"audio", "image", "text", "upscale-result", "video"})));

  Descriptor upscale;
  upscale.type = "upscale";
  upscale.version = "1";
  upscale.label = "AI超分";
  upscale.purpose = "批量处理左侧图片与视频，在右侧独立媒体节点交付结果。";
  upscale.default_width = 420;
  upscale.default_height = 240;
  // The output has a kind of its own, which lets each node decide whether to take it: image and
  // video list "upscale-result", audio does not.
  upscale.input_kind = "upscale-result";
  // Only images and videos can come in. Since its own kind is not listed, one upscale node does
  // not feed another.
  upscale.connection = SourceAndTarget(false, {"image", "video"});
  upscale.can_update = true;
  upscale.summary_fields = upscale.detail_fields = {"upscale", "upscaleBatch"};
  upscale.patch_fields = {{"title", TitleField("超分处理节点名称")}};
  upscale.create_metadata = IdleMetadata;
  out.push_back(std::move(upscale));

  // Accepts an image as well as audio and text, in line with making a voice from a picture named
  // in its semantics.
  out.push_back(GeneratedMediaDescriptor("audio", "音频", 340, 120,
                                         SourceAndTarget(true, {"audio", "image", "text"})));

  // A frame groups nodes and makes nothing, so it has no generation mode, actions or patch fields
  // here, and its connection policy keeps the defaults.
  Descriptor frame;
  frame.type = "frame";
  frame.version = "1";
  frame.label = "背板";
  frame.purpose = "组织一组相关节点的画布区域。";
  frame.good_for = {"按场景整理节点", "划分工作区域"};
  frame.not_ideal_for = {"承载结构化镜头数据", "替代具体业务节点"};
  frame.tradeoffs = {"改善空间组织但不增加内容结构或生成能力"};
  frame.default_width = 760;
  frame.default_height = 520;
  frame.summary_fields = frame.detail_fields = {"label"};
  frame.create_metadata = FrameMetadata;
  out.push_back(std::move(frame));

  Descriptor table;
  table.type = "batch-table";
  table.version = "1";
  table.label = "批量创作表";
  table.purpose =
      "面向电商批量换装和创意生图的结构化任务表；每行绑定最多六组画布图片、可用 @参考图1 "
      "等位置引用编写独立提示词，也可设置全局提示词覆盖各行，并追踪生成结果。";
  table.good_for = {"商品与模特批量换装", "同一商品多场景创意图", "多组参考图组合生成",
                    "批量结果追踪与失败重试"};
  table.not_ideal_for = {"通用数据库或库存管理", "单张图片快速试验", "多镜头叙事连续性"};
  table.tradeoffs = {"参考图必须先作为图片节点进入画布",
                     "批量提交会产生多项生成任务，执行前必须确认模型、数量和费用"};
  // Rows, columns and settings are changed through these actions. The patch fields below offer
  // just the title, so a patch cannot overwrite the table's structure.
  table.actions = {"read_rows",
                   "append_row",
                   "update_row",
                   "remove_row",
                   "set_operation",
                   "set_concurrency",
                   "add_reference_column",
                   "remove_reference_column",
                   "set_global_prompt",
                   "preview_batch_generation"};
  table.default_width = 1280;
  table.default_height = 560;
  table.input_kind = "text";
  // Takes images alone, which supply the reference pictures. Its own kind is text, so nodes that
  // accept text accept the table.
  table.connection = SourceAndTarget(false, {"image"});
  table.can_update = true;
  table.summary_fields = table.detail_fields = {"batchTable"};
  table.projection_kind = "batch_table";
  // Must match the key that BatchTableMetadata writes, and the summary field above, or the
  // projection would find no table.
  table.projection_field = "batchTable";
  table.patch_fields = {{"title", TitleField("批量创作表标题")}};
  table.create_metadata = BatchTableMetadata;
  out.push_back(std::move(table));

  Descriptor script;
  script.type = "script";
  script.version = "1";
  script.label = "分镜脚本";
  script.purpose = "维护结构化的多镜头脚本，支持镜头级审查、修改和媒体关联。";
  script.good_for = {"多镜头规划", "镜头连续性", "逐镜审查和微调", "逐镜生成图片或视频",
                     "需要他人接手维护的内容"};
  script.not_ideal_for = {"只有一个画面的快速试验", "一次性临时提示词", "仅需要阅读排版的普通文档"};
  script.tradeoffs = {"前期录入成本高于文本节点", "但能保留镜头级结构、资产关系和后续维护能力"};
  // The row actions have the same names as those of the batch table. This node adds
  // generate_storyboard.
  script.actions = {"read_rows", "append_row", "update_row", "remove_row", "generate_storyboard"};
  script.default_width = 920;
  script.default_height = 360;
  script.summary_fields = script.detail_fields = {"storyboard"};
  // Kind and field share one word here, unlike the batch table's "batch_table" and "batchTable".
  // The field is the one that must match the metadata key.
  script.projection_kind = "storyboard";
  script.projection_field = "storyboard";
  script.create_metadata = ScriptMetadata;
  out.push_back(std::move(script));

  return out;
}

}  // namespace zolvex::capability
