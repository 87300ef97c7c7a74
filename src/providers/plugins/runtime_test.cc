/*
 * Drives a PluginRuntime through its whole life: opening over a seeded or damaged registry, then
 * installs, switches, load errors, uninstalls, downloads and the startup sweep. Most tests seed
 * records through the fixture, open a runtime on them, make one change and compare what they can
 * see from outside: the live list and protocol registry, the stored registry JSON, the table rows
 * and the blob files. A refused change must leave those untouched, and an accepted one must show
 * in them together. Times come from the fixture's clock, so a test moves time by advancing it. The
 * last test runs readers and writers at once.
 */
#include "providers/plugins/runtime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/kernel/app_error.h"
#include "base/kernel/files.h"
#include "providers/plugins/plugin_files.h"
#include "providers/plugins/plugins_test_support.h"
#include "providers/protocol/registry.h"
#include "store/repository/catalogue/plugin_state_store.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

// The result points into the vector passed in, so callers keep the list in a local variable first;
// a pointer taken from a temporary rt->List() would dangle. An unknown id gives null.
const View* Find(const std::vector<View>& views, std::string_view id) {
  for (const View& v : views) {
    if (v.manifest.id == id) return &v;
  }
  return nullptr;
}

// Sets access and modification time alike by splitting nanoseconds since the epoch: 1500000000 ns
// becomes 1 s and 500000000 ns. The ASSERT inside ends only this helper, so the calling test
// records the failure and carries on.
void SetFileTime(const fs::path& path, TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Each opening gets exactly one bad argument, so its error text can only come from that one. A
// folder made of spaces counts as empty.
TEST_F(RuntimeTest, RefusesAMissingStoreAndABlankFolder) {
  auto no_store =
      PluginRuntime::NewRuntimeWithReferences(DataDir().string(), nullptr, nullptr, clock_);
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error().Text(), "插件状态存储未初始化");
  auto blank = PluginRuntime::NewRuntimeWithReferences("  ", store_, nullptr, clock_);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "plugin data directory is empty");
}

// Every count fails, so a runtime built on it cannot tell whether a dropped plug-in is still in
// use. The tests use it to reach the "unknown" retention path.
class FailingSource final : public ReferenceSource {
 public:
  Result<std::map<std::string, ReferenceUsage>> ReferencedProviders() override {
    return Fail("盘点系统渠道模型协议失败：database is locked");
  }
};

// Without a source the snapshot is not a failure and nothing dropped is kept. With a source that
// fails, "a" is kept and marked unknown, because a count that could not be made does not prove the
// plug-in unused.
TEST_F(RuntimeTest, RetentionAsksTheRuntimesReferenceSource) {
  const std::vector<RegistryRecord> dropped = {RecordOf("a", ManifestDoc("a", "pa"))};
  auto without = Open();
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->SnapshotReferences().failed);
  EXPECT_TRUE(without->RetentionDecisions(dropped, without->SnapshotReferences()).empty());
  // The first runtime goes away before the second opens on the same data folder and store.
  without.reset();
  auto with = TryOpen(std::make_shared<FailingSource>());
  ASSERT_TRUE(with) << with.error().Text();
  ReferenceSnapshot snap = (*with)->SnapshotReferences();
  EXPECT_TRUE(snap.failed);
  auto kept = (*with)->RetentionDecisions(dropped, snap);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept.at("a").unknown);
}

