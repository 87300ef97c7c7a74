/*
 * Drives the registry through Execute with the default operations registered over a test database
 * and a small domain in place of the workspace. A test swaps one operation's handler or one
 * setting of the binder, sends a request as an outside caller and checks the answer, how often the
 * handler ran and what rows stayed. Rows in `marks` show whether a handler's own write was kept,
 * and rows in `agent_op_records` whether the journal kept the call. Handlers reach SQL through the
 * binder's `bound` handle, which each bind overwrites, so such a handler must run right after its
 * own bind. The last two tests give the store read connections and check how reads behave beside a
 * committing write.
 */
#include "agents/ops/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>

#include "agents/agentguide/agentguide.h"
#include "agents/ops/default_table.h"
#include "agents/ops/error.h"
#include "agents/ops/params.h"
#include "agents/ops/write_records.h"
#include "base/kernel/json.h"
#include "base/kernel/not_built.h"
#include "store/database/open.h"
#include "store/repository/core/test_store.h"
#include "store/sqldb/reader_pool.h"

namespace zolvex::ops {
namespace {

// The workspace as these tests need it: canvas documents from a table of the
// real file, and an optional model catalogue.
class TestDomain : public Domain, public ModelCatalogReader {
 public:
  // An empty `while_reading` means no hook: the query tests it before calling.
  TestDomain(repository::Repository handle, std::optional<boost::json::value> catalog,
             std::function<void(std::string_view id)> while_reading = {})
      : handle_(std::move(handle)),
        catalog_(std::move(catalog)),
        while_reading_(std::move(while_reading)) {}
  // Looks the canvas up by id alone and ignores the user. An id without a row ends as kErrNoRows,
  // which zadavu.get reports to its caller as not_found.
  Result<std::string> UserZadavuProject(std::string_view, std::string_view id) override {
    // Optional, so that a missing row stays distinct from a row whose text is empty.
    std::optional<std::string> doc;
    ZX_RETURN_IF_ERROR(handle_.conn().Query("SELECT doc FROM docs WHERE id = ?", {std::string(id)},
                                            [&](const sqldb::Stmt& st) -> Status {
                                              // Still inside the statement: the
                                              // connection is held.
                                              if (while_reading_) while_reading_(id);
                                              doc = std::string(st.Text(0));
                                              return Ok();
                                            }));
    if (!doc) return zolvex::Fail(sqldb::kErrNoRows);
    return *doc;
  }
  Result<model::Task> WorkspaceTask(std::string_view, std::string_view) override {
    return zolvex::Fail(sqldb::kErrNoRows);
  }
  // An absent catalogue is still a successful answer; to take the port itself away a test uses
  // PlainDomain.
  Result<std::optional<boost::json::value>> AgentModelCatalog() override { return catalog_; }
  // The port is the domain itself, so it may be used only while the bound domain lives. No other
  // port is offered, which is why the skill and project search operations answer that they are
  // unavailable.
  Ports OfferedPorts() override { return {.model_catalog = this}; }

