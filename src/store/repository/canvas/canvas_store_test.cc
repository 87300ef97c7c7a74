/*
 * Exercises the canvas and folder functions through the fixture's repo_, moving clock_ by hand so
 * that update times, and with them list order, are known exactly. The helpers only build records
 * in memory; a row exists once a test upserts it. A successful upsert writes the stored revision
 * back into the record, so the same variable can be saved again, while a copy taken earlier plays
 * the stale writer. Refusals are checked twice where it matters: by the error, and by reading the
 * row again.
 */
#include "store/repository/canvas/canvas_store.h"

#include "store/repository/core/test_store.h"

namespace zolvex::repository {
namespace {

using model::ZadavuLibraryFolder;
using model::ZadavuProject;

class CanvasStoreTest : public StoreTest {
 protected:
  // Revision 0 makes the first upsert of the record a create. A second call with the same id
  // therefore gives a rival create, not a save of the first canvas.
  ZadavuProject Canvas(std::string id = "z1", std::string user = "u1") {
    ZadavuProject z;
    z.id = std::move(id);
    z.user_id = std::move(user);
    z.title = "canvas";
    z.payload_json = "{\"nodes\":[]}";
    z.revision = 0;
    return z;
  }
  ZadavuLibraryFolder Folder(std::string id, std::string name) {
    ZadavuLibraryFolder f;
    f.id = std::move(id);
    f.user_id = "u1";
    f.name = std::move(name);
    return f;
  }
  // Reads the column by plain SQL, so the check does not rest on the revision held in a record. It
  // selects by id alone, whatever the user.
  int64_t StoredRevision(std::string_view id = "z1") {
    return Count("SELECT revision FROM zadavu_projects WHERE id = ?", {id});
  }
};

TEST_F(CanvasStoreTest, CreateThenSaveUnderRevision) {
  ZadavuProject z = Canvas();
  ASSERT_TRUE(UpsertZadavuProject(repo_, z));
  EXPECT_EQ(z.revision, 1);
  // Canvas() sets no creation time, so this value was filled in by the create.
  EXPECT_EQ(z.created_at, clock_.Now());

  ZadavuProject again = Canvas();
  again.title = "other";
  Status dup = UpsertZadavuProject(repo_, again);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().SameAs(kErrZadavuRevisionChanged));
  // A refused create leaves the record at 0, and the stored title stays that of the first writer.
  EXPECT_EQ(again.revision, 0);
  EXPECT_EQ(ZadavuProjectForUser(repo_, "u1", "z1")->title, "canvas");

