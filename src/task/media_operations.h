// The canvas media operations this program runs locally with ffmpeg (a
// frame of a video, the audio of a video), the workflow node that asks for
// one, and the ffmpeg argument sets an operation may be carried out with,
// tried in order until one succeeds. The two character replacement steps
// are media operations too; their work is of their own.
//
// Values and functions of the caller's thread; ExecuteMediaCommands runs
// ffmpeg through the process runner, bound to the context.
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/context.h"
#include "kernel/error.h"

namespace zolvex::task {

inline constexpr char kReplacementPrepareOperation[] = "video.replacement-prepare";
inline constexpr char kReplacementFinishOperation[] = "video.replacement-finish";

// A canvas workflow node as the media task stores it.
struct WorkflowNode {
  std::string id;
  std::string title;
  std::string media_type;  // "image", "video" or "audio": what the node holds
  std::string role;
  std::string resource_id;
  bool use_default = false;
  std::string text;
  std::string source_task_id;
  std::string operation_id;
  std::string operation_version;
  boost::json::object config;
  std::string video_duration_source_node_id;
};
boost::json::object WorkflowNodeJson(const WorkflowNode& node);
Result<WorkflowNode> WorkflowNodeFromJson(const boost::json::value& v);

struct MediaOperation {
  std::string id;
  std::string name;              // shown as the task's label
  std::string input_media_type;  // of its first input port
};

bool IsMediaOperation(std::string_view operation_id);
std::optional<MediaOperation> OperationByID(std::string_view operation_id);
// The node's configuration suits its operation; the text is the user's.
Status ValidateOperation(const WorkflowNode& node);

struct MediaCommand {
  std::vector<std::string> args;
  std::string ext;  // with its dot
  std::string mime_type;
};
Result<std::vector<MediaCommand>> MediaCommandCandidates(std::string_view ffmpeg, int width,
                                                         int height, const WorkflowNode& node);

struct ExecutedMediaCommand {
  std::string output_path;
  MediaCommand command;
};
// Runs the candidates in order, each writing "result<ext>" in `folder`;
// the first success wins and a failed candidate's output is removed. The
// last failure when all fail, "未找到可用的媒体处理参数" when there is none.
Result<ExecutedMediaCommand> ExecuteMediaCommands(const Context& ctx, std::string_view ffmpeg,
                                                  const std::vector<std::string>& input_args,
                                                  const std::string& folder,
                                                  const std::vector<MediaCommand>& candidates);

}  // namespace zolvex::task
