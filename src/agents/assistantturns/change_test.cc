/*
 * Checks how a turn's change is derived from operation receipts, how it is matched against a
 * document, and when a set of operations accounts for a span of revisions. The tests share one
 * small story: user u1's turn ab12 on canvas z1, starting at revision 4, with kBefore and kAfter
 * as the document on either side of it. Inputs are built in memory, so no store is involved.
 * Receipts feed ChangeFromReceipts, and the match tests pass its result on to MatchesChange, with
 * DeclareDocumentChanges in between when the whole document was replaced.
 */
#include "agents/assistantturns/change.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agents/assistantturns/error.h"
#include "base/kernel/json.h"

namespace zolvex::assistantturns {
namespace {

// The user and turn ids must agree with Turn(). The canvas and the revision travel inside
// `result`, so a test changes those by changing the JSON text.
model::AgentOpRecord Receipt(std::string op_id, std::string op, std::string result,
                             std::string status = "succeeded") {
  model::AgentOpRecord r;
  r.user_id = "u1";
  r.op_id = std::move(op_id);
  r.op = std::move(op);
  r.result_json = std::move(result);
  r.status = std::move(status);
  r.turn_id = "ab12";
  return r;
}

// Starting at revision 4 makes 5 the lowest revision that counts as a change. No snapshots are
// set, so this is the single-canvas form until a test adds some.
Record Turn() {
  Record r;
  r.turn_id = "ab12";
  r.user_id = "u1";
  r.zadavu_id = "z1";
  r.revision_before = 4;
  return r;
}

// Dereferences the parse result unchecked, so the text has to be a JSON object.
json::object Doc(std::string_view text) { return *ParseJsonObject(text); }

// Before: n1 and n2 at revision 4. The turn moves n1, creates n3 and
// configures it.
constexpr char kBefore[] =
    R"({"revision":4,"updatedAt":"t0","nodes":[{"id":"n1","x":0},{"id":"n2","x":5}],)"
    R"("connections":[{"id":"e1","from":"n1","to":"n2"}],"timeline":{"clips":[]}})";
// Differs from kBefore in n1's x (0 to 9) and the added n3, plus "revision" and "updatedAt", which
// the match ignores.
constexpr char kAfter[] =
    R"({"revision":7,"updatedAt":"t1","nodes":[{"id":"n1","x":9},{"id":"n2","x":5},)"
    R"({"id":"n3","prompt":"猫"}],"connections":[{"id":"e1","from":"n1","to":"n2"}],)"
    R"("timeline":{"clips":[]}})";

// Each receipt takes the next revision, 5, 6 and 7 after the turn's 4. n3 is created and then
// configured, so it belongs in both the created and the updated ids.
std::vector<model::AgentOpRecord> MoveCreateConfigure() {
  return {Receipt("op-move", "zadavu.node.move", R"({"zadavuId":"z1","revision":5,"nodeId":"n1"})"),
          Receipt("op-create", "zadavu.nodes.create",
                  R"({"zadavuId":"z1","revision":6,"created":[{"id":"n3","type":"image"}]})"),
          Receipt("op-config", "zadavu.node.configure",
                  R"({"zadavuId":"z1","revision":7,"nodeId":"n3"})")};
}

TEST(TurnChange, ReceiptSequencesGiveTheirChange) {
  struct Case {
    std::string name;
    std::vector<model::AgentOpRecord> receipts;
    std::optional<std::string> want;  // the change's stored form
  };
  // In "same revision twice", b's revision 5 does not rise above a's, so neither b nor its node n2
  // enters the change. In the out-of-order case the operations come out by revision (d1 at 5, d2
  // at 6, t at 7), 5.0 is read as 5, and " e1" is trimmed, so it merges with d2's "e1" and leaves
  // e0 and e1.
  const std::vector<Case> cases = {
      {"move, create, configure", MoveCreateConfigure(),
       R"({"revisionBefore":4,"revisionAfter":7,"createdNodeIds":["n3"],)"
       R"("updatedNodeIds":["n1","n3"],"createdEdgeIds":null,)"
       R"("operationIds":["op-move","op-create","op-config"]})"},
      {"same revision twice counts once",
       {Receipt("a", "zadavu.node.update", R"({"zadavuId":"z1","revision":5,"nodeId":"n1"})"),
        Receipt("b", "zadavu.node.update", R"({"zadavuId":"z1","revision":5,"nodeId":"n2"})")},
       R"({"revisionBefore":4,"revisionAfter":5,"createdNodeIds":null,"updatedNodeIds":["n1"],)"
       R"("createdEdgeIds":null,"operationIds":["a"]})"},
      {"edge not created",
       {Receipt("e", "zadavu.edge.create",
                R"({"zadavuId":"z1","revision":5,"created":false,"edgeId":"e9"})")},
       std::nullopt},
      {"revision not past the start",
       {Receipt("old", "zadavu.node.update", R"({"zadavuId":"z1","revision":4,"nodeId":"n1"})"),
        Receipt("none", "zadavu.node.update", R"({"zadavuId":"z1","nodeId":"n1"})")},
       std::nullopt},
      {"out of order, deletes merged",
       {Receipt(
            "d2", "zadavu.node.delete",
            R"({"zadavuId":"z1","revision":6,"deletedNodeIds":["n2"],"deletedEdgeIds":["e1"]})"),
        Receipt("d1", "zadavu.edge.delete",
                R"({"zadavuId":"z1","revision":5.0,"deletedEdgeIds":[" e1","e0"]})"),
        Receipt("t", "zadavu.timeline.update",
                R"({"zadavuId":"z1","revision":7,"timelineUpdated":true})")},
       R"({"deletedEdgeIds":["e0","e1"],"deletedNodeIds":["n2"],"revisionBefore":4,)"
       R"("revisionAfter":7,"createdNodeIds":null,"updatedNodeIds":null,"createdEdgeIds":null,)"
       R"("operationIds":["d1","d2","t"],"timelineUpdated":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ChangeFromReceipts(c.receipts, Turn());
    ASSERT_TRUE(got) << got.error().Text();
    // Having no change is a success with an empty optional, not an error, which is why the result
    // itself is asserted first.
    if (!c.want) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    auto want = DecodeChange(*c.want);
    ASSERT_TRUE(want);
    // Compared as decoded values, so the key order of the expected text does not matter; the
    // encoded form is printed on a mismatch.
    EXPECT_EQ(**got, *want) << *EncodeChange(**got);
  }
}

// Without snapshots, one receipt whose result names no canvas fails the whole derivation. Once the
// turn has snapshots the same receipt is skipped, while a canvas that has no snapshot is an error.
TEST(TurnChange, ReceiptsOfAnotherCanvasOrUnreadable) {
  auto other = ChangeFromReceipts({Receipt("w", "task.wait", R"({"taskId":"t1"})")}, Turn());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "助手操作回执的画布归属不一致，已保留撤销快照");
  auto broken = ChangeFromReceipts({Receipt("b", "zadavu.node.update", "{")}, Turn());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "助手操作回执损坏，已保留撤销快照");

