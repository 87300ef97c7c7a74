// The diagnostic bundle: one window (at most seven days) of a workspace's
// tasks, task logs, provider calls, page events, support trace, boot log,
// model configuration summary and environment check, redacted, analysed
// into findings and written as a ZIP archive of at most 10 MiB in memory.
// Support reads the archive with the command-line program, so entry names
// and record shapes are a file format.
//
// The Service keeps no mutable state: each preview or export fills its own
// collection through the ports and keeps nothing afterwards, so concurrent
// calls share only the ports (which must be safe from any thread).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/env.h"
#include "base/kernel/error.h"
#include "diagnostics/diagnostics/bundle/collection.h"
#include "diagnostics/supporttrace/recorder.h"
#include "store/model/assistant_records.h"
#include "store/model/resource_records.h"
#include "store/model/task_records.h"
#include "store/repository/tasks/diagnostic_store.h"
#include "system/updater/update_log.h"

namespace zolvex::diagnostics {

// What a Store answers for a task or canvas the user does not have.
inline const Error kErrStoreNotFound = Error::New("diagnostic record not found");

// Reads of the workspace's records for one user.
class Store {
 public:
  virtual ~Store() = default;
  // kErrStoreNotFound when there is no such task of the user.
  virtual Result<model::Task> TaskForUser(const std::string& user_id,
                                          const std::string& task_id) = 0;
  virtual Result<model::ZadavuProject> ZadavuProjectForUser(const std::string& user_id,
                                                            const std::string& canvas_id) = 0;
  // Newest first, at most one row more than a bundle keeps.
  virtual Result<std::vector<model::Task>> DiagnosticTasks(const std::string& user_id,
                                                           TimePoint from, TimePoint to,
                                                           const std::string& task_id,
                                                           const std::string& canvas_id) = 0;
  virtual Result<std::vector<model::TaskLog>> DiagnosticTaskLogs(const std::string& user_id,
                                                                 TimePoint from, TimePoint to,
                                                                 const std::string& task_id,
                                                                 const std::string& canvas_id) = 0;
  virtual Result<std::vector<model::ApiCallLog>> DiagnosticAPICallLogs(
      const std::string& user_id, TimePoint from, TimePoint to, const std::string& task_id,
      const std::string& canvas_id) = 0;

