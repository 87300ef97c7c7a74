/*
 * Turns raw JSON text about video and image models and video prices into checked JSON objects, or
 * nothing when a rule is broken. The video path builds a fresh object out of recognised members,
 * handing references, durations and controls to helpers of their own. The image path instead
 * checks the parsed document and returns that same document with a few members filled in or
 * replaced. Pricing is more lenient: when the structured prices fail a check, the display lines
 * alone can still come back. Small field readers shared by these paths keep apart a field that is
 * absent and one that is present but wrong.
 */
#include "providers/modelcatalog/catalog_capabilities.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <vector>

#include "base/kernel/json.h"
#include "base/kernel/text.h"

namespace zolvex::modelcatalog {

namespace json = boost::json;

namespace {

constexpr int64_t kInt32Max = 2147483647;

// Accepts a whole number whether it was parsed as an integer or a double, so 5 and 5.0 both give 5
// while 5.5 gives nothing.
std::optional<int64_t> catalogWholeInt64(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_double()) {
    double d = v.get_double();
    // The upper bound is strict because 2^63 fits a double but not an int64_t, and converting it
    // would be undefined; the lower bound, -2^63, does fit.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
        d < 9223372036854775808.0)
      return int64_t(d);
  }
  return std::nullopt;  // unsigned above 2^63 included
}

