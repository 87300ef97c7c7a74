// The text and agent runners of the executor: plain text tasks and agent
// turns, over the provider transport's streamed post and protocol send.
//
// The runners hold their ports by value (the declared run by reference) and
// keep no other state; they may run on any number of task workers at once.
#pragma once

#include "providers/generation/protocols/protocol_http.h"
#include "providers/generation/replies/text_stream.h"
#include "providers/generation/runner.h"
#include "providers/generation/text/agent_tool_task.h"
#include "providers/generation/text/text_task.h"

namespace zolvex::generation {

struct TextRunnerPorts {
  const StreamingBinaryPoster* post = nullptr;
  ProtocolTransport transport;
  // The declared protocol run of text tasks; null: such tasks fail
  // before sending.
  const DeclaredProtocolRunner* declarative = nullptr;
};

// The provider transport's streamed post and protocol send; no declared
// protocol run.
TextRunnerPorts ProviderTextRunnerPorts();

class ProviderTextRunner final : public TextRunner {
 public:
  explicit ProviderTextRunner(const TextRunnerPorts& ports)
      : ports_{.post = ports.post, .declarative = ports.declarative} {}
  Result<JsonMap> RunText(const Context& ctx, Input& input) const override;

 private:
  TextTaskPorts ports_;
};

class ProviderAgentToolRunner final : public AgentToolRunner {
 public:
  explicit ProviderAgentToolRunner(const TextRunnerPorts& ports)
      : ports_{.post = ports.post, .transport = ports.transport} {}
  Result<JsonMap> RunAgentTool(const Context& ctx, Input& input) const override;

 private:
  AgentTaskPorts ports_;
};

}  // namespace zolvex::generation
