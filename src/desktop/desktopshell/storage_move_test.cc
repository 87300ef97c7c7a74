// Moving the workspace with real backends on temporary data folders: a
// real SQLite file, the real workspace lock and HTTP on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "base/kernel/fail_point.h"
#include "base/kernel/files.h"
#include "base/kernel/temp_folder.h"
#include "base/testing/child_process.h"
#include "base/testing/curl.h"
#include "base/testing/temp_dir.h"
#include "desktop/desktopshell/desktop_app.h"
#include "desktop/desktopshell/shell_calls.h"
#include "store/repository/core/test_store_database.h"
#include "system/desktopstorage/interrupted_move.h"
#include "system/desktopstorage/storage.h"

namespace zolvex::desktopshell {
namespace {

namespace fs = std::filesystem;
namespace ds = desktopstorage;

Status Put(const fs::path& p, std::string_view bytes) {
  ZX_RETURN_IF_ERROR(MakeDirs(p.parent_path()));
  return WriteFileAtomic(p, bytes);
}

constexpr char kRestored[] = "迁移未完成，已恢复原工作区，存储目录未更改。请查看错误详情\n\n";

// Where a test's folder `tmp` keeps the workspace. Apart: data in
// tmp/data, the storage root in tmp/root. The default layout of a fresh
// HOME: the storage root tmp/home/.local/share/Zolvex is the data folder.
struct Layout {
  std::string name;
  bool default_layout = false;
  fs::path Root(const fs::path& tmp) const {
    return default_layout ? tmp / "home" / ".local" / "share" / "Zolvex" : tmp / "root";
  }
  fs::path Data(const fs::path& tmp) const { return default_layout ? Root(tmp) : tmp / "data"; }
};
void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }
const Layout kApart{"Apart", false};
const Layout kDefault{"Default", true};

// The shell of a test's folder `tmp`, on the data folder the root's
// pointer names (as the program's start resolves it), no harness bridge.
DesktopAppOptions MoveOptions(const fs::path& tmp, const Layout& layout) {
  DesktopAppOptions o;
  o.storage_root = layout.Root(tmp).string();
  o.data_dir = ds::Resolve(o.storage_root).value_or(layout.Data(tmp).string());
  o.env =
      FixedEnv({{"HOME", (tmp / "home").string()}, {"XDG_RUNTIME_DIR", (tmp / "run").string()}});
  o.temp_dir = (tmp / "temp").string();
  o.log = [](std::string_view) {};
  o.request_log = [](std::string_view) {};
  o.start_harness = false;
  o.seams.process_args = std::vector<std::string>{};
  return o;
}

std::optional<std::string> FileIfAny(const fs::path& p) {
  if (!PathExists(p)) return std::nullopt;
  auto bytes = ReadFile(p);
  return bytes ? std::optional<std::string>(*bytes) : std::nullopt;
}

class StorageMoveTest : public ::testing::Test {
 protected:
  virtual const Layout& Where() const { return kApart; }
  void SetUp() override {
    data_ = Where().Data(tmp_.path());
    root_ = Where().Root(tmp_.path());
    fs::create_directories(data_);
    fs::create_directories(root_);
    fs::create_directories(tmp_ / "temp");
    ASSERT_TRUE(repository::CopyStoreDatabase(data_));
    ASSERT_TRUE(Put(data_ / "notes" / "a.txt", "first notes"));
    ASSERT_TRUE(Put(data_ / "cache" / "previews" / "p.jpg", "preview"));
    // A fresh HOME has no pointer; a root apart names its data folder.
    if (!Where().default_layout) {
      ASSERT_TRUE(ds::Save(root_.string(), data_.string()));
    }
    pointer_before_ = Pointer();
  }
  std::optional<std::string> Pointer() const { return FileIfAny(root_ / ds::kPointerFile); }
  DesktopAppOptions Options() {
    DesktopAppOptions o = MoveOptions(tmp_.path(), Where());
    o.seams.on_migration_progress = [this](const ds::Progress& p) {
      if (hook_) hook_(p);
    };
    return o;
  }
  static testing::CurlAnswer Api(bootstrap::DesktopRuntime& rt, const std::string& path,
                                 std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"-H", "X-Desktop-Token: " + rt.LaunchToken()});
    auto a = testing::Curl(rt.BaseURL() + path, args);
    EXPECT_TRUE(a) << a.error().Text();
    return a ? *a : testing::CurlAnswer{};
  }
  std::unique_ptr<DesktopApp> Started() {
    auto app = std::make_unique<DesktopApp>(Options());
    auto st = app->StartSingleflight(Context::Background());
    EXPECT_TRUE(st) << st.error().Text();
    return app;
  }

  testing::TempDir tmp_;
  fs::path data_;
  fs::path root_;
  fs::path target_ = tmp_ / "moved";
  std::optional<std::string> pointer_before_;
  std::function<void(const ds::Progress&)> hook_;
};

