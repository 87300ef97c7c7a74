/*
 * Turns the timeline saved on a canvas into a local render task, through two operations. Both
 * decode their parameters, refuse when the domain offers no render port, read the canvas at the
 * caller's expected revision, compile its timeline with the given options and hand the project to
 * the port. Delivery also applies an optional timeline edit first and adds a video node, whose id
 * goes into the request as the render's target. The edit yields the revision at which the canvas
 * is read again and the node is added, so these steps must keep their order.
 */
#include <openssl/sha.h>

#include <set>

#include "agents/ops/error.h"
#include "agents/ops/params.h"
#include "agents/ops/timeline_ops.h"
#include "agents/ops/zadavu_ops.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"

namespace zolvex::ops {

namespace timeline_render_internal {

// The members start at zero or empty and pass to editing::Options as they are. No range is checked
// here; that is left to the compile step.
struct RenderOptionsArgs {
  int width = 0;
  int height = 0;
  int fps = 0;
  int sample_rate = 0;
  std::optional<bool> burn_subtitles;
  // The visitor gets each JSON key with the member it fills, so a new option needs a line here as
  // well as a place in ToOptions.
  template <class F>
  void Fields(F& f) {
    f("width", width);
    f("height", height);
    f("fps", fps);
    f("sampleRate", sample_rate);
    f("burnSubtitles", burn_subtitles);
  }
  // The values go by position: their order must match the members of editing::Options, and
  // swapping two of the ints would still compile.
  editing::Options ToOptions() const {
    return editing::Options{width, height, fps, sample_rate, burn_subtitles};
  }
};

struct RenderArgs {
  std::string zadavu_id;
  // Optional so that a missing revision can be told from revision 0, which both operations accept.
  std::optional<int64_t> expected_revision;
  RenderOptionsArgs options;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("expectedRevision", expected_revision);
    f("options", options);
  }
};

struct DeliverArgs {
  std::string zadavu_id;
  std::optional<int64_t> expected_revision;
  std::optional<boost::json::object> timeline;
  std::optional<std::vector<std::string>> refresh_node_ids;
  RenderOptionsArgs options;
  std::string title;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("expectedRevision", expected_revision);
    f("timeline", timeline);
    f("refreshNodeIds", refresh_node_ids);
    f("options", options);
    f("title", title);
  }
};

constexpr char kRequiredMessage[] = "zadavuId、expectedRevision 和稳定操作标识必填";

zolvex::Error NoAdmission() {
  return Unsupported("timeline_render_unavailable", "当前工作区无法创建本地渲染任务");
}

// The saved timeline resolved against the canvas and compiled with the
// options: the project carrying its resolved direct media.
Result<editing::Project> ResolvedSavedTimeline(OpContext& ctx, const boost::json::object& doc,
                                               const editing::Options& options) {
  const boost::json::value* stored = JsonFind(doc, "timeline");
  const boost::json::value none;
  auto project = editing::ProjectFromJson(stored ? *stored : none);
  // A canvas with no timeline, or with an explicit null, counts as an empty project, whatever the
  // parse above made of it. A timeline that is present but unreadable fails on the next line.
  if (stored == nullptr || stored->is_null()) project = editing::Project{};
  if (!project) return zolvex::Fail(InvalidArg("invalid_timeline", "画布中没有有效时间线"));
  ZX_ASSIGN_OR_RETURN(auto sources, TimelineSources(ctx, doc, *project));
  // The plan itself is dropped. Compiling serves as the check that project, sources and options
  // fit together, before a result node or task is created.
  auto plan = editing::Compile(*project, options, sources);
  if (!plan) return zolvex::Fail(InvalidArg("invalid_timeline", plan.error().Text()));
  return std::move(*project);
}

// Both operations create their task here and differ in the key and the target: a plain render
// passes an empty target, a delivery the id of its new node.
Result<model::Task> Admit(OpContext& ctx, TimelineRenderAdmission& admission,
                          std::string_view zadavu_id, editing::Project project,
                          const editing::Options& options, std::string key, std::string target) {
  task::TimelineRenderCreateRequest request;
  request.project_id = std::string(zadavu_id);
  request.timeline = std::move(project);
  request.options = options;
  request.client_operation_id = std::move(key);
  request.target_node_id = std::move(target);
  auto admitted = admission.CreateZadavuTimelineRender(ctx.user_id, request);
  if (!admitted) return zolvex::Fail(MapDomainError(admitted.error()));
  return std::move(*admitted);
}

}  // namespace timeline_render_internal

