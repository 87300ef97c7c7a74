// The application's side of output binding: the canvas bind run as the
// operation "zadavu.task.bind" over the task, library and canvas stores,
// the message attach "conversation.message.attach", which writes the result
// into the conversation message in the attach's own transaction, and the
// binding pass
// the delivery runs once after a delivery and the recovery loop runs on
// its slow pass, which also registers a workflow step's output with its
// step and binds the project's character turnarounds still owed.
#include "app/output_binding.h"

#include <boost/json.hpp>
#include <utility>

#include "app/service.h"
#include "app/task_output_ports.h"
#include "canvas/task_output_bind.h"
#include "conversation/service.h"
#include "kernel/app_error.h"
#include "kernel/text.h"
#include "repository/catalogue/project_store.h"
#include "repository/resources/asset_store.h"
#include "repository/resources/resource_store.h"
#include "repository/tasks/task_completion.h"
#include "task/outcome.h"
#include "task/output_identity.h"
#include "task/output_placement.h"
#include "task/zadavu_bind_pass.h"
#include "task/zadavu_failure_scan.h"
#include "taskbinding/message_attach.h"
#include "taskbinding/node_bind.h"
#include "taskdelivery/deliverer.h"
#include "taskdelivery/projection.h"

namespace zolvex::app {
namespace {

namespace json = boost::json;

// A missing row as nullopt; any other error as it came.
template <class T>
zolvex::Result<std::optional<T>> OptionalBindRow(zolvex::Result<T> row) {
  if (row) return std::optional<T>(std::move(*row));
  if (row.error().Is(repository::kErrNotFound)) return std::optional<T>();
  return Fail(std::move(row).error());
}

// The canvas layer's refusal as a binding refusal: its details, the canvas
// revision the refusal was seen at, travel under "zadavuBinding", where the
// recovery pass looks for them.
Error CanvasRefusalAsBinding(const Error& err) {
  const AppError* a = FindAppError(err);
  if (a == nullptr) return err;
  AppError out = taskbinding::BindError(a->status, a->reason, a->message);
  if (a->details) {
    out.details =
        std::make_shared<const json::object>(json::object{{"zadavuBinding", *a->details}});
  }
  out.cause = err;
  return out;
}

// A conversation refusal in the form the binding pass reads: a conversation
// that moved is a stale revision to try again, one that is gone is
// deleted for the pass.
Error ConversationRefusalAsBinding(const Error& err) {
  const conversation::Error* c = err.As<conversation::Error>();
  if (c == nullptr) return err;
  int status = c->status;
  std::string reason = c->reason;
  if (reason == "conflict" || reason == "stale_revision") {
    status = 409;
    reason = "stale_revision";
  } else if (reason == "not_found") {
    status = 404;
    reason = "conversation_deleted";
  }
  AppError out = taskbinding::BindError(status, reason, c->message);
  out.cause = err;
  return out;
}

template <class T>
zolvex::Result<std::optional<T>> PresentBindRow(zolvex::Result<T> row) {
  if (!row) return Fail(std::move(row).error());
  return std::optional<T>(std::move(*row));
}

class ServiceTaskBindOperations final : public TaskBindOperations {
 public:
  ServiceTaskBindOperations(Service* service, repository::Repository repo)
      : service_(service), repo_(std::move(repo)) {}

  Status Run(const TaskBindOperationRequest& r) const override {
    if (r.operation == kOpConversationMessageAttach) return AttachMessage(r);
    if (r.operation != kOpZadavuTaskBind) return Fail("unknown task bind operation " + r.operation);
    std::optional<model::Task> bound_task;
    taskbinding::Ports ports;
    ports.task = [this, &bound_task](
                     std::string_view user,
                     std::string_view id) -> zolvex::Result<std::optional<model::Task>> {
      ZX_ASSIGN_OR_RETURN(std::optional<model::Task> t,
                          OptionalBindRow(repository::Task(repo_, id)));
      (void)user;
      bound_task = t;
      return t;
    };
    ports.generation_outputs = [this](std::string_view id) {
      return service_->GenerationDeliverer().LoadedOutputs(id);
    };
    ports.owned_ready_resource = [this](std::string_view, std::string_view id) {
      return OptionalBindRow(repository::Resource(repo_, id));
    };
    ports.owned_asset = [this](std::string_view, std::string_view id) {
      return OptionalBindRow(repository::Asset(repo_, id));
    };
    ports.bind_existing_node =
        [this, &bound_task](
            std::string_view user,
            const taskbinding::NodePatch& p) -> zolvex::Result<taskbinding::NodeBindResult> {
      canvas::TaskOutputBind b = TaskOutputBindFromPatch(p);
      if (bound_task) {
        b.task_type = bound_task->type;
        b.task_prompt = bound_task->prompt;
        b.task_model = bound_task->model;
      }
      auto written = service_->CanvasStore().BindTaskOutputToExistingNode(user, b);
      if (!written) return Fail(CanvasRefusalAsBinding(written.error()));
      return taskbinding::NodeBindResult{written->revision, std::move(written->node)};
    };
    auto receipt = taskbinding::Bind(&ports, r.user_id, r.zadavu_id, r.task_id, r.node_id,
                                     r.output_index, r.operation_id);
    if (!receipt) return Fail(std::move(receipt).error());
    return Ok();
  }

