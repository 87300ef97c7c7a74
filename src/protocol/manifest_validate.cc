/*
 * Decides whether a parsed plug-in manifest is acceptable and reads the reply of a provider's
 * media upload endpoint. ValidateManifest drives the checks: version, metadata and package
 * extensions first, then a loop that sends each provider to either the module checks or the
 * declarative ones, and the first failure ends the run with its text. One set of taken ids lives
 * through that loop, so provider ids and legacy aliases share a single name space. The path, host
 * and identifier helpers judge text alone and keep no state between calls.
 * WithRequestedAliasOptions stands apart: it carries request options filed under an old id over to
 * the current one.
 */
#include "protocol/manifest_validate.h"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <set>

#include "kernel/text.h"
#include "kernel/utf8.h"
#include "protocol/manifest_path.h"
#include "protocol/manifest_response.h"
#include "protocol/manifest_variables.h"
#include "protocol/reply.h"

namespace zolvex::protocol {
namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool StartsWithText(std::string_view s, std::string_view p) { return s.starts_with(p); }

// Built on the first call and reused by later ones. A capability added to types.h stays refused
// until it is listed here too.
const std::set<std::string, std::less<>>& CapabilityWords() {
  static const std::set<std::string, std::less<>> words = {kCapabilityText, kCapabilityImage,
                                                           kCapabilityVideo, kCapabilityAudio};
  return words;
}

const std::set<std::string, std::less<>>& ScopeWords() {
  static const std::set<std::string, std::less<>> words = {
      kSurfaceAgent, kSurfaceZadavu, kSurfaceCreation, kSurfaceUserCustomChannel,
      kSurfaceAdminSystemChannel};
  return words;
}

std::string Quoted(std::string_view s) { return QuoteText(s); }

// Scheme, host, user information, query and fragment of an absolute address,
// or nothing when it does not parse as one.
struct AddressParts {
  std::string scheme;
  std::string host;  // lower case, without port and brackets
  bool ip_literal = false;
  bool has_userinfo = false;
  bool has_query = false;
  bool has_fragment = false;
  std::string path;
};

std::optional<AddressParts> ParseAbsolute(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  // The parsed view points into text; copying the parts into strings lets the result outlive the
  // argument.
  AddressParts out;
  // Scheme and host ignore case by the URL standard. Lowering both here lets callers compare them
  // with plain ==.
  out.scheme = ToLowerAscii(std::string_view(u.scheme()));
  if (u.has_authority()) {
    out.ip_literal = u.host_type() == boost::urls::host_type::ipv6 ||
                     u.host_type() == boost::urls::host_type::ipvfuture;
    out.host = ToLowerAscii(std::string(u.encoded_host_address()));
    // Without brackets an IPv6 host reads "::1", the form inet_pton accepts.
    if (!out.host.empty() && out.host.front() == '[') out.host = out.host.substr(1);
    if (!out.host.empty() && out.host.back() == ']') out.host.pop_back();
    if (u.host_type() == boost::urls::host_type::ipv4) out.ip_literal = true;
  }
  out.has_userinfo = u.has_userinfo();
  out.has_query = u.has_query();
  out.has_fragment = u.has_fragment();
  out.path = std::string(u.encoded_path());
  return out;
}

// inet_aton also reads short and numeric IPv4 spellings that inet_pton refuses: "127.1" means
// 127.0.0.1. A host such as that would otherwise pass for a domain name because it contains a dot.
bool IsAddressLiteral(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_aton(host.c_str(), &v4) != 0 || inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// True when the hosts are equal or one lies below the other, in either direction. Siblings fail:
// "a.example.com" and "b.example.com" are neither equal nor nested. Both arguments must already be
// lower case.
bool SameDomainLineage(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto under = [](const std::string& child, const std::string& parent) {
    // The character before the suffix must be a dot. For "api.example.com" under "example.com"
    // that is index 15 - 11 - 1 = 3, a dot; for "notexample.com" it is index 2, a "t", so the
    // match fails. The size test keeps that index from wrapping below zero.
    return child.size() > parent.size() + 1 && child.ends_with(parent) &&
           child[child.size() - parent.size() - 1] == '.';
  };
  return under(a, b) || under(b, a);
}

// Words are compared exactly, without trimming or lowering, so "Image" is refused where "image"
// passes. This runs for module and declarative providers alike.
zolvex::Status ValidateProviderSurface(const ManifestProvider& p) {
  if (p.Capabilities.empty() || p.Scopes.empty()) {
    return Fail("provider contribution " + Quoted(p.ID) + " requires capabilities and scopes");
  }
  for (const std::string& c : p.Capabilities) {
    if (!CapabilityWords().contains(c)) return Fail("unsupported protocol capability " + Quoted(c));
  }
  for (const std::string& s : p.Scopes) {
    if (!ScopeWords().contains(s)) return Fail("unsupported protocol scope " + Quoted(s));
  }
  return Ok();
}

zolvex::Status ValidateManifestPresets(const ManifestProvider& p) {
  // Local to one provider, so two providers may use the same preset id.
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < p.Presets.size(); ++i) {
    const ManifestPreset& preset = p.Presets[i];
    std::string where = "provider " + Quoted(p.ID) + " presets[" + std::to_string(i) + "]";
    if (!ValidManifestIdentifier(preset.ID) || TrimSpace(preset.Label).empty()) {
      return Fail(where + " requires a valid id and label");
    }
    if (!seen.insert(preset.ID).second) {
      return Fail("provider " + Quoted(p.ID) + " presets repeats id " + Quoted(preset.ID));
    }
    auto parts = ParseAbsolute(TrimSpace(preset.BaseURL));
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty() ||
        parts->has_userinfo || parts->has_query || parts->has_fragment) {
      return Fail(where + ".baseUrl must be an http(s) address without credentials or query");
    }
  }
  return Ok();
}