  // Each snapshot brings its own starting revision, 4 for z1 and 10 for z2, so revision 11 counts
  // as a change on z2. z3 is left out on purpose.
  Record multi = Turn();
  multi.zadavu_snapshots["z2"] = ZadavuSnapshot{10, "{}"};
  multi.zadavu_snapshots["z1"] = ZadavuSnapshot{4, kBefore};
  auto missing = ChangeFromReceipts(
      {Receipt("x", "zadavu.node.update", R"({"zadavuId":"z3","revision":2,"nodeId":"a"})")},
      multi);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "助手回执缺少目标画布快照");
  // With snapshots, a receipt of no canvas is ignored; canvases come out in
  // id order and the top level mirrors the turn's own canvas.
  auto both = ChangeFromReceipts(
      {Receipt("w", "task.wait", R"({"taskId":"t1"})"),
       Receipt("y", "zadavu.node.update", R"({"zadavuId":"z2","revision":11,"nodeId":"b"})"),
       Receipt("x", "zadavu.node.update", R"({"zadavuId":"z1","revision":5,"nodeId":"a"})")},
      multi);
  ASSERT_TRUE(both) << both.error().Text();
  ASSERT_TRUE(both->has_value());
  const Change& c = **both;
  ASSERT_EQ(c.zadavu_changes.size(), 2u);
  EXPECT_EQ(c.zadavu_changes[0].zadavu_id, "z1");
  EXPECT_EQ(c.zadavu_changes[1].zadavu_id, "z2");
  // Taken from z2's snapshot; the turn's own revision_before is 4.
  EXPECT_EQ(c.zadavu_changes[1].revision_before, 10);
  EXPECT_EQ(c.zadavu_id, "z1");
  EXPECT_EQ(c.revision_after, 5);
  EXPECT_EQ(c.updated_node_ids, std::vector<std::string>{"a"});
}

