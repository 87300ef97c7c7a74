/*
 * Decides which proxy a URL goes through and builds the matching environment entries. An explicit
 * proxy in the environment switches the system's settings off; without one, the system's proxies
 * apply and both no-proxy lists are merged. EvaluateProxy then picks the proxy by the URL's scheme
 * and checks the list. In its result an empty optional means a direct connection, while a failure
 * means the proxy was refused under CGI. ProxyDecisions remembers such results under a mutex, and
 * NodeProxyEnvironment takes its variables from the entries passed in, not from the source's
 * environment.
 */
#include "system/desktopnet/proxy.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <boost/url/parse.hpp>
#include <cstring>
#include <map>

#include "base/kernel/environment_names.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"

namespace zolvex::desktopnet {
namespace {

namespace urls = boost::urls;

// Under CGI, HTTP_PROXY can be set by a request's "Proxy:" header, so it is
// not the user's choice of proxy.
constexpr char kCgiProxyRefusal[] =
    "HTTP_PROXY is ignored inside a CGI request (REQUEST_METHOD is set): a client header may "
    "have set it";

// An address as 16 bytes, IPv4 in its mapped form, so both families compare
// and match prefixes alike.
struct Ip {
  // An IPv4 address fills bytes 12 to 15, after ten zero bytes and two of 0xff.
  std::array<uint8_t, 16> b{};
};

std::optional<Ip> ParseIp(std::string_view text) {
  std::string s(text);
  // The zone is dropped, so "fe80::1%eth0" compares equal to "fe80::1".
  if (size_t zone = s.find('%'); zone != std::string::npos) s.resize(zone);
  Ip ip;
  if (s.find(':') == std::string::npos) {
    uint8_t v4[4];
    if (inet_pton(AF_INET, s.c_str(), v4) != 1) return std::nullopt;
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(&ip.b[12], v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) != 1) return std::nullopt;
  return ip;
}

bool IsMapped(const Ip& ip) {
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.b.data(), kPrefix, 12) == 0;
}

bool IsLoopback(const Ip& ip) {
  // For IPv4 all of 127.x.x.x counts as loopback; for IPv6 only ::1 does.
  if (IsMapped(ip)) return ip.b[12] == 127;
  static const Ip kOne = *ParseIp("::1");
  return ip.b == kOne.b;
}

bool InPrefix(const Ip& ip, const Ip& net, int bits) {
  int full = bits / 8;
  if (std::memcmp(ip.b.data(), net.b.data(), full) != 0) return false;
  int rest = bits % 8;
  // Also keeps a full 128-bit prefix from reading past the last byte.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip.b[full] & mask) == (net.b[full] & mask);
}

// "10.0.0.0/8" or "fd00::/8"; the bits count for the written family.
std::optional<std::pair<Ip, int>> ParseCidr(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, slash);
  std::string_view bits_text = text.substr(slash + 1);
  // ParseIp would silently drop a zone, so it has to be refused before that call.
  if (addr.find('%') != std::string_view::npos) return std::nullopt;
  auto ip = ParseIp(addr);
  // At most three digits keep the sum below 1000, so it cannot overflow.
  if (!ip || bits_text.empty() || bits_text.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  bool v4 = addr.find(':') == std::string_view::npos;
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  // Shifts an IPv4 length past the 96 bits of the mapped form: "/8" becomes 104.
  return std::make_pair(*ip, v4 ? bits + 96 : bits);
}

// net.SplitHostPort: "host:port" or "[v6]:port".
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  if (addr.starts_with('[')) {
    size_t end = addr.find(']');
    // A bracketed address must be followed directly by a colon, so "[::1]" without a port is
    // refused.
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') {
      return false;
    }
    host = std::string(addr.substr(1, end - 1));
    port = std::string(addr.substr(end + 2));
    return port.find(':') == std::string::npos;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  // Stops a bare IPv6 address from being split at its last group. By now both outputs are already
  // overwritten, so a caller must not use them after false.
  return host.find(':') == std::string::npos;
}

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<UrlParts> ParseParts(std::string_view text) {
  auto u = urls::parse_uri(text);
  if (!u) return std::nullopt;
  UrlParts p;
  p.scheme = ToLowerAscii(std::string_view(u->scheme()));
  // The host comes without brackets for IPv6, which is why code that writes it back into a list
  // adds them.
  p.host = u->host_address();
  p.port = std::string(u->port());
  return p;
}

