/*
 * Collects what a failed task may show to support, one record per provider exchange. A recorder is
 * put into a context value; each exchange made under that context looks it up, completes the
 * evidence the transport began and appends it under the recorder's mutex. When the task fails, the
 * capture step reads the requests already held by the task's diagnostics, so the snapshot has to
 * be on the task before capture runs. Capture then builds a new record from the error and replaces
 * the old one. The call-log safety net works apart from the recorder and needs just the store, the
 * error and the task.
 */
#include "providers/generation/transport/request_evidence.h"

#include <algorithm>

#include "base/buildinfo/buildinfo.h"
#include "base/kernel/app_error.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"
#include "providers/failure/business.h"
#include "providers/failure/classify.h"
#include "providers/failure/errors.h"
#include "providers/failure/provider_text.h"
#include "providers/failure/stored.h"
#include "providers/failure/task_diagnostics.h"
#include "providers/generation/mode.h"
#include "providers/generation/references/reference_upload.h"
#include "providers/generation/transport/provider_request_log.h"
#include "store/repository/tasks/api_call_analytics.h"
#include "system/outbound/errors.h"
#include "system/outbound/url.h"

namespace zolvex::generation {
namespace {

// The type itself is the lookup key in the context. Being local to this file, it can be reached
// from elsewhere through TaskRequestEvidenceFromContext alone.
struct EvidenceRecorderValue {
  std::shared_ptr<RequestEvidenceRecorder> recorder;
};

// Compared with task.stage by exact match, so the text must stay equal to the stage the task
// carries while its result is fetched.
constexpr std::string_view kResultTransferStage = "正在取回生成结果";
constexpr size_t kFailedAttemptErrorRunes = 2000;

#if defined(__x86_64__)
constexpr std::string_view kBuildArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kBuildArch = "arm64";
#elif defined(__i386__)
constexpr std::string_view kBuildArch = "386";
#elif defined(__arm__)
constexpr std::string_view kBuildArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kBuildArch = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
constexpr std::string_view kBuildArch = "ppc64le";
#elif defined(__s390x__)
constexpr std::string_view kBuildArch = "s390x";
#else
// A 32-bit RISC-V or big-endian PowerPC build ends here too, since the branches above ask for the
// 64-bit and little-endian forms.
constexpr std::string_view kBuildArch = "unknown";
#endif

model::TaskFailureDiagnostics Sanitized(const model::TaskFailureDiagnostics& record) {
  return *failure::SanitizeTaskDiagnostics(record);
}

// One non-blank field is enough to treat the exchange as a reference upload.
bool CarriesUploadMeta(const failure::ReferenceUploadMeta& meta) {
  return !Trim(meta.stage).empty() || !Trim(meta.kind).empty();
}

// The path is tested before the method, so a POST to /v1/images/edits is "image_edit" and not
// "submit". A URL that does not parse leaves the path empty and the method decides. Suffix
// matching lets a provider's base path stand in front.
std::string EvidenceOperation(const outbound::HttpRequest& request) {
  auto parsed = outbound::ParseURL(request.url);
  std::string_view path = parsed ? std::string_view(parsed->path) : std::string_view();
  if (path.ends_with("/images/edits")) return "image_edit";
  if (path.ends_with("/images/generations")) return "image_generate";
  if (request.method == "GET") return "query_or_download";
  if (request.method == "POST") return "submit";
  return "other";
}

// A message of blanks counts as absent; a real one is returned untrimmed.
std::string ProviderMessageOr(const failure::Failure& f, std::string fallback) {
  return Trim(f.provider_message).empty() ? std::move(fallback) : f.provider_message;
}

void Scrub(std::vector<std::string*> texts, const std::vector<std::string>& secrets) {
  if (secrets.empty()) return;
  for (std::string* text : texts) *text = ScrubSecrets(std::move(*text), secrets);
}

}  // namespace

std::string DiagnosticsPlatform() { return "linux/" + std::string(kBuildArch); }

// The result word is written into the record itself, so a later snapshot overwrites it. The lock
// covers the copy as well, which the caller may then read without it.
model::TaskFailureDiagnostics RequestEvidenceRecorder::Snapshot(bool completed) {
  std::lock_guard lock(mu_);
  record_.execution_result =
      std::string(completed ? model::kExecutionResultCompleted : model::kExecutionResultFailed);
  return Sanitized(record_);
}

void RequestEvidenceRecorder::Append(model::TaskRequestEvidence evidence) {
  std::lock_guard lock(mu_);
  auto& requests = record_.requests;
  // At a cap of 8 holding requests 1 to 8, the ninth removes number 2 and leaves 1, 3 to 9.
  // Erasing the second element needs a cap of at least two.
  if (static_cast<int>(requests.size()) >= model::kTaskDiagnosticsMaxRequests) {
    // The first request says how the task began; the latest ones how it
    // ended. The oldest of the middle goes.
    requests.erase(requests.begin() + 1);
    // Adds to the number taken over from an earlier route attempt, so the total spans the
    // attempts.
    ++record_.omitted_requests;
  }
  requests.push_back(std::move(evidence));
}

// Replaces the whole summary, including one taken over from an earlier attempt.
void RequestEvidenceRecorder::SetInput(model::TaskDiagnosticInput input) {
  std::lock_guard lock(mu_);
  record_.input = std::move(input);
}

std::pair<Context, std::shared_ptr<RequestEvidenceRecorder>> WithTaskRequestEvidence(
    const Context& ctx, const std::optional<model::TaskFailureDiagnostics>& previous) {
  model::TaskFailureDiagnostics record;
  record.version = buildinfo::Current().version;
  record.platform = DiagnosticsPlatform();
  record.source = "unknown";
  // Requests, their omitted count and the input carry over; source, version and platform are set
  // anew, and the earlier execution result is left behind.
  if (previous) {
    model::TaskFailureDiagnostics earlier = Sanitized(*previous);
    record.requests = std::move(earlier.requests);
    record.omitted_requests = earlier.omitted_requests;
    record.input = std::move(earlier.input);
  }
  auto recorder = std::make_shared<RequestEvidenceRecorder>(std::move(record));
  // The context and the caller share one recorder. Calls must be made under the returned context,
  // or their evidence finds no recorder.
  return {ctx.WithValue(EvidenceRecorderValue{recorder}), recorder};
}

std::shared_ptr<RequestEvidenceRecorder> TaskRequestEvidenceFromContext(const Context& ctx) {
  const auto* v = ctx.Value<EvidenceRecorderValue>();
  return v ? v->recorder : nullptr;
}

void RecordTaskDiagnosticInput(const Context& ctx, const Input& input) {
  std::shared_ptr<RequestEvidenceRecorder> recorder = TaskRequestEvidenceFromContext(ctx);
  if (!recorder) return;
  const Config& c = input.config;
  model::TaskDiagnosticInput summary;
  summary.protocol = c.interface_type;
  summary.model = c.model;
  summary.size = c.size;
  summary.count = c.count.text;
  summary.quality = c.quality;
  // The video quality field stands in when the mode is video and the general quality is blank.
  if (ParseGenerationMode(input.mode) == GenerationMode::kVideo && Trim(summary.quality).empty()) {
    summary.quality = c.vquality;
  }
  // Counts code points, not bytes: "一只猫 in rain" gives 11. The prompt text itself stays out of the
  // summary.
  summary.prompt_chars = static_cast<int>(RuneCount(input.prompt));
  summary.image_count = static_cast<int>(input.reference_images.size());
  summary.video_count = static_cast<int>(input.reference_videos.size());
  summary.audio_count = static_cast<int>(input.reference_audios.size());
  for (const Media& m : input.reference_images) {
    // Caps the per-image sizes, not the count: 20 images give image_count 20 and 16 size entries.
    if (summary.images.size() >= 16) break;
    summary.images.push_back({.bytes = m.bytes,
                              .width = static_cast<int>(m.width),
                              .height = static_cast<int>(m.height)});
  }
  if (input.image_capability) {
    // Tells "no limits known" apart from a recorded limit of zero.
    summary.image_limits_recorded = true;
    summary.max_images = static_cast<int>(input.image_capability->references.max_images);
    summary.max_image_bytes = input.image_capability->references.max_image_bytes;
  }
  recorder->SetInput(std::move(summary));
}

void RecordTaskRequestEvidence(const Context& ctx, const outbound::HttpRequest& request,
                               std::string_view body, const std::optional<Error>& err,
                               model::TaskRequestEvidence evidence, TimePoint now) {
  std::shared_ptr<RequestEvidenceRecorder> recorder = TaskRequestEvidenceFromContext(ctx);
  if (!recorder) return;
  evidence.operation = EvidenceOperation(request);
  evidence.method = request.method;
  // A streamed body is not in request.body, so its declared length is used.
  evidence.request_bytes =
      request.body_reader ? request.body_length : static_cast<int64_t>(request.body.size());
  failure::ReferenceUploadMeta upload = ReferenceUploadMetaFromContext(ctx);
  bool uploading = CarriesUploadMeta(upload);
  if (uploading) {
    // The upload stage outranks the operation read from the URL: stage "put" gives "reference_put"
    // even on an image edit path. The label stays as summary unless a failure below replaces it.
    evidence.operation = "reference_" + upload.stage;
    evidence.attempt = upload.attempt;
    evidence.summary = upload.Label();
  }
  // Kept aside because the outcome is overwritten next; it is put back after classification and so
  // wins over the words chosen there.
  bool hit_limit = evidence.outcome == "response_limit";
  evidence.outcome = "response_received";
  std::optional<failure::Failure> classified;
  if (err) {
    // Later assignments win. A deadline hit after dispatch is "timeout", before dispatch
    // "not_dispatched", while a cancelled call stays "cancelled" even if it was not sent.
    evidence.outcome = evidence.http_status >= 400 ? "http_error" : "transport_error";
    bool canceled = err->Is(kErrCanceled);
    if (canceled) evidence.outcome = "cancelled";
    if (err->Is(kErrDeadlineExceeded)) evidence.outcome = "timeout";
    if (!evidence.dispatched && !canceled) evidence.outcome = "not_dispatched";
    classified = failure::ClassifyTaskFailure(err);
    evidence.summary = ProviderMessageOr(*classified, err->Text());
    evidence.provider_code = classified->provider_code;
  } else if (failure::ResponseBusinessFailure(body).failed) {
    evidence.outcome = "business_error";
    classified = failure::ClassifyText(body);
    evidence.summary = ProviderMessageOr(*classified, classified->UserMessage());
    evidence.provider_code = classified->provider_code;
  }
  // A blank classified id leaves the one the transport filled in.
  if (classified && !Trim(classified->request_id).empty()) {
    evidence.request_id = classified->request_id;
  }
  // An unreadable start time leaves the duration as it came. A clock that stepped back gives 0,
  // not a negative value.
  if (auto started = ParseRfc3339(evidence.started_at)) {
    evidence.duration_ms = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(now - *started).count());
  }
  if (hit_limit) evidence.outcome = "response_limit";
  // Runs after the general classification because it replaces its summary: the upload error's own
  // code, id and text if the chain holds one, else the upload label followed by a shortened error
  // text.
  if (uploading && err) {
    if (auto link = failure::FindLink<failure::ReferenceUploadError>(*err)) {
      const auto* e = link->OwnDetail<failure::ReferenceUploadError>();
      evidence.provider_code = e->code;
      evidence.request_id = e->request_id;
      evidence.summary = link->Text();
    } else {
      evidence.summary = upload.Label() + "：" + failure::DiagnosticSummary(err->Text());
    }
  }
  // Has to follow the last write to these texts and precede Append, which stores them as they are.
  Scrub({&evidence.summary, &evidence.request_id, &evidence.provider_code},
        CallSecretValues(ctx, request));
  recorder->Append(std::move(evidence));
}

