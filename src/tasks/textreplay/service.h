// The text replay service: the streamed text of text tasks kept as numbered
// deltas so that any page, a reload or a second window can replay it from
// a sequence number and follow it live. Deltas come from the backend while
// it streams a text task and from the page for tasks whose text it keeps
// itself (status "text_replay"), which the page then completes with the
// whole text. Ended tasks have their deltas finalised (a shorter life after
// success; folded into the draft after failure or cancellation), and the
// sweep removes expired ones.
//
// Refusals are AppErrors with status 400 and reason "invalid_argument"; a
// saturated read cache answers 503, retryable. Store errors, the missing
// task's kErrNotFound included, come back as they are.
//
// Threading contract: one Service is shared by every request and worker;
// every method may be called from any thread. Appends, completions and
// compactions are single transactions of the store, so sequence numbers
// stay gap-free. The read cache has its own lock and lets concurrent reads
// of one position share one load.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/kernel/json.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "store/repository/tasks/text_replay_store.h"
#include "tasks/taskruntime/terminal.h"

namespace zolvex::textreplay {

inline constexpr int64_t kMaxDeltaBytes = 65536;
inline constexpr int64_t kMaxCompletedTextBytes = 2097152;
inline constexpr repository::TextReplayLimits kLimits{
    .max_task_bytes = 2097152, .max_user_bytes = 67108864, .max_task_events = 4096};
inline constexpr int kMaxReadDeltas = 1000;
inline constexpr Duration kDeltaLife = std::chrono::hours(24 * 7);
inline constexpr Duration kSucceededLife = std::chrono::hours(24);
inline constexpr Duration kCacheFreshness = std::chrono::milliseconds(750);
inline constexpr Duration kCachedReadTimeout = std::chrono::seconds(3);

inline constexpr std::string_view kMsgNotTextTask = "只有文本生成任务支持增量回放";
inline constexpr std::string_view kMsgBlankDelta = "文本增量不能为空";
inline constexpr std::string_view kMsgDeltaTooLarge = "单条文本增量不能超过 64KB";
inline constexpr std::string_view kMsgQuota = "文本回放增量已达到配额，请等待任务归并后继续";
inline constexpr std::string_view kMsgTaskClosed = "已结束任务不能继续写入文本增量";
inline constexpr std::string_view kMsgBlankText = "文本内容不能为空";
inline constexpr std::string_view kMsgTextTooLarge = "文本内容过大";
inline constexpr std::string_view kMsgCannotComplete = "该文本任务已结束或不属于你，无法完成";
inline constexpr std::string_view kMsgReadBusy = "任务状态查询繁忙，请稍后重试";

// What a read shows of a task's streamed text.
struct ReplayResult {
  std::vector<model::TaskTextDelta> deltas;
  std::string text_draft;
  std::string final_text;  // a succeeded task's result text
  // What a JSON prompt operation's check passed in that text.
  std::optional<json::value> checked_json;
  bool complete = false;  // succeeded, failed or cancelled
  std::string status;
  std::string stage;
  int progress = 0;
  std::string error;
};
// {"deltas", "textDraft"?, "finalText"?, "checkedJson"?, "complete",
// "status", "stage"?, "progress", "error"?}; the empty optional texts are
// left out.
json::object ReplayResultJson(const ReplayResult& result);

// A text, storyboard or agent task type: the first of "video", "image",
// "audio" and "text" the lower-cased type contains decides; with none of
// them, "storyboard" or "agent" makes it one.
bool IsTextTask(std::string_view type);

// The terminal writer finalises an ended task's text through it.
class Service final : public taskruntime::TerminalReplay {
 public:
  // Times come from the repository's clock, which also ages the read cache;
  // the task log rows it writes go to the repository's task log.
  explicit Service(repository::Repository repo);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Result<model::TaskTextDelta> Append(std::string_view user_id, std::string_view task_id,
                                      std::string_view content);
  Result<ReplayResult> Read(std::string_view user_id, std::string_view task_id, int64_t after);
  // Read through the shared cache: a position read within kCacheFreshness
  // is answered without the database.
  Result<ReplayResult> CachedRead(const Context& ctx, std::string_view user_id,
                                  std::string_view task_id, int64_t after);
  // Ends a "text_replay" task with its whole text; answers the task row as
  // stored afterwards.
  Result<model::Task> Complete(std::string_view user_id, std::string_view task_id,
                               std::string_view text);
  // Sets the life of an ended task's deltas by its final status; a task
  // that no longer exists is fine.
  Status Finalize(std::string_view task_id, std::string_view status) const;
  Status FinalizeTaskTextReplay(std::string_view task_id, std::string_view status) const override {
    return Finalize(task_id, status);
  }
  // Drops every delta of the task: a run of a task claimed again starts its
  // text afresh.
  Status Discard(std::string_view task_id);
  Result<int64_t> Sweep();
  Result<struct repository::TextReplayStats> Stats();
  void ClearCache();
  // How many reads the cached reads took from the database so far: what
  // the cache saves shows against the number of cached reads.
  int64_t CacheLoads() const;

 private:
  struct Cache;
  repository::Repository repo_;
  std::unique_ptr<Cache> cache_;
};

}  // namespace zolvex::textreplay