// The tests that differ by layout run in both.
class StorageMoveLayoutTest : public StorageMoveTest, public ::testing::WithParamInterface<Layout> {
 protected:
  const Layout& Where() const override { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Layouts, StorageMoveLayoutTest, ::testing::Values(kApart, kDefault),
                         [](const auto& info) { return info.param.name; });

TEST_P(StorageMoveLayoutTest, SourceChangedDuringTheCopyRestoresTheOldWorkspace) {
  auto app = Started();
  bool changed = false;
  hook_ = [&](const ds::Progress& p) {
    if (p.phase == "transferring" && !changed) {
      changed = true;
      ASSERT_TRUE(Put(data_ / "notes" / "a.txt", "changed behind the copy"));
    }
  };
  auto moved = app->MigrateStorage(target_.string());
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().Text().starts_with(kRestored)) << moved.error().Text();
  // The workspace was closed: the text names the file and blames no one.
  EXPECT_NE(moved.error().Text().find(std::string(ds::kSourceChangedDuringMove) + "notes/a.txt"),
            std::string::npos)
      << moved.error().Text();
  EXPECT_EQ(moved.error().Text().find("已停止清理"), std::string::npos);
  EXPECT_EQ(Pointer(), pointer_before_);
  EXPECT_EQ(app->data_dir(), data_.string());
  auto rt = app->runtime();
  ASSERT_TRUE(rt);
  EXPECT_EQ(Api(*rt, "/health").status, 200);
  EXPECT_EQ(app->StartupState().state, "ready");
  EXPECT_TRUE(PathExists(target_ / "notes" / "a.txt"));  // the copy stays

  hook_ = nullptr;
  auto again = app->MigrateStorage(target_.string());
  ASSERT_FALSE(again);
  // The refusal says what the folder holds.
  EXPECT_TRUE(again.error().Text().starts_with(std::string(ds::kNotEmpty) + "\n\n"));
  EXPECT_NE(again.error().Text().find("（原目录：" + data_.string() + "）"), std::string::npos)
      << again.error().Text();
  EXPECT_TRUE(app->runtime());
}

TEST_F(StorageMoveTest, SecondMoveIsRefusedAtOnceAndTheFirstGoesOn) {
  auto app = Started();
  std::optional<std::string> second;
  hook_ = [&](const ds::Progress& p) {
    if (p.phase == "transferring" && !second) {
      auto other = std::async(std::launch::async,
                              [&] { return app->MigrateStorage((tmp_ / "elsewhere").string()); });
      auto r = other.get();
      second = r ? std::string("succeeded") : r.error().Text();
    }
  };
  auto moved = app->MigrateStorage(target_.string());
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(second, "数据正在迁移，请等待完成");
  EXPECT_FALSE(PathExists(tmp_ / "elsewhere"));
}

