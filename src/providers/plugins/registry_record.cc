/*
 * Turns the registry document into records and back, and holds the checks and comparisons made on
 * those records. Decoding goes over the text twice: ParseJson supplies the fields and proves the
 * document well-formed, then RawManifests walks the same text to cut out each manifest's bytes,
 * and the two results are joined by array index. Encoding compacts those bytes instead of writing
 * a parsed value. ValidateAuthorityRecords drives the per-record check, which calls the source and
 * package checks in turn, and the first failure ends the run.
 */
#include "providers/plugins/registry_record.h"

#include <openssl/sha.h>

#include <cctype>
#include <set>

#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"
#include "providers/protocol/manifest.h"

namespace zolvex::plugins {
namespace {

// Skips one JSON value starting at `i` (already validated text) and returns
// the offset just past it. Strings are stepped through with their escapes;
// containers by counting brackets outside strings.
size_t SkipString(std::string_view s, size_t i) {
  ++i;  // opening quote
  while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
  return i + 1;
}

// Steps over the four white-space bytes JSON allows between tokens. The result may be s.size(), so
// callers test it before indexing.
size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Reads s[i] at once, so `i` must lie inside the text. That holds for a parsed document, where a
// value follows each colon and each comma.
size_t SkipValue(std::string_view s, size_t i) {
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Braces and brackets share one counter, which is enough because well-formed text pairs them
    // correctly. For [1,{}] the depth runs 1, 2, 1, 0 and the offset just past the last bracket is
    // returned.
    size_t depth = 0;
    while (i < s.size()) {
      char c = s[i];
      // Strings are jumped whole, so a bracket inside text, as in "a}b", leaves the depth alone.
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        --depth;
        if (depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  // Numbers, true, false and null have no closing mark; they end at the first comma, closing
  // bracket or white space, which stays unread for the caller.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

// Whether the raw key text (with its quotes) names `want`; escaped keys are
// decoded first.
bool KeyIs(std::string_view raw_key, std::string_view want) {
  // Needs both quotes present, which the range measured by SkipString provides.
  std::string_view inner = raw_key.substr(1, raw_key.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == want;
  auto v = ParseJson(raw_key);
  return v && v->is_string() && std::string_view(v->get_string()) == want;
}

// The raw text of the last "manifest" member of each object of the array
// (empty when an object has none). The document has been parsed already, so
// it is well-formed.
std::vector<std::string> RawManifests(std::string_view doc) {
  // Gets one entry for every array element, objects or not, because DecodeRegistryJSON pairs the
  // entries with the parsed elements by index. Leaving out an element such as null would shift
  // each later manifest to the wrong record.
  std::vector<std::string> out;
  size_t i = SkipSpace(doc, 0);
  if (i >= doc.size() || doc[i] != '[') return out;
  i = SkipSpace(doc, i + 1);
  while (i < doc.size() && doc[i] != ']') {
    std::string manifest;
    if (doc[i] == '{') {
      i = SkipSpace(doc, i + 1);
      while (i < doc.size() && doc[i] != '}') {
        // Inside the object `i` stands on a key's opening quote at the top of each turn; the space
        // and comma skipping below restores that.
        size_t key_end = SkipString(doc, i);
        std::string_view key = doc.substr(i, key_end - i);
        i = SkipSpace(doc, key_end);
        i = SkipSpace(doc, i + 1);  // the colon
        size_t value_end = SkipValue(doc, i);
        // Only the record's own keys get here, since SkipValue jumps nested objects whole. assign
        // replaces an earlier value, which is how the last duplicate wins.
        if (KeyIs(key, "manifest")) manifest.assign(doc.substr(i, value_end - i));
        i = SkipSpace(doc, value_end);
        if (i < doc.size() && doc[i] == ',') i = SkipSpace(doc, i + 1);
      }
      ++i;
    } else {
      i = SkipValue(doc, i);
    }
    out.push_back(std::move(manifest));
    i = SkipSpace(doc, i);
    if (i < doc.size() && doc[i] == ',') i = SkipSpace(doc, i + 1);
  }
  return out;
}

// An absent or null key leaves `out` as it was, so the field keeps its default; another type is an
// error. The text is stored untrimmed, and the checks further down trim it when they compare.
Status ReadText(const json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return Ok();
  if (!it->value().is_string()) {
    return Fail("registry record key " + QuoteText(key) + " must be a string");
  }
  out.assign(it->value().get_string());
  return Ok();
}

Status ReadTime(const json::object& o, std::string_view key, RecordTime& out) {
  std::string text;
  ZX_RETURN_IF_ERROR(ReadText(o, key, text));
  if (text.empty()) return Ok();
  // Caught before parsing and by prefix, so whatever fraction or offset follows, the value reads
  // as nullopt. This is also the way back for the text FormatRecordTime writes for an unset time.
  if (text.starts_with("0001-01-01T00:00:00")) {
    out.reset();
    return Ok();
  }
  auto t = ParseRfc3339(text);
  if (!t) return Fail(Error::Wrap("registry record key " + QuoteText(key), t.error()));
  out = *t;
  return Ok();
}

// Fills all fields but raw, which DecodeRegistryJSON adds afterwards. A null element gives an
// empty record instead of an error and so keeps its place in the list; ValidateAuthorityRecords
// later refuses it for its empty id. Unknown keys are ignored.
Result<RegistryRecord> ReadRecord(const json::value& v) {
  RegistryRecord r;
  if (v.is_null()) return r;
  if (!v.is_object())
    return Fail("registry record must be an object, not " + std::string(JsonKindName(v)));
  const json::object& o = v.get_object();
  ZX_RETURN_IF_ERROR(ReadText(o, "id", r.id));
  ZX_RETURN_IF_ERROR(ReadText(o, "source", r.source));
  ZX_RETURN_IF_ERROR(ReadText(o, "fileName", r.file_name));
  ZX_RETURN_IF_ERROR(ReadText(o, "packagePath", r.package_path));
  ZX_RETURN_IF_ERROR(ReadText(o, "packageSha256", r.package_sha256));
  ZX_RETURN_IF_ERROR(ReadText(o, "archiveSha256", r.archive_sha256));
  ZX_RETURN_IF_ERROR(ReadText(o, "partnerPresetId", r.partner_preset_id));
  ZX_RETURN_IF_ERROR(ReadText(o, "packageDir", r.package_dir));
  ZX_RETURN_IF_ERROR(ReadText(o, "packageSpec", r.package_spec));
  ZX_RETURN_IF_ERROR(ReadText(o, "loadError", r.load_error));
  ZX_RETURN_IF_ERROR(ReadText(o, "loadErrorStage", r.load_error_stage));
  ZX_RETURN_IF_ERROR(ReadTime(o, "installedAt", r.installed_at));
  ZX_RETURN_IF_ERROR(ReadTime(o, "updatedAt", r.updated_at));
  if (auto it = o.find("skillDirs"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_array()) return Fail("registry record key \"skillDirs\" must be a list");
    for (const json::value& d : it->value().get_array()) {
      if (!d.is_string()) return Fail("registry record key \"skillDirs\" must hold strings");
      r.skill_dirs.emplace_back(d.get_string());
    }
  }
  return r;
}

// Takes both letter cases and is true for empty text, so the caller tests the length as well.
bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

Error WrapText(std::string prefix, const Error& cause) {
  return Error::WithIdentity(Error::New(prefix + cause.Text()), cause);
}

Result<std::vector<RegistryRecord>> DecodeRegistryJSON(std::string_view document) {
  // Exactly kRegistryMaxBytes is still accepted. This message goes out as it is, while the later
  // failures get the prefix added by `fail`.
  if (document.size() > kRegistryMaxBytes) return Fail("插件 registry 超过大小限制");
  auto fail = [](const Error& e) { return Fail(WrapText("读取插件 registry 失败：", e)); };
  auto doc = ParseJson(document);
  if (!doc) return fail(doc.error());
  std::vector<RegistryRecord> records;
  if (doc->is_null()) return records;
  if (!doc->is_array()) {
    return fail(
        Error::New("plugin registry must be a list, not " + std::string(JsonKindName(*doc))));
  }
  std::vector<std::string> raws = RawManifests(document);
  const json::array& items = doc->get_array();
  records.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    auto r = ReadRecord(items[i]);
    if (!r) return fail(r.error());
    // The bound keeps the index valid in any case; a record with no entry keeps an empty raw.
    if (i < raws.size()) r->raw = std::move(raws[i]);
    records.push_back(std::move(*r));
  }
  return records;
}

// One pass with a single flag for being inside a string: { "a b" : 1 } becomes {"a b":1}. A second
// run changes nothing more.
std::string CompactJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out.push_back(c);
      // The escaped byte is copied together with its backslash, so \" does not clear in_string.
      // The length test covers text that ends in a backslash.
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

std::string FormatRecordTime(const RecordTime& t) {
  return t ? FormatRfc3339(*t) : std::string(kZeroTimeText);
}

std::string EncodeRegistryJSON(const std::vector<RegistryRecord>& records) {
  JsonWriter w;
  w.BeginArray();
  for (const RegistryRecord& r : records) {
    // Kept in a named local because the view handed to Raw below points into it.
    std::string manifest = CompactJSON(r.raw);
    w.BeginObject()
        .Text("id", r.id)
        .Raw("manifest", manifest.empty() ? std::string_view("null") : manifest)
        .Text("source", r.source)
        .TextUnlessEmpty("fileName", r.file_name)
        .TextUnlessEmpty("packagePath", r.package_path)
        .TextUnlessEmpty("packageSha256", r.package_sha256)
        .TextUnlessEmpty("archiveSha256", r.archive_sha256)
        .TextUnlessEmpty("partnerPresetId", r.partner_preset_id)
        .TextUnlessEmpty("packageDir", r.package_dir)
        .TextUnlessEmpty("packageSpec", r.package_spec);
    // Stands between two chains to keep the key order fixed: skillDirs comes after packageSpec and
    // before loadError.
    if (!r.skill_dirs.empty()) w.Texts("skillDirs", r.skill_dirs);
    w.TextUnlessEmpty("loadError", r.load_error)
        .TextUnlessEmpty("loadErrorStage", r.load_error_stage)
        .Text("installedAt", FormatRecordTime(r.installed_at))
        .Text("updatedAt", FormatRecordTime(r.updated_at))
        .EndObject();
  }
  w.EndArray();
  return w.Done();
}

Status ValidateRecordBaseName(std::string_view name) {
  // Only one letter followed by a colon counts as a drive: "C:x" and "c:" are refused, "ab:c" and
  // "1:x" pass.
  const bool drive =
      name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]));
  // The set of refused characters is given its length, 3, because its last member is NUL and a
  // plain literal would end there.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos || drive) {
    return Fail("路径无效");
  }
  return Ok();
}

Status ValidateRecordSource(std::string_view source) {
  static const std::set<std::string, std::less<>> kSources = {"system", "bundled", "package",
                                                              "official", "uploaded"};
  // Outer white space is forgiven but case is not: " system " passes, "System" is unknown. The
  // record itself is not changed.
  std::string s = Trim(source);
  if (s.empty()) return Fail("缺少来源");
  if (!kSources.contains(s)) return Fail("未知来源 " + QuoteText(s));
  return Ok();
}

// All three fields are optional. Path and digest are tied together only when both are present, so
// a path of "x.zolvex-plugin" without a digest passes.
Status ValidateRecordPackageIdentity(const RegistryRecord& record) {
  std::string path = Trim(record.package_path);
  std::string digest = Trim(record.package_sha256);
  std::string file_name = Trim(record.file_name);
  if (!file_name.empty() && !ValidateRecordBaseName(file_name)) return Fail("文件名无效");
  if (!path.empty() && !ValidateRecordBaseName(path)) return Fail("路径无效");
  if (path.empty() || digest.empty()) return Ok();
  // Upper-case digits are allowed here, but the comparison below is exact, so path and digest must
  // use the same case.
  if (digest.size() != 64 || !IsHex(digest)) return Fail("包哈希无效");
  if (path != digest + std::string(kBlobSuffix)) return Fail("包路径与哈希不一致");
  return Ok();
}

// The order of the checks decides which message the user sees: a missing manifest, then bad JSON,
// then a manifest that does not decode, then the ids, the source and the package fields.
Status ValidateAuthorityRecord(const RegistryRecord& record) {
  std::string id = Trim(record.id);
  if (Trim(record.raw).empty()) return Fail("插件 " + id + " 缺少清单");
  if (!ParseJson(record.raw)) return Fail("插件 " + id + " 清单不是合法 JSON");
  auto manifest = protocol::UnmarshalManifest(record.raw);
  if (!manifest) return Fail(Error::Wrap("decode plugin " + id, manifest.error()));
  std::string manifest_id = Trim(manifest->metadata.id);
  if (manifest_id.empty()) return Fail("plugin " + id + " has no metadata id");
  if (manifest_id != id) return Fail("插件 " + id + " 清单 ID 与记录 ID 不一致");
  if (auto st = ValidateRecordSource(record.source); !st) {
    return Fail(WrapText("插件 " + id + "：", st.error()));
  }
  if (auto st = ValidateRecordPackageIdentity(record); !st) {
    return Fail(WrapText("插件 " + id + "：", st.error()));
  }
  return Ok();
}

// Ids are compared trimmed, so "a" and " a " collide. The duplicate test runs before the record's
// own checks, so a repeated id is reported even if that record has other faults. An empty list
// passes.
Status ValidateAuthorityRecords(const std::vector<RegistryRecord>& records) {
  std::set<std::string, std::less<>> seen;
  for (const RegistryRecord& r : records) {
    std::string id = Trim(r.id);
    if (id.empty()) return Fail("插件 registry 记录缺少 ID");
    if (!seen.insert(id).second) return Fail("插件 registry 记录 ID " + QuoteText(id) + " 重复");
    ZX_RETURN_IF_ERROR(ValidateAuthorityRecord(r));
  }
  return Ok();
}

std::string PluginHash(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * SHA256_DIGEST_LENGTH, '0');
  // Each byte gives two digits, high half first: 0xa3 becomes "a3".
  for (size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 0xf];
  }
  return out;
}

