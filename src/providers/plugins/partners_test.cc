// Partner plug-ins against a fake curated registry, archive host and logo
// host over TLS on loopback, on a real workspace database and data folder
// and the fake clock: the catalogue rows, the installs and repairs of live
// built-ins, conflicts and recorded errors, the sync delay, the update loop's
// passes and the keys page.
#include "providers/plugins/partners.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/kernel/time_text.h"
#include "base/testing/gate.h"
#include "providers/plugins/partner_icons.h"
#include "providers/plugins/partner_test_support.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

std::string Ids(const PartnerCatalogResult& r) {
  std::string out;
  for (const auto& p : r.partners) out += (out.empty() ? "" : ",") + p.id;
  return out;
}

const PartnerDescriptor* Row(const PartnerCatalogResult& r, std::string_view id) {
  for (const auto& p : r.partners) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

class PartnerTest : public PartnerHostTest {
 protected:
  void SetUp() override {
    PartnerHostTest::SetUp();
    archive_ = TarGz({{"package/package.json", "{}"}});
    Serve("/nova.tgz", archive_);
  }
  // A live partner entry of `id` whose archive is the fake's.
  std::string Entry(std::string_view id, std::string_view extra = "") const {
    return fmt::format(
        R"({{"id":"{}","name":"N {}","partner":true,"version":"1.0.0","tarball":"{}",)"
        R"("sha256":"{}"{}{}}})",
        id, id, URL("logo.example", "/nova.tgz"), PluginHash(archive_), extra.empty() ? "" : ",",
        extra);
  }
  static std::string Registry(const std::vector<std::string>& builtins) {
    std::string list;
    for (const auto& b : builtins) list += (list.empty() ? "" : ",") + b;
    return R"({"updatedAt":"2026-01-01T00:00:00Z","plugins":[],"builtins":[)" + list + "]}";
  }
  std::map<std::string, std::string> Sync(std::vector<std::string>* lines = nullptr) {
    return Svc().InstallMissingLiveBuiltins(Context::Background(), "",
                                            [lines](std::string_view line) {
                                              if (lines) lines->emplace_back(line);
                                            });
  }
  PartnerCatalogResult Catalogue() {
    return Svc().PartnerCatalogSnapshot(Context::Background(), "");
  }

  std::string archive_;
};

TEST_F(PartnerTest, CatalogueRowsFollowThePresetWindowAndLinkRules) {
  Start();
  const std::string p41(41, 'p'), p42(42, 'q');
  Publish(Registry({
      R"({"id":"zolvex-plugin-nova","name":" Nova ","partner":true,"version":"1.0.0",)"
      R"("from":"2026-01-01","until":"2026-02-01","keysUrl":"https://nova.example/keys",)"
      R"("websiteUrl":"http://nova.example/","homepage":"https://nova.example/home",)"
      R"("iconUrl":"https://logo.example/nova.png","promoText":" Try it "})",
      R"({"id":"zolvex-plugin-x1","partner":true,"presetId":"a"})",
      R"({"id":"zolvex-plugin-x2","partner":true,"presetId":")" + p42 + R"("})",
      R"({"id":"zolvex-plugin-x3","partner":true,"presetId":"openai"})",
      R"({"id":"zolvex-plugin-x4","category":" Channel ","presetId":")" + p41 +
          R"(","websiteUrl":"https://u:p@x.example/","keysUrl":"https://x.example/k#frag"})",
      R"({"id":"zolvex-plugin-x5","partner":true,"presetId":")" + p41 + R"("})",
      R"({"id":"zolvex-plugin-plain","version":"1.0.0"})",
      R"({"id":"zolvex-plugin-ab","partner":true,"presetId":"ab","until":"2026-01-01"})",
  }));
  const PartnerCatalogResult r = Catalogue();
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(Ids(r), "zolvex-plugin-nova,zolvex-plugin-x4,zolvex-plugin-ab");
  ASSERT_EQ(r.partners.size(), 3u);
  EXPECT_EQ(PartnerDescriptorToJson(r.partners[0]),
            R"({"id":"zolvex-plugin-nova","presetId":"nova","name":"Nova","live":true,)"
            R"("installed":false,"enabled":false,"iconPending":true,"from":"2026-01-01",)"
            R"("until":"2026-02-01","keysUrl":"https://nova.example/keys",)"
            R"("websiteUrl":"https://nova.example/home","promoText":"Try it"})");
  EXPECT_EQ(PartnerDescriptorToJson(r.partners[1]),
            R"({"id":"zolvex-plugin-x4","presetId":")" + p41 +
                R"(","name":"","live":true,"installed":false,"enabled":false})");
  EXPECT_FALSE(r.partners[2].live);  // its window ended on the first
  EXPECT_EQ(PartnerCatalogToJson(PartnerCatalogResult{}), R"({"partners":[],"complete":false})");
}

