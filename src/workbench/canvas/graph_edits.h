// Server-side edits of canvas documents: nodes created, fields of one node
// patched, two nodes connected. Each edit loads the document as a JSON
// object, changes it in memory, runs every check and saves once through the
// canvas service's checked save at the revision its caller read; nothing is
// written when a step fails. The node types come from the capability
// registry shared with plug-ins.
//
// The functions here are the building blocks the other server-side writers
// share. They hold no state and are safe from any thread.
#pragma once

#include <boost/json/storage_ptr.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/resource_records.h"

namespace boost::json {
class array;
class object;
}  // namespace boost::json

namespace zolvex::canvas {

class Service;

struct NodeDraft {
  std::string title;
  std::string type;
  std::string prompt;
  std::string plugin_data;  // a JSON object text; empty for none
};

struct CreatedNode {
  std::string id;
  std::string title;
  std::string type;  // the registry's type name
};
std::string CreatedNodeJson(const CreatedNode& n);

// The text holds an integer beyond what a 64-bit integer keeps exactly;
// such a document is refused rather than written back rounded.
bool HasWideInteger(std::string_view text);
// ParseJsonObject of a canvas document refused as HasWideInteger refuses it
// (400 "画布数据格式错误"), in one pass over the text. Errors are those of
// the two steps.
Result<boost::json::object> ParseCanvasDocObject(std::string_view text,
                                                 boost::json::storage_ptr storage = {});
// ParseCanvasDocObject of the row's RowForm, built from one parse of the
// stored document instead (members in key order, graph lists made arrays,
// the row's fields written over them): the same value. None when the
// stored document is anything but a plain object of valid JSON without
// wide integers, or a field of the row is no valid UTF-8; the two steps
// then give the answer.
std::optional<boost::json::object> CanvasRowFormObject(const model::ZadavuProject& row,
                                                       boost::json::storage_ptr storage = {});

// The node's "type" when it is a string that is not blank, as stored;
// otherwise "text".
std::string ZadavuNodeType(const boost::json::object& node);
// The first object of the list whose "id" is exactly the given text.
boost::json::object* FindCanvasNode(boost::json::array& nodes, std::string_view id);
// "node-", the time in nanoseconds in base 36, "-" and 10 random hex
// characters (the time alone when the random source fails).
std::string NewZadavuNodeID(TimePoint now);
// "edge-" and the time in nanoseconds in base 36.
std::string NewCanvasEdgeID(TimePoint now);
// The prefix and the time in nanoseconds in base 36, the common stem of
// the ids the server makes inside documents.
std::string CanvasTimeID(std::string_view prefix, TimePoint now);
// Lays out and appends the drafts as new nodes (one row at y 160, right of
// the rightmost node); every draft is checked before any node is made.
Result<std::vector<CreatedNode>> CreateZadavuNodes(boost::json::object& doc,
                                                   const std::vector<NodeDraft>& drafts,
                                                   TimePoint now);
// Patches one node in place; on failure the document may be partly changed
// and must be dropped.
Status ApplyZadavuNodeFieldsPatch(boost::json::object& doc, std::string_view node_id,
                                  const boost::json::object& patch, TimePoint now);

}  // namespace zolvex::canvas
