// The local application facade: one record of narrow ports over the
// application service, for the route tree and for the runtime's start and
// close of the background work. The facade holds no state of its own; its
// ports are as safe for concurrent use as the services behind them.
//
// Ports of domains that are not part of this build are given by the
// composition root as implementations that fail every call with one
// "not built" error.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/context.h"
#include "kernel/error.h"
#include "model/resource_records.h"
#include "model/workspace_records.h"

namespace zolvex::localapp {

class WorkspacePort {
 public:
  virtual ~WorkspacePort() = default;
  virtual Result<model::User> WorkspaceOwner(const Context& ctx, std::string_view user_id) = 0;
};
class ProjectPort {
 public:
  virtual ~ProjectPort() = default;
  virtual Result<boost::json::array> ListProjects(std::string_view user_id) = 0;
};
class AssetPort {
 public:
  virtual ~AssetPort() = default;
  virtual Result<std::vector<model::Resource>> Resources(std::string_view user_id, int limit) = 0;
};
class TaskPort {
 public:
  virtual ~TaskPort() = default;
  virtual Result<boost::json::array> TasksWithOptions(std::string_view user_id,
                                                      const boost::json::object& options) = 0;
  virtual Result<boost::json::object> RecoverTask(const Context& ctx, std::string_view user_id,
                                                  std::string_view task_id) = 0;
};
class GenerationPort {
 public:
  virtual ~GenerationPort() = default;
  virtual Result<boost::json::object> CreateTask(std::string_view user_id,
                                                 const boost::json::object& request) = 0;
};
class ProviderConfigPort {
 public:
  virtual ~ProviderConfigPort() = default;
  virtual Result<std::string> ReadLocalModelConfig() = 0;
  virtual Status SaveLocalModelConfig(std::string_view config) = 0;
};
class ModelCapabilityPort {
 public:
  virtual ~ModelCapabilityPort() = default;
  virtual Result<boost::json::object> NormalizeModelCapabilityDraft(
      const boost::json::object& draft) = 0;
};
class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  virtual void StartWorker() = 0;
  virtual Status StopWorker(const Context& ctx) = 0;
  virtual Status Close() = 0;
};

struct Ports {
  std::shared_ptr<WorkspacePort> workspace;
  std::shared_ptr<ProjectPort> projects;
  std::shared_ptr<AssetPort> assets;
  std::shared_ptr<TaskPort> tasks;
  std::shared_ptr<GenerationPort> generation;
  std::shared_ptr<ProviderConfigPort> provider_config;
  std::shared_ptr<ModelCapabilityPort> model_capability;
  std::shared_ptr<Lifecycle> lifecycle;
};

class App {
 public:
  // Fails with "local app requires <port> port" for the first absent one.
  static Result<App> New(Ports ports);

  const Ports& ports() const { return ports_; }
  void Start() { ports_.lifecycle->StartWorker(); }
  Status Stop(const Context& ctx) { return ports_.lifecycle->StopWorker(ctx); }
  Status Close() { return ports_.lifecycle->Close(); }

 private:
  explicit App(Ports ports) : ports_(std::move(ports)) {}
  Ports ports_;
};

}  // namespace zolvex::localapp
