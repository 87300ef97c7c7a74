/*
 * Attaches the gateway marker to requests and handles secrets in provider configurations as they
 * leave for, or return from, outside agents. ExternalSecretField is the one test behind both
 * RedactExternalConfig and the merge, so the fields blanked on the way out are those refilled on
 * the way in. PreserveExternalConfigSecrets drops the display flags, then PreserveObject and
 * PreserveValue call each other down the incoming and stored trees side by side, changing the
 * incoming one in place.
 */
#include "app/handler/business_gateway.h"

#include <boost/json.hpp>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/kernel/text.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

// The context is searched by type, and this type is local to the file, so code elsewhere can
// neither set nor read the marker except through the functions below.
struct PrincipalValue {
  ExternalBusinessPrincipal principal;
};

// Makes spellings equal: "api_key", "API-Key" and "apiKey" all become "apikey".
std::string NormalisedKey(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c != '_' && c != '-') out.push_back(c);
  }
  return ToLowerAscii(out);
}

// A string of blanks, or a value of another type, counts as present.
bool EmptySecret(const bj::value* v) {
  return v == nullptr || v->is_null() || (v->is_string() && v->get_string().empty());
}

// "scheme://host:port" of an address, lower-cased, with the default port
// spelled out; "" when there is none.
std::string OriginOf(std::string_view url) {
  std::string u = ToLowerAscii(Trim(url));
  size_t sep = u.find("://");
  if (sep == std::string::npos) return {};
  std::string scheme = u.substr(0, sep);
  std::string rest = u.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  // User details before "@" are not part of the origin, so changing only those is no move.
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  // Colons inside an IPv6 address are not port separators: "[::1]" ends in a bracket and has no
  // port, while in "[::1]:8080" the search starts at the bracket and finds one.
  bool has_port =
      !authority.empty() && authority.back() != ']' &&
      authority.find(':', authority.rfind(']') == std::string::npos ? 0 : authority.rfind(']')) !=
          std::string::npos;
  // Spelling out the port makes host "h" under https equal to "h:443". Schemes other than http and
  // https get nothing added.
  if (!has_port) authority += scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  return scheme + "://" + authority;
}

std::string TextField(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The channel goes somewhere else, or speaks another protocol, than the
// stored one.
bool ChannelMoved(const bj::object& in, const bj::object& stored) {
  // An absent field means "unchanged"; only a field that was sent can move the channel.
  if (in.contains("baseUrl") &&
      OriginOf(TextField(in, "baseUrl")) != OriginOf(TextField(stored, "baseUrl"))) {
    return true;
  }
  for (std::string_view key : {"apiFormat", "protocol"}) {
    if (in.contains(key) &&
        ToLowerAscii(Trim(TextField(in, key))) != ToLowerAscii(Trim(TextField(stored, key)))) {
      return true;
    }
  }
  return false;
}

AppError UnmatchedSecret() {
  AppError e;
  e.status = 400;
  e.code = 400;
  e.reason = "provider_config_unmatched_secret";
  e.message = "本地模型配置包含无法对应的脱敏密钥，请重新填写该密钥";
  return e;
}

Status PreserveObject(bj::object& in, const bj::object& stored, bool in_channel_list);

Status PreserveValue(bj::value& in, const bj::value& stored, bool channel) {
  if (in.is_object() && stored.is_object()) {
    bj::object& io = in.get_object();
    const bj::object& so = stored.get_object();
    if (channel && ChannelMoved(io, so)) {
      // No stored secret follows a channel to another place; one that
      // comes without its own secret cannot be saved.
      for (const auto& kv : so) {
        // Every stored secret that has content needs its own incoming value. Returning without
        // PreserveObject is what keeps stored secrets out of the moved channel.
        if (!ExternalSecretField(kv.key())) continue;
        bool stored_has = !EmptySecret(&kv.value());
        if (stored_has && EmptySecret(io.if_contains(kv.key())))
          return zolvex::Fail(UnmatchedSecret());
      }
      return Ok();
    }
    return PreserveObject(io, so, false);
  }
  return Ok();
}

// Walks the stored keys, so fields that only the incoming object has pass through untouched.
Status PreserveObject(bj::object& in, const bj::object& stored, bool) {
  for (const auto& kv : stored) {
    std::string_view key = kv.key();
    bj::value* iv = in.if_contains(key);
    if (ExternalSecretField(key)) {
      // Copies the whole stored value, which may be an object, as with "headers".
      if (EmptySecret(iv)) in[key] = kv.value();
      continue;
    }
    // Other fields left out by the caller stay out; only secrets are restored.
    if (iv == nullptr) continue;
    if (iv->is_object() && kv.value().is_object()) {
      ZX_RETURN_IF_ERROR(PreserveValue(*iv, kv.value(), false));
    } else if (iv->is_array() && kv.value().is_array()) {
      // Elements are paired by "id", not by position, so reordering a list cannot hand one
      // channel's key to another. An element without an id, or with one not stored, gets nothing
      // back. Only arrays named "channels" get the move check.
      bool channels = key == "channels";
      for (bj::value& element : iv->get_array()) {
        if (!element.is_object()) continue;
        std::string id = TextField(element.get_object(), "id");
        if (id.empty()) continue;
        for (const bj::value& s : kv.value().get_array()) {
          if (s.is_object() && TextField(s.get_object(), "id") == id) {
            ZX_RETURN_IF_ERROR(PreserveValue(element, s, channels));
            break;
          }
        }
      }
    }
  }
  return Ok();
}

}  // namespace