 private:
  // Every read and the message write go through the attach's one
  // immediate transaction: the write commits with nothing else of the
  // attach left undone, or not at all.
  Status AttachMessage(const TaskBindOperationRequest& r) const {
    const conversation::Service conversations =
        conversation::Service::New(&repo_, service_->GetClock());
    return repo_.ImmediateTransaction([&](const repository::Repository& tx) -> Status {
      taskbinding::MessagePorts ports;
      ports.reads.task = [&tx](std::string_view,
                               std::string_view id) -> zolvex::Result<std::optional<model::Task>> {
        return OptionalBindRow(repository::Task(tx, id));
      };
      ports.reads.generation_outputs = [&tx](std::string_view id) {
        return GenerationOutputs(&tx, id);
      };
      ports.reads.owned_ready_resource = [&tx](std::string_view user, std::string_view id) {
        return PresentBindRow(OwnedReadyResource(&tx, user, id));
      };
      ports.reads.owned_asset = [&tx](std::string_view user, std::string_view id) {
        return PresentBindRow(OwnedAsset(&tx, user, id));
      };
      const conversation::Service bound = conversations.WithTx(tx);
      ports.attach_message_result = [&bound](std::string_view user,
                                             const taskbinding::MessageAttachInput& in)
          -> zolvex::Result<taskbinding::ConversationView> {
        conversation::AttachInput input{in.conversation_id, in.message_id,  in.task_id,
                                        in.effect_key,      in.result_urls, in.status,
                                        in.content};
        auto written = bound.AttachMessageResult(user, input);
        if (!written) return Fail(ConversationRefusalAsBinding(written.error()));
        return taskbinding::ConversationView{written->id, written->revision, written->deleted,
                                             written->document};
      };
      auto receipt = taskbinding::AttachMessage(&ports, r.user_id, r.conversation_id, r.message_id,
                                                r.task_id, r.output_index, r.operation_id);
      if (!receipt) return Fail(std::move(receipt).error());
      return Ok();
    });
  }

