// Price estimates asked of the managed service through its older JSON
// endpoint, with the saved credential, bounded by 3 s; every answer's
// catalogue tag goes to the catalogue sync.
#include "tasks/managed/estimates.h"

#include <boost/json.hpp>
#include <cmath>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "tasks/managed/media_client.h"
#include "tasks/managed/origin.h"
#include "tasks/managed/service.h"

namespace zolvex::managed {
namespace {

namespace json = boost::json;

constexpr char kMsgCountMismatch[] = "服务端估价数量与请求不一致";
constexpr char kMsgBadAmount[] = "服务端估价金额无效";
constexpr char kMsgBadReserve[] = "服务端估价预扣金额无效";
constexpr char kMsgNoText[] = "服务端估价缺少说明";

// Absent or null passes; otherwise a finite number not below 0.
bool ValidAmount(const json::object& item, std::string_view key) {
  const json::value* v = item.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_number()) return false;
  // Integers are converted as well, so one comparison covers every kind of JSON number.
  const double d = v->to_number<double>();
  return std::isfinite(d) && d >= 0;
}

// Defaults are written too, such as a count of 0 or an empty size. The key names must match those
// read by PricingEstimateTargetsFromJson, so a new field has to be added in both places.
json::object TargetJson(const PricingEstimateTarget& t) {
  return json::object{{"model", t.model},
                      {"kind", t.kind},
                      {"size", t.size},
                      {"quality", t.quality},
                      {"layers", t.layers},
                      {"count", t.count},
                      {"referenceImages", t.reference_images},
                      {"referenceVideos", t.reference_videos},
                      {"resolution", t.resolution},
                      {"seconds", t.seconds},
                      {"characters", t.characters}};
}

}  // namespace

std::string PricingEstimateRequestJson(const std::vector<PricingEstimateTarget>& targets) {
  json::array list;
  for (const PricingEstimateTarget& t : targets) list.emplace_back(TargetJson(t));
  return WriteJson(json::object{{"targets", std::move(list)}});
}

// Takes the bare list, not the {"targets":…} object that PricingEstimateRequestJson writes. An
// absent or null member keeps its default and an unknown one is ignored, but a single bad entry
// fails the whole list.
Result<std::vector<PricingEstimateTarget>> PricingEstimateTargetsFromJson(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed || !parsed->is_array()) return Fail(NewAppError(400, "估价目标格式无效"));
  std::vector<PricingEstimateTarget> out;
  for (const json::value& v : parsed->get_array()) {
    if (!v.is_object()) return Fail(NewAppError(400, "估价目标格式无效"));
    const json::object& o = v.get_object();
    PricingEstimateTarget t;
    // Shared by the readers below: each clears it on a wrong type and reading goes on, so the one
    // check after the last member covers them all.
    bool ok = true;
    auto text_of = [&](std::string_view key, std::string* out_text) {
      const json::value* m = o.if_contains(key);
      if (m == nullptr || m->is_null()) return;
      if (!m->is_string())
        ok = false;
      else
        *out_text = std::string(m->get_string());
    };
    auto int_of = [&](std::string_view key, int64_t* out_int) {
      const json::value* m = o.if_contains(key);
      if (m == nullptr || m->is_null()) return;
      if (m->is_int64())
        *out_int = m->get_int64();
      else if (m->is_uint64() && m->get_uint64() <= INT64_MAX)
        *out_int = static_cast<int64_t>(m->get_uint64());
      else
        ok = false;
    };
    text_of("model", &t.model);
    text_of("kind", &t.kind);
    text_of("size", &t.size);
    text_of("quality", &t.quality);
    text_of("resolution", &t.resolution);
    int_of("count", &t.count);
    int_of("referenceImages", &t.reference_images);
    int_of("referenceVideos", &t.reference_videos);
    int_of("characters", &t.characters);
    if (const json::value* m = o.if_contains("layers"); m != nullptr && !m->is_null()) {
      if (m->is_bool())
        t.layers = m->get_bool();
      else
        ok = false;
    }
    if (const json::value* m = o.if_contains("seconds"); m != nullptr && !m->is_null()) {
      // Accepts whole and fractional numbers alike, so 5 and 2.5 both work. No range is checked
      // here.
      if (m->is_number())
        t.seconds = m->to_number<double>();
      else
        ok = false;
    }
    if (!ok) return Fail(NewAppError(400, "估价目标格式无效"));
    out.push_back(std::move(t));
  }
  return out;
}

