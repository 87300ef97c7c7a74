/*
 * Tests write records at three depths: as pure functions over hand-made JSON, through the registry
 * over a small docs table, and through the registry over the real canvas service. The pure tests
 * call the builders and the summary directly. In the store tests a Request goes to
 * Registry::Execute, a binder supplies a domain for the handle, the handler writes the canvas, and
 * the test then reads back the rows of agent_op_records. The canvas service tests build the
 * expected record from the stored text before and after the write and compare it with the stored
 * row as text. They therefore rely on the test clock standing still between the write and the
 * comparison.
 */
#include "agents/ops/write_records.h"

#include <gtest/gtest.h>

#include "agents/ops/default_table.h"
#include "agents/ops/error.h"
#include "base/kernel/json.h"
#include "store/repository/core/test_store.h"
#include "workbench/canvas/checks.h"
#include "workbench/canvas/service.h"

namespace zolvex::ops {
namespace {

// Joins raw JSON text without escaping or checking it. `nodes` and `edges` must be whole arrays,
// and `extra` must begin with its own comma, since it lands right after the connections.
std::string CanvasDoc(int revision, const std::string& nodes, const std::string& edges = "[]",
                      const std::string& extra = "") {
  return "{\"revision\":" + std::to_string(revision) + ",\"title\":\"镜头\",\"nodes\":" + nodes +
         ",\"connections\":" + edges + extra + "}";
}

// A caller whose writes count as external as long as the record has no turn id and the op is not
// zadavu.task.bind.
Caller External() {
  Caller c;
  c.kind = "external";
  c.client_id = "client-1";
  c.client_label = "codex";
  return c;
}

// The node diff follows the later document: a created, node-9 updated, b created, and then old,
// which only the earlier one has. Edge e1 keeps its id while its start moves from a to b, and that
// must not show as an edge change.
TEST(WriteRecordTest, SummaryNamesCreatedUpdatedAndDeletedNodes) {
  const std::string before =
      CanvasDoc(3, R"([{"id":"node-9","type":"text"},{"id":"old","title":"旧"}])",
                R"([{"id":"e1","fromNodeId":"a"}])");
  const std::string after = CanvasDoc(
      4,
      R"([{"id":"a","title":" 甲 ","type":"image"},{"type":"text","id":"node-9","x":1},{"id":"b","title":"乙"}])",
      R"([{"id":"e1","fromNodeId":"b"}])");
  // The op id is padded on purpose: the record must hold it trimmed, as op-1.
  auto w = BuildZadavuWriteRecord(" op-1 ", "zadavu.nodes.create", "z1", "", External(), before,
                                  after, TimePoint{});
  ASSERT_TRUE(w);
  // Titles are trimmed, so " 甲 " gives 甲, and a node without a title is named by its id. Names are
  // grouped by kind of change, which puts 乙 beside 甲 although node-9 stands between them in the
  // document.
  EXPECT_EQ(w->summary, "新增 甲、乙 · 修改 node-9 · 删除 旧");
  // With a blank title and the type "text", node-9 is still named by its id, not by its type.
  EXPECT_EQ(SummarizeZadavuWrite("zadavu.nodes.create",
                                 {{"a", "甲", "", "created"},
                                  {"b", "乙", "", "created"},
                                  {"node-9", "", "text", "updated"}},
                                 false, false),
            "新增 甲、乙 · 修改 node-9");
  EXPECT_EQ(w->op_id, "op-1");
  EXPECT_EQ(w->revision_before, 3);
  EXPECT_EQ(w->revision_after, 4);
  // This list is grouped as created, updated, deleted. modified_nodes below keeps document order
  // instead, so its second entry is the updated node-9 and not the created b.
  EXPECT_EQ(w->changed_node_ids, (std::vector<std::string>{"a", "b", "node-9", "old"}));
  EXPECT_TRUE(w->created_edge_ids.empty());
  ASSERT_EQ(w->modified_nodes.size(), 4u);
  EXPECT_EQ(w->modified_nodes[0].title, "甲");
  EXPECT_EQ(w->modified_nodes[1].change, "updated");
  EXPECT_EQ(w->modified_nodes[3].change, "deleted");
  EXPECT_EQ(w->before_document, before);
  EXPECT_TRUE(w->IsExternal());

  // Handed the later document decoded already, the builder reads that
  // and makes the same record.
  const boost::json::object decoded = *ParseJsonObject(after);
  auto again = BuildZadavuWriteRecord(" op-1 ", "zadavu.nodes.create", "z1", "", External(), before,
                                      after, TimePoint{}, &decoded);
  ASSERT_TRUE(again);
  // The stored text with both documents covers the record's stored fields at once, so a difference
  // between the decoded and the parsed route would show here.
  EXPECT_EQ(again->StoredText(true), w->StoredText(true));
  EXPECT_EQ(again->after_document, after);
  // The same for the earlier document, and for both.
  const boost::json::object earlier = *ParseJsonObject(before);
  // The first pass hands over only the earlier document decoded, so the later one has to come from
  // its text. The second pass hands over both. No NodeEdit is given in either pass.
  for (const boost::json::object* later :
       {static_cast<const boost::json::object*>(nullptr), &decoded}) {
    auto both = BuildZadavuWriteRecord(" op-1 ", "zadavu.nodes.create", "z1", "", External(),
                                       before, after, TimePoint{}, later, &earlier);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->StoredText(true), w->StoredText(true));
    EXPECT_EQ(both->before_document, before);
  }
}

// Feeds the summary hand-made node lists, so its wording is tested apart from the diff.
TEST(WriteRecordTest, SummaryTable) {
  auto ref = [](std::string id, std::string title, std::string change) {
    return ZadavuNodeRef{std::move(id), std::move(title), "", std::move(change)};
  };
  EXPECT_EQ(SummarizeZadavuWrite("zadavu.nodes.create",
                                 {ref("a", "甲", "created"), ref("b", "乙", "created"),
                                  ref("node-9", "", "updated")},
                                 false, false),
            "新增 甲、乙 · 修改 node-9");
  // Three created nodes are one too many to name: the first two are named and the total, 3,
  // follows. The edge change is joined on as a part of its own.
  EXPECT_EQ(SummarizeZadavuWrite(
                "x", {ref("1", "A", "created"), ref("2", "B", "created"), ref("3", "C", "created")},
                true, false),
            "新增 A、B 等 3 个节点 · 调整连线");
  // With no node, edge or timeline change to tell of, the summary falls back to the op name, so it
  // is never blank here.
  EXPECT_EQ(SummarizeZadavuWrite("zadavu.document.patch", {}, false, false),
            "更新画布 (zadavu.document.patch)");
  EXPECT_EQ(SummarizeZadavuWrite("t", {}, false, true), "更新时间线");
}

// Every case here must give nullopt. `a` is at revision 3 and serves as the later document
// throughout.
TEST(WriteRecordTest, NoRecordWithoutAnAdvancedRevisionOrADocument) {
  const std::string a = CanvasDoc(3, "[]");
  // Revision 3 to 3 is no advance, and 4 to 3 in the next case goes backwards.
  EXPECT_FALSE(BuildZadavuWriteRecord("op", "zadavu.node.update", "z", "", External(), a, a, {}));
  EXPECT_FALSE(BuildZadavuWriteRecord("op", "zadavu.node.update", "z", "", External(),
                                      CanvasDoc(4, "[]"), a, {}));
  EXPECT_FALSE(BuildZadavuWriteRecord("op", "zadavu.node.update", "z", "", External(), "", a, {}));
  // "[]" parses as JSON but is not an object, so it is refused just like the empty text above.
  EXPECT_FALSE(
      BuildZadavuWriteRecord("op", "zadavu.node.update", "z", "", External(), "[]", a, {}));
  // The revisions 1 and 3 would make a valid record, which leaves the blank op id as the one
  // reason for having none.
  EXPECT_FALSE(BuildZadavuWriteRecord(" ", "zadavu.node.update", "z", "", External(),
                                      CanvasDoc(1, "[]"), a, {}));
}

// The later document swaps the two nodes, reorders the keys of n1 and writes 1.0 as 1. Edge e1
// keeps its id but has its ends exchanged. None of this counts as a node or edge change.
TEST(WriteRecordTest, KeyOrderPlaceInListAndKeptEdgeIdsAreNoChange) {
  const std::string before = CanvasDoc(1, R"([{"id":"n1","title":"甲","w":1.0},{"id":"n2"}])",
                                       R"([{"id":"e1","fromNodeId":"n1","toNodeId":"n2"}])");
  const std::string after = CanvasDoc(2, R"([{"id":"n2"},{"w":1,"title":"甲","id":"n1"}])",
                                      R"([{"id":"e1","fromNodeId":"n2","toNodeId":"n1"}])");
  auto w =
      BuildZadavuWriteRecord("op", "zadavu.document.patch", "z", "", External(), before, after, {});
  // A record is still made, because the revision went from 1 to 2. An empty diff does not suppress
  // it.
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->changed_node_ids.empty());
  EXPECT_EQ(w->summary, "更新画布 (zadavu.document.patch)");
  EXPECT_TRUE(w->document_updated);
  EXPECT_FALSE(w->timeline_updated);
  // The key stays present as an empty array, so a reader of the public view can rely on a list
  // being there.
  EXPECT_EQ(w->PublicView().at("changedNodeIds"), boost::json::array{});
  EXPECT_FALSE(w->PublicView().contains("beforeDocument"));
}

