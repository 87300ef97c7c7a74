// Rules of a claimed task's execution that the dispatcher, the execution
// and the recovery passes share: the execution time limit per task type,
// whether a task may run on a provider at all, when a long video job is
// parked for a later poll instead of failed, when the provider's job has
// gone unsynchronised for too long, and the bounded failure text stored
// for a task or a route attempt.
//
// Pure functions; safe from any thread.
#pragma once

// providers/generation/json_map.h needs the complete object type before it.
#include <boost/json/object.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/types.h"
#include "store/model/task_records.h"

namespace zolvex::task {

// Video types never below 5 min; "timeline_transcription" 20 min,
// "timeline_render" 60 min, "depth_capture" 120 min; others by prefix
// ("zadavu_image", "zadavu_audio", "zadavu_text") or the default.
Duration TaskExecutionTimeoutWithMinutes(std::string_view task_type, int video_minutes,
                                         int image_minutes, int audio_minutes, int text_minutes,
                                         int default_minutes);

// A "video_" type with a trimmed input that is a JSON object holding an
// executable video configuration.
bool CanRunProviderTask(const model::Task& task);

// Resolves a generation configuration's channel, credentials and
// interface type.
using ResolveProviderConfigFn =
    std::function<zolvex::Result<generation::Config>(const generation::Config&)>;

// Whether a failed video-like provider job is parked for a later poll: it
// has a provider request id, started less than 24 h ago, failed in a way
// that polling may get past (its own provider task still unsynchronised,
// or a deadline, a lookup or a download failure that may pass), and runs on
// the managed video service or on a "newapi-channel-2" channel.
bool ShouldDeferVideoProviderTask(const zolvex::Context& ctx, std::string_view plain_input_json,
                                  const Error& failure, const ResolveProviderConfigFn& resolve,
                                  const model::Task& task, TimePoint now);

// The failure names the task's own provider job as not yet synchronised
// and 5 min have passed since the task started (or it has no start time).
bool NewAPIChannel2TaskSyncExpired(const Error& failure, TimePoint now, const model::Task& task);

// The persistable failure message, cut with CutTaskFailureMessage.
std::string TaskFailureMessage(const Error& err);
// A text of more than 2000 characters as its first 2000 and "...".
std::string CutTaskFailureMessage(std::string text);

}  // namespace zolvex::task
