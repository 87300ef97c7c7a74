/*
 * Exercises the platform service through its public calls, against an in-memory settings store, a
 * table of channel limits and a fake clock, so no database is needed. A test usually builds a
 * Fixture, puts JSON documents into the store or makes its reads fail, calls the service, then
 * checks the result, the exact error text or how often the store was read. Slot tests also look at
 * the coordinator the service shares with the fixture, to see which scope is really held. Time
 * moves when a test advances the clock, except for context deadlines, which run on their own.
 */
#include "base/platform/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <map>
#include <thread>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/time_text.h"
#include "base/testing/fake_clock.h"

namespace zolvex::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The settings rows of a workspace database, held in memory, with a count of
// reads and an optional failure for every read.
class MemorySettings final : public SettingsReader {
 public:
  Result<std::optional<StoredSetting>> SystemSetting(const Context& ctx,
                                                     std::string_view key) const override {
    // Counted before the context and failure checks, so a read that fails still adds one; the
    // tests that compare read counts depend on this.
    reads.fetch_add(1);
    ZX_RETURN_IF_ERROR(ctx.Err());
    std::lock_guard lock(mu);
    if (failure) return Fail(*failure);
    auto it = rows.find(std::string(key));
    if (it == rows.end()) return std::optional<StoredSetting>();
    return std::optional<StoredSetting>(it->second);
  }
  // Replaces the row if the key exists. The update time is the same for every row, which lets a
  // test compare the rendered timestamp with a fixed text.
  void Put(std::string key, std::string value, std::string by = "admin") {
    std::lock_guard lock(mu);
    rows[std::move(key)] =
        StoredSetting{std::move(value), std::move(by), *ParseTime("2026-03-04 05:06:07+00:00")};
  }
  // Makes later reads return `e` even for keys that have a row; nullopt ends the failure and the
  // stored rows show again.
  void FailWith(std::optional<Error> e) {
    std::lock_guard lock(mu);
    failure = std::move(e);
  }

  // Mutable because SystemSetting is const, and atomic because it is changed before the mutex is
  // taken.
  mutable std::atomic<int> reads{0};

 private:
  mutable std::mutex mu;
  std::map<std::string, StoredSetting> rows;
  std::optional<Error> failure;
};

// A named value rather than one made on the spot, so a test can check with Is() that the host's
// own error is still in the chain the service returns.
inline const Error kErrNoChannel = Error::New("record not found");

// System channels and their own limits; an unknown id is not found.
class ChannelTable final : public Host {
 public:
  explicit ChannelTable(std::map<std::string, int> limits) : limits_(std::move(limits)) {}
  // Returns the configured number unchecked. Tables in the tests hold 0 and 1000 on purpose, to
  // see how the service treats a channel without a limit and one beyond the range.
  Result<int> ChannelConcurrencyLimit(const Context&, std::string_view id) const override {
    asked.fetch_add(1);
    auto it = limits_.find(std::string(id));
    if (it == limits_.end()) return Fail(kErrNoChannel);
    return it->second;
  }
  // Lets a test prove that the service did not ask the host about a channel.
  mutable std::atomic<int> asked{0};

 private:
  std::map<std::string, int> limits_;
};

EnvLookup ServiceEnvOf(std::map<std::string, std::string> vars) {
  return FixedEnv({vars.begin(), vars.end()});
}

// One service with its collaborators, kept reachable so a test can change or inspect them behind
// the service's back. `local` picks the mode, `channels` maps a channel id to its limit, and `env`
// holds the variables the service sees.
struct Fixture {
  explicit Fixture(bool local, std::map<std::string, int> channels = {},
                   std::map<std::string, std::string> env = {})
      : settings(std::make_shared<MemorySettings>()),
        host(std::make_shared<ChannelTable>(std::move(channels))),
        coordinator(std::make_shared<Coordinator>(clock)),
        service(Service::NewForMode(
            settings, coordinator, host, local,
            ServiceOptions{.env = ServiceEnvOf(std::move(env)), .clock = &clock})) {}

  // Declared first because members are built in this order and destroyed in reverse: the
  // coordinator and the service are both given this clock, so it must exist before them and go
  // after them.
  testing::FakeClock clock;
  std::shared_ptr<MemorySettings> settings;
  std::shared_ptr<ChannelTable> host;
  std::shared_ptr<Coordinator> coordinator;
  std::unique_ptr<Service> service;
};

