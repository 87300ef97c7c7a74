/*
 * Holds live task progress in memory in three independent parts. Download records share one
 * ordered map, where a task's entries form one run of keys that ForTask walks by prefix. Reference
 * uploads go through one port per run: the map finds the newest port of a task and the port holds
 * the value, and the two locks are taken one after the other, never nested. Streamed text gathers
 * in a buffer that a full buffer, a timer thread or Close empties, each through FlushLocked under
 * the publisher's mutex.
 */
#include "tasks/task/progress.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "base/kernel/text.h"

namespace zolvex::task {
namespace {

int64_t ProgressUnixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

int DeliveryOutputIndex(std::string_view key) {
  const size_t colon = key.rfind(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view rest = key.substr(colon + 1);
  int index = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), index);
  // from_chars stops at the first character it cannot use, so "2x" parses as 2 with end short of
  // the text's end and is refused as a whole. An empty rest or a number too large for int sets ec
  // and gives 0 as well.
  if (ec != std::errc() || end != rest.data() + rest.size()) return 0;
  return index;
}

// ---- Delivery progress

DeliveryProgressRegistry::DeliveryProgressRegistry(const Clock* clock)
    : clock_(clock ? clock : &RealClock()) {}

void DeliveryProgressRegistry::Record(std::string_view key,
                                      model::TaskDeliveryOutputProgress progress) {
  progress.updated_at = ProgressUnixMillis(clock_->Now());
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(std::string(key), std::move(progress));
}

void DeliveryProgressRegistry::Clear(std::string_view key) {
  std::lock_guard lock(mu_);
  // The map's std::less<> lets find take the string_view without building a string. An unknown key
  // changes nothing.
  if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
}

std::optional<model::TaskDeliveryProgress> DeliveryProgressRegistry::ForTask(
    std::string_view task_id) const {
  // The colon keeps task "t1" from taking the entries of "t10".
  const std::string prefix = Trim(task_id) + ":";
  model::TaskDeliveryProgress out;
  {
    std::lock_guard lock(mu_);
    // Keys with the prefix are neighbours in the map, so the walk can stop at the first mismatch.
    // For "t1:" it starts past "t10:0", because '0' sorts before ':'.
    for (auto it = entries_.lower_bound(prefix);
         it != entries_.end() && it->first.starts_with(prefix); ++it) {
      out.outputs.push_back(it->second);
    }
  }
  if (out.outputs.empty()) return std::nullopt;
  // Map order is text order, which puts "t1:10" before "t1:2"; the sort restores numeric order.
  std::stable_sort(out.outputs.begin(), out.outputs.end(),
                   [](const auto& a, const auto& b) { return a.output_index < b.output_index; });
  return out;
}

// ---- Reference progress

struct TaskReferenceProgressPort::Shared {
  std::mutex mu;
  // Owns the ports strongly while each port points back weakly, so the two do not keep each other
  // alive.
  std::map<std::string, std::shared_ptr<TaskReferenceProgressPort>, std::less<>> ports;
};

void TaskReferenceProgressPort::ReportReference(
    const generation::ReferenceProgress& progress) const {
  // Copied before the lock, so the reporter may reuse its record.
  model::TaskReferenceProgress value;
  value.label = progress.label;
  value.phase = progress.state;
  value.loaded_bytes = progress.sent_bytes;
  value.total_bytes = progress.total_bytes;
  value.bytes_per_second = progress.bytes_per_second;
  value.started_at = progress.started_at;
  value.updated_at = progress.updated_at;
  std::lock_guard lock(mu_);
  // Checked under the same lock that ClearReference closes with, so a racing report is either
  // wiped by the close or ignored after it.
  if (closed_) return;
  value_ = std::move(value);
}

void TaskReferenceProgressPort::ClearReference() const {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    value_.reset();
  }
  std::shared_ptr<Shared> map = map_.lock();
  if (!map) return;
  // Released after the map's lock: it may be the last owner of this port.
  std::shared_ptr<TaskReferenceProgressPort> dropped;
  std::lock_guard lock(map->mu);
  // Compares the port itself, not just the id: once a second run has replaced the entry, the first
  // run's cleanup leaves it alone.
  if (auto it = map->ports.find(task_id_); it != map->ports.end() && it->second.get() == this) {
    dropped = std::move(it->second);
    map->ports.erase(it);
  }
}

