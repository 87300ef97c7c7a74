/*
 * Runs OperationSession and the service's operation registry against one repository and one canvas
 * store, seeded with a queued task and an empty canvas of the same user. The earlier tests obtain
 * a session through BindDomain and read or bind through it directly; most later ones send requests
 * to a registry and look at the answer. Side effects are judged by two traces besides the result:
 * the canvas revision and the rows of agent_op_records. A refused operation has to leave both as
 * they were. Writes that carry an expected revision first need the current one, so tests read it
 * from the store or take it from the previous result.
 */
#include "app/operation_session.h"

#include <gtest/gtest.h>

#include "app/service_test_support.h"
#include "asset/service.h"
#include "canvas/host.h"
#include "kernel/json.h"
#include "kernel/not_built.h"
#include "model/task_records.h"
#include "ops/error.h"
#include "ops/registry.h"
#include "repository/tasks/task_completion.h"

namespace zolvex::app {
namespace {

// gtest constructs a new fixture for each test, so svc_ is never shared between tests. The literal
// journal counts of 0 and 1 further down rely on agent_op_records starting empty.
class OperationSessionTest : public testsupport::AppServiceTest {
 protected:
  // The base SetUp comes first because Make and repo_ are inherited from it. A failed ASSERT here
  // is fatal, and gtest then skips the test body, so the tests can take t1 and c1 for granted.
  void SetUp() override {
    AppServiceTest::SetUp();
    svc_ = Make(WithoutDispatcher);
    model::Task t;
    t.id = "t1";
    t.user_id = "u1";
    t.type = "zadavu_image";
    t.status = std::string(model::kTaskStatusQueued);
    ASSERT_TRUE(repository::Create(repo_, t));
    // The canvas starts without nodes, so a test that needs some has to write them itself, as the
    // delivery test does.
    json::object doc{{"id", "c1"},
                     {"title", "镜头"},
                     {"revision", 0},
                     {"nodes", json::array{}},
                     {"connections", json::array{}}};
    ASSERT_TRUE(svc_->CanvasStore().UpsertUserZadavuProject("u1", WriteJson(doc)));
  }
  std::unique_ptr<Service> svc_;
};

TEST_F(OperationSessionTest, PlainHandleSessionStillReadsTasksAndCanvases) {
  auto domain = svc_->BindDomain(repo_);
  ASSERT_TRUE(domain);
  // BindDomain hands back the domain interface, while InTransaction is asked of the concrete
  // session, hence the cast. The check after it must be an ASSERT, since the next line
  // dereferences the pointer.
  auto* session = dynamic_cast<OperationSession*>(domain.get());
  ASSERT_NE(session, nullptr);
  EXPECT_FALSE(session->InTransaction());
  auto task = domain->WorkspaceTask("u1", "t1");
  ASSERT_TRUE(task) << task.error().Text();
  EXPECT_EQ(task->id, "t1");
  // t1 exists but belongs to u1. Asking as u2 must give the same not-found answer as an unknown
  // id, not a separate refusal that would reveal the task.
  EXPECT_TRUE(ops::IsNotFoundError(domain->WorkspaceTask("u2", "t1").error()));
  auto doc = domain->UserZadavuProject("u1", "c1");
  ASSERT_TRUE(doc) << doc.error().Text();
  // The document comes back as JSON text. Searching it for the raw title also shows that the
  // characters were kept as UTF-8 and not turned into escape sequences.
  EXPECT_NE(doc->find("镜头"), std::string::npos);

  // A session without a repository finds no task, by the store's own
  // not-found error.
  OperationSession bare(svc_->CanvasStore(), repository::Repository(), false);
  EXPECT_TRUE(bare.WorkspaceTask("u1", "t1").error().Is(repository::kErrNotFound));
  EXPECT_TRUE(bare.Task("u1", "t1").error().Is(repository::kErrNotFound));
}

TEST_F(OperationSessionTest, CanvasHostLendsTheServicesSecretsAndResources) {
  const std::shared_ptr<const canvas::Host>& host = svc_->CanvasStore().host();
  ASSERT_TRUE(host);
  auto sealed = host->EncryptSecret("sk-canvas");
  ASSERT_TRUE(sealed) << sealed.error().Text();
  // The sealed text must not contain the plain secret anywhere, which a mere encoding prefix
  // around it would fail.
  EXPECT_EQ(sealed->find("sk-canvas"), std::string::npos);
  // A host bound to a transaction keeps what it lends.
  const auto bound = host->WithRepository(repo_);
  ASSERT_TRUE(bound);
  // One host sealed the value and another opens it, so this passes only if both work with the same
  // key.
  auto opened = bound->DecryptSecret(*sealed);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, "sk-canvas");
  // The range read is the resource store's own: a missing resource is its
  // refusal, not an absent port.
  auto range = host->OpenResourceRange("u1", nullptr, "");
  ASSERT_FALSE(range);
  EXPECT_FALSE(range.error().Is(kErrNotBuilt)) << range.error().Text();
  // A host given none of them says so.
  EXPECT_TRUE(canvas::NopHost()->DecryptSecret(*sealed).error().Is(kErrNotBuilt));
}

TEST_F(OperationSessionTest, HandlersAreGivenTheServicesTaskCancel) {
  // The registry is built by hand over the same repository, with a binder that holds a raw pointer
  // to the service. As a local it is destroyed before the fixture's svc_, so that pointer stays
  // valid.
  ops::Registry registry(ops::Store(repo_), std::make_shared<OperationDomainBinder>(svc_.get()));
  ops::Op op;
  op.id = "test.cancel";
  op.read_only = true;
  op.scope = "workspace_read";
  op.handler = [](ops::OpContext& ctx, std::string_view) -> Result<json::value> {
    // A missing task control becomes an ordinary error, so the test fails with a message instead
    // of crashing on a null pointer.
    if (ctx.task_control == nullptr) return Fail(std::string("no task control"));
    // The task id is fixed while the user comes from the request, which lets the same operation be
    // run again below as a user who does not own t1.
    ZX_ASSIGN_OR_RETURN(model::Task t, ctx.task_control->CancelTask(ctx.ctx, ctx.user_id, "t1"));
    return json::value(t.status);
  };
  registry.Register(op);
  ops::Request r;
  r.op = "test.cancel";
  r.user_id = "u1";
  auto got = registry.Execute(r);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->result, json::value(std::string(model::kTaskStatusCancelled)));
  // The status in the result comes from the task the cancel returned. Reading the row again shows
  // that the change was also stored.
  auto stored = repository::TaskForUser(repo_, "u1", "t1");
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->status, model::kTaskStatusCancelled);

  // Another user's task is not cancelled on their behalf.
  r.user_id = "u2";
  EXPECT_FALSE(registry.Execute(r));
}