// Uses EXPECT because gtest's ASSERT macros need a function returning void. When the status is a
// success or carries no AppError, it records a failure and returns an empty AppError, so the
// caller's field checks fail too instead of reading a missing object.
AppError MustAppError(const Status& s) {
  EXPECT_FALSE(s.has_value());
  if (s.has_value()) return {};
  const AppError* app = FindAppError(s.error());
  EXPECT_NE(app, nullptr) << s.error().Text();
  return app ? *app : AppError{};
}

TEST(ServicePolicyTest, StoredWorkerConcurrencyOutOfRangeIsRefused) {
  Fixture f(false);
  // 1000 is one past the upper bound of 999. The value is refused, not clamped.
  f.settings->Put("runtime_policy", R"({"task":{"workerConcurrency":1000}})");
  Result<RuntimePolicySetting> p = f.service->RuntimePolicy();
  // Drops the policy value and keeps the error, since MustAppError takes a Status and not a typed
  // Result.
  AppError app = MustAppError(p.has_value() ? Ok() : Fail(p.error()));
  EXPECT_EQ(app.status, 400);
  EXPECT_EQ(app.reason, "invalid_argument");
  EXPECT_EQ(app.message, "Worker 并发数必须是 1-999 的整数");
  EXPECT_FALSE(f.service->PublicRuntimeLimits().has_value());
}

TEST(ServicePolicyTest, ReadsTheStoredDocumentOverTheDefaults) {
  Fixture f(false, {}, {{"ZADAVU_WORKER_CONCURRENCY", "6"}});
  // No row: the defaults, with the environment's override.
  Result<RuntimePolicySetting> p = f.service->RuntimePolicy();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->task.worker_concurrency, 6);
  EXPECT_EQ(p->resource.resource_upload_mb, 50);

  // The document sets one field and leaves `task` empty. Upload size becomes 80, while worker
  // concurrency stays at the environment's 6: fields are merged one by one, not document by
  // document.
  f.settings->Put("runtime_policy", R"({"resource":{"resourceUploadMB":80},"task":{}})");
  p = f.service->RuntimePolicy();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->resource.resource_upload_mb, 80);
  EXPECT_EQ(p->task.worker_concurrency, 6);
  EXPECT_EQ(
      *f.service->PublicRuntimeLimits(),
      (PublicRuntimeLimits{
          .active_task_limit = 5, .resource_upload_mb = 80, .recycle_bin_retention_days = 30}));

  // An empty or blank row is an error, unlike a missing row, which means defaults. A number
  // written as a string is refused as well. These format errors carry no AppError, in contrast to
  // an out-of-range value, which yields a 400.
  for (std::string bad : {"", "   ", R"({"task":{"workerConcurrency":"3"}})"}) {
    f.settings->Put("runtime_policy", bad);
    p = f.service->RuntimePolicy();
    ASSERT_FALSE(p.has_value()) << bad;
    EXPECT_EQ(p.error().Text(), "资源与请求策略配置格式无效");
    EXPECT_EQ(FindAppError(p.error()), nullptr);
  }

  // Replaces the format error from the last bad row: a store failure reaches the caller with its
  // text unchanged.
  f.settings->FailWith(Error::New("disk I/O error"));
  p = f.service->RuntimePolicy();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "disk I/O error");
}