// A synchronisation installs the live built-ins (partners or not), fetches
// their logos, records what it could not do, and leaves the others alone.
TEST_F(PartnerTest, SyncInstallsLiveBuiltinsAndRecordsWhatFailed) {
  Start();
  Serve("/nova.png", "\x89PNG\r\n\x1a\nnova", 200, "image/png");
  std::string short_digest = std::string(63, 'a');
  Publish(Registry({
      Entry("zolvex-plugin-nova", R"("iconUrl":")" + URL("logo.example", "/nova.png") + "\""),
      Entry("zolvex-plugin-later", R"("from":"2026-03-01")"),
      R"({"id":"zolvex-plugin-bare","partner":true,"version":"1.0.0","sha256":")" + short_digest +
          R"(","tarball":"https://logo.example/x.tgz"})",
      R"({"id":"zolvex-plugin-lost","partner":true,"version":"1.0.0","sha256":")" +
          PluginHash(archive_) + R"(","tarball":")" + URL("logo.example", "/lost.tgz") + R"("})",
  }));
  std::vector<std::string> lines;
  const auto failures = Sync(&lines);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures.at("zolvex-plugin-bare"),
            "合作伙伴插件 zolvex-plugin-bare 缺少有效的下载地址或 SHA-256 校验值");
  ASSERT_TRUE(failures.contains("zolvex-plugin-lost"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "预装官方合作伙伴插件 zolvex-plugin-lost 失败：" + failures.at("zolvex-plugin-lost"));
  EXPECT_EQ(fetches_, 1);  // nova only: "later" is not live yet

  const PartnerCatalogResult r = Catalogue();
  const PartnerDescriptor* nova = Row(r, "zolvex-plugin-nova");
  ASSERT_NE(nova, nullptr);
  EXPECT_TRUE(nova->installed);
  EXPECT_TRUE(nova->enabled);
  EXPECT_FALSE(nova->icon_pending);
  const std::string digest = PartnerIconContentHash("\x89PNG\r\n\x1a\nnova");
  EXPECT_EQ(nova->icon_url, "/api/plugins/partners/zolvex-plugin-nova/icon?v=" + digest);
  EXPECT_EQ(nova->install_error, "");
  const PartnerDescriptor* later = Row(r, "zolvex-plugin-later");
  ASSERT_NE(later, nullptr);
  EXPECT_FALSE(later->live);
  EXPECT_FALSE(later->installed);
  EXPECT_EQ(later->install_error, "");
  const PartnerDescriptor* bare = Row(r, "zolvex-plugin-bare");
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->install_error, failures.at("zolvex-plugin-bare"));
  EXPECT_EQ(bare->install_error_kind, "transient");
  const PartnerDescriptor* lost = Row(r, "zolvex-plugin-lost");
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->install_error, failures.at("zolvex-plugin-lost"));

  // A second pass finds nova healthy and asks nothing of the archive host
  // for it.
  const size_t archive_requests = Requested("/nova.tgz");
  Sync();
  EXPECT_EQ(Requested("/nova.tgz"), archive_requests);
  EXPECT_EQ(fetches_, 1);
}

// The registry republishing the installed version with another archive
// marks the copy for repair, and the next pass reinstalls it; a newer
// version under another digest is left to the update check.
TEST_F(PartnerTest, ARepublishedArchiveIsRepairedOnTheNextPass) {
  Start();
  Publish(Registry({Entry("zolvex-plugin-nova")}));
  ASSERT_TRUE(Sync().empty());
  ASSERT_EQ(fetches_, 1);

  const std::string other = TarGz({{"package/package.json", "{\"v\":2}"}});
  Serve("/nova2.tgz", other);
  auto offer = [&](std::string_view version) {
    Publish(Registry(
        {fmt::format(R"({{"id":"zolvex-plugin-nova","partner":true,"version":"{}","tarball":"{}",)"
                     R"("sha256":"{}"}})",
                     version, URL("logo.example", "/nova2.tgz"), PluginHash(other))}));
  };
  offer("2.0.0");
  EXPECT_FALSE(Catalogue().partners.at(0).repair_needed);
  offer("1.0.0");
  const PartnerDescriptor row = Catalogue().partners.at(0);
  EXPECT_TRUE(row.repair_needed);
  EXPECT_FALSE(row.installed);
  EXPECT_TRUE(Sync().empty());
  EXPECT_EQ(fetches_, 2);
  const PartnerDescriptor repaired = Catalogue().partners.at(0);
  EXPECT_TRUE(repaired.installed);
  EXPECT_FALSE(repaired.repair_needed);
  std::string archive;
  for (const View& v : Svc().List()) {
    if (v.manifest.id == "zolvex-plugin-nova") archive = v.archive_sha256;
  }
  EXPECT_EQ(archive, PluginHash(other));
}

