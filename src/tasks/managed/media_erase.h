// A smart erase task on the managed service: its source preparation, its
// price, its run (on the media envelope when the service announces the
// task's model with the erase operation for video, or when the envelope
// request was already sent; else on the older erase endpoints, where the
// source is uploaded, a job created under the task's submission key and
// polled every 5 s until it is stored with its source's sound), the
// extracted subtitles of either road, single queries and cancellation.
//
// Every failure before the service could hold the job is a
// RequestPreparationError; create failures are sorted into definite
// rejections and submissions of unknown outcome. Waits read the provider
// clock of the context. Runs on its task's worker; nothing is shared.
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/json_map.h"
#include "providers/generation/managed/smart_erase_requests.h"
#include "providers/generation/runner.h"
#include "providers/generation/types.h"
#include "tasks/managed/media_client.h"

namespace zolvex::managed {

// The video byte limit of a run's options.
int64_t SubtitleEraseVideoLimit(const generation::Input& input);

// A copy of the input whose one video carries its library record's facts,
// checked against the tool's and the workspace's size limits; no upload.
zolvex::Result<generation::Input> PrepareOwnedSubtitleEraseSource(const Context& ctx,
                                                                  const generation::Input& input);
// The same, then the source uploaded: its URL is the service's copy.
zolvex::Result<generation::Input> PrepareSubtitleErase(const Context& ctx,
                                                       const generation::Input& input);
// The older endpoints' request of a prepared input.
SubtitleEraseInput SubtitleEraseInputFromPrepared(const generation::Input& prepared);

// The service's capability answer with its erase matrix.
zolvex::Result<generation::SubtitleEraseCapabilityAnswer> FetchSubtitleEraseCapabilities(
    const Context& ctx, const generation::Config& config);
// The service's estimate object of a task input (request kind
// "estimate"); `upload` first sends the source to the service.
zolvex::Result<boost::json::object> EstimateSubtitleEraseJob(const Context& ctx,
                                                             const generation::Input& input,
                                                             bool upload);

// The executor's runner of inputs that carry smart erase options.
zolvex::Result<generation::JsonMap> RunSubtitleEraseTask(const Context& ctx,
                                                         generation::Input& input);

// The executor's smart erase runner over RunSubtitleEraseTask. Stateless.
class SubtitleEraseTaskRunner final : public generation::SubtitleEraseRunner {
 public:
  zolvex::Result<generation::JsonMap> RunSubtitleErase(const Context& ctx,
                                                       generation::Input& input) const override;
};

struct SubtitleEraseQueryAnswer {
  generation::JsonMap result;  // only when completed and stored
  std::string status;
};
// One query of a job on the older endpoints; a completed one is
// downloaded, given its source's sound, stored, and gets its subtitles.
zolvex::Result<SubtitleEraseQueryAnswer> QuerySubtitleEraseResult(const Context& ctx,
                                                                  std::string_view job_id,
                                                                  const generation::Input& input);
zolvex::Result<std::string> QuerySubtitleEraseStatus(const Context& ctx, std::string_view job_id,
                                                     const generation::Config& config);
Status CancelSubtitleErase(const Context& ctx, std::string_view job_id,
                           const generation::Config& config);

// Writes the job's extracted subtitles into result["metadata"]["subtitles"]
// when the input asked for extraction or translation: those the result
// already holds, else those the service gives (within 10 s). Never fails.
void AttachSmartEraseSubtitles(const Context& ctx, const MediaClient* client,
                               std::string_view job_id, generation::JsonMap& result,
                               const generation::Input& input);
// The subtitles a result already holds, with "format" "srt" when blank.
std::optional<boost::json::object> ExtractNormalizedSubtitlesFromResult(
    const boost::json::object& result);

}  // namespace zolvex::managed
