// The opening's reconciliation with the shipped plug-ins, on a real
// workspace database and data folder, with the official folder and the
// shipped plug-in folders laid out in a temporary folder.
#include <gtest/gtest.h>

#include "base/kernel/files.h"
#include "providers/plugins/hot_update.h"
#include "providers/plugins/plugins_test_support.h"
#include "providers/plugins/runtime.h"
#include "providers/plugins/startup.h"
#include "providers/protocol/plugin_package.h"
#include "providers/protocol/registry.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

// Serves as the plug-in id, as the name of its folder inside the official folder, and as the
// package_spec of its records.
constexpr std::string_view kBootMarket = "zolvex-plugin-market";

// Answers every inventory with the fixed map given at construction, keyed by protocol name, so a
// test decides which protocols count as in use without seeding any real connections.
class UsageTable final : public ReferenceSource {
 public:
  explicit UsageTable(std::map<std::string, ReferenceUsage> usage) : usage_(std::move(usage)) {}
  Result<std::map<std::string, ReferenceUsage>> ReferencedProviders() override { return usage_; }

 private:
  std::map<std::string, ReferenceUsage> usage_;
};

// Returns a copy, so the result outlives the temporary list that rt->List() hands in. An id that
// is not listed gives nullopt.
std::optional<View> FindView(const std::vector<View>& views, std::string_view id) {
  for (const View& v : views) {
    if (v.manifest.id == id) return v;
  }
  return std::nullopt;
}

// Adds shipped-package helpers to the shared fixture. Tests lay out files and stored records
// first, then open a runtime, because the reconciliation they check happens during the opening.
class BootTest : public RuntimeTest {
 protected:
  // The file name is separate from the plug-in id, so a test can make the two disagree. Writing
  // the same file name again replaces the package, which stands for a program update shipping a
  // new version.
  void WriteOfficial(std::string_view file, std::string_view id, std::string_view provider,
                     std::string_view version) {
    WriteText(OfficialDir() / std::string(file), PackageOf(id, provider, version));
  }
  // Holds all hot-update revisions of one built-in plug-in, each in a subfolder named after its
  // digest. Tests check both single revisions and the disappearance of this whole folder.
  fs::path StoreRoot(std::string_view id) const {
    return DataDir() / "plugins" / ".builtin-blobs" / std::string(id);
  }
  // Reads the database rather than the runtime, so it shows what was really committed. A failed
  // load, an absent registry and an unknown id all give nullopt.
  std::optional<RegistryRecord> Stored(std::string_view id) {
    auto records = store_->LoadPluginRegistry();
    if (!records || !*records) return std::nullopt;
    for (const RegistryRecord& r : **records) {
      if (r.id == id) return r;
    }
    return std::nullopt;
  }
};

// The two packages differ in protocol and version, so the shared id is the only clash. The
// upper-case extension of the second file has to be recognised as well, otherwise no duplicate
// would be seen and the opening would succeed.
TEST_F(BootTest, TwoOfficialPackagesWithOneIdFailTheOpeningAndCommitNothing) {
  Seed({RecordOf("up-a", ManifestDoc("up-a", "up-proto"))});
  // Taken before the opening, so that the last check covers the whole stored registry, including
  // the uploaded plug-in that has nothing to do with the clash.
  const std::string before = StoredRegistry();
  WriteOfficial("a.zolvex-plugin", "off-dup", "dup-a", "1.0.0");
  WriteOfficial("b.ZOLVEX-PLUGIN", "off-dup", "dup-b", "1.0.1");
  auto rt = TryOpen();
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().Text(), "官方插件 ID \"off-dup\" 重复");
  EXPECT_EQ(StoredRegistry(), before);
}

TEST_F(BootTest, OfficialPackagesComeInAndOtherFilesAreSkipped) {
  WriteOfficial("one.zolvex-plugin", "off-z", "z-proto", "1.0.0");
  WriteOfficial("two.ZOLVEX-PLUGIN", "off-a", "low-proto", "1.0.0");
  WriteText(OfficialDir() / "notes.txt", "x");
  // A folder whose name carries the package extension must be passed over; the name alone does not
  // make it a package.
  fs::create_directories(OfficialDir() / "dir.zolvex-plugin");
  auto rt = Open();
  ASSERT_TRUE(rt);
  auto records = *rt->CurrentRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, "off-a");  // sorted by id, not by file
  EXPECT_EQ(records[0].source, "official");
  EXPECT_EQ(records[0].file_name, "two.ZOLVEX-PLUGIN");
  // The stored copy is named after its content hash, while file_name keeps the shipped name with
  // its original letter case.
  EXPECT_EQ(records[0].package_path, records[0].package_sha256 + ".zolvex-plugin");
  EXPECT_EQ(Blobs().size(), 2u);
  EXPECT_TRUE(rt->Registry()->Resolve("low-proto"));
}

