// The shell's page services without a window: diagnostic bundles into
// Downloads, skill links, outside pages, the reload handshake and the
// update and depth answers, every native step replaced by a recorder.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "desktop/desktopshell/desktop_app.h"
#include "desktop/desktopshell/diagnostic_zip.h"
#include "desktop/desktopshell/product_pages.h"
#include "desktop/desktopshell/shell_calls.h"
#include "desktop/desktopshell/skill_links.h"
#include "desktop/desktopshell/updates.h"
#include "system/desktopupdate/errors.h"

namespace zolvex::desktopshell {
namespace {

namespace fs = std::filesystem;

// The marker stands in for a file that cannot be read, so a comparison fails with a readable value
// instead of a crash.
std::string ReadOr(const fs::path& p) {
  auto r = ReadFile(p);
  return r ? *r : std::string("<missing>");
}

// A set, because the order of a directory listing is not fixed. Comparing it whole also reveals
// leftover temporary files.
std::set<std::string> FilesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Waits in real time, bounded, for work of a background task.
template <class Pred>
bool Eventually(Pred pred) {
  // Measured on the real clock even where the app runs on the fake one, since it waits for threads
  // to be scheduled and not for app time to pass.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// What the window was asked to do.
struct Recorded {
  // The ports below take this lock because the app may call them from its background tasks.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> opened, shown;
  int reveals = 0, reloads = 0, quits = 0;
};

// Builds shells on temporary folders, a fake clock and ports that record instead of acting. Tests
// that need a window use Shell(); those that construct DesktopApp directly start without one. The
// app must be destroyed before the fixture, since its ports and clock point into it.
class ShellServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    fs::create_directories(downloads_);
    fs::create_directories(tmp_ / "temp");
  }
  DesktopAppOptions Options() {
    DesktopAppOptions o;
    o.data_dir = data_.string();
    o.env = FixedEnv(
        {{"HOME", (tmp_ / "home").string()}, {"XDG_RUNTIME_DIR", (tmp_ / "run").string()}});
    o.temp_dir = (tmp_ / "temp").string();
    o.log = [](std::string_view) {};
    // App time moves when a test calls Advance, which is what lets the reload tests check the wait
    // to the millisecond.
    o.clock = &clock_;
    return o;
  }
  // Records what the app asks of the window. With attached false the page counts as not there,
  // though the other ports still work.
  WindowPorts Ports(bool attached = true) {
    WindowPorts p;
    p.emit = [this](std::string_view name, std::string_view detail) {
      std::lock_guard lock(rec_.mu);
      rec_.events.emplace_back(name, detail);
    };
    p.page_attached = [attached] { return attached; };
    p.reload = [this] {
      std::lock_guard lock(rec_.mu);
      ++rec_.reloads;
    };
    p.reveal = [this] {
      std::lock_guard lock(rec_.mu);
      ++rec_.reveals;
    };
    p.quit = [this] {
      std::lock_guard lock(rec_.mu);
      ++rec_.quits;
    };
    p.open_uri = [this](const std::string& uri) -> Status {
      std::lock_guard lock(rec_.mu);
      rec_.opened.push_back(uri);
      return Ok();
    };
    // Shares the recorder, so opened folders and opened addresses land in the same list, in the
    // order they came.
    p.open_folder = p.open_uri;
    p.show_in_file_manager = [this](const std::string& path) -> Status {
      std::lock_guard lock(rec_.mu);
      rec_.shown.push_back(path);
      return Ok();
    };
    return p;
  }
  // A shell whose window is up.
  std::unique_ptr<DesktopApp> Shell(DesktopAppOptions o) {
    auto app = std::make_unique<DesktopApp>(std::move(o));
    // Set along with the ports, because the outside pages and the reload wait end when this
    // context is cancelled.
    app->Saves().SetWindowContext(window_);
    app->SetWindow(Ports());
    return app;
  }

