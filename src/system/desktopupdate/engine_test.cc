// The engine's construction, state, log and locator, and the redirect rule
// of its client.
#include "system/desktopupdate/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "base/kernel/environment_names.h"
#include "base/kernel/files.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "system/desktopupdate/errors.h"
#include "system/desktopupdate/update_test_support.h"
#include "system/updater/update_log.h"

namespace zolvex::desktopupdate {
namespace {

using testing::FakeClock;
using testing::TempDir;

// An install root R with versions/<v>/Zolvex-linux/Zolvex and "current"
// pointing at `current_to`.
fs::path MakeInstall(const fs::path& root, const std::string& version,
                     const std::string& current_to, mode_t mode = 0755) {
  fs::path bundle = root / "versions" / version / "Zolvex-linux";
  fs::create_directories(bundle);
  std::ofstream(bundle / "Zolvex") << "#!/bin/sh\n";
  ::chmod((bundle / "Zolvex").c_str(), mode);
  fs::create_directory_symlink(fs::path("versions") / current_to, root / "current");
  return bundle / "Zolvex";
}

TEST(LocateTargetTest, AcceptsOnlyTheRunningVersionOfAnInstallRoot) {
  TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path exe = MakeInstall(root, "v1.2.3", "v1.2.3");
  auto t = LocateTarget(exe.string());
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->platform, "linux-amd64");
  EXPECT_EQ(t->kind, "bundle");
  EXPECT_EQ(t->path, root / "current" / "Zolvex-linux");
  EXPECT_EQ(t->executable, root / "current" / "Zolvex-linux" / "Zolvex");
  EXPECT_EQ(t->plugin_dir, root / "current" / "Zolvex-linux" / "plugin-packages");
  EXPECT_EQ(t->install_root, root);
  // Through the link, as the desktop file starts it.
  auto via_link = LocateTarget((root / "current" / "Zolvex-linux" / "Zolvex").string());
  ASSERT_TRUE(via_link);
  EXPECT_EQ(via_link->path, t->path);
}

TEST(LocateTargetTest, OtherLayoutsAreNotSupported) {
  TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "versions" / "v1.2.4");
  fs::path exe = MakeInstall(root, "v1.2.3", "v1.2.4");  // current elsewhere
  auto elsewhere = LocateTarget(exe.string());
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().Text(), kUnsupportedLayoutText);

  // The test program itself runs from the build tree.
  auto build_tree = LocateTarget("/proc/self/exe");
  ASSERT_FALSE(build_tree);
  EXPECT_EQ(build_tree.error().Text(), kUnsupportedLayoutText);

  TempDir other;
  fs::path plain = MakeInstall(fs::canonical(other.path()), "v1.0.0", "v1.0.0", 0644);
  auto not_executable = LocateTarget(plain.string());
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error().Text(), kLocateFailedText);
  EXPECT_EQ(LocateTarget("  ").error().Text(), kLocateFailedText);
}

TEST(LocateTargetTest, WindowsProgramFileIgnoresCaseButMustBeAFile) {
  TempDir dir;
  std::ofstream(dir.path() / "zolvex.exe") << "x";
  auto t = LocateWindows("windows-amd64", dir.path() / "zolvex.exe");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, "exe");
  EXPECT_EQ(t->plugin_dir, dir.path() / "plugin-packages");
  fs::create_directory(dir.path() / "sub");
  fs::create_directory(dir.path() / "sub" / "Zolvex.exe");
  EXPECT_EQ(LocateWindows("windows-amd64", dir.path() / "sub" / "Zolvex.exe").error().Text(),
            kLocateFailedText);
  EXPECT_EQ(LocateWindows("windows-amd64", dir.path() / "other.exe").error().Text(),
            kUnsupportedLayoutText);
}

class EngineTest : public ::testing::Test {
 protected:
  EngineOptions Options() {
    EngineOptions o;
    o.current_version = " v1.0.0 ";
    o.data_dir = dir_.path().string();
    o.staging_root = (dir_.path() / "cache" / "updates").string();
    o.feed_url = "https://update.example/zolvex/desktop-update-v2.json";
    o.public_key = publisher_.PublicKeyBase64();
    o.locate = [] { return Result<Target>(Target{}); };
    o.clock = &clock_;
    return o;
  }
  std::string ReadLog(const std::string& name = "update.log") {
    auto text = ReadFile(dir_.path() / name);
    return text ? *text : "";
  }

  TempDir dir_;
  TempDir install_;
  FakeClock clock_;
  TestPublisher publisher_;
};

