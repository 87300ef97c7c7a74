// The provider-neutral request of one canvas agent turn. The canvas agent
// sends either ready bodies per wire form or one canonical request
// ("canonical" in the agent requests of the task input); the canonical one
// is checked here, its system prompt merged into the conversation, and the
// bodies the channel needs are derived from it (agent_bodies.h).
//
// Resource placeholders ("resource:<id>" texts) in the agent requests name
// the task's reference images; before a turn is dispatched they are
// replaced by those images' data, and a placeholder naming anything else is
// refused.
//
// Pure transformations on the caller's thread; the canonical request is
// never changed and a refusal leaves the input as it was.
#pragma once

#include <boost/json/fwd.hpp>

#include "base/kernel/error.h"
#include "providers/generation/text/agent_bodies.h"
#include "providers/generation/types.h"

namespace zolvex::generation {

// Checks the canonical request, merges its system prompt and fills the
// bodies: all four when `all_bodies` (the Messages body then names the
// config's model), else the one of the config's interface type. The
// result's canonical member stays empty.
zolvex::Result<AgentToolRequests> ExpandCanonicalAgentRequest(const CanonicalAgentRequest& request,
                                                              bool all_bodies,
                                                              const Config& config);

// A string, or a list of "text", "image_url" and "file_url" parts.
Status ValidateCanonicalAgentContent(const boost::json::value* content);

// Checks the placeholders of the input's agent requests against its
// reference images and, when `substitute`, replaces the agent requests with
// the resolved ones. Refusals are the placeholder resolver's 400 errors.
Status ResolveAgentResourcePlaceholders(Input& input, bool substitute);

}  // namespace zolvex::generation