  z.payload_json = "{\"nodes\":[1]}";
  ASSERT_TRUE(UpsertZadavuProject(repo_, z));
  EXPECT_EQ(z.revision, 2);
  EXPECT_EQ(StoredRevision(), 2);
}

TEST_F(CanvasStoreTest, StaleRevisionChangesNothing) {
  ZadavuProject z = Canvas();
  ASSERT_TRUE(UpsertZadavuProject(repo_, z));
  // Taken while both records hold revision 1; the next save moves only z and the row to 2.
  ZadavuProject stale = z;
  z.title = "first writer";
  ASSERT_TRUE(UpsertZadavuProject(repo_, z));

  stale.title = "second writer";
  stale.payload_json = "{\"lost\":true}";
  Status st = UpsertZadavuProject(repo_, stale);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "zadavu revision changed");
  EXPECT_EQ(stale.revision, 1);
  auto stored = ZadavuProjectForUser(repo_, "u1", "z1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->title, "first writer");
  EXPECT_EQ(stored->payload_json, "{\"nodes\":[]}");
  EXPECT_EQ(stored->revision, 2);

  struct Case {
    std::string user;
    int64_t revision;
  };
  // Against a row at revision 2: the right revision under another user, a negative one, and one
  // ahead of the row. Each record is copied from the stored one, so user and revision are the only
  // things that can cause the refusal.
  for (Case c : {Case{"u2", 2}, Case{"u1", -1}, Case{"u1", 7}}) {
    ZadavuProject other = *stored;
    other.user_id = c.user;
    other.revision = c.revision;
    Status refused = UpsertZadavuProject(repo_, other);
    EXPECT_TRUE(!refused && refused.error().SameAs(kErrZadavuRevisionChanged)) << c.revision;
  }
  EXPECT_EQ(StoredRevision(), 2);
}

TEST_F(CanvasStoreTest, ReadsWithoutTheDocument) {
  ZadavuProject z = Canvas();
  // No folder "f" is ever made: the canvas upsert accepts the id as it is, and checking it is left
  // to RequireLiveZadavuLibraryFolder.
  z.library_folder_id = "f";
  ASSERT_TRUE(UpsertZadavuProject(repo_, z));
  auto meta = ZadavuProjectMetadata(repo_, "u1", "z1");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->payload_json, "");
  EXPECT_EQ(meta->revision, 1);
  auto summaries = ZadavuProjectSummaries(repo_, "u1");
  ASSERT_TRUE(summaries && summaries->size() == 1);
  EXPECT_EQ((*summaries)[0].payload_json, "");
  EXPECT_EQ((*summaries)[0].library_folder_id, "f");
  auto rev = ZadavuProjectRevision(repo_, "u1", "missing");
  EXPECT_TRUE(!rev && rev.error().Is(kErrNotFound));
  EXPECT_EQ(*ZadavuProjectRevision(repo_, "u1", "z1"), 1);
  EXPECT_FALSE(ZadavuProjectRevision(repo_, "u2", "z1"));
  EXPECT_EQ(ZadavuProjectsInLibraryFolder(repo_, "u1", "f")->size(), 1u);
  EXPECT_EQ(ZadavuProjects(repo_, "u2")->size(), 0u);
  EXPECT_EQ(AllZadavuProjects(repo_)->size(), 1u);
}

