/*
 * Turns a generation request into the value tree that manifest templates read, and evaluates
 * template expressions against it. ManifestRequestValues builds the tree, with media, chat
 * messages and merged output options as its larger branches. ManifestExpressionValue takes a
 * source from that tree, the task id or literal text and passes it through ApplyManifestTransform
 * once per "|" step. Throughout, a nothing value means that there is no value, and it ends a
 * transform chain. Model names are reduced to the part after the last "::" before they are used or
 * compared.
 */
#include "providers/protocol/manifest_request.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/protocol/manifest_eval.h"
#include "providers/protocol/manifest_path.h"

namespace zolvex::protocol {
namespace {

// Free-form JSON from task input keeps its kinds and is embedded a few
// levels down in the request values, so it may nest a little less than a
// value may.
constexpr size_t kFreeFormDepth = kMaxValueDepth - 8;

// Integers stay integers here, unlike in JsonForm. JSON that cannot be converted, such as nesting
// beyond the limit, becomes nothing and raises no error.
Value FreeForm(const json::value& v) {
  auto r = ValueFromJson(v, {.numbers_as_double = false, .max_depth = kFreeFormDepth});
  return r ? *r : Value();
}

Value FreeFormObject(const json::object& o) {
  // An empty object stays an object, so a template sees {} and not nothing.
  if (o.empty()) return Value::MakeObject({});
  return FreeForm(json::value(o));
}

// A record's JSON form read back as generic JSON: numbers as doubles.
Value JsonForm(const json::value& v) {
  auto r = ValueFromJson(v, {.numbers_as_double = true, .max_depth = kFreeFormDepth});
  return r ? *r : Value();
}

Value T(std::string s) { return Value::Text(std::move(s)); }

// Request values name one medium's address in several places (the media
// value, its source, the inputs, the chat message parts). Long texts are
// made once per request and shared, so a data URL of some megabytes is
// copied once rather than once per place.
class TextPool {
 public:
  Value Get(const std::string& s) {
    if (s.size() < kShareFrom) return Value::Text(s);
    // A linear search over the long texts seen so far. Texts under 256 bytes skip it and are
    // simply made anew.
    for (const Value& v : long_) {
      if (v.AsText() == s) return v;
    }
    long_.push_back(Value::Text(s));
    return long_.back();
  }

