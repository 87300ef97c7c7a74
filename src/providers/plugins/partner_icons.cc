/*
 * Fetches partner logos from public https addresses, decides whether the bytes may be kept, and
 * stores them by digest next to an index that remembers successes and failures. A refresh goes
 * from CachedPartnerIconState, which says what can be shown and whether a fetch is due, through
 * DoPartnerIconGetRequest and PartnerIconExtAndType to a file write and then an index update. That
 * order means a new digest enters the index only after its file was written. SVG bytes pass
 * through a set of Expat callbacks sharing one SvgScan, where a single refusal ends the parse.
 * ResolvePartnerIconFile is the reading side and makes no request.
 */
#include "providers/plugins/partner_icons.h"

#include <expat.h>
#include <openssl/sha.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <mutex>
#include <set>

#include "base/kernel/app_error.h"
#include "base/kernel/files.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"
#include "providers/plugins/market_fetch.h"
#include "providers/plugins/package_rules.h"
#include "providers/plugins/plugin_files.h"
#include "providers/plugins/service.h"
#include "providers/protocol/url_escape.h"
#include "system/outbound/client.h"
#include "system/outbound/url.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

// The root counts as level 1, so an <svg> holding 31 nested groups is the deepest accepted
// document.
constexpr int kMaxSvgDepth = 32;
constexpr std::string_view kSvgNamespace = "http://www.w3.org/2000/svg";
constexpr std::string_view kXLinkNamespace = "http://www.w3.org/1999/xlink";
// Entries must be lower case: EqualsIgnoringCase folds only the document's name, so an entry
// spelled "linearGradient" would never match.
constexpr std::array<std::string_view, 17> kSvgElements = {
    "svg",      "g",       "path", "circle",         "ellipse",        "rect", "line",
    "polyline", "polygon", "defs", "lineargradient", "radialgradient", "stop", "clippath",
    "mask",     "title",   "desc"};
// Lookup tries these in order and knows no others, so each extension PartnerIconExtAndType can
// return has to be listed, or a stored logo would never be found again.
constexpr std::array<std::string_view, 4> kCachedExts = {".png", ".svg", ".jpg", ".webp"};

// The index file is read and written under this one lock.
std::mutex& IconIndexMutex() {
  // Allocated once and never destroyed, so a thread still running while the process exits does not
  // meet a dead mutex.
  static auto* mu = new std::mutex();
  return *mu;
}

constexpr auto kIconFetchTimeout = std::chrono::milliseconds(2500);
constexpr size_t kIconIndexMaxBytes = size_t{4} << 20;
constexpr int kIconMaxRedirects = 4;

// The refreshes in flight, by id, address and stamp.
struct IconRefreshSet {
  // Held just for the insert or erase of a key, not during the fetch, so refreshes of different
  // logos do not wait for each other.
  std::mutex mu;
  std::set<std::string> keys;
};
IconRefreshSet& IconRefreshes() {
  static auto* set = new IconRefreshSet();
  return *set;
}

// A missing field and one of the wrong type both read as empty, so a damaged field costs only
// itself and not the row.
std::string IconRowText(const boost::json::object& row, std::string_view key) {
  const boost::json::value* v = row.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}
int64_t IconRowInt(const boost::json::object& row, std::string_view key) {
  const boost::json::value* v = row.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  // Boost.JSON uses the unsigned kind for whole numbers above the int64 maximum. Such a value
  // turns negative here, and PartnerIconFailureBackedOff treats a negative time or count as no
  // failure.
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->get_double());
  return 0;
}