TEST_F(OperationSessionTest, BindOfAMissingTaskFailsBeforeTheCanvasIsTouched) {
  // Taken before the bind so that the last line can compare against it; an equal revision means
  // the canvas was not written.
  const int64_t before = *svc_->CanvasStore().UserZadavuProjectRevision("u1", "c1");
  auto domain = svc_->BindDomain(repo_);
  ASSERT_TRUE(domain);
  taskbinding::NodePatch patch;
  patch.zadavu_id = "c1";
  patch.node_id = "n1";
  patch.task_id = "no-such-task";
  // The key spells out the task, the node and the output index, here output 0 of no-such-task on
  // n1.
  patch.effect_key = "attach-node:no-such-task:n1:0";
  patch.media_type = "image";
  patch.resource_id = "r1";
  patch.storage_key = "resource:r1";
  auto bound = domain->BindExistingZadavuNode("u1", patch);
  ASSERT_FALSE(bound);
  EXPECT_TRUE(bound.error().Is(repository::kErrNotFound)) << bound.error().Text();
  EXPECT_EQ(*svc_->CanvasStore().UserZadavuProjectRevision("u1", "c1"), before);
}

TEST_F(OperationSessionTest, TransactionSessionSeesItsOwnUncommittedWrites) {
  // The callback's Status decides the transaction: an error undoes its writes. Inside it only
  // EXPECT macros are possible, because an ASSERT expands to a bare return, which does not compile
  // in a lambda returning Status.
  Status done = repo_.Transaction([&](const repository::Repository& tx) -> Status {
    model::Task t;
    t.id = "t2";
    t.user_id = "u1";
    t.type = "zadavu_image";
    t.status = std::string(model::kTaskStatusQueued);
    ZX_RETURN_IF_ERROR(repository::Create(tx, t));
    // The domain is bound to tx and not to repo_. That is what lets it see t2, which has not been
    // committed.
    auto domain = svc_->BindDomain(tx);
    EXPECT_TRUE(dynamic_cast<OperationSession*>(domain.get())->InTransaction());
    auto task = domain->WorkspaceTask("u1", "t2");
    EXPECT_TRUE(task) << task.error().Text();
    auto doc = domain->UserZadavuProject("u1", "c1");
    EXPECT_TRUE(doc) << doc.error().Text();
    // Fails on purpose so that the creation of t2 is undone. The ASSERT_FALSE after the
    // transaction therefore expects this error, and a fresh session on repo_ must no longer find
    // the task.
    return Fail("roll back");
  });
  ASSERT_FALSE(done);
  EXPECT_FALSE(svc_->BindDomain(repo_)->WorkspaceTask("u1", "t2"));
}

