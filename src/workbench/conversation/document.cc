#include "workbench/conversation/document.h"

#include <openssl/sha.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cmath>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"

namespace zolvex::conversation {
namespace {

namespace json = boost::json;

constexpr char kIDPattern[] = "^[A-Za-z0-9._:~-]{1,80}$";
constexpr size_t kMaxIDChars = 80;

const RE2& IDPattern() {
  static const RE2* re = new RE2(kIDPattern);
  return *re;
}

// Keys are compared in two forms: the field form (trimmed, lower-cased,
// "_" removed) names media, attachment and result lists; the credential
// form (trimmed, lower-cased, "-" as "_") names credentials, so header
// spellings such as X-API-Key are caught too. Every key of a document
// passes both tests, so a form is built in a small buffer, and a key too
// long to be any of the names is passed at once.
constexpr size_t kLongestKeyForm = 16;

struct KeyForm {
  char text[kLongestKeyForm];
  size_t size = 0;
  std::string_view view() const { return {text, size}; }
};

// False once the form grows longer than any name compared against it.
bool MakeKeyForm(std::string_view key, bool field_form, KeyForm& out) {
  std::string_view t = TrimSpace(key);
  out.size = 0;
  for (char c : t) {
    if (field_form && c == '_') continue;
    if (!field_form && c == '-') c = '_';
    if (out.size == kLongestKeyForm) return false;
    out.text[out.size++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return true;
}

template <size_t N>
bool OneOf(std::string_view form, const std::string_view (&names)[N]) {
  for (std::string_view n : names) {
    if (n == form) return true;
  }
  return false;
}

constexpr std::string_view kCredentialKeys[] = {
    "apikey",       "api_key",       "x_api_key",    "authorization", "cookie",      "set_cookie",
    "password",     "secret",        "clientsecret", "client_secret", "accesstoken", "access_token",
    "refreshtoken", "refresh_token", "credential",   "credentials",   "privatekey",  "private_key"};
constexpr std::string_view kMediaKeys[] = {"src",      "url",       "poster",     "dataurl",
                                           "imageurl", "thumbnail", "previewurl", "thumbnailurl"};

bool IsCredentialKey(std::string_view key) {
  KeyForm f;
  return MakeKeyForm(key, false, f) && OneOf(f.view(), kCredentialKeys);
}

bool IsMediaKey(std::string_view key) {
  KeyForm f;
  return MakeKeyForm(key, true, f) && OneOf(f.view(), kMediaKeys);
}

bool IsFieldForm(std::string_view key, std::string_view form) {
  KeyForm f;
  return MakeKeyForm(key, true, f) && f.view() == form;
}

bool IsTempString(const json::value& v) {
  return v.is_string() && IsTempMediaBlob(std::string_view(v.get_string()));
}

// The trimmed value of the first key holding a non-blank string.
std::string FirstStringField(const json::object& o, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    const json::value* v = o.if_contains(k);
    if (v != nullptr && v->is_string()) {
      std::string t = Trim(std::string_view(v->get_string()));
      if (!t.empty()) return t;
    }
  }
  return {};
}

// How a container's members are sanitised.
enum class Shape {
  kObject,          // an ordinary object
  kAttachment,      // an element of an attachments list
  kList,            // an ordinary list (the elements of a result list too)
  kAttachmentList,  // a list under an attachments key
};

struct Frame {
  json::value* v;
  Shape shape;
  size_t index = 0;
  bool restorable = false;   // an attachment with a storage reference
  bool result_list = false;  // a list under a result-URL key
};

// Takes credentials and temporary media out of the parsed document, in
// place: the tree is the normalisation's own, and leaving it where the
// parser built it spares a copy of every member. Walked with an explicit
// stack, since a body may nest as deep as the parser allows.
class Sanitizer {
 public:
  Status Run(json::value& root) {
    ZX_RETURN_IF_ERROR(Open(root, {}));
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.shape == Shape::kObject || f.shape == Shape::kAttachment) {
        json::object& o = f.v->get_object();
        if (f.index == o.size()) {
          stack_.pop_back();
          continue;
        }
        json::key_value_pair& kv = *(o.begin() + f.index);
        std::string_view key = kv.key();
        if (IsCredentialKey(key)) return Fail(InvalidArgument("对话内容不能包含凭据"));
        if (kv.value().is_string() && IsMediaKey(key) && IsTempString(kv.value())) {
          if (f.shape == Shape::kAttachment && !f.restorable) {
            return Fail(InvalidArgument("附件没有可恢复的存储引用"));
          }
          o.erase(o.begin() + f.index);  // the same index now holds another member
          continue;
        }
        ++f.index;
        // Open may push a frame: nothing of f is used after it.
        ZX_RETURN_IF_ERROR(Open(kv.value(), key));
        continue;
      }
      json::array& a = f.v->get_array();
      if (f.index == a.size()) {
        stack_.pop_back();
        continue;
      }
      json::value& item = a[f.index++];
      if (f.shape == Shape::kAttachmentList) {
        if (!item.is_object()) return Fail(InvalidArgument("附件必须是对象"));
        bool restorable =
            !FirstStringField(item.get_object(), {"storageKey", "storage_key"}).empty();
        stack_.push_back(Frame{&item, Shape::kAttachment, 0, restorable, false});
        continue;
      }
      ZX_RETURN_IF_ERROR(Open(item, f.result_list ? "url" : std::string_view{}));
    }
    return Ok();
  }

