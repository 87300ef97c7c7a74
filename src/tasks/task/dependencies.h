// The ports through which task admission reaches the rest of the
// workspace. The application service implements them over its own domains
// (the catalogue and route selection, sealed secrets, media checks, the
// project scope rule, the runtime policy, the storage-quota insert, the
// background worker, task views, the task log); operation runs build short
// service values in which only some ports are set. A port that is missing
// when an operation needs it answers "任务服务不可用" (500 "internal");
// `logs` and `activity` are optional everywhere.
//
// Port objects are shared by every request and must be safe for
// concurrent calls.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/kernel/not_built.h"
#include "providers/generation/json_map.h"
#include "store/model/resource_records.h"
#include "store/model/task_records.h"
#include "tasks/task/presentation.h"
#include "tasks/task/selection.h"
#include "tasks/task/transcription_choice.h"

namespace zolvex::task {

// The logical model route a task runs through.
class Catalog {
 public:
  virtual ~Catalog() = default;
  // Resolves the catalogue model and route of the task.
  virtual Result<SelectResult> Select(std::string_view user_id,
                                      const SelectRequest& request) const = 0;
  // A "video" mode input whose "config" names a model and either a channel
  // or an address with a key.
  virtual bool HasExecutableVideoConfig(const boost::json::object& input) const = 0;
  // Refuses a user-defined channel while that feature is off.
  virtual Status RequireCustomChannels(const boost::json::object& input) const = 0;
  // The model's capability contract; may pin values into the input.
  virtual Status ValidateCapability(boost::json::object& input) const = 0;
  // Before a re-queue: a task of a logical model takes its model's route
  // again (revision, route, channel model, model, provider and the sealed
  // input of the row are rewritten); any other task is left as it is.
  virtual Status PrepareRetry(model::Task& /*task*/, boost::json::object& /*input*/) const {
    return Fail(NotBuilt("task retry routing"));
  }
};

class Secrets {
 public:
  virtual ~Secrets() = default;
  // Puts the managed account's key, address and ids into an input whose
  // configuration names the managed channel; any other input is left as
  // it is.
  virtual Status ResolveManaged(boost::json::object& input) const = 0;
  // Seals every secret member of the input in place.
  virtual Status Protect(boost::json::object& input) const = 0;
  // The stored input JSON of a task with its sealed members opened.
  virtual Result<std::string> DecryptInputJSON(std::string_view /*input_json*/) const {
    return Fail(NotBuilt("task input opening"));
  }
};

class Media {
 public:
  virtual ~Media() = default;
  // Any string at any depth that is an inline image, video or audio data
  // URL.
  virtual bool ContainsInlineData(const boost::json::object& input) const = 0;
  // Whether the chosen protocol can carry the input's reference media.
  virtual Status ValidateTransport(std::string_view user_id,
                                   const boost::json::object& input) const = 0;
};

class Projects {
 public:
  virtual ~Projects() = default;
  // Refuses an archived or unavailable canvas or project; a blank id
  // passes.
  virtual Status EnsureActive(std::string_view user_id, std::string_view project_id) const = 0;
};

class Policy {
 public:
  virtual ~Policy() = default;
  virtual Result<int> ActiveTaskLimit() const = 0;
};

class Persistence {
 public:
  virtual ~Persistence() = default;
  // Stores the admitted row under the storage quota and the active-task
  // limit, re-checking the client operation id, the model, the scope and
  // the references in the same transaction.
  virtual Status CreateAdmitted(model::Task& task, int limit) const = 0;
};

class RuntimePort {
 public:
  virtual ~RuntimePort() = default;
  // The application is draining or paused.
  virtual bool IsDraining() const = 0;
  // Stops the in-process work of a cancelled task; a worker that still
  // holds it finds the row cancelled on its next read either way.
  virtual void StopLocalWait(std::string_view /*task_id*/) const {}
  // Runs the job on the application's background worker; false when it
  // took none, and the caller runs the job itself.
  virtual bool Dispatch(std::function<void()> /*job*/) const { return false; }
};

// The provider side of a task the user stopped.
class ProviderControl {
 public:
  virtual ~ProviderControl() = default;
  // Asks the provider to cancel the accepted job of the cancelled task.
  virtual Status RequestCancel(const Context& ctx, const model::Task& task) const = 0;
};

class Images {
 public:
  virtual ~Images() = default;
  // Whether a new image task may retry `original`.
  virtual Status ValidateRetry(const model::Task& original) const = 0;
};

class TextReplay {
 public:
  virtual ~TextReplay() = default;
  // A text task whose text the front end keeps itself.
  virtual bool IsRequest(const boost::json::object& input) const = 0;
  // Merges the streamed text of a task that ended with `final_status` and
  // keeps it for the replay's lifetime.
  virtual Status Finalize(std::string_view /*task_id*/, std::string_view /*final_status*/) const {
    return Fail(NotBuilt("文本回放归并"));
  }
};

class Presenter {
 public:
  virtual ~Presenter() = default;
  // The client view of a stored row; nullopt when there is none.
  virtual std::optional<model::Task> Task(const model::Task& task) const = 0;
  // Task()'s status, progress, outputs, result state and delivery; the
  // other fields may stay as stored (its input and failure texts not made
  // fit to show) and the outcome may be left out, so only a reader that
  // shows none of them asks for this.
  virtual std::optional<model::Task> State(model::Task task) const { return Task(task); }
  // Task() of each row, in their order; a presenter that reads for its
  // views may read once for all of them.
  virtual std::vector<std::optional<model::Task>> Tasks(
      const std::vector<model::Task>& tasks) const {
    std::vector<std::optional<model::Task>> out;
    out.reserve(tasks.size());
    for (const model::Task& t : tasks) out.push_back(Task(t));
    return out;
  }
  // The list rows of stored rows, in their order, and the log lines as a
  // client may read them. A presenter that gives none (the default) makes
  // the list and the log reads answer "任务服务不可用".
  virtual std::optional<std::vector<Summary>> Summaries(
      const std::vector<model::Task>& /*tasks*/) const {
    return std::nullopt;
  }
  // The list of Summaries(tasks) as its JSON text (AppendSummariesJson's),
  // appended to `out`; false, with nothing appended, where Summaries gives
  // none. A presenter may write the rows' entries without making their
  // summaries.
  virtual bool AppendSummaries(std::string& out, const std::vector<model::Task>& tasks) const {
    std::optional<std::vector<Summary>> summaries = Summaries(tasks);
    if (!summaries) return false;
    AppendSummariesJson(out, *summaries);
    return true;
  }
  virtual std::optional<std::vector<model::TaskLog>> Logs(
      std::vector<model::TaskLog> /*logs*/) const {
    return std::nullopt;
  }
};

class Logger {
 public:
  virtual ~Logger() = default;
  // A task log row; level "info", "warn" or "error".
  virtual Status Log(std::string_view user_id, std::string_view task_id, std::string_view level,
                     std::string_view message, std::string_view payload) const = 0;
};

class Activity {
 public:
  virtual ~Activity() = default;
  virtual void Record(std::string_view user_id, std::string_view kind, int count) const = 0;
};

// The feature switches local tasks depend on.
class LocalTaskFeatures {
 public:
  virtual ~LocalTaskFeatures() = default;
  // The 403 refusal while the feature is off.
  virtual Status Require(std::string_view feature) const = 0;
};

// The user's own resources that local tasks read.
class LocalTaskMedia {
 public:
  virtual ~LocalTaskMedia() = default;
  // nullopt when the user has no such resource.
  virtual Result<std::optional<model::Resource>> Resource(std::string_view user_id,
                                                          std::string_view id) const = 0;
};

struct Dependencies {
  std::shared_ptr<const Catalog> catalog;
  std::shared_ptr<const Secrets> secrets;
  std::shared_ptr<const Media> media;
  std::shared_ptr<const Projects> projects;
  std::shared_ptr<const Policy> policy;
  std::shared_ptr<const Persistence> persist;
  std::shared_ptr<const RuntimePort> runtime;
  std::shared_ptr<const Images> images;
  std::shared_ptr<const TextReplay> text_replay;
  std::shared_ptr<const Presenter> present;
  std::shared_ptr<const Logger> logs;               // optional
  std::shared_ptr<const Activity> activity;         // optional
  std::shared_ptr<const ProviderControl> provider;  // optional
  // Local media tasks: the feature switches and the user's resources
  // (required by the tasks that read them) and the binding of a cloud
  // transcription model to the managed connection, answering its token id
  // (optional: cloud transcription is then refused).
  std::shared_ptr<const LocalTaskFeatures> features;
  std::shared_ptr<const LocalTaskMedia> owned_media;
  std::function<Result<std::string>(std::string_view model)> bind_transcription_model;
  // Which transcription the timeline would use now (optional: answered as
  // unavailable).
  std::function<TranscriptionChoice(const Context&)> choose_transcription;
  // The real clock when null.
  const Clock* clock = nullptr;
};

}  // namespace zolvex::task
