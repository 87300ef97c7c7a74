/*
 * Turns raw node type descriptors into a checked, canonical form and answers questions from that
 * form. NormalizeDescriptor must run first: it trims and lower-cases names, fills plug-in
 * defaults, sorts the connection kinds and refuses contradictory settings. The Descriptor methods
 * then build metadata, check and apply patches and judge input kinds without changing the
 * descriptor. Errors from normalising name the setting at fault, while those from patches and
 * connections are worded in Chinese and built from the label or type.
 */
#include "providers/capability/descriptor.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <set>

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"

namespace zolvex::capability {
namespace {

namespace bj = boost::json;

std::string Q(std::string_view s) { return QuoteText(s); }

// Input kinds, generation modes and projection kinds: lower-case ASCII
// identifiers. Empty stays empty.
Result<std::string> NormalizeIdentifier(std::string_view name, std::string_view value) {
  std::string v = NormalizeType(value);
  if (v.empty()) return v;
  // The first character must be a letter, later ones may be digits, hyphens or underscores:
  // "upscale-result" passes, "3d" does not.
  bool ok = v[0] >= 'a' && v[0] <= 'z';
  for (size_t i = 1; ok && i < v.size(); ++i) {
    char c = v[i];
    ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  }
  if (!ok) return Fail(fmt::format("invalid {} {}", name, Q(v)));
  return v;
}

// Drops blanks and repeats silently and keeps the order of first appearance: {" a ", "", "b", "a"}
// becomes {"a", "b"}. These lists are descriptive, so a repeat is no error, unlike in
// NormalizeConnectionKinds.
std::vector<std::string> NormalizeFieldList(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& entry : in) {
    std::string t = Trim(entry);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Repeats are found after normalising, so "Image" and "image" collide.
Result<std::vector<std::string>> NormalizeConnectionKinds(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& kind : in) {
    ZX_ASSIGN_OR_RETURN(std::string k, NormalizeIdentifier("zadavu input kind", kind));
    if (k.empty()) return Fail("zadavu connection input kind cannot be empty");
    if (!seen.insert(k).second)
      return Fail(fmt::format("duplicate canvas connection input kind {}", Q(k)));
    out.push_back(std::move(k));
  }
  // NormalizeDescriptor runs a binary search over the rejected list, which needs this order.
  std::sort(out.begin(), out.end());
  return out;
}

// Accepts one part of a dotted path: a letter of any script or an underscore, then also digits and
// hyphens. The names refused outright have a special meaning on JavaScript objects.
bool SegmentValid(std::string_view seg) {
  if (seg.empty() || seg == ".." || seg == "__proto__" || seg == "constructor" ||
      seg == "prototype") {
    return false;
  }
  bool first = true;
  for (size_t i = 0; i < seg.size();) {
    size_t len = 0;
    int32_t r = DecodeRune(seg, i, len);
    // The loop moves on by len, so a zero length would never end.
    if (len == 0) return false;
    i += len;
    // A negative rune must not reach the ICU calls; it fails both tests and so refuses the
    // segment.
    bool letter = r >= 0 && u_isalpha(r);
    bool ok = r == '_' || letter || (!first && (r == '-' || (r >= 0 && u_isdigit(r))));
    if (!ok) return false;
    first = false;
  }
  return true;
}

// Works on copies and returns a new map, so the caller's fields stay as they were if one is
// refused.
Result<std::map<std::string, PatchField>> NormalizePatchFields(
    const std::map<std::string, PatchField>& in) {
  std::map<std::string, PatchField> out;
  for (const auto& [raw_key, raw] : in) {
    std::string key = Trim(raw_key);
    if (key.empty()) return Fail("zadavu patch field key cannot be empty");
    // Map keys are already unique as given; only trimming can make two equal, as with "title" and
    // " title".
    if (out.contains(key)) return Fail(fmt::format("duplicate canvas patch field {}", Q(key)));
    PatchField f = raw;
    ZX_ASSIGN_OR_RETURN(f.path, NormalizePatchPath(f.path));
    f.kind = NormalizeType(f.kind);
    f.label = Trim(f.label);
    f.description = Trim(f.description);
    if (f.label.empty()) {
      return Fail(fmt::format("zadavu patch field {} requires a user-facing label", Q(key)));
    }
    // The default of 0 is refused too, so each field has to state its order.
    if (f.order <= 0) {
      return Fail(fmt::format("zadavu patch field {} requires a positive display order", Q(key)));
    }
    // Keeping the kinds to these three is what ValidatePatch relies on when it picks a check.
    if (f.kind != "number" && f.kind != "string" && f.kind != "boolean") {
      return Fail(fmt::format("unsupported canvas patch field kind {}", Q(f.kind)));
    }
    if (f.max_runes < 0) {
      return Fail(fmt::format("zadavu patch field {} has invalid max runes", Q(key)));
    }
    out.emplace(std::move(key), std::move(f));
  }
  return out;
}

// Puts the type in front of an inner error; d.type has to be normalised by then.
Error Capability(const Descriptor& d, const Error& cause) {
  return Error::Wrap(fmt::format("capability {}", Q(d.type)), cause);
}

// The keys are what a patch uses, the paths where the values go: title sits on the node itself,
// content inside its metadata. The last two numbers are display order and the limit in runes.
std::map<std::string, PatchField> PluginDefaultPatchFields() {
  return {
      {"title", {"title", "string", "节点名称", "节点标题", 10, 240}},
      {"content", {"metadata.content", "string", "内容", "插件节点内容", 20, 16000}},
  };
}

// Anything other than the three kinds named here reads as 文本, including "text".
std::string KindWord(std::string_view kind) {
  if (kind == "audio") return "音频";
  if (kind == "image") return "图片";
  if (kind == "video") return "视频";
  return "文本";
}

}  // namespace

std::string NormalizeType(std::string_view type) { return ToLowerAscii(Trim(type)); }

Result<std::string> NormalizePatchPath(std::string_view path) {
  std::string p = Trim(path);
  if (p.empty()) return Fail("zadavu patch field path cannot be empty");
  size_t start = 0;
  while (true) {
    size_t dot = p.find('.', start);
    // start is at most p.size(), so substr cannot throw. For "a." the second round starts at the
    // end and gives an empty segment, which is refused, as is the middle of "a..b".
    std::string_view seg = std::string_view(p).substr(
        start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!SegmentValid(seg)) return Fail(fmt::format("invalid canvas patch field path {}", Q(p)));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return p;
}

// Works in place and stops at the first problem, so after a failure d may be partly normalised and
// should not be used.
Status NormalizeDescriptor(Descriptor& d, bool plugin_defaults) {
  d.type = NormalizeType(d.type);
  d.version = Trim(d.version);
  d.label = Trim(d.label);
  d.purpose = Trim(d.purpose);
  d.good_for = NormalizeFieldList(d.good_for);
  d.not_ideal_for = NormalizeFieldList(d.not_ideal_for);
  d.tradeoffs = NormalizeFieldList(d.tradeoffs);
  d.actions = NormalizeFieldList(d.actions);
  // Defaults have to come before the checks below, which would otherwise refuse a plug-in
  // descriptor with no version, label or size.
  if (plugin_defaults) {
    if (d.version.empty()) d.version = "1";
    if (d.label.empty()) d.label = d.type;
    if (d.default_width <= 0) d.default_width = 360;
    if (d.default_height <= 0) d.default_height = 260;
    // Declaring fields implies can_update. With neither, the plug-in gets the default pair;
    // can_update without fields gets no defaults and is refused further down.
    if (!d.patch_fields.empty()) d.can_update = true;
    if (d.patch_fields.empty() && !d.can_update) {
      d.patch_fields = PluginDefaultPatchFields();
      d.can_update = true;
    }
    if (d.summary_fields.empty()) d.summary_fields = {"content", "pluginData"};
    if (d.detail_fields.empty()) d.detail_fields = {"content", "pluginData"};
    // AllowsInput reads an empty accepted list as "anything not rejected"; filling it in narrows a
    // plug-in target to these four kinds.
    if (d.connection.can_target && d.connection.accepted_input_kinds.empty()) {
      d.connection.accepted_input_kinds = {"text", "image", "video", "audio"};
    }
  }
  // Written as !(x > 0) so that NaN is refused as well; x <= 0 would let it through.
  if (d.type.empty() || d.version.empty() || d.label.empty() || !(d.default_width > 0) ||
      !(d.default_height > 0)) {
    return Fail(fmt::format("invalid canvas capability descriptor {}", Q(d.type)));
  }
  auto input = NormalizeIdentifier("zadavu input kind", d.input_kind);
  if (!input) return Fail(Capability(d, input.error()));
  d.input_kind = *input;
  auto mode = NormalizeIdentifier("zadavu generation mode", d.generation_mode);
  if (!mode) return Fail(Capability(d, mode.error()));
  d.generation_mode = *mode;
  auto projection = NormalizeIdentifier("zadavu projection kind", d.projection_kind);
  if (!projection) return Fail(Capability(d, projection.error()));
  d.projection_kind = *projection;
  d.projection_field = Trim(d.projection_field);
  // True when exactly one of the two is empty.
  if (d.projection_kind.empty() != d.projection_field.empty()) {
    return Fail(
        fmt::format("capability {} must declare projection kind and field together", Q(d.type)));
  }
  if (!d.projection_field.empty()) {
    // Only the check matters here: the field is already trimmed, so the returned path would be the
    // same text.
    auto field = NormalizePatchPath(d.projection_field);
    if (!field) {
      return Fail(Error::Wrap(fmt::format("capability {} has invalid projection field", Q(d.type)),
                              field.error()));
    }
  }
  if (d.connection.max_input_count < 0) {
    return Fail(fmt::format("capability {} has invalid max input count", Q(d.type)));
  }
  auto accepted = NormalizeConnectionKinds(d.connection.accepted_input_kinds);
  if (!accepted) return Fail(Capability(d, accepted.error()));
  d.connection.accepted_input_kinds = *accepted;
  auto rejected = NormalizeConnectionKinds(d.connection.rejected_input_kinds);
  if (!rejected) return Fail(Capability(d, rejected.error()));
  d.connection.rejected_input_kinds = *rejected;
  for (const auto& kind : d.connection.accepted_input_kinds) {
    if (std::binary_search(d.connection.rejected_input_kinds.begin(),
                           d.connection.rejected_input_kinds.end(), kind)) {
      return Fail(
          fmt::format("capability {} accepts and rejects input kind {}", Q(d.type), Q(kind)));
    }
  }
  // The input kind is what a source hands to the target's check, so a source without one could
  // never be judged.
  if (d.connection.can_source && d.input_kind.empty()) {
    return Fail(fmt::format("capability {} can source without an input kind", Q(d.type)));
  }
  auto fields = NormalizePatchFields(d.patch_fields);
  if (!fields) return Fail(Capability(d, fields.error()));
  d.patch_fields = std::move(*fields);
  // Fails both ways: can_update with no fields, and fields with can_update off.
  if (d.can_update != !d.patch_fields.empty()) {
    return Fail(fmt::format(
        "capability {} must declare both canUpdate and patch fields, or neither", Q(d.type)));
  }
  d.summary_fields = NormalizeFieldList(d.summary_fields);
  d.detail_fields = NormalizeFieldList(d.detail_fields);
  return Ok();
}

// A builder, when set, decides the whole object and nothing is merged in. Without one, the prompt
// "p" gives {"content":"p","status":"idle"}.
bj::object Descriptor::Metadata(std::string_view prompt) const {
  if (create_metadata) return create_metadata(prompt);
  bj::object o;
  o["content"] = prompt;
  o["status"] = "idle";
  return o;
}

// Rejection is tested before acceptance, so it also wins in a descriptor that lists a kind in
// both.
bool Descriptor::AllowsInput(std::string_view input_kind) const {
  if (!connection.can_target) return false;
  std::string kind = NormalizeType(input_kind);
  auto has = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), kind) != list.end();
  };
  if (has(connection.rejected_input_kinds)) return false;
  return connection.accepted_input_kinds.empty() || has(connection.accepted_input_kinds);
}

