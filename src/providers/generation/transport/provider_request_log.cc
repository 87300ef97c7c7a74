/*
 * Turns one observed provider exchange into a call-log row, and manages the context values that
 * row is built from. Call metadata and secret values are put into the Context beforehand;
 * RecordProviderRequest reads both back from the observation's context. It decides success, moves
 * task progress and settlement state in the store, fills and enriches the row, and scrubs secrets
 * from its texts as the last step before the sink. Context values are looked up by type, so the
 * private structs here serve as their keys.
 */
#include "providers/generation/transport/provider_request_log.h"

#include <algorithm>
#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "base/platform/payload_redaction.h"
#include "providers/failure/business.h"
#include "providers/failure/classify.h"
#include "providers/failure/errors.h"
#include "providers/generation/transport/call_log_enrichment.h"
#include "providers/generation/transport/form_query.h"
#include "providers/generation/transport/managed_receipts.h"
#include "providers/generation/transport/provider_progress.h"
#include "providers/modelcatalog/capability_config.h"
#include "providers/modelcatalog/catalogues/system_catalog.h"
#include "store/repository/tasks/media_recovery_store.h"
#include "system/outbound/url.h"

namespace zolvex::generation {
namespace {

struct AnalyticsMeta {
  CallMeta meta;
};
struct RecordedSecrets {
  std::vector<std::string> values;
};

// A meta that holds just a model, channel or capability doesn't count as naming a call, so
// CanonicalCallMeta then falls back to the analytics meta.
bool MetaNamesCall(const CallMeta& m) {
  return !Trim(m.user_id).empty() || !Trim(m.task_id).empty() || !Trim(m.request_kind).empty() ||
         m.concurrency_limit != 0;
}

// Wider than the header check: bare names such as "key" or "sig" and names containing "signature"
// or "credential" count as well, so the value in "?key=..." is collected.
bool CredentialQueryName(std::string_view name) {
  std::string lower = ToLowerAscii(name);
  return IsCredentialName(name) || lower == "key" || lower == "token" || lower == "sig" ||
         lower.find("signature") != std::string::npos ||
         lower.find("credential") != std::string::npos;
}

void AddSecret(std::vector<std::string>& out, std::string value) {
  value = Trim(value);
  // Replacing a value of one to three characters would blot out ordinary text all over the row.
  if (value.size() < 4) return;
  if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(std::move(value));
}

}  // namespace

Context WithAnalyticsCallMeta(const Context& ctx, CallMeta meta) {
  return ctx.WithValue(AnalyticsMeta{std::move(meta)});
}

std::optional<CallMeta> AnalyticsCallMetaFromContext(const Context& ctx) {
  if (const auto* analytics = ctx.Value<AnalyticsMeta>()) return analytics->meta;
  return std::nullopt;
}

CallMeta CanonicalCallMeta(const Context& ctx) {
  auto [runtime, has_runtime] = RuntimeFromContext(ctx);
  if (has_runtime && MetaNamesCall(runtime.call)) return runtime.call;
  if (const auto* analytics = ctx.Value<AnalyticsMeta>()) return analytics->meta;
  return {};
}

// CanonicalCallMeta may return either the runtime's meta or the analytics one, so the kind is
// written to both. An analytics meta is changed only when one exists; none is created here.
Context WithProviderRequestKind(const Context& ctx, std::string kind) {
  Context out = ctx;
  if (const auto* analytics = ctx.Value<AnalyticsMeta>()) {
    CallMeta meta = analytics->meta;
    meta.request_kind = kind;
    out = WithAnalyticsCallMeta(out, std::move(meta));
  }
  return WithRequestKind(out, std::move(kind));
}

std::string ProviderRequestKind(std::string_view method, std::string_view path) {
  if (method == "GET") {
    // Trailing slashes are dropped for the suffix test, so "/v1/videos/abc/content/" is a
    // download, while "/download" counts anywhere in the path.
    std::string_view p = path;
    while (p.ends_with('/')) p.remove_suffix(1);
    if (p.ends_with("/content") || path.find("/download") != std::string_view::npos) {
      return "download";
    }
    return "poll";
  }
  return path.find("repair") != std::string_view::npos ? "repair" : "create";
}

std::string SafeProviderLogError(const Error& err) {
  // An HTTP error gives its status code alone, which keeps the provider's response body out of the
  // log.
  if (const auto* http = err.As<failure::HTTPError>()) {
    return "上游 HTTP " + std::to_string(http->status_code);
  }
  return FirstRunes(err.Text(), 500);
}

Context WithCallSecrets(const Context& ctx, const Config& config) {
  RecordedSecrets secrets;
  // Earlier values are kept, so a second call with another configuration adds to the list instead
  // of replacing it.
  if (const auto* earlier = ctx.Value<RecordedSecrets>()) secrets = *earlier;
  AddSecret(secrets.values, config.api_key);
  AddSecret(secrets.values, config.secret_key);
  for (const auto& header : config.headers) AddSecret(secrets.values, header.value);
  return ctx.WithValue(std::move(secrets));
}

std::vector<std::string> CallSecretValues(const Context& ctx,
                                          const outbound::HttpRequest& request) {
  std::vector<std::string> out;
  if (const auto* recorded = ctx.Value<RecordedSecrets>()) out = recorded->values;
  for (const char* name : {"Authorization", "x-api-key", "x-goog-api-key", "Proxy-Authorization"}) {
    for (const std::string& value : request.headers.Values(name)) {
      AddSecret(out, value);
      // "Bearer abcd1234" is recorded whole and as "abcd1234", because a provider may echo the
      // token without its scheme.
      size_t space = value.find(' ');
      if (space != std::string::npos) AddSecret(out, value.substr(space + 1));
    }
  }
  for (const std::string& name : request.secret_headers) {
    for (const std::string& value : request.headers.Values(name)) AddSecret(out, value);
  }
  for (const auto& [name, value] : request.headers.entries()) {
    if (IsCredentialName(name)) AddSecret(out, value);
  }
  if (auto parsed = outbound::ParseURL(request.url); parsed && parsed->has_query) {
    for (const auto& [name, value] : ParseQuery(parsed->query)) {
      if (CredentialQueryName(name)) AddSecret(out, value);
    }
  }
  return out;
}

std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets) {
  std::vector<std::string> ordered = secrets;
  // Longest first: with "abcd" and "abcd1234" recorded, replacing the shorter one first would
  // leave "1234" in the text.
  std::sort(ordered.begin(), ordered.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : ordered) {
    if (secret.size() < 4) continue;
    size_t at = 0;
    while ((at = text.find(secret, at)) != std::string::npos) {
      text.replace(at, secret.size(), kRedacted);
      // sizeof counts the closing null, so this steps over the 10 characters of the marker. A
      // secret that occurs inside the marker, such as "REDACTED", would otherwise be found again
      // without end.
      at += sizeof(kRedacted) - 1;
    }
  }
  return text;
}