TEST_F(OperationSessionTest, JournalledWriteRunsOnASessionBoundToItsTransaction) {
  ops::Registry& registry = svc_->OperationRegistry();
  // The operation is not marked read_only, so the registry runs it as a write. The handler
  // succeeds only if its session is already in a transaction, which makes a good result the proof
  // that the domain was bound to it.
  ops::Op op;
  op.id = "test.task.read_in_write";
  op.scope = "zadavu";
  op.handler = [](ops::OpContext& ctx, std::string_view) -> Result<boost::json::value> {
    auto* session = dynamic_cast<OperationSession*>(ctx.domain);
    if (session == nullptr || !session->InTransaction()) return Fail("session outside the write");
    ZX_ASSIGN_OR_RETURN(model::Task t, ctx.domain->WorkspaceTask("u1", "t1"));
    // The document's content is not used; the macro returns the error if the canvas cannot be read
    // inside the transaction.
    ZX_ASSIGN_OR_RETURN(std::string doc, ctx.domain->UserZadavuProject("u1", "c1"));
    return boost::json::value(boost::json::object{{"task", t.id}});
  };
  registry.Register(op);
  ops::Request r;
  r.op = op.id;
  r.op_id = "op-1";
  r.user_id = "u1";
  auto got = registry.Execute(r);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->result.at("task"), "t1");
}

// A delivered image task of u1 on c1 whose output 0 names asset and
// resource of the given resource status.
void Delivered(const repository::Repository& repo, const std::string& task_id,
               const std::string& resource_status) {
  // All ids derive from the task id, so several deliveries can live side by side: timg gives
  // resource r-timg, asset a-timg and result out-timg.
  const std::string resource = "r-" + task_id, asset = "a-" + task_id;
  model::Task t;
  t.id = task_id;
  t.user_id = "u1";
  t.project_id = "c1";
  t.type = "zadavu_image";
  t.status = std::string(model::kTaskStatusSucceeded);
  t.progress = 100;
  // An ASSERT in a helper returns from the helper only. The calling test would go on, though it is
  // already marked as failed.
  ASSERT_TRUE(repository::Create(repo, t));
  model::Resource r;
  r.id = resource;
  r.user_id = "u1";
  r.kind = "image";
  r.status = resource_status;
  r.mime_type = "image/png";
  ASSERT_TRUE(repository::Create(repo, r));
  model::Asset a;
  a.id = asset;
  a.user_id = "u1";
  a.kind = "image";
  // The storage key is the resource id behind a resource: prefix. For timg the payload reads
  // {"data":{"storageKey":"resource:r-timg"}}.
  a.payload_json = R"({"data":{"storageKey":"resource:)" + resource + R"("}})";
  ASSERT_TRUE(repository::Create(repo, a));
  model::Result out;
  out.id = "out-" + task_id;
  out.user_id = "u1";
  out.task_id = task_id;
  out.kind = "generation_output";
  out.payload = R"({"outputIndex":0,"mediaType":"image","materializedAssetId":")" + asset +
                R"(","resourceId":")" + resource + R"("})";
  ASSERT_TRUE(repository::Create(repo, out));
}

