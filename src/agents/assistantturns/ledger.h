// The turn ledger's services around a turn's identity: the actor check,
// the binding of a turn to a durable session of the agent host, the native
// history sources registered on a session's turns and the scope that
// governs them, and the legacy turn files (one JSON file per turn in the
// data folder's "assistant-turns"), imported into the database on first
// use.
//
// Every refusal is an assistantturns::Error; store errors pass through and
// roll back. The ledger keeps no mutable state: each write runs in one
// immediate transaction on the store's database, which serialises writers,
// and reads the row it changes inside it.
//
// Threading contract: a Service may be used from any thread; it holds only
// its options.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/assistantturns/change.h"
#include "agents/assistantturns/continuations.h"
#include "agents/assistantturns/record.h"
#include "agents/assistantturns/store.h"
#include "agents/skills/agent.h"
#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"

namespace zolvex::canvas {
class Service;
}

namespace zolvex::assistantturns {

// "durable:" and a lower-case UUID in the 8-4-4-4-12 form.
bool IsDurableSessionID(std::string_view session_id);

// "turn_identity_required" unless both are non-blank.
Status RequireActor(std::string_view user_id, std::string_view zadavu_id);

// The file system's not-exist error or the store's not-found error.
bool IsMissing(const zolvex::Error& e);

// What a turn may touch. For the agent host (ScopeForHost): the open
// turn's mode (empty as "zadavu"), canvas, assets (referenced and
// associated), referenced canvases, task ids (associated ones and those its
// render and generation receipts produced), its own pins, the pins active
// in its session's skill context and the pins of the session's other
// turns. A native history source (NativeHistoryScope) is read under the
// first four of the governing turn; the rest stay empty there.
struct Scope {
  std::string permission_mode;
  std::string zadavu_id;
  std::vector<std::string> asset_ids;
  std::vector<std::string> zadavu_ids;
  std::vector<std::string> task_ids = {};
  std::vector<skills::Pin> skill_pins = {};
  std::vector<skills::Pin> active_skill_pins = {};
  std::vector<skills::Pin> session_skill_pins = {};

  bool operator==(const Scope&) const = default;
};

// What the history view shows of a turn.
struct HistoryState {
  bool continuation_invalidated = false;
  std::string permission_mode;  // "zadavu" when stored empty
  std::optional<Change> change;
  bool undone = false;
  std::vector<skills::Pin> skill_pins;  // sorted by skill id
};

// A turn open for longer than this without a call of its own is settled by
// ReapStaleOpenTurns.
inline constexpr Duration kStaleOpenTurnAge = std::chrono::hours(1);

// The pinned skills of one durable session of the agent host on one
// canvas. JSON: "zadavuId", "sessionId", "scopeId", "revision",
// "activePins" (always an array) and "lifecycle" ("active" or
// "reset_pending").
struct SkillContext {
  std::string zadavu_id;
  std::string session_id;
  std::string scope_id;
  int64_t revision = 0;
  std::vector<skills::Pin> active_pins;
  std::string lifecycle;

  bool operator==(const SkillContext&) const = default;
};
std::string EncodeSkillContext(const SkillContext& context);

// One requested change of a session's skill context; "action" is "clear",
// "refresh", "activate" or "new_scope". `bound_turn_id` (the turn the host
// asks in, empty when none) has no JSON form.
struct SkillContextChange {
  std::string bound_turn_id;
  std::string session_id;
  std::string action;
  int64_t expected_revision = 0;
  std::string request_id;
  std::vector<skills::Pin> pins;
};

// Checks pins inside the change's transaction and answers the pins to
// store (completed with their labels), or the refusal to pass on.
using SkillPinValidator = std::function<Result<std::vector<skills::Pin>>(
    const repository::Repository& tx, const std::vector<skills::Pin>& pins)>;

// The request digest of a change: SHA-256 (lower-case hex) of
// {"Action":…,"Pins":[…],"SkillLoadTurnID":…} without spaces, the pins
// reduced to their identity and sorted, the turn id left out when empty.
std::string SkillContextDigest(std::string_view action, const std::vector<skills::Pin>& pins,
                               std::string_view skill_load_turn_id);

// 32 lower-case hex characters from 16 random bytes; a failing random
// source is an error.
Result<std::string> NewScopeID();

inline constexpr size_t kNativeSourceLimit = 128;

// A timeline render a turn started.
struct RenderOutputRef {
  std::string task_id;
  std::string zadavu_id;
  std::string operation_id;
  std::optional<int64_t> source_revision;  // none when absent or negative

