// A finished task's output as it enters a canvas node, and the small node
// helpers the server-side output writers share. The metadata write here is
// the one every writer of task outputs uses, so that a later regular bind
// of the same output finds it already in place.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/writechange/node.h"

namespace zolvex::canvas {

struct TaskOutputBind {
  bool allow_empty_video = false;
  std::string pending_client_operation_id;
  std::string task_type;
  std::string task_prompt;
  std::string task_model;
  std::string task_size;
  std::string task_quality;
  std::string task_completed_at;
  std::string zadavu_id;
  std::string node_id;
  std::string task_id;
  int output_index = 0;
  std::string effect_key;
  std::string media_type;
  std::string asset_id;
  std::string resource_id;  // carried, never written into the node
  std::string storage_key;
  std::string content;
  std::string mime_type;
  int64_t bytes = 0;
  int width = 0;
  int height = 0;
  int64_t duration_ms = 0;
  std::optional<boost::json::object> storyboard;
  std::optional<boost::json::object> smart_erase_subtitles;
};

struct TaskOutputBindResult {
  int64_t revision = 0;      // after the bind; the current one when nothing was written
  boost::json::object node;  // the bound node as saved
  std::vector<writechange::Node> also_changed;
};

// An asset-id repair a bind runs over the whole document before it saves,
// in place of the library reconciliation; gives the nodes it changed other
// than the bound one.
using BindMediaRepair = std::function<std::vector<writechange::Node>(
    boost::json::object& doc, std::string_view bound_node_id)>;

// The refusals of a bind.
inline constexpr char kBindMissingIdentityMessage[] = "绑定缺少画布、节点或任务身份";
inline constexpr char kBindNodeDeletedMessage[] = "原任务节点已删除，未重新创建节点";
inline constexpr char kBindOtherTaskMessage[] = "节点已绑定到其他任务，未覆盖该节点";
inline constexpr char kBindUnlinkedNodeMessage[] = "节点尚未关联这次任务，生成结果已保留";

// A copy of the node's "metadata" object (raw object text is parsed); an
// empty object for anything else.
boost::json::object NodeMetadata(const boost::json::object& node);
boost::json::object CloneNode(const boost::json::object& node);
// The document's "revision" as an integer; 0 when it is none.
int64_t ZadavuRevisionValue(const boost::json::object& doc);
// The non-blank string entries of an effect key list, untrimmed, in order.
std::vector<std::string> EffectKeyList(const boost::json::value* v);
boost::json::array AppendEffectKey(const boost::json::value* current, std::string_view key);

// Writes the output and the result-ready state into `metadata`; an image
// output files the image it replaces and itself into the image history
// (not on a batch root).
void ApplyGenerationBindMetadata(boost::json::object& metadata, const TaskOutputBind& bind);

// The output is in place already and the node shows no earlier failure,
// pending outcome or blocked regeneration: a bind would change nothing.
bool AlreadyBound(const boost::json::object& metadata, const TaskOutputBind& bind);
// The metadata still shows an outcome other than ready-and-allowed, or a
// failure or preflight marker.
bool HasStaleGenerationOutcome(const boost::json::object& metadata);
// A video output the caller vouches for (AllowEmptyVideo) may enter a
// video node that shows no task and no media.
bool CanBindEmptyRenderNode(const boost::json::object& node, const TaskOutputBind& bind);
// A video output may enter an empty video node submitted under the
// request's pending client operation id.
bool CanBindPendingVideoNode(const boost::json::object& node, const TaskOutputBind& bind);
// An output may enter a node still "generating" under the request's pending
// client operation id ("clientOperationId", as the page marks a node before
// it asks), whatever task the node names.
bool CanBindAwaitingNode(const boost::json::object& node, const TaskOutputBind& bind);

}  // namespace zolvex::canvas
