#include "system/outbound/url.h"

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <charconv>

#include "base/kernel/text.h"

namespace zolvex::outbound {
namespace {

namespace urls = boost::urls;

bool AllowedLiterally(unsigned char c) {
  if (c >= 0x80 || c <= 0x20 || c == 0x7f) return false;
  return std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
}

// Control bytes are refused; other bytes that may not appear literally are
// percent-encoded.
Result<std::string> EncodeLoosely(std::string_view s, bool in_authority) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return Fail(Error::New("control character in URL"));
    bool keep = AllowedLiterally(c);
    // Only non-ASCII bytes are encoded inside the authority; everything
    // else stays for the strict parser to judge.
    if (in_authority) keep = c < 0x80;
    // "%" stays: an escape that is not valid fails to parse, as it should.
    if (c == '%') keep = true;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Splits "scheme://authority" from the rest for the loose encoding.
Result<std::string> Prepare(std::string_view text) {
  size_t start = 0;
  size_t colon = text.find(':');
  size_t delim = text.find_first_of("/?#");
  if (colon != std::string_view::npos && (delim == std::string_view::npos || colon < delim)) {
    start = colon + 1;
    if (text.substr(start).starts_with("//")) {
      size_t end = text.find_first_of("/?#", start + 2);
      if (end == std::string_view::npos) end = text.size();
      ZX_ASSIGN_OR_RETURN(std::string head,
                          EncodeLoosely(text.substr(0, end), /*in_authority=*/true));
      ZX_ASSIGN_OR_RETURN(std::string tail, EncodeLoosely(text.substr(end), false));
      return head + tail;
    }
  }
  ZX_ASSIGN_OR_RETURN(std::string head, EncodeLoosely(text.substr(0, start), true));
  ZX_ASSIGN_OR_RETURN(std::string tail, EncodeLoosely(text.substr(start), false));
  return head + tail;
}

bool HostEscapesAllowed(std::string_view encoded_host) {
  for (size_t i = 0; i < encoded_host.size(); ++i) {
    if (encoded_host[i] != '%') continue;
    if (i + 2 >= encoded_host.size()) return false;
    std::string_view hex = encoded_host.substr(i + 1, 2);
    int v = 0;
    auto [p, ec] = std::from_chars(hex.data(), hex.data() + 2, v, 16);
    if (ec != std::errc() || p != hex.data() + 2) return false;
    if (v < 0x80 && v != 0x25) return false;
  }
  return true;
}

// A registered name may carry RFC 3986's sub-delimiters ("a,b", "a$b"), but
// no host name can, and libcurl refuses them with its own text after the
// checks have passed. Letters, digits, "-", ".", "_", "~" and non-ASCII
// bytes (international names) are what a host name is made of.
bool HostNameBytesAllowed(std::string_view host) {
  for (char ch : host) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') continue;
    return false;
  }
  return true;
}

Result<ParsedURL> FromView(const urls::url_view_base& u) {
  if (!u.has_scheme()) return Fail(Error::New("URL has no scheme"));
  ParsedURL p;
  p.scheme = ToLowerAscii(std::string_view(u.scheme()));
  if (u.has_authority()) {
    p.has_userinfo = u.has_userinfo();
    if (p.has_userinfo) p.userinfo = std::string(u.encoded_userinfo());
    if (!HostEscapesAllowed(std::string_view(u.encoded_host_address()))) {
      return Fail(Error::New("invalid escape in URL host"));
    }
    p.host = u.host_address();
    p.host_is_ipv6 = u.host_type() == urls::host_type::ipv6;
    if (u.host_type() == urls::host_type::ipvfuture) {
      return Fail(Error::New("unsupported URL host"));
    }
    if (u.host_type() == urls::host_type::name && !HostNameBytesAllowed(p.host)) {
      return Fail(Error::New("invalid URL: bad character in host name"));
    }
    if (u.has_port()) {
      p.port = std::string(u.port());
      if (!p.port.empty()) {
        unsigned v = 0;
        auto [ptr, ec] = std::from_chars(p.port.data(), p.port.data() + p.port.size(), v);
        if (ec != std::errc() || ptr != p.port.data() + p.port.size() || v > 65535) {
          return Fail(Error::New("invalid port in URL"));
        }
        p.port_number = static_cast<uint16_t>(v);
      }
    }
  }
  if (p.port.empty()) p.port_number = DefaultPort(p.scheme);
  p.path = std::string(u.encoded_path());
  p.has_query = u.has_query();
  if (p.has_query) p.query = std::string(u.encoded_query());
  p.has_fragment = u.has_fragment();
  if (p.has_fragment) p.fragment = std::string(u.encoded_fragment());
  return p;
}

// Built in one buffer sized first: every call sends an assembled URL.
std::string Assemble(const ParsedURL& u, bool userinfo, bool fragment) {
  const bool authority = !u.host.empty() || u.has_userinfo || !u.port.empty();
  const bool with_userinfo = authority && userinfo && u.has_userinfo;
  const bool with_fragment = fragment && u.has_fragment;
  std::string out;
  out.reserve(u.scheme.size() + 1 + (authority ? 2 + u.host.size() + 2 + 1 + u.port.size() : 0) +
              (with_userinfo ? u.userinfo.size() + 1 : 0) + u.path.size() +
              (u.has_query ? 1 + u.query.size() : 0) + (with_fragment ? 1 + u.fragment.size() : 0));
  out.append(u.scheme).append(":");
  if (authority) {
    out.append("//");
    if (with_userinfo) out.append(u.userinfo).append("@");
    u.AppendHostForAuthority(out);
    if (!u.port.empty()) out.append(":").append(u.port);
  }
  out.append(u.path);
  if (u.has_query) out.append("?").append(u.query);
  if (with_fragment) out.append("#").append(u.fragment);
  return out;
}

}  // namespace