  bool operator==(const RenderOutputRef&) const = default;
};

// What the agent host is told of a turn it starts or resumes. JSON:
// "permissionMode", "turnId", "zadavuId", "open", "revision" and
// "continuationRevoked" (left out when false).
struct RuntimeState {
  std::string permission_mode;
  std::string turn_id;
  std::string zadavu_id;
  bool open = false;
  int64_t revision = 0;
  bool continuation_revoked = false;
};
std::string EncodeRuntimeState(const RuntimeState& state);

struct ServiceOptions {
  std::shared_ptr<Store> store;
  const Clock* clock = nullptr;  // the real clock when null
  // The folder of legacy turn files; none when empty.
  std::filesystem::path json_dir;
  // The canvas documents, bound to each transaction the ledger runs; Begin,
  // the turn guard, Undo and the skill context refuse without it.
  std::shared_ptr<const canvas::Service> zadavu = nullptr;
  // Where pruning failures are told; they are never returned.
  Logger log = {};
};

class Service {
 public:
  explicit Service(ServiceOptions options);

  // The same ledger whose store and canvas documents are bound to `tx`,
  // for steps that must join a transaction already open (their own
  // transactions become savepoints of it).
  Service InTx(const repository::Repository& tx) const;

  // ---- Begin, finalize, history
  // Opens the turn on the canvas with this scope, or answers the turn that
  // already has exactly this scope; another scope under the id is
  // "turn_id_conflict". Answers the canvas revision the turn began at.
  // Old documents of settled turns without receipts are pruned after.
  Result<int64_t> Begin(const std::string& user_id, const std::string& zadavu_id,
                        const std::string& turn_id, const Input& input) const;
  // A new message's opening: the canvas's continuations stopped as
  // StopContinuationsForIntent stops them (for `stop_session_id`) and, when
  // none is left stopping at the agent host, the turn opened as Begin opens
  // it, in one transaction: a refusal of either leaves both undone. With
  // some left stopping, only the stop is committed, `stopping` names them
  // and the answer is empty: the turn opens by Begin once the host has
  // stopped them. `stop_failed` tells a failure of the stop from Begin's.
  Result<std::optional<int64_t>> BeginAfterStop(const std::string& user_id,
                                                const std::string& zadavu_id,
                                                const std::string& stop_session_id,
                                                const std::string& turn_id, const Input& input,
                                                std::vector<ContinuationView>* stopping,
                                                bool* stop_failed) const;
  // Settles the open turn with the change its receipts made (a turn that
  // changed nothing keeps no document or snapshots) and marks the
  // continuations it ran done. A missing, settled or undone turn is left.
  Status Finalize(const std::string& turn_id) const;
  // The user's turn on the canvas for the history view; none for another
  // user's or canvas's turn or a missing one. An open turn shows the
  // change its receipts made so far.
  Result<std::optional<HistoryState>> History(const std::string& user_id,
                                              const std::string& zadavu_id,
                                              const std::string& turn_id) const;
  // The same without `change`, read without the turn's documents: what a
  // turn's stream's end tells of it.
  Result<std::optional<HistoryState>> HistoryFacts(const std::string& user_id,
                                                   const std::string& zadavu_id,
                                                   const std::string& turn_id) const;
  // Whether a proposal or script of the turn may still run.
  Status CheckProposalRunnable(const std::string& user_id, const std::string& zadavu_id,
                               const std::string& turn_id) const;
  // True only for the user's undone turn on the canvas; false on errors.
  bool Undone(const std::string& user_id, const std::string& zadavu_id,
              const std::string& turn_id) const;
  // Settles, through Finalize, every open turn not undone whose last use
  // lies more than kStaleOpenTurnAge back, except the `relaying` ones and
  // those running a claimed or running continuation. Answers how many.
  Result<int> ReapStaleOpenTurns(const std::set<std::string>& relaying) const;

  // ---- Undo
  // Restores every canvas the turn changed to its state before the turn,
  // only while each still is what the turn left; marks the turn undone and
  // cancels its continuations. Answers the requested canvas's revision
  // after the restore (else the first restored canvas's).
  Result<int64_t> Undo(const std::string& user_id, const std::string& zadavu_id,
                       const std::string& turn_id) const;

  // ---- Turn scope
  // The scope of the user's open turn; none for every turn the host may not
  // use. Errors: storage, stored data, the continuation gate, a skill scope
  // reset in progress.
  Result<std::optional<Scope>> ScopeForHost(const std::string& user_id,
                                            const std::string& turn_id) const;
  // The turn guard of every journalled operation, inside its transaction
  // (`tx`): the user's turn must be open for the canvas and may write; the
  // canvas's undo snapshot is taken before the turn's first write to it.
  // A blank turn id is no turn and passes.
  Status VerifyOpenTurnInTx(const repository::Repository* tx, const std::string& user_id,
                            const std::string& turn_id, const std::string& zadavu_id) const;