 private:
  // Starts the walk of `v`, standing under `key`: a container gets a
  // frame; a scalar is already what it stays.
  Status Open(json::value& v, std::string_view key) {
    switch (v.kind()) {
      case json::kind::object:
        stack_.push_back(Frame{&v, Shape::kObject, 0, false});
        return Ok();
      case json::kind::array: {
        json::array& a = v.get_array();
        if (IsFieldForm(key, "attachments")) {
          stack_.push_back(Frame{&v, Shape::kAttachmentList, 0, false});
        } else if (IsFieldForm(key, "resulturls")) {
          // Temporary addresses leave before any element is walked, so
          // the frames below never point at an element that moves.
          a.erase(std::remove_if(a.begin(), a.end(), IsTempString), a.end());
          stack_.push_back(Frame{&v, Shape::kList, 0, false, true});
        } else {
          stack_.push_back(Frame{&v, Shape::kList, 0, false});
        }
        return Ok();
      }
      case json::kind::double_:
        if (!std::isfinite(v.get_double())) return Fail(InvalidArgument("对话内容无法保存"));
        return Ok();
      default:
        return Ok();
    }
  }

  std::vector<Frame> stack_;
};

Result<std::string> RequiredRole(const json::value* v) {
  if (v != nullptr && v->is_string()) {
    std::string role = Trim(std::string_view(v->get_string()));
    if (role == "user" || role == "assistant") return role;
  }
  return Fail(InvalidArgument("消息角色无效"));
}

Result<std::string> RequiredMode(const json::value& v) {
  if (v.is_string()) {
    std::string mode = Trim(std::string_view(v.get_string()));
    if (mode == "text" || mode == "image" || mode == "video") return mode;
  }
  return Fail(InvalidArgument("对话模式无效"));
}

Result<std::string> OptionalTitle(const json::value* v) {
  if (v == nullptr || v->is_null()) return std::string(kDefaultTitle);
  if (!v->is_string()) return Fail(InvalidArgument("对话标题无效"));
  std::string title = Trim(std::string_view(v->get_string()));
  if (title.empty()) return std::string(kDefaultTitle);
  if (RuneCount(title) > kMaxTitleChars) return FirstRunes(title, kMaxTitleChars);
  return title;
}

// True for a member that is present, not null and not a blank string.
bool IsSet(const json::value* v) {
  if (v == nullptr || v->is_null()) return false;
  return !v->is_string() || !TrimSpace(std::string_view(v->get_string())).empty();
}

Result<json::array> NormalizeIDList(const json::value& v, std::string_view label,
                                    json::storage_ptr sp) {
  if (!v.is_array()) return Fail(InvalidArgument(std::string(label) + "列表无效"));
  json::array out(sp);
  std::unordered_set<std::string> seen;
  for (const json::value& item : v.get_array()) {
    ZX_ASSIGN_OR_RETURN(std::string id, RequiredID(&item, label));
    if (!seen.insert(id).second) continue;
    out.emplace_back(json::string(id, sp));
  }
  return out;
}

Status NormalizeMessages(json::object& doc) {
  json::value* messages = doc.if_contains("messages");
  if (messages == nullptr || messages->is_null()) {
    doc["messages"] = json::array(doc.storage());
    return Ok();
  }
  if (!messages->is_array()) return Fail(InvalidArgument("消息列表无效"));
  std::unordered_set<std::string> ids;
  for (json::value& item : messages->get_array()) {
    if (!item.is_object()) return Fail(InvalidArgument("消息必须是对象"));
    json::object& m = item.get_object();
    ZX_ASSIGN_OR_RETURN(std::string id, RequiredID(m.if_contains("id"), "消息"));
    if (!ids.insert(id).second) return Fail(InvalidArgument("消息标识重复"));
    m["id"] = id;
    ZX_ASSIGN_OR_RETURN(std::string role, RequiredRole(m.if_contains("role")));
    m["role"] = role;
    if (const json::value* mode = m.if_contains("mode"); IsSet(mode)) {
      ZX_ASSIGN_OR_RETURN(std::string normalized, RequiredMode(*mode));
      m["mode"] = normalized;
    }
    if (const json::value* tasks = m.if_contains("taskIds"); tasks && !tasks->is_null()) {
      ZX_ASSIGN_OR_RETURN(json::array list, NormalizeIDList(*tasks, "任务", m.storage()));
      m["taskIds"] = std::move(list);
    }
  }
  return Ok();
}

}  // namespace

