// Route failover and retry preparation: a task admitted for a logical model
// carries a snapshot of its route (revision, route, channel model) and the
// provider selection in its input. Before a new attempt the recorded route
// is checked against the store; after a failure that proved no provider job
// exists the task moves to the next untried route of the same revision; a
// retry routes the task again, afresh for a live model and strictly on the
// recorded route for an archived one.
//
// These read the store directly, not the cached catalogue, so a route
// disabled a moment ago is never used again.
#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "providers/modelcatalog/routing/route_attempt.h"
#include "providers/modelcatalog/routing/route_catalog.h"
#include "providers/modelcatalog/routing/route_selection.h"

namespace zolvex::modelcatalog {

// The task input codec of the application service; a missing function is
// skipped, except that a switch cannot work without Decrypt.
struct TaskInputCodec {
  // Stored input text (may hold sealed secrets) to plain JSON text.
  std::function<zolvex::Result<std::string>(std::string_view)> Decrypt;
  // Seals the secret values inside an input, in place.
  std::function<Status(boost::json::value&)> ProtectSecrets;
  // Checks an input against the channel model it now names.
  std::function<Status(const boost::json::object&)> ValidateCapability;
};

inline constexpr char kMsgTaskRouteInvalid[] = "任务使用的模型服务配置已失效";
inline constexpr char kMsgTaskRevisionMismatch[] = "任务前台模型版本不一致";
inline constexpr char kMsgRouteUnavailable[] = "当前模型服务暂不可用";
inline constexpr char kMsgTaskInputInvalid[] = "任务输入格式无效，无法恢复模型服务";
inline constexpr char kMsgSwitchRevisionInvalid[] = "任务前台模型版本不存在或归属不一致";
inline constexpr char kMsgSwitchCapabilityPrefix[] = "任务参数不再符合前台模型能力：";
inline constexpr char kMsgArchivedSnapshotIncomplete[] = "历史任务缺少完整的模型服务快照，无法重试";
inline constexpr char kMsgArchivedModelLive[] = "任务模型已恢复为可用模型，请重新选择后重试";
inline constexpr char kMsgArchivedRevisionInvalid[] = "历史任务前台模型版本不存在或归属不一致";
inline constexpr char kMsgArchivedRouteInvalid[] = "历史任务原模型供应线路已失效，无法重试";
inline constexpr char kMsgArchivedChannelModelInvalid[] = "历史任务原模型服务已失效，无法重试";
inline constexpr char kMsgArchivedChannelInvalid[] = "历史任务原模型渠道已失效，无法重试";
inline constexpr char kMsgArchivedCapabilityPrefix[] = "历史任务不再符合前台模型能力：";
inline constexpr char kMsgArchivedRouteUnavailable[] = "历史任务原模型供应线路暂不可用，无法重试";

// The provider a routed task is sent through.
inline constexpr std::string_view kManagedProvider = "managed";

}  // namespace zolvex::modelcatalog
