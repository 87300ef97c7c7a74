// The page's check and download against a loopback TLS feed and mirror:
// which state each feed leads to, the delta chosen for an installed bundle
// and the fall back to the full archive, and what a failed or cancelled
// download leaves on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/kernel/files.h"
#include "base/testing/fake_clock.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/temp_dir.h"
#include "base/testing/test_certificate.h"
#include "system/desktopupdate/delta_test_support.h"
#include "system/desktopupdate/engine.h"
#include "system/desktopupdate/errors.h"
#include "system/desktopupdate/failed_update.h"
#include "system/desktopupdate/update_test_support.h"
#include "system/outbound/host_lookup.h"

namespace zolvex::desktopupdate {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::TempDir;

// Each test sets the archive bodies, publishes a feed with Offer, builds an engine with MakeEngine
// and then drives CheckForUpdate and DownloadUpdate by hand. The request handlers share feed_, the
// counters and the bodies with the test body, and mu_ is the lock they take for them.
class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "tls");
    certs_ = testing::MakeTestCertificates(dir_.path() / "tls", {"127.0.0.1"});
    ASSERT_TRUE(server_.EnableTls(certs_.cert_file, certs_.key_file));
    network_ = LoopbackTestNetwork(certs_.ca_file, &own_ports_);
    server_.Handle("/zolvex/desktop-update-v2.json", [this](const FakeRequest&) {
      std::lock_guard lock(mu_);
      return FakeResponse::Text(200, feed_);
    });
    server_.Handle("/zolvex/full.zip", [this](const FakeRequest&) {
      // The engine is asked for its state while its own request for the full archive is being
      // answered, so seen_at_full_ shows what the page would show at the moment the full download
      // begins.
      UpdateState s = engine_->Snapshot();
      std::lock_guard lock(mu_);
      seen_at_full_ = s;
      ++full_requests_;
      return FakeResponse::Text(200, full_);
    });
    server_.Handle("/zolvex/delta.zip", [this](const FakeRequest&) {
      std::lock_guard lock(mu_);
      ++delta_requests_;
      // The hook runs with mu_ held. A hook that locks mu_ itself would deadlock, since std::mutex
      // is not recursive.
      if (on_delta_) on_delta_();
      return FakeResponse::Text(200, delta_);
    });
  }

  // An installed v1.0.0 bundle in a temporary install root.
  Result<Target> Installed() {
    fs::path root = fs::canonical(install_.path());
    fs::path bundle = root / "versions" / "v1.0.0" / "Zolvex-linux";
    // The bundle is built on the first call and reused afterwards. Building it twice would throw
    // at the symlink below, and would also hide a change made to the installed program between two
    // calls.
    if (!fs::exists(bundle)) {
      fs::create_directories(bundle / "plugin-packages");
      std::ofstream(bundle / "Zolvex") << "#!/bin/sh\n";
      ::chmod((bundle / "Zolvex").c_str(), 0755);
      // The link text is relative, so it resolves from the install root: current leads to
      // versions/v1.0.0 beside it.
      fs::create_directory_symlink("versions/v1.0.0", root / "current");
    }
    return LocateTarget((bundle / "Zolvex").string());
  }

  // Replaces engine_ but keeps the data folder, the feed and the install root, so a second call
  // stands for a restart of the desktop on the same data.
  void MakeEngine(std::string version = "v1.0.0", bool installed = true) {
    EngineOptions o;
    o.current_version = version;
    o.data_dir = (dir_.path() / "data").string();
    fs::create_directories(o.data_dir);
    o.staging_root = UpdatesRoot().string();
    o.feed_url = server_.URL("/zolvex/desktop-update-v2.json");
    o.public_key = publisher_.PublicKeyBase64();
    o.locale = "en_US";
    o.timezone = "UTC";
    // The client goes through network_'s transport, which is what lets the engine reach a loopback
    // address here. An engine left with its own client refuses the same address, as the refused
    // address test shows.
    o.client = outbound::HttpClient(network_->PolicyTransport(), nullptr, Duration::zero());
    UpdateHosts hosts;
    hosts.update_mirror = "127.0.0.1";
    o.hosts = hosts;
    // Retries follow each other without a pause, which keeps the failing cases quick.
    o.retry_backoff = [](int) { return Duration::zero(); };
    o.clock = &clock_;
    if (installed) {
      // The lambda builds the bundle when the engine asks for its location, not when the options
      // are filled in.
      o.locate = [this] { return Installed(); };
    } else {
      // Enabled, but the installed program is not where a delta needs it.
      o.locate = [] { return Result<Target>(Target{}); };
    }
    engine_ = std::make_unique<Engine>(std::move(o));
  }

  // Sizes and hashes are taken from full_ and delta_ as they are at this call. A test that wants a
  // valid download sets the bodies first; one that wants a mismatch changes them afterwards. The
  // engine learns of the new feed at its next check.
  void Offer(std::string version, bool with_delta = true) {
    std::string deltas;
    if (with_delta) {
      // The delta is keyed by v1.0.0, the version it starts from, so an engine running another
      // version finds no delta for itself in this feed.
      deltas = R"(,"deltas":{"v1.0.0":{"urls":[")" + server_.URL("/zolvex/delta.zip") +
               R"("],"sha256":")" + Sha256Hex(delta_) + R"(","size":)" +
               std::to_string(delta_.size()) + "}}";
    }
    // The closing braces are split between the two strings: the delta part ends its own entry and
    // the deltas object, and the last three close the platform, the platforms object and the
    // payload. Without a delta the same three still balance.
    std::string payload = R"({"schema":2,"version":")" + version + R"(","commit":")" +
                          std::string(40, 'c') +
                          R"(","notes":"新功能","platforms":{"linux-amd64":{"urls":[")" +
                          server_.URL("/zolvex/full.zip") + R"("],"sha256":")" + Sha256Hex(full_) +
                          R"(","size":)" + std::to_string(full_.size()) + deltas + "}}}";
    std::lock_guard lock(mu_);
    feed_ = publisher_.Envelope(payload);
  }

  fs::path UpdatesRoot() { return dir_.path() / "data" / "cache" / "updates"; }
  // The staging folders (everything in the updates root but the partial
  // downloads).
  std::vector<fs::path> StagingFolders() {
    // A missing updates root gives an end iterator through ec, so the result is empty both when
    // nothing was staged and when the folder was never created.
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(UpdatesRoot(), ec)) {
      if (e.path().filename() != "downloads") out.push_back(e.path());
    }
    return out;
  }
  // A delta of the installed bundle whose program was built from `base`.
  static std::string DeltaFrom(const std::string& base) {
    // The patch turns base into the same number of 'n' bytes. For "#!/bin/sh\n" that is ten bytes
    // in and ten bytes out, so the file size gives no hint of which base was used.
    TestDelta d;
    d.Dir("Zolvex-linux");
    d.Patch("Zolvex-linux/Zolvex", base, std::string(base.size(), 'n'), 0755);
    return d.Build();
  }
  std::string Log() {
    // A log that does not exist reads as empty text. A test that expects a line to be absent
    // therefore also passes when nothing was logged.
    auto text = ReadFile(dir_.path() / "data" / "update.log");
    return text ? *text : "";
  }

  TempDir dir_;
  TempDir install_;
  testing::TestCertificates certs_;
  testing::FakeClock clock_;
  TestPublisher publisher_;
  outbound::OwnPorts own_ports_;
  std::unique_ptr<outbound::Network> network_;
  std::unique_ptr<Engine> engine_;
  std::mutex mu_;
  std::string feed_;
  // The default bodies differ in length, 5000 against 700, so total_bytes alone tells which
  // archive the engine has chosen. Neither is a real archive; tests that need a usable delta build
  // one with DeltaFrom.
  std::string full_ = std::string(5000, 'F');
  std::string delta_ = std::string(700, 'D');
  int full_requests_ = 0;
  int delta_requests_ = 0;
  std::function<void()> on_delta_;
  UpdateState seen_at_full_;
  // Declared last so that it is destroyed first. Its handlers use the engine, the mutex and the
  // strings above, which must outlive it.
  FakeHttpServer server_;
};

