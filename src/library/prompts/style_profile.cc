/*
 * Reads, judges and rewrites the JSON text of a style profile. Decoding runs through Reader, whose
 * ok flag gathers type errors until the end; validation then walks the decoded value and stops at
 * the first rule that fails. ValidateStyleProfileJSON chains the two and hands back the caller's
 * own text, while NormalizeUserStyleProfileJSON adds tighter limits, overwrites the identity
 * fields and encodes afresh. Type rules live in the decoder and content rules in the validators,
 * so a decoded document is not yet a valid one.
 */
#include "library/prompts/style_profile.h"

#include <boost/json.hpp>
#include <cmath>
#include <set>
#include <utility>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"

namespace zolvex::prompts {
namespace {

constexpr size_t kMaxDocumentBytes = 262144;
constexpr size_t kMaxAssets = 20;

// ---- Decoding. Any member of the wrong type makes the whole text
// undecodable; unknown members are ignored; null reads as absent.

struct Reader {
  const json::object& o;
  // Sticky: once a member has the wrong type it stays false while later members are still read, so
  // callers test it once after their last read.
  bool ok = true;

  // Folds a missing key and a JSON null into nullptr. The readers below then return without
  // touching their target, which is what lets a text be decoded over an existing document.
  const json::value* Find(std::string_view key) const {
    const json::value* v = o.if_contains(key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  void Text(std::string_view key, std::string& out) {
    if (const json::value* v = Find(key)) {
      if (v->is_string()) {
        out = v->as_string();
      } else {
        ok = false;
      }
    }
  }
  // Replaces the list instead of appending: over {a, b}, the text ["c"] gives {c}, and [] gives an
  // empty list.
  void Texts(std::string_view key, std::vector<std::string>& out) {
    const json::value* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_array()) {
      ok = false;
      return;
    }
    out.clear();
    for (const json::value& item : v->as_array()) {
      if (item.is_string()) {
        out.emplace_back(item.as_string());
      } else if (item.is_null()) {
        // A null item keeps its place as an empty string, so it still counts towards the list
        // limits checked later.
        out.emplace_back();
      } else {
        ok = false;
      }
    }
  }
  // Takes numbers stored as integers. 30 is read, while 30.0 is held as a double and refused, as
  // is an unsigned value above INT64_MAX, which the cast could not represent.
  void Integer(std::string_view key, std::optional<int64_t>& out) {
    const json::value* v = Find(key);
    if (v == nullptr) return;
    if (v->is_int64()) {
      out = v->as_int64();
    } else if (v->is_uint64() && v->as_uint64() <= INT64_MAX) {
      out = static_cast<int64_t>(v->as_uint64());
    } else {
      ok = false;
    }
  }
  void Integer(std::string_view key, int64_t& out) {
    std::optional<int64_t> v;
    Integer(key, v);
    if (v) out = *v;
  }
  void Number(std::string_view key, std::optional<double>& out) {
    const json::value* v = Find(key);
    if (v == nullptr) return;
    if (v->is_number()) {
      out = v->to_number<double>();
    } else {
      ok = false;
    }
  }
  void Bool(std::string_view key, std::optional<bool>& out) {
    const json::value* v = Find(key);
    if (v == nullptr) return;
    if (v->is_bool()) {
      out = v->as_bool();
    } else {
      ok = false;
    }
  }
  const json::object* Object(std::string_view key) {
    const json::value* v = Find(key);
    if (v == nullptr) return nullptr;
    if (!v->is_object()) ok = false;
    return v->if_object();
  }
};

bool DecodeAsset(const json::value& v, StyleProfileAsset& a) {
  if (!v.is_object()) return false;
  Reader r{v.as_object()};
  r.Text("id", a.id);
  r.Text("kind", a.kind);
  r.Text("provider", a.provider);
  r.Text("title", a.title);
  r.Bool("enabled", a.enabled);
  r.Text("sourceId", a.source_id);
  r.Text("sourceUrl", a.source_url);
  r.Text("model", a.model);
  r.Text("version", a.version);
  r.Texts("baseModels", a.base_models);
  r.Texts("triggerWords", a.trigger_words);
  r.Text("promptFragment", a.prompt_fragment);
  r.Number("weight", a.weight);
  if (const json::object* p = r.Object("parameters")) {
    // A nested object gets a Reader of its own, whose ok is separate from r's; it has to be tested
    // here, or a wrong type inside parameters would pass unnoticed.
    Reader pr{*p};
    StyleProfileAssetParameters params;
    pr.Text("sampler", params.sampler);
    pr.Integer("steps", params.steps);
    pr.Number("cfg", params.cfg);
    pr.Text("size", params.size);
    if (!pr.ok) return false;
    a.parameters = std::move(params);
  }
  r.Texts("referenceUrls", a.reference_urls);
  r.Texts("referenceResourceIds", a.reference_resource_ids);
  r.Text("status", a.status);
  if (const json::object* l = r.Object("license")) {
    Reader lr{*l};
    StyleProfileAssetLicense license;
    lr.Bool("commercial", license.commercial);
    lr.Text("note", license.note);
    lr.Text("source", license.source);
    lr.Text("capturedAt", license.captured_at);
    if (!lr.ok) return false;
    a.license = std::move(license);
  }
  return r.ok;
}

// ---- Encoding, in the document's member order.

json::value TextList(const std::vector<std::string>& items) { return json::value_from(items); }

// Plain strings and lists are written even when empty, optional members only when set, so the
// difference between an unset weight and a weight of 0 survives a round trip.
json::object EncodeAsset(const StyleProfileAsset& a) {
  json::object o;
  o["id"] = a.id;
  o["kind"] = a.kind;
  o["provider"] = a.provider;
  o["title"] = a.title;
  if (a.enabled) o["enabled"] = *a.enabled;
  o["sourceId"] = a.source_id;
  o["sourceUrl"] = a.source_url;
  o["model"] = a.model;
  o["version"] = a.version;
  o["baseModels"] = TextList(a.base_models);
  o["triggerWords"] = TextList(a.trigger_words);
  o["promptFragment"] = a.prompt_fragment;
  if (a.weight) o["weight"] = *a.weight;
  if (a.parameters) {
    json::object p;
    p["sampler"] = a.parameters->sampler;
    if (a.parameters->steps) p["steps"] = *a.parameters->steps;
    if (a.parameters->cfg) p["cfg"] = *a.parameters->cfg;
    p["size"] = a.parameters->size;
    o["parameters"] = std::move(p);
  }
  o["referenceUrls"] = TextList(a.reference_urls);
  o["referenceResourceIds"] = TextList(a.reference_resource_ids);
  o["status"] = a.status;
  if (a.license) {
    // Unlike the strings of parameters, empty license strings are left out. A license with nothing
    // set still encodes as {}, which decodes to a present license again.
    json::object l;
    if (a.license->commercial) l["commercial"] = *a.license->commercial;
    if (!a.license->note.empty()) l["note"] = a.license->note;
    if (!a.license->source.empty()) l["source"] = a.license->source;
    if (!a.license->captured_at.empty()) l["capturedAt"] = a.license->captured_at;
    o["license"] = std::move(l);
  }
  return o;
}

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

bool AnyNonBlank(const std::vector<std::string>& items) {
  for (const std::string& s : items) {
    if (!Blank(s)) return true;
  }
  return false;
}

bool OneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
}

// Runs the structural rules for every status, then the content rules for validated assets alone.
// `seen` carries the ids of the assets already visited as views into them, so the document must
// not change while it is in use.
Status ValidateAsset(const StyleProfileAsset& a, std::set<std::string_view>& seen) {
  if (Blank(a.id) || Blank(a.title) || Blank(a.provider) ||
      !OneOf(a.kind, {"lora", "template", "reference", "prompt"}) ||
      !OneOf(a.status, {"draft", "validated", "unavailable"})) {
    return Fail("项目画风执行资产字段不完整");
  }
  if (!seen.insert(a.id).second) return Fail("项目画风执行资产 ID 不能重复");
  // Both ends are allowed, so 0 and 2 pass and 2.01 fails. The range applies to assets of every
  // kind, not just to lora.
  if (a.weight && (*a.weight < 0 || *a.weight > 2)) return Fail("LoRA 权重必须在 0 到 2 之间");
  if (a.base_models.size() > 20) return Fail("单个画风资产最多声明 20 个兼容模型");
  if (a.trigger_words.size() > 50 || a.reference_urls.size() > 20 ||
      a.reference_resource_ids.size() > 20) {
    return Fail("项目画风执行资产的触发词或参考图数量过多");
  }
  if (a.parameters) {
    if (a.parameters->steps && (*a.parameters->steps < 1 || *a.parameters->steps > 200)) {
      return Fail("画风资产 Steps 必须在 1 到 200 之间");
    }
    if (a.parameters->cfg && (*a.parameters->cfg < 0 || *a.parameters->cfg > 50)) {
      return Fail("画风资产 CFG 必须在 0 到 50 之间");
    }
  }
  // Drafts and unavailable assets may be incomplete and stop here; what follows is the content a
  // validated asset must have.
  if (a.status != "validated") return Ok();
  if (a.kind == "lora" && Blank(a.source_id) && Blank(a.source_url)) {
    return Fail("已验证的 LoRA 必须填写来源资产 ID 或 URL");
  }
  // Either a fragment or one trigger word with visible text will do: an empty fragment with {" ",
  // "ink"} passes, with {" ", ""} it fails.
  if ((a.kind == "template" || a.kind == "prompt") && Blank(a.prompt_fragment) &&
      !AnyNonBlank(a.trigger_words)) {
    return Fail("已验证的模板或提示词模块必须填写提示词内容");
  }
  if (a.kind == "reference" && !AnyNonBlank(a.reference_urls) &&
      !AnyNonBlank(a.reference_resource_ids)) {
    return Fail("已验证的参考图组必须绑定参考图");
  }
  return Ok();
}

Status ValidateDocument(const StyleProfileDocument& d) {
  if (d.schema_version != 1 || Blank(d.preset_id) || Blank(d.title) || Blank(d.prompt) ||
      d.revision <= 0) {
    return Fail("项目画风资产配置缺少必要字段");
  }
  // An empty list is a valid profile without assets; a missing one is refused. The test must come
  // before the dereferences below.
  if (!d.assets) return Fail("项目画风资产配置缺少 assets 数组");
  if (d.assets->size() > kMaxAssets) return Fail("项目画风执行资产最多绑定 20 个");
  if (!OneOf(d.execution_policy, {"", "compatible-fallback", "strict-assets"})) {
    return Fail("项目画风执行策略不支持");
  }
  if (!OneOf(d.source, {"builtin", "user", "external"})) return Fail("项目画风来源不支持");
  if (d.selection.size() > 20) return Fail("项目画风辅助标注最多 20 项");
  for (const auto& [key, value] : d.selection) {
    // Lengths count characters, not bytes: 200 copies of 画 take 600 bytes and pass. A blank value
    // is fine, a blank key is not.
    if (Blank(key) || RuneCount(key) > 64 || RuneCount(value) > 200) {
      return Fail("项目画风辅助标注格式无效");
    }
  }
  std::set<std::string_view> seen;
  for (const StyleProfileAsset& a : *d.assets) ZX_RETURN_IF_ERROR(ValidateAsset(a, seen));
  return Ok();
}

}  // namespace

Status DecodeStyleProfileDocumentOver(std::string_view text, StyleProfileDocument& document) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail("style profile: not an object");
  // Decoded into a copy, so a refused text leaves the document as it was.
  StyleProfileDocument d = document;
  Reader r{parsed->as_object()};
  r.Integer("schemaVersion", d.schema_version);
  r.Text("presetId", d.preset_id);
  r.Text("title", d.title);
  r.Text("description", d.description);
  r.Texts("tags", d.tags);
  r.Text("prompt", d.prompt);
  r.Text("negativePrompt", d.negative_prompt);
  r.Text("coverUrl", d.cover_url);
  r.Text("sourceProfileId", d.source_profile_id);
  if (const json::object* sel = r.Object("selection")) {
    for (const auto& member : *sel) {
      if (member.value().is_string()) {
        d.selection[std::string(member.key())] = std::string(member.value().as_string());
      } else if (member.value().is_null()) {
        // Creates an empty entry for a new key; for a key the document already has, operator[]
        // leaves the old value standing.
        d.selection[std::string(member.key())];
      } else {
        r.ok = false;
      }
    }
  }
  if (const json::value* assets = r.Find("assets")) {
    if (!assets->is_array()) return Fail("style profile: assets is not a list");
    d.assets.emplace();
    for (const json::value& item : assets->as_array()) {
      StyleProfileAsset a;
      // A null item becomes a default asset instead of a shape error. Validation refuses it later,
      // because its id is blank.
      if (!item.is_null() && !DecodeAsset(item, a)) {
        return Fail("style profile: an asset has the wrong shape");
      }
      d.assets->push_back(std::move(a));
    }
  }
  r.Text("executionPolicy", d.execution_policy);
  r.Text("source", d.source);
  r.Integer("revision", d.revision);
  if (!r.ok) return Fail("style profile: a member has the wrong type");
  document = std::move(d);
  return Ok();
}