void CaptureTaskFailureDiagnostics(model::Task& task, const std::optional<Error>& err,
                                   std::string_view source, TimePoint now,
                                   const std::vector<std::string>& secrets) {
  if (!err) return;
  failure::Failure f = failure::ClassifyTaskFailure(err);
  model::TaskFailureDiagnostics d;
  d.source = std::string(source);
  d.summary = ProviderMessageOr(f, err->Text());
  d.request_id = f.request_id;
  d.provider_task_id = f.task_id;
  d.param = f.param;
  d.stage = task.stage;
  d.captured_at = FormatRfc3339(now);
  d.version = buildinfo::Current().version;
  d.platform = DiagnosticsPlatform();
  // Copied before the assignment at the end replaces the task's old diagnostics.
  if (task.failure_diagnostics) {
    d.requests = task.failure_diagnostics->requests;
    d.omitted_requests = task.failure_diagnostics->omitted_requests;
    d.input = task.failure_diagnostics->input;
    d.execution_result = task.failure_diagnostics->execution_result;
  }
  if (source == "local_result") {
    d.stage = f.category == "local_disk_full" ? "保存生成结果（磁盘空间不足）" : "本地结果处理";
  }
  // Points into d.requests, which must not change from here to the end.
  const model::TaskRequestEvidence* last = d.requests.empty() ? nullptr : &d.requests.back();
  // Sets a starting point that the error kinds below can still override: with an HTTP 502 the
  // source becomes "upstream_http" and the status 502, but this stage stays.
  if (last != nullptr && last->outcome == "response_limit") {
    d.source = "local_response";
    d.stage = "本地响应大小校验";
    d.request_id = last->request_id;
    d.http_status = last->http_status;
  }
  // The managed client's task and payload errors name no request of their
  // own; the last recorded exchange does.
  auto from_last_request = [&] {
    // The request id is filled in when blank, whereas the status is taken over regardless.
    if (last == nullptr) return;
    if (Trim(d.request_id).empty()) d.request_id = last->request_id;
    d.http_status = last->http_status;
  };
  const bool has_provider_task = !Trim(task.provider_request_id).empty();
  // An error chain can match several kinds, and the first match in this order decides.
  if (err->As<failure::VideoPersistError>() != nullptr) {
    d.source = "local_result";
    d.stage = "保存视频结果";
    d.summary = err->Text();
  } else if (auto link = failure::FindLink<failure::ReferenceUploadError>(*err)) {
    const auto* e = link->OwnDetail<failure::ReferenceUploadError>();
    d.source = "reference_upload";
    d.stage = e->meta.Label();
    d.summary = err->Text();
    d.failed_operation = "reference_" + e->meta.stage;
    d.transport_phase = e->transport_phase;
    d.http_status = e->http_status;
    d.provider_code = e->code;
    d.request_id = e->request_id;
  } else if (err->As<outbound::DNSResolutionError>() != nullptr) {
    d.source = "local_network";
    d.transport_phase = "dns";
    d.stage = "解析模型服务域名";
    // Fetching the result outranks polling: an existing provider task changes the stage only when
    // no download was under way.
    if (err->As<failure::VideoDownloadError>() != nullptr || task.stage == kResultTransferStage) {
      d.stage = "取回生成结果（DNS 解析）";
    } else if (has_provider_task) {
      d.stage = "查询原任务（DNS 解析）";
    }
  } else if (const auto* http = err->As<failure::HTTPError>()) {
    d.source = "upstream_http";
    d.http_status = http->status_code;
    d.provider_code = f.provider_code;
    d.request_id = Trim(f.request_id).empty() ? http->request_id : f.request_id;
    // Rebuilds the summary from the HTTP error's own status and body instead of the whole chain's
    // classification.
    if (err->As<failure::ImageRecoveryError>() != nullptr) {
      failure::Failure hf = failure::ClassifyHTTP(http->status_code, "", http->body);
      d.summary = ProviderMessageOr(hf, hf.UserMessage());
    }
  } else if (const auto* media = err->As<failure::MediaHTTPError>()) {
    d.source = "upstream_http";
    d.http_status = media->status_code;
    d.provider_code = f.provider_code;
    d.request_id = Trim(f.request_id).empty() ? media->request_id : f.request_id;
  } else if (err->As<failure::MediaTaskError>() != nullptr) {
    d.source = "upstream_response";
    d.provider_code = f.provider_code;
    from_last_request();
  } else if (err->As<failure::PayloadError>() != nullptr) {
    d.source = "upstream_response";
    d.provider_code = f.provider_code;
    if (f.category == "input_inaccessible") {
      d.stage = "上游读取参考素材";
    } else if (has_provider_task) {
      d.stage = "上游任务处理";
    }
    from_last_request();
  } else if (const AppError* app = FindAppError(*err);
             app != nullptr && app->status == 400 && source != "local_result") {
    d.source = "local_validation";
    d.summary = app->message;
  }
  // Placed after the branches because several of them rewrite the summary, stage and ids.
  Scrub({&d.summary, &d.stage, &d.request_id, &d.provider_task_id, &d.param, &d.provider_code},
        secrets);
  task.failure_diagnostics = Sanitized(d);
}

