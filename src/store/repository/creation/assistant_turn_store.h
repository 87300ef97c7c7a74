// Storage under the assistant turn ledger: loading, inserting and saving
// turns, finding and compacting old turns whose undo snapshot is no longer
// needed, and reading the operation receipts a turn left behind. Pass a
// repository bound to a transaction to take part in it.
//
// A turn is prunable when it is not open, its document is not blank and no
// operation receipt names it; compaction empties the document of prunable
// turns only, checked by the update itself.
//
// Threading contract: free functions over a Repository; safe from any thread
// the repository allows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/assistant_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

// The repository has no handle (turn operations).
inline const Error kErrAssistantTurnStoreUnavailable = Error::New("助手回合存储不可用");
// The repository has no handle (receipt operations).
inline const Error kErrAgentOpReceiptsUnavailable = Error::New("助手操作回执不可用");

// The turn with the trimmed id; kErrNotFound when none.
Result<model::AssistantTurn> AssistantTurnByID(const Repository& repo, const std::string& turn_id);
// The turn's row without its documents (model::AssistantTurnHead), those
// fields left empty.
Result<model::AssistantTurn> AssistantTurnHeadByID(const Repository& repo,
                                                   const std::string& turn_id);
// False, leaving the stored row alone, when the turn id exists.
Result<bool> InsertAssistantTurn(const Repository& repo, model::AssistantTurn& turn);
// Full save, except continuation_invalidated and generation_authorization_json,
// which only their own writers change; has_op_records is written as the
// turn's records say, whatever `turn` holds. A turn of that id owned by
// another user is kErrNotFound and stays as it was.
Status SaveAssistantTurn(const Repository& repo, model::AssistantTurn& turn);
// Empties the document of the listed turns that are still prunable.
Status CompactAssistantTurnDocuments(const Repository& repo,
                                     const std::vector<std::string>& turn_ids);
// Ids of the prunable turns of every user beyond the newest keep, newest
// first.
Result<std::vector<std::string>> ListPrunableAssistantTurns(const Repository& repo, int keep);

// The stored pins of the user's turns of a session, but `except_turn_id`'s,
// for each turn that pinned any: its skill_pins_json as stored.
Result<std::vector<std::string>> SessionSkillPinTexts(const Repository& repo,
                                                      const std::string& user_id,
                                                      const std::string& session_id,
                                                      const std::string& except_turn_id);

Result<int64_t> CountAgentOpReceiptsByTurn(const Repository& repo, const std::string& turn_id);
Result<std::vector<model::AgentOpRecord>> SucceededAgentOpsByTurn(const Repository& repo,
                                                                  const std::string& user_id,
                                                                  const std::string& turn_id);
Result<std::vector<model::AgentOpRecord>> AgentOpsByIDs(const Repository& repo,
                                                        const std::string& user_id,
                                                        const std::vector<std::string>& op_ids);

}  // namespace zolvex::repository
