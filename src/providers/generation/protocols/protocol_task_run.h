// One generation task run through a provider protocol adapter (a plug-in
// manifest, a built-in adapter, or a module provider): reference uploads,
// the create request with an idempotency key, the provider's answer
// (finished at once, failed, or a task to follow), the poll loop, and the
// declared result finishing.
//
// The idempotency key is the context's submission key; without one a fresh
// UUID is drawn and logged at warn level, since a retry of the task would
// then carry another key.
//
// Sequential on the calling thread, within the task's context.
#pragma once

#include <boost/json/fwd.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "providers/generation/delivery/video_poll.h"
#include "providers/generation/protocols/module_provider_run.h"
#include "providers/generation/protocols/protocol_result.h"
#include "providers/generation/types.h"
#include "providers/protocol/adapter.h"

namespace zolvex::generation {

struct ProtocolTaskDeps {
  // The provider transport and the address policy of kept image links.
  ProtocolResultDeps result;
  // Runs module providers; absent: a module provider task fails.
  std::shared_ptr<const Host> host;
  // Receives the warn line of a create without a submission key.
  Logger warn;
};

// The policy a run follows its provider task under, by mode: the default
// video policy for "video"; 2.5 s between polls at once for the others, with
// at most six other failures in a row for "image".
VideoPollPolicy ProtocolTaskPollPolicy(std::string_view mode);

// Resolves the declarative or module adapter of the configured interface
// type ("接口类型 <type> 未安装声明式适配器" without one) and runs it.
zolvex::Result<boost::json::object> RunDeclarativeProtocolTask(const Context& ctx,
                                                               const ProtocolTaskDeps& deps,
                                                               const Input& input);
zolvex::Result<boost::json::object> RunProtocolAdapterTask(const Context& ctx,
                                                           const ProtocolTaskDeps& deps,
                                                           const protocol::Adapter& adapter,
                                                           const Input& input);
zolvex::Result<boost::json::object> RunProtocolAdapterTaskWithPolicy(
    const Context& ctx, const ProtocolTaskDeps& deps, const protocol::Adapter& adapter,
    const Input& input, VideoPollPolicy policy);

struct ProtocolVideoQuery {
  std::optional<boost::json::object> result;  // only when finished
  std::string status;                         // "" when the query failed
  std::optional<Error> err;
};
// One poll of a provider video task whose id is known, for recovery:
// "pending" and "processing" come back without result or error, "failed"
// and "cancelled" with the provider's error, "succeeded" with the finished
// result (or its error), any other word with
// "声明式协议任务 <id> 返回未知状态：<status>".
ProtocolVideoQuery QueryProtocolAdapterVideoTask(const Context& ctx, const ProtocolTaskDeps& deps,
                                                 const protocol::Adapter& adapter,
                                                 std::string_view task_id, const Input& input);

// The provider task id of a raw create reply: "id", "task_id", "taskId",
// "TaskId", "request_id", "name" at the top, then under "data", then under
// "Response". A body that is no JSON object gives "".
zolvex::Result<std::string> ExtractProviderTaskID(std::string_view body);
// The same without "request_id" (and without "name" below the top): the
// id of a job the provider named explicitly.
zolvex::Result<std::string> ExtractExplicitProviderJobID(std::string_view body);

}  // namespace zolvex::generation