TEST(ServicePolicyTest, AChangedSettingAppliesToTheNextRead) {
  // Shared with the lookup below, so the test can change a variable after the service was built.
  // The transparent comparator lets find() take a string_view without making a string.
  auto vars = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  (*vars)["ZADAVU_WORKER_CONCURRENCY"] = "6";
  auto settings = std::make_shared<MemorySettings>();
  // Coordinator and host may be null here because the test only reads the policy.
  auto service = Service::NewForMode(settings, nullptr, nullptr, false,
                                     ServiceOptions{.env = [vars](std::string_view name) {
                                       auto it = vars->find(name);
                                       return it == vars->end() ? std::string() : it->second;
                                     }});
  // Returns -1 on failure, a value no expectation below asks for, so a refused policy cannot pass
  // as a real number.
  auto worker = [&] {
    Result<RuntimePolicySetting> p = service->RuntimePolicy();
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    return p ? p->task.worker_concurrency : -1;
  };
  EXPECT_EQ(worker(), 6);
  (*vars)["ZADAVU_WORKER_CONCURRENCY"] = "7";
  // Called after the map has changed and before the next read; the same order is kept for the
  // change to 8.
  NoteEnvChanged();
  EXPECT_EQ(worker(), 7);

  // A stored document that leaves the field out keeps following the
  // environment's default, and its own changes apply at once.
  settings->Put("runtime_policy", R"({"resource":{"resourceUploadMB":80},"task":{}})");
  EXPECT_EQ(worker(), 7);
  (*vars)["ZADAVU_WORKER_CONCURRENCY"] = "8";
  NoteEnvChanged();
  EXPECT_EQ(worker(), 8);
  settings->Put("runtime_policy", R"({"task":{"workerConcurrency":3}})");
  EXPECT_EQ(worker(), 3);
  settings->Put("runtime_policy", R"({"task":{"workerConcurrency":1000}})");
  // Asked twice so that a repeated read of the same bad document is seen to fail again, rather
  // than fall back to the 3 that was valid before.
  EXPECT_FALSE(service->RuntimePolicy().has_value());
  EXPECT_FALSE(service->RuntimePolicy().has_value());
  settings->Put("runtime_policy", R"({"task":{}})");
  EXPECT_EQ(worker(), 8);
}

TEST(ServicePolicyTest, LocalModeNeverReadsTheDatabase) {
  Fixture f(true);
  // Neither row parses, so a read of either would make the calls below fail; the zero read count
  // at the end confirms that none took place.
  f.settings->Put("runtime_policy", "not json");
  f.settings->Put("feature_availability", "not json");
  Result<RuntimePolicySetting> p = f.service->RuntimePolicy();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, SelfUseRuntimePolicy());
  // The canonical form lists keys alphabetically, so recycleBinRetentionDays comes before
  // resourceUploadMB although the struct names them the other way round.
  EXPECT_EQ(WriteCanonicalJson(boost::json::value_from(*f.service->PublicRuntimeLimits())),
            R"({"activeTaskLimit":999,"recycleBinRetentionDays":0,"resourceUploadMB":2048})");
  EXPECT_TRUE(f.service->FeatureAvailability().has_value());
  // has_value() shows that the key is known, not that the feature is on. An unknown key such as
  // "assistant" gives an error instead of false.
  EXPECT_TRUE(f.service->FeatureEnabled("shortDrama").has_value());
  EXPECT_FALSE(f.service->FeatureEnabled("assistant").has_value());
  EXPECT_TRUE(f.service->RecordChannelResult(Context::Background(), "ch", true).has_value());
  EXPECT_EQ(f.settings->reads.load(), 0);
}

TEST(ServicePolicyTest, RuntimePolicyWithRepoReadsTheGivenRepository) {
  MemorySettings repo;
  repo.Put("runtime_policy", R"({"task":{"activeTaskLimit":9}})");
  // Local mode answers 999 without touching the repository, although its row says 9; the same call
  // with false reads once and gets 9.
  Result<RuntimePolicySetting> local = RuntimePolicyWithRepo(&repo, true, ServiceEnvOf({}));
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->task.active_task_limit, 999);
  EXPECT_EQ(repo.reads.load(), 0);
  Result<RuntimePolicySetting> stored = RuntimePolicyWithRepo(&repo, false, ServiceEnvOf({}));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->task.active_task_limit, 9);
  EXPECT_EQ(repo.reads.load(), 1);
}