// The count is compared before any item is looked at, and the first bad item decides the error.
Status ValidatePricingEstimateResponse(std::string_view items_json, size_t targets) {
  auto parsed = ParseJson(items_json);
  const json::array empty;
  // Text that is not a JSON list is treated as an empty one, so for two targets it is reported as
  // a count mismatch.
  const json::array& items = parsed && parsed->is_array() ? parsed->get_array() : empty;
  if (items.size() != targets) return Fail(kMsgCountMismatch);
  for (const json::value& v : items) {
    static const json::object kNone;
    // An item that is not an object is read as an empty one: its amounts pass as absent, and it
    // then fails for having no text.
    const json::object& item = v.is_object() ? v.get_object() : kNone;
    if (!ValidAmount(item, "amount")) return Fail(kMsgBadAmount);
    if (!ValidAmount(item, "reserve")) return Fail(kMsgBadReserve);
    std::string said = Trim(StringValue(item.if_contains("text")));
    // "basis" is used when "text" is missing or blank, so {"text":" ","basis":"x"} passes.
    if (said.empty()) said = Trim(StringValue(item.if_contains("basis")));
    if (said.empty()) return Fail(kMsgNoText);
  }
  return Ok();
}

Result<PricingEstimateAnswer> MediaClient::EstimatePricing(
    const Context& ctx, const std::vector<PricingEstimateTarget>& targets) const {
  if (targets.empty()) return Fail(kMsgNoEstimateTargets);
  // Parsed back into a value because LegacyJSON takes the body as one; this way the request has
  // the same form as PricingEstimateRequestJson gives.
  const json::value body = *ParseJson(PricingEstimateRequestJson(targets));
  json::value answer;
  ZX_RETURN_IF_ERROR(LegacyJSON(ctx, "POST", "/pricing/estimate", &body, answer));
  PricingEstimateAnswer out;
  const json::object* o = answer.is_object() ? &answer.get_object() : nullptr;
  const json::value* items = o != nullptr ? o->if_contains("items") : nullptr;
  const json::value* summary = o != nullptr ? o->if_contains("summary") : nullptr;
  // A missing list becomes "[]", which the check below then refuses, because there is at least one
  // target. A missing summary becomes "{}" and is accepted, as the summary is not checked.
  out.items_json = items != nullptr ? WriteJson(*items) : "[]";
  out.summary_json = summary != nullptr ? WriteJson(*summary) : "{}";
  ZX_RETURN_IF_ERROR(ValidatePricingEstimateResponse(out.items_json, targets.size()));
  return out;
}

// Makes a client for this one call from the credential just resolved, so no key is carried over
// from an earlier call.
Result<PricingEstimateAnswer> Service::EstimatePricing(
    const Context* ctx, const std::vector<PricingEstimateTarget>& targets) {
  // Asked before Resolve, so an empty request gets this message even when no account is connected.
  if (targets.empty()) return Fail(kMsgNoEstimateTargets);
  ZX_ASSIGN_OR_RETURN(Credential credential, Resolve());
  // Without a caller's context the service's own lifecycle context is used. The time limit is
  // derived from whichever applies, so it bounds the call in both cases.
  const Context& caller = ctx != nullptr ? *ctx : lifecycle_;
  const Context bounded = caller.WithTimeout(kEstimateTimeout);
  const std::string origin = Origin();
  generation::MediaClientSettings settings;
  settings.base_url = ProviderBaseURL(origin) + "/v1";
  settings.api_key = credential.api_key;
  // Plain HTTP is allowed just when the configured origin itself uses it.
  settings.allow_http_test = origin.starts_with("http://");
  // The hook captures this, which is sound because the client holding it is a local of this method
  // and is gone when the call returns.
  settings.hooks.observe = [this](const outbound::HttpRequest&, const Context&,
                                  const outbound::HttpResponse* response, std::string_view,
                                  TimePoint, const std::optional<Error>&) {
    // There is no response when the request failed in transport, and then there is no tag to pass
    // on.
    if (response != nullptr) NoteRemoteCatalogETag(response->headers.Get("X-Zolvex-Catalog-ETag"));
  };
  MediaClientOptions options;
  options.client = *http_;
  options.clock = clock_;
  MediaClient client(std::move(settings), std::move(options));
  auto answer = client.EstimatePricing(bounded, targets);
  // Has to follow the call, as cancelling earlier would abort the request. The answer is held in a
  // variable so that this runs after a failure too.
  bounded.Cancel();
  return answer;
}

}  // namespace zolvex::managed
