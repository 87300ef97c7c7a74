// The whole update road on an installation made by scripts/install-product:
// the built tree installed into a temporary home, a headless program of
// that version running on a second data folder, the installed program
// started with its window on a data folder and pointed at a loopback TLS
// feed through the test build's own feed setting, and the page's update
// buttons pressed in each version's window by a script of the test's,
// which also reports what the panel says. The releases are made from the
// installed files themselves: one whose program fails at once, then three
// whose programs carry later versions, offered one after the other. The
// first is switched back: the old version starts again, its page names
// the failure and its reason, and the same version is not offered again.
// The good ones come up; the
// old version stays while the headless program runs from it, and once
// nothing runs from it a later update leaves exactly two versions, each
// folder named by its program's own version text.
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

#include "base/kernel/environment_names.h"
#include "base/kernel/json.h"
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

// Runs a command with this process's environment, its standard output
// into `out`; its exit status.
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

std::string LinkText(const fs::path& p) {
  std::error_code ec;
  fs::path target = fs::read_symlink(p, ec);
  return ec ? "" : target.string();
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

// Writes `to` over the product version the build stamped into an ELF
// program or module (the symbol of buildinfo's stamp; the debug
// information is gone, the symbol table stays). `to` is as long as the
// stamped text. Whether the file held the stamp.
bool RestampVersion(std::string& elf, const std::string& from, const std::string& to) {
  constexpr char kSymbol[] = "_ZN6zolvex9buildinfo22kStampedProductVersionE";
  if (elf.size() < sizeof(Elf64_Ehdr) || elf.compare(0, 4, "\177ELF") != 0) return false;
  Elf64_Ehdr eh;
  std::memcpy(&eh, elf.data(), sizeof eh);
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) ||
      eh.e_shoff + uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr) > elf.size()) {
    return false;
  }
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  std::memcpy(sections.data(), elf.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
  for (const Elf64_Shdr& symtab : sections) {
    if (symtab.sh_type != SHT_SYMTAB || symtab.sh_link >= sections.size()) continue;
    const Elf64_Shdr& names = sections[symtab.sh_link];
    for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= symtab.sh_size; at += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, elf.data() + symtab.sh_offset + at, sizeof sym);
      if (sym.st_name >= names.sh_size || sym.st_shndx == SHN_UNDEF ||
          sym.st_shndx >= sections.size()) {
        continue;
      }
      if (std::strcmp(elf.data() + names.sh_offset + sym.st_name, kSymbol) != 0) continue;
      const Elf64_Shdr& home = sections[sym.st_shndx];
      const uint64_t offset = home.sh_offset + (sym.st_value - home.sh_addr);
      if (offset + from.size() + 1 > elf.size() ||
          elf.compare(offset, from.size() + 1, std::string(from) + '\0') != 0) {
        return false;
      }
      elf.replace(offset, to.size(), to);
      return true;
    }
  }
  return false;
}

// The script every version's window runs: it presses "安装并重启" or
// "下载更新" when the panel offers them, else "检查更新" every two seconds;
// and once a check of its own has ended with a failed update named in the
// panel and nothing offered, it reports the panel's words by saving them,
// hex-encoded, as the user's feed address (which the test feed overrides).
std::string UpdateButtonsScript() {
  return R"JS((() => {
  let lastCheck = 0, pending = false, checksDone = 0, reported = "";
  const hex = (text) => [...new TextEncoder().encode(text)]
    .map((b) => b.toString(16).padStart(2, "0")).join("");
  setInterval(() => {
    const panel = document.querySelector('section[aria-label="版本更新"]');
    if (!panel) return;
    const button = (name) => [...panel.querySelectorAll("button")]
      .find((b) => b.textContent === name && !b.disabled);
    const check = button("检查更新");
    if (pending && check) { pending = false; checksDone++; }
    const status = panel.querySelector('[data-testid="update-status"]')?.textContent ?? "";
    const alert = panel.querySelector('p[role="alert"]')?.textContent ?? "";
    const install = button("安装并重启");
    const download = button("下载更新");
    if (checksDone > 0 && alert.startsWith("更新到 ") && alert !== reported) {
      reported = alert;
      const said = JSON.stringify({ status, alert, download: !!download, install: !!install });
      window.zolvexShell.call("SaveUpdateFeed", ["https://report.invalid/" + hex(said)]);
      return;
    }
    if (install) return install.click();
    if (download) return download.click();
    if (check && !pending && Date.now() - lastCheck > 2000) {
      lastCheck = Date.now();
      pending = true;
      check.click();
    }
  }, 250);
})();
)JS";
}