TEST(ServicePolicyTest, ConcurrencySettingIsReadAtMostEveryTwoSeconds) {
  Fixture f(false);
  f.settings->Put("runtime_policy", R"({"task":{"channelConcurrency":4}})");
  EXPECT_EQ(f.service->RuntimeConcurrencySetting()->channel_concurrency, 4);
  f.settings->Put("runtime_policy", R"({"task":{"channelConcurrency":5}})");
  // The setting read at time 0 is served until 2000 ms have passed. At 1999 ms the old 4 comes
  // back and the count is still 1; one millisecond later the store is read again and gives 5.
  f.clock.Advance(milliseconds(1999));
  EXPECT_EQ(f.service->RuntimeConcurrencySetting()->channel_concurrency, 4);
  EXPECT_EQ(f.settings->reads.load(), 1);
  f.clock.Advance(milliseconds(1));
  EXPECT_EQ(f.service->RuntimeConcurrencySetting()->channel_concurrency, 5);

  // A failed read is retried after one second, not before.
  f.clock.Advance(seconds(2));
  f.settings->FailWith(Error::New("database is locked"));
  EXPECT_FALSE(f.service->RuntimeConcurrencySetting().has_value());
  // The store works again from here, yet the call at 999 ms still fails, because the failure
  // itself is remembered until the full second is over.
  f.settings->FailWith(std::nullopt);
  f.clock.Advance(milliseconds(999));
  EXPECT_FALSE(f.service->RuntimeConcurrencySetting().has_value());
  f.clock.Advance(milliseconds(1));
  EXPECT_EQ(f.service->RuntimeConcurrencySetting()->channel_concurrency, 5);
  // Four reads: the first one, the one at 2 s, the failed one and the retry. The calls at 1999 ms
  // and 999 ms were answered from memory.
  EXPECT_EQ(f.settings->reads.load(), 4);
}

// The scope a slot is held under is full after `limit` holders.
bool ScopeFull(Coordinator& c, const std::string& scope, int limit) {
  // Probes by taking a lease and giving it back at once, so the holder count is the same
  // afterwards. An empty lease means full. The result is dereferenced unchecked, so the
  // coordinator must not return an error here.
  auto lease = c.AcquireLease(Context::Background(), scope, limit, seconds(1));
  if (*lease) (*lease)->Release();
  return !*lease;
}

TEST(ChannelSlotTest, LocalModeUsesThePolicyLimitWhenTheChannelHasNone) {
  // A configured limit of 0 stands for "none set", so the policy's 999 applies.
  Fixture f(true, {{"ch-1", 0}});
  ChannelSlot slot =
      f.service->AcquireChannelSlot(Context::Background(), " ch-1 ", "x", seconds(60));
  ASSERT_TRUE(slot.err.has_value()) << slot.err.error().Text();
  EXPECT_EQ(slot.limit, 999);
  ASSERT_TRUE(slot.release);
  // Not full at 2 but full at 1 means exactly one holder. It also shows that the scope is
  // "channel:" plus the trimmed id, and that the fallback "x" was not used.
  EXPECT_FALSE(ScopeFull(*f.coordinator, "channel:ch-1", 2));
  EXPECT_TRUE(ScopeFull(*f.coordinator, "channel:ch-1", 1));
  slot.release();
  EXPECT_FALSE(ScopeFull(*f.coordinator, "channel:ch-1", 1));
}

TEST(ChannelSlotTest, AThirdCallerWaitsForOneOfTwoSlots) {
  Fixture f(true, {{"ch-2", 2}});
  ChannelSlot a = f.service->AcquireChannelSlot(Context::Background(), "ch-2", "", seconds(60));
  ChannelSlot b = f.service->AcquireChannelSlot(Context::Background(), "ch-2", "", seconds(60));
  ASSERT_TRUE(a.err.has_value());
  ASSERT_TRUE(b.err.has_value());
  EXPECT_EQ(a.limit, 2);
  std::atomic<bool> done{false};
  // Declared before the thread that writes it, and read only after join(), so the main thread sees
  // the finished slot.
  ChannelSlot c;
  std::jthread third([&] {
    c = f.service->AcquireChannelSlot(Context::Background(), "ch-2", "", seconds(60));
    done = true;
  });
  // Returns once the third caller sleeps on the fake clock. Without it, the check that `done` is
  // false could pass merely because the thread had not started yet.
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  EXPECT_FALSE(done.load());
  // The slot is freed before time moves, so the waiter finds it when the clock wakes it.
  a.release();
  f.clock.Advance(seconds(2));
  third.join();
  ASSERT_TRUE(c.err.has_value());
  EXPECT_EQ(c.limit, 2);
  // `b` and `c` now hold the two slots.
  EXPECT_TRUE(ScopeFull(*f.coordinator, "channel:ch-2", 2));
}

// `limit` is the value expected in the returned slot and in the message, not the one configured
// for the channel.
struct SlotFailureCase {
  std::string name;
  std::string channel;
  std::string fallback;
  int limit;
  std::string message;
};

