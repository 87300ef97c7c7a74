/*
 * Signs and sends calls to the Ark asset library's control plane and reads the replies.
 * CallArkPrivateAssetAPI joins the parts: it gets the address from the runtime override or the
 * region, puts the action into the query, signs the finished request, and turns an error object in
 * the reply into a failure. ArkPrivateAssetResponseField then picks single values out of a
 * successful reply. The other functions are plain checks on configs, media and stored bindings
 * that tell whether to bind, retry or resume polling.
 */
#include "providers/generation/video/ark_private_assets.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <utility>
#include <vector>

#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/generation/ark_hosts.h"
#include "providers/generation/managed.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/http.h"
#include "providers/generation/transport/protocol_auth.h"
#include "providers/generation/transport/transport.h"
#include "store/model/workspace_records.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

constexpr char kArkRequestFailed[] = "方舟素材库请求失败";

// Both binding rules compare this form, so a stored " Failed " counts as "failed".
std::string StatusWord(const model::ArkPrivateAssetBinding& b) {
  return ToLowerAscii(Trim(b.status));
}

// The value as the library's ids and states are compared: text as it is,
// numbers and booleans in their shortest form, "<nil>" for null or none.
std::string PrintedField(const json::value* v) {
  // ArkPrivateAssetResponseField takes this marker to mean that there is no value and keeps
  // looking.
  if (v == nullptr || v->is_null()) return "<nil>";
  switch (v->kind()) {
    case json::kind::string:
      return std::string(v->get_string());
    case json::kind::int64:
      return std::to_string(v->get_int64());
    case json::kind::uint64:
      return std::to_string(v->get_uint64());
    case json::kind::double_:
      return fmt::format("{}", v->get_double());
    case json::kind::bool_:
      return v->get_bool() ? "true" : "false";
    default:
      // Only arrays and objects get here. They become compact JSON, so even an empty object yields
      // the non-empty text "{}".
      return json::serialize(*v);
  }
}

