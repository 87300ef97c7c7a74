/*
 * Converts asset documents between the client's JSON and the stored row. On the way in,
 * AssetFromJSON checks the size and looks for inline media, parses, reads the header, applies the
 * rules of the asset kind and then builds the row. On the way out, ClientAssetPayload fills in
 * members that older or sparse payloads lack. Both directions edit a map of raw member texts
 * instead of re-serialising the parsed tree, so values they don't touch keep their exact bytes.
 * The current time comes from the Clock passed in, and failed checks return a 400 error with a
 * message for the user.
 */
#include "library/asset/asset_document.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"
#include "store/model/resource_records.h"

namespace zolvex::asset {
namespace {

constexpr std::string_view kFormatMessage = "素材数据格式错误";
constexpr std::string_view kInlinePrefixes[] = {"data:image/", "data:video/", "data:audio/"};

Error Invalid(std::string message) { return NewAppError(400, std::move(message)).ToError(); }

// Folds A to Z alone, for example D (68) to d (100). Other bytes, including those of UTF-8
// sequences, pass unchanged and no locale is involved.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The prefix must already be lower case, since only the text side is folded.
bool HasPrefixFolded(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    if (FoldAscii(text[i]) != lower_prefix[i]) return false;
  }
  return true;
}

// Looks at the start of the trimmed text, so a data URL quoted in the middle of a sentence does
// not count.
bool IsInlineMediaText(std::string_view text) {
  std::string_view t = TrimSpace(text);
  for (std::string_view p : kInlinePrefixes) {
    if (HasPrefixFolded(t, p)) return true;
  }
  return false;
}

// Whether the bytes could hold an inline media URL: an escape that could
// hide one, or a prefix in any ASCII case. Every prefix ends in a slash at
// the same offset, and slashes are rare in canvas JSON (colons are not), so
// the scan jumps from slash to slash. Both scans walk the payload a block at
// a time, the slash scan over bytes the backslash scan has just brought into
// the cache; each keeps its own place, so block ends change no hit.
bool MayHoldInlineMedia(std::string_view payload) {
  constexpr size_t kBlock = 16384;
  constexpr size_t kSlashAt = 10;  // "data:image/" and its kin
  const char* begin = payload.data();
  const char* end = begin + payload.size();
  const char* escape = begin;
  // A slash before offset 10 cannot end an 11-byte prefix. Starting there also keeps the look-back
  // of ten bytes inside the payload; shorter payloads start at the end and find nothing.
  const char* slash = payload.size() > kSlashAt ? begin + kSlashAt : end;
  for (size_t done = 0; done < payload.size();) {
    done += std::min(kBlock, payload.size() - done);
    const char* stop = begin + done;
    // The next `c` from `place` on within this block; without one, `place`
    // moves to the block's end.
    auto next = [stop](const char*& place, char c) -> const char* {
      // A place may already lie beyond this block, because an escape skips two bytes. It then
      // waits for the block that contains it.
      if (place >= stop) return nullptr;
      const void* hit = std::memchr(place, c, static_cast<size_t>(stop - place));
      if (hit == nullptr) place = stop;
      return static_cast<const char*>(hit);
    };
    while (const char* at = next(escape, '\\')) {
      if (at + 1 < end && (at[1] == 'u' || at[1] == 'U')) return true;
      escape = at + 2;
    }
    while (const char* at = next(slash, '/')) {
      // The eleven bytes ending at the slash. They may begin in the previous block, which is fine
      // because the whole payload is in memory.
      std::string_view from(at - kSlashAt, kSlashAt + 1);
      for (std::string_view prefix : kInlinePrefixes) {
        if (HasPrefixFolded(from, prefix)) return true;
      }
      slash = at + 1;
    }
  }
  return false;
}

// The members of a JSON object text (already known to parse) with each
// value's raw text, so a re-serialisation keeps nested values byte for
// byte. A repeated name keeps its last value.
std::optional<std::map<std::string, std::string_view>> RawMembers(std::string_view text) {
  auto ws = [&](size_t& i) {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
      ++i;
    }
  };
  auto skip_string = [&](size_t& i) -> bool {  // at the opening quote
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') {
        // Steps over the escaped character, so \" does not end the string.
        ++i;
      } else if (text[i] == '"') {
        ++i;
        return true;
      }
    }
    return false;
  };
  std::map<std::string, std::string_view> out;
  size_t i = 0;
  ws(i);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  ws(i);
  if (i < text.size() && text[i] == '}') return out;
  while (i < text.size()) {
    ws(i);
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    size_t key_start = i;
    if (!skip_string(i)) return std::nullopt;
    auto key = ParseJson(text.substr(key_start, i - key_start));
    if (!key || !key->is_string()) return std::nullopt;
    ws(i);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    ++i;
    ws(i);
    size_t value_start = i;
    int depth = 0;
    // Finds the end of the value by depth. In {"a": [1,2] ,"b":3} the comma inside the brackets is
    // at depth 1 and passed over, the next one at depth 0 stops the scan, and the trimmed value is
    // [1,2].
    while (i < text.size()) {
      char c = text[i];
      // Strings are skipped whole, so braces and commas inside them affect neither depth nor the
      // end of the value.
      if (c == '"') {
        if (!skip_string(i)) return std::nullopt;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // A closing bracket at depth 0 belongs to the outer object, so the value ends before it.
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
      ++i;
    }
    size_t value_end = i;
    while (value_end > value_start &&
           (text[value_end - 1] == ' ' || text[value_end - 1] == '\t' ||
            text[value_end - 1] == '\n' || text[value_end - 1] == '\r')) {
      --value_end;
    }
    out[std::string(key->as_string())] = text.substr(value_start, value_end - value_start);
    if (i >= text.size()) return std::nullopt;
    if (text[i] == '}') return out;
    ++i;  // ','
  }
  return std::nullopt;
}