// Reads index.json; the caller holds the index lock.
std::map<std::string, PartnerIconIndexEntry> ReadIconIndexLocked(const fs::path& dir) {
  std::map<std::string, PartnerIconIndexEntry> rows;
  auto text = ReadFileLimited(dir / "index.json", kIconIndexMaxBytes);
  if (!text || text->empty()) return rows;
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(*text, ec);
  // Broken JSON looks the same to callers as a missing index: no rows, hence every logo is due for
  // a fetch.
  if (ec || !doc.is_object()) return rows;
  for (const auto& [id, value] : doc.get_object()) {
    if (!value.is_object()) continue;
    const boost::json::object& o = value.get_object();
    // The values are matched to the fields of PartnerIconIndexEntry by position, so reordering
    // that struct means reordering this list.
    rows[std::string(id)] = {IconRowText(o, "iconUrl"),     IconRowText(o, "registryStamp"),
                             IconRowText(o, "contentHash"), IconRowText(o, "ext"),
                             IconRowInt(o, "failedAtUnix"), IconRowInt(o, "failCount")};
  }
  return rows;
}

// Empty texts and zero numbers are left out for the last four fields; the reader turns an absent
// field back into "" or 0, so a row survives the round trip. The map keeps the ids sorted, so
// equal rows give equal text.
std::string IconIndexJson(const std::map<std::string, PartnerIconIndexEntry>& rows) {
  JsonWriter w;
  w.BeginObject();
  for (const auto& [id, row] : rows) {
    w.Key(id)
        .BeginObject()
        .Text("iconUrl", row.icon_url)
        .Text("registryStamp", row.registry_stamp)
        .TextUnlessEmpty("contentHash", row.content_hash)
        .TextUnlessEmpty("ext", row.ext)
        .IntUnlessZero("failedAtUnix", row.failed_at_unix)
        .IntUnlessZero("failCount", row.fail_count)
        .EndObject();
  }
  w.EndObject();
  return w.Done();
}

const outbound::Network& IconNetworkOf(const MarketNetwork& market) {
  // A market without its own network falls back to the process default.
  return market.network ? *market.network : outbound::Network::Default();
}

// The public https check of the network's kind: strict public in the
// program; tests reach loopback hosts through the public one.
Status CheckPublicIconURL(const Context& ctx, std::string_view url, const MarketNetwork& market) {
  const outbound::TargetPolicy& policy = IconNetworkOf(market).policy();
  if (market.kind == outbound::TargetKind::kStrictPublic) {
    ZX_RETURN_IF_ERROR(policy.ValidateStrictPublicHTTPSURLContext(ctx, url));
  } else {
    ZX_RETURN_IF_ERROR(policy.ValidatePublicHTTPSURLContext(ctx, url));
  }
  return Ok();
}

// Expat reports namespaced names as "<namespace> <local>".
constexpr char kNsSeparator = ' ';
std::string_view LocalName(std::string_view name) {
  const size_t sep = name.rfind(kNsSeparator);
  return sep == std::string_view::npos ? name : name.substr(sep + 1);
}
std::string_view NamespaceOf(std::string_view name) {
  const size_t sep = name.rfind(kNsSeparator);
  return sep == std::string_view::npos ? std::string_view() : name.substr(0, sep);
}

// The checks below run for every element and attribute of a logo, so they
// compare in place instead of building lower-cased copies.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// The second argument must already be lower case, as only the first is folded. Bytes outside A to
// Z are compared unchanged.
bool EqualsIgnoringCase(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (LowerAscii(s[i]) != lower[i]) return false;
  }
  return true;
}
bool StartsIgnoringCase(std::string_view s, std::string_view lower) {
  return s.size() >= lower.size() && EqualsIgnoringCase(s.substr(0, lower.size()), lower);
}
bool SvgSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool SvgIdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// "url(#id)" with blanks allowed inside the parentheses, any letter case.
bool SameDocumentReference(std::string_view v) {
  // For "url( #a )" the index starts at 4, skips the blank to '#' at 5, reads the id from 6 to 7,
  // skips the next blank and ends on ')' at 8, the last of 9 characters.
  if (!StartsIgnoringCase(v, "url(")) return false;
  size_t i = 4;
  while (i < v.size() && SvgSpace(v[i])) ++i;
  if (i >= v.size() || v[i] != '#') return false;
  const size_t id = ++i;
  while (i < v.size() && SvgIdChar(v[i])) ++i;
  // "url(#)" names no element and is refused.
  if (i == id) return false;
  while (i < v.size() && SvgSpace(v[i])) ++i;
  // The length test comes first, so v[i] is not read past the end, and it also refuses anything
  // after the parenthesis, as in "url(#a) red".
  return i + 1 == v.size() && v[i] == ')';
}