TEST_F(EngineTest, ConfigurationDecidesWhetherUpdatesRun) {
  struct Case {
    std::string name;
    std::function<void(EngineOptions&)> change;
    std::string status, error;
  } cases[] = {
      {"complete", [](EngineOptions&) {}, "idle", ""},
      {"http feed", [](EngineOptions& o) { o.feed_url = "http://update.example/f.json"; },
       "disabled", "更新配置无效。"},
      {"short key", [](EngineOptions& o) { o.public_key = "AAAA"; }, "disabled", "更新配置无效。"},
      {"feed without key", [](EngineOptions& o) { o.public_key = ""; }, "disabled",
       "更新配置不完整"},
      {"neither", [](EngineOptions& o) { o.public_key = o.feed_url = ""; }, "disabled", ""},
      {"package build", [](EngineOptions& o) { o.package_managed = true; }, "disabled",
       "请下载新版 DEB 安装包更新。"},
      {"not an install root",
       [](EngineOptions& o) { o.locate = [] { return LocateTarget("/proc/self/exe"); }; },
       "disabled", "当前运行方式不支持自动安装更新"},
      {"current elsewhere",
       [this](EngineOptions& o) {
         fs::path root = fs::canonical(install_.path());
         fs::create_directories(root / "versions" / "v1.2.4");
         fs::path exe = MakeInstall(root, "v1.2.3", "v1.2.4");
         o.locate = [exe] { return LocateTarget(exe.string()); };
       },
       "disabled", "当前运行方式不支持自动安装更新"},
  };
  for (const Case& c : cases) {
    EngineOptions o = Options();
    c.change(o);
    Engine e(std::move(o));
    UpdateState s = e.Snapshot();
    EXPECT_EQ(s.status, c.status) << c.name;
    EXPECT_EQ(s.error, c.error) << c.name;
    EXPECT_EQ(s.current_version, "v1.0.0") << c.name;
    EXPECT_EQ(e.enabled(), c.status == "idle") << c.name;
  }
}

TEST_F(EngineTest, EngineOfAnInstalledBundleIsEnabled) {
  TempDir install;
  fs::path exe = MakeInstall(fs::canonical(install.path()), "v1.0.0", "v1.0.0");
  EngineOptions o = Options();
  o.locate = [exe] { return LocateTarget(exe.string()); };
  Engine e(std::move(o));
  EXPECT_EQ(e.Snapshot().status, "idle");
}

TEST_F(EngineTest, DesktopEngineStagesInTheDataFolder) {
  // Whatever feed settings the build carries, a program run from the build
  // tree cannot update itself.
  auto e = Engine::New("v1.0.0", dir_.path().string(), [] { return Ok(); });
  EXPECT_EQ(e->Snapshot().status, "disabled");
  auto root = e->UpdatesRoot();
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, dir_.path() / "cache" / "updates");

  EngineOptions o = Options();
  o.staging_root.clear();
  o.env = FixedEnv({{"XDG_CACHE_HOME", (dir_.path() / "xdg").string()}});
  Engine cached(std::move(o));
  EXPECT_EQ(*cached.UpdatesRoot(), dir_.path() / "xdg" / "Zolvex" / "updates");
}

// The desktop program's feed and key are settings of its environment: a
// feed of the test's own reaches the engine, which then turns to the
// installation (a build tree has none) or refuses a feed that is not https.
TEST_F(EngineTest, DesktopEngineTakesItsFeedAndKeyFromTheSettings) {
  struct Case {
    std::string feed, error;
  } cases[] = {
      {"https://127.0.0.1:4443/zolvex/desktop-update-v2.json", kUnsupportedLayoutText},
      {"http://127.0.0.1:4443/zolvex/desktop-update-v2.json", kConfigInvalidText},
  };
  TestPublisher publisher;
  for (const Case& c : cases) {
    ::setenv(kEnvZolvexUpdateFeedURL, c.feed.c_str(), 1);
    ::setenv(kEnvZolvexUpdatePublicKey, publisher.PublicKeyBase64().c_str(), 1);
    auto e = Engine::New("v1.0.0", dir_.path().string(), [] { return Ok(); });
    ::unsetenv(kEnvZolvexUpdateFeedURL);
    ::unsetenv(kEnvZolvexUpdatePublicKey);
    UpdateState s = e->Snapshot();
    EXPECT_EQ(s.status, "disabled") << c.feed;
    EXPECT_EQ(s.error, c.error) << c.feed;
  }
}

