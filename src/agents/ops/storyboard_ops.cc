/*
 * Turns JSON requests on a script node's storyboard into calls on the bound domain, and its
 * results back into JSON answers. A handler decodes its parameters through the `Fields` visitors,
 * refuses a blank target or a missing domain, passes the caller's expected revision along and maps
 * a domain error before returning it. On success ZadavuWriteResult supplies a canvas document to a
 * callback that builds the answer. Removal also reads the canvas beforehand, because the deleted
 * edges are found by comparing two documents. Preparation resolves its image and video drafts
 * before the domain call, so a refused draft ends the request first.
 */
#include "agents/ops/storyboard_ops.h"

#include <boost/json/value_from.hpp>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/ops/canvas_edit_ops.h"
#include "agents/ops/error.h"
#include "agents/ops/node_configure_ops.h"
#include "agents/ops/params.h"
#include "agents/ops/zadavu_ops.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "workbench/canvas/storyboard.h"
#include "workbench/canvas/storyboard_preparation.h"

namespace zolvex::ops {

namespace {

// Caps the rows of a new script and, in a separate check, the row prompts of one preparation. Both
// refusal texts spell out the 8, so they change together with this number.
constexpr size_t kPrepareRowLimit = 8;
// Counted in characters on the trimmed title template, with the placeholder included: 「镜 {n} 首帧」
// counts as 8. The refusal text repeats the 40.
constexpr size_t kTitleLimit = 40;

// The members of a storyboard row a caller may give; absent or null is
// not written.
template <class F>
void RowDraftFields(F& f, canvas::StoryboardRowDraft& d) {
  // These keys are the request format shared by appended rows, the rows of a new script and row
  // patches, so a key added or renamed here changes the three at once.
  f("durationSeconds", d.duration_seconds);
  f("plotDescription", d.plot_description);
  f("dialogue", d.dialogue);
  f("narrativeIntent", d.narrative_intent);
  f("viewerPOV", d.viewer_pov);
  f("performanceBlocking", d.performance_blocking);
  f("shotSize", d.shot_size);
  f("emotion", d.emotion);
  f("lightingAndAtmosphere", d.lighting_and_atmosphere);
  f("audioEffects", d.audio_effects);
  f("camera", d.camera);
  f("motion", d.motion);
  f("timeBeats", d.time_beats);
  f("imageGenerationPrompt", d.image_generation_prompt);
  f("videoMotionPrompt", d.video_motion_prompt);
  f("mustHave", d.must_have);
  f("optionalDetails", d.optional_details);
  f("continuityOut", d.continuity_out);
  f("negativePrompt", d.negative_prompt);
  f("characters", d.characters);
  f("assetBindings", d.asset_bindings);
  f("chapterShot", d.chapter_shot);
}

// Wraps the canvas draft to give it the `Fields` member that decoding works with; RowDrafts takes
// the wrapper off again before the domain call.
struct RowArgs {
  canvas::StoryboardRowDraft d;
  template <class F>
  void Fields(F& f) {
    RowDraftFields(f, d);
  }
};

// A row patch: the row id, the row's members at the same level, and the
// image and video bindings.
struct RowPatchArgs {
  canvas::StoryboardRowPatch p;
  template <class F>
  void Fields(F& f) {
    f("rowId", p.row_id);
    f("imageNodeId", p.image_node_id);
    f("videoNodeId", p.video_node_id);
    // The draft's keys land on the same level as the three above, so a new draft key must not
    // repeat rowId, imageNodeId or videoNodeId.
    RowDraftFields(f, p.draft);
  }
};

// The script node a row operation targets and its list under `kKey`.
template <class Item, const char* kKey>
struct StoryboardListArgs {
  std::string zadavu_id;
  std::string node_id;
  // The row operations hand this to the domain without a range check of their own, while
  // OpStoryboardPrepare refuses a value below 1.
  int64_t expected_revision = 0;
  std::vector<Item> items;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("nodeId", node_id);
    f("expectedRevision", expected_revision);
    f(kKey, items);
  }
};
// Named arrays because a string literal cannot be a template argument for a `const char*`
// parameter; an array with static storage can.
constexpr char kRowsKey[] = "rows";
constexpr char kPatchesKey[] = "patches";
constexpr char kRowIdsKey[] = "rowIds";
using RowsAppendArgs = StoryboardListArgs<RowArgs, kRowsKey>;
using RowUpdateArgs = StoryboardListArgs<RowPatchArgs, kPatchesKey>;
using RowRemoveArgs = StoryboardListArgs<std::string, kRowIdsKey>;

struct NewScriptArgs {
  std::string title;
  std::vector<RowArgs> rows;
  template <class F>
  void Fields(F& f) {
    f("title", title);
    f("rows", rows);
  }
};

// The prompts the page filled from its templates for one chosen row.
struct RowPromptArgs {
  canvas::StoryboardRowPrompts p;
  template <class F>
  void Fields(F& f) {
    f("rowId", p.row_id);
    f("videoMotionPrompt", p.video_motion_prompt);
    f("videoPromptTemplateVariables", p.video_variables);
    f("imagePromptTemplateVariables", p.image_variables);
  }
};

// Covers two exclusive forms: an existing script node named by `node_id`, or a new one described
// by `script`. The optionals keep "not given" apart from "given but empty", so a kind without a
// draft is skipped instead of being refused for its missing model.
struct StoryboardPrepareArgs {
  std::string zadavu_id;
  std::string node_id;
  int64_t expected_revision = 0;
  std::vector<std::string> row_ids;
  std::vector<std::string> reference_node_ids;
  std::optional<DraftPatch> image;
  std::optional<DraftPatch> video;
  std::optional<NewScriptArgs> script;
  std::vector<RowPromptArgs> row_prompts;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("nodeId", node_id);
    f("expectedRevision", expected_revision);
    f("rowIds", row_ids);
    f("referenceNodeIds", reference_node_ids);
    f("image", image);
    f("video", video);
    f("script", script);
    f("rowPrompts", row_prompts);
  }
};

