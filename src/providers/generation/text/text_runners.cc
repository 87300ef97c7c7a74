/*
 * Supplies the provider's default ports and forwards each runner call to the matching task
 * function with the ports stored at construction, so the runners add no logic themselves.
 */
#include "providers/generation/text/text_runners.h"

#include "providers/generation/protocols/protocol_transport_binding.h"

namespace zolvex::generation {

TextRunnerPorts ProviderTextRunnerPorts() {
  return {&ProviderStreamingPoster(), ProviderProtocolTransport(), nullptr};
}

Result<JsonMap> ProviderTextRunner::RunText(const Context& ctx, Input& input) const {
  return RunTextTask(ctx, input, ports_);
}

Result<JsonMap> ProviderAgentToolRunner::RunAgentTool(const Context& ctx, Input& input) const {
  return RunAgentToolTask(ctx, input, ports_);
}

}  // namespace zolvex::generation