TEST(TurnChange, LaterEditsAndTheMatch) {
  auto change = ChangeFromReceipts(MoveCreateConfigure(), Turn());
  ASSERT_TRUE(change && change->has_value());
  const json::object before = Doc(kBefore);
  struct Case {
    std::string name;
    std::string current;
    bool matches;
  };
  // The change lists n3 as created and n1 and n3 as updated. A created node may sit elsewhere in
  // the list and hold other content, as the case with n3 first and a new prompt shows. n1 and n2
  // both stood before the turn, so swapping them fails even though n1 was updated, and so does x
  // going from 5 to 6 on the unlisted n2.
  const std::vector<Case> cases = {
      {"as the turn left it", kAfter, true},
      {"only updatedAt, revision and remoteContentHash",
       R"({"revision":9,"updatedAt":"t2","remoteContentHash":"h","nodes":[{"id":"n1","x":9},)"
       R"({"id":"n2","x":5},{"id":"n3","prompt":"猫"}],"connections":[{"id":"e1","from":"n1","to":"n2"}],)"
       R"("timeline":{"clips":[]}})",
       true},
      {"created node elsewhere in the list",
       R"({"revision":7,"nodes":[{"id":"n3","prompt":"狗"},{"id":"n1","x":9},{"id":"n2","x":5}],)"
       R"("connections":[{"id":"e1","from":"n1","to":"n2"}],"timeline":{"clips":[]}})",
       true},
      {"untouched node edited",
       R"({"revision":8,"nodes":[{"id":"n1","x":9},{"id":"n2","x":6},{"id":"n3"}],)"
       R"("connections":[{"id":"e1","from":"n1","to":"n2"}],"timeline":{"clips":[]}})",
       false},
      {"untouched nodes reordered",
       R"({"revision":8,"nodes":[{"id":"n2","x":5},{"id":"n1","x":9},{"id":"n3"}],)"
       R"("connections":[{"id":"e1","from":"n1","to":"n2"}],"timeline":{"clips":[]}})",
       false},
      {"timeline changed",
       R"({"revision":8,"nodes":[{"id":"n1","x":9},{"id":"n2","x":5},{"id":"n3"}],)"
       R"("connections":[{"id":"e1","from":"n1","to":"n2"}],"timeline":{"clips":[1]}})",
       false},
      {"edge deleted",
       R"({"revision":8,"nodes":[{"id":"n1","x":9},{"id":"n2","x":5},{"id":"n3"}],)"
       R"("connections":[],"timeline":{"clips":[]}})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MatchesChange(before, Doc(c.current), *change), c.matches);
  }
  // With no change there is nothing to vouch for the canvas, so even the exact document the turn
  // left is refused.
  EXPECT_FALSE(MatchesChange(before, Doc(kAfter), std::nullopt));
}

// A commit receipt names no nodes, so the lists can be filled in only by comparing the two
// documents: turn.document is the earlier side and the callback supplies the current one.
TEST(TurnChange, ReplacedDocumentIsDeclaredAndMatchedByHash) {
  Record turn = Turn();
  turn.document = kBefore;
  auto change = ChangeFromReceipts(
      {Receipt("c", "zadavu.document.commit", R"({"zadavuId":"z1","revision":5})")}, turn);
  ASSERT_TRUE(change && change->has_value());
  ASSERT_TRUE(
      DeclareDocumentChanges(*change, turn, [](const std::string& id) -> Result<std::string> {
        EXPECT_EQ(id, "z1");
        return std::string(kAfter);
      }));
  const Change& c = **change;
  EXPECT_EQ(c.document_hash, DocumentHash(json::value(Doc(kAfter))));
  // "connections" and "timeline" are equal on both sides; "revision" and "updatedAt" differ but
  // are not reported as changed fields.
  EXPECT_EQ(c.updated_fields, std::vector<std::string>{"nodes"});
  EXPECT_EQ(c.created_node_ids, std::vector<std::string>{"n3"});
  // n2 is identical in both documents and n3 is new, which leaves n1.
  EXPECT_EQ(c.updated_node_ids, std::vector<std::string>{"n1"});
  EXPECT_TRUE(c.deleted_node_ids.empty());
  EXPECT_TRUE(MatchesChange(Doc(kBefore), Doc(kAfter), *change));
  // The stored hash is that of kAfter, so the document from before the turn must not pass.
  EXPECT_FALSE(MatchesChange(Doc(kBefore), Doc(kBefore), *change));

  // "[1]" is valid JSON but no object, and is reported as a corrupt file instead of being treated
  // as an empty document.
  auto corrupt = DeclareDocumentChanges(
      *change, turn, [](const std::string&) -> Result<std::string> { return std::string("[1]"); });
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(FindTurnError(corrupt.error())->reason, "turn_file_corrupt");
}

// The span leaves out its start and includes its end: (4, 7] needs revisions 5, 6 and 7, each
// taken once by a succeeded receipt on the canvas.
TEST(TurnChange, OperationsMustCoverTheWholeSpan) {
  auto r = [](std::string id, int rev, std::string status = "succeeded") {
    return Receipt(std::move(id), "zadavu.node.update",
                   R"({"zadavuId":"z1","revision":)" + std::to_string(rev) + "}",
                   std::move(status));
  };
  EXPECT_TRUE(OperationsCoverSpan({r("a", 5), r("b", 6), r("c", 7)}, "z1", {"a", "b", "c"}, 4, 7));
  // Revision 6 belongs to no listed operation, so another writer may have taken it.
  EXPECT_FALSE(OperationsCoverSpan({r("a", 5), r("b", 7)}, "z1", {"a", "b"}, 4, 7));
  // The count of three is right, but 5 appears twice and 6 not at all, so counting receipts would
  // not be enough.
  EXPECT_FALSE(OperationsCoverSpan({r("a", 5), r("b", 5), r("c", 7)}, "z1", {"a", "b", "c"}, 4, 7));
  EXPECT_FALSE(OperationsCoverSpan({r("a", 5), r("b", 6), r("c", 7)}, "z2", {"a", "b", "c"}, 4, 7));
  EXPECT_FALSE(OperationsCoverSpan({r("a", 5), r("b", 6, "running"), r("c", 7)}, "z1",
                                   {"a", "b", "c"}, 4, 7));
  // One receipt cannot answer for an id listed twice, even though revision 5 is covered.
  EXPECT_FALSE(OperationsCoverSpan({r("a", 5)}, "z1", {"a", "a"}, 4, 5));
  // An empty span with no operations is refused, not taken as trivially covered.
  EXPECT_FALSE(OperationsCoverSpan({}, "z1", {}, 4, 4));
}

TEST(TurnChange, DocumentHelpers) {
  EXPECT_EQ(JsonWholeNumber(json::value(5.0)), 5);
  EXPECT_EQ(JsonWholeNumber(json::value(5.5)), std::nullopt);
  EXPECT_EQ(JsonWholeNumber(json::value("5")), std::nullopt);
  // 7.9 is truncated to 7, whereas JsonWholeNumber refuses 5.5; a revision held as text counts as
  // missing and gives 0.
  EXPECT_EQ(DocumentRevision(Doc(R"({"revision":7.9})")), 7);
  EXPECT_EQ(DocumentRevision(Doc(R"({"revision":"7"})")), 0);
  // Trimming comes before the duplicate check, so " b" and "b" become one entry, and the empty
  // string is dropped.
  EXPECT_EQ(UniqueSorted({" b", "a", "b", ""}), (std::vector<std::string>{"a", "b"}));
  // The hash is SHA-256 of the hash form: keys sorted, "<" escaped.
  EXPECT_EQ(DocumentHash(json::value(Doc(R"({"b":"<","a":1})"))),
            DocumentHash(json::value(Doc(R"({"a":1.0,"b":"\u003c"})"))));
  auto [assets, tasks] = AssociatedReferences(
      R"({"nodes":[{"id":"n1","metadata":{"generationBatch":{"taskId":" t2 ",)"
      R"("agentGenerationContinuation":{"taskId":"t1"}}}},{"id":"n2","metadata":{}}]})");
  // Both the batch's own task and the continuation nested inside it are found; " t2 " is trimmed,
  // and the ids are sorted, not kept in document order.
  EXPECT_EQ(tasks, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_TRUE(AssociatedReferences("{").second.empty());
}

}  // namespace
}  // namespace zolvex::assistantturns