// The list gives canvases newest update first and canvases of one update
// time newest row first, as the full list does, although the index that
// serves it holds them by id: here the ids of a tie run against the order
// they were made in, and a later save moves one canvas to the top alone.
TEST_F(CanvasStoreTest, TheListKeepsTheRowOrderOfCanvasesUpdatedTogether) {
  // A failed ASSERT_TRUE in here leaves only the lambda, and the test runs on.
  auto make = [&](const char* id) {
    ZadavuProject z = Canvas(id);
    ASSERT_TRUE(UpsertZadavuProject(repo_, z));
  };
  make("m-old");
  clock_.Advance(std::chrono::seconds(1));
  // Made at one clock time as b, d, a, c, so newest row first is c, a, d, b. Sorting by id in
  // either direction gives another order, so it cannot pass by accident.
  for (const char* id : {"b", "d", "a", "c"}) make(id);
  clock_.Advance(std::chrono::seconds(1));
  make("z-new");
  make("y-new");
  clock_.Advance(std::chrono::seconds(1));
  // The oldest canvas is saved at the latest time, which puts it first in a run of its own and
  // raises its revision to 2.
  ZadavuProject saved = *ZadavuProjectForUser(repo_, "u1", "m-old");
  saved.updated_at = clock_.Now();
  ASSERT_TRUE(UpsertZadavuProject(repo_, saved));
  // Shares m-old's update time but belongs to u2, so it must not turn up in any list below.
  ZadavuProject other = Canvas("other", "u2");
  ASSERT_TRUE(UpsertZadavuProject(repo_, other));

  auto ids = [](const std::vector<ZadavuProject>& list) {
    std::vector<std::string> out;
    for (const ZadavuProject& z : list) out.push_back(z.id);
    return out;
  };
  auto summaries = ZadavuProjectSummaries(repo_, "u1");
  ASSERT_TRUE(summaries) << summaries.error().Text();
  EXPECT_EQ(ids(*summaries),
            (std::vector<std::string>{"m-old", "y-new", "z-new", "c", "a", "d", "b"}));
  EXPECT_EQ(ids(*summaries), ids(*ZadavuProjects(repo_, "u1")));
  // Written straight from the rows, each run of one time is put back in
  // row order where it was written, the separator between every two.
  std::string written = "[";
  // The text starts as "[" to show that the list is appended after what is already there, with no
  // separator before the first canvas.
  ASSERT_TRUE(AppendZadavuProjectList(repo_, "u1", written, ',',
                                      [](std::string& out, const ZadavuProjectListRow& row) {
                                        out += row.id;
                                        out += row.revision == 2 ? "=2" : "";
                                        return Ok();
                                      }));
  EXPECT_EQ(written, "[m-old=2,y-new,z-new,c,a,d,b");
  std::string none;
  // The writer fails if called at all, so success shows that a user without canvases causes no
  // call.
  ASSERT_TRUE(AppendZadavuProjectList(
      repo_, "nobody", none, ',',
      [](std::string&, const ZadavuProjectListRow&) { return Fail("no row to write"); }));
  EXPECT_EQ(none, "");
  // The writer's first error ends the list.
  int seen = 0;
  auto failed = AppendZadavuProjectList(
      repo_, "u1", none, ',', [&](std::string&, const ZadavuProjectListRow& row) -> Status {
        ++seen;
        if (row.id == "y-new") return Fail("bad row");
        return Ok();
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "bad row");
  // Canvases of one time reach the writer in no promised order: y-new comes second or, after
  // z-new, third.
  EXPECT_LE(seen, 3);  // m-old and the run of two, at most
  const ZadavuProject& first = (*summaries)[0];
  EXPECT_EQ(first.revision, 2);
  EXPECT_EQ(first.updated_at, clock_.Now());
  EXPECT_EQ(first.title, "canvas");
}

TEST_F(CanvasStoreTest, FolderLifecycle) {
  ZadavuLibraryFolder f = Folder("f1", "Shots");
  ASSERT_TRUE(UpsertZadavuLibraryFolder(repo_, f));
  const TimePoint created = f.created_at;
  clock_.Advance(std::chrono::minutes(1));
  // A fresh record without a creation time; the check of created_at below shows that the upsert
  // fetched the stored one.
  ZadavuLibraryFolder renamed = Folder("f1", "Scenes");
  renamed.cover_resource_id = "cover";
  renamed.updated_at = clock_.Now();
  ASSERT_TRUE(UpsertZadavuLibraryFolder(repo_, renamed));
  EXPECT_EQ(renamed.created_at, created);
  EXPECT_EQ(ZadavuLibraryFolderForUser(repo_, "u1", "f1")->name, "Scenes");
  ASSERT_TRUE(RequireLiveZadavuLibraryFolder(repo_, "u1", "f1"));

  ASSERT_TRUE(TombstoneZadavuLibraryFolder(repo_, "u1", "f1", clock_.Now()));
  ASSERT_TRUE(TombstoneZadavuLibraryFolder(repo_, "u1", "f1", clock_.Now()));
  auto hidden = ZadavuLibraryFolderForUser(repo_, "u1", "f1");
  EXPECT_TRUE(!hidden && hidden.error().Is(kErrNotFound));
  auto kept = ZadavuLibraryFolderIncludingDeleted(repo_, "u1", "f1");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->tombstoned_at.has_value());
  // The cover set by the rename is cleared by the tombstone.
  EXPECT_EQ(kept->cover_resource_id, "");
  EXPECT_TRUE(ZadavuLibraryFolders(repo_, "u1")->empty());

  Status revive = UpsertZadavuLibraryFolder(repo_, renamed);
  EXPECT_TRUE(!revive && revive.error().SameAs(kErrCanvasLibraryFolderDeleted));
  // The live check reports a tombstoned folder as missing, whereas the upsert above tells the
  // caller it was deleted.
  Status missing = RequireLiveZadavuLibraryFolder(repo_, "u1", "f1");
  EXPECT_TRUE(!missing && missing.error().SameAs(kErrCanvasLibraryFolderMissing));
  EXPECT_TRUE(RequireLiveZadavuLibraryFolder(repo_, "u1", ""));
  Status never = TombstoneZadavuLibraryFolder(repo_, "u1", "never", clock_.Now());
  EXPECT_TRUE(!never && never.error().Is(kErrNotFound));
}

