#include "providers/generation/text/text_runners.h"

#include "providers/generation/protocols/protocol_transport_binding.h"
#include "providers/generation/text/agent_tool_task.h"
#include "providers/generation/text/text_task.h"

namespace zolvex::generation {

TextRunnerPorts ProviderTextRunnerPorts() {
  return {ProviderStreamingPoster(), ProviderProtocolTransport(), {}};
}

void FillTextRunners(Runners& runners, const TextRunnerPorts& ports) {
  TextTaskPorts text{ports.post, ports.declarative};
  AgentTaskPorts agent{ports.post, ports.transport};
  runners.text = [text](const Context& ctx, Input& input) { return RunTextTask(ctx, input, text); };
  runners.agent_tool = [agent](const Context& ctx, Input& input) {
    return RunAgentToolTask(ctx, input, agent);
  };
}

}  // namespace zolvex::generation