// The stored 1.0.0 answers to proto-old and the shipped 2.0.0 only to proto-new. One saved use of
// proto-old is enough to keep 1.0.0 running; the opening itself still succeeds and reports the
// delay through the view's retention.
TEST_F(BootTest, AnUpgradeThatDropsAProtocolInUseIsDeferred) {
  WriteOfficial("a.zolvex-plugin", "off-a", "proto-old", "1.0.0");
  auto first = Open();
  ASSERT_TRUE(first);
  // Drops the first runtime before the package is replaced, so the second opening starts from the
  // database and the files alone.
  first.reset();
  const std::string before = StoredRegistry();
  const std::vector<std::string> blobs = Blobs();

  WriteOfficial("a.zolvex-plugin", "off-a", "proto-new", "2.0.0");
  auto rt = TryOpen(
      std::make_shared<UsageTable>(std::map<std::string, ReferenceUsage>{{"proto-old", {1, 0}}}));
  ASSERT_TRUE(rt) << rt.error().Text();
  EXPECT_EQ(StoredRegistry(), before);
  EXPECT_EQ(Blobs(), blobs);  // the old blob stays, no new one
  const std::optional<View> v = FindView((*rt)->List(), "off-a");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->manifest.version, "1.0.0");
  ASSERT_TRUE(v->retention);
  // The plug-in is still shipped and only its new version is held back, so it must not be shown as
  // retired.
  EXPECT_FALSE(v->retention->retired);
  EXPECT_EQ(v->retention->reasons,
            std::vector<std::string>{
                "新版本删除或改名了 1 个已保存的连接或模型配置仍在使用的协议，升级已推迟"});
}

// Counts the inventories taken.
class CountingSource final : public ReferenceSource {
 public:
  // The empty map means that no protocol is in use, so an upgrade that drops one goes through. The
  // count alone tells whether the opening asked.
  Result<std::map<std::string, ReferenceUsage>> ReferencedProviders() override {
    ++taken;
    return std::map<std::string, ReferenceUsage>{};
  }
  int taken = 0;
};

// The inventory reads the task history, so an opening takes it only when
// a shipped version drops a protocol the stored one answers to.
TEST_F(BootTest, TheReferenceInventoryIsTakenOnlyWhenAnUpgradeDropsAProtocol) {
  WriteOfficial("a.zolvex-plugin", "off-a", "proto-old", "1.0.0");
  ASSERT_TRUE(Open());
  auto unchanged = std::make_shared<CountingSource>();
  ASSERT_TRUE(TryOpen(unchanged));
  EXPECT_EQ(unchanged->taken, 0) << "an opening with nothing new read the references";
  // The version rises but proto-old stays, so nothing can be orphaned and the count must remain 0.
  WriteOfficial("a.zolvex-plugin", "off-a", "proto-old", "1.1.0");
  auto same_protocols = std::make_shared<CountingSource>();
  ASSERT_TRUE(TryOpen(same_protocols));
  EXPECT_EQ(same_protocols->taken, 0);
  WriteOfficial("a.zolvex-plugin", "off-a", "proto-new", "2.0.0");
  auto dropping = std::make_shared<CountingSource>();
  auto rt = TryOpen(dropping);
  ASSERT_TRUE(rt) << rt.error().Text();
  // Exactly one inventory is taken, and since it reports no use of proto-old, 2.0.0 is installed
  // instead of being deferred.
  EXPECT_EQ(dropping->taken, 1);
  EXPECT_EQ(FindView((*rt)->List(), "off-a")->manifest.version, "2.0.0");
}

