// The watch over a request, the failure classes and the retry back-off, on a
// clock the test moves.
#include "system/desktopupdate/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "system/desktopupdate/engine.h"
#include "system/desktopupdate/errors.h"
#include "system/desktopupdate/update_test_support.h"
#include "system/outbound/errors.h"
#include "system/outbound/network_condition.h"

namespace zolvex::desktopupdate {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeClock;

// Waits (in real time, bounded) until the watch cancelled.
class Cancelled {
 public:
  // The function holds a pointer to this object, so the tests declare it before the watch: the
  // watch is then destroyed first and its threads are joined while this still exists.
  std::function<void()> Fn() {
    return [this] {
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    };
  }
  // The cancel comes from a thread of the watch, so moving the fake clock is not enough; the test
  // must give that thread real time to run.
  bool Wait(milliseconds limit = milliseconds(5000)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done_; });
  }
  bool done() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Moves the clock once the watch's timer has gone back to sleep, so no step
// is taken while the timer still looks at the previous time.
void Step(FakeClock& clock, Duration d, int sleepers = 1) {
  // A failed assertion leaves only this helper, with the clock unmoved; the calling test goes on.
  ASSERT_TRUE(clock.WaitForSleepers(sleepers));
  clock.Advance(d);
}

// A minimum speed of 0 keeps the slow check off, so the timer is the one sleeper that Step waits
// for. The clock stops at 59.999 s, just short of the deadline, before the last millisecond.
TEST(IdleWatchTest, FiresAfterTheWindowWithoutData) {
  FakeClock clock;
  Cancelled cancelled;
  IdleWatch watch(clock, seconds(60), 0, Duration::zero(), cancelled.Fn());
  Step(clock, seconds(59));
  Step(clock, milliseconds(999));
  EXPECT_FALSE(cancelled.done());
  Step(clock, milliseconds(1));
  ASSERT_TRUE(cancelled.Wait());
  EXPECT_TRUE(watch.Fired());
  watch.Stop();
}

TEST(IdleWatchTest, DataReArmsAtMostEveryEighthOfTheWindow) {
  FakeClock clock;
  Cancelled cancelled;
  IdleWatch watch(clock, seconds(60), 0, Duration::zero(), cancelled.Fn());
  watch.StartBody();
  Step(clock, seconds(7));
  watch.RecordBytes(100);  // 7 s < 7.5 s: not re-armed
  Step(clock, seconds(52));
  watch.RecordBytes(100);  // 59 s: re-armed, fires at 119 s
  // At 61 s the timer wakes for its old 60 s deadline, finds the new one at 119 s and sleeps
  // again. The next Step waits for that.
  Step(clock, seconds(2));
  Step(clock, seconds(57));
  EXPECT_FALSE(cancelled.done());
  Step(clock, seconds(1));
  ASSERT_TRUE(cancelled.Wait());
}

TEST(IdleWatchTest, SlowTransferIsCancelledOnlyWhenSlowOverTheWholeWindow) {
  // 15384 and 17384 bytes per tick, or 61536 and 69536 bytes/s, lie on either side of the 65536
  // minimum.
  for (int64_t per_tick : {int64_t{65536 / 4 - 1000}, int64_t{65536 / 4 + 1000}}) {
    bool slow = per_tick * 4 < 65536;
    // The period must equal SlowTick for a 10 s window, or the clock would not count the check's
    // sleeps. The idle timer's 60 s sleep is not counted, and the 20 s run never reaches its
    // deadline.
    SteppingClock clock(milliseconds(250));
    Cancelled cancelled;
    IdleWatch watch(clock, seconds(60), 65536, seconds(10), cancelled.Fn());
    watch.StartBody();
    int ticks = 0;
    // Twenty seconds in ticks of 250 ms; once the check fired it sleeps no
    // more.
    while (ticks < 80 && !cancelled.done()) {
      // The check may take its sample before or after the next bytes are added, so a window can
      // hold one tick's bytes more or less. The margins allow for it: 41 × 15384 = 630744 is still
      // below 655360, and 39 × 17384 = 677976 is still above.
      watch.RecordBytes(per_tick);
      if (!clock.Step()) break;
      ++ticks;
    }
    if (slow) {
      ASSERT_TRUE(cancelled.Wait()) << per_tick << " ticks=" << ticks;
      // 40 ticks of 250 ms make the 10 s window; before that no sample is old enough to be the
      // baseline.
      EXPECT_GE(ticks, 40) << "cancelled before a whole window had passed";
    } else {
      EXPECT_EQ(ticks, 80);
      EXPECT_FALSE(cancelled.done()) << per_tick;
    }
    watch.Stop();
  }
}

// The destructor calls Stop once more, so a repeated call has to return without joining again.
TEST(IdleWatchTest, StopIsSafeAfterFiring) {
  FakeClock clock;
  Cancelled cancelled;
  IdleWatch watch(clock, seconds(1), 0, Duration::zero(), cancelled.Fn());
  Step(clock, seconds(2));
  ASSERT_TRUE(cancelled.Wait());
  watch.Stop();
  watch.Stop();
  watch.StartBody();  // after firing nothing starts again
  EXPECT_TRUE(watch.Fired());
}

