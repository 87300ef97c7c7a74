// Managed media submissions after their send: the sealed query copy every
// managed row keeps once its request expires, the client rebuilt from a
// frozen submission alone to ask the service about its job, the collection
// of a managed image, and the decision over a submission the service has no
// record of (concluded, left open, or sent again under its own key on a
// user's request only).
#include <boost/json.hpp>
#include <memory>
#include <string>
#include <utility>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/generation/managed.h"
#include "providers/generation/managed/managed_client.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/runtime_port_bodies.h"
#include "store/repository/catalogue/logical_model_store.h"
#include "store/repository/tasks/image_submission_store.h"
#include "store/repository/tasks/task_completion.h"
#include "tasks/managed/media_client.h"
#include "tasks/mediaattempt/managed_media_port.h"
#include "tasks/mediaattempt/service.h"
#include "tasks/mediaattempt/submission_key.h"

namespace zolvex::mediaattempt {
namespace {

constexpr size_t kExpiryBatchRows = 100;

const Error kErrQueryKeyMissing = Error::New("历史媒体任务缺少原始查询编号");
const Error kErrUpscaleKindInvalid = Error::New("原超分任务素材类型无效");
const Error kErrNotManagedSubmission = Error::New("原请求不是托管媒体提交，不能补交");

Error RecoveryError(Error cause) { return failure::NewImageRecoveryError(std::move(cause)); }

// The frozen address up to the last of the first route ending it names.
std::string QueryBaseURL(const std::string& url) {
  for (std::string_view route : {"/media/tasks", "/images/generations", "/images/edits"}) {
    if (url.find(route) == std::string::npos) continue;
    return url.substr(0, url.rfind(route));
  }
  return url;
}

std::string BearerKey(std::string_view authorization) {
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization.starts_with(kBearer)) return std::string(authorization.substr(kBearer.size()));
  return std::string(authorization);
}

bool HasText(const std::optional<std::string>& v) { return v && !Trim(*v).empty(); }

// A managed (or, with `managed` false, unread) submission that cannot be
// asked about, and why.
ManagedQueryOutcome Unqueryable(bool managed, Error why) {
  ManagedQueryOutcome out;
  out.managed = managed;
  out.err = std::move(why);
  return out;
}

MissingSubmissionDecision Concluded(std::string_view outcome) {
  MissingSubmissionDecision d;
  d.outcome = std::string(outcome);
  return d;
}

}  // namespace

std::shared_ptr<const ManagedMediaPort> Service::ManagedPort() const { return managed_port_; }

zolvex::Result<std::string> Service::ManagedImageQueryCipher(const model::Task& task,
                                                             const WireRequest& wire) const {
  ZX_ASSIGN_OR_RETURN(bool managed, ManagedSubmission(task, wire));
  if (!managed) return std::string();
  WireRequest head = wire;
  head.body.clear();
  return options_.secrets.Encrypt(EncodeWireRequest(head));
}

Status Service::ExpireImageSubmissionRequests(const Context& ctx) const {
  const repository::Repository repo = options_.repo.WithContext(ctx);
  for (;;) {
    ZX_ASSIGN_OR_RETURN(std::vector<model::ImageSubmission> batch,
                        repository::ExpiredImageSubmissionRequests(repo));
    for (const model::ImageSubmission& old : batch) {
      std::string query = old.query_cipher;
      if (query.empty()) {
        ZX_ASSIGN_OR_RETURN(
            model::ImageSubmission full,
            repository::ImageSubmission(repo, old.attempt_id, old.task_id, old.user_id));
        auto wire = ImageSubmissionWire(full);
        auto task = repository::Task(repo, old.task_id);
        // A request or task that cannot be read leaves no query copy: there
        // is nothing left to ask the service with.
        if (wire && task) {
          if (auto latest = repository::LatestRouteAttempt(repo, task->id);
              latest && latest->id == old.attempt_id &&
              Trim(latest->channel_id) == kManagedChannelID) {
            wire->channel_id = kManagedChannelID;
          }
          ZX_ASSIGN_OR_RETURN(query, ManagedImageQueryCipher(*task, *wire));
        }
      }
      ZX_RETURN_IF_ERROR(repository::ExpireImageSubmissionRequest(repo, old, query));
    }
    if (batch.size() < kExpiryBatchRows) return Ok();
  }
}

