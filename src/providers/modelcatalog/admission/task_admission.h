// Task admission: which concrete channel model serves a new task, and the
// provider configuration rewritten so that the executor sends exactly that.
// A custom channel passes through untouched, a system channel is checked
// model by model (credentials and endpoints supplied by the client are
// dropped), and a front-stage task is routed through its logical model.
// Every refusal is an Error carrying a ModelError, which in turn carries the
// 400 AppError the HTTP layer answers with.
#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/app_error.h"
#include "base/kernel/error.h"
#include "providers/modelcatalog/capability_config.h"
#include "providers/modelcatalog/capability_spec.h"
#include "providers/modelcatalog/routing/route_selection.h"
#include "providers/modelcatalog/task_input.h"
#include "store/model/workspace_records.h"

namespace zolvex::modelcatalog {

// `ModelErrorCode`.
inline constexpr char kModelErrorInvalidSelection[] = "invalid_model_selection";
inline constexpr char kModelErrorCatalogMismatch[] = "model_catalog_mismatch";
inline constexpr char kModelErrorCapabilityNotSupported[] = "model_capability_not_supported";

inline constexpr char kFrontStageNeedsLogicalModel[] = "前台模型模式下必须指定 logicalModelId";

struct ModelError {
  AppError app_error;
  std::string error_code;
  boost::json::object details;

  std::string Text() const { return app_error.message.empty() ? error_code : app_error.message; }
  // The same error with its details replaced.
  ModelError WithDetails(boost::json::object new_details) const;
  // The Error whose chain holds this ModelError and, below it, its AppError.
  Error ToError() const;
};

ModelError NewModelError(std::string_view code, std::string message);
ModelError InvalidModelSelection(std::string message);
ModelError ModelCatalogMismatch();
ModelError ModelCapabilityNotSupported(std::string message);

using SystemChannelLookup = std::function<zolvex::Result<model::ModelChannel>(std::string_view)>;
using ChannelModelLookup = std::function<zolvex::Result<model::ChannelModel>(
    std::string_view channel_id, std::string_view model_key)>;
using LogicalModelResolver = std::function<zolvex::Result<RoutedModel>(
    std::string_view logical_model_id, const ModelRequestIntent& intent)>;

struct TaskModelSelection {
  boost::json::object input;
  std::optional<RoutedModel> routed;
};

struct TaskModelLookups {
  SystemChannelLookup system_channel;
  ChannelModelLookup channel_model;
  LogicalModelResolver resolver;
};

zolvex::Result<TaskModelSelection> SelectTaskModel(
    boost::json::object input, std::string_view logical_model_id, std::string_view task_type,
    std::string_view operation, bool front_stage_mode, const TaskModelLookups& lookups);

// Changes `input` in place; after a refusal it may already be rewritten.
Status ResolveSystemChannelModelSelection(boost::json::object& input, std::string_view task_type,
                                          std::string_view operation,
                                          const SystemChannelLookup& channels,
                                          const ChannelModelLookup& models);

// Fills the model's defaults for options that are missing or blank.
void ApplyChannelCapabilityDefaults(boost::json::object& config, std::string_view capability,
                                    const std::optional<ModelCapabilityConfig>& document);
// The configuration entries that are options of the capability (and of the
// spec's option table when given), under their canonical names.
boost::json::object CapabilityOptionsFromConfig(
    std::string_view capability, const boost::json::object& config,
    const std::map<std::string, OptionConstraint>* options);

bool TaskInputUsesCustomChannel(const boost::json::object& input);
bool TaskInputUsesSystemChannel(const boost::json::object& input);
bool HasExecutableVideoConfig(const boost::json::object& input);

// Checks an image or video task against the capability configuration of
// the system channel model it names; other modes pass. A video model with
// a single resolution pins the task's `vquality` to it (custom channels
// too, from the configuration they carry).
Status ValidateConfiguredTask(const ChannelModelLookup& lookup, TaskInput& task);
// The same check once the system channel model is found: the model's
// rules are made once per stored document and kept by the calling thread.
Status ValidateChannelModelTask(const model::ChannelModel& channel_model, TaskInput& task);

std::string ChannelAPIFormatForProtocol(std::string_view protocol);
// The canonical text protocol of a declared name; empty when unsupported.
std::string AssistantProtocolFor(std::string_view name);

}  // namespace zolvex::modelcatalog