// Adds the aliases to taken, which the caller has already given this provider's own id. An alias
// therefore fails when it equals its own provider's id, an id or alias of an earlier provider, or
// an alias repeated in the same list. Preset ids stay out of that set.
zolvex::Status ValidateProviderRenames(const ManifestProvider& p,
                                       std::set<std::string, std::less<>>& taken) {
  ZX_RETURN_IF_ERROR(ValidateManifestPresets(p));
  for (const std::string& alias : p.LegacyAliases) {
    if (!ValidManifestIdentifier(alias)) {
      return Fail("provider " + Quoted(p.ID) + " legacyAliases contains an invalid id " +
                  Quoted(alias));
    }
    if (!taken.insert(alias).second) {
      return Fail("provider " + Quoted(p.ID) + " legacyAliases repeats id " + Quoted(alias));
    }
  }
  return Ok();
}

// Lists the features that tie a provider to the v3 manifest. A new v3 feature has to be added
// here, or older manifests could use it without being refused.
bool NeedsVersion3(const ManifestProvider& p) {
  if (!p.Variables.empty() || p.Response.Stream || p.Response.DetectImageMime || p.MediaUpload) {
    return true;
  }
  auto prefixed = [](const std::optional<ManifestOperation>& o) {
    return o && !o->DefaultPathPrefix.empty();
  };
  // Create is a plain member while the other operations are optional, hence the direct test for it
  // and the lambda for the rest.
  return !p.Create.DefaultPathPrefix.empty() || prefixed(p.Poll) || prefixed(p.Cancel) ||
         prefixed(p.Result) || prefixed(p.Agent);
}

