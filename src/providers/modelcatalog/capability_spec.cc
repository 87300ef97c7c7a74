/*
 * Turns the JSON text of a capability spec into a checked struct with canonical names, and writes
 * specs and request intents back as JSON. DecodeCapabilitySpec parses the text, DecodeSpecValue
 * fills the struct without judging it, and NormalizeCapabilitySpec then folds names and applies
 * the rules. Encoding does no checks of its own and writes what the struct holds, so a spec built
 * by hand should be normalised first. Nothing is kept between calls.
 */
#include "providers/modelcatalog/capability_spec.h"

#include <boost/json.hpp>
#include <set>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/modelcatalog/capability_config.h"
#include "providers/modelcatalog/json_decode.h"

namespace zolvex::modelcatalog {

namespace json = boost::json;

namespace {

// Builds the refusal that callers see; the detailed decoder errors made with plain Fail are
// replaced by one of these before they leave DecodeCapabilitySpec.
std::unexpected<Error> SpecInvalid(std::string message) {
  return Fail(BadAuthRequest(std::move(message)));
}

// Keys arrive lower-cased from the member walk, and unknown ones are ignored. The values stay raw
// JSON, so 5 and "5" remain distinct here and are only brought together when a request is matched.
Status DecodeOption(const json::value& v, std::string_view path, OptionConstraint& o) {
  return decode::Members(v, path, [&](std::string_view key, const json::value& m) -> Status {
    std::string at = decode::Path(path, key);
    if (key == "values") {
      if (!m.is_array()) return Fail(at + ": want an array");
      o.values.assign(m.get_array().begin(), m.get_array().end());
      return Ok();
    }
    if (key == "min") return decode::Double(m, at, o.min);
    if (key == "max") return decode::Double(m, at, o.max);
    if (key == "step") return decode::Double(m, at, o.step);
    return Ok();
  });
}

Status DecodeImageSize(const json::value& v, CapabilityImageSize& s) {
  return decode::Members(v, "imageSize", [&](std::string_view key, const json::value& m) -> Status {
    std::string at = decode::Path("imageSize", key);
    if (key == "parameter") return decode::String(m, at, s.parameter);
    // Compared in lower case because the walk lowers each key; "allowCustom" would never match.
    if (key == "allowcustom") return decode::Bool(m, at, s.allow_custom);
    if (key == "presets") {
      if (!m.is_array()) return Fail(at + ": want an array");
      for (const json::value& item : m.get_array()) {
        CapabilityImageSizePreset p;
        ZX_RETURN_IF_ERROR(
            decode::Members(item, at, [&](std::string_view k, const json::value& f) -> Status {
              std::string fp = decode::Path(at, k);
              if (k == "size") return decode::String(f, fp, p.size);
              if (k == "tier") return decode::String(f, fp, p.tier);
              if (k == "ratio") return decode::String(f, fp, p.ratio);
              if (k == "width") return decode::Int(f, fp, p.width);
              if (k == "height") return decode::Int(f, fp, p.height);
              return Ok();
            }));
        // Reached only when the whole preset decoded; one bad field ends the decode with an error
        // instead of leaving a half-filled preset.
        s.presets.push_back(std::move(p));
      }
    }
    return Ok();
  });
}

// Reads the scalar members and operations first and the maps in a second pass. The root must be an
// object, which DecodeCapabilitySpec has checked and get_object() relies on.
Result<CapabilitySpec> DecodeSpecValue(const json::value& root) {
  CapabilitySpec spec;
  ZX_RETURN_IF_ERROR(
      decode::Members(root, "", [&](std::string_view key, const json::value& m) -> Status {
        if (key == "version") return decode::Int(m, "version", spec.version);
        if (key == "capability") return decode::String(m, "capability", spec.capability);
        if (key == "operations") return decode::Strings(m, "operations", spec.operations);
        return Ok();
      }));
  // Map keys keep their letter case, so the maps are read from the object
  // itself rather than through the lower-casing member walk.
  for (const auto& member : root.get_object()) {
    std::string key = ToLowerAscii(member.key());
    const json::value& m = member.value();
    // A null member counts as absent, so "inputs": null passes while "inputs": [] is an error.
    if (m.is_null()) continue;
    if (key == "inputs") {
      if (!m.is_object()) return Fail("inputs: want an object");
      for (const auto& input : m.get_object()) {
        InputConstraint c;
        std::string at = decode::Path("inputs", input.key());
        ZX_RETURN_IF_ERROR(
            decode::Members(input.value(), at, [&](std::string_view k, const json::value& f) {
              if (k == "min") return decode::Int(f, at, c.min);
              if (k == "max") return decode::Int(f, at, c.max);
              return Status();
            }));
        // The name is stored as written. "image" and "IMAGE" therefore stay two entries, and
        // NormalizeCapabilitySpec can refuse them as duplicates rather than one overwriting the
        // other.
        spec.inputs[std::string(input.key())] = c;
      }
    } else if (key == "options") {
      if (!m.is_object()) return Fail("options: want an object");
      for (const auto& option : m.get_object()) {
        OptionConstraint c;
        ZX_RETURN_IF_ERROR(DecodeOption(option.value(), decode::Path("options", option.key()), c));
        spec.options[std::string(option.key())] = std::move(c);
      }
    } else if (key == "imagesize") {
      // Keys that differ only in case are separate JSON members. Reusing the struct lets a second
      // one add its presets to those already read instead of discarding them.
      if (!spec.image_size) spec.image_size.emplace();
      ZX_RETURN_IF_ERROR(DecodeImageSize(m, *spec.image_size));
    }
  }
  return spec;
}

json::value OptionToJson(const OptionConstraint& o) {
  json::object out;
  if (!o.values.empty()) out["values"] = json::array(o.values.begin(), o.values.end());
  if (o.min) out["min"] = *o.min;
  if (o.max) out["max"] = *o.max;
  if (o.step) out["step"] = *o.step;
  return out;
}

}  // namespace

// Bad syntax, a root that is no object and a member of the wrong type share one message; the path
// found by the decoder is dropped. Rule failures keep their own messages.
Result<CapabilitySpec> DecodeCapabilitySpec(std::string_view text) {
  auto root = ParseJson(text);
  if (!root || !root->is_object()) return SpecInvalid("能力配置不是有效 JSON");
  auto spec = DecodeSpecValue(*root);
  if (!spec) return SpecInvalid("能力配置不是有效 JSON");
  return NormalizeCapabilitySpec(std::move(*spec));
}

Result<CapabilitySpec> NormalizeCapabilitySpec(CapabilitySpec spec) {
  // An unknown name such as "images" becomes empty here, so it is reported below as a capability
  // that was not declared.
  spec.capability = NormalizeCapability(spec.capability);
  if (spec.version != 1) return SpecInvalid("能力配置 version 必须为 1");
  if (spec.capability.empty()) return SpecInvalid("能力配置必须声明 capability");

  std::vector<std::string> operations;
  std::set<std::string> seen_operations;
  // Keeps the first of equal names and the order they came in: " Text_To_Video", "",
  // "text_to_video", "image_to_video" becomes text_to_video, image_to_video. A list of blanks ends
  // up empty, which means any operation.
  for (const std::string& op : spec.operations) {
    std::string o = ToLowerAscii(Trim(op));
    if (o.empty() || !seen_operations.insert(o).second) continue;
    operations.push_back(std::move(o));
  }
  spec.operations = std::move(operations);

  std::map<std::string, InputConstraint> inputs;
  for (const auto& [name, c] : spec.inputs) {
    std::string kind = ToLowerAscii(Trim(name));
    // A range of 0-0 is valid and declares the kind while taking none of it.
    if (kind.empty() || c.min < 0 || c.max < c.min) return SpecInvalid("输入能力范围无效");
    // Duplicates appear only after trimming and lowering, as with "image" and "IMAGE", so the test
    // is made against the new map.
    if (!inputs.emplace(kind, c).second) return SpecInvalid("输入能力存在重复名称：" + kind);
  }
  spec.inputs = std::move(inputs);

  std::map<std::string, OptionConstraint> options;
  for (auto& [name, c] : spec.options) {
    // Aliases meet here: "duration" and "videoSeconds" both become videoSeconds, and declaring
    // both is refused even if their constraints agree. The map is walked in name order, which
    // decides the option reported first when several are wrong.
    std::string option = CanonicalCapabilityOptionName(name);
    if (option.empty()) return SpecInvalid("能力参数名称不能为空");
    if (options.contains(option)) return SpecInvalid("能力参数存在重复别名：" + option);
    // A lone step also counts as a range, so {"step":1} is told that min and max are missing, not
    // that nothing was declared.
    bool has_range = c.min || c.max || c.step;
    if (c.values.empty() && !has_range) return SpecInvalid("能力参数必须声明 values 或数值范围");
    // Runs before the check for mixing, so values together with only a min are reported as an
    // incomplete range.
    if (has_range && (!c.min || !c.max)) return SpecInvalid("数值范围必须同时声明 min 和 max");
    if (!c.values.empty() && has_range)
      return SpecInvalid("能力参数不能同时声明 values 和数值范围");
    // Equal bounds are allowed and express a fixed value, for example 4-4.
    if (c.min && c.max && *c.max < *c.min) return SpecInvalid("能力参数数值范围无效");
    if (c.step && *c.step <= 0) return SpecInvalid("能力参数 step 必须大于 0");
    options.emplace(option, std::move(c));
  }
  spec.options = std::move(options);
  return spec;
}

// Members are added in a fixed order, which Boost.JSON objects keep, and the maps are sorted by
// name, so equal specs give the same text.
json::value CapabilitySpecToJson(const CapabilitySpec& spec) {
  json::object out{{"version", spec.version}, {"capability", spec.capability}};
  if (!spec.operations.empty())
    out["operations"] = json::array(spec.operations.begin(), spec.operations.end());
  if (!spec.inputs.empty()) {
    json::object inputs;
    for (const auto& [kind, c] : spec.inputs)
      inputs[kind] = json::object{{"min", c.min}, {"max", c.max}};
    out["inputs"] = std::move(inputs);
  }
  if (!spec.options.empty()) {
    json::object options;
    for (const auto& [name, c] : spec.options) options[name] = OptionToJson(c);
    out["options"] = std::move(options);
  }
  // A present but empty image size is written as {}, so its presence survives being stored and
  // decoded again.
  if (spec.image_size) {
    json::object size;
    if (!spec.image_size->parameter.empty()) size["parameter"] = spec.image_size->parameter;
    if (spec.image_size->allow_custom) size["allowCustom"] = true;
    if (!spec.image_size->presets.empty()) {
      json::array presets;
      // Unlike the members around them, preset fields are written even when empty or 0.
      for (const auto& p : spec.image_size->presets)
        presets.push_back(json::object{{"size", p.size},
                                       {"tier", p.tier},
                                       {"ratio", p.ratio},
                                       {"width", p.width},
                                       {"height", p.height}});
      size["presets"] = std::move(presets);
    }
    out["imageSize"] = std::move(size);
  }
  return out;
}

std::string EncodeCapabilitySpec(const CapabilitySpec& spec) {
  return WriteJson(CapabilitySpecToJson(spec));
}

// Option values are copied with their JSON types, so 7 and "7" stay different in the output; blank
// or empty parts are left out, but the capability is always there.
json::value ModelRequestIntentToJson(const ModelRequestIntent& intent) {
  json::object out{{"capability", intent.capability}};
  if (!intent.operation.empty()) out["operation"] = intent.operation;
  if (!intent.inputs.empty()) {
    json::object inputs;
    for (const auto& [kind, n] : intent.inputs) inputs[kind] = n;
    out["inputs"] = std::move(inputs);
  }
  if (!intent.options.empty()) {
    json::object options;
    for (const auto& [name, v] : intent.options) options[name] = v;
    out["options"] = std::move(options);
  }
  return out;
}

}  // namespace zolvex::modelcatalog