  // ---- Session skill context
  // The session's context, created on first read.
  Result<assistantturns::SkillContext> SkillContext(const std::string& user_id,
                                                    const std::string& zadavu_id,
                                                    const std::string& session_id) const;
  Result<assistantturns::SkillContext> ChangeSkillContextValidated(
      const std::string& user_id, const std::string& zadavu_id, const SkillContextChange& change,
      const SkillPinValidator& validator) const;
  // The "activate" of a skill-loading turn, which keeps the session's
  // pending continuations of the current scope.
  Result<assistantturns::SkillContext> LoadTurnSkillContextValidated(
      const std::string& user_id, const std::string& zadavu_id,
      const std::string& skill_load_turn_id, const SkillContextChange& change,
      const SkillPinValidator& validator) const;
  Result<assistantturns::SkillContext> ChangeSkillContext(const std::string& user_id,
                                                          const std::string& zadavu_id,
                                                          const SkillContextChange& change) const;
  // The host confirms the scope a "new_scope" change made.
  Result<assistantturns::SkillContext> AcknowledgeSkillScope(const std::string& user_id,
                                                             const std::string& zadavu_id,
                                                             const std::string& session_id,
                                                             const std::string& scope_id,
                                                             int64_t revision) const;
  // The context of the canvas of the user's open turn in the session.
  Result<assistantturns::SkillContext> BoundSkillContext(const std::string& user_id,
                                                         const std::string& turn_id,
                                                         const std::string& session_id) const;

  // Binds the user's turn to a durable session once; the same session again
  // is accepted, another is "session_binding_conflict". Only an open turn
  // (or a settled one when `allow_settled`) that is not undone is bound.
  Status BindDurableSession(const std::string& user_id, const std::string& turn_id,
                            const std::string& session_id, bool allow_settled) const;
  // The scope of a source that the open reading turn reads under the
  // governing turn (itself, or a settled turn of the same session).
  Result<Scope> NativeHistoryScope(const std::string& user_id, const std::string& reading_turn_id,
                                   const std::string& governing_turn_id,
                                   const std::string& session_id) const;
  // Registers a source text on the user's turn of the session, once; at most
  // kNativeSourceLimit of them.
  Status RegisterNativeSource(const std::string& user_id, const std::string& turn_id,
                              const std::string& session_id, const std::string& source) const;
  bool HasNativeSource(const std::string& user_id, const std::string& turn_id,
                       const std::string& session_id, const std::string& source) const;

  // Completes a change that replaced documents from the canvases as they
  // are now, read for the turn's user on `tx`.
  Status DeclareDocumentChanges(const repository::Repository& tx, std::optional<Change>& change,
                                const Record& record) const;

  // The timeline renders the user's turn on the canvas started, by receipt
  // time then operation id; renders of other canvases only for a
  // "full-access" turn. Empty for a turn that is not there.
  Result<std::vector<RenderOutputRef>> RenderOutputRefs(const std::string& user_id,
                                                        const std::string& zadavu_id,
                                                        const std::string& turn_id) const;
  // The turn as it stands, with its canvas's revision now.
  Result<RuntimeState> TurnRuntimeState(const std::string& user_id,
                                        const std::string& turn_id) const;
  // Widens the running turn's references and adds pins; the permission
  // mode and the version of a pinned skill stay as they are.
  Status Extend(const std::string& user_id, const std::string& zadavu_id,
                const std::string& turn_id, const Input& input) const;
  // Whether the turn may still act: a turn that runs a continuation whose
  // scope changed, or that was cancelled or stopped, may not.
  Status ContinuationTurnAllowed(const repository::Repository& tx,
                                 const std::string& turn_id) const;

  // Continuations (continuations.h).
  Result<ContinuationView> ArmContinuation(const std::string& user_id,
                                           const ContinuationInput& input) const;
  Status RegisterContinuationManifest(const std::string& user_id, const std::string& id,
                                      const ContinuationManifest& manifest) const;
  // At most 16 of the session's waiting, claimed and running ones, oldest
  // first; the task ids of the waiting ones are refreshed.
  Result<std::vector<ContinuationView>> ListContinuations(const std::string& user_id,
                                                          const std::string& zadavu_id,
                                                          const std::string& session_id) const;
  // Every user's waiting, claimed and running ones after `after_id`, by id;
  // `limit` outside 1 to 64 reads 16.
  Result<std::vector<ContinuationView>> PendingContinuations(const std::string& after_id,
                                                             int limit) const;
  Result<ContinuationView> ClaimContinuation(const std::string& user_id, const std::string& id,
                                             const ContinuationGate& gate) const;
  Status VerifyContinuation(const std::string& user_id, const std::string& id,
                            const std::string& turn_id, const std::string& session_id) const;
  Status CancelContinuations(const std::string& user_id, const std::string& zadavu_id,
                             const std::string& session_id, bool keep_running) const;
  Result<std::vector<ContinuationView>> StopContinuationsForIntent(
      const std::string& user_id, const std::string& zadavu_id,
      const std::string& session_id) const;
  Status AcknowledgeContinuationStop(const std::string& user_id, const std::string& id) const;