// Unlike PrintedField, this does not convert other kinds: a numeric Code of 7 reads as "", the
// same as a missing one.
std::string TextMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The base address with Action and Version set; other query values stay.
std::string WithActionQuery(std::string base, std::string_view action) {
  // The fragment comes off first because a '?' behind '#' starts no query, and because the new
  // query has to stand in front of the fragment.
  std::string fragment;
  if (size_t hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base.resize(hash);
  }
  std::string query;
  if (size_t q = base.find('?'); q != std::string::npos) {
    // This view points into base, so base may be shortened only after the loop; the pairs worth
    // keeping are copied into query.
    std::string_view rest = std::string_view(base).substr(q + 1);
    while (!rest.empty()) {
      size_t amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      std::string_view key = pair.substr(0, pair.find('='));
      // Keys are matched exactly, and values are copied without decoding. "Zone=a%20b&Action=Old"
      // leaves "Zone=a%20b&", whose trailing '&' joins the pairs appended below. Empty pairs, as
      // in "a=1&&b=2", are dropped.
      if (!pair.empty() && key != "Action" && key != "Version") {
        query.append(pair);
        query.push_back('&');
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
    base.resize(q);
  }
  // An origin alone gets the root path, which is what the signature covers.
  if (size_t scheme = base.find("://");
      scheme != std::string::npos && base.find('/', scheme + 3) == std::string::npos) {
    base.push_back('/');
  }
  query += "Action=" + std::string(action) + "&Version=" + std::string(kArkControlPlaneVersion);
  return base + "?" + query + fragment;
}

}  // namespace

bool IsArkPrivateAssetVideoConfig(const Config& config) {
  const std::string interface_type = Trim(config.interface_type);
  // The named interface types decide before the base URL is looked at, so an image type is refused
  // even on a plan address. Blanks are trimmed, but case matters.
  if (interface_type == "volcengine-ark-image" ||
      interface_type == "volcengine-ark-agent-plan-image") {
    return false;
  }
  if (interface_type == "volcengine-ark-video" ||
      interface_type == "volcengine-ark-agent-plan-video") {
    return true;
  }
  return IsArkPlanVideoConfig(config);
}

std::string ArkPrivateAssetResourceID(const Media& media) {
  constexpr std::string_view kPrefix = "resource:";
  // The prefix must stand at the very start of the key. "resource:" with nothing behind it gives
  // "", just like a key without the prefix.
  if (!std::string_view(media.storage_key).starts_with(kPrefix)) return "";
  return Trim(std::string_view(media.storage_key).substr(kPrefix.size()));
}

std::string ArkPrivateAssetTypeForMime(std::string_view mime_type) {
  const std::string type = ToLowerAscii(Trim(mime_type));
  if (type.starts_with("image/")) return std::string(kArkAssetTypeImage);
  if (type.starts_with("video/")) return std::string(kArkAssetTypeVideo);
  if (type.starts_with("audio/")) return std::string(kArkAssetTypeAudio);
  return "";
}

bool ShouldRetryArkPrivateAssetBinding(const model::ArkPrivateAssetBinding* b) {
  // A binding that already has an asset id is not retried. Without a group id, whatever error is
  // stored qualifies; with one, the stored text must contain either message below. These are text
  // matches, so rewording such a message changes which bindings are retried: group "g" with
  // "network timeout" is not.
  if (b == nullptr || StatusWord(*b) != "failed" || !Trim(b->ark_asset_id).empty()) return false;
  return Trim(b->asset_group_id).empty() ||
         b->error.find("上传方舟可信素材失败") != std::string::npos ||
         b->error.find("方舟素材库没有返回素材 ID") != std::string::npos;
}

bool ShouldResumeArkPrivateAssetPolling(const model::ArkPrivateAssetBinding* b) {
  // Polling needs an existing asset, so both ids must be set. Retry requires an empty asset id, so
  // the two rules can't both hold for one binding.
  return b != nullptr && StatusWord(*b) == "failed" && !Trim(b->asset_group_id).empty() &&
         !Trim(b->ark_asset_id).empty() &&
         b->error.find("MissingParameter.Id") != std::string::npos;
}

std::string ArkPrivateAssetRegion(std::string_view region) {
  std::string r = ToLowerAscii(Trim(region));
  if (r == "ap-southeast") r = "ap-southeast-1";
  return r;
}

Result<std::string> ArkPrivateAssetControlPlaneURL(const Context& ctx, std::string_view region) {
  auto [runtime, found] = RuntimeFromContext(ctx);
  std::string override_url = Trim(runtime.endpoints.ark_private_asset_api_base_url);
  if (!override_url.empty()) return override_url;
  const std::string r = ArkPrivateAssetRegion(region);
  if (r.empty()) return Fail("方舟素材库未配置 Region");
  // The region becomes part of the host name, where a dot or a slash would change which host the
  // address points to. The check runs after lower-casing, so capitals pass, and it runs byte by
  // byte, so non-ASCII letters are refused.
  for (char c : r) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return Fail("方舟素材库 Region 格式无效");
    }
  }
  const std::string_view domain = r.starts_with(kBytePlusRegionPrefix)
                                      ? kBytePlusControlPlaneDomain
                                      : kVolcengineControlPlaneDomain;
  return fmt::format("https://{}.{}.{}", kArkControlPlaneService, r, domain);
}