std::string Error::Text() const { return TrimSpace(message).empty() ? reason : message; }

zolvex::Error Error::ToError() const { return zolvex::Error::WithDetail(*this, Text()); }

Error InvalidArgument(std::string message) {
  return Error{400, "invalid_argument", std::move(message)};
}

bool IsTempMediaBlob(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.size() < 5) return false;
  char head[5];
  for (size_t i = 0; i < 5; ++i) {
    char c = t[i];
    head[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view h(head, 5);
  return h == "data:" || h == "blob:";
}

Result<std::string> RequiredIDText(std::string_view text, std::string_view label) {
  std::string id = Trim(text);
  if (id.empty()) return Fail(InvalidArgument("缺少" + std::string(label) + "标识"));
  if (RuneCount(id) > kMaxIDChars || !RE2::FullMatch(id, IDPattern())) {
    return Fail(InvalidArgument(std::string(label) + "标识无效"));
  }
  return id;
}

Result<std::string> RequiredID(const json::value* value, std::string_view label) {
  if (value == nullptr || !value->is_string()) {
    return Fail(InvalidArgument(std::string(label) + "标识无效"));
  }
  return RequiredIDText(std::string_view(value->get_string()), label);
}

std::string DocumentHash(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::string StoredForm(const json::value& document) {
  return WriteJson(document, JsonWriteOptions{.sort_keys = true});
}

Result<Normalized> NormalizeDocument(std::string_view path_id, std::string_view body) {
  if (TrimSpace(body).empty()) return Fail(InvalidArgument("缺少对话内容"));
  if (body.size() > kMaxBodyBytes) return Fail(InvalidArgument("对话内容过大"));
  // The tree lives until the stored form is written; a monotonic arena
  // spares freeing every member one at a time.
  json::storage_ptr sp = json::make_shared_resource<json::monotonic_resource>();
  JsonParseOptions parse;
  parse.storage = sp;
  auto parsed = ParseJson(body, parse);
  if (!parsed) return Fail(InvalidArgument("对话内容不是有效 JSON"));
  if (!parsed->is_object()) return Fail(InvalidArgument("对话内容必须是对象"));

  json::value& sanitized = *parsed;
  ZX_RETURN_IF_ERROR(Sanitizer().Run(sanitized));
  json::object& doc = sanitized.get_object();

  ZX_ASSIGN_OR_RETURN(std::string id, RequiredID(doc.if_contains("id"), "对话"));
  std::string path = Trim(path_id);
  if (!path.empty() && path != id) return Fail(InvalidArgument("对话标识与路径不一致"));
  doc["id"] = id;
  ZX_ASSIGN_OR_RETURN(std::string title, OptionalTitle(doc.if_contains("title")));
  doc["title"] = title;
  if (const json::value* canvas = doc.if_contains("zadavuId"); IsSet(canvas)) {
    ZX_ASSIGN_OR_RETURN(std::string canvas_id, RequiredID(canvas, "画布"));
    doc["zadavuId"] = canvas_id;
  }
  ZX_RETURN_IF_ERROR(NormalizeMessages(doc));

  std::string stored = StoredForm(sanitized);
  if (stored.size() > kMaxStoredBytes) return Fail(InvalidArgument("对话内容过大"));
  return Normalized{std::move(id), std::move(stored)};
}

}  // namespace zolvex::conversation