TEST_F(OperationSessionTest, DeliveryBindRunsOnceAndARepeatReplays) {
  // The two deliveries differ in their id and in the resource's status alone, so the refusal of
  // tbusy at the end can be put down to the resource that is still processing.
  Delivered(repo_, "timg", "ready");
  Delivered(repo_, "tbusy", "processing");
  auto revision = svc_->CanvasStore().UserZadavuProjectRevision("u1", "c1");
  ASSERT_TRUE(revision);
  json::array nodes;
  // Each node already names the task it waits for: n1 waits for timg and n2 for tbusy, both still
  // generating.
  for (const char* id : {"n1", "n2"}) {
    nodes.push_back(json::object{
        {"id", id},
        {"type", "image"},
        {"metadata", json::object{{"taskId", id == std::string("n1") ? "timg" : "tbusy"},
                                  {"status", "generating"}}}});
  }
  // SetUp has already stored c1, so this second write carries the revision just read instead of a
  // fixed number.
  json::object doc{{"id", "c1"},
                   {"title", "镜头"},
                   {"revision", *revision},
                   {"nodes", nodes},
                   {"connections", json::array{}}};
  ASSERT_TRUE(svc_->CanvasStore().UpsertUserZadavuProject("u1", WriteJson(doc)));
  // Read again after the upsert, so that a later increase is due to the bind and not to this
  // write.
  const int64_t before = *svc_->CanvasStore().UserZadavuProjectRevision("u1", "c1");

  ops::Request bind;
  bind.op = "zadavu.task.bind";
  bind.op_id = "attach-node:timg:n1:0";
  bind.user_id = "u1";
  bind.caller.kind = "manual";
  bind.params = R"({"zadavuId":"c1","taskId":"timg","nodeId":"n1"})";
  auto first = svc_->OperationRegistry().Execute(bind);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(first->replayed);
  const int64_t bound = *svc_->CanvasStore().UserZadavuProjectRevision("u1", "c1");
  EXPECT_GT(bound, before);
  EXPECT_EQ(first->revision, bound);

  // The first run left outputIndex out and this one spells out 0. Under the same op_id both mean
  // the same effect, so the answer is a replay, with the revision unmoved and still one journal
  // row.
  bind.params = R"({"zadavuId":"c1","taskId":"timg","nodeId":"n1","outputIndex":0})";
  auto again = svc_->OperationRegistry().Execute(bind);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(*svc_->CanvasStore().UserZadavuProjectRevision("u1", "c1"), bound);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records WHERE op = 'zadavu.task.bind'"), 1);
  // A bind is never an outside write, whoever runs it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records WHERE status = 'write:active'"), 0);

  // User, caller and operation carry over from the first bind. The op_id must be new, or the
  // request would name the effect already in the journal.
  ops::Request busy = bind;
  busy.op_id = "attach-node:tbusy:n2:0";
  busy.params = R"({"zadavuId":"c1","taskId":"tbusy","nodeId":"n2"})";
  auto refused = svc_->OperationRegistry().Execute(busy);
  ASSERT_FALSE(refused);
  const ops::Error* e = ops::FindOpError(refused.error());
  ASSERT_NE(e, nullptr) << refused.error().Text();
  // The text is built as code, message, then the reason in brackets, so this one line pins all
  // three.
  EXPECT_EQ(e->Text(), "precondition_failed: 任务资源未就绪 (resource_not_ready)");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records WHERE op_id = 'attach-node:tbusy:n2:0'"),
            0);
  EXPECT_EQ(*svc_->CanvasStore().UserZadavuProjectRevision("u1", "c1"), bound);
}

