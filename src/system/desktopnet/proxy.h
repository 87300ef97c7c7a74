// Proxy discovery: whether an outgoing request goes through a proxy, and
// which one.
//
// An explicit proxy in the environment (HTTP_PROXY, HTTPS_PROXY and their
// lower-case forms, with NO_PROXY) wins. Without one, the desktop's system
// proxy settings apply, with the environment's no-proxy list still honoured.
// On Linux there is no system reader: the settings read as "no system
// proxy" unless a reader is given. An automatic-configuration script is
// never fetched or run; its presence is only reported.
//
// The evaluation follows the usual proxy-from-environment conventions:
// https URLs use the HTTPS proxy and http URLs the HTTP proxy (other schemes
// none); in a CGI process (REQUEST_METHOD set) an HTTP proxy for an http URL
// is refused; a value that does not parse with scheme http, https, socks5 or
// socks5h is read again with "http://" in front, and a value that still
// fails means no proxy; "localhost" and loopback addresses always connect
// directly; the no-proxy list holds addresses, CIDR ranges and domain names
// (a domain matches itself and its subdomains, a leading "." or "*." only
// subdomains), each optionally with a port, and "*" alone turns the proxy
// off for every host.
//
// The free functions cache nothing: every call reads the environment and
// the system settings again. ProxyDecisions keeps the decision per request
// address between calls for as long as the environment generation holds
// (base/kernel/env.h); a source with a system reader is asked again on
// every call, since those settings change without notice. All functions and
// ProxyDecisions are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/kernel/env.h"
#include "base/kernel/error.h"

namespace zolvex::desktopnet {

struct ProxyConfig {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  bool cgi = false;
};

struct SystemProxySettings {
  ProxyConfig config;  // bypass list in no_proxy; cgi is always false
  // Plain host names (no ".", not an address) bypass the proxy.
  bool exclude_simple = false;
  // Automatic detection is on or a configuration script is set.
  bool auto_config = false;
};

using SystemProxyReader = std::function<SystemProxySettings()>;

// Where the settings come from; tests replace both. An empty system reader
// reads as no system proxy, which never changes.
struct ProxySource {
  EnvLookup env = ProcessEnv();
  SystemProxyReader system;
};

// The proxy configuration of the environment, values as they are.
ProxyConfig EnvironmentProxyConfig(const EnvLookup& env);
// The proxy for `url` under the rules above, as a URL text; nullopt for a
// direct connection; an error for the CGI refusal.
Result<std::optional<std::string>> EvaluateProxy(const ProxyConfig& config, std::string_view url);

// The proxy for a request to `url`.
Result<std::optional<std::string>> Proxy(const ProxySource& source, std::string_view url);
// Proxy() of one source, remembered per URL while the environment
// generation stays the same.
class ProxyDecisions {
 public:
  explicit ProxyDecisions(ProxySource source);
  ProxyDecisions(const ProxyDecisions&) = delete;
  ProxyDecisions& operator=(const ProxyDecisions&) = delete;

  Result<std::optional<std::string>> Proxy(std::string_view url) const;
  const ProxySource& source() const { return source_; }

 private:
  ProxySource source_;
  mutable std::mutex mu_;
  mutable uint64_t generation_ = 0;
  // Looked up by the URL's view, so a remembered decision costs no copy.
  struct URLHash {
    using is_transparent = void;
    size_t operator()(std::string_view url) const { return std::hash<std::string_view>{}(url); }
  };
  mutable std::unordered_map<std::string, Result<std::optional<std::string>>, URLHash,
                             std::equal_to<>>
      decided_;
};

// True when `address` ("host:port") is the configured HTTP or HTTPS proxy.
bool ConfiguredProxyAddress(const ProxySource& source, std::string_view address);
// One of the four proxy variables is non-blank.
bool ExplicitProxyConfigured(const ProxySource& source);

struct ProxyStatus {
  std::string source;  // "environment", "system" or "direct"
  bool auto_config = false;
};
ProxyStatus ConfigurationStatus(const ProxySource& source);

// Six "KEY=value" entries for a child process that reads HTTPS_PROXY.
std::vector<std::string> HTTPSProxyEnvironment(const ProxySource& source);
// The child's own entries with its proxy variables replaced, for a Node
// process whose model endpoint is `target_url`.
std::vector<std::string> NodeProxyEnvironment(const ProxySource& source,
                                              const std::vector<std::string>& entries,
                                              std::string_view target_url);

}  // namespace zolvex::desktopnet
