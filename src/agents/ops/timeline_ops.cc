/*
 * Replaces or refreshes the timeline stored inside a canvas document. An update is decoded,
 * checked to hold exactly one kind of edit, and applied to the document loaded at the revision the
 * caller expects. Both kinds of edit go through `TimelineSources`, which ties each media clip to
 * one resource and one library asset, and then through a trial compile. Only after both succeed is
 * the whole document committed at its base revision, so a refused edit changes at most the copy in
 * memory.
 */
#include "agents/ops/timeline_ops.h"

#include <boost/json/value_from.hpp>
#include <map>
#include <set>

#include "agents/ops/error.h"
#include "agents/ops/media_ops.h"
#include "agents/ops/params.h"
#include "agents/ops/zadavu_ops.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "store/locator/locators.h"

namespace zolvex::ops {

namespace timeline_internal {

// The parameters as the decoder fills them. An optional is empty for a null member as well as for
// an absent one, so whether a member was named has to be read from the raw JSON later.
struct TimelineEditArgs {
  std::string zadavu_id;
  std::optional<int64_t> expected_revision;
  std::optional<boost::json::object> timeline;
  std::optional<std::vector<std::string>> refresh_node_ids;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("expectedRevision", expected_revision);
    f("timeline", timeline);
    f("refreshNodeIds", refresh_node_ids);
  }
};

zolvex::Error Denied(std::string reason, std::string message) {
  return MakeError(kPermissionDenied, std::move(reason), std::move(message));
}
zolvex::Error Unready(std::string reason, std::string message) {
  return MakeError(kPreconditionFailed, std::move(reason), std::move(message));
}

// Being a set, it counts a resource the node names twice once. A node with `resourceId` "r-v" and
// `storageKey` "resource:r-v2" yields two ids, which `TimelineSources` treats as ambiguous.
std::set<std::string> NodeResourceIDs(const boost::json::value& node) {
  std::set<std::string> ids;
  CollectMediaResourceIDs(node, ids);
  return ids;
}

// The source kind of a MIME type, "" for none of the three.
std::string SourceKindOf(std::string_view mime) {
  // The slash has to follow the kind directly: "video/mp4" gives "video", while "video" alone or
  // "videos/x" gives "". The size test comes first so that the index stays in range.
  for (std::string_view kind : {"video", "audio", "image"}) {
    if (mime.size() > kind.size() && mime.starts_with(kind) && mime[kind.size()] == '/') {
      return std::string(kind);
    }
  }
  return "";
}

// What the canvas references: its nodes, its resources, and the asset that
// holds each resource.
struct CanvasIndex {
  // Points into the document that was indexed, so the index must not outlive that document or any
  // change to its nodes.
  std::map<std::string, const boost::json::value*> nodes;
  std::set<std::string> resources;
  std::map<std::string, std::string> asset_of;
};

CanvasIndex IndexCanvas(const boost::json::object& doc) {
  CanvasIndex idx;
  if (const auto* nodes = JsonFind(doc, "nodes"); nodes && nodes->is_array()) {
    for (const auto& n : nodes->get_array()) {
      if (!n.is_object()) continue;
      // When two nodes share an id the later one is kept here, though the resources of both are
      // still collected below.
      if (auto id = JsonString(n.get_object(), "id")) idx.nodes[*id] = &n;
      const std::set<std::string> ids = NodeResourceIDs(n);
      idx.resources.insert(ids.begin(), ids.end());
      const auto* meta = JsonFind(n.get_object(), "metadata");
      if (meta == nullptr || !meta->is_object()) continue;
      auto asset = JsonString(meta->get_object(), "assetId");
      if (!asset || asset->empty()) continue;
      // The node's asset is recorded for each of its resources, and a later node naming the same
      // resource replaces the entry.
      for (const auto& id : ids) idx.asset_of[id] = *asset;
    }
  }
  // References in the stored timeline count as the canvas's own. A clip without a node can thus be
  // submitted again as long as the saved timeline already uses its resource. A stored timeline
  // that cannot be read adds nothing and is no error here.
  if (const auto* stored = JsonFind(doc, "timeline"); stored != nullptr) {
    if (auto project = editing::ProjectFromJson(*stored)) {
      for (const auto& clip : project->clips) {
        auto rid = editing::MediaResourceID(clip);
        if (!rid) continue;
        idx.resources.insert(*rid);
        // This runs after the nodes, so an asset named by a clip overrides the one a node gave. An
        // empty asset id leaves the node's entry standing.
        if (!clip.direct->asset_id.empty()) idx.asset_of[*rid] = clip.direct->asset_id;
      }
    }
  }
  return idx;
}

// Adds a fact once per id: the first one listed is kept and later ones are dropped. An empty id is
// skipped, which covers clips that have no node.
void AddFact(std::vector<editing::SourceMeta>& facts, std::set<std::string>& listed,
             const std::string& id, const std::string& kind, int64_t duration_ms) {
  if (id.empty() || !listed.insert(id).second) return;
  editing::SourceMeta m;
  m.id = id;
  m.kind = kind;
  m.duration_ms = duration_ms;
  facts.push_back(std::move(m));
}

// Compiles only to validate; the plan is thrown away and the compiler's error text becomes the
// message of the refusal.
Status CompileChecked(const editing::Project& project,
                      const std::vector<editing::SourceMeta>& sources) {
  auto plan = editing::Compile(project, editing::Options{}, sources);
  if (!plan) return zolvex::Fail(InvalidArg("invalid_timeline", plan.error().Text()));
  return Ok();
}

zolvex::Error InvalidTimeline(std::string message) {
  return InvalidArg("invalid_timeline", std::move(message));
}

// Clears and resolves afresh the media of the listed nodes' clips, writing
// only their direct media back into the stored timeline.
Status RefreshTimelineSources(OpContext& ctx, boost::json::object& doc,
                              const std::vector<std::string>& node_ids) {
  if (node_ids.empty() || node_ids.size() > 50) {
    return zolvex::Fail(InvalidArg("invalid_params", "refreshNodeIds 需要1至50个不同节点"));
  }
  std::set<std::string> listed;
  for (const auto& id : node_ids) {
    // Trimming serves only the blank test. The id is kept as sent and has to equal a clip's node
    // id exactly to match.
    if (Trim(id).empty() || !listed.insert(id).second) {
      return zolvex::Fail(InvalidArg("invalid_params", "refreshNodeIds 不能包含空节点或重复节点"));
    }
  }
  boost::json::value* stored = doc.if_contains("timeline");
  if (stored == nullptr || !stored->is_object()) {
    return zolvex::Fail(InvalidTimeline("当前画布没有可更新的时间线"));
  }
  boost::json::value* stored_clips = stored->get_object().if_contains("clips");
  if (stored_clips == nullptr || !stored_clips->is_array()) {
    return zolvex::Fail(InvalidTimeline("当前时间线缺少片段"));
  }
  // The typed project is used for resolving and compiling, while the stored JSON stays the target
  // of the write, so members the typed form does not carry are kept.
  auto project = editing::ProjectFromJson(*stored);
  if (!project) return zolvex::Fail(InvalidTimeline("当前时间线无法读取"));
  std::set<std::string> used;
  // Tests only kind and node id, which `TimelineSources` leaves alone, so the same clips are
  // picked before and after resolving.
  auto refreshed = [&](const editing::Clip& c) {
    return c.kind != "subtitle" && listed.contains(c.node_id);
  };
  for (auto& clip : project->clips) {
    if (!refreshed(clip)) continue;
    // Without direct media the resolver falls back to the node's single resource. If the old
    // reference stayed, a clip still holding "r-v2" on a node that now has "r-v" would be refused
    // as a mismatch.
    clip.direct.reset();
    used.insert(clip.node_id);
  }
  // `used` can only hold listed ids, so equal sizes prove that each listed node has at least one
  // media clip.
  if (used.size() != listed.size()) {
    return zolvex::Fail(
        InvalidArg("timeline_node_not_used", "指定节点没有对应的媒体片段，未修改时间线"));
  }
  // The whole project is resolved, so an unlisted clip that no longer passes the checks also stops
  // the refresh.
  ZX_ASSIGN_OR_RETURN(auto sources, TimelineSources(ctx, doc, *project));
  ZX_RETURN_IF_ERROR(CompileChecked(*project, sources));
  // The document may have been indexed above; look the clips up again.
  auto& clips = doc["timeline"].get_object()["clips"].get_array();
  // Typed and stored clips are paired by position, so neither list may be reordered or filtered
  // between the parse and this loop.
  for (size_t i = 0; i < project->clips.size() && i < clips.size(); ++i) {
    const editing::Clip& clip = project->clips[i];
    if (!refreshed(clip)) continue;
    if (!clips[i].is_object()) return zolvex::Fail(InvalidTimeline("时间线片段无法读取"));
    // Only this one member is taken from the serialized clip, which leaves the clip's other stored
    // members as they were.
    clips[i].get_object()["directMedia"] =
        boost::json::value_from(clip).get_object().at("directMedia");
  }
  return Ok();
}

}  // namespace timeline_internal