 private:
  repository::Repository handle_;
  std::optional<boost::json::value> catalog_;
  std::function<void(std::string_view id)> while_reading_;
};

// A domain that overrides no ports, bound when `with_catalog` is false. With it model.catalog has
// to answer model_catalog_unavailable.
class PlainDomain : public Domain {
 public:
  Result<std::string> UserZadavuProject(std::string_view, std::string_view) override {
    return zolvex::Fail(sqldb::kErrNoRows);
  }
  Result<model::Task> WorkspaceTask(std::string_view, std::string_view) override {
    return zolvex::Fail(sqldb::kErrNoRows);
  }
};

// Makes a new domain on each bind and copies the current catalogue and hook into it. A test that
// changes these fields therefore affects the next call, not a domain already bound.
class TestBinder : public DomainBinder {
 public:
  std::optional<boost::json::value> catalog;
  // When false, BindDomain gives a PlainDomain and neither `catalog` nor `while_reading` is used.
  bool with_catalog = true;
  // Called inside the canvas read, while its statement holds the handle.
  std::function<void(std::string_view id)> while_reading;
  // The handle of the domain bound last: the one the running handler sees.
  repository::Repository bound;
  // Held for the whole bind, since two reads on different threads may bind at once and both assign
  // `bound`.
  std::mutex mu;
  std::shared_ptr<Domain> BindDomain(const repository::Repository& handle) override {
    std::lock_guard<std::mutex> lock(mu);
    // Kept before the domain is chosen, so handlers find their handle here with either kind of
    // domain.
    bound = handle;
    if (!with_catalog) return std::make_shared<PlainDomain>();
    return std::make_shared<TestDomain>(handle, catalog, while_reading);
  }
  // Counts binds to a read connection. Atomic because it is raised before BindDomain takes the
  // mutex.
  std::atomic<int> read_binds{0};
  // Same domain as for a write, only counted, so `read_binds` tells a test whether a call ran on a
  // read connection or on the writer.
  std::shared_ptr<Domain> BindReadDomain(const repository::Repository& reader) override {
    ++read_binds;
    return BindDomain(reader);
  }
};

// Despite its name it permits all operations but asset.get. What it narrows is visibility: ids
// that start with "zadavu." are visible and others, such as agent.guide, are not.
class AllowNothing : public Authorizer {
 public:
  // The message is matched word for word by the test that binds an asset to a node, which shows
  // that the refusal came from here and not from the registry's own checks.
  Status Allows(std::string_view op, std::string_view) const override {
    if (op == "asset.get")
      return zolvex::Fail(MakeError(kPermissionDenied, "scope_denied", "不能读这个素材"));
    return Ok();
  }
  bool Visible(std::string_view op) const override { return op.starts_with("zadavu."); }
};

// Holds the registry, its binder and what the counting handler saw. Tests reach the database
// through the base fixture's Exec and Count, apart from the handle a running handler uses.
class RegistryTest : public repository::StoreTest {
 protected:
  // The base set-up comes first because the tables and the registry are made on its database. The
  // registry gets the full default table, so tests meet the real schemas and flags and replace
  // handlers one by one.
  void SetUp() override {
    StoreTest::SetUp();
    // Written by test handlers only: a row that is left means the handler's transaction was
    // committed.
    Exec("CREATE TABLE marks (v TEXT)");
    Exec("CREATE TABLE docs (id TEXT PRIMARY KEY, doc TEXT)");
    binder_ = std::make_shared<TestBinder>();
    registry_ = std::make_unique<Registry>(Store(repo_), binder_);
    RegisterDefaultOps(*registry_);
  }
  // Replaces a row's handler by one that counts its runs, remembers its
  // parameters and writes a mark through the bound handle.
  void Counting(std::string_view id, std::string result = R"({"revision":12})") {
    // A copy of the registered operation, so its schema, flags and replay projection stay as they
    // are and only the handler differs.
    Op op = *registry_->Find(id);
    // `result` is captured by value because the handler outlives this call; `this` is good for as
    // long as the fixture, which owns the registry.
    op.handler = [this, result](OpContext& ctx,
                                std::string_view params) -> Result<boost::json::value> {
      // Counted before anything can fail, so `runs_` is the number of times the handler was
      // entered, not the number of successes.
      ++runs_;
      last_params_ = std::string(params);
      if (ctx.domain == nullptr) return zolvex::Fail("no domain");
      // Goes through the handle bound for this call, so the mark belongs to the handler's
      // transaction and disappears if that is rolled back.
      ZX_RETURN_IF_ERROR(binder_->bound.conn().Exec("INSERT INTO marks (v) VALUES ('m')"));
      return ParseJson(result);
    };
    registry_->Register(std::move(op));
  }
  // The registry again, its store given two read connections of the file.
  void UseReadConnections() {
    // Two connections, so that one read can be held inside its statement while another still finds
    // a free one.
    auto pool = sqldb::ReaderPool::Open((dir_.path() / database::kDatabaseFileName).string(), 2);
    // A fatal assertion leaves only this helper. Callers wrap the call in ASSERT_NO_FATAL_FAILURE,
    // or the test would run on with the old registry.
    ASSERT_TRUE(pool) << pool.error().Text();
    Store store(repo_);
    store.SetReaders(std::shared_ptr<sqldb::ReaderPool>(std::move(*pool)));
    // This is a new registry, so handlers replaced before this call are lost; call it before
    // Counting or Register.
    registry_ = std::make_unique<Registry>(std::move(store), binder_);
    RegisterDefaultOps(*registry_);
  }
  // A plain outside call: user "u1", no scope, no client id and no turn. An empty `op_id` means
  // that none was given, which is right for reads and refused for writes unless the parameters
  // carry an operationId.
  Request Call(std::string op, std::string params, std::string op_id = "") {
    Request r;
    r.op = std::move(op);
    r.params = std::move(params);
    r.op_id = std::move(op_id);
    r.user_id = "u1";
    r.caller.kind = "external";
    return r;
  }
  // The full error text, in the form "code: message (reason)". Success becomes "<ok>", so a call
  // that wrongly succeeds shows up as a plain mismatch.
  static std::string Text(const Result<OpResult>& r) { return r ? "<ok>" : r.error().Text(); }
  // Only the reason of an operation error. Any other error gives its full text, so that a failed
  // comparison still shows what happened.
  static std::string Reason(const Result<OpResult>& r) {
    if (r) return "<ok>";
    const Error* e = FindOpError(r.error());
    return e ? e->reason : r.error().Text();
  }