// Sets just the fields the decision needs on an empty record. A turn id or the bind op makes even
// an external caller's write internal.
TEST(WriteRecordTest, ExternalOnlyForOutsideCallersOutsideTurnsAndBinds) {
  struct Case {
    std::string kind, client_id, label, turn, op;
    bool external;
  };
  // A manual caller is external when either the client id or the label is exactly "owner-token".
  // The label "owner" shows that a part of the word is not enough.
  const Case cases[] = {
      {"external", "c1", "codex", "", "zadavu.node.update", true},
      {"external", "c1", "codex", "turn-1", "zadavu.node.update", false},
      {"assistant", "", "", "", "zadavu.node.update", false},
      {"external", "c1", "codex", "", "zadavu.task.bind", false},
      {"manual", "", "owner-token", "", "zadavu.node.update", true},
      {"manual", "owner-token", "", "", "zadavu.node.update", true},
      {"manual", "", "owner", "", "zadavu.node.update", false},
      {"manual", "", "desktop-ui", "", "zadavu.node.update", false},
  };
  for (const Case& c : cases) {
    ExternalZadavuWrite w;
    w.caller_kind = c.kind;
    w.client_id = c.client_id;
    w.client_label = c.label;
    w.turn_id = c.turn;
    w.op = c.op;
    EXPECT_EQ(w.IsExternal(), c.external)
        << c.kind << " " << c.label << " " << c.turn << " " << c.op;
  }
}