TEST_F(EngineTest, RouteNamesTheProxyByHostAndPortOnly) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string url;
    std::string route;
  } cases[] = {
      {{}, "https://u.example/zolvex/a.zip", "direct"},
      {{{"HTTPS_PROXY", "http://user:secret@proxy.example:3128"}},
       "https://u.example/zolvex/a.zip",
       "proxy proxy.example:3128"},
      {{{"HTTPS_PROXY", "proxy.example"}}, "https://u.example/a", "proxy proxy.example:80"},
      {{{"HTTPS_PROXY", "http://proxy.example:3128"}, {"NO_PROXY", "u.example"}},
       "https://u.example/a",
       "direct"},
      {{}, "no address", "unknown"},
  };
  for (const Case& c : cases) {
    outbound::NetworkOptions n;
    n.proxy.env = FixedEnv(c.env);
    outbound::Network network(std::move(n));
    EngineOptions o = Options();
    o.network = &network;
    Engine e(std::move(o));
    EXPECT_EQ(e.Route(c.url), c.route) << c.url;
  }
  EngineOptions o = Options();
  o.client = outbound::HttpClient(nullptr, nullptr, Duration::zero());
  EXPECT_EQ(Engine(std::move(o)).Route("https://u.example/a"), "custom-client");
}

TEST_F(EngineTest, OneOperationAtATime) {
  Engine e(Options());
  ASSERT_TRUE(e.Begin("check"));
  auto second = e.Begin("check");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kErrBusy));
  e.End();
  ASSERT_TRUE(e.Begin("download"));
  e.End();
  e.Set([](UpdateState& s) { s.status = "installing"; });
  // The hand-over keeps "installing" after the install call returned.
  EXPECT_TRUE(e.Begin("check").error().Is(kErrBusy));
}

TEST_F(EngineTest, AnErrorKeepsThePhaseItFailedIn) {
  Engine e(Options());
  e.Set([](UpdateState& s) { s.status = "downloading"; });
  e.SetPhase("verifying");
  UpdateState failed = e.Failed(kErrCorrupted);
  EXPECT_EQ(failed.status, "error");
  EXPECT_EQ(failed.phase, "verifying");
  EXPECT_EQ(failed.error, "更新文件损坏或被篡改。");
  e.Set([](UpdateState& s) { s.status = "checking"; });
  EXPECT_EQ(e.Snapshot().phase, "");
  EXPECT_NE(ReadLog().find(" v1.0.0 update phase=verifying\n"), std::string::npos);
}

TEST_F(EngineTest, ProgressIsCappedAndTheRateFades) {
  Engine e(Options());
  e.Set([](UpdateState& s) {
    s.status = "downloading";
    s.total_bytes = 1000;
  });
  e.AddDownloaded(600);
  clock_.Advance(std::chrono::seconds(1));
  e.AddDownloaded(600);
  UpdateState s = e.Snapshot();
  EXPECT_EQ(s.downloaded_bytes, 1000);
  EXPECT_EQ(s.bytes_per_second, 1200);
  clock_.Advance(std::chrono::milliseconds(3001));
  EXPECT_EQ(e.Snapshot().bytes_per_second, 0);
  e.Set([](UpdateState& s) {
    s.status = "ready";
    s.total_bytes = 0;
  });
  e.AddDownloaded(5000);
  EXPECT_EQ(e.Snapshot().downloaded_bytes, 6000);  // no cap without a total
  EXPECT_EQ(e.Snapshot().bytes_per_second, 0);     // not downloading
}

