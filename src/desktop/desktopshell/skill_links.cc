/*
 * Checks two kinds of outside address and looks up a partner's key page. A skill link passes a
 * size limit, the URI parse, an exact match of its fixed parts and the query checks; the route is
 * then rebuilt from the two checked values, so no other text of the link gets through. A website
 * address is only judged, not rewritten, so its path must already be in clean form. The helpers
 * share no state.
 */
#include "desktop/desktopshell/skill_links.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <filesystem>
#include <map>
#include <vector>

#include "app/app/workspace_plugins.h"
#include "base/kernel/env.h"
#include "desktop/desktopshell/product_pages.h"
#include "providers/plugins/market_fetch.h"
#include "providers/plugins/partners.h"

namespace zolvex::desktopshell {
namespace {

constexpr size_t kMaxSkillLinkBytes = 1024;
constexpr size_t kMaxSkillWebsiteBytes = 2048;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A form-encoded query component: "+" is a space, "%XX" a byte.
bool DecodeQueryPart(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the input: in "%41" at i = 0, 0 + 2 < 3 holds and 4 * 16 + 1 =
      // 65 gives "A"; "%4" is cut short and fails.
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

// The query's values by key; false when it does not parse (a ";" separator
// or a bad escape).
bool ParseQuery(std::string_view query, std::map<std::string, std::vector<std::string>>& out) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Looked for before decoding, so an escaped "%3B" still counts as part of a value.
    if (part.find(';') != std::string_view::npos) return false;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string key, value;
    if (!DecodeQueryPart(part.substr(0, eq), key)) return false;
    // Only the first "=" splits, so "a=b=c" gives key "a" and value "b=c"; a part without "="
    // keeps an empty value.
    if (eq != std::string_view::npos && !DecodeQueryPart(part.substr(eq + 1), value)) return false;
    // Repeats are kept side by side so that the caller can refuse a key given twice.
    out[key].push_back(std::move(value));
  }
  return true;
}

// Identifiers hold only unreserved characters, so the escape is the value.
std::string QueryEscape(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because std::isalnum is undefined for negative values and the shift below must index
  // kHex with 0 to 15.
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// "/a//b/./c/" as "/a/b/c": the slash-path form a path must already have.
std::string CleanSlashPath(const std::string& path) {
  // Works on the text alone without touching the disk. ".." is folded too: "/skills/../x" becomes
  // "/x".
  std::string cleaned = std::filesystem::path(path).lexically_normal().generic_string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned.empty() ? "." : cleaned;
}

std::string HostName(const boost::urls::url_view& u) {
  std::string host(u.encoded_host());
  // An IPv6 host is written in brackets: "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

bool IsSkillMarketIdentifier(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  // The stricter first character rules out ".", ".." and a leading "-".
  if (!alnum(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

Result<std::string> SkillLinkRoute(std::string_view link) {
  if (link.size() > kMaxSkillLinkBytes) return Fail(kSkillLinkInvalid);
  auto parsed = boost::urls::parse_uri(link);
  if (!parsed) return Fail(kSkillLinkInvalid);
  const boost::urls::url_view& u = *parsed;
  // The scheme and host are compared as written, so "ZOLVEX:" is refused, while the path is
  // compared after decoding.
  if (u.scheme() != "zolvex" || !u.has_authority() || u.has_userinfo() || u.has_port() ||
      u.encoded_host() != "skills" || u.path() != "/install" || u.has_fragment()) {
    return Fail(kSkillLinkInvalid);
  }
  std::map<std::string, std::vector<std::string>> query;
  // Exactly two keys with both names present leaves no room for a third. The contains tests must
  // stay ahead of query["id"], which would insert a missing key.
  if (!ParseQuery(u.encoded_query(), query) || query.size() != 2 || !query.contains("id") ||
      !query.contains("version") || query["id"].size() != 1 || query["version"].size() != 1 ||
      !IsSkillMarketIdentifier(query["id"][0]) || !IsSkillMarketIdentifier(query["version"][0])) {
    return Fail(kSkillLinkNeedsIds);
  }
  return "/skills?releaseId=" + QueryEscape(query["version"][0]) +
         "&skillId=" + QueryEscape(query["id"][0]);
}

bool ValidSkillWebsite(std::string_view address) {
  if (address.size() > kMaxSkillWebsiteBytes) return false;
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  if (!u.has_authority() || u.has_userinfo() || u.has_fragment()) return false;
  const std::string path = u.path();
  // The path is already decoded, so "/skills/%2E%2E/x" is seen as "/skills/../x", differs from its
  // clean form "/x" and is refused. "/skills/" fails as well, for its trailing slash.
  if (path.find('\\') != std::string::npos || path != CleanSlashPath(path)) return false;
  // The slash in the prefix keeps out neighbours such as "/skillset".
  if (path != "/skills" && !path.starts_with("/skills/")) return false;
  std::string scheme(u.scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // An explicit port is refused here even when it is 443; the loopback hosts below may use any
  // port.
  if (scheme == "https") return !u.has_port() && std::string(u.encoded_host()) == kPublicWebHost;
  if (scheme == "http") {
    const std::string host = HostName(u);
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
  }
  return false;
}

Result<std::string> ResolvePartnerKeysURL(const Context& ctx, std::string_view data_dir,
                                          std::string_view partner_id) {
  plugins::CuratedSources sources;
  sources.market = plugins::MarketNetworkFromEnv(ProcessEnv());
  sources.places = app::ProgramShippedPlaces();
  return plugins::ResolvePartnerKeysURL(ctx, data_dir, partner_id, sources);
}

}  // namespace zolvex::desktopshell