// Values go in verbatim, so each must already be valid JSON; plain text has to pass through
// JsonText first. Members come out in the map's name order, not in the order of the source
// document.
std::string WriteRawMembers(const std::map<std::string, std::string>& members) {
  JsonWriter w;
  w.BeginObject();
  for (const auto& [name, raw] : members) w.Key(name).Raw(raw);
  return w.EndObject().Done();
}

std::string JsonText(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

// The field checks of the document; each names the member it reads.
Status RequiredString(const json::object& o, std::string_view name, std::string* out = nullptr) {
  const json::value* v = JsonFind(o, name);
  if (v == nullptr) return Fail(Invalid("素材缺少 " + std::string(name) + " 字段"));
  if (v->is_null()) {
    if (out) out->clear();
    return Ok();
  }
  if (!v->is_string()) return Fail(Invalid("素材字段 " + std::string(name) + " 必须是字符串"));
  if (out) *out = std::string(v->as_string());
  return Ok();
}

Status OptionalString(const json::object& o, std::string_view name, std::string& out) {
  // Cleared first, so a missing or null member leaves an empty string and not the caller's old
  // value.
  out.clear();
  const json::value* v = JsonFind(o, name);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(Invalid("素材字段 " + std::string(name) + " 必须是字符串"));
  out = std::string(v->as_string());
  return Ok();
}

Status RequiredNonEmptyString(const json::object& o, std::string_view name) {
  std::string text;
  if (auto s = RequiredString(o, name, &text); !s) return s;
  if (TrimSpace(text).empty()) return Fail(Invalid("素材字段 " + std::string(name) + " 不能为空"));
  return Ok();
}

// Unlike the string check, null is refused here. Zero passes, so a stored image may have a width
// of 0, which ClientAssetPayload later raises to 1.
Status RequiredNumber(const json::object& o, std::string_view name) {
  const json::value* v = JsonFind(o, name);
  if (v == nullptr) return Fail(Invalid("素材缺少 " + std::string(name) + " 字段"));
  if (!v->is_number()) return Fail(Invalid("素材字段 " + std::string(name) + " 必须是数字"));
  double d = v->to_number<double>();
  if (!std::isfinite(d) || d < 0) {
    return Fail(Invalid("素材字段 " + std::string(name) + " 必须是非负数字"));
  }
  return Ok();
}

Status RequiredObject(const json::object& o, std::string_view name) {
  const json::value* v = JsonFind(o, name);
  if (v == nullptr) return Fail(Invalid("素材缺少 " + std::string(name) + " 字段"));
  if (!v->is_object()) return Fail(Invalid("素材字段 " + std::string(name) + " 必须是对象"));
  return Ok();
}

// What a media asset's data object must hold. The numbers and strings are required members; the
// locator may be absent if a storageKey stands in for it.
struct KindRule {
  std::string_view kind;
  std::string_view label;    // noun of the locator message
  std::string_view locator;  // "" when the kind has no media
  std::vector<std::string_view> numbers;
  std::vector<std::string_view> strings;
};

// A new kind needs a row here. If it has no locator it also needs its own early return in
// ValidateDocumentObject, as text and entity have.
const std::vector<KindRule>& KindRules() {
  static const std::vector<KindRule> rules = {
      {"text", "", "", {}, {}},
      {"image", "图片", "dataUrl", {"width", "height", "bytes"}, {"mimeType"}},
      {"video", "视频", "url", {"width", "height", "bytes"}, {"mimeType"}},
      {"audio", "音频", "url", {"bytes"}, {"mimeType"}},
      {"model", "模型", "url", {"bytes"}, {"mimeType", "fileName"}},
      {"entity", "", "", {}, {}},
  };
  return rules;
}

Status ValidateDocumentObject(const json::object& doc) {
  std::string kind;
  if (auto s = RequiredString(doc, "kind", &kind); !s) return s;
  // Only the comparison uses the trimmed kind; the document itself is not altered. A null kind
  // reads as empty and is refused as unsupported.
  std::string_view trimmed_kind = TrimSpace(kind);
  const KindRule* rule = nullptr;
  for (const KindRule& r : KindRules()) {
    if (r.kind == trimmed_kind) rule = &r;
  }
  if (rule == nullptr) return Fail(Invalid("不支持的素材类型"));
  if (auto s = RequiredString(doc, "title"); !s) return s;
  if (auto s = RequiredString(doc, "coverUrl"); !s) return s;
  const json::value* tags = JsonFind(doc, "tags");
  if (tags == nullptr) return Fail(Invalid("素材缺少 tags 字段"));
  bool tags_ok = tags->is_array();
  if (tags_ok) {
    // An empty array passes; a single element that is not a string fails the whole list.
    for (const json::value& t : tags->as_array()) tags_ok = tags_ok && t.is_string();
  }
  if (!tags_ok) return Fail(Invalid("素材 tags 必须是字符串数组"));
  if (auto s = RequiredObject(doc, "data"); !s) return s;
  const json::object& data = doc.at("data").as_object();

  // These two kinds leave before the media checks, which would otherwise look up a member with an
  // empty name.
  if (rule->kind == "text") return RequiredString(data, "content");
  if (rule->kind == "entity") return RequiredObject(data, "definition");
  std::string locator, storage_key;
  if (auto s = OptionalString(data, rule->locator, locator); !s) return s;
  if (auto s = OptionalString(data, "storageKey", storage_key); !s) return s;
  // One of the two is enough: an image with a blank dataUrl passes if its storageKey has text.
  if (TrimSpace(locator).empty() && TrimSpace(storage_key).empty()) {
    return Fail(Invalid(std::string(rule->label) + "素材缺少 " + std::string(rule->locator) +
                        " 或 storageKey"));
  }
  for (std::string_view n : rule->numbers) {
    if (auto s = RequiredNumber(data, n); !s) return s;
  }
  for (std::string_view n : rule->strings) {
    if (auto s = RequiredNonEmptyString(data, n); !s) return s;
  }
  return Ok();
}

// The header members, each a string or null (read as "").
struct Header {
  std::string id, folder_id, kind, category, status, primary_version_id, title, cover_url,
      created_at, updated_at;
};

// Missing and null members are left empty, while any other type rejects the whole header. The
// values are not trimmed here; AssetFromJSON does that.
std::optional<Header> ReadHeader(const json::object& doc) {
  Header h;
  std::pair<std::string_view, std::string*> members[] = {
      {"id", &h.id},
      {"folderId", &h.folder_id},
      {"kind", &h.kind},
      {"category", &h.category},
      {"status", &h.status},
      {"primaryVersionId", &h.primary_version_id},
      {"title", &h.title},
      {"coverUrl", &h.cover_url},
      {"createdAt", &h.created_at},
      {"updatedAt", &h.updated_at},
  };
  for (auto& [name, out] : members) {
    const json::value* v = JsonFind(doc, name);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *out = std::string(v->as_string());
  }
  return h;
}

// Prefers a direct locator, dataUrl before url, and otherwise builds a path from the storage key:
// "resource: abc" gives /api/resources/abc/file. Keys with another prefix give an empty cover.
std::string DerivedCover(const json::object& doc) {
  const json::value* data = JsonFind(doc, "data");
  if (data == nullptr || !data->is_object()) return "";
  const json::object& d = data->as_object();
  for (std::string_view name : {"dataUrl", "url"}) {
    const json::value* v = JsonFind(d, name);
    if (v != nullptr && v->is_string() && !TrimSpace(v->as_string()).empty()) {
      return std::string(v->as_string());
    }
  }
  const json::value* key = JsonFind(d, "storageKey");
  if (key == nullptr || !key->is_string()) return "";
  std::string_view k = TrimSpace(key->as_string());
  constexpr std::string_view kPrefix = "resource:";
  if (!k.starts_with(kPrefix)) return "";
  std::string_view id = TrimSpace(k.substr(kPrefix.size()));
  return "/api/resources/" + std::string(id) + "/file";
}

}  // namespace