// A first start writes the empty list rather than leaving the setting absent. Later changes depend
// on that: once the setting is deleted, SetEnabled refuses with an uninitialised registry.
TEST_F(RuntimeTest, FirstStartCommitsAnEmptyRegistry) {
  auto rt = Open();
  ASSERT_TRUE(rt);
  EXPECT_TRUE(rt->List().empty());
  ASSERT_TRUE(rt->Registry());
  EXPECT_EQ(StoredRegistry(), "[]");
  struct stat st {};
  ASSERT_EQ(::stat(PackageDir().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, which would otherwise make a directory's value
  // differ from plain 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The legacy manifest is written with line breaks and spaces on purpose, so that the stored form
// shows whether it was compacted on import.
TEST_F(RuntimeTest, LegacyFileIsImportedOnceThenSwept) {
  fs::create_directories(DataDir());
  const std::string manifest = "{\n  \"id\": \"legacy\", \"name\": \"L\", \"version\": \"1\"\n}";
  ASSERT_TRUE(WriteFileAtomic(
      DataDir() / "plugin_registry.json",
      "[\n {\"id\": \"legacy\", \"manifest\": " + manifest + ", \"source\": \"uploaded\"}\n]\n"));
  auto rt = Open();
  ASSERT_TRUE(rt);
  ASSERT_EQ(rt->List().size(), 1u);
  EXPECT_EQ(rt->List()[0].manifest.id, "legacy");
  // The whole compact manifest is searched for as one piece, so both the removed whitespace and
  // the kept key order are checked.
  EXPECT_NE(StoredRegistry().find(R"("manifest":{"id":"legacy","name":"L","version":"1"})"),
            std::string::npos)
      << StoredRegistry();
  // With the file gone, the second opening can get the plug-in only from the database, which
  // proves the import was committed.
  EXPECT_FALSE(fs::exists(DataDir() / "plugin_registry.json"));
  // The next start reads the database.
  rt.reset();
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->List().size(), 1u);
}

// A setting that exists but cannot be parsed is an error, not a reason to fall back on the old
// file. The legacy file stays, so its data is not lost to a failed start.
TEST_F(RuntimeTest, DamagedSettingFailsTheOpeningAndLeavesTheLegacyFile) {
  fs::create_directories(DataDir());
  // The legacy file is valid here. If the opening fell back to it, the opening would succeed and
  // the test would notice.
  ASSERT_TRUE(WriteFileAtomic(DataDir() / "plugin_registry.json", "[]"));
  Exec(
      "INSERT INTO system_settings (key, value_json, updated_by, created_at, updated_at) "
      "VALUES ('plugin_registry', '[{', '', '', '')");
  auto rt = TryOpen();
  ASSERT_FALSE(rt);
  EXPECT_TRUE(
      rt.error().Text().starts_with("读取插件 registry：读取插件 registry 失败：invalid JSON"))
      << rt.error().Text();
  EXPECT_TRUE(fs::exists(DataDir() / "plugin_registry.json"));
}

TEST_F(RuntimeTest, InvalidRegistriesStopTheOpening) {
  // The record's own id is blank while its manifest names "a". The opening still fails, so the
  // manifest's id does not fill in for the record's.
  Seed({RecordOf(" ", ManifestDoc("a", "pa"))});
  auto stored = TryOpen();
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().Text(), "读取插件 registry 失败：插件 registry 记录缺少 ID");
}

// The accepted range runs from 1 to 50331648 bytes, which is 48 * 1024 * 1024. The sizes tried are
// 0, the limit plus one and the limit itself, so an off-by-one at the upper end shows.
TEST_F(RuntimeTest, UploadsAreRefusedOutsideTheSizeRange) {
  auto rt = Open();
  ASSERT_TRUE(rt);
  auto empty = rt->Install("", "x.zip");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "plugin package must be between 1 and 50331648 bytes");
  auto big = rt->Install(std::string(kUploadMaxBytes + 1, 'x'), "x.zip");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "plugin package must be between 1 and 50331648 bytes");
  // Exactly the limit passes the size check and fails only as an archive.
  auto limit = rt->Install(std::string(kUploadMaxBytes, 'x'), "x.zip");
  ASSERT_FALSE(limit);
  // The error carries two texts: a sentence for the administrator in the message and the decoder's
  // own words in the cause. Both are checked, since either could be lost when errors are wrapped.
  const AppError* refused = FindAppError(limit.error());
  ASSERT_NE(refused, nullptr) << limit.error().Text();
  EXPECT_EQ(refused->message, "无法读取插件包：它不是有效的 ZIP 压缩包");
  ASSERT_TRUE(refused->cause.has_value());
  EXPECT_TRUE(refused->cause->Text().starts_with("decode plugin package")) << limit.error().Text();
  // None of the three refused uploads may leave a file behind.
  EXPECT_TRUE(Blobs().empty());
}

