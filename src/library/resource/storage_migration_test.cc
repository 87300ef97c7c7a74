/*
 * Drives MigrateLegacyStorage against a test database and a scratch directory, then checks the
 * rows, the backups folder and the marker file it leaves. Rows go in with a fixed timestamp, the
 * migration runs with three injected functions, and a text snapshot taken before and after shows
 * whether anything was written. The fixture's media recorder and codec back the functions a test
 * builds, so recorded users add up over several runs in one test. The fixture's clock stands still
 * unless a test advances it, which is what makes the backup name and the marker's time
 * predictable.
 */
#include "library/resource/storage_migration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/time_text.h"
#include "base/localcrypto/task_codec.h"
#include "store/model/resource_records.h"
#include "store/model/task_records.h"
#include "store/repository/core/test_store.h"

namespace zolvex::resource {
namespace {

namespace json = boost::json;
using repository::Repository;

// The recorder looks at the leading "data:" alone; the image itself is not decoded here.
constexpr std::string_view kInlineImage = "data:image/png;base64,iVBORw0KGgo=";

// Replaces every "data:" string member at the top of the object with a
// stored reference, as the workspace's media ingestion would, and notes who
// it was called for.
struct RecordingMedia {
  // One entry per call, in call order, added even when nothing is replaced. A needless call for a
  // row without inline media therefore shows up in the list.
  std::vector<std::string> users;
  Result<json::object> operator()(std::string_view user, json::object object) {
    users.emplace_back(user);
    for (auto& [key, value] : object) {
      if (value.is_string() && value.as_string().starts_with("data:")) {
        // The reference is built from the member's key, so "image" becomes
        // "/api/resources/stored-image" and a test can tell which member was replaced.
        value = "/api/resources/stored-" + std::string(key);
      }
    }
    return object;
  }
};

mode_t ModeOf(const std::filesystem::path& p) {
  // Zeroed first, so a failed stat records the failure and yields mode 0 instead of an
  // indeterminate value.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Drops the file-type bits: a regular file's 0100600 becomes 0600, comparable with the plain
  // permission literals in the tests.
  return st.st_mode & 07777;
}

std::vector<std::filesystem::path> FilesIn(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  // With the error code passed in, a missing folder gives an empty list instead of an exception.
  // The order of entries is unspecified, so callers compare a single entry or a count.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

class StorageMigrationTest : public repository::StoreTest {
 protected:
  // The user is derived from the task id, so a recorded media user names its row: "t-media" gives
  // "u-t-media". The ASSERT leaves this helper only; the calling test runs on with a recorded
  // failure.
  void AddTask(std::string id, std::string status, std::string input, std::string result = "") {
    model::Task t;
    t.id = std::move(id);
    t.user_id = "u-" + t.id;
    t.status = std::move(status);
    t.input_json = std::move(input);
    t.result_json = std::move(result);
    // A row still showing kStored in updated_at was not rewritten; the tests read this as the sign
    // of an untouched row.
    t.created_at = t.updated_at = kStored;
    ASSERT_TRUE(sqldb::Insert(*db_, t));
  }
  void AddAsset(std::string id, std::string payload) {
    model::Asset a;
    a.id = std::move(id);
    a.user_id = "u-" + a.id;
    a.kind = "image";
    a.status = "draft";
    a.payload_json = std::move(payload);
    a.created_at = a.updated_at = kStored;
    ASSERT_TRUE(sqldb::Insert(*db_, a));
  }
  // The row id and project_id differ ("p-bad" and "proj-p-bad"), so the error texts checked below
  // show that the migration names the row by its id.
  void AddProject(std::string id, std::string payload) {
    model::ZadavuProject p;
    p.id = std::move(id);
    p.user_id = "u-" + p.id;
    p.project_id = "proj-" + p.id;
    p.title = "canvas";
    p.payload_json = std::move(payload);
    p.created_at = p.updated_at = kStored;
    ASSERT_TRUE(sqldb::Insert(*db_, p));
  }
  void AddLog(std::string id, size_t payload_size) {
    model::TaskLog l;
    l.id = std::move(id);
    l.user_id = "u1";
    l.task_id = "t-log";
    l.level = "info";
    l.message = "m";
    // One-byte characters, so SQL length() returns exactly payload_size.
    l.payload = std::string(payload_size, 'x');
    l.created_at = kStored;
    ASSERT_TRUE(sqldb::Insert(*db_, l));
  }
  std::string Text(std::string_view sql) { return TextOn(*db_, sql); }
  static std::string TextOn(sqldb::Conn& conn, std::string_view sql) {
    auto v = conn.QueryValue(sql);
    EXPECT_TRUE(v) << v.error().Text();
    return v && *v ? (*v)->AsText() : "<none>";
  }
  // Every stored column the migration may write, in one text.
  std::string Snapshot() { return SnapshotOf(*db_); }
  // The inner ORDER BY is there to make equal tables give equal text. Asset titles are included
  // because the failure test writes to them from inside the media function; log payloads appear by
  // length, enough to notice one being emptied.
  static std::string SnapshotOf(sqldb::Conn& conn) {
    std::string out;
    for (std::string_view sql :
         {"SELECT group_concat(id || '|' || input_json || '|' || result_json || '|' || updated_at, "
          "char(10)) FROM (SELECT * FROM tasks ORDER BY id)",
          "SELECT group_concat(id || '|' || title || '|' || payload_json || '|' || updated_at, "
          "char(10)) FROM (SELECT * FROM assets ORDER BY id)",
          "SELECT group_concat(id || '|' || payload_json || '|' || updated_at, char(10)) FROM "
          "(SELECT * FROM zadavu_projects ORDER BY id)",
          "SELECT group_concat(id || '|' || length(payload), char(10)) FROM (SELECT * FROM "
          "task_logs ORDER BY id)"}) {
      out += TextOn(conn, sql) + "\n--\n";
    }
    return out;
  }
  // The lambdas capture the fixture, so the returned functions must not outlive it. Media and
  // sealing go through media_ and codec_, which the test reads afterwards to see the calls made
  // and to open sealed inputs.
  StorageMigrationFunctions Functions() {
    StorageMigrationFunctions f;
    f.media = [this](const Repository&, std::string_view user, json::object o) {
      return media_(user, std::move(o));
    };
    f.protect = [this](json::value& v) { return codec_.Protect(v); };
    // Stands in for the public form: {"prompt_history":["a"],"image":"x"} becomes {"image":"x"}.
    // Text that does not parse as an object comes back unchanged.
    f.public_input = [](std::string_view input) -> std::string {
      auto o = ParseJsonObject(input);
      if (!o) return std::string(input);
      o->erase("prompt_history");
      return WriteCanonicalJson(*o);
    };
    return f;
  }
  std::filesystem::path Marker() const { return dir_.path() / kStorageMigrationMarker; }

  // Differs from the time the migration stamps on rows it rewrites, which is why comparing
  // updated_at with it works.
  const TimePoint kStored = FromUnixSeconds(1'700'000'000);
  RecordingMedia media_;
  // dir_ belongs to the base class and so is already constructed when this initialiser reads its
  // path.
  localcrypto::TaskCodec codec_{dir_.path().string()};
};

TEST_F(StorageMigrationTest, MigratesEveryOldFormOnceBehindAVerifiedBackup) {
  // Already in the writer's form, nothing to seal, not succeeded: untouched.
  AddTask("t-plain", "running", R"({"a":1,"b":"x"})");
  // Only its layout differs from the writer's form.
  AddTask("t-layout", "queued", R"({ "b": 1, "a": 2 })");
  AddTask("t-secret", "failed", R"({"apiKey":"sk-live-123","model":"m"})");
  // Inline media in both the input and the result: the media function is called twice for this
  // user, yet the task counts once.
  AddTask("t-media", "running", R"({"image":")" + std::string(kInlineImage) + R"("})",
          R"({"video":")" + std::string(kInlineImage) + R"("})");
  // Media, layout and public form all change it: still one count.
  AddTask("t-done", "succeeded",
          R"({"prompt_history":["a"], "image":")" + std::string(kInlineImage) + R"("})");
  AddAsset("a-media", R"({"src":")" + std::string(kInlineImage) + R"("})");
  AddAsset("a-plain", R"({"src":"/api/resources/r1"})");
  AddProject("p-media", R"({"cover":")" + std::string(kInlineImage) + R"("})");
  AddProject("p-plain", R"({"nodes":[]})");
  // The two sizes sit on either side of the limit: a payload of 4001 is emptied and one of 4000 is
  // kept.
  AddLog("l-4001", 4001);
  AddLog("l-4000", 4000);
  // Taken before the run, for comparison with the backup's own contents.
  const std::string before = Snapshot();

  StorageMigrationSummary summary;
  Status st = MigrateLegacyStorage(repo_, dir_.path(), Functions(), summary);
  ASSERT_TRUE(st) << st.error().Text();

  // The four are t-layout, t-secret, t-media and t-done; t-plain is already in its final form and
  // must not count.
  EXPECT_EQ(summary.tasks, 4);
  EXPECT_EQ(summary.assets, 1);
  EXPECT_EQ(summary.projects, 1);
  // Rows whose text holds no "data:" are absent, so the media function is not called for them. The
  // order is tasks, then assets, then projects, and within tasks it follows insertion: sorted by
  // id, t-done would come before t-media.
  EXPECT_EQ(
      std::vector<std::string>(media_.users),
      (std::vector<std::string>{"u-t-media", "u-t-media", "u-t-done", "u-a-media", "u-p-media"}));

  EXPECT_EQ(Text("SELECT input_json FROM tasks WHERE id='t-plain'"), R"({"a":1,"b":"x"})");
  EXPECT_EQ(Text("SELECT updated_at FROM tasks WHERE id='t-plain'"), FormatDbTime(kStored));
  EXPECT_NE(Text("SELECT updated_at FROM tasks WHERE id='t-layout'"), FormatDbTime(kStored));
  // The writer's form has sorted keys and no spaces.
  EXPECT_EQ(Text("SELECT input_json FROM tasks WHERE id='t-layout'"), R"({"a":2,"b":1})");
  // Two checks are needed: the key must be gone from the stored text, and the same codec must give
  // back the exact input, which shows the value was sealed and not merely dropped.
  const std::string sealed = Text("SELECT input_json FROM tasks WHERE id='t-secret'");
  EXPECT_EQ(sealed.find("sk-live-123"), std::string::npos) << sealed;
  auto unsealed = codec_.DecryptInputJSON(sealed);
  ASSERT_TRUE(unsealed) << unsealed.error().Text();
  EXPECT_EQ(*unsealed, R"({"apiKey":"sk-live-123","model":"m"})");
  EXPECT_EQ(Text("SELECT input_json FROM tasks WHERE id='t-media'"),
            R"({"image":"/api/resources/stored-image"})");
  EXPECT_EQ(Text("SELECT result_json FROM tasks WHERE id='t-media'"),
            R"({"video":"/api/resources/stored-video"})");
  // prompt_history goes because the task succeeded; the public form is applied on top of the media
  // replacement.
  EXPECT_EQ(Text("SELECT input_json FROM tasks WHERE id='t-done'"),
            R"({"image":"/api/resources/stored-image"})");
  EXPECT_EQ(Text("SELECT payload_json FROM assets WHERE id='a-media'"),
            R"({"src":"/api/resources/stored-src"})");
  EXPECT_EQ(Text("SELECT payload_json FROM assets WHERE id='a-plain'"),
            R"({"src":"/api/resources/r1"})");
  EXPECT_EQ(Text("SELECT payload_json FROM zadavu_projects WHERE id='p-media'"),
            R"({"cover":"/api/resources/stored-cover"})");
  EXPECT_EQ(Text("SELECT payload_json FROM zadavu_projects WHERE id='p-plain'"), R"({"nodes":[]})");
  EXPECT_EQ(Text("SELECT length(payload) FROM task_logs WHERE id='l-4001'"), "0");
  EXPECT_EQ(Text("SELECT length(payload) FROM task_logs WHERE id='l-4000'"), "4000");

  // The backup: named by the local time, owner-only, holding the old rows.
  const std::filesystem::path backups = dir_.path() / "backups";
  EXPECT_EQ(ModeOf(backups), 0750u);
  // Comparing the whole listing also proves that no temporary file is left beside the backup.
  ASSERT_EQ(FilesIn(backups), std::vector<std::filesystem::path>{summary.backup});
  const std::string name = std::filesystem::path(summary.backup).filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(vexilane-before-storage-v2-\d{8}-\d{6}\.db)")))
      << name;
  // Works because the clock has not moved since the run; the name carries the time to the second.
  EXPECT_EQ(name, StorageBackupFileName(clock_.Now()));
  EXPECT_EQ(ModeOf(summary.backup), 0600u);
  {
    auto copy = sqldb::Db::Open(summary.backup);
    ASSERT_TRUE(copy) << copy.error().Text();
    // Equality with the earlier snapshot shows the copy was made before the first row changed.
    EXPECT_EQ(SnapshotOf(**copy), before);
  }

  // The marker, written last.
  EXPECT_EQ(ModeOf(Marker()), 0640u);
  auto marker = ReadFile(Marker());
  ASSERT_TRUE(marker);
  auto at = ParseRfc3339(*marker);
  ASSERT_TRUE(at) << *marker;
  // The marker's content is the time of the run, not just an empty flag file.
  EXPECT_EQ(*at, clock_.Now());
}

// The new rows would need converting if they were read: t2 has inline media and loose layout, and
// l1 is longer than 4000. An unchanged snapshot therefore means the marker alone stopped the run.
TEST_F(StorageMigrationTest, ASecondRunFindsTheMarkerAndReadsNoRow) {
  AddTask("t1", "running", R"({"image":")" + std::string(kInlineImage) + R"("})");
  StorageMigrationSummary first;
  ASSERT_TRUE(MigrateLegacyStorage(repo_, dir_.path(), Functions(), first));
  ASSERT_EQ(first.tasks, 1);

  // Old forms written after the marker are left alone, and no function is
  // called: the run stops before its backup.
  AddTask("t2", "succeeded", R"({ "image": ")" + std::string(kInlineImage) + R"(" })");
  AddLog("l1", 5000);
  const std::string before = Snapshot();
  // Moves the clock so that a second backup would get a name of its own and raise the file count
  // to 2, instead of colliding with the first.
  clock_.Advance(std::chrono::seconds(5));
  StorageMigrationFunctions refusing;
  bool called = false;
  refusing.media = [&](const Repository&, std::string_view, json::object o) {
    called = true;
    return Result<json::object>(std::move(o));
  };
  refusing.protect = [&](json::value&) -> Status {
    called = true;
    return Ok();
  };
  refusing.public_input = [&](std::string_view in) {
    called = true;
    return std::string(in);
  };
  // Filled with leftovers on purpose: the zero counts and empty path below prove that the run
  // resets the summary even when it stops early.
  StorageMigrationSummary second{.tasks = 9, .backup = "stale"};
  ASSERT_TRUE(MigrateLegacyStorage(repo_, dir_.path(), refusing, second));
  EXPECT_FALSE(called);
  EXPECT_EQ(second.tasks + second.assets + second.projects, 0);
  EXPECT_EQ(second.backup, "");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(FilesIn(dir_.path() / "backups").size(), 1u);
}

// Any failure after the backup leaves every row as it was (the media
// function's own writes through the migration's repository included), keeps
// the backup and writes no marker; a later run starts over.
TEST_F(StorageMigrationTest, AFailureLeavesTheWorkspaceAsItWas) {
  // A null function means that step is skipped, so a case supplies a bad row, a broken function,
  // or both. The expected prefix names the failing row and step.
  struct Case {
    std::string name;
    std::function<void()> add_bad_row;
    std::function<void(StorageMigrationFunctions&)> break_functions;
    std::string want_prefix;
  };
  const std::string image = std::string(kInlineImage);
  // The bad inputs fail at different steps. The array parses as JSON but is not an object, and its
  // "data:" sends it to the media step; "{broken" has no "data:", so it gets past that step and
  // fails at sealing instead.
  const std::vector<Case> cases = {
      {"task input not an object", [this] { AddTask("t-bad", "running", R"(["x","data:y"])"); },
       nullptr, "解析任务 t-bad 的旧输入失败："},
      {"task result not JSON", [this] { AddTask("t-bad", "running", "{}", "data:raw"); }, nullptr,
       "解析任务 t-bad 的旧结果失败："},
      {"task input broken", [this] { AddTask("t-bad", "queued", "{broken"); }, nullptr,
       "解析任务 t-bad 的输入以执行密钥保护失败："},
      {"sealing fails", nullptr,
       [](StorageMigrationFunctions& f) {
         f.protect = [](json::value&) -> Status { return Fail(Error::New("key unreadable")); };
       },
       "保护任务 t-good 的输入密钥失败：key unreadable"},
      {"asset media fails", nullptr,
       [](StorageMigrationFunctions& f) {
         // Copied before f.media is replaced; reading f.media inside the new lambda would make it
         // call itself.
         auto inner = f.media;
         f.media = [inner](const Repository& repo, std::string_view user,
                           json::object o) -> Result<json::object> {
           // Fails on the asset, after t-good's media call has already gone through, so there are
           // earlier writes to undo.
           if (user == "u-a-media") return Fail(Error::New("disk full"));
           return inner(repo, user, std::move(o));
         };
       },
       "迁移素材 a-media 的旧媒体失败：disk full"},
      {"project payload broken", [this] { AddProject("p-bad", "data: not json"); }, nullptr,
       "解析画布项目 p-bad 的旧载荷失败："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database and directory. Without this clearing, the marker left by the
    // previous case's mended run would stop the next run at once.
    for (std::string_view table : {"tasks", "assets", "zadavu_projects", "task_logs"}) {
      Exec("DELETE FROM " + std::string(table));
    }
    std::filesystem::remove_all(dir_.path() / "backups");
    std::filesystem::remove(Marker());
    // Gives each of the three functions something to do: an inline image, a key to seal and a
    // prompt history to drop.
    AddTask("t-good", "succeeded",
            R"({"prompt_history":[1],"apiKey":"k","image":")" + image + R"("})");
    AddAsset("a-media", R"({"src":")" + image + R"("})");
    AddProject("p-media", R"({"cover":")" + image + R"("})");
    AddLog("l-long", 4500);
    if (c.add_bad_row) c.add_bad_row();
    // Taken after the bad row is added, so that row too must come through unchanged.
    const std::string before = Snapshot();

    StorageMigrationFunctions f = Functions();
    // Each media call also writes through the repository it is handed.
    auto store = f.media;
    f.media = [store](const Repository& repo, std::string_view user, json::object o) {
      // The title is part of the snapshot, so if this write outlived the failed run the comparison
      // would show 'touched'.
      auto touched = repo.conn().Exec("UPDATE assets SET title = 'touched'");
      if (!touched) return Result<json::object>(Fail(touched.error()));
      return store(repo, user, std::move(o));
    };
    // Applied after the writing wrapper, so a case that keeps the old media function wraps that
    // one and its writes still happen.
    if (c.break_functions) c.break_functions(f);
    StorageMigrationSummary summary;
    Status st = MigrateLegacyStorage(repo_, dir_.path(), f, summary);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with(c.want_prefix)) << st.error().Text();
    EXPECT_EQ(Snapshot(), before);
    EXPECT_FALSE(PathExists(Marker()));
    // The summary names the backup even on failure, so the caller can find it.
    EXPECT_TRUE(PathExists(summary.backup)) << summary.backup;
    // The counts stay zero even in the project case, where tasks and assets are handled before the
    // failure.
    EXPECT_EQ(summary.tasks + summary.assets + summary.projects, 0);

    // Mended, the next run migrates with a backup of its own.
    ASSERT_TRUE(db_->Exec("DELETE FROM tasks WHERE id = 't-bad'"));
    ASSERT_TRUE(db_->Exec("DELETE FROM zadavu_projects WHERE id = 'p-bad'"));
    // Backup names are exact to the second. Without this step the rerun would find its name taken
    // by the failed run's backup and be refused, as NoBackupNoChange shows.
    clock_.Advance(std::chrono::seconds(1));
    StorageMigrationSummary again;
    Status ok = MigrateLegacyStorage(repo_, dir_.path(), Functions(), again);
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(again.tasks, 1);
    EXPECT_EQ(again.assets, 1);
    EXPECT_EQ(again.projects, 1);
    EXPECT_NE(again.backup, summary.backup);
    EXPECT_EQ(FilesIn(dir_.path() / "backups").size(), 2u);
    EXPECT_TRUE(PathExists(Marker()));
  }
}

// A backup that cannot be made stops the run before any change.
TEST_F(StorageMigrationTest, NoBackupNoChange) {
  AddTask("t1", "running", R"({"image":")" + std::string(kInlineImage) + R"("})");
  const std::string before = Snapshot();
  // A file already holds the backup's name: it is never overwritten.
  ASSERT_TRUE(MakeDirs(dir_.path() / "backups", 0750));
  // The clock is not advanced, so this is the very name the migration will choose.
  const std::filesystem::path taken = dir_.path() / "backups" / StorageBackupFileName(clock_.Now());
  ASSERT_TRUE(WriteFileAtomic(taken, "someone else's"));

  StorageMigrationSummary summary;
  Status st = MigrateLegacyStorage(repo_, dir_.path(), Functions(), summary);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("备份数据库失败：")) << st.error().Text();
  EXPECT_EQ(summary.backup, "");
  // No function has run, so the backup step comes before the first call to any of them.
  EXPECT_TRUE(media_.users.empty());
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(*ReadFile(taken), "someone else's");
  EXPECT_FALSE(PathExists(Marker()));

  // A missing function is refused before the backup.
  std::filesystem::remove(taken);
  // Leaves out one function per pass; any single gap is enough for the refusal.
  for (int drop = 0; drop < 3; ++drop) {
    SCOPED_TRACE(drop);
    StorageMigrationFunctions f = Functions();
    if (drop == 0) f.media = nullptr;
    if (drop == 1) f.protect = nullptr;
    if (drop == 2) f.public_input = nullptr;
    Status refused = MigrateLegacyStorage(repo_, dir_.path(), f, summary);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(kErrStorageMigrationFunctions));
    // Empty because the occupying file was removed above and a refused run makes no backup.
    EXPECT_TRUE(FilesIn(dir_.path() / "backups").empty());
  }
  EXPECT_EQ(Snapshot(), before);

  // "backups" taken by a plain file: the folder cannot be made.
  std::filesystem::remove_all(dir_.path() / "backups");
  // A plain file under the folder's name makes creating the folder fail, a step earlier than the
  // taken backup name above.
  ASSERT_TRUE(WriteFileAtomic(dir_.path() / "backups", "x"));
  ASSERT_FALSE(MigrateLegacyStorage(repo_, dir_.path(), Functions(), summary));
  EXPECT_EQ(summary.backup, "");
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
}  // namespace zolvex::resource