// Expat has already expanded character references, so "a&lt;b" arrives here as "a<b" and is
// refused. A colon rules out every address with a scheme, and a double slash rules out one that
// only omits it.
bool SafeAttributeValue(std::string_view raw) {
  const std::string_view value = TrimSpace(raw);
  bool url = false, paren = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == ':' || c == '<') return false;
    if (c == '/' && i + 1 < value.size() && value[i + 1] == '/') return false;
    if (c == '(') paren = true;
    // Once found, the flag stays set, so "url" and "(" count even when they are apart.
    // "translate(2 3)" has a parenthesis but no "url" and passes; "url(a)" has both and must then
    // be a whole same-document reference, which it is not.
    if (!url && LowerAscii(c) == 'u') url = StartsIgnoringCase(value.substr(i), "url");
  }
  return !(url && paren) || SameDocumentReference(value);
}

// State shared by the callbacks of one parse, handed to them through Expat's user data. The parser
// pointer is there so that a callback can stop the parse itself.
struct SvgScan {
  XML_Parser parser = nullptr;
  int depth = 0;
  bool root_seen = false;
  bool refused = false;

  void Refuse() {
    // The flag is kept besides stopping because Expat may still deliver a few callbacks after a
    // stop. XML_FALSE makes the stop final, so XML_Parse reports an error.
    refused = true;
    XML_StopParser(parser, XML_FALSE);
  }
};

void OnStart(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto* scan = static_cast<SvgScan*>(data);
  const std::string_view local = TrimSpace(LocalName(name));
  // Depth is zero only for the root, since well-formed XML has a single top element. The root must
  // be <svg>, while a nested <svg> is just another allowed element.
  if (scan->depth == 0) {
    if (!EqualsIgnoringCase(local, "svg")) return scan->Refuse();
    scan->root_seen = true;
  }
  // Counted before the comparison, so the 33rd level is the first one refused. OnEnd takes the
  // level off again.
  if (++scan->depth > kMaxSvgDepth) return scan->Refuse();
  if (std::none_of(kSvgElements.begin(), kSvgElements.end(),
                   [&](std::string_view e) { return EqualsIgnoringCase(local, e); })) {
    return scan->Refuse();
  }
  // Expat passes names and values alternately and ends the array with a null name, hence the step
  // of two.
  for (size_t i = 0; attrs[i]; i += 2) {
    const std::string_view full = attrs[i];
    const std::string_view attr = TrimSpace(LocalName(full));
    // The "on" prefix covers the whole family of event handlers, such as onload and onClick,
    // without a list. It also refuses any other attribute beginning with those letters.
    if (StartsIgnoringCase(attr, "on") || EqualsIgnoringCase(attr, "style") ||
        EqualsIgnoringCase(attr, "href") ||
        EqualsIgnoringCase(TrimSpace(NamespaceOf(full)), "xlink")) {
      return scan->Refuse();
    }
    if (!SafeAttributeValue(attrs[i + 1])) return scan->Refuse();
  }
}

void OnEnd(void* data, const XML_Char*) { --static_cast<SvgScan*>(data)->depth; }

// Called for each namespace declaration, on any element. Without a prefix only the SVG namespace
// is accepted, and the one prefix allowed is xlink with its standard address. An xmlns="" arrives
// as a null uri, becomes empty text and is refused.
void OnNamespace(void* data, const XML_Char* prefix, const XML_Char* uri) {
  auto* scan = static_cast<SvgScan*>(data);
  const std::string value = Trim(uri ? std::string_view(uri) : std::string_view());
  if (!prefix) {
    if (value != kSvgNamespace) scan->Refuse();
    return;
  }
  if (ToLowerAscii(Trim(prefix)) != "xlink" || value != kXLinkNamespace) scan->Refuse();
}