TEST_P(StorageMoveLayoutTest, GoodMoveServesTheSameCanvasesAndCleansTheOldFolder) {
  auto app = Started();
  {
    auto rt = app->runtime();
    auto put = Api(*rt, "/zadavu-projects/c1",
                   {"-X", "PUT", "-H", "Content-Type: application/json", "--data",
                    R"({"project":{"id":"c1","revision":0,"title":"镜头","nodes":[]}})"});
    ASSERT_EQ(put.status, 200) << put.body;
  }
  std::string temp_before = ProcessTempDir();
  auto moved = app->MigrateStorage(target_.string());
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(moved->data_dir, target_.string());
  EXPECT_EQ(app->data_dir(), target_.string());
  EXPECT_EQ(ProcessTempDir(), temp_before);  // only the desktop program moves it
  ds::Progress last = app->StorageMigrationStatus();
  EXPECT_EQ(last.phase, "done");
  EXPECT_EQ(last.detail, "迁移完成，正在重新载入");
  EXPECT_EQ(last.completed_files, last.total_files);
  EXPECT_GT(last.total_files, 0);

  auto rt = app->runtime();
  ASSERT_TRUE(rt);
  EXPECT_EQ(app->StartupState().base_url, rt->BaseURL());
  auto canvas = Api(*rt, "/zadavu-projects/c1");
  EXPECT_EQ(canvas.status, 200);
  EXPECT_NE(canvas.body.find("镜头"), std::string::npos) << canvas.body;
  EXPECT_FALSE(PathExists(target_ / "cache" / "previews"));

  auto loc = ds::MigrationLocation(root_.string(), target_.string());
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->previous_dir, data_.string());
  // The finished move leaves no record and no marker behind.
  EXPECT_FALSE(PathExists(root_ / ds::kMoveRecordFile));
  EXPECT_FALSE(PathExists(target_ / ds::kMoveMarkerFile));
  auto settings = app->StorageSettings();
  ASSERT_TRUE(settings) << settings.error().Text();
  EXPECT_EQ(settings->previous_dir, data_.string());
  EXPECT_GT(settings->previous_bytes, 0);
  // The page's view through the call table.
  auto status = CallDesktopShell(*app, "StorageMigrationStatus", "[]");
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(**status, ds::ProgressJson(last));
  auto page_settings = CallDesktopShell(*app, "StorageSettings", "[]");
  ASSERT_TRUE(page_settings && *page_settings);
  EXPECT_NE((*page_settings)->find("\"previousDir\":\"" + data_.string() + "\""),
            std::string::npos);

  // A file added to the old folder stops the cleanup with nothing deleted.
  ASSERT_TRUE(Put(data_ / "notes" / "new.txt", "added later"));
  auto stopped = app->CleanupPreviousStorage();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), ds::kChangedPrevious);
  EXPECT_TRUE(PathExists(data_ / "notes" / "a.txt"));
  fs::remove(data_ / "notes" / "new.txt");

  auto cleaned = app->CleanupPreviousStorage();
  ASSERT_TRUE(cleaned) << cleaned.error().Text();
  EXPECT_TRUE(cleaned->previous_dir.empty());
  EXPECT_EQ(cleaned->previous_bytes, 0);
  EXPECT_FALSE(PathExists(data_ / "notes"));
  EXPECT_EQ(*ReadFile(data_ / "cache" / "previews" / "p.jpg"), "preview");
  EXPECT_EQ(Api(*rt, "/health").status, 200);
  // The root keeps the pointer, which names the folder in use.
  EXPECT_EQ(ds::Resolve(root_.string()).value_or(""), target_.string());
  EXPECT_FALSE(PathExists(root_ / ds::kMoveRecordFile));
}

TEST_F(StorageMoveTest, ClosingTheWindowMidCopyCancelsAndReopensNothing) {
  // Enough bytes that the copy is still running when the cancel lands.
  ASSERT_TRUE(Put(data_ / "big.bin", std::string(8 * 1024 * 1024, 'b')));
  auto app = Started();
  std::thread shutdown;
  std::atomic<bool> shut{false};
  hook_ = [&](const ds::Progress& p) {
    if (p.phase == "transferring" && !shutdown.joinable()) {
      shutdown = std::thread([&] {
        app->Shutdown();
        shut = true;
      });
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!app->closing() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_FALSE(shut.load());  // the shutdown waits for the move
    }
  };
  auto moved = app->MigrateStorage(target_.string());
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().Is(kErrCanceled)) << moved.error().Text();
  EXPECT_FALSE(moved.error().Text().starts_with("迁移未完成"));
  EXPECT_FALSE(app->runtime());
  ASSERT_TRUE(shutdown.joinable());
  shutdown.join();
  EXPECT_TRUE(shut.load());
  EXPECT_EQ(Pointer(), pointer_before_);
  EXPECT_TRUE(fs::is_empty(target_));
  EXPECT_FALSE(PathExists(root_ / ds::kMoveRecordFile));
}

