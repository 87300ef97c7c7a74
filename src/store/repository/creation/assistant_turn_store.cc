#include "store/repository/creation/assistant_turn_store.h"

#include <algorithm>
#include <string_view>

#include "base/kernel/text.h"
#include "store/sqldb/query.h"

namespace zolvex::repository {
namespace {

// The prunability of a row of assistant_turns, as SQL over its columns.
// A settled turn without receipts whose document is not blank. The
// receipts are asked first (SQLite puts a subquery after the other terms,
// a CASE keeps the order): the turns that have any keep their documents,
// and in a long history those are most of them, each a canvas the blank
// check would read whole at every turn's opening.
constexpr std::string_view kPrunable =
    "state <> 'open'"
    " AND CASE WHEN EXISTS (SELECT 1 FROM agent_op_records r"
    " WHERE r.turn_id = assistant_turns.turn_id) THEN 0"
    " ELSE trim(COALESCE(document, ''), char(32, 9, 10, 11, 12, 13)) <> '' END";

}  // namespace

Result<model::AssistantTurn> AssistantTurnByID(const Repository& repo, const std::string& turn_id) {
  if (!repo.valid()) return Fail(kErrAssistantTurnStoreUnavailable);
  return sqldb::Query<model::AssistantTurn>().Where("turn_id", Trim(turn_id)).First(repo.conn());
}

Result<model::AssistantTurn> AssistantTurnHeadByID(const Repository& repo,
                                                   const std::string& turn_id) {
  if (!repo.valid()) return Fail(kErrAssistantTurnStoreUnavailable);
  ZX_ASSIGN_OR_RETURN(
      model::AssistantTurnHead head,
      sqldb::Query<model::AssistantTurnHead>().Where("turn_id", Trim(turn_id)).First(repo.conn()));
  return std::move(head).Row();
}

Result<bool> InsertAssistantTurn(const Repository& repo, model::AssistantTurn& turn) {
  if (!repo.valid()) return Fail(kErrAssistantTurnStoreUnavailable);
  TimePoint now = repo.Now();
  if (turn.created_at == TimePoint{}) turn.created_at = now;
  if (turn.updated_at == TimePoint{}) turn.updated_at = now;
  return sqldb::InsertOrIgnore(repo.conn(), turn);
}

Status SaveAssistantTurn(const Repository& repo, model::AssistantTurn& turn) {
  if (!repo.valid()) return Fail(kErrAssistantTurnStoreUnavailable);
  const sqldb::TableDef& table = model::AssistantTurn::Table();
  static const std::vector<std::string_view> columns = [&] {
    std::vector<std::string_view> out;
    for (int i = 0; i < static_cast<int>(table.columns().size()); ++i) {
      const sqldb::Column& c = table.columns()[i];
      if (c.primary_key || c.name == "continuation_invalidated" ||
          c.name == "generation_authorization_json") {
        continue;
      }
      out.push_back(c.name);
    }
    return out;
  }();
  turn.updated_at = repo.Now();
  // The mark rides on this write of the row, which copies its canvas
  // anyway; a turn's records are written while it is open, and marking it
  // at each of them would copy the canvas once more.
  ZX_ASSIGN_OR_RETURN(int64_t records, CountAgentOpReceiptsByTurn(repo, turn.turn_id));
  turn.has_op_records = records > 0;
  if (!turn.turn_id.empty()) {
    // Matched by id and owner, so a save never moves a turn to another user.
    ZX_ASSIGN_OR_RETURN(int64_t changed,
                        sqldb::UpdateRecord(repo.conn(), table, &turn, columns, "user_id"));
    if (changed > 0) return Ok();
    ZX_ASSIGN_OR_RETURN(bool held, RecordKeyExists(repo, table, &turn));
    if (held) return Fail(kErrNotFound);
  }
  // A new row starts those two columns at their defaults.
  model::AssistantTurn fresh = turn;
  fresh.continuation_invalidated = false;
  fresh.generation_authorization_json.clear();
  if (fresh.created_at == TimePoint{}) fresh.created_at = turn.updated_at;
  ZX_RETURN_IF_ERROR(sqldb::Insert(repo.conn(), fresh));
  turn.created_at = fresh.created_at;
  return Ok();
}

Status CompactAssistantTurnDocuments(const Repository& repo,
                                     const std::vector<std::string>& turn_ids) {
  if (turn_ids.empty()) return Ok();
  if (!repo.valid()) return Fail(kErrAssistantTurnStoreUnavailable);
  const sqldb::Value args[] = {repo.Now(), JsonTextArray(turn_ids)};
  static const std::string sql =
      "UPDATE assistant_turns SET document = '', updated_at = ?"
      " WHERE turn_id IN (SELECT value FROM json_each(?)) AND " +
      std::string(kPrunable);
  auto r = repo.conn().Exec(sql, args);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::vector<std::string>> ListPrunableAssistantTurns(const Repository& repo, int keep) {
  if (!repo.valid()) return Fail(kErrAssistantTurnStoreUnavailable);
  keep = std::max(keep, 0);
  // The first two terms say nothing the condition does not (an empty or
  // missing document is never prunable, and a marked turn has records);
  // written out, they let the list walk the index of the turns that may
  // yet be pruned instead of every turn that keeps its document.
  static const std::string sql =
      "SELECT turn_id FROM assistant_turns WHERE document <> '' AND has_op_records = 0 AND " +
      std::string(kPrunable) + " ORDER BY created_at DESC LIMIT -1 OFFSET ?";
  std::vector<std::string> ids;
  ZX_RETURN_IF_ERROR(repo.conn().Query(sql, {keep}, [&](const sqldb::Stmt& st) -> Status {
    ids.emplace_back(st.Text(0));
    return Ok();
  }));
  return ids;
}

Result<std::vector<std::string>> SessionSkillPinTexts(const Repository& repo,
                                                      const std::string& user_id,
                                                      const std::string& session_id,
                                                      const std::string& except_turn_id) {
  if (!repo.valid()) return Fail(kErrAssistantTurnStoreUnavailable);
  // The two empty forms are written as the session pins index names them,
  // so that the query is answered from that index alone.
  static constexpr std::string_view sql =
      "SELECT skill_pins_json FROM assistant_turns WHERE user_id = ? AND durable_session_id = ? "
      "AND turn_id <> ? AND skill_pins_json <> '' AND skill_pins_json <> '[]'";
  std::vector<std::string> out;
  ZX_RETURN_IF_ERROR(repo.conn().Query(std::string(sql), {user_id, session_id, except_turn_id},
                                       [&](const sqldb::Stmt& st) -> Status {
                                         out.emplace_back(st.Text(0));
                                         return Ok();
                                       }));
  return out;
}

Result<int64_t> CountAgentOpReceiptsByTurn(const Repository& repo, const std::string& turn_id) {
  if (!repo.valid()) return Fail(kErrAgentOpReceiptsUnavailable);
  return sqldb::Query<model::AgentOpRecord>().Where("turn_id", Trim(turn_id)).Count(repo.conn());
}

Result<std::vector<model::AgentOpRecord>> SucceededAgentOpsByTurn(const Repository& repo,
                                                                  const std::string& user_id,
                                                                  const std::string& turn_id) {
  if (!repo.valid()) return Fail(kErrAgentOpReceiptsUnavailable);
  return sqldb::Query<model::AgentOpRecord>()
      .Where("user_id", user_id)
      .Where("turn_id", turn_id)
      .Where("status", model::kAgentOpSucceeded)
      .All(repo.conn());
}

Result<std::vector<model::AgentOpRecord>> AgentOpsByIDs(const Repository& repo,
                                                        const std::string& user_id,
                                                        const std::vector<std::string>& op_ids) {
  if (!repo.valid()) return Fail(kErrAgentOpReceiptsUnavailable);
  if (op_ids.empty()) return std::vector<model::AgentOpRecord>{};
  return sqldb::Query<model::AgentOpRecord>()
      .Where("user_id", user_id)
      .Where(sqldb::In("op_id", TextValues(op_ids)))
      .All(repo.conn());
}

}  // namespace zolvex::repository
