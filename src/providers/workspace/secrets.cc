/*
 * Swaps secrets in a JSON configuration for a marker and later puts the stored ones back when an
 * edited copy returns. RedactSecrets writes the marker; PreserveSecrets walks incoming and stored
 * trees side by side and replaces markers it finds with the stored value. A marker is filled only
 * if its counterpart holds a usable secret and the governing address still has the same origin;
 * otherwise the walk stops with an error. IsSecretKey decides for both directions which member
 * names are secret, while header values are handled by their place under "headers".
 */
#include "providers/workspace/secrets.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <map>
#include <optional>
#include <string>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/providerpreset/managed_service.h"

namespace zolvex::workspace {

namespace {

bool IsMarker(const json::value& v) { return v.is_string() && v.get_string() == kRedactedMarker; }

// Tells whether a stored value can stand in for a marker. Null, the empty string and the marker
// itself cannot, so one marker is never restored from another; a value that is not a string counts
// as usable.
bool Usable(const json::value* v) {
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_string()) return true;
  return !v->get_string().empty() && v->get_string() != kRedactedMarker;
}

// scheme, host and port of an address, lower case, the port spelled out;
// nothing when the text does not read as an absolute URL.
std::optional<std::string> OriginOf(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  std::string scheme = ToLowerAscii(std::string_view(parsed->scheme()));
  std::string host = ToLowerAscii(std::string_view(parsed->encoded_host()));
  std::string port(parsed->port());
  if (port.empty()) {
    if (scheme == "https") port = "443";
    if (scheme == "http") port = "80";
  }
  return scheme + "://" + host + ":" + port;
}

bool SameOrigin(std::string_view incoming, std::string_view stored) {
  std::string a = Trim(incoming), b = Trim(stored);
  // Two blank addresses match, but a blank one never matches a filled one: removing or adding an
  // address counts as a move.
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  auto oa = OriginOf(a), ob = OriginOf(b);
  if (oa && ob) return *oa == *ob;
  // When either side does not parse, only identical trimmed text matches, case included.
  return a == b;
}

std::string BaseUrlOf(const json::object& o) {
  const json::value* v = o.if_contains("baseUrl");
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Whether a marker under this object may take a stored value: an object
// that names an address (or whose stored counterpart does) decides for
// everything beneath it; others inherit their parent's answer.
bool OriginKept(const json::object& in, const json::object* stored, bool inherited) {
  // Presence of the key is what counts, so "baseUrl": null still makes this object decide;
  // BaseUrlOf then reads it as empty.
  bool in_has = in.contains("baseUrl");
  bool stored_has = stored != nullptr && stored->contains("baseUrl");
  if (!in_has && !stored_has) return inherited;
  std::string stored_base = stored ? BaseUrlOf(*stored) : std::string();
  // The managed channel stored without an address is served at the managed
  // origin (the effective configuration fills it in), so that is where its
  // key belongs.
  if (Trim(stored_base).empty() && stored != nullptr) {
    const json::value* id = stored->if_contains("id");
    if (id && id->is_string() && id->get_string() == providerpreset::kManagedChannelID) {
      stored_base = providerpreset::kManagedOrigin;
    }
  }
  return SameOrigin(BaseUrlOf(in), stored_base);
}

std::string HeaderNameKey(const json::value* name) { return ToLowerAscii(StringValue(name)); }

// Declared ahead because PreserveValue and PreserveList call each other for nested data.
Status PreserveValue(json::value& in, const json::value* stored, bool origin_ok);

// Restores marked header values by name, ignoring case, so headers may be reordered between
// redaction and return. Typed-in values are left alone, and a list without markers passes whatever
// the origin.
Status PreserveHeaders(json::value& in, const json::object* stored_obj, bool origin_ok) {
  if (!in.is_array()) return Ok();
  const json::value* stored_headers = stored_obj ? stored_obj->if_contains("headers") : nullptr;
  static const json::array kNone;
  const json::array& stored_list =
      stored_headers && stored_headers->is_array() ? stored_headers->get_array() : kNone;
  for (json::value& header : in.get_array()) {
    if (!header.is_object()) continue;
    json::object& h = header.get_object();
    json::value* value = h.if_contains("value");
    if (value == nullptr || !IsMarker(*value)) continue;
    if (!origin_ok) return Fail(ErrProviderConfigUnmatchedSecret);
    const std::string name = HeaderNameKey(h.if_contains("name"));
    const json::value* found = nullptr;
    for (const json::value& s : stored_list) {
      if (!s.is_object()) continue;
      const json::object& so = s.get_object();
      if (HeaderNameKey(so.if_contains("name")) != name) continue;
      // A stored header with the right name but no usable value is passed over, so a later one of
      // the same name can still supply it. The first usable one wins.
      if (!Usable(so.if_contains("value"))) continue;
      found = so.if_contains("value");
      break;
    }
    if (found == nullptr) return Fail(ErrProviderConfigUnmatchedSecret);
    *value = *found;
  }
  return Ok();
}

// Pairs incoming elements with stored ones, by id where ids exist and by index only when neither
// list has a valid id. Pairing by index in a list with ids could hand one entry's secret to
// another after a reorder or deletion.
Status PreserveList(json::array& in, const json::array& stored, bool origin_ok) {
  bool any_marker = false;
  for (const json::value& e : in) {
    if (ContainsRedactedSecret(e)) {
      any_marker = true;
      break;
    }
  }
  // Without a marker there is nothing to restore, so the identity rules below are not applied to
  // such lists.
  if (!any_marker) return Ok();
  ArrayIdentity in_id = InspectArrayIdentity(in);
  if (in_id.duplicate || in_id.invalid) return Fail(ErrProviderConfigInvalidIdentity);
  ArrayIdentity stored_id = InspectArrayIdentity(stored);
  // Duplicate stored ids matter only if incoming ids will be looked up; the lookup could not tell
  // which of the two was meant.
  if (in_id.has_valid && stored_id.duplicate) return Fail(ErrProviderConfigInvalidIdentity);
  const bool by_position = !in_id.has_valid && !stored_id.has_valid;
  // Points into the stored list rather than copying it, so that list must stay unchanged during
  // the loop.
  std::map<std::string, const json::value*, std::less<>> by_id;
  for (const json::value& s : stored) {
    if (!s.is_object()) continue;
    const json::value* id = s.get_object().if_contains("id");
    if (id && id->is_string() && !id->get_string().empty()) {
      by_id.emplace(std::string(id->get_string()), &s);
    }
  }
  for (size_t i = 0; i < in.size(); ++i) {
    json::value& e = in[i];
    const json::value* counterpart = nullptr;
    const json::value* id = e.is_object() ? e.get_object().if_contains("id") : nullptr;
    if (id && id->is_string() && !id->get_string().empty()) {
      auto it = by_id.find(std::string_view(id->get_string()));
      if (it != by_id.end()) counterpart = it->second;
    } else if (by_position && i < stored.size()) {
      counterpart = &stored[i];
    }
    ZX_RETURN_IF_ERROR(PreserveValue(e, counterpart, origin_ok));
  }
  return Ok();
}

// Walks one incoming value with its stored counterpart, which may be null or of another type;
// either way the walk goes on with nothing to restore from. Scalars pass through untouched, since
// a marker counts only under a secret key or as a header value.
Status PreserveValue(json::value& in, const json::value* stored, bool origin_ok) {
  if (in.is_object()) {
    json::object& obj = in.get_object();
    const json::object* stored_obj =
        stored && stored->is_object() ? &stored->get_object() : nullptr;
    const bool kept = OriginKept(obj, stored_obj, origin_ok);
    for (auto& member : obj) {
      std::string_view name(member.key());
      if (name == "headers") {
        ZX_RETURN_IF_ERROR(PreserveHeaders(member.value(), stored_obj, kept));
        continue;
      }
      if (IsSecretKey(name) && IsMarker(member.value())) {
        const json::value* old = stored_obj ? stored_obj->if_contains(name) : nullptr;
        // Failing here keeps the literal marker from being accepted as a secret, and a stored
        // secret from being paired with a changed address.
        if (!kept || !Usable(old)) return Fail(ErrProviderConfigUnmatchedSecret);
        member.value() = *old;
        continue;
      }
      // A secret key with a newly typed value also lands here and keeps that value.
      const json::value* child = stored_obj ? stored_obj->if_contains(name) : nullptr;
      ZX_RETURN_IF_ERROR(PreserveValue(member.value(), child, kept));
    }
    return Ok();
  }
  if (in.is_array()) {
    static const json::array kNone;
    const json::array& stored_list = stored && stored->is_array() ? stored->get_array() : kNone;
    return PreserveList(in.get_array(), stored_list, origin_ok);
  }
  return Ok();
}

}  // namespace

// Compares names after trimming, dropping "_" and "-" and lowering ASCII case: "API-Key" becomes
// "apikey" and matches, "x_auth_token" matches by its ending, while "max_tokens" becomes
// "maxtokens" and does not.
bool IsSecretKey(std::string_view name) {
  std::string key;
  for (char c : Trim(name)) {
    if (c == '_' || c == '-') continue;
    key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return key == "apikey" || key == "secretkey" || key == "password" || key == "privatekey" ||
         key == "secretaccesskey" || key == "authorization" || key.ends_with("token") ||
         key.ends_with("secret");
}

// Edits the value in place. Null and empty secrets stay as they are, so a reader can tell an unset
// secret from a hidden one.
void RedactSecrets(json::value& value) {
  if (value.is_object()) {
    for (auto& member : value.get_object()) {
      std::string_view name(member.key());
      json::value& v = member.value();
      // Each non-empty header value is hidden whatever the header's name; the name stays readable
      // because PreserveHeaders matches on it.
      if (name == "headers") {
        if (!v.is_array()) continue;
        for (json::value& header : v.get_array()) {
          if (!header.is_object()) continue;
          json::value* hv = header.get_object().if_contains("value");
          if (hv == nullptr || hv->is_null()) continue;
          if (hv->is_string() && hv->get_string().empty()) continue;
          *hv = kRedactedMarker;
        }
        continue;
      }
      if (IsSecretKey(name)) {
        // A secret that is an object, array or number is replaced whole by the marker, without
        // descending into it.
        if (v.is_null() || (v.is_string() && v.get_string().empty())) continue;
        v = kRedactedMarker;
        continue;
      }
      RedactSecrets(v);
    }
    return;
  }
  if (value.is_array()) {
    for (json::value& e : value.get_array()) RedactSecrets(e);
  }
}

// The root starts with the origin accepted, which holds until an object with an address on either
// side decides anew. Work is done in place, so after an error the markers visited earlier are
// already replaced.
Status PreserveSecrets(json::value& incoming, const json::value* stored) {
  return PreserveValue(incoming, stored, true);
}

// Looks for the marker only in places where a secret can sit: the marker text under an ordinary
// key such as "note" does not count.
bool ContainsRedactedSecret(const json::value& value) {
  if (value.is_object()) {
    for (const auto& member : value.get_object()) {
      std::string_view name(member.key());
      const json::value& v = member.value();
      if (ToLowerAscii(name) == "headers") {
        if (v.is_object()) {
          for (const auto& h : v.get_object()) {
            if (IsMarker(h.value())) return true;
          }
        } else if (v.is_array()) {
          for (const json::value& h : v.get_array()) {
            if (!h.is_object()) continue;
            const json::value* hv = h.get_object().if_contains("value");
            if (hv && IsMarker(*hv)) return true;
          }
        }
        continue;
      }
      if (IsSecretKey(name) && IsMarker(v)) return true;
      if (ContainsRedactedSecret(v)) return true;
    }
    return false;
  }
  if (value.is_array()) {
    for (const json::value& e : value.get_array()) {
      if (ContainsRedactedSecret(e)) return true;
    }
  }
  return false;
}

// Summarises the ids of a list: an id that is present but empty or not a string sets invalid,
// while elements without an id, or that are not objects, are ignored. Ids "a", "b", "a" set
// has_valid and duplicate.
ArrayIdentity InspectArrayIdentity(const json::array& list) {
  ArrayIdentity out;
  std::map<std::string, int, std::less<>> seen;
  for (const json::value& e : list) {
    if (!e.is_object()) continue;
    const json::value* id = e.get_object().if_contains("id");
    if (id == nullptr) continue;
    if (!id->is_string() || id->get_string().empty()) {
      out.invalid = true;
      continue;
    }
    out.has_valid = true;
    if (++seen[std::string(id->get_string())] >= 2) out.duplicate = true;
  }
  return out;
}

}  // namespace zolvex::workspace
