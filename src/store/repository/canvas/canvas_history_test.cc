#include "store/repository/canvas/canvas_history.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "store/repository/canvas/canvas_delete.h"
#include "store/repository/canvas/drawing_store.h"
#include "store/repository/core/test_store.h"
#include "store/repository/resources/asset_store.h"
#include "store/repository/resources/resource_reference_registry.h"
#include "store/repository/resources/resource_store.h"

namespace zolvex::repository {
namespace {

using model::ZadavuProject;
using std::chrono::minutes;

class CanvasHistoryTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    for (auto [id, status] :
         {std::pair{"r1", "ready"}, std::pair{"r2", "ready"}, std::pair{"pending", "pending"}}) {
      model::Resource r;
      r.id = id;
      r.user_id = "u1";
      r.kind = "image";
      r.status = status;
      r.endpoint = "e";
      r.bucket = "b";
      r.object_key = std::string("obj-") + id;
      ASSERT_TRUE(Create(repo_, r));
    }
    canvas_.id = "z1";
    canvas_.user_id = "u1";
    canvas_.title = "canvas";
    canvas_.payload_json = "{\"v\":0}";
    canvas_.revision = 0;
    ASSERT_TRUE(UpsertZadavuProject(repo_, canvas_));
  }

  // The canvas store's save: keep the current document as the snapshot of
  // its revision, then write the new one.
  Status SaveNext(std::vector<std::string> resources = {}, bool forced = false, int keep = 20) {
    model::ZadavuSnapshot snap;
    snap.id = "s" + std::to_string(canvas_.revision);
    snap.zadavu_id = canvas_.id;
    snap.user_id = canvas_.user_id;
    snap.revision = canvas_.revision;
    snap.title = canvas_.title;
    snap.payload_json = canvas_.payload_json;
    snap.reason = forced ? "before_merge" : "automatic";
    clock_.Advance(minutes(5));
    canvas_.updated_at = clock_.Now();
    canvas_.payload_json = "{\"v\":" + std::to_string(canvas_.revision) + "}";
    SnapshotSave save;
    save.snapshot = &snap;
    save.snapshot_resource_ids = std::move(resources);
    save.cutoff = clock_.Now() - minutes(5);
    save.keep = keep;
    save.forced = forced;
    return SaveZadavuWithSnapshot(repo_, canvas_, save);
  }
  int64_t Snapshots() { return Count("SELECT COUNT(*) FROM zadavu_snapshots"); }

  ZadavuProject canvas_;
};

TEST_F(CanvasHistoryTest, FirstSaveCapturesAndRevisionAdvances) {
  ASSERT_TRUE(SaveNext({"r1", "r2", "r1"}));
  EXPECT_EQ(canvas_.revision, 2);
  EXPECT_EQ(Snapshots(), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_snapshot_resources WHERE snapshot_id = 's1'"), 2);
  auto list = ZadavuSnapshots(repo_, "u1", "z1", 20);
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ((*list)[0].revision, 1);
  EXPECT_EQ((*list)[0].payload_json, "");
  auto one = ZadavuSnapshot(repo_, "u1", "z1", "s1");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->payload_json, "{\"v\":0}");
  EXPECT_FALSE(ZadavuSnapshot(repo_, "u2", "z1", "s1"));
}

TEST_F(CanvasHistoryTest, StaleSaveFailsAndChangesNothing) {
  ASSERT_TRUE(SaveNext());
  ZadavuProject stale = canvas_;
  ASSERT_TRUE(SaveNext());
  const int64_t snapshots = Snapshots();

  model::ZadavuSnapshot snap;
  snap.id = "late";
  snap.zadavu_id = "z1";
  snap.user_id = "u1";
  snap.revision = 99;
  snap.payload_json = "{}";
  SnapshotSave save;
  save.snapshot = &snap;
  save.snapshot_resource_ids = {"r1"};
  save.forced = true;
  stale.payload_json = "{\"stale\":true}";
  Status st = SaveZadavuWithSnapshot(repo_, stale, save);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(kErrZadavuRevisionChanged));
  EXPECT_EQ(st.error().Text(), "zadavu revision changed");
  EXPECT_EQ(stale.revision, 2);
  EXPECT_EQ(Snapshots(), snapshots);
  auto stored = ZadavuProjectForUser(repo_, "u1", "z1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->revision, 3);
  EXPECT_EQ(stored->payload_json, canvas_.payload_json);
}

