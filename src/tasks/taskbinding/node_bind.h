// Whether one output of a succeeded task may be placed into a canvas node,
// and the durable content placed there: a media output by its library asset
// and stored resource (never a provider address), a text output by the
// text saved in the task's result. Bind reads through its ports, checks
// ownership, canvas, node and operation identity, builds the patch and
// hands it to the port that edits the document; it never edits a canvas
// itself.
//
// Every refusal is an AppError whose code equals its status, with a reason
// word and a user-facing message. A port's error reaches the caller as it
// came (an AppError along its chain stays findable with FindAppError).
//
// Threading contract: Bind is a pure function over its ports; concurrent
// calls are as safe as the ports are.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/kernel/error.h"
#include "base/writechange/node.h"
#include "store/model/resource_records.h"
#include "store/model/task_records.h"
#include "tasks/task/canonical_output.h"

namespace zolvex::taskbinding {

// What Bind asks the node port to write.
struct NodePatch {
  std::string zadavu_id;
  std::string node_id;
  std::string task_id;
  int64_t output_index = 0;
  std::string effect_key;
  std::string media_type;
  std::string asset_id;
  std::string resource_id;
  std::string storage_key;
  std::string content;
  std::string mime_type;
  int64_t bytes = 0;
  int width = 0;
  int height = 0;
  int64_t duration_ms = 0;
  std::optional<boost::json::object> storyboard;
  std::optional<boost::json::object> smart_erase_subtitles;
  bool already_bound = false;
};

// The node port's answer.
struct NodeBindResult {
  int64_t revision = 0;  // the canvas revision after the write
  boost::json::object node;
  std::vector<writechange::Node> also_changed;  // other nodes the write changed
};

struct Receipt {
  bool applied = false;
  std::string zadavu_id;
  std::string node_id;
  std::string task_id;
  int64_t output_index = 0;
  std::string effect_key;
  std::string media_type;
  std::string asset_id;
  std::string resource_id;
  std::string storage_key;
  std::string content;
  int64_t revision = 0;
  bool already_bound = false;
  boost::json::object node;
  std::vector<writechange::Node> also_changed;
};

// A missing row is answered as nullopt, not as an error.
struct Ports {
  std::function<Result<std::optional<model::Task>>(std::string_view user_id,
                                                   std::string_view task_id)>
      task;
  std::function<Result<std::vector<task::CanonicalOutput>>(std::string_view task_id)>
      generation_outputs;
  std::function<Result<std::optional<model::Resource>>(std::string_view user_id,
                                                       std::string_view resource_id)>
      owned_ready_resource;
  std::function<Result<std::optional<model::Asset>>(std::string_view user_id,
                                                    std::string_view asset_id)>
      owned_asset;
  std::function<Result<NodeBindResult>(std::string_view user_id, const NodePatch& patch)>
      bind_existing_node;
};

// The lasting form of one media output: its library asset and its ready
// resource.
struct DurableOutput {
  std::string media_type;  // the output's, else the resource's kind
  std::string asset_id;
  model::Resource resource;
};

// Checks that output `output_index` of the task was delivered into the
// user's library and gives its asset and resource; the refusals end in
// "，不能绑定到<where>" ("画布" or "消息").
Result<DurableOutput> DurableMediaOutput(const Ports& p, const model::Task& t,
                                         std::string_view user, int64_t output_index,
                                         std::string_view where);

// The text and storyboard a text task's result holds.
struct DurableText {
  std::string text;
  std::optional<boost::json::object> storyboard;
  bool any = false;
  bool unreadable = false;
};
DurableText ReadDurableText(std::string_view result_json);

// The refusal form of this package: code equal to status.
AppError BindError(int status, std::string reason, std::string message);

// Places output `output_index` of the task into the node. An empty effect
// key takes the canonical "attach-node:<task>:<node>:<index>". A refusal
// "stale_revision" from the node port is tried again, four calls in all.
Result<Receipt> Bind(const Ports* ports, std::string_view user_id, std::string_view zadavu_id,
                     std::string_view task_id, std::string_view node_id, int64_t output_index,
                     std::string_view effect_key);

// The resource an asset's library document points at (its data's
// "storageKey", "url" or "dataUrl", else the payload's "coverUrl"); "" when
// none does.
std::string AssetResourceID(const model::Asset& asset);
// The subtitle texts a smart erase left in the result's metadata, in the
// form a node keeps them; nullopt when there are none.
std::optional<boost::json::object> ExtractSmartEraseSubtitles(std::string_view result_json);

}  // namespace zolvex::taskbinding
