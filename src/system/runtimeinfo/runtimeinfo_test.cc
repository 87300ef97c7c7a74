#include "system/runtimeinfo/runtimeinfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/kernel/files.h"
#include "base/kernel/time_text.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_dir.h"

namespace zolvex::runtimeinfo {
namespace {

namespace fs = std::filesystem;

// The lock holder program with pipes on its standard streams.
class Holder : public testing::ChildProcess {
 public:
  Holder(const std::string& home, const std::string& data_dir, const std::string& mode)
      : ChildProcess({ZX_LOCK_HOLDER, home, data_dir, mode}) {}
};

class RuntimeInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = (tmp_ / "home").string();
    data_ = (tmp_ / "data").string();
    fs::create_directories(home_);
    fs::create_directories(data_);
    env_ = FixedEnv({{"HOME", home_}});
  }
  std::string DescriptorPath() { return DescriptorLocation(env_, data_)->path; }

  testing::TempDir tmp_;
  std::string home_, data_;
  EnvLookup env_;
};

TEST_F(RuntimeInfoTest, OneFolderHasOneHashAndCaseMatters) {
  fs::create_directories(tmp_ / "w/A");
  fs::create_directories(tmp_ / "w/a");
  fs::create_directory_symlink(tmp_ / "w/A", tmp_ / "link");
  std::string a = *WorkspaceHash((tmp_ / "w/A").string());
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (const fs::path& same : {tmp_ / "w/A/", tmp_ / "w/./A", tmp_ / "w//A", tmp_ / "link"}) {
    EXPECT_EQ(*WorkspaceHash(same.string()), a) << same;
  }
  EXPECT_NE(*WorkspaceHash((tmp_ / "w/a").string()), a);
  EXPECT_EQ(WorkspaceHash("   ").error().Text(), "数据目录不能为空");
  EXPECT_EQ(DescriptorLocation(FixedEnv({{"HOME", "rel"}}), data_).error().Text(),
            "用户目录必须是绝对路径");
  EXPECT_TRUE(DescriptorLocation(FixedEnv({}), data_).error().Text().starts_with("定位用户目录: "));
}

TEST_F(RuntimeInfoTest, DescriptorHoldsKeysInOrderWithoutFinalLineBreak) {
  ASSERT_TRUE(Write(env_, data_, "http://127.0.0.1:4100/api", "  ", "1.2.3"));
  auto text = ReadFile(DescriptorPath());
  ASSERT_TRUE(text);
  auto info = Load(env_, data_);
  ASSERT_TRUE(info) << info.error().Text();
  std::string expected =
      "{\n  \"baseUrl\": \"http://127.0.0.1:4100/api\",\n  \"pid\": " + std::to_string(::getpid()) +
      ",\n  \"version\": \"1.2.3\",\n  \"startedAt\": \"" + FormatRfc3339(info->started_at) +
      "\",\n  \"dataDirHash\": \"" + *WorkspaceHash(data_) + "\"\n}";
  EXPECT_EQ(*text, expected);
  struct stat st {};
  ASSERT_EQ(::stat(DescriptorPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(Write(env_, data_, "http://127.0.0.1:4100/api", " /run/x.sock ", "1.2.3"));
  EXPECT_EQ(Load(env_, data_)->pipe_path, "/run/x.sock");
  EXPECT_NE(ReadFile(DescriptorPath())
                ->find("\"baseUrl\": \"http://127.0.0.1:4100/api\",\n  "
                       "\"pipePath\": \"/run/x.sock\",\n  \"pid\""),
            std::string::npos);
}

TEST_F(RuntimeInfoTest, LoadRefusesAnotherWorkspacesDescriptor) {
  auto missing = Load(env_, data_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().HasErrno(ENOENT));
  for (std::string body : {std::string("{\"baseUrl\":\"x\",\"pid\":1}"),
                           std::string("{\"baseUrl\":\"x\",\"pid\":1,\"dataDirHash\":\"") +
                               std::string(64, 'a') + "\"}"}) {
    ASSERT_TRUE(MakeDirs(fs::path(DescriptorPath()).parent_path()));
    ASSERT_TRUE(WriteFileAtomic(DescriptorPath(), body));
    auto got = Load(env_, data_);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kErrForeignDescriptor));
    EXPECT_EQ(got.error().Text(), "运行时描述文件不属于指定工作区");
  }
}