// A proxy value as a URL text, or nullopt when it means no proxy.
std::optional<std::string> ParseProxyValue(const std::string& value) {
  if (value.empty()) return std::nullopt;
  auto direct = ParseParts(value);
  if (direct && (direct->scheme == "http" || direct->scheme == "https" ||
                 direct->scheme == "socks5" || direct->scheme == "socks5h")) {
    return value;
  }
  // A plain "proxy.local:8080" can parse as a URL whose scheme is "proxy.local". It is not one of
  // the accepted schemes, so the value is read again as an http proxy.
  std::string prefixed = "http://" + value;
  if (ParseParts(prefixed)) return prefixed;
  return std::nullopt;
}

std::string DefaultPortOf(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "socks5" || scheme == "socks5h") return "1080";
  return "80";
}

// Whether the no-proxy list lets `host:port` use the proxy.
bool UseProxy(const std::string& no_proxy, const std::string& host_in, const std::string& port) {
  if (host_in.empty()) return true;
  // The local machine is reached directly whatever the list says, by name or by loopback address.
  if (host_in == "localhost") return false;
  std::optional<Ip> ip = ParseIp(host_in);
  if (ip && IsLoopback(*ip)) return false;
  std::string host = ToLowerAscii(TrimSpace(host_in));

  size_t start = 0;
  // The `<=` gives the text after the last comma its turn, even when it is empty; start then moves
  // past the end and the loop stops.
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string::npos) comma = no_proxy.size();
    std::string entry =
        ToLowerAscii(TrimSpace(std::string_view(no_proxy).substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return false;
    // Ranges match only hosts written as addresses; names are not resolved. The entry is then
    // finished, so it is not tried as a name as well.
    if (auto cidr = ParseCidr(entry)) {
      if (ip && InPrefix(*ip, cidr->first, cidr->second)) return false;
      continue;
    }
    std::string entry_host;
    std::string entry_port;
    if (SplitHostPort(entry, entry_host, entry_port)) {
      if (entry_host.empty()) continue;
    } else {
      // Resets both outputs, because a failed split may have filled them.
      entry_host = entry;
      entry_port.clear();
    }
    if (auto entry_ip = ParseIp(entry_host)) {
      if (ip && ip->b == entry_ip->b && (entry_port.empty() || entry_port == port)) return false;
      continue;
    }
    if (entry_host.empty()) continue;
    // "*.example.com" and ".example.com" match subdomains only, while "example.com" matches itself
    // too. The dot put in front below keeps "notexample.com" from matching: it neither ends with
    // ".example.com" nor equals "example.com".
    if (entry_host.starts_with("*.")) entry_host.erase(0, 1);
    bool match_host = false;
    if (entry_host.front() != '.') {
      match_host = true;
      entry_host.insert(entry_host.begin(), '.');
    }
    if (host.ends_with(entry_host) || (match_host && host == entry_host.substr(1))) {
      // A different port only passes over this entry; a later one can still match.
      if (entry_port.empty() || entry_port == port) return false;
    }
  }
  return true;
}

std::string FirstNonEmptyEnv(const EnvLookup& env, std::string_view upper, std::string_view lower) {
  std::string v = env(upper);
  return v.empty() ? env(lower) : v;
}

std::string TrimCommas(std::string s) {
  size_t b = s.find_first_not_of(',');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(',');
  return s.substr(b, e - b + 1);
}

std::string MergedNoProxy(const std::string& env_list, const std::string& bypass) {
  // Trimming removes the comma left over when either list is empty. Doubled commas inside stay,
  // and UseProxy skips the empty entries they make.
  return TrimCommas(env_list + "," + bypass);
}

bool ExplicitIn(const ProxyConfig& c) {
  return !TrimSpace(c.http_proxy).empty() || !TrimSpace(c.https_proxy).empty();
}

// The decision without an explicit proxy: the system proxies, the system's
// bypass of plain names, and both no-proxy lists.
Result<std::optional<std::string>> ProxyWithSystem(const ProxyConfig& env_config,
                                                   const SystemProxySettings& system,
                                                   std::string_view url) {
  if (system.exclude_simple) {
    if (auto parts = ParseParts(url)) {
      // "::1" has no dot either, so the address test keeps IPv6 hosts from counting as plain
      // names.
      if (parts->host.find('.') == std::string::npos && !ParseIp(parts->host)) {
        return std::optional<std::string>();
      }
    }
  }
  ProxyConfig merged;
  merged.http_proxy = system.config.http_proxy;
  merged.https_proxy = system.config.https_proxy;
  merged.no_proxy = MergedNoProxy(env_config.no_proxy, system.config.no_proxy);
  merged.cgi = env_config.cgi;
  return EvaluateProxy(merged, url);
}