Result<TimelineEdit> TimelineEditFromParams(std::string_view params, std::string zadavu_id,
                                            std::optional<int64_t> expected_revision,
                                            const std::optional<boost::json::object>& timeline,
                                            std::optional<std::vector<std::string>> refresh) {
  TimelineEdit edit;
  edit.zadavu_id = std::move(zadavu_id);
  edit.expected_revision = expected_revision;
  edit.refresh_node_ids = std::move(refresh);
  // The flags come from the raw text because the decoded values cannot tell null from absent. They
  // stay false if the text is not a JSON object.
  if (auto raw = ParseJsonObject(params)) {
    edit.has_timeline = raw->contains("timeline");
    edit.has_refresh = raw->contains("refreshNodeIds");
  }
  if (timeline) {
    // True for `"output": null` too. `ApplyTimelineEdit` uses this to tell a caller who clears the
    // output from one who did not mention it.
    edit.has_output = timeline->contains("output");
    auto project = editing::ProjectFromJson(*timeline);
    if (!project) {
      return zolvex::Fail(InvalidArg("invalid_params", "参数类型不正确: 字段 timeline"));
    }
    edit.timeline = std::move(*project);
  }
  return edit;
}

Result<TimelineEdit> DecodeTimelineEdit(std::string_view params) {
  using namespace timeline_internal;
  TimelineEditArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  return TimelineEditFromParams(params, std::move(args.zadavu_id), args.expected_revision,
                                args.timeline, std::move(args.refresh_node_ids));
}