  std::shared_ptr<TestBinder> binder_;
  std::unique_ptr<Registry> registry_;
  // Atomic because handlers may run on threads other than the test's.
  std::atomic<int> runs_{0};
  std::string last_params_;
};

// A value derived from the registered operations is made once per key and
// made again after any registration, so a kept list digest never outlives
// the operations it was made from.
TEST_F(RegistryTest, DerivedValuesAreKeptPerKeyUntilTheNextRegistration) {
  // Counts the calls of `make`. The value also carries the registry's size, so one kept past a
  // registration that adds an operation would show the old number.
  int made = 0;
  auto derived = [&](std::string_view key) {
    return registry_->Derived(key, [&] {
      ++made;
      return std::string(key) + ":" + std::to_string(registry_->size());
    });
  };
  const std::string before = std::to_string(registry_->size());
  EXPECT_EQ(derived("a"), "a:" + before);
  EXPECT_EQ(derived("a"), "a:" + before);
  EXPECT_EQ(derived("b"), "b:" + before);
  // Three calls but two keys: the second call for "a" took the kept value.
  EXPECT_EQ(made, 2);

  // A copy under a new id makes the registry one larger, so the text for both keys has to change.
  Op extra = *registry_->Find("zadavu.get");
  extra.id = "zadavu.get.later";
  registry_->Register(std::move(extra));
  const std::string after = std::to_string(registry_->size());
  EXPECT_EQ(derived("a"), "a:" + after);
  EXPECT_EQ(derived("b"), "b:" + after);
  EXPECT_EQ(derived("a"), "a:" + after);
  // Two makes from before and one more for each of the keys; the repeated "a" is kept again.
  EXPECT_EQ(made, 4);

  // Replacing an operation under its own id counts as a change too.
  Counting("zadavu.get");
  // The size is the same after a replacement and so is the text; only the count, now 5, shows that
  // the value was made anew.
  EXPECT_EQ(derived("a"), "a:" + after);
  EXPECT_EQ(made, 5);
}

// Sends calls that have to be turned away before the journal takes them, and matches the whole
// text, since callers see code, message and reason. The empty journal at the end shows that a
// refusal does not use up the operation id.
TEST_F(RegistryTest, RefusalsBeforeTheJournalHaveTheirTexts) {
  Request read_only = Call("zadavu.node.update", "{}", "op-1");
  read_only.caller.read_only = true;
  Request forced = Call("zadavu.node.update", "{}", "op-1");
  // Read-only may be set on the request as well as on the caller; either is enough to refuse a
  // write, with the same text.
  forced.read_only = true;
  Request nobody = Call("zadavu.get", "{}");
  // A user id of blanks counts as missing.
  nobody.user_id = " ";
  Request stranger = Call("zadavu.get", "{}");
  stranger.caller.kind = "robot";
  Request assistant = Call("zadavu.get", "{}");
  // An assistant has to bring a scope; the kind alone gives it nothing, not even a read.
  assistant.caller.kind = "assistant";
  // A read-only assistant turn is told scope_denied, where an outside client with the same flag is
  // told read_only_client.
  Request read_only_turn = Call("zadavu.node.update", R"({"zadavuId":"z"})", "op-1");
  read_only_turn.caller.kind = "assistant";
  read_only_turn.caller.read_only = true;
  read_only_turn.caller.scope = std::make_shared<AllowNothing>();
  Request scoped = Call("agent.guide", "{}");
  // With a scope and no kind the caller resolves to the assistant. AllowNothing's Allows would
  // accept agent.guide, but its Visible answers false for it.
  scoped.caller.kind = "";
  scoped.caller.scope = std::make_shared<AllowNothing>();
  struct Case {
    Request request;
    std::string text;
  };
  // The operation name is taken as sent: " nope " is echoed with its blanks. A bind without nodeId
  // fails on its parameters before its id is compared. With all three ids and no outputIndex the
  // index counts as 0, so the key has to be attach-node:T:N:0 and the one ending in 1 is a
  // mismatch.
  const Case cases[] = {
      {Call("zadavu.node.update", R"({"zadavuId":"z"})"),
       "invalid_argument: 写操作必须提供 opId 作为幂等键 (missing_op_id)"},
      {Call("zadavu.get", R"({"zadavuId":"z"})", "op-1"),
       "invalid_argument: 只读操作不支持 opId (unexpected_op_id)"},
      {Call("nope", "{}"), "not_found: 未知操作: nope (unknown_operation)"},
      {Call(" nope ", "{}"), "not_found: 未知操作:  nope  (unknown_operation)"},
      {read_only,
       "read_only: 该客户端为只读模式，不能执行写操作: zadavu.node.update (read_only_client)"},
      {forced,
       "read_only: 该客户端为只读模式，不能执行写操作: zadavu.node.update (read_only_client)"},
      {read_only_turn, "permission_denied: 本轮助手只能读取 (scope_denied)"},
      {nobody, "invalid_argument: 缺少用户/工作区作用域 (missing_scope)"},
      {stranger, "permission_denied: 未知调用方身份 (unknown_caller)"},
      {assistant,
       "permission_denied: 内置助手缺少可信范围，不能执行操作 (missing_assistant_scope)"},
      {scoped, "permission_denied: 本轮助手权限不允许该操作 (scope_denied)"},
      {Call("zadavu.node.update", R"({"operationId":7})"),
       "invalid_argument: operationId 必须是字符串 (invalid_params)"},
      {Call("zadavu.node.update", R"({"operationId":"a"})", "b"),
       "invalid_argument: opId 与 params.operationId 不一致；一次调用只能提供一个幂等身份 "
       "(operation_id_conflict)"},
      {Call("zadavu.task.bind", R"({"zadavuId":"z","taskId":"T"})", "x"),
       "invalid_argument: zadavuId、taskId、nodeId 必填 (invalid_params)"},
      {Call("zadavu.task.bind", R"({"zadavuId":"z","taskId":"T","nodeId":"N"})",
            "attach-node:T:N:1"),
       "invalid_argument: 写操作 opId 必须是 attach-node:任务:节点:输出序号 "
       "(effect_identity_mismatch)"},
      {Call("conversation.message.attach", R"({"taskId":"T","messageId":"M"})",
            "attach-message:T:M:1"),
       "invalid_argument: 写操作 opId 必须是 attach-message:任务:消息:输出序号 "
       "(effect_identity_mismatch)"},
      {Call("conversation.message.attach", R"({"taskId":"T"})", "x"),
       "invalid_argument: conversationId、taskId、messageId 必填 (invalid_params)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(registry_->Execute(c.request)), c.text) << c.request.op;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records"), 0);
}

// Ids that start with these prefixes are refused to an ordinary caller even when the rest of the
// call is in order. The counting handler shows that nothing ran.
TEST_F(RegistryTest, ReservedOperationIdPrefixesAreRefused) {
  Counting("zadavu.node.update");
  for (const char* id : {"generation-order:p1", "script-proposal:x", "script-allow:y"}) {
    auto got = registry_->Execute(Call("zadavu.node.update", R"({"zadavuId":"z"})", id));
    EXPECT_EQ(Reason(got), "reserved_op_id") << id;
    EXPECT_EQ(FindOpError(got.error())->code, "invalid_argument");
  }
  EXPECT_EQ(runs_, 0);
}

// One operation id stands for one payload: the same value again is answered from the journal, and
// another value is a conflict.
TEST_F(RegistryTest, RepeatReplaysAndOtherValueIsRefusedWithoutWriting) {
  Counting("zadavu.node.update");
  const std::string params =
      R"({"zadavuId":"z","nodeId":"n","expectedRevision":3,"patch":{"title":"甲"}})";
  auto first = registry_->Execute(Call("zadavu.node.update", params, "op-1"));
  ASSERT_TRUE(first) << Text(first);
  EXPECT_FALSE(first->replayed);
  // Taken from the "revision" member of Counting's default result.
  EXPECT_EQ(first->revision, 12);
  EXPECT_EQ(first->op_id, "op-1");
  EXPECT_EQ(first->caller, "external");

  const std::string reordered =
      R"({ "patch":{"title":"\u7532"}, "expectedRevision":3, "nodeId":"n", "zadavuId":"z" })";
  auto second = registry_->Execute(Call("zadavu.node.update", reordered, "op-1"));
  ASSERT_TRUE(second) << Text(second);
  EXPECT_TRUE(second->replayed);
  EXPECT_EQ(second->result, first->result);

  // Only the title differs, 乙 for 甲, and that is enough to refuse the id.
  auto changed = registry_->Execute(
      Call("zadavu.node.update",
           R"({"zadavuId":"z","nodeId":"n","expectedRevision":3,"patch":{"title":"乙"}})", "op-1"));
  EXPECT_EQ(Text(changed),
            "conflict: 同一操作 ID 已用于不同的请求内容；请换用新的操作 ID "
            "(operation_id_reused_with_different_payload)");
  // Three calls came in, but the handler ran once and left one mark and one journal row.
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM marks"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records"), 1);
}