SystemProxySettings ReadSystem(const ProxySource& source) {
  return source.system ? source.system() : SystemProxySettings{};
}

// Polls of many jobs ask for as many addresses; past this the decisions
// start over rather than grow. Longer addresses are decided every time.
constexpr size_t kMaxRememberedDecisions = 256;
constexpr size_t kMaxRememberedURL = 4096;

std::string EntryKey(const std::string& entry) {
  size_t eq = entry.find('=');
  return eq == std::string::npos ? entry : entry.substr(0, eq);
}

}  // namespace

ProxyConfig EnvironmentProxyConfig(const EnvLookup& env) {
  ProxyConfig c;
  c.http_proxy = FirstNonEmptyEnv(env, kEnvHTTPProxy, kEnvHTTPProxyLower);
  c.https_proxy = FirstNonEmptyEnv(env, kEnvHTTPSProxy, kEnvHTTPSProxyLower);
  c.no_proxy = FirstNonEmptyEnv(env, kEnvNoProxy, kEnvNoProxyLower);
  c.cgi = !env(kEnvRequestMethod).empty();
  return c;
}

Result<std::optional<std::string>> EvaluateProxy(const ProxyConfig& config, std::string_view url) {
  auto parts = ParseParts(url);
  // A URL that cannot be parsed means a direct connection, not an error.
  if (!parts) return std::optional<std::string>();
  std::optional<std::string> proxy;
  if (parts->scheme == "https") {
    proxy = ParseProxyValue(config.https_proxy);
  } else if (parts->scheme == "http") {
    proxy = ParseProxyValue(config.http_proxy);
    // The refusal comes before the no-proxy list is read, so it also hits hosts the list would
    // exempt. The https branch does not look at `cgi`.
    if (proxy && config.cgi) return Fail(Error::New(kCgiProxyRefusal));
  }
  if (!proxy) return std::optional<std::string>();
  std::string port = parts->port.empty() ? DefaultPortOf(parts->scheme) : parts->port;
  if (!UseProxy(config.no_proxy, parts->host, port)) return std::optional<std::string>();
  return proxy;
}

bool ExplicitProxyConfigured(const ProxySource& source) {
  for (std::string_view name :
       {kEnvHTTPProxy, kEnvHTTPProxyLower, kEnvHTTPSProxy, kEnvHTTPSProxyLower}) {
    if (!TrimSpace(source.env(name)).empty()) return true;
  }
  return false;
}

Result<std::optional<std::string>> Proxy(const ProxySource& source, std::string_view url) {
  ProxyConfig env_config = EnvironmentProxyConfig(source.env);
  // Explicit settings replace the system's as a whole. With only HTTPS_PROXY set, an http URL goes
  // direct even if the system names an http proxy.
  if (ExplicitProxyConfigured(source)) return EvaluateProxy(env_config, url);
  return ProxyWithSystem(env_config, ReadSystem(source), url);
}

ProxyDecisions::ProxyDecisions(ProxySource source)
    : source_(std::move(source)), generation_(EnvGeneration()) {}

Result<std::optional<std::string>> ProxyDecisions::Proxy(std::string_view url) const {
  // The remembered decisions are dropped only when EnvGeneration changes, which says nothing about
  // the system's settings. With a system reader each call therefore decides afresh.
  if (source_.system || url.size() > kMaxRememberedURL) return desktopnet::Proxy(source_, url);
  std::lock_guard lock(mu_);
  const uint64_t now = EnvGeneration();
  // mu_ guards both decided_ and generation_, which change together here. Clearing at the limit
  // before adding keeps the map at 256 entries or fewer.
  if (now != generation_ || decided_.size() >= kMaxRememberedDecisions) {
    decided_.clear();
    generation_ = now;
  }
  if (auto it = decided_.find(url); it != decided_.end()) return it->second;
  Result<std::optional<std::string>> decided = desktopnet::Proxy(source_, url);
  // Failures are remembered too, so the same refusal comes back until the generation changes or
  // the map is cleared.
  decided_.emplace(std::string(url), decided);
  return decided;
}