  testing::TempDir tmp_;
  fs::path data_ = tmp_ / "data";
  fs::path downloads_ = tmp_ / "Downloads";
  testing::FakeClock clock_;
  // Cancelling it stands for the window closing.
  Context window_ = Context::Background().WithCancel();
  Recorded rec_;
};

TEST_F(ShellServicesTest, BundlesGoIntoDownloadsUnderNamesThatReplaceNothing) {
  // The first two names are taken beforehand, so the save has to count on to 3 and leave both
  // files alone.
  ASSERT_TRUE(WriteFileAtomic(downloads_ / "zolvex-diagnostics.zip", "first"));
  ASSERT_TRUE(WriteFileAtomic(downloads_ / "zolvex-diagnostics-2.zip", "second"));
  auto o = Options();
  o.use_platform_downloads = true;
  // The blanks around the path check that the answer is trimmed before use.
  o.seams.resolve_downloads_dir = [this] { return "  " + downloads_.string() + " "; };
  auto app = Shell(std::move(o));

  // Without a suggested name the bundle gets the default one, here numbered.
  auto third = app->SaveDiagnosticBundle("", "bundle bytes");
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ(*third, (downloads_ / "zolvex-diagnostics-3.zip").string());
  EXPECT_EQ(ReadOr(*third), "bundle bytes");
  EXPECT_EQ(ReadOr(downloads_ / "zolvex-diagnostics.zip"), "first");
  EXPECT_EQ(ReadOr(downloads_ / "zolvex-diagnostics-2.zip"), "second");
  // The mask drops the file type and special bits; what remains must be read and write for the
  // owner alone, 0600.
  EXPECT_EQ(fs::status(*third).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The extension is recognised in any letter case, so Report.ZIP does not become Report.ZIP.zip.
  auto report = app->SaveDiagnosticBundle("Report.ZIP", "r");
  ASSERT_TRUE(report);
  EXPECT_EQ(fs::path(*report).filename(), "Report.ZIP");
  // Of a suggested path the last part is kept: "a/b/report" becomes report.zip directly in the
  // downloads folder and creates no folders.
  auto named = app->SaveDiagnosticBundle("a/b/report", "r");
  ASSERT_TRUE(named);
  EXPECT_EQ(fs::path(*named).filename(), "report.zip");

  auto empty = app->SaveDiagnosticBundle("x", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "没有可导出的诊断包内容");
  // 33554433 is 32 × 1024 × 1024 + 1, and a bundle of that many bytes is refused.
  auto big = app->SaveDiagnosticBundle("x", std::string(33554433, 'z'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "诊断包超过允许导出上限，请缩短日志范围后重试");

  // Each saved bundle was shown in the file manager, and is the one shown
  // again.
  EXPECT_EQ(rec_.shown, (std::vector<std::string>{*third, *report, *named}));
  // The refused saves in between have not changed which bundle is shown.
  ASSERT_TRUE(app->RevealDiagnosticBundle());
  EXPECT_EQ(rec_.shown.back(), *named);
  // The whole listing is compared, so neither the refused bundles nor a temporary file may remain.
  EXPECT_EQ(FilesIn(downloads_),
            (std::set<std::string>{"zolvex-diagnostics.zip", "zolvex-diagnostics-2.zip",
                                   "zolvex-diagnostics-3.zip", "Report.ZIP", "report.zip"}));
}

TEST_F(ShellServicesTest, APathWithAQuoteNeverReachesTheFileManager) {
  // A quote is legal in a Linux file name, so such a folder can really be the downloads folder.
  const fs::path odd = tmp_ / "say \"hi\"";
  fs::create_directories(odd);
  auto o = Options();
  o.use_platform_downloads = true;
  o.seams.resolve_downloads_dir = [odd] { return odd.string(); };
  auto app = Shell(std::move(o));
  // Saving succeeds even though the file cannot be shown afterwards: the bundle is on disk, and
  // failing the call would tell the user otherwise.
  auto saved = app->SaveDiagnosticBundle("b.zip", "bytes");
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(ReadOr(odd / "b.zip"), "bytes");
  // Asked for directly, the same refusal is reported, and the recorder shows that the file manager
  // was not called.
  auto reveal = app->RevealDiagnosticBundle();
  ASSERT_FALSE(reveal);
  EXPECT_EQ(reveal.error().Text(), "诊断包文件路径无效");
  EXPECT_TRUE(rec_.shown.empty());
}

TEST_F(ShellServicesTest, WithoutDownloadsTheSaveDialogTakesTheBundle) {
  // Neither the platform downloads nor a downloads folder is configured here, which is what leads
  // to the dialog.
  auto o = Options();
  auto app = Shell(std::move(o));
  // The dialog reads this by reference, so assigning to it later changes what the next save is
  // told.
  std::string chosen = (tmp_ / "chosen.zip").string();
  std::vector<std::string> suggested;
  app->Saves().SetDialogs(
      [&](const Context&, const SaveDialogOptions& d) {
        suggested.push_back(d.default_file_name);
        return Result<std::string>(chosen);
      },
      {}, "");
  auto saved = app->SaveDiagnosticBundle("bundle", "zip bytes");
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(*saved, chosen);
  EXPECT_EQ(ReadOr(chosen), "zip bytes");
  // The extension is added before the dialog opens, so the user already sees bundle.zip as the
  // suggestion.
  EXPECT_EQ(suggested, (std::vector<std::string>{"bundle.zip"}));
  chosen = "";
  // A dialog closed without a choice is a success with no path, so the page has no error to show.
  auto cancelled = app->SaveDiagnosticBundle("bundle", "zip bytes");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, "");

  // No window at all: the dialog's refusal, as nothing else was saved.
  DesktopApp headless(Options());
  auto refused = headless.SaveDiagnosticBundle("bundle", "zip bytes");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), kSaveWindowNotReady);
}