// The manifests are compared byte for byte, so a difference in white space alone counts as a
// change.
bool RegistryRecordContentChanged(const RegistryRecord& a, const RegistryRecord& b) {
  return a.id != b.id || a.raw != b.raw || a.source != b.source || a.file_name != b.file_name ||
         a.package_path != b.package_path || a.package_sha256 != b.package_sha256 ||
         a.package_dir != b.package_dir || a.package_spec != b.package_spec ||
         a.load_error != b.load_error || a.load_error_stage != b.load_error_stage ||
         a.skill_dirs != b.skill_dirs;
}

// Looks only from b to a. With equal lengths that settles it as long as ids are unique within each
// list, as ValidateAuthorityRecords demands; a repeated id in b could match the same record of a
// twice.
bool RegistryContentEqual(const std::vector<RegistryRecord>& a,
                          const std::vector<RegistryRecord>& b) {
  if (a.size() != b.size()) return false;
  for (const RegistryRecord& rb : b) {
    bool matched = false;
    for (const RegistryRecord& ra : a) {
      if (ra.id == rb.id && !RegistryRecordContentChanged(ra, rb)) {
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

bool IsShippedSource(std::string_view source) {
  const std::string_view s = TrimSpace(source);
  return s == "system" || s == "bundled" || s == "official";
}

}  // namespace zolvex::plugins