std::optional<double> catalogFiniteFloat(const json::value& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.to_number<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// A plain double: GCC 12 warns about std::optional<double> in this
// function's release build, falsely.
bool ReadFinite(const json::value* v, double& out) {
  if (!v || !v->is_number()) return false;
  // out is written before the finite test, so callers may use it only after a true result.
  out = v->to_number<double>();
  return std::isfinite(out);
}

// A field reader's answer: absent (ok), present and good, or present and
// of the wrong form.
struct IntField {
  // The defaults describe an absent field. A caller that tests only ok therefore lets absence
  // through, and one that requires the field must test present as well.
  bool present = false;
  bool ok = true;
  // Stays 0 when the field is absent or not a whole number, but holds the number read even when it
  // is out of range.
  int64_t value = 0;
};

// Both bounds are inclusive. With lo 0 and hi 100, a value of 100 is good, 101 is present but not
// ok, and a missing key is ok but not present. A JSON null counts as present and wrong.
IntField catalogInt64Field(const json::object& o, std::string_view key, int64_t lo, int64_t hi) {
  IntField f;
  const json::value* v = o.if_contains(key);
  if (!v) return f;
  f.present = true;
  std::optional<int64_t> n = catalogWholeInt64(*v);
  f.ok = n && *n >= lo && *n <= hi;
  if (n) f.value = *n;
  return f;
}

// The same contract as IntField, for values that may have a fraction.
struct FloatField {
  bool present = false;
  bool ok = true;
  double value = 0;
};

FloatField catalogFloatField(const json::object& o, std::string_view key) {
  FloatField f;
  const json::value* v = o.if_contains(key);
  if (!v) return f;
  f.present = true;
  std::optional<double> d = catalogFiniteFloat(*v);
  // Zero passes, a negative number does not; there is no upper bound here.
  f.ok = d && *d >= 0;
  if (d) f.value = *d;
  return f;
}

// Trims each string, skips blanks and repeats, and keeps first-seen order: [" a ", "a", "", "b"]
// becomes ["a", "b"]. One item that is not a string refuses the whole list. A null pointer is
// refused too, so callers can pass the result of if_contains directly.
std::optional<std::vector<std::string>> catalogStringList(const json::value* v, bool may_be_empty) {
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json::value& item : v->get_array()) {
    if (!item.is_string()) return std::nullopt;
    std::string t = Trim(item.get_string());
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  // Tested after cleaning, so a list holding nothing but blanks counts as empty.
  if (out.empty() && !may_be_empty) return std::nullopt;
  return out;
}

json::array ToArray(const std::vector<std::string>& values) {
  json::array a;
  for (const std::string& s : values) a.emplace_back(s);
  return a;
}

// Both flags must be present and boolean. The result is rebuilt from these two, so other members
// of the input object are dropped.
std::optional<json::object> Toggle(const json::value* v) {
  if (!v || !v->is_object()) return std::nullopt;
  const json::value* s = v->get_object().if_contains("supported");
  const json::value* d = v->get_object().if_contains("default");
  if (!s || !d || !s->is_bool() || !d->is_bool()) return std::nullopt;
  return json::object{{"supported", s->get_bool()}, {"default", d->get_bool()}};
}

std::optional<json::object> ParseObject(std::string_view raw) {
  std::string trimmed = Trim(raw);
  // Blank text and a literal null are turned away before parsing.
  if (trimmed.empty() || trimmed == "null") return std::nullopt;
  Result<json::value> root = ParseJson(trimmed);
  if (!root || !root->is_object() || !CatalogNumbersFinite(*root)) return std::nullopt;
  // Moves the object out of the parse result, which is local and not read again; the finite check
  // has to come before this.
  return std::move(root->get_object());
}

// Copies the known limits into a new object and leaves unknown keys out. Each limit is optional,
// but one that is present and malformed or out of range refuses the whole object.
std::optional<json::object> normalizeCatalogReferences(const json::object& in) {
  struct Bound {
    const char* key;
    int64_t hi;
  };
  // The upper bound for each whole-number key; the lower bound is 0 for every one. INT64_MAX
  // leaves only the limit of the integer type itself.
  static constexpr Bound kWhole[] = {{"promptMaxChars", 1000000},
                                     {"promptMaxUtf16Units", 1000000},
                                     {"minImages", 100},
                                     {"maxImages", 100},
                                     {"maxVideos", 100},
                                     {"maxAudios", 100},
                                     {"maxVideoDurationSeconds", kInt32Max},
                                     {"minVideoDurationSeconds", kInt32Max},
                                     {"maxAudioDurationSeconds", kInt32Max},
                                     {"maxAudioTotalDurationSeconds", kInt32Max},
                                     {"maxVideoTotalDurationSeconds", kInt32Max},
                                     {"minImageWidth", kInt32Max},
                                     {"maxImageWidth", kInt32Max},
                                     {"minImageHeight", kInt32Max},
                                     {"maxImageHeight", kInt32Max},
                                     {"minVideoWidth", kInt32Max},
                                     {"maxVideoWidth", kInt32Max},
                                     {"minVideoHeight", kInt32Max},
                                     {"maxVideoHeight", kInt32Max},
                                     {"maxImageBytes", INT64_MAX},
                                     {"maxVideoBytes", INT64_MAX},
                                     {"maxAudioBytes", INT64_MAX},
                                     {"minImagePixels", INT64_MAX},
                                     {"maxImagePixels", INT64_MAX},
                                     {"minVideoPixels", INT64_MAX},
                                     {"maxVideoPixels", INT64_MAX}};
  static constexpr const char* kFloats[] = {"minImageAspect", "maxImageAspect", "minVideoAspect",
                                            "maxVideoAspect", "minAudioDurationSeconds"};
  json::object out;
  std::map<std::string, IntField> ints;
  for (const Bound& b : kWhole) {
    IntField f = catalogInt64Field(in, b.key, 0, b.hi);
    if (!f.ok) return std::nullopt;
    if (f.present) out[b.key] = f.value;
    // Absent fields are recorded too, so the pair checks below can look a key up and test present.
    ints[b.key] = f;
  }
  std::map<std::string, FloatField> floats;
  for (const char* key : kFloats) {
    FloatField f = catalogFloatField(in, key);
    if (!f.ok) return std::nullopt;
    if (f.present) out[key] = f.value;
    floats[key] = f;
  }
  const IntField &min_images = ints["minImages"], &max_images = ints["maxImages"];
  // Compared only when both are given. Here a maximum of 0 is an ordinary limit: minImages 1 with
  // maxImages 0 is refused.
  if (min_images.present && max_images.present && max_images.value < min_images.value)
    return std::nullopt;
  const IntField &max_vd = ints["maxVideoDurationSeconds"],
                 &min_vd = ints["minVideoDurationSeconds"];
  // Unlike the image counts, a maximum of 0 skips the comparison, so a minimum of 5 with a maximum
  // of 0 passes while 5 with 3 is refused.
  if (max_vd.present && min_vd.present && max_vd.value > 0 && max_vd.value < min_vd.value)
    return std::nullopt;
  const IntField& max_ad = ints["maxAudioDurationSeconds"];
  const FloatField& min_ad = floats["minAudioDurationSeconds"];
  // The minimum may be fractional, so the whole-number maximum is widened to double: 2.5 against 2
  // is refused, 2.5 against 3 passes.
  if (max_ad.present && min_ad.present && max_ad.value > 0 && min_ad.value > double(max_ad.value))
    return std::nullopt;
  return out;
}

// Handles two forms: "enum" lists the permitted durations, "range" gives min, max and step. Either
// way a whole-number default is required and must be one of the durations the form permits.
std::optional<json::object> normalizeCatalogDuration(const json::object& in) {
  const json::value* sel = in.if_contains("selection");
  if (!sel || !sel->is_string()) return std::nullopt;
  std::string selection = Trim(sel->get_string());
  if (selection != "range" && selection != "enum") return std::nullopt;
  const json::value* def = in.if_contains("default");
  std::optional<int64_t> default_value = def ? catalogWholeInt64(*def) : std::nullopt;
  if (!default_value) return std::nullopt;
  // Keeps "not given" apart from false, so the output carries the flag only if the input did.
  std::optional<bool> continuous;
  if (const json::value* c = in.if_contains("continuous")) {
    if (!c->is_bool()) return std::nullopt;
    continuous = c->get_bool();
  }
  json::object out{{"selection", selection}, {"default", *default_value}};
  if (continuous) out["continuous"] = *continuous;
  if (selection == "enum") {
    const json::value* values = in.if_contains("values");
    if (!values || !values->is_array()) return std::nullopt;
    const json::array& a = values->get_array();
    if (a.empty() || a.size() > 100) return std::nullopt;
    std::vector<int64_t> seen;
    json::array kept;
    for (const json::value& v : a) {
      std::optional<int64_t> n = catalogWholeInt64(v);
      // Accepts -1 as a special entry besides 1 to 3600; 0 and other negatives refuse the list.
      if (!n || !(*n == -1 || (*n >= 1 && *n <= 3600))) return std::nullopt;
      // A repeat is an error here, not skipped as in catalogStringList, and it is judged after
      // conversion: 5 and 5.0 count as the same entry.
      if (std::find(seen.begin(), seen.end(), *n) != seen.end()) return std::nullopt;
      seen.push_back(*n);
      kept.emplace_back(*n);
    }
    if (std::find(seen.begin(), seen.end(), *default_value) == seen.end()) return std::nullopt;
    out["values"] = std::move(kept);
    return out;
  }
  // All three are required. The loop fills them through pointers, so past it each optional is
  // known to hold a value.
  std::optional<int64_t> lo, hi, step;
  for (auto [key, slot] :
       {std::pair{"min", &lo}, std::pair{"max", &hi}, std::pair{"step", &step}}) {
    const json::value* v = in.if_contains(key);
    if (!v) return std::nullopt;
    *slot = catalogWholeInt64(*v);
    if (!*slot) return std::nullopt;
  }
  // Gives 0 < min <= max <= 3600 and a default inside the range, which also rules out the -1 that
  // the enum form allows. The positive step has to be settled before the remainder is taken below.
  if (*lo <= 0 || *hi < *lo || *hi > 3600 || *step <= 0 || *default_value < *lo ||
      *default_value > *hi)
    return std::nullopt;
  bool cont = continuous.value_or(false);
  // Without continuous, the default must lie on the grid counted from min. With min 4 and step 4,
  // a default of 8 passes, as (8 - 4) % 4 is 0, but 6 leaves 2 and is refused.
  if (!cont && (*default_value - *lo) % *step != 0) return std::nullopt;
  out["min"] = *lo;
  out["max"] = *hi;
  out["step"] = *step;
  if (const json::value* f = in.if_contains("fractionalMin")) {
    std::optional<double> d = catalogFiniteFloat(*f);
    // Valid only for a continuous range, and must be above 0 and no greater than min: with min 2,
    // 1.5 is accepted and 2.5 is refused.
    if (!d || !cont || *d <= 0 || *d > double(*lo)) return std::nullopt;
    out["fractionalMin"] = *d;
  }
  return out;
}

// Every control is optional, so an empty object gives an empty object. A value outside the
// permitted words refuses the controls, and with them the whole capability.
std::optional<json::object> normalizeCatalogVideoControls(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::object& in = v.get_object();
  json::object out;
  if (const json::value* seed = in.if_contains("seed")) {
    if (!seed->is_bool()) return std::nullopt;
    out["seed"] = seed->get_bool();
  }
  struct List {
    const char* key;
    std::vector<std::string_view> allowed;
  };
  const List lists[] = {{"promptExpansionModes", {"fast", "quality", "balanced", "disabled"}},
                        {"damageLevels", {"light", "medium", "heavy"}}};
  for (const List& l : lists) {
    const json::value* item = in.if_contains(l.key);
    if (!item) continue;
    std::optional<std::vector<std::string>> values = catalogStringList(item, true);
    if (!values) return std::nullopt;
    for (const std::string& s : *values)
      if (std::find(l.allowed.begin(), l.allowed.end(), s) == l.allowed.end()) return std::nullopt;
    out[l.key] = ToArray(*values);
  }
  return out;
}

// Ties a default to its list: an empty list needs a blank default, and a filled list needs a
// default found in it. out receives the trimmed text even when the answer is false, so it is
// meaningful only after true.
bool CheckDefault(const json::value* v, const std::vector<std::string>& values, std::string& out) {
  if (!v || !v->is_string()) return false;
  out = Trim(v->get_string());
  if (values.empty()) return out.empty();
  return !out.empty() && std::find(values.begin(), values.end(), out) != values.end();
}

// Keeps the first 20 non-blank lines, trimmed. Repeats stay, unlike in catalogStringList, since
// these are lines of text rather than a set of choices.
std::vector<std::string> normalizeVideoPricingDisplayLines(const json::value* v) {
  std::vector<std::string> lines;
  if (!v || !v->is_array()) return lines;
  for (const json::value& item : v->get_array()) {
    if (!item.is_string()) continue;
    std::string t = Trim(item.get_string());
    if (!t.empty() && lines.size() < 20) lines.push_back(std::move(t));
  }
  return lines;
}

}  // namespace

