/*
 * Exercises the storage records at three levels: small pure helpers, rows in a real database file,
 * and JSON text. Fixture tests start from a fresh database with foreign keys on and the tables
 * that AppendResourceTables lists, then provoke constraint errors and inspect what the record
 * layer reports. The top-up test builds its own older tables by hand, and the helper and JSON
 * tests need no database. Tests with many inputs loop over a local table of cases and label each
 * failure with its case.
 */
#include "store/model/resource_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <map>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/testing/temp_dir.h"
#include "store/sqldb/errors.h"
#include "store/sqldb/query.h"
#include "store/sqldb/schema.h"

namespace zolvex::model {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The category is trimmed and matched without regard to case, and the kind matters only when that
// match fails. For example "WARDROBE" with kind "image" gives "prop", though "image" alone gives
// "material". "other" is itself a known category, so it stays "other" even with kind "image",
// while "unknown" falls through to the kind.
TEST(NormalizeAssetCategoryTest, KnownCategoryWinsElseKindDecides) {
  struct Case {
    const char* category;
    const char* kind;
    const char* want;
  };
  const Case cases[] = {
      {"  Weapon \t", "", "prop"},
      {"WARDROBE", "image", "prop"},
      {"accessory", "entity", "prop"},
      {"prop", "", "prop"},
      {"style", "entity", "material"},
      {" Material", "file", "material"},
      {"Character", "image", "character"},
      {"environment", "", "environment"},
      {"other", "image", "other"},
      {"", " Entity ", "character"},
      {"", "image", "material"},
      {"unknown", "VIDEO", "material"},
      {"", "audio", "material"},
      {"", "model", "material"},
      {"unknown", "file", "other"},
      {"", "", "other"},
      {"道具", "", "other"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeAssetCategory(c.category, c.kind), c.want)
        << "category '" << c.category << "' kind '" << c.kind << "'";
  }
}

// A reservation is unattributed when its size is zero or less, or when its day is exactly
// "unattributed". An empty day does not count: with size 10 the answer is false. The padded word
// also gives false, so the day is compared without trimming.
TEST(UserUploadReservationTest, UnattributedWhenNoDayOrNothingReserved) {
  struct Case {
    const char* day;
    int64_t size;
    bool want;
  };
  const Case cases[] = {
      {"2026-03-01", 0, true},  {"2026-03-01", -5, true},        {"unattributed", 1024, true},
      {"2026-03-01", 1, false}, {" unattributed ", 1024, false},  // only the exact word
      {"", 10, false},
  };
  for (const Case& c : cases) {
    UserUploadReservation r;
    r.day = c.day;
    r.size = c.size;
    EXPECT_EQ(r.Unattributed(), c.want) << "'" << c.day << "' " << c.size;
  }
}

// TableName() and the table definition have to agree. Other tests here spell these names out in
// raw SQL, so a rename breaks those statements as well.
TEST(ResourceRecordsTableNameTest, CanvasFolderAndDrawingNameTheirTables) {
  EXPECT_EQ(ZadavuLibraryFolder::TableName(), "zadavu_library_folders");
  EXPECT_EQ(ZadavuLibraryFolder::Table().name(), ZadavuLibraryFolder::TableName());
  EXPECT_EQ(ZadavuDrawing::TableName(), "zadavu_drawings");
  EXPECT_EQ(ZadavuDrawing::Table().name(), ZadavuDrawing::TableName());
}

// Members are destroyed in reverse order, so db_ is gone before dir_, the directory its file lives
// in. Keep dir_ declared first. A fatal failure in SetUp makes the framework skip the test body,
// so tests may use db_ without a null check.
class ResourceRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sqldb::Db::Open((dir_ / "resources.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    // SQLite enforces foreign keys per connection and only while this setting is on. With
    // enforcement off, deleting a held resource and inserting a dangling link would both succeed.
    ASSERT_TRUE(db_->Exec("PRAGMA foreign_keys = ON"));
    std::vector<const sqldb::TableDef*> tables;
    AppendResourceTables(tables);
    for (const sqldb::TableDef* t : tables) {
      ASSERT_TRUE(sqldb::CreateTable(*db_, *t)) << t->name();
    }
  }

  // Builds a ready local image owned by "u1", with upload_key left unset. Tests depend on both:
  // the shared owner lets one SQL condition match several rows, and the unset key lets many such
  // rows coexist.
  static Resource MakeResource(std::string id) {
    Resource r;
    r.id = std::move(id);
    r.user_id = "u1";
    r.kind = kResourceKindImage;
    r.status = kResourceStatusReady;
    r.provider = kStorageProviderLocal;
    // Uses r.id because the parameter has been moved from by now. "r1" gives "u1/r1.png".
    r.object_key = "u1/" + r.id + ".png";
    return r;
  }

  testing::TempDir dir_;
  std::unique_ptr<sqldb::Db> db_;
};

TEST_F(ResourceRecordsTest, ResourceHeldBySnapshotCannotBeDeleted) {
  ASSERT_TRUE(sqldb::Insert(*db_, MakeResource("r1")));
  ASSERT_TRUE(sqldb::Insert(*db_, MakeResource("r2")));
  ZadavuSnapshot snap;
  snap.id = "s1";
  snap.zadavu_id = "z1";
  snap.user_id = "u1";
  snap.revision = 3;
  snap.payload_json = R"({"nodes":[]})";
  ASSERT_TRUE(sqldb::Insert(*db_, snap));
  // Links snapshot "s1" to resource "r1". This row is what blocks the deletes below; "r2" stays
  // unreferenced for contrast.
  ZadavuSnapshotResource held{"s1", "r1", std::nullopt};
  ASSERT_TRUE(sqldb::Insert(*db_, held));

  // Through the record layer and as plain SQL: the database itself refuses.
  auto by_record = sqldb::Delete(*db_, MakeResource("r1"));
  ASSERT_FALSE(by_record);
  EXPECT_TRUE(sqldb::IsForeignKeyViolation(by_record.error())) << by_record.error().Text();
  // The condition matches both the held "r1" and the free "r2", so the checks that follow can tell
  // a statement undone as a whole from one that stopped halfway.
  auto by_sql = db_->Exec("DELETE FROM resources WHERE user_id = ?", {"u1"});
  ASSERT_FALSE(by_sql);
  EXPECT_TRUE(sqldb::IsForeignKeyViolation(by_sql.error())) << by_sql.error().Text();
  // The failed statement removed nothing, not even the unreferenced row.
  EXPECT_TRUE(sqldb::Get<Resource>(*db_, {"r1"}));
  EXPECT_TRUE(sqldb::Get<Resource>(*db_, {"r2"}));

  // A snapshot cannot point at a resource that does not exist.
  Status dangling = sqldb::Insert(*db_, ZadavuSnapshotResource{"s1", "missing", std::nullopt});
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(sqldb::IsForeignKeyViolation(dangling.error()));

  // Once the snapshot lets go, the resource can go.
  ASSERT_EQ(*sqldb::Delete(*db_, held), 1);
  // The dereferenced result is the number of rows removed, so 1 proves that a row really went, not
  // merely that the statement ran.
  EXPECT_EQ(*sqldb::Delete(*db_, MakeResource("r1")), 1);
  // A missing row comes back as the error kErrNoRows, not as a successful empty record.
  auto gone = sqldb::Get<Resource>(*db_, {"r1"});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(sqldb::kErrNoRows));
}

