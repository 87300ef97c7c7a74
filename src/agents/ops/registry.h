// The operation registry: the one gate through which the workspace's named
// operations run, whoever calls them (an outside agent, the built-in
// assistant, the workspace itself). Execute identifies the caller, refuses
// what it may not do, fixes the call's operation id and payload hashes and
// runs the handler through the journal with the workspace domain bound to
// the operation's transaction; List and Descriptor publish what callers may
// run.
//
// A registry is filled once (RegisterDefaultOps) and then only read:
// Execute, List and the descriptor functions may run on any number of
// threads at once. Calls with the same operation id meet in the journal.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/ops/journal.h"
#include "agents/ops/ports.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"

namespace zolvex::ops {

struct ExternalZadavuWrite;

inline constexpr std::string_view kCallerManual = "manual";
inline constexpr std::string_view kCallerExternal = "external";
inline constexpr std::string_view kCallerAssistant = "assistant";
// The client id a manual caller carries when it proved itself with the
// workspace owner token (the command line and its tool server): its canvas
// writes are the owner's outside writes, listed and undone like an agent's,
// where the page's own manual writes are not.
inline constexpr std::string_view kOwnerTokenClient = "owner-token";

struct Caller {
  std::string kind;  // "manual", "external", "assistant"; empty: decided by the scope
  bool read_only = false;
  std::shared_ptr<const Authorizer> scope;
  std::string client_id;
  std::string client_label;
  std::string approval_mode;  // "ask", "caller", "auto"; else decided by the kind

  // The kind filled in: "assistant" with a scope, else "manual".
  Caller Resolved() const;
  std::string EffectiveApprovalMode() const;
  std::string EffectiveClientLabel() const;
};

// A write that changed one node of a canvas and, beside it, only the
// members a save sets: the document it stored is the one before with
// `node` in place of the node of that id, at `revision`. `node` is as a
// parse of the stored text gives it.
struct NodeEdit {
  std::string node_id;
  std::shared_ptr<const boost::json::object> node;
  int64_t revision = 0;
};

// What a handler receives.
struct OpContext {
  std::string operation_id;  // writes only; empty for reads and replay projections
  std::string turn_id;
  Context ctx = Context::Background();
  std::string user_id;
  Caller caller;
  Domain* domain = nullptr;
  const Store* store = nullptr;
  DomainBinder* binder = nullptr;
  TaskController* task_control = nullptr;
  // The canvas document the registry read before a write's handler, within
  // the handler's transaction; null when it read none.
  std::string before_canvas_id;
  const std::string* before_document = nullptr;
  // before_document decoded, when the handler still holds it so (after
  // putting back what it edited): the write record's node diff reads it
  // instead of parsing the document once more; may be null.
  std::shared_ptr<const boost::json::object> before_object;
  // The canvas document a write handler read back as its last step
  // (ZadavuWriteResult): the registry's write record takes it as the
  // document after the write instead of reading the canvas once more.
  std::string reloaded_canvas_id;
  std::string reloaded_document;
  // Its decoded form, which the record's node diff reads instead of
  // parsing the document again; may be null.
  std::shared_ptr<const boost::json::object> reloaded_object;
  // With before_object and reloaded_document and without reloaded_object:
  // what the write changed, from which the record's node diff follows
  // without decoding the stored document.
  std::optional<NodeEdit> node_edit;
  // Members the first answer carries beside the handler's result that the
  // journal does not keep (a replay projection rebuilds them).
  boost::json::object answer_only;
  // A read's answer as JSON text, with sorted keys, in place of the value
  // the handler returns (which is then ignored): for large answers whose
  // value would only be built to be written.
  std::string answer_text;
};

using Handler = std::function<Result<boost::json::value>(OpContext& ctx, std::string_view params)>;
using ReplayProjection = std::function<Result<boost::json::value>(
    OpContext& ctx, std::string_view params, const boost::json::value& stored)>;

// The published form of an operation.
struct Descriptor {
  std::string id;
  std::string summary;
  bool read_only = false;
  std::string scope;
  std::string params;  // schema text; writes carry the operationId member
  std::vector<std::string> assistant_modes;
  std::string replay;  // "safe" or "unsafe"
  bool submits_generation = false;

  boost::json::object ToJson() const;
};

struct Op {
  std::string id;
  std::string summary;
  bool read_only = false;
  std::string scope;
  std::string params;  // JSON Schema text
  Handler handler;
  ReplayProjection project_replay;
  bool assistant_zadavu = false;
  bool assistant_proposal = false;
  bool external_only = false;
  bool submits_generation = false;
  bool replay_safe = false;
  bool replay_unsafe = false;
  // A pure read that needs no order with other calls: it may run on a read
  // connection beside the writer and other reads (see journal.h).
  bool concurrent_read = false;