// The handler's write and the journal row share one transaction, so an error from the handler
// takes both away.
TEST_F(RegistryTest, HandlerErrorRollsBackTheWriteAndLeavesNoRow) {
  Op op = *registry_->Find("zadavu.node.update");
  op.handler = [this](OpContext&, std::string_view) -> Result<boost::json::value> {
    // Written before the failure on purpose: without it the empty table at the end would prove
    // nothing about the rollback.
    ZX_RETURN_IF_ERROR(binder_->bound.conn().Exec("INSERT INTO marks (v) VALUES ('lost')"));
    AppError stale;
    stale.status = 409;
    stale.reason = "conflict";
    stale.message = "画布版本已变化";
    // The domain's 409 "conflict" reaches the caller as code conflict with reason stale_revision,
    // and the message stays as it was.
    return zolvex::Fail(MapDomainError(stale));
  };
  registry_->Register(std::move(op));
  auto got = registry_->Execute(Call("zadavu.node.update", R"({"zadavuId":"z"})", "op-1"));
  EXPECT_EQ(Text(got), "conflict: 画布版本已变化 (stale_revision)");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM marks"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records"), 0);
}

// The id may come in the request, in the parameters or in both, as long as they agree once blanks
// are trimmed: " op-9 " matches "op-9".
TEST_F(RegistryTest, OperationIdInParamsIsTakenOutBeforeTheHandler) {
  Counting("zadavu.node.update");
  auto got = registry_->Execute(
      Call("zadavu.node.update", R"({"zadavuId":"z","operationId":" op-9 "})", "op-9"));
  ASSERT_TRUE(got) << Text(got);
  EXPECT_EQ(got->op_id, "op-9");
  // The member is gone before the handler runs, so handlers with a strict schema need not know it.
  EXPECT_EQ(last_params_, R"({"zadavuId":"z"})");
  // Here the id stands in the parameters alone. It replays the first call, so the payload that is
  // compared does not contain operationId.
  auto again =
      registry_->Execute(Call("zadavu.node.update", R"({"operationId":"op-9","zadavuId":"z"})"));
  ASSERT_TRUE(again) << Text(again);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(runs_, 1);
}

TEST_F(RegistryTest, ReadRunsWithoutJournalAndItsParamsKeepOperationId) {
  // A read has no operation id, so the member is left in place and the operation refuses it as a
  // field it does not know.
  auto guide = registry_->Execute(Call("agent.guide", R"({"operationId":"x"})"));
  EXPECT_EQ(Reason(guide), "unknown_field");
  auto ok = registry_->Execute(Call("agent.guide", "{}"));
  ASSERT_TRUE(ok) << Text(ok);
  EXPECT_FALSE(ok->replayed);
  EXPECT_TRUE(ok->op_id.empty());
  const auto& o = ok->result.get_object();
  EXPECT_EQ(o.at("name"), "zolvex-canvas");
  // The version is the first 12 characters of the 64-character content hash, so the two have to
  // change together.
  EXPECT_EQ(std::string(o.at("version").get_string()),
            std::string(o.at("contentHash").get_string()).substr(0, 12));
  EXPECT_EQ(o.at("contentHash").get_string().size(), 64u);
  EXPECT_EQ(std::string(o.at("text").get_string()), agentguide::Text());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records"), 0);
}

// The operation id of a bind is derived from what it does, so a manual call and a later delivery
// of the same output meet in the journal, whoever comes first.
TEST_F(RegistryTest, TaskBindRunsOnlyUnderItsEffectKeyAndReplaysWithDefaultedIndex) {
  Counting("zadavu.task.bind", R"({"revision":4,"nodeId":"N"})");
  auto wrong = registry_->Execute(
      Call("zadavu.task.bind", R"({"zadavuId":"z","taskId":"T","nodeId":"N"})", "bind-1"));
  // The parameters are complete; it is the freely chosen id that is refused.
  EXPECT_EQ(Reason(wrong), "effect_identity_mismatch");
  Request manual = Call("zadavu.task.bind", R"({"zadavuId":"z","taskId":"T","nodeId":"N"})",
                        "attach-node:T:N:0");
  // The first call is manual and the second external, so the kind of caller is not part of what
  // has to match for a replay.
  manual.caller.kind = "manual";
  auto first = registry_->Execute(manual);
  ASSERT_TRUE(first) << Text(first);
  EXPECT_FALSE(first->replayed);
  // outputIndex 0 is written out here and was left out before. It still replays, so the default is
  // filled in before the payloads are compared.
  auto delivery = registry_->Execute(
      Call("zadavu.task.bind", R"({"zadavuId":"z","taskId":"T","nodeId":"N","outputIndex":0})",
           "attach-node:T:N:0"));
  ASSERT_TRUE(delivery) << Text(delivery);
  EXPECT_TRUE(delivery->replayed);
  EXPECT_EQ(runs_, 1);
}