TEST_F(RuntimeInfoTest, RemoveDeletesOnlyOwnDescriptor) {
  EXPECT_TRUE(Remove(env_, data_));  // none there

  Info other;
  other.base_url = "http://127.0.0.1:1/api";
  other.pid = ::getpid() + 100000;
  other.data_dir_hash = *WorkspaceHash(data_);
  ASSERT_TRUE(MakeDirs(fs::path(DescriptorPath()).parent_path()));
  ASSERT_TRUE(WriteFileAtomic(DescriptorPath(), EncodeInfo(other)));
  EXPECT_TRUE(Remove(env_, data_));
  EXPECT_TRUE(PathExists(DescriptorPath()));

  ASSERT_TRUE(WriteFileAtomic(DescriptorPath(), "{broken"));
  EXPECT_FALSE(Remove(env_, data_));
  EXPECT_TRUE(PathExists(DescriptorPath()));

  ASSERT_TRUE(Write(env_, data_, "http://127.0.0.1:2/api", "", "v"));
  EXPECT_TRUE(Remove(env_, data_));
  EXPECT_FALSE(PathExists(DescriptorPath()));
}

TEST_F(RuntimeInfoTest, ProcessMatchesStartWithinTwoSeconds) {
  Holder child(home_, (tmp_ / "other").string(), "");
  ASSERT_EQ(child.Line(), "ready");
  auto created = ProcessStartTime(child.pid());
  ASSERT_TRUE(created);
  using std::chrono::milliseconds;
  struct Case {
    milliseconds written_before_start;
    bool matches;
  };
  for (const Case& c : {Case{milliseconds(0), true}, Case{milliseconds(1500), true},
                        Case{milliseconds(2000), true}, Case{milliseconds(2500), false}}) {
    EXPECT_EQ(ProcessMatchesStart(child.pid(), *created - c.written_before_start), c.matches)
        << c.written_before_start.count();
  }
  EXPECT_TRUE(ProcessMatchesStart(child.pid(), TimePoint{}));
  EXPECT_FALSE(ProcessMatchesStart(0, TimePoint{}));
  child.Kill();
  EXPECT_FALSE(ProcessAlive(child.pid()));
  EXPECT_FALSE(ProcessMatchesStart(child.pid(), *created));
}

TEST_F(RuntimeInfoTest, SecondLockInOneProcessIsRefused) {
  auto first = LockWorkspace(env_, data_);
  ASSERT_TRUE(first) << first.error().Text();
  auto second = LockWorkspace(env_, data_ + "/");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "此数据目录正在被另一实例使用，请先关闭其他 Zolvex 窗口");
  first->Close();
  EXPECT_TRUE(LockWorkspace(env_, data_));
}

TEST_F(RuntimeInfoTest, LockExcludesAnotherProcessBothWays) {
  {
    auto mine = LockWorkspace(env_, data_);
    ASSERT_TRUE(mine);
    Holder child(home_, data_, "");
    EXPECT_EQ(child.Line(), "busy: 此数据目录正在被另一实例使用，请先关闭其他 Zolvex 窗口");
  }
  Holder child(home_, data_, "");
  ASSERT_EQ(child.Line(), "ready");
  EXPECT_FALSE(LockWorkspace(env_, data_));
}

TEST_F(RuntimeInfoTest, LockAfterCrashDeletesLeftDescriptor) {
  Holder child(home_, data_, "write");
  ASSERT_EQ(child.Line(), "ready");
  auto left = Load(env_, data_);
  ASSERT_TRUE(left) << left.error().Text();
  EXPECT_EQ(left->pid, child.pid());
  child.Kill();
  // The reader side sees the descriptor as stale before anyone cleans up.
  EXPECT_FALSE(ProcessMatchesStart(left->pid, left->started_at));
  auto lock = LockWorkspace(env_, data_);
  ASSERT_TRUE(lock) << lock.error().Text();
  EXPECT_FALSE(PathExists(DescriptorPath()));
}