// Stops at the first entry that fails, so a patch with several problems reports one. Null matches
// none of the kinds, so a patch cannot use it to clear a field.
Status Descriptor::ValidatePatch(const bj::object& patch) const {
  if (!can_update) return Fail(fmt::format("{} 节点不支持更新", label));
  if (patch.empty()) return Fail(fmt::format("{} 节点更新内容不能为空", label));
  for (const auto& entry : patch) {
    std::string_view key = entry.key();
    auto it = patch_fields.find(std::string(key));
    if (it == patch_fields.end()) return Fail(fmt::format("{} 节点不支持更新字段 {}", label, key));
    const PatchField& f = it->second;
    const bj::value& v = entry.value();
    if (f.kind == "number") {
      if (!v.is_number()) return Fail(fmt::format("{} 字段 {} 必须是数字", label, key));
    } else if (f.kind == "string") {
      if (!v.is_string()) return Fail(fmt::format("{} 字段 {} 必须是字符串", label, key));
      const auto& s = v.get_string();
      // The test for a positive limit comes first: 0 means no limit, and the cast to size_t needs
      // a value that is not negative.
      if (f.max_runes > 0 &&
          RuneCount(std::string_view(s.data(), s.size())) > static_cast<size_t>(f.max_runes)) {
        return Fail(fmt::format("{} 字段 {} 超出长度限制", label, key));
      }
    } else if (f.kind == "boolean") {
      if (!v.is_bool()) return Fail(fmt::format("{} 字段 {} 必须是布尔值", label, key));
    } else {
      // Not reached for a normalised descriptor, whose kinds are limited to the three above.
      return Fail(fmt::format("{} 字段 {} 的类型契约无效", label, key));
    }
  }
  return Ok();
}

