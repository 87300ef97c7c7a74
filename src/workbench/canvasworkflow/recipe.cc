/*
 * Turns recipe maps into JSON text and back, with one writer and one reader per nesting level.
 * Writing runs from EncodeRecipes down through RecipeToJson to RecipeRequestToJson; reading runs
 * from DecodeRecipes through ParseRecipes down to RecipeFromJson and RecipeRequestFromJson, and
 * the first error at any level ends the whole read. The readers take null for the map, a request,
 * a binding list or an input as empty, while another wrong JSON kind in those places is an error.
 * Nothing is kept between calls.
 */
#include "workbench/canvasworkflow/recipe.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "workbench/canvasworkflow/json_fields.h"

namespace zolvex::canvasworkflow {
namespace {

namespace json = boost::json;

// The input as the canonical writer orders it: every object's keys sorted.
json::object SortedInput(const json::object& input) {
  // Boost.JSON objects keep insertion order, so the sorting is done by writing and parsing again:
  // {"z":1,"a":2} comes back as {"a":2,"z":1}. If the second parse fails, the input goes out in
  // its own order instead of being dropped.
  auto sorted = ParseJson(WriteCanonicalJson(input));
  return sorted && sorted->is_object() ? std::move(sorted->get_object()) : input;
}

// The returned pointer points into v, so v has to outlive it. The callers pass a fixed name as
// what, which keeps recipe content out of the error text.
Result<const json::object*> ObjectOf(const json::value& v, std::string_view what) {
  if (!v.is_object()) return Fail(fmt::format("{} is not an object", what));
  return &v.get_object();
}

// The error's own text is left empty so that the cause supplies the message; callers tell the two
// failures apart by the attached RecipeError.
Error RecipeFailure(bool decrypt, const Error& cause) {
  return Error::WithDetail(RecipeError{decrypt}, "", Error::TextMode::kContext, &cause);
}

}  // namespace

json::value RecipeRequestToJson(const RecipeRequest& r) {
  // The order of this list is the key order in the encoded text, so moving an entry changes the
  // output for the same recipe.
  return json::object{{"projectId", r.project_id},
                      {"type", r.type},
                      {"operation", r.operation},
                      {"prompt", r.prompt},
                      {"provider", r.provider},
                      {"model", r.model},
                      {"logicalModelId", r.logical_model_id},
                      {"input", SortedInput(r.input)}};
}

json::value RecipeToJson(const Recipe& r) {
  // Starting from null makes an empty list come out as "Bindings":null, not []. RecipeFromJson
  // reads either form back to an empty vector.
  json::value bindings = nullptr;
  if (!r.bindings.empty()) {
    json::array list;
    for (const Binding& b : r.bindings) {
      list.push_back(json::object{{"NodeID", b.node_id},
                                  {"Field", b.field},
                                  {"Index", b.index},
                                  {"Original", b.original},
                                  {"ReferenceLabel", b.reference_label}});
    }
    bindings = std::move(list);
  }
  return json::object{{"OutputCount", r.output_count},
                      {"Request", RecipeRequestToJson(r.request)},
                      {"Bindings", std::move(bindings)},
                      {"ChannelID", r.channel_id},
                      {"VideoDurationSourceNodeID", r.video_duration_source_node_id}};
}

Result<RecipeRequest> RecipeRequestFromJson(const json::value& v) {
  ZX_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(v, "recipe request"));
  RecipeRequest r;
  ZX_RETURN_IF_ERROR(fields::ReadText(*o, "projectId", &r.project_id));
  ZX_RETURN_IF_ERROR(fields::ReadText(*o, "type", &r.type));
  ZX_RETURN_IF_ERROR(fields::ReadText(*o, "operation", &r.operation));
  ZX_RETURN_IF_ERROR(fields::ReadText(*o, "prompt", &r.prompt));
  ZX_RETURN_IF_ERROR(fields::ReadText(*o, "provider", &r.provider));
  ZX_RETURN_IF_ERROR(fields::ReadText(*o, "model", &r.model));
  ZX_RETURN_IF_ERROR(fields::ReadText(*o, "logicalModelId", &r.logical_model_id));
  if (const json::value* input = JsonFind(*o, "input"); input != nullptr && !input->is_null()) {
    ZX_ASSIGN_OR_RETURN(const json::object* in, ObjectOf(*input, "recipe input"));
    // This has to copy, because in points into the caller's const value.
    r.input = *in;
  }
  return r;
}