// Bad client times are never an error; text that does not parse silently takes the fallback.
TimePoint ParseClientTime(std::string_view text, TimePoint fallback) {
  auto t = ParseRfc3339(TrimSpace(text));
  return t ? *t : fallback;
}

std::string FormatClientAssetTime(TimePoint t, const Clock& clock) {
  // A default-constructed time marks a row without one, and the current time is shown instead of
  // the epoch.
  if (t == TimePoint{}) t = clock.Now();
  return FormatRfc3339(t);
}

bool ContainsInlineMediaDataURL(const json::value& value) {
  // An explicit stack replaces recursion, so deeply nested documents don't use up the call stack.
  // Member values are examined, member names are not.
  std::vector<const json::value*> stack{&value};
  while (!stack.empty()) {
    const json::value* v = stack.back();
    stack.pop_back();
    switch (v->kind()) {
      case json::kind::string:
        if (IsInlineMediaText(v->get_string())) return true;
        break;
      case json::kind::array:
        for (const json::value& e : v->get_array()) stack.push_back(&e);
        break;
      case json::kind::object:
        for (const auto& m : v->get_object()) stack.push_back(&m.value());
        break;
      default:
        break;
    }
  }
  return false;
}

Status ValidateSyncedPayloadWithLimit(std::string_view payload, std::string_view label,
                                      int limit_mb) {
  // A limit of zero or less turns the size check off. The limit counts bytes, so 2 allows exactly
  // 2097152, and the test runs before any parsing.
  if (limit_mb > 0 && payload.size() > static_cast<size_t>(limit_mb) * 1048576u) {
    return Fail(Invalid(std::string(label) + "数据超过 " + std::to_string(limit_mb) +
                        "MB，请先把媒体文件保存到资源存储"));
  }
  // The cheap scan spares most work on large payloads. A hit is only a suspicion, for instance a
  // prefix in the middle of a text, so the parsed values decide.
  if (!MayHoldInlineMedia(payload)) return Ok();
  auto value = ParseJson(payload);
  if (!value) return Ok();  // the caller's own parse reports malformed JSON
  if (ContainsInlineMediaDataURL(*value)) {
    return Fail(Invalid(std::string(label) + "数据包含内嵌媒体，请先上传到资源存储"));
  }
  return Ok();
}

