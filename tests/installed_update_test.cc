// The whole update road on an installation made by scripts/install-product:
// the built tree installed into a temporary home, the installed program
// started with its window on a data folder and pointed at a loopback TLS
// feed through the test build's own feed setting, and the page's update
// buttons pressed in that window by a script of the test's. The releases
// are made from the installed files themselves: one whose program fails at
// once, and one whose programs carry a later version. The first is
// installed, fails to come up and is switched back; the old version starts
// again and installs the second, which comes up, keeps the old version
// until its start is confirmed, and then reports its version from
// ~/.local/bin/zolvex.
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "base/kernel/environment_names.h"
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

// Presses the page's update buttons in order once each, in the window of
// the version `from` only (a version the update started leaves its page
// alone).
std::string PressUpdateButtons(const std::string& from) {
  return "(() => {\n"
         "  const from = \"" +
         from +
         "\";\n"
         "  const steps = [\"检查更新\", \"下载更新\", \"安装并重启\"];\n"
         "  let step = 0;\n"
         "  const timer = setInterval(() => {\n"
         "    const shown = document.querySelector('[data-testid=\"update-versions\"] dd');\n"
         "    if (!shown) return;\n"
         "    if (shown.textContent !== from) return clearInterval(timer);\n"
         "    const button = [...document.querySelectorAll(\"button\")]\n"
         "      .find((b) => b.textContent === steps[step] && !b.disabled);\n"
         "    if (!button) return;\n"
         "    button.click();\n"
         "    if (++step === steps.length) clearInterval(timer);\n"
         "  }, 200);\n"
         "})();\n";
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
};

