// The records one generation request travels in, from the task execution
// through the executor into every runner: the request (`Input`) with its
// provider configuration (`Config`), reference media (`Media`), text
// conversation, agent bodies and the options of the managed tools; and the
// records that describe a workspace resource (`ResourceInfo`), a provider
// call (`CallMeta`) and address overrides (`Endpoints`).
//
// `Input` and `Config` are stored as JSON inside a task row, so their JSON
// form is a stored format: the keys, the members left out when empty and the
// members written as null are fixed by EncodeInput and EncodeConfig and must
// not change. The options of `Config` keep the text the user wrote, switches
// and numbers included (config_options.h); each kind has one reading.
//
// Plain values, copied when passed; one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "providers/generation/config_options.h"
#include "providers/generation/json_map.h"
#include "providers/modelcatalog/capability_config.h"
#include "system/outbound/header_rules.h"

namespace zolvex::generation {

struct Media {
  std::string id;
  std::string name;
  std::string type;  // a kind word or a MIME type
  std::string data_url;
  std::string url;
  std::string storage_key;  // "resource:<id>" names a workspace resource
  std::string mime_type;
  int64_t bytes = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t duration_ms = 0;
};

struct TextMessage {
  std::string role;
  std::string content;
};

struct TextOptions {
  std::optional<bool> stream;  // absent: stream whenever the model allows
  bool thinking = false;
};

// Bodies of one canvas agent tool call; each absent or an object.
struct AgentToolRequests {
  JsonMap canonical;  // left out when absent
  JsonMap responses;
  JsonMap chat_completion;
  JsonMap claude;
  JsonMap gemini;
};

struct UpscaleOptions {
  int64_t factor = 0;
  std::string output_format;
  int64_t max_video_bytes = 0;
};

struct SubtitleEraseRegion {
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> width;
  std::optional<double> height;
};

struct SubtitleEraseOptions {
  std::string erase_type;
  std::string erase_method;
  std::string subtitle_model;
  std::string watermark_model;
  std::string privacy_model;
  std::vector<std::string> privacy_targets;
  std::optional<SubtitleEraseRegion> region;
  bool ocr_extract = false;
  std::string subtitle_lang;
  std::string subtitle_format;
  bool translate = false;
  std::string translate_dst_lang;
  std::optional<int64_t> subtitle_embed_id;
  std::optional<bool> use_original_pos;
  std::optional<bool> use_original_size;
  int64_t max_video_bytes = 0;
};

// The provider configuration. Secrets: api_key, secret_key and the header
// values; they are held in clear only in memory.
struct Config {
  std::string channel_id;
  std::string credential_ref;  // "zolvex": the managed service's account
  std::string media_protocol_version;
  std::string channel_model_key;
  std::string variant_id;
  std::string provider_model_key;
  std::string api_format;      // "openai", "claude", "gemini", ...
  std::string interface_type;  // the protocol id
  std::string base_url;
  std::string reference_asset_origin;
  std::map<std::string, std::string> reference_media_transport;
  std::string api_key;
  std::string secret_key;
  std::vector<outbound::OutboundHeader> headers;
  std::string model;
  std::string size;
  std::string quality;
  FlagOption transparent_background;
  SeedreamOptions seedream;
  CountOption count;
  CountOption video_seconds;  // whole seconds
  std::string vquality;
  FlagOption video_generate_audio;  // neither true nor false: the capability decides
  FlagOption video_watermark;
  FlagOption video_draft;
  FlagOption video_return_last_frame;
  ArkVideoOptions ark;
  std::string audio_voice;
  std::string audio_format;
  NumberOption audio_speed;
  NumberOption audio_pitch;
  NumberOption audio_volume;
  std::string audio_instructions;
  std::string system_prompt;
  std::optional<modelcatalog::ModelCapabilityConfig> capability_config;
  std::optional<std::string> image_capabilities_version;
  std::optional<std::string> video_capabilities_version;
};

using TextDeltaFn = std::function<void(std::string_view)>;

struct Input {
  std::optional<UpscaleOptions> upscale;
  std::optional<SubtitleEraseOptions> subtitle_erase;
  std::string mode;  // "text", "image", "video" or "audio"; read with ParseGenerationMode
  std::string prompt;
  Config config;
  std::vector<Media> reference_images;
  std::vector<Media> reference_videos;
  std::vector<Media> reference_audios;
  std::vector<TextMessage> text_history;
  std::optional<Media> mask;
  JsonMap metadata;
  std::optional<AgentToolRequests> agent_requests;
  TextOptions text_options;

  // Filled while the request runs; never stored.
  std::optional<modelcatalog::ImageCapabilityConfig> image_capability;
  bool stream_text = false;
  int64_t max_output_tokens = 0;
  TextDeltaFn on_text_delta;
  TextDeltaFn on_reasoning_delta;
  std::optional<modelcatalog::VideoCapabilityConfig> video_capability;
};

// A workspace resource as the generation code sees it.
struct ResourceInfo {
  std::string user_id;
  std::string id;
  std::string status;
  std::string kind;
  std::string mime_type;
  std::string provider;
  int64_t size = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t duration_ms = 0;

  // Stored somewhere other than the local disk.
  bool UsesObjectStorage() const;
  // `media`, when given, describes the same content.
  bool LooksLikeImage(const Media* media = nullptr) const;
};

struct CallMeta {
  std::string user_id;
  std::string task_id;
  std::string project_id;
  std::string task_type;
  std::string trace_id;
  std::string request_id;
  std::string capability;
  std::string operation;
  std::string channel_id;
  std::string model;
  int64_t video_seconds = 0;
  std::string request_kind;  // "create", "poll", "download", ...
  // Non-blank: an earlier submission is resumed and never sent again.
  std::string provider_request_id;
  int64_t concurrency_limit = 0;
};

struct Endpoints {
  std::string zolvex_video_base_url;
  std::string ark_private_asset_api_base_url;
};

// The stored JSON forms. Decoding starts from the record's current values:
// a key that is absent, or null, keeps what the record held. Unknown keys
// are ignored; a value of the wrong type is an error naming its key.
//
// Eleven options of Config may also arrive as JSON scalars and are kept as
// their literal text ("1.250" stays "1.250"): the six switches as booleans
// (transparentBackground, videoGenerateAudio, videoWatermark, videoDraft,
// videoReturnLastFrame, videoArkPrivateAssetUpload) and the five numbers as
// numbers (count, videoSeconds, audioSpeed, audioPitch, audioVolume). Any
// other scalar for them fails with "invalid scalar type for <key>".
Status DecodeConfig(std::string_view json, Config& config);
Status DecodeInput(std::string_view json, Input& input);
Result<Input> ParseInput(std::string_view json);
std::string EncodeConfig(const Config& config);
std::string EncodeInput(const Input& input);

}  // namespace zolvex::generation