// What the page reported (see UpdateButtonsScript), or "".
std::string PageReport(const fs::path& data) {
  auto text = ReadFile(data / "update-feed.json");
  if (!text) return "";
  const std::string prefix = "https://report.invalid/";
  const size_t at = text->find(prefix);
  if (at == std::string::npos) return "";
  std::string out;
  for (size_t i = at + prefix.size();
       i + 1 < text->size() && std::isxdigit(text->at(i)) && std::isxdigit(text->at(i + 1));
       i += 2) {
    out.push_back(static_cast<char>(std::stoi(text->substr(i, 2), nullptr, 16)));
  }
  return out;
}

class InstalledUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::canonical(dir_.path());
    fs::create_directories(home_ / "home");
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all);
    Set("HOME", (home_ / "home").string());
    Set("XDG_DATA_HOME", (home_ / "share").string());
    Set("XDG_CONFIG_HOME", (home_ / "config").string());
    Set("XDG_RUNTIME_DIR", (home_ / "run").string());
    Set("ZOLVEX_NO_ERROR_DIALOG", "1");
    Set(kEnvZolvexUpdateFeedURL, std::nullopt);
    Set(kEnvZolvexUpdateReadyFile, std::nullopt);
    root_ = home_ / "share" / "zolvex";
    data_ = home_ / "data";
  }

  void TearDown() override {
    if (desktop_ > 0) {
      ::kill(desktop_, SIGKILL);
      ::waitpid(desktop_, nullptr, 0);
    }
    StopHeadless(true);
    // The versions the helper started run in sessions of their own.
    for (pid_t pid : ProgramsUnder(root_)) ::kill(pid, SIGKILL);
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      const auto& [name, value] = *it;
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    if (HasFailure()) {
      for (const char* f : {"desktop.err", "data/update.log"}) {
        auto text = ReadFile(home_ / f);
        if (!text) continue;
        std::cerr << "--- " << f << "\n"
                  << text->substr(text->size() > 8000 ? text->size() - 8000 : 0) << "\n";
      }
    }
  }

  // Sets (or with nullopt removes) a variable of this process for the
  // programs it starts; the old value comes back after the test.
  void Set(const std::string& name, const std::optional<std::string>& value) {
    const char* was = std::getenv(name.c_str());
    saved_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  // The files of the installed bundle as archive members, as they are.
  std::vector<ziparchive::RawMember> InstalledMembers() {
    const fs::path bundle = fs::canonical(root_ / "current" / kLinuxBundle);
    std::vector<ziparchive::RawMember> members;
    for (const auto& e : fs::recursive_directory_iterator(bundle)) {
      if (!e.is_regular_file() || e.is_symlink()) continue;
      const std::string rel = e.path().lexically_relative(bundle).string();
      auto bytes = ReadFile(e.path());
      EXPECT_TRUE(bytes) << rel;
      members.emplace_back(std::string(kLinuxBundle) + "/" + rel, bytes ? *bytes : "");
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      // Stored: the bundle is large and its programs pack little.
      members.back().Stored().Mode(0100000 | (st.st_mode & 0777));
    }
    return members;
  }

  // A signed feed offering `version` as the archive at `path`.
  std::string Feed(const std::string& version, const std::string& path,
                   const std::string& archive) {
    const std::string payload = R"({"schema":2,"version":")" + version + R"(","commit":")" +
                                std::string(40, 'c') +
                                R"(","notes":"新版本","platforms":{"linux-amd64":{"urls":[")" +
                                server_.URL(path) + R"("],"sha256":")" + Sha256Hex(archive) +
                                R"(","size":)" + std::to_string(archive.size()) + "}}}";
    return publisher_.Envelope(payload);
  }

  // The installed program with its window, as the user starts it.
  void StartInstalled() {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = (home_ / "desktop.out").string();
    const std::string err = (home_ / "desktop.err").string();
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string program = (root_ / "current" / kLinuxBundle / "Zolvex").string();
    const std::string data_flag = "--data-dir=" + data_.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(data_flag.c_str()),
                    nullptr};
    ASSERT_EQ(::posix_spawn(&desktop_, program.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  // A headless program of the installed version on a second data folder,
  // as a user's second workspace runs; it runs until its input closes.
  void StartHeadless(const fs::path& program) {
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = (home_ / "headless.out").string();
    const std::string err = (home_ / "headless.err").string();
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string path = program.string();
    const std::string data_flag = "--data-dir=" + (home_ / "data2").string();
    char harness[] = "--harness-runtime";
    char* argv[] = {const_cast<char*>(path.c_str()), harness, const_cast<char*>(data_flag.c_str()),
                    nullptr};
    ASSERT_EQ(::posix_spawn(&headless_, path.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    headless_input_ = in[1];
    // Started once it has printed its configuration line.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Trimmed(home_ / "headless.out").empty() && std::chrono::steady_clock::now() < until) {
      ASSERT_EQ(::waitpid(headless_, nullptr, WNOHANG), 0) << "the headless program ended";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(Trimmed(home_ / "headless.out").empty());
  }

  // Closes its input (it ends by itself), or kills it.
  void StopHeadless(bool kill) {
    if (headless_input_ >= 0) ::close(headless_input_);
    headless_input_ = -1;
    if (headless_ <= 0) return;
    if (kill) ::kill(headless_, SIGKILL);
    int status = 0;
    ::waitpid(headless_, &status, 0);
    if (!kill) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "headless status " << status;
    }
    headless_ = 0;
  }

  bool HeadlessRunsFrom(const fs::path& version) const {
    if (headless_ <= 0 || ::waitpid(headless_, nullptr, WNOHANG) != 0) return false;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(headless_) + "/exe", ec);
    return !ec && exe == fs::canonical(version, ec) / kLinuxBundle / "Zolvex";
  }

  // The installed files as a release whose programs say `product` in
  // place of the installed product version; with `broken`, its desktop
  // program exits at once.
  std::string Release(const std::vector<ziparchive::RawMember>& installed,
                      const std::string& installed_product, const std::string& product,
                      bool broken) {
    std::vector<ziparchive::RawMember> members = installed;
    int restamped = 0;
    for (auto& m : members) {
      if (product != installed_product && RestampVersion(m.data, installed_product, product)) {
        ++restamped;
      }
      if (broken && m.name == std::string(kLinuxBundle) + "/Zolvex") m.data = "#!/bin/sh\nexit 3\n";
    }
    if (product != installed_product) {
      EXPECT_GE(restamped, 2) << "the programs carry no stamped version to change";
    }
    return ziparchive::RawZip(members);
  }

  // Offers `version` as `zip` from now on.
  void Offer(const std::string& version, std::string zip) {
    std::lock_guard lock(mu_);
    zip_ = std::move(zip);
    feed_ = Feed(version, "/zolvex/release-" + version + ".zip", zip_);
    offered_ = version;
  }

  // The names of the folders under versions/.
  std::set<std::string> Versions() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ / "versions", ec)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }

  // Waits until "current" names `name`, every work folder is gone (the
  // clean-up of its confirmed start ran) and a program runs from it;
  // meanwhile a version whose update is not over stays whole.
  void AwaitVersion(const std::string& name, const std::string& before) {
    const fs::path old_bundle = root_ / "versions" / before / kLinuxBundle;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (std::chrono::steady_clock::now() < until) {
      if (desktop_ > 0 && ::waitpid(desktop_, nullptr, WNOHANG) == desktop_) desktop_ = 0;
      bool unfinished = false;
      for (const fs::path& w : WorkFolders()) {
        const std::string record = Trimmed(w / "result.json");
        unfinished = unfinished ||
                     (!record.empty() && record.find("\"phase\":\"done\"") == std::string::npos &&
                      record.find("\"status\":\"failed\"") == std::string::npos &&
                      record.find("\"status\":\"rolled_back\"") == std::string::npos);
      }
      // Until an update is over the version before is what a failed start
      // goes back to.
      if (unfinished) {
        EXPECT_TRUE(fs::exists(old_bundle / "Zolvex") && fs::exists(old_bundle / "cli" / "zolvex"))
            << "the version before went during an update";
      }
      if (LinkText(root_ / "current") == "versions/" + name && WorkFolders().empty() &&
          !ProgramsUnder(root_ / "versions" / name).empty()) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "never came up: " << name << "; current " << LinkText(root_ / "current");
  }

  std::vector<fs::path> WorkFolders() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_, ec)) {
      if (e.path().filename().string().starts_with(kWorkDirPrefix)) out.push_back(e.path());
    }
    return out;
  }

  TempDir dir_;
  fs::path home_, root_, data_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  FakeHttpServer server_;
  TestPublisher publisher_;
  pid_t desktop_ = 0;
  pid_t headless_ = 0;
  int headless_input_ = -1;
  std::mutex mu_;
  std::string feed_, zip_, offered_;
  std::map<std::string, int> downloads_;
};