// Whatever part of a save fails, a save at a revision the row no longer
// holds (or a first save of an id already taken) is the stale save, and a
// failed save writes nothing, the document its caller writes late included.
TEST_F(CanvasHistoryTest, FailedSavesAreStaleFirstAndWriteNothing) {
  ASSERT_TRUE(SaveNext());  // the row at revision 2, snapshot s1
  struct Case {
    const char* name;
    int64_t revision;
    const char* resource;  // the snapshot's
    const Error* want;     // null: saved
  };
  const Case cases[] = {
      {"stale, snapshot ready", 1, "r1", &kErrZadavuRevisionChanged},
      {"stale, snapshot not ready", 1, "pending", &kErrZadavuRevisionChanged},
      {"taken id, snapshot not ready", 0, "pending", &kErrZadavuRevisionChanged},
      {"current, snapshot not ready", 2, "pending", &kErrCanvasHistoryResourceMissing},
      {"current, snapshot ready", 2, "r1", nullptr},
  };
  for (const Case& c : cases) {
    const std::string stored = ZadavuProjectForUser(repo_, "u1", "z1")->payload_json;
    const int64_t snapshots = Snapshots();
    model::ZadavuSnapshot snap;
    snap.id = std::string("s-") + c.name;
    snap.zadavu_id = "z1";
    snap.user_id = "u1";
    snap.revision = 2;
    snap.payload_json = stored;
    ZadavuProject next = canvas_;
    next.revision = c.revision;
    next.payload_json.clear();
    SnapshotSave save;
    save.snapshot = &snap;
    save.snapshot_resource_ids = {c.resource};
    save.forced = true;
    int written = 0;
    save.write_document = [&](ZadavuProject& canvas) {
      ++written;
      // As the service does: the snapshot's text is no longer needed.
      EXPECT_EQ(snap.payload_json, stored) << c.name;
      snap.payload_json.clear();
      canvas.payload_json = std::string("{\"case\":\"") + c.name + "\"}";
    };
    Status st = SaveZadavuWithSnapshot(repo_, next, save);
    auto row = ZadavuProjectForUser(repo_, "u1", "z1");
    ASSERT_TRUE(row);
    if (c.want != nullptr) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().SameAs(*c.want)) << c.name << ": " << st.error().Text();
      EXPECT_EQ(next.revision, c.revision) << c.name;
      EXPECT_EQ(row->revision, 2) << c.name;
      EXPECT_EQ(row->payload_json, stored) << c.name;
      EXPECT_EQ(Snapshots(), snapshots) << c.name;
      continue;
    }
    ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
    EXPECT_EQ(written, 1);
    EXPECT_EQ(next.revision, 3);
    EXPECT_EQ(row->revision, 3);
    EXPECT_EQ(row->payload_json, std::string("{\"case\":\"") + c.name + "\"}");
    EXPECT_EQ(Snapshots(), snapshots + 1);
    auto kept = ZadavuSnapshot(repo_, "u1", "z1", snap.id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->payload_json, stored);
  }
}

// Counts the files SQLite creates for its temporary data (statement
// journals among them) while it lives: SQLite's temporary folder points at
// a watched folder of its own. The count is read after the statements ran;
// the kernel queues each creation as it happens.
class TemporaryFileWatch {
 public:
  explicit TemporaryFileWatch(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, dir_.c_str(), IN_CREATE), 0);
    previous_ = sqlite3_temp_directory;
    sqlite3_temp_directory = sqlite3_mprintf("%s", dir_.c_str());
  }
  ~TemporaryFileWatch() {
    sqlite3_free(sqlite3_temp_directory);
    sqlite3_temp_directory = previous_;
    if (fd_ >= 0) ::close(fd_);
  }
  int Created() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return created_;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->mask & IN_CREATE) ++created_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  std::filesystem::path dir_;
  int fd_ = -1;
  int created_ = 0;
  char* previous_ = nullptr;
};