// A unique index in SQLite treats NULLs as distinct from one another. An unset upload_key must
// therefore be stored as NULL: as an empty string, the second keyless row of "u1" would be
// refused.
TEST_F(ResourceRecordsTest, UploadKeyIsUniquePerUserAndNullNeverCollides) {
  ASSERT_TRUE(sqldb::Insert(*db_, MakeResource("r1")));
  ASSERT_TRUE(sqldb::Insert(*db_, MakeResource("r2")));  // both keyless
  auto keyless = sqldb::Get<Resource>(*db_, {"r2"});
  ASSERT_TRUE(keyless);
  EXPECT_FALSE(keyless->upload_key.has_value());

  Resource keyed = MakeResource("r3");
  keyed.upload_key = "k-1";
  ASSERT_TRUE(sqldb::Insert(*db_, keyed));
  Resource same = MakeResource("r4");
  same.upload_key = "k-1";
  Status dup = sqldb::Insert(*db_, same);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(sqldb::IsUniqueViolation(dup.error()));
  // The refused insert stored nothing, so the same record, still with id "r4", can be tried again
  // under another user.
  same.user_id = "u2";
  EXPECT_TRUE(sqldb::Insert(*db_, same));
  // "k-1" now exists for both "u1" and "u2", so the lookup needs the user as well as the key to
  // land on "r3".
  auto found =
      sqldb::Query<Resource>().Where("user_id", "u1").Where("upload_key", "k-1").First(*db_);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "r3");
}