// A new canvas has no earlier document, so the record has to do without a diff. The document says
// revision 0, yet the record runs from 0 to 1, which keeps the rule that a recorded write advances
// the revision.
TEST(WriteRecordTest, CreateRecordStartsFromNothing) {
  auto w = BuildZadavuCreateWriteRecord("op", "z9", "", R"({"title":" 第一集 ","revision":0})",
                                        External(), {});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->summary, "新建画布 第一集");
  EXPECT_EQ(w->revision_before, 0);
  EXPECT_EQ(w->revision_after, 1);
  EXPECT_TRUE(w->before_document.empty());
  EXPECT_TRUE(w->document_updated);
}

// The registry with the real write records over a real file: canvases are
// rows of a table the test domain reads and writes.
class DocDomain : public Domain {
 public:
  explicit DocDomain(repository::Repository h) : h_(std::move(h)) {}
  Result<std::string> UserZadavuProject(std::string_view, std::string_view id) override {
    ZX_ASSIGN_OR_RETURN(
        auto v, h_.conn().QueryValue("SELECT doc FROM docs WHERE id = ?", {std::string(id)}));
    // A missing canvas is reported as the no-rows error and not as an empty document, so callers
    // can tell the two apart.
    if (!v) return zolvex::Fail(sqldb::kErrNoRows);
    return v->AsText();
  }
  Result<model::Task> WorkspaceTask(std::string_view, std::string_view) override {
    return zolvex::Fail(sqldb::kErrNoRows);
  }
  repository::Repository h_;
};
// Gives out a new DocDomain for each bind and remembers the handle it was built on. The test's
// handler writes through that handle, which puts its UPDATE in the same transaction as the record
// and lets a failed record undo it.
class DocBinder : public DomainBinder {
 public:
  std::shared_ptr<Domain> BindDomain(const repository::Repository& h) override {
    bound = h;
    return std::make_shared<DocDomain>(h);
  }
  // The handle of the domain bound last: the one the running handler sees.
  repository::Repository bound;
};