Result<StyleProfileDocument> DecodeStyleProfileDocument(std::string_view text) {
  StyleProfileDocument d;
  ZX_RETURN_IF_ERROR(DecodeStyleProfileDocumentOver(text, d));
  return d;
}

std::string EncodeStyleProfileDocument(const StyleProfileDocument& d) {
  json::object o;
  o["schemaVersion"] = d.schema_version;
  o["presetId"] = d.preset_id;
  o["title"] = d.title;
  o["description"] = d.description;
  o["tags"] = TextList(d.tags);
  o["prompt"] = d.prompt;
  o["negativePrompt"] = d.negative_prompt;
  o["coverUrl"] = d.cover_url;
  o["sourceProfileId"] = d.source_profile_id;
  if (!d.selection.empty()) {
    json::object sel;
    for (const auto& [k, v] : d.selection) sel[k] = v;
    o["selection"] = std::move(sel);
  }
  json::array assets;
  if (d.assets) {
    for (const StyleProfileAsset& a : *d.assets) assets.emplace_back(EncodeAsset(a));
  }
  o["assets"] = std::move(assets);
  o["executionPolicy"] = d.execution_policy;
  o["source"] = d.source;
  o["revision"] = d.revision;
  return WriteJson(o);
}

// Size is tested before parsing, so an oversized text costs no decode. The decoder's own reason
// gives way to one message for broken JSON and wrong types alike.
Result<std::string> ValidateStyleProfileJSON(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return std::string();
  if (trimmed.size() > kMaxDocumentBytes) return Fail("项目画风资产配置过大");
  auto document = DecodeStyleProfileDocument(trimmed);
  if (!document) return Fail("项目画风资产配置不是合法 JSON");
  ZX_RETURN_IF_ERROR(ValidateDocument(*document));
  // The caller's text is returned, not an encoding of the document, so unknown members and the
  // original layout survive.
  return std::string(trimmed);
}

