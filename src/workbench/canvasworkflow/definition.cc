/*
 * Converts workflow graphs between JSON and in-memory structs and checks that a graph can run.
 * Reading goes from ParseDefinition through DefinitionFromJson to the node and edge readers, which
 * stop at the first member of the wrong JSON type and rewrite old channel IDs on the way. Whether
 * the graph makes sense is left to Validate, a separate call that checks nodes first, then edges,
 * then the rules needing both, and returns the nodes in running order. Refusals tied to one node
 * carry its ID through AtStep, and RefusedStep gets it back.
 */
#include "workbench/canvasworkflow/definition.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <cmath>
#include <deque>
#include <map>
#include <set>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/providerpreset/preset.h"
#include "workbench/canvasworkflow/catalogue.h"
#include "workbench/canvasworkflow/json_fields.h"

namespace zolvex::canvasworkflow {
namespace {

namespace json = boost::json;
using fields::PutText;
using fields::ReadBool;
using fields::ReadInt;
using fields::ReadText;

// The returned pointer borrows from v, so v must outlive every use of it.
Result<const json::object*> ReadObject(const json::value& v, std::string_view what) {
  if (!v.is_object()) return Fail(fmt::format("workflow {} is not an object", what));
  return &v.get_object();
}

// A missing or null list reads as empty.
Result<const json::array*> ReadList(const json::object& o, std::string_view key) {
  // Static because its address is returned: callers loop over the list after this function has
  // ended.
  static const json::array kEmpty;
  const json::value* v = JsonFind(o, key);
  if (v == nullptr || v->is_null()) return &kEmpty;
  if (!v->is_array()) return Fail(fmt::format("workflow member {} is not a list", key));
  return &v->get_array();
}

// These are the roles Validate accepts as the target of an edge, and at least one node must have
// one of them.
bool IsStepRole(std::string_view role) {
  return role == kRoleGeneration || role == kRoleDepth || role == kRoleOperation;
}

bool Blank(std::string_view s) { return Trim(s).empty(); }

}  // namespace

// A number may be held as signed, unsigned or double, so 5 and 5.0 both give 5. A missing key,
// null or the text "5" gives 0, which a caller can't tell from a stored 0.
double ConfigNumber(const json::object& config, std::string_view key) {
  const json::value* v = JsonFind(config, key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_double()) return v->get_double();
  return 0;
}

std::string ConfigString(const json::object& config, std::string_view key) {
  const json::value* v = JsonFind(config, key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Gives an empty list when no built-in preset has the managed channel's ID;
// RewriteLegacyChannelIDs then changes nothing.
std::vector<std::string> OfficialLegacyIDs() {
  for (const providerpreset::ChannelPreset& preset : providerpreset::BuiltinChannels()) {
    if (preset.id == kManagedChannelID) return preset.legacy_ids;
  }
  return {};
}

// Edits config in place. With a legacy ID "old", a modelOption of "old::m1" becomes the managed ID
// followed by "::m1", while "older::m1" and a bare "old" stay as they are because the prefix
// includes the separator. A channelId must equal the legacy ID in full.
void RewriteLegacyChannelIDs(json::object& config) {
  // Built once, on the first call, and reused for every node read afterwards.
  static const std::vector<std::string> legacy = OfficialLegacyIDs();
  for (const std::string& id : legacy) {
    if (json::value* option = config.if_contains("modelOption"); option && option->is_string()) {
      const std::string_view text = option->get_string();
      const std::string prefix = id + "::";
      // Cutting at id.size() rather than prefix.size() keeps the "::" in the result. The new
      // string is complete before the assignment, which matters because text is a view into the
      // value being replaced.
      if (text.starts_with(prefix)) {
        *option = std::string(kManagedChannelID) + std::string(text.substr(id.size()));
      }
    }
    if (json::value* channel = config.if_contains("channelId");
        channel && channel->is_string() && channel->get_string() == id) {
      *channel = kManagedChannelID;
    }
  }
}

// A false useDefault, a zero operationVersion and an empty config are left out of the object.
json::value NodeToJson(const Node& n) {
  json::object o{{"id", n.id}, {"title", n.title}, {"mediaType", n.media_type}, {"role", n.role}};
  PutText(o, "resourceId", n.resource_id);
  if (n.use_default) o["useDefault"] = true;
  PutText(o, "text", n.text);
  PutText(o, "sourceTaskId", n.source_task_id);
  PutText(o, "operationId", n.operation_id);
  if (n.operation_version != 0) o["operationVersion"] = n.operation_version;
  if (!n.config.empty()) o["config"] = n.config;
  PutText(o, "videoDurationSourceNodeId", n.video_duration_source_node_id);
  return o;
}

Result<Node> NodeFromJson(const json::value& v) {
  ZX_ASSIGN_OR_RETURN(const json::object* o, ReadObject(v, "node"));
  Node n;
  ZX_RETURN_IF_ERROR(ReadText(*o, "id", &n.id));
  ZX_RETURN_IF_ERROR(ReadText(*o, "title", &n.title));
  ZX_RETURN_IF_ERROR(ReadText(*o, "mediaType", &n.media_type));
  ZX_RETURN_IF_ERROR(ReadText(*o, "role", &n.role));
  ZX_RETURN_IF_ERROR(ReadText(*o, "resourceId", &n.resource_id));
  ZX_RETURN_IF_ERROR(ReadBool(*o, "useDefault", &n.use_default));
  ZX_RETURN_IF_ERROR(ReadText(*o, "text", &n.text));
  ZX_RETURN_IF_ERROR(ReadText(*o, "sourceTaskId", &n.source_task_id));
  ZX_RETURN_IF_ERROR(ReadText(*o, "operationId", &n.operation_id));
  ZX_RETURN_IF_ERROR(ReadInt(*o, "operationVersion", &n.operation_version));
  if (const json::value* c = JsonFind(*o, "config"); c != nullptr && !c->is_null()) {
    if (!c->is_object()) return Fail("workflow member config is not an object");
    n.config = c->get_object();
    // Done at read time, so later code sees the managed ID in these members, and writing the node
    // back with NodeToJson stores the new form.
    RewriteLegacyChannelIDs(n.config);
  }
  ZX_RETURN_IF_ERROR(ReadText(*o, "videoDurationSourceNodeId", &n.video_duration_source_node_id));
  return n;
}

json::value EdgeToJson(const Edge& e) {
  json::object o{{"fromNodeId", e.from}, {"toNodeId", e.to}};
  PutText(o, "fromPort", e.from_port);
  PutText(o, "toPort", e.to_port);
  if (e.order != 0) o["order"] = e.order;
  return o;
}

Result<Edge> EdgeFromJson(const json::value& v) {
  ZX_ASSIGN_OR_RETURN(const json::object* o, ReadObject(v, "edge"));
  Edge e;
  ZX_RETURN_IF_ERROR(ReadText(*o, "fromNodeId", &e.from));
  ZX_RETURN_IF_ERROR(ReadText(*o, "toNodeId", &e.to));
  ZX_RETURN_IF_ERROR(ReadText(*o, "fromPort", &e.from_port));
  ZX_RETURN_IF_ERROR(ReadText(*o, "toPort", &e.to_port));
  ZX_RETURN_IF_ERROR(ReadInt(*o, "order", &e.order));
  return e;
}

json::value ValueToJson(const Value& v) {
  json::object o;
  PutText(o, "resourceId", v.resource_id);
  PutText(o, "text", v.text);
  return o;
}

Result<Value> ValueFromJson(const json::value& v) {
  ZX_ASSIGN_OR_RETURN(const json::object* o, ReadObject(v, "value"));
  Value out;
  ZX_RETURN_IF_ERROR(ReadText(*o, "resourceId", &out.resource_id));
  ZX_RETURN_IF_ERROR(ReadText(*o, "text", &out.text));
  return out;
}

json::value OutputToJson(const Output& out) {
  json::object o;
  if (out.review_required) o["reviewRequired"] = true;
  o["nodeId"] = out.node_id;
  o["mediaType"] = out.media_type;
  PutText(o, "resourceId", out.resource_id);
  PutText(o, "text", out.text);
  return o;
}

Result<Output> OutputFromJson(const json::value& v) {
  ZX_ASSIGN_OR_RETURN(const json::object* o, ReadObject(v, "output"));
  Output out;
  ZX_RETURN_IF_ERROR(ReadBool(*o, "reviewRequired", &out.review_required));
  ZX_RETURN_IF_ERROR(ReadText(*o, "nodeId", &out.node_id));
  ZX_RETURN_IF_ERROR(ReadText(*o, "mediaType", &out.media_type));
  ZX_RETURN_IF_ERROR(ReadText(*o, "resourceId", &out.resource_id));
  ZX_RETURN_IF_ERROR(ReadText(*o, "text", &out.text));
  return out;
}

json::value DefinitionToJson(const Definition& d) {
  json::array nodes, edges, outputs;
  for (const Node& n : d.nodes) nodes.push_back(NodeToJson(n));
  for (const Edge& e : d.edges) edges.push_back(EdgeToJson(e));
  for (const std::string& id : d.output_node_ids) outputs.push_back(json::value(id));
  json::object o{{"version", d.version},
                 {"nodes", std::move(nodes)},
                 {"edges", std::move(edges)},
                 {"outputNodeIds", std::move(outputs)}};
  if (!d.positions.empty()) {
    json::object positions;
    // Positions are a list of pairs in memory but an object keyed by node ID in JSON, so if an ID
    // is listed twice the last pair wins.
    for (const auto& [id, p] : d.positions) positions[id] = json::object{{"x", p.x}, {"y", p.y}};
    o["positions"] = std::move(positions);
  }
  if (d.editor_layout_version != 0) o["editorLayoutVersion"] = d.editor_layout_version;
  if (d.presentation_version != 0) o["presentationVersion"] = d.presentation_version;
  return o;
}

// Checks JSON types only. A definition with version 7 or an edge to an unknown node can be read
// here and is refused later by Validate.
Result<Definition> DefinitionFromJson(const json::value& v) {
  ZX_ASSIGN_OR_RETURN(const json::object* o, ReadObject(v, "definition"));
  Definition d;
  ZX_RETURN_IF_ERROR(ReadInt(*o, "version", &d.version));
  ZX_ASSIGN_OR_RETURN(const json::array* nodes, ReadList(*o, "nodes"));
  for (const json::value& item : *nodes) {
    ZX_ASSIGN_OR_RETURN(Node n, NodeFromJson(item));
    d.nodes.push_back(std::move(n));
  }
  ZX_ASSIGN_OR_RETURN(const json::array* edges, ReadList(*o, "edges"));
  for (const json::value& item : *edges) {
    ZX_ASSIGN_OR_RETURN(Edge e, EdgeFromJson(item));
    d.edges.push_back(std::move(e));
  }
  ZX_ASSIGN_OR_RETURN(const json::array* outputs, ReadList(*o, "outputNodeIds"));
  for (const json::value& item : *outputs) {
    if (!item.is_string()) return Fail("workflow member outputNodeIds holds a non-text value");
    d.output_node_ids.emplace_back(item.get_string());
  }
  if (const json::value* p = JsonFind(*o, "positions"); p != nullptr && !p->is_null()) {
    if (!p->is_object()) return Fail("workflow member positions is not an object");
    // The IDs are not matched against the nodes, here or in Validate, so a position may name a
    // node that doesn't exist.
    for (const auto& [id, item] : p->get_object()) {
      if (!item.is_object()) return Fail("workflow position is not an object");
      Position pos;
      // Runs the same checks for both coordinates. A missing or null one keeps the value Position
      // starts with; an integer is accepted and converted to double.
      for (auto [key, out] : {std::pair{"x", &pos.x}, std::pair{"y", &pos.y}}) {
        const json::value* n = JsonFind(item.get_object(), key);
        if (n == nullptr || n->is_null()) continue;
        if (!n->is_number()) return Fail("workflow position is not a number");
        *out = n->to_number<double>();
      }
      d.positions.emplace_back(std::string(id), pos);
    }
  }
  ZX_RETURN_IF_ERROR(ReadInt(*o, "editorLayoutVersion", &d.editor_layout_version));
  ZX_RETURN_IF_ERROR(ReadInt(*o, "presentationVersion", &d.presentation_version));
  return d;
}

// Success means the text was JSON of the right shape, not that the workflow can run; that takes a
// call to Validate.
Result<Definition> ParseDefinition(std::string_view text) {
  ZX_ASSIGN_OR_RETURN(json::value v, ParseJson(text));
  return DefinitionFromJson(v);
}

// Attaches the node ID as a typed detail, so callers can find the step without picking it out of
// the message text.
Error AtStep(std::string_view node_id, const Error& cause) {
  return Error::WithDetail(StepRefusal{std::string(node_id)}, "", Error::TextMode::kContext,
                           &cause);
}

// Empty when the error carries no StepRefusal, as with failures about the whole workflow such as a
// cycle.
std::string RefusedStep(const Error& e) {
  const StepRefusal* at = e.As<StepRefusal>();
  return at == nullptr ? "" : at->node_id;
}

// Validate calls this only for edges into operation steps, after both ends are known to exist.
// Faults on the output side are reported against the source node, faults on the input side against
// the target. The edges argument is the full list and includes the edge being checked.
Status ValidatePort(const Edge& edge, const Node& from, const Node& to,
                    const std::vector<Edge>& edges) {
  auto refuse = [](const Node& n, std::string message) {
    return Fail(AtStep(n.id, Error::New(std::move(message))));
  };
  if (edge.from_port != "output" || edge.order < 0) {
    return refuse(from, fmt::format("节点 {} 的输出端口或顺序无效", from.id));
  }
  // Kept in a local because port points into its inputs for the rest of the function.
  const Operation op = OperationByID(to.operation_id);
  const InputPort* port = nullptr;
  for (const InputPort& p : op.inputs) {
    if (p.id == edge.to_port) {
      port = &p;
      break;
    }
  }
  if (port == nullptr) {
    return refuse(to, fmt::format("节点 {} 的输入端口 {} 无效", to.id, edge.to_port));
  }
  if (from.media_type != port->media_type) {
    return refuse(to, fmt::format("节点 {} 端口 {} 素材类型不匹配", to.id, port->id));
  }
  for (const Edge& other : edges) {
    // Skipping equal edges keeps the edge from clashing with itself. Exact copies are therefore
    // not caught here but by the repeat check in Validate.
    if (other == edge || other.to != edge.to || other.to_port != edge.to_port) continue;
    // A single port takes one edge whatever the order. A multiple port takes several if their
    // orders differ: 0 and 1 pass, 0 and 0 are refused.
    if (!port->multiple || other.order == edge.order) {
      return refuse(to, fmt::format("节点 {} 端口 {} 的槽位重复", to.id, port->id));
    }
  }
  return Ok();
}

Result<std::vector<Node>> Validate(const Definition& d) {
  // The caps also bound the nested edge scans below: with 500 edges the repeat check compares at
  // most 500 × 499 / 2 = 124,750 pairs.
  if (d.version != 1 || d.nodes.empty() || d.nodes.size() > 100 || d.edges.size() > 500) {
    return Fail("工作流需要 1–100 个节点，且必须使用版本 1");
  }
  auto refuse = [](const Node& n, std::string message) {
    return Fail(AtStep(n.id, Error::New(std::move(message))));
  };
  // Points into d.nodes, which stays unchanged during the call. A node is added only after passing
  // its own checks, so finding its ID here already means an earlier node used it.
  std::map<std::string, const Node*, std::less<>> by_id;
  int steps = 0;
  for (const Node& n : d.nodes) {
    if (n.role != kRoleOperation && !n.config.empty()) {
      return refuse(n, fmt::format("节点 {} 不支持操作参数", n.id));
    }
    if (Blank(n.title)) return refuse(n, fmt::format("节点 {} 名称不能为空", n.id));
    if (n.role == kRoleConstant && n.media_type == "text" && Blank(n.text)) {
      return refuse(n, fmt::format("固定文本节点 {} 内容不能为空", n.id));
    }
    // The limit is in bytes. Chinese characters usually take three in UTF-8, so 42 of them (126
    // bytes) fit and 43 (129 bytes) do not.
    if (Blank(n.id) || n.id.size() > 128) return Fail("节点 ID 无效");
    if (by_id.contains(n.id)) return refuse(n, fmt::format("节点 ID 重复：{}", n.id));
    if (n.media_type != "image" && n.media_type != "video" && n.media_type != "audio" &&
        n.media_type != "text") {
      return refuse(n, fmt::format("节点 {} 的素材类型不支持", n.title));
    }
    if (n.role == kRoleDepth) {
      if (n.media_type != "video") return refuse(n, "深度步骤必须输出视频");
    } else if (n.role == kRoleGeneration) {
      if (n.source_task_id.empty()) {
        return refuse(n, fmt::format("节点 {} 缺少已成功执行的原任务，请先手动生成一次", n.title));
      }
    } else if (n.role == kRoleOperation) {
      // Tested ahead of ValidateOperation so that these two operations get their own message.
      if (n.operation_id == "video.replacement-prepare" ||
          n.operation_id == "video.replacement-finish") {
        return refuse(n, "不能直接使用人物替换内部步骤");
      }
      if (Status checked = ValidateOperation(n); !checked)
        return Fail(AtStep(n.id, checked.error()));
    } else if (n.role != kRoleInput && n.role != kRoleConstant) {
      return refuse(n, fmt::format("节点 {} 的角色不支持", n.title));
    }
    if (IsStepRole(n.role)) ++steps;
    by_id.emplace(n.id, &n);
  }
  if (steps == 0) return Fail("工作流至少需要一个生成或深度处理步骤");

  std::map<std::string, int, std::less<>> incoming;
  std::map<std::string, std::vector<std::string>, std::less<>> successors;
  for (size_t i = 0; i < d.edges.size(); ++i) {
    const Edge& e = d.edges[i];
    auto from = by_id.find(e.from);
    auto to = by_id.find(e.to);
    bool repeated = false;
    // Looks only at earlier edges, so the first copy passes and the second one fails the workflow.
    for (size_t j = 0; j < i && !repeated; ++j) repeated = d.edges[j] == e;
    if (from == by_id.end() || to == by_id.end() || e.from == e.to || repeated) {
      return Fail("工作流连线重复或引用了缺失节点");
    }
    // Inputs and constants can thus never have an incoming edge. The source node is the one
    // reported.
    if (!IsStepRole(to->second->role)) {
      return refuse(*from->second, fmt::format("{} 的连线目标必须是执行步骤", from->second->title));
    }
    // Edges into generation and depth steps skip the port checks, so their port names are not
    // examined here.
    if (to->second->role == kRoleOperation) {
      ZX_RETURN_IF_ERROR(ValidatePort(e, *from->second, *to->second, d.edges));
    }
    // Counted per edge, not per source node. If A feeds two ports of B, B counts 2 and appears
    // twice among A's successors, so the countdown below still ends at exactly 0.
    ++incoming[e.to];
    successors[e.from].push_back(e.to);
  }

  std::set<std::string, std::less<>> outputs;
  for (const std::string& id : d.output_node_ids) {
    if (!by_id.contains(id) || !outputs.insert(id).second) return Fail("工作流输出节点无效");
  }
  if (d.output_node_ids.empty()) return Fail("请选择至少一个输出节点");

  // Needs a second pass over the nodes, since these rules depend on the edge counts and successors
  // gathered above.
  for (const Node& n : d.nodes) {
    // A video step may take its duration from another node only if that node outputs video and has
    // an edge to this step on referenceVideos or with no port name.
    if (!n.video_duration_source_node_id.empty()) {
      auto source = by_id.find(n.video_duration_source_node_id);
      bool connected = false;
      for (const Edge& e : d.edges) {
        connected = connected || (e.from == n.video_duration_source_node_id && e.to == n.id &&
                                  (e.to_port == "referenceVideos" || e.to_port.empty()));
      }
      const bool follows = n.media_type == "video" &&
                           (n.role == kRoleGeneration || n.operation_id == "generate.video") &&
                           source != by_id.end() && source->second->media_type == "video" &&
                           connected;
      if (!follows)
        return refuse(n, fmt::format("节点 {} 的时长必须跟随已连接的参考视频", n.title));
    }
    if (n.role == kRoleInput && !successors.contains(n.id)) {
      return refuse(n, fmt::format("可替换输入 {} 未连接执行步骤", n.title));
    }
    // Looks the count up without operator[], which would insert a 0 entry. The queue below starts
    // from nodes with no entry at all, so such a node would never be queued and the graph would be
    // reported as a cycle.
    const int in = incoming.contains(n.id) ? incoming.at(n.id) : 0;
    if (n.role == kRoleDepth && in != 1) {
      return refuse(n, fmt::format("深度步骤 {} 必须连接一个视频输入", n.title));
    }
    if (n.role != kRoleOperation) continue;
    if (n.operation_id == "video.merge" && in < 2) {
      return refuse(n, fmt::format("节点 {} 的 videos 端口至少需要两个片段", n.id));
    }
    for (const InputPort& port : OperationByID(n.operation_id).inputs) {
      if (!port.required) continue;
      bool found = false;
      for (const Edge& e : d.edges) found = found || (e.to == n.id && e.to_port == port.id);
      if (!found) return refuse(n, fmt::format("节点 {} 缺少端口 {}", n.id, port.id));
    }
  }

  // Breadth-first, in node order and then edge order, so the order a run
  // takes is the one the user drew.
  std::deque<std::string> queue;
  // Starts with the nodes nothing feeds into, which include inputs and constants; the returned
  // order holds those as well as the steps.
  for (const Node& n : d.nodes) {
    if (!incoming.contains(n.id)) queue.push_back(n.id);
  }
  std::vector<Node> order;
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    order.push_back(*by_id.at(id));
    auto next = successors.find(id);
    if (next == successors.end()) continue;
    for (const std::string& s : next->second) {
      // A node is queued when its last incoming edge has been used up, so it comes after
      // everything that feeds it.
      if (--incoming[s] == 0) queue.push_back(s);
    }
  }
  // Nodes on a cycle, or behind one, never count down to 0. With A→B, B→C and C→B, B starts at 2
  // and stops at 1, so only A is ordered, 1 of 3, and the workflow fails.
  if (order.size() != by_id.size()) return Fail("工作流包含循环，请移除循环连线");
  return order;
}

}  // namespace zolvex::canvasworkflow