TEST_F(FlowTest, FeedOfTheRunningVersionIsIdleAndKeepsTheStagedUpdate) {
  MakeEngine();
  Offer("v1.1.0", false);
  ASSERT_FALSE(engine_->CheckForUpdate(Context::Background()).error);
  ASSERT_FALSE(engine_->DownloadUpdate(Context::Background()).error);
  ASSERT_TRUE(engine_->staged());

  // The feed goes back to the running version while v1.1.0 is staged. The check has to clear the
  // offer without clearing the staged archive, which are two separate things in the engine.
  Offer("v1.0.0", false);
  OperationResult same = engine_->CheckForUpdate(Context::Background());
  ASSERT_FALSE(same.error) << same.error->Text();
  EXPECT_EQ(same.state.status, "idle");
  EXPECT_EQ(same.state.latest_version, "v1.0.0");
  EXPECT_EQ(same.state.release_notes, "新功能");
  EXPECT_EQ(same.state.total_bytes, 0);
  EXPECT_TRUE(engine_->staged());  // still installable
  // Nothing verified any more: no download.
  OperationResult none = engine_->DownloadUpdate(Context::Background());
  ASSERT_TRUE(none.error);
  EXPECT_TRUE(none.error->Is(kErrNoUpdate));
  EXPECT_EQ(none.state.error, "没有可下载的更新");

  // A newer version drops the staged one: it must be downloaded again.
  Offer("v1.2.0", false);
  // The check alone drops the staged v1.1.0; no download of v1.2.0 has to start first.
  ASSERT_FALSE(engine_->CheckForUpdate(Context::Background()).error);
  EXPECT_FALSE(engine_->staged());
}