bool CatalogNumbersFinite(const json::value& root) {
  // An explicit stack takes the place of recursion, so deep nesting does not use up the call
  // stack. It holds pointers into root, which stays unchanged during the walk.
  std::vector<const json::value*> todo{&root};
  while (!todo.empty()) {
    const json::value* v = todo.back();
    todo.pop_back();
    if (v->is_double() && !std::isfinite(v->get_double())) return false;
    if (v->is_array())
      for (const json::value& item : v->get_array()) todo.push_back(&item);
    if (v->is_object())
      for (const auto& m : v->get_object()) todo.push_back(&m.value());
  }
  return true;
}

std::optional<json::object> NormalizeCatalogVideoCapability(std::string_view raw) {
  std::optional<json::object> doc = ParseObject(raw);
  if (!doc) return std::nullopt;
  const json::object& in = *doc;
  const json::value* refs = in.if_contains("references");
  const json::value* duration = in.if_contains("duration");
  // These two objects are mandatory, though an empty references object passes, as every limit in
  // it is optional.
  if (!refs || !refs->is_object() || !duration || !duration->is_object()) return std::nullopt;
  std::optional<json::object> audio = Toggle(in.if_contains("generateAudio"));
  std::optional<json::object> watermark = Toggle(in.if_contains("watermark"));
  if (!audio || !watermark) return std::nullopt;
  auto ratios = catalogStringList(in.if_contains("ratios"), true);
  auto resolutions = catalogStringList(in.if_contains("resolutions"), true);
  // Ratios and resolutions may be empty lists, but at least one operation must remain after
  // cleaning, because defaultOperation has to name one.
  auto operations = catalogStringList(in.if_contains("operations"), false);
  if (!ratios || !resolutions || !operations) return std::nullopt;
  std::string default_ratio, default_resolution, default_operation;
  const json::value* op = in.if_contains("defaultOperation");
  if (!op || !op->is_string()) return std::nullopt;
  default_operation = Trim(op->get_string());
  if (default_operation.empty() ||
      std::find(operations->begin(), operations->end(), default_operation) == operations->end())
    return std::nullopt;
  if (!CheckDefault(in.if_contains("defaultRatio"), *ratios, default_ratio) ||
      !CheckDefault(in.if_contains("defaultResolution"), *resolutions, default_resolution))
    return std::nullopt;
  std::optional<json::object> dur = normalizeCatalogDuration(duration->get_object());
  std::optional<json::object> references = normalizeCatalogReferences(refs->get_object());
  if (!dur || !references) return std::nullopt;

  // references is copied, not moved, because the per-operation check below still reads its counts.
  json::object out{{"references", *references},
                   {"duration", std::move(*dur)},
                   {"ratios", ToArray(*ratios)},
                   {"defaultRatio", default_ratio},
                   {"resolutions", ToArray(*resolutions)},
                   {"defaultResolution", default_resolution},
                   {"generateAudio", std::move(*audio)},
                   {"watermark", std::move(*watermark)},
                   {"operations", ToArray(*operations)},
                   {"defaultOperation", default_operation}};
  if (const json::value* op_refs = in.if_contains("operationReferences")) {
    if (!op_refs->is_object()) return std::nullopt;
    json::object cleaned;
    for (const auto& e : op_refs->get_object()) {
      // Keys are compared as written, while the operations were trimmed, so a key with surrounding
      // spaces finds no match and refuses the document.
      if (std::find(operations->begin(), operations->end(), std::string(e.key())) ==
              operations->end() ||
          !e.value().is_object())
        return std::nullopt;
      json::object entry;
      std::map<std::string, IntField> counts;
      for (const char* key : {"minImages", "maxImages", "maxVideos", "maxAudios"}) {
        IntField f = catalogInt64Field(e.value().get_object(), key, 0, 100);
        if (!f.ok) return std::nullopt;
        if (f.present) entry[key] = f.value;
        counts[key] = f;
      }
      // Falls back to the limit shared by all operations, or to 0 if that is absent too. get_int64
      // fits because normalizeCatalogReferences stores these counts as int64_t.
      auto shared = [&](const char* key) -> int64_t {
        const json::value* v = references->if_contains(key);
        return v ? v->get_int64() : 0;
      };
      int64_t least = counts["minImages"].present ? counts["minImages"].value : shared("minImages");
      int64_t most = counts["maxImages"].present ? counts["maxImages"].value : shared("maxImages");
      // Checks the limits in effect after fallback. If an operation gives minImages 2 and the
      // shared maxImages is 1, then 2 > 1 refuses it; with no maxImages in either place the
      // maximum counts as 0, and it is refused as well.
      if (least > most) return std::nullopt;
      // Only the operation's own counts are stored; the shared values used for the check are not
      // copied in.
      cleaned[e.key()] = std::move(entry);
    }
    out["operationReferences"] = std::move(cleaned);
  }
  for (const char* key : {"durationSupported", "taskTypeConstraints", "middleFrame",
                          "referenceOrder", "preferReferenceMode"}) {
    const json::value* v = in.if_contains(key);
    if (!v) continue;
    // A null is present and not boolean, so it refuses the document; leaving the flag out is the
    // way to omit it.
    if (!v->is_bool()) return std::nullopt;
    out[key] = v->get_bool();
  }
  if (const json::value* c = in.if_contains("controls")) {
    std::optional<json::object> controls = normalizeCatalogVideoControls(*c);
    if (!controls) return std::nullopt;
    out["controls"] = std::move(*controls);
  }
  if (const json::value* d = in.if_contains("draft")) {
    std::optional<json::object> draft = Toggle(d);
    if (!draft) return std::nullopt;
    // A supported draft adds this operation to the output unless the input already lists it. The
    // local operations list is left alone, and the checks on defaultOperation and
    // operationReferences have already run against it, so those may name draft_to_final only when
    // the input lists it.
    if (draft->at("supported").as_bool() &&
        std::find(operations->begin(), operations->end(), "draft_to_final") == operations->end())
      out["operations"].as_array().emplace_back("draft_to_final");
    out["draft"] = std::move(*draft);
  }
  if (const json::value* r = in.if_contains("returnLastFrame")) {
    std::optional<json::object> last = Toggle(r);
    if (!last) return std::nullopt;
    out["returnLastFrame"] = std::move(*last);
  }
  return out;
}