TEST_F(StorageMoveTest, RefusalsBeforeAnythingStops) {
  auto o = Options();
  o.storage_root = "";
  o.seams.process_args = std::vector<std::string>{"--data-dir=" + data_.string()};
  DesktopApp explicit_dir(o);
  auto refused = explicit_dir.MigrateStorage(target_.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "请先移除 --data-dir 启动参数，再在设置中迁移存储目录");

  // No backend yet: refused after the checks, with nothing copied.
  DesktopApp idle(Options());
  auto not_ready = idle.MigrateStorage(target_.string());
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error().Text(), "工作区尚未就绪，迁移未开始。请重启 Zolvex 后重试");
  EXPECT_TRUE(fs::is_empty(target_));
  auto cleanup = idle.CleanupPreviousStorage();
  ASSERT_FALSE(cleanup);
  EXPECT_EQ(cleanup.error().Text(), "当前工作区尚未就绪，暂不清理原目录");

  // One byte short of the room needed.
  auto short_room = Options();
  short_room.seams.free_bytes = [](const std::string&) -> Result<uint64_t> { return 0; };
  DesktopApp tight(short_room);
  auto no_room = tight.MigrateStorage((tmp_ / "tight").string());
  ASSERT_FALSE(no_room);
  EXPECT_EQ(no_room.error().Text(), ds::kNoSpace);
}

// Run only as the child of AKilledMoveLeavesNothingUnexplained: the shell
// on the folder its environment names moves the workspace (or, with
// ZOLVEX_TEST_MOVE_STEP=cleanup, cleans the previous folder) and is stopped
// dead at the armed point.
TEST(StorageMoveChild, DISABLED_MovesTheWorkspaceOfItsEnvironment) {
  const char* tmp = std::getenv("ZOLVEX_TEST_MOVE_FOLDER");
  const char* layout = std::getenv("ZOLVEX_TEST_MOVE_LAYOUT");
  const char* step = std::getenv("ZOLVEX_TEST_MOVE_STEP");
  ASSERT_NE(tmp, nullptr);
  DesktopApp app(
      MoveOptions(tmp, layout && std::string_view(layout) == kDefault.name ? kDefault : kApart));
  ASSERT_TRUE(app.StartSingleflight(Context::Background()));
  if (step && std::string_view(step) == "cleanup") {
    (void)app.CleanupPreviousStorage();
  } else {
    (void)app.MigrateStorage((fs::path(tmp) / "moved").string());
  }
}

std::vector<fs::path> HiddenCopies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(ds::kMoveCopyPrefix)) out.push_back(e.path());
  }
  return out;
}

