// Style profiles: the structured JSON document of a visual style (style
// prompt, global negative prompt, descriptive fields and up to twenty
// execution assets an image model may or may not be able to apply), its
// validation, and the normalisation of a user's own saved profiles.
//
// A project keeps a snapshot of such a document; the user's "我的风格" rows
// keep normalised copies whose preset and source ids are the row's own id.
//
// Pure functions and value types, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"

namespace zolvex::prompts {

struct StyleProfileAssetParameters {
  std::string sampler;
  std::optional<int64_t> steps;
  std::optional<double> cfg;
  std::string size;
};

struct StyleProfileAssetLicense {
  std::optional<bool> commercial;
  std::string note;
  std::string source;
  std::string captured_at;
};

struct StyleProfileAsset {
  std::string id;
  std::string kind;  // "lora", "template", "reference", "prompt"
  std::string provider;
  std::string title;
  std::optional<bool> enabled;  // only an explicit false switches it off
  std::string source_id;
  std::string source_url;
  std::string model;
  std::string version;
  std::vector<std::string> base_models;
  std::vector<std::string> trigger_words;
  std::string prompt_fragment;
  std::optional<double> weight;
  std::optional<StyleProfileAssetParameters> parameters;
  std::vector<std::string> reference_urls;
  std::vector<std::string> reference_resource_ids;
  std::string status;  // "draft", "validated", "unavailable"
  std::optional<StyleProfileAssetLicense> license;
};

struct StyleProfileDocument {
  int64_t schema_version = 0;
  std::string preset_id;
  std::string title;
  std::string description;
  std::vector<std::string> tags;
  std::string prompt;
  std::string negative_prompt;
  std::string cover_url;
  std::string source_profile_id;
  std::map<std::string, std::string> selection;
  // Missing or null in the text reads as nullopt, which validation refuses.
  std::optional<std::vector<StyleProfileAsset>> assets;
  std::string execution_policy;  // "", "compatible-fallback", "strict-assets"
  std::string source;            // "builtin", "user", "external"
  int64_t revision = 0;
};

// The document in a text; fails when the text is not JSON of the document's
// shape (a member of the wrong type included).
Result<StyleProfileDocument> DecodeStyleProfileDocument(std::string_view text);
// The same over an existing document: the members the text holds (not
// null) replace the document's, selection entries are added to its map, and
// the rest keep their values. A refused text changes nothing.
Status DecodeStyleProfileDocumentOver(std::string_view text, StyleProfileDocument& document);
// The document's JSON text, members in their fixed order.
std::string EncodeStyleProfileDocument(const StyleProfileDocument& document);

// The trimmed text when it is a valid document; a blank text is valid and
// gives "" (no style). Refusals are plain errors with the message alone.
Result<std::string> ValidateStyleProfileJSON(std::string_view text);
// That a project's preset id matches its snapshot's.
Status ValidateStyleProfilePreset(std::string_view preset_id, std::string_view document_text);
// Trimmed items without the blank ones, order kept.
std::vector<std::string> NonEmptyStyleProfileStrings(const std::vector<std::string>& items);

struct NormalizedStyleProfile {
  std::string json;
  StyleProfileDocument document;
};
// A user's profile: validated, limited, trimmed, made a "user" profile at
// `revision` whose preset and source ids are `preset_id` (when not blank).
Result<NormalizedStyleProfile> NormalizeUserStyleProfileJSON(std::string_view text,
                                                             std::string_view preset_id,
                                                             int64_t revision);

}  // namespace zolvex::prompts
