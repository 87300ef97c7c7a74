/*
 * Turns decoded provider replies into error flags, texts and media references. Values are found
 * either by plain paths into the reply or by evaluating a template against an environment, and a
 * template is evaluated under an EvalBudget that also pays for reading its result. Template media
 * then pass through `MediaReferencesFromManifestValue`, which brings texts and objects with
 * varying key names into one reference form and inline data into data addresses. The only lasting
 * state is two compiled patterns and a constant table, each built on first use.
 */
#include "providers/protocol/manifest_response.h"

#include <openssl/sha.h>
#include <re2/re2.h>

#include <cmath>

#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/protocol/manifest_eval.h"
#include "providers/protocol/manifest_path.h"

namespace zolvex::protocol {
namespace {

// The first non-blank text among the keys of an object value, trimmed.
std::string FirstText(const Value& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Value* v = object.Find(key);
    // A member of another kind is passed over like a missing one, so {"url": 5, "uri": "x"} still
    // gives "x" when both keys are asked for.
    if (v == nullptr || !v->IsText()) continue;
    std::string_view t = TrimSpace(v->AsText());
    if (!t.empty()) return std::string(t);
  }
  return {};
}

std::string MemberText(const Value& object, std::string_view key) {
  const Value* v = object.Find(key);
  return v ? ManifestString(*v) : std::string();
}

// The address ends at the first space or ")", and ")" must follow it directly, so an image with a
// title after its address does not match.
const RE2& MarkdownImage() {
  static const RE2 re(R"(!\[[^\]]*\]\(([^)\s]+)\))");
  return re;
}

// The `src` must stand inside the video tag itself, after any other attributes; `[^>]` keeps the
// match from running on into a nested source tag.
const RE2& VideoTag() {
  static const RE2 re(R"((?i)<video[^>]+src=['"]([^'"]+)['"])");
  return re;
}

std::vector<std::string> Captures(std::string_view text, const RE2& re) {
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  std::string capture;
  // Each match moves `input` past itself, which ends the loop and keeps the captures in text
  // order. `input` only views `text`; the captures are copies.
  while (RE2::FindAndConsume(&input, re, &capture)) {
    if (!capture.empty()) out.push_back(capture);
  }
  return out;
}

}  // namespace

zolvex::Result<Value> ReplyValue(const std::optional<json::object>& object) {
  if (!object) return Value::MakeObject({});
  return ValueFromJson(json::value(*object));
}

// Gives numbers and texts one common spelling, so the integer 200 equals the text " 200 ". Other
// kinds have no code and give "".
std::string ManifestCodeText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return std::to_string(v.AsInt());
    case Value::Kind::kDouble:
      return PlainDouble(v.AsDouble());
    case Value::Kind::kText:
      return Trim(v.AsText());
    default:
      return {};
  }
}

bool ManifestValueInSuccessCodes(const Value& value, const std::vector<Value>& codes) {
  if (codes.empty()) return false;
  std::string text = ManifestCodeText(value);
  // Without this check a value that has no code text, such as a list, would equal a blank success
  // code.
  if (text.empty()) return false;
  for (const Value& c : codes) {
    // The comparison keeps case: "OK" does not match a code "ok".
    if (ManifestCodeText(c) == text) return true;
  }
  return false;
}

bool ManifestError(const Value& reply, const std::vector<std::string>& paths,
                   const std::vector<Value>& codes) {
  for (const std::string& path : paths) {
    Value v = ManifestPathValue(reply, path);
    // A harmless value only ends the check of its own path; the next path may still report an
    // error. Success codes come first, so a declared code such as 200 is accepted before the rule
    // that nonzero numbers are errors.
    if (v.IsNothing() || ManifestValueInSuccessCodes(v, codes)) continue;
    if (v.IsText()) {
      std::string t = ToLowerAscii(TrimSpace(v.AsText()));
      if (t.empty() || t == "0" || t == "ok" || t == "success" || t == "succeeded" || t == "true") {
        continue;
      }
      return true;
    }
    if (v.IsInt()) {
      if (v.AsInt() == 0) continue;
      return true;
    }
    if (v.IsDouble()) {
      if (v.AsDouble() == 0) continue;
      return true;
    }
    // Objects and the other remaining kinds signal an error by being present, whatever they hold.
    return true;
  }
  return false;
}

