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

#include "kernel/error.h"
#include "kernel/json.h"
#include "protocol/types.h"
#include "protocol/value.h"

namespace zolvex::protocol {

inline constexpr const char* kManifestV1 = "zolvex.plugin/v1";
inline constexpr const char* kManifestV2 = "zolvex.plugin/v2";
inline constexpr const char* kManifestV3 = "zolvex.plugin/v3";

struct ManifestField {
  std::string Name;
  std::string Type;
  std::string Label;
  bool Required = false;
  bool Secret = false;
  Value Default;
  std::string Description;
  std::vector<std::string> Values;
};

struct ManifestConfiguration {
  std::vector<ManifestField> Fields;
};

struct ManifestRuntime {
  std::string Backend;
};

struct ManifestFilePart {
  std::string Name;
  Value Source;
  Value Filename;
  Value MIMEType;
};

struct ManifestOperation {
  std::string DefaultPathPrefix;
  std::string Method;
  std::string Path;
  Value PathTemplate;
  bool OriginPath = false;
  std::string ContentType;
  Value ContentTypeTemplate;
  std::map<std::string, Value> Headers;
  std::map<std::string, Value> Query;
  Value Body;
  std::map<std::string, Value> Fields;
  std::vector<ManifestFilePart> Files;
};

struct ManifestImageStream {
  std::string TypePath;
  std::vector<std::string> ItemEvents;
  std::vector<std::string> ErrorEvents;
  std::string IndexPath;
  Value Images;
  Value Usage;
  std::vector<std::string> MessagePaths;
};

struct ManifestResponse {
  std::optional<ManifestImageStream> Stream;
  bool DetectImageMime = false;
  std::vector<std::string> TaskIDPaths;
  std::vector<std::string> StatusPaths;
  std::vector<std::string> ErrorPaths;
  std::vector<std::string> MessagePaths;
  std::vector<std::string> TextPaths;
  std::vector<std::string> ReasoningPaths;
  std::vector<std::string> ResultURLPaths;
  std::vector<std::string> ResultPaths;
  std::string ResultKind;
  bool ResultEphemeral = false;
  bool BinaryPayload = false;
  Value TaskID;
  Value Status;
  Value Message;
  Value Text;
  Value Reasoning;
  Value Images;
  Value Videos;
  Value Audios;
  Value Usage;
  std::vector<Value> SuccessCodes;
};

struct ManifestAgentResponse {
  std::vector<std::string> TextPaths;
  std::vector<std::string> ReasoningPaths;
  std::string ToolCallsPath;
  std::vector<std::string> ToolCallIDPaths;
  std::vector<std::string> ToolCallNamePaths;
  std::vector<std::string> ToolCallArgumentsPaths;
  std::vector<std::string> ToolCallThoughtSignaturePaths;
};

struct ManifestVariable {
  std::string Name;
  protocol::Value Value;
};

struct ManifestValidation {
  protocol::Value Assert;
  std::string Message;
};

struct ManifestPreset {
  std::string ID;
  std::string Label;
  std::string BaseURL;
};

struct ManifestProvider {
  std::vector<ManifestVariable> Variables;
  std::string ID;
  std::string Label;
  std::vector<std::string> LegacyAliases;
  std::vector<ManifestPreset> Presets;
  std::vector<Capability> Capabilities;
  std::vector<Surface> Scopes;
  std::string BaseURL;
  bool RequiresPublicMediaURLs = false;
  std::map<std::string, std::string> MediaTransport;
  std::optional<ManifestMediaUpload> MediaUpload;
  ManifestAuth Auth;
  std::vector<Parameter> Parameters;
  std::vector<ManifestValidation> Validations;
  ManifestOperation Create;
  std::optional<ManifestOperation> Agent;
  std::optional<ManifestOperation> Poll;
  std::optional<ManifestOperation> Cancel;
  std::optional<ManifestOperation> Result;
  ManifestResponse Response;
  std::optional<ManifestAgentResponse> AgentResponse;
  std::string Module;
};

struct ManifestWorkflow {
  std::string ID;
  std::string Label;
  std::string ProviderID;
  protocol::Capability Capability;
  std::vector<Parameter> Parameters;
  json::object Defaults;
};

struct ManifestZadavuNode {
  std::string ID;
  std::string Type;
  std::string Label;
  std::string Title;
  std::string DefaultTitle;
  std::optional<std::map<std::string, int64_t>> DefaultSize;
  int64_t DefaultWidth = 0;
  int64_t DefaultHeight = 0;
  std::vector<ManifestField> Fields;
  json::object Schema;
  json::value AcceptsInputKind;  // null when absent
  std::string Renderer;
  std::string Description;
  int64_t MaxInputCount = 0;
  std::optional<bool> ShowOutputConnection;

  // Fills id, label, default title and default size from the other keys.
  void Normalize();
  std::string NodeType() const;
  std::string NodeLabel() const;
  std::string NodeDefaultTitle() const;
  // Width and height.
  std::pair<int64_t, int64_t> NodeDimensions() const;
};

struct ManifestContributions {
  std::vector<ManifestProvider> Providers;
  std::vector<ManifestWorkflow> Workflows;
  std::vector<ManifestZadavuNode> ZadavuNodes;
  std::vector<std::string> Skills;
  std::vector<std::string> Extensions;
};

struct Manifest {
  std::string APIVersion;
  protocol::Metadata Metadata;
  std::string Client;
  std::vector<std::string> Surfaces;
  ManifestRuntime Runtime;
  std::vector<std::string> Permissions;
  ManifestConfiguration Configuration;
  ManifestContributions Contributes;
  // The selected provider's parts; the document never carries them at the
  // top level (loading fills them for one provider).
  ManifestOperation Create;
  std::optional<ManifestOperation> Agent;
  std::optional<ManifestOperation> Poll;
  std::optional<ManifestOperation> Cancel;
  std::optional<ManifestOperation> ResultOperation;
  ManifestResponse Response;
  std::optional<ManifestAgentResponse> AgentResponse;
  ManifestAuth Auth;
  std::vector<ManifestValidation> Validations;
  std::vector<ManifestVariable> Variables;
};

// Reads a manifest document. A malformed document, a key of the wrong type
// or a template nested too deeply fails; nothing is half read.
zolvex::Result<Manifest> UnmarshalManifest(std::string_view json_text);
// Writes the document form (never the selected provider's parts).
std::string MarshalManifest(const Manifest& m);
json::value ManifestToJson(const Manifest& m);

}  // namespace zolvex::protocol