// Each case inserts a first row, then a row that the named unique index (or
// the key) must refuse, then a neighbour differing in one key column that
// it must accept.
TEST_F(ResourceRecordsTest, UniqueIndexesRefuseDuplicatesAndAcceptNeighbours) {
  struct Case {
    const char* what;
    // Builds one row from a row id and the two key columns under test, a and b. Everything else
    // must stay clear of other unique rules, or a refusal would prove the wrong index.
    std::function<Status(std::string id, std::string a, int64_t b)> insert;
    // (a, b) of the first row; the duplicate repeats them under another id.
    std::string a;
    int64_t b;
    // A neighbour: the same b with another a, or the same a with another b.
    std::string other_a;
    int64_t other_b;
  };
  sqldb::Db& db = *db_;
  const Case cases[] = {
      {"asset folder name key per user",
       [&](std::string id, std::string user, int64_t n) {
         AssetFolder f;
         f.id = id;
         f.user_id = user;
         f.name = "Props";
         // The display name is "Props" in every row and only name_key varies, so accepting n = 2
         // for the same user shows that the index ignores the name.
         f.name_key = n == 1 ? "props" : "sets";
         return sqldb::Insert(db, f);
       },
       "u1", 1, "u2", 2},
      {"snapshot per canvas and revision",
       [&](std::string id, std::string canvas, int64_t revision) {
         ZadavuSnapshot s;
         s.id = id;
         s.zadavu_id = canvas;
         s.user_id = "u1";
         s.revision = revision;
         s.payload_json = "{}";
         return sqldb::Insert(db, s);
       },
       "z1", 4, "z2", 5},
      {"asset version number",
       [&](std::string id, std::string asset, int64_t version) {
         AssetVersion v;
         v.id = id;
         v.asset_id = asset;
         v.version = static_cast<int>(version);
         return sqldb::Insert(db, v);
       },
       "a1", 1, "a2", 2},
      {"representation role per task",
       [&](std::string id, std::string task, int64_t n) {
         AssetRepresentation r;
         r.id = id;
         r.task_id = task;
         // Deriving the version from the row id keeps the index on version and role out of play,
         // leaving task and role as the only possible clash. The next case does the reverse with
         // task_id.
         r.asset_version_id = "v-" + id;
         // n = 0 gives "output" and n = 1 gives "output:1", so two numbered outputs of one task
         // are different roles.
         r.role = n == 0 ? "output" : "output:" + std::to_string(n);
         return sqldb::Insert(db, r);
       },
       "t1", 0, "t2", 1},
      {"representation role per version",
       [&](std::string id, std::string version, int64_t n) {
         AssetRepresentation r;
         r.id = id;
         r.task_id = "t-" + id;
         r.asset_version_id = version;
         r.role = n == 0 ? "output" : "output:" + std::to_string(n);
         return sqldb::Insert(db, r);
       },
       "v1", 0, "v2", 1},
      {"upload reservation identity per user",
       [&](std::string id, std::string user, int64_t n) {
         UserUploadReservation r;
         r.id = id;
         r.user_id = user;
         r.identity = "upload-" + std::to_string(n);
         r.day = "2026-03-01";
         r.size = 10;
         return sqldb::Insert(db, r);
       },
       "u1", 1, "u2", 2},
      {"daily upload usage per user and day",
       [&](std::string id, std::string user, int64_t day) {
         UserDailyUploadUsage u;
         u.id = id;
         u.user_id = user;
         // Works for single digits only: 1 becomes "2026-03-01".
         u.day = "2026-03-0" + std::to_string(day);
         return sqldb::Insert(db, u);
       },
       "u1", 1, "u2", 2},
      {"drawing key",
       [&](std::string id, std::string canvas, int64_t n) {
         ZadavuDrawing d;
         d.user_id = "u1";
         d.zadavu_id = canvas;
         d.drawing_id = "d" + std::to_string(n);
         d.engine = "excalidraw";
         d.render_page_id = id;  // the id plays no part in this key
         return sqldb::Insert(db, d);
       },
       "z1", 1, "z2", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases share tables, so their row ids differ.
    const std::string id = std::string(c.what) + "/";
    // Four rows per case. For the asset versions these are (a1, 1) accepted, (a1, 1) refused, (a2,
    // 1) accepted and (a1, 2) accepted. The last two show that both columns belong to the index,
    // since an index on one alone would refuse one of them. The ids differ in each row, so a
    // repeated id cannot be the reason for the refusal.
    ASSERT_TRUE(c.insert(id + "1", c.a, c.b));
    Status dup = c.insert(id + "2", c.a, c.b);
    ASSERT_FALSE(dup);
    EXPECT_TRUE(sqldb::IsUniqueViolation(dup.error())) << dup.error().Text();
    EXPECT_TRUE(c.insert(id + "3", c.other_a, c.b));
    EXPECT_TRUE(c.insert(id + "4", c.a, c.other_b));
  }
}

TEST_F(ResourceRecordsTest, DuplicateFolderNameErrorIsRecognisableByItsText) {
  AssetFolder f;
  f.id = "f1";
  f.user_id = "u1";
  f.name = "Props";
  f.name_key = "props";
  ASSERT_TRUE(sqldb::Insert(*db_, f));
  f.id = "f2";
  // The name changes but name_key stays "props", so the clash comes from the key alone.
  f.name = " PROPS ";
  Status dup = sqldb::Insert(*db_, f);
  ASSERT_FALSE(dup);
  // The asset library tells a broken uniqueness by these words in the text.
  EXPECT_THAT(ToLowerAscii(dup.error().Text()), HasSubstr("unique constraint"));
  // Matched without lowercasing, so the message must carry the table and column exactly as the
  // schema spells them.
  EXPECT_THAT(dup.error().Text(), HasSubstr("asset_folders.name_key"));
}

TEST_F(ResourceRecordsTest, CanvasRevisionsStartAtOne) {
  // Raw SQL leaves out revision so that the column default has to supply it. An insert through the
  // record could carry the struct's own value and hide a missing default.
  ASSERT_TRUE(db_->Exec("INSERT INTO zadavu_projects (id, user_id) VALUES (?, ?)", {"z1", "u1"}));
  ASSERT_TRUE(db_->Exec(
      "INSERT INTO zadavu_drawings (user_id, zadavu_id, drawing_id, engine) VALUES (?, ?, ?, ?)",
      {"u1", "z1", "d1", "excalidraw"}));
  auto canvas = sqldb::Get<ZadavuProject>(*db_, {"z1"});
  ASSERT_TRUE(canvas) << canvas.error().Text();
  EXPECT_EQ(canvas->revision, 1);
  // The key values go in the order user, canvas, drawing.
  auto drawing = sqldb::Get<ZadavuDrawing>(*db_, {"u1", "z1", "d1"});
  ASSERT_TRUE(drawing) << drawing.error().Text();
  EXPECT_EQ(drawing->revision, 1);
  // The in-memory default must match the column default, or new records would start at a different
  // revision depending on how they were created.
  EXPECT_EQ(ZadavuProject{}.revision, 1);
  EXPECT_EQ(ZadavuDrawing{}.revision, 1);
}

TEST(ResourceRecordsTopUpTest, OlderCanvasTablesGetTheirLaterColumns) {
  testing::TempDir dir;
  auto opened = sqldb::Db::Open((dir / "old.db").string());
  ASSERT_TRUE(opened);
  sqldb::Db& db = **opened;
  // An older shape of the table, without library_folder_id. The folder table below likewise lacks
  // deleted_at.
  ASSERT_TRUE(
      db.Exec("CREATE TABLE zadavu_projects (id text PRIMARY KEY, user_id text, project_id text, "
              "title text, "
              "payload_json text, revision integer NOT NULL DEFAULT 1, created_at datetime, "
              "updated_at datetime)"));
  ASSERT_TRUE(
      db.Exec("CREATE TABLE zadavu_library_folders (id text PRIMARY KEY, user_id text, name text, "
              "cover_resource_id text, created_at datetime, updated_at datetime)"));
  // Inserted before the top-up, so the last checks can show that an existing row survives gaining
  // a column.
  ASSERT_TRUE(db.Exec("INSERT INTO zadavu_projects (id, user_id, title) VALUES (?, ?, ?)",
                      {"z1", "u1", "旧画布"}));

  auto projects = sqldb::TopUp(db, ZadavuProject::Table());
  ASSERT_TRUE(projects) << projects.error().Text();
  // ElementsAre demands exactly this one column, so re-adding an existing one would fail. The
  // index check uses Contains and tolerates others.
  EXPECT_THAT(projects->added_columns, ::testing::ElementsAre("library_folder_id"));
  EXPECT_THAT(projects->added_indexes, ::testing::Contains("idx_zadavu_projects_library_folder"));
  auto folders = sqldb::TopUp(db, ZadavuLibraryFolder::Table());
  ASSERT_TRUE(folders) << folders.error().Text();
  EXPECT_THAT(folders->added_columns, ::testing::ElementsAre("deleted_at"));

  // Maps column name to lowercased type. If the columns cannot be read the map is empty, a lookup
  // yields "", and the expectation fails without a crash.
  auto types = [&](std::string_view table) {
    std::map<std::string, std::string> out;
    auto columns = sqldb::TableColumns(db, table);
    if (!columns) return out;
    for (const sqldb::ColumnInfo& c : *columns) {
      out[c.name] = ToLowerAscii(c.type);
    }
    return out;
  };
  EXPECT_EQ(types("zadavu_projects")["library_folder_id"], "text");
  EXPECT_EQ(types("zadavu_library_folders")["deleted_at"], "datetime");

  auto old = sqldb::Get<ZadavuProject>(db, {"z1"});
  ASSERT_TRUE(old) << old.error().Text();
  EXPECT_EQ(old->title, "旧画布");
  // The row predates the column, yet it must load, with an empty string for the folder.
  EXPECT_EQ(old->library_folder_id, "");
}

// Checks search the whole JSON text, so an absent word such as "storage" rules out keys and values
// alike. Internal fields are filled with distinctive values first, because an empty one might be
// left out for that reason alone.
TEST(ResourceRecordsJsonTest, InternalFieldsNeverWrittenAndEmptyLinksLeftOut) {
  const TimePoint t = *ParseTime("2026-03-01 08:00:00+00:00");
  struct Case {
    const char* what;
    std::string json;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };

  Resource r;
  r.id = "r1";
  r.storage_setting_id = "storage-secret-setting";
  r.upload_key = "upload-key-1";
  // The quotes are part of the value and must come out escaped, under the key "etag".
  r.e_tag = "\"abc\"";

  ResourceDeletionJob job;
  job.id = "j1";
  job.storage_setting_id = "storage-secret-setting";
  job.lease_owner = "worker-7";
  job.lease_expires_at = t;

  // The same asset with and without links: unset folder and version ids drop their keys entirely,
  // while payloadJson and category are written even when empty. Omission is decided field by
  // field.
  Asset empty_asset;
  empty_asset.id = "a1";
  Asset filed_asset = empty_asset;
  filed_asset.folder_id = "f1";
  filed_asset.primary_version_id = "v1";

  AssetFolder folder;
  folder.id = "f1";
  folder.name = "Props";
  folder.name_key = "secret-name-key";

  AssetRepresentation rep;
  rep.id = "p1";
  rep.asset_version_id = "v1";

  ZadavuProject canvas;
  canvas.id = "z1";

  ZadavuSnapshot snap;
  snap.id = "s1";
  snap.user_id = "owner-u1";
  snap.payload_json = "held-document";

  ZadavuLibraryFolder lib;
  lib.id = "l1";
  lib.tombstoned_at = t;

  // Its empty render texts and ids are left out, but the number renderWidth is still written as 0.
  ZadavuDrawing drawing;
  drawing.zadavu_id = "z1";
  drawing.tombstoned_at = t;

  const Case cases[] = {
      {"resource",
       WriteJson(json::value_from(r)),
       {R"("etag":"\"abc\"")", R"("publicUrl":"")", R"("playbackStatus":"")"},
       {"storage", "upload"}},
      {"deletion job",
       WriteJson(json::value_from(job)),
       {R"("nextAttemptAt":)", R"("attempts":0)"},
       {"storage", "lease", "worker-7"}},
      {"asset without links",
       WriteJson(json::value_from(empty_asset)),
       {R"("payloadJson":"")", R"("category":"")"},
       {"folderId", "primaryVersionId"}},
      {"asset in a folder",
       WriteJson(json::value_from(filed_asset)),
       {R"("folderId":"f1")", R"("primaryVersionId":"v1")"},
       {}},
      {"asset folder",
       WriteJson(json::value_from(folder)),
       {R"("position":0)"},
       {"nameKey", "secret"}},
      {"representation",
       WriteJson(json::value_from(rep)),
       {R"("assetVersionId":"v1")", R"("role":"")"},
       {"taskId", "resourceId"}},
      {"canvas",
       WriteJson(json::value_from(canvas)),
       {R"("revision":1)", R"("title":"")"},
       {"projectId", "libraryFolderId"}},
      {"snapshot",
       WriteJson(json::value_from(snap)),
       {R"("zadavuId":"")", R"("contentUpdatedAt":)"},
       {"owner-u1", "userId", "payloadJson", "held-document"}},
      {"snapshot resource",
       WriteJson(json::value_from(ZadavuSnapshotResource{"s1", "r1", std::nullopt})),
       {"{}"},
       {"s1", "r1"}},
      {"library folder",
       WriteJson(json::value_from(lib)),
       {R"("id":"l1")"},
       {"coverResourceId", "deleted", "tombstoned"}},
      {"drawing",
       WriteJson(json::value_from(drawing)),
       {R"("zadavuId":"z1")", R"("revision":1)", R"("renderWidth":0)"},
       {"deleted", "tombstoned", "previewResourceId", "renderResourceId", "renderPageId",
        "renderMimeType", "renderBackground", "renderStorageKey"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& s : c.present) EXPECT_THAT(c.json, HasSubstr(s));
    for (const std::string& s : c.absent) EXPECT_THAT(c.json, Not(HasSubstr(s)));
  }
}

// The internal fields are given values so that finding them empty afterwards proves the JSON did
// not carry them.
TEST(ResourceRecordsJsonTest, ResourceJsonReadsBackWithoutItsInternalFields) {
  Resource r;
  r.id = "r1";
  r.user_id = "u1";
  // 5 * 2^33 is 42949672960, which a 32-bit integer would cut short on either the writing or the
  // reading side.
  r.size = int64_t{5} << 33;  // beyond 32 bits
  r.duration_ms = 12'345;
  r.e_tag = "e1";
  r.upload_key = "k";
  r.storage_setting_id = "s";
  // The quarter second must survive the trip, so the JSON time needs a fractional part.
  r.created_at = *ParseTime("2026-03-01 08:00:00.25+00:00");
  auto back = sqldb::FromJson<Resource>(json::value_from(r));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->size, r.size);
  EXPECT_EQ(back->duration_ms, 12'345);
  EXPECT_EQ(back->e_tag, "e1");
  EXPECT_EQ(back->created_at, r.created_at);
  EXPECT_FALSE(back->upload_key.has_value());
  EXPECT_EQ(back->storage_setting_id, "");
}

}  // namespace
}  // namespace zolvex::model