TEST_F(CanvasStoreTest, FolderCheckWithoutTheTable) {
  Exec("DROP TABLE zadavu_library_folders");
  // No folder can exist now, so success comes from the absent table alone.
  EXPECT_TRUE(RequireLiveZadavuLibraryFolder(repo_, "u1", "any"));
}

TEST_F(CanvasStoreTest, LibraryPageFiltersSortsAndCounts) {
  // The payloads cover node counting: a has 2 entries, b and e have 3, and c (not JSON) and d
  // ("nodes" is an object) count as 0.
  struct Row {
    std::string id, title, project, payload;
  } rows[] = {
      {"a", "Beta", "", R"({"nodes":[1,2]})"},    {"b", "alpha 100%", "p1", R"({"nodes":[1,2,3]})"},
      {"c", "ALPHA_x", "p1", "not json"},         {"d", "alpha1003", "p2", R"({"nodes":{"n":1}})"},
      {"e", "gamma", "", R"({"nodes":[1,2,3]})"},
  };
  for (const Row& r : rows) {
    ZadavuProject z = Canvas(r.id);
    z.title = r.title;
    z.project_id = r.project;
    z.payload_json = r.payload;
    ASSERT_TRUE(UpsertZadavuProject(repo_, z));
    // One second between rows makes newest first run e, d, c, b, a.
    clock_.Advance(std::chrono::seconds(1));
  }
  ZadavuProject other = Canvas("x", "u2");
  ASSERT_TRUE(UpsertZadavuProject(repo_, other));
  // Row a has an empty project id and e now has NULL; "independent" must find both.
  Exec("UPDATE zadavu_projects SET project_id = NULL WHERE id = 'e'");

  // Names sort by bytes, capitals first: "ALPHA_x", "Beta", "alpha 100%", "alpha1003", "gamma".
  // With size 2, page 2 is therefore b, d, and page 4 is past the end yet still reports 5. For
  // nodes, b and e tie at 3 and c and d at 0, each pair settled by id. As a wildcard "100%" would
  // also match d's "alpha1003", and "a_" would match "gamma".
  struct Case {
    std::string filter, search, sort;
    int64_t page, size;
    std::vector<std::string> ids;
    int64_t total;
  } cases[] = {
      {"", "", "", 1, 10, {"e", "d", "c", "b", "a"}, 5},
      {"all", "", "name", 1, 10, {"c", "a", "b", "d", "e"}, 5},
      {"", "", "nodes", 1, 10, {"b", "e", "a", "c", "d"}, 5},
      {"independent", "", "", 1, 10, {"e", "a"}, 2},
      {"p1", "", "name", 1, 10, {"c", "b"}, 2},
      {"", "  ALPHA ", "name", 1, 10, {"c", "b", "d"}, 3},
      // "%" and "_" are the user's text, not wildcards.
      {"", "100%", "", 1, 10, {"b"}, 1},
      {"", "a_", "", 1, 10, {"c"}, 1},
      {"", "", "name", 2, 2, {"b", "d"}, 5},
      {"", "", "name", 4, 2, {}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter + "|" + c.search + "|" + c.sort + "|" + std::to_string(c.page));
    std::vector<std::string> ids;
    auto total = UserZadavuProjectsPage(repo_, "u1", c.page, c.size, c.filter, c.search, c.sort,
                                        [&](const ZadavuProject& r) -> Status {
                                          // The visited record is reused for the next row, so the
                                          // id is copied out.
                                          ids.push_back(r.id);
                                          return Ok();
                                        });
    ASSERT_TRUE(total) << total.error().Text();
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(*total, c.total);
  }
  std::vector<std::string> payloads;
  ASSERT_TRUE(UserZadavuProjectsPage(repo_, "u1", 1, 2, "", "", "name",
                                     [&](const ZadavuProject& r) -> Status {
                                       payloads.push_back(r.payload_json);
                                       return Ok();
                                     }));
  // The first two by name are c and a; the payload that is not JSON comes back unaltered.
  EXPECT_EQ(payloads, (std::vector<std::string>{"not json", R"({"nodes":[1,2]})"}));
}

}  // namespace
}  // namespace zolvex::repository
