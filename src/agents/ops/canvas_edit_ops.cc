/*
 * Runs the three canvas edits through one routine that checks the parameters, loads the project
 * text, edits the parsed document and commits it once. The operation's id, bound into the handler
 * when it is made, picks the branch. Every refusal returns before the commit, so a failed edit
 * writes nothing. Edge removal is shared: deleting an edge matches on its id, deleting a node
 * matches on either end.
 */
#include "agents/ops/canvas_edit_ops.h"

#include <cmath>
#include <optional>

#include "agents/ops/error.h"
#include "agents/ops/params.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"

namespace zolvex::ops {

namespace {

// Both are optional so that a missing coordinate can be told from 0, which is a valid position.
struct MovePositionArgs {
  std::optional<double> x;
  std::optional<double> y;
  template <class F>
  void Fields(F& f) {
    f("x", x);
    f("y", y);
  }
};

// One record for the three edits: each accepts exactly these keys.
struct CanvasEditArgs {
  std::string zadavu_id;
  std::string node_id;
  std::string edge_id;
  // Optional because revision 0 is accepted while an absent revision is refused.
  std::optional<int64_t> expected_revision;
  std::optional<MovePositionArgs> position;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("nodeId", node_id);
    f("edgeId", edge_id);
    f("expectedRevision", expected_revision);
    f("position", position);
  }
};

// The bound is inclusive and holds for both signs: 10000000 and -10000000 pass, 10000001 does not.
constexpr double kMaxCoordinate = 1e7;

// The presence test comes first because the other two dereference v.
bool ValidCoordinate(const std::optional<double>& v) {
  return v && std::isfinite(*v) && std::fabs(*v) <= kMaxCoordinate;
}

// An entry that is no object, or whose id is not text, never matches, so an edit carries it over
// unchanged.
bool IsEditedNode(const boost::json::value& entry, std::string_view id) {
  if (!entry.is_object()) return false;
  const boost::json::value* v = JsonFind(entry.get_object(), "id");
  return v != nullptr && v->is_string() && v->get_string() == id;
}

bool EdgeTextEquals(const boost::json::object& o, std::string_view key, std::string_view want) {
  const boost::json::value* v = JsonFind(o, key);
  return v != nullptr && v->is_string() && v->get_string() == want;
}

boost::json::array EdgeIdArray(const std::vector<std::string>& ids) {
  boost::json::array a;
  for (const auto& id : ids) a.emplace_back(id);
  return a;
}

// Parameters are checked before the domain is touched, so a bad call gets its own error even when
// no domain is bound.
Result<boost::json::value> EditZadavu(OpContext& ctx, std::string_view op,
                                      std::string_view params) {
  CanvasEditArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  // Trim only detects blank ids here; the id is later used as sent, outer spaces included.
  if (Trim(args.zadavu_id).empty() || !args.expected_revision || *args.expected_revision < 0) {
    return zolvex::Fail(InvalidArg("invalid_params", "zadavuId 和有效 expectedRevision 必填"));
  }
  // Any op that is neither of these two names takes the node deletion path.
  const bool edge_op = op == "zadavu.edge.delete";
  const bool move = op == "zadavu.node.move";
  if (edge_op && Trim(args.edge_id).empty()) {
    return zolvex::Fail(InvalidArg("invalid_params", "edgeId 必填"));
  }
  if (!edge_op && Trim(args.node_id).empty()) {
    return zolvex::Fail(InvalidArg("invalid_params", "nodeId 必填"));
  }
  if (move && (!args.position || !ValidCoordinate(args.position->x) ||
               !ValidCoordinate(args.position->y))) {
    return zolvex::Fail(InvalidArg("invalid_position", "position.x 和 position.y 必须是有效坐标"));
  }
  if (ctx.domain == nullptr) {
    return zolvex::Fail(MakeError(kInternal, "op_domain_unavailable", "操作域绑定不可用"));
  }
  auto text = ctx.domain->UserZadavuProject(ctx.user_id, args.zadavu_id);
  if (!text) return zolvex::Fail(MapDomainError(text.error()));
  auto parsed = ParseJsonObject(*text);
  if (!parsed) return zolvex::Fail(AsError(parsed.error()));
  boost::json::object& doc = *parsed;

  boost::json::object out;
  out["zadavuId"] = args.zadavu_id;
  if (edge_op) {
    const std::vector<std::string> removed = RemoveZadavuEdges(
        doc, [&](const boost::json::object& c) { return EdgeTextEquals(c, "id", args.edge_id); });
    // Nothing matched, so return before the commit and leave the revision alone.
    if (removed.empty()) {
      return zolvex::Fail(MakeError(kNotFound, "edge_not_found", "连接不属于这个画布"));
    }
    out["deletedEdgeIds"] = EdgeIdArray(removed);
  } else {
    boost::json::array kept;
    bool matched = false;
    // A missing or non-array nodes leaves matched false and ends in the not-found error below.
    if (const boost::json::value* nodes = JsonFind(doc, "nodes"); nodes && nodes->is_array()) {
      for (const auto& entry : nodes->get_array()) {
        if (!IsEditedNode(entry, args.node_id)) {
          kept.push_back(entry);
          continue;
        }
        // The loop goes on after a match, so if two entries share the id, both are moved or both
        // deleted.
        matched = true;
        // For a deletion, not copying the entry to kept is what removes it.
        if (!move) continue;
        boost::json::value node = entry;
        // The whole position object is replaced, so further members of the old one are dropped;
        // the node's other fields stay.
        node.get_object()["position"] =
            boost::json::object{{"x", *args.position->x}, {"y", *args.position->y}};
        kept.push_back(std::move(node));
      }
    }
    if (!matched) {
      return zolvex::Fail(MakeError(kNotFound, "node_not_in_zadavu", "节点不属于这个画布"));
    }
    doc["nodes"] = std::move(kept);
    if (move) {
      out["nodeId"] = args.node_id;
    } else {
      out["deletedNodeIds"] = boost::json::array{boost::json::value(args.node_id)};
      // A connection is tested once against both ends, so one that joins the node to itself is
      // listed once.
      const std::vector<std::string> removed =
          RemoveZadavuEdges(doc, [&](const boost::json::object& c) {
            return EdgeTextEquals(c, "fromNodeId", args.node_id) ||
                   EdgeTextEquals(c, "toNodeId", args.node_id);
          });
      out["deletedEdgeIds"] = EdgeIdArray(removed);
    }
  }
  // The caller's revision goes along with the full text, after all edits are done in memory.
  auto committed = ctx.domain->CommitUserZadavuDocument(ctx.user_id, args.zadavu_id,
                                                        *args.expected_revision, WriteJson(doc));
  if (!committed) return zolvex::Fail(MapDomainError(committed.error()));
  out["revision"] = committed->revision;
  return out;
}

}  // namespace

std::vector<std::string> RemoveZadavuEdges(
    boost::json::object& doc, const std::function<bool(const boost::json::object&)>& match) {
  std::vector<std::string> removed;
  boost::json::array kept;
  if (boost::json::value* list = doc.if_contains("connections"); list && list->is_array()) {
    for (auto& entry : list->get_array()) {
      if (entry.is_object() && match(entry.get_object())) {
        // The id is copied to a string before the entry is left behind, since the old list is
        // replaced below.
        const boost::json::value* id = JsonFind(entry.get_object(), "id");
        removed.push_back(id != nullptr && id->is_string() ? std::string(id->get_string())
                                                           : std::string());
        continue;
      }
      // Moving is fine because the old array is overwritten after the loop and not read again.
      kept.push_back(std::move(entry));
    }
  }
  doc["connections"] = std::move(kept);
  return removed;
}

Handler CanvasEditHandler(std::string op) {
  // The closure owns its op string, so the handler does not depend on the caller's argument.
  return [op = std::move(op)](OpContext& ctx, std::string_view params) {
    return EditZadavu(ctx, op, params);
  };
}

}  // namespace zolvex::ops
