/*
 * Checks the agent operations against a real store: a request names an operation, the registry
 * binds an OperationSession to a repository handle or a transaction, and the handler answers
 * through it. The tests then hold the answer against the canvas revision, the canvas document and
 * the rows of agent_op_records, so that what was said and what was stored are both covered. SetUp
 * leaves a queued task t1 and a canvas c1 of user u1, and Delivered adds finished tasks with their
 * resource, asset and output. Canvas writes name the revision they start from, so it is read right
 * before each write. An operation id sent again replays, which is why separate attempts carry
 * separate ids.
 */
#include "app/app/operation_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "agents/ops/error.h"
#include "agents/ops/registry.h"
#include "agents/ops/zadavu_ops.h"
#include "agents/project/project_search.h"
#include "app/app/service_test_support.h"
#include "base/kernel/json.h"
#include "base/kernel/not_built.h"
#include "base/kernel/time_text.h"
#include "base/procrun/runner.h"
#include "library/asset/service.h"
#include "store/database/open.h"
#include "store/model/project_records.h"
#include "store/model/task_records.h"
#include "store/repository/creation/creation_conversation_store.h"
#include "store/repository/tasks/task_completion.h"
#include "store/sqldb/reader_pool.h"
#include "workbench/canvas/host.h"

namespace zolvex::app {
namespace {

// Gives each test a fresh service with one queued task and one canvas without nodes, both owned by
// u1. The user u2 owns nothing here and stands for the stranger in ownership checks.
class OperationSessionTest : public testsupport::AppServiceTest {
 protected:
  // The base SetUp has to run first, because the repository and Make used below come from it. A
  // failed ASSERT in here makes gtest skip the test body.
  void SetUp() override {
    AppServiceTest::SetUp();
    // Made without a dispatcher, so that t1 stays queued; later tests rely on reading it in that
    // state.
    svc_ = Make(WithoutDispatcher);
    model::Task t;
    t.id = "t1";
    t.user_id = "u1";
    t.type = "zadavu_image";
    t.status = std::string(model::kTaskStatusQueued);
    ASSERT_TRUE(repository::Create(repo_, t));
    // The canvas names no project, which matters to the project searches below: such a canvas is
    // searched in itself.
    json::object doc{{"id", "c1"},
                     {"title", "镜头"},
                     {"revision", 0},
                     {"nodes", json::array{}},
                     {"connections", json::array{}}};
    ASSERT_TRUE(canvas().UpsertUserZadavuProject("u1", WriteJson(doc)));
  }
  // Saves canvas c1 with these nodes and no connections, as the page would.
  void SaveNodes(json::array nodes) {
    json::object doc{{"id", "c1"},
                     {"title", "镜头"},
                     {"revision", *canvas().UserZadavuProjectRevision("u1", "c1")},
                     {"nodes", std::move(nodes)},
                     {"connections", json::array{}}};
    ASSERT_TRUE(canvas().UpsertUserZadavuProject("u1", WriteJson(doc)));
  }
  std::unique_ptr<Application> svc_;
};

// A session bound to the plain repository handle is not in a transaction, yet its reads of tasks
// and canvases work the same way.
TEST_F(OperationSessionTest, PlainHandleSessionStillReadsTasksAndCanvases) {
  auto domain = BindOperationSession(svc_->OperationSessions(), repo_);
  ASSERT_TRUE(domain);
  EXPECT_FALSE(domain->InTransaction());
  auto task = domain->WorkspaceTask("u1", "t1");
  ASSERT_TRUE(task) << task.error().Text();
  EXPECT_EQ(task->id, "t1");
  // A task of another user is reported as not found rather than as forbidden, so the answer does
  // not tell u2 that t1 exists.
  EXPECT_TRUE(ops::IsNotFoundError(domain->WorkspaceTask("u2", "t1").error()));
  auto doc = domain->UserZadavuProject("u1", "c1");
  ASSERT_TRUE(doc) << doc.error().Text();
  // The title serves as the mark that the stored document itself came back and not an empty one.
  EXPECT_NE(doc->find("镜头"), std::string::npos);

  // A session without a repository finds no task, by the store's own
  // not-found error.
  OperationSession bare(svc_->OperationSessions(), canvas(), repository::Repository(), false);
  // Both lookups are tried, since each must give the store's not-found error and not fail in some
  // other way on the empty repository.
  EXPECT_TRUE(bare.WorkspaceTask("u1", "t1").error().Is(repository::kErrNotFound));
  EXPECT_TRUE(bare.Task("u1", "t1").error().Is(repository::kErrNotFound));
}

// Looks at the record of ports a bound session hands out, then at the two capabilities the binder
// gives separately.
TEST_F(OperationSessionTest, ASessionOffersEveryOperationPort) {
  // A port left out of the record turns its operations into "unsupported"
  // answers with nothing else failing, so each one is named here.
  const ops::Ports ports = BindOperationSession(svc_->OperationSessions(), repo_)->OfferedPorts();
  // The ports have different types, so they are held as untyped pointers; this is enough for the
  // null check, and the name tells which one failed.
  const std::pair<const char*, const void*> offered[] = {
      {"project_creator", ports.project_creator},
      {"project_deleter", ports.project_deleter},
      {"project_search", ports.project_search},
      {"project_exporter", ports.project_exporter},
      {"timeline_render", ports.timeline_render},
      {"model_catalog", ports.model_catalog},
      {"model_resolver", ports.model_resolver},
      {"order_recorder", ports.order_recorder},
      {"server_pricing", ports.server_pricing},
      {"task_links", ports.task_links},
      {"external_generation", ports.external_generation},
      {"authorized_generation", ports.authorized_generation},
      {"production_admission", ports.production_admission},
      {"media_opener", ports.media_opener},
      {"media_reviewer", ports.media_reviewer},
      {"task_wait", ports.task_wait},
      {"skill_catalog", ports.skill_catalog},
      {"skill_resources", ports.skill_resources},
      {"skill_market", ports.skill_market},
      {"skill_publishing", ports.skill_publishing},
      {"skill_scripts", ports.skill_scripts},
  };
  // Ties the list to the record's size: with 21 names and 8-byte pointers both sides are 168. A
  // port added to ops::Ports makes it 176, and the test stops compiling until the port is listed.
  // It compares sizes only, so a name entered twice in place of another would pass.
  static_assert(sizeof(ops::Ports) == std::size(offered) * sizeof(void*),
                "name every port of the record here");
  // EXPECT keeps the loop going, so one run names each port that is null.
  for (const auto& [name, port] : offered) EXPECT_NE(port, nullptr) << name;

  // The turn guard and the task control are asked of the binder and are not part of the record
  // checked above.
  ops::DomainBinder* binder = svc_->OperationRegistry().binder();
  ASSERT_NE(binder, nullptr);
  EXPECT_NE(binder->OpenTurnGuard(), nullptr);
  EXPECT_NE(binder->TaskControl(), nullptr);
}

// Seals a secret through one host and opens it through another, which works only if both use the
// same key.
TEST_F(OperationSessionTest, CanvasHostLendsTheServicesSecretsAndResources) {
  const std::shared_ptr<const canvas::Host>& host = canvas().host();
  ASSERT_TRUE(host);
  auto sealed = host->EncryptSecret("sk-canvas");
  ASSERT_TRUE(sealed) << sealed.error().Text();
  // The sealed text must not contain the plain one, so a host that passes secrets through
  // unchanged fails here.
  EXPECT_EQ(sealed->find("sk-canvas"), std::string::npos);
  // A host bound to a transaction keeps what it lends.
  const auto bound = host->WithRepository(repo_);
  ASSERT_TRUE(bound);
  // The text sealed by the unbound host is opened by the bound one; a rebinding that dropped or
  // replaced the cipher would fail at this step.
  auto opened = bound->DecryptSecret(*sealed);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, "sk-canvas");
  // The range read is the resource store's own: a missing resource is its
  // refusal, not an absent port.
  auto range = host->OpenResourceRange("u1", nullptr, "");
  ASSERT_FALSE(range);
  // Any refusal but kErrNotBuilt will do: that error would mean the host has no range reader at
  // all.
  EXPECT_FALSE(range.error().Is(kErrNotBuilt)) << range.error().Text();
  // A host given none of them says so.
  EXPECT_TRUE(canvas::NopHost()->DecryptSecret(*sealed).error().Is(kErrNotBuilt));
}

// Uses a registry of its own with the production binder, so the handler gets its task control the
// way the service's handlers do.
TEST_F(OperationSessionTest, HandlersAreGivenTheServicesTaskCancel) {
  ops::Registry registry(ops::Store(repo_),
                         std::make_shared<OperationDomainBinder>(svc_->OperationSessions()));
  ops::Op op;
  op.id = "test.cancel";
  // Marked read-only, so the request below can go without an operation id, although the handler
  // does change the task.
  op.read_only = true;
  op.scope = "workspace_read";
  op.handler = [](ops::OpContext& ctx, std::string_view) -> Result<json::value> {
    // Without this check a binder that gives no task control would crash the test instead of
    // failing it with a reason.
    if (ctx.task_control == nullptr) return Fail(std::string("no task control"));
    // The task id is fixed but the user comes from the request, so the same handler can be run on
    // behalf of a stranger.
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
  // Reads the row again, so that a cancel which only changed the returned copy would be noticed.
  auto stored = repository::TaskForUser(repo_, "u1", "t1");
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->status, model::kTaskStatusCancelled);

  // Another user's task is not cancelled on their behalf.
  r.user_id = "u2";
  EXPECT_FALSE(registry.Execute(r));
}

// The bind has to look the task up before it writes. The canvas revision taken at the start is the
// measure of whether anything was written.
TEST_F(OperationSessionTest, BindOfAMissingTaskFailsBeforeTheCanvasIsTouched) {
  // Taken before the session is bound and compared again at the end.
  const int64_t before = *canvas().UserZadavuProjectRevision("u1", "c1");
  auto domain = BindOperationSession(svc_->OperationSessions(), repo_);
  ASSERT_TRUE(domain);
  taskbinding::NodePatch patch;
  patch.zadavu_id = "c1";
  patch.node_id = "n1";
  patch.task_id = "no-such-task";
  // The key is built from task, node and output index: `no-such-task`, `n1` and 0.
  patch.effect_key = "attach-node:no-such-task:n1:0";
  patch.media_type = "image";
  patch.resource_id = "r1";
  patch.storage_key = "resource:r1";
  auto bound = domain->BindExistingZadavuNode("u1", patch);
  ASSERT_FALSE(bound);
  // The store's own not-found error has to come through the session, so callers can tell a missing
  // task from a refused bind.
  EXPECT_TRUE(bound.error().Is(repository::kErrNotFound)) << bound.error().Text();
  // An equal revision shows that no canvas write was committed on the way to the failure.
  EXPECT_EQ(*canvas().UserZadavuProjectRevision("u1", "c1"), before);
}

// Creates t2 inside a transaction, reads it through a session bound to that transaction, then
// rolls back and looks for it from outside.
TEST_F(OperationSessionTest, TransactionSessionSeesItsOwnUncommittedWrites) {
  Status done = repo_.Transaction([&](const repository::Repository& tx) -> Status {
    model::Task t;
    t.id = "t2";
    t.user_id = "u1";
    t.type = "zadavu_image";
    t.status = std::string(model::kTaskStatusQueued);
    ZX_RETURN_IF_ERROR(repository::Create(tx, t));
    // The session gets `tx`, not `repo_`; bound to the plain handle it would not belong to the
    // transaction that holds the uncommitted row.
    auto domain = BindOperationSession(svc_->OperationSessions(), tx);
    // EXPECT is used in this lambda because ASSERT returns without a value, which does not compile
    // in a function that returns Status.
    EXPECT_TRUE(domain->InTransaction());
    auto task = domain->WorkspaceTask("u1", "t2");
    EXPECT_TRUE(task) << task.error().Text();
    auto doc = domain->UserZadavuProject("u1", "c1");
    EXPECT_TRUE(doc) << doc.error().Text();
    // Returning a failure is what makes Transaction roll back, so the failed `done` below is the
    // expected outcome.
    return Fail("roll back");
  });
  ASSERT_FALSE(done);
  // A fresh session on the plain handle must not find t2, which proves that the task was visible
  // above only by way of the transaction.
  EXPECT_FALSE(BindOperationSession(svc_->OperationSessions(), repo_)->WorkspaceTask("u1", "t2"));
}

// The service's sessions, remembering the one bound last.
class RecordingBinder final : public ops::DomainBinder {
 public:
  // Keeps a reference to the parts, so whoever owns them, here the service, has to outlive the
  // binder.
  explicit RecordingBinder(const OperationSessionParts& parts) : parts_(parts) {}
  // Each bind replaces `last`, so during a handler it is the session bound for that execution,
  // provided nothing binds in between.
  std::shared_ptr<ops::Domain> BindDomain(const repository::Repository& handle) override {
    last = BindOperationSession(parts_, handle);
    return last;
  }
  // Shared ownership keeps the session alive for the test even after the registry has let go of
  // it.
  std::shared_ptr<OperationSession> last;

