#include "desktop/desktopshell/startup_webview.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/kernel/environment_names.h"
#include "base/kernel/files.h"
#include "base/testing/child_process.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "desktop/desktopshell/startup_records.h"
#include "desktop/desktopshell/window_rules.h"

namespace zolvex::desktopshell {
namespace {

namespace fs = std::filesystem;

// Another live program holding a lease on the profile folder, as a window
// of another start would.
std::unique_ptr<testing::ChildProcess> HoldLease(const fs::path& profile) {
  fs::create_directories(profile);
  auto child = std::make_unique<testing::ChildProcess>(
      std::vector<std::string>{"/usr/bin/flock", "--shared", (profile / kHostLeaseFile).string(),
                               "/bin/sh", "-c", "echo held; exec cat >/dev/null"});
  EXPECT_EQ(child->Line(), "held");
  return child;
}

struct Shown {
  std::string caption, text;
};

class StartupWebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    fs::create_directories(temp_);
  }
  StartupWebViewOptions Options(std::map<std::string, std::string, std::less<>> vars = {}) {
    vars["HOME"] = (tmp_ / "home").string();
    vars["XDG_RUNTIME_DIR"] = (tmp_ / "run").string();
    StartupWebViewOptions o;
    o.profile_dir = profile_.string();
    o.wait = Duration::zero();
    o.env = FixedEnv(vars);
    o.data_dir = data_.string();
    o.fallback_temp = temp_.string();
    o.warning_box = [this](std::string_view caption, std::string_view text) {
      shown_.push_back({std::string(caption), std::string(text)});
    };
    o.log = [this](std::string_view line) { log_.emplace_back(line); };
    return o;
  }
  testing::TempDir tmp_;
  fs::path data_ = tmp_ / "data";
  fs::path temp_ = tmp_ / "temp";
  fs::path profile_ = tmp_ / "share" / "Zolvex-webview.ws-0123456789ab";
  std::vector<Shown> shown_;
  std::vector<std::string> log_;
};

TEST_F(StartupWebViewTest, HeldProfileBlocksWithTheUserTextAndRecord) {
  struct Case {
    const char* no_dialog;  // ZOLVEX_NO_ERROR_DIALOG, nullptr for unset
    bool box;
  };
  const Case cases[] = {{nullptr, true}, {"0", true}, {" 1 ", false}, {"1", false}};
  auto holder = HoldLease(profile_);
  for (const auto& c : cases) {
    shown_.clear();
    fs::remove(data_ / kStartupErrorFile);
    std::map<std::string, std::string, std::less<>> vars;
    if (c.no_dialog != nullptr) vars[kEnvZolvexNoErrorDialog] = c.no_dialog;
    auto got = PrepareStartupWebView(Options(vars));
    ASSERT_FALSE(got) << (c.no_dialog ? c.no_dialog : "unset");
    EXPECT_TRUE(got.error().Is(kErrProfileInUse));
    EXPECT_TRUE(IsBlockingProfileError(got.error()));
    EXPECT_EQ(got.error().Text(),
              BlockingWebViewErrorMessage(kErrProfileInUse) + ": " + kErrProfileInUse.Text());
    ASSERT_EQ(shown_.size(), c.box ? 1u : 0u);
    if (c.box) {
      EXPECT_EQ(shown_[0].caption, "Zolvex 启动受阻");
      EXPECT_EQ(shown_[0].text, BlockingWebViewErrorMessage(kErrProfileInUse));
    }
    // The shell could lock the data folder itself, so the record is there.
    auto record = ReadFile((data_ / kStartupErrorFile).string());
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, kErrProfileInUse.Text() + "\n");
    EXPECT_FALSE(fs::exists(temp_ / "zolvex-diagnostics" / kStartupErrorFile));
  }
  EXPECT_TRUE(log_.empty());
}