void EnsureFailedProviderAttemptLogged(const repository::Repository* store,
                                       const std::optional<Error>& err,
                                       const FailedAttemptLogHooks& hooks, const model::Task& task,
                                       TimePoint now) {
  if (store == nullptr || !err || Trim(task.id).empty()) return;
  auto found = repository::HasAPICallLogForTask(*store, task.id);
  // When the lookup fails, nothing is written, since a row might already exist.
  if (!found) {
    hooks.log.WithComponent("generation")
        .Warn("provider attempt log lookup failed: task_id=" + task.id +
              " error=" + found.error().Text());
    return;
  }
  if (*found) return;
  // A copy takes the opened input, so the caller's task keeps its stored form. If opening fails,
  // the stored text is used as it is.
  model::Task plain = task;
  if (hooks.plain_input) {
    if (auto json = hooks.plain_input(task.input_json)) plain.input_json = std::move(*json);
  }
  CallMeta meta = TaskAnalyticsContext(plain);
  model::ApiCallLog row = CallLogRowFor(meta);
  row.request_kind = "create";
  row.api_format = "internal";
  row.method = "INTERNAL";
  row.status = std::string(model::kApiCallFailed);
  row.provider_request_id = meta.provider_request_id;
  // An HTTP error shows that a request was answered, so it is tested before the provider id.
  // Without one, a blank id means nothing was sent, and a known id means the task's state was
  // lost.
  if (const auto* http = err->As<failure::HTTPError>()) {
    row.path = "/task/provider-request";
    row.error_code = "provider_request_unlogged";
    row.status_code = http->status_code;
  } else if (Trim(meta.provider_request_id).empty()) {
    row.path = "/task/provider-preflight";
    row.error_code = "request_not_sent";
  } else {
    row.path = "/task/provider-state";
    row.error_code = "provider_state_unlogged";
  }
  if (hooks.user_text) {
    row.error =
        ScrubSecrets(FirstRunes(hooks.user_text(*err), kFailedAttemptErrorRunes), hooks.secrets);
  }
  // A task that did not start falls back to now and so gets a duration of 0.
  row.started_at = task.started_at.value_or(now);
  row.created_at = now;
  row.duration_ms = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(now - row.started_at).count());
  if (!hooks.store_row) return;
  // A failed write is logged and goes no further, because the function returns nothing to its
  // caller.
  Status st = hooks.store_row(std::move(row));
  if (!st) {
    hooks.log.WithComponent("generation")
        .Warn("provider attempt log write failed: task_id=" + task.id +
              " error=" + st.error().Text());
  }
}

}  // namespace zolvex::generation