CallMeta TaskAnalyticsContext(const model::Task& task) {
  CallMeta meta;
  meta.user_id = task.user_id;
  meta.task_id = task.id;
  meta.project_id = task.project_id;
  meta.task_type = task.type;
  meta.trace_id = task.trace_id;
  meta.request_id = task.request_id;
  meta.operation = task.operation;
  meta.model = task.model;
  meta.provider_request_id = task.provider_request_id;
  meta.capability = modelcatalog::CapabilityFromTaskType(task.type);
  auto input = ParseJsonObject(task.input_json);
  if (!input) return meta;
  const boost::json::value* mode = JsonFind(*input, "mode");
  const boost::json::value* config_json = JsonFind(*input, "config");
  // Each early return leaves a usable meta made from the task's own columns; the configuration
  // only refines it.
  if (mode == nullptr || config_json == nullptr) return meta;
  Config config;
  if (!DecodeConfig(WriteJson(*config_json), config)) return meta;
  meta.channel_id = Trim(config.channel_id).empty()
                        ? modelcatalog::SystemChannelIDFromBaseURL(config.base_url)
                        : config.channel_id;
  meta.model = FirstNonEmpty({config.channel_model_key, config.model, task.model});
  meta.video_seconds = config.video_seconds.Or(0);
  std::string capability = modelcatalog::NormalizeCapability(
      mode->is_string() ? std::string_view(mode->get_string()) : std::string_view());
  if (!capability.empty()) meta.capability = capability;
  return meta;
}

model::ApiCallLog CallLogRowFor(const CallMeta& meta) {
  model::ApiCallLog row;
  row.source = "backend-task";
  row.user_id = meta.user_id;
  row.trace_id = meta.trace_id;
  row.request_id = meta.request_id;
  row.channel_id = meta.channel_id;
  row.task_id = meta.task_id;
  row.capability = meta.capability;
  row.operation = meta.operation;
  row.model = meta.model;
  return row;
}