// The version gate comes first, so a v1 or v2 manifest using newer features is told about the
// version and not about a detail inside such a feature. Media upload, variables, stream,
// operations and validations follow, with the provider id put in front of the messages.
zolvex::Status ValidateDeclarativeProvider(const Manifest& m, const ManifestProvider& p) {
  const std::string name = Quoted(p.ID);
  if (NeedsVersion3(p) && TrimSpace(m.APIVersion) != kManifestV3) {
    return Fail("provider " + name +
                " requires zolvex.plugin/v3 for variables, defaultPathPrefix or image response "
                "extensions");
  }
  if (p.MediaUpload) {
    if (auto s = ValidateManifestMediaUpload(p.BaseURL, *p.MediaUpload); !s) {
      return Fail(Error::Wrap("provider " + name + " mediaUpload", s.error()));
    }
  }
  // Gathers the operation bodies and validation asserts, which are handed to the variable check
  // together with the declared variables. An operation that gains another place for a body needs
  // its template pushed here as well.
  std::vector<Value> templates;
  auto body = [](const std::optional<ManifestOperation>& o) { return o ? o->Body : Value(); };
  templates.push_back(p.Create.Body);
  if (p.Poll) templates.push_back(body(p.Poll));
  if (p.Cancel) templates.push_back(body(p.Cancel));
  if (p.Result) templates.push_back(body(p.Result));
  if (p.Agent) templates.push_back(body(p.Agent));
  for (const ManifestValidation& v : p.Validations) templates.push_back(v.Assert);
  if (auto s = ValidateManifestVariables(p.Variables, templates); !s) {
    return Fail(Error::Wrap("provider " + name, s.error()));
  }
  // Streamed images and a binary payload exclude each other. A stream must say where the event
  // type is found, which events carry items and how images are taken from them.
  if (p.Response.Stream) {
    const ManifestImageStream& st = *p.Response.Stream;
    if (TrimSpace(st.TypePath).empty() || st.ItemEvents.empty() || st.Images.IsNothing() ||
        p.Response.BinaryPayload) {
      return Fail("provider " + name +
                  " image stream requires typePath, itemEvents and images, without binaryPayload");
    }
  }
  // Puts the provider and operation name before the error, because ValidateManifestOperation knows
  // neither.
  auto op = [&](const ManifestOperation& o, const char* what) -> zolvex::Status {
    if (auto s = ValidateManifestOperation(o); !s) {
      return Fail(Error::Wrap("provider " + name + " " + what + " operation", s.error()));
    }
    return Ok();
  };
  ZX_RETURN_IF_ERROR(op(p.Create, "create"));
  if (p.Agent) {
    ZX_RETURN_IF_ERROR(op(*p.Agent, "agent"));
    // An agent operation without a response mapping is refused here, at validation time, even if
    // the operation itself is well formed.
    if (!p.AgentResponse) {
      return Fail("provider " + name +
                  " agent response mapping is required when agent operation is declared");
    }
  }
  if (p.Poll) ZX_RETURN_IF_ERROR(op(*p.Poll, "poll"));
  if (p.Cancel) ZX_RETURN_IF_ERROR(op(*p.Cancel, "cancel"));
  if (p.Result) ZX_RETURN_IF_ERROR(op(*p.Result, "result"));
  for (size_t i = 0; i < p.Validations.size(); ++i) {
    const ManifestValidation& v = p.Validations[i];
    if (v.Assert.IsNothing() || TrimSpace(v.Message).empty()) {
      return Fail("provider " + name + " validation " + std::to_string(i) +
                  " requires assert and message");
    }
  }
  return Ok();
}

}  // namespace

// Accepts 1 to 96 bytes of lower-case ASCII letters, digits, ".", "-" and "_", starting with a
// letter or digit. "a.b-1" passes; ".a", "Abc" and " a" fail, since nothing is trimmed or lowered.
bool ValidManifestIdentifier(std::string_view id) {
  if (id.empty() || id.size() > 96) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum) continue;
    if (i == 0 || (c != '.' && c != '-' && c != '_')) return false;
  }
  return true;
}

// Relative here means relative to a host: the text must start with one "/", and a query or
// fragment may follow. Surrounding blanks are ignored for the test, but the caller's string stays
// as it was.
bool IsRelativePath(std::string_view text) {
  std::string_view p = TrimSpace(text);
  // Two leading slashes would make a URL resolver read the next segment as a host, so "//other/x"
  // is refused. A lone "/" passes.
  if (p.empty() || p[0] != '/' || (p.size() > 1 && p[1] == '/')) return false;
  for (char c : p) {
    // The cast matters where char is signed: a UTF-8 byte from 0x80 up would be negative and count
    // as a control character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  // Escapes are checked in the path part alone. Without "?" or "#", find_first_of gives npos and
  // substr keeps the whole text.
  std::string_view path = p.substr(0, p.find_first_of("?#"));
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    // Two characters must follow the percent sign. In "/a%2" it sits at index 2 and 2 + 2 reaches
    // the size 4, so the path fails; "/a%2F" has size 5 and goes on to the digit test.
    if (i + 2 >= path.size()) return false;
    if (!IsHexDigit(path[i + 1]) || !IsHexDigit(path[i + 2])) return false;
  }
  return true;
}