// Blobs are named after the digest of their bytes, so a second upload of the same package finds
// its file already there. The install time belongs to the first upload, while the update time,
// file name and load error belong to the latest.
TEST_F(RuntimeTest, TheSamePackageTwiceWritesOneBlobAndKeepsItsInstallTime) {
  auto rt = Open();
  ASSERT_TRUE(rt);
  const std::string pkg = PackageOf("up", "pu");
  // The stored name is the last path component without outer spaces: " uploads/My Plug.zip "
  // becomes "My Plug.zip".
  auto first = rt->Install(pkg, " uploads/My Plug.zip ");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->status, "enabled");
  EXPECT_EQ(first->file_name, "My Plug.zip");
  EXPECT_EQ(first->source, "uploaded");
  EXPECT_EQ(first->sha256, PluginHash(pkg));
  const RecordTime installed = first->installed_at;
  // Recorded between the two installs so that the second one has an error to clear.
  ASSERT_TRUE(rt->SetLoadError("up", "boom", "import"));

  // Without this hour both installs would carry the same time, and a lost installed_at could not
  // be told from a kept one.
  clock_.Advance(std::chrono::hours(1));
  // The steps of an install are taken one by one here to look at the staged result. The mutation
  // lock is held from staging until the commit is published, as in Service::InstallUploaded.
  auto lock = rt->BeginMutation();
  auto staged = rt->StageInstallLocked(pkg, "");
  ASSERT_TRUE(staged) << staged.error().Text();
  EXPECT_FALSE(staged->blob_created);
  // Equal names mean there is no older blob to discard. Deleting the replaced one here would
  // remove the file that the new record points to.
  EXPECT_EQ(staged->new_blob, staged->replaced_blob);
  ASSERT_TRUE(rt->CommitAndPublish(&*staged, std::nullopt, ""));
  lock.unlock();

  const View& again = staged->view;
  EXPECT_EQ(again.installed_at, installed);
  EXPECT_EQ(again.updated_at, RecordTime(clock_.Now()));
  // With no upload name, the file name is built from the plug-in id and the package extension.
  EXPECT_EQ(again.file_name, "up.zolvex-plugin");
  EXPECT_EQ(again.error, "");
  EXPECT_EQ(again.status, "enabled");
  EXPECT_EQ(Blobs(), std::vector<std::string>{PluginHash(pkg) + ".zolvex-plugin"});
}

// The plug-in is switched off between the versions, so the second install must carry "disabled"
// over instead of starting enabled. Afterwards only the blob of version 2.0.0 remains.
TEST_F(RuntimeTest, ANewVersionKeepsTheSwitchAndDropsTheOldBlob) {
  auto rt = Open();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->Install(PackageOf("up", "pu", "1.0.0"), "a.zip"));
  ASSERT_TRUE(rt->SetEnabled("up", false));
  auto v2 = rt->Install(PackageOf("up", "pu", "2.0.0"), "b.zip");
  ASSERT_TRUE(v2) << v2.error().Text();
  EXPECT_EQ(v2->manifest.version, "2.0.0");
  EXPECT_EQ(v2->status, "disabled");
  EXPECT_EQ(Blobs(), std::vector<std::string>{v2->sha256 + ".zolvex-plugin"});
}