void WithExternalBusinessPrincipal(http::Request& request, bool read_only) {
  request.ctx = request.ctx.WithValue(PrincipalValue{{read_only}});
}

std::optional<ExternalBusinessPrincipal> ExternalBusiness(const http::Request& request) {
  const auto* v = request.ctx.Value<PrincipalValue>();
  if (v == nullptr) return std::nullopt;
  return v->principal;
}

// "hasApiKey" is exempt through its "has" prefix, but "hasSecretKey" still counts because it
// contains "secret". The listed names must match in full, so "maxTokens" is not taken for "token".
bool ExternalSecretField(std::string_view key) {
  std::string k = NormalisedKey(key);
  if (k.find("apikey") != std::string::npos && !k.starts_with("has")) return true;
  if (k.find("secret") != std::string::npos || k.find("password") != std::string::npos) {
    return true;
  }
  for (std::string_view exact : {"token", "authorization", "cookie", "accesskey", "privatekey",
                                 "headers", "customheaders", "devicecode"}) {
    if (k == exact) return true;
  }
  return false;
}

bj::value RedactExternalConfig(const bj::value& config) {
  bj::value copy = config;
  // Walk with an explicit stack: configurations come from outside.
  std::vector<bj::value*> todo{&copy};
  while (!todo.empty()) {
    bj::value* v = todo.back();
    todo.pop_back();
    if (v->is_object()) {
      for (auto& kv : v->get_object()) {
        if (ExternalSecretField(kv.key())) {
          // The value is replaced whole, whatever its type, and not descended into. No keys or
          // elements are added or removed, so the pointers on the stack stay valid.
          kv.value() = "";
        } else {
          todo.push_back(&kv.value());
        }
      }
    } else if (v->is_array()) {
      for (auto& e : v->get_array()) todo.push_back(&e);
    }
  }
  return copy;
}

// Call this after RedactExternalConfig: "hasSecretKey" itself passes ExternalSecretField and would
// be blanked. Flags are only ever set to true; an absent flag means no stored key.
void MarkExternalCredentialState(bj::value& masked, const bj::value& stored) {
  if (!masked.is_object() || !stored.is_object()) return;
  bj::value* channels = masked.get_object().if_contains("channels");
  const bj::value* stored_channels = stored.get_object().if_contains("channels");
  if (channels == nullptr || !channels->is_array() || stored_channels == nullptr ||
      !stored_channels->is_array()) {
    return;
  }
  for (bj::value& c : channels->get_array()) {
    if (!c.is_object()) continue;
    std::string id = TextField(c.get_object(), "id");
    if (id == "zolvex") continue;
    for (const bj::value& s : stored_channels->get_array()) {
      if (!s.is_object() || !s.get_object().contains("id") ||
          TextField(s.get_object(), "id") != id) {
        continue;
      }
      if (!Trim(TextField(s.get_object(), "apiKey")).empty()) c.get_object()["hasApiKey"] = true;
      if (!Trim(TextField(s.get_object(), "secretKey")).empty()) {
        c.get_object()["hasSecretKey"] = true;
      }
      break;
    }
  }
}

void StripExternalCredentialState(bj::value& value) {
  std::vector<bj::value*> todo{&value};
  while (!todo.empty()) {
    bj::value* v = todo.back();
    todo.pop_back();
    if (v->is_object()) {
      // Erase before collecting the children, since erasing can move the object's other members
      // and leave earlier pointers stale.
      v->get_object().erase("hasApiKey");
      v->get_object().erase("hasSecretKey");
      for (auto& kv : v->get_object()) todo.push_back(&kv.value());
    } else if (v->is_array()) {
      for (auto& e : v->get_array()) todo.push_back(&e);
    }
  }
}

Status PreserveExternalConfigSecrets(bj::value& incoming, const bj::value& stored) {
  // The flags are for display, and without this step they would stay in the configuration handed
  // back to the caller.
  StripExternalCredentialState(incoming);
  if (!incoming.is_object() || !stored.is_object()) return Ok();
  // The merge writes as it goes, so after a failure the incoming value may already hold some
  // stored secrets and should be discarded.
  return PreserveObject(incoming.get_object(), stored.get_object(), false);
}

}  // namespace zolvex::handler
