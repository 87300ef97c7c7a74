// Assistant continuations: the durable promise that the assistant picks a
// confirmed generation up again by itself once its tasks have finished.
// A continuation is armed for a settled source turn and a generation
// proposal, collects the submissions of its source nodes, follows their
// tasks and, when every target is ready or has failed, is claimed: a new
// open turn (named by the continuation id) is created for the agent host to
// run. A change of the user's intent cancels or stops it.
//
// Every refusal is an assistantturns::Error whose reason begins with
// "continuation_" and whose message is kContinuationMessage.
//
// Threading contract: methods of the ledger's Service; each runs in one
// transaction of its own (immediate ones, but a claim's is plain so that
// its gate's task and canvas writes join it), so claims and refreshes
// never overwrite a concurrent change (their updates name the revision
// read).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/assistant_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::assistantturns {

inline constexpr std::string_view kContinuationMessage = "暂不能自动继续，请查看本次生成或手动继续";
// The instruction of every continuation turn.
extern const std::string_view kContinuationInstruction;

struct ContinuationInput {
  std::string zadavu_id;
  std::string session_id;
  std::string source_turn_id;
  std::string proposal_id;
  std::string kind;
  std::vector<std::string> node_ids;
};

struct ContinuationSubmission {
  std::string operation_id;
  std::vector<std::string> output_node_ids;
};

struct ContinuationManifest {
  std::string source_node_id;
  std::vector<ContinuationSubmission> submissions;
};

// The row as callers see it. JSON: "id", "zadavuId", "sessionId",
// "sourceTurnId", "proposalId", "permissionMode", "requestId", "turnId",
// "state", "revision", "taskIds", "nodeIds", "message".
struct ContinuationView {
  model::AssistantContinuation row;
  std::vector<std::string> task_ids;
  std::vector<std::string> node_ids;  // the output nodes of every submission
};
std::string EncodeContinuationView(const ContinuationView& view);

// The id of the user's continuation of a source turn's proposal: 48
// lower-case hex digits of SHA-256 over the three joined by zero bytes.
std::string ContinuationID(std::string_view user_id, std::string_view source_turn_id,
                           std::string_view proposal_id);

// The claim's readiness gate: given the claim's transaction and the row,
// whether the continuation may run now.
using ContinuationGate = std::function<Result<bool>(const repository::Repository& tx,
                                                    const model::AssistantContinuation& row)>;

}  // namespace zolvex::assistantturns
