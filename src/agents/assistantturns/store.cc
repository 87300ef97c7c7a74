/*
 * Implements the ledger's store port by forwarding each call to the repository functions, on the
 * caller's transaction when one is passed and on the store's own repository otherwise. The one
 * thing it adds to the results is that unreadable id lists in a turn become the ledger's
 * corrupt-turn error.
 */
#include "agents/assistantturns/store.h"

#include "agents/assistantturns/error.h"
#include "store/repository/creation/assistant_turn_store.h"

namespace zolvex::assistantturns {
namespace {

class RepositoryStore final : public Store {
 public:
  explicit RepositoryStore(repository::Repository repo) : repo_(std::move(repo)) {}

  bool Available() const override { return repo_.valid(); }

  Status CompactDocuments(const repository::Repository* tx,
                          const std::vector<std::string>& turn_ids) const override {
    return repository::CompactAssistantTurnDocuments(On(tx), turn_ids);
  }

  repository::Repository DB() const override { return repo_; }

  Result<model::AssistantTurn> Get(const repository::Repository* tx,
                                   const std::string& turn_id) const override {
    // Just the corrupt-list error is translated. Everything else, not found included, passes
    // unchanged, so callers can still tell a missing turn from a damaged one.
    auto row = repository::AssistantTurnByID(On(tx), turn_id);
    if (!row && row.error().Is(model::kErrTurnListCorrupt)) {
      return Fail(CorruptTurn(&row.error()));
    }
    return row;
  }

  Result<model::AssistantTurn> Head(const repository::Repository* tx,
                                    const std::string& turn_id) const override {
    // Same translation as in Get, so both reads report a damaged turn alike.
    auto row = repository::AssistantTurnHeadByID(On(tx), turn_id);
    if (!row && row.error().Is(model::kErrTurnListCorrupt)) {
      return Fail(CorruptTurn(&row.error()));
    }
    return row;
  }

  Result<bool> Insert(const repository::Repository* tx, model::AssistantTurn& row) const override {
    return repository::InsertAssistantTurn(On(tx), row);
  }

  Result<std::vector<std::string>> ListPrunable(const repository::Repository* tx,
                                                int keep) const override {
    return repository::ListPrunableAssistantTurns(On(tx), keep);
  }

  Result<std::vector<model::AgentOpRecord>> OpsByIDs(
      const repository::Repository* tx, const std::string& user_id,
      const std::vector<std::string>& op_ids) const override {
    return repository::AgentOpsByIDs(On(tx), user_id, op_ids);
  }

  Status Save(const repository::Repository* tx, model::AssistantTurn& row) const override {
    return repository::SaveAssistantTurn(On(tx), row);
  }

  Result<std::vector<model::AgentOpRecord>> SucceededByTurn(
      const repository::Repository* tx, const std::string& user_id,
      const std::string& turn_id) const override {
    return repository::SucceededAgentOpsByTurn(On(tx), user_id, turn_id);
  }

 private:
  // Returns a reference, so nothing is copied per call; a passed handle has to outlive the call
  // that uses it.
  const repository::Repository& On(const repository::Repository* tx) const {
    return tx != nullptr ? *tx : repo_;
  }

  repository::Repository repo_;
};

}  // namespace

// An invalid repository is accepted too; the store then reports itself as unavailable through
// Available().
std::unique_ptr<Store> NewRepositoryStore(repository::Repository repo) {
  return std::make_unique<RepositoryStore>(std::move(repo));
}

}  // namespace zolvex::assistantturns
