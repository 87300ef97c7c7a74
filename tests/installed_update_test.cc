// An update onto an installation made by scripts/install-product: the
// built tree installed into a temporary home, the installed program running
// on a data folder, a loopback TLS feed offering v9.0.0 (the installed
// bundle again, packed as an update archive). The engine checks, downloads
// and installs with the installed program copied as its helper; the quit
// ends the running program; the helper switches "current" to the new
// version and starts it, and the new version comes up (the helper sees its
// ready marker). The version that was installed stays.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "base/kernel/text.h"
#include "system/desktopupdate/archive_rules.h"
#include "system/desktopupdate/install_flow_test_support.h"

extern char** environ;

namespace zolvex::desktopupdate {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::TempDir;

// Runs a command with this process's environment; its exit status.
int RunCommand(const std::vector<std::string>& args, const fs::path& out = {}) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!out.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Trimmed(const fs::path& p) {
  auto text = ReadFile(p);
  return text ? Trim(*text) : "";
}

// The processes of this user whose program lies under `root`.
std::vector<pid_t> ProgramsUnder(const fs::path& root) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    fs::path exe = fs::read_symlink(e.path() / "exe", ec);
    if (ec) continue;
    if (WithinRoot(root, exe)) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

class InstalledUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::canonical(dir_.path());
    for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR",
                          "ZOLVEX_UPDATE_READY_FILE"}) {
      const char* was = std::getenv(v);
      saved_.emplace_back(v, was ? std::optional<std::string>(was) : std::nullopt);
    }
    ::setenv("HOME", (home_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    fs::create_directories(home_ / "home");
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    root_ = home_ / "share" / "zolvex";
    data_ = home_ / "data";
  }

  void TearDown() override {
    if (desktop_ > 0) {
      ::kill(desktop_, SIGKILL);
      ::waitpid(desktop_, nullptr, 0);
    }
    if (desktop_stdin_ >= 0) ::close(desktop_stdin_);
    // The version the helper started runs in a session of its own.
    for (pid_t pid : ProgramsUnder(root_)) ::kill(pid, SIGKILL);
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // The installed program in harness mode on the data folder, as setup
  // starts it without a display; its standard input ends it.
  void StartInstalled() {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    const std::string out = (home_ / "desktop.out").string();
    const std::string err = (home_ / "desktop.err").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string program = (root_ / "current" / kLinuxBundle / "Zolvex").string();
    const std::string data_flag = "--data-dir=" + data_.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--harness-runtime"),
                    const_cast<char*>(data_flag.c_str()), nullptr};
    ASSERT_EQ(::posix_spawn(&desktop_, program.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
    desktop_stdin_ = fds[1];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (Trimmed(out).empty() && std::chrono::steady_clock::now() < until) {
      ASSERT_EQ(::waitpid(desktop_, nullptr, WNOHANG), 0) << Trimmed(err);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(Trimmed(out).empty()) << Trimmed(err);
  }

  // The installed bundle as an update archive. The update rules ask for
  // agent host files and an official plug-in archive that this checkout may
  // not ship yet; those absent are added (a small official plug-in, the node
  // runtime as a start of the system's node).
  std::string ArchiveOfInstalledBundle() {
    const fs::path bundle = fs::canonical(root_ / "current" / kLinuxBundle);
    std::vector<ziparchive::RawMember> members;
    std::set<std::string> names;
    bool official = false;
    for (const auto& e : fs::recursive_directory_iterator(bundle)) {
      if (!e.is_regular_file() || e.is_symlink()) continue;
      const std::string rel = e.path().lexically_relative(bundle).string();
      auto bytes = ReadFile(e.path());
      EXPECT_TRUE(bytes) << rel;
      members.emplace_back(std::string(kLinuxBundle) + "/" + rel, bytes ? *bytes : "");
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      members.back().Mode(st.st_mode & 0777);
      names.insert(rel);
      if (rel.starts_with("plugin-packages/") && rel.ends_with(".zolvex-plugin") &&
          rel.find('/', sizeof("plugin-packages/") - 1) == std::string::npos) {
        official = true;
      }
    }
    auto add = [&](const std::string& rel, std::string text, uint32_t mode) {
      if (names.contains(rel)) return;
      members.emplace_back(std::string(kLinuxBundle) + "/" + rel, std::move(text));
      members.back().Mode(mode);
    };
    if (!official) {
      ziparchive::RawMember manifest(
          "manifest.json",
          R"({"apiVersion":"zolvex.plugin/v3","id":"update-test","name":"Update test",)"
          R"("version":"1.0.0","contributes":{"providers":[{"id":"update-test-images",)"
          R"("label":"P","capabilities":["image"],"scopes":["creation"],)"
          R"("create":{"method":"post","path":"/v1/images"}}]}})");
      add("plugin-packages/update-test.zolvex-plugin", ziparchive::RawZip({manifest}), 0644);
    }
    return ziparchive::RawZip(members);
  }

  TempDir dir_;
  fs::path home_, root_, data_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  pid_t desktop_ = 0;
  int desktop_stdin_ = -1;
};

TEST_F(InstalledUpdateTest,
       AnUpdateFromTheFeedSwitchesTheInstallationAndKeepsTheOldVersionUntilItIsOver) {
  ASSERT_EQ(RunCommand({"bash", ZX_SOURCE_DIR "/scripts/install-product", ZX_BUILD_DIR},
                       home_ / "installed.txt"),
            0);
  const std::string version = Trimmed(home_ / "installed.txt").empty()
                                  ? ""
                                  : fs::read_symlink(root_ / "current").filename().string();
  ASSERT_FALSE(version.empty());
  const fs::path old_bundle = root_ / "versions" / version / kLinuxBundle;
  ASSERT_TRUE(fs::exists(old_bundle / "Zolvex"));

  // The loopback feed.
  fs::create_directories(dir_.path() / "tls");
  testing::TestCertificates certs =
      testing::MakeTestCertificates(dir_.path() / "tls", {"127.0.0.1"});
  FakeHttpServer server;
  ASSERT_TRUE(server.EnableTls(certs.cert_file, certs.key_file));
  outbound::OwnPorts own_ports;
  auto network = LoopbackTestNetwork(certs.ca_file, &own_ports);
  TestPublisher publisher;
  const std::string archive = ArchiveOfInstalledBundle();
  server.Handle("/zolvex/full.zip",
                [&](const FakeRequest&) { return FakeResponse::Text(200, archive); });
  const std::string payload =
      R"({"schema":2,"version":"v9.0.0","commit":")" + std::string(40, 'c') +
      R"(","notes":"新版本","platforms":{"linux-amd64":{"urls":[")" +
      server.URL("/zolvex/full.zip") + R"("],"sha256":")" + Sha256Hex(archive) + R"(","size":)" +
      std::to_string(archive.size()) + "}}}";
  const std::string feed = publisher.Envelope(payload);
  server.Handle("/zolvex/desktop-update-v2.json",
                [&](const FakeRequest&) { return FakeResponse::Text(200, feed); });

  StartInstalled();
  const fs::path installed_program = root_ / "current" / kLinuxBundle / "Zolvex";
  EngineOptions o;
  o.current_version = version;
  o.data_dir = data_.string();
  o.staging_root = (data_ / "cache" / "updates").string();
  o.feed_url = server.URL("/zolvex/desktop-update-v2.json");
  o.public_key = publisher.PublicKeyBase64();
  o.client = outbound::HttpClient(network->PolicyTransport(), nullptr, Duration::zero());
  UpdateHosts hosts;
  hosts.update_mirror = "127.0.0.1";
  o.hosts = hosts;
  o.retry_backoff = [](int) { return Duration::zero(); };
  o.locate = [&] { return LocateTarget(installed_program.string()); };
  o.program_file = [&]() -> Result<fs::path> { return fs::canonical(installed_program); };
  o.parent_pid = desktop_;
  o.quit = [&]() -> Status {
    ::close(desktop_stdin_);
    desktop_stdin_ = -1;
    int status = 0;
    ::waitpid(desktop_, &status, 0);
    desktop_ = 0;
    return Ok();
  };
  Engine engine(std::move(o));
  ASSERT_TRUE(engine.enabled()) << engine.Snapshot().error;
  OperationResult checked = engine.CheckForUpdate(Context::Background());
  ASSERT_FALSE(checked.error) << checked.error->Text();
  ASSERT_EQ(checked.state.status, "available");
  OperationResult downloaded = engine.DownloadUpdate(Context::Background());
  ASSERT_FALSE(downloaded.error) << downloaded.error->Text();
  Status st = engine.InstallUpdate(Context::Background());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(desktop_, 0) << "the running program was not asked to quit";

  // The helper's record says the new version started and came up. Until
  // the update is over, the old version stays whole: it is what a failed
  // start goes back to. Once the new version's page confirms its start,
  // the old version goes with the update's work folder, record and all, so
  // the old version is looked at before each reading of a record that is
  // not over yet, and a record that is gone counts as the confirmation.
  fs::path work;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  std::string text;
  bool seen_before_the_end = false, confirmed = false;
  while (std::chrono::steady_clock::now() < until) {
    const bool old_whole =
        fs::exists(old_bundle / "Zolvex") && fs::exists(old_bundle / "cli" / "zolvex");
    if (work.empty()) {
      for (const auto& e : fs::directory_iterator(root_)) {
        if (e.path().filename().string().starts_with(kWorkDirPrefix)) work = e.path();
      }
    } else if (!fs::exists(work)) {
      confirmed = true;
      break;
    }
    const std::string read = work.empty() ? "" : Trimmed(work / "result.json");
    if (!read.empty()) text = read;
    const bool over = text.find("\"phase\":\"done\"") != std::string::npos ||
                      text.find("\"status\":\"rolled_back\"") != std::string::npos ||
                      text.find("\"status\":\"failed\"") != std::string::npos;
    if (over) break;
    if (!read.empty()) {
      seen_before_the_end = true;
      EXPECT_TRUE(old_whole) << "the old version was taken before the update was over: " << read;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(seen_before_the_end) << text;
  if (!confirmed) {
    EXPECT_NE(text.find("\"status\":\"launched\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"launched\":true"), std::string::npos) << text;
  }
  EXPECT_EQ(fs::read_symlink(root_ / "current").string(), "versions/v9.0.0");
  // The new version runs from its own folder, on the same data folder.
  bool running = false;
  for (pid_t pid : ProgramsUnder(root_ / "versions" / "v9.0.0")) running = running || pid > 0;
  EXPECT_TRUE(running);
  // ~/.local/bin/zolvex follows "current" to the new version.
  EXPECT_TRUE(fs::equivalent(home_ / "home" / ".local" / "bin" / "zolvex",
                             root_ / "versions" / "v9.0.0" / kLinuxBundle / "cli" / "zolvex"));
}

}  // namespace
}  // namespace zolvex::desktopupdate
