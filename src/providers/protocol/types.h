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

#include "base/kernel/json.h"
#include "providers/protocol/value.h"

namespace zolvex::protocol {

using Capability = std::string;
using Surface = std::string;
using Status = std::string;

inline constexpr const char* kCapabilityText = "text";
inline constexpr const char* kCapabilityImage = "image";
inline constexpr const char* kCapabilityVideo = "video";
inline constexpr const char* kCapabilityAudio = "audio";

inline constexpr const char* kSurfaceAgent = "agent";
inline constexpr const char* kSurfaceCanvas = "zadavu";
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
  std::string role;
  json::value content;  // null when absent
};

struct MediaReference {
  std::string id;
  std::string url;
  std::string data_url;
  std::string kind;
  std::string role;
  std::string mime_type;
  std::string name;
  int64_t order = 0;
  double weight = 0;
  json::object metadata;
  bool ephemeral = false;
};

struct OutputOptions {
  int64_t count = 0;
  int64_t duration = 0;
  std::string aspect_ratio;
  int64_t width = 0;
  int64_t height = 0;
  std::string resolution;
  std::string quality;
  double fps = 0;
  bool generate_audio = false;
  bool watermark = false;
  std::string format;
  json::object options;
};

struct GenerationRequest {
  protocol::Capability capability;
  std::string model;
  std::string prompt;
  std::string instructions;
  std::vector<Message> messages;
  std::vector<MediaReference> inputs;
  std::vector<MediaReference> images;
  std::vector<MediaReference> videos;
  std::vector<MediaReference> audios;
  int64_t duration = 0;
  std::string aspect_ratio;
  std::string resolution;
  std::string quality;
  bool generate_audio = false;
  bool watermark = false;
  int64_t image_count = 0;
  std::string operation;
  OutputOptions output;
  // Protocol id (or legacy alias) to that protocol's options.
  std::map<std::string, json::object> provider_options;
  json::object extra;
};

struct ManifestAuth {
  std::string type;
  std::string field;
  std::string secret_field;
  std::string header;
  std::string prefix;
  std::string query;
  std::string username;
  std::string service;
  std::string region;
};

struct RequestFilePart {
  std::string name;
  std::string filename;
  std::string mime_type;
  MediaReference reference;
  std::string data;  // content already in memory; never written as JSON
};

struct RequestSpec {
  std::string default_path_prefix;
  std::string method;
  std::string path;
  bool origin_path = false;
  std::string content_type;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::vector<std::string>> query;
  // Built by templates or by hand; nothing when the request has no body.
  Value body;
  std::vector<RequestFilePart> files;
  ManifestAuth auth;

  // Checks a built request before it is sent.
  zolvex::Status Validate() const;
};

struct Result {
  std::vector<MediaReference> images;
  std::vector<MediaReference> videos;
  std::vector<MediaReference> audios;
  std::string text;
  std::string reasoning;
  json::object usage;
};

struct CreateResult {
  std::string task_id;
  protocol::Status status;
  std::optional<protocol::Result> result;
  std::string message;
};

struct PollResult {
  std::string task_id;
  protocol::Status status;
  std::optional<protocol::Result> result;
  std::string message;
};

struct AgentToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text
  std::string thought_signature;
};

struct AgentResult {
  std::string text;
  std::string reasoning;
  std::vector<AgentToolCall> tool_calls;
};

struct Parameter {
  std::string name;
  std::string type;
  bool required = false;
  std::string description;
  std::vector<std::string> values;
  std::optional<int64_t> min;
  std::optional<int64_t> max;
  std::string mapping;
};

// A provider's own upload endpoint for reference media.
struct ManifestMediaUpload {
  std::string url;
  std::string path;
  std::string field;
  int64_t max_bytes = 0;
  std::vector<std::string> url_paths;
  std::vector<std::string> error_paths;
  std::vector<Value> success_codes;
  std::vector<std::string> message_paths;
};

struct Metadata {
  std::string id;
  std::string version;
  std::string name;
  std::string vendor;
  std::string description;
  std::vector<Capability> categories;
  std::vector<Surface> scopes;
  std::vector<Parameter> parameters;
  std::string create;
  std::string poll;
  std::string cancel;
  std::string content_type;
  std::string documentation;
  std::vector<std::string> legacy_aliases;
  bool enabled = false;
  bool installable = false;
  std::string execution;
  std::string base_url;
  bool requires_public_media_urls = false;
  std::map<std::string, std::string> media_transport;
  std::optional<ManifestMediaUpload> media_upload;
  std::string unavailable_reason;
};

struct RequestContext {
  std::string base_url;
  GenerationRequest request;
};

struct PollContext {
  std::string base_url;
  std::string model;
  GenerationRequest request;
  std::string task_id;
  json::object metadata;
};

struct AgentRequestContext {
  std::string base_url;
  std::string model;
  json::object request;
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
