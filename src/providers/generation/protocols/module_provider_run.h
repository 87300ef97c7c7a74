// A generation task run through a plug-in module provider: "submit" once
// (or, when the task resumes, not at all), then "query" in the poll loop
// until the module reports an end, then the declared result finishing.
// Every module call is reported to the receipt port as a transport
// observation with a "plugin://<plugin>/tasks[/<id>]" address, so module
// calls show in the provider call log like HTTP calls.
//
// Sequential on the calling thread; the host decides how calls share its
// processes.
#pragma once

#include <boost/json/fwd.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "providers/generation/delivery/video_poll.h"
#include "providers/generation/protocols/plugin_host.h"
#include "providers/generation/protocols/protocol_result.h"
#include "providers/generation/types.h"
#include "providers/protocol/module_provider.h"
#include "providers/protocol/types.h"

namespace zolvex::generation {

// "failed" or "cancelled": the provider ended the task without a result.
bool ProviderTaskEndedInFailure(std::string_view status);

// Consecutive failed "query" calls after which polling gives up.
inline constexpr int kModuleQueryMisses = 3;

struct ModuleTaskDeps {
  std::shared_ptr<const Host> host;
  ProtocolResultDeps result;
};

// The idempotency key of a create: the context's submission key, or a
// fresh random UUID. A fresh key is logged at warn level through `warn`:
// a retry of the same task after a crash would then
// carry another key, and the provider could not recognise it as a repeat.
zolvex::Result<std::string> ProviderCreateIdempotencyKey(const Context& ctx, const Logger& warn);

zolvex::Result<boost::json::object> RunModuleProviderTask(const Context& ctx,
                                                          const ModuleTaskDeps& deps,
                                                          const Input& input,
                                                          const protocol::ModuleProvider& provider,
                                                          VideoPollPolicy policy);

struct ModuleQueryOutcome {
  std::optional<boost::json::object> result;  // only when finished
  std::string status;
};
// One "query" of a known task, for recovery; a call error comes back
// unchanged, an unknown status is an error with the status kept.
zolvex::Result<ModuleQueryOutcome> QueryModuleProviderOnce(
    const Context& ctx, const ModuleTaskDeps& deps, std::string_view task_id, const Input& input,
    const protocol::ModuleProvider& provider, std::string* status_out = nullptr);

// The module's reply as a create or poll result; "插件 <id> 返回的结果格式不对：…"
// when it does not have that form.
zolvex::Result<protocol::PollResult> DecodeModuleTaskReply(const boost::json::value& raw,
                                                           std::string_view plugin_id);

}  // namespace zolvex::generation
