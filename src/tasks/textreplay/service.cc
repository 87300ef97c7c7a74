/*
 * Stores the text a task streams as deltas and serves it back, together with the task's state and,
 * once it succeeded, its final answer. Append adds a delta, and Read and CachedRead both go
 * through ReadFrom, the latter behind a bounded in-memory cache. Complete writes a text result and
 * then calls Finalize, which compacts the deltas and sets how long they live; Sweep later cleans
 * up by the same clock. The repository holds the durable state, while the cache and its load
 * counter belong to one Service.
 */
#include "tasks/textreplay/service.h"

#include <atomic>
#include <boost/json.hpp>
#include <cctype>
#include <tuple>
#include <utility>

#include "base/kernel/app_error.h"
#include "base/kernel/text.h"
#include "base/platform/read_cache.h"
#include "library/prompts/result_validation.h"
#include "store/repository/tasks/task_completion.h"
#include "store/repository/tasks/task_log_store.h"

namespace zolvex::textreplay {
namespace {

namespace bj = boost::json;

using CacheKey = std::tuple<std::string, std::string, int64_t>;

// Input and state refusals share status 400; only the message tells them apart. The busy answer of
// CachedRead is built separately because it is retryable.
Error Refusal(std::string_view message) { return NewAppError(400, std::string(message)).ToError(); }

// Any other word, including one not known here, counts as still open, so a reader is not told to
// stop early.
bool IsEnded(std::string_view status) {
  return status == "succeeded" || status == "failed" || status == "cancelled";
}

// A cached read is charged for what it holds, so one long text cannot
// crowd out the reads of every other task unnoticed.
int64_t EstimatedSize(const ReplayResult& r) {
  // Sizes are rough: 512 bytes for the result itself and 256 for each delta, plus their strings. A
  // 1000-byte answer with a checked value, and with no draft, error, stage or deltas, is charged
  // 512 + 1000 + 2000 = 3512 bytes.
  int64_t n = 512 + static_cast<int64_t>(r.final_text.size() + r.text_draft.size() +
                                         r.error.size() + r.stage.size());
  // The checked value is at most the text it was found in, parsed.
  if (r.checked_json) n += 2 * static_cast<int64_t>(r.final_text.size());
  for (const model::TaskTextDelta& d : r.deltas) {
    n += 256 +
         static_cast<int64_t>(d.id.size() + d.content.size() + d.user_id.size() + d.task_id.size());
  }
  return n;
}

// An unreadable input, a missing or non-object "metadata" and a non-string operation all give "",
// which ReadResult takes as "no check to run" rather than as an error.
std::string PromptOperationOf(std::string_view input_json) {
  auto input = ParseJsonObject(input_json);
  if (!input) return "";
  const bj::value* metadata = input->if_contains("metadata");
  if (metadata == nullptr || !metadata->is_object()) return "";
  const bj::value* op = metadata->as_object().if_contains("promptTemplateOperation");
  return op != nullptr && op->is_string() ? std::string(op->as_string()) : "";
}

// The answer of a succeeded task and, for a JSON prompt operation, the
// value its check passed. A result stored before the check kept that value
// holds only the text: it is read again by the same check, so an older
// task shows as a new one does (and one its answer no longer passes shows
// none, to be made again).
void ReadResult(const model::Task& task, ReplayResult& r) {
  // A result that is not a JSON object leaves r as it was; the read still succeeds, only without
  // an answer.
  auto doc = ParseJsonObject(task.result_json);
  if (!doc) return;
  const bj::value* text = doc->if_contains("text");
  if (text != nullptr && text->is_string()) r.final_text = std::string(text->as_string());
  if (const bj::value* kept = doc->if_contains(prompts::kCheckedJsonKey)) {
    r.checked_json = *kept;
    return;
  }
  const std::string operation = PromptOperationOf(task.input_json);
  if (operation.empty()) return;
  // final_text was copied out above, so whatever the check does with doc cannot change it. An
  // error or an empty outcome only leaves checked_json unset and does not fail the read.
  auto checked = prompts::CheckPromptTemplateResult(operation, &*doc);
  if (checked && *checked) r.checked_json = std::move(**checked);
}

Result<ReplayResult> ReadFrom(const repository::Repository& repo, std::string_view user_id,
                              std::string_view task_id, int64_t after) {
  // The row is read before the deltas. If it already says ended, the deltas are read after that
  // end; if the task ends in between, the reader sees it as open and asks again.
  ZX_ASSIGN_OR_RETURN(model::Task task, repository::TaskForUser(repo, user_id, task_id));
  ReplayResult r;
  ZX_ASSIGN_OR_RETURN(r.deltas,
                      repository::TaskTextDeltas(repo, user_id, task_id, after, kMaxReadDeltas));
  r.text_draft = task.text_draft;
  r.status = task.status;
  r.stage = task.stage;
  r.progress = task.progress;
  r.error = task.error;
  // Speaks of the task's status only. The delta read is bounded by kMaxReadDeltas for an ended
  // task too, so this does not promise that deltas holds the whole stream.
  r.complete = IsEnded(task.status);
  if (task.status == "succeeded") ReadResult(task, r);
  return r;
}

}  // namespace

// Kept out of the header behind a pointer. Both limits apply: 256 entries within 8388608 bytes is
// 32768 bytes each on average, so with larger reads the byte limit is reached first.
struct Service::Cache {
  explicit Cache(const Clock& clock)
      : reads(
            platform::ReadCacheLimits{
                .max_entries = 256, .max_bytes = 8388608, .max_loads = 8, .ttl = kCacheFreshness},
            clock) {}
  platform::BoundedReadCache<CacheKey, ReplayResult> reads;
  // Counts loader runs, not requests: a read answered from the cache leaves it alone.
  std::atomic<int64_t> loads{0};
};

// deltas, complete, status and progress are written on each call, deltas as [] when there are
// none; empty strings are left out. checkedJson depends on the optional being set, so a checked
// value of JSON null is still written.
json::object ReplayResultJson(const ReplayResult& r) {
  json::object o;
  bj::array deltas;
  deltas.reserve(r.deltas.size());
  for (const model::TaskTextDelta& d : r.deltas) deltas.push_back(bj::value_from(d));
  o["deltas"] = std::move(deltas);
  if (!r.text_draft.empty()) o["textDraft"] = r.text_draft;
  if (!r.final_text.empty()) o["finalText"] = r.final_text;
  if (r.checked_json) o["checkedJson"] = *r.checked_json;
  o["complete"] = r.complete;
  o["status"] = r.status;
  if (!r.stage.empty()) o["stage"] = r.stage;
  o["progress"] = r.progress;
  if (!r.error.empty()) o["error"] = r.error;
  return o;
}

// Matches words inside the lowercased type, media words before the fallback words. "Video_Text" is
// refused by "video" before "text" is tried, "storyboard_image" is refused by "image", and
// "agent_chat" reaches the last line and is accepted.
bool IsTextTask(std::string_view type) {
  std::string lower(type);
  // std::tolower is undefined for negative values, which a plain char may hold for non-ASCII
  // bytes; hence the cast to unsigned char.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // A "video_text" task is a video task: the media word found first wins.
  static constexpr std::pair<std::string_view, bool> kOrder[] = {
      {"video", false}, {"image", false}, {"audio", false}, {"text", true}};
  for (const auto& [word, text] : kOrder) {
    if (lower.find(word) != std::string::npos) return text;
  }
  return lower.find("storyboard") != std::string::npos || lower.find("agent") != std::string::npos;
}

// The cache takes its clock from repo_, not from the parameter, which has been moved from by then.
// This needs repo_ to be declared before cache_, since members are initialised in declaration
// order.
Service::Service(repository::Repository repo)
    : repo_(std::move(repo)), cache_(std::make_unique<Cache>(repo_.clock())) {}

// Defined here because destroying the owned Cache needs its full type, which only this source has.
Service::~Service() = default;

Result<model::TaskTextDelta> Service::Append(std::string_view user_id, std::string_view task_id,
                                             std::string_view content) {
  ZX_ASSIGN_OR_RETURN(model::Task task, repository::TaskForUser(repo_, user_id, task_id));
  if (!IsTextTask(task.type)) return Fail(Refusal(kMsgNotTextTask));
  // Trimming is for the test alone; the content is stored with its own spaces and line breaks. The
  // size limit below counts bytes, so a Chinese character in UTF-8 usually uses three.
  if (Trim(content).empty()) return Fail(Refusal(kMsgBlankDelta));
  if (static_cast<int64_t>(content.size()) > kMaxDeltaBytes) {
    return Fail(Refusal(kMsgDeltaTooLarge));
  }
  auto delta = repository::AppendTaskTextDelta(repo_, user_id, task_id, content,
                                               repo_.Now() + kDeltaLife, kLimits);
  // Whether the task is closed and the quota is used up is decided by the store's append, not by
  // the row read above, which may be out of date by now. Other store errors go back unchanged.
  if (!delta) {
    if (delta.error().Is(repository::kErrTextReplayQuotaExceeded)) return Fail(Refusal(kMsgQuota));
    if (delta.error().Is(repository::kErrTextReplayTaskClosed)) {
      return Fail(Refusal(kMsgTaskClosed));
    }
  }
  return delta;
}

Result<ReplayResult> Service::Read(std::string_view user_id, std::string_view task_id,
                                   int64_t after) {
  return ReadFrom(repo_, user_id, task_id, after);
}

Result<ReplayResult> Service::CachedRead(const Context& ctx, std::string_view user_id,
                                         std::string_view task_id, int64_t after) {
  const Context bounded = ctx.WithTimeout(kCachedReadTimeout);
  // The user is part of the key, so an entry loaded for one user is not served to another, and
  // each `after` position has its own entry. Append, Complete and Discard do not touch the cache,
  // so an answer may trail the store until its kCacheFreshness runs out.
  auto got = cache_->reads.Get(bounded, CacheKey{std::string(user_id), std::string(task_id), after},
                               [&](const Context& load) -> Result<platform::Loaded<ReplayResult>> {
                                 cache_->loads.fetch_add(1, std::memory_order_relaxed);
                                 ZX_ASSIGN_OR_RETURN(
                                     ReplayResult r,
                                     ReadFrom(repo_.WithContext(load), user_id, task_id, after));
                                 // Measured before r is moved into the loaded value; afterwards
                                 // its strings and deltas would no longer be there to count.
                                 const int64_t bytes = EstimatedSize(r);
                                 return platform::Loaded<ReplayResult>{std::move(r), bytes};
                               });
  // Only the cache's own busy answer becomes a retryable 503; a failed load or a missing task
  // keeps its error.
  if (!got && got.error().Is(platform::kErrReadCacheBusy)) {
    AppError busy = NewAppError(503, std::string(kMsgReadBusy));
    busy.retryable = true;
    return Fail(busy);
  }
  // A copy with its own deltas, so no caller changes a cached entry.
  return got;
}

Result<model::Task> Service::Complete(std::string_view user_id, std::string_view task_id,
                                      std::string_view text) {
  if (Trim(text).empty()) return Fail(Refusal(kMsgBlankText));
  if (static_cast<int64_t>(text.size()) > kMaxCompletedTextBytes) {
    return Fail(Refusal(kMsgTextTooLarge));
  }
  // Read for its error alone: a task that cannot be read for this user ends here with that error
  // instead of the "cannot complete" refusal.
  ZX_ASSIGN_OR_RETURN(model::Task task, repository::TaskForUser(repo_, user_id, task_id));
  (void)task;
  // "mode" first: readers of the result look at it before the text.
  std::string result =
      "{\"mode\":\"text\",\"text\":" + WriteJson(bj::value(bj::string_view(text))) + "}";
  ZX_ASSIGN_OR_RETURN(bool changed, repository::CompleteTextReplayTask(repo_, user_id, task_id,
                                                                       result, repo_.Now()));
  if (!changed) return Fail(Refusal(kMsgCannotComplete));
  // The result is already stored, so a failed compaction is only logged and the caller still gets
  // the completed task.
  if (Status finalized = Finalize(task_id, "succeeded"); !finalized) {
    (void)repository::WriteTaskLog(repo_, user_id, task_id, model::kTaskLogError,
                                   "文本回放窗口更新失败", finalized.error().Text());
  }
  // Read again so that the returned record shows the stored completion, which the first read
  // predates.
  return repository::TaskForUser(repo_, user_id, task_id);
}

// "failed" and "cancelled" merge the deltas and keep them for kDeltaLife, since ReadFrom takes a
// final text only from a succeeded task. Any other status gets kSucceededLife without a merge.
// Nothing found to compact counts as done.
Status Service::Finalize(std::string_view task_id, std::string_view status) const {
  const bool merge = status == "failed" || status == "cancelled";
  const TimePoint expires = repo_.Now() + (merge ? kDeltaLife : kSucceededLife);
  Status compacted = repository::CompactTaskTextDeltas(repo_, task_id, expires, merge);
  if (!compacted && compacted.error().Is(repository::kErrNotFound)) return Ok();
  return compacted;
}

Status Service::Discard(std::string_view task_id) {
  return repo_.Transaction([&](const repository::Repository& tx) -> Status {
    const sqldb::Value args[] = {std::string(task_id)};
    ZX_ASSIGN_OR_RETURN(int64_t n, repository::DeleteTaskTextDeltasWhere(tx, "task_id = ?", args));
    (void)n;
    return Ok();
  });
}

// Expiry times were set as repo_.Now() plus a lifetime, so the cleanup must use the same clock.
Result<int64_t> Service::Sweep() { return repository::CleanupTaskTextDeltas(repo_, repo_.Now()); }

// The word struct is needed because a function of the same name hides the type.
Result<struct repository::TextReplayStats> Service::Stats() {
  return repository::TextReplayStats(repo_);
}

// Drops the cached reads only; the load counter keeps its value.
void Service::ClearCache() { cache_->reads.Clear(); }

// Relaxed order is enough because the counter guards no other data.
int64_t Service::CacheLoads() const { return cache_->loads.load(std::memory_order_relaxed); }

}  // namespace zolvex::textreplay