 private:
  const OperationSessionParts& parts_;
};

// The registry has to run a journalled write on a session that belongs to the write's own
// transaction, so that the record and the effect are committed together.
TEST_F(OperationSessionTest, JournalledWriteRunsOnASessionBoundToItsTransaction) {
  auto binder = std::make_shared<RecordingBinder>(svc_->OperationSessions());
  ops::Registry registry(ops::Store(repo_), binder);
  ops::Op op;
  // The operation is not marked read-only, which makes it a write, and the request below therefore
  // brings an operation id.
  op.id = "test.task.read_in_write";
  op.scope = "zadavu";
  // The lambda holds a shared pointer to the binder, since the handler has to look at `last` while
  // the operation runs.
  op.handler = [binder](ops::OpContext& ctx, std::string_view) -> Result<boost::json::value> {
    const OperationSession* session = binder->last.get();
    // Three things must hold at once: a session was bound, it is the very one the handler was
    // given, and it is inside a transaction.
    if (session == nullptr || session != ctx.domain || !session->InTransaction()) {
      return Fail("session outside the write");
    }
    ZX_ASSIGN_OR_RETURN(model::Task t, ctx.domain->WorkspaceTask("u1", "t1"));
    // The document is not used further; the line is here because a failing canvas read would end
    // the handler with its error.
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
  // The ids are derived from the task id, so tests can name them directly: `timg` gives resource
  // `r-timg`, asset `a-timg` and output `out-timg`.
  const std::string resource = "r-" + task_id, asset = "a-" + task_id;
  model::Task t;
  t.id = task_id;
  t.user_id = "u1";
  // For a canvas task this field holds the canvas id, here c1.
  t.project_id = "c1";
  t.type = "zadavu_image";
  t.status = std::string(model::kTaskStatusSucceeded);
  t.progress = 100;
  // An ASSERT in a helper leaves only the helper. The calling test goes on and fails later at what
  // is missing.
  ASSERT_TRUE(repository::Create(repo, t));
  model::Resource r;
  r.id = resource;
  r.user_id = "u1";
  r.kind = "image";
  // The task is succeeded in any case; the resource status alone decides whether a bind may go
  // ahead (`ready`) or is refused (`processing`).
  r.status = resource_status;
  r.mime_type = "image/png";
  ASSERT_TRUE(repository::Create(repo, r));
  model::Asset a;
  a.id = asset;
  a.user_id = "u1";
  a.kind = "image";
  // The asset points at the resource by storage key: for `timg` the payload is
  // {"data":{"storageKey":"resource:r-timg"}}.
  a.payload_json = R"({"data":{"storageKey":"resource:)" + resource + R"("}})";
  ASSERT_TRUE(repository::Create(repo, a));
  model::Result out;
  out.id = "out-" + task_id;
  out.user_id = "u1";
  out.task_id = task_id;
  out.kind = "generation_output";
  // Links output 0 to both the asset and the resource. Binds and task reads find the media by way
  // of this row, so the ids have to match the ones created above.
  out.payload = R"({"outputIndex":0,"mediaType":"image","materializedAssetId":")" + asset +
                R"(","resourceId":")" + resource + R"("})";
  ASSERT_TRUE(repository::Create(repo, out));
}

// Binds a delivered task to its node, repeats the request, and then tries a second task whose
// resource is not ready yet.
TEST_F(OperationSessionTest, DeliveryBindRunsOnceAndARepeatReplays) {
  Delivered(repo_, "timg", "ready");
  Delivered(repo_, "tbusy", "processing");
  auto revision = canvas().UserZadavuProjectRevision("u1", "c1");
  ASSERT_TRUE(revision);
  json::array nodes;
  for (const char* id : {"n1", "n2"}) {
    // Each node already shows the task that is to be bound to it, n1 with timg and n2 with tbusy;
    // a node showing a different task would be refused as a mismatch.
    nodes.push_back(json::object{
        {"id", id},
        {"type", "image"},
        {"metadata", json::object{{"taskId", id == std::string("n1") ? "timg" : "tbusy"},
                                  {"status", "generating"}}}});
  }
  // Saved on the revision just read, and the revision is read again afterwards because the save
  // itself may advance it.
  json::object doc{{"id", "c1"},
                   {"title", "镜头"},
                   {"revision", *revision},
                   {"nodes", nodes},
                   {"connections", json::array{}}};
  ASSERT_TRUE(canvas().UpsertUserZadavuProject("u1", WriteJson(doc)));
  const int64_t before = *canvas().UserZadavuProjectRevision("u1", "c1");

  ops::Request bind;
  bind.op = "zadavu.task.bind";
  // The operation id is not free to choose: it has to spell attach-node, task, node and output
  // index, joined by colons.
  bind.op_id = "attach-node:timg:n1:0";
  bind.user_id = "u1";
  bind.caller.kind = "manual";
  // The output index is left out here and counts as 0, in agreement with the last part of the
  // operation id.
  bind.params = R"({"zadavuId":"c1","taskId":"timg","nodeId":"n1"})";
  auto first = svc_->OperationRegistry().Execute(bind);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(first->replayed);
  const int64_t bound = *canvas().UserZadavuProjectRevision("u1", "c1");
  EXPECT_GT(bound, before);
  // The revision in the answer has to be the one the canvas has after the bind, so a caller can
  // base its next write on it.
  EXPECT_EQ(first->revision, bound);

  // Now the index is written out. The request still counts as the same one, so a default and its
  // explicit value must not be told apart when a replay is recognised.
  bind.params = R"({"zadavuId":"c1","taskId":"timg","nodeId":"n1","outputIndex":0})";
  auto again = svc_->OperationRegistry().Execute(bind);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->replayed);
  // The canvas keeps its revision, so the replay answered from the journal without writing the
  // node again.
  EXPECT_EQ(*canvas().UserZadavuProjectRevision("u1", "c1"), bound);
  // One row for two executions: the replay adds no record of its own.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records WHERE op = 'zadavu.task.bind'"), 1);
  // A bind is never an outside write, whoever runs it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records WHERE status = 'write:active'"), 0);

  // A copy keeps user and caller; the operation id has to change with task and node, or it would
  // not match the new parameters.
  ops::Request busy = bind;
  busy.op_id = "attach-node:tbusy:n2:0";
  busy.params = R"({"zadavuId":"c1","taskId":"tbusy","nodeId":"n2"})";
  auto refused = svc_->OperationRegistry().Execute(busy);
  ASSERT_FALSE(refused);
  const ops::Error* e = ops::FindOpError(refused.error());
  // FindOpError gives null when the error is not an operation error, so this is asserted before
  // the text is read through it.
  ASSERT_NE(e, nullptr) << refused.error().Text();
  EXPECT_EQ(e->Text(), "precondition_failed: 任务资源未就绪 (resource_not_ready)");
  // A refusal leaves no row, so there is nothing to replay when the same id is tried again once
  // the resource is ready.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records WHERE op_id = 'attach-node:tbusy:n2:0'"),
            0);
  EXPECT_EQ(*canvas().UserZadavuProjectRevision("u1", "c1"), bound);
}