// Adds stricter demands to the plain video check: a version that is not blank, and explicit
// maximum counts for images, videos and audios. The version text is only tested for blankness and
// does not enter the result.
std::optional<json::object> NormalizeVersionedVideoCapability(std::string_view raw,
                                                              std::string_view version) {
  if (Trim(version).empty()) return std::nullopt;
  std::optional<json::object> out = NormalizeCatalogVideoCapability(raw);
  if (!out) return std::nullopt;
  const json::object& refs = out->at("references").as_object();
  for (const char* key : {"maxImages", "maxVideos", "maxAudios"})
    if (!refs.contains(key)) return std::nullopt;
  return out;
}

std::optional<json::object> NormalizeCatalogImageCapability(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  Result<json::value> root = ParseJson(raw);
  if (!root || !root->is_object() || !CatalogNumbersFinite(*root)) return std::nullopt;
  // The parsed document itself becomes the result, so members not checked below pass through
  // unchanged.
  json::object doc = std::move(root->get_object());
  const json::value* refs = doc.if_contains("references");
  if (!refs || !refs->is_object()) return std::nullopt;
  for (const char* key : {"promptMaxChars", "maxImages", "maxImageBytes"}) {
    IntField f = catalogInt64Field(refs->get_object(), key, 0, INT64_MAX);
    // Tests present as well as ok, since these limits are required here, whereas the video path
    // treats its limits as optional.
    if (!f.present || !f.ok) return std::nullopt;
  }
  const json::value* mask = refs->get_object().if_contains("maskSupported");
  if (!mask || !mask->is_bool()) return std::nullopt;
  IntField max_outputs = catalogInt64Field(doc, "maxOutputs", 1, INT64_MAX);
  if (!max_outputs.present || !max_outputs.ok) return std::nullopt;
  // Optional, and capped by maxOutputs: with maxOutputs 4, a fixedOutputs of 4 passes and 5 is
  // refused. maxOutputs must be validated first, as it serves as the bound.
  IntField fixed = catalogInt64Field(doc, "fixedOutputs", 0, max_outputs.value);
  if (!fixed.ok) return std::nullopt;

  json::value* size = doc.if_contains("size");
  if (!size || !size->is_object()) return std::nullopt;
  {
    json::object& s = size->get_object();
    const json::value* p = s.if_contains("parameter");
    if (!p || !p->is_string()) return std::nullopt;
    // A copy: adding "values" below may move the members.
    std::string parameter = Trim(p->get_string());
    if (parameter != "none" && parameter != "size" && parameter != "aspect_ratio")
      return std::nullopt;
    const json::value* values = s.if_contains("values");
    // Only "none" may leave values out or null, and it then gets an empty array. For the other
    // parameters a missing list fails in catalogStringList.
    if (parameter == "none" && (!values || values->is_null())) {
      s["values"] = json::array();
      values = s.if_contains("values");
    }
    auto cleaned = catalogStringList(values, true);
    // Looked up after the possible insertion above, which could leave earlier pointers into this
    // object dangling.
    const json::value* custom = s.if_contains("allowCustom");
    const json::value* def = s.if_contains("default");
    if (!cleaned || !custom || !custom->is_bool() || !def || !def->is_string()) return std::nullopt;
    std::string d = Trim(def->get_string());
    // With "none" the default need only be a string. Otherwise it must not be blank, and it must
    // be in the list unless allowCustom is true: with values ["1:1"], "3:2" passes only with
    // allowCustom.
    if (parameter != "none" &&
        (d.empty() ||
         (!custom->get_bool() && std::find(cleaned->begin(), cleaned->end(), d) == cleaned->end())))
      return std::nullopt;
  }
  json::value* quality = doc.if_contains("quality");
  if (!quality || !quality->is_object()) return std::nullopt;
  {
    json::object& q = quality->get_object();
    const json::value* supported_value = q.if_contains("supported");
    if (!supported_value || !supported_value->is_bool()) return std::nullopt;
    const bool supported = supported_value->get_bool();
    const json::value* values = q.if_contains("values");
    // Adding a member may move the others: read them after it.
    if (!supported && (!values || values->is_null())) {
      q["values"] = json::array();
      values = q.if_contains("values");
    }
    auto cleaned = catalogStringList(values, true);
    const json::value* def = q.if_contains("default");
    if (!cleaned || !def || !def->is_string()) return std::nullopt;
    // A blank default fails here when quality is supported, because the cleaned list holds no
    // blanks. When quality is unsupported, any string is accepted.
    if (supported &&
        std::find(cleaned->begin(), cleaned->end(), Trim(def->get_string())) == cleaned->end())
      return std::nullopt;
  }
  for (const char* key : {"transparentBackground", "responseFormat", "outputFormat"}) {
    const json::value* v = doc.if_contains(key);
    if (!v || !v->is_object()) return std::nullopt;
    const json::value* s = v->get_object().if_contains("supported");
    if (!s || !s->is_bool()) return std::nullopt;
  }
  if (const json::value* seq = doc.if_contains("sequentialGeneration")) {
    std::optional<json::object> toggle = Toggle(seq);
    if (!toggle) return std::nullopt;
    // The key already exists, so this replaces its value with just the two flags.
    doc["sequentialGeneration"] = std::move(*toggle);
  }
  return doc;
}