Result<boost::json::object> ZadavuDocAtRevision(OpContext& ctx, std::string_view zadavu_id,
                                                int64_t expected_revision) {
  // The functions that run after this one use `ctx.domain` without testing it again, so an update
  // has to load its document here first.
  if (ctx.domain == nullptr) {
    return zolvex::Fail(MakeError(kInternal, "op_domain_unavailable", "操作域绑定不可用"));
  }
  auto text = ctx.domain->UserZadavuProject(ctx.user_id, zadavu_id);
  if (!text) return zolvex::Fail(MapDomainError(text.error()));
  auto doc = ParseJsonObject(*text);
  if (!doc) return zolvex::Fail(AsError(doc.error()));
  const int64_t current = ZadavuRevision(*doc);
  // Any difference is refused, whether the caller is behind or ahead. With the canvas at 7 and 6
  // expected, the error carries 7 so the caller knows what to read again.
  if (current != expected_revision) {
    return zolvex::Fail(MakeError(kConflict, "revision_conflict", "画布已经变化，请重新读取",
                                  boost::json::object{{"currentRevision", current}}));
  }
  return std::move(*doc);
}

// Works clip by clip: settle on one resource, check that the canvas references it, that the user
// owns it ready, that its asset really contains it, and that its type suits the clip. `project` is
// changed along the way, so after a failure the earlier clips are already rewritten and the
// project should be discarded.
Result<std::vector<editing::SourceMeta>> TimelineSources(OpContext& ctx,
                                                         const boost::json::object& doc,
                                                         editing::Project& project) {
  using namespace timeline_internal;
  const CanvasIndex idx = IndexCanvas(doc);
  std::vector<editing::SourceMeta> facts;
  std::set<std::string> listed;
  for (editing::Clip& clip : project.clips) {
    if (clip.kind == "subtitle") continue;
    std::optional<std::string> rid = editing::MediaResourceID(clip);
    // Direct media that names no resource, such as a web address, is refused outright and does not
    // fall back to the clip's node.
    if (clip.direct && !rid) {
      return zolvex::Fail(Denied("timeline_source_not_authorized", "时间线只接受已关联的资源引用"));
    }
    if (!clip.node_id.empty()) {
      auto node = idx.nodes.find(clip.node_id);
      if (node == idx.nodes.end()) {
        return zolvex::Fail(Denied("node_not_in_zadavu", "时间线节点不属于当前画布"));
      }
      const std::set<std::string> own = NodeResourceIDs(*node->second);
      if (!rid) {
        // Without an explicit reference the node must leave no choice: none or several resources
        // are both refused.
        if (own.size() != 1) {
          return zolvex::Fail(
              InvalidArg("timeline_resource_required", "时间线节点须明确关联一个资源"));
        }
        rid = *own.begin();
      } else if (!own.contains(*rid)) {
        return zolvex::Fail(Denied("timeline_source_not_authorized", "节点与时间线资源不一致"));
      }
    }
    if (!rid) {
      return zolvex::Fail(InvalidArg("timeline_resource_required", "时间线片段需要节点或资源引用"));
    }
    const std::string r = *rid;
    // A clip with a node passes here already, since the index holds the resources of every node
    // object. The test matters for clips that bring only a direct reference.
    if (!idx.resources.contains(r)) {
      return zolvex::Fail(
          Denied("timeline_source_not_authorized", "不能在时间线中加入未关联的资源"));
    }
    auto res = ctx.domain->OwnedReadyResource(ctx.user_id, r);
    if (!res) return zolvex::Fail(MapDomainError(res.error()));
    auto asset_id = idx.asset_of.find(r);
    if (asset_id == idx.asset_of.end()) {
      return zolvex::Fail(Unready("timeline_asset_not_linked", "素材尚未关联素材库，请先同步"));
    }
    auto asset = ctx.domain->OwnedAsset(ctx.user_id, asset_id->second);
    if (!asset) return zolvex::Fail(MapDomainError(asset.error()));
    // The asset id came from the canvas, which is only a claim. The asset's own payload has to
    // mention the resource as well.
    auto referenced = locator::DocumentReferencedIDs(asset->payload_json, locator::IDSet{r});
    if (!referenced || !referenced->contains(r)) {
      return zolvex::Fail(Denied("timeline_asset_not_linked", "素材与资源引用不一致"));
    }
    const std::string kind = SourceKindOf(res->mime_type);
    // Kinds must be equal, except that an audio clip may take its sound from a video. The reverse,
    // a video clip on an audio source, is refused.
    if (kind.empty() || (clip.kind != kind && !(clip.kind == "audio" && kind == "video"))) {
      return zolvex::Fail(InvalidArg("timeline_source_kind", "时间线片段与素材类型不匹配"));
    }
    // The reference is rebuilt from what was just checked, replacing whatever the caller sent.
    // `kind` is that of the source, so an audio clip cut from a video stores "video".
    clip.direct = editing::DirectMedia{r, asset_id->second, kind, "resource:" + r};
    // Each source is listed under node id, resource id and storage key. Two clips of one node with
    // one resource still give three facts, because `listed` spans all clips.
    for (const std::string& id : {clip.node_id, r, "resource:" + r}) {
      AddFact(facts, listed, id, kind, res->duration_ms);
    }
  }
  return facts;
}