// The key depends on nothing but the trimmed operation id, so the same operation gets the same key
// again, and "op-1" with spaces around it gives the key of "op-1".
std::string ZadavuDeliveryTaskKey(std::string_view operation_id) {
  const std::string text = "zadavu.timeline.deliver:" + Trim(operation_id);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string key = "zadavu-deliver:";
  // The first 16 of the digest's 32 bytes are written, high half first, which gives 32 hex digits:
  // a byte 0xa7 becomes "a7".
  for (int i = 0; i < 16; ++i) {
    key.push_back(kDigits[digest[i] >> 4]);
    key.push_back(kDigits[digest[i] & 0xf]);
  }
  return key;
}

// Picks a title that no node has yet, comparing trimmed titles. With 成片 and 成片 · 2 taken, a blank
// title becomes 成片 · 3.
std::string ZadavuDeliveryTitle(const boost::json::object& doc, std::string_view title) {
  std::string base = Trim(title);
  if (base.empty()) base = "成片";
  std::set<std::string> taken;
  if (const auto* nodes = JsonFind(doc, "nodes"); nodes && nodes->is_array()) {
    for (const auto& n : nodes->get_array()) {
      if (!n.is_object()) continue;
      if (auto t = JsonString(n.get_object(), "title")) {
        std::string trimmed = Trim(*t);
        if (!trimmed.empty()) taken.insert(std::move(trimmed));
      }
    }
  }
  if (!taken.contains(base)) return base;
  for (int n = 2;; ++n) {
    const std::string suffix = " · " + std::to_string(n);
    // The suffix counts toward the 120 characters: " · 2" is 4 runes, so the base keeps 116, and
    // from 10 on it keeps 115. Cutting by runes rather than bytes keeps a multi-byte character
    // whole.
    const size_t limit = std::max<int64_t>(1, 120 - static_cast<int64_t>(RuneCount(suffix)));
    std::string candidate = FirstRunes(base, limit) + suffix;
    if (!taken.contains(candidate)) return candidate;
  }
}

Result<boost::json::value> OpZadavuTimelineRender(OpContext& ctx, std::string_view params) {
  using namespace timeline_render_internal;
  RenderArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  // The operation id is required because the task's key is built from it.
  if (Trim(args.zadavu_id).empty() || !args.expected_revision || *args.expected_revision < 0 ||
      Trim(ctx.operation_id).empty()) {
    return zolvex::Fail(InvalidArg("invalid_params", kRequiredMessage));
  }
  auto* admission = PortsOf(ctx.domain).timeline_render;
  if (admission == nullptr) return zolvex::Fail(NoAdmission());
  const editing::Options options = args.options.ToOptions();
  ZX_ASSIGN_OR_RETURN(boost::json::object doc,
                      ZadavuDocAtRevision(ctx, args.zadavu_id, *args.expected_revision));
  ZX_ASSIGN_OR_RETURN(editing::Project project, ResolvedSavedTimeline(ctx, doc, options));
  ZX_ASSIGN_OR_RETURN(model::Task task, Admit(ctx, *admission, args.zadavu_id, std::move(project),
                                              options, "assistant-render:" + ctx.operation_id, ""));
  // Nothing was written to the canvas, so the reply names the revision that was rendered and no
  // new one.
  return boost::json::object{
      {"zadavuId", args.zadavu_id}, {"taskId", task.id},
      {"status", task.status},      {"local", true},
      {"charged", false},           {"sourceRevision", *args.expected_revision}};
}