std::string ManifestResponseString(const Value& tmpl, const Value& env) {
  if (tmpl.IsNothing()) return {};
  EvalBudget budget;
  auto v = EvaluateManifestValue(tmpl, env, budget);
  if (!v || v->IsNothing()) return {};
  std::string out;
  // Charges the text forms to the budget the evaluation has already drawn on, so one limit covers
  // both.
  auto add = [&](const Value& item) -> zolvex::Status {
    ZX_ASSIGN_OR_RETURN(std::string form, ManifestTextForm(item, budget));
    out += Trim(form);
    return Ok();
  };
  // Elements are trimmed and joined without a separator, so ["a ", " b"] gives "ab". One failing
  // element drops the text gathered so far.
  if (v->IsList()) {
    for (const Value& item : v->AsList()) {
      if (!add(item)) return {};
    }
  } else if (!add(*v)) {
    return {};
  }
  return out;
}

std::vector<MediaReference> ManifestResponseMedia(const Value& tmpl, const Value& env,
                                                  std::string_view kind, bool force) {
  if (tmpl.IsNothing()) return {};
  EvalBudget budget;
  auto v = EvaluateManifestValue(tmpl, env, budget);
  // The references are read member by member, texts made of lists included.
  if (!v || !ChargeManifestRepeats(*v, budget)) return {};
  return MediaReferencesFromManifestValue(*v, kind, force);
}

std::string ManifestInlineMediaMIME(std::string_view kind, std::string_view hint) {
  static const std::vector<std::pair<std::vector<std::string_view>, const char*>> kTable = {
      {{"png", "image/png"}, "image/png"},
      {{"jpg", "jpeg", "image/jpg", "image/jpeg"}, "image/jpeg"},
      {{"gif", "image/gif"}, "image/gif"},
      {{"webp", "image/webp"}, "image/webp"},
      {{"mp3", "mpeg", "audio/mp3", "audio/mpeg"}, "audio/mpeg"},
      {{"wav", "audio/wav"}, "audio/wav"},
      {{"audio/ogg"}, "audio/ogg"},
      {{"mp4", "video/mp4"}, "video/mp4"},
      {{"webm", "video/webm"}, "video/webm"},
  };
  // The hint outranks the kind: "mp4" gives "video/mp4" even for an image. It must equal a table
  // name in full; "ogg" does not, so with kind "audio" it falls through to "audio/mpeg".
  std::string h = ToLowerAscii(TrimSpace(hint));
  for (const auto& [names, type] : kTable) {
    for (std::string_view n : names) {
      if (n == h) return type;
    }
  }
  std::string k = ToLowerAscii(TrimSpace(kind));
  if (k == "audio") return "audio/mpeg";
  if (k == "video") return "video/mp4";
  return "image/png";
}

std::string NormalizeManifestInlineDataURL(std::string_view data, std::string_view kind,
                                           std::string_view hint) {
  std::string_view d = TrimSpace(data);
  if (d.empty()) return {};
  // An address that is already complete keeps its own type, and the hint is ignored.
  if (d.starts_with("data:")) return std::string(d);
  return "data:" + ManifestInlineMediaMIME(kind, hint) + ";base64," + std::string(d);
}