// Trims just for the blank test; the handlers pass the ids on as they were received. The ids are
// tested before the domain, so a caller's mistake is reported as such even when no domain is
// bound.
Status NeedStoryboardTarget(const OpContext& ctx, std::string_view zadavu_id,
                            std::string_view node_id) {
  if (Trim(zadavu_id).empty() || Trim(node_id).empty()) {
    return zolvex::Fail(InvalidArg("invalid_params", "zadavuId 与 nodeId 必填"));
  }
  if (ctx.domain == nullptr) {
    return zolvex::Fail(MakeError(kInternal, "op_domain_unavailable", "操作域绑定不可用"));
  }
  return Ok();
}

std::vector<canvas::StoryboardRowDraft> RowDrafts(const std::vector<RowArgs>& rows) {
  std::vector<canvas::StoryboardRowDraft> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.d);
  return out;
}

boost::json::array RowIdentities(const std::vector<canvas::StoryboardRowIdentity>& rows) {
  boost::json::array a;
  for (const auto& r : rows)
    a.push_back(boost::json::object{{"id", r.id}, {"shotNumber", r.shot_number}});
  return a;
}

boost::json::array TextArray(const std::vector<std::string>& list) {
  boost::json::array a;
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

// The reason here is "invalid_parameter", for a fault inside a draft; a bad target or request
// shape gets "invalid_params" instead.
zolvex::Error DraftRefusal(std::string message) {
  return InvalidArg("invalid_parameter", std::move(message));
}

// The draft of one kind checked and resolved; the title template taken
// out of it into `title`.
Result<boost::json::object> PrepareDraft(OpContext& ctx, std::string_view kind, DraftPatch draft,
                                         std::string& title) {
  // `draft` is a copy, so taking the title out below leaves the caller's arguments whole. A model
  // that is absent, not a string or blank is refused alike.
  auto model = draft.find("model");
  if (model == draft.end() || !model->second.is_string() ||
      Trim(std::string_view(model->second.get_string())).empty()) {
    return zolvex::Fail(DraftRefusal("请选择明确的生成模型"));
  }
  // The test is on the key, so any value under it is refused. Prompt and duration belong to the
  // storyboard row, and the image count is fixed at one per shot.
  if (draft.contains("prompt")) return zolvex::Fail(DraftRefusal("分镜提示词请填写在对应分镜行"));
  if (draft.contains("seconds")) return zolvex::Fail(DraftRefusal("视频时长请修改对应分镜行"));
  if (draft.contains("count")) return zolvex::Fail(DraftRefusal("每个分镜创建一张首帧"));
  // Asks for an explicit choice about sound on videos. Since just the key is tested here, false
  // answers the question as well as true does.
  if (kind == "video" && !draft.contains("generateAudio")) {
    return zolvex::Fail(DraftRefusal("请根据作品需要明确选择是否生成声音"));
  }
  // A blank title passes and leaves `title` empty. Otherwise the template needs {n}, the place of
  // the shot number: "Shot {n}" passes and "Shot 1" is refused.
  if (auto t = draft.find("title"); t != draft.end()) {
    if (!t->second.is_string()) return zolvex::Fail(DraftRefusal("草稿标题必须是字符串"));
    title = Trim(std::string_view(t->second.get_string()));
    if (!title.empty() && title.find("{n}") == std::string::npos) {
      return zolvex::Fail(DraftRefusal("草稿标题模板必须包含 {n} 以代表镜号，例如「镜 {n} 首帧」"));
    }
    // Counts characters and not bytes: 40 Chinese characters pass although they take 120 bytes in
    // UTF-8, and 41 are refused.
    if (RuneCount(title) > kTitleLimit)
      return zolvex::Fail(DraftRefusal("草稿标题模板最多 40 个字"));
    // The title travels beside the draft in `title`, so it has to be gone before the draft is
    // resolved as generation parameters.
    draft.erase(t);
  }
  return ResolveGenerationDraft(ctx, kind, draft, {});
}

}  // namespace

