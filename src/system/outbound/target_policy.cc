/*
 * Decides whether an outbound URL, host or address may be contacted, from the target's kind and
 * two environment settings. A URL validator refuses bad URL shapes first, then passes the host to
 * Resolve, which normalises it, works out whether private addresses are allowed, obtains the
 * addresses and checks them all before returning them. One refused address refuses the whole host.
 * The settings are cached behind a mutex until the environment generation moves, so one policy
 * object can serve several threads. The free functions at the end forward to a single process-wide
 * policy.
 */
#include "system/outbound/target_policy.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "base/kernel/environment_names.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "system/outbound/errors.h"

namespace zolvex::outbound {
namespace {

// Key type for the context flag. It is empty because only its presence counts, and being local to
// this file it can be set only through WithPublicHTTPS.
struct PublicHTTPSMarker {};

struct Prefix {
  IpAddress ip;
  int bits;
};

// Ranges refused on top of the loopback, private, link-local, multicast and unspecified classes.
// Parsed once, on first use. Parse results are dereferenced unchecked, so a new row must hold a
// valid address literal.
const std::vector<Prefix>& CustomRelayPrefixes() {
  static const std::vector<Prefix> prefixes = [] {
    const std::pair<const char*, int> table[] = {
        {"0.0.0.0", 8},     {"100.64.0.0", 10},   {"192.0.0.0", 24},   {"192.0.2.0", 24},
        {"198.18.0.0", 15}, {"198.51.100.0", 24}, {"203.0.113.0", 24}, {"240.0.0.0", 4},
        {"100::", 64},      {"2001:db8::", 32},
    };
    std::vector<Prefix> out;
    for (const auto& [text, bits] : table) out.push_back({*IpAddress::Parse(text), bits});
    return out;
  }();
  return prefixes;
}

// The same range as a row in the table above, but used the other way round: LocalUpstreamIP counts
// it as local, while BlockedCustomRelayIP refuses it.
const Prefix& CgnatPrefix() {
  static const Prefix p{*IpAddress::Parse("100.64.0.0"), 10};
  return p;
}

// Expects a normalised host, since the comparison is case-sensitive and does not drop a final dot.
// "api.localhost" matches, "mylocalhost" does not.
bool IsLocalhostName(std::string_view host) {
  return host == "localhost" || host.ends_with(".localhost");
}

bool IsHttpScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// The message for an address outside what the policy's extra class allows.
std::string_view ExtraClassMessage(TargetKind kind) {
  switch (kind) {
    case TargetKind::kCustomRelay:
      return "不允许访问保留地址或特殊用途地址";
    case TargetKind::kPublic:
      return "媒体地址不允许访问内网或保留地址";
    case TargetKind::kStrictPublic:
      return "外部资源地址不允许访问内网或保留地址";
    // kOutbound has no extra class, and CheckNormalizedAddresses never asks for its message.
    case TargetKind::kOutbound:
      break;
  }
  return {};
}

}  // namespace

// Lower-cases ASCII, trims, and removes at most one final dot: " Example.COM. " becomes
// "example.com", but "a.." becomes "a.". Allow-list entries and the hosts compared with them both
// pass through here, so a change affects the two sides together.
std::string NormalizeOutboundHost(std::string_view host) {
  std::string h = ToLowerAscii(TrimSpace(host));
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

std::string ResolverHostName(std::string_view host_in) {
  std::string host = NormalizeOutboundHost(host_in);
  const bool ascii = std::all_of(host.begin(), host.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return host;
  // libcurl hands such a name to libidn2 with non-transitional processing
  // before it resolves it; ICU's UTS #46 mapping reads it the same way.
  // The mapper is immutable once made and may be shared between threads.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  // The size cap bounds the work and the buffer below, and keeps the casts to int32_t in range.
  if (idna == nullptr || host.size() > 1024) return host;
  std::string out(host.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n =
      uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
  // This has to come before the resize: when the buffer is too small ICU reports a failure along
  // with the length it needed, which may exceed what was written.
  if (U_FAILURE(status) || n <= 0) return host;
  out.resize(static_cast<size_t>(n));
  // A label the mapping marks as an error keeps U+FFFD in its place: no
  // resolver reads that, and no check reads it as a local name or an
  // address. The mapped text is taken even so, since what it does spell
  // (digits and dots) is what matters to the checks.
  return NormalizeOutboundHost(out);
}

// The classes refused for all target kinds, even when private upstreams are allowed. An empty
// address counts as blocked, so a default-constructed value does not pass.
bool BlockedLinkLocalOrSpecialIP(const IpAddress& ip) {
  return ip.size() == 0 || ip.IsMulticast() || ip.IsLinkLocalUnicast() || ip.IsUnspecified();
}

bool BlockedOutboundIP(const IpAddress& ip) {
  return BlockedLinkLocalOrSpecialIP(ip) || ip.IsLoopback() || ip.IsPrivate();
}

// Despite the name, this also serves kPublic and kStrictPublic, through CheckNormalizedAddresses.
// An address that is neither 4 nor 16 bytes long is refused before any prefix comparison.
bool BlockedCustomRelayIP(const IpAddress& ip) {
  if (BlockedOutboundIP(ip)) return true;
  if (ip.size() != 4 && ip.size() != 16) return true;
  for (const Prefix& p : CustomRelayPrefixes()) {
    if (ip.InPrefix(p.ip, p.bits)) return true;
  }
  return false;
}

bool LocalUpstreamIP(const IpAddress& ip) {
  if (BlockedLinkLocalOrSpecialIP(ip)) return false;
  return ip.IsLoopback() || ip.IsPrivate() || ip.InPrefix(CgnatPrefix().ip, CgnatPrefix().bits);
}

TargetPolicy::TargetPolicy() : TargetPolicy(ProcessEnv(), SystemHostLookup()) {}

// The two settings as the checks use them: the switch, and the allow-list's
// hosts normalised, blanks dropped.
struct TargetPolicy::Settings {
  bool switch_off = false;
  std::vector<std::string> allowed_hosts;
};

// The settings read at one environment generation; read again once it moves.
struct TargetPolicy::SettingsReading {
  std::mutex mu;
  uint64_t generation = 0;
  std::shared_ptr<const Settings> settings;
};

TargetPolicy::TargetPolicy(EnvLookup env, HostLookup lookup)
    : env_(std::move(env)),
      lookup_(std::move(lookup)),
      settings_(std::make_shared<SettingsReading>()) {}

// Returns a shared snapshot, so a caller can go on using it without the lock while another thread
// installs a newer one.
std::shared_ptr<const TargetPolicy::Settings> TargetPolicy::CurrentSettings() const {
  std::lock_guard lock(settings_->mu);
  // Taken before the variables are read. If the environment changes midway, the stored generation
  // is already old and the next call reads again; taken afterwards, it could label stale values as
  // current.
  const uint64_t now = EnvGeneration();
  // The null test forces the first read even when the generation is still 0.
  if (settings_->settings && settings_->generation == now) return settings_->settings;
  auto read = std::make_shared<Settings>();
  std::string v = ToLowerAscii(TrimSpace(env_(kEnvZadavuAllowPrivateUpstreams)));
  // Only these three spellings, in any case, turn the switch off. An unset or unrecognised value
  // leaves private upstreams allowed.
  read->switch_off = v == "0" || v == "no" || v == "false";
  std::string list = env_(kEnvZadavuAllowedPrivateUpstreamHosts);
  size_t start = 0;
  // The bound is inclusive so that the text after the last comma is handled too. For "a, B.," the
  // entries are "a", "b" and an empty one at start 6, which is dropped; start then becomes 7 and
  // the loop ends.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string entry = NormalizeOutboundHost(std::string_view(list).substr(start, comma - start));
    if (!entry.empty()) read->allowed_hosts.push_back(std::move(entry));
    start = comma + 1;
  }
  settings_->generation = now;
  settings_->settings = std::move(read);
  return settings_->settings;
}

// Whole-name match only: an entry "example.com" does not cover "api.example.com".
bool TargetPolicy::AllowedPrivateUpstreamHost(std::string_view host) const {
  std::string want = NormalizeOutboundHost(host);
  if (want.empty()) return false;
  std::shared_ptr<const Settings> settings = CurrentSettings();
  return std::find(settings->allowed_hosts.begin(), settings->allowed_hosts.end(), want) !=
         settings->allowed_hosts.end();
}

// The allow-list matters only while the switch is off; with it on, the answer is true for any
// host.
bool TargetPolicy::PrivateUpstreamsAllowed(std::string_view host) const {
  return !CurrentSettings()->switch_off || AllowedPrivateUpstreamHost(host);
}

namespace {

// The checks of CheckAddresses for a host already normalised, with the
// private-upstream answer for it already known.
Status CheckNormalizedAddresses(TargetKind kind, std::string_view host, bool allow_private,
                                std::span<const IpAddress> addresses) {
  // Refused by name, whatever the addresses are. This is the only check that can fail when the
  // address list is empty.
  if (!allow_private && IsLocalhostName(host)) {
    return Fail(BadAuthRequest("不允许访问本机或内网地址"));
  }
  for (const IpAddress& ip : addresses) {
    if (BlockedLinkLocalOrSpecialIP(ip)) {
      return Fail(BadAuthRequest("不允许访问链路本地、未指定或组播地址"));
    }
    if (!allow_private && (ip.IsLoopback() || ip.IsPrivate())) {
      return Fail(BadAuthRequest("不允许访问本机、内网或链路本地地址"));
    }
  }
  if (kind != TargetKind::kOutbound && !allow_private) {
    for (const IpAddress& ip : addresses) {
      if (BlockedCustomRelayIP(ip))
        return Fail(BadAuthRequest(std::string(ExtraClassMessage(kind))));
    }
  }
  return Ok();
}

}  // namespace

// For callers that already hold the addresses. It works out the private-upstream answer itself, so
// it may read the settings again.
Status TargetPolicy::CheckAddresses(TargetKind kind, std::string_view host_in,
                                    std::span<const IpAddress> addresses) const {
  std::string host = ResolverHostName(host_in);
  bool allow_private = kind != TargetKind::kStrictPublic && PrivateUpstreamsAllowed(host);
  return CheckNormalizedAddresses(kind, host, allow_private, addresses);
}

// Takes both spellings: host goes to the lookup, read drives the decisions. Apart from the
// localhost name test it does not judge addresses, so the result, literals included, must still go
// through the address checks.
Result<std::vector<IpAddress>> TargetPolicy::ResolveWithPolicy(const Context& ctx,
                                                               const std::string& host,
                                                               const std::string& read,
                                                               bool allow_private) const {
  if (host.empty()) return Fail(BadAuthRequest("外部服务域名无效"));
  if (!allow_private && IsLocalhostName(read)) {
    return Fail(BadAuthRequest("不允许访问本机或内网地址"));
  }
  // An address in any spelling the resolver reads as one is that address,
  // whoever answers for names.
  if (auto literal = NumericHostAddress(read)) return std::vector<IpAddress>{*literal};
  auto found = lookup_(ctx, host);
  const std::vector<IpAddress> loopback = {IpAddress::V4(127, 0, 0, 1)};
  if (!found) {
    // Tested before the DNS error is built, so a cancelled or expired context is reported as such
    // and not as a resolution failure.
    if (ctx.Done()) return Fail(ctx.Err().error());
    // A localhost name still works where the resolver does not know it, but only if private access
    // is allowed.
    if (allow_private && IsLocalhostName(read)) return loopback;
    return Fail(NewDNSResolutionError(found.error()));
  }
  if (found->empty()) {
    if (allow_private && IsLocalhostName(read)) return loopback;
    return Fail(BadAuthRequest("外部服务域名没有可用地址"));
  }
  return std::move(*found);
}

Status TargetPolicy::CheckHostWithoutLookup(TargetKind kind, std::string_view host_in) const {
  std::string host = ResolverHostName(host_in);
  if (host.empty()) return Fail(BadAuthRequest("外部服务域名无效"));
  bool allow_private = kind != TargetKind::kStrictPublic && PrivateUpstreamsAllowed(host);
  auto literal = NumericHostAddress(host);
  // With no addresses to judge, a plain name can be refused here only for being a localhost name.
  // A pass says nothing about what it resolves to.
  if (!literal) return CheckNormalizedAddresses(kind, host, allow_private, {});
  return CheckNormalizedAddresses(kind, host, allow_private, std::span(&*literal, 1));
}

Result<std::vector<IpAddress>> TargetPolicy::Resolve(const Context& ctx, TargetKind kind,
                                                     std::string_view host_in) const {
  std::string host = NormalizeOutboundHost(host_in);
  // The checks read the name as the resolver will; the lookup is asked the
  // name as written, as before.
  std::string read = ResolverHostName(host);
  // kStrictPublic short-circuits this, so neither the switch nor the allow-list can open private
  // addresses to it.
  bool allow_private = kind != TargetKind::kStrictPublic && PrivateUpstreamsAllowed(read);
  ZX_ASSIGN_OR_RETURN(std::vector<IpAddress> addresses,
                      ResolveWithPolicy(ctx, host, read, allow_private));
  // The checks take the host and its answer as they stand unless normalising
  // the host once more would change it (a space or a dot still at its end,
  // from a name such as "a.."): a lookup does not read the settings twice.
  if (!read.ends_with('.') && TrimSpace(read).size() == read.size()) {
    ZX_RETURN_IF_ERROR(CheckNormalizedAddresses(kind, read, allow_private, addresses));
  } else {
    ZX_RETURN_IF_ERROR(CheckAddresses(kind, host, addresses));
  }
  return addresses;
}

Status TargetPolicy::CheckOutboundParsed(const Context& ctx,
                                         const Result<ParsedURL>& parsed) const {
  // Accepts a failed parse so that both callers can pass ParseURL's result straight in. The shape
  // checks run before Resolve, so a malformed URL causes no lookup.
  if (!parsed || parsed->host.empty()) return Fail(BadAuthRequest("外部服务地址无效"));
  if (!IsHttpScheme(parsed->scheme)) return Fail(BadAuthRequest("外部服务地址只支持 http/https"));
  if (parsed->has_userinfo) return Fail(BadAuthRequest("外部服务地址不允许包含认证信息"));
  auto resolved = Resolve(ctx, TargetKind::kOutbound, parsed->host);
  if (!resolved) {
    // Once the context has ended, its own error replaces whatever Resolve returned, even a policy
    // refusal.
    if (ctx.Done()) return Fail(ctx.Err().error());
    return Fail(resolved.error());
  }
  return Ok();
}

Result<ParsedURL> TargetPolicy::ValidateOutboundURLContext(const Context& ctx,
                                                           std::string_view url) const {
  // A context marked by WithPublicHTTPS switches to the public rules here, so code in between need
  // not know about the stricter demand.
  if (RequiresPublicHTTPS(ctx)) return ValidatePublicHTTPSURLContext(ctx, url);
  ZX_RETURN_IF_ERROR(ctx.Err());
  auto parsed = ParseURL(TrimSpace(url));
  ZX_RETURN_IF_ERROR(CheckOutboundParsed(ctx, parsed));
  return parsed;
}

Status TargetPolicy::CheckOutboundURLContext(const Context& ctx, std::string_view url) const {
  if (RequiresPublicHTTPS(ctx)) {
    ZX_RETURN_IF_ERROR(ValidatePublicHTTPSURLContext(ctx, url));
    return Ok();
  }
  ZX_RETURN_IF_ERROR(ctx.Err());
  return CheckOutboundParsed(ctx, ParseURL(TrimSpace(url)));
}

Result<ParsedURL> TargetPolicy::ValidateOutboundURL(std::string_view url) const {
  return ValidateOutboundURLContext(Context::Background(), url);
}

// Plain http is also accepted when private upstreams are allowed for the host; with the switch off
// that means allow-listed hosts only. Fragments are refused, unlike in the general outbound check.
Result<ParsedURL> TargetPolicy::ValidatePublicHTTPSURLContext(const Context& ctx,
                                                              std::string_view url) const {
  ZX_RETURN_IF_ERROR(ctx.Err());
  auto refuse = [] { return Fail(BadAuthRequest("媒体地址需要安全的 HTTPS 链接")); };
  auto parsed = ParseURL(TrimSpace(url));
  if (!parsed || !IsHttpScheme(parsed->scheme) || parsed->host.empty() || parsed->has_userinfo ||
      parsed->has_fragment) {
    return refuse();
  }
  if (parsed->scheme == "http" && !PrivateUpstreamsAllowed(parsed->host)) return refuse();
  ZX_RETURN_IF_ERROR(Resolve(ctx, TargetKind::kPublic, parsed->host));
  return parsed;
}

// No setting relaxes this one: http is always refused, and kStrictPublic keeps private addresses
// closed.
Result<ParsedURL> TargetPolicy::ValidateStrictPublicHTTPSURLContext(const Context& ctx,
                                                                    std::string_view url) const {
  ZX_RETURN_IF_ERROR(ctx.Err());
  auto parsed = ParseURL(TrimSpace(url));
  if (!parsed || parsed->scheme != "https" || parsed->host.empty() || parsed->has_userinfo ||
      parsed->has_fragment) {
    return Fail(BadAuthRequest("外部资源地址需要安全的 HTTPS 链接"));
  }
  ZX_RETURN_IF_ERROR(Resolve(ctx, TargetKind::kStrictPublic, parsed->host));
  return parsed;
}

Result<ParsedURL> TargetPolicy::ValidateCustomRelayURL(std::string_view url) const {
  std::string_view text = TrimSpace(url);
  // Measured in bytes after trimming and before parsing: 4096 is accepted, 4097 is not.
  if (text.size() > 4096) return Fail(BadAuthRequest("自定义渠道地址过长"));
  auto parsed = ParseURL(text);
  if (!parsed || parsed->host.empty() || parsed->scheme.empty()) {
    return Fail(BadAuthRequest("自定义渠道地址无效"));
  }
  if (!IsHttpScheme(parsed->scheme)) {
    return Fail(BadAuthRequest("自定义渠道地址只支持 http/https"));
  }
  if (parsed->scheme == "http" && !PrivateUpstreamsAllowed(parsed->host)) {
    return Fail(BadAuthRequest("自定义渠道 HTTP 仅允许访问已配置的可信上游主机"));
  }
  if (parsed->has_userinfo) return Fail(BadAuthRequest("自定义渠道地址不允许包含认证信息"));
  if (parsed->has_fragment) return Fail(BadAuthRequest("自定义渠道地址不允许包含片段"));
  // There is no caller context, so the caller cannot cancel this lookup.
  ZX_RETURN_IF_ERROR(Resolve(Context::Background(), TargetKind::kCustomRelay, parsed->host));
  return parsed;
}

bool TargetPolicy::HostAllowsLocalHTTP(const Context& ctx, std::string_view host) const {
  if (CurrentSettings()->switch_off) return false;
  auto addresses = Resolve(ctx, TargetKind::kOutbound, host);
  if (!addresses || addresses->empty()) return false;
  for (const IpAddress& ip : *addresses) {
    if (!LocalUpstreamIP(ip)) return false;
  }
  return true;
}

const TargetPolicy& DefaultTargetPolicy() {
  // Never deleted, so code running during static destruction can still use it.
  static const TargetPolicy* policy = new TargetPolicy();
  return *policy;
}

// Returns a derived context and leaves the given one unmarked, so the caller must pass the result
// on for the rule to apply.
Context WithPublicHTTPS(const Context& ctx) { return ctx.WithValue(PublicHTTPSMarker{}); }

bool RequiresPublicHTTPS(const Context& ctx) { return ctx.Value<PublicHTTPSMarker>() != nullptr; }

Result<ParsedURL> ValidateOutboundURLContext(const Context& ctx, std::string_view url) {
  return DefaultTargetPolicy().ValidateOutboundURLContext(ctx, url);
}
Result<ParsedURL> ValidateOutboundURL(std::string_view url) {
  return DefaultTargetPolicy().ValidateOutboundURL(url);
}
Result<ParsedURL> ValidatePublicHTTPSURLContext(const Context& ctx, std::string_view url) {
  return DefaultTargetPolicy().ValidatePublicHTTPSURLContext(ctx, url);
}
Result<ParsedURL> ValidateStrictPublicHTTPSURLContext(const Context& ctx, std::string_view url) {
  return DefaultTargetPolicy().ValidateStrictPublicHTTPSURLContext(ctx, url);
}
Result<ParsedURL> ValidateCustomRelayURL(std::string_view url) {
  return DefaultTargetPolicy().ValidateCustomRelayURL(url);
}
bool HostAllowsLocalHTTP(const Context& ctx, std::string_view host) {
  return DefaultTargetPolicy().HostAllowsLocalHTTP(ctx, host);
}
bool AllowedPrivateUpstreamHost(std::string_view host) {
  return DefaultTargetPolicy().AllowedPrivateUpstreamHost(host);
}

}  // namespace zolvex::outbound
