/*
 * Builds links that let an outside service fetch a resource until a set time. The base address is
 * read from the environment and checked against the outbound policy on each call, then extended
 * with the resource's path, expiry and signature. DirectURL and SignedHTTPSPublicURL put their own
 * conditions in front of SignedPublicURL, which does the assembly. Failures come back as results,
 * and those a setting or resource state can cause carry status 400 and a message.
 */
#include "library/resource/public_links.h"

#include <fmt/format.h>

#include "base/kernel/app_error.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/text.h"
#include "library/asset/file_store.h"
#include "system/outbound/errors.h"

namespace zolvex::resource {
namespace {

const outbound::TargetPolicy& PolicyOf(const LinkEnvironment& where) {
  return where.policy ? *where.policy : outbound::DefaultTargetPolicy();
}

std::string EnvValue(const LinkEnvironment& where, std::string_view name) {
  if (where.env) return where.env(name);
  return ProcessEnv()(name);
}

}  // namespace

Result<outbound::ParsedURL> ValidateOutboundAddress(std::string_view address,
                                                    const outbound::TargetPolicy& policy) {
  auto parsed = policy.ValidateOutboundURLContext(Context::Background(), address);
  if (parsed) return parsed;
  // Only a refusal of the address itself turns into a 400; other errors pass through unchanged, so
  // callers can still tell them apart.
  if (const auto* bad = parsed.error().As<outbound::BadRequestError>())
    return Fail(NewAppError(400, bad->message));
  return Fail(parsed.error());
}

Result<outbound::ParsedURL> ValidatePublicBaseURL(std::string_view address,
                                                  const LinkEnvironment& where) {
  ZX_ASSIGN_OR_RETURN(auto parsed, ValidateOutboundAddress(address, PolicyOf(where)));
  if ((parsed.has_query && !parsed.query.empty()) ||
      (parsed.has_fragment && !parsed.fragment.empty()))
    return Fail(NewAppError(400, "服务器访问地址不能包含查询参数或片段"));
  // Trailing slashes are dropped for this comparison only, so "/api/" and "/zolvex/api//" are both
  // refused while "/myapi" passes. The returned path keeps its slashes, and SignedPublicURL strips
  // them again before appending.
  std::string_view path = parsed.path;
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.ends_with("/api"))
    return Fail(NewAppError(400, "服务器访问地址请填写根地址，不要包含 /api"));
  return parsed;
}

Result<outbound::ParsedURL> PublicBaseURL(const LinkEnvironment& where) {
  std::string base = Trim(EnvValue(where, kEnvZadavuPublicBaseURL));
  if (base.empty())
    return Fail(NewAppError(400, "本地资源尚未配置上游可访问地址，请设置 ZADAVU_PUBLIC_BASE_URL"));
  return ValidatePublicBaseURL(base, where);
}

Result<std::string> SignPublic(std::string_view resource_id, std::string_view expires,
                               const asset::SigningKeySource& key_source) {
  return asset::SignPublic(resource_id, expires, key_source);
}

std::string EscapePathSegment(std::string_view segment) {
  std::string out;
  // Bytes are taken as unsigned so that each one outside ASCII gives two hex digits: "é" in UTF-8
  // becomes "%C3%A9". A "/" becomes "%2F" and cannot start a new path segment.
  for (unsigned char c : segment) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved)
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

Result<std::string> SignedPublicURL(const model::Resource* resource, TimePoint expiry,
                                    const asset::SigningKeySource& key_source,
                                    const LinkEnvironment& where) {
  if (!resource) return Fail("资源不存在");
  ZX_ASSIGN_OR_RETURN(auto base, PublicBaseURL(where));
  // Fractions of a second are cut off. The same text is signed and placed in the query, so the two
  // must not be formatted separately.
  std::string expires = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count());
  ZX_ASSIGN_OR_RETURN(std::string signature, SignPublic(resource->id, expires, key_source));
  std::string ext = asset::FileExtension(resource->object_key, resource->mime_type, resource->kind);
  // Both "png" and ".png" end up as "<id>.png"; an empty extension leaves the bare id. The
  // signature covers the id and expiry, not this file name.
  if (!ext.empty() && !ext.starts_with('.')) ext.insert(0, ".");
  std::string path = base.path;
  while (path.ends_with('/')) path.pop_back();
  path += "/api/public/resources/" + EscapePathSegment(resource->id) + "/file/" +
          EscapePathSegment(resource->id + ext);
  base.path = std::move(path);
  std::string query = "expires=" + expires + "&signature=" + signature;
  if (base.has_query && !base.query.empty()) query = base.query + "&" + query;
  base.has_query = true;
  base.query = std::move(query);
  return base.Href();
}

Result<std::string> DirectURL(const model::Resource* resource, TimePoint expiry,
                              const asset::SigningKeySource& key_source,
                              const LinkEnvironment& where) {
  if (!resource) return Fail("资源不存在");
  if (resource->status != model::kResourceStatusReady)
    return Fail(NewAppError(400, "资源尚未上传完成"));
  if (resource->provider != "local") return Fail(NewAppError(400, "资源不在本地存储中"));
  return SignedPublicURL(resource, expiry, key_source, where);
}

Result<std::string> SignedHTTPSPublicURL(const model::Resource* resource, TimePoint expiry,
                                         const asset::SigningKeySource& key_source,
                                         const LinkEnvironment& where) {
  // The scheme is checked before the resource, so a null resource under an http base gets the
  // HTTPS message. SignedPublicURL then reads the base address again.
  ZX_ASSIGN_OR_RETURN(auto base, PublicBaseURL(where));
  if (base.scheme != "https")
    return Fail(
        NewAppError(400, "私网或 HTTP S3 用于上游资源时，服务器公开访问地址必须使用 HTTPS"));
  return SignedPublicURL(resource, expiry, key_source, where);
}

}  // namespace zolvex::resource