TEST_F(OperationSessionTest, OutsideNodeWritesLeaveTheirRecordAndOversizedBatchesNothing) {
  ops::Registry& registry = svc_->OperationRegistry();
  const int64_t revision = *svc_->CanvasStore().UserZadavuProjectRevision("u1", "c1");
  ops::Request create;
  create.op = "zadavu.nodes.create";
  create.op_id = "op-create";
  create.user_id = "u1";
  // The external caller kind is what this test turns on: the write made under it must show up in
  // the list of outside writes, whereas the manual bind of the previous test left none active.
  create.caller.kind = "external";
  create.caller.client_label = "codex";
  create.params = R"({"zadavuId":"c1","expectedRevision":)" + std::to_string(revision) +
                  R"(,"nodes":[{"title":"甲","type":"text"},{"title":"乙","type":"text"}]})";
  auto got = registry.Execute(create);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->result.at("created").get_array().size(), 2u);
  EXPECT_GT(got->revision, revision);

  ops::Request list;
  list.op = "zadavu.external.write.list";
  list.user_id = "u1";
  list.caller = create.caller;
  auto writes = registry.Execute(list);
  ASSERT_TRUE(writes) << writes.error().Text();
  ASSERT_EQ(writes->result.at("writes").get_array().size(), 1u);
  EXPECT_EQ(writes->result.at("writes").at(0).at("summary"), "新增 甲、乙");

  // Node ids are assigned by the create, so the update has to take the id from its result. It also
  // uses got->revision as its expected revision, since the create moved the canvas on.
  const std::string node_id = std::string(got->result.at("created").at(0).at("id").get_string());
  ops::Request update = create;
  update.op = "zadavu.node.update";
  update.op_id = "op-update";
  update.params = R"({"zadavuId":"c1","nodeId":")" + node_id + R"(","expectedRevision":)" +
                  std::to_string(got->revision) + R"(,"patch":{"title":"丙"}})";
  auto updated = registry.Execute(update);
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(updated->result.at("node").at("title"), "丙");

  // Earlier steps have already written to the journal, so the count is taken now and compared
  // later instead of being a literal.
  const int64_t rows = Count("SELECT COUNT(*) FROM agent_op_records");
  const int64_t now = *svc_->CanvasStore().UserZadavuProjectRevision("u1", "c1");
  std::string nine;
  // Joins nine node objects with eight commas; the first item gets none. With a limit of 8, nine
  // is the smallest batch that is too large.
  for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + R"({"title":"x","type":"text"})";
  ops::Request batch = create;
  batch.op_id = "op-nine";
  // The expected revision is the current one, so the batch can be refused for its size and not for
  // a stale revision.
  batch.params = R"({"zadavuId":"c1","expectedRevision":)" + std::to_string(now) + R"(,"nodes":[)" +
                 nine + "]}";
  auto refused = registry.Execute(batch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(ops::FindOpError(refused.error())->Text(),
            "invalid_argument: nodes 必须是 1..8 项的数组 (invalid_batch)");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records"), rows);
  EXPECT_EQ(*svc_->CanvasStore().UserZadavuProjectRevision("u1", "c1"), now);
}

TEST_F(OperationSessionTest, ServiceRegistryPublishesTheTableAndRefusesWhatIsNotBuilt) {
  ops::Registry& registry = svc_->OperationRegistry();
  // Both calls must return the same object, because operations registered through one reference
  // have to be there for the next caller.
  EXPECT_EQ(&registry, &svc_->OperationRegistry());
  // An exact count, so publishing or withdrawing an operation means changing this number too.
  EXPECT_EQ(registry.List(ops::Caller{}).size(), 55u);

  ops::Request create;
  create.op = "zadavu.edge.create";
  create.op_id = "op-edge";
  create.user_id = "u1";
  create.params = R"({"zadavuId":"c1","expectedRevision":1,"fromNodeId":"a","toNodeId":"b"})";
  auto got = registry.Execute(create);
  ASSERT_FALSE(got);
  // The request names nodes that c1 does not have, yet the reason speaks of the operation itself,
  // so availability is settled before the nodes are looked at.
  EXPECT_EQ(ops::FindOpError(got.error())->reason, "operation_not_available");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records"), 0);

  // Assistant turns are not in this program: a write inside one is refused
  // by the turn guard, never let through unchecked.
  class Everything : public ops::Authorizer {
   public:
    // Allows everything, so the refusal below cannot come from the caller's scope.
    Status Allows(std::string_view, std::string_view) const override { return Ok(); }
    bool Visible(std::string_view) const override { return true; }
  };
  ops::Request turn;
  turn.op = "zadavu.task.bind";
  turn.op_id = "attach-node:t1:n1:0";
  turn.user_id = "u1";
  turn.params = R"({"zadavuId":"c1","taskId":"t1","nodeId":"n1"})";
  turn.caller.scope = std::make_shared<Everything>();
  turn.turn_id = "turn-1";
  auto refused = registry.Execute(turn);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrNotBuilt)) << refused.error().Text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records"), 0);

  // A read of the same registry still answers, which shows that the refusals above belong to those
  // requests and not to the registry as a whole.
  ops::Request guide;
  guide.op = "agent.guide";
  guide.user_id = "u1";
  auto read = registry.Execute(guide);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->result.at("name"), "zolvex-canvas");
}

}  // namespace
}  // namespace zolvex::app