class WriteRecordStoreTest : public repository::StoreTest {
 protected:
  // Tables and rows come first, then the default ops, and last the replacement of one of them. The
  // replacement has to follow RegisterDefaultOps, because it starts from a copy of the op
  // registered there.
  void SetUp() override {
    StoreTest::SetUp();
    Exec("CREATE TABLE docs (id TEXT PRIMARY KEY, doc TEXT)");
    Exec("INSERT INTO docs VALUES ('z1', ?)", {CanvasDoc(1, R"([{"id":"n1"}])")});
    Exec("INSERT INTO docs VALUES ('z2', ?)", {CanvasDoc(1, "[]")});
    auto binder = std::make_shared<DocBinder>();
    registry_ = std::make_unique<Registry>(Store(repo_), binder);
    RegisterDefaultOps(*registry_);
    // Copies the registered op and changes only its handler, so whatever else the default table
    // set on it stays as it was.
    Op op = *registry_->Find("zadavu.node.update");
    // Writes the node's new title and advances the revision.
    op.handler = [binder = binder.get()](OpContext&,
                                         std::string_view params) -> Result<boost::json::value> {
      auto p = ParseJsonObject(params);
      const std::string id = *JsonString(*p, "zadavuId");
      const std::string title = JsonString(*p, "title").value_or("");
      // The inner json_set writes the title into the first node and the outer one raises the
      // revision. json_extract reads the column as it was before the statement, so 1 becomes 2.
      // Without the raised revision no record would be built.
      ZX_RETURN_IF_ERROR(binder->bound.conn().Exec(
          "UPDATE docs SET doc = json_set(json_set(doc, '$.nodes[0].title', ?), '$.revision', "
          "json_extract(doc, '$.revision') + 1) WHERE id = ?",
          {title, id}));
      return ParseJson(R"({"ok":true})");
    };
    registry_->Register(op);
  }
  // Runs one write for user u1. The canvas id and title are pasted into the JSON unescaped, so
  // they must hold no quotes or backslashes. Passing an op id a second time makes the call a
  // replay.
  Result<OpResult> Update(std::string canvas, std::string title, std::string op_id, Caller caller) {
    Request r;
    r.op = "zadavu.node.update";
    r.op_id = std::move(op_id);
    r.user_id = "u1";
    r.caller = std::move(caller);
    r.params = R"({"zadavuId":")" + canvas + R"(","title":")" + title + R"("})";
    return registry_->Execute(r);
  }
  // Takes the params as raw JSON: "{}" lists over all canvases of u1, and a zadavuId narrows the
  // list to one. It sets no op id.
  Result<OpResult> List(std::string params) {
    Request r;
    r.op = "zadavu.external.write.list";
    r.user_id = "u1";
    r.caller = External();
    r.params = std::move(params);
    return registry_->Execute(r);
  }
  std::unique_ptr<Registry> registry_;
};