ManagedQueryOutcome Service::ManagedTaskQuery(const Context& ctx,
                                              const model::ImageSubmission& submission,
                                              const model::Task& task) const {
  const repository::Repository repo = options_.repo.WithContext(ctx);
  bool managed = generation::IsManagedTaskInput(task.input_json);
  if (!managed) {
    auto latest = repository::LatestRouteAttempt(repo, task.id);
    managed = latest && latest->id == submission.attempt_id &&
              Trim(latest->channel_id) == kManagedChannelID;
  }
  const bool has_query = !Trim(submission.query_cipher).empty();
  zolvex::Result<WireRequest> wire = [&]() -> zolvex::Result<WireRequest> {
    if (!has_query) return ImageSubmissionWire(submission);
    ZX_ASSIGN_OR_RETURN(std::string plain, options_.secrets.Decrypt(submission.query_cipher));
    return DecodeWireRequest(plain);
  }();
  if (!wire) {
    return Unqueryable(managed || has_query, RecoveryError(kErrManagedQueryUnavailable));
  }
  if (!managed && !ManagedSubmission(task, *wire).value_or(false)) return {};
  if (!has_query) {
    WireRequest named = *wire;
    named.channel_id = kManagedChannelID;
    auto cipher = ManagedImageQueryCipher(task, named);
    if (!cipher) return Unqueryable(true, cipher.error());
    if (!cipher->empty()) {
      if (Status saved = repository::SaveImageQueryCipher(repo, submission, *cipher); !saved) {
        return Unqueryable(true, saved.error());
      }
    }
  }
  const outbound::Headers headers = wire->Headers();
  ManagedQuery q;
  q.key = Trim(headers.Get("Idempotency-Key"));
  if (q.key.empty()) return Unqueryable(true, RecoveryError(kErrQueryKeyMissing));
  q.kind = wire->media_type.empty() ? std::string("image") : wire->media_type;
  q.legacy = wire->replay_protocol != kManagedMediaProtocol;

  // The client of the call, with the workspace's hooks (receipts, the test
  // origin rule), aimed at the frozen address with the frozen credentials.
  Context bound = ctx;
  if (!generation::HasMediaClientFactory(bound) && options_.runtime) {
    bound = options_.runtime->Bind(bound, generation::CallMetaFromContext(bound).first);
  }
  generation::Config config;
  config.base_url = QueryBaseURL(wire->url);
  config.api_key = BearerKey(headers.Get("Authorization"));
  std::shared_ptr<generation::MediaClient> made = generation::NewManagedMediaClient(bound, config);
  auto client = std::dynamic_pointer_cast<managed::MediaClient>(made);
  if (!client) return Unqueryable(true, generation::kErrManagedMediaClientNotConnected);
  generation::MediaClientSettings& settings = client->MutableSettings();
  settings.headers.clear();
  for (const auto& [name, values] : wire->header) settings.headers[name] = values;
  settings.state.reset();
  settings.hooks.project = [port = managed_port_, attempt_id = submission.attempt_id, task](
                               const Context& c, const generation::JsonMap& answer) {
    model::RouteAttempt owner;
    owner.id = attempt_id;
    owner.task_id = task.id;
    port->Project(generation::WithTaskContext(WithAttempt(c, owner), task), answer);
  };
  if (q.kind == "upscale") {
    std::string output = task.type;
    if (output.starts_with("zadavu_")) output.erase(0, 7);
    if (output != "image" && output != "video") {
      return Unqueryable(true, kErrUpscaleKindInvalid);
    }
    settings.expected_output_kind = output;
  }
  q.client = std::move(client);
  ManagedQueryOutcome out;
  out.query = std::move(q);
  out.managed = true;
  return out;
}