// The answer to a bind carries the whole canvas but the journal does not. A replay is therefore
// put together from the record and the canvas as it is at that time.
TEST_F(OperationSessionTest, BindAnswersTheCanvasAsItStandsAndJournalsNoCanvas) {
  Delivered(repo_, "a1", "ready");
  SaveNodes(json::array{
      json::object{{"id", "b2"},
                   {"type", "image"},
                   {"metadata", json::object{{"taskId", "a1"}, {"status", "generating"}}}}});

  ops::Request bind;
  bind.op = "zadavu.task.bind";
  // Deliberately not in the attach-node form, to reach the identity check before the valid request
  // below.
  bind.op_id = "x";
  bind.user_id = "u1";
  bind.caller.kind = "manual";
  bind.params = R"({"zadavuId":"c1","taskId":"a1","nodeId":"b2","outputIndex":0})";
  auto wrong = svc_->OperationRegistry().Execute(bind);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(ops::FindOpError(wrong.error())->Text(),
            "invalid_argument: 写操作 opId 必须是 attach-node:任务:节点:输出序号 "
            "(effect_identity_mismatch)");
  // Counts the whole table, so a record under any id would show.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records"), 0);

  // The same request with the id its parameters call for: task a1, node b2, output 0.
  bind.op_id = "attach-node:a1:b2:0";
  auto first = svc_->OperationRegistry().Execute(bind);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->result.at("bindingStatus"), "bound");
  EXPECT_EQ(first->result.at("node").at("id"), "b2");
  // The storage key comes from the rows Delivered made: resource r-a1 behind output 0 of task a1.
  EXPECT_EQ(first->result.at("storageKey"), "resource:r-a1");
  EXPECT_TRUE(first->result.at("zadavu").is_object());
  // `historical` is the evidence of the bind as it was made, kept apart from the outer fields,
  // which describe the present state.
  EXPECT_EQ(first->result.at("historical").at("taskId"), "a1");
  auto stored = repo_.conn().QueryValue(
      "SELECT result_json FROM agent_op_records WHERE op_id = 'attach-node:a1:b2:0'", {});
  // Two checks in one: the query worked, and it found a value.
  ASSERT_TRUE(stored && *stored);
  auto journalled = ParseJsonObject((*stored)->AsText());
  ASSERT_TRUE(journalled) << (*stored)->AsText();
  // A canvas copy in the journal would go stale and would also grow the table with each bind.
  EXPECT_FALSE(journalled->contains("zadavu"));

  // The node is deleted since: the same id replays "deleted" without it.
  auto now = ParseJsonObject(*canvas().UserZadavuProject("u1", "c1"));
  (*now)["nodes"] = json::array{};
  // Saves the canvas with an empty node list. The document keeps the revision it was read with, so
  // the save starts from the current state.
  ASSERT_TRUE(canvas().UpsertUserZadavuProject("u1", WriteJson(*now)));
  auto again = svc_->OperationRegistry().Execute(bind);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->replayed);
  // The status follows the canvas as it is now, although the bind itself had succeeded and is
  // still reported as replayed.
  EXPECT_EQ(again->result.at("bindingStatus"), "deleted");
  EXPECT_FALSE(again->result.as_object().contains("node"));
  // Checks the historical part as well, since the canvas must not return by way of the recorded
  // evidence.
  EXPECT_FALSE(again->result.at("historical").as_object().contains("zadavu"));

  // A fresh bind onto the deleted node is refused with the evidence.
  Delivered(repo_, "a2", "ready");
  // A different task, so that this id has no record and the request runs as a new bind.
  bind.op_id = "attach-node:a2:b2:0";
  bind.params = R"({"zadavuId":"c1","taskId":"a2","nodeId":"b2"})";
  auto gone = svc_->OperationRegistry().Execute(bind);
  ASSERT_FALSE(gone);
  const ops::Error* e = ops::FindOpError(gone.error());
  ASSERT_NE(e, nullptr) << gone.error().Text();
  EXPECT_EQ(e->reason, "node_deleted");
  const json::object& evidence = e->details.at("zadavuBinding").as_object();
  // The details let a client see why it was refused without another read: the node is absent, and
  // the revision says on which state of the canvas that was judged.
  EXPECT_EQ(evidence.at("nodePresent"), false);
  EXPECT_EQ(evidence.at("source"), "server");
  EXPECT_EQ(evidence.at("revision"), *canvas().UserZadavuProjectRevision("u1", "c1"));
}

// Covers a node that changes hands in both orders: taken over after a successful bind, and already
// held by another task before one.
TEST_F(OperationSessionTest, BindReplaysAsReplacedAndRefusesAForeignNodeWithItsState) {
  Delivered(repo_, "a1", "ready");
  Delivered(repo_, "a3", "ready");
  // The client operation id is set so that the refusal below has one to report.
  auto node = [](const char* id, const char* task) {
    return json::object{{"id", id},
                        {"type", "image"},
                        {"metadata", json::object{{"taskId", task},
                                                  {"taskClientOperationId", "op-7"},
                                                  {"status", "generating"}}}};
  };
  // b2 shows the task that will be bound to it, while b3 shows `other` and so is foreign to task
  // a3.
  SaveNodes(json::array{node("b2", "a1"), node("b3", "other")});
  ops::Request bind;
  bind.op = "zadavu.task.bind";
  bind.op_id = "attach-node:a1:b2:0";
  bind.user_id = "u1";
  // An external caller this time; the other bind tests use a manual one, and the outcome is to be
  // the same.
  bind.caller.kind = "external";
  bind.params = R"({"zadavuId":"c1","taskId":"a1","nodeId":"b2"})";
  ASSERT_TRUE(svc_->OperationRegistry().Execute(bind));

  // Another task takes the node over: the repeat reads "replaced" and
  // carries none of the node's current output fields.
  auto now = ParseJsonObject(*canvas().UserZadavuProject("u1", "c1"));
  (*now)["nodes"].as_array()[0].as_object()["metadata"].as_object()["taskId"] = "a9";
  // The edit reached the node by position, so b2 has to stay the first node of the saved document.
  ASSERT_TRUE(canvas().UpsertUserZadavuProject("u1", WriteJson(*now)));
  auto again = svc_->OperationRegistry().Execute(bind);
  ASSERT_TRUE(again) << again.error().Text();
  // The recorded bind belonged to a1 while the node now shows a9, so the present state is neither
  // bound nor deleted.
  EXPECT_EQ(again->result.at("bindingStatus"), "replaced");
  EXPECT_EQ(again->result.at("node").at("id"), "b2");
  // Output fields of the node would now belong to the other task, and a caller could take them for
  // the result of a1.
  for (const char* key : {"content", "storageKey", "assetId"}) {
    EXPECT_FALSE(again->result.as_object().contains(key)) << key;
  }

  // A node that shows another task is left alone; the refusal names its
  // state and the revision it saw.
  const int64_t revision = *canvas().UserZadavuProjectRevision("u1", "c1");
  // Task a3 is ready and its id is well formed, which leaves the node's own task as the reason for
  // the refusal.
  bind.op_id = "attach-node:a3:b3:0";
  bind.params = R"({"zadavuId":"c1","taskId":"a3","nodeId":"b3"})";
  auto refused = svc_->OperationRegistry().Execute(bind);
  ASSERT_FALSE(refused);
  const ops::Error* e = ops::FindOpError(refused.error());
  ASSERT_NE(e, nullptr) << refused.error().Text();
  EXPECT_EQ(e->Text(), "conflict: 节点已绑定到其他任务，未覆盖该节点 (node_task_mismatch)");
  const json::object& evidence = e->details.at("zadavuBinding").as_object();
  // Unlike the deleted node, this one is present, so its type, task, client operation id and
  // status are reported too.
  EXPECT_EQ(evidence.at("nodePresent"), true);
  EXPECT_EQ(evidence.at("nodeType"), "image");
  EXPECT_EQ(evidence.at("nodeTaskId"), "other");
  EXPECT_EQ(evidence.at("nodeClientOperationId"), "op-7");
  EXPECT_EQ(evidence.at("nodeStatus"), "generating");
  // The node was saved without any media fields, so an overwrite would not even have replaced an
  // image; the bind is refused all the same.
  EXPECT_EQ(evidence.at("nodeHasMedia"), false);
  EXPECT_EQ(evidence.at("revision"), revision);
  EXPECT_EQ(evidence.at("outputIndex"), 0);
  // The revision named in the evidence is still the current one, so the refused bind did not
  // write.
  EXPECT_EQ(*canvas().UserZadavuProjectRevision("u1", "c1"), revision);
}

