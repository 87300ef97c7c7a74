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

// The record is screened in place: nearly every value already passes, so a
// value is only written when it changes.
template <size_t N>
void KeepVocabulary(std::string& value, const std::array<std::string_view, N>& words,
                    std::string_view otherwise) {
  for (std::string_view w : words) {
    if (value == w) return;
  }
  value = otherwise;
}

void KeepChanged(std::string& value, std::string screened) {
  if (value != screened) value = std::move(screened);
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
void KeepDiagnosticSummary(std::string& text) {
  thread_local KeptReadings<std::string> kept;
  if (const std::string* known = kept.Find(text)) {
    if (*known != text) text = *known;
    return;
  }
  std::string summary = DiagnosticSummary(text);
  kept.Keep(text, summary);
  text = std::move(summary);
}

void KeepTime(std::string& text) {
  if (!ParseRfc3339(text)) text.clear();
}

// Whether DiagnosticToken keeps the text.
bool SafeToken(std::string_view text) {
  // A task list shows the same few tokens (versions, platforms, models) on
  // every poll: each text's answer is kept for the texts seen lately.
  thread_local KeptReadings<bool> kept;
  if (const bool* known = kept.Find(text)) return *known;
  const bool safe = Matches(Pat().diagnostic_token, text) && !Matches(Pat().unsafe_id, text) &&
                    !HasLocalPath(text) && text.find("://") == std::string_view::npos;
  kept.Keep(text, safe);
  return safe;
}

// Whether DiagnosticVersion keeps the text, which it gives back whole or
// not at all.
bool SafeVersion(std::string_view text) {
  const size_t plus = text.find('+');
  if (plus == std::string_view::npos) return SafeToken(text);
  const std::string_view version = text.substr(0, plus), build = text.substr(plus + 1);
  return SafeToken(version) && SafeToken(build) && version.size() + build.size() < 120;
}

void KeepToken(std::string& text) {
  if (!SafeToken(text)) text.clear();
}

}  // namespace

std::string DiagnosticToken(std::string_view text) {
  return SafeToken(text) ? std::string(text) : std::string();
}

std::string DiagnosticVersion(std::string_view text) {
  return SafeVersion(text) ? std::string(text) : std::string();
}

std::optional<model::TaskFailureDiagnostics> SanitizeTaskDiagnostics(
    const std::optional<model::TaskFailureDiagnostics>& diagnostics) {
  if (!diagnostics) return std::nullopt;
  model::TaskFailureDiagnostics d = *diagnostics;
  if (!SafeVersion(d.version)) d.version.clear();
  KeepToken(d.platform);
  KeepVocabulary(d.execution_result, kExecutionResults, "");

  const size_t max_requests = static_cast<size_t>(model::kTaskDiagnosticsMaxRequests);
  if (d.requests.size() > max_requests) {
    const size_t cut = d.requests.size() - max_requests;
    d.omitted_requests += static_cast<int>(cut);
    d.requests.erase(d.requests.begin(), d.requests.begin() + static_cast<ptrdiff_t>(cut));
  }
  for (model::TaskRequestEvidence& r : d.requests) {
    KeepVocabulary(r.operation, kOperations, "unknown");
    KeepVocabulary(r.method, kMethods, "unknown");
    KeepVocabulary(r.transport_phase, kTransportPhases, "unknown");
    KeepVocabulary(r.transport_route, kRoutes, "unknown");
    KeepVocabulary(r.outcome, kOutcomes, "unknown");
    if (r.attempt < 0 || r.attempt > 4) r.attempt = 0;
    KeepChanged(r.request_id, SanitizeDebugID(r.request_id));
    KeepChanged(r.provider_code, SanitizeProviderCode(r.provider_code));
    KeepDiagnosticSummary(r.summary);
    r.http_status = HttpStatusOrZero(r.http_status);
    KeepTime(r.started_at);
  }

  if (d.input) {
    model::TaskDiagnosticInput& in = *d.input;
    KeepToken(in.protocol);
    KeepToken(in.model);
    KeepToken(in.size);
    KeepToken(in.quality);
    KeepToken(in.count);
    if (in.images.size() > kMaxInputImages) in.images.resize(kMaxInputImages);
  }

  KeepVocabulary(d.source, kSources, "unknown");
  KeepDiagnosticSummary(d.summary);
  KeepDiagnosticSummary(d.stage);
  if (!d.failed_operation.empty()) KeepVocabulary(d.failed_operation, kFailedOperations, "unknown");
  if (!d.transport_phase.empty()) KeepVocabulary(d.transport_phase, kTransportPhases, "unknown");
  // A provider code only means something for a provider's reply.
  if (d.source != "upstream_http" && d.source != "upstream_response" &&
      d.source != "reference_upload") {
    d.provider_code.clear();
  } else {
    KeepChanged(d.provider_code, SanitizeProviderCode(d.provider_code));
  }
  KeepChanged(d.request_id, SanitizeDebugID(d.request_id));
  KeepChanged(d.provider_task_id, SanitizeDebugID(d.provider_task_id));
  KeepChanged(d.param, SanitizeProviderCode(d.param));
  d.http_status = HttpStatusOrZero(d.http_status);
  KeepTime(d.captured_at);
  return d;
}

std::string SanitizeTaskDiagnostics(std::string_view text) {
  std::string s = ReplaceAll(Pat().credential_header, text, "[已隐藏]");
  s = ReplaceAll(Pat().secret, s, "[已隐藏]");
  s = ReplaceAll(Pat().signed_query, s, "");
  return RedactLocalPaths(s, "[路径已隐藏]");
}

}  // namespace zolvex::failure