// After the helper switched back from v1.1.0, the start that follows says
// so, and v1.1.0 is not offered again until the feed offers a newer one.
TEST_F(FlowTest, AVersionWhoseInstallWasSwitchedBackIsNotOfferedAgain) {
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data);
  // The record has to be on disk before MakeEngine, because the engine reads it when it is built:
  // the snapshot taken right after already shows the failure, with no check in between.
  ASSERT_TRUE(WriteFailedUpdate(data, FailedUpdate{"v1.1.0", "新版本启动后未就绪即退出，退出码 3",
                                                   true, "2026-01-01T00:00:00Z"}));
  const std::string said =
      "更新到 v1.1.0 失败，已恢复原来的版本：新版本启动后未就绪即退出，退出码 3";
  MakeEngine();
  UpdateState first = engine_->Snapshot();
  EXPECT_EQ(first.status, "error");
  EXPECT_EQ(first.error, said);
  EXPECT_EQ(first.latest_version, "");

  Offer("v1.1.0", false);
  OperationResult again = engine_->CheckForUpdate(Context::Background());
  // The check itself succeeded, so the result carries no error, while the state still shows the
  // old failure. The two are told apart on purpose in the assertions that follow.
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.state.status, "error");
  EXPECT_EQ(again.state.error, said);
  EXPECT_EQ(again.state.latest_version, "");
  EXPECT_EQ(again.state.total_bytes, 0);
  OperationResult none = engine_->DownloadUpdate(Context::Background());
  ASSERT_TRUE(none.error);
  EXPECT_TRUE(none.error->Is(kErrNoUpdate));
  // The refusal comes before any request for the archive, so the skipped version costs no traffic.
  EXPECT_EQ(full_requests_, 0);
  EXPECT_NE(Log().find("check skipped version=v1.1.0: its install failed before"),
            std::string::npos);
  // Another engine of the folder (after a restart) knows it too.
  MakeEngine();
  EXPECT_EQ(engine_->CheckForUpdate(Context::Background()).state.status, "error");

  // A newer version is offered, and the failure is forgotten.
  Offer("v1.2.0", false);
  OperationResult newer = engine_->CheckForUpdate(Context::Background());
  ASSERT_FALSE(newer.error) << newer.error->Text();
  EXPECT_EQ(newer.state.status, "available");
  EXPECT_EQ(newer.state.latest_version, "v1.2.0");
  // The record file is gone after the check that found v1.2.0, before anything of it is
  // downloaded. That is why the next engine starts idle.
  EXPECT_FALSE(ReadFailedUpdate(data));
  MakeEngine();
  EXPECT_EQ(engine_->Snapshot().status, "idle");
}

