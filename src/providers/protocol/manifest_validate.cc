/*
 * Walks a manifest from its outer fields down to single operations and returns the first failure
 * as a message. ValidateManifest sets the order: version and metadata, then client path and canvas
 * nodes, then the providers one by one. A provider passes the shared id, preset, alias and
 * capability checks and then takes one of two branches: a nonblank module goes to the package path
 * rules, a blank one to the declarative rules for variables, uploads and operations. One set of
 * taken ids runs through the provider loop, so ids and aliases share a namespace. Two further
 * functions read upload replies and carry options over from an alias.
 */
#include "providers/protocol/manifest_validate.h"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <set>

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/protocol/manifest_path.h"
#include "providers/protocol/manifest_response.h"
#include "providers/protocol/manifest_variables.h"
#include "providers/protocol/reply.h"

namespace zolvex::protocol {
namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool StartsWithText(std::string_view s, std::string_view p) { return s.starts_with(p); }

// Built on first use and only read afterwards, so callers can share the one set. The transparent
// comparator allows lookups by string view without building a string.
const std::set<std::string, std::less<>>& CapabilityWords() {
  static const std::set<std::string, std::less<>> words = {kCapabilityText, kCapabilityImage,
                                                           kCapabilityVideo, kCapabilityAudio};
  return words;
}

const std::set<std::string, std::less<>>& ScopeWords() {
  static const std::set<std::string, std::less<>> words = {
      kSurfaceAgent, kSurfaceCanvas, kSurfaceCreation, kSurfaceUserCustomChannel,
      kSurfaceAdminSystemChannel};
  return words;
}

std::string Quoted(std::string_view s) { return QuoteText(s); }

// Scheme, host, user information, query and fragment of an absolute address,
// or nothing when it does not parse as one.
struct AddressParts {
  std::string scheme;
  std::string host;  // lower case, without port and brackets
  // Set for hosts the URL parser itself classes as IP addresses. Looser spellings such as "127.1"
  // reach `host` as a plain name and are left to IsAddressLiteral.
  bool ip_literal = false;
  bool has_userinfo = false;
  bool has_query = false;
  bool has_fragment = false;
  // Still percent-encoded as written, and empty when nothing follows the host.
  std::string path;
};

// A scheme is required, so "example.com/v1" gives nothing. The parsed view points into `text`,
// which is why the strings kept are copies. An address without an authority, such as "mailto:x",
// does parse and leaves `host` empty, so callers must test for that themselves.
std::optional<AddressParts> ParseAbsolute(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  AddressParts out;
  out.scheme = ToLowerAscii(std::string_view(u.scheme()));
  if (u.has_authority()) {
    out.ip_literal = u.host_type() == boost::urls::host_type::ipv6 ||
                     u.host_type() == boost::urls::host_type::ipvfuture;
    out.host = ToLowerAscii(std::string(u.encoded_host_address()));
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

// inet_aton also reads short, octal, hexadecimal and single-number forms: "2130706433" is
// 127.0.0.1. inet_pton takes only the strict dotted form for IPv4, and is what recognises IPv6.
bool IsAddressLiteral(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_aton(host.c_str(), &v4) != 0 || inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// True for equal hosts or when one is a subdomain of the other, in either direction. Siblings do
// not count: "files.example.com" matches "example.com" but not "api.example.com".
bool SameDomainLineage(const std::string& a, const std::string& b) {
  if (a == b) return true;
  // The byte just before the suffix must be a dot. For "files.example.com" (17 bytes) under
  // "example.com" (11) that is index 5, a dot; for "badexample.com" it is index 2, a "d", so the
  // match fails.
  auto under = [](const std::string& child, const std::string& parent) {
    return child.size() > parent.size() + 1 && child.ends_with(parent) &&
           child[child.size() - parent.size() - 1] == '.';
  };
  return under(a, b) || under(b, a);
}

zolvex::Status ValidateProviderSurface(const ManifestProvider& p) {
  // The loops below would accept an empty list without complaint, so emptiness is refused first.
  if (p.capabilities.empty() || p.scopes.empty()) {
    return Fail("provider contribution " + Quoted(p.id) + " requires capabilities and scopes");
  }
  for (const std::string& c : p.capabilities) {
    if (!CapabilityWords().contains(c)) return Fail("unsupported protocol capability " + Quoted(c));
  }
  for (const std::string& s : p.scopes) {
    if (!ScopeWords().contains(s)) return Fail("unsupported protocol scope " + Quoted(s));
  }
  return Ok();
}

zolvex::Status ValidateManifestPresets(const ManifestProvider& p) {
  // Local to one provider, so two providers may use the same preset id. Preset ids do not enter
  // the set of provider ids and aliases either.
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < p.presets.size(); ++i) {
    const ManifestPreset& preset = p.presets[i];
    std::string where = "provider " + Quoted(p.id) + " presets[" + std::to_string(i) + "]";
    if (!ValidManifestIdentifier(preset.id) || TrimSpace(preset.label).empty()) {
      return Fail(where + " requires a valid id and label");
    }
    if (!seen.insert(preset.id).second) {
      return Fail("provider " + Quoted(p.id) + " presets repeats id " + Quoted(preset.id));
    }
    auto parts = ParseAbsolute(TrimSpace(preset.base_url));
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty() ||
        parts->has_userinfo || parts->has_query || parts->has_fragment) {
      return Fail(where + ".baseUrl must be an http(s) address without credentials or query");
    }
  }
  return Ok();
}

// Adds this provider's aliases to `taken`, which the caller has already given the provider's own
// id. An alias equal to that id, to an earlier provider's id or to an earlier alias is therefore a
// repeat.
zolvex::Status ValidateProviderRenames(const ManifestProvider& p,
                                       std::set<std::string, std::less<>>& taken) {
  ZX_RETURN_IF_ERROR(ValidateManifestPresets(p));
  for (const std::string& alias : p.legacy_aliases) {
    if (!ValidManifestIdentifier(alias)) {
      return Fail("provider " + Quoted(p.id) + " legacyAliases contains an invalid id " +
                  Quoted(alias));
    }
    if (!taken.insert(alias).second) {
      return Fail("provider " + Quoted(p.id) + " legacyAliases repeats id " + Quoted(alias));
    }
  }
  return Ok();
}

// Decides from the features used, not from the declared version. Absent optional operations need
// nothing; `create` is tested directly because it is not optional.
bool NeedsVersion3(const ManifestProvider& p) {
  if (!p.variables.empty() || p.response.stream || p.response.detect_image_mime || p.media_upload) {
    return true;
  }
  auto prefixed = [](const std::optional<ManifestOperation>& o) {
    return o && !o->default_path_prefix.empty();
  };
  return !p.create.default_path_prefix.empty() || prefixed(p.poll) || prefixed(p.cancel) ||
         prefixed(p.result) || prefixed(p.agent);
}

zolvex::Status ValidateDeclarativeProvider(const Manifest& m, const ManifestProvider& p) {
  const std::string name = Quoted(p.id);
  // The version is settled before the features are examined, so an older manifest with a malformed
  // variable is told about the version and not about the variable.
  if (NeedsVersion3(p) && TrimSpace(m.api_version) != kManifestV3) {
    return Fail("provider " + name +
                " requires zolvex.plugin/v3 for variables, defaultPathPrefix or image response "
                "extensions");
  }
  if (p.media_upload) {
    if (auto s = ValidateManifestMediaUpload(p.base_url, *p.media_upload); !s) {
      return Fail(Error::Wrap("provider " + name + " mediaUpload", s.error()));
    }
  }
  // Gathers the operation bodies and the validation assertions so that they can be checked against
  // the full list of variables. Variables themselves may refer only to those declared before them.
  std::vector<Value> templates;
  auto body = [](const std::optional<ManifestOperation>& o) { return o ? o->body : Value(); };
  templates.push_back(p.create.body);
  if (p.poll) templates.push_back(body(p.poll));
  if (p.cancel) templates.push_back(body(p.cancel));
  if (p.result) templates.push_back(body(p.result));
  if (p.agent) templates.push_back(body(p.agent));
  for (const ManifestValidation& v : p.validations) templates.push_back(v.assertion);
  if (auto s = ValidateManifestVariables(p.variables, templates); !s) {
    return Fail(Error::Wrap("provider " + name, s.error()));
  }
  if (p.response.stream) {
    const ManifestImageStream& st = *p.response.stream;
    // The streaming mapping needs a path to the event type, the events that carry items and a way
    // to get images out of them. It cannot be combined with a binary payload.
    if (TrimSpace(st.type_path).empty() || st.item_events.empty() || st.images.IsNothing() ||
        p.response.binary_payload) {
      return Fail("provider " + name +
                  " image stream requires typePath, itemEvents and images, without binaryPayload");
    }
  }
  // Wraps an operation's error with the provider and the operation's role, since
  // ValidateManifestOperation knows neither.
  auto op = [&](const ManifestOperation& o, const char* what) -> zolvex::Status {
    if (auto s = ValidateManifestOperation(o); !s) {
      return Fail(Error::Wrap("provider " + name + " " + what + " operation", s.error()));
    }
    return Ok();
  };
  ZX_RETURN_IF_ERROR(op(p.create, "create"));
  if (p.agent) {
    ZX_RETURN_IF_ERROR(op(*p.agent, "agent"));
    // The requirement runs one way: an agent operation needs a response mapping, but a mapping
    // without the operation is not refused here.
    if (!p.agent_response) {
      return Fail("provider " + name +
                  " agent response mapping is required when agent operation is declared");
    }
  }
  if (p.poll) ZX_RETURN_IF_ERROR(op(*p.poll, "poll"));
  if (p.cancel) ZX_RETURN_IF_ERROR(op(*p.cancel, "cancel"));
  if (p.result) ZX_RETURN_IF_ERROR(op(*p.result, "result"));
  for (size_t i = 0; i < p.validations.size(); ++i) {
    const ManifestValidation& v = p.validations[i];
    // An assertion without a message could fail at request time with nothing to tell the user, so
    // both are required.
    if (v.assertion.IsNothing() || TrimSpace(v.message).empty()) {
      return Fail("provider " + name + " validation " + std::to_string(i) +
                  " requires assert and message");
    }
  }
  return Ok();
}

}  // namespace

bool ValidManifestIdentifier(std::string_view id) {
  if (id.empty() || id.size() > 96) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum) continue;
    // Punctuation is refused at index 0: ".a" fails and "a.b-2" passes. Upper-case letters fail at
    // every position because no range holds them.
    if (i == 0 || (c != '.' && c != '-' && c != '_')) return false;
  }
  return true;
}