// The app has not been started, so an export of the runtime's diagnostics has no runtime to ask
// and falls back to what the shell knows itself.
TEST_F(ShellServicesTest, WithoutAWorkspaceTheExportIsTheStartupBundle) {
  auto o = Options();
  o.seams.downloads_dir = downloads_.string();
  auto app = Shell(std::move(o));
  auto exported = app->ExportRuntimeDiagnosticsToDownloads("打不开工作区");
  ASSERT_TRUE(exported) << exported.error().Text();
  // The name is taken from the result and not predicted, and is needed again below to find the
  // snapshot copy.
  const std::string name = fs::path(*exported).filename().string();
  EXPECT_NE(name.find("-startup-diagnostics-"), std::string::npos) << name;
  EXPECT_EQ(fs::path(*exported).parent_path(), downloads_);
  // Zip archives begin with the letters PK, so this tells an archive from plain text without
  // unpacking it.
  EXPECT_EQ(ReadOr(*exported).substr(0, 2), "PK");
  // Its snapshot copy went to the fallback folder, the workspace not being
  // locked by anyone.
  EXPECT_TRUE(fs::exists(tmp_ / "temp" / "zolvex-diagnostics" / name));
  // The export must not create anything in the data folder here.
  EXPECT_FALSE(fs::exists(data_ / "diagnostics"));
}

TEST(DiagnosticZip, WithoutHardLinksTheSameNamesAreClaimedByCreation) {
  testing::TempDir tmp;
  ASSERT_TRUE(WriteFileAtomic(tmp / "d.zip", "old"));
  // Answers the way link does on file systems that do not allow hard links, but returns the error
  // code itself.
  auto no_links = [](const char*, const char*) { return EPERM; };
  // d.zip exists, so the fallback has to move on to d-2.zip without touching the old content.
  auto second = WriteUniqueDiagnosticZip(tmp.path().string(), "d.zip", "new", no_links);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*second, (tmp / "d-2.zip").string());
  EXPECT_EQ(ReadOr(tmp / "d.zip"), "old");
  EXPECT_EQ(ReadOr(tmp / "d-2.zip"), "new");
  // Names 1 and 2 are taken by now, so filling 3 up to the limit leaves no free name.
  for (int n = 3; n <= kMaxDiagnosticZipNames; ++n) {
    ASSERT_TRUE(WriteFileAtomic(tmp / NumberedDiagnosticZipName("d.zip", n), "x"));
  }
  // Runs once with a default link and once with the refusing one, since both ways of claiming a
  // name must stop at the limit.
  for (const auto& link : {DiagnosticZipLink(), DiagnosticZipLink(no_links)}) {
    auto full = WriteUniqueDiagnosticZip(tmp.path().string(), "d.zip", "new", link);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().Text(), "下载目录中同名诊断包过多");
  }
  // The data is written under a temporary name first, and that file must be gone after successes
  // and failures alike.
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".zolvex-diag-")) << e.path();
  }
  // A relative folder would depend on the current directory and is refused as invalid.
  auto relative = WriteUniqueDiagnosticZip("Downloads", "d.zip", "x");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().Text(), "下载目录无效");
  // A folder that does not exist is reported and not created.
  auto missing = WriteUniqueDiagnosticZip((tmp / "gone").string(), "d.zip", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "下载目录不存在");
}

