/*
 * Fills a provider call's log row from the reply body: token counts, status, job id, media count
 * and, for a failed call, an error code and text. EnrichAPICallLog first looks for an id in the
 * request path, then splits the body into JSON payloads, one for a plain reply or one per event of
 * a stream, and applies them in order, so a later payload can overwrite what an earlier one set.
 * The failure is classified last, because a payload can itself turn the row to failed.
 */
#include "providers/generation/transport/call_log_enrichment.h"

#include <array>
#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <optional>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/failure/classify.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

// Path words that name an endpoint and so are not taken for a job id: "/v1/images/generations"
// yields none.
constexpr std::array<std::string_view, 12> kEndpointSegments = {
    "edits",     "tasks",      "images",      "speech",      "videos",       "messages",
    "responses", "variations", "completions", "generations", "translations", "transcriptions"};

bool IsEndpointSegment(std::string_view segment) {
  std::string s = ToLowerAscii(Trim(segment));
  for (std::string_view e : kEndpointSegments) {
    if (s == e) return true;
  }
  return false;
}

// A JSON number as a signed 64-bit count, a fraction cut toward zero.
std::optional<int64_t> CountValue(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    uint64_t u = v->get_uint64();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (v->is_double()) {
    double d = std::trunc(v->get_double());
    if (!std::isfinite(d)) return std::nullopt;
    // The bounds lie just inside the int64 range (about 9.22e18), because casting a double outside
    // that range is undefined.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<int64_t> FirstCount(const json::object& o,
                                  std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    // The first key holding a number wins, even a zero: {"input_tokens":0,"prompt_tokens":7} gives
    // 0. A number written as a string is skipped.
    if (auto n = CountValue(JsonFind(o, key))) return n;
  }
  return std::nullopt;
}

std::string FirstText(const json::object& o, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const json::value* v = JsonFind(o, key);
    if (v == nullptr || !v->is_string()) continue;
    std::string text = Trim(std::string_view(v->get_string()));
    if (!text.empty()) return text;
  }
  return "";
}

const json::object* ObjectAt(const json::object& o, std::string_view key) {
  const json::value* v = JsonFind(o, key);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

// Lifts the members of a nested object to the top level, where the outer value wins over an inner
// one of the same name.
void CopyMissingKeys(json::object& payload, std::string_view key) {
  const json::object* inner = ObjectAt(payload, key);
  if (inner == nullptr) return;
  // The copy is needed because adding keys to the payload can move its storage and leave `inner`
  // dangling.
  json::object copy = *inner;
  for (const auto& [k, v] : copy) {
    if (!payload.contains(k)) payload[k] = v;
  }
}

void EnrichFromUsage(model::ApiCallLog& row, const json::object& usage) {
  auto in = FirstCount(usage, {"input_tokens", "prompt_tokens"});
  auto out = FirstCount(usage, {"output_tokens", "completion_tokens"});
  if (in) row.input_tokens = *in;
  if (out) row.output_tokens = *out;
  if (in || out) row.usage_available = true;
  // For these video tasks the total stands in for a missing output count: {"total_tokens":900}
  // gives 900 output tokens. Usage counts as available just when the output is above zero.
  if (row.capability == "video" &&
      row.path.find("/contents/generations/tasks") != std::string::npos) {
    if (row.output_tokens == 0) row.output_tokens = FirstCount(usage, {"total_tokens"}).value_or(0);
    row.usage_available = row.output_tokens > 0;
  }
  int64_t cached = 0;
  // The detail objects are tried before the flat keys, and a zero moves on to the next source.
  for (std::string_view details : {"input_tokens_details", "prompt_tokens_details"}) {
    if (cached != 0) break;
    if (const json::object* d = ObjectAt(usage, details)) {
      cached = FirstCount(*d, {"cached_tokens", "cache_read_input_tokens"}).value_or(0);
    }
  }
  if (cached == 0) {
    cached =
        FirstCount(usage, {"cached_tokens", "cache_read_input_tokens", "prompt_cache_hit_tokens"})
            .value_or(0);
  }
  row.cached_tokens = cached;
}

void EnrichFromPayload(model::ApiCallLog& row, json::object payload) {
  // Read before "data" is lifted, so that its task id wins over one at the top level.
  std::string generation_task_id;
  if (const json::object* data = ObjectAt(payload, "data")) {
    if (row.capability == "video" && row.path.find("/v1/video/generations") != std::string::npos) {
      generation_task_id = FirstText(*data, {"task_id", "taskId"});
    }
    CopyMissingKeys(payload, "data");
  }
  // Comes after "data", so a key found in both keeps the value from "data".
  CopyMissingKeys(payload, "response");
  if (const json::object* usage = ObjectAt(payload, "usage")) EnrichFromUsage(row, *usage);
  if (const json::object* meta = ObjectAt(payload, "usageMetadata")) {
    auto in = CountValue(JsonFind(*meta, "promptTokenCount"));
    auto out = CountValue(JsonFind(*meta, "candidatesTokenCount"));
    if (in) row.input_tokens = *in;
    if (out) row.output_tokens = *out;
    if (in || out) row.usage_available = true;
    row.cached_tokens = CountValue(JsonFind(*meta, "cachedContentTokenCount")).value_or(0);
  }
  std::string status = FirstText(payload, {"status"});
  // A payload without a status keeps the one the row already has.
  if (status.empty()) status = Trim(row.provider_status);
  row.provider_status = ToLowerAscii(status);
  if (row.provider_status == "failed" || row.provider_status == "cancelled" ||
      row.provider_status == "expired") {
    row.status = std::string(model::kApiCallFailed);
  }
  std::string kind = Trim(row.request_kind);
  // An empty kind counts as a create call. A failed create takes no id from the payload, while
  // other failed calls still do. The check relies on the status set just above.
  if (!(row.status == model::kApiCallFailed && (kind.empty() || kind == "create"))) {
    std::string id = generation_task_id;
    if (id.empty()) {
      // Agnes names its job "video_id" and nothing else; without it a
      // restarted task could not find the job it already paid for.
      id = FirstText(payload,
                     {"task_id", "taskId", "id", "request_id", "requestId", "name", "video_id"});
    }
    if (!id.empty()) row.provider_request_id = id;
  }
  if (row.capability == "image") {
    // The first array wins. For {"data":{"images":[a,b]}} "data" is an object, so the lifted
    // "images" gives 2.
    for (std::string_view key : {"data", "images"}) {
      const json::value* v = JsonFind(payload, key);
      if (v != nullptr && v->is_array()) {
        row.media_count = static_cast<int>(v->get_array().size());
        break;
      }
    }
  }
}

void FinishEvent(std::string& data, bool& has_data, std::vector<json::object>& out) {
  if (has_data) {
    std::string text = Trim(data);
    if (!text.empty() && text != "[DONE]") {
      // An event that is not a JSON object is dropped without failing the rest.
      if (auto obj = ParseJsonObject(text)) out.push_back(std::move(*obj));
    }
  }
  data.clear();
  has_data = false;
}

}  // namespace