std::vector<MediaReference> MediaReferencesFromManifestValue(const Value& value,
                                                             std::string_view kind, bool force) {
  std::vector<MediaReference> out;
  auto one = [&](const Value& item) {
    if (item.IsText()) {
      std::string t = Trim(item.AsText());
      if (t.empty()) return;
      MediaReference ref;
      ref.kind = std::string(kind);
      ref.ephemeral = force;
      if (t.starts_with("data:")) {
        ref.data_url = std::move(t);
      } else {
        ref.url = std::move(t);
      }
      out.push_back(std::move(ref));
      return;
    }
    // Numbers, booleans and lists inside a list give no reference, so nested lists are not
    // flattened.
    if (!item.IsObject()) return;
    const Value* o = &item;
    if (kind == "video") {
      // For video, an object under "video" replaces the outer one for every member read below, so
      // {"id": "1", "video": {"url": "u"}} gives a reference without the id.
      if (const Value* inner = item.Find("video"); inner && inner->IsObject()) o = inner;
    }
    MediaReference ref;
    ref.id = MemberText(*o, "id");
    ref.url = MemberText(*o, "url");
    ref.data_url = MemberText(*o, "dataUrl");
    ref.role = MemberText(*o, "role");
    ref.mime_type = MemberText(*o, "mimeType");
    ref.name = MemberText(*o, "name");
    std::string k = MemberText(*o, "kind");
    ref.kind = TrimSpace(k).empty() ? std::string(kind) : k;
    if (const Value* order = o->Find("order")) {
      double d = ManifestFloatValue(*order).first;
      // Casting a double outside the int64 range is undefined, so infinities, NaN and anything
      // from 9.2e18 up, just under 2^63, leave the default order. Fractions are cut: 2.9 gives 2.
      if (std::isfinite(d) && std::fabs(d) < 9.2e18) ref.order = static_cast<int64_t>(d);
    }
    if (const Value* weight = o->Find("weight")) ref.weight = ManifestFloatValue(*weight).first;
    const Value* eph = o->Find("ephemeral");
    ref.ephemeral = force || (eph != nullptr && ManifestTruthy(*eph));
    if (const Value* md = o->Find("metadata"); md && md->IsObject()) {
      ref.metadata = ValueToJson(*md).as_object();
    }
    if (ref.url.empty()) {
      ref.url = FirstText(*o, {"file_url", "fileUrl", "image_url", "imageUrl", "video_url",
                               "videoUrl", "audio_url", "audioUrl", "uri"});
    }
    if (ref.data_url.empty()) ref.data_url = FirstText(*o, {"data_url", "b64_json"});
    if (ref.data_url.empty() && kind == "video")
      ref.data_url = FirstText(*o, {"bytesBase64Encoded"});
    std::string hint = FirstText(*o, {"output_format", "mime_type", "mimeType"});
    // Must come after the fallbacks above, which may have put bare base64 here: {"b64_json": "AA",
    // "output_format": "webp"} becomes "data:image/webp;base64,AA". Empty data stays empty, which
    // the next check relies on.
    ref.data_url = NormalizeManifestInlineDataURL(ref.data_url, ref.kind, hint);
    if (!ref.url.empty() || !ref.data_url.empty()) out.push_back(std::move(ref));
  };
  if (value.IsList()) {
    for (const Value& item : value.AsList()) one(item);
  } else if (!value.IsNothing()) {
    one(value);
  }
  return out;
}

std::vector<std::string> MediaPathValues(const Value& reply, std::string_view path) {
  Value v = ManifestPathValue(reply, path);
  std::vector<std::string> out;
  if (v.IsText()) {
    std::string t = Trim(v.AsText());
    if (t.empty()) return out;
    // Video tags are searched only when there is no markdown image, so a text holding both gives
    // just the images. "![a](u1) ![b](u2)" gives u1 and u2.
    out = Captures(t, MarkdownImage());
    if (out.empty()) out = Captures(t, VideoTag());
    if (out.empty()) out.push_back(std::move(t));
    return out;
  }
  if (!v.IsList()) return out;
  for (const Value& item : v.AsList()) {
    if (item.IsObject()) {
      std::string u = FirstText(
          item, {"url", "file_url", "fileUrl", "video_url", "videoUrl", "image_url", "imageUrl"});
      if (!u.empty()) out.push_back(std::move(u));
    } else if (item.IsText()) {
      // Texts in a list are taken whole, without the search for images and tags.
      std::string t = Trim(item.AsText());
      if (!t.empty()) out.push_back(std::move(t));
    }
  }
  return out;
}

std::string FirstPathJSONValue(const Value& object, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    Value v = ManifestPathValue(object, path);
    if (v.IsNothing()) continue;
    if (v.IsText()) {
      std::string t = Trim(v.AsText());
      if (!t.empty()) return t;
      continue;
    }
    // Zero and empty containers count as found, so a 0 at an earlier path gives "0" and later
    // paths are not read.
    return ValueJsonText(v);
  }
  return {};
}

std::string SyntheticAgentToolCallID(std::string_view body, size_t position) {
  std::string input(body);
  // The separator keeps body and position apart: "a1" at 2 and "a" at 12 would otherwise both hash
  // "a12".
  input += '#';
  input += std::to_string(position);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return "call_" + HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

}  // namespace zolvex::protocol