// Expects a lower-case host without a port, as ParseAbsolute delivers it; the comparisons with
// "localhost" and ".local" do not fold case.
bool IsPublicDomainHost(std::string_view host_view) {
  std::string host(host_view);
  if (host.empty() || host == "localhost" || host.ends_with(".localhost") ||
      host.ends_with(".local")) {
    return false;
  }
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  if (IsAddressLiteral(bare)) return false;
  // A single label such as "intranet" has no dot and is refused.
  return host.find('.') != std::string::npos;
}

// Normalises by text alone, without touching the file system. "a/./b/../c" drops ".", lets ".."
// remove "b" and gives "a/c"; "/../a" gives "/a" and "../a" stays as it is. Callers compare the
// result with their input to learn whether the input was already clean.
std::string CleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  for (std::string_view seg : SplitText(path, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." removes the last kept name. With no name left to remove it is dropped below a root,
      // and kept in an unrooted path; the back() test stops a kept ".." from being removed by the
      // next one.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string joined = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += '/';
    joined += out[i];
  }
  // Reached by unrooted input that cancels itself out, such as "a/..". The result is thus never
  // empty.
  if (joined.empty()) return ".";
  return joined;
}

// Checks one operation by itself; the caller adds which provider and operation it belongs to.
// Method and content type are compared after trimming and case folding, and the record is not
// changed.
zolvex::Status ValidateManifestOperation(const ManifestOperation& o) {
  if (!o.DefaultPathPrefix.empty()) {
    // A prefix has to be a bare path: IsRelativePath alone would let a query, a fragment, ".." or
    // a backslash through.
    if (!IsRelativePath(o.DefaultPathPrefix) ||
        o.DefaultPathPrefix.find("..") != std::string::npos ||
        o.DefaultPathPrefix.find_first_of("?#\\") != std::string::npos) {
      return Fail("invalid default path prefix");
    }
  }
  std::string method = ToUpperAscii(TrimSpace(o.Method));
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") {
    return Fail("unsupported HTTP method " + Quoted(o.Method));
  }
  // With a path template the path is known only once the template has run, so the fixed Path is
  // not examined.
  if (o.PathTemplate.IsNothing() && !IsRelativePath(o.Path)) {
    return Fail("path must be relative: " + Quoted(o.Path));
  }
  std::string media = "application/json";
  // Case and parameters are dropped before the lookup: "Application/JSON; charset=utf-8" is cut at
  // index 16 and becomes "application/json". A blank type keeps the JSON default.
  if (!TrimSpace(o.ContentType).empty()) {
    media = ToLowerAscii(TrimSpace(
        std::string_view(o.ContentType).substr(0, std::string_view(o.ContentType).find(';'))));
  }
  static const std::set<std::string, std::less<>> kTypes = {
      "application/json", "multipart/form-data", "application/octet-stream",
      "application/x-www-form-urlencoded", ""};
  if (!kTypes.contains(media)) return Fail("unsupported content type " + Quoted(o.ContentType));
  // Because a blank type counts as JSON, an operation with files must name multipart/form-data
  // itself, unless a template supplies the type.
  if (!o.Files.empty() && o.ContentTypeTemplate.IsNothing() && media != "multipart/form-data") {
    return Fail("file parts require multipart/form-data");
  }
  for (const ManifestFilePart& f : o.Files) {
    if (TrimSpace(f.Name).empty() || f.Source.IsNothing()) {
      return Fail("multipart file part requires name and source");
    }
  }
  return Ok();
}