TEST_F(RegistryTest, ReplayProjectionReshapesTheStoredAnswer) {
  Counting("zadavu.task.bind", R"({"revision":4})");
  // Finds the counting version registered just above, so the handler stays and only the projection
  // is added.
  Op op = *registry_->Find("zadavu.task.bind");
  op.project_replay = [](OpContext& ctx, std::string_view,
                         const boost::json::value& stored) -> Result<boost::json::value> {
    // A projection runs outside any write, so it is given no operation id to act under.
    EXPECT_TRUE(ctx.operation_id.empty());
    boost::json::object o = stored.get_object();
    o["revision"] = 9;
    return o;
  };
  registry_->Register(std::move(op));
  const std::string params = R"({"zadavuId":"z","taskId":"T","nodeId":"N"})";
  ASSERT_TRUE(registry_->Execute(Call("zadavu.task.bind", params, "attach-node:T:N:0")));
  auto again = registry_->Execute(Call("zadavu.task.bind", params, "attach-node:T:N:0"));
  ASSERT_TRUE(again) << Text(again);
  EXPECT_TRUE(again->replayed);
  // The stored answer says 4 and the projection makes it 9, so the reported revision is read from
  // the projected result and not from the journal.
  EXPECT_EQ(again->revision, 9);
}

// A turn of the assistant writes to a canvas it names; without a zadavuId the write is refused
// before its handler.
TEST_F(RegistryTest, AssistantTurnWriteNeedsACanvas) {
  Request r = Call("zadavu.node.update", R"({"nodeId":"n"})", "op-1");
  r.caller.kind = "";
  r.caller.scope = std::make_shared<AllowNothing>();
  r.turn_id = "turn-1";
  EXPECT_EQ(Reason(registry_->Execute(r)), "missing_turn_zadavu");
  // The scope allows the bind itself but not asset.get, so placing an asset on a node also needs
  // the right to read that asset.
  Request bind = Call("zadavu.node.bind_asset", R"({"zadavuId":"z","assetId":"a1"})", "op-2");
  bind.caller = r.caller;
  EXPECT_EQ(Text(registry_->Execute(bind)), "permission_denied: 不能读这个素材 (scope_denied)");
}

// A write record is stored in the write's own transaction: when storing it fails, the canvas
// change and the journal row go too.
TEST_F(RegistryTest, WriteRecordHooksSeeBothDocumentsAndFailTheWriteTogether) {
  Exec("INSERT INTO docs (id, doc) VALUES ('z', '{\"revision\":1}')");
  Op op = *registry_->Find("zadavu.node.update");
  op.handler = [this](OpContext&, std::string_view) -> Result<boost::json::value> {
    ZX_RETURN_IF_ERROR(binder_->bound.conn().Exec("UPDATE docs SET doc = '{\"revision\":2}'"));
    return ParseJson(R"({"revision":2})");
  };
  registry_->Register(std::move(op));
  std::string seen_before, seen_after;
  WriteRecordHooks hooks;
  hooks.build = [&](std::string_view, std::string_view, std::string_view, std::string_view,
                    const Caller&, std::string_view before, std::string_view after,
                    const boost::json::object*, const boost::json::object*, const NodeEdit*) {
    // Copied into strings of the test, because the texts handed to the builder do not outlive the
    // call.
    seen_before = before;
    seen_after = after;
    // Anything but null makes the registry go on to store the record; null would mean that the
    // builder declined and the failing store step would not be reached.
    return std::make_shared<const ExternalZadavuWrite>();
  };
  hooks.upsert_in_tx = [](const repository::Repository&, std::string_view,
                          const ExternalZadavuWrite&) -> Status {
    return zolvex::Fail("record store down");
  };
  // Replaces the default write records as a whole; the conflict hook is left empty and so adds
  // nothing.
  registry_->SetWriteRecordHooks(hooks);
  auto got = registry_->Execute(Call("zadavu.node.update", R"({"zadavuId":"z"})", "op-1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(seen_before, R"({"revision":1})");
  EXPECT_EQ(seen_after, R"({"revision":2})");
  // The builder saw revision 2, yet the table is back at 1: the handler did write, and its update
  // was undone.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM docs WHERE doc = '{\"revision\":1}'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records"), 0);
}

// The key an agent reads off the catalogue is the key it asks a price for:
// the managed channel lists its model by its own key, and the estimate
// finds it by that key as by the channel's full key.
TEST_F(RegistryTest, TheKeyTheCatalogueListsIsTheKeyTheEstimateFinds) {
  // Two channels with one image model each; only the one under "zolvex" has a price, 0.2 for a
  // request.
  binder_->catalog = *ParseJson(R"({"source":"system","models":[],"channels":[
      {"id":"own","models":[{"id":"own-img","modelKey":"own-img","capability":"image"}]},
      {"id":"zolvex","models":[{"id":"zx-image-1","modelKey":"zx-image-1","capability":"image",
        "pricing":{"mode":"per_request","per_request_cny":0.2}}]}]})");
  auto listed = registry_->Execute(Call("model.catalog", R"({"capability":"image"})"));
  ASSERT_TRUE(listed) << Text(listed);
  const auto& managed = listed->result.at("channels").at(1).get_object();
  ASSERT_EQ(managed.at("id"), "zolvex");
  const std::string key(managed.at("models").at(0).at("modelKey").as_string());
  EXPECT_EQ(key, "zx-image-1");

  // The bare key, the key with its channel in front and the bare key between blanks all have to
  // find the same model.
  for (const std::string& asked : {key, "zolvex::" + key, " " + key + " "}) {
    auto priced = registry_->Execute(Call(
        "generation.estimate", R"({"targets":[{"modelKey":")" + asked + R"(","kind":"image"}]})"));
    ASSERT_TRUE(priced) << asked << ": " << Text(priced);
    const auto& item = priced->result.at("items").at(0).get_object();
    // Compared as written JSON, so the amount has to print as exactly 0.2.
    EXPECT_EQ(WriteJson(item.at("amount")), "0.2") << asked << ": " << WriteJson(item);
    EXPECT_EQ(priced->result.at("summary").at("priced"), 1) << asked;
  }
  // A key no channel lists, bare or full, still has no price.
  for (const char* unknown : {"zx-image-9", "own::zx-image-1", "::zx-image-1"}) {
    auto priced =
        registry_->Execute(Call("generation.estimate", std::string(R"({"targets":[{"modelKey":")") +
                                                           unknown + R"(","kind":"image"}]})"));
    // An unknown model does not fail the call: its item is answered with a basis that says there
    // is no price, so other targets of the same request could still be priced.
    ASSERT_TRUE(priced) << unknown << ": " << Text(priced);
    EXPECT_EQ(priced->result.at("items").at(0).at("basis"), "找不到这个模型，暂无价格") << unknown;
  }
}

