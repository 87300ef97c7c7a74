// The managed service's side of a result download: a signed link the
// storage refused (401 or 403) is asked for again once from the managed
// task, and a managed upscale or subtitle-erase video gets the source
// video's audio track back before it is stored.
//
// Both run on the downloading thread; they hold no state of their own and
// call their ports on that thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::generation {
struct CallMeta;
struct Input;
}  // namespace zolvex::generation

namespace zolvex::app {

// What the managed service reports of the job behind a task.
struct ManagedTaskOutput {
  std::string kind;
  std::string url;
};
struct ManagedTaskState {
  std::string status;  // "completed" once the outputs are final
  std::vector<ManagedTaskOutput> outputs;
  // False when the task has no managed submission for its latest run.
  bool managed = false;
  // True when that submission predates the managed media protocol.
  bool legacy = false;
};
using ManagedTaskQuery =
    std::function<Result<ManagedTaskState>(const Context& ctx, const model::Task& task)>;

// The refreshed link of output (user id, delivery key) of `kind`, or none
// when `download_error` is no 401 or 403 refusal, or the task is not (or
// not fully) managed, so that the download's own failure stands. Fails
// "生成结果身份无效" for a key without ":" or a decimal index, and
// "原任务结果暂不可用，请稍后继续取回" when the managed task has no usable
// output there; the query's error is returned as it is.
Result<std::optional<std::string>> RefreshManagedArtifactURL(
    const Context& ctx, const repository::Repository& repo, const ManagedTaskQuery& query,
    std::string_view user_id, std::string_view delivery_key, std::string_view kind,
    const Error& download_error);

// A video file to store and the removal of whatever the restoration made.
struct RestoredVideoFile {
  std::filesystem::path path;
  std::function<void()> cleanup;  // may be empty
};

struct ManagedAudioRestorePorts {
  repository::Repository repo;
  // Opens the sealed secret values of a stored task input.
  std::function<Result<std::string>(std::string_view)> decrypt_task_input;
  // Binds the task's generation runtime, through which the restoration
  // opens the source video; the context is used as it is when empty.
  std::function<Context(const Context&, const generation::CallMeta&)> bind_runtime;
  // Put the source's audio back into the video of an upscale or a
  // subtitle erase; when empty, such a result is refused as not built
  // rather than stored without its sound.
  std::function<Result<RestoredVideoFile>(const Context&, const std::filesystem::path&,
                                          const generation::Input&)>
      restore_upscale;
  std::function<Result<RestoredVideoFile>(const Context&, const std::filesystem::path&,
                                          const generation::Input&)>
      restore_subtitle_erase;
};

// The given path with no cleanup unless the task's input is a video
// upscale or subtitle erase; then the restored file. Fails
// "生成结果身份无效" for a key without ":"; task, input and restoration
// errors are returned.
Result<RestoredVideoFile> RestoreManagedUpscaleAudioFile(const Context& ctx,
                                                         const ManagedAudioRestorePorts& ports,
                                                         std::string_view user_id,
                                                         std::string_view delivery_key,
                                                         const std::filesystem::path& video);

}  // namespace zolvex::app
