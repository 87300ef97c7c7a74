// ParsedURL is an absolute http(s)-style URL split into the parts the
// outbound layer decides on. Parsing is lenient where browsers and provider
// results are: bytes that a URL may not carry literally in its path, query
// or fragment (spaces, non-ASCII file names) are percent-encoded first; the
// authority is parsed strictly, and a host may percent-encode only
// non-ASCII bytes, so no escape can hide a dot, a slash or a NUL. A host
// name holds only what a host name can (letters, digits, "-", ".", "_", "~"
// and non-ASCII bytes), so a URL that libcurl would refuse when sending is
// refused here first, with this layer's own error.
//
// A plain value; the functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::outbound {

struct ParsedURL {
  std::string scheme;  // lower case
  bool has_userinfo = false;
  std::string userinfo;  // as written (percent-encoded)
  // The host name or address as written but decoded, without the brackets
  // of an IPv6 literal.
  std::string host;
  bool host_is_ipv6 = false;
  std::string port;          // as written; may be empty
  uint16_t port_number = 0;  // the port, or the scheme's default (0 when unknown)
  std::string path;          // percent-encoded
  bool has_query = false;
  std::string query;  // percent-encoded, without "?"
  bool has_fragment = false;
  std::string fragment;  // percent-encoded, without "#"

  // The host for an authority: IPv6 inside brackets.
  std::string HostForAuthority() const;
  // The same, appended to `out`.
  void AppendHostForAuthority(std::string& out) const;
  // host[:port] as written.
  std::string HostPort() const;
  // The whole URL.
  std::string Href() const;
  // What is sent: the URL without its fragment.
  std::string RequestURL() const;
  // The URL without user information and fragment.
  std::string WithoutUserinfoAndFragment() const;
};

// An absolute URL with a scheme. Fails for anything that does not parse,
// including a port above 65535.
Result<ParsedURL> ParseURL(std::string_view text);
// `ref` (absolute or relative, as a Location header holds) against `base`.
Result<ParsedURL> ResolveReference(const ParsedURL& base, std::string_view ref);

// The default port of http and https, 0 for other schemes.
uint16_t DefaultPort(std::string_view scheme);

}  // namespace zolvex::outbound