// Four writes, of which op-3 comes from the page and is internal. The clock moves a second between
// them so that their times differ and newest first has one possible answer.
TEST_F(WriteRecordStoreTest, OutsideWritesAreListedNewestFirstAndInternalOnesAreNot) {
  ASSERT_TRUE(Update("z1", "甲", "op-1", External()));
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Update("z2", "乙", "op-2", External()));
  clock_.Advance(std::chrono::seconds(1));
  Caller page;
  page.kind = "manual";
  page.client_label = "desktop-ui";
  ASSERT_TRUE(Update("z1", "丙", "op-3", page));
  clock_.Advance(std::chrono::seconds(1));
  Caller owner;
  owner.kind = "manual";
  owner.client_label = "owner-token";
  ASSERT_TRUE(Update("z1", "丁", "op-4", owner));

  // The internal write still has its row, but its stored text holds no earlier document.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records WHERE status = 'write:internal' AND "
                  "result_json NOT LIKE '%beforeDocument%'"),
            1);
  auto all = List("{}");
  ASSERT_TRUE(all) << all.error().Text();
  const auto& writes = all->result.at("writes").get_array();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].at("opId"), "op-4");
  EXPECT_EQ(writes[1].at("opId"), "op-2");
  EXPECT_EQ(writes[2].at("opId"), "op-1");
  // The summary was fixed when op-1 ran. It still names 甲, although op-3 and op-4 have since
  // retitled the same node.
  EXPECT_EQ(writes[2].at("summary"), "修改 甲");
  EXPECT_EQ(all->result.at("returned"), 3);
  EXPECT_EQ(all->result.at("limit"), 50);
  EXPECT_FALSE(writes[0].get_object().contains("beforeDocument"));

  auto one = List(R"({"zadavuId":"z2"})");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->result.at("writes").get_array().size(), 1u);
  EXPECT_EQ(one->result.at("writes").at(0).at("revisionBefore"), 1);
  EXPECT_EQ(one->result.at("writes").at(0).at("revisionAfter"), 2);
  // A wrong field name is refused. Were it ignored, the call would list every canvas as if no
  // filter had been meant.
  EXPECT_EQ(FindOpError(List(R"({"canvas":"z2"})").error())->reason, "unknown_field");
}

// Sends the same op id twice with the same content. The second call must answer as a replay and
// leave the first record alone.
TEST_F(WriteRecordStoreTest, ReplayedWriteLeavesNoSecondRecord) {
  ASSERT_TRUE(Update("z1", "甲", "op-1", External()));
  auto again = Update("z1", "甲", "op-1", External());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->replayed);
  // Filters on the op name of write records, which leaves the op's own journal row out of the
  // count.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records WHERE op = 'zadavu.external.write'"), 1);
}

TEST_F(WriteRecordStoreTest, FailedRecordStoreRollsBackTheWriteAndItsJournalRow) {
  // The trigger fires only for rows of write records, so the op's own journal row can still be
  // inserted. That makes the empty table below a proof of rollback and not of a refused first
  // insert.
  Exec(
      "CREATE TRIGGER no_records BEFORE INSERT ON agent_op_records "
      "WHEN NEW.op = 'zadavu.external.write' BEGIN SELECT RAISE(ABORT, 'record store down'); END");
  auto got = Update("z1", "甲", "op-1", External());
  ASSERT_FALSE(got);
  EXPECT_EQ(FindOpError(got.error())->code, "internal");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records"), 0);
  // Revision 1 is the value from SetUp: the handler's UPDATE to 2 was undone with the rest.
  EXPECT_EQ(Count("SELECT json_extract(doc, '$.revision') FROM docs WHERE id = 'z1'"), 1);
}

