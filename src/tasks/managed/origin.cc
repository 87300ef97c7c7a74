/*
 * Settles which origin the workspace may talk to, then holds addresses against it. CanonicalOrigin
 * picks the setting, the environment value or the built-in default and returns a bare origin;
 * anything but the default has to pass ParseSafeTestOrigin. The page checks take that origin with
 * an address and refuse first on parsing, then on a different origin, then on the path, so the
 * error names the first rule broken. They keep no state and hand back the parsed form instead of
 * the caller's text.
 */
#include "tasks/managed/origin.h"

#include "base/kernel/app_error.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/text.h"
#include "providers/providerpreset/managed_service.h"
#include "system/outbound/ip_address.h"
#include "system/outbound/url.h"

namespace zolvex::managed {
namespace {

std::string TrimOrigin(std::string_view text) {
  std::string out = Trim(text);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// scheme "://" host[:port], with the brackets of an IPv6 literal.
std::string OriginOf(const outbound::ParsedURL& u) {
  std::string out = u.scheme + "://" + u.HostForAuthority();
  if (!u.port.empty()) out += ":" + u.port;
  return out;
}

bool SameOrigin(const outbound::ParsedURL& u, std::string_view origin) {
  return ToLowerAscii(OriginOf(u)) == ToLowerAscii(TrimOrigin(origin));
}

// The parse every address check starts with: an absolute address with a
// scheme, a host and no user information.
Result<outbound::ParsedURL> ParseChecked(std::string_view address, std::string_view invalid) {
  auto parsed = outbound::ParseURL(Trim(address));
  if (!parsed || parsed->scheme.empty() || parsed->host.empty() || parsed->has_userinfo) {
    return Fail(std::string(invalid));
  }
  return parsed;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string h = ToLowerAscii(Trim(host));
  if (h == "localhost") return true;
  // "[::1]" becomes "::1" for the IP parser; the size test leaves "[]" as it is.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto ip = outbound::IpAddress::Parse(h);
  return ip && ip->size() != 0 && ip->IsLoopback();
}

bool IsSafeTestHost(std::string_view host) {
  std::string h = ToLowerAscii(Trim(host));
  return h == providerpreset::kManagedTestHost || IsLoopbackHost(h);
}

Result<std::string> ParseSafeTestOrigin(std::string_view text) {
  auto parsed = outbound::ParseURL(text);
  if (!parsed || parsed->scheme.empty() || parsed->host.empty()) {
    return Fail("测试企业源地址无效");
  }
  // An empty path or one of slashes alone passes, since nothing else is found in it; "/preview"
  // does not.
  bool only_slashes = parsed->path.find_first_not_of('/') == std::string::npos;
  if (parsed->has_userinfo || !only_slashes || parsed->has_query || parsed->has_fragment) {
    return Fail("测试企业源地址只能是企业预览源");
  }
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return Fail("测试企业源地址只支持 HTTP 或 HTTPS");
  }
  if (!IsSafeTestHost(parsed->host)) {
    return Fail(std::string("测试企业源地址只允许 ") + providerpreset::kManagedTestHost +
                " 或 loopback");
  }
  return OriginOf(*parsed);
}

Result<std::string> CanonicalOrigin(std::string_view configured, const EnvLookup& env) {
  std::string origin = TrimOrigin(configured);
  // Read only when the setting is blank: a setting that is present but unusable is an error, not a
  // reason to fall back.
  if (origin.empty() && env) origin = TrimOrigin(env(kEnvZolvexEnterpriseTestOrigin));
  if (origin.empty() || ToLowerAscii(origin) == ToLowerAscii(providerpreset::kManagedOrigin)) {
    // Gives the constant's own spelling, because SavedOrigin compares origins byte for byte.
    return std::string(providerpreset::kManagedOrigin);
  }
  return ParseSafeTestOrigin(origin);
}

std::string ProviderBaseURL(std::string_view origin) { return TrimOrigin(origin); }

Status ValidateReturnedBaseURL(std::string_view origin, std::string_view returned) {
  if (TrimOrigin(returned) != ProviderBaseURL(origin) + "/v1") {
    return Fail("企业接口返回的服务地址无效");
  }
  return Ok();
}

Result<std::string> ValidateVerificationURL(std::string_view origin, std::string_view address) {
  ZX_ASSIGN_OR_RETURN(outbound::ParsedURL u, ParseChecked(address, "授权地址无效"));
  if (!SameOrigin(u, origin)) return Fail("授权地址不属于当前企业源");
  // The slash ending the prefix keeps "/desktop-authx" out while "/desktop-auth/confirm" passes.
  if (u.path != "/desktop-auth" && !u.path.starts_with("/desktop-auth/")) {
    return Fail("授权地址不在允许的确认页");
  }
  return u.Href();
}

Result<std::string> ValidateWalletURL(std::string_view origin, std::string_view address) {
  ZX_ASSIGN_OR_RETURN(outbound::ParsedURL u, ParseChecked(address, "钱包地址无效"));
  if (!SameOrigin(u, origin)) return Fail("钱包地址不属于当前企业源");
  if (u.path != "/console/topup" || u.has_query || u.has_fragment) {
    return Fail("钱包地址不在允许的充值页");
  }
  return u.Href();
}

Result<std::string> ValidateCheckoutURL(std::string_view origin, std::string_view address) {
  // Gives each refusal a status and reason; the plain error from ParseChecked is replaced by one
  // of these too.
  auto refuse = [](std::string message) {
    AppError e = NewAppError(400, std::move(message));
    e.code = 400;
    e.reason = "invalid_argument";
    return Fail(e);
  };
  auto u = ParseChecked(address, "支付地址无效");
  if (!u || u->has_fragment) return refuse("支付地址无效");
  if (!SameOrigin(*u, ProviderBaseURL(origin))) return refuse("支付地址不属于当前服务地址");
  bool launch = u->path == "/api/payments/enterprise/topup-launch";
  // The origin has matched by now, so the preview path passes only when the origin itself is on a
  // test host.
  bool preview = IsSafeTestHost(u->host) && u->path == "/api/preview/checkout";
  if (!launch && !preview) return refuse("支付地址不在允许的收银台路径");
  return u->Href();
}

}  // namespace zolvex::managed