void OnXmlDecl(void* data, const XML_Char* version, const XML_Char* encoding, int) {
  auto* scan = static_cast<SvgScan*>(data);
  // Expat passes null for what the declaration leaves out. A missing encoding is therefore
  // accepted, while "ISO-8859-1" is refused even if the bytes are plain ASCII.
  if (version && std::string_view(version) != "1.0") return scan->Refuse();
  if (encoding && ToLowerAscii(encoding) != "utf-8") scan->Refuse();
}

void OnProcessingInstruction(void* data, const XML_Char* target, const XML_Char*) {
  if (ToLowerAscii(target) != "xml") static_cast<SvgScan*>(data)->Refuse();
}

// Refusing at the start of the doctype ends the parse before any entity declared inside it can be
// used.
void OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<SvgScan*>(data)->Refuse();
}

std::string SniffedType(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.starts_with("\xff\xd8\xff")) return "image/jpeg";
  // Bytes 4 to 7 of a WebP file hold its size and are skipped. Bytes 8 to 13 must read "WEBPVP",
  // the common start of the VP8 chunk names, which is why at least 14 bytes are needed.
  if (b.size() >= 14 && b.starts_with("RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  return "";
}

}  // namespace

bool ValidSanitizedPartnerSVG(std::string_view bytes) {
  // The upper bound also keeps the later conversion of the size to int in range.
  if (bytes.empty() || bytes.size() > kPartnerIconMaxBytes) return false;
  SvgScan scan;
  scan.parser = XML_ParserCreateNS(nullptr, kNsSeparator);
  if (!scan.parser) return false;
  XML_SetUserData(scan.parser, &scan);
  XML_SetParamEntityParsing(scan.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetElementHandler(scan.parser, OnStart, OnEnd);
  XML_SetStartNamespaceDeclHandler(scan.parser, OnNamespace);
  XML_SetXmlDeclHandler(scan.parser, OnXmlDecl);
  XML_SetProcessingInstructionHandler(scan.parser, OnProcessingInstruction);
  XML_SetStartDoctypeDeclHandler(scan.parser, OnDoctype);
  const XML_Status status =
      XML_Parse(scan.parser, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE);
  XML_ParserFree(scan.parser);
  return status == XML_STATUS_OK && !scan.refused && scan.root_seen && scan.depth == 0;
}

std::optional<PartnerIconKind> PartnerIconExtAndType(std::string_view content_type,
                                                     std::string_view bytes) {
  // Parameters after the semicolon are dropped. Without a semicolon, find gives npos and substr
  // keeps the whole text.
  const std::string declared = ToLowerAscii(Trim(content_type.substr(0, content_type.find(';'))));
  const std::string sniffed = SniffedType(bytes);
  for (const auto& [type, ext] :
       {std::pair<std::string_view, std::string_view>{"image/png", ".png"},
        {"image/jpeg", ".jpg"},
        {"image/webp", ".webp"}}) {
    // Either source is enough, and the table order settles a conflict: PNG bytes declared as
    // image/jpeg match the first row by their content and become .png. Bytes declared as image/png
    // are taken as .png whatever they hold.
    if (declared == type || sniffed == type)
      return PartnerIconKind{std::string(ext), std::string(type)};
  }
  // An undeclared SVG is recognised by "<svg" in its first 512 bytes, which leaves room for an XML
  // declaration or a comment before the root. This only selects the candidates; the full check
  // below decides.
  if (declared != "image/svg+xml" &&
      ToLowerAscii(bytes.substr(0, 512)).find("<svg") == std::string::npos) {
    return std::nullopt;
  }
  if (!ValidSanitizedPartnerSVG(bytes)) return std::nullopt;
  return PartnerIconKind{".svg", "image/svg+xml"};
}

std::string PartnerIconContentHash(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Sixteen bytes give 32 digits, the longest digest that FindCachedPartnerIconByHash accepts.
  for (size_t i = 0; i < 16; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

bool PartnerIconFailureBackedOff(std::string_view icon_url, std::string_view stamp, TimePoint now,
                                 const PartnerIconIndexEntry& row) {
  // A zero row, as for an id that never failed, ends here. It also keeps the shift below from
  // getting a negative distance.
  if (row.failed_at_unix <= 0 || row.fail_count <= 0) return false;
  if (row.icon_url != icon_url || row.registry_stamp != stamp) return false;
  // The count is clamped to 5 before the shift, so a long run of failures cannot overflow it.
  // Three failures give 120 << 2 = 480 seconds; five give 1920, which is cut to 1800.
  const int64_t wait = std::min<int64_t>(120 << (std::min<int64_t>(row.fail_count, 5) - 1), 1800);
  const TimePoint until =
      TimePoint(std::chrono::seconds(row.failed_at_unix)) + std::chrono::seconds(wait);
  // The end itself is outside the wait: exactly at `until` the next fetch is allowed.
  return now < until;
}

fs::path PartnerIconCacheDir(const fs::path& data_dir) {
  // Callers read an empty path as having no cache at all and neither fetch nor look up.
  if (Trim(data_dir.string()).empty()) return {};
  return data_dir / "plugins" / "partner-icons";
}

// The digest pattern accepts only lower-case hex, so callers lower-case it first and no path
// separator can come in through it. The id is not checked here and must have been checked by the
// caller.
std::optional<fs::path> FindCachedPartnerIconByHash(const fs::path& dir, std::string_view id,
                                                    std::string_view digest) {
  static const RE2 kDigest("^[0-9a-f]{24,32}$");
  if (dir.empty() || !RE2::FullMatch(digest, kDigest)) return std::nullopt;
  for (std::string_view ext : kCachedExts) {
    const fs::path path = dir / (std::string(id) + "-" + std::string(digest) + std::string(ext));
    struct stat st {};
    // An empty file or a folder of that name counts as not cached, and the next extension is
    // tried.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) return path;
  }
  return std::nullopt;
}

std::string PartnerIconMimeType(const fs::path& path) {
  const std::string ext = ToLowerAscii(path.extension().string());
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".svg") return "image/svg+xml";
  return "";
}

std::string IndexedPartnerIconHash(const fs::path& dir, std::string_view id) {
  // This takes the index lock, so it must not be called from the `change` function of
  // UpdatePartnerIconIndex, which runs with that lock held.
  const auto rows = ReadPartnerIconIndex(dir);
  auto it = rows.find(std::string(id));
  return it == rows.end() ? "" : it->second.content_hash;
}

std::map<std::string, PartnerIconIndexEntry> ReadPartnerIconIndex(const fs::path& dir) {
  if (dir.empty()) return {};
  std::lock_guard lock(IconIndexMutex());
  return ReadIconIndexLocked(dir);
}

void UpdatePartnerIconIndex(
    const fs::path& dir, std::string_view id,
    const std::function<PartnerIconIndexEntry(const PartnerIconIndexEntry&)>& change) {
  if (dir.empty() || id.empty()) return;
  // Reading, changing and writing happen under one hold of the lock; otherwise two refreshes could
  // both read the old rows and the later write would drop the other's change. The mutex is not
  // recursive, hence the read through ReadIconIndexLocked.
  std::lock_guard lock(IconIndexMutex());
  auto rows = ReadIconIndexLocked(dir);
  const std::string key(id);
  rows[key] = change(rows[key]);
  if (!MakeDirs(dir, 0755)) return;
  (void)WritePluginFile(dir / "index.json", IconIndexJson(rows));
}

std::string PartnerIconLocalURL(std::string_view id, std::string_view digest) {
  return "/api/plugins/partners/" + protocol::PathSegmentEscape(id) +
         "/icon?v=" + std::string(digest);
}

Status ValidatePartnerIconURL(const Context& ctx, std::string_view address,
                              const MarketNetwork& market) {
  const std::string text = Trim(address);
  auto parsed = outbound::ParseURL(text);
  // These checks need only the text of the address and come before the network policy is asked.
  if (!parsed || parsed->has_userinfo || parsed->host.empty() || parsed->has_fragment ||
      parsed->scheme != "https") {
    return Fail("无效的合作伙伴图标地址");
  }
  return CheckPublicIconURL(ctx, text, market);
}

Result<PartnerIconResponse> DoPartnerIconGetRequest(const Context& ctx, std::string_view address,
                                                    Duration timeout, const MarketNetwork& market) {
  ZX_RETURN_IF_ERROR(ValidatePartnerIconURL(ctx, address, market));
  const outbound::Network& network = IconNetworkOf(market);
  const bool strict = market.kind == outbound::TargetKind::kStrictPublic;
  // The strict client comes ready-made from the network. The other one gets its own redirect
  // check, which repeats the address check for every target, so a public host cannot redirect the
  // fetch to an address that would be refused as a first one.
  outbound::HttpClient client =
      strict ? network.StrictPublicHTTPSClient(timeout)
             : outbound::HttpClient(
                   network.PolicyTransport(),
                   [&market](const Context& hop, outbound::HttpRequest& next,
                             const std::vector<outbound::HttpRequest>& via) -> Status {
                     // `via` holds the requests already made, the first one included. At the
                     // fourth redirect it has 4 entries and passes; at the fifth it has 5 and the
                     // fetch fails.
                     if (static_cast<int>(via.size()) > kIconMaxRedirects) {
                       return Fail("外部资源重定向次数过多");
                     }
                     return CheckPublicIconURL(hop, next.url, market);
                   },
                   timeout);
  outbound::HttpRequest request;
  // The parse result is used without a check because ValidatePartnerIconURL has just parsed the
  // same trimmed text.
  request.url = outbound::ParseURL(Trim(address))->RequestURL();
  request.headers.Set("Accept", "image/svg+xml,image/png,image/webp,image/jpeg;q=0.9");
  const Context call = (strict ? ctx : outbound::WithPublicHTTPS(ctx)).WithTimeout(timeout);
  ZX_ASSIGN_OR_RETURN(outbound::HttpClient::Fetched fetched,
                      client.Fetch(call, std::move(request), int64_t{kPartnerIconMaxBytes}));
  return PartnerIconResponse{fetched.head.status, fetched.head.headers.Get("Content-Type"),
                             std::move(fetched.body)};
}

// Returns the local address to show, or "", and whether a fetch is due. The two are independent: a
// logo fetched under an older stamp is still shown while its refresh is due.
std::pair<std::string, bool> Service::CachedPartnerIconState(std::string_view id,
                                                             std::string_view address,
                                                             std::string_view stamp,
                                                             TimePoint now) const {
  const fs::path dir = runtime_ ? PartnerIconCacheDir(runtime_->data_dir()) : fs::path();
  // With no address or no cache folder there is nothing to fetch or to keep, so no refresh is
  // reported as due.
  if (address.empty() || dir.empty()) return {"", false};
  const auto rows = ReadPartnerIconIndex(dir);
  auto it = rows.find(std::string(id));
  if (it == rows.end()) return {"", true};
  const PartnerIconIndexEntry& row = it->second;
  // The file is looked up as well as the row. If it was deleted, a row without failures falls
  // through to the last return and the logo is fetched again.
  if (row.icon_url == address && !row.content_hash.empty() &&
      FindCachedPartnerIconByHash(dir, id, row.content_hash)) {
    return {PartnerIconLocalURL(id, row.content_hash), row.registry_stamp != stamp};
  }
  // Reached only without a usable cached logo. Failures for another address or stamp do not hold
  // this fetch back.
  if (PartnerIconFailureBackedOff(address, stamp, now, row)) return {"", false};
  return {"", true};
}

std::string Service::RefreshPartnerIcon(const Context& ctx, std::string_view id,
                                        std::string_view address, std::string_view stamp) const {
  // The id names the cached file: only curated built-in ids, which are
  // safe as part of a file name, are fetched for.
  if (address.empty() || !ValidCuratedBuiltinID(id)) return "";
  const auto [cached, pending] = CachedPartnerIconState(id, address, stamp, clock_->Now());
  // Covers both a current logo and a running back-off, where `cached` is empty.
  if (!pending) return cached;
  const fs::path dir = runtime_ ? PartnerIconCacheDir(runtime_->data_dir()) : fs::path();
  if (dir.empty() || ctx.Done()) return cached;

  const std::string key = std::string(id) + "|" + std::string(address) + "|" + std::string(stamp);
  IconRefreshSet& refreshes = IconRefreshes();
  {
    std::lock_guard lock(refreshes.mu);
    // Another thread is fetching the same logo: answer with what is cached, possibly nothing, and
    // do not wait for it.
    if (!refreshes.keys.insert(key).second) return cached;
  }
  // Takes the key out on every return below. If it stayed, this logo could not be refreshed again
  // under the same stamp until the process ends. `key` is declared earlier, so it outlives this
  // object.
  struct Release {
    IconRefreshSet& set;
    const std::string& key;
    ~Release() {
      std::lock_guard lock(set.mu);
      set.keys.erase(key);
    }
  } release{refreshes, key};

  auto record_failure = [&] {
    const int64_t now = UnixSeconds(clock_->Now());
    UpdatePartnerIconIndex(dir, id, [&](const PartnerIconIndexEntry& old) {
      PartnerIconIndexEntry row;
      row.icon_url = std::string(address);
      row.registry_stamp = std::string(stamp);
      // The old logo stays in use only while the address is the same; a new address must not show
      // the picture of the previous one. The new stamp is stored either way, so
      // CachedPartnerIconState then takes the kept logo as current.
      if (old.icon_url == address) {
        row.content_hash = old.content_hash;
        row.ext = old.ext;
      }
      row.failed_at_unix = now;
      // After three failures under "s1", a fourth gives 4, while the first one under "s2" gives 1
      // and so a wait of two minutes.
      row.fail_count =
          old.icon_url == address && old.registry_stamp == stamp ? old.fail_count + 1 : 1;
      return row;
    });
    return cached;
  };

  auto response =
      DoPartnerIconGetRequest(ctx, address, kIconFetchTimeout, *runtime_->market_network());
  if (!response || response->status != 200 || response->body.empty()) return record_failure();
  auto kind = PartnerIconExtAndType(response->content_type, response->body);
  if (!kind) return record_failure();
  const std::string digest = PartnerIconContentHash(response->body);
  // A disk error leaves the row as it was. The back-off therefore counts only failed fetches and
  // refused answers.
  if (!MakeDirs(dir, 0755)) return cached;
  if (!WritePluginFile(dir / (std::string(id) + "-" + digest + kind->ext), response->body)) {
    return cached;
  }
  // Replaces the whole row and sets both failure fields to zero, so the next failure counts from
  // one again.
  UpdatePartnerIconIndex(dir, id, [&](const PartnerIconIndexEntry&) {
    return PartnerIconIndexEntry{std::string(address), std::string(stamp), digest, kind->ext, 0, 0};
  });
  return PartnerIconLocalURL(id, digest);
}

Result<std::pair<std::string, std::string>> Service::ResolvePartnerIconFile(
    std::string_view plugin_id, std::string_view version) const {
  const std::string id = Trim(plugin_id);
  const fs::path dir = runtime_ ? PartnerIconCacheDir(runtime_->data_dir()) : fs::path();
  std::optional<fs::path> found;
  // The id becomes part of a file name, so it is checked before any path is built from it.
  if (ValidCuratedBuiltinID(id) && !dir.empty()) {
    const std::string v = ToLowerAscii(Trim(version));
    // A blank version means the digest now in the index. If there is none, the empty text fails
    // the digest pattern and the answer is the 404 below.
    found = FindCachedPartnerIconByHash(dir, id, v.empty() ? IndexedPartnerIconHash(dir, id) : v);
  }
  if (!found) return Fail(PackageError(404, "partner_icon_not_found", "未找到合作伙伴图标"));
  return std::pair{found->string(), PartnerIconMimeType(*found)};
}

}  // namespace zolvex::plugins