ManagedQueryOutcome Service::ManagedTaskRecoveryQuery(const Context& ctx,
                                                      const model::Task& task) const {
  const repository::Repository repo = options_.repo.WithContext(ctx);
  auto latest = repository::LatestRouteAttempt(repo, task.id);
  if (!latest) {
    if (latest.error().Is(repository::kErrNotFound)) return {};
    return Unqueryable(false, latest.error());
  }
  if (latest->route_run != task.route_run) return {};
  auto row = repository::ImageSubmission(repo, latest->id, task.id, task.user_id);
  if (!row) {
    if (row.error().Is(repository::kErrNotFound)) return {};
    return Unqueryable(false, row.error());
  }
  return ManagedTaskQuery(ctx, *row, task);
}

ManagedImageOutcome Service::WaitManagedImage(const Context& ctx,
                                              const model::ImageSubmission& submission,
                                              const model::Task& task,
                                              bool stop_when_missing) const {
  ManagedQueryOutcome q = ManagedTaskQuery(ctx, submission, task);
  if (q.err) return {.managed = q.managed, .result = Fail(*q.err)};
  if (!q.query) return {};
  auto waited = stop_when_missing ? q.query->client->Collect(ctx, q.query->key, q.query->kind, true)
                                  : q.query->client->Wait(ctx, q.query->key, q.query->kind, true);
  if (!waited) {
    Error err = waited.error();
    if (stop_when_missing && err.As<failure::MediaTaskMissingError>() != nullptr) {
      return {.managed = true, .result = Fail(std::move(err))};
    }
    return {.managed = true, .result = Fail(RecoveryError(std::move(err)))};
  }
  return {.managed = true, .result = generation::JsonMap(std::move(*waited))};
}

ManagedImageOutcome Service::CollectManagedImage(const Context& ctx,
                                                 const model::ImageSubmission& submission,
                                                 const model::Task& task) const {
  return WaitManagedImage(ctx, submission, task, false);
}

ManagedImageOutcome Service::RecoverManagedImage(const Context& ctx,
                                                 const model::ImageSubmission& submission,
                                                 const model::Task& task) const {
  return WaitManagedImage(ctx, submission, task, true);
}

zolvex::Result<MissingSubmissionDecision> Service::ResolveMissingManagedSubmission(
    const Context& ctx, const model::Task& task, bool manual) const {
  if (task.recovery_outcome.value_or("") == model::kRecoveryOutcomeUnrecoverable) {
    return Concluded(model::kRecoveryOutcomeUnrecoverable);
  }
  // The service has answered about this task before: it is not lost.
  if (HasText(task.nolt_usage_state) || HasText(task.nolt_billing_state) ||
      HasText(task.nolt_reconcile_deadline)) {
    return MissingSubmissionDecision{};
  }
  const repository::Repository repo = options_.repo.WithContext(ctx);
  ZX_ASSIGN_OR_RETURN(model::RouteAttempt latest, repository::LatestRouteAttempt(repo, task.id));
  if (latest.route_run != task.route_run) return MissingSubmissionDecision{};
  ZX_ASSIGN_OR_RETURN(model::ImageSubmission row,
                      repository::ImageSubmission(repo, latest.id, task.id, task.user_id));
  if (!HoldsFrozenRequest(row.request_cipher) || clock().Now() >= row.created_at + kReplayWindow) {
    return Concluded(model::kRecoveryOutcomeUnrecoverable);
  }
  if (!manual) return MissingSubmissionDecision{};
  ZX_ASSIGN_OR_RETURN(WireRequest wire, ImageSubmissionWire(row));
  if (wire.replay_protocol != kManagedMediaProtocol) return Fail(kErrNotManagedSubmission);
  ManagedQueryOutcome q = ManagedTaskQuery(ctx, row, task);
  if (q.err) return Fail(*q.err);
  if (!q.query) return MissingSubmissionDecision{};

  auto answer = q.query->client->Resubmit(ctx, wire.url, wire.Headers(), wire.body, q.query->key,
                                          q.query->kind);
  if (answer) {
    if (answer->status == "failed") return Concluded(model::kRecoveryOutcomeNoResult);
    MissingSubmissionDecision resent;
    resent.resubmitted = true;
    return resent;
  }
  const Error& err = answer.error();
  const auto* http = err.As<failure::MediaHTTPError>();
  if (http != nullptr && http->status_code == 409 &&
      http->task_error.code == "idempotency_conflict") {
    return Concluded(model::kRecoveryOutcomeUnrecoverable);
  }
  if (failure::IsTerminalMediaTaskError(err)) {
    return Concluded(model::kRecoveryOutcomeNoResult);
  }
  if (!failure::IsDefiniteMediaRejection(err)) return Fail(err);
  const int status = http != nullptr ? http->status_code : 0;
  if (status == 400 || status == 413 || status == 422) {
    return Concluded(model::kRecoveryOutcomeNoResult);
  }
  return Concluded(model::kRecoveryOutcomeUnrecoverable);
}