// Runs a batch create and an update as an outside client, lists the record they leave, and then
// sends a batch one item over the limit.
TEST_F(OperationSessionTest, OutsideNodeWritesLeaveTheirRecordAndOversizedBatchesNothing) {
  ops::Registry& registry = svc_->OperationRegistry();
  const int64_t revision = *canvas().UserZadavuProjectRevision("u1", "c1");
  ops::Request create;
  create.op = "zadavu.nodes.create";
  create.op_id = "op-create";
  create.user_id = "u1";
  create.caller.kind = "external";
  create.caller.client_label = "codex";
  // The expected revision is put in as a bare number, not in quotes, as the JSON field is numeric.
  create.params = R"({"zadavuId":"c1","expectedRevision":)" + std::to_string(revision) +
                  R"(,"nodes":[{"title":"甲","type":"text"},{"title":"乙","type":"text"}]})";
  auto got = registry.Execute(create);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->result.at("created").get_array().size(), 2u);
  EXPECT_GT(got->revision, revision);

  // A listing is a read and so carries no operation id. It runs under the same caller as the
  // write.
  ops::Request list;
  list.op = "zadavu.external.write.list";
  list.user_id = "u1";
  list.caller = create.caller;
  auto writes = registry.Execute(list);
  ASSERT_TRUE(writes) << writes.error().Text();
  // Two nodes were created by one operation, and that counts as one write.
  ASSERT_EQ(writes->result.at("writes").get_array().size(), 1u);
  // The summary names the new nodes by title, in the order of the request.
  EXPECT_EQ(writes->result.at("writes").at(0).at("summary"), "新增 甲、乙");

  // The request gave no ids, so the node's id has to be taken from the answer.
  const std::string node_id = std::string(got->result.at("created").at(0).at("id").get_string());
  // Copied from the create request to keep user and caller; operation, id and parameters are
  // replaced.
  ops::Request update = create;
  update.op = "zadavu.node.update";
  update.op_id = "op-update";
  update.params = R"({"zadavuId":"c1","nodeId":")" + node_id + R"(","expectedRevision":)" +
                  std::to_string(got->revision) + R"(,"patch":{"title":"丙"}})";
  auto updated = registry.Execute(update);
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(updated->result.at("node").at("title"), "丙");

  // The earlier writes left rows, so the check below compares with this count rather than with
  // zero.
  const int64_t rows = Count("SELECT COUNT(*) FROM agent_op_records");
  const int64_t now = *canvas().UserZadavuProjectRevision("u1", "c1");
  std::string nine;
  // Nine nodes, one more than the limit of eight. The comma is put before each item but the first,
  // which keeps the array valid, so only its length is at fault.
  for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + R"({"title":"x","type":"text"})";
  ops::Request batch = create;
  batch.op_id = "op-nine";
  batch.params = R"({"zadavuId":"c1","expectedRevision":)" + std::to_string(now) + R"(,"nodes":[)" +
                 nine + "]}";
  auto refused = registry.Execute(batch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(ops::FindOpError(refused.error())->Text(),
            "invalid_argument: nodes 必须是 1..8 项的数组 (invalid_batch)");
  // Refused as a whole: neither a record nor a new revision, so the first eight nodes were not
  // created either.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records"), rows);
  EXPECT_EQ(*canvas().UserZadavuProjectRevision("u1", "c1"), now);
}

// Looks at the registry the service publishes: its size, one operation that needs an
// authorization, the guard for writes within a turn, and a plain read.
TEST_F(OperationSessionTest, ServiceRegistryPublishesTheTableAndRefusesWhatIsNotBuilt) {
  ops::Registry& registry = svc_->OperationRegistry();
  // Compares addresses: repeated calls give the same registry, which is what lets a test register
  // an operation and run it in a later call.
  EXPECT_EQ(&registry, &svc_->OperationRegistry());
  // Counts what a default caller sees. An operation added to or taken from the table changes this
  // number, which then has to be updated here.
  EXPECT_EQ(registry.List(ops::Caller{}).size(), 55u);

  ops::Request create;
  create.op = "zadavu.generation.regenerate";
  create.op_id = "op-regenerate";
  create.user_id = "u1";
  create.params = R"({"zadavuId":"c1","nodeIds":["a"]})";
  auto got = registry.Execute(create);
  ASSERT_FALSE(got);
  // Asks for the reason code and not the message, as the code is what a client can act on.
  EXPECT_EQ(ops::FindOpError(got.error())->reason, "production_authorization_required");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records"), 0);

  // A write inside a turn the ledger does not know is refused by the turn
  // guard, never let through unchecked.
  class Everything : public ops::Authorizer {
   public:
    // Allows each operation it is asked about, so the refusal below cannot come from the caller's
    // scope and has to come from the turn guard.
    Status Allows(std::string_view, std::string_view) const override { return Ok(); }
    bool Visible(std::string_view) const override { return true; }
  };
  ops::Request turn;
  turn.op = "zadavu.task.bind";
  // The id fits its parameters, which rules out an identity mismatch as the cause of the refusal.
  turn.op_id = "attach-node:t1:n1:0";
  turn.user_id = "u1";
  turn.params = R"({"zadavuId":"c1","taskId":"t1","nodeId":"n1"})";
  turn.caller.scope = std::make_shared<Everything>();
  // Names a turn that was not created before, and it is this field that brings the guard into
  // play.
  turn.turn_id = "turn-1";
  auto refused = registry.Execute(turn);
  ASSERT_FALSE(refused);
  const ops::Error* guard = ops::FindOpError(refused.error());
  ASSERT_NE(guard, nullptr) << refused.error().Text();
  // The code gives the class of the failure and the reason the exact case; both are checked, along
  // with the message shown to the user.
  EXPECT_EQ(guard->code, "precondition_failed");
  EXPECT_EQ(guard->reason, "turn_not_found");
  EXPECT_EQ(guard->message, "轮次标识无效");
  // The table is still empty, so neither the refused generation nor the guarded bind was
  // journalled.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records"), 0);

  ops::Request guide;
  guide.op = "agent.guide";
  guide.user_id = "u1";
  auto read = registry.Execute(guide);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->result.at("name"), "zolvex-canvas");
}

// The canvas c1 with text nodes B and C, as the page saved it.
class OutsideWriteTest : public OperationSessionTest {
 protected:
  // The base SetUp creates canvas c1 and the service; this one then replaces the document and adds
  // the test operation.
  void SetUp() override {
    OperationSessionTest::SetUp();
    // Read after the base has saved the canvas, so that the second save starts from the revision
    // the first one left.
    const int64_t revision = Revision();
    json::object doc{{"id", "c1"},
                     {"title", "镜头"},
                     {"revision", revision},
                     {"nodes", json::array{Node("B", "乙"), Node("C", "丙")}},
                     {"connections", json::array{}}};
    ASSERT_TRUE(canvas().UpsertUserZadavuProject("u1", WriteJson(doc)));
    // An outside agent's write that adds node `add` and retitles B, through
    // one whole-document commit of the domain.
    ops::Op op;
    op.id = "test.outside.write";
    // The scope of a canvas write. The operation is not read-only, so an external call of it is
    // recorded and can be undone.
    op.scope = "zadavu";
    op.params = "{}";
    // The lambda captures nothing, as the registry keeps it; the node helper it calls is static
    // for that reason.
    op.handler = [](ops::OpContext& ctx, std::string_view params) -> Result<json::value> {
      ZX_ASSIGN_OR_RETURN(json::object p, ParseJsonObject(params));
      // The caller has to send `add` as a string, since the field is read without a check of its
      // own.
      const std::string add(p.at("add").get_string());
      ZX_ASSIGN_OR_RETURN(std::string text, ctx.domain->UserZadavuProject(ctx.user_id, "c1"));
      ZX_ASSIGN_OR_RETURN(json::object doc, ParseJsonObject(text));
      // Retitles B and leaves C alone. The undo tests depend on this difference: an edit of C can
      // be kept, an edit of B stops the undo.
      for (auto& n : doc["nodes"].get_array()) {
        if (n.at("id") == "B") n.get_object()["title"] = "乙改";
      }
      // Id and title are the same, so adding A shows as `A=A` in Titles. The node is appended,
      // which puts it after B and C.
      doc["nodes"].get_array().push_back(Node(add, add));
      // Commits on the revision found in the document just read, so the write rests on the state
      // it edited.
      ZX_ASSIGN_OR_RETURN(ops::CanvasWriteSummary s,
                          ctx.domain->CommitUserZadavuDocument(
                              ctx.user_id, "c1", ops::ZadavuRevision(doc), WriteJson(doc)));
      return json::value(json::object{{"revision", s.revision}});
    };
    // Registered with the service's registry, so that the undo operation there meets the writes it
    // leaves.
    svc_->OperationRegistry().Register(op);
  }
  // Static, so that the handler above can call it without holding on to the fixture.
  static json::object Node(const std::string& id, const std::string& title) {
    return json::object{
        {"id", id}, {"type", "text"}, {"title", title}, {"metadata", json::object{}}};
  }
  // Dereferences without a check, so canvas c1 has to exist; SetUp sees to that.
  int64_t Revision() { return *canvas().UserZadavuProjectRevision("u1", "c1"); }
  // Titles of the canvas's nodes by id, in document order.
  std::string Titles() {
    auto doc = ParseJsonObject(*canvas().UserZadavuProject("u1", "c1"));
    // Each node adds `id=title` and a blank, so the expected texts end in a blank: the canvas of
    // SetUp reads `B=乙 C=丙 `.
    std::string out;
    for (const auto& n : doc->at("nodes").get_array()) {
      out += std::string(n.at("id").get_string()) + "=" + std::string(n.at("title").get_string()) +
             " ";
    }
    return out;
  }
  // Runs an operation as an external client. The client id matters, as a client may undo only its
  // own writes.
  Result<ops::OpResult> Outside(const std::string& op, const std::string& op_id,
                                const std::string& params) {
    ops::Request r;
    r.op = op;
    r.op_id = op_id;
    r.user_id = "u1";
    r.caller.kind = "external";
    r.caller.client_id = "codex";
    r.params = params;
    return svc_->OperationRegistry().Execute(r);
  }
  // The same as Outside but for a manual caller, the user's own page. Such writes do not count as
  // outside writes.
  Result<ops::OpResult> Page(const std::string& op, const std::string& op_id,
                             const std::string& params) {
    ops::Request r;
    r.op = op;
    r.op_id = op_id;
    r.user_id = "u1";
    r.caller.kind = "manual";
    r.caller.client_label = "desktop-ui";
    r.params = params;
    return svc_->OperationRegistry().Execute(r);
  }
  // Takes the current revision at the time of the call, so the edit is not refused as stale. The
  // title is pasted into the JSON as it is and must not contain quotes or backslashes.
  Result<ops::OpResult> EditTitle(const std::string& node, const std::string& title,
                                  const std::string& op_id) {
    return Page("zadavu.node.update", op_id,
                R"({"zadavuId":"c1","nodeId":")" + node + R"(","expectedRevision":)" +
                    std::to_string(Revision()) + R"(,"patch":{"title":")" + title + R"("}})");
  }
  // Turns an outcome into one comparable text, so a call that unexpectedly succeeds shows up as
  // `<ok>` in the failure message.
  static std::string Text(const Result<ops::OpResult>& r) {
    if (r) return "<ok>";
    const ops::Error* e = ops::FindOpError(r.error());
    return e ? e->Text() : r.error().Text();
  }
};

// The undo works node by node: it takes back what the write did to A and B and leaves the user's
// later edit of C in place.
TEST_F(OutsideWriteTest, UndoRemovesAndRestoresWhatTheWriteTouchedAndKeepsTheUsersEdit) {
  auto wrote = Outside("test.outside.write", "w-1", R"({"zadavuId":"c1","add":"A"})");
  ASSERT_TRUE(wrote) << wrote.error().Text();
  // B is retitled, C is unchanged and A is appended; this is the state the undo starts from.
  ASSERT_EQ(Titles(), "B=乙改 C=丙 A=A ");
  // The edit touches C only, which the outside write did not, so it does not stand in the way of
  // the undo.
  auto edited = EditTitle("C", "丙改", "page-1");
  ASSERT_TRUE(edited) << edited.error().Text();
  const int64_t before_undo = Revision();

  auto undone = Outside("zadavu.external.write.undo", "undo-1", R"({"writeOpId":"w-1"})");
  ASSERT_TRUE(undone) << undone.error().Text();
  // A is gone and B has its old title, while C keeps the new one. Putting the old document back as
  // a whole would have lost that edit.
  EXPECT_EQ(Titles(), "B=乙 C=丙改 ");
  // The undo is one more write: it advances the revision by one and does not return to the number
  // before the outside write.
  EXPECT_EQ(Revision(), before_undo + 1);
  EXPECT_EQ(undone->result.at("revision"), Revision());
  // The list holds both the node that was removed and the one that was given its old content.
  EXPECT_EQ(WriteJson(undone->result.at("restoredNodeIds")), R"(["A","B"])");
  EXPECT_EQ(undone->result.at("write").at("undone"), true);
  // The record stores whole documents, but the answer leaves them out.
  EXPECT_FALSE(undone->result.at("write").get_object().contains("beforeDocument"));
  // The record sits under the id of the write with the prefix `external-write:`; the undo changes
  // its status in place.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records WHERE op_id = 'external-write:w-1' AND "
                  "status = 'write:undone'"),
            1);

  // A new operation id, so this is a second attempt. With undo-1 again the first answer would be
  // replayed instead.
  auto again = Outside("zadavu.external.write.undo", "undo-2", R"({"writeOpId":"w-1"})");
  EXPECT_EQ(Text(again), "conflict: 这次外部改动已经撤销过了 (already_undone)");
  // Names the revision of the undo that did happen, so the caller can see when the write was taken
  // back.
  EXPECT_EQ(ops::FindOpError(again.error())->details.at("undoneRevision"), before_undo + 1);
  EXPECT_EQ(Revision(), before_undo + 1);
}

