// The effect keys under which task-output binds are journalled: the
// operation id of a bind must be its key, so a repeated delivery of the same
// output to the same node or message is answered from the journal instead of
// binding twice.
//
// Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zolvex::ops {

// "attach-node:<task>:<node>:<index>" from the members taskId, nodeId and
// outputIndex (0 when missing) of a bind's parameters; other members are
// ignored. Empty when either id is blank or the parameters do not decode.
std::string BindEffectKey(std::string_view params);
// "attach-message:<task>:<message>:<index>" from taskId, messageId and
// outputIndex, likewise.
std::string MessageEffectKey(std::string_view params);

}  // namespace zolvex::ops