// A plug-in of the user's with a partner's id is a conflict: reported,
// shown, and never installed over.
TEST_F(PartnerTest, AUserPluginWithAPartnersIdIsAConflict) {
  Seed({RecordOf("zolvex-plugin-nova", ManifestDoc("zolvex-plugin-nova", "proto-user"))});
  Start();
  Publish(Registry({Entry("zolvex-plugin-nova")}));
  const std::string conflict =
      "本地已安装同名非官方插件 zolvex-plugin-nova，请先在插件中心卸载后再同步官方合作伙伴预设";
  EXPECT_EQ(Sync(), (std::map<std::string, std::string>{{"zolvex-plugin-nova", conflict}}));
  EXPECT_EQ(fetches_, 0);
  const PartnerDescriptor row = Catalogue().partners.at(0);
  EXPECT_FALSE(row.installed);
  EXPECT_FALSE(row.repair_needed);
  EXPECT_EQ(row.install_error, conflict);
  EXPECT_EQ(row.install_error_kind, "conflict");
}

// An installed partner the registry, read fresh, no longer names is listed
// as retired; a registry read offline lists no retired rows.
TEST_F(PartnerTest, RetiredPartnersAreListedOnlyFromAFreshRegistry) {
  Start();
  Publish(Registry({Entry("zolvex-plugin-nova")}));
  ASSERT_TRUE(Sync().empty());
  Publish(Registry({}));
  PartnerCatalogResult fresh = Catalogue();
  EXPECT_TRUE(fresh.complete);
  ASSERT_EQ(fresh.partners.size(), 1u);
  EXPECT_EQ(PartnerDescriptorToJson(fresh.partners[0]),
            R"({"id":"zolvex-plugin-nova","presetId":"nova","name":"Plug zolvex-plugin-nova",)"
            R"("live":false,"retired":true,"installed":true,"enabled":true})");

  ResetCuratedMemoryForTesting();
  Serve("/registry.json", "", 503);
  const PartnerCatalogResult offline = Catalogue();
  EXPECT_FALSE(offline.complete);
  EXPECT_EQ(Ids(offline), "");  // the cached copy names no partner
}

// Two overlapping passes install a missing built-in once; the second says
// nothing about it.
TEST_F(PartnerTest, OverlappingPassesInstallOnce) {
  Start();
  testing::Gate arrived, release;
  server_.Handle("/nova.tgz", [&](const testing::FakeRequest&) {
    arrived.Open();
    release.Wait();
    return testing::FakeResponse::Text(200, archive_);
  });
  Publish(Registry({Entry("zolvex-plugin-nova")}));
  std::map<std::string, std::string> first;
  std::jthread pass([&] { first = Sync(); });
  ASSERT_TRUE(arrived.Wait());
  EXPECT_TRUE(Sync().empty());
  release.Open();
  pass.join();
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(Requested("/nova.tgz"), 1u);
  EXPECT_EQ(fetches_, 1);
}

TEST_F(PartnerTest, TheSyncDelayWakesJustAfterTheNextWindowEdge) {
  Start();
  const TimePoint now = clock_.Now();
  auto at = [&](Duration d) { return FormatRfc3339Seconds(now + d); };
  struct Case {
    std::vector<std::string> bounds;  // "from" and "until" of one entry each
    Duration maximum, want;
  };
  using std::chrono::minutes;
  using std::chrono::seconds;
  const std::vector<Case> cases = {
      {{at(seconds(2)), ""}, minutes(30), seconds(5)},
      {{"", at(minutes(10))}, minutes(30), minutes(10) + seconds(1)},
      {{at(-minutes(1)), "not a date"}, minutes(30), minutes(30)},
      {{at(minutes(10)), ""}, seconds(60), seconds(60)},
      {{"", ""}, minutes(30), minutes(30)},
  };
  for (const Case& c : cases) {
    ResetCuratedMemoryForTesting();
    WriteText(MarketCachePath(DataDir()),
              Registry({fmt::format(R"({{"id":"x","from":"{}","until":"{}"}})", c.bounds[0],
                                    c.bounds[1])}));
    EXPECT_EQ(Svc().NextPartnerSyncDelay(c.maximum, now), c.want) << c.bounds[0] << c.bounds[1];
  }
  // No registry anywhere: the maximum.
  fs::remove(MarketCachePath(DataDir()));
  EXPECT_EQ(Svc().NextPartnerSyncDelay(minutes(30), now), minutes(30));
}