// Tells whether `address`, which must carry a port, is one of the proxies in force. Explicit
// settings hide the system's here just as they do in Proxy.
bool ConfiguredProxyAddress(const ProxySource& source, std::string_view address) {
  std::string host;
  std::string port;
  if (!SplitHostPort(address, host, port)) return false;
  std::vector<std::string> candidates;
  if (ExplicitProxyConfigured(source)) {
    ProxyConfig c = EnvironmentProxyConfig(source.env);
    candidates = {c.http_proxy, c.https_proxy};
  } else {
    SystemProxySettings s = ReadSystem(source);
    candidates = {s.config.http_proxy, s.config.https_proxy};
  }
  // Strips brackets and dots at both ends, so "[::1]" equals "::1" and "proxy.local." equals
  // "proxy.local".
  auto bare = [](std::string_view h) {
    size_t b = h.find_first_not_of("[].");
    if (b == std::string_view::npos) return std::string();
    size_t e = h.find_last_not_of("[].");
    return ToLowerAscii(h.substr(b, e - b + 1));
  };
  for (std::string c : candidates) {
    if (c.empty()) continue;
    if (c.find("://") == std::string::npos) c = "http://" + c;
    auto parts = ParseParts(c);
    if (!parts) continue;
    std::string cport = parts->port.empty() ? DefaultPortOf(parts->scheme) : parts->port;
    if (cport == port && bare(parts->host) == bare(host)) return true;
  }
  return false;
}

ProxyStatus ConfigurationStatus(const ProxySource& source) {
  if (ExplicitProxyConfigured(source)) return {"environment", false};
  SystemProxySettings s = ReadSystem(source);
  if (!s.config.http_proxy.empty() || !s.config.https_proxy.empty()) return {"system", false};
  // auto_config is passed on only when no fixed proxy was found; the other answers carry false.
  return {"direct", s.auto_config};
}

std::vector<std::string> HTTPSProxyEnvironment(const ProxySource& source) {
  ProxyConfig c = EnvironmentProxyConfig(source.env);
  if (!ExplicitProxyConfigured(source)) {
    SystemProxySettings s = ReadSystem(source);
    c.https_proxy = s.config.https_proxy;
    c.no_proxy = MergedNoProxy(c.no_proxy, s.config.no_proxy);
  }
  std::string list;
  size_t start = 0;
  while (start <= c.no_proxy.size()) {
    size_t comma = c.no_proxy.find(',', start);
    if (comma == std::string::npos) comma = c.no_proxy.size();
    std::string entry = Trim(std::string_view(c.no_proxy).substr(start, comma - start));
    // Writes "*.example.com" as ".example.com", the form without a wildcard.
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (start > 0) list += ",";
    list += entry;
    start = comma + 1;
  }
  // Names go out in both spellings because programs differ in which one they read. The empty
  // ALL_PROXY entries blank an inherited value when this list is laid over another environment.
  return {
      "HTTPS_PROXY=" + c.https_proxy,
      "https_proxy=" + c.https_proxy,
      "NO_PROXY=" + list,
      "no_proxy=" + list,
      "ALL_PROXY=",
      "all_proxy=",
  };
}

