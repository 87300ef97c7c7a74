// Canvas agent turns: text tasks that carry agent requests. RunAgentToolTask
// expands a canonical request into the bodies the channel needs, picks the
// body of the channel's wire form, adds model, thinking and tool-choice
// settings and posts it; a Chat Completions provider that refuses the tool
// choice gets the turn again with "auto", then without a tool choice (at
// most three requests, each with a fresh copy of the body). Channels served
// by a declared adapter with agent support build and read their requests
// through that adapter (RunDeclarativeAgentTask).
//
// The reply is the tool payload {"mode": "text", "text", "toolCalls",
// "reasoning"} (tool_payload.h).
//
// Runs on the calling thread; the requests of a turn go one after another
// and the delta callbacks of a streamed reply are called on that thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/protocols/protocol_http.h"
#include "providers/generation/replies/text_stream.h"
#include "providers/generation/types.h"
#include "providers/protocol/adapter.h"

namespace zolvex::generation {

struct AgentTaskPorts {
  // The streamed post of the built-in wire forms.
  const StreamingBinaryPoster* post = nullptr;
  // The send of declared adapters' requests.
  ProtocolTransport transport;
};

zolvex::Result<JsonMap> RunAgentToolTask(const Context& ctx, Input& input,
                                         const AgentTaskPorts& ports);
zolvex::Result<boost::json::object> PostAgentRequest(const Context& ctx, std::string_view path,
                                                     boost::json::object body,
                                                     std::string_view protocol, const Input& input,
                                                     const AgentTaskPorts& ports);
zolvex::Result<JsonMap> RunDeclarativeAgentTask(const Context& ctx,
                                                const protocol::AgentAdapter& adapter, Input& input,
                                                const AgentTaskPorts& ports);

// A shallow copy; an absent map gives an empty one.
boost::json::object CloneStringAnyMap(const JsonMap& map);
// Chat Completions only: drops "tool_choice" when thinking is on or when it
// is the word auto.
void NormalizeAgentToolChoice(boost::json::object& body, std::string_view protocol, bool thinking);
// A string equal to "auto" after trimming, in any letter case.
bool IsAutoAgentToolChoice(const boost::json::value* choice);
// Whether a refusal names the tool choice (or thinking mode) in its text,
// its business payload or its HTTP body.
bool IsAgentToolChoiceCompatibilityError(const Error* err);

}  // namespace zolvex::generation