TEST_F(StartupWebViewTest, WaitsForAHolderThatLeaves) {
  testing::FakeClock clock;
  auto holder = HoldLease(profile_);
  auto o = Options();
  o.wait = std::chrono::seconds(4);
  o.clock = &clock;
  Result<ProfileRelease> got = Fail("not run");
  std::thread start([&] { got = PrepareStartupWebView(o); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  holder.reset();  // the other program ends and its lease with it
  clock.Advance(std::chrono::milliseconds(100));
  start.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(shown_.empty());
  EXPECT_FALSE(fs::exists(data_ / kStartupErrorFile));
  // This start now holds the lease: a later one without a live window of
  // the folder is refused, one that may share it is let in.
  auto later = PrepareAndLeaseProfile(profile_.string(), false, Duration::zero());
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(kErrProfileInUse));
  auto sharing = PrepareAndLeaseProfile(profile_.string(), true, Duration::zero());
  ASSERT_TRUE(sharing);
  (*sharing)();
  (*got)();
  auto after = PrepareAndLeaseProfile(profile_.string(), false, Duration::zero());
  ASSERT_TRUE(after);
  (*after)();
}

TEST_F(StartupWebViewTest, HolderStayingPastTheWaitBlocks) {
  testing::FakeClock clock;
  auto holder = HoldLease(profile_);
  auto o = Options({{kEnvZolvexNoErrorDialog, "1"}});
  o.wait = std::chrono::seconds(4);
  o.clock = &clock;
  Result<ProfileRelease> got = ProfileRelease([] {});
  std::thread start([&] { got = PrepareStartupWebView(o); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::seconds(4));
  start.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrProfileInUse));
}

TEST_F(StartupWebViewTest, ReclaimWaitsForTheDesktopsLeaseOnTheClock) {
  // Nobody holds it: free at once, and a blank folder is free too.
  EXPECT_TRUE(WaitAndReclaimUnownedProfile(profile_.string(), std::chrono::seconds(4),
                                           std::chrono::seconds(2)));
  EXPECT_TRUE(WaitAndReclaimUnownedProfile("  ", std::chrono::seconds(4), std::chrono::seconds(2)));

  // A holder that lets go during the wait frees it.
  testing::FakeClock clock;
  const TimePoint start = clock.Now();
  auto holder = HoldLease(profile_);
  Status got = Ok();
  std::atomic<bool> done{false};
  // Moves the clock on while the reclaim sleeps, until it has returned.
  // Each step moves the clock one poll on and waits for the sleeper to go
  // back to sleep (or return), so the clock never runs ahead of it.
  auto drive = [&] {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < limit) {
      if (!clock.WaitForSleepers(1, std::chrono::milliseconds(50))) continue;
      const int64_t before = clock.Sleeps();
      clock.Advance(std::chrono::milliseconds(100));
      // A sleep longer than one step is not woken by it: try again soon.
      auto step = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while (!done && clock.Sleeps() == before && std::chrono::steady_clock::now() < step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  };
  std::thread reclaim([&] {
    got = WaitAndReclaimUnownedProfile(profile_.string(), std::chrono::seconds(4),
                                       std::chrono::seconds(2), clock);
    done = true;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::seconds(1));
  holder.reset();
  drive();
  reclaim.join();
  EXPECT_TRUE(got);
  // Less than the whole wait went by.
  EXPECT_LT(clock.Now() - start, std::chrono::seconds(6));

  // One that stays past both waits is reported; the caller goes on.
  auto stays = HoldLease(profile_);
  done = false;
  TimePoint began = clock.Now();
  std::thread blocked([&] {
    got = WaitAndReclaimUnownedProfile(profile_.string(), std::chrono::seconds(4),
                                       std::chrono::seconds(2), clock);
    done = true;
  });
  drive();
  blocked.join();
  EXPECT_GE(clock.Now() - began, std::chrono::seconds(6));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrProfileInUse));
}

TEST(BlockedProfileBox, OnlyForBlockingErrors) {
  int shown = 0;
  WarningBox box = [&](std::string_view, std::string_view) { ++shown; };
  auto env = FixedEnv({});
  NotifyBlockingWebViewProfileError(Error::New("disk is full"), env, box);
  EXPECT_EQ(shown, 0);
  NotifyBlockingWebViewProfileError(Error::Wrap("lease", kErrElevatedProfileHolder), env, box);
  EXPECT_EQ(shown, 1);
  // No box port (a program without a window): nothing to show, no wait.
  NotifyBlockingWebViewProfileError(kErrProfileInUse, env, {});
}

}  // namespace
}  // namespace zolvex::desktopshell