TEST_F(RuntimeTest, AnUploadReplacesAPackagePluginAndKeepsAFailedPluginOff) {
  // Filled with every package-only field and an old load error, so that a field surviving the
  // switch to an uploaded plug-in shows up below.
  RegistryRecord package = RecordOf("pkg", ManifestDoc("pkg", "pp"), "package");
  package.package_dir = "/srv/plugins/pkg";
  package.package_spec = "pkg@1.0.0";
  package.skill_dirs = {"skills"};
  package.archive_sha256 = std::string(64, 'c');
  package.load_error = "old failure";
  // Its only provider has nothing but an id, which is not enough to load, so the plug-in starts
  // out failed.
  RegistryRecord broken = RecordOf(
      "broken", R"({"apiVersion":"zolvex.plugin/v3","id":"broken","name":"B","version":"1",)"
                R"("contributes":{"providers":[{"id":"x"}]}})");
  Seed({package, broken});
  auto rt = Open();
  ASSERT_TRUE(rt);

  auto replaced = rt->Install(PackageOf("pkg", "pp", "2.0.0"), "p.zip");
  ASSERT_TRUE(replaced) << replaced.error().Text();
  EXPECT_EQ(replaced->source, "uploaded");
  EXPECT_EQ(replaced->package_dir, "");
  EXPECT_EQ(replaced->package_spec, "");
  EXPECT_TRUE(replaced->skill_dirs.empty());
  EXPECT_EQ(replaced->archive_sha256, "");
  EXPECT_EQ(replaced->error, "");

  // Providers that failed to load left the plug-in switched off; its new
  // version comes in off too.
  auto fixed = rt->Install(PackageOf("broken", "pb"), "b.zip");
  ASSERT_TRUE(fixed) << fixed.error().Text();
  EXPECT_EQ(fixed->status, "disabled");
}

// Covers both ways a commit can be refused: replacing a listed plug-in and adding a new one. The
// staged blob is already gone when Install returns, and the old version keeps serving its
// protocol.
TEST_F(RuntimeTest, ARefusedCommitLeavesNoBlobAndNothingChanged) {
  auto rt = Open();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->Install(PackageOf("up", "pu", "1.0.0"), "a.zip"));
  // Taken before the refusals, so the checks compare exact contents and not just counts.
  const std::string stored = StoredRegistry();
  const auto blobs = Blobs();
  store_->refuse_commits = true;
  auto v2 = rt->Install(PackageOf("up", "pu", "2.0.0"), "b.zip");
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().Text(), "database is locked");
  auto fresh = rt->Install(PackageOf("new", "pn"), "n.zip");
  ASSERT_FALSE(fresh);
  store_->refuse_commits = false;
  EXPECT_EQ(Blobs(), blobs);
  EXPECT_EQ(StoredRegistry(), stored);
  auto listed = rt->List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].manifest.version, "1.0.0");
  EXPECT_TRUE(rt->Registry()->Resolve("pu"));
  EXPECT_FALSE(rt->Registry()->Resolve("pn"));
}

