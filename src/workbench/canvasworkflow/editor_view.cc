/*
 * Turns stored templates and the operation catalogue into what the editor displays.
 * EditorDefinition normalizes a copy of the definition, then rebuilds the configuration of
 * generation steps from their recipes, takes edge ports from the recipes' bindings and, for
 * presented templates, blanks resources the user is to supply or the run produces.
 * PresentOperations fills a copy of the catalogue with the configured channels' models and then
 * marks entries the local encoder cannot run. Both write a model choice as "channel::model", so a
 * step's stored choice can match an offered option.
 */
#include "workbench/canvasworkflow/editor_view.h"

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <filesystem>

#include "base/kernel/environment_names.h"
#include "base/kernel/json.h"
#include "providers/modelcatalog/catalogues/local_channel.h"
#include "workbench/canvasworkflow/materialize.h"
#include "workbench/canvasworkflow/media_operations.h"
#include "workbench/canvasworkflow/replacement_capability.h"

namespace zolvex::canvasworkflow {
namespace {

namespace json = boost::json;

// Models kept out of the generation and character replacement choices even when their capability
// fits. The match is exact, so another variant has to be added here.
constexpr const char* kTopazModels[] = {"topaz-proteus", "topaz-wonder-3.5", "topaz-standard-v2",
                                        "topaz-starlight-fast-2"};

// A scalar copied as it is; a text of "seed" or "videoSeconds" as its
// number, or nothing.
std::optional<json::value> EditorValue(std::string_view key, const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_string() && (key == "seed" || key == "videoSeconds")) {
    const std::string text(v->as_string());
    double number = 0;
    // The whole text has to be one number: "42" is taken, while "42s" stops early and is dropped,
    // as is an empty text.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (number == static_cast<double>(static_cast<int64_t>(number))) {
      return json::value(static_cast<int64_t>(number));
    }
    return json::value(number);
  }
  // Arrays, objects and null are dropped, so the editor's configuration holds plain scalars only.
  if (v->is_number() || v->is_bool() || v->is_string()) return *v;
  return std::nullopt;
}

// Recipes name a channel with a leading "@", so each earlier id is compared in that form.
bool PresentsManagedChannel(std::string_view channel) {
  if (channel == kManagedRecipeChannel) return true;
  // Read once and kept, since the earlier ids come from the built-in catalogue; initialization of
  // a local static is thread-safe.
  static const std::vector<std::string> legacy = OfficialLegacyIDs();
  for (const std::string& l : legacy) {
    if (channel == "@" + l) return true;
  }
  return false;
}

json::object EditorConfig(const Recipe& recipe) {
  json::object out;
  const json::object& input = recipe.request.input;
  const json::value* config_value = input.if_contains("config");
  // A named object, so the reference below has something to bind to when the input has no usable
  // configuration.
  const json::object empty;
  const json::object& config =
      config_value != nullptr && config_value->is_object() ? config_value->as_object() : empty;
  // A prompt in the input wins as soon as the key exists, even when it is empty or not a scalar;
  // the request's own prompt is used only when the key is missing.
  const json::value* prompt = input.if_contains("prompt");
  json::value fallback(recipe.request.prompt);
  if (auto v = EditorValue("prompt", prompt != nullptr ? prompt : &fallback)) {
    out["prompt"] = *v;
  }
  for (const char* key : {"size", "quality", "vquality", "videoSeconds", "seed"}) {
    if (auto v = EditorValue(key, config.if_contains(key))) out[key] = *v;
  }
  const std::string name =
      PresentsManagedChannel(recipe.channel_id) ? kManagedChannelID : recipe.channel_id;
  const std::string model = ConfigText(config.if_contains("model"));
  // Both parts are needed: with an empty channel the step shows no model choice, not a broken
  // "::model".
  if (!name.empty() && !model.empty()) out["modelOption"] = name + "::" + model;
  return out;
}

bool IsTopazModel(std::string_view model) {
  for (const char* id : kTopazModels) {
    if (model == id) return true;
  }
  return false;
}