// A version at least as new as the failed one running means a later
// update came up: the record goes at the start.
TEST_F(FlowTest, AFailureOfAVersionNoNewerThanTheRunningOneIsForgotten) {
  const fs::path data = dir_.path() / "data";
  // The second name has no leading v and carries a commit, yet counts as equal to v1.1.0; the
  // third is newer. The record is written anew in each round because the engine of the round
  // before removed it.
  for (std::string running : {"v1.1.0", "1.1.0+0123abcd", "v1.3.0"}) {
    SCOPED_TRACE(running);
    fs::create_directories(data);
    ASSERT_TRUE(WriteFailedUpdate(data, FailedUpdate{"v1.1.0", "x", true, ""}));
    MakeEngine(running);
    EXPECT_EQ(engine_->Snapshot().status, "idle");
    EXPECT_EQ(engine_->Snapshot().error, "");
    EXPECT_FALSE(fs::exists(data / kFailedUpdateFile));
  }
}

TEST_F(FlowTest, NewerFeedShowsTheDeltaSizeOnlyForAnInstalledBundle) {
  MakeEngine();
  Offer("v1.1.0");
  OperationResult r = engine_->CheckForUpdate(Context::Background());
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(r.state.status, "available");
  EXPECT_EQ(r.state.latest_version, "v1.1.0");
  EXPECT_EQ(r.state.total_bytes, 700);

  // The feed belongs to the fixture and not to the engine, so one Offer serves all three engines.
  // Here the empty Target rules the delta out and the full 5000 bytes are announced.
  MakeEngine("v1.0.0", false);
  EXPECT_EQ(engine_->CheckForUpdate(Context::Background()).state.total_bytes, 5000);
  MakeEngine("v0.9.0");  // no delta keyed by this version
  EXPECT_EQ(engine_->CheckForUpdate(Context::Background()).state.total_bytes, 5000);
}

TEST_F(FlowTest, VersionsDecideWhatACheckFinds) {
  Offer("v1.1.0", false);
  MakeEngine("dev");  // a development build sees any release as newer
  EXPECT_EQ(engine_->CheckForUpdate(Context::Background()).state.status, "available");

  MakeEngine("v2.0.0");
  OperationResult older = engine_->CheckForUpdate(Context::Background());
  ASSERT_TRUE(older.error);
  EXPECT_TRUE(older.error->Is(kErrNotNewer));
  EXPECT_EQ(older.state.status, "error");
  EXPECT_EQ(older.state.error, "更新源版本不是更新的版本");

  // A build named by its version and commit compares as that version: the
  // release it was built as is not offered again, an earlier one is refused,
  // a later one is found; a pre-release of it still sees the release.
  struct Case {
    std::string running, status;
  } cases[] = {
      {"1.1.0+614a0363", "idle"},          {"v1.1.0+614a0363", "idle"},
      {"1.2.0+614a0363", "error"},         {"1.0.9+614a0363", "available"},
      {"1.1.0-rc1+614a0363", "available"},
  };
  // Against the offered v1.1.0, 1.0.9 is lower and finds it, 1.2.0 is higher and gets the not
  // newer error, and 1.1.0-rc1 comes before the release it leads to. The part after the plus sign
  // plays no role in the comparison.
  for (const Case& c : cases) {
    MakeEngine(c.running);
    EXPECT_EQ(engine_->CheckForUpdate(Context::Background()).state.status, c.status) << c.running;
  }
}

