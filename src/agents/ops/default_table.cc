/*
 * Holds the table of default operations and turns its rows into registered operations. Each
 * Register function names ids and handlers, and RegisterRow looks up the row, adds the schema and
 * flags and hands the finished operation to the registry. RegisterDefaultOps calls the groups in
 * table order and then walks the remaining rows, taking their handlers from RestHandler. The guide
 * and model catalogue handlers are written out here; the others come from the included headers. A
 * new operation therefore needs both a row and a place that supplies its handler.
 */
#include "agents/ops/default_table.h"

#include <algorithm>
#include <set>

#include "agents/agentguide/agentguide.h"
#include "agents/ops/asset_bind_op.h"
#include "agents/ops/canvas_edit_ops.h"
#include "agents/ops/error.h"
#include "agents/ops/external_undo.h"
#include "agents/ops/generation_estimate.h"
#include "agents/ops/generation_propose.h"
#include "agents/ops/generation_submit.h"
#include "agents/ops/media_ops.h"
#include "agents/ops/node_configure_ops.h"
#include "agents/ops/params.h"
#include "agents/ops/project_export_op.h"
#include "agents/ops/schemas.h"
#include "agents/ops/skill_ops.h"
#include "agents/ops/storyboard_ops.h"
#include "agents/ops/task_bind_op.h"
#include "agents/ops/task_cancel_op.h"
#include "agents/ops/task_wait_op.h"
#include "agents/ops/timeline_ops.h"
#include "agents/ops/write_records.h"
#include "agents/ops/zadavu_ops.h"
#include "base/kernel/json.h"
#include "base/kernel/not_built.h"