Result<json::object> CallArkPrivateAssetAPI(const Context& ctx_in, std::string_view action,
                                            const json::object& request,
                                            const ArkPrivateAssetSettingValue& setting) {
  // Everything below must use this context, not ctx_in, or the call would count against the
  // generation channel.
  const Context ctx = WithoutCallAccounting(ctx_in);
  std::string body = json::serialize(request);
  ZX_ASSIGN_OR_RETURN(std::string base, ArkPrivateAssetControlPlaneURL(ctx, setting.region));

  ProviderRequest call;
  call.ctx = ctx;
  call.http.method = "POST";
  call.http.url = WithActionQuery(std::move(base), action);
  call.http.body = std::move(body);
  call.http.headers.Set("Content-Type", "application/json");
  call.http.headers.Set("Accept", "application/json");
  // Signing comes after the URL and body are final, because the signature covers the path, the
  // query and a hash of the body; a later change to them would no longer verify. The region is
  // normalized exactly as for the host name, so " AP-SOUTHEAST " is signed as ap-southeast-1.
  ZX_RETURN_IF_ERROR(SignVolcengineV4(call.http, setting.access_key_id, setting.access_key_secret,
                                      kArkControlPlaneService,
                                      ArkPrivateAssetRegion(setting.region), ProviderClock(ctx)));

  // A control-plane call is no image submission, so it goes straight to the
  // transport rather than through the image replay port of DoBinary.
  auto reply = DoBinaryWithConsumer(std::move(call), nullptr);
  if (!reply) {
    const auto* http = reply.error().As<failure::HTTPError>();
    if (http != nullptr && !Trim(http->body).empty()) {
      boost::system::error_code ec;
      // The overload with an error code does not throw, so an HTML error page simply falls through
      // to the unchanged error.
      json::value parsed = json::parse(http->body, ec);
      if (!ec && parsed.is_object()) {
        std::string detail = ArkPrivateAssetUpstreamDetail(parsed.get_object());
        if (!detail.empty()) {
          // This replaces the HTTPError with plain text, so callers can no longer read the status
          // from the error's type, only from the message.
          return Fail(fmt::format("方舟素材库请求失败（HTTP {}）：{}", http->status_code, detail));
        }
      }
    }
    return Fail(reply.error());
  }
  ZX_ASSIGN_OR_RETURN(json::value decoded, DecodeProviderJSON(*reply, JSONTarget::kMap));
  json::object& object = decoded.as_object();  // kMap admits objects only
  // A 2xx reply can carry an error object too. An empty detail means there is none, since an error
  // object without texts still gives the fallback message.
  std::string detail = ArkPrivateAssetUpstreamDetail(object);
  if (!detail.empty()) return Fail(std::move(detail));
  return std::move(object);
}

std::string ArkPrivateAssetUpstreamDetail(const json::object& reply) {
  const json::value* meta = reply.if_contains("ResponseMetadata");
  if (meta == nullptr || !meta->is_object()) return "";
  const json::value* err = meta->get_object().if_contains("Error");
  if (err == nullptr || !err->is_object()) return "";
  const json::object& e = err->get_object();
  std::string joined = Trim(TextMember(e, "Code") + " " + TextMember(e, "Message"));
  return joined.empty() ? std::string(kArkRequestFailed) : joined;
}

std::string ArkPrivateAssetResponseField(const json::object& reply,
                                         std::initializer_list<std::string_view> keys) {
  // The order of this list is the order of precedence: the reply, Result, Result.Asset,
  // Result.Group, Result.Data, then the top-level Asset and its children, and so on. The pointers
  // refer into reply and are used only within this call.
  std::vector<const json::object*> containers{&reply};
  for (std::string_view outer : {"Result", "Asset", "Group", "Data"}) {
    const json::value* v = reply.if_contains(outer);
    if (v == nullptr || !v->is_object()) continue;
    const json::object& o = v->get_object();
    containers.push_back(&o);
    for (std::string_view inner : {"Asset", "Group", "Data"}) {
      const json::value* n = o.if_contains(inner);
      if (n != nullptr && n->is_object()) containers.push_back(&n->get_object());
    }
  }
  // Containers form the outer loop, so an outer object wins over the order of the keys. Null and
  // blank values are skipped, and the search goes on.
  for (const json::object* c : containers) {
    for (std::string_view key : keys) {
      std::string value = Trim(PrintedField(c->if_contains(key)));
      if (!value.empty() && value != "<nil>") return value;
    }
  }
  return "";
}

}  // namespace zolvex::generation
