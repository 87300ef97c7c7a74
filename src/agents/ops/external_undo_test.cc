/*
 * Tests BuildRestoredDocumentForExternalUndo on plain documents, without a store or domain. One
 * sample write from revision 3 to 4 serves all tests, and the revision passed in selects the path:
 * 4 restores the whole snapshot, 6 reverts by id, and 2 is refused. A table of cases covers the
 * refusals and the details they carry.
 */
#include "agents/ops/external_undo.h"

#include <gtest/gtest.h>

#include "agents/ops/error.h"
#include "base/kernel/json.h"

namespace zolvex::ops {
namespace {

// An outside write that created node a, updated node b and deleted edge e1
// on a canvas that went from revision 3 to 4.
ExternalZadavuWrite Write() {
  ExternalZadavuWrite w;
  w.op_id = "w1";
  w.zadavu_id = "c1";
  w.op = "zadavu.nodes.create";
  w.caller_kind = "external";
  w.revision_before = 3;
  w.revision_after = 4;
  w.created_node_ids = {"a"};
  w.updated_node_ids = {"b"};
  w.changed_node_ids = {"a", "b"};
  w.deleted_edge_ids = {"e1"};
  // Node c is in both snapshots but in none of the id lists, so it stands for content the write
  // did not touch.
  w.before_document =
      R"({"revision":3,"nodes":[{"id":"b","title":"旧","type":"text"},{"id":"c","title":"C"}],)"
      R"("connections":[{"id":"e1","fromNodeId":"b","toNodeId":"c"}]})";
  w.after_document =
      R"({"revision":4,"nodes":[{"id":"b","title":"新","type":"text"},{"id":"c","title":"C"},)"
      R"({"id":"a","title":"A"}],"connections":[]})";
  return w;
}

// The result is dereferenced unchecked, so the text must be a valid JSON object.
boost::json::object Doc(std::string_view text) { return *ParseJsonObject(text); }

// Flattens a result to one string, so a table row can compare reason and message together.
std::string Reason(const Result<boost::json::object>& r) {
  if (r) return "<ok>";
  const Error* e = FindOpError(r.error());
  return e ? e->reason + ": " + e->message : r.error().Text();
}

TEST(ExternalUndoTest, UnmovedCanvasGetsTheWholeEarlierDocumentBack) {
  auto doc = BuildRestoredDocumentForExternalUndo(Write(), Doc(Write().after_document), 4);
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->at("id"), "c1");
  // The snapshot itself says 3; the 4 shows that the current revision was written over it.
  EXPECT_EQ(doc->at("revision"), 4);
  EXPECT_EQ(doc->at("nodes").get_array().size(), 2u);
  EXPECT_EQ(doc->at("connections").get_array().size(), 1u);
}

TEST(ExternalUndoTest, MovedCanvasRevertsOnlyWhatTheWriteTouched) {
  // Someone renamed c afterwards; a and b stand as the write left them, with
  // their keys in another order.
  const auto current =
      Doc(R"({"revision":6,"viewport":{"k":2},"nodes":[{"type":"text","title":"新","id":"b"},)"
          R"({"id":"c","title":"C2"},{"title":"A","id":"a"},"stray"],"connections":[]})");
  auto doc = BuildRestoredDocumentForExternalUndo(Write(), current, 6);
  ASSERT_TRUE(doc) << doc.error().Text();
  // Comparing the text fixes the order too: b is replaced in place, a is gone, c keeps its later
  // title, and the entry without an id survives.
  EXPECT_EQ(WriteJson(doc->at("nodes")),
            R"([{"id":"b","title":"旧","type":"text"},{"id":"c","title":"C2"},"stray"])");
  EXPECT_EQ(WriteJson(doc->at("connections")), R"([{"id":"e1","fromNodeId":"b","toNodeId":"c"}])");
  EXPECT_EQ(doc->at("revision"), 6);
  // The viewport appears in neither snapshot, so it can only have come from the current canvas.
  EXPECT_EQ(doc->at("viewport").at("k"), 2);
}

TEST(ExternalUndoTest, RefusesWhatCannotBeRevertedWithoutLosingLaterWork) {
  struct Case {
    std::string name;
    // An empty function means the sample write is used unchanged.
    std::function<void(ExternalZadavuWrite&)> edit;
    std::string current;
    int64_t revision;
    std::string want;
  };
  const std::string touched =
      "zadavu_changed_since_write: 画布在该次外部写入后又修改了相关节点，已停止覆盖";
  const std::string moved = "zadavu_changed_since_write: 画布在该次外部写入后又被修改，已停止覆盖";
  // The first three cases pass the revision check and fail on an id. The next three stop before
  // ids are compared, so their documents need no nodes. The last has a matching revision and still
  // fails, because the snapshot is tested first.
  const Case cases[] = {
      {"b edited again",
       {},
       R"({"revision":6,"nodes":[{"id":"b","title":"再改"},{"id":"a","title":"A"}],"connections":[]})",
       6,
       touched},
      {"a removed since",
       {},
       R"({"revision":6,"nodes":[{"id":"b","title":"新","type":"text"}]})",
       6,
       touched},
      {"deleted edge id used again",
       {},
       R"({"revision":6,"nodes":[{"id":"b","title":"新","type":"text"},{"id":"a","title":"A"}],)"
       R"("connections":[{"id":"e1","fromNodeId":"a","toNodeId":"b"}]})",
       6,
       touched},
      {"whole-document write", [](ExternalZadavuWrite& w) { w.document_updated = true; },
       R"({"revision":6})", 6, moved},
      {"timeline write", [](ExternalZadavuWrite& w) { w.timeline_updated = true; },
       R"({"revision":6})", 6, moved},
      {"canvas behind the write", {}, R"({"revision":2})", 2, moved},
      {"no snapshot", [](ExternalZadavuWrite& w) { w.before_document.clear(); },
       R"({"revision":4})", 4, "missing_undo_snapshot: 该次写入缺少撤销快照"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh write, so an edit does not leak into the next one.
    ExternalZadavuWrite w = Write();
    if (c.edit) c.edit(w);
    auto doc = BuildRestoredDocumentForExternalUndo(w, Doc(c.current), c.revision);
    EXPECT_EQ(Reason(doc), c.want) << c.name;
    if (!doc && c.want.starts_with("zadavu_changed")) {
      const Error* e = FindOpError(doc.error());
      EXPECT_EQ(e->details.at("currentRevision"), c.revision) << c.name;
      EXPECT_EQ(e->details.at("writeRevision"), 4) << c.name;
    }
  }
}

}  // namespace
}  // namespace zolvex::ops
