/*
 * Cancels a request that goes quiet or stays too slow, then sorts its error into a class that
 * tells whether another try may help. The idle timer starts with the watch, StartBody adds the
 * speed check, and RecordBytes feeds both. The two threads agree through did_fire_ under mu_, so
 * at most one of them calls the cancel function. ClassifyTransportError needs to know whether the
 * watch fired, because its cancel and the caller's own look the same in the error.
 */
#include "system/desktopupdate/watch.h"

#include <cerrno>

#include "base/kernel/text.h"
#include "system/desktopupdate/errors.h"
#include "system/outbound/errors.h"
#include "system/outbound/network_condition.h"

namespace zolvex::desktopupdate {

IdleWatch::IdleWatch(const Clock& clock, Duration window, int64_t min_speed, Duration slow_window,
                     std::function<void()> cancel)
    : clock_(clock),
      window_(window),
      min_speed_(min_speed),
      slow_window_(slow_window),
      cancel_(std::move(cancel)),
      stop_ctx_(Context::Background().WithCancel()) {
  last_reset_ = clock_.Now();
  // Started last, since the thread reads last_reset_ at once.
  timer_ = std::jthread([this] { RunTimer(); });
}

IdleWatch::~IdleWatch() { Stop(); }

Duration IdleWatch::SlowTick(Duration slow_window) {
  Duration tick = slow_window / 4;
  return std::clamp<Duration>(tick, std::chrono::milliseconds(10), std::chrono::milliseconds(250));
}

void IdleWatch::Rearm(TimePoint now) { last_reset_ = now; }

void IdleWatch::RunTimer() {
  while (true) {
    TimePoint until;
    {
      std::lock_guard lock(mu_);
      if (stopped_ || did_fire_) return;
      until = last_reset_ + window_;
    }
    // Sleeping without the lock lets RecordBytes move last_reset_ meanwhile. That does not wake
    // the timer, which works out the new deadline when it wakes.
    clock_.SleepUntil(stop_ctx_, until);
    if (stop_ctx_.Done()) return;
    {
      std::lock_guard lock(mu_);
      if (stopped_ || did_fire_) return;
      // A re-arm while the timer slept moved the deadline on.
      if (clock_.Now() < last_reset_ + window_) continue;
      did_fire_ = true;
    }
    // Called after the lock is released, so the function may itself call Fired or Stop.
    cancel_();
    return;
  }
}

void IdleWatch::StartBody() {
  std::lock_guard lock(mu_);
  if (did_fire_ || stopped_) return;
  TimePoint now = clock_.Now();
  Rearm(now);
  // A second call only re-arms. Assigning slow_ again would join the running check while this
  // thread holds the mu_ it needs.
  if (min_speed_ > 0 && slow_window_ > Duration::zero() && !slow_started_) {
    slow_started_ = true;
    checkpoints_ = {{now, total_bytes_}};
    slow_ = std::jthread([this] { RunSlowCheck(); });
  }
}

// Data seen at 7 s of a 60 s window leaves the deadline at 60 s, so the watch can fire up to an
// eighth of the window early.
void IdleWatch::RecordBytes(int64_t n) {
  std::lock_guard lock(mu_);
  total_bytes_ += n;
  if (did_fire_) return;
  TimePoint now = clock_.Now();
  // Re-arming on every chunk would cost a timer change per 64 KiB.
  if (now - last_reset_ >= window_ / 8) Rearm(now);
}

void IdleWatch::RunSlowCheck() {
  const Duration tick = SlowTick(slow_window_);
  const double window_seconds = std::chrono::duration<double>(slow_window_).count();
  while (clock_.SleepFor(stop_ctx_, tick)) {
    {
      std::lock_guard lock(mu_);
      if (did_fire_ || stopped_) return;
      TimePoint t = clock_.Now();
      checkpoints_.push_back({t, total_bytes_});
      TimePoint cutoff = t - slow_window_;
      std::optional<size_t> baseline;
      // The baseline is the newest sample at least one whole window old; older ones are dropped,
      // which keeps the list short.
      for (size_t i = 0; i < checkpoints_.size(); ++i) {
        if (checkpoints_[i].at > cutoff) break;
        baseline = i;
      }
      if (baseline) {
        checkpoints_.erase(checkpoints_.begin(), checkpoints_.begin() + *baseline);
        // After a jump of the clock only two samples may remain, the last old one and the new one:
        // too few to judge a speed by.
        if (checkpoints_.size() < 4) continue;
        const Checkpoint& base = checkpoints_.front();
        double elapsed = std::chrono::duration<double>(t - base.at).count();
        // With 65536 bytes/s over 10 s, 655360 bytes or more pass.
        if (elapsed < window_seconds || static_cast<double>(min_speed_) * elapsed <=
                                            static_cast<double>(total_bytes_ - base.bytes)) {
          continue;
        }
        did_fire_ = true;
      } else {
        continue;
      }
    }
    cancel_();
    return;
  }
}

bool IdleWatch::Fired() const {
  std::lock_guard lock(mu_);
  return did_fire_;
}

void IdleWatch::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Wakes both sleepers. stopped_ is already set, so StartBody can no longer start slow_ during
  // the joins, and mu_ is free for the threads to finish.
  stop_ctx_.Cancel();
  // A cancel function that calls Stop runs on one of these threads, which cannot join itself.
  if (timer_.joinable() && timer_.get_id() != std::this_thread::get_id()) timer_.join();
  if (slow_.joinable() && slow_.get_id() != std::this_thread::get_id()) slow_.join();
}

