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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistantturns/change.h"
#include "assistantturns/continuations.h"
#include "assistantturns/record.h"
#include "assistantturns/store.h"
#include "kernel/clock.h"
#include "kernel/error.h"

namespace zolvex::assistantturns {

// "durable:" and a lower-case UUID in the 8-4-4-4-12 form.
bool IsDurableSessionID(std::string_view session_id);

// "turn_identity_required" unless both are non-blank.
Status RequireActor(std::string_view user_id, std::string_view zadavu_id);

// The file system's not-exist error or the store's not-found error.
bool IsMissing(const zolvex::Error& e);

// What a native history source may be read under: the governing turn's
// mode (empty as "zadavu"), canvas, assets (referenced and associated) and
// referenced canvases.
struct Scope {
  std::string permission_mode;
  std::string zadavu_id;
  std::vector<std::string> asset_ids;
  std::vector<std::string> zadavu_ids;

  bool operator==(const Scope&) const = default;
};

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
};

class Service {
 public:
  explicit Service(ServiceOptions options);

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