TEST_F(EngineTest, LogLinesCarryTimeVersionAndOnlyHostsOfAddresses) {
  Engine e(Options());
  e.Logf(
      "fetch https://h.example/p?q=1 then \"ftp://user@files.example:2121/x\" and "
      "file:///etc/passwd");
  std::string log = ReadLog();
  EXPECT_EQ(log,
            "2026-01-02T03:04:05Z v1.0.0 fetch https://h.example then "
            "\"ftp://files.example:2121\" and [redacted-url]\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "update.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EngineTest, LogMovesAsideWhenLarge) {
  ASSERT_TRUE(WriteFileAtomic(dir_.path() / "update.log.1", "old generation\n"));
  ASSERT_TRUE(WriteFileAtomic(dir_.path() / "update.log", std::string(262144, 'x')));
  Engine e(Options());
  e.Logf("first");  // exactly the limit is not past it
  EXPECT_EQ(ReadLog("update.log.1"), "old generation\n");
  e.Logf("second");
  EXPECT_EQ(ReadLog("update.log.1").substr(0, 262144), std::string(262144, 'x'));
  EXPECT_EQ(ReadLog(), "2026-01-02T03:04:05Z v1.0.0 second\n");
}

TEST_F(EngineTest, LogIsNeverWrittenThroughALinkOrIntoAPipe) {
  TempDir elsewhere;
  fs::create_symlink(elsewhere.path() / "target", dir_.path() / "update.log");
  Engine e(Options());
  e.Logf("download start size=1 resumeFrom=0 route=direct");
  EXPECT_FALSE(fs::exists(elsewhere.path() / "target"));

  // A pipe nobody reads would block a plain open for writing.
  fs::remove(dir_.path() / "update.log");
  ASSERT_EQ(::mkfifo((dir_.path() / "update.log").c_str(), 0600), 0);
  e.Logf("download start size=1 resumeFrom=0 route=direct");
  EXPECT_TRUE(fs::is_fifo(dir_.path() / "update.log"));

  // A log left readable by others is owner-only again after the next line.
  fs::remove(dir_.path() / "update.log");
  ASSERT_TRUE(WriteFileAtomic(dir_.path() / "update.log", "earlier\n"));
  ASSERT_EQ(::chmod((dir_.path() / "update.log").c_str(), 0644), 0);
  e.Logf("update phase=downloading");
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "update.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadLog(), "earlier\n2026-01-02T03:04:05Z v1.0.0 update phase=downloading\n");
}

TEST_F(EngineTest, DiagnosticsReadTheLinesBack) {
  outbound::NetworkOptions n;
  n.proxy.env = FixedEnv({{"HTTPS_PROXY", "http://proxy.example:3128"}});
  outbound::Network proxied(std::move(n));
  EngineOptions o = Options();
  o.network = &proxied;
  Engine e(std::move(o));
  e.Logf("download start size=200 resumeFrom=100 route=direct");
  e.SetPhase("verifying");
  e.Logf("download complete bytes=200 resumedFrom=100 elapsed=1m5s");
  // The log names the proxy; a bundle keeps only that one was used.
  e.Logf("download start size=200 resumeFrom=0 route=" + e.Route("https://u.example/zolvex/a.zip"));
  EXPECT_NE(ReadLog().find("route=proxy proxy.example:3128"), std::string::npos) << ReadLog();
  auto summary =
      updater::CollectUpdateLog(dir_.path().string(), clock_.Now() - std::chrono::hours(1),
                                clock_.Now() + std::chrono::hours(1));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->text,
            "2026-01-02T03:04:05Z v1.0.0 download start size=200 resumeFrom=100 route=direct\n"
            "2026-01-02T03:04:05Z v1.0.0 update phase=verifying\n"
            "2026-01-02T03:04:05Z v1.0.0 download complete bytes=200 resumedFrom=100 elapsed=1m5s\n"
            "2026-01-02T03:04:05Z v1.0.0 download start size=200 resumeFrom=0 route=proxy\n");
}

