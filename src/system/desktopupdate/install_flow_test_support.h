// A temporary install root R with an installed v1.0.0 bundle (in
// versions/1.0.0+test) whose program records its arguments, a loopback TLS feed offering v1.1.0
// (the full archive and a delta from v1.0.0) and the engine options that reach them; Stage checks
// and downloads, so that an install has its archive.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/kernel/files.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/temp_dir.h"
#include "base/testing/test_certificate.h"
#include "base/ziparchive/raw_zip_test_support.h"
#include "system/desktopupdate/delta_test_support.h"
#include "system/desktopupdate/engine.h"
#include "system/desktopupdate/helper.h"
#include "system/desktopupdate/helper_files.h"
#include "system/desktopupdate/install_test_support.h"
#include "system/desktopupdate/update_test_support.h"
#include "system/outbound/host_lookup.h"

namespace zolvex::desktopupdate::testsupport {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::TempDir;

// The files of a complete bundle whose command-line program says
// `version_text`, as LinuxBundle writes them: path, content, mode.
inline std::vector<std::tuple<std::string, std::string, int>> BundleFiles(
    const std::string& version_text) {
  return {
      {"Zolvex-linux/cli/zolvex", VersionProgram(version_text), 0755},
      {"Zolvex-linux/agent-host/server.mjs", "x", 0644},
      {"Zolvex-linux/agent-host/plugin-host.mjs", "x", 0644},
      {"Zolvex-linux/plugin-packages/official.zolvex-plugin", "x", 0644},
  };
}

class InstallFlowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(install_.path()) / "R";
    LinuxBundle(root_ / "versions" / kOldVersionText, RecordingProgram(Launch("v1.0.0")),
                kOldVersionText);
    fs::create_directory_symlink(std::string("versions/") + kOldVersionText, root_ / "current");
    data_ = dir_.path() / "data";
    fs::create_directories(data_);