 private:
  static constexpr size_t kShareFrom = 256;
  std::vector<Value> long_;
};

// The URL wins unless it is blank; the data URL is the fallback and may itself be empty. The
// result refers into r, so r must outlive it.
const std::string& Address(const MediaReference& r) {
  return TrimSpace(r.url).empty() ? r.data_url : r.url;
}

// Builds the chat form of a request: an optional system message, the given messages, then one user
// message made of the prompt and the media. Messages with a blank role, or with content that is
// null or cannot be converted, are left out.
Value Messages(const GenerationRequest& req, TextPool& pool) {
  Value::List parts;
  if (!TrimSpace(req.prompt).empty()) {
    parts.push_back(Value::MakeObject({{"type", T("text")}, {"text", T(req.prompt)}}));
  }
  auto add_media = [&](const std::vector<MediaReference>& refs, const char* kind) {
    for (const MediaReference& r : refs) {
      const std::string& address = Address(r);
      if (address.empty()) continue;
      // kind serves as both the type and the member name, giving
      // {"type":"image_url","image_url":{"url":...}}.
      parts.push_back(Value::MakeObject(
          {{"type", T(kind)}, {kind, Value::MakeObject({{"url", pool.Get(address)}})}}));
    }
  };
  add_media(req.images, "image_url");
  add_media(req.videos, "video_url");
  add_media(req.audios, "audio_url");

  Value::List messages;
  std::string instructions = Trim(req.instructions);
  bool has_system = false;
  for (const Message& m : req.messages) {
    if (ToLowerAscii(TrimSpace(m.role)) == "system") has_system = true;
  }
  // The instructions become the first message only if the caller sent no system message, whatever
  // the letter case of its role, so there are never two from these sources.
  if (!instructions.empty() && !has_system) {
    messages.push_back(
        Value::MakeObject({{"role", T("system")}, {"content", T(std::move(instructions))}}));
  }
  for (const Message& m : req.messages) {
    if (TrimSpace(m.role).empty() || m.content.is_null()) continue;
    Value content = FreeForm(m.content);
    if (content.IsNothing()) continue;
    messages.push_back(Value::MakeObject({{"role", T(m.role)}, {"content", content}}));
  }
  if (!parts.empty()) {
    bool no_media = req.images.empty() && req.videos.empty() && req.audios.empty();
    // A prompt on its own is sent as plain text. Once any media list is non-empty the content is a
    // list of parts, even if just one part came of it.
    Value content = parts.size() == 1 && no_media ? T(req.prompt) : Value::MakeList(parts);
    messages.push_back(Value::MakeObject({{"role", T("user")}, {"content", content}}));
  }
  return Value::MakeList(std::move(messages));
}

// Fills gaps in the output options from the older top-level fields: a count of 0 takes
// image_count, a count of 3 stays 3. The two flags are combined with "or", so false in the output
// options does not switch off a true on the request.
OutputOptions EffectiveOutput(const GenerationRequest& req) {
  OutputOptions o = req.output;
  if (o.count == 0) o.count = req.image_count;
  if (o.duration == 0) o.duration = req.duration;
  if (o.aspect_ratio.empty()) o.aspect_ratio = req.aspect_ratio;
  if (o.resolution.empty()) o.resolution = req.resolution;
  if (o.quality.empty()) o.quality = req.quality;
  o.generate_audio = o.generate_audio || req.generate_audio;
  o.watermark = o.watermark || req.watermark;
  return o;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be a number within 64 bits: "12" parses, while "12.5", "12a" and an
  // overflowing number give no value.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

namespace {

Value MediaValues(const std::vector<const MediaReference*>& refs, TextPool& pool) {
  Value::List out;
  out.reserve(refs.size());
  for (size_t i = 0; i < refs.size(); ++i) {
    const MediaReference& r = *refs[i];
    Value url = pool.Get(r.url);
    Value data_url = pool.Get(r.data_url);
    Value value = TrimSpace(r.url).empty() ? data_url : url;
    // An order of 0 counts as unset and takes the position in the list: orders 0, 0, 5 become 0,
    // 1, 5. The position is that of the combined list, so a video after two images has order 2
    // among the inputs and 0 among the videos.
    int64_t order = r.order == 0 && i > 0 ? static_cast<int64_t>(i) : r.order;
    const char* source_type = !r.data_url.empty() ? "data" : !r.url.empty() ? "url" : "unknown";
    out.push_back(Value::MakeObject({
        {"id", T(r.id)},
        {"url", url},
        {"dataUrl", data_url},
        {"value", value},
        {"kind", T(r.kind)},
        {"role", T(r.role)},
        {"mimeType", T(r.mime_type)},
        {"name", T(r.name)},
        {"order", Value::Int(order)},
        {"weight", Value::Double(r.weight)},
        {"metadata", FreeFormObject(r.metadata)},
        {"source", Value::MakeObject(
                       {{"type", T(source_type)}, {"value", value}, {"mimeType", T(r.mime_type)}})},
        {"ephemeral", Value::Bool(r.ephemeral)},
    }));
  }
  return Value::MakeList(std::move(out));
}

// Joins lists in the order given without copying the references. The pointers are valid only while
// the source lists live unchanged.
std::vector<const MediaReference*> Pointers(
    std::initializer_list<const std::vector<MediaReference>*> lists) {
  std::vector<const MediaReference*> out;
  for (const auto* list : lists) {
    for (const MediaReference& r : *list) out.push_back(&r);
  }
  return out;
}

}  // namespace

Value ManifestMediaValues(const std::vector<MediaReference>& refs) {
  TextPool pool;
  return MediaValues(Pointers({&refs}), pool);
}

Value ManifestRequestValues(const GenerationRequest& req) {
  // One pool serves all the lists and the messages below, which is what lets an address be shared
  // between them.
  TextPool pool;
  Value images = MediaValues(Pointers({&req.images}), pool);
  Value videos = MediaValues(Pointers({&req.videos}), pool);
  Value audios = MediaValues(Pointers({&req.audios}), pool);
  // Explicit inputs replace the combined list; otherwise the inputs are the images, then the
  // videos, then the audios.
  Value inputs = req.inputs.empty()
                     ? MediaValues(Pointers({&req.images, &req.videos, &req.audios}), pool)
                     : MediaValues(Pointers({&req.inputs}), pool);
  // Stays nothing when there are no provider options, in contrast to extra, which becomes an empty
  // object. Its numbers turn into doubles, while those in extra keep their kind.
  Value provider_options;
  if (!req.provider_options.empty()) {
    json::object po;
    for (const auto& [id, options] : req.provider_options) po[id] = options;
    provider_options = JsonForm(po);
  }
  return Value::MakeObject({
      {"capability", T(req.capability)},
      {"model", T(ManifestRawModelID(req))},
      {"prompt", T(req.prompt)},
      {"instructions", T(req.instructions)},
      {"messages", Messages(req, pool)},
      {"inputs", inputs},
      {"images", images},
      {"videos", videos},
      {"audios", audios},
      {"imageCount", Value::Int(req.image_count)},
      {"duration", Value::Int(req.duration)},
      {"aspectRatio", T(req.aspect_ratio)},
      {"resolution", T(req.resolution)},
      {"quality", T(req.quality)},
      {"generateAudio", Value::Bool(req.generate_audio)},
      {"watermark", Value::Bool(req.watermark)},
      {"operation", T(req.operation)},
      {"output", JsonForm(ToJson(EffectiveOutput(req)))},
      {"providerOptions", provider_options},
      {"extra", FreeFormObject(req.extra)},
  });
}

std::string ManifestRawModelID(const GenerationRequest& request) {
  std::string_view model = TrimSpace(request.model);
  // The last "::" counts: "chan::acme-v1" gives "acme-v1", "a::b::c" gives "c", and "chan::" gives
  // an empty id. Letter case is kept.
  size_t sep = model.rfind("::");
  if (sep != std::string_view::npos) model = TrimSpace(model.substr(sep + 2));
  return std::string(model);
}

std::string ManifestModelID(const GenerationRequest& request) {
  return LowerText(ManifestRawModelID(request));
}

// Describes the first workflow of the manifest that fits the request, or gives nothing when the
// model is empty or no workflow matches. An empty manifest id, request capability or category list
// does not restrict the search, but a workflow without a capability is passed over. The id must
// match the model exactly, letter case included.
Value ManifestWorkflowValues(const Manifest& manifest, const GenerationRequest& request) {
  std::string model = ManifestRawModelID(request);
  if (model.empty()) return Value();
  std::string provider = Trim(manifest.metadata.id);
  const std::vector<Capability>& categories = manifest.metadata.categories;
  for (const ManifestWorkflow& w : manifest.contributes.workflows) {
    if (!provider.empty() && w.provider_id != provider) continue;
    if (w.capability.empty()) continue;
    if (!request.capability.empty() && request.capability != w.capability) continue;
    if (!categories.empty() &&
        std::find(categories.begin(), categories.end(), w.capability) == categories.end()) {
      continue;
    }
    if (w.id != model) continue;

    Value::List params;
    Value::Object values;
    for (const Parameter& p : w.parameters) {
      Value::List allowed;
      for (const std::string& v : p.values) allowed.push_back(T(v));
      Value allowed_list = Value::MakeList(std::move(allowed));
      Value::Object param = {{"name", T(p.name)},
                             {"type", T(p.type)},
                             {"description", T(p.description)},
                             {"mapping", T(p.mapping)},
                             {"required", Value::Bool(p.required)},
                             {"values", allowed_list}};
      // Unset bounds are left out, so a template can tell a missing limit from a limit of 0.
      if (p.min) param.push_back({"min", Value::Int(*p.min)});
      if (p.max) param.push_back({"max", Value::Int(*p.max)});
      params.push_back(Value::MakeObject(std::move(param)));
      // The allowed values can be looked up under either the parameter's name or its mapping, both
      // trimmed; blank ones are skipped.
      for (const std::string& key : {Trim(p.name), Trim(p.mapping)}) {
        if (!key.empty()) values.push_back({key, allowed_list});
      }
    }
    return Value::MakeObject({{"id", T(w.id)},
                              {"label", T(w.label)},
                              {"providerId", T(w.provider_id)},
                              {"capability", T(w.capability)},
                              {"parameters", Value::MakeList(std::move(params))},
                              {"values", Value::MakeObject(std::move(values))},
                              {"defaults", JsonForm(json::value(w.defaults))}});
  }
  return Value();
}

// Evaluates one expression such as "request.prompt | trim | lower". A caller with several
// expressions can pass request_values to avoid rebuilding the tree for each one; with null it is
// built here, and only if the source starts with "request.".
Value ManifestExpressionValue(std::string_view expression, std::string_view task_id,
                              const GenerationRequest& request, const Value* request_values) {
  std::string_view expr = TrimSpace(expression);
  std::string_view source = expr;
  std::vector<std::string_view> transforms;
  if (size_t bar = expr.find('|'); bar != std::string_view::npos) {
    source = TrimSpace(expr.substr(0, bar));
    transforms = SplitText(expr.substr(bar + 1), "|");
  }
  Value value;
  if (source == "taskId") {
    value = T(std::string(task_id));
  } else if (source.starts_with("request.")) {
    // Declared outside the if so that it still exists when the path is read through the pointer.
    Value built;
    if (request_values == nullptr) {
      built = ManifestRequestValues(request);
      request_values = &built;
    }
    value = ManifestPathValue(*request_values, source.substr(8));
  } else {
    // Any other source is literal text: "hd" gives the text "hd".
    value = T(std::string(source));
  }
  for (std::string_view t : transforms) {
    value = ApplyManifestTransform(value, t, request);
    // An omitted value ends the chain, so a later "int" cannot turn it back into 0. The first
    // transform does run on a missing value: "request.extra.x | bool" gives false when x is
    // absent.
    if (value.IsNothing()) return Value();
  }
  return value;
}

Value ApplyManifestTransform(const Value& value, std::string_view transform,
                             const GenerationRequest& request) {
  // The whole transform is lowercased, argument included, which is why the model rules below
  // compare with the lowercase ManifestModelID.
  std::string name = LowerText(TrimSpace(transform));
  auto text_or = [&](auto fn) -> Value { return value.IsText() ? T(fn(value.AsText())) : value; };

  if (name == "bool" || name == "boolean") {
    if (value.IsBool()) return value;
    if (value.IsText()) {
      std::string w = LowerText(TrimSpace(value.AsText()));
      return Value::Bool(w == "true" || w == "1" || w == "yes");
    }
    if (value.IsInt()) return Value::Bool(value.AsInt() != 0);
    if (value.IsDouble()) return Value::Bool(value.AsDouble() != 0);
    return Value::Bool(false);
  }
  if (name == "int" || name == "integer") {
    if (value.IsInt()) return value;
    if (value.IsDouble()) {
      double d = std::trunc(value.AsDouble());
      // The upper bound is strict because 9223372036854775808.0 is one past the largest int64_t,
      // and casting it would be undefined. Fractions are cut toward zero: 2.9 gives 2 and -2.9
      // gives -2.
      if (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return Value::Int(static_cast<int64_t>(d));
      }
      return Value::Double(d);  // beyond the integers: kept as it is
    }
    // Text that is not a whole decimal number gives 0, so "12.5" becomes 0 and not 12.
    if (value.IsText()) return Value::Int(ParseDecimal(TrimSpace(value.AsText())).value_or(0));
    return Value::Int(0);
  }
  if (name == "omit_zero") {
    if (value.IsInt() && value.AsInt() == 0) return Value();
    if (value.IsDouble() && value.AsDouble() == 0) return Value();
    if (value.IsText()) {
      std::string_view t = TrimSpace(value.AsText());
      // Only blank text and exactly "0" count as zero; "0.0" is kept, and so is a false value.
      if (t.empty() || t == "0") return Value();
    }
    return value;
  }
  struct ModelRule {
    std::string_view prefix;
    bool contains;
    bool omit_unless;
  };
  static constexpr ModelRule kModelRules[] = {
      {"omit_unless_model_contains:", true, true},
      {"omit_if_model_contains:", true, false},
      {"omit_unless_model_equals:", false, true},
      {"omit_if_model_equals:", false, false},
  };
  for (const ModelRule& rule : kModelRules) {
    if (!name.starts_with(rule.prefix)) continue;
    std::string x(TrimSpace(std::string_view(name).substr(rule.prefix.size())));
    std::string model = ManifestModelID(request);
    bool hit = !x.empty() && (rule.contains ? model.find(x) != std::string::npos : model == x);
    // Kept when the match and the rule's sense agree. For the model "acme-mini",
    // "omit_unless_model_contains:mini" keeps the value and "omit_if_model_contains:mini" omits
    // it. A blank argument matches no model, so the "unless" rules omit and the "if" rules keep.
    return hit == rule.omit_unless ? value : Value();
  }
  if (name == "omit_empty") {
    // Only non-blank text passes; numbers, lists and other kinds are omitted too.
    return value.IsText() && !TrimSpace(value.AsText()).empty() ? value : Value();
  }
  if (name == "omit_auto") {
    if (!value.IsText()) return Value();
    std::string w = LowerText(TrimSpace(value.AsText()));
    return w.empty() || w == "auto" || w == "default" ? Value() : value;
  }
  if (name == "trim") return text_or([](const std::string& s) { return Trim(s); });
  if (name == "lower" || name == "lowercase") return text_or(LowerText);
  if (name == "upper" || name == "uppercase") return text_or(UpperText);
  if (name == "resolution_p") {
    // "720" becomes "720p". Any other text comes back as it was, with its spaces and letter case,
    // whereas the video resolution transform below turns " 1080P " into "1080p".
    return text_or([](const std::string& s) {
      std::string_view t = TrimSpace(s);
      return AllDigits(t) ? std::string(t) + "p" : s;
    });
  }
  if (name == "videoresolution" || name == "video-resolution" || name == "video_resolution") {
    return text_or(NormalizeLegacyManifestVideoResolution);
  }
  // An unknown name, including the empty one left by a trailing "|", passes the value through
  // unchanged.
  return value;
}

std::string NormalizeLegacyManifestVideoResolution(std::string_view text) {
  std::string t = LowerText(TrimSpace(text));
  if (t.empty()) return t;
  return AllDigits(t) ? t + "p" : t;
}

zolvex::Result<Value> RequestAsManifestValue(const json::value& json_form) {
  // The full depth is allowed because this value is a root and is not embedded in the request
  // tree. Failure is returned to the caller here, where FreeForm and JsonForm would give nothing.
  return ValueFromJson(json_form, {.numbers_as_double = true, .max_depth = kMaxValueDepth});
}

}  // namespace zolvex::protocol