TEST(ChannelSlotTest, FailuresNameTheScopeAndTheLimit) {
  Fixture f(true, {{"big", 1000}});
  // Each failure reports the policy limit of 999, even for "big", whose own 1000 is rejected. When
  // channel and fallback are both blank, the message says "unknown" in place of a scope.
  const SlotFailureCase cases[] = {
      {"limit out of range", "big", "", 999,
       "获取渠道并发配额失败（渠道 big，并发上限 999）：渠道并发配置超出 1-999 范围"},
      {"unknown channel", "ghost", "", 999,
       "获取渠道并发配额失败（渠道 ghost，并发上限 999）：读取渠道并发配置失败：record not found"},
      {"no scope at all", "  ", " ", 999,
       "获取渠道并发配额失败（渠道 unknown，并发上限 999）：渠道并发范围为空"},
  };
  for (const SlotFailureCase& c : cases) {
    ChannelSlot slot =
        f.service->AcquireChannelSlot(Context::Background(), c.channel, c.fallback, seconds(60));
    ASSERT_FALSE(slot.err.has_value()) << c.name;
    EXPECT_FALSE(slot.release) << c.name;
    EXPECT_EQ(slot.limit, c.limit) << c.name;
    EXPECT_EQ(slot.err.error().Text(), c.message) << c.name;
    // The extra wrapping shows that the details are found deeper in the error chain, and that the
    // outer "call" text does not get into the message.
    ChannelSlotFailure details = ChannelSlotFailureDetails(Error::Wrap("call", slot.err.error()));
    EXPECT_EQ(details.code, "channel_concurrency_unavailable") << c.name;
    EXPECT_EQ(details.message, c.message) << c.name;
  }
  ChannelSlot ghost = f.service->AcquireChannelSlot(Context::Background(), "ghost", "", seconds(1));
  EXPECT_TRUE(ghost.err.error().Is(kErrNoChannel));
}

TEST(ChannelSlotTest, ABlankChannelUsesTheFallbackWithoutAskingTheHost) {
  // The host has a limit of 1 under this very id. Getting 999 shows that a fallback scope follows
  // the policy limit, and the scope check shows it is trimmed and prefixed like a channel id.
  Fixture f(true, {{"custom:api.example.com", 1}});
  ChannelSlot slot = f.service->AcquireChannelSlot(Context::Background(), "",
                                                   " custom:api.example.com ", seconds(60));
  ASSERT_TRUE(slot.err.has_value());
  EXPECT_EQ(slot.limit, 999);
  EXPECT_EQ(f.host->asked.load(), 0);
  EXPECT_TRUE(ScopeFull(*f.coordinator, "channel:custom:api.example.com", 1));
}

TEST(ChannelSlotTest, WaitsEndWithTheCallersContext) {
  Fixture f(true, {{"one", 1}});
  ChannelSlot held = f.service->AcquireChannelSlot(Context::Background(), "one", "", seconds(60));
  ASSERT_TRUE(held.err.has_value());

  // The deadline passes while the caller waits (the fake clock never moves,
  // so only the deadline can end the wait).
  Context deadline = Context::Background().WithTimeout(milliseconds(20));
  ChannelSlot timed = f.service->AcquireChannelSlot(deadline, "one", "", seconds(60));
  ASSERT_FALSE(timed.err.has_value());
  EXPECT_TRUE(timed.err.error().Is(kErrDeadlineExceeded));
  ChannelSlotFailure t = ChannelSlotFailureDetails(timed.err.error());
  EXPECT_EQ(t.code, "channel_concurrency_wait_timeout");
  EXPECT_EQ(t.message, "等待渠道并发槽位超时（渠道 one，并发上限 1）");

  Context cancel = Context::Background().WithCancel();
  ChannelSlot cancelled;
  std::jthread waiter(
      [&] { cancelled = f.service->AcquireChannelSlot(cancel, "one", "", seconds(60)); });
  // Ensures the caller is already waiting, so the cancellation ends a wait and not a call that has
  // yet to begin.
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  cancel.Cancel();
  waiter.join();
  ASSERT_FALSE(cancelled.err.has_value());
  EXPECT_TRUE(cancelled.err.error().Is(kErrCanceled));
  ChannelSlotFailure c = ChannelSlotFailureDetails(cancelled.err.error());
  EXPECT_EQ(c.code, "channel_concurrency_wait_cancelled");
  EXPECT_EQ(c.message, "等待渠道并发槽位已取消（渠道 one，并发上限 1）");

  // An error that did not come from a channel slot gives empty details, so callers can test the
  // code for emptiness.
  EXPECT_EQ(ChannelSlotFailureDetails(Error::New("other")).code, "");
}