// A wrong JSON type on the way down counts like a missing member. A "rows" array of three elements
// gives 3 whatever the elements are, and "rows" holding a string gives 0.
int64_t DocStoryboardRows(const boost::json::object& doc, std::string_view node_id) {
  const boost::json::object* node = FindCanvasNodeObject(doc, node_id);
  const boost::json::value* meta = node != nullptr ? JsonFind(*node, "metadata") : nullptr;
  if (meta == nullptr || !meta->is_object()) return 0;
  const boost::json::value* table = JsonFind(meta->get_object(), "storyboard");
  if (table == nullptr || !table->is_object()) return 0;
  const boost::json::value* rows = JsonFind(table->get_object(), "rows");
  return rows != nullptr && rows->is_array() ? static_cast<int64_t>(rows->get_array().size()) : 0;
}

Result<boost::json::value> OpStoryboardRowsAppend(OpContext& ctx, std::string_view params) {
  RowsAppendArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  ZX_RETURN_IF_ERROR(NeedStoryboardTarget(ctx, args.zadavu_id, args.node_id));
  auto created = ctx.domain->AppendUserZadavuStoryboardRows(
      ctx.user_id, args.zadavu_id, args.node_id, RowDrafts(args.items), args.expected_revision);
  if (!created) return zolvex::Fail(MapDomainError(created.error()));
  // The callback captures `args` and `created` by reference, so it must run before this handler
  // returns. `rowCount` is counted in the document it receives, not added up from the created
  // rows.
  return ZadavuWriteResult(ctx, args.zadavu_id, [&](const boost::json::object& doc) {
    return boost::json::object{{"zadavuId", args.zadavu_id},
                               {"nodeId", args.node_id},
                               {"created", RowIdentities(*created)},
                               {"rowCount", DocStoryboardRows(doc, args.node_id)}};
  });
}

Result<boost::json::value> OpStoryboardRowUpdate(OpContext& ctx, std::string_view params) {
  RowUpdateArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  ZX_RETURN_IF_ERROR(NeedStoryboardTarget(ctx, args.zadavu_id, args.node_id));
  std::vector<canvas::StoryboardRowPatch> patches;
  patches.reserve(args.items.size());
  for (const auto& p : args.items) patches.push_back(p.p);
  auto update = ctx.domain->UpdateUserZadavuStoryboardRows(
      ctx.user_id, args.zadavu_id, args.node_id, patches, args.expected_revision);
  if (!update) return zolvex::Fail(MapDomainError(update.error()));
  return ZadavuWriteResult(ctx, args.zadavu_id, [&](const boost::json::object& doc) {
    boost::json::object out{{"zadavuId", args.zadavu_id},
                            {"nodeId", args.node_id},
                            {"updated", RowIdentities(update->updated)},
                            {"rowCount", DocStoryboardRows(doc, args.node_id)},
                            {"createdEdgeIds", TextArray(update->created_edge_ids)},
                            {"deletedEdgeIds", TextArray(update->deleted_edge_ids)},
                            {"syncedNodeIds", TextArray(update->synced_node_ids)},
                            {"skippedNodeIds", TextArray(update->skipped_node_ids)}};
    // Present only when there is something to report, unlike the edge and node id lists above,
    // which are written even when empty.
    if (!update->also_changed.empty()) {
      out["alsoChanged"] = boost::json::value_from(update->also_changed);
    }
    return out;
  });
}

