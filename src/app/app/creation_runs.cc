// The creation-run bridges: the creation service over the workspace's
// storage mutex, task admission, runtime policy, secret sealing and task
// views, and the command a creation request becomes.
#include "app/app/creation_runs.h"

#include <boost/json.hpp>

#include "app/app/application.h"
#include "app/app/creation_request.h"
#include "app/app/generation_road.h"
#include "app/app/text_replay.h"
#include "app/app/workspace_basics.h"
#include "base/localcrypto/task_codec.h"
#include "store/model/workspace_records.h"
#include "tasks/task/create_request.h"
#include "tasks/task/presentation.h"
#include "tasks/task/service.h"

namespace zolvex::app {

// Copies a creation request into the creation service's command and back field by field, and binds
// that service to the workspace it runs in. NewCreationRuns fills a host configuration with
// callbacks, and through these the service reaches the task service, the runtime policy, the
// sealing codec and the task views. The captured values are copies, so nothing refers to the deps
// argument after the call returns. The two conversions must name the same fields: a member added
// to one and not the other is lost without an error on that way.
creation::Command ToCreationCommand(const CreationRequest& r) {
  creation::Command c;
  c.execution_epoch = r.execution_epoch;
  c.owner = r.owner;
  c.client_key = r.client_key;
  c.zadavu_id = r.zadavu_id;
  c.revision = r.revision;
  c.expected_epoch = r.expected_epoch;
  c.state = r.state;
  c.status = r.status;
  c.proposal_version = r.proposal_version;
  c.proposal = r.proposal;
  c.ops = r.ops;
  c.item_key = r.item_key;
  c.task.project_id = r.request.project_id;
  c.task.type = r.request.type;
  c.task.operation = r.request.operation;
  c.task.prompt = r.request.prompt;
  c.task.provider = r.request.provider;
  c.task.model = r.request.model;
  c.task.logical_model_id = r.request.logical_model_id;
  // Without input the command's optional stays unset, which keeps "no input" apart from an empty
  // object.
  if (r.request.input.present()) c.task.input = *r.request.input.get();
  c.task.trace_id = r.request.trace_id;
  c.task.request_id = r.request.request_id;
  c.task.prepare_only = false;
  c.task.admission_id.clear();
  c.submission_ids = r.submission_ids;
  c.submission_id = r.submission_id;
  c.expected_snapshot_hash = r.expected_snapshot_hash;
  c.document = r.document;
  return c;
}

// The way back leaves out prepare_only and admission_id, so a command with admission id "a1" that
// goes through both conversions ends with an empty one.
CreationRequest CreationRequestFromCommand(const creation::Command& c) {
  CreationRequest r;
  r.execution_epoch = c.execution_epoch;
  r.owner = c.owner;
  r.client_key = c.client_key;
  r.zadavu_id = c.zadavu_id;
  r.revision = c.revision;
  r.expected_epoch = c.expected_epoch;
  r.state = c.state;
  r.status = c.status;
  r.proposal_version = c.proposal_version;
  r.proposal = c.proposal;
  r.ops = c.ops;
  r.item_key = c.item_key;
  r.request.project_id = c.task.project_id;
  r.request.type = c.task.type;
  r.request.operation = c.task.operation;
  r.request.prompt = c.task.prompt;
  r.request.provider = c.task.provider;
  r.request.model = c.task.model;
  r.request.logical_model_id = c.task.logical_model_id;
  if (c.task.input) r.request.input = generation::JsonMap(*c.task.input);
  r.request.trace_id = c.task.trace_id;
  r.request.request_id = c.task.request_id;
  r.submission_ids = c.submission_ids;
  r.submission_id = c.submission_id;
  r.expected_snapshot_hash = c.expected_snapshot_hash;
  r.document = c.document;
  return r;
}

// These two parts are checked before any callback exists because the lambdas below use the task
// service pointer without testing it.
Result<creation::Service> NewCreationRuns(const CreationRunDeps& deps) {
  if (!deps.repo.valid() || deps.tasks == nullptr) return Fail(WorkspaceNotInitialized());
  const task::Service* tasks = deps.tasks;
  creation::HostConfig config;
  config.storage_lock = deps.storage_lock;
  // Quote and admission share this one path. Here, unlike in ToCreationCommand, admission_id and
  // prepare_only pass through as the service set them, and they decide what CreateTask does.
  config.prepare_task = [tasks](std::string_view user_id,
                                const creation::TaskRequest& r) -> Result<model::Task> {
    task::CreateRequest create;
    create.project_id = r.project_id;
    create.type = r.type;
    create.operation = r.operation;
    create.prompt = r.prompt;
    create.provider = r.provider;
    create.model = r.model;
    create.logical_model_id = r.logical_model_id;
    if (r.input) create.input = generation::JsonMap(*r.input);
    create.trace_id = r.trace_id;
    create.request_id = r.request_id;
    create.admission_id = r.admission_id;
    create.prepare_only = r.prepare_only;
    return tasks->CreateTask(user_id, create);
  };
  config.runtime_policy = deps.runtime_policy;
  // Protect works on a JSON value, so the object is moved in and back out. It is written back even
  // on an error, so the caller must look at the status before using it; a result that is no longer
  // an object becomes {}.
  config.protect_secrets = [dir = deps.data_dir.string()](boost::json::object& input) -> Status {
    boost::json::value v = std::move(input);
    Status st = localcrypto::TaskCodec{dir}.Protect(v);
    input = v.is_object() ? std::move(v.get_object()) : boost::json::object{};
    return st;
  };
  config.uses_text_replay = [](const boost::json::object& input) {
    return IsTextReplayTaskRequest(&input);
  };
  // The same three reads the task road makes when it runs the task: the
  // configuration's channels, a stored channel's keys and the task input.
  config.local_model_config = [dir = deps.data_dir] { return ReadLocalModelConfigOf(dir); };
  // Only success or the error is passed on; the opened channel itself is dropped here.
  config.open_stored_channel = [repo = deps.repo,
                                dir = deps.data_dir](std::string_view channel_id) -> Status {
    ZX_RETURN_IF_ERROR(OpenedSystemChannel(repo, dir, channel_id));
    return Ok();
  };
  // The decrypted text is discarded as well: the callback answers whether the input can be opened.
  config.open_task_input = [dir = deps.data_dir.string()](std::string_view input_json) -> Status {
    ZX_RETURN_IF_ERROR(localcrypto::TaskCodec{dir}.DecryptInputJSON(input_json));
    return Ok();
  };
  config.format_task = [tasks](const model::Task& t) {
    // The client view of the stored row, as the task routes give it.
    auto shown = tasks->Get(t.user_id, t.id);
    // A failed read does not fail the command; the view is then built from the row already in
    // hand.
    return shown ? *shown : task::TaskForOutput(t, "");
  };
  ZX_ASSIGN_OR_RETURN(std::shared_ptr<const creation::Host> host,
                      creation::NewConfigHost(std::move(config)));
  return creation::NewFromHost(deps.repo, std::move(host));
}

}  // namespace zolvex::app