TEST(IdleWatchTest, SlowCheckTicksWithinBounds) {
  // A quarter would be 2.5 s, cut to the upper bound; in the last case it is 5 ms, raised to the
  // lower one.
  EXPECT_EQ(IdleWatch::SlowTick(seconds(10)), milliseconds(250));
  EXPECT_EQ(IdleWatch::SlowTick(milliseconds(100)), milliseconds(25));
  EXPECT_EQ(IdleWatch::SlowTick(milliseconds(20)), milliseconds(10));
}

// Builds an error that carries the transport's failure kind besides its text.
Error Kind(outbound::TransferFailureKind kind, std::string text) {
  return outbound::WithTransferFailure(Error::New(std::move(text)), kind);
}

TEST(ClassifyTest, TransportErrorsFallIntoTheirClasses) {
  using K = outbound::TransferFailureKind;
  // The same kErrCanceled appears with `fired` true and false, as that flag alone tells an idle
  // request from a cancelled one. `retryable` is not compared when the error comes back unchanged.
  struct Case {
    std::string name;
    Error error;
    bool fired;
    std::optional<Error> is;  // nullopt: returned unchanged
    bool retryable;
  } cases[] = {
      {"watch fired", kErrCanceled, true, kErrNetworkIdle, true},
      {"https refused", kErrHTTPSRequired, false, std::nullopt, false},
      {"caller cancelled", kErrCanceled, false, std::nullopt, false},
      {"proxy", Kind(K::kProxy, "Failed to connect to proxy.example port 3128"), false,
       kErrProxyUnreachable, false},
      {"proxy by its word", Error::New("proxyconnect tcp: refused"), false, kErrProxyUnreachable,
       false},
      {"certificate", Kind(K::kTls, "unable to get local issuer certificate"), false, kErrTLSFailed,
       false},
      // The kind decides, not the words: a timeout that mentions TLS is a
      // timeout.
      {"handshake timeout", Kind(K::kTimeout, "TLS handshake timed out"), false, kErrNetworkIdle,
       true},
      {"deadline", kErrDeadlineExceeded, false, kErrNetworkIdle, true},
      {"name", outbound::NewDNSResolutionError(Error::New("no such host")), false,
       kErrServerUnreachable, true},
      {"resolve", Kind(K::kResolve, "Could not resolve host"), false, kErrServerUnreachable, true},
      {"refused", Kind(K::kConnect, "Failed to connect"), false, kErrServerUnreachable, true},
      {"refused errno", Error::FromErrno(ECONNREFUSED, "connect"), false, kErrServerUnreachable,
       true},
      {"reset", Kind(K::kOther, "Connection reset by peer"), false, kErrConnectionLost, true},
      {"unknown words", Error::New("SSL certificate problem"), false, kErrConnectionLost, true},
  };
  for (const Case& c : cases) {
    Error got = ClassifyTransportError(c.error, c.fired);
    if (!c.is) {
      EXPECT_TRUE(got.SameAs(c.error)) << c.name;
      continue;
    }
    EXPECT_TRUE(got.Is(*c.is)) << c.name << ": " << got.Text();
    // The text is that of the class alone; the transport's own words stay reachable as the cause,
    // checked below.
    EXPECT_EQ(got.Text(), c.is->Text()) << c.name;
    const NetFailure* f = got.As<NetFailure>();
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->retryable, c.retryable) << c.name;
    EXPECT_EQ(FailureCauseText(got), c.error.Text()) << c.name;
    // Classified once, kept as it is.
    EXPECT_TRUE(ClassifyTransportError(got, true).SameAs(got)) << c.name;
  }
}

// An address the outbound policy refuses is no network fault: its own
// words reach the user at once, bare or as the transfer reported it.
TEST(ClassifyTest, RefusedAddressIsSaidAndNotRetried) {
  const std::string words = "不允许访问本机、内网或链路本地地址";
  const Error bare = outbound::BadAuthRequest(words);
  // The second form carries kConnect, which alone would mean an unreachable server and a retry. It
  // passes only because the policy's refusal is looked for before the kind.
  for (const Error& refused :
       {bare, outbound::WithTransferFailure(bare, outbound::TransferFailureKind::kConnect)}) {
    Error got = ClassifyTransportError(refused, false);
    EXPECT_EQ(got.Text(), words);
    const NetFailure* f = got.As<NetFailure>();
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->retryable);
    EXPECT_EQ(PublicError(got), words);
  }
}

// Among the 4xx answers only 408 and 429 are worth repeating. The status itself is kept in the
// cause, since the class is the same for all.
TEST(ClassifyTest, StatusesWorthAnotherTry) {
  for (auto [status, retryable] : {std::pair{404, false},
                                   {403, false},
                                   {408, true},
                                   {429, true},
                                   {500, true},
                                   {503, true},
                                   {416, false}}) {
    Error e = ClassifyStatus(status);
    EXPECT_TRUE(e.Is(kErrServerUnavailable));
    EXPECT_EQ(e.As<NetFailure>()->retryable, retryable) << status;
    EXPECT_EQ(FailureCauseText(e), "HTTP " + std::to_string(status));
  }
}