// An empty path passes because the client is optional; whether one is needed is decided in
// ValidateManifestPackageExtensions.
zolvex::Status ValidateManifestClientPath(std::string_view client) {
  std::string_view c = TrimSpace(client);
  if (c.empty()) return Ok();
  if (c.find('\\') != std::string_view::npos || c.front() == '/') {
    return Fail("manifest.client " + Quoted(client) + " must be a relative path");
  }
  std::string_view p = c;
  if (StartsWithText(p, "./")) p.remove_prefix(2);
  // Comparing with the cleaned form refuses doubled slashes, "." segments and a trailing slash.
  // The search for ".." is broader than a segment test and also refuses a name like "a..b.js".
  if (p.empty() || CleanSlashPath(p) != p || StartsWithText(p, "../") ||
      p.find("..") != std::string_view::npos) {
    return Fail("manifest.client " + Quoted(client) +
                " must be a clean relative path without '..'");
  }
  // Whole segments are compared, so "my_node_modules/x.js" is still accepted.
  for (std::string_view seg : SplitText(p, "/")) {
    if (seg == "node_modules") {
      return Fail("manifest.client " + Quoted(client) + " cannot reference node_modules");
    }
  }
  std::string lower = ToLowerAscii(p);
  // Case is ignored here, unlike in ValidateModuleProvider. Both endings are needed, as "x.mjs"
  // does not end with ".js".
  if (!lower.ends_with(".js") && !lower.ends_with(".mjs")) {
    return Fail("manifest.client " + Quoted(client) + " must end with .js or .mjs");
  }
  return Ok();
}

// Checks the client path before the nodes, since a node drawn by the client depends on it. A
// missing client is an error only when some node asks for that renderer.
zolvex::Status ValidateManifestPackageExtensions(const Manifest& m) {
  bool has_client = !TrimSpace(m.Client).empty();
  if (has_client) ZX_RETURN_IF_ERROR(ValidateManifestClientPath(m.Client));
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < m.Contributes.ZadavuNodes.size(); ++i) {
    const ManifestZadavuNode& node = m.Contributes.ZadavuNodes[i];
    std::string type = Trim(node.Type);
    // A node is known by its type, or by its id when the type is blank. A node with type "x"
    // therefore clashes with another that has just the id "x".
    if (type.empty()) type = Trim(node.ID);
    std::string renderer = Trim(node.Renderer);
    std::string invalid =
        "zadavu node contribution " + std::to_string(i) + " requires a valid id or type";
    // A node with neither type nor id is refused when the client must draw it; with a blank or
    // declarative renderer it passes and takes no part in the duplicate test.
    if (!type.empty()) {
      if (type.size() > 128 || type.find_first_of(" \t\r\n") != std::string::npos) {
        return Fail(invalid);
      }
      if (!seen.insert(type).second)
        return Fail("duplicate canvas node contribution " + Quoted(type));
    } else if (renderer == "client") {
      return Fail(invalid);
    }
    if (renderer.empty() || renderer == "declarative") continue;
    if (renderer == "client") {
      if (!has_client) {
        return Fail("zadavu node " + Quoted(type) +
                    " with client renderer requires manifest.client");
      }
      continue;
    }
    return Fail("zadavu node " + Quoted(type) + " has unsupported renderer " + Quoted(renderer));
  }
  return Ok();
}