bool IsRelativePath(std::string_view text) {
  std::string_view p = TrimSpace(text);
  // A second slash is refused because "//host/x" is read as a new host and not as a path on the
  // current one.
  if (p.empty() || p[0] != '/' || (p.size() > 1 && p[1] == '/')) return false;
  for (char c : p) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  // Escapes are checked only up to the first "?" or "#", while the control-byte test above covers
  // the whole text. Without either mark, find_first_of gives npos and the whole text is the path.
  std::string_view path = p.substr(0, p.find_first_of("?#"));
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    // Both digits must lie inside the path part. In "/a%4" the "%" is at index 2 of 4 bytes, so
    // index 4 is past the end and the path is refused.
    if (i + 2 >= path.size()) return false;
    if (!IsHexDigit(path[i + 1]) || !IsHexDigit(path[i + 2])) return false;
  }
  return true;
}

bool HasDotSegment(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  for (std::string_view seg : SplitText(path, "/")) {
    std::string plain;
    for (size_t i = 0; i < seg.size(); ++i) {
      // Decodes only the escaped dot, then skips its two digits. "%2E." becomes ".." and is
      // caught, whereas "a%2eb" becomes "a.b" and passes, since the test is on whole segments.
      if (seg[i] == '%' && i + 2 < seg.size() && seg[i + 1] == '2' &&
          (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
        plain += '.';
        i += 2;
      } else {
        plain += seg[i];
      }
    }
    if (plain == "." || plain == "..") return true;
  }
  return false;
}

bool IsPublicDomainHost(std::string_view host_view) {
  std::string host(host_view);
  if (host.empty() || host == "localhost" || host.ends_with(".localhost") ||
      host.ends_with(".local")) {
    return false;
  }
  // Brackets are taken off only for the literal test, so "[::1]" and "::1" are judged alike.
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  if (IsAddressLiteral(bare)) return false;
  // A single label such as "intranet" is a local name, so at least one dot is required.
  return host.find('.') != std::string::npos;
}

std::string CleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  for (std::string_view seg : SplitText(path, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." removes the last kept segment unless that is itself a "..". With nothing to remove,
      // a rooted path drops it and a relative one keeps it: "/a/../../b" becomes "/b", "a/../../b"
      // becomes "../b".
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
  // Reached when a relative path folds away completely, as "a/.." does. A rooted one still has its
  // "/".
  if (joined.empty()) return ".";
  return joined;
}

// Needs only the operation itself, so errors carry no provider name. Fixed paths are checked here;
// when a path template is present, the checks on `path` are skipped.
zolvex::Status ValidateManifestOperation(const ManifestOperation& o) {
  if (!o.default_path_prefix.empty()) {
    // Stricter than a path: any ".." is refused, even inside a name like "a..b", and so are query,
    // fragment and backslash.
    if (!IsRelativePath(o.default_path_prefix) ||
        o.default_path_prefix.find("..") != std::string::npos ||
        o.default_path_prefix.find_first_of("?#\\") != std::string::npos) {
      return Fail("invalid default path prefix");
    }
  }
  std::string method = ToUpperAscii(TrimSpace(o.method));
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") {
    return Fail("unsupported HTTP method " + Quoted(o.method));
  }
  if (o.path_template.IsNothing() && !IsRelativePath(o.path)) {
    return Fail("path must be relative: " + Quoted(o.path));
  }
  // Some servers take a backslash for "/"; either way the path would climb.
  if (o.path_template.IsNothing() &&
      (o.path.find('\\') != std::string::npos || HasDotSegment(TrimSpace(o.path)))) {
    return Fail("path must not hold backslashes or dot segments: " + Quoted(o.path));
  }
  // A blank content type counts as JSON, which also means that file parts with no content type
  // fail the multipart test below.
  std::string media = "application/json";
  if (!TrimSpace(o.content_type).empty()) {
    // Parameters after ";" and letter case are ignored: "Multipart/Form-Data; boundary=x" is
    // compared as "multipart/form-data".
    media = ToLowerAscii(TrimSpace(
        std::string_view(o.content_type).substr(0, std::string_view(o.content_type).find(';'))));
  }
  static const std::set<std::string, std::less<>> kTypes = {
      "application/json", "multipart/form-data", "application/octet-stream",
      "application/x-www-form-urlencoded", ""};
  if (!kTypes.contains(media)) return Fail("unsupported content type " + Quoted(o.content_type));
  // With a content type template the final type is not known yet, so the multipart rule is left
  // out.
  if (!o.files.empty() && o.content_type_template.IsNothing() && media != "multipart/form-data") {
    return Fail("file parts require multipart/form-data");
  }
  for (const ManifestFilePart& f : o.files) {
    if (TrimSpace(f.name).empty() || f.source.IsNothing()) {
      return Fail("multipart file part requires name and source");
    }
  }
  return Ok();
}

// An empty client is valid here and means there is none. Errors quote the text as given, although
// the checks run on the trimmed form.
zolvex::Status ValidateManifestClientPath(std::string_view client) {
  std::string_view c = TrimSpace(client);
  if (c.empty()) return Ok();
  if (c.find('\\') != std::string_view::npos || c.front() == '/') {
    return Fail("manifest.client " + Quoted(client) + " must be a relative path");
  }
  std::string_view p = c;
  if (StartsWithText(p, "./")) p.remove_prefix(2);
  // Comparing with the cleaned form refuses "a//b.js", "a/./b.js" and "dist/". Only one leading
  // "./" was removed, so "././a.js" fails too. The ".." search also covers names such as
  // "a..b.js".
  if (p.empty() || CleanSlashPath(p) != p || StartsWithText(p, "../") ||
      p.find("..") != std::string_view::npos) {
    return Fail("manifest.client " + Quoted(client) +
                " must be a clean relative path without '..'");
  }
  for (std::string_view seg : SplitText(p, "/")) {
    if (seg == "node_modules") {
      return Fail("manifest.client " + Quoted(client) + " cannot reference node_modules");
    }
  }
  // The suffix is compared without regard to case, unlike the module rule, which accepts lower
  // case only.
  std::string lower = ToLowerAscii(p);
  if (!lower.ends_with(".js") && !lower.ends_with(".mjs")) {
    return Fail("manifest.client " + Quoted(client) + " must end with .js or .mjs");
  }
  return Ok();
}

zolvex::Status ValidateManifestPackageExtensions(const Manifest& m) {
  bool has_client = !TrimSpace(m.client).empty();
  if (has_client) ZX_RETURN_IF_ERROR(ValidateManifestClientPath(m.client));
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < m.contributes.zadavu_nodes.size(); ++i) {
    const ManifestZadavuNode& node = m.contributes.zadavu_nodes[i];
    // The type identifies the node, with its id as the fallback. The duplicate test below works on
    // whichever was used, so one node's id can collide with another's type.
    std::string type = Trim(node.type);
    if (type.empty()) type = Trim(node.id);
    std::string renderer = Trim(node.renderer);
    std::string invalid =
        "zadavu node contribution " + std::to_string(i) + " requires a valid id or type";
    if (!type.empty()) {
      if (type.size() > 128 || type.find_first_of(" \t\r\n") != std::string::npos) {
        return Fail(invalid);
      }
      if (!seen.insert(type).second)
        return Fail("duplicate canvas node contribution " + Quoted(type));
    } else if (renderer == "client") {
      // A node with neither type nor id is tolerated unless it asks for the client renderer.
      return Fail(invalid);
    }
    // A blank renderer is treated as declarative, which needs no client file.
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

// The module path must already be in clean form, apart from one leading "./", and the provider may
// not also describe operations of its own.
zolvex::Status ValidateModuleProvider(const ManifestProvider& p) {
  const char* kInside = "module must be a path inside the package";
  std::string m = Trim(p.module);
  if (StartsWithText(m, "/") || m.find('\\') != std::string::npos) return Fail(kInside);
  std::string_view expect = m;
  if (StartsWithText(expect, "./")) expect.remove_prefix(2);
  // Cleaning also drops the "./", so "./lib/a.js" gives "lib/a.js" on both sides. "lib/../a.js"
  // cleans to "a.js", differs from what was written and is refused.
  std::string cleaned = CleanSlashPath(m);
  if (cleaned != expect) return Fail(kInside);
  // "../a.js" is already clean and passes the comparison above, so leaving the package needs its
  // own test.
  if (StartsWithText(cleaned, "../") || cleaned == "..") return Fail(kInside);
  // A dot counts as an extension only after the last slash: "lib.v2/main" has none and is refused.
  size_t slash = cleaned.rfind('/');
  size_t dot = cleaned.rfind('.');
  std::string ext = (dot == std::string::npos || (slash != std::string::npos && dot < slash))
                        ? std::string()
                        : cleaned.substr(dot);
  if (ext != ".js" && ext != ".mjs") return Fail("module must be a .js or .mjs file");
  // `create` is always present as a member, so a nonblank method or path is what marks it as
  // declared.
  bool create = !TrimSpace(p.create.method).empty() || !TrimSpace(p.create.path).empty();
  if (create || p.poll || p.cancel || p.result || p.agent) {
    return Fail("module providers cannot declare create, poll, cancel, result or agent operations");
  }
  for (const std::string& c : p.capabilities) {
    if (c == kCapabilityText) return Fail("module providers support image, video and audio");
  }
  return Ok();
}

// Either address form is enough; when both are given, both are checked. `base_url` is parsed only
// if a full upload URL is present.
zolvex::Status ValidateManifestMediaUpload(std::string_view base_url,
                                           const ManifestMediaUpload& upload) {
  std::string url = Trim(upload.url);
  std::string path = Trim(upload.path);
  if (url.empty() && path.empty()) return Fail("url or path is required");
  if (!url.empty()) {
    auto parts = ParseAbsolute(url);
    if (!parts || parts->scheme != "https" || parts->host.empty() || parts->has_userinfo ||
        parts->has_fragment || !StartsWithText(parts->path, "/")) {
      return Fail("invalid url " + Quoted(upload.url));
    }
    if (parts->ip_literal || !IsPublicDomainHost(parts->host)) {
      return Fail("invalid url host " + Quoted(upload.url));
    }
    // Ties the upload host to the provider's own domain. A base address that does not parse or has
    // no host fails too, as there is nothing to compare with.
    auto base = ParseAbsolute(TrimSpace(base_url));
    if (!base || base->host.empty() || !SameDomainLineage(parts->host, base->host)) {
      return Fail("upload url host " + Quoted(parts->host) +
                  " must match or share domain lineage with provider baseUrl");
    }
  }
  if (!path.empty() && !IsRelativePath(path)) return Fail("invalid path " + Quoted(upload.path));
  // ParseMediaUploadResponse looks for the uploaded address through these paths, so without them
  // no upload could give one.
  if (upload.url_paths.empty()) return Fail("urlPaths is required");
  return Ok();
}

zolvex::Result<std::string> ParseMediaUploadResponse(const ManifestMediaUpload& upload,
                                                     std::string_view body) {
  ZX_ASSIGN_OR_RETURN(auto object, DecodeObject(body));
  ZX_ASSIGN_OR_RETURN(Value reply, ReplyValue(object));
  // Read before the outcome is known because both failure returns prefer the service's own message
  // to the fixed text.
  std::string message = FirstPathValue(reply, upload.message_paths);
  if (ManifestError(reply, upload.error_paths, upload.success_codes)) {
    return Fail(message.empty() ? std::string("参考素材上传失败") : message);
  }
  // A reply that reports no error but holds no address is still a failure, so a successful result
  // is never an empty string.
  std::string url = FirstPathValue(reply, upload.url_paths);
  if (!url.empty()) return url;
  return Fail(message.empty() ? std::string("参考素材上传未返回访问地址") : message);
}

zolvex::Status ValidateManifest(const Manifest& m) {
  std::string version = Trim(m.api_version);
  if (version != kManifestV1 && version != kManifestV2 && version != kManifestV3) {
    return Fail("unsupported protocol manifest apiVersion " + Quoted(m.api_version));
  }
  const protocol::Metadata& md = m.metadata;
  if (TrimSpace(md.id).empty() || TrimSpace(md.version).empty()) {
    return Fail("protocol manifest metadata requires id and version");
  }
  if (TrimSpace(md.name).empty()) return Fail("protocol manifest metadata requires name");
  if (!ValidManifestIdentifier(md.id)) return Fail("protocol manifest metadata id is invalid");
  // Limits are in bytes, not characters: a name in three-byte UTF-8 characters fits 53 of them
  // (159 bytes).
  if (md.name.size() > 160 || md.vendor.size() > 120) {
    return Fail("protocol manifest metadata name or vendor is too long");
  }
  const ManifestContributions& c = m.contributes;
  // A client file alone counts as a contribution, so a plug-in may consist of nothing else.
  if (c.providers.empty() && c.workflows.empty() && c.zadavu_nodes.empty() && c.skills.empty() &&
      c.extensions.empty() && TrimSpace(m.client).empty()) {
    return Fail("plugin must declare at least one contribution");
  }
  ZX_RETURN_IF_ERROR(ValidateManifestPackageExtensions(m));
  std::string backend = Trim(m.runtime.backend);
  if (!backend.empty() && backend != "declarative") {
    return Fail("unsupported plugin backend " + Quoted(backend));
  }
  // Grows across the loop and must not be reset per provider: it is what finds an id that repeats
  // an earlier provider's id or alias.
  std::set<std::string, std::less<>> taken;
  for (size_t i = 0; i < c.providers.size(); ++i) {
    const ManifestProvider& p = c.providers[i];
    if (TrimSpace(p.id).empty() || TrimSpace(p.label).empty() || !ValidManifestIdentifier(p.id)) {
      return Fail("provider contribution " + std::to_string(i) + " requires a valid id and label");
    }
    // The id goes in before the aliases, so a provider that lists its own id as an alias is
    // refused by the next call.
    if (!taken.insert(p.id).second) return Fail("duplicate provider contribution " + Quoted(p.id));
    ZX_RETURN_IF_ERROR(ValidateProviderRenames(p, taken));
    ZX_RETURN_IF_ERROR(ValidateProviderSurface(p));
    // A module provider leaves the loop body here, so the operation, variable and upload rules of
    // declarative providers are not applied to it.
    if (!TrimSpace(p.module).empty()) {
      if (auto s = ValidateModuleProvider(p); !s) {
        return Fail(Error::Wrap("provider " + Quoted(p.id), s.error()));
      }
      continue;
    }
    ZX_RETURN_IF_ERROR(ValidateDeclarativeProvider(m, p));
  }
  return Ok();
}

GenerationRequest WithRequestedAliasOptions(std::string_view requested_id,
                                            const GenerationRequest& request,
                                            const protocol::Metadata& metadata) {
  std::string requested = Trim(requested_id);
  std::string current = Trim(metadata.id);
  // With either id blank, or both the same, there is nothing to carry over.
  if (requested.empty() || current.empty() || requested == current) return request;
  auto alias_options = request.provider_options.find(requested);
  if (alias_options == request.provider_options.end() || alias_options->second.empty()) {
    return request;
  }
  bool listed = false;
  // Only aliases listed in the metadata may pass options on. Options under another id stay where
  // they are.
  for (const std::string& a : metadata.legacy_aliases) listed = listed || Trim(a) == requested;
  if (!listed) return request;
  // Starts from the alias's options and lays the current id's over them: alias {a:1, b:2} with
  // current {b:3} gives {a:1, b:3}. Whole values are replaced, so nested objects are not merged.
  json::object merged = alias_options->second;
  if (auto own = request.provider_options.find(current); own != request.provider_options.end()) {
    for (const auto& kv : own->second) merged[kv.key()] = kv.value();
  }
  // The caller's request is untouched. The copy keeps the alias's own entry beside the merged one.
  GenerationRequest out = request;
  out.provider_options[current] = std::move(merged);
  return out;
}

}  // namespace zolvex::protocol
