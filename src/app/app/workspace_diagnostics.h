// The workspace's diagnostics as the composition root builds them, in this
// order: the support trace recorder of a local workspace (its journal under
// "diagnostics" of the data folder), then the diagnostic bundle service,
// which reads the workspace through its repository store, that trace (a
// recorder that failed to open answers "diagnostic_store_unavailable" with
// a failed coverage and one write error), the data folder (also the update
// log folder), the web view profile folder, the provider configuration of
// the data folder, the workspace's own secret values and the brand the
// appearance settings give when it is built. Beside them the failure
// reason every support trace span of a task records.
//
// Threading contract: built once by its owner thread; every member may then
// be called from any thread. The appearance service must outlive it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "diagnostics/diagnostics/service.h"
#include "diagnostics/supporttrace/recorder.h"
#include "diagnostics/supporttrace/records.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::appearance {
class Service;
}

namespace zolvex::app {

class Application;

class WorkspaceDiagnostics {
 public:
  struct Deps {
    std::optional<repository::Repository> repo;
    std::filesystem::path data_dir;
    // Only a local workspace keeps a support trace and reads the agent
    // host's files.
    bool local_mode = false;
    // The desktop window's web view profile folder, whose crash folders the
    // bundles read too; empty without a window.
    std::string webview_profile_dir;
    const Clock* clock = nullptr;  // the real clock when null
    // Absent, the product's own brand.
    appearance::Service* appearance = nullptr;
    Logger log;
  };

  explicit WorkspaceDiagnostics(Deps deps);
  ~WorkspaceDiagnostics();
  WorkspaceDiagnostics(const WorkspaceDiagnostics&) = delete;
  WorkspaceDiagnostics& operator=(const WorkspaceDiagnostics&) = delete;

  diagnostics::Service& Bundles() { return *bundles_; }
  // The support trace recorder; none outside a local workspace, after
  // Close, or when it could not be opened.
  supporttrace::Recorder* SupportTrace();
  // The support trace as bundles read it.
  supporttrace::SnapshotResult TraceSnapshot(const std::string& owner, TimePoint from,
                                             TimePoint to);
  // Closes the support trace (waiting up to 1 s for its writes).
  void Close();

 private:
  struct Adapters;

  Deps deps_;
  std::unique_ptr<supporttrace::Recorder> support_trace_;
  std::optional<Error> support_trace_err_;
  std::mutex support_trace_mu_;
  bool support_trace_closed_ = false;  // guarded by support_trace_mu_
  std::unique_ptr<Adapters> adapters_;
  std::unique_ptr<diagnostics::Service> bundles_;
};

// The workspace's secret values: the system channels' keys, secret keys and
// header values opened with the workspace key (an unreadable one is left
// out: it cannot leak either), and every credential member of the local
// model configuration.
Result<std::vector<std::string>> WorkspaceSecretValues(
    const std::optional<repository::Repository>& repo, const std::filesystem::path& data_dir);

// The brand name and slug of the appearance settings; the product's own
// without the appearance service.
std::pair<std::string, std::string> AppearanceIdentity(appearance::Service* appearance);

// The reason word a support trace span records for an error: "" for none,
// "deadline_exceeded", "context_cancelled", the reason of an AppError along
// the chain, else "operation_failed".
std::string SupportFailureReason(const Error* error);

// The support trace fields of a span about a task: its user, request, id,
// canvas, target node and client operation.
supporttrace::Fields TaskSupportFields(const model::Task& task);
// A span of the workspace's support trace about a task, continuing the
// trace of the request that created it.
supporttrace::Started StartTaskSpan(WorkspaceDiagnostics& diagnostics, const Context& ctx,
                                    std::string_view name, const model::Task& task);
// The trimmed "nodeId" of the input's "metadata" object; "" for a blank or
// unreadable input.
std::string TaskTargetNodeID(std::string_view input_json);

}  // namespace zolvex::app