TEST(SkillLinks, RoutesAndRefusals) {
  // The route lists the release before the skill whatever the order in the link: version=r1&id=s1
  // and id=…&version=… give the same layout.
  EXPECT_EQ(*SkillLinkRoute("zolvex://skills/install?version=r1&id=s1"),
            "/skills?releaseId=r1&skillId=s1");
  // Dots, underscores and hyphens are accepted inside an id, and the letter case of the version is
  // kept.
  EXPECT_EQ(*SkillLinkRoute("zolvex://skills/install?id=s.1_a-b&version=R9"),
            "/skills?releaseId=R9&skillId=s.1_a-b");
  const std::string well_formed = "zolvex://skills/install?id=s1&version=r1&pad=";
  // Padded to exactly 1025 characters. The extra pad parameter alone would give the message about
  // ids, so the other message shows that the length is checked earlier.
  const std::string long_link = well_formed + std::string(1025 - well_formed.size(), 'x');
  ASSERT_EQ(long_link.size(), 1025u);
  struct Case {
    std::string link;
    const char* want;
  };
  // The first seven cases break the link's shape: length, host, path, user, port, fragment or
  // missing slashes. The rest have the right shape but a query that does not hold exactly one
  // valid id and one valid version, and get a different message.
  const Case cases[] = {
      {long_link, kSkillLinkInvalid},
      {"zolvex://skill/install?id=s1&version=r1", kSkillLinkInvalid},
      {"zolvex://skills/install/?id=s1&version=r1", kSkillLinkInvalid},
      {"zolvex://u@skills/install?id=s1&version=r1", kSkillLinkInvalid},
      {"zolvex://skills:1/install?id=s1&version=r1", kSkillLinkInvalid},
      {"zolvex://skills/install?id=s1&version=r1#x", kSkillLinkInvalid},
      {"zolvex:skills/install?id=s1&version=r1", kSkillLinkInvalid},
      {"zolvex://skills/install?id=s1&version=r1&x=1", kSkillLinkNeedsIds},
      {"zolvex://skills/install?id=s1&id=s2&version=r1", kSkillLinkNeedsIds},
      {"zolvex://skills/install?id=&version=r1", kSkillLinkNeedsIds},
      {"zolvex://skills/install?id=-x&version=r1", kSkillLinkNeedsIds},
      {"zolvex://skills/install?id=_x&version=r1", kSkillLinkNeedsIds},
      {"zolvex://skills/install?id=" + std::string(129, 'a') + "&version=r1", kSkillLinkNeedsIds},
      {"zolvex://skills/install?id=s1;version=r1", kSkillLinkNeedsIds},
      {"zolvex://skills/install?id=s1", kSkillLinkNeedsIds},
  };
  // Comparing the message, and not just the failure, keeps a case from passing for the wrong
  // reason.
  for (const auto& c : cases) {
    auto r = SkillLinkRoute(c.link);
    ASSERT_FALSE(r) << c.link;
    EXPECT_EQ(r.error().Text(), c.want) << c.link;
  }
}

