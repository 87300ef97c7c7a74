// The checks and shapings the task service applies to a new task through
// ports the application fills: the catalog model and route of the task
// (with the managed media tools' own rules for upscale and smart erase),
// the input against the model's capability, whether the task's reference
// media can reach the chosen provider, and the task log lines as clients
// see them.
//
// Refusals raised here are AppErrors 400 "invalid_argument" with the
// messages below; the collaborators' errors come back unchanged.
//
// Pure functions over their arguments; safe from any thread as far as the
// lookups passed in are.
#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/registry.h"
#include "providers/generation/types.h"
#include "providers/modelcatalog/admission/task_admission.h"
#include "store/model/task_records.h"
#include "tasks/task/selection.h"

namespace zolvex::task {

inline constexpr char kMsgTopazUseAssetEntry[] = "Topaz 请使用素材节点的 AI 超分入口";
inline constexpr char kMsgUpscaleModelMismatch[] = "超分模型与任务类型不一致";
inline constexpr char kMsgUpscaleNeedsManagedAccount[] = "AI 超分需要使用已连接的官方算力账号";
inline constexpr char kMsgEraseModelMismatch[] = "视频去字幕模型与任务类型不一致";
inline constexpr char kMsgEraseNeedsManagedAccount[] = "视频去字幕需要使用已连接的官方算力账号";
inline const Error kErrManagedToolChecksNotAvailable =
    Error::New("超分与视频去字幕的输入校验暂不可用");

// The managed media tool configuration of a model (UpscaleConfig over the
// managed credential).
using ManagedToolConfigFn =
    std::function<zolvex::Result<generation::Config>(std::string_view model)>;

struct CatalogSelectionPorts {
  ManagedToolConfigFn managed_tool_config;
  // The front-stage models switch ("frontendModels").
  std::function<zolvex::Result<bool>()> front_stage_models;
  modelcatalog::TaskModelLookups lookups;
};

zolvex::Result<SelectResult> SelectCatalogTask(std::string_view user_id,
                                               const CatalogSelectionPorts& ports,
                                               SelectRequest request);

struct CapabilityValidators {
  // The general capability check of the task input.
  std::function<Status(boost::json::object&)> general;
  // The managed tools' input checks. Empty ones refuse with
  // kErrManagedToolChecksNotAvailable.
  std::function<Status(const generation::Input&)> upscale;
  std::function<Status(const generation::Input&)> subtitle_erase;
};

// May write "mediaProtocolVersion" "managed-media-v1" into the input's
// config of a managed tool task.
Status ValidateCatalogCapability(boost::json::object& input,
                                 const CapabilityValidators& validators);

struct TransportPorts {
  // Completes a configuration in place.
  std::function<Status(generation::Config&)> resolve_config;
  // A context carrying the generation runtime of the user.
  std::function<zolvex::Context(const zolvex::Context&, std::string_view user_id)> bind_runtime;
  generation::RegistryPtr registry;
};

// Nothing to check without reference media or a mask.
Status ValidateTaskMediaTransport(std::string_view user_id, const boost::json::object& input,
                                  const TransportPorts& ports);

// Each row gets its summary (with the classified failure's user message
// for an error row with a payload) and loses its message and payload.
std::vector<model::TaskLog>& PresentTaskLogs(std::vector<model::TaskLog>& logs);

}  // namespace zolvex::task
