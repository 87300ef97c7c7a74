// The generation drafts of media nodes: zadavu.node.configure sets the
// prompt draft and generation parameters of one image, video or audio node,
// zadavu.nodes.configure those of up to twenty nodes in one canvas
// revision, and zadavu.nodes.get reads up to fifty nodes with secrets
// masked. No generation starts here; a later order reads the saved draft.
//
// Every value is checked before anything is written: the key must be a
// field the node's kind offers, the value must have the field's form and
// limit, a chosen model must exist and serve the kind, and the parameters
// must suit the model (the video resolution against the model's list, the
// image size against the Seedream family rules). Patch keys are visited in
// sorted order, so a patch with several bad keys always reports the same
// one. The draft resolution is shared with the storyboard preparation.
//
// Handlers keep no state and take no lock; safe from any thread.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/ops/registry.h"

namespace zolvex::ops {

// A patch as decoded: field name to raw value, in sorted key order.
using DraftPatch = std::map<std::string, boost::json::value>;

// The checked draft of a patch for a node of `kind` whose metadata texts
// are `current`: the texts as given, "count" as a number, "model" replaced
// by the resolved full model key.
Result<boost::json::object> ResolveGenerationDraft(
    OpContext& ctx, std::string_view kind, const DraftPatch& patch,
    const std::map<std::string, std::string>& current);
// The draft of the node `node_id` of the parsed document, checked against
// its kind and, without a model in the patch, against the node's model.
Result<boost::json::object> PrepareZadavuNodeConfigure(OpContext& ctx,
                                                       const boost::json::object& doc,
                                                       std::string_view node_id,
                                                       std::string_view kind,
                                                       const DraftPatch& patch);
// The value rule of a text field; ok for fields without one.
Status ValidateDraftValue(std::string_view name, std::string_view value);
// The combination of parameters for the model of a kind.
Status ValidateModelGenerationParameters(Domain* domain, std::string_view kind,
                                         std::string_view model_key,
                                         const std::map<std::string, std::string>& parameters);
// The video resolution against the model's list in the agent catalogue;
// passes when the catalogue or the list is not there.
Status ValidateVideoResolutionParameter(Domain* domain, std::string_view model_key,
                                        std::string_view resolution);

// Nodes of a parsed canvas kept as they stood before they were edited in
// place, and put back afterwards: a handler that edits a few nodes of the
// document it parsed gets that document again, the earlier one, without
// parsing its megabytes a second time.
class NodeOriginals {
 public:
  // Keeps the node `id` as it stands now: the first node with that id, the
  // one the canvas's node edits change. False when there is none.
  bool Keep(boost::json::object& doc, std::string_view id);
  // Puts every kept node back in its place, the last kept first; false
  // (and the document left as it may be) when a place is gone.
  bool Restore(boost::json::object& doc);

 private:
  std::vector<std::pair<size_t, boost::json::value>> kept_;
};

// A batch entry's error: its code, reason and details kept, its message
// prefixed "第 N 个节点（id）: ", and "index" and "nodeId" added.
zolvex::Error BatchNodeError(int index, std::string_view node_id, const zolvex::Error& err);

Result<boost::json::value> OpZadavuNodeConfigure(OpContext& ctx, std::string_view params);
Result<boost::json::value> OpZadavuNodesConfigure(OpContext& ctx, std::string_view params);
Result<boost::json::value> OpZadavuNodesGet(OpContext& ctx, std::string_view params);

}  // namespace zolvex::ops