// Checks structure and field rules alone; the size limit and the inline media check are applied in
// AssetFromJSON.
Status ValidateDocument(std::string_view document) {
  auto doc = ParseJsonObject(document);
  if (!doc) return Fail(Invalid(std::string(kFormatMessage)));
  return ValidateDocumentObject(*doc);
}

Result<model::Asset> AssetFromJSON(std::string_view user_id, std::string_view document,
                                   const Clock& clock) {
  if (auto s = ValidateSyncedPayloadWithLimit(document, kAssetPayloadLabel, kAssetPayloadLimitMB);
      !s) {
    return Fail(s.error());
  }
  auto doc = ParseJsonObject(document);
  if (!doc) return Fail(Invalid(std::string(kFormatMessage)));
  auto header = ReadHeader(*doc);
  if (!header) return Fail(Invalid(std::string(kFormatMessage)));

  TimePoint now = clock.Now();
  // The fallbacks are chained: a missing creation time becomes now, and a missing update time
  // becomes the creation time, so a document with neither gets two equal times.
  TimePoint created = ParseClientTime(header->created_at, now);
  TimePoint updated = ParseClientTime(header->updated_at, created);

  std::string id = Trim(header->id);
  if (id.empty()) id = NewID();
  // Counted in characters, not bytes, so 80 Chinese characters pass although they take 240 bytes
  // in UTF-8.
  if (RuneCount(id) > 80) return Fail(Invalid("素材 ID 不能超过 80 个字符"));
  std::string primary = Trim(header->primary_version_id);
  if (RuneCount(primary) > 36) return Fail(Invalid("素材主版本 ID 不能超过 36 个字符"));

  if (auto s = ValidateDocumentObject(*doc); !s) return Fail(s.error());

  auto raw = RawMembers(document);
  if (!raw) return Fail(Invalid(std::string(kFormatMessage)));
  std::map<std::string, std::string> members;
  for (const auto& [name, text] : *raw) members[name] = std::string(text);
  // The payload must carry the same id as the row, so the trimmed or newly generated one replaces
  // whatever the client sent.
  members["id"] = JsonText(id);

  model::Asset row;
  row.id = id;
  row.user_id = std::string(user_id);
  row.folder_id = Trim(header->folder_id);
  row.kind = Trim(header->kind);
  // Normalising takes the kind into account, so row.kind must be set before this line.
  row.category = model::NormalizeAssetCategory(header->category, row.kind);
  row.status = Trim(header->status);
  if (row.status.empty()) row.status = "confirmed";
  row.primary_version_id = primary;
  row.title = Trim(header->title);
  row.payload_json = WriteRawMembers(members);
  row.created_at = created;
  row.updated_at = updated;
  return row;
}