TEST(ChannelSlotTest, AFailedPolicyReadStillGivesAUsableLimit) {
  // The environment's 7 is in range and is used as it is; 5000 is above 999, so the limit becomes
  // 3.
  const std::pair<std::string, int> cases[] = {{"7", 7}, {"5000", 3}};
  for (const auto& [env, want] : cases) {
    Fixture f(false, {}, {{"ZADAVU_CHANNEL_CONCURRENCY", env}});
    f.settings->FailWith(Error::New("database is locked"));
    ChannelSlot slot = f.service->AcquireChannelSlot(Context::Background(), "", "fb", seconds(60));
    // The slot is still refused when the policy cannot be read; the limit is filled in for the
    // message and the caller.
    ASSERT_FALSE(slot.err.has_value());
    EXPECT_EQ(slot.limit, want) << env;
    EXPECT_EQ(slot.err.error().Text(), "获取渠道并发配额失败（渠道 fb，并发上限 " +
                                           std::to_string(want) +
                                           "）：读取全局并发配置失败：database is locked");
  }
}

TEST(ChannelSlotTest, WithoutCoordinatorSlotsAndRatesAreUnavailable) {
  testing::FakeClock clock;
  // Local mode needs no settings store, so the missing coordinator is what makes these calls fail.
  auto service = Service::NewForMode(nullptr, nullptr, nullptr, true,
                                     ServiceOptions{.env = ServiceEnvOf({}), .clock = &clock});
  ChannelSlot slot = service->AcquireChannelSlot(Context::Background(), "ch", "", seconds(1));
  ASSERT_FALSE(slot.err.has_value());
  EXPECT_EQ(slot.err.error().Text(),
            "获取渠道并发配额失败（渠道 ch，并发上限 999）：运行时协调器未初始化");
  EXPECT_EQ(
      service->AcquireCustomRelaySlot(Context::Background(), "k", 1, seconds(1)).error().Text(),
      "运行时协调器未初始化");
  EXPECT_EQ(service->AllowRequest(Context::Background(), "k", 1, seconds(1)).error().Text(),
            "运行时协调器未初始化");
  // This call has no way to return an error, so it answers with the whole window it was given.
  EXPECT_EQ(service->RequestRetryAfter(Context::Background(), "k", seconds(60)), seconds(60));
  EXPECT_EQ(service->RecordChannelResult(Context::Background(), "ch", false).error().Text(),
            "运行时协调器未初始化");
}

TEST(ServiceLimitsTest, CustomRelaySlotsAndRatesGoThroughTheCoordinator) {
  Fixture f(true);
  Context ctx = Context::Background();
  Result<ReleaseFunc> first = f.service->AcquireCustomRelaySlot(ctx, "user-1", 1, seconds(60));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(*first);
  Result<ReleaseFunc> second = f.service->AcquireCustomRelaySlot(ctx, "user-1", 1, seconds(60));
  ASSERT_TRUE(second.has_value());
  // A full relay scope is a success holding an empty function, returned at once, whereas a channel
  // slot makes the caller wait. Callers must check both the result and the function.
  EXPECT_FALSE(*second);
  EXPECT_TRUE(ScopeFull(*f.coordinator, "custom-relay:user-1", 1));
  (*first)();
  EXPECT_TRUE(*f.service->AcquireCustomRelaySlot(ctx, "user-1", 1, seconds(60)));

  EXPECT_TRUE(*f.service->AllowRequest(ctx, "upload:u", 1, seconds(60)));
  EXPECT_FALSE(*f.service->AllowRequest(ctx, "upload:u", 1, seconds(60)));
  f.clock.Advance(seconds(20));
  // The single request allowed at time 0 fills the 60 s window; 20 s later, 40 s remain.
  EXPECT_EQ(f.service->RequestRetryAfter(ctx, "upload:u", seconds(60)), seconds(40));
}

TEST(ServiceLimitsTest, RecordChannelResultPassesPolicyErrorsOn) {
  Fixture f(false);
  // Outside local mode, recording a result needs the policy, so broken JSON fails the call, while
  // an empty object is valid and leaves the defaults in place.
  f.settings->Put("runtime_policy", "{");
  EXPECT_EQ(f.service->RecordChannelResult(Context::Background(), "ch", true).error().Text(),
            "资源与请求策略配置格式无效");
  f.settings->Put("runtime_policy", "{}");
  EXPECT_TRUE(f.service->RecordChannelResult(Context::Background(), "ch", true).has_value());
}

