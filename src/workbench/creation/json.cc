/*
 * Turns JSON values into a canonical text and its SHA-256, screens them for size and secrets, and
 * reads canvas documents into objects indexed by id. Both validators end in one walk that looks at
 * member names as well as string values, and they differ only in how the size is measured.
 * Failures come back as application errors with status 400, or as the parser's own error from
 * ParseDocument. No state is kept between calls.
 */
#include "workbench/creation/json.h"

#include <openssl/sha.h>

#include <array>
#include <boost/json.hpp>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"

namespace zolvex::creation {
namespace {

constexpr char kTooLarge[] = "创作内容超过限制或格式无效";
constexpr char kSecret[] = "创作记录不能包含密钥、内嵌媒体或临时签名链接";

// The members whose value a creation record never keeps: the key list of
// the record check and every credential key of the conversation documents.
constexpr std::string_view kSecretKeys[] = {
    "token",         "apikey",       "cookie",        "baseurl",       "headers",
    "secretkey",     "accesstoken",  "authorization", "refresh_token", "api_key",
    "x_api_key",     "set_cookie",   "password",      "secret",        "clientsecret",
    "client_secret", "access_token", "refreshtoken",  "credential",    "credentials",
    "privatekey",    "private_key",
};

// An exact match against lower-case entries, so the caller must normalise the key first.
bool InSecretList(std::string_view key) {
  for (std::string_view k : kSecretKeys) {
    if (k == key) return true;
  }
  return false;
}

// "data:" counts only at the very start, while the signature parameters count anywhere in the
// string. The match is case-sensitive.
bool IsSecretString(std::string_view s) {
  return s.starts_with("data:") || s.find("X-Amz-Signature=") != std::string_view::npos ||
         s.find("X-Tos-Signature=") != std::string_view::npos;
}

// A member that carries something: neither null nor the empty text.
bool Carries(const json::value& v) {
  // Values such as 0, false and {} do carry something: "token": "" is accepted, but "token": 0 is
  // refused.
  if (v.is_null()) return false;
  if (v.is_string() && v.get_string().empty()) return false;
  return true;
}

}  // namespace

Error InvalidArgument(std::string message) { return NewAppError(400, std::move(message)); }
Error Conflict(std::string message) { return NewAppError(409, std::move(message)); }
Error Internal(std::string message) { return NewAppError(500, std::move(message)); }

std::string CanonicalJSON(const json::value& v) { return WriteCanonicalJson(v); }

std::string HashText(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    // High half first, so the byte 0x3f becomes "3f".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::string Hash(const json::value& v) { return HashText(CanonicalJSON(v)); }

// Tries the key in three spellings, because the list mixes forms with and without underscores.
// "X-Api-Key" matches as "x_api_key", and "Base_URL" matches only after its underscore is removed,
// as "baseurl".
bool IsSecretKey(std::string_view key) {
  if (InSecretList(ToLowerAscii(key))) return true;
  std::string form = ToLowerAscii(Trim(key));
  for (char& c : form) {
    if (c == '-') c = '_';
  }
  if (InSecretList(form)) return true;
  std::erase(form, '_');
  return InSecretList(form);
}

namespace {

// Uses its own stack so that deep nesting cannot exhaust the call stack. The visiting order does
// not matter, since each refusal is the same error.
Status WalkSecrets(const json::value& root) {
  std::vector<const json::value*> stack{&root};
  while (!stack.empty()) {
    const json::value* v = stack.back();
    stack.pop_back();
    switch (v->kind()) {
      case json::kind::object:
        for (const auto& member : v->get_object()) {
          if (Carries(member.value()) && IsSecretKey(member.key())) {
            return Fail(InvalidArgument(kSecret));
          }
          stack.push_back(&member.value());
        }
        break;
      case json::kind::array:
        for (const json::value& item : v->get_array()) stack.push_back(&item);
        break;
      case json::kind::string:
        if (IsSecretString(v->get_string())) return Fail(InvalidArgument(kSecret));
        break;
      default:
        break;
    }
  }
  return Ok();
}

}  // namespace

Status ValidateJSON(const json::value& v) {
  // Measures the canonical text, so spacing in the original input does not count. Exactly 1048576
  // bytes still passes.
  if (CanonicalJSON(v).size() > kMaxJSONBytes) return Fail(InvalidArgument(kTooLarge));
  return WalkSecrets(v);
}

Status ValidateJSONText(std::string_view text) {
  // Measures the text as given, spacing included, and does so before parsing so that oversized
  // input costs no parse.
  if (text.size() > kMaxJSONBytes) return Fail(InvalidArgument(kTooLarge));
  JsonParseOptions o;
  // Memory from this resource is released all at once. That suits a tree that is read once and
  // dropped on return.
  o.storage = json::make_shared_resource<json::monotonic_resource>();
  auto parsed = ParseJson(text, o);
  if (!parsed) return Fail(InvalidArgument(kTooLarge));
  return WalkSecrets(*parsed);
}

// The qualified name reaches the base helper; an unqualified call would choose this function and
// recurse without end.
std::string StringValue(const json::value* v) { return Trim(zolvex::StringValue(v)); }

Result<json::object> ParseDocument(std::string_view text) {
  ZX_ASSIGN_OR_RETURN(json::value v, ParseJson(text));
  if (v.is_null()) return Fail(InvalidArgument("画布文档格式无效"));
  if (!v.is_object()) return Fail(InvalidArgument("画布文档格式无效"));
  return std::move(v.get_object());
}

// Like its hashed counterpart for commits, it returns pointers into `v`, so the parsed document
// must outlive the map. Iteration is in id order.
Result<std::map<std::string, const json::object*>> DocumentObjects(const json::value* v) {
  if (v == nullptr || !v->is_array()) return Fail(InvalidArgument("画布节点或连线格式无效"));
  std::map<std::string, const json::object*> out;
  for (const json::value& item : v->get_array()) {
    if (!item.is_object()) return Fail(InvalidArgument("画布对象格式无效"));
    const json::object& o = item.get_object();
    std::string id = StringValue(o.if_contains("id"));
    if (id.empty() || !out.emplace(id, &o).second) {
      return Fail(InvalidArgument("画布对象 ID 缺失或重复"));
    }
  }
  return out;
}

}  // namespace zolvex::creation
