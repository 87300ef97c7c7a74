// The effects outbox of finished tasks: one row of `task_effects` per effect
// a succeeded task still owes (delivery into the library, a canvas node
// binding, a conversation attachment, the acknowledgement of the whole
// binding), its status, its failed attempts and backoff, and the two paging
// queries the recovery loops use to find tasks whose effects are owed.
//
// Older workspace files may lack `task_effects`: writes then do nothing,
// tests answer false and the paging queries list the succeeded tasks with a
// result. Only that table counts as missing; any other missing table is an
// error.
//
// Threading contract. Free functions over a Repository; each runs on the
// repository's handle (inside the caller's transaction when bound to one) and
// opens no transaction of its own. Safe from any thread as the Repository is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

// An upsert that meets an effect row of the same identity owned by another
// user; the row is left as it was.
inline const Error kErrTaskEffectOwnerMismatch = Error::New("task effect belongs to another user");

// The identity of one effect row. Texts are trimmed before use; the parts
// an effect kind does not use stay empty.
struct TaskEffectKey {
  std::string_view task_id = {};
  std::string_view kind = {};
  std::string_view node_id = {};
  int output_index = 0;
  std::string_view conversation_id = {};
  std::string_view message_id = {};
};

// Writes the effect by its identity (task, kind, node, output, conversation,
// message). The first write fixes id, owner and creation time; later writes
// replace the other columns. Blank task id or kind writes nothing.
Status UpsertTaskEffect(const Repository& repo, model::TaskEffect effect);

Status MarkTaskEffectSettled(const Repository& repo, std::string_view user_id,
                             const TaskEffectKey& key, std::string_view zadavu_id);
Status MarkTaskEffectRefused(const Repository& repo, std::string_view user_id,
                             const TaskEffectKey& key, std::string_view zadavu_id,
                             std::string_view reason, int64_t refused_revision);
Status MarkMessageEffectRefused(const Repository& repo, std::string_view user_id,
                                std::string_view task_id, std::string_view conversation_id,
                                std::string_view message_id, int output_index,
                                std::string_view reason);
// Counts one more failed attempt of a task-level effect and sets its next
// attempt 15 s later, doubling per earlier failure up to 900 s. The count
// rises in one statement, so concurrent failures each count. The error text
// is trimmed and cut to 512 bytes without splitting a character.
Status RecordTaskEffectAttemptFailure(const Repository& repo, std::string_view user_id,
                                      std::string_view task_id, std::string_view kind,
                                      std::string_view zadavu_id, std::string_view error_text);

Status ClearTaskEffectsByKind(const Repository& repo, std::string_view task_id,
                              std::string_view kind);
Status ClearPendingTaskEffectsByKind(const Repository& repo, std::string_view task_id,
                                     std::string_view kind);

Result<bool> IsTaskEffectSettled(const Repository& repo, const TaskEffectKey& key);
// Settled or refused.
Result<bool> IsTaskEffectTerminal(const Repository& repo, const TaskEffectKey& key);

// Succeeded tasks with a result whose delivery is owed, by id after
// `after_id`, at most `limit` (64 when <= 0).
Result<std::vector<model::Task>> PendingDeliveryTasks(const Repository& repo,
                                                      std::string_view after_id, int limit);
// Succeeded tasks with a result whose canvas binding is owed.
Result<std::vector<model::Task>> PendingZadavuBindTasks(const Repository& repo,
                                                        std::string_view after_id, int limit);

// Whether err says the `task_effects` table does not exist.
bool IsMissingTaskEffectsTable(const Error* err);

}  // namespace zolvex::repository