  // The turn: its stored row, else its legacy file imported. A turn found
  // nowhere is an error for which IsMissing holds.
  Result<Record> LoadTurn(const repository::Repository* tx, const std::string& turn_id) const;
  // The same turn without its documents: `document`, `zadavu_snapshots`
  // and `change` are empty (a legacy file's turn is read whole). For the
  // reads that need none of them; such a record is never persisted.
  Result<Record> LoadTurnHead(const repository::Repository* tx, const std::string& turn_id) const;

  // The legacy file of the turn; empty without a folder or a valid id.
  std::filesystem::path LegacyPath(std::string_view turn_id) const;
  Result<Record> ReadLegacyFile(std::string_view turn_id) const;
  // Whether the turn exists (stored or as a legacy file) and its record;
  // nothing is written.
  Result<std::pair<bool, Record>> ResolveIdentity(const repository::Repository* tx,
                                                  std::string_view turn_id) const;
  // Imports the legacy file unless the row exists; a stored row of another
  // user or canvas is "turn_file_ownership".
  Result<Record> ImportLegacyIfMissing(const repository::Repository* tx,
                                       std::string_view turn_id) const;

 private:
  // Settles the open turn `id` inside `tx`; with `idle_before`, only while
  // it is still unused since then and runs no claimed or running
  // continuation. `settled` tells whether it was.
  Status FinalizeInTx(const repository::Repository& tx, const std::string& id,
                      std::optional<TimePoint> idle_before, bool* settled) const;
  Status Persist(const repository::Repository* tx, const Record& record) const;
  // LoadTurn and LoadTurnHead, by the store's read of the row.
  using StoreRead = Result<model::AssistantTurn> (Store::*)(const repository::Repository*,
                                                            const std::string&) const;
  Result<Record> LoadTurnWith(const repository::Repository* tx, const std::string& turn_id,
                              StoreRead read) const;
  void Prune() const;
  // Begin's checks of what it is handed, and its opening inside `tx`.
  Status CheckBegin(const std::string& user_id, const std::string& zadavu_id,
                    const std::string& turn_id, const Input& input) const;
  Result<int64_t> BeginInTx(const repository::Repository& tx, const std::string& user_id,
                            const std::string& zadavu_id, const std::string& turn_id,
                            const Input& input) const;
  Result<std::vector<ContinuationView>> StopContinuationsForIntentInTx(
      const repository::Repository& tx, const std::string& user_id, const std::string& zadavu_id,
      const std::string& session_id) const;
  Result<std::vector<skills::Pin>> SessionSkillPins(const Record& record) const;
  // The session's context row inside `tx`, created when missing.
  Result<model::AssistantSkillContext> GetContext(const repository::Repository& tx,
                                                  const std::string& user_id,
                                                  const std::string& zadavu_id,
                                                  const std::string& session_id) const;
  Status ContextActor(const std::string& user_id, const std::string& zadavu_id,
                      const std::string& session_id) const;
  Result<assistantturns::SkillContext> ChangeSkillContextImpl(
      const std::string& user_id, const std::string& zadavu_id, const SkillContextChange& change,
      const SkillPinValidator* validator, const std::string& skill_load_turn_id) const;
  // The user's open turn, refreshed, inside `tx`.
  Result<Record> LockOpenTurn(const repository::Repository& tx, const std::string& user_id,
                              const std::string& zadavu_id, const std::string& turn_id) const;
  Status ContinuationScope(const repository::Repository& tx,
                           const model::AssistantContinuation& row) const;
  struct Results {
    std::vector<std::string> task_ids;
    std::vector<std::string> finished_node_ids;
  };
  // The found task ids travel with a refusal too (in `found`).
  Result<Results> ContinuationResults(const repository::Repository& tx,
                                      const model::AssistantContinuation& row,
                                      std::vector<std::string>* found) const;
  Status CancelContinuationsInTx(const repository::Repository& tx, const std::string& user_id,
                                 const std::string& zadavu_id, const std::string& session_id,
                                 bool keep_running, const std::string& source_turn_id,
                                 const std::string& except_turn_id) const;
  // Runs fn in one immediate transaction of the store's database.
  Status Locked(const std::function<Status(const repository::Repository& tx)>& fn) const;
  ServiceOptions o_;
};

}  // namespace zolvex::assistantturns