// The loop installs what is live at its first pass, then wakes one second
// after a window opens and installs that one too.
TEST_F(PartnerTest, TheUpdateLoopInstallsLiveBuiltinsAndWakesAtWindowEdges) {
  Start();
  const TimePoint start = clock_.Now();
  Publish(Registry(
      {Entry("zolvex-plugin-nova"),
       Entry("zolvex-plugin-soon",
             R"("from":")" + FormatRfc3339Seconds(start + std::chrono::seconds(30)) + "\"")}));
  Context ctx = Context::Background().WithCancel();
  Service svc = Svc();
  std::jthread loop([&] { svc.RunOfficialUpdates(ctx, {}); });
  StopOnExit stop{ctx};
  ASSERT_TRUE(clock_.WaitForSleeperUntil(start + std::chrono::seconds(5)));
  clock_.Advance(std::chrono::seconds(5));
  // "soon" opens 25 s later: the loop wakes one second after that.
  ASSERT_TRUE(clock_.WaitForSleeperUntil(start + std::chrono::seconds(31)));
  EXPECT_EQ(fetches_, 1);
  next_id_ = "zolvex-plugin-soon";
  clock_.Advance(std::chrono::seconds(26));
  ASSERT_TRUE(
      clock_.WaitForSleeperUntil(start + std::chrono::seconds(31) + std::chrono::minutes(30)));
  EXPECT_EQ(fetches_, 2);
  std::set<std::string> ids;
  for (const View& v : svc.List()) ids.insert(v.manifest.id);
  EXPECT_TRUE(ids.contains("zolvex-plugin-nova"));
  EXPECT_TRUE(ids.contains("zolvex-plugin-soon"));
  ctx.Cancel();
}

TEST_F(PartnerTest, TheKeysPageIsFoundByPluginOrPresetId) {
  Start();
  Publish(Registry({
      R"({"id":"zolvex-plugin-nova","partner":true,"websiteUrl":"http://nova.example/"})",
      R"({"id":"zolvex-plugin-nova2","partner":true,"presetId":"nova",)"
      R"("keysUrl":"https://nova.example/keys"})",
      R"({"id":"zolvex-plugin-sol","category":"channel","homepage":"https://sol.example/"})",
      R"({"id":"zolvex-plugin-plain","keysUrl":"https://plain.example/"})",
  }));
  CuratedSources sources;
  sources.market = market_;
  sources.clock = &clock_;
  std::string data = DataDir().string();
  auto keys = [&](std::string_view partner) {
    auto got = ResolvePartnerKeysURL(Context::Background(), data, partner, sources);
    return got ? *got : got.error().Text();
  };
  EXPECT_EQ(keys("  "), "未指定合作伙伴标识");
  EXPECT_EQ(keys("nova"), "https://nova.example/keys");  // the first entry has no https link
  EXPECT_EQ(keys(" zolvex-plugin-nova2 "), "https://nova.example/keys");
  EXPECT_EQ(keys("zolvex-plugin-nova"), "未找到合作伙伴 \"zolvex-plugin-nova\" 的有效跳转链接");
  EXPECT_EQ(keys("sol"), "https://sol.example/");
  EXPECT_EQ(keys("zolvex-plugin-plain"), "未找到合作伙伴 \"zolvex-plugin-plain\" 的有效跳转链接");
  EXPECT_EQ(keys("no\"pe"), "未找到合作伙伴 \"no\\\"pe\" 的有效跳转链接");

  // Nothing on the network, in the data folder or beside the program.
  ResetCuratedMemoryForTesting();
  data = (dir_.path() / "elsewhere").string();
  Serve("/registry.json", "", 404);
  EXPECT_EQ(keys("nova"), "无法读取合作伙伴列表");
  EXPECT_EQ(keys(""), "未指定合作伙伴标识");
}

}  // namespace
}  // namespace zolvex::plugins
