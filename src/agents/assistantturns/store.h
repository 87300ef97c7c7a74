// The persistence port of the turn ledger and its implementation over the
// repository facade. Every method runs on the handle it is given: a
// repository bound to the caller's transaction, or, when none is given
// (nullptr), the store's own repository, so reads inside a ledger
// transaction see and lock what that transaction sees.
//
// Receipts are rows of the operations journal (`agent_op_records`) that
// name the turn. A turn that is not there is the data layer's
// repository::kErrNotFound; a stored turn whose id lists cannot be read is
// "turn_file_corrupt".
//
// Threading contract: a RepositoryStore holds only a repository value and
// may be used from any thread the repository allows.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/assistant_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::assistantturns {

class Store {
 public:
  virtual ~Store() = default;
  virtual bool Available() const = 0;
  virtual Status CompactDocuments(const repository::Repository* tx,
                                  const std::vector<std::string>& turn_ids) const = 0;
  // The store's repository; an absent one without a repository.
  virtual repository::Repository DB() const = 0;
  virtual Result<model::AssistantTurn> Get(const repository::Repository* tx,
                                           const std::string& turn_id) const = 0;
  // The turn's row without its documents (the opening canvas, the other
  // canvases' snapshots, the change), those fields left empty: never to be
  // saved back.
  virtual Result<model::AssistantTurn> Head(const repository::Repository* tx,
                                            const std::string& turn_id) const = 0;
  // False, leaving the stored row alone, when the id exists.
  virtual Result<bool> Insert(const repository::Repository* tx,
                              model::AssistantTurn& row) const = 0;
  virtual Result<std::vector<std::string>> ListPrunable(const repository::Repository* tx,
                                                        int keep) const = 0;
  virtual Result<std::vector<model::AgentOpRecord>> OpsByIDs(
      const repository::Repository* tx, const std::string& user_id,
      const std::vector<std::string>& op_ids) const = 0;
  virtual Status Save(const repository::Repository* tx, model::AssistantTurn& row) const = 0;
  virtual Result<std::vector<model::AgentOpRecord>> SucceededByTurn(
      const repository::Repository* tx, const std::string& user_id,
      const std::string& turn_id) const = 0;
};

// The store over the repository facade; an absent repository is a store
// that is not available.
std::unique_ptr<Store> NewRepositoryStore(repository::Repository repo);

}  // namespace zolvex::assistantturns
