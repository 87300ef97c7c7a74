// An upscale task on the managed service: its price, its run (on the
// media envelope when the service offers "upscale" there, else on the
// older upscale endpoints, where the source is uploaded first, a task is
// created under the task's submission key, polled every 5 s, and its
// result downloaded, checked, given back its source's sound and stored),
// single queries and the cancellation of a running job.
//
// Every failure before the service could hold the job is a
// RequestPreparationError; create failures are sorted into definite
// rejections and submissions of unknown outcome. Waits read the provider
// clock of the context. Runs on its task's worker; nothing is shared.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/json_map.h"
#include "providers/generation/managed/tool_video_audio.h"
#include "providers/generation/managed/upscale_source.h"
#include "providers/generation/runner.h"
#include "providers/generation/types.h"
#include "tasks/managed/media_client.h"

namespace zolvex::managed {

// A create failure as a SubmissionRejectedError when the service surely
// refused it (400 or 422 with a code, 503 "upscale_unavailable" or
// "fal_billing_unavailable", and no task named); else unchanged.
Error UpscaleSubmissionError(Error err);

// The result file of a finished tool job, fetched into `folder` within
// `limit` bytes; the audio step gives it the source's sound.
using ToolVideoDownload = std::function<zolvex::Result<DownloadedFile>(
    const Context&, std::string_view folder, int64_t limit)>;
using ToolVideoAudioStep = std::function<zolvex::Result<generation::ToolVideoFile>(
    const Context&, const std::string& path, const generation::Input&)>;
// Downloads a finished tool video (retrying as a video download), checks
// that it is a video ("<label>结果不是有效视频" otherwise), puts the source's
// sound back and stores it; the downloaded and remuxed files never outlive
// the call. The answer is {"mode": "video", "video": the stored file}; a
// failure other than the download's or the store's is the job's video
// download failure.
zolvex::Result<generation::JsonMap> DownloadAndFinalizeLegacyToolVideo(
    const Context& ctx, std::string_view task_id, std::string_view label,
    const ToolVideoDownload& download, const ToolVideoAudioStep& audio,
    const generation::Input& input);

struct UpscaleEstimateAnswer {
  UpscaleEstimate estimate;
  generation::UpscaleSourceMetadata metadata;
};
zolvex::Result<UpscaleEstimateAnswer> EstimateUpscale(const Context& ctx, generation::Input input);

// The executor's runner of inputs that carry upscale options.
zolvex::Result<generation::JsonMap> RunUpscaleTask(const Context& ctx, generation::Input& input);

// The executor's upscale runner over RunUpscaleTask. Stateless.
class UpscaleTaskRunner final : public generation::UpscaleRunner {
 public:
  zolvex::Result<generation::JsonMap> RunUpscale(const Context& ctx,
                                                 generation::Input& input) const override;
};

struct UpscaleQueryAnswer {
  generation::JsonMap result;  // only when completed and stored
  std::string status;
};
// One query of a job on the older endpoints; a completed one is
// downloaded and stored.
zolvex::Result<UpscaleQueryAnswer> QueryUpscaleResult(const Context& ctx, std::string_view task_id,
                                                      const generation::Input& input);
zolvex::Result<std::string> QueryUpscaleStatus(const Context& ctx, std::string_view task_id,
                                               const generation::Config& config);
Status CancelUpscale(const Context& ctx, std::string_view task_id,
                     const generation::Config& config);

}  // namespace zolvex::managed
