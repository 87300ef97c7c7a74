/*
 * Decodes channel presets from JSON, checks them and writes them back as JSON. LoadCatalog sorts
 * the files and runs each through DecodeChannelPreset and then Validate, stopping at the first
 * failure. Decoding goes over the text twice: Boost.JSON yields the values and RawConfigScanner
 * the raw capability documents, which are paired with the models by index. Clone encodes and
 * decodes again, so encoder and decoder must agree on the keys.
 */
#include "providers/providerpreset/preset.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <set>

#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/logger.h"
#include "base/kernel/text.h"
#include "providers/providerpreset/json_fields.h"
#include "providers/providerpreset/startup.h"

namespace zolvex::providerpreset {

namespace {

// Finds the raw text of each model's "capabilityConfig" in a preset file,
// so the document is kept as written (the decoded value would lose number
// literals such as 1.0). The text has already been parsed, so the scanner
// can assume it is well formed; it reads the first value only.
class RawConfigScanner {
 public:
  explicit RawConfigScanner(std::string_view text) : s_(text) {}

  // One entry per element of the top-level "models" list: the raw text of
  // its last "capabilityConfig" member, or nullopt.
  std::vector<std::optional<std::string_view>> Scan() {
    std::vector<std::optional<std::string_view>> found;
    Ws();
    if (!Peek('{')) return found;
    ++i_;
    while (true) {
      Ws();
      if (Peek('}') || i_ >= s_.size()) return found;
      // Keys are compared as written, escapes included. A model left without raw text gets its
      // document from WriteJson in the decoder.
      std::string_view key = String();
      Ws();
      ++i_;  // ':'
      Ws();
      if (key == "models" && Peek('[')) {
        // A repeated key replaces the earlier result, as the parser too keeps the last duplicate.
        found = Models();
      } else {
        Value();
      }
      Ws();
      if (Peek(',')) ++i_;
    }
  }

 private:
  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void Ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  // The raw content between the quotes.
  std::string_view String() {
    // Steps over the opening quote. In the loop a backslash takes the next character with it, so
    // an escaped quote does not end the string.
    size_t start = ++i_;
    while (i_ < s_.size() && s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    // The two-character step can carry i_ past the end, hence the min.
    std::string_view content = s_.substr(start, std::min(i_, s_.size()) - start);
    ++i_;
    return content;
  }
  // Skips one value of any kind and returns the text it covered. Brackets count only outside
  // strings: {"a":[1]} goes through depths 1, 2, 1, 0 and stops, while a string such as "a,]}" is
  // passed over whole.
  std::string_view Value() {
    size_t start = i_;
    if (Peek('"')) {
      String();
    } else if (Peek('{') || Peek('[')) {
      int depth = 0;
      while (i_ < s_.size()) {
        char c = s_[i_];
        if (c == '"') {
          String();
          continue;
        }
        ++i_;
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) break;
      }
    } else {
      while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && s_[i_] != ' ' &&
             s_[i_] != '\t' && s_[i_] != '\n' && s_[i_] != '\r')
        ++i_;
    }
    return s_.substr(start, i_ - start);
  }
  std::vector<std::optional<std::string_view>> Models() {
    std::vector<std::optional<std::string_view>> found;
    ++i_;  // '['
    while (true) {
      Ws();
      if (Peek(']') || i_ >= s_.size()) {
        ++i_;
        return found;
      }
      std::optional<std::string_view> config;
      if (Peek('{')) {
        ++i_;
        while (true) {
          Ws();
          if (Peek('}') || i_ >= s_.size()) {
            ++i_;
            break;
          }
          std::string_view key = String();
          Ws();
          ++i_;
          Ws();
          std::string_view value = Value();
          if (key == "capabilityConfig") config = value;
          Ws();
          if (Peek(',')) ++i_;
        }
      } else {
        Value();
      }
      // An element that is not an object gets an entry too, so index i here stays index i in the
      // parsed array.
      found.push_back(config);
      Ws();
      if (Peek(',')) ++i_;
    }
  }

  // A view of the caller's text. The views returned by Scan point into the same text and are valid
  // only as long as it lives.
  std::string_view s_;
  size_t i_ = 0;
};

Error Undeclared(std::string_view key) {
  return Error::New(fmt::format("unknown field {}", QuoteText(key)));
}

// Absent members keep the empty defaults of ModelProfile; whether that is acceptable is decided by
// Validate.
Result<ModelProfile> DecodeModelProfile(const boost::json::value& v,
                                        std::optional<std::string_view> raw_config) {
  if (!v.is_object())
    return Fail(fmt::format("field models: want an object, got {}", JsonKindName(v)));
  ModelProfile profile;
  for (const auto& member : v.get_object()) {
    std::string_view key = member.key();
    if (key == "model") {
      ZX_RETURN_IF_ERROR(fields::Read(member.value(), key, profile.model));
    } else if (key == "capability") {
      ZX_RETURN_IF_ERROR(fields::Read(member.value(), key, profile.capability));
    } else if (key == "protocol") {
      ZX_RETURN_IF_ERROR(fields::Read(member.value(), key, profile.protocol));
    } else if (key == "capabilityConfig") {
      // An explicit null is stored as the text null, which is not empty and so passes Validate; an
      // absent key leaves the field empty, which Validate refuses.
      profile.capability_config = raw_config ? std::string(*raw_config) : WriteJson(member.value());
    } else {
      return Fail(Undeclared(key));
    }
  }
  return profile;
}

}  // namespace