std::optional<model::TaskReferenceProgress> TaskReferenceProgressPort::Value() const {
  std::lock_guard lock(mu_);
  return value_;
}

ReferenceProgressMap::ReferenceProgressMap()
    : shared_(std::make_shared<TaskReferenceProgressPort::Shared>()) {}

std::shared_ptr<TaskReferenceProgressPort> ReferenceProgressMap::NewPort(
    std::string_view task_id) const {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<TaskReferenceProgressPort> port(
      new TaskReferenceProgressPort(shared_, std::string(task_id)));
  std::lock_guard lock(shared_->mu);
  shared_->ports.insert_or_assign(std::string(task_id), port);
  return port;
}

std::optional<model::TaskReferenceProgress> ReferenceProgressMap::ForTask(
    std::string_view task_id) const {
  std::shared_ptr<TaskReferenceProgressPort> port;
  {
    std::lock_guard lock(shared_->mu);
    auto it = shared_->ports.find(task_id);
    if (it == shared_->ports.end()) return std::nullopt;
    port = it->second;
  }
  // Read after the map's lock is gone; the local shared_ptr keeps the port alive if it is removed
  // meanwhile. Empty until the first report.
  return port->Value();
}

// ---- Text stream

TextStreamPublisher::TextStreamPublisher(TextStreamOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &RealClock()),
      timer_ctx_(Context::Background().WithCancel()) {}

TextStreamPublisher::~TextStreamPublisher() { Close(); }

void TextStreamPublisher::Publish(std::string_view delta) {
  if (delta.empty()) return;
  std::lock_guard lock(mu_);
  if (disabled_ || closed_) return;
  buffer_.append(delta);
  if (buffer_.size() >= kTextStreamFlushBytes) {
    FlushLocked();
    return;
  }
  // Later deltas do not push the pending flush back, so text is persisted
  // at most one delay after the first delta still unpersisted.
  if (due_) return;
  due_ = clock_->Now() + kTextStreamFlushDelay;
  // Tells one pending flush from the next. If a full buffer flushes generation 1 and a new delta
  // arms generation 2, the timer still sleeping for 1 wakes, sees 2 and goes back to wait for the
  // newer due time.
  ++due_generation_;
  if (!timer_) timer_.emplace([this](std::stop_token stop) { RunTimer(stop); });
  cv_.notify_all();
}

void TextStreamPublisher::Close() {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      FlushLocked();
    }
  }
  // Cancel ends a sleep on the clock, request_stop ends a wait on cv_; the timer can be in either.
  // Both come after mu_ is released, since the timer takes it again before it exits and join would
  // deadlock.
  timer_ctx_.Cancel();
  // Only the generation thread starts the timer, and it is the caller here.
  if (timer_) {
    timer_->request_stop();
    timer_->join();
    timer_.reset();
  }
}

void TextStreamPublisher::FlushLocked() {
  due_.reset();
  if (disabled_ || buffer_.empty()) return;
  std::string text = std::move(buffer_);
  // A moved-from string has unspecified content, so it is emptied before the next append.
  buffer_.clear();
  // Runs with mu_ held, which keeps writes in order but also means append and log_warn must not
  // call back into this publisher.
  Status written = options_.append ? options_.append(options_.user_id, options_.task_id, text)
                                   : Fail("text stream has no store");
  if (written) return;
  disabled_ = true;
  if (options_.log_warn) {
    options_.log_warn(options_.user_id, options_.task_id, kMsgTextStreamDegraded,
                      written.error().Text());
  }
}

void TextStreamPublisher::RunTimer(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!cv_.wait(lock, stop, [this] { return due_.has_value(); })) return;
    const TimePoint due = *due_;
    const uint64_t generation = due_generation_;
    // Sleeping without the lock lets Publish go on filling the buffer.
    lock.unlock();
    const bool reached = clock_->SleepUntil(timer_ctx_, due);
    lock.lock();
    if (!reached) return;
    // A flush in between (a full buffer) took this timer's text already.
    if (due_ && due_generation_ == generation) FlushLocked();
  }
}

}  // namespace zolvex::task