TEST_F(BootTest, ASwitchedOffOfficialPluginStaysOffAfterAnUpdate) {
  WriteOfficial("a.zolvex-plugin", "off-b", "proto-b", "1.0.0");
  auto first = Open();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->SetEnabled("off-b", false));
  // Read before the clock moves. The three hours added below keep the install time and the update
  // time apart, so the test can tell that the update changes only the latter.
  const RecordTime installed = Stored("off-b")->installed_at;
  first.reset();
  clock_.Advance(std::chrono::hours(3));

  WriteOfficial("a.zolvex-plugin", "off-b", "proto-b", "1.1.0");
  auto rt = Open();
  ASSERT_TRUE(rt);
  const std::optional<View> v = FindView(rt->List(), "off-b");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->manifest.version, "1.1.0");
  EXPECT_EQ(v->status, "disabled");
  EXPECT_EQ(v->installed_at, installed);
  EXPECT_EQ(v->updated_at, RecordTime(clock_.Now()));
}

// Three stored records meet one shipped package. off-old is no longer shipped, but off-new answers
// to the same proto-x and so takes it over; off-gone has no shipped successor for proto-g and is
// removed. Only off-new remains, in the switched-on state of off-old although its own record was
// off.
TEST_F(BootTest, RetiredOfficialPluginsMergeIntoTheirSuccessorsOrLeave) {
  WriteOfficial("new.zolvex-plugin", "off-new", "proto-x", "1.0.0");
  RegistryRecord old_on = RecordOf("off-old", ManifestDoc("off-old", "proto-x"), "official");
  RegistryRecord new_off = RecordOf(
      "off-new", ManifestDoc("off-new", "proto-x", "0.9.0", R"("enabled":false)"), "official");
  RegistryRecord unused = RecordOf("off-gone", ManifestDoc("off-gone", "proto-g"), "official");
  Seed({old_on, new_off, unused});
  auto rt = Open();
  ASSERT_TRUE(rt);
  auto records = *rt->CurrentRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, "off-new");
  EXPECT_EQ(FindView(rt->List(), "off-new")->status, "enabled");  // the merged one was on
}

TEST_F(BootTest, AHotUpdateWinsOnlyWhileItIsNewerThanTheShippedCopy) {
  const fs::path shipped = OfficialDir() / std::string(kBootMarket);
  WritePackageFolder(shipped, kBootMarket, "market-proto", "1.1.9");
  // Two revisions in the store: the hot update 1.2.0 and an older one.
  WritePackageFolder(dir_.path() / "old", kBootMarket, "market-proto", "1.1.0");
  // The digest is computed from the source folder before staging, because staging takes it as an
  // argument and the stored revision is later looked up under that name.
  const std::string old_digest = *protocol::HashPluginPackageDir((dir_.path() / "old").string());
  ASSERT_TRUE(StageHotUpdatedBuiltinBlob(DataDir().string(), kBootMarket, dir_.path() / "old", ".",
                                         old_digest));
  WritePackageFolder(dir_.path() / "hot", kBootMarket, "market-proto", "1.2.0");
  const std::string digest = *protocol::HashPluginPackageDir((dir_.path() / "hot").string());
  auto staged =
      StageHotUpdatedBuiltinBlob(DataDir().string(), kBootMarket, dir_.path() / "hot", ".", digest);
  ASSERT_TRUE(staged) << staged.error().Text();
  // The record has to name the staged folder and its digest together; this ties the registry to
  // the 1.2.0 revision. The older revision is named by no record, which is why the opening sweeps
  // it.
  RegistryRecord rec = RecordOf(std::string(kBootMarket),
                                ManifestDoc(kBootMarket, "market-proto", "1.2.0"), "official");
  rec.package_dir = staged->package.root_dir;
  rec.package_spec = kBootMarket;
  rec.package_sha256 = digest;
  Seed({rec});

  auto rt = Open();
  ASSERT_TRUE(rt);
  EXPECT_EQ(Stored(kBootMarket)->package_dir, (StoreRoot(kBootMarket) / digest).string());
  EXPECT_TRUE(fs::exists(StoreRoot(kBootMarket) / digest));
  EXPECT_FALSE(fs::exists(StoreRoot(kBootMarket) / old_digest));
  EXPECT_EQ(FindView(rt->List(), kBootMarket)->manifest.version, "1.2.0");
  // Ends the first runtime before the shipped folder changes beneath it.
  rt.reset();

  // The program now ships 1.2.0: the shipped copy wins, the store goes.
  WritePackageFolder(shipped, kBootMarket, "market-proto", "1.2.0");
  // An extra file makes the shipped 1.2.0 differ from the hot update in content while the versions
  // stay equal, so the outcome rests on the version and not on identical files.
  WriteText(shipped / "README.md", "shipped");
  auto next = Open();
  ASSERT_TRUE(next);
  EXPECT_EQ(Stored(kBootMarket)->package_dir, shipped.string());
  EXPECT_FALSE(fs::exists(StoreRoot(kBootMarket)));
}

