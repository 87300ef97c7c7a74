// The handler of zadavu.task.bind: places one delivered output of a task
// into an existing canvas node through the bound domain, so the bind's
// reads and its canvas write join the operation's transaction and its
// journal row, and a repeated delivery under the same effect key is
// answered from the journal.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string_view>

#include "agents/ops/registry.h"

namespace zolvex::ops {

//
// The first answer carries the canvas as it stands under "zadavu"; the
// journal keeps the answer without it (a replay reads the canvas again),
// so a delivered output does not store one more canvas in the journal.
// A refusal because the node is gone or holds another task carries the
// node's state and the canvas revision the refusal saw under
// "zadavuBinding".
Result<boost::json::value> OpZadavuTaskBind(OpContext& ctx, std::string_view params);
// A repeated bind answered from the journal, projected again against the
// canvas as it stands: the stored answer under "historical", and
// "bindingStatus" "bound", "replaced" (the node now names another task) or
// "deleted" (the node or the canvas is gone).
Result<boost::json::value> ProjectZadavuTaskBindReplay(OpContext& ctx, std::string_view params,
                                                       const boost::json::value& stored);
Result<boost::json::object> ProjectZadavuTaskBindOutcome(OpContext& ctx, std::string_view zadavu_id,
                                                         std::string_view node_id,
                                                         const boost::json::object& receipt);
// A fresh object holding a copy of the value's members; empty for anything
// but an object.
boost::json::object CloneReceiptMap(const boost::json::value* v);
// The handler of conversation.message.attach: writes one delivered output
// of a task into the conversation message it was started for, in the
// operation's transaction, so a repeated delivery under the same effect key
// is answered from the journal.
Result<boost::json::value> OpConversationMessageAttach(OpContext& ctx, std::string_view params);
// A repeat answered from the journal, projected again against the
// conversation as it stands now.
Result<boost::json::value> ProjectConversationMessageAttachReplay(OpContext& ctx,
                                                                  std::string_view params,
                                                                  const boost::json::value& stored);
// The answer of an attach: the receipt's keys, the receipt itself as
// "historical", and "bindingStatus" "bound" while the message still lists
// the task, "replaced" once it names another, "deleted" once the
// conversation or the message is gone, with the message's current fields.
Result<boost::json::object> ProjectConversationMessageAttachOutcome(
    OpContext& ctx, std::string_view conversation_id, std::string_view message_id,
    const boost::json::object& receipt);

}  // namespace zolvex::ops
