// Live progress of running tasks that is not worth a database write, held
// in process memory between the worker that reports it and the requests
// that poll it: how far each result download has come, how far the upload
// of a task's reference media has come, and the streamed text of a text
// task, which is persisted in batches rather than one write per delta.
// After a restart all of it starts empty; progress reappears with the next
// report.
//
// Threading contract: every method may be called from any thread. The
// delivery registry and the reference map guard their maps with their own
// mutex; a reference port guards its value with its own. A text stream is
// fed by one generation thread (Publish, Close) while its timer flushes
// from a thread of its own; one mutex serialises them, and writes of one
// task never overlap or change order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/runtime.h"
#include "store/model/task_records.h"

namespace zolvex::task {

// The number after the key's last ":", or 0 when there is none or it is
// not a decimal integer. Whole-task downloads report under index 0.
int DeliveryOutputIndex(std::string_view key);

// Result download progress by delivery key ("<task id>:<output index>").
class DeliveryProgressRegistry {
 public:
  // The real clock when null.
  explicit DeliveryProgressRegistry(const Clock* clock = nullptr);

  // Stores the progress under key, stamped with the current time.
  void Record(std::string_view key, model::TaskDeliveryOutputProgress progress);
  void Clear(std::string_view key);
  // The task's entries by output index; none when it has no entry.
  std::optional<model::TaskDeliveryProgress> ForTask(std::string_view task_id) const;

 private:
  const Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::string, model::TaskDeliveryOutputProgress, std::less<>> entries_;
};

class ReferenceProgressMap;

// The reference upload progress of one run of one task. A closed port
// ignores reports, so a late report never brings back progress that was
// cleared.
class TaskReferenceProgressPort final : public generation::ReferenceProgressPort {
 public:
  void ReportReference(const generation::ReferenceProgress& progress) const override;
  // Closes the port, drops its value and removes the task's entry while it
  // is still this port (a newer run of the task keeps its own).
  void ClearReference() const override;
  std::optional<model::TaskReferenceProgress> Value() const;

 private:
  friend class ReferenceProgressMap;
  struct Shared;
  TaskReferenceProgressPort(std::weak_ptr<Shared> map, std::string task_id)
      : map_(std::move(map)), task_id_(std::move(task_id)) {}

  std::weak_ptr<Shared> map_;
  std::string task_id_;
  mutable std::mutex mu_;
  mutable bool closed_ = false;
  mutable std::optional<model::TaskReferenceProgress> value_;
};

// The current reference progress port of every running task. Copies share
// one map.
class ReferenceProgressMap {
 public:
  ReferenceProgressMap();

  // A new port stored under the task id, replacing an earlier run's.
  std::shared_ptr<TaskReferenceProgressPort> NewPort(std::string_view task_id) const;
  std::optional<model::TaskReferenceProgress> ForTask(std::string_view task_id) const;

 private:
  std::shared_ptr<TaskReferenceProgressPort::Shared> shared_;
};

inline constexpr size_t kTextStreamFlushBytes = 2048;
inline constexpr Duration kTextStreamFlushDelay = std::chrono::milliseconds(500);
inline constexpr std::string_view kMsgTextStreamDegraded = "文本流持久化已降级";

struct TextStreamOptions {
  std::string user_id;
  std::string task_id;
  // Persists one piece of text (user id, task id, text).
  std::function<Status(std::string_view, std::string_view, std::string_view)> append;
  // A warning line of the task log (user id, task id, message, error
  // text). Optional.
  std::function<void(std::string_view, std::string_view, std::string_view, std::string_view)>
      log_warn;
  // The flush timer's clock; the real clock when null.
  const Clock* clock = nullptr;
};

// Collects the text deltas of a streamed text task and persists them at
// most kTextStreamFlushDelay after the first unpersisted delta, at once
// when kTextStreamFlushBytes are buffered, and on Close. A failed write is
// never retried: the stream turns persistence off and leaves one warning;
// the generation itself goes on.
class TextStreamPublisher {
 public:
  explicit TextStreamPublisher(TextStreamOptions options);
  // Closes the stream.
  ~TextStreamPublisher();
  TextStreamPublisher(const TextStreamPublisher&) = delete;
  TextStreamPublisher& operator=(const TextStreamPublisher&) = delete;

  void Publish(std::string_view delta);
  // Persists what is left; later deltas are dropped. The timer has ended
  // when it returns.
  void Close();

 private:
  void FlushLocked();
  void RunTimer(std::stop_token stop);

  TextStreamOptions options_;
  const Clock* clock_;
  Context timer_ctx_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string buffer_;
  std::optional<TimePoint> due_;  // a pending flush
  uint64_t due_generation_ = 0;
  bool disabled_ = false;
  bool closed_ = false;
  std::optional<std::jthread> timer_;  // started with the first pending flush
};

}  // namespace zolvex::task