namespace zolvex::ops {

namespace {

// One bit per property, so a row combines them with | and RegisterRow tests them one by one. For
// example kAC | kRS is 1 + 16 = 17. No bit implies another.
enum Flag : unsigned {
  kAC = 1 << 0,  // AssistantZadavu
  kAP = 1 << 1,  // AssistantProposal
  kEO = 1 << 2,  // ExternalOnly
  kSG = 1 << 3,  // SubmitsGeneration
  kRS = 1 << 4,  // ReplaySafe
  // Separate from kRS and not its opposite: a row may carry neither, as zadavu.get does, and then
  // both replay fields of its operation are false.
  kRU = 1 << 5,  // ReplayUnsafe
  kCR = 1 << 6,  // ConcurrentRead: reads only, through the bound domain
};

// The views point at string literals, which live as long as the program. RegisterRow copies them
// into strings, so an operation does not refer back to its row. A flags value of 0 is valid and
// leaves every flag-derived field false.
struct Row {
  std::string_view id;
  std::string_view summary;
  bool read_only;
  std::string_view scope;
  unsigned flags;
};

// The table in registration order: the groups of edits, guide, catalogue,
// estimate, media, skills, market, publishing, project search, timeline,
// configuration, batch and storyboard preparation, then the rest.
constexpr Row kRows[] = {
    {"zadavu.node.move", "移动节点位置", false, "zadavu", kAC | kRS},
    {"zadavu.node.delete", "移除画布节点及连线", false, "zadavu", kAC | kRS},
    {"zadavu.edge.delete", "移除指定连线", false, "zadavu", kAC | kRS},
    {"zadavu.node.bind_asset", "把素材库素材绑定到同类型节点", false, "zadavu", kAC},
    {"agent.guide", "读取 Zolvex 外部 Agent 使用说明（与一键接入安装的技能同一份）", true,
     "workspace_read", kEO},
    {"model.catalog", "按类型查询可用模型、参考能力与报价", true, "workspace_read", kAC | kCR},
    {"generation.estimate",
     "估算一组生成的费用（官方渠道优先使用服务端估价接口，离线或自建渠道回退到本地目录）；不写入、"
     "不建任务，没有价格的项目会写明原因",
     true, "workspace_read", 0},
    {"media.review", "用独立多模态审片模型检查指定区间（可能收费，最多15秒）", true, "zadavu",
     kAC | kRU},
    {"media.overview", "获取媒体版本、时长与概览（可选15秒内 evidence）；概览不能替代连续影音审查",
     true, "zadavu", kAC},
    {"media.inspect", "读取媒体片段（每次最多 15 秒；图片可用 imageCrop 分区查看）", true, "zadavu",
     kAC},
    {"media.check", "客观测量黑屏、音量与静音停顿；不能判断声音内容，不能替代实际听看", true,
     "zadavu", kAC},
    {"skill.catalog", "列出已安装技能", true, "workspace_read", kAC},
    {"skill.get", "读取选定技能固定版本的正文或包内文件", true, "zadavu", kAC},
    {"skill.file", "读取选定技能固定版本的正文或包内文件", true, "zadavu", kAC},
    {"skill.script.run", "运行已选用技能的脚本（用户确认后执行）", false, "zadavu",
     kAC | kAP | kRS},
    {"skill.market.search", "搜索公共技能市场", true, "workspace_read", kAC},
    {"skill.market.get", "读取公共市场技能版本详情", true, "workspace_read", kAC},
    {"skill.market.file", "读取公共技能指定版本的文件", true, "workspace_read", kAC},
    {"skill.draft", "保存私人技能草稿（不上传）", false, "zadavu", kAC},
    {"skill.publish.prepare", "准备技能投稿预览，等待用户确认上传", false, "zadavu", kAC},
    {"skill.publish.status", "读取技能投稿状态", true, "workspace_read", kAC},
    {"project.media.search", "在当前项目查找媒体或画布", true, "zadavu", kAC},
    {"project.zadavu.search", "在当前项目查找媒体或画布", true, "zadavu", kAC},
    {"zadavu.timeline.update", "修改画布时间线或用 refreshNodeIds 局部刷新节点素材", false,
     "zadavu", kAC | kRS},
    {"zadavu.timeline.render", "免费本地渲染已保存的时间线", false, "zadavu", kAC | kRS},
    {"zadavu.timeline.deliver", "一次完成保存时间线、开始免费本地渲染并建好自动绑定的成片节点",
     false, "zadavu", kEO | kRS},
    {"zadavu.node.configure", "设置媒体节点的提示词草稿与生成参数；不启动生成", false, "zadavu",
     kAC | kRS},
    {"zadavu.nodes.configure",
     "一次设置多个媒体节点的提示词草稿与生成参数；全部校验通过后只增加一次画布版本", false,
     "zadavu", kEO | kRS},
    {"zadavu.nodes.get", "一次读取指定的多个画布节点", true, "zadavu", kEO | kCR},
    {"zadavu.script.prepare", "准备分镜脚本与可选首帧/视频草稿（不开始生成）", false, "zadavu",
     kAC | kRS},
    {"zadavu.generation.submit", "凭已批准生成单执行画布生成并计费", false, "zadavu",
     kAC | kSG | kRS},
    {"zadavu.generation.regenerate", "在原地重做已结束的画布生成并计费", false, "zadavu",
     kEO | kSG | kRS},
    {"task.cancel",
     "取消排队中或进行中的任务；生成已完成但产物还在取回的会停止继续取回，已经取回的不能取消。上游"
     "已经受理的任务可能已经计费，这里不承诺退款",
     false, "workspace_read", kEO | kRS},
    {"zadavu.generation.orders", "列出生成单，可按画布和状态过滤并分页；只读，不创建任务也不扣费",
     true, "workspace_read", kEO},
    {"zadavu.external.write.list",
     "列出外部客户端对画布做过的改动（最近 50 条，含已撤销）；只读，不修改画布", true,
     "workspace_read", kEO},
    {"zadavu.external.write.undo",
     "撤销一次外部写入。外部客户端只能撤销自己发起的改动；画布在那次改动后又被修改时拒绝撤销并说明"
     "原因",
     false, "zadavu", kEO | kRS},
    {"zadavu.project.export", "免费导出可编辑工程 ZIP", false, "zadavu", kAC | kRS},
    {"zadavu.create", "创建新画布", false, "zadavu", kEO | kRS},
    {"zadavu.get", "读取画布内容（节点与连线）", true, "zadavu", kAC | kCR},
    {"zadavu.search", "搜索工作区内的画布", true, "workspace_read", kCR},
    {"asset.list", "列出素材库中的素材", true, "workspace_read", kCR},
    {"asset.get", "按 ID 读取单个素材", true, "workspace_read", kAC | kCR},
    {"task.get", "查询任务状态与产物", true, "workspace_read", kAC | kCR},
    {"task.wait", "等待生成任务完成；超时返回 pending 和原 taskId，不返回错误", true,
     "workspace_read", kEO},
    {"zadavu.node.update", "局部修改节点（省略的字段保持原样）", false, "zadavu", kAC | kRS},
    {"zadavu.nodes.create", "批量创建画布节点", false, "zadavu", kAC | kRS},
    {"zadavu.edge.create", "连接两个节点", false, "zadavu", kAC | kRS},
    {"zadavu.script.rows.append", "向分镜脚本追加分镜行", false, "zadavu", kAC | kRS},
    {"zadavu.script.row.update",
     "按行 ID 局部更新分镜行（自动同步已绑定且未单独手改的首帧/视频节点草稿）", false, "zadavu",
     kAC | kRS},
    {"zadavu.script.row.remove", "按行 ID 删除分镜行并重排镜号", false, "zadavu", kAC | kRS},
    {"zadavu.document.commit", "按 revision 提交整份画布文档", false, "zadavu", kRS},
    {"zadavu.document.patch", "按节点/连线增量提交画布改动并在服务端原子合并", false, "zadavu",
     kEO | kRS},
    {"zadavu.generation.propose",
     "按节点已保存参数冻结生成单与报价。核对返回的 targets.parameters 和 estimate "
     "后再提交，参数或报价不一致时停止",
     true, "zadavu", kAC | kAP},
    {"zadavu.task.bind", "把已交付任务产物绑定到节点", false, "zadavu", kAC | kRS},
    {"conversation.message.attach", "把已交付任务产物绑定到对话消息", false, "conversation", 0},
};

// Declares no members, which lets the guide's parameters go through the same DecodeParams as those
// of other handlers.
struct NoFields {
  template <class F>
  void Fields(F&) {}
};

// The parameters carry nothing the guide uses, but they are still decoded first, and a decoding
// error is returned instead of the guide.
Result<boost::json::value> GuideHandler(OpContext&, std::string_view params) {
  NoFields none;
  ZX_RETURN_IF_ERROR(DecodeParams(params, none));
  const agentguide::Guide guide = agentguide::Current();
  boost::json::object o;
  o["name"] = guide.name;
  o["version"] = guide.version;
  o["contentHash"] = guide.content_hash;
  o["text"] = guide.text;
  return o;
}

// Two ways to ask for the same filter, one name or a list. CatalogHandler accepts either, and
// leaving both out means no filter.
struct CatalogArgs {
  std::string capability;
  std::vector<std::string> capabilities;
  template <class F>
  void Fields(F& f) {
    f("capability", capability);
    f("capabilities", capabilities);
  }
};

// An empty filter means that none was asked for, not that nothing may pass. With a filter, an
// entry without a readable capability is dropped, because it cannot be shown to match.
bool InFilter(const std::set<std::string>& filter, const boost::json::value& entry) {
  if (filter.empty()) return true;
  if (!entry.is_object()) return false;
  auto cap = JsonString(entry.get_object(), "capability");
  return cap && filter.contains(*cap);
}

// Checks the filter, reads the catalogue through the domain's port and builds a reduced copy. Only
// source, models and channels are carried over. Pricing stays on the top-level models and is taken
// off the models nested in channels.
Result<boost::json::value> CatalogHandler(OpContext& ctx, std::string_view params) {
  CatalogArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  std::vector<std::string> filter_list = args.capabilities;
  // An empty capability counts as absent. Given "image" alone, the list becomes just that name;
  // given together with a non-empty capabilities, the call is refused rather than merged.
  if (!args.capability.empty()) {
    if (!args.capabilities.empty()) {
      return zolvex::Fail(
          InvalidArg("invalid_capability", "capability 与 capabilities 请选择一种"));
    }
    filter_list = {args.capability};
  }
  // Built on the first call and shared afterwards; C++ makes that initialisation thread-safe, and
  // the set is const.
  static const std::set<std::string> kKnown = {"text", "image", "video", "audio"};
  // One unknown name refuses the whole call, so ["image", "foo"] gives an error and not the image
  // models alone.
  for (const auto& c : filter_list) {
    if (!kKnown.contains(c)) {
      return zolvex::Fail(InvalidArg("invalid_capability", "请选择 text、image、video 或 audio"));
    }
  }
  // Repeated names collapse in the set, so they do not affect the filter.
  const std::set<std::string> filter(filter_list.begin(), filter_list.end());
  auto* reader = PortsOf(ctx.domain).model_catalog;
  // A workspace without this port is an unsupported case with its own code, distinct from a read
  // that fails below.
  if (reader == nullptr) {
    return zolvex::Fail(Unsupported("model_catalog_unavailable", "当前工作区无法读取模型目录"));
  }
  auto catalog = reader->AgentModelCatalog();
  if (!catalog) return zolvex::Fail(MapDomainError(catalog.error()));
  // An absent or non-object catalogue is a successful answer of null, so callers must be ready for
  // null as well as an object.
  if (!*catalog || !(*catalog)->is_object()) return boost::json::value(nullptr);
  const boost::json::object& in = (*catalog)->get_object();
  boost::json::object out;
  // Source is left out when the catalogue has none, whereas models and channels are always present
  // as arrays, possibly empty.
  if (const auto* source = JsonFind(in, "source")) out["source"] = *source;
  boost::json::array models, channels;
  if (const auto* list = JsonFind(in, "models"); list && list->is_array()) {
    for (const auto& m : list->get_array()) {
      if (InFilter(filter, m)) models.push_back(m);
    }
  }
  if (const auto* list = JsonFind(in, "channels"); list && list->is_array()) {
    for (const auto& ch : list->get_array()) {
      if (!ch.is_object()) continue;
      // Starts from a full copy so the channel's other members survive; only its models list is
      // replaced further down.
      boost::json::object channel = ch.get_object();
      boost::json::array kept;
      if (const auto* cm = JsonFind(ch.get_object(), "models"); cm && cm->is_array()) {
        for (const auto& m : cm->get_array()) {
          if (!InFilter(filter, m)) continue;
          boost::json::value copy = m;
          copy.get_object().erase("pricing");
          kept.push_back(std::move(copy));
        }
      }
      // A filter hides channels left with no matching model. Without a filter an empty channel is
      // still listed: one with no models appears in an unfiltered answer with an empty array, but
      // not in one for "video".
      if (!filter.empty() && kept.empty()) continue;
      channel["models"] = std::move(kept);
      channels.push_back(std::move(channel));
    }
  }
  out["models"] = std::move(models);
  out["channels"] = std::move(channels);
  return out;
}

}  // namespace

Handler NotAvailableHandler(std::string_view op_id) {
  // The id is copied into the closure because the handler may run long after the view passed in
  // has ended.
  return [id = std::string(op_id)](OpContext&, std::string_view) -> Result<boost::json::value> {
    const zolvex::Error missing = NotBuilt(id);
    return zolvex::Fail(MakeError(kUnsupported, "operation_not_available",
                                  "当前工作区暂不提供该操作: " + id, {}, &missing));
  };
}

namespace {

// A linear scan that returns the first match. The pointer refers to the constant table, so it
// stays valid for the life of the program.
const Row* TableRow(std::string_view id) {
  for (const Row& row : kRows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// The row as an operation with its handler; an empty handler answers that
// the operation is not available.
void RegisterRow(Registry& registry, std::string_view id, Handler handler = {}) {
  const Row* found = TableRow(id);
  // An id with no row registers nothing and reports nothing, so a misspelt id in a Register
  // function shows up only as an absent operation.
  if (found == nullptr) return;  // the table test counts every row
  const Row& row = *found;
  Op op;
  op.id = std::string(row.id);
  op.summary = std::string(row.summary);
  op.read_only = row.read_only;
  op.scope = std::string(row.scope);
  // The schema is looked up by the same id, so a renamed row must be renamed there too.
  op.params = DefaultSchema(row.id);
  op.assistant_zadavu = (row.flags & kAC) != 0;
  op.assistant_proposal = (row.flags & kAP) != 0;
  op.external_only = (row.flags & kEO) != 0;
  op.submits_generation = (row.flags & kSG) != 0;
  op.replay_safe = (row.flags & kRS) != 0;
  op.replay_unsafe = (row.flags & kRU) != 0;
  // The flag counts only on a read-only row: with read_only false this stays false even if kCR is
  // set.
  op.concurrent_read = row.read_only && (row.flags & kCR) != 0;
  // The fallback means every registered operation has a handler to call, including a row for which
  // RestHandler returned an empty one.
  op.handler = handler ? std::move(handler) : NotAvailableHandler(row.id);
  // Only this operation and zadavu.task.bind get a replay projection; for the others the field
  // keeps its default.
  if (row.id == "conversation.message.attach") {
    op.project_replay = ProjectConversationMessageAttachReplay;
  }
  if (row.id == "zadavu.task.bind") op.project_replay = ProjectZadavuTaskBindReplay;
  // Comes last because op is moved from and must be complete by then.
  registry.Register(std::move(op));
}

// The handlers of the rows registered after the groups.
Handler RestHandler(std::string_view id) {
  if (id == "zadavu.get") return OpZadavuGet;
  if (id == "zadavu.nodes.create") return OpZadavuNodesCreate;
  if (id == "zadavu.node.update") return OpZadavuNodeUpdate;
  if (id == "zadavu.task.bind") return OpZadavuTaskBind;
  if (id == "conversation.message.attach") return OpConversationMessageAttach;
  if (id == "zadavu.external.write.list") return OpExternalWriteList;
  if (id == "zadavu.external.write.undo") return OpExternalWriteUndo;
  if (id == "zadavu.create") return OpZadavuCreate;
  if (id == "zadavu.generation.propose") return OpZadavuGenerationPropose;
  if (id == "zadavu.generation.submit") return OpGenerationSubmit;
  if (id == "zadavu.generation.regenerate") return OpGenerationRegenerate;
  if (id == "zadavu.generation.orders") return OpGenerationOrderList;
  if (id == "zadavu.search") return OpZadavuSearch;
  if (id == "asset.list") return OpAssetList;
  if (id == "asset.get") return OpAssetGet;
  if (id == "task.get") return OpTaskGet;
  if (id == "task.cancel") return OpTaskCancel;
  if (id == "task.wait") return OpTaskWait;
  if (id == "zadavu.project.export") return OpZadavuProjectExport;
  if (id == "zadavu.edge.create") return OpZadavuEdgeCreate;
  if (id == "zadavu.document.commit") return OpZadavuDocumentCommit;
  if (id == "zadavu.document.patch") return OpZadavuDocumentPatch;
  if (id == "zadavu.script.rows.append") return OpStoryboardRowsAppend;
  if (id == "zadavu.script.row.update") return OpStoryboardRowUpdate;
  if (id == "zadavu.script.row.remove") return OpStoryboardRowRemove;
  // An empty handler is not an error: RegisterRow replaces it with one that answers that the
  // operation is not available.
  return {};
}

}  // namespace

// The three edits share one factory. The id passed to it must be the row's own, since the handler
// picks its branch by that text.
void RegisterZadavuEditOps(Registry& registry) {
  for (std::string_view id : {"zadavu.node.move", "zadavu.node.delete", "zadavu.edge.delete"}) {
    RegisterRow(registry, id, CanvasEditHandler(std::string(id)));
  }
}

void RegisterAgentGuideOp(Registry& registry) {
  RegisterRow(registry, "agent.guide", GuideHandler);
}

void RegisterModelCatalogOp(Registry& registry) {
  RegisterRow(registry, "model.catalog", CatalogHandler);
}

void RegisterGenerationEstimateOp(Registry& registry) {
  RegisterRow(registry, "generation.estimate", OpGenerationEstimate);
}

void RegisterMediaOps(Registry& registry) {
  // The review has a handler of its own, while the three operations below share RunMedia and
  // differ only in the name they pass.
  RegisterRow(registry, "media.review", RunMediaReview);
  for (std::string_view id : {"media.overview", "media.inspect", "media.check"}) {
    // Each closure keeps its own copy of the name, so the loop variable may change without
    // affecting handlers already registered.
    RegisterRow(registry, id, [op = std::string(id)](OpContext& ctx, std::string_view params) {
      return RunMedia(ctx, op, params);
    });
  }
}

void RegisterSkillOps(Registry& registry) {
  RegisterRow(registry, "skill.catalog", OpSkillCatalog);
  // The id is written twice, once to find the row and once to tell the shared reader which
  // operation it serves; the two must agree.
  RegisterRow(registry, "skill.get", SkillReadHandler("skill.get"));
  RegisterRow(registry, "skill.file", SkillReadHandler("skill.file"));
  RegisterRow(registry, "skill.script.run", OpSkillScriptRun);
}

void RegisterSkillMarketOps(Registry& registry) {
  RegisterRow(registry, "skill.market.search", OpSkillMarketSearch);
  // Search takes its own handler, while these two reads share a factory that is told the id.
  for (std::string_view id : {"skill.market.get", "skill.market.file"}) {
    RegisterRow(registry, id, SkillMarketReadHandler(std::string(id)));
  }
}

void RegisterSkillPublishingOps(Registry& registry) {
  RegisterRow(registry, "skill.draft", OpSkillDraft);
  RegisterRow(registry, "skill.publish.prepare", OpSkillPublishPrepare);
  RegisterRow(registry, "skill.publish.status", OpSkillPublishStatus);
}

void RegisterProjectSearchOps(Registry& registry) {
  for (std::string_view word : {"media", "zadavu"}) {
    // The word both completes the id and configures the handler: "media" gives
    // project.media.search. The joined string is a temporary, which is enough because RegisterRow
    // uses it only to find the row.
    RegisterRow(registry, "project." + std::string(word) + ".search",
                ProjectSearchHandler(std::string(word)));
  }
}

void RegisterZadavuTimelineOps(Registry& registry) {
  RegisterRow(registry, "zadavu.timeline.update", OpZadavuTimelineUpdate);
  RegisterRow(registry, "zadavu.timeline.render", OpZadavuTimelineRender);
  RegisterRow(registry, "zadavu.timeline.deliver", OpZadavuTimelineDeliver);
}

void RegisterZadavuNodeConfigureOps(Registry& registry) {
  RegisterRow(registry, "zadavu.node.configure", OpZadavuNodeConfigure);
}

// Holds the operations that take several nodes in one call, a write and a read; the single-node
// configure has its own function above.
void RegisterZadavuNodesBatchOps(Registry& registry) {
  RegisterRow(registry, "zadavu.nodes.configure", OpZadavuNodesConfigure);
  RegisterRow(registry, "zadavu.nodes.get", OpZadavuNodesGet);
}

void RegisterStoryboardPreparation(Registry& registry) {
  RegisterRow(registry, "zadavu.script.prepare", OpStoryboardPrepare);
}

// The calls follow the order of kRows, so operations reach the registry in table order. Moving a
// call or a row alone breaks that match.
void RegisterDefaultOps(Registry& registry) {
  RegisterZadavuEditOps(registry);
  // Registered directly because it belongs to no group; its row stands between the canvas edits
  // and the guide.
  RegisterRow(registry, "zadavu.node.bind_asset", OpZadavuNodeBindAsset);
  RegisterAgentGuideOp(registry);
  RegisterModelCatalogOp(registry);
  RegisterGenerationEstimateOp(registry);
  RegisterMediaOps(registry);
  RegisterSkillOps(registry);
  RegisterSkillMarketOps(registry);
  RegisterSkillPublishingOps(registry);
  RegisterProjectSearchOps(registry);
  RegisterZadavuTimelineOps(registry);
  RegisterZadavuNodeConfigureOps(registry);
  RegisterZadavuNodesBatchOps(registry);
  RegisterStoryboardPreparation(registry);
  // The rest of the table, from the generation submit on, in table order.
  bool rest = false;
  for (const Row& row : kRows) {
    // Once the submit row is met, rest stays true for all later rows. A row added above it must be
    // registered by one of the calls before this loop, or it is left out; a row added below it is
    // picked up here, but needs a line in RestHandler to do any work.
    rest = rest || row.id == "zadavu.generation.submit";
    if (rest) RegisterRow(registry, row.id, RestHandler(row.id));
  }
}

}  // namespace zolvex::ops