Result<int64_t> CommitTimelineDoc(OpContext& ctx, std::string_view zadavu_id, int64_t base_revision,
                                  const boost::json::object& doc) {
  auto committed =
      ctx.domain->CommitUserZadavuDocument(ctx.user_id, zadavu_id, base_revision, WriteJson(doc));
  if (!committed) return zolvex::Fail(MapDomainError(committed.error()));
  return committed->revision;
}

Result<int64_t> ApplyTimelineEdit(OpContext& ctx, boost::json::object& doc,
                                  std::string_view zadavu_id, const TimelineEdit& edit) {
  using namespace timeline_internal;
  // Read before the edit so that the commit is made against the revision the document was loaded
  // at.
  const int64_t base = ZadavuRevision(doc);
  if (edit.refresh_node_ids) {
    ZX_RETURN_IF_ERROR(RefreshTimelineSources(ctx, doc, *edit.refresh_node_ids));
    return CommitTimelineDoc(ctx, zadavu_id, base, doc);
  }
  // With neither edit present nothing is committed, and the answer is the current revision.
  if (!edit.timeline) return base;
  // A copy, because the edit is const and resolving writes into the clips.
  editing::Project project = *edit.timeline;
  // The stored output is carried over only if the submitted timeline left the member out and the
  // old options still normalize. An explicit null therefore ends with no output.
  if (!project.output && !edit.has_output) {
    if (const auto* stored = JsonFind(doc, "timeline")) {
      auto old = editing::ProjectFromJson(*stored);
      if (old && old->output && editing::NormalizeOptions(*old->output)) {
        project.output = old->output;
      }
    }
  }
  // Has to come before the stored timeline is replaced: clips without a node are authorised by the
  // references in the old one.
  ZX_ASSIGN_OR_RETURN(auto sources, TimelineSources(ctx, doc, project));
  ZX_RETURN_IF_ERROR(CompileChecked(project, sources));
  doc["timeline"] = boost::json::value_from(project);
  return CommitTimelineDoc(ctx, zadavu_id, base, doc);
}

