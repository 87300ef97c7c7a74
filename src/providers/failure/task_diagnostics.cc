#include "providers/failure/task_diagnostics.h"

#include <algorithm>
#include <array>

#include "base/kernel/kept_readings.h"
#include "base/kernel/time_text.h"
#include "providers/failure/failure.h"
#include "providers/failure/patterns.h"
#include "providers/failure/provider_text.h"

namespace zolvex::failure {
namespace {

template <size_t N>
std::string Vocabulary(std::string_view value, const std::array<std::string_view, N>& words,
                       std::string_view otherwise) {
  for (std::string_view w : words) {
    if (value == w) return std::string(value);
  }
  return std::string(otherwise);
}

constexpr std::array<std::string_view, 3> kExecutionResults = {"completed", "failed", "pending"};
constexpr std::array<std::string_view, 7> kSources = {
    "local_result",     "local_network",    "upstream_http",    "local_response",
    "local_validation", "reference_upload", "upstream_response"};
constexpr std::array<std::string_view, 5> kFailedOperations = {
    "reference_create", "reference_put", "reference_complete", "reference_resume",
    "reference_abort"};
constexpr std::array<std::string_view, 6> kTransportPhases = {
    "dns", "connect", "tls", "request", "response_wait", "response"};
constexpr std::array<std::string_view, 10> kOperations = {
    "image_edit",       "image_generate", "query_or_download",  "submit",
    "reference_create", "reference_put",  "reference_complete", "reference_resume",
    "reference_abort",  "other"};
constexpr std::array<std::string_view, 6> kMethods = {"GET",   "POST",   "PUT",
                                                      "PATCH", "DELETE", "HEAD"};
constexpr std::array<std::string_view, 2> kRoutes = {"direct", "proxy"};
constexpr std::array<std::string_view, 8> kOutcomes = {
    "response_received", "transport_error", "not_dispatched", "http_error",
    "cancelled",         "timeout",         "business_error", "response_limit"};

constexpr size_t kMaxInputImages = 16;

int HttpStatusOrZero(int status) { return status >= 100 && status <= 599 ? status : 0; }

// DiagnosticSummary, whose answers a task list asks again for the same
// stored texts on every poll, kept for the texts seen lately.
std::string KeptDiagnosticSummary(std::string_view text) {
  thread_local KeptReadings<std::string> kept;
  return kept.FindOrRead(text, [](std::string_view t) { return DiagnosticSummary(t); });
}

std::string TimeOrEmpty(const std::string& text) {
  return ParseRfc3339(text) ? text : std::string();
}

}  // namespace

std::string DiagnosticToken(std::string_view text) {
  // A task list shows the same few tokens (versions, platforms, models) on
  // every poll: each text's answer is kept for the texts seen lately.
  thread_local KeptReadings<bool> kept;
  const bool* known = kept.Find(text);
  bool safe = false;
  if (known != nullptr) {
    safe = *known;
  } else {
    safe = Matches(Pat().diagnostic_token, text) && !Matches(Pat().unsafe_id, text) &&
           !HasLocalPath(text) && text.find("://") == std::string_view::npos;
    kept.Keep(text, safe);
  }
  return safe ? std::string(text) : std::string();
}

std::string DiagnosticVersion(std::string_view text) {
  const size_t plus = text.find('+');
  if (plus == std::string_view::npos) return DiagnosticToken(text);
  std::string version = DiagnosticToken(text.substr(0, plus));
  std::string build = DiagnosticToken(text.substr(plus + 1));
  if (version.empty() || build.empty() || version.size() + build.size() >= 120) return {};
  return version + "+" + build;
}

std::optional<model::TaskFailureDiagnostics> SanitizeTaskDiagnostics(
    const std::optional<model::TaskFailureDiagnostics>& diagnostics) {
  if (!diagnostics) return std::nullopt;
  model::TaskFailureDiagnostics d = *diagnostics;
  d.version = DiagnosticVersion(d.version);
  d.platform = DiagnosticToken(d.platform);
  d.execution_result = Vocabulary(d.execution_result, kExecutionResults, "");

  const size_t max_requests = static_cast<size_t>(model::kTaskDiagnosticsMaxRequests);
  if (d.requests.size() > max_requests) {
    const size_t cut = d.requests.size() - max_requests;
    d.omitted_requests += static_cast<int>(cut);
    d.requests.erase(d.requests.begin(), d.requests.begin() + static_cast<ptrdiff_t>(cut));
  }
  for (model::TaskRequestEvidence& r : d.requests) {
    r.operation = Vocabulary(r.operation, kOperations, "unknown");
    r.method = Vocabulary(r.method, kMethods, "unknown");
    r.transport_phase = Vocabulary(r.transport_phase, kTransportPhases, "unknown");
    r.transport_route = Vocabulary(r.transport_route, kRoutes, "unknown");
    r.outcome = Vocabulary(r.outcome, kOutcomes, "unknown");
    if (r.attempt < 0 || r.attempt > 4) r.attempt = 0;
    r.request_id = SanitizeDebugID(r.request_id);
    r.provider_code = SanitizeProviderCode(r.provider_code);
    r.summary = KeptDiagnosticSummary(r.summary);
    r.http_status = HttpStatusOrZero(r.http_status);
    r.started_at = TimeOrEmpty(r.started_at);
  }

  if (d.input) {
    model::TaskDiagnosticInput& in = *d.input;
    in.protocol = DiagnosticToken(in.protocol);
    in.model = DiagnosticToken(in.model);
    in.size = DiagnosticToken(in.size);
    in.quality = DiagnosticToken(in.quality);
    in.count = DiagnosticToken(in.count);
    if (in.images.size() > kMaxInputImages) in.images.resize(kMaxInputImages);
  }

  d.source = Vocabulary(d.source, kSources, "unknown");
  d.summary = KeptDiagnosticSummary(d.summary);
  d.stage = KeptDiagnosticSummary(d.stage);
  if (!d.failed_operation.empty()) {
    d.failed_operation = Vocabulary(d.failed_operation, kFailedOperations, "unknown");
  }
  if (!d.transport_phase.empty()) {
    d.transport_phase = Vocabulary(d.transport_phase, kTransportPhases, "unknown");
  }
  // A provider code only means something for a provider's reply.
  d.provider_code = SanitizeProviderCode(d.provider_code);
  if (d.source != "upstream_http" && d.source != "upstream_response" &&
      d.source != "reference_upload") {
    d.provider_code.clear();
  }
  d.request_id = SanitizeDebugID(d.request_id);
  d.provider_task_id = SanitizeDebugID(d.provider_task_id);
  d.param = SanitizeProviderCode(d.param);
  d.http_status = HttpStatusOrZero(d.http_status);
  d.captured_at = TimeOrEmpty(d.captured_at);
  return d;
}

std::string SanitizeTaskDiagnostics(std::string_view text) {
  std::string s = ReplaceAll(Pat().credential_header, text, "[已隐藏]");
  s = ReplaceAll(Pat().secret, s, "[已隐藏]");
  s = ReplaceAll(Pat().signed_query, s, "");
  return RedactLocalPaths(s, "[路径已隐藏]");
}

}  // namespace zolvex::failure