// Called for a provider whose Module is not blank. The module supplies the operations, so
// declaring them in the manifest as well is an error.
zolvex::Status ValidateModuleProvider(const ManifestProvider& p) {
  const char* kInside = "module must be a path inside the package";
  std::string m = Trim(p.Module);
  if (StartsWithText(m, "/") || m.find('\\') != std::string::npos) return Fail(kInside);
  std::string_view expect = m;
  if (StartsWithText(expect, "./")) expect.remove_prefix(2);
  std::string cleaned = CleanSlashPath(m);
  // One leading "./" is allowed: "./a/b.js" and its cleaned form "a/b.js" agree. "a/../b.js"
  // cleans to "b.js" and is refused, although it stays inside the package.
  if (cleaned != expect) return Fail(kInside);
  // "../a.js" is already clean and passes the comparison above, so leaving the package needs its
  // own test.
  if (StartsWithText(cleaned, "../") || cleaned == "..") return Fail(kInside);
  size_t slash = cleaned.rfind('/');
  size_t dot = cleaned.rfind('.');
  // A dot before the last slash belongs to a directory: in "lib.v2/main" the dot is at 3 and the
  // slash at 6, so there is no extension. The later comparison is case-sensitive.
  std::string ext = (dot == std::string::npos || (slash != std::string::npos && dot < slash))
                        ? std::string()
                        : cleaned.substr(dot);
  if (ext != ".js" && ext != ".mjs") return Fail("module must be a .js or .mjs file");
  // Create is not optional, so a method or path that is not blank stands for its being declared.
  bool create = !TrimSpace(p.Create.Method).empty() || !TrimSpace(p.Create.Path).empty();
  if (create || p.Poll || p.Cancel || p.Result || p.Agent) {
    return Fail("module providers cannot declare create, poll, cancel, result or agent operations");
  }
  for (const std::string& c : p.Capabilities) {
    if (c == kCapabilityText) return Fail("module providers support image, video and audio");
  }
  return Ok();
}

// Either url or path is enough; when both are given, both are checked. The provider's base address
// matters only for a full url.
zolvex::Status ValidateManifestMediaUpload(std::string_view base_url,
                                           const ManifestMediaUpload& upload) {
  std::string url = Trim(upload.URL);
  std::string path = Trim(upload.Path);
  if (url.empty() && path.empty()) return Fail("url or path is required");
  if (!url.empty()) {
    auto parts = ParseAbsolute(url);
    if (!parts || parts->scheme != "https" || parts->host.empty() || parts->has_userinfo ||
        parts->has_fragment || !StartsWithText(parts->path, "/")) {
      return Fail("invalid url " + Quoted(upload.URL));
    }
    // The URL parser marks complete IPv4 and IPv6 literals. IsPublicDomainHost adds local names,
    // single labels and short numeric forms such as "127.1", which the parser takes for a name.
    if (parts->ip_literal || !IsPublicDomainHost(parts->host)) {
      return Fail("invalid url host " + Quoted(upload.URL));
    }
    auto base = ParseAbsolute(TrimSpace(base_url));
    if (!base || base->host.empty() || !SameDomainLineage(parts->host, base->host)) {
      return Fail("upload url host " + Quoted(parts->host) +
                  " must match or share domain lineage with provider baseUrl");
    }
  }
  if (!path.empty() && !IsRelativePath(path)) return Fail("invalid path " + Quoted(upload.Path));
  // ParseMediaUploadResponse looks for the uploaded file's address at these paths; without them no
  // upload could succeed.
  if (upload.URLPaths.empty()) return Fail("urlPaths is required");
  return Ok();
}

// Returns the address of the uploaded file. A body that cannot be decoded fails before any of the
// upload paths are read.
zolvex::Result<std::string> ParseMediaUploadResponse(const ManifestMediaUpload& upload,
                                                     std::string_view body) {
  ZX_ASSIGN_OR_RETURN(auto object, DecodeObject(body));
  ZX_ASSIGN_OR_RETURN(Value reply, ReplyValue(object));
  // Read before the outcome is known, because both failures below prefer the provider's own
  // message to the fixed text.
  std::string message = FirstPathValue(reply, upload.MessagePaths);
  // The error test precedes the address, so a reply that reports an error fails even when it also
  // holds a url.
  if (ManifestError(reply, upload.ErrorPaths, upload.SuccessCodes)) {
    return Fail(message.empty() ? std::string("参考素材上传失败") : message);
  }
  std::string url = FirstPathValue(reply, upload.URLPaths);
  if (!url.empty()) return url;
  return Fail(message.empty() ? std::string("参考素材上传未返回访问地址") : message);
}

