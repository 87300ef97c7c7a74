// Generation orders: a frozen, priced proposal to generate media for a
// batch of canvas nodes, kept in the operation journal (agent_op_records)
// beside the operations' own rows, one row per order under the operation id
// "generation-order:" and its key, op "zadavu.generation.order", the canvas
// id in payload_hash and "order:" and its state in status. Every read, page
// and update also matches the op, so an operation's own journal row is
// never read or overwritten as an order.
//
// Writes run inside the caller's transaction; listings read the plain
// handle. Plain functions over a repository handle; safe from any thread.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/ops/generation_targets.h"
#include "agents/ops/ports.h"
#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/repository/core/repository.h"

namespace zolvex::ops {

inline constexpr std::string_view kOrderPending = "pending";
inline constexpr std::string_view kOrderApproved = "approved";
inline constexpr std::string_view kOrderSubmitted = "submitted";

struct GenerationOrder {
  std::string order_id;
  std::string proposal_id;
  std::string zadavu_id;
  int64_t zadavu_revision = 0;
  int64_t model_config_revision = 0;
  std::string caller_kind;
  std::string caller_client;  // left out when empty
  std::string approval_mode;
  std::string status;
  std::string approved_by;  // left out when empty
  std::string approved_at;  // left out when empty
  std::string kind;
  std::string model;
  std::string model_key;
  boost::json::value pricing;  // a video price object or "unknown"
  std::string note;            // left out when empty
  std::vector<std::string> node_ids;
  std::vector<std::string> production_node_ids;  // left out when empty
  std::vector<GenerationTarget> targets;
  boost::json::array target_views;    // left out when empty
  std::string source_turn_id;         // left out when empty
  std::vector<std::string> task_ids;  // left out when empty
  bool regenerate = false;            // left out when false
  std::string continuation_id;        // left out when empty
  std::string created_at;
  std::string updated_at;

  // Submitted, and approved by one of the owner's labels.
  bool IsOwnerConfirmed() const;
};

boost::json::object GenerationOrderToJson(const GenerationOrder& order);
Result<GenerationOrder> GenerationOrderFromJson(const boost::json::value& v);

// A time as orders write it: UTC, whole seconds, "Z".
std::string OrderTime(TimePoint t);

// Optional domain capability: the workspace's order store, bound to the
// operation's handle.
class GenerationOrderRecorder {
 public:
  virtual ~GenerationOrderRecorder() = default;
  // The order by its proposal (or order) id; nullopt when there is none.
  virtual Result<std::optional<GenerationOrder>> LookupGenerationOrder(
      std::string_view user_id, std::string_view order_ref) = 0;
  virtual Status RecordGenerationOrder(std::string_view user_id, const GenerationOrder& order) = 0;
};

// Writes the order under its key (the trimmed proposal id, else the trimmed
// order id): inserts it, or updates its canvas, status, JSON and turn. An
// order with neither id, or a key another row holds, is an internal error.
Status UpsertGenerationOrderInTx(const repository::Repository& tx, std::string_view user_id,
                                 GenerationOrder order);
// nullopt for a blank id or no order; a damaged row is a decoding error.
Result<std::optional<GenerationOrder>> LookupGenerationOrderInTx(const repository::Repository& tx,
                                                                 std::string_view user_id,
                                                                 std::string_view proposal_id);

struct GenerationOrderQuery {
  std::string zadavu_id;
  std::string status;
  int64_t page = 0;       // 1 when 0 or less
  int64_t page_size = 0;  // 20 when 0 or less, at most 100
};
struct GenerationOrderPage {
  std::vector<GenerationOrder> orders;
  int64_t page = 1;
  int64_t page_size = 20;
  int64_t total = 0;  // matching rows, damaged ones too
  boost::json::object ToJson() const;
};
// Newest first; rows whose JSON does not decode are left out.
Result<GenerationOrderPage> ListGenerationOrdersPage(const repository::Repository& db,
                                                     std::string_view user_id,
                                                     const GenerationOrderQuery& query);
// The first page of at most 100 orders of a canvas (of all canvases for a
// blank id), in any state.
Result<std::vector<GenerationOrder>> ListGenerationOrdersInDB(const repository::Repository& db,
                                                              std::string_view user_id,
                                                              std::string_view zadavu_id);

// What a confirmed assistant production submitted.
struct GenerationSubmission {
  std::string proposal_id;
  std::string kind;
  std::vector<std::string> node_ids;
  std::vector<GenerationTarget> targets;
  boost::json::value admission;  // the admission result
  std::string continuation_id;
  std::string approver;
};
// Records a confirmed assistant production as a submitted order (a new one
// when none was proposed); names the order in an object admission result.
Status MarkGenerationOrderSubmittedInTx(const repository::Repository& tx, Domain* domain,
                                        std::string_view user_id, std::string_view zadavu_id,
                                        std::string_view turn_id, GenerationSubmission& submission);

// The order for approval: missing_proposal_id for a blank id,
// generation_order_not_found naming it for none.
Result<GenerationOrder> LookupOrderForApprovalInDB(const repository::Repository& db,
                                                   std::string_view user_id,
                                                   std::string_view proposal_id);

// The texts of an admission result's "taskIds" list, when it is one of
// texts only; else none.
std::vector<std::string> AdmissionTaskIds(const boost::json::value& admission, bool lenient);

}  // namespace zolvex::ops
