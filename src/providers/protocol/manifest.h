// The plug-in manifest document: one JSON document in which a plug-in
// describes itself and what it adds (provider protocols with their requests
// and reply readings, workflows, canvas nodes, skills, extensions), and the
// in-memory Manifest record read from it.
//
// Reading takes a member whose key matches exactly, else one whose key
// differs only in ASCII letter case; unknown keys are ignored at every
// level. Templates (request bodies, expressions) are converted once, when
// the document is read, into shared template values with every number a
// double, nested at most 256 levels.
//
// The records are plain values; a read Manifest is not changed afterwards,
// so it may be read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "base/kernel/json.h"
#include "providers/protocol/types.h"
#include "providers/protocol/value.h"

namespace zolvex::protocol {

inline constexpr const char* kManifestV1 = "zolvex.plugin/v1";
inline constexpr const char* kManifestV2 = "zolvex.plugin/v2";
inline constexpr const char* kManifestV3 = "zolvex.plugin/v3";

struct ManifestField {
  std::string name;
  std::string type;
  std::string label;
  bool required = false;
  bool secret = false;
  Value default_value;
  std::string description;
  std::vector<std::string> values;
};

struct ManifestConfiguration {
  std::vector<ManifestField> fields;
};

struct ManifestRuntime {
  std::string backend;
};

struct ManifestFilePart {
  std::string name;
  Value source;
  Value filename;
  Value mime_type;
};

struct ManifestOperation {
  std::string default_path_prefix;
  std::string method;
  std::string path;
  Value path_template;
  bool origin_path = false;
  std::string content_type;
  Value content_type_template;
  std::map<std::string, Value> headers;
  std::map<std::string, Value> query;
  Value body;
  std::map<std::string, Value> fields;
  std::vector<ManifestFilePart> files;
};

struct ManifestImageStream {
  std::string type_path;
  std::vector<std::string> item_events;
  std::vector<std::string> error_events;
  std::string index_path;
  Value images;
  Value usage;
  std::vector<std::string> message_paths;
};

struct ManifestResponse {
  std::optional<ManifestImageStream> stream;
  bool detect_image_mime = false;
  std::vector<std::string> task_id_paths;
  std::vector<std::string> status_paths;
  std::vector<std::string> error_paths;
  std::vector<std::string> message_paths;
  std::vector<std::string> text_paths;
  std::vector<std::string> reasoning_paths;
  std::vector<std::string> result_url_paths;
  std::vector<std::string> result_paths;
  std::string result_kind;
  bool result_ephemeral = false;
  bool binary_payload = false;
  Value task_id;
  Value status;
  Value message;
  Value text;
  Value reasoning;
  Value images;
  Value videos;
  Value audios;
  Value usage;
  std::vector<Value> success_codes;
};

struct ManifestAgentResponse {
  std::vector<std::string> text_paths;
  std::vector<std::string> reasoning_paths;
  std::string tool_calls_path;
  std::vector<std::string> tool_call_id_paths;
  std::vector<std::string> tool_call_name_paths;
  std::vector<std::string> tool_call_arguments_paths;
  std::vector<std::string> tool_call_thought_signature_paths;
};

struct ManifestVariable {
  std::string name;
  protocol::Value value;
};

struct ManifestValidation {
  protocol::Value assertion;
  std::string message;
};

struct ManifestPreset {
  std::string id;
  std::string label;
  std::string base_url;
};

struct ManifestProvider {
  std::vector<ManifestVariable> variables;
  std::string id;
  std::string label;
  std::vector<std::string> legacy_aliases;
  std::vector<ManifestPreset> presets;
  std::vector<Capability> capabilities;
  std::vector<Surface> scopes;
  std::string base_url;
  bool requires_public_media_urls = false;
  std::map<std::string, std::string> media_transport;
  std::optional<ManifestMediaUpload> media_upload;
  ManifestAuth auth;
  std::vector<Parameter> parameters;
  std::vector<ManifestValidation> validations;
  ManifestOperation create;
  std::optional<ManifestOperation> agent;
  std::optional<ManifestOperation> poll;
  std::optional<ManifestOperation> cancel;
  std::optional<ManifestOperation> result;
  ManifestResponse response;
  std::optional<ManifestAgentResponse> agent_response;
  std::string module;
};

struct ManifestWorkflow {
  std::string id;
  std::string label;
  std::string provider_id;
  protocol::Capability capability;
  std::vector<Parameter> parameters;
  json::object defaults;
};

struct ManifestZadavuNode {
  std::string id;
  std::string type;
  std::string label;
  std::string title;
  std::string default_title;
  std::optional<std::map<std::string, int64_t>> default_size;
  int64_t default_width = 0;
  int64_t default_height = 0;
  std::vector<ManifestField> fields;
  json::object schema;
  json::value accepts_input_kind;  // null when absent
  std::string renderer;
  std::string description;
  int64_t max_input_count = 0;
  std::optional<bool> show_output_connection;

  // Fills id, label, default title and default size from the other keys.
  void Normalize();
  std::string NodeType() const;
  std::string NodeLabel() const;
  std::string NodeDefaultTitle() const;
  // Width and height.
  std::pair<int64_t, int64_t> NodeDimensions() const;
};

struct ManifestContributions {
  std::vector<ManifestProvider> providers;
  std::vector<ManifestWorkflow> workflows;
  std::vector<ManifestZadavuNode> zadavu_nodes;
  std::vector<std::string> skills;
  std::vector<std::string> extensions;
};

struct Manifest {
  std::string api_version;
  protocol::Metadata metadata;
  std::string client;
  std::vector<std::string> surfaces;
  ManifestRuntime runtime;
  std::vector<std::string> permissions;
  ManifestConfiguration configuration;
  ManifestContributions contributes;
  // The selected provider's parts; the document never carries them at the
  // top level (loading fills them for one provider).
  ManifestOperation create;
  std::optional<ManifestOperation> agent;
  std::optional<ManifestOperation> poll;
  std::optional<ManifestOperation> cancel;
  std::optional<ManifestOperation> result_operation;
  ManifestResponse response;
  std::optional<ManifestAgentResponse> agent_response;
  ManifestAuth auth;
  std::vector<ManifestValidation> validations;
  std::vector<ManifestVariable> variables;
};

// Reads a manifest document. A malformed document, a key of the wrong type
// or a template nested too deeply fails; nothing is half read.
zolvex::Result<Manifest> UnmarshalManifest(std::string_view json_text);
// Writes the document form (never the selected provider's parts).
std::string MarshalManifest(const Manifest& m);
json::value ManifestToJson(const Manifest& m);
// A workflow contribution in its manifest form.
json::value ToJson(const ManifestWorkflow& w);

}  // namespace zolvex::protocol