void RecordProviderRequest(const repository::Repository* store, const CallLogSink& sink,
                           const TransportObservation& obs, TimePoint now) {
  if (!sink || !obs.request) return;
  const outbound::HttpRequest& request = *obs.request;
  CallMeta meta = CanonicalCallMeta(obs.request_context);
  auto parsed = outbound::ParseURL(request.url);
  std::string path = parsed ? parsed->path : std::string();

  // A 2xx status isn't enough: {"success":false,"message":"x"} with status 200 is a failed call. A
  // call without a reply has status 0 and fails the range test too.
  bool failed = obs.err.has_value() || obs.status_code < 200 || obs.status_code > 299 ||
                failure::ResponseBusinessFailure(obs.body).failed;
  std::string kind = Trim(meta.request_kind).empty() ? ProviderRequestKind(request.method, path)
                                                     : meta.request_kind;
  bool create_or_poll = kind == "create" || kind == "poll";
  if (!failed && create_or_poll && (meta.capability == "image" || meta.capability == "video")) {
    SyncProviderTaskProgress(store, meta.task_id, obs.body);
  }
  if (store != nullptr && !Trim(meta.task_id).empty() && meta.capability == "video" &&
      create_or_poll) {
    // Unlike the progress step, this doesn't look at the failed flag, so settlement fields in an
    // error reply are stored as well. One of the two fields is enough for the write.
    ZolvexVideoSettlement settlement = ExtractZolvexVideoSettlementBytes(obs.body);
    if (settlement.usage_state || settlement.reconcile_deadline) {
      (void)repository::UpdateTaskNoltVideoSettlement(*store, meta.task_id, settlement.usage_state,
                                                      settlement.reconcile_deadline);
    }
  }

  model::ApiCallLog row = CallLogRowFor(meta);
  row.concurrency_limit = static_cast<int>(meta.concurrency_limit);
  row.request_kind = kind;
  row.api_format = Trim(request.headers.Get("x-goog-api-key")).empty() ? "openai" : "gemini";
  row.method = request.method;
  row.path = path;
  row.status = std::string(failed ? model::kApiCallFailed : model::kApiCallSucceeded);
  row.status_code = obs.status_code;
  // Clamped so that an end time earlier than the start gives 0, not a negative duration.
  row.duration_ms = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(now - obs.started_at).count());
  // Rebuilt without the query string, where a key may travel. A URL that doesn't parse leaves the
  // path and this field empty.
  if (parsed) row.upstream_url = parsed->scheme + "://" + parsed->HostPort() + path;
  row.provider_request_id = meta.provider_request_id;
  row.request_content_type = request.headers.Get("Content-Type");
  row.request_body = platform::SanitizeAPICallPayload(request.body, row.request_content_type);
  row.response_body = platform::SanitizeAPICallPayload(obs.body, obs.headers.Get("Content-Type"));
  row.started_at = obs.started_at;
  // Only a video create gets its seconds here. Without a configured length the default is 5 for a
  // model name containing "seedance" in any letter case or for the tasks path, and 6 otherwise, so
  // "kling" on "/v1/videos" gets 6.
  if (kind == "create" && meta.capability == "video") {
    int64_t seconds = meta.video_seconds;
    if (seconds < 1) {
      bool seedance = ToLowerAscii(meta.model).find("seedance") != std::string::npos ||
                      path.find("/contents/generations/tasks") != std::string::npos;
      seconds = seedance ? 5 : 6;
    }
    row.video_seconds = static_cast<int>(seconds);
  }

  EnrichAPICallLog(&row, obs.body);
  // Repeated after the enrichment, which may take an id from the reply: a poll for "vid_meta"
  // answered with the id "vid_other" keeps "vid_meta". A create is left out, so that an id found
  // in its reply stands.
  if (meta.capability == "video" && kind != "create" && !Trim(meta.provider_request_id).empty()) {
    row.provider_request_id = meta.provider_request_id;
  }
  // A call that never got a reply is summarised from its error: the
  // reply-based summary would only say "unknown".
  if (row.status == model::kApiCallFailed && obs.err && obs.status_code == 0) {
    failure::Failure f = failure::ClassifyError(obs.err);
    row.error_code = FirstNonEmpty({f.provider_code, f.category, "unknown"});
    row.error = f.UserMessage();
  }

  // Must stay after the enrichment and the error summary, since both write fields that can repeat
  // provider text, such as an echoed key.
  std::vector<std::string> secrets = CallSecretValues(obs.request_context, request);
  for (std::string* text :
       {&row.path, &row.upstream_url, &row.request_body, &row.response_body, &row.error,
        &row.error_code, &row.provider_status, &row.provider_request_id}) {
    *text = ScrubSecrets(std::move(*text), secrets);
  }
  sink(std::move(row));
}

}  // namespace zolvex::generation