// A save of a document of megabytes inside the caller's transaction (as the
// canvas service saves) overwrites the pages of the document it replaces.
// Under a savepoint SQLite first copies each of them into a statement
// journal, past 64 KiB a temporary file; the save itself keeps none. The
// second case, the same save under a savepoint of the caller's own, shows
// the watch sees such a file.
TEST_F(CanvasHistoryTest, SaveInsideATransactionJournalsNoPagesToATemporaryFile) {
  struct Case {
    const char* name;
    bool own_savepoint;
    bool want_file;
  };
  const Case cases[] = {
      {"in the caller's transaction", false, false},
      {"under a savepoint of the caller's", true, true},
  };
  char fill = 'a';
  auto document = [&fill] { return "{\"t\":\"" + std::string(2 << 20, ++fill) + "\"}"; };
  canvas_.payload_json = document();
  canvas_.revision = 1;
  ASSERT_TRUE(SaveZadavuWithSnapshot(repo_, canvas_, SnapshotSave{}));
  for (const Case& c : cases) {
    TemporaryFileWatch watch(dir_.path() / (std::string("tmp-") + (c.own_savepoint ? "1" : "0")));
    const int64_t revision = canvas_.revision;
    model::ZadavuSnapshot snap;
    snap.id = std::string("s-") + c.name;
    snap.zadavu_id = "z1";
    snap.user_id = "u1";
    snap.revision = revision;
    snap.payload_json = canvas_.payload_json;
    clock_.Advance(minutes(6));
    canvas_.updated_at = clock_.Now();
    canvas_.payload_json = document();
    SnapshotSave save;
    save.snapshot = &snap;
    save.cutoff = clock_.Now() - minutes(5);
    Status st = repo_.Transaction([&](const Repository& tx) -> Status {
      if (!c.own_savepoint) return SaveZadavuWithSnapshot(tx, canvas_, save);
      return tx.Transaction(
          [&](const Repository& inner) { return SaveZadavuWithSnapshot(inner, canvas_, save); });
    });
    ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
    EXPECT_EQ(canvas_.revision, revision + 1) << c.name;
    EXPECT_EQ(ZadavuProjectForUser(repo_, "u1", "z1")->payload_json, canvas_.payload_json)
        << c.name;
    EXPECT_TRUE(ZadavuSnapshot(repo_, "u1", "z1", snap.id)) << c.name;
    EXPECT_EQ(watch.Created() > 0, c.want_file) << c.name;
  }
}

