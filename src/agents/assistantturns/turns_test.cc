/*
 * Runs the turn ledger through the life of an assistant turn: begin, guarded canvas writes,
 * finalize or reaping, undo, and the reads that host, history and proposal checks make. Most tests
 * begin a turn, write through the guard so that the begin document is snapshotted and a receipt
 * left, and then compare stored canvas text, revisions and table columns. Canvas, ledger and clock
 * come from the shared fixture, so revisions run on through a test and have to be read at the
 * moment they matter. Refusals are checked by reason code and often by exact message, together
 * with what must have stayed unchanged.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "agents/assistantturns/turn_test_support.h"
#include "base/kernel/time_text.h"
#include "store/repository/canvas/canvas_store.h"
#include "workbench/canvas/document.h"

namespace zolvex::assistantturns {
namespace {

using std::chrono::minutes;

class TurnsTest : public TurnLedgerTest {
 protected:
  // Writes the row straight to the table, so a test can pick any state and even a turn that was
  // never begun, as "b2" is. Only id, turn and state vary; source_turn_id is the same in each row,
  // so rows can be told apart only by turn_id. A failed ASSERT here returns from this helper
  // alone: the test is marked failed but runs on.
  void Continuation(const std::string& id, const std::string& turn, const std::string& state) {
    model::AssistantContinuation c;
    c.id = id;
    c.user_id = "u1";
    c.zadavu_id = "z1";
    c.session_id = kSessionOne;
    c.scope_id = "s";
    c.source_turn_id = "5050";
    c.proposal_id = "p";
    c.kind = "image";
    c.turn_id = turn;
    c.state = state;
    c.created_at = c.updated_at = clock_.Now();
    ASSERT_TRUE(Succeeded(sqldb::Insert(*db_, c)));
  }
  std::string ContinuationState(const std::string& id) {
    auto v = db_->QueryValue("SELECT state FROM assistant_continuations WHERE id = ?", {id});
    return v && *v ? (*v)->AsText() : "<none>";
  }
};

TEST_F(TurnsTest, BeginAnswersOneTurnPerScope) {
  Input in;
  // One id is repeated with a leading blank and the order is reversed. The scope has to reduce
  // this list to n1 and n2, because the later call with {"n1", "n2"} must count as the same scope.
  in.selected_node_ids = {"n2", " n1", "n1"};
  in.skill_pins = {TestPin("s1", 'a', "one")};
  auto first = Begin("ab12", in);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, Revision("z1"));
  EXPECT_EQ(Column("state", "ab12"), "open");
  // The input names no permission mode, so this is the default that Begin stores.
  EXPECT_EQ(Column("permission_mode", "ab12"), "zadavu");

  // The canvas moves on; the same scope (order, padding and labels aside)
  // answers the revision the turn began at.
  SaveCanvas("z1", "[]");
  Input same = in;
  same.selected_node_ids = {"n1", "n2"};
  same.skill_pins = {TestPin("s1", 'a', "another label")};
  // The blanks around the id are trimmed before the lookup. The answer must come from the stored
  // turn: reading the canvas's revision anew would give the one left by the save just made.
  auto again = Begin(" ab12 ", same);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *first);
  // Repeating Begin is idempotent: it finds the row of the first call and adds none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assistant_turns"), 1);

  // The cases call the ledger itself with their own user and canvas, and each departs from the
  // accepted call in what its name says. The bad ids isolate one rule apiece: " ABC " fails for
  // its capitals, since padding alone is accepted, and 65 times 'a' is valid hex, so only its
  // length can refuse it.
  struct Case {
    std::string name, turn;
    Input input;
    std::string user, canvas, reason, message;
  };
  Input other_selection = in;
  other_selection.selected_node_ids = {"n1"};
  Input other_mode = in;
  other_mode.permission_mode = "full-access";
  Input other_version = in;
  // The same skill in another version is another scope, whereas another label, as accepted above,
  // is not.
  other_version.skill_pins = {TestPin("s1", 'b')};
  Input admin = in;
  admin.permission_mode = "admin";
  const std::string conflict = "同一轮次标识已用于不同的范围或身份";
  // The last two cases use the fresh id "cd34", because with "ab12" the conflict with the stored
  // turn could answer in place of the check they are after.
  const std::vector<Case> cases = {
      {"another selection", "ab12", other_selection, "u1", "z1", "turn_id_conflict", conflict},
      {"another mode", "ab12", other_mode, "u1", "z1", "turn_id_conflict", conflict},
      {"another pin version", "ab12", other_version, "u1", "z1", "turn_id_conflict", conflict},
      {"another canvas", "ab12", in, "u1", "z2", "turn_id_conflict", conflict},
      {"another user", "ab12", in, "u2", "z1", "turn_id_conflict", conflict},
      {"upper case", " ABC ", in, "u1", "z1", "turn_not_found", "轮次标识无效"},
      {"65 characters", std::string(65, 'a'), in, "u1", "z1", "turn_not_found", "轮次标识无效"},
      {"not hex", "abz", in, "u1", "z1", "turn_not_found", "轮次标识无效"},
      {"unknown mode", "cd34", admin, "u1", "z1", "invalid_permission_mode", "助手权限无效"},
      {"blank canvas", "cd34", in, "u1", " ", "turn_identity_required",
       "助手回合需要用户和画布身份"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ledger_->Begin(c.user, c.canvas, c.turn, c.input);
    ASSERT_FALSE(got);
    EXPECT_EQ(TurnReason(got.error()), c.reason);
    EXPECT_EQ(got.error().Text(), c.message);
  }
  // Still the one row of the first Begin: a refused call must leave nothing behind, not even under
  // the unused id "cd34".
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assistant_turns"), 1);

  // Repeated node ids are merged quietly, but one skill in two versions has no single meaning and
  // is refused.
  Input twice;
  twice.skill_pins = {TestPin("s1", 'a'), TestPin("s1", 'b')};
  auto duplicate = Begin("ZZ", twice);  // the pins are checked before the id
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().Text(), "技能版本选择重复");
}

// There are 71 settled turns, numbered 0 to 70. The 64 newest, 7 to 70, keep their documents and 0
// to 6 fall beyond the limit; of those, 0 is spared by its receipt and 1 to 6 are emptied. The
// turn being begun keeps its document as well and takes none of the 64 places.
TEST_F(TurnsTest, BeginPrunesTheOldestDocumentsBeyondSixtyFour) {
  // The oldest settled turn has a receipt, so its document stays.
  std::vector<std::string> ids;
  for (int i = 0; i < 71; ++i) {
    Record r;
    char id[8];
    // Four lower-case hex digits make a valid turn id: 70 becomes "0046". With the terminator that
    // is five bytes of the eight.
    std::snprintf(id, sizeof id, "%04x", i);
    r.turn_id = id;
    r.user_id = "u1";
    r.zadavu_id = "z1";
    r.state = "settled";
    r.document = R"({"nodes":[]})";
    r.created_at = clock_.Now();
    // Each row needs its own created_at, as equal times would leave open which documents are the
    // oldest.
    clock_.Advance(minutes(1));
    auto row = RecordToModel(clock_.Now(), r);
    ASSERT_TRUE(row);
    // Inserting through the store gives a settled turn that still holds a document. Begin and
    // Finalize would not: Finalize clears the document of a turn that changed nothing.
    ASSERT_TRUE(*NewRepositoryStore(repo_)->Insert(nullptr, *row));
    ids.push_back(r.turn_id);
  }
  Receipt(ids[0], "zadavu.node.update", R"({"zadavuId":"z1","revision":1,"nodeId":"n1"})");
  ASSERT_TRUE(Succeeded(Begin("ffff")));
  EXPECT_EQ(Column("document", ids[0]), R"({"nodes":[]})");
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(Column("document", ids[i]), "") << i;
  for (int i = 7; i < 71; ++i) EXPECT_EQ(Column("document", ids[i]), R"({"nodes":[]})") << i;
  EXPECT_NE(Column("document", "ffff"), "");
}

TEST_F(TurnsTest, FinalizeWithoutARaisedRevisionKeepsNothingToUndo) {
  for (const char* turn : {"a1", "a2", "a3"}) ASSERT_TRUE(Succeeded(Begin(turn)));
  // The guard snapshots the canvas; the receipt raised no revision, so the
  // turn changed nothing.
  ASSERT_TRUE(Succeeded(repo_.Transaction([&](const repository::Repository& tx) {
    // The guard gets the repository of the running transaction. For a named turn it refuses a null
    // one, so that its check and snapshot belong to the same transaction as the write they
    // protect.
    return ledger_->VerifyOpenTurnInTx(&tx, "u1", "a1", "z1");
  })));
  // The column holds the JSON text "null" while there are no snapshots. After the guard it holds
  // one, which Finalize has to drop again for a turn without a change.
  EXPECT_NE(Column("zadavu_snapshots_json", "a1"), "null");
  // The receipt names the revision the canvas already had at Begin. A receipt alone is therefore
  // no change; its revision must lie above the one the turn began at.
  Receipt("a1", "zadavu.node.update",
          R"({"zadavuId":"z1","revision":)" + std::to_string(Revision("z1")) + "}");
  // All three turns are finalized, so the rows show both conditions: claimed and running ones end
  // as "done", while a waiting one stays although its turn has settled. The row of turn "b2" is
  // running too and stays, since that turn is not finalized.
  Continuation("c-claimed", "a1", "claimed");
  Continuation("c-running", "a2", "running");
  Continuation("c-waiting", "a3", "waiting");
  Continuation("c-other", "b2", "running");

  for (const char* turn : {"a1", "a2", "a3"}) ASSERT_TRUE(Succeeded(ledger_->Finalize(turn)));
  EXPECT_EQ(Column("state", "a1"), "settled");
  EXPECT_EQ(Column("change_json", "a1"), "");
  EXPECT_EQ(Column("document", "a1"), "");
  EXPECT_EQ(Column("zadavu_snapshots_json", "a1"), "null");
  EXPECT_EQ(ContinuationState("c-claimed"), "done");
  EXPECT_EQ(ContinuationState("c-running"), "done");
  EXPECT_EQ(ContinuationState("c-waiting"), "waiting");
  EXPECT_EQ(ContinuationState("c-other"), "running");

  // Once more, an unknown and an invalid turn: nothing to do.
  EXPECT_TRUE(Succeeded(ledger_->Finalize("a1")));
  EXPECT_TRUE(Succeeded(ledger_->Finalize("beef")));
  EXPECT_TRUE(Succeeded(ledger_->Finalize("NOT A TURN")));
  // A settled turn with no change is told apart from an unknown one: it is found, and refused for
  // having nothing to restore.
  auto undo = ledger_->Undo("u1", "z1", "a1");
  ASSERT_FALSE(undo);
  EXPECT_EQ(TurnReason(undo.error()), "turn_has_no_change");
  EXPECT_EQ(undo.error().Text(), "这一轮没有改动画布");
}

TEST_F(TurnsTest, TheGuardRefusesAndSnapshotsTheBeginDocument) {
  const std::string begin_document = Document("z1");
  const int64_t begin_revision = Revision("z1");
  Input read_only;
  read_only.permission_mode = "read-only";
  ASSERT_TRUE(Succeeded(Begin("0001", read_only)));
  ASSERT_TRUE(Succeeded(Begin("0002")));
  // This row goes in through the store, giving u2 a read-only turn on z1. When u1 names it the
  // answer must be turn_not_open and not scope_denied, which fixes that the owner is checked
  // before the permission mode.
  Record foreign;
  foreign.turn_id = "0003";
  foreign.user_id = "u2";
  foreign.zadavu_id = "z1";
  foreign.state = "open";
  foreign.permission_mode = "read-only";
  auto foreign_row = RecordToModel(clock_.Now(), foreign);
  ASSERT_TRUE(foreign_row);
  ASSERT_TRUE(*NewRepositoryStore(repo_)->Insert(nullptr, *foreign_row));

  struct Case {
    std::string name, turn, canvas, user, reason, message;
  };
  // The errors come from the guard and pass through Write unchanged. Turn "0002" has the default
  // mode, which ties it to the canvas it began on; that is why z2 is refused here although a
  // full-access turn may write to two canvases.
  const std::vector<Case> cases = {
      {"read-only", "0001", "z1", "u1", "scope_denied", "本轮助手只能读取"},
      {"another user's read-only turn", "0003", "z1", "u1", "turn_not_open",
       "这一轮不存在或已结束"},
      {"another canvas of a zadavu turn", "0002", "z2", "u1", "turn_not_open",
       "这一轮不存在或已结束"},
      {"no such turn", "0009", "z1", "u1", "turn_not_open", "这一轮不存在或已结束"},
      {"invalid id", "XYZ", "z1", "u1", "turn_not_found", "轮次标识无效"},
      {"blank canvas", "0002", "", "u1", "turn_identity_required", "助手回合需要用户和画布身份"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Write(c.turn, c.canvas, "n1", "x", c.user);
    ASSERT_FALSE(st);
    EXPECT_EQ(TurnReason(st.error()), c.reason);
    EXPECT_EQ(st.error().Text(), c.message);
  }
  // A blank turn id means that no turn is involved, so the guard passes even without a
  // transaction. With a real turn the same null repository is an error, as the next call shows.
  EXPECT_TRUE(ledger_->VerifyOpenTurnInTx(nullptr, "u1", " ", "z1"));
  auto outside = ledger_->VerifyOpenTurnInTx(nullptr, "u1", "0002", "z1");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Text(), "助手回合校验必须在操作事务内执行");

  // Another writer moved the canvas since Begin: the snapshot is still the
  // document the turn began with, and a second write keeps it.
  Retitle("z1", "n2", "by hand");
  ASSERT_TRUE(Succeeded(Write("0002", "z1", "n1", "first")));
  ASSERT_TRUE(Succeeded(Write("0002", "z1", "n1", "second")));
  auto turn = ledger_->LoadTurn(nullptr, "0002");
  ASSERT_TRUE(turn);
  // The map holds one entry per canvas. Its revision_before is the revision at Begin, not the
  // higher one the hand edit had reached before the first write; a snapshot taken at that write
  // would put the hand edit into the turn's begin document.
  ASSERT_EQ(turn->zadavu_snapshots.size(), 1u);
  EXPECT_EQ(turn->zadavu_snapshots.at("z1").revision_before, begin_revision);
  EXPECT_EQ(turn->zadavu_snapshots.at("z1").document, begin_document);
}

TEST_F(TurnsTest, UndoRestoresOnlyWhatTheTurnLeft) {
  const std::string before = Document("z1");
  ASSERT_TRUE(Succeeded(Begin("0a")));
  ASSERT_TRUE(Succeeded(Write("0a", "z1", "n1", "one")));
  ASSERT_TRUE(Succeeded(Write("0a", "z1", "n2", "two")));
  ASSERT_TRUE(Succeeded(ledger_->Finalize("0a")));

  // A hand edit after the turn stops the undo and changes nothing.
  Retitle("z1", "n1", "by hand");
  const std::string edited = Document("z1");
  auto refused = ledger_->Undo("u1", "z1", "0a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(TurnReason(refused.error()), "zadavu_changed_since_turn");
  EXPECT_EQ(refused.error().Text(), "画布在这一轮之后又被改过，已停止撤销");
  EXPECT_EQ(Document("z1"), edited);
  EXPECT_FALSE(ledger_->Undone("u1", "z1", "0a"));

  // A turn whose two writes took the canvas on by two is undone to its
  // begin document.
  const std::string before_b = Document("z1");
  ASSERT_TRUE(Succeeded(Begin("0b")));
  ASSERT_TRUE(Succeeded(Write("0b", "z1", "n1", "three")));
  ASSERT_TRUE(Succeeded(Write("0b", "z1", "n2", "four")));
  // A turn of one canvas cannot be undone through another. The refusal must not use the turn up,
  // as the undo through z1 follows.
  auto wrong_canvas = ledger_->Undo("u1", "z2", "0b");
  ASSERT_FALSE(wrong_canvas);
  EXPECT_EQ(TurnReason(wrong_canvas.error()), "turn_not_found");
  // Read after both writes. The restore is a new save on top of them, so the revision goes up by
  // one and never returns to the number it had at Begin.
  const int64_t current = Revision("z1");
  auto undone = ledger_->Undo("u1", "z1", "0b");  // still open: built from its receipts
  ASSERT_TRUE(undone) << undone.error().Text();
  EXPECT_EQ(*undone, current + 1);
  auto restored = ParseJsonObject(Document("z1"));
  auto original = ParseJsonObject(before_b);
  ASSERT_TRUE(restored && original);
  // Only the nodes are compared, since the revision necessarily differs between the two documents.
  EXPECT_EQ(restored->at("nodes"), original->at("nodes"));
  EXPECT_TRUE(ledger_->Undone("u1", "z1", "0b"));
  EXPECT_EQ(Column("continuation_invalidated", "0b"), "1");

  // From here on each entry point has to notice the undone turn in its own way: a second undo and
  // a proposal get their own reasons, history still shows the turn but flagged, and the write
  // guard treats it as no longer open.
  auto again = ledger_->Undo("u1", "z1", "0b");
  ASSERT_FALSE(again);
  EXPECT_EQ(TurnReason(again.error()), "turn_already_undone");
  EXPECT_EQ(again.error().Text(), "这一轮已经撤销过了");
  auto proposal = ledger_->CheckProposalRunnable("u1", "z1", "0b");
  ASSERT_FALSE(proposal);
  EXPECT_EQ(TurnReason(proposal.error()), "turn_undone");
  EXPECT_EQ(proposal.error().Text(), "这一轮已撤销，不会生成。");
  auto history = ledger_->History("u1", "z1", "0b");
  ASSERT_TRUE(history && *history);
  EXPECT_TRUE((*history)->undone);
  auto guard = Write("0b", "z1", "n1", "after undo");
  ASSERT_FALSE(guard);
  EXPECT_EQ(TurnReason(guard.error()), "turn_not_open");
  (void)before;
}

// The restore is the ordinary save of the begin document, decoded and
// written again: the canvas stores exactly the text that saving that
// document by hand stores, whatever spellings of numbers it holds (one
// beyond 64-bit integers included, which the canvas's own edits refuse).
TEST_F(TurnsTest, UndoStoresWhatASaveOfTheBeginDocumentStores) {
  SaveCanvas("z1", R"([{"id":"n1","title":"a","w":1.50,"big":123456789012345678901234567890},)"
                   R"({"id":"n2","title":"b","meta":{"z":1e2,"a":"\u00e9\n"}}])");
  // The stored members, but those every save sets anew.
  const auto content = [](const std::string& text) {
    // The raw form keeps the value of each member as its text. Comparing that text shows a
    // difference such as 1.50 against 1.5, which a comparison of decoded numbers would hide.
    auto members = canvas::ParseRawObject(text);
    // ASSERT_TRUE needs a function that returns void, and this lambda returns a string. So the
    // failure is recorded with EXPECT_TRUE and an empty text is returned.
    EXPECT_TRUE(members) << text;
    if (!members) return std::string();
    for (const char* key : {"id", "revision", "createdAt", "updatedAt"}) members->erase(key);
    return canvas::EncodeRawObject(*members);
  };
  // The turn's write retitles a node in the stored text itself, so the
  // canvas still holds those numbers as written when it is undone.
  const auto retitle_in_text = [&](const std::string& from, const std::string& to) {
    return repo_.Transaction([&](const repository::Repository& tx) -> Status {
      // The order matters: the guard runs first so that it can snapshot the begin document before
      // the save changes the canvas, and the receipt comes last because it records the revision
      // that the save returns.
      ZX_RETURN_IF_ERROR(ledger_->VerifyOpenTurnInTx(&tx, "u1", "0c", "z1"));
      const canvas::Service c = canvas_->WithRepository(tx);
      ZX_ASSIGN_OR_RETURN(std::string text, c.UserZadavuProject("u1", "z1"));
      const size_t at = text.find(from);
      // Text that isn't found is an error; otherwise the unchanged canvas would be saved and the
      // turn would seem to have written something.
      if (at == std::string::npos) return Fail("no " + from);
      text.replace(at, from.size(), to);
      ZX_ASSIGN_OR_RETURN(canvas::UserDataSummary saved, c.UpsertUserZadavuProject("u1", text));
      return NodeUpdateReceipt(tx, "0c", "z1", "n1", saved.revision);
    });
  };
  const std::string before = Document("z1");
  ASSERT_TRUE(Succeeded(Begin("0c")));
  ASSERT_TRUE(Succeeded(retitle_in_text(R"("title":"a")", R"("title":"one")")));
  ASSERT_TRUE(Succeeded(retitle_in_text(R"("title":"one")", R"("title":"two")")));
  // Confirms that the thirty-digit number survived both writes as text. Had a write turned it into
  // a double, the undo would no longer meet the input this test is about.
  ASSERT_NE(Document("z1").find("123456789012345678901234567890"), std::string::npos);
  ASSERT_TRUE(Succeeded(ledger_->Finalize("0c")));
  const int64_t current = Revision("z1");
  auto undone = ledger_->Undo("u1", "z1", "0c");
  ASSERT_TRUE(undone) << undone.error().Text();
  EXPECT_EQ(*undone, current + 1);

  auto by_hand = ParseJsonObject(before);
  ASSERT_TRUE(by_hand);
  (*by_hand)["id"] = "z3";
  (*by_hand)["revision"] = 0;
  // The begin document is decoded, given the id z3 and saved like any user's document. That makes
  // z3 the reference: whatever decoding and writing does to 1.50 or 1e2 happens there too, so no
  // spelling has to be written into the test.
  ASSERT_TRUE(Succeeded(canvas_->UpsertUserZadavuProject("u1", WriteJson(*by_hand))));
  EXPECT_EQ(content(Document("z1")), content(Document("z3")));
  EXPECT_NE(content(Document("z1")).find(R"("title":"a")"), std::string::npos);
}

// The restore stores what a save of the begin document by hand stores, for
// documents in the writer's own form and for those a writer spelled
// otherwise (blanks, escapes it would not write, numbers it would write
// another way, a repeated key).
TEST_F(TurnsTest, UndoStoresTheBeginDocumentWhateverItsSpelling) {
  struct Case {
    std::string name, document;
    bool through_writer = false;  // saved as the writer writes it
  };
  const std::vector<Case> cases = {
      {"writer's form",
       R"({"id":"z1","title":"T","revision":0,"viewport":{"x":-12.5,"y":3,"k":0.75},)"
       R"("timeline":{"tracks":[[1,2],[]]},"connections":[{"id":"e1","from":"n1","to":"n2"}],)"
       R"("nodes":[{"id":"n1","title":"a","metadata":{"prompt":"é \"q\" \n\u0001",)"
       R"("w":1024.5,"h":-768,"ok":true,"none":null,"list":[1.25,"x",{}]}},)"
       R"({"id":"n2","title":"b"},{"id":"n3","type":"text","x":1e+300}]})",
       true},
      {"blanks",
       R"({"id":"z1","title":"T","revision":0,"connections":[],"viewport":{"x":0,"y":0,"k":1},"nodes":[ {"id":"n1", "title":"a"},)"
       R"({"id":"n2","title":"b"} ]})"},
      {"escapes the writer leaves out",
       R"({"id":"z1","title":"T","revision":0,"connections":[],"viewport":{"x":0,"y":0,"k":1},"nodes":[{"id":"n1","title":"a"},)"
       R"({"id":"n\u0032","title":"\u0062\/"}]})"},
      {"numbers the writer writes otherwise",
       R"({"id":"z1","title":"T","revision":0,"connections":[],"viewport":{"x":0,"y":0,"k":1},"nodes":[{"id":"n1","title":"a"},)"
       R"({"id":"n2","title":"b","w":1.50,"h":1E2,"d":-0,"e":123456789012345678901234567890}]})"},
      {"a repeated key",
       R"({"id":"z1","title":"T","revision":0,"connections":[],"viewport":{"x":0,"y":0,"k":1},"nodes":[{"id":"n1","title":"a"},)"
       R"({"id":"n2","title":"b","title":"c"}]})"},
  };
  // The stored members, but those every save sets anew.
  const auto content = [](const std::string& text) {
    auto members = canvas::ParseRawObject(text);
    EXPECT_TRUE(members) << text;
    if (!members) return std::string();
    // The viewport is the stored canvas's own, which a save keeps.
    for (const char* key : {"id", "revision", "createdAt", "updatedAt", "viewport"}) {
      members->erase(key);
    }
    return canvas::EncodeRawObject(*members);
  };
  // Ids are counted up in lower-case hex, as a ledger id must be: five cases in two ways each give
  // 101 to 10a. Each round needs a fresh id, because a used one would find its old turn.
  int turn = 0x100;
  for (const Case& c : cases) {
    for (const bool as_is : {false, true}) {
      // The save writes the members as it reads them; an older writer's row
      // may hold any spelling, which the turn then begins with.
      SCOPED_TRACE(c.name + (as_is ? ", stored as written" : ", saved"));
      std::string text = c.document;
      // Passing the text through the writer once makes it exactly what the writer produces,
      // however the literal above spells its escapes and numbers.
      if (c.through_writer) {
        auto parsed = ParseJson(text);
        ASSERT_TRUE(parsed);
        text = WriteJson(*parsed);
      }
      const std::string at = R"("revision":0)";
      // Earlier rounds have moved z1 on, so the save must name its current revision. The member
      // has to appear in the text exactly as "revision":0, without blanks; if it were not found,
      // the replace would throw for a position out of range.
      text.replace(text.find(at), at.size(), "\"revision\":" + std::to_string(Revision("z1")));
      ASSERT_TRUE(Succeeded(canvas_->UpsertUserZadavuProject("u1", text)));
      if (as_is) {
        ASSERT_TRUE(Succeeded(
            db_->Exec("UPDATE zadavu_projects SET payload_json = ? WHERE id = 'z1'", {text})));
      }
      // Read back after the possible direct update, so this is the very text the turn begins with,
      // in whichever spelling the row holds.
      const std::string before = Document("z1");
      const std::string id = fmt::format("{:x}", ++turn);
      ASSERT_TRUE(Succeeded(Begin(id)));
      ASSERT_TRUE(Succeeded(Write(id, "z1", "n1", "one")));
      ASSERT_TRUE(Succeeded(ledger_->Finalize(id)));
      const int64_t current = Revision("z1");
      auto undone = ledger_->Undo("u1", "z1", id);
      ASSERT_TRUE(undone) << undone.error().Text();
      EXPECT_EQ(*undone, current + 1);
      EXPECT_EQ(Revision("z1"), current + 1);

      auto by_hand = ParseJsonObject(before);
      ASSERT_TRUE(by_hand);
      (*by_hand)["id"] = "z3";
      (*by_hand)["revision"] = Revision("z3");
      // z3 is saved again in every round and therefore needs its own current revision. For the
      // repeated key the test doesn't say which title survives, only that undo and hand save agree
      // on it.
      ASSERT_TRUE(Succeeded(canvas_->UpsertUserZadavuProject("u1", WriteJson(*by_hand))));
      EXPECT_EQ(content(Document("z1")), content(Document("z3")));
    }
  }
}

// The restore's save goes over the canvas as it stands before the undo:
// it keeps that canvas's viewport and takes it as the history snapshot with
// its graph lists' counts, whether the undo read that canvas as the writer's
// own text or decoded it.
TEST_F(TurnsTest, UndoSavesOverTheCanvasItFound) {
  struct Case {
    std::string name, title, restored;  // the title as saved and as the undo writes it
  };
  const std::vector<Case> cases = {
      {"writer's form", "a", "a"},
      {"an escape the writer leaves out", R"(a\/b)", "a/b"},
  };
  const std::string viewport = R"({"x":-12.5,"y":3,"k":0.75})";
  int turn = 0x200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text runs on past the closing bracket of the nodes into the connections and the
    // timeline, so this one argument fills all three lists. The title goes in unescaped, which
    // lets the second case store the escape \/ as it is.
    SaveCanvas("z1", R"([{"id":"n1","title":")" + c.title +
                         R"("},{"id":"n2","title":"b","w":1024.5}],"connections":[{"id":"e1"}],)"
                         R"("timeline":[[1],[2,3]])");
    // Only the stored canvas sets its viewport: a save keeps the stored one.
    ASSERT_TRUE(Succeeded(db_->Exec(
        "UPDATE zadavu_projects SET payload_json = replace(payload_json, ?, ?) WHERE id = 'z1'",
        {std::string(R"("viewport":{"x":0,"y":0,"k":1})"), R"("viewport":)" + viewport})));
    const std::string id = fmt::format("{:x}", ++turn);
    ASSERT_TRUE(Succeeded(Begin(id)));
    ASSERT_TRUE(Succeeded(Write(id, "z1", "n1", "one")));
    ASSERT_TRUE(Succeeded(ledger_->Finalize(id)));
    // Moves the clock on so that the undo's save has a time of its own, ten minutes after the
    // turn's write.
    clock_.Advance(minutes(10));
    // The canvas as the turn left it, with title "one" and the viewport set by hand. The undo's
    // save must keep exactly this text as the history snapshot for this revision.
    const std::string found = Document("z1");
    const int64_t found_revision = Revision("z1");
    auto undone = ledger_->Undo("u1", "z1", id);
    ASSERT_TRUE(undone) << undone.error().Text();

    auto stored = repository::ZadavuProjectForUser(repo_, "u1", "z1");
    ASSERT_TRUE(stored);
    auto members = canvas::ParseRawObject(stored->payload_json);
    ASSERT_TRUE(members);
    // Members are compared as raw text, so the viewport must come through with its spelling
    // intact, and a title stored as a\/b must be written as a/b.
    EXPECT_EQ((*members)["viewport"], viewport);
    EXPECT_NE((*members)["nodes"].find(R"("title":")" + c.restored + "\""), std::string::npos);

    auto history = canvas_->ZadavuHistory("u1", "z1");
    ASSERT_TRUE(history);
    std::optional<model::ZadavuSnapshot> snapshot;
    for (const model::ZadavuSnapshot& listed : history->snapshots) {
      // The snapshot is recognised by the revision it was taken of, then loaded by its id for the
      // full payload. If none has that revision, the optional stays empty and the assertion after
      // the loop stops the test before it is read.
      if (listed.revision != found_revision) continue;
      auto full = canvas_->ZadavuHistorySnapshot("u1", "z1", listed.id);
      ASSERT_TRUE(full);
      snapshot = *full;
    }
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->payload_json, found);
    // Two nodes, n1 and n2, and the single connection e1: the counts describe the canvas that was
    // replaced.
    EXPECT_EQ(snapshot->node_count, 2);
    EXPECT_EQ(snapshot->connection_count, 1);
  }
}

// The undo goes ahead only while the canvas is the begin document with the
// turn's receipts' changes and nothing else: a change a receipt does not
// name stops it and keeps the canvas, one that only spells the same value
// another way does not.
TEST_F(TurnsTest, UndoComparesTheCanvasWithWhatTheTurnLeft) {
  SaveCanvas("z1", R"([{"id":"n1","title":"a"},{"id":"n2","title":"b","w":1,)"
                   R"("meta":{"k":"v","z":[1,2]}},{"id":"n3","title":"c"}])");
  struct Case {
    std::string name;
    std::function<void(boost::json::object&)> also;  // beside the retitle of n1
    bool undone;
  };
  // Picks a node by its position, 0 for n1, 1 for n2 and 2 for n3, and returns a reference, so
  // that an edit changes the document itself.
  const auto node = [](boost::json::object& doc, size_t i) -> boost::json::object& {
    return doc["nodes"].as_array()[i].as_object();
  };
  const std::vector<Case> cases = {
      {"nothing else", [](boost::json::object&) {}, true},
      {"another node retitled", [&](boost::json::object& d) { node(d, 1)["title"] = "x"; }, false},
      {"a nested value changed",
       [&](boost::json::object& d) { node(d, 1)["meta"].as_object()["z"].as_array()[1] = 3; },
       false},
      {"a member added to another node", [&](boost::json::object& d) { node(d, 2)["n"] = 1; },
       false},
      {"a node added",
       [](boost::json::object& d) {
         d["nodes"].as_array().push_back(boost::json::object{{"id", "n9"}});
       },
       false},
      {"a node removed", [](boost::json::object& d) { d["nodes"].as_array().pop_back(); }, false},
      {"two nodes swapped",
       [](boost::json::object& d) {
         // The order of an array is part of its value, so swapping two nodes counts as a change.
         // The order of an object's members is not, as a later case shows.
         auto& list = d["nodes"].as_array();
         std::swap(list[1], list[2]);
       },
       false},
      {"a top-level member added", [](boost::json::object& d) { d["extra"] = 1; }, false},
      {"the connections changed",
       [](boost::json::object& d) {
         d["connections"] = boost::json::array{boost::json::object{{"id", "e1"}}};
       },
       false},
      {"another node's members reordered",
       [&](boost::json::object& d) {
         boost::json::object& n2 = node(d, 1);
         boost::json::object reordered;
         // Walks n2 backwards and inserts into a fresh object. Boost.JSON objects keep insertion
         // order, so the members come out reversed with the same values.
         for (auto it = n2.end(); it != n2.begin();) {
           --it;
           reordered[it->key()] = it->value();
         }
         n2 = std::move(reordered);
       },
       true},
      {"a whole number written as a double", [&](boost::json::object& d) { node(d, 1)["w"] = 1.0; },
       true},
  };
  int turn = 0x200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("{:x}", ++turn);
    ASSERT_TRUE(Succeeded(Begin(id)));
    const std::string begin = Document("z1");
    Status wrote = repo_.Transaction([&](const repository::Repository& tx) -> Status {
      ZX_RETURN_IF_ERROR(ledger_->VerifyOpenTurnInTx(&tx, "u1", id, "z1"));
      const canvas::Service cs = canvas_->WithRepository(tx);
      ZX_ASSIGN_OR_RETURN(std::string text, cs.UserZadavuProject("u1", "z1"));
      ZX_ASSIGN_OR_RETURN(boost::json::object doc, ParseJsonObject(text));
      node(doc, 0)["title"] = "one";
      c.also(doc);
      ZX_ASSIGN_OR_RETURN(canvas::UserDataSummary saved,
                          cs.UpsertUserZadavuProject("u1", WriteJson(doc)));
      // The receipt names n1 alone, whatever else the case changed in the same save. This is how a
      // change arises that the turn wrote but no receipt accounts for.
      return NodeUpdateReceipt(tx, id, "z1", "n1", saved.revision);
    });
    ASSERT_TRUE(Succeeded(wrote));
    ASSERT_TRUE(Succeeded(ledger_->Finalize(id)));
    const std::string left = Document("z1");
    auto undone = ledger_->Undo("u1", "z1", id);
    EXPECT_EQ(static_cast<bool>(undone), c.undone) << (undone ? "" : undone.error().Text());
    EXPECT_EQ(ledger_->Undone("u1", "z1", id), c.undone);
    if (!undone) {
      EXPECT_EQ(TurnReason(undone.error()), "zadavu_changed_since_turn");
      // The reason code is the one for an edit made after the turn, but the message differs. Here
      // nothing was saved since the turn, so the canvas stands at the receipt's revision and only
      // its content shows the unaccounted change.
      EXPECT_EQ(undone.error().Text(), "无法安全撤销这一轮，画布内容已保留");
      EXPECT_EQ(Document("z1"), left);
    }
    // The next case starts from the begin document again.
    auto reset = ParseJsonObject(begin);
    // The write, and in some cases the undo, have raised the revision since Begin. The old
    // document can be saved again only under the current number.
    ASSERT_TRUE(reset);
    (*reset)["revision"] = Revision("z1");
    ASSERT_TRUE(Succeeded(canvas_->UpsertUserZadavuProject("u1", WriteJson(*reset))));
  }
}

// The undo is requested through z1, which could be restored, while the hand edit is on z2.
// Restoring z1 before looking at z2 would leave the turn half undone, so both texts must be
// unchanged after the refusal.
TEST_F(TurnsTest, UndoOfTwoCanvasesChecksBothBeforeWritingEither) {
  Input in;
  in.permission_mode = "full-access";
  ASSERT_TRUE(Succeeded(Begin("f1", in)));
  ASSERT_TRUE(Succeeded(Write("f1", "z1", "n1", "one")));
  ASSERT_TRUE(Succeeded(Write("f1", "z2", "m1", "two")));
  ASSERT_TRUE(Succeeded(ledger_->Finalize("f1")));
  Retitle("z2", "m1", "by hand");
  const std::string z1 = Document("z1"), z2 = Document("z2");
  auto refused = ledger_->Undo("u1", "z1", "f1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(TurnReason(refused.error()), "zadavu_changed_since_turn");
  EXPECT_EQ(Document("z1"), z1);
  EXPECT_EQ(Document("z2"), z2);
  EXPECT_FALSE(ledger_->Undone("u1", "z1", "f1"));
}

TEST_F(TurnsTest, UndoOfTwoCanvasesAnswersTheRequestedOne) {
  Input in;
  in.permission_mode = "full-access";
  // The turn begins on z2 but writes z1 first, so the canvas asked for is not the first one
  // written. The undo must answer z2's new revision while restoring both.
  ASSERT_TRUE(Succeeded(Begin("f2", in, "z2")));
  ASSERT_TRUE(Succeeded(Write("f2", "z1", "n1", "one")));
  ASSERT_TRUE(Succeeded(Write("f2", "z2", "m1", "two")));
  const int64_t z2 = Revision("z2");
  auto undone = ledger_->Undo("u1", "z2", "f2");
  ASSERT_TRUE(undone) << undone.error().Text();
  EXPECT_EQ(*undone, z2 + 1);
  EXPECT_NE(Document("z1").find(R"("title":"a")"), std::string::npos);
  EXPECT_NE(Document("z2").find(R"("title":"c")"), std::string::npos);
}

TEST_F(TurnsTest, HistoryAndProposalChecks) {
  ASSERT_TRUE(Succeeded(Begin("0c")));
  ASSERT_TRUE(Succeeded(Write("0c", "z1", "n1", "one")));
  auto open = ledger_->History("u1", "z1", "0c");
  ASSERT_TRUE(open && *open);
  // The turn is still open and has no stored change yet; history derives one from the receipts so
  // far.
  ASSERT_TRUE((*open)->change);
  EXPECT_EQ((*open)->change->updated_node_ids, std::vector<std::string>{"n1"});
  EXPECT_EQ((*open)->permission_mode, "zadavu");
  // Wrong canvas, wrong user, unknown id and malformed id must look alike to the caller. History
  // reports them as success with an empty value, the proposal check as the error turn_not_found.
  for (const auto& [user, canvas, turn] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"u1", "z2", "0c"}, {"u2", "z1", "0c"}, {"u1", "z1", "dead"}, {"u1", "z1", "BAD"}}) {
    auto none = ledger_->History(user, canvas, turn);
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_FALSE(*none) << user << canvas << turn;
    auto missing = ledger_->CheckProposalRunnable(user, canvas, turn);
    ASSERT_FALSE(missing);
    EXPECT_EQ(TurnReason(missing.error()), "turn_not_found");
    EXPECT_EQ(missing.error().Text(), "轮次不存在");
  }
  EXPECT_TRUE(ledger_->CheckProposalRunnable("u1", "z1", "0c"));
}

// A turn's scope at each of its operations, the facts its stream's end
// tells and its outputs are read without the documents it keeps: with the
// kept snapshot made unreadable they still answer (a read of the whole
// turn, as the history view's, still finds it damaged).
TEST_F(TurnsTest, TheScopeAndTheEndReadNoneOfTheTurnsDocuments) {
  Input in;
  in.skill_pins = {TestPin("own", 'a')};
  ASSERT_TRUE(Succeeded(Begin("6a", in)));
  ASSERT_TRUE(Succeeded(Write("6a", "z1", "n1", "moved")));
  ASSERT_NE(Column("zadavu_snapshots_json", "6a"), "null");
  // A lone brace is not valid JSON, so any reader that decodes either column fails. The reads that
  // follow can only succeed by leaving both alone.
  ASSERT_TRUE(
      db_->Exec("UPDATE assistant_turns SET zadavu_snapshots_json = '{', document = '{' "
                "WHERE turn_id = '6a'"));

  auto scope = ledger_->ScopeForHost("u1", "6a");
  ASSERT_TRUE(scope && *scope) << (scope ? "" : scope.error().Text());
  EXPECT_EQ((*scope)->zadavu_id, "z1");
  EXPECT_EQ((*scope)->skill_pins, std::vector<skills::Pin>{TestPin("own", 'a')});
  auto facts = ledger_->HistoryFacts("u1", "z1", "6a");
  ASSERT_TRUE(facts && *facts) << (facts ? "" : facts.error().Text());
  EXPECT_FALSE((*facts)->continuation_invalidated);
  EXPECT_EQ((*facts)->skill_pins, std::vector<skills::Pin>{TestPin("own", 'a')});
  // The turn has a receipt but isn't finalized, and the facts report no change, whereas the full
  // history of an open turn builds one from its receipts.
  EXPECT_FALSE((*facts)->change);
  auto none = ledger_->HistoryFacts("u2", "z1", "6a");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto outputs = ledger_->RenderOutputRefs("u1", "z1", "6a");
  ASSERT_TRUE(outputs) << outputs.error().Text();
  EXPECT_TRUE(outputs->empty());

  // The counter-check: the full read does meet the damage, so the successes above are not due to
  // an update that missed the row.
  auto whole = ledger_->History("u1", "z1", "6a");
  ASSERT_FALSE(whole);
  EXPECT_EQ(TurnReason(whole.error()), "turn_file_corrupt");
}

TEST_F(TurnsTest, TheReaperSettlesOnlyIdleTurnsNoOneRuns) {
  ASSERT_TRUE(Succeeded(Begin("a61")));
  ASSERT_TRUE(Succeeded(Write("a61", "z1", "n1", "left open")));
  ASSERT_TRUE(Succeeded(Begin("bbbb")));
  ASSERT_TRUE(Succeeded(Begin("cccc")));
  Continuation("k1", "cccc", "running");
  ASSERT_TRUE(Succeeded(Begin("dddd")));
  // Four turns begin at minute 0 and a59 at minute 2; the reaper runs at minute 61. The first four
  // are then 61 minutes old and a59 is 59, so the idle limit must lie between the two.
  clock_.Advance(minutes(2));
  ASSERT_TRUE(Succeeded(Begin("a59")));
  clock_.Advance(minutes(59));

  // The argument names the turns that are being run, here bbbb. The turn cccc isn't in it but is
  // kept open by its running continuation, which leaves a61 and dddd to settle.
  auto reaped = ledger_->ReapStaleOpenTurns({"bbbb"});
  ASSERT_TRUE(reaped) << reaped.error().Text();
  EXPECT_EQ(*reaped, 2);  // a61 and dddd
  EXPECT_EQ(Column("state", "a61"), "settled");
  // Reaping settles a turn the way Finalize does and records its change, so the abandoned write
  // can still be undone afterwards.
  EXPECT_NE(Column("change_json", "a61"), "");
  EXPECT_EQ(Column("state", "dddd"), "settled");
  for (const char* open : {"a59", "bbbb", "cccc"}) EXPECT_EQ(Column("state", open), "open") << open;
  auto undone = ledger_->Undo("u1", "z1", "a61");
  ASSERT_TRUE(undone) << undone.error().Text();
  EXPECT_NE(Document("z1").find(R"("title":"a")"), std::string::npos);
}

TEST_F(TurnsTest, ScopeForHostListsWhatTheTurnMayUse) {
  Input in;
  in.asset_ids = {"a2"};
  in.zadavu_ids = {"z2"};
  in.skill_pins = {TestPin("own", 'a')};
  ASSERT_TRUE(Succeeded(Begin("5c", in)));
  Input full = in;
  full.permission_mode = "full-access";
  ASSERT_TRUE(Succeeded(Begin("5d", full)));
  // Both turns get the same receipts, so the difference in their task lists comes from the
  // permission mode alone. Task ids count from both "taskId" and "taskIds".
  for (const char* turn : {"5c", "5d"}) {
    Receipt(turn, "zadavu.generation.submit",
            R"({"zadavuId":"z1","taskId":"t-own","taskIds":["t-a","t-b"]})");
    // A render on z2 counts only for the full-access turn. For the other one it is left out, even
    // though z2 is among the canvases its input lists.
    Receipt(turn, "zadavu.timeline.render", R"({"zadavuId":"z2","taskId":"t-render"})");
    // A generation submitted for a canvas other than the turn's own is not listed even with full
    // access.
    Receipt(turn, "zadavu.generation.submit", R"({"zadavuId":"z2","taskIds":["t-never"]})");
    // A node update is not an action that starts a task, so the task id in its receipt is passed
    // over.
    Receipt(turn, "zadavu.node.update", R"({"zadavuId":"z2","taskId":"t-ignored"})");
  }
  auto zadavu = ledger_->ScopeForHost("u1", "5c");
  ASSERT_TRUE(zadavu && *zadavu) << (zadavu ? "" : zadavu.error().Text());
  EXPECT_EQ((*zadavu)->permission_mode, "zadavu");
  // The list is sorted rather than in receipt order: t-own comes last although its receipt names
  // it first.
  EXPECT_EQ((*zadavu)->task_ids, (std::vector<std::string>{"t-a", "t-b", "t-own"}));
  EXPECT_EQ((*zadavu)->asset_ids, std::vector<std::string>{"a2"});
  EXPECT_EQ((*zadavu)->zadavu_ids, std::vector<std::string>{"z2"});
  EXPECT_EQ((*zadavu)->skill_pins, std::vector<skills::Pin>{TestPin("own", 'a')});
  auto full_scope = ledger_->ScopeForHost("u1", "5d");
  ASSERT_TRUE(full_scope && *full_scope);
  EXPECT_EQ((*full_scope)->task_ids, (std::vector<std::string>{"t-a", "t-b", "t-own", "t-render"}));

  ASSERT_TRUE(Succeeded(Begin("5e")));
  ASSERT_TRUE(Succeeded(ledger_->Finalize("5e")));
  // A settled turn, another user's, a blank user, a malformed id and an unknown one all give
  // success with an empty scope; none of them is an error.
  for (const auto& [user, turn] : std::vector<std::pair<std::string, std::string>>{
           {"u1", "5e"}, {"u2", "5c"}, {"", "5c"}, {"u1", "NOPE"}, {"u1", "77"}}) {
    auto none = ledger_->ScopeForHost(user, turn);
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_FALSE(*none) << user << " " << turn;
  }
  // Damaged JSON in a render receipt fails the whole scope. Skipping the receipt would hand the
  // host a task list that is silently too short.
  Receipt("5c", "zadavu.timeline.render", "{");
  auto broken = ledger_->ScopeForHost("u1", "5c");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "本地渲染回执损坏");
}

TEST_F(TurnsTest, ScopeForHostTakesTheSessionsPins) {
  Input in;
  in.skill_pins = {TestPin("own", 'a')};
  ASSERT_TRUE(Succeeded(Begin("e1", in)));
  ASSERT_TRUE(Succeeded(ledger_->BindDurableSession("u1", "e1", kSessionOne, false)));
  // Both turns pin the same skill version under different labels and are bound to the session of
  // e1, so their pins reach e1 through the session and have to be merged into one.
  for (const char* other : {"e2", "e3"}) {
    Input pins;
    pins.skill_pins = {TestPin("shared", 'b', other)};
    ASSERT_TRUE(Succeeded(Begin(other, pins)));
    ASSERT_TRUE(Succeeded(ledger_->BindDurableSession("u1", other, kSessionOne, false)));
  }
  auto context = ledger_->SkillContext("u1", "z1", kSessionOne);
  ASSERT_TRUE(context) << context.error().Text();
  SkillContextChange activate{"", kSessionOne, "activate", 0, "r1", {TestPin("active", 'c')}};
  ASSERT_TRUE(Succeeded(ledger_->ChangeSkillContext("u1", "z1", activate)));

  auto scope = ledger_->ScopeForHost("u1", "e1");
  ASSERT_TRUE(scope && *scope) << (scope ? "" : scope.error().Text());
  // One pin remains: "shared" is counted once for e2 and e3, and e1's own pin is not repeated
  // here. Identities are compared because the label may come from either turn. Pins activated for
  // the session are listed separately.
  ASSERT_EQ((*scope)->session_skill_pins.size(), 1u);
  EXPECT_EQ((*scope)->session_skill_pins[0].Identity(), TestPin("shared", 'b').Identity());
  EXPECT_EQ((*scope)->active_skill_pins, std::vector<skills::Pin>{TestPin("active", 'c')});

  // Asking for a new scope leaves the session in a pending state. Until that ends, the host gets
  // an error for the open turn instead of a scope that still carries the old session's pins.
  SkillContextChange reset{"", kSessionOne, "new_scope", 1, "r2", {}};
  ASSERT_TRUE(Succeeded(ledger_->ChangeSkillContext("u1", "z1", reset)));
  auto pending = ledger_->ScopeForHost("u1", "e1");
  ASSERT_FALSE(pending);
  EXPECT_EQ(TurnReason(pending.error()), "skill_scope_reset_pending");
  EXPECT_EQ(pending.error().Text(), "独立任务正在准备");
}

}  // namespace
}  // namespace zolvex::assistantturns
