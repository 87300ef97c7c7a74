// A finished task's output as it enters a canvas node, and the small node
// helpers the server-side output writers share. The metadata write here is
// the one every writer of task outputs uses, so that a later regular bind
// of the same output finds it already in place.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zolvex::zadavu {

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

// A copy of the node's "metadata" object (raw object text is parsed); an
// empty object for anything else.
boost::json::object NodeMetadata(const boost::json::object& node);
boost::json::object CloneNode(const boost::json::object& node);
// The document's "revision" as an integer; 0 when it is none.
int64_t ZadavuRevisionValue(const boost::json::object& doc);
// The non-blank string entries of an effect key list, untrimmed, in order.
std::vector<std::string> EffectKeyList(const boost::json::value* v);
boost::json::array AppendEffectKey(const boost::json::value* current, std::string_view key);

// Writes the output and the result-ready state into `metadata`. The image
// history entries of a request with MediaType "image" are not written here.
void ApplyGenerationBindMetadata(boost::json::object& metadata, const TaskOutputBind& bind);

}  // namespace zolvex::zadavu
