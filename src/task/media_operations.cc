/*
 * Turns a canvas node into ffmpeg runs: a node is decoded from JSON, its operation is looked up in
 * a fixed table and checked, argument sets are chosen for it, and those are run in order until one
 * succeeds. Nothing is kept between calls, the table being constant. MediaCommandCandidates
 * validates the node itself, while ExecuteMediaCommands takes whatever candidates it is given and
 * does not look at the node.
 */
#include "task/media_operations.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "kernel/json.h"
#include "kernel/text.h"
#include "procrun/runner.h"

namespace zolvex::task {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

constexpr size_t kFailureTail = 600;

// Lookups scan this table by id. The two replacement operations are listed so that
// IsMediaOperation accepts them, though MediaCommandCandidates has no arguments for them.
const MediaOperation kOperations[] = {
    {"video.frame", "视频截帧", "video"},
    {"video.extract-audio", "提取音频", "video"},
    {kReplacementPrepareOperation, "人物替换准备", "video"},
    {kReplacementFinishOperation, "人物替换合成", "video"},
};

std::string NodeText(const json::object& o, std::string_view key) {
  return JsonString(o, key).value_or("");
}

// The frame time of a "video.frame" node; 0 when not given.
Result<double> FrameSeconds(const WorkflowNode& node) {
  const json::value* v = JsonFind(node.config, "seconds");
  if (v == nullptr || v->is_null()) return 0.0;
  if (!v->is_number()) return Fail("截帧时间无效");
  const double s = v->to_number<double>();
  if (!std::isfinite(s) || s < 0) return Fail("截帧时间无效");
  return s;
}

}  // namespace

json::object WorkflowNodeJson(const WorkflowNode& n) {
  return json::object{{"id", n.id},
                      {"title", n.title},
                      {"mediaType", n.media_type},
                      {"role", n.role},
                      {"resourceId", n.resource_id},
                      {"useDefault", n.use_default},
                      {"text", n.text},
                      {"sourceTaskId", n.source_task_id},
                      {"operationId", n.operation_id},
                      {"operationVersion", n.operation_version},
                      {"config", n.config},
                      {"videoDurationSourceNodeId", n.video_duration_source_node_id}};
}

// A missing text member decodes to an empty string, so only a value that is not an object, or a
// config of the wrong kind, is refused.
Result<WorkflowNode> WorkflowNodeFromJson(const json::value& v) {
  if (!v.is_object()) return Fail("node is not an object");
  const json::object& o = v.get_object();
  WorkflowNode n;
  n.id = NodeText(o, "id");
  n.title = NodeText(o, "title");
  n.media_type = NodeText(o, "mediaType");
  n.role = NodeText(o, "role");
  n.resource_id = NodeText(o, "resourceId");
  n.use_default = JsonBool(o, "useDefault").value_or(false);
  n.text = NodeText(o, "text");
  n.source_task_id = NodeText(o, "sourceTaskId");
  n.operation_id = NodeText(o, "operationId");
  n.operation_version = NodeText(o, "operationVersion");
  if (const json::value* c = JsonFind(o, "config"); c != nullptr && !c->is_null()) {
    if (!c->is_object()) return Fail("node config is not an object");
    n.config = c->get_object();
  }
  n.video_duration_source_node_id = NodeText(o, "videoDurationSourceNodeId");
  return n;
}

bool IsMediaOperation(std::string_view operation_id) {
  return OperationByID(operation_id).has_value();
}

std::optional<MediaOperation> OperationByID(std::string_view operation_id) {
  for (const MediaOperation& op : kOperations) {
    if (op.id == operation_id) return op;
  }
  return std::nullopt;
}

Status ValidateOperation(const WorkflowNode& node) {
  if (!IsMediaOperation(node.operation_id)) return Fail("不支持的画布媒体处理");
  if (node.operation_id == "video.frame") {
    if (node.media_type != "image") return Fail("截帧结果必须是图片节点");
    if (auto seconds = FrameSeconds(node); !seconds) return Fail(seconds.error());
  }
  if (node.operation_id == "video.extract-audio" && node.media_type != "audio") {
    return Fail("提取音频的结果必须是音频节点");
  }
  return Ok();
}

Result<std::vector<MediaCommand>> MediaCommandCandidates(std::string_view /*ffmpeg*/, int /*width*/,
                                                         int /*height*/, const WorkflowNode& node) {
  ZX_RETURN_IF_ERROR(ValidateOperation(node));
  if (node.operation_id == "video.frame") {
    ZX_ASSIGN_OR_RETURN(const double seconds, FrameSeconds(node));
    // The time is written in seconds with three decimals, so 12.3456 becomes 12.346. -frames:v 1
    // ends the output after a single picture.
    return std::vector<MediaCommand>{
        {{"-ss", fmt::format("{:.3f}", seconds), "-frames:v", "1", "-an", "-c:v", "png"},
         ".png",
         "image/png"}};
  }
  // AAC is tried first and MP3 is the fallback, say for an ffmpeg that cannot encode AAC. Both map
  // the first audio stream, so a video without sound fails both.
  if (node.operation_id == "video.extract-audio") {
    return std::vector<MediaCommand>{
        {{"-vn", "-map", "0:a:0", "-c:a", "aac", "-b:a", "192k"}, ".m4a", "audio/mp4"},
        {{"-vn", "-map", "0:a:0", "-c:a", "libmp3lame", "-q:a", "2"}, ".mp3", "audio/mpeg"}};
  }
  // Reached by the two replacement operations, which pass validation but have no ffmpeg arguments
  // here.
  return Fail("未找到可用的媒体处理参数");
}

Result<ExecutedMediaCommand> ExecuteMediaCommands(const Context& ctx, std::string_view ffmpeg,
                                                  const std::vector<std::string>& input_args,
                                                  const std::string& folder,
                                                  const std::vector<MediaCommand>& candidates) {
  // Leaving here on an empty list guarantees that the loop runs, so `last` holds an error when it
  // is dereferenced at the end.
  if (candidates.empty()) return Fail("未找到可用的媒体处理参数");
  std::optional<Error> last;
  for (const MediaCommand& c : candidates) {
    ZX_RETURN_IF_ERROR(ctx.Err());
    const std::string output = (fs::path(folder) / ("result" + c.ext)).string();
    procrun::Options run;
    run.program = std::string(ffmpeg);
    run.args = input_args;
    run.args.insert(run.args.end(), c.args.begin(), c.args.end());
    // ffmpeg applies options to the next file named, so the output path must come after the
    // candidate's arguments.
    run.args.push_back(output);
    run.stdout_cap = 0;
    auto outcome = procrun::Run(ctx, run);
    if (outcome && outcome->Succeeded()) return ExecutedMediaCommand{output, c};
    std::error_code ec;
    fs::remove(output, ec);
    if (!outcome) {
      // A run ended by the context reports the context's error rather than moving on; other errors
      // from the runner leave the next candidate its chance.
      if (ctx.Done()) return Fail(ctx.Err().error());
      last = outcome.error();
      continue;
    }
    std::string text = Trim(outcome->err);
    // The end of stderr is kept, since ffmpeg usually prints the deciding error last: of 1000
    // bytes the first 400 are dropped.
    if (text.size() > kFailureTail) text = text.substr(text.size() - kFailureTail);
    last = Error::New(text.empty() ? outcome->ExitText() : text);
  }
  return Fail(*last);
}

}  // namespace zolvex::task