// The node update of the default table over the real canvas service: its
// answer and its record are the ones the whole stored canvas gives.
class CanvasDomain : public Domain {
 public:
  explicit CanvasDomain(canvas::Service canvas) : canvas_(std::move(canvas)) {}
  Result<std::string> UserZadavuProject(std::string_view user_id, std::string_view id) override {
    return canvas_.UserZadavuProject(user_id, id);
  }
  Result<model::Task> WorkspaceTask(std::string_view, std::string_view) override {
    return zolvex::Fail(sqldb::kErrNoRows);
  }
  // The one write here that also passes on the earlier document and the edited node. The commits
  // below leave both at their defaults.
  Result<CanvasWriteSummary> UpdateUserZadavuNodeFields(std::string_view user_id,
                                                        std::string_view zadavu_id,
                                                        std::string_view node_id,
                                                        std::string_view fields,
                                                        int64_t expected_revision) override {
    ZX_ASSIGN_OR_RETURN(auto done, canvas_.UpdateUserZadavuNodeFieldsStored(
                                       user_id, zadavu_id, node_id, fields, expected_revision));
    // Summary moves the document out of `done`, and the next two lines move out the rest, so
    // `done` must not be read afterwards.
    CanvasWriteSummary out = Summary(done);
    out.earlier = std::move(done.earlier);
    out.edited_node = std::move(done.edited_node);
    return out;
  }
  // Leaves handed_current alone, so a commit that takes this route is missing from the count the
  // batch test checks.
  Result<CanvasWriteSummary> CommitUserZadavuDocument(std::string_view user_id,
                                                      std::string_view zadavu_id, int64_t revision,
                                                      std::string_view document) override {
    ZX_ASSIGN_OR_RETURN(auto done,
                        canvas_.CommitUserZadavuDocument(user_id, zadavu_id, revision, document));
    return Summary(done);
  }
  Result<CanvasWriteSummary> CommitDecodedUserZadavuDocumentOver(
      std::string_view user_id, std::string_view zadavu_id, int64_t revision,
      const boost::json::object& document, std::string_view current) override {
    // Noted before the commit runs, so a failed commit is noted too. The text is copied, because
    // the view may not outlast the call.
    handed_current.emplace_back(current);
    ZX_ASSIGN_OR_RETURN(auto done, canvas_.CommitDecodedUserZadavuDocumentOver(
                                       user_id, zadavu_id, revision, document, current));
    return Summary(done);
  }
  Result<CanvasWriteSummary> CommitUserZadavuDocumentOver(std::string_view user_id,
                                                          std::string_view zadavu_id,
                                                          int64_t revision,
                                                          std::string_view document,
                                                          std::string_view current) override {
    // Goes into the same list as the decoded form, so a test sees what was handed over whichever
    // of the two was called.
    handed_current.emplace_back(current);
    ZX_ASSIGN_OR_RETURN(auto done, canvas_.CommitUserZadavuDocumentOver(
                                       user_id, zadavu_id, revision, document, current));
    return Summary(done);
  }
  // What the commits over a read were handed, in order, across domains.
  static inline std::vector<std::string> handed_current;

 private:
  // A commit's summary with the row form taken out of it.
  static CanvasWriteSummary Summary(canvas::Service::CommitResult& done) {
    // Filled by position, so the order here must follow the fields of CanvasWriteSummary. The
    // document is moved, hence the non-const parameter: a second call on the same result would
    // find its document already taken.
    return CanvasWriteSummary{done.summary.id,         done.summary.title,
                              done.summary.revision,   done.summary.created_at,
                              done.summary.updated_at, std::move(done.document)};
  }
  canvas::Service canvas_;
};
class CanvasBinder : public DomainBinder {
 public:
  explicit CanvasBinder(canvas::Service canvas) : canvas_(std::move(canvas)) {}
  // Rebinds the service to the handle it is given, so that the domain's reads and writes go
  // through that handle and not the one the service was made with.
  std::shared_ptr<Domain> BindDomain(const repository::Repository& h) override {
    return std::make_shared<CanvasDomain>(canvas_.WithRepository(h));
  }

 private:
  canvas::Service canvas_;
};

class NodeUpdateRecordTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    CanvasDomain::handed_current.clear();
    canvas_ = canvas::Service::New(repo_, nullptr, canvas::AssetLibraryChecks());
    registry_ = std::make_unique<Registry>(Store(repo_), std::make_shared<CanvasBinder>(canvas_));
    RegisterDefaultOps(*registry_);
  }
  // The tests use this service directly, outside the registry, to set up canvases and to read them
  // before and after a write.
  canvas::Service canvas_;
  std::unique_ptr<Registry> registry_;
};