TEST_F(RuntimeInfoTest, LegacyDescriptorBlocksOnlyForLiveOtherProcess) {
  Holder live(home_, (tmp_ / "elsewhere").string(), "");
  ASSERT_EQ(live.Line(), "ready");
  TimePoint live_start = *ProcessStartTime(live.pid());
  Holder dead(home_, (tmp_ / "gone").string(), "");
  ASSERT_EQ(dead.Line(), "ready");
  pid_t dead_pid = dead.pid();
  dead.Kill();

  auto legacy = [&](int64_t pid, TimePoint started) {
    Info info;
    info.pid = pid;
    info.started_at = started;
    ASSERT_TRUE(WriteFileAtomic(fs::path(data_) / kLegacyDescriptor, EncodeInfo(info)));
  };
  struct Case {
    int64_t pid;
    TimePoint started;
    bool busy;
  };
  const Case cases[] = {
      {::getpid(), live_start, false},
      {0, live_start, false},
      {dead_pid, live_start, false},
      {live.pid(), live_start + std::chrono::seconds(1), true},
  };
  for (const auto& c : cases) {
    legacy(c.pid, c.started);
    EXPECT_EQ(LegacyWorkspaceBusy(data_), c.busy) << c.pid;
    auto lock = LockWorkspace(env_, data_);
    EXPECT_EQ(!lock, c.busy) << c.pid;
    if (!lock) {
      EXPECT_EQ(lock.error().Text(), "此数据目录正在被另一实例使用，请先关闭其他 Zolvex 窗口");
    }
  }
  // The refusal released the lock file again; the legacy file stays.
  fs::path lock_file = fs::path(DescriptorPath()).replace_extension(".lock");
  EXPECT_TRUE(desktopstorage::LockFile(lock_file));
  EXPECT_TRUE(PathExists(fs::path(data_) / kLegacyDescriptor));
}

TEST_F(RuntimeInfoTest, DefaultDataDirFollowsVariablesThenTheStoragePointer) {
  auto both =
      FixedEnv({{"HOME", home_}, {"ZOLVEX_DATA_DIR", " /a "}, {"DIDODO_RIVEDIV_OZOD_AVI", "/b"}});
  EXPECT_EQ(DefaultDataDir(both).value_or(""), "/a");
  auto second =
      FixedEnv({{"HOME", home_}, {"ZOLVEX_DATA_DIR", " "}, {"DIDODO_RIVEDIV_OZOD_AVI", "/b"}});
  EXPECT_EQ(DefaultDataDir(second).value_or(""), "/b");
  const std::string root = home_ + "/.local/share/Zolvex";
  EXPECT_EQ(DefaultDataDir(env_).value_or(""), root);
  fs::create_directories(root);
  ASSERT_TRUE(desktopstorage::Save(root, data_));
  EXPECT_EQ(DefaultDataDir(env_).value_or(""), data_);
}

TEST_F(RuntimeInfoTest, DiscoverNeedsAnOwnerOnlyDescriptorOfALiveWriter) {
  EXPECT_FALSE(Discover(env_, data_));
  ASSERT_TRUE(Write(env_, data_, "http://127.0.0.1:5/api", "", "v"));
  auto found = Discover(env_, data_);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->base_url, "http://127.0.0.1:5/api");
  ASSERT_EQ(::chmod(DescriptorPath().c_str(), 0640), 0);
  EXPECT_FALSE(Discover(env_, data_));
  // A link to a good descriptor is not followed.
  ASSERT_EQ(::chmod(DescriptorPath().c_str(), 0600), 0);
  const std::string real = DescriptorPath() + ".real";
  fs::rename(DescriptorPath(), real);
  fs::create_symlink(real, DescriptorPath());
  EXPECT_FALSE(Discover(env_, data_));
}

}  // namespace
}  // namespace zolvex::runtimeinfo
