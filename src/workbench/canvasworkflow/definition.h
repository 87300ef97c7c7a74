// A canvas workflow: a small graph of input, constant, generation, depth and
// operation nodes, stored as one JSON form in templates, their revisions and
// runs. Validate checks a definition and answers the order in which a run
// executes its nodes.
//
// Reading a node rewrites the earlier ids of the managed channel in its
// configuration to the current one, so everything downstream names one
// channel; stored rows keep their text until they are written again.
//
// Values and pure functions; safe from any thread.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/kernel/error.h"

namespace zolvex::canvasworkflow {

inline constexpr char kRoleInput[] = "input";
inline constexpr char kRoleConstant[] = "constant";
inline constexpr char kRoleGeneration[] = "generation";
inline constexpr char kRoleDepth[] = "depth";
inline constexpr char kRoleOperation[] = "operation";

// The managed channel's id in a "modelOption" ("zolvex::<model>") and in a
// "channelId".
inline constexpr char kManagedChannelID[] = "zolvex";

struct Node {
  std::string id;                             // "id"
  std::string title;                          // "title"
  std::string media_type;                     // "mediaType"
  std::string role;                           // "role"
  std::string resource_id;                    // "resourceId"
  bool use_default = false;                   // "useDefault"
  std::string text;                           // "text"
  std::string source_task_id;                 // "sourceTaskId"
  std::string operation_id;                   // "operationId"
  int64_t operation_version = 0;              // "operationVersion"
  boost::json::object config;                 // "config"
  std::string video_duration_source_node_id;  // "videoDurationSourceNodeId"
};

struct Edge {
  std::string from;       // "fromNodeId"
  std::string to;         // "toNodeId"
  std::string from_port;  // "fromPort"
  std::string to_port;    // "toPort"
  int64_t order = 0;      // "order"

  friend bool operator==(const Edge&, const Edge&) = default;
};

struct Position {
  double x = 0;  // "x"
  double y = 0;  // "y"
};

// A medium or text given for a node: a run's inputs, a step's candidates.
struct Value {
  std::string resource_id;  // "resourceId"
  std::string text;         // "text"
};

// One result of a run.
struct Output {
  bool review_required = false;  // "reviewRequired"
  std::string node_id;           // "nodeId"
  std::string media_type;        // "mediaType"
  std::string resource_id;       // "resourceId"
  std::string text;              // "text"
};

struct Definition {
  int64_t version = 0;                                      // "version"
  std::vector<Node> nodes;                                  // "nodes"
  std::vector<Edge> edges;                                  // "edges"
  std::vector<std::string> output_node_ids;                 // "outputNodeIds"
  std::vector<std::pair<std::string, Position>> positions;  // "positions", in stored order
  int64_t editor_layout_version = 0;                        // "editorLayoutVersion"
  int64_t presentation_version = 0;                         // "presentationVersion"
};

// The JSON forms: members in declared order, empty optional members left
// out. Readers take missing members as empty and fail only on a member of
// the wrong type.
boost::json::value NodeToJson(const Node& node);
boost::json::value EdgeToJson(const Edge& edge);
boost::json::value ValueToJson(const Value& value);
boost::json::value OutputToJson(const Output& output);
boost::json::value DefinitionToJson(const Definition& definition);
Result<Node> NodeFromJson(const boost::json::value& v);
Result<Edge> EdgeFromJson(const boost::json::value& v);
Result<Value> ValueFromJson(const boost::json::value& v);
Result<Output> OutputFromJson(const boost::json::value& v);
Result<Definition> DefinitionFromJson(const boost::json::value& v);
// Parses stored or requested text (deep nesting allowed).
Result<Definition> ParseDefinition(std::string_view text);

// The earlier ids of the managed channel, from the built-in preset
// catalogue; empty when it has no managed entry.
std::vector<std::string> OfficialLegacyIDs();
// Rewrites "<legacy>::" model options and "<legacy>" channel ids of a
// configuration to the managed channel's current id.
void RewriteLegacyChannelIDs(boost::json::object& config);

// The nodes in execution order, or the first broken rule as a plain error
// whose text is the user's message. A rule about one node marks its error
// with that node (`RefusedStep`), so the editor shows it at that step.
Result<std::vector<Node>> Validate(const Definition& definition);
// The checks of an edge into an operation node: ports, media type, slots.
Status ValidatePort(const Edge& edge, const Node& from, const Node& to,
                    const std::vector<Edge>& edges);

// The node a refusal is about, carried along its error.
struct StepRefusal {
  std::string node_id;
};
// `cause` marked as about the node `node_id`; its text and chain unchanged.
Error AtStep(std::string_view node_id, const Error& cause);
// The node the nearest mark along `e` names; empty when none does.
std::string RefusedStep(const Error& e);

// A number of a node's configuration: an integer or a double as it is,
// anything else (and a missing key) 0.
double ConfigNumber(const boost::json::object& config, std::string_view key);
// A string of a node's configuration; empty for any other value.
std::string ConfigString(const boost::json::object& config, std::string_view key);

}  // namespace zolvex::canvasworkflow