TEST_F(FlowTest, ForgedFeedShowsCorruptionAndReturnsTheFixedError) {
  TestPublisher stranger;
  MakeEngine();
  {
    std::lock_guard lock(mu_);
    // The envelope is well formed but signed with another publisher's key, while the engine was
    // given the key of publisher_.
    feed_ = stranger.Envelope("{}");
  }
  OperationResult r = engine_->CheckForUpdate(Context::Background());
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->SameAs(kErrFeedUnverified));
  EXPECT_EQ(r.state.error, "更新文件损坏或被篡改。");
  EXPECT_NE(Log().find("check failed route=custom-client: "), std::string::npos);
}

TEST_F(FlowTest, EnvelopesThatAreNotOneSignedDocumentShowCorruptionAndKeepTheOffer) {
  MakeEngine();
  Offer("v1.1.0");
  ASSERT_FALSE(engine_->CheckForUpdate(Context::Background()).error);
  std::string good;
  {
    std::lock_guard lock(mu_);
    // The signed document is copied before the loop overwrites feed_, since the first two cases
    // are built from it.
    good = feed_;
  }
  struct Case {
    std::string name, document, shown;
    bool unverified;
  } cases[] = {
      {"third key", good.substr(0, good.size() - 1) + ",\"mirror\":\"x\"}",
       "更新文件损坏或被篡改。", true},
      {"second value", good + "\n{}", "更新文件损坏或被篡改。", true},
      {"address off the allow-list",
       publisher_.Envelope(
           R"({"schema":2,"version":"v1.2.0","commit":")" + std::string(40, 'c') +
           R"(","platforms":{"linux-amd64":{"urls":["https://elsewhere.example/zolvex/a.zip"],)"
           R"("sha256":")" +
           std::string(64, 'a') + R"(","size":10}}})"),
       "更新包域名不受信任", false},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu_);
      feed_ = c.document;
    }
    OperationResult r = engine_->CheckForUpdate(Context::Background());
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(r.error->SameAs(kErrFeedUnverified), c.unverified) << c.name;
    EXPECT_EQ(r.state.status, "error") << c.name;
    EXPECT_EQ(r.state.error, c.shown) << c.name;
    // A failed check keeps what the last good one found.
    EXPECT_EQ(r.state.latest_version, "v1.1.0") << c.name;
  }
  // The server still holds the last refused document at this point, so a successful download can
  // come only from the v1.1.0 offer kept since the first check.
  OperationResult download = engine_->DownloadUpdate(Context::Background());
  EXPECT_FALSE(download.error) << download.state.error;
}

TEST_F(FlowTest, DeltaOfTheInstalledFilesIsStaged) {
  MakeEngine();
  // The new body has to be in place before Offer, which writes its hash and size into the feed.
  delta_ = DeltaFrom("#!/bin/sh\n");
  Offer("v1.1.0");
  ASSERT_FALSE(engine_->CheckForUpdate(Context::Background()).error);
  OperationResult r = engine_->DownloadUpdate(Context::Background());
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(r.state.status, "ready");
  EXPECT_EQ(r.state.total_bytes, static_cast<int64_t>(delta_.size()));
  // No request for the full archive shows that the delta was accepted, rather than replaced by a
  // fall back that also ends in "ready".
  EXPECT_EQ(full_requests_, 0);
  auto staged = engine_->staged();
  ASSERT_TRUE(staged);
  EXPECT_TRUE(staged->is_delta);
  EXPECT_EQ(staged->archive.filename(), "update.delta.zip");
  EXPECT_EQ(*ReadFile(staged->archive), delta_);
  EXPECT_EQ(Log().find("delta update fallback"), std::string::npos) << Log();
}