TEST_P(StorageMoveLayoutTest, AKilledMoveLeavesNothingUnexplained) {
  if (!FailPointsCompiledIn()) GTEST_SKIP() << "fail points are not compiled in";
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  auto kill_at = [&](const std::string& point, const std::string& step = "move") {
    testing::ChildProcess child(
        {self, "--gtest_filter=StorageMoveChild.*", "--gtest_also_run_disabled_tests"},
        {"GTEST_TOTAL_SHARDS=1", "GTEST_SHARD_INDEX=0", "ZOLVEX_FAIL_POINT=" + point,
         "ZOLVEX_TEST_MOVE_FOLDER=" + tmp_.path().string(),
         "ZOLVEX_TEST_MOVE_LAYOUT=" + Where().name, "ZOLVEX_TEST_MOVE_STEP=" + step});
    EXPECT_EQ(child.WaitForEnd(std::chrono::seconds(60)), SIGKILL) << point;
  };

  // Killed before the copy was whole: at most a half copy beside the
  // target, which the next start removes; the old folder is untouched.
  for (const char* point :
       {"storage.move_recorded", "storage.move_copy_folder_made", "storage.move_file_copied@2"}) {
    SCOPED_TRACE(point);
    kill_at(point);
    EXPECT_EQ(Pointer(), pointer_before_);
    EXPECT_EQ(*ReadFile(data_ / "notes" / "a.txt"), "first notes");
    auto app = Started();
    EXPECT_EQ(app->data_dir(), data_.string());
    EXPECT_TRUE(HiddenCopies(tmp_.path()).empty());
    EXPECT_FALSE(PathExists(root_ / ds::kMoveRecordFile));
    EXPECT_TRUE(!PathExists(target_) || fs::is_empty(target_));
    ASSERT_TRUE(app->Stop(Context::Background()));
  }

  // Killed once the whole copy was renamed into place, before the switch.
  kill_at("storage.move_renamed");
  EXPECT_TRUE(PathExists(target_ / "notes" / "a.txt"));
  EXPECT_TRUE(HiddenCopies(tmp_.path()).empty());
  EXPECT_EQ(Pointer(), pointer_before_);
  {
    auto app = Started();
    ASSERT_TRUE(app->runtime());
    EXPECT_EQ(app->data_dir(), data_.string());
    // The copy stays, and a move there says what it is.
    auto refused = app->MigrateStorage(target_.string());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Text().starts_with(std::string(ds::kNotEmpty) + "\n\n"));
    EXPECT_NE(refused.error().Text().find("未完成的迁移留下的数据副本（原目录：" + data_.string()),
              std::string::npos)
        << refused.error().Text();
    EXPECT_TRUE(PathExists(target_ / "notes" / "a.txt"));
    ASSERT_TRUE(app->Stop(Context::Background()));
  }
  fs::remove_all(target_);

  // Killed right after the pointer switched: the next start opens the new
  // folder and clears the move's record and marker.
  kill_at("storage.move_switched");
  {
    auto app = Started();
    ASSERT_TRUE(app->runtime());
    EXPECT_EQ(app->data_dir(), target_.string());
    EXPECT_EQ(*ReadFile(target_ / "notes" / "a.txt"), "first notes");
    EXPECT_FALSE(PathExists(root_ / ds::kMoveRecordFile));
    EXPECT_FALSE(PathExists(target_ / ds::kMoveMarkerFile));
    EXPECT_EQ(*ReadFile(data_ / "notes" / "a.txt"), "first notes");
    ASSERT_TRUE(app->Stop(Context::Background()));
  }

  // Killed during the cleanup of the old folder: the new one is whole and
  // the next cleanup finishes the job.
  kill_at("storage.cleanup_file_removed", "cleanup");
  auto app = Started();
  ASSERT_TRUE(app->runtime());
  EXPECT_EQ(app->data_dir(), target_.string());
  EXPECT_EQ(*ReadFile(target_ / "notes" / "a.txt"), "first notes");
  auto cleaned = app->CleanupPreviousStorage();
  ASSERT_TRUE(cleaned) << cleaned.error().Text();
  EXPECT_FALSE(PathExists(data_ / "notes"));
  EXPECT_EQ(ds::Resolve(root_.string()).value_or(""), target_.string());
  // A later move carries no marker into its new folder.
  auto moved = app->MigrateStorage((tmp_ / "elsewhere").string());
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_FALSE(PathExists(tmp_ / "elsewhere" / ds::kMoveMarkerFile));
}

}  // namespace
}  // namespace zolvex::desktopshell

namespace zolvex::desktopshell {
namespace {

TEST_F(StorageMoveTest, FolderDialogTurnsTheRootIntoAFolderBelowIt) {
  DesktopApp app(Options());
  Context window = Context::Background().WithCancel();
  app.Saves().SetWindowContext(window);
  std::vector<std::string> answers = {"/", "", "/mnt/disk/work"};
  std::vector<std::string> titles;
  size_t next = 0;
  app.Saves().SetDialogs(
      {},
      [&](const Context&, const FolderDialogOptions& o) -> Result<std::string> {
        titles.push_back(o.title);
        return answers[next++];
      },
      "");
  EXPECT_EQ(*app.ChooseStorageDirectory(), "/Zolvex");
  EXPECT_EQ(*app.ChooseStorageDirectory(), "");
  EXPECT_EQ(*app.ChooseStorageDirectory(), "/mnt/disk/work");
  EXPECT_EQ(titles, std::vector<std::string>(3, "选择 Zolvex 数据存储文件夹"));
}

}  // namespace
}  // namespace zolvex::desktopshell