TEST(SkillLinks, OnlyTheProductsSkillPagesOpen) {
  // Built from the constant, so the cases follow if the public host changes.
  const std::string host = std::string("https://") + kPublicWebHost;
  EXPECT_TRUE(ValidSkillWebsite(host + "/skills/abc"));
  EXPECT_TRUE(ValidSkillWebsite(host + "/skills"));
  // Plain http is accepted for the local machine, by name or by IPv4 or IPv6 loopback address,
  // with or without a port. The public host needs https.
  EXPECT_TRUE(ValidSkillWebsite("http://localhost:5173/skills/abc"));
  EXPECT_TRUE(ValidSkillWebsite("http://127.0.0.1/skills/a?b=c"));
  EXPECT_TRUE(ValidSkillWebsite("http://[::1]:8080/skills/a"));
  // Each entry differs from an accepted address in one respect, such as a trailing slash, a
  // climbing path, a port, a fragment, the scheme, another host, a user name, an encoded backslash
  // or the length.
  for (const std::string& bad : {
           host + "/skills/",
           host + "/skills/../admin",
           host + "/skillsx",
           host + ":443/skills/a",
           host + "/skills/a#top",
           std::string("http://") + kPublicWebHost + "/skills/abc",
           std::string("https://evil.example/skills/a"),
           std::string("https://u@") + kPublicWebHost + "/skills/a",
           std::string("http://localhost:5173/skills/a%5Cb"),
           std::string("file:///skills/a"),
           host + "/skills/" + std::string(2048, 'a'),
       }) {
    EXPECT_FALSE(ValidSkillWebsite(bad)) << bad;
  }
}

TEST_F(ShellServicesTest, LinksBeforeThePageWaitAndTheNewestWins) {
  // No window is set, so the links can do nothing but wait.
  DesktopApp app(Options());
  app.QueueSkillLink("zolvex://skills/install?id=s1&version=r1");
  app.QueueSkillLink("zolvex://skills/install?id=s2&version=r2");
  app.QueueSkillLink("zolvex://skills/install?id=-bad&version=r3");
  // The third link has an invalid id and does not displace s2; the newest valid one wins.
  EXPECT_EQ(app.ConsumeSkillLink(), "/skills?releaseId=r2&skillId=s2");
  // Taking the link clears it, so a page that asks again does not install twice.
  EXPECT_EQ(app.ConsumeSkillLink(), "");

  // With the page up the window comes forward and the page is told; the
  // link still waits for the page to take it.
  auto shown = Shell(Options());
  shown->QueueSkillLink("zolvex://skills/install?version=r1&id=s1");
  EXPECT_EQ(rec_.reveals, 1);
  ASSERT_EQ(rec_.events.size(), 1u);
  EXPECT_EQ(rec_.events[0].first, "desktop:skill-link");
  // The detail is JSON, hence the quotes inside the string.
  EXPECT_EQ(rec_.events[0].second, "\"/skills?releaseId=r1&skillId=s1\"");
  auto consumed = CallDesktopShell(*shown, "ConsumeSkillLink", "[]");
  ASSERT_TRUE(consumed && *consumed);
  // The first star opens the optional, the second the Result.
  EXPECT_EQ(**consumed, "\"/skills?releaseId=r1&skillId=s1\"");
}

TEST_F(ShellServicesTest, OutsidePagesOpenInTheBrowser) {
  auto app = Shell(Options());
  // The public host is right but the trailing slash is not, so it is refused and must not show up
  // in opened.
  auto refused = app->OpenSkillMarketURL(std::string("https://") + kPublicWebHost + "/skills/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "只能打开 Zolvex 技能页面");
  ASSERT_TRUE(app->OpenSkillMarketURL("http://localhost:5173/skills/abc"));
  ASSERT_TRUE(app->OpenZolvexWebsite());
  ASSERT_TRUE(app->OpenZolvexGitHub());
  ASSERT_TRUE(app->OpenZolvexX());
  // Four successful calls and nothing from the refused one.
  ASSERT_EQ(rec_.opened.size(), 4u);
  EXPECT_EQ(rec_.opened[0], "http://localhost:5173/skills/abc");
  for (const auto& uri : rec_.opened) EXPECT_TRUE(uri.starts_with("http")) << uri;
  // A blank partner is refused before the registry is read.
  auto partner = app->OpenPartnerKeysURL("  ");
  ASSERT_FALSE(partner);
  EXPECT_EQ(partner.error().Text(), "未指定合作伙伴标识");
  EXPECT_EQ(rec_.opened.size(), 4u);

  // Closes the window under a living shell; pages are then refused with the closed message.
  window_.Cancel();
  auto closed = app->OpenZolvexWebsite();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), kSaveWindowClosed);
}