// Undoes a change made by the ordinary node update, where the record depends on which canvas is
// taken as the state before the write.
TEST_F(OutsideWriteTest, AnOutsideNodeUpdateIsRecordedAgainstTheCanvasItReadAndUndoneSo) {
  // Compared with the edited canvas instead, the record would see no node
  // changed and the undo would put nothing back.
  const int64_t read = Revision();
  auto wrote = Outside("zadavu.node.update", "w-node",
                       R"({"zadavuId":"c1","nodeId":"C","expectedRevision":)" +
                           std::to_string(read) + R"(,"patch":{"title":"丙外"}})");
  ASSERT_TRUE(wrote) << wrote.error().Text();
  EXPECT_EQ(Titles(), "B=乙 C=丙外 ");

  auto undone = Outside("zadavu.external.write.undo", "undo-node", R"({"writeOpId":"w-node"})");
  ASSERT_TRUE(undone) << undone.error().Text();
  // C is found as changed only because the recorded canvas still has the old title.
  EXPECT_EQ(WriteJson(undone->result.at("restoredNodeIds")), R"(["C"])");
  const json::object& write = undone->result.at("write").get_object();
  // The record starts from the revision the client read, not from the one the update produced.
  EXPECT_EQ(write.at("revisionBefore"), read);
  EXPECT_EQ(WriteJson(write.at("updatedNodeIds")), R"(["C"])");
  EXPECT_EQ(Titles(), "B=乙 C=丙 ");
}

TEST_F(OutsideWriteTest, AnOutsideNodeUpdateAnswersAndRecordsTheCanvasesAReadGives) {
  // The update edits the canvas the operation read before it in its
  // transaction: its answer, the stored canvas and the write record's two
  // documents are those reads give, and a stale revision is refused with
  // nothing stored, also when the canvas was written just before.
  struct Case {
    std::string name;
    bool written_before;  // an outside write of the canvas just before
    // Added to the current revision when the request is built: 0 is up to date and -1 is one
    // behind.
    int64_t revision_offset;
  };
  // The cases run on one canvas in this order, so each starts from what the earlier ones left.
  const Case cases[] = {
      {"at the revision read", false, 0},
      {"after another write, at its revision", true, 0},
      {"at an earlier revision", false, -1},
      {"after another write, at the revision before it", true, -1},
  };
  // Numbers the cases, as a repeated operation id would replay the earlier case instead of
  // writing.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(++n);
    if (c.written_before) {
      // Runs in the second and fourth case and adds the nodes N2 and N4.
      ASSERT_TRUE(Outside("test.outside.write", "w-before-" + id,
                          R"({"zadavuId":"c1","add":"N)" + id + R"("})"));
    }
    // Taken after the optional outside write, so it is the canvas the update itself starts from.
    const std::string before = *canvas().UserZadavuProject("u1", "c1");
    const int64_t read = Revision() + c.revision_offset;
    const std::string op_id = "w-update-" + id;
    auto wrote = Outside("zadavu.node.update", op_id,
                         R"({"zadavuId":"c1","nodeId":"C","expectedRevision":)" +
                             std::to_string(read) + R"(,"patch":{"title":"丙)" + id + R"("}})");
    const std::string after = *canvas().UserZadavuProject("u1", "c1");
    // The outer result tells whether the query worked, the value inside whether a record exists. A
    // missing record is the expected outcome of the refused cases.
    auto stored = repo_.conn().QueryValue(
        "SELECT result_json FROM agent_op_records WHERE op_id = ?", {"external-write:" + op_id});
    ASSERT_TRUE(stored);
    if (c.revision_offset != 0) {
      ASSERT_FALSE(wrote);
      const ops::Error* e = ops::FindOpError(wrote.error());
      ASSERT_NE(e, nullptr) << wrote.error().Text();
      EXPECT_EQ(e->code, "conflict");
      // A refusal names the current revision, so the client can read again and retry on it.
      EXPECT_EQ(e->details.at("currentRevision"), Revision());
      // Compares the stored text as a whole, which also notices a change that leaves the revision
      // alone.
      EXPECT_EQ(after, before);
      EXPECT_FALSE(*stored);
      continue;
    }
    ASSERT_TRUE(wrote) << wrote.error().Text();
    const json::object now = *ParseJsonObject(after);
    EXPECT_EQ(wrote->result.at("revision"), now.at("revision"));
    // Points into `now`, which has to stay alive and unchanged while the pointer is in use.
    const json::value* node = nullptr;
    for (const auto& v : now.at("nodes").get_array()) {
      if (v.at("id") == "C") node = &v;
    }
    ASSERT_NE(node, nullptr);
    // The title carries the number of the case, so in the first one it is `丙1`; a value left over
    // from an earlier case cannot pass.
    EXPECT_EQ(node->at("title"), json::value("丙" + id));
    EXPECT_EQ(wrote->result.at("node"), *node);
    ASSERT_TRUE(*stored);
    const json::object record = *ParseJsonObject((*stored)->AsText());
    // Both recorded documents are compared with separate reads of the canvas. Compared as JSON
    // values, so the order of the members does not matter.
    EXPECT_EQ(record.at("beforeDocument"), *ParseJsonObject(before));
    EXPECT_EQ(record.at("afterDocument"), now);
    // Only C is listed, although in the second case another write had just changed B; that change
    // is already part of the document before.
    EXPECT_EQ(WriteJson(record.at("updatedNodeIds")), R"(["C"])");
  }
}

// The counterpart of the undo that keeps the user's edit: here the edit is on B, which the write
// itself had changed.
TEST_F(OutsideWriteTest, UndoStopsWhenATouchedNodeWasEditedAgain) {
  ASSERT_TRUE(Outside("test.outside.write", "w-2", R"({"zadavuId":"c1","add":"A2"})"));
  // Kept apart from `now` because the refusal names both: the revision the write made and the one
  // the canvas has today.
  const int64_t written = Revision();
  ASSERT_TRUE(EditTitle("B", "乙再改", "page-2"));
  const int64_t now = Revision();
  // `latest` together with the canvas id takes the place of a write's own id.
  auto refused =
      Outside("zadavu.external.write.undo", "undo-3", R"({"zadavuId":"c1","writeOpId":"latest"})");
  EXPECT_EQ(Text(refused),
            "conflict: 画布在该次外部写入后又修改了相关节点，已停止覆盖 "
            "(zadavu_changed_since_write)");
  const ops::Error* e = ops::FindOpError(refused.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->details.at("currentRevision"), now);
  EXPECT_EQ(e->details.at("writeRevision"), written);
  EXPECT_EQ(Revision(), now);
  // A2 is still there as well: one node in conflict stops the whole undo, and the write is not
  // taken back in part.
  EXPECT_EQ(Titles(), "B=乙再改 C=丙 A2=A2 ");
  // The record stays active, so the write can still be undone after the conflict is resolved.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records WHERE status = 'write:active'"), 1);

  // Another client may not undo codex's write; the page's owner may try.
  ops::Request other;
  // A different client id on the same user, so that user ownership cannot be the reason for the
  // refusal.
  other.op = "zadavu.external.write.undo";
  other.op_id = "undo-4";
  other.user_id = "u1";
  other.caller.kind = "external";
  other.caller.client_id = "cursor";
  other.params = R"({"writeOpId":"w-2"})";
  EXPECT_EQ(Text(svc_->OperationRegistry().Execute(other)),
            "permission_denied: 外部客户端只能撤销自己发起的写入 (permission_denied)");
}

// A write on an old revision is refused with enough detail for the client to see whether its own
// node was affected.
TEST_F(OutsideWriteTest, StaleWriteIsToldTheCurrentRevisionAndWhatChanged) {
  // Read before the outside write, so that the page below works from an outdated canvas.
  const int64_t read = Revision();
  ASSERT_TRUE(Outside("test.outside.write", "w-3", R"({"zadavuId":"c1","add":"A3"})"));
  auto stale = Page("zadavu.node.update", "page-3",
                    R"({"zadavuId":"c1","nodeId":"C","expectedRevision":)" + std::to_string(read) +
                        R"(,"patch":{"title":"迟到"}})");
  ASSERT_FALSE(stale);
  const ops::Error* e = ops::FindOpError(stale.error());
  ASSERT_NE(e, nullptr) << stale.error().Text();
  EXPECT_EQ(e->code, "conflict");
  EXPECT_EQ(e->details.at("currentRevision"), Revision());
  EXPECT_EQ(e->details.at("expectedRevision"), read);
  // What changed since the expected revision: A3 was added and B retitled. C is not listed,
  // although it was the target of the refused edit. A3 comes before B here, while the document has
  // it last.
  EXPECT_EQ(WriteJson(e->details.at("modifiedNodeIds")), R"(["A3","B"])");
  // A conflict is not journalled, so page-3 remains unused.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records WHERE op_id = 'page-3'"), 0);
}

