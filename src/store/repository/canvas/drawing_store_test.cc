/*
 * Checks the drawing store's create, save, list and deletion through the fixture's repo_.
 * Drawing() gives unsaved records, and upserts carry the stored revision back into them, so saving
 * one variable repeatedly walks through revisions 1, 2, 3. Copies with an older revision, and
 * fresh records with a deleted key, must be refused.
 */
#include "store/repository/canvas/drawing_store.h"

#include "store/repository/core/test_store.h"

namespace zolvex::repository {
namespace {

using model::ZadavuDrawing;

class DrawingStoreTest : public StoreTest {
 protected:
  // The content fields differ from what a tombstone stores, such as 3 pages against 1, so the
  // deletion test can see each checked one change.
  ZadavuDrawing Drawing(std::string id, std::string zadavu = "z1") {
    ZadavuDrawing d;
    d.user_id = "u1";
    d.zadavu_id = std::move(zadavu);
    d.drawing_id = std::move(id);
    d.engine = "tldraw";
    d.revision = 0;
    d.snapshot_json = "{\"shapes\":[1,2]}";
    d.shape_count = 2;
    d.page_count = 3;
    d.preview_resource_id = "prev";
    d.render_resource_id = "rend";
    d.render_width = 640;
    return d;
  }
};

TEST_F(DrawingStoreTest, CreateAndSaveUnderRevision) {
  ZadavuDrawing d = Drawing("d1");
  ASSERT_TRUE(UpsertZadavuDrawing(repo_, d));
  EXPECT_EQ(d.revision, 1);
  ZadavuDrawing dup = Drawing("d1");
  Status st = UpsertZadavuDrawing(repo_, dup);
  EXPECT_TRUE(!st && st.error().SameAs(kErrZadavuRevisionChanged));

  // The content is the same as stored, yet the save still raises the revision.
  ASSERT_TRUE(UpsertZadavuDrawing(repo_, d));
  EXPECT_EQ(d.revision, 2);
  // Holds revision 2 while the next save takes the row to 3.
  ZadavuDrawing stale = d;
  ASSERT_TRUE(UpsertZadavuDrawing(repo_, d));
  EXPECT_EQ(d.revision, 3);
  st = UpsertZadavuDrawing(repo_, stale);
  EXPECT_TRUE(!st && st.error().SameAs(kErrZadavuRevisionChanged));
  EXPECT_EQ(stale.revision, 2);
  // A positive revision never creates: with no row to update, the answer is a revision mismatch,
  // not kErrNotFound.
  ZadavuDrawing missing = Drawing("nope");
  missing.revision = 1;
  st = UpsertZadavuDrawing(repo_, missing);
  EXPECT_TRUE(!st && st.error().SameAs(kErrZadavuRevisionChanged));
}

TEST_F(DrawingStoreTest, TombstoneEmptiesAndIsFinal) {
  ZadavuDrawing d = Drawing("d1");
  ASSERT_TRUE(UpsertZadavuDrawing(repo_, d));
  ASSERT_TRUE(UpsertZadavuDrawing(repo_, d));  // revision 2
  // Sets the deletion time apart from the creation time, so the tombstoned_at check cannot pass on
  // the older one.
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(TombstoneZadavuDrawing(repo_, "u1", "z1", "d1", clock_.Now()));
  ASSERT_TRUE(TombstoneZadavuDrawing(repo_, "u1", "z1", "d1", clock_.Now()));
  auto t = ZadavuDrawingIncludingDeleted(repo_, "u1", "z1", "d1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->snapshot_json, "{}");
  EXPECT_EQ(t->shape_count, 0);
  EXPECT_EQ(t->page_count, 1);
  EXPECT_EQ(t->preview_resource_id, "");
  EXPECT_EQ(t->render_resource_id, "");
  EXPECT_EQ(t->render_width, 0);
  // Deletion neither raises nor resets the revision.
  EXPECT_EQ(t->revision, 2);
  EXPECT_EQ(t->engine, "tldraw");
  EXPECT_EQ(t->tombstoned_at, clock_.Now());
  EXPECT_FALSE(ZadavuDrawingForUser(repo_, "u1", "z1", "d1"));
  EXPECT_TRUE(ZadavuDrawings(repo_, "u1", "z1")->empty());

  // 0 tries a create and 2 a save at the tombstone's own revision; both get the deleted error
  // because that check comes before the revision is compared.
  for (int64_t revision : {0, 2}) {
    ZadavuDrawing again = Drawing("d1");
    again.revision = revision;
    Status st = UpsertZadavuDrawing(repo_, again);
    EXPECT_TRUE(!st && st.error().SameAs(kErrCanvasDrawingDeleted)) << revision;
  }
  Status never = TombstoneZadavuDrawing(repo_, "u1", "z1", "never", clock_.Now());
  EXPECT_TRUE(!never && never.error().Is(kErrNotFound));
}

TEST_F(DrawingStoreTest, ListsAndCanvasTombstones) {
  // Created as b, then a, at one clock time, so finding a first shows the order by drawing id and
  // not by insertion.
  for (std::string id : {"b", "a"}) {
    ZadavuDrawing d = Drawing(id);
    ASSERT_TRUE(UpsertZadavuDrawing(repo_, d));
  }
  ZadavuDrawing other = Drawing("c", "z2");
  ASSERT_TRUE(UpsertZadavuDrawing(repo_, other));
  auto list = ZadavuDrawings(repo_, "u1", "z1");
  ASSERT_TRUE(list && list->size() == 2);
  EXPECT_EQ((*list)[0].drawing_id, "a");  // equal update times: by drawing id
  EXPECT_EQ((*list)[0].snapshot_json, "");
  EXPECT_EQ((*list)[0].page_count, 3);

  // No drawing has this canvas id, and the call still succeeds.
  ASSERT_TRUE(TombstoneZadavuDrawingsForZadavu(repo_, "u1", "empty", clock_.Now()));
  ASSERT_TRUE(TombstoneZadavuDrawingsForZadavu(repo_, "u1", "z1", clock_.Now()));
  EXPECT_TRUE(ZadavuDrawings(repo_, "u1", "z1")->empty());
  // The drawing of the other canvas of the same user stays live.
  EXPECT_EQ(ZadavuDrawings(repo_, "u1", "z2")->size(), 1u);
}

}  // namespace
}  // namespace zolvex::repository
