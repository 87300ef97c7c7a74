// The outbound target policy: which addresses any outbound request may reach.
//
// Every request to an outside party (providers and custom channels, the
// managed service, object storage, media and plug-in downloads, partner
// icons) goes to an address that one of four policies accepts:
//
//   kOutbound      provider channels, the managed service, downloads
//   kCustomRelay   the relay that forwards front-end requests to a channel
//   kPublic        media addresses; requests marked WithPublicHTTPS
//   kStrictPublic  outside resources such as partner icons
//
// Each policy has a URL validator, run by callers before they build a
// request and by the clients on every redirect target, and a resolver, run
// again by the transports before they connect, so a name that resolves
// elsewhere the second time is checked once more.
//
// Private upstreams (model servers on the user's machine or network) are
// allowed unless ZADAVU_ALLOW_PRIVATE_UPSTREAMS is "0", "no" or "false"
// (trimmed, any case); ZADAVU_ALLOWED_PRIVATE_UPSTREAM_HOSTS re-allows the
// hosts it lists (comma-separated). Both are read again whenever the
// environment generation moves (base/kernel/env.h), so a change announced
// there applies to the next check. Host lookups and address checks are
// never kept: every check resolves and checks anew.
//
// Refusals are BadRequestErrors (errors.h); failed lookups are
// DNSResolutionErrors; a context that ends first gives the context's error.
//
// TargetPolicy is immutable apart from that reading of its settings, and
// safe from any thread; copies share the reading. The free functions use
// DefaultTargetPolicy(): the process environment and the system resolver.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/env.h"
#include "base/kernel/error.h"
#include "system/outbound/host_lookup.h"
#include "system/outbound/ip_address.h"
#include "system/outbound/url.h"

namespace zolvex::outbound {

enum class TargetKind { kOutbound, kCustomRelay, kPublic, kStrictPublic };

// Trimmed, lower-cased, one trailing "." dropped.
std::string NormalizeOutboundHost(std::string_view host);
// The host as the resolver reads it: normalised, and a name with non-ASCII
// characters mapped the way libcurl maps it before any lookup (IDNA, UTS
// #46: compatibility forms folded, so full-width or circled digits are
// digits and the ideographic full stops are dots), so "１２７.０.０.１" is
// 127.0.0.1 and "ｌｏｃａｌｈｏｓｔ" is localhost to every check. Real
// internationalised names come back in their ASCII form ("xn--..."). A
// name the mapping refuses is returned as it was normalised: no resolver
// reads it.
std::string ResolverHostName(std::string_view host);

class TargetPolicy {
 public:
  // The process environment and the system resolver.
  TargetPolicy();
  TargetPolicy(EnvLookup env, HostLookup lookup);

  const EnvLookup& env() const { return env_; }
  const HostLookup& lookup() const { return lookup_; }

  // The host is on ZADAVU_ALLOWED_PRIVATE_UPSTREAM_HOSTS.
  bool AllowedPrivateUpstreamHost(std::string_view host) const;
  // The switch is not off, or the host is on the allow-list.
  bool PrivateUpstreamsAllowed(std::string_view host) const;

  Result<ParsedURL> ValidateOutboundURLContext(const Context& ctx, std::string_view url) const;
  // The same checks and refusals, for a caller that sends the text itself
  // and has no use for its parse (which is then not copied out).
  Status CheckOutboundURLContext(const Context& ctx, std::string_view url) const;
  Result<ParsedURL> ValidateOutboundURL(std::string_view url) const;
  Result<ParsedURL> ValidatePublicHTTPSURLContext(const Context& ctx, std::string_view url) const;
  Result<ParsedURL> ValidateStrictPublicHTTPSURLContext(const Context& ctx,
                                                        std::string_view url) const;
  Result<ParsedURL> ValidateCustomRelayURL(std::string_view url) const;
  // Plain HTTP towards a local server is acceptable for this host: the
  // switch is on (the allow-list does not count) and every address it
  // resolves to is loopback, private or shared (100.64.0.0/10).
  bool HostAllowsLocalHTTP(const Context& ctx, std::string_view host) const;

  // The host's checked addresses under a policy, in resolver order.
  Result<std::vector<IpAddress>> Resolve(const Context& ctx, TargetKind kind,
                                         std::string_view host) const;
  // The refusals of Resolve that need no lookup: a local name
  // ("localhost", "*.localhost") and an address however it is spelled
  // (NumericHostAddress: "127.1" and "2130706433" are 127.0.0.1, and
  // through ResolverHostName "１２７.０.０.１" too), with
  // Resolve's words. Any other name passes: what it resolves to is checked
  // when a transfer resolves it. For a setting saved now and used later,
  // when the machine may be offline.
  Status CheckHostWithoutLookup(TargetKind kind, std::string_view host) const;
  // The checks of Resolve for addresses already known (a connection that is
  // about to be used again). `host` is the URL's host name. A span, so that
  // one address is checked without a vector made for it.
  Status CheckAddresses(TargetKind kind, std::string_view host,
                        std::span<const IpAddress> addresses) const;

 private:
  // `read` is ResolverHostName of `host`: the name the checks judge.
  Result<std::vector<IpAddress>> ResolveWithPolicy(const Context& ctx, const std::string& host,
                                                   const std::string& read,
                                                   bool allow_private) const;
  // The outbound checks of a URL already parsed (or not parsable).
  Status CheckOutboundParsed(const Context& ctx, const Result<ParsedURL>& parsed) const;
  struct Settings;
  struct SettingsReading;
  std::shared_ptr<const Settings> CurrentSettings() const;

  EnvLookup env_;
  HostLookup lookup_;
  std::shared_ptr<SettingsReading> settings_;
};

const TargetPolicy& DefaultTargetPolicy();

// Marks a context: requests sent under it are held to the media rules.
Context WithPublicHTTPS(const Context& ctx);
bool RequiresPublicHTTPS(const Context& ctx);

// The address classes.
bool BlockedLinkLocalOrSpecialIP(const IpAddress& ip);
bool BlockedOutboundIP(const IpAddress& ip);
bool BlockedCustomRelayIP(const IpAddress& ip);
bool LocalUpstreamIP(const IpAddress& ip);

// The same operations on DefaultTargetPolicy().
Result<ParsedURL> ValidateOutboundURLContext(const Context& ctx, std::string_view url);
Result<ParsedURL> ValidateOutboundURL(std::string_view url);
Result<ParsedURL> ValidatePublicHTTPSURLContext(const Context& ctx, std::string_view url);
Result<ParsedURL> ValidateStrictPublicHTTPSURLContext(const Context& ctx, std::string_view url);
Result<ParsedURL> ValidateCustomRelayURL(std::string_view url);
bool HostAllowsLocalHTTP(const Context& ctx, std::string_view host);
bool AllowedPrivateUpstreamHost(std::string_view host);

}  // namespace zolvex::outbound
