/*
 * Converts generation requests and their provider configuration between records and stored JSON,
 * and answers two questions about a workspace resource. Decoding parses the text twice, once for
 * values and once for the written digits of numbers, then merges the result into a copy of the
 * caller's record, which replaces the original only when every step succeeded. Encoding builds an
 * object member by member and writes it out. Two tables and one visitor list the plain text
 * options of Config for both directions, so a key and its field are paired in one place.
 */
#include "providers/generation/types.h"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <limits>
#include <utility>

#include "base/kernel/json.h"
#include "base/kernel/text.h"

namespace zolvex::generation {
namespace {

// Number literals as written, by their path of object keys ("config/count").
// Boost.JSON's value model keeps only the parsed number, but a stored option
// such as 1.250 must come back with its digits; the parser's event
// interface hands out the number text, so one scan collects it.
class LiteralScan {
 public:
  // basic_parser demands these four limits from its handler. The largest size_t leaves sizes
  // unbounded in this scan.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // The result, keyed by path. A path met twice keeps the last literal.
  std::map<std::string, std::string> literals;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) {
    frames_.push_back({false, {}});
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    frames_.pop_back();
    return true;
  }
  bool on_object_begin(boost::system::error_code&) {
    frames_.push_back({true, {}});
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    frames_.pop_back();
    return true;
  }
  bool on_string_part(boost::json::string_view, std::size_t, boost::system::error_code&) {
    return true;
  }
  bool on_string(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  // The parser may hand out a long key in pieces; they gather in key_ until on_key brings the last
  // one.
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key_.append(s.data(), s.size());
    // The key stays in the innermost frame until the next key of the same object replaces it, so a
    // number found below it, at whatever depth, can still name it.
    if (!frames_.empty()) frames_.back().key = std::move(key_);
    key_.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  // The parser reports a number by the type it parsed to. All three events go to Number, since
  // only the text matters here: 1.250 arrives through on_double, but the double is dropped.
  bool on_int64(std::int64_t, boost::json::string_view s, boost::system::error_code&) {
    return Number(s);
  }
  bool on_uint64(std::uint64_t, boost::json::string_view s, boost::system::error_code&) {
    return Number(s);
  }
  bool on_double(double, boost::json::string_view s, boost::system::error_code&) {
    return Number(s);
  }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  // One open object or array. For an object, `key` is the member being read; for an array it stays
  // empty and the path shows "#" instead.
  struct Frame {
    bool object = false;
    std::string key;
  };

  // Joins the last piece of a number to the earlier ones and files it under the path of the open
  // frames. In {"config":{"count":3}} the frames hold "config" and "count", so "config/count" maps
  // to "3". Elements of one array share a path, as in "a/#", and overwrite each other; that costs
  // nothing, because the options looked up are object members.
  bool Number(boost::json::string_view s) {
    number_.append(s.data(), s.size());
    std::string path;
    for (const Frame& f : frames_) {
      if (!path.empty()) path += '/';
      path += f.object ? f.key : std::string("#");
    }
    literals[std::move(path)] = std::move(number_);
    // A moved-from string has no promised content, so it is emptied before the next number appends
    // to it.
    number_.clear();
    return true;
  }

  std::vector<Frame> frames_;
  std::string key_;
  std::string number_;
};

// Runs the scan over the whole text and hands over the collected literals. ParseTop calls it after
// ParseJson has accepted the same text.
Result<std::map<std::string, std::string>> ScanLiterals(std::string_view text) {
  boost::json::parse_options opts;
  // Replaces the parser's own default depth of 32 with the project's limit.
  opts.max_depth = kJsonMaxDepth;
  boost::json::basic_parser<LiteralScan> parser(opts);
  boost::system::error_code ec;
  // The first argument says that no more input follows, so a text that breaks off is an error
  // rather than a pause.
  parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return Fail("invalid JSON: " + ec.message());
  return std::move(parser.handler().literals);
}

using Literals = std::map<std::string, std::string>;

// Names the key and the kind of the value, not the value itself, so a mistyped apiKey does not put
// its content into the message.
Error TypeError(std::string_view key, std::string_view want, const json::value& got) {
  return Error::New("invalid value for " + std::string(key) + ": expected " + std::string(want) +
                    ", got " + std::string(JsonKindName(got)));
}

// The ordinary field rules: absent or null keeps the current value.
Status ReadString(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = JsonFind(o, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(TypeError(key, "string", *v));
  out = std::string(v->as_string());
  return Ok();
}

// Differs from ReadString in its target only: a field that was unset stays unset on null or
// absence, while "" sets it to an empty string.
Status ReadOptString(const json::object& o, std::string_view key, std::optional<std::string>& out) {
  const json::value* v = JsonFind(o, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(TypeError(key, "string", *v));
  out = std::string(v->as_string());
  return Ok();
}

Status ReadBool(const json::object& o, std::string_view key, bool& out) {
  const json::value* v = JsonFind(o, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_bool()) return Fail(TypeError(key, "boolean", *v));
  out = v->as_bool();
  return Ok();
}

Status ReadOptBool(const json::object& o, std::string_view key, std::optional<bool>& out) {
  const json::value* v = JsonFind(o, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_bool()) return Fail(TypeError(key, "boolean", *v));
  out = v->as_bool();
  return Ok();
}

// Takes whole numbers that fit int64_t. 9223372036854775807 passes; one more is held as uint64 and
// fails the range test. A number held as a double is refused even when its value is whole, such as
// 3.0.
Result<int64_t> IntOf(std::string_view key, const json::value& v) {
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64() && v.as_uint64() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    return int64_t(v.as_uint64());
  }
  return Fail(TypeError(key, "integer", v));
}

Status ReadInt(const json::object& o, std::string_view key, int64_t& out) {
  const json::value* v = JsonFind(o, key);
  if (!v || v->is_null()) return Ok();
  ZX_ASSIGN_OR_RETURN(out, IntOf(key, *v));
  return Ok();
}

Status ReadOptInt(const json::object& o, std::string_view key, std::optional<int64_t>& out) {
  const json::value* v = JsonFind(o, key);
  if (!v || v->is_null()) return Ok();
  ZX_ASSIGN_OR_RETURN(out, IntOf(key, *v));
  return Ok();
}

Status ReadOptDouble(const json::object& o, std::string_view key, std::optional<double>& out) {
  const json::value* v = JsonFind(o, key);
  if (!v || v->is_null()) return Ok();
  // Integers are welcome too: 2 is read as 2.0.
  if (!v->is_number()) return Fail(TypeError(key, "number", *v));
  out = v->to_number<double>();
  return Ok();
}

Status ReadStrings(const json::object& o, std::string_view key, std::vector<std::string>& out) {
  const json::value* v = JsonFind(o, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_array()) return Fail(TypeError(key, "array", *v));
  // The list is built aside, so a bad element leaves `out` as it was. An empty array replaces the
  // old list with an empty one, whereas null keeps it.
  std::vector<std::string> items;
  for (const json::value& item : v->as_array()) {
    if (!item.is_string()) return Fail(TypeError(key, "string", item));
    items.emplace_back(item.as_string());
  }
  out = std::move(items);
  return Ok();
}

// Here null is not the same as absence: it resets the map, while a missing key keeps it.
// InputToObject writes absent maps as null, so they clear a map already held when read back.
Status ReadMap(const json::object& o, std::string_view key, JsonMap& out) {
  const json::value* v = JsonFind(o, key);
  if (!v) return Ok();
  if (v->is_null()) {
    out.Reset();
    return Ok();
  }
  if (!v->is_object()) return Fail(TypeError(key, "object", *v));
  out = JsonMap(v->as_object());
  return Ok();
}

// Returns null for three cases: absent, null and wrong type. Only the last sets `status`, so a
// caller must check `status` after the block that uses the pointer; otherwise a wrong type would
// pass as an absent member. `status` is not reset on success.
const json::object* ObjectOrNull(const json::object& o, std::string_view key, Status& status) {
  const json::value* v = JsonFind(o, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) {
    status = Fail(TypeError(key, "object", *v));
    return nullptr;
  }
  return &v->as_object();
}

// The members of Config that the stored form may hold as scalars.
struct ScalarKey {
  // Must equal a key visited by ForEachOption, because that is where the converted text is read.
  std::string_view key;
  bool boolean;  // else a number
};
// An option missing from this table is accepted as a string only: ReadString would refuse its bare
// number or boolean.
constexpr ScalarKey kScalarKeys[] = {
    {"transparentBackground", true},
    {"videoGenerateAudio", true},
    {"videoWatermark", true},
    {"videoDraft", true},
    {"videoReturnLastFrame", true},
    {"videoArkPrivateAssetUpload", true},
    {"count", false},
    {"videoSeconds", false},
    {"audioSpeed", false},
    {"audioPitch", false},
    {"audioVolume", false},
};

// Ties a JSON key to a member of Config. The table drives reading and writing alike; `omit_empty`
// matters to writing only, where it leaves the key out instead of storing "".
struct StringField {
  std::string_view key;
  std::string Config::*member;
  bool omit_empty;
};
constexpr StringField kConfigStrings[] = {
    {"channelId", &Config::channel_id, false},
    {"credentialRef", &Config::credential_ref, true},
    {"mediaProtocolVersion", &Config::media_protocol_version, true},
    {"channelModelKey", &Config::channel_model_key, true},
    {"variantId", &Config::variant_id, true},
    {"providerModelKey", &Config::provider_model_key, true},
    {"apiFormat", &Config::api_format, false},
    {"interfaceType", &Config::interface_type, false},
    {"baseUrl", &Config::base_url, false},
    {"referenceAssetOrigin", &Config::reference_asset_origin, true},
};
// Calls visit(key, text, omit_empty) for each option after "headers", in
// their written order; `text` is the option's stored text, mutable when
// `c` is.
template <class C, class Visit>
void ForEachOption(C& c, Visit&& visit) {
  // Being a template over C, the one list serves ConfigFromObject with a mutable Config and
  // ConfigToObject with a const one. Reordering the calls, renaming a key or flipping a flag
  // changes the stored form.
  visit("model", c.model, false);
  visit("size", c.size, false);
  visit("quality", c.quality, false);
  visit("transparentBackground", c.transparent_background.text, false);
  visit("seedreamMode", c.seedream.mode, true);
  visit("seedreamMaxImages", c.seedream.max_images.text, true);
  visit("seedreamOutputFormat", c.seedream.output_format, true);
  visit("seedreamOptimize", c.seedream.optimize, true);
  visit("seedreamWatermark", c.seedream.watermark.text, true);
  visit("count", c.count.text, false);
  visit("videoSeconds", c.video_seconds.text, false);
  visit("vquality", c.vquality, false);
  visit("videoGenerateAudio", c.video_generate_audio.text, false);
  visit("videoWatermark", c.video_watermark.text, false);
  visit("videoDraft", c.video_draft.text, false);
  visit("videoReturnLastFrame", c.video_return_last_frame.text, true);
  visit("videoArkPrivateAssetUpload", c.ark.private_asset_upload.text, false);
  visit("audioVoice", c.audio_voice, false);
  visit("audioFormat", c.audio_format, false);
  visit("audioSpeed", c.audio_speed.text, false);
  visit("audioPitch", c.audio_pitch.text, true);
  visit("audioVolume", c.audio_volume.text, true);
  visit("audioInstructions", c.audio_instructions, false);
  visit("systemPrompt", c.system_prompt, false);
}

// Turns the tolerated scalars into their literal text in place.
Status NormaliseScalars(json::object& o, const Literals& literals, std::string_view prefix) {
  // Must run before the options are read, since ReadString takes strings only. With prefix
  // "config", an audioSpeed of 1.250 is looked up as "config/audioSpeed" and becomes the string
  // "1.250"; with an empty prefix the path is just "audioSpeed". Strings pass unchanged and
  // unchecked. A boolean for count, or a number for videoDraft, fails.
  for (const ScalarKey& s : kScalarKeys) {
    json::value* v = o.if_contains(s.key);
    if (!v || v->is_null() || v->is_string()) continue;
    if (s.boolean && v->is_bool()) {
      *v = v->as_bool() ? "true" : "false";
      continue;
    }
    if (!s.boolean && v->is_number()) {
      std::string path =
          prefix.empty() ? std::string(s.key) : std::string(prefix) + "/" + std::string(s.key);
      auto it = literals.find(path);
      // Without a recorded literal the call fails; formatting the parsed number instead could
      // change its digits.
      if (it == literals.end()) return Fail("invalid scalar type for " + std::string(s.key));
      *v = json::string(it->second);
      continue;
    }
    return Fail("invalid scalar type for " + std::string(s.key));
  }
  return Ok();
}

// Merges the object into `c`. It takes its own copy of the object because NormaliseScalars edits
// it in place. `prefix` is the path of this object within the scanned text and must match it, or
// no number literal is found. An error can leave `c` half updated, which is why the decoders pass
// a copy of the caller's record.
Status ConfigFromObject(json::object o, const Literals& literals, std::string_view prefix,
                        Config& c) {
  ZX_RETURN_IF_ERROR(NormaliseScalars(o, literals, prefix));
  for (const StringField& f : kConfigStrings) ZX_RETURN_IF_ERROR(ReadString(o, f.key, c.*f.member));
  // The visitor cannot stop ForEachOption, so the first error is kept here and the remaining
  // visits do nothing.
  Status options = Ok();
  ForEachOption(c, [&](std::string_view key, std::string& text, bool) {
    if (options) options = ReadString(o, key, text);
  });
  ZX_RETURN_IF_ERROR(options);
  // An absent or null secret keeps the one in the record; an empty string overwrites it.
  for (std::string_view key : {"apiKey", "secretKey"}) {
    ZX_RETURN_IF_ERROR(ReadString(o, key, key == "apiKey" ? c.api_key : c.secret_key));
  }
  if (const json::value* v = JsonFind(o, "referenceMediaTransport"); v && !v->is_null()) {
    if (!v->is_object()) return Fail(TypeError("referenceMediaTransport", "object", *v));
    // The map is replaced as a whole, not merged: entries missing from the new object are gone.
    std::map<std::string, std::string> transport;
    for (const auto& [k, item] : v->as_object()) {
      if (!item.is_string()) return Fail(TypeError("referenceMediaTransport", "string", item));
      transport[std::string(k)] = std::string(item.as_string());
    }
    c.reference_media_transport = std::move(transport);
  }
  // Headers are replaced as a list, too. Null keeps the current ones, so only [] clears them. A
  // header without a name or value gets an empty string there.
  if (const json::value* v = JsonFind(o, "headers"); v && !v->is_null()) {
    if (!v->is_array()) return Fail(TypeError("headers", "array", *v));
    std::vector<outbound::OutboundHeader> headers;
    for (const json::value& item : v->as_array()) {
      if (!item.is_object()) return Fail(TypeError("headers", "object", item));
      outbound::OutboundHeader h;
      ZX_RETURN_IF_ERROR(ReadString(item.as_object(), "name", h.name));
      ZX_RETURN_IF_ERROR(ReadString(item.as_object(), "value", h.value));
      headers.push_back(std::move(h));
    }
    c.headers = std::move(headers);
  }
  if (const json::value* v = JsonFind(o, "capabilityConfig"); v && !v->is_null()) {
    // The catalogue's decoder takes text, so the value is written out again for it. When it yields
    // no config, the current one stays.
    ZX_ASSIGN_OR_RETURN(auto decoded, modelcatalog::DecodeModelCapabilityConfig(WriteJson(*v)));
    if (decoded) c.capability_config = std::move(*decoded);
  }
  ZX_RETURN_IF_ERROR(ReadOptString(o, "imageCapabilitiesVersion", c.image_capabilities_version));
  ZX_RETURN_IF_ERROR(ReadOptString(o, "videoCapabilitiesVersion", c.video_capabilities_version));
  return Ok();
}

json::value NullOr(const JsonMap& map) {
  if (!map) return nullptr;
  return json::value(*map.get());
}

// Builds the stored form of a configuration. Secrets and header values are copied as the record
// holds them; nothing is masked at this stage.
json::object ConfigToObject(const Config& c) {
  json::object o;
  for (const StringField& f : kConfigStrings) {
    if (f.omit_empty && (c.*f.member).empty()) continue;
    o[f.key] = c.*f.member;
  }
  if (!c.reference_media_transport.empty()) {
    json::object transport;
    for (const auto& [k, v] : c.reference_media_transport) transport[k] = v;
    o["referenceMediaTransport"] = std::move(transport);
  }
  o["apiKey"] = c.api_key;
  o["secretKey"] = c.secret_key;
  // An empty list is stored as null, not as [].
  if (c.headers.empty()) {
    o["headers"] = nullptr;
  } else {
    json::array headers;
    for (const auto& h : c.headers)
      headers.push_back(json::object{{"name", h.name}, {"value", h.value}});
    o["headers"] = std::move(headers);
  }
  ForEachOption(c, [&](std::string_view key, const std::string& text, bool omit_empty) {
    if (!omit_empty || !text.empty()) o[key] = text;
  });
  o["capabilityConfig"] = c.capability_config
                              ? modelcatalog::ModelCapabilityConfigToJson(*c.capability_config)
                              : json::value(nullptr);
  // Unlike capabilityConfig, which is null when unset, an unset version leaves its key out. A
  // version that is set but empty is still written.
  if (c.image_capabilities_version) o["imageCapabilitiesVersion"] = *c.image_capabilities_version;
  if (c.video_capabilities_version) o["videoCapabilitiesVersion"] = *c.video_capabilities_version;
  return o;
}

// Every member is written, empty strings and zeros included, in contrast to the sparse form of
// EraseToObject.
json::object MediaToObject(const Media& m) {
  return json::object{{"id", m.id},
                      {"name", m.name},
                      {"type", m.type},
                      {"dataUrl", m.data_url},
                      {"url", m.url},
                      {"storageKey", m.storage_key},
                      {"mimeType", m.mime_type},
                      {"bytes", m.bytes},
                      {"width", m.width},
                      {"height", m.height},
                      {"durationMs", m.duration_ms}};
}

// Fills `m` in place and stops at the first error with the earlier members already changed, so
// callers pass a local record and store it only on success.
Status MediaFromObject(const json::object& o, Media& m) {
  ZX_RETURN_IF_ERROR(ReadString(o, "id", m.id));
  ZX_RETURN_IF_ERROR(ReadString(o, "name", m.name));
  ZX_RETURN_IF_ERROR(ReadString(o, "type", m.type));
  ZX_RETURN_IF_ERROR(ReadString(o, "dataUrl", m.data_url));
  ZX_RETURN_IF_ERROR(ReadString(o, "url", m.url));
  ZX_RETURN_IF_ERROR(ReadString(o, "storageKey", m.storage_key));
  ZX_RETURN_IF_ERROR(ReadString(o, "mimeType", m.mime_type));
  ZX_RETURN_IF_ERROR(ReadInt(o, "bytes", m.bytes));
  ZX_RETURN_IF_ERROR(ReadInt(o, "width", m.width));
  ZX_RETURN_IF_ERROR(ReadInt(o, "height", m.height));
  ZX_RETURN_IF_ERROR(ReadInt(o, "durationMs", m.duration_ms));
  return Ok();
}

json::value MediaList(const std::vector<Media>& list) {
  if (list.empty()) return nullptr;
  json::array out;
  for (const Media& m : list) out.push_back(MediaToObject(m));
  return out;
}

// Null clears the list, which matches MediaList writing an empty one as null. A given array
// replaces the old list; its items start from a blank Media and inherit nothing from the item
// formerly at that position.
Status ReadMediaList(const json::object& o, std::string_view key, std::vector<Media>& out) {
  const json::value* v = JsonFind(o, key);
  if (!v) return Ok();
  if (v->is_null()) {
    out.clear();
    return Ok();
  }
  if (!v->is_array()) return Fail(TypeError(key, "array", *v));
  std::vector<Media> items;
  for (const json::value& item : v->as_array()) {
    if (!item.is_object()) return Fail(TypeError(key, "object", item));
    Media m;
    ZX_RETURN_IF_ERROR(MediaFromObject(item.as_object(), m));
    items.push_back(std::move(m));
  }
  out = std::move(items);
  return Ok();
}

// Writes only what is set: empty strings, false switches and a zero byte limit are left out. Read
// back into a record that already holds such a member, the missing key keeps the old value.
json::object EraseToObject(const SubtitleEraseOptions& e) {
  json::object o;
  auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  text("eraseType", e.erase_type);
  text("eraseMethod", e.erase_method);
  text("subtitleModel", e.subtitle_model);
  text("watermarkModel", e.watermark_model);
  text("privacyModel", e.privacy_model);
  if (!e.privacy_targets.empty()) {
    json::array targets;
    for (const auto& t : e.privacy_targets) targets.push_back(json::string(t));
    o["privacyTargets"] = std::move(targets);
  }
  // A region without coordinates is still written, as {}, and reads back as a region that is
  // present. Each coordinate is tested for presence, not for zero, so x = 0 is stored.
  if (e.region) {
    json::object r;
    if (e.region->x) r["x"] = *e.region->x;
    if (e.region->y) r["y"] = *e.region->y;
    if (e.region->width) r["width"] = *e.region->width;
    if (e.region->height) r["height"] = *e.region->height;
    o["region"] = std::move(r);
  }
  if (e.ocr_extract) o["ocrExtract"] = true;
  text("subtitleLang", e.subtitle_lang);
  text("subtitleFormat", e.subtitle_format);
  if (e.translate) o["translate"] = true;
  text("translateDstLang", e.translate_dst_lang);
  if (e.subtitle_embed_id) o["subtitleEmbedId"] = *e.subtitle_embed_id;
  if (e.use_original_pos) o["useOriginalPos"] = *e.use_original_pos;
  if (e.use_original_size) o["useOriginalSize"] = *e.use_original_size;
  if (e.max_video_bytes != 0) o["maxVideoBytes"] = e.max_video_bytes;
  return o;
}

Status EraseFromObject(const json::object& o, SubtitleEraseOptions& e) {
  ZX_RETURN_IF_ERROR(ReadString(o, "eraseType", e.erase_type));
  ZX_RETURN_IF_ERROR(ReadString(o, "eraseMethod", e.erase_method));
  ZX_RETURN_IF_ERROR(ReadString(o, "subtitleModel", e.subtitle_model));
  ZX_RETURN_IF_ERROR(ReadString(o, "watermarkModel", e.watermark_model));
  ZX_RETURN_IF_ERROR(ReadString(o, "privacyModel", e.privacy_model));
  ZX_RETURN_IF_ERROR(ReadStrings(o, "privacyTargets", e.privacy_targets));
  Status status = Ok();
  if (const json::object* r = ObjectOrNull(o, "region", status)) {
    // Starts from the region already held, so {"x":0.1} over x 0.5 and width 0.2 gives x 0.1 and
    // keeps the width.
    SubtitleEraseRegion region = e.region.value_or(SubtitleEraseRegion{});
    ZX_RETURN_IF_ERROR(ReadOptDouble(*r, "x", region.x));
    ZX_RETURN_IF_ERROR(ReadOptDouble(*r, "y", region.y));
    ZX_RETURN_IF_ERROR(ReadOptDouble(*r, "width", region.width));
    ZX_RETURN_IF_ERROR(ReadOptDouble(*r, "height", region.height));
    e.region = region;
  }
  // Catches a region of the wrong type, for which the block above was skipped.
  ZX_RETURN_IF_ERROR(status);
  ZX_RETURN_IF_ERROR(ReadBool(o, "ocrExtract", e.ocr_extract));
  ZX_RETURN_IF_ERROR(ReadString(o, "subtitleLang", e.subtitle_lang));
  ZX_RETURN_IF_ERROR(ReadString(o, "subtitleFormat", e.subtitle_format));
  ZX_RETURN_IF_ERROR(ReadBool(o, "translate", e.translate));
  ZX_RETURN_IF_ERROR(ReadString(o, "translateDstLang", e.translate_dst_lang));
  ZX_RETURN_IF_ERROR(ReadOptInt(o, "subtitleEmbedId", e.subtitle_embed_id));
  ZX_RETURN_IF_ERROR(ReadOptBool(o, "useOriginalPos", e.use_original_pos));
  ZX_RETURN_IF_ERROR(ReadOptBool(o, "useOriginalSize", e.use_original_size));
  ZX_RETURN_IF_ERROR(ReadInt(o, "maxVideoBytes", e.max_video_bytes));
  return Ok();
}

// Merges a request into `in`. Nested records are updated in a local copy first and stored once
// they have been read completely; config and textOptions are changed in place. The members that
// Input fills while running are not read.
Status InputFromObject(const json::object& o, const Literals& literals, Input& in) {
  // One status serves every ObjectOrNull call below, and each call is followed by a check before
  // the next, so an error cannot be carried past its own member.
  Status status = Ok();
  if (const json::object* u = ObjectOrNull(o, "upscale", status)) {
    UpscaleOptions up = in.upscale.value_or(UpscaleOptions{});
    ZX_RETURN_IF_ERROR(ReadInt(*u, "factor", up.factor));
    ZX_RETURN_IF_ERROR(ReadString(*u, "outputFormat", up.output_format));
    ZX_RETURN_IF_ERROR(ReadInt(*u, "maxVideoBytes", up.max_video_bytes));
    in.upscale = std::move(up);
  }
  ZX_RETURN_IF_ERROR(status);
  if (const json::object* e = ObjectOrNull(o, "subtitleErase", status)) {
    SubtitleEraseOptions erase = in.subtitle_erase.value_or(SubtitleEraseOptions{});
    ZX_RETURN_IF_ERROR(EraseFromObject(*e, erase));
    in.subtitle_erase = std::move(erase);
  }
  ZX_RETURN_IF_ERROR(status);
  ZX_RETURN_IF_ERROR(ReadString(o, "mode", in.mode));
  ZX_RETURN_IF_ERROR(ReadString(o, "prompt", in.prompt));
  if (const json::object* c = ObjectOrNull(o, "config", status)) {
    // The literals were scanned from the whole request, so the options' paths begin with "config".
    ZX_RETURN_IF_ERROR(ConfigFromObject(*c, literals, "config", in.config));
  }
  ZX_RETURN_IF_ERROR(status);
  ZX_RETURN_IF_ERROR(ReadMediaList(o, "referenceImages", in.reference_images));
  ZX_RETURN_IF_ERROR(ReadMediaList(o, "referenceVideos", in.reference_videos));
  ZX_RETURN_IF_ERROR(ReadMediaList(o, "referenceAudios", in.reference_audios));
  // Null keeps the current conversation, unlike the media lists above, and an array replaces it
  // whole.
  if (const json::value* v = JsonFind(o, "textHistory"); v && !v->is_null()) {
    if (!v->is_array()) return Fail(TypeError("textHistory", "array", *v));
    std::vector<TextMessage> history;
    for (const json::value& item : v->as_array()) {
      if (!item.is_object()) return Fail(TypeError("textHistory", "object", item));
      TextMessage m;
      ZX_RETURN_IF_ERROR(ReadString(item.as_object(), "role", m.role));
      ZX_RETURN_IF_ERROR(ReadString(item.as_object(), "content", m.content));
      history.push_back(std::move(m));
    }
    in.text_history = std::move(history);
  }
  if (const json::object* m = ObjectOrNull(o, "mask", status)) {
    // A mask is merged member by member into the one already held; null leaves that one in place.
    Media mask = in.mask.value_or(Media{});
    ZX_RETURN_IF_ERROR(MediaFromObject(*m, mask));
    in.mask = std::move(mask);
  }
  ZX_RETURN_IF_ERROR(status);
  ZX_RETURN_IF_ERROR(ReadMap(o, "metadata", in.metadata));
  if (const json::object* a = ObjectOrNull(o, "agentRequests", status)) {
    // Bodies not mentioned are kept, and a body given as null is cleared, by the rule of ReadMap.
    AgentToolRequests agent = in.agent_requests.value_or(AgentToolRequests{});
    ZX_RETURN_IF_ERROR(ReadMap(*a, "canonical", agent.canonical));
    ZX_RETURN_IF_ERROR(ReadMap(*a, "responses", agent.responses));
    ZX_RETURN_IF_ERROR(ReadMap(*a, "chatCompletion", agent.chat_completion));
    ZX_RETURN_IF_ERROR(ReadMap(*a, "claude", agent.claude));
    ZX_RETURN_IF_ERROR(ReadMap(*a, "gemini", agent.gemini));
    in.agent_requests = std::move(agent);
  }
  ZX_RETURN_IF_ERROR(status);
  if (const json::object* t = ObjectOrNull(o, "textOptions", status)) {
    ZX_RETURN_IF_ERROR(ReadOptBool(*t, "stream", in.text_options.stream));
    ZX_RETURN_IF_ERROR(ReadBool(*t, "thinking", in.text_options.thinking));
  }
  // Carries the error of a textOptions value that is not an object.
  return status;
}

// Builds the stored form of a request. The two managed tool options are left out when unset, while
// mask, agentRequests and empty lists are written as null. The members filled while the request
// runs are not written.
json::object InputToObject(const Input& in) {
  json::object o;
  if (in.upscale) {
    json::object u{{"factor", in.upscale->factor}};
    if (!in.upscale->output_format.empty()) u["outputFormat"] = in.upscale->output_format;
    if (in.upscale->max_video_bytes != 0) u["maxVideoBytes"] = in.upscale->max_video_bytes;
    o["upscale"] = std::move(u);
  }
  if (in.subtitle_erase) o["subtitleErase"] = EraseToObject(*in.subtitle_erase);
  o["mode"] = in.mode;
  o["prompt"] = in.prompt;
  o["config"] = ConfigToObject(in.config);
  o["referenceImages"] = MediaList(in.reference_images);
  o["referenceVideos"] = MediaList(in.reference_videos);
  o["referenceAudios"] = MediaList(in.reference_audios);
  if (in.text_history.empty()) {
    o["textHistory"] = nullptr;
  } else {
    json::array history;
    for (const auto& m : in.text_history) {
      history.push_back(json::object{{"role", m.role}, {"content", m.content}});
    }
    o["textHistory"] = std::move(history);
  }
  o["mask"] = in.mask ? json::value(MediaToObject(*in.mask)) : json::value(nullptr);
  o["metadata"] = NullOr(in.metadata);
  if (in.agent_requests) {
    json::object a;
    // Only canonical is left out when absent; the other four bodies are always present, as null if
    // need be.
    if (in.agent_requests->canonical) a["canonical"] = NullOr(in.agent_requests->canonical);
    a["responses"] = NullOr(in.agent_requests->responses);
    a["chatCompletion"] = NullOr(in.agent_requests->chat_completion);
    a["claude"] = NullOr(in.agent_requests->claude);
    a["gemini"] = NullOr(in.agent_requests->gemini);
    o["agentRequests"] = std::move(a);
  } else {
    o["agentRequests"] = nullptr;
  }
  json::object text_options;
  // Null stands for "not set", which stays distinct from an explicit false.
  text_options["stream"] =
      in.text_options.stream ? json::value(*in.text_options.stream) : json::value(nullptr);
  text_options["thinking"] = in.text_options.thinking;
  o["textOptions"] = std::move(text_options);
  return o;
}

// Parses the text into an object and fills `literals` from the same text. The kind is checked
// before the scan, so an array or a bare number fails without a second pass.
Result<json::object> ParseTop(std::string_view text, Literals& literals) {
  ZX_ASSIGN_OR_RETURN(json::value v, ParseJson(text));
  if (!v.is_object())
    return Fail(Error::New("invalid value: expected object, got " + std::string(JsonKindName(v))));
  ZX_ASSIGN_OR_RETURN(literals, ScanLiterals(text));
  return std::move(v.as_object());
}

}  // namespace

// Case and outer spaces are ignored: " Local " counts as local. A blank provider counts as local
// too, and every other name as object storage.
bool ResourceInfo::UsesObjectStorage() const {
  std::string p = ToLowerAscii(Trim(provider));
  return !p.empty() && p != "local";
}

// The resource's own kind and MIME type are asked first; `media` is consulted only when neither
// says image.
bool ResourceInfo::LooksLikeImage(const Media* media) const {
  if (ToLowerAscii(kind) == "image") return true;
  if (ToLowerAscii(mime_type).starts_with("image/")) return true;
  if (media) {
    std::string hint = Trim(media->mime_type);
    // The type is a fallback for a blank MIME type, not a second chance: "video/mp4" with type
    // "image/png" is no image. The bare word "image" does not match either, as the slash is
    // required.
    if (hint.empty()) hint = Trim(media->type);
    return ToLowerAscii(hint).starts_with("image/");
  }
  return false;
}

// The text null succeeds and changes nothing.
Status DecodeConfig(std::string_view text, Config& config) {
  if (Trim(text) == "null") return Ok();
  Literals literals;
  ZX_ASSIGN_OR_RETURN(json::object o, ParseTop(text, literals));
  // Work goes on in a copy, so any error leaves the caller's record exactly as it was.
  Config decoded = config;
  ZX_RETURN_IF_ERROR(ConfigFromObject(std::move(o), literals, "", decoded));
  config = std::move(decoded);
  return Ok();
}

// Follows the same steps as DecodeConfig, again replacing `input` only after the whole request has
// been read.
Status DecodeInput(std::string_view text, Input& input) {
  if (Trim(text) == "null") return Ok();
  Literals literals;
  ZX_ASSIGN_OR_RETURN(json::object o, ParseTop(text, literals));
  Input decoded = input;
  ZX_RETURN_IF_ERROR(InputFromObject(o, literals, decoded));
  input = std::move(decoded);
  return Ok();
}

// Decodes onto a default Input, so missing keys take the defaults of the record, and the text null
// yields a default request.
Result<Input> ParseInput(std::string_view text) {
  Input input;
  ZX_RETURN_IF_ERROR(DecodeInput(text, input));
  return input;
}

std::string EncodeConfig(const Config& config) { return WriteJson(ConfigToObject(config)); }
std::string EncodeInput(const Input& input) { return WriteJson(InputToObject(input)); }

}  // namespace zolvex::generation