// Completeness is not judged here: {"id":"p"} decodes well, with defaults in the other fields, and
// is refused only by Validate.
Result<ChannelPreset> DecodeChannelPreset(std::string_view text) {
  boost::json::parse_options options;
  // Boost.JSON stops at 32 levels by default, too few for deeply nested metadata. Input nested
  // beyond the limit set here fails the parse.
  options.max_depth = kJsonMaxDepth;
  boost::json::parser parser(boost::json::storage_ptr(), options);
  boost::system::error_code ec;
  // write_some stops after the first complete value without objecting to what follows, and used
  // tells how far it got. Empty or cut-off text sets ec, so release below is reached only with a
  // finished value.
  size_t used = parser.write_some(text.data(), text.size(), ec);
  if (ec) return Fail(fmt::format("invalid JSON at offset {}: {}", used, ec.message()));
  boost::json::value root = parser.release();
  if (!root.is_object()) return Fail(fmt::format("want a JSON object, got {}", JsonKindName(root)));
  // Cutting at used keeps the scanner inside the value just parsed.
  auto raw_configs = RawConfigScanner(text.substr(0, used)).Scan();

  ChannelPreset preset;
  for (const auto& member : root.get_object()) {
    std::string_view key = member.key();
    const boost::json::value& value = member.value();
    if (key == "id") {
      ZX_RETURN_IF_ERROR(fields::Read(value, key, preset.id));
    } else if (key == "displayName") {
      ZX_RETURN_IF_ERROR(fields::Read(value, key, preset.display_name));
    } else if (key == "baseUrl") {
      ZX_RETURN_IF_ERROR(fields::Read(value, key, preset.base_url));
    } else if (key == "catalogProtocol") {
      ZX_RETURN_IF_ERROR(fields::Read(value, key, preset.catalog_protocol));
    } else if (key == "presetVersion") {
      ZX_RETURN_IF_ERROR(fields::Read(value, key, preset.preset_version));
    } else if (key == "pinned") {
      ZX_RETURN_IF_ERROR(fields::Read(value, key, preset.pinned));
    } else if (key == "legacyIds") {
      ZX_RETURN_IF_ERROR(fields::Read(value, key, preset.legacy_ids));
    } else if (key == "metadata") {
      if (value.is_null()) {
        preset.metadata.clear();
      } else if (!value.is_object()) {
        return Fail(fmt::format("field metadata: want an object, got {}", JsonKindName(value)));
      } else {
        preset.metadata = value.get_object();
      }
    } else if (key == "models") {
      preset.models.clear();
      // Null means no models, like an empty list.
      if (value.is_null()) continue;
      if (!value.is_array())
        return Fail(fmt::format("field models: want an array, got {}", JsonKindName(value)));
      const auto& list = value.get_array();
      for (size_t i = 0; i < list.size(); ++i) {
        std::optional<std::string_view> raw;
        if (i < raw_configs.size()) raw = raw_configs[i];
        ZX_ASSIGN_OR_RETURN(ModelProfile profile, DecodeModelProfile(list[i], raw));
        preset.models.push_back(std::move(profile));
      }
    } else {
      return Fail(Undeclared(key));
    }
  }
  return preset;
}

// Keys go out in a fixed order, and models is written even when empty. A key added here must also
// be known to DecodeChannelPreset, which refuses undeclared ones; otherwise Clone aborts.
std::string EncodeChannelPreset(const ChannelPreset& preset) {
  // Each capability document goes out as it came.
  JsonWriter w;
  w.BeginObject()
      .Text("id", preset.id)
      .Text("displayName", preset.display_name)
      .Text("baseUrl", preset.base_url)
      .Text("catalogProtocol", preset.catalog_protocol)
      .Int("presetVersion", preset.preset_version)
      .Bool("pinned", preset.pinned)
      .BeginArray("models");
  for (const ModelProfile& m : preset.models) {
    w.BeginObject()
        .Text("model", m.model)
        .Text("capability", m.capability)
        .Text("protocol", m.protocol);
    // Empty text is not a JSON value, so the key is dropped; decoding the result gives an empty
    // field again.
    if (!m.capability_config.empty()) w.Raw("capabilityConfig", m.capability_config);
    w.EndObject();
  }
  w.EndArray();
  // Unlike the capability documents, metadata is written from decoded values, so its number
  // literals may be spelled differently.
  if (!preset.metadata.empty()) w.Raw("metadata", WriteJson(preset.metadata));
  if (!preset.legacy_ids.empty()) w.Texts("legacyIds", preset.legacy_ids);
  return w.EndObject().Done();
}

