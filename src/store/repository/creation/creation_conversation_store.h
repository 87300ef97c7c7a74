// Conversation documents of the creation assistant: one JSON document per
// user and conversation id, replaced whole under a revision guard, with
// deletion kept as a tombstone flag. User and conversation ids are trimmed.
// Pass a repository bound to a transaction to take part in it.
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

// The repository has no handle.
inline const Error kErrCreationConversationStoreUnavailable = Error::New("创作对话存储不可用");
// A swap without a record.
inline const Error kErrCreationConversationInvalid = Error::New("创作对话内容无效");

// The conversation, deleted ones too; kErrNotFound when none.
Result<model::CreationConversation> CreationConversation(const Repository& repo,
                                                         const std::string& user_id,
                                                         const std::string& conversation_id);
// The user's live conversations, most recently updated first.
Result<std::vector<model::CreationConversation>> ListCreationConversations(
    const Repository& repo, const std::string& user_id);
Result<std::vector<std::string>> ListDeletedCreationConversationIDs(const Repository& repo,
                                                                    const std::string& user_id);
// False, without error, when the conversation or its import operation id
// already exists for the user.
Result<bool> InsertCreationConversation(const Repository& repo,
                                        model::CreationConversation& conversation);
// Replaces revision, document, deleted, import fields and updated_at (the
// record's own time) when the stored revision is expected_revision. False,
// without error, when the revision differs or there is no such conversation.
Result<bool> CompareAndSwapCreationConversation(const Repository& repo, const std::string& user_id,
                                                const std::string& conversation_id,
                                                int64_t expected_revision,
                                                const model::CreationConversation* conversation);

}  // namespace zolvex::repository