// Inside the caller's transaction a failed save is undone by the caller's
// rollback: a stale save whose snapshot went in first leaves nothing once
// the transaction is rolled back, and the caller's canvas keeps its revision.
TEST_F(CanvasHistoryTest, FailedSaveInsideATransactionGoesWithItsRollback) {
  ASSERT_TRUE(SaveNext());
  ZadavuProject stale = canvas_;
  ASSERT_TRUE(SaveNext());
  const int64_t snapshots = Snapshots();
  model::ZadavuSnapshot snap;
  snap.id = "late";
  snap.zadavu_id = "z1";
  snap.user_id = "u1";
  snap.revision = 77;
  snap.payload_json = "{}";
  SnapshotSave save;
  save.snapshot = &snap;
  save.forced = true;
  stale.payload_json = "{\"stale\":true}";
  Status st = repo_.Transaction(
      [&](const Repository& tx) { return SaveZadavuWithSnapshot(tx, stale, save); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(kErrZadavuRevisionChanged));
  EXPECT_EQ(stale.revision, 2);
  EXPECT_EQ(Snapshots(), snapshots);
  EXPECT_FALSE(ZadavuSnapshot(repo_, "u1", "z1", "late"));
  EXPECT_EQ(ZadavuProjectForUser(repo_, "u1", "z1")->revision, 3);
}

TEST_F(CanvasHistoryTest, TwentyFirstSnapshotPrunesTheLowestRevision) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(SaveNext({"r1"}));
  EXPECT_EQ(Snapshots(), 20);
  EXPECT_EQ(Count("SELECT MIN(revision) FROM zadavu_snapshots"), 1);
  ASSERT_TRUE(SaveNext({"r2"}));
  EXPECT_EQ(Snapshots(), 20);
  EXPECT_EQ(Count("SELECT MIN(revision) FROM zadavu_snapshots"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_snapshot_resources WHERE snapshot_id = 's1'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_snapshot_resources"), 20);
}

TEST_F(CanvasHistoryTest, CaptureRule) {
  ASSERT_TRUE(SaveNext());  // s1, taken at t0 + 5 min
  const TimePoint taken = clock_.Now();
  struct Case {
    int64_t revision;
    Duration after;  // cutoff = taken + after
    bool forced;
    bool want;
  };
  const Case cases[] = {
      {2, -minutes(1), false, false},  // newest is newer than the cutoff
      {2, minutes(0), false, true},    // a newest snapshot at the cutoff captures
      {2, -minutes(1), true, true},
      {1, minutes(10), false, false},  // revision already held
  };
  for (const Case& c : cases) {
    TimePoint cutoff = taken + c.after;
    auto got = ShouldCaptureZadavuSnapshot(repo_, "z1", c.revision, cutoff, c.forced);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.revision << " " << c.after.count();
  }
  auto none = ShouldCaptureZadavuSnapshot(repo_, "other", 5, taken, false);
  ASSERT_TRUE(none);
  EXPECT_TRUE(*none);

  // Inside the save the held revision is dropped even when forced.
  SnapshotSave save;
  model::ZadavuSnapshot dup;
  dup.id = "dup";
  dup.zadavu_id = "z1";
  dup.user_id = "u1";
  dup.revision = 1;
  dup.payload_json = "{}";
  save.snapshot = &dup;
  save.forced = true;
  ASSERT_TRUE(SaveZadavuWithSnapshot(repo_, canvas_, save));
  EXPECT_EQ(Snapshots(), 1);
  EXPECT_EQ(canvas_.revision, 3);
}

TEST_F(CanvasHistoryTest, NeededResourcesMustBeReady) {
  Status st = SaveNext({"r1", "pending"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(kErrCanvasHistoryResourceMissing));
  EXPECT_EQ(Count("SELECT revision FROM zadavu_projects WHERE id = 'z1'"), 1);
  EXPECT_EQ(Snapshots(), 0);
  // The row was written before the check refused it and rolled back: the
  // caller's canvas keeps its revision, so a retry writes the same one.
  EXPECT_EQ(canvas_.revision, 1);
  ASSERT_TRUE(SaveNext({"r1"}));
  EXPECT_EQ(canvas_.revision, 2);

  auto ready = ReadyResourceIDs(repo_, {"r2", "pending", "r1"});
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_TRUE(ReadyResourceIDs(repo_, {})->empty());
}

TEST_F(CanvasHistoryTest, FolderMustBeLive) {
  canvas_.library_folder_id = "gone";
  Status st = SaveNext();
  EXPECT_TRUE(!st && st.error().SameAs(kErrCanvasLibraryFolderMissing));
}

TEST_F(CanvasHistoryTest, AssetsAndCanvasTogether) {
  std::vector<model::Asset> assets(1);
  assets[0].id = "a1";
  assets[0].user_id = "u1";
  assets[0].title = "hero";
  ZadavuProject stale = canvas_;
  ASSERT_TRUE(SaveNext());
  SnapshotSave save;
  Status st = SaveAssetsAndZadavuWithSnapshot(repo_, assets, stale, save);
  EXPECT_TRUE(!st && st.error().SameAs(kErrZadavuRevisionChanged));
  EXPECT_FALSE(Asset(repo_, "a1"));  // rolled back with the canvas
  ZadavuProject fresh = canvas_;
  ASSERT_TRUE(SaveAssetsAndZadavuWithSnapshot(repo_, assets, fresh, save));
  EXPECT_EQ(fresh.revision, canvas_.revision + 1);
  EXPECT_TRUE(Asset(repo_, "a1"));
}

TEST_F(CanvasHistoryTest, HistoryReferences) {
  ASSERT_TRUE(SaveNext({"r1"}));
  // A second row naming r1's stored object.
  model::Resource twin;
  twin.id = "twin";
  twin.user_id = "u2";
  twin.kind = "image";
  twin.status = "ready";
  twin.endpoint = "e";
  twin.bucket = "b";
  twin.object_key = "obj-r1";
  ASSERT_TRUE(Create(repo_, twin));
  EXPECT_TRUE(*ZadavuHistoryReferencesObject(repo_, twin));
  auto r2 = Resource(repo_, "r2");
  ASSERT_TRUE(r2);
  EXPECT_FALSE(*ZadavuHistoryReferencesObject(repo_, *r2));

  auto refs = ZadavuHistoryResourceReferences(repo_, {"r1", "r2"});
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 1u);
  EXPECT_EQ((*refs)[0], (ResourceDirectReference{"画布历史版本", "z1", "canvas", "r1"}));
  Status held = RequireNoZadavuHistoryReferences(repo_, {"r1"});
  EXPECT_TRUE(!held && held.error().SameAs(kErrResourceReferencedByCanvasHistory));
  EXPECT_TRUE(RequireNoZadavuHistoryReferences(repo_, {}));
  EXPECT_TRUE(RequireNoZadavuHistoryReferences(repo_, {"r2"}));
  // The foreign key keeps the resource while history holds it.
  EXPECT_FALSE(db_->Exec("DELETE FROM resources WHERE id = 'r1'"));
}

TEST_F(CanvasHistoryTest, LibraryReferences) {
  model::ZadavuDrawing d;
  d.user_id = "u1";
  d.zadavu_id = "z1";
  d.drawing_id = "d1";
  d.engine = "tldraw";
  d.revision = 0;
  d.preview_resource_id = "r1";
  d.render_resource_id = "r2";
  ASSERT_TRUE(UpsertZadavuDrawing(repo_, d));
  model::ZadavuLibraryFolder f;
  f.id = "f1";
  f.user_id = "u1";
  f.name = "Covers";
  f.cover_resource_id = "r1";
  ASSERT_TRUE(UpsertZadavuLibraryFolder(repo_, f));

  auto refs = ZadavuLibraryResourceReferences(repo_, "u1", {"r1"});
  ASSERT_TRUE(refs);
  const std::vector<ResourceDirectReference> want{
      {"画板预览", "d1", "z1/d1", "r1"},
      {"画板成品", "d1", "z1/d1", "r2"},
      {"画布文件夹封面", "f1", "Covers", "r1"},
  };
  EXPECT_EQ(*refs, want);
  EXPECT_TRUE(ZadavuLibraryResourceReferences(repo_, "u2", {"r1"})->empty());

  ASSERT_TRUE(TombstoneZadavuDrawing(repo_, "u1", "z1", "d1", clock_.Now()));
  ASSERT_TRUE(TombstoneZadavuLibraryFolder(repo_, "u1", "f1", clock_.Now()));
  EXPECT_TRUE(ZadavuLibraryResourceReferences(repo_, "u1", {"r1", "r2"})->empty());
}

TEST_F(CanvasHistoryTest, DeleteCanvasTakesItsHistoryAndDrawings) {
  ASSERT_TRUE(SaveNext({"r1"}));
  ASSERT_TRUE(SaveNext({"r2"}));
  model::ZadavuDrawing d;
  d.user_id = "u1";
  d.zadavu_id = "z1";
  d.drawing_id = "d1";
  d.engine = "tldraw";
  d.revision = 0;
  d.preview_resource_id = "r1";
  ASSERT_TRUE(UpsertZadavuDrawing(repo_, d));
  Exec("INSERT INTO zadavu_unit_links (id, zadavu_id) VALUES ('l1', 'z1'), ('l2', 'other')");

  ASSERT_TRUE(DeleteZadavuProject(repo_, "u1", "z1"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_projects"), 0);
  EXPECT_EQ(Snapshots(), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_snapshot_resources"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_unit_links"), 1);
  auto t = ZadavuDrawingIncludingDeleted(repo_, "u1", "z1", "d1");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->tombstoned_at.has_value());
  EXPECT_EQ(t->preview_resource_id, "");
  // History no longer holds the resources.
  EXPECT_TRUE(db_->Exec("DELETE FROM resources WHERE id = 'r1'"));

  EXPECT_TRUE(DeleteZadavuProject(repo_, "u1", "missing"));
  // The id can be created again.
  ZadavuProject again;
  again.id = "z1";
  again.user_id = "u1";
  again.revision = 0;
  ASSERT_TRUE(UpsertZadavuProject(repo_, again));
}

TEST_F(CanvasHistoryTest, DeleteCanvasInAnOlderFile) {
  Exec("DROP TABLE zadavu_drawings");
  ASSERT_TRUE(DeleteZadavuProject(repo_, "u1", "z1"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_projects"), 0);
}

}  // namespace
}  // namespace zolvex::repository