// For each case a canvas is stored and read, updated through the registry and read again. The
// answer and the record row must then equal, as text, what is worked out from those two reads.
TEST_F(NodeUpdateRecordTest, AnswerAndRecordAreTheOnesTheStoredCanvasGives) {
  Caller page;
  page.kind = "manual";
  page.client_label = "desktop-ui";
  struct Case {
    std::string name;
    std::string nodes;
    std::string node;
    std::string patch;
    Caller caller;
  };
  // Long prompts first: the canvases and records of megabytes written
  // before must not show in the shorter ones after them.
  auto prompts = [](int count, size_t length) {
    std::string nodes = "[";
    for (int i = 0; i < count; ++i) {
      nodes += std::string(i ? "," : "") + R"({"id":")" + (i ? "b" + std::to_string(i) : "a") +
               R"(","type":"text","title":"A","metadata":{"prompt":")" +
               std::string(length, static_cast<char>('p' + i)) + R"("}})";
    }
    return nodes + "]";
  };
  // In the numbers case the title stays "A", so pluginData alone makes the change. Its
  // 9007199254740993 is 2^53 + 1, which a double cannot hold: a pass through one would give a
  // number ending in 992. The values 1.50 and 2.0 would likewise show a rewriting of their form.
  // The case of two nodes with one id has the first edited and the second left alone.
  const std::vector<Case> cases = {
      {"a canvas of long prompts", prompts(3, 100000), "a", R"({"title":"长"})", External()},
      {"a shorter canvas after it", prompts(2, 90000), "a", R"({"title":"短"})", External()},
      {"one node of its id", R"([{"id":"a","type":"text","title":"A"},{"id":"b","type":"text"}])",
       "a", R"({"title":"甲"})", External()},
      {"numbers in their written form",
       R"([{"id":"a","type":"text","title":"A","metadata":{"f":1.50}}])", "a",
       R"({"title":"A","pluginData":{"w":2.0,"big":9007199254740993}})", External()},
      {"two nodes of one id",
       R"([{"id":"a","type":"text","title":"A"},{"id":"a","type":"text","title":"二"}])", "a",
       R"({"title":"一"})", External()},
      {"an edit the page makes", R"([{"id":"a","type":"text","title":"A"}])", "a",
       R"({"title":"乙"})", page},
      {"an edge and a timeline beside the node",
       R"([{"id":"a","type":"text","title":"A"},{"id":"b","type":"text","title":"B"}])", "b",
       R"({"title":"丙"})", External()},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new canvas id for each case, z1 to z7, also gives a new op id, so no case is answered as a
    // replay of an earlier one.
    const std::string id = "z" + std::to_string(++n);
    // Chosen by the start of the case name, so renaming that case would quietly drop its edge and
    // timeline. This text brings its own connections, and the empty list below is added only when
    // it is blank.
    const std::string extra =
        c.name.starts_with("an edge")
            ? R"(,"connections":[{"id":"e1","fromNodeId":"a","toNodeId":"b"}],)"
              R"("timeline":{"clips":[{"nodeId":"a","at":1.5}]})"
            : "";
    ASSERT_TRUE(canvas_.UpsertUserZadavuProject(
        "u1", R"({"id":")" + id + R"(","title":"T","revision":0,"nodes":)" + c.nodes +
                  (extra.empty() ? R"(,"connections":[])" : extra) + "}"));
    // Read back from the store instead of reusing the text sent in, because the record keeps the
    // stored text and the comparison below is exact.
    const std::string before = *canvas_.UserZadavuProject("u1", id);
    const int64_t revision = *canvas_.UserZadavuProjectRevision("u1", id);
    Request r;
    r.op = "zadavu.node.update";
    r.op_id = "op-" + id;
    r.user_id = "u1";
    r.caller = c.caller;
    r.params = R"({"zadavuId":")" + id + R"(","nodeId":")" + c.node + R"(","expectedRevision":)" +
               std::to_string(revision) + R"(,"patch":)" + c.patch + "}";
    auto done = registry_->Execute(r);
    ASSERT_TRUE(done) << done.error().Text();

    const std::string after = *canvas_.UserZadavuProject("u1", id);
    const boost::json::object stored = *ParseJsonObject(after);
    // Takes the first node with the id and stops, which is the one the update edits when two nodes
    // share it.
    boost::json::value node = nullptr;
    for (const auto& v : stored.at("nodes").as_array()) {
      if (v.as_object().at("id") == boost::json::string_view(c.node)) {
        node = v;
        break;
      }
    }
    boost::json::object answer{{"zadavuId", id}, {"nodeId", c.node}, {"node", node}};
    // Added last because the comparison is of written text, where key order counts: zadavuId,
    // nodeId, node, revision.
    answer["revision"] = stored.at("revision");
    EXPECT_EQ(WriteJson(done->result), WriteJson(answer));

    // Passes neither decoded document nor an edit, so this record comes from a full comparison of
    // the two texts. The registry's record has to match it by whatever route it was made.
    auto expected =
        BuildZadavuWriteRecord(r.op_id, r.op, id, "", c.caller, before, after, clock_.Now());
    ASSERT_TRUE(expected);
    auto row = repo_.conn().QueryValue("SELECT result_json FROM agent_op_records WHERE op_id = ?",
                                       {std::string(kExternalWritePrefix) + r.op_id});
    ASSERT_TRUE(row && *row);
    // The page's edit is internal, so its row is compared in the form without documents.
    EXPECT_EQ((*row)->AsText(), expected->StoredText(expected->IsExternal()));
    // Of two nodes of one id the comparison reads the later, which the
    // edit of the first leaves as it was.
    EXPECT_EQ(expected->updated_node_ids.empty(), c.name == "two nodes of one id");
  }
}