// While the registry cannot be read the shipped plug-ins run alone: the
// kept records give them their switches and their hot updates, and nothing
// of the user's (the registry, package files, hot-update folders) is
// written, swept or removed.
TEST_F(BootTest, TheShippedPluginsRunAloneWithoutTouchingWhatTheRegistryNames) {
  WriteOfficial("a.zolvex-plugin", "off-a", "proto-a", "1.0.0");
  WriteOfficial("b.zolvex-plugin", "off-b", "proto-b", "1.0.0");
  // The hot update below is newer than this shipped 1.1.9, so seeing 1.2.0 later proves that the
  // kept record was followed.
  const fs::path shipped = OfficialDir() / std::string(kBootMarket);
  WritePackageFolder(shipped, kBootMarket, "market-proto", "1.1.9");
  WritePackageFolder(dir_.path() / "hot", kBootMarket, "market-proto", "1.2.0");
  const std::string digest = *protocol::HashPluginPackageDir((dir_.path() / "hot").string());
  auto staged =
      StageHotUpdatedBuiltinBlob(DataDir().string(), kBootMarket, dir_.path() / "hot", ".", digest);
  ASSERT_TRUE(staged) << staged.error().Text();
  // A hot update no kept record names: a normal opening would remove it.
  WritePackageFolder(dir_.path() / "other", kBootMarket, "market-proto", "1.1.0");
  const std::string other = *protocol::HashPluginPackageDir((dir_.path() / "other").string());
  ASSERT_TRUE(StageHotUpdatedBuiltinBlob(DataDir().string(), kBootMarket, dir_.path() / "other",
                                         ".", other));
  // An uploaded package file, old enough for a sweep.
  fs::create_directories(PackageDir());
  const std::string upload = PackageOf("up-a", "up-proto");
  // Built the way stored blobs are named, content hash plus extension, so that the file looks like
  // a genuine stored package and not like a stray file.
  const std::string blob = PluginHash(upload) + ".zolvex-plugin";
  WriteText(PackageDir() / blob, upload);
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Backdated because a file written just now could survive a sweep merely for being fresh, and
  // the later existence check would then prove nothing.
  fs::last_write_time(PackageDir() / blob, hour_ago);

  RegistryRecord hot = RecordOf(std::string(kBootMarket),
                                ManifestDoc(kBootMarket, "market-proto", "1.2.0"), "official");
  hot.package_dir = staged->package.root_dir;
  hot.package_spec = kBootMarket;
  hot.package_sha256 = digest;
  // Each record tests one rule: off-b carries a switch that is off, the market record carries a
  // hot update, up-a is an uploaded plug-in that must not run, and the last has an unreadable
  // manifest that must not fail the opening. off-a is left out on purpose, to show that a shipped
  // plug-in without a kept record starts enabled.
  const std::vector<RegistryRecord> kept = {
      RecordOf("off-b", ManifestDoc("off-b", "proto-b", "1.0.0", R"("enabled":false)"), "official"),
      hot,
      RecordOf("up-a", ManifestDoc("up-a", "up-proto"), "uploaded"),
      RecordOf("broken", "{not json", "official"),
  };
  auto rt = PluginRuntime::NewShippedOnlyRuntime(DataDir().string(), store_, nullptr, clock_,
                                                 places_, kept);
  ASSERT_TRUE(rt) << rt.error().Text();
  EXPECT_TRUE((*rt)->shipped_only());
  std::vector<std::string> ids;
  for (const View& v : (*rt)->List()) ids.push_back(v.manifest.id);
  // Comparing the whole list, not just looking up ids, also proves that up-a and broken are
  // absent.
  EXPECT_EQ(ids, (std::vector<std::string>{"off-a", "off-b", std::string(kBootMarket)}));
  EXPECT_EQ(FindView((*rt)->List(), "off-a")->status, "enabled");
  EXPECT_EQ(FindView((*rt)->List(), "off-b")->status, "disabled");  // the user's switch
  EXPECT_EQ(FindView((*rt)->List(), kBootMarket)->manifest.version, "1.2.0");
  EXPECT_TRUE((*rt)->Registry()->Resolve("proto-a"));
  EXPECT_FALSE((*rt)->Registry()->Resolve("up-proto"));

  EXPECT_EQ(StoredRegistry(), "<none>");
  EXPECT_TRUE(fs::exists(PackageDir() / blob));
  EXPECT_TRUE(fs::exists(StoreRoot(kBootMarket) / digest));
  EXPECT_TRUE(fs::exists(StoreRoot(kBootMarket) / other));
  // Every change waits for the registry.
  auto off = (*rt)->SetEnabled("off-a", false);
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().Is(kErrPluginRegistryPaused)) << off.error().Text();
  EXPECT_FALSE((*rt)->Install(PackageOf("new-a", "new-proto"), "n.zip"));
  // The call fails rather than returning the kept records, so a caller cannot mistake them for the
  // stored registry.
  EXPECT_FALSE((*rt)->CurrentRecords());
  (*rt)->DiscardBlobIfUnreferenced(blob);
  // No registry entry names this blob, yet the discard must leave it, because "unreferenced"
  // cannot be established while the registry is unreadable.
  EXPECT_TRUE(fs::exists(PackageDir() / blob));
  EXPECT_EQ(StoredRegistry(), "<none>");
  // The refused switch must not leak into the running state either; off-a is still on in the live
  // view.
  EXPECT_EQ(FindView((*rt)->List(), "off-a")->status, "enabled");
}