// Never fails: a blank payload gives an empty string, and text that does not parse as an object is
// returned trimmed but otherwise as stored.
std::string ClientAssetPayload(const model::Asset& row, const Clock& clock) {
  std::string_view trimmed = TrimSpace(row.payload_json);
  if (trimmed.empty()) return "";
  auto doc = ParseJsonObject(trimmed);
  if (!doc) return std::string(trimmed);
  auto raw = RawMembers(trimmed);
  if (!raw) return std::string(trimmed);
  std::map<std::string, std::string> members;
  for (const auto& [name, text] : *raw) members[name] = std::string(text);
  // Tests for presence, not content, so a stored null or empty cover is kept. The same holds for
  // the three defaults below.
  if (!members.contains("coverUrl")) members["coverUrl"] = JsonText(DerivedCover(*doc));
  if (!members.contains("tags")) members["tags"] = "[]";
  if (!members.contains("createdAt")) {
    members["createdAt"] = JsonText(FormatClientAssetTime(row.created_at, clock));
  }
  if (!members.contains("updatedAt")) {
    members["updatedAt"] = JsonText(FormatClientAssetTime(row.updated_at, clock));
  }
  const json::value* kind = JsonFind(*doc, "kind");
  json::value* data = doc->if_contains("data");
  if (data != nullptr && data->is_object() && kind != nullptr && kind->is_string() &&
      (kind->as_string() == "image" || kind->as_string() == "video")) {
    json::object& d = data->as_object();
    bool changed = false;
    for (std::string_view name : {"width", "height"}) {
      const json::value* v = JsonFind(d, name);
      // Missing, non-numeric, zero and negative sizes all become 1, so the client gets a positive
      // width and height for images and videos.
      if (v == nullptr || !v->is_number() || !(v->to_number<double>() > 0)) {
        d[name] = 1;
        changed = true;
      }
    }
    // Only a changed data object is re-serialised, with sorted keys; otherwise its raw text stays
    // as stored.
    if (changed) members["data"] = WriteJson(*data, {.sort_keys = true});
  }
  return WriteRawMembers(members);
}

}  // namespace zolvex::asset