// The test domain offers no skill port. Both a read and a write say so with code unsupported, and
// the write leaves its operation id unused.
TEST_F(RegistryTest, OperationsWithoutTheirPortAnswerTheirAbsence) {
  auto got = registry_->Execute(Call("skill.catalog", "{}"));
  ASSERT_FALSE(got);
  EXPECT_EQ(Reason(got), "skill_unavailable");
  EXPECT_EQ(FindOpError(got.error())->code, "unsupported");
  auto write = registry_->Execute(Call(
      "skill.draft", R"({"zadavuId":"z","name":"z","description":"d","instruction":"i"})", "op-1"));
  EXPECT_EQ(Reason(write), "skill_unavailable");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records"), 0);
}

TEST_F(RegistryTest, ModelCatalogFiltersByCapabilityAndDropsPricing) {
  binder_->catalog = *ParseJson(R"({"source":"local",
    "models":[{"id":"m1","capability":"image"},{"id":"m2","capability":"audio"}],
    "channels":[
      {"id":"c1","models":[{"id":"x","capability":"image","pricing":{"a":1},"videoPricing":"v"}]},
      {"id":"c2","models":[]}]})");
  // An empty capability and an empty list both mean no filter, so channel c2 is listed although it
  // has no models.
  auto all = registry_->Execute(Call("model.catalog", R"({"capability":"","capabilities":[]})"));
  ASSERT_TRUE(all) << Text(all);
  const auto& o = all->result.get_object();
  EXPECT_EQ(o.at("models").get_array().size(), 2u);
  ASSERT_EQ(o.at("channels").get_array().size(), 2u);
  const auto& model = o.at("channels").at(0).at("models").at(0).get_object();
  EXPECT_FALSE(model.contains("pricing"));
  // Only the member named exactly "pricing" is dropped.
  EXPECT_EQ(model.at("videoPricing"), "v");

  // The repeated value counts once and matches m2. Channel c1 has only an image model and c2 has
  // none, so with the filter on neither channel is left.
  auto audio = registry_->Execute(Call("model.catalog", R"({"capabilities":["audio","audio"]})"));
  ASSERT_TRUE(audio) << Text(audio);
  EXPECT_EQ(audio->result.at("models").get_array().size(), 1u);
  EXPECT_TRUE(audio->result.at("channels").get_array().empty());

  EXPECT_EQ(Text(registry_->Execute(
                Call("model.catalog", R"({"capability":"image","capabilities":["video"]})"))),
            "invalid_argument: capability 与 capabilities 请选择一种 (invalid_capability)");
  // Without the port the bad values still get their own error, so parameters are checked first.
  // "Image" fails on its capital letter, and an empty string is refused inside the list although
  // it is accepted as `capability`.
  binder_->with_catalog = false;
  for (const char* bad : {R"({"capabilities":["Image"]})", R"({"capabilities":[""]})"}) {
    EXPECT_EQ(Text(registry_->Execute(Call("model.catalog", bad))),
              "invalid_argument: 请选择 text、image、video 或 audio (invalid_capability)")
        << bad;
  }
  // With parameters that are in order the call gets as far as the missing port.
  EXPECT_EQ(Reason(registry_->Execute(Call("model.catalog", "{}"))), "model_catalog_unavailable");
}

}  // namespace
}  // namespace zolvex::ops

