/*
 * Checks the desktop shell's start-up from the outside: argument screening, choice of the data
 * folder, the boot state machine, the records a boot leaves on disk, and the HTTP handlers that
 * stand between a page and the backend. Pure functions are tested with tables of input and
 * expected output. Tests that boot an app derive from a fixture that gives each one its own
 * folders and environment. They either inject an open_runtime callback that fails on cue, or copy
 * a store database into the data folder and let the real backend open. Gates and joining calls
 * order the threads in the tests that hold a boot half way.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/kernel/app_error.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/not_built.h"
#include "base/testing/child_process.h"
#include "base/testing/gate.h"
#include "base/testing/temp_dir.h"
#include "desktop/desktopshell/asset_handler.h"
#include "desktop/desktopshell/desktop_app.h"
#include "desktop/desktopshell/entry.h"
#include "desktop/desktopshell/harness.h"
#include "desktop/desktopshell/profile_lease.h"
#include "desktop/desktopshell/skill_links.h"
#include "desktop/desktopshell/startup_records.h"
#include "desktop/desktopshell/storage_move_words.h"
#include "desktop/desktopshell/window_rules.h"
#include "store/repository/core/test_store_database.h"
#include "system/http/in_process.h"
#include "system/runtimeinfo/runtimeinfo.h"

namespace zolvex::desktopshell {
namespace {

namespace fs = std::filesystem;

// The refusal text is compared in full, so these rows pin the wording the user sees as well as the
// decision.
TEST(DesktopArgs, Screening) {
  struct Case {
    std::vector<std::string> args;
    std::string refusal;  // "" when accepted
  };
  const std::string serve = "Zolvex 桌面应用不支持命令 \"serve\"；CLI/MCP 请使用 zolvex 命令行程序";
  const Case cases[] = {
      {{}, ""},
      {{"mcp", "serve"}, kCliHint},
      {{"--version"}, kCliHint},
      {{"serve"}, serve},
      {{""}, "Zolvex 桌面应用不支持命令 \"\"；CLI/MCP 请使用 zolvex 命令行程序"},
      {{"--data-dir"}, kDataDirRefusal},
      {{"--data-dir", "rel/x"}, kDataDirRefusal},
      {{"--data-dir", "/"}, kDataDirRefusal},
      {{"--data-dir", "/tmp/a", "--data-dir", "b"}, kDataDirRefusal},
      {{"--data-dir", "/tmp/a"}, ""},
      {{"--data-dir=rel"}, ""},  // passes screening; the folder choice refuses it
      {{"-NSDocumentRevisionsDebugMode", "YES", "--data-dir", "/tmp/a"}, ""},
      {{"-NSX", "serve"}, ""},
      {{"-NSX", "-x", "serve"}, serve},
      {{"--harness-attach-only"}, kAttachOnlyRefusal},
      {{"--some-flag"}, ""},
      {{"zolvex://skill/x"}, kSkillLinkInvalid},
      {{"zolvex://skills/install?id=-x&version=r1"}, kSkillLinkNeedsIds},
      {{"zolvex://skills/install?version=r1&id=s1"}, ""},
      {{"ZOLVEX://skill/x"},
       "Zolvex 桌面应用不支持命令 \"ZOLVEX://skill/x\"；CLI/MCP 请使用 zolvex 命令行程序"},
      {{"Help"}, "Zolvex 桌面应用不支持命令 \"Help\"；CLI/MCP 请使用 zolvex 命令行程序"},
  };
  for (const auto& c : cases) {
    auto st = ValidateDesktopArgs(c.args);
    std::string joined;
    // Brackets keep an empty argument visible in a failure message: {""} prints as "[]", while an
    // empty list prints nothing.
    for (const auto& a : c.args) joined += "[" + a + "]";
    if (c.refusal.empty()) {
      // The streamed operands are evaluated only when the expectation fails, so error() is not
      // called on an accepted result.
      EXPECT_TRUE(st) << joined << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << joined;
      EXPECT_EQ(st.error().Text(), c.refusal) << joined;
    }
  }
}

// Precedence is option, then environment variable, then the default below HOME.
TEST(DesktopStorageChoice, OptionEnvironmentAndDefault) {
  testing::TempDir tmp;
  std::string home = (tmp / "home").string();
  // Each call builds a fresh lookup in which only the folder variable changes; HOME stays inside
  // the temporary folder, and an empty string stands for no choice made.
  auto env = [&](std::string from_env) {
    return FixedEnv({{"HOME", home}, {kEnvDidodoRivedivOzodAvi, from_env}});
  };
  // The option beats the variable, and the path is normalised: "/srv/a/../b/" becomes "/srv/b".
  // storage_root stays empty because this folder is not the one the default root leads to.
  auto explicit_dir = ResolveDesktopStorage({"--data-dir", "/srv/a/../b/"}, env("/env/x"));
  ASSERT_TRUE(explicit_dir);
  EXPECT_EQ(explicit_dir->data_dir, "/srv/b");
  EXPECT_EQ(explicit_dir->storage_root, "");

  // The joined spelling gets past ValidateDesktopArgs, so a relative path in it has to be caught
  // at this later step, with the same text.
  auto joined = ResolveDesktopStorage({"--data-dir=rel/x"}, env(""));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().Text(), kDataDirRefusal);

  // When the option is repeated, the first value wins, also across the two spellings.
  auto first = ResolveDesktopStorage({"--data-dir", "/one", "--data-dir=/two"}, env(""));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data_dir, "/one");

  // Blanks around the variable's value are cut off before the path is judged.
  auto from_env = ResolveDesktopStorage({}, env("  /env/x  "));
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->data_dir, "/env/x");

  auto relative_env = ResolveDesktopStorage({}, env("rel"));
  ASSERT_FALSE(relative_env);
  EXPECT_EQ(relative_env.error().Text(), "DIDODO_RIVEDIV_OZOD_AVI 需要明确的绝对目录");

  auto by_default = ResolveDesktopStorage({}, env(""));
  ASSERT_TRUE(by_default) << by_default.error().Text();
  // With no option and no variable, the root and the data folder are the same path, derived from
  // HOME alone because the lookup holds no XDG_DATA_HOME.
  EXPECT_EQ(by_default->storage_root, home + "/.local/share/Zolvex");
  EXPECT_EQ(by_default->data_dir, by_default->storage_root);
  // An explicit folder equal to the pointer's is handled like the root's.
  auto same = ResolveDesktopStorage({"--data-dir", by_default->data_dir}, env(""));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->storage_root, by_default->storage_root);

  auto no_home = ResolveDesktopStorage({}, FixedEnv({}));
  ASSERT_FALSE(no_home);
  // Only the start of the message is compared; the part after the colon is left open.
  EXPECT_TRUE(no_home.error().Text().starts_with("定位用户应用数据目录: "));
}

TEST(DesktopTemp, FolderInsideTheDataFolder) {
  testing::TempDir tmp;
  // The temporary folder has to be captured before ConfigureDesktopTemp changes TMPDIR. The later
  // comparison with "before" shows that SystemTempDir keeps giving the captured folder and does
  // not follow the variable.
  CaptureStartupTempDir();
  std::string before = SystemTempDir();
  // "cache" is a file here, so the folder cannot be made.
  fs::create_directories(tmp / "blocked");
  std::ofstream(tmp / "blocked" / "cache") << "x";
  const char* tmpdir_before = getenv("TMPDIR");
  // Copied into a string because the pointer from getenv may become invalid once the environment
  // is changed. An unset variable is kept as "".
  std::string saved = tmpdir_before ? tmpdir_before : "";
  EXPECT_FALSE(ConfigureDesktopTemp((tmp / "blocked").string()));
  // A failed call must leave TMPDIR as it was; otherwise the process would point at a folder that
  // does not exist.
  EXPECT_EQ(getenv("TMPDIR") ? std::string(getenv("TMPDIR")) : "", saved);

  ASSERT_TRUE(ConfigureDesktopTemp((tmp / "data").string()));
  std::string want = (tmp / "data" / "cache" / "tmp").string();
  EXPECT_EQ(std::string(getenv("TMPDIR")), want);
  EXPECT_EQ(std::string(getenv("TEMP")), want);
  EXPECT_EQ(std::string(getenv("TMP")), want);
  struct stat st {};
  ASSERT_EQ(::stat(want.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: access for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(SystemTempDir(), before);
  // The environment belongs to the whole process, so a value left here would reach the tests that
  // run later.
  if (saved.empty()) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", saved.c_str(), 1);
  }
  unsetenv("TEMP");
  unsetenv("TMP");
}

TEST(BootFailure, Classification) {
  struct Case {
    std::string phase;
    std::string text;
    std::string reason;
  };
  // The error text is looked at before the phase: "listen" with a full disk gives disk_full, and
  // only an unremarkable text such as "bind failed" lets the phase decide. Phase names are matched
  // by case, so "Listen" ends in the service_init_failed group, as "services" does.
  const Case cases[] = {
      {"migrate", "lock: 此数据目录正在被另一实例使用，请先关闭其他 Zolvex 窗口",
       "workspace_locked"},
      {"migrate", "open x: Access Is Denied", "data_dir_permission_denied"},
      {"listen", "write: no space left on device", "disk_full"},
      {"listen", "bind failed", "loopback_listen_failed"},
      {"migrate", "bad step", "database_migrate_failed"},
      {"database", "bad file", "database_open_failed"},
      {"lock", "mkdir failed", "data_dir_inaccessible"},
      {"storage", "gone", "data_dir_inaccessible"},
      {"services", "boom", "service_init_failed"},
      {"Listen", "boom", "service_init_failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyBootFailure(c.phase, Error::New(c.text)).reason, c.reason) << c.text;
  }
  EXPECT_EQ(ClassifyBootFailure("lock", Error::New("x")).message,
            "无法访问本地数据目录，请检查存储盘符连接状态及目录读写权限。");
}

TEST(BootIds, PrefixAndHex) {
  std::string id = NewDesktopBootID("launch");
  // The prefix, a dash and 12 hex digits: 19 characters for "launch".
  ASSERT_EQ(id.size(), 6u + 1 + 12);
  EXPECT_TRUE(id.starts_with("launch-"));
  // The search starts at index 7, just past "launch-", because the prefix itself holds letters
  // that are not hex digits.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  EXPECT_NE(id, NewDesktopBootID("launch"));
}

// Whole strings are compared, so a change in key order, in a key's spelling or in which fields are
// dropped shows up here. The first case has only the state set, and so only one key is written.
TEST(StartupStateJson, KeysInOrderAndEmptyLeftOut) {
  DesktopStartupState s;
  s.state = "idle";
  EXPECT_EQ(StartupStateJson(s), R"({"state":"idle"})");
  s.state = "ready";
  s.phase = "ready";
  s.data_dir = "/d";
  s.unclean_previous_shutdown = true;
  s.base_url = "http://127.0.0.1:1/api";
  EXPECT_EQ(StartupStateJson(s),
            R"({"state":"ready","phase":"ready","dataDir":"/d","uncleanPreviousShutdown":true,)"
            R"("baseURL":"http://127.0.0.1:1/api"})");
}

// Reads the boot log as one JSON object per line. A missing file gives an empty list, so a caller
// that expects records has to check the size or look for a record itself.
std::vector<boost::json::object> BootLog(const fs::path& data) {
  std::vector<boost::json::object> out;
  auto text = ReadFile(data / "logs" / "boot.jsonl");
  if (!text) return out;
  std::string line;
  std::istringstream in(*text);
  while (std::getline(in, line)) {
    // A line that does not parse is passed over, so the size counts readable records and not
    // lines.
    if (auto o = ParseJsonObject(line)) out.push_back(*o);
  }
  return out;
}

// Base for the tests that boot an app. An app is a local variable of the test body and is
// therefore destroyed before tmp_, so its folders still exist while it shuts down.
class ShellTest : public ::testing::Test {
 protected:
  // Creates the data and temp folders but only names home and run. Pointing HOME and
  // XDG_RUNTIME_DIR into tmp_ keeps whatever is derived from them apart from the real user's
  // folders and from other tests.
  void SetUp() override {
    data_ = tmp_ / "data";
    fs::create_directories(data_);
    fs::create_directories(tmp_ / "temp");
    env_ = FixedEnv(
        {{"HOME", (tmp_ / "home").string()}, {"XDG_RUNTIME_DIR", (tmp_ / "run").string()}});
  }
  // Returns a new set on each call, which a test then adjusts. Left as they are, the options open
  // the real backend and start the harness bridge; the tests that need neither set open_runtime or
  // start_harness. Both log sinks discard their text.
  DesktopAppOptions Options() {
    DesktopAppOptions o;
    o.data_dir = data_.string();
    o.env = env_;
    o.temp_dir = (tmp_ / "temp").string();
    o.log = [](std::string_view) {};
    o.request_log = [](std::string_view) {};
    return o;
  }
  // Where start-up records go when the data folder must not be touched, which is the case until an
  // attempt has got past its lock phase.
  fs::path Fallback() const { return tmp_ / "temp" / "zolvex-diagnostics"; }
  testing::TempDir tmp_;
  fs::path data_;
  EnvLookup env_;
};

TEST_F(ShellTest, FailedBootStaysFailedUntilRetry) {
  // Declared before the app, like other state the callback captures by reference, so that it
  // outlives the app and any thread the app runs the callback on.
  std::atomic<int> opens{0};
  auto o = Options();
  // Reports phases the way an opening backend would, with "database" twice in a row, and then
  // fails. The last phase reported, "migrate", is the one that classifies the failure.
  o.open_runtime = [&](const Context&, const std::string&,
                       const PhaseFn& phase) -> Result<std::unique_ptr<bootstrap::DesktopRuntime>> {
    ++opens;
    phase("lock", "l");
    phase("database", "d");
    phase("database", "d");
    phase("migrate", "m");
    return Fail("step 3 refused");
  };
  DesktopApp app(o);
  auto st = app.StartSingleflight(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "step 3 refused");
  auto state = app.StartupState();
  EXPECT_EQ(state.state, "failed");
  EXPECT_EQ(state.phase, "migrate");
  EXPECT_EQ(state.reason, "database_migrate_failed");
  // Nothing in "step 3 refused" leads to a special text, and the two fields then carry the same
  // message.
  EXPECT_EQ(state.error, state.detail);

  // The attempt had passed its lock phase: the records go into the folder.
  auto log = BootLog(data_);
  // Four phase calls give three records: "lock" comes before the folder may be written, the second
  // "database" repeats the first and is not logged again, and the failure adds the last one.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].at("phase"), "database");
  EXPECT_EQ(log[1].at("phase"), "migrate");
  EXPECT_EQ(log[2].at("state"), "failed");
  EXPECT_EQ(log[2].at("reason"), "database_migrate_failed");
  EXPECT_EQ(*ReadFile(data_ / kStartupErrorFile), "step 3 refused\n");
  EXPECT_FALSE(state.diagnostic_path.empty());
  EXPECT_TRUE(state.diagnostic_path.starts_with((data_ / "diagnostics").string()));

  // Neither of these calls opens the runtime again: a failed state is kept and returned, and opens
  // stays at 1 until RetryStartup is called.
  EXPECT_FALSE(app.StartSingleflight(Context::Background()));
  EXPECT_EQ(app.EnsureBootStarted().state, "failed");
  EXPECT_EQ(opens.load(), 1);
  app.RetryStartup();
  // The retried attempt runs on a background thread; waiting for it is a
  // call that joins the attempt in flight.
  EXPECT_FALSE(app.StartSingleflight(Context::Background()));
  EXPECT_EQ(opens.load(), 2);
}

TEST_F(ShellTest, ConcurrentCallersShareOneAttempt) {
  // "entered" tells the test that the attempt is inside open_runtime; "release" holds it there, so
  // the checks in between see a boot that is surely in flight.
  testing::Gate entered, release;
  std::atomic<int> opens{0};
  auto o = Options();
  o.open_runtime = [&](const Context&, const std::string&,
                       const PhaseFn&) -> Result<std::unique_ptr<bootstrap::DesktopRuntime>> {
    ++opens;
    entered.Open();
    release.Wait();
    return Fail("refused while starting");
  };
  DesktopApp app(o);
  // Has to return while the attempt is still running. A call that waited for the result would hang
  // here, since release is opened further down by this same thread.
  EXPECT_EQ(app.EnsureBootStarted().state, "starting");
  entered.Wait();
  EXPECT_EQ(app.EnsureBootStarted().state, "starting");
  // A retry during a running attempt starts nothing new; the final count of one open proves it.
  EXPECT_EQ(app.RetryStartup().state, "starting");
  // Needs its own thread because the call blocks until the attempt ends. Whether it gets in before
  // or after release opens, it receives the same error and opens stays at 1.
  std::thread waiter([&] {
    auto st = app.StartSingleflight(Context::Background());
    EXPECT_FALSE(st);
    // EXPECT_FALSE does not leave the lambda, so error() is guarded separately against a result
    // that succeeded.
    if (!st) {
      EXPECT_EQ(st.error().Text(), "refused while starting");
    }
  });
  release.Open();
  waiter.join();
  EXPECT_EQ(opens.load(), 1);
  // The callback reported no phase, so the attempt still counts as being in "lock", and an
  // unremarkable text in that phase gives this reason.
  EXPECT_EQ(app.StartupState().reason, "data_dir_inaccessible");
  // Never past "lock": nothing may be written into the data folder.
  EXPECT_FALSE(fs::exists(data_ / "logs"));
  EXPECT_TRUE(fs::exists(Fallback() / kStartupErrorFile));
}

TEST_F(ShellTest, LockedWorkspaceLeavesTheFolderUntouched) {
  // A usable database is put in place first, so the lock taken next is what stops the boot.
  ASSERT_TRUE(repository::CopyStoreDatabase(data_));
  // The lock stays held while this variable lives, which is until after the app declared below it
  // has been destroyed.
  auto held = runtimeinfo::LockWorkspace(env_, data_.string());
  ASSERT_TRUE(held);
  auto o = Options();
  o.start_harness = false;
  DesktopApp app(o);
  ASSERT_FALSE(app.StartSingleflight(Context::Background()));
  auto state = app.StartupState();
  EXPECT_EQ(state.reason, "workspace_locked");
  EXPECT_EQ(state.detail,
            "当前数据目录正被另一个 Zolvex 窗口占用，请先关闭其他窗口或结束残留进程后重试。");
  EXPECT_FALSE(fs::exists(data_ / "logs" / "boot.jsonl"));
  EXPECT_FALSE(fs::exists(data_ / kStartupErrorFile));
  EXPECT_FALSE(fs::exists(data_ / "diagnostics"));
  // The window gets the friendlier detail above, while the file keeps the original error text;
  // both have to be checked separately.
  auto text = ReadFile(Fallback() / kStartupErrorFile);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("此数据目录正在被另一实例使用，请先关闭其他 Zolvex 窗口"),
            std::string::npos);
  EXPECT_TRUE(state.diagnostic_path.starts_with(Fallback().string()));
}

// A headless start of this program holding the folder is named as ours and
// can be closed from the window, which then opens the folder; any other
// holder is "another window" and is left alone.
TEST_F(ShellTest, HeadlessStartHoldingTheFolderIsOfferedForClosing) {
  ASSERT_TRUE(repository::CopyStoreDatabase(data_));
  const std::string home = (tmp_ / "home").string();
  fs::create_directories(home);
  struct Case {
    std::vector<std::string> argv;
    bool ours;
  };
  // The two holders take the lock in the same way and differ only in the last argument, which is
  // what decides whether the shell treats the holder as its own.
  const Case cases[] = {
      {{ZX_LOCK_HOLDER, home, data_.string(), "write", "--harness-runtime"}, true},
      {{ZX_LOCK_HOLDER, home, data_.string(), "write"}, false},
  };
  for (const Case& c : cases) {
    testing::ChildProcess holder(c.argv);
    // Waits for the child's word that it is ready; without this the app could reach the folder
    // first and open it.
    ASSERT_EQ(holder.Line(), "ready");
    auto o = Options();
    o.start_harness = false;
    DesktopApp app(o);
    ASSERT_FALSE(app.StartSingleflight(Context::Background()));
    auto state = app.StartupState();
    EXPECT_EQ(state.reason, "workspace_locked");
    if (!c.ours) {
      // A process id of 0 means that there is no holder the window may close.
      EXPECT_EQ(state.harness_pid, 0);
      EXPECT_NE(state.detail.find("另一个 Zolvex 窗口"), std::string::npos) << state.detail;
      // Nothing to close: the holder keeps running.
      app.CloseHarnessAndRetry();
      // Running on for 300 ms after the request shows that no signal ended it.
      EXPECT_FALSE(holder.WaitForEnd(std::chrono::milliseconds(300)));
      holder.CloseInput();
      continue;
    }
    EXPECT_EQ(state.harness_pid, holder.pid());
    EXPECT_EQ(state.detail, kHarnessHoldsText);
    EXPECT_NE(StartupStateJson(state).find("\"harnessPid\":" + std::to_string(holder.pid())),
              std::string::npos);
    app.CloseHarnessAndRetry();
    // The result is the signal that ended the child, so this tells a requested stop from an exit
    // of its own.
    EXPECT_EQ(holder.WaitForEnd(std::chrono::seconds(5)), SIGTERM);
    // The retry goes on after CloseHarnessAndRetry has returned, so its end is polled: 300 rounds
    // of 100 ms, about 30 seconds. Stopping at "failed" as well brings the detail into the message
    // without waiting out the time.
    for (int i = 0;
         i < 300 && app.StartupState().state != "ready" && app.StartupState().state != "failed";
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(app.StartupState().state, "ready") << app.StartupState().detail;
  }
}

TEST_F(ShellTest, ReadyBootArmsSentinelAndServesTheBridge) {
  ASSERT_TRUE(repository::CopyStoreDatabase(data_));
  // A sentinel left by a process that never stopped, and an old error file.
  ASSERT_TRUE(WriteFileAtomic(data_ / kCrashSentinelFile, R"({"pid":1})"));
  fs::create_directories(Fallback());
  ASSERT_TRUE(WriteFileAtomic(Fallback() / kStartupErrorFile, "old\n"));
  DesktopApp app(Options());
  // The page is up: it hears of the last-crash bundle.
  std::mutex events_mu;
  // Guarded by events_mu, because the event can arrive from another thread while this one polls
  // for it.
  std::vector<std::pair<std::string, std::string>> events;
  WindowPorts ports;
  ports.emit = [&](std::string_view name, std::string_view detail) {
    std::lock_guard lock(events_mu);
    events.emplace_back(name, detail);
  };
  ports.page_attached = [] { return true; };
  app.SetWindow(ports);
  Context window = Context::Background().WithCancel();
  app.Saves().SetWindowContext(window);
  ASSERT_TRUE(app.StartSingleflight(Context::Background()));
  auto state = app.StartupState();
  EXPECT_EQ(state.state, "ready");
  EXPECT_TRUE(state.unclean_previous_shutdown);

  // The backend's bundle is kept as the last-crash snapshot, beside it; the
  // page hears of it just after the path is recorded.
  auto heard = [&] {
    std::lock_guard lock(events_mu);
    return !events.empty();
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Both conditions are needed: the path is recorded first and the event follows, so leaving on
  // the path alone could find the list still empty.
  while ((app.StartupState().last_crash_diagnostic_path.empty() || !heard()) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const fs::path crash = app.StartupState().last_crash_diagnostic_path;
  ASSERT_FALSE(crash.empty());
  EXPECT_EQ(crash.parent_path(), data_ / "diagnostics");
  EXPECT_NE(crash.filename().string().find("-last-crash-diagnostics-"), std::string::npos);
  // "PK" are the first two bytes of a ZIP archive.
  EXPECT_EQ(ReadFile(crash)->substr(0, 2), "PK");
  EXPECT_EQ(app.LastDiagnosticPath(), crash.string());
  {
    // The extra scope gives the lock back before the app is called again. If one of those calls
    // emitted on this thread, the port would lock the same mutex a second time and never return.
    std::lock_guard lock(events_mu);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "diagnostics:last-crash-ready");
    // The event's detail is JSON, so the path is expected as a quoted and escaped string and not
    // as bare text.
    EXPECT_EQ(events[0].second, WriteJson(boost::json::value(crash.string())));
  }

  // A safe-mode reload reaches the next page load once.
  ASSERT_TRUE(app.ReloadWindow(true));
  app.OnPageEvent("desktop:reload-ack");
  // Reading the state uses the request up: the first call returns true, the second false. The two
  // lines cannot be swapped or merged, and a further StartupState call before them would break the
  // test.
  EXPECT_TRUE(app.StartupState().safe_mode_requested);
  EXPECT_FALSE(app.StartupState().safe_mode_requested);
  EXPECT_TRUE(StartupStateJson(app.StartupStateSnapshot(false)).find("safeModeRequested") ==
              std::string::npos);
  EXPECT_EQ(state.launch_token.size(), 64u);
  // A boot that succeeds clears the error file of an earlier failure, here the one holding "old".
  EXPECT_FALSE(fs::exists(Fallback() / kStartupErrorFile));
  auto sentinel = ParseJsonObject(*ReadFile(data_ / kCrashSentinelFile));
  ASSERT_TRUE(sentinel);
  // The planted sentinel named process 1; the boot has replaced it with one that names this
  // process.
  EXPECT_EQ(sentinel->at("pid").as_int64(), static_cast<int64_t>(::getpid()));
  bool unclean = false;
  for (const auto& e : BootLog(data_)) {
    // Only some records carry a reason, and at() throws on a missing key, so contains() is asked
    // first.
    unclean = unclean || (e.contains("reason") && e.at("reason") == "unclean_previous_session");
  }
  EXPECT_TRUE(unclean);

  auto rt = app.runtime();
  ASSERT_TRUE(rt);
  // Finds the running app by the environment and the data folder alone. The result is attached but
  // not owned: this side uses the backend and does not control its life.
  auto attached = AttachDesktopHarness(env_, data_.string());
  ASSERT_TRUE(attached) << attached.error().Text();
  EXPECT_TRUE(attached->attached);
  EXPECT_FALSE(attached->owned);
  EXPECT_EQ(attached->base_url, rt->BaseURL());
  EXPECT_EQ(attached->launch_token, rt->LaunchToken());
  EXPECT_EQ(attached->bridge_token.size(), 64u);
  EXPECT_TRUE(attached->bridge_url.starts_with("http://127.0.0.1:"));
  // Gives up the test's own handle on the backend before the app is stopped.
  rt.reset();

  ASSERT_TRUE(app.Stop(Context::Background()));
  // An orderly stop removes the sentinel, which is what keeps the next start from reporting an
  // unclean shutdown.
  EXPECT_FALSE(fs::exists(data_ / kCrashSentinelFile));
  EXPECT_EQ(app.StartupState().state, "idle");
  EXPECT_FALSE(AttachDesktopHarness(env_, data_.string()));
}

// Calls a handler directly in this process, without a socket, so that a test can set headers as a
// page's request would carry them.
http::InProcessResponse Page(const http::Handler& h, std::string method, std::string target,
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::InProcessRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  return http::CallInProcess(h, r);
}

TEST_F(ShellTest, TheUpdateHelperHearsOnlyOfAServingWorkspace) {
  // Both apps use this one path. The first lives in an inner scope and is gone before the second
  // starts, so a file found later can only come from the boot that succeeded.
  const fs::path ready = tmp_ / "ready";
  {
    auto o = Options();
    o.update_ready_file = ready.string();
    o.open_runtime = [](const Context&, const std::string&,
                        const PhaseFn&) -> Result<std::unique_ptr<bootstrap::DesktopRuntime>> {
      return Fail("refused");
    };
    DesktopApp app(o);
    ASSERT_FALSE(app.StartSingleflight(Context::Background()));
    EXPECT_FALSE(fs::exists(ready));
  }
  ASSERT_TRUE(repository::CopyStoreDatabase(data_));
  auto o = Options();
  o.start_harness = false;
  o.update_ready_file = ready.string();
  DesktopApp app(o);
  ASSERT_TRUE(app.StartSingleflight(Context::Background()));
  EXPECT_EQ(*ReadFile(ready), "ok\n");
  struct stat st {};
  ASSERT_EQ(::stat(ready.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(app.Stop(Context::Background()));
}

TEST(AssetTrust, OriginAndFetchSite) {
  auto env = FixedEnv({});
  struct Case {
    std::string origin, site;
    bool trusted, inject;
  };
  // The two answers differ for a request with neither header: it is trusted but gets no token. The
  // fetch-site value is trimmed and compared without regard to case, so " Same-Origin " counts as
  // "same-origin".
  const Case cases[] = {
      {"", "", true, false},
      {"zolvex://app", "", true, true},
      {"", "same-origin", true, true},
      {"", " Same-Origin ", true, true},
      {"", "cross-site", false, false},
      {"https://evil.example", "", false, false},
      {"https://evil.example", "same-origin", false, true},
  };
  for (const auto& c : cases) {
    http::Request r;
    // An empty cell means that the header is absent, not that it is sent with an empty value.
    if (!c.origin.empty()) r.headers.Set("Origin", c.origin);
    if (!c.site.empty()) r.headers.Set("Sec-Fetch-Site", c.site);
    EXPECT_EQ(IsTrustedDesktopAssetAPIRequest(r, env), c.trusted) << c.origin << "|" << c.site;
    EXPECT_EQ(ShouldInjectUIBootstrapToken(r, env), c.inject) << c.origin << "|" << c.site;
  }
}

TEST_F(ShellTest, AssetHandlerWhileStartingAndAfterFailure) {
  testing::Gate entered, release;
  std::atomic<int> opens{0};
  auto o = Options();
  o.open_runtime = [&](const Context&, const std::string&,
                       const PhaseFn& phase) -> Result<std::unique_ptr<bootstrap::DesktopRuntime>> {
    ++opens;
    entered.Open();
    release.Wait();
    phase("database", "打开数据库");
    return Fail("database file is damaged");
  };
  DesktopApp app(o);
  DesktopAssetHandler h(app);

  // The origin is judged before anything else happens: after both refusals the app is still idle
  // and open_runtime has not been called.
  auto untrusted = Page(h, "GET", "/api/health", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(untrusted.status, 403);
  EXPECT_EQ(untrusted.body,
            "{\"code\":403,\"data\":null,\"msg\":\"不受信任的页面来源无法访问本地接口\","
            "\"reason\":\"untrusted_origin\"}\n");
  EXPECT_EQ(Page(h, "GET", "/api/x", {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  EXPECT_EQ(app.StartupStateSnapshot(false).state, "idle");
  EXPECT_EQ(opens.load(), 0);

  // Prefixes match whole path segments, so "/apix" is not under "/api" and "/resourcesx/a" is not
  // under "/resources".
  for (const char* path : {"/apix", "/resourcesx/a", "/other"}) {
    auto r = Page(h, "GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  EXPECT_EQ(Page(h, "DELETE", kRuntimeConfigPath).status, 404);

  // This request starts the boot and is answered at once with 503, not held until the backend is
  // up. The phase is still "lock" because the callback reports "database" only after release has
  // opened.
  auto first = Page(h, "GET", "/api/health");
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.headers.Get("Cache-Control"), "no-store");
  auto body = ParseJsonObject(first.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->at("reason"), "workspace_starting");
  EXPECT_EQ(body->at("details").as_object().at("phase"), "lock");
  entered.Wait();
  EXPECT_EQ(Page(h, "GET", "/resources/r1").status, 503);
  release.Open();
  // Joins the running attempt, so that the failure is recorded before the next request asks for
  // it.
  EXPECT_FALSE(app.StartSingleflight(Context::Background()));
  EXPECT_EQ(opens.load(), 1);

  // After a failure, requests report its reason and do not start another attempt; opens is still
  // 1.
  auto failed = ParseJsonObject(Page(h, "GET", "/api/health").body);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->at("reason"), "database_open_failed");
  EXPECT_EQ(failed->at("details").as_object().at("phase"), "database");
  EXPECT_EQ(opens.load(), 1);

  // A POST to the configuration path asks for a retry. The body shows the state at that moment,
  // "starting"; the attempt then runs through by itself because release is already open, and the
  // next call waits for it.
  auto retried = Page(h, "POST", kRuntimeConfigPath);
  EXPECT_EQ(retried.status, 200);
  auto state = ParseJsonObject(retried.body);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->at("state"), "starting");
  EXPECT_FALSE(app.StartSingleflight(Context::Background()));
  EXPECT_EQ(opens.load(), 2);
}

TEST_F(ShellTest, AssetHandlerForwardsToTheReadyBackend) {
  ASSERT_TRUE(repository::CopyStoreDatabase(data_));
  auto o = Options();
  o.start_harness = false;
  DesktopApp app(o);
  DesktopAssetHandler h(app);
  ASSERT_TRUE(app.StartSingleflight(Context::Background()));
  auto rt = app.runtime();
  ASSERT_TRUE(rt);
  // The page's own token is replaced by the backend's.
  auto health = Page(h, "GET", "/api/health",
                     {{"Origin", "zolvex://app"}, {"X-Desktop-Token", std::string(64, 'f')}});
  EXPECT_EQ(health.status, 200) << health.body;

  // The request for safe mode outlasts an ordinary API call. The first read of the configuration
  // delivers it and uses it up, so the second read no longer has the key.
  rt->RequestSafeMode(true);
  EXPECT_EQ(Page(h, "GET", "/api/health").status, 200);
  auto config = ParseJsonObject(Page(h, "GET", kRuntimeConfigPath).body);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->at("state"), "ready");
  EXPECT_EQ(StringValue(&config->at("baseURL")), rt->BaseURL());
  EXPECT_EQ(StringValue(&config->at("launchToken")), rt->LaunchToken());
  EXPECT_EQ(StringValue(&config->at("uiBootstrapToken")), rt->UIBootstrapToken());
  EXPECT_EQ(config->at("safeModeRequested"), true);
  auto again = ParseJsonObject(Page(h, "GET", kRuntimeConfigPath).body);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->contains("safeModeRequested"));
  EXPECT_EQ(app.RuntimeConfig().launch_token, rt->LaunchToken());
}

// A backend that records what reached it.
class RecordingBackend final : public http::Handler {
 public:
  void Serve(http::Request& r, http::ResponseWriter& w) const override {
    std::lock_guard lock(mu_);
    // Keeps a copy, because the request belongs to the caller and the test looks at it after the
    // call has returned.
    last_ = r;
    w.WriteHeader(200);
    w.Write("backend");
  }
  http::Request Last() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  mutable std::mutex mu_;
  mutable http::Request last_;
};

TEST(HarnessBridge, TokenPathsAndForwarding) {
  HarnessRuntimeConfig cfg;
  cfg.base_url = "http://127.0.0.1:4567/api";
  // Each token repeats a different letter, so a header filled from the wrong field would fail its
  // comparison.
  cfg.launch_token = std::string(64, 'a');
  cfg.ui_bootstrap_token = std::string(64, 'b');
  cfg.bridge_token = std::string(64, 'c');
  FrontendFiles files = {{"index.html", "entry"}, {"assets/x.js", "js"}};
  RecordingBackend backend;
  HarnessHandler bridge(cfg, backend, files);
  // Sends a request with the bridge token by default; the page marker is added only on demand,
  // because some paths are answered differently for a page.
  auto call = [&](std::string method, std::string target, bool token = true, bool page = false,
                  std::vector<std::pair<std::string, std::string>> extra = {}) {
    http::InProcessRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    if (token) r.headers.emplace_back(kHarnessTokenHeader, cfg.bridge_token);
    if (page) r.headers.emplace_back(kHarnessPageHeader, "1");
    for (auto& h : extra) r.headers.push_back(h);
    return http::CallInProcess(bridge, r);
  };
  struct Case {
    std::string method, target;
    bool token, page;
    int status;
    std::string body_prefix;
  };
  // Without the token even static files are refused. "/zolvex/app" is stripped before a file is
  // looked up; a path such as "/zadavu/abc" gets the entry page, but a missing script is a plain
  // 404. "/api/agent-clients" is closed to a page and open to other callers, and "/api/assistantx"
  // passes because the closed prefix "/api/assistant" ends at a segment border.
  const Case cases[] = {
      {"GET", "/", false, false, 403, "harness authorization required"},
      {"GET", "/assets/x.js", false, false, 403, "harness authorization required"},
      {"GET", "/zolvex/app/assets/x.js", true, false, 200, "js"},
      {"GET", "/zolvex/app", true, false, 200, "entry"},
      {"GET", "/zadavu/abc", true, false, 200, "entry"},
      {"GET", "/static/missing.js", true, false, 404, ""},
      {"GET", "/__desktop/runtime-config", true, false, 404, ""},
      {"POST", "/assets/x.js", true, false, 405, ""},
      {"GET", "/api/assistant/turns", true, false, 403, "/api/assistant/turns is managed by"},
      {"GET", "/api/ops/clients", true, false, 403, "/api/ops/clients is managed by"},
      {"GET", "/api/agent-clients", true, true, 403, "/api/agent-clients is managed by"},
      {"GET", "/api/agent-clients", true, false, 200, "backend"},
      {"GET", "/api/assistantx", true, false, 200, "backend"},
  };
  for (const auto& c : cases) {
    auto resp = call(c.method, c.target, c.token, c.page);
    EXPECT_EQ(resp.status, c.status) << c.method << " " << c.target;
    EXPECT_TRUE(resp.body.starts_with(c.body_prefix)) << c.target << ": " << resp.body;
  }
  // The token has the right length and the wrong content, so a check of presence or length alone
  // would not pass this test.
  http::InProcessRequest wrong_token;
  wrong_token.target = "/api/health";
  wrong_token.headers = {{kHarnessTokenHeader, std::string(64, 'd')}};
  auto wrong = http::CallInProcess(bridge, wrong_token);
  EXPECT_EQ(wrong.status, 403);

  auto forwarded = call("GET", "/resources/r1/file?x=1", true, true,
                        {{"X-Zolvex-Client", "tool"}, {"X-Zolvex-Agent-Token", "t"}});
  EXPECT_EQ(forwarded.status, 200);
  auto seen = backend.Last();
  // The bridge puts "/api" in front of a resource path and hands the query over separately,
  // without its question mark.
  EXPECT_EQ(seen.path, "/api/resources/r1/file");
  EXPECT_EQ(seen.raw_query, "x=1");
  // The caller proves itself with the bridge token only; the backend's own credentials, and an
  // Origin and Host that fit it, are filled in from the configuration.
  EXPECT_EQ(seen.Header("X-Desktop-Token"), cfg.launch_token);
  EXPECT_EQ(seen.Header("X-Zolvex-UI-Bootstrap"), cfg.ui_bootstrap_token);
  EXPECT_EQ(seen.Header("Origin"), "zolvex://app");
  EXPECT_EQ(seen.Header("Host"), "127.0.0.1:4567");
  // Neither the bridge's own headers nor what the caller says about its identity may reach the
  // backend.
  for (const char* h :
       {kHarnessTokenHeader, kHarnessPageHeader, "X-Zolvex-Client", "X-Zolvex-Agent-Token"}) {
    EXPECT_FALSE(seen.headers.Has(h)) << h;
  }
}

TEST(HarnessCommand, NotHandledWithoutTheExactFlag) {
  // The flag has to appear exactly as "--harness-runtime": a form with a value does not count, nor
  // does the attach-only flag by itself.
  for (auto args : std::vector<std::vector<std::string>>{
           {}, {"--harness-runtime=true"}, {"--harness-attach-only"}}) {
    EXPECT_FALSE(HandleHarnessCommand(args, FixedEnv({})).handled);
  }
  auto positional = HandleHarnessCommand({"--harness-runtime", "extra"}, FixedEnv({}));
  // handled says that the flag was recognised and status says how it ended, so a refused command
  // still counts as handled and a caller has to look at both.
  ASSERT_TRUE(positional.handled);
  ASSERT_FALSE(positional.status);
  EXPECT_EQ(positional.status.error().Text(),
            "harness runtime does not accept positional arguments");
  // The single dash and the joined value are understood as the folder option: the refusal is about
  // the relative path, not about an unknown argument.
  auto relative = HandleHarnessCommand({"--harness-runtime", "-data-dir=rel"}, FixedEnv({}));
  ASSERT_FALSE(relative.status);
  EXPECT_EQ(relative.status.error().Text(), kDataDirRefusal);
}

TEST(HarnessCommand, AttachOnlyWithoutDesktopFails) {
  testing::TempDir tmp;
  auto env =
      FixedEnv({{"HOME", (tmp / "home").string()}, {"XDG_RUNTIME_DIR", (tmp / "run").string()}});
  auto out = HandleHarnessCommand(
      {"--harness-runtime", "--harness-attach-only", "--data-dir", (tmp / "d").string()}, env);
  ASSERT_TRUE(out.handled);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().Text(), kHarnessNotReady);
  // Looking for a running desktop must not create the folder it was asked about.
  EXPECT_FALSE(fs::exists(tmp / "d"));
}

TEST(HarnessEndpoint, DiffersByFolderAndStaysShort) {
  testing::TempDir tmp;
  auto env = FixedEnv({{"XDG_RUNTIME_DIR", (tmp / "run").string()}});
  auto a = HarnessEndpoint(env, "/srv/a");
  // The same folder written differently has to give the same endpoint, or two processes would miss
  // each other. Letter case is kept, so "/srv/A" is another folder.
  auto a2 = HarnessEndpoint(env, "/srv/./a/");
  auto b = HarnessEndpoint(env, "/srv/A");
  ASSERT_TRUE(a && a2 && b);
  EXPECT_EQ(*a, *a2);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(fs::path(*a).filename().string().starts_with("hz-"));
  // "hz-", 32 characters and a suffix of five: 40 characters in the name.
  EXPECT_EQ(fs::path(*a).filename().string().size(), 3u + 32 + 5);
}

TEST(StartupSnapshots, PruneKeepsFiveNewestOfEachKind) {
  testing::TempDir tmp;
  // The times are set by hand, minutes apart and in the past, because files written in quick
  // succession could carry the same time and leave their order open.
  auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto put = [&](const std::string& name, int minutes) {
    std::ofstream(tmp / name) << "z";
    fs::last_write_time(tmp / name, stamp + std::chrono::minutes(minutes));
  };
  // A higher number means a newer file, so of the seven numbered 0 to 6 the files 0 and 1 have to
  // go.
  for (int i = 0; i < 7; ++i) put("zolvex-startup-diagnostics-" + std::to_string(i) + ".zip", i);
  // These are as old as the two files that are removed. They stay because their kind is counted
  // separately; with one common count of nine they would fall outside the newest five.
  put("a-last-crash-diagnostics-1.zip", 0);
  put("a-last-crash-diagnostics-2.zip", 1);
  put("startup-diagnostics-notes.txt", 0);
  PruneStartupDiagnosticSnapshots(tmp.path().string());
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(fs::exists(tmp / ("zolvex-startup-diagnostics-" + std::to_string(i) + ".zip")),
              i >= 2)
        << i;
  }
  EXPECT_TRUE(fs::exists(tmp / "a-last-crash-diagnostics-1.zip"));
  EXPECT_TRUE(fs::exists(tmp / "a-last-crash-diagnostics-2.zip"));
  EXPECT_TRUE(fs::exists(tmp / "startup-diagnostics-notes.txt"));
}

TEST(CrashSentinel, FolderDoesNotCount) {
  testing::TempDir tmp;
  fs::create_directories(tmp / kCrashSentinelFile);
  // The result tells whether an earlier sentinel file was found. A folder of that name is not such
  // a file, so the answer is false.
  EXPECT_FALSE(ArmCrashSentinel(tmp.path().string()));
  fs::path other = tmp / "other";
  fs::create_directories(other);
  // The first call finds nothing and leaves a sentinel behind; the second finds that one and
  // reports true.
  EXPECT_FALSE(ArmCrashSentinel(other.string()));
  EXPECT_TRUE(ArmCrashSentinel(other.string()));
  struct stat st {};
  ASSERT_EQ(::stat((other / kCrashSentinelFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ProfileLease, FoldersAndSharedLease) {
  testing::TempDir tmp;
  auto env = FixedEnv({{"XDG_DATA_HOME", (tmp / "share").string()}});
  std::string base = (tmp / "share" / "Zolvex-webview").string();
  // No workspace, or one equal to the default after normalising ("/d/" and "/d"), uses the plain
  // profile folder. Another workspace gets a suffix of ".ws-" and 12 characters, which differs
  // between "/e" and "/E".
  EXPECT_EQ(ProfileDirForWorkspaceWithDefault(env, "", "/d"), base);
  EXPECT_EQ(ProfileDirForWorkspaceWithDefault(env, "/d/", "/d"), base);
  std::string other = ProfileDirForWorkspaceWithDefault(env, "/e", "/d");
  ASSERT_EQ(other.size(), base.size() + 4 + 12);
  EXPECT_TRUE(other.starts_with(base + ".ws-"));
  EXPECT_NE(ProfileDirForWorkspaceWithDefault(env, "/E", "/d"), other);
  EXPECT_EQ(ProfileDirForExecutable(FixedEnv({})), "");

  // A second start that may share the folder with a live window of it.
  auto first = PrepareAndLeaseProfile(other, false, Duration::zero());
  auto second = PrepareAndLeaseProfile(other, true, Duration::zero());
  // What comes back is a function that gives the lease up. The first one is called twice, so a
  // repeated release has to be harmless.
  ASSERT_TRUE(first && second);
  (*first)();
  (*first)();
  (*second)();
  auto none = PrepareAndLeaseProfile("", false, Duration::zero());
  // An empty path is accepted as well and still yields a function that can be called.
  ASSERT_TRUE(none);
  (*none)();
  // Root ignores permission bits and could create the folder in spite of mode 0500, so the refusal
  // can only be seen as another user.
  if (::geteuid() != 0) {
    fs::create_directories(tmp / "ro");
    ::chmod((tmp / "ro").c_str(), 0500);
    auto denied = PrepareAndLeaseProfile((tmp / "ro" / "p").string(), false, Duration::zero());
    ASSERT_FALSE(denied);
    EXPECT_TRUE(IsBlockingProfileError(denied.error()));
    EXPECT_TRUE(denied.error().Is(kErrElevatedProfileHolder));
    ::chmod((tmp / "ro").c_str(), 0700);
  }
}

TEST(WindowFit, ShrinkAndCentreOnlyWhenOutside) {
  struct Case {
    Rect window, area, want;
  };
  // A window outside the area is cut to its size and then centred. In the third row it is 1000 by
  // 600 in 1920 by 1040, so left is (1920 - 1000) / 2 = 460 and top is (1040 - 600) / 2 = 220. The
  // fourth row has one spare pixel in width, which halves to 0 and leaves left at 100. An empty
  // window or area changes nothing.
  const Case cases[] = {
      {{10, 10, 500, 400}, {0, 0, 1920, 1040}, {10, 10, 500, 400}},
      {{0, 0, 1440, 960}, {0, 0, 1366, 728}, {0, 0, 1366, 728}},
      {{1000, 100, 2000, 700}, {0, 0, 1920, 1040}, {460, 220, 1460, 820}},
      {{-50, 0, 950, 600}, {100, 50, 1101, 850}, {100, 150, 1100, 750}},
      {{0, 0, 0, 0}, {0, 0, 1366, 728}, {0, 0, 0, 0}},
      {{0, 0, 1440, 960}, {0, 0, 0, 0}, {0, 0, 1440, 960}},
  };
  for (const auto& c : cases) {
    Rect got = FitRectToWorkArea(c.window, c.area);
    EXPECT_EQ(got, c.want) << got.left << "," << got.top << "," << got.right << "," << got.bottom;
  }
}

// A dialog taller than a 768-pixel screen's work area keeps its buttons in
// sight; one that fits is left alone.
TEST(WindowFit, DialogsFitTheWorkAreaLessTheirMargin) {
  struct Case {
    Size dialog;
    Rect area;
    Size want;
  };
  // 48 pixels are taken off each side length of the area: 768 - 48 = 720, and with the top at 27,
  // 741 - 48 = 693. Width and height are limited independently, so 1400 by 500 on a 1024-pixel
  // screen becomes 976 by 500. An empty area gives no limit.
  const Case cases[] = {
      {{900, 820}, {0, 0, 1366, 768}, {900, 720}},  {{900, 820}, {0, 27, 1366, 768}, {900, 693}},
      {{1400, 500}, {0, 0, 1024, 768}, {976, 500}}, {{600, 400}, {0, 0, 1366, 768}, {600, 400}},
      {{600, 400}, {0, 0, 0, 0}, {600, 400}},       {{0, 0}, {0, 0, 1366, 768}, {0, 0}},
  };
  for (const auto& c : cases) {
    Size got = FitDialogSize(c.dialog, c.area);
    EXPECT_EQ(got, c.want) << got.width << "x" << got.height;
  }
}

// A failed move says what went wrong in the user's words: the system's own
// sentences along the chain and the kind of a system error, never the
// library's English.
TEST(StorageMoveWords, TheUserReadsTheSystemsSentencesAndTheKindOfError) {
  // Three links: a Chinese sentence, an English note with a file name, and a system error. The
  // note is dropped, the error number becomes a sentence of its own, and the two remaining parts
  // are joined by a line break.
  const Error disk = Error::Wrap(
      "迁移失败，原数据已保留",
      Error::Wrap("copy notes/a.txt", Error::FromErrno(ENOSPC, "write /mnt/new/notes/a.txt")));
  const Error denied = Error::Wrap("open target", Error::FromErrno(EACCES, "mkdir /mnt/new"));
  // The same sentence on two links is shown once, and the English cause below it is left out.
  const Error repeated = Error::Wrap("新目录无法打开，继续使用原目录",
                                     Error::Wrap("新目录无法打开，继续使用原目录",
                                                 Error::New("database disk image is malformed")));
  const struct {
    Error cause;
    const char* words;
  } cases[] = {
      {disk, "迁移失败，原数据已保留\n磁盘空间不足"},
      {denied, "没有访问所选目录的权限"},
      {repeated, "新目录无法打开，继续使用原目录"},
      {Error::New("unexpected end of archive"), "系统未能完成文件操作"},
  };
  for (const auto& c : cases) {
    const std::string words = StorageMoveFailureWords(c.cause);
    EXPECT_EQ(words, c.words) << c.cause.Text();
    // Applies to each row: no lowercase Latin letter may be left, which would give away a path or
    // an English text.
    EXPECT_EQ(words.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << words;
  }
}

TEST(WindowFit, BlockedProfileTexts) {
  // The profile error is recognised through the wrapping, so callers may add context to it without
  // losing the message.
  EXPECT_TRUE(BlockingWebViewErrorMessage(Error::Wrap("lease", kErrProfileInUse))
                  .starts_with("检测到 WebView2 浏览器运行目录正被其他程序占用"));
  EXPECT_NE(BlockingWebViewErrorMessage(kErrElevatedProfileHolder).find("\r\n\r\n"),
            std::string::npos);
  // An empty text means that the error is not one of the blocking kind.
  EXPECT_EQ(BlockingWebViewErrorMessage(Error::New("other")), "");
}

}  // namespace
}  // namespace zolvex::desktopshell