// The reload handshake with its steps replaced and the wait on the fake
// clock.
class ReloadTest : public ShellServicesTest {
 protected:
  std::unique_ptr<DesktopApp> ReloadShell() {
    auto o = Options();
    // Replaces the event to the page, so the payload reaches the recorder without going through
    // the emit port.
    o.seams.emit_reload_event = [this](std::string_view payload) {
      std::lock_guard lock(rec_.mu);
      rec_.events.emplace_back("desktop:request-reload", payload);
    };
    // Keeps the callback for the test to fire by hand. The returned function ends the
    // subscription, and counting its calls shows when a wait has finished.
    o.seams.subscribe_reload_ack = [this](std::function<void()> on_ack) {
      std::lock_guard lock(rec_.mu);
      acks_.push_back(std::move(on_ack));
      return std::function<void()>([this] { ++cancelled_; });
    };
    o.seams.native_reload = [this] { ++native_; };
    return Shell(std::move(o));
  }
  std::vector<std::function<void()>> acks_;
  // Atomic because the wait runs in the background while the test reads the counters.
  std::atomic<int> native_{0};
  std::atomic<int> cancelled_{0};
};

TEST_F(ReloadTest, AnAcknowledgedReloadIsNotReloadedAgain) {
  auto app = ReloadShell();
  ASSERT_TRUE(app->ReloadWindow(false));
  // The wait has to be asleep before time is moved. Advancing earlier would go unnoticed, since
  // the deadline is set when the sleep begins.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(rec_.events.back().second, R"({"safeMode":false})");
  // 100 ms short of the 1500 ms wait, so the acknowledgement still arrives in time.
  clock_.Advance(std::chrono::milliseconds(1400));
  acks_[0]();
  acks_[0]();  // a repeated acknowledgement never blocks
  // The ended subscription is the sign that the wait is over; after that no amount of time may
  // cause a reload.
  ASSERT_TRUE(Eventually([&] { return cancelled_ == 1; }));
  clock_.Advance(std::chrono::seconds(5));
  EXPECT_EQ(native_, 0);
}

TEST_F(ReloadTest, WithoutAnAnswerTheViewIsReloadedOnceAtTheWait) {
  auto app = ReloadShell();
  ASSERT_TRUE(app->ReloadWindow(true));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(rec_.events.back().second, R"({"safeMode":true})");
  // 1499 ms is not enough and one more makes 1500, which pins the deadline from both sides.
  clock_.Advance(std::chrono::milliseconds(1499));
  EXPECT_EQ(native_, 0);
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(Eventually([&] { return native_ == 1; }));
  // More time after the reload must not bring a second one.
  clock_.Advance(std::chrono::seconds(5));
  EXPECT_TRUE(Eventually([&] { return cancelled_ == 1; }));
  EXPECT_EQ(native_, 1);

  // Closing the window during a wait gives up the reload.
  ASSERT_TRUE(app->ReloadWindow(false));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  window_.Cancel();
  // The count goes from 1 to 2 because this second wait ends its own subscription as well.
  ASSERT_TRUE(Eventually([&] { return cancelled_ == 2; }));
  clock_.Advance(std::chrono::seconds(5));
  // Still the reload from the first wait, although its full time has now passed for the second.
  EXPECT_EQ(native_, 1);
}

TEST_F(ReloadTest, AShellGoingEndsItsWaitWithoutAReload) {
  auto app = ReloadShell();
  ASSERT_TRUE(app->ReloadWindow(false));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  app.reset();  // joins the wait, which the fake clock alone would never end
  // Read without Eventually, since reset has already joined the background wait.
  EXPECT_EQ(native_, 0);
  EXPECT_EQ(cancelled_, 1);
}