// Follows a canvas from its creation outside through search to its removal by undo, then runs the
// edge, commit and patch operations on c1.
TEST_F(OutsideWriteTest, CanvasCreatedOutsideIsListedSearchedWiredAndUndoneByDeletion) {
  // A title of blanks only counts as none, which is why the default title is expected below.
  auto made = Outside("zadavu.create", "mk-1", R"({"zadavuId":"c9","title":"  "})");
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->result.at("zadavuId"), "c9");
  EXPECT_EQ(made->result.at("title"), "未命名画布");
  // A new operation id for an id already taken: a repeat of mk-1 would be a replay, while this is
  // a conflict.
  EXPECT_EQ(Text(Outside("zadavu.create", "mk-2", R"({"zadavuId":"c9"})")),
            "conflict: 画布已存在 (zadavu_already_exists)");

  ops::Request search;
  search.op = "zadavu.search";
  search.user_id = "u1";
  // The query is the beginning of the default title. A page size of 0 is accepted and still gives
  // the hit.
  search.params = R"({"query":"未命名","pageSize":0})";
  auto found = svc_->OperationRegistry().Execute(search);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->result.at("projects").get_array().size(), 1u);
  EXPECT_EQ(found->result.at("projects").at(0).at("id"), "c9");
  EXPECT_TRUE(found->result_text.empty());
  // A caller that takes the answer as text gets the same page, written as
  // the answer envelope would write the value.
  search.result_as_text = true;
  auto text = svc_->OperationRegistry().Execute(search);
  ASSERT_TRUE(text) << text.error().Text();
  // The answer is delivered in one of two forms: with the text filled in, the value stays null.
  EXPECT_TRUE(text->result.is_null());
  // Keys are sorted on both sides, so the texts can be compared byte for byte.
  EXPECT_EQ(text->result_text, WriteJson(found->result, {.sort_keys = true}));
  std::string whole;
  // Writes the full envelope around the text, which must equal the envelope made from the value.
  text->AppendJson(whole);
  EXPECT_EQ(whole, WriteJson(found->ToJson(), {.sort_keys = true}));

  // The untouched new canvas goes again with its undo.
  auto undone = Outside("zadavu.external.write.undo", "undo-c9", R"({"writeOpId":"mk-1"})");
  ASSERT_TRUE(undone) << undone.error().Text();
  // No canvas is left to have a revision, and 0 is answered in its place.
  EXPECT_EQ(undone->result.at("revision"), 0);
  EXPECT_TRUE(undone->result.at("restoredNodeIds").get_array().empty());
  EXPECT_FALSE(canvas().UserZadavuProject("u1", "c9"));

  // Wiring B to an image node twice: the second call finds the edge at its
  // revision.
  auto image = Page("zadavu.nodes.create", "n-1",
                    R"({"zadavuId":"c1","expectedRevision":)" + std::to_string(Revision()) +
                        R"(,"nodes":[{"title":"图","type":"image"}]})");
  ASSERT_TRUE(image) << image.error().Text();
  // The page gave no id for the image node, so the edge has to use the one from the answer.
  const std::string to(image->result.at("created").at(0).at("id").as_string());
  // Left open after `expectedRevision`, so that each call can add the revision current at that
  // time and the closing brace.
  const std::string edge =
      R"({"zadavuId":"c1","fromNodeId":"B","toNodeId":")" + to + R"(","expectedRevision":)";
  auto wired = Page("zadavu.edge.create", "e-1", edge + std::to_string(Revision()) + "}");
  ASSERT_TRUE(wired) << wired.error().Text();
  EXPECT_EQ(wired->result.at("created"), true);
  const std::string edge_id(wired->result.at("edgeId").get_string());
  EXPECT_FALSE(edge_id.empty());
  // A new operation id, so it is the edge itself that is recognised and not the request.
  auto twice = Page("zadavu.edge.create", "e-2", edge + std::to_string(Revision()) + "}");
  ASSERT_TRUE(twice) << twice.error().Text();
  EXPECT_EQ(twice->result.at("duplicate"), true);
  // The id of the existing edge is answered, so the caller gets a usable edge either way.
  EXPECT_EQ(twice->result.at("edgeId").as_string(), edge_id);
  EXPECT_EQ(twice->result.at("revision"), Revision());

  // The document sent holds only a title. The node patch below then works on the same canvas with
  // the revision this commit left.
  auto committed = Page("zadavu.document.commit", "d-1",
                        R"({"zadavuId":"c1","expectedRevision":)" + std::to_string(Revision()) +
                            R"(,"document":{"title":"改名"}})");
  ASSERT_TRUE(committed) << committed.error().Text();
  EXPECT_EQ(committed->result.at("title"), "改名");
  EXPECT_EQ(committed->result.at("revision"), Revision());
  // This operation calls its starting revision `baseRevision`, where the others here say
  // `expectedRevision`.
  auto patched = Page("zadavu.document.patch", "p-1",
                      R"({"zadavuId":"c1","baseRevision":)" + std::to_string(Revision()) +
                          R"(,"upsertNodes":[{"id":"D","type":"text","title":"丁"}]})");
  ASSERT_TRUE(patched) << patched.error().Text();
  EXPECT_EQ(patched->result.at("revision"), Revision());
  EXPECT_NE(Titles().find("D=丁"), std::string::npos);
}

// Reads of tasks and assets, which go through services other than the canvas. The expected values
// come from the rows Delivered made.
TEST_F(OperationSessionTest, TaskAndAssetReadsAnswerThroughTheServices) {
  Delivered(repo_, "tread", "ready");
  ops::Request get;
  get.op = "task.get";
  get.user_id = "u1";
  get.params = R"({"taskId":"tread"})";
  auto task = svc_->OperationRegistry().Execute(get);
  ASSERT_TRUE(task) << task.error().Text();
  EXPECT_EQ(task->result.at("status"), "succeeded");
  EXPECT_EQ(task->result.at("progress"), 100);
  EXPECT_TRUE(task->result.at("outputs").is_array());
  // Reuses the request with another id; a read has no operation id that would have to change.
  get.params = R"({"taskId":"nobody"})";
  EXPECT_EQ(ops::FindOpError(svc_->OperationRegistry().Execute(get).error())->reason,
            "task_not_found");

  ops::Request asset;
  asset.op = "asset.get";
  asset.user_id = "u1";
  asset.params = R"({"assetId":"a-tread"})";
  auto one = svc_->OperationRegistry().Execute(asset);
  ASSERT_TRUE(one) << one.error().Text();
  // The asset id follows from the task id by the naming in Delivered.
  EXPECT_EQ(one->result.at("assetId"), "a-tread");
  ops::Request list;
  list.op = "asset.list";
  list.user_id = "u1";
  auto page = svc_->OperationRegistry().Execute(list);
  ASSERT_TRUE(page) << page.error().Text();
  // The request has no parameters at all, so page 1 and 40 items per page are the defaults.
  EXPECT_EQ(page->result.at("page"), 1);
  EXPECT_EQ(page->result.at("pageSize"), 40);
}

// task.get reads a task's state without the rest of its view; what it
// answers is still the view's, for tasks in every state it can be in.
TEST_F(OperationSessionTest, TaskGetAnswersTheTaskViewsState) {
  Delivered(repo_, "tready", "ready");
  Delivered(repo_, "tbusy", "processing");
  // Adds one task each for failed, cancelled and running; together with t1 and the two delivered
  // ones, six different situations are read below.
  for (const auto& [id, status, stage] :
       std::vector<std::tuple<std::string, std::string_view, std::string>>{
           {"tfail", model::kTaskStatusFailed, "generation_failed"},
           {"tcancel", model::kTaskStatusCancelled, ""},
           {"trun", model::kTaskStatusRunning, "polling"}}) {
    model::Task t;
    t.id = id;
    t.user_id = "u1";
    t.project_id = "c1";
    t.type = "zadavu_video";
    t.status = std::string(status);
    t.stage = stage;
    t.progress = 40;
    // The key in the stored input is there to be looked for later: it must not turn up in the
    // answer.
    t.input_json = R"({"prompt":"雨夜","apiKey":"sk-hidden-0123456789"})";
    t.error = status == model::kTaskStatusFailed ? "上游生成失败" : "";
    ASSERT_TRUE(repository::Create(repo_, t));
  }
  auto domain = BindOperationSession(svc_->OperationSessions(), repo_);
  ASSERT_TRUE(domain);
  for (const char* id : {"t1", "tready", "tbusy", "tfail", "tcancel", "trun"}) {
    SCOPED_TRACE(id);
    auto view = domain->UserTask("u1", id);
    // The outer check is for a failed read, the inner one for a task that was not found.
    ASSERT_TRUE(view && *view) << (view ? "none" : view.error().Text());
    ops::Request get;
    get.op = "task.get";
    get.user_id = "u1";
    get.params = std::string(R"({"taskId":")") + id + "\"}";
    auto answer = svc_->OperationRegistry().Execute(get);
    ASSERT_TRUE(answer) << answer.error().Text();
    const json::object& got = answer->result.as_object();
    const model::Task& v = **view;
    EXPECT_EQ(got.at("status"), json::value(v.status));
    EXPECT_EQ(got.at("progress"), json::value(v.progress));
    // Compared with the full view, so a lighter read that works out the result state differently
    // would be noticed.
    EXPECT_EQ(got.at("resultState"), json::value(v.result_state));
    EXPECT_EQ(got.at("outputs"), json::value_from(v.outputs));
    // A task without delivery has to answer an explicit null; the member itself must be present,
    // or `at` throws.
    EXPECT_EQ(got.at("delivery"),
              v.delivery ? json::value_from(*v.delivery) : json::value(nullptr));
    EXPECT_EQ(WriteJson(answer->result).find("sk-hidden"), std::string::npos);
    auto state = domain->UserTaskState("u1", id);
    ASSERT_TRUE(state && *state);
    // The lighter state leaves the input out, and with it the prompt and the key stored there.
    EXPECT_TRUE((*state)->input_json.empty());
  }
  // An unknown task is not an error here but a successful read with an empty optional, unlike
  // WorkspaceTask, which fails with not found.
  auto none = domain->UserTaskState("u1", "nobody");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);
}

// A read whose caller takes the answer as text gets it written once, the
// same answer, revision and all, as the value the registry would give.
TEST_F(OperationSessionTest, ReadsTakenAsTextAnswerWhatTheirValuesWould) {
  Delivered(repo_, "tread", "ready");
  SaveNodes(json::array{json::object{{"id", "n1"}, {"type", "text"}, {"title", "甲"}}});
  // One read each for a canvas, a task, a list and a fixed guide.
  for (const auto& [op, params] :
       std::vector<std::pair<std::string, std::string>>{{"zadavu.get", R"({"zadavuId":"c1"})"},
                                                        {"task.get", R"({"taskId":"tread"})"},
                                                        {"asset.list", "{}"},
                                                        {"agent.guide", "{}"}}) {
    SCOPED_TRACE(op);
    ops::Request read;
    read.op = op;
    read.user_id = "u1";
    read.params = params;
    // The value form is read first and serves as the measure for the text form.
    auto value = svc_->OperationRegistry().Execute(read);
    ASSERT_TRUE(value) << value.error().Text();
    ASSERT_TRUE(value->result_text.empty());
    read.result_as_text = true;
    auto text = svc_->OperationRegistry().Execute(read);
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_FALSE(text->result_text.empty());
    EXPECT_EQ(text->result_text, WriteJson(value->result, {.sort_keys = true}));
    // The revision travels beside the text and must not be lost when the value is left out.
    EXPECT_EQ(text->revision, value->revision);
    std::string whole;
    text->AppendJson(whole);
    EXPECT_EQ(whole, WriteJson(value->ToJson(), {.sort_keys = true}));
  }
}

