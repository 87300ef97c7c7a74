// The two local steps around a character replacement, run by the canvas
// media job: prepare normalises the source video, finds its shot changes,
// plans the pieces and cuts and stores one reference clip per piece;
// finish cuts each piece's generated video to its frames, joins them, puts
// the source's sound back, checks the result against the plan and stores
// it. Whatever a step stores goes through the resource store's idempotent
// recovery ("<task>:segment:<k>" per clip, "<task>:0" for the result), so
// running a step again for the same task cuts only what is missing.
//
// Every ffmpeg and ffprobe run reads its inputs only as local files
// through the QuickTime/MP4, Matroska or AVI demuxers, so an upload that
// is really a playlist cannot make them open other files or addresses;
// the working folders ("zolvex-replacement-", "zolvex-replacement-final-")
// are removed on every way out.
//
// Runs on the caller's thread, bound to its context; ffmpeg runs through
// the process runner in its own process group, killed with the context.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "media/mediatools/probe.h"
#include "store/model/task_records.h"
#include "tasks/task/media_transform.h"
#include "workbench/canvasworkflow/definition.h"
#include "workbench/canvasworkflow/replacement_plan.h"

namespace zolvex::task {

inline constexpr char kReplacementDemuxers[] = "mov,matroska,avi";

// The arguments with "-protocol_whitelist file,pipe -format_whitelist
// mov,matroska,avi" in front of every "-i".
std::vector<std::string> WithReplacementInputWhitelist(const std::vector<std::string>& args);

// Runs ffmpeg with the whitelisted arguments; its standard output and
// error together. A failed run is "人物替换本地处理失败：<cause>：<first
// 1200 characters of the output>"; an ended context its own error.
Result<std::string> ReplacementCommand(const Context& ctx, std::string_view ffmpeg,
                                       const std::vector<std::string>& args);

// The frame of every "pts_time:<seconds>" the scene pass's showinfo filter
// reports, in order (seconds x fps, halves away from zero); other lines
// (the input's tags among them) are not read.
std::vector<int64_t> ShotChangeFrames(std::string_view output, int64_t fps);

// The H.264 arguments every replacement encode uses; "本机媒体运行时缺少
// H.264 编码器" when the local ffmpeg lists no H.264 encoder.
Result<std::vector<std::string>> ReplacementEncoder(const Context& ctx, std::string_view ffmpeg);

// What prepare reads from its node, checked: "maxSegments" (truncated; 12
// when absent or not a number), "limits" (a JSON text laid over the
// default limits) and "minSeconds" and "maxSeconds" (above 0, truncated,
// replacing the limits' own).
struct ReplacementSettings {
  int64_t max_segments = 12;
  canvasworkflow::ReplacementLimits limits;
};
Result<ReplacementSettings> ReplacementPrepareSettings(const canvasworkflow::Node& node);

// The joined video matches the plan: size, frame rate, frame count, a
// sound track when the source has one, and the length within a frame.
Status ValidateReplacementOutput(bool source_has_audio, const canvasworkflow::ReplacementPlan& plan,
                                 const mediatools::MediaMetadata& result);

// {"replacementPlan": the plan with its source and every clip's resource,
// "videos": the stored clips in order}.
Result<boost::json::object> PrepareReplacement(const Context& ctx, const CanvasMediaPorts& ports,
                                               const model::Task& task,
                                               const canvasworkflow::Node& node,
                                               std::string_view source_resource_id);

// {"resourceId": the joined video, "video": its facts}, from the node's
// "manifest" once every piece has its generated video.
Result<boost::json::object> FinishReplacement(const Context& ctx, const CanvasMediaPorts& ports,
                                              const model::Task& task,
                                              const canvasworkflow::Node& node);

}  // namespace zolvex::task