  ops::Descriptor Descriptor() const;
  std::vector<std::string> AssistantModes() const;
  bool AssistantVisible(std::string_view mode) const;
};

struct Request {
  Context ctx = Context::Background();
  std::string op_id;  // the caller's idempotency key
  std::string op;
  std::string user_id;
  Caller caller;
  bool read_only = false;
  std::string params;
  std::string turn_id;
  // The caller takes the result as JSON text where the handler wrote it so
  // (OpResult::result_text), rather than as a value.
  bool result_as_text = false;
};

struct Receipt {
  std::string operation_id;
  std::string op;
  bool replayed = false;
  int64_t revision = 0;
  std::string caller;
  std::string turn_id;
  boost::json::value result;

  boost::json::object ToJson() const;
};

struct OpResult {
  std::string op;
  std::string op_id;
  bool replayed = false;
  boost::json::value result;
  // With Request::result_as_text, a handler's answer text (sorted keys) in
  // place of `result`, which is then null; empty otherwise.
  std::string result_text;
  int64_t revision = 0;
  std::string caller;

  boost::json::object ToJson() const;
  // ToJson() written with sorted keys, `result_text` as the result when set.
  void AppendJson(std::string& out) const;
  ops::Receipt Receipt(std::string turn_id) const;
};

// What a canvas write leaves behind beside the journal row: built from the
// documents before and after the handler, stored in the transaction after
// the row is marked succeeded, and consulted to explain a refused write.
// A registry starts with the write records of write_records.h; empty
// functions record nothing.
struct WriteRecordHooks {
  // (operation id, op, canvas id, turn id, caller, before, after) -> the
  // record, or null when the builder declines. The record keeps the
  // documents as the text read: they are handed over, not copied, since
  // nothing reads them after the build.
  // `after_decoded` and `before_decoded`, when not null, are `after` and
  // `before` decoded; `edit`, when not null, is how `after` differs from
  // `before_decoded`.
  std::function<std::shared_ptr<const ExternalZadavuWrite>(
      std::string_view op_id, std::string_view op, std::string_view zadavu_id,
      std::string_view turn_id, const Caller& caller, std::string before, std::string after,
      const boost::json::object* after_decoded, const boost::json::object* before_decoded,
      const NodeEdit* edit)>
      build;
  std::function<Status(const repository::Repository& tx, std::string_view user_id,
                       const ExternalZadavuWrite& record)>
      upsert_in_tx;
  std::function<zolvex::Error(const repository::Repository& tx, Domain* domain,
                              std::string_view user_id, std::string_view zadavu_id,
                              std::optional<int64_t> expected_revision, const zolvex::Error& err,
                              std::string_view before)>
      enrich_conflict_in_tx;
};

class Registry {
 public:
  // An empty registry over the journal store and the domain binder.
  Registry(Store store, std::shared_ptr<DomainBinder> binder);

  // Stores the op under its id; a later registration replaces it, and
  // every value kept by Derived is made again on its next call.
  void Register(Op op);
  void SetWriteRecordHooks(WriteRecordHooks hooks) { hooks_ = std::move(hooks); }

  // The descriptors the caller may see, sorted by id.
  std::vector<ops::Descriptor> List(const Caller& caller) const;
  std::optional<ops::Descriptor> Descriptor(std::string_view id) const;
  const Op* Find(std::string_view id) const;
  size_t size() const { return ops_.size(); }

  // A value that follows from the registered operations alone (the digest
  // of a caller's list, say), made by `make` on the first call for `key`
  // and kept until the next registration. Safe from any thread.
  std::string Derived(std::string_view key, const std::function<std::string()>& make) const;

  // Resolves and checks the caller, the operation id and the write's
  // identity and scope, runs the handler in the journal store's domain,
  // and answers its result (a replay projected anew where the op asks).
  Result<OpResult> Execute(const Request& request) const;

  const Store& store() const { return store_; }
  DomainBinder* binder() const { return binder_.get(); }

 private:
  // One Execute call as its steps see it (registry.cc).
  struct Call;
  // The handler's run inside the store's domain: the canvas before it, the
  // handler, and the write record of what it changed.
  Result<std::string> RunHandler(Domain& domain, Call& call) const;
  void RecordCanvasWrite(Domain& domain, Call& call, OpContext& ctx,
                         const boost::json::value& value) const;
  // The answer of a replayed write as the op projects it now.
  Status ProjectReplay(const Call& call, OpResult& result) const;

  Store store_;
  std::shared_ptr<DomainBinder> binder_;
  std::map<std::string, Op, std::less<>> ops_;
  WriteRecordHooks hooks_;
  // Apart, so that a registry still moves.
  struct DerivedValues {
    std::mutex mu;
    std::map<std::string, std::string, std::less<>> values;
    uint64_t registrations = 0;
  };
  std::unique_ptr<DerivedValues> derived_ = std::make_unique<DerivedValues>();
};

// The schema a write operation publishes: its own with a required
// "operationId" member added; unchanged when it is not a JSON object.
std::string WriteAwareParams(std::string_view schema);

// The revision a result reports: its "revision" member as an integer,
// else 0.
int64_t RevisionFromResult(const boost::json::value& v);
// The same of an object, a canvas document of megabytes, say, that a value
// would have to copy.
int64_t RevisionFromResult(const boost::json::object& o);

}  // namespace zolvex::ops