// Uses no reload seams, so the request goes out through the emit port and the answer comes back
// through EmitEvent, as it does for a real page.
TEST_F(ShellServicesTest, TheDefaultHandshakeUsesThePageEvents) {
  auto app = Shell(Options());
  ASSERT_TRUE(app->ReloadWindow(false));
  ASSERT_EQ(rec_.events.size(), 1u);
  EXPECT_EQ(rec_.events[0].first, "desktop:request-reload");
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // The page answers through the bound object.
  ASSERT_TRUE(CallDesktopShell(*app, "EmitEvent", R"(["desktop:reload-ack"])"));
  // The sleeper disappears without the clock moving, so it was the acknowledgement that woke it
  // and not the deadline.
  ASSERT_TRUE(Eventually([&] { return clock_.Sleepers() == 0; }));
  clock_.Advance(std::chrono::seconds(5));
  EXPECT_EQ(rec_.reloads, 0);

  // A page that is not attached gets nothing and nothing is reloaded.
  DesktopApp detached(Options());
  detached.Saves().SetWindowContext(window_);
  detached.SetWindow(Ports(false));
  // The call succeeds although nothing happens. No new event and no sleeper show that the
  // handshake was not begun.
  ASSERT_TRUE(detached.ReloadWindow(false));
  EXPECT_EQ(rec_.events.size(), 1u);
  EXPECT_EQ(clock_.Sleepers(), 0);
}

TEST_F(ShellServicesTest, UpdatesAndDepthComponentsAnswerWhatIsThere) {
  // Counts engines, which the app makes when first needed and then keeps.
  int made = 0;
  auto o = Options();
  o.new_update_engine = [&](std::string version, std::string dir, std::function<Status()> quit) {
    ++made;
    EXPECT_EQ(dir, data_.string());
    return NewSelfUpdateEngine(std::move(version), std::move(dir), std::move(quit));
  };
  DesktopApp app(o);
  // Refused before an engine is made, as the count of 0 below shows.
  auto install = app.InstallUpdate();
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().Text(), "应用尚未就绪，无法安装更新");
  EXPECT_EQ(made, 0);

  auto status = CallDesktopShell(app, "UpdateStatus", "[]");
  ASSERT_TRUE(status && *status);
  auto state = ParseJsonObject(**status);
  ASSERT_TRUE(state);
  EXPECT_FALSE(std::string((*state)["currentVersion"].as_string()).empty());
  (void)app.UpdateStatus();
  // Two status calls, one through the page and one direct, share a single engine.
  EXPECT_EQ(made, 1);
  // A build without a feed address and key keeps updates off.
  auto check = app.CheckForUpdate();
  ASSERT_TRUE(check.error);
  EXPECT_TRUE(check.error->Is(desktopupdate::kErrUpdatesDisabled));
  EXPECT_EQ(check.state.status, "disabled");
  // Stopping the workspace drops the engine; the next call makes another.
  ASSERT_TRUE(app.Stop(Context::Background()));
  (void)app.UpdateStatus();
  EXPECT_EQ(made, 2);

  // Checked without a window context and again with one: the missing workspace is the reason in
  // both cases.
  auto confirm = app.ConfirmUpdateStartup();
  ASSERT_FALSE(confirm);
  EXPECT_EQ(confirm.error().Text(), "本地工作区尚未就绪");
  app.Saves().SetWindowContext(window_);
  confirm = app.ConfirmUpdateStartup();
  ASSERT_FALSE(confirm);
  EXPECT_EQ(confirm.error().Text(), "本地工作区尚未就绪");

  // The workspace was stopped above, so these calls are refused. The outer optional is still
  // filled, because the names are known and it is the methods that fail.
  for (const char* method :
       {"DepthComponentStatus", "DownloadDepthComponents", "PauseDepthComponentDownload"}) {
    auto depth = CallDesktopShell(app, method, "[true]");
    ASSERT_TRUE(depth);
    ASSERT_FALSE(*depth) << method;
    EXPECT_EQ(depth->error().Text(), "工作区正在关闭或迁移，请稍后重试") << method;
  }
}