// Reports are matched by revision digest. The test sends one for a different revision, then one
// whose commit is refused, then one that succeeds, and checks after each which copy the record and
// the disk hold.
TEST_F(BootTest, AReportedErrorOfTheCurrentHotUpdateRollsBackToTheShippedCopy) {
  const fs::path shipped = OfficialDir() / std::string(kBootMarket);
  WritePackageFolder(shipped, kBootMarket, "market-proto", "1.0.0");
  WritePackageFolder(dir_.path() / "hot", kBootMarket, "market-proto", "1.5.0");
  const std::string digest = *protocol::HashPluginPackageDir((dir_.path() / "hot").string());
  auto staged =
      StageHotUpdatedBuiltinBlob(DataDir().string(), kBootMarket, dir_.path() / "hot", ".", digest);
  ASSERT_TRUE(staged);
  RegistryRecord rec = RecordOf(std::string(kBootMarket),
                                ManifestDoc(kBootMarket, "market-proto", "1.5.0"), "official");
  rec.package_dir = staged->package.root_dir;
  rec.package_spec = kBootMarket;
  rec.package_sha256 = digest;
  // An install time 30 hours back differs from the current clock, so the check after the rollback
  // can tell a kept time from a newly set one.
  rec.installed_at = clock_.Now() - std::chrono::hours(30);
  Seed({rec});
  auto rt = Open();
  ASSERT_TRUE(rt);

  // Another revision's report changes nothing.
  auto other = rt->SetLoadErrorAtRevision(kBootMarket, "boom", "activate", std::string(64, 'b'));
  // A report about another revision is not an error: the call succeeds and leaves the record on
  // the hot update.
  ASSERT_TRUE(other);
  EXPECT_EQ(Stored(kBootMarket)->package_dir, (StoreRoot(kBootMarket) / digest).string());

  // With commits refused, the rollback must fail and leave the hot-update folder in place. This
  // fixes the order of steps: the registry moves to the shipped copy first and files go
  // afterwards, since the reverse could leave a record pointing at a deleted folder.
  store_->refuse_commits = true;
  EXPECT_FALSE(rt->SetLoadErrorAtRevision(kBootMarket, "boom", "activate", digest));
  EXPECT_TRUE(fs::exists(StoreRoot(kBootMarket) / digest));
  store_->refuse_commits = false;

  auto rolled = rt->SetLoadErrorAtRevision(kBootMarket, "boom", "activate", digest);
  ASSERT_TRUE(rolled) << rolled.error().Text();
  EXPECT_EQ(rolled->manifest.version, "1.0.0");
  // The reported error belonged to the revision just dropped, so the shipped copy starts without
  // it.
  EXPECT_EQ(rolled->error, "");
  const RegistryRecord after = *Stored(kBootMarket);
  EXPECT_EQ(after.package_dir, shipped.string());
  EXPECT_EQ(after.installed_at, rec.installed_at);
  EXPECT_FALSE(fs::exists(StoreRoot(kBootMarket)));
  auto platform = store_->PluginPlatformState(kBootMarket);
  // Two layers are checked: the read may fail, and a successful read may find no state for this
  // id.
  ASSERT_TRUE(platform && *platform);
  EXPECT_TRUE((*platform)->available);
}