Status ValidateStyleProfilePreset(std::string_view preset_id, std::string_view document_text) {
  if (Blank(document_text)) return Ok();
  auto document = DecodeStyleProfileDocument(TrimSpace(document_text));
  if (!document) return Fail("项目画风资产配置解析失败");
  std::string_view id = TrimSpace(preset_id);
  // An empty id is refused by itself; otherwise it would match a snapshot whose own preset id is
  // blank, since this path does not run ValidateDocument.
  if (id.empty() || id != TrimSpace(document->preset_id)) {
    return Fail("项目画风预设与结构化快照不一致");
  }
  return Ok();
}

std::vector<std::string> NonEmptyStyleProfileStrings(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& s : items) {
    std::string_view t = TrimSpace(s);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Validates, applies the user limits, then overwrites and trims. The limits come before the
// clean-up, so blank tags still count towards the 20 although they are dropped afterwards.
Result<NormalizedStyleProfile> NormalizeUserStyleProfileJSON(std::string_view text,
                                                             std::string_view preset_id,
                                                             int64_t revision) {
  ZX_ASSIGN_OR_RETURN(std::string valid, ValidateStyleProfileJSON(text));
  // Validation returns text, not a document, hence the second decode. A blank text passes
  // validation as "" and is left for this step to answer.
  auto decoded = DecodeStyleProfileDocument(valid);
  if (!decoded) return Fail("用户风格配置解析失败");
  StyleProfileDocument d = std::move(*decoded);
  if (RuneCount(TrimSpace(d.title)) > 80) return Fail("风格名称最多 80 个字");
  if (RuneCount(TrimSpace(d.description)) > 500) return Fail("风格简介最多 500 个字");
  if (d.tags.size() > 20) return Fail("风格标签最多 20 个");
  if (d.cover_url.size() > 4096 || d.negative_prompt.size() > 65536) {
    return Fail("风格封面或负面 Prompt 过大");
  }
  const std::string cover = ToLowerAscii(TrimSpace(d.cover_url));
  if (!cover.empty() && !cover.starts_with("http://") && !cover.starts_with("https://") &&
      !cover.starts_with("/") && !cover.starts_with("data:image/")) {
    return Fail("风格封面只支持 http(s)、站内路径或图片 Data URL");
  }
  if (!Blank(preset_id)) d.preset_id = TrimSpace(preset_id);
  // Must follow the line above, so that both ids name the new preset.
  d.source_profile_id = d.preset_id;
  d.source = "user";
  d.revision = revision;
  d.title = TrimSpace(d.title);
  d.description = TrimSpace(d.description);
  d.cover_url = TrimSpace(d.cover_url);
  d.negative_prompt = TrimSpace(d.negative_prompt);
  d.tags = NonEmptyStyleProfileStrings(d.tags);
  std::string json = EncodeStyleProfileDocument(d);
  // The limit is tested again because encoding can lengthen the text: absent members such as
  // description come back as empty strings.
  if (json.size() > kMaxDocumentBytes) return Fail("用户风格配置过大");
  return NormalizedStyleProfile{std::move(json), std::move(d)};
}

}  // namespace zolvex::prompts