TEST_F(FlowTest, DeltaNotAcceptedFallsBackToTheFullArchiveInTheSameFolder) {
  MakeEngine();
  // One letter differs and the length does not. The downloaded delta matches the feed's hash, so
  // the refusal comes later, when its base is compared with the installed program.
  delta_ = DeltaFrom("#!/bin/sH\n");  // not the installed program
  Offer("v1.1.0");
  ASSERT_FALSE(engine_->CheckForUpdate(Context::Background()).error);
  OperationResult r = engine_->DownloadUpdate(Context::Background());
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(r.state.status, "ready");
  EXPECT_EQ(r.state.downloaded_bytes, 5000);
  EXPECT_EQ(r.state.total_bytes, 5000);
  // One request each: a delta that does not fit the installed files is not fetched a second time
  // before the full archive is tried.
  EXPECT_EQ(delta_requests_, 1);
  EXPECT_EQ(full_requests_, 1);
  // The full archive started from zero with the full size.
  EXPECT_EQ(seen_at_full_.downloaded_bytes, 0);
  EXPECT_EQ(seen_at_full_.total_bytes, 5000);
  auto staged = engine_->staged();
  ASSERT_TRUE(staged);
  EXPECT_FALSE(staged->is_delta);
  EXPECT_EQ(staged->archive.filename(), "update.zip");
  auto folders = StagingFolders();
  // A single folder means that the fall back reused the folder of the delta and left no second one
  // behind.
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(staged->archive.parent_path(), folders[0]);
  EXPECT_FALSE(fs::exists(folders[0] / "update.delta.zip"));
  EXPECT_NE(Log().find("delta update fallback from=v1.0.0 to=v1.1.0: local base file mismatch "
                       "for Zolvex-linux/Zolvex"),
            std::string::npos)
      << Log();
  auto installed = Installed();
  ASSERT_TRUE(installed);
  EXPECT_EQ(*ReadFile(installed->executable), "#!/bin/sh\n");  // never touched
}

TEST_F(FlowTest, CancellingTheDeltaRemovesTheStagingFolderAndTriesNoFullArchive) {
  MakeEngine();
  Offer("v1.1.0");
  ASSERT_FALSE(engine_->CheckForUpdate(Context::Background()).error);
  Context ctx = Context::Background().WithCancel();
  // The lambda holds a copy of ctx, and cancelling through it also cancels the context given to
  // DownloadUpdate. It fires while the delta request is being answered, so the cancel lands in the
  // middle of that download.
  on_delta_ = [ctx] { ctx.Cancel(); };
  OperationResult r = engine_->DownloadUpdate(ctx);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.state.status, "error");
  // Unlike a delta that does not fit, a cancelled one must not lead on to the full archive: the
  // user asked to stop.
  EXPECT_EQ(full_requests_, 0);
  EXPECT_TRUE(StagingFolders().empty());
  EXPECT_NE(Log().find("delta download canceled: "), std::string::npos);
  EXPECT_FALSE(engine_->staged());
}

TEST_F(FlowTest, FailedDownloadLeavesNoStagingFolder) {
  MakeEngine("v1.0.0", false);
  Offer("v1.1.0");
  ASSERT_FALSE(engine_->CheckForUpdate(Context::Background()).error);
  // The length stays at 5000 and the bytes differ, so the size agrees with the feed and the hash
  // does not. The failure is therefore reported in the "verifying" phase.
  full_ = std::string(5000, 'X');  // no longer what the feed announced
  OperationResult r = engine_->DownloadUpdate(Context::Background());
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->SameAs(kErrCorrupted));
  EXPECT_EQ(r.state.error, "更新文件损坏或被篡改。");
  EXPECT_EQ(r.state.phase, "verifying");
  EXPECT_EQ(delta_requests_, 0);  // no installed bundle: the full archive at once
  EXPECT_TRUE(StagingFolders().empty());
  EXPECT_NE(Log().find("download failed: "), std::string::npos);
}