namespace {

bool TextHas(const Error& error, std::initializer_list<std::string_view> words) {
  std::string text = ToLowerAscii(error.Text());
  for (std::string_view w : words) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Error ClassifyTransportError(const Error& error, bool fired) {
  using Kind = outbound::TransferFailureKind;
  // Keeps a classified error whole, with any wrapping, even when `fired` is true.
  if (error.As<NetFailure>()) return error;
  if (fired) return NewNetFailure(kErrNetworkIdle, error, true);
  // A refused redirect is a decision, not a network fault: no retry helps.
  if (error.Is(kErrHTTPSRequired) || error.Is(kErrTooManyRedirects)) return error;
  // So is an address the outbound policy refuses (this machine, a private
  // network): said in the policy's words, never retried.
  if (const auto* refused = error.As<outbound::BadRequestError>()) {
    return NewNetFailure(Error::New(refused->message), error, false);
  }
  // The watch's own cancel was handled above, so this one came from elsewhere.
  if (error.Is(kErrCanceled)) return error;
  const auto* failure = error.As<outbound::TransferFailure>();
  const Kind kind = failure ? failure->kind : Kind::kOther;
  if (kind == Kind::kProxy || TextHas(error, {"proxyconnect"})) {
    return NewNetFailure(kErrProxyUnreachable, error, false);
  }
  if (kind == Kind::kTls) return NewNetFailure(kErrTLSFailed, error, false);
  if (kind == Kind::kTimeout || error.Is(kErrDeadlineExceeded)) {
    return NewNetFailure(kErrNetworkIdle, error, true);
  }
  if (kind == Kind::kResolve || kind == Kind::kConnect ||
      error.As<outbound::DNSResolutionError>() || error.HasErrno(ECONNREFUSED) ||
      error.HasErrno(EHOSTUNREACH) || error.HasErrno(ENETUNREACH)) {
    return NewNetFailure(kErrServerUnreachable, error, true);
  }
  return NewNetFailure(kErrConnectionLost, error, true);
}

Error ClassifyStatus(int status) {
  bool retryable = status == 408 || status == 429 || status >= 500;
  return NewNetFailure(kErrServerUnavailable, Error::New("HTTP " + std::to_string(status)),
                       retryable);
}

Duration DefaultRetryBackoff(int n) {
  // Also keeps the index below from going negative.
  if (n <= 0) n = 1;
  static constexpr int kSeconds[] = {1, 2, 4, 8};
  if (n <= 4) return std::chrono::seconds(kSeconds[n - 1]);
  return std::chrono::seconds(15);
}

}  // namespace zolvex::desktopupdate
