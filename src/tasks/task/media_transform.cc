/*
 * Turns a claimed canvas media task into a saved completion. The input JSON is decoded and checked
 * first, then the node's operation picks one of two paths: the replacement steps, which hand back
 * their result ready to save, or an ffmpeg run over a working copy whose output is inspected and
 * stored as a resource. Both paths save the completion before attempting delivery, so a delivery
 * error is logged and leaves the task completed. Once the context is done, neither path records a
 * failure; the context's error is returned instead.
 */
#include "tasks/task/media_transform.h"

#include <fcntl.h>

#include <boost/json.hpp>
#include <vector>

#include "base/kernel/json.h"
#include "library/resource/remote_import.h"
#include "media/mediatools/probe.h"
#include "tasks/task/replacement_steps.h"
#include "tasks/task/work_folder.h"

namespace zolvex::task {
namespace {

namespace json = boost::json;

constexpr char kMediaFailedStage[] = "处理失败";

struct MediaRow {
  std::string_view mime;
  std::string_view format;
};
// Source types accepted for processing, each with the demuxer ffmpeg is told to use. MP4 and
// QuickTime share "mov", and WebM is read as "matroska". A type without a row, which includes
// every audio type, is refused before ffmpeg is looked up.
constexpr MediaRow kInputFormats[] = {
    {"image/png", "png_pipe"}, {"image/jpeg", "jpeg_pipe"}, {"image/webp", "webp_pipe"},
    {"video/mp4", "mov"},      {"video/quicktime", "mov"},  {"video/webm", "matroska"},
};

struct ZadavuMediaInput {
  canvasworkflow::Node node;
  std::string resource_id;
};

// Fails on malformed JSON or a missing node, but an absent resourceId becomes an empty string and
// passes, since not every operation uses it: FinishReplacement is called without one.
Result<ZadavuMediaInput> DecodeMediaInput(std::string_view input_json) {
  ZX_ASSIGN_OR_RETURN(json::object input, ParseJsonObject(input_json));
  const json::value* node = JsonFind(input, "node");
  if (node == nullptr) return Fail("media task input has no node");
  ZadavuMediaInput out;
  ZX_ASSIGN_OR_RETURN(out.node, canvasworkflow::NodeFromJson(*node));
  out.resource_id = Trim(JsonString(input, "resourceId").value_or(""));
  return out;
}

}  // namespace

// The match is exact, so a different letter case or a trailing parameter finds no row. The
// returned view points into the constant table and stays valid for the life of the program.
std::string_view MediaInputFormat(std::string_view mime_type) {
  for (const MediaRow& row : kInputFormats) {
    if (row.mime == mime_type) return row.format;
  }
  return {};
}

// Bad input and failed processing end in FailTimelineTask, whose status is returned. An error also
// comes back when the context is done or the completion cannot be saved.
Status ProcessZadavuMedia(const Context& ctx, const CanvasMediaPorts& ports, model::Task task) {
  const repository::Repository repo = ports.repo.WithContext(ctx);
  auto input = DecodeMediaInput(task.input_json);
  if (!input || !canvasworkflow::IsMediaOperation(input->node.operation_id)) {
    return FailTimelineTask(repo, ports.log_info, task, kMediaFailedStage, "媒体处理参数无效");
  }
  const canvasworkflow::Node& node = input->node;
  if (!ports.recover_owned || !ports.open_resource) {
    return FailTimelineTask(repo, ports.log_info, task, kMediaFailedStage, "媒体处理参数无效");
  }
  const bool prepare = node.operation_id == canvasworkflow::kReplacementPrepareOperation;
  if (prepare || node.operation_id == canvasworkflow::kReplacementFinishOperation) {
    auto stepped = prepare ? PrepareReplacement(ctx, ports, task, node, input->resource_id)
                           : FinishReplacement(ctx, ports, task, node);
    // A step cut short by the context writes nothing, whatever it returned.
    if (ctx.Done()) return Fail(ctx.Err().error());
    if (!stepped) {
      return FailTimelineTask(repo, ports.log_info, task, "人物替换处理失败",
                              stepped.error().Text());
    }
    ZX_RETURN_IF_ERROR(SaveLocalTaskCompletion(repo, task, "处理完成", WriteJson(*stepped)));
    if (ports.deliver) {
      if (Status delivered = ports.deliver(task); !delivered && ports.log) {
        (void)ports.log(task.user_id, task.id, model::kTaskLogError, "人物替换结果交付待恢复",
                        delivered.error().Text());
      }
    }
    return Ok();
  }

  // Declared outside produce so that the work folder and the open output outlive the lambda's
  // return, while recover_owned still has the artifact to store.
  WorkFolder folder;
  std::unique_ptr<asset::FileBody> output;
  auto produce = [&]() -> Result<asset::RecoveredArtifact> {
    ZX_ASSIGN_OR_RETURN(OpenedResource source,
                        ports.open_resource(task.user_id, input->resource_id));
    const std::string_view format = MediaInputFormat(source.resource.mime_type);
    // Checked before ffmpeg is resolved or a folder made, so an unsupported type costs no work.
    if (format.empty()) return Fail("此素材格式暂不支持自动处理");
    ZX_ASSIGN_OR_RETURN(std::string ffmpeg, mediatools::ResolveFFmpeg(ports.tools));
    ZX_ASSIGN_OR_RETURN(std::vector<canvasworkflow::MediaCommandSpec> candidates,
                        canvasworkflow::MediaCommandCandidates(ffmpeg, source.resource.width,
                                                               source.resource.height, node));
    ZX_ASSIGN_OR_RETURN(folder, MakeWorkFolder("zolvex-media-", ports.tools.env));
    const std::string copy = folder.File("source");
    // The copy's status is held back so the source body is closed on failure too.
    Status copied = WriteBodyToNewFile(*source.body, copy);
    source.body->Close();
    ZX_RETURN_IF_ERROR(copied);
    const std::string& dir = folder.path();

    // Options before "-i" apply to the input. "-f" fixes the demuxer instead of letting ffmpeg
    // guess from the content, and the whitelist keeps references inside the media from opening
    // network protocols. "-nostdin" stops ffmpeg from waiting on console input.
    const std::vector<std::string> input_args = {"-hide_banner",
                                                 "-loglevel",
                                                 "error",
                                                 "-nostdin",
                                                 "-y",
                                                 "-protocol_whitelist",
                                                 "file,pipe",
                                                 "-f",
                                                 std::string(format),
                                                 "-i",
                                                 mediatools::ToolPathArg(copy)};
    ZX_RETURN_IF_ERROR(UpdateTimelineTaskProgress(repo, task, "本地媒体处理中", 20));
    auto executed = canvasworkflow::ExecuteMediaCommands(ctx, ffmpeg, input_args, dir, candidates);
    if (!executed) {
      // Cancellation is tested first; otherwise a stopped ffmpeg would be reported as a fault in
      // the user's source file or crop.
      if (ctx.Done()) return Fail(ctx.Err().error());
      return Fail(Error::WithIdentity(
          Error::New("媒体处理失败，请检查源文件、裁切范围或音轨：" + executed.error().Text()),
          executed.error()));
    }
    const int out_fd = ::open(executed->output_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (out_fd < 0) return Fail(Error::Errno("读取媒体处理结果失败"));
    output = std::make_unique<asset::FileBody>(out_fd);

    asset::RecoveredArtifact artifact;
    artifact.kind = node.media_type;
    artifact.file_name = "zadavu-process" + executed->command.ext;
    artifact.mime_type = executed->command.mime;
    if (node.media_type == "image") {
      auto header = resource::ImageHeaderDimensions(*output);
      if (!header || header->first <= 0 || header->second <= 0) return Fail("输出图片无效");
      artifact.width = header->first;
      artifact.height = header->second;
      ZX_RETURN_IF_ERROR(output->Rewind());
    } else {
      ZX_ASSIGN_OR_RETURN(mediatools::MediaMetadata probed,
                          mediatools::ProbeLocal(ctx, executed->output_path, ports.tools));
      // A command can succeed yet write a file without the wanted track, for example an audio
      // operation whose output holds only video.
      if ((node.media_type == "video" && !probed.has_video) ||
          (node.media_type == "audio" && !probed.has_audio)) {
        return Fail("处理结果缺少所需媒体轨道");
      }
      artifact.width = probed.width;
      artifact.height = probed.height;
      artifact.duration_ms = probed.duration_ms;
    }
    ZX_ASSIGN_OR_RETURN(artifact.size, output->Size());
    // The store reads the file through its own descriptor.
    const int body_fd = ::open(executed->output_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (body_fd < 0) return Fail(Error::Errno("读取媒体处理结果失败"));
    artifact.body = std::make_unique<asset::FileBody>(body_fd);
    return artifact;
  };
  auto stored = ports.recover_owned(task.user_id, task.id + ":0", produce);
  // Still null when recover_owned returned without running produce, as when it reuses a stored
  // output.
  if (output) output->Close();
  if (!stored) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    return FailTimelineTask(repo, ports.log_info, task, kMediaFailedStage, stored.error().Text());
  }
  // The output is already stored here but the completion is not written; a later claim finds it
  // under the same key.
  if (ctx.Done()) return Fail(ctx.Err().error());

  json::object out{{"resourceId", stored->id},
                   {"mimeType", stored->mime_type},
                   {"width", stored->width},
                   {"height", stored->height},
                   {"durationMs", stored->duration_ms}};
  // The media type is itself a key: an audio output stored as "r7" gives
  // {"audio":{"resourceId":"r7",...},"resourceId":"r7"}.
  json::object result{{node.media_type, std::move(out)}, {"resourceId", stored->id}};
  ZX_RETURN_IF_ERROR(SaveLocalTaskCompletion(repo, task, "处理完成", WriteJson(result)));
  if (ports.deliver) {
    if (Status delivered = ports.deliver(task); !delivered && ports.log) {
      (void)ports.log(task.user_id, task.id, model::kTaskLogError, "媒体处理成功但交付待恢复",
                      delivered.error().Text());
    }
  }
  return Ok();
}

}  // namespace zolvex::task