TEST_F(RuntimeTest, UninstallRemovesRecordStatesAndBlobInOneCommit) {
  auto rt = Open();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->Install(PackageOf("up", "pu"), "a.zip"));
  ASSERT_TRUE(rt->Install(PackageOf("other", "po"), "o.zip"));
  // Gives "up" a platform row, so the uninstall has something to remove in that table as well.
  ASSERT_TRUE(rt->SetEnabled("up", true));
  // Two users, so that removing only one user's row would be caught by the count of zero below.
  for (const char* user : {"u1", "u2"}) {
    model::UserPluginState s;
    s.id = std::string("id-") + user;
    s.user_id = user;
    s.plugin_id = "up";
    s.enabled = true;
    ASSERT_TRUE(store_->SaveUserPluginState(s));
  }
  ASSERT_EQ(Count("SELECT COUNT(*) FROM user_plugin_states"), 2);
  ASSERT_EQ(Count("SELECT COUNT(*) FROM plugin_platform_states WHERE plugin_id = 'up'"), 1);

  std::vector<std::string> writes;
  {
    // The inner block ends the recording before the COUNT queries that follow.
    repository::StatementRecorder recorder(*db_, "");
    ASSERT_TRUE(rt->Uninstall(" up "));
    for (const std::string& sql : recorder.statements()) {
      // Reads are left out because only the writes have to sit inside the transaction.
      if (!sql.starts_with("SELECT")) writes.push_back(sql);
    }
  }
  // One transaction: begin, the setting, the user rows, the platform row,
  // commit.
  ASSERT_GE(writes.size(), 5u);
  EXPECT_TRUE(writes.front().starts_with("BEGIN")) << writes.front();
  EXPECT_TRUE(writes.back().starts_with("COMMIT")) << writes.back();
  int begins = 0;
  // Adds 1 for each BEGIN. With BEGIN first, COMMIT last and a single BEGIN in all, the writes
  // between them form one transaction.
  for (const std::string& sql : writes) begins += sql.starts_with("BEGIN");
  EXPECT_EQ(begins, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_plugin_states"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_platform_states"), 0);
  EXPECT_EQ(rt->List().size(), 1u);
  EXPECT_FALSE(rt->Registry()->Resolve("pu"));
  // The remaining blob is that of "other"; an uninstall touches just its own package.
  EXPECT_EQ(Blobs().size(), 1u);
  // The closing quote matters: other text in the registry, such as the source "uploaded", also
  // starts with "up".
  EXPECT_EQ(StoredRegistry().find("\"up\""), std::string::npos);

  auto missing = rt->Uninstall("up");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "插件 \"up\" 不存在");
}

// The source is stored as " official " with outer spaces and still counts as shipped. Upload and
// uninstall are refused, while switching off stays possible and is what the uninstall message
// suggests.
TEST_F(RuntimeTest, ShippedPluginsCannotBeReplacedOrUninstalled) {
  Seed({RecordOf("shipped", ManifestDoc("shipped", "ps"), " official ")});
  // The package also lies in the official folder, so the opening still finds the plug-in among the
  // shipped ones.
  WriteText(OfficialDir() / "shipped.zolvex-plugin", PackageOf("shipped", "ps"));
  auto rt = Open();
  ASSERT_TRUE(rt);
  const std::vector<std::string> official_blob = Blobs();
  auto upload = rt->Install(PackageOf("shipped", "ps", "2.0.0"), "s.zip");
  ASSERT_FALSE(upload);
  EXPECT_EQ(upload.error().Text(), "内置插件 \"shipped\" 不能通过上传覆盖");
  EXPECT_EQ(Blobs(), official_blob);
  auto removal = rt->Uninstall("shipped");
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error().Text(), "内置插件 \"shipped\" 不能卸载，可停用该插件");
  EXPECT_TRUE(rt->SetEnabled("shipped", false));
}