Result<boost::json::value> OpStoryboardRowRemove(OpContext& ctx, std::string_view params) {
  RowRemoveArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  ZX_RETURN_IF_ERROR(NeedStoryboardTarget(ctx, args.zadavu_id, args.node_id));
  // This read has to come before the removal: the removal result gives only the remaining row
  // count, so the edges that went with the rows can be told only from the earlier canvas.
  auto text = ctx.domain->UserZadavuProject(ctx.user_id, args.zadavu_id);
  if (!text) return zolvex::Fail(MapDomainError(text.error()));
  auto before = ParseJsonObject(*text);
  if (!before) return zolvex::Fail(AsError(before.error()));
  auto left = ctx.domain->RemoveUserZadavuStoryboardRows(ctx.user_id, args.zadavu_id, args.node_id,
                                                         args.items, args.expected_revision);
  if (!left) return zolvex::Fail(MapDomainError(left.error()));
  return ZadavuWriteResult(ctx, args.zadavu_id, [&](const boost::json::object& after) {
    // Collects the connection ids that survive the removal. Without a "connections" array the set
    // stays empty, and the edges of the earlier canvas then count as gone.
    std::set<std::string, std::less<>> kept;
    if (const auto* list = JsonFind(after, "connections"); list && list->is_array()) {
      for (const auto& c : list->get_array()) {
        if (!c.is_object()) continue;
        if (auto id = JsonString(c.get_object(), "id")) kept.insert(*id);
      }
    }
    // Works on the earlier copy, which is not written back. With e1, e2 and e3 before and e1 and
    // e3 after, the predicate holds for e2 alone; an edge without a string id matches too.
    const std::vector<std::string> gone =
        RemoveZadavuEdges(*before, [&](const boost::json::object& c) {
          auto id = JsonString(c, "id");
          return !id || !kept.contains(*id);
        });
    // `removed` is the length of the requested id list, while `rowCount` is the count the domain
    // returned.
    return boost::json::object{{"zadavuId", args.zadavu_id},
                               {"nodeId", args.node_id},
                               {"removed", static_cast<int64_t>(args.items.size())},
                               {"rowCount", *left},
                               {"deletedEdgeIds", TextArray(gone)}};
  });
}

Result<boost::json::value> OpStoryboardPrepare(OpContext& ctx, std::string_view params) {
  StoryboardPrepareArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  // A node id is needed only without `script`, since a new script has no node yet. That is also
  // why this handler does not use NeedStoryboardTarget and tests the domain itself.
  if (Trim(args.zadavu_id).empty() || args.expected_revision < 1 ||
      (!args.script && Trim(args.node_id).empty())) {
    return zolvex::Fail(InvalidArg("invalid_params", "需要画布、分镜节点和当前版本"));
  }
  // A new script excludes a node id and row ids, and needs a non-blank title and 1 to 8 rows. A
  // node id of spaces is refused here too, because it is not trimmed first.
  if (args.script &&
      (!args.node_id.empty() || !args.row_ids.empty() || Trim(args.script->title).empty() ||
       args.script->rows.empty() || args.script->rows.size() > kPrepareRowLimit)) {
    return zolvex::Fail(
        InvalidArg("invalid_params", "新分镜需要名称和1至8行正文，不能同时指定已有分镜"));
  }
  if (ctx.domain == nullptr) {
    return zolvex::Fail(MakeError(kInternal, "op_domain_unavailable", "操作域绑定不可用"));
  }
  canvas::StoryboardPreparation prep;
  if (args.script)
    prep.script = canvas::StoryboardDraft{args.script->title, RowDrafts(args.script->rows)};
  prep.row_ids = args.row_ids;
  prep.reference_node_ids = args.reference_node_ids;
  if (args.row_prompts.size() > kPrepareRowLimit) {
    return zolvex::Fail(InvalidArg("invalid_params", "分镜提示词最多写入 8 个分镜"));
  }
  for (const RowPromptArgs& p : args.row_prompts) prep.row_prompts.push_back(p.p);
  // PrepareDraft returns the resolved draft and fills the title template by reference. Both kinds
  // are settled before the domain is asked to write, so a bad video draft also stops a good image
  // draft.
  if (args.image) {
    ZX_ASSIGN_OR_RETURN(prep.image, PrepareDraft(ctx, "image", *args.image, prep.image_title));
  }
  if (args.video) {
    ZX_ASSIGN_OR_RETURN(prep.video, PrepareDraft(ctx, "video", *args.video, prep.video_title));
  }
  auto prepared = ctx.domain->PrepareUserZadavuStoryboard(ctx.user_id, args.zadavu_id, args.node_id,
                                                          prep, args.expected_revision);
  if (!prepared) return zolvex::Fail(MapDomainError(prepared.error()));
  // The result names a script node when it has one to report; otherwise the answer repeats the
  // node id the caller gave.
  const std::string node_id =
      prepared->script_node_id.empty() ? args.node_id : prepared->script_node_id;
  // Goes through the preparation's own JSON form, so the lists copied below keep the shape defined
  // there.
  auto shown = ParseJsonObject(canvas::StoryboardPreparationResultJson(*prepared));
  if (!shown) return zolvex::Fail(AsError(shown.error()));
  return ZadavuWriteResult(ctx, args.zadavu_id, [&](const boost::json::object&) {
    boost::json::object out{{"zadavuId", args.zadavu_id}, {"nodeId", node_id}};
    // A key missing from the result becomes an empty array, so a caller can loop over these three
    // without testing for them.
    for (const char* key : {"created", "createdEdgeIds", "shots"}) {
      const boost::json::value* v = JsonFind(*shown, key);
      out[key] = v != nullptr ? *v : boost::json::value(boost::json::array());
    }
    return out;
  });
}

}  // namespace zolvex::ops