TEST_F(FlowTest, DisabledEngineOnlyReportsIt) {
  EngineOptions o;
  o.current_version = "v1.0.0";
  o.locate = [] { return Result<Target>(Target{}); };
  Engine e(std::move(o));  // neither feed nor key
  OperationResult check = e.CheckForUpdate(Context::Background());
  EXPECT_TRUE(check.error->Is(kErrUpdatesDisabled));
  EXPECT_EQ(check.state.status, "disabled");
  EXPECT_EQ(check.state.error, "自动更新未开启");
  OperationResult download = e.DownloadUpdate(Context::Background());
  EXPECT_TRUE(download.error->Is(kErrUpdatesDisabled));
  EXPECT_EQ(download.state.status, "disabled");

  // The package flag alone changes the message: this engine has no feed either, but the page is
  // told to fetch a new package instead of that updates are off.
  EngineOptions managed;
  managed.package_managed = true;
  Engine m(std::move(managed));
  EXPECT_EQ(m.CheckForUpdate(Context::Background()).state.error, "请下载新版 DEB 安装包更新。");
}

// A feed on this machine, as the environment may name one: the updater's
// own client refuses it before any connection, and the check says so in
// the policy's words at once, with no retry and no request sent.
TEST_F(FlowTest, ARefusedFeedAddressIsSaidAtOnceWithoutRetries) {
  // The options are filled in by hand because MakeEngine would set a client that may reach
  // loopback. With no client given, the engine uses its own.
  EngineOptions o;
  o.current_version = "v1.0.0";
  o.data_dir = (dir_.path() / "data").string();
  fs::create_directories(o.data_dir);
  o.staging_root = UpdatesRoot().string();
  o.feed_url = server_.URL("/zolvex/desktop-update-v2.json");
  o.public_key = publisher_.PublicKeyBase64();
  // Counts the calls for a retry delay. It is declared before the engine that refers to it, so it
  // outlives it.
  int waits = 0;
  o.retry_backoff = [&](int) {
    ++waits;
    return Duration::zero();
  };
  o.locate = [this] { return Installed(); };
  Engine e(std::move(o));
  OperationResult check = e.CheckForUpdate(Context::Background());
  ASSERT_TRUE(check.error);
  EXPECT_EQ(check.error->Text(), "不允许访问本机、内网或链路本地地址");
  EXPECT_EQ(check.state.error, "不允许访问本机、内网或链路本地地址");
  EXPECT_EQ(waits, 0);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(FlowTest, ASecondDownloadOfTheReadyVersionFetchesNothing) {
  MakeEngine();
  Offer("v1.1.0", false);
  ASSERT_FALSE(engine_->CheckForUpdate(Context::Background()).error);
  ASSERT_FALSE(engine_->DownloadUpdate(Context::Background()).error);
  OperationResult again = engine_->DownloadUpdate(Context::Background());
  ASSERT_FALSE(again.error) << again.error->Text();
  EXPECT_EQ(again.state.status, "ready");
  // The count stays at one after two downloads, so the second was answered from the staged
  // archive.
  EXPECT_EQ(full_requests_, 1);
  auto staged = engine_->staged();
  ASSERT_TRUE(staged);
  EXPECT_EQ(*ReadFile(staged->archive), full_);
  // A new check offers the version afresh, and its download fetches it.
  ASSERT_FALSE(engine_->CheckForUpdate(Context::Background()).error);
  ASSERT_FALSE(engine_->DownloadUpdate(Context::Background()).error);
  EXPECT_EQ(full_requests_, 2);
}

TEST_F(FlowTest, SecondOperationWhileOneRunsIsBusy) {
  MakeEngine();
  // Begin takes the engine's single operation slot directly, which gives the busy state without a
  // second thread or a slow download. End gives it back.
  ASSERT_TRUE(engine_->Begin("download"));
  OperationResult r = engine_->CheckForUpdate(Context::Background());
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(kErrBusy));
  engine_->End();
}

}  // namespace
}  // namespace zolvex::desktopupdate
