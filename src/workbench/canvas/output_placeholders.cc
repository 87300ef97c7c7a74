/*
 * Places the outputs of one image task on a canvas in two layers: an edit of a parsed JSON
 * document, and a service method that wraps it in load, reconcile and a revision-checked save. The
 * edit checks that the root carries the task's id, walks the outputs once to fill the root or a
 * node cloned from it, then rewrites the root's list of output ids. The next call reads that list
 * to skip outputs already placed. The edit reports whether anything changed, and the service saves
 * only then.
 */
#include "workbench/canvas/output_placeholders.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "workbench/canvas/errors.h"
#include "workbench/canvas/graph_edits.h"
#include "workbench/canvas/revision_retry.h"
#include "workbench/canvas/service.h"

namespace zolvex::canvas {

namespace json = boost::json;

namespace {

constexpr double kPlaceholderDefaultWidth = 340;
constexpr double kPlaceholderDefaultHeight = 240;
constexpr double kPlaceholderGap = 80;
constexpr double kPlaceholderClearance = 20;
constexpr int kPlaceholderMaxMoves = 1000;
constexpr int kPlaceholderMaxIndex = 99;

// A value of another JSON type counts as missing, so a width stored as the string "300" gives the
// fallback.
double NumberOr(const json::object& o, std::string_view key, double fallback) {
  const json::value* v = o.if_contains(key);
  return v && v->is_number() ? v->to_number<double>() : fallback;
}

struct Box {
  double x, y, w, h;
};

// A node without a position sits at 0, 0 and one without a size counts as 340 by 240, so
// incomplete nodes still take up room in the overlap test.
Box NodeBox(const json::object& node) {
  Box b{0, 0, 0, 0};
  if (const json::value* p = node.if_contains("position"); p && p->is_object()) {
    b.x = NumberOr(p->as_object(), "x", 0);
    b.y = NumberOr(p->as_object(), "y", 0);
  }
  b.w = NumberOr(node, "width", kPlaceholderDefaultWidth);
  b.h = NumberOr(node, "height", kPlaceholderDefaultHeight);
  return b;
}

// A whole number keeps its integer form, so an integral position is not
// written back as 480.0.
json::value PlaceholderCoordinate(double d) {
  // The magnitude test comes first because casting a double beyond the int64_t range is undefined.
  // NaN fails it too and is returned as it is.
  if (std::abs(d) < 9e15 && d == static_cast<double>(static_cast<int64_t>(d)))
    return static_cast<int64_t>(d);
  return d;
}

}  // namespace

bool SeedreamPositionOccupied(const json::array& nodes, double x, double y, double width,
                              double height) {
  const double c = kPlaceholderClearance;
  for (const json::value& v : nodes) {
    if (!v.is_object()) continue;
    Box b = NodeBox(v.as_object());
    // The comparisons are strict, so a gap of exactly the clearance is free: beside a node at x
    // 100 of width 100, x 220 passes and 219.5 does not.
    if (x < b.x + b.w + c && b.x < x + width + c && y < b.y + b.h + c && b.y < y + height + c)
      return true;
  }
  return false;
}

bool PrepareSeedreamOutputsInDoc(json::object& doc, std::string_view root_node_id,
                                 std::string_view task_id,
                                 const std::vector<TaskOutputBind>& outputs,
                                 const OutputLayers& layers) {
  json::value* nodes_value = doc.if_contains("nodes");
  if (!nodes_value || !nodes_value->is_array()) return false;
  json::array& nodes = nodes_value->as_array();
  json::object* root = FindCanvasNode(nodes, root_node_id);
  if (!root) return false;
  json::object root_meta = NodeMetadata(*root);
  {
    const json::value* t = root_meta.if_contains("taskId");
    // The stored id is trimmed first, so " t1 " matches "t1". A root that carries another task's
    // id is left untouched.
    if (!t || !t->is_string() || Trim(t->as_string()) != task_id) return false;
  }
  const std::vector<std::string> previous = [&] {
    std::vector<std::string> ids;
    if (const json::value* l = root_meta.if_contains("generationOutputNodeIds");
        l && l->is_array()) {
      for (const json::value& e : l->as_array())
        if (e.is_string()) ids.emplace_back(e.as_string());
    }
    return ids;
  }();
  std::set<std::string> done(previous.begin(), previous.end());

  // Cloned before the loop fills the root, so further nodes do not inherit the metadata of output
  // 0. The clone and the box are values and stay good when appending moves the array.
  const json::object tmpl = CloneNode(*root);
  const Box rb = NodeBox(*root);
  std::string root_title;
  if (const json::value* t = root->if_contains("title"); t && t->is_string())
    root_title = Trim(t->as_string());
  const std::string root_id(root_node_id);

  bool changed = false;
  for (const TaskOutputBind& out : outputs) {
    if (out.node_id.empty() || out.task_id != task_id || out.output_index < 0 ||
        out.output_index > kPlaceholderMaxIndex || done.contains(out.node_id))
      continue;
    json::object* target = nullptr;
    if (out.output_index != 0) {
      // A node that already has this id but is not in the root's list is neither filled nor
      // listed.
      if (FindCanvasNode(nodes, out.node_id)) continue;
      json::object node = tmpl;
      node["id"] = out.node_id;
      const double x = rb.x + rb.w + kPlaceholderGap;
      // Output 1 shares the root's y and later ones start a row lower each: with root y 50 and
      // height 200, output 2 starts at 50 + 280 = 330.
      double y = rb.y + (out.output_index - 1) * (rb.h + kPlaceholderGap);
      // Nodes appended in earlier passes are in the array too and count as obstacles. After the
      // last allowed move the y reached is taken without another test.
      for (int moves = 0;
           moves < kPlaceholderMaxMoves && SeedreamPositionOccupied(nodes, x, y, rb.w, rb.h);
           ++moves)
        y += rb.h + kPlaceholderGap;
      node["position"] =
          json::object{{"x", PlaceholderCoordinate(x)}, {"y", PlaceholderCoordinate(y)}};
      node["title"] = fmt::format("{} · {}", root_title, out.output_index + 1);
      json::object meta = NodeMetadata(tmpl);
      // These entries describe the root's own media and links. They must go before the bind is
      // applied below, which would otherwise add its effect key to the root's earlier ones.
      for (std::string_view k :
           {"generationEffectKeys", "generationOutputNodeIds", "batchRootId", "batchChildIds",
            "primaryImageId", "assetId", "content", "storageKey"})
        meta.erase(k);
      meta["isBatchRoot"] = false;
      node["metadata"] = std::move(meta);
      // Appending may move the array's storage: find the root again after.
      nodes.emplace_back(std::move(node));
      target = &nodes.back().as_object();
    } else {
      target = FindCanvasNode(nodes, root_id);
    }
    json::object meta = NodeMetadata(*target);
    ApplyGenerationBindMetadata(meta, out);
    meta["taskOutputIndex"] = out.output_index;
    if (auto layer = layers.find(out.output_index); layer != layers.end()) {
      meta["imageLayer"] = layer->second;
      const json::value* name = layer->second.if_contains("name");
      if (name && name->is_string() && !Trim(name->as_string()).empty() && out.output_index > 0)
        (*target)["title"] = Trim(name->as_string());
    }
    (*target)["metadata"] = std::move(meta);
    done.insert(out.node_id);
    changed = true;
  }
  if (!changed) return false;

  // This call's outputs come first, in their given order, then earlier ids not yet named: an old
  // list of root, 2 and a call with 1, 2 give 1, 2, root.
  json::array list;
  std::set<std::string> listed;
  for (const TaskOutputBind& out : outputs) {
    if (done.contains(out.node_id) && listed.insert(out.node_id).second)
      list.emplace_back(out.node_id);
  }
  for (const std::string& id : previous) {
    if (listed.insert(id).second) list.emplace_back(id);
  }
  root = FindCanvasNode(nodes, root_id);
  // Read afresh, because root_meta dates from before the loop and lacks what binding output 0 may
  // have written.
  json::object meta = NodeMetadata(*root);
  meta["generationOutputNodeIds"] = std::move(list);
  (*root)["metadata"] = std::move(meta);
  return true;
}

// The whole load, edit and save runs inside the retry, so an attempt after a lost race places the
// outputs on the newly loaded document. When the edit changes nothing the answer is success
// without a save.
Status Service::PrepareSeedreamOutputs(std::string_view user_id, std::string_view zadavu_id,
                                       std::string_view root_node_id, std::string_view task_id,
                                       const std::vector<TaskOutputBind>& outputs,
                                       const OutputLayers& layers) const {
  Status answer = RetryCanvasRevisionConflicts([&]() -> Status {
    ZX_ASSIGN_OR_RETURN(json::object doc, LoadZadavuDoc(user_id, zadavu_id));
    if (!PrepareSeedreamOutputsInDoc(doc, root_node_id, task_id, outputs, layers)) return Ok();
    // The placed outputs may leave other references naming stale assets.
    ReconcileBoundZadavuDocMediaAssets(user_id, &doc, "");
    const int64_t revision = std::max<int64_t>(ZadavuRevisionValue(doc), 1);
    ZX_RETURN_IF_ERROR(SaveZadavuDocWithRevision(user_id, zadavu_id, doc, revision));
    return Ok();
  });
  // A revision conflict still standing after the retries becomes the stale-canvas refusal; other
  // errors pass through unchanged.
  if (!answer && IsZadavuRevisionConflict(answer.error())) return Fail(Conflict(kStaleMessage));
  return answer;
}

}  // namespace zolvex::canvas
