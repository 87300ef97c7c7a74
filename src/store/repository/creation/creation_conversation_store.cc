/*
 * Reads and writes the creation_conversations table, checking for a handle before anything else. A
 * caller loads a conversation, keeps its revision and hands that back with the new content to the
 * compare and swap, the only way here to change a stored row. Deletion goes the same way, as a
 * swap that sets the deleted flag, which moves the row from the live list to the list of deleted
 * ids.
 */
#include "store/repository/creation/creation_conversation_store.h"

#include "base/kernel/text.h"
#include "store/sqldb/query.h"

namespace zolvex::repository {

Result<model::CreationConversation> CreationConversation(const Repository& repo,
                                                         const std::string& user_id,
                                                         const std::string& conversation_id) {
  if (!repo.valid()) return Fail(kErrCreationConversationStoreUnavailable);
  return sqldb::Query<model::CreationConversation>()
      .Where("user_id", Trim(user_id))
      .Where("conversation_id", Trim(conversation_id))
      .First(repo.conn());
}

Result<std::vector<model::CreationConversation>> ListCreationConversations(
    const Repository& repo, const std::string& user_id) {
  if (!repo.valid()) return Fail(kErrCreationConversationStoreUnavailable);
  return sqldb::Query<model::CreationConversation>()
      .Where("user_id", Trim(user_id))
      .Where("deleted", false)
      .OrderByDesc("updated_at")
      .All(repo.conn());
}

// Selects the id alone, so no document is loaded. The order is unspecified.
Result<std::vector<std::string>> ListDeletedCreationConversationIDs(const Repository& repo,
                                                                    const std::string& user_id) {
  if (!repo.valid()) return Fail(kErrCreationConversationStoreUnavailable);
  std::vector<std::string> ids;
  ZX_RETURN_IF_ERROR(repo.conn().Query(
      "SELECT conversation_id FROM creation_conversations WHERE user_id = ? AND deleted = 1",
      {Trim(user_id)}, [&](const sqldb::Stmt& st) -> Status {
        ids.emplace_back(st.Text(0));
        return Ok();
      }));
  return ids;
}

Result<bool> InsertCreationConversation(const Repository& repo,
                                        model::CreationConversation& conversation) {
  if (!repo.valid()) return Fail(kErrCreationConversationStoreUnavailable);
  // Trims the caller's record itself, since the record is what gets stored. The lookups trim their
  // arguments, so a key stored with outer spaces would never be found.
  conversation.user_id = Trim(conversation.user_id);
  conversation.conversation_id = Trim(conversation.conversation_id);
  TimePoint now = repo.Now();
  // Times already set are kept; only unset ones take the current time.
  if (conversation.created_at == TimePoint{}) conversation.created_at = now;
  if (conversation.updated_at == TimePoint{}) conversation.updated_at = now;
  // OR IGNORE covers the key and the per-user import index alike.
  return sqldb::InsertOrIgnore(repo.conn(), conversation);
}

// The revision is compared inside the UPDATE, so no other write can slip in between check and
// change. With revision 4 stored and two callers expecting 4, the first writes 5 and gets true;
// the second matches no row and gets false. The new revision is taken from the record and not
// incremented here, so the caller must raise it for this guard to work.
Result<bool> CompareAndSwapCreationConversation(const Repository& repo, const std::string& user_id,
                                                const std::string& conversation_id,
                                                int64_t expected_revision,
                                                const model::CreationConversation* conversation) {
  if (!repo.valid()) return Fail(kErrCreationConversationStoreUnavailable);
  if (!conversation) return Fail(kErrCreationConversationInvalid);
  ZX_ASSIGN_OR_RETURN(int64_t changed,
                      sqldb::Query<model::CreationConversation>()
                          .Where("user_id", Trim(user_id))
                          .Where("conversation_id", Trim(conversation_id))
                          .Where("revision", expected_revision)
                          .Set("revision", conversation->revision)
                          .Set("document", conversation->document)
                          .Set("deleted", conversation->deleted)
                          .Set("import_operation_id", conversation->import_operation_id)
                          .Set("import_hash", conversation->import_hash)
                          .Set("updated_at", conversation->updated_at)
                          .Update(repo.conn()));
  return changed == 1;
}

}  // namespace zolvex::repository