// The page's feed setting: a feed the updater could never reach is refused
// at once in the page's words and nothing changes; a good one is saved in
// the data folder and the next engine is made with it.
TEST_F(ShellServicesTest, TheFeedSettingRefusesLocalFeedsAndRemakesTheEngine) {
  int made = 0;
  auto o = Options();
  o.new_update_engine = [&](std::string version, std::string dir, std::function<Status()> quit) {
    ++made;
    return NewSelfUpdateEngine(std::move(version), std::move(dir), std::move(quit));
  };
  DesktopApp app(o);
  (void)app.UpdateStatus();
  // An engine exists from here on, so a later count of 2 can only come from the saved feed.
  ASSERT_EQ(made, 1);

  auto shown = CallDesktopShell(app, "UpdateFeedSetting", "[]");
  ASSERT_TRUE(shown && *shown);
  auto setting = ParseJsonObject(**shown);
  ASSERT_TRUE(setting);
  // With nothing saved the feed in use is the default, and custom tells the page so.
  EXPECT_EQ((*setting)["feedUrl"].as_string(), (*setting)["defaultFeedUrl"].as_string());
  EXPECT_FALSE((*setting)["custom"].as_bool());

  const std::pair<const char*, const char*> refusals[] = {
      {R"(["https://127.0.0.1:8443/zolvex/desktop-update-v2.json"])",
       "不允许访问本机、内网或链路本地地址"},
      {R"(["https://2130706433/zolvex/desktop-update-v2.json"])",
       "不允许访问本机、内网或链路本地地址"},
      {R"(["https://192.168.0.9/f.json"])", "不允许访问本机、内网或链路本地地址"},
      {R"(["https://[fe80::2]/f.json"])", "不允许访问链路本地、未指定或组播地址"},
  };
  for (const auto& [refused, words] : refusals) {
    auto r = CallDesktopShell(app, "SaveUpdateFeed", refused);
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r) << refused;
    EXPECT_EQ(r->error().Text(), words) << refused;
  }
  // A refused feed leaves no file behind and does not replace the running engine.
  EXPECT_FALSE(fs::exists(data_ / "update-feed.json"));
  (void)app.UpdateStatus();
  EXPECT_EQ(made, 1);

  auto saved =
      CallDesktopShell(app, "SaveUpdateFeed", R"(["https://updates.example/zolvex/feed.json"])");
  ASSERT_TRUE(saved && *saved);
  // The answer to a save is the new setting, so the page need not ask again.
  setting = ParseJsonObject(**saved);
  ASSERT_TRUE(setting);
  EXPECT_EQ((*setting)["feedUrl"].as_string(), "https://updates.example/zolvex/feed.json");
  EXPECT_TRUE((*setting)["custom"].as_bool());
  (void)app.UpdateStatus();
  // The engine is replaced at the next call that needs one, here the status just before.
  EXPECT_EQ(made, 2);

  ASSERT_TRUE(CallDesktopShell(app, "SaveUpdateFeed", R"([""])"));
  // Going back to the default removes the file instead of storing the default address in it.
  EXPECT_FALSE(fs::exists(data_ / "update-feed.json"));
}

TEST_F(ShellServicesTest, TheUpdateLogFolderIsTheDataFolderOrItsParent) {
  auto o = Options();
  // The parent exists and the data folder does not, so the parent is the nearest folder that can
  // be shown.
  o.data_dir = (tmp_ / "gone" / "data").string();
  fs::create_directories(tmp_ / "gone");
  auto app = Shell(std::move(o));
  ASSERT_TRUE(app->OpenUpdateLogDirectory());
  ASSERT_EQ(rec_.opened.size(), 1u);
  EXPECT_EQ(rec_.opened[0], (tmp_ / "gone").string());
  // With no bundle saved, the reveal opens that folder too.
  ASSERT_TRUE(app->RevealDiagnosticBundle());
  EXPECT_EQ(rec_.opened.size(), 2u);

  auto o2 = Options();
  // Here the parent is missing too. The search does not climb further, although the folder above
  // it exists.
  o2.data_dir = (tmp_ / "none" / "data").string();
  auto lost = Shell(std::move(o2));
  // Fails with advice for the user instead of opening an unrelated folder.
  auto st = lost->OpenUpdateLogDirectory();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "数据目录无法打开，请在存储设置中检查当前目录。");
}

}  // namespace
}  // namespace zolvex::desktopshell
