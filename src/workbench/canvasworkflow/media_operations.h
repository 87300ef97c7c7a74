// The five workflow operations this machine runs itself with ffmpeg
// (cropping and resizing an image, cropping a video, taking a frame of a
// video, taking the sound of a video): their catalogue entries, the checks
// of their configuration, the ffmpeg arguments of a node, the fall-backs
// when the local ffmpeg lacks an encoder, and running the candidates until
// one succeeds. The two local character replacement steps count as media
// operations; their work is done elsewhere.
//
// Pure functions except ExecuteMediaCommands, which blocks its caller while
// ffmpeg runs through the process runner, bound to the context. Concurrent
// runs need different working folders: the output name is fixed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "workbench/canvasworkflow/catalogue.h"
#include "workbench/canvasworkflow/definition.h"

namespace zolvex::canvasworkflow {

inline constexpr char kReplacementPrepareOperation[] = "video.replacement-prepare";
inline constexpr char kReplacementFinishOperation[] = "video.replacement-finish";

// One way to make the result: the arguments between the input and the
// output path, and the output's extension (with its dot) and MIME type.
struct MediaCommandSpec {
  std::vector<std::string> args;
  std::string ext;
  std::string mime;
};

std::vector<Operation> MediaOperations();
bool IsMediaOperation(std::string_view operation_id);
Status ValidateMediaConfig(const Node& node);

// The arguments for a source of width x height pixels. The replacement
// steps get an empty spec.
Result<MediaCommandSpec> MediaCommand(int width, int height, const Node& node);
// The specs to try, in order, for the ffmpeg at that path (empty: nothing
// is probed).
Result<std::vector<MediaCommandSpec>> MediaCommandCandidates(std::string_view ffmpeg, int width,
                                                             int height, const Node& node);

struct ExecutedMediaCommand {
  std::string output_path;
  MediaCommandSpec command;  // the winning candidate
};
// Runs ffmpeg with the leading arguments, a candidate's arguments and
// "<folder>/result<ext>", candidate after candidate until one exits 0. A
// failed candidate's output is removed; the last failure (with the
// redacted tail of ffmpeg's standard error) is returned when none succeeds.
// The time limit is the context's.
Result<ExecutedMediaCommand> ExecuteMediaCommands(const Context& ctx, std::string_view ffmpeg,
                                                  const std::vector<std::string>& leading_args,
                                                  const std::string& folder,
                                                  const std::vector<MediaCommandSpec>& candidates);

}  // namespace zolvex::canvasworkflow