    fs::create_directories(dir_.path() / "tls");
    certs_ = testing::MakeTestCertificates(dir_.path() / "tls", {"127.0.0.1"});
    ASSERT_TRUE(server_.EnableTls(certs_.cert_file, certs_.key_file));
    network_ = LoopbackTestNetwork(certs_.ca_file, &own_ports_);
    server_.Handle("/zolvex/desktop-update-v2.json", [this](const FakeRequest&) {
      std::lock_guard lock(mu_);
      return FakeResponse::Text(200, feed_);
    });
    server_.Handle("/zolvex/full.zip", [this](const FakeRequest&) {
      std::lock_guard lock(mu_);
      return FakeResponse::Text(200, full_);
    });
    server_.Handle("/zolvex/delta.zip", [this](const FakeRequest&) {
      std::lock_guard lock(mu_);
      return FakeResponse::Text(200, delta_);
    });
  }

  fs::path Launch(const std::string& version) const {
    return install_.path() / ("launch-" + version + ".txt");
  }
  fs::path Program() const {
    return root_ / "versions" / kOldVersionText / "Zolvex-linux" / "Zolvex";
  }

  // The v1.1.0 bundle (its command-line program says version_text_) as a
  // full archive, with `extra` more small files and,
  // with `link`, a member that is a symbolic link out of the bundle.
  void FullArchive(int extra = 0, bool link = false) {
    std::vector<ziparchive::RawMember> members;
    members.emplace_back("Zolvex-linux/Zolvex", RecordingProgram(Launch("v1.1.0")));
    members.back().Mode(0755);
    for (const auto& [path, content, mode] : BundleFiles(version_text_)) {
      const bool cli = path == "Zolvex-linux/cli/zolvex" && !cli_program_.empty();
      members.emplace_back(path, cli ? cli_program_ : content);
      members.back().Mode(static_cast<uint32_t>(mode));
    }
    for (int i = 0; i < extra; ++i) {
      members.emplace_back("Zolvex-linux/plugin-packages/more/" + std::to_string(i) + ".txt", "y");
    }
    if (link) {
      members.emplace_back("Zolvex-linux/plugin-packages/home", "/home");
      members.back().Mode(0120777);
    }
    std::lock_guard lock(mu_);
    full_ = ziparchive::RawZip(members);
  }

  // A delta from the installed v1.0.0: the program patched, the rest copied.
  void Delta() {
    TestDelta d;
    d.Dir("Zolvex-linux");
    d.Patch("Zolvex-linux/Zolvex", RecordingProgram(Launch("v1.0.0")),
            RecordingProgram(Launch("v1.1.0")), 0755);
    d.Patch("Zolvex-linux/cli/zolvex", VersionProgram(kOldVersionText),
            VersionProgram(version_text_), 0755);
    for (const auto& [path, content, mode] : BundleFiles(kOldVersionText)) {
      if (path != "Zolvex-linux/cli/zolvex") d.Copy(path, content, mode);
    }
    std::lock_guard lock(mu_);
    delta_ = d.Build();
  }

  void Offer(bool with_delta) {
    std::string deltas;
    if (with_delta) {
      deltas = R"(,"deltas":{"v1.0.0":{"urls":[")" + server_.URL("/zolvex/delta.zip") +
               R"("],"sha256":")" + Sha256Hex(delta_) + R"(","size":)" +
               std::to_string(delta_.size()) + "}}";
    }
    std::string payload = R"({"schema":2,"version":"v1.1.0","commit":")" + std::string(40, 'c') +
                          R"(","notes":"新功能","platforms":{"linux-amd64":{"urls":[")" +
                          server_.URL("/zolvex/full.zip") + R"("],"sha256":")" + Sha256Hex(full_) +
                          R"(","size":)" + std::to_string(full_.size()) + deltas + "}}}";
    std::lock_guard lock(mu_);
    feed_ = publisher_.Envelope(payload);
  }

  EngineOptions Options() {
    EngineOptions o;
    o.current_version = "v1.0.0";
    o.data_dir = data_.string();
    o.staging_root = (data_ / "cache" / "updates").string();
    o.feed_url = server_.URL("/zolvex/desktop-update-v2.json");
    o.public_key = publisher_.PublicKeyBase64();
    o.client = outbound::HttpClient(network_->PolicyTransport(), nullptr, Duration::zero());
    UpdateHosts hosts;
    hosts.update_mirror = "127.0.0.1";
    o.hosts = hosts;
    o.retry_backoff = [](int) { return Duration::zero(); };
    o.locate = [this] { return LocateTarget(Program().string()); };
    o.quit = [this]() -> Status {
      ++quits_;
      quit_latch_.count_down();
      if (!quit_error_.empty()) return Fail(quit_error_);
      return Ok();
    };
    o.parent_pid = ::getpid();
    return o;
  }

  // The helper run in this process; "the desktop exits" when it asks to
  // quit, and nothing starts, so nothing will say it is ready.
  std::function<Status(const HelperRequest&)> HelperUntilQuit() {
    return [this](const HelperRequest& r) {
      HelperPorts ports;
      ports.open_parent_wait = [this](int64_t) -> Result<ParentWait> {
        ParentWait w;
        w.wait = [this](Duration) -> Status {
          quit_latch_.wait();
          return Ok();
        };
        w.close = [] {};
        return w;
      };
      ports.relaunch = [](const HelperRequest&, const std::string&) -> Result<int64_t> {
        return int64_t{0};
      };
      ports.ready_wait = Duration::zero();
      ports.retry_pause = std::chrono::milliseconds(1);
      return RunHelperRequest(r, ports);
    };
  }

  // Checks and downloads, so that an install has a staged update.
  void Stage(Engine& engine) {
    OperationResult checked = engine.CheckForUpdate(Context::Background());
    ASSERT_FALSE(checked.error) << checked.error->Text();
    OperationResult downloaded = engine.DownloadUpdate(Context::Background());
    ASSERT_FALSE(downloaded.error) << downloaded.error->Text();
    ASSERT_EQ(downloaded.state.status, "ready");
  }

  // A helper stand-in: a script given the request file as its second
  // argument; it records its process id beside the install root.
  fs::path HelperScript(const std::string& body) {
    const fs::path script = dir_.path() / "helper.sh";
    PutFile(script,
            "#!/bin/sh\necho $$ > '" + PidFile().string() + "'\nwork=$(dirname \"$2\")\n" + body,
            0755);
    return script;
  }
  fs::path PidFile() const { return dir_.path() / "helper.pid"; }
  pid_t HelperPid() const {
    auto text = ReadFile(PidFile());
    return text ? static_cast<pid_t>(std::stol(*text)) : 0;
  }

  std::vector<fs::path> WorkFolders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root_)) {
      if (e.path().filename().string().starts_with(kWorkDirPrefix)) out.push_back(e.path());
    }
    return out;
  }
  std::string Log() const {
    auto text = ReadFile(data_ / "update.log");
    return text ? *text : "";
  }
  static bool Gone(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      // A zombie still answers; it is reaped by the waiter.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  TempDir dir_;
  TempDir install_;
  fs::path root_;
  fs::path data_;
  testing::TestCertificates certs_;
  TestPublisher publisher_;
  outbound::OwnPorts own_ports_;
  std::unique_ptr<outbound::Network> network_;
  std::mutex mu_;
  std::string feed_, full_, delta_;
  // What the offered version's command-line program says, or (when set)
  // that program itself.
  std::string version_text_ = kNewVersionText;
  std::string cli_program_;
  std::atomic<int> quits_{0};
  std::latch quit_latch_{1};
  std::string quit_error_;
  FakeHttpServer server_;
};

}  // namespace zolvex::desktopupdate::testsupport
