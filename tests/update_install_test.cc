// The install hand-over with the built desktop program as the helper: the
// engine copies the program into its work folder and starts it; the copy
// confirms, waits for its "desktop" (a sleep the quit ends), switches
// R/current to the downloaded version and starts it with the data folder.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "system/desktopupdate/install_flow_test_support.h"

extern char** environ;

namespace zolvex::desktopupdate {
namespace {

class UpdateInstallProgramTest : public testsupport::InstallFlowFixture {
 protected:
  void TearDown() override {
    if (sleeper_ > 0) {
      ::kill(sleeper_, SIGKILL);
      ::waitpid(sleeper_, nullptr, 0);
    }
  }
  pid_t sleeper_ = 0;
};

TEST_F(UpdateInstallProgramTest, TheProgramCopiedAsHelperSwitchesToTheNewVersionAfterTheQuit) {
  FullArchive();
  Offer(false);
  char sleep_arg[] = "sleep";
  char secs[] = "600";
  char* argv[] = {sleep_arg, secs, nullptr};
  ASSERT_EQ(::posix_spawnp(&sleeper_, "sleep", nullptr, nullptr, argv, environ), 0);

  EngineOptions o = Options();
  o.parent_pid = sleeper_;
  o.program_file = []() -> Result<fs::path> { return fs::path(ZX_PROGRAM); };
  std::atomic<int> quits{0};
  o.quit = [&]() -> Status {
    ++quits;
    ::kill(sleeper_, SIGTERM);
    ::waitpid(sleeper_, nullptr, 0);
    sleeper_ = 0;
    return Ok();
  };
  Engine engine(std::move(o));
  Stage(engine);

  Status st = engine.InstallUpdate(Context::Background());
  ASSERT_TRUE(st) << st.error().Text() << "\n" << Log();
  EXPECT_EQ(quits.load(), 1);
  const fs::path launched = Launch("v1.1.0");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!fs::exists(launched) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(launched)) << Log();
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(root_ / "current", ec).string(), "versions/1.1.0+test");
  EXPECT_EQ(*ReadFile(launched), "--data-dir=" + data_.string() + "\n");
  // The helper is done, while this "desktop" still runs: the engine says so.
  for (int i = 0; i < 2000 && engine.Snapshot().status == "installing"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(engine.Snapshot().status, "error");
}

}  // namespace
}  // namespace zolvex::desktopupdate