Status Descriptor::ApplyPatch(bj::object& node, const bj::object& patch) const {
  // The whole patch is checked before the first write, so a refusal leaves node untouched. It also
  // guarantees that at() below finds each key.
  ZX_RETURN_IF_ERROR(ValidatePatch(patch));
  for (const auto& entry : patch) {
    const PatchField& f = patch_fields.at(std::string(entry.key()));
    // Each entry starts again from the node. For "metadata.composerContent" the first round steps
    // into metadata and cuts the path to "composerContent"; the second finds no dot and writes the
    // value.
    bj::object* at = &node;
    std::string_view path = f.path;
    while (true) {
      size_t dot = path.find('.');
      if (dot == std::string_view::npos) {
        (*at)[path] = entry.value();
        break;
      }
      // operator[] adds a null under a missing key, so missing and non-object values take the same
      // route and become an empty object. An existing object keeps its other members.
      bj::value& next = (*at)[path.substr(0, dot)];
      if (!next.is_object()) next = bj::object();
      at = &next.get_object();
      path.remove_prefix(dot + 1);
    }
  }
  return Ok();
}

Status Descriptor::ValidateConnection(std::string_view input_kind) const {
  // AllowsInput would refuse this as well; testing it here gives a node that takes no input at all
  // its own message.
  if (!connection.can_target) return Fail(fmt::format("{} 节点不能接收参考输入", label));
  if (AllowsInput(input_kind)) return Ok();
  return Fail(fmt::format("{}生成节点不接受{}输入", label, KindWord(input_kind)));
}

// The source is judged first, so when both ends are unfit the message is about the source. Only
// roles and kinds count here; max_input_count is not looked at.
Status ValidateReferenceConnectionBetween(const Descriptor& source, const Descriptor& target) {
  if (!source.connection.can_source || source.input_kind.empty()) {
    return Fail(
        fmt::format("来源节点类型 {} 不能作为生成输入；引用连线不能用于普通节点关联", source.type));
  }
  if (!target.connection.can_target) {
    return Fail(
        fmt::format("目标节点类型 {} 不能接收生成输入；无需为文档归档建立引用连线", target.type));
  }
  return target.ValidateConnection(source.input_kind);
}

}  // namespace zolvex::capability
