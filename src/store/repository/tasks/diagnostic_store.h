// The bounded reads behind diagnostic bundles: for one user and one time
// window (optionally one task and one canvas project) the assistant turns,
// tasks, task logs, provider calls and stored media of the tasks. Each read
// returns at most one row more than a bundle keeps, so the bundle can tell a
// truncated section, and reads only the listed columns: request and response
// bodies and turn documents never enter a bundle through here. Fields of the
// returned records that are not read stay zero.
//
// Windows are inclusive and compared as instants (julianday of both sides).
//
// Threading contract: read-only free functions over a Repository; safe from
// any thread the repository allows.
#pragma once

#include <string>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/assistant_records.h"
#include "store/model/resource_records.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

inline constexpr int kDiagnosticTurnRows = 101;
inline constexpr int kDiagnosticTaskRows = 101;
inline constexpr int kDiagnosticTaskLogRows = 2001;
inline constexpr int kDiagnosticAPICallRows = 1001;
inline constexpr int kDiagnosticRepresentationRows = 1001;

// canvas_id and task_id are used as given; a task id matches turns whose
// associated task list holds it.
Result<std::vector<model::AssistantTurn>> DiagnosticAssistantTurns(const Repository& repo,
                                                                   const std::string& user_id,
                                                                   TimePoint from, TimePoint to,
                                                                   const std::string& canvas_id,
                                                                   const std::string& task_id);
// With a (trimmed) task id only that task of the user, whatever the window.
Result<std::vector<model::Task>> DiagnosticTasks(const Repository& repo, const std::string& user_id,
                                                 TimePoint from, TimePoint to,
                                                 const std::string& task_id,
                                                 const std::string& project_id);
Result<std::vector<model::TaskLog>> DiagnosticTaskLogs(const Repository& repo,
                                                       const std::string& user_id, TimePoint from,
                                                       TimePoint to, const std::string& task_id,
                                                       const std::string& project_id);
// Every column except the request and response bodies.
Result<std::vector<model::ApiCallLog>> DiagnosticAPICallLogs(const Repository& repo,
                                                             const std::string& user_id,
                                                             TimePoint from, TimePoint to,
                                                             const std::string& task_id,
                                                             const std::string& project_id);

struct DiagnosticMedia {
  std::vector<model::AssetRepresentation> representations;
  std::vector<model::AssetVersion> versions;
  std::vector<model::Resource> resources;
};
// The media of the tasks. On a failed resource read the representations and
// versions come back with the error in `error`; any earlier failure is
// returned as the error itself.
struct DiagnosticMediaResult {
  DiagnosticMedia media;
  std::optional<Error> error;
};
DiagnosticMediaResult DiagnosticResources(const Repository& repo, const std::string& user_id,
                                          const std::vector<std::string>& task_ids);

}  // namespace zolvex::repository