Result<boost::json::value> OpZadavuTimelineUpdate(OpContext& ctx, std::string_view params) {
  ZX_ASSIGN_OR_RETURN(TimelineEdit edit, DecodeTimelineEdit(params));
  const std::string id = Trim(edit.zadavu_id);
  // On booleans `!=` means exactly one. Both tests are needed: a lone `"timeline": null` is named
  // but not given, and a timeline sent with `"refreshNodeIds": null` gives one value but names two
  // members.
  const bool one_named = edit.has_timeline != edit.has_refresh;
  const bool one_given = edit.timeline.has_value() != edit.refresh_node_ids.has_value();
  if (id.empty() || !edit.expected_revision || *edit.expected_revision < 0 || !one_named ||
      !one_given) {
    return zolvex::Fail(InvalidArg(
        "invalid_params", "需要 zadavuId、expectedRevision，且 timeline 与 refreshNodeIds 二选一"));
  }
  ZX_ASSIGN_OR_RETURN(boost::json::object doc,
                      ZadavuDocAtRevision(ctx, edit.zadavu_id, *edit.expected_revision));
  ZX_ASSIGN_OR_RETURN(int64_t revision, ApplyTimelineEdit(ctx, doc, edit.zadavu_id, edit));
  return boost::json::object{
      {"zadavuId", edit.zadavu_id}, {"revision", revision}, {"timelineUpdated", true}};
}

}  // namespace zolvex::ops
