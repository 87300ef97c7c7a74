/*
 * Turns a task record, a failure and the caller's clock reading into a verdict, leaving it to the
 * caller to act on it. The deferral rule is the widest: it reads the opened input, weighs the
 * failure, uses the sync-expiry rule for a job that is still pending, and asks for the channel
 * last. Provider job ids are trimmed before they are compared, so stored blanks do not matter. The
 * failure text takes a separate path, in which it is made persistable first and shortened second.
 */
#include "tasks/task/execution_rules.h"

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/failure/errors.h"
#include "providers/failure/stored.h"
#include "providers/generation/managed.h"
#include "providers/modelcatalog/admission/task_admission.h"
#include "system/outbound/errors.h"

namespace zolvex::task {
namespace {

using namespace std::chrono_literals;

constexpr size_t kRulesFailureMessageRunes = 2000;
constexpr Duration kRulesVideoDeferralWindow = 24h;
constexpr Duration kRulesProviderSyncWindow = 5min;
constexpr std::string_view kRulesNewAPIChannel2 = "newapi-channel-2";

bool RulesVideoType(std::string_view type) {
  return type.starts_with("zadavu_video") || type.starts_with("video_");
}

}  // namespace

// The floor applies to video alone: a setting of 2 gives 5 minutes and 10 stays 10, while the
// other settings are used as given.
Duration TaskExecutionTimeoutWithMinutes(std::string_view type, int video_minutes,
                                         int image_minutes, int audio_minutes, int text_minutes,
                                         int default_minutes) {
  auto minutes = [](int m) { return Duration(std::chrono::minutes(m)); };
  if (RulesVideoType(type)) return minutes(std::max(video_minutes, 5));
  if (type.starts_with("zadavu_image")) return minutes(image_minutes);
  if (type.starts_with("zadavu_audio")) return minutes(audio_minutes);
  if (type.starts_with("zadavu_text")) return minutes(text_minutes);
  if (type == model::kTaskTypeTimelineTranscription) return minutes(20);
  if (type == model::kTaskTypeTimelineRender) return minutes(60);
  if (type == model::kTaskTypeDepthCapture) return minutes(120);
  return minutes(default_minutes);
}

bool CanRunProviderTask(const model::Task& task) {
  if (!task.type.starts_with("video_")) return false;
  const std::string input = Trim(task.input_json);
  if (input.empty()) return false;
  auto parsed = ParseJsonObject(input);
  return parsed && modelcatalog::HasExecutableVideoConfig(*parsed);
}

// False means either that the failure is not about this task's job or that the window is still
// open. With a start at 10:00 the answer turns true at 10:05 exactly.
bool NewAPIChannel2TaskSyncExpired(const Error& failure, TimePoint now, const model::Task& task) {
  const auto* pending = failure.As<failure::StatePendingError>();
  if (!pending) return false;
  const std::string id = Trim(pending->task_id);
  // The empty test keeps two blank ids from counting as a match.
  if (id.empty() || id != Trim(task.provider_request_id)) return false;
  return !task.started_at || now >= *task.started_at + kRulesProviderSyncWindow;
}

bool ShouldDeferVideoProviderTask(const zolvex::Context& ctx, std::string_view plain_input_json,
                                  const Error& failure, const ResolveProviderConfigFn& resolve,
                                  const model::Task& task, TimePoint now) {
  auto input = generation::ParseInput(plain_input_json);
  const std::string provider_request_id = Trim(task.provider_request_id);
  if (!input || provider_request_id.empty()) return false;
  // An upscale input passes whatever the task's type is.
  if (!RulesVideoType(task.type) && !input->upscale) return false;

  // Whether polling may still get past the failure; the later test wins.
  bool retryable = failure.Is(kErrDeadlineExceeded);
  // This may also turn a true verdict back to false.
  if (failure.As<outbound::DNSResolutionError>()) {
    retryable = failure::RetryableVideoPollError(zolvex::Context::Background(), failure).retryable;
  }
  if (auto download = failure::FindLink<failure::VideoDownloadError>(failure);
      download && download->Cause()) {
    retryable = failure::RetryableVideoPollError(zolvex::Context::Background(), *download->Cause())
                    .retryable;
  }
  // A task without a start time passes here, but a pending failure is still refused below, where a
  // missing start counts as expired.
  if (task.started_at && now - *task.started_at >= kRulesVideoDeferralWindow) return false;
  if (const auto* pending = failure.As<failure::StatePendingError>()) {
    if (Trim(pending->task_id) != provider_request_id ||
        NewAPIChannel2TaskSyncExpired(failure, now, task)) {
      return false;
    }
  } else if (!retryable) {
    return false;
  }
  // A managed configuration without a channel id is settled without calling the resolver.
  if (input->config.channel_id.empty() && generation::IsZolvexVideoConfig(ctx, input->config)) {
    return true;
  }
  if (!resolve) return false;
  auto resolved = resolve(input->config);
  if (!resolved) return false;
  if (resolved->interface_type == kRulesNewAPIChannel2) return true;
  return generation::IsZolvexVideoConfig(ctx, *resolved);
}

std::string TaskFailureMessage(const Error& err) {
  return CutTaskFailureMessage(failure::PersistableTaskFailureMessage(err));
}

std::string CutTaskFailureMessage(std::string text) {
  // Exactly 2000 characters stay whole; 2001 become 2003 with the dots, and cutting that again
  // changes nothing.
  if (RuneCount(text) <= kRulesFailureMessageRunes) return text;
  return FirstRunes(text, kRulesFailureMessageRunes) + "...";
}

}  // namespace zolvex::task