// Configures n0 and n2 of three nodes in one call, once as an outside caller and once as the page.
// The batch must be committed over the exact text that was stored before it.
TEST_F(NodeUpdateRecordTest, AConfiguredBatchCommitsOverTheCanvasTheRegistryRead) {
  std::string nodes;
  for (int i = 0; i < 3; ++i) {
    nodes += std::string(i ? "," : "") + R"({"id":"n)" + std::to_string(i) +
             R"(","type":"image","title":"镜头","metadata":{"size":"16:9","status":"idle"}})";
  }
  ASSERT_TRUE(canvas_.UpsertUserZadavuProject(
      "u1", R"({"id":"z1","title":"T","revision":0,"nodes":[)" + nodes + R"(],"connections":[]})"));
  Caller page;
  page.kind = "manual";
  page.client_label = "desktop-ui";
  // Numbers the op ids and the prompts. Both rounds work on the same canvas, so a repeated op id
  // would be a replay and a repeated prompt would leave nothing to update.
  int round = 0;
  for (const Caller& caller : {External(), page}) {
    SCOPED_TRACE(caller.kind);
    const std::string before = *canvas_.UserZadavuProject("u1", "z1");
    Request r;
    r.op = "zadavu.nodes.configure";
    r.op_id = "configure-" + std::to_string(++round);
    r.user_id = "u1";
    r.caller = caller;
    r.params = R"({"zadavuId":"z1","expectedRevision":)" +
               std::to_string(*canvas_.UserZadavuProjectRevision("u1", "z1")) +
               R"(,"nodes":[{"nodeId":"n0","kind":"image","patch":{"prompt":"第 )" +
               std::to_string(round) +
               R"( 稿"}},{"nodeId":"n2","kind":"image","patch":{"prompt":"远景 )" +
               std::to_string(round) + R"("}}]})";
    auto done = registry_->Execute(r);
    ASSERT_TRUE(done) << done.error().Text();
    // One entry per round means that the whole batch went through a single commit over a read, not
    // one commit for each node.
    ASSERT_EQ(CanvasDomain::handed_current.size(), static_cast<size_t>(round));
    EXPECT_EQ(CanvasDomain::handed_current.back(), before);

    const std::string after = *canvas_.UserZadavuProject("u1", "z1");
    auto expected =
        BuildZadavuWriteRecord(r.op_id, r.op, "z1", "", caller, before, after, clock_.Now());
    ASSERT_TRUE(expected);
    // n1 must be absent: being part of the rewritten document does not make a node updated.
    EXPECT_EQ(expected->updated_node_ids, (std::vector<std::string>{"n0", "n2"}));
    auto row = repo_.conn().QueryValue("SELECT result_json FROM agent_op_records WHERE op_id = ?",
                                       {std::string(kExternalWritePrefix) + r.op_id});
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->AsText(), expected->StoredText(expected->IsExternal()));
    const auto& answered = done->result.at("nodes").as_array();
    ASSERT_EQ(answered.size(), 2u);
    // The last node's answer carries the revision the canvas has after the commit.
    EXPECT_EQ(answered[1].at("revision"), *canvas_.UserZadavuProjectRevision("u1", "z1"));
  }
}

}  // namespace
}  // namespace zolvex::ops