Result<boost::json::value> OpZadavuTimelineDeliver(OpContext& ctx, std::string_view params) {
  using namespace timeline_render_internal;
  DeliverArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  ZX_ASSIGN_OR_RETURN(TimelineEdit edit,
                      TimelineEditFromParams(params, args.zadavu_id, args.expected_revision,
                                             args.timeline, args.refresh_node_ids));
  if (Trim(args.zadavu_id).empty() || !args.expected_revision || *args.expected_revision < 0 ||
      Trim(ctx.operation_id).empty()) {
    return zolvex::Fail(InvalidArg("invalid_params", kRequiredMessage));
  }
  // The has_ flags tell that a key was given, the optionals that its value was usable; a key with
  // a bad value is refused rather than taken for no edit.
  if (edit.has_timeline) {
    if (edit.has_refresh) {
      return zolvex::Fail(InvalidArg("invalid_params", "timeline 与 refreshNodeIds 至多提供一个"));
    }
    if (!edit.timeline) {
      return zolvex::Fail(InvalidArg("invalid_params", "timeline 与 refreshNodeIds 必须是有效值"));
    }
  }
  if (edit.has_refresh && !edit.refresh_node_ids) {
    return zolvex::Fail(InvalidArg("invalid_params", "timeline 与 refreshNodeIds 必须是有效值"));
  }
  // Counted in runes and before trimming: 120 Chinese characters pass, while spaces around a title
  // use up the limit.
  if (RuneCount(args.title) > 120) {
    return zolvex::Fail(InvalidArg("invalid_params", "title 最多 120 个字符"));
  }
  // Refused before anything is written: no edit and no result node.
  auto* admission = PortsOf(ctx.domain).timeline_render;
  if (admission == nullptr) return zolvex::Fail(NoAdmission());
  const editing::Options options = args.options.ToOptions();
  ZX_ASSIGN_OR_RETURN(boost::json::object doc,
                      ZadavuDocAtRevision(ctx, args.zadavu_id, *args.expected_revision));
  // From here on the revision returned by the edit replaces the caller's, both for reading the
  // canvas back and for adding the node.
  ZX_ASSIGN_OR_RETURN(int64_t timeline_revision, ApplyTimelineEdit(ctx, doc, args.zadavu_id, edit));
  ZX_ASSIGN_OR_RETURN(boost::json::object saved,
                      ZadavuDocAtRevision(ctx, args.zadavu_id, timeline_revision));
  // Checked here because ResolvedSavedTimeline would take a missing timeline for an empty project.
  if (const auto* t = JsonFind(saved, "timeline"); t == nullptr || t->is_null()) {
    return zolvex::Fail(InvalidArg("invalid_timeline", "画布中没有可渲染的时间线"));
  }
  ZX_ASSIGN_OR_RETURN(editing::Project project, ResolvedSavedTimeline(ctx, saved, options));
  const std::string title = ZadavuDeliveryTitle(saved, args.title);
  auto created = ctx.domain->CreateUserZadavuNodes(
      ctx.user_id, args.zadavu_id, {CanvasNodeDraft{title, "video", "", ""}}, timeline_revision);
  if (!created) return zolvex::Fail(MapDomainError(created.error()));
  // One draft was sent, so one node must come back, and its id can't be blank because the render
  // is aimed at it.
  if (created->size() != 1 || Trim(created->front().id).empty()) {
    return zolvex::Fail(MakeError(kInternal, "delivery_node_missing", "没有创建成片节点"));
  }
  const std::string node_id = created->front().id;
  // The node's revision: the canvas as it stands after the node was added.
  auto after = ctx.domain->UserZadavuProject(ctx.user_id, args.zadavu_id);
  if (!after) return zolvex::Fail(MapDomainError(after.error()));
  auto after_doc = ParseJsonObject(*after);
  if (!after_doc) return zolvex::Fail(AsError(after_doc.error()));
  // Admission follows the node's creation because the request carries the node's id.
  ZX_ASSIGN_OR_RETURN(model::Task task,
                      Admit(ctx, *admission, args.zadavu_id, std::move(project), options,
                            ZadavuDeliveryTaskKey(ctx.operation_id), node_id));
  ctx.reloaded_canvas_id = args.zadavu_id;
  // The text can be moved out although the reply still needs the revision: that is read from the
  // parsed copy.
  ctx.reloaded_document = std::move(*after);
  return boost::json::object{{"zadavuId", args.zadavu_id},
                             {"renderTaskId", task.id},
                             {"resultNodeId", node_id},
                             {"timelineRevision", timeline_revision},
                             {"revision", ZadavuRevision(*after_doc)},
                             {"title", title},
                             {"status", task.status},
                             {"local", true},
                             {"charged", false}};
}

}  // namespace zolvex::ops