std::optional<json::object> NormalizeCatalogVideoPricing(std::string_view raw) {
  Result<json::value> root = ParseJson(raw);
  if (!root || !root->is_object()) return std::nullopt;
  const json::object& in = root->get_object();
  // Treats null like a missing member, unlike the capability checks, where a null is a wrong
  // value.
  auto member = [&](const char* key) -> const json::value* {
    const json::value* v = in.if_contains(key);
    return v && !v->is_null() ? v : nullptr;
  };
  // A field of the wrong type is a decoding error that refuses everything.
  const json::value* free = member("free_reference_images");
  // Must have been parsed as an integer, so 3.0 is refused here, although catalogWholeInt64 would
  // take it.
  if (free && !free->is_int64()) return std::nullopt;
  const json::value* lines_value = member("display_lines");
  if (lines_value && !lines_value->is_array()) return std::nullopt;
  if (lines_value)
    for (const json::value& l : lines_value->get_array())
      if (!l.is_string()) return std::nullopt;
  std::vector<std::string> lines = normalizeVideoPricingDisplayLines(lines_value);
  // The fallback for prices that fail a check: the display lines on their own, or nothing if none
  // were kept. Every return through it discards the rates gathered so far.
  auto lines_only = [&]() -> std::optional<json::object> {
    if (lines.empty()) return std::nullopt;
    return json::object{{"display_lines", ToArray(lines)}};
  };

  const json::value* currency = member("currency");
  const json::value* mode_value = member("mode");
  const json::value* rates = member("rates");
  if (!currency || !currency->is_string() || currency->get_string() != "CNY" || !mode_value ||
      !mode_value->is_string() || !rates || !rates->is_object() || rates->get_object().empty())
    return lines_only();
  std::string mode(mode_value->get_string());
  if (mode != "tokens" && mode != "seconds") return lines_only();
  static constexpr std::string_view kRateKeys[] = {"480p", "720p", "768p", "1080p", "2k", "4k"};
  json::object cleaned_rates;
  for (const auto& e : rates->get_object()) {
    // One unknown resolution key or one bad entry gives up all the rates, so a partial price table
    // is not returned.
    if (std::find(std::begin(kRateKeys), std::end(kRateKeys), e.key()) == std::end(kRateKeys) ||
        !e.value().is_object())
      return lines_only();
    const json::object& r = e.value().get_object();
    const json::value* out_v = r.if_contains("output");
    const json::value* ref_v = r.if_contains("reference_video");
    double output = 0, reference = 0;
    if (!ReadFinite(out_v, output) || output <= 0 || !ReadFinite(ref_v, reference))
      return lines_only();
    // In "tokens" mode the reference rate must be positive; in "seconds" mode it must be present
    // and exactly 0.
    if (mode == "tokens" ? reference <= 0 : reference != 0) return lines_only();
    // Stores the original JSON values rather than the doubles used for the checks, so an integer
    // stays an integer in the output.
    cleaned_rates[e.key()] = json::object{{"output", *out_v}, {"reference_video", *ref_v}};
  }
  json::object out{{"currency", "CNY"}, {"mode", mode}, {"rates", std::move(cleaned_rates)}};
  if (const json::value* inv = member("reference_invoice")) {
    if (mode != "seconds" || !inv->is_object()) return lines_only();
    const json::value* rate = inv->get_object().if_contains("usd_cny");
    const json::value* reserve = inv->get_object().if_contains("reserve_usd");
    double r = 0, u = 0;
    // The rate must lie from 5 to 10 inclusive, and the reserve must be above 0 and at most 100.
    if (!ReadFinite(rate, r) || !ReadFinite(reserve, u) || r < 5 || r > 10 || u <= 0 || u > 100)
      return lines_only();
    out["reference_invoice"] = json::object{{"usd_cny", *rate}, {"reserve_usd", *reserve}};
  }
  const json::value* ref_image = member("reference_image");
  // The image price and the free image count come together or not at all. As the price is accepted
  // only in "seconds" mode, so is the count.
  if (bool(ref_image) != bool(free)) return lines_only();
  if (ref_image) {
    double p = 0;
    if (mode != "seconds" || !ReadFinite(ref_image, p) || p < 0) return lines_only();
    out["reference_image"] = *ref_image;
  }
  if (free) {
    int64_t n = free->get_int64();
    // A count outside 0 to 12 falls back to the display lines, while a count of the wrong type has
    // already refused everything above.
    if (n < 0 || n > 12) return lines_only();
    out["free_reference_images"] = n;
  }
  if (!lines.empty()) out["display_lines"] = ToArray(lines);
  return out;
}

}  // namespace zolvex::modelcatalog