  // Optional reads: a store that does not offer one leaves its collector
  // "unavailable" with "collector_not_supported".
  virtual bool OffersResources() const { return false; }
  // The representations of the tasks (at most one more than a bundle
  // keeps, by id), the versions and resource rows they name.
  virtual Result<repository::DiagnosticMedia> DiagnosticResources(
      const std::string& user_id, const std::vector<std::string>& task_ids);
  virtual bool OffersAssistantTurns() const { return false; }
  // Most recent activity first, at most one more than a bundle keeps.
  virtual Result<std::vector<model::AssistantTurn>> DiagnosticAssistantTurns(
      const std::string& user_id, TimePoint from, TimePoint to, const std::string& canvas_id,
      const std::string& task_id);
};

// The local model configuration document as JSON bytes.
class ModelConfigProvider {
 public:
  virtual ~ModelConfigProvider() = default;
  virtual Result<std::string> ReadLocalModelConfig() = 0;
};

// The dumps under the data folder's browser-view crash folders (and those
// of `profile_dir` when given), newest first, at most 10.
std::vector<CrashpadReportMeta> CollectCrashpadReportMeta(const std::string& data_dir,
                                                          const std::string& profile_dir = "");

struct AssistantEvidenceSnapshot {
  std::vector<AssistantRuntimeEvidence> records;
  CollectorCoverage coverage;
};

// The assistant's runtime records of the given turns' durable sessions.
class AssistantEvidenceProvider {
 public:
  virtual ~AssistantEvidenceProvider() = default;
  virtual Result<AssistantEvidenceSnapshot> DiagnosticAssistantEvidence(
      const std::string& user_id, TimePoint from, TimePoint to,
      const std::vector<AssistantTurnEvidence>& turns) = 0;
};

// The workspace's own secret values (channel keys, secret headers, the
// credential strings of the model configuration), so that a provider that
// echoes a key in its error text cannot carry it into a bundle.
class SecretSource {
 public:
  virtual ~SecretSource() = default;
  virtual Result<std::vector<std::string>> SecretValues() = 0;
};

// The running build; the version is the project's, the commit "unknown"
// until the build stamps one.
struct BuildInfo {
  std::string version;
  std::string commit;
};
BuildInfo Current();

// {"assistantTurnCount", ..., "willTruncate"} as compact JSON.
std::string PreviewJson(const Preview& preview);

struct Bundle {
  std::string bundle_id;
  std::string file_name;
  std::string data;
};

struct ServiceOptions {
  supporttrace::Source* trace_source = nullptr;
  AssistantEvidenceProvider* assistant_evidence = nullptr;
  std::string data_dir;
  std::string update_log_dir;
  // The browser view's profile folder of this workspace, whose crash
  // folders are scanned too; empty until the shell gives it.
  std::string profile_dir;
  Store* store = nullptr;
  const Brand* brand = nullptr;
  ModelConfigProvider* config = nullptr;
  SecretSource* secrets = nullptr;
  EnvLookup env;  // the process environment when empty
  // The names of the environment's variables; the process's when empty.
  std::function<std::vector<std::string>()> env_names;
  const Clock* clock = nullptr;         // the real clock when null
  std::function<std::string()> new_id;  // the kernel's NewID when empty
};

class Service {
 public:
  explicit Service(ServiceOptions options);

  Result<Preview> PreviewBundle(const std::string& user_id, const ExportRequest& request) const;
  Result<Bundle> Export(const std::string& user_id, const ExportRequest& request) const;

  Result<Collection> Collect(const std::string& user_id, const ExportRequest& request) const;
  Result<TimeWindow> NormalizeWindow(const std::string& from, const std::string& to) const;

 private:
  ServiceOptions o_;
};

// What the shell passes for a startup bundle, made when the workspace
// cannot be opened: only evidence that needs no database.
struct StartupBundleInput {
  std::string data_dir;        // empty when the caller may not read it
  std::string update_log_dir;  // the data folder when blank
  bool workspace_locked = false;
  const Brand* brand = nullptr;
  ModelConfigProvider* config = nullptr;
  SecretSource* secrets = nullptr;
  ExportRequest request;                  // its task and canvas ids are not used
  std::vector<BootLogEntry> boot_events;  // entries not yet in the file
  const Clock* clock = nullptr;
  std::function<std::string()> new_id;
  EnvLookup env;
  std::function<std::vector<std::string>()> env_names;
};

// Never fails for bad or missing times; only when the archive cannot be
// written or brought under the cap.
Result<Bundle> ExportStartupBundle(const Context& ctx, const StartupBundleInput& input);
// The window of a startup bundle: the request's times when they parse and
// span at most seven days up to now, else the last seven days.
TimeWindow NormalizeStartupWindow(TimePoint now, const std::string& from, const std::string& to);

// The coverage entry of one collector (an authorisation error is kept as
// the collection's error).
void SetCoverage(Collection& c, const std::string& name, int64_t records, int64_t limit,
                 const Error* error);

// The archive of a collection as it stands; `manifest` is the manifest's
// JSON.
Result<std::string> BuildZip(const std::string& display_name, const std::string& bundle_id,
                             const Collection& c, const std::string& generated_at);
// Drops the oldest evidence until the archive fits the cap.
Result<std::string> BuildBoundedZip(const std::string& display_name, const std::string& bundle_id,
                                    Collection& c, int64_t cap, const std::string& generated_at);

// Every known secret of 8 bytes or more, plain and JSON-escaped, becomes
// "[REDACTED]".
std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace zolvex::diagnostics