namespace {

// The attempt whose kept create went out and brought no job id back.
zolvex::Result<std::optional<model::ManagedLegacyCreate>> UnansweredCreateRow(
    const repository::Repository& repo, const model::Task& task, model::RouteAttempt* attempt) {
  using None = std::optional<model::ManagedLegacyCreate>;
  if (!Trim(task.provider_request_id).empty()) return None();
  auto latest = repository::LatestRouteAttempt(repo, task.id);
  if (!latest) {
    if (latest.error().Is(repository::kErrNotFound)) return None();
    return Fail(std::move(latest).error());
  }
  if (latest->route_run != task.route_run || latest->dispatch_state == model::kDispatchNotSent ||
      !Trim(latest->provider_request_id).empty()) {
    return None();
  }
  auto kept = repository::ManagedLegacyCreate(repo, latest->id, task.id);
  if (!kept) {
    if (kept.error().Is(repository::kErrNotFound)) return None();
    return Fail(std::move(kept).error());
  }
  if (attempt != nullptr) *attempt = std::move(*latest);
  return None(std::move(*kept));
}

}  // namespace

zolvex::Result<std::optional<TimePoint>> Service::UnansweredLegacyCreate(
    const Context& ctx, const model::Task& task) const {
  ZX_ASSIGN_OR_RETURN(auto kept,
                      UnansweredCreateRow(options_.repo.WithContext(ctx), task, nullptr));
  if (!kept) return std::optional<TimePoint>();
  return std::optional<TimePoint>(kept->created_at);
}

zolvex::Result<std::string> Service::ResendLegacyCreate(const Context& ctx, const model::Task& task,
                                                        const generation::Config& config) const {
  model::RouteAttempt attempt;
  ZX_ASSIGN_OR_RETURN(auto kept,
                      UnansweredCreateRow(options_.repo.WithContext(ctx), task, &attempt));
  if (!kept) return Fail(kErrNoUnansweredCreate);
  if (clock().Now() >= kept->created_at + model::kManagedLegacyCreateResendWindow) {
    return Fail(kErrKeptCreateWindowOver);
  }
  ZX_ASSIGN_OR_RETURN(std::string plain, options_.secrets.Decrypt(kept->request_cipher));
  auto parsed = ParseJson(plain);
  if (!parsed || !parsed->is_object()) return Fail(kErrKeptCreateUnreadable);
  const boost::json::object& o = parsed->get_object();
  auto text = [&o](std::string_view key) -> std::optional<std::string> {
    const boost::json::value* v = o.if_contains(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  };
  const std::optional<std::string> path = text("path");
  const std::optional<std::string> key = text("key");
  std::optional<std::string> body = text("body");
  if (!path || !key || !body) return Fail(kErrKeptCreateUnreadable);
  // Only under the key the attempt's create first went with.
  if (*key != SubmissionKey(task.id, attempt.id)) return Fail(kErrManagedIdentityMismatch);

  Context bound = ctx;
  if (!generation::HasMediaClientFactory(bound) && options_.runtime) {
    bound = options_.runtime->Bind(bound, generation::CallMetaFromContext(bound).first);
  }
  bound = generation::WithTaskContext(WithAttempt(bound, attempt), task);
  auto client = std::dynamic_pointer_cast<managed::MediaClient>(
      generation::NewManagedMediaClient(bound, config));
  if (!client) return Fail(generation::kErrManagedMediaClientNotConnected);
  return client->ResendLegacyCreate(bound, *path, *key, std::move(*body));
}

}  // namespace zolvex::mediaattempt