// The record names a revision that is not on disk, and no shipped folder exists to fall back on.
// The record is nevertheless kept, with an empty package_dir and an error, rather than removed
// like a retired plug-in.
TEST_F(BootTest, ACuratedBuiltinWhoseRevisionIsGoneKeepsItsRecordWithoutFiles) {
  const std::string id = "zolvex-plugin-partner";
  RegistryRecord rec = RecordOf(id, ManifestDoc(id, "partner-proto"), "official");
  rec.package_dir = (StoreRoot(id) / std::string(64, 'c')).string();
  rec.package_sha256 = std::string(64, 'c');
  // Makes the store folder exist without the named revision, so the later check proves that the
  // opening removes such remains.
  fs::create_directories(StoreRoot(id) / "leftover");
  Seed({rec});
  auto rt = Open();
  ASSERT_TRUE(rt);
  const RegistryRecord kept = *Stored(id);
  EXPECT_EQ(kept.package_dir, "");
  EXPECT_EQ(kept.load_error, "官方合作伙伴扩展本地文件缺失或校验不一致，等待自动修复");
  EXPECT_EQ(kept.load_error_stage, "activate");
  EXPECT_FALSE(fs::exists(StoreRoot(id)));
  EXPECT_EQ(FindView(rt->List(), id)->status, "invalid");
  rt.reset();
  const std::string before = StoredRegistry();
  ASSERT_TRUE(Open());
  // A second opening must find nothing left to correct; comparing the whole registry also catches
  // a record that is rewritten with the same error on every start.
  EXPECT_EQ(StoredRegistry(), before);
}

// Only up-fetch is cleared: it failed at import with a network message, and the spaces around the
// text do not prevent the match. up-syntax failed at import through its own code, and up-act has a
// network message but failed at activation, so both keep their errors.
TEST_F(BootTest, LoadErrorsWithAPassingCauseAreClearedAtTheNextOpening) {
  RegistryRecord fetch = RecordOf("up-fetch", ManifestDoc("up-fetch", "p-fetch"));
  fetch.load_error = " TypeError: Failed to fetch dynamically imported module: http://x/a.js ";
  fetch.load_error_stage = "import";
  RegistryRecord syntax = RecordOf("up-syntax", ManifestDoc("up-syntax", "p-syntax"));
  syntax.load_error = "SyntaxError: Unexpected token";
  syntax.load_error_stage = "import";
  RegistryRecord activate = RecordOf("up-act", ManifestDoc("up-act", "p-act"));
  activate.load_error = "net::ERR_FAILED";
  activate.load_error_stage = "activate";
  Seed({fetch, syntax, activate});
  auto rt = Open();
  ASSERT_TRUE(rt);
  EXPECT_EQ(Stored("up-fetch")->load_error, "");
  // Clearing the error counts as a change to the record, so its update time moves to the current
  // clock.
  EXPECT_EQ(Stored("up-fetch")->updated_at, RecordTime(clock_.Now()));
  EXPECT_EQ(Stored("up-syntax")->load_error, syntax.load_error);
  EXPECT_EQ(Stored("up-act")->load_error, activate.load_error);
}

// Checks the two rules without a runtime: which load errors may pass by themselves, and when an
// error is carried from an old record to its replacement.
TEST(LoadErrorRulesTest, TransienceAndCarryOver) {
  // At activation nothing is transient, and an empty message never is here. At import an unknown
  // message is transient unless it is a code error such as ReferenceError, and " IMPORT " shows
  // that spaces and letter case in the stage are ignored. With an empty or unknown stage the
  // message decides: ECONNREFUSED is transient, a TypeError about undefined is not.
  struct Case {
    const char* message;
    const char* stage;
    bool transient;
  } cases[] = {
      {"anything", "activate", false},          {"", "import", false},
      {"ReferenceError: x", "import", false},   {"whatever", " IMPORT ", true},
      {"NET::ERR_CONNECTION_RESET", "", true},  {"ECONNREFUSED", "weird", true},
      {"TypeError: x is undefined", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTransientPluginLoadError(c.message, c.stage), c.transient) << c.message;
  }
  RegistryRecord old_record;
  old_record.raw = R"({"a": 1, "b": [1, 2]})";
  old_record.package_sha256 = "d";
  old_record.load_error = " boom ";
  old_record.load_error_stage = "Activate";
  RegistryRecord next = old_record;
  // Only the whitespace differs, so the manifest counts as unchanged and the error is carried
  // over, trimmed and with its stage in lower case.
  next.raw = R"({"a":1,"b":[1,2]})";
  EXPECT_EQ(RetainedLoadError(old_record, next),
            (std::pair<std::string, std::string>{"boom", "activate"}));
  // The same members in another order count as a different manifest, so the error is dropped.
  next.raw = R"({"b":[1,2],"a":1})";
  EXPECT_EQ(RetainedLoadError(old_record, next).first, "");
  // Starts again from the old record so that the package hash is the only difference in this last
  // case.
  next = old_record;
  next.package_sha256 = "e";
  EXPECT_EQ(RetainedLoadError(old_record, next).first, "");
}

