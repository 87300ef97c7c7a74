// The recipe map of a workflow template: for every generation and character
// replacement step, the complete task request it submits, the channel it is
// pinned to and the bindings that say which part of the request each
// upstream node replaces when the workflow runs. A recipe can hold provider
// credentials in clear, so the map leaves the compiler only sealed with the
// workspace key; definitions and run states stay readable.
//
// Values and pure functions; safe from any thread. Recipe JSON is never
// logged nor put into an error text.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"

namespace zolvex::canvasworkflow {

inline constexpr char kBindingPrompt[] = "prompt";
inline constexpr char kBindingPromptMention[] = "promptMention";

// JSON keys are the field names as written.
struct Binding {
  std::string node_id;          // "NodeID"
  std::string field;            // "Field"
  int64_t index = 0;            // "Index": byte offset in the prompt, or the slot position
  std::string original;         // "Original"
  std::string reference_label;  // "ReferenceLabel"

  friend bool operator==(const Binding&, const Binding&) = default;
};

struct RecipeRequest {
  std::string project_id;        // "projectId"
  std::string type;              // "type"
  std::string operation;         // "operation"
  std::string prompt;            // "prompt"
  std::string provider;          // "provider"
  std::string model;             // "model"
  std::string logical_model_id;  // "logicalModelId"
  boost::json::object input;     // "input"
};

struct Recipe {
  int64_t output_count = 0;                   // "OutputCount"
  RecipeRequest request;                      // "Request"
  std::vector<Binding> bindings;              // "Bindings", null when empty
  std::string channel_id;                     // "ChannelID"
  std::string video_duration_source_node_id;  // "VideoDurationSourceNodeID"
};

using RecipesByNode = std::map<std::string, Recipe, std::less<>>;

// Every field written, in declared order; the input's objects with sorted
// keys, as the recipe map's own keys are.
boost::json::value RecipeRequestToJson(const RecipeRequest& request);
boost::json::value RecipeToJson(const Recipe& recipe);
Result<RecipeRequest> RecipeRequestFromJson(const boost::json::value& v);
Result<Recipe> RecipeFromJson(const boost::json::value& v);
// The map's JSON text: sorted node ids, compact, with the \u003c \u003e
// \u0026 escapes.
std::string EncodeRecipes(const RecipesByNode& recipes);
Result<RecipesByNode> ParseRecipes(std::string_view text);

// Why a stored recipe blob could not be read: it did not open (a changed
// workspace key) or it opened to something that is not a recipe map. The
// error's text is the cause's.
struct RecipeError {
  bool decrypt = false;
};

using DecryptFunc = std::function<Result<std::string>(std::string_view)>;
// Opens the blob (a value without the sealed prefix opens to itself, as the
// decrypt function decides) and reads the map; failures carry RecipeError.
Result<RecipesByNode> DecodeRecipes(const DecryptFunc& decrypt, std::string_view blob);

}  // namespace zolvex::canvasworkflow
