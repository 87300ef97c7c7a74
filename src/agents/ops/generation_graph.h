// The references of generation nodes on a canvas: which nodes a node uses
// (its labelled inputs, or the ones its prompt names), whether a referenced
// node holds a result (materialised) and whether that result may be used now
// (ready: materialised and not in the middle of a generation). The
// dependency check refuses a batch in which a node would be generated
// together with, or before, a reference that is not ready.
//
// A malformed document never fails here: a list that is not a list counts
// as empty, an entry that is not an object as one without fields, a field
// of the wrong type as absent. Labels and materialisation are recomputed on
// every use; nothing is cached.
//
// Pure functions over one parsed document; safe from any thread.
#pragma once

#include <boost/json/object.hpp>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/kernel/error.h"

namespace zolvex::ops {

// The six node labels, which are also the names in numbered mentions.
inline constexpr std::string_view kLabelCharacter = "角色";
inline constexpr std::string_view kLabelImage = "图片";
inline constexpr std::string_view kLabelVideo = "视频";
inline constexpr std::string_view kLabelAudio = "音频";
inline constexpr std::string_view kLabelDrawing = "绘图";
inline constexpr std::string_view kLabelText = "文本";

// Keys are views into the document, which must outlive the index.
using GenerationNodeIndex = std::unordered_map<std::string_view, const boost::json::object*>;

// Every entry of the document's "nodes" by its "id" text (an entry without
// one under the empty id; a later entry replaces an earlier one).
GenerationNodeIndex IndexGenerationNodes(const boost::json::object& doc);

struct GenerationDependencyGraph {
  GenerationNodeIndex nodes;
  // Node id to the "fromNodeId" texts of the connections into it, in list
  // order, repeats kept.
  std::unordered_map<std::string_view, std::vector<std::string_view>> incoming;
  // Node id to the configuration node it is connected into; empty for
  // target building, which never redirects references.
  std::unordered_map<std::string_view, std::string_view> config;

  // The graph of a document: its nodes, its connections and, when asked,
  // the configuration index.
  static GenerationDependencyGraph Of(const boost::json::object& doc, bool with_config);
  // The connection indexes over a node index the caller built.
  static GenerationDependencyGraph Over(const boost::json::object& doc, GenerationNodeIndex nodes,
                                        bool with_config);

  std::string Label(std::string_view id) const;
  // The node's incoming ids, in order, that are not `excluded`, not empty
  // and labelled.
  std::vector<std::string> Inputs(std::string_view id, std::string_view excluded) const;
  // The ids the node references for a generation of `kind`, in the order
  // found; repeats possible; an id naming no node is kept.
  std::vector<std::string> References(std::string_view id, std::string_view kind) const;
  bool Materialized(std::string_view id) const;
  bool Ready(std::string_view id, std::set<std::string>& visited) const;
  std::string ColorGradeSource(std::string_view id) const;

  const boost::json::object* Node(std::string_view id) const;
};

// One mention in a prompt, as the scanner finds it.
struct PromptMention {
  enum Kind { kNode, kAsset, kNumbered };
  Kind kind = kNode;
  size_t begin = 0;  // byte offsets into the text
  size_t end = 0;
  std::string id;      // node or asset id
  std::string token;   // a numbered mention's whole text ("@图片2")
  bool counts = true;  // a numbered mention at the end or before a terminator
};

// The mentions of a text, left to right without overlap; with
// `node_mentions_only` only the explicit node mentions.
std::vector<PromptMention> ScanPromptMentions(std::string_view text,
                                              bool node_mentions_only = false);

// Ok, or precondition_failed "generation_dependencies_not_ready" naming
// the references that are not ready and the nodes they block. `kind` may be
// empty; each node's own generation kind is then used.
Status ValidateGenerationDependencies(const boost::json::object& doc,
                                      const GenerationNodeIndex& nodes,
                                      const std::vector<std::string>& node_ids,
                                      std::string_view kind);

}  // namespace zolvex::ops