TEST_F(BootTest, NestedPackagesMigrateAtStartEvenAfterACrashMidway) {
  const fs::path plugins = DataDir() / "plugins";
  // Only the moved-aside folder is left, the nested package inside it.
  WritePackageFolder(plugins / ".migrating-layout-pkg-a" / "node_modules" / "pkg-a", "pkg-a",
                     "proto-pa");
  RegistryRecord rec = RecordOf("pkg-a", ManifestDoc("pkg-a", "proto-pa"), "package");
  // This path does not exist on disk: the record still names the nested layout, while the files
  // sit in the moved-aside folder. The opening has to finish the move and rewrite the path to
  // plugins/pkg-a.
  rec.package_dir = (plugins / "pkg-a" / "node_modules" / "pkg-a").string();
  rec.package_spec = "pkg-a";
  // A package plug-in whose folder now holds a newer version.
  WritePackageFolder(plugins / "pkg-b", "pkg-b", "proto-pb", "2.0.0");
  RegistryRecord newer = RecordOf("pkg-b", ManifestDoc("pkg-b", "proto-pb", "1.0.0"), "package");
  newer.package_dir = (plugins / "pkg-b").string();
  newer.load_error = "boom";
  newer.load_error_stage = "activate";
  // Set five hours back so that the kept install time and the fresh update time can be told apart
  // after the opening.
  newer.installed_at = clock_.Now() - std::chrono::hours(5);
  Seed({rec, newer});
  auto rt = Open();
  ASSERT_TRUE(rt);
  EXPECT_EQ(Stored("pkg-a")->package_dir, (plugins / "pkg-a").string());
  EXPECT_FALSE(fs::exists(plugins / ".migrating-layout-pkg-a"));
  const RegistryRecord b = *Stored("pkg-b");
  // The version comes from the folder's 2.0.0 manifest and not from the stored 1.0.0. The old
  // error belonged to the replaced version, so it is cleared along with the refresh.
  EXPECT_EQ(FindView(rt->List(), "pkg-b")->manifest.version, "2.0.0");
  EXPECT_EQ(b.load_error, "");
  EXPECT_EQ(b.installed_at, newer.installed_at);
  EXPECT_EQ(b.updated_at, RecordTime(clock_.Now()));
}

// Pairs a package plug-in, which owns its folder, with one that merely shares its id with a
// folder. Uninstalling succeeds for both, but only the first may delete files under plugins.
TEST_F(BootTest, UninstallRemovesTheFolderOfAPackagePlugin) {
  const fs::path folder = DataDir() / "plugins" / "pkg-c";
  WritePackageFolder(folder, "pkg-c", "proto-pc");
  RegistryRecord rec = RecordOf("pkg-c", ManifestDoc("pkg-c", "proto-pc"), "package");
  rec.package_dir = folder.string();
  Seed({rec, RecordOf("up-d", ManifestDoc("up-d", "proto-d"))});
  // A decoy: the record of up-d has no package_dir set here, so an uninstall that built the path
  // from the id would wrongly delete this folder.
  fs::create_directories(DataDir() / "plugins" / "up-d");
  auto rt = Open();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->Uninstall("pkg-c"));
  EXPECT_FALSE(fs::exists(folder));
  ASSERT_TRUE(rt->Uninstall("up-d"));
  EXPECT_TRUE(fs::exists(DataDir() / "plugins" / "up-d"));  // not a package plug-in
}

}  // namespace
}  // namespace zolvex::plugins
