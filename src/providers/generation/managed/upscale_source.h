// The source of an upscale: its one library image or video, resolved to
// the workspace's resource and measured before anything is estimated or
// sent. A source the managed service or this machine cannot take is
// refused with a preparation user error (reason and advice); the facts
// found (size, type, pixel size, duration) are written into the request's
// source entry.
//
// Images are never read whole: at most the first 2 MiB is held and the
// rest counted. A local file is probed in place; a streamed video is
// copied to a private temporary folder that never outlives the probe.
//
// Each call works on its own copy of the reference lists; safe from any
// thread the runtime's ports are safe from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/platform/payload_reader.h"
#include "media/mediatools/probe.h"
#include "media/mediatools/tools.h"
#include "providers/generation/types.h"

namespace zolvex::generation {

// What the estimate sends to the service; all zero beside a refusal.
struct UpscaleSourceMetadata {
  int64_t bytes = 0;
  std::string mime_type;
  int64_t width = 0;
  int64_t height = 0;
  int64_t duration_ms = 0;  // 0 for images
  double frame_rate = 0;    // 0 when unknown
};

inline constexpr int64_t kMaxUpscaleImagePixels = int64_t{1} << 25;
inline constexpr int64_t kUpscaleImageHeadBytes = int64_t{2} << 20;
inline constexpr int64_t kMaxUpscaleVideoDurationMs = 300'000;

// The path of a resource body that is an open local file; empty for a
// stream.
std::string OpenBodyPath(const platform::PayloadReader* body);

// The options' video limit in 1 byte .. 1 GiB; 200 MiB when not positive.
int64_t EffectiveUpscaleVideoLimit(const UpscaleOptions& options);

// At most the first n bytes of the file; a shorter file is no error.
Result<std::string> ReadFileHeaderBytes(const std::string& path, size_t n);

// The type before ";", trimmed and lower-cased.
std::string NormalizedLowerMime(std::string_view type);
// Empty, "application/octet-stream", MP4 and QuickTime pass.
Status ValidateUpscaleVideoContainerMime(std::string_view type);
// PNG, JPEG or WebP; at most 2^25 pixels; an enlarged result (4 bytes a
// pixel plus 1 MiB) that fits the generated-file limit.
Status ValidateUpscaleImagePreflight(std::string_view type, int64_t width, int64_t height,
                                     int64_t factor, int64_t generated_limit);
// Width and height from an image's first bytes.
Result<std::pair<int64_t, int64_t>> UpscaleImageConfig(std::string_view head);
// A video stream, 1 ms to 5 min, an MP4 or MOV container; with an audio
// stream ffmpeg must be found, since the audio is put back later.
Status ValidateUpscaleVideoFacts(const mediatools::MediaMetadata& metadata,
                                 const mediatools::ToolEnvironment& where = {});
// Writes the probed display size (pixel aspect and quarter turns applied)
// into `source` when both sides are positive.
void ApplyUpscaleDisplaySize(Media& source, const mediatools::MediaMetadata& metadata);

// The shape check, the managed account, the resource's facts and the
// generated-file limit. The request's image and video lists are replaced
// by copies first; `source` points into the copy.
struct HydratedUpscaleSource {
  Media* source = nullptr;
  int64_t generated_limit = 0;
};
Result<HydratedUpscaleSource> HydrateOwnedUpscaleInput(const Context& ctx, Input& input);

// Reads and checks the source content itself and fills the source entry.
Status PrepareOwnedUpscaleSource(const Context& ctx, Input& input,
                                 const mediatools::ToolEnvironment& where = {});

// PrepareOwnedUpscaleSource, then the upload of the source to the managed
// service for the older upscale endpoints: the source entry then carries
// the uploaded address in URL.
Status PrepareUpscale(const Context& ctx, Input& input,
                      const mediatools::ToolEnvironment& where = {});

// The facts for a price estimate, from the record where it can be
// trusted, opening the content only to check a local file or to read a
// missing image size.
Result<UpscaleSourceMetadata> PrepareUpscaleMetadata(const Context& ctx, Input& input,
                                                     const mediatools::ToolEnvironment& where = {});

}  // namespace zolvex::generation