// The answers of task.get and zadavu.get that outside agents repeat are
// written as text straight from what was read (and kept); each is byte for
// byte the sorted writing of the object the task view and the sanitized
// canvas make, on the writer and on a read connection, first read and
// kept read alike, for text that needs escapes and members that name
// secrets.
TEST_F(OperationSessionTest, RepeatedReadsAnswerTheBytesOfTheirObjects) {
  Delivered(repo_, "tread", "ready");
  model::Task odd;
  // The id holds a quote and a backslash, so wrong escaping would break both the request and the
  // answer.
  odd.id = "t-雨\"夜\\";
  odd.user_id = "u1";
  odd.project_id = "c1";
  // Control characters and angle brackets, each of which a hand-written text could escape
  // differently from the JSON writer.
  odd.type = "zadavu_\b\f\x01\xe2\x80\xa8<video>";
  odd.status = std::string(model::kTaskStatusRunning);
  odd.progress = 37;
  ASSERT_TRUE(repository::Create(repo_, odd));
  // The first node has a secret both as a member and inside a URL query; the second mixes number,
  // null and boolean and has its members out of sorted order.
  SaveNodes(json::array{
      json::object{{"id", "n1"},
                   {"type", "image"},
                   {"title", "甲\"乙\n"},
                   {"apiKey", "sk-hidden-0123456789"},
                   {"url", "https://cdn.example/a.png?token=secret-1&x=1"}},
      json::object{{"id", "n2"}, {"type", "text"}, {"b", 1.5}, {"a", json::array{nullptr, true}}}});
  auto domain = BindOperationSession(svc_->OperationSessions(), repo_);
  ASSERT_TRUE(domain);
  // Builds the expected answer from the full task view, so it does not depend on the code that
  // writes the text directly.
  const auto task_object = [&](const std::string& id) {
    auto view = domain->UserTask("u1", id);
    EXPECT_TRUE(view && *view);
    const model::Task& v = **view;
    return json::object{{"taskId", v.id},
                        {"type", v.type},
                        {"status", v.status},
                        {"progress", v.progress},
                        {"outputs", json::value_from(v.outputs)},
                        {"resultState", v.result_state},
                        {"delivery", v.delivery ? json::value_from(*v.delivery) : json::value()},
                        {"createdAt", FormatRfc3339(v.created_at)},
                        {"updatedAt", FormatRfc3339(v.updated_at)}};
  };
  // The id is echoed as it was asked, while the lookup uses the plain c1: asked with ` c1 `, the
  // answer keeps the blanks.
  const auto canvas_object = [&](const std::string& asked) {
    auto stored = canvas().UserZadavuProject("u1", "c1");
    EXPECT_TRUE(stored) << stored.error().Text();
    auto doc = ParseJson(*stored);
    EXPECT_TRUE(doc);
    return json::object{{"zadavuId", asked}, {"zadavu", ops::SanitizeForClient(*doc)}};
  };
  struct Case {
    std::string op, params;
    // A function rather than a finished object, so the expected value is made from the store at
    // the time of the comparison.
    std::function<json::object()> want;
  };
  const std::vector<Case> cases = {
      {"task.get", R"({"taskId":"tread"})", [&] { return task_object("tread"); }},
      {"task.get", WriteJson(json::object{{"taskId", odd.id}}),
       [&] { return task_object(odd.id); }},
      {"task.get", R"({"taskId":"t1"})", [&] { return task_object("t1"); }},
      {"zadavu.get", R"({"zadavuId":"c1"})", [&] { return canvas_object("c1"); }},
      {"zadavu.get", R"({"zadavuId":" c1 "})", [&] { return canvas_object(" c1 "); }},
  };
  // One read connection, so that repeated reads meet the same kept state.
  auto pool = sqldb::ReaderPool::Open((dir_.path() / database::kDatabaseFileName).string(), 1);
  ASSERT_TRUE(pool) << pool.error().Text();
  std::shared_ptr<sqldb::ReaderPool> readers(std::move(*pool));
  // A second service on the same store. It differs in having read connections, while svc_ reads on
  // the writer.
  auto with_readers = Make([&](ServiceOptions& o) { o.readers = readers; });
  for (Application* app : {svc_.get(), with_readers.get()}) {
    SCOPED_TRACE(app == svc_.get() ? "writer" : "read connection");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.op + " " + c.params);
      const std::string want = WriteJson(c.want(), {.sort_keys = true});
      // Checks the expected text itself. If the sanitizing let the secrets through, both sides
      // would agree and the comparison alone would say nothing.
      EXPECT_EQ(want.find("sk-hidden"), std::string::npos);
      EXPECT_EQ(want.find("secret-1"), std::string::npos);
      // Twice: the second may come from what the first kept.
      for (int i = 0; i < 2; ++i) {
        ops::Request read;
        read.op = c.op;
        read.user_id = "u1";
        read.params = c.params;
        read.result_as_text = true;
        auto text = app->OperationRegistry().Execute(read);
        ASSERT_TRUE(text) << text.error().Text();
        EXPECT_EQ(text->result_text, want);
        // Alternates between text and value, so a kept answer of one form must not leak into the
        // other.
        read.result_as_text = false;
        auto value = app->OperationRegistry().Execute(read);
        ASSERT_TRUE(value) << value.error().Text();
        EXPECT_EQ(value->result, json::value(c.want()));
      }
    }
  }
}

// Outside agents fan their task reads out: a task.get given a read
// connection reads the task's row, its stored outputs and its dispatch
// evidence there, so it answers while another caller holds the writing
// connection (as a long write does), and answers what is committed.
TEST_F(OperationSessionTest, TaskReadsOnAReadConnectionDoNotWaitForTheWriter) {
  Delivered(repo_, "tread", "ready");
  // Two read connections, one for each of the two reads that run at the same time below.
  auto pool = sqldb::ReaderPool::Open((dir_.path() / database::kDatabaseFileName).string(), 2);
  ASSERT_TRUE(pool) << pool.error().Text();
  std::shared_ptr<sqldb::ReaderPool> readers(std::move(*pool));
  auto svc = Make([&](ServiceOptions& o) { o.readers = readers; });
  auto get = [&](std::string params) {
    ops::Request r;
    r.op = "task.get";
    r.user_id = "u1";
    r.params = std::move(params);
    return svc->OperationRegistry().Execute(r);
  };
  // Reads once while the writer is free, so that a read which fails for another reason is not
  // mistaken for one that waits.
  ASSERT_TRUE(get(R"({"taskId":"tread"})"));

  auto held = db_->Acquire();
  ASSERT_TRUE(held) << held.error().Text();
  // An optional, so that the connection can be given back at a chosen point and not only at the
  // end of the test.
  std::optional<sqldb::Session> writer(std::move(*held));
  // The async policy makes the reads run on threads of their own; a deferred one would not start
  // before get().
  auto one = std::async(std::launch::async, [&] { return get(R"({"taskId":"tread"})"); });
  auto other = std::async(std::launch::async, [&] { return get(R"({"taskId":"t1"})"); });
  // Each wait is limited, so the test cannot hang here. The limit is far above what a read takes
  // and is reached only when one is stuck.
  const bool answered = one.wait_for(std::chrono::seconds(20)) == std::future_status::ready &&
                        other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Has to come before get() and before any ASSERT can leave the test: reads still waiting for the
  // writer can finish only now, and the futures block until their threads end.
  writer.reset();
  EXPECT_TRUE(answered) << "the task reads waited for the writing connection";
  auto task = one.get();
  ASSERT_TRUE(task) << task.error().Text();
  EXPECT_EQ(task->result.at("status"), "succeeded");
  ASSERT_TRUE(task->result.at("outputs").is_array());
  EXPECT_EQ(task->result.at("outputs").as_array().size(), 1u);
  auto queued = other.get();
  ASSERT_TRUE(queued) << queued.error().Text();
  // The second read is of t1, so the two answers also show that neither was given the other's
  // task.
  EXPECT_EQ(queued->result.at("status"), "queued");
}

// The read connections keep what task.get and zadavu.get read while the
// file is unchanged; a commit by any other connection, this process's
// writer or another program on the same file, shows in the next read.
TEST_F(OperationSessionTest, ReadsOnAReadConnectionShowEveryCommitAtOnce) {
  Delivered(repo_, "tread", "ready");
  // A single connection, so that the next read comes to the one that has kept something.
  auto pool = sqldb::ReaderPool::Open((dir_.path() / database::kDatabaseFileName).string(), 1);
  ASSERT_TRUE(pool) << pool.error().Text();
  std::shared_ptr<sqldb::ReaderPool> readers(std::move(*pool));
  auto svc = Make([&](ServiceOptions& o) { o.readers = readers; });
  auto read = [&](const std::string& op, const std::string& params) {
    ops::Request r;
    r.op = op;
    r.user_id = "u1";
    r.params = params;
    auto answer = svc->OperationRegistry().Execute(r);
    EXPECT_TRUE(answer) << answer.error().Text();
    // Gives null after a failed read, as the EXPECT above does not leave the lambda.
    return answer ? answer->result : json::value();
  };
  const std::string task = R"({"taskId":"tread"})", zadavu = R"({"zadavuId":"c1"})";
  const auto progress = [&] { return read("task.get", task).at("progress"); };
  const auto title = [&] { return read("zadavu.get", zadavu).at("zadavu").at("title"); };
  const std::string file = (dir_.path() / database::kDatabaseFileName).string();
  // Writes by plain SQL, past the services, so nothing can tell the readers that the data has
  // changed.
  const auto in_this_process = [&](const std::string& sql) {
    auto done = db_->Exec(sql);
    EXPECT_TRUE(done) << done.error().Text();
  };
  // Runs the sqlite3 command-line program, which has to be installed, as a separate process on the
  // same file. The timeout lets it wait up to 5000 ms for a lock instead of failing at once.
  const auto in_another_process = [&](const std::string& sql) {
    procrun::Options o;
    o.program = "sqlite3";
    o.args = {"-cmd", ".timeout 5000", file, sql};
    auto done = procrun::Run(Context::Background(), o);
    ASSERT_TRUE(done) << done.error().Text();
    EXPECT_TRUE(done->Succeeded()) << done->err;
  };
  struct Writer {
    const char* name;
    std::function<void(const std::string&)> run;
  };
  // Starts at the progress Delivered gives a task and is counted up before each update, so each
  // writer meets the value the one before it left.
  int n = 100;
  for (const Writer& w : {Writer{"this process's writer", in_this_process},
                          Writer{"another program", in_another_process}}) {
    SCOPED_TRACE(w.name);
    // Twice, so that the second answer may come from what was kept.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(progress(), n);
      EXPECT_EQ(title(), "镜头");
    }
    ++n;
    w.run("UPDATE tasks SET progress = " + std::to_string(n) + " WHERE id = 'tread'");
    // Read directly after the commit and without any wait: a kept answer must not survive even one
    // read.
    EXPECT_EQ(progress(), n);
    // A commit elsewhere in the file drops the kept canvas as well.
    EXPECT_EQ(title(), "镜头");
    w.run("UPDATE zadavu_projects SET title = '夜景' WHERE id = 'c1'");
    EXPECT_EQ(title(), "夜景");
    // The other way round: the canvas commit must not bring an older progress back.
    EXPECT_EQ(progress(), n);
    // Restores the title, because the next writer's round begins by expecting it.
    w.run("UPDATE zadavu_projects SET title = '镜头' WHERE id = 'c1'");
  }
}

