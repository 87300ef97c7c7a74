// `zadavu.timeline.update` and the timeline helpers the render and the
// delivery share with it. A canvas carries at most one timeline (its
// top-level "timeline" member). Every media clip of it must stand on a
// resource the canvas itself references, that is ready, and that an asset
// of the user's library holds; the resolved reference is written into the
// clip's direct media before the document is committed at the revision the
// caller read. All of it runs inside the registry's transaction.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/ops/registry.h"
#include "media/editing/timeline.h"
#include "store/model/task_records.h"
#include "tasks/task/specialized_creation.h"

namespace zolvex::ops {

// A timeline edit: the whole timeline or the nodes to refresh, and whether
// the raw parameters named either member (null counts as named).
struct TimelineEdit {
  std::string zadavu_id;
  std::optional<int64_t> expected_revision;
  std::optional<editing::Project> timeline;
  std::optional<std::vector<std::string>> refresh_node_ids;
  bool has_timeline = false;
  bool has_refresh = false;
  bool has_output = false;  // the submitted timeline object names "output"
};

// The edit of the raw parameters; the parameter decoder's refusals.
Result<TimelineEdit> DecodeTimelineEdit(std::string_view params);
// The edit of members already decoded from `params` (by a record that
// declares more members), with the presence flags read from `params`.
Result<TimelineEdit> TimelineEditFromParams(std::string_view params, std::string zadavu_id,
                                            std::optional<int64_t> expected_revision,
                                            const std::optional<boost::json::object>& timeline,
                                            std::optional<std::vector<std::string>> refresh);
// The canvas document, refused `revision_conflict` unless it stands at
// `expected_revision`.
Result<boost::json::object> ZadavuDocAtRevision(OpContext& ctx, std::string_view zadavu_id,
                                                int64_t expected_revision);
// Applies the edit to `doc` and commits it; the canvas revision after it
// (the document's own when there is nothing to write).
Result<int64_t> ApplyTimelineEdit(OpContext& ctx, boost::json::object& doc,
                                  std::string_view zadavu_id, const TimelineEdit& edit);
// Resolves and authorises the project's media clips against the canvas and
// the library, filling their direct media; the compiler's source facts.
Result<std::vector<editing::SourceMeta>> TimelineSources(OpContext& ctx,
                                                         const boost::json::object& doc,
                                                         editing::Project& project);
// Commits the whole document at `base_revision`; the new revision.
Result<int64_t> CommitTimelineDoc(OpContext& ctx, std::string_view zadavu_id, int64_t base_revision,
                                  const boost::json::object& doc);

Result<boost::json::value> OpZadavuTimelineUpdate(OpContext& ctx, std::string_view params);

// Optional domain capability: admission of a free local render of a
// timeline, inside the operation's transaction; the admitted task (or the
// earlier task of the same client operation id).
class TimelineRenderAdmission {
 public:
  virtual ~TimelineRenderAdmission() = default;
  virtual Result<model::Task> CreateZadavuTimelineRender(
      std::string_view user_id, const task::TimelineRenderCreateRequest& request) = 0;
};

// "zadavu-deliver:" and 32 hex digits from the trimmed operation id.
std::string ZadavuDeliveryTaskKey(std::string_view operation_id);
// The result node's title: the base (default "成片"), numbered " · N"
// when the canvas already has a node of that title.
std::string ZadavuDeliveryTitle(const boost::json::object& doc, std::string_view title);

// `zadavu.timeline.render` renders the saved timeline and writes nothing;
// `zadavu.timeline.deliver` saves an optional edit, adds the result video
// node and admits a render aimed at it, all in the one transaction
// (timeline_render_ops.cc).
Result<boost::json::value> OpZadavuTimelineRender(OpContext& ctx, std::string_view params);
Result<boost::json::value> OpZadavuTimelineDeliver(OpContext& ctx, std::string_view params);

}  // namespace zolvex::ops