// One registry holds a plug-in for every outcome of the build: a protocol clash, a disabled one,
// shipped and uploaded ones with load errors, and one whose providers do not load. None of them
// may stop the opening.
TEST_F(RuntimeTest, MaterialisationMarksClashesDisabledAndFailedPlugins) {
  RegistryRecord shipped_error = RecordOf("s", ManifestDoc("s", "ps"), "official");
  shipped_error.load_error = " failed in the page ";
  RegistryRecord uploaded_error = RecordOf("u", ManifestDoc("u", "pu"));
  uploaded_error.load_error = "failed";
  Seed({RecordOf("a", ManifestDoc("a", "shared")), RecordOf("b", ManifestDoc("b", "shared")),
        RecordOf("c", ManifestDoc("c", "pc", "1.0.0", R"("enabled":false)")), shipped_error,
        uploaded_error,
        RecordOf("bad", R"({"apiVersion":"zolvex.plugin/v3","id":"bad","name":"B",)"
                        R"("version":"1","contributes":{"providers":[{"id":"x"}]}})")});
  // "s" is no longer shipped; a failing reference count keeps it installed.
  auto opened = TryOpen(std::make_shared<FailingSource>());
  ASSERT_TRUE(opened) << opened.error().Text();
  std::unique_ptr<PluginRuntime> rt = std::move(*opened);
  auto views = rt->List();
  ASSERT_EQ(views.size(), 6u);
  const View* a = Find(views, "a");
  const View* b = Find(views, "b");
  ASSERT_TRUE(a && b);
  // Which of the two gets the shared protocol is not fixed by this test; it requires exactly one
  // winner and checks the clash message on the other.
  const View* second = a->status == "enabled" ? b : a;
  EXPECT_EQ((a->status == "enabled") + (b->status == "enabled"), 1);
  EXPECT_EQ(second->status, "invalid");
  EXPECT_EQ(second->error, "protocol adapter \"shared\" is already registered");

  EXPECT_EQ(Find(views, "c")->status, "disabled");
  // A disabled plug-in keeps its protocol registered, so a caller is told that the protocol is
  // unavailable and not that it is unknown.
  auto off = rt->Registry()->Resolve("pc");
  ASSERT_TRUE(off);
  auto refused = off->BuildCreate(Context::Background(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "protocol pc is unavailable");

  EXPECT_EQ(Find(views, "s")->status, "invalid");
  EXPECT_EQ(Find(views, "s")->error, "failed in the page");
  // A load error takes the protocol away from an uploaded plug-in but not from a shipped one,
  // although both are listed as invalid.
  EXPECT_TRUE(rt->Registry()->Resolve("ps"));
  EXPECT_EQ(Find(views, "u")->status, "invalid");
  EXPECT_FALSE(rt->Registry()->Resolve("pu"));

  // Providers that do not load leave the plug-in's own id refusing work
  // with the failure.
  const View* bad = Find(views, "bad");
  EXPECT_EQ(bad->status, "invalid");
  ASSERT_FALSE(bad->error.empty());
  auto stand_in = rt->Registry()->Resolve("bad");
  ASSERT_TRUE(stand_in);
  auto unusable = stand_in->BuildCreate(Context::Background(), {});
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().Text(), "protocol bad is unavailable: " + bad->error);
}

// A manifest above 524288 bytes (512 * 1024) is not marked invalid on its own; it fails the build
// for all records. Build only returns the new state, so the live list stays empty even after the
// build that succeeds.
TEST_F(RuntimeTest, AnOversizedManifestFailsTheWholeBuild) {
  auto rt = Open();
  ASSERT_TRUE(rt);
  auto sized = [](std::string id, size_t size) {
    std::string doc = ManifestDoc(id, "p" + id);
    // Pads with spaces right after the opening brace, which JSON ignores. A document of 300 bytes
    // gets size - 300 spaces and ends at exactly the size asked for.
    doc.insert(1, std::string(size - doc.size(), ' '));
    return RecordOf(id, doc);
  };
  auto exact = rt->Build({sized("fits", kManifestMaxBytes)});
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(exact->plugins->at("fits").status, "enabled");
  auto over =
      rt->Build({RecordOf("a", ManifestDoc("a", "pa")), sized("big", kManifestMaxBytes + 1)});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "plugin big exceeds 524288 bytes");
  EXPECT_TRUE(rt->List().empty());
  EXPECT_FALSE(rt->Registry()->Resolve("pa"));
}