// Checks run from the whole manifest down to single providers. Later steps rely on earlier ones: a
// provider's id is known to be valid before it enters taken or appears in further messages.
zolvex::Status ValidateManifest(const Manifest& m) {
  std::string version = Trim(m.APIVersion);
  if (version != kManifestV1 && version != kManifestV2 && version != kManifestV3) {
    return Fail("unsupported protocol manifest apiVersion " + Quoted(m.APIVersion));
  }
  const protocol::Metadata& md = m.Metadata;
  if (TrimSpace(md.ID).empty() || TrimSpace(md.Version).empty()) {
    return Fail("protocol manifest metadata requires id and version");
  }
  if (TrimSpace(md.Name).empty()) return Fail("protocol manifest metadata requires name");
  if (!ValidManifestIdentifier(md.ID)) return Fail("protocol manifest metadata id is invalid");
  // Lengths are counted in bytes of the untrimmed text, so a name in a multi-byte script reaches
  // the limit with fewer characters.
  if (md.Name.size() > 160 || md.Vendor.size() > 120) {
    return Fail("protocol manifest metadata name or vendor is too long");
  }
  const ManifestContributions& c = m.Contributes;
  // A client script alone counts as a contribution.
  if (c.Providers.empty() && c.Workflows.empty() && c.ZadavuNodes.empty() && c.Skills.empty() &&
      c.Extensions.empty() && TrimSpace(m.Client).empty()) {
    return Fail("plugin must declare at least one contribution");
  }
  ZX_RETURN_IF_ERROR(ValidateManifestPackageExtensions(m));
  std::string backend = Trim(m.Runtime.Backend);
  if (!backend.empty() && backend != "declarative") {
    return Fail("unsupported plugin backend " + Quoted(backend));
  }
  std::set<std::string, std::less<>> taken;
  for (size_t i = 0; i < c.Providers.size(); ++i) {
    const ManifestProvider& p = c.Providers[i];
    if (TrimSpace(p.ID).empty() || TrimSpace(p.Label).empty() || !ValidManifestIdentifier(p.ID)) {
      return Fail("provider contribution " + std::to_string(i) + " requires a valid id and label");
    }
    // The id goes in before the aliases are checked, which is how an alias equal to its own
    // provider's id is caught. An id that an earlier provider holds as an alias also ends up here
    // as a duplicate.
    if (!taken.insert(p.ID).second) return Fail("duplicate provider contribution " + Quoted(p.ID));
    ZX_RETURN_IF_ERROR(ValidateProviderRenames(p, taken));
    ZX_RETURN_IF_ERROR(ValidateProviderSurface(p));
    // No provider could pass both branches: the declarative one needs a create method, which the
    // module one forbids.
    if (!TrimSpace(p.Module).empty()) {
      if (auto s = ValidateModuleProvider(p); !s) {
        return Fail(Error::Wrap("provider " + Quoted(p.ID), s.error()));
      }
      continue;
    }
    ZX_RETURN_IF_ERROR(ValidateDeclarativeProvider(m, p));
  }
  return Ok();
}

// Lets a request made under a legacy id keep its options. Returns a copy in every case and leaves
// the argument alone; the copy equals the request when there is nothing to carry over.
GenerationRequest WithRequestedAliasOptions(std::string_view requested_id,
                                            const GenerationRequest& request,
                                            const protocol::Metadata& metadata) {
  std::string requested = Trim(requested_id);
  std::string current = Trim(metadata.ID);
  if (requested.empty() || current.empty() || requested == current) return request;
  auto alias_options = request.ProviderOptions.find(requested);
  if (alias_options == request.ProviderOptions.end() || alias_options->second.empty()) {
    return request;
  }
  // Options move only from an id that the metadata names as its alias, so options meant for
  // another protocol are not picked up.
  bool listed = false;
  for (const std::string& a : metadata.LegacyAliases) listed = listed || Trim(a) == requested;
  if (!listed) return request;
  // Starts from the alias options and writes the current id's own over them, so the newer id wins.
  // Alias {"a":1,"b":2} with own {"b":3} gives {"a":1,"b":3}. The merge is one level deep: a
  // nested object is replaced whole.
  json::object merged = alias_options->second;
  if (auto own = request.ProviderOptions.find(current); own != request.ProviderOptions.end()) {
    for (const auto& kv : own->second) merged[kv.key()] = kv.value();
  }
  GenerationRequest out = request;
  // The alias entry stays in the copy beside the merged one.
  out.ProviderOptions[current] = std::move(merged);
  return out;
}

}  // namespace zolvex::protocol