std::vector<std::string> NodeProxyEnvironment(const ProxySource& source,
                                              const std::vector<std::string>& entries,
                                              std::string_view target_url) {
  std::map<std::string, std::string> index;
  for (const std::string& e : entries) {
    size_t eq = e.find('=');
    // When a name occurs twice, the later entry wins.
    if (eq != std::string::npos) index[e.substr(0, eq)] = e.substr(eq + 1);
  }
  // Tries the exact upper-case name, then the lower-case one, passing over empty values. Last
  // comes any other mix of cases, such as "Http_Proxy", where the last match in the list counts.
  auto lookup = [&](const std::string& upper, const std::string& lower) {
    if (auto it = index.find(upper); it != index.end() && !it->second.empty()) return it->second;
    if (auto it = index.find(lower); it != index.end() && !it->second.empty()) return it->second;
    std::string found;
    for (const std::string& e : entries) {
      size_t eq = e.find('=');
      if (eq != std::string::npos && ToUpperAscii(e.substr(0, eq)) == upper) {
        found = e.substr(eq + 1);
      }
    }
    return found;
  };

  ProxyConfig env_values;
  env_values.http_proxy = lookup(kEnvHTTPProxy, kEnvHTTPProxyLower);
  env_values.https_proxy = lookup(kEnvHTTPSProxy, kEnvHTTPSProxyLower);
  env_values.no_proxy = lookup(kEnvNoProxy, kEnvNoProxyLower);
  auto cgi = index.find(kEnvRequestMethod);
  env_values.cgi = cgi != index.end() && !cgi->second.empty();
  bool explicit_proxy = ExplicitIn(env_values);

  // `effective` becomes the output, while env_values keeps what the entries alone said.
  // ProxyWithSystem merges the system's list itself, so the route check below hands it env_values.
  ProxyConfig effective = env_values;
  SystemProxySettings system;
  if (!explicit_proxy) {
    system = ReadSystem(source);
    effective.http_proxy = system.config.http_proxy;
    effective.https_proxy = system.config.https_proxy;
    effective.no_proxy = MergedNoProxy(env_values.no_proxy, system.config.no_proxy);
  }

  // normalize clears this for a proxy that is not http or https or has no host, such as a socks5
  // one. Both calls must run before the flag is read. The value itself is still written out; only
  // the route check for the target is skipped.
  bool usable = true;
  auto normalize = [&](std::string v) {
    if (v.empty()) return v;
    if (v.find("://") == std::string::npos) v = "http://" + v;
    auto parts = ParseParts(v);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) {
      usable = false;
    }
    return v;
  };
  std::string http_proxy = normalize(effective.http_proxy);
  std::string https_proxy = normalize(effective.https_proxy);

  std::vector<std::string> no_proxy = {effective.no_proxy, "localhost", "127.0.0.1", "::1",
                                       "[::1]"};
  auto target = ParseParts(target_url);
  if (target && !target->host.empty() && usable) {
    auto route = explicit_proxy ? EvaluateProxy(env_values, target_url)
                                : ProxyWithSystem(env_values, system, target_url);
    // If the target is to be reached directly, its host joins the list, so a program that knows
    // only these variables decides the same. That matters for rules a no-proxy list cannot
    // express, such as the system's bypass of plain names. A failed decision adds nothing.
    if (route && !route->has_value()) {
      no_proxy.push_back(target->host);
      if (target->host.find(':') != std::string::npos) no_proxy.push_back("[" + target->host + "]");
    }
  }

  std::string no_proxy_value;
  bool star = false;
  {
    size_t start = 0;
    const std::string& list = effective.no_proxy;
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      // Only an entry that is exactly "*" counts, not "*.example.com". It then replaces the whole
      // list, since nothing is left to narrow.
      if (TrimSpace(std::string_view(list).substr(start, comma - start)) == "*") star = true;
      start = comma + 1;
    }
  }
  if (star) {
    no_proxy_value = "*";
  } else {
    for (size_t i = 0; i < no_proxy.size(); ++i) {
      if (i > 0) no_proxy_value += ",";
      no_proxy_value += no_proxy[i];
    }
    // An empty effective.no_proxy would leave a comma in front of "localhost".
    no_proxy_value = TrimCommas(no_proxy_value);
  }
  std::string node_use = lookup(kEnvNodeUseEnvProxy, kEnvNodeUseEnvProxy);
  // A value the caller has already set is kept; "1" only fills the gap.
  if (node_use.empty()) node_use = "1";

  std::vector<std::string> out;
  for (const std::string& e : entries) {
    // Drops these names in any spelling, so the entries appended below are the only ones. The
    // other entries keep their order, including those without "=".
    std::string key = ToUpperAscii(EntryKey(e));
    if (key == "HTTP_PROXY" || key == "HTTPS_PROXY" || key == "NO_PROXY" || key == "ALL_PROXY" ||
        key == "NODE_USE_ENV_PROXY") {
      continue;
    }
    out.push_back(e);
  }
  out.push_back("HTTP_PROXY=" + http_proxy);
  out.push_back("http_proxy=" + http_proxy);
  out.push_back("HTTPS_PROXY=" + https_proxy);
  out.push_back("https_proxy=" + https_proxy);
  out.push_back("NO_PROXY=" + no_proxy_value);
  out.push_back("no_proxy=" + no_proxy_value);
  out.push_back("ALL_PROXY=");
  out.push_back("all_proxy=");
  out.push_back("NODE_USE_ENV_PROXY=" + node_use);
  return out;
}

}  // namespace zolvex::desktopnet
