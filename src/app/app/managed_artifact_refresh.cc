/*
 * Recovers managed results after a download: one function exchanges a refused link for the current
 * one, the other passes a finished video to the port that puts its sound back. Both cut the
 * delivery key at its first colon and load the task under the given user before they call a port
 * that depends on it. Neither writes to the repository, so storing the new link or file is left to
 * the caller.
 */
#include "app/app/managed_artifact_refresh.h"

#include <charconv>

#include "base/kernel/not_built.h"
#include "base/kernel/text.h"
#include "providers/generation/types.h"
#include "store/repository/tasks/task_completion.h"
#include "system/outbound/http.h"

namespace zolvex::app {
namespace {

constexpr std::string_view kManagedIdentityInvalid = "生成结果身份无效";

bool IsRefusedManagedLink(const Error& err) {
  bool refused = false;
  // Checks each link's own detail, so a refusal wrapped inside other errors still counts.
  err.Walk([&](const Error& link) {
    const auto* status = link.OwnDetail<outbound::HTTPStatusError>();
    if (status != nullptr && (status->status_code == 401 || status->status_code == 403)) {
      refused = true;
    }
    return refused;
  });
  return refused;
}

}  // namespace

Result<std::optional<std::string>> RefreshManagedArtifactURL(
    const Context& ctx, const repository::Repository& repo, const ManagedTaskQuery& query,
    std::string_view user_id, std::string_view delivery_key, std::string_view kind,
    const Error& download_error) {
  if (!IsRefusedManagedLink(download_error)) return std::optional<std::string>();
  const size_t colon = delivery_key.find(':');
  if (colon == std::string_view::npos) return Fail(std::string(kManagedIdentityInvalid));
  const std::string_view index_text = delivery_key.substr(colon + 1);
  size_t index = 0;
  const auto [end, ec] =
      std::from_chars(index_text.data(), index_text.data() + index_text.size(), index);
  // The whole text after the colon must be digits. For "T:1x" parsing stops before the x, "T:-1"
  // fails because the type is unsigned, and a number too large for size_t sets ec.
  if (index_text.empty() || ec != std::errc() || end != index_text.data() + index_text.size()) {
    return Fail(std::string(kManagedIdentityInvalid));
  }
  ZX_ASSIGN_OR_RETURN(model::Task task,
                      repository::TaskForUser(repo, user_id, delivery_key.substr(0, colon)));
  // Asked after the task lookup, so a task the user does not own is reported as such even without
  // a query port.
  if (!query) return Fail(NotBuilt("托管任务结果查询"));
  ZX_ASSIGN_OR_RETURN(ManagedTaskState state, query(ctx, task));
  // An empty result leaves the download error standing; from the next line on, a failure replaces
  // it.
  if (!state.managed || state.legacy) return std::optional<std::string>();
  // The bound is tested before the indexing. With three outputs, index 3 falls through to the
  // failure below.
  if (state.status == "completed" && index < state.outputs.size() &&
      state.outputs[index].kind == Trim(kind) && !Trim(state.outputs[index].url).empty()) {
    return std::optional<std::string>(Trim(state.outputs[index].url));
  }
  return Fail("原任务结果暂不可用，请稍后继续取回");
}

Result<RestoredVideoFile> RestoreManagedUpscaleAudioFile(const Context& ctx,
                                                         const ManagedAudioRestorePorts& ports,
                                                         std::string_view user_id,
                                                         std::string_view delivery_key,
                                                         const std::filesystem::path& video) {
  const size_t colon = delivery_key.find(':');
  if (colon == std::string_view::npos) return Fail(std::string(kManagedIdentityInvalid));
  ZX_ASSIGN_OR_RETURN(model::Task task,
                      repository::TaskForUser(ports.repo, user_id, delivery_key.substr(0, colon)));
  if (!ports.decrypt_task_input) return Fail("generation media adapter is not initialized");
  ZX_ASSIGN_OR_RETURN(std::string opened, ports.decrypt_task_input(task.input_json));
  generation::Input input;
  ZX_RETURN_IF_ERROR(generation::DecodeInput(opened, input));
  // Needs both the operation and the video mode: an upscale with mode "image" returns the given
  // path unchanged.
  const bool restores = (input.upscale || input.subtitle_erase) && Trim(input.mode) == "video";
  if (!restores) return RestoredVideoFile{.path = video, .cleanup = {}};
  Context bound = ctx;
  // Bound after the early return, so a video that needs no restoration binds no runtime.
  if (ports.bind_runtime) {
    generation::CallMeta call;
    call.user_id = std::string(user_id);
    call.task_id = task.id;
    call.task_type = task.type;
    bound = ports.bind_runtime(ctx, call);
  }
  // An input that carries both operations goes to the subtitle erase port.
  const auto& restore = input.subtitle_erase ? ports.restore_subtitle_erase : ports.restore_upscale;
  if (!restore) return Fail(NotBuilt("原视频音轨保留"));
  return restore(bound, video, input);
}

}  // namespace zolvex::app