std::vector<json::object> ProviderResponsePayloads(std::string_view body) {
  std::vector<json::object> out;
  if (body.empty()) return out;
  // A body that parses as a whole is a plain reply; just the others are read as an event stream.
  if (auto obj = ParseJsonObject(body)) {
    out.push_back(std::move(*obj));
    return out;
  }
  std::string data;
  bool has_data = false;
  size_t at = 0;
  while (at <= body.size()) {
    size_t end = body.find('\n', at);
    std::string_view line =
        body.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      FinishEvent(data, has_data, out);
    } else if (line.starts_with("data:")) {
      std::string_view rest = line.substr(5);
      if (rest.starts_with(' ')) rest.remove_prefix(1);
      // Several data lines of one event are joined by a newline, as the event stream format asks.
      if (has_data) data.push_back('\n');
      data.append(rest);
      has_data = true;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  // Takes in a last event that no blank line closes; after a closed one it does nothing.
  FinishEvent(data, has_data, out);
  return out;
}

std::string ProviderRequestIDFromPath(std::string_view path) {
  std::string trimmed = Trim(path);
  std::string_view p = trimmed;
  p = p.substr(0, p.find_first_of("?#"));
  while (p.starts_with('/')) p.remove_prefix(1);
  while (p.ends_with('/')) p.remove_suffix(1);
  std::vector<std::string_view> segments;
  for (size_t at = 0;;) {
    size_t slash = p.find('/', at);
    segments.push_back(
        p.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  // Paths with "media/tasks" give no id, whatever follows.
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    if (ToLowerAscii(Trim(segments[i])) == "media" &&
        ToLowerAscii(Trim(segments[i + 1])) == "tasks") {
      return "";
    }
  }
  // Walks back from the end: "/v1/videos/abc/content" skips "content" and returns "abc" because
  // "videos" stands before it. The first other segment decides, so the search goes no further.
  for (size_t i = segments.size(); i-- > 0;) {
    std::string_view s = segments[i];
    if (s.empty() || s == "content" || s == "download") continue;
    if (IsEndpointSegment(s) || i == 0) return "";
    if (segments[i - 1] == "videos" || segments[i - 1] == "tasks") return Trim(s);
    return "";
  }
  return "";
}

void EnrichAPICallLog(model::ApiCallLog* row, std::string_view body) {
  if (row == nullptr) return;
  // The path fills an empty id and never replaces one; a payload's id may still replace either.
  if (Trim(row->provider_request_id).empty()) {
    row->provider_request_id = ProviderRequestIDFromPath(row->path);
  }
  for (json::object& payload : ProviderResponsePayloads(body)) {
    EnrichFromPayload(*row, std::move(payload));
  }
  if (row->status == model::kApiCallFailed) {
    failure::Failure f = failure::ClassifyHTTP(row->status_code, "", body);
    // The provider's own code is preferred, then the failure's category.
    row->error_code = FirstNonEmpty({f.provider_code, f.category, "unknown"});
    row->error = f.UserMessage();
  }
}

}  // namespace zolvex::generation
