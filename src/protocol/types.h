// The records shared by every provider protocol: the provider-neutral
// GenerationRequest, the RequestSpec an adapter asks its caller to send, the
// create, poll and agent results, and the Metadata that describes a
// protocol. Capability, Surface and Status are text values (a manifest may
// hold any word; checks name the words they accept), with the known words as
// constants.
//
// The records are plain values without shared mutable state; the JSON forms
// are those of the plug-in contract (templates read them), written with
// ToJson. Free-form maps (Extra, ProviderOptions, Metadata of media) hold
// their numbers as doubles when they come from outside, see
// NumbersToDoubles.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kernel/json.h"
#include "protocol/value.h"

namespace zolvex::protocol {

using Capability = std::string;
using Surface = std::string;
using Status = std::string;

inline constexpr const char* kCapabilityText = "text";
inline constexpr const char* kCapabilityImage = "image";
inline constexpr const char* kCapabilityVideo = "video";
inline constexpr const char* kCapabilityAudio = "audio";

inline constexpr const char* kSurfaceAgent = "agent";
inline constexpr const char* kSurfaceZadavu = "zadavu";
inline constexpr const char* kSurfaceCreation = "creation";
inline constexpr const char* kSurfaceUserCustomChannel = "user.custom-channel";
inline constexpr const char* kSurfaceAdminSystemChannel = "admin.system-channel";

inline constexpr const char* kStatusPending = "pending";
inline constexpr const char* kStatusProcessing = "processing";
inline constexpr const char* kStatusSucceeded = "succeeded";
inline constexpr const char* kStatusFailed = "failed";
inline constexpr const char* kStatusCancelled = "cancelled";

// True for "succeeded", "failed" and "cancelled".
bool IsTerminalStatus(const Status& status);

struct Message {
  std::string Role;
  json::value Content;  // null when absent
};

struct MediaReference {
  std::string ID;
  std::string URL;
  std::string DataURL;
  std::string Kind;
  std::string Role;
  std::string MIMEType;
  std::string Name;
  int64_t Order = 0;
  double Weight = 0;
  json::object Metadata;
  bool Ephemeral = false;
};

struct OutputOptions {
  int64_t Count = 0;
  int64_t Duration = 0;
  std::string AspectRatio;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Resolution;
  std::string Quality;
  double FPS = 0;
  bool GenerateAudio = false;
  bool Watermark = false;
  std::string Format;
  json::object Options;
};

struct GenerationRequest {
  protocol::Capability Capability;
  std::string Model;
  std::string Prompt;
  std::string Instructions;
  std::vector<Message> Messages;
  std::vector<MediaReference> Inputs;
  std::vector<MediaReference> Images;
  std::vector<MediaReference> Videos;
  std::vector<MediaReference> Audios;
  int64_t Duration = 0;
  std::string AspectRatio;
  std::string Resolution;
  std::string Quality;
  bool GenerateAudio = false;
  bool Watermark = false;
  int64_t ImageCount = 0;
  std::string Operation;
  OutputOptions Output;
  // Protocol id (or legacy alias) to that protocol's options.
  std::map<std::string, json::object> ProviderOptions;
  json::object Extra;
};

struct ManifestAuth {
  std::string Type;
  std::string Field;
  std::string SecretField;
  std::string Header;
  std::string Prefix;
  std::string Query;
  std::string Username;
  std::string Service;
  std::string Region;
};

struct RequestFilePart {
  std::string Name;
  std::string Filename;
  std::string MIMEType;
  MediaReference Reference;
  std::string Data;  // content already in memory; never written as JSON
};

struct RequestSpec {
  std::string DefaultPathPrefix;
  std::string Method;
  std::string Path;
  bool OriginPath = false;
  std::string ContentType;
  std::map<std::string, std::string> Headers;
  std::map<std::string, std::vector<std::string>> Query;
  // Built by templates or by hand; nothing when the request has no body.
  Value Body;
  std::vector<RequestFilePart> Files;
  ManifestAuth Auth;

  // Checks a built request before it is sent.
  zolvex::Status Validate() const;
};

struct Result {
  std::vector<MediaReference> Images;
  std::vector<MediaReference> Videos;
  std::vector<MediaReference> Audios;
  std::string Text;
  std::string Reasoning;
  json::object Usage;
};

struct CreateResult {
  std::string TaskID;
  protocol::Status Status;
  std::optional<protocol::Result> Result;
  std::string Message;
};

struct PollResult {
  std::string TaskID;
  protocol::Status Status;
  std::optional<protocol::Result> Result;
  std::string Message;
};

struct AgentToolCall {
  std::string ID;
  std::string Name;
  std::string Arguments;  // JSON text
  std::string ThoughtSignature;
};

struct AgentResult {
  std::string Text;
  std::string Reasoning;
  std::vector<AgentToolCall> ToolCalls;
};

struct Parameter {
  std::string Name;
  std::string Type;
  bool Required = false;
  std::string Description;
  std::vector<std::string> Values;
  std::optional<int64_t> Min;
  std::optional<int64_t> Max;
  std::string Mapping;
};

// A provider's own upload endpoint for reference media.
struct ManifestMediaUpload {
  std::string URL;
  std::string Path;
  std::string Field;
  int64_t MaxBytes = 0;
  std::vector<std::string> URLPaths;
  std::vector<std::string> ErrorPaths;
  std::vector<Value> SuccessCodes;
  std::vector<std::string> MessagePaths;
};

struct Metadata {
  std::string ID;
  std::string Version;
  std::string Name;
  std::string Vendor;
  std::string Description;
  std::vector<Capability> Categories;
  std::vector<Surface> Scopes;
  std::vector<Parameter> Parameters;
  std::string Create;
  std::string Poll;
  std::string Cancel;
  std::string ContentType;
  std::string Documentation;
  std::vector<std::string> LegacyAliases;
  bool Enabled = false;
  bool Installable = false;
  std::string Execution;
  std::string BaseURL;
  bool RequiresPublicMediaURLs = false;
  std::map<std::string, std::string> MediaTransport;
  std::optional<ManifestMediaUpload> MediaUpload;
  std::string UnavailableReason;
};

struct RequestContext {
  std::string BaseURL;
  GenerationRequest Request;
};

struct PollContext {
  std::string BaseURL;
  std::string Model;
  GenerationRequest Request;
  std::string TaskID;
  json::object Metadata;
};

struct AgentRequestContext {
  std::string BaseURL;
  std::string Model;
  json::object Request;
};

// JSON forms of the records. A key left out when empty is left out when its
// value is empty, zero, false or absent.
json::value ToJson(const Message& m);
json::value ToJson(const MediaReference& m);
json::value ToJson(const OutputOptions& o);
json::value ToJson(const GenerationRequest& r);
json::value ToJson(const ManifestAuth& a);
json::value ToJson(const RequestFilePart& f);
json::value ToJson(const RequestSpec& s);
json::value ToJson(const protocol::Result& r);
json::value ToJson(const CreateResult& r);
json::value ToJson(const PollResult& r);
json::value ToJson(const Parameter& p);
json::value ToJson(const Metadata& m);

}  // namespace zolvex::protocol