TEST_F(EngineTest, StagingFoldersAreOwnerOnly) {
  Engine e(Options());
  auto dir = e.PrepareStaging("v1.1.0");
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(dir->parent_path(), dir_.path() / "cache" / "updates");
  EXPECT_TRUE(dir->filename().string().starts_with("v1.1.0-"));
  for (const fs::path& p : {*dir, dir->parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  EXPECT_NE(*e.PrepareStaging("v1.1.0"), *dir);
}

TEST(PublicErrorTest, UsersSeeOnlyFixedOrHarmlessTexts) {
  struct Case {
    std::optional<Error> error;
    std::string text;
  } cases[] = {
      {std::nullopt, "安装更新失败"},
      {Error::Wrap("fetch", kErrFeedUnverified), "更新文件损坏或被篡改。"},
      {Error::Wrap("step", kErrNoUpdate), "没有可下载的更新"},
      {NewNetFailure(kErrServerUnavailable, Error::New("HTTP 503"), true), "更新服务器暂时不可用"},
      {Error::New("open /home/u/x: denied"), kRetryLaterText},
      {Error::New("TLS alert"), kRetryLaterText},
      {Error::New("更新包地址重复"), "更新包地址重复"},
      {Error::New(""), kRetryLaterText},
  };
  for (const Case& c : cases) EXPECT_EQ(PublicError(c.error), c.text);
  EXPECT_TRUE(WrapPublic(Error::Wrap("x", kErrFeedUnverified))->SameAs(kErrFeedUnverified));
  EXPECT_TRUE(WrapPublic(NewNetFailure(kErrTLSFailed, Error::New("bad cert"), false))
                  ->SameAs(kErrTLSFailed));
  EXPECT_EQ(WrapPublic(Error::New("/tmp/x"))->Text(), kRetryLaterText);
  EXPECT_FALSE(WrapPublic(std::nullopt));
}

TEST(StateJsonTest, LeavesOutTheEmptyInstallFields) {
  UpdateState s;
  s.status = "idle";
  s.current_version = "v1.0.0";
  EXPECT_EQ(
      UpdateStateJson(s),
      R"({"status":"idle","currentVersion":"v1.0.0","latestVersion":"","releaseNotes":"",)"
      R"("downloadedBytes":0,"totalBytes":0,"bytesPerSecond":0,"reconnecting":false,"error":""})");
  s.phase = "extracting";
  s.total_files = 3;
  EXPECT_NE(UpdateStateJson(s).find(R"("phase":"extracting","totalFiles":3,"status")"),
            std::string::npos);
}

UpdateHosts RedirectHosts() {
  UpdateHosts h;
  h.update_mirror = "update.example";
  h.code_host = "code.example";
  h.code_asset_host = "assets.code.example";
  return h;
}

Status Follow(const std::string& from, outbound::HttpRequest& next, size_t sent = 1) {
  std::vector<outbound::HttpRequest> via(sent);
  via.front().url = from;
  return HttpsRedirects(RedirectHosts())(Context::Background(), next, via);
}

TEST(UpdaterClientTest, StrictPublicWithAShortHandshakeAndTheHttpsRule) {
  outbound::NetworkOptions n;
  n.proxy.env = FixedEnv({});
  outbound::Network network(std::move(n));
  outbound::HttpClient client = NewUpdaterHTTPClient(network, UpdateHosts{});
  const auto* transport = dynamic_cast<const outbound::Transport*>(client.sender().get());
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(transport->options().kind, outbound::TargetKind::kStrictPublic);
  EXPECT_EQ(transport->options().tls_handshake_timeout, std::chrono::seconds(15));
  EXPECT_EQ(client.timeout(), Duration::zero());
  ASSERT_TRUE(client.redirect_rule());
  outbound::HttpRequest next;
  next.url = "http://u.example/a";
  EXPECT_EQ(
      client.redirect_rule()(Context::Background(), next, {outbound::HttpRequest{}}).error().Text(),
      "更新地址必须使用 HTTPS");
}

TEST(RedirectTest, HttpsOnlyAndOwnHostsStayOnTheirRoad) {
  struct Case {
    std::string from, to;
    size_t sent;
    std::string error;  // "" = followed
  } cases[] = {
      {"https://update.example/a", "https://update.example/b", 7, ""},
      {"https://update.example/a", "https://update.example/b", 8, "重定向次数过多"},
      {"https://update.example/a", "http://update.example/b", 1, "更新地址必须使用 HTTPS"},
      {"https://update.example/a", "https://u:p@update.example/b", 1, "更新地址必须使用 HTTPS"},
      {"https://update.example/a", "https://elsewhere.example/b", 1, "更新地址必须使用 HTTPS"},
      {"https://code.example/a", "https://ASSETS.code.example/b", 1, ""},
      {"https://feed.example/a", "https://elsewhere.example/b", 1, ""},
  };
  for (const Case& c : cases) {
    outbound::HttpRequest next;
    next.url = c.to;
    Status s = Follow(c.from, next, c.sent);
    EXPECT_EQ(s ? "" : s.error().Text(), c.error) << c.from << " -> " << c.to;
  }
}

TEST(RedirectTest, CredentialsStayWithTheFirstHost) {
  outbound::HttpRequest same, other;
  for (auto* r : {&same, &other}) {
    r->headers.Set("Authorization", "Bearer t");
    r->headers.Set("Cookie", "c=1");
    r->headers.Set("User-Agent", "Zolvex-Desktop-Updater/v1.0.0");
  }
  same.url = "https://FEED.example/b";
  other.url = "https://feed.example:8443/b";
  ASSERT_TRUE(Follow("https://feed.example/a", same));
  ASSERT_TRUE(Follow("https://feed.example/a", other));
  EXPECT_TRUE(same.headers.Has("Authorization"));
  EXPECT_FALSE(other.headers.Has("Authorization"));
  EXPECT_FALSE(other.headers.Has("Cookie"));
  EXPECT_TRUE(other.headers.Has("User-Agent"));
}

}  // namespace
}  // namespace zolvex::desktopupdate
