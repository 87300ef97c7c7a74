// The text and agent entries of the executor's runner table: plain text
// tasks and agent turns.
//
// The filled runners hold their ports by value and keep no other state;
// they may run on any number of task workers at once.
#pragma once

#include "providers/generation/executor.h"
#include "providers/generation/protocols/protocol_http.h"
#include "providers/generation/replies/text_stream.h"

namespace zolvex::generation {

struct TextRunnerPorts {
  StreamingBinaryPoster post;
  ProtocolTransport transport;
  // The declared protocol run of text tasks; absent: such tasks fail
  // before sending.
  RunnerFn declarative;
};

// The provider transport's streamed post and protocol send; no declared
// protocol run.
TextRunnerPorts ProviderTextRunnerPorts();

// Sets `text` and `agent_tool`; the other entries stay as they are.
void FillTextRunners(Runners& runners, const TextRunnerPorts& ports);

}  // namespace zolvex::generation