// Points into the operation's own field list, so the caller's change lands in the catalogue copy.
// Null when the operation has no fields or not this one.
Field* EditableField(Operation& op, std::string_view key) {
  if (!op.fields) return nullptr;
  for (Field& f : *op.fields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

}  // namespace

Definition EditorDefinition(const RecipesByNode& recipes, const Definition& definition) {
  // Has to come first: it gives a plain generation node its "generate." operation id, which the
  // loop below selects by.
  Definition out = Normalize(definition);
  // Static because the lambda returns a reference. A step without a recipe is read from this blank
  // one and does not keep its stored configuration.
  static const Recipe kNone;
  auto recipe_of = [&](std::string_view id) -> const Recipe& {
    auto it = recipes.find(id);
    return it == recipes.end() ? kNone : it->second;
  };
  for (Node& node : out.nodes) {
    if (!node.operation_id.starts_with("generate.")) continue;
    node.config = EditorConfig(recipe_of(node.id));
    // An image recipe carries the video's clarity too; shown on a step
    // that has no such setting, the step's own check would refuse the
    // template when it is saved again unchanged.
    const Operation op = OperationByID(node.operation_id);
    for (auto it = node.config.begin(); it != node.config.end();) {
      const bool declared =
          op.fields && std::any_of(op.fields->begin(), op.fields->end(),
                                   [&](const Field& f) { return f.key == it->key(); });
      // Erasing yields the next member to look at, so the iterator advances only past a kept one.
      // An operation without fields loses every member.
      it = declared ? std::next(it) : node.config.erase(it);
    }
  }
  for (Edge& edge : out.edges) {
    // A port is taken over only when exactly one binding links the two nodes. If a source fills
    // two fields, the edge cannot tell which is meant and keeps its normalized port.
    const Binding* only = nullptr;
    int found = 0;
    for (const Binding& b : recipe_of(edge.to).bindings) {
      // Prompt bindings put text into the prompt and say nothing about a media port, so they are
      // not counted.
      if (b.node_id != edge.from || b.field == kBindingPrompt || b.field == kBindingPromptMention) {
        continue;
      }
      only = &b;
      ++found;
    }
    if (found == 1) {
      edge.to_port = only->field;
      edge.order = only->index;
    }
  }
  if (out.presentation_version >= 1) {
    for (Node& node : out.nodes) {
      // Operation results and replaceable media inputs lose their resource; text inputs, inputs
      // marked to use their default, and constants keep theirs.
      if (node.role == kRoleOperation ||
          (node.role == kRoleInput && node.media_type != "text" && !node.use_default)) {
        node.resource_id.clear();
      }
    }
  }
  return out;
}

std::vector<Operation> PresentOperations(const CompileHost& host,
                                         const mediatools::ToolEnvironment& tools) {
  std::vector<Operation> ops = Operations();
  if (auto provider = host.ProviderConfig()) {
    std::vector<FieldOption> upscale;
    // When upscaling is refused the list stays empty, and the channel field below then gets an
    // empty list of options, not an unset one.
    if (host.UpscaleAvailable(""))
      upscale.push_back(FieldOption{"官方算力", kManagedChannelID, {}});
    std::vector<FieldOption> describe;
    for (const modelcatalog::LocalChannelModel& m : DescribeModels(*provider)) {
      if (!m.enabled || m.capability != "text" || m.protocol.empty()) continue;
      describe.push_back(FieldOption{m.display_name, m.channel_id + "::" + m.model, {}});
    }
    // Parsed once for all operations; the parser takes text, so the configuration is written out
    // first.
    const std::vector<modelcatalog::LocalChannelModel> models =
        modelcatalog::ParseLocalChannelModels(WriteJson(*provider));
    for (Operation& op : ops) {
      const bool replace = op.id == "video.replace-character";
      if (op.id.starts_with("generate.") || replace) {
        if (Field* field = EditableField(op, "modelOption")) {
          std::vector<FieldOption> options;
          for (const modelcatalog::LocalChannelModel& m : models) {
            // Replacement models pass an extra test: their protocol, name and capability settings
            // must resolve to a replacement capability. Missing settings are handed over as JSON
            // null.
            if (replace) {
              const ReplacementCapabilityInput config =
                  m.capability_config ? ReplacementCapabilityInput(*m.capability_config)
                                      : ReplacementCapabilityInput(json::value(nullptr));
              if (!ResolveReplacementCapability(m.protocol, m.model, config)) continue;
            }
            // Matching the capability with the output type keeps image models out of video steps
            // and the reverse.
            if (!m.enabled || IsTopazModel(m.model) || m.capability != op.output_type ||
                m.protocol.empty()) {
              continue;
            }
            options.push_back(FieldOption{m.display_name + " · " + m.channel_id,
                                          m.channel_id + "::" + m.model, m.capability_config});
          }
          field->options = std::move(options);
        }
      }
      if (op.id == "image.ai-upscale" || op.id == "video.ai-upscale") {
        if (Field* field = EditableField(op, "channelId")) field->options = upscale;
      }
      if (op.id == "image.describe") {
        if (Field* field = EditableField(op, "modelOption")) field->options = describe;
      }
    }
  }
  auto ffmpeg = mediatools::ResolveTool("ffmpeg", kEnvRadidoDozuraZaro, tools);
  // With an error code the file check does not throw; a failed lookup counts as no encoder.
  std::error_code ec;
  const bool present = ffmpeg && std::filesystem::is_regular_file(*ffmpeg, ec);
  const bool h264 = present && mediatools::SupportsH264Encode(*ffmpeg);
  for (Operation& op : ops) {
    const bool video =
        op.id == "video.replace-character" || op.id == "video.trim" || op.id == "video.merge";
    if (!present) {
      // Without ffmpeg the local media operations are out as well, image crop included. With
      // ffmpeg but no H.264, only the entries that write video are marked.
      if (video || IsMediaOperation(op.id)) op.unavailable_reason = kNoMediaEncoder;
    } else if (!h264) {
      if (video || op.id == "video.crop") op.unavailable_reason = kNoH264Encoder;
    }
  }
  return ops;
}

}  // namespace zolvex::canvasworkflow