// A file goes only if it is old enough, unreferenced and named like a blob. The 11 minute file is
// removed and the 9 minute one kept; the upper-case digest and notes.txt stay because of their
// names, and the referenced package stays at 60 minutes.
TEST_F(RuntimeTest, StartupSweepRemovesOnlyOldUnreferencedBlobs) {
  fs::create_directories(PackageDir());
  const std::string referenced_pkg = "referenced";
  RegistryRecord rec = RecordOf("r", ManifestDoc("r", "pr"));
  rec.package_sha256 = PluginHash(referenced_pkg);
  rec.package_path = rec.package_sha256 + ".zolvex-plugin";
  Seed({rec});
  const TimePoint now = clock_.Now();
  const std::string old_name = std::string(64, '1') + ".zolvex-plugin";
  const std::string young_name = std::string(64, '2') + ".zolvex-plugin";
  const std::string upper_name = std::string(64, 'A') + ".zolvex-plugin";
  const std::string other_name = "notes.txt";
  for (const auto& [name, age] : std::vector<std::pair<std::string, int>>{{old_name, 11},
                                                                          {young_name, 9},
                                                                          {upper_name, 11},
                                                                          {other_name, 60},
                                                                          {rec.package_path, 60}}) {
    ASSERT_TRUE(
        WriteFileAtomic(PackageDir() / name, name == rec.package_path ? referenced_pkg : "x"));
    // The age is set against the fixture's clock, not the system's, because writing the file gave
    // it the real current time.
    SetFileTime(PackageDir() / name, now - std::chrono::minutes(age));
  }
  auto rt = Open();
  ASSERT_TRUE(rt);
  auto blobs = Blobs();
  std::vector<std::string> want = {young_name, rec.package_path, upper_name, other_name};
  // Sorted to match the order in which the fixture is expected to list the blobs.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(blobs, want);
}

TEST_F(RuntimeTest, PackageDownloadsAreCheckedAgainstTheirDigest) {
  auto rt = Open();
  ASSERT_TRUE(rt);
  const std::string pkg = PackageOf("up", "pu");
  ASSERT_TRUE(rt->Install(pkg, "Up.zip"));
  auto got = rt->Package(" up ");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->data, pkg);
  EXPECT_EQ(got->file_name, "Up.zip");

  // Overwrites the blob in place with one more byte. The name and the record still hold the old
  // digest, so only hashing the content again can reveal the change.
  ASSERT_TRUE(WriteFileAtomic(PackageDir() / (PluginHash(pkg) + ".zolvex-plugin"), pkg + "!"));
  auto altered = rt->Package("up");
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().Text(), "插件 \"up\" 包内容与登记哈希不一致");
  auto missing = rt->Package("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "插件 \"nope\" 不存在");

  // This record has a manifest but no package digest or path, so the plug-in exists and is listed
  // yet has nothing to download.
  Seed({RecordOf("plain", ManifestDoc("plain", "pp"))});
  auto reopened = Open();
  ASSERT_TRUE(reopened);
  auto none = reopened->Package("plain");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "插件 \"plain\" 没有可下载的包文件");
}

TEST_F(RuntimeTest, SwitchingOffClearsTheLoadErrorAndWritesThePlatformState) {
  auto rt = Open();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->Install(PackageOf("up", "pu"), "a.zip"));
  // Message and stage are trimmed and the stage is lower-cased before they are stored: " IMPORT "
  // becomes "import".
  auto failed = rt->SetLoadError("up", " boom ", " IMPORT ");
  ASSERT_TRUE(failed) << failed.error().Text();
  EXPECT_EQ(failed->status, "invalid");
  EXPECT_EQ(failed->error, "boom");
  EXPECT_NE(StoredRegistry().find(R"("loadError":"boom","loadErrorStage":"import")"),
            std::string::npos);

  auto off = rt->SetEnabled(" up ", false);
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_EQ(off->status, "disabled");
  EXPECT_EQ(off->error, "");
  EXPECT_EQ(StoredRegistry().find("loadError"), std::string::npos);
  auto platform = store_->PluginPlatformState("up");
  // Two checks in one: the query succeeded, and it found a row.
  ASSERT_TRUE(platform && *platform);
  EXPECT_FALSE((*platform)->available);
  auto missing = rt->SetEnabled("nope", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "插件 \"nope\" 不存在");

  // A change needs the committed registry; without it nothing is written.
  Exec("DELETE FROM system_settings WHERE key = 'plugin_registry'");
  auto lost = rt->SetEnabled("up", true);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Text(), "插件 registry 未初始化");
  // The live list still shows the state before the refused change, so nothing was published ahead
  // of the failed write.
  EXPECT_EQ(rt->List()[0].status, "disabled");
}