// Returns a copy, so changes to the result do not reach the preset. Nothing is trimmed or
// case-folded: with a model "m", both "M" and " m" give nullopt.
std::optional<ModelProfile> ChannelPreset::Model(std::string_view model_id) const {
  for (const ModelProfile& m : models)
    if (m.model == model_id) return m;
  return std::nullopt;
}

ChannelPreset ChannelPreset::Clone() const {
  auto copy = DecodeChannelPreset(EncodeChannelPreset(*this));
  // Decoding fails when the encoded fields do not form valid JSON, for instance after
  // capability_config was set to broken text. The signature has no way to return an error, so the
  // process ends.
  if (!copy) {
    ProcessLogger("providerpreset")
        .Error("clone provider preset " + id + ": " + copy.error().Text());
    std::abort();
  }
  return std::move(*copy);
}

// The empty string is not in the list, so a model without a protocol fails Validate.
bool KnownProtocol(std::string_view protocol) {
  static constexpr std::string_view kKnown[] = {
      "newapi",      "newapi-channel-1", "newapi-channel-2", "xai-video",       "claude-api",
      "async-audio", "openai-audio",     "openai-image",     "chat-completion", "openai-response"};
  return std::find(std::begin(kKnown), std::end(kKnown), protocol) != std::end(kKnown);
}

// Looks at keys, not at string values. "API_Key" becomes "apikey" and matches, and "refresh_token"
// ends in "token"; "api-key" keeps its hyphen and "tokens" has another ending, so both pass.
bool ContainsSecretField(const boost::json::value& value) {
  // Iterative: metadata may nest deeply and must not exhaust the stack.
  std::vector<const boost::json::value*> todo{&value};
  while (!todo.empty()) {
    const boost::json::value* v = todo.back();
    todo.pop_back();
    if (v->is_object()) {
      for (const auto& member : v->get_object()) {
        std::string key = Trim(member.key());
        std::erase(key, '_');
        key = ToLowerAscii(key);
        if (key == "apikey" || key.ends_with("token") || key.ends_with("secret")) return true;
      }
      // Scalars hold no keys, so only objects and arrays are queued.
      for (const auto& member : v->get_object())
        if (member.value().is_object() || member.value().is_array())
          todo.push_back(&member.value());
    } else if (v->is_array()) {
      for (const auto& item : v->get_array())
        if (item.is_object() || item.is_array()) todo.push_back(&item);
    }
  }
  return false;
}

// The first failure is returned, so the order of checks decides the message: a preset with a blank
// name and version 0 reports its identity, not its version.
Status Validate(const ChannelPreset& preset) {
  if (Trim(preset.id).empty() || Trim(preset.display_name).empty() || Trim(preset.base_url).empty())
    return Fail("provider preset identity is incomplete");
  if (preset.preset_version <= 0) return Fail("provider preset must be versioned");
  if (ContainsSecretField(boost::json::value(preset.metadata)))
    return Fail("provider preset must not contain secrets");
  // Holds views of the model names, which preset keeps alive. Comparison is exact, so "Foo" and
  // "foo" may stand side by side.
  std::set<std::string_view> seen;
  for (const ModelProfile& m : preset.models) {
    if (Trim(m.model).empty() || Trim(m.capability).empty())
      return Fail("provider model identity is incomplete");
    if (!seen.insert(m.model).second)
      return Fail(fmt::format("duplicate provider model {}", QuoteText(m.model)));
    if (!KnownProtocol(m.protocol))
      return Fail(fmt::format("unknown provider protocol {}", QuoteText(m.protocol)));
    if (m.capability_config.empty() || !ParseJson(m.capability_config))
      return Fail(fmt::format("invalid capability config for {}", QuoteText(m.model)));
  }
  return Ok();
}

// One bad file fails the whole load, and no partial list is returned. Preset ids are not compared
// between files, so two files with one id yield two presets.
Result<std::vector<ChannelPreset>> LoadCatalog(std::span<const CatalogFile> files) {
  // The span is read-only, so a copy is sorted. This order is also the order of the result.
  std::vector<CatalogFile> sorted(files.begin(), files.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const CatalogFile& a, const CatalogFile& b) { return a.name < b.name; });
  std::vector<ChannelPreset> presets;
  for (const CatalogFile& file : sorted) {
    // The suffix is matched with its case, so c.JSON is skipped without being decoded.
    if (file.folder || !file.name.ends_with(".json")) continue;
    auto preset = DecodeChannelPreset(file.bytes);
    if (!preset)
      return Fail(Error::Wrap(fmt::format("decode provider preset {}", file.name), preset.error()));
    if (auto ok = Validate(*preset); !ok)
      return Fail(Error::Wrap(fmt::format("validate provider preset {}", file.name), ok.error()));
    presets.push_back(std::move(*preset));
  }
  return presets;
}

// Each call encodes and parses the whole table again, so repeated lookups are cheaper on one kept
// copy.
std::vector<ChannelPreset> BuiltinChannels() {
  std::vector<ChannelPreset> copies;
  for (const ChannelPreset& preset : LoadedTables().builtins) copies.push_back(preset.Clone());
  return copies;
}

}  // namespace zolvex::providerpreset