  Service* service_;
  repository::Repository repo_;
};

std::pair<std::string, json::object> TaskBindRefusalOf(const Error& err) {
  const AppError* a = FindAppError(err);
  if (a == nullptr) return {};
  return {a->reason, a->details ? *a->details : json::object{}};
}

}  // namespace

Status Service::BindTaskOutputs(std::string_view task_id) {
  if (!options_.repo) return Fail(WorkspaceNotInitialized());
  ZX_ASSIGN_OR_RETURN(model::Task task, repository::Task(Repo(), task_id));
  const repository::Repository repo = Repo();
  const ServiceTaskBindOperations ops(this, repo);

  task::ZadavuBindRecoveryDeps deps;
  deps.repo = repo;
  deps.intents = [this](const model::Task& t) {
    return taskdelivery::ZadavuBindingIntents(GenerationDeliverer(), false, t);
  };
  deps.prepare_seedream_output_nodes = [this](const model::Task& t) {
    return PrepareSeedreamOutputNodes(t);
  };
  deps.register_task_output = [this](const model::Task& t) {
    return RegisterTaskOutputFromTask(t);
  };
  deps.deliver_and_intents = [this](const model::Task& t) {
    (void)GenerationDeliverer().Deliver(t);
    return taskdelivery::ZadavuBindingIntents(GenerationDeliverer(), false, t);
  };
  deps.bind_available = true;
  deps.bind_node = [&ops](std::string_view node_id, int64_t index, const model::Task& t) {
    const std::string zadavu = Trim(t.project_id);
    const std::string node = Trim(node_id);
    if (zadavu.empty() || node.empty()) return Ok();
    TaskBindOperationRequest r;
    r.operation = kOpZadavuTaskBind;
    r.operation_id = task::AttachNodeEffectKey(t.id, node, index);
    r.user_id = t.user_id;
    r.zadavu_id = zadavu;
    r.task_id = t.id;
    r.node_id = node;
    r.output_index = index;
    return ops.Run(r);
  };
  deps.attach_message = [&ops](std::string_view conversation, std::string_view message,
                               int64_t index, const model::Task& t) -> Status {
    TaskBindOperationRequest r;
    r.operation = kOpConversationMessageAttach;
    r.operation_id = task::AttachMessageEffectKey(t.id, message, index);
    r.user_id = t.user_id;
    r.conversation_id = Trim(conversation);
    r.task_id = t.id;
    r.message_id = Trim(message);
    r.output_index = index;
    if (r.conversation_id.empty() || r.message_id.empty()) return Ok();
    Status st = ops.Run(r);
    if (!st && task::SkippableZadavuBindError(st.error(), TaskBindRefusalOf)) return Ok();
    return st;
  };
  deps.refusal = TaskBindRefusalOf;
  deps.reconcile_character_turnarounds = [this](std::string_view user, std::string_view project) {
    return ReconcileCharacterTurnaroundTasks(user, project);
  };
  deps.zadavu_revision = [this](const model::Task& t) {
    return CanvasStore().UserZadavuProjectRevision(t.user_id, Trim(t.project_id));
  };
  deps.zadavu_exists = [this](std::string_view user, std::string_view id) -> zolvex::Result<bool> {
    auto row = CanvasStore().OwnedZadavu(user, id);
    if (row) return true;
    const AppError* a = FindAppError(row.error());
    if (row.error().Is(repository::kErrNotFound) || (a && a->status == 404) ||
        task::BindInfrastructureUnavailable(row.error())) {
      return false;
    }
    return Fail(std::move(row).error());
  };
  deps.owned_business_project = [repo](std::string_view user,
                                       std::string_view id) -> zolvex::Result<bool> {
    auto row = repository::ProjectForUser(repo, user, id);
    if (row) return true;
    if (row.error().Is(repository::kErrNotFound) ||
        task::BindInfrastructureUnavailable(row.error())) {
      return false;
    }
    return Fail(std::move(row).error());
  };
  return task::RecoverZadavuTaskBindings(deps, task);
}

Status Service::RunTaskBindOperation(const TaskBindOperationRequest& request) {
  if (!options_.repo) return Fail(WorkspaceNotInitialized());
  return ServiceTaskBindOperations(this, Repo()).Run(request);
}

Status Service::RecoverPendingZadavuBindings(int page_size) {
  if (!options_.repo) return Ok();
  return task::RecoverPendingZadavuBindings(
      *options_.repo, true, bind_cursor_mu_, bind_after_id_, page_size,
      [this](const model::Task& t) { return BindTaskOutputs(t.id); });
}

Status Service::RecoverPendingZadavuFailures(int page_size) {
  if (!options_.repo) return Ok();
  std::call_once(zadavu_failures_once_,
                 [this] { zadavu_failures_ = std::make_shared<task::ZadavuFailureScan>(); });
  const repository::Repository repo = Repo();
  task::ZadavuFailureDeps deps;
  deps.repo = repo;
  deps.outcome = [this, repo](const model::Task& t) -> zolvex::Result<model::TaskOutcome> {
    auto stored = GenerationDeliverer().LoadedOutputs(t.id);
    std::optional<Error> load_error;
    if (!stored) load_error = stored.error();
    const std::map<std::string, task::OutcomeFacts> facts =
        task::OutcomeFactsForTasks(repo, {t}, "请求尚未提交");
    auto f = facts.find(t.id);
    const taskdelivery::Projection p = taskdelivery::ProjectWithFacts(
        stored ? *stored : std::vector<task::CanonicalOutput>{}, load_error, false, t,
        f != facts.end() ? f->second : task::OutcomeFacts{});
    return p.outcome;
  };
  deps.revision = [this](std::string_view user,
                         std::string_view id) -> zolvex::Result<std::optional<int64_t>> {
    auto r = CanvasStore().UserZadavuProjectRevision(user, id);
    if (r) return std::optional<int64_t>(*r);
    if (r.error().Is(repository::kErrNotFound)) return std::optional<int64_t>();
    return Fail(std::move(r).error());
  };
  deps.record = [this](std::string_view user, std::string_view id,
                       const std::vector<model::Task>& tasks,
                       const std::vector<model::TaskOutcome>& outcomes) {
    std::vector<std::optional<model::TaskOutcome>> known(outcomes.begin(), outcomes.end());
    return CanvasStore().RecordTaskFailures(user, id, tasks, known);
  };
  return zadavu_failures_->Run(deps, page_size);
}

}  // namespace zolvex::app
