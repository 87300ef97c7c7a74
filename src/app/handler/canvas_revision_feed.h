// The revision messages of open canvases. A RevisionWatch is one stream's
// schedule on the services' clock: a check of the stored revision every
// kCanvasStreamCheckPeriod and a keep-alive every
// kCanvasStreamKeepAlivePeriod from the stream's start, the check first
// when both are due. The RevisionFeed runs the watches of streams detached
// from their requests on one thread, which runs only while a stream is
// open, so an open canvas page costs no thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "system/http/response_writer.h"

namespace zolvex::handler {

// The stored revision of a user's canvas.
using RevisionLookup =
    std::function<Result<int64_t>(const std::string& user_id, const std::string& canvas_id)>;

class RevisionWatch {
 public:
  // A stream that reported `revision` at `start`.
  RevisionWatch(std::string user_id, std::string canvas_id, int64_t revision, TimePoint start);

  // When something is next due.
  TimePoint Due() const { return std::min(next_check_, next_keep_alive_); }
  // Runs what is due at `now`: the messages to send in order, or nullopt
  // when the stream ends (the canvas is gone or cannot be read). A tick
  // that comes late is taken once; the ones it covered are dropped.
  std::optional<std::vector<std::string>> Tick(TimePoint now, const RevisionLookup& revision_of);

 private:
  std::string user_id_;
  std::string canvas_id_;
  int64_t reported_;
  TimePoint next_check_;
  TimePoint next_keep_alive_;
};

class RevisionFeed {
 public:
  // `clock` is asked at every wait, so the services' clock is followed.
  RevisionFeed(RevisionLookup revision_of, std::function<const Clock&()> clock);
  RevisionFeed(const RevisionFeed&) = delete;
  RevisionFeed& operator=(const RevisionFeed&) = delete;
  ~RevisionFeed();

  // Sends `watch`'s messages on `body` until the canvas goes (the body is
  // then ended), the body takes no more, or `ctx` ends.
  void Add(Context ctx, std::shared_ptr<http::DetachedBody> body, RevisionWatch watch);

 private:
  struct Entry;
  void Loop();
  void Drop(Entry& entry);
  void Run(const std::vector<std::shared_ptr<Entry>>& due, TimePoint now);

  RevisionLookup revision_of_;
  std::function<const Clock&()> clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::shared_ptr<Entry>> entries_;
  // The current wait on the clock, cancelled when the set of streams
  // changes.
  Context sleep_ = Context::Background();
  bool sleeping_ = false;
  uint64_t wakes_ = 0;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zolvex::handler