TEST(BackoffTest, DoublesToEightThenStaysAtFifteen) {
  std::vector<int64_t> got;
  for (int n = 0; n <= 7; ++n)
    got.push_back(std::chrono::duration_cast<seconds>(DefaultRetryBackoff(n)).count());
  // The first entry is for n = 0, which counts as the first failure.
  EXPECT_EQ(got, (std::vector<int64_t>{1, 1, 2, 4, 8, 15, 15, 15}));
}

// A clock whose sleeps end at once, moving the time to their end, so the
// waits the retry loop asked for can be read back.
class JumpingClock final : public Clock {
 public:
  TimePoint Now() const override { return now_; }
  bool SleepUntil(const Context& ctx, TimePoint until) const override {
    // An ended context records no wait and leaves the time alone, so `waits` holds only sleeps
    // that ran to their end.
    if (ctx.Done()) return false;
    waits.push_back(std::chrono::duration_cast<seconds>(until - now_).count());
    now_ = until;
    return true;
  }
  // Whole seconds, mutable because the Clock interface is const. There is no lock, so this clock
  // suits only code that sleeps on the test's own thread.
  mutable std::vector<int64_t> waits;

 private:
  mutable TimePoint now_{};
};

class RetryTest : public ::testing::Test {
 protected:
  Engine MakeEngine() {
    EngineOptions o;
    o.current_version = "v1.0.0";
    o.data_dir = dir_.path().string();
    // The engine keeps a pointer to the fixture's clock, which outlives the engine each test makes
    // locally.
    o.clock = &clock_;
    o.locate = [] { return Result<Target>(Target{}); };
    return Engine(std::move(o));
  }
  testing::TempDir dir_;
  JumpingClock clock_;
};

// The limit of 7 counts failures in a row. Call 7 brings data, so its failure counts as the first
// of a new row, and call 13 is the seventh of that row. It ends the loop without a wait, which
// leaves 12 waits for 13 calls.
TEST_F(RetryTest, WaitsGrowAndResetAfterData) {
  Engine e = MakeEngine();
  int calls = 0;
  Status s = e.Retry(Context::Background(), "download", 7, [&]() -> Engine::AttemptOutcome {
    ++calls;
    bool progressed = calls == 7;
    return {progressed,
            Fail(NewNetFailure(kErrConnectionLost, Error::New("unexpected EOF"), true))};
  });
  ASSERT_FALSE(s);
  // Six failures without data, then one with data (the next wait is 1 s
  // again), then failures until seven in a row.
  EXPECT_EQ(clock_.waits, (std::vector<int64_t>{1, 2, 4, 8, 15, 15, 1, 2, 4, 8, 15, 15}));
  EXPECT_EQ(calls, 13);
  // The flag stays set after the loop has given up.
  EXPECT_TRUE(e.Snapshot().reconnecting);
}

TEST_F(RetryTest, FailuresThatNoRetryHelpsEndAtOnce) {
  Engine e = MakeEngine();
  // Two different reasons to stop: the first error is no NetFailure at all, while the other two
  // are, but are marked as not retryable.
  for (Error error : {Error::New("更新信息过大"), ClassifyStatus(404),
                      NewNetFailure(kErrTLSFailed, Error::New("x509"), false)}) {
    int calls = 0;
    Status s = e.Retry(Context::Background(), "check", 3, [&]() -> Engine::AttemptOutcome {
      ++calls;
      return {false, Fail(error)};
    });
    EXPECT_FALSE(s);
    EXPECT_EQ(calls, 1) << error.Text();
  }
  EXPECT_TRUE(clock_.waits.empty());
  EXPECT_FALSE(e.Snapshot().reconnecting);  // only downloads reconnect
}

// The retry loop has to find the NetFailure beneath the "mirror 1" wrapper. The limit counts
// attempts, the first included, so 3 means three calls.
TEST_F(RetryTest, WrappedNetworkFailuresAreStillRetried) {
  Engine e = MakeEngine();
  int calls = 0;
  Status s = e.Retry(Context::Background(), "check", 3, [&]() -> Engine::AttemptOutcome {
    ++calls;
    return {false, Fail(Error::Wrap("mirror 1", ClassifyStatus(503)))};
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(calls, 3);
  // Classifying the result again returns it with its wrapper, even with `fired` true.
  EXPECT_TRUE(ClassifyTransportError(s.error(), true).SameAs(s.error()));
}

TEST_F(RetryTest, EndedContextStopsTheWait) {
  Engine e = MakeEngine();
  Context ctx = Context::Background().WithCancel();
  int calls = 0;
  Status s = e.Retry(ctx, "download", 5, [&]() -> Engine::AttemptOutcome {
    ++calls;
    // Cancelled during the attempt, so the 503, which would otherwise be retried up to five times,
    // meets an ended context before the second call.
    ctx.Cancel();
    return {false, Fail(ClassifyStatus(503))};
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zolvex::desktopupdate
