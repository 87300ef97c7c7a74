#include "app/handler/canvas_revision_feed.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <stop_token>
#include <utility>

#include "app/handler/canvas_document_routes.h"

namespace zolvex::handler {

RevisionWatch::RevisionWatch(std::string user_id, std::string canvas_id, int64_t revision,
                             TimePoint start)
    : user_id_(std::move(user_id)),
      canvas_id_(std::move(canvas_id)),
      reported_(revision),
      next_check_(start + kCanvasStreamCheckPeriod),
      next_keep_alive_(start + kCanvasStreamKeepAlivePeriod) {}

std::optional<std::vector<std::string>> RevisionWatch::Tick(TimePoint now,
                                                            const RevisionLookup& revision_of) {
  auto advance = [](TimePoint& next, Duration period, TimePoint at) {
    while (next <= at) next += period;
  };
  std::vector<std::string> out;
  if (next_check_ <= now) {
    advance(next_check_, kCanvasStreamCheckPeriod, now);
    auto revision = revision_of(user_id_, canvas_id_);
    if (!revision) return std::nullopt;  // a deleted canvas ends its streams silently
    if (*revision > reported_) {
      reported_ = *revision;
      out.push_back(fmt::format("event: zadavu.updated\ndata: {{\"revision\":{}}}\n\n", reported_));
    }
  }
  if (next_keep_alive_ <= now) {
    advance(next_keep_alive_, kCanvasStreamKeepAlivePeriod, now);
    out.emplace_back(": keepalive\n\n");
  }
  return out;
}

struct RevisionFeed::Entry {
  Entry(Context c, std::shared_ptr<http::DetachedBody> b, RevisionWatch w)
      : ctx(std::move(c)), body(std::move(b)), watch(std::move(w)) {}
  Context ctx;
  std::shared_ptr<http::DetachedBody> body;
  // The feed thread's.
  RevisionWatch watch;
  std::atomic<bool> gone{false};
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
};

RevisionFeed::RevisionFeed(RevisionLookup revision_of, std::function<const Clock&()> clock)
    : revision_of_(std::move(revision_of)), clock_(std::move(clock)) {}

RevisionFeed::~RevisionFeed() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (sleeping_) sleep_.Cancel();
  }
  if (thread_.joinable()) thread_.join();
  // Outside the lock: a stop callback running now takes it.
  std::vector<std::shared_ptr<Entry>> left;
  {
    std::lock_guard lock(mu_);
    left.swap(entries_);
  }
}

void RevisionFeed::Add(Context ctx, std::shared_ptr<http::DetachedBody> body, RevisionWatch watch) {
  auto entry = std::make_shared<Entry>(ctx, std::move(body), std::move(watch));
  std::thread ended;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    entries_.push_back(entry);
    if (!running_) {
      ended = std::move(thread_);
      running_ = true;
      thread_ = std::thread([this] { Loop(); });
    } else if (sleeping_) {
      sleep_.Cancel();  // the wait is timed again with this stream
    }
  }
  // A thread that ran out of streams is past the lock; it may still be
  // letting go of its last streams.
  if (ended.joinable()) ended.join();
  // A context already done calls back at once.
  entry->on_stop.emplace(ctx.StopToken(), [this, weak = std::weak_ptr<Entry>(entry)] {
    if (auto e = weak.lock()) Drop(*e);
  });
}

void RevisionFeed::Drop(Entry& entry) {
  std::unique_lock lock(mu_);
  entry.gone = true;
  if (!running_ || !sleeping_) return;
  bool all_gone =
      std::all_of(entries_.begin(), entries_.end(), [](const auto& e) { return e->gone.load(); });
  if (!all_gone) return;
  // The last stream gone: the thread stops waiting on the clock before the
  // request that ended counts as over.
  sleep_.Cancel();
  uint64_t round = wakes_;
  cv_.wait(lock, [&] { return wakes_ != round || !running_; });
}

void RevisionFeed::Loop() {
  std::unique_lock lock(mu_);
  std::vector<std::shared_ptr<Entry>> dropped;
  while (!stopping_) {
    auto gone = std::stable_partition(entries_.begin(), entries_.end(),
                                      [](const auto& e) { return !e->gone.load(); });
    dropped.insert(dropped.end(), std::make_move_iterator(gone),
                   std::make_move_iterator(entries_.end()));
    entries_.erase(gone, entries_.end());
    if (entries_.empty()) break;
    TimePoint due = entries_.front()->watch.Due();
    for (const auto& e : entries_) due = std::min(due, e->watch.Due());
    Context sleep = Context::Background().WithCancel();
    sleep_ = sleep;
    sleeping_ = true;
    lock.unlock();
    // Dropped entries go outside the lock (their stop callbacks take it).
    dropped.clear();
    const Clock& clock = clock_();
    bool reached = clock.SleepUntil(sleep, due);
    lock.lock();
    sleeping_ = false;
    ++wakes_;
    cv_.notify_all();
    if (stopping_ || !reached) continue;
    TimePoint now = clock.Now();
    std::vector<std::shared_ptr<Entry>> ready;
    for (const auto& e : entries_) {
      if (!e->gone && e->watch.Due() <= now) ready.push_back(e);
    }
    lock.unlock();
    Run(ready, now);
    ready.clear();
    lock.lock();
  }
  running_ = false;
  cv_.notify_all();
  lock.unlock();
}

void RevisionFeed::Run(const std::vector<std::shared_ptr<Entry>>& due, TimePoint now) {
  // One read per canvas and wake, however many pages have it open.
  std::map<std::pair<std::string, std::string>, Result<int64_t>> read;
  RevisionLookup revision_of = [&](const std::string& user_id, const std::string& canvas_id) {
    auto key = std::make_pair(user_id, canvas_id);
    auto it = read.find(key);
    if (it == read.end()) it = read.emplace(key, revision_of_(user_id, canvas_id)).first;
    return it->second;
  };
  for (const auto& e : due) {
    if (e->ctx.Done()) {
      e->gone = true;
      continue;
    }
    auto messages = e->watch.Tick(now, revision_of);
    if (!messages) {
      e->body->End();
      e->gone = true;
      continue;
    }
    for (const auto& m : *messages) {
      // Write errors are left to the context: a peer that is gone ends it.
      if (!e->body->Send(m)) {
        e->gone = true;
        break;
      }
    }
  }
}

}  // namespace zolvex::handler