// The counterpart of the node bind for a conversation: the same request is sent four times while
// the message is bound, replaced and at last deleted.
TEST_F(OperationSessionTest, MessageAttachReplayReportsTheConversationAsItStandsNow) {
  Delivered(repo_, "tmsg", "ready");
  model::CreationConversation c;
  c.user_id = "u1";
  c.conversation_id = "conv1";
  c.revision = 1;
  // The message already lists the task and is pending, the state in which a delivery can be
  // attached.
  c.document = R"({"messages":[{"id":"m7","taskIds":["tmsg"],"status":"pending"}]})";
  ASSERT_TRUE(repository::InsertCreationConversation(repo_, c));
  ops::Request attach;
  attach.op = "conversation.message.attach";
  // Built like the id of a node bind, from task, message and output index.
  attach.op_id = "attach-message:tmsg:m7:0";
  attach.user_id = "u1";
  attach.params = R"({"conversationId":"conv1","taskId":"tmsg","messageId":"m7"})";
  auto first = svc_->OperationRegistry().Execute(attach);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->result.at("bindingStatus"), "bound");
  EXPECT_EQ(first->result.at("content"), "图片已生成");
  // The attach moves the conversation from revision 1 to 2, and the swap below relies on that
  // number.
  EXPECT_EQ(first->revision, 2);

  auto again = svc_->OperationRegistry().Execute(attach);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->result.at("bindingStatus"), "bound");
  // The status is a statement about the present, so it stands outside and not in the recorded
  // part.
  EXPECT_FALSE(again->result.at("historical").get_object().contains("bindingStatus"));

  // The message moved on to another task; the replay says so.
  c.revision = 3;
  c.document = R"({"messages":[{"id":"m7","taskIds":[" t-next ", 4],"content":"新的"}]})";
  // The swap expects revision 2 and stores 3; it would fail if the replay had written to the
  // conversation.
  ASSERT_TRUE(repository::CompareAndSwapCreationConversation(repo_, "u1", "conv1", 2, &c));
  auto replaced = svc_->OperationRegistry().Execute(attach);
  ASSERT_TRUE(replaced) << replaced.error().Text();
  // The list now has `t-next` and a number but not tmsg, so the message belongs to other work. The
  // number among the ids must not upset the check.
  EXPECT_EQ(replaced->result.at("bindingStatus"), "replaced");
  EXPECT_TRUE(replaced->result.get_object().contains("message"));
  // The message is returned, but its content is not offered as the result of tmsg.
  EXPECT_FALSE(replaced->result.get_object().contains("content"));

  c.revision = 4;
  c.deleted = true;
  // Deletion is a mark on the row and goes through the same swap, from revision 3 to 4.
  ASSERT_TRUE(repository::CompareAndSwapCreationConversation(repo_, "u1", "conv1", 3, &c));
  auto deleted = svc_->OperationRegistry().Execute(attach);
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_EQ(deleted->result.at("bindingStatus"), "deleted");
  // A deleted conversation still has a revision to report, while the conversation itself is left
  // out.
  EXPECT_EQ(deleted->result.at("revision"), 4);
  EXPECT_FALSE(deleted->result.get_object().contains("conversation"));
}

// A canvas that belongs to no project is its own search scope: c1 can find itself and its media,
// and other canvases are out of reach.
TEST_F(OperationSessionTest, CanvasWithoutProjectIsSearchedInItself) {
  Delivered(repo_, "tsearch", "ready");
  json::object doc{
      {"id", "c1"},
      {"title", "Night Shot"},
      {"revision", *canvas().UserZadavuProjectRevision("u1", "c1")},
      {"nodes",
       json::array{json::object{{"id", "img"},
                                {"type", "image"},
                                {"title", "Night sky"},
                                {"metadata", json::object{{"resourceId", "r-tsearch"}}}},
                   json::object{{"id", "txt"}, {"type", "text"}, {"title", "night notes"}}}},
      {"connections", json::array{}}};
  ASSERT_TRUE(canvas().UpsertUserZadavuProject("u1", WriteJson(doc)));
  auto run = [&](const std::string& op, const std::string& params) {
    ops::Request r;
    r.op = op;
    r.user_id = "u1";
    r.params = params;
    return svc_->OperationRegistry().Execute(r);
  };
  // The query is in capitals and the title is `Night Shot`, so the search must ignore case.
  auto canvases = run("project.zadavu.search", R"({"zadavuId":"c1","query":"NIGHT"})");
  ASSERT_TRUE(canvases) << canvases.error().Text();
  EXPECT_EQ(canvases->result.at("total"), 1);
  EXPECT_EQ(canvases->result.at("items").at(0).at("zadavuId"), "c1");
  auto second = run("project.zadavu.search", R"({"zadavuId":"c1","query":"night","page":2})");
  ASSERT_TRUE(second) << second.error().Text();
  // The total counts the hits and not the items of the page, so it stays 1 on the empty second
  // page.
  EXPECT_EQ(second->result.at("total"), 1);
  EXPECT_TRUE(second->result.at("items").get_array().empty());

  auto media = run("project.media.search", R"({"zadavuId":"c1","query":"night"})");
  ASSERT_TRUE(media) << media.error().Text();
  // Two node titles match the query, but the text node is not media, so the image is the only hit.
  EXPECT_EQ(media->result.at("total"), 1);
  // Compares the written item as a whole, so an added or missing field would be noticed too.
  EXPECT_EQ(WriteJson(media->result.at("items")),
            R"([{"nodeId":"img","title":"Night sky","kind":"image","resourceIds":["r-tsearch"]}])");
  EXPECT_EQ(
      ops::FindOpError(run("project.media.search", R"({"zadavuId":"elsewhere"})").error())->Text(),
      "permission_denied: 当前画布不存在或不属于当前工作区 (forbidden)");
}

// For a canvas without a project, what its nodes refer to decides which assets may be used; owning
// the asset is not enough.
TEST_F(OperationSessionTest, CanvasWithoutProjectAdmitsOnlyTheAssetsItReferences) {
  Delivered(repo_, "tref", "ready");
  Delivered(repo_, "tother", "ready");
  json::object doc{
      {"id", "c1"},
      {"title", "镜头"},
      {"revision", *canvas().UserZadavuProjectRevision("u1", "c1")},
      {"nodes",
       json::array{json::object{
           {"id", "img"}, {"type", "image"}, {"metadata", json::object{{"assetId", " a-tref "}}}}}},
      {"connections", json::array{}}};
  ASSERT_TRUE(canvas().UpsertUserZadavuProject("u1", WriteJson(doc)));
  // The node holds ` a-tref ` with blanks around it, so the id has to be trimmed before the
  // comparison.
  EXPECT_TRUE(project::ValidateProjectReference(repo_, {}, "u1", "c1", "asset", "a-tref"));
  // This asset is of the same user and just as ready; it is refused because no node refers to it.
  auto refused = project::ValidateProjectReference(repo_, {}, "u1", "c1", "asset", "a-tother");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "当前画布未关联项目，只能使用已引用的资源");
  // The canvas exists and is the user's own, but it is not among the assets a canvas without a
  // project may refer to.
  EXPECT_FALSE(project::ValidateProjectReference(repo_, {}, "u1", "c1", "zadavu", "c1"));
  // The owner is checked before the references: u2 is told about the canvas and not about the
  // asset.
  EXPECT_EQ(
      project::ValidateProjectReference(repo_, {}, "u2", "c1", "asset", "a-tref").error().Text(),
      "当前画布不存在或不属于当前工作区");
}

// A canvas with a project widens the search to the project's canvases, but not while the project
// is archived.
TEST_F(OperationSessionTest, ProjectCanvasSearchesTheProjectUnlessItIsArchived) {
  model::Project p;
  p.id = "p1";
  p.user_id = "u1";
  p.name = "短剧";
  p.status = "archived";
  ASSERT_TRUE(repository::Create(repo_, p));
  // Two canvases in one project. Only c2 is named in the request, so finding c3 as well shows that
  // the search covers the project.
  for (const char* id : {"c2", "c3"}) {
    json::object doc{{"id", id},
                     {"title", std::string("第") + id + "集"},
                     {"projectId", "p1"},
                     {"revision", 0},
                     {"nodes", json::array{}},
                     {"connections", json::array{}}};
    ASSERT_TRUE(canvas().UpsertUserZadavuProject("u1", WriteJson(doc)));
  }
  ops::Request r;
  r.op = "project.zadavu.search";
  r.user_id = "u1";
  // There is no query, so both canvases count as hits.
  r.params = R"({"zadavuId":"c2"})";
  auto refused = svc_->OperationRegistry().Execute(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(ops::FindOpError(refused.error())->Text(),
            "invalid_argument: 项目已归档，不能修改短剧生产数据 (invalid_argument)");

  // Changes the status directly in the table, so the project's state is the only difference
  // between the two runs of the same request.
  ASSERT_TRUE(repo_.conn().Exec("UPDATE projects SET status = 'active' WHERE id = 'p1'"));
  auto found = svc_->OperationRegistry().Execute(r);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->result.at("projectId"), "p1");
  // Counts c2, from which the search was started, along with c3.
  EXPECT_EQ(found->result.at("total"), 2);
  EXPECT_EQ(found->result.at("items").get_array().size(), 2u);
}

}  // namespace
}  // namespace zolvex::app