TEST(FeatureTest, LocalModeHasEverythingButTheFrontendModelCatalogue) {
  Fixture f(true);
  for (const FeatureSwitch& s : FeatureSwitches()) {
    // Walks the full switch list, so a switch added later is expected to be on in local mode
    // unless this condition changes.
    EXPECT_EQ(*f.service->FeatureEnabled(s.key), s.key != "frontendModels") << s.key;
  }
  AppError app = MustAppError(f.service->RequireFeature("frontendModels"));
  EXPECT_EQ(app.status, 403);
  EXPECT_EQ(app.code, 403);
  EXPECT_EQ(app.reason, "forbidden");
  EXPECT_EQ(app.message, "当前工作区未开放此功能");
  EXPECT_TRUE(f.service->RequireFeature("pluginCenter").has_value());
  // An unknown key has its own error text, distinct from the 403 given for a known feature that is
  // off.
  EXPECT_EQ(f.service->FeatureEnabled("assistant").error().Text(), "未知功能开放配置");
  EXPECT_EQ(f.service->RequireFeature("assistant").error().Text(), "未知功能开放配置");
  // This writer keeps the fields in declared order, unlike the canonical one. With no stored row,
  // `configured` is false, the time is the zero time and updatedBy is left out.
  EXPECT_EQ(WriteJson(boost::json::value_from(*f.service->FeatureAvailability())),
            R"({"shortDramaEnabled":true,"taskCenterEnabled":true,"customChannelsEnabled":true,)"
            R"("frontendModelsEnabled":false,"pluginCenterEnabled":true,)"
            R"("systemPluginsVisibleToUsers":true,"timelineTranscriptionEnabled":true,)"
            R"("configured":false,"updatedAt":"0001-01-01T00:00:00Z"})");
}

TEST(FeatureTest, StoredSwitchesOverrideTheDefaults) {
  Fixture f(false);
  Result<PublicFeatureAvailability> none = f.service->FeatureAvailability();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->configured);
  EXPECT_EQ(none->switches, FeatureAvailability{});

  // "taskCenter" is a feature key, not a document field, since the fields end in "Enabled". It is
  // ignored and the task center stays on, as checked below.
  f.settings->Put("feature_availability", R"({"pluginCenterEnabled":false,"taskCenter":false})",
                  "ops");
  AppError app = MustAppError(f.service->RequireFeature("pluginCenter"));
  EXPECT_EQ(app.status, 403);
  EXPECT_EQ(app.message, "插件中心暂未开放");
  // Off by default, as the stored document does not mention it. Here the refusal names the
  // feature, where local mode uses one general text.
  EXPECT_EQ(MustAppError(f.service->RequireFeature("frontendModels")).message,
            "前台模型目录暂未开放");
  EXPECT_TRUE(*f.service->FeatureEnabled("taskCenter"));
  EXPECT_TRUE(*f.service->FeatureEnabled("timelineTranscription"));

  json::value shown = boost::json::value_from(*f.service->FeatureAvailability());
  EXPECT_EQ(shown.at("pluginCenterEnabled"), false);
  EXPECT_EQ(shown.at("configured"), true);
  EXPECT_EQ(shown.at("updatedBy"), "ops");
  EXPECT_EQ(shown.at("updatedAt"), "2026-03-04T05:06:07Z");

  // The document is checked as a whole: a wrong type in pluginCenterEnabled also fails a question
  // about shortDrama.
  for (std::string bad : {"", "[]", R"({"pluginCenterEnabled":"no"})"}) {
    f.settings->Put("feature_availability", bad);
    EXPECT_EQ(f.service->FeatureEnabled("shortDrama").error().Text(), "功能开放配置格式无效")
        << bad;
    EXPECT_EQ(f.service->FeatureAvailability().error().Text(), "功能开放配置格式无效") << bad;
  }
  f.settings->FailWith(Error::New("disk I/O error"));
  EXPECT_EQ(f.service->RequireFeature("shortDrama").error().Text(), "disk I/O error");
}

}  // namespace
}  // namespace zolvex::platform