namespace zolvex::ops {
namespace {

TEST_F(RegistryTest, ProjectSearchRefusesBadPagesAndKindsAndAnswersItsAbsence) {
  struct Case {
    std::string op;
    std::string params;
    std::string reason;
  };
  const std::string long_query(257, 'q');
  // Page size 20 passes and 21 does not; page 0 passes and -1 does not. The last row is valid, and
  // its answer about the missing search service shows that the rows above were refused for their
  // parameters.
  const Case cases[] = {
      {"project.media.search", R"({"zadavuId":"z","pageSize":21})", "invalid_project_search"},
      {"project.media.search", R"({"zadavuId":"z","page":10001})", "invalid_project_search"},
      {"project.media.search", R"({"zadavuId":"z","page":-1})", "invalid_project_search"},
      {"project.media.search", R"({"pageSize":5})", "invalid_project_search"},
      {"project.media.search", R"({"zadavuId":"z","query":")" + long_query + R"("})",
       "invalid_project_search"},
      {"project.media.search", R"({"zadavuId":"z","kind":"text"})", "invalid_media_kind"},
      {"project.zadavu.search", R"({"zadavuId":"z","kind":"image"})", "unexpected_media_kind"},
      {"project.media.search", R"({"zadavuId":"z","page":0,"pageSize":20,"kind":"image"})",
       "project_search_unavailable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Reason(registry_->Execute(Call(c.op, c.params))), c.reason) << c.params;
  }
  EXPECT_EQ(
      Text(registry_->Execute(Call("project.media.search", R"({"zadavuId":"z","pageSize":21})"))),
      "invalid_argument: 搜索需要当前画布、有效页码，每页最多20条 (invalid_project_search)");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records"), 0);
}

TEST_F(RegistryTest, CanvasNodeWritesRefuseBadParametersBeforeTheDomain) {
  struct Case {
    std::string op;
    std::string params;
    std::string text;
  };
  std::string nine;
  // Nine valid nodes joined by commas, one more than the eight a batch may hold.
  for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + R"({"title":"x","type":"text"})";
  const Case cases[] = {
      {"zadavu.nodes.create", R"({"zadavuId":"z","expectedRevision":1,"nodes":[)" + nine + "]}",
       "invalid_argument: nodes 必须是 1..8 项的数组 (invalid_batch)"},
      {"zadavu.nodes.create", R"({"zadavuId":"z","expectedRevision":1,"nodes":[]})",
       "invalid_argument: nodes 必须是 1..8 项的数组 (invalid_batch)"},
      {"zadavu.nodes.create", R"({"zadavuId":" ","nodes":[{"title":"x"}]})",
       "invalid_argument: zadavuId 必填 (invalid_params)"},
      {"zadavu.node.update",
       R"({"zadavuId":"z","nodeId":"n","patch":{"prompt":"a","content":"b"}})",
       "invalid_argument: patch.prompt 与 patch.content 不能同时提交不同内容 "
       "(conflicting_patch_fields)"},
      {"zadavu.node.update", R"({"zadavuId":"z","nodeId":"n","patch":{}})",
       "invalid_argument: patch 至少要有一个字段 (empty_patch)"},
      {"zadavu.node.update", R"({"zadavuId":"z","patch":{"title":"t"}})",
       "invalid_argument: zadavuId 与 nodeId 必填 (invalid_params)"},
      {"zadavu.node.update", R"({"zadavuId":"z","nodeId":"n","patch":{"colour":"red"}})",
       "invalid_argument: 参数包含未知字段: colour (unknown_field)"},
  };
  // Gives each write an id of its own, so that no case can meet another one in the journal.
  int n = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(Text(registry_->Execute(Call(c.op, c.params, "op-" + std::to_string(n++)))), c.text)
        << c.params;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records"), 0);
  // This read is well formed and does reach the domain, whose kErrNoRows comes back as not_found.
  EXPECT_EQ(Reason(registry_->Execute(Call("zadavu.get", R"({"zadavuId":"missing"})"))),
            "not_found");
}

}  // namespace
}  // namespace zolvex::ops

namespace zolvex::ops {
namespace {

TEST_F(RegistryTest, LibraryReadsAndWholeCanvasWritesRefuseBadParametersBeforeTheDomain) {
  struct Case {
    std::string op;
    std::string params;
    std::string text;
  };
  // A missing expectedRevision and a negative one have different messages, and a null document
  // counts as missing. The edge from "a" to "a" has all its ids, so it is refused for the loop and
  // not for a missing field.
  const Case cases[] = {
      {"asset.get", R"({"assetId":"  "})", "invalid_argument: assetId 必填 (invalid_params)"},
      {"task.get", R"({})", "invalid_argument: taskId 必填 (invalid_params)"},
      {"zadavu.edge.create", R"({"zadavuId":"z","fromNodeId":"a","expectedRevision":1})",
       "invalid_argument: zadavuId、fromNodeId、toNodeId 必填 (invalid_params)"},
      {"zadavu.edge.create",
       R"({"zadavuId":"z","fromNodeId":"a","toNodeId":"a","expectedRevision":1})",
       "invalid_argument: 不能把节点连接到自身 (self_loop)"},
      {"zadavu.document.commit", R"({"zadavuId":"z","document":{}})",
       "invalid_argument: expectedRevision 必填 (invalid_params)"},
      {"zadavu.document.commit", R"({"zadavuId":"z","expectedRevision":-1,"document":{}})",
       "invalid_argument: expectedRevision 无效 (invalid_params)"},
      {"zadavu.document.commit", R"({"zadavuId":"z","expectedRevision":1,"document":null})",
       "invalid_argument: document 必填 (invalid_params)"},
      {"zadavu.document.commit", R"({"zadavuId":" ","expectedRevision":1,"document":{}})",
       "invalid_argument: zadavuId 必填 (invalid_params)"},
      {"zadavu.document.patch", R"({"zadavuId":"z"})",
       "invalid_argument: zadavuId 和有效 baseRevision 必填 (invalid_params)"},
      {"zadavu.document.patch", R"({"zadavuId":"z","baseRevision":-2})",
       "invalid_argument: zadavuId 和有效 baseRevision 必填 (invalid_params)"},
      {"zadavu.external.write.undo", R"({"zadavuId":"z"})",
       "invalid_argument: writeOpId 必填；可用 zadavu.external.write.list 查询 (invalid_params)"},
      // The test domain creates no canvases.
      {"zadavu.create", R"({"title":"新"})",
       "unsupported: 当前工作区无法创建画布 (zadavu_create_unavailable)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Reads refuse an operation id and writes demand one, so the registered flag decides whether a
    // case gets one.
    std::string op_id = registry_->Find(c.op)->read_only ? "" : "op-" + std::to_string(n++);
    EXPECT_EQ(Text(registry_->Execute(Call(c.op, c.params, op_id))), c.text) << c.params;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records"), 0);

  // An outside client without its own id cannot undo anything.
  Request undo =
      Call("zadavu.external.write.undo", R"({"writeOpId":"latest","zadavuId":"z"})", "op-undo");
  EXPECT_EQ(Text(registry_->Execute(undo)),
            "permission_denied: 外部客户端缺少客户端标识，不能撤销画布写入 (permission_denied)");
  // With a client id the permission check passes, and "latest" then finds no write on this canvas
  // to undo.
  undo.caller.client_id = "codex";
  EXPECT_EQ(Text(registry_->Execute(undo)),
            "not_found: 当前画布没有可撤销的外部写入 (external_write_not_found)");
  undo.op_id = "op-undo-2";
  // "latest" is searched for within a canvas, so without a zadavuId it names nothing and is
  // refused as a parameter error.
  undo.params = R"({"writeOpId":"latest"})";
  EXPECT_EQ(Text(registry_->Execute(undo)),
            "invalid_argument: 需要指定 opId 或 zadavuId (invalid_params)");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records"), 0);
}

// An outside agent's reads fan out: one canvas read holds its connection in
// the middle of its statement while a write commits and a second read runs.
// On the one writing handle the second read waited for the first; on read
// connections it completes meanwhile and sees the write committed before it.
TEST_F(RegistryTest, ConcurrentReadsOverlapAndSeeCommittedWrites) {
  // Stops the test here if the readers cannot be opened; on the writer alone the checks below
  // would not hold.
  ASSERT_NO_FATAL_FAILURE(UseReadConnections());
  Exec(
      R"(INSERT INTO docs (id, doc) VALUES ('held', '{"revision":1}'), ('other', '{"revision":2}'))");

  // `reading` tells the test that the first read is inside its statement; `second_done` lets that
  // read go on.
  std::promise<void> reading, second_done;
  std::shared_future<void> done = second_done.get_future().share();
  std::atomic<bool> overlapped{false};
  // Set before the first read starts, because a bind copies the hook. Only "held" may signal and
  // wait: the second read passes straight through, and a promise can be set only once.
  binder_->while_reading = [&](std::string_view id) {
    if (id != "held") return;
    reading.set_value();
    // Waits for at most 20 seconds, so if reads ever queue again the test fails on `overlapped`
    // instead of hanging.
    overlapped = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  };
  // The async policy forces a thread of its own. A deferred call would start only at get(), and
  // the wait for `reading` below would never end.
  auto first = std::async(std::launch::async, [&] {
    return registry_->Execute(Call("zadavu.get", R"({"zadavuId":"held"})"));
  });
  // From here on the first read is known to hold its connection, so the overlap does not depend on
  // timing.
  reading.get_future().wait();
  Exec(R"(UPDATE docs SET doc = '{"revision":3}' WHERE id = 'other')");
  auto second = registry_->Execute(Call("zadavu.get", R"({"zadavuId":"other"})"));
  // Released before the first assertion: an early return would otherwise wait for the held read to
  // run out its 20 seconds.
  second_done.set_value();
  ASSERT_TRUE(second) << Text(second);
  EXPECT_EQ(second->result.at("zadavu").at("revision").as_int64(), 3);
  auto held = first.get();
  ASSERT_TRUE(held) << Text(held);
  // The held read still answers the row it had found, revision 1.
  EXPECT_EQ(held->result.at("zadavu").at("revision").as_int64(), 1);
  EXPECT_TRUE(overlapped) << "the second read waited for the first to end";
  EXPECT_EQ(binder_->read_binds, 2);

  // A write keeps the one writer and its journal, readers or not.
  Counting("zadavu.node.update");
  auto write = registry_->Execute(Call("zadavu.node.update", R"({"zadavuId":"other"})", "w-1"));
  ASSERT_TRUE(write) << Text(write);
  // Still the two binds of the reads above, so the write was bound to the writer.
  EXPECT_EQ(binder_->read_binds, 2);
  auto again = registry_->Execute(Call("zadavu.node.update", R"({"zadavuId":"other"})", "w-1"));
  ASSERT_TRUE(again) << Text(again);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(runs_, 1);
}

// An outside agent's read answers of one commit: a write committed between
// two of its statements is not in the second, and the next read sees it.
// The read's handle counts as no transaction, so the services keep using
// their caches of committed state.
TEST_F(RegistryTest, AConcurrentReadSeesOneCommitThroughout) {
  ASSERT_NO_FATAL_FAILURE(UseReadConnections());
  // Plain words instead of JSON will do, since the handler below takes the text as it is and never
  // parses a canvas.
  Exec(R"(INSERT INTO docs (id, doc) VALUES ('other', 'before'))");

  Op op = *registry_->Find("zadavu.get");
  bool write_between = true;
  // Starts true, so the later check for false passes only if the handler really ran and asked the
  // handle.
  bool counted_as_transaction = true;
  op.handler = [&](OpContext&, std::string_view) -> Result<boost::json::value> {
    // A copy of the handle, so both reads use the same connection whatever is bound afterwards.
    const repository::Repository handle = binder_->bound;
    counted_as_transaction = handle.HoldsTransaction();
    auto read = [&]() -> Result<std::string> {
      ZX_ASSIGN_OR_RETURN(auto v,
                          handle.conn().QueryValue("SELECT doc FROM docs WHERE id = 'other'"));
      return v ? v->AsText() : std::string();
    };
    ZX_ASSIGN_OR_RETURN(std::string first, read());
    // Runs outside the read's handle and commits at once, between the two statements. The flag is
    // switched off for the second call, which should find this value and not write again.
    if (write_between) Exec("UPDATE docs SET doc = 'after' WHERE id = 'other'");
    ZX_ASSIGN_OR_RETURN(std::string second, read());
    return boost::json::value{{"first", first}, {"second", second}};
  };
  registry_->Register(std::move(op));

  auto read = registry_->Execute(Call("zadavu.get", R"({"zadavuId":"other"})"));
  ASSERT_TRUE(read) << Text(read);
  EXPECT_EQ(read->result.at("first").as_string(), "before");
  // The row already says "after" by now, but the read keeps to the commit it started from.
  EXPECT_EQ(read->result.at("second").as_string(), "before");
  EXPECT_FALSE(counted_as_transaction);
  EXPECT_EQ(binder_->read_binds, 1);

  write_between = false;
  auto next = registry_->Execute(Call("zadavu.get", R"({"zadavuId":"other"})"));
  ASSERT_TRUE(next) << Text(next);
  // A new call starts from the latest commit: what the first one saw ended with it and did not
  // stay on the pooled connection.
  EXPECT_EQ(next->result.at("first").as_string(), "after");
  EXPECT_EQ(next->result.at("second").as_string(), "after");
}

}  // namespace
}  // namespace zolvex::ops