uint16_t DefaultPort(std::string_view scheme) {
  std::string s = ToLowerAscii(scheme);
  if (s == "http") return 80;
  if (s == "https") return 443;
  return 0;
}

std::string ParsedURL::HostForAuthority() const {
  std::string out;
  AppendHostForAuthority(out);
  return out;
}

void ParsedURL::AppendHostForAuthority(std::string& out) const {
  if (host_is_ipv6) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
}

std::string ParsedURL::HostPort() const {
  return port.empty() ? HostForAuthority() : HostForAuthority() + ":" + port;
}

std::string ParsedURL::Href() const { return Assemble(*this, true, true); }
std::string ParsedURL::RequestURL() const { return Assemble(*this, true, false); }
std::string ParsedURL::WithoutUserinfoAndFragment() const { return Assemble(*this, false, false); }

// Whether Prepare would hand back the text as it is: printable ASCII that
// a URL may carry literally (or "%") everywhere, which is what nearly every
// URL the program sends looks like.
bool NeedsNoPreparation(std::string_view text) {
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c != '%' && !AllowedLiterally(c)) return false;
  }
  return true;
}

namespace {

// A call checks, routes and sends the same address, and a poll sends it
// again and again, so each thread keeps its last few parses. The parse
// depends on the text alone. Long texts (a data URL, say) are not kept, so
// a thread never holds on to megabytes.
struct RecentParse {
  std::string text;
  ParsedURL parsed;
};
constexpr size_t kRecentParses = 4;
constexpr size_t kMaxRememberedURL = 4096;

Result<ParsedURL> ParseURLText(std::string_view text) {
  std::string prepared;
  if (!NeedsNoPreparation(text)) {
    ZX_ASSIGN_OR_RETURN(prepared, Prepare(text));
    text = prepared;
  }
  auto parsed = urls::parse_uri(text);
  if (!parsed) return Fail(Error::New("invalid URL: " + parsed.error().message()));
  return FromView(*parsed);
}

}  // namespace

Result<ParsedURL> ParseURL(std::string_view text) {
  thread_local std::array<RecentParse, kRecentParses> recent;
  thread_local size_t next = 0;
  for (const RecentParse& r : recent) {
    if (!r.text.empty() && r.text == text) return r.parsed;
  }
  Result<ParsedURL> parsed = ParseURLText(text);
  if (parsed && !text.empty() && text.size() <= kMaxRememberedURL) {
    recent[next] = RecentParse{std::string(text), *parsed};
    next = (next + 1) % kRecentParses;
  }
  return parsed;
}

Result<ParsedURL> ResolveReference(const ParsedURL& base, std::string_view ref) {
  ZX_ASSIGN_OR_RETURN(std::string prepared, Prepare(ref));
  auto ref_view = urls::parse_uri_reference(prepared);
  if (!ref_view) return Fail(Error::New("invalid URL: " + ref_view.error().message()));
  std::string base_text = base.Href();
  auto base_view = urls::parse_uri(base_text);
  if (!base_view) return Fail(Error::New("invalid URL: " + base_view.error().message()));
  urls::url dest;
  auto resolved = urls::resolve(*base_view, *ref_view, dest);
  if (!resolved) return Fail(Error::New("invalid URL: " + resolved.error().message()));
  return FromView(dest);
}

}  // namespace zolvex::outbound