TEST_F(InstalledUpdateTest, TheInstalledProgramGoesBackFromAFailingVersionAndUpdatesToAGoodOne) {
  ASSERT_EQ(RunCommand({"bash", ZX_SOURCE_DIR "/scripts/install-product", ZX_BUILD_DIR},
                       home_ / "installed.txt"),
            0);
  const std::string version = LinkText(root_ / "current").substr(sizeof("versions/") - 1);
  ASSERT_FALSE(version.empty());
  const fs::path old_bundle = root_ / "versions" / version / kLinuxBundle;
  ASSERT_TRUE(fs::exists(old_bundle / "Zolvex"));

  // The releases, from exactly the installed files. The later one's
  // programs say a version whose first number is 9 ("0.1.0+…" becomes
  // "9.1.0+…").
  const std::string product = version.substr(0, version.find('+'));
  ASSERT_TRUE(!product.empty() && product[0] >= '0' && product[0] < '9') << version;
  const std::string later = "9" + product.substr(1);
  std::vector<ziparchive::RawMember> members = InstalledMembers();
  int restamped = 0;
  for (auto& m : members) {
    if (RestampVersion(m.data, product, later)) ++restamped;
  }
  ASSERT_GE(restamped, 2) << "the programs carry no stamped version to change";
  const std::string good_zip = ziparchive::RawZip(members);
  for (auto& m : members) {
    (void)RestampVersion(m.data, later, product);
    if (m.name == std::string(kLinuxBundle) + "/Zolvex") m.data = "#!/bin/sh\nexit 3\n";
  }
  const std::string failing_zip = ziparchive::RawZip(members);
  members.clear();

  // The loopback feed: the failing release at the first check, the good
  // one at every later check.
  fs::create_directories(home_ / "tls");
  testing::TestCertificates certs = testing::MakeTestCertificates(home_ / "tls", {"127.0.0.1"});
  ASSERT_TRUE(server_.EnableTls(certs.cert_file, certs.key_file));
  server_.Handle("/zolvex/good.zip",
                 [&](const FakeRequest&) { return FakeResponse::Text(200, good_zip); });
  server_.Handle("/zolvex/failing.zip",
                 [&](const FakeRequest&) { return FakeResponse::Text(200, failing_zip); });
  const std::string failing_feed = Feed("v8.0.0", "/zolvex/failing.zip", failing_zip);
  const std::string good_feed = Feed("v" + later, "/zolvex/good.zip", good_zip);
  std::atomic<int> checks = 0;
  server_.Handle("/zolvex/desktop-update-v2.json", [&](const FakeRequest&) {
    return FakeResponse::Text(200, ++checks == 1 ? failing_feed : good_feed);
  });

  // The test build's feed setting, the key that signs the feed, and the
  // page opened at the update settings with the test's buttons script.
  Set(kEnvZolvexTestUpdateFeed, server_.URL("/zolvex/desktop-update-v2.json"));
  Set(kEnvZolvexTestCAFile, certs.ca_file);
  Set(kEnvZolvexUpdatePublicKey, publisher_.PublicKeyBase64());
  Set(kEnvZolvexTestWindowPage, "/settings/updates");
  testsupport::PutFile(home_ / "press.js", PressUpdateButtons(version), 0600);
  Set(kEnvZolvexTestWindowScript, (home_ / "press.js").string());
  StartInstalled();

  // Watched until the later version runs and every work folder is gone
  // (the clean-up after its confirmed start). Until then the old version
  // stays whole: a failed start goes back to it.
  const std::string later_link = "versions/v" + later;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(200);
  bool rolled_back = false, relaunched_old = false, reached_later = false, done = false;
  std::string last_record;
  while (std::chrono::steady_clock::now() < until) {
    if (desktop_ > 0 && ::waitpid(desktop_, nullptr, WNOHANG) == desktop_) desktop_ = 0;
    const bool old_whole =
        fs::exists(old_bundle / "Zolvex") && fs::exists(old_bundle / "cli" / "zolvex");
    const std::vector<fs::path> work = WorkFolders();
    bool unfinished = false;
    for (const fs::path& w : work) {
      const std::string record = Trimmed(w / "result.json");
      if (!record.empty()) last_record = record;
      const bool back = record.find("\"status\":\"rolled_back\"") != std::string::npos;
      if (back && !rolled_back) {
        // Switched back before the old version was started again.
        EXPECT_EQ(LinkText(root_ / "current"), "versions/" + version);
      }
      if (back) {
        rolled_back = true;
        relaunched_old = relaunched_old || record.find("\"launched\":true") != std::string::npos;
      }
      // A folder with no record says nothing: it is an update whose record
      // is not yet written (nothing removes the old version then, and a
      // later look would still find it gone) or one being cleared after it
      // was done (its record goes just before the folder itself).
      unfinished = unfinished || (!record.empty() && !back &&
                                  record.find("\"phase\":\"done\"") == std::string::npos &&
                                  record.find("\"status\":\"failed\"") == std::string::npos);
    }
    const std::string current = LinkText(root_ / "current");
    reached_later = reached_later || current == later_link;
    // Until an update is over (and its clean-up may take the old version)
    // the old version is what a failed start goes back to.
    if (unfinished) {
      EXPECT_TRUE(old_whole) << "the old version went during an update";
    }
    if (reached_later && work.empty() && !ProgramsUnder(root_ / later_link).empty()) {
      done = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(done) << "checks " << checks.load() << "; last record: " << last_record;
  EXPECT_TRUE(rolled_back);
  EXPECT_TRUE(relaunched_old) << "the old version was not started again after the failure";
  EXPECT_GE(checks.load(), 2);

  // The later version runs on the same data folder, the command line
  // follows "current" to it, and it says its version.
  EXPECT_EQ(LinkText(root_ / "current"), later_link);
  ASSERT_EQ(RunCommand({(home_ / "home" / ".local" / "bin" / "zolvex").string(), "version"},
                       home_ / "version.txt"),
            0);
  EXPECT_TRUE(Trimmed(home_ / "version.txt").starts_with(later + "+"))
      << Trimmed(home_ / "version.txt");
  // What the confirmed starts cleaned up: the failed version moved aside
  // at the switch back, and the version the update replaced.
  for (const auto& e : fs::directory_iterator(root_ / "versions")) {
    EXPECT_EQ(e.path().filename().string(), "v" + later) << "left: " << e.path();
  }
  EXPECT_TRUE(ProgramsUnder(root_ / "versions" / version).empty());
}

}  // namespace
}  // namespace zolvex::desktopupdate