TEST_F(RuntimeTest, LoadErrorsApplyOnlyToTheirRevision) {
  auto rt = Open();
  ASSERT_TRUE(rt);
  auto installed = rt->Install(PackageOf("up", "pu"), "a.zip");
  ASSERT_TRUE(installed);
  std::string upper = installed->sha256;
  // The digest is upper-cased here and given outer spaces below, to show that a revision is
  // compared without regard to either. The cast matters because toupper is undefined for negative
  // char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // A report about a revision that is not installed succeeds without effect: the current view
  // comes back and nothing is stored. A late report about an old version thus cannot mark the new
  // one as failed.
  auto other = rt->SetLoadErrorAtRevision("up", "boom", "activate", std::string(64, 'b'));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, "enabled");
  EXPECT_EQ(StoredRegistry().find("loadError"), std::string::npos);

  // "later" is not a known stage. The error is stored all the same, without a stage.
  auto applied = rt->SetLoadErrorAtRevision("up", "boom", "later", " " + upper + " ");
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ(applied->status, "invalid");
  EXPECT_NE(StoredRegistry().find(R"("loadError":"boom")"), std::string::npos);
  EXPECT_EQ(StoredRegistry().find("loadErrorStage"), std::string::npos);

  // An empty message clears the error, and an empty revision applies to whatever version is
  // installed.
  auto cleared = rt->SetLoadErrorAtRevision("up", "", "import", "");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->status, "enabled");
  EXPECT_EQ(StoredRegistry().find("loadError"), std::string::npos);

  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {" Import ", "import"}, {"ACTIVATE", "activate"}, {"load", ""}, {"", ""}}) {
    EXPECT_EQ(NormalizeLoadErrorStage(in), want) << in;
  }
}

// Readers of the live state run beside publishes (on and off switches) and
// beside two threads uploading the same package; every reader sees a whole
// published pair and every change either lands or fails cleanly.
TEST_F(RuntimeTest, ReadersRunBesidePublishesAndConcurrentUploads) {
  auto rt = Open();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->Install(PackageOf("toggle", "pt"), "t.zip"));
  const std::string pkg = PackageOf("same", "psame");
  std::atomic<bool> stop{false};
  // Threads only count their failures; the check is made once on the main thread after they have
  // been joined.
  std::atomic<int> failures{0};
  {
    // Declared outside the writers so that the readers keep running until the last write is done.
    std::vector<std::jthread> threads;
    for (int r = 0; r < 3; ++r) {
      threads.emplace_back([&] {
        while (!stop) {
          auto views = rt->List();
          auto registry = rt->Registry();
          if (!registry || views.empty()) ++failures;
          const View* t = Find(views, "toggle");
          if (!t || (t->status != "enabled" && t->status != "disabled")) ++failures;
          if (!registry->Resolve("pt")) ++failures;
        }
      });
    }
    std::vector<std::jthread> writers;
    writers.emplace_back([&] {
      // Runs on, off, on and so on, and ends off at i = 19. Readers may therefore see either
      // state, but no third one.
      for (int i = 0; i < 20; ++i) {
        if (!rt->SetEnabled("toggle", i % 2 == 0)) ++failures;
      }
    });
    for (int w = 0; w < 2; ++w) {
      writers.emplace_back([&] {
        // Ten installs of identical bytes from two threads must all succeed and share one blob.
        for (int i = 0; i < 5; ++i) {
          if (!rt->Install(pkg, "same.zip")) ++failures;
        }
      });
    }
    writers.clear();  // joins the writers
    // Has to be set inside this block: the readers are joined at its closing brace and would
    // otherwise loop forever.
    stop = true;
  }
  EXPECT_EQ(failures.load(), 0);
  // One blob for "toggle" and one for "same".
  EXPECT_EQ(Blobs().size(), 2u);
  auto views = rt->List();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(Find(views, "same")->status, "enabled");
}

}  // namespace
}  // namespace zolvex::plugins