Result<Recipe> RecipeFromJson(const json::value& v) {
  ZX_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(v, "recipe"));
  Recipe r;
  ZX_RETURN_IF_ERROR(fields::ReadInt(*o, "OutputCount", &r.output_count));
  if (const json::value* req = JsonFind(*o, "Request"); req != nullptr && !req->is_null()) {
    ZX_ASSIGN_OR_RETURN(r.request, RecipeRequestFromJson(*req));
  }
  if (const json::value* list = JsonFind(*o, "Bindings"); list != nullptr && !list->is_null()) {
    // get_array requires its value to be an array and does not report a mismatch as a Result, so
    // the kind is tested first.
    if (!list->is_array()) return Fail("recipe bindings are not a list");
    for (const json::value& item : list->get_array()) {
      ZX_ASSIGN_OR_RETURN(const json::object* b, ObjectOf(item, "recipe binding"));
      Binding binding;
      ZX_RETURN_IF_ERROR(fields::ReadText(*b, "NodeID", &binding.node_id));
      ZX_RETURN_IF_ERROR(fields::ReadText(*b, "Field", &binding.field));
      ZX_RETURN_IF_ERROR(fields::ReadInt(*b, "Index", &binding.index));
      ZX_RETURN_IF_ERROR(fields::ReadText(*b, "Original", &binding.original));
      ZX_RETURN_IF_ERROR(fields::ReadText(*b, "ReferenceLabel", &binding.reference_label));
      // Reached only when all five fields were read; one bad binding fails the recipe and is not
      // skipped.
      r.bindings.push_back(std::move(binding));
    }
  }
  ZX_RETURN_IF_ERROR(fields::ReadText(*o, "ChannelID", &r.channel_id));
  ZX_RETURN_IF_ERROR(
      fields::ReadText(*o, "VideoDurationSourceNodeID", &r.video_duration_source_node_id));
  return r;
}

std::string EncodeRecipes(const RecipesByNode& recipes) {
  json::object map;
  for (const auto& [id, recipe] : recipes) map[id] = RecipeToJson(recipe);  // sorted by the map
  JsonWriteOptions options;
  options.escape_html = true;
  return WriteJson(map, options);
}

Result<RecipesByNode> ParseRecipes(std::string_view text) {
  ZX_ASSIGN_OR_RETURN(json::value v, ParseJson(text));
  if (v.is_null()) return RecipesByNode{};
  ZX_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(v, "recipe map"));
  RecipesByNode out;
  for (const auto& [id, item] : *o) {
    ZX_ASSIGN_OR_RETURN(Recipe r, RecipeFromJson(item));
    // Keys in a json::object are unique, so emplace never finds the id already taken.
    out.emplace(std::string(id), std::move(r));
  }
  return out;
}

Result<RecipesByNode> DecodeRecipes(const DecryptFunc& decrypt, std::string_view blob) {
  auto opened = decrypt(blob);
  // The flag is true only when the decrypt call itself fails. Once the blob has opened, any
  // failure is reported with false, for example {"a":5}, where the recipe under "a" is not an
  // object.
  if (!opened) return Fail(RecipeFailure(true, opened.error()));
  auto recipes = ParseRecipes(*opened);
  if (!recipes) return Fail(RecipeFailure(false, recipes.error()));
  return recipes;
}

}  // namespace zolvex::canvasworkflow