TEST_F(InstalledUpdateTest, UpdatesKeepWhatRunsAndAFailedOneSaysSoAfterTheRestart) {
  ASSERT_EQ(RunCommand({"bash", ZX_SOURCE_DIR "/scripts/install-product", ZX_BUILD_DIR},
                       home_ / "installed.txt"),
            0);
  const std::string version = LinkText(root_ / "current").substr(sizeof("versions/") - 1);
  ASSERT_FALSE(version.empty());
  const std::string product = version.substr(0, version.find('+'));
  const std::string rest = version.substr(product.size());  // "+<commit>[.dirty]"
  ASSERT_TRUE(product.size() == 5 && product[0] >= '0' && product[0] < '8') << version;
  const fs::path old_version = root_ / "versions" / version;
  ASSERT_TRUE(fs::exists(old_version / kLinuxBundle / "Zolvex"));
  const std::vector<ziparchive::RawMember> installed = InstalledMembers();

  // A second workspace of the same installation, headless.
  fs::create_directories(home_ / "data2");
  StartHeadless(old_version / kLinuxBundle / "Zolvex");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(HeadlessRunsFrom(old_version));

  // The loopback feed offers what Offer last set.
  fs::create_directories(home_ / "tls");
  testing::TestCertificates certs = testing::MakeTestCertificates(home_ / "tls", {"127.0.0.1"});
  ASSERT_TRUE(server_.EnableTls(certs.cert_file, certs.key_file));
  server_.SetDefault([&](const FakeRequest& r) {
    std::lock_guard lock(mu_);
    if (r.path == "/zolvex/desktop-update-v2.json") return FakeResponse::Text(200, feed_);
    if (r.path == "/zolvex/release-" + offered_ + ".zip") {
      ++downloads_[offered_];
      return FakeResponse::Text(200, zip_);
    }
    return FakeResponse::Text(404, "");
  });
  // (Its programs say 8.0.0: a package whose programs say the installed
  // version is refused before anything is switched.)
  Offer("v8.0.0", Release(installed, product, "8.0.0", true));

  // The test build's feed setting, the key that signs the feed, and the
  // page opened at the update settings with the test's buttons script.
  Set(kEnvZolvexTestUpdateFeed, server_.URL("/zolvex/desktop-update-v2.json"));
  Set(kEnvZolvexTestCAFile, certs.ca_file);
  Set(kEnvZolvexUpdatePublicKey, publisher_.PublicKeyBase64());
  Set(kEnvZolvexTestWindowPage, "/settings/updates");
  testsupport::PutFile(home_ / "press.js", UpdateButtonsScript(), 0600);
  Set(kEnvZolvexTestWindowScript, (home_ / "press.js").string());
  StartInstalled();

  // The broken release: switched back, the old version started again, and
  // its page, after a check of its own that found v8.0.0 again, names the
  // failure and the helper's reason and offers nothing.
  const std::string failed_text =
      "更新到 v8.0.0 失败，已恢复原来的版本：新版本启动后未就绪即退出，退出码 3";
  bool rolled_back = false, relaunched_old = false;
  std::string report;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
       report.empty() && std::chrono::steady_clock::now() < until;) {
    for (const fs::path& w : WorkFolders()) {
      const std::string record = Trimmed(w / "result.json");
      if (record.find("\"status\":\"rolled_back\"") == std::string::npos) continue;
      if (!rolled_back) {
        // Switched back before the old version was started again.
        EXPECT_EQ(LinkText(root_ / "current"), "versions/" + version);
      }
      rolled_back = true;
      relaunched_old = relaunched_old || record.find("\"launched\":true") != std::string::npos;
    }
    report = PageReport(data_);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(report.empty()) << "the old version's page reported nothing";
  EXPECT_TRUE(rolled_back);
  EXPECT_TRUE(relaunched_old) << "the old version was not started again after the failure";
  EXPECT_EQ(LinkText(root_ / "current"), "versions/" + version);
  auto said = ParseJsonObject(report);
  ASSERT_TRUE(said) << report;
  EXPECT_EQ(StringValue(said->if_contains("alert")), failed_text);
  EXPECT_EQ(StringValue(said->if_contains("status")), "更新未完成");
  EXPECT_FALSE(said->at("download").as_bool());
  EXPECT_FALSE(said->at("install").as_bool());
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(downloads_["v8.0.0"], 1) << "the failed version was offered again";
  }
  // The update log keeps the helper's lines, though its work folder went.
  const std::string log = ReadFile(data_ / "update.log").value_or("");
  for (const std::string line :
       {"install helper failed: step=start_helper reason=failed exitCode=3",
        "install rolled back version=v8.0.0 restarted=true",
        "check skipped version=v8.0.0: its install failed before"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }

  // A good release while the headless program runs from the old version:
  // the old version and its program stay.
  const std::string first = "9.1.0" + rest;
  Offer("v9.1.0", Release(installed, product, "9.1.0", false));
  AwaitVersion(first, version);
  if (HasFatalFailure()) return;
  EXPECT_EQ(Versions(), (std::set<std::string>{version, first}));
  EXPECT_TRUE(HeadlessRunsFrom(old_version)) << "the headless program lost its version";
  EXPECT_FALSE(fs::exists(data_ / "update-failure.json"));

  // The next one keeps the old version only because the headless program
  // still runs from it, beside the one before and the new one.
  const std::string second = "9.2.0" + rest;
  Offer("v9.2.0", Release(installed, product, "9.2.0", false));
  AwaitVersion(second, first);
  if (HasFatalFailure()) return;
  EXPECT_EQ(Versions(), (std::set<std::string>{version, first, second}));
  EXPECT_TRUE(HeadlessRunsFrom(old_version));

  // With nothing running from the older ones, exactly two remain.
  StopHeadless(false);
  const std::string third = "9.3.0" + rest;
  Offer("v9.3.0", Release(installed, product, "9.3.0", false));
  AwaitVersion(third, second);
  if (HasFatalFailure()) return;
  EXPECT_EQ(Versions(), (std::set<std::string>{second, third}));

  // Every folder is named by what its own program says, and the command
  // line follows "current" to the last.
  for (const std::string& name : Versions()) {
    const fs::path said_file = home_ / ("said-" + name + ".txt");
    ASSERT_EQ(RunCommand({(root_ / "versions" / name / kLinuxBundle / "cli" / "zolvex").string(),
                          "version"},
                         said_file),
              0);
    EXPECT_EQ(Trimmed(said_file), name);
  }
  ASSERT_EQ(RunCommand({(home_ / "home" / ".local" / "bin" / "zolvex").string(), "version"},
                       home_ / "version.txt"),
            0);
  EXPECT_EQ(Trimmed(home_ / "version.txt"), third);
}

}  // namespace
}  // namespace zolvex::desktopupdate
